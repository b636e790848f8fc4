// A test domain on one machine. One installation is made the root of its
// domain as the domain's initialisation leaves it (its identity wallet as
// the domain's root, the master revocation list, the key wallet); others
// are made member hosts of it: each member's identity names the
// administrative server at the loopback address, and the administrative
// server's installation holds a host object for it, not marked certified.
// A member's service daemon then asks for its certificate at its next
// configuration reading. Each call does its work in a thread of its own
// with KDREGISTRY naming the installation it works on, so the calling
// thread's configuration manager is left as it was.
//
//   ASSERT_TRUE(kd_test::make_domain_root(admin.env_registry));
//   ASSERT_TRUE(kd_test::make_domain_member(admin_registry, member_registry,
//                                          "33333333-3333-3333-3333-333333333333", "member"));
#ifndef KD_CORE_TESTSUPPORT_DOMAIN_MEMBERS_H
#define KD_CORE_TESTSUPPORT_DOMAIN_MEMBERS_H

#include <string>

#include "core/objects/host_objects.h"

namespace kd_test
{

// Creates, in the object store this thread has set up locally (host type
// loaded), a host object named name for host_uuid with the roles
// (QHO_ROLE_* bits): in service, reached by Keldrin, with ip_name as its IP
// name when not empty and its certified flag when certified. False with
// *err when it failed.
bool make_host_object(const std::string &host_uuid, const std::string &name,
                      const std::string &ip_name, int roles, bool certified, int *err);

// Creates that host object (not certified) in the installation of
// registry. False with *error when it failed.
bool add_host_object(const std::string &registry, const std::string &host_uuid,
                     const std::string &name, const std::string &ip_name, int roles,
                     std::string *error = nullptr);

// The password of the key wallet make_domain_root makes.
inline constexpr const char kDomainKeyWalletPassword[] = "pw";

// Makes the installation whose registry file is registry (its identity
// naming itself as the administrative server) the root of its domain: the
// root wallet (2048 bits, ten years, named after its host uuid) and the key
// wallet. False with *error when a step failed.
bool make_domain_root(const std::string &registry, std::string *error = nullptr);

// Makes the installation of member_registry a member host of the domain of
// admin_registry: its identity file names host_uuid, the administrative
// server's uuid and the address 127.0.0.1; the administrative server's
// installation gets a host object name for host_uuid with the IP name
// ip_name and the roles (QHO_ROLE_* bits). False with *error when a step
// failed.
bool make_domain_member(const std::string &admin_registry, const std::string &member_registry,
                        const std::string &host_uuid, const std::string &name,
                        std::string *error = nullptr, const std::string &ip_name = "127.0.0.1",
                        int roles = QHO_ROLE_CLIENT);

// Certifies the member host of member_registry as the administrative server
// of admin_registry would, without a daemon on either side (as a manual
// provisioning leaves it): the member's identity wallet gets its request
// (key_bits), the certificate the root signed for its uuid and the root as
// its trust point, in both the password and the auto-login form, and its
// local copy of the master revocation list; the administrative
// installation keeps the host's request, certificate and chain. The
// member's host object must be in the administrative installation already
// (make_domain_member or the test's own), and is left as it is (its
// certified flag not set). False with *error when a step failed.
bool certify_member(const std::string &admin_registry, const std::string &member_registry,
                    std::string *error = nullptr, int key_bits = 1024);

} // namespace kd_test

#endif
