/*
 * Checks the MD5 digest and its text form through the public calls, in the order start, append,
 * finish. Known digests settle the algorithm itself, and splitting one message in different ways
 * exercises the buffering between appends. The text tests cover the symbol alphabet, the exact
 * text of one digest and the cut to a small buffer. Buffers filled with '#' reveal writes beyond
 * the size passed in.
 */
#include "platform/crypto/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Gives two lower-case digits per byte, the form of the expected digests; the third char of the
// scratch buffer holds snprintf's terminator.
std::string hex(const unsigned char *d, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

// Passes the whole message in one append, which makes it the reference for the split runs; the
// length must fit an int.
std::string digest_of(const std::string &msg)
{
    md5_context ctx;
    md5__start(&ctx);
    md5__append(&ctx, msg.data(), static_cast<int>(msg.size()));
    unsigned char d[MD5_DIGEST_SIZE];
    md5__finish(&ctx, d);
    return hex(d, sizeof d);
}

TEST(Md5, Rfc1321Suite)
{
    struct {
        std::string msg;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The lengths matter: 62 bytes leave no room for the length field, so padding runs into a
    // second block, and 80 bytes hold one whole block plus 16 bytes.
    for (const auto &c : cases)
        EXPECT_EQ(digest_of(c.msg), c.digest) << '"' << c.msg << '"';
    /* many blocks in one call */
    EXPECT_EQ(digest_of(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole)
{
    std::string msg;
    // Multiplication and remainder come before the addition, so the characters run from 33 to 122.
    for (int i = 0; i < 1000; ++i)
        msg += static_cast<char>('!' + i * 7 % 90);
    const std::string whole = digest_of(msg);
    /* from an odd offset as well, so blocks are taken from unaligned memory */
    std::vector<char> shifted(msg.size() + 1);
    std::memcpy(shifted.data() + 1, msg.data(), msg.size());
    // Single bytes fill the buffer slowly, 64 keeps to block boundaries, and 63 and 65 shift the
    // fill level with each call.
    for (int piece : {1, 63, 64, 65}) {
        for (const char *base : {static_cast<const char *>(msg.data()),
                                 static_cast<const char *>(shifted.data() + 1)}) {
            md5_context ctx;
            md5__start(&ctx);
            // The last piece is cut to what remains: 1000 bytes in pieces of 63 end with one of
            // 55.
            for (size_t at = 0; at < msg.size(); at += static_cast<size_t>(piece))
                md5__append(
                    &ctx, base + at,
                    static_cast<int>(std::min(msg.size() - at, static_cast<size_t>(piece))));
            md5__append(&ctx, base, 0);  /* nothing */
            md5__append(&ctx, base, -5); /* nothing */
            unsigned char d[MD5_DIGEST_SIZE];
            md5__finish(&ctx, d);
            EXPECT_EQ(hex(d, sizeof d), whole) << "pieces of " << piece;
        }
    }
}

/* The text form carries the top 30 bits of each big-endian digest word,
 * five bits per symbol, from an alphabet of 32 distinct symbols. */
TEST(Md5, TextForm)
{
    const std::string msg = "message digest";
    md5_context ctx;
    md5__start(&ctx);
    md5__append(&ctx, msg.data(), static_cast<int>(msg.size()));
    // The four spare bytes lie beyond the size given to md5__finish2 and must keep their '#'.
    char text[MD5_TEXT_SIZE + 4];
    std::memset(text, '#', sizeof text);
    md5__finish2(&ctx, text, MD5_TEXT_SIZE);
    ASSERT_EQ(std::strlen(text), 24u);
    EXPECT_EQ(text[26], '#');

    /* the alphabet, learnt from many digests: 32 distinct printable symbols */
    std::string alphabet;
    // 200 digests give 4800 symbols, plenty to meet all 32; the inputs are fixed, so the result
    // does not vary between runs.
    for (int i = 0; i < 200; ++i) {
        md5_context c;
        md5__start(&c);
        md5__append(&c, &i, sizeof i);
        char t[MD5_TEXT_SIZE];
        md5__finish2(&c, t, sizeof t);
        for (char s : std::string(t))
            if (alphabet.find(s) == std::string::npos) alphabet += s;
    }
    EXPECT_EQ(alphabet.size(), 32u) << alphabet;
    for (char s : alphabet)
        EXPECT_TRUE(s > ' ' && s < 127) << s;

    /* equal digests give equal texts; the text depends on every word */
    md5__start(&ctx);
    md5__append(&ctx, msg.data(), static_cast<int>(msg.size()));
    char again[MD5_TEXT_SIZE];
    md5__finish2(&ctx, again, sizeof again);
    EXPECT_STREQ(again, text);
    md5__start(&ctx);
    // Same length as the first message, with only the last letter changed.
    md5__append(&ctx, "message digesT", 14);
    md5__finish2(&ctx, again, sizeof again);
    EXPECT_STRNE(again, text);
}

TEST(Md5, TextFormIsCutToTheBuffer)
{
    md5_context ctx;
    char full[MD5_TEXT_SIZE];
    md5__start(&ctx);
    md5__append(&ctx, "abc", 3);
    // The digest's second word, 3cd24fb0, splits into 7, 19, 9, 4, 31 and 12, which gives 7K94ZC
    // as symbols 7 to 12.
    md5__finish2(&ctx, full, sizeof full);
    /* the top 30 bits of each word, 5 to a symbol, through this system's alphabet */
    EXPECT_STREQ(full, "J00N167K94ZCTTB3YZ53GQYW");

    char text[16];
    std::memset(text, '#', sizeof text);
    md5__start(&ctx);
    md5__append(&ctx, "abc", 3);
    // Ten bytes hold nine symbols and the terminator, so the text stops three symbols into the
    // second word.
    md5__finish2(&ctx, text, 10);
    EXPECT_EQ(std::strlen(text), 9u);
    EXPECT_EQ(std::string(text), std::string(full, 9));
    EXPECT_EQ(text[10], '#'); /* nothing past the given size */

    md5__start(&ctx);
    // A size of 1 has room for the terminator alone.
    md5__finish2(&ctx, text, 1);
    EXPECT_STREQ(text, "");
}

} // namespace
