/*
 * Connects to a service daemon on this machine's IPv4 loopback address and registers the
 * connection as shared.
 */
#include "core/testsupport/shared_service_conn.h"

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"

int kd_test::open_shared_service_conn(int port, int *err)
{
    // The descriptor outlives the call: the connection keeps pointing at it.
    static ndaddr a;
    nd__init_loopback(&a, ND_FAMILY_INET);
    nd__set_port_number(&a, port, err);
    // Initialised only once, yet a later call's port takes effect, because d points at a.
    static const cvd_cdesc d{CVD_CDESC_ADDRESS, &a, nullptr};
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&d, 0, &h, err)) return 0;
    cvu__register_shared_conn(h);
    return 1;
}
