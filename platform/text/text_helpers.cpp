/* Small text helpers: tagged copies, keyword abbreviations, octal escaping and
 * counting a text upward. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"
#include "platform/memory/memory.h"

#include <climits>
#include <cstring>

using namespace kd::tx;

namespace
{

/* Characters tx__escape_text leaves alone ("-" only past the first place). */
bool plain_char(int c, bool first)
{
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
    case '+':
    case ',':
    case '.':
    case '/':
    case ';':
    case '=':
    case '_':
        return true;
    case '-':
        // A leading dash is escaped and later ones are kept: "-a-b" becomes "\055a-b".
        return !first;
    default:
        return false;
    }
}

// The groups a counting step stays within; a change of class ends the run of characters that a
// carry can travel through.
enum CharClass { kNone, kDigit, kLower, kUpper };

CharClass class_of(int c)
{
    if (is_digit(c)) return kDigit;
    if (is_lower(c)) return kLower;
    if (is_upper(c)) return kUpper;
    return kNone;
}

// kNone would fall through to the upper-case answer here and in top_of; tx__incr_text_string
// handles that class before calling either.
char bottom_of(CharClass cls)
{
    return cls == kDigit ? '0' : cls == kLower ? 'a' : 'A';
}
char top_of(CharClass cls)
{
    return cls == kDigit ? '9' : cls == kLower ? 'z' : 'Z';
}
/* The character a carry brings in: 9 + 1 is 10, z + 1 is aa. */
char carry_of(CharClass cls)
{
    return cls == kDigit ? '1' : bottom_of(cls);
}

} // namespace

char *tx__malloc_and_copy(const char *tag, const char *text)
{
    if (text == nullptr) return nullptr;
    const size_t len = std::strlen(text);
    // The allocator takes an int size, and len + 1 must still fit it with the terminator included.
    if (len >= static_cast<size_t>(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(mm__malloc(tag, static_cast<int>(len + 1)));
    if (copy != nullptr) std::memcpy(copy, text, len + 1);
    return copy;
}

int tx__streq(const char *word, const char *keyword, int minimum)
{
    if (word == nullptr || keyword == nullptr) return 0;
    if (minimum <= 0) return std::strcmp(word, keyword) == 0;
    const size_t wlen = std::strlen(word);
    // With keyword "delete" and minimum 3, "del" passes, "de" is too short and "deletes" too long.
    // After this check, comparing wlen characters is a pure prefix test.
    if (wlen < static_cast<size_t>(minimum) || wlen > std::strlen(keyword)) return 0;
    return std::strncmp(word, keyword, wlen) == 0;
}

void tx__escape_text(const char *text, char *buf)
{
    char *out = buf;
    for (const char *p = text; *p != '\0'; p++) {
        // Unsigned, so bytes above 127 split into clean octal digits: 233 is 3, 5, 1 and is
        // written as \351.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (plain_char(c, p == text)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '\\';
            *out++ = static_cast<char>('0' + ((c >> 6) & 7));
            *out++ = static_cast<char>('0' + ((c >> 3) & 7));
            *out++ = static_cast<char>('0' + (c & 7));
        }
    }
    *out = '\0';
}

int tx__normal_text(const char *text, char *buf)
{
    /* Reads never fall behind writes, so text and buf may be the same buffer. */
    const char *p = text;
    char *out = buf;
    while (*p != '\0') {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        if (p[1] == '\\') {
            *out++ = '\\';
            // A first digit of at most 3 keeps the value within a byte, 255 for \377. The tests
            // run left to right and stop at the first mismatch, so a text ending early is not read
            // past its terminator.
            p += 2;
        } else if (p[1] >= '0' && p[1] <= '3' && is_octal(p[2]) && is_octal(p[3])) {
            *out++ = static_cast<char>(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
            p += 4;
        } else {
            // The character after it is copied on the next round, so "\x" gives "x" and a
            // backslash at the very end vanishes.
            p++; /* a stray backslash is dropped */
        }
    }
    *out = '\0';
    return 0;
}

int tx__incr_text_string(char *text, int flags)
{
    if (text == nullptr) return 0;
    size_t len = std::strlen(text);
    if (len == 0) {
        std::strcpy(text, "1");
        return 1;
    }
    const char last = text[len - 1];
    const CharClass cls = class_of(last);
    // A last character that cannot step gets a number appended. With both flags "ab" becomes
    // "ab-1", while "ab-" becomes "ab-1" without a second dash.
    if (cls == kNone || ((flags & TX_INCR_DIGITS_ONLY) != 0 && cls != kDigit)) {
        std::strcpy(text + len, (flags & TX_INCR_DASH) != 0 && last != '-' ? "-1" : "1");
        return 1;
    }
    // Works leftwards from the last character: "199" turns both nines to 0 and then steps the 1,
    // giving "200". The check for i == 0 returns before the unsigned index could wrap.
    for (size_t i = len - 1;; i--) {
        if (text[i] != top_of(cls)) {
            text[i]++;
            return 1;
        }
        text[i] = bottom_of(cls);
        if (i == 0 || class_of(text[i - 1]) != cls) {
            // The run is used up, so one place is opened, moving the terminator too. "a99" is
            // "a00" by now, becomes "a000", and the carry makes it "a100".
            std::memmove(text + i + 1, text + i, len - i + 1);
            text[i] = carry_of(cls);
            return 1;
        }
    }
}

const char *tx__adjust_format(const char *format)
{
    return format;
}
