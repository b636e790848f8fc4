// The library protocol: its tables, the two records on the wire, and the
// server half answering frames on a library attached by hand, malformed
// and mutated ones included.
#include "core/media/library_client.h"
#include "core/media/library_protocol.h"
#include "core/media/tests/library_manager_fixture.h"
#include "core/messaging/connection_manager.h"

#include "core/messaging/message_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Checks the library protocol from its length and name tables through the conversion of its
// records to the answers of lmp__serve. The server tests send one frame at a time through serve(),
// sharing a daemon record, a connection and a library attached by hand. The daemon's cookie is set
// directly, the connection must present the same one, and only then can it open the session that
// requests such as the counts need. Log output goes to one static string, which the server fixture
// clears before each test.
std::string &protocol_logged()
{
    static std::string text;
    return text;
}

void protocol_log_line(int, const char *format, va_list args)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    protocol_logged() += line;
}

TEST(LibraryProtocolTables, LengthsAndNames)
{
    struct Row {
        int id, request, reply;
        const char *name;
    };
    // A -1 means that the id is no request or, for the reply of QLM__AVAIL_REQ_MT, that none is
    // defined. The reply length 0 of the inventory request stands for one that varies with the
    // list.
    const Row rows[] = {
        {QLM__OPEN_REQ_MT, 20, 4, "QLM__OPEN_REQ_MT"},
        {QLM__INFO_REQ_MT, 0, 608, "QLM__INFO_REQ_MT"},
        {QLM__INQ_INVENTORY_REQ_MT, 0, 0, "QLM__INQ_INVENTORY_REQ_MT"},
        {QLM__MOVE_REQ_MT, 71, 4, "QLM__MOVE_REQ_MT"},
        {QLM__SET_USELIST_REQ_MT, 503, 4, "QLM__SET_USELIST_REQ_MT"},
        {QLM__AVAIL_REQ_MT, 0, -1, "QLM__AVAIL_REQ_MT"},
        {QLM__READ_AND_RSV_REQ_MT, 28, 104, "QLM__READ_AND_RSV_REQ_MT"},
        {QLM__FIND_VID2_REQ_MT, 35, 0, "QLM__FIND_VID2_REQ_MT"},
        {QLM__SELECT_VOL_REQ_MT, 112, 96, "QLM__SELECT_VOL_REQ_MT"},
        // Replies and ids past the table are no requests.
        {2, -1, -1, nullptr},
        {0, -1, -1, nullptr},
        {69, -1, -1, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(lmp__request_length(r.id), r.request);
        EXPECT_EQ(lmp__reply_length(r.id), r.reply);
        if (r.name == nullptr)
            EXPECT_EQ(lmp__message_name(r.id), nullptr);
        else
            EXPECT_STREQ(lmp__message_name(r.id), r.name);
    }
}

TEST(LibraryProtocolWire, ElementStatesKeepTheirWordAt8)
{
    lm_element_state clean{};
    clean.flags = LM_ES_VALID | LM_ES_CLEANING;
    clean.lastse = 0x01020304;
    clean.u.clean.uses = 3;
    clean.u.clean.max_uses = 10;
    std::strcpy(clean.barcode, "CLN001");
    lm_element_state data{};
    data.flags = LM_ES_VALID;
    // Shares the four bytes at offset 8 with the cleaning counts. An oid crosses as one 32-bit
    // word, the counts as two 16-bit ones; swapping the counts as one word would exchange uses and
    // max_uses.
    data.u.oid = 0xa1b2c3d4;
    data.scratch_pool = 7;
    data.mediainfo = 4;
    std::strcpy(data.volume_id, "VOL001");

    unsigned char w[LMP_ELEMENT_STATE_SIZE];
    lmp__el_state_to_net(&clean, w);
    const unsigned char clean_head[] = {0x00, 0x41, 0, 0, 1, 2, 3, 4, 0, 3, 0, 10};
    EXPECT_EQ(std::memcmp(w, clean_head, sizeof clean_head), 0);
    lm_element_state back{};
    lmp__net_to_el_state(w, &back);
    EXPECT_EQ(back.u.clean.uses, 3);
    EXPECT_EQ(back.u.clean.max_uses, 10);
    EXPECT_STREQ(back.barcode, "CLN001");
    EXPECT_EQ(back.lastse, 0x01020304u);

    lmp__el_state_to_net(&data, w);
    const unsigned char oid[] = {0xa1, 0xb2, 0xc3, 0xd4};
    EXPECT_EQ(std::memcmp(w + 8, oid, 4), 0);
    // Low byte of the big-endian pool at 80; mediainfo ends the record in the same way at 84 to
    // 87.
    EXPECT_EQ(w[83], 7);
    EXPECT_EQ(w[87], 4);
    lmp__net_to_el_state(w, &back);
    EXPECT_EQ(back.u.oid, 0xa1b2c3d4u);
    EXPECT_STREQ(back.volume_id, "VOL001");

    // A peer's volume id without its NUL stays inside its field.
    std::memset(w + 12, 'X', 68);
    lmp__net_to_el_state(w, &back);
    // The 68 bytes from 12 cover both 34-byte fields, volume id and barcode, and each keeps its
    // last byte for the NUL, which leaves 33 characters.
    EXPECT_EQ(std::strlen(back.volume_id), 33u);
    EXPECT_EQ(std::strlen(back.barcode), 33u);
}

TEST(LibraryProtocolWire, InfoBlockConvertsOnlyItsWords)
{
    unsigned char block[LMP_INFO_SIZE] = {};
    uint16_t version = 4;
    uint32_t se = 150, dte_number = 2;
    std::memcpy(block, &version, 2);
    std::memcpy(block + 12, &se, 4);
    std::memcpy(block + 92, &dte_number, 4);
    block[98] = 1; // the drive's debug byte travels as it is
    std::strcpy(reinterpret_cast<char *>(block + 100), "se1-se5");
    // Passing 1 converts the block in place to network order, and 0 converts it back. On the wire
    // the 150 at 12 has its low byte at 15, and the 2 at 92 shows up at 95; text and single bytes
    // stay as they are.
    lmp__swap_info(block, 1);
    EXPECT_EQ(block[1], 4);
    EXPECT_EQ(block[15], 150);
    EXPECT_EQ(block[95], 2);
    EXPECT_EQ(block[98], 1);
    lmp__swap_info(block, 0);
    uint32_t back = 0;
    std::memcpy(&back, block + 12, 4);
    EXPECT_EQ(back, 150u);
    EXPECT_STREQ(reinterpret_cast<char *>(block + 100), "se1-se5");
}

class LibraryProtocolServer : public kd_test::LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        lib = attach(1, 10, 0, 1);
        d.library = library->header.uuid;
        std::strcpy(d.library_name, "lib");
        c = lmp__connection_new(3);
        ASSERT_NE(c, nullptr);
        protocol_logged().clear();
        cvtermio_set_vprintf_func(protocol_log_line);
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        lmp__connection_free(c);
        LibraryManager::TearDown();
    }
    // Serves id with payload; the reply's status (0) or the error code.
    int serve(int id, const std::vector<unsigned char> &payload)
    {
        // Heap-exact, so that a read past the payload is caught.
        auto *p = payload.empty() ? nullptr : new unsigned char[payload.size()];
        if (p != nullptr) std::memcpy(p, payload.data(), payload.size());
        int err = 0;
        length = 0;
        int ok =
            lmp__serve(&d, c, id, p, int(payload.size()), LMP_BUFFER_MAX, reply, &length, &err);
        delete[] p;
        // Success means a reply of at least four bytes that begins with a zero status; on failure
        // the code comes back through err.
        if (ok) {
            EXPECT_EQ(err, 0);
            EXPECT_GE(length, 4);
            EXPECT_EQ(reply[0] | reply[1] | reply[2] | reply[3], 0);
            return 0;
        }
        EXPECT_NE(err, 0);
        return err;
    }
    // Twenty zero bytes name no drive, so the session is on the library alone.
    int open_library() { return serve(QLM__OPEN_REQ_MT, std::vector<unsigned char>(20, 0)); }
    int send_cookie(uint8_t low)
    {
        return serve(QLM__SEND_COOKIE_REQ_MT, {0, 0, 0, low, 0, 0, 0, 0});
    }
    // As after another connection's hand-over, with this connection
    // presenting the same cookie.
    void join()
    {
        // Setting the daemon's cookie stands in for a reservation at the service daemon, as none
        // is started here; the connection still has to present it.
        d.cookie = 0x55;
        ASSERT_EQ(send_cookie(0x55), 0);
    }

    lm_handle *lib = nullptr;
    lmp_daemon d{};
    lmp_connection *c = nullptr;
    unsigned char reply[LMP_BUFFER_MAX];
    int length = 0;
};

// Walks one connection through its states: no cookie gives QLM_ERR_NOT_RESERVED, a matching cookie
// without a session gives QLM_ERR_NOT_OPEN, and closing the session leads back to the latter, so
// the cookie still counts.
TEST_F(LibraryProtocolServer, SessionStatesGateRequests)
{
    EXPECT_EQ(serve(QLM__INFO_REQ_MT, {}), QLM_ERR_NOT_RESERVED);
    EXPECT_EQ(serve(QLM__DB_REQ_MT, {}), 0);
    // Without the library reservation joined no session is opened.
    EXPECT_EQ(open_library(), QLM_ERR_NOT_RESERVED);
    // The daemon's cookie, handed over on another connection, opens
    // nothing here; nor does a wrong one presented on this one.
    d.cookie = 0x55;
    EXPECT_EQ(open_library(), QLM_ERR_NOT_RESERVED);
    EXPECT_EQ(send_cookie(0x56), QLM_ERR_BAD_COOKIE);
    EXPECT_EQ(open_library(), QLM_ERR_NOT_RESERVED);
    EXPECT_EQ(serve(QLM__COUNTS_REQ_MT, {}), QLM_ERR_NOT_RESERVED);
    EXPECT_EQ(send_cookie(0x55), 0);
    EXPECT_EQ(serve(QLM__COUNTS_REQ_MT, {}), QLM_ERR_NOT_OPEN);
    EXPECT_EQ(open_library(), 0);
    EXPECT_TRUE(lmp__connection_open(c));
    EXPECT_EQ(open_library(), QLM_ERR_ALREADY_OPEN);
    // A wrong cookie later takes back nothing the connection had.
    EXPECT_EQ(send_cookie(0x56), QLM_ERR_BAD_COOKIE);
    EXPECT_EQ(serve(QLM__COUNTS_REQ_MT, {}), 0);
    EXPECT_EQ(serve(QLM__CLOSE_REQ_MT, {}), 0);
    EXPECT_FALSE(lmp__connection_open(c));
    EXPECT_EQ(serve(QLM__COUNTS_REQ_MT, {}), QLM_ERR_NOT_OPEN);
}

TEST_F(LibraryProtocolServer, MalformedAndUnservedRequests)
{
    join();
    ASSERT_EQ(open_library(), 0);
    // The length 71 is right, so the refusal comes from the text: bytes 2 to 35 hold 34 letters
    // and no NUL, while the second text at 37 is ended by the zeros after it.
    std::vector<unsigned char> move(71, 0);
    move[0] = 0;
    move[1] = 2;
    std::memset(&move[2], 'A', 34); // the source fills its field
    move[36] = 2;
    move[37] = '1';
    EXPECT_EQ(serve(QLM__MOVE_REQ_MT, move), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_NE(protocol_logged().find("  3: warning, malformed message QLM__MOVE_REQ_MT received\n"),
              std::string::npos)
        << protocol_logged();
    struct Row {
        int id;
        size_t length;
        int code;
    };
    const Row rows[] = {
        {QLM__MOVE_REQ_MT, 70, CVD_ERR_UNKNOWN_MESSAGE}, // shorter than its length
        {QLM__SET_MODE_REQ_MT, 0, CVD_ERR_UNKNOWN_MESSAGE},
        {69, 0, CVD_ERR_UNKNOWN_MESSAGE},                // no such request
        {QLM__AVAIL_REQ_MT, 0, CVD_ERR_UNKNOWN_MESSAGE}, // never served
        {QLM__SET_EL_STATE_REQ_MT, 88, CVD_ERR_UNKNOWN_MESSAGE},
        {QLM__NOTIFY_REQ_MT, 72, CVD_ERR_UNKNOWN_MESSAGE}, // the ZANTU daemon's alone
        {QLM__INQ_EL_STATE_REQ_MT, 21, QLM_ERR_NOT_IMPLEMENTED},
        {QLM__PING_DEVICE_REQ_MT, 4, QLM_ERR_NOT_FOR_DEVICE},
        {QLM__READ_INVENTORY_REQ_MT, 0, LM_ERR_UNEXPECTED_INVENTORY},
        {QLM__DB_REQ_MT, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(serve(r.id, std::vector<unsigned char>(r.length, 0)), r.code);
    }
    EXPECT_TRUE(lmp__connection_open(c));
}

TEST_F(LibraryProtocolServer, SessionRequestsReachTheLibraryManager)
{
    join();
    ASSERT_EQ(open_library(), 0);
    // A library-only session has no drive for the drive's attributes.
    std::vector<unsigned char> inq(8, 0);
    inq[4] = LM_ATTR_TIME_USED;
    EXPECT_EQ(serve(QLM__INQ_ATTR_REQ_MT, inq), LM_ERR_NO_SESSION_DRIVE);
    std::vector<unsigned char> used(8, 0);
    used[3] = 60;
    EXPECT_EQ(serve(QLM__TIME_USED_REQ_MT, used), LM_ERR_NO_SESSION_DRIVE);
    // Reserving slot 4 gives its state in network order at 16.
    lib->elems[1][3].flags = LM_ES_VALID;
    // The inner index counts from 0, so [3] is slot 4, and the outer 1 is the row of LM_SE. In the
    // reply the oid begins at 16 + 8 with its high byte 1 and ends at 16 + 11 with its low byte 4.
    lib->elems[1][3].u.oid = 0x01020304;
    std::vector<unsigned char> rsv(28, 0);
    rsv[3] = LM_SE;
    rsv[7] = 4;
    rsv[11] = LM_NO_TYPE;
    EXPECT_EQ(serve(QLM__READ_AND_RSV_REQ_MT, rsv), 0);
    EXPECT_EQ(length, 104);
    EXPECT_EQ(reply[16 + 1], LM_ES_VALID);
    EXPECT_EQ(reply[16 + 8], 1);
    EXPECT_EQ(reply[16 + 11], 4);
}

TEST_F(LibraryProtocolServer, InventoryArrivesInBufferSizedParts)
{
    // The small library from SetUp is freed and the handle table cut back to one empty entry, so
    // that attach() below puts the larger one in its place.
    for (lm_handle *h : kd::lm::state()->handles)
        if (h != nullptr) kd::lm::free_handle(h);
    kd::lm::state()->handles.assign(1, nullptr);
    lmp__connection_free(c);
    c = lmp__connection_new(4);
    lib = attach(1, 145, 2, 2); // 150 elements
    // Index 9 is slot 10. One element of another type precedes the slots, so its record is at
    // index 10 of the list.
    lib->elems[LM_SE][9].flags = LM_ES_VALID | LM_ES_CLEANING;
    lib->elems[LM_SE][9].u.clean.uses = 3;
    lib->elems[LM_SE][9].u.clean.max_uses = 10;
    join();
    ASSERT_EQ(open_library(), 0);
    auto word = [&](int at) {
        return uint32_t(reply[at]) << 24 | uint32_t(reply[at + 1]) << 16 |
               uint32_t(reply[at + 2]) << 8 | reply[at + 3];
    };
    ASSERT_EQ(serve(QLM__INQ_INVENTORY_REQ_MT, {}), 0);
    EXPECT_EQ(word(4), 150u);
    // A header of 32 bytes and 57 records of 88 make 5048 bytes, and the buffer has no room for a
    // 58th. The word at 4 counts what was left before this part: 150, then 93, then 36.
    EXPECT_EQ(word(8), 57u);
    EXPECT_EQ(word(16), 145u); // the slot count among the four
    EXPECT_EQ(length, 32 + 57 * 88);
    // The cleaning tape of slot 10 (element 11) keeps its two counts.
    lm_element_state s{};
    lmp__net_to_el_state(reply + 32 + 10 * 88, &s);
    EXPECT_EQ(s.u.clean.uses, 3);
    EXPECT_EQ(s.u.clean.max_uses, 10);
    ASSERT_EQ(serve(QLM__READ_INVENTORY_REQ_MT, {}), 0);
    EXPECT_EQ(word(4), 93u);
    EXPECT_EQ(word(8), 57u);
    ASSERT_EQ(serve(QLM__READ_INVENTORY_REQ_MT, {}), 0);
    EXPECT_EQ(word(4), 36u);
    EXPECT_EQ(word(8), 36u);
    EXPECT_EQ(length, 32 + 36 * 88);
    // The third part used the list up, and with nothing pending the request is refused.
    EXPECT_EQ(serve(QLM__READ_INVENTORY_REQ_MT, {}), LM_ERR_UNEXPECTED_INVENTORY);

    // A new inventory drops what an earlier one left.
    ASSERT_EQ(serve(QLM__INQ_INVENTORY_REQ_MT, {}), 0);
    ASSERT_EQ(serve(QLM__INQ_INVENTORY_REQ_MT, {}), 0);
    ASSERT_EQ(serve(QLM__READ_INVENTORY_REQ_MT, {}), 0);
    EXPECT_EQ(word(4), 93u);

    // Counts and the information block, converted.
    ASSERT_EQ(serve(QLM__COUNTS_REQ_MT, {}), 0);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(word(8), 145u);
    ASSERT_EQ(serve(QLM__INFO_REQ_MT, {}), 0);
    EXPECT_EQ(length, 608);
    EXPECT_EQ(reply[5], 4); // version, big-endian
    // The block follows the 4-byte status, so its slot count at 12 is found at 16.
    EXPECT_EQ(word(4 + 12), 145u);
}

TEST_F(LibraryProtocolServer, MutatedFramesGetAStatusReply)
{
    join();
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 40; ++round) {
        for (int id = 1; id <= 2 * LMP_REQUESTS + 1; ++id) {
            // Requests that drive the changer or the reservations are
            // checked by their frames only: short ones.
            bool moves = id == QLM__TAKE_INVENTORY_REQ_MT || id == QLM__TAKE_INVENTORY2_REQ_MT ||
                         id == QLM__SET_DRIVE_REQ_MT || id == QLM__SEND_COOKIE_REQ_MT;
            int fixed = std::max(0, lmp__request_length(id));
            // For the requests held back above, the length stays below the fixed one, so the frame
            // is refused before it acts. The others may also run up to 8 bytes over: a fixed
            // length of 20 gives 0 to 28.
            int n = moves ? (fixed > 0 ? byte(rng) % fixed : 0) : byte(rng) % (fixed + 9);
            auto p = std::vector<unsigned char>(static_cast<size_t>(n));
            // Zeros are mixed in at better than one byte in five, so that texts may also end
            // inside their fields.
            for (auto &b : p)
                b = static_cast<unsigned char>(byte(rng) < 200 ? byte(rng) : 0);
            // A close request among the ids ends the session. Even rounds open it again and odd
            // ones leave it closed, so both states meet the mutated frames; the checks themselves
            // are made in serve().
            if (!lmp__connection_open(c) && round % 2 == 0) (void)open_library();
            SCOPED_TRACE(id);
            (void)serve(id, p);
        }
    }
}

} // namespace
