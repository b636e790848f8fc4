/* The block allocation table (rx 2): on disk a bitmap, in memory a list of
 * free extents by start and a B-tree of them by length. Allocation is best
 * fit; when nothing fits the file grows at its end. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cstring>

namespace
{

// Turns requests for runs of blocks into changes to a sorted list of free extents and to an index
// of the same extents by length; a block below total_blocks that lies in no extent is in use. The
// static helpers change list and index together, and the public calls work through them. The list
// decides: a failing index is thrown away and the list searched instead, while a failing list sets
// list_broken and stops further changes. qix__bat_init or qix__bat_read must set fh->bat before
// blocks are requested or released, and qix__bat_write stores the table when dirty is set.
constexpr char kBatTag[] = "CVqix/qix__bat_pvt_new/bat_data_t";
constexpr int kTraceInner = 1;   /* levels above this show the inner steps */
constexpr int kTraceDumps = 128; /* levels above this dump a dropped index */

// No bound is checked, so callers must first make sure that i lies in 0..count - 1; find_pos can
// return -1.
qix__extent_el *el_at(qix__bat_data *bat, int i)
{
    return static_cast<qix__extent_el *>(bat->list.entries) + i;
}

// The first block past the extent: {10, 5} gives 15. Two extents touch when this equals the start
// of the second.
uint32_t end_of(const qix__extent_el *e)
{
    return e->start + e->length;
}

/* Index of the last free extent starting at or before block, or -1. */
int find_pos(qix__bat_data *bat, uint32_t block)
{
    // Extents below lo start at or before block, those from hi on start after it. With starts 10,
    // 20, 30 and block 25, lo and hi meet at 2 and the result is 1. That extent may still end
    // before block, so callers that need block to be free check end_of as well.
    int lo = 0, hi = bat->list.count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (el_at(bat, mid)->start <= block)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

// Without an index, index_add and index_remove do nothing and allocate scans the list, which still
// holds each free extent. Only a new table or qix__bat_collapse brings an index back.
void drop_index(qix__bat_data *bat)
{
    if (bat->index == nullptr) return;
    if (bat->trace > 0) kd::qix::say("W qix_bat: index is broken, continuing with list\n");
    if (bat->trace > kTraceDumps) {
        kd::qix::say("I qix_bat: index being tossed:\n");
        qix__index_dump(bat->index, 2);
    }
    qix__index_delete(bat->index);
    bat->index = nullptr;
}

// An index that missed an extent would no longer match the list, so a failed add drops it as a
// whole.
void index_add(qix__bat_data *bat, const qix__extent_el &e)
{
    if (bat->index != nullptr && !qix__index_add(bat->index, &e)) drop_index(bat);
}

// Must run before the extent's start or length changes, because the index finds it by its old
// values. A failure means that index and list disagree, and the index goes.
void index_remove(qix__bat_data *bat, const qix__extent_el &e)
{
    if (bat->index != nullptr && !qix__index_remove(bat->index, &e)) drop_index(bat);
}

// The mark stays set, so list_usable turns later changes away until the table is replaced or
// collapsed. Returns 0 so that callers can hand it on as their own result.
int list_failed(qix__bat_data *bat, int *err)
{
    if (bat->trace > 0) kd::qix::say("F qix_bat: list is broken, failing\n");
    bat->list_broken = 1;
    *err = QIX_ERR_NO_MEMORY;
    return 0;
}

bool list_usable(qix__bat_data *bat, int *err)
{
    if (!bat->list_broken) return true;
    *err = QIX_ERR_NO_MEMORY;
    return false;
}

int free_int(qix__bat_data *bat, uint32_t start, uint32_t n, int *err);

/* Adds n blocks at the end of the table as a free extent, minding the
 * handle's size limit. */
int extend_int(qix__bat_data *bat, uint32_t n, int *err)
{
    qix__fh *fh = bat->fh;
    if (bat->trace > kTraceInner) kd::qix::say("I qix_bat: qix__bat_extend_int(,%u,)\n", n);
    // Added in 64 bits, since total_blocks + n can exceed 32 bits and would wrap to a small number
    // that passes the limit test.
    uint64_t new_end = static_cast<uint64_t>(bat->total_blocks) + n;
    while (new_end >= fh->size_limit) {
        if ((fh->flags & QIX_O_SIZE_FIXED) || fh->size_limit == 0xffffffffu) {
            *err = QIX_ERR_FILE_TOO_LARGE;
            return 0;
        }
        /* One byte at the limit proves the file may grow past it. */
        unsigned char zero = 0;
        if (qix__lseek_block(fh, fh->size_limit, 0) < 0 || qix__write(fh, &zero, 1) != 1) {
            // Remembers the failed probe, so the next request past this limit is refused without
            // another write.
            fh->flags |= QIX_O_SIZE_FIXED;
            *err = QIX_ERR_FILE_TOO_LARGE;
            return 0;
        }
        // Doubles until the new end fits: with a limit of 1000, 990 blocks and n = 20, the end
        // 1010 needs one probe at block 1000 and the limit becomes 2000. The top value 0xffffffff
        // is never probed past.
        uint64_t doubled = static_cast<uint64_t>(fh->size_limit) * 2;
        fh->size_limit = doubled > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(doubled);
    }
    // New blocks enter as a release at the old end, so they join a free extent that already lies
    // there, and free_int raises total_blocks.
    return free_int(bat, bat->total_blocks, n, err);
}

// Returns a run to the list and merges it with the free extents it touches, so two free extents
// never lie side by side; qix__bat_freed depends on that. Each changed extent leaves the index
// under its old length and comes back under the new one.
int free_int(qix__bat_data *bat, uint32_t start, uint32_t n, int *err)
{
    *err = 0;
    if (bat->trace > kTraceInner)
        kd::qix::say(" >qix_bat: qix__bat_free_int(,%u,%d,)\n", start, static_cast<int>(n));
    bat->dirty = 1;
    if (!list_usable(bat, err)) return 0;
    uint32_t end = start + n;
    int i = find_pos(bat, start);
    qix__extent_el *prev = i >= 0 ? el_at(bat, i) : nullptr;
    qix__extent_el *next = i + 1 < bat->list.count ? el_at(bat, i + 1) : nullptr;
    // Any overlap with a free extent means that part of the run is free already; it is refused
    // before list or index is touched.
    if ((prev != nullptr && end_of(prev) > start) || (next != nullptr && end > next->start)) {
        *err = QIX_ERR_BAT_BIT_FREE;
        return 0;
    }
    bool join_prev = prev != nullptr && end_of(prev) == start;
    bool join_next = next != nullptr && next->start == end;
    // The run closes the gap between two extents: {0, 5} and {8, 2} with blocks 5 to 7 released
    // become {0, 10}, and the entry of next goes away.
    if (join_prev && join_next) {
        index_remove(bat, *prev);
        index_remove(bat, *next);
        prev->length += n + next->length;
        qix__list_remove(&bat->list, next);
        index_add(bat, *prev);
    } else if (join_prev) {
        index_remove(bat, *prev);
        prev->length += n;
        index_add(bat, *prev);
    } else if (join_next) {
        index_remove(bat, *next);
        // The start moves down but stays above the end of prev, so the list keeps its order
        // without moving the entry.
        next->start = start;
        next->length += n;
        index_add(bat, *next);
    } else {
        qix__extent_el e = {start, n};
        // Inserted ahead of next to keep the order by start; next is null when the run lies behind
        // all extents.
        if (!qix__list_insert(&bat->list, next, &e)) return list_failed(bat, err);
        index_add(bat, e);
    }
    // This is where the table grows: extend_int passes a run that begins at total_blocks. A run
    // inside the table leaves the total as it is.
    bat->total_blocks = std::max(bat->total_blocks, end);
    return 1;
}

/* Reserves the part of n blocks from start that lies in the free extent
 * holding start; *taken gets its length. */
int malloc_int(qix__bat_data *bat, uint32_t start, uint32_t n, uint32_t *taken, int *err)
{
    *err = 0;
    *taken = 0;
    if (bat->trace > kTraceInner)
        kd::qix::say(" >qix_bat: qix__bat_malloc_int(,%u,%d,)\n", start, static_cast<int>(n));
    if (!list_usable(bat, err)) return 0;
    // A request right at the end first adds n free blocks there and then takes them like others;
    // one that starts beyond the end fails below.
    if (start == bat->total_blocks && !extend_int(bat, n, err)) return 0;
    if (start > bat->total_blocks) {
        *err = QIX_ERR_PREMATURE_EOF;
        return 0;
    }
    int i = find_pos(bat, start);
    qix__extent_el *e = i >= 0 ? el_at(bat, i) : nullptr;
    // The nearest extent ends at or before start, so start is in use.
    if (e == nullptr || end_of(e) <= start) {
        *err = QIX_ERR_BAT_BIT_SET;
        return 0;
    }
    // Cut at the end of the extent, so *taken can be less than n, and the caller decides what to
    // do about the rest.
    uint32_t take = std::min(n, end_of(e) - start);
    // What stays free on both sides of the taken part: from {10, 10} with start 13 and n 4, before
    // is {10, 3} and after is {17, 3}. Both are computed before *e is overwritten.
    qix__extent_el before = {e->start, start - e->start};
    qix__extent_el after = {start + take, end_of(e) - (start + take)};
    index_remove(bat, *e);
    if (after.length > 0) {
        *e = after;
        index_add(bat, after);
        if (before.length > 0) {
            // The old entry now holds the part after the taken blocks, so the part before them
            // goes in at the same position to keep the order by start.
            if (!qix__list_insert(&bat->list, el_at(bat, i), &before)) return list_failed(bat, err);
            index_add(bat, before);
        }
    } else if (before.length > 0) {
        *e = before;
        index_add(bat, before);
    } else {
        qix__list_remove(&bat->list, e);
    }
    bat->dirty = 1;
    *taken = take;
    return 1;
}

/* The free extent that starts at start, or null. */
qix__extent_el *find_start(qix__bat_data *bat, uint32_t start)
{
    // find_pos gives the only entry that can start at this block, so one comparison settles it.
    int i = find_pos(bat, start);
    return i >= 0 && el_at(bat, i)->start == start ? el_at(bat, i) : nullptr;
}

/* Takes the first n blocks of extent e. */
void take_front(qix__bat_data *bat, qix__extent_el *e, uint32_t n)
{
    // The index must no longer hold e, since only the remainder is added to it: allocate gets here
    // after extracting e or with no index at all. From {100, 8} with n = 3, {103, 5} stays free.
    if (e->length == n) {
        qix__list_remove(&bat->list, e);
        return;
    }
    e->start += n;
    e->length -= n;
    index_add(bat, *e);
}

/* n blocks best fit (first fit once the index is gone); the start. */
int allocate(qix__bat_data *bat, uint32_t n, uint32_t *start, int *err)
{
    if (!list_usable(bat, err)) return 0;
    for (;;) {
        if (bat->index != nullptr) {
            qix__extent_el request = {QIX_EXTENT_NONE, n};
            // A failed extract costs only the index; the next turn of the loop serves the same
            // request from the list.
            if (!qix__index_extract(bat->index, &request)) {
                drop_index(bat);
                continue;
            }
            if (request.start == QIX_EXTENT_NONE) {
                // Nothing fits, so the file grows by the full n and the search runs again. With
                // {95, 5} free at the end of 100 blocks and n = 8, the extent becomes {95, 13},
                // blocks 95 to 102 are taken and {103, 5} stays free.
                if (!extend_int(bat, n, err)) return 0;
                continue;
            }
            // The index reports a start but not the extent's real length, so the list entry is
            // looked up. If it is missing or too short, the two disagree, and the table is marked
            // broken rather than hand out blocks that may be in use.
            qix__extent_el *e = find_start(bat, request.start);
            if (e == nullptr || e->length < n) return list_failed(bat, err);
            *start = e->start;
            take_front(bat, e, n);
            break;
        }
        if (!list_usable(bat, err)) return 0;
        qix__extent_el *found = nullptr;
        // Takes the lowest extent that is long enough, not the closest fit in length.
        for (int i = 0; i < bat->list.count && found == nullptr; ++i)
            if (el_at(bat, i)->length >= n) found = el_at(bat, i);
        if (found == nullptr) {
            if (!extend_int(bat, n, err)) return 0;
            continue;
        }
        *start = found->start;
        take_front(bat, found, n);
        break;
    }
    bat->dirty = 1;
    return 1;
}

qix__bat_data *bat_new(qix__fh *fh, int *err)
{
    auto *bat = static_cast<qix__bat_data *>(kd::qix::alloc_zeroed(kBatTag, sizeof(qix__bat_data)));
    // The order matters: the index is created only once the list stands, so on failure there is at
    // most the list and the record to undo.
    if (bat == nullptr || !qix__list_init(&bat->list, sizeof(qix__extent_el)) ||
        (bat->index = qix__index_new()) == nullptr) {
        if (bat != nullptr) qix__list_term(&bat->list);
        kd::qix::release(kBatTag, bat);
        *err = QIX_ERR_NO_MEMORY;
        return nullptr;
    }
    bat->fh = fh;
    return bat;
}

void bat_delete(qix__bat_data *bat)
{
    // Null is accepted because qix__bat_term also runs on a handle that has no table yet.
    if (bat == nullptr) return;
    qix__list_term(&bat->list);
    qix__index_delete(bat->index);
    kd::qix::release(kBatTag, bat);
}

/* Bytes of the table's record for its blocks. */
int record_bytes(uint32_t total_blocks)
{
    // Four bytes for the bit count and one bit per block, rounded up to whole bytes: 100 blocks
    // need 13 + 4 = 17 bytes.
    return static_cast<int>((static_cast<uint64_t>(total_blocks) + 7) / 8 + 4);
}

/* Fills the record's bit count and bitmap from the extents. */
void qix__bat_unload_int(qix__bat_data *bat, qix__imrec *rec)
{
    std::memset(rec->data, 0, static_cast<size_t>(rec->used_len));
    uint32_t total = bat->total_blocks;
    // The count is rounded up to whole bytes, so 100 blocks are stored as 104. The four extra bits
    // stay 0, and load drops them again as a free tail. The record must already hold
    // record_bytes(total) bytes.
    kd::qix::put_be32(rec->data, (total + 7) / 8 * 8);
    unsigned char *map = rec->data + 4;
    // Marks all blocks as used first, whole bytes and then the rest bit by bit, with the highest
    // bit for the lowest block; the loop over the extents then clears the free ones.
    std::memset(map, 0xff, total / 8);
    for (uint32_t b = total / 8 * 8; b < total; ++b)
        map[b / 8] |= static_cast<unsigned char>(0x80 >> (b % 8));
    for (int i = 0; i < bat->list.count; ++i) {
        const qix__extent_el *e = el_at(bat, i);
        for (uint32_t b = e->start; b < end_of(e); ++b)
            map[b / 8] &= static_cast<unsigned char>(~(0x80 >> (b % 8)));
    }
}

/* Loads the extents from a bitmap of bits bits. */
int load(qix__bat_data *bat, const unsigned char *map, uint32_t bits, int *err)
{
    // Runs are met in rising order, so appending keeps the list sorted; the list must be empty at
    // the start.
    uint32_t run = QIX_EXTENT_NONE; /* start of the current run of zeros */
    uint32_t b = 0;
    while (b < bits) {
        unsigned char byte = map[b / 8];
        // A whole byte of equal bits is handled in one step, but only on a byte boundary with
        // eight bits left, so that bits past the count are never read as blocks.
        if (b % 8 == 0 && bits - b >= 8 && (byte == 0 || byte == 0xff)) {
            if (byte == 0) {
                if (run == QIX_EXTENT_NONE) run = b;
            } else if (run != QIX_EXTENT_NONE) {
                qix__extent_el e = {run, b - run};
                if (!qix__list_append(&bat->list, &e)) return list_failed(bat, err);
                index_add(bat, e);
                run = QIX_EXTENT_NONE;
            }
            b += 8;
            continue;
        }
        bool used = (byte & (0x80 >> (b % 8))) != 0;
        // In a mixed byte a run opens at its first zero and closes at the next one: 11100111 at
        // block 0 gives the extent {3, 2}.
        if (!used && run == QIX_EXTENT_NONE) run = b;
        if (used && run != QIX_EXTENT_NONE) {
            qix__extent_el e = {run, b - run};
            if (!qix__list_append(&bat->list, &e)) return list_failed(bat, err);
            index_add(bat, e);
            run = QIX_EXTENT_NONE;
        }
        b++;
    }
    // A run of zeros that reaches the end is not stored as an extent; the table simply ends where
    // it starts. With 104 bits and zeros from 100 on, total_blocks becomes 100.
    bat->total_blocks = run == QIX_EXTENT_NONE ? bits : run;
    return 1;
}

/* Reads rx 2 with its checks. */
int read_record(qix__fh *fh, qix__imrec **rec, const char *failed_text, int *err)
{
    if (qix__reloc_recs(fh) <= QIX_RX_BAT || kd::qix::reloc_entry(fh, QIX_RX_BAT) == 0) {
        *err = QIX_ERR_BAD_RX;
        return 0;
    }
    if (!qix__read_phys(fh, kd::qix::reloc_entry(fh, QIX_RX_BAT), rec, err)) {
        qix__wt(QIX_WT_ERROR, *err, "%s", failed_text);
        return 0;
    }
    // On success the caller owns the record and must free it; a record that fails these checks is
    // freed here.
    if ((*rec)->self_rx != QIX_RX_BAT || (*rec)->rectype != QIX_RT_BAT) {
        *err = (*rec)->self_rx != QIX_RX_BAT ? QIX_ERR_SELF_RX : QIX_ERR_REC_TYPE;
        qix__free_imrec(rec, nullptr);
        return 0;
    }
    return 1;
}

void truncate_logged(qix__fh *fh, uint32_t blocks, const char *failed_text)
{
    int err = 0;
    // A failure gives a warning only, and the caller still reports success: the table is settled
    // by then, and the file is merely longer than it needs to be.
    if (!qix__block_truncate(fh, blocks, &err)) qix__wt(QIX_WT_WARNING, err, "%s", failed_text);
}

} // namespace

int qix__bat_init(qix__fh *fh, int *err)
{
    *err = 0;
    // The old table goes first, so after a failed allocation the handle has none.
    qix__bat_term(fh);
    qix__bat_data *bat = bat_new(fh, err);
    if (bat == nullptr) return 0;
    // With no free extents listed, the header's blocks count as in use from the start.
    bat->total_blocks = kd::qix::header_blocks(fh->block_size);
    bat->dirty = 1;
    fh->bat = bat;
    return 1;
}

int qix__bat_read(qix__fh *fh, int *err)
{
    *err = 0;
    qix__imrec *rec = nullptr;
    if (!read_record(fh, &rec, "(qix__bat_read) qix__read_phys failed\n", err)) return 0;
    qix__bat_data *bat = bat_new(fh, err);
    if (bat == nullptr) {
        qix__free_imrec(&rec, nullptr);
        return 0;
    }
    uint32_t bits = rec->used_len >= 4 ? kd::qix::get_be32(rec->data) : 0;
    uint32_t room = rec->used_len >= 4 ? static_cast<uint32_t>(rec->used_len - 4) * 8 : 0;
    // The smaller of the stored count and the bits the record has room for, so a count that is too
    // large cannot lead past the data. A record under four bytes gives an empty table.
    int ok = load(bat, rec->data + 4, std::min(bits, room), err);
    qix__free_imrec(&rec, nullptr);
    if (!ok) {
        bat_delete(bat);
        return 0;
    }
    bat->dirty = 0;
    // The old table is replaced only after the new one is complete; a failed read leaves it in
    // place.
    qix__bat_term(fh);
    fh->bat = bat;
    return 1;
}

int qix__bat_write(qix__fh *fh, int *err)
{
    *err = 0;
    qix__bat_data *bat = fh->bat;
    if (!bat->dirty) return 1;
    qix__imrec *rec = nullptr;
    // An existing record is read and reused; one is made only while the table has no entry for it.
    if (qix__reloc_recs(fh) > QIX_RX_BAT && kd::qix::reloc_entry(fh, QIX_RX_BAT) != 0) {
        if (!read_record(fh, &rec, "(qix__bat_write) qix__read_phys() failed\n", err)) return 0;
    } else if (!qix__fabricate_imrec(fh, QIX_RT_BAT, QIX_RX_BAT, record_bytes(bat->total_blocks),
                                     &rec, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__bat_write) qix__fabricate_imrec() failed\n");
        return 0;
    }
    /* Placing the record may grow the file, and the table with it. */
    for (;;) {
        if (!qix__assign(rec, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__bat_write) qix__assign() failed\n");
            qix__free_imrec(&rec, nullptr);
            return 0;
        }
        // Recomputed on each turn: growing from 800 to 801 blocks raises the need from 104 to 105
        // bytes, so the record is enlarged and placed again until it fits.
        int need = record_bytes(bat->total_blocks);
        if (rec->used_len >= need) break;
        if (!qix__resize_imrec(&rec, need, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__bat_write) qix__resize_imrec() failed\n");
            qix__free_imrec(&rec, nullptr);
            return 0;
        }
    }
    // Filled only once the record has its final place, so that the bitmap shows the extents as
    // they stand after placement.
    qix__bat_unload_int(bat, rec);
    int ok = qix__write_imrec(rec, err);
    qix__free_imrec(&rec, nullptr);
    if (!ok) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__bat_write) qix__write_imrec() failed\n");
        return 0;
    }
    // Cleared only after the write succeeded; after a failure the table stays dirty and the next
    // call tries again.
    bat->dirty = 0;
    truncate_logged(fh, bat->total_blocks, "(qix__bat_write) qix__block_truncate() failed\n");
    return 1;
}

void qix__bat_term(qix__fh *fh)
{
    bat_delete(fh->bat);
    fh->bat = nullptr;
}

int qix__bat_malloc(qix__imrec *rec, int *err)
{
    *err = 0;
    qix__bat_data *bat = rec->fh->bat;
    int bs = rec->fh->block_size;
    uint32_t n = kd::qix::blocks_for(rec->used_len, bs), start = 0;
    if (!allocate(bat, n, &start, err)) return 0;
    rec->block = start;
    // The length covers all the blocks less the header, not just the bytes in use; qix__bat_free
    // works the block count back out of it. Both fields change only on success.
    rec->rec_len = static_cast<int>(static_cast<int64_t>(n) * bs - QIX_RECHDR_LEN);
    if (bat->trace > 0)
        kd::qix::say("I qix_bat: qix__bat_malloc(,) returns (%u,%d)\n", start, static_cast<int>(n));
    return 1;
}

int qix__bat_free(qix__imrec *rec, int *err)
{
    *err = 0;
    qix__bat_data *bat = rec->fh->bat;
    int bs = rec->fh->block_size;
    // Length and header together must fill whole blocks; anything else was not set by
    // qix__bat_malloc, and the block count would be wrong.
    if ((static_cast<int64_t>(rec->rec_len) + QIX_RECHDR_LEN) % bs != 0) {
        *err = QIX_ERR_BAD_REC_LEN;
        return 0;
    }
    uint32_t n = static_cast<uint32_t>((rec->rec_len + QIX_RECHDR_LEN) / bs);
    if (bat->trace > 0)
        kd::qix::say("I qix_bat: qix__bat_free() releases (%u,%d)\n", rec->block,
                     static_cast<int>(n));
    if (!free_int(bat, rec->block, n, err)) return 0;
    // Zeroed so that the record no longer claims blocks that others may now get; qix__bat_realloc
    // treats a length of 0 as having no space.
    rec->block = 0;
    rec->rec_len = 0;
    return 1;
}

int qix__bat_realloc(qix__imrec *rec, int *err)
{
    *err = 0;
    if (rec->rec_len <= 0) return qix__bat_malloc(rec, err);
    qix__bat_data *bat = rec->fh->bat;
    int bs = rec->fh->block_size;
    if ((static_cast<int64_t>(rec->rec_len) + QIX_RECHDR_LEN) % bs != 0) {
        *err = QIX_ERR_BAD_REC_LEN;
        return 0;
    }
    uint32_t old_block = rec->block;
    uint32_t old_n = static_cast<uint32_t>((rec->rec_len + QIX_RECHDR_LEN) / bs);
    int old_len = rec->rec_len;
    // Releasing first lets the new run use the old blocks: with {50, 2} held and {52, 3} free, a
    // need of 4 can be met from {50, 5}.
    if (!free_int(bat, old_block, old_n, err)) return 0;
    if (qix__bat_malloc(rec, err)) return 1;
    // Keeps the error of the failed allocation, since taking the old blocks back must not replace
    // it.
    int failure = *err, ignored = 0;
    uint32_t taken = 0;
    // Only the full old run will do; otherwise the record is left with no space.
    if (malloc_int(bat, old_block, old_n, &taken, &ignored) && taken == old_n) {
        rec->block = old_block;
        rec->rec_len = old_len;
    } else {
        rec->block = 0;
        rec->rec_len = 0;
        qix__wt(QIX_WT_SEVERE, 0, "(qix__bat_realloc) old block no longer available\n");
    }
    *err = failure;
    return 0;
}

int qix__bat_allocate_tmp(qix__fh *fh, uint32_t block, uint32_t n, int *err)
{
    *err = 0;
    qix__bat_data *bat = fh->bat;
    uint64_t end = static_cast<uint64_t>(block) + n;
    // Growth covers everything up to end, so blocks between the old end and block become free and
    // stay so.
    if (end > bat->total_blocks &&
        !extend_int(bat, static_cast<uint32_t>(end - bat->total_blocks), err))
        return 0;
    // Reserves only what is free and steps over what is in use. With {10, 5} and {20, 5} free and
    // blocks 12 to 22 wanted, it takes 12 to 14, jumps to 20 and takes 20 to 22.
    uint32_t pos = block;
    while (pos < end) {
        int i = find_pos(bat, pos);
        qix__extent_el *e = i >= 0 ? el_at(bat, i) : nullptr;
        if (e != nullptr && end_of(e) > pos) {
            uint32_t taken = 0;
            if (!malloc_int(bat, pos, static_cast<uint32_t>(end - pos), &taken, err)) return 0;
            pos += taken;
            continue;
        }
        /* An in-use run: on to the next free extent. */
        pos = i + 1 < bat->list.count ? el_at(bat, i + 1)->start : bat->total_blocks;
    }
    return 1;
}

int qix__bat_free_tmp(qix__fh *fh, uint32_t block, uint32_t n, int *err)
{
    *err = 0;
    qix__bat_data *bat = fh->bat;
    // Cut at the end of the table, so unlike qix__bat_allocate_tmp this never makes it grow.
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(block) + n, bat->total_blocks);
    uint32_t pos = block;
    while (pos < end) {
        int i = find_pos(bat, pos);
        qix__extent_el *e = i >= 0 ? el_at(bat, i) : nullptr;
        if (e != nullptr && end_of(e) > pos) {
            pos = end_of(e);
            continue;
        }
        // A used run ends at the next free extent or at the end of the table. Releasing exactly
        // that run keeps free_int from refusing it as an overlap.
        uint64_t run_end = i + 1 < bat->list.count ? el_at(bat, i + 1)->start : bat->total_blocks;
        uint32_t stop = static_cast<uint32_t>(std::min(run_end, end));
        if (!free_int(bat, pos, stop - pos, err)) return 0;
        pos = stop;
    }
    return 1;
}

int qix__bat_collapse(qix__fh *fh, uint32_t n, int *err)
{
    *err = 0;
    qix__bat_data *bat = fh->bat;
    // Forgets all extents, so the first n blocks count as in use, and lifts the broken mark. The
    // list keeps its buffer and only goes back to empty.
    qix__index_delete(bat->index);
    bat->index = nullptr;
    bat->list.count = 0;
    bat->list.next = bat->list.entries;
    bat->list_broken = 0;
    bat->dirty = 1;
    bat->index = qix__index_new();
    if (bat->index == nullptr) {
        bat->total_blocks = 0;
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    bat->total_blocks = n;
    truncate_logged(fh, n, "(qix__bat_collapse) qix__block_truncate() failed\n");
    return 1;
}

int qix__bat_extent_next(qix__fh *fh, qix__extent *extent)
{
    qix__bat_data *bat = fh->bat;
    // The previous end is where the next extent begins, so a walk starts with end = 0. With 20
    // blocks and {10, 5} free it gives 0 to 10 used, 10 to 15 free, 15 to 20 used, then returns 0.
    uint32_t start = extent->end;
    if (start >= bat->total_blocks) return 0;
    int i = find_pos(bat, start);
    qix__extent_el *e = i >= 0 ? el_at(bat, i) : nullptr;
    extent->start = start;
    if (e != nullptr && end_of(e) > start) {
        extent->end = end_of(e);
        extent->in_use = 0;
    } else {
        extent->end = i + 1 < bat->list.count ? el_at(bat, i + 1)->start : bat->total_blocks;
        extent->in_use = 1;
    }
    extent->length = extent->end - extent->start;
    return 1;
}

uint32_t qix__bat_blocks(qix__fh *fh)
{
    return fh->bat->total_blocks;
}

int qix__bat_allocated(qix__fh *fh, uint32_t block, uint32_t n)
{
    qix__bat_data *bat = fh->bat;
    uint64_t end = static_cast<uint64_t>(block) + n;
    if (n == 0 || end > bat->total_blocks) return 0;
    // One lookup is enough: extents are sorted and do not overlap, so the last one starting within
    // or before the range also ends last. With {10, 5} free, blocks 15 to 17 pass, but 12 to 17 do
    // not.
    int i = find_pos(bat, static_cast<uint32_t>(end - 1));
    return i < 0 || end_of(el_at(bat, i)) <= block;
}

int qix__bat_freed(qix__fh *fh, uint32_t block, uint32_t n)
{
    qix__bat_data *bat = fh->bat;
    // Blocks past the end count as free. Inside the table a single extent must hold the whole
    // range, which works because touching extents are merged.
    if (block >= bat->total_blocks) return 1;
    int i = find_pos(bat, block);
    return i >= 0 && static_cast<uint64_t>(block) + n <= end_of(el_at(bat, i));
}

void qix__bat_trace(qix__fh *fh, int level)
{
    // The level lives in the table, so a new one from qix__bat_init or qix__bat_read starts at 0
    // again.
    fh->bat->trace = level;
}

void qix__bat_dump(qix__fh *fh, int indent)
{
    qix__bat_data *bat = fh->bat;
    kd::qix::say("%*sextent list:\n", indent, "");
    qix__list_dump(&bat->list, indent + 2);
    for (int i = 0; i < bat->list.count; ++i)
        kd::qix::say("%*sextent(%d): %u %d\n", indent + 2, "", i, el_at(bat, i)->start,
                     static_cast<int>(el_at(bat, i)->length));
    kd::qix::say("%*sindex:\n", indent, "");
    // The index may be null after a drop; qix__index_dump then prints nothing.
    qix__index_dump(bat->index, indent + 2);
    kd::qix::say("%*stotal_blocks: %u\n", indent, "", bat->total_blocks);
    kd::qix::say("%*slist_broken: %d\n", indent, "", bat->list_broken);
    kd::qix::say("%*sdirty: %d\n", indent, "", bat->dirty);
}

void qix__bat_print_pvt(qix__fh *fh, int indent, int width)
{
    qix__bat_data *bat = fh->bat;
    // Fills a label up to width so the values line up: "total_blocks:" has 13 characters, so width
    // 20 adds 7 spaces. A longer label gets none.
    auto pad = [width](const char *label) {
        return std::max(0, width - static_cast<int>(std::strlen(label)));
    };
    if (bat->index != nullptr) {
        kd::qix::say("%*sbat index:\n", indent, "");
        qix__index_dump(bat->index, indent + 2);
    } else {
        kd::qix::say("%*sbat index: (none)\n", indent, "");
    }
    kd::qix::say("%*stotal_blocks:%*s%7d\n", indent, "", pad("total_blocks:"), "",
                 static_cast<int>(bat->total_blocks));
    kd::qix::say("%*slist_broken:%*s%7d\n", indent, "", pad("list_broken:"), "", bat->list_broken);
}
