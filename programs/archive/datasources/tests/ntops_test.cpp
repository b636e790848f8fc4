// The vectors and how an entry gets one: at backup from the special-file
// tree and the walk, at restore from the header's kinds and the record.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/messaging/message_output.h"
#include "platform/memory/memory.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/archive/datasources/ntops.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Collects message text across calls, so a test that checks several cases empties it before each.
std::string g_output_ntops;

void capture_ntops(int, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_output_ntops += text;
}

// The tests share the one entry e, which SetUp initializes and TearDown clears. A test that
// prepares or attaches more than once must clear it in between.
class Ntops : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvtermio_set_vprintf_func(capture_ntops);
        ntops__init(&e);
    }
    void TearDown() override
    {
        ntops__clear(&e);
        // Takes the capture out again, so that messages of later tests do not land in this string.
        cvtermio_set_vprintf_func(nullptr);
    }
    // Prepares the shared entry and gives the result code; the details of a failure are left in
    // e.error.
    int prepare(const std::string &path, const nt_selection *sel = nullptr)
    {
        nt_walk walk{path.c_str(), nullptr, 0, nullptr, -1};
        return ntops__prepare_entry(&walk, sel, 0, &e);
    }
    kd_test::ScratchDir dir;
    nt_entry e;
};

TEST_F(Ntops, UnsupportedSlotsOfTheFileSystemVectorGiveError40)
{
    kd_test::write_file(dir / "f", "x");
    ASSERT_EQ(prepare(dir / "f"), 0);
    void *at = nullptr;
    EXPECT_EQ(ntfs_ops.map(&e, &at), -1);
    EXPECT_EQ(e.error, NT_ERR_NOT_SUPPORTED);
    // The two shared fill-ins give a constant, 0 and 1, for any entry.
    EXPECT_EQ(ntops__none(&e), 0);
    EXPECT_EQ(ntops__yes(&e), 1);
}

TEST_F(Ntops, PathsOf1024BytesAreRefusedAndCut)
{
    // A real path of exactly 1023 bytes: directories of 200 bytes, then a
    // leaf that makes up the rest.
    std::string path = dir.path();
    // Each directory adds 201 bytes. Starting from 30 bytes, 993 are left, then 792, 591, 390 and
    // 189, so four directories are made and the leaf gets 188. Stopping at 250 or less keeps the
    // leaf under the usual limit of 255 bytes for one name.
    while (1023 - path.size() > 250) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    path += "/" + std::string(1023 - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), 1023u);
    kd_test::write_file(path, "data");
    EXPECT_EQ(prepare(path), 0) << e.error;
    EXPECT_EQ(e.size, 4);

    ntops__clear(&e);
    // At 1024 bytes no room is left for the terminator, so the entry is refused. It still holds
    // the first 1023 bytes, which a message can show.
    std::string longer = path + "x";
    EXPECT_EQ(prepare(longer), -1);
    EXPECT_EQ(e.error, NT_ERR_PATH_TOO_LONG);
    EXPECT_EQ(std::string(e.path), longer.substr(0, 1023));

    ntops__clear(&e);
    EXPECT_EQ(prepare(dir / "missing"), -1);
    EXPECT_EQ(e.error, NT_ERR_NO_SUCH_FILE);
}

TEST_F(Ntops, DatabaseEntriesShowFixedAttributes)
{
    kd_test::write_file(dir / "ntds.dit", std::string(100, 'x'));
    ASSERT_EQ(ntops__announce((dir / "ntds.dit").c_str(), "ntds.dit", NT_TYPE_DIRECTORY, &ntad_ops), 1);
    // The doubled slash must not keep the path from matching the one that was announced without
    // it.
    ASSERT_EQ(prepare(dir.path() + "//ntds.dit"), 0);
    EXPECT_EQ(e.ops, &ntad_ops);
    EXPECT_TRUE(e.database);
    // A regular file with mode 0600, whatever the real file on the disk has.
    EXPECT_EQ(e.mode, 0100600u);
    EXPECT_EQ(e.nlink, 1u);
    EXPECT_EQ(e.mtime, 0x7ffeae7f); // 2038-01-18 03:14:07 UTC
    EXPECT_EQ(e.ctime, 0x7ffeae7f);

    // An Exchange 2000 selection: a database file from level 4 on.
    ntops__clear(&e);
    // The selection outranks the announcement: the path is still announced with ntad_ops, but the
    // entry gets ex2k_ops. Level 3 shows a directory and level 4 a file.
    nt_selection sel{1, 3};
    ASSERT_EQ(prepare(dir / "ntds.dit", &sel), 0);
    EXPECT_EQ(e.ops, &ex2k_ops);
    EXPECT_EQ(e.mode, static_cast<uint32_t>(NT_DB_DIR_MODE));
    ntops__clear(&e);
    sel.level = 4;
    ASSERT_EQ(prepare(dir / "ntds.dit", &sel), 0);
    EXPECT_EQ(e.mode, 0100600u);
}

TEST_F(Ntops, RestoreKindsChooseTheVector)
{
    const struct {
        unsigned kinds;
        const nt_ops *ops;
    } cases[] = {
        {NT_KIND_MSEX, &ntex_ops},
        {NT_KIND_SQL, &ntex_ops},
        {NT_KIND_EX2K, &ex2k_ops},
        {NT_KIND_DIRECTORY, &ntad_ops},
        {NT_KIND_CLUSTER, &ntcc_ops},
        {NT_KIND_CERTIFICATES, &ntcs_ops},
        {NT_KIND_REMOVABLE, &ntsm_ops},
        {NT_KIND_EX2K | NT_KIND_DIRECTORY, &ex2k_ops},
        {0, &ntfs_ops},
    };
    for (const auto &c : cases) {
        ntops__clear(&e);
        std::snprintf(e.path, sizeof e.path, "%s", (dir / "x").c_str());
        e.kinds = c.kinds;
        EXPECT_EQ(ntops__attach(&e), 1);
        EXPECT_EQ(e.ops, c.ops) << c.kinds;
    }
}

TEST_F(Ntops, ARecordTypeChoosesTheVectorAndAMismatchStaysAFile)
{
    std::string hive = dir / "SYSTEM";
    // The path is announced as a registry hive, and each case then brings a record of some type
    // for it. The event log type does not match, so it is warned about and handled as a file. The
    // directory and Exchange 2000 types get their own vectors without a warning.
    ntops__announce(hive.c_str(), "\\REGISTRY\\MACHINE\\SYSTEM", NT_TYPE_REGISTRY, &ntrg_ops);
    const struct {
        int type;
        const nt_ops *ops;
        bool warned;
    } cases[] = {
        {NT_TYPE_REGISTRY, &ntrg_ops, false},
        {NT_TYPE_EVENT_LOG, &ntfs_ops, true},
        {NT_TYPE_DIRECTORY, &ntad_ops, false},
        {NT_TYPE_EXCHANGE2000, &ex2k_ops, false},
    };
    for (const auto &c : cases) {
        ntops__clear(&e);
        g_output_ntops.clear();
        std::snprintf(e.path, sizeof e.path, "%s", hive.c_str());
        // Zeroed apart from the type, so nothing else in the record can affect the choice.
        nt_attr_record r{};
        r.type = c.type;
        int len = 0, err = 0;
        unsigned char *bytes = ntfs__encode_record(&r, &len, &err);
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(ntfs__decode_record(&e, bytes, len, &err), 1);
        mm__free("test", bytes);
        ntops__attach(&e);
        EXPECT_EQ(e.ops, c.ops) << c.type;
        EXPECT_EQ(g_output_ntops.find("filetype mismatch for " + hive) != std::string::npos,
                  c.warned)
            << g_output_ntops;
    }
}

TEST_F(Ntops, AnApplicationSourceNotBuiltFailsItsOpenNamingIt)
{
    std::snprintf(e.path, sizeof e.path, "%s", "database,ActiveDirectory");
    e.kinds = NT_KIND_DIRECTORY;
    ntops__attach(&e);
    // Attaching succeeds and the open is what fails, with a message naming the source. close and
    // is_plain must still answer on such an entry.
    EXPECT_EQ(e.ops->open(&e, 0, 0), -1);
    EXPECT_EQ(e.error, NT_ERR_NOT_SUPPORTED);
    EXPECT_NE(g_output_ntops.find("Active Directory"), std::string::npos) << g_output_ntops;
    EXPECT_EQ(e.ops->close(&e), 0);
    EXPECT_EQ(e.ops->is_plain(&e), 1);
}

} // namespace
