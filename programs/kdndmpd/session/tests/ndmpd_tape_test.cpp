// TAPE requests through kdndmpd's mover service on a virtual tape of this
// host: the requests' answers, the tape they leave, and the mover process
// the first TAPE_OPEN starts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/devices/virtual_devices.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "ndmp/common/xdr/ndmp_xdr_extensions.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/session/ndmpd_session.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::Dma;

constexpr uint32_t kTapeMsgOpen = 0x300, kTapeMsgClose = 0x301, kTapeMsgState = 0x302,
                   kMtio = 0x303, kWrite = 0x304, kTapeMsgRead = 0x305, kXferLimit = 0x20C00380,
                   kTapeRecordSize = 0xA08;
constexpr uint32_t kFsf = 0, kRew = 4, kEof = 5, kOff = 6, kDebug = 128;

class NdmpdTape : public kd_test::NdmpdDevices
{
  protected:
    static uint32_t open(Dma &dma, const std::string &device, uint32_t mode)
    {
        ndmp_tape_open_request req{const_cast<char *>(device.c_str()), mode};
        return dma.body_error(kTapeMsgOpen, &req);
    }
    static uint32_t close(Dma &dma) { return dma.body_error(kTapeMsgClose, nullptr); }
    static uint32_t mtio(Dma &dma, uint32_t op, uint32_t count, uint32_t *resid = nullptr)
    {
        ndmp_tape_mtio_request req{op, count};
        void *reply = nullptr;
        if (dma.request(kMtio, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_tape_mtio_reply *>(reply);
        if (resid != nullptr) *resid = r->resid_count;
        uint32_t error = r->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static uint32_t write(Dma &dma, const std::string &data, uint32_t *count = nullptr)
    {
        ndmp_tape_write_request req{static_cast<uint32_t>(data.size()),
                                    const_cast<char *>(data.data())};
        void *reply = nullptr;
        if (dma.request(kWrite, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_tape_write_reply *>(reply);
        if (count != nullptr) *count = r->count;
        uint32_t error = r->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static uint32_t read(Dma &dma, uint32_t count, std::string *data = nullptr)
    {
        ndmp_tape_read_request req{count};
        void *reply = nullptr;
        if (dma.request(kTapeMsgRead, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_tape_read_reply *>(reply);
        if (data != nullptr)
            data->assign(r->data_in_val != nullptr ? r->data_in_val : "", r->data_in_len);
        uint32_t error = r->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static std::string pattern(size_t n, char seed)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(seed + i * 7 % 251);
        return s;
    }
    bool logged(const Dma &dma, const std::string &text) const
    {
        for (const kd_test::DmaPost &p : dma.posts())
            if (p.text.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(NdmpdTape, RequestsOnAVirtualTape)
{
    start();
    Dma dma;
    login(dma);
    // Before any tape: what needs none, and what needs one.
    EXPECT_EQ(write(dma, ""), NDMP_NO_ERR);
    EXPECT_EQ(mtio(dma, kFsf, 0), NDMP_NO_ERR);
    EXPECT_EQ(read(dma, 10), NDMP_DEV_NOT_OPEN_ERR);
    EXPECT_EQ(open(dma, drive_dir, 3), NDMP_ILLEGAL_ARGS_ERR);
    // A name the device layer would open as a file opens nothing.
    const std::string plain = root + "/not-a-tape";
    EXPECT_EQ(open(dma, plain, 1), 16u);
    struct stat st {
    };
    EXPECT_NE(stat(plain.c_str(), &st), 0) << "the file was made";

    ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    EXPECT_EQ(open(dma, drive_dir, 1), NDMP_DEVICE_OPENED_ERR);
    EXPECT_TRUE(logged(dma, "NDMP_TAPE_OPEN being processed."));

    void *reply = nullptr;
    ASSERT_EQ(dma.request(kTapeMsgState, nullptr, &reply), 0);
    auto *state = static_cast<ndmp_tape_get_state_reply *>(reply);
    EXPECT_EQ(state->error, NDMP_NO_ERR);
    EXPECT_EQ(state->unsupported, 0x12u);
    EXPECT_EQ(state->flags & 0x08u, 0x08u) << "NOREWIND";
    EXPECT_EQ(state->file_num, 0u);
    EXPECT_EQ(state->blockno, 0u);
    ndmpFreeMessage(dma.conn());

    ASSERT_EQ(dma.request(kXferLimit, nullptr, &reply), 0);
    const uint32_t limit = static_cast<ndmp_kdn_device_xfer_limit_reply *>(reply)->limit;
    ndmpFreeMessage(dma.conn());
    EXPECT_GT(limit, 65536u);
    EXPECT_EQ(read(dma, limit + 1), NDMP_ILLEGAL_ARGS_ERR);

    const std::string a = pattern(65536, 'a'), b = pattern(70000, 'b');
    uint32_t count = 0;
    ASSERT_EQ(write(dma, a, &count), NDMP_NO_ERR);
    EXPECT_EQ(count, a.size());
    ASSERT_EQ(mtio(dma, kEof, 1), NDMP_NO_ERR);
    ASSERT_EQ(write(dma, b), NDMP_NO_ERR);
    // The motion writes the mark that ends the second file first.
    ASSERT_EQ(mtio(dma, kRew, 1), NDMP_NO_ERR);
    std::string got;
    ASSERT_EQ(read(dma, 65536, &got), NDMP_NO_ERR);
    EXPECT_TRUE(got == a);
    EXPECT_EQ(read(dma, 65536), 12u) << "the file mark";
    EXPECT_EQ(read(dma, 65536), 12u) << "still before it";
    uint32_t resid = 9;
    ASSERT_EQ(mtio(dma, kFsf, 1, &resid), NDMP_NO_ERR);
    EXPECT_EQ(resid, 0u);
    ASSERT_EQ(read(dma, 80000, &got), NDMP_NO_ERR);
    EXPECT_TRUE(got == b);
    EXPECT_EQ(read(dma, 80000), 12u) << "the mark the rewind wrote";
    EXPECT_EQ(mtio(dma, kDebug, 1), NDMP_NO_ERR);

    // A third file, ended by the close.
    ASSERT_EQ(mtio(dma, kFsf, 1), NDMP_NO_ERR);
    ASSERT_EQ(write(dma, a), NDMP_NO_ERR);
    ASSERT_EQ(close(dma), NDMP_NO_ERR);
    EXPECT_EQ(read(dma, 10), NDMP_DEV_NOT_OPEN_ERR);
    ASSERT_EQ(open(dma, drive_dir, 0), NDMP_NO_ERR);
    EXPECT_EQ(mtio(dma, kEof, 1), 11u) << "a mark on a tape opened for reading";
    ASSERT_EQ(mtio(dma, kRew, 1), NDMP_NO_ERR);
    ASSERT_EQ(mtio(dma, kFsf, 3, &resid), NDMP_NO_ERR);
    EXPECT_EQ(resid, 0u) << "three marks: EOF, the rewind's, the close's";
    EXPECT_EQ(write(dma, a), NDMP_PERMISSION_ERR);
    ASSERT_EQ(close(dma), NDMP_NO_ERR);
}

TEST_F(NdmpdTape, VersionsDiffer)
{
    start();
    {
        Dma dma;
        login(dma, 3);
        ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
        EXPECT_EQ(write(dma, ""), NDMP_ILLEGAL_ARGS_ERR);
        void *reply = nullptr;
        ASSERT_EQ(dma.request(kTapeMsgState, nullptr, &reply), 0);
        auto *state = static_cast<ndmp_tape_get_state_reply_v3 *>(reply);
        EXPECT_EQ(state->error, NDMP_NO_ERR);
        EXPECT_EQ(state->invalid, 0x52u);
        ndmpFreeMessage(dma.conn());
        ASSERT_EQ(close(dma), NDMP_NO_ERR);
    }
}

// A tape of 1 MB: writes meet early warning, and later ones are refused
// until the tape moves toward its beginning.
TEST_F(NdmpdTape, EarlyWarningUntilARewind)
{
    ASSERT_NO_FATAL_FAILURE(load_blank_tape("T2", 1));
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    const std::string record = pattern(65536, 'w');
    uint32_t error = NDMP_NO_ERR;
    int written = 0;
    for (; written < 64 && error == NDMP_NO_ERR; ++written)
        error = write(dma, record);
    EXPECT_EQ(error, 13u) << written;
    EXPECT_EQ(write(dma, record), 13u);
    ASSERT_EQ(mtio(dma, kRew, 1), NDMP_NO_ERR);
    EXPECT_EQ(write(dma, record), NDMP_NO_ERR);
}

// The drive reports no tape to the unload that took it out: the unload is
// done. The mark ending what was written lands first.
TEST_F(NdmpdTape, UnloadAnswersSuccessAndLeavesTheDriveEmpty)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    const std::string a = pattern(65536, 'u');
    ASSERT_EQ(write(dma, a), NDMP_NO_ERR);
    ASSERT_EQ(mtio(dma, kOff, 1), NDMP_NO_ERR) << mover_log();
    struct stat st {
    };
    EXPECT_NE(stat((lib_dir + "/dte1").c_str(), &st), 0) << "the drive still names a tape";
    EXPECT_EQ(mtio(dma, kRew, 1), NDMPD_NO_TAPE_LOADED_ERR);
    ASSERT_EQ(close(dma), NDMP_NO_ERR);
    EXPECT_EQ(open(dma, drive_dir, 0), NDMPD_NO_TAPE_LOADED_ERR);

    int err = 0;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err)) << err;
    ASSERT_EQ(open(dma, drive_dir, 0), NDMP_NO_ERR);
    std::string got;
    ASSERT_EQ(read(dma, 65536, &got), NDMP_NO_ERR);
    EXPECT_TRUE(got == a);
    EXPECT_EQ(read(dma, 65536), 12u) << "the mark written before the unload";
    ASSERT_EQ(close(dma), NDMP_NO_ERR);
}

// The process ids of the children of pid started with "-c <mode>" (any
// when mode is 0).
std::vector<int> children(int pid, char mode = 0)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> out;
    for (int child; in >> child;) {
        const std::string cmd = kd_test::read_file("/proc/" + std::to_string(child) + "/cmdline");
        if (mode == 0 || cmd.find(std::string("-c\0", 3) + mode) != std::string::npos)
            out.push_back(child);
    }
    return out;
}

// The names of the service areas a process made. A server killed by an
// earlier test leaves its areas behind, and its pid comes round again: a
// test counts only the names that were not there when its server started.
std::set<std::string> area_names(int pid)
{
    std::set<std::string> names;
    DIR *d = opendir("/dev/shm");
    if (d == nullptr) return names;
    const std::string prefix = "kdndmpd_" + std::to_string(pid) + "_";
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.insert(e->d_name);
    closedir(d);
    return names;
}

int areas_of(int pid, const std::set<std::string> &stale)
{
    int n = 0;
    for (const std::string &name : area_names(pid))
        if (stale.count(name) == 0) ++n;
    return n;
}

using kd_test::within;

// The data service comes up beside the mover (a DMA that moves data through
// the session connects it later), each with its area.
TEST_F(NdmpdTape, OneMoverProcessPerSessionEndingWithIt)
{
    start({"-d", "-d", "-t", "-T", "-m"});
    const std::set<std::string> stale = area_names(server.pid());
    std::vector<int> kids;
    {
        Dma dma;
        login(dma);
        ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
        // A child shows from its fork, its program's words only from its
        // exec: each is looked for until it runs as what it was started for.
        auto running_as = [&](char mode) {
            return within(std::chrono::seconds(30),
                          [&] { return children(server.pid(), mode).size() == 1u; });
        };
        EXPECT_TRUE(running_as('2'));
        EXPECT_EQ(areas_of(server.pid(), stale), 1);
        // Sizing the records starts the data service ahead.
        ndmp_mover_set_record_size_request size{10240};
        ASSERT_EQ(dma.body_error(kTapeRecordSize, &size), NDMP_NO_ERR) << mover_log();
        kids = children(server.pid());
        ASSERT_EQ(kids.size(), 2u);
        EXPECT_TRUE(running_as('1'));
        EXPECT_EQ(areas_of(server.pid(), stale), 2);
        const std::string log = inst.log();
        EXPECT_NE(log.find("service startup cmdline is kdndmpd -i \"kdndmpd_"), std::string::npos)
            << log;
        EXPECT_NE(log.find("\" -c 2 -S 65537 -t -T -m"), std::string::npos) << log;
        // A second open does not start another.
        EXPECT_EQ(open(dma, drive_dir, 1), NDMP_DEVICE_OPENED_ERR);
        EXPECT_EQ(children(server.pid()), kids);
    }
    // The connection closed: the session ends its services and their areas.
    for (int kid : kids)
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return kill(kid, 0) != 0; }));
    EXPECT_TRUE(
        within(std::chrono::seconds(30), [&] { return areas_of(server.pid(), stale) == 0; }));
}

TEST_F(NdmpdTape, AKilledMoverIsReportedAndItsRequestsFail)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    std::vector<int> kids = children(server.pid(), '2');
    ASSERT_EQ(kids.size(), 1u);
    ASSERT_EQ(kill(kids[0], SIGKILL), 0);
    size_t before = dma.posts().size();
    bool halted = false;
    for (int i = 0; i < 50 && !halted; ++i) {
        dma.wait_posts(before + 1);
        for (const kd_test::DmaPost &p : dma.posts())
            if (p.code == 0x503 && p.reason == 3) halted = true;
    }
    EXPECT_TRUE(halted);
    void *reply = nullptr;
    ASSERT_EQ(dma.request(kTapeMsgState, nullptr, &reply), 0);
    EXPECT_EQ(static_cast<ndmp_tape_get_state_reply *>(reply)->error, 20u);
    ndmpFreeMessage(dma.conn());
    dma.wait_posts(dma.posts().size() + 1);
    EXPECT_TRUE(logged(dma, "trouble waiting for reply from service"));
}

// Another maker's DMA tests the tape requests its own way, and the wire
// between them holds no frame the dissector finds malformed or in error.
TEST_F(NdmpdTape, AnotherDmasTapeTestPasses)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    start();
    kd_test::NdmpRelay relay(server.port());
    const std::string root_dir = kd_test::ndmjob_root();
    kd_test::ProgramResult r = kd_test::run_program(
        "/usr/bin/env",
        {"LD_LIBRARY_PATH=" + root_dir + "/usr/lib/x86_64-linux-gnu/amanda",
         root_dir + "/usr/lib/amanda/ndmjob", "-o", "test-tape", "-o", "no-time-stamps", "-T",
         "127.0.0.1:" + std::to_string(relay.port()) + "/4t,backup,right-pw", "-f", drive_dir});
    ASSERT_TRUE(r.finished) << r.output;
    // Its later groups expect another server's ways; these two pass on it
    // as on its own daemon.
    for (const char *group : {"T-OC", "T-BGS"})
        EXPECT_NE(r.output.find(std::string("Test ") + group + " Passed"), std::string::npos)
            << group << "\n"
            << r.output;
    relay.finish();
    if (!kd_test::dissector_missing().empty()) return;
    bool ok = false;
    const std::string bad = kd_test::dissect(
        relay.text2pcap_dump(), 40002, "_ws.malformed || _ws.expert.severity==error", {}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(bad, "") << bad;
}

// At version 4 a close that failed leaves the tape open; the close after it
// is forced: it answers success and the tape is closed.
TEST_F(NdmpdTape, ACloseAfterAFailedCloseIsForced)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(write(dma, pattern(65536, 'f')), NDMP_NO_ERR);
    // The tape's files go: the mark the close writes first cannot land.
    ASSERT_EQ(std::system(("rm -rf '" + lib_dir + "/T1'").c_str()), 0);
    EXPECT_NE(close(dma), NDMP_NO_ERR);
    // (any other tape request between them would make the next close a
    // plain one again)
    EXPECT_EQ(close(dma), NDMP_NO_ERR);
    EXPECT_EQ(read(dma, 10), NDMP_DEV_NOT_OPEN_ERR);
}

class NdmpdTapeEncryption : public NdmpdTape
{
  protected:
    void SetUp() override
    {
        drive_extra = 0x4000000; // the drive enciphers
        tape_media = 0x4;        // the tape takes it
        NdmpdTape::SetUp();
    }
};

// The key as a DMA sends it for a backup: SECURITY PROTOCOL OUT through
// TAPE_EXECUTE_CDB. The drive then enciphers what it writes and deciphers
// it back; the key shows in no log.
TEST_F(NdmpdTapeEncryption, SecurityProtocolOutTurnsTheDrivesEncryptionOn)
{
    start({"-d", "-d"});
    Dma dma;
    login(dma);
    ASSERT_EQ(open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(mtio(dma, kDebug, 7), NDMP_NO_ERR);
    const std::string key = "KEYBYTES-0123456789abcdefghijklm";
    ASSERT_EQ(key.size(), 32u);
    std::string page(52, '\0');
    page[1] = 0x10;
    page[3] = 48;
    page[4] = 0x20;
    page[5] = 0x04;
    page[6] = 2;
    page[7] = 3;
    page[8] = 1;
    page[19] = 32;
    page.replace(20, 32, key);
    std::string cdb("\xB5\x20\x00\x10\0\0\0\0\x00\x34\0\0", 12);
    ndmp_execute_cdb_request req{2, 10000, 0, 12, cdb.data(), 52, page.data()};
    void *reply = nullptr;
    ASSERT_EQ(dma.request(0x307, &req, &reply), 0);
    auto *r = static_cast<ndmp_execute_cdb_reply *>(reply);
    EXPECT_EQ(r->error, NDMP_NO_ERR);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->dataout_len, 52u);
    ndmpFreeMessage(dma.conn());

    std::string plain;
    while (plain.size() < 65536)
        plain += "PLAINTEXT-MARKER";
    ASSERT_EQ(write(dma, plain), NDMP_NO_ERR);
    ASSERT_EQ(mtio(dma, kRew, 1), NDMP_NO_ERR);
    std::string got;
    ASSERT_EQ(read(dma, 65536, &got), NDMP_NO_ERR);
    EXPECT_TRUE(got == plain);
    ASSERT_EQ(close(dma), NDMP_NO_ERR);

    int segments = 0;
    DIR *d = opendir((lib_dir + "/T1").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ++segments;
        const std::string bytes = kd_test::read_file(lib_dir + "/T1/" + name);
        EXPECT_EQ(bytes.find("PLAINTEXT-MARKER"), std::string::npos) << name;
    }
    closedir(d);
    EXPECT_GT(segments, 0);
    for (const std::string &log : {inst.log(), mover_log()})
        EXPECT_EQ(log.find("KEYBYTES"), std::string::npos);
    for (const kd_test::DmaPost &p : dma.posts())
        EXPECT_EQ(p.text.find("KEYBYTES"), std::string::npos) << p.text;
}

TEST_F(NdmpdTape, AServiceWithoutItsAreaExitsNonZero)
{
    kd_test::ProgramResult r =
        kd_test::run_program(KDNDMPD_PROGRAM, {"-c", "2", "-i", "kdndmpd_no_such_area"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == NDMPD_EXIT_NO_SERVICE) << r.output;
}

} // namespace
