// LOG: log lines, debug lines, recovered-file results and messages.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Moves the log bodies to or from the XDR stream, with the order of each && chain as the wire
// order. A field that fails ends the chain, so later fields stay untouched and the caller gets 0.
bool_t xdr_ndmp_log_log_request(XDR *x, ndmp_log_log_request *p)
{
    return text(x, &p->entry);
}

bool_t xdr_ndmp_log_debug_request(XDR *x, ndmp_log_debug_request *p)
{
    return u32(x, &p->level) && text(x, &p->message);
}

bool_t xdr_ndmp_log_file_request_v2(XDR *x, ndmp_log_file_request_v2 *p)
{
    // The ssid sits between name and error, so the v3 routine would take it for the error.
    return text(x, &p->name) && u16(x, &p->ssid) && u32(x, &p->error);
}

bool_t xdr_ndmp_log_file_request_v3(XDR *x, ndmp_log_file_request_v3 *p)
{
    return text(x, &p->name) && u32(x, &p->error);
}

bool_t xdr_ndmp_log_file_post(XDR *x, ndmp_log_file_request_v3 *p)
{
    return xdr_ndmp_log_file_request_v3(x, p);
}

bool_t xdr_ndmp_log_message_request_v3(XDR *x, ndmp_log_message_request_v3 *p)
{
    return u32(x, &p->log_type) && u32(x, &p->message_id) && text(x, &p->entry);
}

bool_t xdr_ndmp_log_message_post(XDR *x, ndmp_log_message_post *p)
{
    // The sequence is transferred whatever associated_message_valid holds, so the sender has to
    // set it every time.
    return u32(x, &p->log_type) && u32(x, &p->message_id) && text(x, &p->entry) &&
           u32(x, &p->associated_message_valid) && u32(x, &p->associated_message_sequence);
}

} // extern "C"
