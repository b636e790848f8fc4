// A restartable backup by the real program, run as a job the way the
// scheduler runs it: this host's service daemon starts kdtar for the job,
// the filer's data service (a NetApp identity with the restartable-backup
// extension) streams a tree to kdndmpd's mover in front of a virtual tape,
// and the tape fails one write once past a given byte of the image. The job's
// restart context then lets "-X restart" finish the image from its last
// checkpoint, and the image restores to the tree it was made of.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/terminal_capture.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/tests/job_bin_file.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"

namespace
{

constexpr const char *kJob = "operator/1";
// Windows of 256 KiB; the tape fails once, at the record that would take
// the image past 1 MiB + 64 KiB (records of 64 KiB after the label's
// block): a checkpoint or more have been taken by then.
constexpr uint64_t kFailAfter = (1u << 20) + (1u << 16);
constexpr uint32_t kFailBlock = kFailAfter / (1u << 16) + 1;

class KdtarRestart : public kd_test::KdtarNdmpInstallation
{
  protected:
    kd_test::HelperProcess scheduler, service;
    std::string tree, dest, said;

    void SetUp() override
    {
        // The scheduler that runs the job and keeps the restart context the
        // backup binds to it; the administrative server's daemon names it.
        const std::string jobs = work.path() + "/jobs";
        kd_test::write_file(jobs, std::string(kJob) + " " + std::to_string(RJ_TYPE_BACKUP) + " " +
                                      std::to_string(RJ_STATE_RUNNING) + "\n");
        ASSERT_TRUE(scheduler.start(kd_test::kServiceDaemon, {"jobs", "jobs-table=" + jobs}));
        ASSERT_TRUE(scheduler.wait_ready()) << scheduler.output();
        with_scheduler = false;
        // Restart contexts are the test service daemon's alone so far.
        real_daemon = false;
        daemon_words = {"rre", "admin-server",
                        "15=" + std::to_string(kd_test::service_daemon_port(scheduler))};
        // The context the filer makes for the backup is listed as its own.
        filer_words = {"contexts=ctx-1:1700000000:0"};
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        fail_tape_write_at(kFailBlock);
        kd_test::write_file(admin + "/config/default/operations",
                            "full checkpoint frequency:   256 KB\n");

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

        // This host's service daemon starts the job's kdtar; kdtar finds it
        // at its host's address and the administrative server at its own.
        // (kdndmpd's start made the directory for its own program.)
        ASSERT_TRUE(mkdir((root + "/bin").c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_EQ(symlink(kdtar_program.c_str(), (root + "/bin/kdtar").c_str()), 0);
        kd_test::HelperOptions options;
        options.env.push_back("QTARNOUNLOAD=1"); // the tape stays for the next run
        ASSERT_TRUE(service.start(kd_test::kServiceDaemon,
                                  {"qsd", "rights=3", "trust-all", "map-self"}, options));
        ASSERT_TRUE(service.wait_ready()) << service.output();
        // The job's kdtar has its tokens from this daemon, which kdndmpd
        // then asks to validate them.
        start_ndmpd(kd_test::service_daemon_port(service));
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err)) << err;
        ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                       kd_test::service_daemon_port(service), CVD_PORT_KEEP, &err))
            << std::hex << err;
        // The job manager's type operations, for the job's data.
        ASSERT_EQ(dvx__init(), DVX_VERSION);
        job_module = true;
        kd_test::write_job_bin(kJob, RJ_TYPE_BACKUP, nullptr);
    }
    void TearDown() override
    {
        if (job_module) dvx__term();
        KdtarNdmpInstallation::TearDown();
    }
    bool job_module = false;

    // kdtar with args for the job on the NDMP drive, started by the service
    // daemon; its output in said. Returns the status its status file gives,
    // -1 without one.
    int run_job(std::vector<std::string> args)
    {
        const std::string status = work.path() + "/status";
        unlink(status.c_str());
        args.insert(args.end(), {"-X", std::string("job:") + kJob, "-f", "ndmpdrive", "-Xsa_drive",
                                 "-y", status});
        std::string command = tx__tokenize((root + "/bin/kdtar").c_str());
        for (const std::string &a : args)
            command += std::string(" ") + tx__tokenize(a.c_str());
        cvd__op_group();
        kd_test::start_terminal_capture();
        int err = 0;
        cvd__inv_component(&cvd__local_cdesc, CVU_COMPONENT_KDTAR, command.c_str(),
                           CVD_INV_NO_INPUT | CVD_INV_TEXT, nullptr, nullptr, &err);
        kd_test::stop_terminal_capture();
        said = kd_test::captured_terminal();
        EXPECT_EQ(err, 0) << std::hex << err;
        int value = -1;
        const std::string text = kd_test::read_file(status);
        const size_t at = text.find("status ");
        if (at != std::string::npos) value = std::atoi(text.c_str() + at + 7);
        return value;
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
        return "\nkdtar:\n" + said + servers() + "\nscheduler:\n" + scheduler.output() +
               "\nservice:\n" + service.output();
    }
};

TEST_F(KdtarRestart, AFailedBackupKeepsItsCheckpointAndItsRestartFinishesTheImage)
{
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");

    // The mover fails past a checkpoint: the run fails, and the job keeps
    // its restart context and the checkpoint's files.
    const int failed = run_job({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(tape_write_failed()) << everything();
    EXPECT_GT(failed, 0) << everything();
    EXPECT_LT(failed, 100) << everything();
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

    // The job's own data names the context for its restart.
    rj_job *job = nullptr;
    ASSERT_TRUE(dvx__read_job_bin(kJob, 0, &job, &err)) << std::hex << err;
    ASSERT_NE(job->type_data, nullptr);
    EXPECT_EQ(uu__compare(&static_cast<rj_bu_data *>(job->type_data)->restart_uuid, &context.uuid),
              0);
    rj__free(&job);

    // The restart: the filer is asked to go on at the checkpoint's offset,
    // and the image is whole.
    const std::string before = filer.output();
    EXPECT_EQ(run_job({"-g", bdf, "-v", "-SG", "-SU", "-X", "restart"}), 0) << everything();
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
    // This kdtar has its token from the administrative server's daemon.
    start_ndmpd();
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", "-X", "rdf:rt"});
    EXPECT_TRUE(kd_test::kdtar_ended_well(r)) << r.output << everything();
    EXPECT_EQ(sh("diff -r --no-dereference " + dest + " " + tree), 0) << r.output << everything();
}

// Without file history (no "-v", no index) no directory record ever comes:
// the filer's context is never bound to the job, no window end takes a
// checkpoint, and the failed run leaves nothing to restart from.
TEST_F(KdtarRestart, ABackupWithoutDirectoryRecordsTakesNoCheckpoint)
{
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    const int failed = run_job({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(tape_write_failed()) << everything();
    EXPECT_GT(failed, 0) << everything();
    EXPECT_LT(failed, 100) << everything();
    EXPECT_NE(said.find("no checkpoint because restart is not available now"), std::string::npos)
        << everything();
    EXPECT_EQ(said.find("TKCP:"), std::string::npos) << everything();
    EXPECT_TRUE(checkpoint_files().empty()) << everything();
    // The scheduler was never told of a context for the job.
    const std::string bind = " " + std::to_string(RJ_MJ_RESTART_CXT) + " ";
    const std::string out = scheduler.output();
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
