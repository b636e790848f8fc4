/* Log files (log__): one line per message stamped with the local date and
 * time, pruning by age in place, copying the end of a log, or handing every
 * line to a routine of the caller. Handles 0 to 7 index the calling thread's
 * table of open logs. */
#ifndef KD_PLATFORM_LOG_FILES_H
#define KD_PLATFORM_LOG_FILES_H

#include <stdarg.h>
#include <stdio.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by log__init. */
#define LOG_VERSION 1

/* The module's error codes (module 17, "zid.log"). */
#define LOG_ERRORS(X) \
    X(LOG_ERR_BAD_HANDLE, 0x20001101, "invalid log handle") \
    X(LOG_ERR_NOT_OPEN, 0x20001102, "log file not open") \
    X(LOG_ERR_TOO_MANY, 0x20001103, "too many log files open") \
    X(LOG_ERR_NO_MEMORY, 0x20001104, "no memory for new log handle") \
    X(LOG_ERR_UNKNOWN, 0x20001105, "a mysterious unknown error occurred") \
    X(LOG_ERR_NOT_INITIALIZED, 0x20001106, "logging not initialized") \
    X(LOG_ERR_BAD_PARAM, 0x20001107, "a bad parameter was passed to a func") \
    X(LOG_ERR_INTERNAL, 0x20001108, "an internal error occurred") \
    X(LOG_ERR_CANT_OPEN, 0x20001109, "cannot open the log file") \
    X(LOG_ERR_CANT_SEEK, 0x2000110a, "cannot seek in the log file") \
    X(LOG_ERR_BAD_UNIT, 0x2000110b, "bad timeunits passed to pruner") \
    X(LOG_ERR_LINE_TOO_LONG, 0x2000110c, "line too long") \
    X(LOG_ERR_IN_USE, 0x2000110d, "log file is in use") \
    X(LOG_ERR_NOT_ACTIVE, 0x20001180, "logging is not active") \
    X(LOG_ERR_BELOW_THRESHOLD, 0x20001181, "message priority below threshhold") \
    X(LOG_ERR_NOT_SELECTED, 0x20001182, "message type not in selection mask")
enum { LOG_ERRORS(ER_CODE_CONSTANT) };

/* Bits of an options word (per line, or the log's default options). */
#define LOG_OPT_FLUSH 0x1            /* flush the file after the line */
#define LOG_OPT_STDERR 0x2           /* also write the line to standard error */
#define LOG_OPT_NO_FILE 0x4          /* neither the file nor the routine gets the line */
#define LOG_OPT_KEEP_OPEN 0x8        /* keep the file open after the line */
#define LOG_OPT_ALWAYS 0x20          /* write whatever the level and category */
#define LOG_OPT_ALWAYS_ON_ERROR 0x40 /* the same when an error code is given */
#define LOG_OPT_CONTINUATION 0x80    /* after the first timed line, one blank instead of the time */
#define LOG_OPT_FULL_DATE 0x100      /* always the full date and time */
#define LOG_OPT_MSEC 0x200           /* milliseconds after the time */
#define LOG_OPT_RAW 0x400            /* no prefix and no line end */
#define LOG_OPT_PID 0x1000           /* the process id (and sub-process id) after the time */

/* What a log's routine is asked to do (its op argument). */
#define LOG_CALLBACK_LINE 0  /* take one line (cutoff 0) */
#define LOG_CALLBACK_PRUNE 1 /* prune up to the cut-off time (line null) */

/* A log's routine, set with log__set_callback. For LOG_CALLBACK_LINE it
 * stores the log's new last error in *err; for LOG_CALLBACK_PRUNE it returns
 * 1 on success, 0 on failure (with *err) and -1 when it cannot prune now. */
typedef int (*log__callback)(int op, const char *line, int cutoff, void *arg, int *err);

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call initialises the memory, file,
 * program, error and time modules and registers the error table. Returns
 * LOG_VERSION (0 when the thread's state cannot be had). */
FSP_API int log__init(void);
/* The last term releases the modules log__init took; open logs stay open. */
FSP_API void log__term(void);

/* Makes a log of path (at most 259 characters; empty for a log that only has
 * a routine) in the lowest free slot and stores its handle in *handle (-1 on
 * failure). The file is opened by the first line. Returns 1, or 0 with
 * LOG_ERR_NOT_INITIALIZED, LOG_ERR_BAD_PARAM (null handle, path too long),
 * LOG_ERR_TOO_MANY (eight logs open) or LOG_ERR_NO_MEMORY. */
FSP_API int log__open(const char *path, int *handle, int *err);
/* Closes the log's file when open and frees its slot. Returns 1, or 0 with
 * LOG_ERR_BAD_HANDLE (outside 0 to 7) or LOG_ERR_NOT_OPEN (empty slot); every
 * operation that takes a handle fails the same way. */
FSP_API int log__close(int handle, int *err);
/* Stores the options used by lines written with options 0 (LOG_OPT_*, never
 * LOG_OPT_CONTINUATION, which is dropped). Returns 1 or 0 (bad handle). */
FSP_API int log__set_default_options(int handle, unsigned int options, int *err);
/* Stores the log's default options in *options. Returns 1 or 0 (bad handle). */
FSP_API int log__get_default_options(int handle, unsigned int *options, int *err);
/* Writes one line: the time prefix the options ask for, the formatted message
 * and, for a non-zero error_code, " - " (after a format) and its text, cut to
 * 8192 characters. level and category only decide whether the line passes the
 * log's filter. options 0 means the log's default options. Returns 1 when the
 * log's last error is 0 afterwards, else 0 (also for a bad handle). */
FSP_API int log__write(int handle, unsigned int level, unsigned int category, unsigned int options,
                       int error_code, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
/* log__write with an argument list. */
FSP_API int log__vwrite(int handle, unsigned int level, unsigned int category, unsigned int options,
                        int error_code, const char *format, va_list ap)
    __attribute__((format(printf, 6, 0)));
/* Drops the lines older than amount units (enum ti_unit of the time module)
 * before now, through the log's routine when it has one, else in place. *next
 * receives when to prune again (seconds since 1970), or 0 when nothing was to
 * be pruned. Returns 1, or 0 with a bad handle, LOG_ERR_BAD_UNIT, the pruning's
 * error or LOG_ERR_INTERNAL. */
FSP_API int log__prune(int handle, int unit, int amount, int *next, int *err);
/* Prunes the file in place: drops the lines timed before cutoff (local time
 * in seconds since 1970). Returns 1; 0 with LOG_ERR_LINE_TOO_LONG (a line over
 * 4095 bytes; the file is unchanged), a bad handle or errno; -1 with errno when
 * the file cannot be opened. */
FSP_API int log__prune_int(int handle, int cutoff, int *err);
/* Copies the last count bytes of the log (a 64-bit count as two halves),
 * from the first line boundary in them, to out. Returns 1, or 0 with a bad
 * handle, LOG_ERR_BAD_PARAM (null out) or errno. */
FSP_API int log__copy_text_at_end(int handle, unsigned int count_low, unsigned int count_high,
                                  FILE *out, int *err);
/* Hands every later line and prune request to routine (null: the file again)
 * with arg. Returns 1 or 0 (bad handle). */
FSP_API int log__set_callback(int handle, log__callback routine, void *arg, int *err);
/* Stores the routine's argument in *arg. Returns 1 or 0 (bad handle). */
FSP_API int log__get_context(int handle, void **arg, int *err);
/* Sets the sub-process id LOG_OPT_PID shows after the process id (0: none).
 * Returns 1 or 0 (bad handle). */
FSP_API int log__set_subprocess_id(int handle, int id, int *err);
/* Stores the log's last error (errno of the file, or the routine's) in
 * *code. Returns 1 or 0 (bad handle). */
FSP_API int log__get_last_error(int handle, int *code, int *err);

FSP_END_DECLS

#endif
