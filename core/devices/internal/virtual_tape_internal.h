// The virtual tape's unit state, shared by the drive's commands and the
// tape files it moves through.
#ifndef KD_CORE_DEVICES_INTERNAL_VIRTUAL_TAPE_INTERNAL_H
#define KD_CORE_DEVICES_INTERNAL_VIRTUAL_TAPE_INTERNAL_H

#include "core/devices/internal/virtual_devices_internal.h"
#include "core/security/encryption_manager.h"

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace kd::rvt
{

constexpr uint32_t kSegmentBytes = 0x100000;
constexpr int kFilemarkBytes = 1024;
constexpr int32_t kFilemark = -1;
constexpr uint32_t kAheadSegments = 16; // segments a forward reader keeps open ahead
constexpr size_t kCtlPeek = 512;        // bytes of a control file read with its header
constexpr uint32_t kPendBytes = kSegmentBytes; // blocks of a segment gathered into one write
// What one write system call hands the kernel. The kernel copies a write
// into page cache it allocates to the write's length; in a virtual machine
// one write of 1 MiB costs two to three times what two of 512 KiB do (and
// how much more changes with free memory), while pieces below 512 KiB leave
// the cache in folios that later reads copy from more slowly. Smaller only
// while memory has no free block that large (write_piece).
constexpr size_t kWritePiece = 0x80000;
// A block of 1 MiB or more is read back by one read of the whole block:
// written in pieces this large, its pages sit in folios that read copies
// out of about as fast as out of a plain file's (written by the block),
// while each write still costs well below one of the whole block.
constexpr size_t kBlockPiece = 0x100000;
// The largest folio a huge-page read-back of a segment asks for: a huge
// page's worth (2 MiB of 4 KiB pages).
constexpr int kLargestFolioOrder = 9;

// Open types of open_seg.
constexpr int kAtStart = 0;
constexpr int kAtSaved = 1;
constexpr int kAtEnd = 2;
constexpr int kForWrite = 3;

constexpr uint64_t kLengthUnknown = UINT64_MAX;

struct TapeCtl {
    uint32_t curseg, highseg, currblk;
    uint64_t capacity, bytepos, eod;
    uint8_t wp, sink, compress;
    uint32_t media;
};

struct SegHeader {
    uint64_t start;
    uint32_t first;
    uint32_t bytes;
    uint32_t run;    // pair index of the current run (value index / 2)
    uint32_t passed; // blocks of it passed
};

// Where the open segment stood before its gathered blocks: what a failed
// write of them goes back to.
struct PendMark {
    SegHeader h;
    size_t nruns_values;
    size_t nsums;
    int32_t last_count;
    uint32_t seg_high, seg_fms;
    uint32_t currblk;
    uint64_t bytepos, eod, seg_off;
    bool seg_dirty, seg_written;
};

// A segment opened ahead of a forward reader, its control file's first
// bytes read (virtual_tape_ahead.cpp).
struct Opened {
    uint32_t segno = 0;
    int seg_fd = -1, ctl_fd = -1; // ctl_fd -1 when got holds the whole file
    ssize_t got = 0; // bytes of ctl read
    unsigned char ctl[kCtlPeek];
};

// The window of segments opened ahead, kept by a thread of its own.
struct Window;
struct WindowDeleter {
    void operator()(Window *w) const;
};

// rvt__state: nothing asks a drive for a report of its unit, so there is
// no copy of it; these fields are read where they stand.
struct Unit {
    rvd::Context *ctx = nullptr;
    bool read_only = false;
    bool crypt_capable = false;
    int drive = 0; // "dte"
    char libdir[260] = {};
    char barcode[RVT_BARCODE_MAX + 1] = {};
    int tape_dir = -1; // open while a tape is loaded
    TapeCtl t{};
    std::vector<uint32_t> segs; // pairs: highest block, filemarks
    // The open segment.
    bool seg_open = false;
    int seg_fd = -1;
    int ctl_fd = -1;     // -1 too when reading, its file read whole ahead
    bool ctl_rw = false; // ctl_fd is open for writing (else reopened to write)
    uint64_t ctl_len = kLengthUnknown; // its length, while this unit alone wrote it
    bool seg_ahead = false; // opened by the window's thread, which looked at its pages
    SegHeader h{};
    std::vector<int32_t> runs; // pairs: size (-1 filemark), count
    // The block sums of the open segment, one per block (block_sum), while
    // summed; a segment written by an earlier build has none and is read
    // unchecked, and the blocks added to it stay so.
    std::vector<uint32_t> sums;
    bool summed = false;
    uint64_t seg_off = 0;      // file offset within the segment
    bool seg_dirty = false;    // its control file no longer matches
    bool seg_written = false;  // data written since it was opened
    std::vector<uint32_t> unsynced; // segments closed with data not yet on disk
    // Blocks written to the open segment and not yet to its file, from
    // file offset seg_off - pend_len (gather_block).
    unsigned char *pend = nullptr; // kPendBytes, once a block was gathered
    uint32_t pend_len = 0;
    PendMark pend_mark{};
    bool free_known = false;        // free space of the library's file system...
    uint64_t free_bytes = 0;        // ...as last asked
    uint64_t free_at = 0;           // ...at this byte position
    bool compress = false;
    bool at_eod = false;
    bool wrote = false;
    bool encrypt = false, decrypt = false, clear_at_unload = false;
    qse_key key{};
    qse_cipher *decipher = nullptr; // the key's, set up at the first block read
    qse_cipher *encipher = nullptr; // the key's, set up at the first block written
    // Segments opened ahead of a forward reader (virtual_tape_ahead.cpp).
    std::unique_ptr<Window, WindowDeleter> window;
    bool ahead_on = false; // the window was set up...
    uint32_t ahead_seg = 0; // ...when reading reached this segment
    // A bad spot of the medium, from the drive's write-fault file: the
    // WRITE that would put this block or a later one fails once (-1: none).
    int64_t fault_block = -1;

    bool loaded() const { return barcode[0] != '\0'; }
    uint32_t nruns() const { return uint32_t(runs.size() / 2); }
};

// CRC-32C of n bytes continued from crc (0 to start).
uint32_t crc32c(uint32_t crc, const unsigned char *data, size_t n);
// The sum kept of a block of segment segno as stored (enciphered, or a
// filemark's bytes): the CRC-32C of the segment number (4 bytes,
// big-endian) and the block, so that a block found in another segment's
// file fails too (virtual_tape_sums.cpp).
uint32_t block_sum(uint32_t segno, const unsigned char *data, size_t n);
// crc32c and block_sum of from while copying it to to (n bytes, not
// overlapping): one pass over the bytes.
uint32_t crc32c_copy(uint32_t crc, unsigned char *to, const unsigned char *from, size_t n);
uint32_t block_sum_copy(uint32_t segno, unsigned char *to, const unsigned char *from, size_t n);
// Tag word of the block sum list in a segment control file.
constexpr uint32_t kSumsTag = 0x43524343; // "CRCC"

// Forgets the unit's key and what was set up under it.
void clear_key(Unit *u);

// Tape files.
int load_tape(Unit *u, int *err);
int unload_tape(Unit *u, int *err);
int open_seg(Unit *u, uint32_t segno, int type, int *err);
// Closes the open segment; its control file is written when it changed,
// or always with keep_position (the position is to survive a reopen).
int close_seg(Unit *u, int *err, bool keep_position = false);
int write_seg_ctl(Unit *u, int *err);
// Room for a block of len bytes among the open segment's gathered blocks,
// or null when it is not gathered (it is large, the disk is nearly full,
// there is no buffer) and the caller writes it itself; *err is set when
// writing the blocks gathered before it failed. The caller fills the room
// and adds len to pend_len. Gathered blocks are written when the buffer is
// full and before anything else touches the segment file.
unsigned char *pending_room(Unit *u, int len, int *err);
int flush_pending(Unit *u, int *err);
// pwrite of n bytes at offset at in writes of at most write_piece, or
// block_piece when the n bytes are one block (by the free memory when the
// call starts): the bytes written, or -1 with errno when a write failed. A
// write that falls short is followed by one for the rest, which gives the
// reason (a full disk) the short count alone would hide.
ssize_t write_pieces(int fd, const unsigned char *data, size_t n, off_t at, bool one_block);
void free_pending(Unit *u);
// Free memory by the page cache's folio sizes (virtual_tape_memory.cpp).
// The largest order (2^order pages) of which the kernel holds a free block
// in a zone that serves the page cache, 0 when none, -1 when text (as
// /proc/buddyinfo reads) names no such zone.
int largest_free_order(const char *text);
// The same of the kernel's free lists now; -1 when they cannot be read.
int free_order();
// free_order as read by this thread at most 10 ms ago.
int recent_free_order();
// Whether bytes can be read back into folios as large as a huge-page
// mapping asks for without compacting memory, by order_now (free_order;
// true when -1).
bool large_folios_free(uint64_t bytes, int order_now);
// What one write of data hands the kernel, by order_now (free_order):
// kWritePiece, or less while no free block of its size exists, down to the
// size the kernel gives out without compacting.
size_t write_piece(int order_now);
// What one write of a single block of bytes hands the kernel: kBlockPiece
// for a block at least that large while free blocks of its size exist,
// write_piece otherwise.
size_t block_piece(size_t bytes, int order_now);
int write_tape(Unit *u, int *err);
// Puts the data of the open segment and of every segment closed since the
// last flush on disk.
int flush_segments(Unit *u, int *err);
// Truncates the tape at the current position.
int truncate_here(Unit *u, int *err);
// Opens a segment file with seg_flags and its control file, for writing
// with ctl_write (made with create), else read-only; 0 with errno on
// failure.
int open_seg_files(Unit *u, uint32_t segno, int seg_flags, bool ctl_write, bool create, int *seg_fd,
                   int *ctl_fd);
// Read-ahead: called by a forward reader in each segment it reads, it has
// the next kAheadSegments segments opened (their control files read, those
// not cached asked for) while it reads.
void read_ahead(Unit *u);
// Hands over segno when it was opened ahead (dropping those before it);
// false when it was not, and the caller opens it.
bool take_ahead(Unit *u, uint32_t segno, Opened *o);
// Closes the files of a segment only read from, on the window's thread when
// one runs.
void close_read_files(Unit *u, int seg_fd, int ctl_fd);
// Forgets what was opened ahead (its files are closed) and waits until
// nothing is being opened; before segment files are made or removed and
// before the tape directory is closed.
void drop_ahead(Unit *u);
// Paths of segment files inside the tape directory.
void seg_name(char *buf, size_t size, uint32_t segno, bool ctl);
int sys_err(int e);

} // namespace kd::rvt

#endif
