/* MD5 of RFC 1321. */
#include "platform/crypto/md5.h"

#include <cstring>

namespace
{

/* floor(|sin(i + 1)| x 2^32) */
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Left rotations of the four rounds, per step within a group of four. */
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

/* The text form's 32 symbols: digits and capitals without I, L, O and U,
 * which are easily misread. */
constexpr char kSymbols[33] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

constexpr uint32_t rotl(uint32_t x, int n)
{
    return x << n | x >> (32 - n);
}

void compress(uint32_t state[4], const unsigned char block[64])
{
    /* words are read byte by byte, so the block may sit at any address */
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t next = b + rotl(a + f + kSine[i] + x[k], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5__start(md5_context *ctx)
{
    ctx->bits[0] = ctx->bits[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5__append(md5_context *ctx, const void *bytes, int count)
{
    if (count <= 0) return;
    const auto *p = static_cast<const unsigned char *>(bytes);
    size_t have = (ctx->bits[0] >> 3) & 63;
    uint32_t added = static_cast<uint32_t>(count) << 3;
    ctx->bits[0] += added;
    if (ctx->bits[0] < added) ++ctx->bits[1];
    ctx->bits[1] += static_cast<uint32_t>(count) >> 29;

    size_t left = static_cast<size_t>(count);
    if (have > 0) {
        size_t take = 64 - have < left ? 64 - have : left;
        std::memcpy(ctx->buffer + have, p, take);
        p += take;
        left -= take;
        if (have + take < 64) return;
        compress(ctx->state, ctx->buffer);
    }
    for (; left >= 64; left -= 64, p += 64)
        compress(ctx->state, p);
    std::memcpy(ctx->buffer, p, left);
}

void md5__finish(md5_context *ctx, unsigned char digest[MD5_DIGEST_SIZE])
{
    unsigned char length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<unsigned char>(ctx->bits[0] >> (8 * i));
        length[4 + i] = static_cast<unsigned char>(ctx->bits[1] >> (8 * i));
    }
    size_t have = (ctx->bits[0] >> 3) & 63;
    static const unsigned char kPadding[64] = {0x80};
    size_t pad = have < 56 ? 56 - have : 120 - have;
    md5__append(ctx, kPadding, static_cast<int>(pad));
    md5__append(ctx, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
}

void md5__finish2(md5_context *ctx, char *text, int size)
{
    unsigned char digest[MD5_DIGEST_SIZE];
    md5__finish(ctx, digest);
    if (size <= 0) return;
    int n = 0;
    for (int w = 0; w < 4 && n < size - 1; ++w) {
        uint32_t word = static_cast<uint32_t>(digest[4 * w]) << 24 |
                        static_cast<uint32_t>(digest[4 * w + 1]) << 16 |
                        static_cast<uint32_t>(digest[4 * w + 2]) << 8 | digest[4 * w + 3];
        for (int g = 0; g < 6 && n < size - 1; ++g)
            text[n++] = kSymbols[(word >> (27 - 5 * g)) & 31];
    }
    text[n] = '\0';
}
