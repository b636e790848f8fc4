// The duplicate's label template and the rewrite of each label copied.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/media/library_client.h"
#include "core/messaging/message_output.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/time/time_calendar.h"

namespace
{

// Builds one identity for the duplicate volume and stamps it into each label block that the copy
// hands over. dupvol__make_label is the entry: until a template exists it has run->label filled
// from the library, the media family and the catalog; later calls reuse it, so the duplicate's
// labels share one volume ID, UUID and close time. It then edits the caller's buffer in place, and
// fields it does not touch stay as the source had them. A template that can't be made is reported
// and returned as 0, while a failed expiration lookup ends the process.
constexpr int kVidBarcode = 3, kVidKindBarcode = 7, kLmDriveElement = 2;
constexpr int kNumberWidth = QVL_LW_NUMBER;

void put_text(unsigned char *label, int at, int width, const char *text)
{
    qvl__label_set_text(reinterpret_cast<char *>(label), at, width, text);
}

// Label numbers are octal text, so 8 is stored with the digits 10. The last byte is forced to NUL,
// which lets the whole field be copied with memcpy.
void octal(uint32_t value, char *out)
{
    cvu__to_oct_proc(value, kNumberWidth, out);
    out[kNumberWidth - 1] = '\0';
}

bool in_library(const dupvol_device *dev)
{
    return dev->ref.device != nullptr && uu__compare(&dev->ref.device->library, &uu__nil) != 0;
}

void volume_tag(dupvol_run *run)
{
    // The tag is best effort: a drive outside a library, a failed open or a missing barcode leaves
    // it empty, and the label is made all the same.
    if (!in_library(&run->out)) return;
    int err = 0;
    uint32_t cookie = run->out.cookie;
    int index = qlm__open(nullptr, run->out.ref.device, cookie ? &cookie : nullptr, &err);
    if (index < 0) return;
    char tag[64] = "";
    if (qlm__manip_vid(index, kVidBarcode, kVidKindBarcode, tag, kLmDriveElement, "0", 0, 0,
                       &err))
        std::snprintf(run->label.volume_tag, sizeof run->label.volume_tag, "%.32s", tag);
    qlm__close(index, &err);
}

bool make_template(dupvol_run *run)
{
    dupvol_template &t = run->label;
    volume_tag(run);
    if (run->debug) cvprintf("Write volume tag: %s \n", t.volume_tag);
    std::snprintf(t.family, sizeof t.family, "%s", run->family);
    const int32_t now = int32_t(std::time(nullptr));
    int err = 0;
    qob_object *object = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, run->family, &object, &err)) {
        cverror("trouble with media family %s - %s\n", run->family, er__get_error(err));
        run->last_err = err;
        return false;
    }
    const auto *family = reinterpret_cast<const qmf_family *>(object);
    octal(uint32_t(now), t.closes);
    // Units from TI_SECONDS up to but not including TI_FOREVER_UNIT give an expiry date. For other
    // units t.expires stays empty, and dupvol__make_label then keeps the expiry that the source
    // label carries.
    if (family->retain_unit >= TI_SECONDS && family->retain_unit < TI_FOREVER_UNIT) {
        if (run->debug) cvprintf("Media family %s is time managed\n", run->family);
        int expires = 0;
        if (ti__adjust_time(now, TI_ADD, int(family->retain_unit), int(family->retain_count),
                            &expires))
            octal(uint32_t(expires), t.expires);
    }
    int kind = 0;
    const char *vidf = nullptr;
    if (!qmf__vidf_name(family, &kind, &vidf, &err)) {
        cverror("can't construct volume ID file name for media family %s\n", run->family);
        cverror("the error was - %s\n", er__get_error(err));
        qob__free(object);
        run->last_err = err;
        return false;
    }
    qdb_rhandle *db = nullptr;
    qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err);
    char vid[QTL_VOLUME_ID_SIZE + 1] = "";
    // A call that succeeds but yields an empty ID counts as a failure too.
    const bool made = qtl__volume_id_make(db, kind, vidf, run->family, vid, sizeof vid, &err) &&
                      vid[0] != '\0';
    if (db != nullptr) qdb__disconnect_db_host(db, &err);
    // The family record supplied vidf, so the object is held until the ID has been made from it.
    qob__free(object);
    if (!made) {
        cverror("failed to create volume id\n");
        run->last_err = err;
        return false;
    }
    std::snprintf(t.volume_id, sizeof t.volume_id, "%.32s", vid);
    if (!uu__create(&t.uuid, &err)) {
        cverror("can't create volume UUID - %s\n", er__get_error(err));
        run->last_err = err;
        return false;
    }
    uu__to_string(&t.uuid, t.uuid_text);
    // Set as the last step: a failure anywhere above leaves the template unmade, and the next call
    // builds it again.
    t.made = 1;
    return true;
}

void show(const dupvol_run *run, const char *heading, const unsigned char *label)
{
    cvprintf("%s", heading);
    if (run->no_label_display) return;
    auto field = [&](const char *name, int at, int width) {
        // The width bounds the print, so a field filled to its end without a NUL does not run on
        // into the next one.
        cvprintf("    %-16s%.*s\n", name, width, reinterpret_cast<const char *>(label + at));
    };
    field("volume ID:", QVL_LB_VOLUME_ID, QVL_LW_TEXT);
    field("previous volume:", QVL_LB_PREVIOUS, QVL_LW_TEXT);
    field("volume tag:", QVL_LB_TAG, QVL_LW_TEXT);
    field("media family:", QVL_LB_FAMILY, QVL_LW_TEXT);
    field("volume UUID:", QVL_LB_VOLUME_UUID, 36);
    cvprintf("    %-16s%c\n", "marker:", label[QVL_LB_MARKER] ? char(label[QVL_LB_MARKER]) : ' ');
    cvprintf("\n");
}

} // namespace

extern "C" int dupvol__make_label(dupvol_run *run, unsigned char *label)
{
    if (!run->label.made && !make_template(run)) return 0;
    // A null label asks for the template alone, for a caller that needs the new identity before
    // there is a block to rewrite.
    if (label == nullptr) return 1;
    const dupvol_template &t = run->label;
    int err = 0, changed = 0;
    // The lookup must see the label as it was read, before the source's IDs are overwritten below.
    if (!qdb__get_expire_time(nullptr, label, &changed, &err))
        dupvol__fatal(DUPVOL_SYSTEM, "can't read expiration time from catalog - %s\n",
                      er__get_error(err));
    show(run, "Found label in source:\n\n", label);
    if (t.sticky) {
        label[QVL_LB_PERMANENT] = 'S';
        label[QVL_LB_PERMANENT + 1] = '\0';
    }
    put_text(label, QVL_LB_TAG, QVL_LW_TEXT, t.volume_tag);
    put_text(label, QVL_LB_VOLUME_UUID, UU_STRING_SIZE, t.uuid_text);
    put_text(label, QVL_LB_FAMILY, QVL_LW_TEXT, t.family);
    std::memcpy(label + QVL_LB_SET_CLOSE, t.closes, kNumberWidth);
    if (label[QVL_LB_CONTENT_MANAGED] != 'C' && t.expires[0] != '\0')
        std::memcpy(label + QVL_LB_SET_EXPIRE, t.expires, kNumberWidth);
    // On a 'V' label whose previous-volume field is filled, the new ID goes into that field and
    // the volume ID field is kept. Other labels get it as their volume ID.
    if (label[QVL_LB_MARKER] == 'V' && label[QVL_LB_PREVIOUS] != '\0')
        put_text(label, QVL_LB_PREVIOUS, QVL_LW_TEXT, t.volume_id);
    else
        put_text(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT, t.volume_id);
    show(run, "Writing new label in duplicate:\n\n", label);
    return 1;
}
