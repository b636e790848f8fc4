// The robot daemon's life: started by kdserviced for a library client, it
// ends with its last client, when unused, when kdserviced goes and on its
// shutdown signal; a second copy, a drive as operand and bad command lines.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "platform/common/version.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "testsupport/outside_program.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

// Adds two ways to get a kdrobotd without a client: start_unused has kdserviced start it and
// leaves it running, while run starts a copy directly and returns its output and exit status.
class KdrobotdLife : public kd_test::RobotFixture
{
  protected:
    KdrobotdLife() { filer_drive = true; }
    // kdrobotd started by kdserviced with nobody connecting; its port.
    int start_unused()
    {
        // CVD_INQ_START makes the inquiry start the daemon; the same call with 0 in its place only
        // asks. The port stays 0 if the call fails without setting it, so callers check for a
        // value above 0.
        int port = 0, err = 0;
        EXPECT_TRUE(cvd__inq_remote_port(&cvd__local_cdesc, 20, kLibrary, CVD_INQ_START, &port,
                                         &err))
            << std::hex << err << log();
        return port;
    }
    // kdrobotd run here with args, standard output a pipe.
    kd_test::ProgramResult run(const std::vector<std::string> &args,
                               const std::vector<std::string> &env = {})
    {
        // putenv keeps the pointer instead of copying, so the strings must live until they are
        // unset after the run. unsetenv wants the bare name, hence the cut at the equals sign:
        // "KDROBOTD_1QUEUE=1" gives "KDROBOTD_1QUEUE".
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        kd_test::ProgramResult r = kd_test::run_program(KDROBOTD_PROGRAM, args);
        for (const std::string &e : env)
            unsetenv(e.substr(0, e.find('=')).c_str());
        return r;
    }
};

TEST_F(KdrobotdLife, StartedForAClientEndsWithItsLastClient)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    int index = open_library(&err);
    ASSERT_GE(index, 0) << std::hex << err << "\n" << robot_log() << log();
    EXPECT_TRUE(rock_exists());
    // The rock file names the running daemon itself.
    int pid = robot_pid();
    ASSERT_GT(pid, 0);
    // The kernel ends the name in comm with a line break, so the expected text has one too.
    EXPECT_EQ(kd_test::read_file("/proc/" + std::to_string(pid) + "/comm"), "kdrobotd\n");
    EXPECT_TRUE(robot_log_shows("use_two_request_queues: 1")) << robot_log();
    EXPECT_TRUE(robot_log_shows("process_requests_max_cnt: 17")) << robot_log();
    EXPECT_TRUE(library_reserved());
    ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;
    // The daemon ends in its own time after the close has returned, so the rock file and the
    // reservation are polled for instead of being checked once.
    EXPECT_TRUE(within([&] { return !rock_exists(); })) << robot_log();
    EXPECT_TRUE(within([&] { return !library_reserved(); }));
    EXPECT_TRUE(robot_log_shows("kdrobotd exitting")) << robot_log();
}

TEST_F(KdrobotdLife, UnusedItEndsAfterItsFourthWatchdogTick)
{
    // The setting is handed to the domain because kdserviced, not this test, starts the daemon. At
    // 200 ms a tick, the fourth comes after about 0.8 seconds. The test checks the farewell
    // message and the rock file, not the number of ticks.
    start_domain({"KDROBOTD_WATCHDOG_MS=200"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(start_unused(), 0);
    EXPECT_TRUE(rock_exists());
    EXPECT_TRUE(robot_log_shows("idle time limit exceeded -- goodbye!")) << robot_log();
    EXPECT_TRUE(within([&] { return !rock_exists(); }));
}

TEST_F(KdrobotdLife, ASecondCopyHandsOverTheFirstsInterfaces)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int port = start_unused();
    ASSERT_GT(port, 0);
    // The copy started here must exit with the second-copy status and print the first one's port.
    // The first must be undisturbed: its rock file remains, and an inquiry that starts nothing
    // still returns the same port.
    kd_test::ProgramResult r = run({kLibrary});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), DMN_EXIT_SECOND_COPY) << r.output;
    EXPECT_NE(r.output.find(std::to_string(port)), std::string::npos) << r.output;
    EXPECT_TRUE(rock_exists());
    int known = 0, err = 0;
    ASSERT_TRUE(cvd__inq_remote_port(&cvd__local_cdesc, 20, kLibrary, 0, &known, &err));
    EXPECT_EQ(known, port);
}

TEST_F(KdrobotdLife, CommandLines)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    // A status of -1 stands for any non-zero exit, and a null output is not checked. Drive names
    // end with status 0, so for them the log lines read after the loop are what show the refusal.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;
    } cases[] = {
        {{"vdrive1"}, 0, nullptr},
        {{"filerdrive"}, 0, nullptr},
        {{"-c", kLibrary}, 1, "usage: kdrobotd [-c] [-d] [-f] <libname>"},
        {{kLibrary, "other"}, 1, "usage:"},
        {{}, 1, "usage:"},
        {{"../vlib"}, 1, "usage:"},
        {{std::string(128, 'l')}, 1, "usage:"},
        {{"-V"}, 0, "kdrobotd " KD_VERSION},
        {{"no-such-library"}, -1, nullptr},
    };
    for (const Case &c : cases) {
        kd_test::ProgramResult r = run(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args.back();
        ASSERT_TRUE(r.finished) << what;
        ASSERT_TRUE(WIFEXITED(r.status)) << what;
        if (c.status >= 0) {
            EXPECT_EQ(WEXITSTATUS(r.status), c.status) << what << r.output;
        } else {
            EXPECT_NE(WEXITSTATUS(r.status), 0) << what << r.output;
        }
        if (c.output != nullptr) {
            EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
        }
    }
    for (const char *drive : {"vdrive1", "filerdrive"})
        EXPECT_NE(robot_log(drive).find("\"" + std::string(drive) + "\" is not a library"),
                  std::string::npos)
            << robot_log(drive);
    // None of these command lines may leave a rock file behind.
    EXPECT_FALSE(rock_exists());
}

TEST_F(KdrobotdLife, QueueSettingsFromTheEnvironment)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        std::vector<std::string> env;
        const char *queues, *max;
    } cases[] = {
        {{"KDROBOTD_PROCESS_REQ_MAX=1"}, "use_two_request_queues: 1", "process_requests_max_cnt: 2"},
        {{"KDROBOTD_PROCESS_REQ_MAX=1", "KDROBOTD_1QUEUE=1"}, "use_two_request_queues: 0",
         "process_requests_max_cnt: 1"},
    };
    for (const Case &c : cases) {
        // The copy gives putenv writable strings that last until the end of this round, beyond the
        // point where they are unset.
        std::vector<std::string> env = c.env;
        for (std::string &e : env)
            putenv(e.data());
        kd_test::OutsideProgram robot;
        // The result is kept and checked only after the variables are unset, because a failing
        // ASSERT returns at once and would leave them set for later tests.
        bool started = robot.start(KDROBOTD_PROGRAM, {kLibrary});
        for (std::string &e : env)
            unsetenv(e.substr(0, e.find('=')).c_str());
        ASSERT_TRUE(started);
        EXPECT_TRUE(robot_log_shows(c.max)) << robot_log();
        EXPECT_NE(robot_log().find(c.queues), std::string::npos) << robot_log();
        // Nobody connected: the shutdown signal ends it at once.
        ASSERT_TRUE(within([&] { return rock_exists(); }));
        // The rock file has to be there first, so that the signal meets a daemon that has come up.
        kill(robot.pid(), SIGTERM);
        int status = 0;
        ASSERT_TRUE(robot.wait_exit(&status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(robot_log_shows("termination signal caught; kdrobotd will exit when quiescent"));
        EXPECT_FALSE(rock_exists());
        // Both rounds share one log, so it is emptied to keep the second from matching lines of
        // the first.
        kd_test::write_file(robot_log_path(), "");
    }
}

TEST_F(KdrobotdLife, KdservicedGoneEndsIt)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    // The session is deliberately left open: with a client still connected, neither the last close
    // nor the idle limit can explain the exit, which leaves the loss of kdserviced.
    ASSERT_GE(open_library(&err), 0) << std::hex << err;
    ASSERT_TRUE(rock_exists());
    daemon.kill_hard();
    EXPECT_TRUE(within([&] { return !rock_exists(); })) << robot_log();
    EXPECT_TRUE(robot_log_shows("administrative kdserviced has exited; terminating now."))
        << robot_log();
}

} // namespace
