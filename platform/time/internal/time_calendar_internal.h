/* Calendar arithmetic shared by the files of the time module. Seconds are
 * carried in 64 bits here so that a caller can tell a date that does not fit
 * the 32-bit time from one that does. */
#ifndef KD_PLATFORM_TIME_CALENDAR_INTERNAL_H
#define KD_PLATFORM_TIME_CALENDAR_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstdint>

namespace kd::ti
{

inline constexpr int64_t kSecondsPerDay = 86400;

/* The four-year rule of the 32-bit calendar (exact from 1901 to 2099). */
constexpr bool leap_year(int64_t year)
{
    return year % 4 == 0;
}

int month_length(int64_t year, int month);

/* Seconds since 1970 of a date and time; the day, hour, minute and second
 * run over as they are. The caller has checked year >= 1970 and month 1-12. */
int64_t to_seconds(int64_t year, int month, int64_t day, int64_t hour, int64_t minute,
                   int64_t second);

/* The UTC time of a local time under the zone's rules for that date: a
 * repeated local time gives its first occurrence, and a skipped one is read
 * with the offset in force before the change. */
int64_t local_to_utc(int64_t local);

/* Whether a 64-bit count fits the signed 32-bit time. */
constexpr bool fits_time(int64_t s)
{
    return s >= INT32_MIN && s <= INT32_MAX;
}

} // namespace kd::ti

#endif
