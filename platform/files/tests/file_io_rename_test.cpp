/*
 * Checks how fs__rename moves a file aside without replacing one that is already there. Flags
 * choose a dated or numbered name, and the call hands back the final name, which of the two paths
 * failed, and an error code. Each test creates its files in the fixture's directory and then looks
 * at both names, since a refused move must leave everything in place.
 */
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/files/tests/file_io_fixture.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

using FileRename = kd_test::FileModuleTest;

// Builds year, month and day in local time, two digits each. The month counts from 0, so tm_year
// 131, tm_mon 2 and tm_mday 5 give "310305".
std::string today()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", local.tm_year % 100, (local.tm_mon + 1) % 100,
                  local.tm_mday % 100);
    return buf;
}

TEST_F(FileRename, MovingAsideNumbersTheDatedNames)
{
    std::string log = dir_ / "name";
    std::string date = today();
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++) {
        // The move took the file away, so each round writes it anew. The number inside tells later
        // which round ended up under which name.
        write_file(log, std::to_string(i));
        char name[FS_PATH_MAX];
        int which = -1, err = -1;
        ASSERT_EQ(fs__rename(log.c_str(), nullptr, FS_RENAME_DATED | FS_RENAME_NUMBERED, name,
                             sizeof name, &which, &err),
                  1)
            << err;
        got.push_back(name);
    }
    // The expected names use the date read before the loop, so a run across midnight is skipped
    // before they are compared.
    if (today() != date) GTEST_SKIP() << "the date changed during the test";
    EXPECT_EQ(got, (std::vector<std::string>{log + "." + date, log + "." + date + ".1",
                                             log + "." + date + ".2"}));
    EXPECT_EQ(read_file(log + "." + date + ".2"), "2");
    EXPECT_FALSE(exists(log));
}

TEST_F(FileRename, MovingAsideNeverReplaces)
{
    std::string a = dir_ / "a", b = dir_ / "b";
    write_file(a, "a");
    write_file(b, "b");
    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    EXPECT_EQ(fs__rename(a.c_str(), b.c_str(), 0, name, sizeof name, &which, &err), 0);
    EXPECT_EQ(err, EEXIST);
    // A value of 2 blames the target and 1 the source.
    EXPECT_EQ(which, 2);
    EXPECT_STREQ(name, b.c_str());
    EXPECT_EQ(read_file(b), "b");
    EXPECT_EQ(read_file(a), "a");

    // The target exists here as well, but the missing source is what must be reported.
    EXPECT_EQ(fs__rename((dir_ / "none").c_str(), b.c_str(), 0, name, sizeof name, &which, &err),
              0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(err, ENOENT);

    /* Numbering from 1 straight away, with the verbose line. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__rename(a.c_str(), b.c_str(), FS_RENAME_NUMBER_FROM_ONE | FS_LIST_FILES, name,
                         sizeof name, &which, &err),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(file) \"" + a + "\" renamed \"" + b + ".1\".\n");
    EXPECT_EQ(read_file(b + ".1"), "a");

    write_file(a, "again");
    // Four bytes cannot hold the new name, and this has to be noticed before the file is moved.
    char tiny[4];
    EXPECT_EQ(fs__rename(a.c_str(), (dir_ / "c").c_str(), 0, tiny, sizeof tiny, &which, &err), 0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_TRUE(exists(a)) << "nothing moved when the name cannot be handed back";
}

} // namespace
