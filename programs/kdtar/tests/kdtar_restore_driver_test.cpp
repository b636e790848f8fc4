// The restore driver end to end in the session's process: the image's
// label read back from a virtual drive, its data restored through the test
// NDMP server's mover and data service (the mover reads the image's data
// from a plain file, where GNU tar wrote them), the tree compared with its
// source. Behind kdndmpd the drive holds the image's data after its label,
// and kdndmpd's mover sends them to the client's data service.
#include "programs/kdtar/tests/label_tape_fixture.h"
#include "programs/kdtar/tests/sendable_key.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_repository.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_restore.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "programs/kdtar/tests/kdndmpd_tape_host.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "testsupport/taken_ports.h"

namespace
{

constexpr const char *kEdcf = "0b8c3f4e-1111-4222-8333-944455556666";

int sh_restore_driver(const std::string &command)
{
    return std::system(command.c_str());
}

class RestoreDriver : public kd_test::LabelTape
{
  protected:
    qtar_options opts{};
    kd_test::HelperProcess ndmp, data_server;
    kd_test::KdndmpdTapeHost ndmpd;
    qnp_connection *conn = nullptr;
    qho_host *filer = nullptr;
    qde_device *ndmp_drive = nullptr;
    std::string src, dest, mover_file, name = "/", as;
    qtar_name entry{};
    bool users_up = false;
    // More words for the test server, and how the session connects to it.
    std::vector<std::string> server_words;
    int connect_flags = 0;
    // Behind kdndmpd: the tape host, the drive's directory (empty: the
    // fixture's drive).
    qho_host *tape_host = nullptr;
    std::string behind_dir;
    // write_tape puts the image's data after each image's label.
    bool image_data_on_tape = false;

    // Puts the image's EDCF into the administrative server's object store
    // (the EDCF check asks it), or takes it out.
    void store_edcf(bool in)
    {
        uu_uuid id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id, kEdcf, &err));
        FILE *f = nullptr;
        qor__local_open(QOB_TYPE_EDCF, &id, nullptr, QOR_MODE_DELETE, 0, &f, nullptr, 0, &err);
        if (!in) return;
        ASSERT_TRUE(
            qor__local_open(QOB_TYPE_EDCF, &id, nullptr, QOR_MODE_CREATE, 0, &f, nullptr, 0, &err))
            << std::hex << err;
        const std::string text = "i/vol/vol0\nvQTAR_FIRST_BLOCK=0x1\n";
        ASSERT_TRUE(qor__local_write(QOB_TYPE_EDCF, f, text.data(), int(text.size()), &err));
        std::fclose(f);
    }

    void SetUp() override
    {
        LabelTape::SetUp();
        if (HasFatalFailure()) return;
        src = root + "/src";
        dest = root + "/dest";
        mover_file = root + "/mover-tape";
        ASSERT_EQ(sh_restore_driver(
                      "mkdir -p " + src + "/home/a/deep " + dest + " && printf 'one\\n' > " + src +
                      "/home/a/f1 && head -c 300000 /dev/urandom > " + src +
                      "/home/a/deep/big && chmod 0751 " + src + "/home/a/deep && ln -s f1 " + src +
                      "/home/a/link && tar -cf " + mover_file + " -C " + src + " ."),
                  0);
    }
    void TearDown() override
    {
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        ndmpd.stop();
        for (kd_test::HelperProcess *p : {&ndmp, &data_server})
            if (p->pid() > 0) {
                int status = 0;
                p->signal(SIGKILL);
                p->wait_exit(&status);
            }
        if (filer != nullptr) qob__free(&filer->header);
        if (ndmp_drive != nullptr) qob__free(&ndmp_drive->header);
        qtarndmp__reset_session();
        *qtarndmp__restore_state() = qtarndmp_restore_state{};
        if (kd::qtar::session().session_user != nullptr)
            qob__free(kd::qtar::session().session_user);
        kd::qtar::session() = kd::qtar::Session{};
        qtar__index_set_query_frequency(0);
        qtar__index_set_position_base("");
        if (users_up) {
            qus__local_teardown(&err);
            qus__term();
        }
        qtar__close_device();
        qtar__archive_list_reset();
        qnp__term();
        // LabelTape takes down the host objects it set up.
        LabelTape::TearDown();
    }

    // The tape: images, each its label in its own block and a file mark,
    // then the set's end: the end-of-data label and two file marks.
    void write_tape(int images, bool ndmp_image = false,
                    const std::function<void(char *)> &mutate = nullptr)
    {
        qtar_label_source *h = qtar__label_source();
        std::strcpy(h->owner, "oper");
        if (ndmp_image) {
            h->ndmp = 1;
            std::strcpy(h->ndmp_type, "dump");
            std::strcpy(h->edcf_uuid, kEdcf);
        }
        for (int i = 1; i <= images + 1; i++) {
            buffer(false);
            char *label = make(i);
            if (i > images) label[QVL_LB_MARKER] = QVL_MARKER_END_OF_DATA;
            if (i <= images && mutate) {
                // Written as it is, past the label code's checks.
                char damaged[QVL_LABEL_SIZE];
                std::memcpy(damaged, label, sizeof damaged);
                mutate(damaged);
                qtar_entry e{};
                std::strcpy(e.path, QVL_LABEL_NAME);
                e.mode = 0777;
                ASSERT_EQ(qtar__write_typed_record(damaged, QVL_LABEL_SIZE, QVL_LABEL_NAME,
                                                   LF_LABEL, &e, QVL_LABEL_SIZE),
                          1);
            } else {
                ASSERT_EQ(volume_label_write(label), 1);
            }
            qtar__flush_block();
            if (image_data_on_tape && i <= images) write_image_data();
            op(WST_OP_WFM);
            qtar__buffer_close();
        }
        op(WST_OP_WFM);
        op(WST_OP_REWIND);
        qtar__label_reset();
    }

    // The image's data (GNU tar's archive of src) in whole blocks at the
    // drive's position, where a mover reads them after the image's label.
    void write_image_data()
    {
        const std::string data = kd_test::read_file(mover_file);
        const size_t block = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        for (size_t at = 0; at < data.size(); at += block) {
            std::string b = data.substr(at, block);
            b.resize(block, '\0');
            wst_status st{};
            ASSERT_GE(wst__exec(handle, WST_OP_WRITE, b.data(), int(block), 0, &st), 0)
                << std::hex << st.code;
        }
    }

    // Session control's part: the options, the drive, the user, and the
    // NDMP session with its connections to the test server. behind_ndmp:
    // the drive is read through kdndmpd, the NDMP server of the tape host
    // (RestoreBehindKdndmpd), and the session sets itself up from it; else
    // the drive is local and the session's connections are made here.
    enum Archive { kLocalDrive, kBehindNdmp, kPlainFile };
    void start_session(int mode, Archive archive = kLocalDrive)
    {
        const bool behind_ndmp = archive == kBehindNdmp;
        become_media_server();
        if (HasFatalFailure()) return;
        kd::qtar::Session &s = kd::qtar::session();
        int err = 0;
        opts.sa_drive = 1;
        opts.names = &entry;
        entry.name = name.data();
        as = dest;
        entry.restore_as = as.data();
        s.opts = &opts;
        s.mode = mode;
        s.extract = mode == QTAR_MODE_EXTRACT;
        s.listing = mode == QTAR_MODE_LIST;
        s.reserve_drive = false;
        s.block_size = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        s.file_number = 1;

        // The session's user is the session's to free.
        ASSERT_EQ(qus__init(), QUS_VERSION);
        users_up = true;
        ASSERT_TRUE(qus__local_setup(&err)) << std::hex << err;
        auto *readers = create_object<qcl_class>(
            QOB_TYPE_CLASS, "readers", [](qcl_class *c) { c->file_system = QCL_ACCESS_ALL; },
            nullptr);
        ASSERT_NE(readers, nullptr);
        auto *oper = create_object<qus_user>(
            QOB_TYPE_USER, "oper", [&](qus_user *u) { u->class_uuid = readers->header.uuid; },
            nullptr);
        ASSERT_NE(oper, nullptr);
        qob_object *copy = nullptr;
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_USER, &oper->header.uuid, &copy, &err))
            << std::hex << err;
        s.session_user = copy;

        const std::string dir = behind_dir.empty() ? drive_dir : behind_dir;
        qho_host *made = nullptr;
        if (behind_ndmp) {
            ASSERT_TRUE(ndmpd.start(root, temp));
            made = tape_host;
        } else {
            std::vector<std::string> words = {"tape-mover=" + mover_file};
            words.insert(words.end(), server_words.begin(), server_words.end());
            ASSERT_TRUE(ndmp.start(kd_test::kNdmpTestServer, words));
            ASSERT_TRUE(ndmp.wait_ready());
            const int port = kd_test::ndmp_test_server_port(ndmp);
            ASSERT_GT(port, 0);
            made = ndmp_host("filer", port);
        }
        ASSERT_NE(made, nullptr);
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_HOST, &made->header.uuid, &copy, &err));
        filer = reinterpret_cast<qho_host *>(copy);
        qde_device *drive =
            make_device("ndmp-drive", QDE_KIND_TAPE, behind_ndmp ? dir : "nrst0a", nullptr, 0,
                        nullptr, &filer->header.uuid);
        ASSERT_NE(drive, nullptr);
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_DEVICE, &drive->header.uuid, &copy, &err));
        ndmp_drive = reinterpret_cast<qde_device *>(copy);
        qtar__archive_list_reset();
        qtar__set_archive_options(-1, QTAR_FORMAT_UNCHANGED, 0, 0);
        qtarndmp__reset_session();
        kd_test::output().clear();
        if (behind_ndmp) {
            // The data service is the client's own NDMP server's; the mover
            // sends it the data over TCP as it asks for them.
            ASSERT_TRUE(data_server.start(kd_test::kNdmpTestServer,
                                          {"tape-mover=" + root + "/client-tape", "data-read"}));
            ASSERT_TRUE(data_server.wait_ready());
            qho_host *client = ndmp_host("client", kd_test::ndmp_test_server_port(data_server));
            ASSERT_NE(client, nullptr);
            s.client = "client";
            s.client_uuid = client->header.uuid;
            s.client_known = true;
            s.native = false;
            ASSERT_EQ(qtar__add_archive("ndmp-drive", 1, 0), 1) << all_output();
            return;
        }
        if (archive == kPlainFile) {
            ASSERT_EQ(qtar__add_archive(mover_file.c_str(), 0, 0), 1) << all_output();
        } else {
            ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << all_output();
        }
        ASSERT_TRUE(qnp__connect(filer, connect_flags, &conn, &err)) << std::hex << err;
        qtarndmp_session *n = qtarndmp__session();
        n->device = ndmp_drive;
        n->attachment = ndmp_drive->attachments;
        n->mover = n->data = conn;
        n->conn_type = NP_ADDR_TCP;
        n->data_id = conn->id;
        std::snprintf(n->butype, sizeof n->butype, "tar");
    }

    std::string server() const { return ndmp.output() + ndmpd.log(); }

    // A key of the client "22222222-..." in its keystore: random, one that
    // the data service can be sent whole, or one whose material holds a
    // zero byte with key bytes after it.
    void make_key(qse_key *key, bool whole)
    {
        uu_uuid client{};
        client_keystore(&client);
        ASSERT_FALSE(HasFatalFailure());
        kd_test::make_sendable_key(client, key, !whole);
    }
    // The wallet and the keystore of the client "22222222-...".
    static void client_keystore(uu_uuid *client)
    {
        int err = 0;
        ASSERT_TRUE(uu__from_string(client, kClient, &err));
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        ASSERT_TRUE(qse__local_create_keystore(client, 0, &err)) << std::hex << err;
    }
    // The label to be written names key's hash and salt and the client.
    static void label_names_key(qtar_label_source *h, const qse_key &key)
    {
        char *hex = h->enc_hash;
        for (unsigned char b : key.hash)
            hex += std::sprintf(hex, "%02x", b);
        hex = h->enc_salt;
        for (unsigned char b : key.salt)
            hex += std::sprintf(hex, "%02x", b);
        std::strcpy(h->client_uuid, kClient);
    }
    static constexpr const char *kClient = "22222222-3333-4444-5555-666666666666";
    // Restores an image whose label names key (AES128, the client's),
    // through a data service of this system over SSL; the driver's status.
    int software_restore(const qse_key &key)
    {
        qtar_label_source *h = qtar__label_source();
        h->enc_state = 'Y';
        std::strcpy(h->enc_algorithm, "AES128");
        label_names_key(h, key);
        write_tape(1);

        // The key goes only over SSL, and only to a data service of this
        // system: the server proves itself with this host's certificate.
        setenv("KD_NDMP_TEST_WALLET", (db + "/wallet").c_str(), 1);
        setenv("KD_NDMP_TEST_ARGS_VALUE", "0", 1);
        server_words = {"offer=text,ssl", "os=Tervane"};
        connect_flags = QNP_CONNECT_SELECT_EXT | QNP_CONNECT_KEEP_SSL;
        start_session(QTAR_MODE_EXTRACT);
        unsetenv("KD_NDMP_TEST_WALLET");
        unsetenv("KD_NDMP_TEST_ARGS_VALUE");
        if (HasFatalFailure()) return -1;
        kd::qtar::Session &s = kd::qtar::session();
        s.encrypt = true;
        s.encryption_state = QSE_STATE_TAPE;
        // Keys are fetched from the keystore the way the administrative
        // server's own service daemon does.
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
        const int status = qtar__restore_driver(QTAR_MODE_EXTRACT);
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        return status;
    }

    // A host whose NDMP server listens on port (user and password "ndmp").
    qho_host *ndmp_host(const std::string &host_name, int port)
    {
        return kd_test::ndmp_loopback_host(host_name, port);
    }
};

// The drive behind kdndmpd, the NDMP server of the tape host "tapehost",
// whose mover reads the image's data from the tape after its label:
// kdndmpd runs in this host's installation (its identity file and wallet),
// and the service daemon serves it this host's objects and validates its
// logins' tokens.
class RestoreBehindKdndmpd : public RestoreDriver
{
  protected:
    // Drive 2, which enciphers.
    std::string enciphering_drive;
    int ndmp_port = 0;

    // The daemon reads the host and device objects when it starts. It
    // issues the NDMP logins' tokens only while it listens for NDMP
    // connections, which needs kdndmpd installed.
    void before_daemon() override
    {
        tape_host = kd_test::KdndmpdTapeHost::make_host();
        ASSERT_NE(tape_host, nullptr);
        enciphering_drive = make_drive(2, RVD_FLAG_HW_ENCRYPT);
        ASSERT_EQ(mkdir((root + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KDNDMPD_PROGRAM, (root + "/bin/kdndmpd").c_str()), 0);
        kd_test::TakenPorts ports;
        ndmp_port = ports.take(1);
        ASSERT_GT(ndmp_port, 0);
    }
    std::vector<std::string> daemon_args() override { return {"-m", std::to_string(ndmp_port)}; }
    void SetUp() override
    {
        image_data_on_tape = true;
        RestoreDriver::SetUp();
        if (HasFatalFailure()) return;
        // kdndmpd finds the administrative server at the loopback address.
        cvu_host_id id{};
        int err = 0;
        id.host = id.admin = host;
        tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(written) << std::hex << err;
        kd_test::route_admin_port(daemon.port());
        // The tape host's logins are tokens of this host's daemon.
        ASSERT_TRUE(cvu__register_host_data("mediaserver", nullptr, "mediaserver", nullptr, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        RestoreDriver::TearDown();
        kd_test::unroute_admin_port();
    }
};

TEST_F(RestoreDriver, ALabelledImageIsRestoredThroughTheDataService)
{
    write_tape(1);
    start_session(QTAR_MODE_EXTRACT);
    ASSERT_FALSE(HasFatalFailure());
    opts.label = 1;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_EXTRACT), 0) << all_output() << server();
    EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + dest), 0) << server();
    EXPECT_EQ(sh_restore_driver("test \"$(stat -c %a " + dest + "/home/a/deep)\" = 751"), 0);
    const std::string out = server();
    // The image's data start in the block after the label's.
    for (const std::string &line :
         std::vector<std::string>{"data env AS=" + dest, "data env DATA_BLOCK_SIZE=10",
                                  "data env SKIP_RECORDS=0", "data tar status 0"})
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    // The catalog heard that the image was read.
    const std::vector<std::string> sent = events();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "read"), sent.end()) << all_output();
}

// A software-encrypted image: the key its label names, fetched from the
// client's keystore, reaches the data service over a connection that stays
// encrypted, with the environment telling it to decipher; the session
// keeps no copy after the transfer.
TEST_F(RestoreDriver, TheImagesKeyReachesTheDataServiceAndIsWipedAfter)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    qse_key key{};
    make_key(&key, true);
    ASSERT_FALSE(HasFatalFailure());
    const int status = software_restore(key);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status, 0) << all_output() << server();
    const std::string out = server();
    // The state, then the key record's words (its time as the keystore
    // keeps it).
    const size_t at = out.find("\nencryptkey ");
    ASSERT_NE(at, std::string::npos) << out;
    const auto v = kd_test::encryptkey_words(out, at);
    EXPECT_EQ(v[0], uint32_t(QSE_STATE_ON));
    EXPECT_EQ(v[1], key.flags);
    EXPECT_EQ(v[2], key.key_type);
    EXPECT_NE(v[3], 0u);
    EXPECT_EQ(v[4], 0u);
    EXPECT_EQ(v[5], 1u);
    EXPECT_NE(out.find("data env DATA_ENCRYPT=1\n"), std::string::npos) << out;
    const qtarndmp_key zero{};
    EXPECT_EQ(std::memcmp(&qtarndmp__session()->key, &zero, sizeof zero), 0);
    EXPECT_EQ(qtarndmp__session()->software_encryption, 0);
    explicit_bzero(&key, sizeof key);
    qse__term();
}

// A key whose material holds a zero byte with key bytes after it reaches
// the data service whole: the restore deciphers with the catalog's key.
TEST_F(RestoreDriver, AKeyWithZeroBytesReachesTheDataServiceWhole)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    qse_key key{};
    make_key(&key, false);
    ASSERT_FALSE(HasFatalFailure());
    const int status = software_restore(key);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status, 0) << all_output() << server();
    // The test server shows a zero byte inside a field as "\0", other
    // bytes outside printable ASCII as "\xHH".
    std::string material;
    size_t n = sizeof key.material;
    while (n > 0 && key.material[n - 1] == 0)
        --n;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = key.material[i];
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        material += c == 0 ? std::string("\\0")
                    : c < 0x20 || c > 0x7E ? std::string(hex)
                                           : std::string(1, static_cast<char>(c));
    }
    const std::string out = server();
    const size_t at = out.find("\nencryptkey ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    EXPECT_EQ(line.substr(line.size() - material.size()), material);
    explicit_bzero(&material[0], material.size());
    explicit_bzero(&key, sizeof key);
    qse__term();
}

// A hardware-encrypted image on a drive that enciphers: the data its mover
// wrote are unreadable without the key, the labels kdtar wrote are plain.
// The key the label names is fetched as for a software-encrypted image and
// handed to the drive while the mover reads; without it in the client's
// keystore the restore ends with the key error before any data move.
TEST_F(RestoreBehindKdndmpd, AHardwareEncryptedImageIsDecipheredByTheDrive)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    uu_uuid client{};
    client_keystore(&client);
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    // The client's keystore holds another key; the image's is made aside.
    ASSERT_TRUE(qse__local_create_key(&client, nullptr, QSE_KEY_TRANSPARENT, 2, nullptr,
                                      QSE_CREATE_STORE | QSE_CREATE_CURRENT, nullptr, &err))
        << std::hex << err;
    qse_key key{};
    ASSERT_TRUE(
        qse__local_create_key(&client, nullptr, QSE_KEY_TRANSPARENT, 2, nullptr, 0, &key, &err))
        << std::hex << err;

    // Drive 2 enciphers and holds a tape that takes it: the label, the
    // image's data as the drive enciphered them, the end label.
    const std::string dir = enciphering_drive;
    make_tape("T2", 100, 0x4, 2);
    ASSERT_FALSE(HasFatalFailure());
    wst__close(handle, &err);
    handle = open(dir);
    ASSERT_GE(handle, 0);
    op(WST_OP_REWIND);
    qtar_label_source *h = qtar__label_source();
    std::strcpy(h->owner, "oper");
    h->enc_state = 'H';
    std::strcpy(h->enc_algorithm, qse__encode_idmap(QSE_IDMAP_ALGORITHM_UPPER, 2));
    label_names_key(h, key);
    buffer(false);
    ASSERT_EQ(volume_label_write(make(1)), 1);
    qtar__flush_block();
    qtar__buffer_close();
    ASSERT_TRUE(wst__set_hwencryption(handle, 1, key.material, &err)) << std::hex << err;
    write_image_data();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wst__set_hwencryption(handle, 0, nullptr, &err)) << std::hex << err;
    op(WST_OP_WFM);
    buffer(false);
    char *end = make(2);
    end[QVL_LB_MARKER] = QVL_MARKER_END_OF_DATA;
    ASSERT_EQ(volume_label_write(end), 1);
    qtar__flush_block();
    qtar__buffer_close();
    op(WST_OP_WFM);
    op(WST_OP_WFM);
    op(WST_OP_REWIND);
    qtar__label_reset();

    behind_dir = dir;
    start_session(QTAR_MODE_EXTRACT, kBehindNdmp);
    ASSERT_FALSE(HasFatalFailure());
    kd::qtar::Session &s = kd::qtar::session();
    s.encrypt = true;
    s.encryption_state = QSE_STATE_TAPE;
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    EXPECT_EXIT((plain_output(), qtar__restore_driver(QTAR_MODE_EXTRACT)),
                ::testing::ExitedWithCode(QTAR_STATUS_ENCRYPTION), "Encryption retrieve error");
    ASSERT_TRUE(qse__local_create_key(&client, &key, QSE_KEY_TRANSPARENT, 2, nullptr,
                                      QSE_CREATE_STORE | QSE_CREATE_CURRENT, nullptr, &err))
        << std::hex << err;
    const int status = qtar__restore_driver(QTAR_MODE_EXTRACT);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
    EXPECT_EQ(status, 0) << all_output() << server() << "client:\n" << data_server.output();
    EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + dest), 0) << server();
    // The session keeps no copy of the key.
    const unsigned char none[sizeof qtarndmp__session()->hw_key] = {};
    EXPECT_EQ(std::memcmp(qtarndmp__session()->hw_key, none, sizeof none), 0);
    explicit_bzero(&key, sizeof key);
    qse__term();
}

// A restore by positions runs once per positioned name, in their order,
// each pass with that name's tree group alone.
TEST_F(RestoreDriver, ARestoreByPositionsRunsOncePerName)
{
    write_tape(1);
    start_session(QTAR_MODE_EXTRACT);
    ASSERT_FALSE(HasFatalFailure());
    const std::string dest2 = root + "/dest2";
    ASSERT_EQ(sh_restore_driver("mkdir " + dest2), 0);
    std::string second_name = "/home", second_as = dest2;
    qtar_name second{};
    second.name = second_name.data();
    second.restore_as = second_as.data();
    entry.next = &second;
    entry.position_len = second.position_len = 8;
    entry.position[3] = 1;
    second.position[3] = 2;
    kd::qtar::session().position_state = 1;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_EXTRACT), 0) << all_output() << server();
    EXPECT_TRUE(entry.positioned && second.positioned);
    const std::string out = server();
    const size_t one = out.find("data tar started " + dest + "\n"),
                 two = out.find("data tar started " + dest2 + "\n");
    ASSERT_NE(one, std::string::npos) << out;
    ASSERT_NE(two, std::string::npos) << out;
    EXPECT_LT(one, two);
    // Each pass names its own tree only.
    EXPECT_EQ(out.find("data env NAME=/home", one), out.rfind("data env NAME=/home")) << out;
    EXPECT_GT(out.find("data env NAME=/home", one), out.find("data tar status", one)) << out;
    for (const std::string &d : {dest, dest2})
        EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + d), 0) << d;
}

// A listing with an index: the image's host is indexed under a host made
// for it, the index opens with the image's records, the directory levels
// the data service's records leave open are closed at its end, and the
// image's positions start where its label is.
TEST_F(RestoreDriver, AListingIndexesTheImageUnderItsHost)
{
    write_tape(1);
    start_session(QTAR_MODE_LIST);
    ASSERT_FALSE(HasFatalFailure());
    opts.index = 1;
    kd::qtar::session().position_query_bytes = 65536;
    // Index data of the data service, handed on while the transfer runs.
    const char data[] = "+home\n+a\n f1\n+deep\n big\n-\n";
    qtar__index_data_queue(data, sizeof data);
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_LIST), 0) << all_output() << server();
    const std::string out = all_output();
    EXPECT_NE(out.find("the host that provided the backup data on this tape, client1,\n"),
              std::string::npos)
        << out;
    const std::string tag = "IDXC: local index file is ";
    const size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string path = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
    const std::string index = kd_test::read_file(path);
    EXPECT_EQ(index.rfind("F2\n", 0), 0u) << index;
    for (const std::string rec : {"\n@V1\n", "\nf1\n", "\nl0\n", "\nt1700000000\n"})
        EXPECT_NE(index.find(rec), std::string::npos) << rec << index;
    const size_t records = index.find(data);
    ASSERT_NE(records, std::string::npos) << index;
    EXPECT_EQ(index.substr(records + sizeof data - 1), "-\n-\n") << index;
    EXPECT_EQ(qtar__index_query_frequency(), 65536);
    EXPECT_STREQ(qtar__index_position_base(), "00000000") << all_output();
    // The data service of this system learns the host as KD_CLIENT.
    const char *client = nullptr;
    ASSERT_TRUE(np__find_env(*qtar__option_env(), "KD_CLIENT", &client));
    EXPECT_EQ(std::string(client).rfind("undefined-host-", 0), 0u) << client;
}

// Indexing the image of a host of this system's own software writes its
// VDW lines beside the index: the volume the data lie on, the block size,
// and where its section starts with how many blocks it holds.
TEST_F(RestoreDriver, AnIndexedImageOfAnOwnHostGetsItsVolumeLines)
{
    write_tape(1);
    start_session(QTAR_MODE_LIST);
    ASSERT_FALSE(HasFatalFailure());
    opts.index = 1;
    kd::qtar::session().native = true;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_LIST), 0) << all_output() << server();
    const std::string out = all_output();
    const std::string tag = "IDXC: local index file is ";
    const size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string path = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
    std::string vdw_path = path;
    const size_t raw = vdw_path.rfind(".$raw");
    ASSERT_NE(raw, std::string::npos) << path;
    vdw_path.replace(raw, 5, ".$vdw");
    // One section on V1 (no tag), from block 1, as many blocks as the
    // mover moved.
    const size_t blocks = kd_test::read_file(mover_file).size() / (QTAR_DEFAULT_FACTOR * 512);
    EXPECT_EQ(kd_test::read_file(vdw_path), "@V1\nB10240\nW1," + std::to_string(blocks) + "\n")
        << out;
    // The image's size counts them.
    EXPECT_EQ(kd::qtar::session().running_bytes, uint64_t(blocks) * QTAR_DEFAULT_FACTOR * 512);
}

// Indexing a database backup piece's image records the piece in the
// catalog, under the image's section, and reads no data.
TEST_F(RestoreDriver, AnIndexedDatabasePieceGoesToThePieceCatalog)
{
    qtar_label_source *h = qtar__label_source();
    h->database = 1;
    std::strcpy(h->db_piece, "nightly/piece-7");
    std::strcpy(h->db_name, "orders");
    write_tape(1);
    start_session(QTAR_MODE_LIST);
    ASSERT_FALSE(HasFatalFailure());
    opts.index = opts.label = 1;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_LIST), 0) << all_output();
    EXPECT_EQ(server().find("data tar"), std::string::npos) << server();
    qdb_rhandle *db = nullptr;
    int err = 0;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_QMTPIECE, nullptr, &db, &err));
    unsigned char r[QDB_QMTPIECE_LEN] = {};
    EXPECT_TRUE(qdb__find_qmt_piece(db, "nightly/piece-7", r, &err)) << std::hex << err;
    qdb__disconnect_db_host(db, &err);
    int32_t section = 0;
    std::memcpy(&section, r + 564, sizeof section);
    EXPECT_NE(section, 0);
}

// An image file without a label (here the data alone) is restored whole.
TEST_F(RestoreDriver, AnUnlabeledImageIsRestoredWhole)
{
    start_session(QTAR_MODE_EXTRACT, kPlainFile);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_EXTRACT), 0) << all_output() << server();
    EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + dest), 0) << server();
    EXPECT_STREQ(qtar__volume_id(), "UNLABELED");
}

// An encrypted restore job of an image without a label: the job's first
// byte says whether such images carry no key information; otherwise the
// key the session was to take from the tape cannot be found.
TEST_F(RestoreDriver, AnUnlabeledImageNeedsNoKeyOnlyWhenTheJobSaysSo)
{
    start_session(QTAR_MODE_EXTRACT, kPlainFile);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rj__init(), RJ_VERSION);
    rj_job *job = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_RESTORE, &job, &err)) << std::hex << err;
    if (job->type_data == nullptr)
        job->type_data = mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data));
    auto *restore = static_cast<rj_re_data *>(job->type_data);
    kd::qtar::Session &s = kd::qtar::session();
    s.job = job;
    s.encrypt = true;
    s.encryption_state = QSE_STATE_TAPE;
    EXPECT_EXIT((plain_output(), qtar__restore_driver(QTAR_MODE_EXTRACT)),
                ::testing::ExitedWithCode(QTAR_STATUS_ENCRYPTION),
                "Expected to see backup image header for restore of");
    restore->raw = 1;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_EXTRACT), 0) << all_output() << server();
    EXPECT_FALSE(s.encrypt);
    EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + dest), 0) << server();
    s.job = nullptr;
    rj__free(&job);
    rj__term();
}

// The session sets the NDMP session up itself from the drive it reads:
// the mover behind the drive, and the client's data service on another
// server.
TEST_F(RestoreBehindKdndmpd, TheSessionSetsItselfUpFromTheDriveBehindTheServer)
{
    write_tape(1);
    start_session(QTAR_MODE_EXTRACT, kBehindNdmp);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_EXTRACT), 0) << all_output() << server() << "client:\n"
                                                          << data_server.output();
    EXPECT_NE(data_server.output().find("data tar started " + dest + "\n"), std::string::npos)
        << data_server.output();
    EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + dest), 0) << server();
    // The data connection was the session's own and is closed at the end.
    EXPECT_EQ(qtarndmp__session()->data, nullptr);
}

// Labels damaged at random (fixed seed), of plain and NDMP images: an
// extract ends with a status, never a crash or a read past the label.
// Without NDMP connections a transfer ends at its set-up.
TEST_F(RestoreDriver, DamagedLabelsEndWithAStatus)
{
    start_session(QTAR_MODE_EXTRACT);
    ASSERT_FALSE(HasFatalFailure());
    kd::qtar::session().native = false;
    qtarndmp__reset_session();
    std::mt19937 rng(66);
    const auto exited = [](int st) { return WIFEXITED(st); };
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        handle = open(drive_dir);
        op(WST_OP_REWIND);
        qtar__label_reset();
        write_tape(1, round % 2 == 1, [&](char *l) {
            for (int k = 0; k < 6; k++)
                l[rng() % QVL_LABEL_SIZE] = static_cast<char>(rng());
        });
        int err = 0;
        wst__close(handle, &err);
        handle = -1;
        // Session control ends the session with the driver's status.
        EXPECT_EXIT((plain_output(), cvexit(qtar__restore_driver(QTAR_MODE_EXTRACT))), exited, "");
    }
}

// A label display shows the image's label and stops; over the set it
// shows every image's and ends at the set's end.
TEST_F(RestoreDriver, LabelDisplaysReadNoData)
{
    write_tape(2);
    start_session(QTAR_MODE_SHOW_LABEL);
    ASSERT_FALSE(HasFatalFailure());
    opts.count['z'] = 1;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_SHOW_LABEL), 0) << all_output();
    EXPECT_NE(all_output().find("V1"), std::string::npos) << all_output();
    EXPECT_EQ(server().find("data tar"), std::string::npos) << server();

    qtar__close_device();
    qtar__archive_list_reset();
    ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << all_output();
    opts.count['z'] = 2;
    opts.file_number = QTAR_FILE_ALL;
    kd::qtar::session().file_number = QTAR_FILE_ALL;
    EXPECT_EXIT((plain_output(), qtar__restore_driver(QTAR_MODE_SHOW_LABEL)),
                ::testing::ExitedWithCode(0),
                "  1 V1 +1 +1 .*\n.*  1 V1 +2 +1 .*\n(.*\n)*End of volume set.");
}

// Another maker's image: its EDCF from the object store names the trees
// restored, one NDMP restore each.
TEST_F(RestoreDriver, AnNdmpImageIsRestoredTreeByTreeFromItsEdcf)
{
    write_tape(1, true);
    store_edcf(true);
    ASSERT_FALSE(HasFatalFailure());
    name = "/vol/vol0/home";
    start_session(QTAR_MODE_EXTRACT);
    ASSERT_FALSE(HasFatalFailure());
    as = dest + "/home";
    entry.restore_as = as.data();
    kd::qtar::session().native = false;
    EXPECT_EQ(qtar__restore_driver(QTAR_MODE_EXTRACT), 0) << all_output() << server();
    EXPECT_NE(server().find("data tar started " + dest + "\n"), std::string::npos) << server();
    EXPECT_EQ(sh_restore_driver("diff -r --no-dereference " + src + " " + dest), 0) << server();
}

// What ends a session on an NDMP image before any data move.
TEST_F(RestoreDriver, NdmpImagesAreRestoredOnlyByExtractsToNdmpHosts)
{
    write_tape(1, true);
    const struct {
        const char *what;
        int mode;
        bool native;
        bool stored;
        int status;
        const char *text;
    } cases[] = {
        {"a native client", QTAR_MODE_EXTRACT, true, true, 1,
         "restore them only to a host running NDMP"},
        {"a listing", QTAR_MODE_LIST, false, true, 1,
         "permitted on its contents are 'backup' \\(kdtar -c or -g\\) and 'extract'"},
        // Positioning looks for it at the end of the image, which has none.
        {"no EDCF in the store or on tape", QTAR_MODE_EXTRACT, false, false, 50,
         "no EDCF at the end of the selected backup image"},
    };
    start_session(QTAR_MODE_EXTRACT);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store_edcf(c.stored);
        ASSERT_FALSE(HasFatalFailure());
        kd::qtar::session().native = c.native;
        kd::qtar::session().mode = c.mode;
        EXPECT_EXIT((plain_output(), qtar__restore_driver(c.mode)),
                    ::testing::ExitedWithCode(c.status), c.text);
    }
}

} // namespace
