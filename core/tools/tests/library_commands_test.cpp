// The library commands' manual dialogue, through the terminal calls and at
// a real console. The words of the commands are tested against the real
// robot daemon (programs/kdrobotd/tests).
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/media/library_manager.h"
#include "core/testsupport/terminal_capture.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

// The dialogue reads its lines through the terminal calls and needs no
// library: a line it takes is the caller's to run.
class ManualDialogue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(rlm__init(), RLM_VERSION);
        static const tio__callbacks terminal{kd_test::capture_terminal_line,
                                             kd_test::read_typed_line};
        kd_test::captured_terminal().clear();
        kd_test::typed_lines().clear();
        tio__set_callback(&terminal);
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        int err = 0;
        rlm__term(&err);
    }
    static std::string terminal() { return kd_test::captured_terminal(); }
};

TEST_F(ManualDialogue, HelpRefusalsAndTheLineTaken)
{
    kd_test::typed_lines() = {"h\n", "\n", "frob\n", "load 3\n"};
    char line[RLM_LINE_MAX + 1];
    int first = 1, err = -1;
    ASSERT_TRUE(rlm__manual_mode(&first, 1, line, sizeof line, &err)) << std::hex << err;
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(line, "load 3");
    EXPECT_EQ(first, 0);
    std::string out = terminal();
    EXPECT_EQ(out.find("4:\n** Manual intervention is needed to complete the tape swap.\n"
                       "4:   Enter a command from the following list:\n"),
              0u)
        << out;
    EXPECT_NE(out.find("4:       quit         .. to give up and abort this backup or restore\n"
                       "4:: 4:tape and library manipulation commands:\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("4:       seconds, minutes, hours, days, weeks, months, years.\n4:: 4:: "
                       "4:unrecognized command: frob\n4:: "),
              std::string::npos)
        << out;

    struct Turn {
        std::string typed;
        int size;
        int ok;
        int err;
    } turns[] = {
        {"go\n", sizeof line, 0, LM_ERR_GO_IN_MANUAL},
        {"quit\n", sizeof line, 0, LM_ERR_QUIT},
        {"q\n", sizeof line, 0, LM_ERR_QUIT},
        {"movevol 3 5\n", 6, 0, QLM_ERR_CMD_BUFFER},
        {"lsvol\n", sizeof line, 1, 0},
    };
    for (const Turn &t : turns) {
        kd_test::captured_terminal().clear();
        kd_test::typed_lines() = {t.typed};
        err = -1;
        EXPECT_EQ(rlm__manual_mode(&first, 1, line, t.size, &err), t.ok) << t.typed;
        EXPECT_EQ(err, t.err) << t.typed << std::hex << err;
        EXPECT_EQ(terminal().find("Manual intervention"), std::string::npos);
    }
    // A line longer than the dialogue reads is refused whole, its rest
    // never taken for a command of its own.
    kd_test::typed_lines() = {std::string(RLM_LINE_MAX + 1, 'x'), "go\n", "lsvol\n"};
    EXPECT_FALSE(rlm__manual_mode(&first, 1, line, sizeof line, &err));
    EXPECT_EQ(err, QLM_ERR_CMD_BUFFER);
    EXPECT_TRUE(rlm__manual_mode(&first, 1, line, sizeof line, &err)) << std::hex << err;
    EXPECT_STREQ(line, "lsvol");
    // Input that keeps failing ends the turn.
    kd_test::typed_lines().clear();
    EXPECT_FALSE(rlm__manual_mode(&first, 1, line, sizeof line, &err));
    EXPECT_EQ(err, QLM_ERR_INPUT_READ);
}

// The dialogue at a real console: lines typed on standard input, then its
// end, which ends the dialogue after the failed reads it allows.
KD_TEST_HELPER(manual_console)
{
    rlm__init();
    char line[RLM_LINE_MAX + 1];
    int first = 0, err = 0;
    int ok = rlm__manual_mode(&first, 0, line, sizeof line, &err);
    std::printf("\nturn %d 0x%x %s\n", ok, unsigned(err), ok ? line : "");
    ok = rlm__manual_mode(&first, 0, line, sizeof line, &err);
    std::printf("\nturn %d 0x%x\n", ok, unsigned(err));
    rlm__term(&err);
    return 0;
}

TEST(LibraryCommandsConsole, TypedLinesThenTheEnd)
{
    kd_test::HelperOptions options;
    options.stdin_text = "\nloadvol 3\n";
    kd_test::HelperResult r = kd_test::run_helper("manual_console", {}, options);
    ASSERT_TRUE(r.finished);
    EXPECT_NE(r.output.find("\nturn 1 0x0 loadvol 3\n"), std::string::npos) << r.output;
    char end[64];
    std::snprintf(end, sizeof end, "\nturn 0 0x%x\n", unsigned(QLM_ERR_INPUT_READ));
    EXPECT_NE(r.output.find(end), std::string::npos) << r.output;
}

} // namespace
