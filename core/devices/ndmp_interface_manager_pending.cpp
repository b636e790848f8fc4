/* Operations of the interface manager still to come; each fails plainly. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

using kd::qnp::fail;

// Gives operations of the interface manager bodies that do no work. Those that report through err
// give QNP_ERR_NOT_SUPPORTED, except qnp__delete_wdog, which succeeds; the void ones return
// without touching their arguments. Apart from err and the connection pointer of qnp__connect,
// output arguments are left unwritten, so a caller has to go by the returned status before reading
// them.
int qnp__connect(qho_host *, int, qnp_connection **out, int *err)
{
    *out = nullptr;
    return fail(err, QNP_ERR_NOT_SUPPORTED);
}
int qnp__await_connection_status(np_handle *, int *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__authorize(np_handle *, const cvcf_ndmp_record *, const qho_host *, int, int, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
// The caller's connection pointer is not cleared, so it still holds its old value after the
// failure.
int qnp__disconnect(qnp_connection **, int, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__set_device_state(qnp_connection *, int, const qde_device *, const qde_attachment *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__dev_retain_connection(int, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
void qnp__set_cb(qnp_connection *, const qnp_callbacks *) {}
int qnp__fetch_host_and_device(const char *, qho_host **, qde_device **, qde_attachment **, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__resolve_device(int, const char *, qnp_device_ref *, char *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
void qnp__free_device_ref(qnp_device_ref *) {}
// The result is a device handle, where 0 or more means open, so failure has to be -1 and fail's
// own result is not passed on.
int qnp__open(qnp_device_ref *, uint32_t, int *err) { fail(err, QNP_ERR_NOT_SUPPORTED); return -1; }
int qnp__make_host_info(const qnp_connection *, qnp_host_info **, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
void qnp__nfy_cb(np_handle *, int, int, int, uint64_t, const char *, int) {}
void qnp__nfy_dr_cb(np_handle *, uint64_t, uint64_t) {}
void qnp__add_dir_cb(np_handle *, const np_dir_entry *) {}
void qnp__add_node_cb(np_handle *, const np_node_entry *) {}
void qnp__log_file_cb(np_handle *, const char *, int) {}
void qnp__index_cb(np_handle *, const void *, uint32_t) {}
void qnp__stat_cb(np_handle *, np_stat_record) {}
void qnp__conn_data_cb(np_handle *, np_addr *) {}
void qnp__wdog_func(void) {}
// Reports success, since there is no watchdog here to delete and a caller shutting down should not
// see an error.
int qnp__delete_wdog(int *err) { *err = 0; return 1; }
int qnp__wst_open(const char *, int, int, void **, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__wst_close(void *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
// The text buffers are not even terminated, so they must not be read as strings after this
// failure.
int qnp__wst_get_config(const char *, int, char *, char *, char *, int *, int *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__wst_exec_cdb(void *, wst_phantom_request *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
// Nothing to release, as qnp__wst_exec_cdb above hands out no reply.
void qnp__wst_free_data(void *, wst_phantom_request *) {}
// There is no err argument; the 0 alone tells of the failure and status is not filled in.
int qnp__wst_reset_device(void *, wst_status *) { return 0; }
int qnp__wst_conn_type(void *, int *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
// Here 0 is an answer, not an error: no sense data is to be expected with a good status.
int qnp__wst_sense_on_good_status(void *) { return 0; }
void qnp__wst_set_ssl_noencrypt(void *) {}
int qnp__wst_get_fd(void *, int *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
int qnp__wst_get_xfer_limit(void *, int *, int *err) { return fail(err, QNP_ERR_NOT_SUPPORTED); }
