// kd over a fake sysfs tree and scripted sg calls: opening link names, the
// capabilities, and the execute control's checks, logical unit, data phase
// and kept sense.
#include "driver/kd/kd.h"
#include "driver/names/names.h"
#include "driver/testsupport/fake_devices.h"
#include "driver/testsupport/fake_sg.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <thread>

namespace
{

using kd_test::FakeSg;
using kd_test::SgAnswer;

// Builds 32 bytes of fixed-format sense: the key in byte 2, the code and its qualifier in bytes 12
// and 13.
std::vector<unsigned char> sense_bytes(int key, int asc, int ascq)
{
    std::vector<unsigned char> s(32, 0);
    s[0] = 0x70;
    s[2] = static_cast<unsigned char>(key);
    // The additional length counts the bytes after byte 7, so 24 + 8 gives the 32 bytes of the
    // vector.
    s[7] = 24;
    s[12] = static_cast<unsigned char>(asc);
    s[13] = static_cast<unsigned char>(ascq);
    for (size_t i = 18; i < s.size(); ++i)
        s[i] = static_cast<unsigned char>(i); // told apart from zeros
    return s;
}

class Kd : public ::testing::Test
{
  protected:
    // Declared before host: members are built in order of declaration, and host takes its path
    // from dir.
    kd_test::ScratchDir dir;
    kd_test::FakeHost host{dir.path()};
    FakeSg &sg = FakeSg::get();

    void SetUp() override
    {
        FakeSg::install();
        // Unit 1, so the logical unit shows in CDB byte 1.
        host.add({"1:0:2:1", 1, "sg3", "VNDR", "T1", "S9", "", ""});
        // The result is not looked at. Without the folder the symlink below fails, and its
        // assertion stops the test.
        mkdir(host.run().c_str(), 0755);
        ASSERT_EQ(symlink("/dev/sg3", (host.run() + "/kdt0").c_str()), 0);
    }

    // ASSERT macros need a function that returns void, so a failed open is recorded with EXPECT
    // and the test goes on with whatever h holds, -1 unless kd__open wrote to it.
    int open(const char *name = "//./kdt0")
    {
        int h = -1, err = 0;
        EXPECT_TRUE(kd__open(name, O_RDWR, &h, &err)) << std::hex << err;
        return h;
    }

    // Builds a valid record that a test then bends. The CDB is copied without a bound, so the list
    // must fit r.cdb. The data pointer travels as an integer, so the buffer must outlive the call
    // that uses the record.
    static kd_exec_record record(std::initializer_list<unsigned char> cdb, void *data = nullptr,
                                 uint32_t length = 0, bool out = false)
    {
        kd_exec_record r{};
        r.size = KD_EXEC_SIZE;
        std::copy(cdb.begin(), cdb.end(), r.cdb);
        r.cdb_len = static_cast<uint8_t>(cdb.size());
        r.direction = out ? 1 : 0;
        r.timeout = 30;
        // Byte 1 of the CDB goes out as the test wrote it; the logical unit test clears this to
        // see the unit put in.
        r.keep_byte1 = 1;
        r.data_length = length;
        r.data_address = reinterpret_cast<uintptr_t>(data);
        return r;
    }

    // The record is passed as the input buffer and there is no output buffer: the driver writes
    // its results back into r. A record used twice therefore goes in the second time with the
    // fields the first call left in it.
    int exec(int h, kd_exec_record &r, int *err)
    {
        return kd__ioctl(h, KD_IOCTL_EXECUTE, &r, sizeof r, nullptr, 0, nullptr, err);
    }
};

TEST_F(Kd, OpensOnlyLinksToSgNodes)
{
    int h = open();
    // The node that gets opened is the link's target, not the path of the link.
    EXPECT_EQ(sg.opened.back(), "/dev/sg3");
    int err = 0;
    EXPECT_TRUE(kd__close(h, &err));
    // The first close ends the handle, so closing the same number again is an invalid parameter.
    EXPECT_FALSE(kd__close(h, &err));
    EXPECT_EQ(err, KD_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(symlink("/etc/passwd", (host.run() + "/kdt1").c_str()), 0);
    ASSERT_EQ(symlink("../kdt0", (host.run() + "/kdl0").c_str()), 0);
    // Two links with targets that are not sg nodes, a link that does not exist, a name that is no
    // link name, a path behind a good name, and a missing and a wrong prefix. The caller sees the
    // same "not found" for each of them.
    for (const char *bad : {"//./kdt1", "//./kdl0", "//./kdt7", "//./sg3", "//./kdt0/..", "kdt0",
                            "//x/kdt0"}) {
        int g = -1;
        EXPECT_FALSE(kd__open(bad, O_RDWR, &g, &err)) << bad;
        EXPECT_EQ(err, 0x10000000 + ENOENT) << bad;
    }
    // The backslash form of the prefix names the same link as the slash form.
    EXPECT_TRUE(kd__open("\\\\.\\kdt0", O_RDONLY, &h, &err)) << std::hex << err;
}

TEST_F(Kd, Capabilities)
{
    // The expected pages are one less than the scatter entries, but not below 0, and the transfer
    // is pages * 4096, held between 4096 and max_request. 17 entries give 16 pages and 65536
    // bytes; 0 entries give 0 pages and still 4096 bytes; 2048 entries give 2047 pages, or 8384512
    // bytes, cut to 1048576.
    struct Case {
        int entries, max_request;
        uint32_t pages, max_xfer;
    } cases[] = {{17, 1024 * 1024, 16, 65536}, {0, 1024 * 1024, 0, 4096}, {2048, 1024 * 1024, 2047, 1024 * 1024}};
    for (const Case &c : cases) {
        // Both limits are set before the open, so a case holds whether the driver reads them at
        // the open or at the control call.
        sg.sg_entries = c.entries;
        sg.max_request = c.max_request;
        int h = open();
        kd_caps_record caps{};
        caps.size = KD_CAPS_SIZE;
        int returned = 0, err = 0;
        ASSERT_TRUE(kd__ioctl(h, KD_IOCTL_XFER_CAPS, nullptr, 0, &caps, sizeof caps, &returned, &err));
        EXPECT_EQ(returned, KD_CAPS_SIZE);
        EXPECT_EQ(caps.max_phys_pages, c.pages) << c.entries;
        EXPECT_EQ(caps.max_xfer_len, c.max_xfer) << c.entries;
        EXPECT_EQ(caps.align_mask, 0u);
        EXPECT_EQ(caps.port, 1);
        EXPECT_EQ(caps.target, 2);
        EXPECT_EQ(caps.lun, 1);
        // The text fields are padded with spaces to their full width, so they are compared by
        // length and not as terminated strings.
        EXPECT_EQ(std::string(caps.vendor, 8), "VNDR    ");
        EXPECT_EQ(std::string(caps.product, 16), "T1              ");
        EXPECT_EQ(std::string(caps.revision, 4), "0001");
        EXPECT_EQ(caps.zero, 0);
        kd__close(h, &err);
    }
    int h = open();
    unsigned char big[64] = {};
    // In each pair the buffer length and the size word disagree: 48 bytes that claim 49, 49 that
    // claim 48, 64 that claim 50. A larger buffer does not excuse a wrong size word.
    struct Bad {
        int length;
        uint32_t size;
    } bad[] = {{48, 49}, {49, 48}, {64, 50}};
    for (const Bad &b : bad) {
        std::memcpy(big, &b.size, 4);
        int err = 0;
        EXPECT_FALSE(kd__ioctl(h, KD_IOCTL_XFER_CAPS, nullptr, 0, big, b.length, nullptr, &err));
        EXPECT_EQ(err, KD_STATUS_INVALID_PARAMETER);
    }
    int err = 0;
    // An unknown control code has a status of its own, apart from that of a bad record.
    EXPECT_FALSE(kd__ioctl(h, 0x9C4021C3u, nullptr, 0, big, 64, nullptr, &err));
    EXPECT_EQ(err, KD_STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Kd, ExecuteChecksAndDataPhase)
{
    // Set low so that the case of 64 KiB + 1 lies above it. The buffer of 128 KiB also holds the
    // mid-page case, which ends at 2048 + 65536 = 67584.
    sg.max_request = 64 * 1024;
    int h = open();
    std::vector<unsigned char> buf(128 * 1024);
    // call_err is the error of the call and status the one written into the record: a refused
    // record reports in both, each with its own code. length is what the record must hold after
    // the call, and also what sg must have been asked for.
    struct Case {
        const char *what;
        kd_exec_record r;
        int call_err;
        uint32_t status;
        bool sent;
        int direction;
        uint32_t length;
    } cases[] = {
        {"cdb length 17", [] { auto r = record({0x00}); r.cdb_len = 17; return r; }(),
         KD_STATUS_INVALID_PARAMETER, KD_DRV_INVALID_PARAMETER, false, 0, 0},
        {"size word 44", [] { auto r = record({0x00}); r.size = 44; return r; }(),
         KD_STATUS_INVALID_PARAMETER, KD_DRV_INVALID_PARAMETER, false, 0, 0},
        // The queue's largest request is no limit: the kernel says what is.
        {"above the queue's largest request", record({0x08, 0, 0, 0, 0, 0}, buf.data(), 64 * 1024 + 1), 0,
         0, true, SG_DXFER_FROM_DEV, 64 * 1024 + 1},
        {"max xfer from mid-page", record({0x08, 0, 0, 0, 0, 0}, buf.data() + 2048, 64 * 1024), 0, 0,
         true, SG_DXFER_FROM_DEV, 64 * 1024},
        {"length 0 with an address", record({0x0A, 0, 0, 0, 0, 0}, buf.data(), 0, true), 0, 0, true,
         SG_DXFER_NONE, 0},
        {"address 0 with a length", record({0x0A, 0, 0, 0, 0, 0}, nullptr, 512, true), 0, 0, true,
         SG_DXFER_NONE, 0},
        {"data out", record({0x0A, 0, 0, 2, 0, 0}, buf.data(), 1024, true), 0, 0, true,
         SG_DXFER_TO_DEV, 1024},
    };
    // Not const, because exec writes the outcome into c.r.
    for (Case &c : cases) {
        sg.sent.clear();
        int err = 0;
        EXPECT_EQ(exec(h, c.r, &err), c.call_err == 0 ? 1 : 0) << c.what;
        EXPECT_EQ(err, c.call_err) << c.what;
        EXPECT_EQ(c.r.status, c.status) << c.what;
        ASSERT_EQ(sg.sent.size(), c.sent ? 1u : 0u) << c.what;
        // Read after the call, so this is the driver's answer and not the request: the case with
        // address 0 goes in with 512 and comes back with 0.
        EXPECT_EQ(c.r.data_length, c.length) << c.what;
        if (c.sent) {
            EXPECT_EQ(sg.sent[0].direction, c.direction) << c.what;
            EXPECT_EQ(sg.sent[0].length, c.length) << c.what;
            EXPECT_EQ(c.r.request_status, KD_RS_SUCCESS) << c.what;
        }
    }
    // A transfer the kernel refuses (EINVAL, ENOMEM) is too large for the
    // device: the driver's status, not a failed call. Without data the same
    // errors are the system's.
    for (int e : {EINVAL, ENOMEM}) {
        sg.fail_errno = e;
        for (bool data : {true, false}) {
            kd_exec_record q = data ? record({0x08, 0, 0, 0, 0, 0}, buf.data(), 4096) : record({0x00});
            int err = 0;
            EXPECT_EQ(exec(h, q, &err), data ? 1 : 0) << e;
            // With data the call succeeds and the record carries the limit status. Without data
            // the record carries 0x10000000 + errno, for EINVAL (22) 0x10000016.
            EXPECT_EQ(q.status, data ? uint32_t(KD_DRV_XFER_LIMITS) : 0x10000000u + e) << e;
            EXPECT_EQ(q.data_length, 0u) << e;
        }
    }
    // A failed sg call: the status is the system error, the call fails.
    sg.fail_errno = EIO;
    kd_exec_record r = record({0x00});
    int err = 0;
    EXPECT_FALSE(exec(h, r, &err));
    EXPECT_EQ(err, 0x10000000 + EIO);
    EXPECT_EQ(r.status, 0x10000000u + EIO);
    // sg refers to what FakeSg::get() hands out and is no object of this fixture, so the failure
    // is switched off before the test ends.
    sg.fail_errno = 0;
}

TEST_F(Kd, LogicalUnitGoesIntoByteOneUnlessKept)
{
    int h = open();
    // Unit 1 goes into the top three bits of byte 1 and the low five bits stay: (0xFF & 0x1F) | (1
    // << 5) = 0x3F. With keep_byte1 set, 0xFF goes out unchanged.
    for (auto [keep, sent] : {std::pair{0, 0x3F}, {1, 0xFF}}) {
        sg.sent.clear();
        kd_exec_record r = record({0x01, 0xFF, 0, 0, 0, 0});
        r.keep_byte1 = static_cast<uint8_t>(keep);
        int err = 0;
        ASSERT_TRUE(exec(h, r, &err));
        ASSERT_EQ(sg.sent.size(), 1u);
        EXPECT_EQ(sg.sent[0].cdb[1], sent) << keep;
    }
}

TEST_F(Kd, StatusesOfTheKernel)
{
    int h = open();
    // A host status or a SCSI status alone decides each row. Busy shows the difference: from the
    // host it gives KD_RS_BUSY, from the device KD_RS_ERROR, both with KD_DRV_BUSY. Sense that
    // came along adds KD_RS_SENSE_VALID.
    struct Case {
        int host, scsi;
        uint32_t status;
        uint8_t rs;
    } cases[] = {{0x03, 0, KD_DRV_TIMEOUT, KD_RS_TIMEOUT},   {0x02, 0, KD_DRV_BUSY, KD_RS_BUSY},
                 {0x01, 0, KD_DRV_NOT_CONNECTED, KD_RS_NOT_PRESENT}, {0x08, 0, KD_DRV_BUS_RESET, KD_RS_RESET},
                 {0x07, 0, KD_DRV_DEVICE_ERROR, KD_RS_INTERNAL}, {0, 0x08, KD_DRV_BUSY, KD_RS_ERROR},
                 {0, 0x02, KD_DRV_DEVICE_ERROR, KD_RS_ERROR | KD_RS_SENSE_VALID}};
    for (const Case &c : cases) {
        SgAnswer a;
        a.host_status = c.host;
        a.status = c.scsi;
        if (c.scsi == 2) a.sense = sense_bytes(5, 0x20, 0);
        sg.answers.push_back(a);
        kd_exec_record r = record({0x00});
        int err = 0;
        // The call itself succeeds in each row; what went wrong is found in the record alone.
        ASSERT_TRUE(exec(h, r, &err));
        EXPECT_EQ(r.status, c.status) << c.host << " " << c.scsi;
        EXPECT_EQ(r.request_status, c.rs) << c.host << " " << c.scsi;
        EXPECT_EQ(r.scsi_status, c.scsi);
    }
}

TEST_F(Kd, SenseIsKeptForTheNextRequestSense)
{
    int h = open();
    unsigned char data[512];
    SgAnswer check;
    check.status = 0x02;
    check.sense = sense_bytes(3, 0x11, 0x00);
    sg.answers.push_back(check);
    kd_exec_record read = record({0x08, 0, 0, 1, 0, 0}, data, sizeof data);
    int err = 0;
    ASSERT_TRUE(exec(h, read, &err));
    EXPECT_EQ(read.scsi_status, 0x02);
    // Answered from the kept sense: 18 bytes, not sent.
    sg.sent.clear();
    unsigned char sense[18];
    // Filled with a value the sense does not hold in these places, so bytes the driver left
    // unwritten would show in the comparison.
    std::memset(sense, 0xEE, sizeof sense);
    kd_exec_record rs = record({0x03, 0, 0, 0, 18, 0}, sense, sizeof sense);
    // Preset so that the 0 expected below proves the driver wrote the field, although no command
    // was sent.
    rs.scsi_status = 0x55;
    ASSERT_TRUE(exec(h, rs, &err));
    EXPECT_TRUE(sg.sent.empty());
    // Of the 32 bytes that were kept, the 18 the record has room for are compared.
    EXPECT_EQ(0, std::memcmp(sense, check.sense.data(), sizeof sense));
    EXPECT_EQ(rs.status, 0u);
    EXPECT_EQ(rs.scsi_status, 0);
    EXPECT_EQ(rs.request_status, KD_RS_SUCCESS);
    EXPECT_EQ(rs.data_length, 18u);
    // Without data it reaches the device.
    kd_exec_record bare = record({0x03, 0, 0, 0, 0, 0});
    ASSERT_TRUE(exec(h, bare, &err));
    ASSERT_EQ(sg.sent.size(), 1u);
    EXPECT_EQ(sg.sent[0].cdb[0], 0x03);
    // A command that ends well, with data or without, leaves zeros.
    kd_exec_record tur = record({0x00, 0, 0, 0, 0, 0});
    // Each round first brings in fresh sense with key 3 and code 0x11, then runs a command with no
    // scripted answer, which ends well. The REQUEST SENSE after it must read 0 in both places, or
    // the old error would be reported again.
    for (kd_exec_record *good : {&read, &tur}) {
        sg.answers.push_back(check);
        ASSERT_TRUE(exec(h, read, &err));
        ASSERT_TRUE(exec(h, *good, &err));
        EXPECT_EQ(good->status, 0u);
        ASSERT_TRUE(exec(h, rs, &err));
        EXPECT_EQ(sense[2], 0);
        EXPECT_EQ(sense[12], 0);
    }
    // A check condition that came without its sense: the device still has
    // it, so REQUEST SENSE goes there, once.
    SgAnswer bare_check;
    bare_check.status = 0x02;
    sg.answers.push_back(bare_check);
    ASSERT_TRUE(exec(h, tur, &err));
    sg.sent.clear();
    // The first request goes to the device and ends well; the second is answered without it, which
    // leaves one command in sent.
    ASSERT_TRUE(exec(h, rs, &err));
    ASSERT_TRUE(exec(h, rs, &err));
    EXPECT_EQ(sg.sent.size(), 1u);
}

TEST_F(Kd, UnknownAddressAndWaitingCommands)
{
    // A link to a node that sysfs does not show: no address to put in
    // byte 1.
    ASSERT_EQ(symlink("/dev/sg9", (host.run() + "/kdt5").c_str()), 0);
    // The open succeeds, as the link and its target are in order; the missing address is noticed
    // at the first command. That command is refused even though the record asks to keep byte 1.
    int h = open("//./kdt5"), err = 0;
    kd_exec_record r = record({0x00});
    EXPECT_FALSE(exec(h, r, &err));
    EXPECT_EQ(err, KD_STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(r.status, KD_DRV_NO_SUCH_DEVICE);
    // Commands of several threads on handles of one device: one at a time.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread has a handle of its own, so a lock held per handle would not keep the 4
            // * 200 commands apart.
            int g = open();
            int e = 0;
            for (int i = 0; i < 200; ++i) {
                kd_exec_record x = record({0x00});
                exec(g, x, &e);
            }
            kd__close(g, &e);
        });
    // The threads use the fixture by reference, so they must end before the count is read and the
    // test returns.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(sg.most_in_flight.load(), 1);
}

TEST_F(Kd, MutatedRecordsGiveAStatus)
{
    int h = open();
    // A fixed seed makes each run draw the same records, so a failure can be repeated.
    std::mt19937_64 rng(80);
    std::vector<unsigned char> buf(8192);
    for (int i = 0; i < 3000; ++i) {
        unsigned char raw[KD_EXEC_SIZE];
        for (unsigned char &b : raw)
            b = static_cast<unsigned char>(rng());
        kd_exec_record r;
        std::memcpy(&r, raw, sizeof r);
        // Three records in four get the right size word; with random ones nearly all would stop at
        // that check and not reach the later ones.
        if (rng() % 4 != 0) r.size = KD_EXEC_SIZE;
        // Half of the records get a CDB length of 0 to 16, below the 17 that is refused.
        if (rng() % 2 == 0) r.cdb_len = static_cast<uint8_t>(r.cdb_len % 17);
        switch (rng() % 4) {
        case 0: // a wild address
            break;
        case 1: { // inside the buffer
            // The range stays inside buf: an offset of 8191 leaves a length of 0 or 1.
            size_t at = rng() % buf.size();
            r.data_address = reinterpret_cast<uintptr_t>(buf.data() + at);
            r.data_length = static_cast<uint32_t>(rng() % (buf.size() - at + 1));
            break;
        }
        case 2:
            // Page-aligned addresses from 0 to 61440, with the random length left in place.
            r.data_address = 4096 * (rng() % 16);
            break;
        default:
            r.data_address = 0;
        }
        int err = 0;
        int ok = exec(h, r, &err);
        // The result and the error must agree: success leaves err at 0 and failure sets it. The
        // record's own status is not checked here.
        EXPECT_TRUE(ok ? err == 0 : err != 0);
    }
}

} // namespace
