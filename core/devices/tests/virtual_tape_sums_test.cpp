// The block sum is part of every tape already written: whatever computes
// it must give the bytes' CRC-32C, for every length and alignment, joined
// lanes or not, copying or not.
#include "core/devices/internal/virtual_tape_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{

// Bit by bit, as the polynomial defines it: shares nothing with the code
// under test.
uint32_t reference(uint32_t crc, const unsigned char *p, size_t n)
{
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(g());
    return v;
}

TEST(VirtualTapeSums, KnownValues)
{
    const unsigned char digits[] = "123456789";
    EXPECT_EQ(kd::rvt::crc32c(0, digits, 9), 0xE3069283u);
    const std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(kd::rvt::crc32c(0, zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(kd::rvt::crc32c(0, ones.data(), ones.size()), 0x62A8AB43u);
    // A block's sum starts with its segment number, big-endian.
    const unsigned char seg_then_digits[] = {0, 0, 1, 2, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(kd::rvt::block_sum(0x102, digits, 9),
              reference(0, seg_then_digits, sizeof seg_then_digits));
}

// Lengths around each way through: the single chain, short lanes (3 x 256),
// long lanes (3 x 8192) and what each leaves; at each alignment, continued
// from a sum that is not zero.
TEST(VirtualTapeSums, EveryLengthAndAlignmentGivesTheSameSum)
{
    const size_t lengths[] = {0,     1,     7,     8,     9,     255,   767,   768,
                              769,   1543,  24575, 24576, 24577, 25343, 25344, 25351,
                              49152, 65536, 65541, 262144 + 3, 1048576};
    const std::vector<unsigned char> data = random_bytes(1048576 + 16, 7);
    for (size_t n : lengths)
        for (size_t at = 0; at < 8; at += 3) {
            SCOPED_TRACE(testing::Message() << n << " bytes at +" << at);
            const unsigned char *p = data.data() + at;
            const uint32_t want = reference(0x12345678u, p, n);
            EXPECT_EQ(kd::rvt::crc32c(0x12345678u, p, n), want);
            std::vector<unsigned char> to(n + 16, 0xA5);
            EXPECT_EQ(kd::rvt::crc32c_copy(0x12345678u, to.data() + at, p, n), want);
            EXPECT_EQ(0, std::memcmp(to.data() + at, p, n));
            for (size_t i = 0; i < at; ++i)
                ASSERT_EQ(to[i], 0xA5) << "before the copy";
            for (size_t i = at + n; i < to.size(); ++i)
                ASSERT_EQ(to[i], 0xA5) << "after the copy";
            EXPECT_EQ(kd::rvt::block_sum_copy(9, to.data(), p, n), kd::rvt::block_sum(9, p, n));
        }
}

// One flipped bit anywhere in a block, in any lane or in what the lanes
// leave, changes its sum.
TEST(VirtualTapeSums, AFlippedBitChangesTheSum)
{
    std::vector<unsigned char> block = random_bytes(65536 + 100, 11);
    const uint32_t good = kd::rvt::block_sum(3, block.data(), block.size());
    const size_t places[] = {0, 8191, 8192, 16384 + 5, 24575, 24576, 49151, 65535, 65536 + 99};
    for (size_t at : places)
        for (int bit = 0; bit < 8; bit += 7) {
            block[at] ^= static_cast<unsigned char>(1 << bit);
            EXPECT_NE(kd::rvt::block_sum(3, block.data(), block.size()), good) << at;
            block[at] ^= static_cast<unsigned char>(1 << bit);
        }
    EXPECT_EQ(kd::rvt::block_sum(3, block.data(), block.size()), good);
    EXPECT_NE(kd::rvt::block_sum(4, block.data(), block.size()), good);
}

} // namespace
