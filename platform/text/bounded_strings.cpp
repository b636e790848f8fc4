// Bounded formatting and copying.
#include "platform/text/bounded_strings.h"

#include <cstdio>
#include <cstring>

extern "C" {

int vsninsertf(char *buf, int size, int pos, const char *format, va_list args)
{
    // A size of 0 or less leaves no room even for the terminator.
    if (buf == nullptr || size <= 0) return 0;
    // The unsigned comparison also refuses negative positions: -1 becomes 4294967295. With size 8,
    // position 7 is refused because only the terminator's byte is left.
    if (static_cast<unsigned>(pos) >= static_cast<unsigned>(size - 1)) return 0;
    int room = size - pos;
    int n = std::vsnprintf(buf + pos, static_cast<size_t>(room), format, args);
    buf[size - 1] = '\0';
    // vsnprintf returns the length the whole text needed, so a result equal to room is already a
    // cut: the terminator takes one byte.
    if (n < 0 || n >= room) return -1;
    return n;
}

int sninsertf(char *buf, int size, int pos, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsninsertf(buf, size, pos, format, args);
    va_end(args);
    return n;
}

int snstrnlen(const char *s, int n)
{
    if (n <= 0) return 0;
    // memchr stops at the first match, so s may be shorter than n if it is terminated.
    const void *end = std::memchr(s, '\0', static_cast<size_t>(n));
    return end == nullptr ? n : static_cast<int>(static_cast<const char *>(end) - s);
}

int sncopystr(char *dst, const char *src, int n)
{
    if (n <= 0) return 0;
    // A length of n means no terminator was found within n bytes; strncpy then leaves dst
    // unterminated.
    bool fits = snstrnlen(src, n) < n;
    std::strncpy(dst, src, static_cast<size_t>(n));
    if (fits) return 1;
    dst[n - 1] = '\0';
    return 0;
}

int util__isnum(const char *s)
{
    if (s == nullptr) return 0;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

} // extern "C"
