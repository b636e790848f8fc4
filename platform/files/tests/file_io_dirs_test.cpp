/*
 * Tests the directory calls of the file module: making the directories of a path, forcing or
 * forbidding a mode for one of them, listing, deleting a tree and finding an entry.
 * fs__force_vfy_dirs_mode leaves an entry for a path that later fs__vfy_dirs calls obey, so it has
 * to come first, and a second call for the same path replaces the entry. Listing hands the names
 * to a routine that collects them through its arg pointer and can end the listing by setting an
 * error.
 */
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/tests/file_io_fixture.h"

namespace
{

using kd_test::exists;
using kd_test::write_file;

using Directories = kd_test::FileModuleTest;

/* An error code of another module, as a caller registers it. */
constexpr int foreign_error = 0x2000892b;

TEST_F(Directories, MakingTheDirectoriesOfAPath)
{
    std::string deep = dir_ / "a/b/c";
    int failed = -1, err = -1;
    // With 1 as the second argument the last part of the path is a directory to make too; with 0,
    // as for the file below, it is left out.
    ASSERT_EQ(fs__vfy_dirs(deep.c_str(), 1, 0755, &failed, &err), 1);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(fs__vfy_dirs(deep.c_str(), 1, 0755, &failed, &err), 1) << "present already";

    std::string file = dir_ / "p/q/file";
    ASSERT_EQ(fs__vfy_dirs(file.c_str(), 0, 0700, &failed, &err), 1);
    EXPECT_TRUE(exists(dir_ / "p/q"));
    EXPECT_FALSE(exists(file)) << "only the directories above a file";

    write_file(dir_ / "plain", "");
    EXPECT_EQ(fs__vfy_dirs((dir_ / "plain").c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, ENOTDIR);
    // On failure this is the length of the path up to the part that failed. With a scratch path of
    // 20 characters it is 20 + 1 + 5 = 26, both here and for "plain/x" below, where "plain" is
    // still the obstacle.
    EXPECT_EQ(failed, static_cast<int>((dir_ / "plain").size()));
    EXPECT_EQ(fs__vfy_dirs((dir_ / "plain/x").c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_EQ(failed, static_cast<int>((dir_ / "plain").size()));

    // A mode of -1 only checks: a missing directory is reported and not made.
    EXPECT_EQ(fs__vfy_dirs((dir_ / "neg/x").c_str(), 1, -1, &failed, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(exists(dir_ / "neg"));

    /* A file mode for a directory still lets the owner in. */
    ASSERT_EQ(fs__vfy_dirs((dir_ / "m/n").c_str(), 1, 0644, &failed, &err), 1);
    // 0644 has no search permission, without which an ordinary owner could not make "n" inside
    // "m".
    ASSERT_EQ(stat((dir_ / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(Directories, ForcedModes)
{
    int failed = -1, err = -1;
    std::string never = dir_ / "install";
    // A forced mode of -1 forbids making this directory, and the error given here is what the
    // caller will get.
    ASSERT_EQ(fs__force_vfy_dirs_mode(never.c_str(), -1, foreign_error, &err), 1);
    // The caller's 0700 does not override the entry. The walk stops at the forbidden directory, so
    // failed is its length and not that of the whole path.
    EXPECT_EQ(fs__vfy_dirs((never + "/admin/hosts").c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, foreign_error);
    EXPECT_EQ(failed, static_cast<int>(never.size()));
    EXPECT_FALSE(exists(never));

    // With 0 as the error, the refusal falls back to ENOENT.
    ASSERT_EQ(fs__force_vfy_dirs_mode(never.c_str(), -1, 0, &err), 1) << "replaces the entry";
    EXPECT_EQ(fs__vfy_dirs(never.c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, ENOENT);

    // With no mask the modes on disk are exactly those asked for. A mask of 077 would turn 0750
    // into 0700 and hide the difference between the two directories.
    mode_t old = umask(0);
    std::string shared = dir_ / "shared";
    ASSERT_EQ(fs__force_vfy_dirs_mode(shared.c_str(), 0750, 0, &err), 1);
    ASSERT_EQ(fs__vfy_dirs((shared + "/inner").c_str(), 1, 0700, &failed, &err), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(stat((shared + "/inner").c_str(), &st), 0);
    // The forced mode holds for its own path only; the directory below gets the caller's mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Returns 0 even when it wants to stop, so the value put in err at the third name is what ends the
// listing.
int count_entries(const char *, struct dirent *e, void *arg, int *err)
{
    auto *names = static_cast<std::vector<std::string> *>(arg);
    names->push_back(e->d_name);
    if (names->size() == 3) *err = 4242;
    return 0;
}

TEST_F(Directories, Enumeration)
{
    mk("empty");
    std::vector<std::string> names;
    int err = -1;
    EXPECT_EQ(fs__enumdir((dir_ / "empty").c_str(), count_entries, &names, &err), 1);
    // Compared as a set because the order of a listing is up to the file system.
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{".", ".."}));

    mk("full");
    for (int i = 0; i < 5; i++)
        write_file(dir_ / ("full/" + std::to_string(i)), "");
    // The two names from the empty directory would otherwise count towards the three at which the
    // routine stops.
    names.clear();
    EXPECT_EQ(fs__enumdir((dir_ / "full").c_str(), count_entries, &names, &err), 0);
    // The routine's own value comes back unchanged, whereas the failed open of a missing directory
    // below has ER_SYSTEM_BASE added.
    EXPECT_EQ(err, 4242);
    EXPECT_EQ(names.size(), 3u) << "stops at the routine's error";

    EXPECT_EQ(fs__enumdir((dir_ / "none").c_str(), count_entries, &names, &err), 0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
}

int count_all(const char *, struct dirent *e, void *arg, int *)
{
    static_cast<std::set<std::string> *>(arg)->insert(e->d_name);
    return 0;
}

/* Thousands of short names fill the system's listing buffer to its end; the
 * names must be read as long as they are, not as long as a record can be. */
TEST_F(Directories, BigDirectoriesAreListedAndDeleted)
{
    mk("big");
    const int n = 4000;
    for (int i = 0; i < n; i++)
        write_file(dir_ / ("big/" + std::to_string(i)), "");
    std::set<std::string> names;
    int err = -1;
    EXPECT_EQ(fs__enumdir((dir_ / "big").c_str(), count_all, &names, &err), 1);
    // The 4000 files with "." and "..". As a set drops repeats, the count is reached only if no
    // name is missed or misread.
    EXPECT_EQ(names.size(), static_cast<size_t>(n + 2));
    EXPECT_EQ(fs__delete_tree((dir_ / "big").c_str(), 0, 0, nullptr, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(exists(dir_ / "big"));
}

TEST_F(Directories, FindingAnEntry)
{
    write_file(dir_ / "there", "");
    fs__dirent_result r;
    int err = -1;
    // The result is the length of the path put in r.path, so 0 can stand for failure.
    EXPECT_EQ(fs__readdirent(dir_.path().c_str(), "there", &r, &err),
              static_cast<int>((dir_ / "there").size()));
    EXPECT_STREQ(r.path, (dir_ / "there").c_str());
    EXPECT_EQ(fs__readdirent(dir_.path().c_str(), "gone", &r, &err), 0);
    EXPECT_EQ(err, FS_ERR_NOT_FOUND);
    // Makes "." mean the scratch directory; the path found must still come back in full and not as
    // "./there".
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    EXPECT_GT(fs__readdirent(".", "there", &r, &err), 0);
    EXPECT_STREQ(r.path, (dir_ / "there").c_str());
    EXPECT_EQ(fs__cleanup_dir(1, "x", 2.0), 1);
}

} // namespace
