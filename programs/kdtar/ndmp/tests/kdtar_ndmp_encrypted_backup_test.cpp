// An encrypted backup of a small tree through the real kdndmpd, kdtar's
// session the DMA: kdtar hands the data service the key over the TLS its
// login started, the data
// service walks the tree with the archive engine and sends the image to the
// mover of a second session, which writes it to the virtual tape. Read back
// through the device layer, the headers are plain and each file's data
// records are the AES-256 ECB ciphers of its zero-padded plain records under
// the key's material, zero bytes included.
#include "programs/kdtar/ndmp/tests/kdndmpd_session_fixture.h"

#include <cstdlib>
#include <sys/stat.h>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "testsupport/scratch_dir.h"

namespace
{

constexpr int kRecordSize = 10240;

std::string random_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", p[i]);
        out += h;
    }
    return out;
}

// One entry of the image: its header's name, type and size, and the
// records that follow it.
struct Entry {
    std::string name;
    char type = 0;
    size_t size = 0;
    std::string records;
};

std::vector<Entry> entries_of(const std::string &image)
{
    std::vector<Entry> out;
    for (size_t at = 0; at + 512 <= image.size();) {
        const char *h = image.data() + at;
        if (h[0] == '\0') break;
        Entry e;
        e.name.assign(h, strnlen(h, 100));
        e.type = h[156];
        e.size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        const size_t records = (e.size + 511) / 512 * 512;
        e.records = image.substr(at + 512, records);
        at += 512 + records;
        out.push_back(e);
    }
    return out;
}

class KdtarEncryptedBackup : public kd_test::KdtarBehindKdndmpd
{
  protected:
    // kdndmpd itself, in two sessions: the data service's and the mover's.
    KdtarEncryptedBackup() { two_servers = true; }

    // The mover writing the blank tape, listening for the data service.
    np_addr *mover_listens()
    {
        int err = 0;
        np_addr *addr = nullptr;
        EXPECT_TRUE(np__tape_open(mover->np, drive_dir.c_str(), NP_TAPE_RDWR, &err))
            << std::hex << err << mover_log();
        EXPECT_TRUE(np__mover_set_record_size(mover->np, kRecordSize, &err)) << std::hex << err;
        EXPECT_TRUE(np__mover_set_window(mover->np, 0, ~uint64_t{0}, &err)) << std::hex << err;
        EXPECT_TRUE(np__mover_listen(mover->np, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err))
            << std::hex << err << mover_log();
        return addr;
    }
    // The mover stopped, the image closed by a filemark, the tape closed.
    void mover_finishes()
    {
        int err = 0;
        uint32_t resid = 0;
        EXPECT_TRUE(np__mover_stop(mover->np, &err)) << std::hex << err;
        EXPECT_TRUE(np__tape_mtio(mover->np, 5, 1, &resid, &err)) << std::hex << err;
        EXPECT_TRUE(np__tape_close(mover->np, &err)) << std::hex << err;
    }
};

TEST_F(KdtarEncryptedBackup, TheTapeHoldsPlainHeadersAndTheKeysCipherOfEachRecord)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir / "t";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string small = random_bytes(600, 3), large = random_bytes(70000, 4);
    kd_test::write_file(tree + "/small", small);
    kd_test::write_file(tree + "/large", large);

    qtarndmp_session *s = qtarndmp__session();
    mover = open_connection(true, QNP_CONNECT_SELECT_EXT);
    data = open_connection(false);
    ASSERT_NE(mover, nullptr);
    ASSERT_NE(data, nullptr);
    s->mover = mover;
    s->data = data;
    s->block_size = kRecordSize;
    int err = 0;
    ASSERT_TRUE(qtarndmp__data_connection_protected()) << inst.log();

    // A key of the keystore's kind whose material holds zero bytes.
    qse_key key{};
    key.flags = QSE_KEY_TRANSIENT;
    key.key_type = QSE_KEY_PASSPHRASE;
    key.created = 1700000000;
    key.algorithm = QSE_ALG_AES256;
    const std::string material = random_bytes(sizeof key.material, 9);
    std::memcpy(key.material, material.data(), sizeof key.material);
    key.material[0] = key.material[13] = key.material[sizeof key.material - 1] = 0;
    std::memcpy(key.hash, "hash-of-the-live-key", sizeof key.hash);
    qtarndmp__set_key(&key, QSE_STATE_ON);

    // As kdtar goes: the data service connected to the mover, then given
    // the key, then started.
    np_addr *addr = mover_listens();
    ASSERT_NE(addr, nullptr);
    const bool connected = np__data_connect(data->np, addr, &err) != 0;
    np__free_addr(&addr);
    ASSERT_TRUE(connected) << std::hex << err << data_log();
    ASSERT_EQ(qtarndmp__send_kdn_args(data, nullptr), 0) << kd_test::kdtar_output() << data_log();
    np_env *env = nullptr;
    ASSERT_TRUE(np__add_env_dupok(&env, "BEGINTREE", "1"));
    ASSERT_TRUE(np__add_env_dupok(&env, "NAME", tree.c_str()));
    // kdtar's own additions: the block size and the word to encipher.
    ASSERT_TRUE(qtarndmp__kdn_env(nullptr, nullptr, -1, &env));
    const bool started = np__data_start_backup(data->np, "tar", env, nullptr, &err) != 0;
    np__free_env_list(&env);
    ASSERT_TRUE(started) << std::hex << err << data_log();
    qtarndmp__wipe_key();
    ASSERT_TRUE(qtarndmp__await_halt(NP_SERVICE_DATA, 60)) << data_log();
    EXPECT_EQ(data->data.reason, NP_REASON_SUCCESSFUL) << data_log();
    ASSERT_TRUE(qtarndmp__await_halt(NP_SERVICE_MOVER, 60)) << mover_log();
    mover_finishes();

    const std::string image = kd_test::first_tape_file(drive_dir, kRecordSize);
    ASSERT_FALSE(image.empty());
    const std::vector<Entry> entries = entries_of(image);
    for (const auto &[name, plain] : {std::pair{std::string("small"), small}, {"large", large}}) {
        SCOPED_TRACE(name);
        const Entry *e = nullptr;
        for (const Entry &x : entries)
            if (x.name == tree + "/" + name) e = &x;
        ASSERT_NE(e, nullptr) << "the header is plain";
        EXPECT_EQ(e->type, '0');
        EXPECT_EQ(e->size, plain.size());
        std::string padded = plain;
        padded.resize((plain.size() + 511) / 512 * 512, '\0');
        const std::string in = dir / (name + ".plain"), out = dir / (name + ".enc");
        kd_test::write_file(in, padded);
        const std::string command = "openssl enc -aes-256-ecb -nopad -K " +
                                    hex(key.material, sizeof key.material) + " -in " + in +
                                    " -out " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_TRUE(e->records == kd_test::read_file(out))
            << "the data records are the key's cipher";
        EXPECT_EQ(image.find(plain.substr(0, 64)), std::string::npos) << "no plain data on tape";
    }
    explicit_bzero(&key, sizeof key);
}

} // namespace
