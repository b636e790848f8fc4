// Writing one log line: the filter, the time prefix and the file, routine or
// standard error it goes to.
#include <cerrno>
#include <cstring>

#include "platform/text/bounded_strings.h"
#include "platform/errors/errors.h"
#include "platform/logs/log_files.h"
#include "platform/logs/internal/log_files_internal.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"

using namespace kd::log;

namespace
{

// Turns one log call into a finished line and delivers it. log__vwrite finds the record, applies
// the filter, picks the kind of prefix, builds the line on the stack and hands it to the record's
// routine or file, and to standard error when asked. The record carries state between lines: its
// stored time decides whether the next line shows a date, and last_error decides the return value.
// Choosing the kind also stores the time that the prefix prints, so it must come first.
constexpr int kLineMax = 8192; // characters of one line, its line end included

enum Kind { kNothing = 0, kRaw = 1, kContinuation = 2, kTimeOnly = 3, kFullDate = 4 };

// The two override options win over level and category. A level equal to the threshold passes. A
// mask of -1 lets any category through, even 0, which no other mask would match.
bool passes_filter(const LogRecord *log, unsigned int level, unsigned int category,
                   unsigned int options, int error_code)
{
    if (options & LOG_OPT_ALWAYS) return true;
    if ((options & LOG_OPT_ALWAYS_ON_ERROR) && error_code != 0) return true;
    if (level < log->threshold) return false;
    if (log->mask != -1 && (category & static_cast<uint32_t>(log->mask)) == 0) return false;
    return true;
}

// Raw lines and continuations return before the clock is read and leave the stored time and
// first_line alone. A continuation that comes first is stamped like a normal line.
int choose_kind(LogRecord *log, unsigned int options)
{
    if (options & LOG_OPT_RAW) return kRaw;
    if ((options & LOG_OPT_CONTINUATION) && !log->first_line) return kContinuation;
    int sec = 0, usec = 0;
    ti__now_usec(&sec, &usec);
    const int local = ti__utc_to_local(sec);
    ti_ymdhms now{};
    ti__sec_to_ymdhms(local, &now);
    LineTime t{};
    t.sec = now.second;
    t.min = now.minute;
    t.hour = now.hour;
    t.mday = now.day;
    t.mon = now.month - 1;
    t.year = now.year - 1900;
    t.wday = (local / 86400 + 4) % 7;
    // last refers to the record's own time, so the comparison must run before t is stored. Without
    // the option, 10:59:59 to 11:00:00 brings the full date and 11:00:00 to 11:00:01 does not.
    const LineTime &last = log->time;
    bool full = (options & LOG_OPT_FULL_DATE) || log->first_line || t.hour != last.hour ||
                t.mday != last.mday || t.mon != last.mon || t.year != last.year;
    log->time = t;
    log->msec = static_cast<uint16_t>(usec / 1000);
    log->first_line = 0;
    return full ? kFullDate : kTimeOnly;
}

size_t build_prefix(const LogRecord *log, int kind, unsigned int options, char *buf, size_t size)
{
    size_t pos = 0;
    // The length is measured again rather than increased by n, so pos stays on the terminator even
    // when the text was cut.
    auto add = [&](int n) {
        if (n > 0) pos = strlen(buf);
    };
    const LineTime &t = log->time;
    // The 11 blanks of the short form are as wide as "2024/01/31.", so the times of both forms
    // line up.
    if (kind == kFullDate)
        add(sninsertf(buf, size, pos, "%04d/%02d/%02d.%02d:%02d:%02d", t.year + 1900, t.mon + 1,
                      t.mday, t.hour, t.min, t.sec));
    else if (kind == kTimeOnly)
        add(sninsertf(buf, size, pos, "           %02d:%02d:%02d", t.hour, t.min, t.sec));
    else if (kind == kContinuation)
        add(sninsertf(buf, size, pos, " "));
    if (kind == kFullDate || kind == kTimeOnly) {
        if (options & LOG_OPT_MSEC) add(sninsertf(buf, size, pos, ".%03d", log->msec));
        if (options & LOG_OPT_PID) {
            if (log->subprocess_id != 0)
                add(sninsertf(buf, size, pos, " [%d->%d]", static_cast<int>(pr__getpid()),
                              log->subprocess_id));
            else
                add(sninsertf(buf, size, pos, " [%d]", static_cast<int>(pr__getpid())));
        }
        add(sninsertf(buf, size, pos, " "));
    }
    return strlen(buf);
}

void note_stream_error(LogRecord *log)
{
    if (log->file != nullptr && ferror(log->file) && log->last_error == 0)
        log->last_error = errno != 0 ? errno : EIO;
}

} // namespace

int log__vwrite(int handle, unsigned int level, unsigned int category, unsigned int options,
                int error_code, const char *format, va_list ap)
{
    LogRecord *log = find(handle, nullptr);
    if (log == nullptr) return 0;
    if (options == 0) options = log->options;
    // A filtered line reports last_error as it stands, since the reset comes after this test.
    if (!passes_filter(log, level, category, options, error_code)) return log->last_error == 0;

    int kind = choose_kind(log, options);
    bool to_file = !(options & LOG_OPT_NO_FILE);
    log->last_error = 0;
    if (to_file && log->callback == nullptr && log->file == nullptr) {
        int err = 0;
        log->file = open_locked(log->path, "a", &err);
        if (log->file == nullptr) {
            log->last_error = err;
            // The line still reaches standard error, without its time.
            if (kind != kRaw) kind = kNothing;
        }
    }

    // Lines of kinds 2 to 4 always keep their line end, so a cut line never
    // runs into the next one.
    char line[kLineMax + 1];
    line[0] = '\0';
    bool line_end = kind != kRaw;
    // One place is held back for the line end: the text stops at 8191 characters, the line feed
    // goes to index 8191 and the terminator to 8192, the last byte of line. A raw line may fill
    // all 8192.
    size_t size = line_end ? kLineMax : kLineMax + 1;
    size_t pos = build_prefix(log, kind, options, line, size);
    if (format != nullptr) {
        vsninsertf(line, size, pos, format, ap);
        pos = strlen(line);
    }
    if (error_code != 0) {
        sninsertf(line, size, pos, "%s%s", format != nullptr ? " - " : "",
                  er__get_error(error_code));
        pos = strlen(line);
    }
    if (line_end) {
        line[pos++] = '\n';
        line[pos] = '\0';
    }

    int rc = 1;
    if (to_file) {
        // A routine takes the place of the file. It gets the address of last_error, so what it
        // stores there decides the result.
        if (log->callback != nullptr) {
            log->callback(LOG_CALLBACK_LINE, line, 0, log->arg, &log->last_error);
        } else if (log->file != nullptr) {
            // A failed seek does not return at once, so standard error can still get the line.
            if (fseeko(log->file, 0, SEEK_END) != 0) {
                log->last_error = errno;
                close_file(log);
                rc = 0;
            } else {
                fputs(line, log->file);
                if (options & LOG_OPT_FLUSH) fflush(log->file);
                note_stream_error(log);
                // Buffered text may be written out only by fclose, so its failure counts too. The
                // stream is gone either way, and the null makes the next write open the file
                // again.
                if (!(options & LOG_OPT_KEEP_OPEN)) {
                    if (fclose(log->file) != 0 && log->last_error == 0) log->last_error = errno;
                    log->file = nullptr;
                }
            }
        }
    }
    if (options & LOG_OPT_STDERR) {
        fputs(line, stderr);
        fflush(stderr);
    }
    if (rc == 0) return 0;
    return log->last_error == 0;
}

int log__write(int handle, unsigned int level, unsigned int category, unsigned int options,
               int error_code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = log__vwrite(handle, level, category, options, error_code, format, ap);
    va_end(ap);
    return rc;
}
