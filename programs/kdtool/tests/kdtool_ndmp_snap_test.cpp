// lssnap, mksnap, rmsnap and rensnap by kdtool's real command line against
// the real kdserviced, with the NDMP test server as the filer (and ndmjob,
// which answers none of the filer's requests).
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::ToolRun;

// Exercises the four snapshot commands from both ends: what kdtool prints and returns, and which
// request lines the test server prints for it. Table tests start a new server for each case, so
// its output belongs to that case alone. Session tests send several commands through one kdtool,
// because an unfinished operation, a pending question or a broken connection matters to the
// commands that follow. The later tests turn to servers that stay silent or send damaged replies,
// where the tool must report the trouble and carry on.
class Snapshots : public kd_test::KdtoolNdmp
{
  protected:
    // The host words come first, so a case gives just what differs. The env entries are passed on
    // for this run alone.
    ToolRun lssnap(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> words{"lssnap", "--host", "filer"};
        words.insert(words.end(), args.begin(), args.end());
        return command(words, env);
    }
};

// Rows of the test server's snapshots (of /vol/vol0, 10 and 20 percent).
std::string rows(const std::vector<std::string> &names, const std::string &prefix = "",
                 const std::string &taken = "")
{
    // The taken text adds the "Taken at" column with two blanks after it; left empty, the row has
    // the plain form. The prefix is the indent used below a file system title.
    std::string out;
    for (const std::string &n : names)
        out += prefix + "/vol/vol0              " + (taken.empty() ? "" : taken + "  ") +
               "  10     20   " + n + "\n";
    return out;
}
// The header for snapshots without a creation time. With a time there is one more column, so that
// test spells out its own header.
const char kNdmpSnapHeader[] = "Snapshot Of            %Used  %Total Snapshot Name\n";

// Compares whole outputs, so the order of warnings, titles and rows is checked as well. The
// reserve appears in two forms of one number: 4398046512128 bytes is 1024 more than 4 TB counted
// in powers of 1024, and is shown as 4.0 TB unless plain numbers are asked for.
TEST_F(Snapshots, ListingForms)
{
    // A name of 256 bytes is passed over with a warning, and the name after it is still listed
    // with status 0.
    const std::string long_name(256, 'x');
    struct Case {
        std::vector<std::string> server;
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{}, {"--fs", "vol0"}, 0, kNdmpSnapHeader + rows({"hourly.0", "nightly.0"})},
        {{}, {"--fs", "vol0", "-H", "-s"}, 0, "hourly.0\nnightly.0\n"},
        // Names the server does not have are warned about as they are
        // looked for; the others are listed.
        {{},
         {"--fs", "vol0", "weekly.3", "nightly.0"},
         0,
         "Warning: snapshot weekly.3 not found on host filer, file system vol0.\n" +
             std::string(kNdmpSnapHeader) + rows({"nightly.0"})},
        // A reported path under the snapshot directory is shown by its name.
        {{"snaps=/vol/vol0/.snapshot/hourly.0,/vol/vol0/x"},
         {"--fs", "vol0", "-s"},
         0,
         "hourly.0\n/vol/vol0/x\n"},
        {{"snaps=" + long_name + ",hourly.0"},
         {"--fs", "vol0", "--short"},
         0,
         "Warning: a snapshot name of 256 bytes is passed over on host filer, file system "
         "vol0.\nhourly.0\n"},
        {{"snaps=none"}, {"--fs", "vol0"}, 0, ""},
        // Every file system by its title, the header once.
        {{"fs=vol0:/dev/a,vol1:/dev/b"},
         {},
         0,
         "File system vol0:\n    " + std::string(kNdmpSnapHeader) +
             rows({"hourly.0", "nightly.0"}, "    ") + "File system vol1:\n" +
             rows({"hourly.0", "nightly.0"}, "    ")},
        {{},
         {"--fs", "vol0,vol1", "--reserve"},
         0,
         "File system            Reserved space   %\n"
         "vol0                           4.0 TB  20\n"
         "vol1                           4.0 TB  20\n"},
        {{},
         {"--fs", "vol0", "-r", "-H", "-n", "plain"},
         0,
         "vol0                    4398046512128  20\n"},
        {{},
         {"--fs", "vol0", "-n", "bad"},
         1,
         "Error: incorrect value for --numberformat, \"bad\".\n"},
        {{}, {"--fs", "vol0", "-l", "-s"}, 1, "Error: specify only one of --long, --short.\n"},
        {{},
         {"--fs", "vol0", "--long", "hourly.0"},
         0,
         "File system vol0:\n"
         "Max snapshots:          255\n"
         "Reserved space:            4.0 TB\n"
         "% reserved space:       20\n"
         "Snapshot:               hourly.0\n"
         "    Of:                 /vol/vol0\n"
         "    Used %:              10\n"
         "    Total %:             20\n"
         "    Busy:               yes\n"
         "    Dependency:         no\n"},
        // A server without snapshots: no reserve and no error; the paths fail.
        {{"filer-unsupported"}, {"--reserve", "--fs", "x"}, 0, ""},
        {{"filer-unsupported"},
         {"--fs", "x"},
         1,
         "Error: can't get snapshot path info for host filer, file system x -\n"
         "       the NDMP server does not support this request\n"},
    };
    // A new server takes over the name filer for each case, since the server options decide what
    // there is to list.
    for (const Case &c : cases) {
        server("filer", c.server);
        ToolRun r = lssnap(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << '\n' << r.output;
        EXPECT_EQ(r.output, c.output) << c.args.back();
    }
}

// The time is the server's own clock reading and must not be moved to the local zone of the user.
TEST_F(Snapshots, CreationTimesAreShownAsSent)
{
    // 1000000000 seconds: 2001-09-09 01:46:40 by the server's clock.
    server("filer", {"snap-time=1000000000"});
    // The seconds are cut off: 01:46:40 is shown as 01:46.
    const std::string expected =
        "Snapshot Of                Taken at      %Used  %Total Snapshot Name\n" +
        rows({"hourly.0", "nightly.0"}, "", "2001/09/09.01:46");
    // Asia/Kolkata is five and a half hours ahead of UTC, so a conversion to local time would show
    // 07:16 in the second run. Equal output in both runs shows there is none.
    for (const char *tz : {"TZ=UTC", "TZ=Asia/Kolkata"}) {
        ToolRun r = lssnap({"--fs", "vol0"}, {tz});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, expected) << tz;
    }
}

// Checks the order of events at the server as well as the text: for two names, the end of the
// first removal comes before the second is requested. A failed operation gives status 1, and so
// does a name passed over, even when the next one is made.
TEST_F(Snapshots, MakingAndRemoving)
{
    // Too long to fit in a path together with the snapshot directory, so the name fails before any
    // request is sent for it.
    const std::string long_name(1100, 'x');
    struct Case {
        std::vector<std::string> server;
        std::vector<std::string> words;
        int status;
        std::string output;
        std::vector<std::string> served; // lines the server printed, in order
    } cases[] = {
        // The end post is waited for.
        {{"snap-end=100"},
         {"mksnap", "--fs", "vol0", "nightly.0"},
         0,
         "",
         {"snap create vol0 vol0/.snapshot/nightly.0", "snap end 0x20500180"}},
        {{"snap-end=0"},
         {"rmsnap", "--fs", "vol0", "a", "b"},
         0,
         "",
         {"snap delete vol0/.snapshot/a", "snap end 0x20500181", "snap delete vol0/.snapshot/b",
          "snap end 0x20500181"}},
        // Bare volume names live under /vol on a NetApp server.
        {{"snap-end=0", "os=NetApp"},
         {"mksnap", "--fs", "vol0", "nightly.0"},
         0,
         "",
         {"snap create /vol/vol0 /vol/vol0/.snapshot/nightly.0"}},
        {{"snap-end=0", "os=NetApp"},
         {"mksn", "--fs", "/vol/vol0/", "nightly.0"},
         0,
         "",
         {"snap create /vol/vol0 /vol/vol0/.snapshot/nightly.0"}},
        // An end with an error, a refused request.
        {{"snap-end=0", "snap-error=9"},
         {"mksnap", "--fs", "vol0", "s"},
         1,
         "Error: can't make snapshot s for file system vol0 -\n"
         "       illegal arguments in request\n",
         {"snap create vol0 vol0/.snapshot/s"}},
        {{"snap-end=0", "snap-error=9"},
         {"rmsnap", "--fs", "vol0", "s"},
         1,
         "Error: can't remove snapshot s for file system vol0 -\n"
         "       illegal arguments in request\n",
         {"snap delete vol0/.snapshot/s"}},
        {{},
         {"mksnap", "--fs", "fail", "s"},
         1,
         "Error: can't make snapshot s for file system fail -\n"
         "       illegal arguments in request\n",
         {"snap create fail fail/.snapshot/s"}},
        // A name that makes no path is passed over; the next is made.
        {{"snap-end=0"},
         {"mksnap", "--fs", "vol0", long_name, "ok"},
         1,
         "Error: failed to append leafname \"" + long_name +
             "\" to pathname \"vol0/.snapshot\" - pathname too long\n",
         {"snap create vol0 vol0/.snapshot/ok"}},
        // Refused before anything is sent.
        {{},
         {"mksnap", "--fs", "vol0", "--nowait", "a", "b"},
         1,
         "Error: --nowait is not permitted when multiple names are used.\n",
         {}},
        {{},
         {"mksnap", "--fs", "vol0,vol1", "a"},
         1,
         "Error: only one file system name is permitted.\n",
         {}},
        {{},
         {"rmsnap", "--fs", "vol0", "--host", "filer2", "a"},
         1,
         "Error: only one host name is permitted.\n",
         {}},
        {{}, {"rmsnap", "--fs", "vol0"}, 1, "Error: at least one snapshot name is required.\n", {}},
        {{},
         {"mksnap", "x"},
         1,
         "Error: no file system name specified (use either --fs or the \"fs\" variable).\n",
         {}},
    };
    for (const Case &c : cases) {
        // The reference is to this case's server, so the lines found below cannot come from an
        // earlier case.
        kd_test::HelperProcess &s = server("filer", c.server);
        std::vector<std::string> words = c.words;
        // Goes in right after the command word: "mksnap --fs vol0 s" becomes "mksnap --host filer
        // --fs vol0 s". The case that names filer2 itself ends up with two hosts, which is what it
        // wants refused.
        words.insert(words.begin() + 1, {"--host", "filer"});
        ToolRun r = command(words);
        EXPECT_EQ(r.status, c.status) << words.back() << '\n' << r.output;
        EXPECT_EQ(r.output, c.output) << words.back();
        // Read after the command has finished; for a case without errors the server has by then
        // printed each of the requests listed.
        std::string out = s.output();
        size_t at = 0;
        for (const std::string &line : c.served) {
            // Each search starts where the last line was found, which checks the order. For the
            // removal of a and b, the second "snap end" must come after the deletion of b. Once a
            // line is missing, the position is npos and the lines after it fail too. The added
            // newline keeps a name from matching the start of a longer one.
            at = out.find(line + "\n", at);
            EXPECT_NE(at, std::string::npos) << line << '\n' << out;
        }
        // An empty list means the command was refused by the tool itself, so the server must not
        // have seen any snapshot request.
        if (c.served.empty()) {
            EXPECT_FALSE(has(out, "snap ")) << out;
        }
    }
    // One usage for both commands.
    mkdir((inst.root + "/help").c_str(), 0755);
    // The help command reads its text from the installation, so the real help file is copied there
    // before it is asked for.
    kd_test::write_file(inst.root + "/help/kdtoolhelp.msg", kd_test::read_file(KDTOOL_HELP_FILE));
    ToolRun r = command({"help", "rmsnap"});
    EXPECT_TRUE(has(r.output, "Usage: mksnap | rmsnap [--host | -h hostname]")) << r.output;
}

// An operation started with --nowait belongs to the session's connection. While its end has not
// come, further snapshot operations are refused, even for another host; a command that replaces
// the connection clears the way.
TEST_F(Snapshots, AnOperationLeftRunningRefusesTheNext)
{
    // This server never reports the end, so the operation stays open for as long as the connection
    // does.
    kd_test::HelperProcess &s = server("filer", {"snap-end=never"});
    server("filer2", {"snap-end=0"});
    // The rmsnap and the first mksnap for filer2 are refused. Then lsfs connects to filer2, which
    // drops the connection to filer, and the same mksnap goes through.
    ToolRun r = session("mksnap --host filer --fs vol0 --nowait a\n"
                        "rmsnap --host filer --fs vol0 b\n"
                        "mksnap --host filer2 --fs vol0 c\n"
                        "lsfs --host filer2\n"
                        "mksnap --host filer2 --fs vol0 c\n");
    // Two refusals and no third: the last command must not be among them.
    EXPECT_EQ(count(r.output, "Error: the previous snapshot operation is incomplete; can't start "
                              "another yet."),
              2)
        << r.output;
    EXPECT_TRUE(has(s.output(), "snap create vol0 vol0/.snapshot/a\n")) << s.output();
    // The refusal comes before anything is sent, so the server has no trace of the removal.
    EXPECT_FALSE(has(s.output(), "snap delete")) << s.output();
    // Until another host's connection replaced the one that held it.
    EXPECT_TRUE(has(servers["filer2"]->output(), "snap create vol0 vol0/.snapshot/c\n"));
}

// Follows the old and new name pairs through the questions, the runs without questions and a
// server that cannot rename.
TEST_F(Snapshots, Renaming)
{
    kd_test::HelperProcess &s = server("filer");
    // Three names leave c without a partner, and the whole command is refused.
    ToolRun r = session("rensnap --host filer --fs vol0 a b c\n");
    EXPECT_TRUE(has(r.output, "Error: old/new name pairs are required.\n")) << r.output;
    // Two questions, each taking its default (yes) and a "n".
    r = session("rensnap --host filer --fs vol0,vol1 a b c d\n\nn\n\nq\n");
    // The pairs are asked about again for each file system. The answers go in order: an empty line
    // renames a on vol0, n skips c, an empty line renames a on vol1, and q ends it at the last
    // question.
    EXPECT_EQ(r.output, "kd> rensnap --host filer --fs vol0,vol1 a b c d\n"
                        "rename snapshot a? (a, n, q, y, ?) [y]: "
                        "rename snapshot c? (a, n, q, y, ?) [y]: "
                        "rename snapshot a? (a, n, q, y, ?) [y]: "
                        "rename snapshot c? (a, n, q, y, ?) [y]: ");
    EXPECT_TRUE(has(s.output(), "snap rename vol0/.snapshot/a vol0/.snapshot/b\n"));
    EXPECT_TRUE(has(s.output(), "snap rename vol1/.snapshot/a vol1/.snapshot/b\n"));
    // Counted before the next command, which adds two more renames to the same server's output.
    EXPECT_EQ(count(s.output(), "snap rename"), 2) << s.output();
    // With --noq there are no questions, so the output is empty and the server's lines are the
    // evidence that both pairs were renamed.
    r = command({"rensnap", "--host", "filer", "--fs", "vol2", "--noq", "x", "y", "z", "w"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(has(s.output(), "snap rename vol2/.snapshot/x vol2/.snapshot/y\n"));
    EXPECT_TRUE(has(s.output(), "snap rename vol2/.snapshot/z vol2/.snapshot/w\n"));
    // The request is refused by this server, and the error names the old snapshot and the file
    // system. The --nq spelling is accepted like --noq.
    server("filer", {"filer-unsupported"});
    r = command({"rensnap", "--host", "filer", "--fs", "vol0", "--nq", "x", "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: can't rename file system vol0's snapshot x -\n"
                        "       the NDMP server does not support this request\n");
}

// A server that does not answer must not hold the tool for good. Three ways out are tried: the
// deadline, a signal sent to the process and Ctrl-C on a terminal.
TEST_F(Snapshots, AgainstNdmjobTheReplyDeadlineAndAnInterrupt)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    // Picked before the start, since ndmjob listens on it and the host name is mapped to it.
    const int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port));
    map("nj", port);
    // ndmjob leaves the filer's requests unanswered: the deadline ends the
    // wait and the connection.
    ToolRun r = command({"lssnap", "--host", "nj", "--fs", "x"}, {"KDTOOLNDMPTIMEOUT=2"});
    // The two second deadline set for this run turns the silence into an ordinary error with
    // status 1.
    EXPECT_EQ(r.status, 1);
    // (The connection layer says why it gave up first.)
    EXPECT_TRUE(has(r.output,
                    "Error: can't get snapshot reserve info for host nj, file system x -\n"
                    "       command timed out\n"))
        << r.output;
    // Under the default deadline an interrupt ends the wait, and the next
    // command connects again.
    kd_test::OutsideProgram tool;
    // Driven through a pipe, because the signal has to arrive while the command is waiting.
    ASSERT_TRUE(tool.start(KDTOOL_PROGRAM, {"-u", "op", "-p", "oppw"}, environment()));
    ASSERT_TRUE(tool.write_input("lssnap --host nj --fs x\n"));
    // The echo shows that the tool has read the command. A signal sent earlier would find it still
    // starting up or at the prompt, which is another case.
    ASSERT_TRUE(tool.wait_line("kd> lssnap --host nj --fs x"));
    kill(tool.pid(), SIGINT);
    // The limit of 20 seconds covers the time the tool needs to give up the wait; the test goes on
    // as soon as the line appears.
    EXPECT_TRUE(tool.wait_line("Interrupted.", std::chrono::seconds(20))) << tool.output();
    ASSERT_TRUE(tool.write_input("lsfs --host nj\n"));
    // An answer from the same host shows that the session outlived the interrupt and has a working
    // connection again.
    EXPECT_TRUE(tool.wait_line("Info: no file systems reported for host \"nj\".")) << tool.output();
    tool.close_input();
    int status = 0;
    EXPECT_TRUE(tool.wait_exit(&status));
    // This is a raw wait status, so it is first checked that the tool exited by itself: a death by
    // SIGINT would fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Ctrl-C typed on the tool's terminal does the same.
    kd_test::ToolTerminal term;
    ASSERT_TRUE(term.start(KDTOOL_PROGRAM, {"-u", "op", "-p", "oppw"}, environment()));
    // Typing starts once the prompt is there, so the tool is known to be reading its terminal.
    ASSERT_TRUE(term.wait_for("kd> "));
    ASSERT_TRUE(term.type("lssnap --host nj --fs x\n"));
    ASSERT_TRUE(term.wait_for("lssnap --host nj --fs x"));
    // The character for Ctrl-C, typed with no newline: the terminal turns it into the interrupt,
    // and the tool does not read it as input.
    ASSERT_TRUE(term.type("\x03"));
    EXPECT_TRUE(term.wait_for("Interrupted.")) << term.screen();
    ASSERT_TRUE(term.type("quit\n"));
    // Leaving by quit with status 0 shows that the tool was back at its prompt and took commands
    // after the interrupt.
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
    ndmjob.close_input();
    ndmjob.wait_exit(&status);
}

// Feeds the tool damaged replies and then nonsense command lines. Exact text matters little here;
// what counts is that the session runs to its end and can still list a healthy host afterwards.
TEST_F(Snapshots, MutatedRepliesAndCommandLines)
{
    // The server filer damages its replies while filer2 answers properly, so the last command of
    // the session can tell whether the tool recovered.
    server("filer", {"mutate-replies", "snap-end=0"});
    server("filer2", {"fs=vol9:/dev/z", "snap-end=0"});
    ToolRun r = session("lsfs --host filer\n"
                        "lsfs --host filer -l\n"
                        "lssnap --host filer --fs vol0\n"
                        "lssnap --host filer --fs vol0 -r\n"
                        "lssnap --host filer\n"
                        "mksnap --host filer --fs vol0 a\n"
                        "lsfs --host filer2\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // Two of the three come from the lsfs commands. The third is from lssnap without --fs, which
    // needs the list of file systems before it can look for snapshots.
    EXPECT_EQ(count(r.output, "Error: can't get file system information for host \"filer\" -"), 3)
        << r.output;
    EXPECT_TRUE(has(r.output, "WAFL     online     vol9")) << r.output;
    // Command lines of words and pieces of words in a fixed random order.
    const std::vector<std::string> commands = {"lsfs", "lssnap", "mksnap", "rmsnap", "rensnap"};
    // Mixes options in full and cut short, separators without names, and two overlong words: 130
    // letters is over the host name limit of 128, and 1030 is too long for a path.
    const std::vector<std::string> words = {"--host",
                                            "-h",
                                            "filer",
                                            "filer2",
                                            "filer,filer2",
                                            "--fs",
                                            "-f",
                                            "vol0",
                                            "vol0,",
                                            ",",
                                            "-l",
                                            "-s",
                                            "-H",
                                            "-r",
                                            "-n",
                                            "plain",
                                            "fr",
                                            "-L",
                                            "-P",
                                            "--nowait",
                                            "--nq",
                                            "--noq",
                                            "x",
                                            "nightly.0",
                                            "/vol/",
                                            "..",
                                            "a b",
                                            "--",
                                            "-",
                                            "--long",
                                            "--sh",
                                            "''",
                                            std::string(130, 'h'),
                                            std::string(1030, 'v')};
    // A fixed seed makes a failure repeatable. The standard lays down the sequence of mt19937, and
    // plain remainders are used because the library's distributions may differ between
    // implementations.
    std::mt19937 random(118);
    std::string lines;
    for (int i = 0; i < 60; ++i) {
        const std::string command = commands[random() % commands.size()];
        // Mostly a host and file system that lead to a server, so that the
        // words after them are read by the commands themselves.
        std::string line = command + (random() % 2 != 0 ? " -h filer" : " -h filer2");
        // lsfs is left out, as it works on hosts. About one in five of the other lines goes
        // without a file system, so that the path without --fs is taken too.
        if (command != "lsfs" && random() % 5 != 0) line += " --fs vol0";
        // From none to six extra words.
        const int n = static_cast<int>(random() % 7);
        for (int k = 0; k < n; ++k) {
            std::string w = words[random() % words.size()];
            // One word in four has a character replaced by one from 33 to 126, the printable ones
            // without the blank, so a replacement cannot break the line in two. The test for an
            // empty word guards the remainder against a zero size.
            if (random() % 4 == 0 && !w.empty()) w[random() % w.size()] = char(33 + random() % 94);
            line += " " + w;
        }
        // Without this, rensnap could ask a question and take the next command line as its answer.
        if (line.compare(0, 7, "rensnap") == 0) line += " --nq";
        lines += line + "\n";
    }
    r = session(lines);
    // Bad command lines are reported inside the session and do not change its status; a crash
    // would show up here.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    // The session's connection is made again after all that.
    r = session(lines + "lsfs --host filer2\n");
    // The same lines run again with a sound command at the end, whose row shows that the session
    // can still connect and list.
    EXPECT_TRUE(has(r.output, "WAFL     online     vol9")) << r.output;

    // Snapshots whose state cannot be read are listed by name alone.
    server("filer", {"mutate-at=0x20500106"});
    // Just one kind of request is damaged here, so the names still arrive while the state of each
    // snapshot does not.
    r = command({"lssnap", "--host", "filer", "--fs", "vol0"});
    EXPECT_EQ(r.status, 0) << r.output;
    // With no state for either snapshot there are no percentages to show, so the header shrinks to
    // the name column. The warnings leave the status at 0.
    EXPECT_EQ(r.output,
              "Warning: can't get state for snapshot hourly.0 on filer - can't decode the "
              "NDMP message\n"
              "Warning: can't get state for snapshot nightly.0 on filer - can't decode the "
              "NDMP message\n"
              "Snapshot Name\nhourly.0\nnightly.0\n");
}

} // namespace
