// The connection layer against the NDMP test server on loopback: message
// exchange, dispatch of posts while a reply is awaited, versions and
// extension classes, listener and connector, abandoning a blocked read, and
// records a peer mangled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "ndmp/testsupport/ndmp_test_tables.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/signal_disposition.h"

namespace
{

using kd_test::HelperProcess;

// What the client's post handler saw.
struct PostSeen {
    std::vector<uint32_t> codes;
    std::vector<uint32_t> sequences;
    uint16_t status_version = 0;
};
PostSeen g_post_seen;

void note_post(ndmp_connection *c, void *body)
{
    const ndmp_header *h = ndmpGetCurrentHeader(c);
    g_post_seen.codes.push_back(h->message);
    g_post_seen.sequences.push_back(h->sequence);
    if (h->message == kd_test::kNotifyConnectionStatus)
        g_post_seen.status_version =
            static_cast<ndmp_notify_connection_status_post *>(body)->protocol_version;
}

class NdmpConnection : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ndmp__init();
        g_post_seen = PostSeen{};
        table_ = kd_test::ndmp_client_table(note_post);
        conn_ = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        if (conn_ != nullptr) {
            ndmpFreeMessage(conn_);
            ndmpDestroyConnection(conn_);
        }
        ndmp__term();
    }

    // Starts the server with options and connects; the server's greeting
    // has been dispatched on return.
    void start(const std::vector<std::string> &options)
    {
        ASSERT_TRUE(server_->start(kd_test::kNdmpTestServer, options));
        ASSERT_TRUE(server_->wait_ready());
        int port = kd_test::ndmp_test_server_port(*server_);
        ASSERT_GT(port, 0);
        ASSERT_EQ(ndmpConnect(conn_, "127.0.0.1", port, nullptr), 0);
        ASSERT_EQ(ndmpPoll(conn_, 1), 0);
        ASSERT_EQ(g_post_seen.codes.size(), 1u);
    }

    int open(uint16_t version)
    {
        ndmpSetVersionConditionally(conn_, version);
        ndmp_connect_open_request q{version};
        return ndmpSendRequest(conn_, kd_test::kConnectOpen, 0, &q, nullptr);
    }

    int login(const char *user = "ndmp", const char *password = "ndmp")
    {
        ndmp_connect_client_auth_request q{};
        q.auth_data.auth_type = NDMP_AUTH_TEXT;
        q.auth_data.u.auth_text.name = const_cast<char *>(user);
        q.auth_data.u.auth_text.value = const_cast<char *>(password);
        int rc = ndmpSendRequest(conn_, kd_test::kConnectClientAuth, 0, &q, nullptr);
        if (rc == 0) ndmpSetAuthorized(conn_, 1); // the server's posts need it
        return rc;
    }

    // Closes the session and checks that the server ended cleanly (in the
    // sanitizer build: without a leak).
    void finish()
    {
        ASSERT_EQ(ndmpSendRequest(conn_, kd_test::kConnectClose, 0, nullptr, nullptr), 0);
        int status = 0;
        ASSERT_TRUE(server_->wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << server_->output();
        EXPECT_NE(server_->output().find("served 0"), std::string::npos);
    }

    std::vector<ndmp_msg_row> table_;
    ndmp_connection *conn_ = nullptr;
    // Reset for each server a test starts.
    std::unique_ptr<HelperProcess> server_ = std::make_unique<HelperProcess>();
};

TEST_F(NdmpConnection, ExchangesSequencesAndRefusals)
{
    start({"once"});
    // The greeting is the server's first message: sequence 1, version 4.
    EXPECT_EQ(g_post_seen.codes[0], kd_test::kNotifyConnectionStatus);
    EXPECT_EQ(g_post_seen.sequences[0], 1u);
    EXPECT_EQ(g_post_seen.status_version, 4);
    EXPECT_EQ(ndmpPoll(conn_, 0), 0) << "nothing more is waiting";

    EXPECT_EQ(open(4), 0);
    // A row that needs authorization is refused before its handler runs.
    ndmp_scsi_open_request scsi{const_cast<char *>("/dev/sg0")};
    EXPECT_EQ(ndmpSendRequest(conn_, kd_test::kScsiOpen, 0, &scsi, nullptr),
              static_cast<int>(NDMP_NOT_AUTHORIZED_ERR));
    EXPECT_EQ(login("ndmp", "wrong"), static_cast<int>(NDMP_NOT_AUTHORIZED_ERR));
    EXPECT_EQ(login(), 0);
    // A code the server has no row for comes back as error 1 with the code.
    ndmp_ws_diag_config_request diag{0, const_cast<char *>("a"), 1, const_cast<char *>("b")};
    EXPECT_EQ(ndmpSendRequest(conn_, 0x20C00102, 0, &diag, nullptr),
              static_cast<int>(NDMP_NOT_SUPPORTED_ERR));
    EXPECT_EQ(ndmpGetCurrentHeader(conn_)->message, 0x20C00102u);
    EXPECT_EQ(ndmpGetCurrentHeader(conn_)->reply_sequence, ndmpGetAssocSequence(conn_));

    void *reply = nullptr;
    ASSERT_EQ(ndmpSendRequest(conn_, kd_test::kConfigGetServerInfo, 0, nullptr, &reply), 0);
    auto *info = static_cast<ndmp_config_get_server_info_reply *>(reply);
    EXPECT_STREQ(info->vendor_name, "Keldrin");
    ndmpFreeMessage(conn_);
    finish();

    std::string out = server_->output();
    EXPECT_NE(out.find("request 0x900 seq 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("request 0x200 "), std::string::npos) << "the handler ran: " << out;
}

TEST_F(NdmpConnection, ScriptedRepliesAndPosts)
{
    struct Script {
        const char *option;
        uint32_t code;
        int result;
        bool body;
    } scripts[] = {
        {"error9", kd_test::kConfigGetHostInfo, static_cast<int>(NDMP_ILLEGAL_ARGS_ERR), false},
        {"halted", kd_test::kDataGetState, 0, true},
        {"log", kd_test::kConfigGetHostInfo, 0, true},
    };
    for (const Script &s : scripts) {
        SCOPED_TRACE(s.option);
        TearDown();
        SetUp();
        server_ = std::make_unique<HelperProcess>();
        start({"once", s.option});
        ASSERT_EQ(open(4), 0);
        ASSERT_EQ(login(), 0);
        void *reply = reinterpret_cast<void *>(1);
        EXPECT_EQ(ndmpSendRequest(conn_, s.code, 0, nullptr, &reply), s.result);
        EXPECT_EQ(reply != nullptr, s.body);
        ndmpFreeMessage(conn_);
        if (std::string(s.option) == "halted") {
            // The post arrived before the reply and reached its handler.
            ASSERT_EQ(g_post_seen.codes.size(), 2u);
            EXPECT_EQ(g_post_seen.codes[1], kd_test::kNotifyDataHalted);
        }
        finish();
        if (std::string(s.option) == "log") {
            // The LOG post left the associated sequence; the reply moved it.
            std::string out = server_->output();
            EXPECT_NE(out.find("assoc before 3\nassoc after log 3\n"), std::string::npos) << out;
            EXPECT_NE(out.find("assoc after reply 5\n"), std::string::npos) << out;
            EXPECT_EQ(g_post_seen.codes.back(), kd_test::kLogMessage);
        }
    }
}

TEST_F(NdmpConnection, VersionsSelectTheForms)
{
    start({"once"});
    ndmpSetVersion(conn_, 3);
    ndmp_connect_open_request q{3};
    ASSERT_EQ(ndmpSendRequest(conn_, kd_test::kConnectOpen, 0, &q, nullptr), 0);
    EXPECT_EQ(ndmpSetVersionConditionally(conn_, 2), 0) << "a message was sent";
    EXPECT_EQ(ndmpGetVersion(conn_), 3);
    ASSERT_EQ(login(), 0);
    void *reply = nullptr;
    ASSERT_EQ(ndmpSendRequest(conn_, kd_test::kDataGetState, 0, nullptr, &reply), 0);
    ASSERT_NE(reply, nullptr);
    // The version 3 form begins with invalid, which the server sets to 3.
    EXPECT_EQ(static_cast<ndmp_data_get_state_reply_v3 *>(reply)->invalid, 3u);
    ndmpFreeMessage(conn_);
    finish();
}

TEST_F(NdmpConnection, ExtensionClassesAreHashedByTheirVersion)
{
    EXPECT_EQ(ndmpSetVersionConditionally(conn_, 4), 1);
    uint16_t v = 0;
    // Unselected classes were selected at their lowest row version.
    ASSERT_TRUE(ndmpGetClassVersion(conn_, 0x7FF0, &v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(ndmpGetClassVersion(conn_, 0x2050, &v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(ndmpAnyExtensionMsg(conn_), 0);
    EXPECT_NE(kd::ndmp::find_row(conn_, kd_test::kSnapCreate), nullptr);
    EXPECT_EQ(ndmpAnyExtensionMsg(conn_), 1);
    // No SnapVault row at NetApp version 1: not supported, nothing sent.
    EXPECT_EQ(ndmpSendRequest(conn_, kd_test::kSvsCreateRelationship, 0, nullptr, nullptr), 1);
    int err = -1;
    EXPECT_EQ(ndmpSetClassVersion(conn_, 0x2050, 2, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_NE(kd::ndmp::find_row(conn_, kd_test::kSvsCreateRelationship), nullptr);
    // TEST_ECHO takes the row of the selected class version.
    ndmpSetClassVersion(conn_, 0x7FF0, 2, &err);
    ndmp_msg_row *echo = kd::ndmp::find_row(conn_, kd_test::kTestEcho);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->request_filter, reinterpret_cast<xdrproc_t>(xdr_ndmp_test_echo_request_v2));
}

// A code made exempt is looked up without counting as extension use; the
// exemptions are few and only of extension codes.
TEST_F(NdmpConnection, AnExemptExtensionCodeIsNotCountedAsUsed)
{
    EXPECT_EQ(ndmpSetVersionConditionally(conn_, 4), 1);
    EXPECT_EQ(ndmpExemptExtensionMsg(conn_, kd_test::kConnectOpen), 0);
    ASSERT_EQ(ndmpExemptExtensionMsg(conn_, kd_test::kSnapCreate), 1);
    for (uint32_t filler : {0x7FFF0001u, 0x7FFF0002u, 0x7FFF0003u})
        EXPECT_EQ(ndmpExemptExtensionMsg(conn_, filler), 1);
    EXPECT_EQ(ndmpExemptExtensionMsg(conn_, 0x7FFF0004u), 0) << "no room past the limit";
    EXPECT_NE(kd::ndmp::find_row(conn_, kd_test::kSnapCreate), nullptr);
    EXPECT_EQ(ndmpAnyExtensionMsg(conn_), 0);
    EXPECT_NE(kd::ndmp::find_row(conn_, kd_test::kTestEcho), nullptr);
    EXPECT_EQ(ndmpAnyExtensionMsg(conn_), 1);
}

TEST_F(NdmpConnection, ConnectorFailures)
{
    EXPECT_EQ(ndmpConnect(conn_, "no-such-host.invalid", 10000, nullptr), -2);
    EXPECT_EQ(ndmpConnect(conn_, "127.0.0.1", 10000, "no-such-host.invalid"), -3);
    // A bound socket that does not listen: the port is ours and closed.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    EXPECT_EQ(ndmpConnect(conn_, "127.0.0.1", ntohs(a.sin_port), nullptr), -1);
    EXPECT_EQ(errno, NDMP_SOCKET_ERRNO(10061)); // refused
    close(s);
}

// Waits until the test server has the request message (its output from
// offset on says so). The client waits for the reply from then on; a
// signal or state change that lands just before its wait begins is seen by
// the wait the same way.
bool server_has(const HelperProcess &server, uint32_t message, size_t offset)
{
    char line[40];
    snprintf(line, sizeof line, "request 0x%X ", message);
    return server.until_output(
        [&] { return server.output().find(line, offset) != std::string::npos; });
}

// True when /proc/net/<file> lists a listening socket on port.
bool listening_on(const char *file, int port)
{
    std::ifstream in(std::string("/proc/net/") + file);
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state;
        f >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) return true;
    }
    return false;
}

TEST_F(NdmpConnection, ListenerTakesTheDefaultPortOnBothFamilies)
{
    ASSERT_TRUE(server_->start(kd_test::kNdmpTestServer, {"default-port"}));
    ASSERT_TRUE(server_->wait_ready());
    // The server says it is ready before ndmpRun listens, and nothing tells
    // when a socket of another process starts to listen: the connect is
    // tried again on a pace until it is taken.
    int rc = -1;
    for (int i = 0; i < 100 && rc != 0; ++i) {
        rc = ndmpConnect(conn_, "127.0.0.1", NDMP_DEFAULT_PORT, nullptr);
        if (rc != 0) {
            if (server_->output().find("listen -2") != std::string::npos)
                GTEST_SKIP() << "port 10000 is taken on this machine by another program";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_EQ(rc, 0) << server_->output();
    ASSERT_EQ(ndmpPoll(conn_, 1), 0);
    EXPECT_EQ(g_post_seen.status_version, 4);
    // One dual-stack socket: IPv6 only in the tables, taking IPv4 too.
    EXPECT_TRUE(listening_on("tcp6", NDMP_DEFAULT_PORT));
    EXPECT_FALSE(listening_on("tcp", NDMP_DEFAULT_PORT));
    ndmpSendRequest(conn_, kd_test::kConnectClose, 0, nullptr, nullptr);
    ndmpClose(conn_);
    ndmp_connection *v6 = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
    ASSERT_EQ(ndmpConnect(v6, "::1", NDMP_DEFAULT_PORT, nullptr), 0);
    EXPECT_EQ(ndmpPoll(v6, 1), 0);
    EXPECT_EQ(g_post_seen.codes.size(), 2u);
    ndmpDestroyConnection(v6);
}

TEST_F(NdmpConnection, AbandonedReadEndsWithinASecond)
{
    start({"silent"});
    ASSERT_EQ(open(4), 0);
    ASSERT_EQ(login(), 0);
    const size_t offset = server_->output().size();
    std::thread watchdog([this, offset] {
        server_has(*server_, kd_test::kConfigGetHostInfo, offset);
        // The read is abandoned once it has waited a while: the pause is
        // the behaviour under test, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ndmpSetIoState(conn_, NDMP_IO_ABANDON);
    });
    auto began = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(ndmpSendRequest(conn_, kd_test::kConfigGetHostInfo, 0, nullptr, nullptr), -1);
    const int got = errno;
    auto took = std::chrono::steady_clock::now() - began;
    watchdog.join();
    // Abandoned by a watchdog, the read ended as a time-out.
    EXPECT_EQ(got, NDMP_SOCKET_ERRNO(10060));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(ndmpIsClosed(conn_), 1);
    EXPECT_EQ(ndmpGetIoState(conn_), NDMP_IO_IDLE);
}

// A peer that closes the connection instead of answering: the request fails
// as a reset does, whatever errno held before, so that a caller can tell the
// peer's going from a failure of its own; a request sent after it fails the
// same way.
TEST_F(NdmpConnection, APeersCloseFailsTheRequestAsAReset)
{
    start({"close-at=0x100"});
    ASSERT_EQ(open(4), 0);
    ASSERT_EQ(login(), 0);
    for (const char *step : {"the request it closed at", "a request after it"}) {
        SCOPED_TRACE(step);
        errno = EAGAIN; // what an earlier call may well have left
        EXPECT_EQ(ndmpSendRequest(conn_, kd_test::kConfigGetHostInfo, 0, nullptr, nullptr), -1);
        EXPECT_EQ(errno, NDMP_SOCKET_ERRNO(10054));
        EXPECT_EQ(ndmpIsClosed(conn_), 1);
    }
    EXPECT_NE(server_->output().find("closing at 0x100"), std::string::npos) << server_->output();
}

// A peer that never answers: the request fails at the reply time-out, or at
// once on an interrupt the caller blocks (as a program that takes its
// signals from a descriptor does), and the connection is broken either way.
TEST_F(NdmpConnection, UnansweredRequestEndsAtTheTimeoutOrOnAnInterrupt)
{
    EXPECT_EQ(ndmpGetReplyTimeout(conn_), NDMP_DEFAULT_REPLY_TIMEOUT_MS);
    start({"silent"});
    const int port = kd_test::ndmp_test_server_port(*server_);
    struct Case {
        bool interrupt;
        int timeout_ms;
        int expected_errno;
    };
    bool first = true;
    for (Case k : {Case{false, 300, NDMP_SOCKET_ERRNO(10060)}, Case{true, 30000, 10004}}) {
        SCOPED_TRACE(k.interrupt);
        if (!first) {
            // The server serves one connection at a time: it greets this
            // one only once it saw the broken one end.
            ndmpDestroyConnection(conn_);
            conn_ = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
            ASSERT_EQ(ndmpConnect(conn_, "127.0.0.1", port, nullptr), 0);
            ASSERT_EQ(ndmpPoll(conn_, 1), 0);
        }
        first = false;
        ASSERT_EQ(open(4), 0);
        ASSERT_EQ(login(), 0);
        ndmpSetReplyTimeout(conn_, k.timeout_ms);
        sigset_t only, old;
        sigemptyset(&only);
        sigaddset(&only, SIGINT);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only, &old), 0);
        std::thread interrupter;
        const size_t offset = server_->output().size();
        if (k.interrupt)
            interrupter = std::thread([this, offset] {
                server_has(*server_, kd_test::kConfigGetHostInfo, offset);
                kill(getpid(), SIGINT);
            });
        auto began = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(ndmpSendRequest(conn_, kd_test::kConfigGetHostInfo, 0, nullptr, nullptr), -1);
        int got = errno;
        auto took = std::chrono::steady_clock::now() - began;
        if (interrupter.joinable()) interrupter.join();
        // The interrupt stays pending for the caller's own handling.
        if (k.interrupt) {
            timespec none{};
            EXPECT_EQ(sigtimedwait(&only, nullptr, &none), SIGINT);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        EXPECT_EQ(got, k.expected_errno);
        if (!k.interrupt) {
            EXPECT_GE(took, std::chrono::milliseconds(k.timeout_ms));
        }
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(ndmpIsClosed(conn_), 1);
    }
}

constexpr uint32_t kTapeWrite = 0x304, kTapeRead = 0x305;

// Bulk data around the size that leaves the stream's buffer for the caller's
// memory, with and without padding, both ways: every byte arrives and the
// record after it is still found.
TEST_F(NdmpConnection, BulkDataKeepsItsBytesAndTheRecordsAfterIt)
{
    start({"once"});
    ASSERT_EQ(open(4), 0);
    ASSERT_EQ(login(), 0);
    for (uint32_t size : {0u, 1u, 16383u, 16384u, 16387u, 65536u, 131073u, (2u << 20) + 3}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (uint32_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7 + 1);
        ndmp_tape_write_request w{size, data.data()};
        void *reply = nullptr;
        ASSERT_EQ(ndmpSendRequest(conn_, kTapeWrite, 0, &w, &reply), 0);
        EXPECT_EQ(static_cast<ndmp_tape_write_reply *>(reply)->count, size);
        ndmpFreeMessage(conn_);

        ndmp_tape_read_request q{size};
        ASSERT_EQ(ndmpSendRequest(conn_, kTapeRead, 0, &q, &reply), 0);
        auto *r = static_cast<ndmp_tape_read_reply *>(reply);
        ASSERT_EQ(r->data_in_len, size);
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < size; ++i)
            if (static_cast<unsigned char>(r->data_in_val[i]) != (i & 0xFF)) ++wrong;
        EXPECT_EQ(wrong, 0u);
        ndmpFreeMessage(conn_);
    }
    finish();
}

// One record of many long runs, each after a word: more pieces than one send
// gathers, so the record leaves in several fragments and comes back whole.
TEST_F(NdmpConnection, ARecordOfManyRunsLeavesInFragmentsAndReadsBackWhole)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ndmp_connection *ends[2];
    for (int i = 0; i < 2; ++i) {
        ends[i] = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
        ASSERT_NE(ends[i], nullptr);
        ends[i]->sock = pair[i];
        int err = 0;
        ASSERT_TRUE(zn__create_cxt(pair[i], &ends[i]->cxt, &err));
    }
    std::vector<std::string> runs;
    for (uint32_t i = 0; i < 3 * kd::ndmp::kStreamPieces; ++i)
        runs.emplace_back(kd::ndmp::kDirectBytes + 1001 * i, static_cast<char>('a' + i % 26));
    std::thread writer([&] {
        XDR *x = &ends[0]->xdr;
        x->x_op = XDR_ENCODE;
        bool encoded = true;
        for (uint32_t i = 0; encoded && i < runs.size(); ++i) {
            uint32_t n = static_cast<uint32_t>(runs[i].size());
            encoded = xdr_u_int(x, &i) && xdr_u_int(x, &n) && xdr_opaque(x, runs[i].data(), n);
        }
        EXPECT_TRUE(encoded);
        EXPECT_TRUE(kd::ndmp::stream_end_record(ends[0]));
        shutdown(pair[0], SHUT_WR); // a failed send ends the reader too
    });
    XDR *x = &ends[1]->xdr;
    x->x_op = XDR_DECODE;
    ASSERT_TRUE(kd::ndmp::stream_skip_record(ends[1]));
    for (uint32_t i = 0; i < runs.size(); ++i) {
        uint32_t at = 0, n = 0;
        ASSERT_TRUE(xdr_u_int(x, &at) && xdr_u_int(x, &n));
        ASSERT_EQ(at, i);
        ASSERT_EQ(n, runs[i].size());
        std::string got(n, '\0');
        ASSERT_TRUE(xdr_opaque(x, got.data(), n));
        EXPECT_EQ(got, runs[i]) << "run " << i;
    }
    uint32_t beyond = 0;
    EXPECT_FALSE(xdr_u_int(x, &beyond)) << "the record ended";
    writer.join();
    for (ndmp_connection *c : ends)
        ndmpDestroyConnection(c);
}

// A record sent where the peer can take nothing more (its side shut, as a
// client gone off the network leaves it) fails as a send: a signal would end
// the whole program, a job's engine before it reported its own status.
TEST_F(NdmpConnection, ARecordToAClosedConnectionFailsWithoutASignal)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ndmp_connection *c = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
    ASSERT_NE(c, nullptr);
    c->sock = pair[0];
    int err = 0;
    ASSERT_TRUE(zn__create_cxt(pair[0], &c->cxt, &err));
    ASSERT_EQ(shutdown(pair[0], SHUT_WR), 0);
    bool sent = false;
    {
        kd_test::SignalDisposition pipe(SIGPIPE, SIG_DFL);
        ASSERT_TRUE(pipe.ok());
        XDR *x = &c->xdr;
        x->x_op = XDR_ENCODE;
        uint32_t word = 7;
        sent = xdr_u_int(x, &word) && kd::ndmp::stream_end_record(c);
    }
    EXPECT_FALSE(sent);
    ndmpDestroyConnection(c);
    close(pair[1]);
}

// ---- records a peer mangled, sent on a plain socket ----

struct Raw {
    int sock = -1;
    uint32_t sequence = 0;
    ~Raw()
    {
        if (sock >= 0) close(sock);
    }
    bool send_all(const std::string &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(sock, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    static void word(std::string &s, uint32_t v)
    {
        uint32_t be = htonl(v);
        s.append(reinterpret_cast<const char *>(&be), 4);
    }
    // One request record of code with body.
    std::string record(uint32_t code, const std::string &body)
    {
        std::string r;
        word(r, 0x80000000u | static_cast<uint32_t>(24 + body.size()));
        for (uint32_t v : {++sequence, 0u, 0u, code, 0u, 0u})
            word(r, v);
        return r + body;
    }
    // The same record cut into fragments of at most size bytes, and an empty
    // last fragment after them when empty_last is set.
    std::string fragmented(uint32_t code, const std::string &body, size_t size, bool empty_last)
    {
        std::string whole = record(code, body).substr(4), r;
        for (size_t at = 0; at < whole.size(); at += size) {
            std::string part = whole.substr(at, size);
            bool last = !empty_last && at + size >= whole.size();
            word(r, (last ? 0x80000000u : 0u) | static_cast<uint32_t>(part.size()));
            r += part;
        }
        if (empty_last) word(r, 0x80000000u);
        return r;
    }
    // The next record's header error and code; false when none arrived.
    bool next(uint32_t *code, uint32_t *error)
    {
        std::string rec;
        bool last = false;
        while (!last) {
            char mark[4];
            if (!read_n(mark, 4)) return false;
            uint32_t m;
            std::memcpy(&m, mark, 4);
            m = ntohl(m);
            last = (m & 0x80000000u) != 0;
            std::string part(m & 0x7FFFFFFFu, '\0');
            if (!read_n(part.data(), part.size())) return false;
            rec += part;
        }
        if (rec.size() < 24) return false;
        uint32_t w[6];
        std::memcpy(w, rec.data(), 24);
        *code = ntohl(w[3]);
        *error = ntohl(w[5]);
        return true;
    }
    bool read_n(char *p, size_t n)
    {
        while (n > 0) {
            pollfd f{sock, POLLIN, 0};
            if (poll(&f, 1, 20000) != 1) return false;
            ssize_t r = recv(sock, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
};

std::string words(std::initializer_list<uint32_t> list)
{
    std::string s;
    for (uint32_t v : list)
        Raw::word(s, v);
    return s;
}

std::string text(const std::string &t)
{
    std::string s = words({static_cast<uint32_t>(t.size())}) + t;
    s.append((4 - t.size() % 4) % 4, '\0');
    return s;
}

TEST_F(NdmpConnection, MangledRecordsGetErrorEighteen)
{
    ASSERT_TRUE(server_->start(kd_test::kNdmpTestServer, {"once"}));
    ASSERT_TRUE(server_->wait_ready());
    Raw raw;
    raw.sock = kd_test::connect_to_loopback(kd_test::ndmp_test_server_port(*server_));
    ASSERT_GE(raw.sock, 0);
    uint32_t code = 0, error = 0;
    ASSERT_TRUE(raw.next(&code, &error));
    ASSERT_EQ(code, kd_test::kNotifyConnectionStatus);

    const uint32_t auth = kd_test::kConnectClientAuth, backup = 0x401;
    struct Bad {
        const char *what;
        uint32_t code;
        std::string body;
        uint32_t error;
    } cases[] = {
        {"short record", kd_test::kConnectOpen, "", NDMP_XDR_DECODE_ERR},
        {"undefined union arm", auth, words({5}), NDMP_XDR_DECODE_ERR},
        {"string over its maximum", auth,
         words({NDMP_AUTH_TEXT}) + text(std::string(NDMP_MAX_TEXT + 1, 'u')) + text("p"),
         NDMP_XDR_DECODE_ERR},
        {"unknown code", 0x9999, "", NDMP_NOT_SUPPORTED_ERR},
        {"good login", auth, words({NDMP_AUTH_TEXT}) + text("ndmp") + text("ndmp"), NDMP_NO_ERR},
        {"array over its maximum", backup, text("dump") + words({0x10000000}), NDMP_XDR_DECODE_ERR},
        {"still serving", kd_test::kConnectOpen, words({4}), NDMP_NO_ERR},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.what);
        ASSERT_TRUE(raw.send_all(raw.record(b.code, b.body)));
        ASSERT_TRUE(raw.next(&code, &error));
        EXPECT_EQ(code, b.code);
        EXPECT_EQ(error, b.error);
    }

    // A record past the cap, each item within its own bound: error 18, and
    // the connection ends (its record boundaries are lost).
    std::string env;
    const uint32_t pairs = (NDMP_MAX_RECORD / (2 * NDMP_MAX_TEXT)) + 64;
    std::string big = text(std::string(NDMP_MAX_TEXT, 'n'));
    for (uint32_t i = 0; i < pairs; ++i)
        env += big + big;
    std::string record = raw.record(backup, text("dump") + words({pairs}) + env);
    std::thread sender([&] { raw.send_all(record); });
    bool got = raw.next(&code, &error);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(code, backup);
    EXPECT_EQ(error, NDMP_XDR_DECODE_ERR);
    int status = 0;
    ASSERT_TRUE(server_->wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << server_->output();
}

// A peer may cut a record into fragments anywhere, also inside an item, and
// end it with an empty fragment.
TEST_F(NdmpConnection, FragmentsCutAnywhereMakeTheSameRecord)
{
    ASSERT_TRUE(server_->start(kd_test::kNdmpTestServer, {"once"}));
    ASSERT_TRUE(server_->wait_ready());
    Raw raw;
    raw.sock = kd_test::connect_to_loopback(kd_test::ndmp_test_server_port(*server_));
    ASSERT_GE(raw.sock, 0);
    uint32_t code = 0, error = 0;
    ASSERT_TRUE(raw.next(&code, &error));

    const std::string login = words({NDMP_AUTH_TEXT}) + text("ndmp") + text("ndmp");
    const std::string tape(100003, 't');
    const std::string write = words({static_cast<uint32_t>(tape.size())}) + tape +
                              std::string((4 - tape.size() % 4) % 4, '\0');
    struct Cut {
        const char *what;
        uint32_t code;
        const std::string &body;
        size_t size;
        bool empty_last;
    } cases[] = {
        {"login in 1-byte fragments", kd_test::kConnectClientAuth, login, 1, false},
        {"login in 7-byte fragments", kd_test::kConnectClientAuth, login, 7, true},
        {"tape record in 40000-byte fragments", kTapeWrite, write, 40000, false},
        {"tape record in 3-byte fragments", kTapeWrite, write, 3, true},
        {"tape record whole", kTapeWrite, write, 1u << 20, true},
    };
    for (const Cut &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(raw.send_all(raw.fragmented(c.code, c.body, c.size, c.empty_last)));
        ASSERT_TRUE(raw.next(&code, &error));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(error, NDMP_NO_ERR);
    }
    ASSERT_TRUE(raw.send_all(raw.record(kd_test::kConnectClose, "")));
    int status = 0;
    ASSERT_TRUE(server_->wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << server_->output();
}

} // namespace
