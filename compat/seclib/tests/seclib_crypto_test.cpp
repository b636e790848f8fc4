// Digests, cipher, base64 and key derivation against published test vectors.
#include "compat/seclib/seclib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Runs the digest, key derivation, base64 and AES calls of the security library on fixed inputs
// and compares their output with known answers. Binary results pass through hex() so that a
// mismatch prints as readable text, and unhex() turns the written keys and blocks into bytes for
// the cipher tests. The tests share no state, so they can run in any order. A call whose output is
// read afterwards is asserted, which ends the test on failure, while refused input is compared
// with one particular error code.
std::string hex(const void *data, int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < length; ++i) {
        // Reading through unsigned char keeps bytes from 0x80 up positive; a signed char could
        // give a bad index into digits.
        unsigned b = static_cast<const unsigned char *>(data)[i];
        // The high half goes first: byte 0xa9 gives 'a', then '9'. The digits are lowercase
        // because the expected texts are.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Takes two digits at a time, so "0a1" yields the single byte 0x0a and the odd last digit is
// dropped. An empty string gives an empty vector, and std::stoi throws when a pair does not start
// with a number.
std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

TEST(SeclibDigest, PublishedVectors)
{
    struct Case {
        int algorithm;
        // Held as a std::string so that its length travels with it; the empty MD5 message is then
        // simply a length of 0.
        std::string data;
        const char *digest;
    } cases[] = {
        // RFC 3174 section 7.3
        {SL_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SL_DIGEST_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {SL_DIGEST_SHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {SL_DIGEST_SHA1,
         repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        // RFC 1321 appendix A.5
        {SL_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {SL_DIGEST_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {SL_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {SL_DIGEST_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {SL_DIGEST_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {SL_DIGEST_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {SL_DIGEST_MD5, repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        unsigned char out[SL_DIGEST_MAX_SIZE];
        int n = 0;
        ASSERT_EQ(sl_digest(c.algorithm, c.data.data(), static_cast<int>(c.data.size()), out, &n),
                  0);
        // Comparing n bytes as hex checks the reported length as well: SHA-1 must give 40 digits
        // and MD5 32. The failure message shows just the first 20 characters, since one input is a
        // million bytes long.
        EXPECT_EQ(hex(out, n), c.digest) << c.data.substr(0, 20);
    }
    unsigned char out[SL_DIGEST_MAX_SIZE];
    int n = 0;
    EXPECT_EQ(sl_digest(1, "abc", 3, out, &n), SL_ERR_ALGORITHM);
}

TEST(SeclibDeriveKey, Rfc6070Vectors)
{
    struct Case {
        // The last row has a NUL inside both strings, which is why their lengths are given as 9
        // and 5. Measured with strlen they would shrink to "pass" and "sa" and derive another key.
        std::string password, salt;
        int iterations;
        const char *key;
    } cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case &c : cases) {
        // The wanted key length comes from the expected text, two digits to a byte. The rows thus
        // ask for 20, 25 and 16 bytes: exactly one SHA-1 output, more than one, which needs a
        // second PBKDF2 block, and a cut one.
        std::vector<unsigned char> key(strlen(c.key) / 2);
        ASSERT_EQ(sl_derive_key(SL_DERIVE_PBKDF2_HMAC_SHA1, c.password.data(),
                                static_cast<int>(c.password.size()), c.salt.data(),
                                static_cast<int>(c.salt.size()), c.iterations, key.data(),
                                static_cast<int>(key.size())),
                  0);
        EXPECT_EQ(hex(key.data(), static_cast<int>(key.size())), c.key)
            << c.password << " " << c.iterations;
    }
    unsigned char key[20];
    EXPECT_EQ(sl_derive_key(2, "p", 1, "s", 1, 1, key, 20), SL_ERR_ALGORITHM);
}

TEST(SeclibBase64, Rfc4648Vectors)
{
    // The inputs grow by one byte at a time, so each padding case occurs: one byte left over gives
    // "==", two give "=", and a full group of three gives none.
    const char *cases[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        char text[16];
        // Starts at -1 so that the empty input passes only if the encoder really writes a length
        // of 0.
        int n = -1;
        ASSERT_EQ(sl_base64_encode(c[0], static_cast<int>(strlen(c[0])), text, sizeof text, &n), 0);
        EXPECT_STREQ(text, c[1]);
        // The reported length leaves out the NUL that the encoder appends: "foobar" gives 8,
        // though the buffer needs 9.
        EXPECT_EQ(n, static_cast<int>(strlen(c[1])));
        char back[16];
        // n is both the input length and the place for the result. It is passed by value first, so
        // the decoder still receives the encoded length.
        ASSERT_EQ(sl_base64_decode(c[1], n, back, sizeof back, &n), 0) << c[1];
        // The string is built from the returned length, so the check does not rely on the decoder
        // adding a NUL.
        EXPECT_EQ(std::string(back, static_cast<size_t>(n)), c[0]);
    }
}

TEST(SeclibBase64, RejectsMalformedTextAndShortBuffers)
{
    struct Case {
        const char *text;
        // The capacity told to the decoder, not the real size of out. "Zm9vYmFy" holds 6 bytes and
        // must not fit in 5, while "Zm9vYg==" holds exactly 4 and must fit in 4, so decoding needs
        // no room for a NUL.
        int size;
        int expected;
    } cases[] = {
        {"Zm9", 16, SL_ERR_BAD_ENCODING},
        {"Zg=a", 16, SL_ERR_BAD_ENCODING},
        {"====", 16, SL_ERR_BAD_ENCODING},
        {"Zm9v\n", 16, SL_ERR_BAD_ENCODING},
        {"Zm-v", 16, SL_ERR_BAD_ENCODING},
        {"Zm9vYmFy", 5, SL_ERR_BUFFER_TOO_SMALL},
        {"Zm9vYg==", 4, 0},
    };
    for (const Case &c : cases) {
        char out[16];
        int n = 0;
        EXPECT_EQ(sl_base64_decode(c.text, static_cast<int>(strlen(c.text)), out, c.size, &n),
                  c.expected)
            << c.text;
    }
    char text[8];
    int n = 0;
    EXPECT_EQ(sl_base64_encode("foobar", 6, text, 8, &n),
              SL_ERR_BUFFER_TOO_SMALL); // no room for the NUL
}

TEST(SeclibCipher, Fips197AppendixCVectors)
{
    const std::vector<unsigned char> plain = unhex("00112233445566778899aabbccddeeff");
    // One plain block under keys of 16, 24 and 32 bytes, the three AES key sizes.
    const char *cases[][2] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> key = unhex(c[0]);
        // Two blocks: ECB enciphers each alone, so both come out the same.
        std::vector<unsigned char> data(plain);
        data.insert(data.end(), plain.begin(), plain.end());
        int n = 0;
        // Input and output are the same buffer, so this also checks that enciphering in place
        // works.
        ASSERT_EQ(sl_encipher(SL_CIPHER_AES_ECB_ENCIPHER, key.data(), static_cast<int>(key.size()),
                              data.data(), 32, data.data(), &n),
                  0);
        EXPECT_EQ(n, 32);
        EXPECT_EQ(hex(data.data(), 32), std::string(c[1]) + c[1]);
        // Starts from the cipher text the call above left in data, which makes this a round trip
        // under the same key.
        ASSERT_EQ(sl_decipher(SL_CIPHER_AES_ECB_DECIPHER, key.data(), static_cast<int>(key.size()),
                              data.data(), 32, data.data(), &n),
                  0);
        EXPECT_EQ(hex(data.data(), 16), hex(plain.data(), 16));
    }
}

TEST(SeclibCipher, RejectsPartialBlocksOddKeysAndTheOtherDirection)
{
    unsigned char key[32] = {}, buf[32] = {}, out[32];
    int n = 0;
    // 20 bytes are one block and a quarter; the call must refuse them rather than pad.
    EXPECT_EQ(sl_encipher(SL_CIPHER_AES_ECB_ENCIPHER, key, 32, buf, 20, out, &n),
              SL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(sl_encipher(SL_CIPHER_AES_ECB_ENCIPHER, key, 17, buf, 16, out, &n),
              SL_ERR_BAD_ARGUMENT);
    // The direction is part of the algorithm number, so each function must refuse the number meant
    // for the other, even with a valid key and a whole block.
    EXPECT_EQ(sl_encipher(SL_CIPHER_AES_ECB_DECIPHER, key, 32, buf, 16, out, &n), SL_ERR_ALGORITHM);
    EXPECT_EQ(sl_decipher(SL_CIPHER_AES_ECB_ENCIPHER, key, 32, buf, 16, out, &n), SL_ERR_ALGORITHM);
}

// A kept cipher must give every run the answer a fresh one gives: nothing
// of one run may linger into the next.
TEST(SeclibCipher, AKeptCipherGivesEveryRunTheVectorsAnswer)
{
    const std::vector<unsigned char> plain = unhex("00112233445566778899aabbccddeeff");
    const std::vector<unsigned char> key =
        unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const std::string enciphered = "8ea2b7ca516745bfeafc49904b496089";
    sl_cipher *enc = nullptr, *dec = nullptr;
    ASSERT_EQ(sl_cipher_create(SL_CIPHER_AES_ECB_ENCIPHER, key.data(), 32, &enc), 0);
    ASSERT_EQ(sl_cipher_create(SL_CIPHER_AES_ECB_DECIPHER, key.data(), 32, &dec), 0);
    // Both ciphers stay open across the three runs while the data is built afresh, so a difference
    // in a later run can come only from state kept inside a cipher.
    for (int run = 0; run < 3; ++run) {
        std::vector<unsigned char> data(plain);
        data.insert(data.end(), plain.begin(), plain.end());
        int n = 0;
        ASSERT_EQ(sl_cipher_run(enc, data.data(), 32, data.data(), &n), 0);
        EXPECT_EQ(n, 32);
        EXPECT_EQ(hex(data.data(), 32), enciphered + enciphered) << "run " << run;
        ASSERT_EQ(sl_cipher_run(dec, data.data(), 32, data.data(), &n), 0);
        EXPECT_EQ(hex(data.data(), 32), hex(plain.data(), 16) + hex(plain.data(), 16));
    }
    unsigned char buf[32] = {};
    int n = 0;
    EXPECT_EQ(sl_cipher_run(enc, buf, 20, buf, &n), SL_ERR_BAD_ARGUMENT);
    // Destroy takes the address of the pointer and sets it to null, which is what makes the second
    // call below harmless.
    sl_cipher_destroy(&enc);
    sl_cipher_destroy(&dec);
    EXPECT_EQ(enc, nullptr);
    sl_cipher_destroy(&enc); // twice is harmless

    sl_cipher *bad = nullptr;
    EXPECT_EQ(sl_cipher_create(SL_CIPHER_AES_ECB_ENCIPHER, key.data(), 17, &bad),
              SL_ERR_BAD_ARGUMENT);
    // The key is a valid one here, so the algorithm number alone causes the refusal. Neither
    // failed create may leave a handle behind in bad.
    EXPECT_EQ(sl_cipher_create(0x1234u, key.data(), 32, &bad), SL_ERR_ALGORITHM);
    EXPECT_EQ(bad, nullptr);
}

TEST(SeclibRandom, FillsTheBuffer)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(sl_random_bytes(a, 32), 0);
    ASSERT_EQ(sl_random_bytes(b, 32), 0);
    // Both buffers start as zeros, so a function that wrote nothing would make them equal. Two
    // random 32-byte values agree by chance once in 2^256 tries.
    EXPECT_NE(hex(a, 32), hex(b, 32));
}

} // namespace
