// The end of a job's program at the real daemon: the scheduler hears the
// outcome through kdnotify, a mount step goes on, runs again without its
// restart data or fails the device, and the job leaves the journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "core/jobs/job_manager.h"
#include "core/media/device_manager.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdserviced/tests/support/svcd_devices_fixture.h"

namespace
{

// Each program appends its arguments to <name>.args and exits with the
// first line of <name>.exits, which it then drops (0 when none is left).
void install_programs(const std::string &bin)
{
    std::filesystem::create_directories(bin);
    for (const char *name : {"kdnotify", "kdexec", "kdmediamgr", "kddupvol"}) {
        const std::string path = bin + "/" + name;
        kd_test::write_file(path, "#!/bin/sh\n"
                                  "d=\"$KD_STANDIN_DIR\"; n=$(basename \"$0\")\n"
                                  "echo \"$@\" >> \"$d/$n.args\"\n"
                                  "code=$(head -n 1 \"$d/$n.exits\" 2>/dev/null)\n"
                                  "[ -f \"$d/$n.exits\" ] && sed -i 1d \"$d/$n.exits\"\n"
                                  "exit ${code:-0}\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
}

class KdservicedJobExits : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        install_job_programs();
    }
    void TearDown() override
    {
        rj__free_bulk();
        rj__term();
        ServicedProvenFixture::TearDown();
    }
    void install_job_programs() { install_programs(inst.root + "/bin"); }
    void exits(const char *program, const std::string &codes)
    {
        kd_test::write_file(dir / (std::string(program) + ".exits"), codes);
    }
    std::string args(const char *program) const
    {
        return kd_test::read_file(dir / (std::string(program) + ".args"));
    }
    // Waits for a kdnotify line holding what.
    bool notified(const std::string &what)
    {
        return wait_for([&] { return args("kdnotify").find(what) != std::string::npos; });
    }
    bool journal_empty() const
    {
        const std::string d = inst.temp + "/kdserviced.jobs";
        return std::filesystem::is_empty(d);
    }
    void send(rj_job *j)
    {
        int extra = -1, err = 0;
        EXPECT_TRUE(rj__send_job(shared, j, 0, &extra, &err)) << std::hex << err << log();
        rj__free(&j);
    }
    static rj_job *job(const char *id, int type)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err));
        j->id =
            static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(std::strlen(id)) + 1));
        std::strcpy(j->id, id);
        return j;
    }
    // A backup resumed from a restart context, holding the drive.
    rj_job *resumed_backup(const char *id)
    {
        rj_job *j = job(id, RJ_TYPE_BACKUP);
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        int err = 0;
        uu__from_string(&bu->restart_uuid, "99999999-8888-7777-6666-555555555555", &err);
        j->type_data = bu;
        EXPECT_TRUE(rj__add_resv(j, 1, &drive, 0, &err));
        return j;
    }
    std::string drive_text() const
    {
        char t[UU_STRING_SIZE] = "";
        uu__to_string(&drive, t);
        return t;
    }
    uu_uuid drive = [] {
        uu_uuid u{};
        int err = 0;
        uu__from_string(&u, "11111111-2222-3333-4444-555555555555", &err);
        return u;
    }();
};

// The media manager's exit decides the report: success, failure with its
// fail action, or the stop of the daemon reported as a kill.
TEST_F(KdservicedJobExits, TheProgramsExitIsReportedAndTheJobLeavesTheJournal)
{
    start_proven({"-d"}, {standin_env()});
    struct Case {
        const char *id;
        const char *exit;
        std::string report;
    } cases[] = {
        {"21", "0", "-j 21 -x -o complete -e 0 -s succeeded -a null"},
        {"22", "5", "-j 22 -x -o complete -e "},
        {"23", "13", "-j 23 -x -o kill -S 13"},
    };
    for (const Case &c : cases) {
        exits("kdmediamgr", std::string(c.exit) + "\n");
        send(job(c.id, RJ_TYPE_SCAN_CONTROL));
        ASSERT_TRUE(notified(c.report)) << c.id << "\n" << args("kdnotify") << log();
        EXPECT_TRUE(wait_for([&] { return journal_empty(); })) << c.id;
    }
    EXPECT_NE(args("kdnotify").find("-j 22 -x -o complete -e 20008F06 -s failed -a mediamgr"),
              std::string::npos)
        << args("kdnotify");
    EXPECT_TRUE(log_shows("Note: job 23 running in pid "));
}

// Insufficient data for a restart: the mount runs again without -r and the
// scheduler forgets the restart context; a stuck tape fails the device.
TEST_F(KdservicedJobExits, AMountGoesOnWithoutRestartDataOrFailsTheDevice)
{
    start_proven({"-d"}, {standin_env()});
    exits("kdexec", "72\n81\n");
    send(resumed_backup("31"));
    ASSERT_TRUE(notified("-j 31 -x -o dvxfail")) << args("kdnotify") << log();
    const std::string mounts = args("kdexec");
    const std::string first = "-a mountvolume -j 31 -y append -r -d " + drive_text();
    const std::string again = "-a mountvolume -j 31 -y append -d " + drive_text();
    EXPECT_EQ(mounts.find(first), 0u) << mounts;
    EXPECT_NE(mounts.find("\n" + again), std::string::npos) << mounts;
    const std::string notices = args("kdnotify");
    EXPECT_NE(notices.find("-j 31 -o setruuid -R 00000000-0000-0000-0000-000000000000"),
              std::string::npos)
        << notices;
    EXPECT_NE(notices.find("-a mount -d " + drive_text()), std::string::npos) << notices;
    EXPECT_TRUE(log_shows("rerunning mount without \"restart\" option"));
    EXPECT_TRUE(wait_for([&] { return journal_empty(); }));
}

// A duplication whose kddupvol ends with a device error (42) on a drive
// that failed four times before: the device leaves service until an
// operator acts, its count starts over, and the job is handed back.
class KdservicedDeviceErrors : public kd_test::ServicedDevicesFixture
{
  protected:
    void SetUp() override
    {
        ServicedDevicesFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        drive = make_device("drive0", [](qde_device *d) {
            d->flags = QDE_KIND_TAPE;
            d->in_service = 1;
        });
        install_programs(inst.root + "/bin");
    }
    void TearDown() override
    {
        rj__term();
        ServicedDevicesFixture::TearDown();
    }
    int count()
    {
        int v = -1, err = 0;
        EXPECT_TRUE(cvcf__dev_int_op(&drive, kConsecErrors, CVCF_DEV_INT_READ, &v, &err))
            << std::hex << err;
        return v;
    }
    static constexpr int kConsecErrors = 17;
    uu_uuid drive{};
};

TEST_F(KdservicedDeviceErrors, TheFifthConsecutiveErrorNeedsTheOperatorAndResetsTheCount)
{
    int four = 4, err = 0;
    ASSERT_TRUE(cvcf__dev_int_op(&drive, kConsecErrors, CVCF_DEV_INT_SET, &four, &err))
        << std::hex << err;
    start_proven({"-d"}, {standin_env()});
    kd_test::write_file(dir / "kddupvol.exits", "42\n");
    rj_job *j = nullptr;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_DUPLICATION, &j, &err));
    j->id = static_cast<char *>(mm__malloc("DVrj/job id", 3));
    std::strcpy(j->id, "41");
    ASSERT_TRUE(rj__add_resv(j, 1, &drive, 0, &err));
    int extra = -1;
    ASSERT_TRUE(rj__send_job(shared, j, 0, &extra, &err)) << std::hex << err << log();
    rj__free(&j);
    ASSERT_TRUE(wait_for([&] {
        return kd_test::read_file(dir / "kdnotify.args").find("-j 41 -x -o retry -r 0") !=
               std::string::npos;
    })) << kd_test::read_file(dir / "kdnotify.args")
        << log();
    EXPECT_EQ(kd_test::read_file(dir / "kdnotify.args").find("-o complete"), std::string::npos);
    EXPECT_TRUE(log_shows("increased device error counter for drive0 to 5")) << log();
    EXPECT_TRUE(log_shows("device error counter for drive0 now at limit; seeking help"));
    // The mounts ran before kddupvol: read, then write.
    EXPECT_EQ(kd_test::read_file(dir / "kdexec.args"),
              "-a mountvolume -j 41 -y read\n-a mountvolume -j 41 -y overwrite\n");
    // The count is reset once the job is handed back; this process's
    // cached copy of the device's database is dropped before each look.
    EXPECT_TRUE(wait_for([&] {
        int e = 0;
        return cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &e) && count() == 0;
    })) << count();
    // Out of service with no return time: until the operator acts.
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_DEVICE, &err)) << std::hex << err;
    qob_object *o = nullptr;
    ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_DEVICE, &drive, &o, &err)) << std::hex << err;
    const auto *d = reinterpret_cast<const qde_device *>(o);
    EXPECT_EQ(d->in_service, 0);
    EXPECT_NE(d->flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG, 0u);
    EXPECT_EQ(d->rts_time, 0u);
    qob__free(o);
}

// A backup sent as the scheduler sends it runs its steps in the daemon:
// the mount (kdexec), then kdtar with the job's files, then its completion
// reported through kdnotify. kdexec and kdtar are the component stand-in.
class KdservicedJobRun : public kd_test::ServicedDevicesFixture
{
  protected:
    void SetUp() override
    {
        ServicedDevicesFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        // This process reserves as the scheduler does.
        ASSERT_EQ(pr__init(), PR_VERSION);
        int err = 0;
        ASSERT_TRUE(pr__register_component(kSchedulerComponent, &err));
        drive = make_device("drive0", [](qde_device *d) {
            d->flags = QDE_KIND_TAPE;
            d->in_service = 1;
        });
        install_programs(inst.root + "/bin");
        for (const char *program : {"kdexec", "kdtar"}) {
            std::filesystem::remove(inst.root + "/bin/" + program);
            install_standin(program);
            kd_test::write_file(dir / (std::string(program) + ".job"), "0\n");
        }
        // What the mount leaves in the drive's mount database.
        qdv_mount_info info{};
        info.rw_mode = QDV_MODE_WRITE;
        info.file_no = 1;
        std::strcpy(info.volume_id, "VT0001");
        ASSERT_TRUE(qdv__write_mount_db(&drive, &info, &err)) << std::hex << err;
    }
    void TearDown() override
    {
        pr__term();
        qdv__term();
        rj__term();
        ServicedDevicesFixture::TearDown();
    }
    std::vector<std::string> words(const char *program) const
    {
        std::vector<std::string> w;
        const std::string text = kd_test::read_file(dir / (std::string(program) + ".args"));
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            w.push_back(text.substr(at, nl - at));
        return w;
    }
    static constexpr int kSchedulerComponent = 15;
    uu_uuid drive{};
};

TEST_F(KdservicedJobRun, ABackupMountsWritesAndCompletes)
{
    struct Case {
        const char *id;
        const char *kdtar_exit;
        std::string report;
    } cases[] = {
        {"51", "0", "-j 51 -x -o complete -e 0 -s succeeded -a null"},
        {"52", "2", "-j 52 -x -o complete -e 2000BD02 -s failed -a kdtar"},
        // Killed, not an exit of 137 ("kdtar status 137", 0x2000BD89, failed):
        // a backup aborted by a signal, tried again at once while the
        // device waits.
        {"53", "signal 9", "-j 53 -x -o retry -r 0"},
    };
    start_proven({"-d"}, {standin_env()});
    for (const Case &c : cases) {
        kd_test::write_file(dir / "kdtar.job", std::string(c.kdtar_exit) + "\n");
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &j, &err));
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", 3));
        std::strcpy(j->id, c.id);
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        cvu__init_str(&bu->dsx);
        cvu__append_to_str(&bu->dsx, "host:           client1\n\npath:           /srv\n");
        j->type_data = bu;
        // The drive reserved as the scheduler reserves it; the job takes
        // the reservation over.
        uint32_t cookie = 0;
        ASSERT_TRUE(qsd__reserve(1, &drive, &cookie, nullptr, &err)) << std::hex << err;
        char cookie_text[16];
        std::snprintf(cookie_text, sizeof cookie_text, "%X", static_cast<unsigned>(cookie));
        ASSERT_TRUE(rj__add_resv(j, 1, &drive, cookie, &err));
        int extra = -1;
        ASSERT_TRUE(rj__send_job(shared, j, 0, &extra, &err)) << std::hex << err << log();
        rj__free(&j);
        ASSERT_TRUE(wait_for([&] {
            const std::string notices = kd_test::read_file(dir / "kdnotify.args");
            const std::string job = "-j " + std::string(c.id) + " -x -o ";
            return notices.find(job + "complete") != std::string::npos ||
                   notices.find(job + "retry") != std::string::npos;
        })) << kd_test::read_file(dir / "kdnotify.args")
            << log();
        // The scheduler's own hold ends with the job.
        EXPECT_TRUE(qsd__release(1, &drive, &err)) << std::hex << err;
        const std::string notices = kd_test::read_file(dir / "kdnotify.args");
        EXPECT_NE(notices.find(c.report), std::string::npos) << notices;
        EXPECT_EQ(words("kdexec"),
                  (std::vector<std::string>{"kdexec", "-a", "mountvolume", "-j", c.id, "-y",
                                            "append", "-d", text(drive), "-c", cookie_text}));
        const std::vector<std::string> tar = words("kdtar");
        ASSERT_GE(tar.size(), 4u);
        EXPECT_EQ(tar[1], "-Xjob:" + std::string(c.id));
        EXPECT_EQ(tar.back(), "-zR");
        // The drive by its name with the cookie, the host, no family.
        for (const std::string &word :
             {std::string("drive0"), "-Xrescookie:0x" + std::string(cookie_text),
              std::string("client1")})
            EXPECT_EQ(std::count(tar.begin(), tar.end(), word), 1) << word;
        EXPECT_EQ(std::find_if(tar.begin(), tar.end(),
                               [](const std::string &w) { return w.rfind("fa:", 0) == 0; }),
                  tar.end());
        // The job's files are gone with it, and so is its journal entry.
        EXPECT_TRUE(
            wait_for([&] { return std::filesystem::is_empty(inst.temp + "/kdserviced.jobs"); }));
        for (const char *suffix : {".kdbdf", ".kdstat"})
            EXPECT_FALSE(kd_test::exists(inst.temp + "/" + c.id + suffix)) << suffix;
    }
    EXPECT_TRUE(log_shows("job 51 exited with 0/0")) << log();
}

} // namespace
