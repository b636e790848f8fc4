/*
 * Checks the daemon level names in both directions: accepted names must map to their level and
 * back, while rejected ones must leave the caller's variable alone.
 */
#include <gtest/gtest.h>

#include "programs/daemon/levels/daemon.h"

TEST(DaemonLevels, NamesMapExactlyAndOthersKeepTheLevel)
{
    struct Case {
        const char *name;
        int ok;
        int level;
    } cases[] = {
        {"debug2", 1, DMN_LEVEL_DEBUG2},
        {"debug1", 1, DMN_LEVEL_DEBUG1},
        {"info", 1, DMN_LEVEL_INFO},
        {"warn", 1, DMN_LEVEL_WARN},
        {"error", 1, DMN_LEVEL_ERROR},
        {"abort", 1, DMN_LEVEL_ABORT},
        {"fatal", 1, DMN_LEVEL_FATAL},
        {"Info", 0, 42},
        {"info ", 0, 42},
        {"", 0, 42},
        {nullptr, 0, 42},
    };
    for (const Case &c : cases) {
        // 42 is no daemon level, so a store made for a rejected name would show up in the
        // comparison below.
        int level = 42;
        EXPECT_EQ(dmn__log_level_value(c.name, &level), c.ok) << (c.name ? c.name : "(null)");
        EXPECT_EQ(level, c.level) << (c.name ? c.name : "(null)");
        if (c.ok) {
            EXPECT_STREQ(dmn__log_level_name(c.level), c.name);
        }
    }
    // 2 lies in the gap between debug1 (1) and info (3).
    EXPECT_EQ(dmn__log_level_name(2), nullptr);
}
