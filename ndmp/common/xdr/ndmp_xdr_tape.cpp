// TAPE: open, state of each version, positioning, reads and writes.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Transfers the tape bodies in wire order, in the direction the XDR handle selects. The state
// reply has three layouts that differ in their first and last fields, so the routine has to fit
// the protocol version. CDB messages are passed on to the SCSI routines.
bool_t xdr_ndmp_tape_open_request(XDR *x, ndmp_tape_open_request *p)
{
    return text(x, &p->device) && u32(x, &p->mode);
}
NDMP_ERROR_REPLY(tape_open_reply)
NDMP_ERROR_REPLY(tape_close_reply)

bool_t xdr_ndmp_tape_get_state_reply_v2(XDR *x, ndmp_tape_get_state_reply_v2 *p)
{
    return u32(x, &p->error) && u32(x, &p->flags) && u32(x, &p->file_num) &&
           u32(x, &p->soft_errors) && u32(x, &p->block_size) && u32(x, &p->blockno) &&
           quad(x, &p->total_space) && quad(x, &p->space_remain);
}

bool_t xdr_ndmp_tape_get_state_reply_v3(XDR *x, ndmp_tape_get_state_reply_v3 *p)
{
    // The invalid word comes before error, so error is at byte 4 here but at byte 0 in the v2
    // reply. With partition at the end the body is 48 bytes, against 40 for v2.
    return u32(x, &p->invalid) && u32(x, &p->error) && u32(x, &p->flags) && u32(x, &p->file_num) &&
           u32(x, &p->soft_errors) && u32(x, &p->block_size) && u32(x, &p->blockno) &&
           quad(x, &p->total_space) && quad(x, &p->space_remain) && u32(x, &p->partition);
}

bool_t xdr_ndmp_tape_get_state_reply(XDR *x, ndmp_tape_get_state_reply *p)
{
    // Like v3, this form has one word before error, but it ends without a partition, which makes
    // it 44 bytes.
    return u32(x, &p->unsupported) && u32(x, &p->error) && u32(x, &p->flags) &&
           u32(x, &p->file_num) && u32(x, &p->soft_errors) && u32(x, &p->block_size) &&
           u32(x, &p->blockno) && quad(x, &p->total_space) && quad(x, &p->space_remain);
}

bool_t xdr_ndmp_tape_mtio_request(XDR *x, ndmp_tape_mtio_request *p)
{
    return u32(x, &p->tape_op) && u32(x, &p->count);
}

bool_t xdr_ndmp_tape_mtio_reply(XDR *x, ndmp_tape_mtio_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->resid_count);
}

bool_t xdr_ndmp_tape_write_request(XDR *x, ndmp_tape_write_request *p)
{
    return bytes(x, &p->data_out_val, &p->data_out_len, NDMP_MAX_DATA);
}

bool_t xdr_ndmp_tape_write_reply(XDR *x, ndmp_tape_write_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->count);
}

bool_t xdr_ndmp_tape_read_request(XDR *x, ndmp_tape_read_request *p)
{
    return u32(x, &p->count);
}

bool_t xdr_ndmp_tape_read_reply(XDR *x, ndmp_tape_read_reply *p)
{
    // The byte string is transferred even when error is set, so a failed read must leave
    // data_in_len at zero unless it has data to return. Such an empty reply is 8 bytes: the error
    // and a zero length.
    return u32(x, &p->error) && bytes(x, &p->data_in_val, &p->data_in_len, NDMP_MAX_DATA);
}

bool_t xdr_ndmp_tape_execute_cdb_request(XDR *x, ndmp_execute_cdb_request *p)
{
    return xdr_ndmp_execute_cdb_request(x, p);
}

bool_t xdr_ndmp_tape_execute_cdb_reply(XDR *x, ndmp_execute_cdb_reply *p)
{
    return xdr_ndmp_execute_cdb_reply(x, p);
}

} // extern "C"
