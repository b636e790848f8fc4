// mountvolume on a library drive with automount on: kdexec asks the robot
// daemon that the real kdserviced starts for the library. The cartridges
// VT0001 to VT0004 carry labels of volumes VOL001 to VOL004.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "core/media/device_manager.h"
#include "core/testsupport/volume_labels.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"
#include "testsupport/outside_program.h"

namespace
{

class KdexecAutomount : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        modules = true;
        for (int i = 1; i <= 4 && !HasFatalFailure(); ++i)
            label_tape("VT000" + std::to_string(i), "VOL00" + std::to_string(i));
        if (HasFatalFailure()) return;
        drives[0]->flags |= 0x10; // automount
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &drives[0]->header, nullptr, &err))
            << std::hex << err;
        start_domain();
    }
    void TearDown() override
    {
        if (modules) {
            rvd__term();
            qdv__term();
        }
        RobotFixture::TearDown();
    }
    bool modules = false;

    void label_tape(const std::string &barcode, const std::string &id)
    {
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, barcode.c_str(), &err)) << err;
        const std::string raw = inst.root + "/vdrive1";
        int h = wst__open(&drives[0]->header.uuid, raw.c_str(), O_RDWR, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        kd_test::VolumeLabel l;
        l.version(10)
            .text(0, id)
            .octal(160, 12, 1)
            .octal(172, 12, 1)
            .octal(184, 12, 1)
            .octal(196, 12, 0x10000001)
            .octal(208, 12, 0x10000000 + 5000)
            .octal(268, 12, 0x10000000)
            .octal(408, 12, long(time(nullptr)) + 30 * 86400)
            .octal(452, 12, 0);
        std::vector<unsigned char> block = kd_test::label_tape_block(l);
        wst_status st{};
        wst__exec(h, WST_OP_WRITE, block.data(), int(block.size()), 0, &st);
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        wst__close(h, &err);
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    }

    // The catalog knows the volume to read by its tag.
    void catalog_knows(const char *vid, const char *tag)
    {
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        int err = 0;
        qdb_rhandle *catalog = nullptr;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err))
            << std::hex << err;
        std::vector<unsigned char> v(QDB_VOLUME_LEN, 0);
        v[QDB_VOL_STATE] = QDB_VS_KNOWN;
        std::strcpy(reinterpret_cast<char *>(v.data() + QDB_VOL_VOLUME_ID), vid);
        std::strcpy(reinterpret_cast<char *>(v.data() + QDB_VOL_VOLUME_TAG), tag);
        EXPECT_TRUE(qdb__write_object(catalog, QDB_VOLUME, v.data(), int(v.size()), &err))
            << std::hex << err;
        qdb__disconnect_db_host(catalog, &err);
        qdb__term();
    }

    // Writes the bin file of backup job id (rj and dvx set up), filled by
    // fill.
    void backup_job_bin(const char *id, const std::function<void(rj_bu_data *)> &fill = nullptr)
    {
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &j, &err));
        j->id = tx__malloc_and_copy("DVrj/job id", id);
        int user = 0;
        rj__decode_jobid(j->id, &user, j->seq, &err);
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        j->type_data = bu;
        if (fill) fill(bu);
        char path[1024] = "";
        const bool written = dvx__write_job_bin(j, path, sizeof path, &err);
        rj__free(&j);
        ASSERT_TRUE(written) << std::hex << err;
    }
    static std::string transcript(const char *id)
    {
        char path[1024] = "";
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_TRANSCRIPT, id, path, sizeof path, CVCF_NO_CREATE, &err))
            return "";
        return kd_test::read_file(path);
    }

    struct Outcome {
        int status = -1;
        std::string output;
    };
    Outcome kdexec(const std::vector<std::string> &args)
    {
        kd_test::OutsideProgram p;
        Outcome r;
        if (!p.start(KDEXEC_PROGRAM, args)) {
            ADD_FAILURE() << "kdexec did not start";
            return r;
        }
        p.close_input();
        int status = 0;
        EXPECT_TRUE(p.wait_exit(&status, std::chrono::seconds(120))) << p.output();
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.output = p.output();
        return r;
    }
};

TEST_F(KdexecAutomount, AWantedVolumeIsLoadedVerifiedAndUnloaded)
{
    catalog_knows("VOL003", "VT0003");
    int err = 0;

    Outcome r =
        kdexec({"-a", "mountvolume", "-j", "0", "-y", "read", "-v", "VOL003", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output << "\nrobot:\n" << robot_log();
    EXPECT_NE(r.output.find("Info: volume in vdrive1 is usable for this operation.\n"),
              std::string::npos)
        << r.output;
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_STREQ(m.volume_id, "VOL003");

    // Mounted and usable: verified where it is.
    r = kdexec({"-a", "mountvolume", "-j", "0", "-y", "read", "-v", "VOL003", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Info: mount data verified.\n"), std::string::npos) << r.output;

    // Unloaded back to its slot: nothing mounted any more.
    r = kdexec({"-a", "unload", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output << "\nrobot:\n" << robot_log();
    ASSERT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_UNKNOWN);
    r = kdexec({"-a", "mountvolume", "-j", "0", "-y", "read", "-v", "VOL003", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Info: mount data verified.\n"), std::string::npos) << r.output;

    // A family the domain does not know stops the search before it starts.
    r = kdexec({"-a", "unload", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = kdexec({"-a", "mountvolume", "-j", "0", "-y", "read", "-f", "NOFAM", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 66) << r.output;
    EXPECT_NE(r.output.find("Error: can't read media family NOFAM - "), std::string::npos)
        << r.output;
}

// A level-0 backup sent to kdserviced as the scheduler sends it runs the
// real kdexec as its mount step: the empty drive is loaded through the
// robot daemon, kdexec ends with 0 and the job goes on to kdtar (a script
// here) and is reported complete.
TEST_F(KdexecAutomount, ABackupSentToTheDaemonMountsThroughTheRealKdexec)
{
    const std::string bin = inst.root + "/bin", notes = dir.path();
    ASSERT_EQ(symlink(KDEXEC_PROGRAM, (bin + "/kdexec").c_str()), 0);
    for (const char *name : {"kdtar", "kdnotify"}) {
        kd_test::write_file(bin + "/" + name,
                            "#!/bin/sh\necho \"$@\" >> \"" + notes + "/" + name + ".args\"\n");
        ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
    }
    // The scheduler's hold on the drive, which the job takes over.
    const uu_uuid drive = drives[0]->header.uuid;
    uint32_t cookie = 0;
    int err = 0;
    ASSERT_TRUE(qsd__reserve(1, &drive, &cookie, nullptr, &err)) << std::hex << err;
    ASSERT_EQ(rj__init(), RJ_VERSION);
    rj_job *j = nullptr;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &j, &err));
    j->id = tx__malloc_and_copy("DVrj/job id", "61");
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    j->type_data = bu;
    cvu__append_to_str(&bu->dsx, "host:           client1\n\npath:           /srv\n");
    int extra = -1;
    const bool sent =
        rj__add_resv(j, 1, &drive, cookie, &err) && rj__send_job(shared, j, 0, &extra, &err);
    rj__free(&j);
    rj__term();
    ASSERT_TRUE(sent) << std::hex << err << log();
    auto args = [&](const char *name) { return kd_test::read_file(notes + "/" + name + ".args"); };
    ASSERT_TRUE(wait_for(
        [&] { return args("kdnotify").find("-j 61 -x -o complete") != std::string::npos; }, 120000))
        << args("kdnotify") << log() << "\nrobot:\n"
        << robot_log();
    EXPECT_TRUE(qsd__release(1, &drive, &err)) << std::hex << err;
    EXPECT_NE(args("kdnotify").find("-j 61 -x -o complete -e 0 -s succeeded"), std::string::npos)
        << args("kdnotify");
    // kdtar ran only once the mount ended with 0, on the drive.
    EXPECT_NE(args("kdtar").find("-Xjob:61 "), std::string::npos) << args("kdtar");
    EXPECT_NE(args("kdtar").find(" -f vdrive1 "), std::string::npos) << args("kdtar");
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drive, &m, &err)) << std::hex << err;
    EXPECT_NE(m.rw_mode, QDV_MODE_UNKNOWN);
    EXPECT_NE(m.rw_mode, QDV_MODE_READ);
    EXPECT_EQ(std::string(m.volume_id).rfind("VOL00", 0), 0u) << m.volume_id;
    // kdexec's own words are in the job's transcript.
    const std::string said = transcript("61");
    EXPECT_NE(said.find("Transcript for job 61 running on "), std::string::npos) << said;
    EXPECT_NE(said.find("Info: volume in vdrive1 is usable for this operation.\n"),
              std::string::npos)
        << said;
}

// Volumes held by restart contexts: one protected for another job is
// given back and another loaded; the job's own is used.
TEST_F(KdexecAutomount, AProtectedVolumeServesOnlyItsOwnJob)
{
    ASSERT_EQ(rre__init(), RRE_VERSION);
    ASSERT_EQ(rj__init(), RJ_VERSION);
    ASSERT_EQ(dvx__init(), DVX_VERSION);
    struct Modules {
        ~Modules()
        {
            dvx__term();
            rj__term();
            rre__term();
        }
    } modules_of_test;
    const uu_uuid drive = drives[0]->header.uuid;
    auto mounted = [&] {
        qdv_mount_info m{};
        int e = 0;
        EXPECT_TRUE(qdv__read_mount_db(&drive, &m, &e)) << std::hex << e;
        return std::string(m.volume_id);
    };
    auto protect = [&](const std::string &vid, const char *job) {
        rre_context c{};
        std::snprintf(c.vid, sizeof c.vid, "%s", vid.c_str());
        std::snprintf(c.job_id, sizeof c.job_id, "%s", job);
        c.restartable = 1;
        int e = 0;
        EXPECT_TRUE(rre__set_context(&c, &e)) << std::hex << e;
        return c.uuid;
    };
    // Mounted for writing, the volume is checked where it is.
    catalog_knows("VOL001", "VT0001");
    Outcome r = kdexec(
        {"-a", "mountvolume", "-j", "0", "-y", "overwrite", "-v", "VOL001", "-d", "vdrive1"});
    ASSERT_EQ(r.status, 0) << r.output << "\nrobot:\n" << robot_log();
    const std::string first = mounted();
    ASSERT_FALSE(first.empty());

    // Another job's: refused with its two lines, another volume loaded.
    const uu_uuid other = protect(first, "other/5");
    r = kdexec({"-a", "mountvolume", "-j", "0", "-y", "append", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output << "\nrobot:\n" << robot_log();
    EXPECT_NE(r.output.find("Info: volume " + first +
                            " is unusable; it is protected for restartable backup\n"
                            "      job other/5.\n"),
              std::string::npos)
        << r.output;
    const std::string second = mounted();
    EXPECT_NE(second, first);
    EXPECT_FALSE(second.empty());
    int err = 0;
    ASSERT_TRUE(rre__delete_context(&other, &err)) << std::hex << err;

    // The job's own: used where it is.
    protect(second, "alice/9");
    backup_job_bin("alice/9");
    if (HasFatalFailure()) return;
    r = kdexec({"-a", "mountvolume", "-j", "alice/9", "-y", "append", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string said = r.output + transcript("alice/9");
    EXPECT_NE(said.find("Info: ignoring protected volume for this job.\n"), std::string::npos)
        << said;
    EXPECT_EQ(mounted(), second);
}

// A restart from readable checkpoint data: the count is raised in the job's
// bin file and the volume wanted is the one the context names, which is
// loaded for kdtar to position at the checkpoint.
TEST_F(KdexecAutomount, ARestartMountsTheVolumeOfItsCheckpoint)
{
    ASSERT_EQ(rre__init(), RRE_VERSION);
    ASSERT_EQ(rj__init(), RJ_VERSION);
    ASSERT_EQ(dvx__init(), DVX_VERSION);
    struct Modules {
        ~Modules()
        {
            dvx__term();
            rj__term();
            rre__term();
        }
    } modules_of_test;
    catalog_knows("VOL002", "VT0002");
    rre_context c{};
    std::strcpy(c.vid, "VOL002");
    std::strcpy(c.tag, "VT0002");
    std::strcpy(c.pos, "0:7:1");
    std::strcpy(c.job_id, "alice/30");
    c.restartable = 1;
    int err = 0;
    ASSERT_TRUE(rre__set_context(&c, &err)) << std::hex << err;
    backup_job_bin("alice/30", [&](rj_bu_data *bu) {
        bu->restart_uuid = c.uuid;
        bu->n_restarts = 1;
    });
    if (HasFatalFailure()) return;
    Outcome r =
        kdexec({"-a", "mountvolume", "-j", "alice/30", "-y", "append", "-d", "vdrive1", "-r"});
    const std::string said = r.output + transcript("alice/30");
    EXPECT_EQ(r.status, 0) << said << "\nrobot:\n" << robot_log();
    EXPECT_NE(said.find("(dmap) restarting job alice/30; kdtar will position to checkpoint at "
                        "0:7:1.\n"),
              std::string::npos)
        << said;
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_STREQ(m.volume_id, "VOL002");
    rj_job *back = nullptr;
    ASSERT_TRUE(dvx__read_job_bin("alice/30", 0, &back, &err)) << std::hex << err;
    const auto *bu = static_cast<const rj_bu_data *>(back->type_data);
    EXPECT_EQ(bu != nullptr ? bu->n_restarts : -1, 2);
    EXPECT_TRUE(bu != nullptr && uu__compare(&bu->restart_uuid, &c.uuid) == 0);
    rj__free(&back);
}

} // namespace
