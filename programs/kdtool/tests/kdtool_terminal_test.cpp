// kdtool on a terminal of its own against the real kdserviced: the login
// prompts (the password not echoed), the "kd> " prompt, and a wrong
// password.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/common/version.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"

namespace
{

class KdtoolTerminal : public kd_test::KdtoolDomain
{
};

TEST_F(KdtoolTerminal, ALoginAtThePromptsThenTheCommandPrompt)
{
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {}));
    ASSERT_TRUE(t.wait_for("Keldrin " KD_VERSION)) << t.screen();
    ASSERT_TRUE(t.wait_for("login: ")) << t.screen();
    ASSERT_TRUE(t.type("u1\n"));
    ASSERT_TRUE(t.wait_for("Password: ")) << t.screen();
    ASSERT_TRUE(t.wait_echo_off()) << t.screen();
    ASSERT_TRUE(t.type("u1pw\n"));
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    ASSERT_TRUE(t.type("lsdev\n"));
    ASSERT_TRUE(t.wait_for("drive0")) << t.screen();
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    // On a terminal commands are not echoed by the tool: only the
    // terminal shows what was typed, once.
    ASSERT_TRUE(t.type("\x04"));
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
    EXPECT_EQ(t.screen().find("u1pw"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("kd> lsdev\r\nkd> lsdev"), std::string::npos) << t.screen();
}

// An interrupt at the prompt drops what was typed of the line, as a shell
// does: the next line runs as typed. Ctrl-C typed on the terminal (which
// flushes the line itself) and SIGINT sent to the process (which does not).
TEST_F(KdtoolTerminal, AnInterruptAtThePromptDropsThePartOfALineTyped)
{
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "Ctrl-C" : "SIGINT");
        kd_test::ToolTerminal t;
        ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "u1", "-p", "u1pw"}));
        ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
        ASSERT_TRUE(t.type("l"));
        ASSERT_TRUE(t.wait_for("l")) << t.screen();
        if (typed)
            ASSERT_TRUE(t.type("\x03"));
        else
            ASSERT_EQ(kill(t.pid(), SIGINT), 0);
        ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
        ASSERT_TRUE(t.type("lsdev\n"));
        EXPECT_TRUE(t.wait_for("drive0")) << t.screen();
        ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
        ASSERT_TRUE(t.type("quit\n"));
        EXPECT_EQ(t.wait_exit(), 0) << t.screen();
        EXPECT_EQ(t.screen().find("llsdev"), std::string::npos) << t.screen();
    }
}

TEST_F(KdtoolTerminal, AWrongPasswordEndsTheSession)
{
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "u1"}));
    ASSERT_TRUE(t.wait_for("Password: ")) << t.screen();
    ASSERT_TRUE(t.wait_echo_off()) << t.screen();
    ASSERT_TRUE(t.type("nope\n"));
    ASSERT_TRUE(t.wait_for("Error: login incorrect.")) << t.screen();
    EXPECT_EQ(t.wait_exit(), 1) << t.screen();
    EXPECT_EQ(t.screen().find("nope"), std::string::npos) << t.screen();
}

} // namespace
