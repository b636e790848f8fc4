// rmdev --migrate: every reference to a removed device's location (in
// schedules, rotation rules and catalog volume records) moved onto the
// successor device's location before the device goes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/jobs/schedule_manager.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Moves references to one device's location onto another's in three places: schedules, rotation
// policies and catalog volume records. cvt__migrate_location resolves both devices to their
// location objects, then passes the pair of uuids through the three stores in that order. Each
// pass prints its own errors and returns a flag, and a failed pass does not stop the next one.
// There is no rollback, so a failure can leave some references moved and others not. Schedules and
// policies are fetched, edited in memory and written back whole, while volume records are updated
// one item at a time.
const qde_device *dev(const qob_object *o) { return reinterpret_cast<const qde_device *>(o); }
const char *name_of(const qob_object *o) { return o->name != nullptr ? o->name : ""; }

std::string uuid_text(const uu_uuid &u)
{
    char t[UU_STRING_SIZE];
    uu__to_string(&u, t);
    return t;
}

// Every volume record whose item is the old location gets the new one.
bool migrate_volumes(const uu_uuid &from, const uu_uuid &to)
{
    qdb_rhandle *db = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err)) {
        cvt__error(err, "Error: cannot connect to database host\n");
        return false;
    }
    // The catalog keeps uuids in network form.
    qdb_item_value old_value{}, new_value{};
    // Scratch for both conversions, so each result has to be copied out before the next call
    // overwrites it.
    uu_uuid net{};
    uu__to_network(&from, &net);
    std::memcpy(old_value.bytes, &net, sizeof net);
    uu__to_network(&to, &net);
    std::memcpy(new_value.bytes, &net, sizeof net);
    bool ok = true;
    // Each item is searched and rewritten on its own. A volume whose current and original
    // locations are both the old one is therefore updated twice, once per item.
    for (const int item : {QDB_ITEM_CURR_LOC, QDB_ITEM_ORIG_LOC, QDB_ITEM_EXPD_LOC,
                           QDB_ITEM_NEXT_LOC}) {
        // Found first, rewritten after: the index being walked changes.
        std::vector<int32_t> oids;
        // Reset for every item: flags 0 starts a new search, and QDB_FIND_NEXT then continues it.
        int32_t oid = 0;
        int created = 0, flags = 0;
        while (qdb__find_object(db, QDB_VOLUME, item, &old_value, flags, &oid, &created, &err)) {
            flags = QDB_FIND_NEXT;
            oids.push_back(oid);
        }
        // The loop always ends on a failed find, and "not found" is the normal end, also when
        // nothing matched. After another error the list may be incomplete, so this item is left
        // unwritten and the next one is tried.
        if (err != QDB_ERR_NOT_FOUND) {
            cvt__error(err, "Error: cannot locate first/next volume record\n");
            ok = false;
            continue;
        }
        for (const int32_t o : oids) {
            unsigned char rec[QDB_VOLUME_LEN];
            int len = 0;
            // The record is read only to have the volume id for the message below. A record that
            // can't be read is skipped without being updated, and the rest go on.
            if (!qdb__read_object(db, QDB_VOLUME, o, rec, sizeof rec, &len, &err)) {
                cvt__error(err, "Error: cannot read oid %d volume record\n", o);
                ok = false;
                continue;
            }
            if (!qdb__update_object(db, QDB_VOLUME, o, item, &new_value, 0, &err)) {
                char id[33] = "";
                // The id is copied as 32 raw bytes; the zeroed 33rd byte terminates it.
                std::memcpy(id, rec + QDB_VOL_VOLUME_ID, 32);
                cvt__error(err, "Error: can't update volume record for volume id %s\n", id);
                ok = false;
                // Unlike a failed read, a failed update gives up the remaining records of this
                // item. Those already updated stay updated.
                break;
            }
        }
    }
    qdb__disconnect_db_host(db, &err);
    return ok;
}

bool migrate_rotation(const qlo_location *from, const qlo_location *to)
{
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_ROTATION, nullptr, 0, &list, &err)) {
        cvt__error(err, "Error: can't enumerate rotation policies\n");
        return false;
    }
    bool ok = true;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        qob_object *o = nullptr;
        const char *name = list->entries[i].name != nullptr ? list->entries[i].name : "";
        if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &list->entries[i].uuid, &o, &err)) {
            cvt__error(err, "Error: can't get rotation policy data for %s\n", name);
            ok = false;
            continue;
        }
        // A view of the same object, so edits made to the rules through p are what the update of o
        // writes.
        auto *p = reinterpret_cast<qrp_policy *>(o);
        bool changed = false;
        // The whole chain is walked because several rules may name the location; the policy is
        // still written at most once.
        for (qrp_rule *r = p->rules; r != nullptr; r = r->next)
            if (uu__compare(&r->location, &from->header.uuid) == 0) {
                r->location = to->header.uuid;
                changed = true;
            }
        if (changed && !cvt__exec_object(o, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
            cvt__error(err, "Error: can't update rotation policy data %s\n", name);
            ok = false;
        }
        qob__free(o);
    }
    qob__free_object_list(list);
    return ok;
}

} // namespace

extern "C" {

// Returns 1 when the schedule is in order, including when it never named the old location, and 0
// on failure. Test the return value rather than *err, since a restriction conflict prints a
// message without setting *err. All edits are made in memory first, so a failure found on the way
// leaves the stored schedule untouched.
int cvt__migrate_schedule_location(const uu_uuid *schedule, const uu_uuid *from, const uu_uuid *to,
                                   int *err)
{
    *err = 0;
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_SCHEDULE, schedule, &o, err)) {
        cvt__error(*err, "Error: couldn't fetch schedule \"%s\"\n", uuid_text(*schedule).c_str());
        return 0;
    }
    auto *s = reinterpret_cast<qsk_schedule *>(o);
    bool changed = false, ok = true;
    const std::string old_text = uuid_text(*from), new_text = uuid_text(*to);
    for (int i = 0; s->locations != nullptr && i < s->locations->count; ++i) {
        uu_uuid u{};
        int e = 0;
        // Locations are held as text here and compared as uuids. A string that doesn't parse
        // blocks the final update, but the loop runs on so that further bad strings are reported
        // too.
        if (!uu__from_string(&u, s->locations->entries[i], &e)) {
            cvt__error(e, "Error: failed to get uuid from loc string\n");
            ok = false;
            continue;
        }
        if (uu__compare(&u, from) != 0) continue;
        // The same length: the text is rewritten in place.
        std::snprintf(s->locations->entries[i], new_text.size() + 1, "%s", new_text.c_str());
        changed = true;
    }
    if (s->type == QSK_TYPE_VAULTING && s->restrictions != nullptr) {
        // Pairs of (device, location); a cap's entry must stay in the
        // successor's library.
        qob_object *successor_location = nullptr;
        // Stays nil if the location can't be fetched; a cap that has a library set then fails the
        // check below.
        uu_uuid successor_device = uu__nil;
        if (qob__fetch_by_uuid(QOB_TYPE_LOCATION, to, &successor_location, err)) {
            successor_device = reinterpret_cast<qlo_location *>(successor_location)->device;
            qob__free(successor_location);
        }
        // Stops before an unpaired last entry: with a count of 5 the pairs at 0 and 2 are visited
        // and entry 4 is ignored.
        for (int i = 0; ok && i + 1 < s->restrictions->count; i += 2) {
            uu_uuid &device = s->restrictions->uuids[i];
            uu_uuid &location = s->restrictions->uuids[i + 1];
            if (uu__compare(&location, from) != 0) continue;
            // A nil device leaves nothing to check, so only the location is replaced.
            if (uu__compare(&device, &uu__nil) != 0) {
                qob_object *cap = nullptr;
                if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device, &cap, err)) {
                    cvt__error(*err, "Error: couldn't fetch device \"%s\"\n",
                               uuid_text(device).c_str());
                    ok = false;
                    break;
                }
                // Only caps are tied to a library; other kinds of device pass whatever their
                // library field holds.
                const bool in_library =
                    (dev(cap)->flags & QDE_KIND_MASK) != QDE_KIND_CAP ||
                    uu__compare(&dev(cap)->library, &successor_device) == 0;
                if (!in_library) {
                    char library[256] = "";
                    int e = 0;
                    if (!qob__dev_u2n(&successor_device, library, &e))
                        std::snprintf(library, sizeof library, "%s",
                                      uuid_text(successor_device).c_str());
                    cvt__error(0, "Error: restriction conflict, cap \"%s\" not in library \"%s\"\n",
                               name_of(cap), library);
                    ok = false;
                }
                qob__free(cap);
                // Leaves only after the cap has been freed; pairs already changed exist in memory
                // alone and are dropped with the schedule.
                if (!ok) break;
            }
            location = *to;
            changed = true;
        }
    }
    if (ok && changed && !cvt__exec_object(o, nullptr, QOB_OP_UPDATE, nullptr, err)) {
        cvt__error(*err, "Error: couldn't update schedule \"%s\"\n", name_of(o));
        ok = false;
    }
    qob__free(o);
    return ok ? 1 : 0;
}

// Both arguments must be device objects, because dev() casts without checking. Returns 1 only if
// all three passes succeeded. After a 0 the references already moved no longer match the old
// location, so another run deals with what remains.
int cvt__migrate_location(const qob_object *removed, const qob_object *successor, int *err)
{
    *err = 0;
    qob_object *from = nullptr, *to = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &dev(removed)->location, &from, err)) {
        cvt__error(*err, "Error: can't get location object for %s\n", name_of(removed));
        return 0;
    }
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &dev(successor)->location, &to, err)) {
        cvt__error(*err, "Error: can't get location object for %s\n", name_of(successor));
        qob__free(from);
        return 0;
    }
    bool ok = true;
    // Schedules are selected by location name, so a location called "vault" gives "location.name
    // vault"; inside each schedule the match is by uuid.
    const std::string selection = std::string("location.name ") + name_of(from);
    qob_object_list *schedules = nullptr;
    if (!qob__enum(QOB_TYPE_SCHEDULE, selection.c_str(), 0, &schedules, err)) {
        cvt__error(*err, "Error: can't enumerate schedules\n");
        ok = false;
    }
    for (int i = 0; schedules != nullptr && i < schedules->count; ++i) {
        // Errors of single schedules stay in this local; the caller learns of them through the
        // return value.
        int e = 0;
        if (!cvt__migrate_schedule_location(&schedules->entries[i].uuid, &from->uuid, &to->uuid,
                                            &e))
            ok = false;
    }
    qob__free_object_list(schedules);
    const auto *f = reinterpret_cast<const qlo_location *>(from);
    const auto *t = reinterpret_cast<const qlo_location *>(to);
    if (!migrate_rotation(f, t)) ok = false;
    if (!migrate_volumes(from->uuid, to->uuid)) ok = false;
    // Freed last, since f, t and the uuids passed to the three passes all point into these
    // objects.
    qob__free(from);
    qob__free(to);
    return ok ? 1 : 0;
}

} // extern "C"
