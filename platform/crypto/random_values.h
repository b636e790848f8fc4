/* Random values from the operating system's strong generator. */
#ifndef KD_PLATFORM_RANDOM_VALUES_H
#define KD_PLATFORM_RANDOM_VALUES_H

#include <stddef.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Fills buf with n random bytes (a read the kernel cuts short or a signal
 * interrupts goes on). Returns 1, or 0 with *err (may be null) the system
 * error. */
FSP_API int ran__bytes(void *buf, size_t n, int *err);

/* 0 to 32766 (0 when no random bytes can be had). */
FSP_API int ran__rand(void);
/* 16 upper-case hex digits of eight random bytes into buf; 1, or 0 when no
 * random bytes can be had. */
FSP_API int ran__gen_randu(char *buf, int size);

FSP_END_DECLS

#endif
