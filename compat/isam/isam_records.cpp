// Finding, reading, writing, rewriting and deleting records, and the record
// locks of manual locking.
#include "compat/isam/internal/isam_internal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace kd::isam
{

namespace
{

struct Cursor {
    MDB_cursor *c = nullptr;
    Cursor(MDB_txn *txn, MDB_dbi dbi)
    {
        if (mdb_cursor_open(txn, dbi, &c) != 0) c = nullptr;
    }
    ~Cursor()
    {
        if (c) mdb_cursor_close(c);
    }
    // 0, MDB_NOTFOUND or another LMDB error; v gets the entry's value.
    int get(MDB_val &k, MDB_val &v, MDB_cursor_op op)
    {
        if (!c) return MDB_CORRUPTED;
        return mdb_cursor_get(c, &k, &v, op);
    }
};

std::string as_string(const MDB_val &k)
{
    return std::string(static_cast<const char *>(k.mv_data), k.mv_size);
}

// The entry a cursor found, or the error number of its failure.
int found(File &f, int rc, const MDB_val &k, const MDB_val &v, std::string *entry, long *recnum)
{
    if (rc == 0 && (*recnum = value_recnum(v)) < 1) rc = MDB_CORRUPTED;
    if (rc != 0) {
        lmdb_ok(f, rc);
        return iserrno;
    }
    *entry = as_string(k);
    return 0;
}

// Finds the index entry that a first, last or keyed search selects; on
// failure returns the error number.
int locate(File &f, Cursor &c, int ixno, int mode, const char *record, int length,
           std::string *entry, long *recnum)
{
    const Index &ix = f.idx[size_t(ixno)];
    MDB_val k{0, nullptr}, v{0, nullptr};
    int rc;
    switch (mode) {
    case ISFIRST:
    case ISLAST:
        rc = c.get(k, v, mode == ISFIRST ? MDB_FIRST : MDB_LAST);
        if (rc == MDB_NOTFOUND) return EENDFILE;
        break;
    case ISEQUAL:
    case ISGREAT:
    case ISGTEQ: {
        std::string target = index_entry(ix, record, 0);
        target.resize(size_t(length > 0 ? length : ix.klen));
        if (mode == ISGREAT) {
            // The smallest byte string above every key that starts with target.
            while (!target.empty() && static_cast<unsigned char>(target.back()) == 0xff)
                target.pop_back();
            if (target.empty()) return ENOREC;
            target.back() = char(static_cast<unsigned char>(target.back()) + 1);
        }
        k = MDB_val{target.size(), target.data()};
        rc = c.get(k, v, MDB_SET_RANGE);
        if (rc == MDB_NOTFOUND) return ENOREC;
        if (rc == 0 && mode == ISEQUAL && std::memcmp(k.mv_data, target.data(), target.size()) != 0)
            return ENOREC;
        break;
    }
    default:
        return EBADARG;
    }
    return found(f, rc, k, v, entry, recnum);
}

// The entry after (or before) the file's position in its index.
int step(File &f, Cursor &c, bool forward, std::string *entry, long *recnum)
{
    MDB_val k{0, nullptr}, v{0, nullptr};
    int rc;
    if (f.pos.empty()) {
        rc = c.get(k, v, forward ? MDB_FIRST : MDB_LAST);
    } else {
        k = MDB_val{f.pos.size(), f.pos.data()};
        rc = c.get(k, v, MDB_SET_RANGE);
        bool at_pos = rc == 0 && as_string(k) == f.pos;
        if (forward) {
            if (at_pos && !f.started) rc = c.get(k, v, MDB_NEXT);
        } else if (rc == MDB_NOTFOUND) {
            rc = c.get(k, v, MDB_LAST);
        } else if (rc == 0 && !(at_pos && f.started)) {
            rc = c.get(k, v, MDB_PREV);
        }
    }
    if (rc == MDB_NOTFOUND) return EENDFILE;
    return found(f, rc, k, v, entry, recnum);
}

void set_current(File &f, std::string entry, long recnum)
{
    f.pos = std::move(entry);
    f.currec = recnum;
    f.started = false;
    isrecnum = recnum;
}

// Reads the current record's slot; it must hold a live record.
bool current_live(File &f)
{
    if (f.currec == 0 || f.currec > f.hdr.nslots) {
        iserrno = ENOCURR;
        return false;
    }
    if (!read_slot(f, f.currec)) return false;
    if (f.slot[size_t(f.slotlen - 1)] != kLive) {
        iserrno = ENOCURR;
        return false;
    }
    return true;
}

// The entry of the record in f.slot in the index the file reads by.
std::string slot_entry(const File &f, int ixno)
{
    return index_entry(f.idx[size_t(ixno)], f.slot.data(),
                       slot_order(f.slot.data(), f.hdr.reclen));
}

// Whether record and the one in f.slot differ in the key of an index with
// duplicates: the record then moves behind its new equals.
bool duplicate_key_changes(const File &f, const char *record)
{
    for (const Index &ix : f.idx)
        if ((ix.desc.k_flags & ISDUPS) &&
            index_entry(ix, record, 0) != index_entry(ix, f.slot.data(), 0))
            return true;
    return false;
}

constexpr size_t kAheadFirst = 16; // entries the first fill of a scan reads ahead
constexpr size_t kAheadGrowth = 2; // a scan that used up a fill gets this many times more
constexpr size_t kAheadMost = 256; // the most a fill reads
constexpr size_t kAheadFetch = 4;  // how far ahead of a scan its slots are fetched

// Serves an ISNEXT from the entries read ahead, while nothing changed the
// table since they were read: no lock, no transaction. The record is copied
// from the map of the data file between two looks at the change count, so
// that a writer that began meanwhile sends the call the locked way. After a
// start the first entry is the one found, else they follow the position;
// every other call that moves the position drops them (Op::begin).
bool next_from_ahead(File &f, char *record)
{
    ReadAhead &a = f.ahead;
    if (a.next >= a.recnums.size() || a.curidx != f.curidx || !f.shared ||
        a.changes != f.shared->changes.load(std::memory_order_acquire))
        return false;
    long r = a.recnums[a.next];
    const char *p = slot_view(f, r);
    if (!p || p[f.slotlen - 1] != kLive) return false;
    // The slot of a later entry is fetched while the caller works on this one.
    if (a.next + kAheadFetch < a.recnums.size()) {
        size_t at = size_t(slot_offset(f, a.recnums[a.next + kAheadFetch]));
        if (at + size_t(f.slotlen) <= f.maplen) {
            __builtin_prefetch(f.map + at);
            __builtin_prefetch(f.map + at + size_t(f.slotlen) - 1);
        }
    }
    std::memcpy(record, p, size_t(f.hdr.reclen));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (a.changes != f.shared->changes.load(std::memory_order_relaxed)) return false;
    a.entry(a.next++, &f.pos);
    f.currec = r;
    f.started = false;
    isrecnum = r;
    isreclen = f.hdr.reclen;
    iserrno = 0;
    return true;
}

// Reads ahead the entries from the file's position for the ISNEXT reads to
// come, going on with the cursor that found the position (standing on it):
// with the position's entry when a start found it, else after it. A scan
// that used up what was read ahead gets more the next time.
void read_ahead(File &f, Cursor &c, bool continuing)
{
    ReadAhead &a = f.ahead;
    a.want = continuing ? std::min(kAheadGrowth * a.want, kAheadMost) : kAheadFirst;
    a.clear();
    if (!f.shared || f.pos.empty()) return;
    MDB_val k{0, nullptr}, v{0, nullptr};
    int rc = c.get(k, v, f.started ? MDB_GET_CURRENT : MDB_NEXT);
    for (; rc == 0 && a.recnums.size() < a.want; rc = c.get(k, v, MDB_NEXT)) {
        long r = value_recnum(v);
        if (r < 1 || r > f.hdr.nslots) break;
        a.add(k.mv_data, k.mv_size, r);
    }
    a.changes = f.shared->changes.load(std::memory_order_acquire);
    a.curidx = f.curidx;
}

int write_new(int fd, const char *record, bool make_current)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    if (!record) return fail(EBADARG);
    Op op(*f, true);
    if (!op.begin()) return -1;
    // The order number puts the record behind its equals in every index
    // with duplicates.
    uint64_t order = f->hdr.nextorder++;
    std::memcpy(f->wbuf.data(), record, size_t(f->hdr.reclen));
    set_slot_order(f->wbuf.data(), f->hdr.reclen, order);
    f->wbuf[size_t(f->slotlen - 1)] = kLive;
    long r;
    MDB_stat free_slots;
    if (!lmdb_ok(*f, mdb_stat(op.txn, f->freedb, &free_slots))) return -1;
    if (free_slots.ms_entries == 0) {
        // Appended: the entries go in first (a unique key already held
        // stops the write before anything is written), the slot is written
        // before the commit.
        r = long(f->hdr.nslots) + 1;
        // In a transaction a key half added cannot be taken out again.
        if (op.borrowed && any_key_taken(*f, op.txn, record, 0))
            return op.refuse_unchanged(EDUPL);
        if (!add_keys(*f, op.txn, record, order, r)) return -1;
        if (!write_slot(*f, r, f->wbuf.data(), f->wbuf.size())) return -1;
        f->hdr.nslots = r;
        if (!store_header(*f, op.txn) || !op.commit()) {
            int e = iserrno;
            // A slot that stays would be indexed by the next call: the write
            // reported as failed would come back. Failing to cut it, mark it
            // deleted.
            if (ftruncate(f->datfd, slot_offset(*f, r)) != 0)
                write_slot(*f, r, &kDeleted, 1, size_t(f->slotlen - 1));
            f->hdr.nslots = r - 1;
            return fail(e);
        }
    } else {
        // Reuse the lowest deleted slot: a change in place.
        if (any_key_taken(*f, op.txn, record, 0)) return op.refuse_unchanged(EDUPL);
        MDB_val k{0, nullptr}, v{0, nullptr};
        int rc = Cursor(op.txn, f->freedb).get(k, v, MDB_FIRST);
        if (rc == 0 && k.mv_size != 8) rc = MDB_CORRUPTED;
        if (!lmdb_ok(*f, rc)) return -1;
        unsigned char key[8];
        std::memcpy(key, k.mv_data, 8);
        r = value_recnum(k);
        if (!read_slot(*f, r) || !put_pending(*f, op.txn, r) || !op.restart()) return -1;
        if (!write_slot(*f, r, f->wbuf.data(), f->wbuf.size())) return -1;
        MDB_val fk{8, key};
        rc = mdb_del(op.txn, f->freedb, &fk, nullptr);
        if (!lmdb_ok(*f, rc) || !add_keys(*f, op.txn, record, order, r) ||
            !store_header(*f, op.txn) || !drop_pending(*f, op.txn) || !op.commit()) {
            int e = iserrno;
            write_slot(*f, r, f->slot.data(), f->slot.size());
            return fail(e);
        }
    }
    isrecnum = r;
    if (make_current) set_current(*f, index_entry(f->idx[size_t(f->curidx)], record, order), r);
    return ok();
}

} // namespace

} // namespace kd::isam

using namespace kd::isam;

extern "C" {

ISAM_API int isstart(int fd, const struct keydesc *key, int length, const char *record, int mode)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !readable(*f)) return -1;
    if (!key || (!record && (mode == ISEQUAL || mode == ISGREAT || mode == ISGTEQ)))
        return fail(EBADARG);
    if (mode < ISFIRST || mode > ISGTEQ || mode == ISNEXT || mode == ISPREV) return fail(EBADARG);
    Op op(*f, false);
    if (!op.begin()) return -1;
    int ixno = -1;
    for (size_t i = 0; i < f->idx.size(); ++i)
        if (key_same_parts(f->idx[i].desc, *key)) ixno = int(i);
    if (ixno < 0) return fail(EBADKEY);
    if (length < 0 || length > f->idx[size_t(ixno)].klen) return fail(EBADARG);

    if (mode == ISCURR) {
        if (!current_live(*f)) return -1;
        f->curidx = ixno;
        f->curlen = length;
        set_current(*f, slot_entry(*f, ixno), f->currec);
        return ok();
    }
    std::string entry;
    long r = 0;
    Cursor c(op.txn, f->idx[size_t(ixno)].dbi);
    int e = locate(*f, c, ixno, mode, record, length, &entry, &r);
    f->curidx = ixno;
    f->curlen = length;
    if (e != 0) {
        f->pos.clear();
        f->currec = 0;
        f->started = false;
        return fail(e);
    }
    set_current(*f, std::move(entry), r);
    f->started = true;
    read_ahead(*f, c, false);
    return ok();
}

ISAM_API int isread(int fd, char *record, int mode)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !readable(*f)) return -1;
    bool lock = (mode & ISLOCK) != 0;
    mode &= ~ISLOCK;
    if (!record || mode < ISFIRST || mode > ISGTEQ) return fail(EBADARG);
    if (mode == ISNEXT && !lock && next_from_ahead(*f, record)) return 0;
    bool continuing = f->ahead.next > 0 && f->ahead.next == f->ahead.recnums.size();
    Op op(*f, false);
    if (!op.begin()) return -1;

    std::string entry;
    long r = 0;
    std::optional<Cursor> c;
    if (mode == ISCURR) {
        if (!current_live(*f)) return -1;
        entry = f->pos;
        r = f->currec;
    } else {
        c.emplace(op.txn, f->idx[size_t(f->curidx)].dbi);
        int e = mode == ISNEXT || mode == ISPREV
                    ? step(*f, *c, mode == ISNEXT, &entry, &r)
                    : locate(*f, *c, f->curidx, mode, record, f->curlen, &entry, &r);
        if (e != 0) return fail(e);
    }
    if (lock && !lock_record(*f, r)) {
        // The position moves onto the locked record, so that a scan can go on past it.
        set_current(*f, std::move(entry), r);
        return -1;
    }
    if (r > f->hdr.nslots || !read_slot(*f, r)) return fail(EDAMAGED);
    if (f->slot[size_t(f->slotlen - 1)] != kLive) return fail(EDAMAGED);
    std::memcpy(record, f->slot.data(), size_t(f->hdr.reclen));
    set_current(*f, std::move(entry), r);
    isreclen = f->hdr.reclen;
    if (mode == ISNEXT && !lock) read_ahead(*f, *c, continuing);
    return ok();
}

ISAM_API int isgoto(int fd, long recnum)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !readable(*f)) return -1;
    Op op(*f, false);
    if (!op.begin()) return -1;
    if (recnum < 1 || recnum > f->hdr.nslots) return fail(ENOREC);
    if (!read_slot(*f, recnum)) return -1;
    if (f->slot[size_t(f->slotlen - 1)] != kLive) return fail(ENOREC);
    set_current(*f, slot_entry(*f, f->curidx), recnum);
    return ok();
}

ISAM_API int iswrite(int fd, const char *record)
{
    return write_new(fd, record, false);
}

ISAM_API int iswrcurr(int fd, const char *record)
{
    return write_new(fd, record, true);
}

ISAM_API int isrewcurr(int fd, const char *record)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    if (!record) return fail(EBADARG);
    Op op(*f, true);
    if (!op.begin()) return -1;
    if (!current_live(*f) || record_locked_by_other(*f, f->currec))
        return op.refuse_unchanged(iserrno);
    if (any_key_taken(*f, op.txn, record, f->currec)) return op.refuse_unchanged(EDUPL);

    long r = f->currec;
    uint64_t old_order = slot_order(f->slot.data(), f->hdr.reclen);
    uint64_t order = duplicate_key_changes(*f, record) ? f->hdr.nextorder++ : old_order;
    if (!put_pending(*f, op.txn, r) || !op.restart()) return -1;
    std::memcpy(f->wbuf.data(), record, size_t(f->hdr.reclen));
    set_slot_order(f->wbuf.data(), f->hdr.reclen, order);
    f->wbuf[size_t(f->slotlen - 1)] = kLive;
    if (!write_slot(*f, r, f->wbuf.data(), f->wbuf.size())) return -1;
    if (!del_keys(*f, op.txn, f->slot.data(), old_order) ||
        !add_keys(*f, op.txn, record, order, r) || !store_header(*f, op.txn) ||
        !drop_pending(*f, op.txn) || !op.commit()) {
        int e = iserrno;
        write_slot(*f, r, f->slot.data(), f->slot.size());
        return fail(e);
    }
    set_current(*f, index_entry(f->idx[size_t(f->curidx)], record, order), r);
    return ok();
}

ISAM_API int isdelcurr(int fd)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    Op op(*f, true);
    if (!op.begin()) return -1;
    if (!current_live(*f) || record_locked_by_other(*f, f->currec))
        return op.refuse_unchanged(iserrno);
    long r = f->currec;
    if (!put_pending(*f, op.txn, r) || !op.restart()) return -1;
    if (!write_slot(*f, r, &kDeleted, 1, size_t(f->slotlen - 1))) return -1;
    if (!del_keys(*f, op.txn, f->slot.data(), slot_order(f->slot.data(), f->hdr.reclen)) ||
        !put_free(*f, op.txn, r) ||
        !drop_pending(*f, op.txn) || !op.commit()) {
        int e = iserrno;
        write_slot(*f, r, f->slot.data(), f->slot.size());
        return fail(e);
    }
    // The position stays where the record was, so that a scan goes on.
    isrecnum = r;
    f->currec = 0;
    f->started = false;
    return ok();
}

ISAM_API int isrelease(int fd)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f) return -1;
    release_records(*f);
    return ok();
}

} // extern "C"
