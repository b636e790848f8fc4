// The formatters and the column collector as tables of cases, and the
// error line's placement of an error code's text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The terminal traffic of the thread, by level.
struct Captured {
    // Text of every level other than the error level lands in out. Both strings only grow, so a
    // test that checks several outputs clears them in between.
    std::string out, err;
};
// The callbacks get no context argument, so they reach the running test's strings through this
// pointer, which SetUp aims at the fixture's own member.
Captured *g_captured = nullptr;

// Returns the length of the text, so the caller sees the whole of it as written.
int capture_write_output(int level, const char *, const char *text)
{
    (level == CVT_LEVEL_ERROR ? g_captured->err : g_captured->out) += text;
    return static_cast<int>(std::strlen(text));
}
// Answers each read with an empty string and length 0, so no test waits for input. The size is
// ignored, so buf needs room for at least one byte.
int no_read_output(int, char *buf, int)
{
    buf[0] = '\0';
    return 0;
}
const tio__callbacks kOutputCapture = {capture_write_output, no_read_output};

class KdtoolOutput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Memory comes up first, then errors, then the terminal; TearDown ends them in the reverse
        // order.
        mm__init();
        er__init();
        tio__init();
        // Set before the callback is installed, because capture_write_output dereferences it on
        // the first write.
        g_captured = &captured;
        tio__set_callback(&kOutputCapture);
        // Tests change number_format and output_width in the session, so each one starts from a
        // default-built session.
        kd::cvt::session() = kd::cvt::Session{};
    }
    void TearDown() override
    {
        // The escape buffer and the collected columns are released while the memory layer is still
        // up; mm__term has to come last.
        cvt__free_escape_buffer();
        cvt__columns_reset();
        // Detaches the capture before the strings it writes to go away with the fixture.
        tio__set_callback(nullptr);
        tio__term();
        er__term();
        mm__term();
    }
    Captured captured;
};

TEST_F(KdtoolOutput, ErrorTextGoesBeforeTheFirstLineEnd)
{
    const int code = ER_SYSTEM_BASE + 2;
    // The expected text is asked of the error layer instead of being spelled out, so the cases
    // hold whatever the wording is.
    const std::string text = er__get_error(code);
    // Code 0 adds nothing. Any other code puts " - " and its text before the first line end, or at
    // the very end when the message has none; in the last case the second line stays whole behind
    // it.
    struct Case {
        int code;
        const char *message;
        std::string expected;
    } cases[] = {
        {0, "Error: can't open %s\n", "Error: can't open f\n"},
        {code, "Error: can't open %s\n", "Error: can't open f - " + text + "\n"},
        {code, "Error: can't open %s", "Error: can't open f - " + text},
        {code, "Error: two\nlines %s\n", "Error: two - " + text + "\nlines f\n"},
    };
    for (const Case &c : cases) {
        captured.err.clear();
        cvt__error(c.code, c.message, "f");
        EXPECT_EQ(captured.err, c.expected) << c.message;
    }
    // None of the messages may also have gone out at another level.
    EXPECT_TRUE(captured.out.empty());
}

TEST_F(KdtoolOutput, ByteCountsInEachFormat)
{
    // Friendly texts are nine characters wide with the units digit in one column. 1048524 is
    // 1023.949 KB and prints as 1023.9; 1048525 is 1023.9502 KB, which would round to 1024.0, so
    // it moves up to 1.0 MB. Format 0 with no setting behaves as friendly.
    struct Case {
        int setting, format;
        uint64_t count;
        const char *expected;
    } cases[] = {
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_FRIENDLY, 1023, "1023     "},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_FRIENDLY, 1024, "   1.0 KB"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_FRIENDLY, 1048524, "1023.9 KB"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_FRIENDLY, 1048525, "   1.0 MB"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_FRIENDLY, 1ull << 30, "   1.0 GB"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_FRIENDLY, 1ull << 40, "   1.0 TB"},
        {CVT_NUMBERS_UNSET, 0, 5, "   5     "},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_PRECISE, 999, "999"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_PRECISE, 1000, "1,000"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_PRECISE, 1234567, "1,234,567"},
        {CVT_NUMBERS_UNSET, CVT_NUMBERS_PLAIN, 1234567, "1234567"},
        // A friendly setting turns plain into precise; plain and precise
        // settings win over any request.
        {CVT_NUMBERS_FRIENDLY, CVT_NUMBERS_PLAIN, 1234567, "1,234,567"},
        {CVT_NUMBERS_PLAIN, CVT_NUMBERS_FRIENDLY, 2048, "2048"},
        {CVT_NUMBERS_PRECISE, CVT_NUMBERS_FRIENDLY, 2048, "2,048"},
    };
    for (const Case &c : cases) {
        // The setting is read from the session at format time, so it is changed before each call.
        kd::cvt::session().number_format = c.setting;
        char buf[32] = "";
        EXPECT_STREQ(cvt__format_bytes(c.format, c.count, buf), c.expected) << c.count;
    }
}

TEST_F(KdtoolOutput, NumberFormatWords)
{
    int v = 0;
    // Shortened words count too: "pr" and "pl" are enough to tell precise from plain.
    for (auto [word, value] : {std::pair{"friendly", 3},
                               {"f", 3},
                               {"fr", 3},
                               {"precise", 2},
                               {"pr", 2},
                               {"plain", 1},
                               {"pl", 1}}) {
        EXPECT_TRUE(cvt__parse_numberformat("numberformat", word, &v)) << word;
        EXPECT_EQ(v, value) << word;
    }
    EXPECT_FALSE(cvt__parse_numberformat("numberformat", "Plain", &v));
    // Comparing all of the error text also shows that none of the accepted words above printed
    // anything.
    EXPECT_EQ(captured.err, "Error: incorrect value for numberformat, \"Plain\".\n");
}

TEST_F(KdtoolOutput, LevelsClockTimesAndDates)
{
    char b[32];
    // Levels 0 to 9 are their own digit, 10 and 11 have letters, and values on either side give
    // "?".
    for (auto [level, c] :
         {std::pair{0, "0"}, {9, "9"}, {10, "I"}, {11, "X"}, {12, "?"}, {-1, "?"}})
        EXPECT_STREQ(cvt__level_char(level, b), c) << level;
    // Seconds appear only when they aren't zero: 3720 gives 01:02 and 3723 gives 01:02:03. 86400
    // is one past the last second of a day and gives an empty text.
    EXPECT_STREQ(cvt__hms_text(3600 + 120, b, sizeof b), "01:02");
    EXPECT_STREQ(cvt__hms_text(3600 + 120 + 3, b, sizeof b), "01:02:03");
    EXPECT_STREQ(cvt__hms_text(86400, b, sizeof b), "");
    // Time 0 yields the caller's third argument; a null there selects the long form for ordinary
    // times.
    EXPECT_STREQ(cvt__time_text(0, b, "-"), "-");
    EXPECT_STREQ(cvt__time_text(2147310847, b, nullptr), "never");
    EXPECT_STREQ(cvt__time_text(2147310848, b, "-"), "never");
    // Long form, and the two short forms: near now, and far from now.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ, since the expected texts are local times. 1970 had
    // 365 days, so 86400 * 365 is the midnight that starts 1971.
    tzset();
    EXPECT_STREQ(cvt__time_text(86400 * 365, b, nullptr), "1971/01/01.00:00");
    EXPECT_STREQ(cvt__time_text(86400 * 365, b, "-"), "1971/01/01");
    const int32_t now = static_cast<int32_t>(time(nullptr));
    cvt__time_text(now, b, "-");
    // The clock moves, so only the shape is checked: eleven characters with a slash at index 2,
    // where the far form "1971/01/01" has ten and its first slash at index 4.
    EXPECT_EQ(std::strlen(b), std::strlen("12/14.11:30")) << b;
    EXPECT_EQ(b[2], '/');
    EXPECT_DOUBLE_EQ(cvt__percent(1, 4), 25.0);
    // A total of zero gives 0 instead of a division by zero.
    EXPECT_DOUBLE_EQ(cvt__percent(1, 0), 0.0);
}

TEST_F(KdtoolOutput, JobStatesInBothForms)
{
    setenv("TZ", "UTC", 1);
    tzset();
    rj_job job{};
    char id[] = "host.1.2";
    job.id = id;
    job.state_ch_time = 86400 * 365;
    // The short form drops the time and shrinks a cancel request to "(cancel)". With both cancel
    // flags set, pending wins over requested, and a succeeded job ignores the request. For a
    // killed job, 128 + 9 reads as signal 9 and 0 leaves the number out.
    struct Case {
        int state, fail_code;
        uint32_t flags;
        bool short_form;
        const char *expected;
    } cases[] = {
        {RJ_STATE_PENDING_TIME, 0, 0, true, "future work"},
        {RJ_STATE_RUNNING, 0, 0, true, "running"},
        {RJ_STATE_RUNNING, 0, 0, false, "running since 1971/01/01.00:00"},
        {RJ_STATE_RUNNING, 0, RJ_FLAG_CANCEL_REQ, true, "running (cancel)"},
        {RJ_STATE_RUNNING, 0, RJ_FLAG_CANCEL_PEND | RJ_FLAG_CANCEL_REQ, false,
         "running since 1971/01/01.00:00; cancellation pending"},
        {RJ_STATE_RUNNING, 0, RJ_FLAG_CANCEL_REQ, false,
         "running since 1971/01/01.00:00; cancellation requested"},
        {RJ_STATE_SUCCEEDED, 0, RJ_FLAG_CANCEL_REQ, true, "completed successfully"},
        {RJ_STATE_KILLED, 13, 0, true, "killed by operator"},
        {RJ_STATE_KILLED, 128 + 9, 0, true, "exited due to signal 9"},
        {RJ_STATE_KILLED, 0, 0, false, "exited due to signal"},
        {RJ_STATE_FAILED, 0, 0, false, "failed at 1971/01/01.00:00"},
        {RJ_STATE_DEPENDENT, 0, 0, false, "processed; host backup(s) scheduled"},
        {77, 0, 0, true, ""},
    };
    for (const Case &c : cases) {
        job.job_state = c.state;
        job.fail_code = c.fail_code;
        job.flags = c.flags;
        char buf[256];
        EXPECT_STREQ(cvt__job_state_text(c.short_form, &job, buf, sizeof buf), c.expected)
            << c.state;
    }
    // A pending job with a failure code is reported as retryable, with its id in the hint; with
    // code 0 the table has it as future work.
    job.job_state = RJ_STATE_PENDING_TIME;
    job.fail_code = 5;
    job.do_time = 86400 * 365;
    char buf[256];
    EXPECT_STREQ(cvt__job_state_text(0, &job, buf, sizeof buf),
                 "retryable at 1971/01/01.00:00 (\"lsjob --log host.1.2\" for details)");
    // Cut to the buffer.
    EXPECT_STREQ(cvt__job_state_text(0, &job, buf, 10), "retryable");
}

TEST_F(KdtoolOutput, NamesWithControlCharactersAndTheEscapeCharacter)
{
    const char plain[] = "plain name";
    // Compares addresses, not text: a name with nothing to escape comes back as the same pointer.
    EXPECT_EQ(cvt__escape_name(plain), plain);
    // A tab becomes the escape character and its three octal digits, 011, and the escape character
    // itself is doubled.
    EXPECT_STREQ(cvt__escape_name("a\tb&c"), "a&011b&&c");
    EXPECT_EQ(cvt__escape_name(nullptr), nullptr);
    // A long name grows the one buffer.
    std::string long_name(600, '&');
    EXPECT_EQ(std::string(cvt__escape_name(long_name.c_str())), std::string(1200, '&'));
    char path[] = "a\\b\\c";
    EXPECT_STREQ(cvt__to_forward_slashes(path), "a/b/c");
}

TEST_F(KdtoolOutput, ColumnsFillAsManyColumnsAsTheWidthAllows)
{
    for (int i = 0; i < 10; ++i)
        cvt__columns_add(("item" + std::to_string(i)).c_str());
    cvt__columns_print(0, 1);
    EXPECT_EQ(captured.out,
              "item0  item1  item2  item3  item4  item5  item6  item7  item8  item9\n");
    // Ten words of five characters and nine gaps of two make 68; the last word gets no padding.
    EXPECT_EQ(captured.out.size() - 1, 68u);

    captured.out.clear();
    // Printing empties the collector, so the earlier items don't show up again here.
    cvt__columns_add("only");
    cvt__columns_print(0, 1);
    EXPECT_EQ(captured.out, "only\n");

    // Too wide for one row: filled column by column.
    captured.out.clear();
    // Three columns of four characters with two gaps take 16 of the 20; a fourth would need 22.
    // Five words in three columns make two rows.
    kd::cvt::session().output_width = 20;
    for (const char *w : {"aaaa", "bbbb", "cccc", "dddd", "eeee"})
        cvt__columns_add(w);
    cvt__columns_print(0, 1);
    EXPECT_EQ(captured.out, "aaaa  cccc  eeee\nbbbb  dddd\n");
}

TEST_F(KdtoolOutput, ColumnsSortPairsAndIterate)
{
    for (const char *w : {"b", "2", "a", "1", "c", "3"})
        cvt__columns_add(w);
    // Sorts by the first word of each pair and moves the second along with it, so b 2 a 1 c 3
    // becomes a 1 b 2 c 3.
    EXPECT_TRUE(cvt__columns_sort(2));
    std::string seen;
    for (const char *t = cvt__columns_next(); t != nullptr; t = cvt__columns_next())
        seen += t;
    EXPECT_EQ(seen, "a1b2c3");
    // Any grouping but 1 or 2 is refused, and the sorted pairs stay as they were, as the print
    // below shows.
    EXPECT_FALSE(cvt__columns_sort(3));
    EXPECT_EQ(captured.err, "Internal error: sdn nple not 1 or 2.\n");
    // Walking the words didn't consume them. With pairs, one per line prints just the first word
    // of each.
    cvt__columns_print(CVT_COLUMNS_ONE_PER_LINE, 2);
    EXPECT_EQ(captured.out, "a\nb\nc\n");
}

} // namespace
