// The robot daemon's requests over connections proven by this host's
// certificate: the library's requests (module 156) and the daemon-control
// ones (module 136), in the states a connection goes through.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/media/library_protocol.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RobotPeer;
using kd_test::body_with_word;

class KdrobotdRequests : public kd_test::RobotFixture
{
  protected:
    std::string vdb() const
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 0, &err);
        return kd_test::read_file(path);
    }
    static Bytes payload(int id) { return Bytes(static_cast<size_t>(lmp__request_length(id)), 0); }
};

TEST_F(KdrobotdRequests, ARequestTable)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t cookie = reserve_library();
    RobotPeer a, b;
    int err = 0;
    ASSERT_TRUE(a.connect(kLibrary, LMP_BUFFER_MAX, &err)) << std::hex << err << log();
    ASSERT_TRUE(b.connect(kLibrary)) << robot_log();
    // Test messages are not this daemon's.
    EXPECT_EQ(a.request(CVD_MODULE_NS, 3, Bytes(8, 1)), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(a.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), QLM_ERR_NOT_RESERVED);
    EXPECT_EQ(a.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0) << robot_log();
    EXPECT_EQ(b.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie + 1)), QLM_ERR_BAD_COOKIE);
    EXPECT_EQ(b.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), QLM_ERR_NOT_RESERVED);
    EXPECT_TRUE(library_reserved());
    EXPECT_EQ(a.qlm(QLM__COUNTS_REQ_MT, {}), QLM_ERR_NOT_OPEN);
    ASSERT_EQ(a.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0) << robot_log();
    const std::string before = vdb();
    Bytes manip = payload(QLM__MANIP_VID_REQ_MT), reply;
    manip[0] = 9;
    struct Case {
        int id;
        Bytes body;
        int code;
    } cases[] = {
        {QLM__READ_INVENTORY_REQ_MT, {}, LM_ERR_UNEXPECTED_INVENTORY},
        {QLM__INQ_EL_STATE_REQ_MT, payload(QLM__INQ_EL_STATE_REQ_MT), QLM_ERR_NOT_IMPLEMENTED},
        {QLM__PING_DEVICE_REQ_MT, payload(QLM__PING_DEVICE_REQ_MT), QLM_ERR_NOT_FOR_DEVICE},
        {QLM__NOTIFY_REQ_MT, payload(QLM__NOTIFY_REQ_MT), CVD_ERR_UNKNOWN_MESSAGE},
        {QLM__SET_EL_STATE_REQ_MT, Bytes(88, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT), QLM_ERR_ALREADY_OPEN},
        {QLM__MOVE_REQ_MT, Bytes(10, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {QLM__MANIP_VID_REQ_MT, manip, 0},
        {QLM__COUNTS_REQ_MT, {}, 0},
        {QLM__DB_REQ_MT, {}, 0},
        {QLM__COUNTS_REQ_MT, {}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(a.qlm(c.id, c.body), c.code) << c.id << robot_log();
    EXPECT_EQ(vdb(), before);
    // The user log of a selection not yet made.
    ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}, &reply), 0);
    EXPECT_EQ(kd_test::word_at(reply, 0), 0u);
    ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, body_with_word(12, 8, 5000), &reply),
              0);
    EXPECT_EQ(kd_test::word_at(reply, 0), 0u);
    // The debug state follows CTL_DBMODE; the trace waits for the next OPEN.
    struct Mode {
        unsigned char mode;
        uint32_t dstate;
    } modes[] = {{0, 0}, {1, 32}, {2, 0}};
    for (const Mode &m : modes) {
        Bytes dbmode(4, 0);
        dbmode[0] = m.mode;
        EXPECT_EQ(a.request(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode), 0);
        ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, &reply), 0);
        EXPECT_EQ(kd_test::word_at(reply, 0), m.dstate) << int(m.mode);
    }
    EXPECT_EQ(a.request(CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, body_with_word(4, 0, 0x2000)),
              0);
    EXPECT_EQ(a.request(CVD_MODULE_CVD, 7, Bytes(4, 0)), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(a.qlm(QLM__CLOSE_REQ_MT, {}), 0);
}

// The lines a selection left for its client come as `<level>,<text>` each
// with its NUL, in replies of at most 2124 bytes however many are asked; a
// line cut short goes on in the next reply, and the log is gone once read.
TEST_F(KdrobotdRequests, TheUserLogOfASelectionInPieces)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t cookie = reserve_library();
    RobotPeer a;
    ASSERT_TRUE(a.connect(kLibrary));
    ASSERT_EQ(a.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
    ASSERT_EQ(a.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0) << robot_log();
    // An appending search with no volume named, traced.
    Bytes record = body_with_word(LM_VOLREQ_LEN, 16, LM_VSEL_TRACE);
    uu_uuid drive{};
    uu__to_network(&drives[0]->header.uuid, &drive);
    std::memcpy(record.data(), &drive, sizeof drive);
    kd_test::put_word(record, 20, QDV_VT_APPEND);
    EXPECT_EQ(a.qlm(QLM__SELECT_VOL_REQ_MT, record), LM_ERR_NO_AUTOMOUNT_MATCH) << robot_log();
    Bytes reply;
    ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}, &reply), 0);
    const uint32_t total = kd_test::word_at(reply, 0);
    ASSERT_GT(total, 0u) << robot_log();
    std::string log;
    uint32_t want = 7; // a first piece that cuts a line
    for (int i = 0; log.size() < total && i < 100; ++i, want = 5000) {
        ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, body_with_word(12, 8, want),
                            &reply),
                  0);
        uint32_t n = kd_test::word_at(reply, 0);
        ASSERT_EQ(reply.size(), 4 + n);
        EXPECT_LE(n, std::min<uint32_t>(want, 2124u));
        EXPECT_EQ(n, std::min<uint32_t>({want, 2124u, total - static_cast<uint32_t>(log.size())}));
        log.append(reply.begin() + 4, reply.end());
    }
    ASSERT_EQ(log.size(), total);
    ASSERT_EQ(log.back(), '\0');
    size_t lines = 0;
    for (size_t at = 0; at < log.size(); at = log.find('\0', at) + 1, ++lines) {
        std::string line = log.c_str() + at;
        size_t comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        ASSERT_GT(comma, 0u) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789"), comma) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_GE(lines, 2u); // the passes of the search, and that none matched
    ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}, &reply), 0);
    EXPECT_EQ(kd_test::word_at(reply, 0), 0u);
    ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, body_with_word(12, 8, 5000), &reply),
              0);
    EXPECT_EQ(kd_test::word_at(reply, 0), 0u);
}

TEST_F(KdrobotdRequests, InventoryInPartsOfThePeersBuffer)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t cookie = reserve_library();
    struct Case {
        int buffer;
        std::vector<uint32_t> parts; // states per reply; then nothing is left
    } cases[] = {
        {500, {5, 3}}, // (500 - 32) / 88 = 5 of the 8 elements
        {LMP_BUFFER_MAX, {8}},
    };
    for (const Case &c : cases) {
        RobotPeer p;
        ASSERT_TRUE(p.connect(kLibrary, c.buffer));
        ASSERT_EQ(p.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
        ASSERT_EQ(p.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0);
        Bytes reply;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            int id = i == 0 ? QLM__INQ_INVENTORY_REQ_MT : QLM__READ_INVENTORY_REQ_MT;
            ASSERT_EQ(p.qlm(id, {}, &reply), 0) << c.buffer << " " << i << robot_log();
            EXPECT_EQ(kd_test::word_at(reply, 8), c.parts[i]) << c.buffer << " " << i;
            EXPECT_LE(reply.size() + NS_HEADER_SIZE, static_cast<size_t>(c.buffer) + NS_HEADER_SIZE);
        }
        EXPECT_EQ(p.qlm(QLM__READ_INVENTORY_REQ_MT, {}), LM_ERR_UNEXPECTED_INVENTORY) << c.buffer;
    }
}

} // namespace
