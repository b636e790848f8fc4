// NOTIFY: the posts of the data and mover services and of the connection.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Moves the notification bodies to or from the XDR stream, field by field, until one fails or the
// last is done. Halt notices depend on the protocol version: the v2_3 form adds a text after the
// reason, while the later form is a single 4-byte word.
bool_t xdr_ndmp_notify_data_halted_request_v2_3(XDR *x, ndmp_notify_halted_request_v2_3 *p)
{
    return u32(x, &p->reason) && text(x, &p->text_reason);
}

bool_t xdr_ndmp_notify_data_halted_post(XDR *x, ndmp_notify_halted_post *p)
{
    return u32(x, &p->reason);
}

bool_t xdr_ndmp_notify_connection_status_post(XDR *x, ndmp_notify_connection_status_post *p)
{
    return u32(x, &p->reason) && u16(x, &p->protocol_version) && text(x, &p->text_reason);
}

bool_t xdr_ndmp_notify_mover_halted_request_v2_3(XDR *x, ndmp_notify_halted_request_v2_3 *p)
{
    // Both v2_3 halt notices share one body, so changing the data form changes the mover form too.
    return xdr_ndmp_notify_data_halted_request_v2_3(x, p);
}

bool_t xdr_ndmp_notify_mover_halted_post(XDR *x, ndmp_notify_halted_post *p)
{
    return u32(x, &p->reason);
}

bool_t xdr_ndmp_notify_mover_paused_post(XDR *x, ndmp_notify_mover_paused_post *p)
{
    return u32(x, &p->reason) && quad(x, &p->seek_position);
}

bool_t xdr_ndmp_notify_data_read_post(XDR *x, ndmp_notify_data_read_post *p)
{
    return quad(x, &p->offset) && quad(x, &p->length);
}

} // extern "C"
