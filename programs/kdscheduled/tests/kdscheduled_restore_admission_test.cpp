// Restores admitted by the real scheduler against a catalog written
// beforehand: the restore level of the submitter's class against the owner
// of the backup section, and the key information an enciphered backup
// gives the job.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <endian.h>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/tools/tools_vaulting.h"
#include "core/objects/class_objects.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"

namespace
{

constexpr uint32_t kBackupId = 1700000000;
constexpr int kFile = 2, kSection = 1;
const unsigned char kHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01, 0x02, 0x03, 0x04, 0x05};

void put(unsigned char *r, int at, int32_t v)
{
    std::memcpy(r + at, &v, 4);
}

class KdscheduledRestoreAdmission : public kd_test::SchedFixture
{
  protected:
    void SetUp() override
    {
        kd_test::SchedFixture::SetUp();
        if (HasFatalFailure()) return;
        prepare();
        if (HasFatalFailure()) return;
        prepare_more();
        if (HasFatalFailure()) return;
        rj__init();
        ASSERT_EQ(qse__init(), QSE_VERSION);
        rj_started = true;
        start_domain(scheduler_env());
    }
    virtual std::vector<std::string> scheduler_env() const { return {}; }
    // What a fixture adds to the installation before the daemons start.
    virtual void prepare_more() {}
    void TearDown() override
    {
        for (rj_job *j : jobs)
            rj__free(&j);
        if (rj_started) {
            qse__term();
            rj__term();
        }
        kd_test::SchedFixture::TearDown();
    }

    template <typename Fill> static qob_object *make(int type, const std::string &name, Fill fill)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name.c_str(), &request, &err));
        fill(request);
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << name << std::hex << err;
        qob__free(request);
        return made;
    }

    // Classes of each restore level, their users, the client host, and one
    // enciphered backup section on volume VOL001 made by alice (whose
    // class then was "mates").
    void prepare()
    {
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qcl__local_setup(&err) && qus__local_setup(&err) && qho__local_setup(&err))
            << std::hex << err;
        auto level_class = [&](const char *name, int level) {
            return make(QOB_TYPE_CLASS, name, [&](qob_object *o) {
                auto *c = reinterpret_cast<qcl_class *>(o);
                c->rights = QCL_RIGHT_RESTSELF;
                c->file_system = level;
                c->tervane = level;
            });
        };
        const uu_uuid owners = level_class("owners", QCL_ACCESS_OWNER)->uuid;
        const uu_uuid mates = level_class("mates", QCL_ACCESS_CLASS)->uuid;
        const uu_uuid none = level_class("none", QCL_ACCESS_NONE)->uuid;
        const uu_uuid all = level_class("all", QCL_ACCESS_ALL)->uuid;
        auto user = [&](const char *name, const uu_uuid &cls) {
            return make(QOB_TYPE_USER, name,
                        [&](qob_object *o) { reinterpret_cast<qus_user *>(o)->class_uuid = cls; })
                ->uuid;
        };
        const uu_uuid alice = user("alice", owners);
        user("bob", owners);
        user("carol", mates);
        user("dan", none);
        user("erin", all);
        client = make(QOB_TYPE_HOST, "client1", [](qob_object *o) {
                     auto *h = reinterpret_cast<qho_host *>(o);
                     h->roles = QHO_ROLE_CLIENT;
                     h->access_mode = QHO_ACCESS_KD;
                     h->interface_index = QHO_INTERFACE_NONE;
                     h->preferred_index = QHO_PNI_NONE;
                 })->uuid;
        qho__local_teardown(&err);
        qus__local_teardown(&err);
        qcl__local_teardown(&err);
        qho__term();
        qus__term();

        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr, *archives = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        ASSERT_TRUE(qdb__open(QDB_ARCHIVE, &archives, &err)) << std::hex << err;
        unsigned char v[QDB_VOLUME_LEN] = {};
        std::memcpy(v + QDB_VOL_VOLUME_ID, "VOL001", 6);
        std::memcpy(v + QDB_VOL_VOLUME_TAG, "TAG001", 6);
        v[QDB_VOL_STATE] = QDB_VS_REFERENCED;
        ASSERT_TRUE(qdb__local_write_object(volumes, v, sizeof v, &err)) << std::hex << err;
        const int32_t volume = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(v)));
        volume_oid = volume;
        alice_uuid = alice;
        mates_uuid = mates;
        unsigned char a[QDB_ARCHIVE_LEN] = {};
        put(a, 4, volume);
        put(a, 8, static_cast<int32_t>(kBackupId));
        put(a, 24, kFile);
        put(a, 28, kSection);
        std::strcpy(reinterpret_cast<char *>(a + 40), "client1");
        uu__to_network(&alice, reinterpret_cast<uu_uuid *>(a + 152));
        uu__to_network(&mates, reinterpret_cast<uu_uuid *>(a + 168));
        std::memcpy(a + 184, kHash, sizeof kHash);
        put(a, 220, 3);
        put(a, 224, QSE_STATE_ON);
        // The table holds records in their stored (big-endian) form.
        qdb__hton_obj(QDB_ARCHIVE, a, sizeof a);
        ASSERT_TRUE(qdb__local_write_object(archives, a, sizeof a, &err)) << std::hex << err;
        // A database backup piece of ORCL in that section.
        qdb_table *pieces = nullptr;
        ASSERT_TRUE(qdb__open(QDB_QMTPIECE, &pieces, &err)) << std::hex << err;
        unsigned char q[QDB_QMTPIECE_LEN] = {};
        std::strcpy(reinterpret_cast<char *>(q + 4), "piece1");
        std::strcpy(reinterpret_cast<char *>(q + 518), "ORCL");
        put(q, 528, 7);
        put(q, 564, static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(a))));
        qdb__hton_obj(QDB_QMTPIECE, q, sizeof q);
        ASSERT_TRUE(qdb__local_write_object(pieces, q, sizeof q, &err)) << std::hex << err;
        qdb__close(pieces, 0, &err);
        qdb__close(archives, 0, &err);
        qdb__close(volumes, 0, &err);
        qdb__local_term();
        (void)none;
    }

    // A restore of the section by user (the tag, the volume id or both).
    rj_job *restore(const char *user, uint32_t backup_id = kBackupId, bool raw = false,
                    const char *vid = "VOL001", const char *tag = nullptr)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(RJ_TYPE_RESTORE, &j, &err)) << std::hex << err;
        jobs.push_back(j);
        j->id = str("DVrj/job id", user);
        auto *d = static_cast<rj_re_data *>(
            mm__calloc("DVrj/re job data", 1, static_cast<int>(sizeof(rj_re_data))));
        d->raw = raw ? 1 : 0;
        d->filenumber = kFile;
        d->filesection = kSection;
        d->backup_id = backup_id;
        if (vid != nullptr) d->vid = str("DVrj/re string", vid);
        if (tag != nullptr) d->tag = str("DVrj/re string", tag);
        d->orighost = str("DVrj/re string", "client1");
        j->type_data = d;
        return j;
    }
    // A Tervane restore of piece1 (or a Tervane backup of ORCL) by user.
    rj_job *database_job(int type, const char *user)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err)) << std::hex << err;
        jobs.push_back(j);
        j->id = str("DVrj/job id", user);
        if (type == RJ_TYPE_DB_RESTORE) {
            auto *d = static_cast<rj_tr_data *>(
                mm__calloc("DVrj/tr job data", 1, static_cast<int>(sizeof(rj_tr_data))));
            std::strcpy(d->piecename, "piece1");
            std::strcpy(d->db_name, "ORCL");
            d->db_id = 7;
            j->type_data = d;
        } else {
            auto *d = static_cast<rj_tb_data *>(
                mm__calloc("DVrj/tb job data", 1, static_cast<int>(sizeof(rj_tb_data))));
            std::strcpy(d->db_name, "ORCL");
            d->db_id = 7;
            j->type_data = d;
        }
        return j;
    }
    static char *str(const char *tag, const char *text)
    {
        const size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(n)));
        std::memcpy(p, text, n);
        return p;
    }

    // A backup section of kTransientBackupId on VOL001 enciphered under
    // the passphrase "secret" salted with kSalt, written into the catalog's
    // table beside the running service daemon. The
    // hash comes from a transient keystore of the test's own, as a backup
    // of that passphrase would record it.
    void write_transient_section(int algorithm)
    {
        uu_uuid maker{};
        int err = 0;
        ASSERT_TRUE(uu__create(&maker, &err));
        ASSERT_TRUE(qse__create_transient_keystore_and_key(&maker, "secret", algorithm,
                                                           QSE_TRANSIENT_UNSALTED, &err))
            << std::hex << err << sched_log();
        qse_key key{};
        ASSERT_TRUE(qse__get_keyinfo(&maker, algorithm, nullptr, QSE_GET_CURRENT, &key, &err))
            << std::hex << err;
        ASSERT_TRUE(qse__update_key(&maker, &key, kSalt, QSE_UPDATE_SALT_HASH, &err))
            << std::hex << err;
        unsigned char a[QDB_ARCHIVE_LEN] = {};
        put(a, 4, volume_oid);
        put(a, 8, static_cast<int32_t>(kTransientBackupId));
        put(a, 24, kFile);
        put(a, 28, kSection);
        std::strcpy(reinterpret_cast<char *>(a + 40), "client1");
        uu__to_network(&alice_uuid, reinterpret_cast<uu_uuid *>(a + 152));
        uu__to_network(&mates_uuid, reinterpret_cast<uu_uuid *>(a + 168));
        std::memcpy(a + 184, key.hash, QSE_HASH_SIZE);
        std::memcpy(a + 204, kSalt, QSE_SALT_SIZE);
        put(a, 220, algorithm);
        put(a, 224, QSE_STATE_TRANSIENT);
        // Written as the catalog's own server writes it.
        qdb__hton_obj(QDB_ARCHIVE, a, sizeof a);
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *archives = nullptr;
        ASSERT_TRUE(qdb__open(QDB_ARCHIVE, &archives, &err)) << std::hex << err;
        EXPECT_TRUE(qdb__local_write_object(archives, a, sizeof a, &err)) << std::hex << err;
        qdb__close(archives, 0, &err);
        qdb__local_term();
    }
    // A restore whose user gave passphrase (none: no keystore) for it.
    rj_job *transient_restore(const char *passphrase, int algorithm, bool raw, uint8_t rflags)
    {
        rj_job *j = restore("alice", kTransientBackupId, raw);
        j->encryption = QSE_STATE_TRANSIENT;
        j->algorithm = algorithm;
        static_cast<rj_re_data *>(j->type_data)->rflags = rflags;
        int err = 0;
        if (passphrase != nullptr) {
            EXPECT_TRUE(qse__create_transient_keystore_and_key(&j->job_uuid, passphrase, algorithm,
                                                               QSE_TRANSIENT_UNSALTED, &err))
                << std::hex << err;
        }
        return j;
    }

    static constexpr uint32_t kTransientBackupId = kBackupId + 1;
    static constexpr unsigned char kSalt[QSE_SALT_SIZE] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                           9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<rj_job *> jobs;
    bool rj_started = false;
    uu_uuid client{}, alice_uuid{}, mates_uuid{};
    int32_t volume_oid = 0;
};

TEST_F(KdscheduledRestoreAdmission, TheClassLevelDecidesWhoMayRestore)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *user;
        uint32_t backup_id;
        bool raw;
        const char *vid, *tag;
        int err; // 0: admitted; -1 refused with any error
    } cases[] = {
        {"alice", kBackupId, false, "VOL001", nullptr, 0}, // level 1, her own backup
        {"bob", kBackupId, false, "VOL001", nullptr, RJ_ERR_NO_PRIVILEGE}, // level 1, another's
        {"carol", kBackupId, false, nullptr, "TAG001", 0}, // level 2, the owner's class
        {"dan", kBackupId, false, "VOL001", nullptr, RJ_ERR_NO_PRIVILEGE}, // level 0
        {"dan", kBackupId, true, "VOL001", nullptr, 0},      // raw: no catalog, no check
        {"erin", 42, false, "VOL001", nullptr, 0},           // level 3 reads no section
        {"nobody", kBackupId, false, "VOL001", nullptr, -1}, // the store's own error
        {"alice", 42, false, "VOL001", nullptr, RJ_ERR_JOB_NOT_FOUND},
        {"alice", kBackupId, false, "NOSUCH", nullptr, QDB_ERR_NOT_FOUND},
        // Both given: a tag whose volume has another id is passed over.
        {"alice", kBackupId, false, "VOL002", "TAG001", QDB_ERR_NOT_FOUND},
        {"alice", kBackupId, false, nullptr, nullptr, RJ_ERR_NO_PRIVILEGE},
    };
    for (const Case &c : cases) {
        rj_job *j = restore(c.user, c.backup_id, c.raw, c.vid, c.tag);
        int extra = 0, err = 0;
        const bool sent = rj__send_job(h, j, 0, &extra, &err);
        const std::string what = std::string(c.user) + " " + (c.vid ? c.vid : "-") + " " +
                                 (c.tag ? c.tag : "-") + " " + std::to_string(c.backup_id);
        EXPECT_EQ(sent, c.err == 0) << what << std::hex << " " << err << sched_log();
        if (c.err > 0) {
            EXPECT_EQ(err, c.err) << what;
        } else if (sent) {
            EXPECT_EQ(std::string(j->id).rfind(std::string(c.user) + "/", 0), 0u) << j->id;
        }
    }
    EXPECT_NE(sched_log().find("can't read user object nobody"), std::string::npos) << sched_log();
}

TEST_F(KdscheduledRestoreAdmission, AnEncipheredBackupGivesTheJobItsKey)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *j = restore("alice");
    int extra = 0, err = 0;
    ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err << sched_log();
    rj_job *got = nullptr;
    ASSERT_TRUE(rj__inq_job(h, j->id, &got, &err)) << std::hex << err;
    EXPECT_EQ(got->encryption, QSE_STATE_ON);
    EXPECT_EQ(got->algorithm, 3);
    EXPECT_EQ(std::memcmp(got->keyhash, kHash, sizeof kHash), 0);
    // The key belongs to the host that made the backup.
    EXPECT_EQ(uu__compare(&got->parent_job_uuid, &client), 0);
    rj__free(&got);

    // A raw restore takes its key from the volume.
    rj_job *raw = restore("dan", kBackupId, true);
    ASSERT_TRUE(rj__send_job(h, raw, 0, &extra, &err)) << std::hex << err << sched_log();
    ASSERT_TRUE(rj__inq_job(h, raw->id, &got, &err)) << std::hex << err;
    EXPECT_EQ(got->encryption, QSE_STATE_TAPE);
    rj__free(&got);
}

TEST_F(KdscheduledRestoreAdmission, ATervaneRestoreJoinsItsDatabasesParent)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    rj_job *backup = database_job(RJ_TYPE_DB_BACKUP, "erin");
    ASSERT_TRUE(rj__send_job(h, backup, 0, &extra, &err)) << std::hex << err << sched_log();
    // The database restore level: none for dan, the owner's class for carol.
    EXPECT_FALSE(rj__send_job(h, database_job(RJ_TYPE_DB_RESTORE, "dan"), 0, &extra, &err));
    EXPECT_EQ(err, RJ_ERR_NO_PRIVILEGE);
    rj_job *restore = database_job(RJ_TYPE_DB_RESTORE, "carol");
    ASSERT_TRUE(rj__send_job(h, restore, 0, &extra, &err)) << std::hex << err << sched_log();
    auto parent_of = [](const std::string &id) { return id.substr(0, id.rfind('.')); };
    EXPECT_EQ(parent_of(restore->id), parent_of(backup->id)) << restore->id << " " << backup->id;
    rj_job *got = nullptr;
    ASSERT_TRUE(rj__inq_job(h, restore->id, &got, &err)) << std::hex << err;
    // Its section's key, owned by the host the section names; and a
    // resource wait deadline.
    EXPECT_EQ(got->encryption, QSE_STATE_ON);
    EXPECT_EQ(uu__compare(&got->parent_job_uuid, &client), 0);
    EXPECT_NE(static_cast<rj_tr_data *>(got->type_data)->resource_wait_time, 0);
    rj__free(&got);
}

// A key the user gave for the job (a transient keystore named by the job's
// uuid, as a transient request makes it) must be the backup's key: salted
// as the backup's, its hash and algorithm must match, unless the restore
// asks for mismatches to be warnings. A raw restore reads no catalog and
// takes the key as it is.
TEST_F(KdscheduledRestoreAdmission, AKeyTheUserGaveMustBeTheBackupsKey)
{
    ASSERT_FALSE(HasFatalFailure());
    write_transient_section(QSE_ALG_AES256);
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    constexpr uint8_t kWarns = 0x20;
    struct Case {
        const char *what, *passphrase;
        int algorithm;
        bool raw;
        uint8_t rflags;
        int err;        // 0: admitted
        int encryption; // of the admitted job
    } cases[] = {
        {"the backup's key", "secret", QSE_ALG_AES256, false, 0, 0, QSE_STATE_TRANSIENT},
        {"another passphrase", "wrong", QSE_ALG_AES256, false, 0, QSE_ERR_PASSPHRASE_MISMATCH, 0},
        {"another passphrase, warned", "wrong", QSE_ALG_AES256, false, kWarns, 0,
         QSE_STATE_TRANSIENT},
        {"another algorithm", "secret", QSE_ALG_AES128, false, 0, QSE_ERR_ALGORITHM_MISMATCH, 0},
        {"no keystore", nullptr, QSE_ALG_AES256, false, 0, -1, 0},
        {"raw", "anything", QSE_ALG_AES128, true, 0, 0, QSE_STATE_TRANSIENT},
        {"raw without keystore", nullptr, QSE_ALG_AES128, true, 0, 0, QSE_STATE_OFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rj_job *j = transient_restore(c.passphrase, c.algorithm, c.raw, c.rflags);
        const uu_uuid job_uuid = j->job_uuid;
        int extra = 0, err = 0;
        const bool sent = rj__send_job(h, j, 0, &extra, &err);
        ASSERT_EQ(sent, c.err == 0) << std::hex << err << sched_log();
        if (c.err > 0) {
            EXPECT_EQ(err, c.err) << std::hex << err;
        }
        if (!sent) continue;
        rj_job *got = nullptr;
        ASSERT_TRUE(rj__inq_job(h, j->id, &got, &err)) << std::hex << err;
        EXPECT_EQ(got->encryption, c.encryption);
        if (c.encryption == QSE_STATE_TRANSIENT) {
            // The job carries the user's key, owned by the job itself.
            qse_key key{};
            ASSERT_TRUE(
                qse__get_keyinfo(&job_uuid, c.algorithm, nullptr, QSE_GET_CURRENT, &key, &err))
                << std::hex << err;
            EXPECT_EQ(std::memcmp(got->keyhash, key.hash, QSE_HASH_SIZE), 0);
            EXPECT_EQ(got->algorithm, c.algorithm);
            if (c.raw) {
                EXPECT_EQ(uu__compare(&got->parent_job_uuid, &job_uuid), 0);
            }
        }
        rj__free(&got);
    }
    const std::string log = sched_log();
    EXPECT_NE(log.find("lookup_key_info: user supplied encryption parameter does not match "
                       "database."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("submit_job: could not get key for: "), std::string::npos) << log;
    EXPECT_NE(log.find("lookup_key_info: could not get transient current key for: "),
              std::string::npos)
        << log;
}

// A catalog that cannot be read refuses the restore: admitted without its
// key, an enciphered backup could not be read back. A backup the catalog
// does not know is admitted unenciphered.
TEST_F(KdscheduledRestoreAdmission, ACatalogThatCannotBeReadRefusesTheRestore)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    // erin's class may restore any backup: no rights check reads the
    // catalog before the key lookup.
    int extra = 0, err = 0;
    rj_job *unknown = restore("erin", 42);
    ASSERT_TRUE(rj__send_job(h, unknown, 0, &extra, &err)) << std::hex << err << sched_log();
    rj_job *got = nullptr;
    ASSERT_TRUE(rj__inq_job(h, unknown->id, &got, &err)) << std::hex << err;
    EXPECT_EQ(got->encryption, QSE_STATE_OFF);
    rj__free(&got);
    // Both daemons again, the volume table a directory. The admitted
    // restore keeps the scheduler from a quiet end: the service daemon's
    // end stops it.
    drop_client(h);
    daemon.stop();
    sched.wait_exit();
    const std::string table = inst.admin + "/state/general/volumes.dat";
    ASSERT_TRUE(std::filesystem::remove(table));
    ASSERT_TRUE(std::filesystem::create_directory(table));
    daemon.map_own_port();
    start();
    ASSERT_FALSE(HasFatalFailure());
    daemon.map_service_port();
    start_scheduler();
    ASSERT_FALSE(HasFatalFailure());
    h = connect_client();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(rj__send_job(h, restore("erin"), 0, &extra, &err)) << sched_log();
    EXPECT_NE(err, 0);
    EXPECT_NE(sched_log().find("submit_job: could not get key for: "), std::string::npos)
        << sched_log();
}

// The scheduler on a clock the test moves (the faketime library
// preloaded): its restore delay of 10 s runs from the last Tervane restore
// admitted.
class KdscheduledRestoreDelay : public KdscheduledRestoreAdmission
{
  protected:
    void SetUp() override
    {
        if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
        KdscheduledRestoreAdmission::SetUp();
    }
    std::vector<std::string> scheduler_env() const override
    {
        std::vector<std::string> env = clock.env();
        env.push_back("KDSCHEDULED_WATCHDOG_MS=100");
        env.push_back("TZ=UTC");
        return env;
    }
    kd_test::ScratchDir dir;
    kd_test::ShiftedClock clock{dir.path()};
};

TEST_F(KdscheduledRestoreDelay, TervaneRestoresAreExaminedTheDelayAfterTheLastOne)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    // The job's state and when the scheduler last changed it.
    auto state_of = [&](const std::string &id, int *changed = nullptr) {
        rj_job *got = nullptr;
        int err = 0;
        if (!rj__inq_job(h, id.c_str(), &got, &err)) return -1;
        const int state = got->job_state;
        if (changed != nullptr) *changed = static_cast<int>(got->state_ch_time);
        rj__free(&got);
        return state;
    };
    // A request after the clock moved: the pass that serves it reads the
    // moved clock, and runs what is due then before the next request.
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    std::vector<std::string> ids;
    auto move_to = [&](const char *at) {
        clock.set(at);
        ASSERT_GE(dstate(&p), 0);
        for (const std::string &id : ids)
            EXPECT_EQ(state_of(id), RJ_STATE_PENDING_RESTOREDELAY) << at << " " << id;
    };
    // Three restores 5 s apart, each waiting for the delay as the proxy
    // sends them; each one admitted pushes the examination back, so
    // nothing is examined when the first one's delay (at +10) or the
    // second one's (at +15) has passed, 7 s after the third.
    int third = 0;
    for (const char *at : {"+0", "+5", "+10"}) {
        move_to(at);
        rj_job *j = database_job(RJ_TYPE_DB_RESTORE, "erin");
        j->flags |= RJ_FLAG_TWAIT;
        int extra = 0, err = 0;
        ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << at << std::hex << err << sched_log();
        ids.push_back(j->id);
        ASSERT_EQ(state_of(j->id, &third), RJ_STATE_PENDING_RESTOREDELAY) << at;
    }
    move_to("+17");
    clock.set("+21");
    ASSERT_TRUE(wait_for([&] {
        for (const std::string &id : ids)
            if (state_of(id) == RJ_STATE_PENDING_RESTOREDELAY) return false;
        return true;
    })) << sched_log();
    for (const std::string &id : ids) {
        int changed = 0;
        EXPECT_GT(state_of(id, &changed), RJ_STATE_PENDING_RESTOREDELAY) << id;
        EXPECT_GE(changed, third + 10) << id;
    }
}

// A Tervane restore reads a volume kept at a location two days away: the
// restore fails at once when its resource wait ends before the volume
// could be back, and is recalled when it can wait that long.
class KdscheduledTervaneRecall : public KdscheduledRestoreAdmission
{
  protected:
    void prepare_more() override
    {
        int err = 0;
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        qob_object *vault = make(QOB_TYPE_LOCATION, "vault", [](qob_object *o) {
            auto *loc = reinterpret_cast<qlo_location *>(o);
            loc->recall_count = 2;
            loc->recall_unit = CVU_UNIT_DAY;
        });
        ASSERT_NE(vault, nullptr);
        uu_uuid at{};
        uu__to_network(&vault->uuid, &at);
        qlo__local_teardown(&err);
        qlo__term();
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        unsigned char v[QDB_VOLUME_LEN] = {};
        std::strcpy(reinterpret_cast<char *>(v + QDB_VOL_VOLUME_ID), "VOL002");
        v[QDB_VOL_STATE] = QDB_VS_KNOWN;
        std::memcpy(v + 280, &at, sizeof at); // the current location
        qdb__hton_obj(QDB_VOLUME, v, QDB_VOLUME_LEN);
        EXPECT_TRUE(qdb__local_write_object(volumes, v, QDB_VOLUME_LEN, &err)) << std::hex << err;
        qdb__close(volumes, 0, &err);
        qdb__local_term();
        // The recall mark is the catalog's, changed by a proven host.
        kd_test::write_file(inst.admin + "/config/default/security",
                            class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    }
};

TEST_F(KdscheduledTervaneRecall, ARecallThatOutlastsTheResourceWaitFailsTheRestore)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *name;
        int wait_s; // the job's resource wait from now
        int state;
        int fail_action;
    } cases[] = {
        {"an hour", 3600, RJ_STATE_FAILED, SCH_FA_WAIT_FOR_RESOURCE},
        {"three days", 3 * 86400, RJ_STATE_PENDING_VOL_RECALL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rj_job *j = database_job(RJ_TYPE_DB_RESTORE, "erin");
        static_cast<rj_tr_data *>(j->type_data)->resource_wait_time =
            static_cast<int32_t>(time(nullptr)) + c.wait_s;
        int extra = 0, err = 0;
        ASSERT_TRUE(rj__add_rsrc(&j->resources, 1, RJ_RSRC_READABLE_VOL, 0, "VOL002", "",
                                 nullptr, &err));
        static const uu_uuid none{};
        ASSERT_TRUE(rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &none, &none, nullptr, &err));
        ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err << sched_log();
        const std::string id = j->id;
        int state = -1, action = -1, code = -1;
        ASSERT_TRUE(wait_for([&] {
            rj_job *got = nullptr;
            if (!rj__inq_job(h, id.c_str(), &got, &err)) return false;
            state = got->job_state;
            action = got->fail_action;
            code = got->fail_code;
            rj__free(&got);
            return state == c.state;
        })) << sched_log() << state;
        EXPECT_EQ(action, c.fail_action);
        if (c.state == RJ_STATE_FAILED) {
            EXPECT_EQ(code, QTL_ERR_NEEDS_RECALL);
        }
    }
}

} // namespace
