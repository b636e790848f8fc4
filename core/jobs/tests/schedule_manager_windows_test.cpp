/*
 * Checks the lists of backup windows: adding and removing days and time ranges, turning them into
 * text, and loading and storing them as policy values. Most tests work on one list owned by the
 * fixture and compare its whole text form, which shows order, merging and splitting at once.
 * Policy tests replace the scheduler class file and drop the cached class data before asking
 * again, because a read could otherwise see old values. Day masks run from 0x40 for Sunday down to
 * 0x01 for Saturday.
 */
#include "core/jobs/schedule_manager.h"
#include "core/config/tests/installation_fixture.h"
#include "programs/testsupport/kdserviced_server.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace
{

// Fixture that owns the window list and, for the test that stores windows, a service daemon with
// an installation of its own.
class Windows : public kd_test::Installation
{
  protected:
    // Head of the list and not an entry itself: entries start at next, and a null next means an
    // empty list.
    qsk_bw_list list{};
    // Members are destroyed in reverse order, so the daemon goes before its installation and the
    // directory that holds it.
    kd_test::ScratchDir serviced_dir;
    kd_test::NdmpdInstallation serviced;
    kd_test::ServicedServer daemon;

    // The administrative server's service daemon, told of rewritten classes.
    void start_daemon()
    {
        // Called only by the test that stores windows through qsk__set_bw. The service port is
        // mapped last, once the daemon has started.
        register_host(true, "127.0.0.1");
        int err = 0;
        ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, serviced));
        daemon.map_service_port();
    }

    void SetUp() override
    {
        // The service daemon's installation is its own; the test's
        // environment stays the fixture's.
        const char *registry = std::getenv("KDREGISTRY");
        // Copied because the pointer from getenv may no longer be valid once the environment
        // changes. Whether the variable was set at all is remembered apart, so an unset one is not
        // restored as an empty one.
        std::string keep = registry != nullptr ? registry : "";
        ASSERT_TRUE(kd_test::make_serviced_installation(serviced_dir.path(), &serviced));
        if (registry != nullptr)
            setenv("KDREGISTRY", keep.c_str(), 1);
        else
            unsetenv("KDREGISTRY");
        // Runs only after KDREGISTRY has its old value back.
        Installation::SetUp();
        ASSERT_EQ(qsk__init(), QSK_VERSION);
    }
    void TearDown() override
    {
        // A test may have freed the list already, as the mutation test does each round, so freeing
        // has to leave an empty list that can be freed again.
        qsk__free_bw_list(&list);
        qsk__term();
        Installation::TearDown();
    }

    // The caller frees the result. A text that does not parse is reported here.
    static cvu_num_list *ranges(const char *text)
    {
        cvu_num_list *r = nullptr;
        int err = 0;
        EXPECT_TRUE(cvu__parse_time_ranges(text, 0, &r, &err)) << text;
        return r;
    }

    // The list as the policy values it would be written as.
    std::string text() const
    {
        std::string out;
        for (const qsk_bw_entry *e = list.next; e != nullptr; e = e->next) {
            char r[256], d[CVU_DAYS_TEXT_MAX];
            // The entry's value serves two purposes: the weekday mask for weekday entries and the
            // year for full dates. It is 0 for a date that returns each year.
            qsk_day day{e->value, e->month, e->day, 0};
            out += std::string(cvu__time_ranges_to_text(e->ranges, r)) + " " +
                   qsk__day_to_text(e->day_kind, &day, d) + "\n";
        }
        return out;
    }

    // Adds weekdays with merging on, so ranges join those already on a day instead of conflicting.
    int add(const char *days, const char *r, int *err)
    {
        cvu_num_list *nr = ranges(r);
        int mask = 0;
        cvu__get_days_from_string(days, &mask, nullptr, 0, err);
        qsk_day d{static_cast<int16_t>(mask), 0, 0, 0};
        int ok = qsk__add_bw_desc(QSK_DAY_WEEKDAYS, &d, nr, 1, &list, err);
        // Freed right after adding, which is sound only because the list keeps ranges of its own.
        cvu__free_num_list(&nr);
        return ok;
    }

    // Replaces the whole scheduler class file, so earlier values are gone. Cached class data must
    // be dropped too, or the next read could still see them.
    void policy(const std::string &values)
    {
        kd_test::write_file(class_file("scheduler"), values);
        cvcf__free_some_class_data(CVCF_CLASS_SCHEDULER);
    }

    // Gives the first second of the date. A shift to an earlier time would land on the day before,
    // which makes time zone mistakes visible.
    static int day_seconds(int y, int m, int d)
    {
        ti_ymdhms t{static_cast<int16_t>(y), static_cast<int16_t>(m), static_cast<int16_t>(d), 0, 0, 0};
        int s = 0;
        ti__ymdhms_to_sec(&t, &s);
        return s;
    }
    // A null range list is shown as "(none)", distinct from a whole day. The return value is left
    // out, so tests look at err.
    static std::string today_text(int seconds, int *err, bool backup = true)
    {
        cvu_num_list *r = nullptr;
        (backup ? qsk__bw_today : qsk__dw_today)(seconds, &r, err);
        char buf[256];
        std::string out = r != nullptr ? cvu__time_ranges_to_text(r, buf) : "(none)";
        cvu__free_num_list(&r);
        return out;
    }
};

// Walks one list through merging, a conflict, widening by days and the ordering of dates, so each
// step relies on the list left by the one before.
TEST_F(Windows, AddingMergesOrConflicts)
{
    int err = 0;
    char bad[32];
    cvu_num_list *night = ranges("00:00-06:00");
    ASSERT_TRUE(qsk__parse_bw_desc("weekday", night, &list, bad, sizeof bad, &err));
    cvu__free_num_list(&night);
    ASSERT_TRUE(add("mon-wed", "08:00-12:00", &err)) << std::hex << err;
    // The entry for 0x3E is split: Mon-Wed (0x38) gets both ranges, and what remains, 0x06, keeps
    // the old one as Thu Fri.
    EXPECT_EQ(text(), "00:00-06:00,08:00-12:00 Mon-Wed\n00:00-06:00 Thu Fri\n");

    // Without merging other ranges on a day that has some conflict.
    cvu_num_list *other = ranges("13:00-14:00");
    qsk_day mon{0x20, 0, 0, 0};
    // Monday already has other ranges, so without merging the call is refused. The next text
    // comparison also shows that the refusal changed nothing.
    EXPECT_FALSE(qsk__add_bw_desc(QSK_DAY_WEEKDAYS, &mon, other, 0, &list, &err));
    EXPECT_EQ(err, QSK_ERR_WINDOW_CONFLICT);
    // Equal ranges take the new days in.
    qsk_day sat{0x01, 0, 0, 0};
    cvu_num_list *same = ranges("00:00-06:00");
    ASSERT_TRUE(qsk__add_bw_desc(QSK_DAY_WEEKDAYS, &sat, same, 0, &list, &err));
    // Saturday had no window, so there is no conflict, and 0x06 with 0x01 makes 0x07, written
    // Thu-Sat.
    EXPECT_EQ(text(), "00:00-06:00,08:00-12:00 Mon-Wed\n00:00-06:00 Thu-Sat\n");
    // Dates stand first, in order.
    qsk_day xmas{0, 12, 25, 0}, date{2025, 1, 1, 0};
    // Null ranges stand for a day with no window at all, written as "none".
    ASSERT_TRUE(qsk__add_bw_desc(QSK_DAY_YEAR_DATE, &xmas, nullptr, 0, &list, &err));
    ASSERT_TRUE(qsk__add_bw_desc(QSK_DAY_DATE, &date, other, 0, &list, &err));
    EXPECT_FALSE(qsk__add_bw_desc(QSK_DAY_DATE, &date, same, 0, &list, &err));
    EXPECT_EQ(err, QSK_ERR_WINDOW_CONFLICT);
    // Full dates come before yearly ones, and weekdays follow, although 12/25 was added first.
    EXPECT_EQ(text(), "13:00-14:00 2025/01/01\nnone 12/25\n00:00-06:00,08:00-12:00 Mon-Wed\n"
                      "00:00-06:00 Thu-Sat\n");
    cvu__free_num_list(&other);
    cvu__free_num_list(&same);

    // A bad day word frees the list and names the word.
    night = ranges("00:00-06:00");
    qsk_bw_list fresh{};
    // Fills the list first, so the failure below has something to free.
    ASSERT_TRUE(qsk__parse_bw_desc("tue", night, &fresh, bad, sizeof bad, &err));
    EXPECT_FALSE(qsk__parse_bw_desc("mon funday", night, &fresh, bad, sizeof bad, &err));
    EXPECT_STREQ(bad, "funday");
    // "mon" was good and "tue" was there before, yet both are gone after the failure.
    EXPECT_EQ(fresh.next, nullptr);
    cvu__free_num_list(&night);
}

// The fourth argument decides what a missing window means: with 0 it is an error, with 1 the call
// still succeeds.
TEST_F(Windows, RemovingRangesAndDays)
{
    int err = 0;
    char bad[32];
    cvu_num_list *all = ranges("00:00-24:00"), *late = ranges("22:00-24:00");
    // One call with two day words makes two entries that share the same ranges.
    ASSERT_TRUE(qsk__parse_bw_desc("daily 2025/01/01", all, &list, bad, sizeof bad, &err));
    qsk_day daily{0x7F, 0, 0, 0}, date{2025, 1, 1, 0}, sat{0x01, 0, 0, 0};
    ASSERT_TRUE(qsk__rm_bw_desc(QSK_DAY_WEEKDAYS, &daily, late, 0, &list, &err));
    // Taking 22:00-24:00 from the whole day leaves 00:00-22:00 for the weekdays. The date entry is
    // not touched.
    EXPECT_EQ(text(), "00:00-24:00 2025/01/01\n00:00-22:00 daily\n");
    // Nothing is left of the date's ranges, so the entry itself goes.
    ASSERT_TRUE(qsk__rm_bw_desc(QSK_DAY_DATE, &date, all, 0, &list, &err));
    EXPECT_EQ(text(), "00:00-22:00 daily\n");
    // Null ranges mean the whole day's window, whatever its times.
    EXPECT_FALSE(qsk__rm_bw_desc(QSK_DAY_DATE, &date, nullptr, 0, &list, &err));
    EXPECT_EQ(err, QSK_ERR_WINDOW_NOT_FOUND);
    EXPECT_TRUE(qsk__rm_bw_desc(QSK_DAY_DATE, &date, nullptr, 1, &list, &err));
    // Removing a day splits the entry; then Saturday is missing.
    ASSERT_TRUE(qsk__rm_bw_desc(QSK_DAY_WEEKDAYS, &sat, nullptr, 0, &list, &err));
    // 0x7F without 0x01 is 0x7E, written as Monday to Friday plus Sunday.
    EXPECT_EQ(text(), "00:00-22:00 weekday Sun\n");
    EXPECT_FALSE(qsk__rm_bw_desc(QSK_DAY_WEEKDAYS, &sat, nullptr, 0, &list, &err));
    EXPECT_EQ(err, QSK_ERR_WINDOW_NOT_FOUND);
    EXPECT_TRUE(qsk__rm_bw_desc(QSK_DAY_WEEKDAYS, &sat, nullptr, 1, &list, &err));
    cvu__free_num_list(&all);
    cvu__free_num_list(&late);
}

// Goes from unset policies through loaded ones to stored ones, and ends with a value that cannot
// be read.
TEST_F(Windows, PolicyValuesAndTodaysRanges)
{
    start_daemon();
    int err = 0, first = 0;
    // Unset policies have their defaults.
    EXPECT_EQ(today_text(day_seconds(2024, 3, 31), &err), "00:00-24:00");
    EXPECT_EQ(today_text(day_seconds(2024, 3, 31), &err, false), "10:00-20:00");
    EXPECT_TRUE(qsk__any_backup_windows());

    // Values are given out of order, with ranges out of order and one unreadable, to show what
    // loading sorts and what it skips.
    policy("backup window:              20:00-24:00,00:00-06:00 weekday\n"
           "backup window:              none 12/25\n"
           "backup window:              08:00-09:00 2024/12/23\n"
           "backup window:              bogus sat\n");
    // Loading succeeds despite the bad value. The first error is handed back separately.
    ASSERT_TRUE(qsk__get_bw(&list, &first, &err));
    EXPECT_EQ(first, CVU_ERR_NO_TIME_RANGE);
    EXPECT_EQ(text(), "08:00-09:00 2024/12/23\nnone 12/25\n00:00-06:00,20:00-24:00 weekday\n");
    // The zones include half-hour offsets and both sides of UTC, so a day worked out in the wrong
    // zone would fall on a neighbouring date.
    for (const char *tz : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        // Makes the C library take up the changed TZ.
        tzset();
        EXPECT_EQ(today_text(day_seconds(2024, 12, 23), &err), "08:00-09:00"); // the date first
        EXPECT_EQ(today_text(day_seconds(2024, 12, 24), &err), "00:00-06:00,20:00-24:00");
        // 25 December 2024 is a Wednesday, but the yearly "none" wins over the weekday entry.
        EXPECT_EQ(today_text(day_seconds(2024, 12, 25), &err), "(none)");
        EXPECT_EQ(today_text(day_seconds(2024, 12, 28), &err), "(none)"); // Saturday
        // A Friday in March, when one of the zones is already on summer time.
        EXPECT_EQ(today_text(day_seconds(2024, 3, 29), &err), "00:00-06:00,20:00-24:00");
    }
    unsetenv("TZ");

    // Written back: one value an entry; an empty list is "none".
    qsk__free_bw_list(&list);
    ASSERT_TRUE(qsk__get_bw(&list, &first, &err));
    // Takes the first entry and not the list head.
    ASSERT_TRUE(qsk__set_bw(list.next, &err)) << std::hex << err;
    EXPECT_NE(kd_test::read_file(class_file("scheduler")).find("00:00-06:00,20:00-24:00 weekday"),
              std::string::npos);
    ASSERT_TRUE(qsk__set_bw(nullptr, &err));
    // An empty list is stored as an explicit "none". With no value at all the default of a whole
    // day would apply again.
    EXPECT_EQ(kd_test::read_file(class_file("scheduler")), "backup window:               none\n");
    // Drops the cached class data, so the questions below are answered from the file just stored.
    cvcf__free_some_class_data(CVCF_CLASS_SCHEDULER);
    EXPECT_FALSE(qsk__any_backup_windows());
    EXPECT_EQ(today_text(day_seconds(2024, 12, 24), &err), "(none)");

    // Nothing readable: the whole day, with the error.
    policy("backup window:              bogus daily\n");
    EXPECT_EQ(today_text(day_seconds(2024, 12, 24), &err), "00:00-24:00");
    // The fallback still hands back the reason, so a caller can tell it from a window that was set
    // to the whole day.
    EXPECT_EQ(err, CVU_ERR_NO_TIME_RANGE);
}

// Covers the text form of each kind of day, and the comparison of two days.
TEST_F(Windows, DayTexts)
{
    char buf[CVU_DAYS_TEXT_MAX];
    qsk_day weekday{0x3E, 0, 0, 0}, mon_wed{0x38, 0, 0, 0}, xmas{0, 12, 25, 0}, date{2024, 12, 25, 0};
    EXPECT_STREQ(qsk__day_to_text(QSK_DAY_WEEKDAYS, &weekday, buf), "weekday");
    EXPECT_STREQ(qsk__day_to_text(QSK_DAY_WEEKDAYS, &mon_wed, buf), "Mon-Wed");
    EXPECT_STREQ(qsk__day_to_text(QSK_DAY_YEAR_DATE, &xmas, buf), "12/25");
    EXPECT_STREQ(qsk__day_to_text(QSK_DAY_DATE, &date, buf), "2024/12/25");
    // An unknown kind gives null and also empties the buffer, so text from the line before does
    // not linger.
    EXPECT_EQ(qsk__day_to_text(3, &date, buf), nullptr);
    EXPECT_STREQ(buf, "");
    // The result is more than a sign: two different kinds give 2, although both fall on 25
    // December. Two weekday masks, where 0x3E contains 0x38, give -1.
    EXPECT_EQ(qsk__day_cmp(QSK_DAY_DATE, &date, QSK_DAY_YEAR_DATE, &xmas), 2);
    EXPECT_EQ(qsk__day_cmp(QSK_DAY_WEEKDAYS, &weekday, QSK_DAY_WEEKDAYS, &mon_wed), -1);
}

// Mutated policy values load or fail with a code, never a crash.
TEST_F(Windows, MutatedValuesLoadSafely)
{
    // Has all three kinds of day and two ranges, so changes can reach each part of the parser.
    const std::string base = "20:00-24:00,00:00-06:00 weekday,sat 12/25 2024/01/01";
    std::mt19937 rng(104);
    for (int round = 0; round < 300; ++round) {
        std::string v = base;
        for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
            size_t at = rng() % v.size();
            // Half the edits put in a printable character from 33 to 122. The others remove up to
            // 5 characters.
            if (rng() % 2) v[at] = static_cast<char>(33 + rng() % 90);
            else v.erase(at, rng() % 6);
            // The next edit takes a remainder by the length, which must not be zero.
            if (v.empty()) v = "x";
        }
        policy("backup window:              " + v + "\n");
        int err = 0, first = 0;
        qsk__get_bw(&list, &first, &err);
        // Freed each round because the next load fills the same list.
        qsk__free_bw_list(&list);
        // Asks for 1 January 2024, a date named in the base value, so a surviving date entry is
        // looked up as well.
        std::string ignored = today_text(day_seconds(2024, 1, 1), &err);
    }
}

} // namespace
