// The backup walk on real trees in a scratch directory: what is written,
// in which order, what is left out and what the index says.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/kdndmpd/engine/qtar_backup.h"
#include "programs/kdndmpd/engine/tests/support/backup_run.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

using kd_test::write_file;

void make_dir(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void set_mtime(const std::string &path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(MergeStatus, FollowsTheTable)
{
    struct Case {
        int current, result, merged;
    } cases[] = {
        {2, 0, 100},    {94, 0, 112},   {-1, 97, 97},   {112, 0, 112}, {112, 94, 112},
        {112, 2, 112},  {-1, 0, 0},     {0, 2, 100},    {0, 94, 112},  {2, 2, 2},
        {2, 94, 94},    {94, 2, 94},    {100, 94, 94},  {100, 0, 100}, {11, 0, 112},
        {11, 2, 94},    {0, 11, 112},   {-1, 11, 11},   {97, 100, 100}, {94, 112, 112},
    };
    for (const Case &c : cases) {
        int status = c.current;
        qtar__merge_status(&status, c.result);
        EXPECT_EQ(status, c.merged) << c.current << " then " << c.result;
    }
}

class BackupWalk : public kd_test::BackupRun
{
  protected:
    void SetUp() override
    {
        BackupRun::SetUp();
        make_dir(tree);
    }
    const std::string tree = dir / "tree";
};

TEST_F(BackupWalk, NamesInByteOrderWithTheirIndexRecords)
{
    make_dir(tree + "/b");
    for (const char *f : {"B", "a", "b/x", "ab", "\xc3\xa9"})
        write_file(tree + "/" + f, "data");
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "env:KD_CLIENT=client1", "env:KD_STAT"}), 0) << output;
    EXPECT_EQ(status, 0) << output;
    const std::vector<std::string> expected = {
        tree + "/",   tree + "/B",  tree + "/a", tree + "/ab", tree + "/b/",
        tree + "/b/x", tree + "/\xc3\xa9"};
    std::vector<std::string> got;
    for (const std::string &n : names())
        if (n.rfind("###", 0) != 0) got.push_back(n);
    EXPECT_EQ(got, expected);
    ASSERT_GE(index.size(), 5u);
    EXPECT_EQ(index[0], "Z" + tree);
    EXPECT_EQ(index[1], ":client1");
    EXPECT_EQ(index[2][0], 'd');
    EXPECT_EQ(index[3], "i" + tree);
    EXPECT_EQ(index[4], "a0");
    // The directories above the path, the root first (the import passes
    // over one line for each component of the include path), then the
    // path's own level.
    std::vector<std::string> plus = index_of('+');
    ASSERT_GE(index.size(), 6u);
    EXPECT_EQ(index[5], "+/");
    EXPECT_EQ(plus.back(), "b");
    EXPECT_EQ(plus[plus.size() - 2], "tree");
    EXPECT_EQ(index_of(' '), (std::vector<std::string>{"B", "a", "ab", "x", "\xc3\xa9"}));
    EXPECT_EQ(index_of('s').size(), 7u) << "every file and directory with KD_STAT";
    EXPECT_EQ(index_of('-').size(), index_of('+').size());
    EXPECT_EQ(counters[QTAR_CTR_SEEN], 7u);
}

TEST_F(BackupWalk, PositionMarksComeAfterEachQuantumOfBytes)
{
    for (const char *f : {"1", "2", "3", "4"})
        write_file(tree + "/" + f, std::string(40000, 'q'));
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "env:KD_PQT=65536"}), 0) << output;
    std::vector<size_t> marks;
    for (size_t i = 0; i < index.size(); i++)
        if (index[i][0] == 'Y') marks.push_back(i);
    ASSERT_EQ(marks.size(), 1u) << "about 160 KB written, each mark resets the count";
    const size_t at = marks[0];
    ASSERT_LT(at + 1, index.size());
    EXPECT_EQ(index[at + 1], " 3") << "the mark goes before the record that follows it";
    const unsigned long long bytes = std::stoull(index[at].substr(1));
    EXPECT_EQ(bytes % 512, 0u);
    EXPECT_GE(bytes, 65536u);
}

TEST_F(BackupWalk, AMarkedDirectoryIsLeftOutOfArchiveAndIndex)
{
    make_dir(tree + "/kept");
    make_dir(tree + "/marked");
    write_file(tree + "/kept/f", "1");
    write_file(tree + "/marked/.kd_no_backup", "");
    write_file(tree + "/marked/secret", "2");
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "env:KD_HONOR_MARKER_FILES"}), 0) << output;
    EXPECT_NE(entry(tree + "/kept/f"), nullptr);
    for (const std::string &n : names())
        EXPECT_EQ(n.find("marked"), std::string::npos) << n;
    EXPECT_FALSE(contains(index_of('+'), "marked"));
    EXPECT_FALSE(contains(index_of(' '), "secret"));
}

// The files' change times are now, before the comparison time; what
// counts is the modification time, kept when it is not earlier.
TEST_F(BackupWalk, WithAComparisonTimeOnlyNewerFilesAreWritten)
{
    const time_t now = time(nullptr), since = now + 5000;
    make_dir(tree + "/changed");
    make_dir(tree + "/quiet");
    write_file(tree + "/changed/old", "o");
    write_file(tree + "/changed/new", "n");
    write_file(tree + "/changed/same", "s");
    write_file(tree + "/quiet/old", "o");
    set_mtime(tree + "/changed/old", now - 10000);
    set_mtime(tree + "/changed/new", now + 10000);
    // Changed in the comparison time's own second, perhaps after it.
    set_mtime(tree + "/changed/same", since);
    set_mtime(tree + "/quiet/old", now - 10000);
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "env:KD_COMPTIME=" + std::to_string(since)}), 0)
        << output;
    EXPECT_NE(entry(tree + "/changed/"), nullptr);
    EXPECT_NE(entry(tree + "/changed/new"), nullptr);
    EXPECT_NE(entry(tree + "/changed/same"), nullptr);
    EXPECT_EQ(entry(tree + "/changed/old"), nullptr);
    EXPECT_NE(entry(tree + "/quiet/"), nullptr) << "directory headers are always written";
    EXPECT_EQ(entry(tree + "/quiet/old"), nullptr);
    EXPECT_EQ(index_of('^').size(), 1u) << "the directory with nothing new";
    EXPECT_EQ(counters[QTAR_CTR_UNCHANGED], 2u);
}

// A file moved or copied in keeps its old modification time; its change
// time tells that it is new to the tree.
TEST_F(BackupWalk, AFileWithAnOldModificationTimeButANewChangeTimeIsWritten)
{
    const time_t now = time(nullptr);
    write_file(tree + "/moved", "m");
    set_mtime(tree + "/moved", now - 10000);
    ASSERT_EQ(backup(tree, {"env:KD_COMPTIME=" + std::to_string(now - 5000)}), 0) << output;
    EXPECT_NE(entry(tree + "/moved"), nullptr);
    EXPECT_EQ(counters[QTAR_CTR_UNCHANGED], 0u);
}

// x, a file at the full backup, is a directory at the incremental: the
// directory is new since the basis, so it stays in the incremental's
// index even with nothing new below it (the catalog would otherwise keep
// the old file), while a directory untouched since the basis drops out.
TEST_F(BackupWalk, ADirectoryMadeWhereAFileWasIsInTheIncremental)
{
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "x holds a file" : "x empty");
        const std::string t = tree + (with_file ? "/full" : "/empty");
        make_dir(t);
        make_dir(t + "/quiet");
        write_file(t + "/quiet/old", "o");
        write_file(t + "/x", "a file first");
        ASSERT_EQ(backup(t, {"env:KD_INDEX", "env:KD_LEVEL=0"}), 0) << output;
        EXPECT_TRUE(contains(index_of(' '), "x"));
        // The basis: the second after the full (which may reset access
        // times, a change). The clock is waited on until it begins, so
        // what follows is newer.
        const time_t basis = time(nullptr) + 1;
        while (time(nullptr) < basis)
            std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(basis));
        ASSERT_EQ(unlink((t + "/x").c_str()), 0);
        make_dir(t + "/x");
        if (with_file) write_file(t + "/x/in", "inside");
        ASSERT_EQ(backup(t, {"env:KD_INDEX", "env:KD_LEVEL=1",
                             "env:KD_COMPTIME=" + std::to_string(basis)}),
                  0)
            << output;
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(entry(t + "/x/"), nullptr);
        EXPECT_EQ(entry(t + "/x/in") != nullptr, with_file);
        EXPECT_TRUE(contains(index_of('+'), "x")) << output;
        EXPECT_EQ(contains(index_of(' '), "in"), with_file);
        EXPECT_FALSE(contains(index_of('+'), "quiet")) << "unchanged since the basis";
        EXPECT_FALSE(contains(index_of(' '), "old"));
    }
}

TEST_F(BackupWalk, FilesAtTheSectionSizeAreWrittenInSections)
{
    write_file(tree + "/big", std::string(1048576, 'b'));
    write_file(tree + "/small", std::string(1048575, 's'));
    ASSERT_EQ(backup(tree, {"env:KD_MAX_SECT=1048576"}), 0) << output;
    const kd_test::ImageEntry *multi = entry(tree + "/big");
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->type, 'Q');
    EXPECT_EQ(image.substr(multi->data_offset, 9), std::string("\0\0\0\0\0\x10\0\0\1", 9));
    const kd_test::ImageEntry *section = entry(tree + "/big/1");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->size, 1048576);
    EXPECT_EQ(entry(tree + "/big/2"), nullptr);
    const kd_test::ImageEntry *small = entry(tree + "/small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->type, '0');
    EXPECT_EQ(small->size, 1048575);
}

TEST_F(BackupWalk, SecondLinksNameTheFirstPath)
{
    write_file(tree + "/a", "linked");
    ASSERT_EQ(link((tree + "/a").c_str(), (tree + "/b").c_str()), 0);
    const std::string deep = tree + "/" + std::string(120 - tree.size() - 1, 'd');
    ASSERT_EQ(deep.size(), 120u);
    write_file(deep, "long");
    ASSERT_EQ(link(deep.c_str(), (tree + "/z").c_str()), 0);
    ASSERT_EQ(backup(tree), 0) << output;
    const kd_test::ImageEntry *b = entry(tree + "/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, '1');
    EXPECT_EQ(b->link, tree + "/a");
    const kd_test::ImageEntry *z = entry(tree + "/z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->type, 'D');
    EXPECT_EQ(image.substr(z->data_offset, static_cast<size_t>(z->size)), deep);
    EXPECT_EQ(counters[QTAR_CTR_LINKS], 2u);
}

// The walk keeps the directories it lists open to look their entries up
// in, down to a depth; below it entries are looked up by path.
TEST_F(BackupWalk, EveryLevelOfADeepTreeIsWrittenWithItsData)
{
    std::string deep = tree;
    std::vector<std::string> files;
    for (int level = 0; level < 70; ++level) {
        deep += "/d";
        make_dir(deep);
        files.push_back(deep + "/f" + std::to_string(level));
        write_file(files.back(), "level " + std::to_string(level));
    }
    // A link where the walk holds its directory open, and one below.
    const std::string top_link = tree + "/d/l", deep_link = deep + "/l";
    ASSERT_EQ(symlink("f0", top_link.c_str()), 0);
    ASSERT_EQ(symlink("f69", deep_link.c_str()), 0);
    ASSERT_EQ(backup(tree), 0) << output;
    EXPECT_EQ(status, 0) << output;
    for (size_t level = 0; level < files.size(); ++level) {
        const kd_test::ImageEntry *f = entry(files[level]);
        ASSERT_NE(f, nullptr) << files[level];
        EXPECT_EQ(image.substr(f->data_offset, static_cast<size_t>(f->size)),
                  "level " + std::to_string(level));
    }
    for (const auto &[path, target] : {std::pair{top_link, "f0"}, std::pair{deep_link, "f69"}}) {
        const kd_test::ImageEntry *l = entry(path);
        ASSERT_NE(l, nullptr) << path;
        EXPECT_EQ(l->link, target);
    }
}

TEST_F(BackupWalk, AFollowedLinkToAnAncestorIsNotDescended)
{
    make_dir(tree + "/sub");
    write_file(tree + "/sub/f", "f");
    ASSERT_EQ(symlink("..", (tree + "/sub/up").c_str()), 0);
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "env:KD_FOLLOW_LINKS"}), 0) << output;
    EXPECT_TRUE(said("multi-linked directory " + tree + "/sub/up")) << output;
    EXPECT_TRUE(contains(index_of('E'), "up"));
    EXPECT_TRUE(contains(index_of('#'), "multi-linked directory"));
    for (const std::string &n : names()) {
        const size_t up = n.find("/up/");
        EXPECT_TRUE(up == std::string::npos || up + 4 == n.size()) << n << ": only the link's own header";
    }
}

TEST_F(BackupWalk, AWalletIsSkippedInsideATreeButKeptAsTheTreesPath)
{
    write_file(tree + "/wallet.auto", "sso");
    write_file(tree + "/other", "o");
    ASSERT_EQ(backup(tree), 0) << output;
    EXPECT_EQ(entry(tree + "/wallet.auto"), nullptr);
    EXPECT_NE(entry(tree + "/other"), nullptr);
    ASSERT_EQ(backup(tree + "/wallet.auto"), 0) << output;
    EXPECT_NE(entry(tree + "/wallet.auto"), nullptr);
}

TEST_F(BackupWalk, AFileChangedWhileReadIsReported)
{
    write_file(tree + "/moving", std::string(5000, 'm'));
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "fault:touch:" + tree + "/moving"}), 0) << output;
    EXPECT_TRUE(said("file \"" + tree + "/moving\" changed while being backed up")) << output;
    EXPECT_TRUE(said("original date/time modified was ")) << output;
    EXPECT_TRUE(said("date/time modified following backup is ")) << output;
    EXPECT_TRUE(contains(index_of('#'), "File was changed during backup."));
    EXPECT_EQ(counters[QTAR_CTR_CHANGED], 1u);
}

TEST_F(BackupWalk, AMountBelowTheTreeIsSkippedUnlessLocalMountsAreCrossed)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    make_dir(tree + "/mnt");
    write_file(tree + "/plain", "p");
    ASSERT_EQ(backup(tree, {"mount:" + tree + "/mnt"}), 0) << output;
    EXPECT_TRUE(said("skipping mountpoint " + tree + "/mnt")) << output;
    EXPECT_EQ(entry(tree + "/mnt/"), nullptr);
    EXPECT_NE(entry(tree + "/plain"), nullptr);
    ASSERT_EQ(backup(tree, {"mount:" + tree + "/mnt", "cross:1"}), 0) << output;
    EXPECT_NE(entry(tree + "/mnt/inside"), nullptr) << output;
}

TEST_F(BackupWalk, AFailingBeforeProgramWritesNothingAndAfterProgramsStillRun)
{
    write_file(tree + "/f", "f");
    const std::string ran = dir / "after-ran";
    // The walk hands the program the tree, "after" and the status as more
    // arguments: a script takes no notice of them, where touch would make
    // files of those names in the current directory.
    const std::string after = dir / "after.sh";
    write_file(after, "#!/bin/sh\ntouch '" + ran + "'\n");
    ASSERT_EQ(chmod(after.c_str(), 0700), 0);
    ASSERT_EQ(backup(tree, {"att:B/bin/false", "att:a" + after}), 0) << output;
    EXPECT_EQ(status, QTAR_EXIT_PROGRAM);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(said("backup of " + tree + " was suppressed due to an error running \"/bin/false\""))
        << output;
    EXPECT_TRUE(kd_test::exists(ran));
}

TEST_F(BackupWalk, ExclusionsLeaveOutMatchingNames)
{
    make_dir(tree + "/src");
    write_file(tree + "/src/a.o", "o");
    write_file(tree + "/src/a.c", "c");
    write_file(tree + "/top.o", "o");
    ASSERT_EQ(backup(tree, {"excany:*.o"}), 0) << output;
    EXPECT_EQ(entry(tree + "/src/a.o"), nullptr);
    EXPECT_EQ(entry(tree + "/top.o"), nullptr);
    EXPECT_NE(entry(tree + "/src/a.c"), nullptr);
    EXPECT_EQ(counters[QTAR_CTR_EXCLUDED], 2u);
}

// The statistics the data service posts sit at the record's places, which
// the DMA reads by name: not the walk's own counters in the walk's order
// (the DMA reported a six-entry tree as "entries_excluded 6, files 0").
TEST_F(BackupWalk, TheStatisticsRecordHoldsEachCountAtItsPlace)
{
    // "old" is unchanged since the comparison time: its last change (the
    // later of its times, its ctime) falls in a second before it, and
    // everything else is made after that second has passed.
    write_file(tree + "/old", std::string(600, 'o')); // 2 blocks, unchanged
    set_mtime(tree + "/old", time(nullptr) - 10000);
    struct stat old_st = {};
    ASSERT_EQ(lstat((tree + "/old").c_str(), &old_st), 0);
    const time_t since_time = old_st.st_ctime + 1;
    // A wait on the clock itself: the files below must change in a later
    // second than "old" did. It sleeps until that second begins.
    while (time(nullptr) < since_time)
        std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(since_time));
    make_dir(tree + "/sub");
    write_file(tree + "/sub/big", std::string(1000, 'b')); // 2 blocks
    ASSERT_EQ(link((tree + "/sub/big").c_str(), (tree + "/sub/zz").c_str()), 0);
    write_file(tree + "/empty", "");
    write_file(tree + "/skip.o", "o");
    ASSERT_EQ(symlink("sub/big", (tree + "/link").c_str()), 0);
    const std::string since = "env:KD_COMPTIME=" + std::to_string(since_time);
    ASSERT_EQ(backup(tree, {"excany:*.o", since}), 0) << output;
    EXPECT_EQ(status, 0) << output;
    ASSERT_EQ(statistics.size(), size_t{NDMPD_BACKUP_COUNTERS}) << output;
    struct stat top = {}, sub = {}, link_st = {};
    ASSERT_EQ(lstat(tree.c_str(), &top), 0);
    ASSERT_EQ(lstat((tree + "/sub").c_str(), &sub), 0);
    ASSERT_EQ(lstat((tree + "/link").c_str(), &link_st), 0);
    auto blocks = [](off_t size) { return static_cast<unsigned long long>((size + 511) / 512); };
    const struct {
        int place;
        unsigned long long want;
        const char *name;
    } cases[] = {
        {NDMPD_STAT_ENTRIES_SCANNED, 7, "entries_scanned"}, // all but skip.o
        {NDMPD_STAT_ENTRIES_EXCLUDED, 1, "entries_excluded"},
        {NDMPD_STAT_ENTRIES_SKIPPED, 1, "entries_skipped"},
        {NDMPD_STAT_FILES, 2, "files"},
        {NDMPD_STAT_DIRECTORIES, 2, "directories"},
        {NDMPD_STAT_HARDLINKS, 1, "hardlinks"},
        {NDMPD_STAT_SYMLINKS, 1, "symlinks"},
        {NDMPD_STAT_MOUNT_POINTS_SKIPPED, 0, "mount_points_skipped"},
        {NDMPD_STAT_FILESYS_ERRORS, 0, "filesys_errors"},
        {NDMPD_STAT_UNKNOWN_TYPE, 0, "unknown_type"},
        {NDMPD_STAT_SPARSE_FILES, 0, "sparse_files"},
        {NDMPD_STAT_KBYTES_SCANNED,
         blocks(top.st_size) + blocks(sub.st_size) + blocks(link_st.st_size) + 2 + 2 + 2,
         "kbytes_scanned"},
        {NDMPD_STAT_FILE_KBYTES, 2, "file_kbytes"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(statistics[static_cast<size_t>(c.place)], c.want) << c.name << "\n" << output;
}

TEST_F(BackupWalk, MissingAndHostileNamesEndWithAStatus)
{
    write_file(tree + "/new\nline", "n");
    std::string deep = tree;
    while (deep.size() + 61 < 1000) {
        deep += "/" + std::string(60, 'p');
        make_dir(deep);
    }
    write_file(deep + "/" + std::string(1022 - deep.size() - 1, 'f'), "at the limit");
    write_file(deep + "/" + std::string(1023 - deep.size() - 1, 'g'), "over it");
    ASSERT_EQ(backup(tree, {"env:KD_INDEX"}), 0) << output;
    EXPECT_EQ(status, 112) << output;
    EXPECT_NE(entry(tree + "/new\nline"), nullptr);
    EXPECT_TRUE(said("pathname too long: ")) << output;
    ASSERT_EQ(backup(dir / "nothing-here"), 0) << output;
    EXPECT_EQ(status, 2) << output;
    // A file removed while the walk is under way: some paths not found.
    const std::string other = dir / "other";
    make_dir(other);
    write_file(other + "/a", "a");
    write_file(other + "/a2", "gone before its turn");
    ASSERT_EQ(backup(other, {"fault:vanish:" + other + "/a"}), 0) << output;
    EXPECT_EQ(status, 100) << output;
    EXPECT_NE(entry(other + "/a"), nullptr);
    EXPECT_EQ(entry(other + "/a2"), nullptr);
}

} // namespace
