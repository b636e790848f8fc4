/* Event manager: printing the event database. */
#include <time.h>

#include <cstdint>

#include "platform/text/bounded_strings.h"
#include "platform/events/internal/event_manager_internal.h"

namespace kd::ev
{

namespace
{

// Prints the registration list as text, one line at a time, through the caller's output function.
// ev__dump reads the clock once and passes that moment down, so the remaining times on all lines
// refer to the same instant. registration_line picks a layout by kind and leaves the time left to
// timer_remark. One buffer serves every formatted line, so the output function must be finished
// with the text when it returns.
constexpr int kLineSize = 1024;

// gmtime_r fills the local struct instead of a static one shared by the process, so two results
// can be held at once.
struct tm utc(time_t t)
{
    struct tm out = {};
    gmtime_r(&t, &out);
    return out;
}

void timer_remark(const Registration &r, int32_t sec, int32_t usec, char *buf, int size)
{
    // The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits
    // beyond about 35 minutes. Due 105.250000 at 100.500000 gives 5000000 - 250000 = 4750000,
    // printed as "in 4.750 secs"; exactly 0 already counts as expired.
    int64_t left_us = (static_cast<int64_t>(r.due_sec) - sec) * 1000000 + (r.due_usec - usec);
    if (left_us > 0)
        sninsertf(buf, size, 0, "in %d.%03d secs", static_cast<int>(left_us / 1000000),
                  static_cast<int>((left_us % 1000000) / 1000));
    else
        sninsertf(buf, size, 0, "EXPIRED %d secs ago", static_cast<int>(-left_us / 1000000));
}

/* The event column of a registration that waits on a descriptor. */
const char *descriptor_label(int kind)
{
    switch (kind) {
    case EV_READ: return "read";
    case EV_WRITE: return "write";
    case EV_SOCK_READ: return "sck rd";
    default: return "sck wrt";
    }
}

void registration_line(const Registration &r, int32_t sec, int32_t usec, char *line)
{
    const char mark = r.active ? '*' : ' ';
    const unsigned long handle = reinterpret_cast<unsigned long>(r.handle);
    // A null description must not reach %s, so a fixed text stands in for it.
    const char *desc = r.description != nullptr ? r.description : "(null)";
    char remark[64];
    switch (r.kind) {
    case EV_READ:
    case EV_WRITE:
    case EV_SOCK_READ:
    case EV_SOCK_WRITE:
        sninsertf(line, kLineSize, 0, "  %c %-7s fd%4d        %10lX   %s\n", mark,
                  descriptor_label(r.kind), r.value, handle, desc);
        break;
    case EV_EVENT:
        sninsertf(line, kLineSize, 0, "    event   0x%4x        %10lX   %s\n", r.value, handle,
                  desc);
        break;
    case EV_CHILD:
        sninsertf(line, kLineSize, 0, "    child pid %5d       %10lX   %s\n", r.value, handle,
                  desc);
        break;
    case EV_FILE:
        sninsertf(line, kLineSize, 0, "  file event 0x%4x       %10lX   %s\n", r.value, handle,
                  desc);
        break;
    // The value is an interval in milliseconds: 2500 prints as +2.500. The remark goes by the due
    // time, not the refire time, so a timer that fired and was not re-armed reads EXPIRED although
    // it will fire again.
    case EV_REL_TIME: {
        timer_remark(r, sec, usec, remark, sizeof remark);
        struct tm due = utc(r.due_sec);
        sninsertf(line, kLineSize, 0,
                  "    time    +%4d.%03d     %10lX   %s (at %02d.%02d:%02d:%02d.%03d; %s)\n",
                  r.value / 1000, r.value % 1000, handle, desc, due.tm_mday, due.tm_hour,
                  due.tm_min, due.tm_sec, r.due_usec / 1000, remark);
        break;
    }
    case EV_ABS_TIME: {
        timer_remark(r, sec, usec, remark, sizeof remark);
        struct tm due = utc(r.due_sec);
        // tm_mon counts from 0, hence the + 1.
        sninsertf(line, kLineSize, 0, "    time    %02d/%02d.%02d:%02d:%02d%10lX   %s (%s)\n",
                  due.tm_mon + 1, due.tm_mday, due.tm_hour, due.tm_min, due.tm_sec, handle, desc,
                  remark);
        break;
    }
    default:
        // Without this an unknown kind would print the text left in the shared buffer by the line
        // before.
        line[0] = '\0';
        break;
    }
}

} // namespace

} // namespace kd::ev

using namespace kd::ev;

extern "C" {

FSP_API void ev__dump(ev_output output, void *data)
{
    State *s = state();
    char line[kLineSize];
    // A missing state and an empty list give the same message.
    if (s == nullptr || s->count == 0) {
        output(data, "Event database is empty.\n");
        return;
    }
    int32_t sec, usec;
    now(&sec, &usec);
    struct tm t = utc(sec);
    sninsertf(line, kLineSize, 0,
              "Event database at %02d.%02d:%02d:%02d UTC contains %d event%s with space for %d\n",
              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, s->count, s->count == 1 ? "" : "s",
              s->capacity);
    output(data, line);
    sninsertf(line, kLineSize, 0, "%d kid%s%s, %d timer%s, interval timer is %svalid now\n",
              s->child_count, s->child_count == 1 ? "" : "s", "", s->timer_count,
              s->timer_count == 1 ? "" : "s", s->timer_valid ? "" : "not ");
    output(data, line);
    output(data, "    Event   Value             Handle   Description\n");
    bool any_active = false;
    for (int i = 0; i < s->count; i++) {
        const Registration &r = s->list[i];
        if (r.active) any_active = true;
        registration_line(r, sec, usec, line);
        output(data, line);
    }
    // The legend follows the list because only the loop shows whether a callback is running.
    if (any_active) output(data, "A \"*\" denotes that a callback is active now for that event\n");
}

FSP_API void ev__dump_trace(ev_output output, void *data)
{
    output(data, "Event tracing is disabled.\n");
}

} // extern "C"
