/* kd's two controls: the transfer capabilities and the execution of one
 * SCSI command on the device's sg node, with its sense kept for the next
 * REQUEST SENSE. Every access to the caller's record and data goes through
 * the kernel's copy calls, so a bad address is a status, not a fault. */
#include "driver/kd/kd.h"
#include "driver/kd/internal/kd_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <scsi/sg.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace kd::kdd
{

namespace
{

constexpr int kSystemBase = 0x10000000;
constexpr long kPage = 4096;

static_assert(sizeof(kd_caps_record) == KD_CAPS_SIZE);
static_assert(sizeof(kd_exec_record) == KD_EXEC_SIZE);
static_assert(offsetof(kd_exec_record, data_length) == 28);
static_assert(offsetof(kd_exec_record, data_address) == 32);
static_assert(offsetof(kd_exec_record, status) == 40);
static_assert(offsetof(kd_exec_record, scsi_status) == 44);
static_assert(offsetof(kd_exec_record, request_status) == 45);

// Copies between this process's addresses through the kernel: a bad
// address fails with EFAULT instead of faulting. Where the calls are
// refused (an old kernel, a filter) the copy is a plain one.
bool guarded_copy(void *to, const void *from, size_t n, bool to_caller)
{
    if (n == 0) return true;
    iovec local{to_caller ? const_cast<void *>(from) : to, n};
    iovec remote{to_caller ? to : const_cast<void *>(from), n};
    ssize_t r = to_caller ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r == static_cast<ssize_t>(n)) return true;
    if (r < 0 && (errno == ENOSYS || errno == EPERM)) {
        std::memmove(to, from, n);
        return true;
    }
    return false;
}

// True when every page of the caller's buffer can be read (and written,
// for data from the device).
bool probe(uint64_t address, uint32_t length, bool writable)
{
    uintptr_t first = static_cast<uintptr_t>(address) & ~uintptr_t(kPage - 1);
    uintptr_t last = static_cast<uintptr_t>(address + length - 1);
    for (uintptr_t p = first; p <= last; p += kPage) {
        uintptr_t at = std::max<uintptr_t>(p, static_cast<uintptr_t>(address));
        unsigned char b = 0;
        if (!guarded_copy(&b, reinterpret_cast<void *>(at), 1, false)) return false;
        if (writable && !guarded_copy(reinterpret_cast<void *>(at), &b, 1, true)) return false;
        if (p > UINTPTR_MAX - kPage) break;
    }
    return true;
}

// The driver status of a request status.
uint32_t driver_status(int rs)
{
    switch (rs) {
    case KD_RS_TIMEOUT:
        return KD_DRV_TIMEOUT;
    case KD_RS_BUSY:
        return KD_DRV_BUSY;
    case KD_RS_NOT_PRESENT:
        return KD_DRV_NOT_CONNECTED;
    case KD_RS_RESET:
        return KD_DRV_BUS_RESET;
    default:
        return KD_DRV_DEVICE_ERROR;
    }
}

// sg host and driver statuses as request statuses (0: none).
int request_status(const sg_io_hdr_t &h)
{
    switch (h.host_status) {
    case 0x00:
        break;
    case 0x03: // DID_TIME_OUT
    case 0x05: // DID_ABORT
        return KD_RS_TIMEOUT;
    case 0x01: // DID_NO_CONNECT
    case 0x04: // DID_BAD_TARGET
        return KD_RS_NOT_PRESENT;
    case 0x02: // DID_BUS_BUSY
    case 0x0B: // DID_SOFT_ERROR
    case 0x0C: // DID_IMM_RETRY
    case 0x0D: // DID_REQUEUE
        return KD_RS_BUSY;
    case 0x08: // DID_RESET
        return KD_RS_RESET;
    case 0x06: // DID_PARITY
        return KD_RS_PARITY;
    default:
        return KD_RS_INTERNAL;
    }
    switch (h.driver_status & 0x0F) {
    case 0x01: // DRIVER_BUSY
        return KD_RS_BUSY;
    case 0x06: // DRIVER_TIMEOUT
        return KD_RS_TIMEOUT;
    case 0x04: // DRIVER_ERROR
    case 0x05: // DRIVER_INVALID
    case 0x07: // DRIVER_HARD
        return KD_RS_INTERNAL;
    default:
        return 0;
    }
}

// Writes the record back to the caller; the call then fails with fail (0:
// it succeeds).
int write_back(void *in, const kd_exec_record &r, int fail, int *err)
{
    if (!guarded_copy(in, &r, sizeof r, true)) {
        *err = KD_STATUS_ACCESS_VIOLATION;
        return 0;
    }
    *err = fail;
    return fail == 0 ? 1 : 0;
}

// A request that ends before reaching the device: its status, nothing
// moved.
int refuse(void *in, kd_exec_record &r, uint32_t status, int fail, int *err)
{
    r.status = status;
    r.scsi_status = 0;
    r.request_status = 0;
    r.data_length = 0;
    return write_back(in, r, fail, err);
}

} // namespace

int xfer_caps(Device &d, void *out, int out_len, int *returned, int *err)
{
    kd_caps_record c;
    if (out == nullptr || out_len < KD_CAPS_SIZE || !guarded_copy(&c, out, sizeof c, false) ||
        c.size != KD_CAPS_SIZE) {
        *err = KD_STATUS_INVALID_PARAMETER;
        return 0;
    }
    if (d.have_address) {
        c.port = static_cast<uint8_t>(d.address.n[0]);
        c.path = static_cast<uint8_t>(d.address.n[1]);
        c.target = static_cast<uint8_t>(d.address.n[2]);
        c.lun = static_cast<uint8_t>(d.address.n[3]);
    }
    // The sg node moves data through buffers of whole pages of its own,
    // at any address: no alignment is asked of the caller.
    c.align_mask = 0;
    uint32_t pages = d.sg_entries > 0 ? static_cast<uint32_t>(d.sg_entries - 1) : 0;
    c.max_phys_pages = pages;
    uint64_t by_pages = uint64_t(pages) * kPage;
    uint64_t largest = std::min<uint64_t>(static_cast<uint64_t>(d.max_transfer), by_pages);
    c.max_xfer_len = static_cast<uint32_t>(std::max<uint64_t>(largest, kPage));
    c.zero = 0;
    if (d.inquiry_len > 0) {
        // INQUIRY bytes 8 to 35, as far as the device gave them.
        unsigned char id[28] = {};
        if (d.inquiry_len > 8) std::memcpy(id, d.inquiry + 8, std::min<size_t>(28, size_t(d.inquiry_len - 8)));
        std::memcpy(c.vendor, id, 8);
        std::memcpy(c.product, id + 8, 16);
        std::memcpy(c.revision, id + 24, 4);
    }
    if (!guarded_copy(out, &c, sizeof c, true)) {
        *err = KD_STATUS_ACCESS_VIOLATION;
        return 0;
    }
    *returned = KD_CAPS_SIZE;
    return 1;
}

int execute(const Handle &h, void *in, int in_len, int *err)
{
    Device &d = *h.device;
    kd_exec_record r;
    if (in == nullptr || in_len < KD_EXEC_SIZE) {
        *err = KD_STATUS_INVALID_PARAMETER;
        return 0;
    }
    if (!guarded_copy(&r, in, sizeof r, false)) {
        *err = KD_STATUS_ACCESS_VIOLATION;
        return 0;
    }
    if (r.size != KD_EXEC_SIZE || r.cdb_len > 16)
        return refuse(in, r, KD_DRV_INVALID_PARAMETER, KD_STATUS_INVALID_PARAMETER, err);
    if (!d.have_address)
        return refuse(in, r, KD_DRV_NO_SUCH_DEVICE, KD_STATUS_NO_SUCH_DEVICE, err);
    unsigned char cdb[16] = {};
    std::memcpy(cdb, r.cdb, r.cdb_len);
    if (r.keep_byte1 == 0 && r.cdb_len > 1)
        cdb[1] = static_cast<unsigned char>((cdb[1] & 0x1F) | ((d.address.n[3] & 7) << 5));
    uint32_t length = r.data_length;
    uint64_t address = r.data_address;
    if (length == 0 || address == 0) length = 0, address = 0;
    bool from_device = r.direction == 0;
    // The transfer's size is not checked against the queue's limits read
    // at open: sg carries more than they say (it maps the caller's buffer
    // into buffers of its own), and what it cannot carry SG_IO refuses.
    if (length != 0) {
        if (address > UINTPTR_MAX - length || !probe(address, length, from_device))
            return refuse(in, r, static_cast<uint32_t>(KD_STATUS_ACCESS_VIOLATION),
                          KD_STATUS_ACCESS_VIOLATION, err);
    }
    // One command in flight per device: a second one waits here.
    std::lock_guard<std::mutex> g(d.busy);
    if (cdb[0] == 0x03 && length != 0 && !d.sense_on_device) {
        // REQUEST SENSE answered from the sense kept from the last command.
        uint32_t n = std::min<uint32_t>(length, sizeof d.sense);
        if (!guarded_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), d.sense, n, true))
            return refuse(in, r, static_cast<uint32_t>(KD_STATUS_ACCESS_VIOLATION),
                          KD_STATUS_ACCESS_VIOLATION, err);
        r.status = 0;
        r.scsi_status = 0;
        r.request_status = KD_RS_SUCCESS;
        return write_back(in, r, 0, err);
    }
    unsigned char sense[sizeof d.sense] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = r.cdb_len;
    io.cmdp = cdb;
    io.dxfer_direction = length == 0 ? SG_DXFER_NONE : from_device ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    io.dxfer_len = length;
    io.dxferp = length != 0 ? reinterpret_cast<void *>(static_cast<uintptr_t>(address)) : nullptr;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = unsigned(r.timeout) * 1000u;
    if (drv::sg_calls().ioctl(h.fd, SG_IO, &io) < 0) {
        // A transfer the kernel cannot map or find memory for: the request
        // is too large for this device, which is no failure of the call.
        if (length != 0 && (errno == EINVAL || errno == ENOMEM))
            return refuse(in, r, KD_DRV_XFER_LIMITS, 0, err);
        int e = kSystemBase + errno;
        return refuse(in, r, static_cast<uint32_t>(e), e, err);
    }
    int rs = request_status(io);
    int sense_len = std::min<int>(io.sb_len_wr, sizeof sense);
    bool check = rs == 0 && (io.status & 0x7E) == 0x02;
    // A command with data, or one that ended well, starts its sense
    // afresh: a REQUEST SENSE after it gets its sense or zeros, as the
    // device's own would (the sense of an older failure is no answer about
    // a drive that has since done what it was asked). One without data that
    // failed keeps the last sense unless it brought its own.
    bool good = rs == 0 && io.status == 0;
    if (length != 0 || sense_len > 0 || good) {
        std::memset(d.sense, 0, sizeof d.sense);
        std::memcpy(d.sense, sense, static_cast<size_t>(sense_len));
    }
    if (cdb[0] == 0x03) d.sense_on_device = false;
    if (check) d.sense_on_device = sense_len == 0;
    uint32_t status = 0;
    r.scsi_status = io.status;
    if (rs != 0) {
        status = driver_status(rs);
        r.request_status = static_cast<uint8_t>(rs);
    } else if (io.status == 0) {
        r.request_status = KD_RS_SUCCESS;
    } else {
        status = (io.status & 0x7E) == 0x08 ? KD_DRV_BUSY : KD_DRV_DEVICE_ERROR;
        r.request_status = static_cast<uint8_t>(KD_RS_ERROR | (sense_len > 0 ? KD_RS_SENSE_VALID : 0));
    }
    long moved = long(io.dxfer_len) - io.resid;
    r.data_length = static_cast<uint32_t>(std::max(moved, 0L));
    r.status = status;
    return write_back(in, r, 0, err);
}

} // namespace kd::kdd
