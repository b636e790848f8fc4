/* The substitution boxes and combined round tables of the block cipher
 * (Square, 1997), computed at compile time from the cipher's definition:
 * arithmetic in GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1, the
 * substitution "inversion followed by an affine map", and the row mixing with
 * the circulant coefficients 2, 1, 1, 3 (its inverse: 0x0e, 0x09, 0x0d,
 * 0x0b). Internal to the library and its tests. */
#ifndef KD_PLATFORM_BLOCK_CIPHER_TABLES_H
#define KD_PLATFORM_BLOCK_CIPHER_TABLES_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <array>
#include <cstdint>

namespace kd::cry
{

inline constexpr unsigned kPolynomial = 0x1F5;
inline constexpr std::array<uint8_t, 4> kMix = {0x02, 0x01, 0x01, 0x03};
inline constexpr std::array<uint8_t, 4> kUnmix = {0x0e, 0x09, 0x0d, 0x0b};

/* The affine map of the substitution: A x + 0xB1, A given by its columns
 * (the images of bits 0 to 7). */
inline constexpr std::array<uint8_t, 8> kAffineColumns = {0x7f, 0xda, 0xbc, 0x78,
                                                          0xf0, 0x60, 0xc0, 0x80};
inline constexpr uint8_t kAffineConstant = 0xB1;

constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    unsigned x = a, r = 0;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= kPolynomial;
    }
    return static_cast<uint8_t>(r);
}

struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inverse_sbox{};
    std::array<uint32_t, 256> round{};         /* substitution, then mixing of one byte */
    std::array<uint32_t, 256> inverse_round{}; /* the same with the inverse pair */
};

/* The four bytes c0 s, c1 s, c2 s, c3 s, the first the most significant. */
constexpr uint32_t mixed_word(const std::array<uint8_t, 4> &c, uint8_t s)
{
    return static_cast<uint32_t>(gf_mul(c[0], s)) << 24 |
           static_cast<uint32_t>(gf_mul(c[1], s)) << 16 |
           static_cast<uint32_t>(gf_mul(c[2], s)) << 8 | gf_mul(c[3], s);
}

constexpr Tables make_tables()
{
    /* 2 generates the field's multiplicative group: inverses from logarithms */
    std::array<uint8_t, 256> exp{}, log{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = gf_mul(x, 2);
    }
    Tables t;
    for (int a = 0; a < 256; ++a) {
        uint8_t inv = a == 0 ? 0 : exp[(255 - log[a]) % 255];
        uint8_t s = kAffineConstant;
        for (int bit = 0; bit < 8; ++bit)
            if (inv >> bit & 1) s ^= kAffineColumns[bit];
        t.sbox[a] = s;
        t.inverse_sbox[s] = static_cast<uint8_t>(a);
    }
    for (int a = 0; a < 256; ++a) {
        t.round[a] = mixed_word(kMix, t.sbox[a]);
        t.inverse_round[a] = mixed_word(kUnmix, t.inverse_sbox[a]);
    }
    return t;
}

inline constexpr Tables kTables = make_tables();

} // namespace kd::cry

#endif
