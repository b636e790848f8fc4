/* The four command paths: SCSI pass-through on the sg driver (SG_IO),
 * plain files, the phantom provider and the virtual provider. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/config/configuration.h"

namespace kd::wst
{

namespace
{

int real_open(const char *path, int flags)
{
    return ::open(path, flags);
}
int real_ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}
int real_close(int fd)
{
    return ::close(fd);
}

const SgCalls kRealCalls = {real_open, real_ioctl, real_close};
const SgCalls *g_calls = &kRealCalls;

// Host statuses of the sg driver, and the request statuses they stand for.
constexpr int DID_NO_CONNECT = 0x01, DID_BUS_BUSY = 0x02, DID_TIME_OUT = 0x03,
              DID_BAD_TARGET = 0x04, DID_ABORT = 0x05, DID_PARITY = 0x06, DID_ERROR = 0x07,
              DID_RESET = 0x08, DID_SOFT_ERROR = 0x0B, DID_IMM_RETRY = 0x0C, DID_REQUEUE = 0x0D;
constexpr int DRIVER_BUSY = 0x01, DRIVER_ERROR = 0x04, DRIVER_INVALID = 0x05,
              DRIVER_TIMEOUT = 0x06, DRIVER_HARD = 0x07;

// SCSI status bytes.
constexpr int kCheckCondition = 0x02, kBusy = 0x08, kReservationConflict = 0x18;

// Request statuses (bits 0-5 of the port driver's status).
constexpr int RS_BUSY = 5, RS_INTERNAL = 6, RS_NOT_PRESENT = 8, RS_TIMEOUT = 9,
              RS_RESET = 14, RS_PARITY = 15;

int request_status(const sg_io_hdr_t &h)
{
    switch (h.host_status) {
    case 0:
        break;
    case DID_TIME_OUT:
    case DID_ABORT:
        return RS_TIMEOUT;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
        return RS_NOT_PRESENT;
    case DID_BUS_BUSY:
    case DID_SOFT_ERROR:
    case DID_IMM_RETRY:
    case DID_REQUEUE:
        return RS_BUSY;
    case DID_RESET:
        return RS_RESET;
    case DID_PARITY:
        return RS_PARITY;
    case DID_ERROR:
    default:
        return RS_INTERNAL;
    }
    switch (h.driver_status & 0x0F) {
    case DRIVER_BUSY:
        return RS_BUSY;
    case DRIVER_TIMEOUT:
        return RS_TIMEOUT;
    case DRIVER_ERROR:
    case DRIVER_INVALID:
    case DRIVER_HARD:
        return RS_INTERNAL;
    default:
        return 0;
    }
}

int request_code(int rs)
{
    switch (rs) {
    case RS_BUSY:
        return WST_ERR_BUSY;
    case 6: case 7: case 21: case 22: case 32: case 33: case 34: case 35:
        return WST_ERR_INTERNAL;
    case 8: case 17:
        return WST_ERR_NOT_PRESENT;
    case 10:
        return WST_ERR_SELECT_TIMEOUT;
    case 13:
        return WST_ERR_MESSAGE_REJECTED;
    case RS_RESET:
        return WST_ERR_DEVICE_RESET;
    case RS_PARITY:
        return WST_ERR_PARITY;
    case 19:
        return WST_ERR_BUS_FREE;
    case 20:
        return WST_ERR_PHASE_SEQUENCE;
    default:
        return 0;
    }
}

// Commands that move tape data or the position relative to where it is:
// sending one again after a time-out could do it twice.
bool not_resendable(int opcode)
{
    return opcode == 0x08 || opcode == 0x0A || opcode == 0x10 || opcode == 0x11;
}

bool suppressed(const Record *r)
{
    return (r->d & D_NO_TRANSFERS) && r->row != nullptr && (r->row->flags & ROW_DATA);
}

std::string sysfs_root()
{
    const char *root = std::getenv("KDSYSFS");
    return root != nullptr && *root != '\0' ? root : "/sys";
}

} // namespace

void set_sg_calls(const SgCalls *calls)
{
    g_calls = calls != nullptr ? calls : &kRealCalls;
}

const SgCalls &sg_calls()
{
    return *g_calls;
}

int open_sg(Record *r, const char *name, int flags, int *err)
{
    cvcf_found_device *f = nullptr;
    if (!cvcf__find_dev(0, 0, 0, 0, name, &f, err)) return 0;
    r->port = f->port;
    r->target = f->target;
    r->lun = f->lun;
    std::string dir = sysfs_root() + "/bus/scsi/devices/" + std::to_string(f->port) + ":" +
                      std::to_string(f->bus) + ":" + std::to_string(f->target) + ":" +
                      std::to_string(f->lun) + "/scsi_generic";
    std::string node;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "sg", 2) == 0) node = std::string("/dev/") + e->d_name;
        closedir(d);
    }
    if (node.empty()) {
        *err = WST_ERR_NOT_SG;
        return 0;
    }
    int fd = g_calls->open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (flags & 3) == 0) fd = g_calls->open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno == EACCES ? WST_ERR_SG_ACCESS : ER_SYSTEM_BASE + errno;
        return 0;
    }
    r->sg_fd = fd;
    return 1;
}

int sg_xfer_caps(Record *r, int *err)
{
    // The queue's largest request, in bytes as sg gives it. The reserved
    // buffer is no limit: a larger request gets a buffer of its own.
    int largest = 0;
    if (g_calls->ioctl(r->sg_fd, BLKSECTGET, &largest) < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    if (largest > 0 && largest < r->dma_max) r->dma_max = largest;
    // Scatter-gather entries: sg moves the data through buffers of its own,
    // made of whole pages, so each entry holds at least one page.
    int entries = 0;
    if (g_calls->ioctl(r->sg_fd, SG_GET_SG_TABLESIZE, &entries) < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    int pages = std::max(entries, 1);
    if (pages < r->dma_max / 4096) r->dma_max = pages * 4096;
    if (verbose(r))
        trace(r, "open: max xfer len: %d (0x%x), max phys pages: %d, align mask: 0x%x\n",
              r->dma_max, r->dma_max, pages, 0);
    return 1;
}

namespace
{

// A REQUEST SENSE after a pass-through command: the kernel delivered that
// command's sense with it, so the device has nothing pending; the answer is
// the kept sense, given once.
bool answer_kept_sense(Record *r, wst_status *st)
{
    if (r->cdb[0] != 0x03 || r->sg_sense_len == 0) return false;
    int n = std::min(r->count, r->sg_sense_len);
    if (r->buf != nullptr && n > 0) {
        std::memset(r->buf, 0, static_cast<size_t>(r->count));
        std::memcpy(r->buf, r->sg_sense, static_cast<size_t>(n));
    }
    r->sg_sense_len = 0;
    st->code = 0;
    return true;
}

} // namespace

int do_nt_cmd(Record *r, wst_status *st)
{
    if (setup_parms(r, st) < 0) return -1;
    if (suppressed(r)) return 0;
    if (answer_kept_sense(r, st)) return 0;
    r->sg_sense_len = 0;
    unsigned char sense[sizeof r->sg_sense] = {};
    sg_io_hdr_t h{};
    int rs = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        h = sg_io_hdr_t{};
        std::memset(sense, 0, sizeof sense);
        h.interface_id = 'S';
        h.cmd_len = static_cast<unsigned char>(r->cdb_len);
        h.cmdp = r->cdb;
        h.dxfer_direction = r->count == 0 ? SG_DXFER_NONE
                            : r->direction == DIR_OUT ? SG_DXFER_TO_DEV
                            : r->direction == DIR_IN ? SG_DXFER_FROM_DEV
                                                     : SG_DXFER_NONE;
        h.dxfer_len = h.dxfer_direction == SG_DXFER_NONE ? 0 : static_cast<unsigned>(r->count);
        h.dxferp = h.dxfer_len != 0 ? r->buf : nullptr;
        h.mx_sb_len = sizeof sense;
        h.sbp = sense;
        h.timeout = static_cast<unsigned>(r->timeout) * 1000u;
        if (g_calls->ioctl(r->sg_fd, SG_IO, &h) < 0) {
            st->code = ER_SYSTEM_BASE + errno;
            return -1;
        }
        rs = request_status(h);
        if ((h.status & 0x7E) == kCheckCondition && rs == 0) break;
        if (rs != RS_TIMEOUT) break;
        if (r->cdb[0] == 0x03 && r->buf != nullptr &&
            (static_cast<unsigned char *>(r->buf)[0] & 1)) {
            rs = 0;
            break;
        }
        if (not_resendable(r->cdb[0])) break;
    }
    int sense_len = std::min<int>(h.sb_len_wr, sizeof sense);
    if (rs == 0 && (h.status & 0x7E) == kCheckCondition) {
        st->code = WST_ERR_CHECK_CONDITION;
        if (sense_len >= 8) {
            std::memcpy(r->sg_sense, sense, sizeof sense);
            r->sg_sense_len = sense_len;
            // Decoded at the length delivered; the handle keeps asking for
            // its own length, as a REQUEST SENSE of its own would.
            int keep = r->sense_len;
            get_sense_int(r, st, sense, sense_len);
            r->sense_len = keep;
        } else {
            // Sense not delivered with the command: the device still holds it.
            get_sense_int(r, st, nullptr, 0);
        }
    } else if (rs == RS_TIMEOUT) {
        st->code = WST_ERR_TIMED_OUT;
    } else if (rs != 0) {
        st->code = request_code(rs);
        if (st->code == 0) st->code = WST_ERR_INTERNAL;
    } else if (long(h.dxfer_len) - h.resid > r->count && h.dxfer_len != 0) {
        // The device moved more than was asked; the residual says by how
        // much, and some callers accept a small overrun.
        st->code = WST_ERR_DMA_OVERRUN;
        st->resid = r->count - static_cast<int>(long(h.dxfer_len) - h.resid);
    } else if ((h.status & 0x7E) == kBusy) {
        st->code = WST_ERR_BUSY;
    } else if ((h.status & 0x7E) == kReservationConflict) {
        st->code = WST_ERR_RESERVATION_CONFLICT;
    }
    if (st->code != 0 && st->code != WST_ERR_CHECK_CONDITION && errors(r))
        trace(r, "op=0x%x, len=%d to=%d, NtStatus = 0x%x, SrbStatus = 0x%x, ScsiStatus = 0x%x\n",
              r->cdb[0], r->count, r->timeout, h.driver_status, rs, h.status);
    return st->code != 0 ? -1 : 0;
}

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
    if (n < 0 && errno == EINVAL && lseek(r->fd, 0, SEEK_SET) == 0) n = move();
    if (n < 0) {
        st->code = errno;
        return -1;
    }
    if (n < r->count) {
        st->code = WST_ERR_CHECK_CONDITION;
        st->resid = r->count - static_cast<int>(n);
        st->checks = n == 0 ? WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK : WST_CHK_INCORRECT_COUNT;
        return -1;
    }
    return static_cast<int>(n);
}

int do_phantom_cmd(Record *r, wst_status *st)
{
    st->code = st->resid = st->checks = 0;
    if (setup_parms(r, st) < 0) return -1;
    if (suppressed(r)) return 0;
    State *s = state();
    const wst_phantom_ops *ops = s->phantom;
    int leftover = 0;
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
        static_cast<unsigned char *>(r->buf)[0] = 0;
    } else if (r->direction == DIR_OUT && r->count > 0) {
        q.flags = WST_PH_OUT;
        q.dataout = r->buf;
        q.dataout_len = r->count;
    }
    q.timeout_ms = r->timeout * 1000;
    q.cdb_len = r->cdb_len;
    q.cdb = r->cdb;
    int code = 0;
    if (!ops->exec_cdb(r->phantom, &q, &code)) {
        st->code = code != 0 ? code : WST_ERR_UNKNOWN_SCSI;
        return -1;
    }
    bool sense = q.sense != nullptr && q.sense_len >= 16 &&
                 (q.cdb_status != 0 || ops->sense_on_good_status(r->phantom));
    int received = q.datain != nullptr ? std::min(q.datain_len, r->count) : 0;
    if (in && sense && ((q.sense[2] & 0x0F) == 8 || (q.sense[2] & 0x80))) received = 0;
    int status = q.cdb_status;
    if (status == 1 || status == 3 || status == 5) status = sense ? 2 : (in && received > 0 ? 0 : status);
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
            get_sense_int(r, st, q.sense, q.sense_len);
        } else if (received > 0 && received < r->count) {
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
    if (in && received > 0) std::memcpy(r->buf, q.datain, static_cast<size_t>(received));
    ops->free_data(r->phantom, &q);
    if (st->code == 0 && leftover != 0) st->code = leftover;
    return st->code != 0 ? -1 : 0;
}

int do_virtual_cmd(Record *r, wst_status *st)
{
    st->resid = st->checks = 0;
    if (setup_parms(r, st) < 0) return -1;
    if (suppressed(r)) return 0;
    int code = 0;
    int count = r->direction == DIR_IN || r->direction == DIR_OUT ? r->count : 0;
    state()->virt->exec_cdb(r->fd, r->cdb, r->cdb_len, count != 0 ? r->buf : nullptr, count, &code);
    if (code == 0) return 0;
    if (code == WST_UERR_BUSY) {
        st->code = WST_ERR_BUSY;
    } else if (code == WST_UERR_CHECK_CONDITION) {
        st->code = WST_ERR_CHECK_CONDITION;
        get_sense_int(r, st, nullptr, 0);
    } else {
        st->code = code;
    }
    return st->code != 0 ? -1 : 0;
}

} // namespace kd::wst
