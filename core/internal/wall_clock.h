// The current time as the scheduler's daily work reads it (summaries, the
// activity report), with a replacement that tests install to fix "now".
// Header only, never exported.
#ifndef KD_CORE_WALL_CLOCK_H
#define KD_CORE_WALL_CLOCK_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include "platform/time/time_calendar.h"

namespace kd
{

using ClockFn = int (*)();

// The replacement in force (null: the system's clock). One per process: a
// test sets it before the code it fixes the time for runs.
inline ClockFn &clock_replacement()
{
    static ClockFn fn = nullptr;
    return fn;
}

inline int wall_now()
{
    if (ClockFn fn = clock_replacement(); fn != nullptr) return fn();
    int seconds = 0, micro = 0;
    ti__now_usec(&seconds, &micro);
    return seconds;
}

// The local midnight that starts the local day of local time t.
inline int local_midnight(int local)
{
    int r = local % 86400;
    return local - (r < 0 ? r + 86400 : r);
}

// The weekday (0 Sunday) of local time t.
inline int local_weekday(int local)
{
    int day = local_midnight(local) / 86400;
    int w = (day + 4) % 7; // 1970-01-01 was a Thursday
    return w < 0 ? w + 7 : w;
}

} // namespace kd

#endif
