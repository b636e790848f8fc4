/* Bounded string helpers: formatted writing at a position of a fixed buffer
 * without overrunning it, bounded length and copy, digit test. */
#ifndef KD_PLATFORM_BOUNDED_STRINGS_H
#define KD_PLATFORM_BOUNDED_STRINGS_H

#include <stdarg.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Formats into buf at offset pos, never past size bytes, and always leaves a
 * terminator in buf[size - 1]. Returns the number of characters added, a
 * negative value when the text was cut, and 0 (writing nothing) when pos is
 * at least size - 1. Append by passing the current length as pos. */
FSP_API int sninsertf(char *buf, int size, int pos, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* sninsertf with a va_list. */
FSP_API int vsninsertf(char *buf, int size, int pos, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

/* Offset of the first terminator within the first n bytes of s, or n. */
FSP_API int snstrnlen(const char *s, int n);

/* Copies at most n bytes of src (padding with terminators); returns 1 when
 * src fitted with its terminator, else terminates dst[n - 1] and returns 0. */
FSP_API int sncopystr(char *dst, const char *src, int n);

/* 1 when every character of s is a decimal digit (the empty text too). */
FSP_API int util__isnum(const char *s);

FSP_END_DECLS

#endif
