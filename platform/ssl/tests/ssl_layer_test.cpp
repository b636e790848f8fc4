/*
 * Exercises the SSL layer over loopback TCP connections, checking handshake results, names, timing
 * and the bytes that arrive. The test thread holds one end, and the other belongs to a second
 * thread or to an openssl process, because wallet and SSL state are kept per thread. A connection
 * goes through context creation, wallet location, handshake, reads and writes, then release of the
 * context and closing of the socket. Results filled in by a thread are read only after it has been
 * joined. Later tests look into the stream layer's chunk buffer and take a handshake step by step.
 */
#include "platform/ssl/ssl_layer.h"
#include "platform/ssl/internal/ssl_layer_internal.h"
#include "platform/streams/network_streams.h"
#include "platform/streams/internal/network_streams_internal.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/tests/support/test_certificates.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Runs the openssl command line with the helper's arguments.
KD_TEST_HELPER(openssl)
{
    std::vector<char *> args{const_cast<char *>("openssl")};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    // Ready has to be reported before execvp, since nothing of this program runs afterwards. It
    // therefore says only that openssl is about to start, not that it is listening.
    kd_test::helper_ready();
    execvp("openssl", args.data());
    // Reached only when execvp fails; 127 is the shell's status for a command that can't be found.
    return 127;
}

// Returns a connected descriptor, which the caller closes, or -1 for a failed connect; the error
// code itself is dropped, so callers can only test the sign or try again.
int connect_loopback(int port)
{
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int err = 0, sock = -1;
    nd__set_port_number(&a, port, &err);
    return ns__connect(&a, 5000, &sock, &err) ? sock : -1;
}

// The accepting side of a handshake, run in a thread of its own (the SSL
// state is per thread).
struct Server {
    // The handshake looks at the location only when flags has ZN_HS_WALLET, so an anonymous server
    // leaves this unset.
    std::string wallet;
    int flags = ZN_HS_SERVER;
    // Starts at -1, so a handshake that never ran can't be taken for success, which is 0.
    int err = -1;
    std::string received; // what the peer sent afterwards (through the session, or raw)
    bool raw_after = false;
    std::string dist_name;

    // Serves one connection: handshake, one read, end of session. The listener stays open, and
    // whoever started the thread closes it.
    void run(int listener)
    {
        zn__init();
        int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        zn_cxt *cx = nullptr;
        int e = 0;
        zn__create_cxt(sock, &cx, &e);
        // Has to come before the handshake, which opens the wallet from this thread's stored
        // location.
        zn__set_identity_wallet_loc(wallet.c_str(), &e);
        if (zn__ssl_handshake(cx, flags, &err)) {
            char name[256];
            // Fails in an anonymous session, and dist_name then stays empty.
            if (zn__get_peer_dist_name(cx, name, sizeof name, &e)) dist_name = name;
            // Must precede the read: with bypass on, zn__readwrap takes bytes straight from the
            // socket instead of deciphering them.
            if (raw_after) zn__ssl_set_bypass_mode(cx, 1, &e);
            char buf[64];
            int count = 0, sock_err = 0;
            // One read of at most 64 bytes with a limit of 10 seconds. A client that completes the
            // handshake should therefore send something short at once, or joining this thread
            // takes until the limit.
            if (zn__readwrap(cx, buf, sizeof buf, 10, &count, &sock_err, &e))
                received.assign(buf, static_cast<size_t>(count));
            zn__ssl_terminate(cx, &e);
        }
        zn__destroy_cxt(&cx, &e);
        close(sock);
        zn__term();
    }
};

// Holds the client end of a connection and the certificates made anew for each test. A test that
// closes sock itself and opens no other sets it back to -1, so that TearDown does not close the
// same number twice.
class SslLayer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ns__init(), NS_VERSION);
        ASSERT_EQ(zn__init(), ZN_VERSION);
        ASSERT_TRUE(certs.make(dir.path()));
    }
    void TearDown() override
    {
        int err = 0;
        zn__destroy_cxt(&cx, &err);
        if (sock >= 0) close(sock);
        zn__term();
        ns__term();
    }

    // Connects to a thread running server and hands over the client context.
    void start(Server &server, std::thread &t)
    {
        int port = 0;
        int listener = kd_test::listen_on_loopback(4, &port);
        ASSERT_GE(listener, 0);
        // The server is captured by reference and must outlive the thread, so tests join before it
        // goes out of scope. The listener is captured by value because start returns while the
        // thread is still using it.
        t = std::thread([&server, listener] {
            server.run(listener);
            close(listener);
        });
        // This can succeed before the thread reaches accept4: the kernel completes the connection
        // and keeps it in the listen queue.
        sock = connect_loopback(port);
        ASSERT_GE(sock, 0);
        int err = 0;
        ASSERT_TRUE(zn__create_cxt(sock, &cx, &err));
    }

    kd_test::ScratchDir dir;
    kd_test::TestCertificates certs;
    zn_cxt *cx = nullptr;
    int sock = -1;
};

// Runs each pairing of server and client wallets through a whole connection. A success must carry
// data and the right names; a failure must leave both ends without a session and the client's
// socket unusable.
TEST_F(SslLayer, HandshakeOutcomesByModeAndCertificate)
{
    struct Case {
        const char *what;
        const char *server_wallet; // null: anonymous
        const char *client_wallet;
        // Zero stands for a handshake that must succeed; it also selects which half of the checks
        // below is run.
        int client_err;
    } cases[] = {
        {"anonymous", nullptr, nullptr, 0},
        {"certificates of one authority", "host-a", "host-b", 0},
        {"server of another authority", "rogue", "host-b", ZN_ERR_CERT_INVALID},
        {"expired server certificate", "stale", "host-b", ZN_ERR_CERT_EXPIRED},
        // A connection with certificates never falls back to anonymous SSL.
        {"anonymous server, client with certificates", nullptr, "host-b", ZN_ERR_FATAL_ALERT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        if (c.server_wallet) {
            server.wallet = certs.wallet_dir(c.server_wallet);
            server.flags |= ZN_HS_WALLET;
        }
        std::thread t;
        start(server, t);
        int err = 0;
        zn__set_identity_wallet_loc(
            c.client_wallet ? certs.wallet_dir(c.client_wallet).c_str() : nullptr, &err);
        // An open wallet stays with the thread and begin_handshake opens one only when there is
        // none, so without this a case would go on using the wallet of the case before it.
        zn__close_wallet(&err);
        int flags = c.client_wallet ? ZN_HS_WALLET : 0;
        int ok = zn__ssl_handshake(cx, flags, &err);
        EXPECT_EQ(err, c.client_err) << std::hex << err;
        EXPECT_EQ(ok, c.client_err == 0 ? 1 : 0);
        EXPECT_EQ(zn__ssl_cxt_running(cx), ok);
        int count = 0, sock_err = 0;
        if (ok) {
            std::string suite = zn__get_cipher_suite_name(cx);
            // OpenSSL's names for anonymous Diffie-Hellman suites contain ADH, so this shows that
            // no certificate took part.
            if (c.server_wallet == nullptr) {
                EXPECT_NE(suite.find("ADH"), std::string::npos) << suite;
            }
            char name[ZN_DIST_NAME_MIN];
            if (c.client_wallet) {
                ASSERT_TRUE(zn__get_peer_dist_name(cx, name, sizeof name, &err));
                EXPECT_NE(std::string(name).find("CN=host-a"), std::string::npos) << name;
            } else {
                // The session is running but the peer showed no certificate, which gives a
                // different error from asking when no session is active.
                EXPECT_FALSE(zn__get_peer_dist_name(cx, name, sizeof name, &err));
                EXPECT_EQ(err, ZN_ERR_NO_PEER_CREDENTIALS);
            }
            EXPECT_TRUE(zn__writewrap(cx, "secret", 6, &count, &sock_err, &err));
        } else {
            // A failed handshake never falls back to plain text.
            EXPECT_FALSE(zn__writewrap(cx, "secret", 6, &count, &sock_err, &err));
            // The SSL layer sets ZN_SOCK_RESET here, so the comparison also requires the stream
            // layer's constant to have the same value.
            EXPECT_EQ(sock_err, NS_SOCK_RESET);
            // The context is marked as failed, so the call returns before any receive; count can
            // serve as the buffer because nothing is stored through it but the zero count.
            EXPECT_FALSE(zn__readwrap(cx, &count, 1, 0, &count, &sock_err, &err));
            // The socket itself is shut down: nothing more leaves it.
            errno = 0;
            // MSG_NOSIGNAL turns the SIGPIPE that would end the test process into EPIPE, and
            // MSG_DONTWAIT keeps the call from blocking if the socket were still open.
            EXPECT_EQ(send(sock, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
            EXPECT_EQ(errno, EPIPE);
        }
        t.join();
        if (ok) {
            EXPECT_EQ(server.received, "secret");
            if (c.client_wallet) {
                EXPECT_NE(server.dist_name.find("CN=host-b"), std::string::npos);
            }
        } else {
            // The server reads only after a successful handshake, so a failure on its side also
            // means that received is still empty.
            EXPECT_NE(server.err, 0);
            EXPECT_EQ(server.received, "");
        }
        zn__destroy_cxt(&cx, &err);
        close(sock);
        sock = -1;
    }
}

// Both errors arise in begin_handshake before the session is created. abandon_handshake then
// neither shuts the socket down nor marks the context as failed, and the peer should see nothing
// but the close.
TEST_F(SslLayer, WalletModeWithoutLocationOrWithAMissingRevocationListSendsNothing)
{
    struct Case {
        const char *what;
        // Tells only whether a location is set; the handshake asks for wallet mode in both cases.
        bool wallet;
        const char *crl;
        int err;
    } cases[] = {
        {"no wallet location", false, nullptr, ZN_ERR_NO_WALLET_LOC},
        {"revocation list that does not exist", true, "/nonexistent/ca.crl", ZN_ERR_CRL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0, err = 0;
        int listener = kd_test::listen_on_loopback(4, &port);
        sock = connect_loopback(port);
        int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_TRUE(zn__create_cxt(sock, &cx, &err));
        zn__set_identity_wallet_loc(c.wallet ? certs.wallet_dir("host-b").c_str() : nullptr, &err);
        zn__set_crl_loc(c.crl, &err);
        EXPECT_FALSE(zn__ssl_handshake(cx, ZN_HS_WALLET, &err));
        EXPECT_EQ(err, c.err);
        zn__destroy_cxt(&cx, &err);
        // The peer's socket is blocking, so the client end is closed first; otherwise the recv
        // below would wait for ever when, as expected, nothing was sent.
        close(sock);
        sock = -1;
        char b;
        EXPECT_EQ(recv(peer, &b, 1, 0), 0); // end of stream, no byte before it
        close(peer);
        close(listener);
    }
    // The revocation list of the authority, when it exists, lets valid peers in.
    Server server;
    server.wallet = certs.wallet_dir("host-a");
    server.flags |= ZN_HS_WALLET;
    std::thread t;
    start(server, t);
    int err_ = 0;
    zn__set_identity_wallet_loc(certs.wallet_dir("host-b").c_str(), &err_);
    // Replaces the missing path left in the thread's state by the last case, which would make this
    // handshake fail as well.
    zn__set_crl_loc(certs.crl_file().c_str(), &err_);
    EXPECT_TRUE(zn__ssl_handshake(cx, ZN_HS_WALLET, &err_)) << std::hex << err_;
    int count = 0, sock_err = 0;
    // Ends the server's single read, so the join need not wait for its 10 second limit.
    zn__writewrap(cx, "x", 1, &count, &sock_err, &err_);
    t.join();
}

TEST_F(SslLayer, TheWalletIsOpenedOncePerThread)
{
    int err = 0;
    zn__set_identity_wallet_loc(certs.wallet_dir("host-b").c_str(), &err);
    ASSERT_TRUE(zn__cache_wallet(&err));
    // With the file gone, the two handshakes below can succeed only through the wallet already
    // open in this thread. The server uses another directory and its own thread's state, so it
    // isn't affected.
    ASSERT_EQ(unlink((certs.wallet_dir("host-b") + "/wallet.auto").c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Server server;
        server.wallet = certs.wallet_dir("host-a");
        server.flags |= ZN_HS_WALLET;
        std::thread t;
        start(server, t);
        EXPECT_TRUE(zn__ssl_handshake(cx, ZN_HS_WALLET, &err)) << std::hex << err;
        int count = 0, sock_err = 0;
        zn__writewrap(cx, "x", 1, &count, &sock_err, &err);
        t.join();
        zn__destroy_cxt(&cx, &err);
        close(sock);
        sock = -1;
    }
    // Once closed, the wallet is read again, and it is gone.
    zn__close_wallet(&err);
    EXPECT_FALSE(zn__cache_wallet(&err));
    EXPECT_EQ(err, ZN_ERR_WALLET_OPEN);
}

// Tries bypass on two connections: one marked as carrying credentials, where it must be refused
// and the session stay enciphered, and one without the mark, where the text must arrive readable
// by a raw receive.
TEST_F(SslLayer, BypassSendsPlainDataUnlessTheConnectionCarriesCredentials)
{
    Server server;
    server.raw_after = true;
    std::thread t;
    start(server, t);
    int err = 0, count = 0, sock_err = 0;
    // The flag is recorded on the client's context only; the server's flags lack it, so its own
    // switch to raw reading isn't held back.
    ASSERT_TRUE(zn__ssl_handshake(cx, ZN_HS_CREDENTIALS, &err));
    EXPECT_FALSE(zn__ssl_set_bypass_mode(cx, 1, &err));
    EXPECT_EQ(err, ZN_ERR_BYPASS_REFUSED);
    EXPECT_FALSE(zn__ssl_encryption_bypassed(cx));
    // Goes out enciphered while the server reads raw, so what it receives is not the letter sent
    // and is not compared. The write only lets the server finish.
    EXPECT_TRUE(zn__writewrap(cx, "x", 1, &count, &sock_err, &err));
    t.join();
    zn__destroy_cxt(&cx, &err);
    close(sock);

    Server plain;
    plain.raw_after = true;
    // The thread object can be used again because it was joined; assigning to one that is still
    // joinable would end the program.
    start(plain, t);
    ASSERT_TRUE(zn__ssl_handshake(cx, 0, &err));
    ASSERT_TRUE(zn__ssl_set_bypass_mode(cx, 1, &err));
    // Bypass changes only the path of reads and writes; the session underneath still counts as
    // running.
    EXPECT_TRUE(zn__ssl_cxt_running(cx));
    EXPECT_TRUE(zn__ssl_encryption_bypassed(cx));
    EXPECT_TRUE(zn__writewrap(cx, "in the clear", 12, &count, &sock_err, &err));
    t.join();
    EXPECT_EQ(plain.received, "in the clear");
}

TEST_F(SslLayer, ArgumentAndStateChecks)
{
    int err = 0;
    char small[ZN_DIST_NAME_MIN - 1], enough[ZN_DIST_NAME_MIN];
    // Descriptor 0 only fills the argument: the calls below are refused before any socket use. The
    // member sock stays -1, so TearDown does not close descriptor 0.
    ASSERT_TRUE(zn__create_cxt(0, &cx, &err));
    int e = 0;
    EXPECT_FALSE(zn__get_peer_dist_name(cx, small, sizeof small, &e));
    EXPECT_EQ(e, ZN_ERR_BAD_ARGUMENTS);
    EXPECT_FALSE(zn__get_peer_dist_name(cx, nullptr, 200, &e));
    EXPECT_EQ(e, ZN_ERR_BAD_ARGUMENTS);
    // The arguments are now acceptable, so the state is what fails. The calls above had the same
    // inactive context yet reported bad arguments, which shows that arguments are checked first.
    EXPECT_FALSE(zn__get_peer_dist_name(cx, enough, sizeof enough, &e));
    EXPECT_EQ(e, ZN_ERR_NOT_ACTIVE);
    EXPECT_FALSE(zn__ssl_set_bypass_mode(cx, 1, &e));
    EXPECT_EQ(e, ZN_ERR_NOT_ACTIVE);
    EXPECT_FALSE(zn__ssl_terminate(cx, &e));
    EXPECT_EQ(e, ZN_ERR_NOT_ACTIVE);
    EXPECT_FALSE(zn__ssl_handshake(nullptr, 0, &e));
    EXPECT_EQ(e, ZN_ERR_NO_CONTEXT);
    EXPECT_FALSE(zn__cache_wallet(&e));
    EXPECT_EQ(e, ZN_ERR_NO_WALLET_LOC);
    // The result and the error are separate: this call returns 0 and still reports no error, so a
    // caller has to look at e to detect a failure.
    EXPECT_EQ(zn__set_identity_wallet_loc("", &e), 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(zn__set_identity_wallet_loc(certs.wallet_dir("host-a").c_str(), &e), 1);
    EXPECT_TRUE(zn__cache_wallet(&e));
    EXPECT_TRUE(zn__cache_wallet(&e)); // kept open
}

TEST_F(SslLayer, ReadsOnABlockingSocketReturnWhatHasArrivedAndTimeOutOnTime)
{
    // The peer sends five bytes in two records, waits for the answer, then
    // stays silent with the session open until the test is done.
    int port = 0;
    int listener = kd_test::listen_on_loopback(4, &port);
    ASSERT_GE(listener, 0);
    std::string answer;
    // The peer writes to sent once both records are out, and the test writes to done when the peer
    // may stop. Pipes let either side wait with poll and a time limit.
    int done[2], sent[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(sent), 0);
    std::thread peer([&] {
        zn__init();
        int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        zn_cxt *p = nullptr;
        int e = 0, count = 0, sock_err = 0;
        zn__create_cxt(s, &p, &e);
        // The chain stops at the first failure, and the peer goes straight to its cleanup; the
        // test then notices that no byte came through sent.
        if (zn__ssl_handshake(p, ZN_HS_SERVER, &e) &&
            zn__writewrap(p, "hel", 3, &count, &sock_err, &e) &&
            zn__writewrap(p, "lo", 2, &count, &sock_err, &e)) {
            (void)!write(sent[1], "x", 1);
            char buf[16];
            if (zn__readwrap(p, buf, sizeof buf, 20, &count, &sock_err, &e))
                answer.assign(buf, static_cast<size_t>(count));
            // Silent until the test is done, or gives up on a client that
            // never answered.
            pollfd p_done{done[0], POLLIN, 0};
            // While this waits the session stays open, so the client's second read must run out of
            // time instead of meeting an end of stream. With no answer received the limit is 0 and
            // the peer leaves at once.
            poll(&p_done, 1, answer.empty() ? 0 : 30000);
            zn__ssl_terminate(p, &e);
        }
        zn__destroy_cxt(&p, &e);
        close(s);
        zn__term();
    });
    sock = connect_loopback(port);
    ASSERT_GE(sock, 0);
    // Clearing O_NONBLOCK sets up the case under test: on a blocking socket the session's own read
    // would wait as long as the peer is silent, so zn__readwrap has to keep the limit itself.
    ASSERT_EQ(fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK), 0);
    int err = 0, count = 0, sock_err = 0;
    ASSERT_TRUE(zn__create_cxt(sock, &cx, &err));
    ASSERT_TRUE(zn__ssl_handshake(cx, 0, &err)) << std::hex << err;

    // Both records are in the socket (on loopback a send delivers at once):
    // one read takes both, and does not wait for more.
    pollfd p_sent{sent[0], POLLIN, 0};
    ASSERT_EQ(poll(&p_sent, 1, 30000), 1);
    char buf[64];
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(zn__readwrap(cx, buf, sizeof buf, 10, &count, &sock_err, &err)) << std::hex << err;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "hello");
    // Half the 10 second limit: a read that held on to the five bytes while trying to fill the 64
    // byte buffer would go past this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(zn__writewrap(cx, "ok", 2, &count, &sock_err, &err));

    start = std::chrono::steady_clock::now();
    // The wait in zn__readwrap runs out and records ZN_SOCK_TIMED_OUT while the session's answer
    // is still SL_ERR_AGAIN; that pair is reported as ZN_ERR_READ and not as a read that would
    // block.
    EXPECT_FALSE(zn__readwrap(cx, buf, sizeof buf, 2, &count, &sock_err, &err));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, ZN_ERR_READ);
    EXPECT_EQ(sock_err, ZN_SOCK_TIMED_OUT);
    // 1900 ms leaves a little room below the 2 second limit for rounding. The upper bound of 8
    // seconds allows for a slow machine but is well under the peer's 30 seconds of silence.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(8));

    (void)!write(done[1], "x", 1);
    // The byte written to done ends the peer's poll; without it the join could take 30 seconds.
    // The pipes are closed afterwards because the peer still uses them until then.
    peer.join();
    close(listener);
    close(done[0]);
    close(done[1]);
    close(sent[0]);
    close(sent[1]);
    EXPECT_EQ(answer, "ok");
}

TEST_F(SslLayer, OpensslClientCompletesAHandshakeWithAServer)
{
    Server server;
    server.wallet = certs.wallet_dir("host-a");
    server.flags |= ZN_HS_WALLET;
    int port = 0;
    int listener = kd_test::listen_on_loopback(4, &port);
    std::thread t([&server, listener] { server.run(listener); });
    kd_test::HelperOptions opts;
    opts.stdin_text = "hello\n";
    // Blocks until openssl exits, so the server has to run in its own thread. With -quiet s_client
    // does not stop at the end of its input; it goes on until the server, after its one read, ends
    // the session.
    kd_test::HelperResult r =
        kd_test::run_helper("openssl",
                            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cert",
                             certs.cert("host-b"), "-key", certs.key("host-b"), "-CAfile",
                             certs.cert("ca1"), "-verify_return_error", "-quiet"},
                            opts);
    t.join();
    close(listener);
    EXPECT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    EXPECT_EQ(server.err, 0) << std::hex << server.err;
    // Shows that the server asked the openssl client for its certificate and could read the name
    // from it.
    EXPECT_NE(server.dist_name.find("CN=host-b"), std::string::npos) << server.dist_name;
    EXPECT_EQ(server.received, "hello\n");
}

TEST_F(SslLayer, OpensslServerAcceptsAClient)
{
    int port = 0;
    // s_server needs a port number on its command line, so one is obtained from a listener that is
    // closed again before s_server starts.
    int probe = kd_test::listen_on_loopback(4, &port);
    close(probe);
    kd_test::HelperProcess s_server;
    // -rev answers each line reversed, without reading its standard input.
    ASSERT_TRUE(s_server.start("openssl", {"s_server", "-accept", std::to_string(port), "-cert",
                                           certs.cert("host-a"), "-key", certs.key("host-a"),
                                           "-CAfile", certs.cert("ca1"), "-Verify", "1",
                                           "-verify_return_error", "-naccept", "1", "-rev"}));
    ASSERT_TRUE(s_server.wait_ready());
    // The server listens once its keys are loaded.
    for (int i = 0; i < 200 && sock < 0; ++i) {
        // wait_ready returns before openssl has even been executed, so early attempts may be
        // refused. Up to 200 tries with 50 ms pauses give it about 10 seconds.
        sock = connect_loopback(port);
        if (sock < 0) pr__msleep(50);
    }
    ASSERT_GE(sock, 0);
    int err = 0, count = 0, sock_err = 0;
    ASSERT_TRUE(zn__create_cxt(sock, &cx, &err));
    zn__set_identity_wallet_loc(certs.wallet_dir("host-b").c_str(), &err);
    ASSERT_TRUE(zn__ssl_handshake(cx, ZN_HS_WALLET, &err)) << std::hex << err << s_server.output();
    EXPECT_TRUE(zn__writewrap(cx, "hi there\n", 9, &count, &sock_err, &err));
    std::string answer;
    char buf[64];
    // The answer may arrive in pieces, so reads are joined until the reversed text appears: "hi
    // there" comes back as "ereht ih". A failed read or time-out also ends the loop, and the check
    // below then fails.
    while (answer.find("ereht ih") == std::string::npos &&
           zn__readwrap(cx, buf, sizeof buf, 20, &count, &sock_err, &err))
        answer.append(buf, static_cast<size_t>(count));
    EXPECT_NE(answer.find("ereht ih"), std::string::npos) << answer;
    // Succeeds whenever the session was still marked as running, whatever the closing exchange
    // with the peer brings.
    EXPECT_TRUE(zn__ssl_terminate(cx, &err));
    close(sock);
    sock = -1;
}

} // namespace

namespace
{

// Callback for ns__init_wcxt that does nothing, as the test judges the write by what ns__write
// returns.
void written(int, int, void *, int *) {}

// Whether the thread's chunk buffer still holds text.
bool chunk_buffer_holds(const std::string &text)
{
    // The state belongs to the calling thread, so this must be called on the thread that did the
    // writing.
    const kd::ns::State *s = kd::ns::state();
    // memmem searches the whole buffer, zero bytes included, so text left beyond the last chunk is
    // found too. A thread without a buffer counts as holding nothing.
    return s != nullptr && s->write_buffer &&
           memmem(s->write_buffer.get(), NS_WRITE_BUFFER_SIZE, text.data(), text.size()) != nullptr;
}

} // namespace

// Through a session every chunk is copied into the thread's buffer before it
// is enciphered. A message marked as carrying a secret leaves no copy there
// once sent; any other stays as it was.
TEST_F(SslLayer, SecretMessagesLeaveNothingInTheChunkBuffer)
{
    // Round 0 is the control: the password must still be found there, which proves that the search
    // works and gives its absence in round 1 a meaning.
    for (int secret : {0, 1}) {
        SCOPED_TRACE(secret);
        Server server;
        std::thread t;
        int port = 0;
        int listener = kd_test::listen_on_loopback(4, &port);
        ASSERT_GE(listener, 0);
        t = std::thread([&server, listener] {
            server.run(listener);
            close(listener);
        });
        int s = connect_loopback(port);
        ASSERT_GE(s, 0);
        ns_xcxt x{};
        int err = 0;
        ASSERT_TRUE(ns__init_xcxt(&x, nullptr, nullptr, s, &err));
        ASSERT_TRUE(zn__ssl_handshake(x.ssl, ZN_HS_CREDENTIALS, &err)) << std::hex << err;
        // The round number keeps the two texts apart, as in pw-1234-0 and pw-1234-1 for process
        // 1234. Both rounds share this thread's buffer, and a leftover of round 0 must not be
        // taken for the secret of round 1.
        const std::string password =
            "pw-" + std::to_string(getpid()) + "-" + std::to_string(secret);
        // The length in the header counts the header itself plus the password. Together they must
        // fit the server's single 64 byte read for the password to be found there.
        ns_header h{153, 10, 0, static_cast<uint32_t>(NS_HEADER_SIZE + password.size()), 0, {}};
        ns_wcxt w{};
        ns__init_wcxt(&w, &x, s, &h, password.data(), written, nullptr);
        w.secret = secret;
        EXPECT_EQ(ns__write(&w), NS_STATE_COMPLETE);
        t.join();
        // Searched for, not compared, because the header bytes come first. It also shows that the
        // secret was still intact when it was sent.
        EXPECT_NE(server.received.find(password), std::string::npos);
        EXPECT_EQ(chunk_buffer_holds(password), secret == 0);
        ns__term_xcxt(&x);
        close(s);
    }
}

// A handshake taken a step at a time never waits on its socket, blocking as
// the socket is: a step with nothing from the peer returns at once, and the
// steps end in a running session as the blocking handshake does.
TEST_F(SslLayer, SteppedHandshakeNeverWaitsOnABlockingSocket)
{
    int port = 0;
    int listener = kd_test::listen_on_loopback(4, &port);
    ASSERT_GE(listener, 0);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    // The test thread is the server here, and without SOCK_NONBLOCK the accepted socket blocks, so
    // a step that waited would hang on the silent client.
    sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(sock, 0);
    int err = 0, done = 0;
    ASSERT_TRUE(zn__create_cxt(sock, &cx, &err));
    auto started = std::chrono::steady_clock::now();
    // The client has sent nothing yet, so sl_handshake answers SL_ERR_AGAIN; the step returns
    // success with done still 0, and the context keeps the session for the next step.
    ASSERT_TRUE(zn__ssl_handshake_step(cx, ZN_HS_SERVER, &done, &err)) << std::hex << err;
    EXPECT_EQ(done, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

    int client_err = -1;
    std::thread peer([client, &client_err] {
        zn__init();
        zn_cxt *c = nullptr;
        int e = 0, count = 0, sock_err = 0;
        zn__create_cxt(client, &c, &e);
        if (zn__ssl_handshake(c, 0, &client_err))
            zn__writewrap(c, "hello", 5, &count, &sock_err, &e);
        zn__destroy_cxt(&c, &e);
        zn__term();
    });
    // The waiting is done here and not in the step: at most 100 rounds of up to 100 ms, about 10
    // seconds in all.
    for (int i = 0; i < 100 && done == 0; ++i) {
        pollfd p{sock, POLLIN, 0};
        poll(&p, 1, 100);
        // The same flags go into every step: the first uses them to set the session up, and the
        // last uses them again to finish it.
        ASSERT_TRUE(zn__ssl_handshake_step(cx, ZN_HS_SERVER, &done, &err)) << std::hex << err;
    }
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(zn__ssl_cxt_running(cx));
    char buf[16];
    int count = 0, sock_err = 0;
    // The last step put the session back into its waiting mode, as ZN_HS_NONBLOCKING was not
    // given, so an ordinary read with a time limit must work now.
    EXPECT_TRUE(zn__readwrap(cx, buf, sizeof buf, 10, &count, &sock_err, &err)) << std::hex << err;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "hello");
    peer.join();
    EXPECT_EQ(client_err, 0);
    // The client thread released only its context; the descriptor is closed here once the thread
    // has ended.
    close(client);
}
