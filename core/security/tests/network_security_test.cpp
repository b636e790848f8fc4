// The key wallet, its secret store and password encipherment, on real wallet
// files in a scratch installation, checked with the openssl command line.
#include "core/security/network_security.h"

#include "compat/seclib/seclib.h"
#include "core/security/tests/security_fixture.h"
#include "core/util/utilities.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Runs the key wallet, its record format and the password encipherment against wallet files on
// disk. KeyWallet starts an installation without a wallet, and tests that need one call create()
// first, which uses the password "pw". The small builders at the top assemble entry records byte
// by byte, so that plant() can put both sound and damaged ones into the wallet behind the module's
// back. Results are then compared with fixed vectors, with file modes and with what the openssl
// program makes of the same files. Encipherment depends on a process-wide flag, which its tests
// set and clear again.
constexpr auto &security_cmd = kd_test::command_output;
using kd_test::hex;

// Appends v as two bytes, low byte first, so 51 becomes 33 00 in hex. Only values from 0 to 65535
// survive the trip.
void put16(std::string &s, int v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

// An entry record: the items as given, framed by "*" and the total length.
std::string record(const std::string &items)
{
    std::string r = "*";
    // The length counts the three framing bytes too: 48 bytes of items give 51.
    put16(r, static_cast<int>(items.size()) + 3);
    return r + items;
}

// One item is a type byte, a 16-bit length and the value; unlike the record's length, this one
// leaves out its own three header bytes.
std::string item(char type, const std::string &value)
{
    std::string s(1, type);
    put16(s, static_cast<int>(value.size()));
    return s + value;
}

std::string md5(const std::string &data)
{
    unsigned char d[SL_DIGEST_MAX_SIZE];
    int n = 0;
    sl_digest(SL_DIGEST_MD5, data.data(), static_cast<int>(data.size()), d, &n);
    return std::string(reinterpret_cast<char *>(d), static_cast<size_t>(n));
}

// The time value has a fixed width of 20 bytes. "2005/01/02.03:04:05" has 19 characters and gains
// one NUL; the form with a two-digit year has 17 and gains three.
std::string time_item(const std::string &text)
{
    std::string t = text;
    t.resize(20, '\0');
    return item('g', t);
}

class KeyWallet : public kd_test::SecurityInstallation
{
  protected:
    // Only the path is set here. No wallet is made, which the tests of a missing wallet rely on.
    void SetUp() override
    {
        kd_test::SecurityInstallation::SetUp();
        wallet_dir = admin + "/encryption/wallet";
    }

    void create()
    {
        int err = -1;
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err));
        ASSERT_EQ(err, 0);
    }

    // The raw secret text of alias, as the wallet file holds it.
    std::string raw_secret(const char *alias)
    {
        // Opens with "pw", so it works only after create() and before any change of password.
        return kd_test::wallet_secret(wallet_dir, "pw", alias);
    }

    // Sets alias to the base64 of rec in both wallet files, as another
    // writer would.
    void plant(const char *alias, const std::string &rec)
    {
        sl_context *ctx = nullptr;
        sl_wallet *w = nullptr;
        char text[4200];
        int n = 0;
        // Base64 turns 3 bytes into 4 characters, so 4200 characters stand for at most 3150 bytes;
        // the planted records stay below 100.
        ASSERT_EQ(sl_base64_encode(rec.data(), static_cast<int>(rec.size()), text, sizeof text, &n),
                  0);
        ASSERT_EQ(sl_initialize(&ctx), 0);
        int len = static_cast<int>(wallet_dir.size());
        ASSERT_EQ(sl_open_wallet(ctx, wallet_dir.c_str(), len, "pw", &w), 0);
        // The caller plants under one alias again and again, so the new text has to replace the
        // former one.
        ASSERT_EQ(sl_set_secret(w, alias, text, n), 0);
        // Both forms are written from the same open wallet, so they can't disagree about the
        // planted entry.
        ASSERT_EQ(sl_store_wallet(ctx, w, wallet_dir.c_str(), len, "pw"), 0);
        ASSERT_EQ(sl_store_clear_wallet(ctx, w, wallet_dir.c_str(), len), 0);
        sl_close_wallet(ctx, &w);
        sl_deinitialize(&ctx);
    }

    std::string wallet_dir;
};

TEST_F(KeyWallet, CreationWritesBothProtectedFormsWithTwoKeys)
{
    create();
    EXPECT_EQ(mode_of(wallet_dir), 0700);
    EXPECT_EQ(mode_of(wallet_dir + "/" SL_WALLET_FILE), 0600);
    EXPECT_EQ(mode_of(wallet_dir + "/" SL_WALLET_AUTO_LOGIN), 0600);
    // Opening the file with the openssl program shows that it is an ordinary PKCS #12 file under
    // the password "pw". Success is read from the absence of "FAILED" in the output.
    EXPECT_EQ(security_cmd("openssl pkcs12 -info -noout -in " + wallet_dir +
                           "/" SL_WALLET_FILE " -passin pass:pw")
                  .find("FAILED"),
              std::string::npos);

    unsigned char rcv[64], keystore[64];
    // Each length goes in as the size of the buffer and comes back as the size of the key.
    int rcv_length = sizeof rcv, keystore_length = sizeof keystore, err = -1;
    int64_t stored = 0;
    ASSERT_TRUE(qzn__retrieve_key("", QZN_ALIAS_RCVPWD, rcv, &rcv_length, &stored, &err))
        << std::hex << err;
    ASSERT_TRUE(
        qzn__retrieve_key("pw", QZN_ALIAS_KEYSTORE, keystore, &keystore_length, nullptr, &err));
    EXPECT_EQ(rcv_length, QZN_KEY_SIZE);
    EXPECT_EQ(keystore_length, QZN_KEY_SIZE);
    EXPECT_NE(hex(rcv, 32), hex(keystore, 32));
    // The clock is read after the retrieval, so a creation time later than this would be wrong;
    // the lower bound allows one day.
    const int64_t now = time(nullptr);
    EXPECT_LE(stored, now);
    EXPECT_GT(stored, now - 86400);
}

TEST_F(KeyWallet, StoreAndDeleteKeepTheirLimits)
{
    create();
    int err = 0;
    std::string largest(QZN_SECRET_MAX, 'x');
    EXPECT_TRUE(
        qzn__store_key("pw", "BIG", largest.data(), QZN_SECRET_MAX, QZN_KEEP_EXISTING, &err));
    // The length is one more than the string holds, yet it stays within its storage, because
    // std::string keeps a NUL after the last character.
    EXPECT_FALSE(qzn__store_key("pw", "BIGGER", largest.data(), QZN_SECRET_MAX + 1,
                                QZN_KEEP_EXISTING, &err));
    EXPECT_EQ(err, QZN_ERR_OVERFLOW);

    // The file's bytes are compared before and after, so a refused store must not have touched it.
    std::string before = kd_test::read_file(wallet_dir + "/" SL_WALLET_FILE);
    EXPECT_FALSE(qzn__store_key("pw", QZN_ALIAS_RCVPWD, "new", 3, QZN_KEEP_EXISTING, &err));
    EXPECT_EQ(err, QZN_ERR_KEY_EXISTS);
    EXPECT_EQ(kd_test::read_file(wallet_dir + "/" SL_WALLET_FILE), before);

    char buf[QZN_SECRET_MAX];
    int length = sizeof buf;
    ASSERT_TRUE(qzn__retrieve_key("", "BIG", buf, &length, nullptr, &err));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), largest);
    // One byte short of the stored secret: the call has to fail rather than cut the value.
    length = QZN_SECRET_MAX - 1;
    EXPECT_FALSE(qzn__retrieve_key("", "BIG", buf, &length, nullptr, &err));
    EXPECT_EQ(err, QZN_ERR_OVERFLOW);

    ASSERT_TRUE(qzn__store_key("pw", "BIG", "small", 5, QZN_OVERWRITE, &err));
    length = sizeof buf;
    ASSERT_TRUE(qzn__retrieve_key("", "BIG", buf, &length, nullptr, &err));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "small");

    ASSERT_TRUE(qzn__delete_key("pw", "BIG", &err));
    // The second round shows that a failed delete changes nothing and that the answer for a
    // missing alias stays the same.
    for (int round = 0; round < 2; ++round) {
        length = sizeof buf;
        EXPECT_FALSE(qzn__retrieve_key("", "BIG", buf, &length, nullptr, &err));
        EXPECT_EQ(err, QZN_ERR_NO_KEY);
        EXPECT_FALSE(qzn__delete_key("pw", "BIG", &err));
        EXPECT_EQ(err, QZN_ERR_NO_KEY);
    }
    EXPECT_FALSE(qzn__store_key("", "A", "x", 1, QZN_OVERWRITE, &err));
    EXPECT_EQ(err, QZN_ERR_BAD_PARAMETERS);
    EXPECT_FALSE(qzn__store_key("wrong", "A", "x", 1, QZN_OVERWRITE, &err));
    EXPECT_EQ(err, QZN_ERR_WALLET_LOAD);
}

TEST_F(KeyWallet, AStoredEntryHasItsRecordLayout)
{
    create();
    int err = 0;
    ASSERT_TRUE(qzn__store_key("pw", "ABC", "abc", 3, QZN_KEEP_EXISTING, &err));
    std::string text = raw_secret("ABC");
    // Decoded base64 is never longer than its text, so the text's size is room enough; the record
    // is cut to the real length afterwards.
    std::string rec(text.size(), '\0');
    int n = 0;
    ASSERT_EQ(sl_base64_decode(text.data(), static_cast<int>(text.size()), rec.data(),
                               static_cast<int>(rec.size()), &n),
              0);
    rec.resize(static_cast<size_t>(n));
    // Three bytes of framing, then 6 for the secret item (3 + 3), 19 for the digest item (3 + 16)
    // and 23 for the time item (3 + 20).
    ASSERT_EQ(rec.size(), 3u + 48u);
    // The total of 51 is 0x33, stored as 33 00; the item 'e' (0x65) follows with length 3 and the
    // bytes of "abc".
    EXPECT_EQ(hex(rec.data(), 9), "2a3300"
                                  "650300"
                                  "616263");
    // MD5 of "abc" (RFC 1321)
    EXPECT_EQ(hex(rec.data() + 6, 25), "616263"
                                       "661000"
                                       "900150983cd24fb0d6963f7d28e17f72"
                                       "671400");
    // The time value starts after 3 + 6 + 19 bytes and its own 3-byte header, at offset 31.
    const std::string stamp = rec.substr(31, 20);
    EXPECT_EQ(stamp.back(), '\0');
    int y, mo, d, h, mi, s;
    EXPECT_EQ(sscanf(stamp.c_str(), "%4d/%2d/%2d.%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6)
        << stamp;
    EXPECT_EQ(strlen(stamp.c_str()), 19u);
}

TEST_F(KeyWallet, EntriesFromOtherWritersAreCheckedWhenRead)
{
    create();
    const std::string secret = "0123456789abcdef";
    const std::string e = item('e', secret), f = item('f', md5(secret));
    // The times are seconds in UTC: 05 is read as 2005 and 85 as 1985. In "length beyond the
    // record" the header claims 41 bytes (3 + 19 + 19) but only 24 follow; in "an item past the
    // end" the last item breaks off after the first of its two length bytes.
    struct Case {
        const char *what;
        std::string rec;
        int expected;
        int64_t time;
    } cases[] = {
        {"two-digit year below 71", record(e + f + time_item("05/01/02.03:04:05")), 0, 1104635045},
        {"two-digit year from 71", record(e + f + time_item("85/01/02.03:04:05")), 0, 473483045},
        {"an unknown item is skipped",
         record(item('z', "??") + e + f + time_item("2005/01/02.03:04:05")), 0, 1104635045},
        {"altered digest", record(e + item('f', md5("other")) + time_item("2005/01/02.03:04:05")),
         QZN_ERR_SECRET_LOAD, 0},
        {"no digest", record(e + time_item("2005/01/02.03:04:05")), QZN_ERR_SECRET_LOAD, 0},
        {"short digest", record(e + item('f', md5(secret).substr(0, 15))), QZN_ERR_SECRET_LOAD, 0},
        {"no such day", record(e + f + time_item("2005/02/30.03:04:05")), QZN_ERR_SECRET_LOAD, 0},
        {"length beyond the record", record(e + f).substr(0, 3) + item('e', secret + "xx"),
         QZN_ERR_SECRET_LOAD, 0},
        {"an item past the end", record(e + f + "g\x40"), QZN_ERR_SECRET_LOAD, 0},
    };
    for (const Case &c : cases) {
        plant("PLANTED", c.rec);
        char buf[64];
        // Set anew for each case, since the call overwrites them; starting err at -1 shows that
        // success really stores 0.
        int length = sizeof buf, err = -1;
        int64_t stored = -1;
        int ok = qzn__retrieve_key("", "PLANTED", buf, &length, &stored, &err);
        EXPECT_EQ(err, c.expected) << c.what;
        if (c.expected == 0 && ok) {
            EXPECT_EQ(stored, c.time) << c.what;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), secret) << c.what;
        }
    }
}

TEST_F(KeyWallet, EnciphermentAgreesWithAes256EcbUnderTheStoredKey)
{
    create();
    unsigned char data[32], original[32];
    // The largest value is 31 * 7 = 217, so no byte wraps and the two 16-byte blocks differ.
    for (int i = 0; i < 32; ++i)
        data[i] = original[i] = static_cast<unsigned char>(i * 7);
    int err = 0;
    // Outside the administrative server's daemon the request goes to that
    // daemon, which is not running here: the buffer stays as it was.
    EXPECT_FALSE(qzn__e(data, 32, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(memcmp(data, original, 32), 0);

    // From here on the process counts as the administrative server's daemon, so the key comes from
    // the local wallet.
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    // AES works on 16-byte blocks without padding here, so 20 bytes are refused before the buffer
    // is touched.
    EXPECT_FALSE(qzn__e(data, 20, &err));
    EXPECT_EQ(err, QZN_ERR_BAD_PARAMETERS);
    EXPECT_EQ(memcmp(data, original, 32), 0);

    ASSERT_TRUE(qzn__e(data, 32, &err)) << std::hex << err;
    EXPECT_NE(memcmp(data, original, 32), 0);
    unsigned char key[QZN_KEY_SIZE];
    int key_length = sizeof key;
    ASSERT_TRUE(qzn__retrieve_key("", QZN_ALIAS_RCVPWD, key, &key_length, nullptr, &err));
    kd_test::write_file(dir / "plain", std::string(reinterpret_cast<char *>(original), 32));
    // The 32 bytes are exactly two blocks; without -nopad openssl would add a third, and the 48
    // bytes would not match.
    std::string expected = security_cmd("openssl enc -aes-256-ecb -nopad -K " + hex(key, 32) +
                                        " -in " + (dir / "plain") + " -out " + (dir / "cipher"));
    ASSERT_EQ(expected.find("FAILED"), std::string::npos) << expected;
    EXPECT_EQ(kd_test::read_file(dir / "cipher"), std::string(reinterpret_cast<char *>(data), 32));

    ASSERT_TRUE(qzn__d(data, 32, &err));
    EXPECT_EQ(memcmp(data, original, 32), 0);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
}

TEST_F(KeyWallet, WithoutAWalletEnciphermentFailsAndLeavesTheBuffer)
{
    // With the flag set, the failure comes from the missing wallet and not from a daemon that
    // can't be reached.
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    unsigned char data[16] = {1, 2, 3};
    int err = 0;
    EXPECT_FALSE(qzn__e(data, 16, &err));
    EXPECT_EQ(err, QZN_ERR_WALLET_LOAD);
    EXPECT_EQ(data[0], 1);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
}

TEST_F(KeyWallet, PasswordChangeKeepsTheSecrets)
{
    create();
    int err = 0;
    EXPECT_FALSE(qzn__change_wallet_password(wallet_dir.c_str(), "nope", "new", &err));
    EXPECT_EQ(err, QZN_ERR_WALLET_LOAD);
    ASSERT_TRUE(qzn__change_wallet_password(wallet_dir.c_str(), "pw", "new", &err));
    unsigned char key[QZN_KEY_SIZE];
    int length = sizeof key;
    EXPECT_TRUE(qzn__retrieve_key("new", QZN_ALIAS_RCVPWD, key, &length, nullptr, &err));
    // The old password must stop working, or the change would merely have added a second one.
    EXPECT_FALSE(qzn__retrieve_key("pw", QZN_ALIAS_RCVPWD, key, &length, nullptr, &err));
    EXPECT_EQ(err, QZN_ERR_WALLET_LOAD);
}

using IdentityWallet = KeyWallet;

TEST_F(IdentityWallet, ItsAutoLoginFormIsMadeFromThePasswordForm)
{
    int err = 0;
    EXPECT_FALSE(qzn__check_sso_id_wallet_access(&err));
    // A system error is reported as ER_SYSTEM_BASE plus errno, here for a file that does not
    // exist.
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_FALSE(qzn__create_sso_id_wallet(&err));
    EXPECT_EQ(err, QZN_ERR_WALLET_LOAD);

    const std::string wallet = db + "/wallet";
    // The directory has to exist by now, although the test makes none itself: the commands below
    // change into it.
    EXPECT_EQ(mode_of(wallet), 0700);
    // The file's password is the same uuid as the certificate's common name.
    // qzn__create_sso_id_wallet takes no password argument, so it has to come up with this one
    // itself. -nodes leaves k.pem unenciphered, so that the export can read it without a prompt.
    ASSERT_EQ(security_cmd(
                  "cd " + wallet +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2"
                  " -subj /CN=11111111-1111-1111-1111-111111111111/O=Tervane/C=US"
                  " && openssl pkcs12 -export -inkey k.pem -in c.pem -out " SL_WALLET_FILE
                  " -passout pass:11111111-1111-1111-1111-111111111111")
                  .find("FAILED"),
              std::string::npos);
    ASSERT_TRUE(qzn__create_sso_id_wallet(&err)) << std::hex << err;
    EXPECT_TRUE(qzn__check_sso_id_wallet_access(&err));
    EXPECT_EQ(mode_of(wallet + "/" SL_WALLET_AUTO_LOGIN), 0600);
    std::string subject = security_cmd("openssl pkcs12 -in " + wallet +
                                       "/" SL_WALLET_AUTO_LOGIN " -passin pass: -nokeys");
    EXPECT_NE(subject.find("CN = 11111111-1111-1111-1111-111111111111"), std::string::npos)
        << subject;
}

TEST_F(KeyWallet, DisplayCountsAndListsTheAliases)
{
    create();
    kd_test::OutputCapture out;
    // A reference to the capture's buffer, so it follows later output and is emptied by clear().
    const std::string &captured = out.text();
    int err = 0;
    EXPECT_FALSE(qzn__display_wallet(2, nullptr, 0, &err));
    EXPECT_EQ(err, QZN_ERR_WRONG_ROLE);
    // The 7 is the message level, which OutputCapture puts before the text.
    EXPECT_NE(captured.find("7:Unrecognized wallet type argument"), std::string::npos) << captured;
    out.clear();
    EXPECT_TRUE(qzn__display_wallet(QZN_KEY_WALLET, "pw", QZN_DISPLAY_DETAILS, &err));
    EXPECT_NE(captured.find("There are 0 certificates in the wallet"), std::string::npos)
        << captured;
    EXPECT_NE(captured.find("Secret Store present in the wallet"), std::string::npos);
    // A 32-byte key makes a record of 3 + 35 + 19 + 23 = 80 bytes, and base64 turns 80 bytes into
    // 27 groups of 4, which is 108.
    EXPECT_NE(captured.find("Alias 1: " QZN_ALIAS_RCVPWD ", 108 bytes of data"), std::string::npos)
        << captured;
}

// Uses no fixture, so it starts and ends the module itself.
TEST(NetworkSecurity, HashAndRandom)
{
    ASSERT_EQ(qzn__init(), QZN_VERSION);
    unsigned char digest[QZN_HASH_SIZE], a[16] = {}, b[16] = {};
    int err = -1;
    ASSERT_TRUE(qzn__hash("abc", 3, digest, &err));
    EXPECT_EQ(hex(digest, QZN_HASH_SIZE), "a9993e364706816aba3e25717850c26c9cd0d89d"); // RFC 3174
    ASSERT_TRUE(qzn__rand(a, 16, &err));
    ASSERT_TRUE(qzn__rand(b, 16, &err));
    EXPECT_NE(hex(a, 16), hex(b, 16));
    EXPECT_FALSE(qzn__hash(nullptr, 3, digest, &err));
    EXPECT_EQ(err, QZN_ERR_BAD_PARAMETERS);
    // rfind with position 0 tests for a prefix, so the message may go on after these words.
    EXPECT_EQ(std::string(er__get_error(QZN_ERR_PASSWORD_TOO_LONG)).rfind("password too long", 0),
              0u);
    qzn__term();
}

} // namespace
