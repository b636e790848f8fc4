/*
 * Lets a test daemon judge certificate peers by locally served host objects. sd_serve_objects
 * prepares the store and sets objects_served, which sd_prove_peer consults before it asks for
 * trust. Without it a peer can be proven but not trusted.
 */
#include "core/tools/testsupport/service_daemon_objects.h"

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/ssl/ssl_layer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

bool objects_served = false;

} // namespace

namespace kd_test
{

bool sd_serve_objects()
{
    int err = 0;
    char admin[1024];
    qcl__init();
    qho__init();
    cvcf__local_admin_dir(admin, sizeof admin, &err);
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qcl__local_setup(&err) || !qho__local_setup(&err)) return false;
    for (int type : {QOB_TYPE_CLASS, QOB_TYPE_HOST})
        qob__local_load_cache(type, &err);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_IF_ADMIN);
    // Set only after both set-ups succeed, so no trust lookup runs against an object store that is
    // not ready.
    objects_served = true;
    return true;
}

void sd_argument(const char *arg)
{
    int err = 0;
    if (std::strncmp(arg, "wallet=", 7) == 0) {
        zn__set_identity_wallet_loc(arg + 7, &err);
        zn__set_crl_loc(nullptr, &err); // the test domain revokes nothing
    }
}

void sd_prove_peer(cvd_connection *c, qsd_serving *serving)
{
    uu_uuid host{};
    if (!cvd__peer_cert_host(c, &host)) return;
    // Rights are only added here, so the caller supplies a cleared serving; without a certificate
    // host it stays untouched.
    serving->peer_rights |= QSD_PEER_PROVEN_HOST;
    serving->peer_host = host;
    int trusted = 0, err = 0;
    if (objects_served && qsd__local_trust(&host, &trusted, &err) && trusted)
        serving->peer_rights |= QSD_PEER_TRUSTED_HOST;
}

void sd_handshake_failed(int err)
{
    std::printf("handshake 0x%x\n", static_cast<unsigned>(err));
    // Piped output is buffered, so the flush lets a waiting test see the line at once.
    std::fflush(stdout);
}

} // namespace kd_test
