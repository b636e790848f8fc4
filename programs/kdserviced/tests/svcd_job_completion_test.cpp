// The rules of a job's completion (state, retry, the device's fate, the job
// log lines) and the status file kdtar leaves: what it sets in the
// expanded dataset and which files are refused.
#include <gtest/gtest.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/database_ids.h"
#include "core/jobs/job_bin.h"
#include "core/util/utilities.h"
#include "core/catalog/index/index_database.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd::svc::CompletionInput;
using kd::svc::CompletionOutcome;
using kd::svc::JobKind;

// The code that goes with a program's own exit status, as in 114 or 42. With
// CVU_ERR_PROGRAM_SIGNALLED the status is a signal number instead.
constexpr int kFailed = CVU_ERR_PROGRAM_FAILED;

// Runs the real classifier, so the expected states and delays in these tests also depend on what
// it makes of each status. A change there can fail a completion test without any change in
// decide_completion.
qtl_exit_class classify(int code, int status)
{
    qtl_exit_class c{};
    qtl_job_ref ref{"alice/7"};
    qtl__classify_error(&ref, code, status, &c);
    return c;
}

// The class is derived from the same code and status, so the three cannot disagree. The limits,
// counts and retry time keep their defaults, and a test that needs others sets them on the result.
CompletionInput input(JobKind kind, int code, int status)
{
    CompletionInput in;
    in.kind = kind;
    in.code = code;
    in.status = status;
    in.cls = classify(code, status);
    return in;
}

// The error is mostly the status moved into the range of kdtar's errors, so a backup ending with
// 114 reports CVU_DVTAR_BASE + 114, but an operation keeps the plain code. Status 13 and SIGTERM
// count as cancelled rather than failed. Only those rows and the one for signal 9 leave the job
// open to a retry. The fail action follows the kind: 12 for backup and restore, 14 for an
// operation, 15 for a duplication, and 0 when nothing went wrong.
TEST(KdservicedCompletion, StatesFailActionsAndErrorsOfEachKind)
{
    struct Case {
        const char *what;
        JobKind kind;
        int code, status;
        int state, fail_action, error;
        bool retry;
    } cases[] = {
        {"backup without error", JobKind::Backup, 0, 0, RJ_STATE_SUCCEEDED, 0, 0, false},
        {"backup with warnings", JobKind::Backup, kFailed, 114, RJ_STATE_SUCCEEDED_WARNINGS, 12,
         CVU_DVTAR_BASE + 114, false},
        {"backup partly", JobKind::Backup, kFailed, 101, RJ_STATE_SUCCEEDED_PARTLY, 12,
         CVU_DVTAR_BASE + 101, false},
        {"backup with no retry", JobKind::Backup, kFailed, 2, RJ_STATE_FAILED, 12, CVU_DVTAR_02,
         false},
        {"backup stopped by the daemon", JobKind::Backup, kFailed, 13, RJ_STATE_CANCELLED, 12,
         CVU_DVTAR_0d, true},
        {"restore stopped by the daemon", JobKind::Restore, kFailed, 13, RJ_STATE_CANCELLED, 12,
         CVU_DVTAR_0d, true},
        {"restore failed", JobKind::Restore, kFailed, 2, RJ_STATE_FAILED, 12, CVU_DVTAR_02, false},
        {"operation failed keeps its code", JobKind::Operation, kFailed, 2, RJ_STATE_FAILED, 14,
         kFailed, false},
        {"operation with warnings", JobKind::Operation, kFailed, 114, RJ_STATE_SUCCEEDED_WARNINGS,
         14, kFailed, false},
        {"duplication failed reports state 0", JobKind::Duplication, kFailed, 2, 0, 15,
         CVU_DVTAR_02, false},
        {"a signal's own error", JobKind::Restore, CVU_ERR_PROGRAM_SIGNALLED, 9, RJ_STATE_FAILED,
         12, kd::svc::kSignalErrorBase + SIGKILL, true},
        {"restore ended by the daemon's SIGTERM", JobKind::Restore, CVU_ERR_PROGRAM_SIGNALLED,
         SIGTERM, RJ_STATE_CANCELLED, 12, kd::svc::kSignalErrorBase + SIGTERM, true},
    };
    for (const Case &c : cases) {
        // The checks below do not stop the loop, so the row's text in each message is what tells
        // which case broke.
        CompletionOutcome out = kd::svc::decide_completion(input(c.kind, c.code, c.status));
        EXPECT_EQ(out.state, c.state) << c.what;
        EXPECT_EQ(out.fail_action, c.fail_action) << c.what;
        EXPECT_EQ(out.error, c.error) << c.what;
        EXPECT_EQ(out.retry, c.retry) << c.what;
    }
}

// Status 14 is a data error retried after 900 s: with "max data retries"
// 2 the third failure is final. The retry time of -r replaces the delay.
TEST(KdservicedCompletion, DataErrorsAreRetriedUpToTheLimit)
{
    CompletionInput in = input(JobKind::Backup, kFailed, 14);
    in.max_data_retries = 2;
    struct Step {
        int state;
        int delay;
    } steps[] = {{RJ_STATE_PENDING_TIME, 900}, {RJ_STATE_PENDING_TIME, 900}, {RJ_STATE_FAILED, 0}};
    // decide_completion keeps no count of its own: it returns the count it was given plus one, and
    // the caller must pass that back. Here 0 becomes 1 and 1 becomes 2, both within the limit of 2
    // and retried; 2 becomes 3, which is over it, and the job fails.
    for (const Step &s : steps) {
        CompletionOutcome out = kd::svc::decide_completion(in);
        EXPECT_EQ(out.state, s.state) << in.data_failures;
        EXPECT_EQ(out.retry, s.state == RJ_STATE_PENDING_TIME);
        // The delay has a meaning only with a retry, so the 0 of the last step is not compared.
        if (out.retry) {
            EXPECT_EQ(out.retry_delay, s.delay);
        }
        EXPECT_EQ(out.data_failures, in.data_failures + 1);
        in.data_failures = out.data_failures;
    }
    // The loop leaves the count at 3, past the limit, where no retry would be given. Starting from
    // 0 again makes this a first failure, now delayed 30 s instead of 900.
    in.data_failures = 0;
    in.retry_time = 30;
    EXPECT_EQ(kd::svc::decide_completion(in).retry_delay, 30);
}

// Status 42 is a device error: the fifth in a row with device retries 4
// takes the device out until the operator acts and resets the count.
TEST(KdservicedCompletion, TheFifthConsecutiveDeviceErrorNeedsTheOperator)
{
    CompletionInput in = input(JobKind::Backup, kFailed, 42);
    // Stops here if status 42 is no longer classed as a device error, since the counts below would
    // then prove nothing.
    ASSERT_TRUE(in.cls.dev_err);
    // The count of consecutive errors comes from the caller and already includes the present one.
    // Counts 1 to 4 hold the device back for 60 s; at 5 the delay is -1, which means until the
    // operator acts. The job itself stays retryable with no delay of its own in all five cases,
    // because the wait is laid on the device.
    for (int count = 1; count <= 5; ++count) {
        in.device_count = count;
        CompletionOutcome out = kd::svc::decide_completion(in);
        EXPECT_EQ(out.at_limit, count == 5) << count;
        EXPECT_EQ(out.dev_delay, count == 5 ? -1 : 60) << count;
        EXPECT_TRUE(out.retry);
        EXPECT_EQ(out.retry_delay, 0);
    }
}

TEST(KdservicedCompletion, JobLogLines)
{
    EXPECT_EQ(kd::svc::completion_lines("Backup", 0, 0, classify(0, 0)),
              std::vector<std::string>{"Backup completed with no error.\n"});
    // A failure gives a second line for diagnosis, with the code in hexadecimal and the status in
    // decimal. Of the first line just the fixed beginning is compared, as the rest is the message
    // text for the status.
    auto lines = kd::svc::completion_lines("Restore", kFailed, 42, classify(kFailed, 42));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Restore completed with status \"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "    (Diagnostic data: 0x20008F06/42, dev_delay 60, data_delay 0, fail, "
                        "dev_err, need_op=1.)\n");
    // The delay is given in minutes when it divides evenly and in seconds otherwise: 180 becomes 3
    // minutes, 60 the singular 1 minute, and 90 stays in seconds. The value -1 is no time at all
    // and selects the wording about the operator.
    struct Case {
        int delay;
        const char *second;
    } cases[] = {
        {90, "       however the device is not in service for 90 seconds or until the\n"},
        {60, "       however the device is not in service for 1 minute or until the\n"},
        {180, "       however the device is not in service for 3 minutes or until the\n"},
        {-1, "       however the device is unavailable until the operator corrects\n"},
    };
    for (const Case &c : cases) {
        auto l = kd::svc::device_error_lines(c.delay);
        ASSERT_EQ(l.size(), 3u);
        EXPECT_EQ(l[1], c.second) << c.delay;
    }
}

// Applies status text to a small dataset built in memory, a host with five children, without an
// installation or a daemon. Each child starts with marker values, so the tests can tell an item
// that was cleared from one that was never touched.
class KdservicedStatusFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qds__init();
        qdbs__init();
        int err = 0;
        // The host is made without a place or a neighbour, so it is the root the other items hang
        // from.
        ASSERT_TRUE(
            qds__create_item(QDS_INCLUDE_HOST, "client", QDS_PLACE_NONE, nullptr, &host, &err));
        for (const Item &i : items) {
            qds_item *made = nullptr;
            // Adding each one as the last child keeps the order of the array, which is what lets
            // item(n) be compared with items[n].
            ASSERT_TRUE(qds__create_item(i.kind, i.text, QDS_PLACE_LAST_CHILD, host, &made, &err));
            // Neither value is one the tests expect afterwards. An item the reader passes over
            // keeps them and fails the comparison, where a zero would look like a correct result.
            made->code = 0x5a5a;
            made->exit_code = -7;
        }
    }
    void TearDown() override
    {
        int err = 0;
        // The dataset is released while the libraries it was built with are still up; they are
        // then ended in the reverse order of SetUp.
        qds__free_item(host, &err);
        qdbs__term();
        qds__term();
    }
    // Follows the sibling links n steps from the first child. The walk does not test for the end,
    // so n must be less than the number of children.
    qds_item *item(int n)
    {
        qds_item *i = host->first_child;
        while (n-- > 0)
            i = i->next;
        return i;
    }
    struct Item {
        int kind;
        const char *text;
    };
    // Each entry tries one way of matching: a trailing slash, a space that needs quotes,
    // backslashes and a drive letter, a database instead of a path, and a path whose status line
    // cannot be read.
    const Item items[5] = {{QDS_INCLUDE_PATH, "/data/a/"},
                           {QDS_INCLUDE_PATH, "/data/b c"},
                           {QDS_INCLUDE_PATH, "C:\\Users\\x"},
                           {QDS_INCLUDE_DATABASE, "orcl"},
                           {QDS_INCLUDE_PATH, "/untouched"}};
    qds_item *host = nullptr;
    kd_test::ScratchDir dir;
};

TEST_F(KdservicedStatusFile, PathLinesSetTheirItemsAndBadLinesAreSkipped)
{
    // Good lines come first and damaged ones of the same kind later, so that a bare "index" or
    // "file many" would show if it overwrote the earlier value. The paths are spelled differently
    // from their items on purpose: /data//a// must find /data/a/, and C:/Users/x/ must find the
    // item written with backslashes. The last line is longer than kStatusLineMax and must be
    // passed over as well.
    const std::string text = "status 0\n"
                             "volumes VT0001 VT0002\n"
                             "voltags <none>\n"
                             "file 3\n"
                             "dev_kbytes 12345678901\n"
                             "path /data//a// completed, status 0\n"
                             "path \"/data/b c\" incomplete\n"
                             "path C:/Users/x/ not started\n"
                             "path database,orcl completed, status 4\n"
                             "path /untouched completed, status x\n"
                             "index \"/adm/history/host/h 1/26.12.17.$raw.3\"\n"
                             "index\n"
                             "file many\n"
                             "path \"unterminated\n" +
                             std::string(kd::svc::kStatusLineMax + 10, 'p') + "\n";
    kd::svc::StatusResult r;
    kd::svc::apply_status_text(text, host, &r);
    // This size does not fit in 32 bits, so it also shows that the number is not cut short on its
    // way.
    EXPECT_EQ(r.size, 12345678901LL);
    EXPECT_EQ(r.file, 3);
    EXPECT_EQ(r.volumes, (std::vector<std::string>{"VT0001", "VT0002"}));
    EXPECT_TRUE(r.voltags.empty());
    EXPECT_EQ(r.index, "/adm/history/host/h 1/26.12.17.$raw.3");
    // Items whose line carries no status still get exit code 0 in place of the marker -7.
    struct Expect {
        uint32_t code;
        int exit_code;
    } expect[] = {{kd::svc::kItemCompleted, 0},
                  {kd::svc::kItemIncomplete, 0},
                  {kd::svc::kItemNotStarted, 0},
                  {kd::svc::kItemCompleted, 4},
                  // Matched, then its status does not read: cleared only.
                  {0, 0}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(item(i)->code, expect[i].code) << items[i].text;
        EXPECT_EQ(item(i)->exit_code, expect[i].exit_code) << items[i].text;
    }
}

// The link is refused although it points to a file that is accepted under its own name, so the
// path itself is judged and not just its target. The file given to another account is refused with
// owner -1 and accepted once that account is passed as the owner.
TEST_F(KdservicedStatusFile, OnlyARegularFileOfATrustedOwnerIsRead)
{
    const std::string file = dir / "job.kdstat", link = dir / "link.kdstat", other = dir / "other";
    kd_test::write_file(file, "file 2\n");
    kd_test::write_file(other, "file 2\n");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // Giving a file to another account needs root, and without it the test ends here.
    ASSERT_EQ(chown(other.c_str(), 54321, 54321), 0);
    struct Case {
        std::string path;
        long owner;
        bool ok;
    } cases[] = {
        {file, -1, true},     {link, -1, false},       {other, -1, false},
        {other, 54321, true}, {dir.path(), -1, false}, {dir / "missing", -1, false},
    };
    for (const Case &c : cases) {
        std::string text;
        int err = 0;
        EXPECT_EQ(kd::svc::read_status_path(c.path.c_str(), c.owner, &text, &err), c.ok) << c.path;
        // A refused file must leave the text empty, so that a caller cannot take up content from
        // it.
        EXPECT_EQ(text, c.ok ? "file 2\n" : "") << c.path;
    }
}

// The files of a job in the installation's temp directory: the status
// file read into the dataset, then removed, or kept with CVKEEPSTATE.
class KdservicedJobFiles : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this test the
        // set-up would go on with no installation behind it.
        if (HasFatalFailure()) return;
        ASSERT_EQ(cvcf__init(), CVCF_VERSION);
        rj__init();
        qds__init();
        qdbs__init();
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &job, &err));
        // Eight bytes hold the seven characters of alice/7 and the terminator. The expected file
        // names and notifier arguments come from this id; in a file name the slash becomes @,
        // giving alice@7.
        job->id = static_cast<char *>(mm__malloc("DVrj/job id", 8));
        std::strcpy(job->id, "alice/7");
        ASSERT_TRUE(
            qds__create_item(QDS_INCLUDE_HOST, "client", QDS_PLACE_NONE, nullptr, &host, &err));
        qds_item *path = nullptr;
        ASSERT_TRUE(
            qds__create_item(QDS_INCLUDE_PATH, "/srv", QDS_PLACE_LAST_CHILD, host, &path, &err));
    }
    void TearDown() override
    {
        // The notifiers a test started end and are pruned as the daemon
        // prunes them, so that no record of theirs outlives the test with
        // its end still registered.
        EXPECT_TRUE(wait_for([] {
            // The end of a child is recorded only when events are handled, so each poll runs them
            // before it looks through the list.
            int e = 0;
            ev__check(&e);
            for (const kd::svc::ChildRecord *c = kd::svc::daemon().child_list; c != nullptr;
                 c = c->next)
                if (c->we_invoked && !c->exit.ended) return false;
            return true;
        }));
        // Drops the records of the ended children; the list must be empty afterwards, since the
        // daemon's state is shared by the tests of this process.
        kd::svc::notify_finished_children();
        EXPECT_EQ(kd::svc::daemon().child_list, nullptr);
        int err = 0;
        // Removed here rather than in the test that sets it, so that it does not reach the next
        // test even when that one stops early.
        unsetenv("CVKEEPSTATE");
        qds__free_item(host, &err);
        // After a test that handed its job to the completion, job is null here.
        rj__free(&job);
        qdbs__term();
        qds__term();
        rj__term();
        cvcf__term();
    }
    rj_job *job = nullptr;
    qds_item *host = nullptr;
};

TEST_F(KdservicedJobFiles, TheStatusFileIsReadThenRemovedOrKept)
{
    std::string stat, bdf;
    int err = 0;
    ASSERT_TRUE(kd::svc::job_file_name(job, CVCF_NK_JOB_STATUS, &stat, &err)) << std::hex << err;
    ASSERT_TRUE(kd::svc::job_file_name(job, CVCF_NK_BDF, &bdf, &err));
    EXPECT_EQ(stat, inst.temp + "/alice@7.kdstat");
    EXPECT_EQ(bdf, inst.temp + "/alice@7.kdbdf");
    // The order matters. CVKEEPSTATE stays set once it has been set, and both rounds write to the
    // same job log, so the round that keeps the files has to be the last.
    for (bool keep : {false, true}) {
        if (keep) setenv("CVKEEPSTATE", "1", 1);
        kd_test::write_file(stat,
                            "file 4\nvolumes VT0001 <none>\npath /srv/ completed, status 0\n");
        kd_test::write_file(bdf, "bdf\n");
        kd::svc::read_status_file(job, host);
        EXPECT_EQ(host->file_number, 4);
        ASSERT_NE(host->volumes, nullptr);
        EXPECT_STREQ(host->volumes->entries[0], "VT0001");
        EXPECT_EQ(host->first_child->code, kd::svc::kItemCompleted);
        kd::svc::dispose_job_files(job, {{CVCF_NK_BDF, "bdf"}, {CVCF_NK_JOB_STATUS, "stat"}});
        EXPECT_EQ(kd_test::exists(stat), keep);
        EXPECT_EQ(kd_test::exists(bdf), keep);
        const std::string log(job->log.buf != nullptr ? job->log.buf : "");
        EXPECT_EQ(log.find("    Saved stat file " + stat) != std::string::npos, keep) << log;
    }
    // A missing file leaves the results empty, an error of nobody's.
    std::filesystem::remove(stat);
    // The host still carries file number 4 from the round before, so the 0 below shows that old
    // results are cleared and not merely left alone. The removal is needed because that round kept
    // the file.
    kd::svc::read_status_file(job, host);
    EXPECT_EQ(host->file_number, 0);
    EXPECT_EQ(host->size, QDS_SIZE_NOT_SET);
}

// A backup whose kdtar could not restart (37) runs its mount again
// without the restart context: the scheduler forgets the context and hears
// of no completion. The daemon's parts run in this process; kdexec and
// kdnotify are scripts that note their arguments.
TEST_F(KdservicedJobFiles, ABackupThatCannotRestartMountsAgainWithoutItsContext)
{
    const std::string bin = inst.root + "/bin";
    std::filesystem::create_directories(bin);
    for (const char *name : {"kdexec", "kdnotify"}) {
        kd_test::write_file(
            bin + "/" + name,
            "#!/bin/sh\necho \"$@\" >> \"$KD_STANDIN_DIR/$(basename \"$0\").args\"\n");
        ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
    }
    setenv("KD_STANDIN_DIR", dir.path().c_str(), 1);
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    job->type_data = bu;
    int err = 0;
    // Any uuid other than nil will do; it has to be set for the later comparison with uu__nil to
    // show that it was cleared.
    ASSERT_TRUE(uu__from_string(&bu->restart_uuid, "99999999-8888-7777-6666-555555555555", &err));
    cvu__init_str(&bu->dsx);
    // The text must decode as a dataset. Otherwise the completion fails the backup, as in
    // AnUndecodableDatasetFailsTheBackup, and never gets to the new mount.
    cvu__append_to_str(&bu->dsx, "host:           client1\n\npath:           /srv\n");
    // The run data is made with new below, so it has to be released by the daemon's own function,
    // which the job library calls through this hook.
    rj__set_free_run_data_cb(kd::svc::free_job_run_data);
    auto *run = new kd::svc::JobRunData;
    run->job = job;
    run->step = kd::svc::kStepBackup;
    job->run_data = run;
    rj_job *j = job;
    // With the member cleared, TearDown does not free a job that now belongs to the completion.
    // The pointer j may still be read below because the job stays on the run queue.
    job = nullptr; // the completion owns it now
    kd::svc::complete_backup(j, CVU_ERR_PROGRAM_FAILED, kd::svc::kExitNoRestart);

    ASSERT_EQ(rj__runq.head, j);
    EXPECT_EQ(run->step, kd::svc::kStepMount);
    EXPECT_EQ(uu__compare(&bu->restart_uuid, &uu__nil), 0);
    auto args = [&](const char *name) {
        return kd_test::read_file(dir / (std::string(name) + ".args"));
    };
    // Both programs run as separate processes and end in no fixed order, so the files are polled
    // until each has something in it.
    ASSERT_TRUE(wait_for([&] { return !args("kdexec").empty() && !args("kdnotify").empty(); }));
    EXPECT_EQ(args("kdexec"), "-a mountvolume -j alice/7 -y append\n");
    // The nil uuid is what makes the scheduler forget the context. The whole file is compared, so
    // a completion report already written beside this line would fail the test.
    EXPECT_EQ(args("kdnotify"), "-j alice/7 -o setruuid -R 00000000-0000-0000-0000-000000000000\n");
    const std::string log(j->log.buf != nullptr ? j->log.buf : "");
    EXPECT_NE(log.find("Backup completed with status \""), std::string::npos) << log;
    // The restarted job is still queued and nothing else will release it.
    kd::svc::free_job_queues();
}

// A backup failing with a data error (14, retried after 900 s) three
// times, with "max data retries" 2: retried twice, then failed. The count
// travels in the expanded dataset that the report carries back.
TEST_F(KdservicedJobFiles, DataErrorsAreCountedInTheDatasetUntilTheBackupFails)
{
    const std::string bin = inst.root + "/bin";
    std::filesystem::create_directories(bin);
    kd_test::write_file(bin + "/kdnotify",
                        "#!/bin/sh\necho \"$@\" >> \"$KD_STANDIN_DIR/kdnotify.args\"\n");
    ASSERT_EQ(chmod((bin + "/kdnotify").c_str(), 0755), 0);
    setenv("KD_STANDIN_DIR", dir.path().c_str(), 1);
    rj__set_free_run_data_cb(kd::svc::free_job_run_data);
    // The daemon keeps just the pointer to this record. Being static, the record stays valid even
    // if a failed assertion leaves the test before the pointer is reset.
    static cvcf_scheduler_record policy{};
    policy.max_data_retries = 2;
    kd::svc::daemon().policy[CVCF_CLASS_SCHEDULER] = &policy;
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    cvu__init_str(&bu->dsx);
    cvu__append_to_str(&bu->dsx, "host:           client1\n\npath:           /srv\n");
    job->type_data = bu;
    // Beginnings of the expected reports, one for each attempt. What follows them varies and is
    // not compared.
    const char *const reports[] = {"-j alice/7 -x -o retry -r 900 -O 0",
                                   "-j alice/7 -x -o retry -r 900 -O 0",
                                   "-j alice/7 -x -o complete -e "};
    int lines = 0;
    for (const char *report : reports) {
        // A job read back from the scheduler's copy comes without run data, so each attempt gets
        // its own, set to the backup step as if the job had just been run again.
        auto *run = new kd::svc::JobRunData;
        run->job = job;
        run->step = kd::svc::kStepBackup;
        job->run_data = run;
        kd::svc::complete_backup(job, CVU_ERR_PROGRAM_FAILED, 14);
        ++lines;
        std::string args;
        // The script appends one line for each call, so the number of line ends tells when the
        // report of this attempt has arrived.
        ASSERT_TRUE(wait_for([&] {
            args = kd_test::read_file(dir / "kdnotify.args");
            return count(args, "\n") == lines;
        })) << args;
        // Finds the start of the last line by searching backwards from before the final line end.
        // With "a\nb\n", of size 4, the search starts at index 2 and finds the line end at 1, so
        // the last line starts at 2. With a single line nothing is found and the comparison starts
        // at 0.
        const size_t last = args.rfind('\n', args.size() - 2);
        EXPECT_EQ(
            args.compare(last == std::string::npos ? 0 : last + 1, std::strlen(report), report), 0)
            << args;
        // The scheduler's copy, as kdnotify would hand it over.
        int err = 0;
        // The completion has used up the old job. The next attempt must go on with the copy read
        // back here, because the failure count is in its dataset; a freshly made job would count
        // from the beginning and be retried without end.
        job = nullptr;
        ASSERT_TRUE(dvx__read_job_bin("alice/7", 1, &job, &err)) << std::hex << err;
    }
    EXPECT_NE(kd_test::read_file(dir / "kdnotify.args").find(" -s failed -a kdtar"),
              std::string::npos)
        << kd_test::read_file(dir / "kdnotify.args");
    // The daemon object outlives the test, and the next one must not find this limit in it.
    kd::svc::daemon().policy[CVCF_CLASS_SCHEDULER] = nullptr;
}

// A backup whose expanded dataset does not decode at its end is reported
// failed and released rather than left unreported.
TEST_F(KdservicedJobFiles, AnUndecodableDatasetFailsTheBackup)
{
    const std::string bin = inst.root + "/bin";
    std::filesystem::create_directories(bin);
    kd_test::write_file(bin + "/kdnotify",
                        "#!/bin/sh\necho \"$@\" >> \"$KD_STANDIN_DIR/kdnotify.args\"\n");
    ASSERT_EQ(chmod((bin + "/kdnotify").c_str(), 0755), 0);
    setenv("KD_STANDIN_DIR", dir.path().c_str(), 1);
    rj__set_free_run_data_cb(kd::svc::free_job_run_data);
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    cvu__init_str(&bu->dsx);
    // An unknown tag makes the decoding fail. The code and status passed below are both 0, so the
    // failure can come from the dataset alone.
    cvu__append_to_str(&bu->dsx, "no such tag:    x\n");
    job->type_data = bu;
    auto *run = new kd::svc::JobRunData;
    run->job = job;
    run->step = kd::svc::kStepBackup;
    job->run_data = run;
    rj_job *j = job;
    job = nullptr;
    kd::svc::complete_backup(j, 0, 0);
    std::string args;
    ASSERT_TRUE(
        wait_for([&] { return !(args = kd_test::read_file(dir / "kdnotify.args")).empty(); }));
    EXPECT_EQ(args.rfind("-j alice/7 -x -o complete -e ", 0), 0u) << args;
    // The report blames exec and not kdtar, which ended without error.
    EXPECT_NE(args.find(" -s failed -a exec"), std::string::npos) << args;
    EXPECT_EQ(rj__runq.head, nullptr);
}

// A backup that succeeded holds its completion until the index daemon
// reports on the host of the raw index its status file names: the file
// set aside, the backup completes with warnings; taken, not taken after a
// failed import, or waited for past the limit, as it stood.
TEST_F(KdservicedJobFiles, ABackupWaitsForTheImportOfItsRawIndex)
{
    const std::string bin = inst.root + "/bin";
    std::filesystem::create_directories(bin);
    kd_test::write_file(bin + "/kdnotify",
                        "#!/bin/sh\necho \"$@\" >> \"$KD_STANDIN_DIR/kdnotify.args\"\n");
    ASSERT_EQ(chmod((bin + "/kdnotify").c_str(), 0755), 0);
    setenv("KD_STANDIN_DIR", dir.path().c_str(), 1);
    rj__set_free_run_data_cb(kd::svc::free_job_run_data);
    kd::svc::daemon().admin_server = true;
    // The clock stands still, so the wait ends at exactly now + kIndexWaitSeconds. It is static so
    // that the lambda below can read it without a capture.
    static time_t now = 1781222400;
    // Gives client1 for whatever uuid the report carries, which ties the report to the history
    // directory made below.
    kd::svc::index_seams().host_name = [](const uu_uuid *) { return std::string("client1"); };
    kd::svc::index_seams().now = [] { return now; };
    const std::string index = dir / "history/client1";
    std::filesystem::create_directories(index);
    const std::string raw = index + "/26.06.12.$raw.0";
    std::string stat;
    int err = 0;
    ASSERT_TRUE(kd::svc::job_file_name(job, CVCF_NK_JOB_STATUS, &stat, &err));
    // Hides the fixture's dataset item of the same name; this one is just the id handed over with
    // the import report.
    const uu_uuid host{};

    // What becomes of the raw index between the end of the backup and the report. This decides the
    // final state, not the state of the import: a file set aside gives warnings even with
    // kQixSuccess, and a file left in place after kQixFatal does not spoil the backup.
    enum class Fate { SetAside, Taken, Left, Late };
    const struct {
        const char *what;
        Fate fate;
        int state; // the import report
        const char *ends;
    } cases[] = {
        {"set aside", Fate::SetAside, kd::svc::kQixSuccess, " -s succeeded_warnings "},
        {"taken", Fate::Taken, kd::svc::kQixSuccess, " -s succeeded "},
        {"left by a failed import", Fate::Left, kd::svc::kQixFatal, " -s succeeded "},
        {"never reported", Fate::Late, 0, " -s succeeded "},
    };
    int lines = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew in each round, since two of the fates take the file away.
        kd_test::write_file(raw, "F2\n");
        kd_test::write_file(stat, "file 1\nindex \"" + raw + "\"\n");
        rj_job *j = job;
        // The first round uses the job made by the fixture. That one is gone once its completion
        // is reported, so later rounds make another with the same id.
        if (j == nullptr) {
            ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &j, &err));
            j->id = static_cast<char *>(mm__malloc("DVrj/job id", 8));
            std::strcpy(j->id, "alice/7");
        }
        job = nullptr; // the completion owns it now
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        cvu__init_str(&bu->dsx);
        cvu__append_to_str(&bu->dsx, "host:           client1\n\npath:           /srv\n");
        j->type_data = bu;
        auto *run = new kd::svc::JobRunData;
        run->job = j;
        run->step = kd::svc::kStepBackup;
        j->run_data = run;
        // Must come before the file is moved or removed: the completion reads the status file,
        // finds the index named there and starts to wait.
        kd::svc::complete_backup(j, 0, 0);
        switch (c.fate) {
        case Fate::SetAside:
            std::filesystem::rename(raw, raw + ".unconvertible");
            break;
        case Fate::Taken:
            std::filesystem::remove(raw);
            break;
        case Fate::Left:
        case Fate::Late:
            break;
        }
        if (c.fate == Fate::Late) {
            // Not yet due, then due.
            kd::svc::index_waits_due(now + kd::svc::kIndexWaitSeconds - 1);
            kd::svc::index_waits_due(now + kd::svc::kIndexWaitSeconds);
        } else {
            // The same error number is passed with success and with failure, so it is not what
            // tells the rounds apart.
            kd::svc::index_report_arrived(&host, c.state, QIX_ERR_VDW_READ);
        }
        ++lines;
        std::string args;
        ASSERT_TRUE(wait_for([&] {
            args = kd_test::read_file(dir / "kdnotify.args");
            return count(args, "\n") == lines;
        })) << args;
        const size_t last = args.rfind('\n', args.size() - 2);
        const std::string line = args.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(line.rfind("-j alice/7 -x -o complete -e ", 0), 0u) << line;
        // The spaces around the state matter: " -s succeeded " does not match a line that says
        // succeeded_warnings.
        EXPECT_NE(line.find(c.ends), std::string::npos) << line;
        // Clears away what the first round set aside, so that it does not lie beside the raw index
        // of the next one. In the other rounds there is nothing to remove, which is no error.
        std::filesystem::remove(raw + ".unconvertible");
    }
    // Reset for the tests that follow, as the daemon object is shared.
    kd::svc::daemon().admin_server = false;
}

} // namespace
