// kdtool by its real command line: the invocation's refusals, start-up
// without a domain, and against the real kdserviced the login, one-shot
// commands, the dispatcher's checks and the loop reading a script from
// standard input with redirection and comments.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/version.h"
#include "platform/text/text.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::run_kdtool;
using kd_test::ToolRun;

// Runs kdtool as a separate process and judges it by exit status and by substrings of its output.
// The invocation tests need no domain: KDREGISTRY names a path that does not exist, so a run whose
// options are accepted stops at the missing identity. In the domain tests as() supplies user and
// password, and with no command the tool enters its loop and takes the input text line by line.
// Tests about saved or prompted logins call run_kdtool directly, and the interrupt test keeps the
// process open to write to it and signal it midway.
bool has_program(const ToolRun &r, const std::string &text)
{
    return r.output.find(text) != std::string::npos;
}

TEST(KdtoolInvocation, RefusedCommandLinesEndWithStatusOneAndTheirLine)
{
    kd_test::ScratchDir dir;
    // The two keys lie on either side of the limit: 37 characters are refused here, and 36 are
    // accepted further down.
    const std::string key36(36, 'k'), key37(37, 'k');
    // Lengths are one past their limits, 17 for 16 and 128 for 127. Messages name the long option
    // whichever spelling was used, so -p is reported as --password and --keypass as --keypassword.
    // Cut-off names such as --keypas or --dry are unknown, not completed.
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"-b", "-b"}, "Error: conflicting arguments.\n"},
        {{"-d", "--initnewdomain"}, "Error: conflicting arguments.\n"},
        {{"-N", "-A", "x"}, "Error: conflicting arguments.\n"},
        {{"--noserviced"}, "Error: --noserviced can be used only with --initnewdomain.\n"},
        {{"--queryadminpassword"},
         "Error: --queryadminpassword can only be used with --initnewdomain or --upgradedomain.\n"},
        {{"--createtervaneuser"},
         "Error: --createtervaneuser can only be used with --initnewdomain.\n"},
        {{"--keypas", "x"}, "unknown option"},
        {{"--LOCA"}, "unknown option"},
        {{"--dry"}, "unknown option"},
        {{"-t", "0"}, "Error: bad timeout value, 0.\n"},
        {{"-t", "1x"}, "Error: bad timeout value, 1x.\n"},
        {{"-z", key37}, "Error: key too long.\n"},
        // Values that would be cut or split are refused, not changed.
        {{"-p", "two words"}, "Error: the value of --password must be one word.\n"},
        {{"-p", std::string(17, 'p')},
         "Error: the value of --password is longer than 16 characters.\n"},
        {{"--keypass", std::string(17, 'p')},
         "Error: the value of --keypassword is longer than 16 characters.\n"},
        {{"-u", std::string(128, 'u')},
         "Error: the value of --user is longer than 127 characters.\n"},
        {{"-M", "a b"}, "Error: the value of --adminemail must be one word.\n"},
    };
    for (const Case &c : cases) {
        // The path inside the scratch directory is never created, so no domain of the test's
        // machine can be picked up.
        ToolRun r = run_kdtool(c.args, "", {"KDREGISTRY=" + dir.path() + "/none"});
        EXPECT_EQ(r.status, 1) << c.args[0] << r.output;
        EXPECT_TRUE(has_program(r, c.line)) << c.args[0] << ": " << r.output;
    }
    // Accepted forms get past the options: here to the missing identity.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--keypass", "x", "lsdev"}, {"-z", key36}, {"-d", "lsdev"}}) {
        // -d is fine with an ordinary command; it conflicts with --initnewdomain in the cases
        // above.
        ToolRun r = run_kdtool(args, "", {"KDREGISTRY=" + dir.path() + "/none"});
        EXPECT_EQ(r.status, 1) << args[0];
        // The status is 1 for refused options too, so it takes this word to show that the run got
        // past them.
        EXPECT_TRUE(has_program(r, "identity")) << args[0] << ": " << r.output;
    }
    ToolRun version = run_kdtool({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(has_program(version, "Keldrin release")) << version.output;
}

class Kdtool : public kd_test::KdtoolDomain
{
  protected:
    // The login options go in front, because words after the command name belong to the command,
    // as -g does for chuser. The command may begin with further options: {"-c", "k", "lsdev"}
    // becomes -u u1 -p u1pw -c k lsdev. Left empty, it starts the loop on the given input.
    ToolRun as(const std::string &user, const std::string &password,
               const std::vector<std::string> &command, const std::string &input = "")
    {
        std::vector<std::string> args{"-u", user, "-p", password};
        args.insert(args.end(), command.begin(), command.end());
        return run_kdtool(args, input);
    }
};

TEST_F(Kdtool, LoginAndOneShotCommands)
{
    // A listconfig user reaches the command by its abbreviation.
    ToolRun r = as("u1", "u1pw", {"lsd"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_program(r, "drive0")) << r.output;

    r = as("u1", "wrong", {"lsdev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: login incorrect.\n")) << r.output;
    // A failed login ends the run before the command is reached, so its name must not turn up in
    // the output.
    EXPECT_FALSE(has_program(r, "lsdev")) << r.output;

    // The rights: modconfig is missing for u1; chuser checks its own.
    r = as("u1", "u1pw", {"mkdev", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: insufficient rights to perform operation.\n")) << r.output;
    r = as("u1", "u1pw", {"chuser", "u1", "-g", "Someone"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: no rights to perform operation.\n")) << r.output;
    // The message concerns rights and not the login, so boss is let in and still may not list
    // devices, which u1 may.
    r = as("boss", "bosspw", {"lsdev"});
    EXPECT_TRUE(has_program(r, "Error: insufficient rights to perform operation.\n")) << r.output;

    // Argument rules, unknown words, chains.
    r = as("u1", "u1pw", {"mkdev"});
    EXPECT_TRUE(has_program(r, "Error: mkdev requires one or more arguments.\n")) << r.output;
    r = as("u1", "u1pw", {"logout", "x"});
    EXPECT_TRUE(has_program(r, "Error: logout requires no arguments.\n")) << r.output;
    // Command names are case-sensitive, although they may be abbreviated.
    r = as("u1", "u1pw", {"LSDEV"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: unknown command, LSDEV\n")) << r.output;
    // A trailing ";" with nothing behind it is no error, and it is enough to bring the heading
    // that chained commands get.
    r = as("u1", "u1pw", {"chkbw", ";"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_program(r, "Output of command: chkbw \n\n")) << r.output;
    r = as("u1", "u1pw", {"lsdev", ";", "chkbw"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_program(r, "Output of command: lsdev \n\n")) << r.output;
    // The newline in front separates the second heading from the output of the first command.
    EXPECT_TRUE(has_program(r, "\nOutput of command: chkbw \n\n")) << r.output;

    // Background client access needs a command line, and a server the
    // service daemon can start (none is installed here).
    r = as("u1", "u1pw", {"-c", "k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        has_program(r, "Error: background client access is unavailable in interactive mode.\n"))
        << r.output;
    r = as("u1", "u1pw", {"-c", "k", "lsdev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: can't connect to kdtool")) << r.output;
    r = run_kdtool({"--upgradedomain", "--initnewdomain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: conflicting arguments.\n")) << r.output;
    // The domain's server is not initialised again unless forced, and its
    // daemon is left running.
    r = run_kdtool({"--initnewdomain", "-N"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: this machine is already configured as an administrative "
                               "server.\n"))
        << r.output;

    // --webpass only in the web tool's exact invocation.
    r = run_kdtool({"lsp", "--webpass", "daemons/other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: Bad argument count.\n")) << r.output;
    // With no service manager to run, the tool cannot learn the daemon's account and must refuse
    // instead of printing the password.
    r = run_kdtool({"lsp", "--webpass", "daemons/webpass"}, "",
                   {"KDSYSTEMCTL=" + dir.path() + "/no-systemctl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: username does not match the kdserviced user.\n"))
        << r.output;
}

TEST_F(Kdtool, TheWebToolReadsUnderTheServiceAccount)
{
    // The service manager reports the unit running as this process's user.
    const std::string tool = dir.path() + "/systemctl";
    const char *user = getenv("USER");
    std::string name = user != nullptr ? user : "root";
    if (geteuid() == 0) name = "root";
    // For root the script prints an empty User=, which is what systemd reports for a unit without
    // that setting. The tool has to take the empty value as root.
    kd_test::write_file(tool, "#!/bin/sh\necho LoadState=loaded\necho User=" +
                                  std::string(geteuid() == 0 ? "" : name) + "\n");
    chmod(tool.c_str(), 0700);
    ToolRun r = run_kdtool({"lsp", "--webpass", "daemons/webpass"}, "", {"KDSYSTEMCTL=" + tool});
    EXPECT_EQ(r.status, 0) << r.output;
    // No web password was set in this test, so the read succeeds and says so. It must get there
    // without asking for a login.
    EXPECT_TRUE(has_program(r, "(not set)")) << r.output;
    EXPECT_FALSE(has_program(r, "login")) << r.output;
}

TEST_F(Kdtool, TheLoopRunsAScriptFromStandardInput)
{
    const std::string script = dir.path() + "/script";
    // The script redirects input from itself. If nesting were allowed this would never end; the
    // "bogus" line behind it shows that the rest of the file is still read after the refusal.
    kd_test::write_file(script, "chkbw\n<" + script + "\nbogus\n");
    const std::string long_line(5000, 'x');
    // The bad lines stand between good ones, and lsdev comes last to prove that the loop is still
    // in step after all of them.
    ToolRun r = as("u1", "u1pw", {},
                   "chkbw\n"
                   "  # x\n"
                   "a#b\n"
                   "<" +
                       script +
                       "\n"
                       "< " +
                       dir.path() +
                       "/missing\n"
                       "<\n" +
                       long_line +
                       "\n"
                       "lsdev\n");
    // Errors in single lines do not end the loop or spoil the status of this run, which finishes
    // at the end of the input.
    EXPECT_EQ(r.status, 0) << r.output;
    // No prompt before reading; each line echoed after "kd> ".
    EXPECT_TRUE(has_program(r, "kd> chkbw\n")) << r.output;
    EXPECT_TRUE(has_program(r, "kd>   # x\n")) << r.output;
    // A # inside a word is part of the word. It starts a comment in the line "  # x", where only
    // blanks precede it.
    EXPECT_TRUE(has_program(r, "Error: unknown command, a#b\n")) << r.output;
    EXPECT_FALSE(has_program(r, "unknown command, #")) << r.output;
    // The file's lines, a refused redirection inside it, then back.
    EXPECT_TRUE(has_program(r, "Error: input is already redirected.\n")) << r.output;
    EXPECT_TRUE(has_program(r, "Error: unknown command, bogus\n")) << r.output;
    EXPECT_TRUE(
        has_program(r, "Error: can't open " + dir.path() + "/missing for input redirection - "))
        << r.output;
    // A redirection sign with no file name behind it is taken as a command word.
    EXPECT_TRUE(has_program(r, "Error: unknown command, <\n")) << r.output;
    // A line longer than the buffer is read as three.
    size_t pieces = 0;
    // Each piece of the long line starts with x and is refused as a command of its own, so
    // counting the refusals counts the pieces. Three pieces out of 5000 characters mean that one
    // read takes between 1667 and 2499 of them.
    for (size_t at = r.output.find("unknown command, x"); at != std::string::npos;
         at = r.output.find("unknown command, x", at + 1))
        ++pieces;
    EXPECT_EQ(pieces, 3u) << r.output;
    EXPECT_TRUE(has_program(r, "kd> lsdev\n")) << r.output;
}

TEST_F(Kdtool, MutatedInputLinesGiveAMessageAndAStatus)
{
    const char *seeds[] = {"lsdev ; lshost",      "mkdev x", "chkbw", "<", "lsp --webpass x",
                           "a \"b c\" 'd' ; ; e", "  # x",   "logout"};
    // Holds the characters that matter to the line parser (blanks, separators, quotes, comment and
    // redirection signs) plus a control byte and one outside ASCII.
    const std::string alphabet = " \t;\"'&#<x-lsdvp\x01\xff";
    // The seed is fixed and the standard defines the generator's sequence, so a failing script can
    // be produced again.
    std::mt19937 rng(98);
    std::string script;
    for (int i = 0; i < 300; ++i) {
        std::string line = seeds[rng() % (sizeof seeds / sizeof seeds[0])];
        // Counts down to 0 inclusive, so a line gets one to six changes: a remainder of 0 gives
        // one, 5 gives six.
        for (int k = rng() % 6; k >= 0; --k) {
            // The position may be the line's length, one past its last character. Only an
            // insertion is valid there, which is why the test below forces one.
            size_t at = rng() % (line.size() + 1);
            char c = alphabet[rng() % alphabet.size()];
            if (rng() % 2 == 0 || at == line.size())
                line.insert(at, 1, c);
            else
                line[at] = c;
        }
        // No line may open a file of the test's machine.
        for (char &c : line)
            if (c == '<') c = '>';
        script += line + "\n";
    }
    ToolRun r = as("u1", "u1pw", {}, script);
    EXPECT_EQ(r.status, 0) << r.output;
    // These are the words AddressSanitizer and UndefinedBehaviorSanitizer put in their reports, so
    // the two checks tell something when the tool is built with them.
    EXPECT_FALSE(has_program(r, "AddressSanitizer")) << r.output;
    EXPECT_FALSE(has_program(r, "runtime error")) << r.output;
}

TEST_F(Kdtool, ASavedLoginNeedsNoPrompt)
{
    // This run, with user and password given, leaves the saved login behind that the next one uses
    // without either.
    ToolRun r = as("u1", "u1pw", {"chkbw"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_kdtool({"lsdev"});
    EXPECT_FALSE(has_program(r, "login: ")) << r.output;
    EXPECT_TRUE(has_program(r, "drive0")) << r.output;
}

TEST_F(Kdtool, ALoginFromStandardInput)
{
    // No saved login: the banner, the name prompt and the password from
    // the input (not a terminal).
    ToolRun r = run_kdtool({"chkbw"}, "u1\nu1pw\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_program(r, "Keldrin " KD_VERSION "\n")) << r.output;
    EXPECT_TRUE(has_program(r, "login: ")) << r.output;
    EXPECT_FALSE(has_program(r, "u1pw")) << r.output;

    // --gui needs --user before anything is read, then reads the password.
    r = run_kdtool({"--gui", "chkbw"}, "u1pw\n");
    // The password line was supplied, so the refusal is about the missing user name alone.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_program(r, "Error: user name required.\n")) << r.output;
    r = run_kdtool({"--gui", "-u", "u1", "chkbw"}, "u1pw\n");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(Kdtool, StartUpOptionsShowInTheOutput)
{
    // Error texts name their module only with -E.
    tx__init();
    // The expected text is fetched from the error tables, which are set up just for this call, so
    // the test does not depend on the wording.
    const std::string bare = er__text_from_code(TX_ERR_QUOTE_MISMATCH);
    tx__term();
    ToolRun r = as("u1", "u1pw", {}, "a \"b\n");
    // The newline right after the text proves that nothing is appended; with -E below, an opening
    // parenthesis follows instead.
    EXPECT_TRUE(has_program(r, "Error: can't parse command line - " + bare + "\n")) << r.output;
    r = run_kdtool({"-E", "-u", "u1", "-p", "u1pw"}, "a \"b\n");
    EXPECT_TRUE(has_program(r, "Error: can't parse command line - " + bare + " (")) << r.output;

    // -j traces the connections.
    r = run_kdtool({"-j", "-u", "u1", "-p", "u1pw", "chkbw"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_program(r, "    CVD: ")) << r.output;
    r = as("u1", "u1pw", {"chkbw"});
    EXPECT_FALSE(has_program(r, "    CVD: ")) << r.output;

    // --LOCAL reports a cache it cannot load and goes on.
    const std::string locations = inst.admin + "/config/location";
    // A plain file takes the place of the location directory, so loading the cache must fail. This
    // damages the domain and therefore comes last in the test.
    ASSERT_EQ(system(("rm -rf '" + locations + "'").c_str()), 0);
    kd_test::write_file(locations, "not a directory\n");
    r = run_kdtool({"--LOCAL", "-u", "u1", "-p", "u1pw", "chkbw"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_program(r, "Error: couldn't cache location object")) << r.output;
}

TEST_F(Kdtool, AUserWhoseClassIsGoneHasNoRights)
{
    // The login itself succeeds with a warning. The status of 1 comes from chkbw, which u1 may run
    // and this user may not.
    ToolRun r = as("orphan", "orphanpw", {"chkbw"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_program(r, "Warning: - ")) << r.output;
    EXPECT_TRUE(has_program(r, "           You have been logged in with no rights.\n")) << r.output;
    EXPECT_TRUE(has_program(r, "Error: insufficient rights to perform operation.\n")) << r.output;
}

TEST_F(Kdtool, AnInterruptEndsARedirectedFile)
{
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing here, so the tool's reads wait for more.
    int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    kd_test::OutsideProgram tool;
    ASSERT_TRUE(tool.start(KDTOOL_PROGRAM, {"-u", "u1", "-p", "u1pw"}));
    ASSERT_TRUE(tool.write_input("<" + fifo + "\n"));
    ASSERT_EQ(write(writer, "chkbw\n", 6), 6);
    // The echoed line proves that the tool is reading the FIFO. A signal sent sooner could arrive
    // during start-up and test something else.
    ASSERT_TRUE(tool.wait_line("kd> chkbw")) << tool.output();
    ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
    ASSERT_TRUE(tool.wait_line("Interrupted.")) << tool.output();
    // Back on standard input; the file is closed, what it still gets is
    // not read.
    ASSERT_EQ(write(writer, "bogus\n", 6), 6);
    ASSERT_TRUE(tool.write_input("lsdev\n"));
    tool.close_input();
    int status = 0;
    ASSERT_TRUE(tool.wait_exit(&status));
    // A normal exit is required: a process ended by SIGINT would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool.output();
    EXPECT_NE(tool.output().find("kd> lsdev\n"), std::string::npos) << tool.output();
    EXPECT_EQ(tool.output().find("bogus"), std::string::npos) << tool.output();
    close(writer);
}

} // namespace
