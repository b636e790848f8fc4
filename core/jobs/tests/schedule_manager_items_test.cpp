/*
 * Checks the text language of schedule items: parsing, the error reports, the way back to text,
 * and the test whether an item applies on a given day. Expected days come from small calendar
 * functions written here, so the scheduler's own date code is not used to judge itself. Every item
 * that a test parses belongs to that test and is released with qsk__free_item_list. The last test
 * mutates a long item text and sends whatever still parses through encoding and the day test.
 */
#include "core/jobs/schedule_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>

namespace
{

class Items : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(qsk__init(), QSK_VERSION); }
    void TearDown() override { qsk__term(); }

    // Returns null on a refusal, with the code in err. The offending word is copied out only if
    // the caller asks for it, and the 64-byte buffer limits it to 63 characters.
    static qsk_item *parse(const std::string &text, int *err, std::string *bad = nullptr)
    {
        qsk_item *item = nullptr;
        char buf[64];
        qsk__parse_item(text.c_str(), QSK_PARSE_ALL, &item, buf, sizeof buf, err);
        if (bad != nullptr) *bad = buf;
        return item;
    }
};

// Days since 1970 of a civil date (proleptic Gregorian).
int days_from_civil(int y, int m, int d)
{
    // January and February count as the end of the year before, which puts the leap day last and
    // keeps the month offsets fixed.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 31 for April, 61
    // for May.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant is the count for 1970/01/01 itself: 4 eras are 584388 days, and day 135080 of
    // the era makes 719468, so that date gives 0.
    return era * 146097 + doe - 719468;
}

int month_length(int y, int m)
{
    static const int n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : n[m - 1];
}

struct Day {
    int y, m, d, weekday; // 0 Sunday
    int seconds;
    // Days 1 to 7 are the first of their weekday, and day 8 gives 7 / 7 + 1 = 2.
    int occurrence() const { return (d - 1) / 7 + 1; }       // which of its weekday in the month
    // In a month of 31 days, 25 + 7 is past the end, so the 25th is the last of its weekday; the
    // 24th is not.
    bool last() const { return d + 7 > month_length(y, m); } // the last of its weekday
};

// Every day of 2024 and 2025, as the scheduler passes them.
void each_day(const std::function<void(const Day &)> &f)
{
    for (int y = 2024; y <= 2025; ++y)
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= month_length(y, m); ++d) {
                int days = days_from_civil(y, m, d);
                // 1970/01/01 was a Thursday, hence the 4. The seconds are midnight UTC and fit an
                // int here: the last day of 2025 is 20453 * 86400 = 1767139200.
                f(Day{y, m, d, (days + 4) % 7, days * 86400});
            }
}

TEST_F(Items, GrammarErrorsNameTheOffendingWord)
{
    // Each text is paired with its code and the word to be reported; EOR stands for a text that
    // ends too early. Day 94 of a quarter is refused outright, while day 93 parses but, as the day
    // test shows, never applies.
    struct Case {
        std::string text;
        int code;
        std::string bad;
    } cases[] = {
        {"at 02:30 times 2", QSK_ERR_CONFLICT, "at/times"},
        {"times 49", QSK_ERR_BAD_TIMES, "49"},
        {"at 25:00", QSK_ERR_BAD_AT, "25:00"},
        {"day 32", QSK_ERR_BAD_DAY_NUMBER, "32"},
        {"day 94 each quarter", QSK_ERR_BAD_DAY_NUMBER, "94"},
        {"4/15 each quarter", QSK_ERR_MONTH_RANGE, "4/15"},
        {"4/15 each month", QSK_ERR_CONFLICT, "4/15"},
        {"monday 2024/01/05", QSK_ERR_CONFLICT, "2024/01/05"},
        {"mondays except first weekday", QSK_ERR_DAY_NAME_MISSING, "weekday"},
        {"except first monday", QSK_ERR_BAD_DAY, "EOR"},
        {"level 12", QSK_ERR_BAD_LEVEL, "12"},
        {"level full level incr", QSK_ERR_BAD_LEVEL, "incr"},
        {"family", QSK_ERR_TOO_FEW_TOKENS, "family"},
        {"family a family b", QSK_ERR_REDUNDANT_FAMILY, "b"},
        {"mondays sometimes", QSK_ERR_UNKNOWN_KEYWORD, "sometimes"},
        {std::string(1501, 'w'), QSK_ERR_TOKEN_TOO_LONG, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        int err = 0;
        std::string bad;
        EXPECT_EQ(parse(c.text, &err, &bad), nullptr);
        EXPECT_EQ(err, c.code) << std::hex << err;
        // The expected word is cut to the same 63 characters that parse() can return.
        EXPECT_EQ(bad, c.bad.substr(0, 63));
    }
}

TEST_F(Items, TheTextFormReadsBackAsTheSameItem)
{
    const char *texts[] = {
        "first monday",
        "mondays before last friday",
        "weekdays",
        "daily except first monday",
        "weekdays except after last friday",
        "mondays except first",
        "mon-wed sat",
        "day 92 each quarter",
        "day 200 each year",
        "2/29 each year",
        "3/01 each quarter",
        "2024/02/29",
        "level incr family \"f amily\" valid 2 weeks at 02:30",
        "level offsite times 4 weekend",
        "level 7",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        int err = 0;
        qsk_item *a = parse(t, &err);
        ASSERT_NE(a, nullptr) << std::hex << err;
        char text[QSK_ITEM_TEXT_MAX];
        qsk__encode_item(a, QSK_ENCODE_ALL, text);
        qsk_item *b = parse(text, &err);
        ASSERT_NE(b, nullptr) << text << " " << std::hex << err;
        char again[QSK_ITEM_TEXT_MAX];
        // The encoder may write more than was given, so its output is compared with a second
        // encoding and not with the input. The fields are compared as well, because a loss in the
        // text alone could go unseen.
        EXPECT_STREQ(qsk__encode_item(b, QSK_ENCODE_ALL, again), text);
        EXPECT_EQ(a->day_kind, b->day_kind);
        EXPECT_EQ(a->value, b->value);
        EXPECT_EQ(a->month, b->month);
        EXPECT_EQ(a->day, b->day);
        EXPECT_EQ(a->except, b->except);
        EXPECT_EQ(a->ordinal, b->ordinal);
        EXPECT_EQ(a->before_after, b->before_after);
        EXPECT_EQ(a->reference, b->reference);
        EXPECT_EQ(a->time_mode, b->time_mode);
        EXPECT_EQ(a->time_value, b->time_value);
        EXPECT_EQ(a->level, b->level);
        EXPECT_EQ(a->valid_amount, b->valid_amount);
        EXPECT_EQ(a->valid_unit, b->valid_unit);
        // An item without a family has a null pointer, which EXPECT_STREQ would not treat as equal
        // to an empty text.
        EXPECT_STREQ(a->family != nullptr ? a->family : "", b->family != nullptr ? b->family : "");
        qsk__free_item_list(a);
        qsk__free_item_list(b);
    }

    int err = 0;
    qsk_item *i = parse("first monday", &err);
    char text[QSK_ITEM_TEXT_MAX];
    EXPECT_STREQ(qsk__encode_item(i, QSK_ENCODE_ALL, text), "level full first monday");
    EXPECT_STREQ(qsk__encode_item(i, QSK_ENCODE_DAYS, text), "first monday");
    // Without a level or a time, an item means level 0, full, run once a day. The level is written
    // out in the text, but the single run is not.
    EXPECT_EQ(i->level, 0);
    EXPECT_EQ(i->time_mode, QSK_TIME_TIMES);
    EXPECT_EQ(i->time_value, 1);
    qsk__free_item_list(i);
    i = parse("level incr family f valid 2 weeks at 02:30", &err);
    // The flags pick the parts to write. Level and time alone come without the words "level" and
    // "at".
    EXPECT_STREQ(qsk__encode_item(i, QSK_ENCODE_LEVEL | QSK_ENCODE_TIME, text), "incr 02:30");
    qsk__free_item_list(i);
}

TEST_F(Items, TheDayTestOverTwoYearsInEveryZone)
{
    // Some expected days need counting. Only the third and fourth quarters have 92 days, so day 92
    // is 9/30 or 12/31. Day 60 of the year is 2/29 in 2024, since 31 + 29 = 60, but 3/01 in 2025.
    struct Case {
        const char *text;
        std::function<bool(const Day &)> expected;
    } cases[] = {
        {"day 31 each month", [](const Day &d) { return d.d == 31; }},
        {"day 92 each quarter",
         [](const Day &d) { return (d.m == 9 && d.d == 30) || (d.m == 12 && d.d == 31); }},
        {"day 93 each quarter", [](const Day &) { return false; }},
        {"day 60 each year",
         [](const Day &d) { return (d.y == 2024 && d.m == 2 && d.d == 29) || (d.y == 2025 && d.m == 3 && d.d == 1); }},
        {"2/29 each year", [](const Day &d) { return d.y == 2024 && d.m == 2 && d.d == 29; }},
        {"2/15 each quarter", [](const Day &d) { return d.d == 15 && (d.m % 3) == 2; }},
        {"2025/03/04", [](const Day &d) { return d.y == 2025 && d.m == 3 && d.d == 4; }},
        {"mondays before last friday",
         [](const Day &d) {
             if (d.weekday != 1) return false;
             int last_friday = 0;
             for (int x = 1; x <= month_length(d.y, d.m); ++x)
                 if ((days_from_civil(d.y, d.m, x) + 4) % 7 == 5) last_friday = x;
             // In January 2024 the last Friday is the 26th, so the Mondays up to the 22nd apply
             // and the 29th does not.
             return d.d < last_friday;
         }},
        {"daily except first monday", [](const Day &d) { return !(d.weekday == 1 && d.occurrence() == 1); }},
        {"mondays except first", [](const Day &d) { return d.weekday == 1 && d.occurrence() != 1; }},
        {"first monday", [](const Day &d) { return d.weekday == 1 && d.occurrence() == 1; }},
        {"last sunday", [](const Day &d) { return d.weekday == 0 && d.last(); }},
        {"weekdays except after last friday",
         [](const Day &d) {
             if (d.weekday == 0 || d.weekday == 6) return false;
             int last_friday = 0;
             for (int x = 1; x <= month_length(d.y, d.m); ++x)
                 if ((days_from_civil(d.y, d.m, x) + 4) % 7 == 5) last_friday = x;
             // The last Friday itself is not after the last Friday, so it still applies.
             return d.d <= last_friday;
         }},
        {"level full", [](const Day &) { return false; }},
    };
    // A day is passed as midnight UTC, which is still the previous date in St. John's. The answers
    // must be the same in each zone, so local time must play no part.
    for (const char *tz : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(tz) + " " + c.text);
            int err = 0;
            qsk_item *i = parse(c.text, &err);
            ASSERT_NE(i, nullptr) << std::hex << err;
            int mismatches = 0;
            each_day([&](const Day &d) {
                int e = 0;
                bool got = qsk__applies(i, d.seconds, &e) != 0;
                // At most three mismatches are reported for each item and zone, or one wrong rule
                // could print hundreds of lines.
                if (got != c.expected(d) && mismatches++ < 3)
                    ADD_FAILURE() << d.y << "/" << d.m << "/" << d.d << " gave " << got;
            });
            qsk__free_item_list(i);
        }
    }
    unsetenv("TZ");
}

TEST_F(Items, LevelsAndTypes)
{
    struct Level {
        const char *word;
        int ok, level;
    } levels[] = {{"full", 1, 0}, {"F", 1, 0}, {"incr", 1, 10}, {"I", 1, 10}, {"offsite", 1, 11},
                  {"x", 1, 11},   {"7", 1, 7},  {"11", 1, 11},  {"12", 0, 0},  {"-1", 0, 0},
                  {"", 0, 0},     {"fu", 0, 0}};
    for (const Level &l : levels) {
        SCOPED_TRACE(l.word);
        // No level word gives -5, so a decoder that reports success without storing a level is
        // caught.
        int level = -5;
        EXPECT_EQ(qsk__decode_level(l.word, &level), l.ok);
        if (l.ok) {
            EXPECT_EQ(level, l.level);
        }
    }
    char buf[24];
    EXPECT_STREQ(qsk__encode_type(2, buf), "vaulting");
    EXPECT_STREQ(qsk__encode_type(9, buf), "unknown(9)\n");
    int t = -1;
    EXPECT_TRUE(qsk__decode_type("duplication", &t));
    EXPECT_EQ(t, 1);
    EXPECT_FALSE(qsk__decode_type("Backup", &t));

    // The item is built by hand to get a day kind that the day test does not know. The result is
    // 0, as for a day that does not match, and only err tells the two apart.
    qsk_item bad{};
    bad.day_kind = 9;
    int err = 0;
    EXPECT_FALSE(qsk__applies(&bad, 0, &err));
    EXPECT_EQ(err, QSK_ERR_BAD_DAY_TYPE);
}

// Mutated item texts parse to an item or a code, never a crash or an
// overread (sanitizer build).
TEST_F(Items, MutatedItemTextsParseSafely)
{
    const std::string base = "level incr family \"f x\" valid 2 weeks weekdays except after last friday at 02:30";
    std::mt19937 rng(85);
    for (int round = 0; round < 2000; ++round) {
        std::string t = base;
        for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
            // The position may equal the length, which erase and insert accept. Overwriting needs
            // a real character, so it takes the modulo and skips a text that earlier erasures have
            // emptied.
            size_t at = rng() % (t.size() + 1);
            switch (rng() % 3) {
            case 0:
                if (!t.empty()) t[at % t.size()] = static_cast<char>(rng() % 256);
                break;
            case 1:
                t.erase(at, rng() % 12);
                break;
            default:
                t.insert(at, t.substr(rng() % (t.size() + 1), rng() % 20));
                break;
            }
        }
        int err = 0;
        qsk_item *i = parse(t, &err);
        if (i != nullptr) {
            char text[QSK_ITEM_TEXT_MAX];
            qsk__encode_item(i, QSK_ENCODE_ALL, text);
            // Day 19000 is 2022/01/08, and its seconds, 1641600000, still fit an int.
            qsk__applies(i, 19000 * 86400, &err);
        }
        // Called after a refusal as well, with a null list.
        qsk__free_item_list(i);
    }
}

} // namespace
