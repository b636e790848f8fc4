/* Message output: the graded output calls of every program, with their
 * prefixes and counters, and two socket wrappers that retry interrupted
 * calls and log failures to the I/O error log.
 *
 * Each call outputs at a level (CV_LEVEL_*) through the installed output
 * function, or, when none is installed, through the platform's terminal
 * output, which sends levels 2 to 5 to standard output and the others to
 * standard error. The output function, the counters and the program name
 * are process-wide. */
#ifndef KD_CORE_MESSAGE_OUTPUT_H
#define KD_CORE_MESSAGE_OUTPUT_H

#include <stdarg.h>

#include "core/common/export.h"

/* Output levels. */
#define CV_LEVEL_DEBUG 1
#define CV_LEVEL_INFO 3
#define CV_LEVEL_OUTPUT 4
#define CV_LEVEL_WARNING 6
#define CV_LEVEL_ERROR 7

/* The I/O error log, in the temporary directory ($TMPDIR, else /tmp). */
#define CVIO_LOG_NAME "kdio.log"

/* Socket error numbers of the wrappers. */
#define CVIO_INTERRUPTED 10004
#define CVIO_WOULD_BLOCK 10035

/* An installed output function: (level, format, arguments). */
typedef void (*cv_vprintf_func)(int level, const char *format, va_list args);

CV_BEGIN_DECLS

/* Installs the output function (null removes it). */
CV_API void cvtermio_set_vprintf_func(cv_vprintf_func func);

/* Level CV_LEVEL_INFO. */
CV_API void cvinfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Level CV_LEVEL_OUTPUT. */
CV_API void cvprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
CV_API void cvvprintf(const char *format, va_list args);
/* Level CV_LEVEL_DEBUG with the local time of day after the format's
 * leading blanks: "%02d:%02d:%02d " then the rest. */
CV_API void cvdebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Level CV_LEVEL_DEBUG without the time. */
CV_API void cvdebugnt(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Outputs at level with its prefix: "Warning: " (6), "Error: " (7), else the
 * program's name and ": " (nothing when the name is not known). */
CV_API void cvtagmsg(int level, const char *format, va_list args);
/* "Warning: " at level 6, counted as a warning; cvwarnnt without prefix. */
CV_API void cvwarn(const char *format, ...) __attribute__((format(printf, 1, 2)));
CV_API void cvwarnnt(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* "Error: " at level 7, counted as an error; cverrornt without prefix. */
CV_API void cverror(const char *format, ...) __attribute__((format(printf, 1, 2)));
CV_API void cverrornt(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Reads a line of user input through the terminal input. */
CV_API int cvread(int level, char *buf, int size);
/* Reports the warning and error counts (either pointer may be null) and
 * sets both to 0 when reset is nonzero. */
CV_API void cvterm_ctrs(int *warnings, int *errors, int reset);

/* One receive of at most size bytes, retried when interrupted. Returns the
 * byte count, 0 at the end of the stream, or -1 with *err the socket error
 * (CVIO_WOULD_BLOCK without a log line; others append a line to the I/O
 * error log). */
CV_API int cvio__read(int sock, void *buf, int size, int *err);
/* Sends all of data, retrying interrupted and would-block sends. Returns
 * the bytes sent (0 for a length of 0 or less) or -1 with *err the socket
 * error (a line appended to the I/O error log). */
CV_API int cvio__write(int sock, const void *data, int length, int *err);
/* A signal handler that re-installs itself and keeps errno. */
CV_API void cvio__handle_sig(int sig);

CV_END_DECLS

#endif
