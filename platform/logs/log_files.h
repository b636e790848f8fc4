/* Log files (log__): one line per message stamped with the local date and
 * time, pruning by age in place, copying the end of a log, or handing every
 * line to a routine of the caller. Handles 0 to 7 index the calling thread's
 * table of open logs. */
#ifndef KD_PLATFORM_LOG_FILES_H
#define KD_PLATFORM_LOG_FILES_H

#include <stdarg.h>
#include <stdio.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

#define LOG_E_BAD_HANDLE 0x20001101
#define LOG_E_NOT_OPEN 0x20001102
#define LOG_E_TOO_MANY 0x20001103
#define LOG_E_NOMEM 0x20001104
#define LOG_E_UNKNOWN 0x20001105
#define LOG_E_NOT_INITIALIZED 0x20001106
#define LOG_E_BAD_PARAM 0x20001107
#define LOG_E_INTERNAL 0x20001108
#define LOG_E_CANT_OPEN 0x20001109
#define LOG_E_CANT_SEEK 0x2000110a
#define LOG_E_BAD_UNIT 0x2000110b
#define LOG_E_LINE_TOO_LONG 0x2000110c
#define LOG_E_IN_USE 0x2000110d
#define LOG_E_NOT_ACTIVE 0x20001180
#define LOG_E_BELOW_THRESHOLD 0x20001181
#define LOG_E_NOT_SELECTED 0x20001182

/* Options word. */
#define LOG_OPT_FLUSH 0x1
#define LOG_OPT_STDERR 0x2
#define LOG_OPT_NO_FILE 0x4
#define LOG_OPT_KEEP_OPEN 0x8
#define LOG_OPT_ALWAYS 0x20
#define LOG_OPT_ALWAYS_ON_ERROR 0x40
#define LOG_OPT_CONTINUATION 0x80
#define LOG_OPT_FULL_DATE 0x100
#define LOG_OPT_MSEC 0x200
#define LOG_OPT_RAW 0x400
#define LOG_OPT_PID 0x1000

/* A log's routine: op 0 hands over one line (cutoff 0); op 1 asks for a
 * prune up to the cut-off time (line null) and returns -1 when it cannot
 * prune now. */
typedef int (*log__callback)(int op, const char *line, int cutoff, void *arg, int *err);

FSP_API int log__init(void);
FSP_API void log__term(void);
FSP_API int log__open(const char *path, int *handle, int *err);
FSP_API int log__close(int handle, int *err);
FSP_API int log__set_default_options(int handle, unsigned int options, int *err);
FSP_API int log__get_default_options(int handle, unsigned int *options, int *err);
FSP_API int log__write(int handle, unsigned int level, unsigned int category, unsigned int options,
                       int error_code, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
FSP_API int log__vwrite(int handle, unsigned int level, unsigned int category, unsigned int options,
                        int error_code, const char *format, va_list ap)
    __attribute__((format(printf, 6, 0)));
FSP_API int log__prune(int handle, int unit, int amount, int *next, int *err);
FSP_API int log__prune_int(int handle, int cutoff, int *err);
FSP_API int log__copy_text_at_end(int handle, unsigned int count_low, unsigned int count_high,
                                  FILE *out, int *err);
FSP_API int log__set_callback(int handle, log__callback routine, void *arg, int *err);
FSP_API int log__get_context(int handle, void **arg, int *err);
FSP_API int log__set_subprocess_id(int handle, int id, int *err);
FSP_API int log__get_last_error(int handle, int *code, int *err);

FSP_END_DECLS

#endif
