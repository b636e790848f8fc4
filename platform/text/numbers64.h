/* Unsigned 64-bit values carried as two 32-bit halves v[0] = low, v[1] = high,
 * and their conversions. */
#ifndef KD_PLATFORM_NUMBERS64_H
#define KD_PLATFORM_NUMBERS64_H

#include <stdint.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* high * 2^32 + low (exact up to 2^53). */
FSP_API double nm__int64_to_dbl(const uint32_t v[2]);
/* The halves of 0 <= x < 2^64. */
FSP_API void nm__dbl_to_int64(uint32_t v[2], double x);
/* Decimal digits of the integer part of a non-negative x (a single 0 below
 * 1); digits beyond size - 1 are dropped from the end. Returns buf. */
FSP_API char *nm__dbl_to_str(double x, char *buf, int size);
/* Decimal digits of a 64-bit value; returns buf. */
FSP_API char *nm__int64_to_str(const uint32_t v[2], char *buf, int size);
/* -1, 0 or 1 comparing (high1:low1) with (high2:low2). */
FSP_API int nm__cmpu6464(uint32_t low1, uint32_t high1, uint32_t low2, uint32_t high2);
/* Text to unsigned 64-bit in base 0 or 2 to 36, like strtoull: blanks and
 * one sign, then the digits ("0x" before hex digits in base 0 or 16). *end
 * (when end is not null) points after the last digit read, or at text when
 * no digit was read (result 0). errno is 0, EINVAL for a bad base or null
 * text (result 0), or ERANGE with all bits set on overflow or a negative
 * value. */
FSP_API uint64_t nm__strtou64(const char *text, char **end, int base);

FSP_END_DECLS

#endif
