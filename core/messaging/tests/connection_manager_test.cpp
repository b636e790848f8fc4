/*
 * Drives the client side of the connection manager against a helper daemon whose mode argument
 * picks how it answers, and against bare loopback listeners where the bytes sent or a missing
 * answer matter. The fixture starts the library, collects its trace lines and holds the one
 * connection most tests use; a test connects through it, exchanges messages and then checks return
 * values, error codes and traces. Some tests run the event loop themselves, with callbacks that
 * report back through a handle or a global. Library state such as the registered component and the
 * wallet location belongs to the process, so tests set what they depend on.
 */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/system/users_groups.h"
#include "platform/ssl/tests/support/test_certificates.h"
#include "core/messaging/tests/support/trace_lines.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// This refers to the shared list that collect_trace fills. It outlives a single test, which is why
// the fixture and the loops over several cases clear it before they look for a line.
std::vector<std::string> &cvd_traces = kd_test::trace_lines();
using kd_test::traced;
constexpr auto collect_cvd_trace = kd_test::collect_trace;

// The fixture owns conn: TearDown disconnects whatever it still holds. A test that disconnects by
// itself must set conn to null, or the same connection would be ended twice.
class ConnectionManager : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(cvd__init(), CVD_VERSION);
        int err = 0;
        cvd__set_db_flags(CVD_DB_TRACE, collect_cvd_trace, &err);
        cvd_traces.clear();
    }
    void TearDown() override
    {
        int err = 0;
        // The connection goes first, while the library it belongs to is still initialised.
        if (conn != nullptr) cvd__disconnect(conn, &err);
        cvd__term();
    }

    // Starts the test daemon and returns its address.
    ndaddr start_daemon(const std::vector<std::string> &args)
    {
        ndaddr a{};
        EXPECT_TRUE(daemon.start("test_daemon", args));
        // The port is known only from the "port N" line the helper prints, so its output is not
        // parsed until it reports ready. Without such a line the port stays 0 and the connect that
        // follows fails.
        EXPECT_TRUE(daemon.wait_ready());
        int port = 0;
        std::sscanf(daemon.output().c_str(), "port %d", &port);
        int err = 0;
        nd__init_loopback(&a, ND_FAMILY_INET);
        nd__set_port_number(&a, port, &err);
        return a;
    }

    // Puts the new connection into the fixture's conn, where TearDown finds it. Inside the tests
    // this name hides the socket call connect.
    int connect(const ndaddr &a, int flags, int *err)
    {
        return kd::cvd::connect_int(&a, flags, CVD_SERVER_MAX_BODY, 1, &conn, nullptr, nullptr,
                                    err);
    }

    kd_test::HelperProcess daemon;
    cvd_connection *conn = nullptr;
};

TEST_F(ConnectionManager, HandshakeTakesThePeersIdentReply)
{
    // The expected outcome for one daemon mode: max_receive is compared only when the connect
    // succeeds, and a null trace means that no line is looked for. In the two pre_25 lines a reply
    // of 300 bytes against 232 gives 0, and one of exactly 232 gives 1.
    struct Case {
        const char *mode;
        int err;
        int max_receive;
        const char *trace;
    } cases[] = {
        {"normal", 0, CVD_SERVER_MAX_BODY,
         "init_server: pre_25 set to 0 (rhdr.len = 300, tlen = 232)\n"},
        {"ident_v1", 0, CVD_MIN_RECEIVE_LEN, nullptr},
        {"ident_v3", 0, 600000, nullptr},
        {"ident_232", 0, CVD_MIN_RECEIVE_LEN,
         "init_server: pre_25 set to 1 (rhdr.len = 232, tlen = 232)\n"},
        {"reject", CVD_ERR_PROTOCOL_MISMATCH, 0, nullptr},
        {"untrusted", CVD_ERR_UNTRUSTED_HOST, 0,
         "init_server: from check_response(2) 0x2000881d\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        cvd_traces.clear(); // start_daemon ends the daemon of the case before
        ndaddr a = start_daemon({c.mode});
        int err = 0;
        int ok = connect(a, 0, &err);
        EXPECT_EQ(err, c.err) << std::hex << err;
        EXPECT_EQ(ok, c.err == 0 ? 1 : 0);
        if (ok) {
            EXPECT_EQ(cvd__max_receive_len(conn), c.max_receive);
            EXPECT_EQ(cvd__server_os(conn), CVD_OS_CODE);
            int version = 0;
            cvd__server_cv_version(conn, &version);
            EXPECT_EQ(version, CVD_SOFTWARE_VERSION);
            EXPECT_FALSE(cvd__is_connection_secure(conn));
            EXPECT_TRUE(cvd__disconnect(conn, &err));
            // The connection has just been ended, so the pointer is dropped before the next case
            // or TearDown can use it.
            conn = nullptr;
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(c.trace)) << c.trace;
        }
    }
}

// Leaves the socket as it is, so that it is reported as readable again in every later wait.
void read_nothing(int, int, void *, int *) {}

// A socket whose peer closed stays readable for good and is reported before
// anything registered after it; the handshake still sees its own answer, or
// its peer hanging up, and ends.
TEST_F(ConnectionManager, HandshakeEndsWhileAnotherSocketStaysReadable)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    close(pair[1]);
    int err = 0;
    ASSERT_TRUE(ev__add(EV_SOCK_READ, pair[0], nullptr, read_nothing, "closed peer", &err));
    for (const char *mode : {"normal", "hangup"}) {
        SCOPED_TRACE(mode);
        ndaddr a = start_daemon({mode});
        // Cleared for each mode, because the call that ended the round before also wrote to it.
        err = 0;
        const bool normal = std::strcmp(mode, "normal") == 0;
        EXPECT_EQ(connect(a, 0, &err), normal ? 1 : 0);
        if (normal) {
            EXPECT_EQ(err, 0) << std::hex << err;
            EXPECT_TRUE(cvd__disconnect(conn, &err));
        } else {
            EXPECT_NE(err, 0);
        }
        conn = nullptr;
    }
    // The registration goes before the descriptor is closed, so the event loop is not left
    // watching a number that another socket could be given.
    ev__delete(EV_SOCK_READ, pair[0], nullptr, &err);
    close(pair[0]);
}

std::string g_conn_errors;
// Appends, so the search in the test does not depend on whether the message arrives in one call or
// several.
void note_conn_error(const char *text)
{
    g_conn_errors += text;
}

// A callback that waits, nested in the handshake's own wait, until past
// the handshake's deadline: another exchange of the same event loop. It
// starts once the identification request has come in, so that the wait it
// nests in is the handshake's and not the connect's, however slowly the
// connect went. What that nested wait met is kept; with it failed, the
// silent listener goes, so that the handshake it left unbounded still ends.
struct NestedWait {
    // Set by the timer callback alone, and it is what ends the nested loop. err keeps the first
    // failure, and -1 in a descriptor means there is nothing to close.
    bool over = false;
    int err = 0;
    int listener = -1;
    int peer = -1;
};
// Can be called twice: the descriptors become -1 once closed, so the test's own call after a
// failed nested wait closes nothing again.
void close_silent_side(NestedWait *n)
{
    if (n->peer >= 0) close(n->peer);
    if (n->listener >= 0) close(n->listener);
    n->peer = n->listener = -1;
}
void nested_wait_over(int, int, void *handle, int *err)
{
    static_cast<NestedWait *>(handle)->over = true;
    *err = 0;
}
void wait_nested(int, int, void *handle, int *err)
{
    auto *n = static_cast<NestedWait *>(handle);
    *err = 0;
    // Results of the calls made here go to e, so that *err stays 0 and the outer wait does not
    // take them for a failure of this callback.
    int e = 0;
    // The request stays unread: the silent side never answers it.
    ev__delete(EV_READ, n->peer, n, &e);
    // The clock is the wait here: the handshake's deadline must pass inside it.
    constexpr int kPastTheDeadlineMs = 31000;
    // One second more than the handshake's 30, so the deadline is already past when control
    // returns to the handshake's wait.
    ev__add(EV_REL_TIME, kPastTheDeadlineMs, n, nested_wait_over, "nested wait's end", &e);
    // Each pass serves whatever event is due, so other callbacks can run before the timer's. A
    // failed wait is noted and the loop goes on until the timer has fired.
    while (!n->over) {
        int werr = 0;
        ev__wait(&werr);
        if (werr != 0 && n->err == 0) n->err = werr;
        // With nothing left to wait for, the timer can no longer set over, and the loop would spin
        // without end.
        if (werr == EV_ERR_NO_EVENTS) break;
    }
    // Taken out by the interval and handle it was added with. The handle points into the test's
    // stack frame, so no registration may outlive the test.
    ev__delete(EV_REL_TIME, kPastTheDeadlineMs, n, &e);
    if (n->err != 0) close_silent_side(n);
}
// The connection came in: its identification request starts the nested wait.
void take_silent_peer(int, int, void *handle, int *err)
{
    auto *n = static_cast<NestedWait *>(handle);
    *err = 0;
    int e = 0;
    // One connection is enough: with the listener no longer watched, this callback does not run
    // again for a later one.
    ev__delete(EV_READ, n->listener, n, &e);
    n->peer = accept4(n->listener, nullptr, nullptr, SOCK_CLOEXEC);
    // When accept4 fails, the second half of the condition is not evaluated, so errno is still
    // accept4's on the next line. Otherwise the error is the one ev__add left in e.
    if (n->peer < 0 || !ev__add(EV_READ, n->peer, n, wait_nested, "nested waiter", &e))
        n->err = n->peer < 0 ? ER_SYSTEM_BASE + errno : e;
}

// Something takes the connection and never answers the identification: the
// connect ends at its deadline (30 s, the wait under test), and the caller
// is told which address and port did not answer. The deadline passes while
// another callback waits, nested in the handshake's wait: that wait goes on
// untouched and the handshake still ends as overdue.
TEST_F(ConnectionManager, ASilentListenerEndsTheHandshakeAtItsDeadline)
{
    // Lives on the stack and is handed to the event loop as a handle, so every registration that
    // carries it is removed before the test returns.
    NestedWait nested;
    int port = 0;
    const int silent = kd_test::listen_on_loopback(8, &port);
    ASSERT_GE(silent, 0);
    nested.listener = silent;
    ndaddr a{};
    int err = 0;
    nd__init_loopback(&a, ND_FAMILY_INET);
    nd__set_port_number(&a, port, &err);
    ASSERT_TRUE(ev__add(EV_READ, silent, &nested, take_silent_peer, "silent listener", &err));
    g_conn_errors.clear();
    cvd_conn_error_func before = cvd__set_conn_error_callback(note_conn_error);
    // Everything happens inside this call: its event loop runs take_silent_peer, then wait_nested
    // once the request is readable, and that returns after 31 seconds. Only then can the handshake
    // find itself overdue, so the test needs at least that long.
    EXPECT_EQ(connect(a, 0, &err), 0);
    // The earlier callback is restored before any check, so it is back in place whatever the
    // checks find.
    cvd__set_conn_error_callback(before);
    // A separate variable, because err still holds the connect's result, which is checked below.
    int e = 0;
    if (nested.listener >= 0) ev__delete(EV_READ, nested.listener, &nested, &e);
    if (nested.peer >= 0) ev__delete(EV_READ, nested.peer, &nested, &e);
    close_silent_side(&nested);
    EXPECT_TRUE(nested.over);
    EXPECT_EQ(nested.err, 0) << std::hex << nested.err;
    EXPECT_EQ(err, ER_SYSTEM_BASE + ETIMEDOUT) << std::hex << err;
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(g_conn_errors.find(":" + std::to_string(port) + " within 30 seconds\n"),
              std::string::npos)
        << g_conn_errors;
}

TEST_F(ConnectionManager, IdentRequestBytesOnTheWire)
{
    int err = 0;
    // Component, host uuid and identity flags are set before connecting, because the request
    // carries all three; they reappear in the expected bytes as 22, the uuid's 16 bytes and the
    // final 2.
    ASSERT_TRUE(pr__register_component(22, &err));
    cvu_host_id id{};
    ASSERT_TRUE(uu__from_string(&id.host, "01234567-89ab-cdef-0123-456789abcdef", &err));
    ASSERT_TRUE(cvu__register_host_id(&id, &err));
    cvd__cache_ident_flags(CVD_IDENT_ANON_SSL);

    // A raw reader takes the first message and hangs up.
    int port = 0;
    const int listener = kd_test::listen_on_loopback(1, &port);
    ASSERT_GE(listener, 0);
    std::string wire;
    // The connect blocks this thread until it has an answer, so the other end is read on a second
    // one. wire belongs to the reader until join returns.
    std::thread reader([&] {
        int s = accept(listener, nullptr, nullptr);
        char buf[64];
        // TCP may deliver the request in pieces, so reading goes on until the whole length is
        // there or the peer is gone.
        while (wire.size() < CVD_IDENT_REQ_LEN) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            wire.append(buf, static_cast<size_t>(n));
        }
        close(s);
    });
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    nd__set_port_number(&a, port, &err);
    // The reader hangs up without replying, so the connect has to fail; only the bytes it sent
    // matter here.
    EXPECT_FALSE(connect(a, 0, &err));
    reader.join();
    close(listener);

    uint32_t pid = static_cast<uint32_t>(getpid());
    // The request is a header of 16 bytes and a body of 40, which gives the 56 in its length
    // field. Numbers go high byte first: 0x00018830 is 100400 and 0x0860 is 2144. The pid differs
    // from run to run, so it is split into bytes the same way.
    const unsigned char expected[CVD_IDENT_REQ_LEN] = {23,
                                                       2,
                                                       0,
                                                       0,
                                                       0,
                                                       0,
                                                       0,
                                                       56,
                                                       5,
                                                       0,
                                                       0,
                                                       0,
                                                       0,
                                                       0,
                                                       0,
                                                       0, // header
                                                       0x00,
                                                       0x01,
                                                       0x88,
                                                       0x30, // version 100400
                                                       0,
                                                       0,
                                                       0,
                                                       7, // operating system
                                                       0x00,
                                                       0x00,
                                                       0x08,
                                                       0x60, // reply buffer 2144
                                                       0,
                                                       0,
                                                       0,
                                                       22, // component
                                                       0x01,
                                                       0x23,
                                                       0x45,
                                                       0x67,
                                                       0x89,
                                                       0xab,
                                                       0xcd,
                                                       0xef, // host uuid
                                                       0x01,
                                                       0x23,
                                                       0x45,
                                                       0x67,
                                                       0x89,
                                                       0xab,
                                                       0xcd,
                                                       0xef,
                                                       static_cast<unsigned char>(pid >> 24),
                                                       static_cast<unsigned char>(pid >> 16),
                                                       static_cast<unsigned char>(pid >> 8),
                                                       static_cast<unsigned char>(pid),
                                                       0,
                                                       0,
                                                       0,
                                                       2}; // identity flags
    // The size is asserted first, so that the comparison cannot read past the end of a short
    // message.
    ASSERT_EQ(wire.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(wire.data(), expected, sizeof expected), 0);
}

// A program that registers another component number (a test program runs
// as several) is named by it from its next connection on.
TEST_F(ConnectionManager, IdentNamesTheComponentRegisteredLast)
{
    // Connects once to a listener that reads the request and hangs up, and returns the component
    // number found in it, or -1 when fewer bytes came than a whole request.
    auto component_on_the_wire = [this] {
        int port = 0, err = 0;
        const int listener = kd_test::listen_on_loopback(1, &port);
        EXPECT_GE(listener, 0);
        std::string wire;
        std::thread reader([&] {
            int s = accept(listener, nullptr, nullptr);
            char buf[64];
            while (wire.size() < CVD_IDENT_REQ_LEN) {
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                wire.append(buf, static_cast<size_t>(n));
            }
            close(s);
        });
        ndaddr a{};
        nd__init_loopback(&a, ND_FAMILY_INET);
        nd__set_port_number(&a, port, &err);
        EXPECT_FALSE(connect(a, 0, &err));
        reader.join();
        close(listener);
        if (wire.size() < CVD_IDENT_REQ_LEN) return -1;
        uint32_t v = 0;
        // Copied out, because the field need not be aligned in the string, and then turned from
        // network to host order.
        std::memcpy(&v, wire.data() + NS_HEADER_SIZE + CVD_IDENT_REQ_COMPONENT_AT, sizeof v);
        return static_cast<int>(ntohl(v));
    };
    int err = 0;
    // Going back to 22 after 5 shows that the number follows the latest registration, and is
    // neither kept from the first one nor merely the last new one.
    for (int component : {22, 5, 22}) {
        ASSERT_TRUE(pr__register_component(component, &err));
        EXPECT_EQ(component_on_the_wire(), component);
    }
}

TEST_F(ConnectionManager, StatusRepliesAndReplyChecks)
{
    ndaddr a = start_daemon({"normal"});
    int err = 0;
    ASSERT_TRUE(connect(a, 0, &err)) << std::hex << err;
    EXPECT_EQ(std::string(cvd__peer_user_claim(conn)), ""); // the client's record holds no claim

    const int vault = 0x2000ff42;
    // The code has no text in this process yet, so the text found after the exchange must have
    // come with the reply.
    EXPECT_FALSE(er__got_text(vault));
    ns_header request{200, 1, 0, NS_HEADER_SIZE, 0, {}};
    ASSERT_TRUE(cvd__sar(conn, &request, "", &err));
    int code = 0;
    EXPECT_TRUE(cvd__error_response(conn, &code));
    EXPECT_EQ(code, vault);
    EXPECT_NE(std::string(er__get_error(vault)).find("vault door jammed"), std::string::npos)
        << er__get_error(vault);
    char *context = nullptr;
    ASSERT_TRUE(cvd__get_cxt_string(conn, &context));
    EXPECT_STREQ(context, "opening vault");
    // The string belongs to the caller, who frees it under this tag. The pointer itself keeps its
    // old value.
    mm__free("CVcvd/context string", context);

    ns_header other{200, 3, 0, NS_HEADER_SIZE, 0, {}};
    ASSERT_TRUE(cvd__sar(conn, &other, "", &err));
    EXPECT_FALSE(cvd__error_response(conn, &code));
    EXPECT_EQ(code, 0);
    // Checking the type does not use up the reply: the same one is checked again below, after its
    // body has been read.
    EXPECT_TRUE(cvd__right_type(conn, 200, 4, &err));
    // The server kept the name SET_USER claimed: the account this test runs as.
    char user[64] = "";
    ug__effective_user(user, sizeof user, &err);
    EXPECT_STREQ(reinterpret_cast<const char *>(cvd__reply_body(conn)), user);
    EXPECT_FALSE(cvd__right_type(conn, 200, 5, &err));
    EXPECT_EQ(err, CVD_ERR_WRONG_MESSAGE);
    EXPECT_FALSE(cvd__get_cxt_string(conn, &context));
    // context still held the freed pointer before the call, so a null here shows that the call
    // clears it when the reply has no context string.
    EXPECT_EQ(context, nullptr);

    // Replies that look like STATUS but carry no error.
    struct Case {
        const char *what;
        uint8_t request;
    } cases[] = {{"STATUS of 19 bytes", 7}, {"STATUS of code 0", 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ns_header h{200, c.request, 0, NS_HEADER_SIZE, 0, {}};
        ASSERT_TRUE(cvd__sar(conn, &h, "", &err));
        // Set to a value no check expects, so the 0 below has to be written by the call.
        code = -1;
        EXPECT_FALSE(cvd__error_response(conn, &code));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(cvd__right_type(conn, CVD_MODULE_GEN, GEN__STATUS_MT, &err));
        // The reply type is the request's plus one, as with 3 and 4 above, so 8 and 10 are asked
        // for here. A STATUS without an error still fails that check, with its own error code.
        EXPECT_FALSE(cvd__right_type(conn, 200, c.request + 1, &err));
        EXPECT_EQ(err, CVD_ERR_WRONG_MESSAGE);
    }
}

int eof_calls = 0;

void on_eof(cvd_connection *, void *)
{
    ++eof_calls;
}

TEST_F(ConnectionManager, DynamicUpdatesReachTheCallbackUntilItLeavesTheMode)
{
    ndaddr a = start_daemon({"normal"});
    int err = 0;
    ASSERT_TRUE(connect(a, 0, &err)) << std::hex << err;
    // What the callback saw, reached through its argument, since a lambda passed as a plain
    // function pointer can capture nothing.
    struct Seen {
        std::vector<std::string> messages;
        bool done = false;
    } seen;
    cvd_dyn_func callback = [](cvd_connection *c, int kind, const ns_header *h, const void *body,
                               void *arg, int *) {
        auto *s = static_cast<Seen *>(arg);
        // Any other kind also ends the loop below. Its entry then makes the list comparison fail,
        // instead of leaving the test waiting.
        if (kind != CVD_DYN_MESSAGE) {
            s->messages.push_back("kind " + std::to_string(kind));
            s->done = true;
            return;
        }
        s->messages.push_back(std::to_string(h->message) + " " + static_cast<const char *>(body));
        if (h->message == 15) {
            // The final reply: leave the mode and keep it in the buffers.
            int e = 0;
            cvd__setup_dyn_update(c, 0, 0, nullptr, nullptr, &e);
            s->done = true;
        }
    };
    ASSERT_TRUE(cvd__setup_dyn_update(conn, 5, 77, callback, &seen, &err)) << std::hex << err;
    ns_header request{200, 13, 0, NS_HEADER_SIZE, 0, {}};
    ASSERT_TRUE(cvd__write(conn, &request, nullptr, &err)) << std::hex << err;
    // The callback runs inside ev__wait, so done can change only there. A wait that fails ends the
    // test.
    while (!seen.done) {
        int werr = 0;
        ev__wait(&werr);
        ASSERT_EQ(werr, 0);
    }
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"14 step 1", "15 done"}));
    ASSERT_TRUE(cvd__right_type(conn, 200, 15, &err)) << std::hex << err;
    EXPECT_STREQ(reinterpret_cast<const char *>(cvd__reply_body(conn)), "done");

    // Only the progress message was acknowledged; the connection serves
    // ordinary requests again.
    ns_header plain{200, 9, 0, NS_HEADER_SIZE, 0, {}};
    ASSERT_TRUE(cvd__sar(conn, &plain, nullptr, &err)) << std::hex << err;
    int code = 0;
    EXPECT_FALSE(cvd__error_response(conn, &code)) << std::hex << code;
    EXPECT_TRUE(cvd__right_type(conn, CVD_MODULE_GEN, GEN__STATUS_MT, &err));
    // Still two entries, so the answer to the ordinary request did not go through the callback.
    EXPECT_EQ(seen.messages.size(), 2u);
    std::string out = daemon.output();
    EXPECT_NE(out.find("DYN 5 77\nDYN_ACK\n"), std::string::npos) << out;
    // The first and the last occurrence are at the same place, so the daemon printed exactly one
    // acknowledgement.
    EXPECT_EQ(out.find("DYN_ACK\n"), out.rfind("DYN_ACK\n")) << out;
}

TEST_F(ConnectionManager, PeerClosingEndsTheConnectionAndCallsBack)
{
    ndaddr a = start_daemon({"normal"});
    int err = 0;
    ASSERT_TRUE(connect(a, 0, &err));
    cvd__eof_notify(conn, on_eof, nullptr);
    ns_header bye{200, 5, 0, NS_HEADER_SIZE, 0, {}};
    // Message 5 makes the daemon close instead of answering, so the request ends with a reset and
    // the callback runs during this call.
    EXPECT_FALSE(cvd__sar(conn, &bye, "", &err));
    EXPECT_EQ(err, NS_SOCK_RESET);
    EXPECT_EQ(eof_calls, 1);
    // Asking again on the ended connection gives the same error. It does not call back a second
    // time, or the count below would be 3 and not 2.
    EXPECT_FALSE(cvd__sar(conn, &bye, "", &err));
    EXPECT_EQ(err, NS_SOCK_RESET);
    cvd__eof_notify(conn, on_eof, nullptr); // already closed: at once
    EXPECT_EQ(eof_calls, 2);
}

TEST_F(ConnectionManager, InterfaceListAnswerIsRetriedOnTheListedPort)
{
    ndaddr a = start_daemon({"interfaces"});
    int err = 0;
    ASSERT_TRUE(connect(a, 0, &err)) << std::hex << err;
    // The error from the first handshake is traced, yet the connect as a whole succeeds: it is the
    // cue to try the address in the answer.
    EXPECT_TRUE(traced("connect_int: from init_server 0x2000160b\n"));
    bool recursed = false;
    // Only the start of the line is compared, because the port that follows differs from run to
    // run.
    for (const std::string &t : cvd_traces)
        recursed |= t.rfind("connect_int: recursing using 127.0.0.1", 0) == 0;
    EXPECT_TRUE(recursed);
}

TEST_F(ConnectionManager, SslWhenEitherSideAsks)
{
    kd_test::ScratchDir dir;
    kd_test::TestCertificates certs;
    ASSERT_TRUE(certs.make(dir.path()));
    // daemon_flags are what the server asks for and connect_flags what the client does. wallets
    // gives both sides a certificate, and the expected flags are then 6; without one they are 4.
    struct Case {
        const char *what;
        int daemon_flags;
        int connect_flags;
        bool wallets;
        const char *suite_part; // in the traced handshake flags
    } cases[] = {
        {"the server asks, with certificates", CVD_IDENT_SSL, 0, true, "SSL flags: 6\n"},
        {"the server asks for anonymous SSL", CVD_IDENT_SSL | CVD_IDENT_ANON_SSL,
         CVD_CONNECT_ACCEPT_ANON, false, "SSL flags: 4\n"},
        {"the client demands it", 0, CVD_CONNECT_SSL, true, "SSL flags: 6\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        cvd_traces.clear(); // start_daemon ends the daemon of the case before
        std::vector<std::string> args{"normal", std::to_string(c.daemon_flags)};
        if (c.wallets) args.push_back(certs.wallet_dir("host-a"));
        ndaddr a = start_daemon(args);
        // The wallet location stays set in this process, so the anonymous case has to clear it
        // with a null, or it would still have the wallet of the case before.
        zn__set_identity_wallet_loc(c.wallets ? certs.wallet_dir("host-b").c_str() : nullptr, &err);
        ASSERT_TRUE(connect(a, c.connect_flags, &err)) << std::hex << err << daemon.output();
        EXPECT_TRUE(cvd__is_connection_secure(conn));
        EXPECT_TRUE(
            traced(std::string("init_server: negotiating SSL connection; ") + c.suite_part));
        // Requests travel through the session.
        ns_header other{200, 3, 0, NS_HEADER_SIZE, 0, {}};
        // A request and its reply after the negotiation show that the connection carries data and
        // is not merely marked secure.
        ASSERT_TRUE(cvd__sar(conn, &other, "", &err));
        EXPECT_TRUE(cvd__right_type(conn, 200, 4, &err));
        cvd__disconnect(conn, &err);
        conn = nullptr;
    }
}

TEST_F(ConnectionManager, ServerAnswersMalformedAndUnknownMessages)
{
    // One daemon serves all the cases, each over a new connection, so a refused message must not
    // stop it from serving the next.
    ndaddr a = start_daemon({"normal"});
    // header goes out as given, followed by body_len zero bytes. The wire test above shows a
    // header version of 5 and a body of 40 bytes, so one IDENT is wrong only in its version and
    // the other only in its length of 20.
    struct Case {
        const char *what;
        ns_header header;
        int body_len;
        int code;
    } cases[] = {
        {"SET_USER before IDENT", cvd__set_user_template, CVD_SET_USER_BODY,
         CVD_ERR_UNKNOWN_MESSAGE},
        {"IDENT of version 4",
         {CVD_MODULE_GEN, GEN__IDENT_REQ_MT, 0, CVD_IDENT_REQ_LEN, 4, {}},
         CVD_IDENT_REQ_BODY,
         CVD_ERR_MALFORMED},
        {"short IDENT",
         {CVD_MODULE_GEN, GEN__IDENT_REQ_MT, 0, NS_HEADER_SIZE + 20, 5, {}},
         20,
         CVD_ERR_MALFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sock = -1, err = 0;
        ASSERT_TRUE(ns__connect(&a, 5000, &sock, &err));
        cvd_connection *raw = nullptr;
        // Attaching to a bare socket leaves out the client's identification, so the case's message
        // is the first one the server sees.
        ASSERT_TRUE(kd::cvd::attach(sock, CVD_SERVER_MAX_BODY, false, &raw, &err));
        std::vector<unsigned char> body(static_cast<size_t>(c.body_len), 0);
        ASSERT_TRUE(cvd__sar(raw, &c.header, body.data(), &err));
        int code = 0;
        EXPECT_TRUE(cvd__error_response(raw, &code));
        EXPECT_EQ(code, c.code);
        // raw is not the fixture's conn, so TearDown would not end it.
        cvd__disconnect(raw, &err);
    }
}

} // namespace
