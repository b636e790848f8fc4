// kdproxyd when the scheduler asks for a job to be sent again later: a
// stand-in scheduler (component 15, started by the real kdserviced in
// kdscheduled's place) refuses the first send with a delay and takes the
// next. The backup is answered with the job id once the delay has passed,
// and other clients are served while it waits.
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "programs/kdproxyd/tests/support/proxy_fixture.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::RawPipe;

class KdproxydRetry : public kd_test::ProxyFixture
{
};

TEST_F(KdproxydRetry, ADeferredSendIsRetriedAfterItsDelayWhileOthersAreServed)
{
    ASSERT_TRUE(make_objects([&] {
        uu_uuid cls{};
        return make_class("dba", QCL_RIGHT_TERVANEUSER, QCL_ACCESS_ALL, &cls) &&
               make_user("dbadmin", cls, "root") && make_family("QUIL-DEFAULT");
    }));
    install(inst.root + "/bin/kdscheduled", KD_RETRY_SCHEDULER, "");
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    const std::string sched = inst.temp + "/kdretryschedd.log";
    auto sched_shows = [&](const std::string &text) {
        return kd_test::exists(sched) && kd_test::read_file(sched).find(text) != std::string::npos;
    };
    const auto delay = std::chrono::milliseconds(3000);

    // A second client's TIME while the job waits for its retry, from a
    // thread of its own: the backup's client calls belong to this one.
    std::atomic<bool> done{false};
    bool refused = false, identified = false, timed = false, waiting = false;
    std::thread other_client([&] {
        refused =
            wait_for([&] { return done || sched_shows("refused: try again in 3000 ms"); }) && !done;
        RawPipe other;
        ns_header h{};
        std::vector<unsigned char> body;
        identified = refused && other.open(ipc_dir, "KDN-QMT-PROXY") &&
                     other.send(23, 2, 5, kd_test::ident_body()) && other.read(&h, &body) &&
                     h.message == 3;
        timed = identified &&
                other.send(CVD_MODULE_QSP, QSP_TIME_MT, 0, std::vector<unsigned char>(4)) &&
                other.read(&h, &body) && h.message == QSP_TIME_RES_MT;
        waiting = !done && !sched_shows("accepted");
    });
    const auto begun = std::chrono::steady_clock::now();
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece-r");
    std::strcpy(p.database_name, "TRVDB");
    int err = 0;
    char id[QSP_JOB_ID_SIZE] = "";
    qsp__create_backup_job(handle, &p, 0, "", "", "", "db text", {}, 0, 0, 0, id, &err);
    const auto taken = std::chrono::steady_clock::now() - begun;
    done = true;
    other_client.join();

    ASSERT_TRUE(refused) << std::hex << err << proxy_log()
                         << (kd_test::exists(sched) ? kd_test::read_file(sched) : "");
    EXPECT_TRUE(identified);
    EXPECT_TRUE(timed) << proxy_log();
    EXPECT_TRUE(waiting) << "the TIME request waited for the retried send";
    EXPECT_EQ(err, 0) << std::hex << err << proxy_log();
    EXPECT_STREQ(id, "dbadmin/2");
    EXPECT_GE(taken, delay);
    EXPECT_TRUE(sched_shows("job of 'dbadmin' accepted as 'dbadmin/2'"))
        << kd_test::read_file(sched);
}

// A client that leaves while its job waits to be sent again is noticed at
// once: its job is dropped then, and the timer that would have sent it is
// gone with it.
TEST_F(KdproxydRetry, AClientLeavingWhileItsJobWaitsDropsTheJobAtOnce)
{
    ASSERT_TRUE(make_objects([&] {
        uu_uuid cls{};
        return make_class("dba", QCL_RIGHT_TERVANEUSER, QCL_ACCESS_ALL, &cls) &&
               make_user("dbadmin", cls, "root") && make_family("QUIL-DEFAULT");
    }));
    install(inst.root + "/bin/kdscheduled", KD_RETRY_SCHEDULER, "");
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    const std::string sched = inst.temp + "/kdretryschedd.log";
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("proxy_retry_backup_client"));
    ASSERT_TRUE(wait_for([&] {
        return kd_test::exists(sched) &&
               kd_test::read_file(sched).find("refused: try again in 3000 ms") != std::string::npos;
    })) << proxy_log();
    client.signal(SIGKILL);
    ASSERT_TRUE(proxy_log_shows("waiting to be sent again is dropped")) << proxy_log();
    EXPECT_EQ(kd_test::read_file(sched).find("accepted"), std::string::npos)
        << kd_test::read_file(sched);
}

} // namespace

// Asks for a backup job through the proxy and waits for its answer, which
// the scheduler puts off: the test ends it while it waits.
KD_TEST_HELPER(proxy_retry_backup_client)
{
    qsp__init();
    qld_handle *handle = nullptr;
    int err = 0, second = -1;
    if (!qsp__connect_to_proxy(&handle, &second, &err)) return 2;
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece-l");
    std::strcpy(p.database_name, "TRVDB");
    char id[QSP_JOB_ID_SIZE] = "";
    qsp__create_backup_job(handle, &p, 0, "", "", "", "db text", {}, 0, 0, 0, id, &err);
    return 0;
}
