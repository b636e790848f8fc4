/* Trace buffer (trc__): the last 100 trace messages of a thread with their
 * event numbers and times, kept in memory until they are dumped. */
#ifndef KD_PLATFORM_TRACE_BUFFER_H
#define KD_PLATFORM_TRACE_BUFFER_H

#include "platform/common/export.h"

typedef void (*trc__output)(void *arg, const char *text);

FSP_BEGIN_DECLS

FSP_API int trc__init(void);
FSP_API void trc__term(void);
FSP_API int trc__set(int on);
FSP_API int trc__record(const char *format, ...) __attribute__((format(printf, 1, 2)));
FSP_API int trc__inc_level(const char *name);
FSP_API int trc__dec_level(void);
FSP_API int trc__reset_event_no(void);
FSP_API int trc__flush(void);
FSP_API int trc__dump(trc__output routine, void *arg);

FSP_END_DECLS

#endif
