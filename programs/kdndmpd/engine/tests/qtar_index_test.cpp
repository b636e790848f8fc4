// The data service's index records through a sink of the test's own:
// escaping and limits, stat and position records, the incremental filter
// and the records of an archive read.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/catalog/database_ids.h"
#include "core/catalog/index/index_database.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "programs/archive/datasources/ntops.h"
#include "programs/kdndmpd/engine/internal/qtar_backup_internal.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

std::string g_index_index;

int sink_index(const char *records)
{
    g_index_index += records;
    return 1;
}

class Index : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
        qtar__index_reset(sink_index, 1);
        g_index_index.clear();
    }
    void TearDown() override
    {
        qtar__index_reset(nullptr, 0);
        kd::qtar::reset_settings();
        mm__term();
        er__term();
    }
};

qtar_entry file_entry(const char *path, uint16_t mode, int32_t size)
{
    qtar_entry e{};
    std::snprintf(e.path, sizeof e.path, "%s", path);
    e.mode = mode;
    e.size = size;
    e.uid = 1;
    e.gid = 2;
    e.mtime = 5;
    return e;
}

TEST_F(Index, RecordsAreEscapedAndCut)
{
    const std::string long_text(2000, 'w');
    const struct {
        char type;
        const char *text;
        std::string record;
    } cases[] = {
        {' ', "a\nb\\c", " a\\nb\\\\c\n"},
        {'#', long_text.c_str(), "#" + std::string(1024, 'w') + "\n"},
        {'^', long_text.c_str(), "^" + std::string(1024, 'w') + "\n"},
        {'d', nullptr, "d\n"},
        {'c', "", "c\n"},
    };
    for (const auto &c : cases) {
        g_index_index.clear();
        index_write(c.type, c.text);
        EXPECT_EQ(g_index_index, c.record) << c.type;
    }
    // A text of 1024 characters is whole, escapes not counted.
    g_index_index.clear();
    index_write(' ', std::string(1023, 'x').append("\n").c_str());
    EXPECT_EQ(g_index_index, " " + std::string(1023, 'x') + "\\n\n");
}

KD_TEST_HELPER(long_index_path)
{
    er__init();
    mm__init();
    qtar__index_reset(sink_index, 1);
    index_write(' ', std::string(2000, 'p').c_str());
    return 0;
}

TEST_F(Index, AnOverlongPathEndsTheEngineWithStatus9)
{
    const kd_test::HelperResult r = kd_test::run_helper("long_index_path");
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, QTAR_EXIT_SYSTEM)) << r.output;
    EXPECT_NE(r.output.find("index_write: index history record longer than 1024: ppp"),
              std::string::npos)
        << r.output;
}

TEST_F(Index, StatRecordsAndAPendingPosition)
{
    const qtar_entry file = file_entry("f", QTAR_MODE_REG | 0644, 100);
    // Each type in the catalog's type field (bits 12 to 15), whose letter
    // a listing shows.
    const struct {
        uint16_t mode;
        const char *record;
    } types[] = {
        {QTAR_MODE_REG | 0644, "s1,2,x0,10644,5,0\n"},
        {QTAR_MODE_DIR | 0755, "s1,2,x0,60755,5,0\n"},
        {QTAR_MODE_CHR | 0600, "s1,2,x0,40600,5,0\n"},
        {QTAR_MODE_LNK | 0777, "s1,2,x0,30777,5,0\n"},
        {QTAR_MODE_BLK | 0660, "s1,2,x0,50660,5,0\n"},
        {QTAR_MODE_FIFO | 0644, "s1,2,x0,70644,5,0\n"},
    };
    for (const auto &t : types) {
        g_index_index.clear();
        const qtar_entry e = file_entry("e", t.mode, 0);
        qtar__index_stat(&e);
        EXPECT_EQ(g_index_index, t.record) << std::oct << t.mode;
    }
    g_index_index.clear();
    qtar__index_stat(&file);
    EXPECT_EQ(g_index_index, "s1,2,x64,10644,5,0\n");

    g_index_index.clear();
    qtar__engine_settings()->stat = 1;
    qtar__index_position(8192);
    qtar__index_entry(&file, "f", 0);
    qtar__index_error(nullptr, 'e', "g", "gone");
    EXPECT_EQ(g_index_index, "Y8192\ns1,2,x64,10644,5,0\n f\neg\n#gone\n");
}

// The fields at their widest and a time before 1970: every digit, the
// sign, the hex size past 32 bits and the set-id bits of the mode.
TEST_F(Index, StatRecordsAtTheEdgesOfTheirFields)
{
    const struct {
        uint32_t uid, gid;
        int64_t size64;
        uint16_t mode;
        int32_t mtime;
        uint32_t flags;
        const char *record;
    } cases[] = {
        {0, 0, 0, QTAR_MODE_REG, 0, 0, "s0,0,x0,10000,0,0\n"},
        {4294967295u, 4294967294u, 0x123456789abcdef0, QTAR_MODE_REG | 07777, -1, 4294967295u,
         "s4294967295,4294967294,x123456789abcdef0,17777,-1,4294967295\n"},
        {65534, 100, 4294967296, QTAR_MODE_DIR | 02755, INT32_MIN, 1,
         "s65534,100,x100000000,62755,-2147483648,1\n"},
        {7, 8, 255, QTAR_MODE_LNK | 0777, INT32_MAX, 0x80000000u,
         "s7,8,xff,30777,2147483647,2147483648\n"},
    };
    for (const auto &c : cases) {
        qtar_entry e = file_entry("e", c.mode, 0);
        e.uid = c.uid;
        e.gid = c.gid;
        e.size64 = c.size64;
        e.mtime = c.mtime;
        e.flags = c.flags;
        g_index_index.clear();
        qtar__index_stat(&e);
        EXPECT_EQ(g_index_index, c.record);
    }
}

// The size as the catalog's importer takes it from the 's' record: both
// halves, whatever the 32-bit header size of the entry holds.
uint64_t catalog_size(const std::string &record)
{
    EXPECT_EQ(record.rfind("s", 0), 0u) << record;
    qix__stat_data st{};
    const std::string value = record.substr(1, record.find('\n') - 1);
    EXPECT_EQ(qix__parse_stat_line(value.c_str(), 0, &st, nullptr), 1) << record;
    return static_cast<uint64_t>(st.size_hi) << 32 | st.size_lo;
}

TEST_F(Index, SizesOf4GiBAndMoreReachTheCatalogWhole)
{
    const struct {
        int32_t size;   // the header's 32-bit size
        int64_t size64; // the file's whole size; 0: the header's
        const char *hex;
    } cases[] = {
        {100, 0, "64"},
        {0x7FFFFE00, 0x7FFFFE00, "7ffffe00"},
        {1, 0xC0000000LL, "c0000000"},
        {0, 0x100000000LL, "100000000"},
        {0x40000000, 0x140000000LL, "140000000"},
        {9, 0x123456789ALL, "123456789a"},
    };
    for (const auto &c : cases) {
        g_index_index.clear();
        qtar_entry e = file_entry("big", QTAR_MODE_REG | 0644, c.size);
        e.size64 = c.size64;
        qtar__index_stat(&e);
        EXPECT_EQ(g_index_index, std::string("s1,2,x") + c.hex + ",10644,5,0\n");
        EXPECT_EQ(catalog_size(g_index_index), static_cast<uint64_t>(c.size64 ? c.size64 : c.size));
    }

    // A sparse file of 5 GiB as the backup walk takes it from the disk.
    kd_test::ScratchDir dir;
    const std::string path = dir / "sparse";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
    close(fd);
    nt_entry ne;
    ntops__init(&ne);
    std::snprintf(ne.path, sizeof ne.path, "%s", path.c_str());
    ASSERT_EQ(ntops__stat_entry(&ne), 0) << ne.error;
    qtar_entry q;
    kd::qtar::codec_entry_of(&ne, &q);
    ntops__clear(&ne);
    g_index_index.clear();
    qtar__engine_settings()->stat = 1;
    qtar__index_entry(&q, "sparse", 0);
    ASSERT_EQ(g_index_index.find(" sparse\n"), g_index_index.size() - 8) << g_index_index;
    EXPECT_NE(g_index_index.find(",x140000000,"), std::string::npos) << g_index_index;
    EXPECT_EQ(catalog_size(g_index_index), 5ULL << 30);
}

// One file of a/b/c changed, a/x did not: x drops out of the index, and
// what must survive of it stays.
TEST_F(Index, AnIncrementalBackupKeepsOnlyTheLevelsWithNewEntries)
{
    ASSERT_EQ(qtar__index_context(1, "/a", 1), 1);
    index_write_push("a");
    index_write_push("b");
    index_write_push("c");
    index_write(' ', "f");
    index_write_pop();
    index_write_pop();
    index_write('s', "1,2,x0,60755,5,0");
    index_write_push("x");
    index_write_push("deeper");
    index_write('u', "5,bob");
    index_write('^', nullptr);
    index_write('^', nullptr);
    index_write_pop();
    EXPECT_EQ(g_index_index, ":\nd\ni/a\na1\n+a\n+b\n+c\n f\n-\n-\nu5,bob\n-\n");

    // Turned off with levels open, only '@' and 'X' records go on.
    g_index_index.clear();
    index_write_push("a");
    index_write_push("y");
    index_write('X', "data");
    index_write(' ', "g");
    index_write('@', "at");
    qtar__set_index_filter(0);
    EXPECT_EQ(g_index_index, "+a\nXdata\n@at\n");
    g_index_index.clear();
    index_write_push("z");
    EXPECT_EQ(g_index_index, "+z\n") << "the filter is off";
}

TEST_F(Index, TheFilterStaysOffWhenAskedAndAFullLevelIsKept)
{
    qtar__engine_settings()->no_index_filter = 1;
    qtar__set_index_filter(2);
    index_write('i', "/r");
    index_write_push("r");
    index_write_push("empty");
    index_write_pop();
    EXPECT_EQ(g_index_index, "i/r\n+r\n+empty\n-\n");
}

TEST_F(Index, AnArchiveReadEntersItsLevels)
{
    qtar_codec_settings *codec = qtar__codec_settings();
    codec->path_text = "/base";
    qtar__engine_settings()->stat = 1;
    qtar_entry path = file_entry("###TOP-LEVEL-PATH", 0, 0);
    write_path(&path, 0, LF_PATH);
    for (const char *name : {"d1/d2/f1", "d1/d2/f2", "d1/g"}) {
        const qtar_entry e = file_entry(name, QTAR_MODE_REG | 0600, 1);
        write_path(&e, 0, LF_NORMAL);
    }
    const qtar_entry dir = file_entry("d3", QTAR_MODE_DIR | 0700, 0);
    write_path(&dir, 0, LF_DIR);
    qtar_entry prev = file_entry("###PREVIOUS-BACKUP-2,1700000000", 0, 0);
    write_path(&prev, 0, LF_PREVDATE);
    write_path(&path, 0, LF_PATH);
    codec->path_text = nullptr;
    const std::string s = "s1,2,x1,10600,5,0\n";
    EXPECT_EQ(g_index_index, ":\nd\ni/base\n+d1\n+d2\n" + s + " f1\n" + s + " f2\n-\n" + s +
                                 " g\n-\ns1,2,x0,60700,5,0\n+d3\nP2,1700000000\n-\n:\nd\ni/base\n");
}

// A catalog read of an incremental's image filters as the backup did: a
// directory with nothing new below it drops out, unless it was itself
// made or changed since the basis (its previous backup date), as a new
// empty directory is.
TEST_F(Index, AnArchiveReadOfAnIncrementalKeepsADirectoryMadeSinceItsBasis)
{
    qtar_codec_settings *codec = qtar__codec_settings();
    codec->path_text = "/base";
    qtar_entry path = file_entry("###TOP-LEVEL-PATH", 0, 0);
    write_path(&path, 0, LF_PATH);
    qtar_entry level = file_entry("###ACTUAL-LEVEL-1", 0, 0);
    write_path(&level, 0, LF_ALEVEL);
    qtar_entry prev = file_entry("###PREVIOUS-BACKUP-0,1000", 0, 0);
    write_path(&prev, 0, LF_PREVDATE);
    const struct {
        const char *name;
        int32_t mtime;
    } dirs[] = {{"base/", 999}, {"base/made/", 1000}, {"base/quiet/", 999}};
    for (const auto &d : dirs) {
        qtar_entry e = file_entry(d.name, QTAR_MODE_DIR | 0755, 0);
        e.mtime = d.mtime;
        write_path(&e, 0, LF_DIR);
    }
    write_path(&path, 0, LF_PATH);
    codec->path_text = nullptr;
    EXPECT_EQ(g_index_index, ":\nd\ni/base\na1\nP0,1000\n+base\n+made\n-\n-\n:\nd\ni/base\n");
}

// The shared database levels write through the engine's writer.
TEST_F(Index, DatabaseLevelsGoThroughTheEnginesWriter)
{
    ASSERT_EQ(qdbs__init(), QDBS_VERSION);
    EXPECT_EQ(qtar__index_database("database,orders,part"), 2);
    qtar__index_write_pop_cwd();
    EXPECT_EQ(g_index_index, "+database,orders\n+part\n-\n-\n");
    qtar__index_reset(sink_index, 0);
    g_index_index.clear();
    EXPECT_EQ(qtar__index_database("database,orders"), 0);
    EXPECT_EQ(g_index_index, "");
    qdbs__term();
}

} // namespace
