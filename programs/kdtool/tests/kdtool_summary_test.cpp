// The job summary commands by kdtool's real command line against the real
// kdserviced of a domain kdtool --initnewdomain made.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Both tests go through admin(), which runs a command in the fixture's domain and hands back its
// status and output. They read the result back with lssum, so a change is judged by what a later,
// separate listing shows and not just by the exit status of the command that made it.
class Summaries : public kd_test::ServedDomain
{
  protected:
    // Puts lssum before the given words and returns the output without looking at the status, so a
    // listing that fails comes back as its error text and shows up in the caller's comparison. An
    // empty list runs lssum without names.
    std::string ls(const std::vector<std::string> &words)
    {
        std::vector<std::string> all{"lssum"};
        all.insert(all.end(), words.begin(), words.end());
        return admin(all).output;
    }
    // Run with -v: whether the session asked the scheduler to reread its
    // configuration (none runs here, so the request itself fails).
    static bool told(const ToolRun &r)
    {
        return has(r.output, "Info: telling Keldrin scheduler to honor new configuration.\n");
    }
};

struct SummaryCase {
    // The first word is the command and decides whether the row is checked for side effects; the
    // last one, mostly the summary's name, labels a failed check.
    std::vector<std::string> words;
    int status;
    std::string output; // a part of the output; "" for no error
};

// The rows share one domain and run in order: "s" and "y" are made halfway down, and the later
// chsum, rensum and lssum rows need them. Moving a row that makes a summary changes what the rows
// after it meet, and the listings after the loop read the same two summaries.
TEST_F(Summaries, MadeAndRefused)
{
    const SummaryCase cases[] = {
        {{"mksum", "-B", "no", "-R", "no", "-b", "no", "-e", "no", "-P", "no", "-M", "no", "x"},
         1,
         "Error: neither backups, restores, duplications nor media movement jobs are selected; "
         "\"x\" reports\n       would be empty.\n"},
        {{"mksum", "-S", "no", "-U", "no", "x"},
         1,
         "Error: neither scheduled nor user jobs are selected; \"x\" reports\n       would be "
         "empty.\n"},
        {{"mksum", "--since", "daily", "x"}, 1, "Error: invalid day reference follows --since.\n"},
        {{"mksum", "--since", "today", "--covers", "1day", "x"},
         1,
         "Error: only one of --covers or --since may be specified.\n"},
        {{"mksum", "--since", "today 25:00", "x"},
         1,
         "Error: bad time argument follows --since.\n"},
        {{"mksum", "-C", "yes", "-C", "no", "x"},
         1,
         "Error: multiple --catalog specifications are not permitted.\n"},
        {{"mksum", "-B", "maybe", "x"},
         1,
         "Error: invalid value (\"maybe\") follows --backup; use \"yes\" or \"no\" instead.\n"},
        {{"mksum", "-m", "nobody,x@y", "x"}, 1, "Error: can't resolve user name nobody"},
        {{"mksum", "-m", "nobody", "x"},
         1,
         "       Specify either Keldrin user names or email addresses that include \"@\".\n"},
        {{"mksum", "-h", "nohost", "x"}, 1, "       Specify valid Keldrin host names.\n"},
        {{"mksum", "-h", std::string(256, 'h'), "x"},
         1,
         "exceeds maximum limit of 255 characters.\n"},
        {{"mksum", "-d", "someday", "x"},
         1,
         "Error: can't parse day names: \"someday\" is unrecognized\n"},
        {{"mksum", "-t", "noon", "x"}, 1, "Error: can't parse time: \"noon\" is unrecognized.\n"},
        {{"mksum", "-O", "a", "-i", "x"},
         1,
         "Error: only one of --inputcomment or --comment may be used.\n"},
        {{"mksum"}, 1, "Error: one or more summary schedule names is required.\n"},
        {{"mksum", "s"}, 0, ""},
        {{"mksum", "--since", "yesterday12:00", "-m", "x@y,admin", "-h", "h1", "-d", "mon,fri",
          "-t", "8:30", "-O", "note", "y"},
         0,
         ""},
        {{"mksum", "-C", "yes", "-J", "yes", "KDN-CATALOG-SUM"}, 0, ""},
        {{"chsum", "-C", "no", "KDN-CATALOG-SUM"},
         1,
         "Error: Catalog option cannot be disabled for reserved summary KDN-CATALOG-SUM\n"
         "Error: illegal operation on reserved summary schedule KDN-CATALOG-SUM\n"},
        {{"chsum", "-S", "no", "-U", "no", "s"}, 1, "Error: neither scheduled nor user jobs"},
        {{"rmsum", "--nq", "KDN-CATALOG-SUM"},
         1,
         "Error: reserved summary schedule KDN-CATALOG-SUM cannot be removed\n"},
        {{"rensum", "--nq", "KDN-CATALOG-SUM", "z"},
         1,
         "Error: reserved summary schedule KDN-CATALOG-SUM cannot be renamed\n"},
        {{"rensum", "s"},
         1,
         "Error: an odd number of summary schedule names was supplied\n"
         "       at least one pair of (old, new) names is required.\n"},
        {{"lssum", "s", "zz"}, 1, "Error: summary schedule zz - name not found\n"},
    };
    // Host names given with -h are looked up, as the "nohost" row shows, so h1 has to exist before
    // the row that makes "y" with it.
    ASSERT_EQ(admin({"mkhost", "--nocomm", "h1"}).status, 0);
    for (const SummaryCase &c : cases) {
        // Taken afresh for each row because the successful rows change the listing.
        const std::string before = ls({"-l"});
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << r.output;
        // A row without expected text is checked the other way round: the word "Error" must not
        // appear anywhere in the output.
        if (c.output.empty())
            EXPECT_FALSE(has(r.output, "Error")) << c.words.back() << r.output;
        else
            EXPECT_TRUE(has(r.output, c.output)) << c.words.back() << r.output;
        // A refused command must leave the long listing as it was, so "chsum -S no -U no s" may
        // not store half of its options. The lssum row is left out since it has nothing to change.
        if (c.status != 0 && c.words[0] != "lssum") {
            EXPECT_EQ(ls({"-l"}), before) << c.words.back();
        }
    }
    // "s" was made without options, which leaves it with no time to be produced at.
    EXPECT_EQ(ls({"s"}), "s                        not scheduled\n");
    std::string l = ls({"-l", "s"});
    // What a summary made without options includes, in the order lssum prints it. A new kind of
    // job or another default has to be entered here.
    const char *kinds[][2] = {
        {"Backup jobs:", "yes"},         {"Restore jobs:", "yes"},
        {"Tervane backup jobs:", "yes"}, {"Tervane restore jobs:", "yes"},
        {"Duplication jobs:", "yes"},    {"Scheduled jobs:", "yes"},
        {"User jobs:", "yes"},           {"Subordinate jobs:", "yes"},
        {"Superseded jobs:", "no"},      {"Catalog backup jobs:", "no"},
        {"Media movement jobs:", "yes"},
    };
    std::string include = "s:\n    In the report, include:\n";
    for (const auto &k : kinds) {
        std::string label = k[0];
        // Pads the label so that the values line up: "User jobs:" has 10 characters and gets 15
        // blanks before "yes". A label longer than 25 would be cut.
        label.resize(25, ' ');
        include += "        " + label + k[1] + "\n";
    }
    // Compared whole, so a line for an option that was not given, such as "Mail to:", would fail
    // here too.
    EXPECT_EQ(l, include);
    // "y" was made with the options in other spellings than the listing uses: "yesterday12:00"
    // comes back as "yesterday at 12:00", the comma in "x@y,admin" as a blank, and "8:30" as
    // "08:30". Of the days just the label is checked.
    l = ls({"-l", "y"});
    EXPECT_TRUE(has(l, "    Include activity since:  yesterday at 12:00\n")) << l;
    EXPECT_TRUE(has(l, "    Mail to:                x@y admin\n")) << l;
    EXPECT_TRUE(has(l, "    Limit report to hosts:  h1\n")) << l;
    EXPECT_TRUE(has(l, "    Comment:                 note\n")) << l;
    EXPECT_TRUE(has(l, "    Produce on:              ")) << l;
    EXPECT_TRUE(has(l, " at 08:30\n")) << l;
}

TEST_F(Summaries, ChangedRenamedAndRemoved)
{
    // The user has to exist when mksum resolves the name, and is removed afterwards so that the
    // summary is left holding an entry whose user is gone.
    ASSERT_EQ(admin({"mkuser", "leaver", "--class", "user", "--password", "secret1"}).status, 0);
    // One command makes both summaries with the same options; "t" is kept for the removal below.
    ToolRun r = admin({"-v", "mksum", "-m", "leaver,a@b", "s", "t"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(told(r)) << r.output;
    ASSERT_EQ(admin({"rmuser", "--nq", "leaver"}).status, 0);
    // The removed user's entry is left out; the rest is shown.
    std::string l = ls({"-l", "s"});
    EXPECT_TRUE(has(l, "    Mail to:                a@b\n")) << l;
    // Nor may an identifier stand in for the name that can no longer be found.
    EXPECT_FALSE(has(l, "UUID=")) << l;

    // "s" is named twice on purpose. The second pass finds c@d already added and a@b already
    // removed, and must neither fail nor list c@d twice; the newline in the expected "Mail to:"
    // line catches a doubled entry.
    r = admin({"-v", "chsum", "-a", "c@d", "-r", "a@b", "-C", "yes", "-c", "2 days", "s", "s"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(told(r)) << r.output;
    l = ls({"-l", "s"});
    EXPECT_TRUE(has(l, "    Mail to:                c@d\n")) << l;
    EXPECT_TRUE(has(l, "    Covers preceding:        2 days\n")) << l;
    EXPECT_TRUE(has(l, "        Catalog backup jobs:     yes\n")) << l;

    // The scheduler's files of a summary go with it; none is no fault.
    const std::string dir = inst.admin + "/log/scheduler/summary";
    // mkdir makes one level at a time, so the parent comes first. The results are not looked at
    // because the directories may be there already.
    mkdir((inst.admin + "/log/scheduler").c_str(), 0755);
    mkdir(dir.c_str(), 0700);
    // Files are made for "s" and none for "t", so the one rmsum below meets both situations.
    kd_test::write_file(dir + "/sum.s.ctl", "last summary time: 1\n");
    kd_test::write_file(dir + "/sum.s.data", "report\n");
    r = admin({"-v", "rmsum", "--nq", "s", "t"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(told(r)) << r.output;
    EXPECT_FALSE(kd_test::exists(dir + "/sum.s.ctl"));
    EXPECT_FALSE(kd_test::exists(dir + "/sum.s.data"));
    // Both summaries are gone, and a listing of nothing prints nothing, not even a heading.
    EXPECT_EQ(ls({}), "");

    ASSERT_EQ(admin({"mksum", "u"}).status, 0);
    EXPECT_EQ(admin({"rensum", "--nq", "u", "w"}).status, 0);
    // With -s the bare names are printed, so this one line shows that "w" exists and that "u" does
    // not remain beside it.
    EXPECT_EQ(ls({"-s"}), "w\n");
}

} // namespace
