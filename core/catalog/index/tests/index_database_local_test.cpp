/* Local ascii index files: naming and numbering, the volume data file,
 * reopening and the checkpoint line, on real files. */
#include "core/catalog/index/tests/support/index_test_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/memory/memory.h"
// The catalog's installation stand-in, shared with its tests rather than
// copied: it gives the client's index directory a home.
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/uuid_text.h"

namespace
{

using kd_test::uuid_of;

using kd_test::IndexTest;

// Also the name of the client's directory under history/host, as the first test expects.
const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";

// Gives the yy.mm.dd part of an index name in local time, like the names under test. 1781222400 is
// midnight UTC on 12 June 2026, so it yields 26.06.12 in UTC and 26.06.11 to the west of it.
// tm_year counts from 1900, hence 126 % 100 = 26, and tm_mon from 0.
std::string date_of(time_t t)
{
    struct tm tm_local = {};
    localtime_r(&t, &tm_local);
    char b[32];
    std::snprintf(b, sizeof b, "%02d.%02d.%02d", tm_local.tm_year % 100, tm_local.tm_mon + 1,
                  tm_local.tm_mday);
    return b;
}

bool local_exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

class LocalIndex : public IndexTest
{
  protected:
    const time_t when_ = 1781222400; // a fixed day, named in local time
    const uu_uuid client_ = uuid_of(kClient);
};

TEST_F(LocalIndex, BackupsOfOneDayAreNumberedInTheClientsIndexDirectory)
{
    // The installation must exist and the thread be the administrator's before the call, since
    // with a null path the index goes into the client's directory there.
    std::string admin = kd_test::make_catalog_installation(dir_.path());
    kd_test::enter_admin_thread();
    std::string names[2];
    for (std::string &name : names) {
        char *path = nullptr;
        FILE *f = nullptr;
        int err = -1;
        ASSERT_TRUE(qix__local_make_ascii_index(&client_, when_, 0, &path, &f, nullptr, &err))
            << std::hex << err;
        EXPECT_EQ(err, 0);
        // Copied before path is freed. With no name given, the call allocates one, and the caller
        // has to close the file and free the name.
        name = path;
        std::fputs("V 1\n", f);
        std::fclose(f);
        mm__free("CVqix/index pathname", path);
    }
    kd_test::leave_admin_thread();
    std::string dir = admin + "/history/host/" + kClient + "/";
    EXPECT_EQ(names[0], dir + date_of(when_) + ".0");
    EXPECT_EQ(names[1], dir + date_of(when_) + ".1");
    EXPECT_EQ(kd_test::read_file(names[0]), "V 1\n");
}

TEST_F(LocalIndex, ARawIndexGetsTheVolumeDataFileOfItsNumberReplacingAStaleOne)
{
    std::string d = date_of(when_);
    // Numbers 0 to 2 are taken, so the next raw index is 3.
    for (int n = 0; n < 3; ++n)
        kd_test::write_file(dir_ / (d + ".$raw." + std::to_string(n)), "");
    kd_test::write_file(dir_ / (d + ".$vdw.3"), "stale");
    // A path naming a directory asks for a new file inside it. path is then pointed at an
    // allocated name, which is what gets freed below, not this buffer.
    char given[1024];
    std::snprintf(given, sizeof given, "%s", dir_.path().c_str());
    char *path = given;
    FILE *f = nullptr, *v = nullptr;
    int err = -1;
    ASSERT_TRUE(qix__local_make_ascii_index(&client_, when_, 1, &path, &f, &v, &err))
        << std::hex << err;
    EXPECT_EQ(std::string(path), dir_ / (d + ".$raw.3"));
    ASSERT_NE(v, nullptr);
    std::fputs("vd", v);
    std::fclose(v);
    std::fclose(f);
    mm__free("CVqix/index pathname", path);
    EXPECT_EQ(kd_test::read_file(dir_ / (d + ".$vdw.3")), "vd");
    // The volume data file takes the raw index's number and not its own first free one, which
    // would have been 0.
    EXPECT_FALSE(local_exists(dir_ / (d + ".$vdw.0")));
}

TEST_F(LocalIndex, AGivenFileIsTruncatedAndUsedAsItStands)
{
    std::string file = dir_ / "given";
    kd_test::write_file(file, "old contents\n");
    char given[1024];
    std::snprintf(given, sizeof given, "%s", file.c_str());
    char *path = given;
    // v starts as a non-null dummy so that the check below proves the call sets it to null: a
    // given file gets no volume data file, even with the raw flag.
    FILE *f = nullptr, *v = reinterpret_cast<FILE *>(1);
    int err = -1;
    ASSERT_TRUE(qix__local_make_ascii_index(&client_, when_, 1, &path, &f, &v, &err));
    // The pointer is still the caller's own buffer, so there is nothing to free here.
    EXPECT_EQ(path, given);
    EXPECT_EQ(v, nullptr);
    std::fputs("new\n", f);
    std::fclose(f);
    EXPECT_EQ(kd_test::read_file(file), "new\n");
}

TEST_F(LocalIndex, FailuresCarryTheSystemError)
{
    // A directory that cannot be written: the numbering stops at once.
    std::string ro = dir_ / "ro";
    mkdir(ro.c_str(), 0500);
    char given[1024];
    std::snprintf(given, sizeof given, "%s", ro.c_str());
    char *path = given;
    FILE *f = nullptr;
    int err = 0;
    // Root may write despite mode 0500, so this half would not fail for it and is skipped.
    if (geteuid() != 0) {
        EXPECT_FALSE(qix__local_make_ascii_index(&client_, when_, 0, &path, &f, nullptr, &err));
        EXPECT_EQ(err, ER_SYSTEM_BASE + EACCES);
        EXPECT_EQ(f, nullptr);
    }
    // The code is ER_SYSTEM_BASE plus errno, here for a file that does not exist; reopening does
    // not create one.
    EXPECT_FALSE(qix__local_reopen_ascii_index((dir_ / "missing").c_str(), 0, -1, 0, 0, &f, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
}

TEST_F(LocalIndex, ReopeningAppendsOrContinuesAtTheCheckpoint)
{
    std::string file = dir_ / "01.02.03.0";
    kd_test::write_file(file, "0123456789");
    FILE *f = nullptr;
    int err = -1;
    // With 0, -1, 0, 0 the file is continued at its end.
    ASSERT_TRUE(qix__local_reopen_ascii_index(file.c_str(), 0, -1, 0, 0, &f, &err));
    std::fputs("ab", f);
    std::fclose(f);
    EXPECT_EQ(kd_test::read_file(file), "0123456789ab");
    // With 4, 0, 4, 0 writing resumes at offset 4 and the rest is cut off: of "0123456789ab" the
    // first four bytes stay, and "X" makes it "0123X".
    ASSERT_TRUE(qix__local_reopen_ascii_index(file.c_str(), 4, 0, 4, 0, &f, &err));
    EXPECT_EQ(ftello(f), 4);
    std::fputs("X", f);
    std::fclose(f);
    EXPECT_EQ(kd_test::read_file(file), "0123X");
}

TEST_F(LocalIndex, TheCheckpointLineIsRewrittenOnlyWhereItStands)
{
    const char kNew[] = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
    // Old and new uuid both have 36 characters, so the line can be overwritten without moving what
    // follows. It is replaced directly after the first line; further down, or when absent, the
    // file stays as it is and the call still succeeds.
    const std::string old_line = std::string("C") + kClient + "\n";
    struct Case {
        std::string contents, expected;
    } cases[] = {
        {"V 8\n" + old_line + "P /\n", "V 8\nC" + std::string(kNew) + "\nP /\n"},
        {"V 8\nP /\n" + old_line, "V 8\nP /\n" + old_line},
        {"V 8\n", "V 8\n"},
    };
    uu_uuid u = uuid_of(kNew);
    for (const Case &c : cases) {
        std::string file = dir_ / "ckpt";
        kd_test::write_file(file, c.contents);
        FILE *f = nullptr;
        int err = -1;
        ASSERT_TRUE(qix__local_reopen_ascii_index(file.c_str(), 0, -1, 0, 0, &f, &err));
        // The position is kept to check that the rewrite, which works near the start, returns to
        // the end, where the next lines are to be appended.
        off_t end = ftello(f);
        ASSERT_TRUE(qix__local_set_ckpt_uuid(f, &u, &err)) << err;
        EXPECT_EQ(ftello(f), end);
        std::fclose(f);
        EXPECT_EQ(kd_test::read_file(file), c.expected) << c.contents;
    }
}

} // namespace
