// Private to trvdisam: the open-file record, the stored table header and the
// helpers the calls share.
#ifndef KD_COMPAT_ISAM_INTERNAL_H
#define KD_COMPAT_ISAM_INTERNAL_H

#ifndef TRVDISAM_BUILDING
#error "private header of trvdisam: include compat/isam/trvdisam.h instead"
#endif

#include "compat/isam/trvdisam.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kd::isam
{

constexpr char kLive = '\n';
constexpr char kDeleted = '\0';

// The data file: two copies of its description in the first page, a page
// the processes share, then the slots (README.md).
constexpr off_t kDescCopy[2] = {0, 2048};
constexpr off_t kSharedPage = 4096;
constexpr size_t kSharedPageLen = 4096;
constexpr off_t kDataStart = 8192;
constexpr int kOrderLen = 8; // the order number after the record in a slot

// The table's description as the data file keeps it: everything a rebuild of
// the index file needs, and the digest of the index file as its last close
// left it.
struct Desc {
    uint32_t magic;
    uint32_t version;
    uint64_t seq; // the copy with the higher sequence number is current
    int32_t reclen;
    int32_t nkeys;
    keydesc keys[NKEYS];
    int64_t uniqueid; // never below any unique id handed out
    uint64_t idx_txnid; // the index file's last transaction at its last clean close
    uint64_t idx_size;  // its size then, 0 when there was none
    uint64_t idx_digest;
    uint64_t check; // digest of the bytes above
};
constexpr uint32_t kDescMagic = 0x4b494454; // "TDIK"
constexpr uint32_t kDescVersion = 1;

// The table's state in the index file, stored under "header".
struct Header {
    uint32_t magic;
    uint32_t version;
    int32_t reclen;
    int32_t nkeys;
    uint32_t schema; // changes whenever an index is added
    uint32_t reserved;
    int64_t uniqueid;
    int64_t nslots;     // slots of the data file that the indexes cover
    uint64_t nextorder; // order number of the next record added or moved
    keydesc keys[NKEYS];
};
constexpr uint32_t kMagic = 0x4b495341; // "ASIK"
constexpr uint32_t kVersion = 2;

// The page of the data file that the opens of a table share through their
// maps of it: every change of the table counts in changes before it is made.
// Opens of other processes that wait for the meta lock count themselves in
// waiting, so that one keeping it between calls lets it go.
struct Shared {
    std::atomic<uint64_t> changes;
    std::atomic<int32_t> waiting;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters need no lock");
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared counters need no lock");

// Entries read ahead by a scan with ISNEXT: good while the table's change
// count stays as it was when they were read (their records are then as they
// were too).
struct ReadAhead {
    uint64_t changes = 0;
    int curidx = -1;
    std::string keys;          // the entries, one after the other
    std::vector<size_t> ends;  // where each entry ends in keys
    std::vector<long> recnums; // the record of each entry
    size_t next = 0;
    size_t want = 0; // how many the next fill reads: grows while a scan goes on
    void clear()
    {
        keys.clear();
        ends.clear();
        recnums.clear();
        next = 0;
        curidx = -1;
    }
    void add(const void *entry, size_t n, long recnum)
    {
        keys.append(static_cast<const char *>(entry), n);
        ends.push_back(keys.size());
        recnums.push_back(recnum);
    }
    void entry(size_t i, std::string *out) const
    {
        size_t begin = i == 0 ? 0 : ends[i - 1];
        out->assign(keys, begin, ends[i] - begin);
    }
};

struct Index {
    keydesc desc;
    int klen;
    MDB_dbi dbi;
};

struct File {
    std::string name;
    int access = ISINPUT; // ISINPUT, ISOUTPUT or ISINOUT
    int lockmode = 0;     // ISMANULOCK, ISEXCLLOCK or 0
    bool readonly = false;
    int datfd = -1;
    MDB_env *env = nullptr;
    MDB_dbi meta = 0, freedb = 0;
    Header hdr{};
    Desc desc{};
    std::vector<Index> idx;
    uint32_t schema = 0;
    int slotlen = 0;
    bool damaged = false; // an LMDB call found the index file damaged
    // The meta lock this open holds (F_UNLCK, F_RDLCK or F_WRLCK), whether it
    // is kept between calls, the calls that ended holding it (the count seen
    // at the keeper's last look, and the looks since it last changed), and
    // whether it was let go for a waiter.
    short metalock = F_UNLCK;
    bool kept = false;
    bool yield = false;
    uint64_t calls = 0, calls_seen = 0;
    int idle_looks = 0;
    uint64_t seen_txnid = 0; // the index file's transaction at which the state was last checked
    uint64_t seen_changes = 0; // the table's change count then (Shared::changes)
    bool opened_dbis = false; // the open transaction opened database handles
    MDB_txn *spare = nullptr; // a read transaction kept for the next read
    // The transaction isbegin opened, which the calls run in; batch_calls
    // counts the calls since it was last committed.
    MDB_txn *batch = nullptr;
    int batch_calls = 0;

    Shared *shared = nullptr; // the data file's shared page
    const char *map = nullptr; // the data file, read-only
    size_t maplen = 0;
    ReadAhead ahead;

    // Position: the index read by, the key length of the last start, the
    // index entry the file stands on, the current record and whether a
    // start has found it without reading it.
    int curidx = 0;
    int curlen = 0;
    std::string pos;
    long currec = 0;
    bool started = false;

    std::vector<char> slot; // one slot's bytes as read
    std::vector<char> wbuf; // one slot's bytes to write

    File() = default;
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File(); // closes what is still open
};

// Results of the calls: -1 with the reason in iserrno, or 0.
inline int fail(int e)
{
    iserrno = e;
    return -1;
}
// The same for the helpers: false with the reason in iserrno.
inline bool refuse(int e)
{
    iserrno = e;
    return false;
}
inline int ok()
{
    iserrno = 0;
    return 0;
}

// Keys (isam_keys.cpp).
bool key_valid(const keydesc &k, int reclen);
int key_length(const keydesc &k);
bool key_same_parts(const keydesc &a, const keydesc &b);
void key_encode(const keydesc &k, const char *record, unsigned char *out);
// Index entry of a record: the encoded key, followed in an index with
// duplicates by the record's order number; the entry's value is the record
// number.
std::string index_entry(const Index &ix, const char *record, uint64_t order);
long value_recnum(const MDB_val &v);
// A 64-bit digest of bytes (damage detection, not security).
uint64_t digest(const void *data, size_t n, uint64_t seed = 0);

// Files, locks, transactions and repair (isam_store.cpp).
std::string dat_path(const std::string &name);
std::string idx_path(const std::string &name);
int lmdb_to_iserrno(int rc);
bool lmdb_ok(int rc); // false with the reason in iserrno unless rc is 0
bool lmdb_ok(File &f, int rc); // the same, noting damage of the index file

// The meta lock. A call ends with end_call_meta, which keeps the lock for the
// open's next call while no other process waits for it (a thread lets go of
// it when the open makes no call for a while, or another process waits);
// unlock_meta lets go of it at once. forget_meta: the data file is closing.
bool lock_meta(File &f, bool exclusive);
void unlock_meta(File &f);
void end_call_meta(File &f);
void forget_meta(File &f);
// Lets go of the locks the process keeps for its other opens: a call that
// may take long (a repair, a rebuild, a digest of the index file, a new
// index, a sync) would hold them all that time, out of the thread's reach.
void release_kept_others(const File &self);
bool lock_open(File &f, bool exclusive);
bool others_open(File &f); // whether another open of the table exists
bool lock_record(File &f, long recnum);            // sets ELOCKED when another holds it
bool record_locked_by_other(File &f, long recnum); // sets iserrno on failure too
void release_records(File &f);

bool read_slot(File &f, long recnum); // into f.slot
// The bytes of a slot in the map of the data file, or null when it lies
// beyond the file.
const char *slot_view_mapping(File &f, long recnum); // maps the file again first
inline const char *slot_view(File &f, long recnum)
{
    size_t end = size_t(kDataStart) + size_t(recnum) * size_t(f.slotlen);
    return end <= f.maplen ? f.map + end - size_t(f.slotlen) : slot_view_mapping(f, recnum);
}
// Maps the data file's shared page and the file (at open); unmaps them.
bool map_data(File &f);
void unmap_data(File &f);
// Counts a change of the table, before it is made; the count now.
void count_change(File &f);
uint64_t changes_now(const File &f);
bool write_slot(File &f, long recnum, const char *bytes, size_t n, size_t at = 0);
off_t slot_offset(const File &f, long recnum);
uint64_t slot_order(const char *slot, int reclen);
void set_slot_order(char *slot, int reclen, uint64_t order);

// The description in the data file: read_desc takes the current copy into
// f.desc (EBADFILE when neither copy is whole), write_desc writes f.desc as
// the next copy and syncs it.
bool read_desc(File &f);
bool write_desc(File &f);
void set_layout(File &f, int reclen); // slot length and buffers

bool open_env(File &f, bool create);
// Runs step (which opens and ends its own transactions) again, with a larger
// map of the index file, while it fails because the map is full.
bool retry_when_full(File &f, const std::function<bool()> &step);
bool load_schema(File &f, MDB_txn *txn); // reads the header and opens the index databases
void close_env(File &f);
bool store_header(File &f, MDB_txn *txn);

// Opening checks, run with the meta lock held exclusively: the index file is
// used as it is while other opens exist or when it is as the last clean
// close left it; otherwise, or when it is missing or damaged, it is rebuilt
// from the data file. The data file may not be shorter than the index says.
bool check_on_open(File &f);
// Builds the index file again from the data file (meta lock held
// exclusively, no environment open); the file is then open.
bool rebuild(File &f);
// At the last close of the table: records the digest of the index file.
void mark_clean(File &f);

// The transaction of isbegin (meta lock held exclusively, the state checked
// by an Op's begin): begin_batch opens it and keeps the lock from the keeper
// thread, commit_batch writes it and opens the next, end_batch commits it
// and hands the lock back to the keeping of ordinary calls (or, after a
// failure, lets it go); a file that closes aborts it.
bool begin_batch(File &f);
bool commit_batch(File &f, bool *committed = nullptr); // committed: the commit stood
bool end_batch(File &f);
void abort_batch(File &f);

// An operation runs under the table's meta lock inside one transaction; in
// a transaction of isbegin, in that transaction itself. There a write that
// fails after it changed anything ends the transaction (LMDB cannot undo
// part of one), which leaves only records added since its last commit to
// the next call's repair: a change in place commits the transaction before
// and after it. A write that fails before it changed anything says so
// (refuse_unchanged), and the transaction goes on.
struct Op {
    File &f;
    bool write;
    MDB_txn *txn = nullptr;
    bool locked = false;
    bool borrowed = false;  // txn is f.batch
    bool unchanged = false; // the call failed before it changed anything
    bool in_place = false;  // a change in place: f.batch commits behind it
    explicit Op(File &file, bool w) : f(file), write(w) {}
    ~Op();
    bool begin();   // lock, refresh the schema, repair after a crash
    bool commit();  // commits and keeps the lock
    bool restart(); // commits and opens a new transaction of the same kind
    void abort();
    int refuse_unchanged(int e)
    {
        unchanged = true;
        return fail(e);
    }
};

bool put_free(File &f, MDB_txn *txn, long recnum);
// The slot's current bytes (in f.slot) are kept until the change is committed.
bool put_pending(File &f, MDB_txn *txn, long recnum);
bool drop_pending(File &f, MDB_txn *txn);

// The entries of a record (its bytes and order number) in every index;
// EDUPL when a unique index holds the key already.
bool add_keys(File &f, MDB_txn *txn, const char *record, uint64_t order, long recnum);
bool del_keys(File &f, MDB_txn *txn, const char *record, uint64_t order);
// Whether a unique index already holds the key of record for a record other
// than except.
bool key_taken(File &f, MDB_txn *txn, const Index &ix, const char *record, long except);
bool any_key_taken(File &f, MDB_txn *txn, const char *record, long except);

// The table of open files (isam_open.cpp). Every call holds the lock.
std::mutex &calls_lock();
File *lookup(int fd);         // sets ENOTOPEN for a bad descriptor
bool readable(const File &f); // sets ENOTOPEN when not
bool writable(const File &f); // sets ENOTOPEN when not

} // namespace kd::isam

#endif
