/* What the parts of the index database manager share; not exported. */
#ifndef KD_CORE_CATALOG_INDEX_DATABASE_INTERNAL_H
#define KD_CORE_CATALOG_INDEX_DATABASE_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/catalog/index/index_database.h"
#include "core/internal/big_endian.h"

/* The block allocation table of one handle. */
struct qix__bat_data {
    qix__list_t list;      /* free extents (qix__extent_el), by start */
    qix__index_t *index;   /* the same extents by length; null once dropped */
    uint32_t total_blocks; /* blocks the table covers */
    qix__fh *fh;
    int list_broken;     /* a list update ran out of memory */
    int trace;           /* qix__bat_trace level */
    unsigned char dirty; /* differs from the record on disk */
};

namespace kd::qix
{

/* Per-thread state of the module (context 75). */
struct State {
    int wt_threshold = 0;
    void *wt_arg = nullptr;
    qix__wt_callback wt_callback = nullptr;
    int imrec_count = 0;   /* in-memory records alive */
    int imrec_highest = 0; /* most alive since the last qix__init */
    int new_block_size = 0;
    /* Lets the tests make one of the module's allocations fail: asked with
       the tag before each allocation, true refuses it. */
    bool (*alloc_fault)(const char *tag) = nullptr;
};

/* The calling thread's state, or null before qix__init. */
State *state();

/* The module's heap calls: mm__ with the tag, after the fault hook. */
void *alloc(const char *tag, size_t size);
void *alloc_zeroed(const char *tag, size_t size);
void *resize(const char *tag, void *block, size_t size);
void release(const char *tag, void *block);

/* Big-endian words of the file. */
using kd::get_be32;
using kd::put_be32;

/* Words of the in-memory header record, addressed by their file offset
 * (QIX_HDR_*); the words are held in host order. */
uint32_t hdr_word(const qix__fh *fh, int file_offset);
void set_hdr_word(qix__fh *fh, int file_offset, uint32_t value);
unsigned char hdr_byte(const qix__fh *fh, int file_offset);
void set_hdr_byte(qix__fh *fh, int file_offset, unsigned char value);

/* The relocation table's count (host order) and entries (big-endian). */
int32_t reloc_count(const qix__fh *fh);
uint32_t reloc_entry(const qix__fh *fh, int rx);
/* n_recs plus every entry, modulo 2^32. */
uint32_t reloc_checksum(const qix__imrec *reloc);

/* Blocks a record of used_len data bytes needs. */
inline uint32_t blocks_for(int64_t used_len, int block_size)
{
    return static_cast<uint32_t>((used_len + QIX_RECHDR_LEN + block_size - 1) / block_size);
}

/* Writes the placed record at block (its header built first). */
int write_at(qix__imrec *rec, uint32_t block, int *err);

/* Record writes of a handle open for update are gathered while they fall
 * on adjacent blocks and reach the file in one write: an import writes
 * every directory and stat record once, mostly at the end of the file.
 * Every other access to the file (read, seek, size, truncate, sync,
 * close) writes what is gathered first, so nothing sees the file without
 * it. gather_write takes n bytes for offset; flush_writes writes what is
 * held. Both give 0 with a system error or QIX_ERR_SHORT_WRITE (the
 * gathered bytes are then dropped: the update has failed). */
int gather_write(qix__fh *fh, uint64_t offset, const unsigned char *data, int64_t n, int *err);
int flush_writes(qix__fh *fh, int *err);

/* A reader that walks the whole file (the export) reads records through a
 * window of the file's bytes: a directory record, its stat record and its
 * neighbours come in one read instead of one each. Nothing writes through
 * the handle meanwhile; a write empties the window all the same. Without
 * memory for it, records are read one by one. */
void open_window(qix__fh *fh);
void close_window(qix__fh *fh);
/* Up to n bytes of the file at offset, through the window when it is open;
 * as qix__read_at. */
int read_through(qix__fh *fh, uint64_t offset, unsigned char *to, int n);

/* The records a handle open with QIX_O_READ | QIX_O_KEEP_RECORDS keeps
 * (index_database_record_cache.cpp): the one read from block, or null; a
 * copy of rec, read from block, is kept (nothing for any other handle,
 * while an export's window is open, or without memory); what the handle
 * keeps is freed when its file is closed. */
const qix__imrec *cached_record(qix__fh *fh, uint32_t block);
/* The bound on what one handle keeps: the directory and stat records of a
 * catalog of about 300,000 entries, so that lookups spread over a client's
 * tree (a restore's names) are not each a read from the file. A record
 * larger than a quarter of it would only push the others out. */
inline constexpr size_t kKeptBytes = size_t(32) << 20;
inline constexpr size_t kLargestKept = kKeptBytes / 4;
void keep_record(qix__fh *fh, uint32_t block, const qix__imrec *rec);
void drop_record_cache(qix__fh *fh);
/* The entry named name (len bytes, no NUL) between first and end of copy,
 * a copy of a directory record the handle keeps, found in a table of the
 * record's names made at its first search: null when that cannot be said
 * (not kept, changed since it was read, damaged, names out of order, or
 * no such name), and the caller searches the entries one by one. */
unsigned char *kept_name_entry(qix__imrec *copy, const unsigned char *first,
                               const unsigned char *end, const char *name, size_t len);

/* Counts an in-memory record made or read / freed. */
void count_made();
void count_freed();

/* The header record's blocks at a block size. */
inline uint32_t header_blocks(int block_size)
{
    return static_cast<uint32_t>(QIX_HEADER_REC_LEN / block_size);
}

/* The size limit of a handle for a file of blocks blocks (0 when the file
 * is too large to open). */
uint32_t size_limit_for(int block_size, uint64_t blocks);

/* Prints on standard output (the allocation table's trace and the dumps). */
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* qix__local_make_ascii_index and qix__local_reopen_ascii_index; with
 * nofollow set no file is opened through a symbolic link (the index
 * daemon's streams, whose paths come from peers). */
int make_ascii_index(const uu_uuid *client, time_t backup_time, int raw, char **path, FILE **index,
                     FILE **vdw, bool nofollow, int *err);
int reopen_ascii_index(const char *path, uint32_t size_low, int32_t size_high, uint32_t offset_low,
                       int32_t offset_high, FILE **stream, bool nofollow, int *err);

/* After a file of an index directory failed to import or convert (err):
 * an incomplete one is removed once it is a week old (until then it may
 * still be written), one without a volume id at once; either is passed
 * over, err cleared, true. Any other failure: false, err kept. */
bool pass_over_failed_file(const std::string &path, int *err);

} // namespace kd::qix

#endif
