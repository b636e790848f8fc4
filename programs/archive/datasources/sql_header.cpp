// The header record of an SQL Server database in an archive (network byte
// order) and its listing lines. The record comes from another host: its
// usage table, name list and strings are checked against its length before
// anything in it is used.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/sql.h"

namespace
{

// Converts between sql_header and the byte record kept in an archive, and prints a record as
// listing lines. A record is a fixed part, then one 8-byte usage per device, then a list of
// NUL-terminated strings, two per device. sql__encode_header computes the length before it writes
// anything. sql__decode_header checks the whole layout and fills in the fixed fields, while
// sql__header_device decodes again and walks the strings to one usage. sql__print_db_info builds
// its table from these two. Device names are not copied, so the record's bytes must outlive every
// sql_device read from them.
constexpr int kUsageBytes = 8;
constexpr int kOwnerAt = 28;
constexpr int kInvalid = ER_SYSTEM_BASE + EINVAL;

uint32_t be32(const unsigned char *p)
{
    // The top byte is widened before the shift: as a plain int, a value of 0x80 or more shifted by
    // 24 would not fit the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
uint16_t be16(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Where the usage table's names start and how many usages a header
// written from h holds.
int usages_of(const sql_header *h)
{
    // A log-only or version 7 header is written without usages, whatever device_count says.
    if (h->flags & SQL_FLAG_LOG_ONLY) return 0;
    return h->major >= 7 ? 0 : h->device_count;
}

// The length of the string at p within end, or -1 when it does not end
// there or is longer than the longest name.
int string_in(const unsigned char *p, const unsigned char *end)
{
    const void *nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    // The search stops at end, so an unterminated last string gives -1 instead of a read past the
    // record. An empty string is accepted with length 0.
    if (nul == nullptr) return -1;
    const int n = static_cast<int>(static_cast<const unsigned char *>(nul) - p);
    return n <= SQL_DEVICE_NAME_MAX ? n : -1;
}

// Indexed by bit number, so the order must follow the SQL_OPT_ bits: entry 0 is 0x1, entry 9 is
// 0x200.
const char *const kOptionNames[] = {
    "ansi null", "dbo use only",         "no chkpt",    "offline",    "published",
    "read only", "select into/bulkcopy", "single user", "subscribed", "trunc. log on chkpt."};

std::string options_text(uint32_t options)
{
    if (options == 0) return "[none]";
    std::string out;
    char unknown[32];
    // All 32 bits are tried, so bits without a name still show up: 0x405 gives "ansi null, no
    // chkpt, 0x400(?)".
    for (int bit = 0; bit < 32; bit++) {
        if (!(options & (1u << bit))) continue;
        const char *sep = out.empty() ? "" : ", ";
        if (bit < static_cast<int>(std::size(kOptionNames))) {
            out += sep;
            out += kOptionNames[bit];
        } else {
            std::snprintf(unknown, sizeof unknown, "%s0x%x(?)", sep, 1u << bit);
            out += unknown;
        }
    }
    return out;
}

// The known texts are padded to 12 characters to keep the listing's columns aligned. An unknown
// value is formatted into the caller's buffer, which must live until the result has been printed.
const char *usage_text(uint32_t usage, char *other, size_t size)
{
    switch (usage) {
    case SQL_USAGE_DATA:
        return "data only   ";
    case SQL_USAGE_LOG:
        return "log only    ";
    case SQL_USAGE_BOTH:
        return "data and log";
    default:
        std::snprintf(other, size, "%d (?)", static_cast<int>(usage));
        return other;
    }
}

} // namespace

extern "C" int sql__encode_header(const sql_header *h, unsigned char *out, int size, int *length,
                                  int *err)
{
    *err = 0;
    const int n = usages_of(h);
    // The owner needs its NUL within the field because strlen is applied to it further down.
    if (std::memchr(h->owner, 0, SQL_OWNER_SIZE) == nullptr || (n > 0 && h->devices == nullptr)) {
        *err = kInvalid;
        return 0;
    }
    int names = 0;
    for (int i = 0; i < n; i++) {
        const size_t a = std::strlen(h->devices[i].name), b = std::strlen(h->devices[i].physical);
        if (a > SQL_DEVICE_NAME_MAX || b > SQL_DEVICE_NAME_MAX) {
            *err = kInvalid;
            return 0;
        }
        // The 2 counts both NULs. One device with names of 5 and 4 characters adds 11 bytes, so
        // its list starts at 60 + 8 = 68 and the record is 79 bytes long.
        names += static_cast<int>(a + b + 2);
    }
    const int list_at =
        (h->flags & SQL_FLAG_LOG_ONLY) ? SQL_HEADER_LOG : SQL_HEADER_FIXED + n * kUsageBytes;
    *length = list_at + names;
    // The length is already set here, so a caller can ask for it with a null buffer, and also
    // learns it when the buffer turns out too small.
    if (out == nullptr) return 1;
    if (size < *length) {
        *err = ER_SYSTEM_BASE + ENOSPC;
        return 0;
    }
    // Clears the bytes that no field covers and the rest of the owner field. The owner is copied
    // without its NUL and relies on this for its end.
    std::memset(out, 0, static_cast<size_t>(*length));
    put32(out, h->size_mb);
    put16(out + 4, h->archtype);
    // Stores the number of usages really written, not h->device_count, so a reader never looks for
    // a table that was left out.
    put16(out + 6, static_cast<uint16_t>(n));
    put32(out + 8, h->options);
    put32(out + 12, static_cast<uint32_t>(list_at));
    out[16] = h->flags;
    out[20] = h->major;
    out[21] = h->minor;
    std::memcpy(out + kOwnerAt, h->owner, std::strlen(h->owner));
    unsigned char *names_at = out + list_at;
    for (int i = 0; i < n; i++) {
        put32(out + SQL_HEADER_FIXED + i * kUsageBytes, h->devices[i].size_mb);
        put32(out + SQL_HEADER_FIXED + i * kUsageBytes + 4, h->devices[i].usage);
        for (const char *s : {h->devices[i].name, h->devices[i].physical}) {
            const size_t k = std::strlen(s) + 1;
            std::memcpy(names_at, s, k);
            names_at += k;
        }
    }
    return 1;
}

extern "C" int sql__decode_header(const unsigned char *data, int length, sql_header *h, int *err)
{
    *err = kInvalid;
    // Cleared before any check, so a refused record leaves all fields zero and devices null.
    std::memset(h, 0, sizeof *h);
    // The lower limit makes every fixed-offset read below stay inside the record, including the
    // owner field, which ends at byte 60.
    if (data == nullptr || length < SQL_HEADER_FIXED || length > SQL_HEADER_MAX) return 0;
    const int n = be16(data + 6);
    const uint32_t list_at = be32(data + 12);
    const int table_end = SQL_HEADER_FIXED + n * kUsageBytes;
    // The name list may not overlap the usage table or start past the end. With one usage in 79
    // bytes, list_at must lie from 68 to 79, and 79 itself fails at the first name. Without usages
    // list_at is ignored.
    if (table_end > length || (n > 0 && (list_at < static_cast<uint32_t>(table_end) ||
                                         list_at > static_cast<uint32_t>(length))))
        return 0;
    const unsigned char *end = data + length;
    if (n > 0) {
        const unsigned char *p = data + list_at;
        // Two strings per usage, device name then physical name. Walking them all here is what
        // lets sql__header_device use strlen without a limit.
        for (int i = 0; i < 2 * n; i++) {
            const int k = p < end ? string_in(p, end) : -1;
            if (k < 0) return 0;
            p += k + 1;
        }
    }
    if (std::memchr(data + kOwnerAt, 0, SQL_OWNER_SIZE) == nullptr) return 0;
    h->size_mb = be32(data);
    h->archtype = be16(data + 4);
    h->device_count = static_cast<uint16_t>(n);
    h->options = be32(data + 8);
    h->flags = data[16];
    h->major = data[20];
    h->minor = data[21];
    if (h->major == 0) {
        h->major = 6;
        h->minor = 50;
    }
    std::memcpy(h->owner, data + kOwnerAt, SQL_OWNER_SIZE);
    *err = 0;
    return 1;
}

extern "C" int sql__header_device(const unsigned char *data, int length, int i, sql_device *d)
{
    sql_header h;
    int err = 0;
    // Decoding again on each call means the walk below never runs over an unchecked record, and d
    // is left untouched on failure.
    if (!sql__decode_header(data, length, &h, &err) || i < 0 || i >= h.device_count) return 0;
    const unsigned char *p = data + be32(data + 12);
    // Skips both strings of each earlier usage; for i = 1 that is two strings.
    for (int k = 0; k < 2 * i; k++)
        p += std::strlen(reinterpret_cast<const char *>(p)) + 1;
    d->name = reinterpret_cast<const char *>(p);
    d->physical = d->name + std::strlen(d->name) + 1;
    d->size_mb = be32(data + SQL_HEADER_FIXED + i * kUsageBytes);
    d->usage = be32(data + SQL_HEADER_FIXED + i * kUsageBytes + 4);
    return 1;
}

extern "C" void sql__print_db_info(const char *name, const unsigned char *data, int length)
{
    const char *db = nullptr;
    // A name that does not parse is printed whole.
    if (sql__parse_db_id(name, &db) == SQL_SEGMENT_INVALID) db = name;
    sql_header h;
    int err = 0;
    if (!sql__decode_header(data, length, &h, &err)) {
        cvprintf("   Database: %s (header record of %d bytes not readable)\n", db, length);
        return;
    }
    cvprintf("   Database: %s (Version %d.%d)", db, h.major, h.minor);
    cvprintf("%s", (h.flags & SQL_FLAG_LOG_ONLY) ? " (transaction log only)\n" : "\n");
    const char *owner = h.owner[0] ? h.owner : "[?]";
    // From version 7 the listing ends here, without options or a device table.
    if (h.major >= 7) {
        cvprintf("   Owner: %s  Size: %dMB\n", owner, static_cast<int>(h.size_mb));
        return;
    }
    cvprintf("   Owner: %s  Size: %dMB  Options: %s\n", owner, static_cast<int>(h.size_mb),
             options_text(h.options).c_str());
    if (h.device_count == 0) return;
    // Starting at the heading's length keeps width - 6 from going negative, which printf would
    // treat as no precision at all.
    int width = 6; // "Device"
    for (int i = 0; i < h.device_count; i++) {
        sql_device d;
        // The result can be ignored: the record has just been decoded and i is below its device
        // count.
        sql__header_device(data, length, i, &d);
        width = std::max(width, static_cast<int>(std::strlen(d.name)));
    }
    const std::string pad(static_cast<size_t>(width), ' '), dashes(static_cast<size_t>(width), '-');
    cvprintf("\n   Device%.*s  Size (MB)    Usage      Physical Device\n", width - 6, pad.c_str());
    cvprintf("   %.*s%s%11s\n", width, dashes.c_str(), "  ---------  ------------  ",
             "-----------");
    for (int i = 0; i < h.device_count; i++) {
        sql_device d;
        sql__header_device(data, length, i, &d);
        char other[32];
        cvprintf("   %s%.*s    %4d     %s %s\n", d.name,
                 width - static_cast<int>(std::strlen(d.name)), pad.c_str(),
                 static_cast<int>(d.size_mb), usage_text(d.usage, other, sizeof other), d.physical);
    }
}
