// What another process does between the scheduler's steps: a drive
// reserved by someone else after the drive list was read and before the
// scheduler's own reservation, a tool's shared cookie that went stale in
// that moment, and a run host that stops answering while its job runs.
//
// The moment between the list and the reservation: with "use dma hosts"
// on, the scheduler picks the job's run host before it reserves, and asks
// the DMA host's service daemon whether it answers. That DMA host is a
// listener of this test, which keeps the scheduler waiting for the answer
// while this process acts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "platform/processes/program_manager.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"
#include "programs/testsupport/tcp_relay.h"
#include "testsupport/loopback_listener.h"

namespace
{

// A host's service daemon port that holds the first connection unanswered
// until let go, then answers each with a byte and hangs up.
class HeldAnswer
{
  public:
    ~HeldAnswer()
    {
        let_go();
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    bool start()
    {
        listener_ = kd_test::listen_on_loopback(8, &port_);
        if (listener_ < 0) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    int port() const { return port_; }
    bool wait_held(int timeout_ms = 20000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return held_; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> g(mu_);
        go_ = true;
        cv_.notify_all();
    }

  private:
    void serve()
    {
        for (;;) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::unique_lock<std::mutex> g(mu_);
                held_ = true;
                cv_.notify_all();
                cv_.wait(g, [&] { return go_; });
            }
            const unsigned char byte = 0;
            send(c, &byte, 1, MSG_NOSIGNAL);
            close(c);
        }
    }
    int listener_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, go_ = false;
};

class KdscheduledRaces : public kd_test::SchedDevicesFixture
{
  protected:
    // The domain with the DMA host dma1 (127.0.0.2), whose service daemon
    // is the held answer; this process reserves as the administration
    // tool.
    void start_held()
    {
        std::string error;
        ASSERT_TRUE(kd_test::add_host_object(registry(inst), "55555555-5555-5555-5555-555555555555",
                                             "dma1", "127.0.0.2", QHO_ROLE_MEDIASERVER, &error))
            << error;
        kd_test::write_file(inst.admin + "/config/default/testing",
                            class_line("use dma hosts", "on"));
        kd_test::write_file(inst.admin + "/config/default/ndmp",
                            class_line("ndmp dma hosts", "dma1"));
        ASSERT_TRUE(answer.start());
        start_devices_domain({"-d", "0"},
                             {"TBR_MAP_127_0_0_2_400=127_0_0_1_" + std::to_string(answer.port())});
        if (HasFatalFailure()) return;
        int err = 0;
        pr__register_component(QDE_COMPONENT_ADMIN_TOOL, &err);
        connect_proven();
    }
    HeldAnswer answer;
};

// What this process does while the scheduler's reservation is held.
enum class Meanwhile {
    Reserve,           // reserves the free drive
    Release,           // releases the drive it shared with the job
    ReleaseAndReserve, // releases it and reserves it again (a new cookie)
};

struct RaceCase {
    const char *name;
    bool tool_shares; // this process holds the drive first and the job shares its cookie
    Meanwhile meanwhile;
    bool stale; // "no longer valid" logged
    bool job_reserves;
};

class KdscheduledReservationRace : public KdscheduledRaces,
                                   public ::testing::WithParamInterface<RaceCase>
{
};

TEST_P(KdscheduledReservationRace, TheSchedulerTakesWhatIsLeftOfTheDrive)
{
    ASSERT_FALSE(HasFatalFailure());
    const RaceCase &c = GetParam();
    uu_uuid tape = make_drive("tape1");
    start_held();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    uint32_t cookie = 0;
    rj_job *job = backup();
    if (c.tool_shares) {
        ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &tape, &cookie, nullptr, &err)) << std::hex << err;
        ASSERT_TRUE(rj__add_resv(job, QSD_RES_DEVICE, &tape, static_cast<int>(cookie), &err));
    }
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    // Sent in one request, whose answer comes before the run that it
    // starts (the scheduler waits for the DMA host in that run).
    int extra = 0;
    ASSERT_TRUE(rj__send_job(h, job, 0, &extra, &err)) << std::hex << err;
    const std::vector<std::string> ids{job->id};
    ASSERT_TRUE(answer.wait_held()) << sched_log();
    if (c.meanwhile != Meanwhile::Reserve) {
        ASSERT_TRUE(qsd__release(QSD_RES_DEVICE, &tape, &err)) << std::hex << err;
    }
    if (c.meanwhile != Meanwhile::Release) {
        uint32_t mine = 0;
        ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &tape, &mine, nullptr, &err)) << std::hex << err;
    }
    answer.let_go();
    const std::string outcome = c.job_reserves ? "Debug2: job " + ids[0] + " reserved tape1"
                                               : "Info: someone snuck in and reserved tape1";
    ASSERT_TRUE(sched_log_shows(outcome)) << sched_log();
    char stale[96];
    std::snprintf(stale, sizeof stale, "Debug1: cookie 0x%X for %s no longer valid", cookie,
                  ids[0].c_str());
    EXPECT_EQ(sched_log().find(stale) != std::string::npos, c.stale) << sched_log();
    if (c.job_reserves) {
        // It goes on to its launch on the DMA host.
        EXPECT_TRUE(wait_for([&] {
            return log_of(inquire(h, ids[0])).find("Dispatching job to run on dma1.") !=
                   std::string::npos;
        })) << sched_log();
        return;
    }
    rj_job *got = inquire(h, ids[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->job_state, RJ_STATE_PENDING_RSRC);
    EXPECT_EQ(got->defer_code, SCH_DEFER_DEVICE);
}

INSTANTIATE_TEST_SUITE_P(
    Between, KdscheduledReservationRace,
    ::testing::Values(RaceCase{"AnotherProcessFirst", false, Meanwhile::Reserve, false, false},
                      RaceCase{"StaleCookieDriveFree", true, Meanwhile::Release, true, true},
                      RaceCase{"StaleCookieDriveRetaken", true, Meanwhile::ReleaseAndReserve, true,
                               false}),
    [](const ::testing::TestParamInfo<RaceCase> &i) { return std::string(i.param.name); });

} // namespace

namespace
{

// A job runs on the media server "far", whose service daemon (the
// administrative server's, behind a relay) then leaves the network: its
// cancel cannot reach it, so the scheduler gives the job's drive back
// itself and ends the job cancelled.
class KdscheduledRunHostGone : public kd_test::SchedDevicesFixture
{
  protected:
    // The holders of drive at the administrative server.
    int holders(const uu_uuid &drive)
    {
        qsd_res *list = nullptr;
        int err = 0;
        EXPECT_TRUE(qsd__inq_reserved(QSD_RES_DEVICE, &drive, &list, &err)) << std::hex << err;
        int n = 0;
        for (const qsd_res *r = list; r != nullptr; r = r->next)
            ++n;
        qsd__free_res(&list);
        return n;
    }
    kd_test::TcpRelay relay;
};

TEST_F(KdscheduledRunHostGone, ACancelReleasesTheDriveAndEndsTheJob)
{
    ASSERT_FALSE(HasFatalFailure());
    const char *far_uuid = "44444444-4444-4444-4444-444444444444";
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), far_uuid, "far", "127.0.0.2",
                                         QHO_ROLE_MEDIASERVER, &error))
        << error;
    uu_uuid far{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&far, far_uuid, &err));
    uu_uuid tape = make_drive("tape2", kAutomount, &far);
    // Jobs are taken only from a peer that proves itself the
    // administrative server.
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    daemon.map_own_port();
    start({}, {standin_env()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(relay.start(daemon.port()));
    daemon.map_service_port();
    start_scheduler({"TBR_MAP_127_0_0_2_400=127_0_0_1_" + std::to_string(relay.port())},
                    {"-d", "0"});
    ASSERT_FALSE(HasFatalFailure());
    pr__register_component(QDE_COMPONENT_ADMIN_TOOL, &err);
    connect_proven();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    const std::string id = dispatched_backup(h, &tape, far, "far");
    ASSERT_FALSE(id.empty());
    // The run host's daemon gives the job up (its user is not made here)
    // without the scheduler learning it; the scheduler holds the drive.
    ASSERT_TRUE(wait_for([&] {
        return log().find("can't release the reservations of job " + id) != std::string::npos;
    })) << log();
    EXPECT_EQ(holders(tape), 1);
    relay.stop();
    ASSERT_TRUE(cancelled(h, id)) << sched_log();
    EXPECT_NE(sched_log().find("Error: Network error detected. Host(far) is not reachable."),
              std::string::npos)
        << sched_log();
    EXPECT_EQ(holders(tape), 0) << sched_log();
}

} // namespace
