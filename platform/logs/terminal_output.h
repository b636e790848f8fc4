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

/* Version returned by tio__init. The module has no error codes of its own
 * (its table, "ZID.tio", is empty). */
#define TIO_VERSION 20100

/* Routines a program installs to receive the thread's terminal traffic.
 * write gets a null prefix from tio__write; both results are handed back to
 * the caller unchanged. */
typedef struct tio__callbacks {
    int (*write)(int level, const char *prefix, const char *text);
    int (*read)(int level, char *buf, int size);
} tio__callbacks;

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call sets no routines and no sockets
 * and initialises the error module. Returns TIO_VERSION. */
FSP_API int tio__init(void);
/* The last term releases the error module. */
FSP_API void tio__term(void);

/* Formats into 2048 characters (longer output is cut) and writes the text
 * with tio__write. Returns what tio__write returns. */
FSP_API int tio__printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* tio__printf with an argument list. */
FSP_API int tio__vprintf(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* Formats as tio__printf does and writes the text with tio__write2. */
FSP_API int tio__printf2(int level, const char *prefix, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* tio__printf2 with an argument list. */
FSP_API int tio__vprintf2(int level, const char *prefix, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Hands text to the installed write routine (null prefix) and returns its
 * result; without one, tio__wrt_raw to the stream of the level. */
FSP_API int tio__write(int level, const char *text);
/* Hands prefix and text to the installed write routine and returns its
 * result; without one, writes text alone (no prefix) to the level's stream,
 * flushing standard output first for standard error. Returns the length
 * written or -1. */
FSP_API int tio__write2(int level, const char *prefix, const char *text);
/* Writes text to stream (stdout or stderr), or sends it on the socket that
 * replaces that stream. Returns the length written or sent, or -1. */
FSP_API int tio__wrt_raw(FILE *stream, const char *text);

/* Reads through the installed read routine (level 0) and returns its result;
 * without one, tio__rd_raw. */
FSP_API int tio__read(char *buf, int size);
/* Reads through the installed read routine with level; without one, one line
 * of standard input as tio__rd_raw does without a socket. */
FSP_API int tio__read2(int level, char *buf, int size);
/* With an output socket: receives up to size bytes and returns the count.
 * Without: reads one line of standard input (size counts the terminator) and
 * returns its length. At the end of input (or a closed socket) returns 0 with
 * the end marker, byte 0xFF and a terminator, in buf; on failure -1. */
FSP_API int tio__rd_raw(char *buf, int size);

/* Sends the thread's standard output to sock from now on (and its standard
 * error too while no error socket is set); -1 goes back to the console. */
FSP_API void tio__set_stdout(int sock);
/* Sends the thread's standard error to sock from now on. */
FSP_API void tio__set_stderr(int sock);
/* Installs the thread's routines (null removes them) and returns the table
 * installed before, so a caller can restore it. */
FSP_API const tio__callbacks *tio__set_callback(const tio__callbacks *t);

/* Writes one record to the system log under the ident "Keldrin": the
 * formatted message (2048 characters at most, one trailing line feed
 * removed) after its category and event id, with the severity of the level.
 * The environment variable KDSYSLOG_SOCKET, when set, names the Unix datagram
 * socket of the system logger instead of /dev/log. Returns 1 when the record
 * was delivered, else 0. */
FSP_API int tio__printf_to_syslog(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* tio__printf_to_syslog with an argument list. */
FSP_API int tio__vprintf_to_syslog(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* The system log needs no opening or closing; these do nothing (du__term of
 * the hex-dump module is the same operation). */
FSP_API void tio__open_syslog(void);
/* Does nothing, as tio__open_syslog. */
FSP_API void tio__close_syslog(void);

FSP_END_DECLS

#endif
