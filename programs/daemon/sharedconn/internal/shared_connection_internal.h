// The shared connection's state, which its tests may look at and whose
// clock they may set.
#ifndef KD_PROGRAMS_DAEMON_SHAREDCONN_INTERNAL_SHARED_CONNECTION_INTERNAL_H
#define KD_PROGRAMS_DAEMON_SHAREDCONN_INTERNAL_SHARED_CONNECTION_INTERNAL_H

#ifndef DMN_BUILDING
#error "private header of dmn: include programs/daemon/sharedconn/shared_connection.h instead"
#endif

#include <ctime>

#include "programs/daemon/sharedconn/shared_connection.h"

namespace kd::dmn
{

struct SharedConn {
    uint32_t *trouble = nullptr;
    uint32_t own_trouble = 0; // used until a daemon gives its mask
    dmn_conn_error_func is_conn_error = nullptr;
    bool debug = false;
    bool close_on_remote_close = true;
    int idle_seconds = DMN_SHARED_IDLE_SECONDS;
    int state = DMN_SHARED_CLOSED;
    time_t opened_at = 0, last_used = 0, closed_at = 0;
    int comm_error = 0;
    time_t first_trouble = 0, last_trouble = 0;
    int last_error = 0;
    time_t (*clock)() = nullptr; // null: time(nullptr)
};

SharedConn &shared_conn();

} // namespace kd::dmn

#endif
