/* The checksum the virtual tape keeps of each block: CRC-32C (the
 * Castagnoli polynomial), which the processor computes where it has the
 * instruction. A disk hands back whatever it holds; a drive never hands
 * back a block its ECC found bad, and the sum is what lets the tape do the
 * same.
 *
 * The instruction waits for its own previous result, so one chain of it
 * uses a third of what the processor can issue: a block is summed as three
 * lanes side by side, each from zero, and the lanes' sums are joined by
 * shifting one over the other's length (a table lookup, as the register is
 * linear in what it started from). A block being gathered is copied in the
 * same pass that sums it, so its bytes are read once. */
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
// Lane lengths: long lanes for the bulk of a block, short ones for what is
// left, so that only a few hundred bytes go through one chain.
constexpr size_t kLongLane = 8192;
constexpr size_t kShortLane = 256;

// The register after n zero bytes, from each value it may hold, by byte.
using Shift = std::array<std::array<uint32_t, 256>, 4>;

[[gnu::target("sse4.2")]] uint32_t zeros(uint32_t c, size_t n)
{
    uint64_t c64 = c;
    for (size_t i = 0; i < n; i += 8)
        c64 = _mm_crc32_u64(c64, 0);
    return uint32_t(c64);
}

Shift make_shift(size_t n)
{
    std::array<uint32_t, 32> bit{};
    for (int i = 0; i < 32; ++i)
        bit[size_t(i)] = zeros(uint32_t(1) << i, n);
    Shift s{};
    for (size_t k = 0; k < 4; ++k)
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t v = 0;
            for (int j = 0; j < 8; ++j)
                if (b & (1u << j)) v ^= bit[8 * k + size_t(j)];
            s[k][b] = v;
        }
    return s;
}

inline uint32_t shift(const Shift &s, uint32_t c)
{
    return s[0][c & 0xFF] ^ s[1][(c >> 8) & 0xFF] ^ s[2][(c >> 16) & 0xFF] ^ s[3][c >> 24];
}

struct Shifts {
    Shift longs = make_shift(kLongLane);
    Shift shorts = make_shift(kShortLane);
};

const Shifts &shifts()
{
    static const Shifts s;
    return s;
}

inline uint64_t load(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store(unsigned char *d, uint64_t v) { std::memcpy(d, &v, 8); }

// Sums (and with kCopy copies to d) whole runs of three lanes of lane bytes
// each; *p, *d and *n are moved past them.
template <bool kCopy>
[[gnu::target("sse4.2")]] uint32_t by_lanes(uint32_t c, const unsigned char **p, unsigned char **d,
                                            size_t *n, size_t lane, const Shift &s)
{
    const unsigned char *src = *p;
    unsigned char *dst = *d;
    for (; *n >= 3 * lane; *n -= 3 * lane, src += 3 * lane) {
        uint64_t c0 = c, c1 = 0, c2 = 0;
        for (size_t i = 0; i < lane; i += 8) {
            const uint64_t v0 = load(src + i), v1 = load(src + lane + i),
                           v2 = load(src + 2 * lane + i);
            c0 = _mm_crc32_u64(c0, v0);
            c1 = _mm_crc32_u64(c1, v1);
            c2 = _mm_crc32_u64(c2, v2);
            if constexpr (kCopy) {
                store(dst + i, v0);
                store(dst + lane + i, v1);
                store(dst + 2 * lane + i, v2);
            }
        }
        c = shift(s, shift(s, uint32_t(c0)) ^ uint32_t(c1)) ^ uint32_t(c2);
        if constexpr (kCopy) dst += 3 * lane;
    }
    *p = src;
    *d = dst;
    return c;
}

template <bool kCopy>
[[gnu::target("sse4.2")]] uint32_t by_instruction(uint32_t c, const unsigned char *p,
                                                  unsigned char *d, size_t n)
{
    if (n >= 3 * kShortLane) {
        const Shifts &s = shifts();
        c = by_lanes<kCopy>(c, &p, &d, &n, kLongLane, s.longs);
        c = by_lanes<kCopy>(c, &p, &d, &n, kShortLane, s.shorts);
    }
    uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        const uint64_t v = load(p);
        c64 = _mm_crc32_u64(c64, v);
        if constexpr (kCopy) {
            store(d, v);
            d += 8;
        }
    }
    uint32_t c32 = uint32_t(c64);
    for (; n > 0; ++p, --n) {
        c32 = _mm_crc32_u8(c32, *p);
        if constexpr (kCopy) *d++ = *p;
    }
    return c32;
}

const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
#endif

uint32_t seg_start(uint32_t segno)
{
    unsigned char seg[4];
    rvd::put32(seg, segno);
    return crc32c(0, seg, sizeof seg);
}

} // namespace

uint32_t crc32c(uint32_t crc, const unsigned char *data, size_t n)
{
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (kHasInstruction) return ~by_instruction<false>(c, data, nullptr, n);
#endif
    return ~by_table(c, data, n);
}

uint32_t crc32c_copy(uint32_t crc, unsigned char *to, const unsigned char *from, size_t n)
{
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (kHasInstruction) return ~by_instruction<true>(c, from, to, n);
#endif
    std::memcpy(to, from, n);
    return ~by_table(c, to, n);
}

uint32_t block_sum(uint32_t segno, const unsigned char *data, size_t n)
{
    return crc32c(seg_start(segno), data, n);
}

uint32_t block_sum_copy(uint32_t segno, unsigned char *to, const unsigned char *from, size_t n)
{
    return crc32c_copy(seg_start(segno), to, from, n);
}

} // namespace kd::rvt
