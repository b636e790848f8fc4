// Unsigned 64-bit values as two 32-bit halves.
#include "platform/text/numbers64.h"

#include <cctype>
#include <cerrno>
#include <cmath>

namespace
{

constexpr double kTwo32 = 4294967296.0;

// The decimal digits of an integer value, most significant first; digits
// beyond size - 1 are dropped from the end.
char *digits_of(unsigned __int128 value, char *buf, int size)
{
    if (buf == nullptr || size <= 0) return buf;
    char reversed[48];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    int out = 0;
    while (n > 0 && out < size - 1)
        buf[out++] = reversed[--n];
    buf[out] = '\0';
    return buf;
}

int digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

} // namespace

extern "C" {

double nm__int64_to_dbl(const uint32_t v[2])
{
    return static_cast<double>(v[1]) * kTwo32 + static_cast<double>(v[0]);
}

void nm__dbl_to_int64(uint32_t v[2], double x)
{
    if (!(x >= 0)) x = 0;
    double high = std::floor(x / kTwo32);
    if (high >= kTwo32) high = kTwo32 - 1;
    double low = std::floor(x - high * kTwo32);
    if (low < 0) low = 0;
    if (low >= kTwo32) low = kTwo32 - 1;
    v[1] = static_cast<uint32_t>(high);
    v[0] = static_cast<uint32_t>(low);
}

char *nm__dbl_to_str(double x, char *buf, int size)
{
    // Doubles below 2^127 convert exactly; values outside what the digits can
    // show (negative, not a number) print as 0.
    unsigned __int128 value = 0;
    if (x >= 1 && x < 1.7e38) value = static_cast<unsigned __int128>(std::floor(x));
    return digits_of(value, buf, size);
}

char *nm__int64_to_str(const uint32_t v[2], char *buf, int size)
{
    uint64_t value = (static_cast<uint64_t>(v[1]) << 32) | v[0];
    return digits_of(value, buf, size);
}

int nm__cmpu6464(uint32_t low1, uint32_t high1, uint32_t low2, uint32_t high2)
{
    uint64_t a = (static_cast<uint64_t>(high1) << 32) | low1;
    uint64_t b = (static_cast<uint64_t>(high2) << 32) | low2;
    return a < b ? -1 : (a > b ? 1 : 0);
}

uint64_t nm__strtou64(const char *text, char **end, int base)
{
    errno = 0;
    if (end != nullptr) *end = const_cast<char *>(text);
    if (text == nullptr || base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        return 0;
    }
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" is a prefix only when a hex digit follows; otherwise its "0" is the
    // number and the end points at the "x".
    bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
                      digit_value(static_cast<unsigned char>(p[2])) < 16;
    if (base == 0) {
        if (hex_prefix) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && hex_prefix) {
        p += 2;
    }
    const char *digits = p;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = digit_value(static_cast<unsigned char>(*p))) < base; ++p) {
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            overflow = true;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Without a digit nothing was read: blanks and a sign alone are no number.
    if (p == digits) return 0;
    if (end != nullptr) *end = const_cast<char *>(p);
    if (overflow || (negative && value != 0)) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    return value;
}

} // extern "C"
