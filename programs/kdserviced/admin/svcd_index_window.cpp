// The daily window in which index cleanups run, from the index policy's
// earliest and latest cleanup times of day.
#include <ctime>

#include "core/config/configuration.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// The time seconds after the local midnight of day_of (days later).
time_t local_at(const tm &day_of, int seconds, int days = 0)
{
    tm t = day_of;
    t.tm_hour = 0;
    t.tm_min = 0;
    t.tm_sec = seconds;
    t.tm_mday += days;
    t.tm_isdst = -1;
    return mktime(&t);
}

} // namespace

bool cleanup_window(time_t now, int start, int end, time_t *next_check)
{
    *next_check = 0;
    if (start < 0 || end < 0 || start == end) return false;
    tm today{};
    localtime_r(&now, &today);
    int t = today.tm_hour * 3600 + today.tm_min * 60 + today.tm_sec;
    bool inside = false;
    if (start < end) {
        inside = start <= t && t <= end;
        if (inside)
            *next_check = local_at(today, end + 1);
        else
            *next_check = local_at(today, start, t < start ? 0 : 1);
        return inside;
    }
    // The window spans midnight.
    inside = t >= start || t <= end;
    if (inside) {
        *next_check = local_at(today, end);
        if (*next_check < now) *next_check = local_at(today, end, 1);
    } else {
        *next_check = local_at(today, start);
    }
    return inside;
}

void update_cleanup_window(time_t now)
{
    IndexQueue &q = index_queue();
    if (now == 0) now = index_seams().now();
    const auto *index = static_cast<const cvcf_index_record *>(daemon().policy[CVCF_CLASS_INDEX]);
    int start = index != nullptr ? index->earliest_index_cleanup_time : -1;
    int end = index != nullptr ? index->latest_index_cleanup_time : -1;
    bool inside = cleanup_window(now, start, end, &q.next_window_check);
    if (inside != q.window_inside) {
        q.window_inside = inside;
        q.window_changed = true;
        daemon().may_wait = false;
    }
}

} // namespace kd::svc
