// What the files of the NDMP client library share.
#ifndef KD_NDMP_CLIENT_NP_INTERNAL_H
#define KD_NDMP_CLIENT_NP_INTERNAL_H

#include <stddef.h>

#include "ndmp/client/np.h"

namespace kd::np
{

// Trace switches of the thread, settled from the environment at first use.
bool nfy_verbose();
bool fh_verbose();
bool file_verbose();

// The client message table (rows and terminating row) and its byte size.
const ndmp_msg_row *client_table(size_t *size);

// Number of rows without the terminating one.
size_t client_table_rows();

// The handler of the post with code (every post of the table has one).
ndmp_msg_handler post_handler(uint32_t code);

// The client handle of a connection (its client data).
inline np_handle *handle_of(ndmp_connection *c)
{
    return static_cast<np_handle *>(ndmpGetClientData(c));
}

// While the caller holds a reply (its buffers lie inside it) no request
// may go out: true with *err NP_ERR_FREE_MESSAGE.
bool held(np_handle *h, int *err);

// Releases the connection's reply unless the caller holds it.
void release(np_handle *h);

// Sends code with body (or none) and judges the exchange; the reply stays
// in *reply until ndmpFreeMessage. error_at is the offset of the reply
// body's error word. Returns 1, or 0 with *err (NP_ERR_FREE_MESSAGE, nothing
// sent, while a reply is held).
int exchange(np_handle *h, uint32_t code, void *body, void **reply, size_t error_at, int *err);

// Post handlers of the NOTIFY family.
void np__nfy_connection_status(ndmp_connection *c, void *body);
void np__nfy_data_halted(ndmp_connection *c, void *body);
void np__nfy_mover_halted(ndmp_connection *c, void *body);
void np__nfy_mover_paused(ndmp_connection *c, void *body);
void np__nfy_data_read(ndmp_connection *c, void *body);

// Post handlers of the LOG, FH and extension families.
void np__log_log(ndmp_connection *c, void *body);
void np__log_debug(ndmp_connection *c, void *body);
void np__log_file(ndmp_connection *c, void *body);
void np__log_message(ndmp_connection *c, void *body);
void np__fh_add_unix_path(ndmp_connection *c, void *body);
void np__fh_add_unix_dir(ndmp_connection *c, void *body);
void np__fh_add_unix_node(ndmp_connection *c, void *body);
void np__fh_add_file(ndmp_connection *c, void *body);
void np__fh_add_dir(ndmp_connection *c, void *body);
void np__fh_add_node(ndmp_connection *c, void *body);
void kdn_stat_data(ndmp_connection *c, void *body);
void kdn_stat_data_v2(ndmp_connection *c, void *body);
void np__kdn_nfy_index_data(ndmp_connection *c, void *body);
void np__kdn_nfy_path_data(ndmp_connection *c, void *body);
void np__kdn_nfy_conn_data(ndmp_connection *c, void *body);
void np__snap_nfy_create_end(ndmp_connection *c, void *body);
void np__snap_nfy_delete_end(ndmp_connection *c, void *body);
void np__snap_nfy_recover_end(ndmp_connection *c, void *body);
// The SnapVault handler of code, null for another code.
ndmp_msg_handler sv_handler(uint32_t code);

// Frees the log lines and log-message routines of a handle.
void free_log_state(np_handle *h);

} // namespace kd::np

#endif
