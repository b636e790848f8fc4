// The command line of the real program, and the option values it keeps.
#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>

#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "testsupport/outside_program.h"

namespace
{

// Runs the built daemon with command lines that end at once and checks exit status and output,
// then calls the option parser inside this process and checks the values it leaves in the state
// daemon() returns. That state outlives a parse, so the second test can parse twice and see what
// changed.
TEST(KdservicedCommandLine, AnswersAndStatuses)
{
    // Needs at least one argument a case, as the failure messages read args[0].
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says; // in the output ("" for none)
    } cases[] = {
        {{"-V"}, 0, "kdserviced"},
        {{"-f", "-v"},
         1,
         "usage: kdserviced [-V] [-c] [-d] [-D <dev-retries>] [-f] [-L] [-M] [-n] [-N] [-v]\n"
         "                  [-r <retrytime>] [-p <kdserviced port>] [-m <ndmp port>]\n"},
        {{"-f", "-p", "40x"}, 1, "bad kdserviced port number: \"40x\"\n"},
        {{"-f", "-m", "1y"}, 1, "bad ndmp port number: \"1y\"\n"},
        // "-d" first: the service manager's command line, and none runs it.
        {{"-d", "-f"}, 0, ""},
    };
    for (const Case &c : cases) {
        kd_test::ProgramResult r = kd_test::run_program(KDSERVICED_PROGRAM, c.args);
        ASSERT_TRUE(r.finished) << c.args[0];
        // WEXITSTATUS below means something only for a normal exit, not for a death by signal.
        EXPECT_TRUE(WIFEXITED(r.status)) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.args[0] << "\n" << r.output;
        // An empty string would be found in any output, so silence needs its own comparison.
        if (c.says.empty())
            EXPECT_EQ(r.output, "") << c.args[0];
        else
            EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[0] << "\n" << r.output;
    }
}

TEST(KdservicedCommandLine, OptionValues)
{
    using kd::svc::daemon;
    // Writable arrays, because argv holds plain char pointers that cannot point to string
    // literals.
    char prog[] = "kdserviced", f[] = "-f", dd[] = "-D", bad[] = "x", p[] = "-p", port[] = "4711",
         d[] = "-d", m[] = "-m", nd[] = "10000", c[] = "-c", big_s[] = "-S";
    char *argv[] = {prog, f, dd, bad, p, port, d, m, nd, c, big_s, nullptr};
    pr__init();
    go__init();
    // 11 counts the program name but not the closing null.
    EXPECT_EQ(kd::svc::parse_options(11, argv), -1);
    EXPECT_EQ(daemon().device_retries, 4); // a value that does not decode is ignored
    EXPECT_EQ(daemon().port, 4711);
    EXPECT_EQ(daemon().ndmp_port, 10000);
    EXPECT_EQ(daemon().log_level, DMN_SVC_DEBUG2);
    EXPECT_TRUE(daemon().foreground);
    EXPECT_TRUE(daemon().trace_conn);
    EXPECT_TRUE(daemon().skip_privileges);
    char seven[] = "7";
    char *again[] = {prog, f, dd, seven, nullptr};
    // The same state again: 7 replaces the 4 that "x" left standing.
    EXPECT_EQ(kd::svc::parse_options(4, again), -1);
    EXPECT_EQ(daemon().device_retries, 7);
    go__term();
    pr__term();
}

} // namespace
