// Hostile archives: nothing a recover writes lands outside its destination,
// whatever names, links and sizes an image holds; each bad entry fails
// alone and the read goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::read_file;
using kd_test::records;
using kd_test::ustar_header;
using kd_test::write_file;

std::string be32(uint32_t v)
{
    // Most significant byte first; each cast keeps the low eight bits, so 100000 (0x186A0) becomes
    // the bytes 00 01 86 A0.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The destination and the watched directory are siblings in the scratch directory, so a name that
// climbs one level out of dest, such as src/../outside/x with src replaced, would reach outside.
// The fixture creates neither: a test has to make outside before it calls snapshot().
class Confine : public kd_test::RestoreRun
{
  protected:
    const std::string dest = dir / "dest";
    const std::string outside = dir / "outside";

    // Everything below outside, with its data.
    std::string snapshot() const
    {
        std::string out;
        // The iterator throws if outside is missing. It lists links to directories without
        // descending into them, and a new empty directory still shows up as a line of its own.
        // Modes and times are not compared.
        for (const auto &e : std::filesystem::recursive_directory_iterator(outside))
            out += e.path().string() + (e.is_regular_file() ? "=" + read_file(e.path().string()) : "") + "\n";
        return out;
    }
};

TEST_F(Confine, HostileEntriesFailAloneAndWriteNothingOutside)
{
    struct Case {
        const char *what;
        std::string entries; // between the destination's directory and the sentinel
    };
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/file", "untouched");
    ASSERT_EQ(mkdir((outside + "/dir").c_str(), 0755), 0);
    const std::string out_x = outside + "/x";
    // The huge size is 8589934591, the most that eleven octal digits hold, while a single record
    // of data follows; the sentinel is reached only if the reader does not skip by that size. The
    // sparse map's first word claims 100000 where the whole entry has 512 bytes.
    const std::vector<Case> cases = {
        {"a .. component", ustar_header("src/../outside/x", '0', 4) + records("evil")},
        {"a .. deeper down", ustar_header("src/a/../../outside/x", '0', 4) + records("evil")},
        {"an absolute name no replacement covers", ustar_header(out_x, '0', 4) + records("evil")},
        {"a link to a directory outside, then a file below it",
         ustar_header("src/l", '2', 0, outside + "/dir") + ustar_header("src/l/x", '0', 4) + records("evil")},
        {"a file in a directory, that directory as a link outside, a file in it again",
         ustar_header("src/d/a", '0', 4) + records("mine") + ustar_header("src/d", '2', 0, outside + "/dir") +
             ustar_header("src/d/x", '0', 4) + records("evil")},
        {"a file two directories down, the lower directory as a link outside, a file in it again",
         ustar_header("src/d/e/a", '0', 4) + records("mine") +
             ustar_header("src/d/e", '2', 0, outside + "/dir") + ustar_header("src/d/e/x", '0', 4) +
             records("evil")},
        {"a hard link to a file outside", ustar_header("src/p", '1', 0, outside + "/file")},
        {"a size no entry can have", ustar_header("src/huge", '0', 077777777777LL) + records("evil")},
        {"a sparse map with more pairs than its payload",
         ustar_header("src/sparse", 'L', 512) + records(be32(100000) + be32(0) + be32(0) + be32(4))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the sentinel or a link left by the previous case could decide the result.
        // remove_all deletes a link itself, not what it points to, so outside/dir survives.
        std::filesystem::remove_all(dest);
        const std::string image_file = dir / "hostile";
        write_file(image_file, kd_test::finish_image(ustar_header("src/", '5', 0, "", 0755) + c.entries +
                                                     ustar_header("src/ok", '0', 2) + records("ok")));
        const std::string before = snapshot();
        // A replacement is used instead of a tree item because a tree would leave the absolute
        // name unselected, and that case would then test nothing.
        const kd_test::RestoreResult r =
            restore(image_file, {"env:KD_REPLACE=|src|" + dest + "|", "cwd:" + dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(snapshot(), before) << r.output;
        EXPECT_EQ(read_file(dest + "/ok"), "ok") << "the read goes on\n" << r.output;
        // exit_code tells how the run ended and stays 0 here; a failed entry shows in exit_value
        // or as a checksum message, and either one counts.
        EXPECT_TRUE(r.exit_value != 0 || r.said("checksum error")) << "an entry error\n" << r.output;
    }
    EXPECT_EQ(read_file(outside + "/file"), "untouched");
}

// The same name comes first as a link and then as a file. Opening the existing name for writing
// would follow the link and overwrite outside/file, so the link itself has to go.
TEST_F(Confine, AReplacedLinkLeavesItsTargetAlone)
{
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/file", "untouched");
    const std::string image_file = dir / "relink";
    write_file(image_file, kd_test::finish_image(ustar_header("src/", '5', 0, "", 0755) +
                                                 ustar_header("src/f", '2', 0, outside + "/file") +
                                                 ustar_header("src/f", '0', 4) + records("mine")));
    const kd_test::RestoreResult r = restore(image_file, {"tree:src=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    struct stat st;
    // lstat is needed here: stat would follow a link that was still there and report a regular
    // file as well.
    ASSERT_EQ(lstat((dest + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dest + "/f"), "mine");
    EXPECT_EQ(read_file(outside + "/file"), "untouched");
}

// A file header whose name is split into the ustar prefix and name fields.
std::string split_file_header(const std::string &prefix, const std::string &name, int64_t size)
{
    std::string h = ustar_header(name, '0', size);
    // The prefix field is 155 bytes at offset 345; a longer prefix is cut off.
    std::memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    // The checksum counts its own eight bytes as spaces, so they are blanked before summing, and
    // only after the prefix is in place.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // The sum of 512 bytes is at most 130560, which is 377000 in octal, so six digits always
    // suffice. They and the NUL fill offsets 148 to 154.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

// Only src/ has a directory entry, so the restore has to make every other parent itself. The order
// returns to a/b after c, and to the deep directory both directly and after leaving it.
TEST_F(Confine, EntriesGoingUpDownAndAcrossLandWhereTheyAreNamed)
{
    // Deeper than the levels a restore keeps open.
    std::string deep = "src";
    // The result is 143 characters long: too long for the 100-byte name field, but within the
    // prefix field.
    for (int i = 0; i < 70; i++)
        deep += "/d";
    const std::string deep_dest = dest + deep.substr(3);
    std::string image = ustar_header("src/", '5', 0, "", 0755);
    image += ustar_header("src/a/b/f1", '0', 1) + records("1");
    image += ustar_header("src/c/f2", '0', 1) + records("2");
    image += ustar_header("src/a/b/f3", '0', 1) + records("3");
    image += ustar_header("src/a/f4", '0', 1) + records("4");
    image += split_file_header(deep, "f5", 1) + records("5");
    image += split_file_header(deep, "f6", 1) + records("6");
    image += ustar_header("src/c/e/f7", '0', 1) + records("7");
    image += split_file_header(deep, "f8", 1) + records("8");
    image += ustar_header("src/f9", '0', 1) + records("9");
    const std::string image_file = dir / "moves";
    write_file(image_file, kd_test::finish_image(image));
    const kd_test::RestoreResult r =
        restore(image_file, {"env:KD_REPLACE=|src|" + dest + "|", "cwd:" + dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    const struct {
        std::string path, data;
    } expected[] = {{dest + "/a/b/f1", "1"},  {dest + "/c/f2", "2"},   {dest + "/a/b/f3", "3"},
                    {dest + "/a/f4", "4"},    {deep_dest + "/f5", "5"}, {deep_dest + "/f6", "6"},
                    {dest + "/c/e/f7", "7"},  {deep_dest + "/f8", "8"}, {dest + "/f9", "9"}};
    for (const auto &e : expected)
        EXPECT_EQ(read_file(e.path), e.data) << e.path << "\n" << r.output;
}

TEST_F(Confine, AnImageCutInsideAnEntryEndsTheReadWithoutACrash)
{
    const std::string image_file = dir / "cut";
    std::string image = kd_test::finish_image(ustar_header("src/", '5', 0, "", 0755) +
                                              ustar_header("src/big", '0', 40000) + records(std::string(40000, 'b')));
    // This leaves 20 records of 512 bytes: two go to the headers, so at most 9216 of the 40000
    // data bytes remain.
    image.resize(10240);
    write_file(image_file, image);
    const kd_test::RestoreResult r = restore(image_file, {"tree:src=>" + dest});
    // Zero would pass the cut image off as complete, and a negative code stands for a crash.
    EXPECT_GT(r.exit_code, 0) << r.output;
    EXPECT_TRUE(kd_test::exists(dest)) << r.output;
}

// Flipped bytes and cuts of a real image: a status, never a crash.
TEST_F(Confine, DamagedImagesEndInAStatus)
{
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    // The sizes run from 1 to 3501 and are all odd, so no file ends on a record boundary.
    for (int i = 0; i < 6; i++)
        write_file(tree + "/f" + std::to_string(i), std::string(static_cast<size_t>(700 * i + 1), static_cast<char>('a' + i)));
    ASSERT_EQ(symlink("f1", (tree + "/l").c_str()), 0);
    ASSERT_EQ(link((tree + "/f2").c_str(), (tree + "/h").c_str()), 0);
    ASSERT_EQ(backup(tree), 0) << output;
    // The fixed seed repeats the same sequence of random numbers on each run.
    std::mt19937 random(97);
    for (int round = 0; round < 12; round++) {
        std::string damaged = image;
        // Rounds 2, 5, 8 and 11 cut the image, possibly down to nothing; the other eight change
        // bytes.
        if (round % 3 == 2) {
            damaged.resize(random() % damaged.size());
        } else {
            // The XOR value is 1 to 255, never 0, so each hit changes its byte.
            for (int i = 0; i < 8; i++)
                damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
        }
        const std::string image_file = dir / ("damaged" + std::to_string(round));
        write_file(image_file, damaged);
        std::filesystem::remove_all(dest);
        const kd_test::RestoreResult r = restore(image_file, {"tree:" + tree + "=>" + dest});
        EXPECT_GE(r.exit_code, 0) << "round " << round << "\n" << r.output;
    }
}

} // namespace
