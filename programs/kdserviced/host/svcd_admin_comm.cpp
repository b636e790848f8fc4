// The shared connection to the administrative server's service daemon, as
// this daemon uses the frame library's: installed on a host that is not
// the administrative server, with this daemon's test of a communication
// error.
#include "core/messaging/service_daemon_requests.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

// The domain daemons' test, and a TLS session its peer broke off: the
// administrative server is out of reach either way.
int is_comm_error(int error)
{
    return dmn__is_conn_error(error) || error == ZN_ERR_FATAL_ALERT;
}

void setup_admin_comm()
{
    Daemon &d = daemon();
    // Kept on every host: the role may change with a configuration reading.
    dmn__shared_conn_setup(&d.trouble, is_comm_error, d.debug_shared_conn ? 1 : 0);
    if (!d.admin_server) install_admin_comm();
}

void install_admin_comm()
{
    cvu__set_get_shared_conn_cb(dmn__shared_conn_get_cb);
    cvu__set_shared_conn_trouble_cb(dmn__shared_conn_trouble_cb);
    cvd__set_aqsd_cb(CVD_AQSD_SUCCESS | CVD_AQSD_FAILURE, dmn__admin_comm_result);
}

void shared_conn_pass()
{
    if (daemon().admin_server) return;
    dmn__shared_conn_idle_check(qsd__any_reservations());
}

} // namespace kd::svc
