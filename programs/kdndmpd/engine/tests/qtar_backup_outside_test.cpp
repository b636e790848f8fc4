// A backup image read by an outside tar reader: listed without error and
// extracted into the same tree (contents, modes, owners, times, links).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "programs/kdndmpd/engine/tests/support/backup_run.h"

namespace
{

using kd_test::write_file;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Gives the command's exit status, or -1 when the shell was ended by a signal or could not be
// started, so a comparison with 0 fails in those cases too.
int run(const std::string &command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class OutsideReader : public kd_test::BackupRun
{
};

TEST_F(OutsideReader, TarListsAndExtractsTheTree)
{
    if (geteuid() != 0) GTEST_SKIP() << "owners and device nodes need root";
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/private").c_str(), 0700), 0);
    write_file(tree + "/readme", "plain text\n");
    // 70000 bytes fill 136 records of 512 and 368 bytes of the next, so the reader has to stop at
    // the size in the header and drop the padding.
    write_file(tree + "/private/data", std::string(70000, 'd'));
    write_file(tree + "/setuid", "#!/bin/sh\n");
    ASSERT_EQ(chmod((tree + "/readme").c_str(), 0644), 0);
    ASSERT_EQ(chmod((tree + "/setuid").c_str(), 04755), 0);
    ASSERT_EQ(chown((tree + "/readme").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chown((tree + "/private").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chown((tree + "/setuid").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod((tree + "/setuid").c_str(), 04755), 0) << "chown clears the set-user bit";
    ASSERT_EQ(link((tree + "/readme").c_str(), (tree + "/private/hard").c_str()), 0);
    ASSERT_EQ(symlink("readme", (tree + "/soft").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod((tree + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    write_file(tree + "/acl", "with an acl\n");
    ASSERT_EQ(run("setfacl -m u:nobody:r '" + tree + "/acl'"), 0);
    ASSERT_EQ(setxattr((tree + "/acl").c_str(), "user.note", "kept", 4, 0), 0);

    ASSERT_EQ(backup(tree, {"env:KD_INDEX"}), 0) << output;
    ASSERT_EQ(status, 0) << output;
    // The slash binds tighter than the plus, so dir / "listing" is one path before the strings are
    // joined. Error output goes to the same file, which is shown if tar fails.
    ASSERT_EQ(run("tar -tvf '" + image_path + "' > '" + dir / "listing" + "' 2>&1"), 0)
        << kd_test::read_file(dir / "listing");

    const std::string out = dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // Names beginning with ### are the engine's own entries, such as ###ATTRIBUTES; without the
    // exclusion tar would extract them as files beside the tree.
    ASSERT_EQ(run("tar -xf '" + image_path + "' --exclude='###*' -C '" + out + "' 2>'" +
                  dir / "extract" + "'"),
              0)
        << kd_test::read_file(dir / "extract");
    // tar takes the leading slash off member names, so the tree lands under out with its full path
    // repeated.
    const std::string copy = out + tree;
    // diff -r cannot compare the contents of a fifo or a device and would report a difference, so
    // these two are checked only by the lstat comparison below.
    EXPECT_EQ(run("diff -r --no-dereference -x fifo -x null '" + tree + "' '" + copy + "'"), 0);
    for (const char *name : {"", "/readme", "/private", "/private/data", "/private/hard", "/setuid",
                             "/soft", "/fifo", "/null", "/acl"}) {
        struct stat a, b;
        ASSERT_EQ(lstat((tree + name).c_str(), &a), 0) << name;
        ASSERT_EQ(lstat((copy + name).c_str(), &b), 0) << name;
        EXPECT_EQ(a.st_mode, b.st_mode) << name;
        EXPECT_EQ(a.st_uid, b.st_uid) << name;
        EXPECT_EQ(a.st_gid, b.st_gid) << name;
        // /readme and /private/hard have two links each; a hard link extracted as a separate copy
        // would show a count of one here.
        EXPECT_EQ(a.st_nlink, b.st_nlink) << name;
        EXPECT_EQ(a.st_rdev, b.st_rdev) << name;
        if (!S_ISLNK(a.st_mode)) {
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << name;
        }
    }
}

} // namespace
