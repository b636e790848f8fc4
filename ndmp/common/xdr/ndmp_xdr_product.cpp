// This product's class 0x20C0 (diagnostics, SSL security, the engine's
// requests and posts) and the test class 0x7FF0 (echo).
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Builds each message body from the shared primitives in wire order and stops at the first part
// that fails. Lists hand a record routine, such as this one, to array, and requests that are
// nothing but pval records go through pvals. Address bodies leave their layout to xdr_ndmp_addr.
bool_t xdr_ndmp_ws_diag_proc_unit(XDR *x, ndmp_ws_diag_proc_unit *p)
{
    return u16(x, &p->id) && text(x, &p->name);
}

bool_t xdr_ndmp_ws_diag_get_id_reply(XDR *x, ndmp_ws_diag_get_id_reply *p)
{
    return u32(x, &p->error) && array(x, &p->units_val, &p->units_len, xdr_ndmp_ws_diag_proc_unit);
}

bool_t xdr_ndmp_ws_diag_config_request(XDR *x, ndmp_ws_diag_config_request *p)
{
    return u32(x, &p->scope) && text(x, &p->text1) && u32(x, &p->value) && text(x, &p->text2);
}

bool_t xdr_ndmp_ws_diag_config_reply(XDR *x, ndmp_ws_diag_config_reply *p)
{
    return u32(x, &p->error) && text(x, &p->text1) && u32(x, &p->value) && text(x, &p->text2);
}

bool_t xdr_ndmp_ws_diag_exec_request(XDR *x, ndmp_ws_diag_exec_request *p)
{
    return text(x, &p->command);
}
NDMP_ERROR_REPLY(ws_diag_reply)
NDMP_ERROR_REPLY(sec_reply)

static bool pvals(XDR *x, ndmp_kdn_pval_list *p)
{
    // Serves the bare pval lists: credentials, arguments, mover arguments and path data. This
    // keeps their wire form the same, and an empty list is still a count word of zero.
    return array(x, &p->pvals_val, &p->pvals_len, xdr_ndmp_pval);
}
bool_t xdr_ndmp_kdn_set_credentials_request(XDR *x, ndmp_kdn_pval_list *p)
{
    return pvals(x, p);
}

bool_t xdr_ndmp_kdn_set_encryptkey_request(XDR *x, ndmp_kdn_set_encryptkey_request *p)
{
    // Six fixed values come first, then three byte strings, each with its own length. Order
    // matters: the strings have the same wire form, so swapping two would still decode without an
    // error but put the bytes in the wrong fields.
    return words(x, p->value, 6) && bytes(x, &p->hash, &p->hash_len) &&
           bytes(x, &p->salt, &p->salt_len) && bytes(x, &p->material, &p->material_len);
}

bool_t xdr_ndmp_kdn_args_request(XDR *x, ndmp_kdn_pval_list *p)
{
    return pvals(x, p);
}

bool_t xdr_ndmp_kdn_args_reply(XDR *x, ndmp_kdn_args_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->value);
}

bool_t xdr_ndmp_kdn_mover_args_request(XDR *x, ndmp_kdn_pval_list *p)
{
    return pvals(x, p);
}

bool_t xdr_ndmp_kdn_set_sectionoid_request(XDR *x, ndmp_kdn_set_sectionoid_request *p)
{
    return u32(x, &p->section_oid);
}

bool_t xdr_ndmp_kdn_mover_setconn_request(XDR *x, ndmp_kdn_addr_body *p)
{
    return xdr_ndmp_addr(x, &p->address);
}
NDMP_ERROR_REPLY(kdn_reply)

bool_t xdr_ndmp_kdn_notify_stat_data_post(XDR *x, ndmp_kdn_notify_stat_data_post *p)
{
    // Thirteen quads and two words make 13*8 + 2*4 = 112 bytes. Swapping two quads would not make
    // decoding fail; it would only report wrong counts.
    return quad(x, &p->entries_scanned) && quad(x, &p->entries_excluded) &&
           quad(x, &p->entries_skipped) && quad(x, &p->files) && quad(x, &p->directories) &&
           quad(x, &p->hardlinks) && quad(x, &p->symlinks) && quad(x, &p->mount_points_skipped) &&
           quad(x, &p->filesys_errors) && quad(x, &p->unknown_type) && quad(x, &p->sparse_files) &&
           quad(x, &p->kbytes_scanned) && quad(x, &p->file_kbytes) && u32(x, &p->errors1) &&
           u32(x, &p->errors2);
}

bool_t xdr_ndmp_kdn_notify_path_data_post(XDR *x, ndmp_kdn_pval_list *p)
{
    return pvals(x, p);
}

bool_t xdr_ndmp_kdn_notify_index_data_post(XDR *x, ndmp_kdn_notify_index_data_post *p)
{
    // The index data is bounded by NDMP_MAX_DATA, so a sender has to split a larger amount over
    // several posts.
    return bytes(x, &p->index_data_val, &p->index_data_len, NDMP_MAX_DATA);
}

bool_t xdr_ndmp_kdn_notify_stat_data_v2_post(XDR *x, ndmp_kdn_notify_stat_data_v2_post *p)
{
    // The first form is a prefix of this one, so the two device counters start at byte 112 and the
    // body is 128 bytes long. A field added to the first form would shift them.
    return xdr_ndmp_kdn_notify_stat_data_post(x, &p->stats) && quad(x, &p->device_bytes_written) &&
           quad(x, &p->device_bytes_read);
}

bool_t xdr_ndmp_kdn_notify_conn_data_post(XDR *x, ndmp_kdn_addr_body *p)
{
    return xdr_ndmp_addr(x, &p->address);
}

bool_t xdr_ndmp_kdn_device_xfer_limit_reply(XDR *x, ndmp_kdn_device_xfer_limit_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->limit);
}

bool_t xdr_ndmp_kdn_iface(XDR *x, ndmp_kdn_iface *p)
{
    return text(x, &p->name) && xdr_ndmp_addr(x, &p->address);
}

bool_t xdr_ndmp_kdn_get_iface_list_reply(XDR *x, ndmp_kdn_get_iface_list_reply *p)
{
    return u32(x, &p->error) && array(x, &p->ifaces_val, &p->ifaces_len, xdr_ndmp_kdn_iface);
}

bool_t xdr_ndmp_test_echo_request_v1(XDR *x, ndmp_test_echo_request_v1 *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_test_echo_reply_v1(XDR *x, ndmp_test_echo_reply_v1 *p)
{
    return u32(x, &p->error) && text(x, &p->text);
}

bool_t xdr_ndmp_test_echo_request_v2(XDR *x, ndmp_test_echo_request_v2 *p)
{
    // The value follows the text, so its offset depends on the string: after "abc" it starts at
    // byte 8.
    return text(x, &p->text) && u16(x, &p->value);
}

bool_t xdr_ndmp_test_echo_reply_v2(XDR *x, ndmp_test_echo_reply_v2 *p)
{
    return u32(x, &p->error) && text(x, &p->text) && u16(x, &p->value);
}

} // extern "C"
