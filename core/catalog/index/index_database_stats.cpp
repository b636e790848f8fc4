/* Stat records: the offset map, stat entries with their presence and change
 * bitmaps and items, adding and finding stat data, and the rewrite into the
 * layout of older clients. An entry is decoded into its parts, changed
 * there and written back in one piece; every read of a record's bytes is
 * bounded by its data end. */
#include "core/catalog/index/index_database.h"
#include "core/internal/big_endian.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "platform/internal/error_return.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::qix::get_be32;
using kd::qix::put_be32;
using Bytes = std::vector<unsigned char>;

using kd::fail;

using kd::get_be16;
using kd::put_be16;

/* Offset map slots added when the map is full, by its size. */
uint32_t map_growth(uint32_t n_ents)
{
    // The first step whose bound exceeds n_ents wins, and the bounds are exclusive: an empty map
    // or one of 99 slots grows by 4, one of 100 slots by 32. The steps rise with the size because
    // a growth has to shift the entries behind the map and adjust their offsets, which costs more
    // in a large record.
    static const struct {
        uint32_t below, grow;
    } steps[] = {{100, 4},      {500, 32},      {1000, 64},      {5000, 128},     {10000, 512},
                 {50000, 1024}, {250000, 8192}, {500000, 32768}, {1000000, 65536}};
    for (const auto &s : steps)
        if (n_ents < s.below) return s.grow;
    return 131072;
}

/* Bitmap bytes added beyond the one lamx needs when an entry widens. */
int bitmap_spare(uint32_t n_ents)
{
    // The result is added to lamx / 8, so it must be at least 1 for the bitmap to hold lamx
    // itself. The limit test in qix__add_stat_data allows for the largest value here, 16; the two
    // must change together.
    return n_ents < 100 ? 1 : n_ents < 500 ? 2 : n_ents < 5000 ? 4 : n_ents < 50000 ? 8 : 16;
}

/* Adds delta to every offset map slot at or after offset at (the slots
 * that lie within the data). */
void move_offsets(qix__imrec *rec, int64_t at, int delta)
{
    uint32_t n = get_be32(rec->data + QIX_STAT_N_ENTS);
    // The second condition ends the walk at the data end even if the stored slot count claims more
    // slots than the record holds.
    for (uint32_t s = 0; s < n && QIX_STAT_OMAP + 4 * static_cast<int64_t>(s) + 4 <= rec->used_len;
         ++s) {
        uint32_t off = get_be32(rec->data + QIX_STAT_OMAP + 4 * s);
        // Offset 0 marks an empty slot and stays 0. A negative delta works through unsigned
        // wraparound: 300 plus the cast of -14 gives 286.
        if (off != 0 && off >= at)
            put_be32(rec->data + QIX_STAT_OMAP + 4 * s, off + static_cast<uint32_t>(delta));
    }
}

/* A stat entry taken apart. */
struct StatEntry {
    // f.count is the size of the whole entry, and f.k the width of the count field that stands at
    // both its ends.
    kd::qix::Frame f;
    // Bytes in each of the two bitmaps, so the entry covers lamx 0 to 8 * n - 1.
    int n = 0;
    // A presence bit says that lamx has stat data. A change bit says that a new item starts at
    // lamx; a present lamx without one shares the item of the last change bit before it.
    Bytes presence, change;
    // One item per change bit, in the order of the bits. Edits must keep the number of items equal
    // to the number of set change bits, or lookups land on the wrong item.
    std::vector<Bytes> items;
};

/* Decodes the entry at entry (ending by limit) with items of z bytes;
 * false when the framing, the bitmaps or the items do not fit. */
bool decode_entry(const unsigned char *entry, const unsigned char *limit, int z, StatEntry *out)
{
    if (!kd::qix::frame_at(entry, limit, &out->f)) return false;
    const unsigned char *content_end = entry + out->f.count - out->f.k;
    const unsigned char *p = entry + out->f.k;
    uint32_t n = 0;
    int d = qix__get_packed(p, content_end, &n);
    // The product is formed in 64 bits, so a huge stored n cannot wrap and pass the test. Once it
    // has passed, both bitmaps lie within the content.
    if (d == 0 || 2 * static_cast<int64_t>(n) > content_end - p - d) return false;
    p += d;
    out->n = static_cast<int>(n);
    out->presence.assign(p, p + n);
    out->change.assign(p + n, p + 2 * n);
    p += 2 * n;
    // What follows the bitmaps must be a whole number of items; z must not be 0.
    if ((content_end - p) % z != 0) return false;
    out->items.clear();
    for (; p < content_end; p += z)
        out->items.emplace_back(p, p + z);
    return true;
}

// The inverse of decode_entry, with the count fields sized anew for the content. It relies on both
// bitmaps holding e.n bytes and on all items having the size of the first.
Bytes encode_entry(const StatEntry &e)
{
    size_t z = e.items.empty() ? 0 : e.items[0].size();
    int content = qix__packed_size(static_cast<uint32_t>(e.n)) + 2 * e.n +
                  static_cast<int>(z * e.items.size());
    int count = kd::qix::count_for(content);
    Bytes b(static_cast<size_t>(count));
    kd::qix::put_frame(b.data(), count);
    // The content starts behind the leading count field, whose width depends on the content's
    // length.
    unsigned char *p = b.data() + qix__count_field_size(content);
    p += qix__put_packed(p, static_cast<uint32_t>(e.n));
    std::memcpy(p, e.presence.data(), static_cast<size_t>(e.n));
    std::memcpy(p + e.n, e.change.data(), static_cast<size_t>(e.n));
    p += 2 * e.n;
    for (const Bytes &item : e.items) {
        std::memcpy(p, item.data(), item.size());
        p += item.size();
    }
    return b;
}

/* Change bits before lamx. */
int changes_before(const StatEntry &e, int lamx)
{
    // This is also an index into items: an item starting at lamx has this index, and a lamx that
    // shares an earlier item uses the one before it. With change bits at 0 and 5, lamx 5 gives 1
    // and lamx 3 gives 1, so lamx 3 shares item 0.
    int n = 0;
    for (int i = 0; i < lamx && i / 8 < e.n; ++i)
        n += kd::qix::bit(e.change.data(), i);
    return n;
}

/* The next present lamx after lamx, or -1. */
int next_present(const StatEntry &e, int lamx)
{
    for (int i = lamx + 1; i / 8 < e.n; ++i)
        if (kd::qix::bit(e.presence.data(), i)) return i;
    return -1;
}

/* Puts bytes in place of the entry of old_count bytes at offset off. */
int replace_entry(qix__imrec **rec, int off, int old_count, const Bytes &bytes, int *err)
{
    int count = static_cast<int>(bytes.size());
    int delta = count - old_count;
    // The shift is made at the end of the shorter of the two versions, so the entry's own offset
    // stays put. Going from 40 to 54 bytes opens 14 bytes at off + 40; going from 54 to 40 removes
    // the 14 bytes there.
    if (delta != 0 &&
        !qix__shift_stat_contents(rec, (*rec)->data + off + std::min(count, old_count), delta, err))
        return 0;
    // The data pointer is read again from *rec, because the shift may have replaced the record or
    // its buffer.
    std::memcpy((*rec)->data + off, bytes.data(), bytes.size());
    return 1;
}

/* A stat record's format and the start of its entries; false when the
 * record is too short for its header and map, or its item size byte
 * disagrees with its flags. */
bool record_layout(const qix__imrec *rec, int *flags, int *z)
{
    // The length test comes first, since stat_format reads header bytes without checking that they
    // are there.
    return kd::qix::stat_entries_offset(rec) >= 0 && kd::qix::stat_format(rec->data, flags, z);
}

// Returns 0 in every case, so that a caller can report the record and leave in one statement.
int corrupt_record(const qix__imrec *rec, const char *who, int *err)
{
    *err = QIX_ERR_CORRUPT_STAT;
    qix__wt(QIX_WT_ERROR, *err, "(%s) stat rx %d has a bad header or offset map (%d bytes)\n", who,
            rec->self_rx, rec->used_len);
    return 0;
}

/* A new stat record for h's directory in memory: no rx, nothing in the
 * directory changed. */
int make_stat(qix__dir_h *h, int *err)
{
    qix__fh *fh = h->dir->fh;
    qix__imrec *rec = nullptr;
    // The record starts with its header alone; the first qix__add_stat_entry makes room for map
    // slots.
    if (!qix__fabricate_imrec(fh, QIX_RT_STAT, 0, QIX_STAT_OMAP, &rec, err)) return 0;
    bool ndmp = kd::qix::hdr_byte(fh, QIX_HDR_DB_FLAGS) & QIX_DBF_NDMP;
    int flags = ndmp ? QIX_SF_NDMP : QIX_SF_PLAIN;
    rec->data[QIX_STAT_VERSION] = QIX_STAT_LAYOUT;
    rec->data[QIX_STAT_FLAGS] = static_cast<unsigned char>(flags);
    // Derived from the same flags, because stat_format rejects a record whose size byte and flags
    // disagree.
    rec->data[QIX_STAT_ITEM_SIZE] = static_cast<unsigned char>(kd::qix::item_size_for(flags));
    rec->data[QIX_STAT_UPD_OP] = qix__upd_op;
    rec->data[QIX_STAT_DB_VERSION] = QIX_DB_VERSION;
    put_be32(rec->data + QIX_STAT_UPDATE_TIME, static_cast<uint32_t>(qix__upd_time));
    h->stat = rec;
    h->stat_made = 1;
    h->free_somx_hint = 0;
    return 1;
}

} // namespace

namespace kd::qix
{

// Gives a record made in memory its place in the database and links it with its directory. It
// returns 1 without doing anything when there is no record or it already has an rx, so it can be
// called before each change.
int place_stat(qix__dir_h *h, int *err)
{
    qix__imrec *rec = h->stat;
    if (rec == nullptr || rec->self_rx != 0) return 1;
    // The directory must have its rx first, because the stat record stores it in its header.
    if (h->dir->self_rx == 0 && !qix__assign(h->dir, err)) return 0;
    put_be32(rec->data + QIX_STAT_DIR_RX, static_cast<uint32_t>(h->dir->self_rx));
    if (!qix__assign(rec, err)) return 0;
    // The link back can be written only once the record's own rx is known. It alters the
    // directory's header, hence dir_changed as well.
    put_be32(h->dir->data + QIX_DIR_STAT_RX, static_cast<uint32_t>(rec->self_rx));
    h->dir_changed = 1;
    h->stat_changed = 1;
    return 1;
}

// The size of one item: ids, 4 bytes of mtime, size, 2 bytes of mode and the optional node. Flags
// 0 gives 4 + 4 + 4 + 2 = 14; wide ids and sizes with a wide node give 8 + 4 + 8 + 2 + 8 = 30.
// QIX_SF_NODE_WIDE has no effect without QIX_SF_NODE. encode_item and qix__stat_data_from_rec walk
// the same fields and must change with it.
int item_size_for(int flags)
{
    int ids = (flags & QIX_SF_IDS_WIDE) ? 8 : 4;
    int size = (flags & QIX_SF_SIZE_WIDE) ? 8 : 4;
    int node = (flags & QIX_SF_NODE) ? ((flags & QIX_SF_NODE_WIDE) ? 8 : 4) : 0;
    return ids + 4 + size + 2 + node;
}

// Reads the item format from a record's header; the caller must know that the header bytes are
// there.
bool stat_format(const unsigned char *data, int *flags, int *item_size)
{
    // Older layouts have one fixed item form, so neither their flags byte nor their size byte is
    // looked at.
    if (data[QIX_STAT_VERSION] < QIX_STAT_LAYOUT) {
        *flags = 0;
        *item_size = QIX_STAT_ITEM_OLD;
        return true;
    }
    *flags = data[QIX_STAT_FLAGS];
    *item_size = item_size_for(*flags);
    return data[QIX_STAT_ITEM_SIZE] == *item_size;
}

// Writes item_size_for(flags) bytes at p, which the caller must provide. Fields the flags leave
// out are dropped without notice: narrow ids keep their low 16 bits, so owner 70000 is stored as
// 4464, and size_hi is written only with QIX_SF_SIZE_WIDE.
void encode_item(unsigned char *p, const qix__stat_data &s, int flags)
{
    if (flags & QIX_SF_IDS_WIDE) {
        put_be32(p, static_cast<uint32_t>(s.owner));
        put_be32(p + 4, static_cast<uint32_t>(s.group));
        p += 8;
    } else {
        put_be16(p, static_cast<uint16_t>(s.owner));
        put_be16(p + 2, static_cast<uint16_t>(s.group));
        p += 4;
    }
    put_be32(p, static_cast<uint32_t>(s.mtime));
    p += 4;
    if (flags & QIX_SF_SIZE_WIDE) {
        put_be32(p, s.size_hi);
        p += 4;
    }
    put_be32(p, s.size_lo);
    p += 4;
    put_be16(p, static_cast<uint16_t>(s.mode));
    p += 2;
    if (flags & QIX_SF_NODE) {
        if (flags & QIX_SF_NODE_WIDE) {
            put_be32(p, s.node_hi);
            p += 4;
        }
        put_be32(p, s.node_lo);
    }
}

// Turns a somx into a pointer to its entry, or logs, sets err and returns null. The pointer goes
// into the record's buffer, so any shift of the record ends its validity. h->stat must be loaded.
unsigned char *stat_entry_of(qix__dir_h *h, uint32_t somx, const char *who, int *err)
{
    qix__imrec *rec = h->stat;
    int start = stat_entries_offset(rec);
    uint32_t n_ents = rec->used_len >= QIX_STAT_OMAP ? get_be32(rec->data + QIX_STAT_N_ENTS) : 0;
    // The slot is read only when the map is known to lie within the data and somx is one of its
    // slots; otherwise off stays 0 and the next test refuses it.
    uint32_t off = start >= 0 && somx < n_ents ? get_be32(rec->data + QIX_STAT_OMAP + 4 * somx) : 0;
    if (start < 0 || somx >= n_ents || off == 0) {
        *err = start < 0 ? QIX_ERR_CORRUPT_STAT : QIX_ERR_STAT_MAP_INDEX;
        qix__wt(QIX_WT_ERROR, *err, "(%s) bad somx %d, n_ents %d\n", who, static_cast<int>(somx),
                static_cast<int>(n_ents));
        return nullptr;
    }
    Frame f;
    // An entry can start neither inside the header or map nor beyond the data, and its frame has
    // to end by the data end.
    if (off < static_cast<uint32_t>(start) || off >= static_cast<uint32_t>(rec->used_len) ||
        !frame_at(rec->data + off, rec->data + rec->used_len, &f)) {
        *err = QIX_ERR_CORRUPT_STAT;
        qix__wt(QIX_WT_ERROR, *err, "(%s) somx %d gives offset 0x%X outside the entries of rx %d\n",
                who, static_cast<int>(somx), off, rec->self_rx);
        return nullptr;
    }
    return rec->data + off;
}

} // namespace kd::qix

// Reads one item in the format of the record's header and moves *item past it, so calls can follow
// one another through consecutive items. It checks no bounds; the caller must have made sure that
// a whole item is there.
void qix__stat_data_from_rec(qix__stat_data *out, const unsigned char *data,
                             const unsigned char **item)
{
    int flags = 0, z = 0;
    kd::qix::stat_format(data, &flags, &z);
    const unsigned char *p = *item;
    // Fields that the format does not store, such as size_hi or the node, thus come out as 0.
    std::memset(out, 0, sizeof *out);
    out->flags = static_cast<unsigned char>(flags);
    if (flags & QIX_SF_IDS_WIDE) {
        out->owner = static_cast<int>(get_be32(p));
        out->group = static_cast<int>(get_be32(p + 4));
        p += 8;
    } else {
        out->owner = get_be16(p);
        out->group = get_be16(p + 2);
        p += 4;
    }
    out->mtime = static_cast<int>(get_be32(p));
    p += 4;
    if (flags & QIX_SF_SIZE_WIDE) {
        out->size_hi = get_be32(p);
        p += 4;
    }
    out->size_lo = get_be32(p);
    p += 4;
    out->mode = get_be16(p);
    p += 2;
    if (flags & QIX_SF_NODE) {
        if (flags & QIX_SF_NODE_WIDE) {
            out->node_hi = get_be32(p);
            p += 4;
        }
        out->node_lo = get_be32(p);
        p += 4;
    }
    *item = p;
}

// Shifts the bytes at position by delta and keeps the offset map in step, so entries behind the
// place are still found. Use it instead of the plain shift for a stat record that already has
// entries.
int qix__shift_stat_contents(qix__imrec **record, unsigned char *position, int delta, int *err)
{
    // Kept as an offset because position may no longer be valid after the shift.
    int64_t at = position - (*record)->data;
    int old_used = (*record)->used_len;
    if (!qix__shift_contents(record, position, delta, err)) return 0;
    // Nothing follows an append, where at equals the old end, nor a cut that reaches it: at 100
    // with delta -14 and 114 bytes in use leaves nothing behind. Then no offset needs changing.
    bool follows = delta > 0 ? at < old_used : at - delta < old_used;
    if (!follows) return 1;
    move_offsets(*record, at, delta);
    return 1;
}

// The same service for a change inside one framed entry, whose count fields are kept up by
// qix__shift_entry. That call can replace the record and both pointers, so what is needed
// afterwards is saved as offsets first.
int qix__shift_stat_entry(qix__imrec **record, unsigned char **entry, unsigned char **position,
                          int delta, int *err)
{
    *err = 0;
    qix__imrec *rec = *record;
    kd::qix::Frame f;
    if (*entry < rec->data || !kd::qix::frame_at(*entry, rec->data + rec->used_len, &f))
        return fail(err, QIX_ERR_CORRUPT_STAT);
    int64_t at = *position - rec->data;
    int64_t entry_end = *entry + f.count - rec->data;
    int old_used = rec->used_len;
    if (!qix__shift_entry(record, entry, position, delta, err)) {
        // The general entry shift reports damage as a directory error; here the record is a stat
        // record.
        if (*err == QIX_ERR_CORRUPT_DIR) *err = QIX_ERR_CORRUPT_STAT;
        return 0;
    }
    rec = *record;
    // The real growth of the record is measured rather than taken from delta, since the entry's
    // count fields can change width along with its content.
    int change = rec->used_len - old_used;
    // When the entry was the last one, no other entry has moved.
    if (entry_end >= old_used || change == 0) return 1;
    move_offsets(rec, at, change);
    return 1;
}

// Makes a stat record and places it at once, for a directory that has none either in memory or by
// its header. On failure to place it, the record is freed again.
int qix__fabricate_stat(qix__dir_h *h, int *err)
{
    *err = 0;
    if (h->stat != nullptr || kd::qix::get_be32(h->dir->data + QIX_DIR_STAT_RX) != 0)
        return fail(err, QIX_ERR_STAT_EXISTS);
    if (!make_stat(h, err)) return 0;
    if (!kd::qix::place_stat(h, err)) {
        qix__free_imrec(&h->stat, nullptr);
        return 0;
    }
    return 1;
}

// Makes sure h->stat is loaded, and costs nothing when it already is. A directory without a stat
// record gets one in memory when the database is open for writing; otherwise the call fails with
// QIX_ERR_STAT_NOT_FOUND.
int qix__read_stat(qix__dir_h *h, int *err)
{
    *err = 0;
    if (h->stat != nullptr) return 1;
    qix__fh *fh = h->dir->fh;
    uint32_t rx = get_be32(h->dir->data + QIX_DIR_STAT_RX);
    if (rx == 0) {
        /* Made in memory only: a reader that goes no further leaves the
         * file as it was, and the first change places it (place_stat). */
        if ((fh->flags & QIX_O_ACCESS_MASK) == QIX_O_READWRITE) return make_stat(h, err);
        return fail(err, QIX_ERR_STAT_NOT_FOUND);
    }
    qix__imrec *rec = nullptr;
    if (!qix__read_imrec(fh, QIX_RT_STAT, static_cast<int>(rx), &rec, err)) return 0;
    int flags = 0, z = 0;
    // The record is handed to h only after its layout has passed, as later code indexes the map by
    // the stored slot count.
    if (!record_layout(rec, &flags, &z)) {
        corrupt_record(rec, "qix__read_stat", err);
        qix__free_imrec(&rec, nullptr);
        return 0;
    }
    h->stat = rec;
    h->free_somx_hint = 0;
    if ((qix__check_stat_flags & QIX_CHECK_ON_READ) &&
        !qix__check_stat(rec->self_rx, rec, nullptr, err))
        return 0;
    return 1;
}

// Adds a new entry holding just lamx and returns its map slot as somx. More lamx values join the
// entry through qix__add_stat_data.
int qix__add_stat_entry(qix__dir_h *h, int lamx, const qix__stat_data *stat, uint32_t *somx,
                        int *err)
{
    *err = 0;
    // Each bitmap stays below a quarter of QIX_PACKED_LIMIT, so the pair takes less than half of
    // it.
    if (lamx < 0 || lamx / 8 + 1 >= QIX_PACKED_LIMIT / 4) return fail(err, QIX_ERR_LAMAP_INDEX);
    if (!qix__read_stat(h, err)) return 0;
    int flags = 0, z = 0;
    if (!record_layout(h->stat, &flags, &z))
        return corrupt_record(h->stat, "qix__add_stat_entry", err);
    uint32_t n_ents = get_be32(h->stat->data + QIX_STAT_N_ENTS);
    // The search for an empty slot starts at the hint, so a run of additions does not scan the
    // used slots again each time.
    uint32_t slot = static_cast<uint32_t>(std::max(h->free_somx_hint, 0));
    while (slot < n_ents && get_be32(h->stat->data + QIX_STAT_OMAP + 4 * slot) != 0)
        ++slot;
    if (slot >= n_ents) {
        uint32_t grow = map_growth(n_ents);
        // The slot count is raised after the shift, so that the offset adjustment walks the old
        // slots and not the newly opened ones. With an empty map, 16 bytes are opened, slot 0 is
        // taken and the count becomes 4.
        if (!qix__shift_stat_contents(&h->stat, h->stat->data + QIX_STAT_OMAP + 4 * n_ents,
                                      static_cast<int>(4 * grow), err))
            return 0;
        slot = n_ents;
        put_be32(h->stat->data + QIX_STAT_N_ENTS, n_ents + grow);
    }
    h->free_somx_hint = static_cast<int>(slot + 1);
    /* The entry is built in place at the record's end (the shift zeroes
     * it): one bitmap byte per 8 lamx in each bitmap, then the one item.
     * This runs once per imported name, so it takes no memory of its own. */
    const int n = lamx / 8 + 1;
    const int content = qix__packed_size(static_cast<uint32_t>(n)) + 2 * n + z;
    const int count = kd::qix::count_for(content);
    // The entry goes to the record's end, so no other entry moves. The offset is taken before the
    // shift, and the data pointer is read again after it.
    int off = h->stat->used_len;
    if (!qix__shift_stat_contents(&h->stat, h->stat->data + off, count, err)) return 0;
    unsigned char *p = h->stat->data + off;
    kd::qix::put_frame(p, count);
    p += qix__count_field_size(content);
    p += qix__put_packed(p, static_cast<uint32_t>(n));
    kd::qix::set_bit(p, lamx);
    // The first lamx of an entry has to start an item of its own, as there is no earlier one to
    // share. For lamx 10, n is 2 and bit 10 is set in both bitmaps.
    kd::qix::set_bit(p + n, lamx);
    kd::qix::encode_item(p + 2 * n, *stat, flags);
    // The slot is filled last; had the shift failed, it would still read as empty.
    put_be32(h->stat->data + QIX_STAT_OMAP + 4 * slot, static_cast<uint32_t>(off));
    h->stat_changed = 1;
    *somx = slot;
    return 1;
}

// Sets or replaces the stat data of one lamx in an existing entry. Equal neighbours share an item:
// the code detaches lamx from the item it starts, then joins it to an equal item before or after
// it, or else inserts a new one.
int qix__add_stat_data(qix__dir_h *h, int lamx, uint32_t somx, const qix__stat_data *stat, int *err)
{
    *err = 0;
    // The 16 is the largest bitmap_spare, so even a bitmap widened below stays under the limit.
    if (lamx < 0 || lamx / 8 + 16 >= QIX_PACKED_LIMIT / 4) return fail(err, QIX_ERR_LAMAP_INDEX);
    if (!qix__read_stat(h, err)) return 0;
    int flags = 0, z = 0;
    if (!record_layout(h->stat, &flags, &z))
        return corrupt_record(h->stat, "qix__add_stat_data", err);
    unsigned char *entry = kd::qix::stat_entry_of(h, somx, "qixasd", err);
    if (entry == nullptr) {
        qix__wt(QIX_WT_ERROR, 0, "(\") dir rx %d, stat rx %d\n", h->dir->self_rx, h->stat->self_rx);
        return 0;
    }
    const unsigned char *data = h->stat->data;
    int rx = h->stat->self_rx;
    if (!qix__check_stat_entry("asd/1", rx, static_cast<int>(somx), data, entry, err)) return 0;
    StatEntry e;
    if (!decode_entry(entry, data + h->stat->used_len, z, &e))
        return fail(err, QIX_ERR_CORRUPT_STAT);
    // Saved as an offset because replace_entry can move the record, after which entry and data are
    // stale.
    int off = static_cast<int>(entry - data);
    int old_count = e.f.count;
    uint32_t n_ents = get_be32(data + QIX_STAT_N_ENTS);

    if (lamx / 8 < e.n && kd::qix::bit(e.change.data(), lamx)) {
        /* lamx no longer starts its item: a later sharer takes it over. */
        kd::qix::clear_bit(e.change.data(), lamx);
        int k = next_present(e, lamx);
        // The next present lamx without a change bit was sharing this item, so it becomes the
        // item's start and the items stay as they are. If there is none, or it starts its own
        // item, nobody else uses this one and it is erased.
        if (k >= 0 && !kd::qix::bit(e.change.data(), k))
            kd::qix::set_bit(e.change.data(), k);
        else
            e.items.erase(e.items.begin() + changes_before(e, lamx));
    }
    if (lamx / 8 >= e.n) {
        // For lamx 20 in a record of 50 slots this gives 2 + 1 = 3 bytes, covering lamx 0 to 23.
        // The added bits are zero: absent and without change.
        e.n = lamx / 8 + bitmap_spare(n_ents);
        e.presence.resize(static_cast<size_t>(e.n), 0);
        e.change.resize(static_cast<size_t>(e.n), 0);
    }
    kd::qix::set_bit(e.presence.data(), lamx);
    Bytes x(static_cast<size_t>(z));
    kd::qix::encode_item(x.data(), *stat, flags);
    int o = changes_before(e, lamx);
    // The item in force just before lamx is equal, so the presence bit alone is enough and no
    // change bit is set.
    bool done = o > 0 && e.items[static_cast<size_t>(o - 1)] == x;
    if (!done) {
        int k = next_present(e, lamx);
        if (k >= 0 && kd::qix::bit(e.change.data(), k)) {
            // The next present lamx starts an equal item. Its change bit moves back to lamx, and
            // both share that item without any insertion.
            if (static_cast<size_t>(o) < e.items.size() && e.items[static_cast<size_t>(o)] == x) {
                kd::qix::clear_bit(e.change.data(), k);
                kd::qix::set_bit(e.change.data(), lamx);
                done = true;
            }
        } else if (k >= 0 && o > 0) {
            // lamx falls inside a run that shares item o - 1, so the run is split: its rest
            // restarts at k with a copy of that item. If lamx 1, 2 and 3 share A and 2 becomes B,
            // the items go from A to A, A here and to A, B, A below, with change bits at 1, 2 and
            // 3.
            kd::qix::set_bit(e.change.data(), k);
            e.items.insert(e.items.begin() + o, e.items[static_cast<size_t>(o - 1)]);
        }
    }
    if (!done) {
        kd::qix::set_bit(e.change.data(), lamx);
        e.items.insert(e.items.begin() + o, x);
    }
    Bytes bytes = encode_entry(e);
    // Tested before anything is written, so an entry that has grown too large leaves the record as
    // it was.
    if (bytes.size() >= QIX_PACKED_LIMIT) return fail(err, QIX_ERR_CORRUPT_STAT);
    if (!replace_entry(&h->stat, off, old_count, bytes, err)) return 0;
    h->stat_changed = 1;
    return qix__check_stat_entry("asd/2", rx, static_cast<int>(somx), h->stat->data,
                                 h->stat->data + off, err);
}

// Looks up lamx in one entry and decodes its item. The end of the record is not passed in, so the
// entry's own leading count serves as the bound; callers must first make sure that the entry lies
// within its record.
int qix__find_stat_data_raw(const unsigned char *data, const unsigned char *entry, int lamx,
                            qix__stat_data *out, int *err)
{
    *err = 0;
    int flags = 0, z = 0;
    uint32_t count = 0;
    int k = qix__get_packed(entry, entry + 3, &count);
    /* Read in place, with the bounds decode_entry checks: a listing asks
     * this once per name. */
    kd::qix::Frame f;
    if (!kd::qix::stat_format(data, &flags, &z) || k == 0 ||
        !kd::qix::frame_at(entry, entry + count, &f))
        return fail(err, QIX_ERR_CORRUPT_STAT);
    const unsigned char *content_end = entry + f.count - f.k;
    const unsigned char *q = entry + f.k;
    uint32_t n32 = 0;
    int d = qix__get_packed(q, content_end, &n32);
    if (d == 0 || 2 * static_cast<int64_t>(n32) > content_end - q - d)
        return fail(err, QIX_ERR_CORRUPT_STAT);
    q += d;
    const int n = static_cast<int>(n32);
    const unsigned char *presence = q, *change = q + n, *items = q + 2 * n;
    if ((content_end - items) % z != 0) return fail(err, QIX_ERR_CORRUPT_STAT);
    const int64_t n_items = (content_end - items) / z;
    if (lamx < 0 || lamx / 8 >= n || !kd::qix::bit(presence, lamx))
        return fail(err, QIX_ERR_NO_STAT_DATA);
    int item = 0;
    // Counts the change bits up to and including lamx, which numbers its item from 1. With change
    // bits at 0 and 5, lamx 3 gives item 1 and lamx 5 gives item 2.
    for (int i = 0; i <= lamx; ++i)
        item += kd::qix::bit(change, i);
    // lamx is marked present, but no item starts at or before it.
    if (item == 0) return fail(err, QIX_ERR_NO_STAT_DATA);
    if (item > n_items) return fail(err, QIX_ERR_CORRUPT_STAT);
    const unsigned char *p = items + static_cast<int64_t>(item - 1) * z;
    qix__stat_data_from_rec(out, data, &p);
    return 1;
}

// Finds the stat data of the name record under the cursor: the record supplies the somx, and the
// somx leads through the offset map to the entry.
int qix__find_stat_data(qix__dir_rec *c, int lamx, qix__stat_data *out, int *err)
{
    *err = 0;
    qix__dir_h *h = c->m_dir_h;
    kd::qix::Namerec nr;
    // The cursor must stand on a name record whose kind says that it carries a somx; otherwise
    // there is nothing to look up, which is reported as missing data and not as damage.
    if (h->stat == nullptr || c->cur == nullptr || c->cur >= c->end ||
        c->kind >= QIX_KIND_POSITION || !(c->kind & QIX_NR_STAT))
        return fail(err, QIX_ERR_NO_STAT_DATA);
    if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
    unsigned char *entry = kd::qix::stat_entry_of(h, nr.somx_value, "qixfsd", err);
    if (entry == nullptr) return 0;
    if (!qix__check_stat_entry("fsd/1", h->stat->self_rx, static_cast<int>(nr.somx_value),
                               h->stat->data, entry, err))
        return 0;
    return qix__find_stat_data_raw(h->stat->data, entry, lamx, out, err);
}

// Rewrites the record in place, entry by entry, into the fixed item format of the older layout.
// Bitmaps and item counts are kept even if two items become equal, so the change bits still match.
int qix__stat_to_v2(qix__imrec **record, int *err)
{
    *err = 0;
    int flags = 0, z = 0;
    if (!record_layout(*record, &flags, &z)) return corrupt_record(*record, "qix__stat_to_v2", err);
    int start = kd::qix::stat_entries_offset(*record);
    uint32_t n = get_be32((*record)->data + QIX_STAT_N_ENTS);
    for (uint32_t s = 0; s < n; ++s) {
        // Read again for each slot, since the previous replace_entry may have moved the record and
        // adjusted the offsets behind it.
        qix__imrec *rec = *record;
        uint32_t off = get_be32(rec->data + QIX_STAT_OMAP + 4 * s);
        if (off == 0) continue;
        StatEntry e;
        if (off < static_cast<uint32_t>(start) || off >= static_cast<uint32_t>(rec->used_len) ||
            !decode_entry(rec->data + off, rec->data + rec->used_len, z, &e))
            return fail(err, QIX_ERR_CORRUPT_STAT);
        int old_count = e.f.count;
        for (Bytes &item : e.items) {
            qix__stat_data sd;
            const unsigned char *p = item.data();
            qix__stat_data_from_rec(&sd, rec->data, &p);
            // An id beyond plus or minus 0x7FFF becomes 0x8000, and others keep their low 16 bits:
            // 40000 gives 0x8000, -2 gives 0xFFFE. Without this, encode_item would cut a large id
            // down to some other id.
            auto clip = [](int id) { return id < -0x7FFF || id > 0x7FFF ? 0x8000 : id & 0xFFFF; };
            sd.owner = clip(sd.owner);
            sd.group = clip(sd.group);
            // Sizes above 0x7FFFFE00 all become the one value 0x80000000, as the old item has no
            // field for the high half.
            if (sd.size_hi != 0 || sd.size_lo > 0x7FFFFE00u) sd.size_lo = 0x80000000u;
            sd.size_hi = 0;
            item.assign(QIX_STAT_ITEM_OLD, 0);
            kd::qix::encode_item(item.data(), sd, 0);
        }
        if (!replace_entry(record, static_cast<int>(off), old_count, encode_entry(e), err))
            return 0;
    }
    qix__imrec *rec = *record;
    // The header changes only after the last entry, because the loop decodes items by the flags
    // and version it still holds.
    rec->data[QIX_STAT_VERSION] = QIX_STAT_LAYOUT_OLD;
    rec->data[QIX_STAT_FLAGS] &= static_cast<unsigned char>(~QIX_SF_ITEM_BITS);
    rec->data[QIX_STAT_ITEM_SIZE] = 0;
    return 1;
}
