// The service daemon's logger: one log per process, written from the main
// thread.
#include "programs/daemon/logger/daemon_logger.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"

namespace kd::dmn
{

struct Logger {
    int handle = -1;
    unsigned int options = LOG_OPT_FULL_DATE;
    int level = DMN_SVC_NOTE;
    bool console = false;
    bool dump_to_log = false;
    dmn_stop_func stop = nullptr;
    std::string pending; // terminal output until its line feed
};

// The one instance is built on the first call and shared by the functions below without a lock,
// which is why logging has to stay on one thread.
Logger &logger()
{
    static Logger l;
    return l;
}

} // namespace kd::dmn

namespace
{

using kd::dmn::logger;

struct LevelRow {
    const char *name;
    int value;
};

// DMN_SVC_CONSOLE has no row, so it can be neither named nor chosen by name.
constexpr LevelRow kLevels[] = {
    {"debug2", DMN_SVC_DEBUG2}, {"debug1", DMN_SVC_DEBUG1}, {"note", DMN_SVC_NOTE},
    {"info", DMN_SVC_INFO},     {"warn", DMN_SVC_WARN},     {"error", DMN_SVC_ERROR},
    {"fatal", DMN_SVC_FATAL},
};

int map_terminal_level(int level)
{
    switch (level) {
    case 0:
        return DMN_SVC_DEBUG2;
    case 1:
        return DMN_SVC_DEBUG1;
    case 2:
        return DMN_SVC_NOTE;
    case 3:
    case 4:
    case 5:
        return DMN_SVC_INFO;
    case 6:
        return DMN_SVC_WARN;
    case 7:
        return DMN_SVC_ERROR;
    case 8:
    case 9:
        return DMN_SVC_FATAL;
    default:
        return DMN_SVC_ERROR;
    }
}

int read_nothing(int, char *, int)
{
    return -1;
}

const tio__callbacks kCallbacks = {dmn__tio_callback, read_nothing};

} // namespace

void dmn__logger_start(int log_handle, unsigned int options, int level, int console,
                       dmn_stop_func stop)
{
    auto &l = logger();
    l.handle = log_handle;
    l.options = options;
    l.level = level;
    l.console = console != 0;
    l.stop = stop;
    // Drops a half-gathered line left from before, so that it cannot be glued to the first new
    // one. The dump_to_log switch is not reset here.
    l.pending.clear();
}

// Level, console mode and gathered text stay as they are, so a line begun before a reopen is
// finished in the new log.
void dmn__logger_set_log(int log_handle, unsigned int options)
{
    logger().handle = log_handle;
    logger().options = options;
}

int dmn__logger_level(void)
{
    return logger().level;
}

void dmn__logger_set_level(int level)
{
    logger().level = level;
}

void dmn__logger_dump_to_log(int on)
{
    logger().dump_to_log = on != 0;
}

void dmn__vlog_line(int flags, int level, int error, const char *format, va_list ap)
{
    auto &l = logger();
    bool fatal = (flags & DMN_LOG_FATAL) != 0;
    // A fatal line never takes this branch, since it returns before the stop routine is reached.
    // The argument list is consumed once on either path: here by vsnprintf, below by log__vwrite.
    if (level == DMN_SVC_CONSOLE && l.console && !l.dump_to_log && !fatal) {
        char text[DMN_CONSOLE_LINE_MAX + 1];
        std::vsnprintf(text, sizeof text, format, ap);
        // Without a log the console line still reaches the console.
        if (l.handle < 0 || !log__write(l.handle, static_cast<unsigned>(level), 0,
                                        l.options | DMN_CONSOLE_OPTIONS, 0, "%s\n", text))
            std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (level >= l.level || fatal) {
        // DMN_LOG_FATAL is meant for this logger, not for the log, and is masked out: flags 0x12
        // pass on only 0x02.
        unsigned int options = l.options | (static_cast<unsigned>(flags) & ~DMN_LOG_FATAL);
        if (l.handle >= 0) {
            // A line below the log's own filter would be dropped there.
            options |= LOG_OPT_ALWAYS;
            log__vwrite(l.handle, static_cast<unsigned>(level), 0, options, error, format, ap);
        }
    }
    // Stands outside the handle test, so a fatal line stops the daemon even when no log is open.
    // With no stop routine set, the call simply returns.
    if (fatal && l.stop != nullptr) l.stop(1);
}

void dmn__log_line(int flags, int level, int error, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    dmn__vlog_line(flags, level, error, format, ap);
    va_end(ap);
}

int dmn__tio_callback(int level, const char *prefix, const char *text)
{
    if (text == nullptr) return 0;
    int mapped = map_terminal_level(level);
    int length = static_cast<int>(std::strlen(text));
    auto &l = logger();
    // Dropped text still reports its full length, so the caller sees it as taken. Whatever is
    // already gathered stays untouched.
    if (mapped < l.level) return length;
    if (prefix != nullptr) l.pending += prefix;
    l.pending += text;
    // One call may finish several lines or none. After "ab", the text "c\nd" logs "abc" and keeps
    // "d" for the next call. A line gets the level of the call that brought its line feed, even if
    // earlier pieces came at another.
    for (size_t nl; (nl = l.pending.find('\n')) != std::string::npos;) {
        std::string line = l.pending.substr(0, nl);
        l.pending.erase(0, nl + 1);
        dmn__log_line(0, mapped, 0, "%s", line.c_str());
    }
    return length;
}

const void *dmn__tio_callbacks(void)
{
    return &kCallbacks;
}

void dmn__log_text(void *, const char *text)
{
    dmn__log_line(0, DMN_SVC_DEBUG2, 0, "%s", text != nullptr ? text : "");
}

const char *dmn__svc_level_name(int value)
{
    for (const LevelRow &r : kLevels)
        if (r.value == value) return r.name;
    return nullptr;
}

int dmn__svc_level_value(const char *name, int *value)
{
    if (name == nullptr) return 0;
    for (const LevelRow &r : kLevels)
        if (std::strcmp(r.name, name) == 0) {
            *value = r.value;
            return 1;
        }
    return 0;
}

int dmn__show_level(int value)
{
    const char *name = dmn__svc_level_name(value);
    if (name == nullptr) return 0;
    dmn__log_line(0, DMN_SVC_CONSOLE, 0, "log level is set to %s", name);
    return 1;
}

// The to_log pointer serves only as a switch and is never dereferenced.
void dmn__print_sink(void *to_log, const char *text)
{
    if (text == nullptr) return;
    if (to_log == nullptr) {
        std::printf("%s", text);
        return;
    }
    // Room for 256 characters and the terminator. The cut comes before the line feed is looked
    // for, so a 300-character text is logged as its first 256.
    char line[257];
    std::snprintf(line, sizeof line, "%s", text);
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    dmn__log_line(0, DMN_SVC_ERROR, 0, "%s", line);
}

int dmn__hold_std_fds(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD changes nothing and fails on a closed descriptor, so open ones are left alone.
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) return 0;
        // open returns the lowest free number, which is normally fd itself because the loop goes
        // upward. In that case it must stay open, as it is the placeholder; only a different
        // number is copied over and closed.
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    return 1;
}
