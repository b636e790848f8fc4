// Incremental backups of this host's tree that ran for real (backup --go
// through kdexec, kdtar and kdndmpd): each image, restored raw and alone,
// holds what changed since the backup its level is based on, and nothing
// else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_backups.h"

namespace
{

using kd_test::has;

class LiveIncremental : public kd_test::LiveBackups
{
  protected:
    // The names of what is not a directory in the image restored raw.
    std::set<std::string> saved(const std::string &image, const std::string &name)
    {
        const std::string to = dir.path() + "/" + name;
        restore_image(image, to);
        std::set<std::string> out;
        for (const auto &[path, text] : kd_test::live_tree_entries(to + tree(), false))
            out.insert(path);
        return out;
    }

    // Writes a file of the tree; with old, its modification time is set
    // back there, as mv or cp -p keep it.
    void write_tree_file(const std::string &name, const std::string &text, time_t old = 0)
    {
        const std::string p = tree() + "/" + name;
        kd_test::write_file(p, text);
        if (old == 0) return;
        const timespec times[2] = {{0, UTIME_OMIT}, {old, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }

    // Waits for the clock's next second: a backup saves what changed in
    // its basis's own second again, so the changes made so far must lie
    // in an earlier second than the next backup's start. A wait on the
    // clock itself, slept once; time() and file times read the coarse
    // clock, which turns up to one tick after the exact one.
    static void next_second()
    {
        timespec now{}, tick{};
        clock_gettime(CLOCK_REALTIME, &now);
        clock_getres(CLOCK_REALTIME_COARSE, &tick);
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec) +
                                    std::chrono::nanoseconds(tick.tv_nsec));
    }

    // The backup at level must end succeeded without a word about the
    // backup-dates file.
    void incremental(const std::string &level)
    {
        std::string ran;
        const std::string state = backup_ends(level, &ran);
        const std::string text = job_transcript(ran);
        EXPECT_EQ(state, "succeeded") << level << " " << ran << "\n" << text << logs();
        EXPECT_FALSE(has(text, "backup-dates")) << text;
    }
};

// full; one file changed, one added, one moved in with an old modification
// time; incr: exactly those. Another added; level 1: all changes since the
// full. A last incr after nothing changed saves no file.
TEST_F(LiveIncremental, EachImageHoldsWhatChangedSinceItsBasis)
{
    backup("full");
    ASSERT_FALSE(HasFatalFailure());
    write_tree_file("one", "changed after the full backup");
    write_tree_file("added", "new in the incremental");
    // mv keeps a file's modification time; only its change time is new.
    write_tree_file("nested/moved", "moved in", std::time(nullptr) - 30 * 24 * 3600);
    ASSERT_FALSE(HasFatalFailure());
    incremental("incr");
    write_tree_file("later", "after the incremental");
    next_second();
    incremental("1");
    incremental("incr");

    std::string listed;
    const std::vector<std::string> made = images(4, &listed);
    ASSERT_EQ(made.size(), 4u) << listed << logs();
    const struct {
        int image;
        std::set<std::string> files;
    } cases[] = {
        {1, {"added", "nested/moved", "one"}},
        {2, {"added", "later", "nested/moved", "one"}},
        {3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(made[c.image]);
        EXPECT_EQ(saved(made[c.image], "R" + std::to_string(c.image)), c.files) << logs();
    }
}

// Changes between a full and an incremental, each below a directory of
// its own: the catalog restore of the tree's latest state gives every one
// back as the tree holds it. A directory moved in keeps its entries' old
// times, yet the incremental saves all it holds; a name renamed or deleted
// since the full, which the full's image restores, goes again.
TEST_F(LiveIncremental, TheLatestStateComesBackWhateverChanged)
{
    namespace fs = std::filesystem;
    const std::string t = tree(), outside = dir.path() + "/outside";
    const time_t old = std::time(nullptr) - 30 * 24 * 3600;
    // Sets path's modification time back to old, as mv or cp -p keep it.
    const auto set_back = [&](const std::string &path) {
        const timespec times[2] = {{0, UTIME_OMIT}, {old, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const struct Row {
        const char *name;
        std::function<void(const std::string &)> before, change;
    } rows[] = {
        {"moved",
         [&](const std::string &) {
             // Made outside the tree before the full backup, moved in after
             // it: no entry of it has a time past the full's but its own
             // change time.
             fs::create_directories(outside + "/sub/deeper");
             kd_test::write_file(outside + "/sub/a", "moved in");
             kd_test::write_file(outside + "/sub/deeper/b", "moved in too");
             for (const char *p : {"/sub/deeper/b", "/sub/a", "/sub/deeper", "/sub"})
                 set_back(outside + p);
         },
         [&](const std::string &r) {
             EXPECT_EQ(rename((outside + "/sub").c_str(), (r + "/sub").c_str()), 0);
         }},
        {"file-to-dir", [](const std::string &r) { kd_test::write_file(r + "/x", "a file"); },
         [](const std::string &r) {
             fs::remove(r + "/x");
             fs::create_directory(r + "/x");
             kd_test::write_file(r + "/x/inner", "now a directory");
         }},
        {"dir-to-file",
         [](const std::string &r) {
             fs::create_directories(r + "/x/deeper");
             kd_test::write_file(r + "/x/deeper/inner", "in a directory");
         },
         [](const std::string &r) {
             fs::remove_all(r + "/x");
             kd_test::write_file(r + "/x", "now a file");
         }},
        {"empty-dir", [](const std::string &) {},
         [](const std::string &r) { fs::create_directory(r + "/new"); }},
        // The incremental saves the new name; the old one, which the full
        // restored, must go again.
        {"renamed", [](const std::string &r) { kd_test::write_file(r + "/old", "renamed later"); },
         [](const std::string &r) {
             EXPECT_EQ(rename((r + "/old").c_str(), (r + "/new").c_str()), 0);
         }},
        {"deleted",
         [](const std::string &r) {
             kd_test::write_file(r + "/gone", "deleted later");
             fs::create_directories(r + "/gone-dir/deeper");
             kd_test::write_file(r + "/gone-dir/deeper/inner", "deleted with its directory");
             kd_test::write_file(r + "/kept", "stays");
         },
         [](const std::string &r) {
             fs::remove(r + "/gone");
             fs::remove_all(r + "/gone-dir");
         }},
        {"set-back", [](const std::string &r) { kd_test::write_file(r + "/f", "first"); },
         [&](const std::string &r) {
             kd_test::write_file(r + "/f", "second");
             set_back(r + "/f");
         }},
    };
    fs::create_directory(outside);
    for (const Row &row : rows) {
        fs::create_directory(t + "/" + row.name);
        row.before(t + "/" + row.name);
    }
    backup("full");
    ASSERT_FALSE(HasFatalFailure());
    for (const Row &row : rows)
        row.change(t + "/" + row.name);
    next_second();
    incremental("incr");
    std::string listed;
    ASSERT_EQ(images(2, &listed).size(), 2u) << listed << logs();
    const std::string restored = dir.path() + "/R";
    restore({"cd", "-h", host_name, t, ";", "restore", t, "--aspath", restored, "--device",
             kDriveOnMover, "--go"});
    for (const Row &row : rows)
        EXPECT_EQ(kd_test::live_differences(t + "/" + row.name, restored + "/" + row.name), "")
            << row.name;
}

// A backup at a level above 0 with no backup before it to build on saves
// the whole tree: without a basis nothing may be taken as unchanged. The
// host has no backup-dates file yet, which is no history rather than a
// fault: the job succeeds without a word about it.
TEST_F(LiveIncremental, WithoutABasisTheWholeTreeIsSaved)
{
    std::set<std::string> whole;
    for (const auto &[path, text] : kd_test::live_tree_entries(tree(), false))
        whole.insert(path);
    incremental("1");
    std::string listed;
    const std::vector<std::string> made = images(1, &listed);
    ASSERT_EQ(made.size(), 1u) << listed;
    EXPECT_EQ(saved(made[0], "R0"), whole) << logs();
}

} // namespace
