/*
 * Runs fs__copy_file64 on real files in the scratch directory and checks what a caller gets back
 * and what is left on disk. A result of 1 means copied and 0 refused; on refusal, which says
 * whether the source (1) or the destination (2) was at fault and err says why. Some errors come as
 * plain errno values and others with ER_SYSTEM_BASE added, so the exact form is part of what is
 * checked. The out variables start at -1 to show whether a call set them. Refusals are followed by
 * a look at the files, since a refused copy must leave existing data alone.
 */
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/tests/file_io_fixture.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

using FileCopy = kd_test::FileModuleTest;

TEST_F(FileCopy, CopyRefusesAnExistingDestinationWithoutOverwrite)
{
    std::string src = dir_ / "src", dst = dir_ / "dst";
    write_file(src, "new contents");
    write_file(dst, "old");
    ASSERT_EQ(chmod(dst.c_str(), 0640), 0);
    // Taken before the call so that the inode and mode can later show that the refused copy
    // neither recreated the file nor changed its permissions.
    struct stat before;
    ASSERT_EQ(stat(dst.c_str(), &before), 0);
    // Starts empty, so a match with dst proves that the call fills in the name even when it
    // refuses.
    char name[FS_PATH_MAX] = "";
    int which = -1, err = -1;
    EXPECT_EQ(fs__copy_file64(src.c_str(), dst.c_str(), 0, name, sizeof name, &which, &err), 0);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(which, 2);
    EXPECT_STREQ(name, dst.c_str());
    EXPECT_EQ(read_file(dst), "old");
    struct stat after;
    ASSERT_EQ(stat(dst.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(FileCopy, CopyCases)
{
    std::string src = dir_ / "src", dst = dir_ / "dst";
    // The tail differs from the filler, so a copy that loses or misplaces its last bytes does not
    // compare equal.
    std::string data(100000, 'q');
    data += "end";
    write_file(src, data);
    ASSERT_EQ(chmod(src.c_str(), 0751), 0);
    // Longer than the 100003 bytes of the source: without a cut, 99997 old bytes would stay behind
    // the new data.
    write_file(dst, std::string(200000, 'z'));
    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    // FS_LIST_FILES makes the copy report on standard output, so capturing has to start before the
    // call.
    testing::internal::CaptureStdout();
    ASSERT_EQ(fs__copy_file64(src.c_str(), dst.c_str(),
                              FS_COPY_REPLACE | FS_LIST_FILES | FS_COPY_IGNORED, name, sizeof name,
                              &which, &err),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(file) \"" + src + "\" copied to \"" + dst + "\".\n");
    EXPECT_EQ(read_file(dst), data) << "a larger destination is cut to the source";
    EXPECT_STREQ(name, dst.c_str());

    std::string fresh = dir_ / "fresh";
    ASSERT_EQ(fs__copy_file64(src.c_str(), fresh.c_str(), FS_COPY_SOURCE_MODE, name, sizeof name,
                              &which, &err),
              1);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the source's permissions, whatever the mask";
    EXPECT_EQ(read_file(fresh), data);

    // Without FS_COPY_SOURCE_MODE the mask counts: 0751 with the bits of 077 cleared gives 0700.
    mode_t old = umask(077);
    std::string masked = dir_ / "masked";
    ASSERT_EQ(fs__copy_file64(src.c_str(), masked.c_str(), 0, name, sizeof name, &which, &err), 1);
    ASSERT_EQ(stat(masked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One call both restores the old mask and returns the one in force, which shows that the copy
    // did not change this process-wide setting.
    EXPECT_EQ(umask(old), 077u) << "the mask is left alone";

    // The destination exists and may be replaced, so only the missing source can make this fail,
    // and the name given back is the source's.
    EXPECT_EQ(fs__copy_file64((dir_ / "none").c_str(), fresh.c_str(), FS_COPY_REPLACE, name,
                              sizeof name, &which, &err),
              0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_STREQ(name, (dir_ / "none").c_str());
    mk("d");
    // A directory gives EISDIR on either side; only which tells this case from the next.
    EXPECT_EQ(fs__copy_file64((dir_ / "d").c_str(), fresh.c_str(), FS_COPY_REPLACE, name,
                              sizeof name, &which, &err),
              0);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(fs__copy_file64(src.c_str(), (dir_ / "d").c_str(), FS_COPY_REPLACE, name, sizeof name,
                              &which, &err),
              0);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(which, 2);
    // The parent "no" is missing, so the destination cannot be created. This ENOENT carries
    // ER_SYSTEM_BASE, unlike the plain ENOENT of the missing source above.
    EXPECT_EQ(fs__copy_file64(src.c_str(), (dir_ / "no/such").c_str(), 0, name, sizeof name, &which,
                              &err),
              0);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT) << "the create's own error";
    /* A file copied onto itself (here through a second name) keeps its data. */
    ASSERT_EQ(link(src.c_str(), (dir_ / "alias").c_str()), 0);
    // The paths differ as text but lead to one inode, so comparing names would not notice.
    // Truncating the destination would empty the source before it was read.
    EXPECT_EQ(fs__copy_file64(src.c_str(), (dir_ / "alias").c_str(), FS_COPY_REPLACE, name,
                              sizeof name, &which, &err),
              0);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(read_file(src), data);
    // Too small for the destination's path, which the call has to give back, so the copy fails
    // although both files are fine.
    char tiny[4];
    EXPECT_EQ(
        fs__copy_file64(src.c_str(), (dir_ / "other").c_str(), 0, tiny, sizeof tiny, &which, &err),
        0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_FALSE(exists(dir_ / "other")) << "no partial destination stays";
}

/* A symbolic link at the destination is never written through, whether it
 * leads to a file, to nothing or back to the source. */
TEST_F(FileCopy, ALinkAtTheDestinationIsNeverWrittenThrough)
{
    std::string src = dir_ / "src", target = dir_ / "target";
    write_file(src, "new");
    write_file(target, "precious");
    // The link field is also the name under which the link is made in the scratch directory.
    struct Case {
        const char *link;
        std::string to;
    } cases[] = {{"to_file", target}, {"dangling", dir_ / "nowhere"}, {"to_source", src}};
    for (const Case &c : cases) {
        std::string dst = dir_ / c.link;
        ASSERT_EQ(symlink(c.to.c_str(), dst.c_str()), 0);
        char name[FS_PATH_MAX];
        int which = -1, err = -1;
        // FS_COPY_REPLACE is given and the answer is still EEXIST: the option covers regular
        // files, not links.
        EXPECT_EQ(fs__copy_file64(src.c_str(), dst.c_str(), FS_COPY_REPLACE, name, sizeof name,
                                  &which, &err),
                  0)
            << c.link;
        EXPECT_EQ(which, FS_WHICH_SECOND) << c.link;
        EXPECT_EQ(err, EEXIST) << c.link;
        struct stat st;
        // lstat looks at the link itself; stat would follow it and fail for the dangling one.
        ASSERT_EQ(lstat(dst.c_str(), &st), 0) << c.link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.link << ": the link stays";
    }
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(read_file(src), "new");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(exists(dir_ / "nowhere"));
}

/* Paths over 259 characters are refused as too long before the system sees
 * them (the system itself would take them). */
TEST_F(FileCopy, PathsOverTheLimitAreTooLong)
{
    std::string fits = dir_ / "f", src = dir_ / "src";
    write_file(src, "data");
    // Fills the path up to the limit, counting the slash. With a scratch path of 20 characters the
    // name gets 260 - 1 - 21 = 238, and 20 + 1 + 238 = 259.
    std::string long_name(FS_PATH_MAX - 1 - (dir_.path().size() + 1), 'n');
    std::string at_limit = dir_ / long_name, over = dir_ / (long_name + "n");
    ASSERT_EQ(at_limit.size(), static_cast<size_t>(FS_PATH_MAX - 1));
    // The file really exists, so the refusal below cannot come from a missing source.
    write_file(over, "data");
    ASSERT_TRUE(exists(over)) << "the system takes the path";

    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    // The limit is inclusive: 259 characters and the closing null just fill a buffer of
    // FS_PATH_MAX.
    ASSERT_EQ(fs__copy_file64(src.c_str(), at_limit.c_str(), 0, name, sizeof name, &which, &err),
              1);
    // One path in each case is short and valid, so which must point at the long one.
    struct Case {
        std::string from, to;
        int which;
    } cases[] = {{over, fits, FS_WHICH_FIRST}, {src, over + "x", FS_WHICH_SECOND}};
    for (const Case &c : cases) {
        EXPECT_EQ(fs__copy_file64(c.from.c_str(), c.to.c_str(), FS_COPY_REPLACE, name, sizeof name,
                                  &which, &err),
                  0);
        EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
        EXPECT_EQ(which, c.which);
    }
    EXPECT_FALSE(exists(fits));

    // Opening keeps the same limit, and a refused open hands back FS_INVALID_HANDLE.
    int handle = -1;
    EXPECT_EQ(fs__open64(over.c_str(), FS_O_READ, 0, &handle, &err), 0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_EQ(handle, FS_INVALID_HANDLE);
}

/* Copies keep the sharing rules of the opens: a destination whose holder
 * lets nobody write, or a source whose holder lets nobody read, is left
 * alone. */
TEST_F(FileCopy, CopiesKeepTheSharingRules)
{
    std::string src = dir_ / "src", dst = dir_ / "dst";
    write_file(src, "new");
    write_file(dst, "held");
    // The first holder reads dst and denies writing, which stops the copy's write. The second
    // writes src and shares nothing, which stops the copy's read.
    struct Case {
        std::string held;
        int flags;
        int which;
    } cases[] = {{dst, FS_O_READ | FS_O_SHARE_READ, FS_WHICH_SECOND},
                 {src, FS_O_WRITE | FS_O_SHARE_WRITER, FS_WHICH_FIRST}};
    for (const Case &c : cases) {
        int h = -1, err = -1;
        ASSERT_EQ(fs__open64(c.held.c_str(), c.flags, 0, &h, &err), 1);
        char name[FS_PATH_MAX];
        int which = -1;
        EXPECT_EQ(fs__copy_file64(src.c_str(), dst.c_str(), FS_COPY_REPLACE, name, sizeof name,
                                  &which, &err),
                  0)
            << c.held;
        EXPECT_EQ(err, ER_SYSTEM_BASE + EBUSY) << c.held;
        EXPECT_EQ(which, c.which) << c.held;
        // Holds although FS_COPY_REPLACE was given: the conflict must be found before the
        // destination is truncated.
        EXPECT_EQ(read_file(dst), "held");
        // Closing ends the share, so the next case meets only its own holder.
        fs__close64(h, &err);
    }
    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    // The same call now succeeds, which shows that the open handles, not the files, stood in the
    // way.
    EXPECT_EQ(
        fs__copy_file64(src.c_str(), dst.c_str(), FS_COPY_REPLACE, name, sizeof name, &which, &err),
        1);
    EXPECT_EQ(read_file(dst), "new");
}

/* A file the kernel will not copy to another file system, and that reports
 * no size (a /proc file), is still copied whole. */
TEST_F(FileCopy, AFileTheKernelWillNotCopyIsCopiedThroughABuffer)
{
    std::string dst = dir_ / "version";
    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    ASSERT_EQ(fs__copy_file64("/proc/version", dst.c_str(), 0, name, sizeof name, &which, &err), 1)
        << err;
    std::string copied = read_file(dst);
    // Checked on its own because the comparison below would also pass if both reads came back
    // empty.
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(copied, read_file("/proc/version"));
}

} // namespace
