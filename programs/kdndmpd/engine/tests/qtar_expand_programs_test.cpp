// The lines attached to a tree: real programs run from an argument vector,
// and the environment lines.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_expand.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Global because the print hook takes a plain function, which can't reach the fixture's members.
std::string g_out_expand_programs;

// Adds to what is already there, since one run prints several messages.
void capture_expand_programs(int, const char *format, va_list args)
{
    // A single message longer than 8191 characters is cut here.
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_expand_programs += buf;
}

class Programs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
        pr__init();
        // Must come before the first run, or the messages the tests search for never reach the
        // string.
        cvtermio_set_vprintf_func(capture_expand_programs);
        // The client name follows the line's own words in the argument vector, so the expected
        // arguments below contain client1.
        std::snprintf(qtar__engine_settings()->client, QTAR_ENGINE_NAME_MAX, "%s", "client1");
        script("fail.sh", "echo went wrong\nexit 1\n");
        // Writes its arguments one a line beside itself.
        script("args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out\"\n");
    }
    void TearDown() override
    {
        // Unhooked first, so that nothing printed during the shutdown below, which goes in reverse
        // order of SetUp, is captured.
        cvtermio_set_vprintf_func(nullptr);
        kd::qtar::reset_settings();
        pr__term();
        mm__term();
        er__term();
    }

    void script(const std::string &name, const std::string &body)
    {
        kd_test::write_file(dir / name, "#!/bin/sh\n" + body);
        // Owner execute permission lets the file be started by its path. A failed assertion leaves
        // only this helper, not SetUp.
        ASSERT_EQ(chmod((dir / name).c_str(), 0700), 0);
    }

    // Returns the engine's result unchanged; status is the backup's status handed on to the
    // program.
    int run(const std::string &line, const char *tree, int status)
    {
        // Cleared for each run, so a search can't match text from an earlier one.
        g_out_expand_programs.clear();
        return qtar__run_program(line.c_str(), tree, nullptr, status);
    }

    kd_test::ScratchDir dir;
};

TEST_F(Programs, OnlyAnUpperCaseProgramThatFailsStopsTheBackup)
{
    // The path is joined before the letter is put in front, giving B/.../fail.sh.
    EXPECT_EQ(run("B" + dir / "fail.sh", "/t", 0), 0);
    EXPECT_NE(g_out_expand_programs.find("Running " + dir / "fail.sh client1 /t before:\n"),
              std::string::npos)
        << g_out_expand_programs;
    EXPECT_NE(g_out_expand_programs.find("Program failed - "), std::string::npos)
        << g_out_expand_programs;
    EXPECT_NE(g_out_expand_programs.find(" (exit code 1)\n"), std::string::npos)
        << g_out_expand_programs;
    EXPECT_NE(g_out_expand_programs.find("The output from the program follows:\nwent wrong\n"),
              std::string::npos)
        << g_out_expand_programs;
    EXPECT_EQ(run("b" + dir / "fail.sh", "/t", 0), 1);
    // A program that can't be started counts as failed too: 0 under B, 1 under a.
    EXPECT_EQ(run("B" + dir / "missing.sh", "/t", 0), 0);
    EXPECT_NE(g_out_expand_programs.find("Invocation failed - "), std::string::npos)
        << g_out_expand_programs;
    EXPECT_EQ(run("a" + dir / "missing.sh", "/t", 0), 1);
    EXPECT_EQ(run("B" + dir / "args.sh", "/t", 0), 1);
    EXPECT_NE(g_out_expand_programs.find("Program exited normally.\n"), std::string::npos)
        << g_out_expand_programs;
}

TEST_F(Programs, TheProgramSeesItsWordsTheTreeAsOneArgumentAndTheStatus)
{
    // A and a append "after" and the status, B and b just "before": status 7 shows up in the first
    // case but not in the second. The quoted words stay one argument, and so does a tree with a
    // space or a semicolon.
    const struct {
        std::string line;
        const char *tree;
        int status;
        std::string args;
    } cases[] = {
        {"A" + dir / "args.sh", "/t", 7, "client1\n/t\nafter\n7\n"},
        {"b" + dir / "args.sh --x \"two words\"", "/t", 7, "--x\ntwo words\nclient1\n/t\nbefore\n"},
        {"a" + dir / "args.sh", "/My Documents/a b", 0, "client1\n/My Documents/a b\nafter\n0\n"},
        {"B" + dir / "args.sh", "/t; rm -rf x", 0, "client1\n/t; rm -rf x\nbefore\n"},
    };
    for (const auto &c : cases) {
        // A backup status of 7 doesn't make the program a failure; the result is still 1.
        EXPECT_EQ(run(c.line, c.tree, c.status), 1) << c.line << g_out_expand_programs;
        EXPECT_EQ(kd_test::read_file(dir / "args.sh.out"), c.args) << c.line;
    }
}

TEST_F(Programs, EnvironmentLines)
{
    // The result is 0 whether a line took effect or not, so getenv has to tell.
    EXPECT_EQ(run("S KD_TEST_X 1", "/t", 0), 0);
    ASSERT_NE(std::getenv("KD_TEST_X"), nullptr);
    EXPECT_STREQ(std::getenv("KD_TEST_X"), "1");
    EXPECT_EQ(run("U KD_TEST_X", "/t", 0), 0);
    EXPECT_EQ(std::getenv("KD_TEST_X"), nullptr);
    // Neither a loader variable nor a line without a value sets anything.
    EXPECT_EQ(run("S LD_PRELOAD /tmp/x.so", "/t", 0), 0);
    // Holds only if the test process itself was started without LD_PRELOAD.
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(run("S KD_TEST_Y", "/t", 0), 0);
    EXPECT_EQ(std::getenv("KD_TEST_Y"), nullptr);
}

} // namespace
