// The questions: confirmations, yes/no, passwords in gui mode, lines up to
// a single dot, the external editor; answers come through the terminal
// module as a user would type them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Text written through the callbacks is split by level: errors collect in err, other levels in
// out, so a test can compare either one exactly. Input is consumed from the front; one string may
// hold several lines, and what a read leaves over waits for the next question.
struct Terminal {
    std::string out, err;
    std::deque<std::string> input; // pieces handed to each read
};
// The callbacks are plain functions without a context argument, so they reach the running test's
// Terminal through this pointer. SetUp sets it before it installs the callbacks.
Terminal *g_terminal = nullptr;

int terminal_write(int level, const char *, const char *text)
{
    (level == CVT_LEVEL_ERROR ? g_terminal->err : g_terminal->out) += text;
    return static_cast<int>(std::strlen(text));
}
// One line (or the piece of a line that fits) per read, as fgets gives.
int terminal_read(int, char *buf, int size)
{
    // The end of the input returns 0 with a 0xFF byte in the buffer, which sets it apart from an
    // empty answer: that one arrives as "\n" with length 1.
    if (g_terminal->input.empty()) {
        buf[0] = static_cast<char>(0xFF);
        buf[1] = '\0';
        return 0;
    }
    std::string &front = g_terminal->input.front();
    size_t nl = front.find('\n');
    // One byte is kept back for the terminator. With size 8, "abcdefghij\n" arrives as "abcdefg"
    // and then as "hij\n". The size must be at least 2, since with 1 nothing would be taken and
    // the input would not advance.
    size_t take =
        std::min(nl == std::string::npos ? front.size() : nl + 1, static_cast<size_t>(size - 1));
    std::memcpy(buf, front.data(), take);
    buf[take] = '\0';
    front.erase(0, take);
    // A used-up piece has to go, because an empty deque is what marks the end of the input.
    if (front.empty()) g_terminal->input.pop_front();
    return static_cast<int>(take);
}
const tio__callbacks kTerminal = {terminal_write, terminal_read};

class KdtoolPrompts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The modules come up in this order and TearDown takes them down in reverse. The callbacks
        // go in after tio__init, and the session, which is global, is replaced so that a setting
        // such as gui from an earlier test does not carry over.
        mm__init();
        er__init();
        tio__init();
        tx__init();
        g_terminal = &terminal;
        tio__set_callback(&kTerminal);
        kd::cvt::session() = kd::cvt::Session{};
    }
    void TearDown() override
    {
        // The callbacks are detached first, while the terminal module is still up, because the
        // Terminal they write to is a member of this fixture and dies with it.
        tio__set_callback(nullptr);
        tx__term();
        tio__term();
        er__term();
        mm__term();
    }
    void type(const std::string &text) { terminal.input.push_back(text); }
    Terminal terminal;
    kd_test::ScratchDir dir;
};

TEST_F(KdtoolPrompts, ConfirmAnswers)
{
    // The questions field counts how often the prompt must appear. "yeah" is not accepted as yes,
    // so "yeah\ny\n" prints it twice and the y gives 1. In the last case the y behind 31 x's would
    // give 1 if it were read as an answer of its own; the expected 0 comes from the n line.
    struct Case {
        std::string typed;
        int def;
        int result;
        unsigned char state_after;
        int questions;
    } cases[] = {
        {"YES\n", CVT_DEFAULT_NO, 1, CVT_CONFIRM_ASK, 1},
        {"n\n", CVT_DEFAULT_YES, 0, CVT_CONFIRM_ASK, 1},
        {"\n", CVT_DEFAULT_NO, 0, CVT_CONFIRM_ASK, 1},
        {"\n", CVT_DEFAULT_YES, 1, CVT_CONFIRM_ASK, 1},
        {"a\n", CVT_DEFAULT_NO, 1, CVT_CONFIRM_ALL, 1},
        {"Quit\n", CVT_DEFAULT_NO, 0, CVT_CONFIRM_QUIT, 1},
        {"yeah\ny\n", CVT_DEFAULT_NO, 1, CVT_CONFIRM_ASK, 2},
        // An answer longer than kept is dropped whole: its rest does not
        // answer the next question.
        {std::string(31, 'x') + "y\nn\n", CVT_DEFAULT_NO, 0, CVT_CONFIRM_ASK, 2},
    };
    for (const Case &c : cases) {
        // Assigning a new value keeps the object's address, so g_terminal stays valid, while
        // output and unread input of the previous case are dropped.
        terminal = Terminal{};
        type(c.typed);
        unsigned char state = CVT_CONFIRM_ASK;
        EXPECT_EQ(cvt__confirm(c.def, &state, "remove", "class", "classes", "x"), c.result)
            << c.typed;
        EXPECT_EQ(state, c.state_after) << c.typed;
        const std::string q = std::string("remove class x? (a, n, q, y, ?) [") +
                              (c.def == CVT_DEFAULT_YES ? "y" : "n") + "]: ";
        std::string expected;
        for (int i = 0; i < c.questions; ++i)
            expected += q;
        EXPECT_EQ(terminal.out, expected) << c.typed;
    }
    // The states answer without asking.
    terminal = Terminal{};
    // The defaults are chosen against the states: ALL gives 1 although the default is no, and QUIT
    // gives 0 although it is yes. No input is queued, and the output must stay empty.
    unsigned char all = CVT_CONFIRM_ALL, quit = CVT_CONFIRM_QUIT;
    EXPECT_EQ(cvt__confirm(CVT_DEFAULT_NO, &all, "remove", "class", "classes", "x"), 1);
    EXPECT_EQ(cvt__confirm(CVT_DEFAULT_YES, &quit, "remove", "class", "classes", "x"), 0);
    EXPECT_TRUE(terminal.out.empty());
    // Help: five lines, then the question again.
    type("?\ny\n");
    unsigned char state = CVT_CONFIRM_ASK;
    // With an empty singular the name follows the verb directly, as in "rename x". The plural
    // appears in the help lines for 'a' and 'q', not in the question.
    EXPECT_EQ(cvt__confirm(CVT_DEFAULT_NO, &state, "rename", "", "names", "x"), 1);
    EXPECT_EQ(terminal.out, "rename x? (a, n, q, y, ?) [n]: "
                            "Enter 'a' to rename x and all remaining names\n"
                            "      'n' to not rename x\n"
                            "      'q' to not rename x or any more names\n"
                            "      'y' to rename x\n"
                            "      '?' to repeat this message\n"
                            "rename x? (a, n, q, y, ?) [n]: ");
}

TEST_F(KdtoolPrompts, YesOrNo)
{
    // An unknown word brings the reminder and the question again, and "No" is taken in mixed case.
    // The empty lines further down take whichever default was passed.
    type("yeah\nNo\n");
    EXPECT_EQ(cvt__ask_yes_no(CVT_DEFAULT_YES, "Go? "), 0);
    EXPECT_EQ(terminal.out, "Go? Please answer \"yes\" or \"no\".\nGo? ");
    type("\n");
    EXPECT_EQ(cvt__ask_yes_no(CVT_DEFAULT_YES, "Go? "), 1);
    type("\n");
    EXPECT_EQ(cvt__ask_yes_no(CVT_DEFAULT_NO, "Go? "), 0);
}

TEST_F(KdtoolPrompts, PasswordsInGuiMode)
{
    kd::cvt::session().gui = true;
    char buf[16];
    // In gui mode the password comes through the terminal callbacks. A size of 16 counts the
    // terminator, so 15 characters are the longest that pass and 16 are refused.
    type(std::string(15, 'p') + "\n");
    EXPECT_TRUE(cvt__query_password(buf, 16, nullptr));
    EXPECT_EQ(std::string(buf), std::string(15, 'p'));
    type(std::string(16, 'p') + "\n");
    EXPECT_FALSE(cvt__query_password(buf, 16, nullptr));
    EXPECT_EQ(terminal.err, "Error: password too long; nothing was set or changed.\n");
    terminal.err.clear();
    // The stated size of 129 is larger than the real buffer of 16, so the refusal must come before
    // anything is stored at that length.
    EXPECT_FALSE(cvt__query_password(buf, 129, nullptr));
    EXPECT_EQ(terminal.err,
              "Error: internal error; confusion regarding maximum password length.\n");
}

// Passwords are read from standard input when it is not a terminal: here
// a pipe standing in for this process's standard input.
class StandardInput
{
  public:
    // The whole text is written before anyone reads, so it must fit in the pipe's own buffer or
    // the write would block. Closing the write end lets the reader see the end of the input after
    // the text.
    explicit StandardInput(const std::string &text)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(p[1]);
        saved_ = dup(0);
        dup2(p[0], 0);
        close(p[0]);
    }
    ~StandardInput()
    {
        // Putting the old descriptor back on 0 also closes the pipe's read end, and text left
        // unread goes with it.
        dup2(saved_, 0);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

TEST_F(KdtoolPrompts, PasswordsAskedTwice)
{
    char buf[16];
    struct Case {
        std::string typed;
        int result;
        const char *message;
    } cases[] = {
        {"fifteen-chars-x\nfifteen-chars-x\n", 1, ""},
        {"one\nother\n", 0, "Error: passwords differ; nothing was set or changed.\n"},
        {"sixteen-chars-xx\nsixteen-chars-xx\n", 0,
         "Error: password too long; nothing was set or changed.\n"},
    };
    for (const Case &c : cases) {
        terminal.err.clear();
        // The object lives for one pass of the loop, so lines left over from a refused password
        // cannot answer the next case.
        StandardInput in(c.typed);
        EXPECT_EQ(cvt__query_password(buf, 16, "New password"), c.result) << c.typed;
        EXPECT_EQ(terminal.err, c.message) << c.typed;
    }
    // The buffer is shared by the three cases, and it still holds the first case's password: the
    // two refused attempts left it as it was.
    EXPECT_STREQ(buf, "fifteen-chars-x");
    // The session's copy of the last answer is cleared.
    EXPECT_EQ(kd::cvt::session().password_line[0], '\0');
}

TEST_F(KdtoolPrompts, LinesUpToASingleDot)
{
    // A line holding just a dot ends the text, and a line that starts with a dot loses one: "..x"
    // is stored as ".x". The 1 passed as first argument means that no question follows.
    type("first\n..x\n.\nnever read\n");
    tx_text_list *lines = nullptr;
    int err = 0;
    EXPECT_EQ(cvt__read_input_lines(1, &lines, &err), CVT_INPUT_APPLY);
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->count, 2);
    EXPECT_STREQ(lines->entries[0], "first");
    EXPECT_STREQ(lines->entries[1], ".x");
    tx__free_text_list(&lines);
    // The rest stays for the next reader; here the question takes "no".
    terminal.input = {"a\n", ".\n", "no\n"};
    // With 0 as the first argument the dot is followed by the question whether to apply, and "no"
    // turns the result into DISCARD. The list is released after this result too.
    EXPECT_EQ(cvt__read_input_lines(0, &lines, &err), CVT_INPUT_DISCARD);
    tx__free_text_list(&lines);
    EXPECT_TRUE(terminal.out.find("Apply your changes [yes]? ") != std::string::npos);

    // To a file; the end of the input ends the text as the dot does.
    const std::string file = dir.path() + "/text";
    terminal.input = {"..dots\n", "plain\n"};
    EXPECT_EQ(cvt__read_input_to_file(1, file.c_str(), &err), CVT_INPUT_APPLY);
    EXPECT_EQ(kd_test::read_file(file), ".dots\nplain\n");
    EXPECT_EQ(cvt__read_input_to_file(1, (dir.path() + "/no/such").c_str(), &err),
              CVT_INPUT_FAILED);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    // Interrupted: the caller learns it.
    kd::cvt::interrupted = 1;
    // The flag is global and SetUp does not clear it, so it is put back to 0 for the tests that
    // follow.
    EXPECT_EQ(cvt__read_input_lines(1, &lines, &err), CVT_INPUT_INTERRUPTED);
    kd::cvt::interrupted = 0;
}

TEST_F(KdtoolPrompts, TheEditorsExitStatusDecidesWhatIsApplied)
{
    const std::string file = dir.path() + "/edit";
    kd_test::write_file(file, "x\n");
    // VISUAL wins over EDITOR, so a value inherited from the environment would hide the editors
    // set below.
    unsetenv("VISUAL");
    // EDITOR is split into words: the editor's own options follow it.
    setenv("EDITOR", "/bin/sh -c true", 1);
    // The file name follows the words of EDITOR, where the shell takes it as $0 and simply runs
    // true, which exits with 0. The message names the last path component of the first word, hence
    // "sh".
    EXPECT_EQ(cvt__run_editor(file.c_str(), 1), 1);
    EXPECT_EQ(terminal.out, "(Invoking \"sh\" and waiting for you to finish.)\n");

    terminal.out.clear();
    setenv("EDITOR", "/bin/false", 1);
    // With 1 as the second argument a failing editor brings a warning and the result is still 1.
    // With 0, as below, the user is asked and "n" gives 0.
    EXPECT_EQ(cvt__run_editor(file.c_str(), 1), 1);
    EXPECT_EQ(terminal.out, "(Invoking \"false\" and waiting for you to finish.)\n"
                            "The editor exited with exit code 1.  This may indicate that your "
                            "changes\nweren't saved.  Attempting to apply your changes, if any.\n");
    terminal.out.clear();
    type("n\n");
    EXPECT_EQ(cvt__run_editor(file.c_str(), 0), 0);
    EXPECT_NE(terminal.out.find("Continue (and try to apply these changes anyway) [yes]? "),
              std::string::npos);
    // VISUAL comes first.
    terminal.out.clear();
    setenv("VISUAL", "/bin/true", 1);
    type("\n");
    // An editor that exits with 0 is still followed by a question when the second argument is 0,
    // and the empty line takes its default of yes.
    EXPECT_EQ(cvt__run_editor(file.c_str(), 0), 1);
    EXPECT_NE(terminal.out.find("Invoking \"true\""), std::string::npos);
    EXPECT_NE(terminal.out.find("Apply your changes, if any [yes]? "), std::string::npos);
    unsetenv("VISUAL");
    unsetenv("EDITOR");
}

// The fixed editors hidden under /dev/null (not executable) in a mount
// namespace of the helper's own, so the system's files stay as they are.
KD_TEST_HELPER(no_editor)
{
    // Making the mounts private, from the root down, keeps the binds below from spreading back to
    // the parent namespace. Status 77 reports that the system does not allow this, and the test
    // then skips.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    for (const char *fixed : {"/usr/bin/editor", "/usr/bin/vi"})
        if (access(fixed, F_OK) == 0 && mount("/dev/null", fixed, nullptr, MS_BIND, nullptr) != 0)
            return 77;
    // The result is shifted by 10 so that it cannot be mistaken for a plain exit of 0 or for the
    // 77 above: 10 means nothing to apply, 11 would mean apply.
    return 10 + cvt__run_editor(argv[0], 1);
}

TEST(KdtoolEditor, NoEditorFoundSaysSoAndAppliesNothing)
{
    kd_test::ScratchDir dir;
    const std::string file = dir.path() + "/edit";
    kd_test::write_file(file, "x\n");
    kd_test::HelperProcess helper;
    kd_test::HelperOptions options;
    // With both variables gone from the helper's environment, the choice falls to the fixed paths
    // that the helper has covered.
    options.unset = {"VISUAL", "EDITOR"};
    ASSERT_TRUE(helper.start("no_editor", {file}, options));
    int status = 0;
    ASSERT_TRUE(helper.wait_exit(&status));
    ASSERT_TRUE(WIFEXITED(status)) << helper.output();
    // The skip has to be tested before the status is compared with 10, or a system without mount
    // namespaces would fail the test.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 10) << helper.output();
    EXPECT_NE(helper.output().find("No suitable editor could be found"), std::string::npos)
        << helper.output();
    EXPECT_EQ(kd_test::read_file(file), "x\n");
}

} // namespace
