// The frame test daemon against peers that do not play by the protocol:
// silent and half identifications, a stalled SSL handshake, an unfinished
// message, a peer that never reads its replies, a crowd of idle ones, and
// random requests of every module in each connection state. Whatever they
// do, a good client is served at once, and the slow ones are dropped at
// their deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/scratch_dir.h"

namespace
{

using Clock = std::chrono::steady_clock;
using kd_test::Bytes;
using kd_test::FrameDaemon;
using kd_test::RawMessage;
using kd_test::RawPeer;

// A deadline of the daemon (30 s) and some slack.
constexpr int kDropWithinMs = 40000;

long long ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class DaemonFrameHostilePeer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Room for the crowd, in this process and the daemon it starts.
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
        ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe));
        ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();
    }
    bool greet(RawPeer *p) const { return p->connect(daemon.port()) && p->handshake(); }
    // A fresh client through identification and an echo; the time it took
    // in ms, or -1 when it was not served.
    long long good_client() const
    {
        auto t = Clock::now();
        RawPeer p;
        RawMessage m;
        if (!greet(&p) || p.status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(100, 5), 0, &m) != 0 ||
            m.body != Bytes(100, 5))
            return -1;
        return ms_since(t);
    }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    FrameDaemon daemon;
};

// Neither a peer that sends nothing, one that stops inside its IDENT nor
// ones that stall inside the SSL handshake they asked for keep the daemon
// from the others; all are dropped at their deadline.
TEST_F(DaemonFrameHostilePeer, StalledIdentificationsKeepNobodyWaiting)
{
    RawPeer silent, half, tls_silent, tls_half;
    ASSERT_TRUE(silent.connect(daemon.port()));
    ASSERT_TRUE(half.connect(daemon.port()));
    Bytes ident = RawPeer::frame(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5);
    ASSERT_TRUE(half.send_bytes(Bytes(ident.begin(), ident.begin() + 20)));
    Bytes body = RawPeer::ident_body();
    kd_test::put_word(body, CVD_IDENT_REQ_FLAGS_AT, CVD_IDENT_SSL | CVD_IDENT_ANON_SSL);
    for (RawPeer *p : {&tls_silent, &tls_half}) {
        RawMessage m;
        ASSERT_TRUE(p->connect(daemon.port()));
        ASSERT_TRUE(p->send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, body, 5));
        ASSERT_TRUE(p->read(&m));
        EXPECT_EQ(m.message, GEN__IDENT_RES_MT);
    }
    // A handshake record announcing 512 bytes, of which 40 come.
    const unsigned char head[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    Bytes hello(5 + 40, 0x5a);
    std::copy(std::begin(head), std::end(head), hello.begin());
    ASSERT_TRUE(tls_half.send_bytes(hello));

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    for (RawPeer *p : {&silent, &half, &tls_silent, &tls_half})
        EXPECT_TRUE(p->closed_within(kDropWithinMs));
    EXPECT_GE(good_client(), 0);
    EXPECT_TRUE(daemon.log_shows("peer not identified within 30 s (closing)")) << daemon.log();
}

// A crowd of identified idle peers, an unfinished message and a peer that
// writes requests without ever reading the replies: a good client is
// answered within a second; the unfinished message and the non-reader are
// dropped at their deadlines.
TEST_F(DaemonFrameHostilePeer, SlowAndIdlePeersHoldNobody)
{
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(greet(idle.back().get())) << i;
    }
    RawPeer unfinished, reader_not, trickle;
    ASSERT_TRUE(greet(&unfinished));
    ASSERT_TRUE(greet(&reader_not));
    // A peer that sends its message a byte a second: too slow to finish
    // within the message deadline.
    ASSERT_TRUE(greet(&trickle));
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
        Bytes slow = RawPeer::frame(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(100, 3));
        for (size_t i = 0; i < slow.size() && trickling; ++i) {
            if (send(trickle.fd(), &slow[i], 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::seconds(1)); // the pace, not a wait
        }
    });
    Bytes echo = RawPeer::frame(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(200, 1));
    EXPECT_TRUE(unfinished.send_bytes(Bytes(echo.begin(), echo.begin() + 30)));
    int small = 4096;
    setsockopt(reader_not.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Requests until the daemon stops taking them (its replies fill both
    // socket buffers).
    Bytes big = RawPeer::frame(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(2128 - 16, 2));
    int sent = 0;
    for (; sent < 4000; ++sent)
        if (send(reader_not.fd(), big.data(), big.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(big.size()))
            break;
    EXPECT_LT(sent, 4000);

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    EXPECT_TRUE(unfinished.closed_within(kDropWithinMs));
    EXPECT_TRUE(trickle.closed_within(kDropWithinMs));
    trickling = false;
    trickler.join();
    EXPECT_TRUE(daemon.log_shows("message not whole within 30 s of its first byte (closing)"));
    EXPECT_TRUE(daemon.log_shows("left its replies unread", kDropWithinMs));
    EXPECT_GE(good_client(), 0);
    RawMessage m;
    EXPECT_EQ(idle.front()->status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(4, 4), 0, &m), 0);
    EXPECT_EQ(idle.back()->status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(4, 4), 0, &m), 0);
}

// Random requests of every module byte, 22, 23 and 136 more often, in each
// connection state, with lying lengths now and then.
TEST_F(DaemonFrameHostilePeer, RandomRequestsLeaveTheDaemonServing)
{
    std::mt19937 rng(20261214);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    RawPeer peer;
    bool identified = false;
    auto reconnect = [&] {
        identified = pick(2) == 1;
        return peer.connect(daemon.port()) && (!identified || peer.handshake());
    };
    ASSERT_TRUE(reconnect());
    const int favoured[] = {CVD_MODULE_GEN, CVD_MODULE_NS, CVD_MODULE_CVD};
    int answered = 0;
    for (int i = 0; i < 3000; ++i) {
        int module = pick(2) == 0 ? favoured[pick(3)] : pick(256);
        int message = pick(4) == 0 ? pick(256) : pick(24);
        Bytes body(static_cast<size_t>(pick(300)));
        for (auto &b : body)
            b = static_cast<unsigned char>(rng());
        Bytes framed = RawPeer::frame(module, message, body, pick(8));
        bool lying = pick(50) == 0;
        if (lying) kd_test::put_word(framed, 4, rng() | 0x1000); // too large or short of itself
        // Sink and source are never answered on an identified connection.
        bool silent = identified && module == CVD_MODULE_NS && (message == 1 || message == 2);
        if (!peer.send_bytes(framed)) {
            ASSERT_TRUE(reconnect()) << i;
            continue;
        }
        if (silent) continue;
        RawMessage m;
        if (peer.read(&m, lying ? 500 : 5000)) {
            ++answered;
            continue;
        }
        // Only a lie, or an IDENT asking for SSL followed by bytes that are
        // no handshake, ends a connection.
        ASSERT_TRUE(lying || !identified) << i << " " << module << "." << message;
        ASSERT_TRUE(reconnect()) << i;
    }
    EXPECT_GT(answered, 2000);
    EXPECT_GE(good_client(), 0) << daemon.log();
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
}

} // namespace
