/* The virtual tape drive: a sequential-access target whose tape is a
 * directory of segment files (virtual_tape_files.cpp). Positional
 * conditions (filemark, end of data, beginning of tape, early warning) are
 * reported through sense data as a real drive reports them. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/objects/object_store.h"
#include "core/devices/devices.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

namespace
{

using kd::rvd::Context;
using kd::rvd::Row;
using kd::rvt::Unit;
namespace rvd = kd::rvd;
namespace rvt = kd::rvt;

struct State {};
using RvtModule = kd::Module<State, TLS_CONSUMER_RVT, RVD_VERSION>;

// The error list macro expands to one row per error; the zero row ends the table.
const er_table_row kRvtErrors[] = {RVT_ERRORS(ER_TABLE_ROW){0, nullptr}};
const char kUnitTag[] = "VT/op";
const char kEncTag[] = "VT/encwrt";
// Early-warning level for a tape without a capacity, in bytes of free space. short_of_space also
// uses twice this value as the margin for trusting an earlier free-space figure.
constexpr uint64_t kWarnBytes = 4000000;
// cmd_block_limits reports this limit and the minimum below as literal bytes, so a change here has
// to be made there too.
constexpr int kMaxBlock = 0x200000;
constexpr int kMinBlock = 512;

const rvd::Identity kIdentity = {{'V', 'T', '-', '1'}, {'1', '.', '1'}};

// Valid between rvt__open, which stores the unit in the context, and rvt__close, which sets the
// pointer back to null.
[[gnu::hot]] Unit *unit(Context *c)
{
    return static_cast<Unit *>(c->state);
}

int sense(Context *c, int key, uint32_t info, int asc, int ascq, int *err)
{
    return rvd::gen_sense(c, key, info, asc, ascq, err);
}

int no_tape(Context *c, int *err)
{
    // Sense code 3A/00 is "medium not present". The extra bit goes in after the sense data has
    // been generated.
    sense(c, rvd::kNotReady, RVD_NO_INFO, 0x3A, 0, err);
    c->sense[19] |= 0x02;
    return 0;
}

// Bytes left before the end of the medium.
uint64_t remaining(const Unit *u)
{
    // With a capacity, a position past it counts as nothing left instead of wrapping below zero.
    if (u->t.capacity != 0) return u->t.capacity > u->t.bytepos ? u->t.capacity - u->t.bytepos : 0;
    struct statvfs vfs;
    uint64_t free_bytes = 0;
    if (statvfs(u->libdir, &vfs) == 0) free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // Data between the position and the end of data would be overwritten by new writes, so its
    // space counts as available too.
    uint64_t ahead = u->t.eod > u->t.bytepos ? u->t.eod - u->t.bytepos : 0;
    return free_bytes + ahead;
}

// Whether a write on a tape without a capacity meets early warning. The
// free space is asked of the file system once per kFreeCheckBytes written
// while it stays well above the warning level (a statvfs per block costs
// more than the block's copy), on every write once it nears it.
constexpr uint64_t kFreeCheckBytes = 0x100000;

bool short_of_space(Unit *u)
{
    // Wraps to a huge value when the tape was moved back behind the last check; the comparison
    // with free_at below covers that case and leads to a new query.
    uint64_t since = u->t.bytepos - u->free_at;
    // With 10000000 bytes free at the last check and 500000 written since, 10000000 is above
    // 8500000 and the old figure serves. With 8300000 free it would not, and the file system is
    // asked again.
    if (u->free_known && u->t.bytepos >= u->free_at && since < kFreeCheckBytes &&
        u->free_bytes > since + 2 * kWarnBytes)
        return false;
    struct statvfs vfs;
    u->free_known = statvfs(u->libdir, &vfs) == 0;
    // A failed query counts as no free space, and free_known being false makes the next write ask
    // again.
    u->free_bytes = u->free_known ? uint64_t(vfs.f_bavail) * vfs.f_frsize : 0;
    // Gathered blocks take their space when they are written.
    u->free_bytes -= std::min<uint64_t>(u->free_bytes, u->pend_len);
    u->free_at = u->t.bytepos;
    uint64_t ahead = u->t.eod > u->t.bytepos ? u->t.eod - u->t.bytepos : 0;
    return u->free_bytes + ahead < kWarnBytes;
}

// Cipher of whole 16-byte blocks; a tail shorter than that stays as it is.
// A reader and a writer keep the key's cipher set up from block to block:
// setting it up for each one costs a block of 64 KiB a good part of its
// ciphering.
int crypt(Unit *u, bool enc, const unsigned char *in, unsigned char *out, int len, int *err)
{
    // Of 1000 bytes, 992 go through the cipher and the last 8 are copied.
    int whole = len & ~15;
    if (whole > 0) {
        // One cipher is kept for each direction and opened when first needed. It stays bound to
        // the key it was opened with, which is why clear_key closes both when the key changes.
        qse_cipher **kept = enc ? &u->encipher : &u->decipher;
        int ok = (*kept != nullptr || qse__open_cipher(u->key, enc ? 0 : 1, kept, err)) &&
                 qse__run_cipher(*kept, whole, in, out, err);
        if (!ok) return 0;
    }
    // Ciphering in place needs no copy, as the tail is already where it belongs.
    if (len > whole && out != in) std::memmove(out + whole, in + whole, size_t(len - whole));
    return 1;
}

// Writes one block straight to the segment file, enciphered first with
// cipher; *sum gets its block sum as stored.
int write_direct(Context *c, const unsigned char *data, int len, bool cipher, uint32_t *sum,
                 int *err)
{
    Unit *u = unit(c);
    unsigned char *enc = nullptr;
    // The caller's data is const, so the ciphered block gets a buffer of its own, freed on each
    // way out.
    if (cipher) {
        enc = static_cast<unsigned char *>(mm__malloc(kEncTag, len));
        if (enc == nullptr) {
            *err = RVT_ERR_NO_MEMORY;
            return 0;
        }
        if (!crypt(u, true, data, enc, len, err)) {
            mm__free(kEncTag, enc);
            return 0;
        }
        // From here on the sum and the write both use the ciphered bytes, since sum_matches checks
        // a block as it was read, before deciphering.
        data = enc;
    }
    *sum = rvt::block_sum(u->t.curseg, data, size_t(len));
    ssize_t w = rvt::write_pieces(u->seg_fd, data, size_t(len), off_t(u->seg_off), true);
    // Freeing the buffer may change errno, so it is saved first.
    int e = errno;
    if (enc != nullptr) mm__free(kEncTag, enc);
    if (w < 0) {
        rvd::rvd__wt(c, rvd::kTraceErrors, "error writing to tape - %s\n", std::strerror(e));
        *err = rvt::sys_err(e);
        return 0;
    }
    if (w != len) {
        *err = RVT_ERR_SHORT_WRITE;
        return 0;
    }
    return 1;
}

// Writes one block (data, or a filemark when data is null). Returns 0 on
// failure, -1 when written but early warning was met, 1 otherwise.
[[gnu::hot]] int write_block(Context *c, const unsigned char *data, int len, int *err)
{
    Unit *u = unit(c);
    // The first write after a move cuts the tape at the position: on a sequential medium a write
    // makes everything after it invalid. Further writes skip this until a moving command clears
    // wrote in rvt__exec.
    if (!u->wrote) {
        if (!rvt::truncate_here(u, err)) return 0;
        u->wrote = true;
    }
    // The size is tested before the block is added, so a block goes whole into one segment and may
    // take it past kSegmentBytes. The new segment follows the highest one.
    if (u->h.bytes >= rvt::kSegmentBytes && !rvt::open_seg(u, u->t.highseg + 1, rvt::kForWrite, err))
        return 0;
    bool fm = data == nullptr;
    unsigned char mark[rvt::kFilemarkBytes];
    // The pattern is laid down four bytes at a time, so kFilemarkBytes must be a multiple of four.
    // What makes the block a filemark when reading is its kFilemark entry in the runs, not these
    // bytes.
    if (fm) {
        for (int i = 0; i < rvt::kFilemarkBytes; i += 4) {
            mark[i] = 0xFE;
            mark[i + 1] = 0xF1;
            mark[i + 2] = 0xFE;
            mark[i + 3] = 0xF1;
        }
        data = mark;
        len = rvt::kFilemarkBytes;
    } else if (u->encrypt && !(u->t.media & 0x4)) {
        return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x74, 0x09, err);
    }
    bool cipher = !fm && u->encrypt;
    // pending_room answers null in two cases: with e set it failed, with e still 0 the block has
    // to be written directly.
    int e = 0;
    uint32_t sum = 0;
    if (unsigned char *room = rvt::pending_room(u, len, &e)) {
        if (cipher) {
            if (!crypt(u, true, data, room, len, err)) return 0;
            // The sum covers the bytes as stored, so it is taken after ciphering; the plain case
            // below copies and sums in one pass.
            sum = rvt::block_sum(u->t.curseg, room, size_t(len));
        } else {
            sum = rvt::block_sum_copy(u->t.curseg, room, data, size_t(len));
        }
        // The room counts as used once it has been filled, so a failed cipher leaves no half-made
        // block among the pending ones.
        u->pend_len += uint32_t(len);
    } else if (e != 0) {
        *err = e;
        return 0;
    } else if (!write_direct(c, data, len, cipher, &sum, err)) {
        return 0;
    }
    // A segment begun by an earlier build has no sums: nothing added to it
    // gets one either.
    if (u->summed && u->sums.size() == size_t(u->t.currblk - u->h.first)) {
        u->sums.push_back(sum);
    } else {
        u->summed = false;
        u->sums.clear();
    }
    u->h.bytes += uint32_t(len);
    u->seg_dirty = u->seg_written = true;
    u->seg_off += uint64_t(len);
    u->t.bytepos += uint64_t(len);
    if (u->t.bytepos > u->t.eod) u->t.eod = u->t.bytepos;
    // Each segment has two words here: the number of its last block, which cmd_locate searches,
    // and its count of filemarks. Both are set before currblk moves on.
    u->segs[2 * u->t.curseg] = u->t.currblk;
    if (fm) u->segs[2 * u->t.curseg + 1] += 1;
    u->t.currblk += 1;
    int32_t size = fm ? rvt::kFilemark : len;
    uint32_t n = u->nruns();
    // Blocks of equal size in a row share one pair of size and count: two blocks of 65536 and a
    // filemark give (65536, 2) and (kFilemark, 1). The last pair is extended when the position
    // stands at its very end; otherwise a new pair is added.
    if (n > 0 && u->h.run == n - 1 && u->runs[2 * (n - 1)] == size &&
        u->h.passed == uint32_t(u->runs[2 * (n - 1) + 1])) {
        u->runs[2 * (n - 1) + 1] += 1;
        u->h.passed += 1;
    } else {
        u->runs.push_back(size);
        u->runs.push_back(1);
        // n was taken before the push, so it is the index of the new pair.
        u->h.run = n;
        u->h.passed = 1;
    }
    if (u->pend_len >= rvt::kPendBytes && !rvt::flush_pending(u, err)) return 0;
    // With a capacity the warning comes once the position has passed it; the block that crossed it
    // is already written.
    bool warn = u->t.capacity == 0 ? short_of_space(u) : u->t.bytepos > u->t.capacity;
    if (warn) {
        // Sense code 00/02 with the end-of-medium bit. The result -1 tells the callers to stop but
        // to count the block.
        sense(c, rvd::kNoSense, 0, 0x00, 0x02, err);
        c->sense[2] |= 0x40;
        return -1;
    }
    return 1;
}

// One block forward: 1 with its size, 0 at end of data, -1 on failure.
[[gnu::hot]] int step_fwd(Unit *u, int32_t *size, int *err)
{
    u->at_eod = false;
    for (;;) {
        if (!u->seg_open) {
            u->at_eod = true;
            return 0;
        }
        if (u->h.run < u->nruns() && u->h.passed < uint32_t(u->runs[2 * u->h.run + 1])) break;
        // A used-up run leads to the next one: after both blocks of (65536, 2) the position moves
        // to run 1 with passed 0, and the loop tests that run.
        if (u->h.run + 1 < u->nruns()) {
            u->h.run += 1;
            u->h.passed = 0;
            continue;
        }
        // The end of the highest segment is the end of data. at_eod records it, so that cmd_locate
        // does not take its shortcut from here.
        if (u->t.curseg >= u->t.highseg) {
            u->at_eod = true;
            return 0;
        }
        if (!rvt::open_seg(u, u->t.curseg + 1, rvt::kAtStart, err)) return -1;
        // Opening the next segment can itself find the end of data.
        if (u->at_eod) return 0;
    }
    *size = u->runs[2 * u->h.run];
    u->h.passed += 1;
    u->t.currblk += 1;
    return 1;
}

// One block back: 1 with its size, 0 at the beginning of tape, -1 on failure.
int step_back(Unit *u, int32_t *size, int *err)
{
    u->at_eod = false;
    for (;;) {
        if (!u->seg_open) return 0;
        if (u->h.passed > 0) break;
        if (u->h.run > 0) {
            u->h.run -= 1;
            // Going back into a run starts at its end, with all its blocks passed.
            u->h.passed = uint32_t(u->runs[2 * u->h.run + 1]);
            continue;
        }
        // Nothing lies before the first run of segment 0, so this is the beginning of the tape.
        if (u->t.curseg == 0) return 0;
        if (!rvt::open_seg(u, u->t.curseg - 1, rvt::kAtEnd, err)) return -1;
    }
    *size = u->runs[2 * u->h.run];
    u->h.passed -= 1;
    u->t.currblk -= 1;
    return 1;
}

enum Stop { kDone, kAtEod, kAtFilemark, kAtBot };

// The space engine: count units forward or back, counting filemarks or
// blocks; *left gets the units not done.
int space(Unit *u, uint32_t count, bool fwd, bool marks, bool pass, uint32_t *left, Stop *why,
          int *err)
{
    uint32_t done = 0;
    *why = kDone;
    while (done < count) {
        int32_t size = 0;
        int r = fwd ? step_fwd(u, &size, err) : step_back(u, &size, err);
        if (r < 0) return 0;
        if (r == 0) {
            *why = fwd ? kAtEod : kAtBot;
            // At the beginning both byte positions are zero by definition, whatever the
            // subtractions left.
            if (!fwd) u->t.bytepos = 0, u->seg_off = 0;
            break;
        }
        // kFilemark is a marker, not a length; on the medium a filemark takes kFilemarkBytes.
        uint64_t bytes = size == rvt::kFilemark ? uint64_t(rvt::kFilemarkBytes) : uint64_t(size);
        if (fwd) {
            u->t.bytepos += bytes;
            u->seg_off += bytes;
        } else {
            // Limited so that the unsigned positions stop at zero instead of wrapping.
            u->t.bytepos -= std::min(bytes, u->t.bytepos);
            u->seg_off -= std::min(bytes, u->seg_off);
        }
        // When filemarks are counted, data blocks are passed without counting. When blocks are
        // counted, a filemark ends the move unless pass is set, and it has been passed by then: 5
        // blocks asked for with a filemark after 2 leave 3, the position beyond the mark.
        if (marks) {
            if (size == rvt::kFilemark) ++done;
        } else if (size == rvt::kFilemark && !pass) {
            *why = kAtFilemark;
            break;
        } else {
            ++done;
        }
    }
    *left = count - done;
    return 1;
}

int report_space(Context *c, Stop why, uint32_t left, bool negate, int *err)
{
    // A negated remainder is a two's complement number: 3 left becomes 0xFFFFFFFD.
    uint32_t info = negate ? uint32_t(-int32_t(left)) : left;
    // The sense codes are 00/05 for end of data, 00/01 with the filemark bit, and 00/04 for the
    // beginning of the tape. A move done in full returns 1 without sense data.
    switch (why) {
    case kAtEod: return sense(c, rvd::kBlankCheck, info, 0x00, 0x05, err);
    case kAtFilemark:
        sense(c, rvd::kNoSense, info, 0x00, 0x01, err);
        c->sense[2] |= 0x80;
        return 0;
    case kAtBot: return sense(c, rvd::kNoSense, info, 0x00, 0x04, err);
    default: return 1;
    }
}

// ---- Commands ----

int cmd_tur(Context *, int *) { return 1; }

int cmd_rewind(Context *c, int *err)
{
    Unit *u = unit(c);
    u->t.bytepos = 0;
    u->t.currblk = 0;
    if (!rvt::open_seg(u, 0, rvt::kAtStart, err)) return 0;
    rvd::rvd__wt(c, rvd::kTraceCommands, "rewound\n");
    return 1;
}

// Adds the drive's present state to the sense data already held in the context and returns it; the
// sense key is kept as it was.
int cmd_request_sense(Context *c, int *)
{
    Unit *u = unit(c);
    int key = c->sense[2] & 0x0F;
    // Write protection and position describe a tape, so they are left out when the key says the
    // drive is not ready.
    if (key != rvd::kNotReady) {
        if (u->t.wp || u->read_only) c->sense[20] |= 0x20;
        if (u->t.currblk == 0) {
            c->sense[19] |= 0x01;
            if (key != rvd::kBlankCheck) c->sense[2] |= 0x40;
        }
    }
    // The space left is given in units of 32768 bytes in three bytes: 1 GiB is 32768 units, stored
    // as 00 80 00. Anything from 512 GiB up is reported as the largest value.
    uint64_t units = remaining(u) / 32768;
    if (units > 0xFFFFFF) units = 0xFFFFFF;
    c->sense[23] = uint8_t(units >> 16);
    c->sense[24] = uint8_t(units >> 8);
    c->sense[25] = uint8_t(units);
    rvd::reply(c, c->sense, 64);
    return 1;
}

int cmd_block_limits(Context *c, int *)
{
    // Bytes 1 to 3 hold the largest block, 0x200000, and bytes 4 and 5 the smallest, 0x0200 or
    // 512, as kMaxBlock and kMinBlock have them.
    unsigned char r[6] = {0, 0x20, 0x00, 0x00, 0x02, 0x00};
    rvd::reply(c, r, sizeof r);
    return 1;
}

// Whether the block just stepped over, of size bytes whose first n are in
// buf as stored, has the sum kept of it; the rest of a block read in part
// is read for the sum. false with *err set when that read fails.
bool sum_matches(Unit *u, const unsigned char *buf, int n, int32_t size, int *err)
{
    *err = 0;
    // step_fwd has already moved currblk past the block, hence the 1: with first 100 and currblk
    // 104 the sum is number 3.
    const size_t index = u->t.currblk - 1 - u->h.first;
    // A missing sum counts as a mismatch; *err is 0, so cmd_read reports a medium error.
    if (index >= u->sums.size()) return false;
    // The sum starts with the segment number, so the same bytes found in another segment do not
    // match.
    unsigned char seg[4];
    rvd::put32(seg, u->t.curseg);
    uint32_t sum = rvt::crc32c(rvt::crc32c(0, seg, sizeof seg), buf, size_t(n));
    if (n < size) {
        std::vector<unsigned char> rest(size_t(size - n));
        // seg_off still points at the start of the block, so the rest begins n bytes further.
        // cmd_read must not advance it before this check.
        ssize_t got = pread(u->seg_fd, rest.data(), rest.size(), off_t(u->seg_off) + n);
        if (got != ssize_t(rest.size())) {
            *err = got < 0 ? rvt::sys_err(errno) : RVT_ERR_SHORT_READ;
            return false;
        }
        sum = rvt::crc32c(sum, rest.data(), rest.size());
    }
    return sum == u->sums[index];
}

[[gnu::hot]] int cmd_read(Context *c, int *err)
{
    Unit *u = unit(c);
    // The fixed-block bit is refused: one command reads one block of whatever size it has.
    if (c->cdb[1] & 0x01) return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x81, 0, err);
    if (u->wrote) return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x00, 0x05, err);
    int32_t len = c->length;
    if (len == 0) return 1;
    // On an empty tape the answer is given before step_fwd, which leaves at_eod unchanged.
    if (u->nruns() == 0 && u->t.curseg == u->t.highseg)
        return sense(c, rvd::kBlankCheck, uint32_t(len), 0x00, 0x05, err);
    int32_t size = 0;
    int r = step_fwd(u, &size, err);
    if (r < 0) return 0;
    if (r == 0) return sense(c, rvd::kBlankCheck, uint32_t(len), 0x00, 0x05, err);
    // Called after step_fwd, which may have opened another segment, and before seg_off moves, so
    // that it sees the segment and the offset about to be read.
    rvt::read_ahead(u);
    if (size == rvt::kFilemark) {
        // The filemark is passed, so the next READ starts behind it; the information field holds
        // the full length asked for, as no data was returned.
        u->seg_off += rvt::kFilemarkBytes;
        u->t.bytepos += rvt::kFilemarkBytes;
        sense(c, rvd::kNoSense, uint32_t(len), 0x00, 0x01, err);
        c->sense[2] |= 0x80;
        return 0;
    }
    // The smallest of the block, the length asked for and the buffer is read; a larger block is
    // cut, and the rest of it is not returned by the next READ.
    int n = std::min(size, len);
    if (n > c->buf_len) n = c->buf_len;
    if (n > 0) {
        ssize_t got = pread(u->seg_fd, c->buf, size_t(n), off_t(u->seg_off));
        if (got < 0) {
            rvd::rvd__wt(c, rvd::kTraceErrors, "error reading - %s\n", std::strerror(errno));
            *err = rvt::sys_err(errno);
            return 0;
        }
        if (got != n) {
            *err = RVT_ERR_SHORT_READ;
            return 0;
        }
    }
    // The sum is checked on the stored bytes, before deciphering. With *err still 0 a false result
    // means a mismatch, otherwise the rest of the block could not be read.
    if (u->summed && !sum_matches(u, c->buf, n, size, err)) {
        if (*err != 0) return 0;
        rvd::rvd__wt(c, rvd::kTraceErrors, "block %u of segment %u fails its checksum\n",
                     u->t.currblk - 1, u->t.curseg);
        // The bad block is passed all the same, which lets the initiator go on with the one behind
        // it. Sense code 11/00 is an unrecovered read error.
        u->seg_off += uint64_t(size);
        u->t.bytepos += uint64_t(size);
        return sense(c, rvd::kMediumError, uint32_t(len), 0x11, 0x00, err);
    }
    // The whole block is passed, whatever part of it was asked for.
    u->seg_off += uint64_t(size);
    u->t.bytepos += uint64_t(size);
    if (u->decrypt && n > 0) {
        if (!(u->t.media & 0x4)) return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x74, 0x09, err);
        // In place: the block is deciphered where it was read.
        if (!crypt(u, false, c->buf, c->buf, n, err)) return 0;
    }
    rvd::rvd__wt(c, rvd::kTraceData, "read %d\n", n);
    // The information field is the length asked for less the block's size: 65536 asked for on a
    // block of 32768 gives 32768, and 512 on a block of 1024 gives -512. Bit 0x02 of the CDB
    // suppresses this report.
    if (size != len && !(c->cdb[1] & 0x02)) {
        sense(c, rvd::kNoSense, uint32_t(len - size), 0x00, 0x00, err);
        c->sense[2] |= 0x20;
        return 0;
    }
    return 1;
}

// The drive's write-fault file: a decimal block number, from which on the
// next WRITE fails as a medium error once. It stands for a bad spot on the
// medium; tests of what a failed tape write does above the drive set it.
constexpr char kWriteFaultFile[] = "write-fault";

std::string write_fault_path(const Context *c)
{
    return std::string(c->raw != nullptr ? c->raw : "") + "/" + kWriteFaultFile;
}

// An operator file of the drive's directory read into text (at most
// size - 1 bytes, ended by a zero). Only a regular file counts: a link is
// not followed, and a FIFO is opened without waiting for a writer (the
// drive's open would hang). The bytes read, or -1.
ssize_t read_operator_file(const std::string &path, char *text, size_t size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {
    };
    // The type is checked on the open descriptor, so the file tested is the one that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    // A failed read gives an empty text, so the buffer is ended properly even when -1 is returned.
    text[n > 0 ? n : 0] = '\0';
    return n;
}

// Gives the block number, or -1 for no fault. "120" with or without a newline gives 120; an empty
// file, "-3" or "12x" gives -1.
int64_t read_write_fault(const Context *c)
{
    char text[32];
    if (read_operator_file(write_fault_path(c), text, sizeof text) <= 0) return -1;
    char *end = nullptr;
    long long block = std::strtoll(text, &end, 10);
    if (end == text || block < 0 || (*end != '\0' && *end != '\n')) return -1;
    return block;
}

// Fails the write at the bad spot, which is then gone.
bool at_write_fault(Context *c, int *err)
{
    Unit *u = unit(c);
    // With 120 in the file, blocks 0 to 119 are written, and the first WRITE at block 120 or later
    // fails.
    if (u->fault_block < 0 || int64_t(u->t.currblk) < u->fault_block) return false;
    u->fault_block = -1;
    // The file goes along with the value in memory, or the next open would set the same fault
    // again.
    unlink(write_fault_path(c).c_str());
    rvd::rvd__wt(c, rvd::kTraceErrors, "write fault at block %u\n", u->t.currblk);
    sense(c, rvd::kMediumError, RVD_NO_INFO, 0x0C, 0x00, err);
    return true;
}

[[gnu::hot]] int cmd_write(Context *c, int *err)
{
    Unit *u = unit(c);
    int32_t len = c->length;
    rvd::rvd__wt(c, rvd::kTraceData, "writing %d bytes\n", len);
    if (c->cdb[1] & 0x01) return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x81, 0, err);
    if (len == 0) return 1;
    if (len < kMinBlock || len > kMaxBlock)
        return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x1A, 0, err);
    if (len > c->buf_len) return rvd::illegal(c, 0x24, 0, 2, -1, err);
    // A sink tape accepts the data and drops it: neither the position nor any file changes.
    if (u->t.sink) return 1;
    if (at_write_fault(c, err)) return 0;
    // Early warning, -1, is no failure of the write: the block is on the tape, and the return
    // value below follows *err.
    if (write_block(c, c->buf, len, err) == 0) return 0;
    rvd::rvd__wt(c, rvd::kTraceData, "wrote %d bytes, currblk = %u\n", len, u->t.currblk);
    return *err == 0;
}

int cmd_write_filemarks(Context *c, int *err)
{
    Unit *u = unit(c);
    int32_t count = c->length;
    // A count of zero returns before the files are synced.
    if (u->t.sink || count == 0) return 1;
    int i = 0, r = 1;
    for (; i < count; ++i) {
        r = write_block(c, nullptr, 0, err);
        // A filemark that met early warning has been written and is counted, yet the loop stops:
        // with 3 asked for and the warning at the second, i ends at 2. A failed one is not
        // counted.
        if (r != 1) {
            if (r < 0) ++i;
            break;
        }
    }
    rvd::rvd__wt(c, rvd::kTraceData, "wrote %d fms, currblk = %u\n", i, u->t.currblk);
    // Errors of the steps below go into a variable of their own, so that success there does not
    // disturb what write_block left in *err.
    int e = 0;
    int ok = 1;
    // Every segment written since the last filemark, not only the open one:
    // a filemark acknowledges what came before it. One written with the
    // immediate bit stays buffered as a drive keeps it: its segments wait
    // for the next filemark that is not, while the control files below
    // still describe what the segment file holds.
    const bool immediate = (c->cdb[1] & 0x01) != 0;
    if (immediate) {
        ok = rvt::flush_pending(u, &e);
    } else if (!rvt::flush_segments(u, &e)) {
        rvd::rvd__wt(c, rvd::kTraceErrors, "error syncing seg - %s\n", std::strerror(errno));
        ok = 0;
    }
    // Data first, then the segment's control file, then the tape's own record, each after the one
    // before has succeeded: a control file must not describe blocks its segment file does not
    // hold.
    if (ok) ok = rvt::write_seg_ctl(u, &e);
    if (ok) ok = rvt::write_tape(u, &e);
    if (!ok) {
        *err = e;
        return 0;
    }
    if (immediate)
        rvd::rvd__wt(c, rvd::kTraceData, "updated files, left buffered, currblk = %u\n",
                     u->t.currblk);
    else
        rvd::rvd__wt(c, rvd::kTraceData, "updated disk, currblk = %u\n", u->t.currblk);
    return r == 1;
}

int cmd_space(Context *c, int *err)
{
    Unit *u = unit(c);
    int32_t count = c->length;
    // Negated in 64 bits, so that the lowest 32-bit value does not overflow.
    uint32_t n = count < 0 ? uint32_t(-int64_t(count)) : uint32_t(count);
    uint32_t left = 0;
    Stop why = kDone;
    int ok = 1;
    switch (c->cdb[1] & 0x07) {
    case 0:
        rvd::rvd__wt(c, rvd::kTraceCommands, "spacing %d blks\n", count);
        if (count == 0) return 1;
        // Block spacing stops behind a filemark, and the blocks not done are reported as a
        // positive number in both directions.
        if (!space(u, n, count > 0, false, false, &left, &why, err)) return 0;
        ok = report_space(c, why, left, false, err);
        break;
    case 1:
        rvd::rvd__wt(c, rvd::kTraceCommands, "spacing %d fms\n", count);
        if (count == 0) return 1;
        if (!space(u, n, count > 0, true, true, &left, &why, err)) return 0;
        // Filemarks not found are reported as a negative number when the move ended at the
        // beginning of the tape.
        ok = report_space(c, why, left, why == kAtBot, err);
        break;
    case 3:
        rvd::rvd__wt(c, rvd::kTraceCommands, "spacing to EOD\n");
        if (!rvt::open_seg(u, u->t.highseg, rvt::kAtEnd, err)) return 0;
        // Keeps a later LOCATE to this same block number from being answered by the shortcut in
        // cmd_locate.
        u->at_eod = true;
        break;
    default: return rvd::illegal(c, 0x24, 0, 1, 2, err);
    }
    rvd::rvd__wt(c, rvd::kTraceCommands, "   spaced %s %u %s, currblk now %u\n",
                 count > 0 ? "fwd" : "back", n - left, (c->cdb[1] & 7) == 1 ? "fms" : "blks",
                 u->t.currblk);
    return ok;
}

int cmd_erase(Context *c, int *err)
{
    Unit *u = unit(c);
    // Removes what follows the current position, not the whole tape; afterwards the drive stands
    // at block 0.
    if (!rvt::truncate_here(u, err)) return 0;
    u->t.bytepos = 0;
    u->t.currblk = 0;
    if (!rvt::open_seg(u, 0, rvt::kAtStart, err)) return 0;
    rvd::rvd__wt(c, rvd::kTraceCommands, "erase cmd\n");
    return 1;
}

int cmd_load_unload(Context *c, int *err)
{
    Unit *u = unit(c);
    if (c->cdb[4] & 0x01) {
        // A tape already in the drive has its segment and record written out before load_tape
        // reads them again.
        if (u->loaded()) {
            if (!rvt::close_seg(u, err, true) || !rvt::write_tape(u, err)) return 0;
        }
        if (!rvt::load_tape(u, err)) return 0;
    } else if (u->loaded() && !rvt::unload_tape(u, err)) {
        return 0;
    }
    // Both branches can end without a tape, as load_tape may succeed without finding one; the
    // command then answers that no medium is present.
    if (!u->loaded()) return no_tape(c, err);
    return 1;
}

int cmd_send_diag(Context *c, int *)
{
    Unit *u = unit(c);
    // Bit 2 of the second CDB byte is the new state: 0x04 protects the tape, 0x00 lifts it.
    // rvt__exec then refuses writing commands, and MODE SENSE shows the state.
    u->t.wp = (c->cdb[1] >> 2) & 1;
    rvd::rvd__wt(c, rvd::kTraceCommands, "senddiag setting write-protect to %d\n", u->t.wp);
    return 1;
}

// Number of blocks on the tape.
uint32_t end_block(const Unit *u)
{
    // The table holds the number of a segment's last block, so 99 means 100 blocks. For an empty
    // highest segment the entry is already the count. Emptiness is seen only when that segment is
    // the open one.
    uint32_t high = u->t.highseg;
    bool empty = high == u->t.curseg && u->nruns() == 0;
    return empty ? u->segs[2 * high] : u->segs[2 * high] + 1;
}

int cmd_locate(Context *c, int *err)
{
    Unit *u = unit(c);
    uint32_t addr = rvd::be32(c->cdb + 3);
    // The shortcut is left out at the end of data, where the position is set up anew.
    if (addr == u->t.currblk && !u->at_eod) return 1;
    if (addr == 0) {
        u->t.bytepos = 0;
        if (!rvt::open_seg(u, 0, rvt::kAtStart, err)) return 0;
        if (u->t.currblk == 0) return 1;
    }
    if (u->segs.empty()) return sense(c, rvd::kBlankCheck, addr, 0x00, 0x05, err);
    uint32_t end = end_block(u);
    if (addr < end) {
        // Finds the first segment whose last block is not before the address: with last blocks 15,
        // 31 and 47, address 20 gives segment 1.
        uint32_t s = 0;
        while (s <= u->t.highseg && u->segs[2 * s] < addr)
            ++s;
        if (s > u->t.highseg) {
            rvd::rvd__wt(c, rvd::kTraceErrors, "locate: couldn't find seg for pos %u (0x%x)\n",
                         addr, addr);
            *err = RVT_ERR_POSITION_NOT_FOUND;
            return 0;
        }
        // A target further on in the open segment is reached from the present position without
        // opening anything.
        if (s != u->t.curseg || u->t.currblk > addr) {
            if (!rvt::open_seg(u, s, rvt::kAtStart, err)) return 0;
            // The segment may start past the address when the one before it
            // ends on it.
            while (u->t.currblk > addr && u->t.curseg > 0)
                if (!rvt::open_seg(u, u->t.curseg - 1, rvt::kAtStart, err)) return 0;
        }
        uint32_t left = 0;
        Stop why = kDone;
        // Filemarks have block numbers of their own, so they are passed and counted like blocks
        // here.
        if (!space(u, addr - u->t.currblk, true, false, true, &left, &why, err)) return 0;
        rvd::rvd__wt(c, rvd::kTraceCommands, "located to %u, currblk = %u\n", addr, u->t.currblk);
        return 1;
    }
    if (!rvt::open_seg(u, u->t.highseg, rvt::kAtEnd, err)) return 0;
    // The address just behind the last block is a valid position. Beyond it the drive stays at the
    // end of data and reports the distance: 130 on a tape of 100 blocks gives 30.
    if (addr > end) return sense(c, rvd::kBlankCheck, addr - end, 0x00, 0x05, err);
    return 1;
}

int cmd_read_position(Context *c, int *)
{
    Unit *u = unit(c);
    unsigned char r[20] = {};
    // At the beginning a flag is returned and the number stays zero; elsewhere bytes 4 to 7 hold
    // the block number.
    if (u->t.currblk == 0)
        r[0] = 0x80;
    else
        rvd::put32(r + 4, u->t.currblk);
    rvd::rvd__wt(c, rvd::kTraceCommands, "readpos returning %u\n", u->t.currblk);
    rvd::reply(c, r, sizeof r);
    return 1;
}

int cmd_mode_select(Context *c, int *)
{
    Unit *u = unit(c);
    // The tests on n below keep each byte looked at within the data received.
    int n = std::min(int(c->length), c->buf_len);
    // The page starts at byte 12, behind a 4-byte header and an 8-byte block descriptor. Page 0x0F
    // has the compression bit in its third byte, page 0x10 has it 14 bytes in; other pages are
    // accepted without effect.
    if (n > 14 && c->buf[12] == 0x0F)
        u->compress = (c->buf[14] & 0x80) != 0;
    else if (n > 26 && c->buf[12] == 0x10)
        u->compress = c->buf[26] != 0;
    // The copy in the tape's own record is kept equal to the unit's setting.
    u->t.compress = u->compress ? 1 : 0;
    return 1;
}

int cmd_mode_sense(Context *c, int *)
{
    Unit *u = unit(c);
    int alloc = c->length;
    // Nothing is returned for a zero allocation (its length byte would
    // underflow).
    if (alloc == 0) return 1;
    unsigned char r[44] = {};
    r[0] = uint8_t(alloc - 1);
    r[1] = 0xC4;
    r[2] = uint8_t(0x10 | (u->t.wp ? 0x80 : 0));
    r[3] = 8;
    r[4] = 0x8C;
    // The capacity goes out in MiB in three bytes: 1 GiB is 1024, or 00 04 00. A tape without a
    // capacity reports zero.
    uint32_t mb = uint32_t(u->t.capacity >> 20);
    r[5] = uint8_t(mb >> 16);
    r[6] = uint8_t(mb >> 8);
    r[7] = uint8_t(mb);
    // The offsets mirror those of cmd_mode_select, so that a page read here can be sent back. An
    // unknown page returns the header and descriptor with the rest zero.
    switch (c->cdb[2] & 0x3F) {
    case 0x00:
    case 0x20: r[13] = 1; break;
    case 0x0F:
        r[12] = 0x0F;
        r[13] = 14;
        r[14] = uint8_t(0x40 | (u->compress ? 0x80 : 0));
        r[15] = 0x80;
        rvd::put32(r + 16, 16);
        rvd::put32(r + 20, 16);
        break;
    case 0x10:
        r[12] = 0x10;
        r[13] = 14;
        r[26] = u->compress ? 1 : 0;
        break;
    default: break;
    }
    rvd::reply(c, r, sizeof r);
    return 1;
}

int cmd_log_select(Context *c, int *err)
{
    // This one combination is accepted and changes nothing, as cmd_log_sense keeps no counters.
    if (c->cdb[1] == 0x02 && (c->cdb[2] >> 6) == 3) return 1;
    if (c->cdb[1] & 0x02) return rvd::illegal(c, 0x24, 0, 2, 7, err);
    return rvd::illegal(c, 0x24, 0, 1, 1, err);
}

int cmd_log_sense(Context *c, int *err)
{
    int page = c->cdb[2] & 0x3F;
    if ((c->cdb[2] >> 6) != 1) return rvd::illegal(c, 0x24, 0, 2, 2, err);
    if (page != 2 && page != 3) return rvd::illegal(c, 0x24, 0, 2, 5, err);
    unsigned char r[72] = {};
    r[0] = uint8_t(page);
    // The length leaves out the 4-byte header: seven parameters of 4 + 4 bytes and one of 4 + 8
    // make 68, and with the header the 72 bytes of r.
    r[3] = 68;
    int at = 4;
    const int codes[] = {0, 1, 2, 3, 4, 5, 6, 0x8000};
    for (int code : codes) {
        int width = code == 5 ? 8 : 4;
        rvd::put16(r + at, uint32_t(code));
        // The value bytes behind each parameter header stay zero.
        r[at + 2] = 0x60;
        r[at + 3] = uint8_t(width);
        at += 4 + width;
    }
    rvd::reply(c, r, sizeof r);
    return 1;
}

int cmd_security_in(Context *c, int *err)
{
    Unit *u = unit(c);
    if (!u->crypt_capable) return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x20, 0, err);
    if (c->length == 0) return rvd::illegal(c, 0x26, 0, 3, 0, err);
    int proto = c->cdb[1];
    if (proto != 0x20) return rvd::illegal(c, 0x24, 0, proto == 0 ? 2 : 1, -1, err);
    unsigned char r[44] = {};
    int size = 0;
    switch (rvd::be16(c->cdb + 2)) {
    case 0x0000: {
        // Seven page codes of two bytes make 14, and 18 with the 4-byte header; a page added to
        // the list changes both numbers and the loop's limit.
        rvd::put16(r + 2, 14);
        const int pages[] = {0x0000, 0x0001, 0x0010, 0x0011, 0x0012, 0x0020, 0x0021};
        for (int i = 0; i < 7; ++i)
            rvd::put16(r + 4 + 2 * i, uint32_t(pages[i]));
        size = 18;
        break;
    }
    case 0x0001:
        rvd::put16(r, 1);
        rvd::put16(r + 2, 2);
        // The one page cmd_security_out accepts.
        rvd::put16(r + 4, 0x10);
        size = 6;
        break;
    case 0x0010:
        rvd::put16(r, 0x10);
        // The lengths count what follows them: 40 after the first 4 bytes, and 20 after byte 23,
        // both ending at 44.
        rvd::put16(r + 2, 40);
        r[20] = 1;
        rvd::put16(r + 22, 20);
        r[24] = (u->t.media & 0x4) ? 0x9A : 0x1A;
        // The key length in bytes, which cmd_security_out requires in its parameter data.
        rvd::put16(r + 30, 32);
        size = 44;
        break;
    default: return rvd::illegal(c, 0x24, 0, 2, 0, err);
    }
    rvd::reply(c, r, size);
    return 1;
}

int param_error(Context *c, int field, int bit, int *err)
{
    // The sense data is made first; the field and bit at fault are then added to it.
    sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x26, 0, err);
    rvd::rvd__gen_sks(c, 0, field, bit);
    return 0;
}

int cmd_security_out(Context *c, int *err)
{
    Unit *u = unit(c);
    if (!u->crypt_capable) return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x20, 0, err);
    if (c->length == 0) return rvd::illegal(c, 0x26, 0, 3, 0, err);
    if (c->cdb[1] != 0x20) return rvd::illegal(c, 0x24, 0, 1, -1, err);
    if (rvd::be16(c->cdb + 2) != 0x0010) return rvd::illegal(c, 0x24, 0, 2, -1, err);
    // A 20-byte header and a 32-byte key make 52; the page's own length field leaves out its first
    // 4 bytes and must read 48.
    if (c->length != 52) return rvd::illegal(c, 0x26, 0, 4, 0, err);
    if (c->buf_len < 52) return rvd::illegal(c, 0x26, 0, 4, 0, err);
    const unsigned char *p = c->buf;
    bool encryptable = (u->t.media & 0x4) != 0;
    // All fields are checked before anything is changed, so a rejected list leaves the modes and
    // the key as they were.
    if (rvd::be16(p) != 0x0010) return param_error(c, 0, 0, err);
    if (rvd::be16(p + 2) != 48) return param_error(c, 4, 0, err);
    if ((p[5] & 0x04) && !encryptable) return param_error(c, 1, 2, err);
    if (p[5] & 0x01) return param_error(c, 1, 0, err);
    if (p[5] & 0x02) return param_error(c, 1, 1, err);
    if (p[9] != 0) return param_error(c, 9, 0, err);
    if (rvd::be16(p + 18) != 32) return param_error(c, 18, 0, err);
    if (p[8] != 1) return param_error(c, 8, 0, err);
    u->clear_at_unload = (p[5] & 0x04) != 0;
    // Other values of the two mode bytes leave the setting of that direction unchanged.
    if (p[6] == 0) u->encrypt = false;
    if (p[6] == 2) u->encrypt = true;
    if (p[7] == 0) u->decrypt = false;
    if (p[7] == 3) u->decrypt = true;
    // The old key and its ciphers go even when both directions are now off, so switching ciphering
    // off also drops the key.
    rvt::clear_key(u);
    if (!u->encrypt && !u->decrypt) return 1;
    if (!encryptable) {
        u->encrypt = u->decrypt = false;
        return sense(c, rvd::kIllegalRequest, RVD_NO_INFO, 0x25, 0, err);
    }
    // The key arrives in reverse byte order: material[0] is p[51] and material[31] is p[20].
    u->key.algorithm = 2;
    for (int i = 0; i < 32; ++i)
        u->key.material[i] = p[51 - i];
    return 1;
}

// Fills the mask of a six-byte command up to the twelve bytes a row holds.
#define M6(a, b, c, d, e, f) {a, b, c, d, e, f, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}
// After the handler and the opcode come the place and width of the length field in the CDB, zero
// where there is none, then the flags rvt__exec tests, and a mask. The mask leaves clear the bits
// a command may carry: READ's 0xFC leaves bits 0 and 1, which cmd_read looks at. The row with a
// null handler ends the table.
const Row kTable[] = {
    {cmd_tur, 0x00, 0, 0, 0x09, M6(0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF)},
    {cmd_rewind, 0x01, 0, 0, 0x0D, M6(0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF)},
    {cmd_request_sense, 0x03, 4, 1, 0x00, M6(0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF)},
    {cmd_block_limits, 0x05, 0, 0, 0x01, M6(0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF)},
    {cmd_read, 0x08, 2, 3, 0x0D, M6(0x00, 0xFC, 0x00, 0x00, 0x00, 0xFF)},
    {cmd_write, 0x0A, 2, 3, 0x0B, M6(0x00, 0xFE, 0x00, 0x00, 0x00, 0xFF)},
    {cmd_write_filemarks, 0x10, 2, 3, 0x0B, M6(0x00, 0xFE, 0x00, 0x00, 0x00, 0x7F)},
    {cmd_space, 0x11, 2, 3, 0x1D, M6(0x00, 0xF8, 0x00, 0x00, 0x00, 0xFF)},
    {cmd_mode_select, 0x15, 4, 1, 0x01, M6(0x00, 0xEE, 0xFF, 0xFF, 0x00, 0xFF)},
    {cmd_erase, 0x19, 0, 0, 0x0F, M6(0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF)},
    {cmd_mode_sense, 0x1A, 4, 1, 0x01, M6(0x00, 0xF7, 0xC0, 0xFF, 0x00, 0xFF)},
    {cmd_load_unload, 0x1B, 0, 0, 0x05, M6(0x00, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF)},
    {cmd_send_diag, 0x1D, 0, 0, 0x08, M6(0x00, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF)},
    {cmd_locate, 0x2B, 0, 0, 0x0D, {0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {cmd_read_position, 0x34, 0, 0, 0x09,
     {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF}},
    {cmd_log_select, 0x4C, 7, 2, 0x01, {0x00, 0xFD, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},
    {cmd_log_sense, 0x4D, 7, 2, 0x01, {0x00, 0xFF, 0xBC, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},
    {cmd_security_in, 0xA2, 6, 4, 0x00, {0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    {cmd_security_out, 0xB5, 6, 4, 0x00, {0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    {nullptr, 0, 0, 0, 0, {}},
};
#undef M6

[[gnu::hot]] int rvt__exec(Context *c, int *err)
{
    Unit *u = unit(c);
    const Row *row = c->row;
    // Tested before write protection, so an empty drive answers that it has no tape, whatever the
    // command.
    if ((row->flags & rvd::kNeedsMedium) && !u->loaded()) return no_tape(c, err);
    if ((row->flags & rvd::kWrites) && (u->t.wp || u->read_only))
        return sense(c, rvd::kDataProtect, RVD_NO_INFO, 0x27, 0, err);
    *err = 0;
    // Blocks gathered by WRITE go to the segment file before any other
    // command that reads, moves or writes; one that cannot be written fails
    // the command that follows it.
    if ((row->flags & (rvd::kWrites | rvd::kMoves)) && row->handler != cmd_write &&
        !rvt::flush_pending(u, err))
        return 0;
    // The handler's return value is not used: success is judged by *err, so a handler that fails
    // must set it.
    row->handler(c, err);
    // A command flagged as both moving and writing counts as a move, so the next WRITE cuts the
    // tape at its position again.
    if (row->flags & rvd::kMoves)
        u->wrote = false;
    else if (row->flags & rvd::kWrites)
        u->wrote = true;
    return *err == 0;
}

void free_unit(Unit *u)
{
    // The read-ahead thread opens files through tape_dir, so it has to be stopped before the
    // directory is closed.
    rvt::drop_ahead(u);
    rvt::free_pending(u);
    if (u->tape_dir >= 0) close(u->tape_dir);
    rvt::clear_key(u);
    // The unit was built with placement new in memory from mm__malloc, so it is destroyed and
    // freed in two steps.
    u->~Unit();
    mm__free(kUnitTag, u);
}

} // namespace

namespace kd::rvt
{

// Every change of key goes through here: crypt opens a cipher only where none is kept, and a kept
// one would go on with the old key.
void clear_key(Unit *u)
{
    u->key = qse_key{};
    qse__close_cipher(&u->decipher);
    qse__close_cipher(&u->encipher);
}

// The drive's serial file: its first line is the serial number the drive
// reports in place of its object's. It stands for a drive swapped with
// another in the library (tests of library verification set it).
void read_serial_file(Context *c)
{
    const std::string path = std::string(c->raw != nullptr ? c->raw : "") + "/serial";
    char text[sizeof c->serial];
    // Without the file, or with an empty one, the serial number already in the context stays.
    if (read_operator_file(path, text, sizeof text) <= 0) return;
    text[std::strcspn(text, "\r\n")] = '\0';
    std::snprintf(c->serial, sizeof c->serial, "%s", text);
}

int rvt__open(Context *c, int *err)
{
    read_serial_file(c);
    void *p = mm__malloc(kUnitTag, sizeof(Unit));
    if (p == nullptr) {
        *err = RVT_ERR_NO_MEMORY;
        return 0;
    }
    Unit *u = new (p) Unit();
    u->ctx = c;
    u->read_only = (c->mode & O_ACCMODE) == O_RDONLY;
    u->crypt_capable = (c->device->flags & RVD_FLAG_HW_ENCRYPT) != 0;
    u->drive = int(c->device->dte);
    // Read once at open; a fault file made later takes effect at the next open.
    u->fault_block = read_write_fault(c);
    c->state = u;
    c->table = kTable;
    c->exec = rvt__exec;
    c->identity = &kIdentity;
    qob_object *lib = nullptr;
    // The library object is needed for its directory alone. The name is copied out before the
    // object is freed, which happens on success and on failure.
    int ok = qob__fetch_by_uuid(QOB_TYPE_DEVICE, &c->device->library, &lib, err);
    if (ok) {
        auto *d = reinterpret_cast<qde_device *>(lib);
        if (d->attachments == nullptr) {
            *err = RVD_ERR_LIBRARY_NO_ATTACH;
            ok = 0;
        } else {
            std::snprintf(u->libdir, sizeof u->libdir, "%s", d->attachments->raw_name);
            wst__unmap(u->libdir);
        }
        qob__free(lib);
    }
    if (ok) ok = load_tape(u, err);
    if (!ok) {
        // free_unit copes with a unit whose tape was not loaded. The state is cleared so that a
        // later rvt__close finds nothing to do.
        free_unit(u);
        c->state = nullptr;
    }
    return ok;
}

int rvt__close(Context *c, int *err)
{
    Unit *u = unit(c);
    if (u == nullptr) return 1;
    // The tape's record is written even if the segment could not be closed, and the first error is
    // the one reported. The unit is freed in either case, so a failed close cannot be repeated.
    int ok = close_seg(u, err, true);
    int e = 0;
    if (!write_tape(u, &e) && ok) {
        *err = e;
        ok = 0;
    }
    free_unit(u);
    c->state = nullptr;
    return ok;
}

} // namespace kd::rvt

int rvt__init(void)
{
    return RvtModule::init([](State &) {
        er__init();
        mm__init();
        er__register("rvt", "KD virtual tape driver", kRvtErrors);
        qse__init();
    });
}

void rvt__term(void)
{
    // Taken down in the reverse order of rvt__init, so each library outlasts those started after
    // it.
    RvtModule::term([](State &) {
        qse__term();
        mm__term();
        er__term();
    });
}
