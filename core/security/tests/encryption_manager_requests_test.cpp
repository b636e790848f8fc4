// The keystore requests between two hosts on one machine: the administrative
// server is the real service daemon in an installation of its own; host B
// is this test process in another, certified by the server so that it can
// speak SSL. Also the requests' refusals: plain
// connections, wrong lengths, a daemon that is not the administrative
// server, and untrusted hosts.
#include "core/security/encryption_manager.h"

#include "compat/seclib/seclib.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/tests/two_hosts_fixture.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// A fixed UUID, so that the tests can also name the keystore's file in the server's directory.
const char kKeysOf[] = "77777777-7777-7777-7777-777777777777";

using kd_test::dist_name;

// A key's hash is the SHA-1 digest of its 16 bytes of salt followed by its 32 bytes of material,
// 48 in all. The check therefore fails for a record that came without its material, and shows that
// salt, material and hash belong together.
bool hash_is_of(const qse_key &k)
{
    unsigned char in[48], digest[SL_DIGEST_MAX_SIZE];
    std::memcpy(in, k.salt, 16);
    std::memcpy(in + 16, k.material, 32);
    int n = 0;
    return sl_digest(SL_DIGEST_SHA1, in, sizeof in, digest, &n) == 0 &&
           std::memcmp(digest, k.hash, 20) == 0;
}

// Each test starts the server with the options it needs through start_admin, then calls the key
// manager as host B, or sends raw bodies where the client functions would never build a wrong one.
class KeyRequests : public kd_test::TwoHostInstallation
{
  protected:
    void SetUp() override
    {
        // Names SecurityInstallation directly, so a SetUp between the two classes would not run;
        // the steps for host B follow here instead.
        kd_test::SecurityInstallation::SetUp();
        ASSERT_EQ(qse__init(), QSE_VERSION);
        become_host_b();
        keys_of = kd_test::uuid_of(kKeysOf);
    }
    void TearDown() override
    {
        // The domain is left while the server still runs. The server's output is printed only
        // after a failure, and before the server is stopped.
        leave_domain();
        if (HasFailure()) std::fprintf(stderr, "administrative server:\n%s\n", output().c_str());
        real.stop();
        qse__term();
        kd_test::SecurityInstallation::TearDown();
    }

    // Starts the administrative server serving module 133 with the further
    // option words, and certifies B (which only the administrative server
    // does).
    void start_admin(std::vector<std::string> more = {}, bool certify = true)
    {
        std::vector<std::string> args = {"sec", "sec-init", "keys",
                                         std::string("sec-host=") + kHostB};
        args.insert(args.end(), more.begin(), more.end());
        start_admin_daemon(args);
        // A failed ASSERT in start_admin_daemon returns from that helper alone, so the failure is
        // asked for here before going on. The parameter hides the method of the same name, hence
        // this->.
        if (!HasFatalFailure() && certify) this->certify();
    }

    // The STATUS code answering one raw request of module 133 on a new
    // connection (connect flags as given); -1 when the exchange failed.
    static int raw_status(int message, const std::vector<unsigned char> &body, int flags = 0)
    {
        return raw_request_status(CVD_MODULE_QSE, message, body, flags);
    }

    // A body of length bytes naming keys_of, the rest zero.
    std::vector<unsigned char> body_of(int length) const
    {
        // length counts the header as the protocol constants do, so the body is NS_HEADER_SIZE
        // bytes shorter. The UUID fills its first 16 bytes in network order, and length must leave
        // room for it.
        std::vector<unsigned char> v(static_cast<size_t>(length) - NS_HEADER_SIZE, 0);
        uu_uuid net{};
        uu__to_network(&keys_of, &net);
        std::memcpy(v.data(), &net, sizeof net);
        return v;
    }

    // One client call with the error it must fail with.
    struct Refusal {
        const char *what;
        std::function<int(int *)> call;
        int error;
    };
    static void expect_refused(const std::vector<Refusal> &cases)
    {
        for (const Refusal &c : cases) {
            SCOPED_TRACE(c.what);
            // err is reset for each case, so an error left by the one before cannot satisfy the
            // check.
            int err = 0;
            EXPECT_FALSE(c.call(&err));
            EXPECT_EQ(err, c.error);
        }
    }

    uu_uuid keys_of{};
};

TEST_F(KeyRequests, KeysAreMadeFoundSaltedAndDestroyedThroughTheServer)
{
    start_admin();
    int err = -1;
    ASSERT_TRUE(qse__create_keystore(&keys_of, 0, &err)) << std::hex << err << output();
    ASSERT_TRUE(qse__create_key(&keys_of, QSE_KEY_TRANSPARENT, QSE_ALG_AES192, nullptr,
                                QSE_CREATE_CURRENT | QSE_CREATE_STORE, &err))
        << std::hex << err;
    std::string file = a_admin + "/encryption/keys/" + kKeysOf;
    // 176 bytes and one key of 108 make 284.
    EXPECT_EQ(kd_test::read_file(file).size(), 176u + 108u);

    // GETKEYINFO gives the current key without its material, GETKEY with it.
    qse_key info{}, key{};
    ASSERT_TRUE(qse__get_keyinfo(&keys_of, 0, nullptr, QSE_GET_CURRENT, &info, &err))
        << std::hex << err;
    EXPECT_EQ(info.algorithm, static_cast<uint32_t>(QSE_ALG_AES192));
    EXPECT_TRUE(
        std::all_of(info.material, info.material + 32, [](unsigned char c) { return c == 0; }));
    EXPECT_NE(info.created, 0);
    ASSERT_TRUE(qse__get_key(&keys_of, QSE_ALG_AES192, info.hash, 0, &key, &err))
        << std::hex << err;
    EXPECT_TRUE(hash_is_of(key));
    EXPECT_EQ(key.created, info.created);
    qse_key none{};
    // The hash is right but the algorithm is not: a key is found only when both agree.
    EXPECT_FALSE(qse__get_key(&keys_of, QSE_ALG_AES256, info.hash, 0, &none, &err));
    EXPECT_EQ(err, QSE_ERR_KEY_NOT_FOUND);

    // A transient keystore with an unsalted passphrase key; the salt comes
    // later. One passphrase gives the same material in two keystores.
    uu_uuid t1 = kd_test::uuid_of("88888888-0000-0000-0000-000000000001");
    uu_uuid t2 = kd_test::uuid_of("88888888-0000-0000-0000-000000000002");
    // t1 and t2 get the same passphrase and differ in the flag QSE_TRANSIENT_UNSALTED, so
    // differences between their keys come from the salting.
    ASSERT_TRUE(qse__create_transient_keystore_and_key(&t1, "open sesame", QSE_ALG_AES256,
                                                       QSE_TRANSIENT_UNSALTED, &err))
        << std::hex << err;
    ASSERT_TRUE(qse__create_transient_keystore_and_key(&t2, "open sesame", QSE_ALG_AES256, 0, &err))
        << std::hex << err;
    qse_key k1{}, k2{};
    ASSERT_TRUE(qse__get_key(&t1, 0, nullptr, QSE_GET_CURRENT, &k1, &err)) << std::hex << err;
    ASSERT_TRUE(qse__get_key(&t2, 0, nullptr, QSE_GET_CURRENT, &k2, &err)) << std::hex << err;
    // The material comes from the passphrase alone; the salt enters only the hash, as hash_is_of
    // computes it.
    EXPECT_EQ(std::memcmp(k1.material, k2.material, 32), 0);
    EXPECT_EQ(k1.flags, static_cast<uint32_t>(QSE_KEY_TRANSIENT | QSE_KEY_UNSALTED));
    EXPECT_EQ(k2.flags, static_cast<uint32_t>(QSE_KEY_TRANSIENT));
    EXPECT_EQ(k1.key_type, static_cast<uint32_t>(QSE_KEY_PASSPHRASE));

    const unsigned char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // A copy, because the update rewrites the record it is given and k1 is needed for comparison.
    qse_key record = k1;
    ASSERT_TRUE(qse__update_key(&t1, &record, salt, QSE_UPDATE_SALT_STORE, &err))
        << std::hex << err;
    // The hash covers the salt, so a new salt gives the key a new hash, by which it must be looked
    // up from now on. The unsalted flag is gone as well.
    EXPECT_NE(std::memcmp(record.hash, k1.hash, 20), 0);
    EXPECT_EQ(record.flags, static_cast<uint32_t>(QSE_KEY_TRANSIENT));
    EXPECT_EQ(std::memcmp(record.salt, salt, 16), 0);
    qse_key salted{};
    ASSERT_TRUE(qse__get_key(&t1, QSE_ALG_AES256, record.hash, 0, &salted, &err))
        << std::hex << err;
    EXPECT_TRUE(hash_is_of(salted));

    // The backup job of the transient keystore takes its current key.
    int algorithm = -1, effective = -1;
    unsigned char hash[20];
    // The hash handed to the job must be the one made by the salting above, not the hash in k1.
    ASSERT_TRUE(qse__setup_for_backup_job(&t1, 0, QSE_POLICY_ALLOWED, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, QSE_STATE_TRANSIENT,
                                          &algorithm, hash, &effective, &err))
        << std::hex << err;
    EXPECT_EQ(algorithm, QSE_ALG_AES256);
    EXPECT_EQ(std::memcmp(hash, record.hash, 20), 0);
    EXPECT_EQ(effective, QSE_STATE_TRANSIENT);
    EXPECT_FALSE(qse__setup_for_backup_job(&uu__nil, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, QSE_STATE_TRANSIENT, &algorithm, hash,
                                           &effective, &err));
    EXPECT_EQ(err, QSE_ERR_BAD_ENCRYPTION_UUID);

    // A failed request leaves the caller's record as it was.
    qse_key unknown = record;
    // One flipped bit makes a hash that no stored key has.
    unknown.hash[0] ^= 1;
    qse_key before = unknown;
    EXPECT_FALSE(qse__update_key(&t1, &unknown, salt, QSE_UPDATE_SALT_STORE, &err));
    EXPECT_EQ(err, QSE_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&unknown, &before, sizeof before), 0);

    // Shredding needs the server's own certificate or a user holding
    // modconfig: B has neither.
    qse_key old = key;
    // Makes old no longer the current key. Otherwise the refusal could come from the rule against
    // shredding the current key instead of from the missing right.
    ASSERT_TRUE(qse__create_key(&keys_of, QSE_KEY_TRANSPARENT, QSE_ALG_AES192, nullptr,
                                QSE_CREATE_CURRENT | QSE_CREATE_STORE, &err));
    EXPECT_FALSE(qse__update_key(&keys_of, &old, nullptr, QSE_UPDATE_SHRED, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);

    // Only transient keystores are destroyed.
    EXPECT_FALSE(qse__destroy_keystore(&keys_of, &err));
    EXPECT_EQ(err, QSE_ERR_BAD_KEYSTORE_HEADER);
    EXPECT_TRUE(kd_test::exists(file));
    ASSERT_TRUE(qse__destroy_keystore(&t1, &err)) << std::hex << err;
    EXPECT_FALSE(
        kd_test::exists(a_admin + "/encryption/keys/88888888-0000-0000-0000-000000000001"));

    // Refused before anything is sent.
    expect_refused({
        {"nil keystore", [](int *e) { return qse__create_keystore(&uu__nil, 0, e); },
         QSE_ERR_BAD_HOST},
        {"nil key", [](int *e) { return qse__create_key(&uu__nil, 0, 0, nullptr, 0, e); },
         QSE_ERR_BAD_HOST},
        {"nil get",
         [&](int *e) { return qse__get_keyinfo(&uu__nil, 0, nullptr, QSE_GET_CURRENT, &none, e); },
         QSE_ERR_BAD_HOST},
        {"no record", [&](int *e) { return qse__update_key(&keys_of, nullptr, salt, 0, e); },
         QSE_ERR_BAD_KEY},
        {"empty passphrase",
         [&](int *e) {
             return qse__create_transient_keystore_and_key(&t2, "", QSE_ALG_AES256, 0, e);
         },
         QSE_ERR_BAD_PARAMETER},
        {"no passphrase",
         [&](int *e) {
             return qse__create_transient_keystore_and_key(&t2, nullptr, QSE_ALG_AES256, 0, e);
         },
         QSE_ERR_BAD_PARAMETER},
        {"nil transient",
         [](int *e) {
             return qse__create_transient_keystore_and_key(&uu__nil, "x", QSE_ALG_AES256, 0, e);
         },
         QSE_ERR_BAD_ENCRYPTION_UUID},
    });
}

// Tries the same shredding with no user logged in, as a user without the right and as one who
// holds it. Only the last may change the file.
TEST_F(KeyRequests, ShreddingNeedsAUserHoldingModconfig)
{
    make_users();
    start_admin({"login"});
    // Joins as a program, so that at first no user stands behind the requests.
    join_as_program();
    int err = 0;
    ASSERT_TRUE(qse__create_keystore(&keys_of, 0, &err)) << std::hex << err;
    qse_key old{};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(qse__create_key(&keys_of, QSE_KEY_TRANSPARENT, QSE_ALG_AES256, nullptr,
                                    QSE_CREATE_CURRENT | QSE_CREATE_STORE, &err))
            << std::hex << err;
    // old is the second of three keys: it is current when read, and the key made next takes its
    // place, which allows it to be shredded.
    ASSERT_TRUE(qse__get_keyinfo(&keys_of, 0, nullptr, QSE_GET_CURRENT, &old, &err));
    ASSERT_TRUE(qse__create_key(&keys_of, QSE_KEY_TRANSPARENT, QSE_ALG_AES256, nullptr,
                                QSE_CREATE_CURRENT | QSE_CREATE_STORE, &err));
    std::string file = a_admin + "/encryption/keys/" + kKeysOf;
    std::string before = kd_test::read_file(file);

    // The same record serves all three attempts; old stays as read, so its hash can be used for
    // the lookup afterwards.
    qse_key record = old;
    EXPECT_FALSE(qse__update_key(&keys_of, &record, nullptr, QSE_UPDATE_SHRED, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    ASSERT_TRUE(user_session.log_in("u1", "secret", &err)) << std::hex << err;
    EXPECT_FALSE(qse__update_key(&keys_of, &record, nullptr, QSE_UPDATE_SHRED, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    // Neither refusal may have touched the file.
    EXPECT_EQ(kd_test::read_file(file), before);

    ASSERT_TRUE(user_session.log_in("boss", "bosspw", &err)) << std::hex << err;
    ASSERT_TRUE(qse__update_key(&keys_of, &record, nullptr, QSE_UPDATE_SHRED, &err))
        << std::hex << err << output();
    qse_key got{};
    // A shredded key is still found by its hash, now flagged and with its material zeroed.
    ASSERT_TRUE(qse__get_key(&keys_of, QSE_ALG_AES256, old.hash, 0, &got, &err)) << std::hex << err;
    EXPECT_EQ(got.flags & QSE_KEY_SHREDDED, static_cast<uint32_t>(QSE_KEY_SHREDDED));
    EXPECT_TRUE(
        std::all_of(got.material, got.material + 32, [](unsigned char c) { return c == 0; }));
    // The record is emptied in its place, not removed, so the size stays the same.
    EXPECT_EQ(kd_test::read_file(file).size(), before.size());
    // The current key is never shredded, whoever asks.
    qse_key now{};
    ASSERT_TRUE(qse__get_keyinfo(&keys_of, 0, nullptr, QSE_GET_CURRENT, &now, &err));
    EXPECT_FALSE(qse__update_key(&keys_of, &now, nullptr, QSE_UPDATE_SHRED, &err));
    EXPECT_EQ(err, QSE_ERR_SHRED_CURRENT);
}

// Sends bodies built by hand, some over a plain connection and some over SSL, and compares the
// status answered. The keystore is made first, so that no row fails merely for lack of one.
TEST_F(KeyRequests, RefusesPlainConnectionsAndMalformedBodies)
{
    start_admin();
    int err = 0;
    ASSERT_TRUE(qse__create_keystore(&keys_of, 0, &err)) << std::hex << err;
    // After the UUID a CREATEKEY body has numbers of four bytes, high byte first, so each small
    // value goes into its last byte: the key type ends at 19, the algorithm at 23 and the flags at
    // 27. The passphrase starts at 28.
    std::vector<unsigned char> passphrase = body_of(QSE_CREATEKEY_REQ_LEN);
    passphrase[19] = QSE_KEY_PASSPHRASE;
    passphrase[28] = 'p';
    std::vector<unsigned char> endless = passphrase;
    // Fills the passphrase to the end of the body without a zero byte, so it has no terminator
    // although the length is right.
    std::fill(endless.begin() + 28, endless.end(), 'x');
    std::vector<unsigned char> transparent = body_of(QSE_CREATEKEY_REQ_LEN);
    transparent[23] = QSE_ALG_AES256;
    transparent[27] = QSE_CREATE_STORE | QSE_CREATE_CURRENT;
    // In a GETKEY body the flags are the number that ends at byte 23. This one is sent after the
    // table.
    std::vector<unsigned char> current_info = body_of(QSE_GETKEY_REQ_LEN);
    current_info[23] = QSE_GET_CURRENT;
    // One byte more than the message allows; a body that is too long is as malformed as a short
    // one.
    std::vector<unsigned char> longer = body_of(QSE_GETKEY_REQ_LEN);
    longer.push_back(0);
    // Rows with flags 0 go over a plain connection. The row "transparent CREATEKEY plain" is the
    // one that must succeed, and its key is what the request after the table reads back.
    struct {
        const char *what;
        int message;
        std::vector<unsigned char> body;
        int flags, status;
    } cases[] = {
        // Key material goes only to a host its certificate proves, which a
        // plain peer never is.
        {"GETKEY plain", QSE__GETKEY_REQ_MT, body_of(QSE_GETKEY_REQ_LEN), 0,
         CVD_ERR_UNTRUSTED_HOST},
        {"DESTROY plain", QSE__KEYSTORE_DESTROY_REQ_MT, body_of(QSE_KEYSTORE_REQ_LEN), 0,
         QSE_ERR_NEEDS_SECURE_CONNECTION},
        {"passphrase CREATEKEY plain", QSE__CREATEKEY_REQ_MT, passphrase, 0,
         QSE_ERR_NEEDS_SECURE_CONNECTION},
        {"transparent CREATEKEY plain", QSE__CREATEKEY_REQ_MT, transparent, 0, 0},
        {"passphrase without its end", QSE__CREATEKEY_REQ_MT, endless, CVD_CONNECT_SSL,
         CVD_ERR_MALFORMED},
        {"GETKEY cut short", QSE__GETKEY_REQ_MT, body_of(QSE_GETKEY_REQ_LEN - 1), CVD_CONNECT_SSL,
         CVD_ERR_MALFORMED},
        {"GETKEYINFO too long", QSE__GETKEYINFO_REQ_MT, longer, 0, CVD_ERR_MALFORMED},
        {"UPDATEKEY cut short", QSE__UPDATEKEY_REQ_MT, body_of(QSE_UPDATEKEY_REQ_LEN - 16), 0,
         CVD_ERR_MALFORMED},
        {"KEYSTORE_CREATE empty", QSE__KEYSTORE_CREATE_REQ_MT, {}, 0, CVD_ERR_MALFORMED},
        {"CREATEKEY cut short", QSE__CREATEKEY_REQ_MT, body_of(40), 0, CVD_ERR_MALFORMED},
        {"unknown message", 11, body_of(QSE_KEYSTORE_REQ_LEN), 0, CVD_ERR_UNKNOWN_MESSAGE},
    };
    // The rows run in order over one server, so a key made by one is there for what follows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw_status(c.message, c.body, c.flags), c.status);
    }
    // GETKEYINFO needs no SSL; the key it names is the one just made.
    cvd_bhandle *h = nullptr;
    // The connect flags are 0, so this is a plain connection.
    ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &h, &err)) << std::hex << err;
    ns_header hd{CVD_MODULE_QSE, QSE__GETKEYINFO_REQ_MT, 0, QSE_GETKEY_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(h->conn, &hd, current_info.data(), &err)) << std::hex << err;
    EXPECT_EQ(cvd__reply_header(h->conn)->message, QSE__GETKEYINFO_RES_MT);
    EXPECT_EQ(cvd__reply_header(h->conn)->length, static_cast<uint32_t>(QSE_KEY_RES_LEN));
    const unsigned char *reply = cvd__reply_body(h->conn);
    // Byte 19 is the low byte of the number at 16, the key's algorithm: the one the transparent
    // CREATEKEY row asked for.
    EXPECT_EQ(reply[19], QSE_ALG_AES256);
    // The answer has its full length, but bytes 56 to 95 are zero: over a plain connection no key
    // material is sent.
    EXPECT_TRUE(std::all_of(reply + 56, reply + 96, [](unsigned char c) { return c == 0; }));
    qsd__disconnect(h, &err);
}

TEST_F(KeyRequests, OnlyTheAdministrativeServerServesThem)
{
    // The daemon runs with sec-other and so is not the administrative server. B is not certified,
    // as only the administrative server could do that.
    start_admin({"sec-other"}, false);
    int err = 0;
    qse_key k{};
    // Even the request that needs neither SSL nor trust is refused here, so the server's role is
    // what decides.
    EXPECT_FALSE(qse__get_keyinfo(&keys_of, 0, nullptr, QSE_GET_CURRENT, &k, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
    EXPECT_FALSE(qse__create_keystore(&keys_of, 0, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
}

TEST_F(KeyRequests, UntrustedHostsAreRefusedWhatChangesOrRevealsKeys)
{
    // B is certified here as in the other tests, so the refusals below come from its not being
    // trusted, not from a missing certificate.
    start_admin({"trusted-hosts"});
    int err = 0;
    qse_key k{};
    // Salt and key record may be all zero, because the host is refused before their contents
    // matter.
    unsigned char salt[16] = {};
    // B is a client, not a trusted host.
    expect_refused({
        {"KEYSTORE_CREATE", [&](int *e) { return qse__create_keystore(&keys_of, 0, e); },
         CVD_ERR_UNTRUSTED_HOST},
        {"CREATEKEY",
         [&](int *e) {
             return qse__create_key(&keys_of, QSE_KEY_TRANSPARENT, QSE_ALG_AES256, nullptr,
                                    QSE_CREATE_STORE, e);
         },
         CVD_ERR_UNTRUSTED_HOST},
        {"GETKEY",
         [&](int *e) { return qse__get_key(&keys_of, 0, nullptr, QSE_GET_CURRENT, &k, e); },
         CVD_ERR_UNTRUSTED_HOST},
        {"UPDATEKEY",
         [&](int *e) { return qse__update_key(&keys_of, &k, salt, QSE_UPDATE_SALT_HASH, e); },
         CVD_ERR_UNTRUSTED_HOST},
        {"KEYSTORE_DESTROY", [&](int *e) { return qse__destroy_keystore(&keys_of, e); },
         CVD_ERR_UNTRUSTED_HOST},
    });
    // The refused KEYSTORE_CREATE must not have left a file behind.
    EXPECT_FALSE(kd_test::exists(a_admin + "/encryption/keys/" + kKeysOf));
    // GETKEYINFO is anyone's: here it finds no keystore.
    EXPECT_FALSE(qse__get_keyinfo(&keys_of, 0, nullptr, QSE_GET_CURRENT, &k, &err));
    // The error is about the keystore, not the host, which shows that the request got past the
    // check of trust.
    EXPECT_EQ(err, QSE_ERR_NO_KEYSTORE);
}

} // namespace
