/* The graded output calls and their counters. */
#include "core/messaging/message_output.h"
#include "core/messaging/internal/message_output_internal.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"

namespace
{

// Sends each graded message to one place: the installed output function, or the terminal module
// when there is none. The plain calls pass their format straight to output, while the tagged and
// timed ones first build a longer format and pass the caller's arguments along unchanged. Text
// added to a format must therefore hold no live conversion. The function pointer and counters are
// atomic and the cached program name has its own lock, since all threads share them.
std::atomic<cv_vprintf_func> output_func{nullptr};
std::atomic<int> warnings{0};
std::atomic<int> errors{0};

void output(int level, const char *format, va_list args)
{
    // Loaded once, so a function removed by another thread between the test and the call cannot
    // turn into a null call.
    cv_vprintf_func f = output_func.load();
    if (f != nullptr)
        f(level, format, args);
    else
        tio__vprintf(level, format, args);
}

void output_with(int level, const std::string &format, va_list args)
{
    output(level, format.c_str(), args);
}

// The program's name, asked of the program manager until it knows it and
// kept for the process from then on.
std::mutex name_lock;
std::string name_cache;

} // namespace

void kd::cvio::vprint_at(int level, const char *format, va_list args)
{
    output(level, format, args);
}

std::string kd::cvio::program_name()
{
    std::lock_guard<std::mutex> hold(name_lock);
    // An empty cache means the name is still unknown, so each call asks again until a nonempty
    // name is found. The lock is held throughout the lookup.
    if (name_cache.empty()) {
        pr__init(); // the calling thread may not have the program manager yet
        const char *leaf = nullptr;
        int err = 0;
        if (pr__arg0_leaf(&leaf, &err) && leaf != nullptr) name_cache = leaf;
        pr__term();
    }
    return name_cache;
}

void cvtermio_set_vprintf_func(cv_vprintf_func func)
{
    output_func.store(func);
}

void cvvprintf(const char *format, va_list args)
{
    output(CV_LEVEL_OUTPUT, format, args);
}

// Declares args in the calling function, so it can appear once per scope, and format must be that
// function's last named parameter. The final va_end has no semicolon; the user of the macro
// supplies it.
#define CV_FORWARD(level, format)                                                                  \
    va_list args;                                                                                  \
    va_start(args, format);                                                                        \
    output(level, format, args);                                                                   \
    va_end(args)

void cvinfo(const char *format, ...)
{
    CV_FORWARD(CV_LEVEL_INFO, format);
}

void cvprintf(const char *format, ...)
{
    CV_FORWARD(CV_LEVEL_OUTPUT, format);
}

void cvdebugnt(const char *format, ...)
{
    CV_FORWARD(CV_LEVEL_DEBUG, format);
}

void cvwarnnt(const char *format, ...)
{
    CV_FORWARD(CV_LEVEL_WARNING, format);
    ++warnings;
}

void cverrornt(const char *format, ...)
{
    CV_FORWARD(CV_LEVEL_ERROR, format);
    ++errors;
}

void cvdebug(const char *format, ...)
{
    // Counts leading spaces only, not tabs or newlines, so indentation stays ahead of the time: at
    // 09:05:03 the format "  x=%d" becomes "  09:05:03 x=%d".
    size_t blanks = std::strspn(format, " ");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min,
                  local.tm_sec);
    // A literal time: a '%' cannot appear in it.
    std::string composed = std::string(format, blanks) + stamp + (format + blanks);
    va_list args;
    // va_start needs the named parameter, though the composed format is what gets printed; the
    // added time consumes no argument, so the two still match.
    va_start(args, format);
    output_with(CV_LEVEL_DEBUG, composed, args);
    va_end(args);
}

// Does not touch the counters; cvwarn and cverror count for themselves, so a direct call at those
// levels goes uncounted. Ending args stays with the caller.
void cvtagmsg(int level, const char *format, va_list args)
{
    std::string prefix;
    if (level == CV_LEVEL_WARNING) {
        prefix = "Warning: ";
    } else if (level == CV_LEVEL_ERROR) {
        prefix = "Error: ";
    } else {
        std::string name = kd::cvio::program_name();
        // The name becomes part of a format: its '%' must stay literal.
        for (char c : name)
            prefix += c == '%' ? std::string("%%") : std::string(1, c);
        // A program called "a%b" gives the prefix "a%%b: ", which prints as "a%b: ". An unknown
        // name adds no lone colon.
        if (!prefix.empty()) prefix += ": ";
    }
    output_with(level, prefix + format, args);
}

void cvwarn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    cvtagmsg(CV_LEVEL_WARNING, format, args);
    va_end(args);
    ++warnings;
}

void cverror(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    cvtagmsg(CV_LEVEL_ERROR, format, args);
    va_end(args);
    ++errors;
}

int cvread(int level, char *buf, int size)
{
    return tio__read2(level, buf, size);
}

void cvterm_ctrs(int *warning_count, int *error_count, int reset)
{
    // The counts are read before the reset, so one call can both report and clear them.
    if (warning_count != nullptr) *warning_count = warnings.load();
    if (error_count != nullptr) *error_count = errors.load();
    if (reset) {
        warnings = 0;
        errors = 0;
    }
}
