// The robot daemon's requests over connections proven by this host's
// certificate: the library's requests (module 156) and the daemon-control
// ones (module 136), in the states a connection goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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

// A library of 64 slots: 68 elements, more than any reply part holds.
class KdrobotdLargeLibrary : public KdrobotdRequests
{
  protected:
    KdrobotdLargeLibrary() { slots = 64; }
    // A session on a connection with IDENT maximum buffer.
    void open_session(RobotPeer *p, uint32_t cookie, int buffer = LMP_BUFFER_MAX)
    {
        ASSERT_TRUE(p->connect(kLibrary, buffer));
        ASSERT_EQ(p->qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
        ASSERT_EQ(p->qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0) << robot_log();
    }
};

// The inventory comes in parts of what the peer's IDENT maximum holds, never
// beyond the 5120-byte buffer, and the parts add up to every element.
TEST_F(KdrobotdLargeLibrary, InventoryPartsNeverExceedTheBuffer)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t cookie = reserve_library();
    struct Case {
        int buffer;
        uint32_t per_part;
    } cases[] = {
        {1000, 11},           // (1000 - 32) / 88
        {LMP_BUFFER_MAX, 57}, // (5120 - 32) / 88
        {100000, 57},         // an IDENT maximum beyond the buffer
    };
    for (const Case &c : cases) {
        RobotPeer p;
        open_session(&p, cookie, c.buffer);
        ASSERT_FALSE(HasFatalFailure());
        Bytes reply;
        uint32_t total = 0;
        for (int i = 0; total < 68 && i < 10; ++i) {
            int id = i == 0 ? QLM__INQ_INVENTORY_REQ_MT : QLM__READ_INVENTORY_REQ_MT;
            ASSERT_EQ(p.qlm(id, {}, &reply), 0) << c.buffer << " " << i << robot_log();
            uint32_t n = kd_test::word_at(reply, 8);
            EXPECT_EQ(n, std::min(c.per_part, 68 - total)) << c.buffer << " " << i;
            EXPECT_LE(reply.size(), static_cast<size_t>(std::min(c.buffer, LMP_BUFFER_MAX)));
            total += n;
        }
        EXPECT_EQ(total, 68u) << c.buffer;
        EXPECT_EQ(p.qlm(QLM__READ_INVENTORY_REQ_MT, {}), LM_ERR_UNEXPECTED_INVENTORY) << c.buffer;
    }
}

// A selection that looked at every slot leaves more than one reply of user
// log: 5000 asked, 2124 given, and the rest in the reply after.
TEST_F(KdrobotdLargeLibrary, TheUserLogIsReadInRepliesOfAtMost2124Bytes)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    RobotPeer a;
    ASSERT_TRUE(a.connect(kLibrary));
    ASSERT_EQ(a.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, reserve_library())), 0);
    // A session on the drive, whose use list is every slot: each is looked
    // at, and said why not, in every pass.
    Bytes open = payload(QLM__OPEN_REQ_MT);
    uu_uuid net{};
    uu__to_network(&drives[0]->header.uuid, &net);
    std::memcpy(open.data(), &net, sizeof net);
    ASSERT_EQ(a.qlm(QLM__OPEN_REQ_MT, open), 0) << robot_log();
    Bytes uselist = payload(QLM__SET_USELIST_REQ_MT);
    uselist[0] = LM_UL_REPLACE;
    kd_test::put_text(uselist, 1, "1-64");
    ASSERT_EQ(a.qlm(QLM__SET_USELIST_REQ_MT, uselist), 0) << robot_log();
    Bytes record = body_with_word(LM_VOLREQ_LEN, 16, LM_VSEL_TRACE);
    uu_uuid drive{};
    uu__to_network(&drives[0]->header.uuid, &drive);
    std::memcpy(record.data(), &drive, sizeof drive);
    kd_test::put_word(record, 20, QDV_VT_APPEND);
    // The first blank cartridge is chosen after the slots before it.
    EXPECT_EQ(a.qlm(QLM__SELECT_VOL_REQ_MT, record), 0) << robot_log();
    Bytes reply;
    ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}, &reply), 0);
    const uint32_t total = kd_test::word_at(reply, 0);
    ASSERT_GT(total, 2124u) << robot_log();
    uint32_t read = 0;
    for (int i = 0; read < total && i < 100; ++i) {
        ASSERT_EQ(a.request(CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, body_with_word(12, 8, 5000),
                            &reply),
                  0);
        uint32_t n = kd_test::word_at(reply, 0);
        EXPECT_EQ(n, std::min(2124u, total - read)) << i;
        EXPECT_EQ(reply.size(), 4 + n);
        read += n;
    }
    EXPECT_EQ(read, total);
}

// Stray and malformed requests on a connection that gave its cookie and on
// one with its session open are refused with an error, never served: the
// reservation stays, the state file is as it was, and a good client is
// served after them. (Unidentified and merely identified peers are the
// peers test's.)
TEST_F(KdrobotdRequests, HostileRequestsAfterTheCookieAndInASession)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t cookie = reserve_library();
    // One client holds the daemon up and opens the library manager first.
    RobotPeer keeper;
    ASSERT_TRUE(keeper.connect(kLibrary));
    ASSERT_EQ(keeper.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
    ASSERT_EQ(keeper.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0) << robot_log();
    const std::string state = vdb();
    // Texts without their NUL, bodies one byte short, ids no request has.
    Bytes unterminated(static_cast<size_t>(lmp__request_length(QLM__MOVE_REQ_MT)), 'A');
    Bytes label = payload(QLM__MANIP_VID_REQ_MT);
    std::fill(label.begin() + 2, label.begin() + 35, 'V');
    auto short_of = [](int id) {
        return Bytes(static_cast<size_t>(lmp__request_length(id) - 1), 0xff);
    };
    const int kBad = CVD_ERR_UNKNOWN_MESSAGE;
    struct Case {
        int module, id;
        Bytes body;
        int after_cookie, in_session; // the refusal in each state
    } cases[] = {
        {LMP_MODULE, QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie ^ 0x5a5a), QLM_ERR_BAD_COOKIE,
         QLM_ERR_BAD_COOKIE},
        {LMP_MODULE, QLM__SEND_COOKIE_REQ_MT, Bytes(3, 0), kBad, kBad},
        {LMP_MODULE, QLM__OPEN_REQ_MT, short_of(QLM__OPEN_REQ_MT), kBad, kBad},
        {LMP_MODULE, QLM__MOVE_REQ_MT, unterminated, QLM_ERR_NOT_OPEN, kBad},
        {LMP_MODULE, QLM__MOVE_REQ_MT, short_of(QLM__MOVE_REQ_MT), QLM_ERR_NOT_OPEN, kBad},
        {LMP_MODULE, QLM__MANIP_VID_REQ_MT, label, QLM_ERR_NOT_OPEN, kBad},
        {LMP_MODULE, QLM__SET_USELIST_REQ_MT, short_of(QLM__SET_USELIST_REQ_MT), QLM_ERR_NOT_OPEN, kBad},
        {LMP_MODULE, QLM__SELECT_VOL_REQ_MT, Bytes(5, 0xff), QLM_ERR_NOT_OPEN, kBad},
        {LMP_MODULE, 0xee, Bytes(40, 1), kBad, kBad},
        {CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, Bytes(3, 0), kBad, kBad},
        {CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, {}, kBad, kBad},
        {CVD_MODULE_CVD, 0x77, Bytes(8, 0), kBad, kBad},
        {CVD_MODULE_NS, 3, Bytes(16, 0), kBad, kBad},
        {0x5c, 1, Bytes(16, 0), kBad, kBad},
    };
    for (bool session : {false, true}) {
        RobotPeer p;
        ASSERT_TRUE(p.connect(kLibrary));
        ASSERT_EQ(p.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
        if (session) {
            ASSERT_EQ(p.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0);
        }
        for (const Case &c : cases)
            EXPECT_EQ(p.request(c.module, c.id, c.body), session ? c.in_session : c.after_cookie)
                << session << " " << c.module << "." << c.id << robot_log();
        // A wrong cookie after the right one loses nothing.
        EXPECT_EQ(p.qlm(QLM__COUNTS_REQ_MT, {}), session ? 0 : QLM_ERR_NOT_OPEN);
    }
    // Random requests in a session: every body too short for its request,
    // so none may move, label or close anything.
    std::mt19937 rng(94);
    RobotPeer p;
    auto reopen = [&] {
        p.close();
        return p.connect(kLibrary) &&
               p.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)) == 0 &&
               p.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)) == 0;
    };
    ASSERT_TRUE(reopen());
    int answered = 0;
    for (int round = 0; round < 600; ++round) {
        int module = round % 3 == 0 ? CVD_MODULE_CVD : LMP_MODULE;
        int id = static_cast<int>(rng() % (round % 2 == 0 ? 48 : 256));
        int fixed = module == LMP_MODULE ? lmp__request_length(id) : 0;
        if (module == LMP_MODULE && fixed == 0) continue; // a whole request, not a hostile one
        if (module == CVD_MODULE_CVD && id == CVD__CTL_DBMODE_REQ_MT) continue;
        size_t n = fixed > 0 ? rng() % static_cast<unsigned>(fixed) : rng() % 64;
        Bytes body(n);
        for (unsigned char &b : body)
            b = static_cast<unsigned char>(rng());
        int code = p.request(module, id, body);
        if (code < 0) {
            ASSERT_TRUE(reopen()) << module << "." << id << robot_log();
            continue;
        }
        ++answered;
    }
    EXPECT_GT(answered, 300);
    EXPECT_EQ(vdb(), state);
    EXPECT_TRUE(library_reserved());
    ASSERT_EQ(keeper.qlm(QLM__COUNTS_REQ_MT, {}), 0) << robot_log();
    RobotPeer good;
    ASSERT_TRUE(good.connect(kLibrary));
    ASSERT_EQ(good.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
    ASSERT_EQ(good.qlm(QLM__OPEN_REQ_MT, payload(QLM__OPEN_REQ_MT)), 0);
    EXPECT_EQ(good.qlm(QLM__COUNTS_REQ_MT, {}), 0);
}

} // namespace
