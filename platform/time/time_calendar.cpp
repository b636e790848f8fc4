/* Time and calendar: module state, zone, conversions and calendar steps. */
#include "platform/time/time_calendar.h"

#include <cstring>
#include <ctime>

#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"
#include "platform/time/internal/time_calendar_internal.h"

namespace
{

constexpr int kVersion = 20000;
constexpr int kNameMax = 5;

struct ti_state {
    int32_t offset = 0; /* local minus UTC, seconds, as in force at the last re-read */
    int32_t dst = 0;    /* daylight saving in force at the last re-read */
    char name[kNameMax + 1] = {};
};
using TiModule = kd::Module<ti_state, TLS_CONSUMER_TI, kVersion>;

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

const char *const kMonths[12] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};
const char *const kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

ti_state *state()
{
    return TiModule::state();
}

int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int clamp_time(int64_t s)
{
    if (s > INT32_MAX) return INT32_MAX;
    if (s < INT32_MIN) return INT32_MIN;
    return static_cast<int>(s);
}

/* Broken-down fields of a day count since 1970 (four-year rule, which the
 * Gregorian rule matches over the whole 32-bit range). */
void split_days(int64_t days, int64_t &year, int &month, int &day)
{
    year = 1970;
    /* whole four-year cycles first, so negative counts need no special case */
    int64_t cycles = floor_div(days, 1461);
    year += 4 * cycles;
    days -= cycles * 1461;
    while (true) {
        int64_t len = kd::ti::leap_year(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        ++year;
    }
    month = 1;
    while (days >= kd::ti::month_length(year, month)) {
        days -= kd::ti::month_length(year, month);
        ++month;
    }
    day = static_cast<int>(days) + 1;
}

void fill(int64_t t, ti_ymdhms *out)
{
    int64_t days = floor_div(t, kd::ti::kSecondsPerDay);
    int64_t rest = t - days * kd::ti::kSecondsPerDay;
    int64_t year;
    int month, day;
    split_days(days, year, month, day);
    out->year = static_cast<int16_t>(year);
    out->month = static_cast<int16_t>(month);
    out->day = static_cast<int16_t>(day);
    out->hour = static_cast<int16_t>(rest / 3600);
    out->minute = static_cast<int16_t>(rest / 60 % 60);
    out->second = static_cast<int16_t>(rest % 60);
}

/* Offset of local time from UTC at UTC time t under the zone's rules; the
 * offset read at the last re-read when the library cannot tell. */
int64_t utc_offset(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {
    };
    if (localtime_r(&tt, &tm) == nullptr) return ti__tz_delta();
    return tm.tm_gmtoff;
}

int unit_seconds(int unit)
{
    switch (unit) {
    case TI_SECONDS:
        return 1;
    case TI_MINUTES:
        return 60;
    case TI_HOURS:
        return 3600;
    case TI_DAYS:
        return 86400;
    case TI_WEEKS:
        return 604800;
    default:
        return 0;
    }
}

} // namespace

namespace kd::ti
{

int month_length(int64_t year, int month)
{
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return kLengths[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

int64_t to_seconds(int64_t year, int month, int64_t day, int64_t hour, int64_t minute,
                   int64_t second)
{
    /* leap years in [1970, year): multiples of 4 up to year - 1, less those
     * up to 1969 (492 of them) */
    int64_t leaps = floor_div(year - 1, 4) - 492;
    int64_t days = 365 * (year - 1970) + leaps + kDaysBeforeMonth[month - 1] +
                   (month > 2 && leap_year(year) ? 1 : 0) + (day - 1);
    return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

/* Around a change the local time L has the UTC candidates L - offset for the
 * offsets in force a day before and a day after; a candidate counts when its
 * own offset is the one it was made with. Two that count are the repeated
 * hour (the earlier wins); none is the skipped hour (the offset before the
 * change applies). */
int64_t local_to_utc(int64_t local)
{
    const int64_t before = utc_offset(local - kSecondsPerDay);
    const int64_t after = utc_offset(local + kSecondsPerDay);
    int64_t best = local - before;
    bool found = false;
    for (int64_t off : {before, after}) {
        int64_t u = local - off;
        if (utc_offset(u) != off) continue;
        if (!found || u < best) best = u;
        found = true;
    }
    return best;
}

} // namespace kd::ti

int ti__init(void)
{
    int version = TiModule::init(); /* the module uses no other module */
    ti__reinit_tz_info();           /* every init, nested ones too */
    return version;
}

void ti__term(void)
{
    TiModule::term();
}

void ti__reinit_tz_info(void)
{
    ti_state *st = state();
    if (st == nullptr) return;
    tzset();
    time_t now = time(nullptr);
    struct tm tm {
    };
    if (localtime_r(&now, &tm) == nullptr) {
        st->dst = 0;
        st->offset = 0;
        std::memset(st->name, 0, sizeof st->name);
        return;
    }
    st->dst = tm.tm_isdst > 0 ? 1 : 0;
    st->offset = static_cast<int32_t>(tm.tm_gmtoff);
    const char *zone = tm.tm_zone != nullptr ? tm.tm_zone : tzname[st->dst];
    std::memset(st->name, 0, sizeof st->name);
    if (zone == nullptr) return;
    size_t len = std::strlen(zone);
    if (len <= static_cast<size_t>(kNameMax)) {
        std::memcpy(st->name, zone, len);
        return;
    }
    /* a long name ("Central Europe Standard Time") keeps its capitals */
    int n = 0;
    for (const char *p = zone; *p != '\0' && n < kNameMax; ++p)
        if (*p >= 'A' && *p <= 'Z') st->name[n++] = *p;
}

int ti__tz_delta(void)
{
    ti_state *st = state();
    return st != nullptr ? st->offset : 0;
}

char *ti__tz_name(char *buf)
{
    ti_state *st = state();
    if (buf == nullptr) return buf;
    if (st == nullptr)
        buf[0] = '\0';
    else
        std::memcpy(buf, st->name, sizeof st->name);
    return buf;
}

/* Both directions ask the zone rules for the date in question: one offset
 * taken at start-up is an hour wrong for every date on the other side of a
 * daylight-saving change. */
int ti__utc_to_local(int t)
{
    return clamp_time(static_cast<int64_t>(t) + utc_offset(t));
}

int ti__local_to_utc(int t)
{
    return clamp_time(kd::ti::local_to_utc(t));
}

void ti__now_usec(int *seconds, int *microseconds)
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    if (seconds != nullptr) *seconds = static_cast<int>(ts.tv_sec);
    if (microseconds != nullptr) *microseconds = static_cast<int>(ts.tv_nsec / 1000000) * 1000;
}

int ti__sec_to_ymdhms(int t, ti_ymdhms *out)
{
    fill(t, out);
    return out->month;
}

int ti__ymdhms_to_sec(const ti_ymdhms *in, int *t)
{
    *t = 0;
    if (in->year < 1970 || in->month < 1 || in->month > 12) return 0;
    int64_t s = kd::ti::to_seconds(in->year, in->month, in->day, in->hour, in->minute, in->second);
    if (!kd::ti::fits_time(s)) return 0;
    *t = static_cast<int>(s);
    return 1;
}

int ti__ymdhms_valid(const ti_ymdhms *in)
{
    if (in->year < 1969 || in->month < 1 || in->month > 12) return 0;
    if (in->day < 1 || in->day > kd::ti::month_length(in->year, in->month)) return 0;
    if (in->hour < 0 || in->hour > 24) return 0;
    if (in->minute < 0 || in->minute > 59 || in->second < 0 || in->second > 59) return 0;
    return 1;
}

int ti__sec_to_hms(int seconds_of_day, int *hours, int *minutes, int *seconds)
{
    bool ok = seconds_of_day >= 0 && seconds_of_day < 86400;
    int s = ok ? seconds_of_day : 0;
    *hours = s / 3600;
    *minutes = s / 60 % 60;
    if (seconds != nullptr) *seconds = s % 60;
    return ok ? 1 : 0;
}

int ti__duration_to_seconds(int amount, int unit)
{
    if (unit == 0) return 0;
    if (unit == TI_FOREVER_UNIT) return -1;
    int per = unit_seconds(unit);
    if (per == 0) return -2;
    /* no overflow check: the product wraps like the 32-bit count it is */
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(amount) * per));
}

int ti__duration_in_range(const ti_duration *d, int low, int high)
{
    if (unit_seconds(d->unit) == 0) return high == TI_FOREVER && low <= TI_FOREVER ? 1 : 0;
    int s = ti__duration_to_seconds(d->amount, d->unit);
    return s >= low && s <= high ? 1 : 0;
}

int ti__adjust_time(int t, int op, int unit, int amount, int *out)
{
    if (op != TI_ADD && op != TI_SUBTRACT) {
        *out = t;
        return 0;
    }
    int64_t delta = op == TI_SUBTRACT ? -static_cast<int64_t>(amount) : amount;
    if (unit == TI_FOREVER_UNIT) {
        *out = op == TI_ADD ? TI_FOREVER : 0;
        return 1;
    }
    if (t < -86400) {
        *out = TI_FOREVER;
        return 1;
    }
    if (t <= 86400 || t >= TI_FOREVER - 86400) {
        *out = t;
        return 1;
    }
    if (unit < TI_SECONDS || unit > TI_YEARS) {
        *out = t;
        return 0;
    }
    if (unit <= TI_WEEKS) {
        int64_t days = t / kd::ti::kSecondsPerDay;
        int64_t secs = t % kd::ti::kSecondsPerDay + delta * unit_seconds(unit);
        days += floor_div(secs, kd::ti::kSecondsPerDay);
        secs -= floor_div(secs, kd::ti::kSecondsPerDay) * kd::ti::kSecondsPerDay;
        if (days <= 2)
            *out = 0;
        else if (days >= 24855)
            *out = TI_FOREVER;
        else
            *out = static_cast<int>(days * kd::ti::kSecondsPerDay + secs);
        return 1;
    }
    ti_ymdhms b;
    fill(t, &b);
    int64_t months = static_cast<int64_t>(b.year) * 12 + (b.month - 1) +
                     (unit == TI_MONTHS ? delta : delta * 12);
    int64_t year = floor_div(months, 12);
    int month = static_cast<int>(months - year * 12) + 1;
    if (year < 1970) {
        *out = 0;
        return 1;
    }
    if (year >= 2038) {
        *out = TI_FOREVER;
        return 1;
    }
    int64_t s = kd::ti::to_seconds(year, month, b.day, b.hour, b.minute, b.second);
    *out = s < 2 * kd::ti::kSecondsPerDay ? 0 : clamp_time(s);
    return 1;
}

int ti__cmp_nth_weekday(int t, int n, int weekday)
{
    if (n < 0 || n > TI_NTH_LAST || weekday < 0 || weekday > 6) return -2;
    int64_t days = floor_div(t, kd::ti::kSecondsPerDay);
    int wd = static_cast<int>(((days + 4) % 7 + 7) % 7);
    if (n == 0) return wd < weekday ? -1 : wd > weekday ? 1 : 0;
    ti_ymdhms b;
    fill(t, &b);
    int first = ((wd - (b.day - 1)) % 7 + 7) % 7;
    int offset = (weekday - first + 7) % 7;
    int target;
    if (n == TI_NTH_LAST)
        target = offset + 29 <= kd::ti::month_length(b.year, b.month) ? offset + 29 : offset + 22;
    else
        target = offset + 1 + 7 * (n - 1);
    return b.day < target ? -1 : b.day > target ? 1 : 0;
}

int ti__julian_day(ti_ymdhms when)
{
    if (when.month < 1 || when.month > 12) return 0;
    bool leap = (when.year % 4 == 0 && when.year % 100 != 0) || when.year % 400 == 0;
    return when.day + kDaysBeforeMonth[when.month - 1] + (when.month >= 3 && leap ? 1 : 0);
}

char *ti__month_to_ascii(int month, char *buf, int short_form)
{
    buf[0] = '\0';
    if (month < 1 || month > 12) return buf;
    const char *name = kMonths[month - 1];
    size_t len = short_form ? 3 : std::strlen(name);
    std::memcpy(buf, name, len);
    buf[len] = '\0';
    return buf;
}

char *ti__weekday_to_ascii(int weekday, char *buf, int short_form)
{
    buf[0] = '\0';
    if (weekday < 0 || weekday > 6) return buf;
    const char *name = kWeekdays[weekday];
    size_t len = short_form ? 3 : std::strlen(name);
    std::memcpy(buf, name, len);
    buf[len] = '\0';
    return buf;
}
