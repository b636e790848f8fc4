// The virtual provider and the virtual tape drive, driven through the
// device layer as a program drives a real drive.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

using kd_test::Bytes;

class VirtualTape : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        drive = make_drive(1, 0, "VSN123");
    }

    // Writes one block of n bytes filled with fill.
    int write(int h, int n, unsigned char fill = 0x5A)
    {
        Bytes b(size_t(n), fill);
        return raw(h, WST_RAW_OUT, {0x0A, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, b.data(), n);
    }
    int read(int h, Bytes &b, int n, wst_status *st = nullptr)
    {
        b.assign(size_t(n), 0);
        return raw(h, WST_RAW_IN, {0x08, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, b.data(), n, st);
    }
    static int filemarks(int h, int n) { return raw(h, WST_RAW_NONE, {0x10, 0, 0, 0, uint8_t(n)}); }
    static int space(int h, int code, int n)
    {
        return raw(h, WST_RAW_NONE, {0x11, uint8_t(code), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    }
    static int locate(int h, uint32_t block)
    {
        return raw(h, WST_RAW_NONE,
                   {0x2B, 0, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)});
    }
    static uint32_t position(int h)
    {
        unsigned char r[20] = {};
        raw(h, WST_RAW_IN, {0x34}, r, 20);
        return r[0] & 0x80 ? 0 : uint32_t(r[4]) << 24 | uint32_t(r[5]) << 16 | uint32_t(r[6]) << 8 | r[7];
    }
    std::string tape(const std::string &leaf) const { return lib_dir + "/T1/" + leaf; }
    // The runs of a segment control file.
    std::vector<std::pair<int32_t, int32_t>> runs(int seg) const
    {
        Bytes c = read_file(tape(std::to_string(seg) + ".ctl"));
        std::vector<std::pair<int32_t, int32_t>> out;
        if (c.size() < 48) return out;
        for (uint32_t i = 0; i + 1 < be32(c, 16); i += 2)
            out.push_back({int32_t(be32(c, 48 + 4 * i)), int32_t(be32(c, 52 + 4 * i))});
        return out;
    }

    std::string drive;
};

TEST_F(VirtualTape, InquiryIdentifiesTheTapeDriveAndChecksTheCommandBlock)
{
    make_tape("T1", 100);
    int h = open(drive);
    unsigned char r[255] = {};
    EXPECT_EQ(raw(h, WST_RAW_IN, {0x12, 0, 0, 0, 255}, r, 255), 0);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r + 8)), "Tervane");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r + 16), 4), "VT-1");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r + 32)), "1.1");
    unsigned char serial[64] = {};
    EXPECT_EQ(raw(h, WST_RAW_IN, {0x12, 1, 0x80, 0, 64}, serial, 64), 0);
    EXPECT_EQ(serial[3], 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(serial + 4)), "VSN123");

    struct Case {
        Bytes cdb;
        Sense want;
        int field, bit;
    } cases[] = {
        {{0xFF}, {5, 0x20, 0}, 0, 7},
        {{0x12, 0x02, 0, 0, 36}, {5, 0x24, 0}, 1, 1},
        {{0x12, 0x01, 0x83, 0, 36}, {5, 0x24, 0}, 2, 7},
        {{0x11, 0x04}, {5, 0x24, 0}, 1, 2},
        {{0x4D, 0, 0x02, 0, 0, 0, 0, 0, 72}, {5, 0x24, 0}, 2, 2},
    };
    for (const Case &c : cases) {
        unsigned char buf[64];
        EXPECT_NE(raw(h, WST_RAW_IN, c.cdb, buf, 64), 0) << int(c.cdb[0]);
        Bytes s = sense(h);
        EXPECT_EQ(key_of(s), c.want) << int(c.cdb[0]);
        EXPECT_EQ(s[15] & 0xC0, 0xC0);
        EXPECT_EQ(sks_of(s), std::make_pair(c.field, c.bit)) << int(c.cdb[0]);
        expect_sg3_reads_field(s, c.field, c.bit);
    }
    int err = 0;
    EXPECT_TRUE(wst__close(h, &err)) << std::hex << err;
}

TEST_F(VirtualTape, InquiryLengthsFollowTheAllocation)
{
    make_tape("T1", 100);
    // A drive with an empty serial number.
    std::string other = make_drive(2);
    int h = open(other);
    struct Case {
        Bytes cdb;
        int returned;
    } cases[] = {
        {{0x12, 0, 0, 0, 36}, 36},
        {{0x12, 0, 0, 0, 255}, 56},
        {{0x12, 1, 0x80, 0, 255}, 5},
        {{0x12, 1, 0x00, 0, 255}, 6},
    };
    for (const Case &c : cases) {
        unsigned char r[256];
        std::memset(r, 0xEE, sizeof r);
        ASSERT_EQ(raw(h, WST_RAW_IN, c.cdb, r, 255), 0);
        EXPECT_EQ(r[c.returned - 1] == 0xEE, false);
        EXPECT_EQ(r[c.returned], 0xEE) << c.returned;
    }
    int err = 0;
    wst__close(h, &err);
}

TEST_F(VirtualTape, HandlesAreCountedAndNamesResolvedPerHost)
{
    make_tape("T1", 100);
    int err = 0;
    int h = -1;
    ASSERT_TRUE(rvd__wst_open(drive.c_str(), O_RDWR, &h, &err)) << std::hex << err;
    int again = -1;
    EXPECT_FALSE(rvd__wst_open(drive.c_str(), O_RDWR, &again, &err));
    EXPECT_EQ(err, RVD_ERR_ALREADY_OPEN);
    std::vector<int> more;
    for (int i = 2; i <= 8; ++i) {
        std::string d = make_drive(i);
        int x = -1;
        ASSERT_TRUE(rvd__wst_open(d.c_str(), O_RDWR, &x, &err)) << i << " " << std::hex << err;
        more.push_back(x);
    }
    std::string ninth = make_drive(9);
    EXPECT_FALSE(rvd__wst_open(ninth.c_str(), O_RDWR, &again, &err));
    EXPECT_EQ(err, RVD_ERR_TOO_MANY);
    for (int x : more)
        EXPECT_TRUE(rvd__wst_close(x, &err));
    EXPECT_TRUE(rvd__wst_close(h, &err));

    // Two objects with one attach point; one of another host; one that is
    // not virtual.
    uu_uuid elsewhere{};
    ASSERT_TRUE(uu__from_string(&elsewhere, "aaaaaaaa-0000-0000-0000-000000000009", &err));
    make_device("twin1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/twin", library, 10);
    make_device("twin2", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/twin", library, 11);
    make_device("far", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/far", library, 12, nullptr, &elsewhere);
    make_device("real", QDE_KIND_TAPE, root + "/real", library, 13);
    struct Case {
        std::string name;
        int err;
    } cases[] = {
        {root + "/nothing", RVD_ERR_NOT_RESOLVABLE},
        {root + "/twin", RVD_ERR_AMBIGUOUS},
        {root + "/far", RVD_ERR_NOT_RESOLVABLE},
        {root + "/real", RVD_ERR_NOT_VIRTUAL},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(rvd__wst_open(c.name.c_str(), O_RDWR, &again, &err)) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
    EXPECT_EQ(rvd__wst_test(drive.c_str(), &err), 1);
    EXPECT_EQ(rvd__wst_test((root + "/real").c_str(), &err), 0);
    for (int bad : {8, -1}) {
        unsigned char cdb[12] = {};
        EXPECT_FALSE(rvd__wst_close(bad, &err));
        EXPECT_EQ(err, RVD_ERR_BAD_HANDLE);
        EXPECT_FALSE(rvd__wst_exec_cdb(bad, cdb, 6, nullptr, 0, &err));
        EXPECT_EQ(err, RVD_ERR_BAD_HANDLE);
        EXPECT_FALSE(rvd__wst_set_mode(bad, 0, 1, &err));
        EXPECT_EQ(err, RVD_ERR_BAD_HANDLE);
    }
    EXPECT_FALSE(rvd__wst_close(3, &err));
    EXPECT_EQ(err, RVD_ERR_NOT_OPEN);

    // Tracing goes to <temp dir>/<last component>.db while switched on.
    ASSERT_TRUE(rvd__wst_open(drive.c_str(), O_RDWR, &h, &err));
    ASSERT_TRUE(rvd__wst_set_mode(h, 0, 0x1, &err)) << std::hex << err;
    unsigned char rewind[12] = {0x01};
    ASSERT_TRUE(rvd__wst_exec_cdb(h, rewind, 6, nullptr, 0, &err));
    ASSERT_TRUE(rvd__wst_set_mode(h, 0, 0, &err));
    ASSERT_TRUE(rvd__wst_exec_cdb(h, rewind, 6, nullptr, 0, &err));
    ASSERT_TRUE(rvd__wst_close(h, &err));
    std::vector<std::string> trace = lines_of(read_admin(temp + "/vdrive1.db"));
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[1].substr(8), " rewound");
}

TEST_F(VirtualTape, BlocksRunsAndFilemarksLandInTheSegmentFiles)
{
    make_tape("T1", 100);
    int h = open(drive);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(write(h, 65536), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    ASSERT_EQ(write(h, 512), 0);
    ASSERT_EQ(write(h, 512), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(runs(0), (std::vector<std::pair<int32_t, int32_t>>{{65536, 3}, {-1, 1}, {512, 2}}));
    Bytes seg = read_file(tape("0"));
    ASSERT_EQ(seg.size(), 198656u);
    for (size_t i = 3 * 65536; i < 3 * 65536 + 1024; i += 4)
        ASSERT_EQ((Bytes{seg[i], seg[i + 1], seg[i + 2], seg[i + 3]}), (Bytes{0xFE, 0xF1, 0xFE, 0xF1}));
    Bytes ctl = read_file(tape("tape.ctl"));
    ASSERT_GE(ctl.size(), 64u);
    EXPECT_EQ(be32(ctl, 16), 104857600u);
    EXPECT_EQ(be32(ctl, 12), 2u);
}

// A filemark written with the immediate bit is left unsynced, but the
// blocks gathered before it and the filemark itself reach the segment file
// and its control file as with any filemark: a reader that opens the tape
// next finds what the control file lists. (That the copy engine's drive
// keeps such filemarks buffered is shown by its trace in the engine test.)
TEST_F(VirtualTape, ImmediateFilemarksLeaveTheSegmentFilesComplete)
{
    for (intptr_t parm : {intptr_t(0), intptr_t(WST_WFM_IMMEDIATE)}) {
        int err = 0;
        rvt__rm_tape((lib_dir + "/T1").c_str(), &err);
        unlink((lib_dir + "/dte1").c_str()); // the drive empty again
        make_tape("T1", 100);
        int h = open(drive);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(write(h, 65536, uint8_t(i)), 0);
        wst_status st{};
        ASSERT_GE(wst__exec(h, WST_OP_WFM, nullptr, 1, parm, &st), 0) << std::hex << st.code;
        // Before any close: the files say what was written.
        EXPECT_EQ(read_file(tape("0")).size(), size_t(3 * 65536 + 1024)) << parm;
        EXPECT_EQ(runs(0), (std::vector<std::pair<int32_t, int32_t>>{{65536, 3}, {-1, 1}})) << parm;
        ASSERT_EQ(write(h, 512), 0);
        ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
        EXPECT_EQ(runs(0),
                  (std::vector<std::pair<int32_t, int32_t>>{{65536, 3}, {-1, 1}, {512, 1}}))
            << parm;
    }
}

TEST_F(VirtualTape, SegmentsFillToAMegabyteAndReopeningKeepsThePosition)
{
    make_tape("T1", 0);
    int h = open(drive);
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(write(h, 65536, uint8_t(i)), 0) << i;
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    Bytes ctl = read_file(tape("tape.ctl"));
    ASSERT_EQ(be32(ctl, 12), 4u);
    EXPECT_EQ(be32(ctl, 64 + 8), 15u);
    EXPECT_EQ(be32(ctl, 64 + 16), 16u);
    EXPECT_EQ(read_file(tape("0")).size(), 0x100000u);
    EXPECT_EQ(read_file(tape("1")).size(), 65536u);

    // Back to block 3, close, reopen (the provider itself: the device
    // layer may rewind at close): the position stays at block 3.
    int v = -1;
    ASSERT_TRUE(rvd__wst_open(drive.c_str(), O_RDWR, &v, &err)) << std::hex << err;
    unsigned char to3[12] = {0x2B, 0, 0, 0, 0, 0, 3};
    ASSERT_TRUE(rvd__wst_exec_cdb(v, to3, 10, nullptr, 0, &err)) << std::hex << err;
    ASSERT_TRUE(rvd__wst_close(v, &err));
    ASSERT_TRUE(rvd__wst_open(drive.c_str(), O_RDWR, &v, &err));
    unsigned char rp[12] = {0x34}, pos[20] = {};
    ASSERT_TRUE(rvd__wst_exec_cdb(v, rp, 10, pos, 20, &err));
    EXPECT_EQ(pos[7], 3);
    unsigned char rd[12] = {0x08, 0, 0x01, 0x00, 0x00};
    Bytes first(65536);
    ASSERT_TRUE(rvd__wst_exec_cdb(v, rd, 6, first.data(), 65536, &err));
    EXPECT_EQ(first[0], 3);
    ASSERT_TRUE(rvd__wst_close(v, &err));
    h = open(drive);
    ASSERT_EQ(locate(h, 3), 0);
    Bytes b;
    ASSERT_EQ(read(h, b, 65536), 0);
    EXPECT_EQ(b[0], 3);
    // Across the segment boundary and back.
    ASSERT_EQ(locate(h, 16), 0);
    ASSERT_EQ(read(h, b, 65536), 0);
    EXPECT_EQ(b[0], 16);
    ASSERT_EQ(space(h, 0, -3), 0);
    ASSERT_EQ(read(h, b, 65536), 0);
    EXPECT_EQ(b[0], 14);
    ASSERT_TRUE(wst__close(h, &err));
}

TEST_F(VirtualTape, PositionalConditionsReportTheirSense)
{
    make_tape("T1", 100);
    int h = open(drive);
    ASSERT_EQ(write(h, 65536), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(write(h, 65536), 0);

    struct Step {
        std::function<int()> run;
        Sense want;
        int32_t info;
        int flags; // sense byte 2 bits 5-7
    };
    Bytes b;
    Step steps[] = {
        // Reading right after writing.
        {[&] { return read(h, b, 65536); }, {5, 0x00, 0x05}, 0, 0},
        {[&] { return locate(h, 0); }, {0, 0, 0}, 0, 0},
        // Three blocks over the filemark after the first: residual 2.
        {[&] { return space(h, 0, 3); }, {0, 0x00, 0x01}, 2, 0x80},
        {[&] { return locate(h, 0); }, {0, 0, 0}, 0, 0},
        {[&] { return space(h, 0, -1); }, {0, 0x00, 0x04}, 1, 0},
        // A short read: 100 of 65,536.
        {[&] { return read(h, b, 100); }, {0, 0x00, 0x00}, -65436, 0x20},
        {[&] { return read(h, b, 65536); }, {0, 0x00, 0x01}, 65536, 0x80},
        {[&] { return locate(h, 6 + 5); }, {8, 0x00, 0x05}, 5, 0},
        {[&] { return read(h, b, 65536); }, {8, 0x00, 0x05}, 65536, 0},
        {[&] { return write(h, 511); }, {5, 0x1A, 0}, 0, 0},
        {[&] { return write(h, 0x200001); }, {5, 0x1A, 0}, 0, 0},
        {[&] { return space(h, 1, -2); }, {0, 0x00, 0x04}, -1, 0},
    };
    int i = 0;
    for (const Step &s : steps) {
        int code = s.run();
        if (s.want == Sense{0, 0, 0}) {
            EXPECT_EQ(code, 0) << "step " << i;
        } else {
            // Positional conditions reach the caller as checks, not codes.
            if (s.want.key == 5) {
                EXPECT_NE(code, 0) << "step " << i;
            }
            Bytes sn = sense(h);
            EXPECT_EQ(key_of(sn), s.want) << "step " << i;
            if (s.info != 0) {
                EXPECT_EQ(info_of(sn), s.info) << "step " << i;
            }
            EXPECT_EQ(sn[2] & 0xE0 & ~0x40, s.flags) << "step " << i;
        }
        ++i;
    }
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
}

TEST_F(VirtualTape, WritingAfterSpacingBackTruncates)
{
    make_tape("T1", 100);
    int h = open(drive);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(write(h, 1024, uint8_t(i)), 0);
    ASSERT_EQ(space(h, 0, -2), 0);
    ASSERT_EQ(write(h, 2048, 9), 0);
    ASSERT_EQ(locate(h, 0), 0);
    Bytes b;
    for (int want : {0, 1, 2, 9}) {
        ASSERT_EQ(read(h, b, want == 9 ? 2048 : 1024), 0);
        EXPECT_EQ(b[0], want);
    }
    wst_status st{};
    read(h, b, 1024, &st);
    EXPECT_EQ(key_of(sense(h)), (Sense{8, 0, 5}));
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    EXPECT_EQ(read_file(tape("0")).size(), 3u * 1024 + 2048);
    EXPECT_EQ(runs(0), (std::vector<std::pair<int32_t, int32_t>>{{1024, 3}, {2048, 1}}));
}

// A segment control file written longer earlier in the same session (here
// by a filemark) is cut to the shorter list that replaces it, and a new
// segment's control file starts empty whatever an earlier tape left under
// its name.
TEST_F(VirtualTape, ControlFilesHoldTheirListAndNothingAfterIt)
{
    make_tape("T1", 100);
    // What an earlier tape left: a long control file, no segment file.
    kd_test::write_file(tape("1.ctl"), std::string(200, '\xEE'));
    int h = open(drive);
    for (int n : {1024, 1024, 1024, 2048, 512})
        ASSERT_EQ(write(h, n), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    // The block list, then the block sums: a word per block.
    EXPECT_EQ(read_file(tape("0.ctl")).size(), 48u + 4 * 8 + 8 + 4 * 6);
    ASSERT_EQ(locate(h, 2), 0);
    ASSERT_EQ(write(h, 4096), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    EXPECT_EQ(runs(0), (std::vector<std::pair<int32_t, int32_t>>{{1024, 2}, {4096, 1}, {-1, 1}}));
    EXPECT_EQ(read_file(tape("0.ctl")).size(), 48u + 4 * 6 + 8 + 4 * 4);
    // Into segment 1: its control file is this tape's alone.
    ASSERT_EQ(write(h, 0x100000), 0);
    ASSERT_EQ(write(h, 1024), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(runs(1), (std::vector<std::pair<int32_t, int32_t>>{{1024, 1}}));
    EXPECT_EQ(read_file(tape("1.ctl")).size(), 48u + 4 * 2 + 8 + 4 * 1);
}

// Tapes written by every build read back by every other: the sum kept of a
// block is the CRC-32C of its segment number (4 bytes, big-endian) and its
// bytes as stored, however it is computed. Blocks of many sizes, of bytes
// that are not all alike, against a sum computed bit by bit here.
TEST_F(VirtualTape, StoredSumsAreTheCrcOfSegmentAndBlock)
{
    auto reference = [](const Bytes &b, size_t from, size_t n, uint32_t segno) {
        uint32_t c = ~0u;
        auto step = [&](unsigned char byte) {
            c ^= byte;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        };
        for (int k = 3; k >= 0; --k)
            step(uint8_t(segno >> (8 * k)));
        for (size_t i = 0; i < n; ++i)
            step(b[from + i]);
        return ~c;
    };
    make_tape("T1", 100);
    int h = open(drive);
    const int sizes[] = {65536, 100003, 24577, 777, 512, 262144, 65536};
    Bytes written;
    uint32_t x = 12345;
    for (int n : sizes) {
        Bytes b(static_cast<size_t>(n), 0);
        for (auto &v : b) {
            x = x * 1103515245u + 12345u;
            v = uint8_t(x >> 16);
        }
        ASSERT_EQ(raw(h, WST_RAW_OUT, {0x0A, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                      b.data(), n),
                  0)
            << n;
        written.insert(written.end(), b.begin(), b.end());
    }
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    const Bytes seg = read_file(tape("0")), ctl = read_file(tape("0.ctl"));
    ASSERT_EQ(seg, written);
    const size_t sums_at = 48 + 4 * be32(ctl, 16);
    ASSERT_EQ(ctl.size(), sums_at + 8 + 4 * std::size(sizes));
    EXPECT_EQ(be32(ctl, sums_at), 0x43524343u);
    EXPECT_EQ(be32(ctl, sums_at + 4), std::size(sizes));
    size_t at = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(be32(ctl, sums_at + 8 + 4 * i), reference(seg, at, size_t(sizes[i]), 0)) << i;
        at += size_t(sizes[i]);
    }
    // And they read back, each checked against its sum.
    h = open(drive);
    ASSERT_EQ(locate(h, 0), 0);
    at = 0;
    for (int n : sizes) {
        Bytes b;
        ASSERT_EQ(read(h, b, n), 0) << n;
        ASSERT_TRUE(std::equal(b.begin(), b.end(), written.begin() + long(at))) << n;
        at += size_t(n);
    }
    ASSERT_TRUE(wst__close(h, &err));
}

// A segment's blocks reach its file in one write, after the WRITEs that
// gave them returned. When that write fails (here the file size limit stops
// it part way), the drive goes back to where it stood before those blocks:
// the tape ends where its file ends, and the command that met the failure
// reports it.
TEST_F(VirtualTape, BlocksThatCannotReachTheFileAreTakenBack)
{
    make_tape("T1", 100);
    int h = open(drive);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(write(h, 65536, uint8_t(i)), 0) << i;
    ASSERT_EQ(filemarks(h, 1), 0);
    constexpr off_t kKept = 4 * 65536 + 1024;
    ASSERT_EQ(read_file(tape("0")).size(), size_t(kKept));

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct Restore {
        struct rlimit lim;
        void (*sig)(int);
        ~Restore()
        {
            setrlimit(RLIMIT_FSIZE, &lim);
            signal(SIGXFSZ, sig);
        }
    } restore{old, signal(SIGXFSZ, SIG_IGN)};
    struct rlimit small = old;
    small.rlim_cur = kKept + 2 * 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Twelve blocks fill segment 0 past 1 MiB; the thirteenth opens
    // segment 1, and segment 0's blocks are written first.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(write(h, 65536, uint8_t(0x40 + i)), 0) << i;
    EXPECT_NE(write(h, 65536, 0x60), 0);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(position(h), 5u);

    ASSERT_EQ(locate(h, 0), 0);
    Bytes b;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(read(h, b, 65536), 0) << i;
        EXPECT_EQ(b[65535], i);
    }
    read(h, b, 65536);
    EXPECT_EQ(key_of(sense(h)), (Sense{0, 0x00, 0x01}));
    read(h, b, 65536);
    EXPECT_EQ(key_of(sense(h)), (Sense{8, 0x00, 0x05}));
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(read_file(tape("0")).size(), size_t(kKept));
    EXPECT_EQ(runs(0), (std::vector<std::pair<int32_t, int32_t>>{{65536, 4}, {-1, 1}}));
    EXPECT_EQ(access(tape("1").c_str(), F_OK), -1);
}

// A full disk under the tape fails the write with a code whose text says so;
// the tape keeps what reached it. The tape's directory becomes a small
// file system of its own, in a mount namespace of this test's process.
TEST_F(VirtualTape, AFullDiskUnderTheTapeIsNamedAsSuch)
{
    make_tape("T1", 100);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    // The tape's files, moved onto a file system of 256 KiB.
    std::vector<std::pair<std::string, Bytes>> files;
    DIR *d = opendir(tape("").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') files.push_back({e->d_name, read_file(tape(e->d_name))});
    closedir(d);
    ASSERT_EQ(mount("tapefs", tape("").c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    // The fixture removes the tape's folder at the end: not while it is
    // mounted on.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{tape("")};
    for (const auto &[name, bytes] : files) {
        std::ofstream out(tape(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good()) << name;
    }
    int h = open(drive);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(write(h, 65536, uint8_t(i)), 0) << i;
    // The blocks gathered so far go to the file before the filemark.
    int code = filemarks(h, 1);
    EXPECT_EQ(code, RVT_ERR_DISK_FULL);
    char text[256];
    EXPECT_STREQ(er__text(code, text, sizeof text),
                 "the disk holding the virtual tape is full (KD virtual tape driver)");
    int err = 0;
    wst__close(h, &err);
}

// A filemark puts every segment closed since the last one on disk, many of
// them side by side: the one whose sync fails, wherever it lies among
// them, fails the filemark with its error, and the tape's files stay as
// they were written. (A control file replaced by a link is not followed.)
TEST_F(VirtualTape, AFilemarkFailsWithTheSyncOfAnyClosedSegment)
{
    make_tape("T1", 100);
    constexpr int kSegments = 40, kBroken = 29;
    int h = open(drive);
    for (int seg = 0; seg <= kSegments; ++seg)
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(write(h, 65536, uint8_t(seg)), 0) << seg << " " << i;
    const std::string broken = tape(std::to_string(kBroken) + ".ctl");
    const Bytes kept = read_file(broken);
    ASSERT_EQ(rename(broken.c_str(), (broken + ".kept").c_str()), 0);
    ASSERT_EQ(symlink((std::to_string(kBroken) + ".ctl.kept").c_str(), broken.c_str()), 0);
    EXPECT_EQ(filemarks(h, 1), ER_SYSTEM_BASE + ELOOP);

    // Put back, the tape takes the next filemark and keeps every segment.
    ASSERT_EQ(unlink(broken.c_str()), 0);
    ASSERT_EQ(rename((broken + ".kept").c_str(), broken.c_str()), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(read_file(broken), kept);
    for (int seg = 0; seg < kSegments; ++seg)
        EXPECT_EQ(read_file(tape(std::to_string(seg))).size(), size_t(0x100000)) << seg;
}

// A forward reader keeps segments open ahead of it: writing must not leave
// it reading files the write replaced, and closing must not leave them open.
TEST_F(VirtualTape, ReadingAcrossSegmentsThenWritingKeepsWhatWasWritten)
{
    constexpr int kBlock = 0x100000; // one block per segment
    auto open_fds = [] {
        int n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr)
                ++n;
            closedir(d);
        }
        return n;
    };
    make_tape("T1", 0);
    int fds_before = open_fds();
    int h = open(drive);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(write(h, kBlock, uint8_t(i)), 0) << i;
    ASSERT_EQ(locate(h, 0), 0);
    Bytes b;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read(h, b, kBlock), 0) << i;
        EXPECT_EQ(b[0], i);
        EXPECT_EQ(b[kBlock - 1], i);
    }
    read(h, b, kBlock);
    EXPECT_EQ(key_of(sense(h)), (Sense{8, 0, 5}));

    // In segment 2 with those after it open ahead, write over block 3 on.
    ASSERT_EQ(locate(h, 2), 0);
    ASSERT_EQ(read(h, b, kBlock), 0);
    ASSERT_EQ(write(h, kBlock, 0x77), 0);
    ASSERT_EQ(write(h, kBlock, 0x78), 0);
    ASSERT_EQ(locate(h, 0), 0);
    for (int want : {0, 1, 2, 0x77, 0x78}) {
        ASSERT_EQ(read(h, b, kBlock), 0) << want;
        EXPECT_EQ(b[0], want);
    }
    read(h, b, kBlock);
    EXPECT_EQ(key_of(sense(h)), (Sense{8, 0, 5}));
    // Left ahead when the drive is closed mid-tape.
    ASSERT_EQ(locate(h, 1), 0);
    ASSERT_EQ(read(h, b, kBlock), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(access(tape("5").c_str(), F_OK), -1);
}

// The segments ahead of a reader are opened on a thread of their own: blocks
// of every size and filemarks over many segments come back in order, from
// any starting place, through read-only and read-write handles, and the
// position a reader stops at survives a reopen.
TEST_F(VirtualTape, ReadersFindEveryBlockAndMarkAcrossManySegments)
{
    auto open_fds = [] {
        int n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr)
                ++n;
            closedir(d);
        }
        return n;
    };
    const int sizes[] = {65536, 0x200000, 512, 131072, 4096, 0x100000 + 512};
    std::vector<int> tape_layout; // block sizes, 0 for a filemark
    for (int i = 0; i < 120; ++i) {
        tape_layout.push_back(sizes[i % 6]);
        if (i % 7 == 6) tape_layout.push_back(0);
    }
    make_tape("T1", 0);
    int fds_before = open_fds();
    int h = open(drive);
    for (size_t i = 0; i < tape_layout.size(); ++i) {
        if (tape_layout[i] == 0)
            ASSERT_EQ(filemarks(h, 1), 0);
        else
            ASSERT_EQ(write(h, tape_layout[i], uint8_t(i)), 0) << i;
    }
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    ASSERT_GT(be32(read_file(tape("tape.ctl")), 4), 32u); // highest segment: twice the window on

    // Reads block `from` on to block `to` (the end of data: all of them).
    auto read_on = [&](int hd, size_t from, size_t to = SIZE_MAX) {
        Bytes b;
        for (size_t i = from; i < tape_layout.size() && i < to; ++i) {
            if (tape_layout[i] == 0) {
                wst_status st{};
                read(hd, b, 512, &st);
                EXPECT_TRUE(st.checks & WST_CHK_FILEMARK) << i;
                EXPECT_EQ(key_of(sense(hd)), (Sense{0, 0, 1})) << i;
                continue;
            }
            ASSERT_EQ(read(hd, b, tape_layout[i]), 0) << i;
            EXPECT_EQ(b, Bytes(b.size(), uint8_t(i))) << i;
        }
        if (to != SIZE_MAX) return;
        read(hd, b, 512);
        EXPECT_EQ(key_of(sense(hd)), (Sense{8, 0, 5}));
    };
    // Segments that left the page cache are read back (by the window's
    // thread or by the reader, whichever comes first) before their blocks
    // are copied.
    auto drop_cache = [&] {
        for (uint32_t seg = 0; seg <= be32(read_file(tape("tape.ctl")), 4); ++seg) {
            int fd = ::open(tape(std::to_string(seg)).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << seg;
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    };
    for (int flags : {O_RDONLY, O_RDWR}) {
        h = open(drive, flags);
        // Where reading starts, and whether the tape left the cache first.
        const std::pair<size_t, bool> starts[] = {
            {0, true}, {0, false}, {23, true}, {5, false}, {tape_layout.size() - 3, false}};
        for (auto [from, cold] : starts) {
            if (cold) drop_cache();
            ASSERT_EQ(locate(h, uint32_t(from)), 0) << from;
            read_on(h, from);
        }
        // Back from the middle of a forward read, past what it opened ahead.
        ASSERT_EQ(locate(h, 30), 0);
        read_on(h, 30, 34);
        ASSERT_EQ(locate(h, 9), 0);
        read_on(h, 9);
        ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    }
    // A reader that stops mid-tape (the provider itself: the device layer
    // may rewind at close) goes on from there at the next open, read-only
    // as it is.
    for (int round = 0; round < 2; ++round) {
        int v = -1;
        ASSERT_TRUE(rvd__wst_open(drive.c_str(), O_RDONLY, &v, &err)) << std::hex << err;
        if (round == 0) {
            unsigned char to[12] = {0x2B, 0, 0, 0, 0, 0, 40};
            ASSERT_TRUE(rvd__wst_exec_cdb(v, to, 10, nullptr, 0, &err)) << std::hex << err;
            int n = tape_layout[40];
            unsigned char rd[12] = {0x08, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            Bytes b(static_cast<size_t>(n));
            ASSERT_TRUE(rvd__wst_exec_cdb(v, rd, 6, b.data(), n, &err)) << std::hex << err;
            EXPECT_EQ(b[0], 40);
        } else {
            unsigned char rp[12] = {0x34}, pos[20] = {};
            ASSERT_TRUE(rvd__wst_exec_cdb(v, rp, 10, pos, 20, &err));
            EXPECT_EQ(pos[7], 41);
        }
        ASSERT_TRUE(rvd__wst_close(v, &err)) << std::hex << err;
    }
    EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(VirtualTape, CapacityWarnsEarlyAndASinkKeepsNothing)
{
    make_tape("T1", 1);
    int h = open(drive);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(write(h, 65536), 0) << i;
    // The write past 1,048,576 bytes is written and warns.
    write(h, 512);
    Bytes s = sense(h);
    EXPECT_EQ(key_of(s), (Sense{0, 0x00, 0x02}));
    EXPECT_NE(s[2] & 0x40, 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    EXPECT_EQ(read_file(tape("1")).size(), 512u);

    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err));
    make_tape("SINK", RVT_SINK_CAPACITY);
    Bytes ctl = read_file(lib_dir + "/SINK/tape.ctl");
    ASSERT_EQ(ctl.size(), 64u);
    EXPECT_EQ(ctl[44], 1);
    EXPECT_EQ(be32(ctl, 16), 0u);
    h = open(drive);
    ASSERT_EQ(write(h, 65536), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    ASSERT_TRUE(wst__close(h, &err));
    EXPECT_EQ(read_file(lib_dir + "/SINK/0").size(), 0u);
}

// The drive's write-fault file marks a bad spot: the first WRITE at or past
// its block fails as a medium error, once, and the file is gone; filemarks
// and the writes before it go through.
TEST_F(VirtualTape, AWriteFaultFailsOneWriteAtItsBlock)
{
    make_tape("T1", 100);
    ASSERT_EQ(mkdir(drive.c_str(), 0700), 0);
    kd_test::write_file(drive + "/write-fault", "2\n");
    int h = open(drive);
    ASSERT_EQ(write(h, 65536), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    EXPECT_EQ(write(h, 65536), WST_ERR_UNRECOVERABLE);
    EXPECT_EQ(key_of(sense(h)), (Sense{3, 0x0C, 0x00}));
    EXPECT_FALSE(kd_test::exists(drive + "/write-fault"));
    EXPECT_EQ(position(h), 2u);
    ASSERT_EQ(write(h, 65536), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    EXPECT_EQ(runs(0), (std::vector<std::pair<int32_t, int32_t>>{{65536, 1}, {-1, 1}, {65536, 1}}));
}

// Only a regular write-fault file marks a bad spot: a link to one, a
// directory and a FIFO (opened, it would make the drive's open wait for a
// writer; here one holds it with a block number in it) are passed over,
// and the writes go through.
TEST_F(VirtualTape, OperatorFilesThatAreNoRegularFilesArePassedOver)
{
    make_tape("T1", 100);
    ASSERT_EQ(mkdir(drive.c_str(), 0700), 0);
    const std::string fault = drive + "/write-fault", real = drive + "/real-fault";
    kd_test::write_file(real, "1\n");
    int writer = -1;
    const struct {
        const char *name;
        std::function<bool()> make;
    } cases[] = {
        {"link", [&] { return symlink(real.c_str(), fault.c_str()) == 0; }},
        {"directory", [&] { return mkdir(fault.c_str(), 0700) == 0; }},
        {"fifo",
         [&] {
             if (mkfifo(fault.c_str(), 0600) != 0) return false;
             writer = ::open(fault.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             return writer >= 0 && ::write(writer, "1\n", 2) == 2;
         }},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(c.make()) << c.name;
        const int h = open(drive);
        ASSERT_GE(h, 0) << c.name;
        EXPECT_EQ(write(h, 65536), 0) << c.name;
        EXPECT_EQ(write(h, 65536), 0) << c.name;
        int err = 0;
        ASSERT_TRUE(wst__close(h, &err)) << c.name;
        if (writer >= 0) close(writer);
        writer = -1;
        EXPECT_TRUE(kd_test::exists(fault)) << c.name;
        EXPECT_EQ(std::remove(fault.c_str()), 0) << c.name;
    }
    EXPECT_TRUE(kd_test::exists(real));
    // Nor does the serial file: a FIFO nobody writes must not hold the open.
    const std::string serial = drive + "/serial";
    ASSERT_EQ(mkfifo(serial.c_str(), 0600), 0);
    const int h = open(drive);
    ASSERT_GE(h, 0);
    int err = 0;
    EXPECT_TRUE(wst__close(h, &err));
}

TEST_F(VirtualTape, EncryptionNeedsACapableDriveAndMedium)
{
    std::string crypt = make_drive(2, RVD_FLAG_HW_ENCRYPT);
    make_tape("PLAIN", 100, 0, 2);
    make_tape("SECRET", 100, 0x4, 0);
    auto key_page = [](int enc, int dec) {
        Bytes p(52, 0);
        p[1] = 0x10;
        p[3] = 48;
        p[6] = uint8_t(enc);
        p[7] = uint8_t(dec);
        p[8] = 1;
        p[19] = 32;
        for (int i = 0; i < 32; ++i)
            p[size_t(20 + i)] = uint8_t(i * 7 + 1);
        return p;
    };
    Bytes spout = {0xB5, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 52};
    int h = open(crypt);
    Bytes p = key_page(2, 3);
    EXPECT_NE(raw(h, WST_RAW_OUT, spout, p.data(), 52), 0);
    EXPECT_EQ(key_of(sense(h)), (Sense{5, 0x25, 0}));
    // Both modes went off: data is written as it is.
    ASSERT_EQ(write(h, 4096, 0x33), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    EXPECT_EQ(read_file(lib_dir + "/PLAIN/0")[0], 0x33);

    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 2, "", &err));
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 2, "SECRET", &err));
    h = open(crypt);
    ASSERT_EQ(raw(h, WST_RAW_OUT, spout, p.data(), 52), 0);
    // A block of whole cipher units and one with a tail shorter than a
    // unit, which is stored as it is; both read back as written.
    Bytes data(4096 + 4100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    ASSERT_EQ(raw(h, WST_RAW_OUT, {0x0A, 0, 0, 0x10, 0x00}, data.data(), 4096), 0);
    ASSERT_EQ(raw(h, WST_RAW_OUT, {0x0A, 0, 0, 0x10, 0x04}, data.data() + 4096, 4100), 0);
    ASSERT_EQ(locate(h, 0), 0);
    Bytes back, tail;
    ASSERT_EQ(read(h, back, 4096), 0);
    ASSERT_EQ(read(h, tail, 4100), 0);
    back.insert(back.end(), tail.begin(), tail.end());
    EXPECT_EQ(back, data);
    // Another key deciphers the next read, and the first one again after
    // it: what a read set up under one key must not outlive the key.
    const Bytes first(data.begin(), data.begin() + 4096);
    Bytes other = key_page(2, 3);
    other[20] ^= 0xFF;
    ASSERT_EQ(raw(h, WST_RAW_OUT, spout, other.data(), 52), 0);
    ASSERT_EQ(locate(h, 0), 0);
    ASSERT_EQ(read(h, back, 4096), 0);
    EXPECT_NE(back, first);
    ASSERT_EQ(raw(h, WST_RAW_OUT, spout, p.data(), 52), 0);
    ASSERT_EQ(locate(h, 0), 0);
    ASSERT_EQ(read(h, back, 4096), 0);
    EXPECT_EQ(back, first);
    // Nor what a write set up: a block written after the writes above, under
    // the other key, reads back under that key alone.
    ASSERT_EQ(raw(h, WST_RAW_OUT, spout, other.data(), 52), 0);
    ASSERT_EQ(locate(h, 2), 0);
    ASSERT_EQ(raw(h, WST_RAW_OUT, {0x0A, 0, 0, 0x10, 0x00}, data.data(), 4096), 0);
    ASSERT_EQ(locate(h, 2), 0);
    ASSERT_EQ(read(h, back, 4096), 0);
    EXPECT_EQ(back, first);
    ASSERT_EQ(raw(h, WST_RAW_OUT, spout, p.data(), 52), 0);
    ASSERT_EQ(locate(h, 2), 0);
    ASSERT_EQ(read(h, back, 4096), 0);
    EXPECT_NE(back, first);
    ASSERT_TRUE(wst__close(h, &err));
    Bytes stored = read_file(lib_dir + "/SECRET/0");
    ASSERT_EQ(stored.size(), data.size() + 4096);
    EXPECT_NE(Bytes(stored.begin(), stored.begin() + 4096), Bytes(data.begin(), data.begin() + 4096));
    const auto second_end = stored.begin() + std::ptrdiff_t(data.size());
    EXPECT_EQ(Bytes(second_end - 4, second_end), Bytes(data.end() - 4, data.end()));

    // A drive without the capability refuses the page.
    h = open(drive);
    EXPECT_NE(raw(h, WST_RAW_OUT, spout, p.data(), 52), 0);
    EXPECT_EQ(key_of(sense(h)), (Sense{5, 0x20, 0}));
    ASSERT_TRUE(wst__close(h, &err));
}

// A damaged control file met by a forward reader (its segment most often
// opened ahead, the control file read whole and closed there) fails the
// read that reaches it as one the reader opened itself does; the blocks
// before it read, and the segment reads again once mended.
TEST_F(VirtualTape, ADamagedSegmentAheadFailsTheReadThatReachesIt)
{
    constexpr int kBlock = 0x100000; // one block per segment
    make_tape("T1", 0);
    int h = open(drive);
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(write(h, kBlock, uint8_t(i)), 0) << i;
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    const std::string ctl = tape("14.ctl");
    Bytes good = read_file(ctl);
    ASSERT_EQ(good.size(), 68u); // header, list prefix, one run, its block sum
    auto with = [](Bytes b, size_t at, std::initializer_list<unsigned char> v) {
        for (unsigned char x : v)
            if (at < b.size()) b[at++] = x;
        return b;
    };
    struct Case {
        Bytes content;
        int code;
    } cases[] = {
        {with(good, 16, {0, 0, 0, 200}), RVT_ERR_SHORT_READ}, // a list longer than the file
        {Bytes(good.begin(), good.begin() + 30), RVT_ERR_CORRUPT}, // no whole header
        {with(good, 48, {0, 0, 0x10, 0}), RVT_ERR_CORRUPT},      // runs that do not add up
    };
    unsigned char rd[12] = {0x08, 0, uint8_t(kBlock >> 16), 0, 0};
    Bytes b(static_cast<size_t>(kBlock));
    for (const Case &c : cases) {
        kd_test::write_file(ctl, std::string(c.content.begin(), c.content.end()));
        for (int flags : {O_RDONLY, O_RDWR}) {
            int v = -1;
            ASSERT_TRUE(rvd__wst_open(drive.c_str(), flags, &v, &err)) << std::hex << err;
            unsigned char rewind[12] = {0x01};
            ASSERT_TRUE(rvd__wst_exec_cdb(v, rewind, 6, nullptr, 0, &err)) << std::hex << err;
            for (int i = 0; i < 14; ++i) {
                ASSERT_TRUE(rvd__wst_exec_cdb(v, rd, 6, b.data(), kBlock, &err)) << i << std::hex << err;
                EXPECT_EQ(b[0], i);
            }
            EXPECT_FALSE(rvd__wst_exec_cdb(v, rd, 6, b.data(), kBlock, &err));
            EXPECT_EQ(err, c.code) << std::hex << err;
            rvd__wst_close(v, &err);
        }
    }
    kd_test::write_file(ctl, std::string(good.begin(), good.end()));
    h = open(drive, O_RDONLY);
    ASSERT_EQ(locate(h, 10), 0);
    for (int i = 10; i < 24; ++i) {
        ASSERT_EQ(read(h, b, kBlock), 0) << i;
        EXPECT_EQ(b[0], i);
    }
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(read_file(ctl), good);
}

// A disk hands back whatever it holds; a drive never hands back a block
// its ECC found bad. A block that fails its sum (a flipped bit, a segment
// file found in another's place) reads as an unrecoverable medium error,
// never as data; a segment written before blocks had sums reads as before.
TEST_F(VirtualTape, BlocksFailingTheirSumReadAsMediumErrors)
{
    make_tape("T1", 100);
    int h = open(drive);
    // Two segments of 16 blocks each, the same layout.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(write(h, 65536, uint8_t(i)), 0);
    ASSERT_EQ(filemarks(h, 1), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    ASSERT_EQ(runs(1), (std::vector<std::pair<int32_t, int32_t>>{{65536, 16}}));
    const Bytes seg0 = read_file(tape("0")), seg1 = read_file(tape("1"));
    const Bytes ctl0 = read_file(tape("0.ctl")), ctl1 = read_file(tape("1.ctl"));
    auto put = [](const std::string &path, const Bytes &b) {
        kd_test::write_file(path, std::string(b.begin(), b.end()));
    };
    Bytes flipped = seg1;
    flipped[3 * 65536 + 777] ^= 0x10;
    // Segment 0's control file as an earlier build wrote it: no sums.
    const Bytes unsummed(ctl0.begin(), ctl0.begin() + 48 + 4 * 2);
    const struct {
        const char *what;
        Bytes s0, s1, c0, c1;
        int bad; // the first block that fails, -1: none
    } cases[] = {
        {"a flipped bit", seg0, flipped, ctl0, ctl1, 19},
        {"segment files swapped", seg1, seg0, ctl0, ctl1, 0},
        {"a segment of an earlier build", seg0, seg1, unsummed, ctl1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(tape("0"), c.s0);
        put(tape("1"), c.s1);
        put(tape("0.ctl"), c.c0);
        put(tape("1.ctl"), c.c1);
        h = open(drive);
        ASSERT_EQ(locate(h, 0), 0);
        Bytes b;
        int i = 0;
        for (; i < 32; ++i) {
            wst_status st{};
            int r = read(h, b, 65536, &st);
            if (r != 0) {
                EXPECT_EQ(r, WST_ERR_UNRECOVERABLE);
                EXPECT_EQ(key_of(sense(h)), (Sense{3, 0x11, 0x00}));
                break;
            }
            // Whatever is handed back is what was written there.
            ASSERT_EQ(st.checks, 0) << i << " resid " << st.resid;
            ASSERT_EQ(b, Bytes(65536, uint8_t(i))) << i;
        }
        EXPECT_EQ(i, c.bad < 0 ? 32 : c.bad);
        ASSERT_TRUE(wst__close(h, &err));
    }
}

TEST_F(VirtualTape, DamagedFilesAreRefusedWithoutHarm)
{
    make_tape("T1", 100);
    int h = open(drive);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(write(h, 1024), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    Bytes good_ctl = read_file(tape("tape.ctl"));
    Bytes good_seg = read_file(tape("0.ctl"));
    auto put = [](const std::string &path, const Bytes &b) {
        kd_test::write_file(path, std::string(b.begin(), b.end()));
    };
    auto with = [](Bytes b, size_t at, std::initializer_list<unsigned char> v) {
        for (unsigned char x : v)
            if (at < b.size()) b[at++] = x;
        return b;
    };
    struct Case {
        std::string file;
        Bytes content;
    } cases[] = {
        {"tape.ctl", Bytes(good_ctl.begin(), good_ctl.begin() + 20)},
        {"tape.ctl", with(good_ctl, 12, {0xFF, 0xFF, 0xFF, 0xFE})},
        {"tape.ctl", with(good_ctl, 0, {0, 0, 0, 9})},
        {"0.ctl", Bytes(good_seg.begin(), good_seg.begin() + 30)},
        {"0.ctl", with(good_seg, 16, {0x7F, 0xFF, 0xFF, 0xFE})},
        {"0.ctl", with(good_seg, 48, {0x00, 0x00, 0x00, 0x01})},
        {"0.ctl", with(good_seg, 12, {0x00, 0x10, 0x00, 0x00})},
    };
    for (const Case &c : cases) {
        put(tape(c.file), c.content);
        int e = 0;
        int x = open(drive, O_RDWR, &e);
        EXPECT_LT(x, 0) << c.file;
        EXPECT_NE(e, 0) << c.file;
        if (x >= 0) wst__close(x, &e);
        put(tape("tape.ctl"), good_ctl);
        put(tape("0.ctl"), good_seg);
    }
    // Tape-name files naming something that is no barcode.
    for (const std::string &name : {std::string("../etc"), std::string(".."), std::string(40, 'A')}) {
        kd_test::write_file(lib_dir + "/dte1", name + std::string(1, '\0'));
        int e = 0;
        int x = open(drive, O_RDWR, &e);
        EXPECT_LT(x, 0) << name;
        EXPECT_EQ(e, RVT_ERR_CORRUPT) << name;
        if (x >= 0) wst__close(x, &e);
    }
    unlink((lib_dir + "/dte1").c_str());
    EXPECT_FALSE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err));
    EXPECT_EQ(err, RVT_ERR_NOT_LOADED);
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err));
    EXPECT_FALSE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err));
    EXPECT_EQ(err, RVT_ERR_NOT_UNLOADED);
    // The tape still reads.
    h = open(drive);
    Bytes b;
    EXPECT_EQ(read(h, b, 1024), 0);
    ASSERT_TRUE(wst__close(h, &err));
    // A link inside the tree is removed, not followed.
    std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    kd_test::write_file(outside + "/keep", "x");
    ASSERT_EQ(symlink(outside.c_str(), tape("link").c_str()), 0);
    ASSERT_TRUE(rvt__rm_tape((lib_dir + "/T1").c_str(), &err)) << std::hex << err;
    EXPECT_EQ(read_file(outside + "/keep").size(), 1u);
    struct stat st;
    EXPECT_NE(lstat((lib_dir + "/T1").c_str(), &st), 0);
    EXPECT_TRUE(rvt__rm_tape((lib_dir + "/T1").c_str(), &err));
}

} // namespace
