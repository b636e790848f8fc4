// The checkpoint commands and lsjob on a restartable backup that runs for
// real in the live domain: the filer's data service streams a tree to the
// drive's mover, and the drive fails a write past a checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveCheckpoints : public kd_test::LiveDomain
{
  protected:
    // A tree of about 2 MB that does not compress: several checkpoints'
    // worth of records.
    std::string make_big_tree()
    {
        const std::string top = dir.path() + "/big";
        EXPECT_EQ(mkdir(top.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((top + "/deep").c_str(), 0755), 0);
        for (int i = 0; i < 8; ++i)
            kd_test::write_file(top + (i % 2 ? "/deep/f" : "/f") + std::to_string(i),
                                incompressible(250000 + 1000 * i, i));
        kd_test::write_file(top + "/small", "small\n");
        return top;
    }
};

// The fields of each backup section record lssection --long lists, by
// file number.
std::map<std::string, std::map<std::string, std::string>> live_section_records(const std::string &text)
{
    std::map<std::string, std::map<std::string, std::string>> out;
    std::map<std::string, std::string> record;
    const auto keep = [&] {
        if (!record.empty()) out[record["File"]] = record;
        record.clear();
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Backup section OID:", 0) == 0) keep();
        const size_t colon = line.find(':'), start = line.find_first_not_of(' ');
        if (colon == std::string::npos || start >= colon) continue;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        record[line.substr(start, colon - start)] =
            value == std::string::npos ? "" : line.substr(value);
    }
    keep();
    return out;
}

constexpr const char *kLiveCheckpointsHeader =
    "Job ID           Client         Created          Restartable?\n"
    "---------------- -------------- ---------------- ------------\n";

// The filer's backup fails past its checkpoints (a bad spot of the tape):
// the job keeps its restart context, which lsckpt lists in each form, and
// the pending job shows it restartable. Run again, it restarts from the
// checkpoint, continuing its index, and fails at a second bad spot: it
// now counts a restart. rmckpt takes the checkpoint away as the operator
// confirms, and the job run once more starts over and succeeds.
TEST_F(LiveCheckpoints, ARestartableBackupThatFailsPastACheckpoint)
{
    ToolRun r = admin({"lsckpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");

    add_filer(make_big_tree());
    ASSERT_FALSE(HasFatalFailure());
    // Records of 64 KB after the label's block, a checkpoint every 256 KB:
    // the first bad spot lies past the fourth.
    fail_tape_write_at(18);
    const std::string id = backup_go({}, kFilerDataset);
    ASSERT_FALSE(id.empty());
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran, std::chrono::seconds(600), 1)) << logs();
    ASSERT_TRUE(tape_write_failed()) << logs();
    // The device error hands the job back; it waits for the drive.
    ASSERT_EQ(state, "retry") << logs();
    ASSERT_EQ(ran, id + ".1");

    r = admin({"lsckpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string row =
        r.output.substr(std::min(r.output.size(), std::strlen(kLiveCheckpointsHeader)));
    EXPECT_EQ(r.output.substr(0, std::strlen(kLiveCheckpointsHeader)), kLiveCheckpointsHeader)
        << r.output;
    char start[64];
    std::snprintf(start, sizeof start, "%-16s %-14s ", ran.c_str(), kFiler);
    EXPECT_EQ(row.substr(0, std::strlen(start)), start) << r.output;
    EXPECT_TRUE(row.size() > 17 + 15 + 17 && row.find('\n') == row.size() - 1 &&
                row.substr(row.size() - 16) == " yes (ID ctx-1)\n")
        << r.output;
    EXPECT_EQ(admin({"lsckpt", "--short"}).output, ran + "\n");
    r = admin({"lsckpt", "--long", ran});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string &line :
         {"Job ID:             " + ran + "\n", std::string("    Host:               filer\n"),
          std::string("    Operation:          backup\n"), std::string("    Checkpoint created: "),
          std::string("    Restartable:        yes\n"),
          std::string("    Current context ID: ctx-1\n")})
        EXPECT_TRUE(has(r.output, line)) << line << r.output;
    // One job without checkpoint: nothing listed.
    r = admin({"lsckpt", ran, "admin/99"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: job admin/99 doesn't exist or has no checkpoint data.\n");
    r = admin({"lsjob", "--long", ran});
    EXPECT_TRUE(has(r.output, "\n    Restartable:            yes\n    Scheduled time:"))
        << r.output;
    EXPECT_FALSE(has(r.output, "# of restarts:")) << r.output;

    // The operator places the drive in service again: the job restarts.
    fail_tape_write_at(28);
    r = admin({"chdev", "--inservice", kDrive});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_job_end(id, &state, &ran, std::chrono::seconds(600), 2)) << logs();
    ASSERT_TRUE(tape_write_failed()) << logs();
    ASSERT_EQ(state, "retry") << logs();
    EXPECT_TRUE(has(filer.output(), "\nbre restart ctx-1 ")) << logs();
    r = admin({"lsjob", "--long", ran});
    EXPECT_TRUE(has(r.output, "\n    Restartable:            yes\n"
                              "    # of restarts:          1\n    Scheduled time:"))
        << r.output;

    r = admin({"rmckpt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: no checkpoints were selected.\n");
    r = admin({"rmckpt", ran}, "n\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(admin({"lsckpt", "-s"}).output, ran + "\n");
    r = admin({"rmckpt", "-h", kFiler, "--nq"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = admin({"lsckpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");

    // Without its checkpoint the job starts over.
    r = admin({"chdev", "--inservice", kDrive});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_job_end(id, &state, &ran, std::chrono::seconds(600), 3)) << logs();
    EXPECT_EQ(state, "succeeded") << logs();
    r = admin({"lsjob", "--long", ran});
    EXPECT_TRUE(has(r.output, "    State:                  completed successfully")) << r.output;
    EXPECT_FALSE(has(r.output, "Restartable:")) << r.output;
}

// A backup restarted from its checkpoint is cataloged as one that ran
// through: its section record is closed as the image's last and carries
// its size, as the next backup's does.
TEST_F(LiveCheckpoints, ARestartedBackupIsCatalogedAsOneThatRanThrough)
{
    add_filer(make_big_tree());
    ASSERT_FALSE(HasFatalFailure());
    fail_tape_write_at(18);
    const std::string id = backup_go({}, kFilerDataset);
    ASSERT_FALSE(id.empty());
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran, std::chrono::seconds(600), 1)) << logs();
    ASSERT_EQ(state, "retry") << logs();
    ToolRun r = admin({"chdev", "--inservice", kDrive});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_job_end(id, &state, &ran, std::chrono::seconds(600), 2)) << logs();
    const std::string text = transcript(ran);
    ASSERT_EQ(state, "succeeded") << (kd_test::exists(text) ? kd_test::read_file(text) : text)
                                  << logs();
    ASSERT_TRUE(has(filer.output(), "\nbre restart ctx-1 ")) << logs();
    const std::string again = backup_go({}, kFilerDataset);
    ASSERT_FALSE(again.empty());
    ASSERT_TRUE(wait_job_end(again, &state, &ran)) << logs();
    ASSERT_EQ(state, "succeeded") << logs();

    r = admin({"lssection", "--long"});
    EXPECT_EQ(r.status, 0) << r.output;
    auto records = live_section_records(r.output);
    ASSERT_EQ(records.count("1"), 1u) << r.output;
    ASSERT_EQ(records.count("2"), 1u) << r.output;
    // What differs between two images: their records, files, times and
    // sizes; a size is there in both.
    for (auto *record : {&records["1"], &records["2"]}) {
        EXPECT_EQ(record->erase("Size"), 1u) << r.output;
        for (const char *differs : {"Backup section OID", "File", "Created"})
            record->erase(differs);
    }
    EXPECT_EQ(records["1"], records["2"]) << r.output;
}

} // namespace
