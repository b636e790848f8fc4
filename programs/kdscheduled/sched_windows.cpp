// The backup and duplication windows, the midnight timer and the Tervane
// restore delay: one-shot timers that set the main loop's work flags, and
// the evaluation that arms each window's next transition of today.
//
// Each timer keeps its due time on the scheduler's clock, and every pass
// of the main loop runs those that have come: the event manager looks at
// its absolute timers only when its own interval timer, armed on the
// monotonic clock, expires, so a wall clock stepped forward would leave a
// due timer waiting there while requests are served. The event timer
// still wakes an idle loop at the due time.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/jobs/job_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/time/time_calendar.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

constexpr int kDay = 86400;

// One armed one-shot timer: its tag is the event's identity.
struct Timer {
    char tag = 0;
    int at = 0;  // the real due time; 0 when not armed
    int due = 0; // the same on the scheduler's clock
    ev_callback fired = nullptr;
};

struct Window {
    const char *name;       // "backup", "duplication"
    const char *eval_tag;   // "rbw", "rdw"
    const char *set_tag;    // "sbw", "sdw"
    const char *timer_text; // the event's description
    int flag;
    int (*today)(int, cvu_num_list **, int *);
    void (*set)(int open);
    bool open = false;
    Timer timer;
};

Window backup{"backup",
              "rbw",
              "sbw",
              "backup window transition timer",
              SCH_W_BACKUP_WINDOW,
              qsk__bw_today,
              sch__set_backup_window,
              false,
              Timer{}};
Window dup{"duplication",
           "rdw",
           "sdw",
           "duplication window transition timer",
           SCH_W_DUP_WINDOW,
           qsk__dw_today,
           sch__set_dup_window,
           false,
           Timer{}};
Timer midnight, restore_delay;

constexpr long long kNs = 1000000000;

long long real_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * kNs + ts.tv_nsec;
}

// The clock of the test hook: KDSCHEDULED_TEST_NOW (seconds since 1970)
// is the scheduler's time at its first reading, and the clock runs on from
// there. Kept to the nanosecond: an offset in whole seconds, taken late in
// a second, would start the clock up to a second past the time asked for.
long long &clock_offset_ns()
{
    static long long offset = [] {
        const char *v = std::getenv("KDSCHEDULED_TEST_NOW");
        long long at = v != nullptr ? std::atoll(v) : 0;
        return at > 0 ? at * kNs - real_ns() : 0;
    }();
    return offset;
}

// The real second at which the scheduler's clock reads scheduler_time
// (rounded up: a timer must not fire before its time on that clock).
int real_time_of(int scheduler_time)
{
    long long off = clock_offset_ns();
    if (off == 0) return scheduler_time;
    long long r = static_cast<long long>(scheduler_time) * kNs - off;
    long long s = r / kNs;
    return static_cast<int>(r % kNs > 0 ? s + 1 : s);
}

int day_start(int local)
{
    return local - ((local % kDay) + kDay) % kDay;
}

void disarm(Timer *t)
{
    if (t->at == 0) return;
    int err = 0;
    ev__delete(EV_ABS_TIME, t->at, &t->tag, &err);
    t->at = 0;
}

bool arm(Timer *t, int scheduler_time, ev_callback fired, const char *text, int *err)
{
    disarm(t);
    int real = real_time_of(scheduler_time);
    if (!ev__add(EV_ABS_TIME, real, &t->tag, fired, text, err)) return false;
    t->at = real;
    t->due = scheduler_time;
    t->fired = fired;
    return true;
}

// Fires the timer when its time has come on the scheduler's clock, as the
// event manager would.
void run_if_due(Timer *t, int now)
{
    if (t->at == 0 || now < t->due) return;
    int err = 0;
    t->fired(EV_ABS_TIME, t->at, &t->tag, &err);
}

Window *window_of(void *handle)
{
    if (handle == &backup.timer.tag) return &backup;
    if (handle == &dup.timer.tag) return &dup;
    return nullptr;
}

void window_fired(int, int, void *handle, int *err)
{
    *err = 0;
    Window *w = window_of(handle);
    if (w == nullptr) return;
    disarm(&w->timer);
    sch__flag(w->flag);
}

void midnight_fired(int, int, void *, int *err)
{
    *err = 0;
    disarm(&midnight);
    sch__arm_midnight();
    qsm__sked_bs();
    sch__arm_summary_timer();
    sch__flag(SCH_W_REKEY | SCH_W_BACKUP_WINDOW | SCH_W_DUP_WINDOW);
}

void restore_delay_fired(int, int, void *, int *err)
{
    *err = 0;
    disarm(&restore_delay);
    sch__flag(SCH_W_TRVQ);
}

void set_window(Window *w, bool open)
{
    if (w->open == open) {
        dmn__log(0, SCH_DEBUG2, 0, "(%s) %s window already %s", w->set_tag, w->name,
                 open ? "open" : "closed");
        return;
    }
    w->open = open;
    dmn__log(0, SCH_WARN, 0, "the %s window has %s", w->name, open ? "opened" : "closed");
    if (open) sch__flag(SCH_W_WAITQ | SCH_W_DISPATCH);
}

void evaluate(Window *w)
{
    disarm(&w->timer);
    int now = sch__now();
    int local = ti__utc_to_local(now);
    int day = day_start(local);
    int tod = local - day;
    cvu_num_list *list = nullptr;
    int err = 0;
    if (!w->today(day, &list, &err)) {
        // Rather all backups run than none because of a bad window.
        dmn__log(0, SCH_ERROR, err, "(%s) can't process today's %s windows", w->set_tag, w->name);
        cvu__free_num_list(&list);
        w->set(1);
        return;
    }
    if (list == nullptr || list->count == 0) {
        dmn__log(0, SCH_WARN, 0, "no %s window is selected for today", w->name);
        cvu__free_num_list(&list);
        w->set(0);
        return;
    }
    bool open = false;
    int next = kDay;
    for (int i = 0; i + 1 < list->count; i += 2)
        if (tod >= list->values[i] && tod < list->values[i + 1]) open = true;
    for (int i = 0; i < list->count; ++i)
        if (list->values[i] > tod && list->values[i] < next) next = list->values[i];
    cvu__free_num_list(&list);
    w->set(open);
    if (next >= kDay) {
        dmn__log(0, SCH_DEBUG2, 0, "(%s) no more %s window transitions today", w->eval_tag,
                 w->name);
        return;
    }
    if (!arm(&w->timer, ti__local_to_utc(day + next), window_fired, w->timer_text, &err)) {
        dmn__log(0, SCH_ERROR, err, "(%s) can't add %s window timer event", w->eval_tag, w->name);
        return;
    }
    dmn__log(0, SCH_DEBUG2, 0, "(%s) next %s window transition at %02d:%02d:%02d", w->eval_tag,
             w->name, next / 3600, next / 60 % 60, next % 60);
}

} // namespace

void kd::sch::run_due_timers()
{
    const int now = sch__now();
    for (Timer *t : {&backup.timer, &dup.timer, &midnight, &restore_delay})
        run_if_due(t, now);
}

int sch__now(void)
{
    long long off = clock_offset_ns();
    if (off == 0) return static_cast<int>(time(nullptr));
    return static_cast<int>((real_ns() + off) / kNs);
}

void sch__eval_backup_window(void)
{
    evaluate(&backup);
}

void sch__eval_dup_window(void)
{
    evaluate(&dup);
}

void sch__set_backup_window(int open)
{
    set_window(&backup, open != 0);
}

void sch__set_dup_window(int open)
{
    set_window(&dup, open != 0);
}

int sch__backup_window_open(void)
{
    return backup.open ? 1 : 0;
}

int sch__dup_window_open(void)
{
    return dup.open ? 1 : 0;
}

void sch__arm_midnight(void)
{
    int err = 0;
    int next = ti__local_to_utc(day_start(ti__utc_to_local(sch__now())) + kDay);
    if (!arm(&midnight, next, midnight_fired, "midnight timer", &err))
        dmn__log(0, SCH_ERROR, err, "(rm) can't add midnight timer event");
}

void sch__arm_restore_delay(void)
{
    int delay = kd::sch::sched().restore_delay;
    if (delay <= 0) {
        sch__flag(SCH_W_TRVQ);
        return;
    }
    kd::sch::sched().work &= ~SCH_W_TRVQ;
    int err = 0;
    if (!arm(&restore_delay, sch__now() + delay, restore_delay_fired, "restore delay", &err))
        dmn__log(0, SCH_ERROR, err, "(rm) can't add tervane restore delay timer event");
}
