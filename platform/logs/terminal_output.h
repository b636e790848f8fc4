/* Terminal output (tio__): the lowest layer of console output and input, and
 * the path that writes a message to the system log.
 *
 * Each write names a level. Levels 2 to 5 belong to standard output, every
 * other level to standard error. A program may install a table of routines
 * that takes over all terminal traffic of the thread, or sockets that replace
 * the console. */
#ifndef KD_PLATFORM_TERMINAL_OUTPUT_H
#define KD_PLATFORM_TERMINAL_OUTPUT_H

#include <stdarg.h>
#include <stdio.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Routines a program installs to receive the thread's terminal traffic.
 * write gets a null prefix from tio__write; both results are handed back to
 * the caller unchanged. */
typedef struct tio__callbacks {
    int (*write)(int level, const char *prefix, const char *text);
    int (*read)(int level, char *buf, int size);
} tio__callbacks;

FSP_API int tio__init(void);
FSP_API void tio__term(void);

FSP_API int tio__printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
FSP_API int tio__vprintf(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
FSP_API int tio__printf2(int level, const char *prefix, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
FSP_API int tio__vprintf2(int level, const char *prefix, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

FSP_API int tio__write(int level, const char *text);
FSP_API int tio__write2(int level, const char *prefix, const char *text);
/* stream is stdout or stderr. */
FSP_API int tio__wrt_raw(FILE *stream, const char *text);

FSP_API int tio__read(char *buf, int size);
FSP_API int tio__read2(int level, char *buf, int size);
FSP_API int tio__rd_raw(char *buf, int size);

FSP_API void tio__set_stdout(int sock);
FSP_API void tio__set_stderr(int sock);
FSP_API const tio__callbacks *tio__set_callback(const tio__callbacks *t);

/* One record in the system log under the ident "Keldrin". The environment
 * variable KDSYSLOG_SOCKET, when set, names a Unix datagram socket that
 * receives the formatted line instead of the system logger. */
FSP_API int tio__printf_to_syslog(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
FSP_API int tio__vprintf_to_syslog(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* The system log needs no opening or closing; these do nothing (du__term of
 * the hex-dump module is the same operation). */
FSP_API void tio__open_syslog(void);
FSP_API void tio__close_syslog(void);

FSP_END_DECLS

#endif
