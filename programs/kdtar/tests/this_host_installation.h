// This host made the domain's administrative server for a test that runs
// the real program: its certificate in the wallet, the host id file naming
// it its own administrative server and the host object "me".
#ifndef KDTAR_TESTS_THIS_HOST_INSTALLATION_H
#define KDTAR_TESTS_THIS_HOST_INSTALLATION_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/testsupport/host_certificates.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd_test
{

// The administrative server's port (400) at the addresses this host goes by:
// the administrative server's own address 127.0.0.2, 127.0.0.1 and ::1.
inline constexpr const char *kAdminPortMaps[] = {"TBR_MAP_127_0_0_2_400", "TBR_MAP_127_0_0_1_400",
                                                 "TBR_MAP_0_0_0_0_0_0_0_1_400"};

// Sends them all to port, where the test service daemon listens.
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

// certs is made in certs_dir with host's certificate; db's wallet gets it
// with the authority's revocation list; *me is host's uuid. Without
// host_object the test makes the host object "me" its own way.
inline ::testing::AssertionResult install_this_host(HostCertificates &certs,
                                                    const std::string &certs_dir,
                                                    const std::string &db, const char *host,
                                                    const char *admin_ip, uu_uuid *me,
                                                    bool host_object = true)
{
    if (!certs.make(certs_dir) || !certs.host(host))
        return ::testing::AssertionFailure() << "no certificates";
    const std::string copy = "cd '" + certs_dir +
                             "' && openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile "
                             "root.key -out root.crl >/dev/null 2>&1 && mkdir -p '" +
                             db + "/wallet' && cp -r '" + certs.wallet_dir(host) + "'/. '" + db +
                             "/wallet/' && cp root.crl '" + db + "/wallet/crl.txt'";
    if (std::system(copy.c_str()) != 0) return ::testing::AssertionFailure() << "no wallet";
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, host, &err);
    *me = id.host;
    id.admin = id.host;
    tx__add_to_text_list(&id.admin_ips, admin_ip, 0, &err);
    const bool written = cvcf__local_write_host_id(&id, &err);
    tx__free_text_list(&id.admin_ips);
    if (!written) return ::testing::AssertionFailure() << "host id file: " << std::hex << err;
    if (!host_object) return ::testing::AssertionSuccess();
    const uu_uuid uuid = *me;
    Objects::create_object<qho_host>(
        QOB_TYPE_HOST, "me",
        [&](qho_host *h) {
            h->header.uuid = uuid;
            h->in_service = 1;
            h->access_mode = QHO_ACCESS_KD;
            h->preferred_index = QHO_PNI_NONE;
            tx__add_to_text_list(&h->ip_names, admin_ip, 0, &err);
        },
        nullptr);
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
