// The engine's exit from deep inside the walk and the read: the status
// comes back through every caller, nothing more goes to the image, the
// catalog or the restored tree, and what the frames held is released (the
// sanitizer build's leak scan at the helper's end sees the rest).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

constexpr size_t kExitBlock = kd_test::kBackupRecordsPerBlock * 512;
constexpr time_t kSavedTime = 1600000000;

class EngineExit : public kd_test::RestoreRun
{
  protected:
    const std::string tree = dir / "tree";
    const std::string dest = dir / "restored";
    const std::string after_ran = dir / "after-ran";

    // A file of twelve blocks (more than is written in one piece) three
    // directories down, with entries after it at each level; the second
    // block ends inside its data.
    void make_tree()
    {
        for (const char *d : {"", "/a", "/a/b", "/a/b/c"})
            ASSERT_EQ(mkdir((tree + d).c_str(), 0755), 0);
        write_file(tree + "/a/b/c/big", std::string(120000, 'x'));
        write_file(tree + "/a/b/c/later", "later");
        write_file(tree + "/a/b/zz", "after");
        write_file(tree + "/z", "last");
        struct timespec ts[2] = {{kSavedTime, 0}, {kSavedTime, 0}};
        for (const char *n : {"/a/b/c/big", "/a/b/c", "/a/b", "/a"})
            ASSERT_EQ(utimensat(AT_FDCWD, (tree + n).c_str(), ts, 0), 0);
        // The after program's arguments (tree, "after", status) go unread.
        const std::string after = dir / "after.sh";
        write_file(after, "#!/bin/sh\ntouch '" + after_ran + "'\n");
        ASSERT_EQ(chmod(after.c_str(), 0700), 0);
    }
};

TEST_F(EngineExit, AFailedBlockInsideTheWalkEndsTheBackupThere)
{
    make_tree();
    ASSERT_EQ(backup(tree, {"blocks:2", "env:KD_INDEX", "att:a" + (dir / "after.sh")}),
              QTAR_EXIT_INTERNAL)
        << output;
    EXPECT_EQ(image.size(), 2 * kExitBlock);
    const std::string catalog = read_file(index_path);
    EXPECT_NE(catalog.find("big"), std::string::npos) << catalog;
    for (const char *name : {"later", "zz", " z\n"})
        EXPECT_EQ(catalog.find(name), std::string::npos) << name << "\n" << catalog;
    EXPECT_FALSE(exists(after_ran)) << "an engine that has left runs no after program";
}

TEST_F(EngineExit, AnImageEndingInsideAFileEndsTheRestoreThere)
{
    make_tree();
    ASSERT_EQ(backup(tree), 0) << output;
    ASSERT_EQ(status, 0) << output;
    const std::string cut = dir / "cut";
    write_file(cut, read_file(image_path).substr(0, 2 * kExitBlock));
    const kd_test::RestoreResult r = restore(cut, {"tree:" + tree + "=>" + dest});
    EXPECT_EQ(r.exit_code, QTAR_EXIT_INTERNAL) << r.output;
    EXPECT_EQ(r.blocks_read, -1) << "the read does not go on to its end";
    // The unfinished file keeps what came, and neither it nor the
    // directories it is in get their saved attributes.
    struct stat big;
    ASSERT_EQ(stat((dest + "/a/b/c/big").c_str(), &big), 0) << r.output;
    EXPECT_GT(big.st_size, 0);
    EXPECT_LT(big.st_size, 120000);
    EXPECT_NE(big.st_mtime, kSavedTime);
    for (const char *d : {"/a/b/c", "/a/b", "/a"}) {
        struct stat st;
        ASSERT_EQ(stat((dest + d).c_str(), &st), 0) << d;
        EXPECT_NE(st.st_mtime, kSavedTime) << d;
    }
    for (const char *name : {"/a/b/c/later", "/a/b/zz", "/z"})
        EXPECT_FALSE(exists(dest + name)) << name;
    EXPECT_FALSE(r.said("unexpected EOF on backup image file"))
        << "the engine's words after its exit reach no one\n"
        << r.output;
}

} // namespace
