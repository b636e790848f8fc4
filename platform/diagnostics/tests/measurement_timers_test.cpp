/*
 * Exercises the per-thread timers through the public tmr__ calls: argument and state errors,
 * growing totals, reset and the printed table. The fixture pairs tmr__init with tmr__term, so each
 * of its tests starts with cleared timers. Times vary from run to run, so the tests compare them
 * only with zero or with earlier readings and match just the fixed parts of the table.
 */
#include "platform/diagnostics/measurement_timers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class Timers : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(tmr__init(), 20100); }
    void TearDown() override { tmr__term(); }
};

// Burns a little CPU so the thread's user time moves.
void spin()
{
    // volatile keeps the compiler from removing the loop, whose result is unused.
    volatile unsigned long x = 0;
    for (unsigned long i = 0; i < 20000000; ++i)
        x = x + i;
}

TEST_F(Timers, SetChecksNumberAndState)
{
    int err = 0;
    ASSERT_EQ(tmr__set(3, 1, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(tmr__set(3, 1, &err), 0);
    EXPECT_EQ(err, TMR_ERR_RUNNING);
    EXPECT_EQ(tmr__set(16, 1, &err), 0);
    EXPECT_EQ(err, TMR_ERR_BAD_TIMER);
    EXPECT_EQ(tmr__set(-1, 1, &err), 0);
    EXPECT_EQ(err, TMR_ERR_BAD_TIMER);
    // Timer 4 was never started, so stopping it fails in the same way as stopping timer 3 twice
    // below.
    EXPECT_EQ(tmr__set(4, 0, &err), 0);
    EXPECT_EQ(err, TMR_ERR_NOT_RUNNING);
    ASSERT_EQ(tmr__set(3, 0, &err), 1);
    EXPECT_EQ(tmr__set(3, 0, &err), 0);
    EXPECT_EQ(err, TMR_ERR_NOT_RUNNING);
    EXPECT_EQ(tmr__set_name(16, "x", &err), 0);
    EXPECT_EQ(err, TMR_ERR_BAD_TIMER);
}

TEST_F(Timers, TotalsGrowAndIncludeRunningTime)
{
    int err = 0;
    ASSERT_EQ(tmr__set(0, 1, &err), 1);
    spin();
    double e1 = 0, u1 = 0, s1 = 0;
    ASSERT_EQ(tmr__get(0, &e1, &u1, &s1, &err), 1);
    EXPECT_GT(u1 + s1, 0.0);
    EXPECT_GT(e1, 0.0);
    spin();
    double e2 = 0, u2 = 0;
    // Also covers a null output pointer, which skips that value.
    ASSERT_EQ(tmr__get(0, &e2, &u2, nullptr, &err), 1);
    EXPECT_GE(e2, e1);
    EXPECT_GE(u2, u1);
    // Still running after the readings.
    EXPECT_EQ(tmr__set(0, 1, &err), 0);
    EXPECT_EQ(err, TMR_ERR_RUNNING);

    ASSERT_EQ(tmr__reset(TMR_BIT(0), &err), 1);
    // The reset also cleared the running set, so this reading adds no time and the totals are
    // exactly zero.
    ASSERT_EQ(tmr__get(0, &e1, &u1, &s1, &err), 1);
    EXPECT_EQ(e1, 0.0);
    EXPECT_EQ(u1, 0.0);
    // Reset forgets which timers run.
    EXPECT_EQ(tmr__set(0, 1, &err), 1);
}

TEST_F(Timers, DumpTable)
{
    int err = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(tmr__dump(3), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "all timers have zero values\n");

    ASSERT_EQ(tmr__set_name(2, "scan", &err), 1);
    // Both timers start, then only 5 stops, which gives one row with the "y" mark and one without.
    ASSERT_EQ(tmr__update(TMR_BIT(2) | TMR_BIT(5), &err), 1);
    ASSERT_EQ(tmr__set(5, 0, &err), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(tmr__dump(3), 1);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string header = "Tmr Run  Elapsed     System       User      Total  Xitions  Timer\n"
                               " #  now?    Time   CPU Time   CPU Time   CPU Time  to 'on'  Name\n";
    ASSERT_EQ(out.substr(0, header.size()), header);
    std::string rows = out.substr(header.size());
    ASSERT_EQ(rows.substr(0, 6), " 2. y ");
    // The count is 1 because the first dump ran before any timer started and this one prints its
    // rows before restarting timer 2.
    EXPECT_NE(rows.find("       1  scan\n"), std::string::npos);
    size_t second = rows.find('\n') + 1;
    EXPECT_EQ(rows.substr(second, 6), " 5.   ");
    // An unnamed timer ends its row with the 8-column count, two blanks and the line end: 11
    // characters.
    EXPECT_EQ(rows.substr(rows.size() - 11), "       1  \n");
    // Timer 2 runs again after the dump.
    EXPECT_EQ(tmr__set(2, 1, &err), 0);
    EXPECT_EQ(err, TMR_ERR_RUNNING);
}

// Uses no fixture, so the thread has no timer state here, and even a valid number is reported as a
// bad timer.
TEST(TimersModule, OperationsWithoutInitFail)
{
    int err = 0;
    EXPECT_EQ(tmr__set(1, 1, &err), 0);
    EXPECT_EQ(err, TMR_ERR_BAD_TIMER);
}

} // namespace
