// Private to trvdisam: the open-file record, the stored table header and the
// helpers the calls share.
#ifndef KD_COMPAT_ISAM_INTERNAL_H
#define KD_COMPAT_ISAM_INTERNAL_H

#ifndef TRVDISAM_BUILDING
#error "private header of trvdisam: include compat/isam/trvdisam.h instead"
#endif

#include "compat/isam/trvdisam.h"

#include <lmdb.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kd::isam
{

constexpr char kLive = '\n';
constexpr char kDeleted = '\0';

// The table's description, stored under "header" in the index file.
struct Header {
    uint32_t magic;
    uint32_t version;
    int32_t reclen;
    int32_t nkeys;
    uint32_t schema; // changes whenever an index is added
    uint32_t reserved;
    int64_t uniqueid;
    int64_t nslots; // slots of the data file that the indexes cover
    keydesc keys[NKEYS];
};
constexpr uint32_t kMagic = 0x4b495341; // "ASIK"
constexpr uint32_t kVersion = 1;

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
    std::vector<Index> idx;
    uint32_t schema = 0;
    int slotlen = 0;

    // Position: the index read by, the key length of the last start, the
    // index entry (key bytes and record number) the file stands on, the
    // current record and whether a start has found it without reading it.
    int curidx = 0;
    int curlen = 0;
    std::string pos;
    long currec = 0;
    bool started = false;

    std::vector<char> slot; // one slot's bytes as read
    std::vector<char> wbuf; // one slot's bytes to write
};

// Results of the calls: -1 with the reason in iserrno, or 0.
inline int fail(int e)
{
    iserrno = e;
    return -1;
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
// Index entry of a record: the encoded key followed by the record number.
std::string index_entry(const Index &ix, const char *record, long recnum);
long entry_recnum(const MDB_val &v);

// Files, locks, transactions and repair (isam_store.cpp).
std::string dat_path(const std::string &name);
std::string idx_path(const std::string &name);
int lmdb_to_iserrno(int rc);
bool lmdb_ok(int rc); // false with the reason in iserrno unless rc is 0

bool lock_meta(File &f, bool exclusive);
void unlock_meta(File &f);
bool lock_open(File &f, bool exclusive);
bool lock_record(File &f, long recnum);            // sets ELOCKED when another holds it
bool record_locked_by_other(File &f, long recnum); // sets iserrno on failure too
void release_records(File &f);

bool read_slot(File &f, long recnum); // into f.slot
bool write_slot(File &f, long recnum, const char *bytes, size_t n, size_t at = 0);
off_t slot_offset(const File &f, long recnum);

bool open_env(File &f, bool create);
// Runs step (which opens and ends its own transactions) again, with a larger
// map of the index file, while it fails because the map is full.
bool retry_when_full(File &f, const std::function<bool()> &step);
bool load_schema(File &f, MDB_txn *txn); // reads the header and opens the index databases
void close_env(File &f);
bool store_header(File &f, MDB_txn *txn);

// An operation runs under the table's meta lock inside one transaction.
struct Op {
    File &f;
    bool write;
    MDB_txn *txn = nullptr;
    bool locked = false;
    explicit Op(File &file, bool w) : f(file), write(w) {}
    ~Op();
    bool begin();   // lock, refresh the schema, repair after a crash
    bool commit();  // commits and keeps the lock
    bool restart(); // commits and opens a new transaction of the same kind
    void abort();
};

bool put_free(File &f, MDB_txn *txn, long recnum);
// The slot's current bytes (in f.slot) are kept until the change is committed.
bool put_pending(File &f, MDB_txn *txn, long recnum);
bool drop_pending(File &f, MDB_txn *txn);

bool add_keys(File &f, MDB_txn *txn, const char *record, long recnum, bool check_unique);
bool del_keys(File &f, MDB_txn *txn, const char *record, long recnum);
// Whether a unique index already holds the key of record for a record other
// than except.
bool key_taken(File &f, MDB_txn *txn, const Index &ix, const char *record, long except);

// The table of open files (isam_open.cpp). Every call holds the lock.
std::mutex &calls_lock();
File *lookup(int fd);         // sets ENOTOPEN for a bad descriptor
bool readable(const File &f); // sets ENOTOPEN when not
bool writable(const File &f); // sets ENOTOPEN when not

} // namespace kd::isam

#endif
