// The TAPE and SCSI requests. The read and the execute-CDB calls hand the
// caller buffers inside the decoded reply, which stays held until
// np__free_message.
#include <cstddef>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"

namespace
{

// Sends tape and SCSI requests on a client handle and copies the answers into the caller's
// structures. Most calls go through exchange, take plain values out of the reply and release the
// handle on success and failure alike. A successful read or execute-CDB call skips that release,
// because the caller receives pointers into the reply. Tape modes and mtio operations outside the
// accepted set are refused before anything is sent.
constexpr uint32_t kTapeExecuteCdb = 0x307, kScsiExecuteCdb = 0x206;

// Serves requests whose reply holds nothing the caller needs beyond success or failure. The body
// is null for requests without arguments.
int plain(np_handle *h, uint32_t code, void *body, int *err)
{
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, body, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// Takes the place of release on the paths that hand out reply memory; releasing there would leave
// the caller's pointers dangling.
void keep(np_handle *h)
{
    h->reply_held = 1;
}

// Sends the request itself instead of using exchange, because it needs the reply's status even
// when the reply carries an error. The outputs are cleared first, so an early return leaves zeros
// and null pointers.
int execute_cdb(np_handle *h, uint32_t code, np_cdb *cdb, int *err)
{
    *err = 0;
    cdb->status = 0;
    cdb->dataout_count = 0;
    cdb->datain_len = 0;
    cdb->datain = nullptr;
    cdb->sense_len = 0;
    cdb->sense = nullptr;
    // Since exchange is bypassed, the check for a held reply has to be made here, before sending.
    if (kd::np::held(h, err)) return 0;
    ndmp_execute_cdb_request q{cdb->flags,
                               cdb->timeout,
                               cdb->datain_expected,
                               cdb->cdb_len,
                               const_cast<char *>(static_cast<const char *>(cdb->cdb)),
                               cdb->dataout_len,
                               const_cast<char *>(static_cast<const char *>(cdb->dataout))};
    void *reply = nullptr;
    int rc = ndmpSendRequest(h->conn, code, 0, &q, &reply);
    auto *r = static_cast<ndmp_execute_cdb_reply *>(reply);
    // The error is read only when the send worked and a reply exists. A nonzero error therefore
    // implies r is not null, which the test below relies on.
    uint32_t error = rc == 0 && r != nullptr ? r->error : 0;
    // A tape command that failed in the device still reports its status
    // and sense, which the caller needs to see why.
    if (code == kTapeExecuteCdb && error == NDMP_IO_ERR && r->status != 0) error = 0;
    // A tape I/O error with status 2 has been turned into 0 by now and counts as success; the same
    // reply to the SCSI call still fails.
    if (np__send_ok(rc, error, err) == 0) {
        // Only plain values are copied on failure. The data and sense pointers stay null because
        // the reply is released next.
        if (r != nullptr) {
            cdb->status = r->status;
            cdb->dataout_count = r->dataout_len;
        }
        kd::np::release(h);
        return 0;
    }
    cdb->status = r->status;
    cdb->dataout_count = r->dataout_len;
    cdb->datain_len = r->datain_len;
    cdb->datain = r->datain_val;
    cdb->sense_len = r->ext_sense_len;
    cdb->sense = r->ext_sense_val;
    keep(h);
    return 1;
}

} // namespace

extern "C" {

// A null device is sent as an empty string. The mode is checked and translated before the request
// goes out.
FSP_API int np__tape_open(np_handle *h, const char *device, int mode, int *err)
{
    *err = 0;
    ndmp_tape_open_request q{const_cast<char *>(device != nullptr ? device : ""), 0};
    switch (mode) {
    case NP_TAPE_READ:
    case NP_TAPE_RDWR:
        q.mode = static_cast<uint32_t>(mode);
        break;
    // On a version 3 connection this sends 0x7FFFFFFF, on version 4 it sends 2.
    case NP_TAPE_RAW:
        // Raw mode had no number of its own before version 4.
        q.mode = ndmpGetVersion(h->conn) < 4 ? 0x7FFFFFFFu : 2u;
        break;
    // Sends 2 whatever the connection's version, unlike NP_TAPE_RAW.
    case NP_TAPE_RAW4:
        q.mode = 2;
        break;
    default:
        *err = NP_ERR_BAD_RW_MODE;
        return 0;
    }
    return plain(h, 0x300, &q, err);
}

FSP_API int np__tape_close(np_handle *h, int *err)
{
    return plain(h, 0x301, nullptr, err);
}

// Reads one of three reply layouts, chosen by the connection's version, into one structure. It is
// zeroed first, so a failed call leaves no old values.
FSP_API int np__tape_get_state(np_handle *h, np_tape_state *s, int *err)
{
    std::memset(s, 0, sizeof *s);
    *err = 0;
    uint16_t version = ndmpGetVersion(h->conn);
    // The error field leads the version 2 reply but not the later ones, so exchange is told where
    // to find it. Version 4 uses the version 3 offset too, which requires both layouts to keep the
    // field in the same place.
    size_t error_at = version == 2 ? 0 : offsetof(ndmp_tape_get_state_reply_v3, error);
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x302, nullptr, &reply, error_at, err)) {
        kd::np::release(h);
        return 0;
    }
    // Generic because the reply types share these field names but are separate types.
    auto fill = [s](const auto &r) {
        s->flags = r.flags;
        s->file_num = r.file_num;
        s->soft_errors = r.soft_errors;
        s->block_size = r.block_size;
        s->block_num = r.blockno;
        s->total_space = np__quad_to_int64(r.total_space);
        s->space_remain = np__quad_to_int64(r.space_remain);
    };
    if (version == 2) {
        fill(*static_cast<ndmp_tape_get_state_reply_v2 *>(reply));
        // This reply supplies no partition: the field stays 0 from the memset and is flagged as
        // invalid.
        s->invalid = NP_TAPE_PARTITION_INVALID;
    } else if (version == 3) {
        auto *r = static_cast<ndmp_tape_get_state_reply_v3 *>(reply);
        fill(*r);
        s->partition = r->partition;
        s->invalid = r->invalid;
    } else {
        auto *r = static_cast<ndmp_tape_get_state_reply *>(reply);
        fill(*r);
        s->partition = 0xFFFFFFFFu;
        // The server's unsupported bits are kept and the partition bit is added to them.
        s->invalid = r->unsupported | NP_TAPE_PARTITION_INVALID;
    }
    kd::np::release(h);
    return 1;
}

// Accepts operations 0 to 8. Operation 3 is sent as 3, operation 8 as 128. On failure *resid stays
// 0.
FSP_API int np__tape_mtio(np_handle *h, int op, uint32_t count, uint32_t *resid, int *err)
{
    *resid = 0;
    *err = 0;
    if (op < 0 || op > 8) {
        *err = NP_ERR_BAD_MTIO_OP;
        return 0;
    }
    // Operation 8 is the one whose wire number is not its own.
    ndmp_tape_mtio_request q{op == 8 ? 128u : static_cast<uint32_t>(op), count};
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x303, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    *resid = static_cast<ndmp_tape_mtio_reply *>(reply)->resid_count;
    kd::np::release(h);
    return 1;
}

// *written is the count the server reports, which callers should compare with buf->length.
FSP_API int np__tape_write(np_handle *h, const np_tape_buffer *buf, uint32_t *written, int *err)
{
    *written = 0;
    *err = 0;
    ndmp_tape_write_request q{buf->length,
                              const_cast<char *>(static_cast<const char *>(buf->data))};
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x304, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    *written = static_cast<ndmp_tape_write_reply *>(reply)->count;
    kd::np::release(h);
    return 1;
}

FSP_API int np__tape_read(np_handle *h, uint32_t count, np_tape_buffer *buf, int *err)
{
    buf->length = 0;
    buf->data = nullptr;
    *err = 0;
    ndmp_tape_read_request q{count};
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x305, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_tape_read_reply *>(reply);
    // The caller gets the reply's own memory, not a copy, so it must not free buf->data itself.
    buf->length = r->data_in_len;
    buf->data = r->data_in_val;
    keep(h);
    return 1;
}

FSP_API int np__tape_execute_cdb(np_handle *h, np_cdb *cdb, int *err)
{
    return execute_cdb(h, kTapeExecuteCdb, cdb, err);
}

FSP_API int np__scsi_execute_cdb(np_handle *h, np_cdb *cdb, int *err)
{
    return execute_cdb(h, kScsiExecuteCdb, cdb, err);
}

FSP_API int np__scsi_open(np_handle *h, const char *device, int *err)
{
    ndmp_scsi_open_request q{const_cast<char *>(device != nullptr ? device : "")};
    return plain(h, 0x200, &q, err);
}

FSP_API int np__scsi_close(np_handle *h, int *err)
{
    return plain(h, 0x201, nullptr, err);
}

// Only controller, id and lun are taken from the reply; device is left as an empty string.
FSP_API int np__scsi_get_state(np_handle *h, np_scsi_target *t, int *err)
{
    t->device[0] = '\0';
    t->controller = t->id = t->lun = 0;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x202, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_scsi_get_state_reply *>(reply);
    t->controller = r->target_controller;
    t->id = r->target_id;
    t->lun = r->target_lun;
    kd::np::release(h);
    return 1;
}

// A lun below 1 is sent as 0, and the three numbers are narrowed to 16 bits.
FSP_API int np__scsi_set_target(np_handle *h, const np_scsi_target *t, int *err)
{
    ndmp_scsi_set_target_request q{
        const_cast<char *>(t->device), static_cast<uint16_t>(t->controller),
        static_cast<uint16_t>(t->id), static_cast<uint16_t>(t->lun < 1 ? 0 : t->lun)};
    return plain(h, 0x203, &q, err);
}

FSP_API int np__scsi_reset_device(np_handle *h, int *err)
{
    return plain(h, 0x204, nullptr, err);
}

FSP_API int np__scsi_reset_bus(np_handle *h, int *err)
{
    return plain(h, 0x205, nullptr, err);
}

} // extern "C"
