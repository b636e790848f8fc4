// The launch of a ready job that meets its window closed, driven in this
// process against the real service daemon's reservations. The scheduler
// itself never gets there with a drive: its queue run and its launch see
// one window state in one pass, and a job arriving ready has its drives
// only as shared ones. The launch holds the line all the same, and what it
// does with the job then decides whether the job later runs without the
// drive it gave back.
#include <gtest/gtest.h>

#include <string>

#include "core/messaging/service_daemon_requests.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

class KdscheduledLaunchWindow : public kd_test::SchedDevicesFixture
{
  protected:
    void TearDown() override
    {
        // The fixture frees its jobs; none may stay on a queue.
        for (rj_job *j : jobs)
            rj__rmq(j);
        SchedDevicesFixture::TearDown();
    }
};

TEST_F(KdscheduledLaunchWindow, AReadyJobGivesItsDrivesBackAndWaitsForDrivesAgain)
{
    ASSERT_FALSE(HasFatalFailure());
    const uu_uuid tape1 = make_drive("tape1");
    const uu_uuid tape2 = make_drive("tape2");
    daemon.map_own_port();
    start({}, {standin_env()});
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    pr__register_component(QDE_COMPONENT_ADMIN_TOOL, &err);
    connect_proven();
    ASSERT_FALSE(HasFatalFailure());
    // No window has been worked out in this process: both are closed.
    ASSERT_EQ(sch__backup_window_open(), 0);
    ASSERT_EQ(sch__dup_window_open(), 0);
    struct Case {
        const char *name;
        int type;
        uu_uuid drive;
    } cases[] = {
        {"backup", RJ_TYPE_BACKUP, tape1},
        {"duplication", RJ_TYPE_DUPLICATION, tape2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rj_job *j = backup(&c.drive);
        j->flags &= ~static_cast<uint32_t>(RJ_FLAG_IGNORE_BW);
        j->flags |= RJ_FLAG_POTENT;
        if (c.type == RJ_TYPE_DUPLICATION) {
            j->job_type = RJ_TYPE_DUPLICATION;
            mm__free("DVrj/bu job data", j->type_data);
            j->type_data = mm__calloc("DVrj/dp job data", 1, static_cast<int>(sizeof(rj_dp_data)));
        }
        uint32_t cookie = 0;
        ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &c.drive, &cookie, nullptr, &err))
            << std::hex << err;
        ASSERT_TRUE(rj__add_resv(j, QSD_RES_DEVICE, &c.drive, static_cast<int>(cookie), &err));
        j->job_state = RJ_STATE_READY;
        rj__choose_and_addq(j, static_cast<int>(time(nullptr)));
        ASSERT_EQ(j->queue, &rj__runq);
        sch__launch();
        EXPECT_EQ(j->reservations, nullptr);
        qsd_res *held = nullptr;
        ASSERT_TRUE(qsd__inq_reserved(QSD_RES_DEVICE, &c.drive, &held, &err)) << std::hex << err;
        EXPECT_EQ(held, nullptr);
        qsd__free_res(&held);
        // It waits for a drive again rather than for the window alone.
        EXPECT_EQ(j->queue, &rj__rsrcq);
        EXPECT_EQ(j->job_state, RJ_STATE_PENDING_RSRC);
        EXPECT_EQ(j->attempts, 0);
    }
}

} // namespace
