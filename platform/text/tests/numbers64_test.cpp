/*
 * Checks 64-bit values held as low and high 32-bit halves: conversion to and from double, decimal
 * text, comparison, and parsing in several bases. The parsing table checks the value, errno and
 * the number of characters consumed together, because a result of 0 or UINT64_MAX alone does not
 * tell success from failure.
 */
#include "platform/text/numbers64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace
{

TEST(Numbers64, HalvesAndDoubles)
{
    // Low 1 and high 1 make 4294967296 + 1 = 4294967297.
    const uint32_t v[2] = {1, 1};
    EXPECT_EQ(nm__int64_to_dbl(v), 4294967297.0);
    uint32_t w[2];
    nm__dbl_to_int64(w, 4294967297.0);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[1], 1u);
    nm__dbl_to_int64(w, 9007199254740991.0); // 2^53 - 1
    // Of the 53 one bits, the upper 21 land in the high half and the other 32 in the low half.
    EXPECT_EQ(w[1], 0x1FFFFFu);
    EXPECT_EQ(w[0], 0xFFFFFFFFu);
}

TEST(Numbers64, DecimalText)
{
    char buf[32];
    const uint32_t v[2] = {1, 1};
    EXPECT_STREQ(nm__int64_to_str(v, buf, sizeof buf), "4294967297");
    const uint32_t max[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_STREQ(nm__int64_to_str(max, buf, sizeof buf), "18446744073709551615");
    EXPECT_STREQ(nm__dbl_to_str(0.75, buf, sizeof buf), "0");
    EXPECT_STREQ(nm__dbl_to_str(12345.9, buf, sizeof buf), "12345");
    EXPECT_STREQ(nm__dbl_to_str(1152921504606846976.0, buf, sizeof buf),
                 "1152921504606846976"); // 2^60
    EXPECT_STREQ(nm__dbl_to_str(-3.0, buf, sizeof buf), "0");
    // Digits that do not fit are dropped from the end.
    EXPECT_STREQ(nm__dbl_to_str(123456.0, buf, 4), "123");
}

TEST(Numbers64, Compare)
{
    // The high half decides first: 4294967296 is greater than 4294967295, although its low half is
    // smaller.
    EXPECT_EQ(nm__cmpu6464(0, 1, 0xFFFFFFFF, 0), 1);
    EXPECT_EQ(nm__cmpu6464(5, 0, 6, 0), -1);
    EXPECT_EQ(nm__cmpu6464(7, 7, 7, 7), 0);
}

TEST(Numbers64, TextToValue)
{
    // consumed counts from the start of the text, so "  +42z" gives 5: two blanks, the sign and
    // two digits. On overflow the remaining digits are still read, which is why the end lies after
    // all 20.
    struct Case {
        const char *text;
        int base;
        uint64_t value;
        int error;
        int consumed;
    } cases[] = {
        {"0x1F", 0, 31, 0, 4},
        {"017", 0, 15, 0, 3},
        {"42", 0, 42, 0, 2},
        {"  +42z", 10, 42, 0, 5},
        {"0x1f", 16, 31, 0, 4},
        {"1f", 16, 31, 0, 2},
        {"zz", 36, 35 * 36 + 35, 0, 2},
        {"18446744073709551615", 0, UINT64_MAX, 0, 20},
        {"18446744073709551616", 0, UINT64_MAX, ERANGE, 20},
        {"99999999999999999999", 0, UINT64_MAX, ERANGE, 20},
        {"-5", 0, UINT64_MAX, ERANGE, 2},
        {"-0", 0, 0, 0, 2},
        {"9", 8, 0, 0, 0},
        /* without a digit nothing is read, whatever was skipped on the way */
        {"", 10, 0, 0, 0},
        {" ", 10, 0, 0, 0},
        {"+", 10, 0, 0, 0},
        {"-", 0, 0, 0, 0},
        {"  -z", 10, 0, 0, 0},
        /* "0x" without a hex digit is the number 0 before an "x" */
        {"0x", 0, 0, 0, 1},
        {"0x", 16, 0, 0, 1},
        {" 0xg", 16, 0, 0, 2},
    };
    for (const Case &c : cases) {
        char *end = nullptr;
        // A non-zero start value shows that the call itself clears errno on success.
        errno = 12345;
        EXPECT_EQ(nm__strtou64(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
}

TEST(Numbers64, BadBases)
{
    for (int base : {1, 37, -1}) {
        char *end = nullptr;
        const char *text = "10";
        EXPECT_EQ(nm__strtou64(text, &end, base), 0u);
        EXPECT_EQ(errno, EINVAL);
        // A bad base reads nothing, yet end is still set to the start of the text.
        EXPECT_EQ(end, text);
    }
    EXPECT_EQ(nm__strtou64(nullptr, nullptr, 10), 0u);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
