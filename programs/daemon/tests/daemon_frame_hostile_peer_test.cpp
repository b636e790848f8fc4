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
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/hostile_peers.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Bytes;
using kd_test::FrameDaemon;
using kd_test::kHostileDropWithinMs;
using kd_test::RawMessage;
using kd_test::RawPeer;

class DaemonFrameHostilePeer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Room for the crowd, in this process and the daemon it starts.
        kd_test::raise_open_file_limit();
        ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
        ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe));
        ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();
    }
    bool greet(RawPeer *p) const { return p->connect(daemon.port()) && p->handshake(); }
    long long good_client() const { return kd_test::echo_client_ms(daemon.port()); }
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
    for (RawPeer *p : {&tls_silent, &tls_half})
        ASSERT_TRUE(kd_test::ident_asking_ssl(p, daemon.port()));
    ASSERT_TRUE(tls_half.send_bytes(kd_test::partial_client_hello()));

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    for (RawPeer *p : {&silent, &half, &tls_silent, &tls_half})
        EXPECT_TRUE(p->closed_within(kHostileDropWithinMs));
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
    // Requests until the daemon stops taking them (its replies fill both
    // socket buffers).
    EXPECT_LT(kd_test::fill_unread_replies(&reader_not), 4000);

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    EXPECT_TRUE(unfinished.closed_within(kHostileDropWithinMs));
    EXPECT_TRUE(trickle.closed_within(kHostileDropWithinMs));
    trickling = false;
    trickler.join();
    EXPECT_TRUE(daemon.log_shows("message not whole within 30 s of its first byte (closing)"));
    EXPECT_TRUE(daemon.log_shows("left its replies unread", kHostileDropWithinMs));
    EXPECT_GE(good_client(), 0);
    RawMessage m;
    EXPECT_EQ(idle.front()->status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(4, 4), 0, &m), 0);
    EXPECT_EQ(idle.back()->status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(4, 4), 0, &m), 0);
}

// Random requests of every module byte, 22, 23 and 136 more often, in each
// connection state, with lying lengths now and then.
TEST_F(DaemonFrameHostilePeer, RandomRequestsLeaveTheDaemonServing)
{
    kd_test::RandomRequestRules rules;
    rules.seed = 20261214;
    rules.favoured = {CVD_MODULE_GEN, CVD_MODULE_NS, CVD_MODULE_CVD};
    kd_test::RandomRequestResult r = kd_test::random_requests(daemon.port(), rules);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_GT(r.answered, 2000);
    EXPECT_GE(good_client(), 0) << daemon.log();
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
}

} // namespace
