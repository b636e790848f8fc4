// The main job's steps with the real programs: a program missing from bin
// fails its step with 2 naming it, and whatever the run started is gone
// afterwards (the service daemon, its children, its ports, the directory).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <dirent.h>
#include <filesystem>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testsupport/loopback_listener.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

struct Program {
    const char *name;
    const char *path;
};
const Program kPrograms[] = {
    {"kdserviced", KDSERVICED_PROGRAM}, {"kdscheduled", KDSCHEDULED_PROGRAM},
    {"kdixd", KDIXD_PROGRAM},           {"kdtool", KDTOOL_PROGRAM},
    {"kdtar", KDTAR_PROGRAM},           {"kdndmpd", KDNDMPD_PROGRAM},
    {"kdrobotd", KDROBOTD_PROGRAM},     {"kdexec", KDEXEC_PROGRAM},
    {"kdnotify", KDNOTIFY_PROGRAM},     {"kdcnotify", KDCNOTIFY_PROGRAM},
};

bool port_answers(int port)
{
    const int s = kd_test::connect_to_loopback(port);
    if (s < 0) return false;
    close(s);
    return true;
}

// Processes whose environment names an installation below dir.
std::vector<int> processes_of(const std::string &dir)
{
    std::vector<int> found;
    const std::string mark = "KDREGISTRY=" + dir + "/";
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (!std::filesystem::exists(e.path() / "environ", ec)) continue;
        FILE *f = std::fopen((e.path() / "environ").c_str(), "r");
        if (f == nullptr) continue;
        std::string env;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            env.append(buf, n);
        std::fclose(f);
        if (env.find(mark) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// Whether a kdtar of the installation below dir runs.
bool kdtar_runs(const std::string &dir)
{
    for (int pid : processes_of(dir)) {
        char exe[4096];
        const ssize_t n =
            readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<size_t>(n)).ends_with("/kdtar")) return true;
    }
    return false;
}

class KdmainjobSteps : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string bin, work, tree;

    void SetUp() override
    {
        bin = dir / "bin";
        work = dir / "work";
        tree = dir / "tree";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        kd_test::write_file(tree + "/file", "the main job's tree\n");
    }
    // bin holding every program but missing.
    void install(const std::string &missing)
    {
        for (const Program &p : kPrograms) {
            if (missing != p.name) {
                ASSERT_EQ(symlink(p.path, (bin + "/" + p.name).c_str()), 0) << p.name;
            }
        }
    }
    // The run chooses its ports and holds them: ports a test chose and let go
    // were anyone's to take before the daemon listened on them.
    std::vector<std::string> args(int job_limit, bool scheduled = false)
    {
        std::vector<std::string> a = {
            "--bin", bin, "--work", work, "--job-limit", std::to_string(job_limit), tree};
        if (scheduled) a.insert(a.begin(), "--schedule");
        return a;
    }
    kd_test::ProgramResult run(int job_limit, bool scheduled = false)
    {
        return kd_test::run_program(KDMAINJOB_PROGRAM, args(job_limit, scheduled),
                                    std::chrono::seconds(600));
    }
    // Nothing the run started is left: its daemon (by the pid and port it
    // printed), any program of its installation, its directory.
    void expect_nothing_left(const std::string &output)
    {
        int pid = 0, port = 0, ndmp = 0;
        const size_t at = output.find("kdserviced started (pid ");
        if (at != std::string::npos) {
            ASSERT_EQ(std::sscanf(output.c_str() + at,
                                  "kdserviced started (pid %d, port %d, NDMP port %d)", &pid, &port,
                                  &ndmp),
                      3)
                << output;
            errno = 0;
            EXPECT_EQ(kill(pid, 0), -1) << output;
            EXPECT_EQ(errno, ESRCH);
            EXPECT_FALSE(port_answers(port));
            EXPECT_FALSE(port_answers(ndmp));
        }
        EXPECT_TRUE(processes_of(work).empty()) << output;
        EXPECT_TRUE(std::filesystem::is_empty(work)) << output;
    }
};

struct Missing {
    const char *program;
    const char *step;
    bool daemon_started;
};

void PrintTo(const Missing &m, std::ostream *os)
{
    *os << m.program;
}

class KdmainjobMissingProgram : public KdmainjobSteps, public ::testing::WithParamInterface<Missing>
{
};

TEST_P(KdmainjobMissingProgram, FailsItsStepNamingIt)
{
    const Missing &m = GetParam();
    install(m.program);
    kd_test::ProgramResult r = run(10);
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.output;
    EXPECT_NE(r.output.find(std::string("step ") + m.step + " failed: " + m.program +
                            " is missing from " + bin),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("kdserviced started") != std::string::npos, m.daemon_started)
        << r.output;
    if (m.daemon_started) {
        EXPECT_NE(r.output.find("kdserviced stopped (0)"), std::string::npos) << r.output;
    }
    expect_nothing_left(r.output);
}

INSTANTIATE_TEST_SUITE_P(Bin, KdmainjobMissingProgram,
                         ::testing::Values(Missing{"kdtool", "domain", false},
                                           Missing{"kdrobotd", "tapes", true}),
                         [](const ::testing::TestParamInfo<Missing> &i) {
                             return std::string(i.param.program);
                         });

// With every program the domain is made, the tapes labelled and the backup
// submitted to the scheduler, which launches it; given the time a loaded
// host needs, it ends and restores equal, and nothing the run started is
// left.
TEST_F(KdmainjobSteps, SendsTheBackupAndLeavesNothingRunning)
{
    install("");
    kd_test::ProgramResult r = run(300);
    ASSERT_TRUE(r.finished) << r.output;
    for (const char *step : {"domain", "kdserviced", "login", "library", "tapes", "family",
                             "labels", "dataset", "backup"}) {
        EXPECT_NE(r.output.find(std::string("step ") + step + " done"), std::string::npos)
            << step << "\n"
            << r.output;
    }
    EXPECT_NE(r.output.find("backup job "), std::string::npos) << r.output;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    EXPECT_NE(r.output.find("main job: backup and restore of " + tree + " identical"),
              std::string::npos)
        << r.output;
    expect_nothing_left(r.output);
}

// A backup schedule due now over the dataset of the tree: the scheduling
// pass makes a dataset job, the scheduler expands it into the backup job of
// this host, launches it on the free drive through kdserviced, kdexec and
// kdtar, where it succeeds; its reservation released, the restore gets the
// same drive, kdtool follows its transcript, and the trees match.
TEST_F(KdmainjobSteps, AScheduleDueNowBacksTheTreeUpThroughTheScheduler)
{
    install("");
    kd_test::ProgramResult r = run(300, true);
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    const size_t made = r.output.find("backup job ");
    ASSERT_NE(made, std::string::npos) << r.output;
    const std::string id = r.output.substr(made + 11, r.output.find(' ', made + 11) - made - 11);
    EXPECT_NE(r.output.find("backup job " + id + " made by schedule mainjob\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("backup ran as job " + id + ".1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("step backup end done"), std::string::npos) << r.output;
    // kdtool followed the running restore's transcript to its end.
    EXPECT_NE(r.output.find(", the archive label among them\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("main job: backup and restore of " + tree + " identical"),
              std::string::npos)
        << r.output;
    expect_nothing_left(r.output);
}

// How often text occurs in all.
size_t occurrences(const std::string &all, const std::string &text)
{
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// The service daemon's log of a run kept below work, then the run's
// directory removed.
std::string take_kept_log(const std::string &work)
{
    std::string log;
    for (const auto &e : std::filesystem::recursive_directory_iterator(work))
        if (e.path().filename() == "kdserviced.log") log = kd_test::read_file(e.path().string());
    for (const auto &e : std::filesystem::directory_iterator(work))
        std::filesystem::remove_all(e.path());
    return log;
}

// SIGKILL of the service daemon while the backup runs: started again, it
// reports the job its journal holds as failed, the run ends with 2 naming
// the step, and the next run succeeds. The job has that one outcome: the
// scheduler, started again with the daemon, does not send it a second
// time behind the report, so it is mounted once and no drive is blamed.
TEST_F(KdmainjobSteps, AKilledDaemonsJobIsReportedFailedAndTheNextRunSucceeds)
{
    install("");
    {
        kd_test::OutsideProgram mj;
        std::vector<std::string> kept = args(600);
        kept.insert(kept.begin(), "--keep");
        ASSERT_TRUE(mj.start(KDMAINJOB_PROGRAM, kept));
        ASSERT_TRUE(mj.wait_text("backup launched by the scheduler\n", std::chrono::seconds(300)))
            << mj.output();
        // The kill comes once the backup's kdtar runs: the daemon has then
        // answered the scheduler's send, so the job is its journal's alone
        // (killed between its journal entry and that answer, the scheduler
        // would send the job again to the daemon started anew).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        // Looked for between short waits on the run's own end, so a run
        // that ends before its kdtar is seen fails at once.
        while (!kdtar_runs(work)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << mj.output();
            int ended = 0;
            ASSERT_FALSE(mj.wait_exit(&ended, std::chrono::milliseconds(20)))
                << "the run ended before its backup's kdtar was seen:\n" << mj.output();
        }
        const std::string out = mj.output();
        int pid = 0;
        const size_t at = out.find("kdserviced started (pid ");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "kdserviced started (pid %d", &pid), 1);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_TRUE(mj.wait_exit(&status, std::chrono::seconds(600))) << mj.output();
        const std::string all = mj.output();
        EXPECT_EQ(WEXITSTATUS(status), 2) << all;
        EXPECT_NE(all.find("kdserviced ended with 137 while a job ran; starting it again"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("was accepted before the restart: reporting it failed"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("step backup end failed: backup job admin/1.1 ended failed"),
                  std::string::npos)
            << all;
        const std::string log = take_kept_log(work);
        EXPECT_EQ(occurrences(log, "kdexec -a mountvolume -j admin/1.1"), 1u) << log;
        EXPECT_EQ(occurrences(log, "-o dvxfail"), 0u) << log;
        EXPECT_EQ(occurrences(log, "kdnotify -j admin/1.1 -x -o complete"), 1u) << log;
        expect_nothing_left(all);
    }
    kd_test::ProgramResult r = run(600);
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("main job: backup and restore of " + tree + " identical"),
              std::string::npos)
        << r.output;
    expect_nothing_left(r.output);
}

// A disk that fills during the backup: each virtual tape reaches its end
// in turn, and with all four full the backup asks an operator to swap tapes.
// Nobody answers an unattended run: its job limit ends it with 2, naming
// the step and the full file system, and nothing it started is left. A
// small file system of its own needs the right to mount one.
TEST_F(KdmainjobSteps, AFullDiskFailsTheBackupNamingIt)
{
    install("");
    if (mount("kdmainjob", work.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0)
        GTEST_SKIP() << "no right to mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{work};
    // Bytes that do not compress: the tapes must take all of them.
    std::mt19937_64 bits(20261215);
    std::string big(20 << 20, '\0');
    for (size_t i = 0; i + 8 <= big.size(); i += 8) {
        const uint64_t v = bits();
        std::memcpy(&big[i], &v, 8);
    }
    kd_test::write_file(tree + "/big", big);
    kd_test::ProgramResult r = run(45);
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.output;
    EXPECT_NE(r.output.find("step backup end failed: backup job admin/1"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" is full ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("kdserviced stopped (0)"), std::string::npos) << r.output;
    expect_nothing_left(r.output);
}

} // namespace
