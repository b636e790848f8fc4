// The media-changer handler on a scripted changer, for what the virtual
// library cannot show: other robot types, capability pages without some
// moves, element exceptions, libraries without volume tags, front panels,
// ports and replies that do not add up.
#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/devices/tests/devices_fixture.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

using kd_test::Answer;
using kd_test::check_answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

// A robot table line: 28 numbers (those given set by field number), then
// exception triples.
std::string scripted_robot_line(const std::map<int, int> &fields,
                                const std::vector<int> &triples = {})
{
    // These strings have to agree with the scripted device, whose product SetUp sets to "CHANGER"
    // for this reason.
    std::string s = "\"scripted\" \"SCRIPTED\" \"CHANGER\"";
    for (int i = 0; i < 28; ++i) {
        auto f = fields.find(i);
        s += " " + std::to_string(f != fields.end() ? f->second : 0);
    }
    // Each triple is an additional sense code, its qualifier and the code the handler should take
    // them for, as in 0x83, 0x01, 0x6D below.
    for (int v : triples)
        s += " " + std::to_string(v);
    return s + "\n";
}

// One element's READ ELEMENT STATUS reply: the header, the page header and
// one descriptor (with a 36-byte tag when given).
Bytes element(int type, int address, int flags, int asc = 0, int ascq = 0, const std::string &tag = "",
              int source = -1)
{
    // A descriptor is 12 bytes, or 12 + 36 = 48 with a tag, which makes the whole reply 28 or 64
    // bytes.
    int dlen = tag.empty() ? 12 : 48;
    Bytes r(size_t(16 + dlen), 0);
    r[0] = uint8_t(address >> 8), r[1] = uint8_t(address);
    r[3] = 1;
    // The three lengths have to agree: the report length counts the 8-byte page header and the
    // descriptor, while bytes 11 and 15 count the descriptor alone.
    r[7] = uint8_t(8 + dlen);
    // SCSI numbers the element types from 1 and the handler from 0, so storage, type 1 here, is
    // sent as 2.
    r[8] = uint8_t(type + 1);
    r[9] = tag.empty() ? 0 : 0x80;
    r[11] = uint8_t(dlen);
    r[15] = uint8_t(dlen);
    r[16] = uint8_t(address >> 8), r[17] = uint8_t(address);
    // In this byte 0x01 is full, 0x04 exception and 0x08 accessible: 0x09 is a normal full element
    // and 0x0D a full one with an exception.
    r[18] = uint8_t(flags);
    r[20] = uint8_t(asc), r[21] = uint8_t(ascq);
    if (source >= 0) {
        // The top bit says that the source address in the next two bytes is valid; without a
        // source all three stay zero.
        r[25] = 0x80;
        r[26] = uint8_t(source >> 8), r[27] = uint8_t(source);
    }
    // Without a tag this copies nothing, and the target is then just the end of the 28 bytes. A
    // short tag leaves zeros behind it.
    std::memcpy(r.data() + 28, tag.data(), std::min<size_t>(tag.size(), 36));
    return r;
}

Answer answer_of(const Bytes &b)
{
    Answer a;
    a.data = b;
    return a;
}

// Global because the output hook in SetUp is a lambda without captures, which could not reach a
// member.
std::string g_trace;

// Drives the handler against queued replies: a test puts answers under an opcode in
// scripted().next, makes a call, then looks at the result and at the commands recorded as sent.
// The geometry is fixed in SetUp, while the robot type and fields are chosen with each open.
class ScriptedChanger : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        // Device type 8 is a medium changer in SCSI.
        scripted().peripheral_type = 8;
        scripted().product = "CHANGER";
        // Transport 1, storage 100-109, one port at 200, two drives at 300.
        scripted().mode_pages[0x1D] = {23, 0, 0, 0, 0x1D, 18, 0, 1, 0, 1, 0, 100, 0, 10, 0, 200, 0, 1, 1, 44, 0, 2, 0, 0};
        // Bit n allows moves to element type n, so 0x0E allows storage, import/export and drives
        // but not the transport.
        set_moves(0x0E, 0x0E);
        ASSERT_EQ(th__init(), TH_VERSION);
        g_trace.clear();
        wst__set_db_output([](const char *t) { g_trace += t; });
    }
    void TearDown() override
    {
        // The hook is taken out so that output of later tests does not end up in g_trace.
        wst__set_db_output(nullptr);
        th__term();
        Devices::TearDown();
    }

    // Page 0x1F: what storage and drives may move to (bits by type).
    void set_moves(int from_storage, int from_drive)
    {
        // After the 4-byte mode header and the page's own first bytes come the masks for
        // transport, storage, import/export and drive. The import/export mask stays 0x0E whatever
        // a test passes in.
        scripted().mode_pages[0x1F] = {23, 0, 0, 0, 0x1F, 18, 0, 0, 0, uint8_t(from_storage), 0x0E,
                                       uint8_t(from_drive), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    }

    // The changer as a device of this host, reached through the driver
    // over the scripted sg calls.
    int open_pass_through_changer()
    {
        // Both tests that use this helper unset KDSYSFS when they finish, so that later tests do
        // not see the scripted tree.
        kd_test::scripted_pass_through(root, "1:0:2:0", 8, "sg4", "kdl0");
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n" + scripted_robot_line({{0, 7}}));
        th_open_request req{};
        req.name = "//./kdl0";
        int o[3], err = 0;
        int h = th__open(&req, &o[0], &o[1], &o[2], 0, &err);
        EXPECT_GE(h, 0) << std::hex << err;
        return h;
    }

    int open_changer(const std::map<int, int> &fields, const std::vector<int> &triples = {}, int flags = 0)
    {
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n" + scripted_robot_line(fields, triples));
        wst__free_table_entries();
        th_open_request req{};
        req.name = "scripted0";
        req.flags = flags;
        int o[3], err = 0;
        int h = th__open(&req, &o[0], &o[1], &o[2], 0, &err);
        EXPECT_GE(h, 0) << std::hex << err;
        // Drops the commands the open itself sent, so that what a test finds recorded comes from
        // its own calls.
        scripted().clear_sent();
        return h;
    }
    static void close_changer(int h)
    {
        int err = 0;
        EXPECT_TRUE(th__close(h, &err)) << std::hex << err;
    }
};

TEST_F(ScriptedChanger, CodesComeFromTheSenseTableByRobotType)
{
    int err = 0;
    struct Case {
        // Sense 04/81 means diagnostics to robot 13 but offline to robots 7 and 3. Pairs such as
        // 55/55 that the table does not list fall back to the sense key: key 5 gives an illegal
        // request and key 2 not ready.
        int robot, key, asc, ascq, want;
    } cases[] = {
        {7, 3, 0x3B, 0x0E, TH_ERR_SOURCE_IS_EMPTY},
        {13, 3, 0x3B, 0x0E, TH_ERR_SOURCE_IS_EMPTY},
        {13, 2, 0x04, 0x81, TH_ERR_DEVICE_IS_RUNNING_DIAGNOSTICS},
        {7, 2, 0x04, 0x81, TH_ERR_DEVICE_IS_OFFLINE},
        {3, 2, 0x04, 0x81, TH_ERR_DEVICE_IS_OFFLINE},
        {3, 2, 0x04, 0x77, TH_ERR_DEVICE_NOT_READY},
        {7, 5, 0x55, 0x55, TH_ERR_ILLEGAL_REQUEST},
        {7, 2, 0x55, 0x55, TH_ERR_DEVICE_NOT_READY},
        {7, 11, 0x55, 0x55, TH_ERR_COMMAND_ABORTED},
        {7, 9, 0x55, 0x55, TH_ERR_LIBIO},
        {7, 6, 0x55, 0x55, TH_ERR_ATTENTION},
    };
    for (const Case &c : cases) {
        int h = open_changer({{0, c.robot}, {16, 1}});
        scripted().next[0x07].push_back(check_answer(c.key, c.asc, c.ascq));
        EXPECT_FALSE(th__sense_device(h, 0, 0, 0, 0, &err));
        EXPECT_EQ(err, c.want) << c.robot << " " << std::hex << c.asc << "/" << c.ascq;
        close_changer(h);
    }
    int h = open_changer({{0, 7}, {16, 1}});
    EXPECT_EQ(th__convert_code(h, WST_ERR_BUSY), TH_ERR_BUSY);
    EXPECT_EQ(th__convert_code(h, WST_ERR_RESERVATION_CONFLICT), TH_ERR_RESERVATION_CONFLICT);
    // A code without a changer counterpart comes back unchanged.
    EXPECT_EQ(th__convert_code(h, WST_ERR_TIMED_OUT), WST_ERR_TIMED_OUT);
    // Changed mode parameters: the command goes again, ten times in all.
    for (int i = 0; i < 12; ++i)
        scripted().next[0x07].push_back(check_answer(6, 0x2A, 0x00));
    EXPECT_FALSE(th__sense_device(h, 0, 0, 0, 0, &err));
    EXPECT_EQ(err, TH_ERR_MODE_SELECT_CHANGED);
    EXPECT_EQ(scripted().sent_with(0x07).size(), 10u);
    // Ten of the twelve queued answers were used, so the two left over are removed before they can
    // reach another command.
    scripted().next[0x07].clear();
    close_changer(h);
}

TEST_F(ScriptedChanger, MovesFollowTheCapabilitiesPage)
{
    int err = 0;
    set_moves(0x0C, 0x0C); // storage to import/export and drives only
    int h = open_changer({{0, 7}});
    EXPECT_FALSE(th__move(h, 1, TH_STORAGE, 1, TH_STORAGE, 2, &err));
    EXPECT_EQ(err, TH_ERR_MOVE_NOT_SUPPORTED);
    // The move is refused from the capabilities page alone, before any command goes out.
    EXPECT_TRUE(scripted().sent.empty());
    ASSERT_TRUE(th__move(h, 1, TH_STORAGE, 3, TH_DATA_TRANSFER, 2, &err)) << std::hex << err;
    auto moves = scripted().sent_with(0xA5);
    ASSERT_EQ(moves.size(), 1u);
    // Bytes 2 and 3 are the transport, address 1. Storage 3 is 100 + 3 - 1 = 102, and drive 2 is
    // 300 + 2 - 1 = 301, sent as 1 and 45.
    EXPECT_EQ(moves[0], (Bytes{0xA5, 0, 0, 1, 0, 102, 1, 45, 0, 0, 0, 0}));
    // Robot type 25 adds the port moves the page leaves out.
    close_changer(h);
    h = open_changer({{0, 25}});
    unsigned char ok[6], m[16];
    ASSERT_TRUE(th__inquire_ops(h, ok, m, &err));
    EXPECT_EQ(m[1 * 4 + 2], 1);
    // Import/export to transport is the move that the page's mask 0x0E lacks, so it can only come
    // from the robot type. Storage to storage stays off because the page still says 0x0C.
    EXPECT_EQ(m[2 * 4 + 0], 1);
    EXPECT_EQ(m[1 * 4 + 1], 0);
    close_changer(h);
}

TEST_F(ScriptedChanger, ElementStatusExceptionsAndTags)
{
    int err = 0, code = -1;
    th_element_status es{};
    // An exception 3A/00: the element is empty, with no element code.
    int h = open_changer({{0, 7}});
    // Two equal answers are queued because the first read on a handle learns the report length and
    // a second one fetches the report. The full bit is set in the reply, yet the exception must
    // win.
    scripted().next[0xB8] = {answer_of(element(1, 100, 0x0D, 0x3A, 0x00)), answer_of(element(1, 100, 0x0D, 0x3A, 0x00))};
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 1, &es, &code, &err)) << std::hex << err;
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(es.flags & TH_EL_FULL);
    EXPECT_TRUE(es.flags & TH_EL_EXCEPTION);
    // The robot's own triple: barcode questionable marks the tag.
    close_changer(h);
    h = open_changer({{0, 7}, {9, 1}}, {0x83, 0x01, 0x6D});
    scripted().next[0xB8] = {answer_of(element(1, 100, 0x0D, 0x83, 0x01, "TAG001  ")),
                             answer_of(element(1, 100, 0x0D, 0x83, 0x01, "TAG001  "))};
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 1, &es, &code, &err)) << std::hex << err;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(es.flags & TH_EL_TAG_QUESTIONABLE);
    // The trailing spaces of the tag are gone.
    EXPECT_STREQ(es.voltag, "TAG001");
    // A drive loaded from slot 5 goes back only there.
    scripted().next[0xB8] = {answer_of(element(3, 300, 0x09, 0, 0, "", 104)), answer_of(element(3, 300, 0x09, 0, 0, "", 104))};
    // The drive's source address 104 is storage 5, since 100 + 5 - 1 = 104, so storage 7 is
    // refused.
    EXPECT_FALSE(th__move(h, 1, TH_DATA_TRANSFER, 1, TH_STORAGE, 7, &err));
    EXPECT_EQ(err, TH_ERR_UNLOAD_DEST);
    close_changer(h);

    // A library that refuses the volume-tag bit is asked without it.
    h = open_changer({{0, 7}, {9, 1}});
    Answer refused = check_answer(5, 0x24, 0);
    refused.sense[15] = 0xCC; // valid, in the command, bit 4
    refused.sense[17] = 1;    // of byte 1
    scripted().next[0xB8] = {refused, refused, answer_of(element(1, 100, 0x09)), answer_of(element(1, 100, 0x09))};
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 1, &es, &code, &err)) << std::hex << err;
    EXPECT_TRUE(es.flags & TH_EL_FULL);
    EXPECT_FALSE(es.flags & TH_EL_VOLTAG);
    auto sent = scripted().sent_with(0xB8);
    ASSERT_EQ(sent.size(), 4u);
    // 0x10 is the volume-tag bit and 0x02 the storage type. The first two commands ask for tags,
    // and the last two repeat the request without them.
    EXPECT_EQ(sent[1][1], 0x12);
    EXPECT_EQ(sent[3][1], 0x02);
    th_geometry g{};
    ASSERT_TRUE(th__geometry(h, &g, &err));
    // The handle remembers that tags were refused, in bits 2 to 4 of the geometry flags.
    EXPECT_EQ((g.flags >> 2) & 7, 1);
    // A refusal elsewhere in the command ends the operation.
    Answer other = refused;
    // The sense data now points at byte 2 of the command, which does not hold the volume-tag bit,
    // so asking without tags would not help and the error is returned.
    other.sense[17] = 2;
    th__upd_bcr_state(h, 1, &err);
    scripted().next[0xB8] = {other, other};
    EXPECT_FALSE(th__sense_element(h, TH_STORAGE, 2, &es, &code, &err));
    EXPECT_EQ(err, TH_ERR_INVALID_CDB_FIELD);
    close_changer(h);
}

TEST_F(ScriptedChanger, PanelPortsReservationsAndInitialising)
{
    int err = 0;
    // A type 1 panel of two lines.
    int h = open_changer({{0, 7}, {4, 1}, {5, 1}, {7, 2}, {8, 32}});
    EXPECT_FALSE(th__display(h, 3, 0, 0, "x", &err));
    EXPECT_EQ(err, TH_ERR_ILLEGAL_REQUEST);
    EXPECT_FALSE(th__display(h, 1, 1, 0, "x", &err));
    EXPECT_EQ(err, TH_ERR_ILLEGAL_REQUEST);
    ASSERT_TRUE(th__display(h, 2, 0, 0, "HELLO", &err)) << std::hex << err;
    ASSERT_EQ(scripted().last_out.size(), 88u);
    EXPECT_EQ(scripted().last_out[4], 0x22);
    EXPECT_EQ(scripted().last_out[5], 84);
    // The text starts after 8 bytes of headers and one full line of 32 characters: 8 + 32 = 40.
    EXPECT_EQ(std::string(scripted().last_out.begin() + 40, scripted().last_out.begin() + 45), "HELLO");
    close_changer(h);
    // A type 2 panel smaller than the 80 bytes the list carries.
    h = open_changer({{0, 7}, {4, 2}, {5, 1}, {7, 2}, {8, 16}});
    ASSERT_TRUE(th__display(h, 2, 0, 0, "SECOND", &err)) << std::hex << err;
    const Bytes &p = scripted().last_out;
    ASSERT_EQ(p.size(), 88u);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[6], 16 >> 2);
    // With 16 columns the second line starts at 8 + 16 = 24. What the text does not cover, up to
    // byte 87, is filled with spaces.
    EXPECT_EQ(std::string(p.begin() + 24, p.begin() + 30), "SECOND");
    EXPECT_EQ(p[8], ' ');
    EXPECT_EQ(p[87], ' ');
    // In MODE SELECT, 0x10 says that the pages follow the standard format and 0x01 asks the device
    // to save them.
    EXPECT_EQ(scripted().sent_with(0x15).back()[1], 0x11);

    struct Case {
        const char *what;
        int code;
    };
    // The calls run in the order written, and each result is taken before the next call can
    // overwrite err. The want array below is matched by position.
    Case cases[] = {
        {"close", th__ctl_port(h, 1, 1, 1, &err) ? 0 : err},
        {"op 2", th__ctl_port(h, 1, 1, 2, &err) ? 0 : err},
        {"reserve", th__reserve(h, 0, nullptr, 0, &err) ? 0 : err},
        {"release", th__release(h, 1, &err) ? 0 : err},
        {"range", th__sense_device(h, 1, 1, 1, 5, &err) ? 0 : err},
        {"cap", th__export_cap(h, &err) ? 0 : err},
    };
    const int want[] = {TH_ERR_MANUAL_INTERVENTION_REQUIRED,
                        TH_ERR_NOT_SUPPORTED,
                        TH_ERR_NOT_SUPPORTED,
                        TH_ERR_NOT_SUPPORTED,
                        TH_ERR_NOT_SUPPORTED,
                        TH_ERR_NOT_SUPPORTED};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].code, want[i]) << cases[i].what;
    // A loaded drive stops INITIALIZE ELEMENT STATUS.
    scripted().next[0xB8] = {answer_of(element(3, 300, 0x09)), answer_of(element(3, 300, 0x09))};
    EXPECT_FALSE(th__sense_device(h, 0, 0, 0, 0, &err));
    EXPECT_EQ(err, TH_ERR_DRIVE_LOADED);
    // The drives are checked first, so the command itself must not have been sent.
    EXPECT_TRUE(scripted().sent_with(0x07).empty());
    close_changer(h);

    // With the fields: a port closes by MOVE MEDIUM to itself, the range
    // initialises, an element list is reserved.
    h = open_changer({{0, 7}, {16, 1}, {18, 1}, {19, 1}, {21, 1}});
    ASSERT_TRUE(th__ctl_port(h, 1, 1, 1, &err)) << std::hex << err;
    // Source and destination are both the port at 200; the last byte, 0x80, sets this apart from
    // an ordinary move.
    EXPECT_EQ(scripted().sent_with(0xA5).back(), (Bytes{0xA5, 0, 0, 1, 0, 200, 0, 200, 0, 0, 0, 0x80}));
    ASSERT_TRUE(th__sense_device(h, 1, 2, 1, 5, &err)) << std::hex << err;
    // Storage 2 to 5 becomes the first address 100 + 2 - 1 = 101 and a count of 5 - 2 + 1 = 4.
    EXPECT_EQ(scripted().sent_with(0xE7).back(), (Bytes{0xE7, 1, 0, 101, 0, 0, 0, 4, 0, 0}));
    const unsigned char list[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(th__reserve(h, 3, list, 2, &err)) << std::hex << err;
    EXPECT_EQ(scripted().sent_with(0x16).back(), (Bytes{0x16, 1, 3, 0, 18, 0}));
    close_changer(h);
}

TEST_F(ScriptedChanger, SmallOverrunsOfElementStatusOverPassThroughAreAccepted)
{
    int h = open_pass_through_changer(), err = 0;
    ASSERT_GE(h, 0);
    th_element_status es{};
    int code = 0;
    // The first read learns the report length; each later one is one command.
    scripted().next[0xB8] = {answer_of(element(1, 100, 0x09)), answer_of(element(1, 100, 0x09))};
    ASSERT_TRUE(th__sense_element(h, TH_STORAGE, 1, &es, &code, &err)) << std::hex << err;
    // A negative residual means that more data arrived than was asked for. The limit is tried from
    // both sides: 40 bytes over is accepted and 41 is an overrun.
    for (auto [resid, ok] : {std::pair{-40, true}, {-41, false}}) {
        Answer over = answer_of(element(1, 100, 0x09));
        over.resid = resid;
        scripted().next[0xB8] = {over};
        EXPECT_EQ(th__sense_element(h, TH_STORAGE, 1, &es, &code, &err), ok ? 1 : 0) << resid;
        if (!ok) {
            EXPECT_EQ(err, WST_ERR_DMA_OVERRUN);
        }
    }
    close_changer(h);
    unsetenv("KDSYSFS");
}

TEST_F(ScriptedChanger, MoveFromAnEmptyElementOverPassThroughFails)
{
    int h = open_pass_through_changer(), err = 0;
    ASSERT_GE(h, 0);
    scripted().clear_sent();
    // The kernel hands the sense over with the failed MOVE MEDIUM.
    scripted().next[0xA5].push_back(check_answer(5, 0x3B, 0x0E));
    EXPECT_FALSE(th__move(h, 1, TH_STORAGE, 1, TH_DATA_TRANSFER, 1, &err));
    EXPECT_EQ(err, TH_ERR_SOURCE_IS_EMPTY);
    // The failed move is not repeated, and since its sense data is already there no REQUEST SENSE
    // (0x03) follows.
    EXPECT_EQ(scripted().sent_with(0xA5).size(), 1u);
    EXPECT_TRUE(scripted().sent_with(0x03).empty());
    close_changer(h);
    unsetenv("KDSYSFS");
}

TEST_F(ScriptedChanger, DriveIdentityAndItsFallback)
{
    int h = open_changer({{0, 7}});
    // Adds a drive identifier behind the descriptor: code set, identifier type and length, then
    // the text from byte 32. The reply is 96 bytes, so the text can be at most 64.
    auto with_id = [](int code_set, int id_type, const std::string &id) {
        Bytes r = element(3, 300, 0x09);
        r.resize(96);
        r[28] = uint8_t(code_set), r[29] = uint8_t(id_type), r[31] = uint8_t(id.size());
        std::memcpy(r.data() + 32, id.data(), id.size());
        return answer_of(r);
    };
    struct Case {
        // The answers for one th__read_id call, in order. A refused first request leads to a
        // second one, whose identifier is accepted even with code set 0. When the first reply is
        // unusable and the second request is refused, the error from the first is the one
        // reported.
        std::deque<Answer> answers;
        int code;
        const char *serial;
    } cases[] = {
        {{with_id(2, 0, "SERIAL7")}, 0, "SERIAL7"},
        {{with_id(1, 0, "SERIAL7")}, TH_ERR_DVCID_CODE_SET, ""},
        {{answer_of(element(3, 300, 0x09))}, TH_ERR_NO_DTE_ID, ""},
        {{check_answer(5, 0x24, 0), with_id(0, 0, "FALLBACK")}, 0, "FALLBACK"},
        {{with_id(2, 5, "X"), check_answer(5, 0x24, 0)}, TH_ERR_DVCID_ID_TYPE, ""},
        {{check_answer(5, 0x24, 0), check_answer(5, 0x24, 0)}, TH_ERR_NO_DTE_ID, ""},
    };
    for (const Case &c : cases) {
        // Replaces the whole queue, so an answer the previous case left unused cannot leak into
        // this one.
        scripted().next[0xB8] = c.answers;
        th_drive_id id{};
        int err = 0;
        EXPECT_EQ(th__read_id(h, 1, &id, &err), c.code == 0 ? 1 : 0) << c.serial;
        EXPECT_EQ(err, c.code) << std::hex << err;
        EXPECT_STREQ(id.serial, c.serial);
    }
    close_changer(h);
}

TEST_F(ScriptedChanger, ReportErrorsTracesTheFailure)
{
    int err = 0;
    int h = open_changer({{0, 7}}, {}, TH_OPEN_REPORT_ERRORS);
    // Emptied after the open, so the text found below comes from the port call.
    g_trace.clear();
    EXPECT_FALSE(th__ctl_port(h, 1, 1, 0, &err));
    EXPECT_NE(g_trace.find("ctl_port returned manual intervention required"), std::string::npos) << g_trace;
    close_changer(h);
}

TEST_F(ScriptedChanger, MutatedRepliesFailCleanly)
{
    int h = open_changer({{0, 7}, {9, 1}});
    // The fixed seed makes each run produce the same replies, so a failing round can be repeated.
    std::mt19937 rng(47);
    for (int round = 0; round < 300; ++round) {
        Bytes reply = element(round % 4, 100, 0x0D, 0x3A, 0, round % 2 ? "TAGX" : "");
        // The new length runs from 0 to 7 bytes more than the original: replies are cut short or
        // extended with zeros.
        reply.resize(size_t(rng() % (reply.size() + 8)));
        // Up to four bytes are overwritten. An empty reply is skipped, because the remainder by
        // its size would divide by zero.
        for (int k = 0; k < 4 && !reply.empty(); ++k)
            reply[rng() % reply.size()] = uint8_t(rng());
        scripted().next[0xB8] = {answer_of(reply), answer_of(reply)};
        th_element_status es{};
        int code = 0, err = 0;
        // Chosen apart from the type in the reply, so the two often disagree.
        int type = int(rng() % 4);
        if (!th__sense_element(h, type, 1, &es, &code, &err)) {
            // Whatever the reply looks like, a failure must carry one of the handler's codes,
            // 0x20008200 to 0x200082FF.
            EXPECT_EQ(err & 0xFFFFFF00, 0x20008200) << std::hex << err;
        } else {
            EXPECT_LT(std::strlen(es.voltag), 32u);
        }
    }
    close_changer(h);
}

} // namespace
