/*
 * Runs the open, read, write, seek, stat, permission and stream calls on real files, pipes and
 * links, and checks them against what the system itself reports. File offsets travel as two 32-bit
 * halves, low half first. Opening a file and working on a descriptor report system errors as
 * ER_SYSTEM_BASE plus errno, whereas the stat, unlink and attribute calls that take a path give
 * the bare errno. Many steps build on the file contents or position left by the step before, so
 * their order within a test matters.
 */
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/tests/file_io_fixture.h"

namespace
{

using kd_test::read_file;
using kd_test::write_file;

using FileIo = kd_test::FileModuleTest;

// No init call comes before the first checks, so the module must already be running when the test
// body starts. Finding the message texts shows that its error table is registered.
TEST_F(FileIo, InitRegistersTheTableAndSetsTheFlags)
{
    EXPECT_EQ(fs__support_huge_files(), 1);
    EXPECT_EQ(fs__support_huge_dirs(), 1);
    EXPECT_STREQ(er__get_error(FS_ERR_PATH_TOO_LONG), "pathname too long (ZID filesys mgr)");
    EXPECT_STREQ(er__get_error(FS_ERR_BAD_NAMETYPE), "bad nametype (ZID filesys mgr)");
    int err = -1, supported = 0;
    EXPECT_EQ(fs__check_huge_files(&err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fs__fsupports64(0, &supported, &err), 1);
    EXPECT_EQ(supported, 1);
    /* A nested init only counts. */
    EXPECT_EQ(fs__init(), FS_VERSION);
    // This balances the nested init, and the module has to go on answering afterwards.
    fs__term();
    EXPECT_EQ(fs__support_huge_files(), 1);
}

// The full access mask is none of read, write or both. The create flag is added so that an open
// carried out by mistake would leave a file behind for the last check to find.
TEST_F(FileIo, AccessBitsThreeAreRefusedWithoutTouchingTheDisk)
{
    std::string path = dir_ / "never";
    // A start value of 5 shows that the failing call really resets the handle.
    int handle = 5, err = 0;
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_ACCESS_MASK | FS_O_CREATE, 0644, &handle, &err), 0);
    EXPECT_EQ(err, FS_ERR_BAD_ARG);
    EXPECT_EQ(handle, FS_INVALID_HANDLE);
    EXPECT_FALSE(kd_test::exists(path));
}

// The first three opens need the file to be missing. The later ones need the "hello" written after
// them, until the truncating open empties the file.
TEST_F(FileIo, CreationFlags)
{
    std::string path = dir_ / "f";
    int h = -1, err = 0;
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &h, &err), 0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_TRUNCATE, 0, &h, &err), 0)
        << "truncate opens existing only";
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_EXCLUSIVE, 0, &h, &err), 0)
        << "exclusive alone opens existing";

    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_CREATE | FS_O_EXCLUSIVE | FS_O_BINARY,
                         0600, &h, &err),
              1);
    uint32_t n = 0;
    EXPECT_EQ(fs__write64(h, "hello", 5, &n, &err), 1);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(fs__close64(h, &err), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mode 0600 has no group or other bits for a usual umask to take away, so it can be
    // compared exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_CREATE | FS_O_EXCLUSIVE, 0600, &h, &err),
              0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + EEXIST);
    EXPECT_EQ(read_file(path), "hello");

    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_CREATE, 0600, &h, &err), 1);
    EXPECT_EQ(fs__close64(h, &err), 1);
    EXPECT_EQ(read_file(path), "hello") << "create alone keeps the contents";

    ASSERT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_CREATE | FS_O_TRUNCATE, 0600, &h, &err),
              1);
    EXPECT_EQ(fs__close64(h, &err), 1);
    EXPECT_EQ(read_file(path), "");

    /* A mode without the owner's write bit makes a read-only file. */
    std::string ro = dir_ / "ro";
    // Permission bits govern later opens, so the creating call may still get a handle for reading
    // and writing.
    ASSERT_EQ(fs__open64(ro.c_str(), FS_O_READWRITE | FS_O_CREATE, 0444, &h, &err), 1);
    fs__close64(h, &err);
    ASSERT_EQ(stat(ro.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(FileIo, SixtyFourBitOffsets)
{
    std::string path = dir_ / "big";
    int h = -1, err = 0;
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READWRITE | FS_O_CREATE, 0600, &h, &err), 1);
    // Neither half of the expected position is 9, so both must have been written.
    uint32_t pos[2] = {9, 9};
    /* 5 GiB + 3: low 0x40000003, high 1. */
    ASSERT_EQ(fs__lseek64(h, 0x40000003u, 1, FS_SEEK_SET, pos, &err), 1);
    EXPECT_EQ(pos[0], 0x40000003u);
    EXPECT_EQ(pos[1], 1u);
    uint32_t n;
    ASSERT_EQ(fs__write64(h, "xyz", 3, &n, &err), 1);
    fs__stat_record rec;
    ASSERT_EQ(fs__fstat64(h, &rec, &err), 1);
    // Three bytes written at 0x140000003 end at 0x140000006. The gap before them is never written,
    // so the file system can leave it without storage.
    EXPECT_EQ(rec.size, 0x140000006LL);
    // An offset of -3 is split into low 0xFFFFFFFD and high -1. Counted from the end at
    // 0x140000006 it leads back to the start of "xyz".
    ASSERT_EQ(fs__lseek64(h, static_cast<uint32_t>(-3), -1, FS_SEEK_END, pos, &err), 1);
    EXPECT_EQ(pos[0], 0x40000003u);
    char buf[4] = {};
    ASSERT_EQ(fs__read64(h, buf, 3, &n, &err), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(buf, "xyz");
    ASSERT_EQ(fs__read64(h, buf, 3, &n, &err), 1);
    EXPECT_EQ(n, 0u) << "end of file is a count of 0";
    EXPECT_EQ(fs__lseek64(h, 0, 0, FS_SEEK_END + 1, pos, &err), 0);
    EXPECT_EQ(err, FS_ERR_BAD_ARG);
    ASSERT_EQ(fs__ftruncate64(h, 10, 0, &err), 1);
    // Seeking by 0 from the current position moves nothing and only asks where the handle stands.
    ASSERT_EQ(fs__lseek64(h, 0, 0, FS_SEEK_CUR, pos, &err), 1);
    EXPECT_EQ(pos[0], 10u) << "truncation leaves the position at the new end";
    EXPECT_EQ(pos[1], 0u);
    ASSERT_EQ(fs__fstat64(h, &rec, &err), 1);
    EXPECT_EQ(rec.size, 10);
    EXPECT_EQ(fs__close64(h, &err), 1);
    // No descriptor is opened between the two closes, so the number is still unused and the second
    // close must fail.
    EXPECT_EQ(fs__close64(h, &err), 0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + EBADF);
}

// The reported permission bits are not the ones on disk: 0640 comes back as 0666, though others
// have no access, while the read-only 0444 stays as it is.
TEST_F(FileIo, FstatModesByKind)
{
    std::string path = dir_ / "ro";
    write_file(path, "data");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    int h = -1, err = 0;
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &h, &err), 1);
    fs__stat_record rec;
    ASSERT_EQ(fs__fstat64(h, &rec, &err), 1);
    EXPECT_EQ(rec.mode, FS_MODE_REGULAR | 0444u);
    EXPECT_EQ(rec.size, 4);
    fs__close64(h, &err);

    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(fs__open64(path.c_str(), FS_O_READ, 0, &h, &err), 1);
    ASSERT_EQ(fs__fstat64(h, &rec, &err), 1);
    EXPECT_EQ(rec.mode, FS_MODE_REGULAR | 0666u);
    fs__close64(h, &err);

    // The call takes plain system descriptors, so the pipe can be made without the module.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fs__fstat64(fds[0], &rec, &err), 1);
    EXPECT_EQ(rec.mode & FS_MODE_TYPE, FS_MODE_PIPE);
    close(fds[0]);
    close(fds[1]);

    // A directory is refused with the module's own error instead of being described.
    int d = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(fs__fstat64(d, &rec, &err), 0);
    EXPECT_EQ(err, FS_ERR_FILE_TYPE);
    close(d);
}

// The size of 5 belongs to the target, so it proves that the link was followed.
TEST_F(FileIo, StatFollowsLinksAndLstatDoesNot)
{
    std::string target = dir_ / "target", link = dir_ / "link";
    write_file(target, "12345");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    fs__stat_record rec;
    int err = -1;
    ASSERT_EQ(fs__stat64(link.c_str(), &rec, &err), 1);
    EXPECT_EQ(rec.size, 5);
    EXPECT_EQ(rec.mode & FS_MODE_TYPE, FS_MODE_REGULAR);
    EXPECT_EQ(rec.uid, static_cast<int32_t>(getuid()));
    ASSERT_EQ(fs__lstat64(link.c_str(), &rec, &err), 1);
    EXPECT_EQ(rec.mode & FS_MODE_TYPE, static_cast<uint32_t>(S_IFLNK));
    EXPECT_EQ(fs__stat64((dir_ / "none").c_str(), &rec, &err), 0);
    EXPECT_EQ(err, ENOENT);

    // Unlinking acts on the link itself. The target stays, and a second try finds no name to
    // remove.
    EXPECT_EQ(fs__unlink(link.c_str(), &err), 1);
    EXPECT_TRUE(kd_test::exists(target));
    EXPECT_EQ(fs__unlink(link.c_str(), &err), 0);
    EXPECT_EQ(err, ENOENT);
}

TEST_F(FileIo, WorkingDirectory)
{
    int err = 0;
    char buf[8] = "unset";
    EXPECT_EQ(fs__getwd(buf, 0, &err), nullptr);
    EXPECT_EQ(err, FS_ERR_BAD_ARG);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    size_t len = dir_.path().size();
    std::string big(len + 1, '#');
    // A size of len holds the path but not its terminator, and the refused call must not write
    // even part of it. One byte more is enough.
    EXPECT_EQ(fs__getwd(big.data(), static_cast<int>(len), &err), nullptr);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_EQ(big, std::string(len + 1, '#'));
    EXPECT_EQ(fs__getwd(big.data(), static_cast<int>(len + 1), &err), big.data());
    EXPECT_STREQ(big.c_str(), dir_.path().c_str());
}

TEST_F(FileIo, UmaskIsReadWithoutChangingIt)
{
    mode_t old = umask(027);
    // The system can only report the umask by setting a new one. The second read therefore shows
    // that the first put the old value back.
    EXPECT_EQ(fs__get_umask(), 027);
    EXPECT_EQ(fs__get_umask(), 027);
    EXPECT_EQ(fs__set_umask(022), 027);
    EXPECT_EQ(fs__get_umask(), 022);
    // The umask belongs to the whole process, so later tests would create files with the wrong
    // modes without this.
    umask(old);
}

TEST_F(FileIo, AttributesPermissionsAndKinds)
{
    std::string src = dir_ / "src", dst = dir_ / "dst";
    write_file(src, "a");
    write_file(dst, "b");
    ASSERT_EQ(chmod(src.c_str(), 0751), 0);
    ASSERT_EQ(chmod(dst.c_str(), 04600), 0);
    // The first entry is the access time and the second the modification time. Different values
    // show a mix-up of the two.
    struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    struct stat s;
    ASSERT_EQ(stat(src.c_str(), &s), 0);
    int err = -1;
    // Only the low ten mode bits are copied: 04600 keeps its 04000 and takes 0751 from the source,
    // giving 04751.
    ASSERT_EQ(fs__set_attributes(dst.c_str(), &s, FS_ATTR_TIMES | FS_ATTR_MODE_LOW, &err), 1);
    struct stat d;
    ASSERT_EQ(stat(dst.c_str(), &d), 0);
    EXPECT_EQ(d.st_mtime, 2000000);
    EXPECT_EQ(d.st_atime, 1000000);
    EXPECT_EQ(d.st_mode & 07777, 04751u) << "the set-id bits above the low ten stay";
    EXPECT_EQ(fs__set_attributes((dir_ / "none").c_str(), &s, FS_ATTR_MODE_ALL, &err), 0);
    EXPECT_EQ(err, ENOENT);

    // A record filled in by hand lets the permission checks use any owner and group without
    // changing a real file.
    struct stat st = {};
    st.st_mode = S_IFREG | 0640;
    st.st_uid = 100;
    st.st_gid = 200;
    // The arguments are the wanted access bits, the record, and the caller's user and group. The
    // answer is -1 for allowed, -2 for refused, or a mode that would allow it.
    EXPECT_EQ(fs__permission(7, &st, 0, 0), -1) << "root may always";
    EXPECT_EQ(fs__permission(6, &st, 100, 1), -1);
    // Execute is missing from 0640, and adding the owner's bit 0100 gives 0740. The file type bits
    // are part of the answer.
    EXPECT_EQ(fs__permission(1, &st, 100, 1), static_cast<int>(S_IFREG | 0740))
        << "owner learns the mode to set";
    EXPECT_EQ(fs__permission(4, &st, 101, 200), -1);
    EXPECT_EQ(fs__permission(2, &st, 101, 200), -2);
    // User 101 in group 201 is neither owner nor group member, so the empty last digit of 0640
    // decides.
    EXPECT_EQ(fs__permission(4, &st, 101, 201), -2);

    EXPECT_STREQ(fs__object_type_str(&st), "(file)");
    st.st_mode = S_IFDIR | 0755;
    // Type names are padded to the six characters of "(file)" so that listings line up.
    EXPECT_STREQ(fs__object_type_str(&st), "(dir) ");
    EXPECT_EQ(fs__check_list_option(&st, FS_LIST_ACTION_CHANGE, FS_LIST_DIRS), 1);
    EXPECT_EQ(fs__check_list_option(&st, FS_LIST_ACTION_CHANGE, FS_LIST_FILES), 0);
    EXPECT_EQ(fs__check_list_option(&st, FS_LIST_ACTION_CHANGE + 1, FS_LIST_OTHER_DIRS), 1);
    st.st_mode = S_IFCHR | 0600;
    EXPECT_STREQ(fs__object_type_str(&st), "(char)");
    st.st_mode = S_IFIFO | 0600;
    EXPECT_STREQ(fs__object_type_str(&st), "(?)   ");
    // A pipe has no type name of its own, yet it is listed when files are asked for.
    EXPECT_EQ(fs__check_list_option(&st, FS_LIST_ACTION_CHANGE, FS_LIST_FILES), 1);
}

TEST_F(FileIo, BufferedStreams)
{
    std::string path = dir_ / "stream";
    FILE *f = fs__fopen64(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    std::fputs("line one\nline two\n", f);
    // Both lines are 9 bytes long with their newline.
    EXPECT_EQ(fs__ftell64(f), 18) << "buffered bytes count";
    // Besides moving to the "o" of "one", this supplies the positioning call that C demands
    // between writing to and reading from an update stream.
    EXPECT_EQ(fs__fseek64(f, 5, 0, FS_SEEK_SET), 0);
    EXPECT_EQ(fs__ftell64(f), 5);
    EXPECT_EQ(std::fgetc(f), 'o');
    // Reading one character moved the position from 5 to 6, so going back 2 gives 4.
    EXPECT_EQ(fs__fseek64(f, static_cast<uint32_t>(-2), -1, FS_SEEK_CUR), 0);
    EXPECT_EQ(fs__ftell64(f), 4);
    errno = 0;
    // Stream calls answer like stdio, with 0 or -1 and errno, so errno is cleared first to rule
    // out an older value.
    EXPECT_EQ(fs__fseek64(f, 0, 0, FS_SEEK_END + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    fs__stat_record rec = {};
    rec.uid = 77;
    EXPECT_EQ(fs__sstat64(f, &rec), 0);
    EXPECT_EQ(rec.size, 18);
    EXPECT_EQ(rec.mode & FS_MODE_TYPE, FS_MODE_REGULAR);
    EXPECT_EQ(rec.uid, 77) << "fields other than size, mode and times stay";
    std::fclose(f);
    EXPECT_EQ(fs__fopen64((dir_ / "no/such").c_str(), "r"), nullptr);
}

TEST_F(FileIo, BlockingMode)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int err = -1;
    ASSERT_EQ(fs__set_blocking_io(fds[0], FS_NONBLOCKING, &err), 1);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(fs__set_blocking_io(fds[0], FS_BLOCKING, &err), 1);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
    // The number is kept after the close and nothing has reused it, so it stands for an invalid
    // descriptor.
    EXPECT_EQ(fs__set_blocking_io(fds[0], FS_NONBLOCKING, &err), 0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + EBADF);
}

} // namespace
