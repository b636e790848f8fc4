/* The database file: block I/O, the header record, opening, creating and
 * closing. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#include "platform/files/file_io.h"

namespace
{

constexpr char kHandleTag[] = "CVqix/open/file handle";
constexpr char kMagic[] = "CVixf";
constexpr int kMagicField = 8;
constexpr uint32_t kSizeLimitMax = 0xffffffffu;
constexpr int kDefaultMode = 0644;

/* Data offset of a header field given by its file offset. */
constexpr int at(int file_offset)
{
    // The data array of a record starts after the record header, so file offset QIX_RECHDR_LEN is
    // data[0]. Offsets below that length would come out negative and must not be passed.
    return file_offset - QIX_RECHDR_LEN;
}

/* The header words held in host order while the database is open. */
constexpr int kHostWords[] = {QIX_HDR_BLOCK_SIZE,  QIX_HDR_RESERVED,    QIX_HDR_UPDATE_TIME,
                              QIX_HDR_CREATE_TIME, QIX_HDR_RELOC_CKSUM, QIX_HDR_RELOC_BLOCK};

// Returns the exponent of a block size that is a power of two from 16 to 512, else -1. 512 gives
// 9; 48 stops at shift 6, where 64 differs from 48, and gives -1. The loop shifts an int, so a
// caller with a size read from disk checks its range first, as qix__read_hdr does.
int shift_of(int block_size)
{
    int shift = 0;
    while ((1 << shift) < block_size)
        shift++;
    return (1 << shift) == block_size && shift >= 4 && shift <= 9 ? shift : -1;
}

bool access_valid(int flags)
{
    int access = flags & QIX_O_ACCESS_MASK;
    return access == QIX_O_READ || access == QIX_O_READWRITE;
}

bool for_update(const qix__fh *fh)
{
    return (fh->flags & QIX_O_UPDATE) != 0;
}

int now()
{
    return static_cast<int>(time(nullptr));
}

// System errors travel as ER_SYSTEM_BASE plus errno. Two of them get a code of their own here, and
// the rest pass through unchanged.
int open_error(int err)
{
    if (err == ER_SYSTEM_BASE + EBUSY) return QIX_ERR_IN_USE;
    if (err == ER_SYSTEM_BASE + EEXIST) return QIX_ERR_TARGET_EXISTS;
    return err;
}

void clear_handle(qix__fh *fh, int flags)
{
    std::memset(fh, 0, sizeof *fh);
    // Zero is a valid descriptor, so the cleared handle needs -1 to tell qix__close_int that there
    // is nothing to close.
    fh->fd = -1;
    fh->flags = flags;
    fh->rx_search_start = QIX_RX_FIRST_FREE;
}

/* Sets the block size, its shift and the size limit for the open file. */
bool set_geometry(qix__fh *fh, int block_size, int *err)
{
    // The size and shift must be in the handle before qix__fstat_block runs, because it uses both
    // to turn the file length into blocks.
    fh->block_size = block_size;
    fh->block_shift = shift_of(block_size);
    qix__fstat st;
    if (!qix__fstat_block(fh, &st, err)) return false;
    fh->size_limit = kd::qix::size_limit_for(block_size, st.blocks);
    if (fh->size_limit == 0) {
        *err = QIX_ERR_FILE_TOO_LARGE;
        return false;
    }
    if (!fs__support_huge_files()) fh->flags |= QIX_O_SIZE_FIXED;
    return true;
}

/* One step of an open and what the trace says when it fails. */
struct Step {
    int (*run)(qix__fh *, int *);
    const char *failed;
};

// Runs the steps in the order listed and stops at the first failure, leaving that step's code in
// *err. Later steps may therefore rely on what earlier ones loaded.
bool run_steps(qix__fh *fh, int *err, std::initializer_list<Step> steps)
{
    for (const Step &s : steps) {
        if (!s.run(fh, err)) {
            qix__wt(QIX_WT_ERROR, *err, "%s", s.failed);
            return false;
        }
    }
    return true;
}

/* A new database: header, block allocation table and relocation table. */
bool open_init(qix__fh *fh, int *err)
{
    int block_size = qix__get_new_blocksize();
    if (block_size == 0) block_size = QIX_DEFAULT_BLOCK_SIZE;
    if (!set_geometry(fh, block_size, err)) return false;
    if (!qix__fabricate_imrec(fh, QIX_RT_HEADER, QIX_RX_HEADER, QIX_HEADER_REC_LEN - QIX_RECHDR_LEN,
                              &fh->hdr, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__open_init) qix__fabricate_imrec failed\n");
        return false;
    }
    fh->hdr->rec_len = QIX_HEADER_REC_LEN - QIX_RECHDR_LEN;
    // sizeof counts the terminating zero, so six bytes are stored, and qix__read_hdr compares the
    // same six.
    std::memcpy(fh->hdr->data + at(QIX_HDR_MAGIC), kMagic, sizeof kMagic);
    kd::qix::set_hdr_byte(fh, QIX_HDR_HDR_VERSION, QIX_HDR_VERSION);
    // The first header on disk already says that an update is under way. Only qix__write_control
    // at close changes it to closed, so a new file abandoned before that is recognised at its next
    // open.
    kd::qix::set_hdr_byte(fh, QIX_HDR_OPEN_STATE, QIX_STATE_UPDATING);
    kd::qix::set_hdr_word(fh, QIX_HDR_BLOCK_SIZE, static_cast<uint32_t>(block_size));
    kd::qix::set_hdr_word(fh, QIX_HDR_CREATE_TIME, static_cast<uint32_t>(now()));
    kd::qix::set_hdr_word(fh, QIX_HDR_UPDATE_TIME, static_cast<uint32_t>(now()));
    kd::qix::set_hdr_byte(fh, QIX_HDR_DB_VERSION, QIX_DB_VERSION);
    kd::qix::set_hdr_byte(fh, QIX_HDR_UPD_OP, qix__upd_op);
    if (!qix__bat_init(fh, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__open_init) qix__bat_init() failed\n");
        return false;
    }
    if (!qix__reloc_init(fh, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__open_init) qix__reloc_init() failed\n");
        return false;
    }
    if (!qix__assign(fh->reloc, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__open_init) qix__assign(reloc_p) failed\n");
        return false;
    }
    fh->version_at_open = QIX_DB_VERSION;
    /* The header goes last, so that a file cut short by a crash never
       carries a checksum that the tables on disk do not give. */
    return run_steps(fh, err,
                     {{qix__bat_write, "(qix__open) qix__bat_write failed\n"},
                      {qix__reloc_write, "(qix__open) qix__reloc_write failed\n"},
                      {qix__write_hdr, "(qix__open) qix__write_hdr failed\n"}});
}

/* An existing database: its control records, and the marks of an open for
 * update. */
bool open_existing(qix__fh *fh, int *err)
{
    // The header comes first because it supplies the block size, which block positions depend on,
    // and the block number of the relocation table.
    if (!run_steps(fh, err,
                   {{qix__read_hdr, "(qix__open) qix__read_hdr failed\n"},
                    {qix__reloc_read, "(qix__open) qix__reloc_read failed\n"},
                    {qix__bat_read, "(qix__open) qix__bat_read failed\n"}}))
        return false;
    // An updating mark found at open means that no close has completed since it was written. It
    // becomes left-open in memory only; a reader does not write the header back.
    if (kd::qix::hdr_byte(fh, QIX_HDR_OPEN_STATE) == QIX_STATE_UPDATING)
        kd::qix::set_hdr_byte(fh, QIX_HDR_OPEN_STATE, QIX_STATE_LEFT_OPEN);
    // State and version are saved here because the lines for update below overwrite both header
    // bytes. Afterwards these two fields are the only place in the handle that still tells how the
    // file was found.
    fh->state_at_open = kd::qix::hdr_byte(fh, QIX_HDR_OPEN_STATE);
    fh->version_at_open = kd::qix::hdr_byte(fh, QIX_HDR_DB_VERSION);
    if (!for_update(fh)) return true;

    if (kd::qix::hdr_byte(fh, QIX_HDR_HDR_VERSION) <= 3) {
        /* Old layouts are converted by copying, never updated in place. */
        *err = QIX_ERR_NEEDS_SALVAGE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__open) header version %d is read-only\n",
                kd::qix::hdr_byte(fh, QIX_HDR_HDR_VERSION));
        return false;
    }
    // The force flag wins over everything, including the flag that forbids conversion and the
    // stored version. Without either flag, only a file at QIX_DB_VERSION_STAT8 is converted.
    bool convert =
        (fh->flags & QIX_O_FORCE_STAT_CONVERT) ||
        (!(fh->flags & QIX_O_NO_STAT_CONVERT) && fh->version_at_open == QIX_DB_VERSION_STAT8);
    /* A failed conversion leaves the version as it was, so that the next
       open for update runs it again. */
    if (convert && !qix__stats_to_256(fh, err)) return false;
    // The marks reach the disk before the open returns, so a crash at any later point leaves the
    // updating state in the file for the next open to find.
    kd::qix::set_hdr_byte(fh, QIX_HDR_OPEN_STATE, QIX_STATE_UPDATING);
    kd::qix::set_hdr_word(fh, QIX_HDR_UPDATE_TIME, static_cast<uint32_t>(now()));
    kd::qix::set_hdr_byte(fh, QIX_HDR_DB_VERSION, QIX_DB_VERSION);
    kd::qix::set_hdr_byte(fh, QIX_HDR_UPD_OP, qix__upd_op);
    if (!qix__write_hdr(fh, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__open) qix__write_hdr (2) failed\n");
        return false;
    }
    return true;
}

void free_handle(qix__fh *fh)
{
    kd::qix::release(kHandleTag, fh);
}

} // namespace

namespace kd::qix
{

namespace
{

constexpr char kGatherTag[] = "CVqix/write/gathered blocks";
constexpr int kGatherBytes = 1 << 20;

/* Writes n bytes at offset in as many calls as it takes. */
int write_all(qix__fh *fh, uint64_t offset, const unsigned char *data, int64_t n, int *err)
{
    // pwrite may accept fewer bytes than asked, so the loop advances by what was really written.
    // Each request is capped at 1 GiB, which keeps the count within an int. An n of zero writes
    // nothing and succeeds.
    int64_t done = 0;
    while (done < n) {
        int chunk = static_cast<int>(std::min<int64_t>(n - done, 1 << 30));
        ssize_t put;
        do {
            put = ::pwrite(fh->fd, data + done, static_cast<size_t>(chunk),
                           static_cast<off_t>(offset + static_cast<uint64_t>(done)));
        } while (put < 0 && errno == EINTR);
        if (put < 0) {
            *err = ER_SYSTEM_BASE + errno;
            return 0;
        }
        // A zero return sets no errno and would make the loop spin for ever, so it is reported as
        // a short write.
        if (put == 0) {
            *err = QIX_ERR_SHORT_WRITE;
            return 0;
        }
        done += put;
    }
    return 1;
}

} // namespace

// Writes the gathered run at its own offset with pwrite, leaving the file position alone. An empty
// buffer is a success.
int flush_writes(qix__fh *fh, int *err)
{
    *err = 0;
    if (fh->gathered_len == 0) return 1;
    int n = fh->gathered_len;
    // The length is cleared before the write, so a failed run is dropped and not tried again.
    // Those blocks are lost, and gather_failed records it: the flag stays set and keeps
    // qix__write_control from marking the file closed.
    fh->gathered_len = 0;
    if (write_all(fh, fh->gathered_at, fh->gathered, n, err)) return 1;
    fh->gather_failed = 1;
    return 0;
}

// Collects adjacent writes into one run of up to 1 MiB. Success may mean only that the bytes are
// in memory; an error in writing them can surface in a later call that flushes.
int gather_write(qix__fh *fh, uint64_t offset, const unsigned char *data, int64_t n, int *err)
{
    *err = 0;
    fh->window_len = 0;
    // The run is written out first when the new piece does not start exactly at its end or would
    // not fit. With 4096 bytes gathered at 8192, a write at 12288 is appended and one at 16384
    // forces a flush. A piece larger than the buffer also fails the size test, so older bytes
    // still go out before it.
    if (fh->gathered_len != 0 &&
        (offset != fh->gathered_at + static_cast<uint64_t>(fh->gathered_len) ||
         fh->gathered_len + n > kGatherBytes) &&
        !flush_writes(fh, err))
        return 0;
    if (n > kGatherBytes) return write_all(fh, offset, data, n, err);
    if (fh->gathered == nullptr) {
        fh->gathered = static_cast<unsigned char *>(alloc(kGatherTag, kGatherBytes));
        // Without memory for the buffer, writes go straight to the file and the next call tries
        // the allocation again. Nothing can be pending here, since gathered_len is nonzero only
        // once a buffer exists.
        if (fh->gathered == nullptr) return write_all(fh, offset, data, n, err);
    }
    if (fh->gathered_len == 0) fh->gathered_at = offset;
    std::memcpy(fh->gathered + fh->gathered_len, data, static_cast<size_t>(n));
    fh->gathered_len += static_cast<int>(n);
    return 1;
}

/* Writes what is gathered and lets it go (at close). */
int drop_gathered(qix__fh *fh, int *err)
{
    // The buffer is released even when the flush fails, and the caller gets the flush result.
    int ok = flush_writes(fh, err);
    release(kGatherTag, fh->gathered);
    fh->gathered = nullptr;
    return ok;
}

/* Writes what is gathered before another access to the file; false with
 * errno set when that fails. */
bool flushed(qix__fh *fh)
{
    int err = 0;
    if (fh->gathered_len == 0 || flush_writes(fh, &err)) return true;
    // Callers of the positioned and sequential calls look at errno, so the system code is turned
    // back into one. A code that is not above the system base, such as a short write, becomes EIO.
    errno = err > ER_SYSTEM_BASE ? err - ER_SYSTEM_BASE : EIO;
    return false;
}

uint32_t hdr_word(const qix__fh *fh, int file_offset)
{
    uint32_t v;
    // memcpy avoids an unaligned access into the byte array. The value comes back as it lies in
    // memory, so it is a usable number only for the words in kHostWords; other words are still in
    // disk order.
    std::memcpy(&v, fh->hdr->data + at(file_offset), sizeof v);
    return v;
}

void set_hdr_word(qix__fh *fh, int file_offset, uint32_t value)
{
    std::memcpy(fh->hdr->data + at(file_offset), &value, sizeof value);
}

unsigned char hdr_byte(const qix__fh *fh, int file_offset)
{
    return fh->hdr->data[at(file_offset)];
}

void set_hdr_byte(qix__fh *fh, int file_offset, unsigned char value)
{
    fh->hdr->data[at(file_offset)] = value;
}

// Returns a limit in blocks: the smallest doubling of 2 GiB that exceeds the current length,
// capped at 32 bits. With 512-byte blocks the start is 4194304, and a file of 5000000 blocks gets
// 8388608. Zero means that the length itself does not fit.
uint32_t size_limit_for(int block_size, uint64_t blocks)
{
    if (blocks > kSizeLimitMax) return 0;
    uint64_t limit = (uint64_t{1} << 31) / static_cast<uint64_t>(block_size);
    while (limit <= blocks)
        limit *= 2;
    return limit > kSizeLimitMax ? kSizeLimitMax : static_cast<uint32_t>(limit);
}

} // namespace kd::qix

int64_t qix__lseek_block(qix__fh *fh, uint32_t block, int whence)
{
    if (!kd::qix::flushed(fh)) return -1;
    // The block is widened before the shift because the product can pass 32 bits: block 0x800000
    // with shift 9 is byte 2^32. The offset is then passed as a low and a high half, and the new
    // position comes back in the same order.
    uint64_t offset = static_cast<uint64_t>(block) << fh->block_shift;
    uint32_t position[2];
    int err = 0;
    if (!fs__lseek64(fh->fd, static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32),
                     whence, position, &err))
        return -1;
    uint64_t at = (static_cast<uint64_t>(position[1]) << 32) | position[0];
    return static_cast<int64_t>(at >> fh->block_shift);
}

int qix__read(qix__fh *fh, void *buffer, int n)
{
    // Gathered bytes are not in the file yet, so a read before the flush could return stale
    // contents.
    if (!kd::qix::flushed(fh)) return -1;
    uint32_t count = 0;
    int err = 0;
    if (n < 0 || !fs__read64(fh->fd, buffer, static_cast<uint32_t>(n), &count, &err)) return -1;
    return static_cast<int>(count);
}

int qix__write(qix__fh *fh, const void *buffer, int n)
{
    if (!kd::qix::flushed(fh)) return -1;
    uint32_t count = 0;
    int err = 0;
    if (n < 0 || !fs__write64(fh->fd, buffer, static_cast<uint32_t>(n), &count, &err)) return -1;
    return static_cast<int>(count);
}

int qix__read_at(qix__fh *fh, uint64_t offset, void *buffer, int n)
{
    if (!kd::qix::flushed(fh)) return -1;
    // off_t is signed, so a larger offset would turn negative in the cast. The check sets errno
    // itself because no system call is made.
    if (n < 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t got;
    do {
        got = ::pread(fh->fd, buffer, static_cast<size_t>(n), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A short count is passed on as it is, and zero means end of file; the caller compares it with
    // n. The file position does not move.
    return got < 0 ? -1 : static_cast<int>(got);
}

int qix__write_at(qix__fh *fh, uint64_t offset, const void *buffer, int n)
{
    if (!kd::qix::flushed(fh)) return -1;
    fh->window_len = 0;
    if (n < 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t put;
    do {
        put = ::pwrite(fh->fd, buffer, static_cast<size_t>(n), static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    return put < 0 ? -1 : static_cast<int>(put);
}

int qix__fstat_block(qix__fh *fh, qix__fstat *out, int *err)
{
    *err = 0;
    // The length must include the gathered blocks, which may lie beyond the present end of the
    // file.
    if (fh->gathered_len != 0 && !kd::qix::flush_writes(fh, err)) return 0;
    fs__stat_record st;
    if (!fs__fstat64(fh->fd, &st, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__fstat_block) fstat() failed\n");
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(st.size);
    // A partial last block counts as a whole one: 1025 bytes with 512-byte blocks give (1025 +
    // 511) >> 9 = 3.
    uint64_t blocks = (size + fh->block_size - 1) >> fh->block_shift;
    out->blocks = blocks > kSizeLimitMax ? kSizeLimitMax : static_cast<uint32_t>(blocks);
    out->mode = st.mode;
    if (blocks > kSizeLimitMax) {
        *err = QIX_ERR_FILE_TOO_LARGE;
        return 0;
    }
    return 1;
}

int64_t qix__size_block(qix__fh *fh)
{
    qix__fstat st;
    int err = 0;
    return qix__fstat_block(fh, &st, &err) ? static_cast<int64_t>(st.blocks) : -1;
}

int qix__block_truncate(qix__fh *fh, uint32_t blocks, int *err)
{
    // Pending blocks go out before the cut. Written afterwards, they could extend the file again
    // past the new end.
    if (fh->gathered_len != 0 && !kd::qix::flush_writes(fh, err)) return 0;
    uint64_t length = static_cast<uint64_t>(blocks) << fh->block_shift;
    return fs__ftruncate64(fh->fd, static_cast<uint32_t>(length),
                           static_cast<uint32_t>(length >> 32), err);
}

int qix__lstat(const char *path, uint32_t *mode, int *err)
{
    fs__stat_record st;
    if (!fs__lstat64(path, &st, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__lstat) lstat() failed\n");
        return 0;
    }
    *mode = st.mode;
    return 1;
}

// Works in two passes. A raw read of the first bytes finds the layout and the block size; only
// then can qix__read_phys fetch the header as a record. The existing header in the handle is
// replaced only after the new one has passed the checks.
int qix__read_hdr(qix__fh *fh, int *err)
{
    *err = 0;
    unsigned char b[QIX_HDR_WRITTEN];
    /* Until the block size is known, positions are bytes. */
    fh->block_shift = 0;
    fh->block_size = 1;
    int got = qix__lseek_block(fh, 0, 0) < 0 ? -1 : qix__read(fh, b, QIX_HDR_WRITTEN);
    // The top two bits of the first byte select the layout. In form 3 the magic and everything
    // after it sit four bytes earlier. The length tests keep bytes that were not read from being
    // used, so an empty file ends as QIX_ERR_NOT_INDEX_DB.
    int form = got >= 4 ? static_cast<int>(b[0] >> 6) : 0;
    int magic = form == QIX_FORM_3 ? QIX_HDR_MAGIC - 4 : QIX_HDR_MAGIC;
    int version = got == QIX_HDR_WRITTEN ? b[magic + kMagicField] : 0;
    bool ok = got == QIX_HDR_WRITTEN &&
              ((form == QIX_FORM_3 && version <= 3) || (form == QIX_FORM_2 && version >= 4)) &&
              std::memcmp(b + magic, kMagic, sizeof kMagic) == 0;
    int block_size = ok ? static_cast<int>(kd::qix::get_be32(b + magic + 12)) : 0;
    // The range test comes before shift_of and also rejects values that turned negative in the
    // cast to int.
    if (!ok || block_size < QIX_MIN_BLOCK_SIZE || block_size > QIX_MAX_BLOCK_SIZE ||
        shift_of(block_size) < 0) {
        *err = QIX_ERR_NOT_INDEX_DB;
        return 0;
    }
    if (!set_geometry(fh, block_size, err)) return 0;
    qix__imrec *hdr = nullptr;
    if (!qix__read_phys(fh, 0, &hdr, err)) return 0;
    if (hdr->used_len < at(QIX_HDR_WRITTEN)) {
        qix__free_imrec(&hdr, nullptr);
        *err = QIX_ERR_NOT_INDEX_DB;
        return 0;
    }
    qix__free_imrec(&fh->hdr, nullptr);
    fh->hdr = hdr;
    // The words are swapped in place, since fh->hdr and hdr are now the same record. This must
    // happen once per record read; a second pass would swap them back on a little-endian machine.
    for (int w : kHostWords)
        kd::qix::set_hdr_word(fh, w, kd::qix::get_be32(hdr->data + at(w)));
    // The oldest versions store a byte offset for the relocation table. It becomes a block number,
    // for example 4096 >> 9 = 8, and the old word is cleared so that one form remains.
    if (version <= 1) {
        uint32_t offset = kd::qix::get_be32(hdr->data + at(QIX_HDR_RELOC_OFFSET));
        kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_BLOCK, offset >> fh->block_shift);
        std::memset(hdr->data + at(QIX_HDR_RELOC_OFFSET), 0, 4);
    }
    return 1;
}

int qix__write_hdr(qix__fh *fh, int *err)
{
    *err = 0;
    unsigned char b[QIX_HDR_WRITTEN] = {};
    const unsigned char *d = fh->hdr->data;
    // The header is built in a local buffer, so the host-order words in fh->hdr stay usable. The
    // first byte, 0x84, has 2 in its top two bits, the form that qix__read_hdr tests. Bytes not
    // filled in below go out as zero.
    kd::qix::put_be32(b, 0x84000000u);
    kd::qix::put_be32(b + 4, QIX_RX_HEADER);
    kd::qix::put_be32(b + 8, kd::qix::header_blocks(fh->block_size));
    std::memcpy(b + QIX_HDR_MAGIC, d + at(QIX_HDR_MAGIC), QIX_HDR_BLOCK_SIZE - QIX_HDR_MAGIC);
    for (int w : kHostWords)
        kd::qix::put_be32(b + w, kd::qix::hdr_word(fh, w));
    std::memset(b + QIX_HDR_RELOC_OFFSET, 0, 4);
    std::memcpy(b + QIX_HDR_UPD_OP, d + at(QIX_HDR_UPD_OP), 4);
    if (qix__lseek_block(fh, 0, 0) < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    int n = qix__write(fh, b, QIX_HDR_WRITTEN);
    if (n != QIX_HDR_WRITTEN) {
        *err = n < 0 ? ER_SYSTEM_BASE + errno : QIX_ERR_SHORT_WRITE;
        return 0;
    }
    return 1;
}

// Writes both tables, flushes them, then writes the header. Every step runs even after a failure,
// so as much as possible reaches the file, and the earliest error in that order is returned.
int qix__write_control(qix__fh *fh, int closing, int *err)
{
    *err = 0;
    int bat_err = 0, reloc_err = 0, hdr_err = 0;
    int bat_ok = qix__bat_write(fh, &bat_err);
    int reloc_ok = qix__reloc_write(fh, &reloc_err);
    int flush_err = 0;
    int flush_ok = kd::qix::flush_writes(fh, &flush_err);
    // The closed state needs every condition at once: a closing call, both tables and the flush
    // succeeding, no gathered write lost since the open, and a header still marked as updating.
    // Otherwise the header is written with the state it has.
    bool clean = closing && bat_ok && reloc_ok && flush_ok && !fh->gather_failed &&
                 kd::qix::hdr_byte(fh, QIX_HDR_OPEN_STATE) == QIX_STATE_UPDATING;
    // The clean state vouches for every block: they reach the disk before it
    // does, and it before the close is reported, so that a power cut after a
    // clean close never leaves a torn file marked clean. A file whose blocks
    // could not be synced stays marked as open for update.
    int sync_err = 0;
    if (clean && fdatasync(fh->fd) != 0) {
        sync_err = ER_SYSTEM_BASE + errno;
        clean = false;
    }
    if (clean) kd::qix::set_hdr_byte(fh, QIX_HDR_OPEN_STATE, QIX_STATE_CLOSED);
    int hdr_ok = qix__write_hdr(fh, &hdr_err);
    if (clean && hdr_ok && fdatasync(fh->fd) != 0) sync_err = ER_SYSTEM_BASE + errno;
    *err = bat_err != 0     ? bat_err
           : reloc_err != 0 ? reloc_err
           : flush_err != 0 ? flush_err
           : hdr_err != 0   ? hdr_err
                            : sync_err;
    return bat_ok && reloc_ok && flush_ok && hdr_ok && sync_err == 0;
}

// Only obtains the descriptor and sets fh->created; the caller reads or builds the control records
// from that. With QIX_O_NEW_ONLY the plain open is skipped, so an existing file gives
// QIX_ERR_TARGET_EXISTS.
int qix__open_int(qix__fh *fh, const char *path, int flags, int mode, int *err)
{
    *err = 0;
    clear_handle(fh, flags);
    if (!access_valid(flags)) {
        *err = QIX_ERR_BAD_OPEN_MODE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__open_int) failing, flags=0x%X\n", flags);
        return 0;
    }
    int access = (flags & QIX_O_ACCESS_MASK) == QIX_O_READ ? FS_O_READ : FS_O_READWRITE;
    int share = FS_O_BINARY | FS_O_SHARE_READ;
    int fd = -1;
    /* A missing file is made with an exclusive create, so that a file that
       appears meanwhile is opened, never taken for a new one. */
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool plain = !(flags & QIX_O_NEW_ONLY);
        if (plain && fs__open64(path, access | share, 0, &fd, err)) return fh->fd = fd, 1;
        if (plain && (*err != ER_SYSTEM_BASE + ENOENT || !(flags & QIX_O_CREATE))) {
            *err = open_error(*err);
            qix__wt(QIX_WT_ERROR, *err, "(qix__open) open(), no create, failed, 0x%X\n", *err);
            qix__wt(QIX_WT_ERROR, 0, "(\") path=%s, flags=0x%X\n", path, flags);
            return 0;
        }
        // Creation asks for read and write whatever access was requested, because open_init has to
        // write the first tables through this descriptor.
        int create = FS_O_READWRITE | share | FS_O_CREATE | FS_O_EXCLUSIVE;
        if (fs__open64(path, create, mode != 0 ? mode : kDefaultMode, &fd, err)) {
            fh->fd = fd;
            fh->created = 1;
            return 1;
        }
        // EEXIST after a failed plain open means that the file appeared in between, so one more
        // round opens it. On the second round retry is false, which bounds the loop.
        bool retry = attempt == 0 && !(flags & (QIX_O_CREATE_EXCL | QIX_O_NEW_ONLY));
        if (*err == ER_SYSTEM_BASE + EEXIST && retry) continue;
        *err = open_error(*err);
        qix__wt(QIX_WT_ERROR, *err, "(qix__open) open(), create, failed\n");
        qix__wt(QIX_WT_ERROR, 0, "(\") path=%s, flags=0x%X\n", path, flags);
        return 0;
    }
    return 0; /* not reached: the second attempt returns */
}

int qix__open(const char *path, int flags, int mode, qix__fh **out, int *err)
{
    *err = 0;
    *out = nullptr;
    auto *fh = static_cast<qix__fh *>(kd::qix::alloc_zeroed(kHandleTag, sizeof(qix__fh)));
    if (fh == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    if (!qix__open_int(fh, path, flags | QIX_O_OPENED, mode, err)) {
        free_handle(fh);
        return 0;
    }
    bool ok = fh->created ? open_init(fh, err) : open_existing(fh, err);
    if (!ok) {
        int ignored = 0;
        bool created = fh->created;
        // qix__close_int is used, not qix__close, so that a failed open does not write control
        // records or a closed mark. The created flag is copied first because the handle is freed
        // before the unlink, and a file that existed before is left in place.
        qix__close_int(fh, &ignored);
        free_handle(fh);
        if (created) fs__unlink(path, &ignored);
        return 0;
    }
    *out = fh;
    return 1;
}

int qix__fdopen(int descriptor, int flags, qix__fh **out, int *err)
{
    *err = 0;
    *out = nullptr;
    auto *fh = static_cast<qix__fh *>(kd::qix::alloc_zeroed(kHandleTag, sizeof(qix__fh)));
    if (fh == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    clear_handle(fh, flags);
    // From here the handle owns the descriptor, and a failed open closes it through
    // qix__close_int. No database is created on this path: an empty file is rejected by
    // qix__read_hdr.
    fh->fd = descriptor;
    if (!open_existing(fh, err)) {
        int ignored = 0;
        qix__close_int(fh, &ignored);
        free_handle(fh);
        return 0;
    }
    *out = fh;
    return 1;
}

int qix__close_int(qix__fh *fh, int *err)
{
    *err = 0;
    kd::qix::drop_record_cache(fh);
    qix__free_imrec(&fh->hdr, nullptr);
    qix__bat_term(fh);
    qix__free_imrec(&fh->reloc, nullptr);
    auto *map = static_cast<qix__imrec *>(fh->archive_map);
    qix__free_imrec(&map, nullptr);
    fh->archive_map = nullptr;
    int gather_err = 0;
    if (fh->fd < 0) {
        // With no descriptor there is nowhere to write, so the gathered length is zeroed to make
        // drop_gathered release the buffer without a write.
        fh->gathered_len = 0;
        kd::qix::drop_gathered(fh, &gather_err);
        return 1;
    }
    // The gathered blocks must go out while fh->fd is still valid. The descriptor is then taken
    // out of the handle before it is closed, so a repeated call cannot close a number that has
    // since been reused.
    int gather_ok = kd::qix::drop_gathered(fh, &gather_err);
    int fd = fh->fd;
    fh->fd = -1;
    if (!gather_ok) {
        *err = gather_err;
        qix__wt(QIX_WT_ERROR, *err, "(qix__close_int) writing gathered blocks failed, fh %d\n", fd);
        fs__close64(fd, &gather_err);
        return 0;
    }
    if (!fs__close64(fd, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__close_int) close() failed, fh %d\n", fd);
        return 0;
    }
    return 1;
}

int qix__close(qix__fh *fh, int *err)
{
    *err = 0;
    int first = 0, e = 0;
    // The control records need fh->hdr and the open descriptor, so they are written before
    // qix__close_int releases both. A handle not opened for update leaves the file as it was.
    if (for_update(fh) && fh->hdr != nullptr && !qix__write_control(fh, 1, &e)) {
        qix__wt(QIX_WT_ERROR, e, "(qix__close) qix__write_control failed\n");
        first = e;
    }
    if (!qix__close_int(fh, &e)) {
        qix__wt(QIX_WT_ERROR, e, "(qix__close) qix__close_int failed\n");
        if (first == 0) first = e;
    }
    // The handle is freed even when a step failed, so the caller must not use it or close it
    // again. The first error is the one reported.
    free_handle(fh);
    *err = first;
    return first == 0;
}
