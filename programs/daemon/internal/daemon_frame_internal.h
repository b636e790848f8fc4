// What the parts of the domain daemons' frame share: the daemon-wide state
// and the routines the main loop calls.
#ifndef KD_PROGRAMS_DAEMON_INTERNAL_DAEMON_FRAME_INTERNAL_H
#define KD_PROGRAMS_DAEMON_INTERNAL_DAEMON_FRAME_INTERNAL_H

#ifndef DMN_BUILDING
#error "private header of dmn: include programs/daemon/frame/daemon_frame.h instead"
#endif

#include <atomic>
#include <string>

#include "core/tools/tools.h"
#include "programs/daemon/frame/daemon_frame.h"

namespace kd::dmn
{

struct Frame {
    dmn_daemon rec{};
    int level = 4;
    bool trace_conn = false, trace_msg = false;
    bool interactive = false; // standard output is a terminal
    bool memory_tracking = false;
    int quit = DMN_QUIT_NONE;
    bool idle = true;
    bool kill_closed = false;
    bool dumping = false;
    bool started = false;
    bool first_idle = true;
    int watchdog_ms = 60000;
    int watchdog_now_ms = 10000; // the interval the timer runs with now
    time_t next_log_prune = 0;
    time_t tz_reset_at = 0;
    int helper_event = -1, stdin_event = -1, shutdown_event = -1;
    char line[DMN_CONSOLE_LINE] = "";
    qtl_listen_handle *listener = nullptr;
    int rock_fd = -1;
    std::string rock_path, temp_dir, log_path;
    int log_handle = -1;
    unsigned int log_options = 0;
    std::string host_name = "localhost";
    std::string domain_name;
    int port = -1; // from the command line
    bool objects = false;
    std::string pending_output; // terminal output until its line feed
};

Frame &frame();

// Connections.
void dmn__accept(int kind, int sock, void *handle, int *err);
void process_requests();
void kill_all_contexts();
int context_count();

// Timers and console.
void start_watchdog();
void arm_tz_timer(bool at_start);
void start_console();
void install_shutdown_event();
void install_crash_dump();

} // namespace kd::dmn

#endif
