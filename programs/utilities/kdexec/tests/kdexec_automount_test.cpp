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
#include "core/testsupport/job_modules.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "core/media/device_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/media_family_objects.h"
#include "core/testsupport/volume_labels.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"
#include "programs/utilities/kdexec/kdexec.h"
#include "programs/utilities/kdexec/tests/kdexec_run.h"
#include "testsupport/outside_program.h"

namespace
{

// Where an image label stands: its file and the section of the image in
// it (a later section continues the image begun on volume previous).
struct Section {
    int file = 1, section = 1;
    std::string previous, image, family;
};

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
        if (hw_drive) {
            // The drive table's field 12 bit 0: the drive can encrypt.
            std::string zeros;
            for (int i = 0; i < 19; ++i)
                zeros += " 0";
            kd_test::write_file(
                inst.root + "/device/kd_drives",
                "version 8\n\"canned\" \"\" \"canned\" 99 0 0 0 0 0 0 0 0 6 0 0 1 0 1" + zeros +
                    "\n");
            drives[0]->flags |= RVD_FLAG_HW_ENCRYPT;
        }
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &drives[0]->header, nullptr, &err))
            << std::hex << err;
        // Media family F keeps its volumes a week.
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        families = true;
        ASSERT_TRUE(qmf__local_setup(&err)) << std::hex << err;
        ASSERT_NE(kd_test::Objects::create_object<qmf_family>(
                      QOB_TYPE_FAMILY, "F",
                      [](qmf_family *f) {
                          f->retain_unit = CVU_UNIT_DAY;
                          f->retain_count = 7;
                      },
                      nullptr),
                  nullptr);
        start_domain();
    }
    void TearDown() override
    {
        int err = 0;
        if (families) {
            qmf__local_teardown(&err);
            qmf__term();
        }
        if (modules) {
            rvd__term();
            qdv__term();
        }
        RobotFixture::TearDown();
    }
    bool modules = false, families = false;
    // Set before SetUp: vdrive1 can encrypt.
    bool hw_drive = false;

    // The label of volume id, in a block of block_size bytes, standing at.
    static std::vector<unsigned char> label_block(const std::string &id, int block_size = 32768,
                                                  const Section &at = Section())
    {
        kd_test::VolumeLabel l;
        l.version(10)
            .text(0, id)
            .text(128, at.previous)
            .text(645, at.image)
            .text(420, at.family)
            .octal(160, 12, at.file)
            .octal(172, 12, 1)
            .octal(184, 12, at.section)
            .octal(196, 12, 0x10000001)
            .octal(208, 12, 0x10000000 + 5000)
            .octal(268, 12, 0x10000000)
            .octal(408, 12, long(time(nullptr)) + 30 * 86400)
            .octal(452, 12, 0);
        return kd_test::label_tape_block(l, block_size);
    }
    // Rewrites cartridge barcode from its start: each file's blocks
    // followed by a filemark (no files: a blank tape).
    using Block = std::vector<unsigned char>;
    void write_tape(const std::string &barcode, const std::vector<std::vector<Block>> &files)
    {
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, barcode.c_str(), &err)) << err;
        const std::string raw = inst.root + "/vdrive1";
        int h = wst__open(&drives[0]->header.uuid, raw.c_str(), O_RDWR, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        wst_status st{};
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        wst__exec(h, WST_OP_ERASE, nullptr, 1, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        for (const auto &file : files) {
            for (const Block &block : file) {
                Block b = block;
                wst__exec(h, WST_OP_WRITE, b.data(), int(b.size()), 0, &st);
            }
            wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        }
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        wst__close(h, &err);
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    }
    void label_tape(const std::string &barcode, const std::string &id)
    {
        write_tape(barcode, {{label_block(id)}});
    }

    // The catalog knows the volume to read by its tag (and the time its
    // set was made); with image, a complete backup image is kept on it, in
    // the encryption state given.
    // Its oid in *oid when asked.
    void catalog_knows(const char *vid, const char *tag, int32_t created = 0, bool image = false,
                       int32_t *oid = nullptr, int32_t encryption = 0)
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
        std::memcpy(v.data() + QDB_VOL_VS_CREATE_TIME, &created, 4);
        EXPECT_TRUE(qdb__write_object(catalog, QDB_VOLUME, v.data(), int(v.size()), &err))
            << std::hex << err;
        int32_t written = 0;
        std::memcpy(&written, v.data(), 4);
        if (oid != nullptr) *oid = written;
        if (image) {
            std::vector<unsigned char> a(QDB_ARCHIVE_LEN, 0);
            const int32_t words[][2] = {{QDB_ARC_VOLUME, written},
                                        {QDB_ARC_FILE_NUMBER, 1},
                                        {QDB_ARC_FILE_SECTION, 1},
                                        {QDB_ARC_FLAGS, QDB__LAST_SECT_AF},
                                        {224, encryption}}; // the section's encryption state
            for (const auto &w : words)
                std::memcpy(a.data() + w[0], &w[1], 4);
            EXPECT_TRUE(qdb__write_object(catalog, QDB_ARCHIVE, a.data(), int(a.size()), &err))
                << std::hex << err;
        }
        qdb__disconnect_db_host(catalog, &err);
        qdb__term();
    }
    // The close time of the catalog's volume oid (-1 when it cannot be read).
    int32_t close_time(int32_t oid)
    {
        if (qdb__init() != QDB_VERSION) return -1;
        int err = 0, len = 0;
        int32_t when = -1;
        qdb_rhandle *catalog = nullptr;
        std::vector<unsigned char> v(QDB_VOLUME_LEN, 0);
        if (qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err)) {
            if (qdb__read_object(catalog, QDB_VOLUME, oid, v.data(), int(v.size()), &len, &err))
                std::memcpy(&when, v.data() + QDB_VOL_VS_CLOSE_TIME, 4);
            qdb__disconnect_db_host(catalog, &err);
        }
        qdb__term();
        return when;
    }
    std::string mounted_volume()
    {
        qdv_mount_info m{};
        int e = 0;
        EXPECT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &m, &e)) << std::hex << e;
        return m.volume_id;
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

    using Outcome = kd_test::KdexecOutcome;
    static Outcome kdexec(const std::vector<std::string> &args)
    {
        return kd_test::run_kdexec(args);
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
    // The mount asked the library through one session under the job's hold
    // on the drive: one robot daemon served it all, where a mount's check
    // that opened a session of its own, without that hold, was refused and
    // had a daemon started for nothing.
    size_t starts = 0;
    const std::string robot = robot_log();
    for (size_t at = robot.find("listening for requests on port"); at != std::string::npos;
         at = robot.find("listening for requests on port", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << robot;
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

    // A checkpoint on a volume the library cannot find: counted, but the
    // backup can no longer be restarted.
    rre_context lost{};
    std::strcpy(lost.vid, "VOL099");
    std::strcpy(lost.pos, "0:7:1");
    std::strcpy(lost.job_id, "alice/31");
    lost.restartable = 1;
    ASSERT_TRUE(rre__set_context(&lost, &err)) << std::hex << err;
    backup_job_bin("alice/31", [&](rj_bu_data *b) {
        b->restart_uuid = lost.uuid;
        b->n_restarts = 1;
    });
    if (HasFatalFailure()) return;
    r = kdexec({"-a", "mountvolume", "-j", "alice/31", "-y", "append", "-d", "vdrive1", "-r"});
    const std::string told = r.output + transcript("alice/31");
    EXPECT_EQ(r.status, 72) << told;
    EXPECT_NE(told.find("Volume ID VOL099 is needed to restart a backup.\n"), std::string::npos)
        << told;
    EXPECT_NE(told.find("Note: this indicates that the backup has become non-restartable.\n"),
              std::string::npos)
        << told;
    ASSERT_TRUE(dvx__read_job_bin("alice/31", 0, &back, &err)) << std::hex << err;
    bu = static_cast<const rj_bu_data *>(back->type_data);
    EXPECT_EQ(bu != nullptr ? bu->n_restarts : -1, 2);
    rj__free(&back);
}

// Appending: a volume the backup cannot go on is given back and the next
// one tried. VT0001, the first the library offers, is bad in each case:
// the image label after its first file is in a block beyond the media
// policy's largest; or its last file continues an image from VOLP01 whose
// section there the catalog keeps as complete, so the image on this one was
// never finished and a new volume is needed.
TEST_F(KdexecAutomount, AnAppendingJobDiscardsAVolumeItCannotWriteOn)
{
    const char *image = "5d1f2a7c-0b3e-4c6d-9e8f-102030405060";
    Section continued;
    continued.file = 2;
    continued.section = 2;
    continued.previous = "VOLP01";
    continued.image = image;
    const Block data(32768, 0x5a);
    const struct {
        const char *what;
        std::vector<std::vector<Block>> files;
        const char *dmap;
    } cases[] = {
        {"block too large",
         {{label_block("VOL001")}, {label_block("VOL001", 131072)}},
         "(dmap) pvfw failed with block-too-large; discarding this volume\n"},
        {"new volume",
         {{label_block("VOL001")}, {label_block("VOL001", 32768, continued), data}},
         "(dmap) pvfw needs new volume; discarding this volume\n"},
    };
    kd_test::JobModules modules_of_test;
    ASSERT_TRUE(modules_of_test.up());
    // The previous volume's section 1 of file 2: the same image, complete.
    int32_t previous = 0;
    catalog_knows("VOLP01", "PT0001", 0x10000000, false, &previous);
    if (HasFatalFailure()) return;
    {
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        int err = 0;
        qdb_rhandle *catalog = nullptr;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &catalog, &err))
            << std::hex << err;
        std::vector<unsigned char> a(QDB_ARCHIVE_LEN, 0);
        const int32_t words[][2] = {
            {QDB_ARC_VOLUME, previous}, {QDB_ARC_FILE_NUMBER, 2}, {QDB_ARC_FILE_SECTION, 1}};
        for (const auto &w : words)
            std::memcpy(a.data() + w[0], &w[1], 4);
        uu_uuid u{}, net{};
        ASSERT_TRUE(uu__from_string(&u, image, &err));
        uu__to_network(&u, &net);
        std::memcpy(a.data() + 120, &net, 16); // the image's uuid
        EXPECT_TRUE(qdb__write_object(catalog, QDB_ARCHIVE, a.data(), int(a.size()), &err))
            << std::hex << err;
        qdb__disconnect_db_host(catalog, &err);
        qdb__term();
    }
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_tape("VT0001", c.files);
        if (HasFatalFailure()) return;
        const std::string id = "alice/" + std::to_string(70 + n++);
        backup_job_bin(id.c_str());
        if (HasFatalFailure()) return;
        Outcome r = kdexec({"-a", "mountvolume", "-j", id, "-y", "append", "-d", "vdrive1"});
        const std::string said = r.output + transcript(id.c_str());
        EXPECT_EQ(r.status, 0) << said << "\nrobot:\n" << robot_log();
        EXPECT_NE(said.find(c.dmap), std::string::npos) << said;
        const std::string now = mounted_volume();
        EXPECT_NE(now, "VOL001") << said;
        EXPECT_EQ(now.rfind("VOL00", 0), 0u) << now << "\n" << said;
        r = kdexec({"-a", "unload", "-d", "vdrive1"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
}

// Closing a volume's write window stamps its close time in the catalog;
// a description without a volume closes nothing.
TEST_F(KdexecAutomount, ClosingTheWriteWindowStampsTheCatalog)
{
    int32_t oid = 0;
    catalog_knows("VOL004", "VT0004", 0x10000000, true, &oid);
    if (HasFatalFailure()) return;
    ASSERT_EQ(qdb__init(), QDB_VERSION);
    qdv_mount_info info{};
    EXPECT_EQ(exec__close_write_window(&info), 0);
    info.vol_oid = oid;
    const int32_t before = int32_t(time(nullptr));
    EXPECT_EQ(exec__close_write_window(&info), 1);
    qdb__term();
    const int32_t closed = close_time(oid);
    EXPECT_GE(closed, before);
    EXPECT_LE(closed, int32_t(time(nullptr)));
}

// A duplication's copy must have room for all of the source volume's data:
// these cartridges' sizes are unknown, so none is taken until the testing
// policy suppresses the check.
TEST_F(KdexecAutomount, ADuplicationCopyNeedsRoomForTheSourceVolume)
{
    kd_test::JobModules modules_of_test;
    ASSERT_TRUE(modules_of_test.up());
    int32_t original = 0;
    catalog_knows("ORIG01", "OT0001", 0x10000000, true, &original);
    if (HasFatalFailure()) return;
    auto duplication = [&](const char *id) {
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_DUPLICATION, &j, &err));
        j->id = tx__malloc_and_copy("DVrj/job id", id);
        int user = 0;
        rj__decode_jobid(j->id, &user, j->seq, &err);
        if (j->type_data == nullptr)
            j->type_data = mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data));
        auto *dp = static_cast<rj_dp_data *>(j->type_data);
        dp->volume_oid = original;
        dp->data_size = 3u << 20;
        char path[1024] = "";
        const bool written = dvx__write_job_bin(j, path, sizeof path, &err);
        rj__free(&j);
        ASSERT_TRUE(written) << std::hex << err;
    };
    duplication("alice/80");
    if (HasFatalFailure()) return;
    Outcome r = kdexec({"-a", "mountvolume", "-j", "alice/80", "-y", "overwrite", "-f", "(null)",
                        "-d", "vdrive1"});
    std::string said = r.output + transcript("alice/80");
    EXPECT_EQ(r.status, 80) << said;
    EXPECT_NE(said.find("A volume is needed to perform a duplication.\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("Transcript for job"), std::string::npos) << said;

    kd_test::write_file(inst.admin + "/config/default/testing",
                        class_line("skip dup capacity check", "on"));
    duplication("alice/81");
    if (HasFatalFailure()) return;
    r = kdexec({"-a", "mountvolume", "-j", "alice/81", "-y", "overwrite", "-f", "(null)", "-d",
                "vdrive1"});
    said = r.output + transcript("alice/81");
    EXPECT_EQ(r.status, 0) << said << "\nrobot:\n" << robot_log();
    EXPECT_NE(said.find("Info: suppressing capacity check for target media\n"), std::string::npos)
        << said;
    EXPECT_EQ(mounted_volume().rfind("VOL00", 0), 0u) << said;
}

// A restore asks for its volume in the set its image was written to: the
// catalog's VOL003 of another set is not loaded.
TEST_F(KdexecAutomount, ARestoreAsksForTheSetOfItsImage)
{
    kd_test::JobModules modules_of_test;
    ASSERT_TRUE(modules_of_test.up());
    catalog_knows("VOL003", "VT0003", 0x10000000);
    if (HasFatalFailure()) return;
    const struct {
        const char *id;
        uint32_t set;
        int status;
    } cases[] = {{"alice/90", 0x10000001, 80}, {"alice/91", 0x10000000, 0}};
    for (const auto &c : cases) {
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_RESTORE, &j, &err));
        j->id = tx__malloc_and_copy("DVrj/job id", c.id);
        int user = 0;
        rj__decode_jobid(j->id, &user, j->seq, &err);
        if (j->type_data == nullptr)
            j->type_data = mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data));
        static_cast<rj_re_data *>(j->type_data)->volset_create = c.set;
        char path[1024] = "";
        const bool written = dvx__write_job_bin(j, path, sizeof path, &err);
        rj__free(&j);
        ASSERT_TRUE(written) << std::hex << err;
        Outcome r = kdexec(
            {"-a", "mountvolume", "-j", c.id, "-y", "read", "-v", "VOL003", "-d", "vdrive1"});
        const std::string said = r.output + transcript(c.id);
        EXPECT_EQ(r.status, c.status) << c.id << "\n" << said << "\nrobot:\n" << robot_log();
        EXPECT_EQ(mounted_volume(), c.status == 0 ? "VOL003" : "") << said;
    }
}

// The whole mount as the service daemon asks for it: an empty drive takes a
// tape of the job's family through the robot daemon that kdserviced starts,
// which ends again once kdexec is done; the job's transcript tells it.
TEST_F(KdexecAutomount, AnEmptyDriveTakesATapeOfTheFamily)
{
    kd_test::JobModules modules_of_test;
    ASSERT_TRUE(modules_of_test.up());
    Section of_f;
    of_f.family = "F";
    for (int i = 1; i <= 4 && !HasFatalFailure(); ++i)
        write_tape("VT000" + std::to_string(i),
                   {{label_block("VOL00" + std::to_string(i), 32768, of_f)}});
    backup_job_bin("alice/100");
    if (HasFatalFailure()) return;
    Outcome r = kdexec(
        {"-a", "mountvolume", "-j", "alice/100", "-y", "append", "-f", "F", "-d", "vdrive1"});
    const std::string said = transcript("alice/100");
    EXPECT_EQ(r.status, 0) << r.output << said << "\nrobot:\n" << robot_log();
    EXPECT_NE(said.find(std::string(70, '_') + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Transcript for job alice/100 running on "), std::string::npos) << said;
    EXPECT_NE(said.find("Info: volume in vdrive1 is usable for this operation.\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(mounted_volume().rfind("VOL00", 0), 0u) << said;
    EXPECT_TRUE(within([&] { return !rock_exists(); }, 60000)) << robot_log();
}

class KdexecEncryptingDrive : public KdexecAutomount
{
  protected:
    KdexecEncryptingDrive() { hw_drive = true; }
};

// A copy of a hardware-encrypted original on a drive that can encrypt must
// go to a tape that takes hardware encryption: none of these cartridges
// does, so none is loaded; the copy of a software-encrypted one is.
TEST_F(KdexecEncryptingDrive, ACopyOfAHardwareEncryptedVolumeNeedsAnEncryptableTape)
{
    kd_test::JobModules modules_of_test;
    ASSERT_TRUE(modules_of_test.up());
    kd_test::write_file(inst.admin + "/config/default/testing",
                        class_line("skip dup capacity check", "on"));
    int32_t hardware = 0, software = 0;
    catalog_knows("HWO001", "HT0001", 0x10000000, true, &hardware, QSE_STATE_HARDWARE);
    catalog_knows("SWO001", "ST0001", 0x10000000, true, &software, QSE_STATE_SOFTWARE_TAPE);
    if (HasFatalFailure()) return;
    const struct {
        const char *id;
        int32_t original;
        int status;
    } cases[] = {{"alice/85", hardware, 80}, {"alice/86", software, 0}};
    for (const auto &c : cases) {
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_DUPLICATION, &j, &err));
        j->id = tx__malloc_and_copy("DVrj/job id", c.id);
        int user = 0;
        rj__decode_jobid(j->id, &user, j->seq, &err);
        if (j->type_data == nullptr)
            j->type_data = mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data));
        static_cast<rj_dp_data *>(j->type_data)->volume_oid = c.original;
        char path[1024] = "";
        const bool written = dvx__write_job_bin(j, path, sizeof path, &err);
        rj__free(&j);
        ASSERT_TRUE(written) << std::hex << err;
        Outcome r = kdexec(
            {"-a", "mountvolume", "-j", c.id, "-y", "overwrite", "-f", "(null)", "-d", "vdrive1"});
        const std::string said = r.output + transcript(c.id);
        EXPECT_EQ(r.status, c.status) << c.id << "\n" << said << "\nrobot:\n" << robot_log();
        EXPECT_EQ(said.find("must have encryptable hardware"), std::string::npos) << said;
        if (c.status != 0) {
            EXPECT_NE(said.find("A volume is needed to perform a duplication.\n"),
                      std::string::npos)
                << said;
        }
    }
}

} // namespace
