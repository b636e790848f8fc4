/* The service daemon's logger (dmn__): one daemon log per process, graded
 * by the service daemon's levels, into which the core library's leveled
 * output (tio__) is routed a line at a time. Used from the daemon's main
 * thread only; set up with dmn__logger_start before anything is logged. */
#ifndef KD_PROGRAMS_DAEMON_LOGGER_DAEMON_LOGGER_H
#define KD_PROGRAMS_DAEMON_LOGGER_DAEMON_LOGGER_H

#include <stdarg.h>

#include "platform/common/export.h"

/* The service daemon's log levels: a line is written when its level is at
 * least the daemon's. */
#define DMN_SVC_DEBUG2 0
#define DMN_SVC_DEBUG1 2
#define DMN_SVC_NOTE 4 /* the default */
#define DMN_SVC_INFO 6
#define DMN_SVC_WARN 8
#define DMN_SVC_ERROR 10
#define DMN_SVC_FATAL 12
#define DMN_SVC_CONSOLE 14 /* answers to console words and dump lines */

/* Flags of dmn__log_line. */
#define DMN_LOG_FATAL 0x10 /* write whatever the level, then stop the daemon */

/* Log options the logger adds to a console line (no date, not into the
 * file, onto standard error). */
#define DMN_CONSOLE_OPTIONS 0x406

/* Longest console line, in characters. */
#define DMN_CONSOLE_LINE_MAX 1098

/* Called once a fatal line is written; it does not return. */
typedef void (*dmn_stop_func)(int status);

FSP_BEGIN_DECLS

/* Sets up the logger: the daemon log handle (log__open; -1 while none is
 * open: lines then go nowhere), the default options of its lines, the log
 * level, console mode (1: level-DMN_SVC_CONSOLE lines go to standard error
 * only) and the routine that stops the daemon after a fatal line. */
FSP_API void dmn__logger_start(int log_handle, unsigned int options, int level, int console,
                               dmn_stop_func stop);
/* Changes the log handle and its default options (after a reopen). */
FSP_API void dmn__logger_set_log(int log_handle, unsigned int options);
/* The log level, and a new one (any number). */
FSP_API int dmn__logger_level(void);
FSP_API void dmn__logger_set_level(int level);
/* While on, console lines go to the log too (a state dump into the log). */
FSP_API void dmn__logger_dump_to_log(int on);

/* Writes one line: at level DMN_SVC_CONSOLE in console mode (and no dump
 * into the log) only to standard error, without date, cut to
 * DMN_CONSOLE_LINE_MAX characters; else when level is at least the log
 * level or flags hold DMN_LOG_FATAL, with the log's default options or-ed
 * with flags (without DMN_LOG_FATAL). A nonzero error appends " - " and its
 * text. With DMN_LOG_FATAL it then calls the stop routine with status 1. */
FSP_API void dmn__log_line(int flags, int level, int error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
FSP_API void dmn__vlog_line(int flags, int level, int error, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

/* The output routine of the terminal output callbacks (tio__set_callback):
 * maps terminal level 0 to 0, 1 to 2, 2 to 4, 3-5 to 6, 6 to 8, 7 to 10,
 * 8 and 9 to 12, any other to 10; drops text below the log level; gathers
 * the rest until a line feed and logs the line (without it) at the mapped
 * level. The prefix, when given, goes before the text. Returns the length
 * of text. */
FSP_API int dmn__tio_callback(int level, const char *prefix, const char *text);
/* Callbacks whose write routine is dmn__tio_callback (reading gives -1). */
FSP_API const void *dmn__tio_callbacks(void);
/* Logs text at level DMN_SVC_DEBUG2; the first argument is not used. */
FSP_API void dmn__log_text(void *unused, const char *text);
/* When value is a level of the table (0, 2, ..., 12), logs "log level is
 * set to <name>" at DMN_SVC_CONSOLE and returns 1; else returns 0 and logs
 * nothing. */
FSP_API int dmn__show_level(int value);
/* The name of a level of the table ("debug2" ... "fatal"), null for any
 * other number; dmn__svc_level_value the reverse (1, or 0 for an unknown
 * name). */
FSP_API const char *dmn__svc_level_name(int value);
FSP_API int dmn__svc_level_value(const char *name, int *value);
/* Output routine of listings: with to_log non-null the text (one trailing
 * line feed cut, at most 256 characters) is logged at DMN_SVC_ERROR, else
 * printed on standard output. */
FSP_API void dmn__print_sink(void *to_log, const char *text);
/* Makes sure descriptors 0, 1 and 2 are open (on /dev/null when closed), so
 * that no socket or file the daemon opens later takes their numbers.
 * Returns 1, or 0 when /dev/null cannot be opened. */
FSP_API int dmn__hold_std_fds(void);

FSP_END_DECLS

#endif
