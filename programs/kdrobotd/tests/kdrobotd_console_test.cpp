// The robot daemon started by an operator on a pseudo-terminal: it holds
// its library from the start, serves its console, and waits for its
// clients before it quits.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>

#include "core/media/library_protocol.h"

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
    // What a word shows, from where the output stood when it was typed.
    auto answer = [&](const std::string &word, const char *text) {
        size_t from = robot.seen().size();
        return robot.type(word) && robot.shows(text, 20000, from);
    };
    EXPECT_TRUE(answer("help", "STATE DATA DISPLAY COMMANDS:")) << robot.seen();
    EXPECT_TRUE(robot.shows("    wdog [<n>]     .. set or show watchdog timer")) << robot.seen();
    EXPECT_EQ(robot.seen().find("smsg"), std::string::npos) << robot.seen();
    EXPECT_TRUE(answer("smsg", "invalid command \"smsg\"")) << robot.seen();
    EXPECT_TRUE(answer("level fine", "bad log display level")) << robot.seen();
    EXPECT_TRUE(answer("level", "log level is set to note")) << robot.seen();
    ASSERT_TRUE(answer("level debug1", "kdrobotd> "));
    EXPECT_TRUE(answer("level", "log level is set to debug1")) << robot.seen();

    // A client with the daemon's cookie opens a session on a drive: its
    // level is the new default, and the listing names its drive.
    // The operator sees the cookie the daemon was given.
    size_t state = robot.seen().size();
    ASSERT_TRUE(answer("st", "queues")) << robot.seen();
    size_t at = robot.seen().find("cookie 0x", state);
    ASSERT_NE(at, std::string::npos) << robot.seen();
    const uint32_t cookie =
        static_cast<uint32_t>(std::stoul(robot.seen().substr(at + 9), nullptr, 16));
    RobotPeer client;
    ASSERT_TRUE(client.connect(kLibrary)) << robot_log();
    ASSERT_EQ(client.qlm(QLM__SEND_COOKIE_REQ_MT, kd_test::body_with_word(8, 0, cookie)), 0);
    kd_test::Bytes open(static_cast<size_t>(lmp__request_length(QLM__OPEN_REQ_MT)), 0), reply;
    uu_uuid net{};
    uu__to_network(&drives[0]->header.uuid, &net);
    std::memcpy(open.data(), &net, sizeof net);
    ASSERT_EQ(client.qlm(QLM__OPEN_REQ_MT, open), 0) << robot_log();
    ASSERT_EQ(client.request(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, &reply), 0);
    EXPECT_EQ(kd_test::word_at(reply, 0), 16u);
    size_t listing = robot.seen().size();
    EXPECT_TRUE(answer("conn", "host name      device         component")) << robot.seen();
    EXPECT_TRUE(robot.shows("vdrive1", 20000, listing)) << robot.seen();

    // Its events, its connections and its descriptors, and no more.
    size_t from = robot.seen().size();
    ASSERT_TRUE(robot.type("dump"));
    for (const char *section : {"watchdog timer", "vdrive1", "fds in use."})
        EXPECT_TRUE(robot.shows(section, 20000, from)) << section << robot.seen();
    ASSERT_TRUE(robot.shows("kdrobotd> ", 20000, from));
    EXPECT_EQ(robot.seen().find("next log prune time", from), std::string::npos) << robot.seen();

    // The client holds it up; it quits once the client has gone.
    EXPECT_TRUE(answer("q", "kdrobotd will quit when last client disconnects")) << robot.seen();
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
    // Read before the end is reaped: what a reaped daemon left on the
    // terminal is not waited for.
    EXPECT_TRUE(robot.shows("lm setup failed - ")) << robot.seen();
    int status = robot.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == LMD_EXIT_SETUP) << status << robot.seen();
    EXPECT_FALSE(rock_exists());
}

} // namespace
