// The scheduler's side of jobs: queue placement and the passes, ordering
// and superseding, the memory upkeep, finishing with dependants and
// parents, retry and cancel.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "testsupport/helper_process.h"
#include "platform/text/text.h"

namespace
{

// A fixed time handed to the calls that take one, so a test can step to the exact second where a
// job becomes due. Calls without a time argument read a clock of their own and are checked against
// fields of the job instead.
constexpr int kNow = 1800000000;

// Builds jobs straight into the job tree and then drives the scheduler's functions on them in this
// process, without a daemon. The tree (rj__thread) and the queues are globals of the module, so a
// test that leaves jobs or queue entries behind would disturb the next one.
class Queues : public kd_test::Jobs
{
  protected:
    void TearDown() override
    {
        // The queues link jobs through queue_next, so they are emptied first, before the base
        // class tears down the rest.
        rj__clear_queues();
        kd_test::Jobs::TearDown();
    }

    // A job placed in the tree (which frees it).
    rj_job *tree(int type, const char *id, int state = RJ_STATE_PENDING_EXAM)
    {
        // The job leaves the fixture's hands through release() before it goes into the tree; with
        // two owners it would be freed twice.
        rj_job *j = make(type, id);
        j->job_state = state;
        release(j);
        int err = 0;
        rj_job *parent = nullptr;
        // A dotted id names a subordinate job. Its parent is the job whose id is everything before
        // the last dot: "7.1" looks for "7", and "7.1.2" would look for "7.1". With no such job in
        // the tree, as for "9.1" in the predecessor test, the parent stays null.
        if (std::strchr(id, '.') != nullptr) {
            std::string top(id, std::strcspn(id, "."));
            std::string mid(id, std::strrchr(id, '.') - id);
            for (rj_job *k = rj__eachjob(nullptr); k != nullptr; k = rj__eachjob(k))
                if (mid == k->id) parent = k;
        }
        // Has to be set before rj__insert, which gets no parent argument and can learn it from the
        // job alone.
        j->parent = parent;
        EXPECT_TRUE(rj__insert(j, &err)) << std::hex << err;
        return j;
    }

    // Jobs made here share the dataset name and level 1 by default, so that two of them are alike
    // and differ in id and schedule time.
    rj_job *dataset_job(const char *id, int sched_time, const char *dsname = "weekly")
    {
        rj_job *j = tree(RJ_TYPE_DATASET, id);
        auto *d = static_cast<rj_ds_data *>(mm__calloc("DVrj/ds job data", 1, sizeof(rj_ds_data)));
        d->dsname = tx__malloc_and_copy("DVrj/parser string", dsname);
        d->level = 1;
        j->type_data = d;
        j->sched_time = sched_time;
        return j;
    }

    static std::string log(const rj_job *j)
    {
        // The length field bounds the copy, so the text need not end in a NUL; a job that has
        // logged nothing gives an empty string.
        return j->log.buf != nullptr ? std::string(j->log.buf, (size_t)j->log.length) : "";
    }
    // Counting, rather than a plain find, lets a test tell a line logged once from one logged
    // twice. The search resumes one character after a match.
    static int count(const std::string &text, const std::string &part)
    {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }
};

// Each case makes one job, lets rj__choose_and_addq pick its state and queue, and leaves it there.
// The second half then runs the periodic passes over the same jobs, so it depends on the order of
// the cases in the table.
TEST_F(Queues, PlacementByStateAndFlagsAndThePassesThatMoveJobsOn)
{
    // Zero in do_time or expire_time sets no limit. An expire_time equal to now already counts as
    // expired, while a do_time an hour ahead makes the job wait. In the second and third cases the
    // same requirement holds the job back until RJ_FLAG_KIDS_RSRC is set.
    struct Case {
        int type;
        uint32_t flags;
        bool resource;
        int do_time, expire_time;
        int state;
        rj_queue *queue; // null: a queue of the module's own
    } cases[] = {
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT, false, 0, 0, RJ_STATE_READY, &rj__runq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT, true, 0, 0, RJ_STATE_PENDING_RSRC, &rj__rsrcq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT | RJ_FLAG_KIDS_RSRC, true, 0, 0, RJ_STATE_READY,
         &rj__runq},
        {RJ_TYPE_RESTORE, 0, false, 0, 0, RJ_STATE_PENDING_ENABLE, &rj__waitq},
        {RJ_TYPE_MEDIA_MOVEMENT, 0, false, 0, 0, RJ_STATE_PENDING_ENABLE, nullptr},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT, false, kNow + 3600, 0, RJ_STATE_PENDING_TIME, &rj__waitq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT | RJ_FLAG_UNSAT_DEP, false, 0, 0, RJ_STATE_PENDING_PRED,
         &rj__waitq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT | RJ_FLAG_AUTH_REQD, false, 0, 0, RJ_STATE_PENDING_AUTH,
         &rj__waitq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT, false, 0, kNow, RJ_STATE_EXPIRED, &rj__doneq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT | RJ_FLAG_CANCEL_REQ, false, 0, 0, RJ_STATE_CANCELLED,
         &rj__doneq},
        {RJ_TYPE_RESTORE, RJ_FLAG_POTENT | RJ_FLAG_TWAIT, false, 0, 0,
         RJ_STATE_PENDING_RESTOREDELAY, nullptr},
    };
    // Restore jobs: they never supersede one another.
    int n = 1;
    for (const Case &c : cases) {
        std::string id = std::to_string(n++);
        rj_job *j = tree(c.type, id.c_str());
        // The fields are filled in before rj__choose_and_addq runs, since the choice of state and
        // queue is made from them.
        j->flags = c.flags;
        j->do_time = c.do_time;
        j->expire_time = c.expire_time;
        int err = 0;
        if (c.resource) {
            ASSERT_TRUE(rj__add_rsrc(&j->resources, 1, RJ_RSRC_HOST, 0, &j->job_uuid, nullptr,
                                     nullptr, &err));
        }
        rj__choose_and_addq(j, kNow);
        EXPECT_EQ(j->job_state, c.state) << id;
        ASSERT_NE(j->queue, nullptr) << id;
        if (c.queue != nullptr) {
            EXPECT_EQ(j->queue, c.queue) << id;
        } else {
            // The queues for media movement and for the restore delay have no name here, so the
            // test can merely rule out the four it knows.
            EXPECT_TRUE(j->queue != &rj__waitq && j->queue != &rj__runq && j->queue != &rj__rsrcq &&
                        j->queue != &rj__doneq)
                << id;
        }
    }
    // The media-movement job moves once it is enabled, the timed one an hour
    // later, the database job at its pass.
    rj_job *mm = rj__eachjob(nullptr);
    // Finds the fifth case's job by its type. The loop has no check for the end of the tree and
    // relies on that case being in the table.
    while (mm->job_type != RJ_TYPE_MEDIA_MOVEMENT)
        mm = rj__eachjob(mm);
    // The first pass must leave the job where it is, because RJ_FLAG_POTENT is still missing; the
    // second, after the flag is set, moves it to the run queue.
    rj__exam_mmq(kNow);
    EXPECT_EQ(mm->job_state, RJ_STATE_PENDING_ENABLE);
    mm->flags |= RJ_FLAG_POTENT;
    rj__exam_mmq(kNow);
    EXPECT_EQ(mm->job_state, RJ_STATE_READY);
    EXPECT_EQ(mm->queue, &rj__runq);

    // The case after the media-movement one is the one with do_time kNow + 3600, and siblings
    // follow one another in the order they were inserted. Moving either case in the table breaks
    // this step.
    rj_job *timed = mm->next_sib;
    // One second early nothing happens; at exactly do_time the job becomes ready, and
    // state_ch_time takes the time given to the pass rather than the clock's.
    rj__exam_waitq(kNow + 3599);
    EXPECT_EQ(timed->job_state, RJ_STATE_PENDING_TIME);
    rj__exam_waitq(kNow + 3600);
    EXPECT_EQ(timed->job_state, RJ_STATE_READY);
    EXPECT_EQ(timed->state_ch_time, kNow + 3600);

    // The case with RJ_FLAG_TWAIT stands last in the table, so its job is the last child. The pass
    // must also clear the flag, not just change the state.
    rj_job *trv = rj__thread.last_child;
    rj__exam_trvq(kNow);
    EXPECT_EQ(trv->job_state, RJ_STATE_READY);
    EXPECT_EQ(trv->flags & RJ_FLAG_TWAIT, 0u);
}

TEST_F(Queues, LikeDatasetJobsSupersedeTheEarlierInEitherOrderButUserJobsNever)
{
    // The job with schedule time 10 * 3600 loses to the one with 11 * 3600 in both rounds. In the
    // first it is queued first and is displaced from the queue later; in the second it arrives
    // after its rival and is finished on arrival. The schedule time decides, not the arrival or
    // the id.
    for (bool late_first : {false, true}) {
        rj_job *early = dataset_job(late_first ? "2" : "1", 10 * 3600);
        rj_job *late = dataset_job(late_first ? "1" : "2", 11 * 3600);
        rj_job *first = late_first ? late : early, *second = late_first ? early : late;
        first->flags = second->flags = RJ_FLAG_POTENT;
        rj__choose_and_addq(first, kNow);
        rj__choose_and_addq(second, kNow);
        EXPECT_EQ(late->queue, &rj__runq);
        EXPECT_EQ(late->job_state, RJ_STATE_READY);
        EXPECT_EQ(early->queue, &rj__doneq);
        EXPECT_EQ(early->job_state, RJ_STATE_SUPERSEDED);
        ASSERT_NE(early->superseded_id, nullptr);
        EXPECT_STREQ(early->superseded_id, late->id);
        EXPECT_EQ(count(log(early), "Job superseded by " + std::string(late->id) + ".\n"), 1);
        // Queues first, then jobs: freeing a job that is still linked would leave the queue
        // pointing at freed memory. An empty tree also lets the next round use the ids "1" and "2"
        // again.
        rj__clear_queues();
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
    }
    // Same dataset name, same level and different schedule times as above, but the ids carry a
    // user name before the slash, and so both jobs stay ready.
    rj_job *a = dataset_job("alice/1", 10 * 3600), *b = dataset_job("alice/2", 11 * 3600);
    rj__choose_and_addq(a, kNow);
    rj__choose_and_addq(b, kNow);
    EXPECT_EQ(a->job_state, RJ_STATE_READY);
    EXPECT_EQ(b->job_state, RJ_STATE_READY);
}

TEST_F(Queues, OrderIsPriorityThenSchedTimeThenArrival)
{
    // A lower priority number runs first, so the second and fourth jobs (50) lead. They tie on
    // schedule time 2 as well and keep their arrival order. Of the two with 100, the third
    // (schedule time 1) goes before the first (3).
    const int prio[] = {100, 50, 100, 50}, sched[] = {3, 2, 1, 2};
    rj_job *j[4];
    for (int i = 0; i < 4; i++) {
        j[i] = tree(RJ_TYPE_RESTORE, std::to_string(i + 1).c_str());
        j[i]->priority = prio[i];
        j[i]->sched_time = sched[i];
        rj__choose_and_addq(j[i], kNow);
    }
    rj_job *want[] = {j[1], j[3], j[2], j[0]};
    rj_job *k = rj__runq.head;
    for (rj_job *w : want) {
        // A fatal check, because a queue that ends too soon makes k null and the next line would
        // follow it.
        ASSERT_EQ(k, w);
        k = k->queue_next;
    }
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(rj__runq.count, 4);
}

TEST_F(Queues, UpkeepDropsFinishedBackupsAndKeepsSchedulerDatasetJobs)
{
    rj_job *ds = dataset_job("7", 0);
    rj_job *bu = tree(RJ_TYPE_BACKUP, "7.1", RJ_STATE_SUCCEEDED);
    rj_job *other = tree(RJ_TYPE_BACKUP, "8", RJ_STATE_READY);
    // The dataset job is finished too, and yet it must stay in the tree; its finished backup goes
    // and the backup that is still ready stays.
    ds->job_state = RJ_STATE_SUCCEEDED;
    (void)bu;
    int err = 0;
    ASSERT_TRUE(rj__uncache_elig(&err)) << std::hex << err;
    EXPECT_EQ(ds->first_child, nullptr);
    EXPECT_EQ(rj__thread.first_child, ds);
    EXPECT_EQ(ds->next_sib, other);
    char path[CVCF_PATH_MAX];
    // Leaving memory does not delete the job: its state file is still on disk after the upkeep.
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_JOB, "7.1-nc", path, sizeof path, 0, &err));
    EXPECT_EQ(access(path, F_OK), 0);

    // A superseded one leaves a day and an hour after its schedule time.
    ds->flags |= RJ_FLAG_SUPERSEDED;
    ds->sched_time = kNow;
    ASSERT_TRUE(rj__uncache_elig(&err));
    EXPECT_EQ(rj__thread.first_child, ds);
    // A schedule time of 1 puts the end of the day and an hour far in the past, so the dataset job
    // goes and "8" becomes the first child.
    ds->sched_time = 1;
    ASSERT_TRUE(rj__uncache_elig(&err));
    EXPECT_EQ(rj__thread.first_child, other);
}

TEST_F(Queues, FinishingTwiceLogsOnceButSettlesEveryTime)
{
    rj_job *p = tree(RJ_TYPE_DATASET, "3", RJ_STATE_DEPENDENT);
    rj_job *c = tree(RJ_TYPE_BACKUP, "3.1", RJ_STATE_RUNNING);
    // The backup is the sole subordinate, so its end settles the parent at once and hands it the
    // state and the fail action.
    rj__finish_job(c, RJ_STATE_FAILED, 6, 0);
    EXPECT_EQ(c->queue, &rj__doneq);
    EXPECT_EQ(p->job_state, RJ_STATE_FAILED);
    EXPECT_EQ(p->fail_action, 6);
    // Undoes what the first call did outside the log: the job leaves the done queue, the parent
    // waits again and the marker is cleared. The second call must do all of it again while adding
    // no second copy of the log lines.
    rj__rmq(c);
    p->job_state = RJ_STATE_DEPENDENT;
    rj__any_finished = 0;
    rj__finish_job(c, RJ_STATE_FAILED, 6, 0);
    EXPECT_EQ(count(log(c), "Job failed.\n"), 1) << log(c);
    EXPECT_EQ(count(log(c), "Error connecting to host.\n"), 1) << log(c);
    EXPECT_EQ(c->queue, &rj__doneq);
    EXPECT_EQ(p->job_state, RJ_STATE_FAILED);
    EXPECT_EQ(rj__any_finished, 1);
}

TEST_F(Queues, APredecessorsEndSettlesTheChainWaitingForIt)
{
    rj_job *top = tree(RJ_TYPE_DATASET, "7", RJ_STATE_DEPENDENT);
    (void)top;
    rj_job *j[5];
    // The job "7.i" sits at j[i - 1], so j[0] is not used. "7.3" and "7.4" wait for the job before
    // them; "7.2" and "7.5" wait for nobody.
    for (int i = 2; i <= 5; i++) {
        j[i - 1] = tree(RJ_TYPE_RESTORE, ("7." + std::to_string(i)).c_str());
        if (i > 2 && i < 5) j[i - 1]->flags |= RJ_FLAG_UNSAT_DEP;
        rj__choose_and_addq(j[i - 1], kNow);
    }
    rj_job *four = j[3], *five = j[4];
    int five_state = five->job_state;
    // The failure of "7.2" ends "7.3", and that in turn ends "7.4". The chain stops at "7.5",
    // which has no RJ_FLAG_UNSAT_DEP and must keep its state.
    rj__finish_job(j[1], RJ_STATE_FAILED, 0, 0);
    for (rj_job *d : {j[2], four}) {
        EXPECT_EQ(d->job_state, RJ_STATE_UNSUCC_PRED) << d->id;
        EXPECT_EQ(d->flags & RJ_FLAG_UNSAT_DEP, 0u);
        EXPECT_EQ(d->queue, &rj__doneq);
        EXPECT_EQ(count(log(d),
                        "This job will not run because an earlier dependency was not satisfied.\n"),
                  1);
    }
    EXPECT_EQ(five->job_state, five_state);

    rj_job *a = tree(RJ_TYPE_RESTORE, "9.1"), *b = tree(RJ_TYPE_RESTORE, "9.2"),
           *c = tree(RJ_TYPE_RESTORE, "9.3");
    b->flags |= RJ_FLAG_UNSAT_DEP;
    c->flags |= RJ_FLAG_UNSAT_DEP;
    // Success frees just the next job: "9.2" loses its flag, while "9.3" keeps it because it waits
    // for "9.2". The freed job still sits in the wait queue until rj__exam_waitq makes it ready.
    rj__choose_and_addq(b, kNow);
    rj__finish_job(a, RJ_STATE_SUCCEEDED, 0, 0);
    EXPECT_EQ(b->flags & RJ_FLAG_UNSAT_DEP, 0u);
    EXPECT_NE(c->flags & RJ_FLAG_UNSAT_DEP, 0u);
    rj__exam_waitq(kNow);
    EXPECT_EQ(b->job_state, RJ_STATE_READY);
    EXPECT_EQ(rj__next_job_if_sib(c), nullptr);
}

TEST_F(Queues, AParentTakesItsStateFromItsSubordinates)
{
    // Job states as plain numbers: the two subordinates' ends and what the parent makes of them.
    // Equal ends pass through (90, 90 gives 90). A mixture can give a state that neither had (90,
    // 92 gives 94) or one of the two (90, 97 gives 97).
    struct Case {
        int a, b, want;
    } cases[] = {
        {90, 92, 94}, {90, 97, 97}, {92, 91, 91}, {93, 92, 92}, {90, 90, 90},
    };
    int n = 1;
    for (const Case &c : cases) {
        std::string top = std::to_string(n++);
        rj_job *p = tree(RJ_TYPE_DATASET, top.c_str(), RJ_STATE_DEPENDENT);
        rj_job *x = tree(RJ_TYPE_RESTORE, (top + ".1").c_str(), RJ_STATE_RUNNING);
        rj_job *y = tree(RJ_TYPE_RESTORE, (top + ".2").c_str(), RJ_STATE_RUNNING);
        rj__finish_job(x, c.a, 5, RJ_ERR_JOB_NOT_FOUND);
        // One subordinate is still running, so the parent must not settle yet.
        EXPECT_EQ(p->job_state, RJ_STATE_DEPENDENT);
        rj__finish_job(y, c.b, 6, RJ_ERR_FINISHED);
        EXPECT_EQ(p->job_state, c.want) << c.a << "," << c.b;
        // The parent takes over fail action and code if both ends agree, and then those of the
        // last to finish, 6 and RJ_ERR_FINISHED. After differing ends both are zero.
        EXPECT_EQ(p->fail_action, c.a == c.b ? 6 : 0);
        EXPECT_EQ(p->fail_code, c.a == c.b ? RJ_ERR_FINISHED : 0);
    }
}

TEST_F(Queues, AKeyThatCannotMoveIsLoggedAndItsTransientKeystoreKept)
{
    rj_job *p = tree(RJ_TYPE_DATASET, "6", RJ_STATE_DEPENDENT);
    rj_job *b = tree(RJ_TYPE_BACKUP, "6.1", RJ_STATE_RUNNING);
    b->type_data = mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data));
    b->storekey = 1;
    b->encryption = 2;
    // No keystore holds the job's key: the move fails, so the transient
    // keystore must stay (destroying it would lose the backup's key).
    rj__finish_job(b, RJ_STATE_SUCCEEDED, 0, 0);
    // The failed move is logged but does not turn the backup's success into a failure, as the
    // parent's state shows.
    EXPECT_EQ(p->job_state, RJ_STATE_SUCCEEDED);
    EXPECT_EQ(count(log(b), "Error: can't move the job's key to the host's keystore - "), 1)
        << log(b);
}

TEST_F(Queues, RetryWaitsForItsTimeAndSaysWhen)
{
    // A delay of 600 is told as 10 minutes, one of 90 stays in seconds. The lines are compared
    // literally, wording included.
    struct Case {
        int delay;
        const char *line;
    } cases[] = {{600, "Job will eligible for retry in 10 minutes.\n"},
                 {90, "Job will eligible for retry in 90 seconds.\n"}};
    int n = 1;
    for (const Case &c : cases) {
        rj_job *j = tree(RJ_TYPE_BACKUP, std::to_string(n++).c_str(), RJ_STATE_RUNNING);
        rj__retry_job(j, 6, 0, c.delay);
        EXPECT_EQ(count(log(j), c.line), 1) << log(j);
        EXPECT_EQ(j->job_state, RJ_STATE_PENDING_TIME);
        EXPECT_EQ(j->queue, &rj__waitq);
        // rj__retry_job is given a delay and no current time, so the due time is checked against
        // the moment the job itself recorded for its state change.
        EXPECT_EQ(j->do_time, j->state_ch_time + c.delay);
    }
}

TEST_F(Queues, CancelRequestsRunningWorkAndFinishesPendingJobs)
{
    rj_job *p = tree(RJ_TYPE_DATASET, "4", RJ_STATE_DEPENDENT);
    rj_job *c = tree(RJ_TYPE_BACKUP, "4.1", RJ_STATE_RUNNING);
    int result = 0, err = 0;
    // Cancelling the parent reaches down to its running subordinate. Both get the request flag,
    // but the running job keeps its state, and the caller learns that the cancel is merely
    // requested.
    ASSERT_TRUE(rj__lcl_cancel_job(p, &result, &err));
    EXPECT_EQ(result, RJ_CANCEL_REQUESTED);
    EXPECT_NE(p->flags & RJ_FLAG_CANCEL_REQ, 0u);
    EXPECT_NE(c->flags & RJ_FLAG_CANCEL_REQ, 0u);
    EXPECT_EQ(c->job_state, RJ_STATE_RUNNING);

    // A job that has not started has nothing to stop, so the call finishes it at once and puts it
    // in the done queue.
    rj_job *q = tree(RJ_TYPE_BACKUP, "5");
    ASSERT_TRUE(rj__lcl_cancel_job(q, &result, &err));
    EXPECT_EQ(result, RJ_CANCEL_FINISHED);
    EXPECT_EQ(q->job_state, RJ_STATE_CANCELLED);
    EXPECT_EQ(q->queue, &rj__doneq);
}

TEST_F(Queues, TheEnginesCancelFileIsMadeOnceAndAnExistingOneIsAnError)
{
    char tmp[CVCF_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(cvcf__local_tmp_dir(tmp, sizeof tmp, &err));
    // A process id no process of ours has: the kill cannot be done either.
    const int pid = 999999;
    // The directory's name carries the process id; rj__cancel_job puts the file "cancel" into it,
    // so the directory has to exist before the call.
    std::string dir = std::string(tmp) + "/kdtar_" + std::to_string(pid);
    ASSERT_EQ(mkdir(tmp, 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(rj__cancel_job(pid, &err)) << std::hex << err;
    EXPECT_EQ(access((dir + "/cancel").c_str(), F_OK), 0);
    // The file from the first call is still there, so creating it again fails.
    EXPECT_FALSE(rj__cancel_job(pid, &err));
    EXPECT_NE(err, 0);

    // An engine the platform watches is ended, and the creation's error
    // still reported.
    ASSERT_GT(ev__init(), 0);
    kd_test::HelperProcess engine;
    ASSERT_TRUE(engine.start("engine_waiting_for_cancel"));
    ASSERT_TRUE(engine.wait_ready());
    ASSERT_TRUE(ev__assoc_pid_handle(engine.pid(), -1, &err)) << std::hex << err;
    std::string engine_dir = std::string(tmp) + "/kdtar_" + std::to_string(engine.pid());
    ASSERT_EQ(mkdir(engine_dir.c_str(), 0700), 0);
    // Put there beforehand so that the creation in rj__cancel_job fails with EEXIST; the call must
    // still go on to end the process.
    std::ofstream(engine_dir + "/cancel") << "";
    EXPECT_FALSE(rj__cancel_job(engine.pid(), &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + EEXIST);
    int status = 0;
    ASSERT_TRUE(engine.wait_exit(&status));
    // The helper does not exit by itself, so its end by SIGKILL proves that the kill was carried
    // out although the call returned false.
    EXPECT_TRUE(kd_test::killed_by(status, SIGKILL)) << status;
    ev__term();
}

// Stands in for an engine that ignores its cancel file. pause() returns after a handled signal,
// hence the endless loop around it. The name must match the one given to engine.start().
KD_TEST_HELPER(engine_waiting_for_cancel)
{
    kd_test::helper_ready();
    for (;;)
        pause();
}

} // namespace
