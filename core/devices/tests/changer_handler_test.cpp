// The media-changer handler on the virtual library, through the device
// layer: open and geometry, element names and addresses, moves of real
// virtual tapes, element status, drive identity and the handle table.
#include "core/devices/changer_handler.h"
#include "core/devices/tests/virtual_devices_fixture.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace
{

using kd_test::Bytes;

// A robot table line: name, vendor, product, 28 numbers (those given set by
// field number) and no exception triples.
std::string robot_line(const std::string &name, const std::string &vendor, const std::string &product,
                       const std::map<int, int> &fields)
{
    std::string s = "\"" + name + "\" \"" + vendor + "\" \"" + product + "\"";
    // Fields left out of the map are written as 0, so {{0, 7}, {9, 1}} gives 7, eight zeros, 1 and
    // eighteen zeros. Keys outside 0 to 27 are ignored.
    for (int i = 0; i < 28; ++i) {
        auto f = fields.find(i);
        s += " " + std::to_string(f != fields.end() ? f->second : 0);
    }
    return s + "\n";
}

// Gives each test a virtual library with two named drives and a robot table that describes it. The
// drives and the table are written before th__init, and a test that needs other robot fields calls
// set_robot while no changer is open, then opens again.
class ChangerHandler : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        make_drive(1, 0, "DRIVE-ONE");
        make_drive(2, 0, "DRIVE-TWO");
        set_robot({{0, 7}, {9, 1}});
        ASSERT_EQ(th__init(), TH_VERSION);
        setenv("KDRVLMOVESLEEP", "0", 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so these are removed even when a test
        // stopped at a failed assertion; otherwise the next test would open with this one's fake
        // geometry.
        unsetenv("FAKEGEOMETRY");
        unsetenv("KDRVLMOVESLEEP");
        th__term();
        VirtualDevices::TearDown();
    }

    void set_robot(const std::map<int, int> &fields)
    {
        // The vendor and product are the ones th__get_id reports for the virtual library. The
        // loaded table entries are dropped afterwards so that the next open sees the new line.
        kd_test::write_file(root + "/device/kd_robots", "version 10\n" + robot_line("vl", "Tervane", "VL-1", fields));
        wst__free_table_entries();
    }

    int open_changer(int *err, int flags = 0, int type = 0)
    {
        th_open_request req{};
        req.robot_type = type;
        req.name = lib_dir.c_str();
        req.flags = flags;
        // Starting at -1 shows that th__open itself sets the three outputs. They are checked for
        // refused opens too, since every call through this helper passes here.
        int o1 = -1, o2 = -1, o3 = -1;
        int h = th__open(&req, &o1, &o2, &o3, 0, err);
        EXPECT_EQ(o1, 1);
        EXPECT_EQ(o2, 0);
        EXPECT_EQ(o3, 0);
        return h;
    }
    // For tests that need an open changer. A failure is recorded but does not stop the test, and
    // the negative handle is still returned.
    int open_changer()
    {
        int err = 0;
        int h = open_changer(&err);
        EXPECT_GE(h, 0) << std::hex << err;
        return h;
    }
};

TEST_F(ChangerHandler, OpenLearnsTheGeometryOrRefuses)
{
    int err = 0;
    int h = open_changer();
    th_geometry g{};
    ASSERT_TRUE(th__geometry(h, &g, &err));
    // One row for each element type, in the order transport, storage, import/export, drive: the
    // first address and the number of elements.
    const uint32_t want[4][2] = {{0, 1}, {0x1000, 20}, {0x400, 2}, {0x200, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.first[i][0], want[i][0]) << i;
        EXPECT_EQ(g.first[i][1], want[i][1]) << i;
    }
    EXPECT_EQ(g.storage_count, 20);
    char id[31];
    ASSERT_TRUE(th__get_id(h, id, &err));
    EXPECT_STREQ(id, "Tervane");
    // The vendor and the product are two separate strings in one buffer, the second starting at
    // byte 9.
    EXPECT_STREQ(id + 9, "VL-1");
    // Mode 2 returns the same value as TH_MODE_DEVICE_HANDLE, which the shared opens further down
    // pass on as dev_handle.
    EXPECT_EQ(th__set_mode(h, TH_MODE_DEVICE_HANDLE, 0, &err), th__set_mode(h, 2, 0, &err));
    EXPECT_FALSE(th__set_mode(h, 9, 0, &err));
    EXPECT_EQ(err, TH_ERR_UNRECOGNIZED_MODE_PARAMETER);
    ASSERT_TRUE(th__close(h, &err));
    // A handle inside the table that is closed gives "not open", while 40 is one past the last of
    // the forty handles and gives "bad handle".
    EXPECT_FALSE(th__close(h, &err));
    EXPECT_EQ(err, TH_ERR_DEVICE_NOT_OPEN);
    EXPECT_FALSE(th__close(40, &err));
    EXPECT_EQ(err, TH_ERR_BAD_DEVICE_HANDLE);

    // FAKEGEOMETRY: a name and eight non-negative numbers, or no open.
    setenv("FAKEGEOMETRY", "x 1 1 100 10 200 1 300 2", 1);
    h = open_changer();
    int m = 0, s = 0, i = 0, d = 0;
    ASSERT_TRUE(th__element_counts(h, &m, &s, &i, &d, &err));
    EXPECT_EQ((std::vector<int>{m, s, i, d}), (std::vector<int>{1, 10, 1, 2}));
    int a = 0;
    // Element numbers start at 1, so storage 10 is 100 + 10 - 1 = 109 and drive 2 is 300 + 2 - 1 =
    // 301. Unmapping the address must give the same type and number back.
    for (auto [type, n, addr] : {std::tuple{0, 1, 1}, {1, 10, 109}, {2, 1, 200}, {3, 2, 301}}) {
        ASSERT_TRUE(th__map(h, type, n, &a, &err)) << type;
        EXPECT_EQ(a, addr);
        int t2 = -1, n2 = -1;
        ASSERT_TRUE(th__unmap(h, addr, &t2, &n2, &err));
        EXPECT_EQ(t2, type);
        EXPECT_EQ(n2, n);
    }
    ASSERT_TRUE(th__close(h, &err));
    // Among these are a list with one number missing, one with a negative number, one with a ninth
    // number and one with a word in place of a number.
    for (const char *bad : {"x 1 1 100 10 200 1 300", "x 1 1 100 10 200 1 300 -2", "x 1 1 100 10 200 1 300 2 9",
                            "x 1 1 100 ten 200 1 300 2", ""}) {
        setenv("FAKEGEOMETRY", bad, 1);
        EXPECT_EQ(open_changer(&err), -1) << bad;
        EXPECT_EQ(err, TH_ERR_NO_GEOMETRY) << bad;
    }
    // Removed here so that the refusals below come from the flag and the robot type, not from a
    // bad geometry.
    unsetenv("FAKEGEOMETRY");

    struct Case {
        // The table says robot type 7, so a request for type 9 does not match; type 0, used by the
        // other opens, accepts what the table says.
        int flags, type, code;
    } refused[] = {{TH_OPEN_LIBRARY_SERVER, 0, TH_ERR_ZANTU_VERSION}, {0, 9, TH_ERR_TYPE_MISMATCH}};
    for (const Case &c : refused) {
        EXPECT_EQ(open_changer(&err, c.flags, c.type), -1);
        EXPECT_EQ(err, c.code);
    }
    // Forty handles per thread; the library opens once, so the others
    // share its device handle, given by the caller.
    std::vector<int> hs;
    setenv("FAKEGEOMETRY", "x 1 1 100 10 200 1 300 2", 1);
    for (int k = 0; k < TH_MAX_HANDLES; ++k) {
        th_open_request req{};
        req.name = lib_dir.c_str();
        if (k > 0) {
            req.flags = TH_OPEN_CALLER_HANDLE;
            req.dev_handle = th__set_mode(hs[0], TH_MODE_DEVICE_HANDLE, 0, &err);
        }
        int o[3];
        int got = th__open(&req, &o[0], &o[1], &o[2], 0, &err);
        // Handles are given out from 0 upwards, so the k-th open must return k.
        ASSERT_EQ(got, k) << std::hex << err;
        hs.push_back(got);
    }
    EXPECT_EQ(open_changer(&err), -1);
    EXPECT_EQ(err, TH_ERR_MAX_OPEN);
    // Closed from last to first, because the later handles use the device handle that belongs to
    // the first.
    for (auto k = hs.rbegin(); k != hs.rend(); ++k)
        EXPECT_TRUE(th__close(*k, &err));
}

TEST_F(ChangerHandler, ElementNamesAndAddresses)
{
    int err = 0;
    int h = open_changer();
    int type = -1;
    struct Case {
        const char *text;
        // A bare number means storage, a name without a number means element 1, and a space before
        // the number is allowed. "B3" fails here because this robot line describes no rows. For
        // failing cases only the error code is compared.
        int type, number, code;
    } cases[] = {{"se12", 1, 12, 0}, {"dte2", 3, 2, 0}, {"x5", 1, 0, TH_ERR_BAD_ELEMENT},
                 {"dte", 3, 1, 0},   {"mte", 0, 1, 0},  {"door 2", 2, 2, 0},
                 {"7", 1, 7, 0},     {"B3", 1, 0, TH_ERR_BAD_ELEMENT}};
    for (const Case &c : cases) {
        int n = th__decode_element(h, c.text, &type, &err);
        EXPECT_EQ(err, c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(type, c.type) << c.text;
            EXPECT_EQ(n, c.number) << c.text;
        }
    }
    char name[32], text[16];
    // The argument after name picks the short form with 0 ("se") and the long form with 1 ("data
    // transport").
    ASSERT_TRUE(th__encode_element(h, 1, 12, name, 0, text, sizeof text, &err));
    EXPECT_STREQ(name, "se");
    EXPECT_STREQ(text, "12");
    ASSERT_TRUE(th__encode_element(h, 3, 2, name, 1, text, sizeof text, &err));
    EXPECT_STREQ(name, "data transport");
    EXPECT_FALSE(th__encode_element(h, 4, 1, name, 0, text, sizeof text, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT_TYPE);
    EXPECT_FALSE(th__encode_element(h, 1, 0, name, 0, text, sizeof text, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    int a = 0;
    EXPECT_FALSE(th__map(h, 4, 1, &a, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT_TYPE);
    EXPECT_FALSE(th__map(h, 1, 0, &a, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    // A number past the 16-bit addresses names no element.
    EXPECT_FALSE(th__map(h, 1, 0x7FFFFFFE, &a, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    // 0x3000 lies outside all four ranges; storage, the highest of them, ends at 0x1013.
    EXPECT_FALSE(th__unmap(h, 0x3000, &type, &a, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    ASSERT_TRUE(th__close(h, &err));

    // Rows of ten slots, then slot scheme 2 (rows of twenty, no row D).
    set_robot({{0, 7}, {1, 6}, {2, 10}});
    h = open_changer();
    // Row B follows the ten slots of row A, so B3 is 10 + 3 = 13. A11 is refused and does not run
    // on into row B.
    EXPECT_EQ(th__decode_element(h, "B3", &type, &err), 13);
    EXPECT_EQ(th__decode_element(h, "b 3", &type, &err), 13);
    EXPECT_EQ(th__decode_element(h, "A11", &type, &err), 0);
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    ASSERT_TRUE(th__encode_element(h, 1, 13, name, 0, text, sizeof text, &err));
    EXPECT_STREQ(text, "B03");
    ASSERT_TRUE(th__close(h, &err));
    set_robot({{0, 7}, {1, 6}, {2, 20}, {25, 2}});
    h = open_changer();
    // Row A has only 16 slots, so B is 17 to 36, C is 37 to 56, E follows directly with 57 and G
    // ends at 116.
    for (auto [t, n] : {std::pair{"E1", 57}, {"A16", 16}, {"B1", 17}, {"C20", 56}, {"G20", 116}}) {
        EXPECT_EQ(th__decode_element(h, t, &type, &err), n) << t;
        ASSERT_TRUE(th__encode_element(h, 1, n, name, 0, text, sizeof text, &err));
        char want[8];
        // The encoded form pads the slot to two digits, so "E1" comes back as "E01".
        std::snprintf(want, sizeof want, "%c%02d", t[0], std::atoi(t + 1));
        EXPECT_STREQ(text, want);
    }
    EXPECT_EQ(th__decode_element(h, "D1", &type, &err), 0);
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    // Scheme 2 storage 11 is the slot at offset 110, and back.
    ASSERT_TRUE(th__map(h, 1, 11, &a, &err));
    EXPECT_EQ(a, 0x1000 + 110);
    ASSERT_TRUE(th__close(h, &err));
}

TEST_F(ChangerHandler, TapesMoveThroughDrivesAndReportTheirState)
{
    int err = 0;
    int h = open_changer();
    unsigned char ok[6], moves[16];
    ASSERT_TRUE(th__inquire_ops(h, ok, moves, &err));
    // The index is source type * 4 + destination type. Entry 7, storage to drive, is 1, while
    // entry 4, storage to transport, is 0: the transport is neither a source nor a destination.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(moves[i], (i / 4 >= 1 && i % 4 >= 1) ? 1 : 0) << i;
    EXPECT_EQ(ok[4], 0);

    // A tape made in slot 5 and its tag.
    ASSERT_TRUE(th__send_voltag(h, 1, TH_STORAGE, 5, "VT0005", 10, 0, &err)) << std::hex << err;
    th_element_status es{};
    int code = -1;
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 5, &es, &code, &err)) << std::hex << err;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(es.flags & (TH_EL_FULL | TH_EL_VOLTAG | TH_EL_ACCESSIBLE),
              TH_EL_FULL | TH_EL_VOLTAG | TH_EL_ACCESSIBLE);
    EXPECT_STREQ(es.voltag, "VT0005");
    // Slot 5 was filled just above, so making a second tape there must fail and leave the first in
    // place.
    EXPECT_FALSE(th__send_voltag(h, 1, TH_STORAGE, 5, "VT0005", 10, 0, &err));
    EXPECT_EQ(err, TH_ERR_DESTINATION_IS_FULL); // destination is full

    ASSERT_TRUE(th__move(h, 1, TH_STORAGE, 5, TH_DATA_TRANSFER, 1, &err)) << std::hex << err;
    ASSERT_TRUE(th__sense_element(h, TH_DATA_TRANSFER, 1, &es, &code, &err)) << std::hex << err;
    EXPECT_TRUE(es.flags & TH_EL_FULL);
    // The drive reports the slot its tape came from; the refused move to slot 7 below depends on
    // this.
    EXPECT_TRUE(es.flags & TH_EL_SOURCE_KNOWN);
    EXPECT_EQ(es.source_type, TH_STORAGE);
    EXPECT_EQ(es.source_number, 5);
    EXPECT_STREQ(es.voltag, "VT0005");

    th_drive_id id{};
    ASSERT_TRUE(th__read_id(h, 1, &id, &err)) << std::hex << err;
    EXPECT_STREQ(id.vendor, "Tervane");
    EXPECT_STREQ(id.product, "VT-1");
    // Drive 1 answers with the serial number given to make_drive in SetUp.
    EXPECT_STREQ(id.serial, "DRIVE-ONE");

    // Put back only where it came from; the drive unloads first.
    EXPECT_FALSE(th__move(h, 1, TH_DATA_TRANSFER, 1, TH_STORAGE, 7, &err));
    EXPECT_EQ(err, TH_ERR_UNLOAD_DEST);
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err));
    ASSERT_TRUE(th__move(h, 1, TH_DATA_TRANSFER, 1, TH_STORAGE, 5, &err)) << std::hex << err;
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 5, &es, &code, &err));
    EXPECT_TRUE(es.flags & TH_EL_FULL);
    ASSERT_TRUE(th__sense_element(h, TH_DATA_TRANSFER, 1, &es, &code, &err));
    EXPECT_FALSE(es.flags & TH_EL_FULL);
    // A move from an empty slot: converted through the sense table.
    EXPECT_FALSE(th__move(h, 1, TH_STORAGE, 6, TH_STORAGE, 8, &err));
    EXPECT_EQ(err, TH_ERR_SOURCE_IS_EMPTY);
    // The tape goes away with action 4.
    ASSERT_TRUE(th__send_voltag(h, 4, TH_STORAGE, 5, nullptr, 0, 0, &err)) << std::hex << err;
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 5, &es, &code, &err));
    EXPECT_FALSE(es.flags & TH_EL_FULL);
    // Actions 1 and 4 worked above; 6 stands for one the handler does not support.
    EXPECT_FALSE(th__send_voltag(h, 6, TH_STORAGE, 5, nullptr, 0, 0, &err));
    EXPECT_EQ(err, TH_ERR_NOT_SUPPORTED);
    ASSERT_TRUE(th__close(h, &err));
}

} // namespace
