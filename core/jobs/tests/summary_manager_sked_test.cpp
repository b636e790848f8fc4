/*
 * Runs the summary scheduler against a real installation with a clock that stands still, so that
 * due times can be compared with exact numbers. A test creates summary objects, writes control
 * files where an earlier run matters, then loads the list; loading combines both into last_gen and
 * next_gen, which the assertions read back. The clock value and the time zone are shared by the
 * whole process, so both must be set before a load or a rescheduling, and teardown undoes them.
 */
#include "core/internal/wall_clock.h"
#include "core/jobs/summary_manager.h"
#include "core/objects/tests/objects_fixture.h"
#include "platform/time/time_calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Monday 2023/11/13 06:00 UTC, and 08:00 of that day.
constexpr int kMonday0600 = 1699855200;
constexpr int kMonday0800 = 1699862400;

// The time the scheduler sees; a test moves it by assignment, and nothing advances it by itself.
int g_now = 0;
int fixed_now()
{
    return g_now;
}

class SummarySchedule : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1); // read again by the time module's init
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qsm__init(), QSM_VERSION);
        ASSERT_TRUE(qsm__local_setup(&err)) << std::hex << err;
        g_now = kMonday0600;
        // From here on the modules read g_now, which already holds Monday 06:00.
        kd::clock_replacement() = fixed_now;
    }
    void TearDown() override
    {
        kd::clock_replacement() = nullptr;
        qsm__term();
        Objects::TearDown();
        unsetenv("TZ");
    }

    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        // The zone was already read during SetUp, so changing the variable needs this second
        // reading to take effect.
        ti__reinit_tz_info();
    }

    std::string summary_dir() const { return admin + "/log/scheduler/summary"; }

    // days is a mask of CVU_ weekday bits and time counts seconds from local midnight, so 8 * 3600
    // means 08:00.
    static qsm_summary *create(const std::string &name, uint32_t days, int time)
    {
        return create_object<qsm_summary>(QOB_TYPE_SUMMARY, name,
                                          [&](qsm_summary *s) {
                                              s->days = days;
                                              s->time = time;
                                          },
                                          nullptr);
    }

    static std::vector<std::string> loaded()
    {
        std::vector<std::string> names;
        for (qsm_summary *s = qsm__get_bs_thread(); s != nullptr; s = s->next_loaded)
            names.push_back(s->header.name);
        return names;
    }

    // The pointer belongs to the loaded list, so look it up again after another qsm__load_bs.
    static qsm_summary *loaded(const std::string &name)
    {
        for (qsm_summary *s = qsm__get_bs_thread(); s != nullptr; s = s->next_loaded)
            if (name == s->header.name) return s;
        return nullptr;
    }
};

TEST_F(SummarySchedule, FilesAndTheLastGeneration)
{
    char leaf[QSM_LEAF_MAX];
    EXPECT_STREQ(qsm__bs_leaf(0, "weekly", leaf), "sum.weekly.ctl");
    EXPECT_STREQ(qsm__bs_leaf(1, "weekly", leaf), "sum.weekly.data");
    // An empty or null name drops the middle part of the leaf.
    EXPECT_STREQ(qsm__bs_leaf(0, "", leaf), "sum.ctl");
    EXPECT_STREQ(qsm__bs_leaf(1, nullptr, leaf), "sum.data");

    qsm_summary *weekly = create("weekly", CVU_MONDAY, 8 * 3600);
    ASSERT_NE(weekly, nullptr);
    char path[CVCF_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(qsm__bs_path(weekly, path, sizeof path, &err)) << std::hex << err;
    EXPECT_EQ(std::string(path), summary_dir() + "/sum.weekly.data");
    EXPECT_EQ(mode_of(summary_dir()), 0700);

    qsm_summary *copy = nullptr;
    ASSERT_TRUE(qsm__load_one_bs("weekly", &copy, &err)) << std::hex << err;
    copy->last_gen = 1700000000;
    ASSERT_TRUE(qsm__update_last_gen(copy, &err)) << std::hex << err;
    qob__free(&copy->header);
    // The readable part is local time, which is UTC here.
    EXPECT_EQ(read_admin(summary_dir() + "/sum.weekly.ctl"),
              "last summary time: 1700000000 (2023/11/14.22:13:20 LT)\n");

    // A second summary whose control file says two things, a third without
    // one, and one whose line does not hold a number.
    create("twice", CVU_MONDAY, 0);
    create("none", CVU_MONDAY, 0);
    create("garbled", CVU_MONDAY, 0);
    // The last matching line wins, giving 200 and not 100, and the unrelated line between them is
    // skipped.
    write_admin(summary_dir() + "/sum.twice.ctl",
                "last summary time: 100 (old)\nother: 5\nlast summary time: 200 (newer)\n");
    write_admin(summary_dir() + "/sum.garbled.ctl", "last summary time: soon\n");
    ASSERT_TRUE(qsm__load_bs(&err)) << std::hex << err;
    ASSERT_NE(loaded("weekly"), nullptr);
    EXPECT_EQ(loaded("weekly")->last_gen, 1700000000);
    EXPECT_EQ(loaded("twice")->last_gen, 200);
    EXPECT_EQ(loaded("none")->last_gen, 0);
    EXPECT_EQ(loaded("garbled")->last_gen, 0);

    // Loading again replaces the list.
    ASSERT_TRUE(qsm__load_bs(&err));
    // Four objects exist; a load that appended would give eight.
    EXPECT_EQ(loaded().size(), 4u);
}

TEST_F(SummarySchedule, TodaysTimesAndTheSummaryDueFirst)
{
    // All but "tuesday" fall on this Monday, and "done" is ruled out by its control file, which
    // records a run at exactly 08:00 today.
    create("done", CVU_MONDAY, 8 * 3600);
    create("first", CVU_MONDAY | CVU_FRIDAY, 8 * 3600);
    create("second", 0x3e, 8 * 3600);
    create("later", CVU_MONDAY, 9 * 3600);
    create("tuesday", CVU_TUESDAY, 0);
    write_admin(summary_dir() + "/sum.done.ctl",
                "last summary time: " + std::to_string(kMonday0800) + " (x)\n");
    int err = 0;
    ASSERT_TRUE(qsm__load_bs(&err)) << std::hex << err;

    // The list runs in reverse order of the enumeration.
    qob_object_list *list = nullptr;
    // Only the order of the enumeration is compared, so the test does not depend on how the
    // repository sorts names.
    ASSERT_TRUE(qob__enum(QOB_TYPE_SUMMARY, nullptr, 0, &list, &err));
    std::vector<std::string> enumerated;
    for (int i = list->count - 1; i >= 0; i--)
        enumerated.push_back(list->entries[i].name);
    qob__free_object_list(list);
    EXPECT_EQ(loaded(), enumerated);

    EXPECT_EQ(loaded("done")->next_gen, 0);
    EXPECT_EQ(loaded("first")->next_gen, kMonday0800);
    EXPECT_EQ(loaded("second")->next_gen, kMonday0800);
    EXPECT_EQ(loaded("later")->next_gen, kMonday0800 + 3600);
    EXPECT_EQ(loaded("tuesday")->next_gen, 0);
    // Of the two due at 08:00, the one that stands first in the list.
    qsm_summary *due = qsm__earliest_bs_today();
    ASSERT_NE(due, nullptr);
    std::string expected;
    for (const std::string &n : loaded())
        if (n == "first" || n == "second") {
            expected = n;
            break;
        }
    EXPECT_EQ(due->header.name, expected);

    // Once produced, a summary is not due again that day; a time already
    // past stays as it was.
    due->next_gen = 0;
    due->last_gen = kMonday0800;
    g_now = kMonday0800 + 60;
    qsm__sked_bs();
    EXPECT_EQ(due->next_gen, 0);
    qsm_summary *other = qsm__earliest_bs_today();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, due);
    EXPECT_EQ(other->next_gen, kMonday0800);
}

TEST_F(SummarySchedule, DaylightSavingDaysUseTheLocalTime)
{
    zone("Europe/Berlin");
    create("sunday", CVU_SUNDAY, 8 * 3600);
    struct Case {
        int now, due;
    } cases[] = {
        {1711845000, 1711864800}, // 2024/03/31 00:30 UTC: due 06:00 UTC
        {1729989000, 1730012400}, // 2024/10/27 00:30 UTC: due 07:00 UTC
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now);
        g_now = c.now;
        int err = 0;
        // Due times are worked out for the current day, so each case loads again after moving the
        // clock.
        ASSERT_TRUE(qsm__load_bs(&err)) << std::hex << err;
        ASSERT_NE(qsm__earliest_bs_today(), nullptr);
        EXPECT_EQ(qsm__earliest_bs_today()->next_gen, c.due);
    }
}

} // namespace
