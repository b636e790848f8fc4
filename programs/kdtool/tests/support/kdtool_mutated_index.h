// kdtool sessions whose index daemon replies are changed on their way, one
// relay a seed: whatever arrives, the session goes on to its last command
// and ends in order.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_MUTATED_INDEX_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_MUTATED_INDEX_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "programs/kdtool/tests/support/kdtool_mutating_relay.h"

namespace kd_test
{

// Runs commands (the last one "pwd") as user (password "pw") with env 24
// times, seeds 1 to 24, each through a relay to the index daemon's port
// that changes one reply byte in rate past a connection's first 64. Every
// session must end with status 0 or 1, with no sanitizer's report and
// with its last command read. Returns the reply bytes relayed in all.
inline long mutated_index_sessions(int port, const std::string &user, const std::string &commands,
                                   const std::vector<std::string> &env, int rate)
{
    long relayed = 0;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        Relay relay(port, mutating(seed, 64, rate));
        if (relay.port() == 0) {
            ADD_FAILURE() << "no relay";
            return relayed;
        }
        ToolRun r = run_kdtool({"-u", user, "-p", "pw"}, commands, relay.mapped(env));
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.output;
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("kd> pwd\n"), std::string::npos) << r.output;
        relayed += relay.relayed();
    }
    return relayed;
}

} // namespace kd_test

#endif
