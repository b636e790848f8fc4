/* The archive-list cache of a browsing connection: the archive records of
 * the sections the current directory's lamap names, fetched once and kept
 * by amx; the sections a namerec refers to; the inclusion that covers a
 * browsed path; and the current directory's sections sorted in backup
 * order with how each relates to the ones before it. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/catalog/database_ids.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"

namespace
{

constexpr const char *kSalTag = "CVqix/sorted backup section list";
constexpr int kBrowsedMax = 1280;
constexpr int kSyntax = FS_SYNTAX_NETWORK;

// Both lists are scratch space per thread, kept between calls so their storage is reused. They
// must stay two separate lists: qix__c_cache_arch hands one_entry to qix__c_cache_arch_list, which
// empties fetch_list before it reads its input.
thread_local cvu_num_list *fetch_list = nullptr;
thread_local cvu_num_list *one_entry = nullptr;

// Returns 0 so that a caller can set the code and leave with failure in one statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Null covers three cases: no cache yet, an amx outside it, and a slot that was never filled.
// Callers therefore need no range check of their own.
qix__arch_rec *cached(const qix__r_handle *h, int amx)
{
    const cvu_ptr_list *c = h->arch_cache;
    return c != nullptr && amx >= 0 && amx < c->count ? static_cast<qix__arch_rec *>(c->items[amx])
                                                      : nullptr;
}

/* Stores r at its amx, growing the cache with empty slots. */
int store(qix__r_handle *h, qix__arch_rec *r, int *err)
{
    // With 2 slots and amx 5, four null slots are added, so that index 5 exists. The caller must
    // have ruled out a negative amx.
    while (h->arch_cache == nullptr || h->arch_cache->count <= r->amx)
        if (!cvu__add_to_ptr_list(&h->arch_cache, nullptr, err)) return 0;
    h->arch_cache->items[r->amx] = r;
    // The chain is what qix__c_free_cache frees by; the slots only point into it. A record must
    // therefore be stored once, or it would be linked twice.
    r->next = h->arch_chain;
    h->arch_chain = r;
    return 1;
}

int components(const char *path)
{
    int n = 0;
    unsigned short length = 0;
    for (const char *p = path; p != nullptr && *p != '\0';
         p = fs__next_leaf_com(p, &length, kSyntax)) {
        ++n;
        if (length == 0) break;
    }
    return n;
}

int append_entry(qix__sal *s, const qix__sal_entry &e, int *err)
{
    // Capacity goes 16, 32, 64 and so on. The list's fields change only after the resize has
    // succeeded, so a failure leaves the old entries and count in place.
    if (s->count == s->capacity) {
        int cap = s->capacity == 0 ? 16 : 2 * s->capacity;
        auto *grown = static_cast<qix__sal_entry *>(kd::qix::resize(
            kSalTag, s->entries, sizeof(qix__sal_entry) * static_cast<size_t>(cap)));
        if (grown == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        s->entries = grown;
        s->capacity = cap;
    }
    s->entries[s->count++] = e;
    return 1;
}

/* The relations of the sorted entries, each to the ones before it. */
void relate(qix__sal *s)
{
    // Needs the entries already sorted, since each ref is an index of an earlier entry in this
    // same array.
    for (int i = 0; i < s->count; ++i) {
        qix__sal_entry &e = s->entries[i];
        e.rel = QIX_SAL_NONE;
        if (i == 0) continue;
        // A section of the same archive as its neighbour is tied to that neighbour, whatever the
        // inclusions say, and the level search is skipped.
        if (qix__arch_eq(e.rec, s->entries[i - 1].rec, 0)) {
            e.rel = QIX_SAL_PSECT;
            e.ref = i - 1;
            continue;
        }
        const qix__incl_rec *inc = e.incl;
        if (inc == nullptr || (inc->level == 0 && e.rec->section <= 1)) continue;
        // Going backwards finds the nearest fitting backup of the same path. For a level 2 entry
        // with levels 0, 1, 2 before it, the level 2 is passed over and the level 1 is tested
        // first.
        for (int j = i - 1; j >= 0; --j) {
            const qix__incl_rec *cand = s->entries[j].incl;
            if (cand == nullptr || std::strcmp(cand->path, inc->path) != 0) continue;
            if (inc->level == 0) break;
            int k = cand->level;
            // A base must have a lower level, except at the highest level, where a backup may
            // build on another of that same level.
            if (k < inc->level || (k == QIX_ARCH_MAX_LEVEL && inc->level == QIX_ARCH_MAX_LEVEL)) {
                // The inclusion holds one date for each lower level. A date that equals the
                // candidate's ctime proves the link; zero means no date to compare, so the link is
                // marked as unknown. Any other date lets the search go on to older entries.
                uint32_t date = inc->prev_dates[k];
                if (date == 0 || date == s->entries[j].rec->ctime) {
                    e.rel = date == 0 ? QIX_SAL_PLEV_UNKNOWN : QIX_SAL_PLEV;
                    e.ref = j;
                    break;
                }
            }
        }
    }
}

/* The path the current directory is browsed as, with path below it. */
int browsed_path(qix__r_handle *h, const char *path, char *out, int *err)
{
    int fs_len = 0;
    if (!qix__r_dir_name(h, out, kBrowsedMax, &fs_len, err)) return 0;
    // This name is a placeholder and not a real path prefix, so it is dropped and the result is
    // just the path given.
    if (std::strcmp(out, "<superdir>") == 0) out[0] = '\0';
    // A database identifier's first component goes on with a comma.
    if (char *slash = std::strchr(out, '/'); slash != nullptr && slash - out < 256) {
        *slash = '\0';
        // The slash has been overwritten with a terminator so that the parser sees the first
        // component alone. It then becomes a comma for an identifier, or is put back.
        bool db = qdbs__parse_db_id(out, nullptr, nullptr) != 0;
        *slash = db ? ',' : '/';
    }
    // A null or empty path leaves the directory's own name as the result.
    if (path != nullptr && *path != '\0')
        return qdbs__append_leaf_com(out, kBrowsedMax, path, kSyntax, err);
    return 1;
}

} // namespace

CV_BEGIN_DECLS

int qix__c_cache_arch_list(qix__r_handle *h, const cvu_num_list *amxs, int mode, int *err)
{
    *err = 0;
    if (amxs == nullptr) return 1;
    if (!h->open && !qix__r_open(h, err)) return 0;
    // Emptied but not freed; numbers left from an earlier call would otherwise be fetched again.
    if (fetch_list != nullptr) fetch_list->count = 0;
    for (int i = 0; i < amxs->count; ++i) {
        int x = amxs->values[i];
        // Numbers outside the database are passed over without an error. qix__c_find_arch is where
        // they are reported.
        if (x < 0 || x >= h->n_amx) continue;
        if (const qix__arch_rec *r = cached(h, x)) {
            // Kept for good, unless the id maps are now wanted and exist.
            if (!((mode & 1) && r->error == 0 && r->ug_offset > 0 && r->users == nullptr &&
                  r->groups == nullptr))
                continue;
        }
        // A number given twice is requested once: 4, 4, 7 becomes 4, 7.
        int at = 0;
        if (!cvu__find_in_num_list(fetch_list, x, &at) &&
            !cvu__add_to_num_list(&fetch_list, x, err))
            return 0;
    }
    // Everything asked for is already cached, so no read is made.
    if (fetch_list == nullptr || fetch_list->count == 0) return 1;
    qix__arch_rec *got = nullptr;
    if (!qix__r_read_arch_list(h, fetch_list, mode, &got, err)) return 0;
    int ok = 1;
    while (got != nullptr) {
        qix__arch_rec *r = got;
        // The link is taken first because store reuses next for the handle's own chain.
        got = r->next;
        r->next = nullptr;
        qix__arch_rec *old = ok ? cached(h, r->amx) : nullptr;
        // The record already cached stays at its address, since section lists and callers may
        // point to it. It takes over the new maps, and the fresh copy is freed with the old ones.
        if (old != nullptr) {
            std::swap(old->users, r->users);
            std::swap(old->groups, r->groups);
            qix__free_arch(r);
        } else if (!ok || r->amx < 0 || !store(h, r, err)) {
            // The loop goes on after a failure so that the remaining fetched records are freed
            // too.
            ok = 0;
            qix__free_arch(r);
        }
    }
    return ok;
}

int qix__c_cache_arch(qix__r_handle *h, int amx, int mode, int *err)
{
    *err = 0;
    // The first call on a thread adds a number just to create the list; later calls overwrite that
    // one value.
    if (one_entry == nullptr && !cvu__add_to_num_list(&one_entry, amx, err)) return 0;
    one_entry->count = 1;
    one_entry->values[0] = amx;
    return qix__c_cache_arch_list(h, one_entry, mode, err);
}

// Looks only in the cache and never reads the database, so the record must have been cached
// before. A record cached with an error gives back that error, and *rec stays null.
int qix__c_find_arch(qix__r_handle *h, int amx, qix__arch_rec **rec, int *err)
{
    *err = 0;
    *rec = nullptr;
    if (amx < 0 || amx >= h->n_amx) return fail(err, QIX_ERR_IMAGE_NOT_FOUND);
    qix__arch_rec *r = cached(h, amx);
    if (r == nullptr) return fail(err, QIX_ERR_IMAGE_NOT_CACHED);
    if (r->error != 0) return fail(err, r->error);
    *rec = r;
    return 1;
}

// Fills the list with pairs of numbers. If bit 3 is set and lamap[3] is 12, the pair is 12 and 2
// for a directory or 12 and 1 otherwise. A bit without a lamap value gives 3 and
// QIX_ERR_LAMAP_INDEX.
int qix__c_namerec_info(const cvu_num_list *lamap, qix__dir_rec *cursor, cvu_num_list **list,
                        int *err)
{
    *err = 0;
    if (*list != nullptr) (*list)->count = 0;
    // A cursor with no record, one of another kind, or one without section bits succeeds with an
    // empty list.
    if (cursor->cur == nullptr || (cursor->kind & QIX_KIND_TYPE_MASK) != 0 ||
        !(cursor->kind & QIX_NR_AREF))
        return 1;
    kd::qix::Namerec nr;
    if (!kd::qix::namerec_at(cursor->cur, cursor->end, cursor->kind, &nr))
        return fail(err, QIX_ERR_CORRUPT_DIR);
    for (int lamx = 0; lamx < 8 * nr.n; ++lamx) {
        if (!kd::qix::bit(nr.aref_bits, lamx)) continue;
        int amx = lamap != nullptr && lamx < lamap->count ? lamap->values[lamx] : -1;
        int first = amx, second;
        if (amx == -1) {
            first = lamx;
            second = QIX_ERR_LAMAP_INDEX;
        } else {
            // Without the per-section bits, a subdirectory record counts as a directory in all its
            // sections; with them, each section has its own answer.
            bool dir = (cursor->kind & QIX_NR_SUBDIR) &&
                       (!(cursor->kind & QIX_NR_ISDIR) || kd::qix::bit(nr.isdir_bits, lamx));
            second = dir ? 2 : 1;
        }
        if (!cvu__add_to_num_list(list, first, err) || !cvu__add_to_num_list(list, second, err))
            return 0;
    }
    return 1;
}

qix__incl_rec *qix__c_sel_arinc(const char *path, const qix__arch_rec *rec, qix__incl_rec **out)
{
    qix__incl_rec *best = nullptr;
    // Starts below zero so that a match with no components is still accepted. The strict
    // comparison below keeps the earlier of two equal matches.
    int best_n = -1;
    for (qix__incl_rec *i = rec->inclusions; i != nullptr; i = i->next) {
        if (!qdbs__root_name_eq_com(i->path, path, kSyntax)) continue;
        int n = components(i->path);
        if (n > best_n) {
            best = i;
            best_n = n;
        }
    }
    if (out != nullptr) *out = best;
    return best;
}

int qix__c_comparator(const qix__sal_entry *a, const qix__sal_entry *b)
{
    // Compares instead of subtracting, because a difference of far apart values could wrap and
    // turn the order round.
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a->rec->ctime, b->rec->ctime)) return c;
    if (int c = cmp(a->rec->file_no, b->rec->file_no)) return c;
    if (int c = cmp(a->rec->section, b->rec->section)) return c;
    // The lamx settles ties between references to one section, which std::sort, not being stable,
    // would leave in no fixed order.
    return cmp(a->lamx, b->lamx);
}

// The list handed out belongs to the handle: the next call rewrites it, and qix__c_free_cache
// releases it. On failure *list is null.
int qix__c_sort_lamap_refs(qix__r_handle *h, const char *path, qix__sal **list, int *err)
{
    *err = 0;
    *list = nullptr;
    char browsed[kBrowsedMax];
    cvu_num_list *lamap = nullptr;
    if (!browsed_path(h, path, browsed, err) || !qix__r_read_lamap(h, &lamap, err)) return 0;
    if (h->sal == nullptr) {
        h->sal = static_cast<qix__sal *>(kd::qix::alloc_zeroed(kSalTag, sizeof(qix__sal)));
        if (h->sal == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    }
    qix__sal *s = h->sal;
    // With the same lamap the sections and their order still hold. Only the inclusions depend on
    // the browsed path, so they are chosen anew and the relations worked out again.
    if (h->sal_stamp != 0 && h->sal_stamp == h->lamap_stamp) {
        for (int i = 0; i < s->count; ++i) {
            qix__c_sel_arinc(browsed, s->entries[i].rec, &s->entries[i].incl);
            s->entries[i].rel = s->entries[i].ref = 0;
        }
    } else {
        s->count = 0;
        // Cleared before the rebuild, so that a failure halfway cannot leave a partial list that
        // the next call would take as current.
        h->sal_stamp = 0;
        if (lamap == nullptr || lamap->count == 0) {
            *list = s;
            return 1;
        }
        if (!qix__c_cache_arch_list(h, lamap, 0, err)) return 0;
        for (int lamx = 0; lamx < lamap->count; ++lamx) {
            qix__arch_rec *r = cached(h, lamap->values[lamx]);
            // Skipped sections leave gaps in the lamx values, which remain positions in the lamap
            // and not in this list.
            if (r == nullptr || r->error != 0 || r->removed) continue;
            qix__sal_entry e = {r, lamx, qix__c_sel_arinc(browsed, r, nullptr), 0, 0};
            if (!append_entry(s, e, err)) return 0;
        }
        std::sort(s->entries, s->entries + s->count,
                  [](const qix__sal_entry &a, const qix__sal_entry &b) {
                      return qix__c_comparator(&a, &b) < 0;
                  });
    }
    // Must follow the sort and the choice of inclusions, as it reads both.
    relate(s);
    h->sal_stamp = h->lamap_stamp;
    *list = s;
    return 1;
}

int qix__c_dump_sal(int level, const qix__sal *list)
{
    if (list == nullptr) return tio__write(level, "sorted backup section list is null\n");
    int r = tio__write(level, "    #   amx  lamx  rel           lev  top level path\n");
    for (int i = 0; i < list->count; ++i) {
        const qix__sal_entry &e = list->entries[i];
        char rel[32], line[64 + 4096];
        switch (e.rel) {
        case QIX_SAL_UNKNOWN:
            std::snprintf(rel, sizeof rel, "unk");
            break;
        case QIX_SAL_NONE:
            std::snprintf(rel, sizeof rel, "none");
            break;
        case QIX_SAL_PSECT:
            std::snprintf(rel, sizeof rel, "psect%5d", e.ref);
            break;
        case QIX_SAL_PLEV:
            std::snprintf(rel, sizeof rel, "plev %5d", e.ref);
            break;
        case QIX_SAL_PLEV_UNKNOWN:
            std::snprintf(rel, sizeof rel, "plev %5d U", e.ref);
            break;
        default:
            std::snprintf(rel, sizeof rel, "?%d", e.rel);
            break;
        }
        int n = std::snprintf(line, sizeof line, "%5d %5d %5d  %-12s", i, e.rec->amx, e.lamx, rel);
        // snprintf returns the length it wanted to write, so n is checked before it is used as an
        // offset and subtracted from the size.
        if (e.incl != nullptr && n >= 0 && n < static_cast<int>(sizeof line))
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  %3d  %s",
                          e.incl->level, e.incl->path);
        r = tio__write(level, line);
        // Written apart from the line, so a path cut off by the buffer still ends its row. The
        // result returned is that of the last write.
        r = tio__write(level, "\n");
    }
    return r;
}

void qix__c_free_cache(qix__r_handle *h)
{
    // Frees the records through the chain; the slots and the section list hold only borrowed
    // pointers, so both are dropped here as well.
    qix__free_arch_list(h->arch_chain);
    h->arch_chain = nullptr;
    cvu__free_ptr_list(&h->arch_cache);
    if (h->sal != nullptr) kd::qix::release(kSalTag, h->sal->entries);
    kd::qix::release(kSalTag, h->sal);
    h->sal = nullptr;
    h->sal_stamp = 0;
    // These belong to the thread and not to the handle. Another handle on this thread simply has
    // them created again at its next fetch.
    cvu__free_num_list(&fetch_list);
    cvu__free_num_list(&one_entry);
}

CV_END_DECLS
