/* The directory cursor: stepping through a directory record's entries,
 * the working copy of the current kind byte, and the edits that keep the
 * cursor on its entry while the record grows, shrinks or moves. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"

#include <cassert>
#include <cstring>

namespace
{

// Returns 0, the failure value of the cursor calls, so a caller can set the code and leave in one
// return. A null err is allowed.
int set_err(int *err, int code)
{
    if (err != nullptr) *err = code;
    return 0;
}

/* First entry and end from the handle's record. */
void refresh(qix__dir_rec *c, int64_t cur_off)
{
    qix__imrec *rec = c->m_dir_h->dir;
    int first = kd::qix::dir_entries_offset(rec);
    c->end = rec->data + rec->used_len;
    // A record without a readable entries offset gets first equal to end, so stepping finds no
    // entries.
    c->first = first < 0 ? c->end : rec->data + first;
    c->cur = cur_off < 0 ? nullptr : rec->data + cur_off;
}

int64_t offset_of(const qix__dir_rec *c, const unsigned char *p)
{
    return p == nullptr ? -1 : p - c->m_dir_h->dir->data;
}

/* What a namerec whose name cannot be framed shows: an empty name, so
 * that no caller meets a namerec without one. */
unsigned char empty_name[1] = {0}; // never written: its size is 1

/* Fills name and name size of the current namerec (an empty name when the
 * entry is framed wrongly, as at a stray zero byte); null for other
 * entries. */
void load_name(qix__dir_rec *c, const unsigned char *limit)
{
    kd::qix::Frame f;
    c->name = nullptr;
    c->name_size = 0;
    if (c->kind >= QIX_KIND_POSITION) return;
    c->name = empty_name;
    c->name_size = 1;
    // The kind is tested again on the stored byte, because the working kind in c->kind may differ
    // from it until qix__dir_rec_update.
    if (!kd::qix::frame_at(c->cur, limit, &f) || c->cur[f.k] >= QIX_KIND_POSITION) return;
    unsigned char *p = c->cur + f.k + 1;
    // The count is repeated at the end of the entry, so the content stops f.k bytes early. With
    // count 8 and f.k 1 the content is cur+2 to cur+6, room for a four-letter name and its zero,
    // which gives name_size 5.
    unsigned char *content_end = c->cur + f.count - f.k;
    if (p >= content_end) return;
    auto *zero =
        static_cast<unsigned char *>(std::memchr(p, 0, static_cast<size_t>(content_end - p)));
    if (zero == nullptr) return;
    c->name = p;
    c->name_size = static_cast<int>(zero - p) + 1;
}

/* The namerec layout of the current entry by the working flags. */
bool current_namerec(const qix__dir_rec *c, kd::qix::Namerec *nr)
{
    // The working kind has to be used here: after remove_field the bytes of a field are gone while
    // the stored kind still carries its flag.
    return c->cur != nullptr && c->cur < c->end && c->kind < QIX_KIND_POSITION &&
           kd::qix::namerec_at(c->cur, c->end, c->kind, nr);
}

/* Shrinks the current namerec by size bytes at field, leaving pads, and
 * clears flags in the working kind. */
int remove_field(qix__dir_rec *c, unsigned char *field, int size, int flags, const char *message,
                 int *err)
{
    unsigned char *position = field;
    if (!qix__shift_entry_pad(c->cur, &position, -size, err)) {
        qix__wt(QIX_WT_ERROR, *err, "%s", message);
        return 0;
    }
    // Loading the entry again overwrites c->kind with the stored byte, so the working kind is kept
    // aside. Otherwise flags cleared earlier but not yet written would come back.
    unsigned char kind = c->kind;
    qix__dir_rec_load_rec(c, c->cur);
    c->kind = static_cast<unsigned char>(kind & ~flags);
    c->kind_changed = 1;
    // Without this mark qix__dir_rec_prev takes the zero bytes left here for a corrupt directory,
    // and qix__dir_rec_next does not skip them.
    c->m_dir_h->dir_has_pads = 1;
    return 1;
}

} // namespace

// The handle must be set before refresh, which reads the record through it. The first cursor on a
// handle also clears written, which starts a new round of edits.
void qix__dir_rec_init(qix__dir_rec *c, qix__dir_h *handle)
{
    std::memset(c, 0, sizeof *c);
    c->m_dir_h = handle;
    refresh(c, -1);
    if (handle->cursor_count++ == 0) handle->written = 0;
}

// Stores a pending kind before letting go of the handle. Since the handle is then null, a second
// call does nothing.
void qix__dir_rec_term(qix__dir_rec *c)
{
    if (c->m_dir_h == nullptr) return;
    if (c->kind_changed) qix__dir_rec_update(c, nullptr);
    c->m_dir_h->cursor_count--;
    c->m_dir_h = nullptr;
}

// The copy counts as a cursor of its own and needs its own qix__dir_rec_term. The destination is
// overwritten as it stands, so a cursor still open there would never be counted off.
void qix__dir_rec_clone(qix__dir_rec *destination, const qix__dir_rec *source)
{
    *destination = *source;
    if (source->m_dir_h != nullptr) source->m_dir_h->cursor_count++;
}

// Does not store a pending kind, so callers that move to another entry call qix__dir_rec_update
// first. At the end of the record, or when the count cannot be read, c->kind keeps its old value.
void qix__dir_rec_load_rec(qix__dir_rec *c, unsigned char *entry)
{
    assert(c->m_dir_h);
    c->cur = entry;
    c->name = nullptr;
    c->name_size = 0;
    if (entry == nullptr || entry >= c->end) return;
    uint32_t count = 0;
    int k = qix__get_packed(entry, c->end, &count);
    if (k == 0 || entry + k >= c->end) return;
    c->kind = entry[k];
    load_name(c, c->end);
}

// Loads an entry without a directory handle, taking its end from its own count. The handle stays
// null, so the calls that assert one cannot be used on the result, while qix__dir_rec_pos_get can.
void qix__dir_rec_load_discrete(qix__dir_rec *d, unsigned char *entry)
{
    std::memset(d, 0, sizeof *d);
    d->cur = entry;
    uint32_t count = 0;
    int k = qix__get_packed(entry, entry + 3, &count);
    if (k == 0 || count < 3) return;
    d->end = entry + count;
    d->kind = entry[k];
    load_name(d, d->end);
}

int qix__dir_rec_update(qix__dir_rec *c, int *err)
{
    assert(c->m_dir_h);
    if (err != nullptr) *err = 0;
    qix__dir_h *h = c->m_dir_h;
    if (h->written) qix__wt(QIX_WT_ERROR, 0, "(CVqix/dir/ru) update after write\n");
    // With no entry, at the end or on a pad there is no kind byte to store, but the directory is
    // still marked as changed. This covers a cursor left at the end after the last entry was
    // deleted.
    if (c->cur != nullptr && c->cur < c->end && c->cur[0] != 0) {
        uint32_t count = 0;
        int k = qix__get_packed(c->cur, c->end, &count);
        if (k != 0 && c->cur + k < c->end) c->cur[k] = c->kind;
    }
    c->kind_changed = 0;
    h->dir_changed = 1;
    return 1;
}

int qix__dir_rec_rewind(qix__dir_rec *c, int *err)
{
    assert(c->m_dir_h);
    if (err != nullptr) *err = 0;
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    // A hold uses up one rewind: the cursor keeps its place and any pending step, and the next
    // rewind works as usual.
    if (c->hold) {
        c->hold = 0;
        return 1;
    }
    c->cur = nullptr;
    c->pending_step = 0;
    return 1;
}

// Returns 0 both at the end and on an error; err stays 0 at the end. Reaching the end from an
// entry leaves the cursor on that entry, so a repeated call ends the same way.
int qix__dir_rec_next(qix__dir_rec *c, int *err)
{
    assert(c->m_dir_h);
    if (err != nullptr) *err = 0;
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    unsigned char *p;
    // A pending step replaces the entry's own count for one move, and needs a current entry to
    // start from.
    if (c->pending_step != 0) {
        if (c->cur == nullptr) return set_err(err, QIX_ERR_CORRUPT_DIR);
        p = c->cur + c->pending_step;
        c->pending_step = 0;
    } else if (c->cur != nullptr) {
        if (c->cur == c->end) return 0;
        uint32_t count = 0;
        if (c->cur > c->end || qix__get_packed(c->cur, c->end, &count) == 0 || c->cur[0] < 3)
            return set_err(err, QIX_ERR_CORRUPT_DIR);
        if (count > static_cast<uint32_t>(c->end - c->cur))
            return set_err(err, QIX_ERR_CORRUPT_DIR);
        p = c->cur + count;
    } else {
        p = c->first;
    }
    if (p > c->end) return set_err(err, QIX_ERR_CORRUPT_DIR);
    if (c->m_dir_h->dir_has_pads) {
        // Zero bytes are pads. The smallest entry is a count, a kind and the closing count, 3
        // bytes, so a 1 or 2 here cannot start one.
        while (p < c->end && *p == 0)
            ++p;
        if (p < c->end && *p < 3) return set_err(err, QIX_ERR_CORRUPT_DIR);
    }
    if (p == c->end) return 0;
    qix__dir_rec_load_rec(c, p);
    return 1;
}

int qix__dir_rec_next_namerec(qix__dir_rec *c, int *err)
{
    while (qix__dir_rec_next(c, err))
        if (c->kind < QIX_KIND_POSITION) return 1;
    return 0;
}

// Walks back by the closing count of the entry in front. If p is at offset 18 and the byte at 17
// holds 8, that entry starts at 10. Stepping back from the first entry clears cur, so the next
// forward step starts at the first entry again.
int qix__dir_rec_prev(qix__dir_rec *c, int *err)
{
    assert(c->m_dir_h);
    if (err != nullptr) *err = 0;
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    if (c->cur == nullptr) return 0;
    unsigned char *p = c->cur;
    if (p > c->end) return set_err(err, QIX_ERR_CORRUPT_DIR);
    c->pending_step = 0;
    while (p > c->first) {
        unsigned char b = p[-1];
        if (b >= 3) {
            uint32_t count = 0;
            int size = 0;
            if (!kd::qix::reverse_count_at(c->first, p - 1, &count, &size) ||
                count > static_cast<uint32_t>(p - c->first))
                return set_err(err, QIX_ERR_CORRUPT_DIR);
            qix__dir_rec_load_rec(c, p - count);
            return 1;
        }
        if (b != 0 || !c->m_dir_h->dir_has_pads) return set_err(err, QIX_ERR_CORRUPT_DIR);
        --p;
    }
    c->cur = nullptr;
    return 0;
}

// Opens or closes space in front of the current entry, or at the first entry when there is none.
// The record may move, so the cursor is saved as an offset and rebuilt; other pointers into the
// record must be taken again.
int qix__dir_rec_shift(qix__dir_rec *c, int delta, int *err)
{
    assert(c->m_dir_h);
    *err = 0;
    qix__dir_h *h = c->m_dir_h;
    unsigned char *at = c->cur != nullptr ? c->cur : c->first;
    int64_t cur_off = offset_of(c, c->cur);
    if (!qix__shift_contents(&h->dir, at, delta, err)) return 0;
    refresh(c, cur_off);
    c->kind_changed = 1;
    if (c->cur != nullptr) load_name(c, c->end);
    return 1;
}

// Resizes inside the current entry. The record, the entry and the caller's position are passed by
// address because the shift may change them, so the cursor is rebuilt from the new values.
int qix__dir_rec_shift_at(qix__dir_rec *c, unsigned char **position, int delta, int *err)
{
    assert(c->m_dir_h);
    *err = 0;
    qix__dir_h *h = c->m_dir_h;
    unsigned char *entry = c->cur;
    if (entry == nullptr) return set_err(err, QIX_ERR_SHIFT_ARGS);
    if (!qix__shift_entry(&h->dir, &entry, position, delta, err)) return 0;
    refresh(c, entry - h->dir->data);
    c->kind_changed = 1;
    load_name(c, c->end);
    return 1;
}

int qix__dir_rec_delete(qix__dir_rec *c, int *err)
{
    assert(c->m_dir_h);
    *err = 0;
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    kd::qix::Frame f;
    if (c->cur == nullptr || !kd::qix::frame_at(c->cur, c->end, &f))
        return set_err(err, QIX_ERR_CORRUPT_DIR);
    if (!qix__dir_rec_shift(c, -f.count, err)) return 0;
    // The shift marked the kind as changed while c->kind is still that of the deleted entry.
    // Loading the entry that moved into its place keeps the next update from writing the old kind
    // over it.
    qix__dir_rec_load_rec(c, c->cur);
    return 1;
}

namespace
{

/* lamx and ilx fields of a position entry: where the lamx starts, the
 * values and where the position bytes start and end. */
struct PosFields {
    unsigned char *lamx_at = nullptr;
    int lamx_size = 0;
    uint32_t lamx = 0;
    uint32_t ilx = 0;
    unsigned char *bytes = nullptr;
    int n_bytes = 0;
};

// Reads two packed numbers after the kind; what remains before the closing count is the position
// bytes. With count 9 and one-byte numbers, lamx is at cur+2, ilx at cur+3 and four position bytes
// start at cur+4.
bool pos_fields(const qix__dir_rec *c, PosFields *out)
{
    kd::qix::Frame f;
    const unsigned char *end = c->end;
    if (c->cur == nullptr || end == nullptr || c->cur >= end ||
        !kd::qix::frame_at(c->cur, end, &f) ||
        (c->cur[f.k] & QIX_KIND_TYPE_MASK) != QIX_KIND_POSITION)
        return false;
    unsigned char *content_end = c->cur + f.count - f.k;
    unsigned char *p = c->cur + f.k + 1;
    out->lamx_at = p;
    out->lamx_size = qix__get_packed(p, content_end, &out->lamx);
    if (out->lamx_size == 0) return false;
    p += out->lamx_size;
    int n = qix__get_packed(p, content_end, &out->ilx);
    if (n == 0) return false;
    p += n;
    out->bytes = p;
    out->n_bytes = static_cast<int>(content_end - p);
    return true;
}

} // namespace

int qix__dir_rec_pos_get(const qix__dir_rec *c, qix__pos_rec *out)
{
    PosFields pf;
    // More than QIX_POS_MAX bytes are refused before the copy, and out is left untouched on
    // failure.
    if (!pos_fields(c, &pf) || pf.n_bytes > QIX_POS_MAX) return 0;
    std::memset(out, 0, sizeof *out);
    out->lamx = static_cast<int>(pf.lamx);
    out->ilx = static_cast<int>(pf.ilx);
    out->n_bytes = pf.n_bytes;
    std::memcpy(out->bytes, pf.bytes, static_cast<size_t>(pf.n_bytes));
    return 1;
}

// Gives -1 when the entry is no readable position, since 0 can be a real value.
int qix__dir_rec_pos_lamx(const qix__dir_rec *c)
{
    PosFields pf;
    return pos_fields(c, &pf) ? static_cast<int>(pf.lamx) : -1;
}

int qix__dir_rec_pos_lamx_set(qix__dir_rec *c, int lamx, int *err)
{
    assert(c->m_dir_h);
    *err = 0;
    PosFields pf;
    if (lamx < 0 || lamx >= QIX_PACKED_LIMIT || !pos_fields(c, &pf))
        return set_err(err, QIX_ERR_CORRUPT_DIR);
    // An equal value returns before anything is marked, so the directory does not count as
    // changed.
    if (pf.lamx == static_cast<uint32_t>(lamx)) return 1;
    int size = qix__packed_size(static_cast<uint32_t>(lamx));
    unsigned char *at = pf.lamx_at;
    // The field is resized before the new number goes in, because a packed number's size depends
    // on its value. Going from one byte to two asks for a delta of 1.
    if (size != pf.lamx_size) {
        if (!qix__shift_entry_pad(c->cur, &at, size - pf.lamx_size, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(CVqix/dir/lamx) shift_entry_pad (count adj) failed\n");
            return 0;
        }
        c->m_dir_h->dir_has_pads = 1;
    }
    qix__put_packed(at, static_cast<uint32_t>(lamx));
    c->kind_changed = 1;
    return 1;
}

int qix__dir_rec_subdir_delete(qix__dir_rec *c, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current_namerec(c, &nr)) return set_err(err, QIX_ERR_CORRUPT_DIR);
    // A missing field counts as success, and the record stays untouched. The other field removals
    // below do the same.
    if (!(c->kind & QIX_NR_SUBDIR)) return 1;
    return remove_field(c, nr.subdir, 4, QIX_NR_SUBDIR, "(CVqix/dir/sd) shift_entry_pad failed\n",
                        err);
}

int qix__dir_rec_stat_unlink(qix__dir_rec *c, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current_namerec(c, &nr)) return set_err(err, QIX_ERR_CORRUPT_DIR);
    if (!(c->kind & QIX_NR_STAT)) return 1;
    // The field's size comes from the layout, as it varies, and both flags are cleared because
    // they describe the same field.
    return remove_field(c, nr.somx, nr.somx_size, QIX_NR_STAT | QIX_NR_SOMX_WIDE,
                        "(CVqix/dir/rec) shift_entry_pad (namerec stat) failed\n", err);
}

int qix__dir_rec_error_unlink(qix__dir_rec *c, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current_namerec(c, &nr)) return set_err(err, QIX_ERR_CORRUPT_DIR);
    if (!(c->kind & QIX_NR_ERROR)) return 1;
    return remove_field(c, nr.erec, 4, QIX_NR_ERROR,
                        "(CVqix/dir/rec) shift_entry_pad (error rx) failed\n", err);
}

int qix__dir_rec_aref_delete(qix__dir_rec *c, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current_namerec(c, &nr)) return set_err(err, QIX_ERR_CORRUPT_DIR);
    if (!(c->kind & QIX_NR_AREF)) return 1;
    // The isdir bytes, one for each aref, go together with the arefs. With a one-byte count and
    // three arefs that is 1 + 3 * 2 = 7 bytes, or 4 without them.
    int size = nr.aref_count_size + nr.n * ((c->kind & QIX_NR_ISDIR) ? 2 : 1);
    return remove_field(c, nr.aref, size, QIX_NR_AREF | QIX_NR_ISDIR,
                        "(CVqix/dir/rec) shift_entry_pad (aref) failed\n", err);
}

int qix__dir_rec_isdir_delete(qix__dir_rec *c, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current_namerec(c, &nr)) return set_err(err, QIX_ERR_CORRUPT_DIR);
    if (!(c->kind & QIX_NR_ISDIR)) return 1;
    // Takes out just the nr.n isdir bytes; the arefs, their count and QIX_NR_AREF stay.
    return remove_field(c, nr.isdir_bits, nr.n, QIX_NR_ISDIR,
                        "(CVqix/dir/rec) shift_entry_pad (isdir) failed\n", err);
}
