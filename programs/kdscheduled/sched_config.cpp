// The scheduler's policies, the job queue loaded at start and the pruning
// of the job backing store.
#include <cstdlib>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace kd::sch
{
namespace
{

constexpr int kDurationBase = 259200;
constexpr int kPruneAgainS = 86400;
constexpr int kPruneRetryS = 3600;

// Every class the job operations rely on is read here, so that a class
// file that cannot be read stops the daemon at start or at the reread
// instead of in the middle of a job.
template <typename Record> Record *get_class(int id, const char *name)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(id, 0, &record, &err) || record == nullptr) {
        dmn__log(0, SCH_FATAL, err, "can't cache %s default/policy data", name);
        dmn__exit(DMN_EXIT_BAD_CLASS);
    }
    return static_cast<Record *>(record);
}

} // namespace

int duration_seconds(int amount, int unit)
{
    if (unit == TI_FOREVER_UNIT) return TI_FOREVER;
    int out = 0;
    if (!ti__adjust_time(kDurationBase, TI_ADD, unit, amount, &out)) return 0;
    return out - kDurationBase;
}

} // namespace kd::sch

using kd::sch::sched;

void sch__read_config(void)
{
    auto &s = sched();
    if (!cvu__is_admin_host())
        dmn__log(DMN_FATAL, SCH_FATAL, 0, "this machine is not an administrative server");
    cvcf__free_all_class_data();
    auto *scheduler = kd::sch::get_class<cvcf_scheduler_record>(CVCF_CLASS_SCHEDULER, "scheduler");
    auto *logs = kd::sch::get_class<cvcf_logs_record>(CVCF_CLASS_LOGS, "logs");
    kd::sch::get_class<cvcf_media_record>(CVCF_CLASS_MEDIA, "media");
    auto *ops = kd::sch::get_class<cvcf_operations_record>(CVCF_CLASS_OPERATIONS, "operations");
    auto *security = kd::sch::get_class<cvcf_security_record>(CVCF_CLASS_SECURITY, "security");
    kd::sch::get_class<cvcf_vaulting_record>(CVCF_CLASS_VAULTING, "vaulting");
    kd::sch::get_class<cvcf_duplication_record>(CVCF_CLASS_DUPLICATION, "duplication");
    kd::sch::get_class<cvcf_testing_record>(CVCF_CLASS_TESTING, "testing");
    kd::sch::get_class<cvcf_ndmp_record>(CVCF_CLASS_NDMP, "ndmp");

    kd::sch::read_dispatch_policies();
    cvd__cache_ident_flags(security->securecomms != 0 ? 1 : 0);
    s.trusted_hosts = security->trusted_hosts != 0;
    s.restore_delay = kd::sch::duration_seconds(ops->quil_restore_start_delay.count,
                                                ops->quil_restore_start_delay.unit);
    s.resource_wait = kd::sch::duration_seconds(ops->quil_resource_wait_time.count,
                                                ops->quil_resource_wait_time.unit);
    int poll = kd::sch::duration_seconds(scheduler->schedule_poll_frequency.count,
                                         scheduler->schedule_poll_frequency.unit);
    s.poll_interval = poll < SCH_POLL_FLOOR ? SCH_POLL_FLOOR : poll;
    time_t now = time(nullptr);
    if (s.next_poll == 0 || now + s.poll_interval < s.next_poll)
        s.next_poll = now + s.poll_interval;

    int err = 0;
    if (!qsm__load_bs(&err)) dmn__log(0, SCH_ERROR, err, "trouble caching summary report schedule");
    sch__arm_summary_timer();
    sch__flag(SCH_W_BACKUP_WINDOW | SCH_W_DUP_WINDOW);

    int amount = logs->job_retain_time.count, unit = logs->job_retain_time.unit;
    if (s.config_read && (amount != s.job_retain_amount || unit != s.job_retain_unit))
        sch__flag(SCH_W_PRUNE);
    s.job_retain_amount = amount;
    s.job_retain_unit = unit;
    s.config_read = true;
}

void sch__load_job_queue(void)
{
    int err = 0;
    if (!rj__load_cache(&err)) dmn__log(0, SCH_ERROR, err, "Error: can't load job queue");
    if (dmn__level() <= SCH_DEBUG2) rj__dump_usp();
    int now = static_cast<int>(time(nullptr));
    // A job that was pending or ready when the scheduler stopped is looked
    // at again. A running one was acknowledged by its run host's service
    // daemon, whose journal holds it: that daemon reports its end, or
    // reports it failed when it was itself restarted, so sending it again
    // would run it twice behind that report.
    for (rj_job *job = rj__eachjob(nullptr); job != nullptr; job = rj__eachjob(job))
        if (job->job_state < RJ_STATE_DEPENDENT && job->job_state != RJ_STATE_RUNNING &&
            job->job_state != RJ_STATE_WAITING_FOR_USR_INPUT)
            job->job_state = RJ_STATE_PENDING_EXAM;
    for (rj_job *job = rj__eachjob(nullptr); job != nullptr; job = rj__eachjob(job))
        rj__choose_and_addq(job, now);
}

void sch__prune_jobs(void)
{
    auto &s = sched();
    int err = 0;
    time_t now = time(nullptr);
    if (rj__prune(s.job_retain_amount, s.job_retain_unit, dmn__level() <= SCH_DEBUG2, &err)) {
        dmn__log(0, SCH_DEBUG1, 0, "pruned jobs backing store");
        s.next_prune = now + kd::sch::kPruneAgainS;
    } else {
        dmn__log(0, SCH_ERROR, err,
                 "trouble pruning jobs backing store; will try again in an hour");
        s.next_prune = now + kd::sch::kPruneRetryS;
    }
}
