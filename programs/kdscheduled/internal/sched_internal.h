// The scheduler's own state, shared by its source files.
#ifndef KD_PROGRAMS_KDSCHEDULED_INTERNAL_SCHED_INTERNAL_H
#define KD_PROGRAMS_KDSCHEDULED_INTERNAL_SCHED_INTERNAL_H

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/jobs/job_manager.h"
#include "platform/time/time_calendar.h"

#include "core/config/configuration.h"
#include "programs/kdscheduled/sched_daemon.h"

namespace kd::sch
{

// What a connection holds beside the frame's context.
struct Conn {
    // The pending text list of ENUM_XJOBS or QUEUE_HELD: strings with
    // their NULs, and how far READ_TLIST has sent it.
    std::string tlist;
    size_t tlist_sent = 0;
    bool trust_judged = false;
    bool trusted = false;
    // An inquiry's job in wire form, sent in chunks, and its transfer id.
    std::vector<unsigned char> bulk;
    uint32_t bulk_id = 0;
    // A submission arriving in chunks: what came so far of the total.
    std::vector<unsigned char> recv;
    uint32_t recv_total = 0;
    bool receiving = false;
    // Jobs sent on hold, admitted by QUEUE_HELD in sending order; freed
    // unadmitted when the connection closes.
    std::vector<rj_job *> held;
};

struct Sched {
    int work = 0;
    int suspend = SCH_RUNNING;
    int last_sched_time = 0;
    int prev_first_day = 0, prev_last_day = 0;
    cvcf_cached_file *ctl = nullptr;

    int poll_interval = 1800;
    time_t next_poll = 0;
    time_t next_waitq = 0;
    time_t next_prune = 0;
    time_t next_dispatch = 0;
    int job_retain_amount = -1, job_retain_unit = -1;
    int restore_delay = 10;
    int resource_wait = TI_FOREVER; // "quil resource wait time", seconds
    bool trusted_hosts = false;

    uint32_t bulk_ids = 0;
    int score_level = 0; // -s and the console word "scores"
    // Assistance mails waiting for the main loop, newest first: subject
    // and body.
    std::vector<std::pair<std::string, std::string>> mails;

    bool admin_gone = false;
    bool config_read = false;

    // Read again by each resource queue run and at each reread.
    bool use_dma_hosts = false;
    int mount_flags = 0;
    bool return_to_service_check = false;
    bool release_after_restore = false;
    std::vector<std::string> dma_hosts; // "ndmp dma hosts"
    int last_dma = -1;                  // the DMA host chosen last
    // Some job has unusable-device entries; when they are next looked at.
    bool any_unusable = false;
    time_t next_unusable = 0;
};

Sched &sched();
// ENUM_XJOBS (module 185 message 3), whose list READ_TLIST then reads.
void enum_xjobs(dmn_conn *conn);
Conn *conn_of(const dmn_conn *conn);

// The frame's hooks.
int start(int *err);
int dispatch(dmn_conn *conn);
int quiescent();
int admit(dmn_conn *conn);
void accepted(dmn_conn *conn);
void conn_gone(dmn_conn *conn);
void show_state();
int open_log(int *handle, int *err);
void close_log(int handle);
// The first scheduling pass after start, once: 1 when it ran.
int first_pass();
// Runs the window, midnight and restore delay timers whose time has come
// on the scheduler's clock (sch__now), at the start of each pass.
void run_due_timers();

// The testing, vaulting and ndmp values the resource queue and launch use.
void read_dispatch_policies();
// The console words of the scheduler (1 served, 2 a quit, 0 the frame's).
int console_first(const char *word, const char *rest);
// The scheduler's sections of the state dump.
void dump();

// Seconds of a policy duration, through a fixed base so that months and
// years count.
int duration_seconds(int amount, int unit);

} // namespace kd::sch

#endif
