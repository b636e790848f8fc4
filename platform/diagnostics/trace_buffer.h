/* Trace buffer (trc__): the last 100 trace messages of a thread with their
 * event numbers and times, kept in memory until they are dumped. State is per
 * thread: call trc__init first. */
#ifndef KD_PLATFORM_TRACE_BUFFER_H
#define KD_PLATFORM_TRACE_BUFFER_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by trc__init. */
#define TRC_VERSION 20000

/* The module's error codes (its table, "ZID.trc", is empty). */
#define TRC_ERRORS(X)

/* trc__set values. */
#define TRC_OFF 0 /* lowers the tracing level (not below 0) */
#define TRC_ON 1  /* raises it; records are kept while it is above 0 */

/* Output routine of trc__dump: called once per line (line end included). */
typedef void (*trc__output)(void *arg, const char *text);

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call on a thread initialises the time,
 * memory and error modules and registers the (empty) error table. Returns
 * TRC_VERSION. */
FSP_API int trc__init(void);
/* Counted term: the last one drops every entry, frees the ring and
 * terminates the modules trc__init initialised. */
FSP_API void trc__term(void);
/* TRC_ON raises the tracing level, TRC_OFF lowers it. Returns 1, or 0 for any
 * other value or without trc__init on this thread. */
FSP_API int trc__set(int on);
/* While the tracing level is above 0, keeps the formatted text (at most 1023
 * characters, four blanks per indentation level before it) with the next
 * event number and the time; the 101st entry drops the oldest. Returns 1
 * (also when not tracing), 0 when memory runs out. */
FSP_API int trc__record(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Records "  + name:" (when tracing) and raises the indentation level.
 * Returns 1, or 0 without trc__init or when memory runs out. */
FSP_API int trc__inc_level(const char *name);
/* When the indentation level is above 0, lowers it and records "  -" (when
 * tracing). Returns 1, or 0 without trc__init or when memory runs out. */
FSP_API int trc__dec_level(void);
/* The next event number is 1 again. Returns 1. */
FSP_API int trc__reset_event_no(void);
/* Drops every entry. Returns 1. */
FSP_API int trc__flush(void);
/* Passes "trace log is empty\n", or a header line and then one line per
 * entry, oldest first ("%6d  %3d.%02d:%02d:%02d  %s\n": event number, day of
 * the month and local time, text), to routine, dropping each entry once it
 * is passed on. Returns 1, or 0 for a null routine. */
FSP_API int trc__dump(trc__output routine, void *arg);

FSP_END_DECLS

#endif
