// This host made the root and administrative server of a domain of its own
// for a test that runs the real programs, and device objects attached to it.
#ifndef KDTAR_TESTS_THIS_HOST_INSTALLATION_H
#define KDTAR_TESTS_THIS_HOST_INSTALLATION_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

namespace kd_test
{

// The administrative server's port (400) at the addresses this host goes by:
// the administrative server's own address 127.0.0.2, 127.0.0.1 and ::1.
inline constexpr const char *kAdminPortMaps[] = {"TBR_MAP_127_0_0_2_400", "TBR_MAP_127_0_0_1_400",
                                                 "TBR_MAP_0_0_0_0_0_0_0_1_400"};

// Sends them all to port, where the administrative server's daemon listens.
inline void route_admin_port(int port)
{
    setenv(kAdminPortMaps[0], ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
    setenv(kAdminPortMaps[1], ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
    setenv(kAdminPortMaps[2], ("0_0_0_0_0_0_0_1_" + std::to_string(port)).c_str(), 1);
}

inline void unroute_admin_port()
{
    for (const char *v : kAdminPortMaps)
        unsetenv(v);
}

// This host (host, which its programs reach at admin_ip) made the root and
// administrative server of a domain of its own, in the installation whose
// objects this process keeps locally: its identity file, registered for
// this process too (it reaches the administrative server as its programs
// do), the domain's root and key wallets, the master revocation list and
// this host's copy (the real daemon would make them at its start; programs
// started before it check peers against them), and the host object "me"
// with the administrative role. *me is host's uuid.
inline ::testing::AssertionResult root_this_host(const std::string &root, const char *host,
                                                 const char *admin_ip, uu_uuid *me)
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, host, &err);
    *me = id.admin = id.host;
    tx__add_to_text_list(&id.admin_ips, admin_ip, 0, &err);
    const bool written = cvcf__local_write_host_id(&id, &err) != 0;
    cvu__register_host_id(nullptr, &err);
    const bool registered = written && cvu__register_host_id(&id, &err) != 0;
    tx__free_text_list(&id.admin_ips);
    if (!registered) return ::testing::AssertionFailure() << "host id: " << std::hex << err;
    std::string error;
    if (!make_domain_root(root + "/registry", &error))
        return ::testing::AssertionFailure() << "domain root: " << error;
    if (qzn__init() != QZN_VERSION) return ::testing::AssertionFailure() << "qzn__init";
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    const bool lists = qzn__create_master_crl(&err) && qzn__update_local_crl(&err);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
    qzn__term();
    if (!lists) return ::testing::AssertionFailure() << "revocation lists: " << std::hex << err;
    const uu_uuid uuid = *me;
    const qho_host *made = Objects::create_object<qho_host>(
        QOB_TYPE_HOST, "me",
        [&](qho_host *h) {
            h->header.uuid = uuid;
            h->in_service = 1;
            h->access_mode = QHO_ACCESS_KD;
            h->preferred_index = QHO_PNI_NONE;
            h->roles = QHO_ROLE_ADMIN;
            tx__add_to_text_list(&h->ip_names, admin_ip, 0, &err);
        },
        nullptr);
    if (made == nullptr) return ::testing::AssertionFailure() << "host object";
    return ::testing::AssertionSuccess();
}

// Starts (again) program, the real kdserviced, in inst as this host's
// administrative server: its programs prove themselves by certificate
// ("securecomms" on, "trusted hosts" off), and it listens for NDMP
// connections (which it needs to issue the NDMP logins' tokens) on a port of
// its own, taken at the first start (*ndmp_port 0) and kept. Routes the
// administrative port to it. more: further words of its command line.
inline ::testing::AssertionResult start_admin_daemon(ServicedServer &serviced,
                                                     const std::string &program,
                                                     const NdmpdInstallation &inst, int *ndmp_port,
                                                     const std::vector<std::string> &more = {})
{
    serviced.stop();
    if (*ndmp_port == 0) {
        write_file(inst.admin + "/config/default/security",
                   "securecomms:                 on\ntrusted hosts:               off\n");
        TakenPorts ports;
        *ndmp_port = ports.take(1);
        if (*ndmp_port == 0) return ::testing::AssertionFailure() << "no port for NDMP";
    }
    std::vector<std::string> args = {"-m", std::to_string(*ndmp_port)};
    args.insert(args.end(), more.begin(), more.end());
    if (!serviced.start(program, inst, args))
        return ::testing::AssertionFailure() << "kdserviced did not start\n" << serviced_log(inst);
    route_admin_port(serviced.port());
    return ::testing::AssertionSuccess();
}

// A device object in service attached on host at raw; a drive names its
// library lib and its drive number dte; fill sets the rest.
inline qde_device *attached_device(const uu_uuid &host, const std::string &name, uint32_t flags,
                                   const std::string &raw, const qde_device *lib, int dte,
                                   const std::function<void(qde_device *)> &fill = nullptr)
{
    return Objects::create_object<qde_device>(
        QOB_TYPE_DEVICE, name,
        [&](qde_device *d) {
            d->zantu_port = d->zan_id = -1;
            d->flags = flags;
            d->in_service = 1;
            d->dte = uint32_t(dte);
            if (lib != nullptr) d->library = lib->header.uuid;
            int err = 0;
            qde__add_attachment(d, &host, raw.c_str(), nullptr, &err);
            if (fill) fill(d);
        },
        nullptr);
}

} // namespace kd_test

#endif
