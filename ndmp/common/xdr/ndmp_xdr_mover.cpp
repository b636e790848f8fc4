// MOVER: state of each version, listen, window, reads, record size, connect.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Transfers the mover requests and replies as fixed field sequences, one && chain per body, in the
// direction the XDR handle selects. Replies put error first and nothing branches on it, so the
// remaining fields travel even after a failure. Addresses come in two forms, xdr_ndmp_addr_v2_3
// and xdr_ndmp_addr, and the routine called has to fit the protocol version in use.
bool_t xdr_ndmp_mover_get_state_reply_v2(XDR *x, ndmp_mover_get_state_reply_v2 *p)
{
    return u32(x, &p->error) && u32(x, &p->state) && u32(x, &p->pause_reason) &&
           u32(x, &p->halt_reason) && u32(x, &p->record_size) && u32(x, &p->record_num) &&
           quad(x, &p->data_written) && quad(x, &p->seek_position) &&
           quad(x, &p->bytes_left_to_read) && quad(x, &p->window_offset) &&
           quad(x, &p->window_length);
}

bool_t xdr_ndmp_mover_get_state_reply_v3(XDR *x, ndmp_mover_get_state_reply_v3 *p)
{
    // The fields before the address match the v2 reply: six words and five quads, 6*4 + 5*8 = 64
    // bytes, so the address begins at byte 64.
    return u32(x, &p->error) && u32(x, &p->state) && u32(x, &p->pause_reason) &&
           u32(x, &p->halt_reason) && u32(x, &p->record_size) && u32(x, &p->record_num) &&
           quad(x, &p->data_written) && quad(x, &p->seek_position) &&
           quad(x, &p->bytes_left_to_read) && quad(x, &p->window_offset) &&
           quad(x, &p->window_length) && xdr_ndmp_addr_v2_3(x, &p->data_connection_addr);
}

bool_t xdr_ndmp_mover_get_state_reply(XDR *x, ndmp_mover_get_state_reply *p)
{
    // The mode comes before state here, which moves state from byte 4 to byte 8 and the address
    // from byte 64 to byte 68. A v3 body would therefore be misread by this routine.
    return u32(x, &p->error) && u32(x, &p->mode) && u32(x, &p->state) && u32(x, &p->pause_reason) &&
           u32(x, &p->halt_reason) && u32(x, &p->record_size) && u32(x, &p->record_num) &&
           quad(x, &p->bytes_moved) && quad(x, &p->seek_position) &&
           quad(x, &p->bytes_left_to_read) && quad(x, &p->window_offset) &&
           quad(x, &p->window_length) && xdr_ndmp_addr(x, &p->data_connection_addr);
}

bool_t xdr_ndmp_mover_listen_request(XDR *x, ndmp_mover_listen_request *p)
{
    return u32(x, &p->mode) && u32(x, &p->addr_type);
}

bool_t xdr_ndmp_mover_listen_reply_v2_3(XDR *x, ndmp_mover_listen_reply_v2_3 *p)
{
    return u32(x, &p->error) && xdr_ndmp_addr_v2_3(x, &p->data_connection_addr);
}

bool_t xdr_ndmp_mover_listen_reply(XDR *x, ndmp_mover_listen_reply *p)
{
    return u32(x, &p->error) && xdr_ndmp_addr(x, &p->connect_addr);
}
NDMP_ERROR_REPLY(mover_continue_reply)
NDMP_ERROR_REPLY(mover_abort_reply)
NDMP_ERROR_REPLY(mover_stop_reply)

bool_t xdr_ndmp_mover_set_window_request(XDR *x, ndmp_mover_window_request *p)
{
    return quad(x, &p->offset) && quad(x, &p->length);
}
NDMP_ERROR_REPLY(mover_set_window_reply)

bool_t xdr_ndmp_mover_read_request(XDR *x, ndmp_mover_window_request *p)
{
    // Shares its struct and layout with the set-window request, so a change to
    // ndmp_mover_window_request concerns both messages.
    return quad(x, &p->offset) && quad(x, &p->length);
}
NDMP_ERROR_REPLY(mover_read_reply)
NDMP_ERROR_REPLY(mover_close_reply)

bool_t xdr_ndmp_mover_set_record_size_request(XDR *x, ndmp_mover_set_record_size_request *p)
{
    return u32(x, &p->len);
}
NDMP_ERROR_REPLY(mover_set_record_size_reply)

bool_t xdr_ndmp_mover_connect_request_v3(XDR *x, ndmp_mover_connect_request_v3 *p)
{
    return u32(x, &p->mode) && xdr_ndmp_addr_v2_3(x, &p->addr);
}

bool_t xdr_ndmp_mover_connect_request(XDR *x, ndmp_mover_connect_request *p)
{
    return u32(x, &p->mode) && xdr_ndmp_addr(x, &p->addr);
}
NDMP_ERROR_REPLY(mover_connect_reply)

} // extern "C"
