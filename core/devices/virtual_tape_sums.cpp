/* The checksum the virtual tape keeps of each block: CRC-32C (the
 * Castagnoli polynomial), which the processor computes where it has the
 * instruction. A disk hands back whatever it holds; a drive never hands
 * back a block its ECC found bad, and the sum is what lets the tape do the
 * same. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kd::rvt
{

namespace
{

constexpr uint32_t kPolynomial = 0x82F63B78u; // reflected

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t by_table(uint32_t c, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
[[gnu::target("sse4.2")]] uint32_t by_instruction(uint32_t c, const unsigned char *p, size_t n)
{
    uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c64 = _mm_crc32_u64(c64, v);
    }
    uint32_t c32 = uint32_t(c64);
    for (; n > 0; ++p, --n)
        c32 = _mm_crc32_u8(c32, *p);
    return c32;
}

const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
#endif

} // namespace

uint32_t crc32c(uint32_t crc, const unsigned char *data, size_t n)
{
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (kHasInstruction) return ~by_instruction(c, data, n);
#endif
    return ~by_table(c, data, n);
}

uint32_t block_sum(uint32_t segno, const unsigned char *data, size_t n)
{
    unsigned char seg[4];
    rvd::put32(seg, segno);
    return crc32c(crc32c(0, seg, sizeof seg), data, n);
}

} // namespace kd::rvt
