/*
 * Tests the stopwatch in two parts: the report formatter with fixed times, where text and rate can
 * be compared exactly, and the real clocks through a pipe, where only the shape of the line is
 * known.
 */
#include "platform/diagnostics/stopwatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/diagnostics/internal/stopwatch_report.h"

namespace
{

TEST(StopwatchReport, RateAndUnits)
{
    struct Case {
        double cpu_usec, elapsed_usec;
        int count;
        uint64_t bytes;
        const char *text;
        double rate;
    };
    // The third case covers the per-item times: 3 sec over 4 items is 750 msec each, and 8000000
    // bytes in 4 sec give 2.0MB/S.
    const Case cases[] = {
        {250000, 2e6, 1, 1000000, "cpu time: 250.0msec; elapsed time: 2.0sec (500.0KB/S)\n",
         500000},
        {20, 500, 1, 0, "cpu time: 20.0usec; elapsed time: 500.0usec\n", 0},
        {3e6, 4e6, 4, 8000000,
         "cpu time: 3.0sec (750.0msec); elapsed time: 4.0sec (1.0sec) (2.0MB/S)\n", 2000000},
        {0, 1e6, 1, 999, "cpu time: 0.0usec; elapsed time: 1.0sec (999.0B/S)\n", 999},
    };
    for (const Case &c : cases) {
        char buf[120];
        double rate =
            kd::sw::format_report(buf, sizeof(buf), c.cpu_usec, c.elapsed_usec, c.count, c.bytes);
        EXPECT_STREQ(buf, c.text);
        EXPECT_DOUBLE_EQ(rate, c.rate);
    }
}

TEST(Stopwatch, WritesReportToDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sw_start();
    double rate = sw_stop(fds[1], 1, 123456789);
    EXPECT_GT(rate, 0.0);
    // A negative descriptor measures without output.
    EXPECT_GE(sw_stop(-1, 1, 5), 0.0);
    // Without bytes the rate is exactly 0, whatever time has passed.
    EXPECT_EQ(sw_stop(-1, 1, 0), 0.0);
    // With the write end closed, the read below returns 0 instead of blocking if no report was
    // written.
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::regex_match(
        std::string(buf), std::regex("cpu time: [0-9.]+u?m?sec; elapsed time: [0-9.]+u?m?sec "
                                     "\\([0-9.]+(MB|KB|B)/S\\)\n")))
        << buf;
}

} // namespace
