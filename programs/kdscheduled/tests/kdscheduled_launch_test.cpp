// Jobs on their way from the resource queue to their launch: the backup
// window seen by the queue and by the launch alike, and a Tervane restore
// whose volume comes back too late for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

class KdscheduledLaunch : public kd_test::SchedDevicesFixture
{
};

// A dataset job that names a drive, in a closed backup window: the launch
// would not start it, so the queue gives it no drive either, and a backup
// allowed outside the window gets the one drive.
TEST_F(KdscheduledLaunch, AClosedBackupWindowKeepsTheDriveFromADatasetJob)
{
    ASSERT_FALSE(HasFatalFailure());
    kd_test::write_file(inst.admin + "/config/default/scheduler",
                        class_line("backup window", "none"));
    uu_uuid tape = make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sched_log_shows("no backup window is selected for today")) << sched_log();
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *ds = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_DATASET, &ds, &err)) << std::hex << err;
    jobs.push_back(ds);
    ds->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
    std::memcpy(ds->id, "root", 5);
    auto *d = static_cast<rj_ds_data *>(
        mm__calloc("DVrj/ds job data", 1, static_cast<int>(sizeof(rj_ds_data))));
    d->link = ds;
    ds->type_data = d;
    static const uu_uuid none{};
    ASSERT_TRUE(rj__add_rsrc(&ds->resources, 1, RJ_RSRC_DEVICE, 0, &tape, &none, nullptr, &err));
    std::vector<std::string> ids = submit_together(h, {ds, backup()});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(sched_log_shows("Debug2: job " + ids[1] + " reserved tape1")) << sched_log();
    EXPECT_EQ(sched_log().find("Debug2: job " + ids[0] + " reserved"), std::string::npos)
        << sched_log();
    rj_job *waiting = inquire(h, ids[0]);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->job_state, RJ_STATE_PENDING_RSRC);
    EXPECT_EQ(waiting->defer_code, SCH_DEFER_BACKUP_WINDOW);
}

} // namespace
