// The filer's snapshot requests against the NDMP test server, whose
// replies are built in the filer's layouts (no filer is needed).
#include <string>
#include <vector>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Sends the client's snapshot requests through one handle and compares what three places say
// afterwards: the return value with err, the state fields in the handle, and the text the server
// logged. A test first starts the server and opens a version 4 session, makes its calls, then
// searches the log to prove what really went over the wire. Texts and lists that a call hands back
// belong to the test and go back through the matching free function. The directory listing differs
// in that the client calls back into the test for its entries, and the callback can end the run
// through err.
bool snap_has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

// Resumes the search one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t snap_count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(NpSession, FilerSnapshotOperationsAndTheirState)
{
    start({"once"});
    open_session(4);
    int err = 0;
    // These four values are the opposite of what a successful create leaves (active, 1, 0, 1), so
    // the checks show both that a refusal touches nothing and that a success writes them.
    h_->snap_create_state = NP_STATE_HALTED;
    h_->snap_create_changed = 0;
    h_->snap_info_valid = 1;
    h_->last_snap_op = 0;
    // A refused create leaves everything as it was.
    EXPECT_EQ(np__snap_create(h_, "fail", "s1", &err), 0);
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    EXPECT_EQ(h_->snap_create_state, NP_STATE_HALTED);
    EXPECT_EQ(h_->snap_create_changed, 0);
    EXPECT_EQ(h_->snap_info_valid, 1);
    EXPECT_EQ(h_->last_snap_op, 0);
    ASSERT_EQ(np__snap_create(h_, "vol0", "s1", &err), 1) << err;
    EXPECT_EQ(h_->snap_create_state, NP_STATE_ACTIVE);
    EXPECT_EQ(h_->snap_create_changed, 1);
    EXPECT_EQ(h_->snap_info_valid, 0);
    EXPECT_EQ(h_->last_snap_op, 1);
    ASSERT_EQ(np__snap_delete(h_, "s1", &err), 1) << err;
    EXPECT_EQ(h_->snap_delete_state, NP_STATE_ACTIVE);
    EXPECT_EQ(h_->last_snap_op, 2);
    // The list starts as a null pointer that the add call fills. It can be freed straight after
    // the recover call, since the request has been answered by then.
    np_rname *names = nullptr;
    ASSERT_EQ(np__add_rname(&names, "/a", "/b", "", "", 0, 0), 1);
    ASSERT_EQ(np__snap_recover(h_, "s1", names, 4, &err), 1) << err;
    np__free_rname_list(&names);
    EXPECT_EQ(h_->last_snap_op, 3);
    EXPECT_EQ(np__snap_rename(h_, "s1", "s2", &err), 1) << err;

    np_snap_progress p;
    // 0 and 4 sit just outside the operation numbers 1 to 3 that create, delete and recover left
    // in last_snap_op.
    for (int bad : {0, 4}) {
        EXPECT_EQ(np__snap_get_cdr_op_state(h_, bad, &p, &err), 0);
        EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    }
    ASSERT_EQ(np__snap_get_cdr_op_state(h_, 3, &p, &err), 1) << err;
    EXPECT_EQ(p.state, 5u);
    // This value needs both 32-bit halves; losing the high one would give 0.
    EXPECT_EQ(p.value2, uint64_t{1} << 32);
    EXPECT_EQ(p.value4, 4u);

    uint32_t info[5] = {};
    ASSERT_EQ(np__snap_get_server_info(h_, info, &err), 1) << err;
    // The last of the five words is checked, so a reply copied short would show.
    EXPECT_EQ(info[4], 5u);
    tx_text_list *list = nullptr;
    ASSERT_EQ(np__snap_get_snapshot_names(h_, "vol0", &list, &err), 1) << err;
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[1], "nightly.0");
    tx__free_text_list(&list);
    np_snap_state st;
    ASSERT_EQ(np__snap_get_snapshot_state(h_, "s2", &st, &err), 1) << err;
    EXPECT_STREQ(st.path, "/vol/vol0");
    EXPECT_EQ(st.invalid, 8u);
    EXPECT_EQ(st.total_percent, 20);
    EXPECT_EQ(st.info[0], 'i');
    np_snap_path sp;
    ASSERT_EQ(np__snap_get_snapshot_path(h_, "vol0", &sp, &err), 1) << err;
    EXPECT_EQ(sp.value, 255u);
    EXPECT_EQ(sp.type, 0u); // 7 is no path type
    EXPECT_STREQ(sp.path, "/vol/vol0/.snapshot");
    // One call frees the texts of up to three structures, and a null argument skips that kind. The
    // freed pointers are reset, as the next check shows for the state's path.
    np__snap_free_texts(&st, &sp, nullptr);
    EXPECT_EQ(st.path, nullptr);
    EXPECT_EQ(np__snap_set_reserve(h_, "vol0", 15, &err), 1) << err;
    np_snap_reserve r;
    ASSERT_EQ(np__snap_get_reserve_info(h_, "vol0", &r, &err), 1) << err;
    // High and low half are both 1 here, so a lost high half would read as plain 1.
    EXPECT_EQ(r.reserved, (uint64_t{1} << 32) + 1);
    EXPECT_EQ(r.percent, 20u);
    uint32_t session = 0;
    ASSERT_EQ(np__netapp_util_get_session(h_, &session, &err), 1) << err;
    EXPECT_EQ(session, 77u);
    // A caller that doesn't want the number may pass null; the request still goes out, which is
    // why the log below must hold it twice.
    EXPECT_EQ(np__netapp_util_get_session(h_, nullptr, &err), 1) << err;

    std::string log = server_output();
    EXPECT_TRUE(snap_has(log, "cdr op 0x20500102\n")) << log;
    // The space after the number ends the match, so a longer number with the same start isn't
    // counted.
    EXPECT_EQ(snap_count_of(log, "request 0x20500107 "), 1u) << log;
    EXPECT_TRUE(snap_has(log, "snap recover s1 names 1 flags 4\n")) << log;
    EXPECT_EQ(snap_count_of(log, "request 0x2050FD00 "), 2u) << log;
}

TEST_F(NpSession, FilerSnapshotSchedules)
{
    start({"once"});
    open_session(4);
    int err = 0;
    // Value initialisation matters: the counts and the text not set below reach the server as 0
    // and as an empty text.
    np_snap_schedule s{};
    s.counts[0] = 1;
    s.hour_count = 2;
    s.hours[0] = 8;
    s.hours[1] = 20;
    // A day kind of 9 isn't passed on; the log line at the end must show days 0.
    s.day_kind = 9;
    s.value = 6;
    ASSERT_EQ(np__snap_set_schedule(h_, "vol0", &s, &err), 1) << err;
    np_snap_schedule got;
    // The call returns 0 with the truncation error and still fills the structure: 24 hours, the
    // last being hours[23] with 23, and a text. A caller has to free that text even after this
    // error.
    EXPECT_EQ(np__snap_get_schedule_info(h_, "vol0", &got, &err), 0);
    EXPECT_EQ(err, NP_ERR_HOURS_TRUNCATED);
    EXPECT_EQ(got.hour_count, 24);
    EXPECT_EQ(got.hours[23], 23);
    EXPECT_EQ(got.counts[2], 3);
    EXPECT_EQ(got.day_kind, 0u);
    EXPECT_EQ(got.value, 3);
    EXPECT_STREQ(got.text, "sched");
    np__snap_free_texts(nullptr, nullptr, &got);
    EXPECT_TRUE(
        snap_has(server_output(), "schedule vol0 1 0 0 hours 2 last 20 days 0 value 6 text ''\n"))
        << server_output();
}

// Collects what on_entry sees; the listing passes it through as the untyped data pointer. Entries
// are numbered from 1 here, so the default stop_at of 0 never matches.
struct Listing {
    std::vector<uint32_t> numbers;
    std::vector<std::string> names;
    std::vector<uint32_t> stats;
    uint32_t stop_at = 0;
};

// Records one entry, then uses err to end the listing: a value other than 0 makes
// np__snap_dir_list return 0 with that code. So 1 (wrong size) or 2 (stats pointer without stats)
// would fail the test at the call itself. The stop check comes last and overrides the other two.
void on_entry(const char *, uint32_t number, const np_snap_dir_entry *e, void *data, int *err)
{
    auto *l = static_cast<Listing *>(data);
    l->numbers.push_back(number);
    // The name is copied into a string, so the record doesn't depend on how long the reply's
    // memory lasts. An entry without names is recorded as an empty text.
    l->names.push_back(e->name_count > 0 ? e->names[0].u.unix_name : "");
    l->stats.push_back(e->stat_count);
    if (e->stat_count > 0 && e->stats[0].size != 1234) *err = 1;
    if (e->stat_count == 0 && e->stats != nullptr) *err = 2;
    if (number == l->stop_at) *err = 77;
}

TEST_F(NpSession, FilerSnapshotDirectoryListing)
{
    start({"once"});
    open_session(4);
    int err = 0;
    Listing all;
    ASSERT_EQ(np__snap_dir_list(h_, "/vol/vol0/.snapshot", 0, 100, on_entry, &all, &err), 1) << err;
    EXPECT_EQ(all.numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(all.names.front(), "f1");
    // Entries 1, 3 and 5 carry no stat, which makes the callback's null check run as well as its
    // size check.
    EXPECT_EQ(all.stats, (std::vector<uint32_t>{0, 1, 0, 1, 0}));
    // Stopped on the first entry of a reply that says more follow: one
    // request more, ending the listing.
    Listing stopped;
    stopped.stop_at = 1;
    EXPECT_EQ(np__snap_dir_list(h_, nullptr, 0, 100, on_entry, &stopped, &err), 0);
    EXPECT_EQ(err, 77);
    EXPECT_EQ(stopped.numbers.size(), 1u);
    std::string log = server_output();
    EXPECT_EQ(snap_count_of(log, "dir list /vol/vol0/.snapshot first 0\n"), 3u) << log;
    // A null path is logged as "-", which tells the stopped listing from the full one. The full
    // listing took three requests; the stopped one took this request and the closing one with
    // first 1.
    EXPECT_EQ(snap_count_of(log, "dir list - first 0\n"), 1u) << log;
    EXPECT_EQ(snap_count_of(log, "first 1\n"), 1u) << log;
}

} // namespace
