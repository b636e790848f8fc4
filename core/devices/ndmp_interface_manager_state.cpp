/* The device behind a connection: closed, a tape open for reading or
 * writing, or a SCSI device (media changer) open, in the forms each kind of
 * server takes. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

using kd::qnp::fail;

// Moves a connection from one device state to another by closing whatever is open and then opening
// what was asked for. Requests enter through qnp__set_device_state, which settles what a SCSI
// request means for this device and server and hands over to the close, tape or SCSI routine. The
// shared state is c->device_state, which is set to closed only after a successful close, and
// c->scsi, which holds the hardware description of the latest SCSI open. A busy tape is tried
// kBusyTries times; other failures return at once.
constexpr int kBusyTries = 10;

bool netapp_v2(const qnp_connection *c)
{
    return c->id.server_type == QNP_SERVER_NETAPP && c->id.quirk_protocol_version == 2;
}

// Opens are quiet about the server's routine log messages.
struct QuietLog {
    // The destructor puts the old log mode back on every return path, so the handle must outlive
    // this object.
    explicit QuietLog(np_handle *np) : np(np), saved(np->log_mode)
    {
        np->log_mode = NP_LOG_PROBLEMS;
    }
    ~QuietLog() { np->log_mode = saved; }
    np_handle *np;
    int32_t saved;
};

// With nothing open this succeeds without a call to the server. If the server's close fails the
// state stays as it was, so a later call tries the close again.
int close_device(qnp_connection *c, int *err)
{
    int ok = 1;
    if (c->device_state == QNP_DEV_SCSI)
        ok = np__scsi_close(c->np, err);
    else if (c->device_state == QNP_DEV_TAPE_READ || c->device_state == QNP_DEV_TAPE_WRITE)
        ok = np__tape_close(c->np, err);
    if (ok) c->device_state = QNP_DEV_CLOSED;
    return ok;
}

int tape_mode(const qnp_connection *c, int wanted)
{
    bool write = wanted == QNP_DEV_TAPE_WRITE;
    // From version 4 on the mode is raw for reading and writing alike. The netapp_v2 test has to
    // come before the switch, whose NetApp case would answer raw as well.
    if (c->version >= 4) return NP_TAPE_RAW;
    if (netapp_v2(c)) return write ? NP_TAPE_RDWR : NP_TAPE_READ;
    switch (c->id.server_type) {
    case QNP_SERVER_NETAPP:
    case QNP_SERVER_KELDRIN:
    case QNP_SERVER_MIRAPOINT:
    case QNP_SERVER_NETFORCE:
    case QNP_SERVER_SPANSTOR:
    case QNP_SERVER_VTL:
    case QNP_SERVER_VENOS:
        return NP_TAPE_RAW;
    case QNP_SERVER_LINUX:
    case QNP_SERVER_BOS:
    case QNP_SERVER_UCOS:
    case QNP_SERVER_GLOBAL_AUTOMATION:
    case QNP_SERVER_SPINOS:
    case QNP_SERVER_DINOSTOR:
        return NP_TAPE_RAW4;
    default:
        return write ? NP_TAPE_RDWR : NP_TAPE_READ;
    }
}

int open_tape(qnp_connection *c, int wanted, const qde_device *device, const qde_attachment *a,
              int *err)
{
    // The old device is closed before the name is checked, so a request without a tape name still
    // leaves the connection closed.
    if (!close_device(c, err)) return 0;
    if (a == nullptr || a->raw_name[0] == '\0') return fail(err, QNP_ERR_NO_TAPE_NAME);
    char buf[QDE_RESOLVED_NAME_SIZE];
    const char *name = nullptr;
    if (!kd::qnp::resolve_raw(device, a, buf, sizeof buf, &name, err)) return 0;
    QuietLog quiet(c->np);
    int mode = tape_mode(c, wanted);
    // Only a busy device is tried again, one second apart: the tenth busy answer returns 0 after
    // nine sleeps.
    for (int attempt = 1;; ++attempt) {
        if (np__tape_open(c->np, name, mode, err)) break;
        if (*err != NP_ERR_DEVICE_BUSY || attempt >= kBusyTries) return 0;
        sleep(1);
    }
    // Keeps the wanted state, not the mode, so going from reading to writing reopens the tape even
    // where both use a raw mode.
    c->device_state = wanted;
    return 1;
}

int open_scsi(qnp_connection *c, const qde_device *device, const qde_attachment *a, int *err)
{
    if (a != nullptr && a->hardware != nullptr) {
        c->scsi = *a->hardware;
    } else {
        std::memset(&c->scsi, 0, sizeof c->scsi);
        // -1 marks a number as not given; the code below then uses a default or skips the
        // comparison.
        c->scsi.bus_number = c->scsi.scsi_target = c->scsi.scsi_lun = -1;
    }
    if (!close_device(c, err)) return 0;
    const qde_hardware &hw = c->scsi;
    char buf[QDE_RESOLVED_NAME_SIZE];
    const char *name = nullptr;
    QuietLog quiet(c->np);
    if (netapp_v2(c)) {
        if (strnlen(hw.device_name, sizeof hw.device_name) > 255) {
            int ignored = 0;
            np__scsi_close(c->np, &ignored);
            return fail(err, QNP_ERR_TARGET_NAME_LONG);
        }
        np_scsi_target t{};
        std::snprintf(t.device, sizeof t.device, "%s", hw.device_name);
        // Missing numbers become controller 1, id 0 and lun 0. With only target 3 given, the name
        // built below is "spt30".
        t.controller = hw.bus_number >= 0 ? hw.bus_number : 1;
        t.id = hw.scsi_target >= 0 ? hw.scsi_target : 0;
        t.lun = hw.scsi_lun >= 0 ? hw.scsi_lun : 0;
        if (c->scsi_open_name[0] == '\0')
            std::snprintf(c->scsi_open_name, sizeof c->scsi_open_name, "spt%d%d", t.id, t.lun);
        if (!qde__resolve_wwn(device, c->scsi_open_name, &name, buf, sizeof buf, err)) return 0;
        if (!np__scsi_open(c->np, name, err)) return 0;
        // The target can only be set on an open device. When that fails, the close's own error
        // goes to ignored so that err keeps the first cause.
        if (!np__scsi_set_target(c->np, &t, err)) {
            int ignored = 0;
            np__scsi_close(c->np, &ignored);
            return 0;
        }
        c->device_state = QNP_DEV_SCSI;
        return 1;
    }
    bool netapp = c->id.server_type == QNP_SERVER_NETAPP;
    if (hw.bus_name[0] != '\0') {
        name = hw.bus_name;
    } else if (a != nullptr && a->raw_name[0] != '\0') {
        // A raw name of "$WWN" (as discovery records a NetApp changer) only
        // names the device once resolved.
        if (!kd::qnp::resolve_raw(device, a, buf, sizeof buf, &name, err)) return 0;
    } else {
        return fail(err, netapp ? QNP_ERR_UNKNOWN_BUS : QNP_ERR_NO_SCSI_NAME);
    }
    if (!np__scsi_open(c->np, name, err)) return 0;
    // Recorded before the checks below, so that if the state query fails a later close still
    // reaches the server.
    c->device_state = QNP_DEV_SCSI;
    if (netapp) {
        np_scsi_target t{};
        if (!np__scsi_get_state(c->np, &t, err)) return 0;
        // Numbers not given match anything: with only target 3 configured, id 3 passes at any lun
        // and id 4 is refused.
        if ((hw.bus_number >= 0 && hw.bus_number != t.controller) ||
            (hw.scsi_target >= 0 && hw.scsi_target != t.id) ||
            (hw.scsi_lun >= 0 && hw.scsi_lun != t.lun)) {
            // Not the configured device: leave it closed rather than half-open.
            int ignored = 0;
            if (np__scsi_close(c->np, &ignored)) c->device_state = QNP_DEV_CLOSED;
            return fail(err, QNP_ERR_TARGET_MISMATCH);
        }
    }
    return 1;
}

} // namespace

namespace kd::qnp
{

// A name without "$WWN" is returned as a pointer into the attachment, not copied to buf, so the
// attachment must live as long as the name is used.
int resolve_raw(const qde_device *device, const qde_attachment *a, char *buf, int size,
                const char **out, int *err)
{
    *out = a->raw_name;
    if (std::strstr(a->raw_name, "$WWN") == nullptr) return 1;
    return qde__resolve_wwn(device, a->raw_name, out, buf, size, err);
}

} // namespace kd::qnp

int qnp__set_device_state(qnp_connection *c, int wanted, const qde_device *device,
                          const qde_attachment *attachment, int *err)
{
    *err = 0;
    if (c == nullptr) return fail(err, QNP_ERR_BAD_STATE_ARG);
    if (wanted == QNP_DEV_SCSI) {
        uint32_t kind = device != nullptr ? device->flags & QDE_KIND_MASK : 0;
        // A SCSI request for a tape becomes a tape opened for writing, except on the servers
        // listed below before version 4. This is settled before the comparison with the current
        // state, so repeating the request does not reopen the tape.
        if (kind == QDE_KIND_TAPE)
            wanted = QNP_DEV_TAPE_WRITE;
        else if (kind != QDE_KIND_LIBRARY)
            return fail(err, QNP_ERR_UNKNOWN_KIND);
        int t = c->id.server_type;
        if (c->version < 4 && (t == QNP_SERVER_STACKOS || t == QNP_SERVER_DARTOS ||
                               t == QNP_SERVER_VALINUX || netapp_v2(c)))
            wanted = QNP_DEV_SCSI;
    }
    // Only the state is compared, not the device: changing to another device in the same state
    // takes a close first.
    if (wanted == c->device_state) return 1;
    if (c->device_state < QNP_DEV_CLOSED || c->device_state > QNP_DEV_SCSI)
        return fail(err, QNP_ERR_UNKNOWN_STATE);
    switch (wanted) {
    case QNP_DEV_CLOSED:
        return close_device(c, err);
    case QNP_DEV_SCSI:
        return open_scsi(c, device, attachment, err);
    case QNP_DEV_TAPE_READ:
    case QNP_DEV_TAPE_WRITE:
        return open_tape(c, wanted, device, attachment, err);
    default:
        return fail(err, QNP_ERR_BAD_STATE_ARG);
    }
}
