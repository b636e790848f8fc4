// kdexec's command line: what it refuses before it reaches the domain, and
// the sleeps its environment asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "programs/utilities/kdexec/kdexec.h"
#include "programs/utilities/kdexec/tests/kdexec_run.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using Outcome = kd_test::KdexecOutcome;

Outcome kdexec(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    return kd_test::run_kdexec(args, env, std::chrono::seconds(60));
}

TEST(KdexecCommandLine, MistakesEndWithTheirStatusBeforeAnyConnection)
{
    // Compared whole below, so a refusal that printed another message before or after the usage
    // would fail too.
    const std::string usage = "usage: kdexec -a {<action>} -j {<job-id>} [-m]\n"
                              "       kdexec -V\n";
    // An option given twice is refused even when both values agree, as with the two "-a unload".
    // Read as hexadecimal, 123456789 would need 33 bits.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text; // the whole output; empty: only the status counts
    } cases[] = {
        {{"-a", "mountvolume", "-y", "foo"}, 65, "Error: bad foo.\n"},
        {{"-a", "frobnicate"}, 65, usage},
        {{"-a", "unload", "-a", "unload"}, 65, usage},
        {{"-a", "unload", "-c", "zz"}, 65, usage},
        {{"-a", "unload", "-c", "1", "-c", "2"}, 65, usage},
        {{"-a", "unload", "-c", "123456789"}, 65, usage},
        {{"-a", "unload", "-d", "a", "-d", "b"}, 65, usage},
        {{"-a", "unload", "-j", "J1", "-j", "J2"}, 65, usage},
        {{"-j", "J1"}, 65, "Error: -a <action> required.\n"},
        {{}, 65, "Error: -a <action> required.\n"},
        {{"-x"}, 1, ""},
        {{"-V"}, 0, ""},
    };
    for (const auto &c : cases) {
        std::string words;
        for (const auto &a : c.args)
            words += a + " ";
        const Outcome r = kdexec(c.args);
        EXPECT_EQ(r.status, c.status) << words << "\n" << r.output;
        // The wording for -x and -V is left open; their output still shows when the status is
        // wrong.
        if (!c.text.empty()) {
            EXPECT_EQ(r.output, c.text) << words;
        }
    }
}

TEST(KdexecCommandLine, OnlyAPositiveDecimalSleepIsTaken)
{
    // A result of 0 stands for a refused value as well as for a plain 0. 4294967295 still fits 32
    // unsigned bits and is refused all the same; the row of nines does not fit even 64. strtoul
    // alone would read a number from "2x", " 5" and "+5".
    const struct {
        const char *value;
        unsigned seconds;
    } cases[] = {{"3", 3}, {"0", 0},  {"-1", 0}, {"4294967295", 0},          {"2x", 0},
                 {"", 0},  {" 5", 0}, {"+5", 0}, {"99999999999999999999", 0}};
    for (const auto &c : cases) {
        // The 1 replaces the value of the case before; with 0 the "3" would stay set for the rest
        // of the table.
        setenv("KDEXEC_TEST_SLEEP", c.value, 1);
        EXPECT_EQ(exec__env_seconds("KDEXEC_TEST_SLEEP"), c.seconds) << c.value;
    }
    unsetenv("KDEXEC_TEST_SLEEP");
    EXPECT_EQ(exec__env_seconds("KDEXEC_TEST_SLEEP"), 0u);
}

// The log sits in a directory others may write to: a planted link is not
// followed, and the file is the owner's alone.
TEST(KdexecCommandLine, TheErrorLogIsAppendedAndNeverFollowsALink)
{
    kd_test::ScratchDir dir;
    const std::string log = dir.path() + "/dvexec.log";
    ASSERT_EQ(exec__log_line(dir.path().c_str(), "one\n"), 1);
    ASSERT_EQ(exec__log_line(dir.path().c_str(), "two\n"), 1);
    struct stat st {
    };
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two lines of four bytes each: the second call added to the file, and neither put anything in
    // front of its text.
    EXPECT_EQ(st.st_size, 8);

    kd_test::ScratchDir other;
    const std::string target = other.path() + "/target";
    // The target does not exist, so the link dangles. An open that followed it and could create
    // files would make the target, which is what the last check looks for.
    ASSERT_EQ(symlink(target.c_str(), (other.path() + "/dvexec.log").c_str()), 0);
    EXPECT_EQ(exec__log_line(other.path().c_str(), "x\n"), 0);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

} // namespace
