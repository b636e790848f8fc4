// The activity summary report over the scheduler's jobs of a test
// installation: jobs in memory and in their state files, the clock and the
// zone fixed.
#include "core/internal/wall_clock.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The tests name hosts by these fixed UUIDs, so a job can refer to a host as text. SetUp gives
// alpha the first and beta the second.
constexpr char kAlpha[] = "0a0b0c0d-0000-0000-0000-00000000000a";
constexpr char kBeta[] = "0a0b0c0d-0000-0000-0000-00000000000b";
// Monday 2023/11/13 06:00 UTC.
constexpr int kNow = 1699855200;
constexpr int kHour = 3600;

// What the replaced clock returns. It is a variable because SpanStarts moves the present to other
// days in the middle of the test.
int g_now = 0;
int fixed_now()
{
    return g_now;
}

const std::vector<std::string> kHeadI = {
    "                   Scheduled or     Content or",
    "Job ID            *Introduced at    *Catalog Backup          Reason pending",
    "------------------ ---------------- ------------------------ ------------------------"};
const std::vector<std::string> kHeadII = {
    "                   Scheduled or                      Content or",
    "Job ID            *Introduced at    Started at       *Catalog Backup",
    "------------------ ---------------- ---------------- ------------------------"};
const std::vector<std::string> kHeadIII = {
    "                   Scheduled or                      Content or               Backup   File Volume IDs",
    "Job ID            *Introduced at    Completed at     *Catalog Backup          Size        # (Barcodes)",
    "------------------ ---------------- ---------------- ------------------------ --------- --- --------------"};
const std::vector<std::string> kHeadIV = {
    "                   Scheduled or     Content or",
    "Job ID            *Introduced at    *Catalog Backup          Status",
    "------------------ ---------------- ------------------------ ------------------------"};

// Sets up the job, summary and host modules over the test installation with two hosts, and holds
// one summary that the tests alter directly. A test sets the summary's flags and span, adds jobs
// with job(), then calls report() and picks out parts with section().
class Report : public kd_test::Objects
{
  protected:
    qob_object *summary_object = nullptr;

    void SetUp() override
    {
        setenv("TZ", "UTC", 1); // read again by the time module's init
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_EQ(qsm__init(), QSM_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qsm__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_data("admin1", nullptr, "here", nullptr, &err));
        ASSERT_TRUE(rj__load_cache(&err)) << std::hex << err; // the job directory
        // The comparison with kAlpha is one of addresses, not of text. It works because the list
        // holds the array's own address.
        for (const char *u : {kAlpha, kBeta})
            create_object<qho_host>(QOB_TYPE_HOST, u == kAlpha ? "alpha" : "beta",
                                    [&](qho_host *h) {
                                        int e = 0;
                                        uu__from_string(&h->header.uuid, u, &e);
                                        h->preferred_index = QHO_PNI_NONE;
                                    },
                                    nullptr);
        // The summary is a shell in memory that the fixture owns and TearDown frees. The tests
        // hand it straight to the report.
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_SUMMARY, "daily", &summary_object, &err));
        // With no span configured the report starts at the last generation. 24 hours before kNow
        // gives "from Sunday, 2023/11/12.06:00", which NothingToShow expects.
        summary()->last_gen = kNow - 24 * kHour;
        g_now = kNow;
        kd::clock_replacement() = fixed_now;
    }
    void TearDown() override
    {
        // The clock goes back first, then the jobs are freed while the job module is still up, and
        // the modules end in the reverse order of their start.
        kd::clock_replacement() = nullptr;
        qob__free(summary_object);
        // Starts again from the first child each time, so no pointer to a freed job is followed.
        // It relies on the call taking the job out of the tree, or the loop would not end.
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        qho__term();
        qsm__term();
        rj__term();
        Objects::TearDown();
        unsetenv("TZ");
    }

    // Setting the variable alone is not enough in the middle of a test: the time module has to be
    // told to read the zone again.
    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        ti__reinit_tz_info();
    }

    qsm_summary *summary() { return reinterpret_cast<qsm_summary *>(summary_object); }

    std::string data_path() const { return admin + "/log/scheduler/summary/sum.daily.data"; }

    // Makes the report; its lines (none when no file was made).
    std::vector<std::string> report()
    {
        int err = 0;
        EXPECT_TRUE(qtl__make_bs(summary(), &err)) << std::hex << err;
        std::string text = read_admin(data_path());
        // read_admin gives the text "<missing>" when there is no such file. Turning that into an
        // empty vector lets a test check with empty() that no report was written.
        return text == "<missing>" ? std::vector<std::string>{} : lines_of(text);
    }

    // A job of the scheduler: in memory (in the tree, under parent when
    // given), or only in its state file when from_file.
    struct JobDef {
        int type;
        // The id may carry a user in front, as in "root/7", or a subordinate number, as in "5.1".
        // job() decodes it into the sequence numbers as well as storing the text.
        const char *id;
        int state;
        // Seconds since the epoch. A sched of 0 means no scheduled time, so the report shows intro
        // with an asterisk. The changed time fills the "Started at" or "Completed at" column.
        int intro, sched, changed;
        rj_job *parent = nullptr;
        bool from_file = false;
    };
    // Builds the job by hand in the order the later steps need: id and times, type data, the
    // test's own changes through fill, then either the state file or the tree. Returns null for a
    // job that is only in its file, since its memory is already freed.
    rj_job *job(const JobDef &s, void (*fill)(rj_job *) = nullptr)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(s.type, &j, &err));
        // Counts the terminating null, so the copy below brings it along.
        size_t n = std::strlen(s.id) + 1;
        // Taken from the memory module and not from a string of the test, because the job owns its
        // id and gives it up when it is freed.
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(n)));
        std::memcpy(j->id, s.id, n);
        int user = 0;
        EXPECT_TRUE(rj__decode_jobid(s.id, &user, j->seq, &err));
        j->job_state = s.state;
        j->intro_time = s.intro;
        j->sched_time = s.sched;
        j->state_ch_time = s.changed;
        const rj_type_ops *ops = rj__type_ops(s.type);
        // The type's own reader is fed one line as if from a state file, and so allocates the type
        // data and sets the host to alpha. Jobs therefore belong to alpha unless fill says
        // otherwise.
        if (ops != nullptr && ops->read != nullptr && j->type_data == nullptr) {
            void *context = nullptr;
            std::string line = std::string("host_uuid: ") + kAlpha;
            EXPECT_TRUE(ops->read(&j->type_data, &context, line.c_str(), &err));
            if (ops->free_cxt != nullptr) ops->free_cxt(&context);
        }
        // Comes after the type data exists, because the callbacks cast and write to it, and before
        // the write or insert, so that the state file holds their changes too.
        if (fill != nullptr) fill(j);
        if (s.from_file) {
            // The job is written out and its copy in memory freed, so the report can find it only
            // by reading the job directory.
            j->flags |= RJ_FLAG_NO_CACHE;
            EXPECT_TRUE(rj__write_bs(j, &err)) << std::hex << err;
            rj__free(&j);
            return nullptr;
        }
        // Has to be set before the insert, which places the job in the tree.
        j->parent = s.parent;
        EXPECT_TRUE(rj__insert(j, &err)) << std::hex << err;
        return j;
    }

    // Appends result lines of the form "name: value", from which the report takes size, volumes,
    // barcodes and file number. Use it on backup jobs only, as the type data is cast without a
    // check.
    static void backup_result(rj_job *j, const char *dsx)
    {
        auto *d = static_cast<rj_bu_data *>(j->type_data);
        cvu__append_to_str(&d->dsx, dsx);
    }

    // The lines of section (1-4): from its title to the next section or
    // the closing warning, without the empty lines before those.
    static std::vector<std::string> section(const std::vector<std::string> &lines, int n)
    {
        // The dot and blank belong to the match: "II. " does not begin with "I. ", so the numerals
        // cannot be mistaken for each other.
        static const char *const starts[] = {"I. ", "II. ", "III. ", "IV. "};
        std::vector<std::string> out;
        bool in = false;
        for (const std::string &l : lines) {
            // Each title switches the state: the wanted one opens the copy and any other closes
            // it. For n = 3 only "III. ", at index 2, sets it to true.
            for (int k = 0; k < 4; k++)
                if (l.rfind(starts[k], 0) == 0) in = k == n - 1;
            // The warning follows section IV with no title of its own, so without this line it
            // would count as part of that section.
            if (l.rfind("*** Warning", 0) == 0) in = false;
            if (in) out.push_back(l);
        }
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }
};

// With the quiet flag an empty report makes no file, whether no kinds are configured or no job
// matches. Without the flag the report is written with "None." in all four sections.
TEST_F(Report, NothingToShow)
{
    summary()->flags = QSM_FLAG_QUIET_EMPTY;
    EXPECT_TRUE(report().empty());
    // Kinds configured, but no job in the span.
    summary()->flags = QSM_FLAG_QUIET_EMPTY | QSM_FLAG_BACKUPS | QSM_FLAG_SCHEDULED;
    // Finished 47 hours ago, while the span reaches back 24 hours, so this job must not count as
    // something to show.
    job({RJ_TYPE_BACKUP, "1", RJ_STATE_SUCCEEDED, kNow - 48 * kHour, 0, kNow - 47 * kHour});
    EXPECT_TRUE(report().empty());

    summary()->flags = 0;
    EXPECT_EQ(report(), (std::vector<std::string>{
                            "Keldrin activity summary \"daily\" for administrative server admin1",
                            "from Sunday, 2023/11/12.06:00 to Monday, 2023/11/13.06:00",
                            "In this report: nothing configured for display",
                            "", "", "I. Pending jobs.", "", "None.",
                            "", "", "II. Ready and running jobs.", "", "None.",
                            "", "", "III. Successful jobs.", "", "None.",
                            "", "", "IV. Unsuccessful jobs.", "", "None."}));
    // The directory of the reports has to be open to its owner alone.
    EXPECT_EQ(mode_of(admin + "/log/scheduler/summary"), 0700);
}

// Two failures one after the other, in listing the jobs and in finding the host ID, must each be
// reported and leave the report of an earlier run as it was.
TEST_F(Report, FailuresBeforeAnyFileIsTouched)
{
    summary()->flags = QSM_FLAG_BACKUPS | QSM_FLAG_SCHEDULED;
    write_admin(data_path(), "earlier report\n");
    kd_test::start_terminal_capture();
    std::string jobs = admin + "/state/scheduler/job";
    // With the job directory renamed the listing fails with ENOENT, whose text the expected
    // message contains. It is renamed back below so that the second call gets past this point and
    // fails on the host ID.
    ASSERT_EQ(std::rename(jobs.c_str(), (jobs + ".gone").c_str()), 0);
    int err = 0;
    EXPECT_FALSE(qtl__make_bs(summary(), &err));
    EXPECT_NE(err, 0);
    ASSERT_EQ(std::rename((jobs + ".gone").c_str(), jobs.c_str()), 0);
    int e = 0;
    // Registering null takes the host ID away, which leads to CVU_ERR_NOT_REGISTERED in the next
    // call.
    ASSERT_TRUE(cvu__register_host_id(nullptr, &e));
    EXPECT_FALSE(qtl__make_bs(summary(), &err));
    EXPECT_EQ(err, CVU_ERR_NOT_REGISTERED);
    kd_test::stop_terminal_capture();
    std::string missing = er__get_error(ENOENT), unregistered = er__get_error(CVU_ERR_NOT_REGISTERED);
    EXPECT_EQ(kd_test::captured_terminal(), "7:(qtl__make_bs) can't enumerate jobs - " + missing +
                                                "\n7:(qtl__make_bs) can't get host ID - " +
                                                unregistered + "\n");
    EXPECT_EQ(read_admin(data_path()), "earlier report\n");
}

// One set of jobs covers the four sections, the column formats and the filters. The report is made
// twice, the second time with subordinate and superseded jobs asked for.
TEST_F(Report, SectionsColumnsAndContents)
{
    summary()->flags = QSM_FLAG_BACKUPS | QSM_FLAG_SCHEDULED | QSM_FLAG_USER | QSM_FLAG_CATALOG |
                       QSM_FLAG_DB_RESTORES;
    const int t0 = kNow - 2 * kHour; // 04:00
    // The dataset job is in the dependent state and is expected in section II. The pointer is kept
    // because the two backups below are hung under it.
    rj_job *parent = job({RJ_TYPE_DATASET, "5", RJ_STATE_DEPENDENT, t0, t0, t0}, [](rj_job *j) {
        // Eight bytes hold "nightly" and its terminating null. The type data owns the string, so
        // it comes from the memory module.
        static_cast<rj_ds_data *>(j->type_data)->dsname =
            static_cast<char *>(mm__malloc("DVrj/parser string", 8));
        std::memcpy(static_cast<rj_ds_data *>(j->type_data)->dsname, "nightly", 8);
    });
    // These two stay out of the first report and appear in the second one, once QSM_FLAG_SUBJOBS
    // is set. The state changes 60 and 120 seconds after 04:00 show as 04:01 and 04:02.
    job({RJ_TYPE_BACKUP, "5.1", RJ_STATE_RUNNING, t0, 0, t0 + 60, parent});
    job({RJ_TYPE_BACKUP, "5.2", RJ_STATE_RUNNING, t0, 0, t0 + 120, parent});
    // Volumes and tags are paired by position: VOL001 with BC001, VOL002 with no barcode because
    // its tag is "(null)", VOL003 with BC003. The scheduled time, t0 + 60, prints as 04:01 without
    // an asterisk.
    job({RJ_TYPE_BACKUP, "6", RJ_STATE_SUCCEEDED, t0, t0 + 60, t0 + 1800}, [](rj_job *j) {
        backup_result(j, "host:           alpha\nsize:           1023\n"
                         "volume:         VOL001 VOL002 VOL003 \n"
                         "volume tag:     BC001 (null) BC003 \nfile:           2\n");
    });
    // Sizes are in KB. 1023 in job 6 is the last value still shown as KB, 1024 here becomes "1.0
    // MB", and 1048576, which is 1024 times 1024, becomes "1.0 GB" in job 11.
    job({RJ_TYPE_BACKUP, "10", RJ_STATE_SUCCEEDED, t0, 0, t0},
        [](rj_job *j) { backup_result(j, "host: alpha\nsize: 1024\n"); });
    job({RJ_TYPE_BACKUP, "11", RJ_STATE_SUCCEEDED, t0, 0, t0},
        [](rj_job *j) { backup_result(j, "host: alpha\nsize: 1048576\n"); });
    // The name has 16 characters and is shortened to its first three, three dots and its last
    // eight: 'abc...ijklmnop'.
    job({RJ_TYPE_DB_RESTORE, "root/7", RJ_STATE_FAILED, t0, 0, t0}, [](rj_job *j) {
        std::strcpy(static_cast<rj_tr_data *>(j->type_data)->piecename, "abcdefghijklmnop");
    });
    // Lives only in its state file, so it also proves that the report reads jobs that are not in
    // memory. The catalog flag gives it the "*catalog" text and makes it the one job in the
    // closing warning.
    job({RJ_TYPE_BACKUP, "8", RJ_STATE_FAILED, t0, 0, t0, nullptr, true},
        [](rj_job *j) { j->flags |= RJ_FLAG_CATALOG_BACKUP; });
    job({RJ_TYPE_BACKUP, "9", RJ_STATE_PENDING_TIME, t0, kNow + kHour, t0});
    // Before the span: a finished job is left out, a pending one stays.
    job({RJ_TYPE_BACKUP, "2", RJ_STATE_PENDING_TIME, t0 - 48 * kHour, 0, t0 - 48 * kHour});
    job({RJ_TYPE_BACKUP, "3", RJ_STATE_SUCCEEDED, t0 - 48 * kHour, 0, t0 - 47 * kHour});
    // Kinds not asked for.
    job({RJ_TYPE_RESTORE, "12", RJ_STATE_SUCCEEDED, t0, 0, t0});
    job({RJ_TYPE_DB_BACKUP, "13", RJ_STATE_SUCCEEDED, t0, 0, t0});

    std::vector<std::string> lines = report();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "In this report: scheduled backups, user backups, scheduled catalog "
                        "backups, user catalog backups");
    auto with_head = [](const char *title, const std::vector<std::string> &head,
                        std::vector<std::string> jobs) {
        std::vector<std::string> s{title, ""};
        s.insert(s.end(), head.begin(), head.end());
        s.insert(s.end(), jobs.begin(), jobs.end());
        return s;
    };
    // The width of everything left of the volume column, separating blanks included:
    // 18+1+16+1+16+1+24+1+9+1+3+1 = 92. The second and later volumes stand on lines of their own
    // under the first.
    const std::string vol_column(92, ' ');
    EXPECT_EQ(section(lines, 1),
              with_head("I. Pending jobs.", kHeadI,
                        {"2                 *2023/11/11.04:00 backup host alpha        awaiting run-time",
                         "9                  2023/11/13.07:00 backup host alpha        awaiting run-time"}));
    EXPECT_EQ(section(lines, 2),
              with_head("II. Ready and running jobs.", kHeadII,
                        {"5                  2023/11/13.04:00 2023/11/13.04:00 dataset nightly"}));
    // Jobs are sorted by the number in their ID and not as text, which would put 10 and 11 before
    // 6.
    EXPECT_EQ(section(lines, 3),
              with_head("III. Successful jobs.", kHeadIII,
                        {"6                  2023/11/13.04:01 2023/11/13.04:30 backup host alpha        "
                         "1023   KB   2 VOL001 (BC001)",
                         vol_column + "VOL002", vol_column + "VOL003 (BC003)",
                         "10                *2023/11/13.04:00 2023/11/13.04:00 backup host alpha           1.0 MB",
                         "11                *2023/11/13.04:00 2023/11/13.04:00 backup host alpha           1.0 GB"}));
    std::vector<std::string> iv = section(lines, 4);
    // Title, empty line, three heading lines and two jobs.
    ASSERT_EQ(iv.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(iv.begin() + 2, iv.begin() + 5), kHeadIV);
    EXPECT_EQ(iv[5], "8                 *2023/11/13.04:00 *catalog alpha           failed");
    EXPECT_EQ(iv[6].substr(0, 80), "root/7            *2023/11/13.04:00 restore piece "
                                   "'abc...ijklmnop' failed");
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "", "", "*** Warning: 1 catalog backup job failed.",
                        "    The catalog data on this administrative server may not be fully "
                        "backed up!"}));

    // Subordinate jobs and superseded ones on request.
    summary()->flags |= QSM_FLAG_SUBJOBS | QSM_FLAG_SUPERSEDED;
    // Three bytes are the two digits and the terminating null. The ID is printed in the status
    // column as "superseded by 15"; no job 15 exists here.
    job({RJ_TYPE_BACKUP, "14", RJ_STATE_SUPERSEDED, t0, 0, t0}, [](rj_job *j) {
        j->superseded_id = static_cast<char *>(mm__malloc("DVrj/job id", 3));
        std::memcpy(j->superseded_id, "15", 3);
    });
    lines = report();
    EXPECT_EQ(section(lines, 2),
              with_head("II. Ready and running jobs.", kHeadII,
                        {"5                  2023/11/13.04:00 2023/11/13.04:00 dataset nightly",
                         "5.1               *2023/11/13.04:00 2023/11/13.04:01     host alpha",
                         "5.2               *2023/11/13.04:00 2023/11/13.04:02     host alpha"}));
    iv = section(lines, 4);
    // One row more than before: 14 comes between 8 and root/7. The title also changes to name the
    // superseded jobs.
    ASSERT_EQ(iv.size(), 8u);
    EXPECT_EQ(iv[0], "IV. Unsuccessful and superseded jobs.");
    EXPECT_EQ(iv[6], "14                *2023/11/13.04:00 backup host alpha        superseded by 15");
}

// A host list in the summary keeps out the jobs of other hosts, and the heading names the hosts,
// spread over several lines when there are many.
TEST_F(Report, HostsLimitTheJobs)
{
    summary()->flags = QSM_FLAG_BACKUPS | QSM_FLAG_SCHEDULED | QSM_FLAG_RESTORES | QSM_FLAG_USER;
    int err = 0;
    // The list holds UUIDs as text, while the heading shows the host's name, "beta".
    ASSERT_TRUE(tx__add_to_text_list(&summary()->hosts, kBeta, 0, &err));
    const int t0 = kNow - kHour;
    job({RJ_TYPE_BACKUP, "1", RJ_STATE_SUCCEEDED, t0, 0, t0}); // alpha
    // Replaces the alpha UUID that job() put in, so this backup passes the limit and job 1 does
    // not.
    job({RJ_TYPE_BACKUP, "2", RJ_STATE_SUCCEEDED, t0, 0, t0}, [](rj_job *j) {
        int e = 0;
        uu__from_string(&static_cast<rj_bu_data *>(j->type_data)->host_uuid, kBeta, &e);
    });
    // A restore names its destination by host name and not by UUID, and has to pass the limit too.
    // The line goes through the type's reader, on top of the data that job() already made.
    job({RJ_TYPE_RESTORE, "u/3", RJ_STATE_SUCCEEDED, t0, 0, t0}, [](rj_job *j) {
        void *context = nullptr;
        int e = 0;
        rj__type_ops(RJ_TYPE_RESTORE)->read(&j->type_data, &context, "desthost: beta", &e);
        rj__type_ops(RJ_TYPE_RESTORE)->free_cxt(&context);
    });
    std::vector<std::string> lines = report();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Limited to hosts: beta ");
    std::vector<std::string> iii = section(lines, 3);
    ASSERT_EQ(iii.size(), 7u);
    EXPECT_EQ(iii[5].substr(0, 3), "2  ");
    EXPECT_EQ(iii[6],
              "u/3               *2023/11/13.05:00 2023/11/13.05:00 restore to beta         ");

    // Six names on the first line, ten on each further one.
    for (int i = 0; i < 16; i++)
        ASSERT_TRUE(tx__add_to_text_list(
            &summary()->hosts, ("0a0b0c0d-0000-0000-0000-0000000001" + std::to_string(10 + i)).c_str(),
            0, &err));
    lines = report();
    ASSERT_GE(lines.size(), 7u);
    // Counts blanks, since one follows each name. The first line has three more from "Limited to
    // hosts: ", which the check below takes off. The 17 names, beta and 16 unknown hosts shown by
    // UUID, split into 6, 10 and 1.
    auto names = [](const std::string &l) { return std::count(l.begin(), l.end(), ' '); };
    EXPECT_EQ(lines[3].rfind("Limited to hosts: beta UUID=", 0), 0u) << lines[3];
    EXPECT_EQ(names(lines[3]) - 3, 6);
    EXPECT_EQ(names(lines[4]), 10);
    EXPECT_EQ(names(lines[5]), 1);
    EXPECT_EQ(lines[6], "");
}

// The span's start, computed in local time: "since" a weekday counts from
// today when today is that day, and a local day's time stays right on the
// days the clocks change.
TEST_F(Report, SpanStarts)
{
    // The first span is "since Monday 05:00": weekdays count from Sunday as 1, and the value is
    // seconds after midnight. As the clock stands on Monday 06:00, the start is one hour ago and
    // not a week ago.
    summary()->flags = QSM_FLAG_BACKUPS | QSM_FLAG_SCHEDULED;
    summary()->span_mode = QSM_SPAN_SINCE;
    summary()->span_unit = 2; // Monday
    summary()->span_value = 5 * kHour;
    // Job 1 at 04:00 falls before the start and job 2 at 05:30 after it, so section III must list
    // job 2 alone.
    job({RJ_TYPE_BACKUP, "1", RJ_STATE_SUCCEEDED, kNow - 2 * kHour, 0, kNow - 2 * kHour});
    job({RJ_TYPE_BACKUP, "2", RJ_STATE_SUCCEEDED, kNow - kHour / 2, 0, kNow - kHour / 2});
    std::vector<std::string> lines = report();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "from Monday, 2023/11/13.05:00 to Monday, 2023/11/13.06:00");
    std::vector<std::string> iii = section(lines, 3);
    ASSERT_EQ(iii.size(), 6u);
    EXPECT_EQ(iii[5].substr(0, 2), "2 ");

    summary()->span_unit = 3; // Tuesday: six days back
    EXPECT_EQ(report()[1], "from Tuesday, 2023/11/07.05:00 to Monday, 2023/11/13.06:00");
    // In this mode the value is a number of units and not a time of day: three hours back from
    // 06:00 is 03:00.
    summary()->span_mode = QSM_SPAN_LAST;
    summary()->span_unit = CVU_UNIT_HOUR;
    summary()->span_value = 3;
    EXPECT_EQ(report()[1], "from Monday, 2023/11/13.03:00 to Monday, 2023/11/13.06:00");

    zone("Europe/Berlin");
    summary()->span_mode = QSM_SPAN_SINCE;
    summary()->span_unit = QSM_SPAN_TODAY;
    summary()->span_value = 8 * kHour;
    // Both days run to 12:00 local time and start at 08:00. Adding eight hours to local midnight
    // would be wrong on them: in March it gives 07:00 UTC, which is 09:00 local, and in October
    // 06:00 UTC, which is 07:00 local.
    struct Case {
        int now, start; // UTC
        const char *from;
    } cases[] = {
        {1711879200, 1711864800, "from Sunday, 2024/03/31.08:00 to Sunday, 2024/03/31.12:00"},
        {1730026800, 1730012400, "from Sunday, 2024/10/27.08:00 to Sunday, 2024/10/27.12:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        g_now = c.now;
        // Clears the jobs of the round before, so that IDs 20 and 21 can be used again and the row
        // count below holds.
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        // One minute to either side of the true start. A start an hour late would lose job 21 as
        // well, and one an hour early would let job 20 in.
        job({RJ_TYPE_BACKUP, "20", RJ_STATE_SUCCEEDED, c.start - 60, 0, c.start - 60});
        job({RJ_TYPE_BACKUP, "21", RJ_STATE_SUCCEEDED, c.start + 60, 0, c.start + 60});
        lines = report();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.from);
        iii = section(lines, 3);
        ASSERT_EQ(iii.size(), 6u);
        EXPECT_EQ(iii[5].substr(0, 3), "21 ");
    }
}

} // namespace
