/*
 * Checks the bounded string helpers at their edges: positions at or beyond the last byte, text
 * that exactly fills a buffer, buffers of size 0 and 1, and copies with and without room for the
 * terminator.
 */
#include "platform/text/bounded_strings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(BoundedStrings, InsertCutsAndTerminates)
{
    char buf[8];
    // Filling with '#' ensures that the terminator checked below was written by the call and was
    // not there before.
    std::memset(buf, '#', sizeof buf);
    EXPECT_LT(sninsertf(buf, sizeof buf, 0, "%s", "abcdefghij"), 0);
    EXPECT_STREQ(buf, "abcdefg");
    // At the last byte there is no room: nothing written.
    EXPECT_EQ(sninsertf(buf, sizeof buf, 7, "%s", "x"), 0);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(sninsertf(buf, sizeof buf, 100, "%s", "x"), 0);
    EXPECT_EQ(sninsertf(buf, sizeof buf, -1, "%s", "x"), 0); // huge when taken unsigned
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(BoundedStrings, InsertAppendsAtAPosition)
{
    char buf[16] = "";
    int pos = 0;
    // Adding each result to pos works only while nothing is cut, since a cut returns a negative
    // value.
    pos += sninsertf(buf, sizeof buf, pos, "%d", 42);
    pos += sninsertf(buf, sizeof buf, pos, "-%s", "ab");
    EXPECT_EQ(pos, 5);
    EXPECT_STREQ(buf, "42-ab");
    // Exactly filling the room left (size - pos - 1 characters) is no cut.
    EXPECT_EQ(sninsertf(buf, sizeof buf, pos, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "42-ab0123456789");
    // Eleven bytes remain from position 5, enough for ten characters and a terminator. The X is
    // dropped, and the ten digits overwrite themselves, so the text stays the same.
    EXPECT_LT(sninsertf(buf, sizeof buf, 5, "%s", "0123456789X"), 0);
    EXPECT_STREQ(buf, "42-ab0123456789");
}

TEST(BoundedStrings, InsertIntoNoBufferWritesNothing)
{
    char buf[1] = {'#'};
    EXPECT_EQ(sninsertf(buf, 0, 0, "%s", "x"), 0);
    EXPECT_EQ(buf[0], '#');
    // Size 1 has room for the terminator alone, so position 0 already counts as full.
    EXPECT_EQ(sninsertf(buf, 1, 0, "%s", "x"), 0);
}

TEST(BoundedStrings, Length)
{
    EXPECT_EQ(snstrnlen("abc", 10), 3);
    EXPECT_EQ(snstrnlen("abc", 3), 3);
    EXPECT_EQ(snstrnlen("abc", 2), 2);
    EXPECT_EQ(snstrnlen("", 5), 0);
    EXPECT_EQ(snstrnlen("abc", 0), 0);
}

TEST(BoundedStrings, CopyReportsCuts)
{
    char buf[6];
    EXPECT_EQ(sncopystr(buf, "abc", 4), 1);
    EXPECT_STREQ(buf, "abc");
    // The limit of 3 includes the terminator, so only two characters survive.
    EXPECT_EQ(sncopystr(buf, "abc", 3), 0);
    EXPECT_STREQ(buf, "ab");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(sncopystr(buf, "ab", 6), 1);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(buf[i], '\0'); // padded with terminators
}

TEST(BoundedStrings, DigitsOnly)
{
    struct Case {
        const char *text;
        int expected;
    } cases[] = {{"0123456789", 1}, {"", 1}, {"12a", 0}, {" 1", 0}, {"-1", 0}, {"1.5", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(util__isnum(c.text), c.expected) << c.text;
}

} // namespace
