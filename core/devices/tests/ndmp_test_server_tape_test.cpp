// The NDMP test server's tape service and its mover on a virtual tape
// drive (the NDMP device server with "tape-drive="), driven through the
// NDMP client as a controller drives them.
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/testsupport/ndmp_device_server.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "ndmp/client/np.h"
#include "platform/events/event_manager.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kd_test::Bytes;

// TAPE_MTIO operations.
enum : int { kFsf = 0, kBsf = 1, kFsr = 2, kBsr = 3, kRew = 4, kEof = 5 };
constexpr uint32_t kUnknown = ~0u;
// The tape state's bits for an unknown file and block number.
constexpr uint32_t kFileInvalid = 0x01, kBlockInvalid = 0x08;
constexpr uint32_t kRecord = 65536;

struct Note {
    int service, state, reason;
};
std::vector<Note> g_notes;

void on_notify(np_handle *, int service, int state, int reason, uint64_t, const char *, int)
{
    g_notes.push_back({service, state, reason});
}

const np_callbacks kCallbacks = {on_notify, nullptr, nullptr, nullptr, nullptr,
                                 nullptr,   nullptr, nullptr, nullptr};

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

// Bytes that differ from record to record and file to file.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class NdmpTapeService : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        drive = make_drive(1);
        ASSERT_EQ(np__init(), NP_VERSION);
        g_notes.clear();
    }
    void TearDown() override
    {
        int err = 0;
        if (h != nullptr) np__disconnect(h, &err);
        np__term();
        if (server.pid() > 0) {
            int status = 0;
            server.signal(SIGKILL);
            server.wait_exit(&status);
        }
        VirtualDevices::TearDown();
    }

    // The server on the drive, and a version 4 session on it.
    void start()
    {
        ASSERT_TRUE(server.start(kd_test::kNdmpDeviceServer, {"tape-drive=" + drive}));
        ASSERT_TRUE(server.wait_ready()) << server.output();
        int err = 0, version = 0, reason = 0;
        ASSERT_EQ(np__connect("127.0.0.1", kd_test::ndmp_test_server_port(server), &kCallbacks,
                              nullptr, &h, &err),
                  1)
            << err;
        ASSERT_EQ(np__await_connection_status(h, 5000, &version, &reason, &err), 1) << err;
        ASSERT_EQ(np__connect_open(h, 4, &err), 1) << err;
        np_auth_data a{};
        std::strcpy(a.u.text.user, "ndmp");
        std::strcpy(a.u.text.password, "ndmp");
        ASSERT_EQ(np__connect_client_auth(h, NP_AUTH_TEXT, &a, &err), 1) << err;
    }

    // The error of a request (0 on success).
    int open_tape(int mode)
    {
        int err = 0;
        return np__tape_open(h, "tape0", mode, &err) ? 0 : err;
    }
    int close_tape()
    {
        int err = 0;
        return np__tape_close(h, &err) ? 0 : err;
    }
    int write(const std::string &record)
    {
        np_tape_buffer b{static_cast<uint32_t>(record.size()), const_cast<char *>(record.data())};
        uint32_t written = 0;
        int err = 0;
        if (!np__tape_write(h, &b, &written, &err)) return err;
        EXPECT_EQ(written, record.size());
        return 0;
    }
    // One record read (its error in *error).
    std::string read(int *error, uint32_t count = kRecord)
    {
        np_tape_buffer b{};
        int err = 0;
        *error = np__tape_read(h, count, &b, &err) ? 0 : err;
        if (*error != 0) return "";
        std::string got(static_cast<char *>(b.data), b.length);
        np__free_message(h, &err);
        return got;
    }
    int mtio(int op, uint32_t count, uint32_t *resid)
    {
        int err = 0;
        return np__tape_mtio(h, op, count, resid, &err) ? 0 : err;
    }
    // The file and block number the server reports (kUnknown when it says
    // it does not know).
    std::pair<uint32_t, uint32_t> position()
    {
        np_tape_state s{};
        int err = 0;
        EXPECT_EQ(np__tape_get_state(h, &s, &err), 1) << err;
        EXPECT_EQ(s.block_size, 0u); // variable blocks
        return {(s.invalid & kFileInvalid) ? kUnknown : s.file_num,
                (s.invalid & kBlockInvalid) ? kUnknown : s.block_num};
    }

    // Runs the event loop until done() or the server is quiet too long.
    static bool wait_for(const std::function<bool()> &done)
    {
        int err = 0;
        for (int i = 0; i < 120 && !done(); ++i)
            ev__check(&err);
        return done();
    }
    static bool noted(int service, int state, int reason = -1)
    {
        for (const Note &n : g_notes)
            if (n.service == service && n.state == state && (reason < 0 || n.reason == reason))
                return true;
        return false;
    }
    // The mover's bytes moved and records.
    std::pair<uint64_t, uint32_t> moved()
    {
        np_mover_state m{};
        int err = 0;
        EXPECT_EQ(np__mover_get_state(h, &m, &err), 1) << err;
        np__free_addr(&m.address);
        return {m.bytes_moved, m.record_number};
    }

    // A tree of files of the given sizes under dir/src.
    static std::string tree(const kd_test::ScratchDir &dir, const std::vector<size_t> &sizes)
    {
        const std::string src = dir / "src";
        EXPECT_EQ(sh("mkdir -p " + src + "/sub"), 0);
        for (size_t i = 0; i < sizes.size(); ++i)
            kd_test::write_file(src + (i % 2 ? "/sub/f" : "/f") + std::to_string(i),
                                pattern(sizes[i], unsigned(i)));
        return src;
    }

    // The mover listening for a backup of src with 64 KiB records into the
    // window, and the data service streaming the tree to it.
    void backup(const std::string &src, uint64_t window)
    {
        int err = 0;
        ASSERT_EQ(np__mover_set_record_size(h, kRecord, &err), 1) << err;
        ASSERT_EQ(np__mover_set_window(h, 0, window, &err), 1) << err;
        np_addr *addr = nullptr;
        ASSERT_EQ(np__mover_listen(h, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err), 1) << err;
        const bool connected = np__data_connect(h, addr, &err);
        np__free_addr(&addr);
        ASSERT_TRUE(connected) << err;
        np_env *env = nullptr;
        np__add_env(&env, "FILESYSTEM", src.c_str());
        np__add_env(&env, "DATA_BLOCK_SIZE", "64");
        const bool started = np__data_start_backup(h, "tar", env, nullptr, &err);
        np__free_env_list(&env);
        ASSERT_TRUE(started) << err;
    }
    // Waits for both services to halt; the mover's halt reason.
    int halted()
    {
        EXPECT_TRUE(wait_for([] {
            return noted(NP_SERVICE_MOVER, NP_STATE_HALTED) &&
                   noted(NP_SERVICE_DATA, NP_STATE_HALTED);
        })) << server.output();
        for (const Note &n : g_notes)
            if (n.service == NP_SERVICE_MOVER && n.state == NP_STATE_HALTED) return n.reason;
        return -1;
    }
    // Every record of the open tape from its beginning to the filemark.
    std::string read_all()
    {
        uint32_t resid = 0;
        EXPECT_EQ(mtio(kRew, 1, &resid), 0);
        std::string all;
        for (int e = 0, i = 0; i < 1000; ++i) {
            std::string r = read(&e);
            if (e != 0) {
                EXPECT_EQ(e, NP_ERR_EOF);
                break;
            }
            all += r;
        }
        return all;
    }
    // Whether the tar image unpacks into the same tree as src.
    static bool same_tree(const kd_test::ScratchDir &dir, const std::string &image,
                          const std::string &src)
    {
        kd_test::write_file(dir / "image.tar", image);
        return sh("mkdir -p " + dir / "out" + " && tar -xf " + dir / "image.tar" + " -C " +
                  dir / "out" + " && diff -r " + src + " " + dir / "out") == 0;
    }

    std::string drive;
    kd_test::HelperProcess server;
    np_handle *h = nullptr;
};

TEST_F(NdmpTapeService, RecordsFilemarksAndMotionsKeepTheFileAndBlockNumbers)
{
    make_tape("T1", 100);
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    EXPECT_EQ(position(), std::make_pair(0u, 0u));
    const std::string a = pattern(kRecord, 1), b = pattern(kRecord / 2, 2), c = pattern(4096, 3);
    ASSERT_EQ(write(a), 0);
    ASSERT_EQ(write(b), 0);
    EXPECT_EQ(position(), std::make_pair(0u, 2u));
    uint32_t resid = 9;
    ASSERT_EQ(mtio(kEof, 1, &resid), 0);
    EXPECT_EQ(resid, 0u);
    ASSERT_EQ(write(c), 0);
    EXPECT_EQ(position(), std::make_pair(1u, 1u));
    // The rewind ends the written file with its filemark first: A B | C |.
    ASSERT_EQ(mtio(kRew, 1, &resid), 0);
    EXPECT_EQ(position(), std::make_pair(0u, 0u));
    int e = 0;
    EXPECT_EQ(read(&e), a);
    EXPECT_EQ(read(&e), b); // a shorter block comes whole
    EXPECT_EQ(read(&e), "");
    EXPECT_EQ(e, NP_ERR_EOF);
    EXPECT_EQ(position(), std::make_pair(0u, 2u)); // still before the filemark

    struct Step {
        int op;
        uint32_t count, resid, file, block;
    };
    const Step steps[] = {
        {kFsf, 1, 0, 1, 0},        // past the filemark
        {kFsr, 1, 0, 1, 1},        // past C
        {kFsr, 1, 1, 1, 1},        // the filemark stops it, the tape stays before it
        {kBsr, 1, 0, 1, 0},        // back over C
        {kBsr, 1, 1, 1, 0},        // the filemark behind stops it
        {kBsf, 1, 0, 0, kUnknown}, // before the first filemark: its block unknown
        {kFsf, 3, 1, 2, kUnknown}, // two filemarks, then the end of the data
        {kRew, 1, 0, 0, 0},        // the beginning
        {kBsf, 1, 1, 0, 0},        // nothing before the beginning
        {kFsr, 2, 0, 0, 2},        // over A and B
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "op " << s.op << " count " << s.count);
        ASSERT_EQ(mtio(s.op, s.count, &resid), 0);
        EXPECT_EQ(resid, s.resid);
        EXPECT_EQ(position(), std::make_pair(s.file, s.block));
    }
    ASSERT_EQ(close_tape(), 0);
    EXPECT_NE(server.output().find("mtio rewind 1\n"), std::string::npos) << server.output();
}

TEST_F(NdmpTapeService, RequestsTheTapeStateRefusesAndTheDriveIdentity)
{
    make_tape("T1", 100);
    start();
    uint32_t resid = 0;
    int err = 0;
    EXPECT_EQ(close_tape(), NP_ERR_DEV_NOT_OPEN);
    EXPECT_EQ(mtio(kRew, 1, &resid), NP_ERR_DEV_NOT_OPEN);
    EXPECT_EQ(mtio(kFsf, 0, &resid), 0); // nothing to do needs no tape
    np_addr *addr = nullptr;
    EXPECT_EQ(np__mover_listen(h, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err), 0);
    EXPECT_EQ(err, NP_ERR_DEV_NOT_OPEN);
    // A device name the test did not give opens nothing (the device layer
    // would have made a file of it).
    kd_test::ScratchDir dir;
    EXPECT_EQ(np__scsi_open(h, (dir / "made").c_str(), &err), 0);
    EXPECT_EQ(err, NP_ERR_NO_DEVICE);
    EXPECT_FALSE(kd_test::exists(dir / "made"));

    ASSERT_EQ(open_tape(NP_TAPE_READ), 0);
    EXPECT_EQ(open_tape(NP_TAPE_READ), NP_ERR_DEVICE_OPENED);
    EXPECT_EQ(write("x"), NP_ERR_PERMISSION);
    EXPECT_EQ(mtio(kEof, 1, &resid), NP_ERR_PERMISSION);
    EXPECT_EQ(np__mover_listen(h, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err), 0);
    EXPECT_EQ(err, NP_ERR_PERMISSION);
    int e = 0;
    read(&e);
    EXPECT_EQ(e, NP_ERR_EOM); // a blank tape has no data

    const unsigned char inquiry[] = {0x12, 0, 0, 0, 96, 0};
    np_cdb cdb{};
    cdb.flags = 1;
    cdb.datain_expected = 96;
    cdb.cdb_len = sizeof inquiry;
    cdb.cdb = inquiry;
    ASSERT_EQ(np__tape_execute_cdb(h, &cdb, &err), 1) << err;
    EXPECT_EQ(cdb.status, 0u);
    ASSERT_GE(cdb.datain_len, 36u);
    const char *id = static_cast<const char *>(cdb.datain);
    EXPECT_EQ(id[0], 1); // a tape drive
    EXPECT_EQ(std::string(id + 8, 7), "Tervane");
    EXPECT_EQ(std::string(id + 16, 4), "VT-1");
    np__free_message(h, &err);
    ASSERT_EQ(close_tape(), 0);
    EXPECT_NE(server.output().find("cdb 0x12\n"), std::string::npos);

    // While the mover listens the tape is its own.
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    ASSERT_EQ(np__mover_listen(h, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err), 1) << err;
    np__free_addr(&addr);
    EXPECT_EQ(write("x"), NP_ERR_DEVICE_BUSY);
    EXPECT_EQ(close_tape(), NP_ERR_DEVICE_BUSY);
    ASSERT_EQ(np__mover_abort(h, &err), 1) << err;
    EXPECT_EQ(close_tape(), 0);
}

TEST_F(NdmpTapeService, MoverBackupPausesAtTheWindowsEndGoesOnAndRestoresFromTheTape)
{
    make_tape("T1", 100);
    kd_test::ScratchDir dir;
    const std::string src = tree(dir, {100000, 150000, 70000});
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    backup(src, 2 * kRecord);
    ASSERT_TRUE(wait_for([] {
        return noted(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_END_OF_WINDOW);
    })) << server.output();
    EXPECT_EQ(moved(), std::make_pair(uint64_t{2 * kRecord}, 2u));
    // The tape is the mover's while it moves data; paused, it answers.
    EXPECT_EQ(position(), std::make_pair(0u, 2u));
    int err = 0;
    // The rest of the stream: an unbounded window after the first.
    ASSERT_EQ(np__mover_set_window(h, 2 * kRecord, ~uint64_t{0}, &err), 1) << err;
    ASSERT_EQ(np__mover_continue(h, &err), 1) << err;
    EXPECT_EQ(halted(), NP_REASON_CLOSED);
    const auto [bytes, records] = moved();
    EXPECT_GT(records, 2u);
    EXPECT_EQ(bytes, uint64_t{records} * kRecord);
    EXPECT_EQ(position(), std::make_pair(0u, records));
    ASSERT_EQ(np__mover_stop(h, &err), 1) << err;
    ASSERT_EQ(np__data_stop(h, &err), 1) << err;
    // The close ends the image with its filemark.
    ASSERT_EQ(close_tape(), 0);

    // Read back by the mover for a restore into dest.
    ASSERT_EQ(open_tape(NP_TAPE_READ), 0);
    uint32_t resid = 0;
    ASSERT_EQ(mtio(kRew, 1, &resid), 0);
    g_notes.clear();
    const std::string dest = dir / "dest";
    ASSERT_EQ(sh("mkdir " + dest), 0);
    ASSERT_EQ(np__mover_set_record_size(h, kRecord, &err), 1) << err;
    np_addr *addr = nullptr;
    ASSERT_EQ(np__mover_listen(h, NP_MOVER_RECOVER, NP_ADDR_TCP, &addr, &err), 1) << err;
    const bool connected = np__data_connect(h, addr, &err);
    np__free_addr(&addr);
    ASSERT_TRUE(connected) << err;
    np_rname *names = nullptr;
    np__add_rname(&names, "/", dest.c_str(), "", "", 0, 0);
    const bool started = np__data_start_recover(h, "tar", nullptr, names, nullptr, &err);
    np__free_rname_list(&names);
    ASSERT_TRUE(started) << err;
    ASSERT_TRUE(wait_for([] { return noted(NP_SERVICE_DATA, NP_STATE_HALTED); }))
        << server.output();
    EXPECT_TRUE(noted(NP_SERVICE_DATA, NP_STATE_HALTED, NP_REASON_SUCCESSFUL)) << server.output();
    EXPECT_EQ(sh("diff -r " + src + " " + dest), 0);
    // A mover that reached the filemark before tar ended waits at it.
    if (!noted(NP_SERVICE_MOVER, NP_STATE_HALTED)) {
        EXPECT_TRUE(noted(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_END_OF_FILE));
        ASSERT_EQ(np__mover_close(h, &err), 1) << err;
        EXPECT_TRUE(wait_for([] { return noted(NP_SERVICE_MOVER, NP_STATE_HALTED); }))
            << server.output();
    }
}

TEST_F(NdmpTapeService, AWriteThatFailsWhileTheMoverReadsAheadHaltsItWithWhatTheTapeTook)
{
    make_tape("T1", 100);
    // The tape's third segment cannot be made: the 33rd record of 64 KiB,
    // the first past two segments of 1 MiB, fails.
    ASSERT_EQ(mkdir((lib_dir + "/T1/2").c_str(), 0755), 0);
    kd_test::ScratchDir dir;
    // More than the records read ahead and the connection's buffers hold:
    // the stream is still going when the write fails.
    const std::string src = tree(dir, {8000000, 8000000, 8000000, 8000000});
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    backup(src, ~uint64_t{0});
    EXPECT_EQ(halted(), NP_REASON_MEDIA_ERROR) << server.output();
    // The data service saw its stream cut.
    EXPECT_FALSE(noted(NP_SERVICE_DATA, NP_STATE_HALTED, NP_REASON_SUCCESSFUL));
    // Records taken off the connection after the failure were never
    // written, and none of them counts.
    EXPECT_EQ(moved(), std::make_pair(uint64_t{32 * kRecord}, 32u));
    EXPECT_EQ(position(), std::make_pair(0u, 32u));
    int err = 0;
    ASSERT_EQ(np__mover_stop(h, &err), 1) << err;
    ASSERT_EQ(np__data_stop(h, &err), 1) << err;
    // With room again the close ends the image with its filemark after
    // them: the tape holds those 32 records, the start of the stream.
    ASSERT_EQ(rmdir((lib_dir + "/T1/2").c_str()), 0);
    ASSERT_EQ(close_tape(), 0);
    ASSERT_EQ(open_tape(NP_TAPE_READ), 0);
    const std::string image = read_all();
    EXPECT_EQ(image.size(), 32 * kRecord);
    kd_test::write_file(dir / "part.tar", image);
    EXPECT_EQ(sh("tar -tf " + dir / "part.tar" + " 2>/dev/null | grep -q f0"), 0);
}

TEST_F(NdmpTapeService, EarlyWarningPausesTheMoverAndTheBackupGoesOnOnTheNextTape)
{
    make_tape("T1", 1); // early warning past 1 MiB
    kd_test::ScratchDir dir;
    const std::string src = tree(dir, {400000, 400000, 400000, 300000});
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    backup(src, ~uint64_t{0});
    ASSERT_TRUE(wait_for([] {
        return noted(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_END_OF_MEDIUM);
    })) << server.output();
    // The record that went past the first MiB was written.
    EXPECT_EQ(moved(), std::make_pair(uint64_t{17 * kRecord}, 17u));
    EXPECT_EQ(position(), std::make_pair(0u, 17u));
    // The client changes the tape while the mover waits.
    ASSERT_EQ(close_tape(), 0);
    int err = 0;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    make_tape("T2", 100);
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    ASSERT_EQ(np__mover_continue(h, &err), 1) << err;
    EXPECT_EQ(halted(), NP_REASON_CLOSED);
    // Later writes on the first tape would have failed with EOM; this one
    // takes the rest.
    ASSERT_EQ(close_tape(), 0);

    ASSERT_EQ(open_tape(NP_TAPE_READ), 0);
    const std::string second = read_all();
    ASSERT_EQ(close_tape(), 0);
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err)) << err;
    ASSERT_EQ(open_tape(NP_TAPE_READ), 0);
    const std::string first = read_all();
    EXPECT_EQ(first.size(), 17 * kRecord);
    EXPECT_FALSE(second.empty());
    EXPECT_TRUE(same_tree(dir, first + second, src));
}

TEST_F(NdmpTapeService, TapeWritesPastEarlyWarningFailWithEndOfMedium)
{
    make_tape("T1", 1);
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    const std::string record = pattern(kRecord, 7);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(write(record), 0) << i;
    EXPECT_EQ(write(record), 0); // the one that meets early warning is written
    EXPECT_EQ(write(record), NP_ERR_EOM);
    EXPECT_EQ(position(), std::make_pair(0u, 17u));
    // A motion toward the beginning lets writing go on.
    uint32_t resid = 0;
    ASSERT_EQ(mtio(kRew, 1, &resid), 0);
    EXPECT_EQ(write(record), 0);
}

} // namespace

TEST_F(NdmpTapeService, AnAbortOfAConnectedDataServiceHaltsIt)
{
    make_tape("T1", 100);
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    int err = 0;
    np_addr *addr = nullptr;
    ASSERT_EQ(np__mover_listen(h, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err), 1) << err;
    const bool connected = np__data_connect(h, addr, &err);
    np__free_addr(&addr);
    ASSERT_TRUE(connected) << err;

    ASSERT_EQ(np__data_abort(h, &err), 1) << err;
    ASSERT_TRUE(wait_for([] { return noted(NP_SERVICE_DATA, NP_STATE_HALTED); }))
        << server.output();
    EXPECT_TRUE(noted(NP_SERVICE_DATA, NP_STATE_HALTED, NP_REASON_ABORTED));
    np_data_state s{};
    ASSERT_EQ(np__data_get_state(h, &s, &err), 1) << err;
    np__free_addr(&s.address);
    EXPECT_EQ(s.state, static_cast<uint32_t>(NP_STATE_HALTED));
    EXPECT_EQ(s.halt_reason, static_cast<uint32_t>(NP_REASON_ABORTED));
    ASSERT_EQ(np__data_stop(h, &err), 1) << err;
    ASSERT_EQ(np__data_get_state(h, &s, &err), 1) << err;
    np__free_addr(&s.address);
    EXPECT_EQ(s.state, static_cast<uint32_t>(NP_STATE_IDLE));

    // The mover is left to the controller; its abort ends the session.
    ASSERT_EQ(np__mover_abort(h, &err), 1) << err;
    EXPECT_TRUE(wait_for([] { return noted(NP_SERVICE_MOVER, NP_STATE_HALTED); }))
        << server.output();
    EXPECT_EQ(close_tape(), 0);
}

TEST_F(NdmpTapeService, AnOutsideControllerRestoresABackupThroughTheServices)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    make_tape("T1", 100);
    kd_test::ScratchDir dir;
    const std::string src = tree(dir, {100000, 150000, 0, 70000});
    ASSERT_EQ(sh("ln -s f0 " + src + "/link && mkdir " + src + "/sub/empty"), 0);
    start();
    ASSERT_EQ(open_tape(NP_TAPE_RDWR), 0);
    backup(src, ~uint64_t{0});
    EXPECT_EQ(halted(), NP_REASON_CLOSED);
    int err = 0;
    ASSERT_EQ(np__mover_stop(h, &err), 1) << err;
    ASSERT_EQ(np__data_stop(h, &err), 1) << err;
    ASSERT_EQ(close_tape(), 0);
    np__disconnect(h, &err);
    h = nullptr;

    // The outside controller reads the image back with its own requests
    // and environment, in records of the size the backup wrote.
    const std::string dest = dir / "dest";
    ASSERT_EQ(sh("mkdir " + dest), 0);
    const std::string root = kd_test::ndmjob_root();
    const std::string agent =
        "127.0.0.1:" + std::to_string(kd_test::ndmp_test_server_port(server)) + "/4t,ndmp,ndmp";
    kd_test::OutsideProgram ndmjob;
    ASSERT_TRUE(ndmjob.start(root + "/usr/lib/amanda/ndmjob",
                             {"-x", "-D", agent, "-f", "tape0", "-b",
                              std::to_string(kRecord / 512), "-C", dest, "-v"},
                             {"LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu/amanda"}));
    int status = -1;
    ASSERT_TRUE(ndmjob.wait_exit(&status, std::chrono::seconds(60)))
        << ndmjob.output() << server.output();
    EXPECT_EQ(status, 0) << ndmjob.output() << server.output();
    // It ends 0 even when the recover failed: its own words tell.
    EXPECT_EQ(ndmjob.output().find("had problems"), std::string::npos) << ndmjob.output();
    EXPECT_NE(server.output().find("data env PREFIX=" + dest + "\n"), std::string::npos)
        << server.output();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0) << ndmjob.output() << server.output();
}
