// lsjob on backups that run for real in the live domain: the progress of a
// running backup, held at a gate between its trees, and the results of the
// finished one; a backup that waits for an operator to swap tapes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_domain.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveLsjob : public kd_test::LiveDomain
{
  protected:
    // The dataset "held": the tree "first" of many small files, then the
    // tree "second", whose before-backup program waits for the test's go:
    // the first tree's blocks have gone out (and with the first of them
    // the data service's first statistics) while the job still runs.
    void make_held_dataset()
    {
        first = dir.path() + "/first";
        second = dir.path() + "/second";
        go = dir.path() + "/go";
        ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
        for (int i = 0; i < 300; ++i)
            kd_test::write_file(first + "/f" + std::to_string(i), std::string(4096, 'a' + i % 26));
        kd_test::write_file(second + "/last", "last\n");
        const std::string hold = dir.path() + "/hold";
        kd_test::write_file(hold, "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n");
        ASSERT_EQ(chmod(hold.c_str(), 0755), 0);
        ToolRun r = admin({"mkds", "--nq", "--input", "held"},
                          "dataset held {\n  include host " + host_name + " {\n    include path " +
                              first + "\n    include path " + second + " {\n      before backup " +
                              hold + "\n    }\n  }\n}\n.\n");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // backup of the held dataset; the dataset job's id.
    std::string backup_held()
    {
        ToolRun r = admin({"backup", "-D", "held", "--family", kFamily, "--level", "full",
                           "--restrict", kDriveOnMover, "--go"});
        std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output << logs();
        return ids.empty() ? std::string() : ids[0];
    }
    // Runs lsjob words, again each time the scheduler or a job's transcript
    // writes, until its output holds part (or two minutes pass); its last
    // output.
    std::string lsjob_until(std::vector<std::string> words, const std::string &part)
    {
        words.insert(words.begin(), "lsjob");
        std::string out;
        kd_test::until_files_change(
            {inst.admin + "/log/scheduler", inst.admin + "/state/scheduler", xcr_dir()},
            [&] {
                out = admin(words).output;
                return has(out, part);
            },
            std::chrono::seconds(120));
        return out;
    }
    // Whether job's transcript came to hold text within two minutes.
    bool transcript_until(const std::string &job, const std::string &text)
    {
        return kd_test::until_files_change(
            {inst.db, xcr_dir()}, [&] { return has(kd_test::read_file(transcript(job)), text); },
            std::chrono::seconds(120));
    }
    std::string xcr_dir() const { return inst.db + "/xcr"; }
    static bool matches(const std::string &text, const std::string &pattern)
    {
        return std::regex_search(text, std::regex(pattern));
    }
    std::string first, second, go;
};

// While the backup waits between its trees the scheduler holds what the
// data service reported: --progress shows it in both forms. Once the job
// has ended, --progress shows nothing more, --results names the volume,
// its tag, the file and the state of each path, and --log holds the lines
// of the run, as the service daemon recorded them. The image of the two
// paths reaches the catalog.
TEST_F(LiveLsjob, ProgressOfARunningBackupThenItsResults)
{
    make_held_dataset();
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = backup_held();
    ASSERT_FALSE(id.empty());
    const std::string job = id + ".1";
    std::string out = lsjob_until({"--progress", job}, "    processed ");
    EXPECT_TRUE(has(out, " running since ")) << out;
    EXPECT_TRUE(matches(out, "\n    processed [0-9]+\\.[0-9] [KMG]B, [1-9][0-9]* files\n")) << out;
    out = admin({"lsjob", "-l", "--progress", job}).output;
    EXPECT_TRUE(matches(out, "\n    Processed:              [0-9]+\\.[0-9] [KMG]B\n"
                             "    Files:                  [1-9][0-9]*\n"))
        << out;
    kd_test::write_file(go, "");
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran)) << logs();
    ASSERT_EQ(state, "succeeded") << ran << logs();
    EXPECT_EQ(ran, job);

    out = admin({"lsjob", "--progress", job}).output;
    EXPECT_TRUE(has(out, " completed successfully ")) << out;
    EXPECT_FALSE(has(out, "processed")) << out;
    out = admin({"lsjob", "--results", job}).output;
    EXPECT_TRUE(
        matches(out, "\n    saved [0-9]+\\.[0-9] MB to [A-Z]+-[0-9]+ \\(tag VT000[1-4]\\), file 1\n"
                     "        ok:   " +
                         first + "\n        ok:   " + second + "\n"))
        << out;
    // The service daemon's lines of the run come before the scheduler's
    // own end.
    out = admin({"lsjob", "--log", job}).output;
    EXPECT_TRUE(matches(out, " Dispatching job to run on [^\n]+\n.* Backup completed with no "
                             "error\\.\n.* Job completed successfully\\.\n"))
        << out;
    out = admin({"lsjob", "-l", "--results", job}).output;
    EXPECT_TRUE(matches(out, "\n    Backup size:            [0-9]+\\.[0-9] MB\n"
                             "    File number:            1\n"
                             "    Section:                1\n"
                             "        Volume ID:          [A-Z]+-[0-9]+\n"
                             "        Volume Tag:         VT000[1-4]\n"
                             "    Pathname:               " +
                                 first +
                                 "\n        Save state:         ok\n"
                                 "    Pathname:               " +
                                 second + "\n        Save state:         ok\n"))
        << out;

    // The image's raw index is converted and imported: the first tree is
    // in the catalog and nothing of the index is set aside.
    const std::string index = inst.admin + "/history/host/" + host_name;
    const std::string script = "cd -h " + host_name + " " + first + "\n";
    EXPECT_TRUE(kd_test::until_files_change({inst.admin + "/state/general", index}, [&] {
        out = admin({}, script).output;
        return has(out, "kd> cd -h") && !has(out, "Error:");
    })) << out << logs();
    std::string aside;
    if (DIR *d = opendir(index.c_str())) {
        while (dirent *e = readdir(d))
            if (has(e->d_name, ".unconvertible")) aside += std::string(e->d_name) + "\n";
        closedir(d);
    }
    EXPECT_EQ(aside, "") << kd_test::read_file(inst.temp + "/kdixd.log");
}

// Four tapes too small for the tree: once all four are full the backup
// asks the operator to swap tapes and waits. lsjob shows it waiting for
// input, --inputrequest keeps it alone (not the pending job, not its
// dataset job), also while it asks whether to quit, in which it runs
// again. The operator quits: the job ends and nothing asks any more.
TEST_F(LiveLsjob, ABackupWaitingForAnOperator)
{
    for (int slot = 1; slot <= 4; ++slot) {
        tape_capacity("VT000" + std::to_string(slot), 1u << 20);
        ASSERT_FALSE(HasFatalFailure());
    }
    kd_test::write_file(tree() + "/big", incompressible(6 << 20, 20261215));
    const std::string pending = pending_job();
    const std::string id = backup_go();
    ASSERT_FALSE(pending.empty() || id.empty());
    const std::string job = id + ".1";
    char start[96];
    std::snprintf(start, sizeof start, "%-16s %-11s %-30s ", job.c_str(), "none",
                  ("backup " + host_name).c_str());

    std::string out = lsjob_until({job}, "waiting for input");
    ASSERT_TRUE(has(out, "\n" + std::string(start) + "waiting for input since ")) << out << logs();
    out = admin({"lsjob"}).output;
    EXPECT_TRUE(has(out, "\n" + std::string(start) + "waiting for input since ")) << out;
    EXPECT_TRUE(has(out, "\n" + pending + " ")) << out;
    ToolRun r = admin({"lsjob", "--inputrequest"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(matches(r.output, "^Job ID[^\n]+\n[- ]+\n" + std::string(start) +
                                      "waiting for input since [^\n]+\n$"))
        << r.output;
    EXPECT_EQ(admin({"lsjob", "-i", "--short"}).output, job + "\n");
    r = admin({"lsjob", "-i", "--gui"});
    EXPECT_TRUE(has(r.output, "\n" + std::string(start) + "waiting for input\n")) << r.output;
    r = admin({"lsjob", "--long", job});
    EXPECT_TRUE(has(r.output, "\n    State:                  waiting for input since "))
        << r.output;

    ASSERT_EQ(admin({"rpyjob", "-r", "quit", job}).status, 0);
    ASSERT_TRUE(transcript_until(job, "Do you really wish to quit now? ")) << logs();
    EXPECT_EQ(lsjob_until({"-i", "-s", job}, job + "\n"), job + "\n") << logs();
    out = admin({"lsjob", job}).output;
    EXPECT_TRUE(has(out, "\n" + std::string(start) + "running since ")) << out;
    ASSERT_EQ(admin({"rpyjob", "-r", "yes", job}).status, 0);
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran)) << logs();
    EXPECT_EQ(ran, job);
    out = admin({"lsjob", "--log", job}).output;
    EXPECT_TRUE(has(out, "Backup completed with status \"quit out of manual mode after autoswap "
                         "failure\".\n"))
        << out;
    r = admin({"lsjob", "-i", "-A"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, job)) << r.output;
}

} // namespace
