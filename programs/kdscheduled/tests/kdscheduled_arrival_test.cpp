// A job arrives at the scheduler new, whatever state its sender wrote into
// it: it waits for its drive like any other rather than going out without
// one, or sitting among running or finished jobs.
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

} // namespace
