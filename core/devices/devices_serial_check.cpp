/* Whether a tape drive is the drive its device object describes, by its
 * serial number; the first serial number seen is recorded. */
#include "core/devices/devices_serial_check.h"

#include <cstring>

#include "core/devices/devices.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"

// A caller that already holds the object passes it and has its serial filled in directly; with
// null the object is fetched by uuid. A result of 0 means a failed step or a mismatch, told apart
// by *err.
int qtl__check_sn(int handle, const uu_uuid *device, struct qde_device *object, int *err)
{
    *err = 0;
    char reported[QTL_SERIAL_SIZE] = {};
    if (!wst__get_sn(handle, reported, sizeof reported, err)) return 0;
    qob_object *fetched = nullptr;
    qde_device *d = object;
    if (d == nullptr) {
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, device, &fetched, err)) return 0;
        d = reinterpret_cast<qde_device *>(fetched);
    }
    int ok = 1;
    if (d->serial[0] == '\0') {
        if (reported[0] != '\0') {
            if (object != nullptr) {
                std::memset(object->serial, 0, sizeof object->serial);
                // The memset clears an older value first, and the copy stops at QDE_SERIAL_MAX
                // bytes.
                std::memcpy(object->serial, reported, strnlen(reported, QDE_SERIAL_MAX));
            }
            ok = qsd__set_sn(device, reported, err);
        }
    } else if (std::strcmp(d->serial, reported) != 0) {
        *err = QTL_ERR_BAD_SERIAL;
        ok = 0;
    }
    // fetched stays null when the caller supplied the object, so the caller keeps ownership of its
    // own.
    qob__free(fetched);
    return ok;
}
