// kdmainjob --compare: two trees that differ in one thing give 1 and name
// the path; a copy made with every attribute kept gives 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs the built program as a separate process with --compare on two scratch trees and checks its
// exit status and output. Each case edits a copy of one generated tree; the parameterized test
// builds tree a, copies it to b, applies the edit to b and expects status 1 with a line naming
// path and difference, or 0 for the untouched copy. Several edits put a modification time back, so
// a side effect does not show up as a further difference.
struct Case {
    const char *name;
    // What is changed in the copy (b is its top).
    std::function<void(const std::string &b)> change;
    // The path the output names ("" for identical trees).
    const char *path;
    // Searched for as a substring right after "differs: ", so a prefix such as "missing in " is
    // enough. Where two values are given, a's comes first.
    const char *what;
};

// GoogleTest finds this by argument type and prints the name instead of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

// Keeps the file's modification time while its bytes change.
void with_time_kept(const std::string &path, const std::function<void()> &change)
{
    struct stat st {
    };
    // A failed assertion returns from this function only; the test body has to look for it
    // afterwards.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    change();
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

const Case kCases[] = {
    {"identical", [](const std::string &) {}, "", ""},
    {"one byte",
     [](const std::string &b) {
         with_time_kept(b + "/d/data", [&] {
             int fd = open((b + "/d/data").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // Offset 70000 lies inside the 100000 bytes of d/data, so the size stays the same.
             ASSERT_EQ(pwrite(fd, "X", 1, 70000), 1);
             close(fd);
         });
     },
     "d/data", "contents"},
    {"mode", [](const std::string &b) { ASSERT_EQ(chmod((b + "/d/small").c_str(), 0640), 0); },
     "d/small", "mode (0644, 0640)"},
    {"mtime",
     [](const std::string &b) {
         // UTIME_OMIT leaves the access time alone; the modification time moves from 1600000000 s,
         // set when the tree was built, to 1700000000 s and 5 ns.
         timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
         ASSERT_EQ(utimensat(AT_FDCWD, (b + "/d/small").c_str(), times, 0), 0);
     },
     "d/small", "mtime"},
    {"link target",
     [](const std::string &b) {
         ASSERT_EQ(unlink((b + "/link").c_str()), 0);
         ASSERT_EQ(symlink("d/data", (b + "/link").c_str()), 0);
         // Same time as before, so only the target differs.
         ASSERT_EQ(sh("touch -h -r '" + b + "/d/small' '" + b + "/link'"), 0);
     },
     "link", "link target (d/small, d/data)"},
    {"missing file",
     [](const std::string &b) {
         // Removing an entry updates the time of directory d, which is put back here.
         with_time_kept(b + "/d", [&] { ASSERT_EQ(unlink((b + "/d/small").c_str()), 0); });
     },
     "d/small", "missing in "},
    {"hard link broken",
     [](const std::string &b) {
         with_time_kept(b + "/d", [&] {
             // cp -p makes a new inode with the same bytes, mode and times, and mv renames it over
             // hard, which then no longer shares d/data's inode.
             ASSERT_EQ(sh("cp -p '" + b + "/hard' '" + b + "/d/x' && mv '" + b + "/d/x' '" + b +
                          "/hard'"),
                       0);
         });
     },
     "hard", "hard links"},
    {"type",
     [](const std::string &b) {
         with_time_kept(b, [&] {
             ASSERT_EQ(unlink((b + "/fifo").c_str()), 0);
             // The directory asks for the FIFO's own mode, 0640, to leave the type as the
             // difference.
             ASSERT_EQ(mkdir((b + "/fifo").c_str(), 0640), 0);
         });
     },
     "fifo", "type (fifo, directory)"},
};

class KdmainjobCompare : public ::testing::TestWithParam<Case>
{
};

TEST_P(KdmainjobCompare, NamesThePathThatDiffers)
{
    const Case &c = GetParam();
    kd_test::ScratchDir dir;
    const std::string a = dir / "a", b = dir / "b";
    // Files of several sizes, a symbolic and a hard link, a FIFO, a nested
    // directory.
    ASSERT_EQ(sh("mkdir -p '" + a + "/d' && head -c 100000 /dev/urandom > '" + a +
                 "/d/data' && printf 'small' > '" + a + "/d/small' && chmod 0644 '" + a +
                 "/d/small' && ln -s d/small '" + a + "/link' && ln '" + a + "/d/data' '" + a +
                 "/hard' && mkfifo -m 0640 '" + a + "/fifo' && touch -d @1600000000 '" + a +
                 "/d/small' && cp -a '" + a + "' '" + b + "'"),
              0);
    c.change(b);
    // The assertions in a change end only its lambda, so without this check the comparison would
    // run on a half-changed copy.
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kd_test::run_program(KDMAINJOB_PROGRAM, {"--compare", a, b});
    ASSERT_TRUE(r.finished) << r.output;
    if (c.path[0] == '\0') {
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
        EXPECT_NE(r.output.find("are identical"), std::string::npos) << r.output;
        return;
    }
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
    // For the mode case this looks for "kdmainjob: d/small differs: mode (0644, 0640)".
    EXPECT_NE(r.output.find(std::string("kdmainjob: ") + c.path + " differs: " + c.what),
              std::string::npos)
        << r.output;
}

INSTANTIATE_TEST_SUITE_P(Trees, KdmainjobCompare, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             // Test names may not contain spaces, so "one byte" becomes
                             // "one_byte".
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// A tree that cannot be read is no difference: exit 2, named.
TEST(KdmainjobCompareUsage, AMissingTreeIsAFailureNotADifference)
{
    // The scratch directory itself is the tree that exists; nothing creates "none" below it.
    kd_test::ScratchDir dir;
    kd_test::ProgramResult r =
        kd_test::run_program(KDMAINJOB_PROGRAM, {"--compare", dir.path(), dir / "none"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.output;
    EXPECT_NE(r.output.find(dir / "none"), std::string::npos) << r.output;
}

} // namespace
