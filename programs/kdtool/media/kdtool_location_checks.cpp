// What refers to a location before it may go: rotation policy rules,
// schedules selecting it and volumes of the catalog at it or bound for it;
// and the routines the device commands use to keep a device's location in
// step with the device.
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Decides whether a location may be removed and keeps a device's location in step with the device.
// cvt__check_location_removal first refuses locations that belong to a device or were generated,
// then looks for references in rotation policies and schedules, and last in the catalog's volumes.
// Device commands come in through cvt__check_device_location, which skips the first refusals, and
// use the remove and rename routines for the change itself. The checks print their own messages
// and return a plain yes or no.
const char *separator()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

// The callers end their error text without a newline and leave it to this line to finish the
// message with the names.
void print_joined(const std::string &names)
{
    cvt__print("%s\n", names.c_str());
}

// Rotation policies with a rule at the location: false when refused.
bool check_rotation_policies(const qlo_location *loc, const char *noun, const char *name)
{
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_ROTATION, nullptr, QOB_ENUM_SORT, &list, &err)) {
        cvt__error(err, "Error: can't enumerate rotation policies\n");
        return false;
    }
    std::string names;
    bool ok = true;
    // Each policy is fetched in full because the list gives only uuid and name, and the rules are
    // needed for the comparison.
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &list->entries[i].uuid, &o, &err)) {
            cvt__error(err, "Error: can't get rotation policy data for %s\n",
                       list->entries[i].name != nullptr ? list->entries[i].name : "");
            ok = false;
            break;
        }
        const auto *p = reinterpret_cast<const qrp_policy *>(o);
        for (const qrp_rule *r = p->rules; r != nullptr; r = r->next)
            if (uu__compare(&r->location, &loc->header.uuid) == 0) {
                if (!names.empty()) names += ", ";
                names += o->name != nullptr ? o->name : "";
                // One matching rule is enough; without the break a policy with two rules at the
                // location would be named twice.
                break;
            }
        qob__free(o);
    }
    qob__free_object_list(list);
    // After a failed fetch the names found so far are not shown, since the list would be
    // incomplete. The location is refused in that case too.
    if (ok && !names.empty()) {
        cvt__error(0, "Error: %s %s is currently referenced by rotation policy(s):%s", noun, name,
                   separator());
        print_joined(names);
        ok = false;
    }
    return ok;
}

bool check_schedules(const qlo_location *loc, const char *noun, const char *name)
{
    tx_text_list *names = nullptr;
    if (!cvt__location_schedules(&loc->header, &names)) {
        cvt__error(0, "Error: can't check for referring schedules\n");
        return false;
    }
    // Success with no names means that no schedule refers to the location. The list may be null or
    // empty, and both are treated alike.
    if (names == nullptr || names->count == 0) {
        tx__free_text_list(&names);
        return true;
    }
    std::string joined;
    for (int i = 0; i < names->count; ++i) {
        if (i > 0) joined += ", ";
        joined += names->entries[i];
    }
    tx__free_text_list(&names);
    cvt__error(0, "Error: %s %s is currently referenced by schedule(s):%s", noun, name,
               separator());
    print_joined(joined);
    return false;
}

// The ids of the volumes whose uuid at offset is the location (and, with
// need_policy, that have a rotation policy) into *ids; false after a
// failed search.
bool volumes_at(qdb_rhandle *db, int item, const uu_uuid &where, bool need_policy, std::string *ids)
{
    // The catalog keeps uuids in network form.
    qdb_item_value value{};
    uu_uuid net{};
    // The search compares stored bytes, so the uuid has to be converted before it is copied into
    // the search value.
    uu__to_network(&where, &net);
    std::memcpy(value.bytes, &net, sizeof net);
    int32_t oid = 0;
    int created = 0, err = 0, flags = 0;
    unsigned char rec[QDB_VOLUME_LEN];
    while (qdb__find_object(db, QDB_VOLUME, item, &value, flags, &oid, &created, &err)) {
        // Set before the record is read, so that the continue statements below move on to the next
        // volume. With the flag still 0 the search would begin again at the first one.
        flags = QDB_FIND_NEXT;
        int len = 0, rerr = 0;
        if (!qdb__read_object(db, QDB_VOLUME, oid, rec, sizeof rec, &len, &rerr)) {
            cvt__error(rerr, "Error: cannot read oid %d volume record\n", oid);
            continue;
        }
        if (need_policy) {
            const uu_uuid policy =
                kd::qdb::volume_record::uuid_at(rec, kd::qdb::volume_record::kRotPolicyAt);
            if (uu__compare(&policy, &uu__nil) == 0) continue;
        }
        // The id field is 32 bytes and is copied without a terminator; the 33rd byte stays zero
        // from the initialisation and ends the string.
        char id[33] = "";
        std::memcpy(id, rec + QDB_VOL_VOLUME_ID, 32);
        if (!ids->empty()) *ids += ", ";
        *ids += id;
    }
    // The loop always ends with a failed find. "Not found" is the normal end, after no volumes or
    // many; any other error means that the ids may be incomplete.
    if (err != QDB_ERR_NOT_FOUND) {
        cvt__error(err, "Error: cannot locate first/next volume record\n");
        return false;
    }
    return true;
}

// Searches the catalog by three location items over one connection. Not being able to connect
// counts as a refusal, because the references are then unknown.
bool check_volumes(const qlo_location *loc, const char *noun, const char *name)
{
    qdb_rhandle *db = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err)) {
        cvt__error(err, "Error: cannot connect to database host\n");
        return false;
    }
    struct Search {
        int item;
        bool need_policy;
        const char *message;
    };
    // The order matters, since a hit in the first search ends the loop. The last two count only
    // volumes that have a rotation policy. The first message has its own space before the names,
    // which is why it is given an empty separator below.
    static constexpr Search kSearches[] = {
        {QDB_ITEM_CURR_LOC, false, "Error: %s %s is referenced by active volume(s): %s"},
        {QDB_ITEM_EXPD_LOC, true, "Error: %s %s is referenced by active volume(s):%s"},
        {QDB_ITEM_NEXT_LOC, true, "Error: %s %s is referenced by active volume(s):%s"},
    };
    bool ok = true;
    for (const Search &s : kSearches) {
        std::string ids;
        if (!volumes_at(db, s.item, loc->header.uuid, s.need_policy, &ids)) {
            ok = false;
            break;
        }
        if (ids.empty()) continue;
        cvt__error(0, s.message, noun, name, s.item == QDB_ITEM_CURR_LOC ? "" : separator());
        print_joined(ids);
        // The loop goes on after a hit in the second search, so volumes found by the third are
        // listed as well.
        ok = false;
        // A volume standing there says enough.
        if (s.item == QDB_ITEM_CURR_LOC) break;
    }
    qdb__disconnect_db_host(db, &err);
    return ok;
}

qlo_location *fetch_location(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qlo_location *>(o);
}

} // namespace

extern "C" {

// Gives the word used for a device in messages. The kind is only a part of the flags, so the mask
// must come first; a null device and other kinds are plainly called "device".
const char *cvt__device_kind_word(const qob_object *device)
{
    if (device == nullptr) return "device";
    switch (reinterpret_cast<const qde_device *>(device)->flags & QDE_KIND_MASK) {
    case QDE_KIND_CAP:
        return "cap";
    case QDE_KIND_LIBRARY:
        return "library";
    case QDE_KIND_TAPE:
        return "drive";
    default:
        return "device";
    }
}

// Puts the names of the schedules that select the location into *names, which the caller frees. A
// return of 1 with a null list means there are none; on 0 the list has been released again.
int cvt__location_schedules(const qob_object *location, tx_text_list **names)
{
    *names = nullptr;
    // The store does the filtering: for a location named vault the selection reads "location.name
    // vault".
    const std::string selection =
        std::string("location.name ") + (location->name != nullptr ? location->name : "");
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_SCHEDULE, selection.c_str(), QOB_ENUM_SORT, &list, &err)) {
        cvt__error(err, "Error: can't enumerate schedules\n");
        return 0;
    }
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (!tx__add_to_text_list(
                names, list->entries[i].name != nullptr ? list->entries[i].name : "", 0, &err)) {
            cvt__error(err, "Error: can't enumerate schedules\n");
            tx__free_text_list(names);
            qob__free_object_list(list);
            return 0;
        }
    qob__free_object_list(list);
    return 1;
}

int cvt__check_location_removal(const qob_object *location, int device_mode)
{
    const auto *loc = reinterpret_cast<const qlo_location *>(location);
    const char *noun = device_mode ? "device" : "location";
    const char *name = location->name != nullptr ? location->name : "";
    // The two refusals in this block are for someone removing a location by itself. In device mode
    // they are skipped, as the tie to the device would otherwise always block the removal of that
    // device's own location.
    if (!device_mode) {
        if (uu__compare(&loc->device, &uu__nil) != 0) {
            qob_object *dev = nullptr;
            int err = 0;
            char uuid_text[UU_STRING_SIZE] = "";
            const char *word = "device";
            // Points at the buffer while it is still empty; the failed fetch below fills it, so
            // the message then shows the uuid.
            const char *dev_name = uuid_text;
            // A device that is gone is named by its uuid.
            if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &loc->device, &dev, &err)) {
                word = cvt__device_kind_word(dev);
                dev_name = dev->name != nullptr ? dev->name : "";
            } else {
                uu__to_string(&loc->device, uuid_text);
            }
            cvt__error(0,
                       "Error: can't delete location %s with associated %s %s.%sThe associated %s "
                       "must be removed via the \"rmdev\" command.\n",
                       name, word, dev_name, separator(), word);
            qob__free(dev);
            return 0;
        }
        if (loc->flags & CVT_LOCATION_GENERATED) {
            cvt__error(0, "Error: can't delete KDN-defined location %s.\n", name);
            return 0;
        }
    }
    // Both kinds of reference are listed before the refusal.
    const bool unrotated = check_rotation_policies(loc, noun, name);
    const bool unscheduled = check_schedules(loc, noun, name);
    if (!unrotated || !unscheduled) return 0;
    // The catalog comes last, so no database connection is made when a policy or schedule has
    // already settled the matter.
    if (!check_volumes(loc, noun, name)) return 0;
    return 1;
}

// For a device about to go, named by the uuid of its location. If the location can't be read the
// answer is 0, because its references could not be checked.
int cvt__check_device_location(const uu_uuid *location)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, location, &o, &err)) {
        cvt__error(err, "Error: cannot read location object associated with device\n");
        return 0;
    }
    const int ok = cvt__check_location_removal(o, 1);
    qob__free(o);
    return ok;
}

int cvt__remove_location(const char *name)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, name, &o, &err)) {
        // A location that is already gone counts as removed, so the call can be repeated. This
        // routine does not look for references; the check has to be made before it.
        if (err == QOB_ERR_NAME_NOT_FOUND || err == QOB_ERR_UUID_NOT_FOUND) return 1;
        cvt__error(err, "Error: can't remove location %s\n", name);
        return 0;
    }
    const int ok = cvt__exec_object(o, nullptr, QOB_OP_DELETE, nullptr, &err);
    if (!ok) cvt__error(err, "Error: can't remove location %s\n", name);
    qob__free(o);
    return ok;
}

int cvt__rename_device_location(const char *old_name, const char *new_name)
{
    qlo_location *loc = fetch_location(old_name, "Error: can't rename location %s\n");
    if (loc == nullptr) return 0;
    // Stays empty when the location has no device or the device can't be read. The rename still
    // goes ahead then, and only the comment is left as it was.
    std::string comment;
    if (uu__compare(&loc->device, &uu__nil) != 0) {
        qob_object *dev = nullptr;
        int err = 0;
        if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &loc->device, &dev, &err)) {
            // Built from the new name: for a tape device renamed to unit2 it reads "KDN-generated
            // location for drive unit2".
            comment = std::string("KDN-generated location for ") + cvt__device_kind_word(dev) +
                      " " + new_name;
            qob__free(dev);
        } else {
            char text[UU_STRING_SIZE] = "";
            uu__to_string(&loc->device, text);
            cvt__error(err, "Error: can't read device object %s\n", text);
        }
    }
    qob_object *request = cvt__make_shell(QOB_TYPE_LOCATION, new_name);
    // The request carries the new name together with the existing uuid, which is what ties it to
    // the location being renamed.
    request->uuid = loc->header.uuid;
    char context[QOR_PATH_MAX] = "";
    int err = 0;
    const int ok = cvt__exec_object(request, nullptr, QOB_OP_RENAME, context, &err);
    qob__free(request);
    if (!ok) {
        // The context buffer starts empty, so text in it was put there by the failed call and is
        // added to the message.
        if (context[0] != '\0')
            cvt__error(err, "Error: can't rename location %s - %s\n", old_name, context);
        else
            cvt__error(err, "Error: can't rename location %s\n", old_name);
        qob__free(&loc->header);
        return 0;
    }
    // In a dry run the location still has its old name and comment, so there is nothing to bring
    // up to date.
    if (!comment.empty() && !kd::cvt::session().flags.dryrun) {
        qob_object *renamed = nullptr;
        // The object is read again because loc still holds the old name, and updating from it
        // would send outdated data.
        bool updated = qob__fetch_by_uuid(QOB_TYPE_LOCATION, &loc->header.uuid, &renamed, &err);
        if (updated) {
            auto *r = reinterpret_cast<qlo_location *>(renamed);
            tx__free_text_list(&r->comments);
            updated = tx__add_to_text_list(&r->comments, comment.c_str(), 0, &err) &&
                      cvt__exec_object(renamed, nullptr, QOB_OP_UPDATE, nullptr, &err);
            qob__free(renamed);
        }
        // By now the rename is done, so a failed comment update is reported but the result remains
        // 1.
        if (!updated)
            cvt__error(err, "Error: couldn't update comment for location\"%s\"\n", new_name);
    }
    qob__free(&loc->header);
    return 1;
}

} // extern "C"
