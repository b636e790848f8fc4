// The backup driver in the session's process, on a virtual drive with the
// service daemon's catalog: the image's head (label, version stamp,
// pad) on the drive, an NDMP host's tree streamed by the test NDMP
// server's data service to its mover's tape file with the EDCF after it,
// the index of the image, and the catalog's label events.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/common/version.h"
#include "platform/processes/program_manager.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_create_archive.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/kdtar/tests/sendable_key.h"
#include "testsupport/command_output.h"

namespace
{

int sh(const std::string &command, std::string *out = nullptr)
{
    return kd_test::run_shell(command + " 2>&1", out);
}

class BackupImage : public kd_test::LabelTape
{
  protected:
    qtar_options opts{};
    qtar_bdf bdf{};
    kd_test::HelperProcess ndmp, data_server;
    qnp_connection *conn = nullptr;
    qho_host *filer = nullptr, *tape = nullptr;
    std::string tree, mover_file;
    // The data service's maker (another one's unless a test says), and more
    // words for both servers; set before SetUp.
    std::string data_identity = "os=NetApp Release 8.1";
    std::vector<std::string> more_words;

    void SetUp() override
    {
        LabelTape::SetUp();
        if (HasFatalFailure()) return;
        tree = root + "/tree";
        mover_file = root + "/mover-tape";
        ASSERT_EQ(sh("mkdir -p " + tree + "/sub && printf 'alpha\\n' > " + tree +
                     "/a.txt && head -c 200000 /dev/urandom > " + tree + "/sub/b.bin"),
                  0);
        become_media_server();
        if (HasFatalFailure()) return;
        // The driver holds the volume and its id through the service daemon.
        qsd__init();
        int err = 0;
        pr__register_component(1, &err);
        cvd_bhandle *shared = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &shared, &err)) << std::hex << err;
        cvu__register_shared_conn(shared);
        // The mover's NDMP server writes its tape file; the client's own
        // NDMP server streams the tree to it over TCP.
        std::vector<std::string> words = {"tape-mover=" + mover_file};
        words.insert(words.end(), more_words.begin(), more_words.end());
        ASSERT_TRUE(ndmp.start(kd_test::kNdmpTestServer, words));
        ASSERT_TRUE(ndmp.wait_ready());
        words = {"tape-mover=" + root + "/unused", data_identity};
        words.insert(words.end(), more_words.begin(), more_words.end());
        ASSERT_TRUE(data_server.start(kd_test::kNdmpTestServer, words));
        ASSERT_TRUE(data_server.wait_ready());
        qho_host *tape_host = ndmp_host("tapehost", kd_test::ndmp_test_server_port(ndmp));
        ASSERT_NE(tape_host, nullptr);
        qho_host *made = ndmp_host("filer", kd_test::ndmp_test_server_port(data_server));
        ASSERT_NE(made, nullptr);
        qob_object *copy = nullptr;
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_HOST, &tape_host->header.uuid, &copy, &err));
        tape = reinterpret_cast<qho_host *>(copy);
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_HOST, &made->header.uuid, &copy, &err));
        filer = reinterpret_cast<qho_host *>(copy);

        // Session control's part: options, the BDF of the NDMP host, the
        // drive, and the NDMP connection to the host's server (its mover
        // writes the tape file).
        kd::qtar::Session &s = kd::qtar::session();
        opts.sa_drive = 1;
        opts.label = 1;
        opts.owner_id = "oper";
        opts.file_number = QTAR_FILE_NONE;
        opts.blocking_factor = 20;
        opts.index = 1;
        s.opts = &opts;
        s.mode = QTAR_MODE_CREATE;
        s.create = true;
        s.reserve_drive = false;
        s.block_size = 20 * QTAR_RECORD;
        s.backup_time = std::time(nullptr);
        s.client = "filer";
        s.client_uuid = filer->header.uuid;
        s.client_known = true;
        s.native = false;
        s.ndmp_client = true;
        s.data_local = true;
        ASSERT_EQ(qtar__parse_bdf_text("filer.bdf", ("+" + tree + "\n").c_str(), QTAR_NAMETYPE_UNIX,
                                       1, &bdf),
                  1);
        s.bdf = &bdf;
        qtar__archive_list_reset();
        qtar__set_archive_options(-1, QTAR_FORMAT_UNCHANGED, 0, 0);
        ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << all_output();
        qtarndmp__reset_session();
        qtarndmp__reset_backup();
        before_connect();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(qnp__connect(tape, 0, &conn, &err)) << std::hex << err;
        // The drive here is local: the mover is the NDMP server's, on a
        // connection of its own; the driver finds the data service.
        qtarndmp__session()->mover = conn;
        kd_test::output().clear();
    }
    void TearDown() override
    {
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        if (cvd_bhandle *shared = cvu__get_shared_conn_int()) qsd__disconnect(shared, &err);
        cvu__register_shared_conn(nullptr);
        qsd__term();
        kd::qtar::session().writable_volumes.clear();
        for (kd_test::HelperProcess *p : {&ndmp, &data_server})
            if (p->pid() > 0) {
                int status = 0;
                p->signal(SIGKILL);
                p->wait_exit(&status);
            }
        if (filer != nullptr) qob__free(&filer->header);
        if (tape != nullptr) qob__free(&tape->header);
        qtarndmp__reset_backup();
        qtarndmp__reset_session();
        kd::qtar::session().bdf = nullptr;
        qtar__free_bdf(&bdf);
        kd::qtar::session() = kd::qtar::Session{};
        qtar__close_device();
        qtar__archive_list_reset();
        qnp__term();
        // LabelTape takes down the host objects it set up.
        LabelTape::TearDown();
    }

    // What the session needs before it connects to the servers.
    virtual void before_connect() {}

    // A job that encrypts its backup with the current key of the client's
    // keystore, which holds it; the key is kept in *key for the checks.
    void encrypting_job(rj_job *job, qse_key *key)
    {
        ASSERT_EQ(qse__init(), QSE_VERSION);
        int err = 0;
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        ASSERT_TRUE(qse__local_create_keystore(&filer->header.uuid, 0, &err)) << std::hex << err;
        // A data service of this system is sent the key whole or not at all.
        kd_test::make_sendable_key(filer->header.uuid, key);
        ASSERT_FALSE(HasFatalFailure());
        job->job_type = RJ_TYPE_BACKUP;
        job->encryption = QSE_STATE_ON;
        job->algorithm = key->algorithm;
        std::memcpy(job->keyhash, key->hash, sizeof job->keyhash);
        kd::qtar::Session &s = kd::qtar::session();
        s.job = job;
        s.encrypt = true;
        s.encryption_state = QSE_STATE_ON;
    }

    // The backup as the administrative server's own service daemon fetches
    // keys: from the keystore itself.
    int back_up_with_keystore()
    {
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
        const int status = create_archive(QTAR_CREATE_BACKUP);
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        return status;
    }

    // The session holds no key any more.
    static void expect_no_key()
    {
        const qtarndmp_session *ns = qtarndmp__session();
        const qtarndmp_key zero{};
        EXPECT_EQ(std::memcmp(&ns->key, &zero, sizeof zero), 0);
        EXPECT_EQ(ns->software_encryption, 0);
        const unsigned char none[sizeof ns->hw_key] = {};
        EXPECT_EQ(std::memcmp(ns->hw_key, none, sizeof none), 0);
    }

    // A host whose NDMP server listens on port (user and password "ndmp").
    qho_host *ndmp_host(const std::string &name, int port)
    {
        return kd_test::ndmp_loopback_host(name, port);
    }

    std::string first_tape_file(int size) { return kd_test::first_tape_file(drive_dir, size); }
};

TEST_F(BackupImage, AnNdmpHostsTreeMakesALabelledImageWithItsEdcf)
{
    ASSERT_EQ(create_archive(QTAR_CREATE_BACKUP), 0)
        << all_output() << ndmp.output() << data_server.output();
    const std::string said = all_output();
    EXPECT_NE(said.find("Backup started on "), std::string::npos) << said;
    EXPECT_NE(said.find("Backup complete on "), std::string::npos) << said;
    EXPECT_EQ(bdf.entries->status, 0);

    // The mover gets its window before it listens; then the data service
    // connects and starts.
    const std::string mover = ndmp.output(), data = data_server.output();
    EXPECT_LT(mover.find("mover window"), mover.find("mover listen")) << mover;
    EXPECT_NE(data.find("data connect"), std::string::npos) << data;
    EXPECT_LT(data.find("data connect"), data.find("data backup dump of")) << data;

    // The drive's first file: GNU tar lists the label, the version stamp
    // and the pad that fills the block.
    const std::string head = root + "/head";
    {
        std::ofstream f(head, std::ios::binary);
        f << first_tape_file(20 * QTAR_RECORD);
    }
    std::string listing;
    EXPECT_EQ(sh("tar -tvf " + head, &listing), 0) << listing << all_output();
    const size_t label = listing.find("###LABEL"), stamp = listing.find("###VERSION-STAMP");
    const size_t pad = listing.find("###PAD");
    ASSERT_NE(label, std::string::npos) << listing;
    EXPECT_LT(label, stamp) << listing;
    EXPECT_LT(stamp, pad) << listing;

    // The mover's tape file holds the tree and, after it, the EDCF naming
    // the tree.
    const std::string x = root + "/x";
    std::string tar_said;
    ASSERT_EQ(sh("mkdir " + x + " && tar -xf " + mover_file + " -C " + x + " && diff -r " + tree +
                     " " + x,
                 &tar_said),
              0)
        << tar_said;
    std::string members;
    EXPECT_EQ(sh("tar -t -i -f " + mover_file, &members), 0) << members;
    EXPECT_NE(members.find("###EDCF-"), std::string::npos) << members;

    // The index, complete, names the image's version, its NDMP data and
    // the volume and level of its first section.
    char index_dir[1024] = "";
    int err = 0;
    qix__init();
    const int found = qix__local_index_dir(&filer->header.uuid, index_dir, &err);
    qix__term();
    ASSERT_TRUE(found) << std::hex << err;
    std::string files;
    ASSERT_EQ(sh("ls " + std::string(index_dir), &files), 0) << files;
    std::string index;
    ASSERT_EQ(sh("cat " + std::string(index_dir) + "/*", &index), 0);
    EXPECT_EQ(index.rfind("F2\nC00000000-0000-0000-0000-000000000000\nV" KD_VERSION ",kdtar version ", 0), 0u)
        << index;
    for (const char *record : {"\nn2,dump,", "\nN", "\n@VOL000001\n", "\nf1\n", "\nl0\n"})
        EXPECT_NE(index.find(record), std::string::npos) << record << "\n" << index;
    // With position queries on, each block kdtar writes tells where it went:
    // the label's block at BOT first.
    EXPECT_NE(index.find("\np000000000000\n"), std::string::npos) << index;
    size_t positions = 0;
    for (size_t at = index.find("\np"); at != std::string::npos; at = index.find("\np", at + 1))
        ++positions;
    EXPECT_GE(positions, 2u) << index;
    // The data service's file history of the tree is indexed too.
    EXPECT_NE(index.find("\n a.txt\n"), std::string::npos) << index;

    // The catalog heard of the overwrite, then of the label written.
    const std::vector<std::string> sent = events();
    auto overwrite = std::find(sent.begin(), sent.end(), "overwrite");
    ASSERT_NE(overwrite, sent.end()) << said;
    EXPECT_NE(std::find(overwrite, sent.end(), "write"), sent.end()) << said;
}

// A job that encrypts, backing up an NDMP client: the virtual drive does
// not encrypt, and another maker's data service cannot encipher for this
// system, so the backup goes on unencrypted and the data service never
// hears of a key.
TEST_F(BackupImage, AnNdmpClientsBackupWithoutAnEncryptingDriveTurnsEncryptionOff)
{
    rj_job job{};
    qse_key key{};
    encrypting_job(&job, &key);
    if (HasFatalFailure()) return;
    EXPECT_EQ(back_up_with_keystore(), 0) << all_output() << data_server.output();
    EXPECT_NE(all_output().find("Turning off encryption.  Encryption of NDMP clients requires "
                                "hardware encryption.   hwencdrive=no, hwenctape=no\n"),
              std::string::npos)
        << all_output();
    EXPECT_FALSE(kd::qtar::session().encrypt);
    const std::string data = data_server.output();
    EXPECT_EQ(data.find("encryptkey"), std::string::npos) << data;
    EXPECT_EQ(data.find("DATA_ENCRYPT"), std::string::npos) << data;
    // The entry's exclusion list (none) goes to such a data service all
    // the same.
    EXPECT_NE(data.find("data env EXCLUDE=\n"), std::string::npos) << data;
    expect_no_key();
    explicit_bzero(&key, sizeof key);
    qse__term();
}

// The system's own data service on the client: both servers can secure
// their connections with this host's certificate, which the session's side
// proves with its own. in_transit: the security policy keeps data encrypted in
// transit; without it a connection drops to plain data after its log-in
// unless the session asks to keep it encrypted.
class OwnDataService : public BackupImage
{
  protected:
    bool in_transit = true;

    void SetUp() override
    {
        // This host's identity wallet, in the installation's database
        // directory.
        setenv("KD_NDMP_TEST_WALLET", (dir.path() + "/db/wallet").c_str(), 1);
        // Not a database job: such a job takes the key.
        setenv("KD_NDMP_TEST_ARGS_VALUE", "0", 1);
        data_identity = "os=Tervane";
        more_words = {"offer=text,ssl"};
        BackupImage::SetUp();
        unsetenv("KD_NDMP_TEST_WALLET");
        unsetenv("KD_NDMP_TEST_ARGS_VALUE");
        if (HasFatalFailure()) return;
        kd::qtar::Session &s = kd::qtar::session();
        s.native = true;
        s.ndmp_client = false;
    }
    void before_connect() override
    {
        write_admin(class_file("security"), std::string("securecomms: 1\nencryptdataintransit: ") +
                                                (in_transit ? "1" : "0") + "\n");
        cvcf__free_all_class_data();
    }

    // The backup of an encrypting job; the data service must have taken
    // the key (state, then the key record's words) before its backup
    // started, and with it the word to encipher.
    void back_up_and_expect_the_key()
    {
        rj_job job{};
        qse_key key{};
        encrypting_job(&job, &key);
        if (HasFatalFailure()) return;
        EXPECT_EQ(back_up_with_keystore(), 0) << all_output() << data_server.output();
        EXPECT_EQ(bdf.entries->status, 0) << all_output();
        EXPECT_EQ(all_output().find("Turning off encryption"), std::string::npos) << all_output();
        const std::string data = data_server.output();
        const size_t at = data.find("\nencryptkey ");
        ASSERT_NE(at, std::string::npos) << data;
        EXPECT_EQ(data.find("\nencryptkey ", at + 1), std::string::npos) << data;
        const auto v = kd_test::encryptkey_words(data, at);
        EXPECT_EQ(v[0], uint32_t(QSE_STATE_ON));
        EXPECT_EQ(v[1], key.flags);
        EXPECT_EQ(v[2], key.key_type);
        EXPECT_EQ(v[5], uint32_t(key.algorithm));
        EXPECT_LT(data.find("data connect"), at) << data;
        EXPECT_LT(at, data.find("data backup ")) << data;
        EXPECT_NE(data.find("data env DATA_ENCRYPT=1\n"), std::string::npos) << data;
        EXPECT_NE(data.find("data env NAME=" + tree + "\n"), std::string::npos) << data;
        expect_no_key();
        explicit_bzero(&key, sizeof key);
        qse__term();
    }
};

// With software encryption the data service enciphers what it sends, so the
// data path between it and the mover gets no SSL of its own, although the
// policy asks for it and both servers could.
TEST_F(OwnDataService, TheKeyReachesTheDataServiceWhichEnciphersTheStreamItself)
{
    back_up_and_expect_the_key();
    EXPECT_EQ(data_server.output().find("request 0x20C00201 "), std::string::npos)
        << data_server.output(); // DATA SSL connect
    EXPECT_EQ(ndmp.output().find("request 0x20C00204 "), std::string::npos)
        << ndmp.output(); // MOVER SSL listen
}

class OwnDataServicePlainInTransit : public OwnDataService
{
  public:
    OwnDataServicePlainInTransit() { in_transit = false; }
};

// Without the policy's encryption in transit the data connection would drop
// to plain data after its log-in: the session keeps it encrypted because it
// carries the key.
TEST_F(OwnDataServicePlainInTransit, TheKeyCrossesADataConnectionKeptEncrypted)
{
    back_up_and_expect_the_key();
}

} // namespace
