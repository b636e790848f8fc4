// The test service daemon against peers that do not play by the protocol:
// a stream of random requests of every group it serves. Whatever they
// send, the daemon keeps serving a good client. (Peers that stall in their
// handshake are tested against the real program, kdserviced.)
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "core/catalog/index/index_database.h"
#include "core/config/tests/installation_fixture.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "core/testsupport/service_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class HostilePeer : public kd_test::Installation
{
  protected:
    kd_test::HelperProcess daemon;
    int port = 0;

    void start(std::vector<std::string> args)
    {
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, args));
        ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
        port = kd_test::service_daemon_port(daemon);
        ASSERT_GT(port, 0);
    }

    // A fresh client through the handshake and one TIME request; the time
    // it took in ms, or -1 when it was not served.
    long long good_client() const
    {
        auto t = Clock::now();
        kd_test::RawPeer p;
        kd_test::RawMessage m;
        if (!p.connect(port) || !p.handshake() ||
            p.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, {}, 0, &m) != 0 ||
            m.message != CVD__TIME_RES_MT)
            return -1;
        return ms_since(t);
    }
};

// A daemon that installs no trust check of its own starts nothing for
// anybody; the invocation tests show a daemon whose check passes its peer
// starting programs.
TEST_F(HostilePeer, ProgramStartsNeedTheDaemonsOwnTrustCheck)
{
    start({"admin"});
    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(port) && peer.handshake());
    kd_test::Bytes inv(CVD_INV_CMD_AT, 0);
    inv[CVD_INV_COMPONENT_AT] = 1;
    kd_test::put_word(inv, CVD_INV_PORT_AT, 9);
    kd_test::put_text(inv, CVD_INV_HOST_AT, "elsewhere");
    kd_test::put_text(inv, CVD_INV_CMD_AT, "kdtar -c");
    EXPECT_EQ(peer.status_of(CVD_MODULE_CVD, CVD__INV_REQ_MT, inv, CVD_INV_REQ_VERSION),
              CVD_ERR_UNTRUSTED_HOST);
}

// Random index streaming requests (module 157) from a peer that proved no
// host: whatever uuid, path or stamp version it sends, the index daemon
// makes, opens and writes nothing, and goes on serving.
TEST_F(HostilePeer, RandomIndexRequestsFromAnUnprovenPeerWriteNothing)
{
    const std::string client = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";
    start({"admin", "index", "index-client=" + client, "handshake-ms=2000"});
    uu_uuid uuid{}, net{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&uuid, client.c_str(), &err));
    uu__to_network(&uuid, &net);
    const auto *client_bytes = reinterpret_cast<const unsigned char *>(&net);

    std::mt19937 rng(20261213);
    auto next = [](void *g) { return static_cast<uint32_t>((*static_cast<std::mt19937 *>(g))()); };
    const std::vector<std::string> texts = {"", "..", "26.01.01.7", "../26.01.01.7",
                                            admin + "/history/host/" + client + "/26.01.01.0"};
    const uint32_t versions[] = {0x7fffffff, 0x80000000, 0xffffffff, 0, 2, 9, 12};
    kd_test::RawPeer peer;
    auto reconnect = [&] { return peer.connect(port) && peer.handshake(); };
    ASSERT_TRUE(reconnect());
    auto deadline = Clock::now() + std::chrono::seconds(60);
    constexpr int kRequests = 600;
    int answered = 0;
    for (int i = 0; i < kRequests && Clock::now() < deadline; ++i) {
        kd_test::RandomRequest r = kd_test::random_request(next, &rng, texts);
        int message = QIX__INDEX_CREATE_REQ_MT + static_cast<int>(next(&rng) % 9);
        if (message == QIX__INDEX_CREATE_REQ_MT && next(&rng) % 2 == 0) {
            // The daemon's own client, a nil uuid or anything, with or
            // without a path.
            r.body.resize(std::max<size_t>(r.body.size(), 24));
            if (next(&rng) % 2 == 0) std::copy(client_bytes, client_bytes + 16, r.body.begin() + 4);
        } else if (message == QIX__INDEX_STAMP_REQ_MT) {
            r.body.assign(4, 0);
            kd_test::put_word(r.body, 0, versions[next(&rng) % std::size(versions)]);
        }
        kd_test::RawMessage m;
        if (peer.send(CVD_MODULE_QIX, message, r.body, 0) && peer.read(&m, 3000))
            ++answered;
        else
            ASSERT_TRUE(reconnect()) << i << " after " << message;
    }
    EXPECT_GT(answered, kRequests / 2);
    struct stat st;
    EXPECT_NE(stat((admin + "/history").c_str(), &st), 0) << "a folder was made";
    EXPECT_GE(good_client(), 0) << daemon.output();
    int status = 0;
    EXPECT_FALSE(daemon.wait_exit(&status, std::chrono::milliseconds(10)));
}

// The stand-in scheduler prints the texts of a request from its body alone:
// a short management request whose id has no end prints the id's bytes that
// came, not what an earlier, longer request left behind them.
TEST_F(HostilePeer, TheStandInSchedulerReadsTextsWithinTheirBodies)
{
    start({"admin", "jobs"});
    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(port) && peer.handshake());
    kd_test::Bytes manage(RJ_MANAGE_REQ_LEN - 16, 0);
    kd_test::put_text(manage, 40, "abcdefgh");
    EXPECT_EQ(peer.status_of(RJ_MODULE, RJ__MANAGE_JOB_REQ_MT, manage, 2), 0);
    kd_test::Bytes cut(42, 0);
    cut[40] = 'X';
    cut[41] = 'Y';
    EXPECT_EQ(peer.status_of(RJ_MODULE, RJ__MANAGE_JOB_REQ_MT, cut, 2), 0);
    kd_test::Bytes enumerate(46, 0);
    enumerate[44] = 'd';
    enumerate[45] = 's';
    EXPECT_EQ(peer.status_of(RJ_MODULE, RJ__ENUM_XJOBS_REQ_MT, enumerate), 0);
    // A management request's line is written out before its answer, and
    // with it every line before.
    EXPECT_EQ(peer.status_of(RJ_MODULE, RJ__MANAGE_JOB_REQ_MT, manage, 2), 0);
    const std::string out = daemon.output();
    EXPECT_NE(out.find(" abcdefgh\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" XY\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ENUM 62 0 0 ds \n"), std::string::npos) << out;
}

} // namespace
