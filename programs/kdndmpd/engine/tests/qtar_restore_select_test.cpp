// What a recover takes from an image and where it puts it: selection trees,
// replacements, existing files, multi-section and sparse files, listings and
// the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::records;
using kd_test::ustar_header;
using kd_test::write_file;

class Select : public kd_test::RestoreRun
{
  protected:
    const std::string tree = dir / "tree";
    const std::string dest = dir / "dest";

    // Directories a, b and c (sorted in that order), c large.
    void make_tree()
    {
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        for (const char *d : {"a", "b", "c"})
            ASSERT_EQ(mkdir((tree + "/" + d).c_str(), 0755), 0);
        write_file(tree + "/a/1", "a1");
        write_file(tree + "/b/1", "b1");
        for (int i = 0; i < 8; i++)
            write_file(tree + "/c/" + std::to_string(i),
                       std::string(40000, static_cast<char>('0' + i)));
        ASSERT_EQ(backup(tree), 0) << output;
    }
};

TEST_F(Select, ExtractOnceStopsReadingWhenEveryTreeWasFound)
{
    make_tree();
    const kd_test::RestoreResult r =
        restore(image_path, {"tree:" + tree + "/a=>" + dest + "/a",
                             "tree:" + tree + "/b=>" + dest + "/b", "env:KD_EXTRACT_ONCE="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.not_found, 0);
    EXPECT_EQ(read_file(dest + "/a/1"), "a1");
    EXPECT_EQ(read_file(dest + "/b/1"), "b1");
    EXPECT_FALSE(exists(dest + "/c"));
    const int blocks = static_cast<int>(image.size() / (kd_test::kBackupRecordsPerBlock * 512));
    EXPECT_LT(r.blocks_read, blocks / 2) << r.output;
}

TEST_F(Select, OnlyTheFirstMatchingReplacementApplies)
{
    make_tree();
    const kd_test::RestoreResult r =
        restore(image_path, {"env:KD_REPLACE=|" + tree + "|" + dest + "|",
                             "env:KD_REPLACE=|" + tree + "|" + dir / "second" + "|"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/a/1"), "a1");
    EXPECT_FALSE(exists(dir / "second"));
}

// NT names compare without case and take '\\' for '/': a tree written in
// capitals with backslashes selects its entries and its alias replaces
// their prefix. Unix names compare as they are.
TEST_F(Select, NtNamesMatchTreesAndAliasesWithoutCaseOrSlashes)
{
    make_tree();
    std::string other = tree + "/A";
    for (char &c : other)
        c = c == '/' ? '\\' : static_cast<char>(std::toupper(c));
    const kd_test::RestoreResult nt =
        restore(image_path, {"tree:" + other + "=>" + dest + "/a", "env:KD_NAMETYPE=nt"});
    ASSERT_EQ(nt.exit_code, 0) << nt.output;
    EXPECT_EQ(nt.not_found, 0) << nt.output;
    EXPECT_EQ(read_file(dest + "/a/1"), "a1");
    EXPECT_FALSE(exists(dest + "/b"));
    const kd_test::RestoreResult unix_names = restore(
        image_path, {"tree:" + other + "=>" + dest + "/u", "env:KD_NAMETYPE=unix", "mode:list"});
    ASSERT_EQ(unix_names.exit_code, 0) << unix_names.output;
    EXPECT_EQ(unix_names.not_found, 1) << unix_names.output;
}

TEST_F(Select, ATreeNothingMatchedIsReportedAndCounted)
{
    make_tree();
    const kd_test::RestoreResult r =
        restore(image_path, {"tree:" + tree + "/a=>" + dest,
                             "tree:" + tree + "/none=>" + dest + "/n", "mode:list"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.not_found, 1);
    EXPECT_TRUE(r.said(tree + "/none not found in backup image")) << r.output;
    EXPECT_FALSE(r.said(tree + "/a not found")) << r.output;
}

TEST_F(Select, KeepExistingFilesLeavesAFileThereAndSaysSo)
{
    make_tree();
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/b").c_str(), 0755), 0);
    write_file(dest + "/b/1", "older");
    const kd_test::RestoreResult r =
        restore(image_path, {"tree:" + tree + "=>" + dest, "env:KD_KEEP_EXISTING_FILES="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/b/1"), "older");
    EXPECT_EQ(read_file(dest + "/a/1"), "a1");
    EXPECT_TRUE(r.said("Could not make file " + dest + "/b/1")) << r.output;
}

// A directory an earlier image restored where this image has a file
// gives way to the file, all it holds with it (a link in it is removed,
// not followed), unless existing files are kept.
TEST_F(Select, AFileTakesThePlaceOfADirectoryUnlessExistingFilesAreKept)
{
    make_tree();
    const std::string outside = dir / "outside";
    write_file(outside, "outside");
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "replaced");
        std::filesystem::remove_all(dest);
        ASSERT_TRUE(std::filesystem::create_directories(dest + "/a/1/deeper"));
        write_file(dest + "/a/1/deeper/old", "old");
        ASSERT_EQ(symlink(outside.c_str(), (dest + "/a/1/link").c_str()), 0);
        std::vector<std::string> items = {"tree:" + tree + "=>" + dest};
        if (keep) items.push_back("env:KD_KEEP_EXISTING_FILES=");
        const kd_test::RestoreResult r = restore(image_path, items);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(read_file(dest + "/b/1"), "b1");
        if (keep) {
            EXPECT_EQ(read_file(dest + "/a/1/deeper/old"), "old");
        } else {
            EXPECT_EQ(r.exit_value, 0) << r.output;
            EXPECT_EQ(read_file(dest + "/a/1"), "a1") << r.output;
        }
        EXPECT_EQ(read_file(outside), "outside");
    }
}

// An incremental's image lists what each changed directory held. A restore
// that brings back a later state (KD_INCR_RESTORE) drops what an earlier
// image put there that the listing lacks, and only that: what is newer
// than the incremental's basis stays, with the directory it is in. Any
// other restore, or one that keeps existing files, drops nothing.
TEST_F(Select, AnIncrementalsListingDropsWhatItsDirectoryNoLongerHeld)
{
    const time_t now = time(nullptr), basis = now - 1000, old = now - 5000;
    const auto set_time = [](const std::string &path, time_t t) {
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    ASSERT_TRUE(std::filesystem::create_directories(tree + "/d"));
    write_file(tree + "/d/kept", "kept");
    write_file(tree + "/d/new", "renamed from old");
    ASSERT_EQ(backup(tree, {"env:KD_COMPTIME=" + std::to_string(basis)}), 0) << output;
    const struct {
        const char *name;
        std::vector<std::string> env;
        bool drops;
    } cases[] = {
        {"latest state", {"env:KD_INCR_RESTORE="}, true},
        {"plain restore", {}, false},
        {"existing files kept", {"env:KD_INCR_RESTORE=", "env:KD_KEEP_EXISTING_FILES="}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // What the full's image restored, and what came after the basis.
        std::filesystem::remove_all(dest);
        ASSERT_TRUE(std::filesystem::create_directories(dest + "/d/gone-dir/deeper"));
        ASSERT_TRUE(std::filesystem::create_directories(dest + "/d/mixed"));
        for (const char *f : {"/d/kept", "/d/old", "/d/gone-dir/deeper/f", "/d/mixed/older"}) {
            write_file(dest + f, "from the full");
            set_time(dest + f, old);
        }
        write_file(dest + "/d/mine", "newer than the incremental's basis");
        write_file(dest + "/d/mixed/newer", "newer too");
        ASSERT_EQ(symlink("/nowhere", (dest + "/d/link").c_str()), 0);
        set_time(dest + "/d/link", old);
        std::vector<std::string> items = {"tree:" + tree + "=>" + dest};
        items.insert(items.end(), c.env.begin(), c.env.end());
        const kd_test::RestoreResult r = restore(image_path, items);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(read_file(dest + "/d/new"), "renamed from old") << r.output;
        EXPECT_EQ(read_file(dest + "/d/mine"), "newer than the incremental's basis");
        EXPECT_EQ(read_file(dest + "/d/mixed/newer"), "newer too");
        for (const char *f : {"/d/old", "/d/gone-dir", "/d/mixed/older"})
            EXPECT_EQ(exists(dest + f), !c.drops) << f;
        struct stat st;
        EXPECT_EQ(lstat((dest + "/d/link").c_str(), &st) == 0, !c.drops);
        EXPECT_TRUE(exists(dest + "/d/kept"));
    }
}

TEST_F(Select, SectionsAndSparseMapsMakeOneFileEach)
{
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += static_cast<char>('a' + i % 23);
    write_file(tree + "/sections", data);
    ASSERT_EQ(backup(tree, {"env:KD_MAX_SECT=1024", "env:KD_INDEX", "env:KD_STAT"}), 0) << output;
    ASSERT_NE(entry(tree + "/sections/3"), nullptr) << "written in sections";
    kd_test::RestoreResult r = restore(image_path, {"tree:" + tree + "=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/sections"), data);
    // The backup's index and a catalog read of the image give the file's
    // size (5000), not its MULTIPART payload's.
    const std::string size = ",x1388,";
    ASSERT_EQ(index_of(' '), std::vector<std::string>{"sections"});
    EXPECT_NE(index_of('s').back().find(size), std::string::npos) << index_of('s').back();
    r = restore(image_path, {"mode:index", "env:KD_INDEX=", "env:KD_STAT="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GE(r.index.size(), 2u);
    const auto leaf = std::find(r.index.begin(), r.index.end(), " sections");
    ASSERT_NE(leaf, r.index.end());
    ASSERT_NE(leaf, r.index.begin());
    EXPECT_NE(leaf[-1].find(size), std::string::npos) << leaf[-1];
    // Cataloging while restoring gives the file as the catalog read does:
    // its MULTIPART payload is read before the file is cataloged.
    const std::vector<std::string> cataloged = r.index;
    r = restore(image_path, {"env:KD_REPLACE=|" + tree + "|" + dir / "again" + "|",
                             "env:KD_INDEX=", "env:KD_STAT="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(read_file(dir / "again/sections"), data);
    EXPECT_EQ(r.index, cataloged);

    // A map in network order: two runs, 1 MiB apart.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const std::string map = be32(24) + be32(0) + be32(0) + be32(4) + be32(1 << 20) + be32(4);
    const std::string image_file = dir / "sparse";
    write_file(image_file, kd_test::finish_image(ustar_header("s/", '5', 0, "", 0755) +
                                                 ustar_header("s/map", 'L', 512 + 8) +
                                                 records(map) + records("headtail")));
    r = restore(image_file, {"tree:s=>" + dest + "/s"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    const std::string restored = read_file(dest + "/s/map");
    ASSERT_EQ(restored.size(), (1u << 20) + 4);
    EXPECT_EQ(restored.substr(0, 4), "head");
    EXPECT_EQ(restored.substr(1 << 20), "tail");
    struct stat st;
    ASSERT_EQ(stat((dest + "/s/map").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks, 256) << "the hole stays a hole";
    // A catalog read gives the file's size (the end of its last run), not
    // the entry's in the image (its map and data, 0x208).
    r = restore(image_file, {"mode:index", "env:KD_INDEX=", "env:KD_STAT="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto mapped = std::find(r.index.begin(), r.index.end(), " map");
    ASSERT_NE(mapped, r.index.end());
    ASSERT_NE(mapped, r.index.begin());
    EXPECT_NE(mapped[-1].find(",x100004,"), std::string::npos) << mapped[-1];
    // Cataloging while restoring gives it so too.
    const std::vector<std::string> sparse_catalog = r.index;
    r = restore(image_file, {"tree:s=>" + dest + "/s2", "env:KD_INDEX=", "env:KD_STAT="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/s2/map"), restored);
    EXPECT_EQ(r.index, sparse_catalog);
}

// Cataloging while restoring changes nothing of what is restored: the
// selection, its aliases and the confinement hold as without it, the trees
// are reported as found or not, and the catalog is the whole image's, as a
// catalog read gives it (a section series outside the selection included).
TEST_F(Select, IndexingWhileRestoringKeepsTheSelection)
{
    const std::string planted = dir / "planted";
    std::string multipart(12, '\0');
    multipart[6] = 1000 >> 8;
    multipart[7] = static_cast<char>(1000 & 0xff);
    multipart[8] = 1;
    const std::string big = std::string(600, 'x') + std::string(400, 'y');
    const std::string image_file = dir / "image";
    write_file(image_file,
               kd_test::finish_image(
                   ustar_header("src/", '5', 0, "", 0755) + ustar_header("src/a", '0', 5) +
                   records("image") + ustar_header("src/sub/", '5', 0, "", 0755) +
                   ustar_header("src/sub/b", '0', 1) + records("b") +
                   ustar_header("src/big", 'Q', 12) + records(multipart) +
                   ustar_header("src/big/1", '0', 600) + records(big.substr(0, 600)) +
                   ustar_header("src/big/2", '0', 400) + records(big.substr(600)) +
                   ustar_header("other/x", '0', 1) + records("o") + ustar_header(planted, '0', 4) +
                   records("evil")));
    kd_test::RestoreResult r = restore(image_file, {"mode:index", "env:KD_INDEX="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> catalog = r.index;
    ASSERT_NE(std::find(catalog.begin(), catalog.end(), " planted"), catalog.end());

    struct Case {
        const char *what;
        std::vector<std::string> items;
        std::vector<std::pair<std::string, std::string>> restored; // name, data
        std::vector<std::string> absent;
        int not_found;
    };
    const std::vector<std::string> never = {dir / "other", planted};
    const std::vector<Case> cases = {
        {"a tree under an alias",
         {"tree:src=>" + dest},
         {{dest + "/a", "image"}, {dest + "/sub/b", "b"}, {dest + "/big", big}},
         never,
         0},
        {"one directory of it, and a tree nothing matched",
         {"tree:src/sub=>" + dest + "/s", "tree:none=>" + dest + "/n"},
         {{dest + "/s/b", "b"}},
         {dest + "/a", dest + "/big", dest + "/n", dir / "other", planted},
         1},
        {"extract once",
         {"tree:src/big=>" + dest + "/big", "env:KD_EXTRACT_ONCE="},
         {{dest + "/big", big}},
         {dest + "/a", dest + "/sub", dir / "other", planted},
         0},
    };
    for (const Case &c : cases) {
        for (const bool index : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (index ? ", indexing" : ""));
            for (const std::string &name : {dest, dir / "src", dir / "other", planted})
                std::filesystem::remove_all(name);
            ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
            write_file(dir / "src/a", "source");
            std::vector<std::string> items = c.items;
            items.push_back("cwd:" + dir.path());
            if (index) items.push_back("env:KD_INDEX=");
            r = restore(image_file, items);
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.exit_value, 0) << r.output;
            for (const auto &[name, data] : c.restored)
                EXPECT_EQ(exists(name) ? read_file(name) : "(none)", data) << name << "\n"
                                                                           << r.output;
            for (const std::string &name : c.absent)
                EXPECT_FALSE(exists(name)) << name << "\n" << r.output;
            EXPECT_EQ(read_file(dir / "src/a"), "source") << "the source is left alone";
            EXPECT_EQ(r.not_found, c.not_found) << r.output;
            EXPECT_EQ(r.count(" not found in backup image"), c.not_found) << r.output;
            EXPECT_EQ(r.said("none not found in backup image"), c.not_found > 0) << r.output;
            if (index) {
                EXPECT_EQ(r.index, catalog);
            }
        }
    }
}

TEST_F(Select, ADirectoryGetsItsModeAndTimesAfterItsContents)
{
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/ro").c_str(), 0755), 0);
    write_file(tree + "/ro/kept", "k");
    chmod((tree + "/ro").c_str(), 0555);
    struct timespec ts[2] = {{1600000000, 5}, {1600000000, 5}};
    utimensat(AT_FDCWD, (tree + "/ro").c_str(), ts, 0);
    ASSERT_EQ(backup(tree), 0) << output;
    const kd_test::RestoreResult r = restore(image_path, {"tree:" + tree + "=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/ro/kept"), "k");
    struct stat st;
    ASSERT_EQ(stat((dest + "/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
}

TEST_F(Select, ListingsByVerboseLevelAndTheCatalogWriteNothing)
{
    make_tree();
    // Level 1 names the selected entries, level 2 gives their long lines,
    // level 3 lists every header of the image, pseudo entries and entries
    // outside the selection too; at every level a tree the image holds is
    // found and only one it lacks is reported.
    const std::string found = " not found in backup image";
    const struct {
        int level;
        std::vector<std::string> trees, said, unsaid;
        int not_found;
    } cases[] = {
        {1, {"/a"}, {tree + "/a/1\n"}, {"rw-r--r--", tree + "/b/1", "###ATTRIBUTES", found}, 0},
        {2,
         {"/a"},
         {"-rw-r--r--root/root     2 ", tree + "/a/1\n"},
         {tree + "/b/1", "###ATTRIBUTES", found},
         0},
        {3,
         {"/a"},
         {"-rw-r--r--root/root     2 ", tree + "/a/1\n", tree + "/b/1\n", "###ATTRIBUTES\n"},
         {found},
         0},
        {3,
         {"/a", "/c", "/none"},
         {tree + "/a/1\n", tree + "/none" + found},
         {tree + "/a" + found, tree + "/c" + found},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<std::string> items = {"mode:list", "env:KD_LIST="};
        for (const std::string &t : c.trees)
            items.push_back("tree:" + tree + t);
        for (int i = 1; i < c.level; i++)
            items.push_back("env:KD_VERBOSE=");
        const kd_test::RestoreResult r = restore(image_path, items);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.not_found, c.not_found) << r.output;
        for (const std::string &text : c.said)
            EXPECT_TRUE(r.said(text)) << text << "\n" << r.output;
        for (const std::string &text : c.unsaid)
            EXPECT_FALSE(r.said(text)) << text << "\n" << r.output;
    }
    const kd_test::RestoreResult r = restore(image_path, {"mode:index", "env:KD_INDEX="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int leaves = 0;
    for (const std::string &line : r.index)
        if (!line.empty() && line[0] == ' ') leaves++;
    EXPECT_EQ(leaves, 10) << "every file: a/1, b/1, c/0..7";
    EXPECT_FALSE(exists(dest));
}

// A data source that declines its section at restore: every entry after
// it, whatever its type and however its data looks, is skipped up to that
// source's own end marker (another source's marker does not end it), which
// goes too; the read then goes on as before.
TEST_F(Select, ADeclinedSectionIsSkippedUpToItsEndMarker)
{
    const char *ends[QTAR_SKIP_COUNT] = {"###MSEXEND", "###EX2KEND", "###MSADEND",
                                         "###MSCCEND", "###MSCSEND", "###MSSMEND"};
    for (int source = 0; source < QTAR_SKIP_COUNT; source++) {
        SCOPED_TRACE(ends[source]);
        const std::string other = ends[(source + 1) % QTAR_SKIP_COUNT];
        // Data that looks like a header is still data.
        const std::string fake = ustar_header("s/fake", '0', 0);
        std::string body =
            ustar_header("s/", '5', 0, "", 0755) + ustar_header("s/before", '0', 1) + records("b") +
            ustar_header("s/source", '0', 1) + records("x") + ustar_header("s/in", '0', 512) +
            records(fake) + ustar_header("s/indir/", '5', 0, "", 0755) +
            ustar_header(other, '0', 1) + records("o") + ustar_header("s/still", '0', 1) +
            records("i") + ustar_header(ends[source], '0', 1) + records("e") +
            ustar_header("s/after", '0', 1) + records("a");
        const std::string file = dir / "declined";
        write_file(file, kd_test::finish_image(body));
        ASSERT_EQ(system(("rm -rf " + dest).c_str()), 0);
        const kd_test::RestoreResult r =
            restore(file, {"tree:s=>" + dest, "decline:s/source=" + std::to_string(source)});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.exit_value, 0) << r.output;
        EXPECT_EQ(read_file(dest + "/before"), "b");
        EXPECT_EQ(read_file(dest + "/source"), "x");
        for (const char *gone : {"in", "fake", "indir", "still"})
            EXPECT_FALSE(exists(dest + "/" + gone)) << gone;
        EXPECT_EQ(read_file(dest + "/after"), "a") << r.output;
    }
}

} // namespace
