// SCSI: device open and targets, and the execute-CDB forms TAPE shares.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Transfers the device and command bodies as flat field chains, in the direction the XDR handle
// selects. The tape service calls the two CDB routines here, so a change to either affects both
// services.
bool_t xdr_ndmp_scsi_open_request(XDR *x, ndmp_scsi_open_request *p)
{
    return text(x, &p->device);
}
NDMP_ERROR_REPLY(scsi_open_reply)
NDMP_ERROR_REPLY(scsi_close_reply)

bool_t xdr_ndmp_scsi_get_state_reply(XDR *x, ndmp_scsi_get_state_reply *p)
{
    // These fields are signed, while the set-target request uses u16 for the same names; -1 stays
    // -1 here.
    return u32(x, &p->error) && i16(x, &p->target_controller) && i16(x, &p->target_id) &&
           i16(x, &p->target_lun);
}

bool_t xdr_ndmp_scsi_set_target_request(XDR *x, ndmp_scsi_set_target_request *p)
{
    return text(x, &p->device) && u16(x, &p->target_controller) && u16(x, &p->target_id) &&
           u16(x, &p->target_lun);
}
NDMP_ERROR_REPLY(scsi_set_target_reply)
NDMP_ERROR_REPLY(scsi_reset_device_reply)
NDMP_ERROR_REPLY(scsi_reset_bus_reply)

bool_t xdr_ndmp_execute_cdb_request(XDR *x, ndmp_execute_cdb_request *p)
{
    // In the request datain_len is a plain number with no buffer, while dataout_len counts real
    // bytes.
    return u32(x, &p->flags) && u32(x, &p->timeout) && u32(x, &p->datain_len) &&
           bytes(x, &p->cdb_val, &p->cdb_len, NDMP_MAX_DATA) &&
           bytes(x, &p->dataout_val, &p->dataout_len, NDMP_MAX_DATA);
}

bool_t xdr_ndmp_execute_cdb_reply(XDR *x, ndmp_execute_cdb_reply *p)
{
    // The roles turn round in the reply: dataout_len stands alone and datain_len counts the bytes
    // that follow.
    return u32(x, &p->error) && u8(x, &p->status) && u32(x, &p->dataout_len) &&
           bytes(x, &p->datain_val, &p->datain_len, NDMP_MAX_DATA) &&
           bytes(x, &p->ext_sense_val, &p->ext_sense_len, NDMP_MAX_DATA);
}

} // extern "C"
