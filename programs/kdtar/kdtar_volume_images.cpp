// What the catalog holds on a volume, for the decisions that could write
// over it: whether a backup that was not told where to write must look for
// the end of the data first, and whether a write from the beginning of the
// volume would destroy images that are still wanted.
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_volume.h"

using namespace kd::qtar;

namespace
{

// The backup image record's expire time (the catalog's own layout).
constexpr int kImageExpire = 12;

int32_t word(const unsigned char *r, int at)
{
    int32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}

// The volume's record: the mounted volume's when the mount description
// names it, else the one with the label's volume id and set create time.
int label_volume_oid(const char *label, int32_t *oid, int *err)
{
    const MountState &m = label_state().mount;
    if (m.read_ok && m.info.vol_oid) {
        *oid = m.info.vol_oid;
        return 1;
    }
    int32_t set_create =
        qvl__label_version(label) >= 2 ? qvl__label_number(label, QVL_LB_SET_CREATE, 12) : 0;
    return volume_find_oid(field(label, QVL_LB_VOLUME_ID, 32).c_str(), set_create, oid, err);
}

} // namespace

extern "C" int volume_images_from(const char *label, int32_t from, qtar_volume_images *images,
                                  int *err)
{
    *images = qtar_volume_images{};
    *err = 0;
    // A volume labelled and not written since holds no image; the catalog's
    // record of its label is not one.
    if (qvl__label_number(label, QVL_LB_SEQUENCE, QVL_LW_NUMBER) == 0) return 1;
    int32_t oid = 0;
    if (!label_volume_oid(label, &oid, err)) return 0;
    if (oid == 0) return 1;
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    const int32_t now = label_state().source.create_time;
    qdb_item_value key{};
    key.words[0] = oid;
    int32_t at = 0;
    for (int flags = QDB_FIND_SKIP_DELETED;; flags = QDB_FIND_SKIP_DELETED | QDB_FIND_NEXT) {
        int created = 0;
        if (!qdb__find_object(h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &key, flags, &at, &created,
                              err)) {
            if (*err != QDB_ERR_NOT_FOUND) return 0;
            *err = 0;
            return 1;
        }
        unsigned char r[QDB_ARCHIVE_LEN] = {};
        int len = 0;
        if (!qdb__read_object(h, QDB_ARCHIVE, at, r, sizeof r, &len, err)) return 0;
        const uint32_t image_flags = uint32_t(word(r, QDB_ARC_FLAGS));
        const int32_t file = word(r, QDB_ARC_FILE_NUMBER);
        if (file < from || (image_flags & (QDB__DELETED_AF | QDB__INCOMPLETE_BU_AF))) continue;
        ++images->complete;
        // The catalog's own rule: no expire time never expires.
        const int32_t expire = word(r, kImageExpire);
        if (expire != 0 && expire <= now) continue;
        ++images->live;
        if (images->live_file == 0 || file < images->live_file) {
            images->live_file = file;
            images->live_expire = expire;
        }
    }
}

extern "C" int volume_overwrite_requested(void)
{
    const LabelState &s = label_state();
    const qtar_label_session &o = s.settings;
    if (o.label_session || o.unlabel || o.overwrite) return 1;
    const MountState &m = s.mount;
    if (m.read_ok && m.info.lformat == QDV_LFMT_KDTAR &&
        (m.info.rw_mode == QDV_MODE_OVERWRITE || m.info.rw_mode == QDV_MODE_OVER_HERE))
        return 1;
    return m.saved.rw_mode == QDV_MODE_OVER_HERE;
}
