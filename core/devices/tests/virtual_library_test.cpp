// The virtual library and its state file, driven through the device layer
// with raw medium-changer commands.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd_test::Bytes;

// Adds two drives to the base fixture's library and works out where that library's state file
// lies, so that tests can move tapes between elements and compare the reports with the file's
// text.
class VirtualLibrary : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        // The base set-up has to come first: make_drive needs the library object, the host and the
        // scratch directory it makes. Drive element numbers 1 and 2 answer at addresses 0x200 and
        // 0x201 in the tests below.
        VirtualDevices::SetUp();
        drive1 = make_drive(1, 0, "DRIVE-ONE");
        make_drive(2);
        char rel[128];
        // The path comes from the library object's uuid, so the state file belongs to this one
        // device object and not to its directory.
        cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
        char path[CS_PATH_MAX];
        int err = 0;
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
        state_file = path;
    }
    void TearDown() override
    {
        // The environment outlives a test, so a pause set by one would otherwise reach the next
        // test in the same process.
        unsetenv("KDRVLMOVESLEEP");
        VirtualDevices::TearDown();
    }

    // SEND VOLUME TAG of action to element address with parameter data.
    static int volume_tag(int h, int type, int addr, int action, const std::string &id = "",
                          uint32_t mb = 0, uint32_t flags = 0, uint32_t media = 0, int wp = 0)
    {
        // The parameter list is the identifier in bytes 0-31, flags at 32, size in MB at 36, media
        // at 40 and write protect in byte 44. It starts as zeros, so a short identifier is
        // zero-padded.
        Bytes p(45, 0);
        // The limit of 32 keeps a longer identifier from running into the flags that follow it.
        std::memcpy(p.data(), id.data(), std::min<size_t>(id.size(), 32));
        // Stores a 32-bit value with the high byte first, as the command's parameters want it: 100
        // becomes 00 00 00 64.
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
        };
        put(32, flags);
        put(36, mb);
        put(40, media);
        p[44] = uint8_t(wp);
        // The element address goes into bytes 2 and 3, so 0x1005 is sent as 10 05. The action is
        // in byte 5, and byte 9 gives the length of the parameter list, which must match the 45
        // bytes sent.
        return raw(h, WST_RAW_OUT,
                   {0xB6, uint8_t(type), uint8_t(addr >> 8), uint8_t(addr), 0, uint8_t(action), 0, 0, 0, 45},
                   p.data(), 45);
    }
    static int move(int h, int from, int to)
    {
        // Bytes 2 and 3 name the transport element and stay 0, the address of the library's one
        // transport. Source and destination follow in bytes 4-5 and 6-7.
        return raw(h, WST_RAW_NONE,
                   {0xA5, 0, 0, 0, uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to)});
    }
    static Bytes element_status(int h, int type, int addr, int flags1, int dvcid, int count = 1,
                                int *code = nullptr)
    {
        // The report starts with an 8-byte header and an 8-byte page header, so the first
        // descriptor lies at 16. Callers index from there: r[18] is descriptor byte 2 (0x08
        // accessible, 0x01 full), r[25] byte 9 with the source-valid bit 0x80, r[26] and r[27] the
        // source address, and r[28] the start of the volume tag if flags1 has 0x10. The allocation
        // length of 255 leaves a zero after the data, which ends any text read from it.
        Bytes r(256, 0);
        int c = raw(h, WST_RAW_IN,
                    {0xB8, uint8_t(type | flags1), uint8_t(addr >> 8), uint8_t(addr), 0, uint8_t(count),
                     uint8_t(dvcid), 0, 0, 255},
                    r.data(), 255);
        // Without a code pointer a failed command shows only in the bytes the caller goes on to
        // check.
        if (code != nullptr) *code = c;
        return r;
    }
    std::string state_text() const { return read_admin(state_file); }

    // The directory of the first drive, which is also the name it is opened by.
    std::string drive1;
    std::string state_file;
};

// Follows tapes through the volume tag actions: 10 makes a tape in an empty element, 11 changes
// its attributes, 12 empties the element and deletes the tape's directory, and 13 empties the
// element but leaves the directory on disk.
TEST_F(VirtualLibrary, VolumeTagsMakeAndRemoveTapes)
{
    int h = open(lib_dir);
    unsigned char inq[56] = {};
    ASSERT_EQ(raw(h, WST_RAW_IN, {0x12, 0, 0, 0, 56}, inq, 56), 0);
    // Device type 8 is a medium changer.
    EXPECT_EQ(inq[0], 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(inq + 16), 4), "VL-1");
    // Read up to the first zero byte, so this holds only if the revision is followed by a zero and
    // not by a blank.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(inq + 32)), "2.0");

    ASSERT_EQ(volume_tag(h, 2, 0x1000, 10, "VT0001", 100, 0, 0x4), 0);
    Bytes ctl = read_file(lib_dir + "/VT0001/tape.ctl");
    ASSERT_EQ(ctl.size(), 64u);
    // The capacity is kept in bytes: 100 MB is 100 * 1048576 = 104857600.
    EXPECT_EQ(be32(ctl, 16), 104857600u);
    EXPECT_EQ(be32(ctl, 48), 4u);
    // A generated barcode for an empty identifier.
    ASSERT_EQ(volume_tag(h, 2, 0x1001, 10), 0);
    Bytes st = element_status(h, 2, 0x1001, 0x10, 0);
    std::string generated(reinterpret_cast<char *>(st.data() + 28));
    // 31 characters are the most that fit the 32-byte tag field with a closing zero.
    EXPECT_EQ(generated.size(), 31u);
    struct stat sb;
    EXPECT_EQ(stat((lib_dir + "/" + generated + "/tape.ctl").c_str(), &sb), 0);
    // Attributes: write protect on.
    ASSERT_EQ(volume_tag(h, 2, 0x1000, 11, "", 0, 0x2, 0, 1), 0);
    EXPECT_EQ(read_file(lib_dir + "/VT0001/tape.ctl")[40], 1);

    // Each row is one refusal with its sense. 0x1000 still holds VT0001, so making another tape
    // there finds the destination full (3B/0D), while 0x1005 is empty and has nothing to delete or
    // change (3B/0E). Unusable identifiers, an unknown action and type 0 are invalid fields
    // (24/00). In the last row the address is a storage one but the type says import/export
    // (21/01).
    struct Case {
        int type, addr, action;
        std::string id;
        Sense want;
    } cases[] = {
        {2, 0x1000, 10, "VT0002", {5, 0x3B, 0x0D}},
        {2, 0x1005, 12, "", {5, 0x3B, 0x0E}},
        {2, 0x1005, 11, "", {5, 0x3B, 0x0E}},
        {2, 0x1005, 10, "../escape", {5, 0x24, 0}},
        {2, 0x1005, 10, "has blank", {5, 0x24, 0}},
        {2, 0x1005, 99, "", {5, 0x24, 0}},
        {0, 0x1005, 10, "", {5, 0x24, 0}},
        {3, 0x1005, 10, "", {5, 0x21, 0x01}},
    };
    for (const Case &c : cases) {
        EXPECT_NE(volume_tag(h, c.type, c.addr, c.action, c.id), 0) << c.action << " " << c.id;
        // The sense is read straight after the refused command, before another command on the
        // handle can replace it.
        EXPECT_EQ(key_of(sense(h)), c.want) << c.action << " " << c.id;
    }
    // Seen from the library's directory, ../escape would be this path, so the refused name left
    // nothing outside it.
    EXPECT_NE(stat((root + "/escape").c_str(), &sb), 0);
    ASSERT_EQ(volume_tag(h, 2, 0x1000, 12), 0);
    EXPECT_NE(stat((lib_dir + "/VT0001").c_str(), &sb), 0);
    ASSERT_EQ(volume_tag(h, 2, 0x1001, 13), 0);
    EXPECT_EQ(stat((lib_dir + "/" + generated).c_str(), &sb), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
}

// Takes one tape from storage to a drive and back, checking at each stop what the library reports
// and which file tells the drive its tape. It then sends malformed or impossible commands and
// checks where the sense points.
TEST_F(VirtualLibrary, MovesHandTapesToDrivesAndBack)
{
    setenv("KDRVLMOVESLEEP", "0", 1);
    int h = open(lib_dir);
    ASSERT_EQ(volume_tag(h, 2, 0x1002, 10, "VT0007", 10), 0);
    ASSERT_EQ(move(h, 0x1002, 0x200), 0);
    Bytes name = read_file(lib_dir + "/dte1");
    // The drive's name file holds the barcode with its closing zero byte, so the zero is part of
    // the comparison.
    EXPECT_EQ(std::string(name.begin(), name.end()), std::string("VT0007") + '\0');

    int code = 0;
    Bytes st = element_status(h, 4, 0x200, 0x10, 1, 1, &code);
    ASSERT_EQ(code, 0);
    // One page header of 8 bytes and one descriptor of 116: 12 fixed bytes, 36 of volume tag, 4 +
    // 64 of device identifier and 4 at the end.
    EXPECT_EQ(be32(st, 4), 124u); // what follows the 8-byte header
    // The identifier begins at 64, which is 16 for the headers, 12 fixed bytes and 36 of volume
    // tag. Its last header byte, 0x40, counts the 64 bytes that follow.
    EXPECT_EQ((Bytes{st[64], st[65], st[66], st[67]}), (Bytes{0x02, 0x01, 0x00, 0x40}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(st.data() + 28)), "VT0007");
    // The drive's serial number lies 24 bytes into the identifier's text, after 8 bytes of vendor
    // and 16 of product, and the identifier has a 4-byte header: 64 + 4 + 24.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(st.data() + 64 + 28)), "DRIVE-ONE");
    EXPECT_EQ(st[18], 0x09);
    // The source address in the next two bytes counts only while this bit is set.
    EXPECT_EQ(st[25], 0x80);
    EXPECT_EQ(st[26] << 8 | st[27], 0x1002);

    // The drive holds the tape: it cannot leave until unloaded.
    EXPECT_NE(move(h, 0x200, 0x1003), 0);
    EXPECT_EQ(key_of(sense(h)), (Sense{5, 0x3B, 0x90}));
    int d = open(drive1);
    // Unloading leaves the drive without tape, which it reports.
    raw(d, WST_RAW_NONE, {0x1B, 0, 0, 0, 0});
    EXPECT_EQ(key_of(sense(d)), (Sense{2, 0x3A, 0}));
    struct stat gone;
    // Unloading removes the name file, and with it gone the same move out of 0x200 succeeds below.
    EXPECT_NE(stat((lib_dir + "/dte1").c_str(), &gone), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(d, &err));
    // A negative pause and one that is no number must act like 0. Three moves in under 900 ms
    // leave no room for even a one-second pause. Each round starts and ends with the tape in
    // 0x200.
    for (const char *pause : {"0", "-1", "soon"}) {
        setenv("KDRVLMOVESLEEP", pause, 1);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(move(h, 0x200, 0x1003), 0) << pause;
        ASSERT_EQ(move(h, 0x1003, 0x1004), 0) << pause;
        ASSERT_EQ(move(h, 0x1004, 0x200), 0) << pause;
        // Takes the place of an unload through the drive. After the third move the drive holds the
        // tape again, and the next move out of 0x200 would be refused as above.
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << pause;
    }
    ASSERT_EQ(move(h, 0x200, 0x1003), 0);
    st = element_status(h, 2, 0x1003, 0x10, 0);
    // After a move into storage the element reports no source, whereas in the drive the tape still
    // pointed back to its slot.
    EXPECT_EQ(st[25], 0);

    // Field is the index of the command byte the sense must point at, and bit the position in it,
    // or -1 if none is given. For a multi-bit code the highest bit is named: type 5 sits in bits
    // 3-0 of byte 1 and gives bit 3, page 0x05 in bits 5-0 of byte 2 gives bit 5. For the moves
    // the field is the first byte of the wrong address: 2 for the transport, 4 for the source.
    struct Case {
        Bytes cdb;
        Sense want;
        int field, bit;
    } cases[] = {
        {{0xB8, 0x15, 0x02, 0x00, 0, 1, 0, 0, 0, 255}, {5, 0x24, 0}, 1, 3},
        {{0xB8, 0x14, 0x02, 0x00, 0, 2, 1, 0, 0, 255, 0, 0x80}, {5, 0x24, 0}, 11, 7},
        {{0xB8, 0x10, 0x00, 0x00, 0, 9, 1, 0, 0, 255, 0, 0x80}, {5, 0x24, 0}, 11, 7},
        {{0xB8, 0x12, 0x10, 0x00, 0, 1, 1, 0, 0, 255}, {5, 0x24, 0}, 6, 0},
        {{0xB8, 0x13, 0x04, 0x00, 0, 1, 0, 0, 0, 255, 0, 0x80}, {5, 0x24, 0}, 11, 7},
        // Nothing of the type at or after the starting address.
        {{0xB8, 0x12, 0x20, 0x00, 0, 1, 0, 0, 0, 255}, {5, 0x21, 1}, 2, -1},
        {{0xB8, 0x14, 0x02, 0x02, 0, 1, 0, 0, 0, 255}, {5, 0x21, 1}, 2, -1},
        {{0x1A, 0x00, 0x1D, 0, 24}, {5, 0x24, 0}, 1, 3},
        {{0x1A, 0x08, 0x05, 0, 24}, {5, 0x24, 0}, 2, 5},
        {{0xA5, 0, 0, 1, 0x10, 0x03, 0x10, 0x05}, {5, 0x21, 1}, 2, 0},
        {{0xA5, 0, 0, 0, 0x30, 0x00, 0x10, 0x05}, {5, 0x21, 1}, 4, 0},
    };
    for (const Case &c : cases) {
        Bytes r(256);
        EXPECT_NE(raw(h, WST_RAW_IN, c.cdb, r.data(), 255), 0) << int(c.cdb[0]);
        // Copied once, so that all the checks below look at the sense of the same command.
        Bytes s = sense(h);
        EXPECT_EQ(key_of(s), c.want) << int(c.cdb[0]) << " " << int(c.cdb[1]);
        EXPECT_EQ(sks_of(s), std::make_pair(c.field, c.bit)) << int(c.cdb[0]) << " " << int(c.cdb[1]);
        expect_sg3_reads_field(s, c.field, c.bit);
    }
    // 0x1005 is empty, so the first move fails for its source. 0x1003 does hold the tape, so the
    // second fails for its destination, the transport element.
    for (auto [from, to, want] : {std::tuple{0x1005, 0x1006, 0x0E}, {0x1003, 0x0, 0x85}}) {
        EXPECT_NE(move(h, from, to), 0);
        EXPECT_EQ(key_of(sense(h)), (Sense{5, 0x3B, want}));
    }
    Bytes page(24);
    ASSERT_EQ(raw(h, WST_RAW_IN, {0x1A, 0x08, 0x1D, 0, 24}, page.data(), 24), 0);
    // The length byte doesn't count itself: a 4-byte header and a 20-byte page make 24, reported
    // as 23. The counts below come from the fixture's 20 storage and 2 import/export elements and
    // the two drives of SetUp.
    EXPECT_EQ(page[0], 23);
    EXPECT_EQ(page[13], 20); // storage elements
    EXPECT_EQ(page[17], 2);  // import/export
    EXPECT_EQ(page[21], 2);  // drives
    ASSERT_TRUE(wst__close(h, &err));
}

// One element of a READ ELEMENT STATUS report as read back.
struct Reported {
    // Element type code: 1 transport, 2 storage, 3 import/export, 4 drive.
    int type;
    uint32_t address;
    bool full;
    std::string barcode;
    uint32_t source; // 0: none
    bool operator==(const Reported &) const = default;
};

// Reads a report as a changer's user would: the header, then page by page
// the descriptors each page counts, while they lie inside what arrived.
std::vector<Reported> parse_report(const Bytes &r, size_t got,
                                   std::vector<std::pair<int, int>> *pages)
{
    std::vector<Reported> out;
    // Skips the report header; the first page header follows it.
    size_t at = 8;
    while (at + 8 <= got) {
        int type = r[at];
        // Length of one descriptor of this page. The next line reads how many bytes all of the
        // page's descriptors take.
        size_t size = size_t(r[at + 2]) << 8 | r[at + 3];
        size_t bytes = size_t(r[at + 5]) << 16 | size_t(r[at + 6]) << 8 | r[at + 7];
        bool tags = (r[at + 1] & 0x80) != 0;
        // Noted before any descriptor is read, so a page whose header arrived but whose
        // descriptors were cut off is still listed.
        pages->push_back({type, int(size)});
        at += 8;
        // The page states its full size even if the allocation length cut it, so the end is held
        // to what arrived.
        const size_t end = std::min(at + bytes, got);
        // A descriptor that didn't arrive whole is dropped, and a length of 0 must not enter the
        // loop, as it would never advance.
        for (; size > 0 && at + size <= end; at += size) {
            const unsigned char *d = r.data() + at;
            Reported e{type, uint32_t(d[0]) << 8 | d[1], (d[2] & 0x01) != 0, "",
                       (d[9] & 0x80) ? (uint32_t(d[10]) << 8 | d[11]) : 0};
            // A tag that fills all 32 bytes has no closing zero, hence the bounded length.
            if (tags)
                e.barcode.assign(reinterpret_cast<const char *>(d + 12),
                                 strnlen(reinterpret_cast<const char *>(d + 12), 32));
            out.push_back(e);
        }
        // Bytes left over in a page are part of a cut descriptor and must not be read as the next
        // page header. With an allocation of 200 bytes the import/export descriptors start at 188,
        // only 12 bytes remain of the 52 needed, and parsing stops.
        if (at < end) break;
    }
    return out;
}

// Asks for element status with varied types, starts, counts and allocation lengths, and checks the
// header, the pages and the exact addresses. It then checks the contents of a full inventory, for
// which the tapes are placed first.
TEST_F(VirtualLibrary, ElementStatusReportsEveryTypeInAddressOrder)
{
    setenv("KDRVLMOVESLEEP", "0", 1);
    int h = open(lib_dir);
    ASSERT_EQ(volume_tag(h, 2, 0x1003, 10, "VT0003"), 0);
    ASSERT_EQ(volume_tag(h, 3, 0x401, 10, "VT0401"), 0);
    ASSERT_EQ(move(h, 0x1003, 0x200), 0);

    // The library holds 1 transport, drives 0x200-0x201, import/export
    // 0x400-0x401 and storage 0x1000-0x1013.
    auto addresses = [](std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
        // Both ends of a run are included: {0x400, 0x401} gives two addresses.
        std::vector<uint32_t> v;
        for (auto [from, to] : runs)
            for (uint32_t a = from; a <= to; ++a)
                v.push_back(a);
        return v;
    };
    // The header's byte count leaves out its own 8 bytes: a full inventory is 4 page headers and 1
    // + 2 + 2 + 20 = 25 descriptors of 52 bytes, 1332 in all. A descriptor is 16 bytes bare; the
    // volume tag adds 36 and a drive's identifier 64. Pages come in order of address, so drives
    // (4) and import/export (3) precede storage (2).
    struct Case {
        int code; // element type code with the VOLTAG bit
        uint32_t start, count;
        int dvcid;
        uint32_t alloc;
        std::vector<uint32_t> want;             // addresses, in order
        std::vector<std::pair<int, int>> pages; // type code, descriptor length
        uint32_t available;                     // header byte count
        uint32_t elements;                      // header element count
    } cases[] = {
        // All types at once, as a DMA inventories a library.
        {0x10,
         0,
         80,
         0,
         65535,
         addresses({{0, 0}, {0x200, 0x201}, {0x400, 0x401}, {0x1000, 0x1013}}),
         {{1, 52}, {4, 52}, {3, 52}, {2, 52}},
         4 * 8 + 25 * 52,
         25},
        {0x00, 0x201, 3, 0, 65535, {0x201, 0x400, 0x401}, {{4, 16}, {3, 16}}, 2 * 8 + 3 * 16, 3},
        // A start below a type's first address starts at its first element.
        {0x02, 0, 2, 0, 65535, {0x1000, 0x1001}, {{2, 16}}, 8 + 2 * 16, 2},
        {0x12, 0x1012, 9, 0, 65535, {0x1012, 0x1013}, {{2, 52}}, 8 + 2 * 52, 2},
        // Drive identifiers lengthen the drive page only.
        {0x00, 0, 3, 1, 65535, {0, 0x200, 0x201}, {{1, 16}, {4, 80}}, 2 * 8 + 16 + 2 * 80, 3},
        {0x14, 0x200, 1, 1, 65535, {0x200}, {{4, 116}}, 8 + 116, 1},
        // No elements asked: the header alone.
        {0x00, 0, 0, 0, 65535, {}, {}, 0, 0},
        // The allocation length cuts the report; the header still counts it all.
        {0x10, 0, 80, 0, 8, {}, {}, 4 * 8 + 25 * 52, 25},
        {0x10,
         0,
         80,
         0,
         8 + 8 + 52 + 8 + 2 * 52 + 20,
         {0, 0x200, 0x201},
         {{1, 52}, {4, 52}, {3, 52}},
         4 * 8 + 25 * 52,
         25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " from " + std::to_string(c.start) + " alloc " +
                     std::to_string(c.alloc));
        // The filler and the 16 spare bytes show a write past the allocation length, and make
        // r[got] valid to read even when the report fills it.
        Bytes r(c.alloc + 16, 0xEE);
        int code = raw(h, WST_RAW_IN,
                       {0xB8, uint8_t(c.code), uint8_t(c.start >> 8), uint8_t(c.start),
                        uint8_t(c.count >> 8), uint8_t(c.count), uint8_t(c.dvcid),
                        uint8_t(c.alloc >> 16), uint8_t(c.alloc >> 8), uint8_t(c.alloc)},
                       r.data(), int(c.alloc));
        ASSERT_EQ(code, 0) << std::hex << code;
        EXPECT_EQ(be32(r, 4), c.available);
        // What should arrive is the whole report or, if smaller, the allocation length: for a
        // length of 8 just the header, though it announces 1332 bytes more.
        size_t got = std::min<size_t>(c.alloc, 8 + c.available);
        // Nothing past what the allocation length allows.
        EXPECT_EQ(r[got], 0xEE);
        EXPECT_NE(r[got - 1], 0xEE);
        std::vector<std::pair<int, int>> pages;
        std::vector<Reported> seen = parse_report(r, got, &pages);
        std::vector<uint32_t> at;
        for (const Reported &e : seen)
            at.push_back(e.address);
        EXPECT_EQ(at, c.want);
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(uint32_t(r[2] << 8 | r[3]), c.elements);
        // With no descriptor expected there is no first address to compare, even where the header
        // counts elements.
        if (!c.want.empty()) {
            EXPECT_EQ(uint32_t(r[0] << 8 | r[1]), c.want[0]);
        }
    }

    // What each element holds, in the inventory.
    Bytes r(4096);
    ASSERT_EQ(raw(h, WST_RAW_IN, {0xB8, 0x10, 0, 0, 0, 80, 0, 0, 0x10, 0}, r.data(), 4096), 0);
    std::vector<std::pair<int, int>> pages;
    // All 4096 bytes are parsed although the report ends sooner. The zeros after it read as empty
    // pages, which add entries to pages but none to seen, so only seen is checked here.
    std::vector<Reported> seen = parse_report(r, 4096, &pages);
    ASSERT_EQ(seen.size(), 25u);
    EXPECT_EQ(seen[0], (Reported{1, 0, false, "", 0}));
    // Moved from storage, so its source is the slot it left. The tape in 0x401 below was made in
    // place and has none.
    EXPECT_EQ(seen[1], (Reported{4, 0x200, true, "VT0003", 0x1003}));
    EXPECT_EQ(seen[2], (Reported{4, 0x201, false, "", 0}));
    EXPECT_EQ(seen[4], (Reported{3, 0x401, true, "VT0401", 0}));
    // Storage starts at index 5, after the transport, two drives and two import/export elements,
    // so index 8 is 0x1003, emptied by the move.
    EXPECT_EQ(seen[8], (Reported{2, 0x1003, false, "", 0}));
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
}

// Checks the text written for a fresh library, then opens the library on hand-written files, good
// and bad, to see what is accepted and how it shows in element status.
TEST_F(VirtualLibrary, StateFileKeepsTheElementTable)
{
    // A missing file is made; the library opens with every element vacant.
    int h = open(lib_dir);
    Bytes st = element_status(h, 2, 0x1000, 0, 0);
    EXPECT_EQ(st[18], 0x08);
    ASSERT_EQ(volume_tag(h, 2, 0x1002, 10, "VT0002"), 0);
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
    std::vector<std::string> lines = lines_of(state_text());
    // One line for each element: the transport, 20 storage, 2 import/export and 2 drives, in that
    // order.
    ASSERT_EQ(lines.size(), 1u + 20 + 2 + 2);
    EXPECT_EQ(lines[0], "in mte0: vacant");
    EXPECT_EQ(lines[3], "in se2: barcode VT0002");
    // Elements count from 0 in this file, so dte1 is the second drive, at 0x201. The dte1 file in
    // the library's directory goes by drive element number instead and belongs to the drive at
    // 0x200.
    EXPECT_EQ(lines[24], "in dte1: vacant");

    // Only the first text opens. Its dte9 is beyond the two drives and is tolerated, while storage
    // number 999 is an error. In the others a barcode of 32 characters, a path or a blank in a
    // barcode, an open quote, an unknown word and an overlong line each refuse the whole file.
    struct Case {
        std::string text;
        int err;
    } cases[] = {
        {"in se12: barcode VT0007 lastse 3\nin dte9: barcode X\nin se5:\n", 0},
        {"in se999: vacant\n", RVL_ERR_BAD_DB},
        {"in se3: lastse mte0\n", RVL_ERR_BAD_DB},
        {"in se3: barcode " + std::string(32, 'B') + "\n", RVL_ERR_BAD_DB},
        {"in se3: barcode ../x\n", RVL_ERR_BAD_DB},
        {"in se3: barcode \"a b\"\n", RVL_ERR_BAD_DB},
        {"in robot3: vacant\n", RVL_ERR_BAD_DB},
        {"in se3: shiny\n", RVL_ERR_BAD_DB},
        {"in se3: barcode \"open\n", RVL_ERR_BAD_DB},
        {std::string(600, 'x') + "\n", RVL_ERR_BAD_DB},
    };
    for (const Case &c : cases) {
        // Written while no handle is open, since it is the open that reads the file and reports
        // what is wrong with it.
        write_admin(state_file, c.text);
        int e = 0;
        h = open(lib_dir, O_RDWR, &e);
        EXPECT_EQ(e, c.err) << c.text;
        if (h < 0) continue;
        st = element_status(h, 2, 0x100C, 0x10, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(st.data() + 28)), "VT0007");
        // Lastse 3 becomes the source address 0x1003, and se12 is element 0x100C.
        EXPECT_EQ(st[26] << 8 | st[27], 0x1003);
        // A bare "in se5:" means an element that is full but has no known barcode.
        EXPECT_EQ(element_status(h, 2, 0x1005, 0, 0)[18], 0x09);
        // Nothing changed: the file stays as written.
        ASSERT_TRUE(wst__close(h, &err));
        // The text names only three elements, so a rewrite with the full table would show up here.
        EXPECT_EQ(state_text(), c.text);
    }
    write_admin(state_file, "in se3: lastse 7\n");
    h = open(lib_dir);
    st = element_status(h, 2, 0x1003, 0, 0);
    // A last slot given without a barcode is kept and reported as well.
    EXPECT_EQ(st[26] << 8 | st[27], 0x1007);
    ASSERT_TRUE(wst__close(h, &err));
}

// Cartridges the operator takes out of import/export elements while the
// library is open: named in the take-out file, gone at the next command,
// kept gone in the state file; the file then goes. Storage is no port.
TEST_F(VirtualLibrary, TakeOutEmptiesImportExportElements)
{
    int h = open(lib_dir);
    ASSERT_EQ(volume_tag(h, 3, 0x400, 10, "VT0001"), 0);
    ASSERT_EQ(volume_tag(h, 3, 0x401, 10, "VT0002"), 0);
    ASSERT_EQ(volume_tag(h, 2, 0x1000, 10, "VT0003"), 0);
    const std::string take_out = lib_dir + "/take-out";
    // The rows build on each other, as a cartridge taken out stays out. The second row empties
    // nothing: a storage tape, a path, an unknown barcode and a word that merely begins with
    // VT0001. The third shows that tabs and carriage returns separate names too.
    struct Case {
        const char *text;
        int iee0, iee1, se0; // element status byte 2
    } cases[] = {
        {"", 0x09, 0x09, 0x09},
        {"VT0003 ../x VT0009 VT0001-and-more-than-31-characters\n", 0x09, 0x09, 0x09},
        {"VT0003\n\tVT0002\r\n", 0x09, 0x08, 0x09},
        {"VT0001", 0x08, 0x08, 0x09},
    };
    for (const Case &c : cases) {
        kd_test::write_file(take_out, c.text);
        // This is the command that acts on the take-out file. Without tags a descriptor is 16
        // bytes, so the two elements' flag bytes are at 18 and 34.
        Bytes st = element_status(h, 3, 0x400, 0, 0, 2);
        EXPECT_EQ(st[18], c.iee0) << c.text;
        EXPECT_EQ(st[34], c.iee1) << c.text;
        EXPECT_EQ(element_status(h, 2, 0x1000, 0, 0)[18], c.se0) << c.text;
        // The file goes even when it named nothing that could be taken out, so each round has to
        // write it anew.
        EXPECT_FALSE(kd_test::exists(take_out)) << c.text;
    }
    // Written at once, not at close.
    const std::vector<std::string> lines = lines_of(state_text());
    ASSERT_EQ(lines.size(), 1u + 20 + 2 + 2);
    // Import/export lines follow the transport line and the 20 storage lines.
    EXPECT_EQ(lines[21], "in iee0: vacant");
    EXPECT_EQ(lines[22], "in iee1: vacant");
    EXPECT_EQ(lines[1], "in se0: barcode VT0003");
    // A take-out that is no regular file is left alone.
    ASSERT_EQ(mkdir(take_out.c_str(), 0700), 0);
    EXPECT_EQ(element_status(h, 2, 0x1000, 0, 0)[18], 0x09);
    EXPECT_TRUE(kd_test::exists(take_out));
    rmdir(take_out.c_str());
    int err = 0;
    ASSERT_TRUE(wst__close(h, &err));
}

} // namespace

namespace
{

class VirtualConfigure : public kd_test::VirtualDevices
{
};

// Runs create, check and remove on device objects directly, with no handle open, and pairs each
// refusal with its error code.
TEST_F(VirtualConfigure, AttachPointsAreMadeCheckedAndRemovedHere)
{
    std::string made = root + "/made";
    // Makes the device object only; the directory doesn't exist until the create below.
    qde_device *d = make_device("made", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, made, nullptr, 0);
    int err = 0;
    ASSERT_TRUE(rvd__configure(RVD_CONFIG_CREATE, d, &err)) << std::hex << err;
    EXPECT_TRUE(rvd__configure(RVD_CONFIG_CHECK, d, &err)) << std::hex << err;
    EXPECT_FALSE(rvd__configure(RVD_CONFIG_CREATE, d, &err));
    EXPECT_EQ(err, RVD_ERR_EXISTS);
    // With a file inside, the removal has to delete the contents and not just an empty directory.
    kd_test::write_file(made + "/inside", "x");
    ASSERT_TRUE(rvd__configure(RVD_CONFIG_REMOVE, d, &err)) << std::hex << err;
    struct stat st;
    // lstat doesn't follow links, so even a dangling link left at the path would be noticed.
    EXPECT_NE(lstat(made.c_str(), &st), 0);
    EXPECT_FALSE(rvd__configure(RVD_CONFIG_CHECK, d, &err));
    EXPECT_EQ(err, RVD_ERR_NOT_FOUND);
    kd_test::write_file(root + "/plain", "x");
    qde_device *file = make_device("file", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, root + "/plain", nullptr, 0);
    EXPECT_FALSE(rvd__configure(RVD_CONFIG_CHECK, file, &err));
    EXPECT_EQ(err, RVD_ERR_NOT_DIR);

    // Attach points that could reach outside their own directory.
    for (const std::string &bad : {std::string("/"), root + "/../x", std::string("relative/dir")}) {
        // The length in the name tells the three objects apart. All three paths get the same
        // error, RVD_ERR_PATH_TOO_LONG, whatever their length; "/" is a single character.
        qde_device *b = make_device("bad" + std::to_string(bad.size()), QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL,
                                    bad, nullptr, 0);
        EXPECT_FALSE(rvd__configure(RVD_CONFIG_REMOVE, b, &err)) << bad;
        EXPECT_EQ(err, RVD_ERR_PATH_TOO_LONG) << bad;
    }

    // A drive must share its library's media server.
    uu_uuid other{};
    ASSERT_TRUE(uu__from_string(&other, "aaaaaaaa-0000-0000-0000-00000000000a", &err));
    // Attached on another host's uuid, while the drive made next is attached on this one.
    qde_device *far_lib = make_device("farlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, root + "/farlib",
                                      nullptr, 0, nullptr, &other);
    qde_device *drive = make_device("neardrive", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/nd", far_lib, 1);
    EXPECT_FALSE(rvd__configure(RVD_CONFIG_CREATE, drive, &err));
    EXPECT_EQ(err, RVD_ERR_NOT_COLOCATED);
    // Built by hand because make_device adds an attachment to whatever it makes, and this library
    // must have none.
    qde_device *bare = create_object<qde_device>(
        QOB_TYPE_DEVICE, "barelib",
        [](qde_device *x) {
            x->zantu_port = x->zan_id = -1;
            x->flags = QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL;
        },
        nullptr);
    // With no attach point there is nothing to create, and that counts as success. A drive of such
    // a library is refused below.
    EXPECT_TRUE(rvd__configure(RVD_CONFIG_CREATE, bare, &err));
    qde_device *orphan = make_device("orphan", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/od", bare, 1);
    EXPECT_FALSE(rvd__configure(RVD_CONFIG_CREATE, orphan, &err));
    EXPECT_EQ(err, RVD_ERR_LIBRARY_NO_ATTACH);
    // The served request names a device by uuid in network form.
    unsigned char body[20] = {};
    EXPECT_FALSE(rvd__serve_configure(body, 20, &err));
    EXPECT_EQ(err, RVD_ERR_BAD_UUID);
    // The 20-byte body has the action in byte 0 and the uuid in bytes 4-19.
    body[0] = RVD_CONFIG_CREATE;
    uu_uuid net;
    uu__to_network(&d->header.uuid, &net);
    std::memcpy(body + 4, &net, 16);
    // The directory of d was removed above, so this create succeeds instead of finding it present.
    ASSERT_TRUE(rvd__serve_configure(body, 20, &err)) << std::hex << err;
    EXPECT_EQ(lstat(made.c_str(), &st), 0);
}

} // namespace

namespace
{

class VirtualMutations : public kd_test::VirtualDevices
{
};

// Command blocks of every supported code with random bytes, against a
// library and a drive with a tape: each ends in success or sense, nothing
// else (the sanitizers watch the rest).
TEST_F(VirtualMutations, RandomCommandBlocksEndInSense)
{
    std::string drive = make_drive(1);
    // Loads the tape into drive 1 before the drive is opened.
    make_tape("T1", 1, 0x4);
    int err = 0, lib = -1, tape = -1;
    ASSERT_TRUE(rvd__wst_open(lib_dir.c_str(), O_RDWR, &lib, &err)) << std::hex << err;
    ASSERT_TRUE(rvd__wst_open(drive.c_str(), O_RDWR, &tape, &err)) << std::hex << err;
    const unsigned char codes[] = {0x00, 0x01, 0x03, 0x05, 0x07, 0x08, 0x0A, 0x10, 0x11, 0x12,
                                   0x15, 0x19, 0x1A, 0x1B, 0x1D, 0x2B, 0x34, 0x4C, 0x4D, 0xA2,
                                   0xA5, 0xB5, 0xB6, 0xB8, 0xE7, 0xFF};
    // A fixed seed gives the same commands on each run, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a short cycle, so the upper 16 are used.
        // The unsigned arithmetic wraps by definition.
        return seed >> 16;
    };
    Bytes buf(4096);
    for (int i = 0; i < 4000; ++i) {
        unsigned char cdb[12];
        cdb[0] = codes[next() % sizeof codes];
        // About two bytes in three stay 0, as blocks of purely random bytes would mostly be turned
        // down at the first field check.
        for (int j = 1; j < 12; ++j)
            cdb[j] = uint8_t((next() % 3 == 0) ? next() : 0);
        // Mostly small lengths, so that commands get past their checks.
        if (next() % 2 == 0) cdb[2] = cdb[3] = 0;
        // Refilled each round, since the last command may have written its answer here.
        for (unsigned char &b : buf)
            b = uint8_t(next());
        int h = (i % 2 == 0) ? lib : tape;
        // From 0 to 4096, never more than buf holds. The length inside the command block is chosen
        // apart from it and may well disagree.
        int count = int(next() % 4097);
        int ok = rvd__wst_exec_cdb(h, cdb, 12, buf.data(), count, &err);
        if (!ok) {
            EXPECT_TRUE(err == WST_UERR_CHECK_CONDITION || (err & 0xFFFF0000) == 0x20000000 ||
                        (err & 0xF0000000) == 0x10000000)
                << std::hex << err << " cdb " << int(cdb[0]);
        }
    }
    EXPECT_TRUE(rvd__wst_close(lib, &err) || err != 0);
    EXPECT_TRUE(rvd__wst_close(tape, &err) || err != 0);
}

} // namespace
