/*
 * Checks the functions that turn text into values and back: booleans, numbers, dates, times,
 * durations, UUID lists, tar headers and code names. Most tests run a table of inputs through one
 * decoder, with the output variables preset to a value the decoder must overwrite, so that a
 * refused input is seen to leave a defined result. Where a reverse function exists, the decoded
 * value is often turned back into text as well. The tar header comes from the system's tar, run in
 * a helper process, so the parser is measured against real output.
 */
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Runs GNU tar with the helper's arguments in the directory of the first.
KD_TEST_HELPER(run_tar)
{
    // Changing directory first lets the archive and its member be named without a path. The codes
    // 111 and 112 tell a failed directory change from a failed exec.
    if (argc < 1 || chdir(argv[0]) != 0) return 111;
    std::vector<char *> args{const_cast<char *>("tar")};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    // execvp finds the end of the arguments by this null, and returns only if it fails.
    args.push_back(nullptr);
    execvp("tar", args.data());
    return 112;
}

class UtilityDecoders : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(cvu__init(), CVU_VERSION); }
    void TearDown() override { cvu__term(); }
};

TEST_F(UtilityDecoders, BooleansAndDecimals)
{
    // Upper and lower case are treated alike, but the whole text must match: the trailing blank in
    // "yes " makes it fail. A refused text sets the value to 0.
    struct Bool {
        const char *text;
        int ok, value;
    } bools[] = {{"In Service", 1, 1}, {"NOT IN SERVICE", 1, 0}, {"oos", 1, 0},
                 {"y", 1, 1},          {"yes ", 0, 0},           {"", 0, 0}};
    for (const Bool &b : bools) {
        SCOPED_TRACE(b.text);
        unsigned char v = 9;
        EXPECT_EQ(cvu__decode_bool(b.text, &v), b.ok);
        EXPECT_EQ(v, b.value);
    }
    // The size is limited to 2147483647 for either sign, so -2147483648 is out of range although
    // an int could hold it. An empty text or a lone minus counts as 0, while a plus sign or a
    // leading blank is a format failure without ERANGE.
    struct Dec {
        const char *text;
        int ok, value;
        bool range;
    } decs[] = {{"2147483647", 1, 2147483647, false},
                {"2147483648", 0, 0, true},
                {"-2147483648", 0, 0, true},
                {"-12", 1, -12, false},
                {"", 1, 0, false},
                {"-", 1, 0, false},
                {"+1", 0, 0, false},
                {" 1", 0, 0, false}};
    for (const Dec &d : decs) {
        SCOPED_TRACE(d.text);
        int v = 9;
        // Both kinds of failure return 0, and only errno separates overflow from bad text, so a
        // value left by an earlier call must be cleared.
        errno = 0;
        EXPECT_EQ(cvu__decode_dec(d.text, &v), d.ok);
        EXPECT_EQ(v, d.value);
        EXPECT_EQ(errno == ERANGE, d.range);
    }
    unsigned int u = 0;
    // 4294967295 is the largest 32-bit unsigned value; one more overflows.
    EXPECT_TRUE(cvu__decode_udec("4294967295", &u));
    EXPECT_EQ(u, 4294967295u);
    errno = 0;
    EXPECT_FALSE(cvu__decode_udec("4294967296", &u));
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(UtilityDecoders, Dates)
{
    // Two-digit years from 70 belong to the 1900s and lower ones to the 2000s, so 70 is 1970 and
    // 69 is 2069. February 29 passes without a year and in 2004, but not in 2001. CVU_DATE_ANY_DAY
    // lets 4/31 through.
    struct Case {
        const char *text;
        int flags, ok, year, fields;
    } cases[] = {
        {"2/29", 0, 1, 0, 2},       {"01/2/29", 0, 0, 0, 0},
        {"04/2/29", 0, 1, 2004, 3}, {"70/1/1", 0, 1, 1970, 3},
        {"69/1/1", 0, 1, 2069, 3},  {"1999/12/31", 0, 1, 1999, 3},
        {"1/1/1/1", 0, 0, 0, 0},    {"12", 0, 0, 0, 0},
        {"4/31", 0, 0, 0, 0},       {"4/31", CVU_DATE_ANY_DAY, 1, 0, 2},
        {"13/1", 0, 0, 0, 0},       {"1//2", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // None of the outputs may keep its -1: a refused date sets year and field count to 0, and
        // a date without a year gives year 0 with 2 fields.
        int y = -1, m = -1, d = -1, f = -1;
        EXPECT_EQ(cvu__decode_date(c.text, c.flags, &y, &m, &d, &f), c.ok);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(f, c.fields);
    }
}

TEST_F(UtilityDecoders, TimesOfDay)
{
    // Strict mode wants two digits after each colon, so 9:5 fails there but elsewhere is 9 * 3600
    // + 5 * 60 = 32700. Only the end-of-day mode takes 24:00, as 86400, and even there 24:01 is
    // too late.
    struct Case {
        const char *text;
        int mode, ok, seconds;
    } cases[] = {
        {"0930", CVU_TIME_LOOSE, 1, 34200},     {"9:30", CVU_TIME_STRICT, 1, 34200},
        {"9:5", CVU_TIME_STRICT, 0, 0},         {"9:5", CVU_TIME_LOOSE, 1, 32700},
        {"9:5", CVU_TIME_END_OF_DAY, 1, 32700}, {"24:00", CVU_TIME_END_OF_DAY, 1, 86400},
        {"24:00", CVU_TIME_LOOSE, 0, 0},        {"24:01", CVU_TIME_END_OF_DAY, 0, 0},
        {"12", CVU_TIME_LOOSE, 0, 0},           {"1:02:03", CVU_TIME_STRICT, 1, 3723},
        {"1:02:3", CVU_TIME_STRICT, 0, 0},      {"10:60", CVU_TIME_LOOSE, 0, 0},
        {"1:2:3:4", CVU_TIME_LOOSE, 0, 0},      {"9.30", CVU_TIME_LOOSE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(c.mode));
        int s = -1;
        EXPECT_EQ(cvu__decode_time(c.text, c.mode, &s), c.ok);
        EXPECT_EQ(s, c.seconds);
    }
    char buf[CVU_TIME_TEXT_MAX];
    // Seconds are written only when there are some: 86400 gives hours and minutes, 90 gives all
    // three parts. A negative time gives null, so a caller must check before printing.
    EXPECT_STREQ(cvu__encode_time(86400, buf), "24:00");
    EXPECT_STREQ(cvu__encode_time(90, buf), "00:01:30");
    EXPECT_EQ(cvu__encode_time(-1, buf), nullptr);
}

TEST_F(UtilityDecoders, TimeRanges)
{
    cvu_num_list *r = nullptr;
    int err = 0;
    ASSERT_TRUE(cvu__parse_time_ranges("08:00-12:00,13:00-00:00", 0, &r, &err));
    ASSERT_NE(r, nullptr);
    // The list is flat, with start and end in turn. 08:00 is 8 * 3600 = 28800, and 00:00 as an end
    // means the end of the day, 86400, which is why it is not earlier than 13:00.
    EXPECT_EQ(std::vector<int>(r->values, r->values + r->count),
              (std::vector<int>{28800, 43200, 46800, 86400}));
    char text[4 * CVU_TIME_RANGE_TEXT_MAX];
    EXPECT_STREQ(cvu__time_ranges_to_text(r, text), "08:00-12:00,13:00-24:00");
    // The list passed in already has ranges and keeps them. Both new ranges lie within
    // 08:00-12:00, so the text stays the same. Blanks separate ranges as well as commas do.
    ASSERT_TRUE(cvu__parse_time_ranges("9:00-10:00 10:00-11:30", 0, &r, &err));
    EXPECT_STREQ(cvu__time_ranges_to_text(r, text), "08:00-12:00,13:00-24:00");
    cvu__free_num_list(&r);
    // Freeing has set the pointer to null, and a null list has a text of its own.
    EXPECT_STREQ(cvu__time_ranges_to_text(r, text), "none");

    struct Bad {
        const char *text;
        int err;
    } bad[] = {{"12:00-08:00", CVU_ERR_END_NOT_LATER},
               {"08:00", CVU_ERR_NO_TIME_RANGE},
               {"08:00-25:00", CVU_ERR_TIME_FORMAT},
               {"08:00-09:00 xx-10:00", CVU_ERR_TIME_FORMAT}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        // The list is filled again in each round to show that a failed parse does not keep the
        // earlier ranges: the caller ends up with a null pointer, even when the first range of the
        // bad text was good.
        ASSERT_TRUE(cvu__parse_time_ranges("01:00-02:00", 0, &r, &err));
        EXPECT_FALSE(cvu__parse_time_ranges(b.text, 0, &r, &err));
        EXPECT_EQ(err, b.err);
        EXPECT_EQ(r, nullptr);
    }
    // 12 characters and 1020 blanks make 1032. The range in it is well formed, so it is the length
    // that is refused.
    std::string long_text = "08:00-09:00," + std::string(1020, ' ');
    EXPECT_FALSE(cvu__parse_time_ranges(long_text.c_str(), 0, &r, &err));
    EXPECT_EQ(err, CVU_ERR_TIME_FORMAT);
}

TEST_F(UtilityDecoders, Durations)
{
    // On success the cursor moves past the unit and the blanks after it; on failure it stays at
    // the start, so the caller can try another reading of the same text. Units are case-sensitive
    // and a number alone is not enough.
    struct Case {
        const char *text;
        int ok, count, unit;
        const char *rest; // what the state still holds
    } cases[] = {
        {"3 days x", 1, 3, CVU_UNIT_DAY, "x"},  {"3days x", 1, 3, CVU_UNIT_DAY, "x"},
        {"3 d", 1, 3, CVU_UNIT_DAY, ""},        {"forever", 1, 0, CVU_UNIT_FOREVER, ""},
        {"dummy", 1, 0, CVU_UNIT_DISABLED, ""}, {"3 Days", 0, 0, 0, "3 Days"},
        {"x days", 0, 0, 0, "x days"},          {"3", 0, 0, 0, "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        tx_token_state s{};
        s.cursor = c.text;
        int count = -1, unit = -1, err = 0;
        EXPECT_EQ(cvu__parse_timeunits(&s, &count, &unit, &err), c.ok);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(unit, c.unit);
        EXPECT_EQ(err, c.ok ? 0 : CVU_ERR_TIME_UNITS);
        EXPECT_STREQ(s.cursor, c.rest);
        EXPECT_EQ(s.flags, 0);
    }
    // Only a count of 1 takes the singular, so 0 is plural. The count is ignored for forever, and
    // a unit without a name gives "unknown".
    struct Text {
        int count, unit;
        const char *text;
    } texts[] = {{1, CVU_UNIT_HOUR, "1 hour"},
                 {2, CVU_UNIT_HOUR, "2 hours"},
                 {0, CVU_UNIT_SECOND, "0 seconds"},
                 {5, CVU_UNIT_FOREVER, "forever"},
                 {5, 9, "unknown"}};
    char buf[CVU_TIMEUNITS_TEXT_MAX];
    for (const Text &t : texts)
        EXPECT_STREQ(cvu__timeunits_to_text(t.count, t.unit, buf), t.text);

    // Units are powers of 1024: 10 MB is 10 * 1048576 = 10485760 and 3kb is 3 * 1024 = 3072. A
    // number without a unit and the unit TB are refused, and the value becomes 0.
    struct Freq {
        const char *text;
        int ok;
        uint64_t bytes;
    } freqs[] = {{"10 MB", 1, 10485760}, {"8 GB", 1, 8ULL << 30}, {" 3kb", 1, 3072},
                 {"10", 0, 0},           {"10 TB", 0, 0},         {"", 0, 0}};
    for (const Freq &f : freqs) {
        SCOPED_TRACE(f.text);
        uint64_t v = 1;
        EXPECT_EQ(cvu__decode_ckpt_freq(f.text, &v), f.ok);
        EXPECT_EQ(v, f.bytes);
    }
}

TEST_F(UtilityDecoders, UuidLists)
{
    tx_text_list *texts = nullptr, *back = nullptr;
    int err = 0;
    for (const char *t : {"11111111-2222-3333-4444-555555555555", "not a uuid",
                          "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})
        ASSERT_TRUE(tx__add_to_text_list(&texts, t, 0, &err));
    uu_list *uuids = nullptr;
    // One bad entry makes the call fail, yet the two good ones are still delivered in their order.
    // The caller therefore has to free the list after a failure too.
    EXPECT_FALSE(cvu__text_to_uuid_list(texts, &uuids, &err));
    EXPECT_EQ(err, CVU_ERR_BAD_UUID);
    ASSERT_NE(uuids, nullptr);
    EXPECT_EQ(uuids->count, 2);
    ASSERT_TRUE(cvu__uuid_to_text_list(uuids, &back, &err));
    ASSERT_EQ(back->count, 2);
    EXPECT_STREQ(back->entries[1], "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    tx__free_text_list(&texts);
    tx__free_text_list(&back);
    uu__free_uuid_list(&uuids);
}

TEST_F(UtilityDecoders, UstarHeaderWrittenByTar)
{
    kd_test::ScratchDir dir;
    kd_test::write_file(dir / "data.txt", std::string(1234, 'q'));
    // Owner, group, mode and time are given explicitly, so the header does not depend on the user,
    // the umask or the clock of the machine.
    kd_test::HelperResult r = kd_test::run_helper(
        "run_tar", {dir.path(), "--format=ustar", "--owner=alice:1234", "--group=staff:567",
                    "--mode=0640", "--mtime=@1700000000", "-cf", "a.tar", "data.txt"});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    std::string tar = kd_test::read_file(dir / "a.tar");
    // The header is the first block of the archive, and a shorter file would make the comparisons
    // below meaningless.
    ASSERT_GE(tar.size(), static_cast<size_t>(CVU_TAR_BLOCK));
    std::string header = tar.substr(0, CVU_TAR_BLOCK);

    cvu_tar_header h{};
    int err = 0;
    ASSERT_TRUE(
        cvu__exttoint_header(reinterpret_cast<const unsigned char *>(header.data()), &h, &err));
    EXPECT_STREQ(h.name, "data.txt");
    // The mask keeps the permission bits and leaves out anything else the mode may carry.
    EXPECT_EQ(h.mode & 07777, 0640);
    EXPECT_EQ(h.size, 1234);
    EXPECT_EQ(h.mtime, 1700000000);
    EXPECT_EQ(h.uid, 1234);
    EXPECT_EQ(h.gid, 567);
    EXPECT_STREQ(h.uname, "alice");
    EXPECT_STREQ(h.gname, "staff");
    EXPECT_EQ(h.typeflag, '0');

    // Flipping one bit changes the sum of the bytes by one. The offsets avoid the checksum field
    // itself, which takes bytes 148 to 155: 147 is the last byte before it and 156 the first after
    // it.
    for (int at : {0, 100, 147, 156, 300, 511}) {
        SCOPED_TRACE(at);
        std::string changed = header;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_FALSE(cvu__exttoint_header(reinterpret_cast<const unsigned char *>(changed.data()),
                                          &h, &err));
        EXPECT_EQ(err, CVU_ERR_CHECKSUM);
    }
}

TEST_F(UtilityDecoders, TextCodes)
{
    const char *text = nullptr;
    EXPECT_TRUE(cvu__qtar_error_text(100, &text));
    EXPECT_STREQ(text, "some pathnames were not found");
    EXPECT_TRUE(cvu__qtar_error_text(0, &text));
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(cvu__qtar_error_text(-3, &text));
    EXPECT_STREQ(text, "invoked program failed");
    // An unknown code fails but still sets the text to an empty string, so the pointer can be
    // printed either way.
    EXPECT_FALSE(cvu__qtar_error_text(0x31, &text)); // no row
    EXPECT_STREQ(text, "");

    EXPECT_STREQ(cvu__component_name(51), "kdtool");
    EXPECT_STREQ(cvu__component_name(0x10000 + 10), "kdserviced"); // low 16 bits
    for (int n : {0, 11, 61, 90, -1})
        EXPECT_STREQ(cvu__component_name(n), "") << n;
    EXPECT_EQ(cvu__decode_component_name("KDTOOL"), CVU_COMPONENT_KDTOOL);
    EXPECT_EQ(cvu__decode_component_name("nothing"), 0);
    // Every number that has a name must decode back to itself. Numbers in the range without a name
    // are passed over, since their empty text stands for no component.
    for (int n = CVU_COMPONENT_FIRST; n <= CVU_COMPONENT_LAST; ++n) {
        if (*cvu__component_name(n) != '\0') {
            EXPECT_EQ(cvu__decode_component_name(cvu__component_name(n)), n);
        }
    }

    char buf[CVU_TRVCT_TEXT_MAX];
    // All the text functions below share this one buffer, so each result has to be compared before
    // the next call overwrites it.
    EXPECT_STREQ(cvu__bu_level_text(CVU_LEVEL_OFFSITE, buf), "offsite");
    EXPECT_STREQ(cvu__bu_level_text(7, buf), "7");
    EXPECT_STREQ(cvu__bu_level_text(12, buf), "INVALID");
    EXPECT_STREQ(cvu__trvct_to_text(CVU_TRVCT_ARCHIVELOG, buf), "archivelog");
    EXPECT_STREQ(cvu__trvct_to_text(9, buf), "INVALID(0x9)");
    int code = -1;
    // The short form archlog is accepted on input although the output form is archivelog. Case
    // matters here, so "Full" fails and sets the code to 0.
    EXPECT_TRUE(cvu__text_to_trvct("archlog", &code));
    EXPECT_EQ(code, CVU_TRVCT_ARCHIVELOG);
    EXPECT_FALSE(cvu__text_to_trvct("Full", &code));
    EXPECT_EQ(code, 0);
    // Database backup pieces name their content with the same words.
    for (const auto &[c, word] : {std::pair<int, const char *>{1, "full"}, {2, "incremental"},
                                  {3, "archivelog"}, {4, "autobackup"}, {0, "INVALID(0x0)"},
                                  {9, "INVALID(0x9)"}, {255, "INVALID(0xFF)"}})
        EXPECT_STREQ(cvu__oract_to_text(c, buf), word) << c;
    // The short forms work here too. Code 0 marks a word that was refused, and the return value
    // must agree with it.
    for (const auto &[word, c] : {std::pair<const char *, int>{"incr", 2}, {"auto", 4},
                                  {"arch", 3}, {"Incr", 0}, {"", 0}}) {
        EXPECT_EQ(cvu__text_to_oract(word, &code), c != 0 ? 1 : 0) << word;
        EXPECT_EQ(code, c) << word;
    }
}

} // namespace
