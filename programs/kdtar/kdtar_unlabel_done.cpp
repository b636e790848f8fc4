// After a volume was unlabelled: the catalog learns that the old label is
// gone, the library forgets the volume id of the drive's tape, and the
// drive's mount database entry, when it has one, describes a tape mounted
// as before, without a label.
#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"

using namespace kd::qtar;

namespace
{

constexpr int kForceVid = 6, kKindUnknownVid = 5;

void label_events(const void *old_label)
{
    qdb_rhandle *h = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err)) {
        cvdebugnt("    UNLA: cannot connect to volume/archive database host - %s\n",
                  er__get_error(err));
        return;
    }
    int32_t volume = 0, image = 0;
    if (!qdb__label_event(h, QDB_LEV_NOTICED, old_label, &volume, &image, &err))
        cvdebugnt("    UNLA: label event noticed failed - %s\n", er__get_error(err));
    // Without a label there is no volume to overwrite in the catalog.
    if (!qdb__label_event(h, QDB_LEV_OVERWRITE, nullptr, &volume, &image, &err) &&
        !(old_label == nullptr && err == QDB_ERR_NO_CURRENT_VOLUME))
        cvdebugnt("    UNLA: label event overwrite failed - %s\n", er__get_error(err));
    int err2 = 0;
    qdb__disconnect_db_host(h, &err2);
}

} // namespace

extern "C" void qtar__unlabel_done(const void *old_label, const uu_uuid *mount_db_device)
{
    label_events(old_label);
    qtar__set_volume_id(nullptr);
    const Session &s = session();
    if (s.library_index >= 0) {
        char vid[32] = "";
        int err = 0;
        if (!qlm__manip_vid(s.library_index, kForceVid, kKindUnknownVid, vid, 0, nullptr, 0, 0,
                            &err))
            cvdebugnt("    UNLA: qlm__manip_vid to force vid failed - %s\n", er__get_error(err));
    }
    if (!mount_db_device) return;
    qdv_mount_info info{};
    int err = 0;
    // Only a mounted drive keeps its record, and it stays mounted as it was:
    // the label an overwrite writes next must not find it read-only.
    if (!qdv__read_mount_db(mount_db_device, &info, &err) || info.rw_mode == QDV_MODE_UNKNOWN)
        return;
    const int32_t mode = info.rw_mode;
    qdv__build_mount_info(nullptr, mode, QDV_LFMT_UNLABELED, 0, 0, &info);
    if (!qdv__write_mount_db(mount_db_device, &info, &err))
        cvdebugnt("    UNLA: can't rewrite mount database - %s\n", er__get_error(err));
}
