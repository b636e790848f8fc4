// What only this system's own data service is sent, sent by kdtar to the
// real kdndmpd (with the test engine, which shows the key record its data
// service kept): the option environment, the backup key and the job user's
// credentials. Over a control connection that TLS keeps encrypted all three
// are taken; without TLS kdtar withholds the secrets and the library will
// not send them.
#include "programs/kdtar/ndmp/tests/kdndmpd_session_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdtar/kdtar.h"

namespace
{

using kd_test::kdtar_output;
using kd_test::LoopbackMover;

class KdtarKdn : public kd_test::KdtarBehindKdndmpd
{
  protected:
    KdtarKdn() { program = KDNDMPD_TEST_ENGINE; }

    // A data service connected to a mover of the test, over a control
    // connection opened with flags.
    void connect_data_service(LoopbackMover &to,
                              int flags = QNP_CONNECT_SELECT_EXT | QNP_CONNECT_KEEP_SSL)
    {
        data = open_connection(false, flags);
        ASSERT_NE(data, nullptr);
        int err = 0;
        ASSERT_TRUE(data_connect(data, to.port(), &err)) << std::hex << err << data_log();
        ASSERT_TRUE(to.accept());
        qtarndmp__session()->data = data;
    }

    // A key whose hash, salt and material hold zero bytes first, in the
    // middle and last, with key bytes after each.
    static qse_key key_with_zero_bytes()
    {
        qse_key key{};
        key.flags = QSE_KEY_TRANSIENT;
        key.key_type = QSE_KEY_PASSPHRASE;
        key.created = 1700000000;
        key.algorithm = QSE_ALG_AES256;
        for (size_t i = 0; i < sizeof key.hash; i++)
            key.hash[i] = static_cast<unsigned char>(i == 0 ? 0 : 0xA0 + i);
        for (size_t i = 0; i < sizeof key.salt; i++)
            key.salt[i] = static_cast<unsigned char>(i == 7 ? 0 : 0x30 + i);
        for (size_t i = 0; i < sizeof key.material; i++)
            key.material[i] = static_cast<unsigned char>(i % 9 == 4 ? 0 : 0x51 + 3 * i);
        key.material[sizeof key.material - 1] = 0;
        return key;
    }

    // The record the data service keeps of key in state, in hex: the six
    // words, then the hash, the salt and the material in fields of 20, 16
    // and 40 bytes.
    static std::string record_hex(const qse_key &key, uint32_t state)
    {
        const uint32_t words[6] = {state,
                                   key.flags,
                                   key.key_type,
                                   static_cast<uint32_t>(key.created),
                                   static_cast<uint32_t>(key.shredded),
                                   key.algorithm};
        std::string bytes(reinterpret_cast<const char *>(words), sizeof words);
        bytes.append(reinterpret_cast<const char *>(key.hash), sizeof key.hash);
        bytes.append(reinterpret_cast<const char *>(key.salt), sizeof key.salt);
        bytes.append(reinterpret_cast<const char *>(key.material), sizeof key.material);
        bytes.resize(100, '\0');
        std::string hex;
        for (unsigned char c : bytes) {
            char h[3];
            std::snprintf(h, sizeof h, "%02X", c);
            hex += h;
        }
        return hex;
    }

    // The test engine's LOG naming the key it was given, after a backup
    // of no blocks ("" when none came).
    std::string engine_key_line()
    {
        static std::string seen;
        seen.clear();
        int err = 0;
        EXPECT_TRUE(np__add_log_message_callback(
            data->np, "test engine: key", [](np_handle *, int, const char *entry) { seen = entry; },
            &err))
            << std::hex << err;
        np_env *env = nullptr;
        for (const kd_test::EnvPair &p : tree("blocks=0"))
            EXPECT_TRUE(np__add_env_dupok(&env, p.name.c_str(), p.value.c_str()));
        EXPECT_TRUE(np__data_start_backup(data->np, "tar", env, nullptr, &err)) << std::hex << err;
        np__free_env_list(&env);
        EXPECT_TRUE(qtarndmp__await_halt(NP_SERVICE_DATA, 20)) << data_log();
        // The LOG went before the halt, on the same connection.
        return seen;
    }
};

// Over TLS the options, a key with zero bytes in each field and the
// credentials of a local account are answered 0; the data service keeps
// the key byte for byte and becomes the account (making one needs root).
TEST_F(KdtarKdn, OverTlsTheOptionsTheKeyAndTheCredentialsAreTaken)
{
    LoopbackMover to;
    connect_data_service(to);
    if (HasFatalFailure()) return;
    int err = 0;
    // kdndmpd offered TLS; the login started it and it was kept.
    ASSERT_TRUE(qtarndmp__data_connection_protected()) << inst.log();
    qtarndmp_session *s = qtarndmp__session();

    const bool root = geteuid() == 0;
    const std::string account = "kdk" + std::to_string(getpid());
    const std::string password = "Kd-pass-" + std::to_string(getpid());
    struct Remove {
        std::string name;
        bool made = false;
        ~Remove()
        {
            if (made) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
        }
    } remove{account};
    if (root) {
        ASSERT_EQ(std::system(("useradd -M -s /usr/sbin/nologin " + account + " && echo '" +
                               account + ":" + password + "' | chpasswd")
                                  .c_str()),
                  0);
        remove.made = true;
        // The account's Unix name and group, then the logon of this host.
        for (const std::string &t : {account, account, std::string("*"), account, password})
            ASSERT_TRUE(tx__add_to_text_list(&s->credentials, t.c_str(), 0, &err));
    }
    const qse_key key = key_with_zero_bytes();
    qtarndmp__set_key(&key, QSE_STATE_ON);
    np_env *options = nullptr;
    ASSERT_TRUE(np__add_env_dupok(&options, "KD_JOB", "job-91"));
    ASSERT_TRUE(np__add_env_dupok(&options, "KD_VERBOSE", "1"));

    ASSERT_EQ(qtarndmp__send_kdn_args(data, &options), 0) << kdtar_output() << data_log();
    EXPECT_EQ(s->quil, 0); // not a database job: the key was sent
    EXPECT_EQ(s->credentials, nullptr);
    EXPECT_TRUE(in_data_log("svc_datakdnargs:    job ID is job-91")) << data_log();
    if (root) {
        EXPECT_TRUE(in_data_log("svc_datakdnsetcredentials: successfully changed identity to"))
            << data_log();
        EXPECT_EQ(std::system(("pgrep -u " + account + " >/dev/null").c_str()), 0);
    }
    EXPECT_EQ(engine_key_line(), "test engine: key " + record_hex(key, QSE_STATE_ON) + "\n");
    qtarndmp__wipe_key();
    const qtarndmp_key zero{};
    EXPECT_EQ(std::memcmp(&s->key, &zero, sizeof zero), 0);

    // No key or password byte in kdtar's output or the server's logs.
    const std::string hash_hex = record_hex(key, QSE_STATE_ON).substr(48, 40);
    for (const std::string &log : {kdtar_output(), data_log(), inst.log()}) {
        EXPECT_EQ(log.find(hash_hex), std::string::npos);
        EXPECT_EQ(log.find(password), std::string::npos);
    }
    if (!root) GTEST_SKIP() << "the credentials need a local account, made only as root";
}

// Without TLS (a connection back to plain records after its login, as
// kdtar leaves one it sends no secret) kdtar sends the options but neither
// secret (status 9), and they cannot be sent over it all the same.
TEST_F(KdtarKdn, WithoutTlsTheSecretsAreWithheldAndRefused)
{
    LoopbackMover to;
    connect_data_service(to, QNP_CONNECT_SELECT_EXT);
    if (HasFatalFailure()) return;
    // The login went through TLS, which NOENCRYPT then bypassed.
    const zn_cxt *cxt = ndmpGetCxt(data->np->conn);
    EXPECT_TRUE(zn__ssl_cxt_running(cxt) && zn__ssl_encryption_bypassed(cxt));
    ASSERT_FALSE(qtarndmp__data_connection_protected());
    qtarndmp_session *s = qtarndmp__session();
    int err = 0;
    const qse_key key = key_with_zero_bytes();
    struct Case {
        bool key, credentials;
        const char *said;
    } cases[] = {
        {true, false, "the encryption key cannot be sent over it"},
        {false, true, "the user credentials cannot be sent over it"},
        {true, true, "the encryption key and user credentials cannot be sent over it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        kdtar_output().clear();
        if (c.key) qtarndmp__set_key(&key, QSE_STATE_ON);
        if (c.credentials) {
            for (const char *t : {"nobody", "nogroup", "*", "nobody", "Plain-pw-9"})
                ASSERT_TRUE(tx__add_to_text_list(&s->credentials, t, 0, &err));
        }
        np_env *options = nullptr;
        ASSERT_TRUE(np__add_env_dupok(&options, "KD_VERBOSE", "1"));
        EXPECT_EQ(qtarndmp__send_kdn_args(data, &options), QTAR_STATUS_SYSTEM);
        EXPECT_EQ(options, nullptr);
        EXPECT_TRUE(said(c.said)) << kdtar_output();
        EXPECT_EQ(s->credentials, nullptr);
        qtarndmp__wipe_key();
    }
    // Sent directly, the library itself keeps both off a connection whose
    // TLS is bypassed (kdndmpd's refusal over plain records:
    // NdmpdSec.TheKeyRecordArrivesWholeAndOnlyOverTls).
    const uint32_t values[6] = {QSE_STATE_ON, 0, 0, 0, 0, QSE_ALG_AES256};
    char hash[20] = "h", salt[16] = "s", material[40] = "m";
    EXPECT_FALSE(np__kdn_set_encryptkey(data->np, values, hash, salt, material, &err));
    EXPECT_EQ(err, NP_ERR_PRECONDITION);
    tx_text_list *logon = nullptr;
    for (const char *t : {"nobody", "nogroup", "*", "nobody", "Plain-pw-9"})
        ASSERT_TRUE(tx__add_to_text_list(&logon, t, 0, &err));
    EXPECT_FALSE(np__kdn_set_credentials(data->np, logon, &err));
    EXPECT_EQ(err, NP_ERR_PRECONDITION);
    tx__free_text_list(&logon);
    EXPECT_EQ(data_log().find("Plain-pw-9"), std::string::npos);
    EXPECT_EQ(inst.log().find("Plain-pw-9"), std::string::npos);
    // The data service serves on: the options are still taken.
    np_env *options = nullptr;
    ASSERT_TRUE(np__add_env_dupok(&options, "KD_JOB", "job-plain"));
    EXPECT_EQ(qtarndmp__send_kdn_args(data, &options), 0) << kdtar_output();
    EXPECT_TRUE(in_data_log("svc_datakdnargs:    job ID is job-plain")) << data_log();
}

} // namespace
