/* The field parsers of ascii index lines, shared by the import and by the
 * programs that read the same lines. Index files come from client hosts,
 * so a number that does not fit its field fails instead of wrapping. */
#include "core/catalog/index/index_database.h"

#include <cstring>

namespace
{

/* The value of each character as a digit, 99 for no digit. */
struct DigitTable {
    unsigned char value[256];
    constexpr DigitTable() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
                                              : 99;
    }
};
constexpr DigitTable kDigits;

int digit_of(char c)
{
    return kDigits.value[static_cast<unsigned char>(c)];
}

/* Where the field stopped: comma, end, or a bad character. */
int ending(const char **cursor, const char *p)
{
    if (*p == ',') {
        *cursor = p + 1;
        return QIX_FIELD_COMMA;
    }
    *cursor = p;
    return *p == '\0' ? QIX_FIELD_END : QIX_FIELD_BAD;
}

/* Digits of base from p into *value, at most limit; stops on the first
 * character that is no digit or would pass the limit. */
const char *digits(const char *p, int base, uint64_t limit, uint64_t *value)
{
    /* Up to safe no digit can pass the limit, so the exact test (a
     * division) runs only for the last digits of a value near it. */
    const uint64_t b = static_cast<uint64_t>(base);
    const uint64_t safe = (limit - (b - 1)) / b;
    uint64_t v = 0;
    for (int d; (d = digit_of(*p)) < base; ++p) {
        if (v > safe && v > (limit - static_cast<uint64_t>(d)) / b) break;
        v = v * b + static_cast<uint64_t>(d);
    }
    *value = v;
    return p;
}

} // namespace

int qix__field_u32(const char **cursor, int base, uint32_t *value)
{
    const char *p = *cursor;
    if (*p == 'x') {
        base = 16;
        ++p;
    }
    uint64_t v = 0;
    p = digits(p, base, UINT32_MAX, &v);
    *value = static_cast<uint32_t>(v);
    return ending(cursor, p);
}

int qix__field_i32(const char **cursor, int32_t *value)
{
    const char *p = *cursor;
    bool negative = *p == '-';
    if (negative) ++p;
    uint64_t v = 0;
    p = digits(p, 10, negative ? 0x80000000u : 0x7fffffffu, &v);
    *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return ending(cursor, p);
}

int qix__field_u64(const char **cursor, uint64_t *value)
{
    const char *p = *cursor;
    int base = 10;
    if (*p == 'x') {
        base = 16;
        ++p;
    }
    p = digits(p, base, UINT64_MAX, value);
    return ending(cursor, p);
}

int qix__parse_stat_line(const char *value, int ndmp, qix__stat_data *out, int *mtime_failed)
{
    std::memset(out, 0, sizeof *out);
    if (mtime_failed != nullptr) *mtime_failed = 0;
    const char *p = value;
    uint32_t uid = 0, gid = 0, mode = 0, mtime = 0;
    uint64_t size = 0, node = 0;
    if (qix__field_u32(&p, 10, &uid) != QIX_FIELD_COMMA) return 0;
    if (qix__field_u32(&p, 10, &gid) != QIX_FIELD_COMMA) return 0;
    if (qix__field_u64(&p, &size) != QIX_FIELD_COMMA) return 0;
    if (qix__field_u32(&p, 8, &mode) != QIX_FIELD_COMMA) return 0;
    const char *at = p;
    int r = qix__field_u32(&p, 10, &mtime);
    if (r == QIX_FIELD_BAD) {
        int32_t signed_mtime = 0;
        p = at;
        r = qix__field_i32(&p, &signed_mtime);
        mtime = static_cast<uint32_t>(signed_mtime);
    }
    if (r == QIX_FIELD_BAD) {
        if (mtime_failed != nullptr) *mtime_failed = 1;
        return 0;
    }
    if (ndmp) {
        if (r != QIX_FIELD_COMMA || qix__field_u64(&p, &node) == QIX_FIELD_BAD) return 0;
        out->flags |= QIX_STATL_NODE;
    }
    out->owner = static_cast<int>(uid);
    out->group = static_cast<int>(gid);
    out->size_lo = static_cast<uint32_t>(size);
    out->size_hi = static_cast<uint32_t>(size >> 32);
    out->mode = static_cast<uint16_t>(mode);
    out->mtime = static_cast<int>(mtime);
    out->node_lo = static_cast<uint32_t>(node);
    out->node_hi = static_cast<uint32_t>(node >> 32);
    if (out->size_hi != 0) out->flags |= QIX_STATL_SIZE_WIDE;
    if (uid > 0xffff || gid > 0xffff) out->flags |= QIX_STATL_IDS_WIDE;
    if (out->node_hi != 0) out->flags |= QIX_STATL_NODE_WIDE;
    return 1;
}

void qix__ixf_unescape(char *text)
{
    char *to = text;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0') {
            ++p;
            *to++ = *p == 'n' ? '\n' : *p;
        } else {
            *to++ = *p;
        }
    }
    *to = '\0';
}

int qix__parse_position(const char *text, unsigned char *out)
{
    int n = 0;
    for (; n < QIX_POS_MAX; ++n, text += 2) {
        int hi = digit_of(text[0]), lo = hi < 16 ? digit_of(text[1]) : 99;
        if (hi >= 16 || lo >= 16) break;
        out[n] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return n;
}
