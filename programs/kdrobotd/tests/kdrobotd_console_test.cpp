// The robot daemon started by an operator on a pseudo-terminal: it holds
// its library from the start, serves its console, and waits for its
// clients before it quits.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/kdrobotd/robot_daemon.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

using kd_test::FrameDaemon;
using kd_test::RobotPeer;

class KdrobotdConsole : public kd_test::RobotFixture
{
  protected:
    std::vector<std::string> service_map() const
    {
        return {"TBR_MAP_127_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=127_0_0_1_" +
                std::to_string(daemon.port())};
    }
};

TEST_F(KdrobotdConsole, OnATerminalItHoldsItsLibraryAndWaitsForItsClients)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    FrameDaemon robot;
    ASSERT_TRUE(robot.start(inst, FrameDaemon::kTerminal, {kLibrary}, service_map()));
    ASSERT_TRUE(robot.shows("kdrobotd> ")) << robot.seen() << robot_log();
    EXPECT_TRUE(library_reserved());
    size_t from = robot.seen().size();
    ASSERT_TRUE(robot.type("dump"));
    // Its events, its connections and its descriptors.
    for (const char *section : {"watchdog timer", "No connections.", "fds in use."})
        EXPECT_TRUE(robot.shows(section, 20000, from)) << section << robot.seen();
    // A client holds it up; it quits once the client has gone.
    RobotPeer client;
    ASSERT_TRUE(client.connect(kLibrary)) << robot_log();
    from = robot.seen().size();
    ASSERT_TRUE(robot.type("q"));
    EXPECT_TRUE(robot.shows("kdrobotd will quit when last client disconnects", 20000, from))
        << robot.seen();
    client.close();
    int status = robot.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << robot.seen();
    EXPECT_FALSE(rock_exists());
    EXPECT_TRUE(within([&] { return !library_reserved(); }));
}

TEST_F(KdrobotdConsole, AFailedAttachmentOnATerminalEndsWithSeven)
{
    // Plain connections: the library manager's catalog requests prove no
    // host, and its attachment fails.
    security(false);
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    FrameDaemon robot;
    ASSERT_TRUE(robot.start(inst, FrameDaemon::kTerminal, {kLibrary}, service_map()));
    int status = robot.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == LMD_EXIT_SETUP) << status << robot.seen();
    EXPECT_NE(robot.seen().find("lm setup failed - "), std::string::npos) << robot.seen();
    EXPECT_FALSE(rock_exists());
}

} // namespace
