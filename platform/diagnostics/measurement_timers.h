/* Measurement timers (tmr__): sixteen named timers per thread that add up
 * elapsed, user and system time of the calling thread. */
#ifndef KD_PLATFORM_MEASUREMENT_TIMERS_H
#define KD_PLATFORM_MEASUREMENT_TIMERS_H

#include "platform/common/export.h"

#define TMR_COUNT 16

FSP_BEGIN_DECLS

FSP_API int tmr__init(void);
FSP_API void tmr__term(void);
FSP_API int tmr__set(int n, int on, int *err);
FSP_API int tmr__update(int mask, int *err);
FSP_API int tmr__get(int n, double *elapsed, double *user, double *system, int *err);
FSP_API int tmr__reset(int mask, int *err);
FSP_API int tmr__set_name(int n, const char *name, int *err);
FSP_API int tmr__dump(int level);

FSP_END_DECLS

#endif
