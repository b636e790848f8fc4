// The scheduler on the administrative server: started once a daemon run,
// asked to start backups once the host is free of trouble.
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// SET_FLAGS to the scheduler: start the backups.
constexpr uint32_t kSchedulerStartBackups = 0x2;

struct SchedulerState {
    bool started = false;       // a start was made this daemon run
    bool listening = false;     // it reported its interfaces
    bool backups_asked = false; // it was asked to start backups
};

SchedulerState &scheduler()
{
    static SchedulerState s;
    return s;
}

void scheduler_started(int, const std::string &, int, int err)
{
    if (err != 0) {
        log_msg(0, DMN_SVC_ERROR, err, "can't start kdscheduled");
        return;
    }
    log_msg(0, DMN_SVC_NOTE, 0, "note: kdscheduled listening");
    scheduler().listening = true;
    journal_report_left();
    daemon().may_wait = false;
}

} // namespace

bool scheduler_runs_here()
{
    const Daemon &d = daemon();
    return d.admin_server && !d.no_scheduler && cvcf__local_component_exists(kCompScheduler);
}

void start_scheduler()
{
    Daemon &d = daemon();
    SchedulerState &s = scheduler();
    if (s.started || d.no_scheduler || !cvcf__local_component_exists(kCompScheduler)) return;
    s.started = true;
    log_msg(0, DMN_SVC_DEBUG1, 0, "starting kdscheduled");
    int pid = 0, err = 0;
    if (!start_daemon(kCompScheduler, nullptr, scheduler_started, &pid, &err))
        log_msg(0, DMN_SVC_ERROR, err, "can't start kdscheduled");
}

void ask_scheduler_to_start_backups()
{
    int err = 0;
    if (!notify_daemon_flags(kCompScheduler, nullptr, kSchedulerStartBackups, nullptr, 0, &err))
        log_msg(0, DMN_SVC_ERROR, err, "can't ask kdscheduled to start backups");
}

void scheduler_pass()
{
    SchedulerState &s = scheduler();
    Daemon &d = daemon();
    if (!s.listening || s.backups_asked || d.trouble != 0 || !d.admin_server) return;
    s.backups_asked = true;
    ask_scheduler_to_start_backups();
}

} // namespace kd::svc
