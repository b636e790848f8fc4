/* Directory records: reading, making, writing and freeing directories, the
 * superdir, the local archive map, searching for names, adding names,
 * subdirectories, positions and error texts, and deleting entries. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/internal/error_return.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::qix::get_be32;
using kd::qix::put_be32;

constexpr char kReadTag[] = "CVqix/read_dir/directory handle";
constexpr char kFabTag[] = "CVqix/fab_dir/directory handle";
constexpr char kFreeTag[] = "CVqix/free_dir/directory handle";
constexpr char kTablesTag[] = "CVqix/unt/lamx temp buf";
// This bound ends the climb in qix__find_local_amap with an error even when damaged parent numbers
// form a loop.
constexpr int kMaxAncestors = 300;

using kd::fail;

// Zeroed memory matters here: the change, pad and made flags start clear and the stat pointer
// starts null. On success the handle owns rec; on null the record still belongs to the caller, and
// both callers free it themselves.
qix__dir_h *new_handle(const char *tag, qix__imrec *rec)
{
    auto *h = static_cast<qix__dir_h *>(kd::qix::alloc_zeroed(tag, sizeof(qix__dir_h)));
    if (h != nullptr) h->dir = rec;
    return h;
}

bool open_for_update(const qix__fh *fh)
{
    return (fh->flags & QIX_O_ACCESS_MASK) == QIX_O_READWRITE;
}

// Record number 0 means no record. The range test comes first so that reloc_entry is asked just
// for slots inside the relocation table, and a zero table entry marks a number that is not in use.
bool valid_rx(qix__fh *fh, uint32_t rx)
{
    return rx > 0 && rx < static_cast<uint32_t>(qix__reloc_recs(fh)) &&
           kd::qix::reloc_entry(fh, static_cast<int>(rx)) != 0;
}

/* Squeezes the pads out of the entries from offset start; false on a first
 * byte of 1 or 2 or an entry running past the data end. */
bool squeeze(qix__imrec *rec, int start, qix__imrec *stat_map_of)
{
    unsigned char *data = rec->data;
    unsigned char *end = data + rec->used_len;
    // p reads and to writes, with to never ahead of p. For example, with an 8-byte entry at 40,
    // six pad bytes from 48 and a 10-byte entry at 54, the second entry moves to 48 and the data
    // ends at 58 instead of 64.
    unsigned char *p = data + start, *to = p;
    while (p < end) {
        if (*p == 0) {
            ++p;
            continue;
        }
        kd::qix::Frame f;
        // A false return can come after earlier entries have moved while used_len still holds the
        // old length, so both callers give up before writing the record.
        if (!kd::qix::frame_at(p, end, &f)) return false;
        if (to != p) {
            if (stat_map_of != nullptr) {
                /* Follow the move in the offset map. */
                uint32_t n = get_be32(data + QIX_STAT_N_ENTS),
                         from = static_cast<uint32_t>(p - data);
                // The stat record's map holds entry offsets from the start of the data, so a moved
                // entry is looked up by its old offset. Slots already rewritten hold offsets below
                // that of any entry still to come, so they cannot be matched a second time. An
                // entry without a slot is logged and moved all the same.
                uint32_t slot = 0;
                while (slot < n && get_be32(data + QIX_STAT_OMAP + 4 * slot) != from)
                    ++slot;
                if (slot < n)
                    put_be32(data + QIX_STAT_OMAP + 4 * slot, static_cast<uint32_t>(to - data));
                else
                    qix__wt(QIX_WT_WARNING, 0,
                            "(qixrpfs) couldn't find stat offset map index, rx %d, off %d\n",
                            rec->self_rx, static_cast<int>(from));
            }
            // Source and target overlap whenever the gap is shorter than the entry, as with a
            // 10-byte entry moved down by 6, so memcpy would not do.
            std::memmove(to, p, static_cast<size_t>(f.count));
        }
        to += f.count;
        p += f.count;
    }
    rec->used_len = static_cast<int>(to - data);
    return true;
}

// The offsets are parameters because directory and stat records keep these fields in different
// places. The layout version goes in the byte right after the operation byte, and the made bit
// marks a record that was created rather than updated.
void stamp(unsigned char *data, int op_at, int time_at, bool made)
{
    data[op_at] = static_cast<unsigned char>(qix__upd_op | (made ? QIX_UPD_MADE : 0));
    data[op_at + 1] = QIX_DB_VERSION;
    put_be32(data + time_at, static_cast<uint32_t>(qix__upd_time));
}

/* The handle's own map: slot count, or -1 when it does not fit. */
int own_slots(const qix__dir_h *h)
{
    // The slots fill the space between the fixed header and the first entry, four bytes each, so
    // entries that start 12 bytes past QIX_DIR_AMAP mean 3 slots.
    int first = kd::qix::dir_entries_offset(h->dir);
    return first < 0 ? -1 : (first - QIX_DIR_AMAP) / 4;
}

/* Compares name with the namerec's name (bytes as unsigned). */
int compare_name(const char *name, const kd::qix::Namerec &nr)
{
    // The common prefix decides first and then the shorter name sorts first, so "ab" comes before
    // "abc". The NameRef overload below must give the same order.
    size_t n = std::strlen(name);
    size_t m = static_cast<size_t>(nr.name_len);
    int r = std::memcmp(name, nr.name, std::min(n, m));
    if (r != 0) return r;
    return n < m ? -1 : n > m ? 1 : 0;
}

// Only the letters A to Z are folded; other bytes, including those of multibyte characters, must
// match exactly. Names of different length are unequal from the start, and qix__read_subdir relies
// on this when it overwrites the caller's name in place.
bool ascii_equal_folded(const char *a, const unsigned char *b, int b_len)
{
    if (static_cast<int>(std::strlen(a)) != b_len) return false;
    for (int i = 0; i < b_len; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

/* Compares name (n bytes) with a namerec's name (bytes as unsigned); the
 * names are short, so a loop beats a call. */
int compare_name(const char *name, size_t n, const kd::qix::NameRef &ref)
{
    // The bytes are compared as unsigned so that values from 0x80 up sort after ASCII whatever the
    // signedness of char. qix__search_int stops early on this order.
    const auto *a = reinterpret_cast<const unsigned char *>(name);
    const unsigned char *b = ref.name;
    size_t m = ref.name_len, common = n < m ? n : m;
    for (size_t i = 0; i < common; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return n < m ? -1 : n > m ? 1 : 0;
}

/* The entry at p in a search walk: its framing and, for a namerec, its
 * name. False on a pad or a damaged entry. */
inline bool walk_name(const unsigned char *p, const unsigned char *end, kd::qix::NameRef *ref,
                      bool *is_namerec)
{
    // scan_entry gives 1 for a namerec, a negative value for something it cannot step over, and
    // another non-negative value for other kinds of entry, which the walk steps over by
    // ref->frame.count.
    int r = kd::qix::scan_entry(p, end, ref);
    *is_namerec = r == 1;
    return r >= 0;
}

/* The entry at p in a search walk: its framing and, for a namerec, its
 * layout. False on a pad or a damaged entry. */
bool walk_entry(unsigned char *p, const unsigned char *end, kd::qix::Frame *f, kd::qix::Namerec *nr,
                bool *is_namerec)
{
    // A first byte of 0 is a pad, and 1 or 2 is refused, so a walk cannot get stuck or step into
    // the middle of an entry. nr is filled in just for kinds below QIX_KIND_POSITION; for the
    // others the caller has to look at is_namerec first.
    if (*p < 3 || !kd::qix::frame_at(p, end, f)) return false;
    unsigned char kind = p[f->k];
    *is_namerec = kind < QIX_KIND_POSITION;
    return !*is_namerec || kd::qix::namerec_at(p, end, kind, nr);
}

/* The current namerec's layout by the working flags. */
bool current(const qix__dir_rec *c, kd::qix::Namerec *nr)
{
    // The kind comes from the working copy and not from the byte in the record, because a flag may
    // have been added in memory and not yet written back. The result is false with no current
    // entry, at the end of the data and on a position entry. The pointers in nr lead into the
    // record and go stale after a shift.
    return c->cur != nullptr && c->cur < c->end && c->kind < QIX_KIND_POSITION &&
           kd::qix::namerec_at(c->cur, c->end, c->kind, nr);
}

/* Inserts a 4-byte field of zero at field of the current namerec and sets
 * flag in the working kind. */
int insert_word(qix__dir_rec *c, unsigned char *field, int flag, int *err)
{
    // The shift can move the record, so it works on a local pointer and the caller has to run
    // current() again before using its old Namerec. Setting kind_changed is also left to the
    // caller; without it the new flag would stay in memory.
    unsigned char *at = field;
    if (!qix__dir_rec_shift_at(c, &at, 4, err)) return 0;
    c->kind = static_cast<unsigned char>(c->kind | flag);
    return 1;
}

/* Stat data for an existing name (step 2 of adding a name). */
int add_stat_to_existing(qix__dir_rec *c, int lamx, const qix__stat_data *stat, int *err)
{
    // Stat data is stored per archive index, so without an index there is nothing to attach it to,
    // and that counts as success.
    if (stat == nullptr || lamx == -1) return 1;
    kd::qix::Namerec nr;
    if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
    // A name that already has a stat entry gets the new data added to that entry, and the namerec
    // keeps its length. Otherwise a new entry is made and its index is inserted into the namerec.
    if (c->kind & QIX_NR_STAT)
        return qix__add_stat_data(c->m_dir_h, lamx, nr.somx_value, stat, err);
    uint32_t somx = 0;
    // The stat entry is made first because the size of the gap in the namerec depends on the index
    // it is given.
    if (!qix__add_stat_entry(c->m_dir_h, lamx, stat, &somx, err)) return 0;
    // An index below QIX_PACKED_LIMIT is stored packed, a larger one as four plain bytes. A reader
    // cannot tell the two apart from the bytes, so the wide flag must be set together with the
    // wide form. nr.somx marks the place for the field even while the field is absent.
    int wide = somx >= QIX_PACKED_LIMIT;
    unsigned char *at = nr.somx;
    if (!qix__dir_rec_shift_at(c, &at, wide ? 4 : qix__packed_size(somx), err)) return 0;
    if (wide)
        put_be32(at, somx);
    else
        qix__put_packed(at, somx);
    c->kind = static_cast<unsigned char>(c->kind | QIX_NR_STAT | (wide ? QIX_NR_SOMX_WIDE : 0));
    c->kind_changed = 1;
    return 1;
}

/* Reads (type 8) or makes the error record of erec. */
int error_record(qix__fh *fh, uint32_t erec, qix__imrec **rec, int *err)
{
    // With a number of 0 a new record is made and given a number, which the caller must store in
    // the namerec. In both cases the caller owns the record and frees it.
    if (erec != 0) return qix__read_imrec(fh, QIX_RT_ERROR, static_cast<int>(erec), rec, err);
    if (!qix__fabricate_imrec(fh, QIX_RT_ERROR, 0, 0, rec, err)) return 0;
    if (!qix__assign(*rec, err)) {
        qix__free_imrec(rec, nullptr);
        return 0;
    }
    return 1;
}

/* Releases the record of rx (type) that a deleted namerec referred to. */
int release_referenced(qix__fh *fh, uint32_t rx, int type, const char *what, int *err)
{
    // A number that is 0, out of range or no longer in use counts as already released, so a name
    // can still be deleted when its record is gone.
    if (!valid_rx(fh, rx)) return 1;
    qix__imrec *rec = nullptr;
    if (!qix__read_imrec(fh, type, static_cast<int>(rx), &rec, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(CVqix/dir/de) read(%s) failed\n", what);
        return 0;
    }
    // The number is given up through the record in memory, which is why it had to be read first.
    // The memory is freed whether or not that works.
    int ok = qix__unassign(rec, err);
    if (!ok) qix__wt(QIX_WT_ERROR, *err, "(CVqix/dir/de) unassign(%s) failed\n", what);
    qix__free_imrec(&rec, nullptr);
    return ok;
}

/* Error record entries: framing, lamx and text. */
struct ErrorEntry {
    kd::qix::Frame f;
    uint32_t lamx = 0;
    // Points into the record itself, so it must be copied or turned into an offset before the
    // contents shift.
    const char *text = nullptr; /* null when the entry has none */
};

bool error_entry_at(unsigned char *p, const unsigned char *end, ErrorEntry *e)
{
    if (!kd::qix::frame_at(p, end, &e->f)) return false;
    // The framing takes k bytes at both ends of an entry, so the content stops k bytes short of
    // its end.
    unsigned char *content_end = p + e->f.count - e->f.k;
    int n = qix__get_packed(p + e->f.k, content_end, &e->lamx);
    if (n == 0) return false;
    unsigned char *t = p + e->f.k + n;
    e->text = nullptr;
    if (t < content_end) {
        // Callers use the text as a C string, so its last content byte has to be the terminator.
        if (content_end[-1] != 0) return false;
        e->text = reinterpret_cast<const char *>(t);
    }
    return true;
}

/* Appends an error entry (lamx, text or null) at the end of rec. */
int append_error_entry(qix__imrec **rec, uint32_t lamx, const char *text, int *err)
{
    // A null text adds no bytes, not even a terminator. Such an entry shares the text of the
    // nearest earlier entry that has one, which is how qix__read_error_text resolves it.
    int content =
        qix__packed_size(lamx) + (text != nullptr ? static_cast<int>(std::strlen(text)) + 1 : 0);
    int count = kd::qix::count_for(content);
    if (count >= QIX_PACKED_LIMIT) return fail(err, QIX_ERR_SHIFT_ARGS);
    // The end is kept as an offset because the shift can replace the record; p is worked out from
    // the new data pointer afterwards.
    int at = (*rec)->used_len;
    if (!qix__shift_contents(rec, (*rec)->data + at, count, err)) return 0;
    unsigned char *p = (*rec)->data + at;
    kd::qix::put_frame(p, count);
    int k = qix__count_field_size(content);
    int n = qix__put_packed(p + k, lamx);
    if (text != nullptr) std::memcpy(p + k + n, text, std::strlen(text) + 1);
    return 1;
}

} // namespace

/* ---- Reading, making, writing, freeing ---- */

int qix__read_dir(qix__fh *fh, int rx, qix__dir_h **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    qix__imrec *rec = nullptr;
    if (!qix__read_imrec(fh, QIX_RT_DIRECTORY, rx, &rec, err)) return 0;
    // This refuses a record whose header and map do not fit in it, so later code can read the
    // flags, parent and map slots without testing the length again.
    if (kd::qix::dir_entries_offset(rec) < 0) {
        *err = QIX_ERR_CORRUPT_DIR;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_dir) rx %d too short for its header (%d bytes)\n",
                rx, rec->used_len);
        qix__free_imrec(&rec, nullptr);
        return 0;
    }
    // From here the handle owns the record, so later failures free both through qix__free_dir.
    // Until it exists the record has to be freed directly.
    qix__dir_h *h = new_handle(kReadTag, rec);
    if (h == nullptr) {
        qix__free_imrec(&rec, nullptr);
        return fail(err, QIX_ERR_NO_MEMORY);
    }
    // A suspicious position is tolerated: the error is cleared and the directory is still handed
    // out. Other findings free it and fail the read.
    if ((qix__check_dir_flags & QIX_CHECK_ON_READ) && !qix__check_dir(h, 0, nullptr, err)) {
        if (*err != QIX_ERR_SUSPICIOUS_POSITION) {
            qix__free_dir(h, nullptr);
            return 0;
        }
        *err = 0;
    }
    *handle = h;
    return 1;
}

// The new record holds a bare header, with no map slots and no entries, and has no record number
// yet. Callers must run qix__assign before they refer to it. The changed and made flags make sure
// that the next qix__write_dir writes it and stamps it as made.
int qix__fabricate_dir(qix__fh *fh, int parent_rx, int flags, qix__dir_h **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    qix__imrec *rec = nullptr;
    if (!qix__fabricate_imrec(fh, QIX_RT_DIRECTORY, 0, QIX_DIR_AMAP, &rec, err)) return 0;
    rec->data[QIX_DIR_VERSION] = QIX_DIR_LAYOUT;
    rec->data[QIX_DIR_FLAGS] = static_cast<unsigned char>(flags);
    put_be32(rec->data + QIX_DIR_PARENT_RX, static_cast<uint32_t>(parent_rx));
    stamp(rec->data, QIX_DIR_UPD_OP, QIX_DIR_UPDATE_TIME, true);
    qix__dir_h *h = new_handle(kFabTag, rec);
    if (h == nullptr) {
        qix__free_imrec(&rec, nullptr);
        return fail(err, QIX_ERR_NO_MEMORY);
    }
    h->dir_changed = 1;
    h->dir_made = 1;
    *handle = h;
    return 1;
}

int qix__write_dir(qix__dir_h *h, int *err)
{
    *err = 0;
    /* A stat record made by a read and changed since is placed now, so the
     * directory that names it is written with it. */
    if (h->stat_changed && !kd::qix::place_stat(h, err)) return 0;
    if (h->dir_changed) {
        qix__imrec *rec = h->dir;
        // Deleted entries stay in the record as zero bytes until now. Squeezing moves the entries
        // behind them, so a cursor set before this call no longer points at its entry.
        if (h->dir_has_pads) {
            int start = kd::qix::dir_entries_offset(rec);
            if (start < 0 || !squeeze(rec, start, nullptr)) {
                *err = QIX_ERR_CORRUPT_DIR;
                qix__wt(QIX_WT_ERROR, *err, "(CVqix/dir/wd) remove_pads_from_dir failed\n");
                return 0;
            }
            h->dir_has_pads = 0;
        }
        // The stamp is put on before the check, so the check sees the same bytes that are written.
        stamp(rec->data, QIX_DIR_UPD_OP, QIX_DIR_UPDATE_TIME, h->dir_made);
        if ((qix__check_dir_flags & QIX_CHECK_ON_WRITE) && !qix__check_dir(h, 0, nullptr, err)) {
            if (*err != QIX_ERR_SUSPICIOUS_POSITION) return 0;
            *err = 0;
        }
        if (!qix__write_imrec(h->dir, err)) return 0;
        // The flag is cleared after a successful write, so a failed call leaves the directory
        // marked as changed. If the stat record fails further down, the directory counts as
        // written and stat_changed stays set.
        h->dir_changed = 0;
        h->written = 1;
    }
    if (h->stat_changed && h->stat != nullptr) {
        qix__imrec *rec = h->stat;
        if (h->stat_has_pads) {
            int start = kd::qix::stat_entries_offset(rec);
            // The stat record is passed as its own map holder because its header lists entry
            // offsets that have to follow each move. Directories have no such list and pass null.
            if (start < 0 || !squeeze(rec, start, rec)) {
                *err = QIX_ERR_CORRUPT_STAT;
                qix__wt(QIX_WT_ERROR, *err, "(CVqix/dir/wd) remove_pads_from_stat failed\n");
                return 0;
            }
            h->stat_has_pads = 0;
        }
        stamp(rec->data, QIX_STAT_UPD_OP, QIX_STAT_UPDATE_TIME, h->stat_made);
        if ((qix__check_stat_flags & QIX_CHECK_ON_WRITE) &&
            !qix__check_stat(rec->self_rx, rec, nullptr, err))
            return 0;
        if (!qix__write_imrec(h->stat, err)) return 0;
        h->stat_changed = 0;
    }
    return 1;
}

// Accepts a null handle and a null err. Changes that were not written with qix__write_dir are
// dropped, and the directory and stat records go together with the handle.
int qix__free_dir(qix__dir_h *h, int *err)
{
    if (err != nullptr) *err = 0;
    if (h == nullptr) return 1;
    qix__free_imrec(&h->dir, nullptr);
    qix__free_imrec(&h->stat, nullptr);
    kd::qix::release(kFreeTag, h);
    return 1;
}

// A bad record number on the fixed top slot is taken to mean that no top directory exists yet. If
// the file is open for update one is made in memory, and it reaches the file with a later
// qix__write_dir; otherwise the caller is told that the directory was not found. Other read errors
// are passed on unchanged.
int qix__read_superdir(qix__fh *fh, qix__dir_h **handle, int *err)
{
    if (qix__read_dir(fh, QIX_RX_TOP_DIR, handle, err)) return 1;
    if (*err != QIX_ERR_BAD_RX) return 0;
    if (!open_for_update(fh)) return fail(err, QIX_ERR_DIR_NOT_FOUND);
    // The parent number 0 is what ends the climb in qix__find_local_amap. Unlike other new
    // directories this one has its number set before qix__assign, since the top directory belongs
    // in a fixed slot.
    if (!qix__fabricate_dir(fh, 0, QIX_DIRF_OWN_AMAP, handle, err)) return 0;
    (*handle)->dir->self_rx = QIX_RX_TOP_DIR;
    if (!qix__assign((*handle)->dir, err)) {
        qix__free_dir(*handle, nullptr);
        *handle = nullptr;
        return 0;
    }
    return 1;
}

int qix__read_subdir(qix__dir_h *h, char *name, int insensitive, qix__dir_h **subdir,
                     tx_text_list **ambiguous, unsigned char **entry, int *err)
{
    *err = 0;
    *subdir = nullptr;
    // A temporary cursor does the search, so cursors the caller has on h stay where they are.
    qix__dir_rec c;
    qix__dir_rec_init(&c, h);
    int found = 0, ok;
    tx_text_list *names = nullptr;
    if (insensitive) {
        ok = qix__search_insens(&c, name, &names, err);
        found = ok;
    } else {
        ok = qix__search_int(&c, name, &found, err);
        if (ok && !found) ok = fail(err, QIX_ERR_NAME_NOT_FOUND);
    }
    // The list of candidates passes to the caller if it is wanted and is freed here if not. It is
    // filled when several names match without regard to case, and that search returns an error.
    if (ambiguous != nullptr)
        *ambiguous = names;
    else
        tx__free_text_list(&names);
    kd::qix::Namerec nr;
    if (ok && found) {
        if (!current(&c, &nr)) {
            ok = fail(err, QIX_ERR_CORRUPT_DIR);
        } else {
            if (entry != nullptr) *entry = c.cur;
            // The stored spelling replaces the caller's, so a search for "readme" can leave
            // "README" in name. The fold test demands equal lengths, so the buffer is large enough
            // and its terminator stays in place.
            if (insensitive && compare_name(name, nr) != 0)
                std::memcpy(name, nr.name, static_cast<size_t>(nr.name_len));
            // A name that exists but has no subdirectory number, or a number of 0, gives a
            // different error from a name that is missing.
            uint32_t rx = (c.kind & QIX_NR_SUBDIR) ? get_be32(nr.subdir) : 0;
            if (rx == 0)
                ok = fail(err, QIX_ERR_DIR_NOT_FOUND);
            else
                ok = qix__read_dir(h->dir->fh, static_cast<int>(rx), subdir, err);
        }
    }
    qix__dir_rec_term(&c);
    return ok;
}

// Returns 1 both with and without a match. With a match the cursor stands on the namerec; without
// one it is rewound, so callers must look at the cursor and not at the result.
int qix__find_subdir_by_rx(qix__dir_rec *c, int rx, int *err)
{
    *err = 0;
    if (!qix__dir_rec_rewind(c, err)) return 0;
    while (qix__dir_rec_next_namerec(c, err)) {
        kd::qix::Namerec nr;
        if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
        if ((c->kind & QIX_NR_SUBDIR) && get_be32(nr.subdir) == static_cast<uint32_t>(rx)) return 1;
    }
    // The walk above stops in the same way at the end and on an error, and *err alone tells which
    // it was.
    if (*err != 0) return 0;
    return qix__dir_rec_rewind(c, err);
}

/* ---- Local archive map ---- */

int qix__find_local_amap(qix__dir_h *h, qix__dir_h **holder, int *err)
{
    *err = 0;
    *holder = nullptr;
    // Here the holder is h itself and must not be freed separately. A holder found among the
    // ancestors is a new handle that the caller has to free, so callers compare it with h first.
    if (h->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP) {
        *holder = h;
        return 1;
    }
    qix__dir_h *at = h;
    for (int i = 0; i < kMaxAncestors; ++i) {
        // The parent number is read before the handle is freed, because it lives in that handle's
        // record. h belongs to the caller and is not freed.
        uint32_t parent = get_be32(at->dir->data + QIX_DIR_PARENT_RX);
        if (at != h) qix__free_dir(at, nullptr);
        // Parent 0 means that the top was reached without finding a map. qix__add_amx_to_dir
        // treats this as an empty map and not as a failure.
        if (parent == 0) return fail(err, QIX_ERR_NO_LAMAP);
        if (!qix__read_dir(h->dir->fh, static_cast<int>(parent), &at, err)) return 0;
        if (at->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP) {
            *holder = at;
            return 1;
        }
    }
    qix__free_dir(at, nullptr);
    *err = QIX_ERR_NESTED_TOO_DEEP;
    qix__wt(QIX_WT_ERROR, *err, "(qix__find_local_amap) more than %d ancestors without a map\n",
            kMaxAncestors);
    return 0;
}

// An absent amx is not an error: the result is 1 and *lamx stays -1. Ancestors are not searched,
// so a directory without its own map gives an error.
int qix__amx_in_amap(qix__dir_h *h, uint32_t amx, int *lamx, int *err)
{
    *err = 0;
    *lamx = -1;
    if (!(h->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP)) return fail(err, QIX_ERR_NO_LAMAP);
    int n = own_slots(h);
    if (n < 0) return fail(err, QIX_ERR_CORRUPT_DIR);
    for (int i = 0; i < n; ++i)
        if (get_be32(h->dir->data + QIX_DIR_AMAP + 4 * i) == amx) {
            *lamx = i;
            break;
        }
    return 1;
}

// Searches the nearest map first, whether it is this directory's own or an ancestor's, and changes
// nothing when amx is there. Otherwise the value is added to this directory's own map, which is
// first made as a copy of the ancestor's if there is none. The ancestor itself is not changed.
int qix__add_amx_to_dir(qix__dir_h *h, uint32_t amx, int lowest, int *lamx, int *err)
{
    *err = 0;
    *lamx = -1;
    qix__dir_h *holder = nullptr;
    if (!qix__find_local_amap(h, &holder, err)) {
        if (*err != QIX_ERR_NO_LAMAP) return 0;
        *err = 0;
    }
    int own = own_slots(h);
    int held = holder != nullptr ? own_slots(holder) : 0;
    if (own < 0 || held < 0 || lowest < 0) {
        if (holder != h) qix__free_dir(holder, nullptr);
        return fail(err, QIX_ERR_CORRUPT_DIR);
    }
    // Matches below lowest are ignored, so the same amx may end up in a second slot higher up.
    for (int i = lowest; i < held; ++i)
        if (get_be32(holder->dir->data + QIX_DIR_AMAP + 4 * i) == amx) {
            if (holder != h) qix__free_dir(holder, nullptr);
            *lamx = i;
            return 1;
        }
    // The new slot follows the existing ones unless lowest asks for more. With 3 slots held and
    // lowest 0 it is slot 3. With lowest 5 it is slot 5: the map grows by 12 bytes, slots 3 and 4
    // are marked free and the count becomes 6.
    int slot = std::max(lowest, held);
    if (slot >= QIX_PACKED_LIMIT) {
        if (holder != h) qix__free_dir(holder, nullptr);
        return fail(err, QIX_ERR_LAMAP_INDEX);
    }
    int ok;
    if (holder == h) {
        ok = qix__shift_contents(&h->dir, h->dir->data + QIX_DIR_AMAP + 4 * own,
                                 4 * (slot + 1 - own), err);
        if (ok)
            for (int i = own; i < slot; ++i)
                put_be32(h->dir->data + QIX_DIR_AMAP + 4 * i, QIX_AMX_FREE);
    } else {
        /* Slots a directory without its own map may carry are dropped. */
        ok = qix__shift_contents(&h->dir, h->dir->data + QIX_DIR_AMAP, 4 * (slot + 1 - own), err);
        if (ok) {
            // Inherited slots keep their positions, so an index taken from the ancestor's map
            // means the same amx in the new one.
            for (int i = 0; i < slot; ++i)
                put_be32(h->dir->data + QIX_DIR_AMAP + 4 * i,
                         i < held ? get_be32(holder->dir->data + QIX_DIR_AMAP + 4 * i)
                                  : QIX_AMX_FREE);
        }
        // The ancestor had to stay loaded until its slots were copied. With no map anywhere holder
        // is null, which qix__free_dir accepts.
        qix__free_dir(holder, nullptr);
    }
    if (!ok) return 0;
    put_be32(h->dir->data + QIX_DIR_AMAP + 4 * slot, amx);
    put_be32(h->dir->data + QIX_DIR_N_AMX, static_cast<uint32_t>(slot + 1));
    h->dir->data[QIX_DIR_FLAGS] |= QIX_DIRF_OWN_AMAP;
    h->dir_changed = 1;
    *lamx = slot;
    return 1;
}

/* ---- Searching ---- */

int qix__search_int(qix__dir_rec *c, const char *name, int *found, int *err)
{
    *err = 0;
    *found = 0;
    ++qix__se_calls;
    // A kind changed in memory belongs to the current entry, so it is written back before the
    // cursor moves away.
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    const size_t name_len = std::strlen(name);
    // A browsed path searches the same large directories again and again
    // (the index daemon looks up every level of every name): a record kept
    // unchanged is searched through its sorted names.
    if (c->cur == nullptr && !c->m_dir_h->dir_changed) {
        // A null result is not taken as proof that the name is absent. The walk below decides that
        // and also finds the place for inserting.
        if (unsigned char *hit =
                kd::qix::kept_name_entry(c->m_dir_h->dir, c->first, c->end, name, name_len)) {
            ++qix__se_from_bod;
            qix__dir_rec_load_rec(c, hit);
            *found = 1;
            return 1;
        }
    }
    kd::qix::NameRef ref;
    bool is_nr = false;
    unsigned char *p = nullptr;
    bool from_bod = true;
    // With a current entry the search can start there instead of at the beginning. From "foo", a
    // search for "goo" continues behind "foo", while one for "bar" starts over. This pays off for
    // callers that look up names in ascending order.
    if (c->cur != nullptr) {
        ++qix__se_given;
        p = c->cur;
        // The cursor may stand on an entry that is not a namerec, so the first namerec from there
        // on is used for the comparison. If there is none, the search starts over from the
        // beginning.
        for (; p < c->end; p += ref.frame.count) {
            if (!walk_name(p, c->end, &ref, &is_nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
            if (is_nr) break;
        }
        if (p > c->end) return fail(err, QIX_ERR_CORRUPT_DIR);
        if (p == c->end) {
            ++qix__se_eod;
        } else {
            int r = compare_name(name, name_len, ref);
            if (r == 0) {
                ++qix__se_found;
                qix__dir_rec_load_rec(c, p);
                *found = 1;
                return 1;
            }
            if (r < 0) {
                ++qix__se_earlier;
            } else {
                from_bod = false;
                p += ref.frame.count;
            }
        }
    }
    if (from_bod) {
        ++qix__se_from_bod;
        p = c->first;
    }
    // Just past the last namerec known to sort before name. When a larger name turns up, the
    // cursor is left here with *found 0 and a result of 1, and qix__add_name and qix__add_subdir
    // insert at that place.
    unsigned char *insert = p;
    int compared = 0;
    for (; p < c->end; p += ref.frame.count) {
        if (!walk_name(p, c->end, &ref, &is_nr)) {
            (from_bod ? qix__se_nrcomp_bod : qix__se_nrcomp_part) += compared;
            return fail(err, QIX_ERR_CORRUPT_DIR);
        }
        if (!is_nr) continue;
        ++compared;
        int r = compare_name(name, name_len, ref);
        if (r == 0) {
            (from_bod ? qix__se_nrcomp_bod : qix__se_nrcomp_part) += compared;
            qix__dir_rec_load_rec(c, p);
            *found = 1;
            return 1;
        }
        // Names are in ascending order, so the first larger one proves that name is absent and the
        // rest need not be read.
        if (r < 0) {
            (from_bod ? qix__se_nrcomp_bod : qix__se_nrcomp_part) += compared;
            qix__dir_rec_load_rec(c, insert);
            return 1;
        }
        insert = p + ref.frame.count;
    }
    (from_bod ? qix__se_nrcomp_bod : qix__se_nrcomp_part) += compared;
    // The walk must land exactly on the end. Going past it means that the last count was wrong.
    if (p != c->end) return fail(err, QIX_ERR_CORRUPT_DIR);
    qix__dir_rec_load_rec(c, c->end);
    return 1;
}

int qix__search_insens(qix__dir_rec *c, const char *name, tx_text_list **ambiguous, int *err)
{
    *err = 0;
    int found = 0;
    // The exact spelling wins, even when other names differ from it in case alone. Folding is
    // tried after that, and just for files whose header says that names are insensitive.
    if (!qix__dir_rec_rewind(c, err) || !qix__search_int(c, name, &found, err)) return 0;
    if (found) return 1;
    qix__fh *fh = c->m_dir_h->dir->fh;
    if (kd::qix::hdr_byte(fh, QIX_HDR_NAMETYPE) != QIX_NAMETYPE_INSENSITIVE)
        return fail(err, QIX_ERR_NAME_NOT_FOUND);
    if (!qix__dir_rec_rewind(c, err)) return 0;
    unsigned char *match = nullptr;
    kd::qix::Frame f;
    kd::qix::Namerec nr, first;
    bool is_nr = false, ambiguous_found = false;
    // This walk cannot stop early: the order is by byte value, so "README" and "readme" may be far
    // apart with other names between them.
    unsigned char *p = c->first;
    for (; p < c->end; p += f.count) {
        if (!walk_entry(p, c->end, &f, &nr, &is_nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
        if (!is_nr || !ascii_equal_folded(name, nr.name, nr.name_len)) continue;
        if (match == nullptr) {
            match = p;
            first = nr;
            continue;
        }
        int terr = 0;
        // The first match is listed when a second one turns up, so a single match leaves the list
        // alone. With "README" and "readme" both are added at the second, and a third would be
        // added by itself.
        if (!ambiguous_found) {
            std::string s(reinterpret_cast<char *>(first.name),
                          static_cast<size_t>(first.name_len));
            if (!tx__add_to_text_list(ambiguous, s.c_str(), 0, &terr))
                return fail(err, QIX_ERR_NO_MEMORY);
            ambiguous_found = true;
        }
        std::string s(reinterpret_cast<char *>(nr.name), static_cast<size_t>(nr.name_len));
        if (!tx__add_to_text_list(ambiguous, s.c_str(), 0, &terr))
            return fail(err, QIX_ERR_NO_MEMORY);
    }
    if (ambiguous_found) {
        // The cursor is taken off the candidates, so an ambiguous search does not leave it on an
        // arbitrary one.
        qix__dir_rec_rewind(c, nullptr);
        return fail(err, QIX_ERR_AMBIGUOUS_NAME);
    }
    if (match == nullptr) return fail(err, QIX_ERR_NAME_NOT_FOUND);
    qix__dir_rec_load_rec(c, match);
    return 1;
}

/* ---- Namerec fields ---- */

unsigned char *qix__stat(const qix__dir_rec *c)
{
    // As with the accessors below, the pointer shows where the field stands or would stand.
    // Callers have to test the flag in the kind before reading it, and must not keep it across a
    // shift.
    kd::qix::Namerec nr;
    return current(c, &nr) ? nr.somx : nullptr;
}

unsigned char *qix__error_text(const qix__dir_rec *c)
{
    kd::qix::Namerec nr;
    return current(c, &nr) ? nr.erec : nullptr;
}

unsigned char *qix__aref(const qix__dir_rec *c)
{
    kd::qix::Namerec nr;
    return current(c, &nr) ? nr.aref : nullptr;
}

unsigned char *qix__isdir(const qix__dir_rec *c)
{
    // The isdir bits follow the count field and the n bytes of aref bits, so with a one-byte count
    // and n of 2 they start 3 bytes past nr.aref. The place is given even if QIX_NR_ISDIR is not
    // set; without an aref table there is no place, and the result is null.
    kd::qix::Namerec nr;
    return current(c, &nr) && (c->kind & QIX_NR_AREF) ? nr.aref + nr.aref_count_size + nr.n
                                                      : nullptr;
}

const char *qix__error_string(const unsigned char *entry)
{
    // Just the entry's start is known here, so its own count gives the limit for the rest. Null
    // stands both for an entry without text and for one that cannot be read.
    uint32_t count = 0, lamx = 0;
    int k = qix__get_packed(entry, entry + 3, &count);
    if (k == 0 || count < 3) return nullptr;
    const unsigned char *content_end = entry + count - k;
    int n = qix__get_packed(entry + k, content_end, &lamx);
    const unsigned char *t = entry + k + n;
    return n != 0 && t < content_end ? reinterpret_cast<const char *>(t) : nullptr;
}

/* ---- Adding ---- */

int qix__req_namerec_bytes(int flags, const char *name, int lamx, uint32_t somx, int *bytes)
{
    // The two extra bytes are the kind and the name's terminator. For "foo" with a subdirectory
    // field the content is 3 + 2 + 4 = 9 bytes, and count_for adds the framing. The sizes here
    // must match what qix__add_namerec writes, field by field.
    int content = static_cast<int>(std::strlen(name)) + 2;
    if (flags & QIX_NR_SUBDIR) content += 4;
    if (flags & QIX_NR_STAT) content += somx >= QIX_PACKED_LIMIT ? 4 : qix__packed_size(somx);
    if (flags & QIX_NR_ERROR) content += 4;
    if (flags & QIX_NR_AREF) {
        // One bit per archive index: 0 to 7 need one byte, 9 needs 9 / 8 + 1 = 2. With -1 the
        // table is empty, but its count field is still there.
        int n = lamx == -1 ? 0 : lamx / 8 + 1;
        content += qix__packed_size(static_cast<uint32_t>(n)) + n;
        if (flags & QIX_NR_ISDIR) content += n;
    }
    *bytes = kd::qix::count_for(content);
    return 1;
}

int qix__add_namerec(qix__dir_rec *c, int flags, const char *name, int subdir_rx, int lamx,
                     uint32_t somx, int *err)
{
    *err = 0;
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    int count = 0;
    // The limit keeps the length of the bit table packable: the highest index allowed gives a
    // table of QIX_PACKED_LIMIT - 1 bytes.
    if (lamx < -1 || lamx >= 8 * (QIX_PACKED_LIMIT - 1)) return fail(err, QIX_ERR_LAMAP_INDEX);
    if (std::strlen(name) >= QIX_PACKED_LIMIT / 2) return fail(err, QIX_ERR_CORRUPT_DIR);
    qix__req_namerec_bytes(flags, name, lamx, somx, &count);
    if (count >= QIX_PACKED_LIMIT) return fail(err, QIX_ERR_CORRUPT_DIR);
    // A null cursor means before the first entry, so the new name goes to the front. Otherwise it
    // goes in at the cursor, and the caller must have searched first to keep the names in order.
    if (c->cur == nullptr) c->cur = c->first;
    if (!qix__dir_rec_shift(c, count, err)) return 0;
    // Taken after the shift, because making room can move the record.
    unsigned char *p = c->cur;
    kd::qix::put_frame(p, count);
    p = c->cur + qix__packed_size(static_cast<uint32_t>(count));
    *p++ = static_cast<unsigned char>(flags);
    size_t len = std::strlen(name) + 1;
    std::memcpy(p, name, len);
    p += len;
    if (flags & QIX_NR_SUBDIR) {
        put_be32(p, static_cast<uint32_t>(subdir_rx));
        c->scratch = subdir_rx;
        p += 4;
    }
    if (flags & QIX_NR_STAT) {
        if (somx >= QIX_PACKED_LIMIT) {
            put_be32(p, somx);
            p += 4;
        } else {
            p += qix__put_packed(p, somx);
        }
    }
    if (flags & QIX_NR_ERROR) p += 4; /* zero until an error record is made */
    if (flags & QIX_NR_AREF) {
        int n = lamx == -1 ? 0 : lamx / 8 + 1;
        p += qix__put_packed(p, static_cast<uint32_t>(n));
        if (lamx != -1) kd::qix::set_bit(p, lamx);
        p += n;
        // The isdir table has no count of its own and shares the n of the aref table. Its bit is
        // set just when the name is being added as a directory.
        if ((flags & QIX_NR_ISDIR) && lamx != -1) {
            if (flags & QIX_NR_SUBDIR) kd::qix::set_bit(p, lamx);
            p += n;
        }
    }
    // The kind byte was written directly, so nothing is pending. The reload makes the working
    // fields describe the new entry and not the one that stood here before.
    c->kind_changed = 0;
    qix__dir_rec_load_rec(c, c->cur);
    c->m_dir_h->dir_changed = 1;
    return 1;
}

int qix__add_name(qix__dir_rec *c, const char *name, int lamx, const qix__stat_data *stat, int *err)
{
    *err = 0;
    int found = 0;
    if (!qix__search_int(c, name, &found, err)) return 0;
    if (found) {
        // A name that already has a subdirectory may now appear as a plain file in archive lamx.
        // Asking for the isdir table without its bit records that: with aref {0} and lamx 1 the
        // result is aref {0,1} and isdir {0}. Without an index and without a subdirectory there is
        // nothing to record.
        if (!(lamx == -1 && !(c->kind & QIX_NR_SUBDIR)) &&
            !qix__update_namerec_tables(c, lamx,
                                        (c->kind & QIX_NR_SUBDIR) ? QIX_UNT_ISDIR_TABLE : 0, err))
            return 0;
        if (!add_stat_to_existing(c, lamx, stat, err)) return 0;
    } else {
        int flags = 0;
        uint32_t somx = 0;
        // The stat entry comes before the namerec because the namerec stores its index, and the
        // size of that index decides the length and the wide flag.
        if (lamx != -1) {
            flags = QIX_NR_AREF;
            if (stat != nullptr) {
                if (!qix__add_stat_entry(c->m_dir_h, lamx, stat, &somx, err)) return 0;
                flags |= QIX_NR_STAT | (somx >= QIX_PACKED_LIMIT ? QIX_NR_SOMX_WIDE : 0);
            }
        }
        if (!qix__add_namerec(c, flags, name, 0, lamx, somx, err)) return 0;
    }
    c->kind_changed = 1;
    return 1;
}

int qix__add_subdir(qix__dir_rec *c, const char *name, int lamx, const qix__stat_data *stat,
                    qix__dir_h **subdir, int *err)
{
    *err = 0;
    *subdir = nullptr;
    int found = 0;
    if (!qix__search_int(c, name, &found, err)) return 0;
    int mode = QIX_UNT_ISDIR_BIT;
    kd::qix::Namerec nr;
    if (found) {
        if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
        // The name was known as a plain file until now. If other archives hold it as a file, a
        // table is needed to tell them apart: with aref {0} and lamx 1 the outcome is aref {0,1}
        // and isdir {1}. The aref bits must be tested before the field is inserted, since that
        // makes nr stale.
        if (!(c->kind & QIX_NR_SUBDIR)) {
            if ((c->kind & QIX_NR_AREF) &&
                (lamx == -1 || lamx / 8 >= nr.n || !kd::qix::bit(nr.aref_bits, lamx)))
                mode = QIX_UNT_ISDIR_BIT | QIX_UNT_ISDIR_TABLE;
            if (!insert_word(c, nr.name + nr.name_len + 1, QIX_NR_SUBDIR, err)) return 0;
        }
        if (!add_stat_to_existing(c, lamx, stat, err)) return 0;
    } else {
        int flags = QIX_NR_SUBDIR;
        uint32_t somx = 0;
        if (lamx != -1) {
            flags |= QIX_NR_AREF;
            if (stat != nullptr) {
                if (!qix__add_stat_entry(c->m_dir_h, lamx, stat, &somx, err)) return 0;
                flags |= QIX_NR_STAT | (somx >= QIX_PACKED_LIMIT ? QIX_NR_SOMX_WIDE : 0);
            }
        }
        if (!qix__add_namerec(c, flags, name, 0, lamx, somx, err)) return 0;
    }
    // The entry was rebuilt or shifted above, so its layout is worked out again before the
    // subdirectory field is used.
    if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
    uint32_t rx = get_be32(nr.subdir);
    qix__dir_h *h = c->m_dir_h;
    if (rx != 0) {
        if (!qix__read_dir(h->dir->fh, static_cast<int>(rx), subdir, err)) return 0;
    } else {
        // A number of 0 is found in a field just inserted and in a namerec just added. The new
        // directory gets an empty map of its own and this directory as its parent, and it needs
        // its number before that can be stored in the namerec.
        if (!qix__fabricate_dir(h->dir->fh, h->dir->self_rx, QIX_DIRF_OWN_AMAP, subdir, err))
            return 0;
        if (!qix__assign((*subdir)->dir, err)) {
            qix__free_dir(*subdir, nullptr);
            *subdir = nullptr;
            return 0;
        }
        put_be32(nr.subdir, static_cast<uint32_t>((*subdir)->dir->self_rx));
    }
    c->scratch = (*subdir)->dir->self_rx;
    // A new namerec got its tables when it was added, so this is for existing names. It comes
    // after the subdirectory number is stored, because growing the tables can move the field that
    // nr points to. On failure the opened subdirectory is freed and not handed out.
    if (found && !(lamx == -1 && mode == QIX_UNT_ISDIR_BIT) &&
        !qix__update_namerec_tables(c, lamx, mode, err)) {
        qix__free_dir(*subdir, nullptr);
        *subdir = nullptr;
        return 0;
    }
    c->kind_changed = 1;
    return 1;
}

int qix__update_namerec_tables(qix__dir_rec *c, int lamx, int mode, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
    if (lamx < -1 || lamx >= 8 * (QIX_PACKED_LIMIT - 1)) return fail(err, QIX_ERR_LAMAP_INDEX);
    bool has_aref = c->kind & QIX_NR_AREF;
    bool has_isdir = has_aref && (c->kind & QIX_NR_ISDIR);
    // The isdir table is made when the mode asks for it and kept once it exists. The bit in the
    // mode has no effect without a table.
    bool want_isdir = has_isdir || (mode & QIX_UNT_ISDIR_TABLE);
    bool set_isdir = want_isdir && (mode & QIX_UNT_ISDIR_BIT);
    int n = has_aref ? nr.n : 0;
    int n2 = lamx == -1 ? n : std::max(n, lamx / 8 + 1);
    // With a one-byte count, an aref table of 1 byte and no isdir table, the old length is 2.
    // Adding lamx 9 with an isdir table needs n2 of 2, so the new length is 1 + 2 * 2 = 5 and the
    // entry grows by 3. The tables do not shrink here.
    int old_len = has_aref ? nr.aref_count_size + n * (has_isdir ? 2 : 1) : 0;
    int new_len = qix__packed_size(static_cast<uint32_t>(n2)) + n2 * (want_isdir ? 2 : 1);

    /* The new tables, built aside and put in place of the old ones. */
    size_t bytes = static_cast<size_t>(new_len);
    // Building in place would not work, since a longer aref table pushes the isdir bits along.
    // Most of the time the stack buffer should do; above 1024 bytes the heap is used.
    unsigned char *t = nullptr;
    unsigned char small[1024];
    if (bytes > sizeof small) {
        t = static_cast<unsigned char *>(kd::qix::alloc(kTablesTag, bytes));
        if (t == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    } else {
        t = small;
    }
    std::memset(t, 0, bytes);
    int cs = qix__put_packed(t, static_cast<uint32_t>(n2));
    unsigned char *aref = t + cs, *isdir = aref + n2;
    if (has_aref) std::memcpy(aref, nr.aref_bits, static_cast<size_t>(n));
    // An existing isdir table is carried over. A new one asked for without the bit starts as a
    // copy of aref, because the name was a directory in all archives so far. A new one asked for
    // with the bit starts empty, because it was a file in them.
    if (has_isdir)
        std::memcpy(isdir, nr.isdir_bits, static_cast<size_t>(n));
    else if (want_isdir && has_aref && !set_isdir)
        std::memcpy(isdir, nr.aref_bits, static_cast<size_t>(n));
    if (lamx != -1) {
        kd::qix::set_bit(aref, lamx);
        if (set_isdir) kd::qix::set_bit(isdir, lamx);
    }
    int ok = 1;
    // The gap opens at the end of the old tables, and the shift updates at if the record moves, so
    // at - old_len is the start of the tables either way. If there were none, nr.aref is the place
    // where they go.
    unsigned char *at = nr.aref + old_len;
    if (new_len != old_len) ok = qix__dir_rec_shift_at(c, &at, new_len - old_len, err);
    if (ok) {
        std::memcpy(at - old_len, t, bytes);
        c->kind =
            static_cast<unsigned char>(c->kind | QIX_NR_AREF | (want_isdir ? QIX_NR_ISDIR : 0));
        c->kind_changed = 1;
    }
    if (t != small) kd::qix::release(kTablesTag, t);
    return ok;
}

int qix__add_pos(qix__dir_rec *c, const qix__pos_rec *pos, int *err)
{
    *err = 0;
    // These checks come before any change, so a bad position leaves the directory as it was. They
    // also keep both indexes within what the packed form can hold.
    if (pos->n_bytes < 0 || pos->n_bytes > QIX_POS_MAX || pos->lamx < 0 || pos->ilx < 0 ||
        pos->lamx >= QIX_PACKED_LIMIT || pos->ilx >= QIX_PACKED_LIMIT)
        return fail(err, QIX_ERR_BAD_POSITION);
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    uint32_t lamx = static_cast<uint32_t>(pos->lamx), ilx = static_cast<uint32_t>(pos->ilx);
    int count = pos->n_bytes + qix__packed_size(lamx) + qix__packed_size(ilx) + 3;
    kd::qix::Frame f;
    unsigned char *p = c->cur;
    // Positions follow their namerec. From a namerec the walk starts behind it, from a position it
    // starts right there, and with no current entry it starts at the first one.
    if (p == nullptr) {
        p = c->first;
    } else if (p < c->end) {
        if (!kd::qix::frame_at(p, c->end, &f)) return fail(err, QIX_ERR_CORRUPT_DIR);
        if (p[f.k] < QIX_KIND_POSITION) p += f.count;
    } else if (p > c->end) {
        return fail(err, QIX_ERR_CORRUPT_DIR);
    }
    while (p < c->end) {
        if (!kd::qix::frame_at(p, c->end, &f)) return fail(err, QIX_ERR_CORRUPT_DIR);
        if ((p[f.k] & QIX_KIND_TYPE_MASK) != QIX_KIND_POSITION) break;
        qix__dir_rec_load_rec(c, p);
        qix__pos_rec old;
        // An older position with the same lamx and ilx is deleted, so the new one replaces it and
        // does not stand beside it. p is then taken from the cursor without a step, since the old
        // entry's count no longer applies.
        if (qix__dir_rec_pos_get(c, &old) && old.lamx == pos->lamx && old.ilx == pos->ilx) {
            if (!qix__dir_rec_delete(c, err)) return 0;
            p = c->cur;
            continue;
        }
        p += f.count;
    }
    // The new position goes to the end of the run, in front of the next entry of another kind.
    qix__dir_rec_load_rec(c, p);
    if (!qix__dir_rec_shift(c, count, err)) return 0;
    unsigned char *e = c->cur;
    kd::qix::put_frame(e, count);
    unsigned char *q = e + qix__packed_size(static_cast<uint32_t>(count));
    *q++ = QIX_KIND_POSITION;
    q += qix__put_packed(q, lamx);
    q += qix__put_packed(q, ilx);
    std::memcpy(q, pos->bytes, static_cast<size_t>(pos->n_bytes));
    c->kind_changed = 0;
    qix__dir_rec_load_rec(c, e);
    c->m_dir_h->dir_changed = 1;
    return 1;
}

/* ---- Error texts ---- */

int qix__add_error_text(qix__dir_rec *c, int lamx, const char *text, int *err)
{
    *err = 0;
    kd::qix::Namerec nr;
    if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
    if (lamx < 0 || lamx >= QIX_PACKED_LIMIT) return fail(err, QIX_ERR_LAMAP_INDEX);
    // The name has no error field yet, so one holding zero is inserted. The shift makes nr stale,
    // hence the second call of current().
    if (!(c->kind & QIX_NR_ERROR)) {
        if (!insert_word(c, nr.erec, QIX_NR_ERROR, err)) return 0;
        if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
    }
    qix__fh *fh = c->m_dir_h->dir->fh;
    uint32_t erec = get_be32(nr.erec);
    qix__imrec *rec = nullptr;
    if (!error_record(fh, erec, &rec, err)) return 0;
    if (erec == 0) {
        put_be32(nr.erec, static_cast<uint32_t>(rec->self_rx));
        c->kind_changed = 1;
    }
    // Follows the last text still in the record, so that a repeated text can be left out. It is
    // kept as an offset, because deleting an entry can move the record.
    const char *last_text = nullptr;
    int last_text_off = -1;
    unsigned char *p = rec->data;
    int ok = 1;
    while (p < rec->data + rec->used_len) {
        // A zero byte ends the entries. The record is cut off here so that the new entry follows
        // the last real one directly.
        if (*p == 0) {
            rec->used_len = static_cast<int>(p - rec->data);
            break;
        }
        ErrorEntry e;
        if (!error_entry_at(p, rec->data + rec->used_len, &e)) {
            ok = fail(err, QIX_ERR_CORRUPT_DIR);
            break;
        }
        // An earlier text for the same index is replaced. The delete sets p to the entry that
        // follows, so there is no step forward.
        if (e.lamx == static_cast<uint32_t>(lamx)) {
            if (!(ok = qix__delete_error_text(&rec, &p, err))) break;
            continue;
        }
        if (e.text != nullptr)
            last_text_off =
                static_cast<int>(reinterpret_cast<const unsigned char *>(e.text) - rec->data);
        p += e.f.count;
    }
    if (ok) {
        if (last_text_off >= 0)
            last_text = reinterpret_cast<const char *>(rec->data + last_text_off);
        // If index 0 has "bad" and index 1 gets "bad" as well, the second entry is stored without
        // text and takes it from the first when read.
        bool same = last_text != nullptr && std::strcmp(last_text, text) == 0;
        // The error record is written at once, while the change to the namerec waits for
        // qix__write_dir.
        ok = append_error_entry(&rec, static_cast<uint32_t>(lamx), same ? nullptr : text, err) &&
             qix__write_imrec(rec, err);
    }
    qix__free_imrec(&rec, nullptr);
    return ok;
}

int qix__delete_error_text(qix__imrec **record, unsigned char **entry, int *err)
{
    *err = 0;
    // Both arguments are updated: the record may be replaced by the shift, and *entry ends up on
    // the entry after the deleted one or at the end of the data.
    qix__imrec *rec = *record;
    unsigned char *end = rec->data + rec->used_len;
    unsigned char *p = *entry;
    if (p < rec->data || p >= end) return fail(err, QIX_ERR_ENTRY_OUTSIDE);
    ErrorEntry e, next;
    if (!error_entry_at(p, end, &e)) return fail(err, QIX_ERR_CORRUPT_DIR);
    int64_t off = p - rec->data;
    std::string moved;
    bool carry = false;
    // A following entry without text relies on this one for it, so the text is handed on. With (0,
    // "bad") and (1, none), deleting the first leaves (1, "bad"). Entries without text further on
    // then take it from there. The copy is needed because the shift removes the original bytes.
    if (e.text != nullptr && p + e.f.count < end && error_entry_at(p + e.f.count, end, &next) &&
        next.text == nullptr) {
        moved = e.text;
        carry = true;
    }
    if (!qix__shift_contents(record, p, -e.f.count, err)) return 0;
    if (carry) {
        /* The next entry stands here now: rebuild it with the text. */
        rec = *record;
        unsigned char *q = rec->data + off;
        int content = qix__packed_size(next.lamx) + static_cast<int>(moved.size()) + 1;
        int count = kd::qix::count_for(content);
        // The entry grows by the difference between the two counts, and then its framing, index
        // and text are all written anew.
        if (!qix__shift_contents(record, q, count - next.f.count, err)) return 0;
        q = (*record)->data + off;
        kd::qix::put_frame(q, count);
        int k = qix__count_field_size(content);
        int n = qix__put_packed(q + k, next.lamx);
        std::memcpy(q + k + n, moved.c_str(), moved.size() + 1);
    }
    *entry = (*record)->data + off;
    return 1;
}

int qix__read_error_text(qix__dir_rec *c, qix__imrec *cached, int lamx, char *buffer, int size,
                         int *err)
{
    *err = 0;
    // The text comes either from the current name of c or from an error record the caller already
    // has. A cached record stays the caller's and is not freed here.
    assert((c && !cached) || (!c && cached));
    if (size > 0) buffer[0] = '\0';
    qix__imrec *rec = cached;
    if (rec == nullptr) {
        kd::qix::Namerec nr;
        if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
        // A name without an error record is no failure: the result is 1 and the buffer is empty.
        // The same holds when the record has no entry for lamx.
        if (!(c->kind & QIX_NR_ERROR)) return 1;
        uint32_t erec = get_be32(nr.erec);
        if (erec == 0) return 1;
        if (!qix__read_imrec(c->m_dir_h->dir->fh, QIX_RT_ERROR, static_cast<int>(erec), &rec, err))
            return 0;
    } else if (rec->rectype != QIX_RT_ERROR) {
        return fail(err, QIX_ERR_REC_TYPE);
    }
    const char *seen = nullptr;
    unsigned char *p = rec->data, *end = rec->data + rec->used_len;
    int ok = 1;
    while (p < end && *p != 0) {
        ErrorEntry e;
        if (!error_entry_at(p, end, &e)) {
            ok = fail(err, QIX_ERR_CORRUPT_DIR);
            break;
        }
        // This comes before the index test, so an entry's own text is preferred and an entry
        // without one uses the last text before it.
        if (e.text != nullptr) seen = e.text;
        if (e.lamx == static_cast<uint32_t>(lamx)) {
            if (seen != nullptr && size > 0) {
                // Text longer than the buffer is cut to size - 1 characters. The copy has to
                // happen before the record is freed, since seen points into it.
                std::strncpy(buffer, seen, static_cast<size_t>(size - 1));
                buffer[size - 1] = '\0';
            }
            break;
        }
        p += e.f.count;
    }
    if (rec != cached) qix__free_imrec(&rec, nullptr);
    return ok;
}

/* ---- Deleting ---- */

int qix__delete_entry(qix__dir_rec *c, int *err)
{
    *err = 0;
    // A pending kind is written first, so that the entry agrees with the working flags that decide
    // which records to release.
    if (c->kind_changed && !qix__dir_rec_update(c, err)) return 0;
    kd::qix::Frame f;
    if (c->cur == nullptr || c->cur >= c->end || !kd::qix::frame_at(c->cur, c->end, &f))
        return fail(err, QIX_ERR_CORRUPT_DIR);
    qix__fh *fh = c->m_dir_h->dir->fh;
    if (c->kind < QIX_KIND_POSITION) {
        kd::qix::Namerec nr;
        if (!current(c, &nr)) return fail(err, QIX_ERR_CORRUPT_DIR);
        if (c->kind & QIX_NR_SUBDIR) {
            uint32_t rx = get_be32(nr.subdir);
            if (!release_referenced(fh, rx, QIX_RT_DIRECTORY, "subdir", err)) return 0;
            // The number is cleared as soon as its record is released. If releasing the error
            // record then fails, the entry stays, but a second attempt does not release the
            // subdirectory again.
            if (rx != 0) put_be32(nr.subdir, 0);
        }
        if (c->kind & QIX_NR_ERROR) {
            uint32_t rx = get_be32(nr.erec);
            if (!release_referenced(fh, rx, QIX_RT_ERROR, "error", err)) return 0;
            if (rx != 0) put_be32(nr.erec, 0);
        }
    }
    // The entry is blanked rather than cut out, so the other entries keep their places and
    // pointers to them stay good. qix__write_dir removes the pads later.
    std::memset(c->cur, 0, static_cast<size_t>(f.count));
    c->m_dir_h->dir_has_pads = 1;
    c->m_dir_h->dir_changed = 1;
    // Nothing may be pending on a blanked entry, or a later update would write a kind byte into
    // the pads. The length is kept in pending_step because it can no longer be read from the
    // entry.
    c->kind_changed = 0;
    c->pending_step = f.count;
    return 1;
}
