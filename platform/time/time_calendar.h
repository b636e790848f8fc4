/* Time and calendar (ti__).
 *
 * A time is a signed 32-bit count of seconds since 1970-01-01 00:00:00 UTC; a
 * local time is the same count shifted by the zone offset in force at that
 * date. TI_FOREVER (the largest value minus one day) stands for "never" or
 * "forever"; several operations clamp to it.
 *
 * The conversions between seconds and broken-down times count every year
 * divisible by 4 as a leap year (exact from 1970 to 2099); ti__julian_day uses
 * the full Gregorian rule.
 *
 * Weekdays are 0 to 6 with 0 = Sunday (1970-01-01 was a Thursday, 4). */
#ifndef KD_PLATFORM_TIME_CALENDAR_H
#define KD_PLATFORM_TIME_CALENDAR_H

#include <stdint.h>

#include "platform/common/export.h"

#define TI_FOREVER 2147397247

/* Duration units of ti__duration_to_seconds, ti__duration_in_range and
 * ti__adjust_time. */
enum ti_unit {
    TI_SECONDS = 1,
    TI_MINUTES = 2,
    TI_HOURS = 3,
    TI_DAYS = 4,
    TI_WEEKS = 5,
    TI_MONTHS = 6,
    TI_YEARS = 7,
    TI_FOREVER_UNIT = 8
};

/* Operations of ti__adjust_time. */
#define TI_ADD 1
#define TI_SUBTRACT 2

/* ti__str_to_utc modes: the order of a date's three numbers and the
 * defaults of what the text leaves out. */
#define TI_PARSE_MDY 0     /* month/day/year; missing seconds 0, date alone 00:00:00 */
#define TI_PARSE_MDY_END 1 /* month/day/year; missing seconds 59, date alone 23:59:59 */
#define TI_PARSE_YMD 2     /* year/month/day; missing seconds 0, date alone 00:00:00 */
#define TI_PARSE_YMD_END 3 /* year/month/day; missing seconds 59, date alone 23:59:59 */
/* Added to a ti__str_to_utc mode: the text is UTC rather than local time. */
#define TI_MODE_UTC 0x40000000

/* Broken-down time: full year (1970 on), month 1-12, day 1-31, hour 0-23. */
typedef struct ti_ymdhms {
    int16_t year;
    int16_t month;
    int16_t day;
    int16_t hour;
    int16_t minute;
    int16_t second;
} ti_ymdhms;

/* An amount of duration units. */
typedef struct ti_duration {
    int amount;
    int unit;
} ti_duration;

FSP_BEGIN_DECLS

/* Module init, counted per thread. Every init, nested ones too, re-reads
 * the time zone (ti__reinit_tz_info). Returns 20000. */
FSP_API int ti__init(void);
/* Module term: the last of the thread releases the module's state. */
FSP_API void ti__term(void);

/* Re-reads the local zone: its name, whether daylight saving is in force now
 * and the offset in force now. */
FSP_API void ti__reinit_tz_info(void);

/* Offset of local time from UTC in seconds (east positive) in force at the
 * last re-read, that is now; 0 before ti__init. The conversions of local
 * times (ti__utc_to_local, ti__local_to_utc, ti__str_to_utc) follow each
 * date's own zone rules instead, so for a date on the other side of a
 * daylight-saving change they differ from this offset by that change. */
FSP_API int ti__tz_delta(void);
/* Copies the zone name (at most 5 characters) into buf (6 bytes or more)
 * and returns buf; the empty text before ti__init. */
FSP_API char *ti__tz_name(char *buf);

/* The local time of UTC time t, with the offset the zone's rules give for
 * that date. */
FSP_API int ti__utc_to_local(int t);
/* The UTC time of local time t, with the zone's rules for that date. A local
 * time that occurs twice (the hour repeated when the clocks go back) gives
 * its first occurrence, the earlier UTC time; one that does not occur (the
 * hour skipped when the clocks go forward) is read with the offset in force
 * before the change, so it lands after the change (02:30 in a skipped
 * 02:00-03:00 is 03:30). */
FSP_API int ti__local_to_utc(int t);

/* The current time; the microseconds have millisecond resolution. */
FSP_API void ti__now_usec(int *seconds, int *microseconds);

/* Splits t (no zone applied) into out and returns the month. */
FSP_API int ti__sec_to_ymdhms(int t, ti_ymdhms *out);
/* Seconds of a broken-down time (no zone applied); day, hour, minute and
 * second run over into the next unit. A year before 1970, a month outside
 * 1-12 or a result beyond 32 bits gives 0 in *t and the result 0. */
FSP_API int ti__ymdhms_to_sec(const ti_ymdhms *in, int *t);
/* 1 when in is a valid date and time (hour 24 accepted), else 0. */
FSP_API int ti__ymdhms_valid(const ti_ymdhms *in);
/* Splits a second of the day (0-86399); seconds may be null. 0 when out of
 * range (the outputs are then 0). */
FSP_API int ti__sec_to_hms(int seconds_of_day, int *hours, int *minutes, int *seconds);

/* amount units in seconds (units 1-5); 0 for unit 0, -1 for unit 8, -2 for
 * any other unit. */
FSP_API int ti__duration_to_seconds(int amount, int unit);
/* 1 when the duration (units 1-5) lies within low..high inclusive; any other
 * unit counts as TI_FOREVER and is in range only when high is TI_FOREVER. */
FSP_API int ti__duration_in_range(const ti_duration *d, int low, int high);
/* Adds (op 1) or subtracts (op 2) amount units to t into *out. */
FSP_API int ti__adjust_time(int t, int op, int unit, int amount, int *out);
/* ti__cmp_nth_weekday: n standing for the last such weekday of the month. */
#define TI_NTH_LAST 6

/* Compares the date of t with the n-th (1-5; TI_NTH_LAST; 0 = any) weekday of
 * its month: -1 before, 0 on, 1 after, -2 for n or weekday outside 0-6. */
FSP_API int ti__cmp_nth_weekday(int t, int n, int weekday);

/* Parses "date", "date time" or "date.time" (date: m/d, m/d/y or y/m/d, a
 * missing year the current one;
 * time: h, h:m or h:m:s) and returns seconds since 1970, or -1. mode is one
 * of TI_PARSE_MDY, TI_PARSE_MDY_END, TI_PARSE_YMD and TI_PARSE_YMD_END, plus
 * TI_MODE_UTC when the text is UTC rather than local time (a local text is
 * read as ti__local_to_utc reads a local time). */
FSP_API int ti__str_to_utc(const char *text, int mode);

/* Day of the year, 1-366 (Gregorian leap years). */
FSP_API int ti__julian_day(ti_ymdhms when);

/* The English name of month (1-12) into buf (10 bytes), three letters when
 * short_form is non-zero; the empty text for a month out of range. Returns
 * buf. */
FSP_API char *ti__month_to_ascii(int month, char *buf, int short_form);
/* The English name of weekday (0-6, 0 = Sunday) into buf, as
 * ti__month_to_ascii. */
FSP_API char *ti__weekday_to_ascii(int weekday, char *buf, int short_form);

FSP_END_DECLS

#endif
