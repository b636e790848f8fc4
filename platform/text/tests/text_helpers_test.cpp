/*
 * Checks the small string helpers: copying, matching abbreviated keywords, octal escaping and its
 * reversal, and counting a name upwards. Most tests walk a table of inputs and expected results,
 * with a trace that names the failing input. The escaping calls write into a buffer of the test
 * and the increment works in place, so each buffer must have room for a result longer than its
 * input.
 */
#include "platform/text/text.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

class TextHelpers : public ::testing::Test
{
  protected:
    void SetUp() override { tx__init(); }
    void TearDown() override { tx__term(); }
};

TEST_F(TextHelpers, MallocAndCopy)
{
    // Null in gives null out, without an allocation to free.
    EXPECT_EQ(tx__malloc_and_copy("test/copy", nullptr), nullptr);
    const char text[] = "hello";
    char *copy = tx__malloc_and_copy("test/copy", text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "hello");
    // The copy belongs to the caller and goes back through mm__free.
    mm__free("test/copy", copy);
}

TEST_F(TextHelpers, KeywordAbbreviations)
{
    // The word must be a case-sensitive prefix of the keyword with at least minimum characters. A
    // minimum of 0 or less asks for the whole keyword: "dir" with 0 fails, "directory" with 0
    // matches.
    struct Case {
        const char *word, *keyword;
        int minimum, want;
    } cases[] = {
        {"dir", "directory", 3, 1},        {"di", "directory", 3, 0},
        {"directoryx", "directory", 3, 0}, {"directory", "directory", 3, 1},
        {"dix", "directory", 3, 0},        {"DIR", "directory", 3, 0},
        {"dir", "directory", 0, 0},        {"directory", "directory", 0, 1},
        {"dir", "directory", -1, 0},       {"", "", 0, 1},
        {"", "directory", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " / " + c.keyword + " / " + std::to_string(c.minimum));
        EXPECT_EQ(tx__streq(c.word, c.keyword, c.minimum), c.want);
    }
}

TEST_F(TextHelpers, EscapeText)
{
    // A dash is escaped only as the first character: "-a b" starts with \055, "a-b" stays as it
    // is. Byte 0xE9 gives \351, so bytes count as unsigned.
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"-a b", "\\055a\\040b"},
        {"a-b", "a-b"},
        {"\xe9", "\\351"},
        {"Az09+,./;=_", "Az09+,./;=_"},
        {"a\"'\\$#", "a\\042\\047\\134\\044\\043"},
        {"\t\n", "\\011\\012"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        tx__escape_text(c.text, buf);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST_F(TextHelpers, NormalText)
{
    // A backslash with three octal digits below 256 becomes one byte: \101 is 64 + 1 = 65, "A".
    // Otherwise the backslash is dropped and the next character kept, so \400 (256) gives "400".
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"\\101\\\\", "A\\"}, {"\\9x", "9x"},       {"\\400", "400"}, /* not below 256 */
        {"\\12", "12"},                                               /* only two digits */
        {"\\128", "128"},                                             /* 8 is not octal */
        {"a\\040b", "a b"},   {"trail\\", "trail"}, {"plain", "plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        EXPECT_EQ(tx__normal_text(c.text, buf), 0);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST_F(TextHelpers, EscapeThenNormalRestoresEveryByte)
{
    std::string all;
    // Byte 0 is left out because it would end the C string.
    for (int c = 1; c < 256; c++)
        all += static_cast<char>(c);
    // Each byte may grow to four characters, so 255 bytes need up to 1020 plus the terminator.
    std::string escaped(all.size() * 4 + 1, '\0');
    tx__escape_text(all.c_str(), escaped.data());
    std::string back(escaped.size(), '\0');
    tx__normal_text(escaped.c_str(), back.data());
    // Going through c_str() cuts off the unused zero bytes at the end of back.
    EXPECT_EQ(std::string(back.c_str()), all);
}

TEST_F(TextHelpers, IncrTextString)
{
    // A carry stays within the trailing run of the same kind and lengthens it: "a9" gives "a10",
    // and "Az" gives "Aaa" with the "A" untouched. With TX_INCR_DIGITS_ONLY a text that ends in no
    // digit gets a "1" appended; TX_INCR_DASH puts a dash before it unless the text is empty or
    // already ends in one.
    struct Case {
        const char *text;
        int flags;
        const char *want;
    } cases[] = {
        {"", 0, "1"},
        {"Z", 0, "AA"},
        {"a9", 0, "a10"},
        {"99", 0, "100"},
        {"zz", 0, "aaa"},
        {"Az", 0, "Aaa"},
        {"x-9", 0, "x-10"},
        {"tape", 0, "tapf"},
        {"tape", TX_INCR_DIGITS_ONLY | TX_INCR_DASH, "tape-1"},
        {"tape-1", TX_INCR_DIGITS_ONLY | TX_INCR_DASH, "tape-2"},
        {"tape-", TX_INCR_DIGITS_ONLY | TX_INCR_DASH, "tape-1"},
        {"a.", 0, "a.1"},
        {"a.", TX_INCR_DASH, "a.-1"},
        {"a9z", 0, "a9aa"},
        {"9", TX_INCR_DIGITS_ONLY, "10"},
        {"a", TX_INCR_DIGITS_ONLY, "a1"},
        {"a", TX_INCR_DASH, "b"},
        {"", TX_INCR_DIGITS_ONLY | TX_INCR_DASH, "1"},
        {"A9", 0, "A10"},
        {"a-", TX_INCR_DASH, "a-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", c.text);
        EXPECT_EQ(tx__incr_text_string(buf, c.flags), 1);
        EXPECT_STREQ(buf, c.want);
    }
    EXPECT_EQ(tx__incr_text_string(nullptr, 0), 0);
}

TEST_F(TextHelpers, IncrTextStringCountsOn)
{
    char buf[16] = "";
    // The first call turns the empty text into "1", so 1000 calls end at "1000" after carries at
    // 9, 99 and 999.
    for (int i = 0; i < 1000; i++)
        tx__incr_text_string(buf, 0);
    EXPECT_STREQ(buf, "1000");
}

TEST_F(TextHelpers, AdjustFormatReturnsItsArgument)
{
    const char *format = "%lld";
    // This compares pointers, not characters: the argument itself comes back.
    EXPECT_EQ(tx__adjust_format(format), format);
}

} // namespace
