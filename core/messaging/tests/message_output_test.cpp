/*
 * Checks the message functions and the socket wrappers that log their failures. Message text is
 * caught by a print hook that stores level and text in a global list, while the default route to
 * standard error is tried in a helper process with its own descriptors. The hook and the warning
 * and error counters are shared by the whole process, so the fixture resets the counters before
 * each test and removes the hook after it. The socket tests point TMPDIR at a scratch directory
 * first, because the log is written there.
 */
#include "core/messaging/message_output.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/signal_disposition.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Line {
    int level;
    std::string text;
};
// Global because the hook is a plain function with no argument through which a test could pass its
// own list.
std::vector<Line> lines;

void capture(int level, const char *format, va_list args)
{
    char text[512];
    // Text beyond 511 characters is cut off, so expected messages must be shorter.
    std::vsnprintf(text, sizeof text, format, args);
    lines.push_back({level, text});
}

class MessageOutput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        lines.clear();
        // The last argument of 1 sets both counters back to zero; either pointer may be null when
        // its count is not wanted.
        cvterm_ctrs(nullptr, nullptr, 1);
        cvtermio_set_vprintf_func(capture);
    }
    void TearDown() override { cvtermio_set_vprintf_func(nullptr); }
};

// Standard output goes nowhere: what is left is standard error.
KD_TEST_HELPER(warn_on_stderr)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    cvprintf("to standard output\n");
    cvwarn("%s\n", "x");
    int warnings = 0;
    cvterm_ctrs(&warnings, nullptr, 0);
    // The count becomes the exit status: one cvwarn gives 1, and the cvprintf before it adds
    // nothing.
    return warnings;
}

TEST_F(MessageOutput, WarningGoesToStandardErrorAndCounts)
{
    kd_test::HelperResult r = kd_test::run_helper("warn_on_stderr");
    EXPECT_TRUE(kd_test::exited_with(r.status, 1)) << r.output;
    EXPECT_EQ(r.output, "Warning: x\n");
}

TEST_F(MessageOutput, LevelsPrefixesAndCounters)
{
    int err = 0;
    pr__init();
    ASSERT_TRUE(pr__register_arg0("/opt/keldrin/bin/kdtool", &err));
    cvwarn("w%d", 1);
    cvwarn("w%d", 2);
    cverror("e%d", 1);
    cvinfo("i");
    cvprintf("p");
    cvdebugnt("d");
    cvwarnnt("plain");
    // The format has no conversions, so the empty list is not read from.
    va_list none{};
    cvtagmsg(CV_LEVEL_OUTPUT, "tagged", none);
    std::vector<std::pair<int, std::string>> expected = {{CV_LEVEL_WARNING, "Warning: w1"},
                                                         {CV_LEVEL_WARNING, "Warning: w2"},
                                                         {CV_LEVEL_ERROR, "Error: e1"},
                                                         {CV_LEVEL_INFO, "i"},
                                                         {CV_LEVEL_OUTPUT, "p"},
                                                         {CV_LEVEL_DEBUG, "d"},
                                                         {CV_LEVEL_WARNING, "plain"},
                                                         {CV_LEVEL_OUTPUT, "kdtool: tagged"}};
    // Must stop the test on a mismatch, as the loop indexes both lists by the same count.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].first) << i;
        EXPECT_EQ(lines[i].text, expected[i].second) << i;
    }
    int warnings = -1, errors = -1;
    cvterm_ctrs(&warnings, &errors, 1);
    // Two cvwarn calls and one cvwarnnt: a warning counts even when it is printed without the
    // prefix.
    EXPECT_EQ(warnings, 3);
    EXPECT_EQ(errors, 1);
    // The call before this one cleared the counters after reading them, so both now read zero.
    cvterm_ctrs(&warnings, &errors, 0);
    EXPECT_EQ(warnings, 0);
    EXPECT_EQ(errors, 0);
    pr__term();
}

TEST_F(MessageOutput, DebugPutsTheTimeAfterLeadingBlanks)
{
    cvdebug("  step %d done", 3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, CV_LEVEL_DEBUG);
    // The whole text has to match, so the two blanks stay in front and the time, such as 14:05:09,
    // goes between them and the message.
    EXPECT_TRUE(std::regex_match(lines[0].text,
                                 std::regex("  [0-2][0-9]:[0-5][0-9]:[0-6][0-9] step 3 done")))
        << lines[0].text;
}

TEST_F(MessageOutput, SocketWrappersLogFailuresButNotWaits)
{
    kd_test::ScratchDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    int port = 0;
    int listener = kd_test::listen_on_loopback(1, &port);
    ASSERT_GE(listener, 0);
    int client = kd_test::connect_to_loopback(port);
    ASSERT_GE(client, 0);
    // Without this the first read would block for good, since the server has sent nothing yet.
    ASSERT_EQ(fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK), 0);
    int server = accept(listener, nullptr, nullptr);
    char buf[16];
    int err = 0;

    EXPECT_EQ(cvio__write(client, "abc", 0, &err), 0);
    EXPECT_EQ(cvio__read(client, buf, sizeof buf, &err), -1); // nothing there yet
    EXPECT_EQ(err, CVIO_WOULD_BLOCK);
    EXPECT_FALSE(kd_test::exists(tmp / CVIO_LOG_NAME));
    EXPECT_EQ(cvio__write(client, "abc", 3, &err), 3);
    EXPECT_EQ(cvio__read(server, buf, sizeof buf, &err), 3);

    // Lingering for zero seconds makes close send a reset instead of an orderly end, which the
    // client would read as 0 and not as a failure.
    linger l{1, 0}; // the peer resets the connection
    setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(server);
    pr__msleep(0);
    int n;
    // The reset may take a moment to arrive, so reads that would only wait are repeated until one
    // gives another result.
    while ((n = cvio__read(client, buf, sizeof buf, &err)) == -1 && err == CVIO_WOULD_BLOCK)
        pr__msleep(10);
    EXPECT_EQ(n, -1);
    std::string log = kd_test::read_file(tmp / CVIO_LOG_NAME);
    std::string call = "cvio__read (" + std::to_string(client) + ", ";
    EXPECT_NE(log.find(call), std::string::npos) << log;
    // The line opens with a date and time, then a name and a number in brackets, in the form
    // 03/07.14:05:09 name[812]:.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("^[0-1][0-9]/[0-3][0-9]\\.[0-9:]{8} [^ ]*\\[[0-9]+\\]:")))
        << log;
    // One line however often the loop above polled, because a read that would block is not logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    close(client);
    close(listener);
}

} // namespace

namespace
{

// A job's engine writes to peers that may be gone (a cancelled job's client
// off the network): the write must fail with the connection's error, as a
// signal would end the engine before it could report its own status.
TEST_F(MessageOutput, AWriteToAClosedConnectionFailsWithoutASignal)
{
    kd_test::ScratchDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Its own sending side shut: the kernel's answer to a send is EPIPE at
    // once, with no wait on the peer.
    ASSERT_EQ(shutdown(fds[0], SHUT_WR), 0);
    int err = 0, n = 0;
    {
        // With the default action a SIGPIPE would end the test process, so reaching the checks
        // below proves that the write raised none. The block keeps this setting to the one write.
        kd_test::SignalDisposition pipe(SIGPIPE, SIG_DFL);
        ASSERT_TRUE(pipe.ok());
        n = cvio__write(fds[0], "abc", 3, &err);
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, 10054); // the connection reset, as EPIPE is shown
    close(fds[0]);
    close(fds[1]);
}

} // namespace
