// A domain whose hosts prove themselves by certificates, and a test service
// daemon that keeps its objects under the wallet of a host: for the tests of
// who may send a request to a daemon that knows its peers.
#ifndef KD_CORE_MESSAGING_TESTS_PEER_DOMAIN_FIXTURE_H
#define KD_CORE_MESSAGING_TESTS_PEER_DOMAIN_FIXTURE_H

#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kd_test
{

class PeerDomain : public DomainObjects
{
  protected:
    ScratchDir certs_dir;
    HostCertificates certs;
    HelperProcess daemon;
    ndaddr address{};
    cvd_cdesc cdesc{};

    void TearDown() override
    {
        int err = 0;
        zn__set_identity_wallet_loc(nullptr, &err);
        zn__close_wallet(&err);
        DomainObjects::TearDown();
    }

    static uu_uuid uuid(const char *text) { return kd_test::uuid_of(text); }

    // Makes the domain root and a certificate for each host (uuid text).
    // This process then asks as a client does: nothing runs here locally.
    void certify(std::initializer_list<const char *> hosts)
    {
        ASSERT_TRUE(certs.make(certs_dir.path()));
        for (const char *host : hosts)
            ASSERT_TRUE(certs.host(host)) << host;
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        register_host(false);
    }

    // Starts d keeping the objects under the wallet of host, with the extra
    // arguments, and aims cdesc at it.
    void start_daemon(HelperProcess &d, const char *host, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"qsd", "objects", "wallet=" + certs.wallet_dir(host)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(d.start(kServiceDaemon, args));
        ASSERT_TRUE(d.wait_ready()) << d.output();
        int err = 0;
        nd__init_loopback(&address, ND_FAMILY_INET);
        nd__set_port_number(&address, service_daemon_port(d), &err);
        cdesc = cvd_cdesc{CVD_CDESC_ADDRESS, &address, nullptr};
    }

    // This process's identity from now on: the wallet of host (empty: none).
    void use_wallet(const std::string &host)
    {
        int e = 0;
        zn__close_wallet(&e);
        zn__set_identity_wallet_loc(host.empty() ? nullptr : certs.wallet_dir(host).c_str(), &e);
    }
};

} // namespace kd_test

#endif
