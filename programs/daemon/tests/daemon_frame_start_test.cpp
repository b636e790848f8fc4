// Start-up and end of a domain daemon through the frame test daemon: the
// interface list on the invoker's pipe, a second copy, the rock file after a
// kill, the command line, and the shutdown event.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/testsupport/raw_peer.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::FrameDaemon;

class DaemonFrameStart : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst)); }
    static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    std::string rock() const { return inst.temp + "/kdframetestd.lck"; }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
};

// To a pipe the daemon writes its interfaces and lets go of the pipe; a
// second copy learns them from the rock file and says so the same way, or
// on a terminal in words.
TEST_F(DaemonFrameStart, InterfaceListOnThePipeAndSecondCopies)
{
    FrameDaemon first;
    ASSERT_TRUE(first.start(inst, FrameDaemon::kPipe));
    ASSERT_TRUE(first.read_interfaces()) << first.seen() << first.log();
    // Standard output and error are closed: the pipe ends after the line.
    EXPECT_EQ(first.rest_of_output(), first.interfaces() + "\n");

    FrameDaemon second;
    ASSERT_TRUE(second.start(inst, FrameDaemon::kPipe));
    EXPECT_EQ(exit_code(second.wait_exit()), DMN_EXIT_SECOND_COPY);
    EXPECT_EQ(second.rest_of_output(), first.interfaces() + "\n");

    FrameDaemon third;
    ASSERT_TRUE(third.start(inst, FrameDaemon::kTerminal));
    EXPECT_TRUE(third.shows("KD frame test daemon already running in pid " +
                            std::to_string(first.pid()) + ", listening on --"))
        << third.seen();
    EXPECT_TRUE(third.shows(" port " + std::to_string(first.port()))) << third.seen();
    EXPECT_EQ(exit_code(third.wait_exit()), DMN_EXIT_FATAL);

    // A killed daemon leaves its rock file; the next one takes it and the
    // same port at once.
    int port = first.port();
    first.signal(SIGKILL);
    ASSERT_NE(first.wait_exit(), -1);
    FrameDaemon again;
    ASSERT_TRUE(again.start(inst, FrameDaemon::kPipe, {std::to_string(port)}));
    ASSERT_TRUE(again.read_interfaces()) << again.seen() << again.log();
    EXPECT_EQ(again.port(), port);
}

TEST_F(DaemonFrameStart, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"40x"}, DMN_EXIT_FATAL, "bad port number: \"40x\""},
        {{"1", "2"}, DMN_EXIT_FATAL, "usage: kdframetestd"},
        {{"-z"}, DMN_EXIT_FATAL, "usage: kdframetestd"},
        {{"-V"}, DMN_EXIT_OK, "kdframetestd 10.04.00"},
    };
    for (const Case &c : cases) {
        FrameDaemon d;
        ASSERT_TRUE(d.start(inst, FrameDaemon::kPipe, c.args));
        EXPECT_EQ(exit_code(d.wait_exit()), c.code) << c.args[0];
        EXPECT_NE(d.rest_of_output().find(c.says), std::string::npos) << d.seen();
    }
}

// A start sleep that is no positive number is no reason to wait.
TEST_F(DaemonFrameStart, StartSleepOnlyForPositiveNumbers)
{
    for (const char *value : {"x", "-3", "0"}) {
        FrameDaemon d;
        ASSERT_TRUE(
            d.start(inst, FrameDaemon::kPipe, {"0"}, {std::string("CVSTARTSLEEP=") + value}));
        EXPECT_TRUE(d.read_interfaces(5000)) << value;
    }
}

// The shutdown event asks for a quit when quiescent: a connected client
// keeps the daemon until it leaves; then it ends with 0 and its rock file
// is gone.
TEST_F(DaemonFrameStart, ShutdownEventEndsWhenQuiescent)
{
    FrameDaemon d;
    ASSERT_TRUE(d.start(inst, FrameDaemon::kPipe));
    ASSERT_TRUE(d.read_interfaces()) << d.seen();
    kd_test::RawPeer client;
    ASSERT_TRUE(client.connect(d.port()));
    ASSERT_TRUE(d.log_shows("listening for requests"));
    d.signal(SIGTERM);
    EXPECT_TRUE(d.log_shows("termination signal caught; kdframetestd will exit when quiescent"))
        << d.log();
    EXPECT_EQ(d.wait_exit(300), -1);
    client.close();
    int status = d.wait_exit();
    EXPECT_EQ(exit_code(status), DMN_EXIT_OK) << d.log();
    struct stat st {
    };
    EXPECT_NE(stat(rock().c_str(), &st), 0);
}

// A fatal line also goes to the system log, with the error's text: a second
// daemon of another installation finds the port taken.
TEST_F(DaemonFrameStart, FatalLineReachesTheSystemLog)
{
    std::string path = dir.path() + "/syslog";
    int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

    FrameDaemon first;
    ASSERT_TRUE(first.start(inst, FrameDaemon::kPipe));
    ASSERT_TRUE(first.read_interfaces()) << first.seen();
    kd_test::ScratchDir other_dir;
    kd_test::NdmpdInstallation other;
    ASSERT_TRUE(kd_test::make_ndmpd_installation(other_dir.path(), &other));
    FrameDaemon second;
    ASSERT_TRUE(second.start(other, FrameDaemon::kPipe, {std::to_string(first.port())},
                             {"KDSYSLOG_SOCKET=" + path}));
    EXPECT_EQ(exit_code(second.wait_exit()), DMN_EXIT_FATAL);
    EXPECT_NE(second.log().find("can't listen for connections"), std::string::npos) << second.log();
    pollfd p{sink, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char record[4096] = "";
    ssize_t n = recv(sink, record, sizeof record - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(record).find("can't listen for connections -- error is "),
              std::string::npos)
        << record;
    close(sink);
}

} // namespace
