// The test service daemon's keystore requests (module 133): with "keys" (and
// "sec", which makes it the administrative server of its installation with
// that installation's host objects, and "sec-init" for its key wallet) it
// serves them through qse__serve on the installation's keystores. With
// "login" a shred may come from a user holding modconfig.
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/service_daemon_keys.h"
#include "core/testsupport/service_daemon_login.h"

#include "core/security/encryption_manager.h"

namespace
{

qse_serving serving{};

} // namespace

void kd_test::start_keys(unsigned options)
{
    qse__init();
    qse__debug_logging(0);
    serving.is_admin_server = 1;
    serving.trusted_hosts = (options & KD_TSD_TRUSTED_HOSTS) ? 1 : 0;
    if (options & KD_TSD_LOGIN) serving.modconfig = kd_test::connection_holds_modconfig;
}

int kd_test::serve_keys(cvd_connection *c, int *err)
{
    return qse__serve(c, &serving, err);
}
