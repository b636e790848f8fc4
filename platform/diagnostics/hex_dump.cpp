// Hex dump with folding of repeated lines.
#include "platform/diagnostics/hex_dump.h"

#include <cstdio>
#include <cstring>

namespace
{

// Fifty columns hold a full hex part: 16 bytes at 3 characters plus the 2 blanks after the eighth.
// Padding shorter lines to that width keeps the character column aligned.
void emit(du__context *c, unsigned long offset, const char *hex, const char *chars)
{
    char line[128];
    snprintf(line, sizeof(line), "%04lX:  %-50s  %-17s\n", offset, hex, chars);
    c->routine(c->arg, line);
}

void emit_fold(du__context *c, int count)
{
    char line[128];
    snprintf(line, sizeof(line), "       -- %d more %s of the previous line --\n", count,
             count == 1 ? "copy" : "copies");
    c->routine(c->arg, line);
}

// n must be 1 to 16: a full line takes 50 characters of the caller's 81-byte hex and 17 bytes of
// its 21-byte chars, terminators included.
void format_line(const unsigned char *p, int n, char *hex, char *chars)
{
    int h = 0;
    for (int i = 0; i < n; ++i) {
        h += snprintf(hex + h, 81 - static_cast<size_t>(h), "%02X ", p[i]);
        if (i == 7) h += snprintf(hex + h, 81 - static_cast<size_t>(h), "  ");
        chars[i] = p[i] >= 32 && p[i] <= 126 ? static_cast<char>(p[i]) : '.';
    }
    hex[h] = '\0';
    chars[n] = '\0';
}

// Shows one line, or holds it back when it repeats the last one.
void put_line(du__context *c, unsigned long offset, const char *hex, const char *chars)
{
    // An empty last_hex means that nothing was shown yet, as du__init_dump zeroes the context.
    // Comparing the hex alone is enough, since the characters derive from the same bytes.
    if (c->last_hex[0] && strcmp(hex, c->last_hex) == 0) {
        ++c->repeats;
        c->last_offset = offset;
        return;
    }
    // A single held line is shown in full, because a fold line would save nothing.
    if (c->repeats == 1)
        emit(c, c->last_offset, c->last_hex, c->last_chars);
    else if (c->repeats > 1)
        emit_fold(c, c->repeats);
    c->repeats = 0;
    emit(c, offset, hex, chars);
    snprintf(c->last_hex, sizeof(c->last_hex), "%s", hex);
    snprintf(c->last_chars, sizeof(c->last_chars), "%s", chars);
    c->last_offset = offset;
}

} // namespace

int du__init(void)
{
    return DU_VERSION;
}

void du__term(void) {}

void du__init_dump(du__output routine, void *arg, unsigned long start_offset, du__context *c)
{
    if (!c) return;
    memset(c, 0, sizeof(*c));
    c->routine = routine;
    c->arg = arg;
    c->offset = start_offset;
    c->last_offset = start_offset;
}

int du__dump(du__context *c, const void *data, int n)
{
    // Tested before the pointers, so an empty dump succeeds even with a null context.
    if (n < 1) return 1;
    if (!c || !data || !c->routine) return 0;
    const auto *p = static_cast<const unsigned char *>(data);
    for (int pos = 0; pos < n; pos += 16) {
        if (c->stop) return 0;
        int len = n - pos < 16 ? n - pos : 16;
        char hex[81], chars[21];
        format_line(p + pos, len, hex, chars);
        put_line(c, c->offset, hex, chars);
        // Advances by the bytes shown, so a call after a short line continues at the right offset.
        c->offset += static_cast<unsigned long>(len);
    }
    return c->stop ? 0 : 1;
}

int du__finish_dump(du__context *c)
{
    if (!c) return 0;
    if (c->stop) return 0;
    // The last held line is shown itself, so the end offset stays visible: with 2 repeats this
    // prints "1 more copy", then the line.
    if (c->repeats > 1) emit_fold(c, c->repeats - 1);
    if (c->repeats >= 1) emit(c, c->last_offset, c->last_hex, c->last_chars);
    c->repeats = 0;
    return c->stop ? 0 : 1;
}
