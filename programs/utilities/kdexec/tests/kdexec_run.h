// kdexec run to its end by path, standard input closed: its exit status
// and what it wrote.
#ifndef KD_PROGRAMS_UTILITIES_KDEXEC_TESTS_KDEXEC_RUN_H
#define KD_PROGRAMS_UTILITIES_KDEXEC_TESTS_KDEXEC_RUN_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "testsupport/outside_program.h"

namespace kd_test
{

struct KdexecOutcome {
    int status = -1; // -1: did not start or did not exit
    std::string output;
};

// Runs kdexec with args and env; a failure of the test when it does not
// start or is still running after timeout.
inline KdexecOutcome run_kdexec(const std::vector<std::string> &args,
                                const std::vector<std::string> &env = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    OutsideProgram p;
    KdexecOutcome r;
    if (!p.start(KDEXEC_PROGRAM, args, env)) {
        ADD_FAILURE() << "kdexec did not start";
        return r;
    }
    p.close_input();
    int status = 0;
    EXPECT_TRUE(p.wait_exit(&status, timeout)) << p.output();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = p.output();
    return r;
}

} // namespace kd_test

#endif
