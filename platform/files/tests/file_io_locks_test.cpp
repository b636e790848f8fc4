#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/tests/file_io_fixture.h"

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

    /* With 0x40000 a writer shares nothing but readers share reading. */
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_SHARE_WRITER, 0, &a, &err), 1);
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &b, &err), 0);
    fs__close64(a, &err);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ | FS_O_SHARE_WRITER, 0, &a, &err), 1);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &b, &err), 1);
    fs__close64(b, &err);
    fs__close64(a, &err);
}

/* Runs fn in a child process and returns its exit status. */
template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileLocks, RecordLocksExcludeOtherProcesses)
{
    std::string path = dir_ / "rock";
    write_file(path, "0123456789");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int err = -1;
    EXPECT_EQ(fs__rec_lock(fd, 3, 0, 2, &err), 0);
    EXPECT_EQ(err, 0x20000a05);
    ASSERT_EQ(fs__rec_lock(fd, 2, 4, 2, &err), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4) << "the position moves to the range";

    std::string p = path;
    auto try_lock = [p](int offset, int length) {
        int other = open(p.c_str(), O_RDWR);
        int e = 0;
        int ok = fs__rec_lock(other, 1, offset, length, &e);
        close(other);
        return ok ? 0 : e == EACCES ? 1 : 2;
    };
    EXPECT_EQ(in_child([&] { return try_lock(5, 1); }), 1) << "overlap is refused at once";
    EXPECT_EQ(in_child([&] { return try_lock(0, 4); }), 0) << "bytes next to the range are free";
    ASSERT_EQ(fs__rec_lock(fd, 0, 4, 2, &err), 1);
    EXPECT_EQ(in_child([&] { return try_lock(5, 1); }), 0) << "released";
    close(fd);

    EXPECT_EQ(fs__rec_lock(-1, 1, 0, 2, &err), 0);
    EXPECT_EQ(err, EBADF);
}

} // namespace
