// The backup and duplication window commands by kdtool's real command line
// against the real kdserviced; the window lines are read back from the
// scheduler class file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Runs the window commands through admin() and checks their effect twice: in the exit status and
// printed text, and in the scheduler class file, which lines() reads afresh on each call. The
// commands in a test build on one another, so an expectation depends on the entries left by the
// steps before it, and reordering them changes what is held. A command that is refused, or only a
// dry run, is checked for leaving the file as it was.
class Windows : public kd_test::ServedDomain
{
  protected:
    // The values of one window policy in the class file, one a line.
    std::string lines(const std::string &tag)
    {
        const std::string path = inst.admin + "/config/default/scheduler";
        // A missing file reads as empty text, so the result is "". That differs from a policy
        // written as none, which gives "none\n".
        const std::string file = kd_test::exists(path) ? kd_test::read_file(path) : "";
        std::string out;
        for (size_t at = 0; at < file.size();) {
            size_t end = file.find('\n', at);
            // The last line may lack its newline; at then ends up past the size and stops the
            // loop.
            if (end == std::string::npos) end = file.size();
            const std::string line = file.substr(at, end - at);
            // Matches at the start of the line only, and the colon keeps out a longer name that
            // merely begins with tag.
            if (line.rfind(tag + ":", 0) == 0) {
                // The search starts after the colon: for "backup window: none" the tag has 13
                // characters, so it starts at 14 and finds the value at 15. A tag with no value
                // still adds an empty line, so counts of entries stay right.
                const size_t value = line.find_first_not_of(" \t", tag.size() + 1);
                out += (value == std::string::npos ? "" : line.substr(value)) + "\n";
            }
            at = end + 1;
        }
        return out;
    }
    std::string backup() { return lines("backup window"); }
};

TEST_F(Windows, BackupWindowsAreSetSplitAndRemoved)
{
    ToolRun r = admin({"-v", "setbw", "-t", "08:00-12:00,13:00-17:00", "mon-fri"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "scheduler to honor new configuration.")) << r.output;
    // The other days keep the whole day of the default.
    const std::string set = backup();
    EXPECT_TRUE(has(set, "08:00-12:00,13:00-17:00 ")) << set;
    // One entry holds Monday to Friday, the other the remaining days.
    EXPECT_EQ(std::count(set.begin(), set.end(), '\n'), 2) << set;

    r = admin({"addbw", "-t", "18:00-19:00", "wed"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string split = backup();
    EXPECT_TRUE(has(split, "08:00-12:00,13:00-17:00,18:00-19:00 ")) << split;
    // The space after the times matters: Wednesday's entry goes on with a comma there, so this
    // matches only an entry still holding the old times. Both matches together show that Wednesday
    // was split off.
    EXPECT_TRUE(has(split, "08:00-12:00,13:00-17:00 ")) << split;

    r = admin({"setbw", "-t", "none", "sat,sun"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The space means that days follow, so this is an entry closing those days and not the
    // "none\n" of a policy without windows.
    EXPECT_TRUE(has(backup(), "none ")) << backup();
    r = admin({"lsbw"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, " none\n")) << r.output;
    r = admin({"lsbw", "-s"});
    // A time range has colons in it, so their absence shows that -s leaves the times out; the next
    // check keeps empty output from passing.
    EXPECT_FALSE(has(r.output, ":")) << r.output;
    EXPECT_FALSE(r.output.empty());

    // A weekday request is shown by the first entry sharing its days; the
    // weekdays no entry holds come last.
    r = admin({"rmbw", "fri"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = admin({"lsbw", "wed"});
    EXPECT_TRUE(has(r.output, "08:00-12:00,13:00-17:00,18:00-19:00\n")) << r.output;
    r = admin({"lsbw", "wed-fri", "12/25"});
    EXPECT_TRUE(has(r.output, "12/25                no backup window specified\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Thu                  08:00-12:00,13:00-17:00\n")) << r.output;
    EXPECT_TRUE(r.output.ends_with("Fri                  no backup window specified\n"))
        << r.output;

    // Friday is already gone, so the second removal must fail and leave the file as saved here.
    const std::string before = backup();
    r = admin({"rmbw", "fri"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't remove backup window - backup window entry not found"))
        << r.output;
    EXPECT_EQ(backup(), before);
    // Removing every day needs every day held.
    r = admin({"rmbw", "daily"});
    EXPECT_EQ(r.status, 1);
    // Setting all days replaces the separate entries with a single one, which also gives the next
    // removal every day it needs.
    ASSERT_EQ(admin({"setbw", "-t", "06:00-07:00", "daily"}).status, 0);
    EXPECT_EQ(backup(), "06:00-07:00 daily\n");

    r = admin({"rmbw", "daily"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Removing the last window leaves an explicit none rather than no line at all.
    EXPECT_EQ(backup(), "none\n");
    r = admin({"chkbw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.output, "Note: no backup windows are configured.  Scheduled backups will "
                              "not run.\n"))
        << r.output;
    r = admin({"lsbw"});
    EXPECT_TRUE(has(r.output, "There are no backup windows.\n")) << r.output;
}

TEST_F(Windows, DaysAndTimesAreChecked)
{
    // One command, its exit status and a part of its output; an empty text skips the output check.
    // The rows share one domain, so accepted windows pile up and are looked at after the loop.
    // 02/29 without a year is accepted, while with a year it must exist: 2004 is a leap year, 2001
    // is not.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string text;
    } cases[] = {
        {{"setbw", "-t", "08:00-09:00", "fri-mon"}, 1, "Error: \"fri-mon\""},
        {{"setbw", "-t", "08:00-09:00", "02/29"}, 0, ""},
        {{"setbw", "-t", "08:00-09:00", "2004/02/29"}, 0, ""},
        {{"setbw", "-t", "08:00-09:00", "2001/02/29"}, 1, "Error: "},
        {{"setbw", "-t", "17:00-08:00", "mon"}, 1, "Error: bad value following \"--times\""},
        {{"setbw", "-t", "22:00-00:00", "tue"}, 0, ""},
        {{"setbw", "mon"},
         1,
         "Error: you must specify the backup window range with \"--times\".\n"},
        {{"setbw", "-t", "08:00-09:00"}, 1, "Error: one or more day specifiers are required.\n"},
        {{"addbw", "-t", "none", "mon"}, 1, "Error: \"--times none\" is not permitted here.\n"},
        {{"rmbw", "-t", "none", "mon"}, 1, "Error: \"--times none\" is not permitted here.\n"},
        {{"setbw", "-t", "08:00-09:00", "-t", "none", "mon"},
         1,
         "Error: \"--times none\" is exclusive of other time specifications.\n"},
        {{"setdw", "-t", "8:00-9:00", "funday"}, 1, "Error: "},
    };
    for (const Case &c : cases) {
        // Taken anew for each row, since the accepted rows before it have changed the file.
        const std::string before = backup();
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << " " << r.output;
        if (!c.text.empty()) {
            EXPECT_TRUE(has(r.output, c.text)) << c.words.back() << ": " << r.output;
        }
        if (c.status != 0) {
            EXPECT_EQ(backup(), before) << c.words.back();
        }
    }
    const std::string b = backup();
    EXPECT_TRUE(has(b, "08:00-09:00 02/29\n")) << b;
    EXPECT_TRUE(has(b, "08:00-09:00 2004/02/29\n")) << b;
    // An end of 00:00 is kept as 24:00, the end of the same day, so 22:00-00:00 is accepted
    // although 17:00-08:00 is refused as reversed.
    EXPECT_TRUE(has(b, "22:00-24:00 ")) << b;
}

TEST_F(Windows, DuplicationWindowsHaveTheirOwnWords)
{
    ToolRun r = admin({"rmdw", "daily"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lines("duplication window"), "none\n");
    r = admin({"lsdw"});
    EXPECT_TRUE(has(r.output, "There are no duplication windows.\n")) << r.output;
    r = admin({"chkdw"});
    EXPECT_TRUE(has(r.output, "Note: no duplication windows are configured.  Scheduled "
                              "duplications will not run.\n"))
        << r.output;
    r = admin({"adddw", "-t", "01:00-02:00", "sun"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = admin({"lsdw", "sun", "mon"});
    // One listing answers for both days: Sunday has the window just added, Monday has none.
    EXPECT_TRUE(has(r.output, "01:00-02:00")) << r.output;
    EXPECT_TRUE(has(r.output, "no duplication window specified\n")) << r.output;
    // The backup windows are left alone; --dryrun changes nothing.
    EXPECT_EQ(backup(), "");
    r = admin({"-d", "setdw", "-t", "05:00-06:00", "sun"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The window held is 01:00-02:00, so 05:00 could only come from the dry run.
    EXPECT_FALSE(has(lines("duplication window"), "05:00")) << lines("duplication window");
}

} // namespace
