// The data service's exchange with the archive engine: file-history
// blocks, archive block buffers and the byte counters.
#include <cstring>
#include <ctime>

#include "core/messaging/message_output.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"

namespace
{

using kd::ndmpd::fence;

constexpr const char kIntermediateTag[] = "CVds/intermed arch buf";
constexpr uint32_t kRecord = 512;

// Copies the ring header out of the area byte by byte, so its place in the area need not be
// aligned. The copy is a snapshot: get can move on in the reader right after.
ndmpd_ring history_ring(ndmpd_area *a)
{
    ndmpd_ring r{};
    std::memcpy(&r, a + NDMPD_SA_HISTORY_RING, sizeof r);
    return r;
}

// put moves only in close_block, so every call between start_block and close_block gives the same
// block.
unsigned char *open_block(ndmpd_area *a)
{
    ndmpd_ring r = history_ring(a);
    return kd::ndmpd::slot(a, r, r.put);
}

// The first four bytes of a block count its text plus the closing null: 1 is an empty block, 4 a
// block holding three characters.
uint32_t used_of(const unsigned char *block)
{
    uint32_t used;
    std::memcpy(&used, block, 4);
    return used;
}

// Hands the open block to the reader by moving put on one slot, wrapping at count: with 8 slots,
// put 7 becomes 0. The first fence keeps text and length ahead of the index, so a reader that sees
// the new put finds the block complete. Only the put byte is stored, which leaves the reader's get
// alone.
void close_block(ndmpd_svc_context *cxt)
{
    ndmpd_ring r = history_ring(cxt->area);
    fence();
    cxt->area[NDMPD_SA_HISTORY_RING + offsetof(ndmpd_ring, put)] =
        static_cast<uint8_t>((r.put + 1) % r.count);
    fence();
    kd::ndmpd::wake_session_loop();
    cxt->history_open = 0;
    int err = 0;
    ndmpdsvcpwpost(&cxt->pw, cxt->area, NDMPD_AREA_SERVICE, &err);
}

// Starts a block in the next free slot. False when the session is gone.
bool start_block(ndmpd_svc_context *cxt)
{
    for (;;) {
        ndmpd_ring r{};
        int err = 0;
        if (!ndmpdRingCheck(cxt->area, NDMPD_SA_HISTORY_RING, &r, &err)) return false;
        // One slot stays unused, because put equal to get has to mean an empty ring. With 4 slots,
        // put 3 and get 0, (3 + 1) % 4 is 0, so the ring is full with three blocks in it.
        if ((r.put + 1) % r.count != r.get) break;
        // A timeout only sends the loop round to read the ring again; any other wait error gives
        // up.
        if (!ndmpdsvcpwwait(&cxt->pw, cxt->session_pid, cxt->area, NDMPD_AREA_SERVICE, &err) &&
            err != PW_ERR_TIMED_OUT)
            return false;
    }
    unsigned char *block = open_block(cxt->area);
    std::memset(block, 0, history_ring(cxt->area).slot_size);
    uint32_t used = 1;
    std::memcpy(block, &used, 4);
    cxt->history_open = 1;
    return true;
}

// The new text starts on the old closing null. In an empty block three bytes go to offsets 4 to 6,
// the null to 7 and used becomes 4; the next text starts at 7. The caller must have checked that n
// bytes fit.
void append(unsigned char *block, const char *text, size_t n)
{
    uint32_t used = used_of(block);
    std::memcpy(block + 4 + used - 1, text, n);
    block[4 + used - 1 + n] = 0;
    used += static_cast<uint32_t>(n);
    std::memcpy(block, &used, 4);
}

void progress()
{
    kd::ndmpd::ServiceGlobals &g = kd::ndmpd::service_globals();
    // An interval of zero or less turns the progress posts off.
    if (g.progress_interval <= 0) return;
    long now = static_cast<long>(std::time(nullptr));
    // With an interval of 10 and a post at second 100, next_progress is 110 and the next post
    // comes at 111 at the earliest.
    if (now <= g.next_progress) return;
    g.next_progress = now + g.progress_interval;
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || cxt->data == nullptr) return;
    unsigned char stats[NDMPD_STATS_V2_SIZE] = {};
    kd::ndmpd::stats_record(stats, false);
    SvcndmpdPostStats(stats);
}

} // namespace

namespace kd::ndmpd
{

// Lays out the record in host byte order: the engine's counters first, two ints right behind them,
// bytes written at 112 and bytes read at 120. The record is zeroed first, so a part that has no
// source, such as the counters without a fill function, reads as zero.
void stats_record(unsigned char out[NDMPD_STATS_V2_SIZE], bool take_counts)
{
    const ServiceGlobals &g = service_globals();
    std::memset(out, 0, NDMPD_STATS_V2_SIZE);
    if (g.backup_stats != nullptr) {
        uint64_t counters[NDMPD_BACKUP_COUNTERS] = {};
        g.backup_stats(counters);
        std::memcpy(out, counters, sizeof counters);
    }
    if (take_counts) {
        int counts[2] = {0, 0};
        cvterm_ctrs(&counts[0], &counts[1], 1);
        std::memcpy(out + NDMPD_BACKUP_COUNTERS * 8, counts, sizeof counts);
    }
    std::memcpy(out + 112, &g.total_written, 8);
    std::memcpy(out + 120, &g.total_read, 8);
}

} // namespace kd::ndmpd

extern "C" {

// Gathers index text in the open history block and sends the block when the next record no longer
// fits; a null text sends what has been gathered. 0 means there is no context or no history ring.
// A failed write still returns 1 and is told through ndmpdSvcExit.
int SvcndmpdIndexSink(const char *text)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_HISTORY_RING) == 0)
        return 0;
    if (text == nullptr) {
        // A block with nothing but its closing null is not sent; it stays open for later text.
        if (cxt->history_open && used_of(open_block(cxt->area)) > 1) close_block(cxt);
        return 1;
    }
    const ndmpd_ring hr = history_ring(cxt->area);
    const size_t room = hr.slot_size - hr.slot_header - 4;
    size_t left = std::strlen(text);
    while (left > 0) {
        if (!cxt->history_open && !start_block(cxt)) {
            tio__printf(7, "SvcndmpdIndexSink: couldn't get a buffer to write into\n");
            ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
            return 1;
        }
        unsigned char *block = open_block(cxt->area);
        size_t free_bytes = room - used_of(block);
        // Text that fits leaves the block open, so many small calls share one block and the
        // session is not woken for each.
        if (free_bytes >= left) {
            append(block, text, left);
            return 1;
        }
        // Whole records only: up to the last newline that fits.
        size_t cut = 0;
        // The search runs backwards from the free space. With 10 bytes free and a 14-byte text
        // whose only newline is its fifth byte, cut is 5: five bytes go out and nine wait for the
        // next block.
        if (free_bytes > 1)
            for (size_t i = free_bytes; i > 1; --i)
                if (text[i - 1] == '\n') {
                    cut = i;
                    break;
                }
        if (cut > 0) {
            append(block, text, cut);
            close_block(cxt);
            text += cut;
            left -= cut;
            continue;
        }
        // No cut in an empty block means that the record fits no block at all. In a block already
        // holding text it only means that the block is full, so it is sent and the record tried
        // again in a fresh one. This is what ends the loop.
        if (used_of(block) == 1) {
            tio__printf(7, "index record size %d is greater than shmem blksize %d\n",
                        static_cast<int>(left), static_cast<int>(free_bytes));
            ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
            return 1;
        }
        close_block(cxt);
    }
    return 1;
}

// Without a check function the answer is 1; 0 also stands for a missing data context.
int SvcndmpdShmCheck(void)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || cxt->data == nullptr) return 0;
    return cxt->data->shm_check != nullptr ? cxt->data->shm_check() : 1;
}

// The intermediate buffer is made on the first request and kept in the context until SvcTermCxt
// frees it, so callers must not free it.
unsigned char *SvcndmpdGetBuf(int intermediate)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || cxt->data == nullptr) return nullptr;
    ndmpd_data_record *d = cxt->data;
    if (intermediate) {
        if (cxt->intermediate == nullptr) {
            cxt->intermediate = static_cast<unsigned char *>(
                mm__malloc(kIntermediateTag, static_cast<int>(d->block_size)));
            if (cxt->intermediate != nullptr)
                tio__printf(3, "ndmpdgetbuf:    intermediate buffer allocated\n");
        }
        return cxt->intermediate;
    }
    ndmpd_area *a = cxt->area;
    // Blocks come from shared memory only with the data path on and no QMT session; otherwise the
    // same private buffer is handed out each time.
    if (a[NDMPD_SA_SHM_DATA_PATH] == 0 || a[NDMPD_SA_QMT_SESSION] != 0) return d->data_buffer;
    return kd::ndmpd::data_shm_get_buf(cxt);
}

// Passes one archive block between engine and data service, then sets the engine's pointers for
// the next. On a backup the block at *current is written out, on a restore it is filled. On 0 the
// engine must stop, as the pointers may not have been moved.
int SvcndmpdNextBlock(unsigned char **current, uint32_t size, unsigned char **start,
                      unsigned char **end)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || cxt->data == nullptr) return 0;
    ndmpd_data_record *d = cxt->data;
    ndmpd_area *a = cxt->area;
    kd::ndmpd::ServiceGlobals &g = kd::ndmpd::service_globals();
    // The block size is counted in 512-byte records: 20 records per block make 10240 bytes.
    const uint32_t block = d->records_per_block * kRecord;
    // An engine that has left moves no more blocks.
    if (ndmpdDataEngineExitStatus() != 0) return 0;
    if (d->restore_mode == 0) {
        if (size != block) {
            tio__printf(7, "archive block size %d does not match data service block size of %d\n",
                        static_cast<int>(size), static_cast<int>(block));
            ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
            return 0;
        }
        if (d->block_write == nullptr || !d->block_write(*current, size)) {
            ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
            return 0;
        }
        // The next buffer is fetched only after the write has taken the old one. In a QMT session
        // the caller's pointers stay as they are.
        if (a[NDMPD_SA_QMT_SESSION] == 0) {
            unsigned char *next = SvcndmpdGetBuf(0);
            if (next == nullptr) return 0;
            *current = next;
            *start = next;
            *end = next + block;
        }
        if (a[NDMPD_SA_QMT_SESSION] != 0 && a[NDMPD_SA_SHM_DATA_PATH] != 0)
            d->bytes_processed += size;
        g.total_written += size;
    } else {
        *start = *current;
        *end = *current + block;
        if (d->block_read == nullptr || !d->block_read(*current, size)) {
            // The message names the entry last given to SvcndmpdSetEntry; with none set, the
            // service ends without it.
            if (!g.entry.empty())
                SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 0,
                            "restore of %s stopped: its data could not be read\n", g.entry.c_str());
            ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
            return 0;
        }
        // On this path the engine goes on with the buffer fetched after the read, not the one it
        // passed in.
        if (a[NDMPD_SA_SHM_DATA_PATH] != 0 && a[NDMPD_SA_QMT_SESSION] == 0) {
            unsigned char *next = SvcndmpdGetBuf(0);
            if (next == nullptr) return 0;
            *current = next;
            *start = next;
            *end = next + block;
        }
        if (a[NDMPD_SA_QMT_SESSION] != 0 && a[NDMPD_SA_SHM_DATA_PATH] != 0)
            d->bytes_processed += size;
        g.total_read += size;
    }
    progress();
    return 1;
}

void SvcndmpdSetEntry(const char *name)
{
    kd::ndmpd::service_globals().entry = name != nullptr ? name : "";
}

// The count is widened before it is multiplied, so 8388608 records give 4294967296 bytes and do
// not wrap to 0 in 32 bits.
int SvcndmpdCountRecords(uint32_t count)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr || cxt->data == nullptr) return 0;
    cxt->data->record_bytes += uint64_t{count} * kRecord;
    return 1;
}

uint64_t SvcndmpdGetByteCount(void)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    return cxt != nullptr && cxt->data != nullptr ? cxt->data->record_bytes : 0;
}

// stats_record calls the function for each record, so it must stay callable until it is replaced;
// null takes it out.
void ndmpdSetBackupStatistics(ndmpd_backup_stats_fn fill)
{
    kd::ndmpd::service_globals().backup_stats = fill;
}

// Clearing next_progress lets the next block post at once instead of waiting out the old interval.
void ndmpdSvcSetProgressInterval(int seconds)
{
    kd::ndmpd::service_globals().progress_interval = seconds;
    kd::ndmpd::service_globals().next_progress = 0;
}

} // extern "C"
