// The short actions: check a device's hosts, unload a drive, clean up
// restart contexts.
#include "programs/utilities/kdexec/kdexec.h"

#include "core/devices/devices.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"

// Opens the device once through each attachment whose host is in service. The first failed open
// ends the check with EXEC_STATUS_NO_ACCESS, even if earlier hosts succeeded, so success means
// that every host tried could open it.
extern "C" int exec__check_device(exec_run *run)
{
    if (run->device == nullptr) {
        cverror("-d <device> missing.\n");
        return EXEC_STATUS_USAGE;
    }
    const char *name = run->device->header.name ? run->device->header.name : "?";
    cvdebugnt("Checking accessibility of device %s\n", name);
    int tried = 0;
    for (qde_attachment *a = run->device->attachments; a != nullptr; a = a->next) {
        qob_object *object = nullptr;
        int err = 0;
        // A host that cannot be fetched is only warned about and does not count as tried.
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &a->host, &object, &err)) {
            char text[40] = {};
            uu__to_string(&a->host, text);
            cvwarn("Can't fetch host object for %s\n", text);
            continue;
        }
        auto *host = reinterpret_cast<qho_host *>(object);
        const char *host_name = object->name ? object->name : "?";
        // The fetched host is owned here, so each way out of the loop body from this point frees
        // it.
        if (!host->in_service) {
            cvprintf("Host %s is not in service for device %s\n", host_name, name);
            qob__free(object);
            continue;
        }
        tried++;
        qnp_device_ref ref{host, run->device, a};
        int handle = qnp__open(&ref, QNP_OPEN_ANY_SERVICE, &err);
        if (handle < 0) {
            cvwarn("Can't access device %s via host %s - %s\n", name, host_name,
                   er__get_error(err));
            qob__free(object);
            return EXEC_STATUS_NO_ACCESS;
        }
        cvprintf("Device %s accessible via host %s\n", name, host_name);
        wst__close(handle, &err);
        qob__free(object);
    }
    // With no attachments, or with all of them skipped, nothing was proved and the answer is
    // EXEC_STATUS_NO_ACCESS.
    return tried > 0 ? EXEC_STATUS_OK : EXEC_STATUS_NO_ACCESS;
}

// Works in a fixed order: unmount the volume if the mount data shows one, then ask the library to
// unload the drive. A failed unmount ends the action before the library is contacted.
extern "C" int exec__unload(exec_run *run)
{
    if (run->device == nullptr) {
        cverror("-d <device> missing.\n");
        return EXEC_STATUS_USAGE;
    }
    // Only a tape drive has something to give back to its slot.
    if ((run->device->flags & QDE_KIND_MASK) != QDE_KIND_TAPE) return EXEC_STATUS_OK;
    const char *name = run->device->header.name ? run->device->header.name : "?";
    int err = 0;
    qdv_mount_info info{};
    if (!qdv__read_mount_db(&run->device->header.uuid, &info, &err)) {
        cverror("can't read device %s mount info - %s\n", name, er__get_error(err));
        return EXEC_STATUS_UNUSABLE;
    }
    // The range test relies on the numeric order of the QDV_MODE_* values; a mode outside it goes
    // straight to the library step.
    if (info.rw_mode >= QDV_MODE_READ && info.rw_mode <= QDV_MODE_OVERWRITE) {
        qnp_device_ref ref{run->host, run->device, run->attachment};
        int handle = -1, written = 0;
        if (!qdv__unmount(&ref, 0, &handle, nullptr, &written, &err)) {
            cverror("can't unmount volume in %s - %s\n", name, er__get_error(err));
            return EXEC_STATUS_UNUSABLE;
        }
        // The unmount can leave the drive open, and that handle is closed before the library is
        // asked to move the tape.
        if (handle >= 0) wst__close(handle, &err);
    }
    // The library gets the address of a copy, so run->cookie stays as it was; without a cookie it
    // gets null.
    uint32_t cookie = run->cookie;
    int index = qlm__open(nullptr, run->device, run->have_cookie ? &cookie : nullptr, &err);
    if (index < 0) {
        cverror("can't reach the library of %s - %s\n", name, er__get_error(err));
        return EXEC_STATUS_NO_LIBRARY;
    }
    int handle = -1;
    int status = EXEC_STATUS_OK;
    if (!qlm__unload(run->device, index, &handle, 0, 0, &err)) {
        cverror("can't unload %s - %s\n", name, er__get_error(err));
        status = EXEC_STATUS_UNLOAD_FAILED;
    }
    // The connection is closed after a failed unload too, but a close error is reported only if
    // the unload worked, so the first failure decides the exit status.
    if (!qlm__close(index, &err) && status == EXEC_STATUS_OK) {
        cverror("can't close the library connection for %s - %s\n", name, er__get_error(err));
        status = EXEC_STATUS_LIBRARY_CLOSE;
    }
    return status;
}

// The run is not used, since the cleanup is not tied to one job or device. Once connected, the
// scheduler connection is closed whether or not the cleanup worked.
extern "C" int exec__cleanup_restart(exec_run *)
{
    cvd_bhandle *jm = nullptr;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &jm,
                               &err)) {
        cverror("can't connect to schedule daemon - %s\n", er__get_error(err));
        return EXEC_STATUS_NO_SCHEDULER;
    }
    int status = EXEC_STATUS_OK;
    if (!qtl__cleanup_a_restart_contexts(0, jm, &err)) {
        cverror("failed to cleanup all restart contexts - %s\n", er__get_error(err));
        // The service daemon must not log a failed cleanup as done.
        status = EXEC_STATUS_INTERNAL;
    }
    cvd__disconnect_buffered(jm, &err);
    return status;
}
