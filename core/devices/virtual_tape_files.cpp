/* Virtual tape files: a tape is a directory named by its barcode inside
 * its library's directory, holding tape.ctl and numbered segment files
 * with their control files; a drive's tape-name file names the tape it
 * holds. Every file is reached with openat under the library directory and
 * O_NOFOLLOW, so a link planted in the tree leads nowhere. Layout:
 * core/devices/README.md. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory/memory.h"

namespace kd::rvt
{

// Stores a virtual tape as plain files and moves one drive's position through them. load_tape
// finds the barcode in the drive's name file, reads tape.ctl into the Unit and calls open_seg,
// which swaps segments through close_seg. Written blocks may be gathered in memory first;
// flush_pending puts them in the segment file, or rolls the Unit back to the mark taken before
// them. close_seg therefore flushes before it writes the segment's control file, and unload_tape
// closes the segment before it writes tape.ctl. Most functions return 1 for success and 0 for
// failure with a code in *err; system errors get their code here, where a full disk or quota has
// its own.
int sys_err(int e)
{
    // The tape's files live on an ordinary file system: a write it cannot
    // take says so in the operator's words, or they see only a failed write
    // and look at the tape.
    if (e == ENOSPC || e == EDQUOT) return RVT_ERR_DISK_FULL;
    return ER_SYSTEM_BASE + e;
}

// Returns 0 so that a caller can store the code and report failure in one statement, as in return
// fail(err, code).
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Reads errno itself, so it belongs directly after the failed call. An errno of 0 becomes EIO,
// which keeps a failure from being reported as the bare ER_SYSTEM_BASE.
int fail_errno(int *err)
{
    return fail(err, sys_err(errno != 0 ? errno : EIO));
}

// The low word goes first: 0x100000002 is stored as the word 2 and then the word 1. get64 joins
// them in the same order, so the two must change together.
void put64(unsigned char *p, uint64_t v)
{
    rvd::put32(p, uint32_t(v));
    rvd::put32(p + 4, uint32_t(v >> 32));
}

uint64_t get64(const unsigned char *p)
{
    return uint64_t(rvd::be32(p)) | uint64_t(rvd::be32(p + 4)) << 32;
}

// A write that takes fewer bytes than asked is a failure here and is not continued, and the bytes
// it did take stay in the file. write_pieces is the variant that carries on after a partial write.
int full_write(int fd, const void *data, size_t n, off_t at, int *err)
{
    ssize_t w = pwrite(fd, data, n, at);
    if (w < 0) return fail_errno(err);
    if (size_t(w) != n) return fail(err, RVT_ERR_SHORT_WRITE);
    return 1;
}

// Reaching the end of the file before n bytes counts as a failure, so on success the whole buffer
// is filled.
int full_read(int fd, void *data, size_t n, off_t at, int *err)
{
    ssize_t r = pread(fd, data, n, at);
    if (r < 0) return fail_errno(err);
    if (size_t(r) != n) return fail(err, RVT_ERR_SHORT_READ);
    return 1;
}

// A number list: a word readers ignore, the count, then the values, at
// out (8 + 4 x size bytes).
template <typename T>
void encode_list(const std::vector<T> &list, unsigned char *out)
{
    rvd::put32(out, uint32_t(list.capacity()));
    rvd::put32(out + 4, uint32_t(list.size()));
    for (size_t i = 0; i < list.size(); ++i)
        rvd::put32(out + 8 + 4 * i, uint32_t(list[i]));
}

// The cut comes after the write and removes the tail of a longer list that stood here before. The
// list must therefore be the last thing in its file.
template <typename T>
int write_list(int fd, const std::vector<T> &list, off_t at, int *err)
{
    std::vector<unsigned char> b(8 + 4 * list.size());
    encode_list(list, b.data());
    if (!full_write(fd, b.data(), b.size(), at, err)) return 0;
    if (ftruncate(fd, at + off_t(b.size())) != 0) return fail_errno(err);
    return 1;
}

// Reads count values after the list's 8-byte prefix at at; the file must
// hold them (a count from a damaged header allocates nothing first).
template <typename T>
int read_list(int fd, std::vector<T> &list, uint32_t count, off_t at, int *err)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return fail_errno(err);
    // The sum is done in 64 bits, so a large count cannot wrap round and pass. The count comes
    // from the caller; the one stored in the list's own prefix is not compared with it here.
    if (count > 0 && (uint64_t(st.st_size) < uint64_t(at) + 8 + 4ull * count))
        return fail(err, RVT_ERR_SHORT_READ);
    list.assign(count, 0);
    std::vector<unsigned char> b(4ull * count);
    if (count > 0 && !full_read(fd, b.data(), b.size(), at + 8, err)) return 0;
    for (uint32_t i = 0; i < count; ++i)
        list[i] = T(rvd::be32(b.data() + 4 * i));
    return 1;
}

// Returns a descriptor the caller must close, or a negative value with *err set, unlike the 1 or 0
// of its neighbours.
int open_libdir(const char *libdir, int *err)
{
    int fd = ::open(libdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_errno(err);
    return fd;
}

void encode_ctl(const TapeCtl &t, uint32_t nvals, unsigned char *b)
{
    // Clears the gaps between the fields, such as bytes 41 to 43, so that the stored header has no
    // leftover memory in it.
    std::memset(b, 0, RVT_TAPE_CTL_SIZE);
    rvd::put32(b, t.curseg);
    rvd::put32(b + 4, t.highseg);
    rvd::put32(b + 8, t.currblk);
    // The count belongs to the segment list that follows the header in tape.ctl. It is passed
    // separately because TapeCtl does not hold that list; a new tape passes 0.
    rvd::put32(b + 12, nvals);
    put64(b + 16, t.capacity);
    put64(b + 24, t.bytepos);
    put64(b + 32, t.eod);
    b[40] = t.wp;
    b[44] = t.sink;
    b[45] = t.compress;
    rvd::put32(b + 48, t.media);
}

// The bytes of the runs before pair index run plus passed blocks of it.
uint64_t bytes_before(const Unit *u, uint32_t run, uint32_t passed, uint32_t *blocks)
{
    // Runs are pairs of block size and count, with kFilemark in place of a size for filemarks. For
    // the runs 1024 x 3, kFilemark x 1, 2048 x 5, with run 2 and passed 2, the result is 3072 +
    // kFilemarkBytes + 4096 bytes and 6 blocks. A run equal to nruns() gives the whole segment,
    // and passed then has no effect.
    uint64_t bytes = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < run && i < u->nruns(); ++i) {
        int32_t size = u->runs[2 * i];
        bytes += uint64_t(size == kFilemark ? kFilemarkBytes : size) * uint32_t(u->runs[2 * i + 1]);
        n += uint32_t(u->runs[2 * i + 1]);
    }
    if (run < u->nruns()) {
        int32_t size = u->runs[2 * run];
        bytes += uint64_t(size == kFilemark ? kFilemarkBytes : size) * passed;
        n += passed;
    }
    if (blocks != nullptr) *blocks = n;
    return bytes;
}

// A block list read from disk must describe a segment file that can exist.
bool sane_runs(const Unit *u)
{
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < u->nruns(); ++i) {
        int32_t size = u->runs[2 * i], count = u->runs[2 * i + 1];
        // Counts are stored signed, so zero and negative ones are refused before they are
        // converted to unsigned. A data block has 512 to 0x200000 bytes; filemarks are exempt from
        // that range.
        if (count <= 0 || (size != kFilemark && (size < 512 || size > 0x200000))) return false;
        bytes += uint64_t(size == kFilemark ? kFilemarkBytes : size) * uint32_t(count);
    }
    if (bytes != u->h.bytes) return false;
    if (u->nruns() == 0) return u->h.run == 0 && u->h.passed == 0;
    // passed may equal the run's count: that is the position just behind its last block, where
    // kAtEnd leaves the drive.
    return u->h.run < u->nruns() && u->h.passed <= uint32_t(u->runs[2 * u->h.run + 1]);
}

// Removes name and what lies below it, depth first. A missing entry counts as removed, so a
// repeated call succeeds.
int rm_tree_at(int parent, const char *name, int *err)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 1;
        // The open fails this way for a plain file or a symbolic link. The entry itself is
        // unlinked, so a link goes and its target stays.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(parent, name, 0) != 0 && errno != ENOENT) return fail_errno(err);
            return 1;
        }
        return fail_errno(err);
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return fail_errno(err);
    }
    int ok = 1;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // One failure does not stop the loop: the remaining entries are still removed, and the
        // directory is then kept because it is not empty. *err holds the last failure met.
        if (!rm_tree_at(dirfd(d), e->d_name, err)) ok = 0;
    }
    // The stream took over fd at fdopendir, so this closes the descriptor too and fd must not be
    // closed again.
    closedir(d);
    if (ok && unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno(err);
    return ok;
}

// Closes the open segment without writing its control file (it was found
// damaged).
void drop_seg(Unit *u)
{
    if (u->seg_fd >= 0) close(u->seg_fd);
    if (u->ctl_fd >= 0) close(u->ctl_fd);
    u->seg_fd = u->ctl_fd = -1;
    u->seg_open = false;
    u->runs.clear();
    u->sums.clear();
    u->summed = false;
}

// Segment 7 has its data in "7" and its control file in "7.ctl".
void seg_name(char *buf, size_t size, uint32_t segno, bool ctl)
{
    std::snprintf(buf, size, "%u%s", segno, ctl ? ".ctl" : "");
}

// A segment's blocks gathered into one write reach the page cache as
// large folios (the kernel sizes them by the write): a reader copies a
// block out of one large folio faster than out of a run of small ones,
// scattered across memory. Nothing more is at stake on a crash than
// before: the segment's control file, written after its data, is what
// makes blocks part of the tape.
namespace
{

const char kPendTag[] = "VT/pend";
// Below this much free space (besides what is gathered) blocks are written
// one by one, so a full disk fails the block that meets it.
constexpr uint64_t kNearFull = uint64_t(64) << 20;

// Saves what gathering blocks changes, taken while the buffer is empty so that it describes what
// has already been written to the segment file. Of the runs it keeps just the list length and the
// last count, which is enough as long as new blocks raise the last count or append pairs. Code
// that alters an earlier run while blocks are pending would break the rollback.
void mark_pending(Unit *u)
{
    PendMark &m = u->pend_mark;
    m.h = u->h;
    m.nruns_values = u->runs.size();
    // SIZE_MAX marks a segment without sums, since 0 is the valid length of an empty sum list.
    m.nsums = u->summed ? u->sums.size() : SIZE_MAX;
    m.last_count = u->runs.empty() ? 0 : u->runs.back();
    m.seg_high = u->segs[2 * u->t.curseg];
    m.seg_fms = u->segs[2 * u->t.curseg + 1];
    m.currblk = u->t.currblk;
    m.bytepos = u->t.bytepos;
    m.eod = u->t.eod;
    m.seg_off = u->seg_off;
    m.seg_dirty = u->seg_dirty;
    m.seg_written = u->seg_written;
}

// Undoes the blocks gathered since mark_pending. The mark does not name its segment: curseg must
// still be the one it was taken in, which holds because close_seg flushes before open_seg changes
// curseg.
void back_to_mark(Unit *u)
{
    const PendMark &m = u->pend_mark;
    u->h = m.h;
    u->runs.resize(m.nruns_values);
    if (!u->runs.empty()) u->runs.back() = m.last_count;
    // Sums given up after the mark stay given up; the flag is never turned back on here.
    u->summed = m.nsums != SIZE_MAX && u->summed;
    if (u->summed) u->sums.resize(m.nsums);
    u->segs[2 * u->t.curseg] = m.seg_high;
    u->segs[2 * u->t.curseg + 1] = m.seg_fms;
    u->t.currblk = m.currblk;
    u->t.bytepos = m.bytepos;
    u->t.eod = m.eod;
    u->seg_off = m.seg_off;
    u->seg_dirty = m.seg_dirty;
    u->seg_written = m.seg_written;
}

} // namespace

ssize_t write_pieces(int fd, const unsigned char *data, size_t n, off_t at, bool one_block)
{
    // Asked once per call: blocks up to the smallest piece go whole.
    size_t most = n;
    // When n exceeds the smallest piece, the piece size follows the free memory order reported at
    // this moment. one_block selects the rule for a single block instead of the one for a gathered
    // batch.
    if (n > write_piece(0)) {
        int order = recent_free_order();
        most = one_block ? block_piece(n, order) : write_piece(order);
    }
    size_t done = 0;
    while (done < n) {
        size_t piece = std::min(n - done, most);
        ssize_t w = pwrite(fd, data + done, piece, at + off_t(done));
        // Earlier pieces may already be in the file when this returns -1, so the caller has to cut
        // the file back. errno still belongs to the failed pwrite.
        if (w < 0) return -1;
        if (w == 0) break; // nothing taken and no reason given
        done += size_t(w);
    }
    return ssize_t(done);
}

int flush_pending(Unit *u, int *err)
{
    if (u->pend_len == 0) return 1;
    uint32_t n = u->pend_len;
    // Cleared before the write, so the batch is finished whatever happens: a failed one is dropped
    // and not tried again by the next flush or by close_seg.
    u->pend_len = 0;
    // u->seg_off has already moved past the gathered blocks; the mark holds the offset where the
    // first of them belongs.
    off_t at = off_t(u->pend_mark.seg_off);
    ssize_t w = write_pieces(u->seg_fd, u->pend, n, at, false);
    if (w == ssize_t(n)) return 1;
    // The code is taken now because the trace and the ftruncate below may change errno.
    int code = w < 0 ? sys_err(errno) : RVT_ERR_SHORT_WRITE;
    rvd::rvd__wt(u->ctx, rvd::kTraceErrors, "error writing to tape - code 0x%x\n", unsigned(code));
    // Nothing past the mark is part of the tape.
    if (ftruncate(u->seg_fd, at) != 0)
        rvd::rvd__wt(u->ctx, rvd::kTraceErrors, "error truncating segment %u\n", u->t.curseg);
    back_to_mark(u);
    return fail(err, code);
}

// Gives the place in the buffer for a block of len bytes, without advancing pend_len: the caller
// does that once the block is in. nullptr means the block cannot be gathered, and *err is set by
// this call only when a flush failed.
[[gnu::hot]] unsigned char *pending_room(Unit *u, int len, int *err)
{
    if (u->pend_len + uint64_t(len) > kPendBytes && !flush_pending(u, err)) return nullptr;
    // A block as large as the buffer is not gathered. Any earlier blocks were flushed by the line
    // above, so a direct write of this one keeps the order.
    if (uint32_t(len) >= kPendBytes) return nullptr;
    // Without a capacity limit the disk sets the limit. free_bytes was noted at position free_at,
    // so what was written since is counted against it: with 1024 MiB free then and 500 MiB written
    // since, 1024 must exceed 500 + 64 plus the buffer's size. An unknown free space counts as too
    // little.
    if (u->t.capacity == 0 &&
        !(u->free_known && u->free_bytes > (u->t.bytepos - u->free_at) + kPendBytes + kNearFull))
        return nullptr;
    if (u->pend == nullptr) {
        u->pend = static_cast<unsigned char *>(mm__malloc(kPendTag, kPendBytes));
        if (u->pend == nullptr) return nullptr;
    }
    // Taken for the first block of a batch only; a later mark would place unwritten blocks before
    // it, and a rollback would keep them.
    if (u->pend_len == 0) mark_pending(u);
    return u->pend + u->pend_len;
}

// Blocks still gathered are discarded without being written and without a rollback of the Unit's
// counters, so they have to be flushed before this call.
void free_pending(Unit *u)
{
    if (u->pend != nullptr) mm__free(kPendTag, u->pend);
    u->pend = nullptr;
    u->pend_len = 0;
}

int write_seg_ctl(Unit *u, int *err)
{
    if (!u->seg_open || (u->ctl_fd < 0 && u->ctl_rw)) return 1;
    if (!u->ctl_rw) {
        // Opened read-only for reading, or closed once read; writing is rare.
        char ctl[32];
        seg_name(ctl, sizeof ctl, u->t.curseg, true);
        int fd = openat(u->tape_dir, ctl, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail_errno(err);
        if (u->ctl_fd >= 0) close(u->ctl_fd);
        u->ctl_fd = fd;
        u->ctl_rw = true;
    }
    // Header and block list in one write; the file is cut to its end only
    // when it may hold more (a segment written once, as most are, does not).
    const size_t sums_at = 48 + 4 * u->runs.size();
    std::vector<unsigned char> b(sums_at + (u->summed ? 8 + 4 * u->sums.size() : 0));
    put64(b.data(), u->h.start);
    rvd::put32(b.data() + 8, u->h.first);
    rvd::put32(b.data() + 12, u->h.bytes);
    rvd::put32(b.data() + 16, uint32_t(u->runs.size()));
    // The file stores the position as an index into the values, not the pairs, so run 2 is written
    // as 4. open_seg halves it and refuses an odd number.
    rvd::put32(b.data() + 20, 2 * u->h.run);
    rvd::put32(b.data() + 24, u->h.passed);
    encode_list(u->runs, b.data() + 40);
    if (u->summed) {
        encode_list(u->sums, b.data() + sums_at);
        // Replaces the first word that encode_list has just written, so it must come after that
        // call. read_sums knows the sum list by this tag.
        rvd::put32(b.data() + sums_at, kSumsTag);
    }
    const uint64_t had = u->ctl_len;
    // Stands while the write is under way: if it fails, the old length is no longer relied on.
    u->ctl_len = kLengthUnknown;
    if (!full_write(u->ctl_fd, b.data(), b.size(), 0, err)) return 0;
    if (had > b.size() && ftruncate(u->ctl_fd, off_t(b.size())) != 0) return fail_errno(err);
    u->ctl_len = b.size();
    return 1;
}

// The block sum list after the block list at at, when the control file has
// one (one written by an earlier build ends with the block list): a sum for
// every block of the segment. b holds the file's first got bytes.
int read_sums(Unit *u, const unsigned char *b, ssize_t got, uint64_t at, int *err)
{
    // at is the end of the run list. What follows must be nothing, or a tagged list with one sum
    // for each block, filemarks included. The prefix comes from b when it reaches that far and
    // otherwise from the file.
    unsigned char prefix[8];
    const unsigned char *p = nullptr;
    const bool whole = u->ctl_fd < 0 || size_t(got) < kCtlPeek; // b holds the whole file
    if (uint64_t(got) >= at + 8) {
        p = b + at;
    } else if (whole) {
        if (uint64_t(got) != at) return fail(err, RVT_ERR_CORRUPT);
        u->summed = u->nruns() == 0; // an empty segment is summed from its start
        return 1;
    } else {
        ssize_t r = pread(u->ctl_fd, prefix, sizeof prefix, off_t(at));
        if (r < 0) return fail_errno(err);
        // The file ends exactly with the run list, so there are no sums. summed stays false, as
        // open_seg set it, and the segment remains readable.
        if (r == 0) return 1;
        if (r != ssize_t(sizeof prefix)) return fail(err, RVT_ERR_CORRUPT);
        p = prefix;
    }
    if (rvd::be32(p) != kSumsTag) return fail(err, RVT_ERR_CORRUPT);
    const uint32_t count = rvd::be32(p + 4);
    uint32_t blocks = 0;
    bytes_before(u, u->nruns(), 0, &blocks);
    if (count != blocks) return fail(err, RVT_ERR_CORRUPT);
    if (uint64_t(got) >= at + 8 + 4ull * count) {
        u->sums.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            u->sums[i] = rvd::be32(b + at + 8 + 4 * i);
    } else if (u->ctl_fd < 0 || !read_list(u->ctl_fd, u->sums, count, off_t(at), err)) {
        return u->ctl_fd < 0 ? fail(err, RVT_ERR_SHORT_READ) : 0;
    }
    u->summed = true;
    return 1;
}

int close_seg(Unit *u, int *err, bool keep_position)
{
    if (!u->seg_open) return 1;
    rvd::rvd__wt(u->ctx, rvd::kTraceFiles, "   closing seg %u, currblk = %u\n", u->t.curseg,
                 u->t.currblk);
    // Blocks that cannot be written are taken back first, so the control
    // file written next describes what the segment file holds.
    int ok = flush_pending(u, err);
    // Passing through a segment while reading changes nothing worth a
    // write: only the segment a closing drive stands in keeps its position.
    bool writes = u->seg_dirty || keep_position;
    int e = 0;
    // After a failed flush the control file is still written, but its own error goes into e, so
    // that *err keeps the first cause.
    if (writes && !write_seg_ctl(u, ok ? err : &e)) ok = 0;
    u->seg_dirty = false;
    if (u->seg_written) {
        // Start the write-back now; the next filemark waits for it.
        sync_file_range(u->seg_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        u->unsynced.push_back(u->t.curseg);
        u->seg_written = false;
        writes = true;
    }
    if (!writes) {
        close_read_files(u, u->seg_fd, u->ctl_fd);
    } else {
        if (u->seg_fd >= 0 && close(u->seg_fd) != 0 && ok) ok = fail_errno(err);
        if (u->ctl_fd >= 0 && close(u->ctl_fd) != 0 && ok) ok = fail_errno(err);
    }
    u->seg_fd = u->ctl_fd = -1;
    u->seg_open = false;
    u->runs.clear();
    u->sums.clear();
    u->summed = false;
    return ok;
}

int open_seg(Unit *u, uint32_t segno, int type, int *err)
{
    rvd::rvd__wt(u->ctx, rvd::kTraceFiles, "opening segment %u\n", segno);
    if (!(u->seg_open && segno == u->t.curseg)) {
        // Reading past the last segment is a success with at_eod set, and the current segment
        // stays open where it was. Callers must look at at_eod before they take the new segment as
        // opened.
        if (segno > u->t.highseg && type != kForWrite) {
            u->at_eod = true;
            return 1;
        }
        if (!close_seg(u, err)) return 0;
        if (type == kForWrite) drop_ahead(u);
        char name[32], ctl[32];
        seg_name(name, sizeof name, segno, false);
        seg_name(ctl, sizeof ctl, segno, true);
        bool fresh = false;
        int flags = O_RDWR;
        // A writer that moves on to the next segment makes it: its files are
        // made at once, and looked for first only when that finds them there.
        bool made = false;
        const uint32_t next_new = u->segs.empty() ? 0 : u->t.highseg + 1;
        if (type == kForWrite && !u->read_only && segno == next_new) {
            made = open_seg_files(u, segno, flags | O_CREAT | O_EXCL, true, true, &u->seg_fd,
                                  &u->ctl_fd);
            if (!made && errno != EEXIST) return fail_errno(err);
            fresh = made;
        }
        if (type == kForWrite && !made) {
            struct stat st;
            if (fstatat(u->tape_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return fail_errno(err);
                if (u->read_only) return fail(err, RVT_ERR_READ_ONLY);
                // A missing file may be created only as the next segment, or when the current one
                // records 0 as its highest block. With highseg 4 and data in segment 4, segment 5
                // is accepted and 6 is refused, which keeps the numbering without gaps.
                if ((u->segs.empty() && segno != 0) ||
                    (!u->segs.empty() && u->segs[2 * u->t.curseg] != 0 && segno != u->t.highseg + 1)) {
                    rvd::rvd__wt(u->ctx, rvd::kTraceErrors,
                                 "segno botch -- segno = %u, t->highseg = %u\n", segno,
                                 u->t.highseg);
                    return fail(err, RVT_ERR_BAD_SEGMENT);
                }
                flags |= O_CREAT | O_EXCL;
                fresh = true;
            }
        } else if (type != kForWrite && u->read_only) {
            flags = O_RDONLY;
        }
        // The header and, unless the block list is long, the list with it in
        // one read: reading opens a segment every megabyte.
        Opened o;
        unsigned char *b = o.ctl;
        ssize_t got = 0;
        bool for_write = type == kForWrite;
        // Files opened ahead bring their control bytes with them, so neither an open nor a read is
        // needed. Their ctl_fd may already be closed, which the code below has to allow for.
        u->seg_ahead = !for_write && take_ahead(u, segno, &o);
        if (u->seg_ahead) {
            u->seg_fd = o.seg_fd;
            u->ctl_fd = o.ctl_fd;
            got = o.got;
        } else if (!made) {
            if (!open_seg_files(u, segno, flags, for_write, fresh, &u->seg_fd, &u->ctl_fd))
                return fail_errno(err);
            if (!fresh) got = pread(u->ctl_fd, b, kCtlPeek, 0);
        }
        u->ctl_rw = for_write;
        u->ctl_len = fresh ? 0 : kLengthUnknown;
        u->seg_open = true;
        u->runs.clear();
        u->sums.clear();
        u->summed = false;
        if (got < 0) {
            int e = errno;
            drop_seg(u);
            return fail(err, sys_err(e));
        }
        // An empty control file means a new segment. It begins at the tape's present byte position
        // and block number, and seg_dirty makes close_seg write its header even if no block
        // follows.
        if (got == 0) {
            if (fresh && segno == 0) u->t.bytepos = u->t.currblk = 0;
            u->h = SegHeader{u->t.bytepos, u->t.currblk, 0, 0, 0};
            u->seg_dirty = true;
            u->summed = true;
        } else {
            if (got < 40) {
                drop_seg(u);
                return fail(err, RVT_ERR_CORRUPT);
            }
            u->h.start = get64(b);
            u->h.first = rvd::be32(b + 8);
            u->h.bytes = rvd::be32(b + 12);
            uint32_t nvals = rvd::be32(b + 16);
            u->h.run = rvd::be32(b + 20) / 2;
            u->h.passed = rvd::be32(b + 24);
            int ok = (nvals % 2 == 0 && (rvd::be32(b + 20) % 2) == 0) ? 1 : fail(err, RVT_ERR_CORRUPT);
            if (ok && 48 + 4 * uint64_t(nvals) <= uint64_t(got)) {
                u->runs.resize(nvals);
                for (uint32_t i = 0; i < nvals; ++i)
                    u->runs[i] = int32_t(rvd::be32(b + 48 + 4 * i));
            } else if (ok) {
                if (u->ctl_fd >= 0)
                    ok = read_list(u->ctl_fd, u->runs, nvals, 40, err);
                else if (nvals > 0) // closed ahead, read whole: it is short
                    ok = fail(err, RVT_ERR_SHORT_READ);
            }
            if (ok && !sane_runs(u)) ok = fail(err, RVT_ERR_CORRUPT);
            if (ok) ok = read_sums(u, b, got, 48 + 4 * uint64_t(nvals), err);
            if (!ok) {
                rvd::rvd__wt(u->ctx, rvd::kTraceErrors, "error reading numlist from %s\n", ctl);
                drop_seg(u);
                return 0;
            }
        }
        // segs holds two values per segment, so segment 3 needs at least 6 values before it. With
        // exactly 6 its own pair is appended below; with fewer there is a gap in the list.
        if (2 * size_t(segno) > u->segs.size()) {
            drop_seg(u);
            return fail(err, RVT_ERR_CORRUPT);
        }
        if (2 * size_t(segno) == u->segs.size()) {
            u->segs.push_back(u->t.currblk);
            u->segs.push_back(0);
        }
        u->t.curseg = segno;
        if (fresh) u->t.highseg = segno;
    }
    // Position.
    if (type == kAtSaved) {
        uint32_t blocks = 0;
        u->seg_off = bytes_before(u, u->h.run, u->h.passed, &blocks);
        u->t.currblk = u->h.first + blocks;
        // The highest block number plus one is the next block: a segment of blocks 10 to 14 gives
        // currblk 15. An empty segment has no last run and takes the branch below, since its start
        // is also its end.
        u->t.bytepos = u->h.start + u->seg_off;
    } else if (type == kAtEnd && u->nruns() > 0) {
        u->t.currblk = u->segs[2 * segno] + 1;
        u->h.run = u->nruns() - 1;
        u->h.passed = uint32_t(u->runs[2 * u->h.run + 1]);
        u->seg_off = u->h.bytes;
        u->t.bytepos = u->h.start + u->seg_off;
    } else {
        u->t.currblk = u->h.first;
        u->h.run = u->h.passed = 0;
        u->seg_off = 0;
        u->t.bytepos = u->h.start;
    }
    rvd::rvd__wt(u->ctx, rvd::kTraceFiles,
                 "   opened seg %u, code = 0x%x, eod = %d, currblk = %u\n", segno, 0,
                 u->at_eod ? 1 : 0, u->t.currblk);
    return 1;
}

int write_tape(Unit *u, int *err)
{
    if (!u->loaded() || u->tape_dir < 0) return 1;
    rvd::rvd__wt(u->ctx, rvd::kTraceFiles, "\nwriting tape db\n");
    // Opened without O_CREAT: tape.ctl is made by rvt__make_tape, and a tape that has lost it
    // fails here.
    int fd = openat(u->tape_dir, "tape.ctl", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(err);
    unsigned char b[RVT_TAPE_CTL_SIZE];
    encode_ctl(u->t, uint32_t(u->segs.size()), b);
    int ok = full_write(fd, b, sizeof b, 0, err);
    if (ok) ok = write_list(fd, u->segs, sizeof b, err);
    if (close(fd) != 0 && ok) ok = fail_errno(err);
    return ok;
}

int load_tape(Unit *u, int *err)
{
    drop_ahead(u);
    if (u->tape_dir >= 0) {
        close(u->tape_dir);
        u->tape_dir = -1;
    }
    u->segs.clear();
    u->t = TapeCtl{};
    u->at_eod = u->wrote = false;
    u->free_known = false;
    if (!rvt__read_tape_name(u->libdir, u->drive, u->barcode, err)) return 0;
    // No name in the drive's file means an empty drive, which is a successful load of nothing.
    if (!u->loaded()) return 1;
    int lib = open_libdir(u->libdir, err);
    int ok = lib >= 0;
    if (ok) {
        u->tape_dir = openat(lib, u->barcode, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (u->tape_dir < 0) ok = fail_errno(err);
        close(lib);
    }
    int fd = -1;
    if (ok) {
        fd = openat(u->tape_dir, "tape.ctl", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) ok = fail_errno(err);
    }
    unsigned char b[RVT_TAPE_CTL_SIZE];
    if (ok) ok = full_read(fd, b, sizeof b, 0, err);
    uint32_t nvals = 0;
    if (ok) {
        TapeCtl &t = u->t;
        t.curseg = rvd::be32(b);
        t.highseg = rvd::be32(b + 4);
        t.currblk = rvd::be32(b + 8);
        nvals = rvd::be32(b + 12);
        t.capacity = get64(b + 16);
        t.bytepos = get64(b + 24);
        t.eod = get64(b + 32);
        t.wp = b[40];
        t.sink = b[44];
        // The drive's setting replaces the stored byte, so write_tape later records the drive's
        // choice.
        t.compress = u->compress ? 1 : 0;
        t.media = rvd::be32(b + 48);
        // The list needs one pair per segment: highseg 3 requires 8 values. A count of 0 is
        // accepted as a tape that has no segments yet.
        if (nvals % 2 != 0 || (nvals > 0 && (nvals != 2 * (uint64_t(t.highseg) + 1) ||
                                             t.curseg > t.highseg)))
            ok = fail(err, RVT_ERR_CORRUPT);
    }
    if (ok) ok = read_list(fd, u->segs, nvals, sizeof b, err);
    if (fd >= 0) close(fd);
    if (ok) {
        rvd::rvd__wt(u->ctx, rvd::kTraceFiles, "reading tape %s, currblk = %u\n", u->barcode,
                     u->t.currblk);
        if (!u->segs.empty()) {
            ok = open_seg(u, u->t.curseg, kAtSaved, err);
        } else {
            u->t.curseg = u->t.highseg = 0;
            u->segs = {0, 0};
            bool ro = u->read_only;
            // A new tape needs its segment 0 even in a read-only drive, and open_seg refuses to
            // create files while this flag is set. The flag is put back whether or not that works.
            u->read_only = false;
            ok = open_seg(u, 0, kForWrite, err);
            u->read_only = ro;
        }
    }
    rvd::rvd__wt(u->ctx, rvd::kTraceFiles,
                 "   load tape %s, code = 0x%x, currseg=%u, highseg=%u, eod = %d, currblk = %u, "
                 "mediainfo = %x\n",
                 u->barcode, ok ? 0 : *err, u->t.curseg, u->t.highseg, u->at_eod ? 1 : 0,
                 u->t.currblk, u->t.media);
    if (!ok) {
        // The clean-up has its own error variable, so *err still tells why the load failed.
        // Clearing the barcode leaves the Unit unloaded; the drive's name file is not touched.
        int e = 0;
        close_seg(u, &e);
        if (u->tape_dir >= 0) close(u->tape_dir);
        u->tape_dir = -1;
        u->barcode[0] = '\0';
        u->segs.clear();
    }
    return ok;
}

int unload_tape(Unit *u, int *err)
{
    if (!u->loaded()) return 1;
    // Rewinds first: close_seg with keep_position stores the start of segment 0 as the saved
    // position, and write_tape stores 0 as curseg, so the next load begins at the start of the
    // tape.
    int ok = open_seg(u, 0, kAtStart, err);
    u->t.bytepos = 0;
    if (ok) ok = close_seg(u, err, true);
    if (ok) ok = write_tape(u, err);
    // Returns before anything is released, so after a failure the tape still counts as loaded.
    if (!ok) return 0;
    drop_ahead(u);
    if (u->clear_at_unload) clear_key(u);
    if (u->tape_dir >= 0) close(u->tape_dir);
    u->tape_dir = -1;
    u->barcode[0] = '\0';
    u->segs.clear();
    return rvt__write_tape_name(u->libdir, u->drive, "", err);
}

// Makes the current position the end of the tape: later segments are deleted and this one is cut
// to the blocks already passed.
int truncate_here(Unit *u, int *err)
{
    rvd::rvd__wt(u->ctx, rvd::kTraceFiles, "   erasing seg %u from block %u\n", u->t.curseg,
                 u->t.currblk);
    drop_ahead(u);
    // The gathered blocks lie before the position and have to be in the file before it is cut; a
    // failed flush moves the position back and nothing is erased.
    if (!flush_pending(u, err)) return 0;
    if (!u->seg_open || u->nruns() == 0) return 1;
    for (uint32_t s = u->t.curseg + 1; s <= u->t.highseg; ++s) {
        char name[32];
        for (int c = 0; c < 2; ++c) {
            seg_name(name, sizeof name, s, c == 1);
            if (unlinkat(u->tape_dir, name, 0) != 0 && errno != ENOENT)
                rvd::rvd__wt(u->ctx, rvd::kTraceErrors, "warning: error unlinking %s - %s\n", name,
                             std::strerror(errno));
        }
    }
    u->t.highseg = u->t.curseg;
    u->segs.resize(2 * size_t(u->t.curseg) + 2);
    // A position at the start of a run is rewritten as the end of the run before it. From the runs
    // 1024 x 5, kFilemark x 1, with run 1 and passed 0, it leaves 1024 x 5 with run 0 and passed
    // 5. Within a run only the count shrinks: run 0 and passed 2 leave 1024 x 2.
    if (u->h.run == 0 && u->h.passed == 0) {
        u->runs.clear();
    } else if (u->h.passed == 0) {
        u->runs.resize(2 * size_t(u->h.run));
        u->h.run -= 1;
        u->h.passed = uint32_t(u->runs[2 * u->h.run + 1]);
    } else {
        u->runs[2 * u->h.run + 1] = int32_t(u->h.passed);
        u->runs.resize(2 * size_t(u->h.run) + 2);
    }
    uint32_t fms = 0;
    for (uint32_t i = 0; i < u->nruns(); ++i)
        if (u->runs[2 * i] == kFilemark) fms += uint32_t(u->runs[2 * i + 1]);
    uint32_t kept = 0;
    u->h.bytes = uint32_t(bytes_before(u, u->nruns(), 0, &kept));
    if (u->summed) u->sums.resize(std::min<size_t>(kept, u->sums.size()));
    // An empty list covers an empty segment completely, so sums can start afresh even if the old
    // blocks had none.
    if (kept == 0) u->sums.clear(), u->summed = true;
    u->segs[2 * u->t.curseg] = u->t.currblk > 0 ? u->t.currblk - 1 : 0;
    u->segs[2 * u->t.curseg + 1] = fms;
    if (ftruncate(u->seg_fd, off_t(u->h.bytes)) != 0) {
        rvd::rvd__wt(u->ctx, rvd::kTraceErrors, "error truncating segment %u: %s\n", u->t.curseg,
                     std::strerror(errno));
        return fail_errno(err);
    }
    u->seg_off = u->h.bytes;
    u->t.eod = u->t.bytepos;
    // The control file is not written here; this leaves it to close_seg.
    u->seg_dirty = true;
    return 1;
}

} // namespace kd::rvt

using kd::rvt::sys_err;

// Accepts 1 to RVT_BARCODE_MAX letters, digits, underscores or hyphens. Dots and slashes are
// refused because the text becomes a directory name: neither ".." nor a path can pass.
int rvt__valid_barcode(const char *text)
{
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        char ch = text[n];
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  ch == '_' || ch == '-';
        if (!ok || n >= RVT_BARCODE_MAX) return 0;
    }
    return n > 0 ? 1 : 0;
}

int rvt__make_tape(const char *dir, uint32_t megabytes, uint32_t media_info, int *err)
{
    *err = 0;
    struct stat st;
    // Anything already at this path, even a dangling link, counts as success and is left
    // unchanged.
    if (lstat(dir, &st) == 0) return 1;
    if (mkdir(dir, 0755) != 0) return kd::rvt::fail_errno(err);
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return kd::rvt::fail_errno(err);
    int fd = openat(dfd, "tape.ctl", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dfd);
    if (fd < 0) return kd::rvt::fail_errno(err);
    kd::rvt::TapeCtl t{};
    if (megabytes == RVT_SINK_CAPACITY)
        t.sink = 1;
    else
        t.capacity = uint64_t(megabytes) << 20;
    t.media = media_info;
    unsigned char b[RVT_TAPE_CTL_SIZE];
    // Zero list values mark the tape as having no segments, and load_tape then creates segment 0
    // on the first load.
    kd::rvt::encode_ctl(t, 0, b);
    ssize_t w = write(fd, b, sizeof b);
    int ok = 1;
    if (w < 0)
        ok = kd::rvt::fail_errno(err);
    else if (w != RVT_TAPE_CTL_SIZE)
        *err = RVT_ERR_SHORT_WRITE, ok = 0;
    if (close(fd) != 0 && ok) ok = kd::rvt::fail_errno(err);
    return ok;
}

int rvt__rm_tape(const char *dir, int *err)
{
    *err = 0;
    return kd::rvt::rm_tree_at(AT_FDCWD, dir, err);
}

// name must have room for RVT_BARCODE_MAX characters and the NUL. It is emptied first, so it is an
// empty string after a failure too.
int rvt__read_tape_name(const char *libdir, int drive, char *name, int *err)
{
    *err = 0;
    name[0] = '\0';
    char file[32];
    std::snprintf(file, sizeof file, "dte%d", drive);
    int lib = ::open(libdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lib < 0) return kd::rvt::fail_errno(err);
    int fd = openat(lib, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(lib);
    if (fd < 0) {
        if (errno == ENOENT) return 1;
        return kd::rvt::fail_errno(err);
    }
    // Room for the longest barcode, its NUL and one spare byte. The read leaves that last byte
    // zero, so text ends in a NUL even when the file's content does not.
    char text[RVT_BARCODE_MAX + 2] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    int e = errno;
    close(fd);
    if (n < 0) {
        *err = sys_err(e);
        return 0;
    }
    // The file holds the name with its NUL; the text is checked again as it
    // names a directory.
    if (n == 0 || text[n - 1] != '\0' || !rvt__valid_barcode(text)) {
        *err = RVT_ERR_CORRUPT;
        return 0;
    }
    std::strcpy(name, text);
    return 1;
}

int rvt__write_tape_name(const char *libdir, int drive, const char *name, int *err)
{
    *err = 0;
    char file[32];
    std::snprintf(file, sizeof file, "dte%d", drive);
    if (name[0] != '\0' && !rvt__valid_barcode(name)) {
        *err = RVT_ERR_CORRUPT;
        return 0;
    }
    int lib = ::open(libdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lib < 0) return kd::rvt::fail_errno(err);
    // An empty name unloads the drive by removing its file; a file that is not there means that no
    // tape was loaded.
    if (name[0] == '\0') {
        int r = unlinkat(lib, file, 0);
        int e = errno;
        close(lib);
        if (r == 0) return 1;
        *err = e == ENOENT ? RVT_ERR_NOT_LOADED : sys_err(e);
        return 0;
    }
    // O_EXCL makes the file itself the claim on the drive: if one exists, the call fails with
    // RVT_ERR_NOT_UNLOADED and the name in it stays.
    int fd = openat(lib, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int e = errno;
    close(lib);
    if (fd < 0) {
        *err = e == EEXIST ? RVT_ERR_NOT_UNLOADED : sys_err(e);
        return 0;
    }
    // The NUL is part of the file, because rvt__read_tape_name rejects a name without it. A
    // barcode of 6 characters gives 7 bytes.
    size_t n = std::strlen(name) + 1;
    ssize_t w = write(fd, name, n);
    int ok = 1;
    if (w < 0)
        ok = kd::rvt::fail_errno(err);
    else if (size_t(w) != n)
        *err = RVT_ERR_SHORT_WRITE, ok = 0;
    if (close(fd) != 0 && ok) ok = kd::rvt::fail_errno(err);
    return ok;
}
