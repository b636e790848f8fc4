// The post handlers as the client table routes them: file history, logs,
// the extension posts and the trace switches. Posts come in as decoded
// bodies on a connection without socket, so each case sets the version
// and fields it needs.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ndmp/client/internal/np_internal.h"
#include "platform/logs/terminal_output.h"

namespace
{

// Feeds decoded bodies straight to the client's post handlers and checks three results: the output
// captured in g_out, the callback arguments recorded in g_posts_seen, and the fields of the
// handle. SetUp ties a bare handle to a connection built from the client table and redirects
// terminal output; post() then sets the version, looks the handler up by message code and calls
// it. Both globals are reset between tests but not between posts, so a test with several steps
// counts on from earlier entries or clears g_out itself.
std::vector<std::pair<int, std::string>> g_out;

// Keeps the level beside the text, because the log tests also check which output level a message
// level turns into.
int capture(int level, const char *, const char *text)
{
    g_out.emplace_back(level, text);
    return static_cast<int>(std::strlen(text));
}
const tio__callbacks kCapture = {capture, nullptr};

// Searches every line captured since the last clear, so a match may come from an earlier step
// unless g_out was emptied first.
bool said(const std::string &what)
{
    for (const auto &o : g_out)
        if (o.second.find(what) != std::string::npos) return true;
    return false;
}

// dirs and nodes are shallow copies, and what their pointers refer to is not kept; the first name
// and first stat are therefore saved apart. dir_names runs parallel to dirs, but first_stats skips
// nodes without stats, so its indexes can differ from those of nodes.
struct Seen {
    std::vector<np_dir_entry> dirs;
    std::vector<std::string> dir_names;
    std::vector<np_node_entry> nodes;
    std::vector<np_file_stat> first_stats;
    std::vector<std::pair<std::string, int>> files;
    std::vector<np_stat_record> stats;
    std::vector<std::pair<int, int>> notify; // service, reason
    std::vector<int> notify_errors;
    std::vector<std::pair<int, std::string>> matched;
    int conn_data = 0;
} g_posts_seen;

// The initialisers are positional, so their order has to follow the members of np_callbacks, with
// nullptr holding the place of a routine that is not set.
const np_callbacks kRoutines = {
    [](np_handle *, int service, int, int reason, uint64_t, const char *, int error) {
        g_posts_seen.notify.emplace_back(service, reason);
        g_posts_seen.notify_errors.push_back(error);
    },
    nullptr,
    [](np_handle *, int, uint32_t, int, uint32_t, const void *) { FAIL() << "sv routine"; },
    [](np_handle *, const np_dir_entry *e) {
        g_posts_seen.dirs.push_back(*e);
        // An entry without names is stored as an empty string, which keeps this list as long as
        // dirs.
        g_posts_seen.dir_names.push_back(e->name_count > 0 ? e->names[0].u.unix_name : "");
    },
    [](np_handle *, const np_node_entry *e) {
        g_posts_seen.nodes.push_back(*e);
        if (e->stat_count > 0) g_posts_seen.first_stats.push_back(e->stats[0]);
    },
    [](np_handle *, const char *name, int code) { g_posts_seen.files.emplace_back(name, code); },
    nullptr,
    [](np_handle *, np_stat_record r) { g_posts_seen.stats.push_back(r); },
    [](np_handle *, np_addr *a) {
        g_posts_seen.conn_data += 1;
        // The routine owns the address it receives and has to free it.
        np__free_addr(&a);
    },
};

// Holds a handle filled in by hand instead of by np__connect, so SetUp supplies the state, log
// mode and routines that the tests rely on.
class NpPosts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        np__init();
        g_out.clear();
        g_posts_seen = Seen{};
        size_t size = 0;
        const ndmp_msg_row *table = kd::np::client_table(&size);
        h_.conn = ndmpCreateConnection(table, size);
        ASSERT_NE(h_.conn, nullptr);
        // A handler is given only the connection and the body; the client data is its way back to
        // the handle.
        ndmpSetClientData(h_.conn, &h_);
        h_.routines = kRoutines;
        h_.routines.sv_notify = nullptr; // as np__connect leaves it
        h_.log_mode = NP_LOG_NO_DEBUG;
        h_.data_state = h_.mover_state = h_.snap_create_state = NP_STATE_IDLE;
        previous_ = tio__set_callback(&kCapture);
    }
    void TearDown() override
    {
        tio__set_callback(previous_);
        // The handle is a member and not a heap object, so the log lines and path list that posts
        // attached to it are released one by one here, while the connection and the library are
        // still up.
        kd::np::free_log_state(&h_);
        np__free_env_list(&h_.path_list);
        ndmpDestroyConnection(h_.conn);
        np__term();
    }
    // Calls the handler directly on this thread, so a body on the caller's stack is enough. The
    // version is set first because one code can take different bodies: 0x603 gets an
    // ndmp_log_message_request_v3 at version 3 and an ndmp_log_message_post at version 4. The void
    // pointer hides a mismatch, so the caller has to pair version and body correctly.
    void post(uint32_t code, int version, void *body)
    {
        ndmpSetVersion(h_.conn, static_cast<uint16_t>(version));
        ndmp_msg_handler handler = kd::np::post_handler(code);
        ASSERT_NE(handler, nullptr) << std::hex << code;
        handler(h_.conn, body);
    }

    np_handle h_{};
    const tio__callbacks *previous_ = nullptr;
};

TEST_F(NpPosts, EveryPostOfTheTableHasAHandler)
{
    size_t size = 0;
    const ndmp_msg_row *rows = kd::np::client_table(&size);
    // The count is exact, so adding or removing a table row means changing this number too.
    EXPECT_EQ(kd::np::client_table_rows(), 174u);
    // A row with code 0 ends the table. A row without a reply filter has to have a handler and a
    // row with one must not; 0x902 is excepted and must have no handler in either case.
    for (size_t i = 0; rows[i].code != 0; ++i) {
        bool is_post = rows[i].reply_filter == nullptr && rows[i].code != 0x902;
        EXPECT_EQ(rows[i].handler != nullptr, is_post) << std::hex << rows[i].code;
    }
}

TEST_F(NpPosts, FileHistoryInOneFormForEveryVersion)
{
    char name[] = "etc";
    ndmp_fh_unix_dir d2{name, 7, 2};
    ndmp_fh_add_unix_dir_request dirs{1, &d2};
    post(0x701, 2, &dirs);
    ASSERT_EQ(g_posts_seen.dirs.size(), 1u);
    EXPECT_EQ(g_posts_seen.dirs[0].node, 7u);
    EXPECT_EQ(g_posts_seen.dirs[0].parent, 2u);
    // The version 2 body carries a bare string; it is delivered as a list of one name, the form
    // the callback uses for every version.
    EXPECT_EQ(g_posts_seen.dirs[0].name_count, 1u);
    EXPECT_EQ(g_posts_seen.dir_names[0], "etc");

    ndmp_fh_unix_node n2{};
    n2.fstat.ftype = 4;
    // The pair is high word, then low word: {1, 5} is 4294967296 + 5 = 4294967301.
    n2.fstat.size = {1, 5};
    n2.node = 7;
    ndmp_fh_add_unix_node_request nodes{1, &n2};
    post(0x702, 2, &nodes);
    ASSERT_EQ(g_posts_seen.first_stats.size(), 1u);
    EXPECT_EQ(g_posts_seen.nodes[0].stat_count, 1u);
    // No link count was set in n2, yet the entry is delivered with 1 and with nothing marked
    // invalid.
    EXPECT_EQ(g_posts_seen.first_stats[0].links, 1u);
    EXPECT_EQ(g_posts_seen.first_stats[0].invalid, 0u);
    EXPECT_EQ(g_posts_seen.first_stats[0].size, (uint64_t{1} << 32) + 5);

    ndmp_node n3{};
    // At this version the node is a high and low pair as well, where version 2 had a plain number.
    n3.node = {0, 9};
    ndmp_fh_add_node_post nodes3{1, &n3};
    post(0x705, 3, &nodes3);
    ASSERT_EQ(g_posts_seen.nodes.size(), 2u);
    EXPECT_EQ(g_posts_seen.nodes[1].stat_count, 0u);
    EXPECT_EQ(g_posts_seen.nodes[1].stats, nullptr);
    EXPECT_EQ(g_posts_seen.nodes[1].node, 9u);

    // An entry whose stats cannot be allocated is counted and traced even
    // with tracing off; the entries after it still arrive.
    ndmp_node lost[2] = {};
    // Claims 268,435,456 stats with no array behind them, so the entry has to be given up before a
    // stat is read.
    lost[0].stats_len = 0x10000000;
    lost[1].node = {0, 11};
    ndmp_fh_add_node_post lossy{2, lost};
    g_out.clear();
    post(0x705, 4, &lossy);
    EXPECT_EQ(np__fh_lost_entries(&h_), 1u);
    EXPECT_TRUE(said("entry 0 lost"));
    // Two nodes came from the earlier posts, so the third is lost[1]; the lost entry made no
    // callback.
    ASSERT_EQ(g_posts_seen.nodes.size(), 3u);
    EXPECT_EQ(g_posts_seen.nodes[2].node, 11u);

    // Traced with tracing on; an unknown file type shows as UNK!.
    np__fh_set_verbose_mode(2);
    // nodes still points at n2, so changing the type here changes what the next post carries.
    n2.fstat.ftype = 9;
    post(0x702, 2, &nodes);
    EXPECT_TRUE(said("type:UNK!")) << g_out.size();
    ndmp_file_stat st{};
    st.ftype = 9;
    char fname[] = "f";
    ndmp_file_name fn{};
    fn.fs_type = NDMP_FS_UNIX;
    fn.u.unix_name = fname;
    ndmp_file f{1, &fn, 1, &st, {0, 1}, {0, 2}};
    ndmp_fh_add_file_post files{1, &f};
    post(0x703, 4, &files);
    EXPECT_TRUE(said("f_t=UNK!"));
    EXPECT_TRUE(said(" UNIX=\"f\""));
}

TEST_F(NpPosts, TraceSwitchesFollowTheirOwnVariableFirst)
{
    // Each case settles the switches afresh on this thread.
    struct Case {
        const char *nfy, *fh, *any;
        bool nfy_on, fh_on;
    } cases[] = {
        {"0", nullptr, "1", false, true},
        {nullptr, "x", nullptr, false, false},
        {"3", "2", "0", true, true},
    };
    // In the first row "0" turns notifications off against the general "1", while file history has
    // no variable of its own and follows the general one. In the second, "x" is not a number and
    // counts as off. In the third both own values win over the general "0".
    for (const Case &c : cases) {
        // SetUp has already called np__init, so that is undone first. Each pass then leaves one
        // init open, which the next pass or TearDown closes.
        np__term();
        auto set = [](const char *name, const char *v) {
            // A null value removes the variable, so neither the previous row nor the caller's
            // environment shows through.
            if (v != nullptr)
                setenv(name, v, 1);
            else
                unsetenv(name);
        };
        set("NP__VERBOSE_NFY", c.nfy);
        set("NP__VERBOSE_FH", c.fh);
        set("NP__VERBOSE", c.any);
        np__init();
        EXPECT_EQ(kd::np::nfy_verbose(), c.nfy_on) << c.nfy;
        EXPECT_EQ(kd::np::fh_verbose(), c.fh_on) << c.fh;
    }
    unsetenv("NP__VERBOSE_NFY");
    unsetenv("NP__VERBOSE_FH");
    unsetenv("NP__VERBOSE");
    np__nfy_set_verbose_mode(0);
    setenv("NP__VERBOSE", "1", 1);
    EXPECT_FALSE(kd::np::nfy_verbose()); // settled: the environment is read once
    unsetenv("NP__VERBOSE");

    // A nested init registers nothing again and the outer term keeps it up.
    EXPECT_EQ(np__init(), NP_VERSION);
    np__term();
    // The text is still found after the inner np__term, so the registrations of the outer init
    // have survived it.
    EXPECT_STREQ(er__text_from_code(NP_ERR_VERSION_SET), "warning: protocol version already set");
}

TEST_F(NpPosts, NotificationTraceLines)
{
    np__nfy_set_verbose_mode(1);
    char empty[] = "";
    // Reason 2 is traced as "connection refused" and 4 as the version; the empty text must not
    // produce a "Text reason" part.
    ndmp_notify_connection_status_post s{2, 4, empty};
    post(0x502, 4, &s);
    EXPECT_TRUE(
        said("Received notify_connect request: ver=4, state to idle, reason=connection refused"));
    EXPECT_FALSE(said("Text reason"));
    np__nfy_set_verbose_mode(0);
    // Without this the lines of the first post would fail the check that a post with tracing off
    // writes nothing.
    g_out.clear();
    post(0x502, 4, &s);
    EXPECT_TRUE(g_out.empty());
}

TEST_F(NpPosts, LogMessagesByModeAndLevel)
{
    char e2[] = "tape error", e46[] = "level six", e7[] = "odd type";
    ndmp_log_message_request_v3 m2{2, 1, e2}, m46{0x46, 2, e46}, m7{7, 3, e7};
    h_.log_mode = NP_LOG_ALL;
    for (auto *m : {&m2, &m46, &m7})
        post(0x603, 3, m);
    ASSERT_EQ(g_out.size(), 3u);
    // Message level 2 is written at output level 7, while 0x46 and 7 both come out at 6.
    EXPECT_EQ(g_out[0], (std::pair<int, std::string>{7, "tape error"}));
    EXPECT_EQ(g_out[1].first, 6);
    EXPECT_EQ(g_out[2].first, 6);

    // Mode 1 drops a debug message that a matching routine still sees.
    int err = 0;
    // The pattern lacks the leading "t" of the message below, so the match has to be on a
    // substring and not on a prefix. The routine captures nothing and records through the global.
    ASSERT_EQ(np__add_log_message_callback(
                  &h_, "ape write failed",
                  [](np_handle *, int level, const char *entry) {
                      g_posts_seen.matched.emplace_back(level, entry);
                  },
                  &err),
              1);
    g_out.clear();
    h_.log_mode = NP_LOG_NO_DEBUG;
    char dbg[] = "tape write failed at 12";
    ndmp_log_message_request_v3 debug{1, 4, dbg};
    post(0x603, 3, &debug);
    EXPECT_TRUE(g_out.empty());
    ASSERT_EQ(g_posts_seen.matched.size(), 1u);
    // The routine receives the level of the message itself, here 1, and not an output level.
    EXPECT_EQ(g_posts_seen.matched[0].first, 1);

    // Mode 2 drops a normal message, writes a warning.
    h_.log_mode = NP_LOG_PROBLEMS;
    char normal[] = "normal", warn[] = "warning";
    ndmp_log_message_request_v3 mn{0, 5, normal}, mw{3, 6, warn};
    post(0x603, 3, &mn);
    post(0x603, 3, &mw);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].second, "warning");

    // Version 4 with an associated message: "[rel=  12] " only with tracing.
    h_.log_mode = NP_LOG_ALL;
    g_out.clear();
    char rel[] = "after";
    // The last two fields say that there is an associated message and that its number is 12, which
    // the prefix pads to four characters.
    ndmp_log_message_post m4{0, 7, rel, 1, 12};
    post(0x603, 4, &m4);
    np__file_set_verbose_mode(1);
    post(0x603, 4, &m4);
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(g_out[0].second, "after");
    EXPECT_EQ(g_out[1].second, "[rel=  12] after");
}

TEST_F(NpPosts, CollectedLogLines)
{
    h_.log_mode = NP_LOG_COLLECT;
    char e[] = "collected";
    ndmp_log_message_request_v3 m{2, 1, e};
    post(0x603, 3, &m);
    // Far longer than a stored line may be. The whole entry, prefix included, is cut to
    // NP_LOG_LINE_MAX characters.
    std::string big(3000, 'x');
    ndmp_log_message_request_v3 long_one{0, 2, big.data()};
    post(0x603, 3, &long_one);
    EXPECT_TRUE(g_out.empty());
    ASSERT_NE(h_.log_lines, nullptr);
    ASSERT_EQ(h_.log_lines->count, 2);
    // The line begins with the output level, not the message level: 2 becomes 07 here, and 0
    // becomes 03 in the last check below.
    EXPECT_STREQ(h_.log_lines->entries[0], "07 0 00000000 collected");
    EXPECT_EQ(std::strlen(h_.log_lines->entries[1]), static_cast<size_t>(NP_LOG_LINE_MAX));

    // Past the limit the oldest lines go and the first line counts them.
    char n[] = "n";
    ndmp_log_message_request_v3 small{0, 3, n};
    // With the two lines above, NP_LOG_LINES_MAX + 7 lines arrive in all. One slot goes to the
    // counting line, so NP_LOG_LINES_MAX - 1 of them stay and 8 are dropped.
    for (int i = 0; i < NP_LOG_LINES_MAX + 5; ++i)
        post(0x603, 3, &small);
    EXPECT_EQ(h_.log_lines->count, NP_LOG_LINES_MAX);
    EXPECT_STREQ(h_.log_lines->entries[0], "(8 older log lines dropped)");
    EXPECT_STREQ(h_.log_lines->entries[NP_LOG_LINES_MAX - 1], "03 0 00000000 n");
}

TEST_F(NpPosts, LogFileCodes)
{
    char name[] = "/a";
    struct Case {
        int version;
        uint32_t value;
        int code;
    } cases[] = {{4, 9, NP_ERR_RESTORE_UNKNOWN},
                 {4, 0, 0},
                 {4, 1, NP_ERR_RESTORE_PERMISSION},
                 {3, 5, NP_ERR_PERMISSION},
                 {3, 0, 0}};
    // Version 4 values turn into restore errors, with 9 falling to the unknown one, while 5 at
    // version 3 gives the general permission error. Zero is success at both.
    for (const Case &c : cases) {
        ndmp_log_file_request_v3 b{name, c.value};
        post(0x602, c.version, &b);
        EXPECT_EQ(g_posts_seen.files.back().second, c.code) << c.version << " " << c.value;
    }
    // The version 2 body has one more field before the code, and there 9 means illegal arguments
    // instead of an unknown restore error.
    ndmp_log_file_request_v2 b2{name, 0, 9};
    post(0x602, 2, &b2);
    EXPECT_EQ(g_posts_seen.files.back().second, NP_ERR_ILLEGAL_ARGS);
}

TEST_F(NpPosts, ProductAndSnapshotPosts)
{
    ndmp_kdn_notify_stat_data_post s1{};
    // Arrives as counters[3], again high word first: 4294967296 + 2 = 4294967298. This body has no
    // source for the extra values, so they must be 0; the second form fills extra[1] from
    // device_bytes_read.
    s1.files = {1, 2};
    post(0x20C00358, 1, &s1);
    ndmp_kdn_notify_stat_data_v2_post s2{};
    s2.device_bytes_read = {0, 7};
    post(0x20C00361, 1, &s2);
    ASSERT_EQ(g_posts_seen.stats.size(), 2u);
    EXPECT_EQ(g_posts_seen.stats[0].counters[3], (uint64_t{1} << 32) + 2);
    EXPECT_EQ(g_posts_seen.stats[0].extra[0], 0u);
    EXPECT_EQ(g_posts_seen.stats[0].extra[1], 0u);
    EXPECT_EQ(g_posts_seen.stats[1].extra[1], 7u);

    // An empty list is valid and leaves the handle without a path list.
    ndmp_kdn_pval_list none{0, nullptr};
    post(0x20C00359, 1, &none);
    EXPECT_EQ(h_.path_list, nullptr);
    EXPECT_EQ(h_.path_count, 0);
    char p[] = "/b", v[] = "1";
    ndmp_pval pv{p, v};
    ndmp_kdn_pval_list one{1, &pv};
    post(0x20C00359, 1, &one);
    post(0x20C00359, 1, &one); // replaces the list it did not take
    ASSERT_NE(h_.path_list, nullptr);
    EXPECT_EQ(h_.path_list->next, nullptr);

    ndmp_kdn_addr_body addr{};
    addr.address.addr_type = NDMP_ADDR_LOCAL;
    post(0x20C00362, 1, &addr);
    EXPECT_EQ(g_posts_seen.conn_data, 1);

    ndmp_snap_notify_create_end_post ok{2, 0, {}};
    // The info is filled to its end, so finding 'i' at index 63 shows that the copy reaches that
    // far.
    std::memset(ok.info, 'i', sizeof ok.info);
    post(0x20500180, 4, &ok);
    EXPECT_EQ(g_posts_seen.notify.back(),
              (std::pair<int, int>{NP_SERVICE_SNAP_CREATE, NP_REASON_SUCCESSFUL_WITH_EXCEPTIONS}));
    EXPECT_EQ(h_.snap_info_valid, 1);
    EXPECT_EQ(h_.snap_info[63], 'i');
    // A failure after a success has to withdraw the earlier info, so that it cannot be taken for
    // the result of this snapshot. 0x20500101 is delivered as NP_ERR_SNAP_NOT_FOUND.
    ndmp_snap_notify_create_end_post failed{3, 0x20500101, {}};
    post(0x20500180, 4, &failed);
    EXPECT_EQ(g_posts_seen.notify.back().second, NP_REASON_FAILED);
    EXPECT_EQ(g_posts_seen.notify_errors.back(), NP_ERR_SNAP_NOT_FOUND);
    EXPECT_EQ(h_.snap_info_valid, 0);
    EXPECT_EQ(h_.snap_create_state, NP_STATE_HALTED);
    np__nfy_set_verbose_mode(1);
    // The error is 0, so the trace must leave out its "code is" part.
    ndmp_snap_notify_end_post del{1, 0};
    post(0x20500181, 4, &del);
    EXPECT_EQ(g_posts_seen.notify_errors.back(), 0);
    EXPECT_FALSE(said("code is"));

    // SnapVault posts are traced only: the sv routine fails the test if run.
    ndmp_sv_reply sv{0, 3};
    post(0x20500386, 4, &sv);
    EXPECT_TRUE(said("Received snapvault notify svs_abort_snap: rseq=3, code=ok"));
}

} // namespace
