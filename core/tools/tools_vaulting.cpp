/* The vaulting decisions: the rule of a volume's rotation policy where it
 * stands, when it is due to move on, and where it goes next. */
#include "core/tools/tools_vaulting.h"

#include "core/internal/wall_clock.h"
#include "core/media/internal/tools_volume_internal.h"
#include "core/media/rotation_policy.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

#include <cstring>

namespace kd::qtl
{

// Reads the family name out of the volume record and fetches that family by name. A failed fetch
// returns 0 with *err set and leaves *no_append false. The byte must be read before the object is
// freed.
int family_no_append(const unsigned char *r, bool *no_append, int *err)
{
    *no_append = false;
    std::string name = text_at(r, QDB_VOL_MEDIA_FAMILY, 25);
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, name.c_str(), &o, err)) return 0;
    // The family's byte is set by --noappend: its volumes take one backup each.
    *no_append = reinterpret_cast<const qmf_family *>(o)->append != 0;
    qob__free(o);
    return 1;
}

// Returning 1 with *when at 0 means the event has not happened yet, which the caller treats as not
// due. A return of 0 is either a failed family fetch, with *err set, or an unknown event, with
// *err still 0.
int rotation_event_time(const unsigned char *r, int event, int32_t *when, int *err)
{
    *err = 0;
    *when = 0;
    switch (event) {
    case QRP_EVENT_FIRSTWRITE:
        *when = word(r, QDB_VOL_VS_CREATE_TIME);
        break;
    case QRP_EVENT_LASTWRITE:
        *when = word(r, kLastWriteAt);
        break;
    case QRP_EVENT_WINDOWCLOSED:
        *when = word(r, QDB_VOL_VS_CLOSE_TIME);
        break;
    case QRP_EVENT_NONWRITABLE: {
        // The order decides which time wins: a full volume counts from its last write even if it
        // also has a close time. The family is fetched only when neither case applies. For
        // example, with no close time and a last write at 5000, the result is 5000 if the family
        // takes no appends, else 0.
        if (full(r)) {
            *when = word(r, kLastWriteAt);
        } else if (word(r, QDB_VOL_VS_CLOSE_TIME) > 0) {
            *when = word(r, QDB_VOL_VS_CLOSE_TIME);
        } else {
            // A volume that is never appended to stops being writable at its
            // last write.
            bool no_append = false;
            if (!family_no_append(r, &no_append, err)) return 0;
            if (no_append && word(r, kLastWriteAt) >= 1) *when = word(r, kLastWriteAt);
        }
        break;
    }
    case QRP_EVENT_ARRIVAL:
        *when = word(r, kArrivalAt);
        break;
    case QRP_EVENT_EXPIRATION:
        *when = r[kContentManagedAt] == 'C' ? word(r, kContentDeletedAt) : word(r, kVsExpireAt);
        break;
    default:
        return 0;
    }
    return 1;
}

} // namespace kd::qtl

namespace
{

using kd::fail;
using namespace kd::qtl;

constexpr int kLevel = 3;

// The fetch error stays local, so a location that can't be read simply counts as not the recycle
// bin and the caller's *err is untouched.
bool at_recycle_bin(const uu_uuid &location)
{
    if (is_nil(location)) return false;
    int e = 0;
    Object o = fetch(QOB_TYPE_LOCATION, location, &e);
    return o != nullptr && o->name != nullptr && std::strcmp(o->name, QTL_RECYCLE_BIN) == 0;
}

bool never_moves(const qrp_rule *rule)
{
    return rule->unit == CVU_UNIT_DISABLED || rule->unit == CVU_UNIT_FOREVER;
}

} // namespace

const qrp_rule *qtl__find_rotation_rule(const void *volume, const qrp_policy *policy,
                                        const uu_uuid *location)
{
    if (policy == nullptr || location == nullptr) return nullptr;
    const auto *r = static_cast<const unsigned char *>(volume);
    // The first match wins, so a location listed twice always gets its earlier rule, and the
    // volume's next stop is taken from there.
    for (const qrp_rule *rule = policy->rules; rule != nullptr; rule = rule->next) {
        if (same(rule->location, *location)) return rule;
        // A first rule without a location stands for where volumes start.
        if (rule == policy->rules && is_nil(rule->location) &&
            same(*location, uuid_at(r, kOrigLocAt)))
            return rule;
    }
    return nullptr;
}

int qtl__vol_next_location(const void *volume, const qrp_policy *policy, uu_uuid *next, int *err)
{
    *err = 0;
    *next = uu__nil;
    const auto *r = static_cast<const unsigned char *>(volume);
    const uu_uuid here = uuid_at(r, kCurrLocAt);
    const qrp_rule *rule = qtl__find_rotation_rule(volume, policy, &here);
    if (rule == nullptr) return at_recycle_bin(here) ? 1 : fail(err, QRP_ERR_RULE_NOT_FOUND);
    // With rules for A, B and C in that order, a volume at A goes to B, and one at C falls through
    // to the original location.
    if (rule->next != nullptr) {
        *next = rule->next->location;
        return 1;
    }
    // Only a disabled last rule ends the rotation with a nil next; a last rule of forever still
    // names the origin here.
    if (rule->unit == CVU_UNIT_DISABLED) return 1;
    const uu_uuid origin = uuid_at(r, kOrigLocAt);
    // The fetch only proves that the origin still exists. *next is set after it, so a failure
    // leaves it nil.
    if (fetch(QOB_TYPE_LOCATION, origin, err) == nullptr) return 0;
    *next = origin;
    return 1;
}

int qtl__vol_time_to_move(const void *volume, int32_t *due, uu_uuid *next, int *err)
{
    *err = 0;
    *due = 0;
    if (next != nullptr) *next = uu__nil;
    const auto *r = static_cast<const unsigned char *>(volume);
    const uu_uuid policy_uuid = uuid_at(r, kRotPolicyAt);
    if (is_nil(policy_uuid)) return 0;
    const std::string id = text_at(r, QDB_VOL_VOLUME_ID);
    const uu_uuid here = uuid_at(r, kCurrLocAt);
    const uint32_t f = flags(r);
    // The flags only silence the message: a volume away from its expected location is not due
    // either way.
    if (!same(here, uuid_at(r, kExpdLocAt))) {
        if ((f & (QDB__SYSRECALL_VF | QDB__RECALL_VF | QDB__INTRANSIT_VF)) == 0)
            tio__printf(kLevel, "Error: volume %s is not at expected location.\n", id.c_str());
        return 0;
    }
    // Both conditions are needed, since a vaulted volume that is not at its origin may still have
    // moves to make.
    if ((f & QDB__VAULTDONE_VF) != 0 && same(here, uuid_at(r, kOrigLocAt))) {
        tio__printf(kLevel, "Info: volume %s has already been vaulted once, skipping it.\n",
                    id.c_str());
        return 0;
    }
    // The rules belong to this object, so rule is valid only while o lives.
    Object o = fetch(QOB_TYPE_ROTATION, policy_uuid, err);
    if (o == nullptr) {
        char name[QOB_TEXT_NAME_SIZE];
        qob__text_name(QOB_TYPE_ROTATION, &policy_uuid, name);
        tio__printf(7, "Error: can't read rotation policy %s - %s\n", name, er__get_error(*err));
        return 0;
    }
    const auto *policy = reinterpret_cast<const qrp_policy *>(o.get());
    const qrp_rule *rule = qtl__find_rotation_rule(volume, policy, &here);
    if (rule == nullptr) {
        if (!at_recycle_bin(here))
            tio__printf(kLevel, "Error: can't find matching rotation rule for volume %s.\n",
                        id.c_str());
        return 0;
    }
    // This comes before the next location is worked out, so next stays nil for such a rule.
    if (never_moves(rule)) return 0;
    if (next != nullptr) {
        // A failure to find the next location is dropped on purpose of the separate e: the volume
        // can still be due, with next left nil.
        int e = 0;
        qtl__vol_next_location(volume, policy, next, &e);
    }
    int32_t when = 0;
    // An event that has not happened leaves *due at 0, though next may already be filled in.
    if (!rotation_event_time(r, int(rule->event), &when, err) || when <= 0) return 0;
    int at = when;
    ti__adjust_time(when, TI_ADD, int(rule->unit), int(rule->amount), &at);
    *due = at;
    // *due is set even when the move lies ahead. The comparison is strict: with *due at 5000, the
    // result is 0 when the clock reads 5000 and 1 at 5001.
    return at < kd::wall_now() ? 1 : 0;
}
