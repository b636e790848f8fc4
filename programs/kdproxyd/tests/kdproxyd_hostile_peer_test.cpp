// kdproxyd against peers that send random messages of groups 23 and 128 in
// each state of a connection (unidentified, identified, validated, after a
// piece query): every whole message is answered, a body over 2,048 bytes
// ends that connection only, nothing is made by a refused request, and a
// good client is served at the end.
#include <chrono>
#include <random>
#include <thread>

#include "core/jobs/job_manager.h"
#include "programs/testsupport/hostile_peers.h"
#include "programs/kdproxyd/tests/support/proxy_fixture.h"

namespace
{

using kd_test::RawPipe;

enum State { kUnidentified, kIdentified, kValidated, kQueried, kStates };

class KdproxydHostilePeer : public kd_test::ProxyFixture
{
  protected:
    void SetUp() override
    {
        ProxyFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(make_objects([&] {
            uu_uuid cls{};
            return make_class("dba", QCL_RIGHT_TERVANEUSER, QCL_ACCESS_OWNER, &cls) &&
                   make_user("dbadmin", cls, "root") && make_family("QUIL-DEFAULT");
        }));
        start_domain();
        if (HasFatalFailure()) return;
        // One job and its piece, made by a good client.
        connect();
        if (HasFatalFailure()) return;
        qsp_piece p{};
        std::strcpy(p.piece_name, "piece-h");
        std::strcpy(p.database_name, "TRVDB");
        char id[QSP_JOB_ID_SIZE] = "";
        int err = 0;
        ASSERT_TRUE(qsp__create_backup_job(handle, &p, 0, "", "", "", "", {}, 0, 0, 0, id, &err))
            << std::hex << err << proxy_log();
        job_id = id;
        ASSERT_TRUE(qsp__insert_piece(handle, &p, &err)) << std::hex << err << proxy_log();
        disconnect();
    }
    // A connection brought to state; false when a step went unanswered.
    bool reach(RawPipe &pipe, State state)
    {
        if (!pipe.open(ipc_dir, "KDN-QMT-PROXY")) return false;
        ns_header h{};
        std::vector<unsigned char> b;
        if (state >= kIdentified &&
            !(pipe.send(23, 2, 5, kd_test::ident_body()) && pipe.read(&h, &b)))
            return false;
        if (state >= kValidated) {
            std::vector<unsigned char> body(QSP_GET_JOB_STATE_LEN - NS_HEADER_SIZE, 0);
            std::memcpy(body.data(), job_id.c_str(), job_id.size());
            if (!(pipe.send(128, QSP_GET_JOB_STATE_MT, 0, body) && pipe.read(&h, &b))) return false;
        }
        if (state >= kQueried) {
            std::vector<unsigned char> body(QSP_QUERY_PIECE_LEN - NS_HEADER_SIZE, 0);
            std::strcpy(reinterpret_cast<char *>(body.data()), "piece-h");
            if (!(pipe.send(128, QSP_QUERY_PIECE_MT, 0, body) && pipe.read(&h, &b))) return false;
        }
        return true;
    }
    std::string job_id;
};

TEST_F(KdproxydHostilePeer, RandomMessagesInEveryStateLeaveTheDaemonServing)
{
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(107);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int answered = 0, dropped = 0;
    for (int s = kUnidentified; s < kStates; ++s) {
        SCOPED_TRACE(s);
        RawPipe pipe;
        ASSERT_TRUE(reach(pipe, static_cast<State>(s))) << proxy_log();
        for (int round = 0; round < 150; ++round) {
            int module = pick(2) == 0 ? 23 : 128;
            int message = pick(4) != 0 ? pick(34) : pick(256);
            // Mostly the lengths of the table, some anything, a few too long.
            int length = pick(20) == 0 ? 2049 + pick(100) : pick(2) == 0 ? pick(2049) : pick(1900);
            std::vector<unsigned char> body(static_cast<size_t>(length));
            for (auto &c : body)
                c = pick(3) == 0 ? 0 : static_cast<unsigned char>(pick(256));
            ASSERT_TRUE(pipe.send(module, message, pick(8), body));
            if (length > IPC_MAX_BODY) {
                EXPECT_TRUE(pipe.closed()) << module << "." << message;
                ++dropped;
                ASSERT_TRUE(reach(pipe, static_cast<State>(s))) << proxy_log();
                continue;
            }
            ns_header h{};
            std::vector<unsigned char> b;
            ASSERT_TRUE(pipe.read(&h, &b)) << module << "." << message << " " << length;
            ++answered;
            // A request that identified or queried moves the connection on:
            // start again from the state under test.
            if (h.module == 23 && h.message == 3 && s == kUnidentified) {
                ASSERT_TRUE(reach(pipe, static_cast<State>(s)));
            }
        }
    }
    EXPECT_GT(answered, 400);
    EXPECT_GT(dropped, 0);
    // Nothing was made but the good client's job.
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job_filter f{};
    f.flags = RJ_FILTER_ACTIVE | RJ_FILTER_DEPENDENT | RJ_FILTER_PENDING | RJ_FILTER_FINISHED;
    tx_text_list *list = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__enum_xjobs(h, &f, &list, &err)) << std::hex << err;
    // The job and the database parent the scheduler made for it.
    std::vector<std::string> ids;
    for (int i = 0; list != nullptr && i < list->count; ++i)
        ids.emplace_back(list->entries[i]);
    tx__free_text_list(&list);
    std::vector<int> types;
    for (const std::string &x : ids) {
        char id[256];
        rj_job *job = nullptr;
        ASSERT_TRUE(rj__inq_job(h, rj__xjobid_to_jobid(x.c_str(), id), &job, &err)) << x;
        types.push_back(job->job_type);
        rj__free(&job);
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<int>{RJ_TYPE_DB_BACKUP, RJ_TYPE_DB_PARENT}))
        << ::testing::PrintToString(ids);
    // A good client is served.
    connect();
    ASSERT_FALSE(HasFatalFailure());
    int state = 0, word = 0, failure = 0;
    char text[QSP_FAILURE_TEXT_SIZE];
    EXPECT_TRUE(qsp__get_job_state(handle, job_id.c_str(), &state, &word, &failure, text, &err))
        << std::hex << err << proxy_log();
}

TEST_F(KdproxydHostilePeer, PeersThatHoldAnEndpointSilentlyLoseIt)
{
    ASSERT_FALSE(HasFatalFailure());
    RawPipe silent, half;
    ASSERT_TRUE(silent.open(ipc_dir, "KDN-QMT-PROXY"));
    ASSERT_TRUE(reach(half, kIdentified));
    // A header announcing 100 bytes of body, and 10 of them.
    ASSERT_TRUE(
        half.send(128, QSP_TIME_MT, 0, std::vector<unsigned char>(10), NS_HEADER_SIZE + 100));
    EXPECT_TRUE(silent.closed(kd_test::kHostileDropWithinMs)) << proxy_log();
    EXPECT_TRUE(half.closed(kd_test::kHostileDropWithinMs)) << proxy_log();
    EXPECT_TRUE(proxy_log_shows("did not identify in 30 seconds")) << proxy_log();
    EXPECT_TRUE(proxy_log_shows("did not finish its message in 30 seconds")) << proxy_log();
    connect();
    ASSERT_FALSE(HasFatalFailure());
    int state = 0, word = 0, failure = 0, err = 0;
    char text[QSP_FAILURE_TEXT_SIZE];
    EXPECT_TRUE(qsp__get_job_state(handle, job_id.c_str(), &state, &word, &failure, text, &err))
        << std::hex << err << proxy_log();
}

// Peers that stay silent, accepted a second apart, each lose the endpoint
// at their own deadline (30 s after their accept, to its whole second):
// the daemon looks when the earliest is due, not only at its five-second
// tick, which would have one of five such peers hold its endpoint four
// seconds longer.
TEST_F(KdproxydHostilePeer, SilentPeersLoseTheEndpointEachAtItsDeadline)
{
    ASSERT_FALSE(HasFatalFailure());
    using Clock = std::chrono::steady_clock;
    constexpr int kPeers = 5;
    RawPipe peers[kPeers];
    Clock::time_point opened[kPeers];
    for (int i = 0; i < kPeers; ++i) {
        // The spacing is the case: deadlines a second apart.
        if (i > 0) std::this_thread::sleep_until(opened[0] + std::chrono::seconds(i));
        ASSERT_TRUE(peers[i].open(ipc_dir, "KDN-QMT-PROXY"));
        opened[i] = Clock::now();
    }
    for (int i = 0; i < kPeers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(peers[i].closed(kd_test::kHostileDropWithinMs)) << proxy_log();
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened[i]);
        EXPECT_LE(held.count(), 33000) << proxy_log();
    }
}

} // namespace
