// CONFIG: host, server, butype, file system, device and extension lists.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Carries the CONFIG bodies between memory and an XDR stream, one filter per body, with the larger
// replies built from element filters handed to array. By XDR convention the stream's operation
// selects encoding, decoding or freeing, so the order of the calls in each chain is the wire order
// for both directions. The && chains stop at the first field that fails and return false, leaving
// the later fields unvisited.
bool_t xdr_ndmp_config_get_host_info_reply_v2(XDR *x, ndmp_config_get_host_info_reply_v2 *p)
{
    return u32(x, &p->error) && text(x, &p->hostname) && text(x, &p->os_type) &&
           text(x, &p->os_vers) && text(x, &p->hostid) &&
           array(x, &p->auth_type_val, &p->auth_type_len, enum_elem);
}

// Ends at hostid, without the auth type list of the v2 body. Running the v2 filter on this body
// would look for a list count after its last field, so the caller has to pick the filter by
// protocol version.
bool_t xdr_ndmp_config_get_host_info_reply(XDR *x, ndmp_config_get_host_info_reply *p)
{
    return u32(x, &p->error) && text(x, &p->hostname) && text(x, &p->os_type) &&
           text(x, &p->os_vers) && text(x, &p->hostid);
}

bool_t xdr_ndmp_config_get_butype_attr_request_v2(XDR *x, ndmp_config_get_butype_attr_request_v2 *p)
{
    return text(x, &p->name);
}

bool_t xdr_ndmp_config_get_butype_attr_reply_v2(XDR *x, ndmp_config_get_butype_attr_reply_v2 *p)
{
    return u32(x, &p->error) && u32(x, &p->attrs);
}

bool_t xdr_ndmp_config_get_connection_type_reply(XDR *x, ndmp_config_get_connection_type_reply *p)
{
    return u32(x, &p->error) && array(x, &p->addr_types_val, &p->addr_types_len, enum_elem);
}

bool_t xdr_ndmp_config_get_auth_attr_request(XDR *x, ndmp_config_get_auth_attr_request *p)
{
    return u32(x, &p->auth_type);
}

// server_attr is processed even when error is nonzero, so a sender must leave it in a state the
// nested filter can encode.
bool_t xdr_ndmp_config_get_auth_attr_reply(XDR *x, ndmp_config_get_auth_attr_reply *p)
{
    return u32(x, &p->error) && xdr_ndmp_auth_attr(x, &p->server_attr);
}

// attrs comes after a list of variable length and so has no fixed offset; it can be read only once
// the whole environment has been consumed.
bool_t xdr_ndmp_butype_info(XDR *x, ndmp_butype_info *p)
{
    return text(x, &p->butype_name) &&
           array(x, &p->default_env_val, &p->default_env_len, xdr_ndmp_pval) && u32(x, &p->attrs);
}

bool_t xdr_ndmp_config_get_butype_info_reply(XDR *x, ndmp_config_get_butype_info_reply *p)
{
    return u32(x, &p->error) &&
           array(x, &p->butype_info_val, &p->butype_info_len, xdr_ndmp_butype_info);
}

// No field is skipped on account of invalid: a sender has to give every string, quad and list an
// encodable value, including those it marks as not meaningful.
bool_t xdr_ndmp_fs_info(XDR *x, ndmp_fs_info *p)
{
    return u32(x, &p->invalid) && text(x, &p->fs_type) && text(x, &p->fs_logical_device) &&
           text(x, &p->fs_physical_device) && quad(x, &p->total_size) && quad(x, &p->used_size) &&
           quad(x, &p->avail_size) && quad(x, &p->total_inodes) && quad(x, &p->used_inodes) &&
           array(x, &p->fs_env_val, &p->fs_env_len, xdr_ndmp_pval) && text(x, &p->fs_status);
}

bool_t xdr_ndmp_config_get_fs_info_reply(XDR *x, ndmp_config_get_fs_info_reply *p)
{
    return u32(x, &p->error) && array(x, &p->fs_info_val, &p->fs_info_len, xdr_ndmp_fs_info);
}

bool_t xdr_ndmp_device_capability(XDR *x, ndmp_device_capability *p)
{
    return text(x, &p->device) && u32(x, &p->attr) &&
           array(x, &p->capability_val, &p->capability_len, xdr_ndmp_pval);
}

bool_t xdr_ndmp_device_info(XDR *x, ndmp_device_info *p)
{
    return text(x, &p->model) &&
           array(x, &p->caplist_val, &p->caplist_len, xdr_ndmp_device_capability);
}

// One body for the tape and SCSI replies, so a change here alters both messages. Lists nest three
// deep: one model with two devices of three capability pairs each yields six ndmp_pval entries.
static bool_t device_info_reply(XDR *x, ndmp_config_get_device_info_reply *p)
{
    return u32(x, &p->error) &&
           array(x, &p->device_info_val, &p->device_info_len, xdr_ndmp_device_info);
}
bool_t xdr_ndmp_config_get_tape_info_reply(XDR *x, ndmp_config_get_device_info_reply *p)
{
    return device_info_reply(x, p);
}
bool_t xdr_ndmp_config_get_scsi_info_reply(XDR *x, ndmp_config_get_device_info_reply *p)
{
    return device_info_reply(x, p);
}

bool_t xdr_ndmp_config_get_server_info_reply(XDR *x, ndmp_config_get_server_info_reply *p)
{
    return u32(x, &p->error) && text(x, &p->vendor_name) && text(x, &p->product_name) &&
           text(x, &p->revision_number) &&
           array(x, &p->auth_type_val, &p->auth_type_len, enum_elem);
}

// One class with all its versions. A class with versions 1 and 2 travels as the class id, the
// count 2, then 1 and 2.
bool_t xdr_ndmp_class_list(XDR *x, ndmp_class_list *p)
{
    return u16(x, &p->ext_class_id) && array(x, &p->ext_version_val, &p->ext_version_len, u16_elem);
}

bool_t xdr_ndmp_class_version(XDR *x, ndmp_class_version *p)
{
    return u16(x, &p->ext_class_id) && u16(x, &p->ext_version);
}

bool_t xdr_ndmp_config_get_ext_list_reply(XDR *x, ndmp_config_get_ext_list_reply *p)
{
    return u32(x, &p->error) &&
           array(x, &p->class_list_val, &p->class_list_len, xdr_ndmp_class_list);
}

// Each entry pairs a class with a single version, unlike the reply above that offers a version
// list per class.
bool_t xdr_ndmp_config_set_ext_list_request(XDR *x, ndmp_config_set_ext_list_request *p)
{
    return array(x, &p->ndmp_selected_ext_val, &p->ndmp_selected_ext_len, xdr_ndmp_class_version);
}
NDMP_ERROR_REPLY(config_set_ext_list_reply)

} // extern "C"
