// The watchdog timer and the timezone reset timer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/config/configuration.h"
#include "platform/events/event_manager.h"
#include "platform/logs/log_files.h"
#include "platform/time/time_calendar.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace
{

// The first tick comes early; the watchdog interval follows.
constexpr int kFirstTickMs = 10000;
constexpr int kDefaultResetHhmm = 200;
// Without the logs policy the prune is tried again this much later.
constexpr int kPruneRetryS = 300;
// A handle of the frame's own for its timers, so that no other
// registration of the same interval is taken for them.
char watchdog_tag, tz_tag;

// Prunes the log to the retain time of the logs policy; the prune sets the
// next time.
void prune_log(time_t now)
{
    auto &f = frame();
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_LOGS, 0, &record, &err) || record == nullptr) {
        dmn__log(0, f.rec.levels.error, err, "trouble pruning log file");
        f.next_log_prune = now + kPruneRetryS;
        return;
    }
    const cvu_duration &keep = static_cast<cvcf_logs_record *>(record)->log_retain_time;
    if (keep.unit == CVU_UNIT_DISABLED) {
        f.next_log_prune = 0;
        return;
    }
    int next = 0;
    if (log__prune(f.log_handle, keep.unit, keep.count, &next, &err))
        dmn__log(0, f.rec.levels.debug1, 0, "pruned log file");
    else
        dmn__log(0, f.rec.levels.error, err, "trouble pruning log file");
    f.next_log_prune = next != 0 ? next : now + kPruneRetryS;
}

void time_func(int kind, int value, void *handle, int *err)
{
    auto &f = frame();
    *err = 0;
    (void)kind;
    (void)value;
    (void)handle;
    time_t now = time(nullptr);
    if (f.rec.tick != nullptr) f.rec.tick(now);
    if (f.next_log_prune != 0 && now >= f.next_log_prune) prune_log(now);
    int e = 0;
    if (!ev__delete(EV_REL_TIME, f.watchdog_now_ms, &watchdog_tag, &e) ||
        !ev__add(EV_REL_TIME, f.watchdog_ms, &watchdog_tag, time_func, "watchdog timer", &e)) {
        dmn__log(0, f.rec.levels.error, e, "can't refresh watchdog timer");
        return;
    }
    f.watchdog_now_ms = f.watchdog_ms;
}

void tz_fired(int, int, void *, int *err)
{
    *err = 0;
    int e = 0;
    ev__delete(EV_ABS_TIME, static_cast<int>(frame().tz_reset_at), &tz_tag, &e);
    kd::dmn::arm_tz_timer(false);
}

} // namespace

namespace kd::dmn
{

void start_watchdog()
{
    auto &f = frame();
    int err = 0;
    // A watchdog shorter than the early first tick keeps its own pace.
    f.watchdog_now_ms = std::min(kFirstTickMs, f.watchdog_ms);
    if (!ev__add(EV_REL_TIME, f.watchdog_now_ms, &watchdog_tag, time_func, "watchdog timer", &err))
        dmn__log(DMN_FATAL, f.rec.levels.fatal, err, "ev__add trouble with watchdog timer");
}

// The console's wdog word: false when the old timer could not go or the new
// one not come.
bool set_watchdog(int ms)
{
    auto &f = frame();
    int err = 0;
    if (!ev__delete(EV_REL_TIME, f.watchdog_now_ms, &watchdog_tag, &err)) {
        dmn__log(0, f.rec.levels.console, 0, "can't delete old watchdog timer, %X",
                 static_cast<unsigned>(err));
        return false;
    }
    if (!ev__add(EV_REL_TIME, ms, &watchdog_tag, time_func, "watchdog timer", &err)) {
        dmn__log(0, f.rec.levels.console, 0, "can't add new watchdog timer, %X",
                 static_cast<unsigned>(err));
        return false;
    }
    f.watchdog_ms = f.watchdog_now_ms = ms;
    return true;
}

void arm_tz_timer(bool at_start)
{
    auto &f = frame();
    (void)at_start;
    char before[64] = "", after[64] = "";
    tzset();
    std::strncpy(before, tzname[0] != nullptr ? tzname[0] : "", sizeof before - 1);
    ti__reinit_tz_info();
    std::strncpy(after, tzname[0] != nullptr ? tzname[0] : "", sizeof after - 1);
    if (std::strcmp(before, after) != 0)
        dmn__log(0, f.rec.levels.note, 0, "Note: the timezone has changed from %s to %s", before,
                 after);
    int hhmm = dmn__tz_reset_hhmm(std::getenv("CVTZTIME"));
    f.tz_reset_at = dmn__next_tz_reset(time(nullptr), hhmm);
    int err = 0;
    if (!ev__add(EV_ABS_TIME, static_cast<int>(f.tz_reset_at), &tz_tag, tz_fired,
                 "timezone reset timer", &err))
        dmn__log(0, f.rec.levels.error, err, "(rt) can't add timezone reset event");
}

} // namespace kd::dmn

void dmn__set_log_prune(time_t at)
{
    frame().next_log_prune = at;
}

int dmn__tz_reset_hhmm(const char *value)
{
    if (value == nullptr || *value == '\0' || std::strlen(value) > 4) return kDefaultResetHhmm;
    for (const char *p = value; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return kDefaultResetHhmm;
    int v = std::atoi(value);
    if (v > 2359 || v % 100 > 59) return kDefaultResetHhmm;
    return v;
}

time_t dmn__next_tz_reset(time_t now, int hhmm)
{
    tm local{};
    localtime_r(&now, &local);
    int hour = hhmm / 100, minute = hhmm % 100;
    bool today = local.tm_hour < hour || (local.tm_hour == hour && local.tm_min < minute);
    tm at = local;
    at.tm_hour = hour;
    at.tm_min = minute;
    at.tm_sec = 0;
    at.tm_isdst = -1;
    if (!today) at.tm_mday += 1;
    return mktime(&at);
}

int dmn__set_watchdog(int ms)
{
    auto &f = kd::dmn::frame();
    if (ms <= 0) return 0;
    if (ms == f.watchdog_ms && ms == f.watchdog_now_ms) return 1;
    return kd::dmn::set_watchdog(ms) ? 1 : 0;
}

int dmn__log_handle(void)
{
    return kd::dmn::frame().log_handle;
}
