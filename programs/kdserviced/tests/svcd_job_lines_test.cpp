// The command lines of the job steps that start a program of their own,
// built from job records as the scheduler sends them, and the bound that
// fails a line too long to start.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace
{

// The tests fill job records in memory, have step_command_line turn them into text, and compare
// that text whole; no program is started. The fixture's helpers each add one part: job() makes the
// shell and its id, volume() adds a resource, drive() adds a reservation, and line() returns the
// text or the error as a string. Jobs stay in the made list until TearDown, so a case table can
// hold bare pointers to them. The last test checks step_after_mount, which picks the step that
// follows a mount.
constexpr char kDrive[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOther[] = "66666666-7777-8888-9999-aaaaaaaaaaaa";

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    EXPECT_TRUE(uu__from_string(&u, text, &err));
    return u;
}

class KdservicedJobLines : public ::testing::Test
{
  protected:
    void SetUp() override { rj__init(); }
    void TearDown() override
    {
        // The jobs go before rj__term closes the module that made them. j is a copy of the list's
        // pointer, so the list itself keeps stale values, which nothing reads after this.
        for (rj_job *j : made)
            rj__free(&j);
        rj__term();
    }
    rj_job *job(int type, const char *id = "alice/12")
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err));
        // One byte more than strlen, for the null that strcpy writes: "alice/12" takes 9.
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(std::strlen(id)) + 1));
        std::strcpy(j->id, id);
        made.push_back(j);
        return j;
    }
    static void volume(rj_job *j, int type, const char *first, const char *second = nullptr)
    {
        int err = 0;
        ASSERT_TRUE(rj__add_rsrc(&j->resources, 1, type, 0, first, second, nullptr, &err));
    }
    // The cookie comes back in the line after -c as upper-case hex without a prefix: 0xab12 is
    // expected as AB12.
    static void drive(rj_job *j, const char *id, int cookie)
    {
        int err = 0;
        uu_uuid u = uuid(id);
        ASSERT_TRUE(rj__add_resv(j, 1, &u, cookie, &err));
    }
    // A failure is folded into the returned string as "error N", so a test expecting a command
    // line shows the code when it fails. On that path component is left as the caller set it.
    static std::string line(const rj_job *j, int step, int *component = nullptr)
    {
        std::string l;
        int c = 0, err = 0;
        if (!kd::svc::step_command_line(j, step, &l, &c, &err)) return "error " + std::to_string(err);
        if (component != nullptr) *component = c;
        return l;
    }
    std::vector<rj_job *> made;
};

TEST_F(KdservicedJobLines, MountsNameTheirModeVolumesAndDrives)
{
    // The volumes are expected in the order they were added, but the drives are not: kDrive,
    // reserved last, comes first. The volume without a name is printed as (null) rather than
    // skipped.
    rj_job *backup = job(RJ_TYPE_BACKUP);
    volume(backup, RJ_RSRC_WRITABLE_VOL, "weekly");
    volume(backup, RJ_RSRC_WRITABLE_VOL, nullptr);
    drive(backup, kOther, 0x1f);
    drive(backup, kDrive, 0xab12);

    // Two readable volumes are attached, yet the expected line names only VOL001 with its tag.
    rj_job *restore = job(RJ_TYPE_RESTORE, "12");
    volume(restore, RJ_RSRC_READABLE_VOL, "VOL001", "TAG9");
    volume(restore, RJ_RSRC_READABLE_VOL, "VOL002", "TAG8");
    drive(restore, kDrive, 7);

    // With no volumes, drives or type data, the line ends after the mode.
    rj_job *tv_backup = job(RJ_TYPE_DB_BACKUP);
    rj_job *tv_restore = job(RJ_TYPE_DB_RESTORE);

    struct Case {
        const rj_job *job;
        int step;
        std::string line;
    } cases[] = {
        {backup, kd::svc::kStepMount,
         std::string("kdexec -a mountvolume -j alice/12 -y append -f weekly -f (null) -d ") + kDrive +
             " -c AB12 -d " + kOther + " -c 1F"},
        {restore, kd::svc::kStepMount,
         std::string("kdexec -a mountvolume -j 12 -y read -v VOL001 -t TAG9 -d ") + kDrive + " -c 7"},
        {tv_backup, kd::svc::kStepMount, "kdexec -a mountvolume -j alice/12 -y append"},
        {tv_restore, kd::svc::kStepMount, "kdexec -a mountvolume -j alice/12 -y read"},
    };
    for (const Case &c : cases) {
        int component = 0;
        EXPECT_EQ(line(c.job, c.step, &component), c.line);
        EXPECT_EQ(component, 75);
    }
}

// A backup resumed from a restart context says so to the mount.
TEST_F(KdservicedJobLines, ARestartUuidAddsTheRestartOption)
{
    rj_job *b = job(RJ_TYPE_BACKUP);
    // calloc leaves restart_uuid all zero, which counts as no restart: the first line has no -r,
    // and it appears only once the uuid is set.
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    b->type_data = bu;
    EXPECT_EQ(line(b, kd::svc::kStepMount), "kdexec -a mountvolume -j alice/12 -y append");
    bu->restart_uuid = uuid(kOther);
    EXPECT_EQ(line(b, kd::svc::kStepMount), "kdexec -a mountvolume -j alice/12 -y append -r");
}

// A duplication mounts its input, then its output, each with the drive the
// scheduler chose for that side, then copies without device options.
TEST_F(KdservicedJobLines, ADuplicationPassesThroughItsThreeSteps)
{
    rj_job *d = job(RJ_TYPE_DUPLICATION, "12");
    auto *dp = static_cast<rj_dp_data *>(mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data)));
    d->type_data = dp;
    // The reservations below are added output first, the reverse of the order in which the steps
    // use them. The read mount must still get kDrive with cookie 1, which shows that the drive is
    // matched by uuid and not by its place in the list.
    dp->inp_dev = uuid(kDrive);
    dp->out_dev = uuid(kOther);
    volume(d, RJ_RSRC_READABLE_VOL, "VOL001", "TAG9");
    volume(d, RJ_RSRC_WRITABLE_VOL, "copies");
    drive(d, kOther, 2);
    drive(d, kDrive, 1);
    // The last row gives a duplication the plain mount step, which belongs to neither side: the
    // line then stops after the job id, with no mode, volume or drive.
    struct Case {
        int step;
        std::string line;
        int component;
    } cases[] = {
        {kd::svc::kStepDupMountRead,
         std::string("kdexec -a mountvolume -j 12 -y read -v VOL001 -t TAG9 -d ") + kDrive + " -c 1",
         75},
        {kd::svc::kStepDupMountWrite,
         std::string("kdexec -a mountvolume -j 12 -y overwrite -f copies -d ") + kOther + " -c 2",
         75},
        {kd::svc::kStepDuplicate, "kddupvol  -p -j 12", 87},
        {kd::svc::kStepMount, "kdexec -a mountvolume -j 12", 75},
    };
    for (const Case &c : cases) {
        int component = 0;
        EXPECT_EQ(line(d, c.step, &component), c.line) << c.step;
        EXPECT_EQ(component, c.component) << c.step;
    }
}

TEST_F(KdservicedJobLines, TheMediaManagerScansAndMoves)
{
    rj_job *scan = job(RJ_TYPE_SCAN_CONTROL, "12");
    rj_job *move = job(RJ_TYPE_MEDIA_MOVEMENT, "13");
    auto *mm = static_cast<rj_mm_data *>(mm__calloc("DVrj/mm job data", 1, sizeof(rj_mm_data)));
    move->type_data = mm;
    // Only the move reads this: its location becomes the -l argument, while the scan job has no
    // type data at all.
    mm->location = uuid(kDrive);
    int component = 0;
    EXPECT_EQ(line(scan, kd::svc::kStepScan, &component), "kdmediamgr -a scan -j 12");
    EXPECT_EQ(component, 84);
    EXPECT_EQ(line(move, kd::svc::kStepMove), std::string("kdmediamgr -a move -j 13 -l ") + kDrive);
}

// A line past the bound is refused whole: no program starts with a cut
// argument list.
TEST_F(KdservicedJobLines, ALineTooLongFailsTheDispatch)
{
    rj_job *b = job(RJ_TYPE_BACKUP);
    // Each family adds 1004 characters, " -f " and the 1000 letters, and the text before them is
    // 43 long. Three families make 3055, which must still pass.
    const std::string family(1000, 'f');
    for (int i = 0; i < 3; ++i)
        volume(b, RJ_RSRC_WRITABLE_VOL, family.c_str());
    ASSERT_EQ(line(b, kd::svc::kStepMount).size(), 3u * 1004 + 43);
    // Another 24 characters bring the line to 3079, which must fail, so the two checks hold the
    // bound between those lengths. Changing the bound or the fixed text of the line means working
    // these numbers out again.
    volume(b, RJ_RSRC_WRITABLE_VOL, std::string(20, 'x').c_str());
    EXPECT_EQ(line(b, kd::svc::kStepMount), "error " + std::to_string(ER_SYSTEM_BASE + E2BIG));
}

// The step a job takes after a mount that ended well: kdtar for the jobs
// that mount one volume, the output mount and then the copy for a
// duplication, nothing for any other pair.
TEST_F(KdservicedJobLines, EachMountLeadsToItsJobsNextStep)
{
    // Rows that expect kStepNull cover a step that is no mount, such as kStepBackup, and a mount
    // that does not fit the job's type, such as kStepMount for a duplication.
    struct Case {
        int type;
        int step;
        int next;
    } cases[] = {
        {RJ_TYPE_BACKUP, kd::svc::kStepMount, kd::svc::kStepBackup},
        {RJ_TYPE_RESTORE, kd::svc::kStepMount, kd::svc::kStepRestore},
        {RJ_TYPE_DB_BACKUP, kd::svc::kStepMount, kd::svc::kStepTvBackup},
        {RJ_TYPE_DB_RESTORE, kd::svc::kStepMount, kd::svc::kStepTvRestore},
        {RJ_TYPE_DUPLICATION, kd::svc::kStepDupMountRead, kd::svc::kStepDupMountWrite},
        {RJ_TYPE_DUPLICATION, kd::svc::kStepDupMountWrite, kd::svc::kStepDuplicate},
        {RJ_TYPE_DUPLICATION, kd::svc::kStepMount, kd::svc::kStepNull},
        {RJ_TYPE_BACKUP, kd::svc::kStepBackup, kd::svc::kStepNull},
        {RJ_TYPE_SCAN_CONTROL, kd::svc::kStepMount, kd::svc::kStepNull},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kd::svc::step_after_mount(job(c.type), c.step), c.next) << c.type << " " << c.step;
    EXPECT_STREQ(kd::svc::step_label(kd::svc::kStepDupMountWrite), "dupmount-write");
    // A number without a label gives "?", not a null pointer.
    EXPECT_STREQ(kd::svc::step_label(12), "?");
}

} // namespace
