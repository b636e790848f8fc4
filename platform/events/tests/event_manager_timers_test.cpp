#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"

namespace
{

using Clock = std::chrono::steady_clock;

int g_fired = 0;

void count(int, int, void *, int *)
{
    g_fired++;
}

void count_and_refresh(int, int value, void *handle, int *err)
{
    g_fired++;
    ev__refresh_timer(value, value, handle, err);
}

void *timer_handle(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

double thread_cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t realtime_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void note_time(int, int, void *handle, int *)
{
    *static_cast<int64_t *>(handle) = realtime_us();
}

class EventTimers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ev__init(), EV_VERSION);
        g_fired = 0;
    }
    void TearDown() override { ev__term(); }
    int err_ = 0;
};

/* A periodic timer fires once per interval: never early, and about as often
 * as the interval allows (a loaded machine may lose a firing or two). */
TEST_F(EventTimers, RefreshedTimerFiresOncePerInterval)
{
    const int interval_ms = 200;
    auto start = Clock::now(); // before the add: the fifth firing cannot come before one second
    ASSERT_EQ(
        ev__add(EV_REL_TIME, interval_ms, timer_handle(1), count_and_refresh, "periodic", &err_),
        1);
    while (seconds_since(start) < 1.0) {
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
    }
    EXPECT_LE(g_fired, 5);
    EXPECT_GE(g_fired, 1); // a loaded machine may delay firings, never add them

    /* Five firings take at least five intervals. */
    g_fired = 0;
    ASSERT_EQ(ev__refresh_timer(interval_ms, 50, timer_handle(1), &err_), 1);
    start = Clock::now();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_fired, 5);
    EXPECT_GE(seconds_since(start), 0.249);
}

/* A due timer that is not re-armed fires once per ev__wait, and a loop
 * around ev__wait blocks between the firings instead of burning the CPU. */
TEST_F(EventTimers, TimerLeftDueFiresOncePerWaitWithoutSpinning)
{
    ASSERT_EQ(ev__add(EV_REL_TIME, 20, timer_handle(1), count, "left due", &err_), 1);
    int calls = 0;
    const double cpu_before = thread_cpu_seconds();
    auto start = Clock::now();
    while (seconds_since(start) < 0.5) {
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        calls++;
        ASSERT_EQ(g_fired, calls);
    }
    const double cpu = thread_cpu_seconds() - cpu_before;
    const double wall = seconds_since(start);
    EXPECT_LT(cpu, wall * 0.5) << calls << " waits used " << cpu << " s of CPU in " << wall << " s";
    EXPECT_LE(calls, 26); // at most one firing per 20 ms
}

/* A relative timer is due its whole interval after it was added, to the
 * microsecond. Added late in a millisecond and waited on just before its
 * interval is over, it must not fire yet: a due time kept in whole
 * milliseconds would have come already. */
TEST_F(EventTimers, RelativeTimerNeverFiresEarly)
{
    constexpr int kIntervalMs = 20;
    for (int round = 0; round < 5; round++) {
        int64_t added = realtime_us();
        while (added % 1000 < 900)
            added = realtime_us();
        int64_t fired = 0;
        ASSERT_EQ(ev__add(EV_REL_TIME, kIntervalMs, &fired, note_time, "t", &err_), 1);
        while (realtime_us() < added + kIntervalMs * 1000 - 500) {
        }
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        EXPECT_GE(fired - added, kIntervalMs * 1000) << "round " << round;
        ASSERT_EQ(ev__delete(EV_REL_TIME, kIntervalMs, &fired, &err_), 1);
    }
}

double g_nested_cpu = -1;
void reader_waiting_for_timer(int, int, void *, int *err)
{
    const double before = thread_cpu_seconds();
    ev__wait(err);
    g_nested_cpu = thread_cpu_seconds() - before;
}

/* The descriptor of a running read callback stays readable (nothing reads
 * it): a nested wait blocks until its timer instead of waking for that
 * descriptor over and over. */
TEST_F(EventTimers, NestedWaitBlocksWhileTheRunningDescriptorStaysReady)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(ev__add(EV_READ, fds[0], timer_handle(1), reader_waiting_for_timer, "pipe", &err_),
              1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 300, timer_handle(2), count, "timer", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    EXPECT_EQ(g_fired, 1);
    EXPECT_GE(g_nested_cpu, 0);
    EXPECT_LT(g_nested_cpu, 0.15);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(EventTimers, AbsoluteTimeInThePastFiresAtOnceAndDeletionStopsIt)
{
    ASSERT_EQ(ev__add(EV_ABS_TIME, 1000, timer_handle(1), count, "past", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_fired, 1);
    ASSERT_EQ(ev__delete(EV_ABS_TIME, 1000, timer_handle(1), &err_), 1);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
}

TEST_F(EventTimers, RefreshOfAnUnknownTimerFails)
{
    ASSERT_EQ(ev__add(EV_REL_TIME, 1000, timer_handle(1), count, "t", &err_), 1);
    EXPECT_EQ(ev__refresh_timer(1000, 500, timer_handle(2), &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NOT_FOUND);
    EXPECT_EQ(ev__refresh_timer(999, 500, timer_handle(1), &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NOT_FOUND);
}

TEST_F(EventTimers, CheckReturnsAfterAboutOneSecondWhenNothingHappens)
{
    int obj = -1;
    ASSERT_EQ(ev__create_event_object(EV_MANUAL_RESET, EV_NOT_SIGNALLED, &obj, &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, timer_handle(1), count, "quiet", &err_), 1);
    auto start = Clock::now();
    ev__check(&err_);
    EXPECT_EQ(err_, 0);
    EXPECT_EQ(g_fired, 0);
    EXPECT_GE(seconds_since(start), 0.9);
    ev__close_event_object(obj, &err_);
}

/* Without a free descriptor the interval timer cannot be made: ev__init
 * reports that and leaves the module uninitialised; a later init works. */
TEST(EventInit, FailsWithAnErrorCodeWhenTheTimerCannotBeMade)
{
    er__init();
    char *text = nullptr;
    size_t size = 0;
    FILE *messages = open_memstream(&text, &size);
    ASSERT_NE(messages, nullptr);
    er__printf_init(messages, 0, nullptr);

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int result = ev__init();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    fflush(messages);
    EXPECT_EQ(result, ER_SYSTEM_BASE + EMFILE);
    EXPECT_NE(std::string(text).find("ev__init) failed to create timer - "), std::string::npos)
        << text;
    er__printf_init(stderr, 0, nullptr);
    fclose(messages);
    free(text);

    int err = 0;
    EXPECT_EQ(ev__add(EV_ABS_TIME, 1, timer_handle(1), nullptr, "t", &err), 0);
    EXPECT_NE(err, 0);
    ASSERT_EQ(ev__init(), EV_VERSION);
    EXPECT_EQ(ev__wait(&err), 0);
    EXPECT_EQ(err, EV_ERR_NO_EVENTS);
    ev__term();
    er__term();
}

} // namespace
