// The scheduler's share of each main-loop pass and of the watchdog: work
// flags set by requests, timers and ticks are carried out in a fixed
// order, each step clearing its flag first.
#include <cstdio>

#include "core/jobs/job_manager.h"
#include "core/security/encryption_manager.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

// Collects the scheduler's pending work as bits in one shared word and carries it out pass by
// pass. The tick turns expired deadlines into bits, and the pass consumes them so that earlier
// steps feed later ones: configuration and windows first, then schedules, queue examinations,
// dispatch and launch. A bit raised after its step has gone by stays set for the next pass.
// Dispatch and launch also wait for scheduling not to be suspended.
constexpr int kExamineEveryS = 45;

// Clearing before the step runs keeps a request that the step itself raises, such as the schedules
// flag set when a scan finds a resume pending.
bool take(int flag)
{
    auto &s = kd::sch::sched();
    if ((s.work & flag) == 0) return false;
    s.work &= ~flag;
    return true;
}

void free_job_resv()
{
    bool any = false;
    for (rj_job *job = rj__eachjob(nullptr); job != nullptr; job = rj__eachjob(job)) {
        if ((job->flags & 0x80000) == 0) continue;
        any = true;
        // Cleared before the release is tried, so a failed release is logged once and not repeated
        // unless the bit is set again.
        job->flags &= ~0x80000u;
        int err = 0;
        if (rj__release_resv(job, &err))
            dmn__log(0, SCH_DEBUG2, 0, "Debug2: released job %s reservations", job->id);
        else
            dmn__log(0, SCH_ERROR, err, "Error: can't release job %s reservations", job->id);
    }
    if (!any)
        dmn__log(0, SCH_INFO, 0,
                 "Info: in free_job_resv logic, no jobs in memory had reservations to free.");
}

bool scan_control_running()
{
    for (rj_job *job = rj__runq.head; job != nullptr; job = job->queue_next)
        if (job->job_type == RJ_TYPE_SCAN_CONTROL && job->job_state >= RJ_STATE_RUNNING)
            return true;
    return false;
}

// A ready job that the launch would send now: windows and the one
// scan-control job at a time hold the others back.
bool ready_job_may_start()
{
    for (rj_job *job = rj__runq.head; job != nullptr; job = job->queue_next) {
        if (job->job_state != RJ_STATE_READY) continue;
        switch (job->job_type) {
        case RJ_TYPE_DATASET:
        case RJ_TYPE_BACKUP:
            // A job held by its window does not end the search; the loop goes on to the next ready
            // job, which may be of a type that can start.
            if (sch__backup_window_open() || (job->flags & RJ_FLAG_IGNORE_BW)) return true;
            break;
        case RJ_TYPE_DUPLICATION:
            if (sch__dup_window_open() || (job->flags & RJ_FLAG_IGNORE_DW)) return true;
            break;
        case RJ_TYPE_SCAN_CONTROL:
            if (!scan_control_running()) return true;
            break;
        default:
            return true;
        }
    }
    return false;
}

} // namespace

int sch__rekey(int *err)
{
    *err = 0;
    dmn__log(0, SCH_NOTE, 0, "Note: rekeying expired keys");
    if (qse__rekey_expired_keys(err)) return 1;
    dmn__log(0, SCH_ERROR, *err, "(rekey) could not rekey");
    return 0;
}

void sch__flag(int flags)
{
    // Bits are merged, so several requests for the same work between two passes lead to one run.
    kd::sch::sched().work |= flags;
}

int sch__work(void)
{
    auto &s = kd::sch::sched();
    bool busy = false;
    kd::sch::run_due_timers();
    // Comes before the window and prune steps because rereading may flag them, and they are then
    // done in this same pass.
    if (take(SCH_W_REREAD)) sch__read_config();
    if (take(SCH_W_REKEY)) {
        int err = 0;
        sch__rekey(&err);
        busy = true;
    }
    if (kd::sch::first_pass()) busy = true;
    if (take(SCH_W_BACKUP_WINDOW)) sch__eval_backup_window();
    if (take(SCH_W_DUP_WINDOW)) sch__eval_dup_window();
    if (take(SCH_W_SCHEDULES)) {
        sch__scan_schedules(0);
        busy = true;
    }
    if (take(SCH_W_PRUNE)) {
        sch__prune_jobs();
        busy = true;
    }
    if (take(SCH_W_SUMMARIES)) {
        sch__make_summaries();
        // Armed after the due summaries are made, so the timer is set from what remains.
        sch__arm_summary_timer();
        busy = true;
    }
    // Leaves before the queues are examined, so no job is dispatched or launched once the quit is
    // requested.
    if (s.admin_gone) {
        dmn__log(0, SCH_ERROR, 0, "administrative kdserviced has exited; terminating now");
        dmn__request_quit(DMN_QUIT_NOW);
        return 1;
    }
    int now = static_cast<int>(time(nullptr));
    if (rj__any_finished) {
        rj__any_finished = 0;
        // Both steps come further down, so the finished job's effect on waiting jobs is looked at
        // in this pass.
        sch__flag(SCH_W_WAITQ | SCH_W_DISPATCH);
        int err = 0;
        if (!rj__uncache_elig(&err)) dmn__log(0, SCH_ERROR, err, "Error: can't uncache stale jobs");
    }
    if (take(SCH_W_WAITQ)) {
        // Zeroed first so that a change seen afterwards comes from this examination; the two
        // queues below do the same.
        rj__rsrcq.changed = 0;
        // Any examination, whoever asked for it, pushes the tick's next one 45 seconds away.
        s.next_waitq = now + kExamineEveryS;
        rj__exam_waitq(now);
        if (rj__rsrcq.changed) sch__flag(SCH_W_DISPATCH);
    }
    if (take(SCH_W_MMQ)) {
        rj__rsrcq.changed = 0;
        rj__exam_mmq(now);
        if (rj__rsrcq.changed) sch__flag(SCH_W_DISPATCH);
    }
    if (take(SCH_W_TRVQ)) {
        rj__rsrcq.changed = 0;
        rj__exam_trvq(now);
        if (rj__rsrcq.changed) sch__flag(SCH_W_DISPATCH);
    }
    if (take(SCH_W_UNUSABLE)) sch__recheck_unusable(nullptr);
    // Tested without take, so during a suspension the flag stays set and dispatch follows the
    // resume. It is cleared after sch__suspended because a resume settled there sets it again,
    // which would cause a second run.
    if ((s.work & SCH_W_DISPATCH) != 0 && !sch__suspended()) {
        s.work &= ~SCH_W_DISPATCH;
        if (rj__rsrcq.head != nullptr) sch__run_rsrc_queue();
    }
    if (ready_job_may_start() && !sch__suspended()) {
        rj__rsrcq.changed = 0;
        sch__launch();
        // Dispatch has already gone by in this pass, so a launch that changed the resource queue
        // leaves the flag for the next one and reports busy.
        if (rj__rsrcq.changed) {
            sch__flag(SCH_W_DISPATCH);
            busy = true;
        }
    }
    if (take(SCH_W_FREE_RESV)) free_job_resv();
    // A job whose file cannot be written stays dirty for the next pass.
    if (rj__need_update) {
        rj_job *failed = nullptr;
        int err = 0;
        if (!rj__update_bs(&failed, &err))
            dmn__log(0, SCH_ERROR, err, "can't update job file, id %s",
                     failed != nullptr && failed->id != nullptr ? failed->id : "(unknown)");
    }
    if (take(SCH_W_CANCEL)) {
        sch__cancel_running();
        busy = true;
    }
    if (take(SCH_W_MAIL)) {
        sch__send_mails();
        busy = true;
    }
    return busy ? 1 : 0;
}

void sch__tick(time_t now)
{
    auto &s = kd::sch::sched();
    if (now >= s.next_poll) {
        sch__flag(SCH_W_SCHEDULES);
        // Counted from now and not from the old deadline, so a late tick causes one poll and no
        // burst to catch up.
        s.next_poll = now + s.poll_interval;
    }
    if (now >= s.next_waitq) {
        sch__flag(SCH_W_WAITQ);
        s.next_waitq = now + kExamineEveryS;
    }
    // Zero means no prune is due. The deadline is not moved here, so ticks keep raising the flag
    // until sch__prune_jobs sets a new time.
    if (s.next_prune != 0 && now >= s.next_prune) sch__flag(SCH_W_PRUNE);
    if (now >= s.next_unusable) {
        if (s.any_unusable) sch__flag(SCH_W_UNUSABLE);
        s.next_unusable = now + kExamineEveryS;
    }
    if (s.next_dispatch != 0 && s.next_dispatch < now) sch__flag(SCH_W_DISPATCH);
}
