/* Finishing jobs (with their dependants and parents), retry, cancelling in
 * the scheduler, and the cancel file of a running backup engine. */
#include "core/jobs/internal/job_manager_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/security/encryption_manager.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"

namespace
{

// Brings jobs to an end and spreads the consequences through the job tree. rj__finish_job records
// and logs the outcome, gives back reservations, settles the jobs waiting on this one, queues it
// and then lets rj__update_parent_state look at the parent. Once the last sibling has ended, that
// function finishes the parent in the same way, so the walk climbs the tree. rj__retry_job puts a
// job back to pending and leaves dependants and parent alone. rj__lcl_cancel_job works downwards,
// children first, while rj__cancel_job knows just a process id and leaves a file for that process.
int now_seconds()
{
    int s = 0, us = 0;
    ti__now_usec(&s, &us);
    return s;
}

// A failed release is logged and goes no further, so finishing or retrying the job carries on
// regardless.
void release(rj_job *job)
{
    int err = 0;
    if (job->reservations != nullptr && !rj__release_resv(job, &err)) {
        char text[256];
        rj__log(job, "Error: can't release reserved resource - %s\n",
                er__text(err, text, sizeof text));
    }
}

// Full, partial and warning-laden success all count alike, both for releasing a dependant and for
// keeping a backup's key.
bool successful(int state)
{
    return state == RJ_STATE_SUCCEEDED || state == RJ_STATE_SUCCEEDED_PARTLY ||
           state == RJ_STATE_SUCCEEDED_WARNINGS;
}

// For RJ_STATE_KILLED the code is the signal number, not an error code; the other states ignore
// it.
void log_state(rj_job *job, int state, int code)
{
    switch (state) {
    case RJ_STATE_DEPENDENT:
        if (job->job_type == RJ_TYPE_DATASET)
            rj__log(job, "Dataset processed; host backups scheduled.\n");
        else
            rj__log(job, "Job complete (now dependent on subordinate jobs).\n");
        break;
    case RJ_STATE_CANCELLED:
        rj__log(job, "Job cancelled.\n");
        break;
    case RJ_STATE_EXPIRED:
        rj__log(job, "Job expired.\n");
        break;
    case RJ_STATE_SUCCEEDED:
        rj__log(job, "Job completed successfully.\n");
        break;
    case RJ_STATE_SUCCEEDED_PARTLY:
        rj__log(job, "Job completed with partial success.\n");
        break;
    case RJ_STATE_FAILED:
        rj__log(job, "Job failed.\n");
        break;
    case RJ_STATE_SUPERSEDED:
        if (job->superseded_id != nullptr)
            rj__log(job, "Job superseded by %s.\n", job->superseded_id);
        else
            rj__log(job, "Job superseded.\n");
        break;
    case RJ_STATE_MIXED:
        rj__log(job, "Job completed with mixed results; see subordinate jobs for details.\n");
        break;
    case RJ_STATE_KILLED:
        rj__log(job, "Job exited due to signal %d.\n", code);
        break;
    case RJ_STATE_UNSUCC_PRED:
        rj__log(job, "Job wasn't run because a preceding job on which it depended did not "
                     "succeed.\n");
        break;
    case RJ_STATE_SUCCEEDED_WARNINGS:
        rj__log(job, "Job completed with warnings.\n");
        break;
    default:
        rj__log(job, "Job completed with state %d.\n", state);
        break;
    }
}

// Settles the jobs waiting for job: a success lets the next one go, any
// other end passes down the chain as "unsuccessful predecessor".
void settle_dependants(rj_job *job, int state)
{
    // The next sibling counts as a dependant only while its flag is still set, so settling the
    // same job twice does nothing the second time.
    rj_job *d = rj__next_job_if_sib(job);
    if (d == nullptr || (d->flags & RJ_FLAG_UNSAT_DEP) == 0) return;
    // Success frees just the immediate successor. If 5.1 succeeds, 5.2 may go, while 5.3 keeps its
    // flag until 5.2 itself ends.
    if (successful(state)) {
        d->flags &= ~(uint32_t)RJ_FLAG_UNSAT_DEP;
        d->state_ch_time = now_seconds();
        rj__log(d, "The dependency on the previous job's success is satisfied.\n");
        rj__changed(d);
        return;
    }
    // Failure runs down the whole chain: if 5.1 fails while 5.2 and 5.3 both wait, both end here.
    // The walk stops at the first sibling that has no unmet dependency, has already reached
    // RJ_STATE_READY, or breaks the numbering.
    while (d != nullptr && (d->flags & RJ_FLAG_UNSAT_DEP) != 0 && d->job_state < RJ_STATE_READY) {
        d->job_state = RJ_STATE_UNSUCC_PRED;
        d->flags &= ~(uint32_t)RJ_FLAG_UNSAT_DEP;
        d->state_ch_time = now_seconds();
        rj__log(d, "This job will not run because an earlier dependency was not satisfied.\n");
        rj__changed(d);
        rj__choose_and_addq(d, d->state_ch_time);
        d = rj__next_job_if_sib(d);
    }
}

// Moves the transient keys of the successful backups into the host's
// keystore; the transient keystore goes only when every move worked, so a
// failed move never loses the key of a backup.
void key_housekeeping(rj_job *job)
{
    if (job->storekey == 0 || job->job_type != RJ_TYPE_BACKUP || job->type_data == nullptr) return;
    const rj_bu_data *bu = static_cast<const rj_bu_data *>(job->type_data);
    bool all = true;
    if (job->parent != nullptr) {
        for (rj_job *n = job->parent->first_child; n != nullptr; n = n->next_sib) {
            // Siblings that did not succeed are passed over, so a key without a usable backup does
            // not count as a failed move.
            if (!successful(n->job_state)) continue;
            int err = 0;
            if (!qse__migrate_keys(&n->parent_job_uuid, &bu->host_uuid, n->algorithm, n->keyhash, 0,
                                   &err)) {
                char text[256];
                rj__log(job, "Error: can't move the job's key to the host's keystore - %s\n",
                        er__text(err, text, sizeof text));
                all = false;
            }
        }
    }
    if (all && job->encryption == 2) {
        int err = 0;
        qse__destroy_keystore(&job->parent_job_uuid, &err);
    }
}

// The parent's final state from its subordinates' (all 80 and above).
void parent_outcome(const rj_job *parent, int *state)
{
    // Two slots are enough, because the rules below need the actual states only when there are one
    // or two different ones. Beyond two, distinct serves merely as "more than two" and may count a
    // repeated state again.
    int seen[2] = {0, 0}, distinct = 0;
    bool warn = false, partly = false, superseded = false;
    for (const rj_job *c = parent->first_child; c != nullptr; c = c->next_sib) {
        int s = c->job_state;
        warn |= s == RJ_STATE_SUCCEEDED_WARNINGS;
        partly |= s == RJ_STATE_SUCCEEDED_PARTLY;
        superseded |= s == RJ_STATE_SUPERSEDED;
        bool known = false;
        for (int i = 0; i < distinct && i < 2; i++)
            known |= seen[i] == s;
        if (!known) {
            if (distinct < 2) seen[distinct] = s;
            distinct++;
        }
    }
    // The order of these tests decides the result. Children that all agree pass their state up;
    // after that warnings outrank partial success. A superseded child is ignored beside one other
    // state, so superseded plus failed gives failed, while succeeded plus failed gives mixed.
    if (distinct == 1)
        *state = seen[0];
    else if (warn)
        *state = RJ_STATE_SUCCEEDED_WARNINGS;
    else if (partly)
        *state = RJ_STATE_SUCCEEDED_PARTLY;
    else if (distinct == 2 && superseded)
        *state = seen[0] == RJ_STATE_SUPERSEDED ? seen[1] : seen[0];
    else
        *state = RJ_STATE_MIXED;
    // A parent without children has no states to combine and would otherwise come out as mixed.
    if (distinct == 0) *state = RJ_STATE_SUCCEEDED;
}

// The numbers used by an id (1-3), or 0 when it does not decode.
int levels(const char *id, int *user, int seq[3])
{
    int err = 0;
    if (id == nullptr || !rj__decode_jobid(id, user, seq, &err)) return 0;
    // Zero marks an absent level, so {5, 2, 0} has two levels.
    return seq[2] != 0 ? 3 : seq[1] != 0 ? 2 : 1;
}

} // namespace

// Writes the reason for a failure to the job's log. Without an error code the suffix is a plain
// full stop; with one it is " - " and the error text, and that suffix fills the "%s" of the
// action's line.
void rj__log_fail_action(rj_job *job, int fail_action, int fail_code)
{
    char suffix[256] = ".";
    if (fail_code != 0) {
        char text[197];
        std::snprintf(suffix, sizeof suffix, " - %s", er__text(fail_code, text, sizeof text));
    }
    // With no action to describe, the error alone is logged, and nothing at all when there is no
    // error either.
    if (fail_action == 0) {
        if (fail_code != 0) rj__log(job, "Error%s\n", suffix);
        return;
    }
    if (fail_action == 12 || fail_action > 13 || fail_action < 0) return;
    const char *line = rj__fail_action_line(fail_action);
    if (line == nullptr) return;
    // The table's lines end in their newline and hold one "%s".
    char buf[512];
    std::snprintf(buf, sizeof buf, line, suffix);
    // The finished text goes through "%s" so that a percent sign in an error message is not taken
    // for a format.
    rj__log(job, "%s", buf);
}

rj_job *rj__next_job_if_sib(rj_job *job)
{
    rj_job *n = job->next_sib;
    if (n == nullptr) return nullptr;
    int ua = 0, ub = 0, a[3], b[3];
    int la = levels(job->id, &ua, a), lb = levels(n->id, &ub, b);
    // This must come before the arrays are read, since levels may leave them unset when it returns
    // 0.
    if (la == 0 || la != lb || ua != ub || std::strncmp(job->id, n->id, (size_t)ua) != 0)
        return nullptr;
    for (int i = 0; i < la - 1; i++)
        if (a[i] != b[i]) return nullptr;
    return b[la - 1] == a[la - 1] + 1 ? n : nullptr;
}

// The steps after the state change run even when the outcome is the same as before; only the
// logging and the new time stamp are skipped then.
void rj__finish_job(rj_job *job, int state, int fail_action, int fail_code)
{
    if (state != job->job_state || fail_action != job->fail_action || fail_code != job->fail_code) {
        job->job_state = state;
        job->fail_action = fail_action;
        job->fail_code = fail_code;
        job->state_ch_time = now_seconds();
        // A killed job carries a signal number in fail_code, which would be looked up wrongly as
        // an error code.
        if (state != RJ_STATE_KILLED) rj__log_fail_action(job, fail_action, fail_code);
        log_state(job, state, fail_code);
        rj__changed(job);
    }
    release(job);
    // Dependants are settled before the parent is examined, so that the parent's outcome is worked
    // out from the states they end up in.
    settle_dependants(job, state);
    rj__choose_and_addq(job, job->state_ch_time);
    rj__update_parent_state(job);
    rj__any_finished = 1;
}

// Reservations are given back during the wait, and do_time is set delay seconds ahead. A delay of
// 120 is logged as 2 minutes, one of 90 as 90 seconds.
void rj__retry_job(rj_job *job, int fail_action, int fail_code, int delay)
{
    int now = now_seconds();
    job->job_state = RJ_STATE_PENDING_EXAM;
    job->fail_action = fail_action;
    job->fail_code = fail_code;
    job->state_ch_time = now;
    job->do_time = now + delay;
    rj__log_fail_action(job, fail_action, fail_code);
    // The wording is the one operators have always seen in job logs.
    if (delay % 60 == 0)
        rj__log(job, "Job will eligible for retry in %d minutes.\n", delay / 60);
    else
        rj__log(job, "Job will eligible for retry in %d seconds.\n", delay);
    rj__changed(job);
    release(job);
    rj__choose_and_addq(job, job->state_ch_time);
}

void rj__update_parent_state(rj_job *job)
{
    rj_job *p = job->parent;
    // rj__thread is the root to which top-level jobs hang, not a real job, so it is never
    // finished. A parent that is not in the dependent state is left alone too.
    if (p == nullptr || p == &rj__thread || p->job_state != RJ_STATE_DEPENDENT) {
        if (job->job_type == RJ_TYPE_RESTORE) key_housekeeping(job);
        return;
    }
    // One child that has not yet ended keeps the parent open; the last one to end gets past this
    // loop.
    for (rj_job *c = p->first_child; c != nullptr; c = c->next_sib)
        if (c->job_state < RJ_STATE_CANCELLED) return;
    int state = 0;
    parent_outcome(p, &state);
    bool one = true;
    for (rj_job *c = p->first_child; c != nullptr; c = c->next_sib)
        one &= c->job_state == p->first_child->job_state;
    // The failure details of the last job are passed up only when all children share one state;
    // for a mixture they would describe just one of them.
    if (one)
        rj__finish_job(p, state, job->fail_action, job->fail_code);
    else
        rj__finish_job(p, state, 0, 0);
    // Keys are handled at this point because all siblings have ended, so one pass over them covers
    // every successful backup.
    key_housekeeping(job);
    rj__changed(job);
}

// Cancels a whole subtree and reports in result what happened: RJ_CANCEL_FINISHED for jobs ended
// on the spot, RJ_CANCEL_REQUESTED for those that must stop by themselves. Both bits can be set
// together. An error in a child ends the walk, leaving the children already handled cancelled.
int rj__lcl_cancel_job(rj_job *job, int *result, int *err)
{
    *err = 0;
    *result = 0;
    int below = 0;
    rj_job *next = nullptr;
    for (rj_job *c = job->first_child; c != nullptr; c = next) {
        // The link is read before the call, so the walk does not rely on the child's fields after
        // it has been finished.
        next = c->next_sib;
        int r = 0;
        if (!rj__lcl_cancel_job(c, &r, err)) return 0;
        below |= r;
    }
    *result = below;
    // Besides jobs that had ended earlier, this catches a dependent parent that was finished
    // through rj__update_parent_state when its last child was cancelled above.
    if (job->job_state >= RJ_STATE_CANCELLED) return 1;
    // A job that is running, waits for input or holds resources cannot simply be declared
    // finished, nor can a parent while a child is still stopping. It is flagged instead.
    if (job->job_state == RJ_STATE_RUNNING || job->job_state == RJ_STATE_WAITING_FOR_USR_INPUT ||
        job->reservations != nullptr || (below & RJ_CANCEL_REQUESTED) != 0) {
        job->flags |= RJ_FLAG_CANCEL_REQ;
        rj__changed(job);
        *result |= RJ_CANCEL_REQUESTED;
        return 1;
    }
    rj__finish_job(job, RJ_STATE_CANCELLED, 0, 0);
    *result |= RJ_CANCEL_FINISHED;
    return 1;
}

// Returns 1 only when the cancel file was newly created. In the other cases err is set and the
// result is 0, even if pr__kill worked.
int rj__cancel_job(int pid, int *err)
{
    *err = 0;
    char dir[CVCF_PATH_MAX];
    if (!cvcf__local_tmp_dir(dir, sizeof dir, err)) return 0;
    char path[CVCF_PATH_MAX + 64];
    int n = std::snprintf(path, sizeof path, "%s/kdtar_%d/cancel", dir, pid);
    if (n < 0 || n >= (int)sizeof path) {
        *err = CVCF_ERR_PATH_TOO_LONG;
        return 0;
    }
    // O_EXCL makes an existing file an error, so a second request for the same process takes the
    // pr__kill route below; O_NOFOLLOW refuses a symbolic link in the last path component.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    *err = ER_SYSTEM_BASE + errno;
    int kill_err = 0;
    if (!pr__kill(pid, 15, 13, &kill_err)) *err = kill_err;
    return 0;
}
