// Opening, building, closing and erasing tables, their indexes and their
// unique-id counters.
#include "compat/isam/internal/isam_internal.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
ISAM_API thread_local int iserrno = 0;
ISAM_API thread_local long isrecnum = 0;
ISAM_API thread_local int isreclen = 0;
}

namespace kd::isam
{

namespace
{

constexpr int kMaxFiles = 1024;

std::vector<std::unique_ptr<File>> &files()
{
    static std::vector<std::unique_ptr<File>> table;
    return table;
}

bool parse_mode(int mode, File &f)
{
    int access = mode & ISACCESSMASK;
    int lock = mode & ~ISACCESSMASK;
    if (access == ISACCESSMASK || (lock != 0 && lock != ISMANULOCK && lock != ISEXCLLOCK)) return false;
    f.access = access;
    f.lockmode = lock;
    return true;
}

bool name_ok(const char *name)
{
    if (!name || !*name) {
        iserrno = EBADARG;
        return false;
    }
    if (std::strlen(name) + 5 > PATH_MAX) {
        iserrno = EFNAME;
        return false;
    }
    return true;
}

int free_slot()
{
    auto &t = files();
    for (size_t i = 0; i < t.size(); ++i)
        if (!t[i]) return int(i);
    if (t.size() >= size_t(kMaxFiles)) return -1;
    t.emplace_back();
    return int(t.size() - 1);
}

void discard(File &f)
{
    close_env(f);
    if (f.datfd >= 0) close(f.datfd);
    f.datfd = -1;
}

// Opens the two fixed databases of the index file.
bool open_meta(File &f, bool create)
{
    MDB_txn *txn;
    int rc = mdb_txn_begin(f.env, nullptr, create ? 0 : MDB_RDONLY, &txn);
    if (rc == 0) {
        unsigned flags = create ? MDB_CREATE : 0;
        rc = mdb_dbi_open(txn, "meta", flags, &f.meta);
        if (rc == 0) rc = mdb_dbi_open(txn, "free", flags, &f.freedb);
        if (rc == 0 && create) {
            MDB_dbi first;
            rc = mdb_dbi_open(txn, "index.1", MDB_CREATE, &first);
            if (rc == 0) {
                MDB_val k{6, const_cast<char *>("header")}, v{sizeof(Header), &f.hdr};
                rc = mdb_put(txn, f.meta, &k, &v, 0);
            }
        }
        if (rc == 0)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
    }
    if (rc != 0) {
        iserrno = rc == MDB_NOTFOUND ? EBADFILE : lmdb_to_iserrno(rc);
        return false;
    }
    return true;
}

// Hands a file that is open and locked for opening to the table; the first
// operation on it brings it up to date after a crash.
int attach(std::unique_ptr<File> f)
{
    int fd = free_slot();
    if (fd < 0) {
        discard(*f);
        return fail(ETOOMANY);
    }
    {
        Op op(*f, false);
        if (!op.begin()) {
            int e = iserrno;
            op.abort();
            discard(*f);
            return fail(e);
        }
    }
    isreclen = f->hdr.reclen;
    files()[size_t(fd)] = std::move(f);
    iserrno = 0;
    return fd;
}

} // namespace

std::mutex &calls_lock()
{
    static std::mutex m;
    return m;
}

File *lookup(int fd)
{
    auto &t = files();
    if (fd < 0 || size_t(fd) >= t.size() || !t[size_t(fd)]) {
        iserrno = ENOTOPEN;
        return nullptr;
    }
    return t[size_t(fd)].get();
}

bool readable(const File &f)
{
    if (f.access == ISOUTPUT) {
        iserrno = ENOTOPEN;
        return false;
    }
    return true;
}

bool writable(const File &f)
{
    if (f.access == ISINPUT || f.readonly) {
        iserrno = ENOTOPEN;
        return false;
    }
    return true;
}

} // namespace kd::isam

using namespace kd::isam;

extern "C" {

ISAM_API int isopen(const char *name, int mode)
{
    std::lock_guard<std::mutex> g(calls_lock());
    auto f = std::make_unique<File>();
    if (!name_ok(name)) return -1;
    if (!parse_mode(mode, *f)) return fail(EBADARG);
    f->name = name;
    f->datfd = open(dat_path(f->name).c_str(), O_RDWR | O_CLOEXEC);
    if (f->datfd < 0 && errno == EACCES && f->access == ISINPUT) {
        f->datfd = open(dat_path(f->name).c_str(), O_RDONLY | O_CLOEXEC);
        f->readonly = true;
    }
    if (f->datfd < 0) return fail(errno);
    if (!lock_open(*f, f->lockmode == ISEXCLLOCK) || !lock_meta(*f, false)) {
        int e = iserrno;
        discard(*f);
        return fail(e);
    }
    bool opened = open_env(*f, false) && open_meta(*f, false);
    int e = iserrno;
    unlock_meta(*f);
    if (!opened) {
        discard(*f);
        return fail(e);
    }
    return attach(std::move(f));
}

ISAM_API int isbuild(const char *name, int reclen, const struct keydesc *key, int mode)
{
    std::lock_guard<std::mutex> g(calls_lock());
    auto f = std::make_unique<File>();
    if (!name_ok(name)) return -1;
    // A table built for reading only could never be given its indexes or
    // its unique-id counter: it is refused before anything is made.
    if (!parse_mode(mode, *f) || f->access == ISINPUT || !key || reclen < 1 || reclen > MAXRECLEN)
        return fail(EBADARG);
    if (!key_valid(*key, reclen)) return fail(EBADKEY);
    f->name = name;
    std::string dat = dat_path(f->name), idx = idx_path(f->name);

    // The data file claims the name; the index file is made under the meta
    // lock so that no opener sees it half built. An empty data file without
    // an index file is what a build that died leaves behind: it is built
    // again rather than blocking the name for ever.
    bool adopted = false;
    f->datfd = open(dat.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f->datfd < 0 && errno == EEXIST) {
        f->datfd = open(dat.c_str(), O_RDWR | O_CLOEXEC);
        adopted = true;
    }
    if (f->datfd < 0) return fail(errno);
    auto undo = [&](int e) {
        discard(*f);
        unlink(idx.c_str());
        unlink(dat.c_str());
        return fail(e);
    };
    if (!lock_open(*f, f->lockmode == ISEXCLLOCK) || !lock_meta(*f, true)) {
        if (!adopted) return undo(iserrno);
        int e = iserrno;
        discard(*f);
        return fail(e == EFLOCKED ? EEXIST : e);
    }
    struct stat st;
    bool taken = stat(idx.c_str(), &st) == 0;
    if (!taken && adopted) taken = fstat(f->datfd, &st) != 0 || st.st_size != 0;
    if (taken) {
        // The data file stays: another builder may have adopted it.
        discard(*f);
        return fail(EEXIST);
    }

    Header &h = f->hdr;
    h.magic = kMagic;
    h.version = kVersion;
    h.reclen = reclen;
    h.nkeys = 1;
    h.schema = 1;
    h.uniqueid = 1;
    h.nslots = 0;
    h.keys[0] = *key;
    h.keys[0].k_len = int16_t(key_length(*key));
    h.keys[0].k_rootnode = 1;
    if (!open_env(*f, true) || !open_meta(*f, true)) return undo(iserrno);
    if (int rc = mdb_env_sync(f->env, 1); rc != 0) return undo(lmdb_to_iserrno(rc));
    if (fsync(f->datfd) != 0) return undo(errno);
    unlock_meta(*f);
    return attach(std::move(f));
}

ISAM_API int isclose(int fd)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f) return -1;
    int e = 0;
    if (!f->readonly && fdatasync(f->datfd) != 0) e = errno;
    discard(*f);
    files()[size_t(fd)].reset();
    return e ? fail(e) : ok();
}

ISAM_API int iserase(const char *name)
{
    std::lock_guard<std::mutex> g(calls_lock());
    if (!name_ok(name)) return -1;
    int e1 = unlink(idx_path(name).c_str()) == 0 ? 0 : errno;
    int e2 = unlink(dat_path(name).c_str()) == 0 ? 0 : errno;
    if (e1 == ENOENT && e2 == ENOENT) return fail(ENOENT);
    if (e1 && e1 != ENOENT) return fail(e1);
    if (e2 && e2 != ENOENT) return fail(e2);
    return ok();
}

ISAM_API int isaddindex(int fd, const struct keydesc *key)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    if (!key) return fail(EBADARG);
    // A large table's new index may need a larger map of the index file.
    bool added = retry_when_full(*f, [f, key] {
        Op op(*f, true);
        if (!op.begin()) return false;
        if (!key_valid(*key, f->hdr.reclen) || f->hdr.nkeys >= NKEYS) return fail(EBADKEY), false;
        for (const Index &ix : f->idx)
            if (key_same_parts(ix.desc, *key)) return fail(EKEXISTS), false;

        int n = f->hdr.nkeys;
        Index nix{*key, key_length(*key), 0};
        nix.desc.k_len = int16_t(nix.klen);
        nix.desc.k_rootnode = n + 1;
        std::string dbname = "index." + std::to_string(n + 1);
        int rc = mdb_dbi_open(op.txn, dbname.c_str(), MDB_CREATE, &nix.dbi);
        if (rc == 0) rc = mdb_drop(op.txn, nix.dbi, 0);
        if (!lmdb_ok(rc)) return false;
        for (long r = 1; r <= long(f->hdr.nslots); ++r) {
            if (!read_slot(*f, r)) return false;
            if (f->slot[size_t(f->hdr.reclen)] != kLive) continue;
            if (key_taken(*f, op.txn, nix, f->slot.data(), r)) return fail(EDUPL), false;
            std::string e = index_entry(nix, f->slot.data(), r);
            MDB_val k{e.size(), e.data()}, v{0, nullptr};
            if (!lmdb_ok(mdb_put(op.txn, nix.dbi, &k, &v, 0))) return false;
        }
        f->hdr.keys[n] = nix.desc;
        f->hdr.nkeys = n + 1;
        f->hdr.schema += 1;
        if (!store_header(*f, op.txn) || !op.commit()) return false;
        f->schema = 0; // the next call opens the new index with the others
        return true;
    });
    return added ? ok() : -1;
}

ISAM_API int isindexinfo(int fd, void *buffer, int number)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f) return -1;
    if (!buffer) return fail(EBADARG);
    Op op(*f, false);
    if (!op.begin()) return -1;
    if (number == 0) {
        MDB_stat st;
        int rc = mdb_stat(op.txn, f->freedb, &st);
        if (rc != 0) return fail(lmdb_to_iserrno(rc));
        dictinfo d{};
        d.di_nkeys = int16_t(f->hdr.nkeys);
        d.di_recsize = int16_t(f->hdr.reclen);
        for (const Index &ix : f->idx)
            d.di_idxsize = int16_t(std::max<int>(d.di_idxsize, ix.klen));
        d.di_nrecords = int32_t(f->hdr.nslots - int64_t(st.ms_entries));
        std::memcpy(buffer, &d, sizeof d);
        return ok();
    }
    if (number < 1 || number > f->hdr.nkeys) return fail(EBADARG);
    std::memcpy(buffer, &f->hdr.keys[number - 1], sizeof(keydesc));
    return ok();
}

ISAM_API int isuniqueid(int fd, long *uniqueid)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    if (!uniqueid) return fail(EBADARG);
    Op op(*f, true);
    if (!op.begin()) return -1;
    long id = long(f->hdr.uniqueid);
    f->hdr.uniqueid += 1;
    if (!store_header(*f, op.txn) || !op.commit()) return -1;
    *uniqueid = id;
    return ok();
}

ISAM_API int issetunique(int fd, long uniqueid)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    Op op(*f, true);
    if (!op.begin()) return -1;
    f->hdr.uniqueid = uniqueid;
    if (!store_header(*f, op.txn) || !op.commit()) return -1;
    return ok();
}

ISAM_API int isfdmap(int fd, struct isfdstate *state)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f) return -1;
    if (!state) return fail(EBADARG);
    state->fs_reclen = f->hdr.reclen;
    state->fs_nkeys = f->hdr.nkeys;
    state->fs_curindex = f->curidx + 1;
    state->fs_keylen = f->curlen;
    state->fs_currec = f->currec;
    return ok();
}

} // extern "C"
