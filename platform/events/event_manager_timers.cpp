/* Event manager: timers (kinds 2 and 3) and the interval timer that wakes
 * the wait for the earliest of them. */
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"

namespace kd::ev
{

namespace
{

/* A timer that fired and was not re-armed stays due, but it fires again only
 * after this delay (its own interval, at least kMinRefireMs; one second for
 * an absolute time), so that a loop around ev__wait blocks between firings
 * instead of spinning. */
constexpr int kMinRefireMs = 10;
constexpr int kAbsoluteRefireMs = 1000;

int refire_delay_ms(const Registration &r)
{
    if (r.kind == EV_ABS_TIME) return kAbsoluteRefireMs;
    return r.value < kMinRefireMs ? kMinRefireMs : r.value;
}

/* The microseconds of now are kept: a due time rounded to the millisecond
 * would let a timer fire up to a millisecond early. */
void add_ms(int32_t sec, int32_t usec, int64_t ms, int32_t *out_sec, int32_t *out_usec)
{
    int64_t us = usec + ms * 1000;
    *out_sec = static_cast<int32_t>(sec + us / 1000000);
    *out_usec = static_cast<int32_t>(us % 1000000);
}

void effective_due(const Registration &r, int32_t *sec, int32_t *usec)
{
    if (r.refire_sec != 0) {
        *sec = r.refire_sec;
        *usec = r.refire_usec;
    } else {
        *sec = r.due_sec;
        *usec = r.due_usec;
    }
}

bool is_timer(const Registration &r)
{
    return r.kind == EV_ABS_TIME || r.kind == EV_REL_TIME;
}

bool has_come(int32_t due_sec, int32_t due_usec, int32_t sec, int32_t usec)
{
    return due_sec < sec || (due_sec == sec && due_usec <= usec);
}

} // namespace

void now(int32_t *sec, int32_t *usec)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = static_cast<int32_t>(ts.tv_sec);
    *usec = static_cast<int32_t>(ts.tv_nsec / 1000);
}

void set_due_in(Registration &r, int ms)
{
    int32_t sec, usec;
    now(&sec, &usec);
    add_ms(sec, usec, ms, &r.due_sec, &r.due_usec);
    r.refire_sec = 0;
    r.refire_usec = 0;
}

int arm_interval_timer(State &s, int *err)
{
    follow_fork(s);
    int32_t sec, usec;
    now(&sec, &usec);
    int best = -1;
    int32_t best_sec = 0, best_usec = 0;
    for (int i = s.count - 1; i >= 0; i--) {
        Registration &r = s.list[i];
        if (!is_timer(r)) continue;
        /* Due times far ahead of what their interval allows mean the clock was
         * set back: those timers are due now. */
        if (r.kind == EV_REL_TIME && r.due_sec > sec + r.value / 1000 + 5) {
            r.due_sec = sec;
            r.due_usec = usec;
            r.refire_sec = 0;
        }
        if (r.refire_sec != 0 && r.refire_sec > sec + refire_delay_ms(r) / 1000 + 5)
            r.refire_sec = 0;
        int32_t due_sec, due_usec;
        effective_due(r, &due_sec, &due_usec);
        if (best < 0 || due_sec < best_sec || (due_sec == best_sec && due_usec < best_usec)) {
            best = i;
            best_sec = due_sec;
            best_usec = due_usec;
        }
    }
    if (best < 0) return 1;
    if (has_come(best_sec, best_usec, sec, usec)) {
        s.timer_valid = false;
        s.timer_pass_due = true;
        s.any_pass_due = true;
        return 1;
    }
    /* Whole milliseconds, rounded up: a wake-up before the due time would run
     * an empty pass, and a zero setting would disarm the timer. */
    int64_t diff_us = (static_cast<int64_t>(best_sec) - sec) * 1000000 + (best_usec - usec);
    int64_t ms = (diff_us + 999) / 1000;
    struct itimerspec its = {};
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = (ms % 1000) * 1000000;
    if (timerfd_settime(s.timer.get(), 0, &its, nullptr) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    s.timer_valid = true;
    return 1;
}

int cancel_interval_timer(State &s, int *err)
{
    follow_fork(s);
    struct itimerspec its = {};
    if (timerfd_settime(s.timer.get(), 0, &its, nullptr) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    consume_timer(s);
    return 1;
}

void consume_timer(State &s)
{
    uint64_t ticks;
    while (read(s.timer.get(), &ticks, sizeof ticks) < 0 && errno == EINTR) {
    }
}

bool run_timer_pass(State &s, int *err)
{
    s.timer_valid = false;
    int32_t sec, usec;
    now(&sec, &usec);
    WalkBuffer walk(s.walks);
    for (int i = s.count - 1; i >= 0; i--) {
        if (is_timer(s.list[i])) walk.entries().push_back({i, s.list[i].serial});
    }
    for (const WalkEntry &e : walk.entries()) {
        int i = find_again(s, e.index, e.serial);
        if (i < 0) continue;
        Registration &r = s.list[i];
        int32_t due_sec, due_usec;
        effective_due(r, &due_sec, &due_usec);
        if (!has_come(due_sec, due_usec, sec, usec)) continue;
        add_ms(sec, usec, refire_delay_ms(r), &r.refire_sec, &r.refire_usec);
        if (r.callback != nullptr) {
            ev_callback callback = r.callback;
            callback(r.kind, r.value, r.handle, err);
            if (*err != 0) return true;
        }
    }
    return true;
}

} // namespace kd::ev

using namespace kd::ev;

extern "C" FSP_API int ev__refresh_timer(int value, int new_interval, void *handle, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    int index = find(*s, EV_REL_TIME, value, handle, false);
    if (index < 0) {
        *err = EV_ERR_NOT_FOUND;
        return 0;
    }
    Registration &r = s->list[index];
    r.value = new_interval;
    set_due_in(r, new_interval);
    s->timer_valid = false;
    return 1;
}
