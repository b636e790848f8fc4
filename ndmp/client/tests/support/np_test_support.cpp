// The client tests' shared fixture (np_test_support.h).
#include "ndmp/client/tests/support/np_test_support.h"

#include <cstring>

namespace np_test
{

// Runs a client session against a test server process and records what the client library calls
// back with. SetUp comes first, then start, which stores the handle in h_, then open_session and
// echo, which work on that handle. The recording routines append to the one global g_seen, and
// SetUp empties it so that no test inherits another's calls.
Seen g_seen;

namespace
{

void on_notify(np_handle *h, int service, int state, int reason, uint64_t value, const char *text,
               int)
{
    // A null text is stored as an empty string; has_text tells the two apart.
    g_seen.notify.push_back(
        Call{service, state, reason, value, text != nullptr ? text : "", text != nullptr});
    if (service == NP_SERVICE_DATA)
        g_seen.real_reason_in_routine = static_cast<int>(h->real_reason);
}

void on_data_read(np_handle *, uint64_t offset, uint64_t length)
{
    g_seen.data_read.emplace_back(offset, length);
}

} // namespace

const np_callbacks kRecording = {on_notify, on_data_read, nullptr, nullptr, nullptr,
                                 nullptr,   nullptr,      nullptr, nullptr};

np_auth_data text_auth(const char *user, const char *password)
{
    np_auth_data a{};
    // The struct starts zeroed and the last byte is never written, so an overlong name is cut but
    // still terminated.
    std::strncpy(a.u.text.user, user, sizeof a.u.text.user - 1);
    std::strncpy(a.u.text.password, password, sizeof a.u.text.password - 1);
    return a;
}

void NpSession::SetUp()
{
    np__init();
    g_seen = Seen{};
}

void NpSession::TearDown()
{
    int err = 0;
    if (h_ != nullptr) np__disconnect(h_, &err);
    h_ = nullptr;
    np__term();
}

void NpSession::start(std::vector<std::string> options)
{
    // A failed ASSERT returns from this helper alone; the calling test body goes on.
    ASSERT_TRUE(server_.start(kd_test::kNdmpTestServer, options));
    ASSERT_TRUE(server_.wait_ready());
    port_ = kd_test::ndmp_test_server_port(server_);
    ASSERT_NE(port_, 0);
    int err = 0;
    ASSERT_EQ(np__connect("127.0.0.1", port_, &kRecording, nullptr, &h_, &err), 1) << err;
}

void NpSession::open_session(int version, bool authorize)
{
    int err = 0, v = 0, reason = 0;
    ASSERT_EQ(np__await_connection_status(h_, 5000, &v, &reason, &err), 1) << err;
    ASSERT_EQ(np__connect_open(h_, version, &err), 1) << err;
    if (!authorize) return;
    np_auth_data a = text_auth("ndmp", "ndmp");
    ASSERT_EQ(np__connect_client_auth(h_, NP_AUTH_TEXT, &a, &err), 1) << err;
}

void NpSession::echo(const std::string &text)
{
    // The request takes a writable pointer, and the copy must live until the send returns.
    std::string copy = text;
    ndmp_test_echo_request_v1 q{copy.data()};
    void *reply = nullptr;
    ASSERT_EQ(ndmpSendRequest(h_->conn, 0x7FF00000, 0, &q, &reply), 0);
    ndmpFreeMessage(h_->conn);
}

} // namespace np_test
