/*
 * Compares the text that ev__dump produces, line by line, with the expected layout. The manager
 * hands each line to a callback, which gathers them in a global vector that dump() returns as a
 * copy. A filled database gives three heading lines, one line per registration and, while a
 * callback runs, a closing legend. Parts that depend on the clock are matched by regular
 * expressions, the rest literally.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/events/event_manager.h"

namespace
{

std::vector<std::string> g_dump_lines;
void collect_dump(void *data, const char *text)
{
    // Checks that the caller's data pointer comes back unchanged with each line.
    EXPECT_EQ(data, &g_dump_lines);
    g_dump_lines.push_back(text);
}

std::vector<std::string> dump()
{
    g_dump_lines.clear();
    ev__dump(collect_dump, &g_dump_lines);
    return g_dump_lines;
}

// Builds the handle column: upper-case hex, right-aligned in 10 places. 0xABC becomes seven blanks
// and "ABC"; a longer address is printed in full and widens the line.
std::string hex(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%10lX", reinterpret_cast<unsigned long>(p));
    return buf;
}

std::vector<std::string> g_inside;
// Dumps from within a callback, the only time a registration is marked active. The lines are kept
// because the test compares them after the wait has returned.
void dump_inside(int, int, void *, int *)
{
    g_inside = dump();
}

class EventDump : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(ev__init(), EV_VERSION); }
    void TearDown() override { ev__term(); }
    int err_ = 0;
};

TEST_F(EventDump, EmptyDatabase)
{
    EXPECT_EQ(dump(), std::vector<std::string>{"Event database is empty.\n"});
    g_dump_lines.clear();
    ev__dump_trace(collect_dump, &g_dump_lines);
    EXPECT_EQ(g_dump_lines, std::vector<std::string>{"Event tracing is disabled.\n"});
}

TEST_F(EventDump, HeaderAndOneLinePerRegistration)
{
    int x = 0;
    ASSERT_EQ(ev__add(EV_EVENT, 5, &x, nullptr, "some event", &err_), 1);
    auto lines = dump();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("Event database at \\d\\d\\.\\d\\d:\\d\\d:\\d\\d UTC contains 1 "
                             "event with space for 5\n")))
        << lines[0];
    EXPECT_EQ(lines[1], "0 kids, 0 timers, interval timer is not valid now\n");
    EXPECT_EQ(lines[2], "    Event   Value             Handle   Description\n");
    // The value is hex padded to four places; the 12 registered below appears as c.
    EXPECT_EQ(lines[3], "    event   0x   5        " + hex(&x) + "   some event\n");

    ASSERT_EQ(ev__add(EV_REL_TIME, 61500, &x, nullptr, "watchdog timer", &err_), 1);
    // 40 days after 1 January 1970 is 10 February (31 days of January, then 9 more), hence
    // 02/10.05:06:07 below, long expired.
    ASSERT_EQ(ev__add(EV_ABS_TIME, 86400 * 40 + 3600 * 5 + 60 * 6 + 7, &x, nullptr, "old", &err_),
              1);
    ASSERT_EQ(ev__add(EV_FILE, 12, &x, nullptr, "cancel watch", &err_), 1);
    lines = dump();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("contains 4 events with space for 5\n"), std::string::npos);
    EXPECT_EQ(lines[1], "0 kids, 2 timers, interval timer is not valid now\n");
    // 61500 ms prints as 61.500. The time left has already begun to shrink, so both 60 and 61
    // seconds are accepted.
    EXPECT_TRUE(std::regex_match(
        lines[4], std::regex("    time    \\+  61\\.500     " + hex(&x) +
                             "   watchdog timer \\(at \\d\\d\\.\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d; "
                             "in 6[01]\\.\\d\\d\\d secs\\)\n")))
        << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("    time    02/10\\.05:06:07" + hex(&x) +
                                                      "   old \\(EXPIRED \\d+ secs ago\\)\n")))
        << lines[5];
    EXPECT_EQ(lines[6], "  file event 0x   c       " + hex(&x) + "   cancel watch\n");
}

TEST_F(EventDump, ActiveCallbackIsMarked)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(ev__add(EV_READ, fds[0], nullptr, dump_inside, "pipe", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    // Three heading lines, the pipe's line and the legend.
    ASSERT_EQ(g_inside.size(), 5u);
    char line[128];
    // A descriptor is shown in decimal, unlike the hex values of the other kinds, and the null
    // handle as a single 0.
    std::snprintf(line, sizeof line, "  * read    fd%4d        %10lX   pipe\n", fds[0], 0UL);
    EXPECT_EQ(g_inside[3], line);
    EXPECT_EQ(g_inside[4], "A \"*\" denotes that a callback is active now for that event\n");
    auto after = dump();
    ASSERT_EQ(after.size(), 4u);
    // Index 2 is the column of the star, blank again once the callback has returned.
    EXPECT_EQ(after[3][2], ' ');
    close(fds[0]);
    close(fds[1]);
}

} // namespace
