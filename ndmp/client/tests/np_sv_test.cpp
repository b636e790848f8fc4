// The SnapVault requests against the NDMP test server, whose replies are
// built in the filer's layouts (no filer is needed).
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Exercises the SnapVault requests, which need an extension class chosen on the session before any
// of them is sent. The calls hand back a sequence number through rseq, and the tests use it to
// tell which request the server answered. The first test follows the requests that change
// something, together with the data state kept in the handle; the second reads lists, texts and
// information back and frees them. Where a call takes a selector, it chooses between two request
// families, and other values are refused.
bool sv_has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

class NpSnapVault : public NpSession
{
  protected:
    // Opens a version 4 session and selects class 0x2050 at version 2. A failing ASSERT here
    // leaves just this function, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    void open()
    {
        start({"once"});
        open_session(4);
        int err = 0;
        np_class_versions *sel = nullptr;
        ASSERT_EQ(np__add_class_version(&sel, 0x2050, 2, &err), 1);
        ASSERT_EQ(np__config_set_ext_list(h_, sel, &err), 1) << err;
        // The selection list stays the caller's and is released once the configuration call has
        // returned.
        np__free_class_versions(&sel);
    }
};

TEST_F(NpSnapVault, SelectorsRseqAndTheDataState)
{
    ASSERT_NO_FATAL_FAILURE(open());
    int err = 0;
    uint32_t rseq = 0;
    // Idle and unchanged are set by hand, so that the refused call can be seen to leave them and
    // the accepted one to move them to active and 1.
    h_->data_state = NP_STATE_IDLE;
    h_->data_changed = 0;
    EXPECT_EQ(np__sv_create_snap(h_, 3, "a", "b", &rseq, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_SELECTOR);
    // A refusal overwrites rseq with all bits set, so an old number can't be taken for a new one.
    // It was 0 before the call.
    EXPECT_EQ(rseq, 0xFFFFFFFFu);
    EXPECT_EQ(h_->data_state, NP_STATE_IDLE);
    EXPECT_EQ(h_->data_changed, 0);
    ASSERT_EQ(np__sv_create_snap(h_, 2, "a", "b", &rseq, &err), 1) << err;
    EXPECT_EQ(rseq, 0x404u);
    EXPECT_EQ(h_->data_state, NP_STATE_ACTIVE);
    EXPECT_EQ(h_->data_changed, 1);

    // A refused relationship puts the state back and leaves rseq unset.
    h_->data_state = NP_STATE_HALTED;
    h_->data_changed = 0;
    EXPECT_EQ(np__svs_create_relationship(h_, "fail", "x", "y", 1, 2, nullptr, &rseq, &err), 0);
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    EXPECT_EQ(rseq, 0xFFFFFFFFu);
    EXPECT_EQ(h_->data_state, NP_STATE_HALTED);
    EXPECT_EQ(h_->data_changed, 0);
    ASSERT_EQ(np__svs_modify_relationship(h_, "src", "dst", "opt", 1, 2, nullptr, &rseq, &err), 1)
        << err;
    // The number matches the low digits of the request logged as 0x20500301, so rseq shows which
    // request the server received.
    EXPECT_EQ(rseq, 0x301u);

    struct Case {
        int selector;
        uint32_t rseq;
    };
    // The same call with selector 1 or 2 becomes a different request: 0x303 for the first, 0x406
    // for the second.
    for (const Case &c : {Case{1, 0x303}, Case{2, 0x406}}) {
        ASSERT_EQ(np__sv_abort_transfer(h_, c.selector, "a", "b", 1, &rseq, &err), 1) << err;
        EXPECT_EQ(rseq, c.rseq);
    }
    // The four texts are null on purpose: a schedule item without texts must still be accepted.
    np_sv_sched_item item{nullptr, nullptr, nullptr, nullptr, 1, 2};
    EXPECT_EQ(np__sv_set_snap_sched(h_, 1, &item, &rseq, &err), 1) << err;
    EXPECT_EQ(np__sv_delete_snap_sched(h_, 2, "a", "b", &rseq, &err), 1) << err;
    EXPECT_EQ(np__svs_transfer_backup(h_, "a", 1, "b", &rseq, &err), 1) << err;
    EXPECT_EQ(np__svs_delete_relationship(h_, "a", &rseq, &err), 1) << err;
    EXPECT_EQ(np__svs_restart_relationship(h_, "a", &rseq, &err), 1) << err;
    EXPECT_EQ(np__svs_abort_snap(h_, "a", "b", &rseq, &err), 1) << err;
    EXPECT_EQ(np__sv_release_relationship(h_, 2, "a", "b", "c", &rseq, &err), 1) << err;
    // Every call above overwrites rseq, so this value comes from the release request alone.
    EXPECT_EQ(rseq, 0x408u);
    EXPECT_EQ(np__sv_set_access_info(h_, 1, "host=b", &rseq, &err), 1) << err;
    EXPECT_EQ(np__svp_recover_backup(h_, "a", "b", "c", "d", 1, 2, 3, nullptr, &rseq, &err), 1)
        << err;
    EXPECT_EQ(rseq, 0x407u);
    std::string log = server_output();
    EXPECT_TRUE(sv_has(log, "sv 0x20500301 src dst opt 1 2 addrs 0\n")) << log;
    EXPECT_FALSE(sv_has(log, "request 0x20500309 ")) << log;
}

TEST_F(NpSnapVault, ListsAndInformation)
{
    ASSERT_NO_FATAL_FAILURE(open());
    int err = 0;
    uint32_t rseq = 0;
    np_sv_sched_list *sched = nullptr;
    ASSERT_EQ(np__sv_get_snap_sched(h_, 1, "empty", "", &sched, &rseq, &err), 1) << err;
    // An empty schedule counts as success and gives a null list, with rseq still set. Callers must
    // test the pointer before they read the count.
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(rseq, 11u);
    ASSERT_EQ(np__sv_get_snap_sched(h_, 2, "x", "", &sched, &rseq, &err), 1) << err;
    ASSERT_NE(sched, nullptr);
    ASSERT_EQ(sched->count, 1u);
    EXPECT_STREQ(sched->items[0].text1, "a");
    // A missing text arrives as a null pointer and not as "", so it needs a check before use. The
    // status lists below follow the same rule.
    EXPECT_EQ(sched->items[0].text2, nullptr);
    EXPECT_STREQ(sched->items[0].text4, "d");
    EXPECT_EQ(sched->items[0].value2, 4u);

    np_sv_status_list *status = nullptr;
    ASSERT_EQ(np__sv_get_status(h_, 1, "x", &status, &rseq, &err), 1) << err;
    ASSERT_EQ(status->count, 1u);
    EXPECT_STREQ(status->items[0].text2, "s2");
    EXPECT_EQ(status->items[0].text3, nullptr);
    EXPECT_STREQ(status->items[0].text4, "s4");
    EXPECT_EQ(status->items[0].state, 2u);
    EXPECT_EQ(status->items[0].status, 3u);
    EXPECT_EQ(status->items[0].quad, uint64_t{1} << 32);
    EXPECT_EQ(status->items[0].value, 0xFFFFFFFFu);
    EXPECT_EQ(rseq, 12u);
    np_sv_snap_status_list *snap = nullptr;
    ASSERT_EQ(np__sv_get_snap_status(h_, 2, "a", "b", &snap, &rseq, &err), 1) << err;
    ASSERT_EQ(snap->count, 2u);
    EXPECT_EQ(snap->items[1].text1, nullptr);
    EXPECT_STREQ(snap->items[1].text2, "s4");
    np_svs_client_status_list *client = nullptr;
    ASSERT_EQ(np__svs_get_client_status(h_, "a", &client, &rseq, &err), 1) << err;
    EXPECT_EQ(client->items[0].value2, 6u);
    // One call takes the four kinds of list together and resets the caller's pointers, as the
    // check on sched shows.
    np__sv_free_lists(&sched, &status, &snap, &client);
    EXPECT_EQ(sched, nullptr);

    char *access = nullptr;
    ASSERT_EQ(np__sv_get_access_info(h_, 1, &access, &rseq, &err), 1) << err;
    EXPECT_STREQ(access, "host=a");
    EXPECT_EQ(rseq, 14u);
    // The access text belongs to the caller and has its own free function.
    np__sv_free_access(&access);

    np_sv_info info;
    ASSERT_EQ(np__sv_get_info(h_, 2, &info, &rseq, &err), 1) << err;
    EXPECT_EQ(info.value[3], 4u);
    EXPECT_EQ(info.bits1, 0xAu);
    EXPECT_EQ(info.bits2, 0u);
    // Just the top bit is set, so the field has to be read as unsigned.
    EXPECT_EQ(info.bits3, 0x80000000u);
    ASSERT_NE(info.addrs, nullptr);
    ASSERT_EQ(info.addrs->count, 1);
    EXPECT_STREQ(info.addrs->entries[0].host_name, "filer");
    EXPECT_EQ(info.addrs->entries[0].addr.addr[0], 127);
    EXPECT_EQ(rseq, 15u);
    // The address list inside info is owned by the caller and is freed before info is passed to
    // another call, which could otherwise lose the pointer.
    np__free_sv_tcp_addr(&info.addrs);
    // With 3 refused in the test above, this closes the range from below: 1 and 2 are the
    // selectors that work.
    EXPECT_EQ(np__sv_get_info(h_, 0, &info, &rseq, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_SELECTOR);
}

} // namespace
