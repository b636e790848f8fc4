// Job state and job bin files go in place whole: their data synced before
// the rename and the directory after it (seen by strace), and a writer
// killed at any point leaves every file old or new, never torn.
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"

namespace
{

const char *const kIds[] = {"alice/12", "carol/300"};

struct Env : kd_test::Jobs {
    using Installation::register_host;
};

// Round r of a job: attempts r and a log of r % 40 + 1 lines naming r, so
// that the files change size from round to round.
void fill(rj_job *j, int r)
{
    j->attempts = r;
    cvu__free_str(&j->log);
    for (int k = 0; k <= r % 40; ++k)
        cvu__printf_to_str(&j->log, "round %d line %d\n", r, k);
}

// Whether the log of j is the one fill gave it for its attempts.
bool consistent(const rj_job *j)
{
    cvu_str want{};
    rj_job copy = *j;
    copy.log = want;
    fill(&copy, j->attempts);
    bool same = j->log.length == copy.log.length &&
                std::memcmp(j->log.buf, copy.log.buf, static_cast<size_t>(j->log.length)) == 0;
    cvu__free_str(&copy.log);
    return same;
}

// Writes the state files of kIds and the first one's job bin file, round
// after round: ready after argv[0] rounds, ended after one with "once".
KD_TEST_HELPER(state_writer)
{
    if (argc < 1 || cvcf__init() != CVCF_VERSION) return 2;
    Env::register_host(true);
    if (rj__init() != RJ_VERSION || dvx__init() != DVX_VERSION) return 2;
    const int ready_after = std::atoi(argv[0]);
    const bool once = argc > 1 && std::strcmp(argv[1], "once") == 0;
    std::vector<rj_job *> jobs;
    int err = 0;
    for (const char *id : kIds) {
        rj_job *j = nullptr;
        if (!rj__make_shell(RJ_TYPE_NULL, &j, &err)) return 3;
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(strlen(id)) + 1));
        std::strcpy(j->id, id);
        int user = 0;
        rj__decode_jobid(id, &user, j->seq, &err);
        jobs.push_back(j);
    }
    char path[1024];
    for (int r = 1;; ++r) {
        for (rj_job *j : jobs) {
            fill(j, r);
            if (!rj__write_bs(j, &err)) return 4;
        }
        if (!dvx__write_job_bin(jobs[0], path, sizeof path, &err)) return 5;
        if (r == ready_after) kd_test::helper_ready();
        if (once) return 0;
    }
}

class StateFileSync : public kd_test::Jobs
{
  protected:
    std::string state_file(const char *id) const
    {
        std::string leaf = id;
        leaf[leaf.find('/')] = '@';
        return admin + "/state/scheduler/job/" + leaf;
    }
    // Every file reads back whole: a job whose log matches its round.
    void expect_whole(int kill)
    {
        int err = 0;
        for (const char *id : kIds) {
            rj_job *j = nullptr;
            ASSERT_TRUE(rj__read_bs(state_file(id).c_str(), &j, &err))
                << id << " after kill " << kill << ": " << std::hex << err;
            jobs.push_back(j);
            EXPECT_TRUE(consistent(j)) << id << " after kill " << kill;
        }
        rj_job *bin = nullptr;
        ASSERT_TRUE(dvx__read_job_bin(kIds[0], 0, &bin, &err))
            << "job bin after kill " << kill << ": " << std::hex << err;
        jobs.push_back(bin);
        EXPECT_TRUE(consistent(bin)) << "job bin after kill " << kill;
    }
};

TEST_F(StateFileSync, DataIsSyncedBeforeTheRenameAndTheDirectoryAfter)
{
    const std::string trace = dir.path() + "/trace";
    kd_test::ProgramResult run = kd_test::run_program(
        "/usr/bin/strace",
        {"-f", "-y", "-qq", "-e", "trace=fdatasync,fsync,rename,renameat,renameat2", "-o", trace,
         // the leak checker cannot run under a tracer
         "-E", "ASAN_OPTIONS=detect_leaks=0", kd_test::test_program_path(),
         "--kd-helper=state_writer", "1", "once"});
    ASSERT_TRUE(run.started && run.finished) << run.output;
    ASSERT_TRUE(kd_test::exited_with(run.status, 0)) << run.output;
    const std::string text = kd_test::read_file(trace);
    // The position in the trace of the first line holding every part.
    auto at = [&](std::initializer_list<std::string> parts) {
        for (size_t from = 0; from < text.size();) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(from, end - from);
            bool all = true;
            for (const std::string &p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all) return from;
            from = end + 1;
        }
        return std::string::npos;
    };
    const std::string state_dir = admin + "/state/scheduler/job";
    struct {
        std::string dir, leaf;
    } files[] = {{state_dir, "alice@12"}, {state_dir, "carol@300"}, {temp, "alice@12.kdjob"}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.leaf);
        size_t sync = at({"fdatasync(", "<" + f.dir + "/#" + f.leaf + ">"});
        size_t rename =
            at({"rename", "\"" + f.dir + "/#" + f.leaf + "\"", "\"" + f.dir + "/" + f.leaf + "\""});
        ASSERT_NE(sync, std::string::npos) << text;
        ASSERT_NE(rename, std::string::npos) << text;
        EXPECT_LT(sync, rename) << text;
        size_t dir_sync = text.find("fsync(", rename);
        ASSERT_NE(dir_sync, std::string::npos) << text;
        EXPECT_EQ(text.compare(text.find('<', dir_sync) + 1, f.dir.size() + 1, f.dir + ">"), 0)
            << text.substr(dir_sync, 120);
    }
}

// 200 kills in all, in eight runs of 25 that ctest may run side by side.
class KilledWriter : public StateFileSync, public ::testing::WithParamInterface<int>
{
};

TEST_P(KilledWriter, LeavesEveryFileWhole)
{
    ASSERT_EQ(dvx__init(), DVX_VERSION);
    for (int n = 0; n < 25; ++n) {
        const int kill = GetParam() * 25 + n;
        kd_test::HelperProcess writer;
        ASSERT_TRUE(writer.start("state_writer", {std::to_string(kill % 2 + 1)}));
        ASSERT_TRUE(writer.wait_ready()) << writer.output();
        // The writer goes on writing: the kill lands wherever it is.
        writer.signal(SIGKILL);
        int status = 0;
        ASSERT_TRUE(writer.wait_exit(&status));
        ASSERT_TRUE(kd_test::killed_by(status, SIGKILL)) << writer.output();
        expect_whole(kill);
        if (HasFailure()) break;
    }
    dvx__term();
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledWriter, ::testing::Range(0, 8));

} // namespace
