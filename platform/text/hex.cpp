// Hexadecimal text of byte strings.
#include "platform/text/hex.h"

#include <cstring>

#include "platform/internal/hex_digits.h"

extern "C" {

int util__bin_to_hex(const void *data, int n, char *buf, int size)
{
    static const char kDigits[] = "0123456789abcdef";
    if (data == nullptr || buf == nullptr || n < 0) return 0;
    const auto *bytes = static_cast<const unsigned char *>(data);
    int i = 0;
    // Whole pairs that fit, so that a cut result is still readable.
    for (; i < n && 2 * i + 2 < size; ++i) {
        buf[2 * i] = kDigits[bytes[i] >> 4];
        buf[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    if (size > 0) buf[2 * i] = '\0';
    return i == n && size > 0 ? 1 : 0;
}

int util__hex_to_bin(const char *text, void *buf, int *size)
{
    if (size == nullptr) return 0;
    int room = *size;
    *size = 0;
    if (text == nullptr || buf == nullptr) return 0;
    size_t length = std::strlen(text);
    // Only whole pairs make bytes; a text of odd length is refused.
    if (length % 2 != 0 || length / 2 > static_cast<size_t>(room < 0 ? 0 : room)) return 0;
    auto *out = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < length; i += 2) {
        // Either digit of a pair bad: refused, not read as half a byte.
        int high = kd::hex_digit(text[i]), low = kd::hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return 0;
        out[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    *size = static_cast<int>(length / 2);
    return 1;
}

} // extern "C"
