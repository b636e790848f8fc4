// The policy tree commands by kdtool's real command line against the real
// kdserviced of a domain kdtool --initnewdomain made; the class files are
// read back from the administrative directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Runs policy commands through the fixture's admin() and judges them from two sides: the exit
// status and text the tool gives, and the class file that class_file() reads back from disk.
// Within a test the runs share one domain, so a value set by one command is what later commands
// list, refuse to change or reset. One-shot runs cover plain commands, while ToolTerminal sessions
// cover what needs a terminal: prompts, hidden input and the order of messages. Tests that compare
// files read them again just before the command in question, because earlier steps may have
// changed them.
class Policies : public kd_test::ServedDomain
{
  protected:
    // Gives the whole text of a class file, or an empty string when the file does not exist. A
    // class that was never written therefore compares equal before and after a refused command,
    // and a search in it finds nothing.
    std::string class_file(const std::string &name)
    {
        const std::string path = inst.admin + "/config/default/" + name;
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    }
};

TEST_F(Policies, TreeMovesAndLists)
{
    // The two commands must share one run, joined by the ";" word, because the current policy
    // directory does not outlive the process: the lone pwdp among the cases below starts at "/"
    // again. The prefix "sched" is enough to reach the scheduler class.
    ToolRun r = admin({"cdp", "/sched", ";", "pwdp"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "/scheduler\n")) << r.output;

    // The text is looked for anywhere in the output, so a case may give just the start of a
    // message. The prefix "s" is refused since it fits both scheduler and security, and the
    // message quotes that component without its slash.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string text;
    } cases[] = {
        {{"cdp", "/s"}, 1, "Error: \"s\" is an invalid or ambiguous policy name.\n"},
        {{"cdp", "a", "b"}, 1, "Error: only one name is permitted here.\n"},
        {{"setp", "ndmp"},
         1,
         "Error: can't set policy directory \"/ndmp\"; use a parameter name instead.\n"},
        {{"addp", "ndmp", "x", "y"}, 1, "Error: can't add to policy directory \"/ndmp\""},
        {{"rmp", "/"}, 1, "Error: can't remove from policy directory \"/\""},
        {{"setp", "ndmp/p", "1"}, 1, "Error: \"p\" is an invalid or ambiguous policy name.\n"},
        {{"setp", "ndmp/port/x", "1"}, 1, "Error: malformed policy name, ndmp/port/x.\n"},
        {{"setp", "media/blockingfactor"}, 1, "Error: value required.  Use \"resetp\""},
        {{"setp"}, 1, "Error: policy name and value missing.\n"},
        {{"rmp"}, 1, "Error: policy name and item name(s) are missing.\n"},
        {{"resetp"}, 1, "Error: policy name is missing.\n"},
        {{"lsp", "-l", "-s"}, 1, "Error: specify only one of --long, --short.\n"},
        {{"lsp", "-d", "ndmp"}, 0, "ndmp"},
        {{"pwdp"}, 0, "/\n"},
        {{"setp", "local/tempdir", "/x"}, 1, "Error: the local policies are this host's"},
        {{"resetp", "--nq", "local"}, 1, "Error: the local policies are this host's"},
    };
    // Every case is a run of its own and either reads or is refused, so the order of the cases
    // does not matter and none prepares state for another.
    for (const Case &c : cases) {
        ToolRun t = admin(c.words);
        EXPECT_EQ(t.status, c.status) << c.words[0] << " " << t.output;
        EXPECT_TRUE(has(t.output, c.text)) << c.words[0] << ": " << t.output;
    }
    // The class line alone, not its policies.
    r = admin({"lsp", "-d", "ndmp"});
    EXPECT_FALSE(has(r.output, "port")) << r.output;
    // Without --dir, the class's policies with their values.
    r = admin({"lsp", "ndmp"});
    EXPECT_TRUE(has(r.output, "port")) << r.output;
    // No setp in this test succeeds, so 10000 is the port shown without any change made here.
    EXPECT_TRUE(has(r.output, "10000")) << r.output;
    // The root lists the classes sorted, each with its help text.
    r = admin({"lsp"});
    EXPECT_LT(r.output.find("backupencryption"), r.output.find("vaulting")) << r.output;
    // --long shows each policy's help text.
    r = admin({"lsp", "-l", "ndmp/port"});
    // The help text is recognised by its layout, a new line indented by four spaces, and not by
    // its wording.
    EXPECT_TRUE(has(r.output, "\n    ")) << r.output;
}

TEST_F(Policies, ValuesAreCheckedAndWrittenAtOnce)
{
    // An empty text leaves the output unchecked. The order of the rows counts: accepted values
    // stay in the domain, and the listings after the loop rely on "none" for the error rate and
    // 4096 for the blocking factor being the last ones accepted.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string text;    // in the output
        std::string file;    // the class file
        std::string in_file; // a line the class file then holds ("" : unchanged)
    } cases[] = {
        {{"setp", "devices/errorrate", "none"}, 0, "", "devices", "error rate"},
        {{"setp", "devices/errorrate", "101"},
         1,
         "Error: error rate must be between 0 and 100 (%).\n",
         "devices",
         ""},
        {{"setp", "devices/errorrate", "x"},
         1,
         "Error: decimal value required where \"x\" was found.\n",
         "devices",
         ""},
        {{"setp", "media/blockingfactor", "6"}, 0, "", "media", "blocking factor"},
        {{"setp", "media/blockingfactor", "5"},
         1,
         "Error: blocking factor must be an even number.\n",
         "media",
         ""},
        {{"setp", "media/blockingfactor", "2"},
         1,
         "Error: blocking factor must be at least 4\n",
         "media",
         ""},
        {{"setp", "media/blockingfactor", "4096"},
         0,
         "Warning: blocking factors > 2048 may not work on some operating systems.\n",
         "media",
         "4096"},
        {{"setp", "media/barcodesrequired", "yes", "no"},
         1,
         "Error: too many arguments.\n",
         "media",
         ""},
        {{"setp", "media/barcodesrequired", "maybe"},
         1,
         "Error: boolean value required where \"maybe\" was found.\n",
         "media",
         ""},
        {{"setp", "ndmp/port", "0"},
         1,
         "Error: NDMP port must be between 1 and 65535.\n",
         "ndmp",
         ""},
        {{"setp", "ndmp/protocolversion", "5"},
         1,
         "Error: NDMP protocol must be between 2 and 4.\n",
         "ndmp",
         ""},
        {{"setp", "ndmp/authenticationtype", "bogus"},
         1,
         "Error: bad NDMP authentication type, \"bogus\".\n",
         "ndmp",
         ""},
        {{"setp", "security/certkeysize", "1000"},
         1,
         "Error: key size must be one of 512",
         "security",
         ""},
        {{"setp", "security/certkeysize", "2048"}, 0, "", "security", "2048"},
        {{"setp", "scheduler/pollfrequency", "forever"},
         1,
         "Error: the frequency specified is invalid for this policy.\n",
         "scheduler",
         ""},
        {{"setp", "operations/progressupdatefrequency", "2hours"},
         1,
         "Allowed values range from 30 seconds to 60 minutes, or \"disabled\".\n",
         "operations",
         ""},
        {{"setp", "operations/quilrestorestartdelay", "disabled"},
         1,
         "Error: the value specified is invalid for this policy.\n",
         "operations",
         ""},
        {{"setp", "devices/maxdriveidletime", "2days"},
         1,
         "Allowed values range from 0 seconds to 24 hours, or \"forever\".\n",
         "devices",
         ""},
        {{"setp", "index/earliestindexcleanuptime", "25:99"},
         1,
         "Error: time of day value required where \"25:99\" was found.\n",
         "index",
         ""},
        {{"setp", "operations/fullbackupcheckpointfrequency", "6XB"},
         1,
         "Error: bad checkpoint frequency format",
         "operations",
         ""},
        {{"setp", "backupencryption/rekeyfrequency", "5hours"},
         1,
         "Frequency must be >= 1 day, \"disabled\", or \"perbackup\".\n",
         "backupencryption",
         ""},
        {{"setp", "backupencryption/rekeyfrequency", "2weeks"},
         0,
         "",
         "backupencryption",
         "2 weeks"},
        {{"setp", "backupencryption/keytype", "other"},
         1,
         "Error: value must be \"passphrase\" or \"transparent\".\n",
         "backupencryption",
         ""},
        {{"setp", "testing/kdndmpddebuglevel", "loud"},
         1,
         "Error: value must be \"debug2\"",
         "testing",
         ""},
        {{"setp", "daemons/kdixdrechecklevel", "deep"},
         1,
         "Error: value must be \"structure\"",
         "daemons",
         ""},
        {{"setp", "operations/backupimagerechecklevel", "all"},
         1,
         "Error: value must be \"block\", \"off\", or \"none\".\n",
         "operations",
         ""},
        {{"addp", "media/blockingfactor", "8"},
         1,
         "Error: this command or operation doesn't apply to /media/blockingfactor.\n",
         "media",
         ""},
    };
    // Refused values are chosen to break one rule at a time. For the blocking factor, 5 is above
    // the minimum of 4 but odd, while 2 is even but too small; 4096 exceeds 2048 and is still
    // stored, with a warning and status 0. For durations, 2hours passes the 60 minute limit, 2days
    // passes 24 hours and 5hours falls short of one day.
    for (const Case &c : cases) {
        // Taken anew for each case, since an earlier row may have written the same class: the
        // media file already holds the factor 6 when 5 is refused.
        const std::string before = class_file(c.file);
        ToolRun t = admin(c.words);
        EXPECT_EQ(t.status, c.status) << c.words[1] << " " << t.output;
        if (!c.text.empty()) {
            EXPECT_TRUE(has(t.output, c.text)) << c.words[1] << ": " << t.output;
        }
        if (c.in_file.empty()) {
            // The whole file is compared, not just the policy's line, so a refusal that rewrote or
            // dropped a neighbouring value would show too.
            EXPECT_EQ(class_file(c.file), before) << c.words[1];
        } else {
            EXPECT_TRUE(has(class_file(c.file), c.in_file)) << c.words[1] << class_file(c.file);
        }
    }
    // The first row stored "none", which is listed as disabled. The refused 101 and "x" after it
    // must not have replaced that.
    ToolRun r = admin({"lsp", "devices/errorrate"});
    EXPECT_TRUE(has(r.output, "[disabled]")) << r.output;
    // The factor in force is 4096 by now, yet -v still names the default beside it.
    r = admin({"lsp", "-v", "media/blockingfactor"});
    EXPECT_TRUE(has(r.output, "[default is 128]")) << r.output;

    // A change tells the daemons its row names, before the session goes on.
    {
        kd_test::ToolTerminal t;
        ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-v", "-u", "admin", "-p", "pw"}, env));
        ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
        ASSERT_TRUE(t.type("setp ndmp/port 10001\n"));
        // Waiting for the notice and then for the prompt shows that the daemon is told as part of
        // the command and not when the session ends.
        ASSERT_TRUE(t.wait_for("kdserviced to honor new configuration.")) << t.screen();
        ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
        // Read while the session is still open, so the new port must be on disk before quit is
        // typed.
        EXPECT_TRUE(has(class_file("ndmp"), "10001"));
        ASSERT_TRUE(t.type("quit\n"));
        EXPECT_EQ(t.wait_exit(), 0);
        // Checked after the exit, so that anything printed while the session closes counts as
        // well. The port concerns kdserviced alone, hence no word about the scheduler; the
        // pollfrequency run below checks the opposite pairing.
        EXPECT_FALSE(has(t.screen(), "Warning: can't tell the")) << t.screen();
        EXPECT_FALSE(has(t.screen(), "scheduler to honor")) << t.screen();
    }
    r = admin({"-v", "setp", "scheduler/pollfrequency", "5minutes"});
    EXPECT_TRUE(has(r.output, "scheduler to honor new configuration.")) << r.output;
    EXPECT_FALSE(has(r.output, "kdserviced to honor")) << r.output;
    // The duration is typed as one word and stored in a normal form, number and unit apart.
    EXPECT_TRUE(has(class_file("scheduler"), "5 minutes")) << class_file("scheduler");

    // Under --dryrun nothing is written.
    const std::string before = class_file("ndmp");
    // Here -d stands before the command and is the tool's own dry-run option; after lsp the same
    // letter means --dir.
    r = admin({"-d", "setp", "ndmp/port", "10001"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(class_file("ndmp"), before);
}

TEST_F(Policies, NameValueListsAreEditedByPairs)
{
    // The words after the policy name are taken two by two, giving A=1 and B=2.
    ToolRun r = admin({"setp", "ndmp/backupev", "A", "1", "B", "2"});
    EXPECT_EQ(r.status, 0) << r.output;
    // setp replaces the whole list instead of merging into it. The first command leaves X=9 alone,
    // the second puts A and B back, and so X must be missing from the listing below.
    r = admin(
        {"setp", "ndmp/backupev", "X", "9", ";", "setp", "ndmp/backupev", "A", "1", "B", "2"});
    // addp keeps the pairs already there, so the list is now A=1, B=2, C=3.
    r = admin({"addp", "ndmp/backupev", "C", "3"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = admin({"lsp", "ndmp/backupev"});
    EXPECT_TRUE(has(r.output, "A              1")) << r.output;
    EXPECT_TRUE(has(r.output, "C              3")) << r.output;
    EXPECT_FALSE(has(r.output, "X")) << r.output;
    // Removal goes by name alone; the value is not given.
    r = admin({"rmp", "ndmp/backupev", "A"});
    EXPECT_EQ(r.status, 0) << r.output;
    // A single word makes no pair, so the command is refused and the list stays B=2, C=3.
    r = admin({"addp", "ndmp/backupev", "D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: wrong number of arguments; name value pairs required.\n"))
        << r.output;
    r = admin({"lsp", "ndmp/backupev"});
    // The two blanks after the letter tie the search to a name in the list's first column, so a
    // capital A elsewhere in the output does no harm.
    EXPECT_FALSE(has(r.output, "A  ")) << r.output;
    EXPECT_TRUE(has(r.output, "B              2")) << r.output;
    EXPECT_TRUE(has(r.output, "C              3")) << r.output;
    EXPECT_FALSE(has(r.output, "D")) << r.output;
}

TEST_F(Policies, PasswordsAreAskedTwiceAndStoredEnciphered)
{
    kd_test::ToolTerminal t;
    // No value follows the policy name. For a password this leads to a prompt, where
    // media/blockingfactor is refused with "value required".
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw", "setp", "ndmp/password"}, env));
    // Typing may start only once echo is off; earlier keys could be echoed on the screen. The
    // second entry waits in the same way.
    ASSERT_TRUE(t.wait_echo_off()) << t.screen();
    ASSERT_TRUE(t.type("s3cret\n"));
    ASSERT_TRUE(t.wait_for("again")) << t.screen();
    ASSERT_TRUE(t.wait_echo_off()) << t.screen();
    ASSERT_TRUE(t.type("s3cret\n"));
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
    const std::string file = class_file("ndmp");
    const size_t at = file.find("ndmp password:");
    ASSERT_NE(at, std::string::npos) << file;
    // 14 is the length of "ndmp password:", so the piece starts right behind the colon and ends
    // before the newline. The blanks in front are then removed, and a line with nothing else on it
    // leaves an empty string, which the assertion below catches.
    std::string value = file.substr(at + 14, file.find('\n', at) - at - 14);
    value.erase(0, value.find_first_not_of(" \t"));
    EXPECT_FALSE(has(file, "s3cret"));
    ASSERT_FALSE(value.empty());
    // The stored form must consist of digits and capital A to F alone; a single other character
    // fails the test.
    EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF"), std::string::npos) << value;
    ToolRun r = admin({"lsp", "ndmp/password"});
    EXPECT_TRUE(has(r.output, "(set)")) << r.output;

    r = admin({"setp", "daemons/webpass", "webpw"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The web tool's read: no login, under the daemon's account.
    const std::string manager = inst.temp + "/systemctl";
    // Stands in for the service manager: it reports the unit as loaded and running under whichever
    // account runs the script, which is the account of this test.
    kd_test::write_file(manager, "#!/bin/sh\necho LoadState=loaded\necho User=$(id -un)\n");
    ASSERT_EQ(chmod(manager.c_str(), 0700), 0);
    // An existing KDSYSTEMCTL entry is dropped before the new one is added, so that the
    // environment holds just one and the tool cannot pick up the other. rfind with position 0
    // tests for a prefix.
    std::vector<std::string> web_env;
    for (const std::string &e : env)
        if (e.rfind("KDSYSTEMCTL=", 0) != 0) web_env.push_back(e);
    web_env.push_back("KDSYSTEMCTL=" + manager);
    r = kd_test::run_kdtool({"lsp", "--webpass", "daemons/webpass"}, "", web_env);
    // Compared as a whole: the caller gets the password and a newline, with no label, banner or
    // login text around it.
    EXPECT_EQ(r.output, "webpw\n");
}

TEST_F(Policies, ResetAsksForClassesAndSparesLocal)
{
    // Two classes are changed so that the reset of the root can be seen to reach beyond ndmp.
    ASSERT_EQ(
        admin({"setp", "ndmp/port", "10001", ";", "setp", "media/blockingfactor", "6"}).status, 0);
    ASSERT_TRUE(has(class_file("ndmp"), "10001"));
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw", "resetp", "ndmp"}, env));
    ASSERT_TRUE(t.wait_for("Really reset ALL ndmp policies [no]? ")) << t.screen();
    ASSERT_TRUE(t.type("no\n"));
    ASSERT_TRUE(t.wait_for("Not confirmed.")) << t.screen();
    // The process must have ended before the file is read, or a late write could be missed.
    t.wait_exit();
    EXPECT_TRUE(has(class_file("ndmp"), "10001"));

    // --nq leaves out the question. The root can be reset with status 0 although naming the local
    // class by itself is refused, as TreeMovesAndLists checks.
    ToolRun r = admin({"resetp", "--nq", "/"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Really")) << r.output;
    // Holds whether the reset removes the class file or merely the line, since class_file() gives
    // an empty string for a missing file.
    EXPECT_FALSE(has(class_file("ndmp"), "10001"));
    EXPECT_FALSE(has(class_file("media"), "blocking factor"));
    r = admin({"lsp", "ndmp/port"});
    EXPECT_TRUE(has(r.output, "[default]")) << r.output;
}

} // namespace
