// The encryption key manager on this host as the administrative server: block
// encryption checked against the openssl command line, keystore files made,
// read, changed and damaged in a scratch installation with a key wallet, and
// the rekey frequency texts.
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "compat/seclib/seclib.h"
#include "core/security/tests/security_fixture.h"
#include "core/util/utilities.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Checks block encryption, keystore files and rekey texts by calling the key manager and comparing
// its results with an independent reading, either the openssl command line or offsets written out
// by hand. The plain tests bracket their work with qse__init and qse__term, while the Keystores
// fixture does so around each of its tests and adds a scratch installation with a key wallet. The
// keystore tests start from make_three or a single created key, then read the file at path as raw
// bytes. With three keys it holds a 176-byte header and three 108-byte slots, and most offsets
// below follow from that.
constexpr auto &run = kd_test::command_output;
using kd_test::hex;

const char kHost[] = "44444444-4444-4444-4444-444444444444";

// The explicit length keeps zero bytes inside the data, so raw records compare in full instead of
// ending at the first zero.
std::string bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

// Reads a big-endian word, the byte order of the keystore file. Going through memcpy lets at be
// unaligned; the caller must leave at least 4 bytes after it.
uint32_t word_at(const std::string &data, size_t at)
{
    uint32_t w;
    std::memcpy(&w, data.data() + at, 4);
    return ntohl(w);
}

// Fills the material with a fixed pattern, so a failure repeats exactly: seed 9 gives 9, 16, 23
// and so on. The salt, hash and flags stay zero. An algorithm number outside the known set passes
// through unchanged, which the refusal tests rely on.
qse_key key_of(int algorithm, unsigned char seed)
{
    qse_key k{};
    k.algorithm = static_cast<uint32_t>(algorithm);
    for (int i = 0; i < QSE_MATERIAL_SIZE; ++i)
        k.material[i] = static_cast<unsigned char>(seed + i * 7);
    return k;
}

// Uses openssl as the independent reference: the same plain bytes go through qse__encrypt_block
// and through the command, and the two outputs must be identical before the round trip back is
// tried.
TEST(BlockEncryption, AgreesWithOpensslForEachAlgorithm)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    kd_test::ScratchDir dir;
    // The key length is in bytes and says how much of the material the algorithm uses: openssl is
    // given only the first 16, 24 or 32 bytes, so agreement also shows that the leading bytes are
    // the ones taken.
    struct {
        int algorithm;
        const char *cipher;
        int key_length;
    } cases[] = {{QSE_ALG_AES192, "aes-192-ecb", 24},
                 {QSE_ALG_AES128, "aes-128-ecb", 16},
                 {QSE_ALG_AES256, "aes-256-ecb", 32}};
    unsigned char plain[96];
    for (int i = 0; i < 96; ++i)
        plain[i] = static_cast<unsigned char>(i * 3 + 1);
    kd_test::write_file(dir / "plain", bytes(plain, sizeof plain));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cipher);
        qse_key k = key_of(c.algorithm, 9);
        unsigned char out[96], back[96];
        // Starts at -1 so that the later check for 0 proves the call wrote it.
        int err = -1;
        ASSERT_TRUE(qse__encrypt_block(k, 96, plain, out, &err)) << std::hex << err;
        EXPECT_EQ(err, 0);
        // Without -nopad openssl would append a full padding block to the 96 bytes, giving 112,
        // and the outputs could not match. The key goes in directly as hex through -K, so no
        // passphrase derivation takes part.
        std::string cmd = std::string("openssl enc -") + c.cipher + " -nopad -K " +
                          hex(k.material, c.key_length) + " -in " + (dir / "plain") + " -out " +
                          (dir / "cipher");
        ASSERT_EQ(run(cmd), "");
        EXPECT_EQ(kd_test::read_file(dir / "cipher"), bytes(out, sizeof out));
        ASSERT_TRUE(qse__decrypt_block(k, 96, out, back, &err)) << std::hex << err;
        EXPECT_EQ(std::memcmp(back, plain, sizeof plain), 0);
        // No chaining: each 16-byte block enciphers alone, the same each time.
        unsigned char first[16];
        ASSERT_TRUE(qse__encrypt_block(k, 16, plain, first, &err));
        EXPECT_EQ(std::memcmp(first, out, 16), 0);
    }
    qse__term();
}

// Both directions must refuse the same inputs. A length has to be positive and a multiple of 16:
// 100 leaves 4 over, while 0 and -16 fail although they divide evenly. The last case has a good
// length but an unknown algorithm, and there the error code tells which direction was asked for.
TEST(BlockEncryption, RefusesBadLengthsAndAlgorithms)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    unsigned char in[112] = {1, 2, 3};
    struct {
        int algorithm, length, encipher_error, decipher_error;
    } cases[] = {
        {QSE_ALG_AES256, 100, QSE_ERR_BAD_BLOCK_LENGTH, QSE_ERR_BAD_BLOCK_LENGTH},
        {QSE_ALG_AES128, 0, QSE_ERR_BAD_BLOCK_LENGTH, QSE_ERR_BAD_BLOCK_LENGTH},
        {QSE_ALG_AES192, -16, QSE_ERR_BAD_BLOCK_LENGTH, QSE_ERR_BAD_BLOCK_LENGTH},
        {3, 96, QSE_ERR_ENCIPHER, QSE_ERR_DECIPHER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // The 0xee filling is a marker: if it is still whole after both calls, the refusals wrote
        // nothing to the output buffer.
        std::vector<unsigned char> out(112, 0xee);
        int err = 0;
        EXPECT_FALSE(qse__encrypt_block(key_of(c.algorithm, 1), c.length, in, out.data(), &err));
        EXPECT_EQ(err, c.encipher_error);
        EXPECT_FALSE(qse__decrypt_block(key_of(c.algorithm, 1), c.length, in, out.data(), &err));
        EXPECT_EQ(err, c.decipher_error);
        EXPECT_EQ(out, std::vector<unsigned char>(112, 0xee));
    }
    qse__term();
}

// A kept cipher answers as the one-call blocks do, block after block, and
// refuses what they refuse.
TEST(BlockEncryption, AKeptCipherAgreesWithTheOneCallBlocks)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    unsigned char plain[96];
    for (int i = 0; i < 96; ++i)
        plain[i] = static_cast<unsigned char>(i * 5 + 2);
    // The one-call result is the reference here, so this test needs no openssl; that result is
    // checked against openssl in the first test.
    for (int algorithm : {QSE_ALG_AES192, QSE_ALG_AES128, QSE_ALG_AES256}) {
        SCOPED_TRACE(algorithm);
        qse_key k = key_of(algorithm, 4);
        unsigned char once[96];
        int err = -1;
        ASSERT_TRUE(qse__encrypt_block(k, 96, plain, once, &err));
        qse_cipher *enc = nullptr, *dec = nullptr;
        // The second argument sets the direction for the life of the cipher: 0 enciphers, 1
        // deciphers.
        ASSERT_TRUE(qse__open_cipher(k, 0, &enc, &err)) << std::hex << err;
        ASSERT_TRUE(qse__open_cipher(k, 1, &dec, &err)) << std::hex << err;
        // The second round feeds the same plain bytes to the same open ciphers. State carried over
        // from the first round, as chaining would leave, would make it differ from the one-call
        // result.
        for (int run = 0; run < 2; ++run) {
            unsigned char buf[96];
            std::memcpy(buf, plain, sizeof buf);
            // Input and output are the same buffer, so this also holds the cipher to working in
            // place, in both directions.
            ASSERT_TRUE(qse__run_cipher(enc, 96, buf, buf, &err));
            EXPECT_EQ(std::memcmp(buf, once, sizeof buf), 0);
            ASSERT_TRUE(qse__run_cipher(dec, 96, buf, buf, &err));
            EXPECT_EQ(std::memcmp(buf, plain, sizeof buf), 0);
        }
        unsigned char out[96];
        // 40 is two blocks and 8 bytes, so it is refused although whole blocks come first.
        EXPECT_FALSE(qse__run_cipher(dec, 40, plain, out, &err));
        EXPECT_EQ(err, QSE_ERR_BAD_BLOCK_LENGTH);
        qse__close_cipher(&enc);
        qse__close_cipher(&dec);
        // Closing takes the address of the pointer and sets it to null, so the caller is not left
        // with a stale handle.
        EXPECT_EQ(dec, nullptr);
    }
    qse_cipher *c = nullptr;
    int err = 0;
    // An unknown algorithm is refused at opening, not at the first run, and with the decipher
    // error because direction 1 was asked for. The pointer stays null, so there is nothing to
    // close.
    EXPECT_FALSE(qse__open_cipher(key_of(3, 1), 1, &c, &err));
    EXPECT_EQ(err, QSE_ERR_DECIPHER);
    EXPECT_EQ(c, nullptr);
    qse__term();
}

// Looks up the texts of three codes after qse__init. The match is exact, including the space that
// ends the secure connection text.
TEST(KeyManager, RegistersItsWholeErrorTable)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    EXPECT_STREQ(er__text_from_code(QSE_ERR_BAD_IDMAP_TOKEN), "given idmap token is bad");
    EXPECT_STREQ(er__text_from_code(QSE_ERR_NEEDS_SECURE_CONNECTION),
                 "operation requires secure connection ");
    EXPECT_STREQ(er__text_from_code(QSE_ERR_ALGORITHM_MISMATCH), "mismatched algorithm");
    qse__term();
}

// A text is either a fixed word or a number with a unit. Null, the empty text, "0", "off", "no"
// and "disable" all succeed with count and unit 0. Matching of the words is case sensitive, so
// "Off" and "Per" fail with the time units error.
TEST(RekeyFrequency, ParsesWordsAndDurations)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    struct {
        const char *text;
        int ok, count, unit;
    } cases[] = {
        {"per", 1, QSE_REKEY_PERBACKUP, 0},
        {"perbackup", 1, QSE_REKEY_PERBACKUP, 0},
        {"sys", 1, QSE_REKEY_SYSDEFAULT, 0},
        {"systemdefault", 1, QSE_REKEY_SYSDEFAULT, 0},
        {nullptr, 1, 0, 0},
        {"", 1, 0, 0},
        {"0", 1, 0, 0},
        {"off", 1, 0, 0},
        {"no", 1, 0, 0},
        {"disable", 1, 0, 0},
        {"2 weeks", 1, 2, CVU_UNIT_WEEK},
        {"1 month", 1, 1, CVU_UNIT_MONTH},
        {"Off", 0, 0, 0},
        {"Per", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // The outputs start at values no case expects, so each must be written by the call, on
        // failure too: a refused text leaves count and unit at 0, not at 9.
        int count = 9, unit = 9, err = -1;
        EXPECT_EQ(qse__parse_rekey_frequency(c.text, &count, &unit, &err), c.ok);
        EXPECT_EQ(err, c.ok ? 0 : CVU_ERR_TIME_UNITS);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(unit, c.unit);
    }
    qse__term();
}

// A key wallet in the installation, the manager started.
class Keystores : public kd_test::SecurityInstallation
{
  protected:
    // The order matters: the base class comes first because the wallet and path need its scratch
    // installation, and the manager is started before the wallet is made. The wallet holds the
    // master key that the keystore blocks are enciphered under.
    void SetUp() override
    {
        kd_test::SecurityInstallation::SetUp();
        ASSERT_EQ(qse__init(), QSE_VERSION);
        int err = 0;
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        host = kd_test::uuid_of(kHost);
        path = admin + "/encryption/keys/" + kHost;
    }
    // Undoes SetUp in reverse, stopping the manager while the installation it works in still
    // exists.
    void TearDown() override
    {
        qse__term();
        kd_test::SecurityInstallation::TearDown();
    }

    // The keystore master key as hex.
    std::string master_hex()
    {
        // The secret is stored in the wallet as base64 text. Once decoded, the key material begins
        // 6 bytes into the record.
        std::string text =
            kd_test::wallet_secret(admin + "/encryption/wallet", "pw", QZN_ALIAS_KEYSTORE);
        unsigned char record[4096];
        int m = 0;
        EXPECT_EQ(sl_base64_decode(text.c_str(), static_cast<int>(text.size()), record,
                                   sizeof record, &m),
                  0);
        return hex(record + 6, QSE_MATERIAL_SIZE);
    }

    // The 96 bytes at offset of the file, deciphered by the openssl command.
    std::string decipher_at(size_t offset)
    {
        std::string file = kd_test::read_file(path);
        kd_test::write_file(dir / "block", file.substr(offset, QSE_KEY_BLOCK_SIZE));
        EXPECT_EQ(run("openssl enc -d -aes-256-ecb -nopad -K " + master_hex() + " -in " +
                      (dir / "block") + " -out " + (dir / "clear")),
                  "");
        return kd_test::read_file(dir / "clear");
    }

    // A keystore with three transparent keys (the last one current).
    void make_three(qse_key keys[3])
    {
        int err = 0;
        ASSERT_TRUE(qse__local_create_keystore(&host, 0, &err)) << std::hex << err;
        int algorithms[3] = {QSE_ALG_AES128, QSE_ALG_AES192, QSE_ALG_AES256};
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(qse__local_create_key(&host, nullptr, QSE_KEY_TRANSPARENT, algorithms[i],
                                              nullptr, QSE_CREATE_STORE | QSE_CREATE_CURRENT,
                                              &keys[i], &err))
                << std::hex << err;
    }

    void patch(size_t offset, unsigned char value)
    {
        std::string file = kd_test::read_file(path);
        file[offset] = static_cast<char>(value);
        kd_test::write_file(path, file);
    }

    // Names the keystore under test; path is the file the manager keeps for this host, named by
    // its uuid. Both are set in SetUp.
    uu_uuid host{};
    std::string path;
};

TEST_F(Keystores, ThreeKeysMakeTheFileOpensslReads)
{
    qse_key keys[3];
    make_three(keys);
    std::string file = kd_test::read_file(path);
    // 176 header bytes plus 3 slots of 108 bytes make 500.
    ASSERT_EQ(file.size(), 500u);
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(admin + "/encryption/keys"), 0700);
    EXPECT_EQ(mode_of(admin + "/encryption"), 0700);
    // Among these are the version 1, the record length 96, the slot size 108 and, last, 176, the
    // offset of the first slot.
    const uint32_t words[] = {1, 96, 108, 132, 176};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(word_at(file, 4 * i), words[i]) << i;
    // Offset 68 holds the number of slots.
    EXPECT_EQ(word_at(file, 68), 3u);
    EXPECT_EQ(word_at(file, 76), 1u);
    EXPECT_EQ(file.substr(24, 20), std::string(20, '\0'));
    // Each slot and the header's current key decipher to the record in
    // network form and 8 zero bytes.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The 12 bytes skipped are the slot's own prefix. For i = 2 the block starts at 176 + 216
        // + 12 = 404 and its 96 bytes end exactly at 500.
        std::string clear = decipher_at(176 + 108 * i + 12);
        ASSERT_EQ(clear.size(), 96u);
        qse_key net{};
        // The integers in the file are in network order, so the key in memory must be converted
        // before its bytes can be compared.
        qse__hton_key(&keys[i], &net);
        EXPECT_EQ(clear, bytes(&net, sizeof net) + std::string(8, '\0'));
        EXPECT_EQ(word_at(clear, 16), keys[i].algorithm);
        EXPECT_EQ(clear.substr(56, 32), bytes(keys[i].material, 32));
    }
    // Offset 80 is the current key's block in the header, which runs up to the first slot at 176.
    // The hash lies 20 bytes into the clear record, so this shows the header copy is that of the
    // last key made.
    EXPECT_EQ(decipher_at(80).substr(20, 20), bytes(keys[2].hash, 20));
    // The hash is the digest of salt and material.
    kd_test::write_file(dir / "salted", bytes(keys[1].salt, 16) + bytes(keys[1].material, 32));
    // The command prints a label before the digest, so the hash is searched for within the output.
    EXPECT_NE(run("openssl dgst -sha1 " + (dir / "salted")).find(hex(keys[1].hash, 20)),
              std::string::npos);

    // Creating it again keeps the keys.
    int err = -1;
    kd_test::OutputCapture out;
    EXPECT_TRUE(qse__local_create_keystore(&host, 0, &err));
    EXPECT_EQ(err, 0);
    EXPECT_NE(out.text().find("Keystore already exists."), std::string::npos);
    EXPECT_EQ(kd_test::read_file(path), file);
}

TEST_F(Keystores, KeysAreFoundByCurrentOrHash)
{
    qse_key keys[3];
    make_three(keys);
    qse_key got{};
    int err = -1;
    // With QSE_GET_CURRENT neither an algorithm nor a hash is needed; 0 and null are passed for
    // them.
    qse__local_get_key(&host, 0, nullptr, QSE_GET_CURRENT, &got, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::memcmp(&got, &keys[2], sizeof got), 0);
    // By hash: under its own algorithm, or any with QSE_GET_ANY_ALGORITHM;
    // the slot's offset comes back.
    int offset = qse__local_get_key(&host, QSE_ALG_AES128, keys[0].hash, 0, &got, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(offset, 176);
    EXPECT_EQ(std::memcmp(&got, &keys[0], sizeof got), 0);
    // keys[1] is an AES-192 key, asked for here as AES-256. The flag makes the hash alone decide,
    // and the first refused case below repeats the request without it.
    offset =
        qse__local_get_key(&host, QSE_ALG_AES256, keys[1].hash, QSE_GET_ANY_ALGORITHM, &got, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(offset, 176 + 108);
    // In turn: a known hash under the wrong algorithm, bytes that are no key's hash, and a good
    // hash with nowhere to put the key. The last is a parameter error, not a failed search.
    struct {
        int algorithm;
        const unsigned char *hash;
        int flags;
        qse_key *out;
        int error;
    } refused[] = {
        {QSE_ALG_AES256, keys[1].hash, 0, &got, QSE_ERR_KEY_NOT_FOUND},
        {QSE_ALG_AES256, keys[0].salt, QSE_GET_ANY_ALGORITHM, &got, QSE_ERR_KEY_NOT_FOUND},
        {QSE_ALG_AES256, keys[2].hash, 0, nullptr, QSE_ERR_BAD_PARAMETER},
    };
    for (const auto &c : refused) {
        qse__local_get_key(&host, c.algorithm, c.hash, c.flags, c.out, &err);
        EXPECT_EQ(err, c.error);
    }
    // A keystore without a current key.
    uu_uuid other = kd_test::uuid_of("55555555-5555-5555-5555-555555555555");
    // A keystore just created holds no slots and no current key, so both ways of asking end in key
    // not found.
    ASSERT_TRUE(qse__local_create_keystore(&other, 0, &err));
    qse__local_get_key(&other, 0, nullptr, QSE_GET_CURRENT, &got, &err);
    EXPECT_EQ(err, QSE_ERR_KEY_NOT_FOUND);
    // Nor any key at all: a search by hash reads no slot.
    qse__local_get_key(&other, QSE_ALG_AES128, keys[0].hash, QSE_GET_ANY_ALGORITHM, &got, &err);
    EXPECT_EQ(err, QSE_ERR_KEY_NOT_FOUND);
}

// Follows one passphrase key from unsalted to salted: first the new hash is only computed, then it
// is stored, and after that the key answers to the new hash alone.
TEST_F(Keystores, SaltIsAppliedToUnsaltedKeys)
{
    int err = 0;
    ASSERT_TRUE(qse__local_create_keystore(&host, 0, &err));
    qse_key k{};
    ASSERT_TRUE(qse__local_create_key(&host, nullptr, QSE_KEY_PASSPHRASE, QSE_ALG_AES256, "pass",
                                      QSE_CREATE_STORE | QSE_CREATE_CURRENT | QSE_CREATE_UNSALTED,
                                      &k, &err))
        << std::hex << err;
    EXPECT_EQ(k.flags, static_cast<uint32_t>(QSE_KEY_UNSALTED));
    EXPECT_TRUE(kd::qse::all_zero(k.salt, sizeof k.salt));
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string before = kd_test::read_file(path);

    // QSE_UPDATE_SALT_HASH alone: the new hash, the file unchanged.
    qse_key probe = k;
    ASSERT_TRUE(qse__local_update_key(&host, &probe, salt, QSE_UPDATE_SALT_HASH, &err))
        << std::hex << err;
    EXPECT_NE(std::memcmp(probe.hash, k.hash, 20), 0);
    EXPECT_EQ(kd_test::read_file(path), before);

    qse_key salted = k;
    ASSERT_TRUE(qse__local_update_key(&host, &salted, salt, QSE_UPDATE_SALT_STORE, &err))
        << std::hex << err;
    // Storing must arrive at the hash that the trial run gave for the same salt.
    EXPECT_EQ(std::memcmp(salted.hash, probe.hash, 20), 0);
    EXPECT_EQ(salted.flags & QSE_KEY_UNSALTED, 0u);
    EXPECT_EQ(std::memcmp(salted.salt, salt, 16), 0);
    EXPECT_EQ(std::memcmp(salted.material, k.material, 32), 0);
    std::string after = kd_test::read_file(path);
    // The slot is rewritten in place: the size and the slot count of 1 stay the same while the
    // slot's bytes change.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(word_at(after, 68), 1u);
    EXPECT_NE(after.substr(176), before.substr(176));
    // Found under the new hash, its slot and the current key alike.
    qse_key got{};
    // QSE_GET_SLOTS_ONLY makes the slot itself answer, so a header copy of the current key cannot
    // hide a slot that was not updated.
    qse__local_get_key(&host, QSE_ALG_AES256, salted.hash, QSE_GET_SLOTS_ONLY, &got, &err);
    EXPECT_EQ(err, 0);
    qse__local_get_key(&host, 0, nullptr, QSE_GET_CURRENT, &got, &err);
    EXPECT_EQ(std::memcmp(got.hash, salted.hash, 20), 0);
    qse__local_get_key(&host, QSE_ALG_AES256, k.hash, 0, &got, &err);
    EXPECT_EQ(err, QSE_ERR_KEY_NOT_FOUND);

    // One passphrase gives one material.
    qse_key again{};
    // Without QSE_CREATE_STORE no keystore is needed, so the host may be null. This key is salted
    // and k was not, yet the material is equal: it depends on the passphrase and not on the salt.
    ASSERT_TRUE(qse__local_create_key(nullptr, nullptr, QSE_KEY_PASSPHRASE, QSE_ALG_AES256, "pass",
                                      0, &again, &err));
    EXPECT_EQ(std::memcmp(again.material, k.material, 32), 0);
    EXPECT_NE(std::memcmp(again.salt, k.salt, 16), 0);
    qse__local_update_key(&host, nullptr, salt, QSE_UPDATE_SALT_STORE, &err);
    EXPECT_EQ(err, QSE_ERR_BAD_KEY);
}

// Shredding wipes the material but keeps the slot, so the key can still be found by its hash and
// recognised as shredded. The current key is exempt.
TEST_F(Keystores, ShreddingKeepsTheSlotAndSparesTheCurrentKey)
{
    qse_key keys[3];
    make_three(keys);
    std::string before = kd_test::read_file(path);
    int err = 0;
    qse_key current = keys[2];
    EXPECT_FALSE(qse__local_update_key(&host, &current, nullptr, QSE_UPDATE_SHRED, &err));
    EXPECT_EQ(err, QSE_ERR_SHRED_CURRENT);
    qse_key first = keys[0];
    // keys[0] is not current, but asking to shred it and make it current in one call is refused
    // with the same error. Neither refusal may touch the file.
    EXPECT_FALSE(
        qse__local_update_key(&host, &first, nullptr, QSE_UPDATE_SHRED | QSE_UPDATE_CURRENT, &err));
    EXPECT_EQ(err, QSE_ERR_SHRED_CURRENT);
    EXPECT_EQ(kd_test::read_file(path), before);

    ASSERT_TRUE(qse__local_update_key(&host, &first, nullptr, QSE_UPDATE_SHRED, &err))
        << std::hex << err;
    qse_key got{};
    qse__local_get_key(&host, QSE_ALG_AES128, keys[0].hash, 0, &got, &err);
    ASSERT_EQ(err, 0);
    // Only the material is zeroed. The flag and the nonzero shredded field mark what happened, and
    // the salt survives.
    EXPECT_TRUE(kd::qse::all_zero(got.material, 32));
    EXPECT_EQ(got.flags & QSE_KEY_SHREDDED, static_cast<uint32_t>(QSE_KEY_SHREDDED));
    EXPECT_NE(got.shredded, 0);
    EXPECT_EQ(std::memcmp(got.salt, keys[0].salt, 16), 0);
    std::string after = kd_test::read_file(path);
    EXPECT_EQ(after.size(), before.size());
    // Offset 284 is where the second slot begins, so the other two slots must be unchanged byte
    // for byte.
    EXPECT_EQ(after.substr(176 + 108), before.substr(176 + 108));
    EXPECT_EQ(word_at(after, 68), 3u);
}

// Whether a keystore may be destroyed is settled when it is created: only one made with
// QSE_KEYSTORE_TRANSIENT can be.
TEST_F(Keystores, OnlyTransientKeystoresAreDestroyed)
{
    int err = 0;
    ASSERT_TRUE(qse__local_create_keystore(&host, 0, &err));
    {
        kd_test::OutputCapture out;
        EXPECT_FALSE(qse__local_destroy_keystore(&host, &err));
        EXPECT_EQ(err, QSE_ERR_BAD_KEYSTORE_HEADER);
        EXPECT_NE(out.text().find("could not delete non-transient keystore file for (" + path),
                  std::string::npos);
    }
    // The mode also proves that the file is still there, since mode_of gives -1 for a missing
    // file, as used below.
    EXPECT_EQ(mode_of(path), 0600);
    uu_uuid t = kd_test::uuid_of("66666666-6666-6666-6666-666666666666");
    ASSERT_TRUE(qse__local_create_keystore(&t, QSE_KEYSTORE_TRANSIENT, &err));
    ASSERT_TRUE(qse__local_create_key(&t, nullptr, QSE_KEY_PASSPHRASE, QSE_ALG_AES192, "x",
                                      QSE_CREATE_STORE | QSE_CREATE_CURRENT | QSE_CREATE_TRANSIENT,
                                      nullptr, &err));
    ASSERT_TRUE(qse__local_destroy_keystore(&t, &err)) << std::hex << err;
    EXPECT_EQ(mode_of(admin + "/encryption/keys/66666666-6666-6666-6666-666666666666"), -1);
    // Destroying it a second time finds no file, while the nil uuid is refused as a host.
    EXPECT_FALSE(qse__local_destroy_keystore(&t, &err));
    EXPECT_EQ(err, QSE_ERR_NO_KEYSTORE);
    EXPECT_FALSE(qse__local_destroy_keystore(&uu__nil, &err));
    EXPECT_EQ(err, QSE_ERR_BAD_HOST);
}

// Damages a good three-key file in one place at a time and checks the error and the message, then
// cuts it at many lengths, and last tries a foreign version and a missing file.
TEST_F(Keystores, DamagedFilesFailWithoutHarm)
{
    qse_key keys[3];
    make_three(keys);
    const std::string good = kd_test::read_file(path);
    // What opening (with every slot read) answers after one change.
    auto open_error = [&](const std::string &file) {
        kd_test::write_file(path, file);
        int err = 0;
        qse__local_check_for_keystore(&host, QSE_OPEN_READ_ALL, &err);
        return err;
    };
    // Flipping one bit with exclusive or always changes the byte, whatever value it had.
    auto with_byte = [&](size_t at) {
        std::string f = good;
        f[at] = static_cast<char>(f[at] ^ 0x40);
        return f;
    };
    auto with_word = [&](size_t at, uint32_t v) {
        std::string f = good;
        uint32_t n = htonl(v);
        std::memcpy(f.data() + at, &n, 4);
        return f;
    };
    // The header checksum covers bytes 44 to 175, so changes at 24 and 43 pass and those at 44, 70
    // and 175 fail. The sizes at offsets 4 and 8 lie before that range and are caught by a range
    // check instead, and a raised first slot offset fails when the read runs past the end. Offset
    // 334 is in the second slot, reported as record 1 because records count from 0. The last slot
    // spans 392 to 499, so a cut at 450 falls inside it.
    struct {
        const char *what;
        std::string file;
        int error;
        const char *line;
    } cases[] = {
        {"byte 24", with_byte(24), 0, nullptr},
        {"byte 43", with_byte(43), 0, nullptr},
        {"byte 44", with_byte(44), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_readksh] checksums differ"},
        {"byte 70", with_byte(70), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_readksh] checksums differ"},
        {"byte 175", with_byte(175), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_readksh] checksums differ"},
        {"slot byte", with_byte(176 + 108 + 50), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_read_all_keys] checksums differ on record 1"},
        {"cut in last slot", good.substr(0, 450), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_read_all_keys] read failed"},
        {"cut in header", good.substr(0, 100), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_readksh] read failed"},
        {"cut in version", good.substr(0, 2), QSE_ERR_VERSION_MISMATCH,
         "Error: [se_verc] read failed"},
        {"empty", "", QSE_ERR_VERSION_MISMATCH, "Error: [se_verc] read failed"},
        {"slots raised", with_word(68, 0x7fffffff), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_readksh] checksums differ"},
        {"record length raised", with_word(4, 0xfffffff0), QSE_ERR_CORRUPT_KEYSTORE,
         "sizes out of range"},
        {"slot size raised", with_word(8, 0x7fffffff), QSE_ERR_CORRUPT_KEYSTORE,
         "sizes out of range"},
        {"first slot raised", with_word(16, 0x7fffffff), QSE_ERR_CORRUPT_KEYSTORE,
         "Error: [se_read_all_keys] read failed"},
        {"version raised", with_word(0, 2), 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::OutputCapture out;
        EXPECT_EQ(open_error(c.file), c.error);
        if (c.line != nullptr) {
            EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        }
    }
    // Cut anywhere, the file fails to open, every slot read: at the edges
    // of the fields and slots, and every 13th byte between.
    std::vector<size_t> cuts = {3,   4,   19,  20,  43,  44,  79,  80,
                                175, 176, 187, 283, 284, 391, 392, 499};
    for (size_t n = 0; n < good.size(); n += 13)
        cuts.push_back(n);
    for (size_t n : cuts) {
        kd_test::OutputCapture quiet;
        EXPECT_NE(open_error(good.substr(0, n)), 0) << n;
    }

    // A version other than ours is read but never written.
    kd_test::write_file(path, with_word(0, 2));
    qse_key got{};
    int err = 0;
    qse__local_get_key(&host, QSE_ALG_AES128, keys[0].hash, 0, &got, &err);
    EXPECT_EQ(err, 0);
    // The lookup before this succeeds on the version 2 file, but adding a key is refused and the
    // bytes stay as they were.
    EXPECT_FALSE(qse__local_create_key(&host, nullptr, QSE_KEY_TRANSPARENT, QSE_ALG_AES256, nullptr,
                                       QSE_CREATE_STORE, nullptr, &err));
    EXPECT_EQ(err, QSE_ERR_VERSION_MISMATCH);
    EXPECT_EQ(kd_test::read_file(path), with_word(0, 2));

    // A missing file.
    kd_test::OutputCapture out;
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(qse__local_check_for_keystore(&host, 0, &err));
    EXPECT_EQ(err, QSE_ERR_NO_KEYSTORE);
    EXPECT_NE(out.text().find("Unable to locate keystore file (" + path + ")"), std::string::npos);
    // Drops the message of the call before, so the empty text below speaks for the quiet call
    // alone.
    out.clear();
    EXPECT_FALSE(qse__local_check_for_keystore(&host, QSE_OPEN_QUIET, &err));
    EXPECT_EQ(out.text(), "");
}

// A damaged slot count fails the checksum, so this test makes the checksum agree in order to reach
// the comparison of the count with the file's real size. A new slot goes in only when the two
// match.
TEST_F(Keystores, AHeaderCountingSlotsTheFileLacksIsNeverGrown)
{
    qse_key keys[3];
    make_three(keys);
    const std::string good = kd_test::read_file(path);
    // The slot count raised, the header's checksum mended to match.
    auto counting = [&](uint32_t slots) {
        std::string f = good;
        uint32_t n = htonl(slots);
        std::memcpy(f.data() + 68, &n, 4);
        auto *h = reinterpret_cast<unsigned char *>(f.data());
        n = htonl(kd::qse::checksum(h + 44, QSE_KEYSTORE_HEADER_SIZE - 44));
        std::memcpy(f.data() + 20, &n, 4);
        return f;
    };
    // 4 is one more than the file holds: a slot placed by that count would start at 176 + 4 * 108
    // = 608, leaving a gap after byte 499. The other two are the largest signed 32-bit value and
    // the largest unsigned one, where adding one or multiplying by the slot size would overflow 32
    // bits.
    for (uint32_t slots : {4u, 0x7fffffffu, 0xffffffffu}) {
        SCOPED_TRACE(slots);
        const std::string file = counting(slots);
        kd_test::write_file(path, file);
        kd_test::OutputCapture out;
        int err = 0;
        EXPECT_FALSE(qse__local_create_key(&host, nullptr, QSE_KEY_TRANSPARENT, QSE_ALG_AES256,
                                           nullptr, QSE_CREATE_STORE, nullptr, &err));
        EXPECT_EQ(err, QSE_ERR_CORRUPT_KEYSTORE);
        EXPECT_NE(out.text().find("[se_write_key] the header counts"), std::string::npos)
            << out.text();
        // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files.
        EXPECT_TRUE(kd_test::read_file(path) == file) << "the file changed";
    }
    // A true count still takes its slot at the end.
    kd_test::write_file(path, good);
    int err = 0;
    EXPECT_TRUE(qse__local_create_key(&host, nullptr, QSE_KEY_TRANSPARENT, QSE_ALG_AES256, nullptr,
                                      QSE_CREATE_STORE, nullptr, &err))
        << std::hex << err;
    EXPECT_EQ(kd_test::read_file(path).size(), good.size() + QSE_KEYSTORE_SLOT_SIZE);
}

} // namespace
