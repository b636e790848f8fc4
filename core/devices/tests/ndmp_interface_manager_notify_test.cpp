// The connection record's notification state and the caller's routines.
#include "core/devices/tests/ndmp_interface_fixture.h"
#include "ndmp/client/np.h"

namespace
{

using kd_test::Owned;

// Checks how a server's posts end up in the connection record and how the caller's routines are
// handed that connection. One test lets the test server send a post of its own; the others call
// the callbacks directly with the client handle conn->np, from which the connection has to be
// found. connect starts the server before it connects, so the words given to it shape what the
// server does.
class QnpNotify : public kd_test::NdmpInterface
{
  protected:
    void connect(const std::vector<std::string> &words)
    {
        start(words);
        Owned<qho_host> host{ndmp_host("hostA")};
        int err = 0;
        ASSERT_TRUE(qnp__connect(host.get(), 0, &conn, &err)) << std::hex << err;
    }
};

TEST_F(QnpNotify, AServersPostReachesTheRecord)
{
    connect({"halted"});
    np_data_state s{};
    int err = 0;
    // The request is made for its side effect: the server's post is taken in along the way and
    // reaches the data part of the record, while the mover stays idle. The reply is only freed.
    ASSERT_TRUE(np__data_get_state(conn->np, &s, &err)) << std::hex << err;
    np__free_addr(&s.address);
    EXPECT_EQ(conn->data.state, NP_STATE_HALTED);
    EXPECT_EQ(conn->mover.state, NP_STATE_IDLE);
}

TEST_F(QnpNotify, StatesTextsAndValues)
{
    connect({});
    np_handle *np = conn->np;
    // The seek reason makes the value count: 12345 is kept, and the 7 posted next under another
    // reason does not replace it.
    qnp__nfy_cb(np, NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_SEEK, 12345, "seek", 0);
    EXPECT_EQ(conn->mover.state, NP_STATE_PAUSED);
    EXPECT_EQ(conn->seek_value, 12345u);
    EXPECT_STREQ(conn->mover_text, "seek");
    // An empty text leaves none; another service's reason 8 also keeps its value.
    qnp__nfy_cb(np, NP_SERVICE_MOVER, NP_STATE_ACTIVE, NP_REASON_UNKNOWN, 7, "", 0);
    EXPECT_EQ(conn->mover_text, nullptr);
    EXPECT_EQ(conn->seek_value, 12345u);
    qnp__nfy_cb(np, NP_SERVICE_CONNECTION, NP_STATE_HALTED, NP_REASON_SHUTDOWN, 0, "bye", 0);
    EXPECT_EQ(conn->conn.reason, NP_REASON_SHUTDOWN);
    EXPECT_STREQ(conn->conn_text, "bye");
    // A null text is accepted, and the last argument becomes the service's error.
    qnp__nfy_cb(np, NP_SERVICE_SNAP_DELETE, NP_STATE_HALTED, NP_REASON_FAILED, 0, nullptr,
                NP_ERR_SNAP_NOT_FOUND);
    EXPECT_EQ(conn->snap_delete.error, NP_ERR_SNAP_NOT_FOUND);
    EXPECT_EQ(conn->snap_delete.reason, NP_REASON_FAILED);
    // Service 99 has no part in the record. The call only has to return.
    qnp__nfy_cb(np, 99, 1, 1, 0, "ignored", 0);

    // The text is set first so that the data read post can be seen to clear it. That post carries
    // just an offset and a length and sets the state by itself.
    qnp__nfy_cb(np, NP_SERVICE_DATA, NP_STATE_ACTIVE, 0, 0, "running", 0);
    qnp__nfy_dr_cb(np, 100, 200);
    EXPECT_EQ(conn->data.state, NP_STATE_DATA_READ);
    EXPECT_EQ(conn->data_read_offset, 100u);
    EXPECT_EQ(conn->data_read_length, 200u);
    EXPECT_EQ(conn->data_text, nullptr);
}

// The routines below capture nothing, so they leave what they were given in these statics for the
// test to compare.
struct Seen {
    static inline qnp_connection *conn = nullptr;
    static inline std::string log;
    static inline uint32_t index = 0;
};

TEST_F(QnpNotify, RoutinesGetTheConnection)
{
    connect({});
    // Without routines the posts are dropped (and an address freed).
    qnp__log_file_cb(conn->np, "f", 0);
    np_addr *addr = nullptr;
    int err = 0;
    ASSERT_TRUE(np__make_local_addr(&addr, &err));
    // The address passes to the callback with this call, so the test must not free it again.
    qnp__conn_data_cb(conn->np, addr);

    qnp_callbacks cb{};
    cb.log_file = [](qnp_connection *c, const char *name, int error) {
        Seen::conn = c;
        Seen::log = std::string(name) + ":" + std::to_string(error);
    };
    cb.index = [](qnp_connection *, const void *, uint32_t count) { Seen::index = count; };
    qnp__set_cb(conn, &cb);
    qnp__log_file_cb(conn->np, "/etc/x", 3);
    qnp__index_cb(conn->np, "abc", 3);
    EXPECT_EQ(Seen::conn, conn);
    EXPECT_EQ(Seen::log, "/etc/x:3");
    EXPECT_EQ(Seen::index, 3u);
    // A null table takes the routines away: the post for "/etc/y" leaves the log at "/etc/x:3".
    qnp__set_cb(conn, nullptr);
    qnp__log_file_cb(conn->np, "/etc/y", 4);
    EXPECT_EQ(Seen::log, "/etc/x:3");
}

} // namespace
