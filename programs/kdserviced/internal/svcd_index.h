// The index-update queue of the administrative server: the imports and
// cleanups kdixd is to run per client host, their state file, each host's
// last cleanup file and the daily cleanup window.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_INDEX_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_INDEX_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <ctime>
#include <list>
#include <string>

#include "platform/text/uuid.h"

namespace kd::svc
{

// Request types.
constexpr int kQixImport = 1;
constexpr int kQixCleanup = 2;

// Update states, as kdixd reports them.
constexpr int kQixIdle = 0;
constexpr int kQixUpdating = 1;
constexpr int kQixDiskFull = 2;
constexpr int kQixFatal = 3;
constexpr int kQixSuccess = 4;

// The state file's name in the temp directory.
constexpr char kIndexQueueFile[] = "kdserviced.qix";

// A failed request may run again this long after its report.
constexpr time_t kQixRetrySeconds = 900;

struct IndexRequest {
    int type = 0;
    int priority = 0;         // 1: the first import of its host
    bool in_progress = false; // a kdixd works on it
    bool relaunched = false;  // started again once: its kdixd left without a report
    int reported_state = 0;   // the last state reported for it
    time_t do_after = 0;      // not launched before; 0: none
    int fail_code = 0, fail_value = 0;
    uu_uuid host{};
};

struct IndexQueue {
    std::list<IndexRequest> requests; // in queue order
    bool launch_due = false;          // the main loop launches kdixd for the queue
    time_t next_launch = 0;           // earliest do-after time; 0: none
    bool window_inside = false;       // inside the daily cleanup window
    time_t next_window_check = 0;     // 0: no window
    bool window_changed = false;      // the main loop runs the cleanup scheduler
    std::string state_path;           // the state file; empty: kept in memory only
};

IndexQueue &index_queue();

// What the queue asks of the rest of the daemon; tests replace them.
struct IndexSeams {
    std::string (*host_name)(const uu_uuid *host); // for log lines
    time_t (*now)();
};
IndexSeams &index_seams();

const char *index_request_type_name(int type);
const char *index_state_name(int state);
std::string index_state_text(int state);

// Adds a request unless it is superfluous; the request that now stands for
// it, or null (a superfluous cleanup).
IndexRequest *queue_index_update(int type, const uu_uuid *host);
// Records kdixd's report for host. False with QSD_ERR_NO_UPDATE when no
// request of the host is updating (nor, for disk_full, queued).
bool set_index_update_state(const uu_uuid *host, int state, int code, int value, int *err);
void list_index_requests();

// The daily window from start to end (seconds after local midnight) at
// now: whether now is inside and when to look again (0: no window, as
// for a negative or empty window).
bool cleanup_window(time_t now, int start, int end, time_t *next_check);
// Recomputes the window from the index policy (now 0: the current time).
void update_cleanup_window(time_t now);

// The last cleanup file of a host: opened with flags (creating it 0644),
// read and written as "<seconds> (YYYY/MM/DD.hh:mm:ss UTC)".
bool open_last_cleanup_file(const uu_uuid *host, int flags, int *fd, int *err);
bool read_last_cleanup_time(int fd, time_t *when, int *err);
bool write_last_cleanup_time(int fd, time_t when, int *err);
void record_last_cleanup(const uu_uuid *host, time_t when);

// Main-loop work numbers of the index duties.
constexpr int kWorkQixUpdate = 6;
constexpr int kWorkQixCleanup = 11;

// kdixd for r's host (its host object's name the qualifier); r is in
// progress from now on. False (logged) when it cannot be started.
bool launch_index_daemon(IndexRequest *r, int *err);
// Starts kdixd for the queue, in order, within "max index updaters" and
// one a host; the number running, 0 after a failed start.
int launch_index_updates();
// Inside the window: queues the cleanups due by each host's last cleanup
// and the index policy's frequency; outside: drops those not running.
void schedule_index_cleanups();
// The main loop's index work on the administrative server, and the
// watchdog's look at the queue's times.
void index_duties();
void index_watchdog(time_t now);

// The queue's state file in the temp directory: written whole (0600, by
// rename) after every change that is acknowledged, read at start-up with
// updating requests set back to idle.
bool save_index_queue(int *err);
bool load_index_queue(const std::string &path, int *err);

} // namespace kd::svc

#endif
