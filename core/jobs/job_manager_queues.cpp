/* The scheduler's job queues: choosing a job's queue by its state, ordered
 * insertion with the superseding of like jobs, the passes over the waiting
 * queues, and the upkeep that drops finished jobs from memory. */
#include "core/jobs/internal/job_manager_internal.h"

#include <cstring>
#include <initializer_list>

#include "platform/time/time_calendar.h"

// Sorts jobs onto queues by state and flags, and drops finished job trees from memory.
// rj__choose_and_addq settles the state and hands the job to an ordered insertion, which first
// weighs it against like jobs unless it goes to the wait queue. The rj__exam_ passes look again at
// waiting jobs and send those whose reason has gone back through rj__choose_and_addq. Superseding
// or finishing one job can move others, so loops that follow queue_next must check that the noted
// next job is still on their queue.
rj_queue rj__waitq, rj__rsrcq, rj__runq, rj__doneq;
int rj__any_finished;

namespace
{

// Jobs with TWAIT (state 6) and media-movement jobs waiting for their
// enable (state 3).
rj_queue trvq, mmq;

// A slash in the id marks such a job; a null id counts as having none. These jobs take no part in
// superseding by likeness.
bool has_user(const rj_job *job)
{
    return job->id != nullptr && std::strchr(job->id, '/') != nullptr;
}

// The type of a picks the compare function, and a type without one gives 0. Both callers pass the
// arriving job as a and the queued job as b, so the order must not be swapped.
int compare_data(rj_job *a, rj_job *b)
{
    const rj_type_ops *ops = rj__type_ops(a->job_type);
    if (ops == nullptr || ops->cmp == nullptr) return 0;
    return ops->cmp(a->type_data, b->type_data);
}

// Supersedes like jobs already queued, or job itself; false when job was
// superseded (it is then on the done queue).
bool supersede_like(rj_job *job)
{
    // A superseded job supersedes nothing: comparing it again would find the
    // job that superseded it and leave it on no queue.
    if ((job->flags & RJ_FLAG_SUPERSEDED) != 0 || has_user(job)) return true;
    // The wait queue and trvq are left out: a job there is compared once it moves on to one of
    // these queues.
    rj_queue *queues[] = {&rj__rsrcq, &rj__runq, &rj__doneq, &mmq};
    for (rj_queue *q : queues) {
        rj_job *next = nullptr;
        for (rj_job *k = q->head; k != nullptr; k = next) {
            next = k->queue_next;
            if (k == job || (k->flags & RJ_FLAG_SUPERSEDED) != 0 || k->job_type != job->job_type)
                continue;
            int s = k->job_state;
            // Work already under way is not disturbed, and cancelled or expired jobs have no
            // result to replace.
            if (s == RJ_STATE_RUNNING || s == RJ_STATE_WAITING_FOR_USR_INPUT ||
                s == RJ_STATE_CANCELLED || s == RJ_STATE_EXPIRED)
                continue;
            if (std::memcmp(&k->run_host, &job->run_host, sizeof(uu_uuid)) != 0 || has_user(k))
                continue;
            int r = compare_data(job, k);
            if (r == RJ_CMP_SAME) {
                // Among equal jobs the later schedule time wins and a tie goes to the arriving
                // job: 100 against a queued 200 loses, 200 against 200 supersedes the queued one.
                if (job->sched_time < k->sched_time) {
                    rj__supersede(job, k->id);
                    return false;
                }
                rj__supersede(k, job->id);
            } else if (r == RJ_CMP_NEW_SUPERSEDES) {
                rj__supersede(k, job->id);
            } else if (r == RJ_CMP_OLD_SUPERSEDES && job->sched_time < k->sched_time) {
                rj__supersede(job, k->id);
                return false;
            }
            // Superseding may have moved the noted next job to another
            // queue: start the queue again (superseded jobs are skipped).
            if (next != nullptr && next->queue != q) next = q->head;
        }
    }
    return true;
}

// Puts the job ahead of the first queued one that the type's compare ranks behind it; with no such
// job k ends null and the job goes to the tail.
void rj__thinking_addoq(rj_job *job)
{
    rj_job *k = trvq.head;
    while (k != nullptr && compare_data(job, k) != RJ_CMP_IN_FRONT)
        k = k->queue_next;
    rj__addq(&trvq, k, job);
}

} // namespace

// Links job ahead of before, or at the tail when before is null. The job must be off its old queue
// first, because its links are overwritten here.
void rj__addq(rj_queue *queue, rj_job *before, rj_job *job)
{
    job->queue = queue;
    job->queue_next = before;
    job->queue_prev = before != nullptr ? before->queue_prev : queue->tail;
    if (job->queue_prev != nullptr)
        job->queue_prev->queue_next = job;
    else
        queue->head = job;
    if (before != nullptr)
        before->queue_prev = job;
    else
        queue->tail = job;
    queue->count++;
    queue->changed = 1;
}

void rj__thinking_addq(rj_queue *queue, rj_job *job)
{
    // Superseding comes before the search for a place, since it can move jobs between queues and
    // make a place found earlier stale.
    if (queue != &rj__waitq && !supersede_like(job)) return;
    rj_job *k = queue == &rj__waitq ? nullptr : queue->head;
    // Lower priority numbers come first, then earlier schedule times, and equal jobs keep their
    // order of arrival: priority 5 at time 100 goes behind another 5 at 100 but ahead of 5 at 101.
    while (k != nullptr && !(k->priority > job->priority ||
                             (k->priority == job->priority && k->sched_time > job->sched_time)))
        k = k->queue_next;
    rj__addq(queue, k, job);
}

// The order of the tests is the rule of precedence. Finished and running jobs are settled before
// the flags are read, so a cancel request or expiry does not move them here. Of several reasons to
// wait, the first one found gives the state.
void rj__choose_and_addq(rj_job *job, int now)
{
    int s = job->job_state, state = s;
    uint32_t f = job->flags;
    rj_queue *q = nullptr;
    if (s >= RJ_STATE_DEPENDENT) {
        q = &rj__doneq;
    } else if (s == RJ_STATE_RUNNING || s == RJ_STATE_WAITING_FOR_USR_INPUT) {
        q = &rj__runq;
    } else if ((f & RJ_FLAG_SUPERSEDED) != 0) {
        rj__finish_job(job, RJ_STATE_SUPERSEDED, 0, 0);
        return;
    } else if (job->expire_time != 0 && now >= job->expire_time) {
        rj__finish_job(job, RJ_STATE_EXPIRED, 0, 0);
        return;
    } else if ((f & (RJ_FLAG_CANCEL_REQ | RJ_FLAG_CANCEL_PEND)) != 0) {
        rj__finish_job(job, RJ_STATE_CANCELLED, 0, 0);
        return;
    } else if ((f & RJ_FLAG_TWAIT) != 0) {
        q = &trvq, state = RJ_STATE_PENDING_RESTOREDELAY;
    } else if ((f & RJ_FLAG_UNSAT_DEP) != 0) {
        q = &rj__waitq, state = RJ_STATE_PENDING_PRED;
    } else if ((f & RJ_FLAG_AUTH_REQD) != 0) {
        q = &rj__waitq, state = RJ_STATE_PENDING_AUTH;
    } else if ((f & RJ_FLAG_POTENT) == 0) {
        q = job->job_type == RJ_TYPE_MEDIA_MOVEMENT ? &mmq : &rj__waitq;
        state = RJ_STATE_PENDING_ENABLE;
    } else if (job->do_time != 0 && now < job->do_time) {
        q = &rj__waitq, state = RJ_STATE_PENDING_TIME;
    } else if (s == RJ_STATE_READY) {
        // A ready job stays ready and is not sent back to wait for its resources.
        q = &rj__runq;
    } else if (job->resources == nullptr || (f & RJ_FLAG_KIDS_RSRC) != 0) {
        q = &rj__runq, state = RJ_STATE_READY;
    } else {
        q = &rj__rsrcq, state = RJ_STATE_PENDING_RSRC;
    }
    // state_ch_time moves only with a real change, so choosing the same state again keeps the time
    // at which it was entered.
    if (state != s) {
        job->job_state = state;
        job->state_ch_time = now;
        rj__changed(job);
    }
    // A job that stays on its queue keeps its place, even if its state changed, as from waiting
    // for a predecessor to waiting for authorization.
    if (job->queue == q) return;
    rj__rmq(job);
    if (q == &trvq)
        rj__thinking_addoq(job);
    else
        rj__thinking_addq(q, job);
}

// Marks the whole tree, children first. The flag is set before the job is finished, so that the
// requeueing sees it and does not compare the job again.
void rj__supersede(rj_job *job, const char *superseding_id)
{
    for (rj_job *c = job->first_child; c != nullptr; c = c->next_sib)
        rj__supersede(c, superseding_id);
    bool changed = false;
    if ((job->flags & RJ_FLAG_SUPERSEDED) == 0) {
        job->flags |= RJ_FLAG_SUPERSEDED;
        // The first superseding id is kept; a later call does not replace it.
        if (job->superseded_id == nullptr && superseding_id != nullptr && *superseding_id != 0)
            job->superseded_id =
                kd::rj::copy_text("DVrj/job id", superseding_id, (int)std::strlen(superseding_id));
        changed = true;
    }
    // A running job or one waiting for input gets just the flag, and states from
    // RJ_STATE_CANCELLED up are kept.
    int s = job->job_state;
    if (s < RJ_STATE_CANCELLED && s != RJ_STATE_RUNNING && s != RJ_STATE_WAITING_FOR_USR_INPUT)
        rj__finish_job(job, RJ_STATE_SUPERSEDED, 0, 0);
    if (changed) rj__changed(job);
}

// Tests whether the reason named by the state has gone; times count as reached when equal to now.
// A released job may land here again with its next reason. The pass ends early if the noted next
// job has left the queue, and the rest wait for another call.
void rj__exam_waitq(int now)
{
    rj_job *next = nullptr;
    for (rj_job *j = rj__waitq.head; j != nullptr; j = next) {
        next = j->queue_next;
        int s = j->job_state;
        uint32_t f = j->flags;
        if ((j->expire_time != 0 && j->expire_time <= now) ||
            (s == RJ_STATE_PENDING_PRED && (f & RJ_FLAG_UNSAT_DEP) == 0) ||
            (s == RJ_STATE_PENDING_AUTH && (f & RJ_FLAG_AUTH_REQD) == 0) ||
            (s == RJ_STATE_PENDING_ENABLE && (f & RJ_FLAG_POTENT) != 0) ||
            (s == RJ_STATE_PENDING_TIME && (j->do_time == 0 || j->do_time <= now)))
            rj__choose_and_addq(j, now);
        // Finishing a job can requeue the noted next one (a dependant).
        if (next != nullptr && next->queue != &rj__waitq) next = nullptr;
    }
}

void rj__exam_trvq(int now)
{
    while (trvq.head != nullptr) {
        rj_job *j = trvq.head;
        // Without clearing the flag the job would be chosen for trvq again, stay at the head and
        // keep this loop running forever.
        j->flags &= ~(uint32_t)RJ_FLAG_TWAIT;
        rj__choose_and_addq(j, now);
    }
}

void rj__exam_mmq(int now)
{
    rj_job *next = nullptr;
    for (rj_job *j = mmq.head; j != nullptr; j = next) {
        // Queueing one job can supersede a like job on this same queue, so the noted next one is
        // checked before the walk goes on.
        next = j->queue_next;
        if ((j->flags & RJ_FLAG_POTENT) != 0) rj__choose_and_addq(j, now);
        if (next != nullptr && next->queue != &mmq) next = nullptr;
    }
}

namespace
{

bool all_finished(const rj_job *job)
{
    if (job->job_state < RJ_STATE_DEPENDENT) return false;
    for (const rj_job *c = job->first_child; c != nullptr; c = c->next_sib)
        if (!all_finished(c)) return false;
    return true;
}

// Children first; a job that keeps a child in memory stays with it.
bool uncache(rj_job *job, int now, int *err)
{
    rj_job *next = nullptr;
    for (rj_job *c = job->first_child; c != nullptr; c = next) {
        next = c->next_sib;
        if (!uncache(c, now, err)) return false;
    }
    // A child still in memory holds its parent there too; that is no failure, so the result is
    // true.
    if (job->first_child != nullptr) return true;
    if ((job->job_type == RJ_TYPE_DATASET || job->job_type == RJ_TYPE_SCAN_CONTROL) &&
        !has_user(job)) {
        bool superseded =
            (job->flags & RJ_FLAG_SUPERSEDED) != 0 || job->job_state == RJ_STATE_SUPERSEDED;
        if (!superseded) return true;
        // A superseded job of these types stays until 90000 seconds past its schedule time:
        // scheduled at 1000, it may go from 91000. The 64-bit sum cannot overflow.
        if (job->sched_time != 0 && (int64_t)now < (int64_t)job->sched_time + 90000) return true;
    }
    // The file is written first: a job whose file cannot be rewritten stays
    // in memory under its cached name and is tried again at the next upkeep.
    job->flags |= RJ_FLAG_NO_CACHE;
    if (!rj__write_bs(job, err)) {
        job->flags &= ~(uint32_t)RJ_FLAG_NO_CACHE;
        return false;
    }
    rj__unlink(job);
    rj__free(&job);
    return true;
}

void clear(rj_queue *q)
{
    while (q->head != nullptr)
        rj__rmq(q->head);
    q->changed = 0;
}

} // namespace

// A top-level job is considered once its whole tree is finished. The first failure ends the pass
// with its error, leaving later jobs for another call.
int rj__uncache_elig(int *err)
{
    *err = 0;
    int now = 0, usec = 0;
    ti__now_usec(&now, &usec);
    rj_job *next = nullptr;
    for (rj_job *j = rj__thread.first_child; j != nullptr; j = next) {
        next = j->next_sib;
        if (!all_finished(j)) continue;
        if (!uncache(j, now, err)) return 0;
    }
    return 1;
}

// Unlinks the jobs without freeing them, and covers the two queues that are private to this file.
void rj__clear_queues(void)
{
    for (rj_queue *q : {&rj__waitq, &rj__rsrcq, &rj__runq, &rj__doneq, &trvq, &mmq})
        clear(q);
}
