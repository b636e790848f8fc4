// Random requests of the scheduler's modules (136, 153, 185) in each
// connection state: unidentified, identified, while the connection holds
// jobs and in the middle of a chunked submission. The scheduler neither
// crashes nor hangs, admits nothing a refused request carried, and serves a
// good client at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"
#include "programs/testsupport/hostile_peers.h"

namespace
{

using kd_test::Bytes;

class KdscheduledHostilePeer : public kd_test::SchedFixture
{
  protected:
    void SetUp() override
    {
        kd_test::SchedFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        rj_started = true;
    }
    void TearDown() override
    {
        if (rj_started) rj__term();
        kd_test::SchedFixture::TearDown();
    }
    static void rounds(int port, uint32_t seed, int count)
    {
        kd_test::RandomRequestRules rules;
        rules.seed = seed;
        rules.rounds = count;
        rules.favoured = {CVD_MODULE_CVD, CVD_MODULE_QTL, RJ_MODULE};
        kd_test::RandomRequestResult r = kd_test::random_requests(port, rules);
        ASSERT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_GT(r.answered, count / 2);
    }
    bool running()
    {
        int status = 0;
        return waitpid(sched.pid(), &status, WNOHANG) != sched.pid();
    }
    bool rj_started = false;
};

TEST_F(KdscheduledHostilePeer, RandomRequestsInEachStateLeaveTheSchedulerServing)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    // A connection holding a job, and a raw one in the middle of a
    // submission, stay open while the random peers run.
    cvd_bhandle *holder = connect_client();
    ASSERT_NE(holder, nullptr);
    rj_job *held = nullptr;
    int err = 0, extra = 0;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_NULL, &held, &err));
    held->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
    std::memcpy(held->id, "root", 5);
    ASSERT_TRUE(rj__send_job(holder, held, RJ_SEND_HOLD, &extra, &err)) << std::hex << err;
    rj__free(&held);
    kd_test::RawPeer midway;
    ASSERT_TRUE(peer(&midway));
    Bytes first(8 + 100, 0x5a);
    kd_test::put_word(first, 0, 100000);
    first[4] = 1;
    first[5] = 0;
    first[6] = 0;
    kd_test::RawMessage reply;
    ASSERT_EQ(midway.status_of(RJ_MODULE, RJ__SEND_JOB_REQ_MT, first, 0, &reply), 0);
    rounds(sched.port(), 20261214, 1500);
    ASSERT_TRUE(running()) << sched_log();
    // The random rounds again on the held and midway connections' own
    // terms: garbage chunks of the submission, then anything.
    for (int i = 0; i < 50; ++i) {
        Bytes chunk(8 + static_cast<size_t>(i * 37 % 700), static_cast<unsigned char>(i));
        kd_test::put_word(chunk, 0, static_cast<uint32_t>(i * 7919));
        chunk[4] = static_cast<unsigned char>(i % 3 == 0);
        chunk[5] = static_cast<unsigned char>(i % 5 == 0);
        chunk[6] = static_cast<unsigned char>(i % 4);
        ASSERT_EQ(midway.status_of(RJ_MODULE, RJ__SEND_JOB_REQ_MT, chunk, 0, &reply), 0) << i;
        ASSERT_GE(reply.body.size(), 8u);
    }
    rounds(sched.port(), 7, 500);
    ASSERT_TRUE(running()) << sched_log();
    // The holder's job is still its own to queue; a good client is served.
    tx_text_list *list = nullptr;
    ASSERT_TRUE(rj__queue_held(holder, &list, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 1);
    tx__free_text_list(&list);
    EXPECT_GE(kd_test::echo_client_ms(sched.port()), 0) << sched_log();
    EXPECT_GE(dstate(&midway), 0);
}

TEST_F(KdscheduledHostilePeer, RefusedPeersAdmitNothing)
{
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "off") + class_line("trusted hosts", "on"));
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    // Each peer is refused and closed after its first request, whatever it
    // sent; the bodies are random bytes of random lengths.
    uint32_t state = 99;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    const int modules[] = {CVD_MODULE_CVD, CVD_MODULE_QTL, RJ_MODULE};
    for (int i = 0; i < 300; ++i) {
        kd_test::RawPeer p;
        ASSERT_TRUE(peer(&p)) << i;
        Bytes body(next() % 600);
        for (unsigned char &b : body)
            b = static_cast<unsigned char>(next() >> 16);
        int module = modules[i % 3], message = static_cast<int>(next() % 24);
        EXPECT_EQ(p.status_of(module, message, body), CVD_ERR_UNTRUSTED_HOST)
            << module << "." << message;
        EXPECT_TRUE(p.closed_within(kd_test::kHostileDropWithinMs)) << module << "." << message;
    }
    ASSERT_TRUE(running()) << sched_log();
    EXPECT_EQ(sched_log().find("accepted"), std::string::npos) << sched_log();
    EXPECT_EQ(sched_log().find("scheduling suspended"), std::string::npos) << sched_log();
    EXPECT_GE(kd_test::echo_client_ms(sched.port()), 0) << sched_log();
}

} // namespace
