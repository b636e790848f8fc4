// The automount search of a library drive: set-up, the volume already
// loaded, finding and loading the one volume to read, the library
// manager's own choice, the element scan pass after pass, and the test of
// each cartridge loaded.
#include "core/media/internal/device_manager_automount.h"
#include "core/media/internal/device_manager_internal.h"
#include "core/media/internal/library_client_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/internal/big_endian.h"
#include "core/media/library_protocol.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

using namespace kd::qdv;

// The flag is tested in set_up only when the caller did not pass QDV_AMH_ANY_DRIVE.
constexpr uint32_t kDeviceAutomount = 0x10; /* device object flag: automount allowed */
// Indexed by the pass number when scan starts looking for a slot: passes 1 and 2 give 5, pass 3
// gives 20 and pass 4 gives 60. A pass outside 0 to 4 uses the last entry, so adding a pass means
// adding an entry here.
constexpr int kPatience[] = {5, 5, 5, 20, 60};
constexpr int kMoveForceLoad = 2;
// Given to unload_anywhere in place of a slot number when the search did not load the cartridge
// itself; load_and_test passes the real slot instead.
constexpr uint32_t kFromWhereItCame = 0x7fffffff;
constexpr int kHardwareErrorLimit = 7;
// Bits of an element's media information.
constexpr uint32_t kNotHwEncryptable = 0x2;
// The last field lm_choice packs is four bytes at offset 108, so the record ends at 112.
constexpr int kVolreqLen = 112;

// Indexed by vtype 0 to 5; trace_requirement checks that range before it looks here.
const char *const kVtypeNames[] = {"unk", "rd", "owr", "app", "cln", "scr"};

// Stores the code and yields 0, the failure result of the search steps, so that a step can set its
// error and leave in one statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Errors of a cartridge that this drive cannot use at all.
bool unusable_here(int code)
{
    // A match makes the caller ask for the cartridge to be dropped from the use list when it is
    // unloaded, so a code belongs here only if trying the cartridge again in this library is
    // pointless. The last test takes in the whole range from QDV_ERR_UNUSABLE_BLANK to
    // QDV_ERR_UNUSABLE_UNKNOWN, both ends included.
    return code == WST_ERR_UNRECOVERABLE || code == WST_ERR_DECOMPRESSION_OFF ||
           code == WST_ERR_COMPRESSED_UNREADABLE || code == WST_ERR_INCOMPATIBLE_MEDIA ||
           code == QDV_ERR_WRITE_PROTECTED ||
           (code >= QDV_ERR_UNUSABLE_BLANK && code <= QDV_ERR_UNUSABLE_UNKNOWN);
}

// The library's hardware errors on a load, tolerated six times a call.
bool hardware_error(int code)
{
    switch (code) {
    case TH_ERR_COVER_IS_OPEN:
    case TH_ERR_DOOR_IS_OPEN:
    case TH_ERR_PICK_ERROR_PROBLEM_GRIPPER:
    case TH_ERR_PUSH_ERROR:
    case TH_ERR_INTERNAL_FAILURE:
    case TH_ERR_MOVE_FAILURE:
    case TH_ERR_MECHANICAL_POSITIONING_ERROR:
    case TH_ERR_INTERNAL_LIBRARY_HARDWARE_ERROR:
    case TH_ERR_TAPE_DRIVE_HARDWARE_ERROR:
    case TH_ERR_CARTRIDGE_LOST_NOT_MTE_OR:
        return true;
    default:
        return false;
    }
}

// Compares whole labels, case included. A null list protects nothing, and null entries within a
// list are passed over.
bool protected_id(const tx_text_list *list, const char *vid)
{
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (list->entries[i] != nullptr && std::strcmp(list->entries[i], vid) == 0) return true;
    return false;
}

// Slots count from 1 while bits count from 0, hence n - 1: slot 1 is bit 0 of word 0, slot 32 is
// bit 31 of word 0, and slot 33 is bit 0 of word 1. Slot 0, a slot past the end or a missing
// bitmap counts as not in use, which also keeps the index inside the array.
bool in_use_list(const uint32_t *bitmap, uint32_t slots, uint32_t n)
{
    if (bitmap == nullptr || n == 0 || n > slots) return false;
    return (bitmap[(n - 1) / 32] & (1u << ((n - 1) % 32))) != 0;
}

// The result also goes into the source text of a move, as in "se12", so these strings are part of
// what the library client receives and not just trace wording.
const char *type_name(int type)
{
    static const char *const names[] = {"mte", "se", "iee", "dte", "none"};
    return type >= 0 && type <= 4 ? names[type] : "??";
}

// One call of the search: the Amh of the library steps and what the
// passes keep between them.
struct Search {
    Amh a;
    qdv_mreq_summary sum{};
    // Set from the mount requirements; it gives the scan a second media round.
    bool hw_wanted = false;
    // True only if hardware encryption is wanted and the caller passed QDV_AMH_STRICT_HW. The
    // encryption test then holds in every round instead of being relaxed in the second.
    bool strict = false;
    bool hw_round = false; // this round applies the hardware-encryption test
    // Progress of the search: the pass, the last slot checked, the media round and the items
    // already considered. It is written out at the end, so a later call that keeps state can carry
    // on from there.
    qdv_amh_state st{};
    // True while st holds a state that end must still write or free. lm_choice clears it when it
    // hands the state over.
    bool state_read = false;
    // Set as the last act of set_up. A call that fails earlier frees the state it read and leaves
    // the stored one as it was.
    bool write_state = false;
    qdb_rhandle *db = nullptr;
    // Needs a non-null request with at least one option. A null request is refused in set_up,
    // before any step that calls this.
    const qdv_mount_vopt *option() const { return &a.req->options[0]; }

    // Passes on just two of the caller's flags and adds the strict bit in a hardware-encryption
    // round. Since hw_round is set only in scan, the volume already loaded, a read and the library
    // manager's choice are tested without that bit.
    int atv_flags() const
    {
        int f = a.flags & (QDV_AMH_ANY_DRIVE | QDV_TRACE);
        if (hw_round) f |= QDV_ATV_STRICT_HW;
        return f;
    }

    // The steps depend on order: set_up first, then loaded_volume to empty the drive, then either
    // read_volume with test_loaded, or lm_choice and scan. The end step runs whatever the others
    // returned.
    int set_up(int *err);
    int loaded_volume(bool *done, int *err);
    int read_volume(uint32_t *loaded_from, int *err);
    int lm_choice(bool *scan, int *err);
    int scan(int *err);
    int load_and_test(uint32_t j, bool first, bool *accepted, bool *stop, int *err);
    int test_loaded(uint32_t j, bool *accepted, bool *drop, int *err);
    // When this returns false, a.element holds slot j, and load_and_test reads it from there.
    bool skip(int pass, uint32_t j);
    void end(int *err);
};

// Writes to the trace only. It copes with a missing request or an empty option list itself because
// set_up calls it before the request has been checked.
void trace_requirement(const Amh &a)
{
    if (a.req == nullptr) {
        trace(a.flags, "(amh)  MOUNT REQUIREMENTS LIST IS EMPTY!\n");
        return;
    }
    if (a.req->option_count <= 0 || a.req->options == nullptr) {
        trace(a.flags, "(amh)  MOUNT VOLUME OPTIONS LIST IS EMPTY!\n");
        return;
    }
    trace(a.flags, "(amh)  mount volume options list contains:\n");
    for (int i = 0; i < a.req->option_count; ++i) {
        const qdv_mount_vopt &o = a.req->options[i];
        char retain[40];
        std::snprintf(retain, sizeof retain, "%d/%d", int(o.retention_count),
                      int(o.retention_unit));
        trace(a.flags,
              "(amh)     vtype %d (%s), vid %s, vs_create %d, family %s, retain %s, size %lld, "
              "mediainfo %x, scratch %d\n",
              int(o.vtype), o.vtype >= 0 && o.vtype <= 5 ? kVtypeNames[o.vtype] : "?",
              o.volume_id[0] != '\0' ? o.volume_id : "(null)", int(o.vs_create_time),
              o.media_family[0] != '\0' ? o.media_family : "(null)", retain,
              static_cast<long long>(o.size_kb), unsigned(o.media_attr), int(o.scratch_pool_id));
    }
}

// Only the existence of the marker counts, not its contents. If the database directory cannot be
// determined, the marker is taken as absent and reservations stay on.
bool no_reservations_marker()
{
    char dir[1024];
    int e = 0;
    if (!cvcf__local_db_dir(dir, sizeof dir, &e)) return false;
    struct stat sb {
    };
    return ::stat((std::string(dir) + "/dvmhnores").c_str(), &sb) == 0;
}

int Search::set_up(int *err)
{
    // Steps that fail before the state is read leave it alone.
    trace(a.flags, "(amh)  qdv__automount_in_mh entered\n");
    // A std::string must not be built from a null pointer, so a drive without a name gets an empty
    // one.
    a.drive_name = a.device->header.name != nullptr ? a.device->header.name : "";
    trace(a.flags, "(amh)  qdv__automount_in_mh %s at %s, flags 0x%X\n", a.drive_name.c_str(),
          now_text(), unsigned(a.flags));
    a.library = a.device->library;
    qob_object *lib = nullptr;
    int e = 0;
    // A failed lookup is not fatal: the search goes on without the library's name and without the
    // extra handling for ZANTU libraries.
    if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &a.library, &lib, &e)) {
        a.zantu = (reinterpret_cast<qde_device *>(lib)->flags & QDE_FLAG_ZAN) != 0;
        if (lib->name != nullptr) a.library_name = lib->name;
    }
    qob__free(lib);
    // Pass 4, which looks at unlabelled cartridges outside any scratch pool, exists only for ZANTU
    // libraries.
    a.passes = a.zantu ? 4 : 3;
    void *record = nullptr;
    if (cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &e)) {
        const auto *t = static_cast<const cvcf_testing_record *>(record);
        a.mount_flags = t->mount_flags;
        a.reservation_timeout = t->mount_reservation_timeout;
        a.max_stuck = t->max_attempts_to_free_stuck_tape;
    }
    // The configuration can switch timing on even though the caller did not ask for it.
    if (a.mount_flags & QDV_MNT_TIMING) a.flags |= QDV_AMH_TIMING;
    qdv_mount_info info{};
    // The contents of info are not used here; the read makes the call fail early if the mount
    // database cannot be read, before any cartridge is moved.
    if (!qdv__read_mount_db(&a.device->header.uuid, &info, err)) {
        trace(a.flags, "(amh)  couldn't read mount db - %s\n", amh_text(*err));
        return 0;
    }
    // QDV_AMH_ANY_DRIVE overrides the drive's own setting; without it, a drive lacking the
    // automount flag is refused.
    if (!(a.flags & QDV_AMH_ANY_DRIVE) && !(a.device->flags & kDeviceAutomount)) {
        trace(a.flags, "(amh)  auto-mount mode not configured for this drive\n");
        return fail(err, QDV_ERR_NOT_AUTOMOUNTABLE);
    }
    trace_requirement(a);
    // Without exactly one option there is nothing to search for; going on
    // as if some volume had been named would load cartridges at random.
    if (a.req == nullptr) return fail(err, QDV_ERR_BAD_USAGE);
    if (!qdv__scan_mreq(a.req, &sum, err)) {
        trace(a.flags, "(amh)  scan_mreq failed - %s\n", amh_text(*err));
        return 0;
    }
    hw_wanted = sum.hw_encryption != 0;
    strict = hw_wanted && (a.flags & QDV_AMH_STRICT_HW);
    // Also notes whether the session was already there, because end may close only a session that
    // this call opened.
    a.index = drive_session(a.device, a.lm_arg, &a.session_existed, err);
    if (a.index < 0) {
        trace(a.flags, "(amh)  can't open qlm connection - %s\n", amh_text(*err));
        return 0;
    }
    int32_t required = 0;
    // Optional: if the inquiry fails, the search goes on with the default and reports no error.
    if (qlm__inq_attr(a.index, LM_ATTR_BARCODES_REQUIRED, 0, nullptr, &required, 4, nullptr, &e))
        a.barcodes_required = required != 0;
    // Earlier progress is kept only for a request without a volume label. The list of considered
    // items is consulted in skip under the same condition, so a request that names a volume starts
    // afresh.
    if (!sum.no_volume_id) a.flags &= ~QDV_AMH_KEEP_STATE;
    trace(a.flags, "(amh)  %spreserve previous mh automount state\n",
          (a.flags & QDV_AMH_KEEP_STATE) ? "" : "don't ");
    if (!qdv__read_automh_state(a.flags & QDV_TRACE, (a.flags & QDV_AMH_KEEP_STATE) != 0,
                                &a.device->header.uuid, &st, err)) {
        trace(a.flags, "(amh) - Failed to read automount state - %s\n", amh_text(*err));
        return 0;
    }
    // From here on end has to dispose of st, even if one of the remaining steps fails.
    state_read = true;
    kd::qdv::own_automount_state(a.flags & QDV_TRACE, &st);
    int major = 0, minor = 0, patch = 0;
    if (!qlm__get_server_version(a.index, &major, &minor, &patch, err)) {
        trace(a.flags, "(amh)  unable to determine kdrobotd version: %s\n", amh_text(*err));
        return 0;
    }
    // Element reservations need server version 2.7 or later: 2.7 and 3.0 qualify, 2.6 does not.
    a.reservations = major > 2 || (major == 2 && minor >= 7);
    if (a.reservations && no_reservations_marker()) {
        trace(a.flags, "(amh)  element reservations overridden\n");
        a.reservations = false;
    }
    // The whole inventory is fetched up front only when elements cannot be reserved.
    if (!a.reservations && !patient_inventory(a, err)) {
        trace(a.flags, "(amh)  can't inq inventory - %s\n", amh_text(*err));
        return 0;
    }
    if (!patient_info(a, err)) {
        trace(a.flags, "(amh)  can't inq info - %s\n", amh_text(*err));
        return 0;
    }
    // counts[LM_SE] becomes the upper bound of the slot loop and the size given to in_use_list.
    std::memcpy(a.counts, a.info.counts, sizeof a.info.counts);
    if (!get_element(a, LM_DTE, a.dte(), err)) {
        trace(a.flags, "(amh)  problem reading dte state: %s\n", amh_text(*err));
        return 0;
    }
    // A copy is kept because later element reads, in skip for one, reuse a.element. loaded_volume
    // needs the drive's barcode and oid from this moment.
    a.drive_state = a.element;
    write_state = true;
    return 1;
}

// Whether the drive holds a tape: in service and on line once ready.
bool tape_loaded(const Amh &a)
{
    // A drive out of service is reported as empty without being opened, so loaded_volume neither
    // tests nor unloads it.
    if (!a.device->in_service) return false;
    qnp_device_ref ref{};
    ref.device = a.device;
    int handle = -1, e = 0;
    if (!mount_open(&ref, &handle, &e)) {
        // The reference is closed even though the open failed; the handle of -1 stands for no open
        // device.
        mount_close(&ref, -1, false, false);
        return false;
    }
    int state = 0;
    // The order matters: the state is asked for only once the drive is ready. A failure of either
    // call counts as no tape, not as an error.
    bool online = qdv__wait_ready(handle, &e) && wst__dev_state(handle, &state, &e) &&
                  (state & WST_STATE_ONLINE);
    mount_close(&ref, handle, false, false);
    return online;
}

int Search::loaded_volume(bool *done, int *err)
{
    *done = false;
    // An empty drive falls through both blocks below and returns success with *done false, so the
    // caller goes on to search.
    bool loaded = tape_loaded(a);
    // In a library that insists on barcodes, a cartridge without one is never tested here, but it
    // is still unloaded below.
    bool acceptable = !a.barcodes_required || a.drive_state.barcode[0] != '\0';
    if (loaded && !acceptable) trace(a.flags, "(amh)  loaded volume has no barcode\n");
    bool drop = false;
    // The loaded volume is tested once per search. A kept state with pass 1 or higher means that
    // an earlier call got past this point, and QDV_AMH_NOT_LOADED skips the test outright.
    if (loaded && acceptable && st.pass == 0 && !(a.flags & QDV_AMH_NOT_LOADED)) {
        trace(a.flags, "(amh)  pass 0 - trying to automount loaded volume\n");
        int e = 0;
        // Without a known oid there is nothing to enter in the considered list, so a refusal is
        // then only traced.
        bool oid_known = (a.drive_state.flags & LM_ES_VALID) && a.drive_state.u.oid != 0;
        if (qdv__automount_this_vol(atv_flags(), a.device, a.req, -1, a.protected_ids, &e)) {
            trace(a.flags, "(amh)  automount of loaded volume succeeded\n");
            // Moves the stored state past pass 0. A later call that keeps state will then unload
            // this volume and scan, rather than accept the same volume again.
            st.pass = 1;
            if (oid_known)
                qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, int32_t(a.drive_state.u.oid), 1, &e);
            *done = true;
            return 1;
        }
        if (oid_known) {
            trace(a.flags, "(amh)  automount of cur vol failed, set 'considered' for oid %d\n",
                  int(a.drive_state.u.oid));
            trace(a.flags, "(amh)  the reason for failure - %s\n", amh_text(e));
            if (unusable_here(e)) {
                a.drop_error = e;
                drop = true;
            }
            int e2 = 0;
            // Entered before the unload so that the scan will not load the same cartridge again
            // from its slot. It uses its own error variable, which keeps the reason for the
            // refusal out of the result.
            qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, int32_t(a.drive_state.u.oid), 1, &e2);
        } else {
            trace(a.flags, "(amh)  the automount attempt failed - %s\n", amh_text(e));
        }
    }
    // Reached by every loaded volume that was not accepted, tested or not: the drive has to be
    // empty before another cartridge can be loaded. Failure here ends the call.
    if (loaded &&
        !unload_anywhere(a, a.index, a.info, &st, kFromWhereItCame, drop, st.pass == 0, err)) {
        trace(a.flags, "(amh)  couldn't unload current volume - %s\n", amh_text(*err));
        return 0;
    }
    return 1;
}

int Search::read_volume(uint32_t *loaded_from, int *err)
{
    const qdv_mount_vopt *o = option();
    // A read wants one particular volume; without a label there is nothing to look up.
    if (o->volume_id[0] == '\0') {
        trace(a.flags, "(fal)  can't use find_vid2 -- no VID in mount request!\n");
        return fail(err, QDV_ERR_NO_READ_VID);
    }
    struct Exit {
        // The destructor traces the exit on every return path from here on.
        const Amh &a;
        ~Exit() { trace(a.flags, "(fal)  find_and_load exited\n"); }
    } exit_trace{a};
    qdb_item_value key{};
    std::snprintf(key.text, sizeof key.text, "%s", o->volume_id);
    unsigned char volume[QDB_VOLUME_LEN + 168] = {};
    // Labels need not be unique in the catalog. The first round finds the first volume with this
    // label and later rounds ask for the next, until the creation time matches or the request
    // gives none. With creation times 100 and 200 on record and 200 requested, the second round
    // ends the loop. Running out of matches ends the call with the error of the find.
    for (int first = 1;; first = 0) {
        int32_t oid = 0;
        if (!qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &key, first ? 0 : QDB_FIND_NEXT,
                              &oid, nullptr, err)) {
            trace(a.flags, "(fal)  can't find volume %s - %s\n", o->volume_id, amh_text(*err));
            return 0;
        }
        int len = 0;
        if (!qdb__read_object(db, QDB_VOLUME, oid, volume, int(sizeof volume), &len, err)) {
            trace(a.flags, "(fal)  can't read volume %s - %s\n", o->volume_id, amh_text(*err));
            return 0;
        }
        int32_t created = 0;
        std::memcpy(&created, volume + QDB_VOL_VS_CREATE_TIME, 4);
        if (o->vs_create_time == 0 || created == o->vs_create_time) break;
    }
    // One byte longer than the 32 copied, so the tag is terminated even if it fills its field.
    char tag[33] = {};
    std::memcpy(tag, volume + QDB_VOL_VOLUME_TAG, 32);
    // The library is asked by barcode when the catalog has a tag for the volume, and by volume
    // label otherwise.
    const bool by_tag = tag[0] != '\0';
    // Kept as one lambda because the question is asked again, in the same way, after the volume
    // has been unloaded from another drive. It reports failure through the err of read_volume.
    auto locate = [&](int *in_drive, uu_list **drives, int *type, uint32_t *number) {
        return qlm__find_vid2(a.index, by_tag ? tag : o->volume_id,
                              by_tag ? QLM_REF_BARCODE : QLM_REF_VOLUME, 0, in_drive, drives, type,
                              number, err);
    };
    int in_drive = 0, type = 0;
    uint32_t number = 0;
    uu_list *drives = nullptr;
    if (!locate(&in_drive, &drives, &type, &number)) {
        if (by_tag)
            trace(a.flags, "(fal)  find_vid2 for volume using tag %s failed - %s\n", tag,
                  amh_text(*err));
        else
            trace(a.flags, "(fal)  find_vid2 using vid %s failed - %s\n", o->volume_id,
                  amh_text(*err));
        // Freed on failure too, as the list may have been filled by then.
        uu__free_uuid_list(&drives);
        return 0;
    }
    trace(a.flags, "(fal)  find_vid2 worked - volume %s in %s%d (%sin drive)\n", o->volume_id,
          type_name(type), int(number), in_drive ? "" : "not ");
    if (in_drive) {
        // The first drive listed is copied out before the list is freed. An empty list gives the
        // nil identifier, for which the device lookup below decides the outcome.
        uu_uuid other = drives != nullptr && drives->count > 0 ? drives->uuids[0] : uu__nil;
        uu__free_uuid_list(&drives);
        // loaded_volume has already emptied this drive if it saw a tape in it, so this answer
        // means that the drive and the library disagree. The read fails instead of trying a load.
        if (uu__compare(&other, &a.device->header.uuid) == 0) {
            trace(a.flags, "(fal)  find_vid2 says vol is in our drive!\n");
            return fail(err, LM_ERR_TAPE_IN_DRIVE);
        }
        qob_object *o2 = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &other, &o2, err)) return 0;
        // Copied because the traces below still need the name after the device object has been
        // freed.
        std::string name = o2->name != nullptr ? o2->name : "";
        int other_index =
            qlm__open_int(nullptr, reinterpret_cast<qde_device *>(o2), nullptr, 0, err);
        qob__free(o2);
        if (other_index < 0) {
            trace(a.flags, "(fal)  can't open qlm connection to %s - %s\n", name.c_str(),
                  amh_text(*err));
            // The caller learns that another drive holds the volume, instead of seeing a session
            // error about a drive it never named.
            if (*err == QLM_ERR_DRIVE_IN_USE) *err = QDV_ERR_OTHER_DRIVE;
            return 0;
        }
        lm_info_block other_info{};
        // From here the second session is open, so a failure is held in ok until the session has
        // been closed.
        int ok = patient_info_of(a, other_index, &other_info, err);
        if (!ok) {
            trace(a.flags, "(fal)  can't inq info for %s - %s\n", name.c_str(), amh_text(*err));
        } else {
            trace(a.flags, "(fal)  unloading volume from drive \"%s\"\n", name.c_str());
            ok = unload_anywhere(a, other_index, other_info, &st, kFromWhereItCame, false, true,
                                 err);
            if (!ok)
                trace(a.flags, "(fal)  unload failed for %s - %s\n", name.c_str(), amh_text(*err));
        }
        int e = 0;
        qlm__close(other_index, &e);
        if (!ok) return 0;
        trace(a.flags, "(fal)  calling find_vid2 for volume %s after unload\n", o->volume_id);
        // Asked again because the unload has moved the cartridge: type and number still describe
        // the place it was in before.
        if (!locate(&in_drive, &drives, &type, &number)) {
            trace(a.flags, "(fal)  find_vid2/2 failed - %s\n", amh_text(*err));
            uu__free_uuid_list(&drives);
            return 0;
        }
        trace(a.flags, "(fal)  volume now in %s%d\n", type_name(type), int(number));
    }
    uu__free_uuid_list(&drives);
    char from[16];
    // The source is written as type and number, for example "se12", and destination "0" is the
    // first drive element of this session.
    std::snprintf(from, sizeof from, "%s%d", type_name(type), int(number));
    trace(a.flags, "(fal)  moving volume %s from %s to dte%d (%s)\n", o->volume_id, from,
          int(a.dte()), a.drive_name.c_str());
    if (!patient_move(a, a.index, kMoveForceLoad, QLM_REF_NORMAL, from, QLM_REF_NORMAL, "0", err)) {
        trace(a.flags, "(fal)  load of %s from %s failed - %s\n", o->volume_id, from,
              amh_text(*err));
        // Translated so that the caller gets a device-manager error instead of one from the
        // library client.
        if (*err == LM_ERR_SE_NOT_IN_USE_LIST) *err = QDV_ERR_NOT_IN_USELIST;
        return 0;
    }
    trace(a.flags, "(fal)  load of %s worked; returning to do automount\n", o->volume_id);
    *loaded_from = number;
    return 1;
}

// Tests the cartridge loaded from slot j (step 30); *accepted when the
// search ends with it.
int Search::test_loaded(uint32_t j, bool *accepted, bool *drop, int *err)
{
    *accepted = false;
    *drop = false;
    // On failure *err keeps the reason, which load_and_test uses to choose between stopping and
    // going on.
    if (qdv__automount_this_vol(atv_flags(), a.device, a.req, -1, a.protected_ids, err)) {
        int e = 0;
        // The element information held from before the load does not describe the drive as it is
        // now, and the checks below compare it with what was mounted.
        if (!refresh(a, &e)) {
            trace(a.flags, "(amh)  %3d automount worked but unable to refresh inventory --\n",
                  int(j));
            trace(a.flags, "(amh)    %s\n", amh_text(e));
            return fail(err, e);
        }
        if (!get_element(a, LM_DTE, a.dte(), &e)) {
            trace(a.flags, "(amh)  %3d automount worked but subsequent get_el_p failed --\n",
                  int(j));
            trace(a.flags, "(amh)    %s\n", amh_text(e));
            return fail(err, e);
        }
        lm_element_state el = a.element;
        // Zeroed first, so that a volume without an oid shows up as vol_oid 0 in the tests below.
        qdv_mount_info info{};
        qdv__read_mount_db(&a.device->header.uuid, &info, &e);
        // The oid of a cleaning cartridge is not used; 0 turns off both checks and the entry in
        // the considered list.
        uint32_t oid = (el.flags & LM_ES_CLEANING) ? 0 : el.u.oid;
        // The library and the mount must agree on which volume this is. If the library says oid 41
        // and the mounted volume says 57, the volume is refused although the automount worked. The
        // library's oid is marked as considered so that it is not picked again.
        if (oid != 0 && info.vol_oid != 0 && uint32_t(info.vol_oid) != oid) {
            trace(a.flags, "(amh)  %3d automount worked but OID MISMATCH\n", int(j));
            trace(a.flags,
                  "(amh)  mh db contains oid %d, mount info has %d; not using this volume\n",
                  int(oid), int(info.vol_oid));
            qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, int32_t(oid), 1, &e);
            return fail(err, QDV_ERR_CRITERIA);
        }
        // Here the library knows the cartridge as a labelled volume while the mounted one carries
        // no oid, so the two cannot be matched. A cartridge without a label in the library's
        // record passes this check.
        if (oid != 0 && el.volume_id[0] != '\0' && info.vol_oid == 0) {
            trace(a.flags,
                  "(amh)  %3d automount worked but mounted volume has no OID (expected OID %d)\n",
                  int(j), int(oid));
            trace(a.flags,
                  "(amh)  for the volume mounted: format %d, flags 0x%X; not using this "
                  "volume\n",
                  int(info.lformat), unsigned(info.mount_flags));
            qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, int32_t(oid), 1, &e);
            return fail(err, QDV_ERR_CRITERIA);
        }
        if (oid != 0) qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, int32_t(oid), 1, &e);
        trace(a.flags, "(amh)  %3d automount worked - returning\n", int(j));
        *accepted = true;
        return 1;
    }
    trace(a.flags, "(amh)  %3d automount failed - %s\n", int(j), amh_text(*err));
    if (unusable_here(*err)) {
        trace(a.flags, "(amh)  %3d dropping this volume from uselist after unload\n", int(j));
        // Kept in the shared search data because *err is overwritten by the steps that follow,
        // such as the unload.
        a.drop_error = *err;
        *drop = true;
    }
    // Both codes become one so that load_and_test has a single value to test for ending the
    // search.
    if (*err == QDV_ERR_NOT_IN_SERVICE || *err == QNP_ERR_DEVICE_OUT_OF_SERVICE) {
        trace(a.flags, "(amh)  %s was taken out of service during automount\n",
              a.drive_name.c_str());
        *err = QDV_ERR_NOT_IN_SERVICE;
    }
    return 0;
}

// Whether slot j is passed over in pass (step 26).
bool Search::skip(int pass, uint32_t j)
{
    int e = 0;
    // Fills a.element, which load_and_test relies on later. A slot that cannot be read is passed
    // over and does not end the search.
    if (!get_element(a, LM_SE, j, &e)) {
        trace(a.flags, "(amh)  %3d get_el_p failed - %s\n", int(j), amh_text(e));
        return true;
    }
    const lm_element_state &el = a.element;
    const int f = a.flags;
    if (!(el.flags & LM_ES_VALID)) return trace(f, "(amh)  %3d not valid\n", int(j)), true;
    if (el.flags & LM_ES_VACANT) return trace(f, "(amh)  %3d vacant\n", int(j)), true;
    // Comes before any use of the oid, which counts only for cartridges that are not cleaning
    // tapes.
    if (el.flags & LM_ES_CLEANING) return trace(f, "(amh)  %3d cleaning tape\n", int(j)), true;
    if (a.barcodes_required && el.barcode[0] == '\0')
        return trace(f, "(amh)  %3d no barcode\n", int(j)), true;
    // Saves a load: the library's media information already rules the cartridge out. Outside a
    // hardware-encryption round it is let through.
    if (hw_round && (el.mediainfo & kNotHwEncryptable))
        return trace(f, "(amh)  %3d does not support hw encryption\n", int(j)), true;
    // Cartridges with an oid are remembered by oid, which follows them from slot to slot; others
    // can be remembered only by slot number. Both lists are looked at, as either may name this
    // cartridge.
    if (sum.no_volume_id) {
        if (el.u.oid != 0 &&
            qdv__find_item_in_state(&st, QDV_AMH_ITEM_OID, int32_t(el.u.oid)) != nullptr)
            return trace(f, "(amh)  %3d oid %d already considered\n", int(j), int(el.u.oid)), true;
        if (qdv__find_item_in_state(&st, QDV_AMH_ITEM_SE, int32_t(j)) != nullptr)
            return trace(f, "(amh)  %3d se already considered\n", int(j)), true;
    }
    // Pass 3 takes unlabelled cartridges from the requested scratch pool. A requested pool id of 0
    // lets any pool through. The catalog is not consulted for these.
    if (pass == 3) {
        if (sum.scratch_pool_id != 0 && el.scratch_pool != uint32_t(sum.scratch_pool_id))
            return trace(f, "(amh)  %3d has pool id of %d, looking for %d\n", int(j),
                         int(el.scratch_pool), int(sum.scratch_pool_id)),
                   true;
        if (el.volume_id[0] != '\0') return trace(f, "(amh)  %3d not unlabeled\n", int(j)), true;
        return false;
    }
    // Pass 4 takes unlabelled cartridges that belong to no scratch pool, the last resort before
    // the media round ends.
    if (pass == 4) {
        if (el.scratch_pool != 0)
            return trace(f, "(amh)  %3d is in scratch pool id %d\n", int(j), int(el.scratch_pool)),
                   true;
        if (el.volume_id[0] != '\0') return trace(f, "(amh)  %3d not unlabeled\n", int(j)), true;
        return false;
    }
    // Passes 1 and 2 deal with cartridges known to the catalog, so both pool members and
    // cartridges without an oid are left out.
    if (el.scratch_pool != 0)
        return trace(f, "(amh)  %3d in scratch pool %d\n", int(j), int(el.scratch_pool)), true;
    if (el.u.oid == 0) {
        // Traced in pass 1 only, since pass 2 would repeat the same line for the same slots.
        if (pass == 1) trace(f, "(amh)  %3d no oid\n", int(j));
        return true;
    }
    // Pass 1 wants a label in the library's record. Pass 2 accepts its absence and lets the
    // catalog record decide below.
    if (pass == 1 && el.volume_id[0] == '\0') return trace(f, "(amh)  %3d no vid\n", int(j)), true;
    if (protected_id(a.protected_ids, el.volume_id))
        return trace(f, "(amh)  %3d protected vid %s\n", int(j), el.volume_id), true;
    unsigned char volume[QDB_VOLUME_LEN + 168] = {};
    int len = 0;
    int32_t oid = int32_t(el.u.oid);
    // The criteria are tested on the catalog record, so an unsuitable volume is ruled out without
    // being loaded.
    if (!qdb__read_object(db, QDB_VOLUME, oid, volume, int(sizeof volume), &len, &e)) {
        trace(f, "(amh)  can't read db object for %d - %s\n", int(oid), amh_text(e));
        return true;
    }
    const char *vid = reinterpret_cast<const char *>(volume + QDB_VOL_VOLUME_ID);
    const char *family = reinterpret_cast<const char *>(volume + QDB_VOL_MEDIA_FAMILY);
    // A catalog record with neither label nor media family is unlabelled in effect and is left to
    // the later passes.
    if (pass == 2 && vid[0] == '\0' && family[0] == '\0') {
        trace(f, "(amh)  %3d oid %d doesn't meet mount requirements - unlabeled\n", int(j),
              int(oid));
        return true;
    }
    if (!qdv__volume_criteria(f & QDV_TRACE, hw_round ? QDV_HW_TEST : 0, db, a.req, volume, &e)) {
        trace(f, "(amh)  %3d oid %d doesn't meet mount requirements - %s\n", int(j), int(oid),
              amh_text(e));
        int e2 = 0;
        // A refusal is remembered unless it may not last. A missing catalog object is not held
        // against the volume, and outside a strict search neither is a lack of hardware
        // encryption, because the second media round drops that test and may accept the volume.
        if (e != QDB_ERR_NOT_FOUND && (strict || e != QDV_ERR_NOT_HW_ENCRYPTABLE))
            qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, oid, 1, &e2);
        return true;
    }
    return false;
}

// Loads slot j, tests it and unloads it again when refused (steps 27 to
// 31). *stop ends the search with *err.
int Search::load_and_test(uint32_t j, bool first, bool *accepted, bool *stop, int *err)
{
    *accepted = false;
    *stop = false;
    // The label of an unlabelled cartridge is read once it is in the drive.
    bool labelled = a.element.u.oid != 0 && !(a.element.flags & LM_ES_CLEANING);
    // Taken before the load because later element reads reuse a.element, while the bookkeeping
    // after a refusal needs the values of this slot.
    int32_t oid = int32_t(a.element.u.oid);
    release_reservation(a, "(amh)  releasing automount reservation prior to load\n");
    trace(a.flags, "(amh)  %3d loading\n", int(j));
    char source[16];
    std::snprintf(source, sizeof source, "%u", j);
    // Load errors go into this variable, not into *err. A slot that merely fails to load therefore
    // leaves *err alone and the search goes on to the next one.
    int e = 0;
    if (!patient_move(a, a.index, kMoveForceLoad, QLM_REF_NORMAL, source, QLM_REF_NORMAL, "0",
                      &e) ||
        !refresh(a, &e)) {
        trace(a.flags, "(amh)  %3d load failed - %s\n", int(j), amh_text(e));
        // The count runs over the whole call and not per slot: six such errors are passed over and
        // the seventh ends the search with its own code.
        if (hardware_error(e) && ++a.hardware_errors >= kHardwareErrorLimit) {
            *stop = true;
            return fail(err, e);
        }
        // A cartridge that is still stuck blocks the drive, so trying further slots is useless.
        if (e == LM_ERR_TAPE_STUCK) {
            *stop = true;
            return fail(err, e);
        }
        // A tape that came free again is tolerated up to the configured number. With a limit of 2,
        // the third occurrence ends the search and is reported as a stuck tape.
        if (e == LM_ERR_TAPE_UNSTUCK && ++a.unstuck > a.max_stuck) {
            *stop = true;
            return fail(err, LM_ERR_TAPE_STUCK);
        }
        // The reservation was given up before the load and is needed again before the next slot is
        // chosen.
        if ((a.mount_flags & QDV_MNT_RESERVE) && !patient_reserve(a, err)) {
            *stop = true;
            return 0;
        }
        // Done at most once per call, after the first failed load that did not end the search. The
        // library takes stock again, and the scan goes to slot 1 of pass 2 whichever pass it was
        // in. A failed inventory is only traced.
        if (a.zantu && !a.zantu_refreshed) {
            a.zantu_refreshed = true;
            trace(a.flags, "(amh)  refreshing inventory for ZANTU\n");
            int e2 = 0;
            if (qlm__take_inventory(a.index, 1, nullptr, &e2))
                trace(a.flags, "(amh)  ZANTU inventory refresh completed\n");
            else
                trace(a.flags, "(amh)  warning: inventory refresh failed - %s\n", amh_text(e2));
            if (!refresh(a, &e2))
                trace(a.flags, "(amh) cannot refresh inventory - %s\n", amh_text(e2));
            st.pass = 2;
            st.last_se_checked = 0;
        }
        // Success without *accepted tells the caller to choose another slot.
        return 1;
    }
    bool drop = false;
    if (test_loaded(j, accepted, &drop, err)) return 1;
    // Saved because the unload below reuses *err.
    int code = *err;
    if (code == QDV_ERR_NOT_IN_SERVICE || !sum.writing) {
        *stop = true;
        return 0;
    }
    bool counted = !(code == QDV_ERR_NOT_HW_ENCRYPTABLE && !strict) && !first;
    // The cartridge goes back to slot j, where it came from. If the drive cannot be emptied, no
    // other cartridge can be tried, so the search stops.
    if (!unload_anywhere(a, a.index, a.info, &st, j, drop, true, err)) {
        trace(a.flags, "(amh)  %3d couldn't unload - %s\n", int(j), amh_text(*err));
        *stop = true;
        return 0;
    }
    if (counted) {
        // An oid is the better key because it stays with the cartridge; without one the slot
        // number has to serve. The lookups in skip use the same two kinds of item.
        if (labelled)
            qdv__add_item_to_state(&st, QDV_AMH_ITEM_OID, oid, 1, &e);
        else
            qdv__add_item_to_state(&st, QDV_AMH_ITEM_SE, int32_t(j), 1, &e);
    }
    *err = 0;
    if ((a.mount_flags & QDV_MNT_RESERVE) && !patient_reserve(a, err)) {
        *stop = true;
        return 0;
    }
    return 1;
}

int Search::scan(int *err)
{
    // Zero comes from a state whose pass 0, the volume already loaded, is over. A kept state with
    // a higher pass resumes there.
    if (st.pass < 1) st.pass = 1;
    // Two rounds when hardware encryption is wanted, otherwise one. A kept state keeps its own
    // count.
    if (st.mediainfo_loops == 0) st.mediainfo_loops = hw_wanted ? 2 : 1;
    if (st.mediainfo_pass < 1) st.mediainfo_pass = 1;
    if (!qlm__text_to_uselist(a.index, a.info.use_list, &a.uselist, err)) {
        trace(a.flags, "(amh)  couldn't decode use list - %s\n", amh_text(*err));
        return 0;
    }
    bool first = true;
    // Each turn either loads one slot or closes a pass. With three passes and two rounds, the
    // order is passes 1 to 3 of round 1, passes 1 to 3 of round 2, and then the report that
    // nothing matched.
    for (;;) {
        if (st.mediainfo_pass > st.mediainfo_loops) {
            trace(a.flags, "(amh)  reporting no match in library\n");
            return fail(err, QDV_ERR_NO_USABLE_VOLUME);
        }
        // Round 1 applies the encryption test and round 2 drops it, unless the search is strict.
        hw_round = hw_wanted && (st.mediainfo_pass == 1 || strict);
        // Set anew each turn because the pass may have changed, also through the ZANTU restart in
        // load_and_test.
        a.patience = kPatience[st.pass >= 0 && st.pass <= 4 ? st.pass : 4];
        bool chosen = false;
        // Continues after the last slot looked at. The same line serves the next turn of this loop
        // and a later call with kept state.
        uint32_t j = uint32_t(st.last_se_checked) + 1;
        for (; j <= a.counts[LM_SE]; ++j) {
            if (!in_use_list(a.uselist, a.counts[LM_SE], j)) continue;
            // Recorded before the test, so the slot is not looked at again in this pass whatever
            // comes of it.
            st.last_se_checked = int32_t(j);
            if (!skip(st.pass, j)) {
                chosen = true;
                break;
            }
        }
        if (chosen) {
            bool accepted = false, stop = false;
            int ok = load_and_test(j, first, &accepted, &stop, err);
            first = false;
            if (accepted) return 1;
            if (stop || !ok) return 0;
            continue;
        }
        trace(a.flags, "(amh)  end of pass %d at %s\n", int(st.pass), now_text());
        // The slot position has to go back to 0 together with the pass change, or the new pass
        // would find no slots left.
        ++st.pass;
        st.last_se_checked = 0;
        if (st.pass <= a.passes) {
            trace(a.flags, "(amh)  beginning pass %d, mediainfo pass %d\n", int(st.pass),
                  int(st.mediainfo_pass));
            continue;
        }
        ++st.mediainfo_pass;
        st.pass = 1;
    }
}

int Search::lm_choice(bool *scan_after, int *err)
{
    *scan_after = false;
    const bool fallback = (a.mount_flags & QDV_MNT_FALLBACK) != 0;
    trace(a.flags, "(amh) attempting automount with lm based volume selection\n");
    const qdv_mount_vopt *o = option();
    unsigned char r[kVolreqLen] = {};
    uu_uuid net{};
    uu__to_network(&a.device->header.uuid, &net);
    // The record starts with the drive's identifier in network byte order, and the numbers after
    // it are stored big-endian.
    std::memcpy(r, &net, 16);
    uint32_t vflags = (a.flags & QDV_TRACE) ? LM_VSEL_TRACE : 0;
    kd::put_be32(r + 20, uint32_t(o->vtype));
    // At most 31 bytes go into the 32 before the next field, so the label stays terminated by the
    // zeros already there.
    std::memcpy(r + 24, o->volume_id, strnlen(o->volume_id, 31));
    kd::put_be32(r + 56, uint32_t(o->vs_create_time));
    std::memcpy(r + 60, o->media_family, strnlen(o->media_family, 24));
    kd::put_be32(r + 88, uint32_t(o->retention_count));
    kd::put_be32(r + 92, uint32_t(o->retention_unit));
    // The 64-bit size is split with its low half first. A size of 5000000000 is stored as
    // 0x2A05F200 at offset 96 and 1 at offset 100.
    kd::put_be32(r + 96, uint32_t(uint64_t(o->size_kb) & 0xffffffffu));
    kd::put_be32(r + 100, uint32_t(uint64_t(o->size_kb) >> 32));
    kd::put_be32(r + 104, uint32_t(o->scratch_pool_id));
    kd::put_be32(r + 108, o->media_attr);
    auto fall_back = [&](const char *line) {
        trace(a.flags, "%s", line);
        int e = 0;
        // A state still held is freed before it is replaced. After the hand-over in the loop
        // state_read is false and there is nothing to free.
        if (state_read) qdv__free_automh_state(&st);
        state_read =
            qdv__read_automh_state(a.flags & QDV_TRACE, 0, &a.device->header.uuid, &st, &e) != 0;
        if (!state_read) return fail(err, e);
        kd::qdv::own_automount_state(a.flags & QDV_TRACE, &st);
        *err = 0;
        *scan_after = true;
        return 1;
    };
    bool first = true;
    for (;;) {
        // Written on each turn because the resume flag is added after the first choice, and only
        // here does it reach the record.
        kd::put_be32(r + 16, vflags);
        int e = 0;
        // Cleared before the write, which hands the state over. If the call ends before it is read
        // back, end neither writes nor frees it.
        state_read = false;
        if (!qdv__write_automh_state(&a.device->header.uuid, &st, &e)) {
            trace(a.flags, "(amh) failed to write automount state - %s\n", amh_text(e));
            if (fallback)
                return fall_back("(amh) fallbak option is set, falling back to old way\n");
            return fail(err, e);
        }
        tx_text_list *log = nullptr;
        uint32_t se = 0;
        lm_element_state chosen{};
        int ok = qlm__select_volume(a.index, r, &log, &se, &chosen, err);
        // The robot daemon sends its user log as whole lines without their
        // line ends; each is traced on a line of its own.
        for (int i = 0; log != nullptr && i < log->count; ++i) {
            const char *line = log->entries[i] != nullptr ? log->entries[i] : "";
            size_t n = std::strlen(line);
            trace(a.flags, "(ulg) %s%s", line, n > 0 && line[n - 1] == '\n' ? "" : "\n");
        }
        // Traced and freed before the result is looked at, so the log of a failed choice is shown
        // and released too.
        tx__free_text_list(&log);
        if (!ok) {
            trace(a.flags, "(amh) qlm__select_volume returned error = %s \n", amh_text(*err));
            // Gives the same code that scan reports when it finds nothing, so callers need not
            // know which method was used.
            if (*err == LM_ERR_NO_AUTOMOUNT_MATCH) *err = QDV_ERR_NO_USABLE_VOLUME;
            if (fallback)
                return fall_back("(amh) fallback option is set, falling back to old way\n");
            return 0;
        }
        trace(a.flags, "(amh) qlm__select_volume returned se state for vid = %s last_se = %d \n",
              chosen.volume_id, int(se));
        // Read back with the keep argument 1, so that progress stored for the choice carries on
        // into the next turn.
        if (!qdv__read_automh_state(a.flags & QDV_TRACE, 1, &a.device->header.uuid, &st, err)) {
            trace(a.flags, "(amh) failed to read automount state - %s\n", amh_text(*err));
            return 0;
        }
        state_read = true;
        kd::qdv::own_automount_state(a.flags & QDV_TRACE, &st);
        State *s = state();
        s->reserved_element_type = LM_SE;
        s->reserved_element_number = int(se);
        // From the second request on, the library manager is asked to resume its search instead of
        // beginning again.
        vflags |= LM_VSEL_RESUME;
        // The record sent has no field for the protected labels, so they are checked here. A
        // protected volume is not loaded, and the next turn asks for another.
        if (chosen.volume_id[0] != '\0' && protected_id(a.protected_ids, chosen.volume_id)) {
            trace(a.flags, "(amh)  %3d protected vid %s\n", int(se), chosen.volume_id);
            continue;
        }
        // load_and_test expects the slot's element here; in the scan it is skip that puts it
        // there.
        a.element = chosen;
        bool accepted = false, stop = false;
        ok = load_and_test(se, first, &accepted, &stop, err);
        first = false;
        if (accepted) return 1;
        if (stop || !ok) return 0;
    }
}

void Search::end(int *err)
{
    trace(a.flags, "(amh)  end of automount at %s (0x%x)\n", now_text(), unsigned(*err));
    mm__free("CVqdv/handler inventory2", a.inventory);
    a.inventory = nullptr;
    int e = 0;
    // Skipped when no session was obtained. The element is released while the session is still
    // open, and a session that existed before this call is left open for its owner.
    if (a.index >= 0) {
        release_element(a);
        if (!a.session_existed) qlm__close(a.index, &e);
    }
    if (state_read) {
        // Only a call that completed set_up stores its progress. Otherwise the state is just freed
        // and the stored one remains. A failed write is traced at most and does not change the
        // result of the call.
        if (write_state) {
            if (!qdv__write_automh_state(&a.device->header.uuid, &st, &e) && *err == 0)
                trace(a.flags, "(amh) failed to write automount state - %s\n", amh_text(e));
        } else {
            qdv__free_automh_state(&st);
        }
    }
    if (db != nullptr) qdb__disconnect_db_host(db, &e);
    db = nullptr;
    release_reservation(a, "(amh)  releasing automount reservation\n");
    mm__free("LM/amh", a.uselist);
    a.uselist = nullptr;
    trace(a.flags, "(amh)  returning from qdv__automount_in_mh\n");
}

} // namespace

int qdv__automount_in_mh(int flags, qde_device *device, const void *lm_arg,
                         const qdv_mount_req *req, const tx_text_list *protected_ids, int *err)
{
    *err = 0;
    // Checked before anything is initialised, so this return has nothing to undo.
    if (device == nullptr) return fail(err, QDV_ERR_NO_SUCH_DEVICE);
    qdv__init();
    qdv__io_init();
    // A caller that has the library client running keeps it; otherwise it
    // lives for this call.
    bool own_client = kd::qlm::state() == nullptr;
    if (own_client) qlm__init();
    Search s;
    s.a.flags = flags;
    s.a.device = device;
    s.a.lm_arg = lm_arg;
    s.a.req = req;
    s.a.protected_ids = protected_ids;
    // A failure in any step skips the rest but still reaches end, which therefore has to cope with
    // a search that is only partly set up.
    if (s.set_up(err)) {
        bool done = false;
        // Three outcomes: an error goes straight to the clean-up, an accepted volume does so with
        // *err 0, and otherwise the drive is empty and the search begins.
        if (s.loaded_volume(&done, err) && !done) {
            if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &s.db, err)) {
                s.db = nullptr;
                trace(flags, "(amh) couldn't connect to database host - %s\n", amh_text(*err));
            } else if (s.a.mount_flags & QDV_MNT_RESERVE) {
                trace(flags, "(amh)  acquiring automount reservation for %s\n",
                      s.a.library_name.c_str());
                if (!patient_reserve(s.a, err))
                    trace(flags, "(amh)  can't reserve automount resource - %s\n", amh_text(*err));
            }
            // Covers both the database connection and the reservation, whose failures are reported
            // through *err alone.
            if (*err == 0) {
                if (!s.sum.writing) {
                    // Whatever the test says ends a read.
                    uint32_t from = 0;
                    bool accepted = false, drop = false;
                    // The test runs only if the load worked, and its verdict reaches the caller
                    // through *err. A volume that fails the test stays in the drive, as this path
                    // has no unload.
                    if (s.read_volume(&from, err)) s.test_loaded(from, &accepted, &drop, err);
                } else {
                    bool scan = true;
                    if (s.a.mount_flags & QDV_MNT_LM_CHOICE) s.lm_choice(&scan, err);
                    // Runs when the library manager's choice is not configured, or when lm_choice
                    // has fallen back, which clears *err and sets scan.
                    if (scan && *err == 0) s.scan(err);
                }
            }
        }
    }
    s.end(err);
    int e = 0;
    // Torn down in the reverse order of the set-up, and only after end, which still uses the
    // library client.
    if (own_client) qlm__term(&e);
    qdv__io_term();
    qdv__term();
    // The result rests on *err alone, so a step that recovers from an error has to reset it to 0,
    // as load_and_test does after unloading a refused cartridge.
    return *err == 0;
}
