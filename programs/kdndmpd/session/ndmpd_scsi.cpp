// SCSI requests: a SCSI device (a media changer) opened and driven by the
// session itself.
#include <cstring>

#include "core/devices/devices.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::session_of;

template <typename R = ndmp_error_reply>
void ndmpdScsiSendReply(ndmp_connection *conn, R *reply, uint32_t error)
{
    reply->error = error;
    if (ndmpSendReply(conn, NDMP_NO_ERR, reply) < 0) tio__printf(7, "scsi.send_reply failed\n");
}

// 1 when the session's SCSI device is open; else answers that it is not.
template <typename R = ndmp_error_reply> int ndmpdScsiCheckOpen(ndmp_connection *conn)
{
    ndmpd_session *s = session_of(conn);
    if (s != nullptr && s->scsi.handle >= 0) return 1;
    R r{};
    ndmpdScsiSendReply(conn, &r, NDMP_DEV_NOT_OPEN_ERR);
    return 0;
}

} // namespace

extern "C" {

void ndmpdScsiOpen(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    ndmp_error_reply r{};
    if (!kd::ndmpd::session_objects(s, "ndmpdScsiOpen"))
        return ndmpdScsiSendReply(conn, &r, NDMP_IO_ERR);
    auto *req = static_cast<ndmp_scsi_open_request *>(body);
    s->scsi.driver_debug = static_cast<int32_t>(s->driver_debug);
    ndmpd_open_args args{req->device != nullptr ? req->device : "", NDMPD_OPEN_SCSI,
                         kd::ndmpd::disable_async_io()};
    uint32_t error = 0;
    char text[1024];
    common_device_open(&s->scsi, &s->tape, &args, &error, text, sizeof text);
    ndmpdScsiSendReply(conn, &r, error);
    if (text[0] != '\0') ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s", text);
}

void ndmpdScsiClose(ndmp_connection *conn, void *)
{
    if (!ndmpdScsiCheckOpen(conn)) return;
    ndmpd_session *s = session_of(conn);
    int err = 0;
    wst__close(s->scsi.handle, &err);
    s->scsi.handle = -1;
    ndmp_error_reply r{};
    ndmpdScsiSendReply(conn, &r, NDMP_NO_ERR);
}

void ndmpdScsiGetState(ndmp_connection *conn, void *)
{
    if (!ndmpdScsiCheckOpen<ndmp_scsi_get_state_reply>(conn)) return;
    ndmpd_session *s = session_of(conn);
    ndmp_scsi_get_state_reply r{};
    r.target_controller = static_cast<int16_t>(s->scsi.controller);
    r.target_id = static_cast<int16_t>(s->scsi.target);
    r.target_lun = static_cast<int16_t>(s->scsi.lun);
    ndmpdScsiSendReply(conn, &r, NDMP_NO_ERR);
}

void ndmpdScsiNotSupported(ndmp_connection *conn, void *)
{
    if (!ndmpdScsiCheckOpen(conn)) return;
    ndmp_error_reply r{};
    ndmpdScsiSendReply(conn, &r, NDMP_NOT_SUPPORTED_ERR);
}

void ndmpdScsiExecuteCdb(ndmp_connection *conn, void *body)
{
    if (!ndmpdScsiCheckOpen<ndmp_execute_cdb_reply>(conn)) return;
    ndmpd_session *s = session_of(conn);
    ndmp_execute_cdb_reply r{};
    int made = 0;
    char text[200];
    // A changer's largest transfer bounds its data reads and writes, not
    // what a command answers (the element status of a large library is
    // longer): its commands get the server's own ceiling.
    common_execute_cdb(s->scsi.handle, 0, text, &made,
                       static_cast<ndmp_execute_cdb_request *>(body), &r);
    ndmpdScsiSendReply(conn, &r, r.error);
    common_free_cdb(made, &r);
    if (text[0] != '\0') ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s", text);
}

} // extern "C"
