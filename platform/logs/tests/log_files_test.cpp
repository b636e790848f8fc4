/*
 * Checks log writing, pruning and tail copying through the log__ calls, working on real files in a
 * scratch directory. A test opens a handle on the fixture's path, writes lines or plants text with
 * hand-made stamps, then reads the file back and compares. The time zone is set to UTC before the
 * modules start, so local and universal seconds agree and expected stamps can be worked out.
 * Results that depend on the moment of the call are bracketed by clock readings taken before and
 * after it. Pruning tests build their stamps from a past hour, because a time-only line takes its
 * date from the dated line above it.
 */
#include "platform/logs/log_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"
#include "platform/time/time_calendar.h"

namespace
{

// Gives each test a new directory and started log and time modules. The handles live in the log
// module, not in the fixture, so TearDown has to close them by number.
class LogFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Local time is UTC here, so expected stamps follow from time().
        setenv("TZ", "UTC", 1);
        // The C library reads TZ again here. This comes before the two modules start, so neither
        // can see the old zone.
        tzset();
        ASSERT_GT(log__init(), 0);
        ASSERT_GT(ti__init(), 0);
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/kd.log";
    }
    // Closes every slot number from 0 to 7, whether open or not. Closing an unused slot merely
    // returns 0 with an error code, which is ignored here. The modules then end in the reverse of
    // their starting order.
    void TearDown() override
    {
        int err;
        for (int h = 0; h < 8; ++h)
            log__close(h, &err);
        ti__term();
        log__term();
    }

    // Opening succeeds even when the file can't be created, as the missing directory test relies
    // on. File errors come out at the first write or pruning instead.
    int open_log()
    {
        int h = -1, err = -1;
        EXPECT_EQ(log__open(path_.c_str(), &h, &err), 1);
        EXPECT_EQ(err, 0);
        return h;
    }

    std::string contents() const { return kd_test::read_file(path_); }
    void set_contents(const std::string &text) const { kd_test::write_file(path_, text); }

    // Splits the file at line feeds and drops them. A final line without a feed still counts,
    // while a feed at the very end adds no empty line, so "a\nb\n" and "a\nb" both give two
    // entries.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(contents());
        std::string l;
        while (std::getline(in, l))
            out.push_back(l);
        return out;
    }

    // Must stay above dir_, whose initializer calls scratch_.path(): members are initialized in
    // the order they are declared. path_ stays empty until SetUp fills it.
    kd_test::ScratchDir scratch_;
    std::string dir_ = scratch_.path(), path_;
};

// A full stamp is 19 characters, as in "2024/01/02.03:04:05". The short form puts 11 spaces in
// place of the date and its dot, so the times line up in one column.
const char kFull[] = R"(\d{4}/\d\d/\d\d\.\d\d:\d\d:\d\d)";
const char kTime[] = R"( {11}\d\d:\d\d:\d\d)";

// Numbers the hours of the year, so two readings differ when the hour or the day has turned: day 1
// at 05h gives 1 * 24 + 5 = 29. The value is only compared for equality.
int hour_now()
{
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    return tm.tm_yday * 24 + tm.tm_hour;
}

TEST_F(LogFiles, FirstLineFullDateThenTimeOnly)
{
    int h = open_log();
    // The two readings enclose both writes. If they match, no hour began between the lines and the
    // second must carry the time alone; if not, that check is skipped.
    int before = hour_now();
    EXPECT_EQ(log__write(h, 0, 0, 0, 0, "first %d", 1), 1);
    EXPECT_EQ(log__write(h, 0, 0, 0, 0, "second"), 1);
    int after = hour_now();
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kFull) + " first 1"))) << l[0];
    if (before != after) GTEST_SKIP() << "the hour changed between the two lines";
    EXPECT_TRUE(std::regex_match(l[1], std::regex(std::string(kTime) + " second"))) << l[1];

    // The date matches the clock.
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char date[16];
    strftime(date, sizeof date, "%Y/%m/%d", &tm);
    // The first ten characters are the date, ahead of the dot that separates it from the time.
    EXPECT_EQ(l[0].substr(0, 10), date);
}

// LOG_OPT_FULL_DATE puts the date on "b" too, although "a" was stamped just before it. The
// optional parts keep a fixed order: stamp, milliseconds, process id in brackets, text.
TEST_F(LogFiles, OptionsForDateMillisecondsAndProcessId)
{
    const unsigned int kStampAll = LOG_OPT_PID | LOG_OPT_MSEC | LOG_OPT_FULL_DATE;
    int h = open_log();
    int err;
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(log__write(h, 0, 0, kStampAll, 0, "a"), 1);
    EXPECT_EQ(log__write(h, 0, 0, kStampAll, 0, "b"), 1);
    // A subprocess id joins the process id inside the brackets, so process 500 would show as
    // [500->77].
    ASSERT_EQ(log__set_subprocess_id(h, 77, &err), 1);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_PID | LOG_OPT_FULL_DATE, 0, "c"), 1);
    ASSERT_EQ(log__set_subprocess_id(h, 0, &err), 1);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_MSEC | LOG_OPT_FULL_DATE, 0, "d"), 1);
    auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    std::string ms = R"(\.\d{3})";
    EXPECT_TRUE(std::regex_match(l[0], std::regex(kFull + ms + " \\[" + pid + "\\] a"))) << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(kFull + ms + " \\[" + pid + "\\] b"))) << l[1];
    EXPECT_TRUE(std::regex_match(l[2], std::regex(kFull + std::string(" \\[") + pid + "->77\\] c")))
        << l[2];
    EXPECT_TRUE(std::regex_match(l[3], std::regex(kFull + ms + " d"))) << l[3];
}

TEST_F(LogFiles, ContinuationRawAndErrorTexts)
{
    // The file is still empty, so the first continuation line gets a full stamp all the same. The
    // second has a line to continue and gets a single space instead.
    int h = open_log();
    int err;
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_CONTINUATION, 0, "one"), 1);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_CONTINUATION, 0, "two"), 1);
    // Raw writes add neither stamp nor line end, so these three calls build one line: the text,
    // then the message for the error code, then the line feed. A null format is allowed when an
    // error code supplies the text.
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_RAW, 0, "raw|"), 1);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_RAW, LOG_ERR_TOO_MANY, nullptr), 1);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_RAW, 0, "\n"), 1);
    // The default options never keep continuation mode.
    ASSERT_EQ(log__set_default_options(h, LOG_OPT_CONTINUATION | LOG_OPT_FULL_DATE, &err), 1);
    unsigned int opts = 0;
    ASSERT_EQ(log__get_default_options(h, &opts, &err), 1);
    EXPECT_EQ(opts, static_cast<unsigned int>(LOG_OPT_FULL_DATE));
    // No options are passed, and the line comes out with the full date that the defaults now ask
    // for.
    EXPECT_EQ(log__write(h, 0, 0, 0, LOG_ERR_NOT_OPEN, nullptr), 1);
    auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kFull) + " one"))) << l[0];
    EXPECT_EQ(l[1], " two");
    EXPECT_EQ(l[2], "raw|too many log files open (ZID log file manager)");
    EXPECT_TRUE(std::regex_match(
        l[3], std::regex(std::string(kFull) + " log file not open \\(ZID log file manager\\)")))
        << l[3];
}

// When a write has both text and an error code, the code's message follows the text after " - ".
// The continuation line still starts with one space.
TEST_F(LogFiles, ContinuationLineCarriesTheErrorAfterADash)
{
    int h = open_log();
    log__write(h, 0, 0, LOG_OPT_CONTINUATION, 0, "one");
    log__write(h, 0, 0, LOG_OPT_CONTINUATION, LOG_ERR_BAD_HANDLE, "failed %s", "x");
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], " failed x - invalid log handle (ZID log file manager)");
}

// There are eight slots, numbered 0 to 7 and handed out lowest first. Several handles may name the
// same path, so one file is enough to fill them all.
TEST_F(LogFiles, NinthOpenAndBadHandles)
{
    int h, err;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(log__open(path_.c_str(), &h, &err), 1);
        EXPECT_EQ(h, i);
    }
    EXPECT_EQ(log__open(path_.c_str(), &h, &err), 0);
    EXPECT_EQ(err, LOG_ERR_TOO_MANY);
    // A freed slot is the next one taken.
    ASSERT_EQ(log__close(3, &err), 1);
    ASSERT_EQ(log__open(path_.c_str(), &h, &err), 1);
    EXPECT_EQ(h, 3);

    // 8 is one past the last slot and -1 one before the first. Both are outside the range and give
    // LOG_ERR_BAD_HANDLE, unlike a valid number whose slot is closed, which gives LOG_ERR_NOT_OPEN
    // further down.
    struct Case {
        int handle;
        int code;
    } cases[] = {{8, LOG_ERR_BAD_HANDLE}, {-1, LOG_ERR_BAD_HANDLE}};
    for (const Case &c : cases) {
        unsigned int opts;
        int code;
        EXPECT_EQ(log__close(c.handle, &err), 0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(log__get_default_options(c.handle, &opts, &err), 0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(log__get_last_error(c.handle, &code, &err), 0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(log__prune(c.handle, TI_DAYS, 1, &code, &err), 0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(log__write(c.handle, 0, 0, 0, 0, "x"), 0);
    }
    ASSERT_EQ(log__close(5, &err), 1);
    EXPECT_EQ(log__close(5, &err), 0);
    EXPECT_EQ(err, LOG_ERR_NOT_OPEN);
    // The refused writes left nothing behind.
    EXPECT_TRUE(contents().empty());
}

// The file and standard error are served separately. The write returns 0 because the file failed,
// yet the copy still goes out, without a stamp and with a line feed added. The system's error code
// stays with the handle for log__get_last_error.
TEST_F(LogFiles, OpenFailureKeepsTheErrorAndStillReachesStandardError)
{
    path_ = dir_ + "/missing/kd.log";
    int h = open_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_STDERR, 0, "lost line"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost line\n");
    int code = 0, err;
    ASSERT_EQ(log__get_last_error(h, &code, &err), 1);
    EXPECT_EQ(code, ENOENT);
}

TEST_F(LogFiles, AnotherWriterHoldingTheLogMakesTheLineFail)
{
    // Creates the file first, since the open() below has no O_CREAT.
    set_contents("");
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // An open file description lock belongs to this descriptor and not to the process, so it
    // conflicts with the log's own lock even though both are in one process. An ordinary record
    // lock would not conflict here. The zeroed l_len stretches the lock to the end of the file,
    // and l_pid must be zero for this command.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
    int h = open_log();
    EXPECT_EQ(log__write(h, 0, 0, 0, 0, "refused"), 0);
    int code = 0, err;
    ASSERT_EQ(log__get_last_error(h, &code, &err), 1);
    EXPECT_EQ(code, EAGAIN);
    int prune_err = 0;
    // Pruning reports the held lock at once with -1 and EAGAIN; it does not wait for the other
    // writer.
    EXPECT_EQ(log__prune_int(h, 100000, &prune_err), -1);
    EXPECT_EQ(prune_err, EAGAIN);
    // Closing the only descriptor of that open file drops the lock, and the same log handle works
    // again without being reopened.
    close(fd);
    EXPECT_EQ(log__write(h, 0, 0, 0, 0, "accepted"), 1);
    EXPECT_EQ(lines().size(), 1u);
}

// A program the daemon starts while its log is open: it only waits.
KD_TEST_HELPER(idle_child)
{
    // Reports first, because pause() comes back only after a signal handler has run.
    kd_test::helper_ready();
    pause();
    return 0;
}

// A lock tied to an open file lasts as long as any process holds a copy of the descriptor. If the
// child inherited the log's descriptor, such a lock would outlive the close in this process and
// block the pruning and the write that follow.
TEST_F(LogFiles, AChildStartedWhileTheLogIsOpenDoesNotHoldIt)
{
    int h = open_log();
    int err = 0;
    // LOG_OPT_KEEP_OPEN leaves the file open after the write, so there is a descriptor that could
    // be inherited when the child starts.
    ASSERT_EQ(log__write(h, 0, 0, LOG_OPT_KEEP_OPEN, 0, "before the child"), 1);
    kd_test::HelperProcess child;
    ASSERT_TRUE(child.start("idle_child"));
    ASSERT_TRUE(child.wait_ready());
    // Pruning reopens the file and takes the lock again; the writer after it too.
    EXPECT_EQ(log__prune_int(h, 0, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_KEEP_OPEN | LOG_OPT_FLUSH, 0, "after the child"), 1);
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[1].find("after the child"), std::string::npos);
}

TEST_F(LogFiles, StandardErrorOnlyAndCallback)
{
    int h = open_log();
    testing::internal::CaptureStderr();
    // With LOG_OPT_NO_FILE the copy on standard error is the whole job, and the call counts as a
    // success. LOG_OPT_RAW keeps the line feed off the copy.
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_RAW | LOG_OPT_NO_FILE | LOG_OPT_STDERR, 0, "copy"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy");
    EXPECT_TRUE(contents().empty());

    // Static, so that the routine below can reach it without capturing anything; a lambda with a
    // capture would not convert to a plain function pointer. It outlives the test, hence the
    // clear().
    static std::vector<std::string> got;
    got.clear();
    int err;
    auto routine = [](int op, const char *line, int cutoff, void *arg, int *e) -> int {
        EXPECT_EQ(op, LOG_CALLBACK_LINE);
        EXPECT_EQ(cutoff, 0);
        got.push_back(std::string(static_cast<const char *>(arg)) + line);
        *e = 0;
        return 1;
    };
    // The handle keeps this pointer and passes it to the routine at each call. log__get_context
    // gives back the same address, not a copy of the text.
    static char tag[] = "cb:";
    ASSERT_EQ(log__set_callback(h, routine, tag, &err), 1);
    void *arg = nullptr;
    ASSERT_EQ(log__get_context(h, &arg, &err), 1);
    EXPECT_EQ(arg, tag);
    EXPECT_EQ(log__write(h, 0, 0, LOG_OPT_RAW, 0, "via routine"), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "cb:via routine");
    // The routine takes the place of the file, so the line must not appear in both.
    EXPECT_TRUE(contents().empty());
}

TEST_F(LogFiles, OverLongMessagesKeepTheirLineEnd)
{
    int h = open_log();
    std::string big(10000, 'm');
    log__write(h, 0, 0, 0, 0, "%s", big.c_str());
    log__write(h, 0, 0, 0, 0, "next");
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    // The cut line holds 8191 characters before its line feed: a 19-character stamp, a space and
    // 8171 of the 10000 letters. Without the kept line feed, "next" would run on in the same line
    // and lines() would return one entry.
    EXPECT_EQ(l[0].size(), 8191u);
    EXPECT_NE(l[1].find("next"), std::string::npos);
}

// Pruning. Lines are stamped relative to now (local time is UTC here).
std::string stamp(int t, bool full)
{
    ti_ymdhms bd{};
    ti__sec_to_ymdhms(t, &bd);
    char buf[80];
    // In both forms the time starts at the twelfth character. The short form has no date of its
    // own, so a dated line must stand above it in the planted text.
    if (full)
        snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d:%02d", bd.year, bd.month, bd.day,
                 bd.hour, bd.minute, bd.second);
    else
        snprintf(buf, sizeof buf, "           %02d:%02d:%02d", bd.hour, bd.minute, bd.second);
    return buf;
}

// Read from the clock the pruning reads: time() lags it by up to a tick, so
// a bound taken from time() can fall a second short right at a second's turn.
int now_utc()
{
    int sec, usec;
    ti__now_usec(&sec, &usec);
    return sec;
}

// Pruning cutoffs are compared with the stamps in the file, which are in local time, so planted
// lines start from this value. The next pruning time is checked against now_utc() instead.
int now_local()
{
    return ti__utc_to_local(now_utc());
}

// The start of the hour, an hour ago: lines stamped from there stay in one hour.
int hour_base(int days_back)
{
    // At 10:25 this gives 09:00 of the same day, less 86400 seconds for each day back. Adding less
    // than 3600 stays within that hour and is still in the past.
    int now = now_local();
    return (now / 3600) * 3600 - 3600 - days_back * 86400;
}

TEST_F(LogFiles, PruningByAgeKeepsExactlyTheYoungLines)
{
    // Ten and two days lie well on either side of the five-day cutoff. The lines that start with a
    // space have no stamp and share the fate of the stamped line above them.
    int old = hour_base(10);
    int young = hour_base(2);
    std::string text = stamp(old, true) + " old one\n" + " continued old\n" +
                       stamp(old + 60, false) + " old two\n" + stamp(young, true) + " young one\n" +
                       " continued young\n" + stamp(young + 60, false) + " young two\n";
    set_contents(text);
    int h = open_log();
    int next = 0, err = -1;
    // The next pruning time counts from the moment of the call, which lies between this reading
    // and the one in the last check.
    int before = now_utc();
    EXPECT_EQ(log__prune(h, TI_DAYS, 5, &next, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(contents(), stamp(young, true) + " young one\n continued young\n" +
                              stamp(young + 60, false) + " young two\n");
    // Five days back is more than a day: prune again in a day.
    EXPECT_GE(next, before + 86400);
    EXPECT_LE(next, now_utc() + 86400);
}

TEST_F(LogFiles, AKeptTimeOnlyLineGetsItsDateBack)
{
    int base = hour_base(0);
    std::string text = stamp(base, true) + " a\n" + stamp(base + 60, false) + " b\n" +
                       stamp(base + 3000, false) + " c\n";
    set_contents(text);
    int h = open_log();
    int err = -1;
    // Cut between b and c: c becomes the first line and carries the date again.
    EXPECT_EQ(log__prune_int(h, base + 1000, &err), 1);
    EXPECT_EQ(contents(), stamp(base + 3000, true) + " c\n");
    // A second pruning still reads it as dated: everything is younger.
    EXPECT_EQ(log__prune_int(h, base + 2000, &err), 1);
    EXPECT_EQ(contents(), stamp(base + 3000, true) + " c\n");
    // One second past c's own time is enough to remove it: a line goes when its stamp is earlier
    // than the cutoff. The file stays, but empty.
    EXPECT_EQ(log__prune_int(h, base + 3001, &err), 1);
    EXPECT_EQ(contents(), "");
}

TEST_F(LogFiles, PruningThatKeepsEverythingOrNothing)
{
    int base = hour_base(3);
    std::string text = stamp(base, true) + " a\n" + stamp(base + 5, false) + " b\n";
    set_contents(text);
    int h = open_log();
    int next = -1, err = -1;
    // The unlimited unit removes nothing and sets the next time to 0, meaning that no further
    // pruning is due.
    EXPECT_EQ(log__prune(h, TI_FOREVER_UNIT, 1, &next, &err), 1);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(contents(), text);
    // The lines are about three days old, so a cutoff one week back keeps them and one thirty
    // seconds back removes them all.
    EXPECT_EQ(log__prune(h, TI_WEEKS, 1, &next, &err), 1);
    EXPECT_EQ(contents(), text);
    EXPECT_EQ(log__prune(h, TI_SECONDS, 30, &next, &err), 1);
    EXPECT_EQ(contents(), "");
    // Thirty seconds back: prune again in six hours.
    int now = now_utc();
    // The clock is read after the pruning, so the expected time may lie a little before now +
    // 21600. Five seconds are allowed for that.
    EXPECT_GE(next, now - 5 + 21600);
    EXPECT_LE(next, now + 21600);
}

TEST_F(LogFiles, BadUnitsAndOverLongLinesChangeNothing)
{
    int base = hour_base(3);
    std::string text = std::string(5000, 'L') + "\n" + stamp(base, true) + " a\n";
    set_contents(text);
    int h = open_log();
    int next = -1, err = -1;
    // One below the smallest unit and one above the largest. The unit is checked before the file
    // is read, since the over-long first line would otherwise give its own error.
    for (int unit : {TI_SECONDS - 1, TI_FOREVER_UNIT + 1}) {
        EXPECT_EQ(log__prune(h, unit, 1, &next, &err), 0);
        EXPECT_EQ(err, LOG_ERR_BAD_UNIT);
    }
    // The 5000-character line can't be read whole, so pruning gives up before it changes the file.
    EXPECT_EQ(log__prune(h, TI_DAYS, 1, &next, &err), 0);
    EXPECT_EQ(err, LOG_ERR_LINE_TOO_LONG);
    EXPECT_EQ(contents(), text);

    // A line that just fits the window is fine.
    std::string fits = stamp(base, true) + " " + std::string(4094 - 20, 'f') + "\n";
    ASSERT_EQ(fits.size(), 4095u);
    set_contents(fits + stamp(base + 10, false) + " z\n");
    // The cutoff falls between the two lines. The long line has to be read for its date before it
    // is dropped, because z carries only a time and gets its date from there.
    EXPECT_EQ(log__prune_int(h, base + 5, &err), 1);
    EXPECT_EQ(contents(), stamp(base + 10, true) + " z\n");
}

TEST_F(LogFiles, PruningAMissingFileAndAPruningRoutine)
{
    int h = open_log();
    int next = 0, err = 0;
    // The two calls report failure differently: log__prune_int returns -1, while log__prune
    // returns 0 and still sets a time for the next attempt, five minutes ahead.
    EXPECT_EQ(log__prune_int(h, 100000, &err), -1);
    EXPECT_EQ(err, ENOENT);
    int before = now_utc();
    EXPECT_EQ(log__prune(h, TI_DAYS, 2, &next, &err), 0);
    EXPECT_GE(next, before + 300);
    EXPECT_LE(next, now_utc() + 300);

    static int asked_cutoff;
    auto routine = [](int op, const char *line, int cutoff, void *, int *e) -> int {
        EXPECT_EQ(op, LOG_CALLBACK_PRUNE);
        EXPECT_EQ(line, nullptr);
        asked_cutoff = cutoff;
        *e = 0;
        return 1;
    };
    // The file is still missing, so the success below can only come from the routine. It gets no
    // line, just the cutoff in local seconds, here two hours or 7200 seconds back.
    ASSERT_EQ(log__set_callback(h, routine, nullptr, &err), 1);
    int now = now_local();
    EXPECT_EQ(log__prune(h, TI_HOURS, 2, &next, &err), 1);
    EXPECT_GE(asked_cutoff, now - 7200);
    EXPECT_LE(asked_cutoff, now_local() - 7200);
}

// The file has 29 bytes, in lines of 9, 9 and 11. A count of 11 starts exactly at "line three",
// while 12 starts on the line feed before it, so that remainder is skipped. 20 is 9 + 11 and takes
// two lines. A count of 0, or one larger than the file, copies everything.
TEST_F(LogFiles, CopyingTheEndOfALog)
{
    set_contents("line one\nline two\nline three\n");
    int h = open_log();
    std::string copy = dir_ + "/copy";
    struct Case {
        unsigned int count;
        const char *want;
    } cases[] = {
        {11, "line three\n"}, // starts at the line boundary
        {12, "line three\n"}, // a partial line is skipped
        {20, "line two\nline three\n"},
        {0, "line one\nline two\nline three\n"},
        {1000, "line one\nline two\nline three\n"},
    };
    for (const Case &c : cases) {
        FILE *out = fopen(copy.c_str(), "w");
        int err = -1;
        EXPECT_EQ(log__copy_text_at_end(h, c.count, 0, out, &err), 1);
        // Closing writes out the buffered text before the copy is read back. The "w" mode empties
        // the file again for each case.
        fclose(out);
        EXPECT_EQ(kd_test::read_file(copy), c.want) << c.count;
    }
}

} // namespace
