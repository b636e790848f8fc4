/* MD5 of RFC 1321. */
#include "platform/crypto/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace
{

/* The text form's 32 symbols: digits and capitals without I, L, O and U,
 * which are easily misread. */
constexpr char kSymbols[33] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/* The four round functions, in forms that need the fewest operations: F and
 * G choose bits, and G's two halves never overlap, so they may be added. */
struct F {
    // A 1 bit in b selects c's bit, because d ^ (c ^ d) is c; a 0 bit leaves d's.
    uint32_t operator()(uint32_t b, uint32_t c, uint32_t d) const { return d ^ (b & (c ^ d)); }
};
struct G {
    // Here d is the selector: its 1 bits take b and its 0 bits take c.
    uint32_t operator()(uint32_t b, uint32_t c, uint32_t d) const { return (b & d) + (c & ~d); }
};
struct H {
    uint32_t operator()(uint32_t b, uint32_t c, uint32_t d) const { return b ^ c ^ d; }
};
struct I {
    uint32_t operator()(uint32_t b, uint32_t c, uint32_t d) const { return c ^ (b | ~d); }
};

/* One step: a = b + ((a + fn(b, c, d) + word + constant) <<< shift). Every
 * call below names its word, constant and shift, so nothing is computed or
 * looked up at run time but the words themselves. */
template <int Shift, typename Fn>
inline void step(Fn fn, uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t word,
                 uint32_t constant)
{
    // Only a is a reference, so a step changes one register; the unsigned sums wrap modulo 2^32,
    // as the algorithm needs.
    a += fn(b, c, d) + word + constant;
    // The rotation comes before b is added. The shifts in use run from 4 to 23, so neither shift
    // count reaches 32, which would be undefined for a 32-bit value.
    a = (a << Shift | a >> (32 - Shift)) + b;
}

/* The 16 little-endian words of a block at any address. */
inline void load_words(uint32_t x[16], const unsigned char *block)
{
    // Decided at compile time. On a little-endian host memory already holds the words as needed,
    // and memcpy accepts the unaligned addresses that md5__append may pass on.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(x, block, 64);
    } else {
        // The lowest address gives the lowest byte: 01 02 03 04 becomes 0x04030201.
        for (int k = 0; k < 16; ++k)
            x[k] = static_cast<uint32_t>(block[4 * k]) |
                   static_cast<uint32_t>(block[4 * k + 1]) << 8 |
                   static_cast<uint32_t>(block[4 * k + 2]) << 16 |
                   static_cast<uint32_t>(block[4 * k + 3]) << 24;
    }
}

/* The compression function over count consecutive blocks. The constants
 * are floor(|sin(n)| x 2^32) for steps n = 1 to 64. */
void compress(uint32_t state[4], const unsigned char *blocks, size_t count)
{
    // The registers carry over from block to block and go back to state only after the last one; a
    // count of 0 therefore leaves state as it was.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count > 0; --count, blocks += 64) {
        uint32_t x[16];
        load_words(x, blocks);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Round 1 takes the words in order. Instead of moving values between registers, each call
        // rotates the argument order, so four calls update a, d, c and b once each and the next
        // group starts with the same roles.
        step<7>(F{}, a, b, c, d, x[0], 0xd76aa478);
        step<12>(F{}, d, a, b, c, x[1], 0xe8c7b756);
        step<17>(F{}, c, d, a, b, x[2], 0x242070db);
        step<22>(F{}, b, c, d, a, x[3], 0xc1bdceee);
        step<7>(F{}, a, b, c, d, x[4], 0xf57c0faf);
        step<12>(F{}, d, a, b, c, x[5], 0x4787c62a);
        step<17>(F{}, c, d, a, b, x[6], 0xa8304613);
        step<22>(F{}, b, c, d, a, x[7], 0xfd469501);
        step<7>(F{}, a, b, c, d, x[8], 0x698098d8);
        step<12>(F{}, d, a, b, c, x[9], 0x8b44f7af);
        step<17>(F{}, c, d, a, b, x[10], 0xffff5bb1);
        step<22>(F{}, b, c, d, a, x[11], 0x895cd7be);
        step<7>(F{}, a, b, c, d, x[12], 0x6b901122);
        step<12>(F{}, d, a, b, c, x[13], 0xfd987193);
        step<17>(F{}, c, d, a, b, x[14], 0xa679438e);
        step<22>(F{}, b, c, d, a, x[15], 0x49b40821);

        // Round 2 steps the word index by 5 modulo 16: 1, 6, 11, 0, and so on. Each round uses
        // every word once.
        step<5>(G{}, a, b, c, d, x[1], 0xf61e2562);
        step<9>(G{}, d, a, b, c, x[6], 0xc040b340);
        step<14>(G{}, c, d, a, b, x[11], 0x265e5a51);
        step<20>(G{}, b, c, d, a, x[0], 0xe9b6c7aa);
        step<5>(G{}, a, b, c, d, x[5], 0xd62f105d);
        step<9>(G{}, d, a, b, c, x[10], 0x02441453);
        step<14>(G{}, c, d, a, b, x[15], 0xd8a1e681);
        step<20>(G{}, b, c, d, a, x[4], 0xe7d3fbc8);
        step<5>(G{}, a, b, c, d, x[9], 0x21e1cde6);
        step<9>(G{}, d, a, b, c, x[14], 0xc33707d6);
        step<14>(G{}, c, d, a, b, x[3], 0xf4d50d87);
        step<20>(G{}, b, c, d, a, x[8], 0x455a14ed);
        step<5>(G{}, a, b, c, d, x[13], 0xa9e3e905);
        step<9>(G{}, d, a, b, c, x[2], 0xfcefa3f8);
        step<14>(G{}, c, d, a, b, x[7], 0x676f02d9);
        step<20>(G{}, b, c, d, a, x[12], 0x8d2a4c8a);

        // Round 3 starts at word 5 and steps by 3 modulo 16: 5, 8, 11, 14, 1.
        step<4>(H{}, a, b, c, d, x[5], 0xfffa3942);
        step<11>(H{}, d, a, b, c, x[8], 0x8771f681);
        step<16>(H{}, c, d, a, b, x[11], 0x6d9d6122);
        step<23>(H{}, b, c, d, a, x[14], 0xfde5380c);
        step<4>(H{}, a, b, c, d, x[1], 0xa4beea44);
        step<11>(H{}, d, a, b, c, x[4], 0x4bdecfa9);
        step<16>(H{}, c, d, a, b, x[7], 0xf6bb4b60);
        step<23>(H{}, b, c, d, a, x[10], 0xbebfbc70);
        step<4>(H{}, a, b, c, d, x[13], 0x289b7ec6);
        step<11>(H{}, d, a, b, c, x[0], 0xeaa127fa);
        step<16>(H{}, c, d, a, b, x[3], 0xd4ef3085);
        step<23>(H{}, b, c, d, a, x[6], 0x04881d05);
        step<4>(H{}, a, b, c, d, x[9], 0xd9d4d039);
        step<11>(H{}, d, a, b, c, x[12], 0xe6db99e5);
        step<16>(H{}, c, d, a, b, x[15], 0x1fa27cf8);
        step<23>(H{}, b, c, d, a, x[2], 0xc4ac5665);

        // Round 4 starts at word 0 and steps by 7 modulo 16: 0, 7, 14, 5, 12.
        step<6>(I{}, a, b, c, d, x[0], 0xf4292244);
        step<10>(I{}, d, a, b, c, x[7], 0x432aff97);
        step<15>(I{}, c, d, a, b, x[14], 0xab9423a7);
        step<21>(I{}, b, c, d, a, x[5], 0xfc93a039);
        step<6>(I{}, a, b, c, d, x[12], 0x655b59c3);
        step<10>(I{}, d, a, b, c, x[3], 0x8f0ccc92);
        step<15>(I{}, c, d, a, b, x[10], 0xffeff47d);
        step<21>(I{}, b, c, d, a, x[1], 0x85845dd1);
        step<6>(I{}, a, b, c, d, x[8], 0x6fa87e4f);
        step<10>(I{}, d, a, b, c, x[15], 0xfe2ce6e0);
        step<15>(I{}, c, d, a, b, x[6], 0xa3014314);
        step<21>(I{}, b, c, d, a, x[13], 0x4e0811a1);
        step<6>(I{}, a, b, c, d, x[4], 0xf7537e82);
        step<10>(I{}, d, a, b, c, x[11], 0xbd3af235);
        step<15>(I{}, c, d, a, b, x[2], 0x2ad7d2bb);
        step<21>(I{}, b, c, d, a, x[9], 0xeb86d391);

        // Adding the block's starting values keeps the compression from being run backwards step
        // by step, and the sums are the input of the next block.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

} // namespace

void md5__start(md5_context *ctx)
{
    // The bit count also tells md5__append how full the buffer is, so zeroing it empties the
    // buffer without clearing its bytes.
    ctx->bits[0] = ctx->bits[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5__append(md5_context *ctx, const void *bytes, int count)
{
    // Leaving here keeps a negative count from turning into a huge size_t below.
    if (count <= 0) return;
    const auto *p = static_cast<const unsigned char *>(bytes);
    // The fill level must be read before the new bytes are counted. After 70 bytes bits[0] is 560,
    // and 560 >> 3 & 63 gives 6 bytes waiting.
    size_t have = (ctx->bits[0] >> 3) & 63;
    uint32_t added = static_cast<uint32_t>(count) << 3;
    ctx->bits[0] += added;
    // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high half.
    // The shift by 3 also lost the top three bits of count, which the next line adds.
    if (ctx->bits[0] < added) ++ctx->bits[1];
    ctx->bits[1] += static_cast<uint32_t>(count) >> 29;

    size_t left = static_cast<size_t>(count);
    // A part-filled block must be completed first to keep the input in order. With 60 bytes
    // waiting and 10 arriving, 4 complete the block and 6 go on below.
    if (have > 0) {
        size_t take = 64 - have < left ? 64 - have : left;
        std::memcpy(ctx->buffer + have, p, take);
        p += take;
        left -= take;
        if (have + take < 64) return;
        compress(ctx->state, ctx->buffer, 1);
    }
    // Whole blocks are digested straight from the caller's memory, without a copy through the
    // buffer.
    compress(ctx->state, p, left / 64);
    p += left / 64 * 64;
    // The 0 to 63 bytes left go to the start of the buffer, where the next call's fill level
    // expects them.
    std::memcpy(ctx->buffer, p, left % 64);
}

void md5__finish(md5_context *ctx, unsigned char digest[MD5_DIGEST_SIZE])
{
    // The message length is saved before padding, because md5__append counts the padding in
    // ctx->bits as well.
    unsigned char length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<unsigned char>(ctx->bits[0] >> (8 * i));
        length[4 + i] = static_cast<unsigned char>(ctx->bits[1] >> (8 * i));
    }
    size_t have = (ctx->bits[0] >> 3) & 63;
    static const unsigned char kPadding[64] = {0x80};
    // Padding runs up to byte 56 of a block, leaving 8 for the length, and is at least one byte:
    // 55 waiting bytes get 1, while 56 get 64 and spill into another block.
    size_t pad = have < 56 ? 56 - have : 120 - have;
    md5__append(ctx, kPadding, static_cast<int>(pad));
    // These eight bytes complete the last block, so this call compresses it and state holds the
    // result.
    md5__append(ctx, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
}

void md5__finish2(md5_context *ctx, char *text, int size)
{
    unsigned char digest[MD5_DIGEST_SIZE];
    // The digest is finished even if size leaves no room for text, so the context is used up
    // either way.
    md5__finish(ctx, digest);
    if (size <= 0) return;
    int n = 0;
    for (int w = 0; w < 4 && n < size - 1; ++w) {
        uint32_t word = static_cast<uint32_t>(digest[4 * w]) << 24 |
                        static_cast<uint32_t>(digest[4 * w + 1]) << 16 |
                        static_cast<uint32_t>(digest[4 * w + 2]) << 8 | digest[4 * w + 3];
        // The shifts are 27, 22, 17, 12, 7 and 2, so the low two bits of each word are dropped.
        // For 0x90015098 the groups are 18, 0, 0, 21, 1 and 6, giving J00N16.
        for (int g = 0; g < 6 && n < size - 1; ++g)
            text[n++] = kSymbols[(word >> (27 - 5 * g)) & 31];
    }
    text[n] = '\0';
}
