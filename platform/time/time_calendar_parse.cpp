/* Time and calendar: reading the date and time texts that users type. */
#include <cstring>
#include <ctime>

#include "platform/time/time_calendar.h"
#include "platform/time/internal/time_calendar_internal.h"

namespace
{

/* Caps a run of digits well above every valid field so that it cannot wrap. */
constexpr int64_t kNumberCap = 1000000000000LL;

struct Number {
    bool present = false;
    int64_t value = 0;
};

class Reader
{
  public:
    explicit Reader(const char *text) : p_(text) {}

    /* A run of decimal digits, which must be followed by the end, a blank, ".",
     * "/" or ":". False when the text is invalid there. */
    bool number(Number &out)
    {
        out = Number{};
        while (*p_ >= '0' && *p_ <= '9') {
            out.present = true;
            if (out.value < kNumberCap) out.value = out.value * 10 + (*p_ - '0');
            ++p_;
        }
        return *p_ == '\0' || *p_ == ' ' || *p_ == '.' || *p_ == '/' || *p_ == ':';
    }

    bool take(char c)
    {
        if (*p_ != c) return false;
        ++p_;
        return true;
    }

  private:
    const char *p_;
};

int current_local_year()
{
    time_t now = time(nullptr);
    struct tm tm {
    };
    if (localtime_r(&now, &tm) == nullptr) return 1970;
    return tm.tm_year + 1900;
}

int64_t full_year(int64_t y)
{
    if (y > 1900) return y;
    if (y < 70) return 2000 + y;
    return 1900 + y;
}

} // namespace

int ti__str_to_utc(const char *text, int mode)
{
    if (text == nullptr) return -1;
    const bool utc = (mode & TI_MODE_UTC) != 0;
    const int order = mode & ~TI_MODE_UTC;
    char separator = '\0';
    if (std::strchr(text, ' ') != nullptr)
        separator = ' ';
    else if (std::strchr(text, '.') != nullptr)
        separator = '.';
    else if (order < TI_PARSE_MDY || order > TI_PARSE_YMD_END)
        return -1;
    const bool year_first = order == TI_PARSE_YMD || order == TI_PARSE_YMD_END;
    const bool end_of_day = order == TI_PARSE_MDY_END || order == TI_PARSE_YMD_END;

    Reader in(text);
    Number first, second, third;
    if (!in.number(first) || !in.take('/') || !in.number(second)) return -1;
    bool three = false;
    if (in.take('/')) {
        if (!in.number(third) || !third.present) return -1;
        three = true;
        /* a date has at most three numbers: a slash after the third is no
         * date at all, whatever follows it */
        if (in.take('/')) return -1;
    }
    Number year, month, day;
    if (!three) {
        month = first;
        day = second;
    } else if (year_first) {
        year = first;
        month = second;
        day = third;
    } else {
        month = first;
        day = second;
        year = third;
    }
    if (!month.present || month.value < 1 || month.value > 12) return -1;
    if (!day.present || day.value < 1 || day.value > 31) return -1;
    int64_t y = year.present ? full_year(year.value) : current_local_year();

    int64_t hour = end_of_day ? 23 : 0, minute = end_of_day ? 59 : 0, sec = end_of_day ? 59 : 0;
    /* a separator that does not follow the date ends the parse: the date alone counts */
    if (separator != '\0' && in.take(separator)) {
        Number h, m, s;
        if (!in.number(h) || !h.present || h.value > 23) return -1;
        hour = h.value;
        minute = 0;
        sec = 0;
        if (in.take(':')) {
            if (!in.number(m)) return -1;
            if (m.present) {
                if (m.value > 59) return -1;
                minute = m.value;
                sec = end_of_day ? 59 : 0;
                if (in.take(':')) {
                    if (!in.number(s)) return -1;
                    if (s.present) {
                        if (s.value > 59) return -1;
                        sec = s.value;
                    }
                }
            }
        }
    }

    /* Years past 9999 are far beyond the 32-bit count, and their seconds would
     * not even fit in 64 bits. */
    if (y > 9999) return -1;
    if (y < 1970) return -1;
    int64_t result =
        kd::ti::to_seconds(y, static_cast<int>(month.value), day.value, hour, minute, sec);
    /* a local text takes the zone's rules for its own date */
    if (!utc) result = kd::ti::local_to_utc(result);
    if (result < 0 || !kd::ti::fits_time(result)) return -1;
    return static_cast<int>(result);
}
