// chvol and releasevol: a volume's missing state, duplication policy,
// in-transit state, rotation policy, location and expiration time, and the
// release of recalled volumes.
#include <climits>
#include <ctime>
#include <string>

#include "core/media/rotation_policy.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using namespace kd::cvt;

// Margin, in seconds, within which change_expiration treats a time as zero, on either side of it.
constexpr int32_t kDay = 86400;
// The bits that describe a recall, release or relocation under way. Relocating a volume or taking
// its policy away clears them as a group, so that a request made for the old place does not
// outlive it. QDB__INTRANSIT_VF and QDB__STRANDED_VF are not part of the mask and are handled
// separately.
constexpr uint32_t kMovementBits = QDB__RECALL_VF | QDB__SYSRECALL_VF | QDB__RELEASE_VF |
                                   QDB__SYSRELEASE_VF | QDB__RECALLINIT_VF |
                                   QDB__SYSRECALLINIT_VF | QDB__RELOC_VF;


// Joins two sentences of one long message: on one line for a gui session, on an indented second
// line otherwise.
const char *separator()
{
    return session().gui ? " " : "\n       ";
}

// Writes one 32-bit item of a volume straight to the catalog. The caller's record buffer is not
// touched, so a caller that goes on to use the buffer has to bring it up to date itself.
bool update_word(qdb_rhandle *db, int32_t oid, int item, int32_t value, int *err)
{
    qdb_item_value v{};
    v.words[0] = value;
    return qdb__update_object(db, QDB_VOLUME, oid, item, &v, 0, err) != 0;
}

// Like update_word, for a uuid item. The uuid is converted to network byte order on the way into
// the item value.
bool update_uuid(qdb_rhandle *db, int32_t oid, int item, const uu_uuid &u, int *err)
{
    qdb_item_value v{};
    uu__to_network(&u, reinterpret_cast<uu_uuid *>(v.bytes));
    return qdb__update_object(db, QDB_VOLUME, oid, item, &v, 0, err) != 0;
}

// Sets or clears the missing flag together with the time the volume went missing. Returns false
// only when a catalog update fails; asking for the state the volume is already in counts as
// success.
bool change_missing(qdb_rhandle *db, const cvt_volume_options &o, unsigned char *v, int *err)
{
    const uint32_t flags = vol_flags(v);
    const bool missing = (flags & QDB__MISSING_VF) != 0;
    const std::string id = vol_id(v);
    // Leaving here when nothing changes also preserves the recorded time: marking a missing volume
    // missing again must not restart its missing-since time.
    if ((o.missing == CVT_YES) == missing) return true;
    const uint32_t now_flags = missing ? flags & ~static_cast<uint32_t>(QDB__MISSING_VF)
                                       : flags | QDB__MISSING_VF;
    if (!update_word(db, vol_oid(v), QDB_ITEM_FLAGS, static_cast<int32_t>(now_flags), err)) {
        cvt__error(*err, "Error: can't update volume record for volume id %s\n", id.c_str());
        return false;
    }
    // A volume that has been found goes back to zero; one newly marked missing gets the current
    // time.
    const int32_t since = missing ? 0 : static_cast<int32_t>(std::time(nullptr));
    if (!update_word(db, vol_oid(v), QDB_ITEM_MISSING_SINCE, since, err)) {
        cvt__error(*err, "Error: can't update missing_time in volume record for volume id %s\n",
                   id.c_str());
        return false;
    }
    return true;
}

// Sets a new expiration time, which may extend the present one but not shorten it. The new time
// comes either directly from the options or from a retention period.
bool change_expiration(qdb_rhandle *db, const cvt_volume_options &o, unsigned char *v, int *err)
{
    const std::string id = vol_id(v);
    // Content-managed volumes are refused before any time is worked out, whatever the new value
    // would be.
    if (vol_content_managed(v)) {
        cvt__error(0,
                   "Error: not allowed to change expiration time on content-managed volume id "
                   "%s.\n",
                   id.c_str());
        return false;
    }
    // A retention period counts from the creation time of the volume, not from now or from its
    // present expiration, so giving the same period twice yields the same time.
    const int32_t n = o.expires_given ? o.expires_at
                                      : add_duration(word(v, QDB_VOL_VS_CREATE_TIME),
                                                     o.retain_count, o.retain_unit);
    const int32_t e = word(v, volrec::kVsExpireAt);
    auto near_zero = [](int32_t t) { return t >= -kDay && t <= kDay; };
    // A present time within a day of zero counts as not set, and any new value is accepted. With e
    // = 43200, for instance, the comparison below is skipped altogether.
    if (!near_zero(e)) {
        const bool e_never = e >= CVT_TIME_NEVER, n_never = n >= CVT_TIME_NEVER;
        // With e = 1000000, n = 900000 is refused as earlier and n = 50000 as near zero, while
        // 1100000 or never passes. When e is already never, only never is accepted again.
        if ((e_never && !n_never) || (!e_never && (near_zero(n) || (!n_never && n < e)))) {
            cvt__error(0, "Error: can't reset expiration time for volume id %s to an earlier time.\n",
                       id.c_str());
            return false;
        }
    }
    if (!update_word(db, vol_oid(v), QDB_ITEM_EXPIRE_TIME, n, err)) {
        cvt__error(*err, "Error: can't update volume expiration time for vid %s\n", id.c_str());
        return false;
    }
    const uint32_t flags = vol_flags(v);
    // Marks that the expiration time was changed after the fact. The second update is skipped when
    // the flag is already there.
    if ((flags & QDB__NEW_EXPTIME_VF) == 0 &&
        !update_word(db, vol_oid(v), QDB_ITEM_FLAGS,
                     static_cast<int32_t>(flags | QDB__NEW_EXPTIME_VF), err)) {
        cvt__error(*err, "Error: can't update volume record flags for vid %s\n", id.c_str());
        return false;
    }
    return true;
}

// The rotation rule of policy for location, or null.
const qrp_rule *rule_for(const qrp_policy *p, const unsigned char *v, int at)
{
    // Here at is the offset of a uuid inside the record, so the caller picks which of the volume's
    // locations is looked up.
    const uu_uuid where = uuid_at(v, at);
    for (const qrp_rule *r = p->rules; r != nullptr; r = r->next)
        if (uu__compare(&r->location, &where) == 0) return r;
    return nullptr;
}

// Whether a location has a device (a library's).
bool active_location(const uu_uuid &where)
{
    qob_object *loc = nullptr;
    int err = 0;
    // A nil location, or one whose object can't be fetched, counts as having no device. The fetch
    // error stays local and is not reported to the caller.
    if (uu__compare(&where, &uu__nil) == 0 || !qob__fetch_by_uuid(QOB_TYPE_LOCATION, &where, &loc, &err))
        return false;
    // The answer has to be taken before the object is freed, since it is read from the object
    // itself.
    const bool active = uu__compare(&reinterpret_cast<qlo_location *>(loc)->device, &uu__nil) != 0;
    qob__free(loc);
    return active;
}

// Whether v goes from a library's location to a storage location.
bool leaves_library(const unsigned char *v, const uu_uuid &dest)
{
    return active_location(uuid_at(v, volrec::kCurrLocAt)) && !active_location(dest);
}

// Assigns a rotation policy, relocates the volume, or does both, in that order, so the relocation
// is judged by the new policy. The record buffer v is changed along the way, because later steps
// read it and may write it back whole.
bool change_rotation(qdb_rhandle *db, cvt_volume_context &c, unsigned char *v, int *err)
{
    const cvt_volume_options &o = *c.options;
    const std::string id = vol_id(v);
    const int32_t oid = vol_oid(v);
    if (vol_flags(v) & QDB__INTRANSIT_VF) {
        cvt__error(0,
                   "Error: in-transit volume %s can't be relocated or assigned a new rotation "
                   "policy.\n",
                   id.c_str());
        return false;
    }
    // Must be read before the policy in v is overwritten below; afterwards there is no telling a
    // volume that just lost its policy from one that never had any.
    const bool had_policy = !nil_at(v, volrec::kRotPolicyAt);
    if (o.rotation_count > 0) {
        // Original and current location are equal, so the volume has not moved on from where it
        // started. Only then is the expected location adjusted: cleared with a nil policy, set to
        // the current place with a first policy, and left alone when one policy replaces another.
        const bool same_place =
            std::memcmp(v + volrec::kOrigLocAt, v + volrec::kCurrLocAt, 16) == 0;
        if (same_place) {
            if (uu__compare(&o.rotation, &uu__nil) == 0)
                set_uuid(v, volrec::kExpdLocAt, uu__nil);
            else if (!had_policy)
                std::memcpy(v + volrec::kExpdLocAt, v + volrec::kCurrLocAt, 16);
        }
        set_uuid(v, volrec::kRotPolicyAt, o.rotation);
        // The locations are updated as one item: 64 bytes starting at the original location, then
        // the arrival time. Sixteen 4-byte words fill those 64 bytes, so the arrival time goes
        // into words[16]. A change to the record layout has to be carried over here.
        qdb_item_value group{};
        std::memcpy(group.bytes, v + volrec::kOrigLocAt, 64);
        group.words[16] = word(v, volrec::kArrivalAt);
        if (!qdb__update_object(db, QDB_VOLUME, oid, QDB_ITEM_LOCATIONS, &group, 0, err)) {
            cvt__error(*err, "Warning: can't update volume %s.\n", id.c_str());
            return false;
        }
    }
    // Reached both by a volume that never had a policy and by one whose policy was just removed
    // with a nil uuid; the policy object is needed only past this block.
    if (nil_at(v, volrec::kRotPolicyAt)) {
        if (o.relocate) {
            cvt__error(0, "Error: can't relocate volume %s, volume has no rotation policy.\n",
                       id.c_str());
            return false;
        }
        // Without a policy there is no expected place to be stranded from and no rotation to
        // complete, so those flags go. A volume that had no policy before keeps its flags
        // untouched.
        if (had_policy) {
            const uint32_t flags =
                vol_flags(v) & ~(kMovementBits | static_cast<uint32_t>(QDB__STRANDED_VF));
            if (!update_word(db, oid, QDB_ITEM_FLAGS, static_cast<int32_t>(flags), err)) {
                cvt__error(*err, "Error: can't update volume record for volume id %s\n",
                           id.c_str());
                return false;
            }
        }
        return true;
    }
    qob_object *obj = nullptr;
    const uu_uuid rotation = uuid_at(v, volrec::kRotPolicyAt);
    if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &rotation, &obj, err)) {
        cvt__error(*err, "Error: can't fetch rotation policy object\n");
        return false;
    }
    const auto *policy = reinterpret_cast<const qrp_policy *>(obj);
    // From here on failures are recorded in ok instead of returning at once, so that the policy
    // object is freed at the single exit below.
    bool ok = true;
    // The tests form a chain and the first match decides. Being at the destination already and
    // lacking duplication come before the policy rule, so --force does not override either of
    // them.
    if (o.relocate) {
        const uu_uuid dest = o.tolocation;
        const std::string dest_name = object_name(QOB_TYPE_LOCATION, dest);
        const qrp_rule *rule = nullptr;
        for (const qrp_rule *r = policy->rules; r != nullptr; r = r->next)
            if (uu__compare(&r->location, &dest) == 0) rule = r;
        // Although printed as a warning, this makes the call fail for the volume.
        if (uuid_is(v, volrec::kCurrLocAt, dest)) {
            cvt__error(0, "Warning: volume %s is already at the specified destination.\n",
                       id.c_str());
            ok = false;
        } else if (leaves_library(v, dest) && !qtl__check_duplication_done(v)) {
            cvt__error(0, "Error: volume %s needs duplication, can't relocate now.\n", id.c_str());
            ok = false;
        } else if (rule == nullptr && !o.force) {
            cvt__error(0,
                       "Error: can't relocate volume %s without --force option.%sNew location %s "
                       "doesn't exist in rotation policy %s.\n",
                       id.c_str(), separator(), dest_name.c_str(), policy->header.name);
            ok = false;
        } else if (rule != nullptr && nil_at(v, volrec::kCurrLocAt)) {
            for (int at : {volrec::kOrigLocAt, volrec::kCurrLocAt, volrec::kExpdLocAt})
                set_uuid(v, at, dest);
            set_word(v, volrec::kArrivalAt, static_cast<int32_t>(std::time(nullptr)));
            if (!qdb__write_object(db, QDB_VOLUME, v, QDB_VOLUME_LEN, err)) {
                cvt__error(*err, "Error: can't update current location in volume %s.\n", id.c_str());
                ok = false;
            }
        } else if (!o.force && !o.nomovement) {
            const uint32_t flags = (vol_flags(v) & ~kMovementBits) | QDB__RELOC_VF;
            set_word(v, QDB_VOL_FLAGS, static_cast<int32_t>(flags));
            set_uuid(v, volrec::kNextLocAt, uu__nil);
            if (!qdb__write_object(db, QDB_VOLUME, v, QDB_VOLUME_LEN, err)) {
                cvt__error(*err, "Error: can't write volume record for volume id %s\n", id.c_str());
                ok = false;
            } else if (!move_volume(c, dest, v)) {
                cvt__error(0, "Error: can't create media movement job for volume id %s\n",
                           id.c_str());
                ok = false;
            }
        } else {
            // With --force or --nomovement no job is created: the catalog simply records the
            // volume as being at the destination as of now.
            uint32_t flags = vol_flags(v) & ~kMovementBits;
            set_uuid(v, volrec::kNextLocAt, uu__nil);
            if (uuid_is(v, volrec::kExpdLocAt, dest))
                flags &= ~static_cast<uint32_t>(QDB__STRANDED_VF);
            // A forced move without a new policy marks the volume stranded and tells the user
            // where it is expected. When a policy is assigned in the same command, this step is
            // left out.
            if (o.force && o.rotation_count == 0) {
                flags |= QDB__STRANDED_VF;
                cvt__print("Info: volume %s is stranded, expected location is %s.\n", id.c_str(),
                           object_name(QOB_TYPE_LOCATION, uuid_at(v, volrec::kExpdLocAt)).c_str());
            }
            set_word(v, QDB_VOL_FLAGS, static_cast<int32_t>(flags));
            set_uuid(v, volrec::kCurrLocAt, dest);
            set_word(v, volrec::kArrivalAt, static_cast<int32_t>(std::time(nullptr)));
            if (!qdb__write_object(db, QDB_VOLUME, v, QDB_VOLUME_LEN, err)) {
                cvt__error(*err,
                           o.force ? "Error: can't force update current location in volume %s.\n"
                                   : "Error: can't relocate volume %s.\n",
                           id.c_str());
                ok = false;
            }
        }
    } else if (o.rotation_count > 0) {
        // A policy was assigned without relocation, so what matters is whether it has a rule for
        // the place the volume is at. No rule means stranded; a rule lifts an earlier stranded
        // state. A volume with no current location is not marked.
        const bool has_rule = rule_for(policy, v, volrec::kCurrLocAt) != nullptr;
        uint32_t flags = vol_flags(v);
        const bool stranded = (flags & QDB__STRANDED_VF) != 0;
        if (!has_rule && !nil_at(v, volrec::kCurrLocAt)) {
            flags |= QDB__STRANDED_VF;
            cvt__print("Info: volume %s is stranded, new rotation policy is %s.\n", id.c_str(),
                       policy->header.name);
        } else if (has_rule && stranded) {
            flags &= ~static_cast<uint32_t>(QDB__STRANDED_VF);
        }
        // v still holds the old flags, which lets this comparison skip the update when nothing
        // changed.
        if (flags != vol_flags(v) &&
            !update_word(db, oid, QDB_ITEM_FLAGS, static_cast<int32_t>(flags), err)) {
            cvt__error(*err, "Error: can't update volume record for volume id %s\n", id.c_str());
            ok = false;
        }
    }
    qob__free(obj);
    return ok;
}

// Applies the requested changes to one volume, returning 1 on success and 0 on failure. The first
// step that fails ends the work on this volume, and updates already written stay in the catalog.
int change_volume(qdb_rhandle *db, void *context, unsigned char *v, int *err)
{
    *err = 0;
    cvt_volume_context &c = *static_cast<cvt_volume_context *>(context);
    const cvt_volume_options &o = *c.options;
    const std::string id = vol_id(v);
    // Has to come before the test for missing volumes below, or a missing volume could never be
    // marked as found.
    if (o.missing != 0) return change_missing(db, o, v, err) ? 1 : 0;
    if (vol_flags(v) & QDB__MISSING_VF) {
        cvt__error(0, "Error: changes can't be made to the missing volume %s.\n", id.c_str());
        return 0;
    }
    if (o.duppolicy_count > 0) {
        const bool none = uu__compare(&o.duppolicy, &uu__nil) == 0;
        // The kind of the policy must suit the volume: 'C' for content-managed volumes, 'T' for
        // the rest. A nil policy removes the assignment and fits both.
        if (!none && o.dup_kind != (vol_content_managed(v) ? 'C' : 'T')) {
            cvt__error(0, "Error: conflicting duplication policy for volume %s\n", id.c_str());
            return 0;
        }
        if (!update_uuid(db, vol_oid(v), QDB_ITEM_DUP_POLICY, o.duppolicy, err)) {
            cvt__error(*err, "Error: can't update volume record for oid %d\n", vol_oid(v));
            return 0;
        }
        // Keeps the buffer in step with the catalog. change_rotation may write the whole record
        // from v later, which would otherwise put the old policy back.
        set_uuid(v, volrec::kDupPolicyAt, o.duppolicy);
    }
    if (o.notintransit) {
        if ((vol_flags(v) & QDB__INTRANSIT_VF) == 0) {
            cvt__error(0, "Warning: volume %s is not in-transit.\n", id.c_str());
            return 1;
        }
        // Passes a null pointer where a destination might be given; only volumes whose in-transit
        // flag is set get this far.
        if (!qmm__update_volume(db, vol_oid(v), nullptr, err)) {
            cvt__error(*err, "Error: can't write volume record for oid %d\n", vol_oid(v));
            return 0;
        }
    }
    if ((o.rotation_count > 0 || o.relocate) && !change_rotation(db, c, v, err)) return 0;
    if ((o.expires_given || o.retain_given) && !change_expiration(db, o, v, err)) return 0;
    return 1;
}

// Turns a recall into a release request by changing the volume's flags; no movement job is created
// here. Warnings go through warn, which c->quiet_warnings silences, while errors are printed
// regardless.
int release_volume(qdb_rhandle *db, void *context, unsigned char *v, int *err)
{
    *err = 0;
    auto *c = static_cast<cvt_volume_context *>(context);
    const std::string id = vol_id(v);
    const uint32_t flags = vol_flags(v);
    auto warn = [&](const char *format) {
        if (!c->quiet_warnings) cvt__error(0, format, id.c_str());
    };
    if (flags & QDB__MISSING_VF) {
        cvt__error(0, "Error: volume %s is missing\n", id.c_str());
        return 0;
    }
    if (nil_at(v, volrec::kRotPolicyAt)) {
        warn("Warning: volume %s is not associated with a rotation policy.\n");
        return 1;
    }
    // The volume is already where it is expected, so there is nothing to release.
    if (std::memcmp(v + volrec::kCurrLocAt, v + volrec::kExpdLocAt, 16) == 0) {
        warn("Warning: releasevol is not needed for volume %s.\n");
        return 0;
    }
    if (flags & QDB__SYSRELEASE_VF) {
        warn("Warning: release has already been requested for volume %s.\n");
        return 0;
    }
    // A recall request gives way to the release: flags holding QDB__RECALL_VF end up with
    // QDB__RELEASE_VF in its place. At most one of the two recall bits is dropped, and the other
    // flags are kept.
    uint32_t now = flags;
    if (now & QDB__RECALL_VF)
        now &= ~static_cast<uint32_t>(QDB__RECALL_VF);
    else if (now & QDB__SYSRECALL_VF)
        now &= ~static_cast<uint32_t>(QDB__SYSRECALL_VF);
    now |= QDB__RELEASE_VF;
    if (!update_word(db, vol_oid(v), QDB_ITEM_FLAGS, static_cast<int32_t>(now), err)) {
        cvt__error(*err, "Error: can't update volume record for vid %s\n", id.c_str());
        return 0;
    }
    return 1;
}

// Refuses option combinations that contradict each other, before any volume is read.
bool chvol_checks(const cvt_volume_options &o)
{
    struct Rule {
        bool refused;
        const char *message;
    } const rules[] = {
        {o.relocate && o.tolocation_count == 0,
         "Error: a new location should be specified for relocation.\n"},
        {o.tolocation_count > 0 && !o.relocate,
         "Error: a new location should be specified only with --relocate option.\n"},
        {o.nomovement && o.force, "Error: only one of --nomovement, --force may be specified.\n"},
        {o.expires_given && o.retain_given,
         "Error: only one of --expiresat, --retain may be specified.\n"},
        {o.force && !o.relocate, "Error: a new location should be specified with --force.\n"},
        {o.nomovement && !o.relocate,
         "Error: a new location should be specified with --nomovement.\n"},
        {o.missing != 0 && (o.relocate || o.rotation_count > 0),
         "Error: --relocate or --rotationpolicy can't be specified with --missing.\n"},
        {o.notintransit && (o.missing != 0 || o.relocate || o.rotation_count > 0),
         "Error: --missing, --relocate or --rotationpolicy can't be specified with "
         "--notintransit.\n"},
        {o.relocate && uu__compare(&o.tolocation, &uu__nil) == 0,
         "Error: a new location should be specified for relocation.\n"},
    };
    // Table order decides which message appears, as only the first match is printed. With
    // --nomovement and --force but no --relocate, the user hears that the two exclude each other,
    // not that a location is needed.
    for (const Rule &r : rules)
        if (r.refused) {
            cvt__error(0, "%s", r.message);
            return false;
        }
    return true;
}

// Checks the options, then has cvt__select_volumes call cvt__change_volume for the chosen volumes,
// and finally sends the movement jobs. Returns the exit status, 0 or 1.
int chvol(cvt_volume_options &o)
{
    if (o.vids == nullptr && o.barcodes == nullptr) {
        cvt__error(0, "Error: vol-spec of volume(s) to be changed should be specified.\n");
        return 1;
    }
    const bool moves = o.rotation_count > 0 || o.relocate || o.duppolicy_count > 0;
    if (!moves && !o.expires_given && !o.retain_given && o.missing == 0 && !o.notintransit) {
        cvt__error(0,
                   "Error: a rotation policy, --relocate, --duplicationpolicy, --missing, "
                   "--notintransit or expiration time should be specified.\n");
        return 1;
    }
    int flags = CVT_VS_SINGLES;
    // Expiration changes fix their own selection, whole sets and all, which is why --vsopt is
    // refused with them.
    if (o.expires_given || o.retain_given) {
        if (o.vsopt != CVT_VSOPT_NONE) {
            cvt__error(0, "Error: --vsopt cannot be specified with expiresat or retain options.\n");
            return 1;
        }
        // Keeping these apart matters to the flags as well: change_expiration rebuilds the flags
        // word from the record buffer, which change_rotation does not refresh in all its branches.
        if (moves) {
            cvt__error(0,
                       "Error: expiration time option cannot be specified with "
                       "rotation/relocation/duplication option(s).\n");
            return 1;
        }
        flags = CVT_VS_AS_SETS | CVT_VS_ALL;
    } else if (o.vsopt == CVT_VSOPT_PROMPT) {
        flags = CVT_VS_ASK;
    } else if (o.vsopt == CVT_VSOPT_ALL) {
        flags = CVT_VS_AS_SETS;
    }
    if (!chvol_checks(o)) return 1;
    VolumeContext c(&o);
    int err = 0, status = 0;
    if (!cvt__select_volumes(flags, o.vids, o.barcodes, cvt__change_volume, &c.c, &err)) {
        // Only a user's quit is passed on as an error code; other failures get the plain closing
        // message.
        cvt__error(err == CVT_ERR_USER_QUIT ? err : 0, "Error: update(s) failed\n");
        status = 1;
    }
    // Runs even when the selection failed, so that movement jobs for volumes already handled are
    // still sent.
    if (cvt__send_move_jobs(&c.c) != 0) status = 1;
    if (session().verbose)
        for (int i = 0; c.c.sent != nullptr && i < c.c.sent->count; ++i)
            cvt__print("Info: media movement job %s submitted.\n", c.c.sent->entries[i]);
    return status;
}

// Releases either the volumes named by a selector or, with --all, each volume found by a scan of
// the catalog. Exactly one of the two must be given.
int releasevol(cvt_volume_options &o)
{
    const bool spec = o.vids != nullptr || o.barcodes != nullptr;
    if (!spec && !o.all) {
        cvt__error(0, "Error: no volume selector specified.\n");
        return 1;
    }
    if (spec && o.all) {
        cvt__error(0, "Error: --all and other volume selector(s) are mutually exclusive.\n");
        return 1;
    }
    VolumeContext c(&o);
    int err = 0;
    if (spec) {
        if (!cvt__select_volumes(CVT_VS_SINGLES, o.vids, o.barcodes, cvt__release_volume, &c.c,
                                 &err)) {
            cvt__error(err == CVT_ERR_USER_QUIT ? err : 0, "Error: release(s) failed\n");
            return 1;
        }
        return 0;
    }
    qdb_rhandle *db = connect_catalog(QDB_VOLUME, "Error: cannot connect to database host\n");
    if (db == nullptr) return 1;
    // A scan meets many volumes that have no policy or need no release, and a warning for each
    // would bury the real errors.
    c.c.quiet_warnings = 1;
    int status = 0;
    qdb_item_value value{};
    // Declared outside the loop along with value and created, so that each search call gets what
    // the previous one left there.
    int32_t oid = 0;
    int created = 0;
    unsigned char v[QDB_VOLUME_LEN];
    while (!interrupted && qdb__find_object(db, QDB_VOLUME, QDB_ITEM_OID, &value, QDB_FIND_SCAN,
                                            &oid, &created, &err)) {
        // Separate from err, which belongs to the scan; a failure on one volume must not look like
        // a failed search after the loop.
        int e = 0;
        if (!read_record(db, QDB_VOLUME, oid, v, sizeof v, &e)) {
            cvt__error(e, "Error:  can't read volume record for volume OID %d\n", oid);
            status = 1;
            // One unreadable record does not end the scan; it only makes the final status 1.
            continue;
        }
        if (!cvt__release_volume(db, &c.c, v, &e)) status = 1;
    }
    // Running out of volumes ends the loop with QDB_ERR_NOT_FOUND, which is the normal end and not
    // a failure. After an interrupt err may still be 0.
    if (err != 0 && err != QDB_ERR_NOT_FOUND) {
        cvt__error(err, "Error:  can't locate first/next volume record\n");
        status = 1;
    }
    disconnect_catalog(db, nullptr);
    return status;
}

} // namespace

extern "C" {

// The callback that chvol hands to cvt__select_volumes; context must point to a cvt_volume_context
// whose options are set.
int cvt__change_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err)
{
    *err = 0;
    return guarded(err, [&] { return change_volume(db, context, volume, err); });
}

// Serves both as the selection callback and as the direct call in the --all scan of releasevol.
int cvt__release_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err)
{
    *err = 0;
    return guarded(err, [&] { return release_volume(db, context, volume, err); });
}

int cvt__chvol(int argc, char **argv)
{
    // Zeroed so that options the user did not give read as 0, which the checks in chvol rely on.
    cvt_volume_options o{};
    if (!cvt__parse_volume_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chvol_options, &o))
        return 1;
    const int status = chvol(o);
    // Freed only after chvol has returned, because its context points at o throughout the
    // selection and the sending of jobs.
    cvt__free_volume_options(&o);
    return status;
}

int cvt__releasevol(int argc, char **argv)
{
    cvt_volume_options o{};
    if (!cvt__parse_volume_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__releasevol_options,
                                   &o))
        return 1;
    const int status = releasevol(o);
    cvt__free_volume_options(&o);
    return status;
}

} // extern "C"
