// The scheduler's policies: a class that cannot be read ends it with 10, a
// reread prunes the job backing store only when the job retain time
// changed, the debug levels show in GET_DSTATE, who may send requests with
// and without "trusted hosts", and the watchdog's schedule poll and job
// prune on a clock the test moves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "platform/common/version.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"

namespace
{

using kd_test::Bytes;

class KdscheduledConfig : public kd_test::SchedFixture
{
  protected:
    void write_class(const std::string &name, const std::string &text)
    {
        kd_test::write_file(inst.admin + "/config/default/" + name, text);
    }
    // SET_FLAGS with the reread bit, then a request served after the
    // reread's pass.
    void reread(kd_test::RawPeer *p)
    {
        Bytes flags(4, 0);
        kd_test::put_word(flags, 0, 0x4000);
        ASSERT_EQ(p->status_of(136, 7, flags), 0);
        ASSERT_GE(dstate(p), 0);
    }
};

TEST_F(KdscheduledConfig, AClassUnreadableAtARereadEndsTheSchedulerWithTen)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    // A directory where the class file belongs cannot be read.
    unlink((inst.admin + "/config/default/vaulting").c_str());
    ASSERT_EQ(mkdir((inst.admin + "/config/default/vaulting").c_str(), 0700), 0);
    Bytes flags(4, 0);
    kd_test::put_word(flags, 0, 0x4000);
    ASSERT_EQ(p.status_of(136, 7, flags), 0);
    int status = sched.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status << sched_log();
    EXPECT_EQ(WEXITSTATUS(status), 10) << sched_log();
    EXPECT_NE(sched_log().find("can't cache vaulting default/policy data"), std::string::npos)
        << sched_log();
}

TEST_F(KdscheduledConfig, ARereadPrunesOnlyWhenTheJobRetainTimeChanged)
{
    write_class("scheduler", class_line("schedule poll frequency", "30 seconds"));
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    // Debug1 from here: the prunes are logged.
    Bytes mode(4, 0);
    mode[0] = 1;
    ASSERT_EQ(p.status_of(136, 18, mode), 0);
    EXPECT_EQ(dstate(&p), 0x20);
    size_t mark = sched_log().size();
    reread(&p);
    ASSERT_TRUE(sched_log_shows("client requested that configuration be reread now", 20000, mark));
    EXPECT_EQ(sched_log().find("pruned jobs backing store", mark), std::string::npos)
        << sched_log();
    write_class("logs", class_line("job retain time", "5 days"));
    reread(&p);
    EXPECT_TRUE(sched_log_shows("pruned jobs backing store", 20000, mark)) << sched_log();
    mode[0] = 2;
    ASSERT_EQ(p.status_of(136, 18, mode), 0);
    EXPECT_EQ(dstate(&p), 0);
}

TEST_F(KdscheduledConfig, WithTrustedHostsOnlyProvenTrustedHostsAreServed)
{
    write_class("security", class_line("securecomms", "off") + class_line("trusted hosts", "on"));
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *what;
        int module, message;
        Bytes body;
        bool served;
    } cases[] = {
        {"ECHO", 22, 3, Bytes(4, 7), true},
        {"GET_DSTATE", 136, 19, Bytes(4, 0), false},
        {"CTL suspend", 153, 1, ctl_body(SCH_CTL_SUSPEND), false},
        {"ENUM_XJOBS", 185, 3, Bytes(492 - 16, 0), false},
        {"QUEUE_HELD", 185, 10, Bytes(4, 0), false},
    };
    for (const Case &c : cases) {
        kd_test::RawPeer p;
        ASSERT_TRUE(peer(&p)) << c.what;
        kd_test::RawMessage reply;
        int status = p.status_of(c.module, c.message, c.body, 0, &reply);
        if (c.served) {
            EXPECT_EQ(status, 0) << c.what;
        } else {
            EXPECT_EQ(status, CVD_ERR_UNTRUSTED_HOST) << c.what;
            EXPECT_TRUE(p.closed_within(20000)) << c.what;
        }
    }
    // Nothing a refused peer sent took effect.
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    EXPECT_EQ(p.status_of(22, 3, Bytes(4, 7)), 0);
    EXPECT_EQ(sched_log().find("scheduling suspended"), std::string::npos);
}

TEST_F(KdscheduledConfig, CommandLines)
{
    daemon.map_own_port();
    start();
    ASSERT_FALSE(HasFatalFailure());
    daemon.map_service_port();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;
    } cases[] = {
        {{"-V"}, 0, "kdscheduled " KD_VERSION},
        {{"-x"}, 1, "usage: kdscheduled [-V] [-d] [-M] [<port>]"},
        {{"port"}, 1, "bad port number: \"port\""},
        {{"1", "2"}, 1, "usage:"},
    };
    for (const Case &c : cases) {
        kd_test::FrameDaemon d;
        ASSERT_TRUE(d.start(inst, kd_test::FrameDaemon::kPipe, c.args));
        std::string out = d.rest_of_output();
        int status = d.wait_exit();
        ASSERT_TRUE(WIFEXITED(status)) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0] << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << c.args[0] << out;
    }
    // -s is the scheduler's own letter.
    start_scheduler({}, {"-s", "-s", "0"});
}

// The scheduler on a clock the test moves (the faketime library preloaded),
// with a watchdog pass every 100 ms.
class KdscheduledClock : public KdscheduledConfig
{
  protected:
    void SetUp() override
    {
        if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
        KdscheduledConfig::SetUp();
    }
    void start_on_clock()
    {
        std::vector<std::string> env = clock.env();
        env.push_back("KDSCHEDULED_WATCHDOG_MS=100");
        env.push_back("TZ=UTC");
        daemon.map_own_port();
        start();
        if (HasFatalFailure()) return;
        daemon.map_service_port();
        start_scheduler(env, {"-d", "0"});
    }
    // The "last scheduling time:" of the control file, 0 without one.
    long last_pass() const
    {
        const std::string text = ctl();
        const size_t at = text.find("last scheduling time: ");
        return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 22);
    }
    // Two requests one after the other: the second is served on a later
    // pass of the loop than any work flagged before the first was sent.
    void settle(kd_test::RawPeer *p)
    {
        ASSERT_GE(dstate(p), 0);
        ASSERT_GE(dstate(p), 0);
    }
    kd_test::ScratchDir dir;
    kd_test::ShiftedClock clock{dir.path()};
};

TEST_F(KdscheduledClock, APollFrequencyOfThirtySecondsPollsEveryMinute)
{
    write_class("scheduler", class_line("schedule poll frequency", "30 seconds"));
    start_on_clock();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for([&] { return last_pass() != 0; })) << ctl() << sched_log();
    const long first = last_pass();
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    // The first log prune, 45 s after start, marks a watchdog pass past
    // 30 s: no poll yet.
    clock.set("+50");
    ASSERT_TRUE(sched_log_shows("pruned log file")) << sched_log();
    settle(&p);
    EXPECT_EQ(last_pass(), first) << sched_log();
    clock.set("+61");
    EXPECT_TRUE(wait_for([&] { return last_pass() >= first + 60; })) << ctl() << sched_log();
}

TEST_F(KdscheduledClock, AFailedPruneIsTriedAgainInAnHour)
{
    write_class("scheduler", class_line("schedule poll frequency", "1 minute"));
    // A file where the job backing store's directory belongs.
    const std::string jobs = inst.admin + "/state/scheduler/job";
    ASSERT_EQ(
        system(("mkdir -p '" + inst.admin + "/state/scheduler' && rm -rf '" + jobs + "'").c_str()),
        0);
    kd_test::write_file(jobs, "");
    start_on_clock();
    ASSERT_FALSE(HasFatalFailure());
    const char *failed = "trouble pruning jobs backing store; will try again in an hour";
    ASSERT_TRUE(sched_log_shows(failed)) << sched_log();
    ASSERT_TRUE(wait_for([&] { return last_pass() != 0; })) << ctl() << sched_log();
    const long first = last_pass();
    ASSERT_EQ(unlink(jobs.c_str()), 0);
    ASSERT_EQ(mkdir(jobs.c_str(), 0700), 0);
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    // A poll at 50 minutes marks a watchdog pass then: no prune yet.
    clock.set("+3000");
    ASSERT_TRUE(wait_for([&] { return last_pass() >= first + 3000; })) << ctl() << sched_log();
    settle(&p);
    EXPECT_EQ(count(sched_log(), failed), 1) << sched_log();
    EXPECT_EQ(sched_log().find("pruned jobs backing store"), std::string::npos) << sched_log();
    clock.set("+3601");
    EXPECT_TRUE(sched_log_shows("pruned jobs backing store")) << sched_log();
}

} // namespace
