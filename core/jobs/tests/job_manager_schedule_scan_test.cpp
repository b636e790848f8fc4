// The schedule scan: dataset and scan-control jobs made once per trigger,
// day and time, and the times they get in a zone with summer time.
#include "core/jobs/job_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/time/time_calendar.h"

namespace
{

// Seconds of a date and time read without a zone: the scheduler's local
// seconds, or UTC seconds.
int at(int y, int mo, int d, int h = 0, int mi = 0)
{
    ti_ymdhms t{};
    t.year = (int16_t)y;
    t.month = (int16_t)mo;
    t.day = (int16_t)d;
    t.hour = (int16_t)h;
    t.minute = (int16_t)mi;
    int s = 0;
    ti__ymdhms_to_sec(&t, &s);
    return s;
}

uu_uuid schedule_uuid_of(int n)
{
    uu_uuid u{};
    u.time_low = (uint32_t)n;
    return u;
}

// Runs the scan over schedules built in code and dataset files written to disk, then looks at the
// jobs left in the tree. The zone is part of the set-up, because the run time of a job is worked
// out from local time.
class ScheduleScan : public kd_test::Objects
{
  protected:
    std::string saved_tz;
    // Tells a TZ that was not set from one set to an empty string, so TearDown can restore either
    // state.
    bool had_tz = false;

    void SetUp() override
    {
        if (const char *tz = std::getenv("TZ")) {
            had_tz = true;
            // The value is copied, as the pointer from getenv may no longer hold after the setenv
            // call that follows.
            saved_tz = tz;
        }
        set_tz("UTC");
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_TRUE(qsk__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        // Jobs are removed one at a time from the front until the tree is empty, before the queues
        // are cleared and the manager is shut down. The zone is restored last, so the whole
        // shutdown still runs under the zone of the test.
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        rj__clear_queues();
        rj__term();
        Objects::TearDown();
        if (had_tz) setenv("TZ", saved_tz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    static void set_tz(const char *tz)
    {
        setenv("TZ", tz, 1);
        // tzset makes the C library take up the changed variable at once.
        tzset();
    }

    // Creates a schedule with its items in the given order. The callback more runs after the items
    // are linked, so it can add datasets or change any field set before it.
    static qsk_schedule *schedule(const std::string &name, int type,
                                  const std::vector<const char *> &items,
                                  const std::function<void(qsk_schedule *)> &more = nullptr)
    {
        return create_object<qsk_schedule>(
            QOB_TYPE_SCHEDULE, name,
            [&](qsk_schedule *s) {
                s->type = (uint32_t)type;
                for (const char *text : items) {
                    qsk_item *i = nullptr;
                    int err = 0;
                    EXPECT_TRUE(qsk__parse_item(text, QSK_PARSE_ALL, &i, nullptr, 0, &err)) << text;
                    // The tail pointer is kept along with the head, so each item is appended
                    // without walking the list.
                    if (s->items_tail != nullptr) s->items_tail->next = i;
                    else s->items = i;
                    s->items_tail = i;
                }
                if (more) more(s);
            },
            nullptr);
    }

    static void add_dataset(qsk_schedule *s, const char *name)
    {
        int err = 0;
        ASSERT_TRUE(tx__add_to_text_list(&s->datasets, name, 0, &err));
    }

    // A name with a slash, such as "clients/a", puts the file into a directory, which a schedule
    // can then name as a whole.
    void dataset_file(const std::string &name)
    {
        write_admin(admin + "/config/dataset/" + name,
                    "dataset " + name + " {\n  include host h1\n}\n");
    }

    static std::vector<rj_job *> jobs_of(int type)
    {
        std::vector<rj_job *> out;
        // The walk needs the previous job to find the next, so the jobs are collected first and
        // nothing is removed while it runs.
        for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j))
            if (j->job_type == type) out.push_back(j);
        return out;
    }

    static rj_scan_counts scan(int first, int last, std::vector<std::string> *reports = nullptr)
    {
        rj_scan_counts c{};
        int err = 0;
        // The callback captures nothing, so it can be passed as a plain function pointer; the list
        // of reports travels through its argument instead. Each report is kept as the name, a
        // space and the code.
        EXPECT_TRUE(rj__scan_schedules(
            nullptr, first, last,
            [](void *arg, const char *name, int, int, int code, int) {
                if (arg != nullptr)
                    static_cast<std::vector<std::string> *>(arg)->push_back(
                        std::string(name) + " " + std::to_string(code));
            },
            reports, &c, &err))
            << std::hex << err;
        return c;
    }

    // Gives a trigger that belongs to no schedule. The caller frees it with qsk__free_item_list.
    static qsk_item *item(const char *text)
    {
        qsk_item *i = nullptr;
        int err = 0;
        EXPECT_TRUE(qsk__parse_item(text, QSK_PARSE_ALL, &i, nullptr, 0, &err)) << text;
        return i;
    }
};

TEST_F(ScheduleScan, MakesEachJobOnceAndSkipsWhatShouldNotRun)
{
    dataset_file("plain");
    for (const char *n : {"clients/a", "clients/b", "clients/c"})
        dataset_file(n);
    schedule("nightly", QSK_TYPE_BACKUP, {"level full daily at 01:00"}, [](qsk_schedule *s) {
        add_dataset(s, "plain");
        // The name of a directory stands for the datasets in it, so this schedule gives four jobs
        // a day: plain and the three clients.
        add_dataset(s, "clients");
        s->priority = 7;
    });
    schedule("skipped", QSK_TYPE_BACKUP, {"level full daily at 02:00"}, [](qsk_schedule *s) {
        add_dataset(s, "plain");
        s->flags = QSK_FLAG_SKIP;
    });
    // Ended an hour after its time, long ago.
    dataset_file("other");
    schedule("expired", QSK_TYPE_BACKUP, {"level incr valid 1 hour daily at 03:00"},
             [](qsk_schedule *s) { add_dataset(s, "other"); });

    const int future = at(2035, 6, 1);
    const int past = at(2020, 6, 1);
    std::vector<std::string> reports;
    rj_scan_counts c = scan(past, past, &reports);
    // For the day in 2020 the expired schedule adds nothing, since its one-hour window closed long
    // ago, and the skipped one is left out by its flag.
    EXPECT_EQ(c.datasets, 4); // nightly only
    // The message after the check is evaluated only on failure, so reports[0] is not read while
    // the list is empty.
    EXPECT_TRUE(reports.empty()) << reports[0];
    c = scan(future, future + 86400, &reports);
    // Both ends of the range count, so this scan covers two days. Each gives four jobs from
    // nightly and one from expired, 2 * 5 = 10, which makes 14 with the earlier scan.
    EXPECT_EQ(c.datasets, 10); // nightly and expired (ends in the future), two days

    std::vector<rj_job *> made = jobs_of(RJ_TYPE_DATASET);
    ASSERT_EQ(made.size(), 14u);
    int subordinate = 0;
    for (rj_job *j : made) {
        auto *d = static_cast<rj_ds_data *>(j->type_data);
        // rfind with position 0 tests just the start of the name, so this is a prefix check.
        const bool in_dir = std::string(d->dsname).rfind("clients/", 0) == 0;
        EXPECT_EQ((d->flags & RJ_DS_IS_SUBORDINATE) != 0, in_dir) << d->dsname;
        subordinate += in_dir;
        EXPECT_NE(std::string(d->dsname), "clients");
        EXPECT_NE(j->queue, nullptr);
        EXPECT_NE(j->log.buf, nullptr);
        EXPECT_NE(std::string(j->log.buf).find("Job created."), std::string::npos);
        EXPECT_EQ(j->sched_time, d->sked_lt); // under UTC
        EXPECT_TRUE((j->flags & RJ_FLAG_KIDS_RSRC) != 0);
        // Level 0 is the full backup of nightly, which set the priority. The other jobs come from
        // expired, whose "valid 1 hour" becomes an end time 3600 seconds after the start.
        if (d->level == 0) EXPECT_EQ(j->priority, 7);
        else EXPECT_EQ(j->expire_time, d->sked_lt + 3600);
    }
    EXPECT_EQ(subordinate, 9); // three days of three

    // The range covers about fifteen years, yet no job is made: the days already scanned have
    // theirs, and for the days between, the jobs of 2035 make every earlier one a repeat.
    c = scan(past, future + 86400, &reports);
    EXPECT_EQ(c.datasets, 0);
    EXPECT_EQ(jobs_of(RJ_TYPE_DATASET).size(), 14u);
    EXPECT_TRUE(reports.empty());

    // A directory holding a name no dataset may have fails its trigger,
    // reported under the schedule's name, and the scan goes on.
    write_admin(admin + "/config/dataset/odd/bad name", "dataset x {\n}\n");
    schedule("odd", QSK_TYPE_BACKUP, {"level full daily at 01:00"},
             [](qsk_schedule *s) { add_dataset(s, "odd"); });
    c = scan(future, future, &reports);
    EXPECT_EQ(c.datasets, 0);
    ASSERT_EQ(reports.size(), 1u);
    // Only the name at the start is compared; the code after it is left open.
    EXPECT_EQ(reports[0].rfind("odd ", 0), 0u) << reports[0];
}

TEST_F(ScheduleScan, SchedulesThatCannotBeListed)
{
    int err = 0;
    // Taking the local object set-up down makes the listing of schedules fail as a whole, rather
    // than a single schedule.
    ASSERT_TRUE(qsk__local_teardown(&err)) << std::hex << err;
    std::vector<std::string> reports;
    // The counts start at 1 so the check below can see that a failed scan resets them to zero.
    rj_scan_counts c{1, 1, 1};
    EXPECT_FALSE(rj__scan_schedules(
        nullptr, 0, 0,
        [](void *arg, const char *name, int, int, int code, int) {
            static_cast<std::vector<std::string> *>(arg)->push_back(std::string(name) + " " +
                                                                     std::to_string(code));
        },
        &reports, &c, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(c.datasets + c.duplications + c.vaultings, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "top level schedule " + std::to_string(err));
    // Brings back the state that SetUp left, so the fixture can shut down as it does after the
    // other tests.
    ASSERT_TRUE(qsk__local_setup(&err)) << std::hex << err;
}

TEST_F(ScheduleScan, LevelsDecideWhatADatasetJobRepeats)
{
    dataset_file("set");
    // The schedule has no items of its own; the triggers are passed in one by one, which gives the
    // test control over their order.
    qsk_schedule *s = schedule("s", QSK_TYPE_BACKUP, {}, [](qsk_schedule *s) { add_dataset(s, "set"); });
    const int day = at(2035, 3, 3);
    struct Step {
        const char *item;
        int made;
    };
    // In order, each against the jobs the steps before it made.
    const Step steps[] = {
        {"level full daily at 01:00", 1},
        {"level incr daily at 01:00", 0},  // a full job is there
        {"level 11 daily at 01:00", 1},    // offsite is never blocked by a full
        {"level 11 daily at 01:00", 0},
        {"level full family f daily at 01:00", 1}, // another family
        {"level 5 family f daily at 01:00", 0},
        {"level incr daily at 04:00", 0},  // later the same day, the full one still to run
    };
    int err = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        qsk_item *t = item(steps[i].item);
        int count = 0;
        EXPECT_TRUE(rj__add_scheduled_ds(s, t, day, &count, &err)) << std::hex << err;
        EXPECT_EQ(count, steps[i].made) << steps[i].item;
        qsk__free_item_list(t);
    }
    // A full trigger beside an incremental job is made.
    qsk_item *incr = item("level incr daily at 01:00");
    qsk_item *full = item("level full daily at 01:00");
    int count = 0;
    // This day lies after the one used above. On an earlier day the existing jobs would count as
    // later ones and turn these triggers into repeats.
    const int other = at(2035, 4, 4);
    EXPECT_TRUE(rj__add_scheduled_ds(s, incr, other, &count, &err));
    EXPECT_TRUE(rj__add_scheduled_ds(s, full, other, &count, &err));
    // Both calls were given the same counter, so the function adds to it and does not start from
    // zero.
    EXPECT_EQ(count, 2);
    qsk__free_item_list(incr);
    qsk__free_item_list(full);
}

TEST_F(ScheduleScan, RestrictionsBecomeDeviceRequirements)
{
    dataset_file("set");
    qsk_item *t = item("level full daily at 01:00");
    const int day = at(2035, 5, 5);
    for (int pairs : {0, 2}) {
        qsk_schedule *s = schedule("r" + std::to_string(pairs), QSK_TYPE_BACKUP, {},
                                   [&](qsk_schedule *s) {
                                       add_dataset(s, "set");
                                       int err = 0;
                                       // The restrictions form a flat list in which each pair
                                       // takes two places, host before device. Two pairs give 100
                                       // and 101, then 102 and 103.
                                       for (int i = 0; i < pairs * 2; i++) {
                                           uu_uuid u = schedule_uuid_of(100 + i);
                                           uu__add_to_uuid_list(&s->restrictions, &u, 0, &err);
                                       }
                                   });
        // Both rounds use the same dataset and day, so the job of the first round has to go before
        // the second; otherwise it would still be there to be found below.
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        int count = 0, err = 0;
        ASSERT_TRUE(rj__add_scheduled_ds(s, t, day, &count, &err)) << std::hex << err;
        std::vector<rj_job *> made = jobs_of(RJ_TYPE_DATASET);
        ASSERT_EQ(made.size(), 1u);
        int n = 0;
        for (const rj_rsrc *r = made[0]->resources; r != nullptr; r = r->next, n++) {
            EXPECT_EQ(r->type, RJ_RSRC_DEVICE);
            // Without restrictions there is one requirement of level 1 that accepts any device.
            // With them, each pair gives one of level 2 that names both host and device.
            EXPECT_EQ(r->level, pairs == 0 ? 1 : 2);
            EXPECT_EQ(r->any_device, pairs == 0);
            if (pairs != 0) {
                // The order turns round on the way: the host comes first in the schedule's list
                // but ends up in second. For n = 1 this gives host 102 and device 103.
                EXPECT_EQ(r->second.time_low, 100u + 2 * n); // the host
                EXPECT_EQ(r->first.time_low, 101u + 2 * n);  // the device
            }
        }
        EXPECT_EQ(n, pairs == 0 ? 1 : pairs);
    }
    qsk__free_item_list(t);
}

TEST_F(ScheduleScan, ScanControlJobsOfDuplicationAndVaulting)
{
    schedule("dup", QSK_TYPE_DUPLICATION, {"level full daily at 05:00"}, [](qsk_schedule *s) {
        int err = 0;
        char text[UU_STRING_SIZE];
        for (int n : {7, 8}) {
            uu_uuid u = schedule_uuid_of(n);
            // Duplication keeps its locations as text, so the identifiers are written out first
            // and must be parsed again on the way into the job.
            uu__to_string(&u, text);
            tx__add_to_text_list(&s->locations, text, 0, &err);
        }
    });
    schedule("vault", QSK_TYPE_VAULTING, {"level full daily at 06:00"}, [](qsk_schedule *s) {
        int err = 0;
        // Vaulting takes its places from the restrictions, in pairs, and not from the locations.
        for (int n : {0, 9}) {
            uu_uuid u = schedule_uuid_of(n);
            uu__add_to_uuid_list(&s->restrictions, &u, 0, &err);
        }
        uu_uuid f = schedule_uuid_of(20);
        uu__add_to_uuid_list(&s->families, &f, 0, &err);
    });
    const int day = at(2035, 7, 7);
    rj_scan_counts c = scan(day, day);
    EXPECT_EQ(c.duplications, 1);
    EXPECT_EQ(c.vaultings, 1);
    // A second scan of the same day finds both jobs in place and makes nothing, the same rule as
    // for datasets.
    c = scan(day, day);
    EXPECT_EQ(c.duplications + c.vaultings, 0);
    std::vector<rj_job *> made = jobs_of(RJ_TYPE_SCAN_CONTROL);
    ASSERT_EQ(made.size(), 2u);
    for (rj_job *j : made) {
        auto *d = static_cast<rj_sc_data *>(j->type_data);
        EXPECT_NE(std::string(j->log.buf).find("Scan control job created."), std::string::npos);
        ASSERT_NE(d->locations, nullptr);
        ASSERT_EQ(d->locations->count, 2);
        if (d->scantype == RJ_SC_DUPLICATION) {
            EXPECT_EQ(d->locations->uuids[0].time_low, 7u);
            EXPECT_EQ(d->families, nullptr);
            // The local time is the day plus the hour of the trigger, 5 * 3600 seconds for 05:00.
            EXPECT_EQ(d->sked_lt, day + 5 * 3600);
        } else {
            EXPECT_EQ(d->scantype, RJ_SC_VAULTING);
            EXPECT_EQ(d->locations->uuids[1].time_low, 9u);
            ASSERT_NE(d->families, nullptr);
            EXPECT_EQ(d->families->uuids[0].time_low, 20u);
        }
        EXPECT_EQ(j->sched_time, d->sked_lt);
    }
}

TEST_F(ScheduleScan, TimesAcrossSummerTimeChanges)
{
    dataset_file("set");
    qsk_schedule *s = schedule("tz", QSK_TYPE_BACKUP, {}, [](qsk_schedule *s) { add_dataset(s, "set"); });
    struct Case {
        const char *tz;
        int y, m, d;
        const char *at_time;
        int utc; // the expected sched_time
    };
    // Berlin is one hour ahead of UTC in winter and two in summer, so 01:00 on 1 July is 23:00 on
    // 30 June. On 31 March 02:30 does not exist, and the winter offset is used, giving 01:30 UTC.
    // On 27 October 02:30 comes twice, and the first, still on summer time, is taken: 00:30 UTC.
    // New York repeats 01:30 on 3 November, and the first is again expected, four hours behind
    // UTC.
    const Case cases[] = {
        {"Europe/Berlin", 2024, 1, 15, "01:00", at(2024, 1, 15, 0, 0)},
        {"Europe/Berlin", 2024, 7, 1, "01:00", at(2024, 6, 30, 23, 0)},
        {"Europe/Berlin", 2024, 3, 31, "02:30", at(2024, 3, 31, 1, 30)},
        {"Europe/Berlin", 2024, 10, 27, "02:30", at(2024, 10, 27, 0, 30)},
        {"America/New_York", 2024, 11, 3, "01:30", at(2024, 11, 3, 5, 30)},
    };
    for (const Case &c : cases) {
        // A job of a later day would make every earlier one a repeat.
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        set_tz(c.tz);
        const std::string text = std::string("level full daily at ") + c.at_time;
        qsk_item *t = item(text.c_str());
        const int day = at(c.y, c.m, c.d);
        // The second round offers the same trigger again and must make nothing, even where the
        // local hour is missing or comes twice.
        for (int round = 0; round < 2; round++) {
            int count = 0, err = 0;
            ASSERT_TRUE(rj__add_scheduled_ds(s, t, day, &count, &err)) << std::hex << err;
            EXPECT_EQ(count, round == 0 ? 1 : 0) << c.tz << " " << c.m << "/" << c.d;
        }
        std::vector<rj_job *> made = jobs_of(RJ_TYPE_DATASET);
        ASSERT_EQ(made.size(), 1u);
        rj_job *j = made[0];
        auto *d = static_cast<rj_ds_data *>(j->type_data);
        EXPECT_EQ(d->sked_date, day);
        // Reads the second digit of the hour and the first of the minutes: "02:30" gives 2 * 3600
        // + 3 * 600 = 9000 seconds. That holds for hours below 10 and minutes in whole tens, which
        // the cases above keep to.
        EXPECT_EQ(d->sked_lt, day + (c.at_time[1] - '0') * 3600 + (c.at_time[3] - '0') * 600);
        // Only the run time depends on the zone; the local date and time checked just before are
        // the same in each.
        EXPECT_EQ(j->sched_time, c.utc) << c.tz << " " << c.m << "/" << c.d;
        EXPECT_EQ(j->do_time, c.utc);
        qsk__free_item_list(t);
    }
}

} // namespace
