// The key manager's part in jobs on the administrative server (its requests
// run locally there): the key of a backup job by setting and policies, key
// renewal for every backup, the daily rekey run with its report mailed to an
// SMTP sink, and key migration.
#include "core/security/encryption_manager.h"

#include "core/objects/host_objects.h"
#include "core/objects/tests/user_objects_fixture.h"
#include "core/security/network_security.h"
#include "core/security/tests/security_fixture.h"
#include "core/util/utilities.h"
#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "platform/time/time_calendar.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// Runs in a process of its own, started by start_sink; argv[0] is the scratch directory, where the
// sink leaves its port and its record of the session.
KD_TEST_HELPER(qse_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

// Sets up an administrative server within the test process, so that the requests need no daemon.
// Tests add hosts with keys of a chosen age, run the key manager, then look at the result, the
// keystore files, the captured output and the mail.
class KeyJobs : public kd_test::UserObjects
{
  protected:
    void SetUp() override
    {
        UserObjects::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        ASSERT_EQ(qse__init(), QSE_VERSION);
        // The key wallet is made here, before any test calls add_host, which creates keystores.
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        // This process stands for the administrative server's daemon.
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
        ASSERT_TRUE(cvu__register_host_data("keyadmin", nullptr, "keyadmin", nullptr, &err));
    }
    // Undoes SetUp in reverse order; the base class, set up first, goes last.
    void TearDown() override
    {
        int err = 0;
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        qse__term();
        qho__local_teardown(&err);
        qho__term();
        UserObjects::TearDown();
    }

    // A host of the domain's own protocol with its keystore and one current
    // key made created seconds ago.
    uu_uuid add_host(const std::string &name, int key_type, int rekey_count, int rekey_unit,
                     int created_ago = 0)
    {
        // Only the key type and the rekey period vary between hosts; a count such as
        // QSE_REKEY_PERBACKUP or QSE_REKEY_SYSDEFAULT takes the place of a number of units.
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *r) {
                r->preferred_index = QHO_PNI_NONE;
                r->roles = QHO_ROLE_CLIENT;
                r->in_service = 1;
                r->access_mode = QHO_ACCESS_KD;
                r->algorithm = QSE_ALG_AES128;
                r->key_type = static_cast<uint32_t>(key_type);
                r->rekey_count = rekey_count;
                r->rekey_unit = static_cast<uint32_t>(rekey_unit);
            },
            nullptr);
        uu_uuid u = h->header.uuid;
        int err = 0;
        EXPECT_TRUE(qse__local_create_keystore(&u, 0, &err)) << std::hex << err;
        qse_key k{};
        // With no host and no store flag this only fills k, so that its creation time can be
        // changed before the key is stored by the second call.
        EXPECT_TRUE(qse__local_create_key(nullptr, nullptr, key_type, QSE_ALG_AES128, "phrase", 0,
                                          &k, &err));
        // Backdating makes a key expire without waiting: with a period of one day and created_ago
        // of 2 * 86400, the key is a day overdue. The stamp is in the local form that
        // ti__utc_to_local gives.
        k.created = ti__utc_to_local(static_cast<int>(time(nullptr)) - created_ago);
        // The prepared k is passed in place of a passphrase and is stored as the host's current
        // key.
        EXPECT_TRUE(qse__local_create_key(&u, &k, key_type, QSE_ALG_AES128, nullptr,
                                          QSE_CREATE_CURRENT | QSE_CREATE_STORE, nullptr, &err))
            << std::hex << err;
        return u;
    }

    std::string keystore(const uu_uuid &u) const
    {
        char text[UU_STRING_SIZE];
        uu__to_string(&u, text);
        return admin + "/encryption/keys/" + text;
    }

    // Looks the key up by the flag QSE_GET_CURRENT, so neither algorithm nor hash is needed. A
    // failed lookup is recorded and gives a zeroed record, but does not end the test.
    qse_key current(const uu_uuid &u)
    {
        qse_key k{};
        int err = 0;
        EXPECT_TRUE(qse__get_keyinfo(&u, 0, nullptr, QSE_GET_CURRENT, &k, &err)) << std::hex << err;
        return k;
    }

    // What one call of setup gave: its return value and error, and the algorithm, key hash and
    // effective state chosen for the job.
    struct Setup {
        int ok, err, algorithm, effective;
        unsigned char hash[20];
    };
    Setup setup(const uu_uuid &u, int setting, int host_policy = QSE_POLICY_ALLOWED,
                int catalog = 0)
    {
        Setup s{};
        s.ok = qse__setup_for_backup_job(&u, catalog, host_policy, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, setting, &s.algorithm, s.hash,
                                         &s.effective, &s.err);
        return s;
    }

    // The sink must be ready before its port file is read, as the port is known only once it runs.
    // The class file then points the mailer at that port on the loopback address.
    void start_sink()
    {
        ASSERT_TRUE(sink.start("qse_smtp_sink", {scratch.path()}));
        ASSERT_TRUE(sink.wait_ready());
        kd_test::write_file(class_file("operations"),
                            "mail server:                127.0.0.1\n"
                            "mail port:                  " +
                                kd_test::read_file(scratch / "port") +
                                "\nmail originator:            keldrin@example.org\n");
    }

    // ma__check_mailer has its turn before the record is read. A run that sent nothing gives an
    // empty list.
    std::vector<std::string> mail_lines()
    {
        ma__check_mailer();
        return lines_of(kd_test::read_file(scratch / "record"));
    }

    // Declared before sink, so it is destroyed after it: the directory outlives the helper process
    // that writes there.
    kd_test::ScratchDir scratch;
    kd_test::HelperProcess sink;
};

TEST_F(KeyJobs, BackupJobKeyFollowsSettingAndPolicies)
{
    kd_test::OutputCapture out;
    uu_uuid plain = add_host("plain", QSE_KEY_TRANSPARENT, 0, 0);
    qse_key key = current(plain);
    // The hash expected of a job that is not encrypted.
    const unsigned char zero[20] = {};

    // Each row gives the inputs, then the outcome. Two rows show which input wins: "forced off"
    // beats a host policy of required, and a catalog backup goes out clear even with the setting
    // on and the policy required. A null line means that the output is not checked.
    struct {
        const char *what;
        int setting, host_policy, catalog;
        bool encrypted;
        int effective;
        const char *line;
    } cases[] = {
        {"forced off", QSE_STATE_FORCED_OFF, QSE_POLICY_REQUIRED, 0, false, QSE_STATE_FORCED_OFF,
         "6:*********  Entire backup done without encryption.  Encryption was forced off by "
         "operator  *********\n"},
        {"off, both allowed", QSE_STATE_OFF, QSE_POLICY_ALLOWED, 0, false, QSE_STATE_OFF, nullptr},
        {"off, host required", QSE_STATE_OFF, QSE_POLICY_REQUIRED, 0, true, QSE_STATE_ON, nullptr},
        {"on", QSE_STATE_ON, QSE_POLICY_ALLOWED, 0, true, QSE_STATE_ON, nullptr},
        {"catalog", QSE_STATE_ON, QSE_POLICY_REQUIRED, 1, false, QSE_STATE_OFF,
         "6:*** Catalog backup detected; encryption turned off\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the earlier rows' output, so that a line found below was printed for this row.
        out.clear();
        Setup s = setup(plain, c.setting, c.host_policy, c.catalog);
        EXPECT_TRUE(s.ok) << std::hex << s.err;
        EXPECT_EQ(s.effective, c.effective);
        EXPECT_EQ(std::memcmp(s.hash, c.encrypted ? key.hash : zero, 20), 0);
        EXPECT_EQ(s.algorithm, c.encrypted ? QSE_ALG_AES128 : 0);
        if (c.line != nullptr) {
            EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        }
    }

    // An unknown setting fails rather than letting the backup go out clear.
    out.clear();
    // 9 is none of the known settings; the number comes back in the message.
    Setup s = setup(plain, 9);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.err, QSE_ERR_BAD_PARAMETER);
    EXPECT_NE(
        out.text().find("7:ERROR:  Unknown encryption type (9) when setting up for backup job\n"),
        std::string::npos);

    // The domain's policy "required" encrypts a host that only allows it.
    kd_test::write_file(class_file("backupencryption"), "encryption:                 required\n");
    // Class data read earlier is kept in memory; it is dropped so that the file just written is
    // read.
    cvcf__free_all_class_data();
    // The same call as in the row "off, both allowed", which gave a clear backup; only the
    // domain's policy has changed.
    s = setup(plain, QSE_STATE_OFF);
    EXPECT_TRUE(s.ok) << std::hex << s.err;
    EXPECT_EQ(s.effective, QSE_STATE_ON);
    EXPECT_EQ(std::memcmp(s.hash, key.hash, 20), 0);

    // A host without a keystore cannot be encrypted.
    uu_uuid none{};
    int err = 0;
    // A fresh UUID that was never passed to add_host, so no keystore exists for it.
    uu__create(&none, &err);
    s = setup(none, QSE_STATE_ON);
    EXPECT_FALSE(s.ok);
}

// Compares three hosts: one that renews per backup, one with the same setting but a passphrase
// key, and one that follows the domain's policy. The size of a keystore file tells how many keys
// it holds.
TEST_F(KeyJobs, TransparentKeysAreRenewedForEveryBackupWhenAsked)
{
    uu_uuid every = add_host("every", QSE_KEY_TRANSPARENT, QSE_REKEY_PERBACKUP, 0);
    uu_uuid phrase = add_host("phrase", QSE_KEY_PASSPHRASE, QSE_REKEY_PERBACKUP, 0);
    uu_uuid sys = add_host("sys", QSE_KEY_TRANSPARENT, QSE_REKEY_SYSDEFAULT, 0);
    kd_test::write_file(class_file("backupencryption"), "rekeyfrequency:             per\n");
    std::vector<std::string> hashes;
    for (int i = 0; i < 2; ++i) {
        Setup s = setup(every, QSE_STATE_ON);
        ASSERT_TRUE(s.ok) << std::hex << s.err;
        // The job must be given the key just made, which is by now the current one, not the key it
        // replaced.
        EXPECT_EQ(std::memcmp(s.hash, current(every).hash, 20), 0);
        hashes.emplace_back(reinterpret_cast<char *>(s.hash), 20);
    }
    EXPECT_NE(hashes[0], hashes[1]);
    // The file is 176 bytes and 108 more for each key: one from add_host and one from each of the
    // two backups make 176 + 324 = 500. Old keys are kept.
    EXPECT_EQ(kd_test::read_file(keystore(every)).size(), 176u + 3 * 108u);

    // A passphrase key cannot be renewed without someone giving a new phrase, so the file must
    // stay the same byte for byte.
    std::string before = kd_test::read_file(keystore(phrase));
    Setup s = setup(phrase, QSE_STATE_ON);
    ASSERT_TRUE(s.ok) << std::hex << s.err;
    EXPECT_EQ(kd_test::read_file(keystore(phrase)), before);

    // The policy's "per" for a host that takes the policy's frequency.
    s = setup(sys, QSE_STATE_ON);
    ASSERT_TRUE(s.ok) << std::hex << s.err;
    // The key from add_host and one renewal: 176 + 216 = 392 bytes.
    EXPECT_EQ(kd_test::read_file(keystore(sys)).size(), 176u + 2 * 108u);
}

TEST_F(KeyJobs, RekeyRunRenewsExpiredKeysAndMailsTheReport)
{
    kd_test::OutputCapture out;
    start_sink();
    qob_object *keepers = create_class("Keepers", QCL_RIGHT_MAILREKEY);
    add_user("kim", keepers, "", "kim@example.org");
    // ole has an address too but a different mail right, so he must not get the report.
    add_user("ole", create_class("Others", QCL_RIGHT_MAILINPUT), "", "ole@example.org");
    constexpr int kDay = 86400;
    // One day old with a period of three days, so it is not due in either run.
    uu_uuid young = add_host("gamma", QSE_KEY_TRANSPARENT, 3, CVU_UNIT_DAY, kDay);
    // Nothing due: no mail.
    int err = -1;
    ASSERT_TRUE(qse__rekey_expired_keys(&err)) << std::hex << err;
    EXPECT_TRUE(mail_lines().empty());

    // alpha and beta are both a day overdue and differ in key type alone: the first is to be
    // renewed, the second only reported. delta has no period of its own; at 40 days it is past the
    // policy's month.
    uu_uuid old_t = add_host("alpha", QSE_KEY_TRANSPARENT, 1, CVU_UNIT_DAY, 2 * kDay);
    uu_uuid old_p = add_host("beta", QSE_KEY_PASSPHRASE, 1, CVU_UNIT_DAY, 2 * kDay);
    uu_uuid by_policy = add_host("delta", QSE_KEY_TRANSPARENT, QSE_REKEY_SYSDEFAULT, 0, 40 * kDay);
    qse_key before_t = current(old_t);
    std::string phrase_file = kd_test::read_file(keystore(old_p));
    std::string young_file = kd_test::read_file(keystore(young));

    ASSERT_TRUE(qse__rekey_expired_keys(&err)) << std::hex << err << out.text();
    EXPECT_EQ(err, 0);
    qse_key after_t = current(old_t);
    EXPECT_NE(std::memcmp(after_t.hash, before_t.hash, 20), 0);
    EXPECT_GT(after_t.created, before_t.created);
    EXPECT_EQ(after_t.algorithm, static_cast<uint32_t>(QSE_ALG_AES128));
    // The expired passphrase key is left in its file unchanged, as is the key that was not due.
    EXPECT_EQ(kd_test::read_file(keystore(old_p)), phrase_file);
    EXPECT_EQ(kd_test::read_file(keystore(young)), young_file);
    EXPECT_EQ(kd_test::read_file(keystore(by_policy)).size(), 176u + 2 * 108u); // "1 month"

    std::vector<std::string> lines = mail_lines();
    auto has = [&](const std::string &l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    // The record covers both runs, so a single connection also confirms that the first run sent
    // nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CONNECT"), 1);
    EXPECT_TRUE(has("RCPT TO:<kim@example.org>"));
    EXPECT_FALSE(has("RCPT TO:<ole@example.org>"));
    EXPECT_TRUE(has("Subject: Keldrin (keyadmin) rekey report"));
    EXPECT_TRUE(has("From: Keldrin <keldrin@example.org>"));
    auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l); };
    ASSERT_NE(at("Dear reader:"), lines.end());
    EXPECT_TRUE(has("Keldrin has performed its daily rekey operation."));
    // The two are alpha and delta; beta is counted in the next line as an expired passphrase.
    EXPECT_TRUE(has("In the process 2 host(s) were rekeyed and"));
    EXPECT_TRUE(has("1 host(s) had expired passphrase(s)"));
    // The rules of dashes differ in length, 37 for the rekeyed hosts and 64 for the expired
    // passphrases, which tells the two lists apart. The names follow directly below.
    auto rekeyed = at(std::string(37, '-'));
    ASSERT_NE(rekeyed, lines.end());
    std::vector<std::string> listed{*(rekeyed + 1), *(rekeyed + 2)};
    // The order in which the run visits hosts is not part of the test, so the names are sorted
    // before they are compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "delta"}));
    auto expired = at(std::string(64, '-'));
    ASSERT_NE(expired, lines.end());
    EXPECT_EQ(*(expired + 1), "beta");
    EXPECT_FALSE(has("There were errors encountered during the rekeying.  This is an unexpected"));
    EXPECT_TRUE(has("Thank You,"));
}

TEST_F(KeyJobs, RekeyRunReportsAMissingKeystoreAfterTheMail)
{
    kd_test::OutputCapture out;
    start_sink();
    add_user("kim", create_class("Keepers", QCL_RIGHT_MAILREKEY), "", "kim@example.org");
    uu_uuid lost = add_host("lost", QSE_KEY_TRANSPARENT, 1, CVU_UNIT_DAY, 2 * 86400);
    // The host object stays while its keystore file goes, so the run still visits the host and
    // fails on it.
    ASSERT_EQ(unlink(keystore(lost).c_str()), 0);
    int err = 0;
    // The run returns failure, yet the report is still mailed, now with the paragraph about
    // errors.
    EXPECT_FALSE(qse__rekey_expired_keys(&err));
    EXPECT_EQ(err, QSE_ERR_NO_KEYSTORE);
    std::vector<std::string> lines = mail_lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "There were errors encountered during the rekeying.  This is an unexpected"),
        lines.end());
    EXPECT_NE(out.text().find("7:Rekey could not get keystore header for lost\n"),
              std::string::npos);
}

TEST_F(KeyJobs, KeysMigrateOnlyOnTheAdministrativeServer)
{
    kd_test::OutputCapture out;
    uu_uuid from = add_host("from", QSE_KEY_TRANSPARENT, 0, 0);
    uu_uuid to = add_host("to", QSE_KEY_TRANSPARENT, 0, 0);
    qse_key k = current(from);
    int err = 0;
    ASSERT_TRUE(qse__migrate_keys(&from, &to, QSE_ALG_AES128, k.hash, 0, &err)) << std::hex << err;
    qse_key moved{};
    // The result is judged by err and the record; the key must be found in the target's keystore
    // under its old hash.
    qse__local_get_key(&to, QSE_ALG_AES128, k.hash, 0, &moved, &err);
    EXPECT_EQ(err, 0);
    // The key keeps its age when moved, so migration does not restart its rekey period.
    EXPECT_EQ(moved.created, k.created);
    EXPECT_NE(std::memcmp(current(to).hash, k.hash, 20), 0); // not made current

    // From here on the process no longer counts as the administrative server, and the same call
    // must be refused.
    register_host(false);
    out.clear();
    EXPECT_FALSE(qse__migrate_keys(&from, &to, QSE_ALG_AES128, k.hash, 0, &err));
    EXPECT_EQ(err, QSE_ERR_NOT_ADMIN_SERVER);
    EXPECT_NE(out.text().find("7:Error: migrate keys attempted on a machine other than the "
                              "administrative server.\n"),
              std::string::npos);
}

} // namespace
