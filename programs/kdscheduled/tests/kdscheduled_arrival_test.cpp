// A job arrives at the scheduler new, whatever state its sender wrote into
// it: it waits for its drive like any other rather than going out without
// one, or sitting among running or finished jobs. The scheduler's own
// records among its flags are dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

class KdscheduledArrival : public kd_test::SchedDevicesFixture
{
};

TEST_F(KdscheduledArrival, AJobSentInAnyStateWaitsForItsDrive)
{
    ASSERT_FALSE(HasFatalFailure());
    make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    for (int state : {RJ_STATE_READY, RJ_STATE_RUNNING, RJ_STATE_SUCCEEDED}) {
        SCOPED_TRACE(state);
        rj_job *sent = backup();
        sent->job_state = state;
        sent->flags |= RJ_FLAG_POTENT;
        std::vector<std::string> ids = submit_together(h, {sent});
        ASSERT_EQ(ids.size(), 1u);
        const std::string &id = ids[0];
        ASSERT_TRUE(wait_for([&] {
            rj_job *j = inquire(h, id);
            return j != nullptr && j->job_state == RJ_STATE_RUNNING &&
                   log_of(j).find("Dispatching job to run on administrative server.") !=
                       std::string::npos;
        })) << sched_log()
            << log_of(inquire(h, id));
        // It went out with the drive the resource queue reserved for it.
        EXPECT_NE(sched_log().find("Debug2: job " + id + " reserved tape1,"), std::string::npos)
            << sched_log();
        int result = RJ_STATE_SUCCEEDED, action = 0, code = 0, err = 0;
        ASSERT_TRUE(
            rj__manage_job(h, id.c_str(), RJ_MJ_FINISHED, &result, &action, &code, nullptr, &err))
            << std::hex << err;
    }
}

// A sender's word for the flags the scheduler keeps for itself (cancelled,
// superseded, uncached, waiting for a recall, reservations to free) or
// that choose a catalog backup's keys is dropped on arrival; what a sender
// may ask for stays (a mark of the program that made the job among it),
// and the job goes out as any other.
TEST_F(KdscheduledArrival, TheSchedulersOwnFlagsAreDroppedFromAJobThatArrives)
{
    ASSERT_FALSE(HasFatalFailure());
    make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    const uint32_t own = RJ_FLAGS_SCHEDULER_OWN;
    constexpr uint32_t kProgramsMark = 0x10000;
    rj_job *sent = backup();
    sent->flags |= RJ_FLAG_POTENT | kProgramsMark | own;
    std::vector<std::string> ids = submit_together(h, {sent});
    ASSERT_EQ(ids.size(), 1u);
    const std::string &id = ids[0];
    rj_job *j = nullptr;
    ASSERT_TRUE(wait_for([&] {
        j = inquire(h, id);
        return j != nullptr && j->job_state == RJ_STATE_RUNNING;
    })) << sched_log()
        << log_of(inquire(h, id));
    EXPECT_EQ(j->flags & ~static_cast<uint32_t>(RJ_FLAG_CHANGED),
              static_cast<uint32_t>(RJ_FLAG_POTENT | RJ_FLAG_IGNORE_BW | kProgramsMark))
        << std::hex << j->flags;
    int result = RJ_STATE_SUCCEEDED, action = 0, code = 0, err = 0;
    ASSERT_TRUE(rj__manage_job(h, id.c_str(), RJ_MJ_FINISHED, &result, &action, &code, nullptr,
                               &err))
        << std::hex << err;
}

// The reservation a job brings moves to its shared list on arrival and is
// still the job's: an inquiry reports it while the job waits for an
// operator's authorization.
TEST_F(KdscheduledArrival, AnInquiryReportsTheReservationAJobBrought)
{
    ASSERT_FALSE(HasFatalFailure());
    const uu_uuid tape1 = make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *sent = backup(&tape1);
    int err = 0;
    ASSERT_TRUE(rj__add_resv(sent, QSD_RES_DEVICE, &tape1, 0x1234, &err)) << std::hex << err;
    sent->flags |= RJ_FLAG_AUTH_REQD;
    std::vector<std::string> ids = submit_together(h, {sent});
    ASSERT_EQ(ids.size(), 1u);
    rj_job *j = inquire(h, ids[0]);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->job_state, RJ_STATE_PENDING_AUTH);
    ASSERT_NE(j->reservations, nullptr) << sched_log();
    EXPECT_EQ(uu__compare(&j->reservations->id, &tape1), 0);
    EXPECT_EQ(j->reservations->cookie, 0x1234);
    EXPECT_EQ(j->reservations->next, nullptr);
}

} // namespace
