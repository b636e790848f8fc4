#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/tests/file_io_fixture.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::read_file;
using kd_test::write_file;

using FileLocks = kd_test::FileModuleTest;

TEST_F(FileLocks, SharingRules)
{
    std::string path = dir_ / "shared";
    write_file(path, "keep me");
    int a = -1, b = -1, err = 0;
    const int busy = ER_SYSTEM_BASE + EBUSY;

    /* A reader-writer with the share flag lets nobody else in. */
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READWRITE | FS_O_SHARE_READ, 0, &a, &err), 1);
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &b, &err), 0);
    EXPECT_EQ(err, busy);
    EXPECT_EQ(b, FS_INVALID_HANDLE);
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_TRUNCATE, 0, &b, &err), 0);
    EXPECT_EQ(err, busy);
    EXPECT_EQ(read_file(path), "keep me") << "a refused open must not truncate";
    fs__close64(a, &err);

    /* Readers that let others read get along, and keep writers out. */
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ | FS_O_SHARE_READ, 0, &a, &err), 1);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ | FS_O_SHARE_READ, 0, &b, &err), 1);
    fs__close64(b, &err);
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_WRITE, 0, &b, &err), 0);
    EXPECT_EQ(err, busy);
    fs__close64(a, &err);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE, 0, &b, &err), 1) << "closing ends the share";

    /* An open writer keeps out a reader that will not share writing; a
       write-only open takes part too. */
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_READ | FS_O_SHARE_READ, 0, &a, &err), 0);
    EXPECT_EQ(err, busy);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &a, &err), 1)
        << "plain opens share everything";
    fs__close64(a, &err);
    fs__close64(b, &err);

    /* With FS_O_SHARE_WRITER a writer shares nothing but readers share reading. */
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_SHARE_WRITER, 0, &a, &err), 1);
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &b, &err), 0);
    fs__close64(a, &err);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ | FS_O_SHARE_WRITER, 0, &a, &err), 1);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &b, &err), 1);
    fs__close64(b, &err);
    fs__close64(a, &err);
}

/* Writers that deny nothing share a file with each other, in any number;
 * an open that denies writing is kept out while any of them holds it, and
 * keeps every writer out while it holds it. */
TEST_F(FileLocks, WritersShareWithEachOtherButNotWithOpensThatDenyWriting)
{
    std::string path = dir_ / "shared";
    write_file(path, "data");
    const int busy = ER_SYSTEM_BASE + EBUSY;
    const int denier = FS_O_READ | FS_O_SHARE_READ;
    int w1 = -1, w2 = -1, w3 = -1, d = -1, err = 0;
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE, 0, &w1, &err), 1);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE, 0, &w2, &err), 1);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READWRITE, 0, &w3, &err), 1);
    for (int *closing : {&w1, &w2, &w3}) {
        EXPECT_EQ(fs__open64(path.c_str(), denier, 0, &d, &err), 0);
        EXPECT_EQ(err, busy);
        fs__close64(*closing, &err);
    }
    ASSERT_EQ(fs__open64(path.c_str(), denier, 0, &d, &err), 1) << "the last writer is gone";
    for (int access : {FS_O_WRITE, FS_O_READWRITE}) {
        EXPECT_EQ(fs__open64(path.c_str(), access, 0, &w1, &err), 0) << access;
        EXPECT_EQ(err, busy) << access;
    }
    fs__close64(d, &err);
}

/* In another process: tries to lock length bytes at offset of the file at
 * path; exits 0 when it got them, 1 when refused with EACCES, 2 otherwise. */
KD_TEST_HELPER(try_lock)
{
    if (argc != 3) return 3;
    fs__init();
    int other = open(argv[0], O_RDWR | O_CLOEXEC);
    int e = 0;
    int ok = fs__rec_lock(other, FS_LOCK_EXCLUSIVE, std::atoi(argv[1]), std::atoi(argv[2]), &e);
    close(other);
    fs__term();
    return ok ? 0 : e == EACCES ? 1 : 2;
}

int try_lock_elsewhere(const std::string &path, int offset, int length)
{
    kd_test::HelperResult r =
        kd_test::run_helper("try_lock", {path, std::to_string(offset), std::to_string(length)});
    return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST_F(FileLocks, RecordLocksExcludeOtherProcesses)
{
    std::string path = dir_ / "rock";
    write_file(path, "0123456789");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int err = -1;
    EXPECT_EQ(fs__rec_lock(fd, FS_LOCK_EXCLUSIVE_NOWAIT + 1, 0, 2, &err), 0);
    EXPECT_EQ(err, FS_ERR_BAD_LOCK_OP);
    ASSERT_EQ(fs__rec_lock(fd, FS_LOCK_EXCLUSIVE_NOWAIT, 4, 2, &err), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4) << "the position moves to the range";

    EXPECT_EQ(try_lock_elsewhere(path, 5, 1), 1) << "overlap is refused at once";
    EXPECT_EQ(try_lock_elsewhere(path, 0, 4), 0) << "bytes next to the range are free";
    ASSERT_EQ(fs__rec_lock(fd, FS_LOCK_RELEASE, 4, 2, &err), 1);
    EXPECT_EQ(try_lock_elsewhere(path, 5, 1), 0) << "released";
    close(fd);

    EXPECT_EQ(fs__rec_lock(-1, FS_LOCK_EXCLUSIVE, 0, 2, &err), 0);
    EXPECT_EQ(err, EBADF);
}

/* A read-only descriptor cannot hold an exclusive lock: the call is refused
 * instead of handing out a lock that another process could share. */
TEST_F(FileLocks, AnExclusiveLockNeedsWriteAccess)
{
    std::string path = dir_ / "ro";
    write_file(path, "0123456789");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int operation : {FS_LOCK_EXCLUSIVE, FS_LOCK_EXCLUSIVE_NOWAIT}) {
        int err = -1;
        EXPECT_EQ(fs__rec_lock(fd, operation, 0, 2, &err), 0) << operation;
        EXPECT_EQ(err, FS_ERR_BAD_LOCK_OP) << operation;
    }
    EXPECT_EQ(try_lock_elsewhere(path, 0, 2), 0) << "nothing is held";
    int err = -1;
    EXPECT_EQ(fs__rec_lock(fd, FS_LOCK_RELEASE, 0, 2, &err), 1);
    close(fd);
}

} // namespace
