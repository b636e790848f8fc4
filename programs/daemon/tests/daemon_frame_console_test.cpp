// The operator console on a pseudo-terminal: the common words, quitting
// when quiescent and at once, and the timezone reset time.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/wait.h>

#include "core/testsupport/raw_peer.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// The SMTP sink: argv[0] its mode, argv[1] its directory.
KD_TEST_HELPER(frame_smtp_sink)
{
    return kd_test::run_smtp_sink(argv[0], argv[1]);
}

using kd_test::FrameDaemon;

class DaemonFrameConsole : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
        ASSERT_TRUE(daemon.start(inst, FrameDaemon::kTerminal));
        ASSERT_TRUE(daemon.shows("kdframetestd> ")) << daemon.seen();
    }
    // On a terminal the log's copy on standard error names the port.
    int port()
    {
        const std::string &s = daemon.seen();
        size_t at = s.find("listening for requests on port ");
        return at == std::string::npos ? 0 : std::atoi(s.c_str() + at + 31);
    }
    // Types a word and waits for what it prints, then for the next prompt.
    bool says(const std::string &word, const std::string &text)
    {
        size_t before = daemon.seen().size();
        if (!daemon.type(word) || !daemon.shows(text, 20000, before)) return false;
        size_t at = daemon.seen().find(text, before);
        return daemon.shows("kdframetestd> ", 20000, at + (text == "kdframetestd> " ? 0 : 1));
    }
    static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    FrameDaemon daemon;
};

TEST_F(DaemonFrameConsole, CommonWords)
{
    struct Case {
        const char *word;
        const char *says;
    } cases[] = {
        {"xyz", "invalid command \"xyz\""},
        {"level loud", "bad log display level"},
        {"level", "log level is set to note"},
        {"level debug1", "kdframetestd> "},
        {"level", "log level is set to debug1"},
        {"wdog abc", "timer interval requires decimal number of ms"},
        {"wdog", "timer interval is 60000 ms"},
        {"wdog 5000", "kdframetestd> "},
        {"wdog", "timer interval is 5000 ms"},
        {"conn", "No connections."},
        {"dump", "fds in use."},
        {"time", "UTC   system clock"},
        {"ev", "watchdog timer"},
        {"help", "quit once no client is left"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(says(c.word, c.says)) << c.word << "\n" << daemon.seen();
    // Console answers on a terminal go to the terminal only.
    EXPECT_EQ(daemon.log().find("No connections."), std::string::npos);
}

// q with a client connected says why the daemon stays; it ends when the
// client leaves. Q ends it at once.
TEST_F(DaemonFrameConsole, QuitWhenQuiescentAndAtOnce)
{
    ASSERT_NE(port(), 0) << daemon.seen();
    kd_test::RawPeer client;
    ASSERT_TRUE(client.connect(port()) && client.handshake());
    EXPECT_TRUE(says("conn", "root. (0.0)")) << daemon.seen();
    ASSERT_TRUE(daemon.type("q"));
    EXPECT_TRUE(daemon.shows("kdframetestd will quit when last client disconnects and backups"));
    EXPECT_TRUE(daemon.shows("now in progress (if any) complete"));
    client.close();
    EXPECT_EQ(exit_code(daemon.wait_exit()), DMN_EXIT_OK) << daemon.seen();

    FrameDaemon second;
    ASSERT_TRUE(second.start(inst, FrameDaemon::kTerminal));
    ASSERT_TRUE(second.shows("kdframetestd> ")) << second.seen();
    size_t at = second.seen().find("listening for requests on port ");
    ASSERT_NE(at, std::string::npos);
    kd_test::RawPeer other;
    ASSERT_TRUE(other.connect(std::atoi(second.seen().c_str() + at + 31)));
    ASSERT_TRUE(second.type("Q"));
    EXPECT_EQ(exit_code(second.wait_exit()), DMN_EXIT_OK) << second.seen();
}

// The daemon ends without its exit handlers: a mail it queued is still
// delivered by a server that answers only once the daemon is ending.
TEST_F(DaemonFrameConsole, AMailQueuedBeforeTheEndIsDelivered)
{
    kd_test::ScratchDir sink_dir;
    kd_test::HelperProcess sink;
    ASSERT_TRUE(sink.start("frame_smtp_sink", {"held", sink_dir.path()}));
    ASSERT_TRUE(sink.wait_ready());
    EXPECT_TRUE(says("mail " + kd_test::read_file(sink_dir / "port"), "mail queued"))
        << daemon.seen();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_TRUE(daemon.shows("leaving")) << daemon.seen();
    ASSERT_TRUE(kd_test::release_smtp_sink(sink_dir.path()));
    EXPECT_EQ(exit_code(daemon.wait_exit()), DMN_EXIT_OK) << daemon.seen();
    const std::string got = kd_test::read_file(sink_dir / "record");
    EXPECT_NE(got.find("Subject: queued before the end\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\n.\nQUIT\n"), std::string::npos) << got;
}

// Library output through the terminal calls lands in the log at the mapped
// level, kept or dropped by the daemon's level, and as text.
TEST_F(DaemonFrameConsole, LibraryOutputByLevel)
{
    struct Case {
        const char *level;
        int terminal;
        bool kept;
    } cases[] = {
        {"debug2", 0, true}, {"debug1", 0, false}, {"debug1", 1, true}, {"note", 1, false},
        {"note", 2, true},   {"info", 2, false},   {"info", 3, true},   {"info", 5, true},
        {"warn", 5, false},  {"warn", 6, true},    {"error", 6, false}, {"error", 7, true},
        {"error", 42, true}, {"fatal", 7, false},  {"fatal", 8, true},  {"fatal", 9, true},
    };
    int i = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(says(std::string("level ") + c.level, "kdframetestd> "));
        ASSERT_TRUE(
            says("tio " + std::to_string(c.terminal) + " mark" + std::to_string(i++) + "%s%n.",
                 "kdframetestd> "));
    }
    ASSERT_TRUE(says("tio 9 sentinel", "kdframetestd> "));
    ASSERT_TRUE(daemon.log_shows("sentinel"));
    std::string log = daemon.log();
    i = 0;
    for (const Case &c : cases) {
        std::string mark = "mark" + std::to_string(i++) + "%s%n.";
        EXPECT_EQ(log.find(mark) != std::string::npos, c.kept) << c.level << " " << c.terminal;
    }
}

// A fault leaves the process state in the log (the sanitizers report
// faults themselves in their builds).
TEST_F(DaemonFrameConsole, FaultDumpsTheStateIntoTheLog)
{
#ifdef KD_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizers take faults";
#endif
    size_t before = daemon.log().size();
    ASSERT_TRUE(daemon.type("fault"));
    int status = daemon.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_GT(daemon.log().size(), before + 200) << daemon.log();
}

// A running daemon takes its reset time of day from CVTZTIME at start: a
// good one as it stands, one out of range as 02:00.
TEST(DaemonFrameTimezoneSetting, TheRunningDaemonResetsAtTheSetTime)
{
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    struct Case {
        const char *setting;
        const char *at;
    } cases[] = {{"2330", ".23:30:00 "}, {"2360", ".02:00:00 "}, {"abc", ".02:00:00 "}};
    for (const Case &c : cases) {
        FrameDaemon daemon;
        ASSERT_TRUE(daemon.start(inst, FrameDaemon::kTerminal, {"0"},
                                 {std::string("CVTZTIME=") + c.setting}));
        ASSERT_TRUE(daemon.shows("kdframetestd> ")) << daemon.seen();
        size_t before = daemon.seen().size();
        ASSERT_TRUE(daemon.type("time"));
        ASSERT_TRUE(daemon.shows("next timezone reset", 20000, before)) << daemon.seen();
        std::string shown = daemon.seen().substr(before);
        size_t line = shown.find("next timezone reset");
        size_t start = shown.rfind('\n', line);
        std::string text = shown.substr(start + 1, line - start - 1);
        EXPECT_NE(text.find(c.at), std::string::npos) << c.setting << ": " << text;
        ASSERT_TRUE(daemon.type("Q"));
        daemon.wait_exit();
    }
}

// Once its prune time has come the watchdog drops the lines older than the
// logs policy keeps (seven days by default) and keeps the rest.
TEST(DaemonFrameLogPrune, TheWatchdogPrunesToTheRetainTime)
{
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    ASSERT_TRUE(kd_test::make_administrative_server(inst));
    kd_test::write_file(inst.temp + "/kdframetestd.log",
                        "2020/01/02.03:04:05 a line of long ago\n");
    FrameDaemon daemon;
    ASSERT_TRUE(daemon.start(inst, FrameDaemon::kTerminal, {"-d", "0"},
                             {"KDFRAMETEST_PRUNE=0", "KDFRAMETEST_IDENTITY=1"}));
    ASSERT_TRUE(daemon.shows("kdframetestd> ")) << daemon.seen();
    // The next watchdog tick at once.
    ASSERT_TRUE(daemon.type("wdog 100"));
    ASSERT_TRUE(daemon.log_shows("pruned log file")) << daemon.log();
    std::string log = daemon.log();
    EXPECT_EQ(log.find("long ago"), std::string::npos) << log;
    EXPECT_NE(log.find("listening for requests"), std::string::npos) << log;
    EXPECT_EQ(log.find("trouble pruning log file"), std::string::npos) << log;
}

TEST(DaemonFrameTimezone, ResetTimeOfDay)
{
    struct Case {
        const char *value;
        int hhmm;
    } cases[] = {{"2360", 200}, {"1275", 200},  {"abc", 200},  {nullptr, 200}, {"", 200},
                 {"0000", 0},   {"2359", 2359}, {"0130", 130}, {"12345", 200}, {"-100", 200}};
    for (const Case &c : cases)
        EXPECT_EQ(dmn__tz_reset_hhmm(c.value), c.hhmm) << (c.value ? c.value : "(unset)");
}

TEST(DaemonFrameTimezone, NextResetTodayOrTomorrow)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-03-10 00:00:00 UTC.
    const time_t midnight = 1773100800;
    struct Case {
        int now_offset; // seconds after midnight
        int hhmm;
        int reset_offset;
    } cases[] = {
        {3600, 200, 7200},         // 01:00, reset 02:00 today
        {7200, 200, 86400 + 7200}, // 02:00 itself: tomorrow
        {7259, 201, 7260},         // 02:00:59 is before 02:01
        {30, 0, 86400},            // just after midnight: tomorrow's
        {86399, 0, 86400},         // 23:59:59: the coming midnight
        {3 * 3600, 0, 86400},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dmn__next_tz_reset(midnight + c.now_offset, c.hhmm), midnight + c.reset_offset)
            << c.now_offset << " " << c.hhmm;
}

} // namespace
