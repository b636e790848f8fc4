/* Removal of the index data of removed and incompletely imported backup
 * sections: a walk of the directory tree that renumbers every local archive
 * map to the sections that stay and drops what only the others used. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

using kd::qix::get_be32;
using kd::qix::put_be32;

// Walks the directory tree depth first, rewriting each directory so that it refers only to
// sections that stay. enter() loads a directory and works out a translation from old to new lamx,
// pass1 applies it to the entries, and pass2 descends into subdirectories and then deletes names
// and directories left without use. write_back stores a child before its parent, giving it a map
// of its own. The shared Ctx holds the error, the sections to keep and the counters.
// qix__free_deleted_data frees the archive records only after the whole tree was walked without
// error or abort.
constexpr size_t kPathMax = 1279;

// Bits count from the high end of each byte: lamx 10 is mask 0x20 in byte 1.
bool bit(const unsigned char *map, int l)
{
    return (map[l / 8] & (0x80 >> (l % 8))) != 0;
}

void set(unsigned char *map, int l)
{
    map[l / 8] |= static_cast<unsigned char>(0x80 >> (l % 8));
}

// State shared by the whole walk. err points at the caller's error, so a failure at any depth is
// seen by all levels.
struct Ctx {
    qix__fh *fh;
    int *err;
    std::vector<char> keep; /* by amx: the section stays */
    int dir_reads = 0, dir_writes = 0, dir_deletes = 0;
    int stat_reads = 0, stat_writes = 0, stat_deletes = 0, erec_deletes = 0;

    // Logs the current error and returns false, so callers can report and leave in one statement.
    bool failed(const char *message)
    {
        qix__wt(QIX_WT_ERROR, *err, "%s", message);
        return false;
    }
    // An amx outside the table counts as gone.
    bool kept(uint32_t amx) const { return amx < keep.size() && keep[amx]; }
};

/* One directory on the current path of the walk. */
struct Visit {
    qix__dir_h *h = nullptr;
    std::string path;
    // Either the directory's own map or the one inherited from its parent. Children need it in its
    // old form, since their entries still use the old numbers when pass2 of the parent reaches
    // them.
    std::vector<uint32_t> owner_old; /* the old map its lamx refer to */
    std::vector<uint32_t> new_map;   /* the map it holds afterwards */
    // With the old map {5, 7, 9} and section 7 gone, the new map is {5, 9} and this holds {0, -1,
    // 1}.
    std::vector<int> xlate;          /* old lamx to new, -1 when gone */
    // Counted up by pass1 and down by each deletion; 0 after both passes means the directory is
    // empty.
    int entries_left = 0;
    bool map_changed = false;
    bool untouched = false; /* the walk stopped before it started here */
    bool top = false;

    // Numbers outside the old map translate to -1, just like those of sections that are gone.
    int to(int lamx) const
    {
        return lamx >= 0 && static_cast<size_t>(lamx) < xlate.size() ? xlate[lamx] : -1;
    }
    // Releases the directory and warns if changes are still pending although no error occurred.
    // Clearing h makes a second call harmless.
    void drop(Ctx &ctx)
    {
        if (h == nullptr) return;
        if (*ctx.err == 0 && h->dir_changed)
            qix__wt(QIX_WT_WARNING, 0, "(CVqix/fdd/cdt) modified dir for %s not written\n", path.c_str());
        else if (*ctx.err == 0 && h->stat_changed)
            qix__wt(QIX_WT_WARNING, 0, "(CVqix/fdd/cdt) modified stat for %s not written\n", path.c_str());
        qix__free_dir(h, nullptr);
        h = nullptr;
    }
};

std::vector<uint32_t> own_map(const qix__dir_h *h)
{
    const unsigned char *d = h->dir->data;
    uint32_t n = get_be32(d + QIX_DIR_N_AMX);
    std::vector<uint32_t> map;
    // Also bounded by the bytes in use, so a stored count that is too large ends the map early
    // instead of reading past the record.
    for (uint32_t i = 0; i < n && QIX_DIR_AMAP + 4 * (i + 1) <= static_cast<uint32_t>(h->dir->used_len); ++i)
        map.push_back(get_be32(d + QIX_DIR_AMAP + 4 * i));
    return map;
}

bool verbose(int level)
{
    // The comparison is strict: verbose(2) holds from a setting of 3 upwards.
    return qix__finetune_verbose > level;
}

/* Marks the lamx used by the entries of v's directory. */
bool mark_used(Visit &v, std::vector<unsigned char> &used, int *err)
{
    qix__dir_rec c;
    qix__dir_rec_init(&c, v.h);
    while (qix__dir_rec_next(&c, err)) {
        if ((c.kind & QIX_KIND_TYPE_MASK) == QIX_KIND_POSITION) {
            int l = qix__dir_rec_pos_lamx(&c);
            // Numbers beyond the bitmap have no slot in the old map and are ignored.
            if (l >= 0 && static_cast<size_t>(l) < 8 * used.size()) set(used.data(), l);
            continue;
        }
        kd::qix::Namerec nr;
        if (!kd::qix::namerec_at(c.cur, c.end, c.kind, &nr)) {
            *err = QIX_ERR_CORRUPT_DIR;
            break;
        }
        if (!(c.kind & QIX_NR_AREF)) continue;
        for (int l = 0; l < 8 * nr.n && static_cast<size_t>(l) < 8 * used.size(); ++l) {
            if (bit(nr.aref_bits, l) || ((c.kind & QIX_NR_ISDIR) && bit(nr.isdir_bits, l)))
                set(used.data(), l);
        }
    }
    qix__dir_rec_term(&c);
    // The loop ends alike at the last entry and on a failure, so the error decides the result.
    return *err == 0;
}

/* Reads the directory of a visit and builds its maps. */
bool enter(Ctx &ctx, const Visit *parent, int rx, const char *name, Visit &v)
{
    int *err = ctx.err;
    if (parent == nullptr) {
        if (!qix__read_superdir(ctx.fh, &v.h, err)) return ctx.failed("(CVqix/fdd/cdi) read_superdir failed\n");
        v.path = "<superdir>";
        v.top = true;
    } else {
        if (!qix__read_dir(ctx.fh, rx, &v.h, err)) return ctx.failed("(CVqix/fdd/cdi) read_dir (descend) failed\n");
        /* Below the top the names make the path: the first is the root. */
        if (parent->top) v.path = name;
        else v.path = parent->path + (parent->path.back() == '/' ? "" : "/") + name;
        if (v.path.size() > kPathMax) {
            *err = QIX_ERR_PATH_TOO_LONG;
            qix__wt(QIX_WT_ERROR, *err,
                    "(CVqix/fdd/cdi) failed to append leafname \"%s\" to pathname \"%s\"\n", name,
                    parent->path.c_str());
            return false;
        }
    }
    ctx.dir_reads++;
    uint32_t stat_rx = get_be32(v.h->dir->data + QIX_DIR_STAT_RX);
    if (stat_rx != 0) {
        // A stat failure goes into a local variable, as it must not stop the walk. The directory
        // is then handled without stat data.
        int e = 0;
        // The record number is checked against the relocation table before reading: it must lie
        // inside and have a place.
        bool placed = stat_rx < static_cast<uint32_t>(qix__reloc_recs(ctx.fh)) &&
                      kd::qix::reloc_entry(ctx.fh, static_cast<int>(stat_rx)) != 0;
        if (placed && qix__read_stat(v.h, &e)) {
            ctx.stat_reads++;
        } else {
            qix__wt(QIX_WT_ERROR, placed ? e : QIX_ERR_BAD_RX,
                    "(CVqix/fdd/cdi) read_stat failed (continuing)\n");
            qix__free_imrec(&v.h->stat, nullptr);
        }
    }
    bool owner = parent == nullptr || (v.h->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP);
    if (owner) {
        // With its own map a directory keeps all surviving sections, used here or not, because
        // directories below may refer to this map.
        v.owner_old = own_map(v.h);
        for (uint32_t amx : v.owner_old)
            if (amx != QIX_AMX_FREE && ctx.kept(amx)) v.new_map.push_back(amx);
    } else {
        // A directory without its own map numbers by the inherited one. It receives a new map
        // limited to the sections its entries mention, and map_changed makes write_back store it.
        v.owner_old = parent->owner_old;
        // cxt__bitmap: the bitmap of the lamx still used is a byte vector
        // sized from the old map, gone with this visit.
        std::vector<unsigned char> used((v.owner_old.size() + 7) / 8 + 1, 0);
        if (!mark_used(v, used, err)) return ctx.failed("(CVqix/fdd/cdp) corrupt dir detected at eop1\n");
        for (size_t l = 0; l < v.owner_old.size(); ++l)
            if (bit(used.data(), static_cast<int>(l)) && v.owner_old[l] != QIX_AMX_FREE && ctx.kept(v.owner_old[l]))
                v.new_map.push_back(v.owner_old[l]);
        v.map_changed = true;
    }
    // Starts with everything gone; only sections found in the new map get a number. Since the old
    // order is kept, a new number is never larger than the old one, which the rewriting of tables
    // relies on.
    v.xlate.assign(v.owner_old.size(), -1);
    for (size_t l = 0; l < v.owner_old.size(); ++l) {
        auto at = std::find(v.new_map.begin(), v.new_map.end(), v.owner_old[l]);
        // Free slots are skipped, so they can't match anything in the new map.
        if (v.owner_old[l] == QIX_AMX_FREE || at == v.new_map.end()) continue;
        v.xlate[l] = static_cast<int>(at - v.new_map.begin());
        if (v.xlate[l] != static_cast<int>(l)) {
            if (owner) v.map_changed = true;
            if (verbose(2))
                qix__wt(QIX_WT_PROGRESS, 0, "remap lamx %d to %d at %s\n", static_cast<int>(l), v.xlate[l],
                        v.path.c_str());
        }
    }
    // Dropping sections from the end moves no lamx, yet the map still shrinks: {5, 7} to {5} is
    // caught by the size alone.
    if (owner && v.new_map.size() != v.owner_old.size()) v.map_changed = true;
    return true;
}

/* Puts tables (count, aref and isdir bitmaps) of new_len bytes in place of
 * the current namerec's old_len bytes at aref. */
bool replace_tables(qix__dir_rec *c, unsigned char *aref, int old_len, const std::vector<unsigned char> &t,
                    int *err)
{
    int new_len = static_cast<int>(t.size());
    int keep = std::min(old_len, new_len);
    // The gap is opened or closed where the common length ends. The shift can move the record and
    // adjusts at, so the start of the tables is found again as at - keep and not from aref.
    unsigned char *at = aref + keep;
    if (new_len != old_len && !qix__dir_rec_shift_at(c, &at, new_len - old_len, err)) return false;
    std::memcpy(at - keep, t.data(), t.size());
    return true;
}

// Rebuilds the bitmaps that say which sections have the name and which have it as a directory, in
// the new numbering. A name no remaining section has loses its tables here, and pass2 takes that
// as the sign to delete it.
bool translate_arefs(Visit &v, qix__dir_rec *c, int *err)
{
    kd::qix::Namerec nr;
    if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr)) return *err = QIX_ERR_CORRUPT_DIR, false;
    bool isdir = c->kind & QIX_NR_ISDIR;
    int n = nr.n;
    // The old byte count is enough for the result, because numbers only stay or get smaller.
    std::vector<unsigned char> a(static_cast<size_t>(n), 0), d(static_cast<size_t>(n), 0);
    for (int l = 0; l < 8 * n; ++l) {
        bool in_a = bit(nr.aref_bits, l), in_d = isdir && bit(nr.isdir_bits, l);
        if (!in_a && !in_d) continue;
        int nl = v.to(l);
        if (verbose(3)) {
            if (nl < 0) qix__wt(QIX_WT_PROGRESS, 0, "    lamx %d no longer valid\n", l);
            else if (nl == l) qix__wt(QIX_WT_PROGRESS, 0, "    lamx %d valid & unchanged\n", l);
            else qix__wt(QIX_WT_PROGRESS, 0, "    lamx %d changed to %d\n", l, nl);
        }
        if (nl < 0) continue;
        if (in_a) set(a.data(), nl);
        if (in_d) set(d.data(), nl);
    }
    int n2 = n;
    // Trailing bytes go only when both tables are zero there, as they share one count. If lamx 9
    // moves to 3 and nothing else is set, two bytes become one.
    while (n2 > 0 && a[n2 - 1] == 0 && d[n2 - 1] == 0)
        n2--;
    if (n2 == 0) {
        v.h->dir_changed = 1;
        return qix__dir_rec_aref_delete(c, err) != 0;
    }
    // An isdir table equal to the aref table says nothing more than the aref table does, so it is
    // left out.
    bool isdir2 = isdir && !std::equal(a.begin(), a.begin() + n2, d.begin());
    // Stored form: the packed byte count, the aref bits, then the isdir bits if they are needed.
    std::vector<unsigned char> t(static_cast<size_t>(qix__packed_size(static_cast<uint32_t>(n2))));
    qix__put_packed(t.data(), static_cast<uint32_t>(n2));
    t.insert(t.end(), a.begin(), a.begin() + n2);
    if (isdir2) t.insert(t.end(), d.begin(), d.begin() + n2);
    int old_len = nr.aref_count_size + n * (isdir ? 2 : 1);
    // Identical bytes mean no change, and the directory isn't marked for writing.
    if (static_cast<int>(t.size()) == old_len && std::memcmp(nr.aref, t.data(), t.size()) == 0) return true;
    if (verbose(3) && n2 != n) qix__wt(QIX_WT_PROGRESS, 0, "    shrink bitmaps from %d to %d bytes\n", n, n2);
    if (!replace_tables(c, nr.aref, old_len, t, err)) return false;
    c->kind = static_cast<unsigned char>((c->kind | QIX_NR_AREF) & ~(isdir2 ? 0 : QIX_NR_ISDIR));
    if (isdir2) c->kind |= QIX_NR_ISDIR;
    // pass1 stores the new kind with qix__dir_rec_update once all parts of the entry are done.
    c->kind_changed = 1;
    v.h->dir_changed = 1;
    return true;
}

// Goes through the entry's error record and deletes, keeps or renumbers each text. Unlike
// directory and stat data, the record is written at once, since nothing holds on to it afterwards.
bool translate_errors(Ctx &ctx, Visit &v, qix__dir_rec *c)
{
    int *err = ctx.err;
    kd::qix::Namerec nr;
    if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr)) return *err = QIX_ERR_CORRUPT_DIR, false;
    int rx = static_cast<int>(get_be32(nr.erec));
    if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    error entry rx %d\n", rx);
    qix__imrec *rec = nullptr;
    if (!qix__read_imrec(ctx.fh, QIX_RT_ERROR, rx, &rec, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd/cder) read of erec at %d failed\n", rx);
        return false;
    }
    bool changed = false, ok = true;
    unsigned char *p = rec->data;
    while (ok && p < rec->data + rec->used_len) {
        // Taken anew in each round, since deleting or shifting can change both the length and the
        // address of the record.
        unsigned char *end = rec->data + rec->used_len;
        kd::qix::Frame f;
        uint32_t lamx = 0;
        int k = 0;
        if (!kd::qix::frame_at(p, end, &f) || (k = qix__get_packed(p + f.k, end, &lamx)) <= 0) {
            *err = QIX_ERR_CORRUPT_DIR;
            ok = false;
            break;
        }
        int nl = v.to(static_cast<int>(lamx));
        if (nl < 0) {
            if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "        delete error lamx %u\n", lamx);
            // After a deletion p isn't advanced: what followed now stands there, and the loop
            // condition checks it against the new length.
            ok = qix__delete_error_text(&rec, &p, err) != 0;
            changed = true;
            continue;
        }
        if (nl == static_cast<int>(lamx)) {
            if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "        keep error lamx %u\n", lamx);
            p += f.count;
            continue;
        }
        if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "        relocate error lamx %u to %d\n", lamx, nl);
        // The packed number can take fewer bytes than before, for which the entry has to shrink
        // first.
        int k2 = qix__packed_size(static_cast<uint32_t>(nl));
        if (k2 != k) {
            unsigned char *at = p + f.k + std::min(k, k2);
            if (!qix__shift_entry(&rec, &p, &at, k2 - k, err)) {
                ok = false;
                break;
            }
            // The shift changed the entry's length, so its frame is read again; the step to the
            // next entry depends on f.count.
            if (!kd::qix::frame_at(p, rec->data + rec->used_len, &f)) {
                *err = QIX_ERR_CORRUPT_DIR;
                ok = false;
                break;
            }
        }
        qix__put_packed(p + f.k, static_cast<uint32_t>(nl));
        changed = true;
        p += f.count;
    }
    if (ok && rec->used_len == 0) {
        if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "        no valid error entries remain; delete error rec\n");
        // Both sides must go: the record's place in the file and the reference in the name record,
        // which would otherwise point at nothing.
        ok = qix__unassign(rec, err) && qix__dir_rec_error_unlink(c, err);
        if (ok) {
            ctx.erec_deletes++;
            v.h->dir_changed = 1;
        }
    } else if (ok && changed) {
        ok = qix__write_imrec(rec, err) != 0;
    }
    qix__free_imrec(&rec, nullptr);
    return ok;
}

// Rebuilds the stat entry of a name for the remaining sections. An entry holds a packed byte count
// n, n bytes of presence bits, n bytes marking where a new item starts, and then the items of z
// bytes each.
bool translate_stat(Visit &v, qix__dir_rec *c, int *err)
{
    // A reference, so that a shift which replaces the record also updates the visit.
    qix__imrec *&st = v.h->stat;
    kd::qix::Namerec nr;
    if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr)) return *err = QIX_ERR_CORRUPT_DIR, false;
    uint32_t somx = nr.somx_value;
    uint32_t n_ents = get_be32(st->data + QIX_STAT_N_ENTS);
    uint32_t off = somx < n_ents ? get_be32(st->data + QIX_STAT_OMAP + 4 * somx) : 0;
    // A slot that is out of range, free or pointing beyond the record has no data to translate;
    // only the name's reference to it is removed.
    if (off == 0 || off >= static_cast<uint32_t>(st->used_len)) {
        v.h->dir_changed = 1;
        return qix__dir_rec_stat_unlink(c, err) != 0;
    }
    int flags = 0, z = 0;
    kd::qix::stat_format(st->data, &flags, &z);
    unsigned char *entry = st->data + off;
    unsigned char *end = st->data + st->used_len;
    kd::qix::Frame f;
    uint32_t n = 0;
    int k = 0;
    if (!kd::qix::frame_at(entry, end, &f) || (k = qix__get_packed(entry + f.k, end, &n)) <= 0 || z <= 0)
        return *err = QIX_ERR_CORRUPT_STAT, false;
    unsigned char *content = entry + f.k, *content_end = entry + f.count - f.k;
    const unsigned char *p_bits = content + k, *c_bits = p_bits + n, *items = c_bits + n;
    if (items > content_end) return *err = QIX_ERR_CORRUPT_STAT, false;
    /* Each present lamx with its item, in the new numbering. */
    std::vector<std::pair<int, const unsigned char *>> present;
    int item = -1;
    for (int l = 0; l < 8 * static_cast<int>(n); ++l) {
        // Sections with equal data share an item. With lamx 0, 1 and 2 present and starts marked
        // at 0 and 2, lamx 0 and 1 use item 0 and lamx 2 uses item 1. The count advances on a
        // start mark even if that lamx isn't present.
        if (bit(c_bits, l)) item++;
        if (!bit(p_bits, l)) continue;
        const unsigned char *ip = items + static_cast<ptrdiff_t>(item) * z;
        // A present lamx before any start mark, or an item reaching past the entry, means the
        // record is damaged.
        if (item < 0 || ip + z > content_end) return *err = QIX_ERR_CORRUPT_STAT, false;
        int nl = v.to(l);
        if (verbose(3)) {
            if (nl < 0) qix__wt(QIX_WT_PROGRESS, 0, "    stat lamx %d no longer valid\n", l);
            else if (nl == l) qix__wt(QIX_WT_PROGRESS, 0, "    stat lamx %d valid & unchanged\n", l);
            else qix__wt(QIX_WT_PROGRESS, 0, "    stat lamx %d changed to %d\n", l, nl);
        }
        if (nl >= 0) present.emplace_back(nl, ip);
    }
    if (present.empty()) {
        /* The entry goes; its slot becomes free. */
        if (!qix__shift_stat_contents(&st, entry, -f.count, err)) return false;
        // The slot is zeroed and not removed, so the slot numbers held by other names stay valid.
        put_be32(st->data + QIX_STAT_OMAP + 4 * somx, 0);
        v.h->stat_changed = 1;
        v.h->dir_changed = 1;
        return qix__dir_rec_stat_unlink(c, err) != 0;
    }
    // The last one present has the highest number, so it fixes the byte count: 9 needs two bytes,
    // 7 only one.
    int n2 = present.back().first / 8 + 1;
    std::vector<unsigned char> t(static_cast<size_t>(qix__packed_size(static_cast<uint32_t>(n2))));
    qix__put_packed(t.data(), static_cast<uint32_t>(n2));
    // Kept as an offset, because inserting items below can move the vector's storage.
    size_t pb = t.size();
    t.resize(pb + 2 * static_cast<size_t>(n2), 0);
    const unsigned char *last = nullptr;
    for (const auto &[nl, ip] : present) {
        set(t.data() + pb, nl);
        // Items are compared afresh, as dropping a section can bring equal ones together: with
        // items A, B, A and the middle section gone, one item A serves both that remain.
        if (last != nullptr && std::memcmp(last, ip, static_cast<size_t>(z)) == 0) continue;
        set(t.data() + pb + n2, nl);
        t.insert(t.end(), ip, ip + z);
        last = ip;
    }
    int old_len = static_cast<int>(content_end - content);
    if (static_cast<int>(t.size()) == old_len && std::memcmp(content, t.data(), t.size()) == 0) return true;
    std::vector<unsigned char> image(t); /* the items point into the record, which may move */
    int keep = std::min(old_len, static_cast<int>(image.size()));
    // Same method as in replace_tables: shift where the common length ends, then find the start
    // again from the adjusted pointer.
    unsigned char *at = content + keep;
    if (static_cast<int>(image.size()) != old_len &&
        !qix__shift_stat_entry(&st, &entry, &at, static_cast<int>(image.size()) - old_len, err))
        return false;
    std::memcpy(at - keep, image.data(), image.size());
    v.h->stat_changed = 1;
    return true;
}

bool any_stat_entry(const qix__imrec *st)
{
    uint32_t n = get_be32(st->data + QIX_STAT_N_ENTS);
    for (uint32_t i = 0; i < n; ++i)
        if (get_be32(st->data + QIX_STAT_OMAP + 4 * i) != 0) return true;
    return false;
}

// Declared ahead because pass2 calls both for each subdirectory while walk itself calls pass2.
bool write_back(Ctx &ctx, Visit &v);
bool walk(Ctx &ctx, Visit &v);

// Translates every entry of one directory before any descent. Each step locates the name record's
// parts anew, since the step before may have shifted them. Names without sections stay in place
// for pass2, which has to deal with their subdirectories first.
bool pass1(Ctx &ctx, Visit &v, qix__dir_rec *c)
{
    int *err = ctx.err;
    while (qix__dir_rec_next(c, err)) {
        v.entries_left++;
        if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "[p1] %s:\n", v.path.c_str());
        if ((c->kind & QIX_KIND_TYPE_MASK) == QIX_KIND_POSITION) {
            int l = qix__dir_rec_pos_lamx(c), nl = v.to(l);
            // A position belongs to a single section and has no use once that is gone.
            if (nl < 0) {
                if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    delete (lamx no longer valid)\n");
                if (!qix__delete_entry(c, err)) return false;
                v.entries_left--;
            } else if (nl != l) {
                if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    keep and move to lamx %d\n", nl);
                if (!qix__dir_rec_pos_lamx_set(c, nl, err)) return false;
            } else if (verbose(3)) {
                qix__wt(QIX_WT_PROGRESS, 0, "    keep\n");
            }
            v.h->dir_changed |= nl != l;
            continue;
        }
        if ((c->kind & QIX_NR_AREF) && !translate_arefs(v, c, err)) return false;
        if ((c->kind & QIX_NR_ERROR) && !translate_errors(ctx, v, c)) return false;
        if ((c->kind & QIX_NR_STAT) && v.h->stat != nullptr && !translate_stat(v, c, err)) return false;
        if (c->kind_changed && !qix__dir_rec_update(c, err)) return false;
    }
    if (*err != 0) return false;
    // When the last stat entry has gone, the record is released and the directory's reference
    // zeroed. Clearing stat_changed as well keeps it from counting as a pending change.
    if (v.h->stat != nullptr && !any_stat_entry(v.h->stat)) {
        if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    delete stat record for %s\n", v.path.c_str());
        if (!qix__unassign(v.h->stat, err)) return false;
        qix__free_imrec(&v.h->stat, nullptr);
        v.h->stat_changed = 0;
        put_be32(v.h->dir->data + QIX_DIR_STAT_RX, 0);
        v.h->dir_changed = 1;
        ctx.stat_deletes++;
    }
    return true;
}

// Goes over the names a second time, handling each subdirectory completely before deciding about
// its entry. Deletion therefore works from the bottom up, and a chain of emptied directories
// disappears in one walk.
bool pass2(Ctx &ctx, Visit &v, qix__dir_rec *c)
{
    int *err = ctx.err;
    if (!qix__dir_rec_rewind(c, err)) return false;
    while (qix__dir_rec_next_namerec(c, err)) {
        // An abort counts as success here, so the directories on the path so far are still written
        // back.
        if (qix__abort_fdd) return true;
        if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "[p2] %s:\n", v.path.c_str());
        kd::qix::Namerec nr;
        if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr)) return *err = QIX_ERR_CORRUPT_DIR, false;
        bool aref = c->kind & QIX_NR_AREF;
        bool isdir = c->kind & QIX_NR_ISDIR;
        // The name stays, but no remaining section has it as a directory.
        bool isdir_empty = isdir && std::all_of(nr.isdir_bits, nr.isdir_bits + nr.n,
                                                [](unsigned char b) { return b == 0; });
        // pass1 removed the aref table of names that no remaining section has.
        bool entry_goes = !aref, table_goes = false;
        if (c->kind & QIX_NR_SUBDIR) {
            std::string name(reinterpret_cast<const char *>(c->name));
            Visit child;
            bool ok = enter(ctx, &v, static_cast<int>(get_be32(nr.subdir)), name.c_str(), child) &&
                      walk(ctx, child);
            if (!ok) {
                child.drop(ctx);
                return false;
            }
            // An untouched child was never counted, so its zero doesn't mean that it is empty.
            bool empty = !child.untouched && child.entries_left == 0;
            if (empty && (entry_goes || isdir_empty)) {
                if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    delete subdir\n");
                if (!entry_goes) {
                    // The name stays as a non-directory, so the reference and the directory record
                    // are removed separately, and the isdir table goes with them.
                    ok = qix__dir_rec_subdir_delete(c, err) && qix__unassign(child.h->dir, err);
                    table_goes = true;
                }
                /* Deleting the entry releases the subdirectory with it. */
                ctx.dir_deletes++;
                v.h->dir_changed = 1;
                // The child no longer exists; without this, drop() would warn about unwritten
                // changes.
                child.h->dir_changed = child.h->stat_changed = 0;
            } else {
                /* A directory with names left, or one a remaining section
                   still has, stays with its entry. */
                entry_goes = false;
                if (!child.untouched) {
                    ok = write_back(ctx, child);
                    if (!ok) qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd/cdp) ufd (subdir) failed\n");
                }
            }
            child.drop(ctx);
            if (!ok) return false;
        } else {
            // Without a subdirectory the isdir table has nothing to describe.
            table_goes = isdir;
        }
        if (entry_goes) {
            if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    delete\n");
            if (!qix__delete_entry(c, err)) return false;
            v.entries_left--;
            v.h->dir_changed = 1;
        } else if (table_goes) {
            if (verbose(3)) qix__wt(QIX_WT_PROGRESS, 0, "    delete isdir table\n");
            if (!qix__dir_rec_isdir_delete(c, err) || !qix__dir_rec_update(c, err)) return false;
            v.h->dir_changed = 1;
        }
    }
    return *err == 0;
}

// Runs both passes on one directory, and through pass2 on everything below. An abort seen before
// the start leaves the directory untouched, and callers must then not write it.
bool walk(Ctx &ctx, Visit &v)
{
    if (qix__abort_fdd) {
        v.untouched = true;
        v.map_changed = false;
        // The flag goes from 1, requested, to 2, reported, so the message appears once however
        // many levels are left.
        if (qix__abort_fdd == 1) {
            qix__abort_fdd = 2;
            qix__wt(QIX_WT_RESULT, 0, "qix__free_deleted_data() aborted in %s\n", v.path.c_str());
        }
        return true;
    }
    qix__dir_rec c;
    qix__dir_rec_init(&c, v.h);
    bool ok = pass1(ctx, v, &c) && pass2(ctx, v, &c);
    // A changed kind may still be waiting in the cursor when the loops end, and is stored before
    // the cursor is released.
    if (ok && c.kind_changed) ok = qix__dir_rec_update(&c, ctx.err) != 0;
    qix__dir_rec_term(&c);
    if (*ctx.err != 0) qix__wt(QIX_WT_ERROR, *ctx.err, "(CVqix/fdd/cdp) corrupt dir detected at eop1\n");
    if (qix__abort_fdd == 1) {
        qix__abort_fdd = 2;
        qix__wt(QIX_WT_RESULT, 0, "qix__free_deleted_data() aborted in %s\n", v.path.c_str());
    }
    return ok;
}

// Puts the new map into the directory record and writes the directory. Afterwards it carries its
// own map flag, so its numbers no longer depend on the parent's map.
bool write_back(Ctx &ctx, Visit &v)
{
    int *err = ctx.err;
    qix__imrec *&dir = v.h->dir;
    if (v.map_changed) {
        uint32_t old_n = get_be32(dir->data + QIX_DIR_N_AMX);
        uint32_t new_n = static_cast<uint32_t>(v.new_map.size());
        if (verbose(2) && old_n != new_n)
            qix__wt(QIX_WT_PROGRESS, 0, "lamap changed from %u to %u entries at %s\n", old_n, new_n,
                    v.path.c_str());
        // The map is resized where the shorter of the two ends: going from no entries to two
        // inserts 8 bytes at the map's start.
        unsigned char *at = dir->data + QIX_DIR_AMAP + 4 * std::min(old_n, new_n);
        if (new_n != old_n &&
            !qix__shift_contents(&dir, at, 4 * (static_cast<int>(new_n) - static_cast<int>(old_n)), err))
            return ctx.failed("(CVqix/fdd/cdu) shift_contents failed\n");
        dir->data[QIX_DIR_FLAGS] |= QIX_DIRF_OWN_AMAP;
        put_be32(dir->data + QIX_DIR_N_AMX, new_n);
        for (uint32_t i = 0; i < new_n; ++i)
            put_be32(dir->data + QIX_DIR_AMAP + 4 * i, v.new_map[i]);
        v.h->dir_changed = 1;
    }
    if (v.h->dir_changed) ctx.dir_writes++;
    if (v.h->stat_changed) ctx.stat_writes++;
    if (!qix__write_dir(v.h, err)) return ctx.failed("(CVqix/fdd/cdu) write_dir failed\n");
    return true;
}

} // namespace

int qix__free_deleted_data(qix__fh *fh, int flags, int *err)
{
    *err = 0;
    // An index without an archive map has nothing to free, which counts as success.
    if (qix__reloc_recs(fh) < 5 || kd::qix::reloc_entry(fh, QIX_RX_ARCHIVE_MAP) == 0) return 1;
    qix__imrec *map = nullptr;
    if (!qix__read_amap(fh, &map, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd) read_amap failed\n");
        return 0;
    }
    // Time and kind of the update are globals, set while this function changes records and reset
    // at its end.
    qix__upd_time = static_cast<int>(time(nullptr));
    qix__upd_op = QIX_UPD_EXPIRE;
    Ctx ctx{fh, err, {}};
    int slots = qix__amap_slots(map);
    ctx.keep.assign(static_cast<size_t>(std::max(slots, 0)), 0);
    bool removing = false;
    for (int amx = 0; amx < slots && *err == 0; ++amx) {
        // The map has a 4-byte head and 8 bytes per slot, so slot 2 starts at byte 20; a zero
        // record number marks a free slot.
        if (get_be32(map->data + 4 + 8 * amx) == 0) continue;
        qix__arch_rec *rec = nullptr;
        if (!qix__read_arch(fh, amx, &rec, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd) read arec failed\n");
            break;
        }
        // A section stays only if its import was completed and it isn't marked as removed.
        if (rec->import_state == 0 || rec->removed) removing = true;
        else ctx.keep[static_cast<size_t>(amx)] = 1;
        qix__free_arch(rec);
    }
    bool changed = false;
    // Without a section to remove, the tree is walked only when bit 0 of flags asks for it.
    if (*err == 0 && (removing || (flags & 1))) {
        Visit top;
        bool ok = enter(ctx, nullptr, QIX_RX_TOP_DIR, "", top) && walk(ctx, top);
        if (ok && !top.untouched && !write_back(ctx, top))
            qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd/cdp) ufd (subdir) failed\n");
        top.drop(ctx);
        // The archive records go last. If the walk failed or was aborted they remain, so the
        // sections are still known as removed and a later call can take up the work again.
        if (*err == 0 && qix__abort_fdd != 2) {
            for (int amx = 0; amx < slots && *err == 0; ++amx) {
                uint32_t rx = get_be32(map->data + 4 + 8 * amx);
                if (rx == 0 || ctx.keep[static_cast<size_t>(amx)]) continue;
                qix__imrec *rec = nullptr;
                if (!qix__read_imrec(fh, QIX_RT_ARCHIVE, static_cast<int>(rx), &rec, err)) {
                    qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd) read arec 2 failed\n");
                    break;
                }
                if (!qix__unassign(rec, err)) qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd) unassign arec failed\n");
                qix__free_imrec(&rec, nullptr);
                if (*err != 0) break;
                // Both words of the slot are cleared once its record has been released; the map
                // itself is written a single time after the loop.
                put_be32(map->data + 4 + 8 * amx, 0);
                put_be32(map->data + 8 + 8 * amx, 0);
                changed = true;
            }
        }
    }
    if (*err == 0 && changed) {
        if (!qix__write_imrec(map, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(CVqix/fdd) write amap failed\n");
        }
    }
    if (*err == 0 && (removing || (flags & 1))) {
        qix__wt(QIX_WT_STEP, 0, "directory reads:   %6d\n", ctx.dir_reads);
        qix__wt(QIX_WT_STEP, 0, "directory writes:  %6d\n", ctx.dir_writes);
        qix__wt(QIX_WT_STEP, 0, "directory deletes: %6d\n", ctx.dir_deletes);
        qix__wt(QIX_WT_STEP, 0, "stat reads:        %6d\n", ctx.stat_reads);
        qix__wt(QIX_WT_STEP, 0, "stat writes:       %6d\n", ctx.stat_writes);
        qix__wt(QIX_WT_STEP, 0, "stat deletes:      %6d\n", ctx.stat_deletes);
        qix__wt(QIX_WT_STEP, 0, "err rec deletes:   %6d\n", ctx.erec_deletes);
    }
    qix__upd_time = 0;
    qix__upd_op = QIX_UPD_NONE;
    return *err == 0 ? 1 : 0;
}
