/* Random values from the operating system's strong generator. */
#ifndef KD_PLATFORM_RANDOM_VALUES_H
#define KD_PLATFORM_RANDOM_VALUES_H

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* 0 to 32766 (0 when no random bytes can be had). */
FSP_API int ran__rand(void);
/* 16 upper-case hex digits of eight random bytes into buf; 1, or 0 when no
 * random bytes can be had. */
FSP_API int ran__gen_randu(char *buf, int size);

FSP_END_DECLS

#endif
