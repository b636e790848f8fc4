/*
 * Runs a table of setting pairs, null meaning unset, through lmd__queue_settings and checks both
 * results.
 */
#include <gtest/gtest.h>

#include "programs/kdrobotd/robot_daemon.h"

namespace
{

TEST(RobotDaemonSettings, QueueBoundFromTheEnvironment)
{
    struct Case {
        const char *one_queue, *max;
        // Any non-null one_queue, even "", gives two = 0; the expected bound is never below two +
        // 1, so max "1" gives 2 or 1.
        int two, bound;
    } cases[] = {
        {nullptr, nullptr, 1, 17}, {"1", nullptr, 0, 17}, {nullptr, "1", 1, 2},
        {"1", "1", 0, 1},          {nullptr, "0", 1, 2},  {"", "x", 0, 1},
        {nullptr, "5", 1, 5},      {"1", "40", 0, 40},
    };
    for (const Case &c : cases) {
        // No case expects -1, so an output left unwritten fails.
        int two = -1, bound = -1;
        lmd__queue_settings(c.one_queue, c.max, &two, &bound);
        EXPECT_EQ(two, c.two) << (c.one_queue ? c.one_queue : "-") << " " << (c.max ? c.max : "-");
        EXPECT_EQ(bound, c.bound) << (c.one_queue ? c.one_queue : "-") << " " << (c.max ? c.max : "-");
    }
}

} // namespace
