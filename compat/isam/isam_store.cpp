// The two files of a table, the locks that order the processes using it, the
// repair that follows a crash and the rebuild of a damaged index: README.md
// describes the files and the protocols.
#include "compat/isam/internal/isam_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <time.h>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::isam
{

namespace
{

constexpr off_t kRecordLockBase = off_t(1) << 61;
constexpr off_t kMetaLock = off_t(1) << 62;
constexpr off_t kOpenLock = kMetaLock + 1;
constexpr off_t kWaitLock = kMetaLock + 2; // held (shared) by every open waiting for the meta lock
constexpr size_t kMapFloor = size_t(1) << 23;
constexpr long kRebuildBatch = 20000; // slots indexed per transaction of a rebuild
constexpr size_t kMapSlack = size_t(64) << 20; // the map of the data file reaches this far beyond it
// Calls of a transaction between two commits of it: the map of the index
// file grows only between transactions, and this many changes stay well
// within the room every begin leaves.
constexpr int kBatchCalls = 512;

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

// The type of the lock another open holds on the byte at (F_UNLCK when
// none), or -1 when the system cannot tell.
int other_lock(const File &f, off_t at)
{
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(f.datfd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type;
}

// A read-only data file can carry only read locks.
short write_lock_type(const File &f)
{
    return f.readonly ? F_RDLCK : F_WRLCK;
}

bool full_pread(int fd, void *buf, size_t n, off_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, at + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            fail(r < 0 ? errno : EBADFILE);
            return false;
        }
        done += size_t(r);
    }
    return true;
}

bool full_pwrite(int fd, const void *buf, size_t n, off_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, static_cast<const char *>(buf) + done, n - done, at + off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fail(w < 0 ? errno : EIO);
            return false;
        }
        done += size_t(w);
    }
    return true;
}

bool data_size(File &f, off_t *size)
{
    struct stat st;
    if (fstat(f.datfd, &st) != 0) {
        fail(errno);
        return false;
    }
    *size = st.st_size;
    return true;
}

uint64_t desc_check(const Desc &d)
{
    return digest(&d, offsetof(Desc, check), kDescMagic);
}

bool desc_whole(const Desc &d)
{
    return d.magic == kDescMagic && d.version == kDescVersion && d.check == desc_check(d) &&
           d.reclen >= 1 && d.reclen <= MAXRECLEN && d.nkeys >= 1 && d.nkeys <= NKEYS;
}

// The size and digest of a file, read in fixed pieces.
bool file_digest(const std::string &path, uint64_t *size, uint64_t *hash)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buf(size_t(1) << 20);
    uint64_t h = 0, total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        h = digest(buf.data(), size_t(n), h);
        total += uint64_t(n);
    }
    close(fd);
    *size = total;
    *hash = h;
    return true;
}

bool open_env_at(File &f, const std::string &path, bool create, size_t mapsize)
{
    int rc = mdb_env_create(&f.env);
    if (rc == 0) rc = mdb_env_set_maxdbs(f.env, NKEYS + 4);
    if (rc == 0) rc = mdb_env_set_mapsize(f.env, mapsize);
    unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC | MDB_NORDAHEAD;
    if (f.readonly) flags |= MDB_RDONLY;
    if (rc == 0) {
        // The environment creates a missing file: only a rebuild may do that.
        struct stat st;
        if (!create && stat(path.c_str(), &st) != 0) rc = errno;
    }
    if (rc == 0) rc = mdb_env_open(f.env, path.c_str(), flags, 0666);
    if (rc != 0) {
        if (f.env) mdb_env_close(f.env);
        f.env = nullptr;
        fail(rc == ENOENT ? EDAMAGED : lmdb_to_iserrno(rc));
        return false;
    }
    return true;
}

// Makes the map of the index file cover what the file holds twice over,
// plus extra bytes. Runs only while the file has no transaction open.
bool ensure_map(File &f, size_t extra)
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
    return lmdb_ok(f, rc);
}

bool txn_begin(File &f, bool write, MDB_txn **txn)
{
    *txn = nullptr;
    if (!write && f.spare) {
        // The read transaction the last read kept: renewing it costs less
        // than a new one. Failing, it goes, and a new one is begun.
        MDB_txn *spare = f.spare;
        f.spare = nullptr;
        if (mdb_txn_renew(spare) == 0) {
            *txn = spare;
            return true;
        }
        mdb_txn_abort(spare);
    }
    // A reader needs no room to grow; a file grown by another is reported
    // by the begin as resized.
    if (write && !ensure_map(f, 0)) return false;
    int rc = mdb_txn_begin(f.env, nullptr, write ? 0 : MDB_RDONLY, txn);
    if (rc == MDB_MAP_RESIZED) {
        // Another process grew the file beyond this map.
        rc = mdb_env_set_mapsize(f.env, 0);
        if (rc == 0) rc = mdb_txn_begin(f.env, nullptr, write ? 0 : MDB_RDONLY, txn);
    }
    if (rc != 0) {
        *txn = nullptr;
        lmdb_ok(f, rc);
        return false;
    }
    return true;
}

// Index handles opened in a transaction that is aborted are closed with it:
// the schema is then read again by the next transaction.
void txn_abort(File &f, MDB_txn *&txn)
{
    if (!txn) return;
    mdb_txn_abort(txn);
    txn = nullptr;
    if (f.opened_dbis) f.schema = 0;
    f.opened_dbis = false;
}

bool txn_commit(File &f, MDB_txn *&txn)
{
    int rc = mdb_txn_commit(txn);
    txn = nullptr;
    f.opened_dbis = false;
    if (rc != 0) {
        f.schema = 0;
        lmdb_ok(f, rc);
        return false;
    }
    return true;
}

// Opens (or, for a rebuild, creates) the fixed databases and the indexes.
bool open_dbs(File &f, MDB_txn *txn, bool create)
{
    // The header and the pending entry live in the main database, which
    // every commit writes anyway (it holds the roots of the others).
    unsigned flags = create ? MDB_CREATE : 0;
    f.opened_dbis = true;
    if (!lmdb_ok(f, mdb_dbi_open(txn, nullptr, 0, &f.meta)) ||
        !lmdb_ok(f, mdb_dbi_open(txn, "free", flags, &f.freedb)))
        return false;
    if (!create) return true;
    f.idx.clear();
    for (int i = 0; i < f.hdr.nkeys; ++i) {
        std::string dbname = "index." + std::to_string(i + 1);
        Index ix{f.hdr.keys[i], key_length(f.hdr.keys[i]), 0};
        if (!lmdb_ok(f, mdb_dbi_open(txn, dbname.c_str(), MDB_CREATE, &ix.dbi))) return false;
        f.idx.push_back(ix);
    }
    return true;
}

bool load_schema(File &f, MDB_txn *txn, bool *changed)
{
    *changed = false;
    MDB_val k = text_val(kHeaderKey), v;
    int rc = mdb_get(txn, f.meta, &k, &v);
    if (rc != 0 || v.mv_size != sizeof(Header)) {
        if (rc == 0 || rc == MDB_NOTFOUND) rc = MDB_CORRUPTED;
        lmdb_ok(f, rc);
        return false;
    }
    Header h;
    std::memcpy(&h, v.mv_data, sizeof h);
    if (h.magic != kMagic || h.version != kVersion || h.reclen != f.desc.reclen || h.nkeys < 1 ||
        h.nkeys > NKEYS || h.nslots < 0) {
        lmdb_ok(f, MDB_CORRUPTED);
        return false;
    }
    f.hdr = h;
    if (h.schema == f.schema && f.schema != 0) return true;
    f.idx.clear();
    f.opened_dbis = true;
    for (int i = 0; i < h.nkeys; ++i) {
        std::string dbname = "index." + std::to_string(i + 1);
        Index ix{h.keys[i], key_length(h.keys[i]), 0};
        rc = mdb_dbi_open(txn, dbname.c_str(), 0, &ix.dbi);
        if (rc == 0 && !key_valid(ix.desc, h.reclen)) rc = MDB_CORRUPTED;
        if (rc != 0) {
            f.idx.clear();
            lmdb_ok(f, rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc);
            return false;
        }
        f.idx.push_back(ix);
    }
    f.schema = h.schema;
    *changed = true;
    return true;
}

// Brings one slot of the data file into the indexes: a live record gets its
// keys (unless a unique key is already held by another record, which can
// only follow damage: the slot is then marked deleted), anything else
// becomes a deleted slot.
bool reindex_slot(File &f, MDB_txn *txn, long recnum)
{
    if (!read_slot(f, recnum)) return false;
    char status = f.slot[size_t(f.slotlen - 1)];
    if (status == kLive && !any_key_taken(f, txn, f.slot.data(), recnum)) {
        uint64_t order = slot_order(f.slot.data(), f.hdr.reclen);
        f.hdr.nextorder = std::max(f.hdr.nextorder, order + 1);
        return add_keys(f, txn, f.slot.data(), order, recnum);
    }
    if (status != kDeleted && !write_slot(f, recnum, &kDeleted, 1, size_t(f.slotlen - 1)))
        return false;
    return put_free(f, txn, recnum);
}

bool pending_present(File &f, MDB_txn *txn, bool *present)
{
    MDB_val k = text_val(kPendingKey), v;
    int rc = mdb_get(txn, f.meta, &k, &v);
    if (rc != MDB_NOTFOUND && !lmdb_ok(f, rc)) return false;
    *present = rc == 0;
    return true;
}

off_t data_end(const File &f)
{
    return kDataStart + off_t(f.hdr.nslots) * f.slotlen;
}

bool repair_in(File &f, MDB_txn *txn)
{
    // An interrupted change in place: put the slot's old bytes back.
    MDB_val k = text_val(kPendingKey), v;
    int rc = mdb_get(txn, f.meta, &k, &v);
    if (rc == 0) {
        int64_t r;
        if (v.mv_size != 8 + size_t(f.slotlen)) return lmdb_ok(f, MDB_CORRUPTED);
        std::memcpy(&r, v.mv_data, 8);
        std::string old(static_cast<const char *>(v.mv_data) + 8, size_t(f.slotlen));
        if (r < 1 || r > f.hdr.nslots) return lmdb_ok(f, MDB_CORRUPTED);
        if (!write_slot(f, long(r), old.data(), old.size())) return false;
        if (!drop_pending(f, txn)) return false;
    } else if (rc != MDB_NOTFOUND && !lmdb_ok(f, rc)) {
        return false;
    }

    off_t size;
    if (!data_size(f, &size)) return false;
    // Records written before their index commit are never lost by a crash:
    // a data file shorter than the index says was cut by something else.
    if (size < data_end(f)) return refuse(ESHORTDATA);
    // Slots appended after the last commit.
    long extra = long((size - data_end(f)) / f.slotlen);
    for (long r = long(f.hdr.nslots) + 1; r <= long(f.hdr.nslots) + extra; ++r)
        if (!reindex_slot(f, txn, r)) return false;
    f.hdr.nslots += extra;
    // A partial slot at the end never held a committed record.
    if (size != data_end(f) && ftruncate(f.datfd, data_end(f)) != 0) return refuse(errno);
    // Ids handed out by a transaction that died may be in the slots just
    // indexed; the description's counter is above all of them.
    if (!read_desc(f)) return false;
    f.hdr.uniqueid = std::max(f.hdr.uniqueid, f.desc.uniqueid);
    return store_header(f, txn);
}

// Runs with the meta lock held exclusively. Trying again after a full map
// is safe: what a try changed in the data file the next try finds as done.
bool repair(File &f)
{
    release_kept_others(f);
    count_change(f);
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

// The map a rebuild of whole slots needs, with room to spare.
size_t rebuild_map(const File &f, long slots)
{
    size_t per = 64;
    for (int i = 0; i < f.hdr.nkeys; ++i)
        per += 3 * size_t(key_length(f.hdr.keys[i]) + kOrderLen + 8 + 16);
    return kMapFloor + 2 * size_t(slots + 1) * per;
}

bool rebuild_into(File &f, const std::string &path, long slots)
{
    if (!open_env_at(f, path, true, rebuild_map(f, std::min(slots, kRebuildBatch) + slots)))
        return false;
    MDB_txn *txn = nullptr;
    bool ok = txn_begin(f, true, &txn) && open_dbs(f, txn, true);
    for (long r = 1; ok && r <= slots; ++r) {
        ok = reindex_slot(f, txn, r);
        if (ok && r % kRebuildBatch == 0) ok = txn_commit(f, txn) && txn_begin(f, true, &txn);
    }
    ok = ok && store_header(f, txn) && txn_commit(f, txn);
    if (!ok) txn_abort(f, txn);
    if (ok && mdb_env_sync(f.env, 1) != 0) ok = refuse(EIO);
    close_env(f);
    return ok;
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

int lmdb_to_iserrno(int rc)
{
    if (rc == ENOMEM) return EBADMEM;
    if (rc > 0) return rc;
    if (rc == MDB_MAP_FULL) map_full_seen = true;
    if (rc == MDB_MAP_FULL || rc == MDB_TXN_FULL) return ENOSPC;
    return EDAMAGED;
}

bool lmdb_ok(int rc)
{
    if (rc == 0) return true;
    fail(lmdb_to_iserrno(rc));
    return false;
}

bool lmdb_ok(File &f, int rc)
{
    if (lmdb_ok(rc)) return true;
    if (iserrno == EDAMAGED) f.damaged = true;
    return false;
}

namespace
{

// An open that holds the open lock exclusively has the table to itself: no
// other open exists to order its calls against, so the meta lock would only
// cost two system calls a call. A read-only data file carries only a shared
// open lock, which gives no such promise.
bool table_to_itself(const File &f)
{
    return f.lockmode == ISEXCLLOCK && !f.readonly;
}

} // namespace

namespace
{

// Whether the meta lock of type held serves a call that wants want.
bool covers(short held, short want)
{
    return held == F_WRLCK || held == want;
}

// Whether an open of another process waits for the meta lock: the count in
// the shared page says so without a system call, the waiting byte says so
// for sure (and for a waiter with a read-only data file, which cannot count
// itself). A waiter takes the byte before it counts itself and uncounts
// itself before it lets the byte go, so a count above zero while nobody
// holds the byte can only be left by waiters that died.
bool others_wait_hint(const File &f)
{
    return f.shared && f.shared->waiting.load(std::memory_order_relaxed) > 0;
}

bool waiting_byte_held(const File &f)
{
    int type = other_lock(f, kWaitLock);
    return type != F_UNLCK && type != -1;
}

// Takes the meta lock as type (cmd F_OFD_SETLK or F_OFD_SETLKW) and notes it.
bool take_meta(File &f, int cmd, short type)
{
    if (!set_lock(f, cmd, type, kMetaLock, 1)) return false;
    f.metalock = type;
    return true;
}

void drop_meta(File &f)
{
    set_lock(f, F_OFD_SETLK, F_UNLCK, kMetaLock, 1);
    f.metalock = F_UNLCK;
}

std::vector<File *> &keepers()
{
    static auto *list = new std::vector<File *>; // outlives the files at exit
    return *list;
}

// The opens of this process that are in a transaction of isbegin.
std::vector<File *> &batches()
{
    static auto *list = new std::vector<File *>; // outlives the files at exit
    return *list;
}

// Whether another open of this process holds the table of f in a
// transaction: waiting for it would wait for ever.
bool batch_of_same_table(const File &f)
{
    // The usual case, one transaction and the caller in it, needs no look
    // at the files.
    const auto &held = batches();
    if (std::all_of(held.begin(), held.end(), [&f](const File *b) { return b == &f; }))
        return false;
    struct stat mine;
    if (fstat(f.datfd, &mine) != 0) return false;
    for (const File *b : held) {
        struct stat theirs;
        if (b != &f && fstat(b->datfd, &theirs) == 0 && theirs.st_dev == mine.st_dev &&
            theirs.st_ino == mine.st_ino)
            return true;
    }
    return false;
}

void forget_keeper(File &f)
{
    if (!f.kept) return;
    auto &k = keepers();
    k.erase(std::remove(k.begin(), k.end(), &f), k.end());
    f.kept = false;
}

// Lets go of a lock kept between calls; when another waits for it, the
// next call of this open lets that one go first.
void release_kept(File &f, bool waited_for)
{
    forget_keeper(f);
    drop_meta(f);
    if (waited_for) f.yield = true;
}

// Every lock this process keeps between calls: one of them may be what a
// wait is for, and a process that waits keeps nothing, so that no two
// processes can wait for each other.
void release_all_kept()
{
    auto &k = keepers();
    while (!k.empty())
        release_kept(*k.back(), false);
}

} // namespace

void release_kept_others(const File &self)
{
    std::vector<File *> now = keepers();
    for (File *f : now)
        if (f != &self) release_kept(*f, false);
}

namespace
{

// Gives the processes waiting for the meta lock that this open let go of a
// short time to take it before this one asks again: without it, an open
// that calls without a pause would take it back first every time. A count
// of waiters found with nobody waiting was left by waiters that died: it
// goes, unless it changed meanwhile.
void let_waiters_first(File &f)
{
    f.yield = false;
    for (int i = 0; i < 100; ++i) {
        int32_t seen = f.shared ? f.shared->waiting.load() : 0;
        if (!waiting_byte_held(f)) {
            if (seen > 0 && !f.readonly) f.shared->waiting.compare_exchange_strong(seen, 0);
            return;
        }
        struct timespec ts {
            0, 20000
        };
        nanosleep(&ts, nullptr);
    }
}

constexpr auto kKeepTick = std::chrono::milliseconds(1);
constexpr int kIdleLooks = 50; // looks without a call after which a kept lock goes

// Looks at the kept locks (calls lock held): lets go at once of those
// another process waits for, and of those of an open that has made no call
// for a while (nobody needs that, but a lock left to an open that stopped
// calling would keep the thread looking).
void look_at_kept()
{
    std::vector<File *> now = keepers();
    for (File *f : now) {
        // Only the lock byte: the thread never touches the map of a data
        // file, which a call may find cut short and repair or report.
        bool waited = waiting_byte_held(*f);
        if (f->calls != f->calls_seen) {
            f->calls_seen = f->calls;
            f->idle_looks = 0;
        }
        if (waited || ++f->idle_looks >= kIdleLooks) release_kept(*f, waited);
    }
}

// The thread that has the kept locks looked at every tick. It never waits
// for the calls lock, which a process making calls without a pause holds
// nearly all the time: when it cannot take it at once, the call that ends
// next looks instead. It is stopped at exit, before the table of open files
// goes; a child process made by fork has no such thread and keeps no lock.
class Keeper
{
  public:
    Keeper()
    {
        try {
            thread_ = std::thread([this] { run(); });
            running_ = true;
        } catch (const std::system_error &) {
            running_ = false; // locks are then never kept
        }
        if (running_) {
            std::atexit([] { keeper().stop(); });
            pthread_atfork(nullptr, nullptr, [] { keeper().forked_ = true; });
        }
    }
    bool running() const
    {
        return running_ && !forked_;
    }
    // A lock is kept where none was (calls lock held).
    void first_kept()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            any_ = true;
        }
        wake_.notify_one();
    }
    // At the end of a call (calls lock held): the look the thread could not make.
    void look_if_due()
    {
        if (due_.load(std::memory_order_relaxed) && due_.exchange(false)) look();
    }
    static Keeper &keeper()
    {
        static Keeper *k = new Keeper; // never destroyed: a forked child could not join its thread
        return *k;
    }

  private:
    void stop()
    {
        if (!running()) return;
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        running_ = false;
    }
    void look()
    {
        look_at_kept();
        if (keepers().empty()) {
            std::lock_guard<std::mutex> g(m_);
            any_ = false;
        }
    }
    void run()
    {
        std::unique_lock<std::mutex> g(m_);
        while (!stop_) {
            if (!any_) {
                wake_.wait(g);
                continue;
            }
            wake_.wait_for(g, kKeepTick);
            if (stop_) break;
            g.unlock();
            if (calls_lock().try_lock()) {
                look();
                calls_lock().unlock();
            } else {
                due_.store(true);
            }
            g.lock();
        }
    }
    std::thread thread_;
    std::mutex m_; // any_, stop_ and the thread's sleep
    std::condition_variable wake_;
    std::atomic<bool> due_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> forked_{false};
    bool any_ = false;
    bool stop_ = false;
};

Keeper &keeper()
{
    return Keeper::keeper();
}

} // namespace

bool lock_meta(File &f, bool exclusive)
{
    if (table_to_itself(f)) return true;
    short type = exclusive ? write_lock_type(f) : F_RDLCK;
    if (f.metalock != F_UNLCK) {
        // Kept since the last call (it stays on the keeper's list: the
        // keeper cannot look while a call runs).
        bool waited = others_wait_hint(f);
        if (covers(f.metalock, type) && !waited) return true;
        // A shared lock becomes exclusive in place when no other holds it.
        if (!waited && take_meta(f, F_OFD_SETLK, type)) return true;
        release_kept(f, waited);
    }
    if (f.yield) let_waiters_first(f);
    if (take_meta(f, F_OFD_SETLK, type)) return true;
    if (errno != EAGAIN && errno != EACCES) return refuse(errno == ENOLCK ? ENOLOK : errno);
    // Held by another open: perhaps one of this process keeping it.
    if (!keepers().empty()) {
        release_all_kept();
        if (take_meta(f, F_OFD_SETLK, type)) return true;
    }
    if (batch_of_same_table(f)) return refuse(EFLOCKED);
    // Held by another process: say so while waiting, so that a holder
    // keeping it between calls lets it go.
    bool counted = f.shared && !f.readonly;
    set_lock(f, F_OFD_SETLK, F_RDLCK, kWaitLock, 1);
    if (counted) f.shared->waiting.fetch_add(1);
    bool locked = take_meta(f, F_OFD_SETLKW, type);
    int e = errno;
    if (counted) f.shared->waiting.fetch_sub(1);
    set_lock(f, F_OFD_SETLK, F_UNLCK, kWaitLock, 1);
    if (!locked) return refuse(e == ENOLCK ? ENOLOK : e);
    return true;
}

void unlock_meta(File &f)
{
    if (table_to_itself(f)) return;
    forget_keeper(f);
    if (f.metalock != F_UNLCK) drop_meta(f);
}

void end_call_meta(File &f)
{
    // A transaction holds the lock until its end.
    if (table_to_itself(f) || f.metalock == F_UNLCK || f.batch) return;
    // Kept for the next call of this open while nobody else asks for it:
    // two system calls a call fewer.
    f.calls += 1;
    if (others_wait_hint(f) || !keeper().running()) {
        unlock_meta(f);
        f.yield = f.yield || others_wait_hint(f);
        return;
    }
    if (!f.kept) {
        auto &k = keepers();
        k.push_back(&f);
        f.kept = true;
        f.calls_seen = f.calls;
        f.idle_looks = 0;
        if (k.size() == 1) keeper().first_kept();
    }
    keeper().look_if_due();
}

void forget_meta(File &f)
{
    forget_keeper(f);
    f.metalock = F_UNLCK;
    f.yield = false;
}

bool lock_open(File &f, bool exclusive)
{
    short type = exclusive ? write_lock_type(f) : F_RDLCK;
    if (set_lock(f, F_OFD_SETLK, type, kOpenLock, 1)) return true;
    fail(errno == EAGAIN || errno == EACCES ? EFLOCKED : errno);
    return false;
}

bool others_open(File &f)
{
    // Failing to ask, assume the worst: another open would be harmed by a rebuild.
    return other_lock(f, kOpenLock) != F_UNLCK;
}

bool lock_record(File &f, long recnum)
{
    if (set_lock(f, F_OFD_SETLK, write_lock_type(f), kRecordLockBase + recnum, 1)) return true;
    fail(errno == EAGAIN || errno == EACCES ? ELOCKED : errno);
    return false;
}

bool record_locked_by_other(File &f, long recnum)
{
    int type = other_lock(f, kRecordLockBase + recnum);
    if (type == -1 || type == F_UNLCK) return false;
    fail(ELOCKED);
    return true;
}

void release_records(File &f)
{
    set_lock(f, F_OFD_SETLK, F_UNLCK, kRecordLockBase, kMetaLock - kRecordLockBase);
}

off_t slot_offset(const File &f, long recnum)
{
    return kDataStart + off_t(recnum - 1) * f.slotlen;
}

bool map_data(File &f)
{
    int prot = f.readonly ? PROT_READ : PROT_READ | PROT_WRITE;
    void *page = mmap(nullptr, kSharedPageLen, prot, MAP_SHARED, f.datfd, kSharedPage);
    if (page == MAP_FAILED) return refuse(errno);
    f.shared = static_cast<Shared *>(page);
    return true;
}

void unmap_data(File &f)
{
    if (f.shared) munmap(f.shared, kSharedPageLen);
    if (f.map) munmap(const_cast<char *>(f.map), f.maplen);
    f.shared = nullptr;
    f.map = nullptr;
    f.maplen = 0;
}

void count_change(File &f)
{
    if (f.shared && !f.readonly) f.shared->changes.fetch_add(1);
}

uint64_t changes_now(const File &f)
{
    return f.shared ? f.shared->changes.load() : 0;
}

const char *slot_view_mapping(File &f, long recnum)
{
    size_t end = size_t(slot_offset(f, recnum)) + size_t(f.slotlen);
    if (end > f.maplen) {
        // The map reaches well beyond the file, so that it follows the file
        // as it grows; only slots within the file are ever touched.
        off_t size;
        if (!data_size(f, &size) || size_t(size) < end) return nullptr;
        if (f.map) munmap(const_cast<char *>(f.map), f.maplen);
        f.maplen = size_t(size) + std::max(size_t(size), kMapSlack);
        void *m = mmap(nullptr, f.maplen, PROT_READ, MAP_SHARED, f.datfd, 0);
        f.map = m == MAP_FAILED ? nullptr : static_cast<const char *>(m);
        if (!f.map) f.maplen = 0;
        if (!f.map) return nullptr;
    }
    return f.map + end - size_t(f.slotlen);
}

bool read_slot(File &f, long recnum)
{
    if (const char *p = slot_view(f, recnum)) {
        std::memcpy(f.slot.data(), p, size_t(f.slotlen));
        return true;
    }
    return full_pread(f.datfd, f.slot.data(), size_t(f.slotlen), slot_offset(f, recnum));
}

bool write_slot(File &f, long recnum, const char *bytes, size_t n, size_t at)
{
    return full_pwrite(f.datfd, bytes, n, slot_offset(f, recnum) + off_t(at));
}

uint64_t slot_order(const char *slot, int reclen)
{
    const auto *p = reinterpret_cast<const unsigned char *>(slot + reclen);
    uint64_t order = 0;
    for (int i = 0; i < kOrderLen; ++i)
        order = (order << 8) | p[i];
    return order;
}

void set_slot_order(char *slot, int reclen, uint64_t order)
{
    for (int i = kOrderLen - 1; i >= 0; --i, order >>= 8)
        slot[reclen + i] = char(order & 0xff);
}

void set_layout(File &f, int reclen)
{
    f.slotlen = reclen + kOrderLen + 1;
    f.slot.assign(size_t(f.slotlen), 0);
    f.wbuf.assign(size_t(f.slotlen), 0);
}

bool read_desc(File &f)
{
    Desc copies[2];
    off_t size;
    if (!data_size(f, &size)) return false;
    if (size < kDataStart) return refuse(EBADFILE);
    for (int i = 0; i < 2; ++i)
        if (!full_pread(f.datfd, &copies[i], sizeof(Desc), kDescCopy[i])) return false;
    const Desc *best = nullptr;
    for (const Desc &d : copies)
        if (desc_whole(d) && (!best || d.seq > best->seq)) best = &d;
    if (!best) return refuse(EBADFILE);
    f.desc = *best;
    return true;
}

bool write_desc(File &f)
{
    release_kept_others(f); // the sync below may take long
    f.desc.seq += 1;
    f.desc.check = desc_check(f.desc);
    if (!full_pwrite(f.datfd, &f.desc, sizeof(Desc), kDescCopy[f.desc.seq % 2])) return false;
    if (fdatasync(f.datfd) != 0) return refuse(errno);
    return true;
}

bool open_env(File &f, bool create)
{
    return open_env_at(f, idx_path(f.name), create, kMapFloor);
}

void close_env(File &f)
{
    abort_batch(f);
    if (f.spare) mdb_txn_abort(f.spare);
    f.spare = nullptr;
    if (f.env) {
        if (!f.readonly) mdb_env_sync(f.env, 1);
        mdb_env_close(f.env);
    }
    f.env = nullptr;
    f.schema = 0;
    f.seen_txnid = 0;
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

bool load_schema(File &f, MDB_txn *txn)
{
    bool changed;
    return load_schema(f, txn, &changed);
}

bool store_header(File &f, MDB_txn *txn)
{
    MDB_val k = text_val(kHeaderKey), v{sizeof(Header), &f.hdr};
    return lmdb_ok(f, mdb_put(txn, f.meta, &k, &v, 0));
}

bool key_taken(File &f, MDB_txn *txn, const Index &ix, const char *record, long except)
{
    if (ix.desc.k_flags & ISDUPS) return false;
    std::string e = index_entry(ix, record, 0);
    MDB_cursor *c;
    if (!lmdb_ok(f, mdb_cursor_open(txn, ix.dbi, &c))) return false;
    MDB_val k{e.size(), e.data()}, v;
    bool taken = false;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    while (rc == 0 && k.mv_size == e.size() &&
           std::memcmp(k.mv_data, e.data(), size_t(ix.klen)) == 0) {
        if (value_recnum(v) != except) {
            taken = true;
            break;
        }
        rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) lmdb_ok(f, rc);
    mdb_cursor_close(c);
    return taken;
}

bool any_key_taken(File &f, MDB_txn *txn, const char *record, long except)
{
    for (const Index &ix : f.idx)
        if (key_taken(f, txn, ix, record, except)) return true;
    return false;
}

bool add_keys(File &f, MDB_txn *txn, const char *record, uint64_t order, long recnum)
{
    unsigned char value[8];
    uint64_t r = uint64_t(recnum);
    for (int i = 7; i >= 0; --i, r >>= 8)
        value[i] = static_cast<unsigned char>(r & 0xff);
    for (const Index &ix : f.idx) {
        std::string e = index_entry(ix, record, order);
        MDB_val k{e.size(), e.data()}, v{8, value};
        int rc = mdb_put(txn, ix.dbi, &k, &v, (ix.desc.k_flags & ISDUPS) ? 0 : MDB_NOOVERWRITE);
        if (rc == MDB_KEYEXIST) return refuse(EDUPL);
        if (!lmdb_ok(f, rc)) return false;
    }
    return true;
}

bool del_keys(File &f, MDB_txn *txn, const char *record, uint64_t order)
{
    for (const Index &ix : f.idx) {
        std::string e = index_entry(ix, record, order);
        MDB_val k{e.size(), e.data()};
        int rc = mdb_del(txn, ix.dbi, &k, nullptr);
        if (rc != MDB_NOTFOUND && !lmdb_ok(f, rc)) return false;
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
    return lmdb_ok(f, mdb_put(txn, f.freedb, &k, &v, 0));
}

bool put_pending(File &f, MDB_txn *txn, long recnum)
{
    std::string v(8 + size_t(f.slotlen), '\0');
    int64_t r = recnum;
    std::memcpy(v.data(), &r, 8);
    std::memcpy(v.data() + 8, f.slot.data(), size_t(f.slotlen));
    MDB_val k = text_val(kPendingKey), val{v.size(), v.data()};
    return lmdb_ok(f, mdb_put(txn, f.meta, &k, &val, 0));
}

bool drop_pending(File &f, MDB_txn *txn)
{
    MDB_val k = text_val(kPendingKey);
    int rc = mdb_del(txn, f.meta, &k, nullptr);
    return rc == MDB_NOTFOUND || lmdb_ok(f, rc);
}

bool rebuild(File &f)
{
    release_kept_others(f);
    count_change(f);
    close_env(f);
    f.damaged = false;
    if (f.readonly) return refuse(EDAMAGED);
    // Everything the index file holds comes from the description and the
    // slots; the order numbers come from the slots.
    f.hdr = Header{};
    f.hdr.magic = kMagic;
    f.hdr.version = kVersion;
    f.hdr.reclen = f.desc.reclen;
    f.hdr.nkeys = f.desc.nkeys;
    f.hdr.schema = 1;
    f.hdr.uniqueid = f.desc.uniqueid;
    f.hdr.nextorder = 1;
    std::copy(f.desc.keys, f.desc.keys + NKEYS, f.hdr.keys);
    for (int i = 0; i < f.hdr.nkeys; ++i)
        if (!key_valid(f.hdr.keys[i], f.hdr.reclen)) return refuse(EDAMAGED);
    set_layout(f, f.hdr.reclen);
    off_t size;
    if (!data_size(f, &size)) return false;
    long slots = long((size - kDataStart) / f.slotlen);
    f.hdr.nslots = slots;

    // Built beside the index file and renamed over it: a rebuild that dies
    // leaves the old file, which the next open finds as it was.
    std::string tmp = idx_path(f.name) + ".tmp";
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return refuse(errno);
    bool ok = rebuild_into(f, tmp, slots);
    if (ok && size != data_end(f) && ftruncate(f.datfd, data_end(f)) != 0) ok = refuse(errno);
    if (ok && rename(tmp.c_str(), idx_path(f.name).c_str()) != 0) ok = refuse(errno);
    if (!ok) {
        int e = iserrno;
        unlink(tmp.c_str());
        return refuse(e);
    }
    if (!open_env(f, false)) return false;
    MDB_txn *txn;
    if (!txn_begin(f, false, &txn)) return false;
    bool opened = open_dbs(f, txn, false) && load_schema(f, txn) && txn_commit(f, txn);
    if (!opened) txn_abort(f, txn);
    return opened;
}

bool check_on_open(File &f)
{
    release_kept_others(f);
    if (!read_desc(f)) return false;
    set_layout(f, f.desc.reclen);
    bool alone = !others_open(f);
    if (alone) {
        // Only an index file exactly as the last clean close left it is
        // trusted: anything else may be torn or damaged, and LMDB does not
        // survive every damage.
        uint64_t size = 0, hash = 0;
        bool clean = f.desc.idx_size != 0 && file_digest(idx_path(f.name), &size, &hash) &&
                     size == f.desc.idx_size && hash == f.desc.idx_digest;
        if (!clean) return rebuild(f);
    }
    bool ok = open_env(f, false);
    MDB_txn *txn = nullptr;
    ok = ok && txn_begin(f, false, &txn) && open_dbs(f, txn, false) && load_schema(f, txn) &&
         txn_commit(f, txn);
    if (!ok) txn_abort(f, txn);
    if (!ok && f.damaged && alone) return rebuild(f);
    if (!ok) return false;
    off_t size;
    if (!data_size(f, &size)) return false;
    if (size < data_end(f)) return refuse(ESHORTDATA);
    return true;
}

void mark_clean(File &f)
{
    release_kept_others(f);
    if (f.readonly || !f.env || f.damaged || others_open(f) || !read_desc(f)) return;
    MDB_txn *txn;
    if (!txn_begin(f, false, &txn)) return;
    bool loaded = load_schema(f, txn);
    txn_abort(f, txn);
    MDB_envinfo info;
    if (!loaded || mdb_env_info(f.env, &info) != 0 || mdb_env_sync(f.env, 1) != 0) return;
    Desc &d = f.desc;
    bool same = d.idx_size != 0 && d.idx_txnid == info.me_last_txnid &&
                d.uniqueid == f.hdr.uniqueid && d.nkeys == f.hdr.nkeys;
    if (same) return;
    uint64_t size, hash;
    if (!file_digest(idx_path(f.name), &size, &hash)) return;
    d.idx_txnid = info.me_last_txnid;
    d.idx_size = size;
    d.idx_digest = hash;
    d.uniqueid = f.hdr.uniqueid;
    d.nkeys = f.hdr.nkeys;
    std::copy(f.hdr.keys, f.hdr.keys + NKEYS, d.keys);
    write_desc(f);
}

File::~File()
{
    forget_meta(*this);
    close_env(*this);
    unmap_data(*this);
    if (datfd >= 0) close(datfd);
}

Op::~Op()
{
    abort();
}

void Op::abort()
{
    if (borrowed) {
        txn = nullptr;
        borrowed = false;
        // What a failed write changed cannot be taken out of the
        // transaction alone: the transaction goes, as after a crash.
        if (write && !unchanged) abort_batch(f);
        return;
    }
    if (txn && !write && !f.opened_dbis && !f.spare) {
        mdb_txn_reset(txn);
        f.spare = txn;
        txn = nullptr;
    }
    txn_abort(f, txn);
    if (locked) end_call_meta(f);
    locked = false;
}

bool Op::begin()
{
    if (f.batch) {
        // The transaction holds the lock and its begin checked the state;
        // nobody else changed the table since.
        f.ahead.clear();
        if (write) count_change(f);
        if (f.batch_calls >= kBatchCalls && !commit_batch(f)) return false;
        txn = f.batch;
        borrowed = true;
        return true;
    }
    if (!lock_meta(f, write)) return false;
    locked = true;
    f.ahead.clear();
    // Changes counted since this open last looked, with no transaction
    // committed since: a writer died before its commit, perhaps after
    // adding slots (a transaction of isbegin adds many).
    const bool others_changed = changes_now(f) != f.seen_changes;
    if (write) count_change(f);
    for (int round = 0; round < 4; ++round) {
        bool ready = !f.damaged && f.env && txn_begin(f, write, &txn);
        // The state is as the last check (or this open's own commit) left it
        // while no other open changed anything since.
        if (ready && f.schema != 0 && !others_changed &&
            mdb_txn_id(txn) - (write ? 1 : 0) == f.seen_txnid) {
            f.seen_changes = changes_now(f);
            return true;
        }
        bool changed = false, pending = false;
        off_t size = 0;
        ready = ready && load_schema(f, txn, &changed);
        if (ready && changed) {
            // Keep the index handles just opened.
            if (!txn_commit(f, txn)) return false;
            continue;
        }
        ready = ready && pending_present(f, txn, &pending) && data_size(f, &size);
        if (ready && !pending && size == data_end(f)) {
            f.seen_txnid = mdb_txn_id(txn) - (write ? 1 : 0);
            f.seen_changes = changes_now(f);
            return true;
        }
        txn_abort(f, txn);
        if (!f.damaged && !ready) return false;
        if (ready && !pending && size < data_end(f)) return refuse(ESHORTDATA);
        if (f.readonly) return refuse(f.damaged ? EDAMAGED : EBADFILE);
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
        bool ok;
        if (!f.damaged)
            ok = repair(f);
        else if (others_open(f)) // the index file is replaced only while no other open uses it
            ok = refuse(EDAMAGED);
        else
            ok = read_desc(f) && rebuild(f);
        if (!write) {
            unlock_meta(f);
            locked = false;
            if (!lock_meta(f, false)) return false;
            locked = true;
        }
        if (!ok) return false;
    }
    fail(EBADFILE);
    return false;
}

bool Op::commit()
{
    if (borrowed) {
        txn = nullptr;
        borrowed = false;
        f.batch_calls += 1;
        // A change in place leaves no pending entry for a later failure to
        // undo it with.
        // The call stands once its commit does, even if no transaction
        // can follow it (the calls after it then go one by one).
        bool committed = !in_place;
        if (in_place) commit_batch(f, &committed);
        return committed;
    }
    uint64_t id = mdb_txn_id(txn);
    if (!txn_commit(f, txn)) return false;
    f.seen_txnid = id;
    f.seen_changes = changes_now(f);
    return true;
}

bool Op::restart()
{
    if (borrowed) {
        // The slot is about to change in place: its old bytes must be in
        // the index file first, where a repair finds them.
        if (!commit_batch(f)) {
            txn = nullptr;
            borrowed = false;
            return false;
        }
        txn = f.batch;
        in_place = true;
        return true;
    }
    return commit() && txn_begin(f, write, &txn);
}

bool begin_batch(File &f)
{
    Op op(f, true);
    if (!op.begin()) return false;
    f.batch = op.txn;
    op.txn = nullptr;
    op.locked = false;
    f.batch_calls = 0;
    // Nobody but the end of the transaction lets the lock go.
    forget_keeper(f);
    batches().push_back(&f);
    return true;
}

namespace
{

// The transaction is over: the state is taken afresh by the next call,
// which repairs what a failed commit left.
void drop_batch(File &f, bool keep_lock)
{
    auto &b = batches();
    b.erase(std::remove(b.begin(), b.end(), &f), b.end());
    f.batch = nullptr;
    f.batch_calls = 0;
    if (keep_lock) {
        end_call_meta(f);
        return;
    }
    f.seen_txnid = 0;
    f.schema = 0;
    unlock_meta(f);
}

} // namespace

namespace
{

// Commits the batch's changes and takes their mark as seen; a failure drops
// the batch.
bool commit_changes(File &f)
{
    uint64_t id = mdb_txn_id(f.batch);
    if (!txn_commit(f, f.batch)) {
        int e = iserrno;
        drop_batch(f, false);
        return refuse(e);
    }
    f.seen_txnid = id;
    f.seen_changes = changes_now(f);
    return true;
}

} // namespace

bool commit_batch(File &f, bool *committed)
{
    if (!commit_changes(f)) return false;
    if (committed) *committed = true;
    f.batch_calls = 0;
    if (txn_begin(f, true, &f.batch)) return true;
    int e = iserrno;
    drop_batch(f, false);
    return refuse(e);
}

bool end_batch(File &f)
{
    if (!commit_changes(f)) return false;
    drop_batch(f, true);
    return true;
}

void abort_batch(File &f)
{
    if (!f.batch) return;
    txn_abort(f, f.batch);
    drop_batch(f, false);
}

} // namespace kd::isam
