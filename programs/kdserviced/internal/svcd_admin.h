// The companion programs of the administrative server and its scheduler:
// the web server, kdproxyd, one library daemon a ZANTU library this media
// server serves, and kdscheduled.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_ADMIN_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_ADMIN_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <ctime>
#include <string>

#include "core/util/utilities.h"

namespace kd::svc
{

// Whether this daemon starts a scheduler on this host.
bool scheduler_runs_here();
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

// Deletes the transcripts (D/xcr) and vaulting reports (D/report, with the
// directories that held them when emptied) older than retention: regular
// files named by an external job id or a uuid that no job holds open.
void clean_transcripts(const cvu_duration &retention);
void clean_vault_reports(const cvu_duration &retention);
// kdexec -a cleanuprestart, unless a run is on; restart_cleanup_ended logs
// a run's end (true when one ended).
void start_restart_cleanup();
bool restart_cleanup_ended();
// The main loop's look at the cleanups' due times and the restart cleanup
// the time-zone timer asked for.
void cleanup_duties(time_t now);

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
