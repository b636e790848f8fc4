/*
 * Checks the library's direct work on files and directories: single operations on named files,
 * directory listings as text, the version stamp inside a program file, and reading a whole output
 * file. Most cases sit in tables that pair an input with the expected result and error code, and
 * SCOPED_TRACE names the row that failed. Buffers handed out by the library belong to the test,
 * which frees them under the matching memory tag.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/memory/memory.h"

namespace
{

using FileOps = kd_test::Installation;

TEST_F(FileOps, OperationsOnNamedFiles)
{
    // The rows run in order and depend on each other: "f" must exist before the second create can
    // fail, and be deleted before it can be gone. The directory "d" is left over on purpose for
    // the removal at the end of the test. The last row shows that an unknown operation gets its
    // own error even though "f" no longer exists.
    struct Step {
        const char *what;
        int op, kind;
        const char *name;
        int ok, code;
    } steps[] = {
        {"create", CVCF_FILEOP_CREATE, CVCF_NK_ADMIN_FILE, "f", 1, 0},
        {"create again", CVCF_FILEOP_CREATE, CVCF_NK_ADMIN_FILE, "f", 0, ER_SYSTEM_BASE + EEXIST},
        {"is a file", CVCF_FILEOP_IS_FILE, CVCF_NK_ADMIN_FILE, "f", 1, 0},
        {"not a directory", CVCF_FILEOP_IS_DIR, CVCF_NK_ADMIN_FILE, "f", 0,
         CVCF_ERR_NOT_A_DIRECTORY},
        {"mkdir", CVCF_FILEOP_MKDIR, CVCF_NK_ADMIN_FILE, "d", 1, 0},
        {"a directory is no file", CVCF_FILEOP_IS_FILE, CVCF_NK_ADMIN_FILE, "d", 0,
         CVCF_ERR_NOT_A_FILE},
        {"exists", CVCF_FILEOP_EXISTS, CVCF_NK_ADMIN_FILE, "d", 1, 0},
        {"delete", CVCF_FILEOP_DELETE, CVCF_NK_ADMIN_FILE, "f", 1, 0},
        {"gone", CVCF_FILEOP_EXISTS, CVCF_NK_ADMIN_FILE, "f", 0, ER_SYSTEM_BASE + ENOENT},
        {"bad operation", 7, CVCF_NK_ADMIN_FILE, "f", 0, CVCF_ERR_BAD_FILE_OP},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        int err = 0;
        EXPECT_EQ(cvcf__fileop(nullptr, s.op, s.kind, s.name, 0, &err), s.ok);
        EXPECT_EQ(err, s.code);
    }
    // A directory that holds something is not removed.
    kd_test::write_file(admin + "/config/default/x", "1");
    int err = 0;
    // "config" still holds "default", so its removal is refused, whereas "d" is empty and goes.
    EXPECT_FALSE(cvcf__local_fileop(CVCF_FILEOP_RMDIR, CVCF_NK_ADMIN_FILE, "config", 0, &err));
    EXPECT_EQ(err, CVCF_ERR_DIR_NOT_EMPTY);
    EXPECT_TRUE(cvcf__local_fileop(CVCF_FILEOP_RMDIR, CVCF_NK_ADMIN_FILE, "d", 0, &err));
}

TEST_F(FileOps, DirectoryListings)
{
    std::string top = temp + "/list";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
    // "c" is created before "b", but the listing must show them by name.
    kd_test::write_file(top + "/c", "");
    kd_test::write_file(top + "/b", "");
    // The kind chooses the wording of the "../" line. That line appears only below the top: a
    // display name of "" or "/" has no parent to offer. Directories are marked with a trailing
    // slash.
    struct Case {
        int kind;
        const char *display, *expected;
    } cases[] = {
        {CVCF_NK_ADMIN_FILE, "sub", "../ (up one level)\na/\nb\nc\n"},
        {CVCF_NK_DATASET, "sub", "../ (containing dataset)\na/\nb\nc\n"},
        {CVCF_NK_SCHEDULE, "sub", "../ (containing schedule)\na/\nb\nc\n"},
        {CVCF_NK_ADMIN_FILE, "", "a/\nb\nc\n"},
        {CVCF_NK_ADMIN_FILE, "/", "a/\nb\nc\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        char *data = nullptr;
        int length = 0, size = 0, err = 0;
        ASSERT_TRUE(cvcf__read_dir(c.kind, top.c_str(), c.display, &data, &length, &size, &err));
        EXPECT_EQ(std::string(data, static_cast<size_t>(length)), c.expected);
        EXPECT_EQ(size, length);
        // The listing is allocated by cvcf__read_dir and has to be freed under its tag, once for
        // each case.
        mm__free(CVCF_DIR_LIST_TAG, data);
    }
}

// A program file: binary bytes, a NUL, then the stamp.
const char kProgram[] = "\x7f"
                        "ELF\0junk version 10.4.0.3.0. (nt) -- 2026";

// kProgram is written in two pieces because the hex escape would otherwise swallow the E of "ELF"
// as another digit. Its size less 1 drops the closing NUL but keeps the one in the middle, so the
// search has to get past a NUL byte.
TEST_F(FileOps, VersionStamps)
{
    // 10.4, 10.4.0 and 10.4.0.3.0 all give 100400, so the fourth and fifth numbers do not count. A
    // marker after the first stamp can still spoil the result, as "version x" does; a parenthesis
    // after the numbers ends the scan, so "version z" is not looked at.
    struct Case {
        const char *what;
        std::string bytes;
        int version, code;
    } cases[] = {
        {"program stamp", std::string(kProgram, sizeof kProgram - 1), 100400, 0},
        {"two numbers, blank and parenthesis", "x version 10.4 (nt)", 100400, 0},
        {"first number 0", "x version 0.9 (nt)", 0, CVCF_ERR_NO_VERSION_STAMP},
        {"a later marker followed by a letter", "a version 10.4.0.3.0. b version x", 0,
         CVCF_ERR_NO_VERSION_STAMP},
        {"a stamp ended by a parenthesis stops the scan", "a version 10.4.0 (x) version z", 100400,
         0},
        {"no marker", "nothing here", 0, CVCF_ERR_NO_VERSION_STAMP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = temp + "/program";
        kd_test::write_file(path, c.bytes);
        // Starting from -1 shows that a failed call sets the version to 0 and does not leave it
        // untouched.
        int version = -1, err = 0;
        EXPECT_EQ(cvcf__file_version_stamp(path.c_str(), &version, &err), c.code == 0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(version, c.version);
    }
}

} // namespace

TEST_F(FileOps, WholeFileReadsReportAFailedRead)
{
    // A directory opens for reading but cannot be read: an error, not an
    // empty file.
    std::string dir = temp + "/a-directory";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int version = -1, err = 0;
    EXPECT_FALSE(cvcf__file_version_stamp(dir.c_str(), &version, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + EISDIR);
    EXPECT_EQ(version, 0);

    // cvcf__read_outfile may free the name, so it has to come from mm__malloc under this tag and
    // not from a std::string.
    char *name = static_cast<char *>(mm__malloc("CVcvcf/outfile name", dir.size() + 1));
    std::memcpy(name, dir.c_str(), dir.size() + 1);
    char *text = nullptr;
    EXPECT_FALSE(cvcf__read_outfile(nullptr, &name, &text, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + EISDIR);
    EXPECT_EQ(text, nullptr);
    // On failure the name stays with the caller, who frees it below, and nothing is removed from
    // disk. On success the call frees the name and sets the pointer to null.
    ASSERT_NE(name, nullptr);
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
    mm__free("CVcvcf/outfile name", name);

    // A file is read whole and removed.
    std::string path = temp + "/out";
    std::string big(100000, 'x');
    kd_test::write_file(path, big);
    name = static_cast<char *>(mm__malloc("CVcvcf/outfile name", path.size() + 1));
    std::memcpy(name, path.c_str(), path.size() + 1);
    ASSERT_TRUE(cvcf__read_outfile(nullptr, &name, &text, &err)) << err;
    EXPECT_EQ(name, nullptr);
    // Building the string from the bare pointer relies on the text ending in a NUL, and the
    // comparison would show a read that stopped before all 100000 bytes.
    EXPECT_EQ(std::string(text), big);
    mm__free("CVcvcf/outfile text", text);
    EXPECT_NE(stat(path.c_str(), &st), 0);
}
