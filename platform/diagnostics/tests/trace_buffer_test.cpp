/*
 * Tests the trace ring through the public trc__ calls: which messages it keeps, when it records,
 * how levels indent and how long text is cut. The fixture's dump() collects the printed lines and
 * also empties the ring, so each call sees only what was recorded since the one before. Dates and
 * times vary, so the tests parse them or compare only the text around them.
 */
#include "platform/diagnostics/trace_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

void collect_trace_lines(void *arg, const char *text)
{
    // Copies the text, as trc__dump builds each event line in a string that ends with its loop
    // pass.
    static_cast<std::vector<std::string> *>(arg)->emplace_back(text);
}

class TraceBuffer : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(trc__init(), 20000); }
    void TearDown() override { trc__term(); }
    std::vector<std::string> dump()
    {
        std::vector<std::string> lines;
        EXPECT_EQ(trc__dump(collect_trace_lines, &lines), 1);
        return lines;
    }
};

TEST_F(TraceBuffer, KeepsTheNewestHundred)
{
    ASSERT_EQ(trc__set(TRC_ON), 1);
    for (int i = 1; i <= 150; ++i)
        ASSERT_EQ(trc__record("message %d", i), 1);
    std::vector<std::string> lines = dump();
    // The header plus 100 events: of 150 messages, numbers 1 to 50 were pushed out, so the first
    // one shown is 51.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "event#  day.time      description\n");
    for (int i = 0; i < 100; ++i) {
        int event = 0, day = 0, h = 0, m = 0, s = 0;
        char text[64] = {};
        ASSERT_EQ(sscanf(lines[static_cast<size_t>(i) + 1].c_str(), "%6d %3d.%2d:%2d:%2d  %63[^\n]",
                         &event, &day, &h, &m, &s, text),
                  6);
        EXPECT_EQ(event, 51 + i);
        EXPECT_EQ(std::string(text), "message " + std::to_string(51 + i));
    }
    EXPECT_EQ(lines[1].substr(0, 8), "    51  ");
    // The dump leaves the buffer empty.
    EXPECT_EQ(dump(), std::vector<std::string>{"trace log is empty\n"});
}

TEST_F(TraceBuffer, RecordsOnlyWhileTracing)
{
    EXPECT_EQ(trc__record("dropped"), 1);
    EXPECT_EQ(trc__set(TRC_OFF), 1); // stays at 0
    EXPECT_EQ(trc__record("dropped too"), 1);
    EXPECT_EQ(trc__set(2), 0);
    EXPECT_EQ(dump(), std::vector<std::string>{"trace log is empty\n"});

    ASSERT_EQ(trc__set(TRC_ON), 1);
    // Tracing is counted: after two TRC_ON, the first TRC_OFF still leaves it on, so "kept" is
    // recorded and only the second one ends it.
    ASSERT_EQ(trc__set(TRC_ON), 1);
    ASSERT_EQ(trc__set(TRC_OFF), 1);
    EXPECT_EQ(trc__record("kept"), 1);
    ASSERT_EQ(trc__set(TRC_OFF), 1);
    EXPECT_EQ(trc__record("dropped"), 1);
    EXPECT_EQ(dump().size(), 2u);
}

TEST_F(TraceBuffer, LevelsIndentAndEventNumbersReset)
{
    ASSERT_EQ(trc__set(TRC_ON), 1);
    trc__inc_level("outer");
    trc__record("inside");
    trc__dec_level();
    // The indent is already back at 0, so the dump has five lines: the header and four events.
    trc__dec_level(); // already at 0: nothing recorded
    trc__reset_event_no();
    trc__record("after reset");
    std::vector<std::string> lines = dump();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("    1  "), std::string::npos);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 11), "  + outer:\n");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 11), "    inside\n");
    // The level is lowered before the "-" is recorded, which lines it up with its "+".
    EXPECT_EQ(lines[3].substr(lines[3].size() - 4), "  -\n");
    EXPECT_EQ(lines[4].substr(0, 8), "     1  ");
    EXPECT_EQ(lines[4].substr(lines[4].size() - 12), "after reset\n");
}

TEST_F(TraceBuffer, FlushAndLongText)
{
    ASSERT_EQ(trc__set(TRC_ON), 1);
    std::string big(3000, 'x');
    ASSERT_EQ(trc__record("%s", big.c_str()), 1);
    std::vector<std::string> lines = dump();
    ASSERT_EQ(lines.size(), 2u);
    // Only the length of the sample prefix matters. The 3000 characters are cut to 1023, and the
    // line end adds 1.
    EXPECT_EQ(lines[1].size(), std::string("     1   12.12:00:00  ").size() + 1023 + 1);
    trc__record("a");
    EXPECT_EQ(trc__flush(), 1);
    EXPECT_EQ(dump(), std::vector<std::string>{"trace log is empty\n"});
}

} // namespace
