/* The four command paths: SCSI pass-through through the driver kd, plain
 * files, the phantom provider and the virtual provider. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "driver/kd/kd.h"

namespace kd::wst
{

namespace
{

// SCSI status bytes.
constexpr int kCheckCondition = 0x02, kBusy = 0x08, kReservationConflict = 0x18;

// Request statuses (bits 0-5 of the driver's request status).
constexpr int RS_TIMEOUT = 9, RS_COMMAND_TIMEOUT = 11;

// Turns the driver's request status, already cut to six bits, into a layer code. 0 means that the
// status names no error of its own, so do_nt_cmd goes on to its later tests. Statuses 9 and 11
// also give 0 here, because do_nt_cmd reports those time-outs itself.
int request_code(int rs)
{
    switch (rs) {
    case 5:
        return WST_ERR_BUSY;
    case 6: case 7: case 21: case 22: case 32: case 33: case 34: case 35:
        return WST_ERR_INTERNAL;
    case 8: case 17:
        return WST_ERR_NOT_PRESENT;
    case 10:
        return WST_ERR_SELECT_TIMEOUT;
    case 13:
        return WST_ERR_MESSAGE_REJECTED;
    case 14:
        return WST_ERR_DEVICE_RESET;
    case 15:
        return WST_ERR_PARITY;
    case 19:
        return WST_ERR_BUS_FREE;
    case 20:
        return WST_ERR_PHASE_SEQUENCE;
    default:
        return 0;
    }
}

// The driver's status codes as the layer's codes; others stay as they are.
int driver_code(uint32_t status)
{
    switch (status) {
    case 0xE001: return WST_ERR_COUNT_TOO_LARGE;
    case 0xE002: return WST_ERR_TOO_MANY_PAGES;
    case 0xE003: return WST_ERR_BAD_ALIGNMENT;
    case 0xE004: return WST_ERR_NO_RESOURCES;
    case 0xE005: case 0xE006: return WST_ERR_NOT_SUPPORTED;
    case 0xE007: return WST_ERR_ILLEGAL_REQUEST;
    case 0xE008: return WST_ERR_MEDIA_CHANGE;
    case 0xE009: return WST_ERR_DEVICE_RESET;
    case 0xE00A: case 0xE00B: return WST_ERR_CHECK_CONDITION;
    case 0xE00C: return WST_ERR_UNEXPECTED_BOT;
    case 0xE00D: case 0xE010: return WST_ERR_END_OF_MEDIA;
    // These two statuses are nonzero in the driver but end as success: the code stays 0, so the
    // short-transfer test in do_nt_cmd still runs for them.
    case 0xE00E: case 0xE01B: return 0;
    case 0xE00F: return WST_ERR_SELECT_TIMEOUT;
    case 0xE011: case 0xE014: return WST_ERR_NOT_READY;
    case 0xE012: return WST_ERR_IO;
    case 0xE013: return WST_ERR_INCOMPATIBLE_MEDIA;
    case 0xE015: return WST_ERR_WRITE_PROTECTED;
    case 0xE016: return WST_ERR_UNRECOVERABLE;
    case 0xE017: case 0xE01A: return WST_ERR_NOT_PRESENT;
    case 0xE018: return WST_ERR_NOT_BLOCK_MULTIPLE;
    case 0xE019: return WST_ERR_TIMED_OUT;
    case 0xE01C: return WST_ERR_BUSY;
    default: return static_cast<int>(status);
    }
}

// Commands that move tape data or the position relative to where it is:
// sending one again after a time-out could do it twice.
bool not_resendable(int opcode)
{
    // In the SCSI tape command set these are READ(6), WRITE(6), WRITE FILEMARKS and SPACE. For
    // them do_nt_cmd leaves its loop after the first time-out and reports it.
    return opcode == 0x08 || opcode == 0x0A || opcode == 0x10 || opcode == 0x11;
}

[[gnu::hot]] bool suppressed(const Record *r)
{
    // The executors ask this only after wst__setup_parms has run and then return success without
    // reaching the device. A record without a row is not suppressed.
    return (r->d & D_NO_TRANSFERS) && r->row != nullptr && (r->row->flags & ROW_DATA);
}

} // namespace

// Returns 1 with the handle stored in the record, or 0 with the reason in *err. The record is left
// alone on failure.
int open_kd(Record *r, const char *name, int flags, int *err)
{
    // The driver's link name is the leaf of the device path.
    const char *leaf = name;
    // Both slash styles count as separators, so "/dev/nst0" gives the leaf "nst0" and the path
    // "//./nst0". A name without a separator is used whole.
    for (const char *p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') leaf = p + 1;
    std::string path = std::string("//./") + leaf;
    int handle = -1;
    int access = (flags & 3) == 0 ? O_RDONLY : O_RDWR;
    // Read-write is tried first even for a caller that asked for read-only. The second, read-only
    // open happens only for such a caller and only after EACCES; other errors end the attempt at
    // once.
    if (!kd__open(path.c_str(), O_RDWR, &handle, err) &&
        !(access == O_RDONLY && *err == ER_SYSTEM_BASE + EACCES &&
          kd__open(path.c_str(), O_RDONLY, &handle, err))) {
        // *err comes from the last open tried. Only a refusal of access gets the layer's own code,
        // other errors reach the caller unchanged.
        if (*err == ER_SYSTEM_BASE + EACCES) *err = WST_ERR_SG_ACCESS;
        return 0;
    }
    r->kd_handle = handle;
    return 1;
}

int kd_xfer_caps(Record *r, int *err)
{
    kd_caps_record caps{};
    caps.size = KD_CAPS_SIZE;
    int returned = 0;
    if (!kd__ioctl(r->kd_handle, KD_IOCTL_XFER_CAPS, nullptr, 0, &caps, sizeof caps, &returned, err))
        return 0;
    r->port = caps.port;
    r->target = caps.target;
    r->lun = caps.lun;
    // The capabilities are the queue's advice, not a limit: the sg node
    // carries larger transfers, and one the kernel cannot carry comes back
    // as count too large when it is tried.
    if (verbose(r))
        trace(r, "open: max xfer len: %d (0x%x), max phys pages: %d, align mask: 0x%x\n",
              int(caps.max_xfer_len), caps.max_xfer_len, int(caps.max_phys_pages), caps.align_mask);
    return 1;
}

// Sends the built command up to three times, then derives one code from several layers of status.
// The result is -1 whenever st->code ends up nonzero, else 0, and the byte counts are found only
// in st.
int do_nt_cmd(Record *r, wst_status *st)
{
    if (wst__setup_parms(r, st) < 0) return -1;
    if (suppressed(r)) return 0;
    // Direction, count and buffer must all be present for a data phase. Otherwise the request goes
    // out with length 0 and address 0.
    bool data = (r->direction == DIR_IN || r->direction == DIR_OUT) && r->count > 0 && r->buf != nullptr;
    kd_exec_record q{};
    int rs = 0, err = 0;
    bool sent = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The record is rebuilt for each attempt because the driver answers in it: data_length
        // goes in as the size asked for and comes back as the size moved. Reusing it would ask for
        // the wrong amount.
        q = kd_exec_record{};
        q.size = KD_EXEC_SIZE;
        std::memcpy(q.cdb, r->cdb, static_cast<size_t>(r->cdb_len));
        q.cdb_len = static_cast<uint8_t>(r->cdb_len);
        q.direction = r->direction == DIR_OUT ? 1 : 0;
        // Long commands (SPACE, ERASE, LOCATE) keep their hours, as far as
        // the record's field holds them.
        q.timeout = static_cast<uint16_t>(std::clamp(r->timeout, 0, 0xFFFF));
        // The sg node addresses the logical unit: byte 1 stays as built.
        q.keep_byte1 = 1;
        q.data_length = data ? static_cast<uint32_t>(r->count) : 0;
        q.data_address = data ? reinterpret_cast<uintptr_t>(r->buf) : 0;
        sent = kd__ioctl(r->kd_handle, KD_IOCTL_EXECUTE, &q, sizeof q, nullptr, 0, nullptr, &err) != 0;
        // Only the low six bits hold the status; 0x89, for example, becomes 9, a time-out.
        rs = q.request_status & 0x3F;
        // A failed call and a check condition are final, and so is anything but a time-out on the
        // next line. Only time-outs can reach another attempt.
        if (!sent || (q.scsi_status & 0x7E) == kCheckCondition) break;
        if (rs != RS_TIMEOUT && rs != RS_COMMAND_TIMEOUT) break;
        // A timed-out REQUEST SENSE counts as done when bit 0 of its first reply byte is set. Both
        // rs and q.status must be cleared, or the tests below would still report the time-out or
        // the driver's status.
        if (r->cdb[0] == 0x03 && r->buf != nullptr && (static_cast<unsigned char *>(r->buf)[0] & 1)) {
            rs = 0;
            q.status = 0;
            break;
        }
        if (not_resendable(r->cdb[0])) break;
    }
    st->code = 0;
    // The order of these tests matters, as several statuses can be set at once. Check condition
    // comes first because its sense says the most; the driver's general status is consulted only
    // when nothing more specific matched.
    if (sent && (q.scsi_status & 0x7E) == kCheckCondition) {
        // The driver kept the sense: a REQUEST SENSE through the same path
        // gets it.
        st->code = WST_ERR_CHECK_CONDITION;
        wst__get_sense_int(r, st, nullptr, 0);
    } else if (sent && request_code(rs) != 0) {
        st->code = request_code(rs);
    } else if (sent && (rs == RS_TIMEOUT || rs == RS_COMMAND_TIMEOUT)) {
        st->code = WST_ERR_TIMED_OUT;
    } else if (sent && long(q.data_length) > r->count && data) {
        // The device moved more than was asked; the difference says by how
        // much, and some callers accept a small overrun.
        st->code = WST_ERR_DMA_OVERRUN;
        // The residual is negative here: 512 bytes asked and 600 moved give -88.
        st->resid = r->count - static_cast<int>(q.data_length);
    } else if (sent && (q.scsi_status & 0x7E) == kReservationConflict) {
        st->code = WST_ERR_RESERVATION_CONFLICT;
    } else if (sent && (q.scsi_status & 0x7E) == kBusy) {
        st->code = WST_ERR_BUSY;
    } else if (q.status != 0) {
        // This comes before the test for a failed call, so a status left in the record wins over
        // the error of kd__ioctl.
        st->code = driver_code(q.status);
    } else if (!sent) {
        st->code = err;
    }
    if (st->code == 0 && sent && (q.scsi_status & 0x7E) == 0 && data &&
        (kOps[r->op].flags & ROW_DATA) && long(q.data_length) < r->count) {
        // The device moved less than the block without a word of sense
        // (the kernel's residual alone says so): a read brought a shorter
        // block, as a drive's incorrect length would say; a write left the
        // rest of the block off the tape, which no caller may take as
        // written.
        st->resid = r->count - static_cast<int>(q.data_length);
        st->checks |= WST_CHK_INCORRECT_COUNT;
        if (r->direction == DIR_OUT) st->code = WST_ERR_CHECK_CONDITION;
        if (errors(r))
            trace(r, "op=0x%x, len=%d: the device moved %u bytes\n", r->cdb[0], r->count,
                  q.data_length);
    }
    if (st->code != 0 && st->code != WST_ERR_CHECK_CONDITION && errors(r))
        trace(r, "op=0x%x, len=%d to=%d, NtStatus = 0x%x, SrbStatus = 0x%x, ScsiStatus = 0x%x\n",
              r->cdb[0], r->count, r->timeout, q.status, q.request_status, q.scsi_status);
    return st->code != 0 ? -1 : 0;
}

// Unlike the other executors this one returns the number of bytes moved on success. The posted
// forms transfer at once, which leaves nothing to do for the matching FINI operations.
int do_unix_cmd(Record *r, wst_status *st)
{
    st->code = 0;
    bool rd = r->op == WST_OP_READ || r->op == WST_OP_READ_POST;
    bool wr = r->op == WST_OP_WRITE || r->op == WST_OP_WRITE_POST;
    if (r->op == WST_OP_READ_FINI || r->op == WST_OP_WRITE_FINI) return 0;
    if (!rd && !wr) {
        st->code = WST_ERR_NEEDS_DRIVER;
        return -1;
    }
    if (r->d & D_NO_TRANSFERS) return 0;
    auto move = [&]() -> ssize_t {
        return rd ? ::read(r->fd, r->buf, static_cast<size_t>(r->count))
                  : ::write(r->fd, r->buf, static_cast<size_t>(r->count));
    };
    ssize_t n = move();
    // After EINVAL the transfer is tried once more from the start of the file, provided that the
    // seek succeeds.
    if (n < 0 && errno == EINVAL && lseek(r->fd, 0, SEEK_SET) == 0) n = move();
    if (n < 0) {
        st->code = errno;
        return -1;
    }
    if (n < r->count) {
        st->code = WST_ERR_CHECK_CONDITION;
        st->resid = r->count - static_cast<int>(n);
        // End of file is presented as a filemark: reading 0 bytes sets both checks, while 1000 of
        // 4096 bytes sets only the incorrect count, with a residual of 3096.
        st->checks = n == 0 ? WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK : WST_CHK_INCORRECT_COUNT;
        return -1;
    }
    return static_cast<int>(n);
}

int do_phantom_cmd(Record *r, wst_status *st)
{
    st->code = st->resid = st->checks = 0;
    if (wst__setup_parms(r, st) < 0) return -1;
    if (suppressed(r)) return 0;
    State *s = state();
    const wst_phantom_ops *ops = s->phantom;
    int leftover = 0;
    // The bypass is a one-shot request kept in the shared state. It applies to the next phantom
    // command that gets this far, a reset included, and is cleared so that later commands are not
    // affected.
    if (s->bypass) {
        ops->set_ssl_noencrypt(r->phantom);
        s->bypass = false;
    }
    if (r->direction == DIR_RESET) {
        ops->reset_device(r->phantom, st);
        return st->code != 0 ? -1 : 0;
    }
    wst_phantom_request q{};
    bool in = r->direction == DIR_IN && r->count > 0;
    if (in) {
        q.flags = WST_PH_IN;
        q.datain_wanted = r->count;
        // Clearing the first byte keeps a read that brings nothing from showing the old one. The
        // buffer must not be null when count is positive.
        static_cast<unsigned char *>(r->buf)[0] = 0;
    } else if (r->direction == DIR_OUT && r->count > 0) {
        q.flags = WST_PH_OUT;
        q.dataout = r->buf;
        q.dataout_len = r->count;
    }
    // The record holds seconds, the provider takes milliseconds: 30 becomes 30000.
    q.timeout_ms = r->timeout * 1000;
    q.cdb_len = r->cdb_len;
    q.cdb = r->cdb;
    int code = 0;
    if (!ops->exec_cdb(r->phantom, &q, &code)) {
        // A provider that fails without giving a code must still yield a nonzero one, since
        // callers read st->code.
        st->code = code != 0 ? code : WST_ERR_UNKNOWN_SCSI;
        return -1;
    }
    bool sense = q.sense != nullptr && q.sense_len >= 16 &&
                 (q.cdb_status != 0 || ops->sense_on_good_status(r->phantom));
    // Capping at the caller's count keeps the copy below within r->buf when the provider delivers
    // more.
    int received = q.datain != nullptr ? std::min(q.datain_len, r->count) : 0;
    // Sense key 8 is BLANK CHECK and bit 0x80 of this byte marks a filemark. In both cases no
    // block was read, so bytes delivered with them are dropped.
    if (in && sense && ((q.sense[2] & 0x0F) == 8 || (q.sense[2] & 0x80))) received = 0;
    int status = q.cdb_status;
    // With sense these statuses become a check condition; without sense, a read that brought data
    // counts as good. Otherwise the status stays and ends as WST_ERR_UNKNOWN_SCSI below.
    if (status == 1 || status == 3 || status == 5) status = sense ? 2 : (in && received > 0 ? 0 : status);
    // A read with good status, usable sense and no data must not look like success, so it is
    // handled as a check condition.
    if (status == 0 && sense && in && received == 0) status = 2;
    if (status == 2 && in && received == 0 && sense && (q.sense[2] & 0x0F) != 8 &&
        !(q.sense[2] & 0x80))
        st->checks |= WST_CHK_NO_DATA_READ;
    if (status == 0) {
        st->code = 0;
    } else if (status == 8) {
        st->code = WST_ERR_BUSY;
    } else if (status == 2) {
        st->code = WST_ERR_CHECK_CONDITION;
        if (sense) {
            wst__get_sense_int(r, st, q.sense, q.sense_len);
        } else if (received > 0 && received < r->count) {
            // Without sense the byte count is the only evidence: 4096 of 10240 bytes leave a
            // residual of 6144. With no data either, the condition is reported as unknown.
            st->resid = r->count - received;
            st->checks |= WST_CHK_INCORRECT_COUNT;
        } else if (received > 0) {
            st->checks |= WST_CHK_INCORRECT_COUNT;
        } else {
            st->code = WST_ERR_UNKNOWN_CHECK;
            if (errors(r))
                trace(r, "do_phantom_cmd: unk check, op=0x%X, flags=%d, cdb_len=%d, "
                         "dataout.bytes=0x%lX, dataout.len=%d, cdb_status=0x%X\n",
                      r->cdb[0], q.flags, q.cdb_len, reinterpret_cast<unsigned long>(q.dataout),
                      q.dataout_len, q.cdb_status);
        }
    } else {
        st->code = WST_ERR_UNKNOWN_SCSI;
        trace(r, "do_phantom_cmd: op=0x%X, flags=%d, cdb_len=%d, cdb_status=0x%X\n", r->cdb[0],
              q.flags, q.cdb_len, q.cdb_status);
    }
    // Data is copied even when a code is set, so a short block reaches the caller with its error.
    // Sense and data must both be used before free_data.
    if (in && received > 0) std::memcpy(r->buf, q.datain, static_cast<size_t>(received));
    ops->free_data(r->phantom, &q);
    if (st->code == 0 && leftover != 0) st->code = leftover;
    return st->code != 0 ? -1 : 0;
}

[[gnu::hot]] int do_virtual_cmd(Record *r, wst_status *st)
{
    st->resid = st->checks = 0;
    if (wst__setup_parms(r, st) < 0) return -1;
    if (suppressed(r)) return 0;
    int code = 0;
    // Commands that carry no data pass a zero count and a null buffer, whatever the record still
    // holds.
    int count = r->direction == DIR_IN || r->direction == DIR_OUT ? r->count : 0;
    state()->virt->exec_cdb(r->fd, r->cdb, r->cdb_len, count != 0 ? r->buf : nullptr, count, &code);
    if (code == 0) return 0;
    if (code == WST_UERR_BUSY) {
        st->code = WST_ERR_BUSY;
    } else if (code == WST_UERR_CHECK_CONDITION) {
        st->code = WST_ERR_CHECK_CONDITION;
        // No sense came with the command, so null is passed, as in do_nt_cmd. The return below
        // reads st->code again because this call receives st and can change it.
        wst__get_sense_int(r, st, nullptr, 0);
    } else {
        st->code = code;
    }
    return st->code != 0 ? -1 : 0;
}

} // namespace kd::wst
