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
constexpr long kUniqueIdStep = 1024;

std::vector<std::unique_ptr<File>> &files()
{
    static std::vector<std::unique_ptr<File>> table;
    return table;
}

bool parse_mode(int mode, File &f)
{
    int access = mode & ISACCESSMASK;
    int lock = mode & ~(ISACCESSMASK | ISRDONLY);
    if (access == ISACCESSMASK || (lock != 0 && lock != ISMANULOCK && lock != ISEXCLLOCK)) return false;
    if ((mode & ISRDONLY) && access != ISINPUT) return false;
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
    forget_meta(f);
    close_env(f);
    unmap_data(f);
    if (f.datfd >= 0) close(f.datfd);
    f.datfd = -1;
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

// Ends an open or a build that holds the meta lock: lets the lock go, then
// hands the file to the table when it is ready, or closes it.
int hand_over(std::unique_ptr<File> f, bool ready)
{
    int e = iserrno;
    unlock_meta(*f);
    if (!ready) {
        discard(*f);
        return fail(e);
    }
    return attach(std::move(f));
}

// Opens the table name for a call that holds the calls lock: the index file
// is checked, and rebuilt from the data file when it cannot be trusted.
int open_table(const char *name, int mode)
{
    auto f = std::make_unique<File>();
    if (!parse_mode(mode, *f)) return fail(EBADARG);
    f->name = name;
    // An open that asked for the files as they are writes nothing to them.
    f->readonly = (mode & ISRDONLY) != 0;
    f->datfd = open(dat_path(f->name).c_str(), (f->readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (f->datfd < 0 && errno == EACCES && f->access == ISINPUT) {
        f->datfd = open(dat_path(f->name).c_str(), O_RDONLY | O_CLOEXEC);
        f->readonly = true;
    }
    if (f->datfd < 0) return fail(errno);
    struct stat st;
    if (fstat(f->datfd, &st) != 0 || st.st_size == 0) {
        // An empty data file is no table: what a build of an older layout
        // left when it died. isbuild takes the name over.
        int e = st.st_size == 0 ? ENOENT : errno;
        discard(*f);
        return fail(e);
    }
    if (!lock_open(*f, f->lockmode == ISEXCLLOCK) || !lock_meta(*f, true)) {
        int e = iserrno;
        discard(*f);
        return fail(e);
    }
    bool ready = check_on_open(*f) && map_data(*f);
    // With no other open of the table, nobody waits for its meta lock: a
    // count of waiters left by one that died goes.
    if (ready && !f->readonly && !others_open(*f)) f->shared->waiting.store(0);
    return hand_over(std::move(f), ready);
}

// Makes a rename or link in the folder of path last.
void sync_folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes a new data file holding only the description d under a temporary
// name, then gives it the table's name, which must be free (or hold an empty
// data file). Concurrent builders take turns on the temporary file. On
// success t holds the table's data file with its open lock and its meta lock
// (exclusive), both taken before the name existed: an open that finds the
// table waits on the meta lock until the builder has made its index file.
int make_data_file(File &t, const Desc &d)
{
    std::string dat = dat_path(t.name), tmp = dat + ".tmp";
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    for (;;) {
        t.datfd = open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (t.datfd < 0) return errno;
        // A lock on byte 0, which no lock of a table uses. The file is the
        // one to write only if, once locked, it still has the temporary name
        // and no other: the builder before may have given it the table's.
        int rc;
        while ((rc = fcntl(t.datfd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
        }
        struct stat held, named;
        if (rc != 0 || fstat(t.datfd, &held) != 0) {
            int e = errno;
            discard(t);
            return e;
        }
        if (stat(tmp.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev && held.st_nlink == 1)
            break;
        discard(t);
    }
    t.desc = d;
    int e = 0;
    if (ftruncate(t.datfd, 0) != 0 || ftruncate(t.datfd, kDataStart) != 0) e = errno;
    if (e == 0 && !write_desc(t)) e = iserrno;
    if (e == 0 && (!lock_open(t, t.lockmode == ISEXCLLOCK) || !lock_meta(t, true))) e = iserrno;
    if (e == 0 && link(tmp.c_str(), dat.c_str()) != 0) {
        e = errno;
        struct stat st;
        if (e == EEXIST && stat(dat.c_str(), &st) == 0 && st.st_size == 0)
            e = rename(tmp.c_str(), dat.c_str()) == 0 ? 0 : errno;
    }
    unlink(tmp.c_str());
    // The next builder waiting for the temporary file finds it gone.
    fl.l_type = F_UNLCK;
    fcntl(t.datfd, F_OFD_SETLK, &fl);
    if (e != 0) {
        discard(t);
        return e;
    }
    sync_folder(dat);
    return 0;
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
    if (!name_ok(name)) return -1;
    return open_table(name, mode);
}

ISAM_API int isbuild(const char *name, int reclen, const struct keydesc *key, int mode)
{
    return isbuildid(name, reclen, key, mode, 1);
}

ISAM_API int isbuildid(const char *name, int reclen, const struct keydesc *key, int mode,
                       long uniqueid)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File probe;
    if (!name_ok(name)) return -1;
    // A table built for reading only could never be given its indexes or
    // its unique-id counter: it is refused before anything is made.
    if (!parse_mode(mode, probe) || probe.access == ISINPUT || !key || reclen < 1 ||
        reclen > MAXRECLEN)
        return fail(EBADARG);
    if (!key_valid(*key, reclen)) return fail(EBADKEY);

    // The data file appears whole under its name or not at all; the index
    // file is then built from it, as after any damage.
    Desc d{};
    d.magic = kDescMagic;
    d.version = kDescVersion;
    d.reclen = reclen;
    d.nkeys = 1;
    d.keys[0] = *key;
    d.keys[0].k_len = int16_t(key_length(*key));
    d.keys[0].k_rootnode = 1;
    // In the description from the start: the first open of the table,
    // whoever makes it, finds the counter where the builder wants it.
    d.uniqueid = uniqueid;
    auto f = std::make_unique<File>();
    parse_mode(mode, *f);
    f->name = name;
    if (int e = make_data_file(*f, d); e != 0) return fail(e);
    // Still under the meta lock taken before the table had its name, so no
    // open has used an index file of it yet: whatever opens hold the open
    // lock wait for this one, and the index file is made whole first.
    bool ready = rebuild(*f) && map_data(*f);
    return hand_over(std::move(f), ready);
}

ISAM_API int isclose(int fd)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f) return -1;
    int e = 0;
    if (f->batch && !end_batch(*f)) e = iserrno;
    // The last close leaves the digest of the index file, which lets the
    // next open trust it without a rebuild.
    if (lock_meta(*f, true)) {
        mark_clean(*f);
        unlock_meta(*f);
    }
    if (!f->readonly && fdatasync(f->datfd) != 0 && e == 0) e = errno;
    discard(*f);
    files()[size_t(fd)].reset();
    return e ? fail(e) : ok();
}

ISAM_API int iserase(const char *name)
{
    std::lock_guard<std::mutex> g(calls_lock());
    if (!name_ok(name)) return -1;
    // The data file first: without it the name holds no table.
    int e1 = unlink(dat_path(name).c_str()) == 0 ? 0 : errno;
    int e2 = unlink(idx_path(name).c_str()) == 0 ? 0 : errno;
    unlink((idx_path(name) + ".tmp").c_str());
    if (e1 == ENOENT && e2 == ENOENT) return fail(ENOENT);
    if (e1 && e1 != ENOENT) return fail(e1);
    if (e2 && e2 != ENOENT) return fail(e2);
    return ok();
}

ISAM_API int isrepair(const char *name)
{
    std::lock_guard<std::mutex> g(calls_lock());
    if (!name_ok(name)) return -1;
    File f;
    f.name = name;
    f.datfd = open(dat_path(f.name).c_str(), O_RDWR | O_CLOEXEC);
    if (f.datfd < 0) return fail(errno);
    bool done = lock_open(f, true) && lock_meta(f, true) && read_desc(f) && rebuild(f);
    int e = iserrno;
    if (done) mark_clean(f);
    discard(f);
    return done ? ok() : fail(e);
}

ISAM_API int isdatareclen(const char *name, int *reclen)
{
    std::lock_guard<std::mutex> g(calls_lock());
    if (!name_ok(name)) return -1;
    if (!reclen) return fail(EBADARG);
    File f;
    f.name = name;
    f.datfd = open(dat_path(f.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (f.datfd < 0) return fail(errno);
    bool done = read_desc(f);
    int e = iserrno;
    if (done) *reclen = f.desc.reclen;
    discard(f);
    return done ? ok() : fail(e);
}

ISAM_API int isaddindex(int fd, const struct keydesc *key)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    // The map of the index file cannot grow while a transaction is open.
    if (!key || f->batch) return fail(EBADARG);
    // A large table's new index may need a larger map of the index file.
    bool added = retry_when_full(*f, [f, key] {
        Op op(*f, true);
        if (!op.begin()) return false;
        release_kept_others(*f);
        if (!key_valid(*key, f->hdr.reclen) || f->hdr.nkeys >= NKEYS) return refuse(EBADKEY);
        for (const Index &ix : f->idx)
            if (key_same_parts(ix.desc, *key)) return refuse(EKEXISTS);

        int n = f->hdr.nkeys;
        Index nix{*key, key_length(*key), 0};
        nix.desc.k_len = int16_t(nix.klen);
        nix.desc.k_rootnode = n + 1;
        std::string dbname = "index." + std::to_string(n + 1);
        f->opened_dbis = true;
        int rc = mdb_dbi_open(op.txn, dbname.c_str(), MDB_CREATE, &nix.dbi);
        if (rc == 0) rc = mdb_drop(op.txn, nix.dbi, 0);
        if (!lmdb_ok(*f, rc)) return false;
        for (long r = 1; r <= long(f->hdr.nslots); ++r) {
            if (!read_slot(*f, r)) return false;
            if (f->slot[size_t(f->slotlen - 1)] != kLive) continue;
            if (key_taken(*f, op.txn, nix, f->slot.data(), r)) return refuse(EDUPL);
            std::string e = index_entry(nix, f->slot.data(), slot_order(f->slot.data(), f->hdr.reclen));
            unsigned char value[8];
            uint64_t rv = uint64_t(r);
            for (int i = 7; i >= 0; --i, rv >>= 8)
                value[i] = static_cast<unsigned char>(rv & 0xff);
            MDB_val k{e.size(), e.data()}, v{8, value};
            if (!lmdb_ok(*f, mdb_put(op.txn, nix.dbi, &k, &v, 0))) return false;
        }
        f->hdr.keys[n] = nix.desc;
        f->hdr.nkeys = n + 1;
        f->hdr.schema += 1;
        if (!store_header(*f, op.txn) || !op.commit()) return false;
        f->schema = 0; // the next call opens the new index with the others
        // The description follows, for a rebuild: the index stands without it.
        if (read_desc(*f)) {
            f->desc.nkeys = f->hdr.nkeys;
            std::copy(f->hdr.keys, f->hdr.keys + NKEYS, f->desc.keys);
            write_desc(*f);
        }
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
        if (!lmdb_ok(*f, rc)) return -1;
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
    // The description's counter stays above every id handed out, so that a
    // rebuild never gives one again; it moves in steps.
    if (id >= f->desc.uniqueid) {
        if (!read_desc(*f)) return -1;
        if (id >= f->desc.uniqueid) {
            f->desc.uniqueid = id + kUniqueIdStep;
            if (!write_desc(*f)) return -1;
        }
    }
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
    if (!read_desc(*f)) return -1;
    f->desc.uniqueid = uniqueid;
    if (!write_desc(*f)) return -1;
    f->hdr.uniqueid = uniqueid;
    if (!store_header(*f, op.txn) || !op.commit()) return -1;
    return ok();
}

ISAM_API int isbegin(int fd)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f || !writable(*f)) return -1;
    if (f->batch) return fail(EBADARG);
    return begin_batch(*f) ? ok() : -1;
}

ISAM_API int iscommit(int fd)
{
    std::lock_guard<std::mutex> g(calls_lock());
    File *f = lookup(fd);
    if (!f) return -1;
    if (!f->batch) return fail(EBADARG);
    return end_batch(*f) ? ok() : -1;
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
