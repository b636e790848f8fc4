// The daemon log: lines graded by the daemon's own level table, the fatal
// end, and the core library's terminal output routed into the log.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors/errors.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace
{

// Turns log calls and the core library's terminal output into lines of the daemon's log. Library
// text arrives in pieces at the library's own levels, which are mapped to the daemon's table; the
// pieces gather in the frame's pending_output until a line end, and each whole line goes through
// dmn__log. dmn__vlog chooses between the log file and standard error, and a fatal line ends in
// dmn__exit.
int map_terminal_level(int level)
{
    const dmn_levels &l = frame().rec.levels;
    switch (level) {
    case 0:
        return l.debug2;
    case 1:
        return l.debug1;
    case 2:
        return l.note;
    case 3:
    case 4:
    case 5:
        return l.info;
    case 6:
        return l.warn;
    case 8:
    case 9:
        return l.fatal;
    default:
        return l.error;
    }
}

// Reports the full text length even for a piece dropped for its level, so the caller sees it as
// written. A line takes the level of the piece that ends it: "ab" at 3, then "c\n" at 6, logs
// "abc" at warn.
int dmn__tio_output_svc(int level, const char *prefix, const char *text)
{
    auto &f = frame();
    int length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    int mapped = map_terminal_level(level);
    if (mapped < f.level) return length;
    if (prefix != nullptr) f.pending_output += prefix;
    if (text != nullptr) f.pending_output += text;
    size_t end;
    // "a\nb\nc" logs "a" and "b" and keeps "c" for the next call.
    while ((end = f.pending_output.find('\n')) != std::string::npos) {
        std::string line = f.pending_output.substr(0, end);
        f.pending_output.erase(0, end + 1);
        // Library text is never a format.
        dmn__log(0, mapped, 0, "%s", line.c_str());
    }
    return length;
}

// Every read fails: the library gets no input through these callbacks.
int read_nothing(int, char *, int)
{
    return -1;
}

const tio__callbacks kTerminalCallbacks = {dmn__tio_output_svc, read_nothing};

} // namespace

namespace kd::dmn
{

const void *terminal_callbacks()
{
    return &kTerminalCallbacks;
}

} // namespace kd::dmn

void dmn__vlog(int flags, int level, int error, const char *format, va_list ap)
{
    auto &f = frame();
    bool fatal = (flags & DMN_FATAL) != 0;
    // A fatal line skips this branch, since its return would bypass the exit below. The error code
    // is not shown here.
    if (level == f.rec.levels.console && f.interactive && !f.dumping && !fatal) {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, ap);
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (level >= f.level || fatal || level == f.rec.levels.console) {
        if (f.log_handle >= 0) {
            unsigned options = f.log_options | LOG_OPT_ALWAYS;
            // With no log open, lines still reach standard error until start-up is done, and
            // afterwards only on a terminal.
            log__vwrite(f.log_handle, static_cast<unsigned>(level), 0, options, error, format, ap);
        } else if (f.interactive || !f.started) {
            std::vfprintf(stderr, format, ap);
            std::fputc('\n', stderr);
        }
    }
    // Outside the level test and after the write, so the line is out before the daemon ends.
    if (fatal) dmn__exit(DMN_EXIT_FATAL);
}

void dmn__log(int flags, int level, int error, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    dmn__vlog(flags, level, error, format, ap);
    va_end(ap);
}

void dmn__fatal(int error, const char *format, ...)
{
    char text[DMN_FATAL_TEXT];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (error != 0)
        tio__printf_to_syslog(9, "%s -- error is %s\n", text, er__get_error(error));
    else
        tio__printf_to_syslog(9, "%s\n", text);
    // DMN_FATAL gets the line written even when the current level is above error.
    dmn__log(DMN_FATAL, frame().rec.levels.error, error, "%s", text);
    dmn__exit(DMN_EXIT_FATAL); // not reached: the fatal line ends the daemon
}

int dmn__level(void)
{
    return frame().level;
}

void dmn__set_level(int level)
{
    frame().level = level;
}

// Names match exactly, case included, and the first matching row wins.
int dmn__table_level(const char *name, int *level)
{
    const dmn_level_row *row = frame().rec.level_table;
    if (name == nullptr || row == nullptr) return 0;
    for (; row->name != nullptr; ++row)
        if (std::strcmp(row->name, name) == 0) {
            *level = row->value;
            return 1;
        }
    return 0;
}
