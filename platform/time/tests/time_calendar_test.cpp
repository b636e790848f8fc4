#include "platform/time/time_calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace
{

ti_ymdhms ymd(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return ti_ymdhms{static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<int16_t>(d),
                     static_cast<int16_t>(h), static_cast<int16_t>(mi), static_cast<int16_t>(s)};
}

int secs(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    ti_ymdhms b = ymd(y, mo, d, h, mi, s);
    int t = -1;
    EXPECT_EQ(ti__ymdhms_to_sec(&b, &t), 1);
    return t;
}

const ti_ymdhms *ptr(const ti_ymdhms &b)
{
    return &b;
}

bool have_zone(const char *name)
{
    struct stat st;
    return stat((std::string("/usr/share/zoneinfo/") + name).c_str(), &st) == 0;
}

/* Each test runs in a process of its own, so the zone can be set freely. */
class TimeTest : public ::testing::Test
{
  protected:
    void use_zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
        ti__init();
        ++inits_;
    }
    void TearDown() override
    {
        while (inits_-- > 0)
            ti__term();
    }
    int inits_ = 0;
};

TEST(TimeCalendar, SecondsToBrokenDown)
{
    struct Case {
        int t;
        ti_ymdhms want;
    } cases[] = {
        {0, ymd(1970, 1, 1)},
        {951782400, ymd(2000, 2, 29)},
        {TI_FOREVER, ymd(2038, 1, 18, 3, 14, 7)},
        {1117463400, ymd(2005, 5, 30, 14, 30)},
        {-1, ymd(1969, 12, 31, 23, 59, 59)},
    };
    for (const Case &c : cases) {
        ti_ymdhms got{};
        EXPECT_EQ(ti__sec_to_ymdhms(c.t, &got), c.want.month) << c.t;
        EXPECT_EQ(got.year, c.want.year) << c.t;
        EXPECT_EQ(got.month, c.want.month) << c.t;
        EXPECT_EQ(got.day, c.want.day) << c.t;
        EXPECT_EQ(got.hour, c.want.hour) << c.t;
        EXPECT_EQ(got.minute, c.want.minute) << c.t;
        EXPECT_EQ(got.second, c.want.second) << c.t;
    }
}

TEST(TimeCalendar, BrokenDownToSeconds)
{
    EXPECT_EQ(secs(2000, 3, 1), 951868800);
    EXPECT_EQ(secs(2038, 1, 18, 3, 14, 7), TI_FOREVER);
    /* a day past the end of the month runs into the next one */
    EXPECT_EQ(secs(2005, 2, 31), secs(2005, 3, 3));
    struct {
        ti_ymdhms in;
    } refused[] = {{ymd(1969, 12, 31)}, {ymd(2005, 13, 1)}, {ymd(2005, 0, 1)}, {ymd(2040, 1, 1)}};
    for (auto &r : refused) {
        int t = 77;
        EXPECT_EQ(ti__ymdhms_to_sec(&r.in, &t), 0) << r.in.year << "-" << r.in.month;
        EXPECT_EQ(t, 0);
    }
    /* every second of the 32-bit range survives the round trip */
    for (int t : {0, 1, 86399, 86400, 68169600, 951782399, 1234567890, 2147483647}) {
        ti_ymdhms b;
        ti__sec_to_ymdhms(t, &b);
        int back = -1;
        ASSERT_EQ(ti__ymdhms_to_sec(&b, &back), 1);
        EXPECT_EQ(back, t);
    }
}

TEST(TimeCalendar, Validity)
{
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2004, 2, 29))), 1);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2004, 2, 29, 24))), 1);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(1969, 12, 31))), 1);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2003, 2, 29))), 0);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(1968, 1, 1))), 0);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2004, 4, 31))), 0);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2004, 4, 30, 25))), 0);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2004, 4, 30, 1, 60))), 0);
    EXPECT_EQ(ti__ymdhms_valid(ptr(ymd(2004, 4, 30, 1, 1, 60))), 0);
}

TEST(TimeCalendar, SecondsOfDay)
{
    int h = -1, m = -1, s = -1;
    EXPECT_EQ(ti__sec_to_hms(86399, &h, &m, &s), 1);
    EXPECT_EQ(h * 10000 + m * 100 + s, 235959);
    EXPECT_EQ(ti__sec_to_hms(3723, &h, &m, nullptr), 1);
    EXPECT_EQ(h * 100 + m, 102);
    EXPECT_EQ(ti__sec_to_hms(86400, &h, &m, &s), 0);
    EXPECT_EQ(h + m + s, 0);
    EXPECT_EQ(ti__sec_to_hms(-1, &h, &m, &s), 0);
}

TEST(TimeCalendar, Durations)
{
    EXPECT_EQ(ti__duration_to_seconds(2, TI_WEEKS), 1209600);
    EXPECT_EQ(ti__duration_to_seconds(3, TI_MINUTES), 180);
    EXPECT_EQ(ti__duration_to_seconds(5, 0), 0);
    EXPECT_EQ(ti__duration_to_seconds(5, TI_FOREVER_UNIT), -1);
    EXPECT_EQ(ti__duration_to_seconds(5, TI_MONTHS), -2);
    EXPECT_EQ(ti__duration_to_seconds(5, 9), -2);

    ti_duration hour{1, TI_HOURS}, forever{1, TI_FOREVER_UNIT}, month{1, TI_MONTHS};
    EXPECT_EQ(ti__duration_in_range(&hour, 3600, 3600), 1);
    EXPECT_EQ(ti__duration_in_range(&hour, 0, 3599), 0);
    EXPECT_EQ(ti__duration_in_range(&hour, 3601, TI_FOREVER), 0);
    EXPECT_EQ(ti__duration_in_range(&forever, 0, TI_FOREVER), 1);
    EXPECT_EQ(ti__duration_in_range(&forever, 0, TI_FOREVER - 1), 0);
    EXPECT_EQ(ti__duration_in_range(&month, 0, TI_FOREVER), 1);
    EXPECT_EQ(ti__duration_in_range(&month, 0, 2147483647), 0);
}

TEST(TimeCalendar, AdjustTime)
{
    int out = -1;
    int jan31 = secs(2005, 1, 31, 12);
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, TI_MONTHS, 1, &out), 1);
    EXPECT_EQ(out, secs(2005, 3, 3, 12));
    EXPECT_EQ(ti__adjust_time(secs(2004, 1, 31, 12), TI_ADD, TI_MONTHS, 1, &out), 1);
    EXPECT_EQ(out, secs(2004, 3, 2, 12));
    EXPECT_EQ(ti__adjust_time(jan31, TI_SUBTRACT, TI_MONTHS, 1, &out), 1);
    EXPECT_EQ(out, secs(2004, 12, 31, 12));
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, TI_MONTHS, -13, &out), 1);
    EXPECT_EQ(out, secs(2003, 12, 31, 12));
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, TI_YEARS, 2, &out), 1);
    EXPECT_EQ(out, secs(2007, 1, 31, 12));
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, TI_YEARS, 40, &out), 1);
    EXPECT_EQ(out, TI_FOREVER);
    EXPECT_EQ(ti__adjust_time(jan31, TI_SUBTRACT, TI_YEARS, 40, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, TI_FOREVER_UNIT, 1, &out), 1);
    EXPECT_EQ(out, TI_FOREVER);
    EXPECT_EQ(ti__adjust_time(jan31, TI_SUBTRACT, TI_FOREVER_UNIT, 1, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, TI_DAYS, 1, &out), 1);
    EXPECT_EQ(out, secs(2005, 2, 1, 12));
    EXPECT_EQ(ti__adjust_time(jan31, TI_SUBTRACT, TI_HOURS, 13, &out), 1);
    EXPECT_EQ(out, secs(2005, 1, 30, 23));
    EXPECT_EQ(ti__adjust_time(secs(1970, 1, 5, 6), TI_SUBTRACT, TI_DAYS, 10, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ti__adjust_time(secs(2037, 12, 1), TI_ADD, TI_WEEKS, 10, &out), 1);
    EXPECT_EQ(out, TI_FOREVER);
    /* times near either end are left alone */
    for (int t : {-86400, 0, 86400, TI_FOREVER - 86400, TI_FOREVER}) {
        EXPECT_EQ(ti__adjust_time(t, TI_ADD, TI_DAYS, 3, &out), 1);
        EXPECT_EQ(out, t);
    }
    EXPECT_EQ(ti__adjust_time(-86401, TI_ADD, TI_DAYS, 3, &out), 1);
    EXPECT_EQ(out, TI_FOREVER);
    /* an unknown unit or operation stores the time unchanged and fails */
    EXPECT_EQ(ti__adjust_time(jan31, TI_ADD, 9, 1, &out), 0);
    EXPECT_EQ(out, jan31);
    EXPECT_EQ(ti__adjust_time(jan31, 3, TI_DAYS, 1, &out), 0);
    EXPECT_EQ(out, jan31);
}

TEST(TimeCalendar, NthWeekday)
{
    int may30 = secs(2005, 5, 30, 10); /* a Monday, the last of the month */
    EXPECT_EQ(ti__cmp_nth_weekday(may30, TI_NTH_LAST, 1), 0);
    EXPECT_EQ(ti__cmp_nth_weekday(secs(2005, 5, 23), TI_NTH_LAST, 1), -1);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 5, 1), 0);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 1, 1), 1);
    EXPECT_EQ(ti__cmp_nth_weekday(secs(2005, 5, 2), 1, 1), 0);
    /* May 2005 has no fifth Sunday after the 29th: every day lies before it */
    EXPECT_EQ(ti__cmp_nth_weekday(secs(2005, 5, 31), TI_NTH_LAST, 0), 1);
    EXPECT_EQ(ti__cmp_nth_weekday(secs(2005, 2, 28), 5, 1), -1);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 0, 1), 0);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 0, 0), 1);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 0, 2), -1);
    EXPECT_EQ(ti__cmp_nth_weekday(0, 0, 4), 0); /* 1970-01-01, a Thursday */
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 7, 1), -2);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, 1, 7), -2);
    EXPECT_EQ(ti__cmp_nth_weekday(may30, -1, 1), -2);
}

TEST(TimeCalendar, JulianDayAndNames)
{
    EXPECT_EQ(ti__julian_day(ymd(2004, 2, 29)), 60);
    EXPECT_EQ(ti__julian_day(ymd(2004, 3, 1)), 61);
    EXPECT_EQ(ti__julian_day(ymd(2005, 3, 1)), 60);
    EXPECT_EQ(ti__julian_day(ymd(2000, 12, 31)), 366);
    EXPECT_EQ(ti__julian_day(ymd(2100, 3, 1)), 60);

    char buf[16];
    EXPECT_STREQ(ti__month_to_ascii(1, buf, 0), "January");
    EXPECT_STREQ(ti__month_to_ascii(9, buf, 1), "Sep");
    EXPECT_STREQ(ti__month_to_ascii(12, buf, 0), "December");
    EXPECT_STREQ(ti__month_to_ascii(13, buf, 0), "");
    EXPECT_STREQ(ti__month_to_ascii(0, buf, 1), "");
    EXPECT_STREQ(ti__weekday_to_ascii(0, buf, 0), "Sunday");
    EXPECT_STREQ(ti__weekday_to_ascii(1, buf, 1), "Mon");
    EXPECT_STREQ(ti__weekday_to_ascii(6, buf, 0), "Saturday");
    EXPECT_STREQ(ti__weekday_to_ascii(7, buf, 0), "");
}

/* Texts read as UTC do not depend on the zone. */
struct ParseCase {
    const char *text;
    int mode;
    int want;
};
const ParseCase kUtcCases[] = {
    {"2005/5/30 14:30", TI_PARSE_YMD, 1117463400},
    {"2005/5/30 14:30:15", TI_PARSE_YMD, 1117463415},
    {"2005/5/30 14:30", TI_PARSE_YMD_END, 1117463459},
    {"2005/5/30 14", TI_PARSE_YMD_END, 1117461600},
    {"2005/5/30 14:", TI_PARSE_YMD_END, 1117461600},
    {"2005/5/30", TI_PARSE_YMD_END, 1117497599},
    {"2005/5/30", TI_PARSE_YMD, 1117411200},
    {"5/30/2005 14:30", TI_PARSE_MDY, 1117463400},
    {"5/30/05 14:30", TI_PARSE_MDY, 1117463400},
    {"5/30/105 14:30", TI_PARSE_MDY, 1117463400}, /* 70 to 1900 count from 1900 */
    {"5/30/2005.14:30", TI_PARSE_MDY, 1117463400},
    {"5/30/2005", TI_PARSE_MDY_END, 1117497599},
    {"2005/5/30 ", TI_PARSE_YMD, -1},    /* the hour is required */
    {"13/1/2005", TI_PARSE_MDY, -1},     /* month 13 */
    {"5/30/05 25:00", TI_PARSE_MDY, -1}, /* hour 25 */
    {"5/30/05 14:60", TI_PARSE_MDY, -1}, /* minute 60 */
    {"5/32/05", TI_PARSE_MDY, -1},       /* day 32 */
    {"5/30/", TI_PARSE_MDY, -1},         /* a trailing slash without a number */
    {"5/30/2005/", TI_PARSE_MDY, -1},    /* nor after the third number */
    {"2005/5/30/", TI_PARSE_YMD, -1},
    {"2005/5/30/ 10:00", TI_PARSE_YMD, -1},
    {"5", TI_PARSE_MDY, -1},        /* a date needs two numbers */
    {"5x/30/05", TI_PARSE_MDY, -1}, /* a number must end at a separator */
    {"5/30/05 1a:00", TI_PARSE_MDY, -1},
    {"1/1/1950", TI_PARSE_MDY, -1},           /* before 1970 */
    {"1/1/2040", TI_PARSE_MDY, -1},           /* beyond the 32-bit count */
    {"1/1/99999999999999", TI_PARSE_MDY, -1}, /* a year whose seconds overflow 64 bits */
    {"5/30/05", TI_PARSE_YMD_END + 1, -1},    /* a date alone needs a known mode */
};

void check_utc_cases()
{
    for (const ParseCase &c : kUtcCases)
        EXPECT_EQ(ti__str_to_utc(c.text, c.mode | TI_MODE_UTC), c.want)
            << c.text << " mode " << c.mode;
}

TEST_F(TimeTest, ParseUtcTextsUnderUtc)
{
    use_zone("UTC");
    check_utc_cases();
}

TEST_F(TimeTest, ParseUtcTextsUnderBerlin)
{
    if (!have_zone("Europe/Berlin")) GTEST_SKIP() << "tzdata not installed";
    use_zone("Europe/Berlin");
    check_utc_cases();
}

TEST_F(TimeTest, ParseLocalTextsUnderUtc)
{
    use_zone("UTC");
    EXPECT_EQ(ti__str_to_utc("2005/5/30 14:30", TI_PARSE_YMD), 1117463400);
    EXPECT_EQ(ti__str_to_utc("2005/5/30", TI_PARSE_YMD_END), 1117497599);
    EXPECT_EQ(ti__str_to_utc("13/1/2005", TI_PARSE_MDY), -1);
    EXPECT_EQ(ti__str_to_utc("5/30/05 25:00", TI_PARSE_MDY), -1);
}

/* Local texts take the offset in force at their own date, whatever the date
 * the module was initialised on. */
TEST_F(TimeTest, ParseLocalTextsAcrossDaylightSaving)
{
    if (!have_zone("Europe/Berlin")) GTEST_SKIP() << "tzdata not installed";
    use_zone("Europe/Berlin");
    EXPECT_EQ(ti__str_to_utc("2005/5/30 14:30", TI_PARSE_YMD), 1117463400 - 7200); /* CEST */
    EXPECT_EQ(ti__str_to_utc("2005/1/30 14:30", TI_PARSE_YMD), 1107091800);        /* CET */
    EXPECT_EQ(ti__str_to_utc("3/27/2005 01:30", TI_PARSE_MDY), 1111883400); /* before the change */
    EXPECT_EQ(ti__str_to_utc("3/27/2005 03:30", TI_PARSE_MDY), 1111887000); /* after it */
    EXPECT_EQ(ti__str_to_utc("2005/5/30", TI_PARSE_YMD_END), 1117497599 - 7200);
    EXPECT_EQ(ti__str_to_utc("13/1/2005", TI_PARSE_MDY), -1);
    EXPECT_EQ(ti__str_to_utc("5/30/05 25:00", TI_PARSE_MDY), -1);
}

TEST_F(TimeTest, ZoneConversionsFollowTheDate)
{
    if (!have_zone("Europe/Berlin")) GTEST_SKIP() << "tzdata not installed";
    use_zone("Europe/Berlin");
    int summer = 1117463400, winter = 1107091800;
    EXPECT_EQ(ti__utc_to_local(summer), summer + 7200);
    EXPECT_EQ(ti__utc_to_local(winter), winter + 3600);
    EXPECT_EQ(ti__local_to_utc(summer + 7200), summer);
    EXPECT_EQ(ti__local_to_utc(winter + 3600), winter);
    /* the never/forever value keeps its meaning through a local conversion */
    EXPECT_EQ(ti__local_to_utc(ti__utc_to_local(TI_FOREVER)), TI_FOREVER);
    int delta = ti__tz_delta();
    EXPECT_TRUE(delta == 3600 || delta == 7200) << delta;
    char name[8];
    std::string zone = ti__tz_name(name);
    EXPECT_TRUE(zone == "CET" || zone == "CEST") << zone;
    EXPECT_EQ(zone == "CEST", delta == 7200);
}

/* Around the clock changes of 2024: a repeated local time is read as its
 * first occurrence and a skipped one with the offset before the change, in
 * a zone east and a zone west of UTC alike, by both local readers. */
TEST_F(TimeTest, ClockChangesReadOneWayInEveryZone)
{
    struct Case {
        const char *text; /* local, month/day/year */
        int local;        /* the same local time in seconds */
        int want;         /* UTC */
    };
    const struct {
        const char *zone;
        std::vector<Case> cases;
    } zones[] = {
        {"Europe/Berlin",
         {
             /* 03:00 CEST becomes 02:00 CET: 02:30 is first 00:30 UTC, then 01:30 */
             {"10/27/2024 02:30", secs(2024, 10, 27, 2, 30), secs(2024, 10, 27, 0, 30)},
             {"10/27/2024 01:59:59", secs(2024, 10, 27, 1, 59, 59), secs(2024, 10, 26, 23, 59, 59)},
             {"10/27/2024 03:00", secs(2024, 10, 27, 3), secs(2024, 10, 27, 2)},
             /* 02:00 CET becomes 03:00 CEST: 02:30 does not occur */
             {"3/31/2024 02:30", secs(2024, 3, 31, 2, 30), secs(2024, 3, 31, 1, 30)},
             {"3/31/2024 01:59:59", secs(2024, 3, 31, 1, 59, 59), secs(2024, 3, 31, 0, 59, 59)},
             {"3/31/2024 03:00", secs(2024, 3, 31, 3), secs(2024, 3, 31, 1)},
         }},
        {"America/New_York",
         {
             /* 02:00 EDT becomes 01:00 EST: 01:30 is first 05:30 UTC, then 06:30 */
             {"11/3/2024 01:30", secs(2024, 11, 3, 1, 30), secs(2024, 11, 3, 5, 30)},
             {"11/3/2024 00:59:59", secs(2024, 11, 3, 0, 59, 59), secs(2024, 11, 3, 4, 59, 59)},
             {"11/3/2024 02:00", secs(2024, 11, 3, 2), secs(2024, 11, 3, 7)},
             /* 02:00 EST becomes 03:00 EDT: 02:30 does not occur */
             {"3/10/2024 02:30", secs(2024, 3, 10, 2, 30), secs(2024, 3, 10, 7, 30)},
             {"3/10/2024 01:59:59", secs(2024, 3, 10, 1, 59, 59), secs(2024, 3, 10, 6, 59, 59)},
             {"3/10/2024 03:00", secs(2024, 3, 10, 3), secs(2024, 3, 10, 7)},
         }},
    };
    for (const auto &z : zones) {
        if (!have_zone(z.zone)) GTEST_SKIP() << "tzdata not installed";
        use_zone(z.zone);
        for (const Case &c : z.cases) {
            SCOPED_TRACE(std::string(z.zone) + " " + c.text);
            EXPECT_EQ(ti__local_to_utc(c.local), c.want);
            EXPECT_EQ(ti__str_to_utc(c.text, TI_PARSE_MDY), c.want);
        }
        /* the first occurrence of the repeated time reads back as itself */
        EXPECT_EQ(ti__utc_to_local(z.cases[0].want), z.cases[0].local);
    }
}

TEST_F(TimeTest, ZoneNameAndOffset)
{
    use_zone("UTC");
    char name[8];
    EXPECT_STREQ(ti__tz_name(name), "UTC");
    EXPECT_EQ(ti__tz_delta(), 0);
    EXPECT_EQ(ti__utc_to_local(1117463400), 1117463400);
    /* every init re-reads the zone; a long name keeps its capitals */
    use_zone("AbCdEfGhIjK-2");
    EXPECT_STREQ(ti__tz_name(name), "ACEGI");
    EXPECT_EQ(ti__tz_delta(), 7200);
    EXPECT_EQ(ti__utc_to_local(0), 7200);
    EXPECT_EQ(ti__local_to_utc(7200), 0);
}

TEST_F(TimeTest, InitNestsAndTermReleases)
{
    use_zone("UTC");
    ti__init();
    ti__term(); /* still one init left */
    char name[8];
    EXPECT_STREQ(ti__tz_name(name), "UTC");
}

TEST(TimeCalendar, NowHasMillisecondResolution)
{
    /* time() reads a coarser clock that may still show the previous second,
     * so compare with the clock the module reads */
    struct timespec before, after;
    int s = 0, us = -1;
    clock_gettime(CLOCK_REALTIME, &before);
    ti__now_usec(&s, &us);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(s, before.tv_sec);
    EXPECT_LE(s, after.tv_sec);
    EXPECT_GE(us, 0);
    EXPECT_LT(us, 1000000);
    EXPECT_EQ(us % 1000, 0);
}

} // namespace
