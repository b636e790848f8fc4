// Restores of backups that ran for real: the live domain's tree backed up
// by backup --go, then restored by kdtool's restore --go, whose jobs the
// scheduler launches on this host's service daemon (kdexec, kdtar through
// kdndmpd). The restored tree is compared with the tree entry by entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_backups.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveRestore : public kd_test::LiveBackups
{
  protected:
    // Waits until the catalog browser shows name below the tree (a
    // backup's index reaches the index daemon after its end), asking again
    // each time the host's index directory changes.
    void await_browsable(const std::string &name)
    {
        const std::string index = inst.admin + "/history/host";
        ToolRun r;
        ASSERT_TRUE(kd_test::until_files_change(
            {index, index + "/" + host_name},
            [&] {
                r = admin({"cd", "-h", host_name, tree(), ";", "ls", "-1", "-e", "a", name});
                return r.status == 0 && has(r.output, name);
            },
            std::chrono::seconds(120)))
            << r.output << logs();
    }
};

// A full backup, changes, an incremental one: the catalog restore of the
// tree reads both backups (a job for each, the incremental's waiting on
// the full's) and gives the tree as it was at the incremental. The
// incremental image alone holds only what changed (a mode change too), so
// the rest came from the full.
TEST_F(LiveRestore, AFullAndAnIncrementalRestoreTheLatestTree)
{
    backup("full");
    ASSERT_FALSE(HasFatalFailure());
    const std::string t = tree();
    kd_test::write_file(t + "/one", "changed after the full backup");
    kd_test::write_file(t + "/added", "new in the incremental");
    ASSERT_EQ(mkdir((t + "/fresh").c_str(), 0700), 0);
    kd_test::write_file(t + "/fresh/inner", std::string(3000, 'i'));
    ASSERT_EQ(chmod((t + "/nested/text").c_str(), 0600), 0);
    backup("incr");
    ASSERT_FALSE(HasFatalFailure());
    await_browsable("added");
    ASSERT_FALSE(HasFatalFailure());
    const std::string restored = dir.path() + "/R";
    const std::vector<std::string> ids =
        restore({"cd", "-h", host_name, t, ";", "restore", t, "--aspath", restored, "--device",
                 kDriveOnMover, "--go"});
    // One job for each backup.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(kd_test::live_differences(t, restored), "") << logs();

    std::string listed;
    const std::vector<std::string> made = images(2, &listed);
    ASSERT_EQ(made.size(), 2u) << listed;
    const std::string alone = dir.path() + "/R1";
    restore_image(made[1], alone);
    std::map<std::string, std::string> changed;
    for (const char *name : {"added", "fresh/inner", "nested/text", "one"})
        changed[name] = kd_test::live_entry_text(t + "/" + name);
    EXPECT_EQ(kd_test::live_tree_entries(alone + t, false), changed) << logs();
}

// A backup enciphered under a passphrase given for it: a restore request
// with another passphrase is refused by the scheduler and stays queued;
// with the backup's own, the tree comes back as it was.
TEST_F(LiveRestore, ATransientBackupComesBackOnlyWithItsPassphrase)
{
    std::string ran;
    const std::string state =
        backup_ends("full", &ran, kFamily, {"--encryption", "transient", "-P", "right"});
    ASSERT_EQ(state, "succeeded") << ran << "\n" << job_transcript(ran) << logs();
    await_browsable("one");
    ASSERT_FALSE(HasFatalFailure());
    const std::string t = tree(), restored = dir.path() + "/R";
    auto request = [&](const std::string &passphrase) {
        return "restore " + t + " --aspath " + restored + " --device " + kDriveOnMover +
               " -l aes192 -P " + passphrase;
    };
    const std::string right = request("right") + " --go";
    ToolRun r = admin({}, "cd -h " + host_name + " " + t + "\n" + request("wrong") +
                              "\nrestore --go\nlsrestore -s\nrmrestore --all\n" + right + "\n");
    const std::string refused = answer(r.output, "restore --go");
    EXPECT_EQ(refused.rfind("Error: can't queue jobs", 0), 0u) << r.output << logs();
    EXPECT_TRUE(has(refused, "mismatched passphrase")) << refused;
    EXPECT_EQ(answer(r.output, "lsrestore -s"), "1\n") << r.output;
    const std::vector<std::string> ids = submitted(answer(r.output, right));
    ASSERT_EQ(ids.size(), 1u) << r.output << logs();
    std::string ended, job;
    ASSERT_TRUE(wait_job_end(ids[0], &ended, &job)) << logs();
    EXPECT_EQ(ended, "succeeded") << job << "\n" << job_transcript(job) << logs();
    EXPECT_EQ(kd_test::live_differences(t, restored), "") << logs();
}

// A raw restore of the backup's whole image (its volume and file number
// from lsbu) brings the tree back below the destination, at its own path.
TEST_F(LiveRestore, ARawRestoreOfAllBringsTheImageBackWhole)
{
    backup("full");
    ASSERT_FALSE(HasFatalFailure());
    const std::string listed = lsbu_long();
    auto value = [&](const std::string &label) {
        const size_t at = listed.rfind(label + ":");
        if (at == std::string::npos) return std::string();
        const size_t from = listed.find_first_not_of(' ', at + label.size() + 1);
        return listed.substr(from, listed.find('\n', from) - from);
    };
    const std::string vid = value("Volume ID"), file = value("File number");
    ASSERT_FALSE(vid.empty() || file.empty()) << listed;
    const std::string restored = dir.path() + "/R2";
    const std::vector<std::string> ids =
        restore({"restore", "-R", "--vid", vid, "-F", file, "--all", "--aspath", restored,
                 "--device", kDriveOnMover, "--go"});
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(kd_test::live_differences(tree(), restored + tree()), "") << logs();
}

// The backups of an appendable family share a volume; a family that may
// not be appended to starts a volume for each.
TEST_F(LiveRestore, OnlyAnAppendableFamilysVolumeTakesASecondBackup)
{
    ToolRun made = admin({"mkmf", "ONCE", "--retain", "1week", "--noappend"});
    ASSERT_EQ(made.status, 0) << made.output;
    struct Case {
        const char *family;
        bool shared;
    } cases[] = {{kFamily, true}, {"ONCE", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.family);
        backup("full", c.family);
        ASSERT_FALSE(HasFatalFailure());
        backup("full", c.family);
        ASSERT_FALSE(HasFatalFailure());
    }
    // Each backup's volume and file number, in backup order.
    std::string listed;
    const std::vector<std::string> written = images(4, &listed);
    EXPECT_EQ(written, (std::vector<std::string>{"LIVE-000001 1", "LIVE-000001 2", "ONCE-000001 1",
                                                 "ONCE-000002 1"}))
        << listed;
}

} // namespace

namespace
{

// The written segment files of the live library's tapes: a tape that only
// holds its label has segment 0 alone.
std::vector<std::string> written_tapes(const std::string &library)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(library, ec))
        if (e.is_directory() && std::filesystem::exists(e.path() / "2"))
            out.push_back(e.path().string());
    return out;
}

} // namespace

// A tape whose blocks were damaged on the disk under it: a flipped bit in
// a file's data, or two segment files that changed places. The restore
// reads the damaged block as a drive would, as a medium error: the data
// service names the file whose data it was reading, kdtar ends with "media
// error", which the service daemon takes as the device's error and hands
// the job back to run again, never as a restore that ended well with the
// wrong bytes in the file.
TEST_F(LiveRestore, ADamagedTapeBlockIsAMediaErrorNeverARestoredFile)
{
    // Four segments of a megabyte: the big file's data lies in each but
    // the first.
    const std::string t = tree();
    kd_test::write_file(t + "/big", incompressible(4 << 20, 17));
    backup("full");
    ASSERT_FALSE(HasFatalFailure());
    std::string listed;
    const std::vector<std::string> made = images(1, &listed);
    ASSERT_EQ(made.size(), 1u) << listed;
    const std::vector<std::string> tapes = written_tapes(vdir + "/" + kLibrary);
    ASSERT_EQ(tapes.size(), 1u);
    const std::string tape = tapes[0];
    std::istringstream image(made[0]);
    std::string vid, file;
    image >> vid >> file;

    const struct {
        const char *what;
        void (*damage)(const std::string &tape);
    } cases[] = {
        {"a flipped bit",
         [](const std::string &tape) {
             std::string two = kd_test::read_file(tape + "/2");
             two[two.size() / 2] ^= 0x08;
             kd_test::write_file(tape + "/2", two);
         }},
        {"swapped segment files",
         [](const std::string &tape) {
             std::filesystem::rename(tape + "/1", tape + "/swap");
             std::filesystem::rename(tape + "/2", tape + "/1");
             std::filesystem::rename(tape + "/swap", tape + "/2");
         }},
    };
    const std::string one = kd_test::read_file(tape + "/1"), two = kd_test::read_file(tape + "/2");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::write_file(tape + "/1", one);
        kd_test::write_file(tape + "/2", two);
        c.damage(tape);
        const std::string restored = dir.path() + "/R-" + std::to_string(&c - cases);
        ToolRun r = admin({"restore", "-R", "--vid", vid, "-F", file, "--all", "--aspath", restored,
                           "--device", kDriveOnMover, "--go"});
        const std::vector<std::string> ids = submitted(r.output);
        ASSERT_EQ(ids.size(), 1u) << r.output << logs();
        std::string state, ran;
        ASSERT_TRUE(wait_job_end(ids[0], &state, &ran, std::chrono::seconds(600), 1)) << logs();
        const std::string said = job_transcript(ran);
        EXPECT_EQ(state, "retry") << said << logs();
        EXPECT_TRUE(has(said, "Error: NDMP operation failed due to media error")) << said;
        EXPECT_TRUE(has(said, "restore of " + t + "/big stopped: its data could not be read\n"))
            << said;
        EXPECT_TRUE(has(serviced_log(), "job " + ran + " exited with 20008F06/43")) << logs();
        // The next case's restore needs the drive the error took out of
        // service, and would queue behind this one's retry: the operator
        // cancels the retry and places the drive back in service.
        ToolRun freed = admin({"canceljob", ids[0], ";", "chdev", "--inservice", kDrive});
        EXPECT_EQ(freed.status, 0) << freed.output;
        EXPECT_TRUE(has(freed.output, "Info: cancelled job " + ids[0] + ".")) << freed.output;
    }
}
