// What the client library's tests share: the NDMP test server started with
// options, a session on it, and a record of the routines' calls.
#ifndef KD_NDMP_CLIENT_TESTS_NP_TEST_SUPPORT_H
#define KD_NDMP_CLIENT_TESTS_NP_TEST_SUPPORT_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndmp/client/np.h"
#include "ndmp/testsupport/ndmp_test_server.h"

namespace np_test
{

struct Call {
    int service, state, reason;
    uint64_t value;
    std::string text;
    bool has_text;
};

// Everything the routines saw, in order.
struct Seen {
    std::vector<Call> notify;
    std::vector<std::pair<uint64_t, uint64_t>> data_read;
    int real_reason_in_routine = -1;
};
extern Seen g_seen;
extern const np_callbacks kRecording;

class NpSession : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the test server with options and connects to it (not waiting).
    void start(std::vector<std::string> options = {});
    // connect, status wait, CONNECT_OPEN at version, text auth ndmp/ndmp.
    void open_session(int version, bool authorize = true);
    // TEST_ECHO with text: the server sends the posts it names first.
    void echo(const std::string &text);
    // The server's output so far.
    std::string server_output() const { return server_.output(); }

    kd_test::HelperProcess server_;
    int port_ = 0;
    np_handle *h_ = nullptr;
};

np_auth_data text_auth(const char *user, const char *password);

} // namespace np_test

#endif
