// The label check a daemon runs on labels that arrive from elsewhere:
// sizes by version, the version field, and every field of the layout left
// without its NUL in turn.
#include "core/tools/tools.h"
#include "core/testsupport/terminal_capture.h"
#include "core/testsupport/volume_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using kd_test::VolumeLabel;

// Runs each test with the terminal captured, so a test can compare the exact message as well as
// the verdict.
class LabelCheck : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qtl__init();
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        qtl__term();
    }

    // A negative length stands for all the label's bytes. The captured text is cleared first, so
    // said() holds only what the latest check printed.
    static bool check(const VolumeLabel &l, int length = -1)
    {
        kd_test::captured_terminal().clear();
        return qtl__validate_volume_label(l.data(), length < 0 ? l.size() : length) != 0;
    }
    static std::string said() { return kd_test::captured_terminal(); }
};

TEST(LabelSize, ByVersion)
{
    // Each size is also the offset where the next version's fields begin. Versions 3 and 4 share
    // 464, so version 4 brings no field, and versions outside 1 to 10 give 0.
    const int cases[][2] = {{0, 0},   {1, 236}, {2, 420},  {3, 464},   {4, 464}, {5, 478}, {6, 608},
                            {7, 756}, {8, 832}, {9, 1368}, {10, 1492}, {11, 0},  {-1, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qtl__volume_label_size(c[0]), c[1]) << c[0];
}

TEST_F(LabelCheck, LengthAndVersionField)
{
    VolumeLabel l;
    l.version(10);
    EXPECT_TRUE(check(l)) << said();
    // One byte short of the 236 that version 1, the smallest layout, takes up.
    EXPECT_FALSE(check(l, 235));
    EXPECT_EQ(said(), "7:(vvl) not enough bytes in label (235 supplied)\n");
    EXPECT_FALSE(check(l, 1000));
    EXPECT_EQ(said(), "7:(vvl) label version 10 size 1492 bigger than available data 1000\n");

    VolumeLabel eight;
    // Eight digits fill bytes 228 to 235 completely, which leaves the version field no room for
    // its NUL.
    std::memcpy(eight.bytes.data() + 228, "00000012", 8);
    EXPECT_FALSE(check(eight));
    EXPECT_EQ(said(), "7:(vvl) bad version field in label (not properly terminated)\n");

    VolumeLabel one;
    one.version(1);
    EXPECT_TRUE(check(one, 236)) << said();

    // A field that is not octal says nothing of the layout: taken as it is.
    VolumeLabel odd;
    odd.text(228, "abc").unterminated(0, 32);
    EXPECT_TRUE(check(odd, 300));
}

TEST_F(LabelCheck, VersionZeroIsTheNewestWithAllItsBytes)
{
    VolumeLabel l;
    l.version(0);
    EXPECT_TRUE(check(l));
    EXPECT_EQ(said(), "3:(vvl) label version 0 detected\n");
    EXPECT_FALSE(check(l, 1491));
    EXPECT_EQ(said(), "3:(vvl) label version 0 detected\n"
                      "7:(vvl) supplied length 1491 doesn't match label size 1492\n");
    // The last field of the layout: 1455 + 37 = 1492, the full size of version 10.
    l.unterminated(1455, 37);
    EXPECT_FALSE(check(l));
    EXPECT_NE(said().find("failed check for version 10 data"), std::string::npos);
}

TEST_F(LabelCheck, EachFieldWithoutItsNulFailsWithTheVersionThatBroughtIt)
{
    struct Case {
        int at, width, group;
    };
    // Offset, width and the version that brought the field. The rows join without gaps except at
    // the version field (228 to 235) and the single bytes 1354 and 1367; no row has group 4.
    const Case fields[] = {
        {0, 32, 1},    {32, 32, 1},    {64, 32, 1},    {96, 32, 1},    {128, 32, 1},  {160, 12, 1},
        {172, 12, 1},  {184, 12, 1},   {196, 12, 1},   {208, 12, 1},   {220, 4, 1},   {224, 2, 1},
        {226, 2, 1},   {236, 32, 2},   {268, 12, 2},   {280, 32, 2},   {312, 64, 2},  {376, 32, 2},
        {408, 12, 2},  {420, 32, 3},   {452, 12, 3},   {464, 12, 5},   {476, 2, 5},   {478, 16, 6},
        {494, 64, 6},  {558, 50, 6},   {608, 37, 7},   {645, 37, 7},   {682, 37, 7},  {719, 37, 7},
        {756, 2, 8},   {758, 37, 8},   {795, 37, 8},   {832, 513, 9},  {1345, 9, 9},  {1355, 12, 9},
        {1368, 2, 10}, {1370, 11, 10}, {1381, 41, 10}, {1422, 33, 10}, {1455, 37, 10}};
    for (const Case &f : fields) {
        VolumeLabel l;
        l.version(10).unterminated(f.at, f.width);
        EXPECT_FALSE(check(l)) << f.at;
        EXPECT_EQ(said(),
                  "7:(vvl) label failed check for version " + std::to_string(f.group) + " data\n")
            << f.at;
        // A label of an older version does not look at the fields it lacks.
        VolumeLabel older;
        // For the field at 464 this is a version 4 label, whose 464 bytes end just before it.
        // Group 1 is left out below because its older version would be 0, which is checked like
        // version 10.
        older.version(f.group - 1).unterminated(f.at, f.width);
        if (f.group > 1) {
            EXPECT_TRUE(check(older)) << f.at << said();
        }
    }
    // The whole bytes at 1354 and 1367 may hold anything.
    VolumeLabel l;
    l.version(10).byte(1354, 'x').byte(1367, 'x');
    EXPECT_TRUE(check(l)) << said();
}

TEST_F(LabelCheck, AVersionAboveTheNewestIsCheckedAsFarAsItsBytesGo)
{
    VolumeLabel l;
    // The bad field covers bytes 608 to 644: a length of 600 ends before it and passes, while 700
    // takes it in and fails.
    l.version(11).unterminated(608, 37);
    EXPECT_TRUE(check(l, 600)) << said();
    EXPECT_FALSE(check(l, 700));
    EXPECT_EQ(said(), "7:(vvl) label failed check for version 7 data\n");
}

} // namespace
