/*
 * Checks where terminal output goes and where input comes from: the standard streams, sockets that
 * replace them, or routines supplied by the caller. Console tests capture the streams, socket
 * tests read the far end of a socket pair, and callback tests record their arguments in globals.
 * For the system log, a datagram socket named in the environment takes the logger's place, and
 * each record's header is checked before its text. Replacement openlog and closelog functions show
 * whether the program's own log identity is disturbed.
 */
#include "platform/logs/terminal_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "platform/processes/program_manager.h"
#include "testsupport/scratch_dir.h"

// The program's own system-log ident, as this test program's openlog and
// closelog (which stand in for the C library's) keep it.
namespace
{
std::string g_program_ident = "(none)";
int g_openlog_calls = 0;
int g_closelog_calls = 0;
} // namespace

// C linkage gives this the library function's own symbol name, so calls in this program arrive
// here. It only counts and copies the ident; nothing is opened.
extern "C" void openlog(const char *ident, int, int)
{
    ++g_openlog_calls;
    g_program_ident = ident != nullptr ? ident : "";
}

extern "C" void closelog(void)
{
    ++g_closelog_calls;
    g_program_ident = "(none)";
}

namespace
{

// The program module supplies the name used in log records, so it starts before the output module
// and ends after it.
class TerminalOutput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_GT(pr__init(), 0);
        ASSERT_GT(tio__init(), 0);
    }
    void TearDown() override
    {
        tio__term();
        pr__term();
    }
};

// Makes one read without waiting, so "nothing there", a closed peer and an error all give an empty
// string. On a stream it takes what has arrived, up to 8192 bytes; on a datagram socket it takes
// exactly one record.
std::string recv_all(int fd)
{
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Levels 2, 3 and 5 go to standard output. The others, including those below 0 and above 7, go to
// standard error, so an odd level is still shown.
TEST_F(TerminalOutput, EachLevelGoesToItsStream)
{
    struct Case {
        int level;
        bool to_stdout;
    } cases[] = {{-1, false}, {0, false}, {1, false}, {2, true}, {3, true},
                 {5, true},   {6, false}, {7, false}, {9, false}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tio__printf(c.level, "level %d\n", c.level);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = "level " + std::to_string(c.level) + "\n";
        EXPECT_EQ(out, c.to_stdout ? want : "") << c.level;
        EXPECT_EQ(err, c.to_stdout ? "" : want) << c.level;
    }
}

// A prefix is only passed on to a write routine. On the console the message appears alone.
TEST_F(TerminalOutput, Write2DropsThePrefixWithoutARoutine)
{
    testing::internal::CaptureStderr();
    tio__printf2(7, "pfx: ", "bad %s\n", "thing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad thing\n");
}

TEST_F(TerminalOutput, SocketsReplaceTheConsole)
{
    int out[2], err[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, err), 0);

    // With only the output socket set, it takes level 1 messages too. Once the error socket is set
    // they move there, and the empty read further down shows that no copy is left behind.
    tio__set_stdout(out[0]);
    tio__printf(3, "three\n");
    EXPECT_EQ(recv_all(out[1]), "three\n");
    tio__printf(1, "one\n");
    EXPECT_EQ(recv_all(out[1]), "one\n");

    tio__set_stderr(err[0]);
    tio__printf(1, "one again\n");
    EXPECT_EQ(recv_all(err[1]), "one again\n");
    EXPECT_EQ(recv_all(out[1]), "");
    tio__printf(3, "three again\n");
    EXPECT_EQ(recv_all(out[1]), "three again\n");

    // Reading takes what arrives on the output socket; a closed peer is the end.
    ASSERT_EQ(send(out[1], "typed", 5, 0), 5);
    char buf[16];
    // Reading uses the same socket as output. The text is compared by the returned length and not
    // as a C string.
    EXPECT_EQ(tio__rd_raw(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "typed");
    close(out[1]);
    EXPECT_EQ(tio__rd_raw(buf, sizeof buf), 0);
    // At the end of input the buffer holds 0xFF and a zero byte. The cast is needed because a
    // signed char would turn 0xFF into -1.
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xFF);
    EXPECT_EQ(buf[1], '\0');
    // out[1] is left out, as it was closed above to bring about the end of input.
    for (int fd : {out[0], err[0], err[1]})
        close(fd);
}

std::vector<std::string> g_lines;
std::vector<int> g_terminal_levels;

// A null prefix is replaced by a visible word, because a std::string can't be built from null. The
// tests look for 42 as the result of the print call, which shows that the routine's return value
// is passed through.
int capture_write(int level, const char *prefix, const char *text)
{
    g_terminal_levels.push_back(level);
    g_lines.push_back(std::string(prefix ? prefix : "<null>") + "|" + text);
    return 42;
}

// Adds the level to its result, so the caller can tell which level arrived: tio__read gives 100
// and so passes level 0, while tio__read2 with 5 gives 105.
int fixed_read(int level, char *buf, int size)
{
    snprintf(buf, static_cast<size_t>(size), "answer");
    return 100 + level;
}

// Each call to tio__set_callback returns the address installed before, or null if there was none,
// so a caller can put the earlier routines back. The structs are static because they are used by
// address.
TEST_F(TerminalOutput, RoutinesTakeOverAndCanBeRestored)
{
    static const tio__callbacks first = {capture_write, fixed_read};
    static const tio__callbacks second = {capture_write, nullptr};
    EXPECT_EQ(tio__set_callback(&first), nullptr);
    g_lines.clear();
    g_terminal_levels.clear();
    EXPECT_EQ(tio__printf(6, "w%d", 1), 42);
    EXPECT_EQ(tio__printf2(4, "p: ", "w%d", 2), 42);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "<null>|w1");
    EXPECT_EQ(g_lines[1], "p: |w2");
    EXPECT_EQ(g_terminal_levels[0], 6);

    char buf[16];
    EXPECT_EQ(tio__read(buf, sizeof buf), 100);
    EXPECT_EQ(tio__read2(5, buf, sizeof buf), 105);
    EXPECT_STREQ(buf, "answer");

    EXPECT_EQ(tio__set_callback(&second), &first);
    EXPECT_EQ(tio__set_callback(nullptr), &second);
}

TEST_F(TerminalOutput, LongMessagesAreCutAt2047Characters)
{
    static const tio__callbacks cb = {capture_write, nullptr};
    tio__set_callback(&cb);
    g_lines.clear();
    std::string big(3000, 'x');
    // The 3000 characters reach the routine in a single call, cut to 2047; the rest is dropped,
    // not sent as a second piece.
    tio__printf(3, "%s", big.c_str());
    tio__set_callback(nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "<null>|" + std::string(2047, 'x'));
}

// /dev/null is at its end from the first read. The buffer begins full of letters, so the marker
// can only have come from the call.
TEST_F(TerminalOutput, ReadingAtTheEndOfInputGivesTheEndMarker)
{
    ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(tio__rd_raw(buf, sizeof buf), 0);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xFF);
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(tio__read2(3, buf, sizeof buf), 0);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xFF);
}

TEST_F(TerminalOutput, ReadingALineFromStandardInput)
{
    // A writable array, because mkstemp puts the real name over the six X's.
    char path[] = "/tmp/kd_tio_inXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "first line\nsecond\n", 18), 18);
    close(fd);
    ASSERT_NE(freopen(path, "r", stdin), nullptr);
    // The name can go at once: the open stream keeps the file's data until it is closed.
    unlink(path);
    char buf[64];
    // The count includes the line feed, which stays in the buffer: 11 for "first line\n" and 7 for
    // "second\n", together the 18 bytes written.
    EXPECT_EQ(tio__rd_raw(buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "first line\n");
    EXPECT_EQ(tio__read(buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "second\n");
}

// A datagram socket standing in for the system logger.
class SyslogSink : public TerminalOutput
{
  protected:
    // The socket is bound before its path goes into the environment, so a record sent from then on
    // has somewhere to go.
    void SetUp() override
    {
        TerminalOutput::SetUp();
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/log";
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        setenv("KDSYSLOG_SOCKET", path_.c_str(), 1);
    }
    // Removes the variable first, so later tests are not directed to a socket that is gone.
    void TearDown() override
    {
        unsetenv("KDSYSLOG_SOCKET");
        close(fd_);
        TerminalOutput::TearDown();
    }
    std::string next_record() { return recv_all(fd_); }

    kd_test::ScratchDir scratch_;
    std::string dir_ = scratch_.path(), path_;
    int fd_ = -1;
};

// "<PRI>Mmm dd hh:mm:ss Keldrin[pid]: " followed by the record text.
std::string record_text(const std::string &rec, int *pri)
{
    *pri = -1;
    // Every malformed record gives an empty text, which the callers' comparisons then reject. pri
    // stays -1 only when the leading "<" is missing.
    if (rec.empty() || rec[0] != '<') return "";
    *pri = atoi(rec.c_str() + 1);
    std::string head = " Keldrin[" + std::to_string(getpid()) + "]: ";
    size_t at = rec.find(head);
    // One character past ">" starts the time, which is 15 long, so the head must begin 16 after
    // ">". In "<28>Jan  5 10:00:00 Keldrin[" the ">" is at 3 and the head at 19.
    if (at == std::string::npos || at != rec.find('>') + 16) return "";
    return rec.substr(at + head.size());
}

// The priority joins facility and severity, here 24 | 4 = 28. The directory does not matter to the
// category, and the line feed at the end of the message is removed.
TEST_F(SyslogSink, WarningFromTheServiceDaemon)
{
    int err = 0;
    ASSERT_TRUE(pr__register_arg0("/opt/keldrin/bin/kdserviced", &err));
    EXPECT_EQ(tio__printf_to_syslog(6, "tape %s is full\n", "T01"), 1);
    int pri;
    std::string text = record_text(next_record(), &pri);
    EXPECT_EQ(pri, LOG_DAEMON | LOG_WARNING);
    EXPECT_EQ(text, "category 4, event 101: tape T01 is full");
}

// Severity and event go together: 100 for information, 101 for a warning, 102 for an error. Levels
// 0, 3 and 5 are information, 6 is a warning, and -3, 7 and 8 are errors. The program name may
// have text before or after it, as in "my-kdnotify" and "kdexec.bin", and an unknown one gives
// category 0.
TEST_F(SyslogSink, LevelsAndProgramsChooseSeverityEventAndCategory)
{
    struct Case {
        const char *program;
        int level;
        int severity;
        const char *text;
    } cases[] = {
        {"/x/kdtar", -3, LOG_ERR, "category 1, event 102: m"},
        {"/x/kdtar", 0, LOG_INFO, "category 1, event 100: m"},
        {"/x/kdrestore", 5, LOG_INFO, "category 2, event 100: m"},
        {"/x/kdexec.bin", 6, LOG_WARNING, "category 3, event 101: m"},
        {"/x/my-kdnotify", 7, LOG_ERR, "category 5, event 102: m"},
        {"/x/kdscheduled", 3, LOG_INFO, "category 6, event 100: m"},
        {"/x/kdrobotd", 3, LOG_INFO, "category 7, event 100: m"},
        {"/x/kdixd", 8, LOG_ERR, "category 8, event 102: m"},
        {"/x/kdtool", 3, LOG_INFO, "category 9, event 100: m"},
        {"/x/other", 6, LOG_WARNING, "category 0, event 101: m"},
        // A name holding two program names takes the first of the list.
        {"/x/kdtool-kdtar", 3, LOG_INFO, "category 1, event 100: m"},
    };
    for (const Case &c : cases) {
        int err = 0;
        ASSERT_TRUE(pr__register_arg0(c.program, &err));
        tio__printf_to_syslog(c.level, "m");
        int pri;
        std::string text = record_text(next_record(), &pri);
        EXPECT_EQ(pri, LOG_DAEMON | c.severity) << c.program << " " << c.level;
        EXPECT_EQ(text, c.text) << c.program << " " << c.level;
    }
}

TEST_F(SyslogSink, RecordsFromManyThreadsAllCarryTheIdent)
{
    constexpr int kThreads = 4, kEach = 100;
    std::atomic<int> bad{0};
    // Starts before the writers, so the socket's limited queue is emptied while they send.
    std::thread reader([&] {
        for (int got = 0; got < kThreads * kEach; ++got) {
            pollfd p{fd_, POLLIN, 0};
            // Waits up to 20 seconds for a record, so a lost one ends the test instead of hanging
            // it. The missing records are all counted as bad: stopping after 390 of 400 adds 10.
            if (poll(&p, 1, 20000) != 1) {
                bad += kThreads * kEach - got;
                return;
            }
            int pri;
            if (record_text(next_record(), &pri).find("event 100: from a thread") ==
                std::string::npos)
                ++bad;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([] {
            // kEach is a compile-time constant, so the lambda can use it without capturing it.
            for (int i = 0; i < kEach; ++i)
                tio__printf_to_syslog(3, "from a thread");
        });
    for (auto &w : writers)
        w.join();
    reader.join();
    // Read only after the reader has been joined, when its count is final.
    EXPECT_EQ(bad, 0);
}

// A thread that set up terminal output alone has no program name to give.
TEST_F(SyslogSink, AThreadWithoutTheProgramModuleIsNamelessAndQuiet)
{
    int err = 0;
    // Registered in this thread only. The record sent from the other thread still has category 0,
    // so the name does not carry over to a thread that has not started the program module.
    ASSERT_TRUE(pr__register_arg0("/x/kdtar", &err));
    int rc = 0;
    // Catches anything the lookup might print about the module that was not started; the thread
    // must send its record without a word on standard output.
    testing::internal::CaptureStdout();
    std::thread([&] {
        tio__init();
        rc = tio__printf_to_syslog(3, "m");
        tio__term();
    }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rc, 1);
    int pri;
    EXPECT_EQ(record_text(next_record(), &pri), "category 0, event 100: m");
}

// Exactly one line feed is taken off the end, so the second one is still in the record.
TEST_F(SyslogSink, UnknownProgramHasCategoryZeroAndOnlyOneLineFeedGoes)
{
    tio__printf_to_syslog(3, "two\n\n");
    int pri;
    EXPECT_EQ(record_text(next_record(), &pri), "category 0, event 100: two\n");
}

// Nothing is bound at this path, so the record can't be delivered and the call reports it with 0.
TEST_F(TerminalOutput, MissingSyslogSinkIsAFailure)
{
    setenv("KDSYSLOG_SOCKET", "/nonexistent/kd/log", 1);
    EXPECT_EQ(tio__printf_to_syslog(3, "lost"), 0);
}

// Whether the system logger at path takes a datagram.
bool logger_listens(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    // Connecting a datagram socket sends nothing. It fails when no socket is bound at the path,
    // which makes it a test without side effects in the log.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST_F(TerminalOutput, TheProgramsOwnSyslogIdentStaysAndTheResultSaysWhetherTheRecordWent)
{
    // The test above leaves the variable set to a dead path; without it the record goes to the
    // system's own logger.
    unsetenv("KDSYSLOG_SOCKET");
    openlog("someprogram", LOG_PID, LOG_USER);
    // Whether a logger runs depends on the machine, so the expected result is worked out here
    // instead of being fixed.
    int want = logger_listens("/dev/log") ? 1 : 0;
    EXPECT_EQ(tio__printf_to_syslog(3, "kd test record: the program's ident stays"), want);
    EXPECT_EQ(g_program_ident, "someprogram");
    // The single call is the one made in this test. The counts cover the whole process, so they
    // also show that no earlier record went through openlog or closelog.
    EXPECT_EQ(g_openlog_calls, 1);
    EXPECT_EQ(g_closelog_calls, 0);
}

} // namespace
