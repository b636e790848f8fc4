// The DATA requests against the NDMP test server.
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Runs the client's DATA calls over a live session with the test server and checks both what each
// call returns and what the server logged. Each test starts the server with its option words,
// opens a session, then moves the same handle between protocol versions with np__connect_open, so
// a block runs at whichever version the last switch chose. The log is read after the last request,
// and this substring search shows which requests arrived with which arguments, and that refused
// ones left no trace.
bool data_has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

TEST_F(NpSession, DataStateAtEachVersion)
{
    start({"once", "data-state"});
    open_session(2);
    struct Case {
        int version;
        uint32_t operation, state, halt, invalid;
        int err;
        bool address;
    };
    // Each row pairs a version with the codes expected from it, while the counters checked in the
    // loop are the same for all three versions.
    const Case cases[] = {
        {2, NP_DATA_IDLE, NP_STATE_LISTEN, NP_REASON_UNKNOWN, 0, 0, true},
        // An address the client has no form for: the state still counts.
        {3, NP_DATA_BACKUP, NP_STATE_CONNECTED, NP_REASON_SUCCESSFUL, 0x15, NP_ERR_BAD_ADDRESS,
         false},
        {4, NP_DATA_RECOVER, NP_STATE_HALTED, NP_REASON_ABORTED, 0x2A, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        int err = 0;
        ASSERT_EQ(np__connect_open(h_, c.version, &err), 1) << err;
        np_data_state s;
        // The call returns 1 even in the version 3 row, where err carries NP_ERR_BAD_ADDRESS. The
        // result and the code are therefore checked apart, and the other fields must still be
        // filled in.
        ASSERT_EQ(np__data_get_state(h_, &s, &err), 1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(s.operation, c.operation);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.halt_reason, c.halt);
        EXPECT_EQ(s.invalid, c.invalid);
        EXPECT_EQ(s.bytes_processed, 10u);
        // This value has 1 in its high word and 0 in its low word: cut to 32 bits it would read 0,
        // and with the words swapped it would read 1.
        EXPECT_EQ(s.est_bytes_remain, uint64_t{1} << 32);
        EXPECT_EQ(s.est_time_remain, 77u);
        EXPECT_EQ(s.read_offset, 5u);
        EXPECT_EQ(s.read_length, 6u);
        EXPECT_EQ(s.address != nullptr, c.address);
        // The state is a fresh local in each pass, so its address must be released here; the
        // version 3 row passes a null one.
        np__free_addr(&s.address);
    }
}

TEST_F(NpSession, DataStartAndEnvironment)
{
    start({"once"});
    open_session(2);
    int err = 0;
    np_env *env = nullptr;
    // One environment entry and one name are added, which is where the counts "env 1" and "names
    // 1" in the expected log lines come from.
    ASSERT_EQ(np__add_env(&env, "FILESYSTEM", "/data"), 1);
    np_rname *names = nullptr;
    ASSERT_EQ(np__add_rname(&names, "/data/a", "/restore", "", "", 0, 0), 1);
    np_addr *local = nullptr;
    ASSERT_EQ(np__make_local_addr(&local, &err), 1);

    // Version 2 carries the mover's address; it must be one.
    EXPECT_EQ(np__data_start_backup(h_, "dump", env, nullptr, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_ADDRESS);
    EXPECT_EQ(np__data_start_backup(h_, "dump", env, local, &err), 1) << err;
    EXPECT_EQ(np__data_start_recover(h_, "dump", env, names, local, &err), 1) << err;
    // Refused for the null address before the version is looked at, or for
    // want of a version 2 form.
    const struct {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; the handle and
        // the error slot come in as arguments.
        int (*fn)(np_handle *, int *);
        int error;
    } refused[] = {
        {"connect without an address",
         [](np_handle *h, int *e) { return np__data_connect(h, nullptr, e); }, NP_ERR_BAD_ADDRESS},
        {"listen",
         [](np_handle *h, int *e) {
             np_addr *a = nullptr;
             return np__data_listen(h, NP_ADDR_TCP, &a, e);
         },
         NP_ERR_NOT_SUPPORTED},
        {"recover with file history",
         [](np_handle *h, int *e) {
             return np__data_start_recover_filehist(h, "dump", nullptr, nullptr, e);
         },
         NP_ERR_NOT_SUPPORTED},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.fn(h_, &err), 0);
        EXPECT_EQ(err, c.error) << std::hex << err;
    }

    // A good address still finds no version 2 form.
    EXPECT_EQ(np__data_connect(h_, local, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);

    ASSERT_EQ(np__connect_open(h_, 3, &err), 1) << err;
    // From version 3 the backup and recover calls accept a null mover address, and the matching
    // log lines end without a mover part.
    EXPECT_EQ(np__data_start_backup(h_, "tar", env, nullptr, &err), 1) << err;
    EXPECT_EQ(np__data_start_recover(h_, "tar", nullptr, names, nullptr, &err), 1) << err;
    EXPECT_EQ(np__data_start_recover_filehist(h_, "tar", env, names, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    ASSERT_EQ(np__connect_open(h_, 4, &err), 1) << err;
    // The call refused at version 3 just above succeeds once the handle is at version 4, so the
    // switch between them must stay.
    EXPECT_EQ(np__data_start_recover_filehist(h_, "tar", env, names, &err), 1) << err;

    np_env *got = nullptr;
    ASSERT_EQ(np__data_get_env(h_, &got, &err), 1) << err;
    ASSERT_NE(got, nullptr);
    np__free_env_list(&got);
    EXPECT_EQ(np__data_abort(h_, &err), 1) << err;
    EXPECT_EQ(np__data_stop(h_, &err), 1) << err;

    np__free_addr(&local);
    np__free_rname_list(&names);
    np__free_env_list(&env);
    std::string log = server_output();
    EXPECT_TRUE(data_has(log, "data backup dump env 1 mover 0\n")) << log;
    EXPECT_TRUE(data_has(log, "data recover dump env 1 names 1 first /data/a mover 0\n")) << log;
    EXPECT_TRUE(data_has(log, "data backup tar env 1\n")) << log;
    // Both recover forms log alike, so the request code tells them apart: 0x402 is the plain one
    // sent at version 3, 0x40B the one with file history.
    EXPECT_TRUE(data_has(log, "data recover 0x402 tar env 0 names 1 first /data/a\n")) << log;
    EXPECT_TRUE(data_has(log, "data recover 0x40B tar env 1 names 1 first /data/a\n")) << log;
    // Listen and connect were tried here only at version 2 and refused, so neither code may show
    // up. The space after the code keeps a longer number with the same leading digits from
    // matching.
    EXPECT_FALSE(data_has(log, "request 0x409 ")) << log;
    EXPECT_FALSE(data_has(log, "request 0x40A ")) << log;
}

TEST_F(NpSession, DataListenAndConnect)
{
    start({"once", "empty-env"});
    open_session(4);
    int err = 0;
    np_addr *addr = nullptr;
    // Both types are turned down with an address error, and the output pointer stays null.
    for (uint32_t bad : {0u, 8u}) {
        EXPECT_EQ(np__data_listen(h_, bad, &addr, &err), 0);
        EXPECT_EQ(err, NP_ERR_BAD_ADDRESS);
        EXPECT_EQ(addr, nullptr);
    }
    for (int v : {4, 3}) {
        ASSERT_EQ(np__connect_open(h_, v, &err), 1) << err;
        ASSERT_EQ(np__data_listen(h_, NP_ADDR_TCP, &addr, &err), 1) << err;
        ASSERT_NE(addr, nullptr);
        EXPECT_EQ(addr->type, static_cast<uint32_t>(NP_ADDR_TCP));
        // The address that listen handed back is used for the connect, then freed so that the next
        // version starts from null again.
        EXPECT_EQ(np__data_connect(h_, addr, &err), 1) << err;
        np__free_addr(&addr);
    }
    // The pointer starts as a non-null marker, so finding null afterwards proves that the call
    // wrote it: an empty environment is a success with no list.
    np_env *got = reinterpret_cast<np_env *>(1);
    EXPECT_EQ(np__data_get_env(h_, &got, &err), 1) << err;
    EXPECT_EQ(got, nullptr);
    std::string log = server_output();
    EXPECT_FALSE(data_has(log, "data listen type 0")) << log;
    // The first and last match differ only if there are at least two, one connect for each
    // version; with no match both are npos and the check fails.
    EXPECT_NE(log.find("data connect type 1"), log.rfind("data connect type 1")) << log;
}

} // namespace
