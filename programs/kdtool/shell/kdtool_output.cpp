// Normal output, error messages and the formatters of numbers, levels,
// times and names. Everything goes through the terminal module, so a
// background server can take the whole output over.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "core/jobs/job_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns values into the text the tool shows and hands finished lines to the terminal module at a
// level that tells output, errors and markers apart. Most formatters fill a buffer the caller owns
// and return that same pointer, so a call can stand directly as a print argument; several take no
// size and rely on the caller for room. The session supplies the number format, the escape
// character and the GUI switch, and it owns the one buffer that escaped names share. Job states
// are built from the time formatter and the error texts.
constexpr int kErrorBuffer = 3069;
// Times from here up to the largest int32_t, the last two days of its range, are shown as "never".
constexpr int32_t kNever = 2147310847;
// Together the two spans cover 245 days, less than a year, so a month and day without a year can
// mean just one date inside them.
constexpr time_t kShortPast = 15811200; // 183 days
constexpr time_t kShortAhead = 5356800; // 62 days
constexpr const char *kEscapeTag = "CVcvtool/escaped name";

// Declared apart from its body because GCC takes this attribute on a declaration, not on a
// definition; it has the arguments checked against the format.
void append(char *buf, int size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Adds formatted text behind what buf already holds, so buf must be terminated before the first
// call. Text that doesn't fit is cut: with size 16 and 12 characters used, three more fit before
// the terminator.
void append(char *buf, int size, const char *format, ...)
{
    size_t used = std::strlen(buf);
    if (used + 1 >= static_cast<size_t>(size)) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf + used, static_cast<size_t>(size) - used, format, ap);
    va_end(ap);
}

} // namespace

extern "C" {

KDTOOL_API void cvt__print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    tio__vprintf(CVT_LEVEL_OUTPUT, format, ap);
    va_end(ap);
}

// With code 0 the text goes out as it is. Otherwise the reason is put before the first newline, so
// "Error: can't open x\n" becomes "Error: can't open x - reason\n" and stays one line; text
// without a newline gets it at the end.
KDTOOL_API void cvt__error(int code, const char *format, ...)
{
    char text[kErrorBuffer];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (code == 0) {
        tio__write(CVT_LEVEL_ERROR, text);
        return;
    }
    std::string line(text);
    std::string reason = std::string(" - ") + er__get_error(code);
    size_t nl = line.find('\n');
    if (nl == std::string::npos)
        line += reason;
    else
        line.insert(nl, reason);
    // The reason may push the line past the limit the text was already held to, so it is cut again
    // to 3068 characters.
    if (line.size() >= kErrorBuffer) line.resize(kErrorBuffer - 1);
    tio__write(CVT_LEVEL_ERROR, line.c_str());
}

// Takes whole words only, in lower case. A lone "p" is refused, as it could mean precise or plain.
// On failure *value keeps what it had.
KDTOOL_API int cvt__parse_numberformat(const char *what, const char *text, int *value)
{
    struct Word {
        const char *word;
        int value;
    };
    static const Word words[] = {
        {"friendly", CVT_NUMBERS_FRIENDLY}, {"f", CVT_NUMBERS_FRIENDLY},
        {"fr", CVT_NUMBERS_FRIENDLY},       {"precise", CVT_NUMBERS_PRECISE},
        {"pr", CVT_NUMBERS_PRECISE},        {"plain", CVT_NUMBERS_PLAIN},
        {"pl", CVT_NUMBERS_PLAIN}};
    for (const Word &w : words)
        if (text != nullptr && std::strcmp(text, w.word) == 0) {
            *value = w.value;
            return 1;
        }
    cvt__error(0, "Error: incorrect value for %s, \"%s\".\n", what, text != nullptr ? text : "");
    return 0;
}

// The caller's format is a wish that the session's setting can override. buf needs 27 bytes for
// the longest result, a 20-digit count with six commas. A format that matches no case leaves buf
// untouched.
KDTOOL_API char *cvt__format_bytes(int format, uint64_t count, char *buf)
{
    int setting = kd::cvt::session().number_format;
    int f = format;
    // A plain or precise setting wins outright. A friendly setting keeps friendly where the caller
    // asked for it and turns other requests into precise, so exact figures stay exact. With no
    // setting, the caller's format holds and 0 means friendly.
    if (setting == CVT_NUMBERS_PLAIN || setting == CVT_NUMBERS_PRECISE)
        f = setting;
    else if (setting == CVT_NUMBERS_FRIENDLY && format != CVT_NUMBERS_FRIENDLY)
        f = CVT_NUMBERS_PRECISE;
    else if (setting == CVT_NUMBERS_UNSET && format == 0)
        f = CVT_NUMBERS_FRIENDLY;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%" PRIu64, count);
    switch (f) {
    case CVT_NUMBERS_PLAIN:
        std::strcpy(buf, digits);
        break;
    case CVT_NUMBERS_PRECISE: {
        size_t n = std::strlen(digits);
        char *out = buf;
        for (size_t i = 0; i < n; ++i) {
            // A comma goes before a digit when the digits left, itself included, are a multiple of
            // three: in 1234567 that is at i = 1 (six left) and i = 4 (three left), giving
            // 1,234,567.
            if (n > 3 && digits[1] != 'x' && i > 0 && (n - i) % 3 == 0) *out++ = ',';
            *out++ = digits[i];
        }
        *out = '\0';
        break;
    }
    case CVT_NUMBERS_FRIENDLY: {
        if (count < 1024) {
            // Padded to nine characters, the width of "%6.1f KB", so small counts line up with
            // scaled ones in a column.
            std::sprintf(buf, "%4d     ", static_cast<int>(count));
            break;
        }
        static const char *units[] = {"KB", "MB", "GB"};
        double v = static_cast<double>(count) / 1024.0;
        const char *unit = "TB";
        for (const char *u : units) {
            // From 1023.95 on, one decimal would round up to 1024.0, so the value moves to the
            // next unit: 1048575 bytes prints as 1.0 MB, not 1024.0 KB.
            if (v < 1023.95) {
                unit = u;
                break;
            }
            v /= 1024.0;
        }
        std::sprintf(buf, "%6.1f %s", v, unit);
        break;
    }
    default:
        break;
    }
    return buf;
}

KDTOOL_API double cvt__percent(uint64_t part, uint64_t whole)
{
    if (whole == 0) return 0.0;
    // Converted before multiplying, so a large part can't overflow 64 bits.
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

KDTOOL_API char *cvt__level_char(int level, char *buf)
{
    if (level >= 0 && level <= 9)
        buf[0] = static_cast<char>('0' + level);
    else if (level == 10)
        buf[0] = 'I';
    else if (level == 11)
        buf[0] = 'X';
    else
        buf[0] = '?';
    buf[1] = '\0';
    return buf;
}

// Leaves buf empty when ti__sec_to_hms refuses the value. Seconds appear only when not zero: 1
// hour 30 minutes is 01:30, and five seconds more is 01:30:05.
KDTOOL_API char *cvt__hms_text(int seconds, char *buf, int size)
{
    int h = 0, m = 0, s = 0;
    if (size <= 0) return buf;
    buf[0] = '\0';
    if (!ti__sec_to_hms(seconds, &h, &m, &s)) return buf;
    if (s == 0)
        std::snprintf(buf, static_cast<size_t>(size), "%02d:%02d", h, m);
    else
        std::snprintf(buf, static_cast<size_t>(size), "%02d:%02d:%02d", h, m, s);
    return buf;
}

// zero does two jobs. When given, it is the text for time 0 and also selects the compact form;
// when null, time 0 is formatted like any other and the result has the full date and time. buf
// must hold 17 bytes, or the zero text if that is longer.
KDTOOL_API char *cvt__time_text(int32_t t, char *buf, const char *zero)
{
    if (t == 0 && zero != nullptr) {
        std::strcpy(buf, zero);
        return buf;
    }
    if (t >= kNever) {
        std::strcpy(buf, "never");
        return buf;
    }
    time_t when = t;
    struct tm tm {
    };
    localtime_r(&when, &tm);
    if (zero == nullptr) {
        std::sprintf(buf, "%04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
        return buf;
    }
    time_t now = std::time(nullptr);
    // Far dates show the year and drop the time of day; near ones show the time and drop the year.
    if (when < now - kShortPast || when > now + kShortAhead)
        std::sprintf(buf, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    else
        std::sprintf(buf, "%02d/%02d.%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

KDTOOL_API char *cvt__job_state_text(int short_form, const rj_job *job, char *buf, int size)
{
    if (size <= 0) return buf;
    buf[0] = '\0';
    char when[32];
    // Each call overwrites when, so one append can use only one time.
    auto at = [&](int32_t t) { return cvt__time_text(t, when, nullptr); };
    const char *id = job->id != nullptr ? job->id : "";
    const bool s = short_form != 0;
    switch (job->job_state) {
    case RJ_STATE_NULL:
        append(buf, size, "%s", s ? "null state" : "has invalid (null) state");
        break;
    case RJ_STATE_PENDING_EXAM:
        append(buf, size, "%s", s ? "pending examination" : "pending examination by scheduler");
        break;
    case RJ_STATE_PENDING_AUTH:
        append(buf, size, "%s", s ? "pending authorization" : "pending authorization by operator");
        break;
    case RJ_STATE_PENDING_ENABLE:
        append(buf, size, "%s", s ? "pending enable" : "pending enable by operator");
        break;
    case RJ_STATE_PENDING_TIME:
        // A job that carries no failure and whose sched_time is not before its do_time is just
        // waiting for its hour; otherwise the wait is described as a retry.
        if (job->fail_code == 0 && job->fail_action == 0 && job->sched_time >= job->do_time)
            append(buf, size, "future work");
        else if (s)
            append(buf, size, "retryable at %s", at(job->do_time));
        else
            append(buf, size, "retryable at %s (\"lsjob --log %s\" for details)", at(job->do_time),
                   id);
        break;
    case RJ_STATE_PENDING_PRED:
        append(buf, size, "%s",
               s ? "pending previous job" : "pending successful completion of preceding job");
        break;
    case RJ_STATE_PENDING_RESTOREDELAY:
        append(buf, size, "%s",
               s ? "pending restore delay" : "will start after specified restore delay");
        break;
    case RJ_STATE_PENDING_RSRC:
        append(buf, size, "%s", s ? "pending resources" : "pending resource availability");
        break;
    case RJ_STATE_PENDING_VOL_RECALL:
        append(buf, size, "%s", s ? "pending vol recall" : "pending volume recall from offsite");
        break;
    case RJ_STATE_READY:
        append(buf, size, "ready to run");
        break;
    case RJ_STATE_RUNNING:
        if (s)
            append(buf, size, "running");
        else
            append(buf, size, "running since %s", at(job->state_ch_time));
        break;
    case RJ_STATE_WAITING_FOR_USR_INPUT:
        if (s)
            append(buf, size, "waiting for input");
        else
            append(buf, size, "waiting for input since %s", at(job->state_ch_time));
        break;
    case RJ_STATE_DEPENDENT:
        if (s)
            append(buf, size, "processed");
        else
            append(buf, size, "%s",
                   job->job_type == 6 ? "processed; Tervane job(s) scheduled"
                                      : "processed; host backup(s) scheduled");
        break;
    case RJ_STATE_CANCELLED:
        if (s)
            append(buf, size, "cancelled by operator");
        else
            append(buf, size, "cancelled by operator at %s", at(job->state_ch_time));
        break;
    case RJ_STATE_EXPIRED:
        if (s)
            append(buf, size, "expired");
        else
            append(buf, size, "expired at %s", at(job->expire_time));
        break;
    case RJ_STATE_SUCCEEDED:
        if (s)
            append(buf, size, "completed successfully");
        else
            append(buf, size, "completed successfully at %s", at(job->state_ch_time));
        break;
    case RJ_STATE_SUCCEEDED_PARTLY:
        if (s)
            append(buf, size, "completed partially");
        else
            append(buf, size, "completed partially at %s - %s", at(job->state_ch_time),
                   er__get_error(job->fail_code));
        break;
    case RJ_STATE_FAILED:
        if (s)
            append(buf, size, "failed");
        else if (job->fail_code != 0)
            append(buf, size, "failed at %s - %s", at(job->state_ch_time),
                   er__get_error(job->fail_code));
        else
            append(buf, size, "failed at %s", at(job->state_ch_time));
        break;
    case RJ_STATE_SUPERSEDED:
        if (!s && job->superseded_id != nullptr && job->superseded_id[0] != '\0')
            append(buf, size, "superseded by %s", job->superseded_id);
        else
            append(buf, size, "superseded");
        break;
    case RJ_STATE_MIXED:
        append(buf, size, "%s", s ? "mixed results" : "mixed results; see subordinate jobs");
        break;
    case RJ_STATE_KILLED: {
        // Values from 129 up are read as the shell's 128 plus signal number, lower ones as the
        // signal itself: 137 and 9 both give signal 9. 141 and 13 both give 13, which is reported
        // as the operator's kill.
        int sig = job->fail_code >= 129 ? job->fail_code - 128 : job->fail_code;
        if (sig == 13)
            append(buf, size, "killed by operator");
        else if (sig != 0)
            append(buf, size, "exited due to signal %d", sig);
        else
            append(buf, size, "exited due to signal");
        break;
    }
    case RJ_STATE_UNSUCC_PRED:
        append(buf, size, "%s", s ? "not runnable" : "will not run because a preceding job failed");
        break;
    case RJ_STATE_SUCCEEDED_WARNINGS:
        if (s)
            append(buf, size, "completed with warnings");
        else
            append(buf, size, "completed with warnings at %s - %s", at(job->state_ch_time),
                   er__get_error(job->fail_code));
        break;
    default:
        break;
    }
    // Relies on the numeric order of the states: those below RJ_STATE_CANCELLED can carry a cancel
    // note. A pending cancel takes precedence over a requested one, though the short form words
    // both alike.
    if (job->job_state < RJ_STATE_CANCELLED) {
        if (job->flags & RJ_FLAG_CANCEL_PEND)
            append(buf, size, "%s", s ? " (cancel)" : "; cancellation pending");
        else if (job->flags & RJ_FLAG_CANCEL_REQ)
            append(buf, size, "%s", s ? " (cancel)" : "; cancellation requested");
    }
    return buf;
}

// Returns text itself when nothing needs escaping or memory runs out, otherwise the session's
// buffer. The caller must not free the result, and must use it before the next call, which may
// overwrite or replace it. text must not lie in that buffer.
KDTOOL_API const char *cvt__escape_name(const char *text)
{
    if (text == nullptr) return nullptr;
    auto &s = kd::cvt::session();
    const char esc = s.escape;
    size_t added = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // As a signed char, a byte of 0x80 or more would compare below a space and be escaped;
        // unsigned, UTF-8 text passes unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < ' ')
            added += 3;
        else if (*p == esc)
            added += 1;
    }
    if (added == 0) return text;
    size_t need = std::strlen(text) + added + 1;
    // Rounded up to a multiple of 256, so 257 becomes 512 and slightly longer names later reuse
    // the buffer.
    need = (need + 255) / 256 * 256;
    if (need > s.escaped_size) {
        // The new block is obtained before the old one is freed, so a failure leaves the session's
        // pointer and size valid.
        char *grown = static_cast<char *>(mm__malloc(kEscapeTag, static_cast<int>(need)));
        if (grown == nullptr) return text;
        if (s.escaped != nullptr) mm__free(kEscapeTag, s.escaped);
        s.escaped = grown;
        s.escaped_size = need;
    }
    char *out = s.escaped;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < ' ') {
            // A control byte becomes the escape character and three octal digits, the three extra
            // characters counted above: with a backslash, a tab becomes \011.
            std::sprintf(out, "%c%03o", esc, c);
            out += 4;
        } else if (*p == esc) {
            *out++ = esc;
            *out++ = esc;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return s.escaped;
}

KDTOOL_API void cvt__free_escape_buffer(void)
{
    auto &s = kd::cvt::session();
    if (s.escaped != nullptr) mm__free(kEscapeTag, s.escaped);
    // Clearing pointer and size makes a second call harmless and lets the next escape allocate
    // afresh.
    s.escaped = nullptr;
    s.escaped_size = 0;
}

// Changes the caller's text in place; null comes back as null.
KDTOOL_API char *cvt__to_forward_slashes(char *text)
{
    for (char *p = text; p != nullptr && *p != '\0'; ++p)
        if (*p == '\\') *p = '/';
    return text;
}

KDTOOL_API void cvt__print_gui_marker(void)
{
    if (kd::cvt::session().gui) tio__write(CVT_LEVEL_GUI_MARKER, "[kdtool: end of question]\n");
}

} // extern "C"
