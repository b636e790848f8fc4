// Raw index conversion: byte offsets into block positions, the volume
// lines, the refusals, and that the import takes what comes out.
#include "core/catalog/index/tests/support/import_test_support.h"
#include "platform/memory/memory.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using kd_test::ImportTest;
using kd_test::lines;

// The raw file and its window file differ only in the tag; the output has the same date and number
// with the tag dropped, 23.05.06.0.
constexpr const char *kRaw = "23.05.06.$raw.0";
constexpr const char *kVdw = "23.05.06.$vdw.0";

/* Two windows of "/data" on two volumes: 2048 bytes on V1 from block 10,
 * 4096 on V2 from block 0. */
std::string data_windows()
{
    return lines({"Z/data", "@V1", "XT1", "B1024", "W10,2", "Z/data", "@V2", "XT2", "B1024",
                  "W0,4"});
}

/* The same, and a window of "/other" on V1. */
std::string two_volumes()
{
    return data_windows() + lines({"Z/other", "@V1", "XT1", "B512", "W100,4"});
}

std::vector<std::string> raw_head(const std::string &inclusion)
{
    // The volume lines here are not meant to reach the output, which takes its @ and X lines from
    // the window file; the Z line is not copied either.
    return {"F2", "V1.0", "Z" + inclusion, "@dropped", "Xdropped", "f1", "t1700000000", ":client1",
            "i" + inclusion};
}

class ConvertRawTest : public ImportTest
{
  protected:
    std::string read(const std::string &path) const
    {
        // Binary mode keeps the line ends as written, since the tests compare whole texts.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> leaves() const
    {
        std::vector<std::string> out;
        // Names that start with a digit are the dated index files; anything else in the directory
        // is passed over. The iterator gives no fixed order, so the list is sorted before it is
        // compared.
        for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
            if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])))
                out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    /* Converts the pair; the output's text, or the error in *err. */
    std::string convert(const std::string &raw, const std::string &vdw, int *err,
                        const std::string &raw_leaf = kRaw)
    {
        std::string raw_path = put_file(raw, raw_leaf);
        put_file(vdw, kVdw);
        char *out = nullptr;
        *err = 0;
        int ok = qix__convert_raw(fh_, raw_path.c_str(), &out, err);
        // The return value and the code must agree, and a failure must leave the path null. Every
        // test that goes through this helper checks that too.
        EXPECT_EQ(ok, *err == 0 ? 1 : 0);
        if (!ok) {
            EXPECT_EQ(out, nullptr);
            return "";
        }
        EXPECT_EQ(std::string(out), (dir_ / "23.05.06.0"));
        std::string text = read(out);
        // The caller owns the returned path and frees it under this tag.
        mm__free("CVqix/index pathname", out);
        return text;
    }
};

TEST_F(ConvertRawTest, OffsetsBecomePositionsAndVolumesSwitchWhereTheyAreReached)
{
    std::vector<std::string> raw = raw_head("/data");
    // The offsets sit on the edges: 0 and 2047 are the first and last byte on V1, 2048 and 6143
    // the first and last on V2.
    for (const char *l : {"+/", "+data", "Y0", " a", "Y2047", " b", "Y2048", " c", "Y6143", " d", "-"})
        raw.push_back(l);
    int err = 0;
    std::string out = convert(lines(raw), data_windows(), &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    /* the window's start lies at its first block; its end in the next
     * window, on the next volume, whose lines come where it is reached */
    EXPECT_EQ(out, lines({"F2", "V1.0", "@V1", "XT1", "f1", "t1700000000", ":client1", "i/data",
                          "+/", "+data", "p0000000A0000", " a", "p0000000B0001", " b", "@V2", "XT2",
                          "p000000000000", " c", "p000000030001", " d", "-"}));
    // Converting a single file leaves the raw file in place, unlike the directory call tested
    // below.
    EXPECT_EQ(leaves(), (std::vector<std::string>{kRaw, kVdw, "23.05.06.0"}));

    ASSERT_EQ(qix__import(fh_, (dir_ / "23.05.06.0").c_str(), &err), 1) << std::hex << err;
    qix__arch_rec *r = nullptr;
    ASSERT_TRUE(qix__read_arch(fh_, 1, &r, &err)) << std::hex << err;
    // The f1 line came while V1 was in force, yet the archive record names V2, the last volume in
    // the output.
    EXPECT_STREQ(r->volume_id, "V2");
    qix__free_arch(r);
}

TEST_F(ConvertRawTest, AnotherPathStartsAtZeroAndOneVolumeGetsOneVolumeLine)
{
    std::vector<std::string> raw = raw_head("/data");
    // The offsets after Z/other count from the start of that path's own windows, not on from
    // /data.
    for (const char *l : {"+/", "+data", "Y1024", " a", "-", "Z/other", "i/other", "+/", "+other", "Y0", " b",
                          "Y1536", " c", "-"})
        raw.push_back(l);
    int err = 0;
    std::string out = convert(
        lines(raw), lines({"Z/data", "@V1", "B1024", "W10,2", "Z/other", "@V1", "B512", "W100,4"}),
        &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    // Block 100 is 0x64, and offset 1536 lies 3 blocks of 512 further on, at 0x67. Both windows
    // are on V1, so its line comes once.
    EXPECT_EQ(out, lines({"F2", "V1.0", "@V1", "f1", "t1700000000", ":client1", "i/data", "+/", "+data",
                          "p0000000B0000", " a", "-", "i/other", "+/", "+other", "p000000640000", " b",
                          "p000000670000", " c", "-"}));
}

TEST_F(ConvertRawTest, RefusalsLeaveNoOutput)
{
    // The window covers 8 blocks of 512, or 4096 bytes, so offset 4096 is the first one refused.
    const std::string good_vdw = lines({"@V1", "B512", "W0,8"});
    const std::string good_raw = lines({"F2", "Z/d", "f1", "i/d", "+/", "+d", "Y0", " a", "-"});
    struct Case {
        const char *what;
        std::string raw, vdw, leaf;
        int err;
    } cases[] = {
        {"block size before a window", good_raw, lines({"B512", "@V1", "W0,8"}), kRaw,
         QIX_ERR_IMPORT_STRUCTURE},
        {"window without comma", good_raw, lines({"@V1", "B512", "W8"}), kRaw,
         QIX_ERR_IMPORT_STRUCTURE},
        {"window without block size", good_raw, lines({"@V1", "W0,8"}), kRaw,
         QIX_ERR_IMPORT_STRUCTURE},
        {"no window", good_raw, lines({"# nothing"}), kRaw, QIX_ERR_VDW_READ},
        {"window line unterminated", good_raw, "@V1\nB512\nW0,8", kRaw,
         QIX_ERR_NO_VOLUME_DATA_FILE},
        {"no .$raw", good_raw, good_vdw, "23.05.06.raw.0", QIX_ERR_NO_VOLUME_DATA_FILE},
        {"no date", good_raw, good_vdw, "2305.06.$raw.0", QIX_ERR_NAME_NOT_FOUND},
        {"offset past the windows", lines({"F2", "Y4096"}), good_vdw, kRaw,
         QIX_ERR_BAD_POSITION_DATA},
        {"offset not a number", lines({"F2", "Y12a"}), good_vdw, kRaw, QIX_ERR_BAD_POSITION_DATA},
        {"empty offset", lines({"F2", "Y"}), good_vdw, kRaw, QIX_ERR_BAD_POSITION_DATA},
        {"offset of another path", lines({"F2", "Z/x", "Y0"}),
         lines({"Z/d", "@V1", "B512", "W0,8"}), kRaw, QIX_ERR_BAD_POSITION_DATA},
        {"empty raw file", "", good_vdw, kRaw, QIX_ERR_INCOMPLETE},
        {"format 0", lines({"F0"}), good_vdw, kRaw, QIX_ERR_INCOMPLETE},
        {"format 3", lines({"F3"}), good_vdw, kRaw, QIX_ERR_FORMAT_TOO_NEW},
        {"raw line unterminated", "F2\n f", good_vdw, kRaw, QIX_ERR_IMPORT_STRUCTURE},
        {"raw line too long", "F2\n" + std::string(1100, 'a') + "\n", good_vdw, kRaw,
         QIX_ERR_IMPORT_STRUCTURE},
    };
    for (const Case &c : cases) {
        int err = 0;
        // The text is not needed here; the helper itself checks that a failed call returns no
        // path.
        convert(c.raw, c.vdw, &err, c.leaf);
        EXPECT_EQ(err, c.err) << c.what << ": " << std::hex << err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "23.05.06.0")) << c.what;
        // The raw name changes between cases, so it is removed by its own name; the window file is
        // overwritten by the next case.
        std::filesystem::remove(dir_ / c.leaf);
    }
}

TEST_F(ConvertRawTest, DirectoryConvertsInDateOrderAndRemovesRawFiles)
{
    const std::string vdw = lines({"@V1", "B512", "W0,8"});
    put_file(lines({"F2", "f1", "i/d", "+/", "+d", "Y0", " a", "-"}), "23.05.06.$raw.0");
    put_file(vdw, "23.05.06.$vdw.0");
    // The year 98 is 1998 and comes before 23, although a sort by name would put it last.
    put_file(lines({"F2", "f1", "i/d", "+/", "+d", "Y512", " b", "-"}), "98.01.02.$raw.0");
    put_file(vdw, "98.01.02.$vdw.0");
    int err = 0;
    ASSERT_EQ(qix__convert_raw_dir(fh_, dir_.path().c_str(), nullptr, &err), 1) << std::hex << err;
    // The raw files are gone and their window files stay beside the outputs. This list is in name
    // order, not in the order of conversion.
    EXPECT_EQ(leaves(), (std::vector<std::string>{"23.05.06.$vdw.0", "23.05.06.0",
                                                  "98.01.02.$vdw.0", "98.01.02.0"}));
    /* 1998 converted first; both import */
    ASSERT_EQ(qix__import_dir(fh_, dir_.path().c_str(), nullptr, &err), 1) << std::hex << err;

    // Offset 9999 lies beyond the 4096 bytes of the window, so this pair fails; its raw file must
    // stay, as nothing was made from it.
    put_file("F2\nY9999\n", "23.05.07.$raw.0");
    put_file(vdw, "23.05.07.$vdw.0");
    EXPECT_EQ(qix__convert_raw_dir(fh_, dir_.path().c_str(), nullptr, &err), 0);
    EXPECT_EQ(err, QIX_ERR_BAD_POSITION_DATA);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "23.05.07.$raw.0"));
}

TEST_F(ConvertRawTest, DamagedPairsFailCleanly)
{
    std::vector<std::string> raw_lines = raw_head("/data");
    for (const char *l : {"+/", "+data", "Y0", " a", "Y2048", " b", "-"})
        raw_lines.push_back(l);
    const std::string raw = lines(raw_lines);
    const std::string vdw = two_volumes();
    // One file of the pair is damaged at a time, at each of its bytes: cut off there, lowest bit
    // flipped, or bit 0x40 flipped. The other file stays whole.
    for (int which = 0; which < 2; ++which) {
        const std::string &good = which == 0 ? raw : vdw;
        for (size_t at = 0; at < good.size(); ++at) {
            for (int damage = 0; damage < 3; ++damage) {
                std::string bad = good;
                if (damage == 0)
                    bad.resize(at);
                else
                    bad[at] = static_cast<char>(bad[at] ^ (damage == 1 ? 0x01 : 0x40));
                int err = 0;
                std::string out = which == 0 ? convert(bad, vdw, &err) : convert(raw, bad, &err);
                // Some damage, such as a changed letter in a name, still leaves a valid pair, so
                // success is allowed; a failure must leave no output.
                if (err != 0) {
                    EXPECT_FALSE(std::filesystem::exists(dir_ / "23.05.06.0")) << std::hex << err;
                } else if (out[0] == 'F') {
                    // Flipping the low bit of the 2 gives F3, which is refused as too new, so a
                    // result that opens with a format line must still say F2.
                    EXPECT_EQ(out.substr(0, 3), "F2\n");
                }
                // Without this, an output from one round would be taken for the leftover of a
                // later failed one.
                std::filesystem::remove(dir_ / "23.05.06.0");
            }
        }
    }
}

} // namespace
