// The NDMP test server's tape service on a tape drive (see
// ndmp_test_server_tape.h).
#include "ndmp/testsupport/ndmp_test_server_tape.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "ndmp/testsupport/ndmp_test_server_tape_ops.h"

#include <cstdio>
#include <vector>

namespace kd_test
{

namespace
{

// Both raw mode values are accepted at any protocol version; the version is not checked when the
// tape is opened.
constexpr uint32_t kRawMode = 2, kRawModeBefore4 = 0x7FFFFFFF;
// TAPE_GET_STATE: the flags and the bits of what is not known.
constexpr uint32_t kNoRewind = 0x08, kWriteProtected = 0x10;
// These bits form the mask of the version 3 and later replies, telling the client which fields to
// ignore; the version 2 reply has no such mask.
constexpr uint32_t kFileUnknown = 0x01, kSoftErrorsUnknown = 0x02, kBlockSizeUnknown = 0x04,
                   kBlockUnknown = 0x08, kTotalUnknown = 0x10, kRemainUnknown = 0x20,
                   kPartitionUnknown = 0x40;

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

// The name is for the printed line alone: an operation shown as "unknown" is still handed to
// tape_mtio, which decides the error.
const char *mtio_name(uint32_t op)
{
    static const char *const names[] = {"fsf", "bsf", "fsr", "bsr", "rewind", "eof", "off", "tur"};
    return op < 8 ? names[op] : op == kMtioDebug ? "debug" : "unknown";
}

// Whether a command block may move the tape: what it did to the position
// is the client's to know then.
bool moves(unsigned char op)
{
    // The list holds the commands that keep the position; a code not on it counts as moving. So
    // 0x12 leaves file and block as they are, while 0x01 makes them unknown. Add a code here just
    // when it surely leaves the tape in place, or the state reply will tell a stale position.
    static constexpr unsigned char kStill[] = {0x00, 0x03, 0x05, 0x12, 0x15, 0x1A, 0x34,
                                               0x4C, 0x4D, 0x55, 0x5A, 0xA2, 0xB5};
    for (unsigned char still : kStill)
        if (op == still) return false;
    return true;
}

void open_tape(ndmp_connection *c, const ndmp_tape_open_request *q)
{
    const uint32_t m = q->mode;
    if (m != 0 && m != 1 && m != kRawMode && m != kRawModeBefore4) {
        reply_error(c, NDMP_ILLEGAL_ARGS_ERR);
        return;
    }
    // The option's value takes the place of the device the client named; without the option the
    // client's own name is opened.
    reply_error(c, tape_open(ndmp_test_server_value("tape-drive", q->device), m));
}

void close_tape(ndmp_connection *c)
{
    const Tape &t = tape_of_server();
    // A tape the mover is using must stay open. With no open tape the mover is not asked, and
    // tape_close gives the answer.
    if (t.handle >= 0 && ndmp_test_server_mover_busy()) {
        reply_error(c, NDMP_DEVICE_BUSY_ERR);
        return;
    }
    reply_error(c, tape_close());
}

// A reply goes out in the layout of the client's version even when no tape is open; the error then
// travels inside it, with block size 0.
void tape_state(ndmp_connection *c)
{
    const Tape &t = tape_of_server();
    uint32_t error = t.handle < 0 ? NDMP_DEV_NOT_OPEN_ERR : NDMP_NO_ERR, block_size = 0;
    bool protect = false;
    if (error == NDMP_NO_ERR) error = tape_query(&block_size, &protect);
    const uint32_t flags = kNoRewind | (protect ? kWriteProtected : 0);
    // These three are never known here. An open tape with a known position gives 0x02 + 0x10 +
    // 0x20 = 0x32, and 0x72 at version 3 with the partition bit.
    uint32_t unknown = kSoftErrorsUnknown | kTotalUnknown | kRemainUnknown;
    // The stored marker is still sent as the file or block number; the bit tells the client not to
    // believe it.
    if (t.file == kTapeUnknown) unknown |= kFileUnknown;
    if (t.block == kTapeUnknown) unknown |= kBlockUnknown;
    if (error != NDMP_NO_ERR) unknown |= kBlockSizeUnknown;
    const ndmp_u_quad none{~0u, ~0u};
    switch (ndmpGetVersion(c)) {
    // Without a mask, version 2 gets zeros for soft errors and sizes, where later versions get all
    // ones.
    case 2: {
        ndmp_tape_get_state_reply_v2 r{error,      flags,   t.file, 0,
                                       block_size, t.block, {0, 0}, {0, 0}};
        ndmpSendReply(c, 0, &r);
        return;
    }
    case 3: {
        ndmp_tape_get_state_reply_v3 r{unknown | kPartitionUnknown,
                                       error,
                                       flags,
                                       t.file,
                                       ~0u,
                                       block_size,
                                       t.block,
                                       none,
                                       none,
                                       0};
        ndmpSendReply(c, 0, &r);
        return;
    }
    default: {
        ndmp_tape_get_state_reply r{unknown,    error,   flags, t.file, ~0u,
                                    block_size, t.block, none,  none};
        ndmpSendReply(c, 0, &r);
        return;
    }
    }
}

void mtio(ndmp_connection *c, const ndmp_tape_mtio_request *q)
{
    std::printf("mtio %s %u\n", mtio_name(q->tape_op), q->count);
    // Flushed before the operation runs, so a reader of the output sees the line even while a long
    // rewind is still going on.
    std::fflush(stdout);
    ndmp_tape_mtio_reply r{};
    r.error = tape_mtio(q->tape_op, q->count, &r.resid_count);
    ndmpSendReply(c, 0, &r);
}

void write_record(ndmp_connection *c, const ndmp_tape_write_request *q)
{
    ndmp_tape_write_reply r{};
    const Tape &t = tape_of_server();
    bool warned = false;
    // The order of the checks decides the error. An empty write succeeds from version 4 on even
    // without an open tape; before that it needs an open tape and then gets an illegal argument.
    // After the early warning a write is refused with count 0 and does not reach the drive.
    if (q->data_out_len == 0 && ndmpGetVersion(c) >= 4)
        r.error = NDMP_NO_ERR;
    else if (t.handle < 0)
        r.error = NDMP_DEV_NOT_OPEN_ERR;
    else if (q->data_out_len == 0)
        r.error = NDMP_ILLEGAL_ARGS_ERR;
    else if (ndmp_test_server_mover_busy())
        r.error = NDMP_DEVICE_BUSY_ERR;
    else if (t.mode == 0)
        r.error = NDMP_PERMISSION_ERR;
    else if (t.early_warning)
        r.error = kNdmpEom;
    else
        r.error = tape_write(q->data_out_val, q->data_out_len, &r.count, &warned);
    ndmpSendReply(c, 0, &r);
}

void read_record(ndmp_connection *c, const ndmp_tape_read_request *q)
{
    ndmp_tape_read_reply r{};
    // Declared outside the branches because the reply points into it until it has been sent.
    std::vector<char> data;
    if (q->count == 0 && ndmpGetVersion(c) >= 4) {
        r.error = NDMP_NO_ERR;
    } else if (tape_of_server().handle < 0) {
        // The count must stay below NDMP_MAX_DATA; the limit itself is refused, before a buffer of
        // that size is allocated.
        r.error = NDMP_DEV_NOT_OPEN_ERR;
    } else if (q->count == 0 || q->count >= NDMP_MAX_DATA) {
        r.error = NDMP_ILLEGAL_ARGS_ERR;
    } else if (ndmp_test_server_mover_busy()) {
        r.error = NDMP_DEVICE_BUSY_ERR;
    } else {
        data.resize(q->count);
        r.error = tape_read(data.data(), q->count, &r.data_in_len);
        r.data_in_val = data.data();
    }
    // A failed read carries no data, whatever length tape_read left behind.
    if (r.error != NDMP_NO_ERR) r.data_in_len = 0;
    ndmpSendReply(c, 0, &r);
}

} // namespace

void ndmp_test_server_set_tape_drive(const NdmpTapeDrive *drive)
{
    // Just the pointer is kept, so the drive must outlive its use here. A null drive makes the
    // tape requests below go unserved.
    tape_of_server().drive = drive;
}

bool ndmp_test_server_tape_request(ndmp_connection *c, uint32_t code, void *body)
{
    // With a drive set, the whole range 0x300 to 0x3FF is answered here; codes without a case get
    // "not supported" instead of being left to others.
    if (tape_of_server().drive == nullptr || (code & 0xFFFFFF00u) != 0x300) return false;
    switch (code) {
    case 0x300:
        open_tape(c, static_cast<ndmp_tape_open_request *>(body));
        return true;
    case 0x301:
        close_tape(c);
        return true;
    case 0x302:
        tape_state(c);
        return true;
    case 0x303:
        mtio(c, static_cast<ndmp_tape_mtio_request *>(body));
        return true;
    case 0x304:
        write_record(c, static_cast<ndmp_tape_write_request *>(body));
        return true;
    case 0x305:
        read_record(c, static_cast<ndmp_tape_read_request *>(body));
        return true;
    case 0x307: {
        auto *q = static_cast<ndmp_execute_cdb_request *>(body);
        ndmp_test_server_execute_cdb(c, tape_of_server().handle, q);
        // The outcome of the command is not looked at: even a failed or refused one makes the
        // position unknown. The length check guards the read of the first byte.
        if (q->cdb_len > 0 && moves(static_cast<unsigned char>(q->cdb_val[0]))) {
            tape_of_server().file = tape_of_server().block = kTapeUnknown;
        }
        return true;
    }
    default:
        reply_error(c, NDMP_NOT_SUPPORTED_ERR);
        return true;
    }
}

// The handle comes from the caller, so a device other than the server's tape can be served, though
// through the same drive table.
void ndmp_test_server_execute_cdb(ndmp_connection *c, int handle, const ndmp_execute_cdb_request *q)
{
    ndmp_execute_cdb_reply r{};
    const NdmpTapeDrive *drive = tape_of_server().drive;
    const bool in = (q->flags & 1) != 0, out = (q->flags & 2) != 0;
    // Both checks come before the command block is read or a buffer is allocated. A request for
    // data in both directions at once is refused.
    if (drive == nullptr || handle < 0) {
        r.error = NDMP_DEV_NOT_OPEN_ERR;
    } else if (q->cdb_len == 0 || q->cdb_len > 12 || (in && out) ||
               (in && q->datain_len > NDMP_MAX_DATA)) {
        r.error = NDMP_ILLEGAL_ARGS_ERR;
    }
    if (r.error != NDMP_NO_ERR) {
        ndmpSendReply(c, 0, &r);
        return;
    }
    std::printf("cdb 0x%02X\n", static_cast<unsigned char>(q->cdb_val[0]));
    std::fflush(stdout);
    std::vector<unsigned char> data;
    if (in) data.assign(q->datain_len, 0);
    // The command gets a copy to work on, since the request is const.
    if (out) data.assign(q->dataout_val, q->dataout_val + q->dataout_len);
    NdmpDriveCommand cmd;
    cmd.cdb = reinterpret_cast<const unsigned char *>(q->cdb_val);
    cmd.cdb_len = q->cdb_len;
    cmd.direction = in ? kDriveDataIn : out ? kDriveDataOut : kDriveNoData;
    cmd.data = data.empty() ? nullptr : data.data();
    cmd.count = static_cast<uint32_t>(data.size());
    drive->command(handle, &cmd);
    // A command that could not be carried out gives an I/O error without status. One that the
    // device answered with a nonzero status is a reply without error, with the sense data
    // attached.
    if (cmd.failed) {
        r.error = NDMP_IO_ERR;
        ndmpSendReply(c, 0, &r);
        return;
    }
    r.status = static_cast<uint8_t>(cmd.status);
    if (cmd.status != 0) {
        r.ext_sense_len = cmd.sense_len;
        r.ext_sense_val = reinterpret_cast<char *>(cmd.sense);
    }
    if (in) {
        // The bytes really moved are told, which may be fewer than the client asked for. The
        // buffer and cmd.sense must both live until the reply is sent.
        r.datain_len = cmd.moved;
        r.datain_val = reinterpret_cast<char *>(data.data());
    } else if (out) {
        r.dataout_len = q->dataout_len;
    }
    ndmpSendReply(c, 0, &r);
}

void ndmp_test_server_tape_end()
{
    // Unlike the client's close request, this does not ask whether the mover is busy.
    if (tape_of_server().handle >= 0) tape_close();
}

bool ndmp_test_server_tape_on_drive()
{
    // Both are needed: a drive that was set and the option that names the device.
    return tape_of_server().drive != nullptr &&
           ndmp_test_server_value("tape-drive", nullptr) != nullptr;
}

bool ndmp_test_server_tape_mover()
{
    return ndmp_test_server_value("tape-mover", nullptr) != nullptr ||
           ndmp_test_server_tape_on_drive();
}

// Mode 0 is read-only: it passes for reading and gets a permission error for writing.
uint32_t ndmp_test_server_tape_usable(bool write)
{
    const Tape &t = tape_of_server();
    if (t.handle < 0) return NDMP_DEV_NOT_OPEN_ERR;
    return write && t.mode == 0 ? NDMP_PERMISSION_ERR : NDMP_NO_ERR;
}

// A record must go out whole: if 32768 of 65536 bytes were written without an error, the caller
// gets an I/O error. The open handle and the mode are not checked here, which is what
// ndmp_test_server_tape_usable is for.
uint32_t ndmp_test_server_tape_put(const void *data, uint32_t length, bool *warned)
{
    uint32_t count = 0;
    const uint32_t e = tape_write(data, length, &count, warned);
    return e == NDMP_NO_ERR && count != length ? NDMP_IO_ERR : e;
}

uint32_t ndmp_test_server_tape_get(void *data, uint32_t length, uint32_t *got)
{
    return tape_read(data, length, got);
}

} // namespace kd_test
