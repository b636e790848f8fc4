/*
 * Checks conversion between bytes and hex text in both directions, including exact buffer sizes
 * and refused input. Converting to bytes uses size both as the room available and as the count
 * produced, so it must be set again before each call.
 */
#include "platform/text/hex.h"

#include <gtest/gtest.h>

namespace
{

TEST(Hex, BytesToText)
{
    const unsigned char bytes[] = {0x00, 0xAB};
    char buf[5];
    EXPECT_EQ(util__bin_to_hex(bytes, 2, buf, 5), 1);
    EXPECT_STREQ(buf, "00ab");
    // Two bytes need five characters with the terminator. With four, only the pair "00" is written
    // and the call returns 0.
    EXPECT_EQ(util__bin_to_hex(bytes, 2, buf, 4), 0);
    EXPECT_EQ(util__bin_to_hex(nullptr, 2, buf, 5), 0);
    EXPECT_EQ(util__bin_to_hex(bytes, 2, nullptr, 5), 0);
    // No bytes still need one character for the terminator.
    EXPECT_EQ(util__bin_to_hex(bytes, 0, buf, 1), 1);
    EXPECT_STREQ(buf, "");
}

TEST(Hex, TextToBytes)
{
    unsigned char out[4] = {};
    int size = 2;
    EXPECT_EQ(util__hex_to_bin("00ab", out, &size), 1);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xAB);
    size = 4;
    EXPECT_EQ(util__hex_to_bin("FfE0", out, &size), 1);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xE0);
}

TEST(Hex, TextToBytesRefusals)
{
    struct Case {
        const char *text;
        int room;
    } cases[] = {
        {"00ab", 1}, // too long for the buffer
        {"zz00", 4}, // a pair not starting with a digit
        {"1g", 4},   // a pair whose second character is no digit
        {"001 ", 4},
        {"0g0", 4},  // odd length
    };
    // The size must come back as 0 even when an earlier pair was good: "001 " stores its first
    // byte before the second pair is refused.
    for (const Case &c : cases) {
        unsigned char out[4];
        int size = c.room;
        EXPECT_EQ(util__hex_to_bin(c.text, out, &size), 0) << c.text;
        EXPECT_EQ(size, 0) << c.text;
    }
}

} // namespace
