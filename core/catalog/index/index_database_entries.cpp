/* Packed numbers, the framing that directory, stat and error entries
 * share, the layout of a namerec, and the calls that move bytes inside
 * records. Every read of a record's bytes here is bounded by its data end:
 * records come from files and may be damaged. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "platform/internal/error_return.h"

#include <cstring>
#include <algorithm>

namespace
{

// Encodes and decodes numbers of one to three bytes and uses them to frame entries: the total
// count stands at both ends, mirrored at the back so that an entry can also be found from its last
// byte. Readers check the frame first and then walk the optional fields in a fixed order given by
// the flags. Writers change the content and then write both counts anew, because a new length can
// also change the size of the count fields. Calls that resize a record may replace it, so pointers
// into it must be taken again afterwards.
constexpr int kEntryStackBuffer = 2048;
constexpr char kTempEntryTag[] = "CVqix/se/temp dir entry";

/* A scratch buffer on the stack up to kEntryStackBuffer bytes, else on the
 * heap under the tag. */
class Scratch
{
  public:
    // A failed allocation is not reported here. Call ok with the same size before get, which would
    // otherwise hand out the smaller local_ buffer.
    explicit Scratch(size_t size)
    {
        if (size > sizeof local_)
            heap_ = static_cast<unsigned char *>(kd::qix::alloc(kTempEntryTag, size));
    }
    ~Scratch() { kd::qix::release(kTempEntryTag, heap_); }
    // A copy would release the same heap_ block a second time.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    unsigned char *get() { return heap_ != nullptr ? heap_ : local_; }
    bool ok(size_t size) const { return size <= sizeof local_ || heap_ != nullptr; }

  private:
    unsigned char local_[kEntryStackBuffer];
    unsigned char *heap_ = nullptr;
};

using kd::fail;

} // namespace

int qix__packed_size(uint32_t value)
{
    return value < 0x80 ? 1 : value < 0x4000 ? 2 : 3;
}

// The top bits of the first byte give the length: 0 for one byte, 10 for two, 11 for three. 300 is
// 0x12C and becomes 0x81 0x2C. Three bytes hold 22 bits, so value must stay below 0x400000; the
// mask drops higher bits.
int qix__put_packed(unsigned char *p, uint32_t value)
{
    int n = qix__packed_size(value);
    if (n == 1) {
        p[0] = static_cast<unsigned char>(value);
    } else if (n == 2) {
        p[0] = static_cast<unsigned char>(0x80 | (value >> 8));
        p[1] = static_cast<unsigned char>(value);
    } else {
        p[0] = static_cast<unsigned char>(0xC0 | ((value >> 16) & 0x3F));
        p[1] = static_cast<unsigned char>(value >> 8);
        p[2] = static_cast<unsigned char>(value);
    }
    return n;
}

namespace
{

/* The packed number at p, inlined where it is called in a loop: the search
 * steps through every entry. */
inline int packed_at(const unsigned char *p, const unsigned char *end, uint32_t *value)
{
    // Returns the bytes used, or 0 if the number does not end before end; *value is then left
    // untouched.
    if (p >= end) return 0;
    unsigned char b = p[0];
    int n = b < 0x80 ? 1 : b < 0xC0 ? 2 : 3;
    if (end - p < n) return 0;
    if (n == 1)
        *value = b;
    else if (n == 2)
        *value = (uint32_t{b} & 0x3F) << 8 | p[1];
    else
        *value = (uint32_t{b} & 0x3F) << 16 | uint32_t{p[1]} << 8 | p[2];
    return n;
}

} // namespace

int qix__get_packed(const unsigned char *p, const unsigned char *end, uint32_t *value)
{
    return packed_at(p, end, value);
}

// The count includes its own two copies, which sets these limits: 125 + 2 = 127 still fits one
// byte, and 16379 + 4 = 16383 still fits two. A content of 126 needs two-byte counts and gives
// 130.
int qix__count_field_size(int content)
{
    return content <= 125 ? 1 : content <= 16379 ? 2 : 3;
}

namespace kd::qix
{

bool frame_at(const unsigned char *p, const unsigned char *end, Frame *frame)
{
    uint32_t count = 0;
    int k = qix__get_packed(p, end, &count);
    // Three is the smallest entry: one content byte between two one-byte counts. This also keeps
    // zeroed bytes from being taken for an entry.
    if (k == 0 || count < 3 || count > static_cast<uint32_t>(end - p)) return false;
    frame->count = static_cast<int>(count);
    frame->k = k;
    return true;
}

// Reads the mirrored count backwards from last, its final byte, without going below from. That
// byte holds the length bits because put_frame writes the copy in reverse. *size is set even when
// the result is false.
bool reverse_count_at(const unsigned char *from, const unsigned char *last, uint32_t *value,
                      int *size)
{
    unsigned char b = *last;
    *size = b < 0x80 ? 1 : b < 0xC0 ? 2 : 3;
    if (last - from + 1 < *size) return false;
    if (*size == 1)
        *value = b;
    else if (*size == 2)
        *value = (uint32_t{b} & 0x3F) << 8 | last[-1];
    else
        *value = (uint32_t{b} & 0x3F) << 16 | uint32_t{last[-1]} << 8 | last[-2];
    return true;
}

// A count of 300 starts the entry as 0x81 0x2C and ends it as 0x2C 0x81. The content between them
// is not touched.
void put_frame(unsigned char *p, int count)
{
    unsigned char packed[3];
    int k = qix__put_packed(packed, static_cast<uint32_t>(count));
    std::memcpy(p, packed, static_cast<size_t>(k));
    for (int i = 0; i < k; ++i)
        p[count - 1 - i] = packed[i];
}

// Resolves the fields in stored order: name with its zero byte, subdir, somx, erec, aref. The
// caller passes the flags, which must match the entry because they alone decide where a field
// starts.
bool namerec_at(unsigned char *entry, const unsigned char *end, int flags, Namerec *out)
{
    *out = Namerec{};
    if (!frame_at(entry, end, &out->frame)) return false;
    unsigned char *content_end = entry + out->frame.count - out->frame.k;
    // The extra 1 steps over the flags byte, the first byte of the content.
    unsigned char *p = entry + out->frame.k + 1;
    if (p > content_end) return false;
    auto *zero =
        static_cast<unsigned char *>(std::memchr(p, 0, static_cast<size_t>(content_end - p)));
    if (zero == nullptr) return false;
    out->flags = flags;
    out->name = p;
    out->name_len = static_cast<int>(zero - p);
    out->content_end = content_end;
    p = zero + 1;
    if (flags & QIX_NR_SUBDIR) {
        if (content_end - p < 4) return false;
        out->subdir = p;
        p += 4;
    }
    // somx, erec and aref are set even when their flag is off; they then point to where the field
    // would have to be inserted.
    out->somx = p;
    if (flags & QIX_NR_STAT) {
        if (flags & QIX_NR_SOMX_WIDE) {
            if (content_end - p < 4) return false;
            out->somx_size = 4;
            out->somx_value = get_be32(p);
        } else {
            out->somx_size = qix__get_packed(p, content_end, &out->somx_value);
            if (out->somx_size == 0) return false;
        }
        p += out->somx_size;
    }
    out->erec = p;
    if (flags & QIX_NR_ERROR) {
        if (content_end - p < 4) return false;
        p += 4;
    }
    out->aref = p;
    if (flags & QIX_NR_AREF) {
        uint32_t n = 0;
        out->aref_count_size = qix__get_packed(p, content_end, &n);
        if (out->aref_count_size == 0) return false;
        p += out->aref_count_size;
        int tables = (flags & QIX_NR_ISDIR) ? 2 : 1;
        // Both tables must fit before either is used: n = 5 with QIX_NR_ISDIR needs 10 bytes.
        if (static_cast<int64_t>(n) * tables > content_end - p) return false;
        out->n = static_cast<int>(n);
        out->aref_bits = p;
        p += n;
        if (flags & QIX_NR_ISDIR) {
            out->isdir_bits = p;
            p += n;
        }
    }
    out->fields_end = p;
    return true;
}

// Makes the same walk as namerec_at but keeps only the frame and the name. Returns 1 for a name
// entry, 0 for another kind and -1 for a damaged one. A change to the field layout has to be made
// in both.
int scan_entry(const unsigned char *p, const unsigned char *end, NameRef *out)
{
    out->name = nullptr;
    uint32_t count = 0;
    // The first byte is read before packed_at tests the bound, so p must lie before end.
    int k = *p < 3 ? 0 : packed_at(p, end, &count);
    if (k == 0 || count < 3 || count > static_cast<uint32_t>(end - p)) return -1;
    out->frame.count = static_cast<int>(count);
    out->frame.k = k;
    const int flags = p[k];
    if (flags >= QIX_KIND_POSITION) return 0;
    const unsigned char *content_end = p + count - k;
    const unsigned char *name = p + k + 1;
    const unsigned char *q = name;
    while (q < content_end && *q != 0)
        ++q;
    if (q >= content_end) return -1;
    out->name = name;
    out->name_len = static_cast<size_t>(q - name);
    ++q;
    if (flags & QIX_NR_SUBDIR) {
        if (content_end - q < 4) return -1;
        q += 4;
    }
    uint32_t value = 0;
    if (flags & QIX_NR_STAT) {
        if (flags & QIX_NR_SOMX_WIDE) {
            if (content_end - q < 4) return -1;
            q += 4;
        } else {
            int n = packed_at(q, content_end, &value);
            if (n == 0) return -1;
            q += n;
        }
    }
    if (flags & QIX_NR_ERROR) {
        if (content_end - q < 4) return -1;
        q += 4;
    }
    if (flags & QIX_NR_AREF) {
        int n = packed_at(q, content_end, &value);
        if (n == 0) return -1;
        q += n;
        int tables = (flags & QIX_NR_ISDIR) ? 2 : 1;
        if (static_cast<int64_t>(value) * tables > content_end - q) return -1;
    }
    return 1;
}

int dir_entries_offset(const qix__imrec *dir)
{
    if (dir->used_len < QIX_DIR_AMAP) return -1;
    uint32_t n_amx = get_be32(dir->data + QIX_DIR_N_AMX);
    // The entries follow a table of 4-byte items, so 3 items put them at QIX_DIR_AMAP + 12. The
    // sum is made in 64 bits because a damaged count could overflow an int.
    int64_t offset = QIX_DIR_AMAP + 4 * static_cast<int64_t>(n_amx);
    return offset <= dir->used_len ? static_cast<int>(offset) : -1;
}

int stat_entries_offset(const qix__imrec *stat)
{
    if (stat->used_len < QIX_STAT_OMAP) return -1;
    uint32_t n_ents = get_be32(stat->data + QIX_STAT_N_ENTS);
    int64_t offset = QIX_STAT_OMAP + 4 * static_cast<int64_t>(n_ents);
    return offset <= stat->used_len ? static_cast<int>(offset) : -1;
}

} // namespace kd::qix

// Opens a zeroed gap of delta bytes at position, or removes -delta bytes from there. On success
// with a nonzero delta, position may be stale, as the record can have moved.
int qix__shift_contents(qix__imrec **record, unsigned char *position, int delta, int *err)
{
    *err = 0;
    qix__imrec *rec = *record;
    int64_t at = position - rec->data;
    int used = rec->used_len;
    if (at < 0 || at > used || (delta < 0 && at - delta > used))
        return fail(err, QIX_ERR_SHIFT_ARGS);
    if (delta == 0) return 1;
    if (delta < 0) {
        // Shrinking moves the tail before the size is cut, or its end would be lost. With 100
        // bytes used, position 40 and delta -8, bytes 48 to 99 move to 40 and 92 remain.
        std::memmove(rec->data + at, rec->data + at - delta,
                     static_cast<size_t>(used - (at - delta)));
        return qix__resize_imrec(record, used + delta, err);
    }
    // Growing needs the room first, so the tail moves only after the resize.
    if (!qix__resize_imrec(record, used + delta, err)) return 0;
    rec = *record;
    std::memmove(rec->data + at + delta, rec->data + at, static_cast<size_t>(used - at));
    std::memset(rec->data + at, 0, static_cast<size_t>(delta));
    return 1;
}

// Changes the content of one entry and keeps its frame right. On success *entry and *position are
// set into the possibly moved record, with *position at the same content offset as before.
int qix__shift_entry(qix__imrec **record, unsigned char **entry, unsigned char **position,
                     int delta, int *err)
{
    *err = 0;
    qix__imrec *rec = *record;
    unsigned char *e = *entry;
    unsigned char *end = rec->data + rec->used_len;
    kd::qix::Frame f;
    if (e < rec->data || e >= end || !kd::qix::frame_at(e, end, &f))
        return fail(err, QIX_ERR_CORRUPT_DIR);
    int content = f.count - 2 * f.k;
    int64_t at = *position - (e + f.k); /* offset of the change in the content */
    // The margin of 6 leaves room for two three-byte counts below QIX_PACKED_LIMIT.
    if (at < 0 || at > content || (delta < 0 && at - delta > content) || content + delta < 0 ||
        content + delta >= QIX_PACKED_LIMIT - 6)
        return fail(err, QIX_ERR_SHIFT_ARGS);
    int new_content = content + delta;
    int k2 = qix__count_field_size(new_content);
    int count2 = new_content + 2 * k2;
    int64_t entry_off = e - rec->data;
    if (k2 == f.k) {
        if (!qix__shift_contents(record, *position, delta, err)) return 0;
        rec = *record;
        kd::qix::put_frame(rec->data + entry_off, count2);
    } else {
        // The count fields change size, so the whole content shifts too. Content 120 plus 10 goes
        // from a count of 122 to 134, and the record grows by 12. The new content is built aside
        // because the shift below moves or overwrites the old bytes.
        size_t buffer = static_cast<size_t>(std::max(count2, f.count));
        Scratch scratch(buffer);
        if (!scratch.ok(buffer)) return fail(err, QIX_ERR_NO_MEMORY);
        unsigned char *b = scratch.get();
        /* The new content: the old one with the change applied. */
        const unsigned char *old = e + f.k;
        std::memcpy(b, old, static_cast<size_t>(at));
        if (delta > 0) {
            std::memset(b + at, 0, static_cast<size_t>(delta));
            std::memcpy(b + at + delta, old + at, static_cast<size_t>(content - at));
        } else {
            std::memcpy(b + at, old + at - delta, static_cast<size_t>(content - at + delta));
        }
        if (!qix__shift_contents(record, e, count2 - f.count, err)) return 0;
        rec = *record;
        unsigned char *ne = rec->data + entry_off;
        std::memcpy(ne + k2, b, static_cast<size_t>(new_content));
        kd::qix::put_frame(ne, count2);
    }
    *entry = rec->data + entry_off;
    *position = *entry + k2 + at;
    return 1;
}

// Shrinks an entry in place without resizing the record, so later entries keep their offsets. No
// data end is passed, so the entry must already have been checked.
int qix__shift_entry_pad(unsigned char *entry, unsigned char **position, int delta, int *err)
{
    *err = 0;
    if (delta > 0) return fail(err, QIX_ERR_SHIFT_ARGS);
    if (delta == 0) return 1;
    uint32_t count = 0;
    int k = qix__get_packed(entry, entry + 3, &count);
    int content = static_cast<int>(count) - 2 * k;
    int64_t at = *position - (entry + k);
    if (k == 0 || content < 0 || at < 0 || at - delta > content)
        return fail(err, QIX_ERR_SHIFT_ARGS);
    int new_content = content + delta;
    int k2 = qix__count_field_size(new_content);
    int count2 = new_content + 2 * k2;
    unsigned char *from = entry + k;
    // k2 is never larger than k, so the front part moves down or stays and cannot overwrite the
    // tail before it is moved. The frame comes last because its back copy may lie on old content.
    std::memmove(entry + k2, from, static_cast<size_t>(at));
    std::memmove(entry + k2 + at, from + at - delta, static_cast<size_t>(content - at + delta));
    kd::qix::put_frame(entry, count2);
    // Content 128 less 5 shrinks the count from 132 to 125, and the 7 bytes left over are cleared.
    std::memset(entry + count2, 0, static_cast<size_t>(static_cast<int>(count) - count2));
    *position = entry + k2 + at;
    return 1;
}
