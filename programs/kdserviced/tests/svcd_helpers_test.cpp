// The daemon's small routines: the reset time of the time-zone timer, the
// trouble texts and the command-line and file helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "programs/kdserviced/internal/svcd_internal.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Reads the fields in the process's current time zone. tm counts years from 1900 and months from
// 0, so June 2026 is stored as 126 and 5; tm_isdst of -1 leaves daylight saving to mktime.
time_t local_time(int y, int mo, int d, int h, int mi, int s)
{
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(KdservicedTimers, ResetTimeOfDay)
{
    // The value is read as hour and minute digits, so being below 2400 is not enough: "1275" has
    // minute 75 and falls back to 200. "0" is a valid midnight, unlike "abc", which also gives
    // 200.
    struct Case {
        const char *value;
        int hhmm;
    } cases[] = {{nullptr, 200}, {"2360", 200}, {"1275", 200},  {"-5", 200}, {"2400", 200},
                 {"abc", 200},   {"0", 0},      {"2359", 2359}, {"130", 130}};
    for (const Case &c : cases)
        EXPECT_EQ(kd::svc::tz_reset_hhmm(c.value), c.hhmm) << (c.value ? c.value : "(none)");
}

TEST(KdservicedTimers, NextResetIsTodayBeforeItAndTomorrowAfter)
{
    // Set before the first local_time call, so the expected times don't depend on the machine's
    // zone.
    setenv("TZ", "UTC", 1);
    tzset();
    time_t at_0130 = local_time(2026, 6, 10, 1, 30, 0);
    EXPECT_EQ(kd::svc::next_reset(at_0130, 200), local_time(2026, 6, 10, 2, 0, 0));
    time_t at_0200_30 = local_time(2026, 6, 10, 2, 0, 30);
    EXPECT_EQ(kd::svc::next_reset(at_0200_30, 200), local_time(2026, 6, 11, 2, 0, 0));
    EXPECT_EQ(kd::svc::next_reset(at_0130, 0), local_time(2026, 6, 11, 0, 0, 0));
    EXPECT_EQ(kd::svc::next_reset(at_0130, 159), local_time(2026, 6, 10, 1, 59, 0));
    // A reset due at this very second counts as past: 01:30:00 with 130 gives tomorrow.
    EXPECT_EQ(kd::svc::next_reset(at_0130, 130), local_time(2026, 6, 11, 1, 30, 0));
}

TEST(KdservicedTimers, NoLogPolicyCopiesNothing)
{
    kd_test::ScratchDir dir;
    kd::svc::daemon().admin_log_path = dir / "admin.log";
    FILE *f = std::tmpfile();
    std::fputs("backup output\n", f);
    kd::svc::copy_to_admin_log(f);
    EXPECT_FALSE(kd_test::exists(dir / "admin.log"));
    kd::svc::daemon().log_policy = true;
    // Each call copies the stream from its start, wherever the last one left it, and appends,
    // hence the text twice.
    kd::svc::copy_to_admin_log(f);
    kd::svc::copy_to_admin_log(f);
    EXPECT_EQ(kd_test::read_file(dir / "admin.log"), "backup output\nbackup output\n");
    std::fclose(f);
}

TEST(KdservicedHelpers, TroubleTexts)
{
    using kd::svc::trouble_text;
    EXPECT_EQ(trouble_text(0), "No trouble.");
    // Nine bits are set but four texts come out, as a complete group is named once. Each text
    // brings its own ", ", even the first.
    EXPECT_EQ(trouble_text(0x3031F), "Trouble: , all host id maladies, all admin params maladies, "
                                     "host info not reported, host object unread");
    EXPECT_EQ(trouble_text(0x2 | 0x1000), "Trouble: , no host id, no admin comm");
}

TEST(KdservicedHelpers, CommandLinesFilesAndPaths)
{
    std::string line;
    EXPECT_TRUE(kd::svc::add_option(&line, "-%c %d", 'x', 5));
    // The separating space is added even to an empty line.
    EXPECT_EQ(line, " -x 5");
    kd_test::ScratchDir dir;
    // A file that is already absent counts as removed.
    EXPECT_TRUE(kd::svc::remove_file((dir / "none").c_str()));
    kd_test::write_file(dir / "job", "x");
    EXPECT_TRUE(kd::svc::remove_file((dir / "job").c_str()));
    EXPECT_FALSE(kd_test::exists(dir / "job"));
    char out[64];
    kd::svc::slash_path(out, "C:\\kd\\tmp");
    EXPECT_STREQ(out, "C:/kd/tmp");
    kd::svc::slash_path(out, "/already/fine");
    EXPECT_STREQ(out, "/already/fine");
}

} // namespace
