// A running job whose mount failed comes back to the resource queue
// without the drive it had (its service daemon gave that reservation up),
// gets another and is sent again with that one alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jobs/job_bin.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

// Adds nothing to the fixture; the test itself reports the failed mount over its client
// connection, then follows the job through the scheduler's log and the job's own record.
class KdscheduledRemount : public kd_test::SchedDevicesFixture
{
};

TEST_F(KdscheduledRemount, AJobWhoseMountFailedIsSentAgainWithTheOtherDriveAlone)
{
    ASSERT_FALSE(HasFatalFailure());
    const uu_uuid tape1 = make_drive("tape1");
    const uu_uuid tape2 = make_drive("tape2");
    start_devices_domain();
    // A fatal failure inside a helper returns only from that helper, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ids = submit_together(h, {backup()});
    ASSERT_EQ(ids.size(), 1u);
    const std::string &id = ids[0];
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, id);
        return j != nullptr && j->job_state == RJ_STATE_RUNNING;
    })) << sched_log();
    const std::string warning = "Warning: about to send job " + id + " having ";
    // One reservation: no warning.
    EXPECT_EQ(sched_log().find(warning), std::string::npos) << sched_log();
    // Either drive may be picked first, so the log decides and the rest follows from it: with
    // tape1 reserved first, failed is tape1 and kept is tape2. The comma ends the name, so a
    // longer one such as tape10 would not match.
    const bool first_was_tape1 =
        sched_log().find("Debug2: job " + id + " reserved tape1,") != std::string::npos;
    const uu_uuid &failed = first_was_tape1 ? tape1 : tape2;
    // Taken before the failure is reported: measured afterwards, it could already lie past the new
    // reservation's line, and the search below would miss it.
    const size_t from = sched_log().size();
    int state = 0, action = 0, code = DVX_ERR_DRIVE_UNUSABLE, err = 0;
    ASSERT_TRUE(
        rj__manage_job(h, id.c_str(), RJ_MJ_MOUNT_FAILED, &state, &action, &code, &failed, &err))
        << std::hex << err;
    const std::string other = first_was_tape1 ? "tape2" : "tape1";
    const uu_uuid &kept = first_was_tape1 ? tape2 : tape1;
    ASSERT_TRUE(sched_log_shows("Debug2: job " + id + " reserved " + other + ",", 20000, from))
        << sched_log().substr(from);
    // Declared outside the lambda so that the job from the last inquiry is still there for the
    // checks on its reservations.
    rj_job *j = nullptr;
    ASSERT_TRUE(wait_for([&] {
        j = inquire(h, id);
        // The state alone could still be that of the first run; the second attempt shows that the
        // job was sent again.
        return j != nullptr && j->job_state == RJ_STATE_RUNNING && j->attempts == 2;
    })) << sched_log().substr(from);
    EXPECT_EQ(sched_log().find(warning, from), std::string::npos) << sched_log().substr(from);
    ASSERT_NE(j->reservations, nullptr);
    EXPECT_EQ(uu__compare(&j->reservations->id, &kept), 0);
    // With the first entry being the other drive, an end here proves that the failed drive's
    // reservation is not still in the list.
    EXPECT_EQ(j->reservations->next, nullptr);
}

} // namespace
