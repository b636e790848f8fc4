// Suspension and schedule.ctl: the control function codes, what GET_DSTATE
// says, the "suspended:" line that keeps a suspension across a restart and
// the damaged lines that count as absent.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <sys/wait.h>

#include "core/messaging/connection_manager.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"

namespace
{

using kd_test::Bytes;

class KdscheduledControl : public kd_test::SchedFixture
{
};

TEST_F(KdscheduledControl, SuspendAndResumeCodes)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    EXPECT_EQ(dstate(&p), 0);
    // Suspend then resume before the loop carried the suspension out: back
    // to running, nothing logged, the file untouched.
    struct Step {
        int function;
        int status;
        long dstate;
    } steps[] = {
        {7, SCH_ERR_BAD_CONTROL, 0},
        {1, 0, 0},
        {3, 0, 0},
        {10, SCH_ERR_NOT_SUSPENDED, 0},
        {9, 0, 1},
        {9, SCH_ERR_ALREADY_SUSPENDED, 1},
        {10, 0, 0},
        {10, SCH_ERR_NOT_SUSPENDED, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(p.status_of(153, 1, ctl_body(s.function)), s.status) << s.function;
        EXPECT_EQ(dstate(&p), s.dstate) << s.function;
    }
    EXPECT_EQ(sched_log().find("scheduling suspended at operator's request"), std::string::npos);
    EXPECT_EQ(ctl().find("suspended:"), std::string::npos) << ctl();
    // A body shorter than the request's fixed part.
    EXPECT_EQ(p.status_of(153, 1, Bytes(8, 0)), CVD_ERR_UNKNOWN_MESSAGE);
}

TEST_F(KdscheduledControl, ASuspensionOutlivesARestart)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    {
        kd_test::RawPeer p;
        ASSERT_TRUE(peer(&p));
        ASSERT_EQ(p.status_of(153, 1, ctl_body(SCH_CTL_SUSPEND)), 0);
        // A scheduling pass carries the suspension out.
        Bytes flags(4, 0);
        kd_test::put_word(flags, 0, 0x1);
        ASSERT_EQ(p.status_of(136, 7, flags), 0);
        ASSERT_TRUE(sched_log_shows("scheduling suspended at operator's request")) << sched_log();
        EXPECT_TRUE(wait_for([&] { return ctl().find("yes") != std::string::npos; })) << ctl();
    }
    // The shutdown signal ends it cleanly (the sanitizer build's leak check
    // included).
    int status = stop_scheduler();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << sched_log();
    size_t mark = sched_log().size();
    start_scheduler();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(
        sched_log_shows("scheduling remains suspended across scheduler restart", 20000, mark))
        << sched_log();
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    EXPECT_EQ(dstate(&p), 1);
    EXPECT_EQ(sched_log().find("Note: now scheduling for", mark), std::string::npos) << sched_log();
    // Resumed, the line goes and a pass runs.
    ASSERT_EQ(p.status_of(153, 1, ctl_body(SCH_CTL_RESUME)), 0);
    Bytes flags(4, 0);
    kd_test::put_word(flags, 0, 0x1);
    ASSERT_EQ(p.status_of(136, 7, flags), 0);
    EXPECT_TRUE(sched_log_shows("scheduling resumes at operator's request", 20000, mark));
    EXPECT_TRUE(wait_for([&] { return ctl().find("suspended:") == std::string::npos; })) << ctl();
    EXPECT_TRUE(sched_log_shows("Note: now scheduling for", 20000, mark)) << sched_log();
    EXPECT_EQ(dstate(&p), 0);
}

TEST_F(KdscheduledControl, DamagedControlLinesCountAsAbsent)
{
    long now = static_cast<long>(time(nullptr));
    struct Case {
        std::string text;
        const char *logged;
        long dstate;
    } cases[] = {
        {"suspended: yes\nsuspended: yes\n",
         "too many lines containing \"suspended:\" in schedule control file", 0},
        {"suspended: " + std::string(500, 'y') + "\n",
         "line beginning \"suspended:\" in schedule control file is too long", 0},
        {"suspended: " + std::string(512, 'y') + "\n",
         "line beginning \"suspended:\" in schedule control file is too long", 0},
        {"suspended: maybe\n", "non-boolean value follows \"suspended:\"", 0},
        {"last scheduling time: soon\n", "non-decimal number follows \"last scheduling time:\"", 0},
        // Eight days old: the pass covers today only.
        {"last scheduling time: " + std::to_string(now - 8 * 86400) + "\n",
         "Note: now scheduling for", 0},
    };
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    for (const Case &c : cases) {
        stop_scheduler();
        kd_test::write_file(ctl_path(), c.text);
        size_t mark = sched_log().size();
        start_scheduler();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(sched_log_shows(c.logged, 20000, mark)) << c.logged << "\n" << sched_log();
        kd_test::RawPeer p;
        ASSERT_TRUE(peer(&p));
        EXPECT_EQ(dstate(&p), c.dstate) << c.logged;
    }
    // The last pass named one day, as MM/DD.
    std::string log = sched_log();
    size_t at = log.rfind("Note: now scheduling for ");
    ASSERT_NE(at, std::string::npos);
    std::string day = log.substr(at + 25, log.find('\n', at) - at - 25);
    EXPECT_EQ(day.size(), 5u) << day;
}

} // namespace
