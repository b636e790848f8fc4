// The storage selector commands by kdtool's real command line against the
// real kdserviced of a domain kdtool --initnewdomain made; the family "f1"
// and the host "h1" made through kdtool first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Selectors are made, changed, renamed and removed by running kdtool, and ls reads them back
// through lsssel, so the tests judge what was stored as well as what was printed. SetUp supplies
// the media family and the host that the commands refer to. The state builds up within a test:
// rows of the case table rely on selectors left by earlier rows, and the checks after the table
// rely on what all of them left, so rows can't be moved freely.
class Selectors : public kd_test::ServedDomain
{
  protected:
    void SetUp() override
    {
        ServedDomain::SetUp();
        // A fatal failure in the base SetUp doesn't stop this one, and the commands below need the
        // served domain.
        if (HasFatalFailure()) return;
        ASSERT_EQ(admin({"mkmf", "f1"}).status, 0);
        ASSERT_EQ(admin({"mkhost", "--nocomm", "h1"}).status, 0);
    }
    // Gives only the output, so a failing lsssel shows up as its error text in the comparison.
    std::string ls(const std::vector<std::string> &words)
    {
        std::vector<std::string> all{"lsssel"};
        all.insert(all.end(), words.begin(), words.end());
        return admin(all).output;
    }
};

struct SselCase {
    std::vector<std::string> words;
    int status;
    std::string output; // a part of the output; "" for none
};

TEST_F(Selectors, MadeChangedAndRefused)
{
    // Not found, also among no selectors at all.
    ToolRun r = admin({"lsssel", "zz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: storage selector zz - name not found\n")) << r.output;

    // Uniqueness is the thread through these rows. s2 repeats s1 and is refused, s3 differs by
    // copy number 2 and s4 by content, so both are made. n3 is refused because one shared database
    // name, dbb, is enough to match n2. Later, giving s1 copy number 2 would make it equal to s3,
    // so that change is refused too.
    const SselCase cases[] = {
        {{"mkssel", "s"}, 1, "Error: a media family name is required.\n"},
        {{"mkssel", "-f", "f1", "s"},
         1,
         "Error: the configuration must specify at least one host.\n"},
        {{"mkssel", "-f", "f1", "-h", "*", "-c", "full", "s1"}, 0, ""},
        {{"mkssel", "-f", "f1", "-h", "*", "-c", "full", "s2"},
         1,
         "Error: config not unique -- matches \"s1\".\n"},
        {{"mkssel", "-f", "f1", "-h", "*", "-c", "full", "-n", "2", "s3"}, 0, ""},
        {{"mkssel", "-f", "f1", "-h", "*", "-c", "incr", "s4"}, 0, ""},
        {{"mkssel", "-f", "f1", "-h", "*", "-d", "dba", "-n", "3", "n1"}, 0, ""},
        {{"mkssel", "-f", "f1", "-h", "*", "-d", "dbb", "n2"}, 0, ""},
        {{"mkssel", "-f", "f1", "-h", "*", "-d", "dbb,dbc", "n3"},
         1,
         "Error: config not unique -- matches \"n2\".\n"},
        {{"mkssel", "-f", "f1", "-h", "*", "-n", "5", "x"},
         1,
         "Error: copy number must be 1-4 or \"*\".\n"},
        {{"mkssel", "-f", "f1", "-h", "*", "-w", "disabled", "x"},
         1,
         "Error: wait time may not be specified as \"disabled\".\n"},
        {{"mkssel", "-f", "f1", "-h", "*", "-c", "most", "x"},
         1,
         "Error: unknown content, most.\n"},
        {{"mkssel", "-f", "f1", "-h", "*,h1", "x"},
         1,
         "Error: \"*\" may not appear with other names.\n"},
        {{"mkssel", "-f", "nofamily", "-h", "*", "x"},
         1,
         "Error: can't find media family \"nofamily\"."},
        {{"mkssel", "-f", "f1", "-h", "*", "x", "y"},
         1,
         "Error: only one ssel name can be specified.\n"},
        {{"chssel", "-d", "a", "-D", "b", "s1"},
         1,
         "Error: replacement db names can not be specified with adds/deletes.\n"},
        {{"chssel", "-D", "x", "-E", "x", "s1"},
         1,
         "Error: x appears in both add and remove lists.\n"},
        {{"chssel", "-E", "*", "s1"}, 1, "Error: \"*\" may not be used with this option.\n"},
        {{"chssel", "-c", "full", "-C", "incr", "s1"},
         1,
         "Error: replacement contents can not be specified with adds/deletes.\n"},
        {{"chssel", "-F", "full", "s1"},
         1,
         "Error: the configuration must specify at least one content type.\n"},
        {{"chssel", "-n", "2", "s1"}, 1, "Error: config not unique -- matches \"s3\".\n"},
        {{"renssel", "s1"}, 1, "Error: an odd number of ssel names was supplied.\n       At least"},
        {{"rmssel", "--nq", "zz"}, 1, "Error:  can't remove ssel zz"},
    };
    for (const SselCase &c : cases) {
        // The long listing of all selectors is taken before each row, so a refused command must
        // leave every selector unchanged, not only the one it names.
        const std::string before = ls({"-l"});
        ToolRun one = admin(c.words);
        EXPECT_EQ(one.status, c.status) << c.words.back() << one.output;
        // A command that succeeds prints nothing at all, which is stricter than looking for a part
        // of the output.
        if (c.output.empty())
            EXPECT_EQ(one.output, "") << c.words.back();
        else
            EXPECT_TRUE(has(one.output, c.output)) << c.words.back() << one.output;
        if (c.status != 0) {
            EXPECT_EQ(ls({"-l"}), before) << c.words.back();
        }
    }

    // The last name removed: every database name; a host list on an
    // all-hosts selector: that host alone.
    r = admin({"-v", "chssel", "-E", "dba", "n1"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Even with -v, no line about telling a daemon appears for a selector change.
    EXPECT_FALSE(has(r.output, "Info: telling")) << r.output;
    EXPECT_TRUE(has(ls({"-l", "n1"}), "    Databases:           [all]\n")) << ls({"-l", "n1"});
    ASSERT_EQ(admin({"chssel", "-h", "h1", "s3"}).status, 0);
    std::string l = ls({"-l", "s3"});
    // Only the hosts of s3 were changed; the content and the copy number it was made with must
    // survive. The label also turns to the singular "Host:" for one named host.
    EXPECT_TRUE(has(l, "\ns3:\n    Content:             full\n")) << l;
    EXPECT_TRUE(has(l, "    Host:                h1\n")) << l;
    EXPECT_TRUE(has(l, "    Copy number:         2\n")) << l;
    // s1 was the target of several refused changes, so it still shows what it was made with, and
    // the defaults for the options left out: any copy number, undefined encryption and a wait of 1
    // hour.
    l = ls({"-l", "s1"});
    EXPECT_TRUE(has(l, "    Hosts:               [all]\n")) << l;
    EXPECT_TRUE(has(l, "    Copy number:         [any]\n")) << l;
    EXPECT_TRUE(has(l, "    Media family:        f1\n")) << l;
    EXPECT_TRUE(has(l, "    Encryption:          undefined\n")) << l;
    EXPECT_TRUE(has(l, "    Resource wait time:  1 hour\n")) << l;

    // The next command removes the selector under its new name, so it also proves that the rename
    // took effect.
    EXPECT_EQ(admin({"renssel", "--nq", "s4", "s5"}).status, 0);
    EXPECT_EQ(admin({"rmssel", "--nq", "s5", "n2"}).status, 0);
    // The short listing is sorted by name: n1 comes first although s1 and s3 were made before it.
    EXPECT_EQ(ls({"-s"}), "n1\ns1\ns3\n");
}

TEST_F(Selectors, TableWrapsLongValues)
{
    // The name has 14 letters, more than its column holds, and there are two database names, so
    // both columns have to wrap.
    ASSERT_EQ(
        admin({"mkssel", "-f", "f1", "-h", "*", "-c", "auto", "-d", "d1,d2", "abcdefghijklmn"})
            .status,
        0);
    const std::string t = ls({});
    // Built cell by cell with the padding of each column. The name is cut after nine letters and
    // marked with a hyphen, and the content given as "auto" is shown as "autobackup".
    const std::string first = std::string("abcdefghi-") + " d1      " + " all           " +
                              " all         " + " autobackup  " + " *   " + " f1        " +
                              " none        " + " 1 hour    " + "   undefined ";
    EXPECT_TRUE(has(t, std::string(114, '_') + "\n" + first + "\n")) << t;
    // The rest of the name first, then the further database name.
    EXPECT_TRUE(has(t, "\n" + first + "\njklmn" + std::string(108, ' ') + "\n           d2")) << t;
}

} // namespace
