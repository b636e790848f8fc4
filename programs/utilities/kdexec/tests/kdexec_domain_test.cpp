// kdexec against the real service daemon: the start-up's failures, the
// short actions and the mount check's first answers.
#include "programs/utilities/kdexec/tests/kdexec_fixture.h"

#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/objects/encryption_codes.h"
#include "programs/utilities/kdexec/kdexec.h"
#include "core/objects/object_store.h"
#include "core/messaging/message_output.h"
#include "platform/text/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace
{

using kd_test::Kdexec;

// Adds three devices that cannot be used, each for a different reason, to the installation of the
// base fixture and then starts it. The tests tell the reasons apart by kdexec's status and text:
// 80 for "offline", 82 for "lonely" and "faraway".
class KdexecDomain : public Kdexec
{
  protected:
    void SetUp() override
    {
        Kdexec::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function, so without this
        // check the set-up would go on with an installation that is not there.
        if (HasFatalFailure()) return;
        // A device out of service, one with no attachment, one reached only
        // through a host out of service.
        ASSERT_NE(kd_test::attached_device(me, "offline", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL,
                                           root + "/offline", nullptr, 0,
                                           [](qde_device *d) { d->in_service = 0; }),
                  nullptr);
        // Made with create_object and not attached_device, so that no host leads to it; both
        // address fields are -1 for the same reason.
        ASSERT_NE(create_object<qde_device>(
                      QOB_TYPE_DEVICE, "lonely",
                      [](qde_device *d) {
                          d->zantu_port = d->zan_id = -1;
                          d->flags = QDE_KIND_TAPE;
                          d->in_service = 1;
                      },
                      nullptr),
                  nullptr);
        // The host has to exist before "faraway", whose attachment is made with the host's uuid.
        // The device itself is not put out of service: only the way to it is.
        qho_host *far = create_object<qho_host>(
            QOB_TYPE_HOST, "far",
            [](qho_host *h) {
                h->in_service = 0;
                h->access_mode = QHO_ACCESS_KD;
                h->preferred_index = QHO_PNI_NONE;
            },
            nullptr);
        ASSERT_NE(far, nullptr);
        ASSERT_NE(kd_test::attached_device(far->header.uuid, "faraway", QDE_KIND_TAPE,
                                           "/dev/nst9", nullptr, 0),
                  nullptr);
        // Last, after the objects are in place.
        start();
    }
};

TEST_F(KdexecDomain, StartUpAndShortActionsEndWithTheirStatus)
{
    // Texts that end in " - " stop where the reason for the failure would follow, which is not
    // pinned down. Where the text is empty, the status alone decides. Job "0" has no bin file here
    // and still gets as far as the device check, while "../x/1" ends at the reading of its file
    // with 68.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"-a", "checkdevice", "-d", "nosuch"}, 69, "Error: can't fetch device nosuch info - "},
        {{"-a", "mountvolume", "-d", "vdrive1"}, 65, "Error: -y <vtype> missing.\n"},
        {{"-a", "mountvolume", "-y", "read"}, 65, "Error: -d <device> missing.\n"},
        {{"-a", "mountvolume", "-j", "0", "-y", "read", "-d", "offline"}, 80,
         "Error: device offline is not in service.\n"},
        {{"-a", "mountvolume", "-j", "../x/1", "-y", "read", "-d", "vdrive1"}, 68,
         "Error: can't read job ../x/1 temp b/s file - "},
        {{"-a", "cleanuprestart"}, 71, "Error: can't connect to schedule daemon - "},
        {{"-a", "unload", "-d", "vlib"}, 0, ""},
        // This installation has no robot daemon to start.
        {{"-a", "unload", "-d", "vdrive1", "-c", "1f"}, 97, ""},
        {{"-a", "checkdevice", "-d", "lonely"}, 82, ""},
        {{"-a", "checkdevice", "-d", "faraway"}, 82,
         "Host far is not in service for device faraway\n"},
        {{"-a", "checkdevice", "-d", "vdrive1"}, 0, "Device vdrive1 accessible via host me\n"},
    };
    for (const auto &c : cases) {
        std::string words;
        for (const auto &a : c.args)
            words += a + " ";
        const Run r = exec(c.args);
        EXPECT_EQ(r.status, c.status) << words << "\n" << r.output;
        EXPECT_TRUE(has(r, c.text)) << words << "\n" << r.output;
    }
}

// The job's messages go to its transcript, which opens with the header.
TEST_F(KdexecDomain, AJobIsReadFromItsBinFile)
{
    // No bin file was written for alice/404. That the message is in the transcript all the same
    // shows that the transcript is set up before the job is read.
    Run r = exec({"-a", "mountvolume", "-j", "alice/404", "-y", "read", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 68) << r.output;
    EXPECT_NE(transcript("alice/404").find("Error: can't read job alice/404 temp b/s file - "),
              std::string::npos)
        << transcript("alice/404");

    job_file(RJ_TYPE_BACKUP, "alice/12");
    // The device out of service ends the run early, at 80, but only after the bin file has been
    // read and the transcript opened.
    r = exec({"-a", "mountvolume", "-j", "alice/12", "-y", "read", "-d", "offline"});
    EXPECT_EQ(r.status, 80) << r.output;
    const std::string t = transcript("alice/12");
    // The header's rule is a line of at least seventy underscores.
    EXPECT_NE(t.find(std::string(70, '_')), std::string::npos) << t;
    EXPECT_NE(t.find("Transcript for job alice/12 running on "), std::string::npos) << t;
    EXPECT_NE(t.find("Error: device offline is not in service.\n"), std::string::npos) << t;
}

// A restart needs checkpoint data; unreadable data make the job a plain
// one again in its bin file. (Read use: the restart state does not depend
// on the use, and reading asks for no protected-volume list.)
TEST_F(KdexecDomain, ARestartNeedsCheckpointData)
{
    // Without a fill function the backup data stay as job_file allocated them, with no restart
    // uuid set; -r then finds nothing to restart from.
    job_file(RJ_TYPE_BACKUP, "alice/20");
    Run r = exec({"-a", "mountvolume", "-j", "alice/20", "-y", "read", "-d", "vdrive1", "-r"});
    EXPECT_EQ(r.status, 72) << r.output;
    EXPECT_NE(transcript("alice/20").find("Error: though a restart request was made, job "
                                          "alice/20 has no checkpoint data.\n"),
              std::string::npos)
        << transcript("alice/20");

    // The uuid is a fresh one for which no checkpoint data were ever written, so the job claims a
    // checkpoint that cannot be read. The count of 3 is there to be seen going back to 0.
    job_file(RJ_TYPE_BACKUP, "alice/21", [](rj_job *j) {
        auto *bu = static_cast<rj_bu_data *>(j->type_data);
        int err = 0;
        uu__create(&bu->restart_uuid, &err);
        bu->n_restarts = 3;
    });
    r = exec({"-a", "mountvolume", "-j", "alice/21", "-y", "read", "-d", "vdrive1", "-r"});
    EXPECT_EQ(r.status, 72) << r.output;
    EXPECT_NE(transcript("alice/21").find("Error: job alice/21 checkpoint data are unreadable - "),
              std::string::npos)
        << transcript("alice/21");
    // Read again from the bin file, because the job that job_file returned still holds the old
    // uuid and count in this process. The fixture keeps the pointer and frees it in TearDown.
    rj_job *back = read_job("alice/21");
    ASSERT_NE(back, nullptr);
    auto *bu = static_cast<rj_bu_data *>(back->type_data);
    ASSERT_NE(bu, nullptr);
    EXPECT_EQ(uu__compare(&bu->restart_uuid, &uu__nil), 0);
    EXPECT_EQ(bu->n_restarts, 0);
}

// A drive without automount reports what it holds and goes no further.
TEST_F(KdexecDomain, WithoutAutomountAnEmptyDriveIsUnusable)
{
    // The job is sound and the drive in service, so the run gets past the checks that end in 68
    // and in the "not in service" message. It ends in 80 as well, which is why the transcript is
    // searched for the automount line.
    job_file(RJ_TYPE_RESTORE, "alice/30");
    const Run r = exec({"-a", "mountvolume", "-j", "alice/30", "-y", "read", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 80) << r.output;
    EXPECT_NE(transcript("alice/30").find("Info: automount mode is disabled for vdrive1.\n"),
              std::string::npos)
        << transcript("alice/30");
}

// The output hook is a plain function with no argument for the caller's own data, so capture and
// the test share the text through this static. It outlives a case and has to be cleared before
// each one.
std::string &captured()
{
    static std::string text;
    return text;
}

// Puts the level in front of each message, not of each line. An expected text with "6:" on every
// line therefore also says that every line was sent by a call of its own. vsnprintf cuts a message
// at 2047 characters.
void capture(int level, const char *format, va_list args)
{
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    captured() += std::to_string(level) + ":" + line;
}

// The explanation names the library, the drive, the job and what was
// needed; a restart and a restore say so.
TEST_F(KdexecDomain, AnUnusableDriveIsExplained)
{
    // This test calls exec__explain_unusable in its own process and does not run the program, so
    // it fetches the drive and fills the run by hand.
    int err = 0;
    qob_object *drive = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "vdrive1", &drive, &err)) << std::hex << err;
    // The job belongs to the fixture, which frees it in TearDown; the drive fetched above is freed
    // at the end of this test.
    rj_job *job = job_file(RJ_TYPE_BACKUP, "alice/40");
    // Arrays and not literals, since the fields of the run take pointers to writable characters.
    char id[] = "alice/40", family[] = "F", vid[] = "VT0003";
    // The job is a backup in every case. What the text calls the work follows the use and the
    // restart: the same reason and volume give "restart a backup" for an append from a checkpoint
    // and "perform a restore" for a read. The last case blames the drive, where the others say
    // that no volume was found.
    const struct {
        int use;
        int restart;
        int reason;
        char *volume;
        const char *text;
    } cases[] = {
        {EXEC_USE_APPEND, EXEC_RESTART_NONE, QDV_ERR_NO_USABLE_VOLUME, nullptr,
         "6:---\n"
         "6:No volume could be found in vlib (for drive vdrive1) to use for job alice/40.\n"
         "6:A volume usable for media family F is needed to perform a backup.\n"},
        {EXEC_USE_APPEND, EXEC_RESTART_FROM_CHECKPOINT, QDV_ERR_CRITERIA, vid,
         "6:---\n"
         "6:No volume could be found in vlib (for drive vdrive1) to use for job alice/40.\n"
         "6:Volume ID VT0003 is needed to restart a backup.\n"},
        {EXEC_USE_READ, EXEC_RESTART_NONE, QDV_ERR_CRITERIA, vid,
         "6:---\n"
         "6:No volume could be found in vlib (for drive vdrive1) to use for job alice/40.\n"
         "6:Volume ID VT0003 is needed to perform a restore.\n"},
        {EXEC_USE_APPEND, EXEC_RESTART_NONE, QDV_ERR_NEED_NEXT_VOL, nullptr,
         "6:---\n"
         "6:No volume could be found in vlib (for drive vdrive1) to use for job alice/40.\n"
         "6:A volume is needed to perform a backup.  The next volume of this\n"
         "6:set is desired, but any volume to which family F data may\n"
         "6:be written is acceptable.\n"},
        {EXEC_USE_APPEND, EXEC_RESTART_NONE, QDV_ERR_NOT_IN_SERVICE, nullptr,
         "6:---\n"
         "6:Drive vdrive1 (DTE 1 in library vlib) is not usable for job alice/40.\n"
         "6:The problem using vdrive1 and the volume it contains, if any, is\n"
         "6:device is not in service (KD device mgr)\n"},
    };
    for (const auto &c : cases) {
        // Value-initialised, so that the fields not set below are zero or null.
        exec_run run{};
        run.job_id = id;
        run.job = job;
        run.device = reinterpret_cast<qde_device *>(drive);
        run.use = c.use;
        run.restart = c.restart;
        run.family = family;
        run.volume_id = c.volume;
        captured().clear();
        // The hook is in place for this one call only; output from the rest of the loop does not
        // get into the captured text.
        cvtermio_set_vprintf_func(capture);
        exec__explain_unusable(&run, c.reason, nullptr);
        cvtermio_set_vprintf_func(nullptr);
        EXPECT_EQ(captured(), c.text) << std::hex << c.reason;
    }
    qob__free(drive);
}

// A duplication that overwrites its copy must keep the source volume's hardware
// encryption: a drive that cannot encrypt is refused before any tape is
// asked for. The catalog holds the source volumes; vdrive1 cannot encrypt and
// has automount off, so a job that passes the check stops there.
TEST_F(KdexecDomain, ADuplicationOfAHardwareEncryptedVolumeNeedsADriveThatEncrypts)
{
    ASSERT_EQ(qdb__init(), QDB_VERSION);
    // A failing ASSERT leaves the test at once; the destructor then still disconnects and ends the
    // module, in that order. The handle is null when the connection was not made.
    struct Catalog {
        qdb_rhandle *h = nullptr;
        ~Catalog()
        {
            int e = 0;
            if (h != nullptr) qdb__disconnect_db_host(h, &e);
            qdb__term();
        }
    } catalog;
    int err = 0;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog.h, &err))
        << std::hex << err;
    // Records are plain bytes addressed by offset; memcpy stores the word without asking for
    // alignment.
    auto put = [](std::vector<unsigned char> &r, int at, int32_t w) { std::memcpy(&r[at], &w, 4); };
    auto volume = [&](const char *vid, int32_t original) {
        std::vector<unsigned char> v(QDB_VOLUME_LEN, 0);
        std::strcpy(reinterpret_cast<char *>(&v[QDB_VOL_VOLUME_ID]), vid);
        std::strcpy(reinterpret_cast<char *>(&v[QDB_VOL_VOLUME_TAG]), vid);
        v[QDB_VOL_STATE] = QDB_VS_KNOWN;
        put(v, 336, original); // the source volume a duplicate copies
        EXPECT_TRUE(qdb__write_object(catalog.h, QDB_VOLUME, v.data(), int(v.size()), &err))
            << std::hex << err;
        // After the write the record's first four bytes hold its OID. It is read from there
        // because the sections and the duplicate refer to the volume by that number.
        int32_t oid = 0;
        std::memcpy(&oid, v.data(), 4);
        return oid;
    };
    // A section is tied to its volume by the OID in group. The file number keeps two sections of
    // one volume apart, as both have section number 1.
    auto section = [&](int32_t group, int file, int32_t encryption) {
        std::vector<unsigned char> a(QDB_ARCHIVE_LEN, 0);
        put(a, QDB_ARC_VOLUME, group);
        put(a, QDB_ARC_FILE_NUMBER, file);
        put(a, QDB_ARC_FILE_SECTION, 1);
        put(a, 224, encryption); // the section's encryption state
        EXPECT_TRUE(qdb__write_object(catalog.h, QDB_ARCHIVE, a.data(), int(a.size()), &err))
            << std::hex << err;
    };
    // The first section is not encrypted and only the second used hardware, so a check that
    // stopped at the first would let the job pass.
    const int32_t hardware = volume("HW0001", 0);
    section(hardware, 1, QSE_STATE_OFF);
    section(hardware, 2, QSE_STATE_TRANSIENT_HARDWARE);
    // No sections are written for the copy itself; they can be found only by way of its original.
    const int32_t copy = volume("HW0002", hardware);
    // Encrypted, but in states that ask nothing of the drive: neither of the two may be taken for
    // hardware encryption.
    const int32_t software = volume("SW0001", 0);
    section(software, 1, QSE_STATE_SOFTWARE_TAPE);
    section(software, 2, QSE_STATE_ON);
    const int32_t empty = volume("NO0001", 0);

    const char *refused = "Error: must have encryptable hardware.  Please restrict to a drive "
                          "which supports hardware encryption\n";
    const char *passed = "Info: automount mode is disabled for vdrive1.\n";
    // A refused job and one that passes the check both end in 80, so the status cannot tell them
    // apart and the text has to. 70 is kept for a catalog that gives no answer: a volume without
    // sections, or an OID that is not there.
    const struct {
        const char *use;
        int32_t original;
        int status;
        const char *text;
    } cases[] = {
        {"overwrite", hardware, 80, refused},
        // A duplicate's sections are kept under its original.
        {"overwrite", copy, 80, refused},
        {"overwrite", software, 80, passed},
        // Reading the source volume needs nothing of the drive.
        {"read", hardware, 80, passed},
        {"overwrite", empty, 70, "Error: cannot find any backup sections - "},
        {"overwrite", 9999, 70, "Error: volume OID 9999 not found - "},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets its own job, alice/50 to alice/55, so no transcript holds the words of an
        // earlier case.
        const std::string id = "alice/" + std::to_string(50 + n++);
        job_file(RJ_TYPE_DUPLICATION, id, [&](rj_job *j) {
            // job_file allocates type data for backups only. The OID must be set in this function,
            // which runs before the bin file is written.
            if (j->type_data == nullptr)
                j->type_data = mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data));
            static_cast<rj_dp_data *>(j->type_data)->volume_oid = c.original;
        });
        const Run r = exec({"-a", "mountvolume", "-j", id, "-y", c.use, "-d", "vdrive1"});
        // Searched together, so the test does not depend on which of the two a message went to.
        const std::string said = r.output + transcript(id);
        EXPECT_EQ(r.status, c.status) << c.use << " " << c.original << "\n" << said;
        EXPECT_NE(said.find(c.text), std::string::npos) << c.use << " " << c.original << "\n"
                                                       << said;
        // Compares pointers, which is enough here because the refused cases hold this very
        // pointer.
        if (c.text != refused) {
            EXPECT_EQ(said.find(refused), std::string::npos) << said;
        }
    }
}

// A job whose transcript cannot be opened (a directory stands in its
// place) is not run: the failure goes to dvexec.log in the temp directory.
TEST_F(KdexecDomain, BackgroundIoThatCannotBeSetUpIsLoggedAside)
{
    job_file(RJ_TYPE_BACKUP, "alice/60");
    char path[1100] = "";
    int err = 0;
    // The name is built as for a new transcript. mkdir makes only the last part of a path, so the
    // directory above has to exist by then.
    ASSERT_TRUE(
        cvcf__build_name(CVCF_NK_TRANSCRIPT, "alice/60", path, sizeof path, CVCF_CREATE, &err))
        << std::hex << err;
    ASSERT_EQ(mkdir(path, 0700), 0) << path;
    const Run r = exec({"-a", "mountvolume", "-j", "alice/60", "-y", "read", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 67) << r.output;
    EXPECT_TRUE(has(r, "Error: can't setup background I/O - ")) << r.output;
    char dir[1024] = "";
    ASSERT_TRUE(cvcf__local_tmp_dir(dir, sizeof dir, &err)) << std::hex << err;
    // The log is the one exec__log_line writes. The text searched for begins with a space and
    // leaves open what the line has in front of it.
    const std::string log = kd_test::read_file(std::string(dir) + "/dvexec.log");
    EXPECT_NE(log.find(" dvexec error: can't setup background I/O for job alice/60 - "),
              std::string::npos)
        << log;
}

// A tape mounted for reading cannot serve a backup on a drive without
// automount: kdexec says so and leaves it mounted.
TEST_F(KdexecDomain, AReadMountIsNotTurnedToWritingWithoutAutomount)
{
    // The mount asks the library for the cartridge's barcode.
    ASSERT_EQ(qdv__init(), QDV_VERSION);
    ASSERT_EQ(qlm__init(), QLM_VERSION);
    // Ends the modules in the reverse order of their start, also when an ASSERT below leaves the
    // test early.
    struct Modules {
        ~Modules()
        {
            int e = 0;
            qlm__term(&e);
            qdv__term();
        }
    } modules;
    int err = 0;
    qob_object *drive = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "vdrive1", &drive, &err)) << std::hex << err;
    // The host starts out null and may be filled in by the mount, hence the check before it is
    // freed.
    qnp_device_ref ref{nullptr, reinterpret_cast<qde_device *>(drive), nullptr};
    int handle = -1, unmounted = 0, written = 0;
    qdv_mount_info info{};
    // Kept and asserted only further down: an ASSERT here would leave with the handle open and the
    // drive and host not freed. Closing the handle does not undo the mount, which kdexec still
    // finds.
    const bool mounted =
        qdv__mount(&ref, QDV_MODE_READ, 0, &handle, &info, &unmounted, &written, &err) != 0;
    if (handle >= 0) wst__close(handle, &err);
    if (ref.host != nullptr) qob__free(reinterpret_cast<qob_object *>(ref.host));
    // Copied before the drive is freed, since the mount record is looked up by it after the run.
    const uu_uuid id = drive->uuid;
    qob__free(drive);
    ASSERT_TRUE(mounted) << std::hex << err;

    // Job "0" has its messages in the program's output, so no transcript is read here.
    const Run r = exec({"-a", "mountvolume", "-j", "0", "-y", "append", "-d", "vdrive1"});
    EXPECT_EQ(r.status, 80) << r.output;
    EXPECT_TRUE(has(r, "Info: volume in vdrive1 mounted for read, write required,\n"
                       "      but automount is disabled.\n"))
        << r.output;
    // The message alone would not show that the tape was left as it was; the mount record, still
    // in read mode, does.
    qdv_mount_info now{};
    ASSERT_TRUE(qdv__read_mount_db(&id, &now, &err)) << std::hex << err;
    EXPECT_EQ(now.rw_mode, QDV_MODE_READ);
}

} // namespace
