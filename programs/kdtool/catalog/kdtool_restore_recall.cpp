// restore --preview and --recall: where each volume a request needs
// stands, and the recall flag set on those kept in a storage location
// (one without a library).
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/location_objects.h"
#include "core/util/utilities.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Walks the requested volume ids in order and resolves each to its best volume record and then to
// the location object that record names. From these two it prints a preview line, sets the recall
// flag in the volume database, or both, as the options ask. The first volume that fails ends the
// walk with a result of 0. Records updated and ids collected before that point stay as they are,
// since nothing here rolls them back.
constexpr int kCurrentLocation = kd::qdb::volume_record::kCurrLocAt;

} // namespace

extern "C" {

KDTOOL_API int cvt__recall_restore_volumes(const cvt_restore_options *o, const tx_text_list *vids,
                                           tx_text_list **recalled, int *err)
{
    *err = 0;
    qdb_rhandle *db = nullptr;
    // Only a recall writes to the database, so a plain preview runs without this connection and db
    // stays null, which the end of the function tests.
    if (o->recall && !qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, err)) {
        cvt__error(*err, "Error: can't connect to database host\n");
        return 0;
    }
    bool ok = true, header = false;
    for (int i = 0; ok && vids != nullptr && i < vids->count; ++i) {
        qtl_volume_key key{};
        key.volume_id = vids->entries[i];
        unsigned char rec[QDB_VOLUME_LEN] = {};
        int recall = 0;
        if (!qtl__find_best_vol(&key, rec, &recall, err)) {
            cvt__error(*err, "Error: volume %s not found for recovery\n", vids->entries[i]);
            ok = false;
            break;
        }
        // One byte longer than the 32 copied and zero filled, so an id that fills its whole field
        // still ends in a null.
        char vid[33] = {};
        std::memcpy(vid, rec + QDB_VOL_VOLUME_ID, 32);
        uu_uuid net{}, where{};
        std::memcpy(&net, rec + kCurrentLocation, sizeof net);
        uu__from_network(&where, &net);
        qob_object *loc = nullptr;
        std::string loc_name;
        bool has_location = uu__compare(&where, &uu__nil) != 0;
        if (has_location && !qob__fetch_by_uuid(QOB_TYPE_LOCATION, &where, &loc, err)) {
            char text[QOB_TEXT_NAME_SIZE] = "";
            const char *name = qob__text_name(QOB_TYPE_LOCATION, &where, text);
            // A location whose object is gone but whose name is marked deleted counts as no
            // location: loc stays null, so the preview shows a blank name and no recall is made.
            // Any other fetch failure ends the walk.
            if (*err == QOB_ERR_UUID_NOT_FOUND && name != nullptr &&
                std::strstr(name, "(DELETED)") != nullptr) {
                has_location = false;
                *err = 0;
            } else {
                cvt__error(*err, "Error: can't fetch location of volume %s\n", vid);
                ok = false;
                break;
            }
        }
        const auto *l = reinterpret_cast<const qlo_location *>(loc);
        // A location with a nil device id is a storage location; one that names a device needs no
        // recall.
        const bool storage = l != nullptr && uu__compare(&l->device, &uu__nil) == 0;
        if (o->preview) {
            if (!header) {
                cvt__print("Volume                                Location\n");
                header = true;
            }
            std::string what;
            if (storage) {
                char units[64] = "";
                if (l->recall_unit > 0)
                    cvu__timeunits_to_text(static_cast<int>(l->recall_count),
                                           static_cast<int>(l->recall_unit), units);
                what = *units ? std::string("(storage, recall time ") + units + ")"
                              : std::string("(storage)");
            }
            cvt__print("%-32s      %s %s\n", vid, l != nullptr ? l->header.name : "",
                       what.c_str());
        }
        if (o->recall && storage) {
            uint32_t flags = 0;
            std::memcpy(&flags, rec + QDB_VOL_FLAGS, sizeof flags);
            // A volume with this flag already set keeps its record unchanged but is still added to
            // the recalled list below.
            if (!(flags & QDB__SYSRECALLINIT_VF)) {
                qdb_item_value v{};
                v.words[0] = static_cast<int32_t>(flags | QDB__RECALLINIT_VF);
                int32_t oid = 0;
                std::memcpy(&oid, rec + QDB_VOL_OID, sizeof oid);
                if (!qdb__update_object(db, QDB_VOLUME, oid, QDB_ITEM_FLAGS, &v, 0, err)) {
                    cvt__error(*err, "Error: can't update volume record for vid %s\n", vid);
                    ok = false;
                }
            }
            // A separate error variable, so adding to the list can't overwrite the caller's err.
            int e = 0;
            if (ok) tx__add_to_text_list(recalled, vid, TX_ADD_NO_DUPLICATE, &e);
        }
        if (loc != nullptr) qob__free(loc);
    }
    int e = 0;
    if (db != nullptr) qdb__disconnect_db_host(db, &e);
    return ok ? 1 : 0;
}

} // extern "C"
