// The two files of a table, the locks that order the processes using it, and
// the repair that follows a crash: README.md describes the files and the
// protocol.
#include "compat/isam/internal/isam_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::isam
{

namespace
{

constexpr off_t kRecordLockBase = off_t(1) << 61;
constexpr off_t kMetaLock = off_t(1) << 62;
constexpr off_t kOpenLock = kMetaLock + 1;
constexpr size_t kMapFloor = size_t(1) << 23;

bool map_full_seen = false; // an LMDB call found the map full (calls are serialised)

const char kHeaderKey[] = "header";
const char kPendingKey[] = "pending";

MDB_val text_val(const char *s)
{
    return MDB_val{std::strlen(s), const_cast<char *>(s)};
}

bool set_lock(File &f, int cmd, short type, off_t start, off_t len)
{
    struct flock fl {
    };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    for (;;) {
        if (fcntl(f.datfd, cmd, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

} // namespace

std::string dat_path(const std::string &name)
{
    return name + ".dat";
}
std::string idx_path(const std::string &name)
{
    return name + ".idx";
}

bool lmdb_ok(int rc)
{
    if (rc == 0) return true;
    fail(lmdb_to_iserrno(rc));
    return false;
}

int lmdb_to_iserrno(int rc)
{
    if (rc == ENOMEM) return EBADMEM;
    if (rc > 0) return rc;
    if (rc == MDB_MAP_FULL) map_full_seen = true;
    if (rc == MDB_MAP_FULL || rc == MDB_TXN_FULL) return ENOSPC;
    return EBADFILE;
}

// A read-only data file can carry only read locks.
static short write_lock_type(const File &f)
{
    return f.readonly ? F_RDLCK : F_WRLCK;
}

bool lock_meta(File &f, bool exclusive)
{
    short type = exclusive ? write_lock_type(f) : F_RDLCK;
    if (set_lock(f, F_OFD_SETLKW, type, kMetaLock, 1)) return true;
    fail(errno == ENOLCK ? ENOLOK : errno);
    return false;
}

void unlock_meta(File &f)
{
    set_lock(f, F_OFD_SETLK, F_UNLCK, kMetaLock, 1);
}

bool lock_open(File &f, bool exclusive)
{
    short type = exclusive ? write_lock_type(f) : F_RDLCK;
    if (set_lock(f, F_OFD_SETLK, type, kOpenLock, 1)) return true;
    fail(errno == EAGAIN || errno == EACCES ? EFLOCKED : errno);
    return false;
}

bool lock_record(File &f, long recnum)
{
    if (set_lock(f, F_OFD_SETLK, write_lock_type(f), kRecordLockBase + recnum, 1)) return true;
    fail(errno == EAGAIN || errno == EACCES ? ELOCKED : errno);
    return false;
}

bool record_locked_by_other(File &f, long recnum)
{
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kRecordLockBase + recnum;
    fl.l_len = 1;
    if (fcntl(f.datfd, F_OFD_GETLK, &fl) != 0) return false;
    if (fl.l_type == F_UNLCK) return false;
    fail(ELOCKED);
    return true;
}

void release_records(File &f)
{
    set_lock(f, F_OFD_SETLK, F_UNLCK, kRecordLockBase, kMetaLock - kRecordLockBase);
}

off_t slot_offset(const File &f, long recnum)
{
    return off_t(recnum - 1) * f.slotlen;
}

bool read_slot(File &f, long recnum)
{
    size_t done = 0;
    while (done < size_t(f.slotlen)) {
        ssize_t n = pread(f.datfd, f.slot.data() + done, size_t(f.slotlen) - done,
                          slot_offset(f, recnum) + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(n < 0 ? errno : EBADFILE);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool write_slot(File &f, long recnum, const char *bytes, size_t n, size_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w =
            pwrite(f.datfd, bytes + done, n - done, slot_offset(f, recnum) + off_t(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fail(w < 0 ? errno : EIO);
            return false;
        }
        done += size_t(w);
    }
    return true;
}

bool open_env(File &f, bool create)
{
    int rc = mdb_env_create(&f.env);
    if (rc == 0) rc = mdb_env_set_maxdbs(f.env, NKEYS + 4);
    if (rc == 0) rc = mdb_env_set_mapsize(f.env, kMapFloor);
    unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC | MDB_NORDAHEAD;
    if (f.readonly) flags |= MDB_RDONLY;
    if (rc == 0) {
        // The environment creates a missing file: only isbuild may do that.
        struct stat st;
        if (!create && stat(idx_path(f.name).c_str(), &st) != 0) rc = errno;
    }
    if (rc == 0) rc = mdb_env_open(f.env, idx_path(f.name).c_str(), flags, 0666);
    if (rc != 0) {
        if (f.env) mdb_env_close(f.env);
        f.env = nullptr;
        fail(lmdb_to_iserrno(rc));
        return false;
    }
    return true;
}

void close_env(File &f)
{
    if (f.env) {
        if (!f.readonly) mdb_env_sync(f.env, 1);
        mdb_env_close(f.env);
    }
    f.env = nullptr;
}

// Makes the map of the index file cover what the file holds twice over,
// plus extra bytes. Runs only while the file has no transaction open.
static bool ensure_map(File &f, size_t extra)
{
    MDB_envinfo info;
    MDB_stat st;
    int rc = mdb_env_info(f.env, &info);
    if (rc == 0) rc = mdb_env_stat(f.env, &st);
    if (rc == 0) {
        size_t used = (size_t(info.me_last_pgno) + 1) * st.ms_psize;
        size_t want = 2 * used + extra + kMapFloor;
        if (info.me_mapsize < want)
            rc = mdb_env_set_mapsize(f.env, std::max(want, 2 * info.me_mapsize));
    }
    return lmdb_ok(rc);
}

bool retry_when_full(File &f, const std::function<bool()> &step)
{
    for (int round = 0;; ++round) {
        map_full_seen = false;
        if (step()) return true;
        if (!map_full_seen || round == 8) return false;
        MDB_envinfo info;
        if (mdb_env_info(f.env, &info) != 0 || !ensure_map(f, info.me_mapsize)) return false;
    }
}

static bool txn_begin(File &f, bool write, MDB_txn **txn)
{
    *txn = nullptr;
    if (!ensure_map(f, 0)) return false;
    int rc = mdb_txn_begin(f.env, nullptr, write ? 0 : MDB_RDONLY, txn);
    if (rc == MDB_MAP_RESIZED) {
        // Another process grew the file beyond this map.
        rc = mdb_env_set_mapsize(f.env, 0);
        if (rc == 0) rc = mdb_txn_begin(f.env, nullptr, write ? 0 : MDB_RDONLY, txn);
    }
    if (rc != 0) {
        *txn = nullptr;
        fail(lmdb_to_iserrno(rc));
        return false;
    }
    return true;
}

// Index handles opened in a transaction that is aborted are closed with it:
// the schema is then read again by the next transaction.
static void txn_abort(File &f, MDB_txn *&txn)
{
    if (!txn) return;
    mdb_txn_abort(txn);
    txn = nullptr;
    f.schema = 0;
}

static bool txn_commit(File &f, MDB_txn *&txn)
{
    int rc = mdb_txn_commit(txn);
    txn = nullptr;
    if (rc != 0) {
        f.schema = 0;
        fail(lmdb_to_iserrno(rc));
        return false;
    }
    return true;
}

static bool load_schema(File &f, MDB_txn *txn, bool *changed)
{
    *changed = false;
    MDB_val k = text_val(kHeaderKey), v;
    int rc = mdb_get(txn, f.meta, &k, &v);
    if (rc != 0 || v.mv_size != sizeof(Header)) {
        fail(rc == 0 || rc == MDB_NOTFOUND ? EBADFILE : lmdb_to_iserrno(rc));
        return false;
    }
    Header h;
    std::memcpy(&h, v.mv_data, sizeof h);
    if (h.magic != kMagic || h.version != kVersion || h.reclen < 1 || h.reclen > MAXRECLEN ||
        h.nkeys < 1 || h.nkeys > NKEYS || h.nslots < 0) {
        fail(EBADFILE);
        return false;
    }
    f.hdr = h;
    if (h.schema == f.schema && f.schema != 0) return true;
    f.idx.clear();
    for (int i = 0; i < h.nkeys; ++i) {
        std::string dbname = "index." + std::to_string(i + 1);
        Index ix{h.keys[i], key_length(h.keys[i]), 0};
        rc = mdb_dbi_open(txn, dbname.c_str(), 0, &ix.dbi);
        if (rc != 0 || !key_valid(ix.desc, h.reclen)) {
            f.idx.clear();
            fail(rc == 0 || rc == MDB_NOTFOUND ? EBADFILE : lmdb_to_iserrno(rc));
            return false;
        }
        f.idx.push_back(ix);
    }
    f.slotlen = h.reclen + 1;
    f.slot.assign(size_t(f.slotlen), 0);
    f.wbuf.assign(size_t(f.slotlen), 0);
    f.schema = h.schema;
    *changed = true;
    return true;
}

bool load_schema(File &f, MDB_txn *txn)
{
    bool changed;
    return load_schema(f, txn, &changed);
}

bool store_header(File &f, MDB_txn *txn)
{
    MDB_val k = text_val(kHeaderKey), v{sizeof(Header), &f.hdr};
    int rc = mdb_put(txn, f.meta, &k, &v, 0);
    return lmdb_ok(rc);
}

bool key_taken(File &f, MDB_txn *txn, const Index &ix, const char *record, long except)
{
    (void)f;
    if (ix.desc.k_flags & ISDUPS) return false;
    std::string e = index_entry(ix, record, 0);
    MDB_cursor *c;
    if (mdb_cursor_open(txn, ix.dbi, &c) != 0) return false;
    MDB_val k{e.size(), e.data()}, v;
    bool taken = false;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    while (rc == 0 && k.mv_size == e.size() &&
           std::memcmp(k.mv_data, e.data(), size_t(ix.klen)) == 0) {
        if (entry_recnum(k) != except) {
            taken = true;
            break;
        }
        rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(c);
    return taken;
}

bool add_keys(File &f, MDB_txn *txn, const char *record, long recnum, bool check_unique)
{
    if (check_unique) {
        for (const Index &ix : f.idx) {
            if (key_taken(f, txn, ix, record, recnum)) {
                fail(EDUPL);
                return false;
            }
        }
    }
    for (const Index &ix : f.idx) {
        std::string e = index_entry(ix, record, recnum);
        MDB_val k{e.size(), e.data()}, v{0, nullptr};
        if (!lmdb_ok(mdb_put(txn, ix.dbi, &k, &v, 0))) return false;
    }
    return true;
}

bool del_keys(File &f, MDB_txn *txn, const char *record, long recnum)
{
    for (const Index &ix : f.idx) {
        std::string e = index_entry(ix, record, recnum);
        MDB_val k{e.size(), e.data()};
        int rc = mdb_del(txn, ix.dbi, &k, nullptr);
        if (rc != MDB_NOTFOUND && !lmdb_ok(rc)) return false;
    }
    return true;
}

bool put_free(File &f, MDB_txn *txn, long recnum)
{
    unsigned char key[8];
    uint64_t r = uint64_t(recnum);
    for (int i = 7; i >= 0; --i, r >>= 8)
        key[i] = static_cast<unsigned char>(r & 0xff);
    MDB_val k{8, key}, v{0, nullptr};
    int rc = mdb_put(txn, f.freedb, &k, &v, 0);
    return lmdb_ok(rc);
}

// Brings one slot of the data file into the indexes: a live record gets its
// keys (unless a unique key is already held by another record, which can
// only follow damage: the slot is then marked deleted), anything else
// becomes a deleted slot.
static bool reindex_slot(File &f, MDB_txn *txn, long recnum)
{
    if (!read_slot(f, recnum)) return false;
    char status = f.slot[size_t(f.hdr.reclen)];
    if (status == kLive) {
        bool clash = false;
        for (const Index &ix : f.idx)
            clash = clash || key_taken(f, txn, ix, f.slot.data(), recnum);
        if (!clash) return add_keys(f, txn, f.slot.data(), recnum, false);
    }
    if (status != kDeleted && !write_slot(f, recnum, &kDeleted, 1, size_t(f.hdr.reclen)))
        return false;
    return put_free(f, txn, recnum);
}

static bool pending_present(File &f, MDB_txn *txn, bool *present)
{
    MDB_val k = text_val(kPendingKey), v;
    int rc = mdb_get(txn, f.meta, &k, &v);
    if (rc != MDB_NOTFOUND && !lmdb_ok(rc)) return false;
    *present = rc == 0;
    return true;
}

static bool data_size(File &f, off_t *size)
{
    struct stat st;
    if (fstat(f.datfd, &st) != 0) {
        fail(errno);
        return false;
    }
    *size = st.st_size;
    return true;
}

bool put_pending(File &f, MDB_txn *txn, long recnum)
{
    std::string v(8 + size_t(f.slotlen), '\0');
    int64_t r = recnum;
    std::memcpy(v.data(), &r, 8);
    std::memcpy(v.data() + 8, f.slot.data(), size_t(f.slotlen));
    MDB_val k = text_val(kPendingKey), val{v.size(), v.data()};
    int rc = mdb_put(txn, f.meta, &k, &val, 0);
    return lmdb_ok(rc);
}

bool drop_pending(File &f, MDB_txn *txn)
{
    MDB_val k = text_val(kPendingKey);
    int rc = mdb_del(txn, f.meta, &k, nullptr);
    return rc == MDB_NOTFOUND || lmdb_ok(rc);
}

static bool repair_in(File &f, MDB_txn *txn)
{
    // An interrupted change in place: put the slot's old bytes back.
    MDB_val k = text_val(kPendingKey), v;
    int rc = mdb_get(txn, f.meta, &k, &v);
    if (rc == 0) {
        int64_t r;
        if (v.mv_size != 8 + size_t(f.slotlen)) {
            fail(EBADFILE);
            return false;
        }
        std::memcpy(&r, v.mv_data, 8);
        std::string old(static_cast<const char *>(v.mv_data) + 8, size_t(f.slotlen));
        if (r < 1 || r > f.hdr.nslots) {
            fail(EBADFILE);
            return false;
        }
        if (!write_slot(f, long(r), old.data(), old.size())) return false;
        if (!drop_pending(f, txn)) return false;
    } else if (rc != MDB_NOTFOUND && !lmdb_ok(rc)) {
        return false;
    }

    off_t size;
    if (!data_size(f, &size)) return false;
    off_t expected = off_t(f.hdr.nslots) * f.slotlen;
    if (size >= expected) {
        // Slots appended after the last commit.
        long extra = long((size - expected) / f.slotlen);
        for (long r = long(f.hdr.nslots) + 1; r <= long(f.hdr.nslots) + extra; ++r)
            if (!reindex_slot(f, txn, r)) return false;
        f.hdr.nslots += extra;
    } else {
        // The indexes are ahead of the data: build them again from it.
        f.hdr.nslots = size / f.slotlen;
        for (const Index &ix : f.idx)
            if (!lmdb_ok(mdb_drop(txn, ix.dbi, 0))) return false;
        if (!lmdb_ok(mdb_drop(txn, f.freedb, 0))) return false;
        for (long r = 1; r <= long(f.hdr.nslots); ++r)
            if (!reindex_slot(f, txn, r)) return false;
    }
    // A partial slot at the end never held a committed record.
    if (size != off_t(f.hdr.nslots) * f.slotlen &&
        ftruncate(f.datfd, off_t(f.hdr.nslots) * f.slotlen) != 0) {
        fail(errno);
        return false;
    }
    return store_header(f, txn);
}

// Runs with the meta lock held exclusively. Trying again after a full map
// is safe: what a try changed in the data file the next try finds as done.
static bool repair(File &f)
{
    return retry_when_full(f, [&f] {
        MDB_txn *txn;
        if (!txn_begin(f, true, &txn)) return false;
        if (!load_schema(f, txn) || !repair_in(f, txn)) {
            txn_abort(f, txn);
            return false;
        }
        return txn_commit(f, txn);
    });
}

Op::~Op()
{
    abort();
}

void Op::abort()
{
    txn_abort(f, txn);
    if (locked) unlock_meta(f);
    locked = false;
}

bool Op::begin()
{
    if (!lock_meta(f, write)) return false;
    locked = true;
    for (int round = 0; round < 4; ++round) {
        if (!txn_begin(f, write, &txn)) return false;
        bool changed;
        if (!load_schema(f, txn, &changed)) {
            txn_abort(f, txn);
            return false;
        }
        if (changed) {
            // Keep the index handles just opened.
            if (!txn_commit(f, txn)) return false;
            continue;
        }
        bool pending;
        off_t size;
        if (!pending_present(f, txn, &pending) || !data_size(f, &size)) {
            txn_abort(f, txn);
            return false;
        }
        if (!pending && size == off_t(f.hdr.nslots) * f.slotlen) return true;
        txn_abort(f, txn);
        if (f.readonly) {
            fail(EBADFILE);
            return false;
        }
        // A reader gives up its shared lock before it waits for the exclusive
        // one: two readers that both waited while holding theirs would wait
        // for each other for ever (nothing detects deadlocks between open
        // file description locks). The repair looks at the state afresh.
        if (!write) {
            unlock_meta(f);
            locked = false;
            if (!lock_meta(f, true)) return false;
            locked = true;
        }
        bool ok = repair(f);
        if (!write && !lock_meta(f, false)) return false;
        if (!ok) return false;
    }
    fail(EBADFILE);
    return false;
}

bool Op::commit()
{
    if (!txn_commit(f, txn)) return false;
    return true;
}

bool Op::restart()
{
    return commit() && txn_begin(f, write, &txn);
}

} // namespace kd::isam
