// Sixteen per-thread measurement timers over wall-clock and thread CPU time.
#include "platform/diagnostics/measurement_timers.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/internal/error_return.h"
#include "platform/errors/errors.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

namespace
{

const er_table_row kErrorTable[] = {TMR_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct Span {
    long sec;
    long usec;
};

// One reading of the three clocks. A timer keeps the reading of its last start, and stopping adds
// the difference to a later one.
struct Snapshot {
    Span wall;
    Span user;
    Span system;
};

struct Timer {
    int transitions;
    const char *name;
    Span elapsed;
    Span user;
    Span system;
    Snapshot start;
};

// Bit n of running is set while timers[n] runs. Only then does that timer's start reading matter;
// its totals exclude the current run until it stops.
struct State {
    Timer timers[TMR_COUNT] = {};
    int running = 0;
};

using TmrModule = kd::Module<State, TLS_CONSUMER_TMR, TMR_VERSION>;

State *state()
{
    return TmrModule::state();
}

using kd::set_err;

int take_snapshot(Snapshot *s)
{
    struct rusage ru;
    // Read before *s is touched, so on failure the caller gets the errno-based code and no
    // half-filled snapshot.
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return ER_SYSTEM_BASE + errno;
    int sec = 0, usec = 0;
    ti__now_usec(&sec, &usec);
    s->wall = {sec, usec};
    s->user = {static_cast<long>(ru.ru_utime.tv_sec), static_cast<long>(ru.ru_utime.tv_usec)};
    s->system = {static_cast<long>(ru.ru_stime.tv_sec), static_cast<long>(ru.ru_stime.tv_usec)};
    return 0;
}

// Computes total + now - then, with usec brought back into 0 to 999999. For total 0.2, now 5.1 and
// then 3.9, the raw result is 2 sec and -600000 usec; one borrow makes it 1 sec and 400000 usec,
// that is 1.4.
void add_diff(Span &total, const Span &now, const Span &then)
{
    long sec = total.sec + now.sec - then.sec;
    long usec = total.usec + now.usec - then.usec;
    while (usec < 0) {
        usec += 1000000;
        --sec;
    }
    sec += usec / 1000000;
    usec %= 1000000;
    total = {sec, usec};
}

double seconds(const Span &s)
{
    return static_cast<double>(s.sec) + static_cast<double>(s.usec) / 1e6;
}

// Counting transitions too lists a timer that was started but whose times are still zero.
bool has_values(const Timer &t)
{
    return t.transitions || t.elapsed.sec || t.elapsed.usec || t.user.sec || t.user.usec ||
           t.system.sec || t.system.usec;
}

// Cuts to milliseconds without rounding: 1 sec and 999999 usec shows as 1.999. The result is 10
// characters wide for up to six digits of seconds, matching the table's columns.
void show(char *buf, size_t size, const Span &s)
{
    snprintf(buf, size, "%6ld.%03ld", s.sec, s.usec / 1000);
}

} // namespace

int tmr__init(void)
{
    return TmrModule::init([](State &) {
        ti__init();
        er__init();
        tio__init();
        er__register("zid.tmr", "ZID timer services manager", kErrorTable);
    });
}

void tmr__term(void)
{
    // Terminates the modules in the reverse of the order in which tmr__init starts them.
    TmrModule::term([](State &) {
        tio__term();
        er__term();
        ti__term();
    });
}

int tmr__set(int n, int on, int *err)
{
    State *st = state();
    // The range check must come before TMR_BIT, as shifting by a negative count is undefined.
    if (n < 0 || n >= TMR_COUNT || !st) return set_err(err, TMR_ERR_BAD_TIMER);
    int bit = TMR_BIT(n);
    if (on && (st->running & bit)) return set_err(err, TMR_ERR_RUNNING);
    if (!on && !(st->running & bit)) return set_err(err, TMR_ERR_NOT_RUNNING);
    return tmr__update(on ? st->running | bit : st->running & ~bit, err);
}

int tmr__update(int mask, int *err)
{
    State *st = state();
    if (!st) return set_err(err, TMR_ERR_BAD_TIMER);
    // Drops bits that belong to no timer, so they can neither enter the running set nor make an
    // unchanged mask look different.
    mask &= TMR_ALL;
    if (mask == st->running) return set_err(err, 0);
    Snapshot now;
    // One snapshot serves all timers, so those switched in the same call share the same instant.
    // It is taken before any timer changes, which leaves the state intact on failure.
    if (int e = take_snapshot(&now)) return set_err(err, e);
    for (int i = 0; i < TMR_COUNT; ++i) {
        int bit = TMR_BIT(i);
        Timer &t = st->timers[i];
        // Timers whose bit is the same in both masks are left alone. With 0 and 1 running and a
        // mask of 1 and 2, timer 0 stops, timer 2 starts and timer 1 keeps its old start.
        if ((mask & bit) && !(st->running & bit)) {
            t.start = now;
            ++t.transitions;
        } else if (!(mask & bit) && (st->running & bit)) {
            add_diff(t.elapsed, now.wall, t.start.wall);
            add_diff(t.user, now.user, t.start.user);
            add_diff(t.system, now.system, t.start.system);
        }
    }
    st->running = mask;
    return set_err(err, 0);
}

int tmr__get(int n, double *elapsed, double *user, double *system, int *err)
{
    State *st = state();
    if (n < 0 || n >= TMR_COUNT || !st) return set_err(err, TMR_ERR_BAD_TIMER);
    int was = st->running;
    // Stopping every timer moves the current runs into the totals, which are all that is read
    // below. With nothing running, no clock is read.
    if (was && !tmr__update(0, err)) return 0;
    const Timer &t = st->timers[n];
    if (elapsed) *elapsed = seconds(t.elapsed);
    if (user) *user = seconds(t.user);
    if (system) *system = seconds(t.system);
    if (was && !tmr__update(was, err)) return 0;
    return set_err(err, 0);
}

int tmr__reset(int mask, int *err)
{
    State *st = state();
    if (st) {
        for (int i = 0; i < TMR_COUNT; ++i) {
            if (!(mask & TMR_BIT(i))) continue;
            Timer &t = st->timers[i];
            // The name is saved around the reset because assigning a fresh Timer would clear it
            // too.
            const char *name = t.name;
            t = Timer{};
            t.name = name;
        }
        // Applies to all timers, not just those in mask: one outside it keeps its totals but has
        // to be started again.
        st->running = 0;
    }
    return set_err(err, 0);
}

int tmr__set_name(int n, const char *name, int *err)
{
    State *st = state();
    if (n < 0 || n >= TMR_COUNT || !st) return set_err(err, TMR_ERR_BAD_TIMER);
    // The caller's string must stay valid as long as tmr__dump may print it. Null is shown as an
    // empty name.
    st->timers[n].name = name;
    return set_err(err, 0);
}

int tmr__dump(int level)
{
    State *st = state();
    if (!st) return 0;
    // Kept for the "now?" column and the restart, as running is 0 while the rows are printed.
    int was = st->running;
    int e = 0;
    if (!tmr__update(0, &e)) {
        tio__printf(7, "(tmr__dump) can't shut off timers - %s\n", er__get_error(e));
        return 0;
    }
    bool header = false;
    for (int i = 0; i < TMR_COUNT; ++i) {
        const Timer &t = st->timers[i];
        if (!has_values(t)) continue;
        if (!header) {
            tio__printf(level, "Tmr Run  Elapsed     System       User      Total  "
                               "Xitions  Timer\n");
            tio__printf(level,
                        " #  now?    Time   CPU Time   CPU Time   CPU Time  to 'on'  Name\n");
            header = true;
        }
        Span total{t.system.sec + t.user.sec, t.system.usec + t.user.usec};
        // Both parts are below one second in usec, so one carry is enough: 0.7 and 0.6 give 1.3.
        total.sec += total.usec / 1000000;
        total.usec %= 1000000;
        char el[32], sy[32], us[32], to[32];
        show(el, sizeof(el), t.elapsed);
        show(sy, sizeof(sy), t.system);
        show(us, sizeof(us), t.user);
        show(to, sizeof(to), total);
        // The count is printed before the restart below, so it leaves out the transition that this
        // dump itself causes.
        tio__printf(level, "%2d. %1s %10s %10s %10s %10s %8d  %s\n", i,
                    (was & TMR_BIT(i)) ? "y" : "", el, sy, us, to, t.transitions,
                    t.name ? t.name : "");
    }
    if (!header) tio__printf(level, "all timers have zero values\n");
    if (!tmr__update(was, &e)) {
        tio__printf(7, "(tmr__dump) can't restart timers - %s", er__get_error(e));
        return 0;
    }
    return 1;
}
