// A restartable backup by the real program, run as a job the way the
// scheduler runs it: the job is sent to this host's kdserviced, which runs
// its mount step (a script here), then kdtar with the job's command line,
// and reports its end through kdnotify (a script noting its words). The
// filer's data service (a NetApp identity with the restartable-backup
// extension) streams a tree to kdndmpd's mover in front of a virtual tape,
// and the tape fails one write once past a given byte of the image. The
// job's restart context then lets the job sent again finish the image from
// its last checkpoint, and the image restores to the tree it was made of.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <chrono>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/media/device_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"

namespace
{

constexpr const char *kJob = "operator/1";
// Windows of 256 KiB; the tape fails once, at the record that would take
// the image past 1 MiB + 64 KiB (records of 64 KiB after the label's
// block): a checkpoint or more have been taken by then.
constexpr uint64_t kFailAfter = (1u << 20) + (1u << 16);
constexpr uint32_t kFailBlock = kFailAfter / (1u << 16) + 1;
constexpr int kSchedulerComponent = 15;
constexpr int kDeviceKind = 1;

class KdtarRestart : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree, dest, notes, scheduler_out;
    cvd_bhandle *shared = nullptr;
    uu_uuid drive{};
    bool modules = false;

    void SetUp() override
    {
        // The scheduler that the daemon starts keeps the restart context the
        // backup binds to it; it notes what it is sent.
        const std::string jobs = work.path() + "/jobs";
        kd_test::write_file(jobs, std::string(kJob) + " " + std::to_string(RJ_TYPE_BACKUP) + " " +
                                      std::to_string(RJ_STATE_RUNNING) + "\n");
        scheduler_out = work.path() + "/scheduler.out";
        scheduler_words = {"jobs", "jobs-table=" + jobs, "component-out=" + scheduler_out};
        // The context the filer makes for the backup is listed as its own.
        filer_words = {"contexts=ctx-1:1700000000:0"};
        // The job's kdtar reaches the daemon that starts it as its host's
        // and as the administrative server.
        serviced.map_own_port({kAdminIp});
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        // The daemon hands its jobs' kdtar the policy as it read it at its
        // start: checkpoints every 256 KiB, the options of the test, the
        // drive standing alone.
        kd_test::write_file(admin + "/config/default/operations",
                            std::string("full checkpoint frequency:   256 KB\n"
                                        "scheduler backup options:    ") +
                                backup_words() + " -Xsa_drive\n");
        route_daemon_programs_to_ndmpd();
        if (HasFatalFailure()) return;
        fail_tape_write_at(kFailBlock);

        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        const std::string top = tree + "/top";
        ASSERT_EQ(sh("mkdir -p " + top + "/one " + top + "/two/deep " + dest), 0);
        int n = 0;
        for (const char *dir : {"/one", "/two", "/two/deep"})
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(sh("head -c " + std::to_string(150000 + 10000 * n++) +
                             " /dev/urandom > " + top + dir + "/f" + std::to_string(i)),
                          0);
        ASSERT_EQ(sh("printf 'small\\n' > " + top + "/small"), 0);

        // The job's programs: the real kdtar; the mount step and kdnotify
        // note their words. (kdndmpd's start made the directory.)
        notes = work.path() + "/notes";
        ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
        ASSERT_TRUE(mkdir((root + "/bin").c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_EQ(symlink(kdtar_program.c_str(), (root + "/bin/kdtar").c_str()), 0);
        for (const char *name : {"kdexec", "kdnotify"}) {
            const std::string path = root + "/bin/" + name;
            kd_test::write_file(path,
                                "#!/bin/sh\necho \"$@\" >> \"" + notes + "/" + name + ".args\"\n");
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }

        // This process sends the job as the scheduler does: over SSL with
        // this host's certificate, the drive reserved first.
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_EQ(dvx__init(), DVX_VERSION);
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        ASSERT_EQ(pr__init(), PR_VERSION);
        modules = true;
        int err = 0;
        ASSERT_TRUE(pr__register_component(kSchedulerComponent, &err));
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &shared, &err))
            << std::hex << err << servers();
        cvu__register_shared_conn(shared);
        qob_object *o = nullptr;
        ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "ndmpdrive", &o, &err)) << std::hex << err;
        drive = o->uuid;
        qob__free(o);
        // Where the mount step leaves the drive: the tape at its start.
        qdv_mount_info info{};
        info.rw_mode = QDV_MODE_WRITE;
        info.file_no = 1;
        ASSERT_TRUE(qdv__write_mount_db(&drive, &info, &err)) << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        if (shared != nullptr) {
            cvu__register_shared_conn(nullptr);
            qsd__disconnect(shared, &err);
        }
        if (modules) {
            pr__term();
            qdv__term();
            dvx__term();
            rj__term();
        }
        KdtarNdmpInstallation::TearDown();
    }

    // The daemon again, the programs it starts routed to kdndmpd as this
    // process is (kdndmpd's port is known only once it runs); then kdndmpd
    // again on its port, routed to the daemon's new one.
    void route_daemon_programs_to_ndmpd()
    {
        constexpr const char *kTapeRoute = "TBR_MAP_127_0_0_1_10000";
        const char *route = std::getenv(kTapeRoute);
        ASSERT_NE(route, nullptr);
        const std::string env = std::string(kTapeRoute) + "=" + route;
        serviced.stop();
        ASSERT_TRUE(serviced.start(KDSERVICED_PROGRAM, installation(),
                                   {"-m", std::to_string(ndmp_port)}, {env}))
            << servers();
        kd_test::route_admin_port(serviced.port());
        start_ndmpd();
    }

    // The scheduler's backup job of the tree; restart_uuid when restarting.
    rj_job *backup_job(const uu_uuid &restart_uuid = uu__nil)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &j, &err));
        j->id = tx__malloc_and_copy("DVrj/job id", kJob);
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        j->type_data = bu;
        const std::string dsx = "host:           filer\n\npath:           " + tree + "\n";
        cvu__append_to_str(&bu->dsx, dsx.c_str());
        bu->restart_uuid = restart_uuid;
        return j;
    }

    // kdtar's options of the jobs' runs: with file history.
    virtual const char *backup_words() const { return "-v -SG -SU"; }

    std::string args(const char *name) const
    {
        return kd_test::read_file(notes + "/" + name + ".args");
    }

    // Sends the job (freed) with the drive's reservation and waits for the
    // report of its end (the job's runth); that report's line.
    std::string run_job(rj_job *j, int run)
    {
        uint32_t cookie = 0;
        int err = 0, extra = -1;
        bool sent = qsd__reserve(kDeviceKind, &drive, &cookie, nullptr, &err) &&
                    rj__add_resv(j, kDeviceKind, &drive, cookie, &err) &&
                    rj__send_job(shared, j, 0, &extra, &err);
        rj__free(&j);
        EXPECT_TRUE(sent) << std::hex << err << servers();
        if (!sent) return "";
        const std::string ended = std::string("-j ") + kJob + " -x -o ";
        std::string report;
        const bool done = wait_until(
            [&] {
                const std::string notices = args("kdnotify");
                size_t at = 0;
                for (int n = 0; n < run; ++n) {
                    at = notices.find(ended, n == 0 ? 0 : at + 1);
                    if (at == std::string::npos) return false;
                }
                report = notices.substr(at, notices.find('\n', at) - at);
                return true;
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(done) << args("kdnotify") << everything();
        // The scheduler's own hold ends with the run.
        EXPECT_TRUE(qsd__release(kDeviceKind, &drive, &err)) << std::hex << err;
        return report;
    }

    static bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            struct timespec ts {
                0, 20 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
        return true;
    }

    // The job's transcript: what kdtar said.
    static std::string transcript()
    {
        char path[1024] = "";
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_TRANSCRIPT, kJob, path, sizeof path, CVCF_NO_CREATE, &err))
            return "";
        return kd_test::read_file(path);
    }

    // The checkpoint files of the backups, by name.
    std::vector<std::string> checkpoint_files() const
    {
        char dir[1024];
        int err = 0;
        std::vector<std::string> names;
        if (!cvcf__ndmp_temp_dir(dir, sizeof dir, &err)) return names;
        DIR *d = opendir(dir);
        while (d != nullptr)
            if (dirent *e = readdir(d)) {
                if (std::string(e->d_name).rfind("dvndmpckpt.", 0) == 0) names.push_back(e->d_name);
            } else {
                break;
            }
        if (d != nullptr) closedir(d);
        return names;
    }

    std::string everything() const
    {
        return "\nkdtar:\n" + transcript() + servers() + "\nscheduler:\n" +
               kd_test::read_file(scheduler_out) + "\nmounts:\n" + args("kdexec") + "\nreports:\n" +
               args("kdnotify");
    }
};

TEST_F(KdtarRestart, AFailedBackupKeepsItsCheckpointAndItsRestartFinishesTheImage)
{
    // The mover fails past a checkpoint: the run fails, and the job keeps
    // its restart context and the checkpoint's files.
    const std::string failed = run_job(backup_job(), 1);
    ASSERT_TRUE(tape_write_failed()) << everything();
    EXPECT_EQ(failed.find(" -s succeeded"), std::string::npos) << failed << everything();
    const std::vector<std::string> kept = checkpoint_files();
    std::string ckpt;
    for (const std::string &name : kept)
        if (name.rfind("dvndmpckpt.ckpt.", 0) == 0) ckpt = name;
    ASSERT_FALSE(ckpt.empty()) << everything();
    rre_context context{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&context.uuid, ckpt.substr(16).c_str(), &err)) << ckpt;
    ASSERT_TRUE(rre__local_get_context(&context, &err)) << std::hex << err << everything();
    EXPECT_EQ(context.restartable, 1);
    const uint64_t offset = context.bytes_moved;
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, kFailAfter);
    EXPECT_EQ(offset % (256u << 10), 0u);

    // The job's own data, as the report hands it back, names the context
    // for its restart.
    rj_job *job = nullptr;
    ASSERT_TRUE(dvx__read_job_bin(kJob, 1, &job, &err)) << std::hex << err;
    ASSERT_NE(job->type_data, nullptr);
    EXPECT_EQ(uu__compare(&static_cast<rj_bu_data *>(job->type_data)->restart_uuid, &context.uuid),
              0);
    rj__free(&job);

    // The job sent again with its context: the mount and kdtar are told to
    // restart, the filer is asked to go on at the checkpoint's offset, and
    // the image is whole.
    const std::string before = filer.output();
    const std::string done = run_job(backup_job(context.uuid), 2);
    EXPECT_NE(done.find("-o complete -e 0 -s succeeded"), std::string::npos)
        << done << everything();
    EXPECT_NE(args("kdexec").find(std::string("-a mountvolume -j ") + kJob + " -y append -r -d "),
              std::string::npos)
        << args("kdexec");
    const std::string restarted = filer.output().substr(before.size());
    EXPECT_NE(restarted.find("bre restart ctx-1 " + std::to_string(offset) + " type "),
              std::string::npos)
        << everything();
    EXPECT_NE(restarted.find("data restart from "), std::string::npos) << everything();
    EXPECT_EQ(restarted.find("data backup "), std::string::npos) << everything();
    EXPECT_TRUE(checkpoint_files().empty()) << everything();
    rre_context gone{};
    gone.uuid = context.uuid;
    EXPECT_FALSE(rre__local_get_context(&gone, &err)) << everything();

    // The image restores to the tree, where it was (a copy kept aside).
    ASSERT_EQ(sh("cp -a " + tree + "/top " + dest + "/ && rm -rf " + tree + "/top"), 0);
    write_rdf("rt", tree + "/top", tree + "/top");
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", "-X", "rdf:rt"});
    EXPECT_TRUE(kd_test::kdtar_ended_well(r)) << r.output << everything();
    EXPECT_EQ(sh("diff -r --no-dereference " + dest + " " + tree), 0) << r.output << everything();
}

// Without file history (no "-v", no index) no directory record ever comes:
// the filer's context is never bound to the job, no window end takes a
// checkpoint, and the failed run leaves nothing to restart from.
class KdtarRestartWithoutHistory : public KdtarRestart
{
  protected:
    const char *backup_words() const override { return "-SG -SU"; }
};

TEST_F(KdtarRestartWithoutHistory, ABackupWithoutDirectoryRecordsTakesNoCheckpoint)
{
    const std::string failed = run_job(backup_job(), 1);
    ASSERT_TRUE(tape_write_failed()) << everything();
    EXPECT_EQ(failed.find(" -s succeeded"), std::string::npos) << failed << everything();
    const std::string said = transcript();
    EXPECT_NE(said.find("no checkpoint because restart is not available now"), std::string::npos)
        << everything();
    EXPECT_EQ(said.find("TKCP:"), std::string::npos) << everything();
    EXPECT_TRUE(checkpoint_files().empty()) << everything();
    // The scheduler was never told of a context for the job.
    const std::string bind = " " + std::to_string(RJ_MJ_RESTART_CXT) + " ";
    const std::string out = kd_test::read_file(scheduler_out);
    for (size_t at = out.find("MANAGE "); at != std::string::npos;
         at = out.find("MANAGE ", at + 1)) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        // The operation follows the length and the version.
        size_t words = 0, i = 0;
        for (; i < line.size() && words < 3; ++i)
            if (line[i] == ' ') ++words;
        EXPECT_NE(line.substr(i - 1, bind.size()), bind) << line;
    }
}

} // namespace
