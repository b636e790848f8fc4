/*
 * Checks the block cipher against known answers, by round trips and by the calls it must refuse.
 * The fixture puts a key into the environment before cry__init and counts the inits so that each
 * can be matched by a cry__term. Encryption runs through cry__f with the compile-time tables,
 * while decryption runs through cry__d, so the two entry points check each other. Tests that try
 * several keys end each pass with cry__term, since only a thread's first init reads the setting.
 */
#include "platform/crypto/block_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/internal/block_cipher_tables.h"
#include "platform/errors/errors.h"

namespace
{

using Block = std::vector<uint8_t>;

// Each pair of digits gives one byte, so "3C" becomes 0x3C; a single digit left at the end is
// ignored.
Block from_hex(const std::string &hex)
{
    Block out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Overwrites b with its ciphertext. The box and the round table must both be those of the
// encrypting direction.
int encrypt(Block &b, int *err)
{
    return cry__f(CRY_ENCRYPT, b.data(), static_cast<int>(b.size()), kd::cry::kTables.sbox.data(),
                  kd::cry::kTables.round.data(), err);
}

/* Published known-answer vectors of the cipher (key, plain, cipher); blocks
 * and key are read as big-endian words, which is the cipher's own order. */
struct Vector {
    const char *key, *plain, *cipher;
};
const Vector kVectors[] = {
    {"00000000000000000000000000000000", "00000000000000000000000000000000",
     "3C00428F8ABBC0B84F057CC19C26F8CF"},
    {"000102030405060708090A0B0C0D0E0F", "00000000000000000000000000000000",
     "FF596FA668BFC3014200AE01E2BBA0A0"},
    {"000102030405060708090A0B0C0D0E0F", "000102030405060708090A0B0C0D0E0F",
     "7C3491D94994E70F0EC2E7A5CCB5A14F"},
    {"915F4619BE41B2516355A50110A9CE91", "21A5DBEE154B8F6D6FF33B98F448E95A",
     "3388801F66E7FCC0BCE522A23A4F0C7F"},
    {"5269F149D41BA0152497574D7F153125", "65C178B284D197CCD3F111A282F17F29",
     "D7B7209E0879744C782809B6D2E0B1B0"},
};

/* Each test runs in a process of its own: the key setting is read at the
 * first init of a thread. */
class CipherTest : public ::testing::Test
{
  protected:
    // A failed ASSERT leaves a test before its own cry__term; the count lets the teardown release
    // what is still held.
    void TearDown() override
    {
        while (inits_-- > 0)
            cry__term();
    }
    // The environment has to be set before cry__init, and it has an effect only when no earlier
    // init of this thread is still held.
    void init_with(const char *key)
    {
        if (key == nullptr)
            unsetenv("KDCIPHERKEY");
        else
            setenv("KDCIPHERKEY", key, 1);
        cry__init();
        ++inits_;
    }
    int inits_ = 0;
    // Starting at -1 makes a later 0 proof that a call wrote it.
    int err_ = -1;
};

TEST_F(CipherTest, PublishedVectorsThroughTheKeySetting)
{
    for (const Vector &v : kVectors) {
        init_with(v.key);
        Block b = from_hex(v.plain);
        ASSERT_EQ(encrypt(b, &err_), 1);
        EXPECT_EQ(b, from_hex(v.cipher)) << v.key;
        /* the legacy decryption path takes the key from the setting too */
        b = from_hex(v.cipher);
        ASSERT_EQ(cry__d(b.data(), 16, &err_), 1);
        EXPECT_EQ(err_, 0);
        EXPECT_EQ(b, from_hex(v.plain)) << v.key;
        // Bringing the init count back to zero makes the next pass read its own key; the decrement
        // keeps TearDown from terminating twice.
        cry__term();
        --inits_;
    }
}

TEST_F(CipherTest, DecryptionInvertsEncryptionWithTheBuiltInKey)
{
    init_with(nullptr);
    // Four blocks with differing contents: the byte pattern wraps modulo 256, so index 7 gives 270
    // - 256 = 14, and the blocks start with 11, 91, 171 and 251.
    Block plain(64);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 37 + 11);
    Block b = plain;
    ASSERT_EQ(encrypt(b, &err_), 1);
    EXPECT_NE(b, plain);
    ASSERT_EQ(cry__d(b.data(), static_cast<int>(b.size()), &err_), 1);
    EXPECT_EQ(b, plain);

    /* the built-in key is not one of the published test keys */
    for (const Vector &v : kVectors) {
        Block p = from_hex(v.plain);
        ASSERT_EQ(encrypt(p, &err_), 1);
        EXPECT_NE(p, from_hex(v.cipher)) << v.key;
    }
}

/* Passwords of earlier releases were enciphered with the built-in key: it is
 * what an unset or empty setting means, and the setting may name it in
 * either case. */
TEST_F(CipherTest, BuiltInKeyIsTheDefaultOfTheSetting)
{
    // The cast gives the list one element type, which could not be deduced from a bare nullptr
    // beside string literals.
    for (const char *setting :
         {static_cast<const char *>(nullptr), "", "b1b181946039f35d49b23f11712122ca",
          "B1B181946039F35D49B23F11712122CA"}) {
        init_with(setting);
        // This is the all-zero block enciphered with the built-in key, so all four settings must
        // decrypt it to zeros.
        Block b = from_hex("EE04D5DA017B59974D81E5F0557FC2A6");
        ASSERT_EQ(cry__d(b.data(), 16, &err_), 1);
        EXPECT_EQ(b, Block(16, 0)) << (setting ? setting : "(unset)");
        cry__term();
        --inits_;
    }
}

TEST_F(CipherTest, BlocksAreIndependent)
{
    init_with("000102030405060708090A0B0C0D0E0F");
    // The second block repeats the zero-plaintext vector for this key, so its expected ciphertext
    // is known whatever precedes it.
    Block two = from_hex(std::string("000102030405060708090A0B0C0D0E0F") +
                         "00000000000000000000000000000000");
    Block enc = two;
    ASSERT_EQ(encrypt(enc, &err_), 1);
    /* the second block enciphers as it would alone */
    EXPECT_EQ(Block(enc.begin() + 16, enc.end()), from_hex("FF596FA668BFC3014200AE01E2BBA0A0"));
    // Exchanging the ciphertext blocks must merely exchange the plaintext blocks; with chaining,
    // each would depend on its neighbour.
    Block swapped(enc.begin() + 16, enc.end());
    swapped.insert(swapped.end(), enc.begin(), enc.begin() + 16);
    ASSERT_EQ(cry__d(swapped.data(), 32, &err_), 1);
    EXPECT_EQ(Block(swapped.begin(), swapped.begin() + 16), Block(two.begin() + 16, two.end()));
    EXPECT_EQ(Block(swapped.begin() + 16, swapped.end()), Block(two.begin(), two.begin() + 16));
}

TEST_F(CipherTest, BadLengthsChangeNothing)
{
    init_with(nullptr);
    Block data(48, 0x5A);
    // -16 is a multiple of the block size, yet it must be refused for its sign.
    for (int length : {15, 17, -16, 1}) {
        err_ = 0;
        EXPECT_EQ(cry__d(data.data(), length, &err_), 0) << length;
        EXPECT_EQ(err_, CRY_ERR_BAD_LENGTH);
        EXPECT_EQ(encrypt(data, &err_), 1); /* sanity: the module itself works */
        // This undoes the encryption just made. A round trip keeps any change made by the refused
        // call, so the comparison below would still show it.
        cry__d(data.data(), 48, &err_);
        EXPECT_EQ(data, Block(48, 0x5A));
    }
    // Zero is a valid multiple of the block size: the call succeeds and does nothing.
    EXPECT_EQ(cry__d(data.data(), 0, &err_), 1);
    EXPECT_EQ(err_, 0);
    EXPECT_EQ(data, Block(48, 0x5A));
    EXPECT_STREQ(er__get_error(CRY_ERR_BAD_LENGTH),
                 "bad encode/decode length (ZID crypt functions)");
    EXPECT_STREQ(er__get_error(CRY_ERR_NOT_INITIALIZED),
                 "module not initialized (ZID crypt functions)");
}

TEST_F(CipherTest, ThreadWithoutStateIsRefused)
{
    init_with(nullptr);
    Block data(16, 0x11);
    int err = 0, ok = -1;
    // The init above belongs to the main thread, so the new thread has no round keys. Joining
    // before the checks makes its writes to ok and err visible without a race.
    std::thread([&] { ok = cry__d(data.data(), 16, &err); }).join();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(err, CRY_ERR_NOT_INITIALIZED);
    EXPECT_EQ(data, Block(16, 0x11));
}

TEST_F(CipherTest, MalformedKeySettingDisablesTheCipher)
{
    // The cases are too few digits, 32 characters ending in a non-hexadecimal G, and 34 digits.
    for (const char *bad :
         {"0011", "000102030405060708090A0B0C0D0E0G", "000102030405060708090A0B0C0D0E0F00"}) {
        // An init with an unusable key still counts, so it needs its cry__term like any other.
        init_with(bad);
        Block data(16, 0x22);
        EXPECT_EQ(cry__d(data.data(), 16, &err_), 0) << bad;
        EXPECT_EQ(err_, CRY_ERR_NOT_INITIALIZED);
        EXPECT_EQ(data, Block(16, 0x22));
        cry__term();
        --inits_;
    }
}

TEST(CipherTables, SubstitutionBoxesArePermutationsAndInverse)
{
    const auto &t = kd::cry::kTables;
    // If the inverse box returns every a, no two inputs can share an output; over 256 values this
    // makes both boxes permutations.
    for (int a = 0; a < 256; ++a)
        EXPECT_EQ(t.inverse_sbox[t.sbox[a]], a) << a;
}

} // namespace
