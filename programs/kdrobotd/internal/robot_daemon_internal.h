// What the parts of the robot daemon share: the daemon's state and each
// connection's own.
#ifndef KD_PROGRAMS_KDROBOTD_INTERNAL_ROBOT_DAEMON_INTERNAL_H
#define KD_PROGRAMS_KDROBOTD_INTERNAL_ROBOT_DAEMON_INTERNAL_H

#ifndef LMD_BUILDING
#error "private header of kdrobotd: include programs/kdrobotd/robot_daemon.h instead"
#endif

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "core/media/library_protocol.h"
#include "programs/kdrobotd/robot_daemon.h"

namespace kd::lmd
{

// The daemon's levels (those of the frame's table).
enum Level { kDebug2 = 0, kDebug1 = 2, kNote = 4, kInfo = 6, kXcr = 8, kWarn = 10, kError = 12,
             kFatal = 14, kConsole = 16 };

struct Conn {
    dmn_conn *conn = nullptr;
    lmp_connection *lmp = nullptr;
    int queue = LMD_QUEUE_NONE;
    bool trust_judged = false, trusted = true;
    std::string drive = "[no drive]";
    // The user log of the last volume selection, its lines with their NULs,
    // and how far READ_TLIST has sent it.
    std::string ulog;
    std::string ulog_line; // the line being gathered
    size_t ulog_sent = 0;
};

struct Robot {
    std::string library_name;
    lmp_daemon lmp{};
    int pending_fatal = 0;
    int default_level = kNote;
    bool trace = false;
    bool two_queues = true;
    int process_max = LMD_PROCESS_MAX_DEFAULT;
    std::deque<Conn *> regular, low;
    bool interactive = false;
    int idle_limit = 3, idle_ticks = 0;
    bool accepted_one = false;
    bool admin_gone = false;
    bool reread = false;
    uint32_t changed_mask = 0;
    bool trusted_hosts = false;
    std::string trace_line;
};

Robot &robot();
Conn *conn_of(const dmn_conn *conn);

// The frame's hooks (robot_daemon_life.cpp).
int start(int *err);
void tick(time_t now);
int admit(dmn_conn *conn);
void accepted(dmn_conn *conn);
void conn_gone(dmn_conn *conn);
int dispatch(dmn_conn *conn);
int open_log(int *handle, int *err);
void close_log(int handle);
void leaving(int status);
int quiescent();
void show_state();
// The console (robot_daemon_console.cpp).
int console_first(const char *word, const char *rest);
const char *conn_device(dmn_conn *conn);

} // namespace kd::lmd

#endif
