/*
 * Checks the lists, growable strings, text block reader, day word codecs and octal fields of the
 * utilities module against fixed inputs with worked results. A fixture keeps the module
 * initialised around each test. The range, day and octal tests run through tables of cases. The
 * range steps all change one list, so their order matters: each expected result is the starting
 * point of the next step. Lists and strings are heap blocks that a test frees itself, unless a
 * call has already left the pointer null.
 */
#include "core/util/utilities.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

class UtilityLists : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(cvu__init(), CVU_VERSION); }
    void TearDown() override { cvu__term(); }

    // Takes count values, not capacity, and turns a null list into an empty vector, so an emptied
    // range list compares equal to {}.
    static std::vector<int> values(const cvu_num_list *l)
    {
        return l == nullptr ? std::vector<int>{}
                            : std::vector<int>(l->values, l->values + l->count);
    }
};

TEST_F(UtilityLists, NumberListsGrowByStepsAndCompare)
{
    cvu_num_list *l = nullptr, *copy = nullptr, *empty = nullptr;
    int err = 0, index = 0;
    // The first block holds 20 values, so the 21st forces one growth to 40. Index i holds i * 10,
    // which puts 200 at index 20.
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(cvu__add_to_num_list(&l, i * 10, &err));
    EXPECT_EQ(l->capacity, 40);
    EXPECT_EQ(l->count, 21);
    EXPECT_TRUE(cvu__find_in_num_list(l, 200, &index));
    EXPECT_EQ(index, 20);
    EXPECT_FALSE(cvu__find_in_num_list(l, 5, &index));
    EXPECT_EQ(index, -1);
    ASSERT_TRUE(cvu__copy_num_list(&copy, l, &err));
    EXPECT_TRUE(cvu__equiv_num_list(copy, l));
    copy->values[3] = 1;
    EXPECT_FALSE(cvu__equiv_num_list(copy, l));

    ASSERT_TRUE(cvu__add_to_num_list(&empty, 1, &err));
    empty->count = 0; // allocated and empty equals null
    EXPECT_TRUE(cvu__equiv_num_list(nullptr, empty));
    // Copying a null list frees the old copy and leaves the pointer null, so copy needs no free
    // below.
    ASSERT_TRUE(cvu__copy_num_list(&copy, nullptr, &err));
    EXPECT_EQ(copy, nullptr);
    cvu__free_num_list(&l);
    cvu__free_num_list(&empty);
    EXPECT_EQ(l, nullptr);

    cvu_ptr_list *p = nullptr;
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(cvu__add_to_ptr_list(&p, &err, &err));
    EXPECT_EQ(p->capacity, 40);
    EXPECT_EQ(p->items[24], &err);
    cvu__free_ptr_list(&p);
}

TEST_F(UtilityLists, RangeListsMergeAndSplit)
{
    // after holds the pairs flat, first then last. Touching integers merge: 5-5 joins 1-4 and 6-8
    // into 1-8. Removal keeps its bounds, so taking 3-5 out of 0-30 leaves 0-3 and 5-30, while
    // removing 0-4 drops 0-3 whole and does not reach 5-28.
    struct Step {
        bool add;
        int first, last;
        std::vector<int> after;
    } steps[] = {
        {true, 3, 4, {3, 4}},
        {true, 1, 2, {1, 4}},
        {true, 6, 8, {1, 4, 6, 8}},
        {true, 5, 5, {1, 8}},
        {true, 20, 30, {1, 8, 20, 30}},
        {true, 0, 25, {0, 30}},
        {false, 3, 5, {0, 3, 5, 30}},
        {false, 28, 40, {0, 3, 5, 28}},
        {false, 0, 4, {5, 28}},
        {true, 40, 50, {5, 28, 40, 50}},
        {false, 0, 100, {}},
    };
    cvu_num_list *l = nullptr;
    int err = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.first) + "-" + std::to_string(s.last));
        ASSERT_TRUE(s.add ? cvu__add_to_range_list(&l, s.first, s.last, &err)
                          : cvu__remove_from_range_list(&l, s.first, s.last, &err));
        EXPECT_EQ(values(l), s.after);
    }
    EXPECT_EQ(l, nullptr);
}

TEST_F(UtilityLists, TextStringsGrowAndFormat)
{
    cvu_str s;
    cvu__init_str(&s);
    EXPECT_TRUE(cvu__append_to_str(&s, nullptr));
    EXPECT_EQ(s.buf, nullptr);
    std::string expect;
    // Ten entries of two characters and ninety of three make 290, more than one step of 256, so
    // the loop also covers a growth.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(cvu__printf_to_str(&s, "%d,", i));
        expect += std::to_string(i) + ",";
    }
    EXPECT_EQ(std::string(s.buf), expect);
    EXPECT_EQ(s.length, static_cast<int>(expect.size()));
    EXPECT_EQ(s.end, s.buf + s.length);
    EXPECT_EQ(s.capacity % CVU_STR_STEP, 0);
    std::string big(5000, 'x');
    ASSERT_TRUE(cvu__printf_to_str(&s, "%s", big.c_str()));
    // One call appends at most 2047 characters: the 5000 are cut without an error and the length
    // becomes 290 + 2047 = 2337.
    EXPECT_EQ(s.length, static_cast<int>(expect.size()) + CVU_PRINTF_MAX - 1);
    cvu__free_str(&s);
    EXPECT_EQ(s.buf, nullptr);
    cvu__free_str(nullptr);
}

TEST_F(UtilityLists, TextBlockLines)
{
    // The explicit size 6 keeps the NUL inside the literal, where it ends a line as a newline
    // does.
    std::string text = std::string("a\nb\0c\n", 6) + std::string(CVU_TEXTB_LINE_MAX + 3, 'z');
    cvu_textb block{static_cast<int>(text.size()), text.data()};
    cvu_textb_cursor cursor{&block, 0};
    // Static because keep must capture nothing to convert to the plain function pointer
    // cvu_textb_line_fn.
    static std::vector<std::string> lines;
    lines.clear();
    auto keep = [](cvu_textb_cursor *, const char *line, int *) {
        lines.emplace_back(line);
        return 1;
    };
    int err = 0;
    ASSERT_TRUE(cvu__peruse_textb(&cursor, keep, &err));
    ASSERT_EQ(lines.size(), 4u); // the long line stops the call
    EXPECT_EQ(lines[2], "c");
    EXPECT_EQ(lines[3].size(), static_cast<size_t>(CVU_TEXTB_LINE_MAX));
    // The cursor stopped at 6 + 2047 = 2053, so this call delivers the three letters left.
    ASSERT_TRUE(cvu__peruse_textb(&cursor, keep, &err));
    EXPECT_EQ(lines.back(), "zzz");

    cursor.position = 0;
    auto stop = [](cvu_textb_cursor *, const char *, int *e) {
        *e = CVU_ERR_BAD_DAY;
        return 0;
    };
    EXPECT_FALSE(cvu__peruse_textb(&cursor, stop, &err));
    EXPECT_EQ(err, CVU_ERR_BAD_DAY);
    // The cursor is already past the first line and its newline when the callback fails, so a
    // later call would go on with the second line.
    EXPECT_EQ(cursor.position, 2);
}

TEST_F(UtilityLists, DayMasksToWords)
{
    // 0x3e is Monday 0x20 down to Friday 0x02. Two neighbouring days stay separate words even with
    // CVU_DAYS_RUNS, as 0x30 shows. A group word comes before the days left over: 0x43 is the
    // weekend 0x41 plus Friday 0x02.
    struct Case {
        int mask, flags;
        const char *words;
    } cases[] = {
        {0x3e, CVU_DAY_FULL | CVU_DAYS_RUNS, "Monday-Friday"},
        {0x3e, CVU_DAY_FULL, "Monday Tuesday Wednesday Thursday Friday"},
        {0x3e, CVU_DAY_ABBREV | CVU_DAYS_RUNS | CVU_DAYS_LOWER, "mon-fri"},
        {0x30, CVU_DAY_ABBREV | CVU_DAYS_RUNS, "Mon Tue"},
        {0x6a, CVU_DAY_PLURAL | CVU_DAYS_RUNS, "Sundays Mondays Wednesdays Fridays"},
        {0x7f, CVU_DAYS_GROUPS, "daily"},
        {0x3e, CVU_DAY_PLURAL | CVU_DAYS_GROUPS, "weekdays"},
        {0x41, CVU_DAYS_GROUPS, "weekend"},
        {0x43, CVU_DAYS_GROUPS, "weekend Friday"},
        {0, CVU_DAY_FULL, ""},
    };
    char buf[CVU_DAYS_TEXT_MAX];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_STREQ(cvu__get_days_from_mask(c.mask, c.flags, buf), c.words);
    }
    // The abbreviation is "Tues" here but "Tue" in the mask text. Flags without a form bit mean
    // the full name.
    struct Value {
        int number, flags;
        const char *word;
    } day_words[] = {
        {3, CVU_DAY_ABBREV, "Tues"},
        {-1, CVU_DAY_FULL, "today"},
        {2, CVU_DAY_PLURAL, "Mondays"},
        {7, CVU_DAYS_LOWER, "saturday"},
        {9, 0, ""},
    };
    for (const Value &v : day_words)
        EXPECT_STREQ(cvu__get_day_from_value(v.number, v.flags, buf), v.word);
}

TEST_F(UtilityLists, WordsToDayMasks)
{
    // A bad word does not stop the parsing: "tue someday sun" still yields 0x10 | 0x40 = 0x50. A
    // range must run from Sunday towards Saturday between single days.
    struct Case {
        const char *text;
        int ok, mask, err;
        const char *bad;
    } cases[] = {
        {"mon,wed", 1, 0x28, 0, ""},
        {"sunday-saturday", 1, 0x7f, 0, ""},
        {"MON-fri sat", 1, 0x3f, 0, ""},
        {"weekday", 1, 0x3e, 0, ""},
        {"fri-mon", 0, 0, CVU_ERR_BAD_DAY, "fri-mon"},
        {"mon-weekend", 0, 0, CVU_ERR_BAD_DAY, "mon-weekend"},
        {"today", 0, 0, CVU_ERR_BAD_DAY, "today"},
        {"tue someday sun", 0, 0x50, CVU_ERR_BAD_DAY, "someday"},
        {"sun,extraordinarilylongword", 0, 0x40, CVU_ERR_TOKEN_TOO_LONG, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting at -1 shows that the call writes both outputs on success too. bad has room for
        // 11 characters, so the 23-letter word comes back empty with the token error.
        int mask = -1, err = -1;
        char bad[12];
        EXPECT_EQ(cvu__get_days_from_string(c.text, &mask, bad, sizeof bad, &err), c.ok);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(err, c.err);
        EXPECT_STREQ(bad, c.bad);
    }
    int mask = 0, err = 0;
    std::string commas(1501, ',');
    EXPECT_FALSE(cvu__get_days_from_string(commas.c_str(), &mask, nullptr, 0, &err));
    EXPECT_EQ(err, CVU_ERR_TOKEN_TOO_LONG);
    EXPECT_EQ(cvu__get_day_value_from_string("THURS"), 5);
    EXPECT_EQ(cvu__get_day_value_from_string("weekend"), 0);
    EXPECT_EQ(cvu__get_day_value_from_string("yesterday"), -2);
}

TEST_F(UtilityLists, OctalFieldsAndTypeLetters)
{
    char field[5] = "xxxx";
    cvu__to_oct_proc(8, 4, field);
    EXPECT_STREQ(field, "010x");
    // Width 3 writes two digits and leaves the third byte alone: the 0 in "770x" remains from the
    // call before.
    cvu__to_oct_proc(0777, 3, field); // the high digit does not fit
    EXPECT_STREQ(field, "770x");

    // Reading stops at the width, so width 3 takes only 123 from "12345678". The string made from
    // "0017\0" has four characters; the fifth byte of that field is the terminator of c_str().
    struct Case {
        std::string field;
        int width, value;
    } cases[] = {
        {"  777 ", 6, 511}, {"78", 2, -1},         {"   ", 3, -1},
        {"0017\0", 5, 15},  {"12345678", 3, 0123}, {"7x", 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(cvu__from_oct_proc(c.width, c.field.c_str()), c.value);
    }
    // These type codes differ from the st_mode values of Linux, where a directory is 0x4000.
    EXPECT_EQ(cvu__mode_to_char(0x6000), 'd');
    EXPECT_EQ(cvu__mode_to_char(0x8000), 'S');
    EXPECT_EQ(cvu__mode_to_char(0xf000), '?');
}

} // namespace
