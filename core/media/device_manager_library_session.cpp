// Which library session the device manager speaks to a drive's library
// through. The library manager acts on the drive of the session ("0" is
// the session's own drive), so a session of another drive would take the
// mount's reports, loads and unloads there.
#include "core/media/internal/device_manager_internal.h"
#include "core/media/internal/library_client_internal.h"

#include "core/media/library_client.h"

int kd::qdv::drive_session(const qde_device *drive, const void *cookie, bool *existed, int *err)
{
    *existed = false;
    *err = 0;
    for (int i = 0; i < QLM_HANDLES; ++i) {
        int e = 0;
        const qlm_handle *h = qlm__get_handle(i, &e);
        if (h != nullptr && h->session_open && uu__compare(&h->library, &drive->library) == 0 &&
            uu__compare(&h->drive, &drive->header.uuid) == 0) {
            *existed = true;
            return i;
        }
    }
    return qlm__open_int(nullptr, drive, cookie, 0, err);
}
