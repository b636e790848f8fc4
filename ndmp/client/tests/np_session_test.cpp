// Sessions against the NDMP test server: connect, status wait, version,
// authentication both ways, and the standard notification posts.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ndmp/client/tests/support/np_test_support.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "platform/events/event_manager.h"
#include "testsupport/loopback_listener.h"

namespace
{

using np_test::g_seen;
using np_test::NpSession;

// A loopback listener that accepts and never speaks.
struct SilentListener {
    // The kernel completes a connection from the listen queue, so np__connect succeeds against
    // this port even when the test never calls accept.
    int fd = -1;
    int port = 0;
    SilentListener() { fd = kd_test::listen_on_loopback(1, &port); }
    ~SilentListener() { close(fd); }
};

// Until a request has gone out, the status wait itself adopts the version the server reports.
// After np__connect_open it may only report the status, and the version chosen there stands.
TEST_F(NpSession, StatusWaitSettlesTheVersionUntilARequestWasSent)
{
    start({"once"});
    int err = 0, v = 0, reason = 0;
    ASSERT_EQ(np__await_connection_status(h_, -1, &v, &reason, &err), 1) << err;
    EXPECT_EQ(v, 4);
    EXPECT_EQ(reason, NP_REASON_CONNECTED);
    EXPECT_EQ(np__protocol_version(h_), 4);
    ASSERT_EQ(g_seen.notify.size(), 1u);
    EXPECT_EQ(g_seen.notify[0].service, NP_SERVICE_CONNECTION);
    EXPECT_EQ(g_seen.notify[0].state, NP_STATE_ACTIVE);

    ASSERT_EQ(np__connect_open(h_, 3, &err), 1) << err;
    EXPECT_EQ(np__protocol_version(h_), 3);
    // The status is there already: no read, but the version stays.
    EXPECT_EQ(np__await_connection_status(h_, 0, &v, &reason, &err), 0);
    // The call returns 0, yet version and reason are filled in; this code is a warning that the
    // version was left alone, not a lost status.
    EXPECT_EQ(err, NP_ERR_VERSION_SET);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(reason, NP_REASON_CONNECTED);
    EXPECT_EQ(np__protocol_version(h_), 3);

    // An unsupported version is the server's error; the version stays.
    EXPECT_EQ(np__connect_open(h_, 5, &err), 0);
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    EXPECT_EQ(np__protocol_version(h_), 3);

    ASSERT_EQ(np__connect_close(h_, &err), 1) << err;
}

TEST_F(NpSession, TheEventLoopDispatchesPosts)
{
    start({"once"});
    int err = 0;
    // The status post arrives through the read event np__connect registered.
    for (int i = 0; i < 50 && h_->status_count == 0; ++i)
        ev__check(&err);
    // The loop above ends at the first status post or after 50 passes, so a post that never came
    // shows here as a count of 0.
    EXPECT_EQ(h_->status_count, 1u);
    ASSERT_EQ(g_seen.notify.size(), 1u);
    EXPECT_EQ(g_seen.notify[0].reason, NP_REASON_CONNECTED);
}

// A peer that stops in the middle of a message holds the thread's event
// loop no longer than the reply time-out: the other connection's post is
// served, and the stalled connection ends for both sides.
TEST_F(NpSession, APeerStoppedInAMessageDoesNotHoldTheOthers)
{
    SilentListener quiet;
    int err = 0;
    np_handle *stalled = nullptr;
    ASSERT_EQ(np__connect("127.0.0.1", quiet.port, nullptr, nullptr, &stalled, &err), 1) << err;
    // Accepting by hand gives the test the peer's end of the connection, through which it sends
    // the unfinished message and later sees the client hang up.
    const int peer = accept4(quiet.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    np__set_reply_timeout(stalled, 200);
    // The record mark promises 64 bytes; 12 of them come.
    const unsigned char part[16] = {0x80, 0, 0, 64};
    ASSERT_EQ(send(peer, part, sizeof part, 0), ssize_t(sizeof part));
    // Held for good, the loop would never come back to say so: ending the
    // peer after a while lets the test fail instead of hang.
    std::mutex m;
    std::condition_variable cv;
    bool done = false, released = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(m);
        // The wait returns false only when done is still unset after 20 seconds. released is
        // written on this thread and read after the join, so the reader needs no lock.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            released = true;
            shutdown(peer, SHUT_RDWR);
        }
    });
    start({"once"});
    // Runs until both things have happened: h_ has its status and the stalled connection is marked
    // lost. The pass limit ends the loop if one of them never does.
    for (int i = 0;
         i < 100 && h_ != nullptr && (h_->status_count == 0 || stalled->connection_lost == 0); ++i)
        ev__check(&err);
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex, so the guard cannot check the flag, miss the change and then sleep
        // through the notification.
        done = true;
    }
    cv.notify_one();
    // The join has to come before the next ASSERT: leaving the test with the thread still joinable
    // would terminate the program.
    guard.join();
    EXPECT_FALSE(released) << "the stalled peer held the event loop";
    ASSERT_NE(h_, nullptr);
    EXPECT_EQ(h_->status_count, 1u);
    EXPECT_EQ(stalled->connection_lost, 1);
    char byte = 0;
    // A result of 0 is end of stream, so the client has closed its side as well and not merely
    // marked the handle.
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
    close(peer);
    EXPECT_EQ(np__disconnect(stalled, &err), 1) << err;
}

TEST_F(NpSession, ConnectFailuresAndTheDefaultPort)
{
    int err = 0;
    np_handle *h = nullptr;
    // Nothing listens on this port, so the connect is refused, which is reported as
    // NP_ERR_NOT_RUNNING.
    int unused = kd_test::free_port();
    EXPECT_EQ(np__connect("127.0.0.1", unused, nullptr, nullptr, &h, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_RUNNING);
    // A failed connect leaves the handle null, so there is nothing to disconnect.
    EXPECT_EQ(h, nullptr);
    // The .invalid domain is reserved and does not resolve, so the lookup fails on any network.
    EXPECT_EQ(np__connect("no-such-host.invalid", 1, nullptr, nullptr, &h, &err), 0);
    EXPECT_EQ(err, NP_ERR_HOST_NOT_FOUND);

    // Port 0 means 10000, which the mapping sends to the test server; no
    // callbacks record is fine.
    ASSERT_TRUE(server_.start(kd_test::kNdmpTestServer, {"once"}));
    ASSERT_TRUE(server_.wait_ready());
    // The variable name holds the address and port being asked for, with underscores for dots, and
    // the value names the real target in the same form. With the server on port 34567 the value is
    // 127_0_0_1_34567.
    std::string to = "127_0_0_1_" + std::to_string(kd_test::ndmp_test_server_port(server_));
    setenv("TBR_MAP_127_0_0_1_10000", to.c_str(), 1);
    ASSERT_EQ(np__connect("127.0.0.1", 0, nullptr, nullptr, &h_, &err), 1) << err;
    unsetenv("TBR_MAP_127_0_0_1_10000");
    int v = 0, reason = 0;
    ASSERT_EQ(np__await_connection_status(h_, 5000, &v, &reason, &err), 1) << err;
    EXPECT_EQ(v, 4);
}

TEST_F(NpSession, StatusWaitTimesOut)
{
    SilentListener quiet;
    int err = 0, v = -1, reason = -1;
    ASSERT_EQ(np__connect("127.0.0.1", quiet.port, nullptr, nullptr, &h_, &err), 1) << err;
    EXPECT_EQ(np__await_connection_status(h_, 0, &v, &reason, &err), 0);
    EXPECT_EQ(err, NP_ERR_STATUS_TIMEOUT);
    EXPECT_EQ(np__await_connection_status(h_, 50, &v, &reason, &err), 0);
    EXPECT_EQ(err, NP_ERR_STATUS_TIMEOUT);
    // v started at -1, so the 0 shows that a wait that times out still writes the version.
    EXPECT_EQ(v, 0);
    // Deregistered first: disconnect does not deregister again.
    ASSERT_EQ(np__delete_event(h_, &err), 1) << err;
    EXPECT_EQ(h_->read_event_registered, 0);
}

TEST_F(NpSession, Authentication)
{
    start({"once"});
    // The false leaves the session without authorisation, so the attempts below start from a clean
    // state.
    open_session(4, false);
    int err = 0;
    np_auth_data wrong = np_test::text_auth("ndmp", "nope");
    EXPECT_EQ(np__connect_client_auth(h_, NP_AUTH_TEXT, &wrong, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_AUTHORIZED);
    EXPECT_EQ(ndmpGetAuthorized(h_->conn), 0);
    // Bits without a wire type are refused before anything is sent.
    for (int bits : {0, 32, 36}) {
        EXPECT_EQ(np__connect_client_auth(h_, bits, &wrong, &err), 0) << bits;
        EXPECT_EQ(err, NP_ERR_BAD_AUTH_TYPE);
        int type = -1;
        np_auth_data out{};
        EXPECT_EQ(np__connect_server_auth(h_, bits, nullptr, &type, &out, &err), 0) << bits;
        EXPECT_EQ(err, NP_ERR_BAD_AUTH_TYPE);
    }
    np_auth_data ok = np_test::text_auth("ndmp", "ndmp");
    ASSERT_EQ(np__connect_client_auth(h_, NP_AUTH_TEXT, &ok, &err), 1) << err;
    EXPECT_EQ(ndmpGetAuthorized(h_->conn), 1);
    int type = 0;
    np_auth_data out{};
    // The reverse direction: the server identifies itself, and the type and credentials it used
    // come back in type and out.
    ASSERT_EQ(np__connect_server_auth(h_, NP_AUTH_TEXT, nullptr, &type, &out, &err), 1) << err;
    EXPECT_EQ(type, NP_AUTH_TEXT);
    EXPECT_STREQ(out.u.text.user, "ndmp");
    EXPECT_STREQ(out.u.text.password, "ndmp");
    // Two refused attempts reached the server; the refused bits did not.
    std::string log = server_output();
    size_t n = 0;
    for (size_t at = log.find("request 0x901"); at != std::string::npos;
         at = log.find("request 0x901", at + 1))
        ++n;
    // The two requests are the wrong password and the right one.
    EXPECT_EQ(n, 2u) << log;
}

TEST_F(NpSession, ServerAuthRefusesWhatDoesNotFit)
{
    for (const char *option : {"auth-type3", "long-user"}) {
        // Each option gets a server of its own, as the option is fixed when the process starts.
        kd_test::HelperProcess server;
        ASSERT_TRUE(server.start(kd_test::kNdmpTestServer, {"once", option}));
        ASSERT_TRUE(server.wait_ready());
        int err = 0, v = 0, reason = 0;
        np_handle *h = nullptr;
        ASSERT_EQ(np__connect("127.0.0.1", kd_test::ndmp_test_server_port(server), nullptr, nullptr,
                              &h, &err),
                  1);
        ASSERT_EQ(np__await_connection_status(h, 5000, &v, &reason, &err), 1);
        np_auth_data a = np_test::text_auth("ndmp", "ndmp");
        ASSERT_EQ(np__connect_client_auth(h, NP_AUTH_TEXT, &a, &err), 1);
        int type = -1;
        np_auth_data out;
        std::memset(&out, 0x55, sizeof out);
        EXPECT_EQ(np__connect_server_auth(h, NP_AUTH_TEXT, nullptr, &type, &out, &err), 0)
            << option;
        // A reply of another type than the one asked for and a user name that is too long end in
        // the same error.
        EXPECT_EQ(err, NP_ERR_BAD_VALUE) << option;
        np__disconnect(h, &err);
    }
}

TEST_F(NpSession, PostsBeforeAuthorizationDoNotReachTheRoutines)
{
    start({"once", "early-halt"});
    open_session(3, false);
    // Host info needs no authorization at version 3; the halted post before
    // its reply does.
    void *reply = nullptr;
    // Returns 0 for success, unlike the np__ calls. The halted post comes before the reply, so it
    // has been dealt with by the time this returns and the checks below cannot run too early.
    EXPECT_EQ(ndmpSendRequest(h_->conn, 0x100, 0, nullptr, &reply), 0);
    ndmpFreeMessage(h_->conn);
    // The one notification is the connection status from opening the session. The halted post has
    // neither called the routine nor changed data_state.
    ASSERT_EQ(g_seen.notify.size(), 1u);
    EXPECT_EQ(g_seen.notify[0].service, NP_SERVICE_CONNECTION);
    EXPECT_EQ(h_->data_state, NP_STATE_IDLE);
}

TEST_F(NpSession, NotificationsAtVersion4)
{
    start({"once"});
    open_session(4);
    // Drops the connection notification, so that the counts below cover only the posts asked for
    // through echo.
    g_seen = np_test::Seen{};
    echo("posts dh:0x1005");
    ASSERT_EQ(g_seen.notify.size(), 1u);
    EXPECT_EQ(g_seen.notify[0].service, NP_SERVICE_DATA);
    EXPECT_EQ(g_seen.notify[0].state, NP_STATE_HALTED);
    EXPECT_EQ(g_seen.notify[0].reason, NP_REASON_SUCCESSFUL);
    EXPECT_FALSE(g_seen.notify[0].has_text);
    EXPECT_EQ(h_->data_state, NP_STATE_HALTED);
    EXPECT_EQ(h_->data_changed, 1);
    // The halt code 0x1005 is reported as successful, and its 5 is kept aside as the real reason.
    // Reading it clears it, so the second call gives 0.
    EXPECT_EQ(np__get_real_reason(h_), 5u);
    EXPECT_EQ(np__get_real_reason(h_), 0u);
    echo("posts dh:0x1005 dh:2");
    EXPECT_EQ(g_seen.notify.back().reason, NP_REASON_ABORTED);
    // The second halt, with the plain code 2, has replaced the real reason of the first, although
    // nobody had read it.
    EXPECT_EQ(np__get_real_reason(h_), 0u);

    g_seen = np_test::Seen{};
    // Six posts give five notifications, as dr goes to the data_read routine. The position 777 is
    // passed on for pause reason 3, a seek, but comes out as 0 for reason 1, end of medium. Pause
    // reason 9 is not known and is delivered as NP_REASON_UNKNOWN instead of being dropped.
    echo("posts mp:3:777 mp:1:777 mh:5 mp:9:1 status:2 dr:10:20");
    ASSERT_EQ(g_seen.notify.size(), 5u);
    struct Want {
        int service, state, reason;
        uint64_t value;
    } want[] = {
        {NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_SEEK, 777},
        {NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_END_OF_MEDIUM, 0},
        {NP_SERVICE_MOVER, NP_STATE_HALTED, NP_REASON_MEDIA_ERROR, 0},
        {NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_REASON_UNKNOWN, 0},
        {NP_SERVICE_CONNECTION, NP_STATE_IDLE, NP_REASON_REFUSED, 0},
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g_seen.notify[i].service, want[i].service) << i;
        EXPECT_EQ(g_seen.notify[i].state, want[i].state) << i;
        EXPECT_EQ(g_seen.notify[i].reason, want[i].reason) << i;
        EXPECT_EQ(g_seen.notify[i].value, want[i].value) << i;
    }
    // One status came when the session was opened and one from the echo; status_reason holds the
    // latest.
    EXPECT_EQ(h_->status_count, 2u);
    EXPECT_EQ(h_->status_reason, NP_REASON_REFUSED);
    // The state follows the last mover post, so the pause with reason 9 replaces the halt before
    // it.
    EXPECT_EQ(h_->mover_state, NP_STATE_PAUSED);
    ASSERT_EQ(g_seen.data_read.size(), 1u);
    EXPECT_EQ(g_seen.data_read[0], (std::pair<uint64_t, uint64_t>{10, 20}));
}

TEST_F(NpSession, HaltedTextsBelowVersion4)
{
    start({"once"});
    open_session(3);
    g_seen = np_test::Seen{};
    // At version 3 the halted posts carry a text, which has to reach the routine along with the
    // reason; at version 4 has_text was false.
    echo("posts dh:4:lost mh:1:closed");
    ASSERT_EQ(g_seen.notify.size(), 2u);
    EXPECT_EQ(g_seen.notify[0].reason, NP_REASON_CONNECT_ERROR);
    EXPECT_EQ(g_seen.notify[0].text, "lost");
    EXPECT_EQ(g_seen.notify[1].service, NP_SERVICE_MOVER);
    EXPECT_EQ(g_seen.notify[1].reason, NP_REASON_CLOSED);
    EXPECT_EQ(g_seen.notify[1].text, "closed");
}

TEST_F(NpSession, MutatedPostAndReplyAreRefused)
{
    start({"once", "mutate"});
    open_session(4);
    g_seen = np_test::Seen{};
    int err = 0;
    np_server_info *si = nullptr;
    // A reply that does not decode fails the call and leaves si null, so there is nothing to free.
    // The altered post is dropped as a whole: no routine runs and the mover state keeps its idle
    // value.
    EXPECT_EQ(np__config_get_server_info(h_, &si, &err), 0);
    EXPECT_EQ(err, NP_ERR_XDR_DECODE);
    EXPECT_EQ(si, nullptr);
    EXPECT_TRUE(g_seen.notify.empty());
    EXPECT_EQ(h_->mover_state, NP_STATE_IDLE);
}

} // namespace
