/* The consistency check of a whole database: record headers against the
 * relocation and allocation tables in block order, optionally the contents
 * of directory and stat records, statistics, and repairs of the tables. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

constexpr char kWindowTag[] = "CVqix/check/read buffer";
// With blocks of 4096 bytes the buffer holds 64 of them. It grows only for a longer record, in
// multiples of kWindowStep.
constexpr uint32_t kWindowBytes = 0x40000;
constexpr uint32_t kWindowStep = 0x10000;

/* A window of the file read ahead in large pieces. */
struct Window {
    qix__fh *fh = nullptr;
    unsigned char *buf = nullptr;
    uint32_t first = 0;       /* first block held */
    uint32_t held = 0;        /* blocks held */
    uint32_t capacity = 0;    /* blocks the buffer holds */
    int64_t positioned = -1;  /* block the file is positioned at */

    ~Window() { kd::qix::release(kWindowTag, buf); }

    // Must succeed before get is called. The file handle is borrowed; only the buffer is owned,
    // and the destructor releases it on each way out of the check.
    bool init(qix__fh *f)
    {
        fh = f;
        capacity = kWindowBytes / static_cast<uint32_t>(f->block_size);
        buf = static_cast<unsigned char *>(kd::qix::alloc(kWindowTag, kWindowBytes));
        return buf != nullptr;
    }

    /* The n blocks from block b, or null: *err set on a read failure, left
     * 0 when the file ends first (*got then says how many were there). */
    unsigned char *get(uint32_t b, uint32_t n, uint32_t *got, int *err)
    {
        uint32_t bs = static_cast<uint32_t>(fh->block_size);
        // The sums are taken in 64 bits so that a block number near the 32-bit limit cannot wrap
        // and pass as held. A hit does no reading and leaves *got as it was.
        if (b >= first && static_cast<uint64_t>(b) + n <= static_cast<uint64_t>(first) + held)
            return buf + static_cast<size_t>(b - first) * bs;
        if (n > capacity) {
            // Rounds up to a whole step. For 100 blocks of 4096 bytes, 409600 bytes become 458752,
            // which is room for 112 blocks.
            uint64_t bytes = (static_cast<uint64_t>(n) * bs + kWindowStep - 1) / kWindowStep * kWindowStep;
            auto *grown = static_cast<unsigned char *>(
                kd::qix::resize(kWindowTag, buf, static_cast<size_t>(bytes)));
            // The old buffer pointer is kept on failure, so the destructor can still release it.
            if (grown == nullptr) {
                *err = QIX_ERR_NO_MEMORY;
                return nullptr;
            }
            buf = grown;
            capacity = static_cast<uint32_t>(bytes / bs);
        }
        uint32_t keep = 0;
        // Blocks already held are moved to the front and not read twice. With blocks 0 to 63 held
        // and 8 wanted from block 60, blocks 60 to 63 are kept and reading goes on at 64. The
        // regions may overlap, hence memmove.
        if (b >= first && b < first + held) {
            keep = first + held - b;
            std::memmove(buf, buf + static_cast<size_t>(b - first) * bs, static_cast<size_t>(keep) * bs);
        }
        first = b;
        held = keep;
        // In a forward walk the file usually stands at the right block already, so the seek is
        // left out.
        if (positioned != static_cast<int64_t>(b) + keep) {
            if (qix__lseek_block(fh, b + keep, 0) < 0) {
                *err = ER_SYSTEM_BASE + errno;
                return nullptr;
            }
        }
        positioned = static_cast<int64_t>(b) + keep;
        // Fills the whole window and not just the n blocks, so that the following requests are
        // mostly served from memory. A read may return less than asked, so it is repeated.
        while (held < capacity) {
            int want = static_cast<int>((capacity - held) * bs);
            int r = qix__read(fh, buf + static_cast<size_t>(held) * bs, want);
            if (r < 0) {
                *err = ER_SYSTEM_BASE + errno;
                return nullptr;
            }
            // The end of the file is no failure in itself; it matters only if fewer than n blocks
            // were obtained.
            if (r == 0) break;
            held += static_cast<uint32_t>(r) / bs;
            positioned += r / static_cast<int>(bs);
            if (r % static_cast<int>(bs) != 0) {
                *err = QIX_ERR_PARTIAL_BLOCK;
                // After a part of a block the position no longer falls on a block boundary, so the
                // next call is made to seek.
                positioned = -1;
                return nullptr;
            }
        }
        *got = held;
        if (held < n) return nullptr;
        return buf;
    }
};

// State of one run. A pending error ends the walk and prevents the control records from being
// written, while problem lets the walk go on and only makes the final result a failure.
struct Check {
    qix__fh *fh;
    int flags;
    uint64_t *stats;
    bool repair;
    int pending = 0;   /* an error that stops the walk */
    // Kept apart from pending because damaged contents do not stop the walk; it later gives the
    // result a more exact code.
    int contents = 0;  /* the first contents error */
    bool problem = false;
    bool repaired = false;
    int unprocessed = 0;
    uint32_t guard = 0; /* blocks below lie in records still listed */

    const char *fixed() const { return repair ? " (fixed)" : ""; }

    // The format attribute counts the hidden object as argument 1, so the format is argument 2.
    // Text beyond the buffer is cut off.
    void say(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        // Passed through "%s" so that a percent sign in the finished text is not read as a format
        // again.
        qix__wt(QIX_WT_ERROR, 0, "%s", text);
    }

    /* Releases blocks, never one that a record still listed may hold: none
       below the guard, and none at all once a record went unseen. */
    void release(uint32_t block, uint32_t n)
    {
        uint32_t end = block + n;
        // With the guard at 50, a request for blocks 40 to 59 frees only 50 to 59. If the guard
        // lies at or past the end, nothing is freed.
        block = std::max(block, guard);
        if (unprocessed > 0 || block >= end) return;
        int e = 0;
        if (qix__bat_free_tmp(fh, block, end - block, &e)) repaired = true;
    }

    void drop_rx(int rx)
    {
        // Zero in the relocation table marks an index with no record, which is also how
        // check_contents recognises a missing stat record.
        int e = 0;
        if (qix__reloc_update(fh, rx, 0, &e)) repaired = true;
    }

    /* Checks the contents of a directory or stat record held at image. */
    void check_contents(int rx, int type, const unsigned char *image, uint32_t length, int unused)
    {
        // What is left of the record's blocks after the unused tail and the header. The unused
        // count comes from the file and may exceed the record, so a negative result is rejected
        // before anything is copied.
        int used = static_cast<int>(length * static_cast<uint32_t>(fh->block_size)) - unused -
                   QIX_RECHDR_LEN;
        qix__imrec *rec = nullptr;
        int e = 0;
        if (used < 0 || !qix__fabricate_imrec(fh, type, rx, used, &rec, &e)) {
            if (contents == 0) contents = used < 0 ? QIX_ERR_CORRUPT_HEADER : e;
            problem = true;
            return;
        }
        // The checkers work on a record of their own, so the contents are copied out of the window
        // behind the header.
        std::memcpy(rec->data, image + QIX_RECHDR_LEN, static_cast<size_t>(used));
        bool ok = true;
        if (type == QIX_RT_STAT) {
            qix__stat_check_stats s = {};
            ok = qix__check_stat(rx, rec, &s, &e) != 0;
            // Counters are added even when the check failed, so they include what was counted up
            // to that point.
            if (stats != nullptr) {
                stats[24] += s.entries;
                stats[25] += s.entry_bytes;
                stats[26] += s.slots;
            }
        } else if (uint32_t stat_rx = used >= QIX_DIR_STAT_RX + 4
                                          ? kd::qix::get_be32(rec->data + QIX_DIR_STAT_RX)
                                          : 0;
                   stat_rx != 0 && (stat_rx >= static_cast<uint32_t>(qix__reloc_recs(fh)) ||
                                    kd::qix::reloc_entry(fh, static_cast<int>(stat_rx)) == 0)) {
            /* Named before the directory check, which would only call the
               same finding a corrupted directory. */
            say("(ckdb) dir at rx %d refers to non-existent stat at rx %u\n", rx, stat_rx);
            // Set by hand because no checker ran that could have supplied a code.
            e = QIX_ERR_STAT_NOT_FOUND;
            ok = false;
        } else {
            qix__dir_h h = {};
            h.dir = rec;
            qix__dir_check_stats s = {};
            ok = qix__check_dir(&h, flags, &s, &e) != 0;
            // A suspicious position counts as a finding only when the caller asked for positions
            // to be checked.
            if (!ok && e == QIX_ERR_SUSPICIOUS_POSITION && !(flags & QIX_CHECK_DB_POSITIONS)) ok = true;
            if (stats != nullptr) {
                uint64_t *d = stats + 18;
                d[0] += s.namerecs_plain;
                d[1] += s.namerecs_subdir;
                d[2] += s.namerec_bytes;
                d[3] += s.name_chars;
                d[4] += s.positions;
                d[5] += s.position_bytes;
            }
        }
        qix__free_imrec(&rec, nullptr);
        if (!ok) {
            // The first contents error is kept, and later ones do not replace it.
            if (contents == 0) contents = e;
            problem = true;
        }
    }
};

} // namespace

// Walks two sequences in step, the records sorted by starting block and the extents of the
// allocation table, with c as the next block to account for. Returns 1 only when nothing stopped
// the walk and no problem was noted.
int qix__check_db(qix__fh *fh, int flags, uint64_t *stats, int *err)
{
    *err = 0;
    Check k{fh, flags, stats, (flags & QIX_CHECK_DB_REPAIR) != 0};
    if (stats != nullptr) std::memset(stats, 0, sizeof(uint64_t) * QIX_CHECK_DB_COUNTERS);
    Window w;
    if (!w.init(fh)) {
        *err = QIX_ERR_NO_MEMORY;
        qix__wt(QIX_WT_ERROR, *err, "(ckdb) no memory\n");
        return 0;
    }
    qix__reloc_cursor cur = {};
    // The sort can return 0 without an error, which means there is no record to visit, so *err is
    // tested separately.
    bool have = qix__reloc_table_sort(fh, &cur, err) != 0;
    if (*err != 0) {
        qix__wt(QIX_WT_ERROR, *err, "(ckdb) can't sort relocation table\n");
        qix__reloc_sorted_table_free(&cur);
        return 0;
    }
    qix__extent e = {};
    if (!qix__bat_extent_next(fh, &e)) {
        *err = QIX_ERR_BAT_RELOC_SYNC;
        qix__wt(QIX_WT_ERROR, *err, "(ckdb) no bat extents in file\n");
        qix__reloc_sorted_table_free(&cur);
        return 0;
    }
    auto count_extent = [&](const qix__extent &x) {
        // Slot 28 sums the blocks in use and slot 29 the free ones, each extent being added as it
        // is fetched.
        if (stats != nullptr) stats[x.in_use ? 28 : 29] += x.length;
    };
    count_extent(e);
    uint32_t total = qix__bat_blocks(fh);
    uint32_t c = 0;
    bool extents_left = true;
    while (c < total && k.pending == 0) {
        // Moves on until the extent reaches past c. One record may span several extents, so more
        // than one step can be needed.
        while (c >= e.end && (extents_left = qix__bat_extent_next(fh, &e) != 0))
            count_extent(e);
        if (!extents_left) break;
        if (!e.in_use) {
            // A free extent is jumped in one go. A record that starts inside it then lies behind c
            // and is caught by the test further down.
            c = e.end;
            continue;
        }
        if (!have) {
            /* Every record seen: what is still in use lies past them. */
            k.say("(ckdb) blocks %u through %u marked 'in use' in BAT, beyond last record%s\n", c,
                  total - 1, k.fixed());
            // The guard still applies here, so the tail of a record that was left listed is not
            // freed.
            if (k.repair) k.release(c, total - c);
            k.problem = true;
            c = total;
            break;
        }
        if (cur.cur_block > c) {
            // Stops at whichever comes first. With c at 10, a record at 30 and the extent ending
            // at 20, c becomes 20 and the next extent is fetched before the record is considered.
            c = std::min(cur.cur_block, e.end);
            continue;
        }
        if (cur.cur_block < c) {
            /* A record that starts in a free extent or inside another one
               was passed: it counts as unprocessed, the walk goes on. */
            k.unprocessed++;
            k.problem = true;
            have = qix__reloc_table_next(&cur) != 0;
            continue;
        }
        // The record now starts exactly at c, the other two cases having been dealt with.
        int rx = cur.cur_rx;
        uint32_t got = 0;
        const unsigned char *hdr = w.get(c, 1, &got, &k.pending);
        if (hdr == nullptr) {
            // A null result without an error means that the file ended before this block.
            if (k.pending == 0) k.pending = QIX_ERR_PREMATURE_EOF;
            qix__wt(QIX_WT_ERROR, k.pending, "(ckdb) can't read header rx(%d) block(%u) from database\n",
                    rx, c);
            break;
        }
        int form = 0, type = 0, self = 0, unused = 0;
        uint32_t length = 0;
        qix__disect_rechdr(hdr, &form, &type, &self, &length, &unused);
        // Tested before the type is used to index the counters and before the length is relied on.
        bool bad = form != QIX_FORM_2 || self <= 0 || type < QIX_RT_HEADER || type > QIX_RT_ERROR ||
                   length == 0;
        // A record of 4 blocks at 10 ends at 13. A length of zero is kept from wrapping below c,
        // and a sum that wraps past 32 bits shows up as last < c.
        uint32_t last = c + (length == 0 ? 0 : length - 1);
        bool failed = true;
        if (bad) {
            k.say("(ckdb) record %d has bad rechdr at block %u%s\n", rx, c, k.fixed());
            if (k.repair) k.drop_rx(rx);
        } else if (self != rx) {
            k.say("(ckdb) record %d at block %u has wrong self_rx, %d%s\n", rx, c, self, k.fixed());
            if (k.repair) k.drop_rx(rx);
        } else if (cur.next_rx != 0 && last >= cur.next_block) {
            k.say("(ckdb) record %d starts at block %u & consumes %u blocks;\n", rx, c, length);
            k.say("(\")    it overlaps record %d, which starts at block %u%s\n", cur.next_rx,
                  cur.next_block, k.repair ? " (not fixed)" : "");
        } else if (last < c || last >= total) {
            k.say("(ckdb) record %d starts at block %u & consumes %u blocks\n", rx, c, length);
            k.say("(\")    it extends beyond end-of-BAT, which represents %u blocks%s\n", total,
                  k.fixed());
            if (k.repair) k.drop_rx(rx);
        } else {
            failed = false;
        }
        // Example for the guard: a record at 40 claiming 20 blocks sets it to 60, although the
        // next record starts at 50. The end is limited to the table's last block.
        if (failed) {
            /* An overlapping record stays listed: its blocks stay too. */
            if (!bad && self == rx) k.guard = std::max(k.guard, std::min(last, total - 1) + 1);
            k.problem = true;
            // Advances a single block and not the claimed length, so that a record starting within
            // that claim is still visited.
            c++;
            have = qix__reloc_table_next(&cur) != 0;
            continue;
        }
        // Makes the line that introduces the record appear once, however many of its blocks turn
        // out to be free.
        bool said = false;
        for (uint32_t b = c; b <= last; ++b) {
            if (qix__bat_allocated(fh, b, 1)) continue;
            if (!said) k.say("(ckdb) record %d starts at block %u & consumes %u blocks\n", rx, c, length);
            said = true;
            int ignored = 0;
            if (k.repair && qix__bat_allocate_tmp(fh, b, 1, &ignored)) k.repaired = true;
            k.say("(\")    block %u (relative block %u in record) is 'free' in BAT%s\n", b, b - c,
                  k.fixed());
            k.problem = true;
        }
        if (stats != nullptr) {
            // Each record type has two neighbouring counters, records and bytes. The byte product
            // is formed in 64 bits because a long record could overflow 32.
            stats[2 * type] += 1;
            stats[2 * type + 1] += static_cast<uint64_t>(length) * static_cast<uint32_t>(fh->block_size);
            stats[27] += static_cast<uint64_t>(unused);
        }
        if ((flags & QIX_CHECK_DB_CONTENTS) && (type == QIX_RT_DIRECTORY || type == QIX_RT_STAT)) {
            // Asks for the whole record, which may move or replace the buffer. The header pointer
            // must not be used after this; its fields have already been copied out.
            const unsigned char *image = w.get(c, length, &got, &k.pending);
            if (image == nullptr) {
                qix__wt(QIX_WT_ERROR, k.pending,
                        "(ckdb) can't read rx(%d) block(%u) length(%u) from database\n", rx, c, length);
                if (k.pending == 0) {
                    k.pending = QIX_ERR_PREMATURE_EOF;
                    k.say("(ckdb) premature EOF during add-to-buffer op;\n");
                    k.say("(\") needed %u blocks, read only %u\n", length, got);
                }
                break;
            }
            k.check_contents(rx, type, image, length, unused);
        }
        // The cursor must advance before the gap is measured, since the next record's start is the
        // end of the gap. From here on, rx and length still describe the record just checked.
        have = qix__reloc_table_next(&cur) != 0;
        // Raised before the gap is handled, so that the record's own blocks are protected while
        // those right behind it can be freed.
        k.guard = std::max(k.guard, last + 1);
        /* After the last record, what is still in use is reported as
           lying beyond it. */
        uint32_t gap_end = have ? std::min(cur.cur_block, total) : last + 1;
        // With a record in 10 to 13 and the next at 16, blocks 14 and 15 are looked at. Both
        // should be free, as no record claims them.
        for (uint32_t b = last + 1; b < gap_end; ++b) {
            if (qix__bat_freed(fh, b, 1)) continue;
            k.say("(ckdb) block %u is unused but marked used%s\n", b, k.fixed());
            if (k.repair) k.release(b, 1);
        }
        c = last + 1;
    }
    if (k.pending == 0) {
        // Adds the records passed over during the walk to those the cursor has not reached: two
        // passed and one remaining are reported as 3.
        int left = k.unprocessed;
        while (have) {
            left++;
            have = qix__reloc_table_next(&cur) != 0;
        }
        if (left > 0) {
            k.say("(ckdb) reached EOF with %d unprocessed records\n", left);
            k.problem = true;
        }
        // Covers the blocks the walk did not get to, as when the extents ran out before the last
        // block. After a walk to the end there is nothing left to visit.
        for (uint32_t b = c; b < qix__bat_blocks(fh); ++b) {
            if (qix__bat_freed(fh, b, 1)) continue;
            k.say("(ckdb) block %u marked 'used' in BAT but beyond EOF%s\n", b, k.fixed());
            if (k.repair) k.release(b, 1);
            k.problem = true;
        }
    }
    qix__reloc_sorted_table_free(&cur);
    // The control records are written once, after the whole walk, and only when a table was
    // changed. If an error stopped the walk, the changes are not written.
    if (k.repaired) {
        if (k.pending != 0) {
            k.say("(ckdb) previous errors prevent file update here\n");
        } else {
            int e2 = 0;
            if (qix__write_control(fh, 0, &e2)) {
                qix__wt(QIX_WT_RESULT, 0, "(ckdb) database control records updated\n");
            } else {
                qix__wt(QIX_WT_ERROR, e2, "(ckdb) couldn't update control records\n");
                // A failed write becomes the result of the check and takes precedence over the
                // findings.
                k.pending = e2;
            }
        }
    }
    // The order of importance is an error that stopped the run, then the first contents error,
    // then the general code. Repairs do not clear problem, so a run that found and repaired one
    // still returns 0.
    if (k.pending != 0) *err = k.pending;
    else if (k.problem) *err = k.contents != 0 ? k.contents : QIX_ERR_CORRUPT_HEADER;
    return *err == 0 ? 1 : 0;
}
