// DATA: state of each version, backup and recovery starts, environment,
// listen and connect.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Carries the DATA bodies, with separate filters where protocol versions differ in layout.
// Versions 2 and 3 use xdr_ndmp_addr_v2_3 for addresses and the unsuffixed filters use
// xdr_ndmp_addr, so an address struct must not be passed across that line. Each chain fixes the
// wire order and returns false at the first field that fails. Nothing in the body tells the
// versions apart, so the caller has to choose the filter.
bool_t xdr_ndmp_data_get_state_reply_v2(XDR *x, ndmp_data_get_state_reply_v2 *p)
{
    return u32(x, &p->error) && u32(x, &p->operation) && u32(x, &p->state) &&
           u32(x, &p->halt_reason) && quad(x, &p->bytes_processed) &&
           quad(x, &p->est_bytes_remain) && u32(x, &p->est_time_remain) &&
           xdr_ndmp_addr_v2_3(x, &p->mover) && quad(x, &p->read_offset) && quad(x, &p->read_length);
}

// Puts invalid ahead of error, which shifts everything after it by one word: the address starts at
// byte 40 here (five words, two quads, one word) against byte 36 in v2. The v2 filter would take
// invalid for the error.
bool_t xdr_ndmp_data_get_state_reply_v3(XDR *x, ndmp_data_get_state_reply_v3 *p)
{
    return u32(x, &p->invalid) && u32(x, &p->error) && u32(x, &p->operation) && u32(x, &p->state) &&
           u32(x, &p->halt_reason) && quad(x, &p->bytes_processed) &&
           quad(x, &p->est_bytes_remain) && u32(x, &p->est_time_remain) &&
           xdr_ndmp_addr_v2_3(x, &p->data_connection_addr) && quad(x, &p->read_offset) &&
           quad(x, &p->read_length);
}

// Same sequence as v3, but the first word is unsupported and the address uses the newer filter.
bool_t xdr_ndmp_data_get_state_reply(XDR *x, ndmp_data_get_state_reply *p)
{
    return u32(x, &p->unsupported) && u32(x, &p->error) && u32(x, &p->operation) &&
           u32(x, &p->state) && u32(x, &p->halt_reason) && quad(x, &p->bytes_processed) &&
           quad(x, &p->est_bytes_remain) && u32(x, &p->est_time_remain) &&
           xdr_ndmp_addr(x, &p->data_connection_addr) && quad(x, &p->read_offset) &&
           quad(x, &p->read_length);
}

// Version 2 names the mover in the start request itself; the later form has no address, which
// travels in the separate connect and listen bodies instead.
bool_t xdr_ndmp_data_start_backup_request_v2(XDR *x, ndmp_data_start_backup_request_v2 *p)
{
    return xdr_ndmp_addr_v2_3(x, &p->mover) && text(x, &p->bu_type) &&
           array(x, &p->env_val, &p->env_len, xdr_ndmp_pval);
}

bool_t xdr_ndmp_data_start_backup_request(XDR *x, ndmp_data_start_backup_request *p)
{
    return text(x, &p->bu_type) && array(x, &p->env_val, &p->env_len, xdr_ndmp_pval);
}
NDMP_ERROR_REPLY(data_start_backup_reply)

bool_t xdr_ndmp_data_start_recover_request_v2(XDR *x, ndmp_data_start_recover_request_v2 *p)
{
    return xdr_ndmp_addr_v2_3(x, &p->mover) && array(x, &p->env_val, &p->env_len, xdr_ndmp_pval) &&
           array(x, &p->nlist_val, &p->nlist_len, xdr_ndmp_name_v2) && text(x, &p->bu_type);
}

// bu_type comes last here, after both lists, while the backup request sends it before the
// environment. Keep the two orders apart when editing.
bool_t xdr_ndmp_data_start_recover_request(XDR *x, ndmp_data_start_recover_request *p)
{
    return array(x, &p->env_val, &p->env_len, xdr_ndmp_pval) &&
           array(x, &p->nlist_val, &p->nlist_len, xdr_ndmp_name) && text(x, &p->bu_type);
}
NDMP_ERROR_REPLY(data_start_recover_reply)

bool_t xdr_ndmp_data_start_recover_filehist_request(XDR *x, ndmp_data_start_recover_request *p)
{
    // The file history variant has the same body as a plain recovery, so a change to that filter
    // changes this message too.
    return xdr_ndmp_data_start_recover_request(x, p);
}
NDMP_ERROR_REPLY(data_start_recover_filehist_reply)
NDMP_ERROR_REPLY(data_abort_reply)
NDMP_ERROR_REPLY(data_stop_reply)

bool_t xdr_ndmp_data_get_env_reply(XDR *x, ndmp_data_get_env_reply *p)
{
    return u32(x, &p->error) && array(x, &p->env_val, &p->env_len, xdr_ndmp_pval);
}

bool_t xdr_ndmp_data_listen_request(XDR *x, ndmp_data_listen_request *p)
{
    return u32(x, &p->addr_type);
}

bool_t xdr_ndmp_data_listen_reply_v3(XDR *x, ndmp_data_listen_reply_v3 *p)
{
    return u32(x, &p->error) && xdr_ndmp_addr_v2_3(x, &p->data_connection_addr);
}

// The address member is called connect_addr here and data_connection_addr in the v3 struct; it
// holds the same place after error.
bool_t xdr_ndmp_data_listen_reply(XDR *x, ndmp_data_listen_reply *p)
{
    return u32(x, &p->error) && xdr_ndmp_addr(x, &p->connect_addr);
}

bool_t xdr_ndmp_data_connect_request_v3(XDR *x, ndmp_data_connect_request_v3 *p)
{
    return xdr_ndmp_addr_v2_3(x, &p->addr);
}

bool_t xdr_ndmp_data_connect_request(XDR *x, ndmp_data_connect_request *p)
{
    return xdr_ndmp_addr(x, &p->addr);
}
NDMP_ERROR_REPLY(data_connect_reply)

} // extern "C"
