// kdtool against the real kdserviced with the real kdscheduled (and the real
// kdnotify) installed, with SSL and with plain connections. The service
// daemon starts the scheduler while the scheduler's own start asks the
// service daemon for its objects: neither may wait on the other. Then the
// changes kdtool makes reach the live scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::read_file;
using kd_test::run_kdtool;
using kd_test::ToolRun;

constexpr char kStartBackups[] = "client requested that operations be started now";
constexpr char kReread[] = "client requested that configuration be reread now";
constexpr char kSchedules[] = "client requested that schedules be read now";

class LiveScheduler : public kd_test::ServedDomain, public ::testing::WithParamInterface<bool>
{
  protected:
    void prepare_domain() override
    {
        // Without certificates no host is proven: the scheduler serves any
        // identified peer only with trusted hosts off.
        if (!GetParam()) {
            add_policy("security", "securecomms: off");
            add_policy("security", "trusted hosts: off");
        }
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0755);
        // The scheduler logs at debug2 from its start: the requests show.
        kd_test::write_file(bin + "/kdscheduled", std::string("#!/bin/sh\nexec ") +
                                                      KDSCHEDULED_PROGRAM + " -d \"$@\"\n");
        ASSERT_EQ(chmod((bin + "/kdscheduled").c_str(), 0755), 0);
        ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (bin + "/kdnotify").c_str()), 0);
        // The scheduler and kdnotify reach the daemon as this host's and
        // the domain's service daemon.
        daemon.map_own_port(admin_ipv4());
    }
    std::string sched_log() const
    {
        const std::string path = inst.admin + "/log/scheduler/log";
        return kd_test::exists(path) ? read_file(path) : std::string();
    }
    std::string serviced_log() const { return read_file(inst.temp + "/kdserviced.log"); }
    // Times the scheduler's log shows text.
    int sched_count(const std::string &text) const
    {
        const std::string log = sched_log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // Whether the scheduler's log shows text n times within 30 s.
    bool sched_shows(const std::string &text, int n = 1) const
    {
        return kd_test::until_files_change({inst.admin + "/log", inst.admin + "/log/scheduler"},
                                           [&] { return sched_count(text) >= n; });
    }
    // The scheduler up and told to start backups: the start-up exchange
    // between the two daemons is over.
    void await_scheduler()
    {
        ASSERT_TRUE(sched_shows(kStartBackups)) << serviced_log() << "=====\n" << sched_log();
    }
};

INSTANTIATE_TEST_SUITE_P(Security, LiveScheduler, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Ssl" : "Plain";
                         });

// The service daemon asks the scheduler to start backups while the
// scheduler's start reads its objects from the service daemon; both go on
// answering, and both end on SIGTERM.
TEST_P(LiveScheduler, BothDaemonsAnswerAndEnd)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    ToolRun r = admin({"lsloc"});
    EXPECT_EQ(r.status, 0) << r.output << serviced_log();
    const int status = daemon.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status << serviced_log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << serviced_log();
    // The service daemon signals its children's shutdown and ends without
    // waiting for them: the scheduler then ends and takes its rock file.
    EXPECT_TRUE(kd_test::until_files_change(
        {inst.temp}, [&] { return !kd_test::exists(inst.temp + "/kdscheduled.lck"); }))
        << sched_log();
}

// A successful location or family change tells the scheduler to read its
// configuration again before the next prompt; under -d nothing changes and
// nothing is asked.
TEST_P(LiveScheduler, AChangeHasTheSchedulerRereadBeforeTheNextPrompt)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw"}, env));
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    struct Case {
        const char *command;
        bool rereads;
    } cases[] = {
        {"mkloc vault", true},
        {"lsloc", false},
        {"mkmf fam", true},
        {"mkloc vault", false}, // refused: it exists
    };
    for (const Case &c : cases) {
        const int before = sched_count(kReread);
        ASSERT_TRUE(t.type(std::string(c.command) + "\n"));
        ASSERT_TRUE(t.wait_for("kd> ")) << c.command << "\n" << t.screen();
        if (c.rereads)
            EXPECT_TRUE(sched_shows(kReread, before + 1)) << c.command << "\n" << sched_log();
        else
            EXPECT_EQ(sched_count(kReread), before) << c.command << "\n" << sched_log();
    }
    ASSERT_TRUE(t.type("quit\n"));
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
    // A dry run: kdtool ends once it would have told the scheduler.
    const int before = sched_count(kReread);
    ToolRun dry = run_kdtool({"-d", "-u", "admin", "-p", "pw", "mkloc", "shelf"}, "", env);
    EXPECT_EQ(dry.status, 0) << dry.output;
    EXPECT_EQ(sched_count(kReread), before) << sched_log();
    ToolRun r = admin({"lsloc"});
    EXPECT_TRUE(has(r.output, "vault")) << r.output;
    EXPECT_FALSE(has(r.output, "shelf")) << r.output;
}

// A device change asks the scheduler to run the jobs that are ready (a
// job may have waited for that device) before the next prompt; a listing
// asks nothing.
TEST_P(LiveScheduler, ADeviceChangeHasTheSchedulerRunReadyJobs)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    ToolRun made = admin({"mkdev", "-t", "tape", "d1"});
    ASSERT_EQ(made.status, 0) << made.output;
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw"}, env));
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    struct Case {
        const char *command;
        bool runs;
    } cases[] = {
        {"chdev --notinservice d1", true},
        {"lsdev d1", false},
        {"chdev --inservice d1", true},
    };
    for (const Case &c : cases) {
        const int before = sched_count(kStartBackups);
        ASSERT_TRUE(t.type(std::string(c.command) + "\n"));
        ASSERT_TRUE(t.wait_for("kd> ")) << c.command << "\n" << t.screen();
        if (c.runs)
            EXPECT_TRUE(sched_shows(kStartBackups, before + 1)) << c.command << "\n" << sched_log();
        else
            EXPECT_EQ(sched_count(kStartBackups), before) << c.command << "\n" << sched_log();
    }
    ASSERT_TRUE(t.type("quit\n"));
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
}

// Schedule and policy changes made through kdtool reach the live scheduler.
TEST_P(LiveScheduler, ScheduleAndPolicyChangesReachTheScheduler)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    struct Case {
        std::vector<std::string> words;
        const char *shows;
    } cases[] = {
        {{"mksched", "-d", "sat", "-t", "1:00", "nightly"}, kSchedules},
        {{"setp", "scheduler/pollfrequency", "2minutes"}, kReread},
        // kdserviced reads its configuration again and tells the scheduler.
        {{"setp", "scheduler/maxdataretries", "3"}, kReread},
    };
    for (const Case &c : cases) {
        const int before = sched_count(c.shows);
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, 0) << c.words[0] << "\n" << r.output;
        EXPECT_TRUE(sched_shows(c.shows, before + 1)) << c.words[0] << "\n" << sched_log();
    }
}

// ctldaemon against the live scheduler: each step shows in lsdaemon's state
// column, a second suspend or resume only warns, and the scheduler logs
// each change of its log level.
TEST_P(LiveScheduler, ControlSuspendsResumesAndSwitchesDebugLogging)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    struct Step {
        std::vector<std::string> words;
        const char *output;
        const char *state;
        const char *logged;
    } steps[] = {
        // Started with -d, it logs at debug level until told otherwise.
        {{"debugoff", "kdscheduled"}, "", "normal", "log level reset to default"},
        {{"suspend"}, "", "suspended", nullptr},
        {{"suspend", "kdscheduled"}, "Warning: scheduling was already suspended.\n", "suspended",
         nullptr},
        {{"resume"}, "", "normal", nullptr},
        {{"resume"}, "Warning: scheduling was not suspended.\n", "normal", nullptr},
        {{"debugon", "kdscheduled"}, "", "debug", "log level set to DEBUG2"},
        {{"debugoff", "kdscheduled"}, "", "normal", "log level reset to default"},
    };
    for (const Step &s : steps) {
        std::vector<std::string> words{"ctldaemon", "-c"};
        words.insert(words.end(), s.words.begin(), s.words.end());
        const int logged = s.logged != nullptr ? sched_count(s.logged) : 0;
        ToolRun r = admin(words);
        const std::string what = s.words[0] + " " + s.state;
        EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
        EXPECT_EQ(r.output, s.output) << what;
        ToolRun ls = admin({"lsdaemon", "--noheader", "kdscheduled"});
        EXPECT_EQ(ls.status, 0) << ls.output;
        char state[64];
        std::snprintf(state, sizeof state, "  %-12s %-18s", "kdscheduled", s.state);
        EXPECT_TRUE(has(ls.output, state)) << what << "\n" << ls.output;
        ToolRun lg = admin({"lsdaemon", "--long", "kdscheduled"});
        EXPECT_TRUE(has(lg.output, std::string("    State:                  ") + s.state + "\n"))
            << what << "\n" << lg.output;
        if (s.logged != nullptr) {
            EXPECT_TRUE(sched_shows(s.logged, logged + 1)) << what;
        }
    }
}

} // namespace
