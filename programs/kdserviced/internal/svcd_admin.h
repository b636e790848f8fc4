// The companion programs of the administrative server and its scheduler:
// the web server, kdproxyd, one library daemon a ZANTU library this media
// server serves, and kdscheduled.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_ADMIN_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_ADMIN_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <string>

namespace kd::svc
{

// kdscheduled, once a daemon run, unless -n or it is not installed.
void start_scheduler();
// SET_FLAGS 2 to the scheduler this daemon runs.
void ask_scheduler_to_start_backups();
// The main loop's look: a scheduler that listens is asked to start the
// backups once the trouble mask is empty.
void scheduler_pass();

// Once an installation, on the administrative server at start-up: the
// unclaimed deleted-backup records to their clients' deletion files.
void redistribute_deletions();

// The web server (once, with the daemons policy's "kdhttpd autostart").
void start_web_server();
// kdproxyd, unless -P, running, or the host object is unread.
void start_proxy_daemon();
void stop_proxy_daemon();
// A library daemon for each distinct command line of this media server's
// ZANTU libraries that has none running (not with -A or any trouble).
void check_zantu_libraries();
bool is_zantu_daemon_running(const std::string &command_line);
bool start_zantu_daemon(const std::string &command_line);
// Takes pid off the list, stopping it unless it ended already.
bool stop_zantu_daemon(int pid, bool already_ended);
bool stop_all_zantu_daemons();
// A companion's process ended: a library daemon leaves the list, a proxy
// is started again by the next reading.
void companion_ended(int component, int pid);
// The companions a reading or a trouble resolution starts.
void start_companions();

} // namespace kd::svc

#endif
