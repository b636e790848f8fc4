// The BDF reader on real files, and before/after programs run for real.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/kdtar/kdtar.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Parses backup definition text and checks the linked entries, error counts and messages it
// yields, then runs attachment programs as real child processes. Message output is routed through
// capture into g_out, which keeps growing, so a test clears it before a call whose messages it
// judges. Tests built on the fixture share one bdf, which parse empties and refills. Reading a
// definition file happens in a helper process, because an aborted session ends the process that
// reads it; the parent then judges exit status, output and status file.
std::string g_out;

// Appends, so a message delivered in several calls can still be searched as one string. vsnprintf
// cuts a single piece at 8191 characters.
void capture(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out += buf;
}

class Bdf : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qdbs__init();
        cvtermio_set_vprintf_func(capture);
        g_out.clear();
    }
    void TearDown() override
    {
        qtar__free_bdf(&bdf);
        cvtermio_set_vprintf_func(nullptr);
        qdbs__term();
    }
    int parse(const std::string &text, int name_type = QTAR_NAMETYPE_UNIX)
    {
        // Frees the entries of the previous parse, which lets a test loop over many texts. On the
        // first call bdf is still zeroed, so the free has to cope with an empty one.
        qtar__free_bdf(&bdf);
        return qtar__parse_bdf_text("test.bdf", text.c_str(), name_type, 0, &bdf);
    }
    std::vector<std::string> patterns(const qtar_bdf_entry *e)
    {
        std::vector<std::string> out;
        // Keeps the list's own order, so the expected vectors check the order of linking as well
        // as the content.
        for (const qtar_exclusion *x = e->exclusions; x; x = x->next)
            out.push_back(x->pattern);
        return out;
    }
    std::vector<std::string> items(const qtar_bdf_entry *e)
    {
        std::vector<std::string> out;
        for (const qtar_attachment *a = e->attachments; a; a = a->next)
            out.push_back(a->text);
        return out;
    }
    qtar_bdf bdf{};
};

TEST_F(Bdf, InclusionsCollectTheirExclusionsAttachmentsAndGlobals)
{
    // Lines ahead of the first inclusion act as defaults: the mount type, C /work and the A
    // program reach later entries, while -early has nothing to attach to and is dropped without
    // counting as an error.
    int n = parse("# a comment\n"
                  "-early\n"
                  "@crossallmountpoints\n"
                  "C /work\n"
                  "A /bin/global-after\n"
                  "+/home/\n"
                  "-tmp\n"
                  "!core\n"
                  "Fa.out\n"
                  "DCVS\n"
                  "B /bin/before\n"
                  "S NAME value\n"
                  "U OTHER\n"
                  "+ /srv\\ \n"
                  "C /srv\n"
                  "+database,Payroll,db1\n"
                  "X dump everything\n"
                  "\n");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(bdf.errors, 0) << g_out;
    ASSERT_EQ(bdf.count, 3);
    const qtar_bdf_entry *home = bdf.entries, *srv = home->next, *db = srv->next;
    // The trailing slash of "+/home/" is gone from the stored path.
    EXPECT_STREQ(home->path, "/home");
    // Newest first; the early exclusion came before any inclusion.
    EXPECT_EQ(patterns(home), (std::vector<std::string>{"*/CVS", "*/a.out", "*/core", "./tmp"}));
    // Attachments stay in file order, unlike exclusions, and the global A program comes last
    // although it was read first.
    EXPECT_EQ(items(home), (std::vector<std::string>{"B/bin/before", "S NAME value", "U OTHER",
                                                     "A/bin/global-after"}));
    // DCVS was read last and so heads the list with dirs_only; Fa.out follows it with files_only.
    EXPECT_TRUE(home->exclusions->dirs_only && home->exclusions->next->files_only);
    EXPECT_EQ(home->cross, QTAR_CROSS_LOCAL | QTAR_CROSS_REMOTE);
    EXPECT_STREQ(home->chdir, "/work");
    // The blank after the plus sign is skipped, but the one quoted by a backslash belongs to the
    // path.
    EXPECT_STREQ(srv->path, "/srv ");
    // The entry's own C line wins over the global /work that /home received.
    EXPECT_STREQ(srv->chdir, "/srv");
    EXPECT_EQ(db->flags1 & QTAR_NAME_DB_OTHER, QTAR_NAME_DB_OTHER);
    EXPECT_EQ(items(db), (std::vector<std::string>{"X dump everything", "A/bin/global-after"}));
}

TEST_F(Bdf, ErrorsAreCountedAndParsingGoesOn)
{
    // Each row gives the text, the name type, then the expected error count, status and message.
    // Bad lines do not stop the parse: "+", "Q" and "-" in one text give three errors. Repeating
    // the same data host is no error; naming a second one is.
    const struct {
        const char *text;
        int name_type;
        int errors;
        int status;
        const char *message;
    } cases[] = {
        {":alpha\n:alpha\n+/a\n", 1, 0, 0, ""},
        {":alpha\n:beta\n+/a\n", 1, 1, 31, "line 2: Only one data host may be specified"},
        {"+/a\n-/abs\n", 1, 1, 31,
         "Exclusion pathnames must be relative.\n       They cannot begin with \"/\"."},
        {"+/a\nX cmd\n", 1, 1, 31, "Extrinsic DB command unexpected"},
        {"+database,Payroll\nX one\nX two\n", 1, 1, 31, "line 3: Extrinsic DB command unexpected"},
        {"+/a\nC /x\nC /y\n", 1, 1, 31, "change-dir pathname already specified"},
        {"C /x\nC /y\n+/a\n", 1, 1, 31, "global change-dir pathname already specified"},
        {"+/a\nA relative\n", 1, 1, 31, "Executable pathnames must be absolute."},
        {"+/a\nS NAME\n", 1, 1, 31, "var value missing"},
        {"+/a\nS A b c\n", 1, 1, 31, "to many arguments"},
        {"+/a\n@sideways\n", 1, 1, 31, "Invalid mount type"},
        {"+/a\n~logs\n", 1, 1, 31, "Invalid file type for tervane exclusion"},
        {"+\nQ\n-\n", 1, 3, 31, "Illegal leading character ('Q')"},
        {"+relative\n", 3, 1, 35, "NT bdfs cannot contain relative pathnames"},
        {"+C:\\data\n-C:\\x\n", 3, 1, 31,
         "They cannot begin with \"/\", \"\\\", or a drive specifier."},
    };
    for (const auto &c : cases) {
        // Without this, a message left by an earlier row could satisfy the search below.
        g_out.clear();
        parse(c.text, c.name_type);
        EXPECT_EQ(bdf.errors, c.errors) << c.text << g_out;
        EXPECT_EQ(bdf.status, c.status) << c.text;
        // The empty message of the first row is found in any output, so that row rests on its
        // count and status alone.
        EXPECT_NE(g_out.find(c.message), std::string::npos) << c.text << ": " << g_out;
    }
}

TEST_F(Bdf, LoaderVariablesAreNeverStored)
{
    parse("+/a\nS LD_PRELOAD /tmp/evil.so\nS PATH /bin\n");
    // The LD_PRELOAD line leaves no attachment and no error, while the ordinary variable after it
    // is kept.
    EXPECT_EQ(items(bdf.entries), (std::vector<std::string>{"S PATH /bin"}));
    EXPECT_EQ(bdf.errors, 0);
}

TEST_F(Bdf, IncludedFilesAddTheirInclusions)
{
    kd_test::ScratchDir dir;
    // "-dropped" precedes the inner file's first inclusion. It must not fall to /outer, the entry
    // current when the include line was met, hence the null exclusions checked at the end.
    kd_test::write_file(dir / "inner.bdf", "-dropped\n+/inner\n-keep\n");
    int n = parse("+/outer\n." + (dir / "inner.bdf") + "\n");
    EXPECT_EQ(n, 2);
    ASSERT_EQ(bdf.count, 2);
    EXPECT_STREQ(bdf.entries->next->path, "/inner");
    EXPECT_EQ(patterns(bdf.entries->next), (std::vector<std::string>{"./keep"}));
    EXPECT_EQ(bdf.entries->exclusions, nullptr);
}

TEST_F(Bdf, WildcardsExpandToSortedMatches)
{
    kd_test::ScratchDir dir;
    // "b.c" is created before "a.c" so that creation order differs from sorted order; "[x].c" is
    // too long for "?.c".
    for (const char *f : {"b.c", "a.c", "c.h", "[x].c"})
        kd_test::write_file(dir / f, "");
    parse("+" + (dir / "?.c") + "\n+" + (dir / "*.none") + "\n+" + (dir / "c.h") + "\n+" +
          (dir / "\\[x\\]*") + "\n");
    ASSERT_EQ(bdf.count, 4);
    qtar_bdf_entry *e = bdf.entries;
    EXPECT_EQ(qtar__expand_bdf_paths(e, 0), 1);
    ASSERT_EQ(e->match_count, 2);
    EXPECT_EQ(std::string(e->matches[0]), dir / "a.c");
    EXPECT_EQ(std::string(e->matches[1]), dir / "b.c");
    // The same entry is expanded again, and its two earlier matches give way to the single literal
    // path.
    EXPECT_EQ(qtar__expand_bdf_paths(e, 1), 1); // taken as written
    ASSERT_EQ(e->match_count, 1);
    EXPECT_EQ(std::string(e->matches[0]), dir / "?.c");

    e = e->next;
    g_out.clear();
    EXPECT_EQ(qtar__expand_bdf_paths(e, 0), 0);
    EXPECT_NE(g_out.find("no match for wildcard"), std::string::npos);
    EXPECT_EQ(e->match_count, 0);

    e = e->next;
    // A path without wildcards comes back as its own single match.
    EXPECT_EQ(qtar__expand_bdf_paths(e, 0), 1);
    ASSERT_EQ(e->match_count, 1);
    EXPECT_EQ(std::string(e->matches[0]), dir / "c.h");

    // Quoted brackets match themselves.
    e = e->next;
    EXPECT_EQ(qtar__expand_bdf_paths(e, 0), 1);
    ASSERT_EQ(e->match_count, 1);
    EXPECT_EQ(std::string(e->matches[0]), dir / "[x].c");
}

KD_TEST_HELPER(read_bdf)
{
    qdbs__init();
    // Set before the read, since an abort inside qtar__read_bdf never gets to the return below.
    // Exit code 3 marks a read that returned without an inclusion, apart from the abort statuses.
    qtar__set_status_file(argv[1]);
    return qtar__read_bdf(argv[0], QTAR_NAMETYPE_UNIX, 0) > 0 ? 0 : 3;
}

TEST(BdfSession, ThreeErrorsAbortTheSessionWithStatus31)
{
    kd_test::ScratchDir dir;
    // The three errors are the unknown letter Q, the absolute exclusion /x and the unknown mount
    // type "up".
    kd_test::write_file(dir / "bad.bdf", "+/a\nQ\n-/x\n@up\n");
    kd_test::HelperResult r = kd_test::run_helper("read_bdf", {dir / "bad.bdf", dir / "status"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, QTAR_STATUS_BDF_INVALID)) << r.output;
    EXPECT_NE(r.output.find("3 BDF errors found - aborting session"), std::string::npos)
        << r.output;
    // rfind at position 0 is a prefix test, so whatever follows the first line of the status file
    // is left open.
    EXPECT_EQ(kd_test::read_file(dir / "status").rfind("status 31\n", 0), 0u);

    r = kd_test::run_helper("read_bdf", {dir / "missing.bdf", dir / "status"});
    EXPECT_TRUE(kd_test::exited_with(r.status, QTAR_STATUS_BDF_NOT_FOUND)) << r.output;
}

TEST(BdfPrograms, AfterProgramGetsItsArgumentsWithoutAShell)
{
    kd_test::ScratchDir dir;
    // A path with a blank and a shell character stays one program path.
    std::string program = dir / "notify me;true";
    std::string log = dir / "args";
    // Each argument is printed in brackets on its own line, so one split at a blank or joined to
    // another would show. The exit code 3 makes every run a failure.
    kd_test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + log +
                                     "'\necho said hello\nexit 3\n");
    chmod(program.c_str(), 0755);
    cvtermio_set_vprintf_func(capture);
    g_out.clear();
    // With an upper-case letter the failing program gives 0. The status 101 is passed as the
    // fourth argument, after the word "after".
    EXPECT_EQ(qtar__run_attachment(("A" + program).c_str(), "client1", "/home", 101), 0);
    EXPECT_EQ(kd_test::read_file(log), "[client1]\n[/home]\n[after]\n[101]\n");
    EXPECT_NE(g_out.find("Program failed"), std::string::npos) << g_out;
    EXPECT_NE(g_out.find("The output from the program follows:\nsaid hello\n"), std::string::npos)
        << g_out;
    // Lower case: the failure does not count.
    EXPECT_EQ(qtar__run_attachment(("b" + program).c_str(), "client1", "/home", 0), 1);
    // A program run before the backup gets no status argument. The script's redirection truncates
    // the log, so nothing of the first run remains.
    EXPECT_EQ(kd_test::read_file(log), "[client1]\n[/home]\n[before]\n");
    // A program that cannot be started also gives 0, but is reported with a different message from
    // one that ran and failed.
    EXPECT_EQ(qtar__run_attachment("B/nonexistent/prog", "c", "/p", 0), 0);
    EXPECT_NE(g_out.find("Invocation failed"), std::string::npos);
    // This test has no fixture to put the process-wide output hook back.
    cvtermio_set_vprintf_func(nullptr);
}

TEST(BdfPrograms, WithoutSuchALocalAccountAProgramRunsAsKdtarsOwnUser)
{
    kd_test::ScratchDir dir;
    const std::string program = dir / "who";
    kd_test::write_file(program, "#!/bin/sh\necho \"uid=$(id -u)\"\n");
    chmod(program.c_str(), 0755);
    cvtermio_set_vprintf_func(capture);
    g_out.clear();
    // The process id makes it unlikely that such an account exists on the machine.
    const std::string account = "kdtnoone" + std::to_string(getpid());
    EXPECT_EQ(qtar__run_attachment_as(("B" + program).c_str(), "c", "/p", 0, account.c_str()), 1);
    cvtermio_set_vprintf_func(nullptr);
    // The newline ends the number, so uid=100 cannot match the start of uid=1000.
    EXPECT_NE(g_out.find("uid=" + std::to_string(geteuid()) + "\n"), std::string::npos) << g_out;
    // The expected trace depends on who runs the test: only root gets as far as finding the
    // account missing, while another user is told that it cannot switch. The program runs in both
    // cases.
    const std::string trace = geteuid() == 0
                                  ? "    EXEC: no local account " + account + "; " + program +
                                        " runs as kdtar's own user\n"
                                  : "    EXEC: not running as root; " + program +
                                        " runs as kdtar's own user, not as " + account + "\n";
    EXPECT_NE(g_out.find(trace), std::string::npos) << g_out;
}

} // namespace
