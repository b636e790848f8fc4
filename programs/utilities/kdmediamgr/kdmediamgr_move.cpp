// The move action: the job's volumes taken out of their location (a
// storage location only records them in transit) and recorded at their
// destination, with the operator asked where hands are needed.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/devices/changer_handler.h"
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/media/library_manager.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools_reports.h"
#include "core/tools/tools_vaulting.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/media_movement.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "programs/utilities/kdmediamgr/internal/kdmediamgr_internal.h"

using namespace kd::mmgr;

namespace
{

// Gives the device's name for messages. A location without a device has a null m->device, and "?"
// stands in for the name then.
std::string lib_name(const mmgr_move *m)
{
    return m->device != nullptr ? name_of(&m->device->header) : "?";
}

// Adds an oid to the list behind the distribution report, at most once. The scan matters because
// one volume can arrive twice: when a library in manual mode no longer holds it, mmgr__move_volume
// lists it through moved_here and one_volume then adds it again.
void add_moved(mmgr_move *m, int32_t oid)
{
    int err = 0;
    for (int i = 0; m->moved != nullptr && i < m->moved->count; ++i)
        if (m->moved->entries[i].oid == oid) return;
    qdb__add_to_oid_list(&m->moved, oid, 0, &err);
}

// Records the volume moved to the destination and lists it.
int moved_here(mmgr_move *m, int32_t oid, const std::string &vid, int *err)
{
    // The catalog is updated first. A volume whose update fails stays out of the moved list, so
    // the report doesn't name a move that was not recorded.
    if (!mmgr__record_moved(m->db, oid, &m->dest->header.uuid, err)) {
        cverror("failed to update volume %s - %s\n", vid.c_str(), er__get_error(*err));
        return 0;
    }
    add_moved(m, oid);
    return 1;
}

// Compares the masked kind bits for equality, since flags also carries bits such as QDE_FLAG_ZAN.
// A null device counts as no library, which lets callers pass m->device unchecked.
bool is_library(const qde_device *d)
{
    return d != nullptr && (d->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
}

// The names of a batch split by kind for the export request.
struct Names {
    // Both lists start null and grow on the first name of their kind, so a request with volume ids
    // alone passes a null tag list. The destructor frees them on each way out of the export loops,
    // including a retry.
    tx_text_list *vids = nullptr, *tags = nullptr;
    ~Names()
    {
        tx__free_text_list(&vids);
        tx__free_text_list(&tags);
    }
    bool add(const char *name, int kind, int *err)
    {
        return tx__add_to_text_list(kind == MMGR_NAME_TAG ? &tags : &vids, name, 0, err) != 0;
    }
};

// Batch entries are "<kind><name>": the export needs to know which list a
// name belongs to.
std::string batch_entry(const std::string &name, int kind)
{
    // A volume id "ABC123" becomes "vABC123", and the same text as a tag becomes "tABC123".
    // Readers get the name back with entry + 1 and the kind from the first character, so both must
    // change together if the prefix does.
    return std::string(1, kind == MMGR_NAME_TAG ? 't' : 'v') + name;
}

int entry_kind(const char *entry)
{
    return entry[0] == 't' ? MMGR_NAME_TAG : MMGR_NAME_VID;
}

// Frees names and oids together because they are parallel lists: entry i of one belongs to entry i
// of the other.
void clear_batch(mmgr_move *m)
{
    tx__free_text_list(&m->batch);
    qdb__free_oid_list(&m->batch_oids);
}

// Waits until every volume exported through import/export elements has
// been taken out of the library, recording each as it goes.
void wait_for_removals(mmgr_move *m)
{
    // The exported names and exported_oids are read by the same index, an order mmgr__move_volume
    // maintains when it appends to them. Volumes are awaited one after another, and one taken out
    // early is simply found absent when its turn comes. A failed library check ends the wait for
    // the whole list.
    for (int i = 0; m->exported != nullptr && i < m->exported->count; ++i) {
        const char *entry = m->exported->entries[i];
        const std::string name = entry + 1;
        const int32_t oid = m->exported_oids->entries[i].oid;
        for (;;) {
            int present = 0, err = 0;
            if (!mmgr__still_in_library(m->library, name.c_str(), entry_kind(entry), &present,
                                        &err)) {
                cvprintf("do_move_action: check_if_removed failed - error %s\n",
                         er__get_error(err));
                return;
            }
            if (!present) {
                // Clears the run's deadline before the next volume, so that a value left from this
                // wait doesn't carry over into the next one.
                m->run->deadline = 0;
                moved_here(m, oid, name, &err);
                break;
            }
            cvdebugnt("do_move_action: volume %s still in library\n", name.c_str());
            cvdebugnt("                      - waiting for removal of this volume\n");
            if (!mmgr__wait_retry(m->run, m->location, nullptr, MMGR_WAIT_EXTRACT, &err)) {
                if (err == LM_ERR_QUIT) break;
                cvprintf("do_move_action: check_if_removed failed - error %s\n",
                         er__get_error(err));
                return;
            }
        }
    }
}

// The volume's destination, or false when it is not to move.
bool destination(mmgr_move *m, const unsigned char *r, bool active, uu_uuid *dest)
{
    const std::string vid = text_at(r, QDB_VOL_VOLUME_ID);
    const uint32_t f = flags(r);
    // Any one of these flags sends the volume straight to the job's destination, before the
    // schedule and the rotation policy are looked at. A recalled or released volume therefore
    // moves even if it is not due or has no policy.
    if (f & (QDB__RELEASE_VF | QDB__SYSRELEASE_VF | QDB__STRANDED_VF | QDB__RELOC_VF |
             QDB__RECALLINIT_VF | QDB__SYSRECALLINIT_VF)) {
        *dest = m->dest->header.uuid;
        return true;
    }
    int err = 0;
    int32_t due = 0;
    uu_uuid next{};
    // The schedule counts only for a location with a device. There a volume that is not yet due
    // still goes on if it is full; one that is neither due nor full stays. Volumes at a storage
    // location skip this test.
    if (active && !qtl__vol_time_to_move(r, &due, &next, &err) && !full(r)) {
        cvwarn("volume %s is not scheduled to move!\n", vid.c_str());
        return false;
    }
    const uu_uuid pid = uuid_at(r, kRotPolicyAt);
    if (is_nil(pid)) {
        cvwarn("volume %s has no assigned rotation policy!\n", vid.c_str());
        return false;
    }
    Object policy = fetch(QOB_TYPE_ROTATION, pid, &err);
    if (!policy) {
        cverror("can't read rotation policy %s - %s\n", uuid_text(pid).c_str(), er__get_error(err));
        return false;
    }
    cvinfo("Examining rotation policy %s\n", name_of(policy.get()).c_str());
    if (!qtl__vol_next_location(r, as<qrp_policy>(policy), dest, &err)) {
        cverror("can't determine next location for volume %s - %s\n", vid.c_str(),
                er__get_error(err));
        return false;
    }
    return true;
}

// Owns the objects that mmgr_move points into through plain pointers. mmgr__move_action declares
// it before the mmgr_move, so it outlives every use of those pointers.
struct Fetched {
    Object location, dest, cap, device;
};

// Prepares the device for the job and settles the ejection mode that later steps branch on.
// Returns 1 with m->library still -1 when the device is no library, as there is then no session to
// open. On failure it returns 0 and leaves an opened session for finish to close.
int open_library(mmgr_move *m, mmgr_run *run, int *err)
{
    qde_device *dev = m->device;
    const std::string name = lib_name(m);
    // This comes ahead of the library test, so on-demand mode asks the operator for a standalone
    // drive too. Anything but a "go" ends the job before a volume is touched.
    if (m->eject & QDE_EJECT_ONDEMAND) {
        cvprintf("Operator intervention needed for media movement from %s\n",
                 name_of(&m->location->header).c_str());
        if (mmgr__prompt(run, MMGR_PROMPT_PROCEED) != MMGR_CMD_GO) {
            cvprintf("Operator has decided to abort this media movement job\n");
            *err = LM_ERR_QUIT;
            return 0;
        }
    }
    if (!is_library(dev)) return 1;
    // With none of the three mode bits set, neither the export branch nor the manual tests further
    // on would match, so the mode is forced to a known one here.
    if (!(m->eject & (QDE_EJECT_AUTO | QDE_EJECT_ONDEMAND | QDE_EJECT_MANUAL))) {
        cvprintf("Ejection mode for %s set to unrecognized value; assuming \"auto\"\n",
                 name.c_str());
        m->eject = QDE_EJECT_AUTO;
    }
    m->library = qlm__open(dev, nullptr, nullptr, err);
    if (m->library < 0) {
        cverror("qlm__open failed - %s\n", er__get_error(*err));
        return 0;
    }
    if (m->eject & (QDE_EJECT_AUTO | QDE_EJECT_ONDEMAND)) {
        // ZANTU libraries export whole batches to a named cap and need its size now. Other
        // libraries export volume by volume through import/export elements and only need to have
        // some.
        if (m->zantu) {
            if (!mmgr__choose_cap(m, err)) {
                cverror("set_export_size failed - %s\n", er__get_error(*err));
                return 0;
            }
        } else {
            lm_info_block info{};
            if (!qlm__info(m->library, &info, err)) {
                cverror("qlm__info failed - %s\n", er__get_error(*err));
                return 0;
            }
            if (info.counts[2] == 0) {
                cvprintf("Info: library %s doesn't have any iee elements - using manual "
                         "ejection mode instead\n",
                         name.c_str());
                // Replaces the mode for the rest of the job. mmgr__move_volume then asks the
                // operator for each volume, and mmgr__move_action skips the final export and wait,
                // since both test m->eject again.
                m->eject = QDE_EJECT_MANUAL;
            }
        }
    }
    // The inventory is taken in manual mode as well, because volumes are looked up in the library
    // whichever way they leave it.
    return qlm__take_inventory(m->library, 0, nullptr, err);
}

// Only prints the candidates and changes nothing. An unreadable record is reported and passed over
// here, and one_volume reads each record afresh when its turn comes.
void list_volumes(mmgr_move *m, const qdb_oid_list *volumes)
{
    cvprintf("Considering volumes:\n");
    unsigned char r[QDB_VOLUME_LEN];
    for (int i = 0; volumes != nullptr && i < volumes->count; ++i) {
        int err = 0;
        const int32_t oid = volumes->entries[i].oid;
        if (!read_volume(m->db, oid, r, &err)) {
            cverror("can't read volume oid %d record - %s\n", oid, er__get_error(err));
            continue;
        }
        const std::string vid = text_at(r, QDB_VOL_VOLUME_ID), tag = text_at(r, QDB_VOL_VOLUME_TAG);
        if (!tag.empty())
            cvprintf("    %s (%s)\n", vid.c_str(), tag.c_str());
        else
            cvprintf("    %s\n", vid.c_str());
    }
}

// One volume of the job; false when the operator ended the action.
bool one_volume(mmgr_move *m, int32_t oid, bool active)
{
    unsigned char r[QDB_VOLUME_LEN];
    int err = 0;
    // Skipped and failed volumes return true as well, so one bad record doesn't stop the others.
    // False is kept for the operator's decision to abort.
    if (!read_volume(m->db, oid, r, &err)) {
        cverror("can't read volume oid %d record - %s\n", oid, er__get_error(err));
        return true;
    }
    const std::string vid = text_at(r, QDB_VOL_VOLUME_ID), tag = text_at(r, QDB_VOL_VOLUME_TAG);
    if (!tag.empty())
        cvprintf("Processing volume %s (%s)\n", vid.c_str(), tag.c_str());
    else
        cvprintf("Processing volume %s\n", vid.c_str());
    const uint32_t f = flags(r);
    const uu_uuid curr = uuid_at(r, kCurrLocAt);
    if (f & QDB__MISSING_VF) {
        cvdebugnt("Skipping the missing volume - %s\n", vid.c_str());
        return true;
    }
    if (active && !qtl__check_duplication_done(r)) {
        cvprintf("Skipping volume %s, needs duplication\n", vid.c_str());
        return true;
    }
    // The two location checks guard against a job that is out of step with the catalog: a volume
    // already at the destination, or recorded somewhere other than the job's source, is left as it
    // is.
    if (same(curr, m->dest->header.uuid)) {
        cvwarn("volume %s is already at location %s!\n", vid.c_str(),
               name_of(&m->dest->header).c_str());
        return true;
    }
    if (!same(curr, m->location->header.uuid)) {
        cvwarn("volume %s is not at location %s!\n", vid.c_str(),
               name_of(&m->location->header).c_str());
        return true;
    }
    uu_uuid dest{};
    if (!destination(m, r, active, &dest)) return true;
    // Fetched only for its name in messages. If the read fails, the uuid is printed instead and
    // the move goes on.
    Object dest_location = fetch(QOB_TYPE_LOCATION, dest, &err);
    const std::string dest_name = dest_location ? name_of(dest_location.get()) : uuid_text(dest);
    // Without a device at the source there is nothing to unload or eject. The volume is marked in
    // transit to its own computed destination, and is listed for the report at once, with no
    // reservation taken.
    if (!active) {
        if (!mmgr__mark_in_transit(m->db, r, &dest, &err)) {
            cverror("can't update volume %s - %s\n", vid.c_str(), er__get_error(err));
            return true;
        }
        cvprintf("Volume %s in-transit to location %s\n", vid.c_str(), dest_name.c_str());
        add_moved(m, oid);
        return true;
    }
    const uu_uuid volume = uuid_at(r, kVolumeUuidAt);
    uint32_t cookie = 0;
    if (!qsd__reserve(QSD_RES_VOLUME, &volume, &cookie, nullptr, &err)) {
        cverror("unable to reserve volume %s - %s, skipping it\n", vid.c_str(), er__get_error(err));
        return true;
    }
    // The reservation is remembered and held until finish, not dropped after this volume: an
    // exported volume may get its catalog update only at the end of the job, in the last batch or
    // in wait_for_removals.
    uu__add_to_uuid_list(&m->reserved, &volume, 0, &err);
    const int result = mmgr__move_volume(m, r, &err);
    if (result == MMGR_MOVE_ABORT) return false;
    if (result == MMGR_MOVE_FAILED) {
        // Success from a library in automatic or on-demand mode prints nothing here, because it
        // may mean no more than queued or exported. Those volumes enter the moved list through
        // moved_here once their move is recorded. A standalone drive or manual mode has recorded
        // the move by now.
        cverror("can't move volume %s to location %s\n", vid.c_str(), dest_name.c_str());
    } else if (!is_library(m->device) || (m->eject & QDE_EJECT_MANUAL)) {
        cvprintf("Volume %s moved to location %s\n", vid.c_str(), dest_name.c_str());
        add_moved(m, oid);
    }
    return true;
}

// Runs whether the action succeeded or not, once the database is connected. The report comes first
// because it reads m->moved, and reservations are released before their list is freed. Errors stay
// in a local variable, so the action's own error code reaches the caller unchanged.
void finish(mmgr_move *m, mmgr_run *run)
{
    int err = 0;
    if (m->moved != nullptr && m->moved->count > 0 &&
        !qtl__vol_create_report(run->job, m->moved, QTL_REPORT_DIST, &err))
        cverror("can't create distribution report - %s\n", er__get_error(err));
    for (int i = 0; m->reserved != nullptr && i < m->reserved->count; ++i)
        if (!qsd__release(QSD_RES_VOLUME, &m->reserved->uuids[i], &err))
            cverror("unable to release reservation of volume %s - %s\n",
                    uuid_text(m->reserved->uuids[i]).c_str(), er__get_error(err));
    if (m->db != nullptr) qdb__disconnect_db_host(m->db, &err);
    if (m->library >= 0) qlm__close(m->library, &err);
    clear_batch(m);
    tx__free_text_list(&m->exported);
    qdb__free_oid_list(&m->exported_oids);
    qdb__free_oid_list(&m->moved);
    uu__free_uuid_list(&m->reserved);
}

} // namespace

// Answers through *present, while the return value says whether the question could be answered.
// Taking a new inventory on each call is what lets the polling loops notice a volume that someone
// has just removed by hand. "Volume not found" is a valid answer here, so it is turned into
// success with *present at 0 and the error cleared.
extern "C" int mmgr__still_in_library(int index, const char *name, int kind, int *present, int *err)
{
    *present = 0;
    if (!qlm__take_inventory(index, 0, nullptr, err)) return 0;
    uu_uuid drive{};
    int type = 0;
    uint32_t number = 0;
    if (qlm__find_vid(index, name, kind, &drive, &type, &number, err)) {
        *present = 1;
        return 1;
    }
    if (*err == LM_ERR_VOLUME_NOT_FOUND) {
        *err = 0;
        return 1;
    }
    return 0;
}

// Sets cap_name and batch_size for the whole job. A cap named by the job is used as it is;
// otherwise the library's caps are enumerated and the largest wins. Needs m->library open, because
// the sizes are asked through that session.
extern "C" int mmgr__choose_cap(mmgr_move *m, int *err)
{
    *err = 0;
    uint32_t size = 0;
    if (m->cap != nullptr) {
        std::snprintf(m->cap_name, sizeof m->cap_name, "%s", name_of(&m->cap->header).c_str());
        if (!qlm__get_cap_size(m->library, m->cap->dte, &size, err)) {
            cverror("can't determine cap size for cap %s - %s\n", m->cap_name, er__get_error(*err));
            return 0;
        }
    } else {
        const std::string selection = "type cap in.mc " + uuid_text(m->device->header.uuid);
        qob_object_list *list = nullptr;
        if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &list, err)) {
            cverror("can't enumerate devices in %s - %s\n", lib_name(m).c_str(),
                    er__get_error(*err));
            return 0;
        }
        int status = 1;
        // With status at 0 the loop condition below stops before it reads list->count, which is
        // what makes a null list harmless there.
        if (list == nullptr || list->count == 0) {
            cverror("no CAP devices configured in ZANTU lib %s\n", lib_name(m).c_str());
            *err = QLM_ERR_NOT_FOR_DEVICE;
            status = 0;
        }
        for (int i = 0; status && i < list->count; ++i) {
            Object cap = fetch(QOB_TYPE_DEVICE, list->entries[i].uuid, err);
            const std::string name = list->entries[i].name ? list->entries[i].name : "?";
            if (!cap) {
                cverror("can't resolve device %s for setting cap size - %s\n", name.c_str(),
                        er__get_error(*err));
                status = 0;
                break;
            }
            uint32_t s = 0;
            if (!qlm__get_cap_size(m->library, as<qde_device>(cap)->dte, &s, err)) {
                cverror("can't determine CAP size for %s - %s\n", name.c_str(),
                        er__get_error(*err));
                status = 0;
                break;
            }
            // The first cap is taken whatever its size, since cap_name is still empty; later ones
            // must be strictly larger. With sizes 20, 40 and 40 the second is chosen, and the
            // third doesn't replace it.
            if (s > size || m->cap_name[0] == '\0') {
                size = s;
                std::snprintf(m->cap_name, sizeof m->cap_name, "%s", name.c_str());
            }
        }
        qob__free_object_list(list);
        if (!status) return 0;
    }
    cvprintf("Info: using cap %s with capsize %d for this job\n", m->cap_name,
             static_cast<int>(size));
    m->batch_size = size;
    return 1;
}

// Exports one volume and retries only while the library is out of import/export elements. Each
// retry first waits for the operator to free some and then takes a new inventory, so that the next
// request works from the present state. Returns 0 on other errors or when the wait ends without a
// retry.
extern "C" int mmgr__nonzan_export(mmgr_move *m, const char *name, int kind, int *err)
{
    for (;;) {
        Names names;
        if (!names.add(name, kind, err)) return 0;
        if (rlm__export(m->library, nullptr, names.vids, names.tags, nullptr, 0, err)) return 1;
        // A volume the library no longer knows needs no export. The caller puts it on the exported
        // list like the rest, and wait_for_removals finds it absent and records the move.
        if (*err == LM_ERR_VOLUME_NOT_FOUND) {
            *err = 0;
            return 1;
        }
        cvprintf("do_nonzan_export: export failed for volume %s - %s\n", name, er__get_error(*err));
        if (*err != QLM_ERR_OUT_OF_IEE) return 0;
        cvprintf("do_nonzan_export: export will be retried\n");
        if (!mmgr__wait_retry(m->run, m->location, nullptr, MMGR_WAIT_EXPORT, err)) return 0;
        if (!qlm__take_inventory(m->library, 0, nullptr, err)) {
            cvprintf("do_nonzan_export: inventory failed for library %s - %s\n",
                     lib_name(m).c_str(), er__get_error(*err));
            return 0;
        }
    }
}

// Exports the collected batch to the chosen cap and records its volumes as moved. An empty batch
// is a success and only costs an inventory. Returns 0 only for an export error that has no
// handling of its own below; a batch given up after a full cap still returns 1.
extern "C" int mmgr__zan_export(mmgr_move *m, int *err)
{
    *err = 0;
    int status = 1;
    for (;;) {
        const int count = m->batch != nullptr ? m->batch->count : 0;
        if (count == 0) break;
        Names names;
        for (int i = 0; i < count; ++i)
            names.add(m->batch->entries[i] + 1, entry_kind(m->batch->entries[i]), err);
        if (rlm__export(m->library, nullptr, names.vids, names.tags, m->cap_name, 0, err)) {
            cvprintf("do_zan_export: exported %d volumes to cap %s\n", count, m->cap_name);
            for (int i = 0; i < count; ++i)
                moved_here(m, m->batch_oids->entries[i].oid, m->batch->entries[i] + 1, err);
            clear_batch(m);
            break;
        }
        if (*err == TH_ERR_COMMAND_ABORTED) {
            // An aborted command may have ejected part of the batch, so each volume is checked and
            // those gone are recorded. The walk runs backwards because entries are deleted by
            // index: with three entries, deleting number 2 leaves 0 and 1 in place, while a
            // forward walk would skip the entry that slides down.
            for (int i = count - 1; i >= 0; --i) {
                const char *entry = m->batch->entries[i];
                int present = 1, e = 0;
                if (mmgr__still_in_library(m->library, entry + 1, entry_kind(entry), &present,
                                           &e) &&
                    !present) {
                    moved_here(m, m->batch_oids->entries[i].oid, entry + 1, &e);
                    tx__delete_from_text_list(m->batch, i, &e);
                    qdb__delete_from_oid_list(m->batch_oids, i, &e);
                }
            }
            break;
        }
        if (*err == TH_ERR_ZAN_DEVICE_FULL_CHECK_LOGS) {
            int e = 0;
            // A full cap is waited for, and the loop then builds the request again from the same
            // batch. If the wait ends without a retry, the names are printed and the batch is
            // dropped without recording a move, so the catalog keeps these volumes at their old
            // location.
            if (mmgr__wait_retry(m->run, m->location, m->cap_name, MMGR_WAIT_EXPORT, &e)) continue;
            cvprintf("do_zan_export: export failed for volumes -\n");
            for (int i = 0; i < count; ++i)
                cvprintf("                      %s\n", m->batch->entries[i] + 1);
            cvprintf("do_zan_export: skipping these volumes\n");
            clear_batch(m);
            break;
        }
        cvprintf("do_zan_export: export failed for %d volumes - %s\n", count, er__get_error(*err));
        status = 0;
        break;
    }
    // Refreshes the library's contents after the export, whatever its outcome. The separate error
    // variable keeps an export error in *err for the caller, and a failed inventory is only
    // logged.
    int e = 0;
    if (!qlm__take_inventory(m->library, 0, nullptr, &e))
        cvprintf("do_zan_export: inventory failed for library %s - %s\n", lib_name(m).c_str(),
                 er__get_error(e));
    return status;
}

// Gets one volume out of its device in up to three steps: find the drive that holds it, unload it,
// then eject it by batch, by import/export element or by hand. MMGR_MOVED for an export means the
// volume was accepted, and its catalog update may follow later. MMGR_MOVE_ABORT ends the whole
// job, MMGR_MOVE_FAILED only this volume.
extern "C" int mmgr__move_volume(mmgr_move *m, const unsigned char *r, int *err)
{
    *err = 0;
    int kind = 0;
    const std::string name = volume_name(r, &kind);
    const std::string vid = text_at(r, QDB_VOL_VOLUME_ID);
    const int32_t oid = word(r, QDB_VOL_OID);
    const bool library = is_library(m->device);
    const std::string lname = lib_name(m);
    Object drive_object;
    const qde_device *drive = nullptr;
    if (!library) {
        // For a standalone tape drive the location's device is itself the drive to unload. A
        // device of any other kind leaves drive null, and the move is then only recorded.
        if (m->device != nullptr && (m->device->flags & QDE_KIND_MASK) == QDE_KIND_TAPE)
            drive = m->device;
    } else {
        uu_uuid at{};
        int type = 0;
        uint32_t number = 0;
        if (!qlm__find_vid(m->library, name.c_str(), kind, &at, &type, &number, err)) {
            cvinfo("Error: unable to find volume %s in library %s - %s, consider it moved\n",
                   name.c_str(), lname.c_str(), er__get_error(*err));
            return moved_here(m, oid, vid, err) ? MMGR_MOVED : MMGR_MOVE_FAILED;
        }
        // A nil drive uuid means the volume was found outside a drive, so the unload is skipped.
        if (!is_nil(at)) {
            drive_object = fetch(QOB_TYPE_DEVICE, at, err);
            if (!drive_object) {
                cverror("can't read device %s - %s\n", uuid_text(at).c_str(), er__get_error(*err));
                return MMGR_MOVE_FAILED;
            }
            drive = as<qde_device>(drive_object);
        }
    }
    if (drive != nullptr) {
        cvprintf("Unloading volume %s from %s\n", name.c_str(), name_of(&drive->header).c_str());
        // The library's session of this move has no drive: the unload
        // takes a session of the drive's own.
        int handle = -1;
        if (!qlm__unload(drive, -1, &handle, 0, 1, err)) {
            cverror("failed to unload volume %s from %s - %s\n", name.c_str(),
                    name_of(&drive->header).c_str(), er__get_error(*err));
            return MMGR_MOVE_FAILED;
        }
    }
    // Outside a library no ejection remains to be done, and the move is recorded at once.
    // one_volume adds it to the moved list.
    if (!library)
        return mmgr__record_moved(m->db, oid, &m->dest->header.uuid, err) ? MMGR_MOVED
                                                                          : MMGR_MOVE_FAILED;
    // The unload has changed the volume's place, so it is looked up again before the ejection.
    // Only "not found" counts as already moved here; another lookup error fails the volume.
    if (drive != nullptr) {
        uu_uuid at{};
        int type = 0;
        uint32_t number = 0;
        if (!qlm__find_vid(m->library, name.c_str(), kind, &at, &type, &number, err)) {
            if (*err != LM_ERR_VOLUME_NOT_FOUND) {
                cverror("failed to locate volume %s - %s\n", name.c_str(), er__get_error(*err));
                return MMGR_MOVE_FAILED;
            }
            cverror("unable to find volume %s in library %s after unload - %s, consider it "
                    "moved\n",
                    name.c_str(), lname.c_str(), er__get_error(*err));
            return moved_here(m, oid, vid, err) ? MMGR_MOVED : MMGR_MOVE_FAILED;
        }
    }
    if (m->eject & (QDE_EJECT_AUTO | QDE_EJECT_ONDEMAND)) {
        // Starts this volume's export without a deadline left over from an earlier wait.
        m->run->deadline = 0;
        if (m->zantu) {
            // A full batch is exported before the new volume joins it. With a batch size of 3,
            // volumes one to three are only collected, the fourth sends those three and then opens
            // the next batch alone. What remains at the end is sent by mmgr__move_action. A size
            // of 0 turns this test off, so everything waits for that last export.
            if (m->batch != nullptr && m->batch_size > 0 &&
                static_cast<uint32_t>(m->batch->count) >= m->batch_size) {
                cvdebugnt("Exporting %d volumes to cap %s\n", m->batch->count, m->cap_name);
                if (!mmgr__zan_export(m, err)) {
                    cverror("zan export failed for library %s - %s \n", lname.c_str(),
                            er__get_error(*err));
                    return MMGR_MOVE_FAILED;
                }
            }
            if (!tx__add_to_text_list(&m->batch, batch_entry(name, kind).c_str(), 0, err) ||
                !qdb__add_to_oid_list(&m->batch_oids, oid, 0, err)) {
                cverror("failed to add volume %s to export text list - %s\n", name.c_str(),
                        er__get_error(*err));
                return MMGR_MOVE_FAILED;
            }
            return MMGR_MOVED;
        }
        int e = 0;
        if (!mmgr__nonzan_export(m, name.c_str(), kind, &e)) return MMGR_MOVED;
        cvprintf("Exported volume %s to iee\n", name.c_str());
        if (!qdb__add_to_oid_list(&m->exported_oids, oid, 0, err)) {
            cverror("failed to add vol %s to oid list - %s\n", name.c_str(), er__get_error(*err));
            return MMGR_MOVE_FAILED;
        }
        if (!tx__add_to_text_list(&m->exported, batch_entry(name, kind).c_str(), 0, err)) {
            cverror("failed to add vol %s to txt list - %s\n", name.c_str(), er__get_error(*err));
            // Takes back the oid just appended, so that exported_oids and exported keep the same
            // length. Otherwise each later name would be paired with the oid of another volume.
            qdb__delete_from_oid_list(m->exported_oids, m->exported_oids->count - 1, err);
            return MMGR_MOVE_FAILED;
        }
        return MMGR_MOVED;
    }
    // Once the operator has answered "go all", this prompt is skipped for the remaining volumes.
    // The check below still runs for each, and still asks if a volume hasn't left the library.
    if (!m->run->goall) {
        cvprintf("Volume %s needs to be moved from %s manually\n", name.c_str(), lname.c_str());
        const int code = mmgr__prompt(m->run, MMGR_PROMPT_MANUAL);
        if (code == MMGR_CMD_QUIT || code == MMGR_CMD_NONE) {
            cvprintf("Operator has decided to abort this media movement job\n");
            *err = LM_ERR_QUIT;
            return MMGR_MOVE_ABORT;
        }
        if (code == MMGR_CMD_GOALL) m->run->goall = 1;
    }
    cvdebugnt("Verifying that volume %s has been removed from library %s\n", name.c_str(),
              lname.c_str());
    // Repeats until a new inventory no longer shows the volume or the operator decides. "Skip"
    // fails this volume and leaves the catalog alone, "go force" records the move although the
    // library still reports it, and no answer aborts the job. Other answers check again.
    for (;;) {
        int present = 0;
        if (!mmgr__still_in_library(m->library, name.c_str(), kind, &present, err)) {
            cverror("failed to locate volume %s - %s\n", name.c_str(), er__get_error(*err));
            return MMGR_MOVE_FAILED;
        }
        if (!present) break;
        cvprintf("Volume %s still in library %s, user intervention needed\n", name.c_str(),
                 lname.c_str());
        const int code = mmgr__prompt(m->run, MMGR_PROMPT_REMOVED);
        if (code == MMGR_CMD_SKIP) {
            cvprintf("Movement for volume %s skipped by operator\n", name.c_str());
            return MMGR_MOVE_FAILED;
        }
        if (code == MMGR_CMD_GOFORCE) break;
        if (code == MMGR_CMD_NONE) {
            *err = LM_ERR_QUIT;
            return MMGR_MOVE_ABORT;
        }
    }
    return mmgr__record_moved(m->db, oid, &m->dest->header.uuid, err) ? MMGR_MOVED
                                                                      : MMGR_MOVE_FAILED;
}

// Needs run->job loaded with media movement data, as type_data is cast without a test. It resolves
// the job's objects, prepares the device, takes the volumes in order and then completes pending
// exports. Returns 0 when setup fails or the operator quits; the failure of a single volume is
// only reported and leaves the result at 1.
extern "C" int mmgr__move_action(mmgr_run *run, int *err)
{
    *err = 0;
    const auto *mm = static_cast<const rj_mm_data *>(run->job->type_data);
    Fetched f;
    mmgr_move m{};
    m.run = run;
    // -1 marks "no library session". finish closes any index from 0 up, so the zero left by the
    // initialization would be taken for an open session.
    m.library = -1;
    f.location = fetch(QOB_TYPE_LOCATION, mm->location, err);
    if (!f.location) {
        cverror("can't read location object %s - %s\n", uuid_text(mm->location).c_str(),
                er__get_error(*err));
        return 0;
    }
    m.location = as<qlo_location>(f.location);
    if (!is_nil(mm->cap)) {
        f.cap = fetch(QOB_TYPE_DEVICE, mm->cap, err);
        if (!f.cap) {
            cverror("can't read CAP device %s - %s\n", uuid_text(mm->cap).c_str(),
                    er__get_error(*err));
            return 0;
        }
        m.cap = as<qde_device>(f.cap);
    }
    f.dest = fetch(QOB_TYPE_LOCATION, mm->dest_location, err);
    if (!f.dest) {
        cverror("can't read next location object %s - %s\n", uuid_text(mm->dest_location).c_str(),
                er__get_error(*err));
        return 0;
    }
    m.dest = as<qlo_location>(f.dest);
    // A nil device uuid marks a storage location. This one value decides between marking volumes
    // in transit and physically moving them.
    const bool active = !is_nil(m.location->device);
    if (active) {
        f.device = fetch(QOB_TYPE_DEVICE, m.location->device, err);
        if (!f.device) {
            cverror("can't read device %s - %s\n", uuid_text(m.location->device).c_str(),
                    er__get_error(*err));
            return 0;
        }
        m.device = as<qde_device>(f.device);
        // A device that itself belongs to a library is refused: the location has to name the
        // library or a drive standing on its own. The check comes before the database is
        // connected, so returning directly leaves nothing for finish to release.
        if (!is_nil(m.device->library)) {
            cverror("confused rotation policy dealing with location %s and device %s\n",
                    name_of(&m.location->header).c_str(), name_of(&m.device->header).c_str());
            *err = QMM_ERR_POLICY_MISMATCH;
            return 0;
        }
        m.eject = m.device->ejection;
        m.zantu = (m.device->flags & QDE_FLAG_ZAN) != 0;
    }
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &m.db, err)) {
        cverror("can't connect to database host - %s\n", er__get_error(*err));
        return 0;
    }
    int status = 1;
    // From here on failures go through status instead of an early return, so that finish still
    // closes the connection and the library.
    if (active && !open_library(&m, run, err)) status = 0;
    if (status) {
        cvprintf("Processing media movement requests for location %s\n",
                 name_of(&m.location->header).c_str());
        list_volumes(&m, run->volumes);
        for (int i = 0; run->volumes != nullptr && i < run->volumes->count; ++i)
            if (!one_volume(&m, run->volumes->entries[i].oid, active)) {
                *err = LM_ERR_QUIT;
                status = 0;
                break;
            }
    }
    // Sends the last, partly filled batch, or waits for exported volumes to be taken out. It uses
    // the mode as open_library left it, and is skipped when the setup failed or the operator quit.
    if (status && is_library(m.device) && (m.eject & (QDE_EJECT_AUTO | QDE_EJECT_ONDEMAND))) {
        if (m.zantu) {
            int e = 0;
            mmgr__zan_export(&m, &e);
        } else {
            wait_for_removals(&m);
        }
    }
    finish(&m, run);
    return status;
}
