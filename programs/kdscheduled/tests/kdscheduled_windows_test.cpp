// Backup windows evaluated on the scheduler's clock (fixed by its test
// hook, in UTC): open or closed at start, the next transition of today
// armed and firing, and a scheduling pass across midnight.
#include <gtest/gtest.h>

#include <ctime>

#include "programs/kdscheduled/tests/support/sched_fixture.h"

namespace
{

// 2026-12-14 at hh:mm:ss UTC.
long at(int hh, int mm, int ss)
{
    // The empty braces zero the fields not set below.
    struct tm t {
    };
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give December 2026.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    // timegm takes the fields as UTC whatever time zone the test process runs in; mktime would
    // shift them by the local offset.
    return static_cast<long>(timegm(&t));
}

class KdscheduledWindows : public kd_test::SchedFixture
{
  protected:
    // Writes the windows as the scheduler policy, one line for each string, and starts a scheduler
    // whose clock reads now. The first call also brings up the rest of the domain; later calls
    // replace only the scheduler, so one test can go through many clocks and policies.
    void start_at(long now, const std::vector<std::string> &windows)
    {
        std::string text;
        for (const std::string &w : windows)
            text += class_line("backup window", w);
        kd_test::write_file(inst.admin + "/config/default/scheduler", text);
        if (!started) {
            daemon.map_own_port();
            start();
            if (HasFatalFailure()) return;
            daemon.map_service_port();
            started = true;
        } else {
            stop_scheduler();
        }
        // Taken between the stop of the old scheduler and the start of the new one, so that
        // logged() cannot be satisfied by a line of an earlier run.
        mark = sched_log().size();
        start_scheduler({"TZ=UTC", "KDSCHEDULED_TEST_NOW=" + std::to_string(now)}, {"-d", "0"});
    }
    bool logged(const std::string &text) { return sched_log_shows(text, 20000, mark); }
    bool started = false;
    size_t mark = 0;
};

TEST_F(KdscheduledWindows, TodaysWindowAndItsNextTransition)
{
    // Both texts must appear after the start, in either order. Where no transition is expected,
    // next holds a second line about the window's state instead.
    struct Case {
        long now;
        std::vector<std::string> windows;
        const char *state, *next;
    } cases[] = {
        {at(7, 59, 59),
         {"08:00-12:00 daily"},
         "(sbw) backup window already closed",
         "(rbw) next backup window transition at 08:00:00"},
        // The end is not part of the window.
        {at(12, 0, 0),
         {"08:00-12:00 daily"},
         "(sbw) backup window already closed",
         "(rbw) no more backup window transitions today"},
        // Overlapping ranges come from the schedule manager merged: open
        // from 01:00 to 03:00 with one transition.
        {at(0, 59, 59),
         {"01:00-02:00,01:30-03:00 daily"},
         "(sbw) backup window already closed",
         "(rbw) next backup window transition at 01:00:00"},
        {at(1, 10, 0),
         {"01:00-02:00,01:30-03:00 daily"},
         "the backup window has opened",
         "(rbw) next backup window transition at 03:00:00"},
        {at(2, 30, 0),
         {"01:00-02:00,01:30-03:00 daily"},
         "the backup window has opened",
         "(rbw) next backup window transition at 03:00:00"},
        {at(10, 0, 0),
         {"00:00-24:00 daily"},
         "the backup window has opened",
         "(rbw) no more backup window transitions today"},
        {at(10, 0, 0),
         {"none"},
         "no backup window is selected for today",
         "(sbw) backup window already closed"},
        // A window list that cannot be worked out opens the window rather
        // than holding every backup.
        {at(10, 0, 0),
         {"08:00-12:00 on no such day"},
         "(sbw) can't process today's backup windows",
         "the backup window has opened"},
    };
    for (const Case &c : cases) {
        start_at(c.now, c.windows);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(logged(c.state)) << c.windows[0] << " " << c.state << "\n"
                                     << sched_log().substr(mark);
        EXPECT_TRUE(logged(c.next)) << c.windows[0] << " " << c.next << "\n"
                                    << sched_log().substr(mark);
    }
}

TEST_F(KdscheduledWindows, TheArmedTransitionOpensTheWindow)
{
    // One second before the window opens, so the armed transition is due almost at once. When it
    // fires, the end of the same window, 12:00:00, must be armed in turn.
    start_at(at(7, 59, 59), {"08:00-12:00 daily"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logged("(rbw) next backup window transition at 08:00:00"));
    EXPECT_TRUE(logged("the backup window has opened")) << sched_log().substr(mark);
    EXPECT_TRUE(logged("(rbw) next backup window transition at 12:00:00"))
        << sched_log().substr(mark);
}

TEST_F(KdscheduledWindows, APassAcrossMidnightNamesBothDays)
{
    start_at(at(0, 30, 0), {"00:00-24:00 daily"});
    ASSERT_FALSE(HasFatalFailure());
    // The first start only brings up the domain and the policy. The scheduler is stopped before
    // its control file is replaced, since a running one records its own passes there.
    stop_scheduler();
    // 3600 seconds before 00:30 on 12/14 is 23:30 on 12/13, so the pass has to cover both days.
    kd_test::write_file(ctl_path(),
                        "last scheduling time: " + std::to_string(at(0, 30, 0) - 3600) + "\n");
    mark = sched_log().size();
    start_scheduler({"TZ=UTC", "KDSCHEDULED_TEST_NOW=" + std::to_string(at(0, 30, 0))});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(logged("Note: now scheduling for 12/13 to 12/14")) << sched_log().substr(mark);
    // The pass recorded its end.
    EXPECT_TRUE(wait_for([&] {
        // The time expected is the hook's own, 3600 more than the one written above, so the old
        // entry cannot match.
        return ctl().find("last scheduling time: " + std::to_string(at(0, 30, 0))) !=
               std::string::npos;
    })) << ctl();
}

// Midnight on the scheduler's clock: expired keys are rekeyed again and
// both windows evaluated for the new day.
TEST_F(KdscheduledWindows, MidnightRekeysAndEvaluatesTheWindows)
{
    // One second before midnight, so the scheduler does its work at start and soon after the work
    // of the new day.
    start_at(at(23, 59, 59), {"00:00-24:00 daily"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logged("Note: rekeying expired keys"));
    // The rekeying at start. The search below begins one character past it, so only a second
    // occurrence counts. The assertion before it makes sure that the line was found.
    const size_t first = sched_log().find("Note: rekeying expired keys", mark);
    ASSERT_TRUE(logged("the backup window has opened"));
    const size_t opened = sched_log().find("the backup window has opened", mark);
    EXPECT_TRUE(sched_log_shows("Note: rekeying expired keys", 20000, first + 1))
        << sched_log().substr(mark);
    // The window covers both days in full, so midnight finds it open already and does not open it
    // again. Searching from the opening line ties this message to a later evaluation.
    EXPECT_TRUE(sched_log_shows("(sbw) backup window already open", 20000, opened))
        << sched_log().substr(mark);
}

} // namespace
