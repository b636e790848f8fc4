// The mover's data transfer: the data connection into whole tape records
// (backup), tape records out to the data connection within the window
// (restore), the seek over records, the tape record I/O and the pause for a
// tape change.
#include <cerrno>
#include <cstring>

#include "core/devices/devices.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"

namespace
{

using kd::ndmpd::mover_state;
using kd::ndmpd::request_pending;
using kd::ndmpd::set_mover_state;
using kd::ndmpd::tape_of;

// An interrupted call is repeated on the spot by the read and write loops below. The other two
// codes go through would_block and end the event until the socket is ready again.
constexpr int kInterrupted = 10004, kWouldBlock = 10035, kAgain = 11;
// Records one read event takes at most before pending requests are served.
constexpr int kRecordsPerEvent = 64;
constexpr uint64_t kUnbounded = ~uint64_t{0};

// The text lands in one buffer per thread and holds until the same thread's next call, so two
// calls in one argument list would both show the same text.
const char *text_of(int code)
{
    static thread_local char buf[256];
    return er__text(code, buf, sizeof buf);
}

// True when the socket merely has nothing to give or no room to take. The callers then return with
// fill, r_index and position untouched, and the next event carries on from there.
bool would_block(int sock_err)
{
    return sock_err == kWouldBlock || sock_err == kAgain;
}

// The local half of a pause: the reason, the state, then the timers. Telling the DMA is left to
// the caller, which posts afterwards, so a request sent in reaction to the post finds the mover
// already paused.
void pause(ndmpd_svc_context *cxt, uint32_t reason)
{
    cxt->mover->pause_reason = reason;
    set_mover_state(cxt, NDMPD_MOVER_PAUSED);
    kd::ndmpd::mover_timers(NDMPD_MOVER_PAUSED);
}

// The end of the window (all ones for an unbounded one).
uint64_t window_end(const ndmpd_mover_record *m)
{
    // Adding would wrap here: an offset of 1000 plus all ones gives 999, and a seek to 1000 would
    // count as past the window.
    if (m->window_length == kUnbounded) return kUnbounded;
    return m->window_offset + m->window_length;
}

// A media error needs both signs, NDMP_IO_ERR from the tape call and WST_ERR_UNRECOVERABLE as the
// code; with one alone it is the general tape error. halt_for turns the difference into the halt
// reason.
int media_or_other(uint32_t error, int code)
{
    return error == NDMP_IO_ERR && code == WST_ERR_UNRECOVERABLE ? NDMPD_TAPE_IO_MEDIA_ERROR
                                                                 : NDMPD_TAPE_IO_ERROR;
}

// The halt of a failed record transfer.
void halt_for(ndmpd_svc_context *cxt, int result, bool writing)
{
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    // A failed tape change is an abort, not a tape fault: changeTape gives up when the mover isn't
    // active, the pause can't be posted, the session is ending or the mover leaves the paused
    // state for anything but active.
    if (result == NDMPD_TAPE_IO_CHANGE_FAILED) {
        tio__printf(1, writing ? "svc_movertapewrite:    tapeWrite wrote 0 bytes causing mover "
                                 "halt (aborted)\n"
                               : "svc_movertaperead:    tapeRead read 0 bytes causing mover "
                                 "abort\n");
        svc_movererror(cxt, NDMPD_HALT_ABORTED);
        return;
    }
    if (writing) SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 0, "tape write failed due to media error\n");
    // The media halt goes to sessions of protocol version 4 and later; older ones get the internal
    // error for the same failure.
    svc_movererror(cxt, result == NDMPD_TAPE_IO_MEDIA_ERROR && version >= 4
                            ? NDMPD_HALT_MEDIA_ERROR
                            : NDMPD_HALT_INTERNAL_ERROR);
}

} // namespace

namespace kd::ndmpd
{

// The flush has to come before the halt: it can meet the end of the tape, and changeTape refuses
// to wait for a new one unless the mover is still active. The halt follows with the caller's
// reason even when the flush fails; the counters then stay as they were.
void flush_and_halt(ndmpd_svc_context *cxt, uint32_t reason)
{
    ndmpd_mover_record *m = cxt->mover;
    const int flushed = tapeFlush(cxt);
    if (flushed > 0) {
        // The padding counts as moved: with records of 10240 bytes and 300 bytes left over, a full
        // write adds 10240.
        m->bytes_moved += static_cast<uint64_t>(flushed);
        ++m->record_num;
        tio__printf(1, "dataRead:    flush %6d bytes to tape\n", flushed);
    }
    svc_movererror(cxt, reason);
}

// Bytes already read for the next record stay in buf with fill set, so the transfer can go on from
// them. The read watch comes off so that no more data is picked up during the pause. If the post
// fails, the DMA would not know that it has to act, so the mover halts instead.
void pause_end_of_window(ndmpd_svc_context *cxt, const char *who)
{
    pause(cxt, NDMPD_PAUSE_EOW);
    remove_data_handler(cxt, NDMPD_SELECT_READ);
    tio__printf(1, "%s:    mover pause -- end of window\n", who);
    if (!post_paused(cxt, NDMPD_PAUSE_EOW, 0)) {
        tio__printf(7, "%s:    error sending notify_mover_paused post\n", who);
        svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        return;
    }
    if (svc_version(cxt) >= 4) cxt->mover->window_reset_needed = 1;
}

} // namespace kd::ndmpd

extern "C" {

// The target and the length are kept in the mover's record, not passed on. mover_seek_int takes
// its target from there, so it can be run again after a pause, once the window has moved.
int svc_moverseek(ndmpd_svc_context *cxt, uint64_t offset, uint64_t length)
{
    ndmpd_mover_record *m = cxt->mover;
    m->seek_position = offset;
    m->bytes_left_to_read = length;
    tio__printf(1, "svc_moverseek:    offset %llu, length %llu\n",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    return mover_seek_int(cxt, 0);
}

// Moves to the record that holds seek_position: 0 when in place, 1 when paused because the target
// lies outside the window, -1 on failure. With answering set, the paused case replies to the
// request here, ahead of the post, so that the answer goes out before the notification. On the
// other paths no reply is sent here.
int mover_seek_int(ndmpd_svc_context *cxt, int answering)
{
    ndmpd_mover_record *m = cxt->mover;
    const uint64_t seek = m->seek_position;
    if (seek < m->window_offset || seek >= window_end(m)) {
        pause(cxt, NDMPD_PAUSE_SEEK);
        tio__printf(1, "mover_seek_int:    mover pause seek -- outside window\n");
        if (answering) kd::ndmpd::mover_answer(cxt, NDMP_NO_ERR);
        if (!kd::ndmpd::post_paused(cxt, NDMPD_PAUSE_SEEK, seek)) {
            tio__printf(7, "mover_seek_int: error sending notify_mover_paused post\n");
            return -1;
        }
        if (kd::ndmpd::svc_version(cxt) >= 4) m->window_reset_needed = 1;
        return 1;
    }
    const uint64_t rs = m->record_size;
    // start is the beginning of the record that holds position; end is where the tape stands, one
    // record further if that record is already in the buffer. With records of 1000 bytes, position
    // 2500 and a filled buffer, start is 2000 and end is 3000.
    const uint64_t start = m->position - m->position % rs;
    uint64_t end = m->fill > 0 ? start + rs : start;
    // The target is still in the buffer, so the tape stays put: in that example a seek to 2300
    // gives r_index 300.
    if (start <= seek && seek < start + m->fill) {
        m->position = seek;
        m->r_index = static_cast<uint32_t>(seek - start);
        return 0;
    }
    uint32_t n = 0, op = NDMPD_MTIO_FSR;
    // Forward, whole records are skipped and the one with the target is left to be read: from end
    // 3000 to 5200, n is 2 and end becomes 5000. A target in the very next record, such as 3400,
    // needs no tape command.
    if (seek >= end) {
        if (seek >= end + rs) {
            n = static_cast<uint32_t>((seek - end) / rs);
            end += n * rs;
        }
    } else {
        // Backward, the count is rounded up so that the tape lands at or before the target: from
        // 3000 to 1200, (1800 + 999) / 1000 gives 2 and end becomes 1000.
        n = static_cast<uint32_t>((end - seek + rs - 1) / rs);
        end -= n * rs;
        op = NDMPD_MTIO_BSR;
    }
    if (n > 0) {
        uint32_t resid = 0;
        uint32_t error = tape_op_int(tape_of(cxt->area), op, n, &resid);
        const char *way = op == NDMPD_MTIO_FSR ? "forward" : "backward";
        if (error == NDMP_NO_ERR) {
            // resid is the part that was not skipped; capping it at n keeps the unsigned
            // difference from wrapping.
            const uint32_t moved = n - (resid <= n ? resid : n);
            m->record_num = op == NDMPD_MTIO_FSR ? m->record_num + moved : m->record_num - moved;
        }
        tio__printf(1, "mover_seek_int:    skip %s %d (0x%X) records, err %d\n", way,
                    static_cast<int>(n), n, static_cast<int>(error));
        // Success with a residue still means that the tape stopped short, so position would no
        // longer match it. record_num has already been corrected by the records that did move.
        if (error == NDMP_NO_ERR && resid != 0) {
            error = NDMP_IO_ERR;
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 0,
                        "mover_seek_int:    The mover found an unexpected file boundary while "
                        "seeking:\n");
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 0,
                        "                 tried to space %s %d tape blocks, residue was %d.\n", way,
                        static_cast<int>(n), static_cast<int>(resid));
        }
        if (error != NDMP_NO_ERR) return -1;
    }
    // position becomes the record's start, not the target. svc_moverwritestart later reads the
    // record and steps on to seek_position, which it does only because the buffer is marked empty
    // here.
    m->position = end;
    m->r_index = 0;
    m->fill = 0;
    return 0;
}

// Writes one record and gives the bytes written or an error code. At the end of the tape it blocks
// in changeTape and then writes the same buffer again, so buf must stay untouched for the whole
// call. The callers take zero or less as failure, so the NDMPD_TAPE_IO codes must never be
// positive.
int tapeWrite(ndmpd_svc_context *cxt, const unsigned char *buf, uint32_t length)
{
    ndmpd_mover_record *m = cxt->mover;
    // Reported as fully written, so the callers' counters go on as if the tape had taken the
    // record.
    if (m->discard_writes) {
        tio__printf(0, "tapeWrite:    ignored write of %d bytes\n", static_cast<int>(length));
        return static_cast<int>(length);
    }
    for (;;) {
        ndmpd_tape_record *tape = tape_of(cxt->area);
        uint32_t count = 0;
        int code = 0;
        uint32_t error = tape_write_int(tape, buf, length, &count, &code);
        // The record isn't done until the finish step succeeds; its error, end of tape included,
        // takes the same path as the write's own.
        if (error == NDMP_NO_ERR) error = tape_write_finish_int(tape, 0, &code);
        if (error == NDMPD_EOM_ERR) {
            tio__printf(3, "tapeWrite:    EOM reached\n");
            if (changeTape(cxt) != 0) return NDMPD_TAPE_IO_CHANGE_FAILED;
            continue;
        }
        if (error != NDMP_NO_ERR) {
            // The halt that follows names a media error whatever the cause;
            // a reason the device gave (a full disk under a virtual tape)
            // goes to the client first.
            if (code != 0 && code != WST_ERR_CHECK_CONDITION)
                SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 0, "tape write failed - %s\n", text_of(code));
            return media_or_other(error, code);
        }
        return static_cast<int>(count);
    }
}

// Writes the unfinished record at the end of the data, padded with zeros so that the tape gets a
// whole record. 0 means there was nothing to write and -1 that the write failed, in which case
// fill is kept.
int tapeFlush(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (m->fill == 0 || m->buf == nullptr) return 0;
    std::memset(m->buf + m->fill, 0, m->record_size - m->fill);
    const int n = tapeWrite(cxt, m->buf, m->record_size);
    if (n <= 0) return -1;
    m->fill = 0;
    return n;
}

// Reads one record and gives its length. A file mark is handled like the end of the tape: wait for
// the DMA, then read again into the same buffer. record_num is raised here for reads, while for
// writes the callers of tapeWrite raise it.
int tapeRead(ndmpd_svc_context *cxt, unsigned char *buf)
{
    ndmpd_mover_record *m = cxt->mover;
    for (;;) {
        ndmpd_tape_record *tape = tape_of(cxt->area);
        uint32_t count = 0;
        int code = 0;
        const uint32_t error = tape_read_int(tape, buf, m->record_size, &count, &code);
        tio__printf(0, "tapeRead:    read %7d bytes, error %d\n", static_cast<int>(count),
                    static_cast<int>(error));
        if (error == NDMP_NO_ERR) {
            ++m->record_num;
            ++tape->record_count;
            return static_cast<int>(count);
        }
        if (error != NDMPD_EOM_ERR && error != NDMPD_EOF_ERR) return media_or_other(error, code);
        tio__printf(3, "tapeRead:    EOM or EOF reached\n");
        if (changeTape(cxt) != 0) return NDMPD_TAPE_IO_CHANGE_FAILED;
    }
}

// Pauses the mover and stays here until it is active again: 0 to go on, -1 to give up. Requests
// are served from inside this call, so the window, the state and other fields of the mover may
// have changed when it returns.
int changeTape(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (mover_state(cxt) != NDMPD_MOVER_ACTIVE) return -1;
    // In NDMPD_MOVER_MODE_READ the mover reads the data connection and writes the tape, so the
    // tape ran out; otherwise it was reading the tape.
    const uint32_t reason = m->mode == NDMPD_MOVER_MODE_READ ? NDMPD_PAUSE_EOM : NDMPD_PAUSE_EOF;
    pause(cxt, reason);
    if (!kd::ndmpd::post_paused(cxt, reason, 0)) {
        tio__printf(7, "changeTape:    error sending notify_mover_paused post\n");
        return -1;
    }
    if (kd::ndmpd::svc_version(cxt) >= 4) m->window_reset_needed = 1;
    for (;;) {
        // Requests only: the data socket's events wait for the new tape.
        ndmpdsvc_run(cxt, nullptr);
        // Tested ahead of the state, because a session that is ending may leave the mover paused
        // for good.
        if (*kd::ndmpd::byte_at(cxt->area, NDMPD_SA_TERMINATE) != 0) {
            tio__printf(1, "changeTape:    exiting because svc_end is set to 1\n");
            return -1;
        }
        const uint32_t state = mover_state(cxt);
        if (state == NDMPD_MOVER_ACTIVE) {
            // The count belongs to one tape, so the new one starts from zero.
            tape_of(cxt->area)->record_count = 0;
            return 0;
        }
        // While still paused, the loop waits for another request. A state that is neither active
        // nor paused means that this transfer is over.
        if (state != NDMPD_MOVER_PAUSED) {
            tio__printf(1, "changeTape:    exiting because mover state is invalid - %d\n",
                        static_cast<int>(state));
            return -1;
        }
    }
}

// The buffer must hold a full record: record_size bytes are written whatever fill says. A result
// of 0 means that the mover has already been halted, so the caller just returns.
int svc_movertapewrite(ndmpd_svc_context *cxt, unsigned char *buf)
{
    ndmpd_mover_record *m = cxt->mover;
    const int n = tapeWrite(cxt, buf, m->record_size);
    if (n <= 0) {
        halt_for(cxt, n, true);
        return 0;
    }
    m->fill = 0;
    m->bytes_moved += static_cast<uint64_t>(n);
    ++m->record_num;
    return 1;
}

// Refills the buffer from the tape. fill becomes the length really read, so a short record is sent
// on without stale bytes behind it. An empty read counts as a failure, and as with writing, 0
// means that the mover is halted.
int svc_movertaperead(ndmpd_svc_context *cxt, unsigned char *buf)
{
    ndmpd_mover_record *m = cxt->mover;
    const int n = tapeRead(cxt, buf);
    if (n <= 0) {
        halt_for(cxt, n, false);
        tio__printf(3, "svc_movertaperead:    bytes moved %llu\n",
                    static_cast<unsigned long long>(m->bytes_moved));
        return 0;
    }
    m->fill = static_cast<uint32_t>(n);
    m->bytes_moved += static_cast<uint64_t>(n);
    return 1;
}

// A partly filled record stays in buf from one read event to the next. The resume flag serves a
// single call and is dropped after the first record written; it lets the call start with a buffer
// kept over a pause.
void dataRead(void *cookie, int, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    ndmpd_mover_record *m = cxt->mover;
    bool resume = m->resume != 0;
    m->resume = 0;
    // The first bytes of a plain connection: its own thread reads on.
    if (!resume && m->buf != nullptr && m->data_sock >= 0 && m->fill == 0 &&
        kd::ndmpd::reader_start(cxt))
        return;
    for (int records = 0;; ++records) {
        if (m->buf == nullptr || m->data_sock < 0) return;
        // Noted before the read, since the window check below asks whether these bytes are the
        // first of a new record.
        const bool into_empty = m->fill == 0;
        if (m->fill < m->record_size) {
            int count = 0, sock_err = 0, err = 0;
            int ok;
            do {
                // Asks for no more than the room left in the record, so fill can't pass
                // record_size. A buffer that is already full skips the read.
                ok = zn__readwrap(static_cast<zn_cxt *>(m->ssl), m->buf + m->fill,
                                  static_cast<int>(m->record_size - m->fill), 0, &count, &sock_err,
                                  &err);
            } while (!ok && sock_err == kInterrupted);
            tio__printf(0, "dataRead:    read %7d raw bytes over TCP\n", ok ? count : 0);
            const bool rds_closed = *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_RDS_CLOSED) != 0;
            // Zero bytes otherwise mean that the peer has closed; on a resumed call they end the
            // event without a halt.
            if (ok && count == 0 && resume) return;
            // Nothing to read just now, so the partial record waits. With NDMPD_SA_RDS_CLOSED set,
            // the same code counts as the close instead, and the tail is flushed.
            if (!ok && err != ZN_ERR_READ_EOF && !rds_closed && would_block(sock_err)) return;
            if (!ok || count == 0) {
                if (ok || err == ZN_ERR_READ_EOF || rds_closed) {
                    tio__printf(1, "dataRead:    halt connect closed\n");
                    kd::ndmpd::flush_and_halt(cxt, NDMPD_HALT_CONNECT_CLOSED);
                } else {
                    tio__printf(7, "dataRead:    mover data read failed - %s\n", text_of(err));
                    kd::ndmpd::flush_and_halt(cxt, NDMPD_HALT_INTERNAL_ERROR);
                }
                // Set last, since the flush and the halt make calls of their own that may change
                // errno.
                errno = sock_err;
                return;
            }
            m->fill += static_cast<uint32_t>(count);
        }
        // Checked after the read, so the first pause comes when data beyond the window arrives,
        // and a peer that closes exactly at its end gets the halt instead. With window_end_record
        // 10 and record_num 10, the next 300 bytes bring the pause and wait in buf. A
        // window_end_record of zero means no limit.
        if (m->window_end_record != 0 && m->record_num >= m->window_end_record &&
            (resume || into_empty)) {
            kd::ndmpd::pause_end_of_window(cxt, "dataRead");
            return;
        }
        if (m->fill < m->record_size) return;
        if (!svc_movertapewrite(cxt, m->buf)) return;
        resume = false;
        // A peer that always has data must not keep the DMA waiting.
        if (records >= kRecordsPerEvent || request_pending(cxt)) return;
    }
}

// Gets a restore ready to send: 1 to go on, 0 when the mover has paused or halted and the caller
// must leave.
int svc_moverwritestart(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    // The window is used up. The position is stored as the seek target, so that a later
    // mover_seek_int continues from this very byte.
    if (m->position >= window_end(m)) {
        pause(cxt, NDMPD_PAUSE_SEEK);
        m->seek_position = m->position;
        kd::ndmpd::remove_data_handler(cxt, NDMPD_SELECT_WRITE);
        tio__printf(1, "svc_moverwritestart:    remove bulk data file handler -- about to pause\n");
        if (!kd::ndmpd::post_paused(cxt, NDMPD_PAUSE_SEEK, m->position)) {
            tio__printf(7, "svc_moverwritestart:    error sending notify_mover_paused post\n");
            svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
            return 0;
        }
        if (kd::ndmpd::svc_version(cxt) >= 4) m->window_reset_needed = 1;
        return 0;
    }
    if (m->fill == 0) {
        if (!svc_movertaperead(cxt, m->buf)) return 0;
        // This is the rest of a seek: position is the record's start and the target lies further
        // on. With position 5000, target 5200 and 1000 bytes read, r_index becomes 200 and
        // position 5200. The cap keeps r_index from passing fill.
        if (m->seek_position > m->position) {
            const uint64_t skip = m->seek_position - m->position;
            m->r_index = skip < m->fill ? static_cast<uint32_t>(skip) : m->fill;
            m->position = m->seek_position;
        }
    }
    return 1;
}

// Books what the socket took. count must not exceed bytes_left_to_read, which would wrap;
// dataWrite's limits see to that. An emptied buffer gets fill 0, which makes the next
// svc_moverwritestart read another record.
void svc_moverwriteend(ndmpd_svc_context *cxt, uint32_t count)
{
    ndmpd_mover_record *m = cxt->mover;
    m->r_index += count;
    m->position += count;
    m->bytes_left_to_read -= count;
    if (m->r_index >= m->fill) {
        m->r_index = m->fill = 0;
        tio__printf(0, "svc_moverwriteend:    exhausted buffer\n");
    }
    // Without this, a socket that stays writable could go on calling dataWrite with nothing left
    // to send.
    if (m->bytes_left_to_read == 0) {
        kd::ndmpd::remove_data_handler(cxt, NDMPD_SELECT_WRITE);
        tio__printf(1, "svc_moverwriteend:    remove bulk data file handler -- finished mover "
                       "read\n");
    }
}

void dataWrite(void *cookie, int, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    ndmpd_mover_record *m = cxt->mover;
    if (m->buf == nullptr || m->data_sock < 0) return;
    if (!svc_moverwritestart(cxt)) return;
    // The smallest of four limits is sent: the length still wanted, the window, the data in the
    // buffer and the maximum for one send. With 10000 bytes wanted, position 7600, a window ending
    // at 8000 and 500 bytes buffered, at most 400 go out. Worked out after svc_moverwritestart,
    // which may change position and r_index.
    uint64_t len = m->bytes_left_to_read;
    const uint64_t end = window_end(m);
    if (end - m->position < len) len = end - m->position;
    if (len > m->fill - m->r_index) len = m->fill - m->r_index;
    if (len > NDMPD_MOVER_MAX_SEND) len = NDMPD_MOVER_MAX_SEND;
    int count = 0, sock_err = 0, err = 0, ok;
    do {
        ok = zn__writewrap(static_cast<zn_cxt *>(m->ssl), m->buf + m->r_index,
                           static_cast<int>(len), &count, &sock_err, &err);
    } while (!ok && sock_err == kInterrupted);
    if (!ok) {
        // Nothing has been booked, so the next write event offers the same bytes again.
        if (would_block(sock_err)) return;
        tio__printf(7, "dataWrite:    mover data write failed - %s\n", text_of(err));
        tio__printf(7, "mover.buf = 0x%lX, mover.rIndex = %d, len = %d\n",
                    reinterpret_cast<unsigned long>(m->buf), static_cast<int>(m->r_index),
                    static_cast<int>(len));
        svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
        return;
    }
    // The socket may take less than len; r_index and position move by what it took, and the rest
    // goes out with a later event.
    svc_moverwriteend(cxt, static_cast<uint32_t>(count));
}

// Watches the incoming side while the mover sends. Whatever arrives is read and dropped until the
// socket has no more, so that the peer's close comes to light even when nothing is being written.
void check_socket_closure(void *cookie, int, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    ndmpd_mover_record *m = cxt->mover;
    for (;;) {
        if (m->data_sock < 0) return;
        unsigned char drop[1000];
        int count = 0, sock_err = 0, err = 0;
        const int ok = zn__readwrap(static_cast<zn_cxt *>(m->ssl), drop, sizeof drop, 0, &count,
                                    &sock_err, &err);
        if (ok && count > 0) continue;
        if (!ok && sock_err == kInterrupted) continue;
        // Drained but still open, so the watch stays for the next event.
        if (!ok && err != ZN_ERR_READ_EOF && would_block(sock_err)) return;
        if (ok || err == ZN_ERR_READ_EOF) {
            tio__printf(1, "check_socket_closure:    halt connect closed\n");
            svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
        } else {
            tio__printf(7, "check_socket_closure:    read failed - %s\n", text_of(err));
            svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        }
        return;
    }
}

} // extern "C"
