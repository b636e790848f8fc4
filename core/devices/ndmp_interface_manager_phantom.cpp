/* The phantom provider: devices named "host:raw device" reached through the
 * NDMP server of the host, and the thread's retained connection that a
 * phantom close may leave for the next phantom open. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cstdio>
#include <cstring>

namespace
{

using kd::qnp::fail;

// Serves device layer calls by driving an NDMP connection, whose record travels as the opaque
// open_data pointer. qnp__wst_open takes over the retained connection or makes a new one and puts
// it into the SCSI device state; qnp__wst_close closes the device and then disconnects or parks
// the connection for the next open. A connection belongs either to open_data or to the retained
// slot, not to both, so the slot is emptied when it is taken. Data and sense from a command are
// the library's memory and have to be used before qnp__wst_free_data.
qnp_connection *conn(void *open_data)
{
    return static_cast<qnp_connection *>(open_data);
}

} // namespace

int qnp__dev_retain_connection(int flag, int *err)
{
    *err = 0;
    kd::qnp::State *s = kd::qnp::state();
    if (s == nullptr) return 1;
    s->retain = flag != 0;
    // Switching retention off also ends a connection already parked, which would otherwise stay
    // open until some later open took it.
    if (flag == 0 && s->retained != nullptr)
        return qnp__disconnect(&s->retained, QNP_DISC_GO_ON, err);
    return 1;
}

// The pointer is only lent: the connection stays in the slot, and the next phantom open takes it
// from there. Null means no state or nothing parked.
qnp_connection *qnp__dev_retained_connection(void)
{
    kd::qnp::State *s = kd::qnp::state();
    return s != nullptr ? s->retained : nullptr;
}

// Matters only when qnp__wst_open makes a new connection; a retained one is reused without looking
// at this flag.
void qnp__dev_keep_ssl(int flag)
{
    kd::qnp::State *s = kd::qnp::state();
    if (s != nullptr) s->keep_ssl = flag != 0;
}

int qnp__wst_open(const char *name, int, int, void **open_data, int *err)
{
    *err = 0;
    *open_data = nullptr;
    qho_host *host = nullptr;
    qde_device *device = nullptr;
    qde_attachment *attachment = nullptr;
    if (!qnp__fetch_host_and_device(name, &host, &device, &attachment, err)) return 0;
    kd::qnp::State *s = kd::qnp::state();
    qnp_connection *c = nullptr;
    // Tells a connection made by this call from one taken out of the slot, because a failure below
    // disconnects the first and puts back the second.
    bool made = false;
    int ok = 1;
    if (s != nullptr && s->retained != nullptr) {
        c = s->retained;
        // Taking the connection out passes ownership to this open. Left in the slot, it could be
        // handed to a second open, and its own close would find the slot occupied.
        s->retained = nullptr;
    } else {
        const int keep = s != nullptr && s->keep_ssl ? QNP_CONNECT_KEEP_SSL : 0;
        ok = qnp__connect(host, QNP_CONNECT_ALLOW_V3 | QNP_CONNECT_SELECT_EXT | keep, &c, err);
        made = ok != 0;
    }
    if (ok && !qnp__set_device_state(c, QNP_DEV_SCSI, device, attachment, err)) {
        ok = 0;
        if (made) {
            // The disconnect error is dropped so that *err still says why the device state could
            // not be set.
            int ignored = 0;
            qnp__disconnect(&c, QNP_DISC_GO_ON, &ignored);
        } else {
            // The retained connection (with its paused mover) stays for the
            // next open: a drive without a tape (just unloaded, or still
            // being loaded) refuses this one, and a new connection would
            // have no mover.
            s->retained = c;
        }
    }
    // Where bit 0 is set, the type chosen by identify_server stands: a server matched as "Linux"
    // keeps type 2 even if the device has a wwn. Otherwise a wwn gives 3, a host with
    // QHO_ACCESS_KD gives 4, and the type is left alone in other cases.
    if (ok && !(c->id.fixed_conn_type & 1)) {
        if (device->wwn[0] != '\0')
            c->id.dev_conn_type = 3;
        else if (host->access_mode == QHO_ACCESS_KD)
            c->id.dev_conn_type = 4;
    }
    // Both objects were fetched for this call alone, so they are released on success and on
    // failure.
    qob__free(&device->header);
    qob__free(&host->header);
    if (!ok) return 0;
    *open_data = c;
    return 1;
}

int qnp__wst_close(void *open_data, int *err)
{
    *err = 0;
    qnp_connection *c = conn(open_data);
    if (c == nullptr) return 1;
    if (!qnp__set_device_state(c, QNP_DEV_CLOSED, nullptr, nullptr, err)) {
        // The connection is given up after a failed device close, and *err keeps the error of that
        // close.
        int ignored = 0;
        qnp__disconnect(&c, QNP_DISC_GO_ON | QNP_DISC_KEEP_DEV, &ignored);
        return 0;
    }
    kd::qnp::State *s = kd::qnp::state();
    // A mover or data side that is not idle keeps the connection alive even with retention off,
    // since a disconnect would lose that state. Without a thread state there is no slot to park it
    // in, so it is disconnected regardless.
    bool idle = c->mover.state == NP_STATE_IDLE && c->data.state == NP_STATE_IDLE;
    if (s == nullptr || (!s->retain && idle)) return qnp__disconnect(&c, 0, err);
    if (s->retained != nullptr) {
        // Only one can be kept; this one must not be lost open.
        int ignored = 0;
        qnp__disconnect(&c, QNP_DISC_GO_ON, &ignored);
        return fail(err, QNP_ERR_RETAIN_BUSY);
    }
    s->retained = c;
    return 1;
}

// Needs no open connection: the answer is a fixed description, with empty host and attachment
// names and -1 for target and lun. The device buffer must hold 128 bytes.
int qnp__wst_get_config(const char *, int, char *host, char *attach, char *device, int *target,
                        int *lun, int *err)
{
    *err = 0;
    host[0] = '\0';
    attach[0] = '\0';
    std::snprintf(device, 128, "%s", "Keldrin NDMP-accessed device");
    *target = -1;
    *lun = -1;
    return 1;
}

int qnp__wst_exec_cdb(void *open_data, wst_phantom_request *req, int *err)
{
    *err = 0;
    qnp_connection *c = conn(open_data);
    if (c == nullptr) return fail(err, QNP_ERR_BAD_STATE_ARG);
    // Zeroed so that fields the library does not fill read as 0, including the status copied back
    // after a failure.
    np_cdb cdb{};
    cdb.flags = static_cast<uint32_t>(req->flags);
    cdb.timeout = static_cast<uint32_t>(req->timeout_ms);
    cdb.datain_expected = static_cast<uint32_t>(req->datain_wanted);
    cdb.cdb_len = static_cast<uint32_t>(req->cdb_len);
    cdb.cdb = req->cdb;
    cdb.dataout_len = static_cast<uint32_t>(req->dataout_len);
    cdb.dataout = req->dataout;
    // Any state other than QNP_DEV_SCSI sends the command through the tape interface.
    int ok = c->device_state == QNP_DEV_SCSI ? np__scsi_execute_cdb(c->np, &cdb, err)
                                             : np__tape_execute_cdb(c->np, &cdb, err);
    // Copied before the result is tested, so the caller gets the status on failure too.
    req->cdb_status = static_cast<int32_t>(cdb.status);
    if (!ok) {
        // A tape server that passes no command blocks at all (one without
        // this system's device access) cannot serve a session: its refusal
        // names the request, so that it is not taken for a drive's error.
        if (*err == NP_ERR_NOT_SUPPORTED && c->device_state != QNP_DEV_SCSI)
            *err = QNP_ERR_TAPE_CDB_NOT_SUPPORTED;
        return 0;
    }
    req->datain_len = static_cast<int32_t>(cdb.datain_len);
    // The pointers refer to the reply inside the library; no copy is made.
    req->datain = static_cast<const unsigned char *>(cdb.datain);
    req->sense_len = static_cast<int32_t>(cdb.sense_len);
    req->sense = static_cast<const unsigned char *>(cdb.sense);
    // Matches a six-byte REWIND (operation code 0x01) without a data phase that ended with status
    // 0. On servers marked by identify_server or the environment, the tape is then also rewound by
    // an mtio request.
    if (c->id.rewind_requires_mtio != 0 && req->cdb_len == 6 && req->cdb[0] == 0x01 &&
        req->flags == WST_PH_NONE && cdb.status == 0) {
        // The reply is held until free_data; the rewind waits for it.
        int ferr = 0;
        np__free_message(c->np, &ferr);
        // These pointed into the message just freed, so pointers and lengths are cleared together.
        req->datain = req->sense = nullptr;
        req->datain_len = req->sense_len = 0;
        uint32_t resid = 0;
        // A failure here fails the whole request, although the command block itself succeeded.
        if (!np__tape_mtio(c->np, 4, 1, &resid, err)) return 0;
    }
    return 1;
}

// The request is not updated, so its data and sense pointers must not be used after this call.
void qnp__wst_free_data(void *open_data, wst_phantom_request *)
{
    qnp_connection *c = conn(open_data);
    int ignored = 0;
    if (c != nullptr) np__free_message(c->np, &ignored);
}

// The status is cleared first, so after a success all three fields are 0; after a failure only
// code is set.
int qnp__wst_reset_device(void *open_data, wst_status *status)
{
    status->code = status->resid = status->checks = 0;
    qnp_connection *c = conn(open_data);
    int err = 0;
    if (c == nullptr || !np__scsi_reset_device(c->np, &err)) {
        status->code = c == nullptr ? QNP_ERR_BAD_STATE_ARG : err;
        return 0;
    }
    return 1;
}

int qnp__wst_conn_type(void *open_data, int *type, int *err)
{
    *err = 0;
    qnp_connection *c = conn(open_data);
    if (c == nullptr) return fail(err, QNP_ERR_BAD_STATE_ARG);
    // The two numberings differ: a device with a wwn may be recorded as 3 by qnp__wst_open and is
    // reported as 2, while 2 is reported as 3. Values without a case are reported as 0.
    switch (c->id.dev_conn_type) {
    case 1:
    case 4:
        *type = 1;
        break;
    case 2:
        *type = 3;
        break;
    case 3:
        *type = 2;
        break;
    default:
        *type = 0;
        break;
    }
    return 1;
}

int qnp__wst_sense_on_good_status(void *open_data)
{
    qnp_connection *c = conn(open_data);
    return c != nullptr && c->id.server_type == QNP_SERVER_NETAPP ? 1 : 0;
}

void qnp__wst_set_ssl_noencrypt(void *open_data)
{
    qnp_connection *c = conn(open_data);
    int ignored = 0;
    if (c != nullptr) np__sec_ssl_noencrypt(c->np, &ignored);
}

int qnp__wst_get_fd(void *open_data, int *sock, int *err)
{
    *err = 0;
    *sock = -1;
    qnp_connection *c = conn(open_data);
    // A closed device is refused even though the connection may still have a socket; *sock then
    // stays -1.
    if (c == nullptr || c->device_state == QNP_DEV_CLOSED) return fail(err, QNP_ERR_BAD_STATE_ARG);
    *sock = ndmpGetFd(c->np->conn);
    return 1;
}

int qnp__wst_get_xfer_limit(void *open_data, int *limit, int *err)
{
    *err = 0;
    *limit = 0;
    qnp_connection *c = conn(open_data);
    if (c == nullptr || c->device_state == QNP_DEV_CLOSED) return fail(err, QNP_ERR_BAD_STATE_ARG);
    // The request is an extension that is sent to one server type only; the others get the error
    // without any traffic, and *limit stays 0.
    if (c->id.server_type != QNP_SERVER_KELDRIN) return fail(err, QNP_ERR_NOT_SUPPORTED);
    uint32_t value = 0;
    if (!np__kdn_get_device_xfer_limit(c->np, &value, err)) return 0;
    *limit = static_cast<int>(value);
    return 1;
}
