// The MOVER requests against the NDMP test server.
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Checks the MOVER calls on a live session with the test server, looking at three things: the
// returned values, the window kept in the handle, and the server's log. The handle's window
// follows both np__mover_set_window and the state reply, and np__in_mover_window answers from it
// without a request of its own being checked. Counting matches in the log, rather than just
// finding one, shows that accepted calls arrived once per version and refused ones did not arrive.
size_t mover_count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(NpSession, MoverStateAtEachVersion)
{
    start({"once"});
    open_session(2);
    struct Case {
        int version;
        uint32_t mode;
        bool address;
    };
    for (const Case &c : {Case{2, 0, false}, Case{3, 0, true}, Case{4, NP_MOVER_NOACTION, true}}) {
        SCOPED_TRACE(c.version);
        int err = 0;
        ASSERT_EQ(np__connect_open(h_, c.version, &err), 1) << err;
        // The window is reset in each pass, so the 100 and 200 checked below must come from this
        // version's reply and not from the one before.
        h_->window_offset = 0;
        h_->window_length = UINT64_MAX;
        np_mover_state s;
        ASSERT_EQ(np__mover_get_state(h_, &s, &err), 1);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.state, static_cast<uint32_t>(NP_STATE_PAUSED));
        EXPECT_EQ(s.pause_reason, static_cast<uint32_t>(NP_REASON_END_OF_WINDOW));
        EXPECT_EQ(s.halt_reason, static_cast<uint32_t>(NP_REASON_MEDIA_ERROR));
        EXPECT_EQ(s.record_size, 65536u);
        EXPECT_EQ(s.record_number, 7u);
        // High word 1 and low word 2 differ and neither is zero, so a lost or swapped half would
        // change the number.
        EXPECT_EQ(s.bytes_moved, (uint64_t{1} << 32) + 2);
        EXPECT_EQ(s.seek_position, 3u);
        EXPECT_EQ(s.bytes_left_to_read, 4u);
        // The handle follows the server's window though none was set.
        EXPECT_EQ(h_->window_offset, 100u);
        EXPECT_EQ(h_->window_length, 200u);
        // Offset 100 and length 200 cover 100 to 299; 300 is the first position outside.
        EXPECT_EQ(np__in_mover_window(h_, 299), 1);
        EXPECT_EQ(np__in_mover_window(h_, 300), 0);
        ASSERT_EQ(s.address != nullptr, c.address);
        if (s.address != nullptr) {
            EXPECT_EQ(s.address->type, static_cast<uint32_t>(NP_ADDR_TCP));
            np__free_addr(&s.address);
        }
    }
}

TEST_F(NpSession, MoverWindowListenAndConnect)
{
    start({"once"});
    open_session(4);
    int err = 0;
    // Offset plus length does not fit in 64 bits here: 10 + UINT64_MAX wraps to 9. The window
    // check must still count UINT64_MAX - 1 as inside.
    ASSERT_EQ(np__mover_set_window(h_, 10, UINT64_MAX, &err), 1) << err;
    EXPECT_EQ(h_->window_length, UINT64_MAX);
    EXPECT_EQ(np__in_mover_window(h_, UINT64_MAX - 1), 1);
    // A refused window leaves the one before.
    EXPECT_EQ(np__mover_set_window(h_, 5, 0, &err), 0);
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    EXPECT_EQ(h_->window_offset, 10u);
    EXPECT_EQ(h_->window_length, UINT64_MAX);

    np_addr *addr = nullptr;
    struct Bad {
        int mode;
        uint32_t type;
        int err;
    };
    // The first two rows have a bad mode with a good type, the last two a good mode with a bad
    // type, so each code has a single cause.
    for (const Bad &b :
         {Bad{NP_MOVER_NOACTION, NP_ADDR_TCP, NP_ERR_BAD_MOVER_MODE},
          Bad{0, NP_ADDR_TCP, NP_ERR_BAD_MOVER_MODE}, Bad{NP_MOVER_BACKUP, 0, NP_ERR_BAD_ADDRESS},
          Bad{NP_MOVER_BACKUP, 8, NP_ERR_BAD_ADDRESS}}) {
        EXPECT_EQ(np__mover_listen(h_, b.mode, b.type, &addr, &err), 0);
        EXPECT_EQ(err, b.err) << b.mode << " " << b.type;
        EXPECT_EQ(addr, nullptr);
    }
    // Mode and address are both unusable, and the mode error is the one reported, so the mode is
    // judged first.
    EXPECT_EQ(np__mover_connect(h_, NP_MOVER_NOACTION, nullptr, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_MOVER_MODE);

    for (int v : {4, 3}) {
        ASSERT_EQ(np__connect_open(h_, v, &err), 1) << err;
        ASSERT_EQ(np__mover_listen(h_, NP_MOVER_RECOVER, NP_ADDR_TCP, &addr, &err), 1) << err;
        ASSERT_NE(addr, nullptr);
        EXPECT_EQ(addr->type, static_cast<uint32_t>(NP_ADDR_TCP));
        EXPECT_EQ(np__mover_connect(h_, NP_MOVER_BACKUP, addr, &err), 1) << err;
        np__free_addr(&addr);
    }
    ASSERT_EQ(np__connect_open(h_, 2, &err), 1) << err;
    np_addr *local = nullptr;
    ASSERT_EQ(np__make_local_addr(&local, &err), 1);
    EXPECT_EQ(np__mover_connect(h_, NP_MOVER_BACKUP, local, &err), 0);
    // The address is good, so the refusal comes from version 2 having no form for this request.
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    np__free_addr(&local);
    using Op = int (*)(np_handle *, int *);
    for (Op op : {np__mover_continue, np__mover_abort, np__mover_stop, np__mover_close})
        EXPECT_EQ(op(h_, &err), 1) << err;
    EXPECT_EQ(np__mover_set_record_size(h_, 65536, &err), 1) << err;
    EXPECT_EQ(np__mover_read(h_, 0, 100, &err), 1) << err;

    std::string log = server_output();
    // Two accepted listens, at versions 4 and 3, are the only ones logged; the four bad rows were
    // stopped in the client.
    EXPECT_EQ(mover_count_of(log, "mover listen "), 2u) << log;
    EXPECT_EQ(mover_count_of(log, "mover listen mode 1 type 1"), 2u) << log;
    EXPECT_EQ(mover_count_of(log, "mover connect mode 0 type 1"), 2u) << log;
    // The connect request was sent once at each of versions 4 and 3; the bad mode and the version
    // 2 attempt add nothing.
    EXPECT_EQ(mover_count_of(log, "request 0xA09 "), 2u) << log;
}

} // namespace
