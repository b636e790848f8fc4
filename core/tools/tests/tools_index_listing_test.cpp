// The index listing: what it prints for index files, its structure
// errors, the sort check, pattern mode and the section summary.
#include "core/tools/tools.h"
#include "core/testsupport/terminal_capture.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// Ends each line with a newline, the last one included; a case about a missing newline has to
// spell out its text instead.
std::string lines(const std::vector<std::string> &ls)
{
    std::string out;
    for (const std::string &l : ls)
        out += l + "\n";
    return out;
}

// Each test writes index text to a scratch file, lists it and compares the captured terminal
// output. In the text, "+" enters a directory, "-" leaves it and a leading space marks a file
// name.
class IndexListing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Listings print local times; with UTC a time of 0 comes out as 1970/01/01.00:00 on
        // whatever machine runs the test.
        setenv("TZ", "UTC", 1);
        tzset();
        qtl__init();
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        qtl__term();
    }

    /* Lists text as a file; whether the listing went to the end. */
    bool list(const std::string &text, qtl_ilist_options o = {}, const char *pattern = "")
    {
        std::string path = dir_ / "ixf";
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the text to disk before the listing opens the same path.
        std::fclose(f);
        // out() therefore holds the latest listing alone.
        kd_test::captured_terminal().clear();
        return qtl__ilist(path.c_str(), pattern, &o) != 0;
    }
    const std::string &out() const { return kd_test::captured_terminal(); }

    kd_test::ScratchDir dir_;
};

// Underflow, an overlong line and too deep nesting end the listing. A missing newline, an empty
// line, an unknown type and an overlong path are reported and the listing goes on.
TEST_F(IndexListing, StructureErrors)
{
    struct Case {
        const char *what;
        std::string text;
        bool ok;
        std::string message;
    } cases[] = {
        {"underflow", lines({"-", " a"}), false, "7:ERROR: path stack underflow at line 1\n"},
        {"line too long", lines({"F2", " " + std::string(297, 'a'), " b"}), false,
         "7:ERROR: line 2 too long\n"},
        {"missing newline", "F2\n x", true, "7:ERROR: missing newline on line 2\n4:x\n"},
        {"empty line", "F2\n\n x\n", true, "7:ERROR: line 2 is empty\n4:x\n"},
        {"unknown type", lines({"Q what"}), true, "4:** Unrecognized (line 1): \"Q what\"\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(list(c.text), c.ok) << c.what;
        EXPECT_NE(out().find(c.message), std::string::npos) << c.what << "\n" << out();
    }
    // The longest line accepted: a space, 296 letters and the newline make 298 characters. The
    // case above has one letter more and is refused.
    EXPECT_TRUE(list(lines({" " + std::string(296, 'a')})));
    EXPECT_EQ(out().find("too long"), std::string::npos);

    std::vector<std::string> deep;
    // The 301st directory is one too many; with one taken away, the remaining 300 are accepted.
    for (int k = 0; k < 301; ++k)
        deep.push_back("+d");
    EXPECT_FALSE(list(lines(deep)));
    EXPECT_NE(out().find("7:ERROR: directory nesting too deep at line 301\n"), std::string::npos);
    deep.pop_back();
    EXPECT_TRUE(list(lines(deep)));

    /* four names of 290 characters: the path outgrows what is shown, the
     * listing goes on and still leaves the levels it entered */
    std::vector<std::string> longp = {"i/x"};
    for (int k = 0; k < 4; ++k)
        longp.push_back("+" + std::string(290, 'a' + k));
    // The four "-" undo the four long names, so the last file must print as plain "g". A level
    // dropped at the overflow would make one of them underflow.
    for (const char *l : {" f", "-", "-", "-", "-", " g"})
        longp.push_back(l);
    EXPECT_TRUE(list(lines(longp)));
    // 1164 is 4 * 291, four names of 290 characters with a slash each.
    EXPECT_NE(out().find("7:ERROR: pathname overflow (1164) at line 5: "), std::string::npos);
    EXPECT_NE(out().find("4:g\n"), std::string::npos) << out();
}

// With the sort check on, a name must come after the one before it in its directory, so the second
// "b" is reported as well as the "a" that follows it. Leaving d returns to the names of data,
// which is why the repeated d is caught.
TEST_F(IndexListing, DescriptionsSortCheckAndStat)
{
    qtl_ilist_options o{};
    o.sort_check = 1;
    o.stat = 1;
    ASSERT_TRUE(list(lines({"F2", "V1.0", "V1.0,Other writer 2", "idata", "+data",
                            "s0,0,100,100644,0", " b", " b", " a", "+d", "-", "+d", "-",
                            "s0,0,1z,100644,1", "s99999999999,0,1,1,1", "ezz", "#denied", "-"}),
                     o));
    EXPECT_EQ(out(), "4:** Index: 2 (complete)\n"
                     "4:** Backup image created using KD version 1.0\n"
                     "4:** Backup image created using Other writer 2\n"
                     "4:** Include path data (depth 1)\n"
                     "4:data/\n"
                     "4:** Stat: 0,0,100,100644,0 1970/01/01.00:00\n"
                     "4:data/b\n"
                     "4:*** sort check (line 8) ***\n"
                     "4:data/b\n"
                     "4:*** sort check (line 9) ***\n"
                     "4:data/a\n"
                     "4:data/d/\n"
                     "4:*** sort check (line 12) ***\n"
                     "4:data/d/\n"
                     "4:*** bad stat data (line 14) ***\n"
                     "4:*** bad stat data (line 15) ***\n"
                     "4:data/zz (error)\n"
                     "4:** The preceding file was not saved.  The error was:\n\"denied\"\n");
}

// A pattern reduces the output to matching paths, each after the position string that came last
// before it. The "S" entry is matched in the same way, so "ar" prints bar but no NDMP
// subdirectory.
TEST_F(IndexListing, PatternModePrintsMatchingPathsWithTheirPositions)
{
    const std::string text = lines({"F2", "@V1", "f1", "i/data", "+/", "+data", "p0000000A0000", " Foo",
                                    "p0000000C0000", " bar", "SFoo", "-"});
    struct Case {
        const char *pattern;
        unsigned char nocase;
        std::string expected;
    } cases[] = {
        {"Fo", 0, "4:Position: 0000000A0000\n4:/data/Foo\n4:NDMP subdirectory: Foo\n"},
        {"foo", 1, "4:Position: 0000000A0000\n4:/data/Foo\n4:NDMP subdirectory: Foo\n"},
        {"FOO", 1, ""}, /* the path is lowered, the pattern is not */
        {"ar", 0, "4:Position: 0000000C0000\n4:/data/bar\n"},
    };
    for (const Case &c : cases) {
        qtl_ilist_options o{};
        o.nocase = c.nocase;
        ASSERT_TRUE(list(text, o, c.pattern));
        EXPECT_EQ(out(), c.expected) << c.pattern;
    }
    // The same text without a pattern gives the ordinary listing, where the position strings are
    // numbered: the second one carries a 2.
    ASSERT_TRUE(list(text));
    EXPECT_NE(out().find("4:** Begin volume V1, file 1, section 1:\n"), std::string::npos);
    EXPECT_NE(out().find("4:** Position string for data that follows is \"0000000C0000\" (2)\n"),
              std::string::npos)
        << out();
}

// The summary has a row for each section and below it the include paths. The files x and y don't
// appear, and the second section shows just its volume and tape name.
TEST_F(IndexListing, SectionListingSummarisesSectionsAndInclusions)
{
    qtl_ilist_options o{};
    o.sections = 1;
    o.quiet = 1;
    ASSERT_TRUE(list(lines({"F2", "@V1", "XT1", "f1", "t0", "l0", "i/a", "a0", "+/", "+a", " x", "-",
                            "@V2", "XT2", "i/b", "a1", "+/", "+b", " y", "-"}),
                     o));
    char summary[128];
    // Built with the column widths of the row, so that the padding needn't be counted by hand. The
    // date is that of time 0.
    std::snprintf(summary, sizeof summary, "4:1970/01/01.00:00 %-16s %-12s %3d %3d %2d\n", "V1",
                  "T1", 1, 1, 0);
    EXPECT_EQ(out(), std::string(summary) + "4:                   0 /a\n" +
                         "4:               V2               T2\n" +
                         "4:                   1 /b\n");
}

// Lines can be fed without a file. The state carries the path and the line count between calls,
// which is how the last message knows it is about the fourth line.
TEST_F(IndexListing, FeedingLinesOneByOne)
{
    qtl_ilist_options o{};
    qtl_ilist_state s;
    EXPECT_EQ(qtl__ilist_init(&o, nullptr, &s), &o);
    EXPECT_EQ(s.file_number, -1);
    // Whatever qtl__ilist_init printed is dropped, so the final comparison covers the four lines
    // alone.
    kd_test::captured_terminal().clear();
    // The "\r\n" has to be stripped whole, or the directory name would carry a carriage return
    // into "d/".
    EXPECT_EQ(qtl__ilist_line("+d\r\n", &s), 1);
    EXPECT_EQ(qtl__ilist_line(" x\n", &s), 1);
    EXPECT_EQ(qtl__ilist_line("-", &s), 1);
    // The first "-" left d, so nothing is open any more and the 0 tells the caller to stop.
    EXPECT_EQ(qtl__ilist_line("-", &s), 0);
    EXPECT_EQ(out(), "4:d/\n4:d/x\n7:ERROR: path stack underflow at line 4\n");
}

// Damages a good index at each byte in three ways: cut off there, lowest bit flipped, or changed
// by 0x2c, which turns a newline into "&" and so joins two lines. What is printed doesn't matter,
// only that both listings return.
TEST_F(IndexListing, DamagedFilesNeverCrash)
{
    const std::string good = lines({"F2", "V1.0", "@V1", "XT1", "f1", "t0", "i/data", "a1", "+/", "+data",
                                    "s0,0,100,100644,0", " a", "p0000000A0000", "eb", "#no", "-"});
    qtl_ilist_options all{1, 1, 0, 1, 1, 0};
    for (size_t at = 0; at < good.size(); ++at)
        for (int damage = 0; damage < 3; ++damage) {
            std::string bad = good;
            if (damage == 0)
                bad.resize(at);
            else
                bad[at] = static_cast<char>(bad[at] ^ (damage == 1 ? 0x01 : 0x2c));
            list(bad);
            // The same damaged text again with options set and a pattern, to take the other
            // printing paths.
            list(bad, all, "a");
        }
}

} // namespace

namespace
{

/* Writers enter every component of the include path; leaving the last one
 * and going on is an ascent above it. */
TEST_F(IndexListing, IncludePathComponentsCountAsItsDepth)
{
    // The path /a/b counts as three, as "+/", "+a" and "+b" are three entries. Leaving b at the
    // very end is no underflow.
    ASSERT_TRUE(list(lines({"F2", "@V1", "f1", "i/a/b", "+/", "+a", "+b", " x", "-"})));
    EXPECT_NE(out().find("4:** Include path /a/b (depth 3)\n"), std::string::npos) << out();
    EXPECT_NE(out().find("4:/a/b/x\n"), std::string::npos) << out();
    EXPECT_EQ(out().find("underflows"), std::string::npos) << out();

    // Here two levels are left and a file follows, so the listing has climbed above the include
    // path and says so.
    ASSERT_TRUE(list(lines({"F2", "@V1", "f1", "i/a/b", "+/", "+a", "+b", "-", "-", " y"})));
    EXPECT_NE(out().find("7:ERROR: path stack underflows include path at line"), std::string::npos)
        << out();
}

} // namespace
