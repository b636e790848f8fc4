/* Whether devices stand at a location, and whether the device restrictions
 * of backup schedules conflict with the location a media family's volumes
 * start at. */
#include "core/tools/tools.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/jobs/schedule_manager.h"
#include "core/media/rotation_policy.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "platform/text/uuid.h"

namespace
{

// Decides whether a device stands at a location, and whether a new location for a media family or
// rotation policy clashes with backup schedules. A location holds one device uuid, and a device is
// matched to it through its library if it has one. The schedule check collects family names, walks
// the schedules, and puts the host and device pairs of the matching ones through the same
// compatibility calls that are open to outside callers. A result of 0 with *err at 0 is a plain
// "no"; with *err set, something failed. Fetched objects and lists sit in owning pointers, so
// early returns free them.
struct ObjectFree {
    void operator()(qob_object *o) const { qob__free(o); }
};
using Object = std::unique_ptr<qob_object, ObjectFree>;
struct ListFree {
    void operator()(qob_object_list *l) const { qob__free_object_list(l); }
};
using List = std::unique_ptr<qob_object_list, ListFree>;

// A null pointer counts as the nil uuid, so "not given" and "none" are treated alike.
bool is_nil(const uu_uuid *u)
{
    return u == nullptr || uu__compare(u, &uu__nil) == 0;
}

std::string text_of(const uu_uuid &u)
{
    char buf[UU_STRING_SIZE];
    uu__to_string(&u, buf);
    return buf;
}

Object fetch(int type, const uu_uuid &uuid, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(type, &uuid, &o, err)) return nullptr;
    return Object(o);
}

// The media families to look for, with the label of the change.
bool family_names(const uu_uuid *rotation_policy, const char *media_family,
                  std::vector<std::string> &names, const char **label, int *err)
{
    // A given family name wins over the policy and is taken as it is, without a lookup.
    if (media_family != nullptr && *media_family != '\0') {
        names.emplace_back(media_family);
        *label = "media family";
        return true;
    }
    *label = "rotation policy";
    const uu_uuid policy = rotation_policy != nullptr ? *rotation_policy : uu__nil;
    const std::string selection = "rotation.uuid " + text_of(policy);
    qob_object_list *l = nullptr;
    if (!qob__enum(QOB_TYPE_FAMILY, selection.c_str(), 0, &l, err)) {
        qtl__print_err(*err, "Error: can't enumerate media families\n");
        return false;
    }
    // The list may be null even after a successful enumeration, so the loop tests it before
    // reading count.
    List list(l);
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (list->entries[i].name != nullptr) names.emplace_back(list->entries[i].name);
    return true;
}

// The first trigger of the schedule that names one of the families.
bool names_a_family(const qsk_schedule *s, const std::vector<std::string> &names)
{
    for (const qsk_item *i = s->items; i != nullptr; i = i->next)
        for (const std::string &n : names)
            if (i->family != nullptr && n == i->family) return true;
    return false;
}

// Checks the restrictions of one schedule; false when a fetch failed.
// A restriction pair names a host and a device; a pair without a device
// stands for every tape drive of its host.
bool check_restrictions(const qsk_schedule *s, const uu_uuid *location, const char *label,
                        bool *conflict, int *err)
{
    const uu_list *r = s->restrictions;
    int failed = 0;
    // The uuids lie flat as host, device, host, device. With a count of 5, the pairs at 0 and 2
    // are checked and the lone uuid at 4 is ignored.
    for (int i = 0; r != nullptr && i + 1 < r->count; i += 2) {
        const uu_uuid &host = r->uuids[i], &device = r->uuids[i + 1];
        std::string name;
        int compatible = 0;
        *err = 0;
        if (is_nil(&device)) {
            char buf[QOB_TEXT_NAME_SIZE];
            name = qob__text_name(QOB_TYPE_HOST, &host, buf);
            compatible = qtl__check_restrict_compat(location, &host, &device, err);
        } else {
            Object d = fetch(QOB_TYPE_DEVICE, device, err);
            // A device that can't be fetched ends the whole check, whereas a failure inside a
            // compatibility call is noted below and the next pair still gets its turn.
            if (d == nullptr) return false;
            name = d->name != nullptr ? d->name : "";
            compatible =
                qtl__check_dev_compat(location, reinterpret_cast<qde_device *>(d.get()), err);
        }
        if (compatible) continue;
        // *err tells the two meanings of 0 apart. A pair that couldn't be verified still counts as
        // a conflict, and because *err is cleared for each pair, its code is kept in failed, where
        // the last failure wins.
        if (*err != 0) {
            failed = *err;
            qtl__print_err(*err, "Error: couldn't verify schedule restriction conflicts\n");
        } else {
            qtl__print_err(
                0, "Error: %s change conflicts with device restriction \"%s\" in schedule %s.\n",
                label, name.c_str(), s->header.name != nullptr ? s->header.name : "");
        }
        *conflict = true;
    }
    *err = failed;
    return true;
}

} // namespace

// Follows the family to its rotation policy and takes the location of the policy's first rule. A
// family without a policy, or a policy without rules, is a success with the nil location; 0 means
// a lookup failed.
int qtl__get_location(const char *media_family, uu_uuid *location, int *err)
{
    *err = 0;
    *location = uu__nil;
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, media_family != nullptr ? media_family : "", &o, err))
        return 0;
    Object family(o);
    // This reference points into the object that family owns, so family has to outlive the fetch
    // of the policy.
    const uu_uuid &rotation = reinterpret_cast<const qmf_family *>(o)->rotation;
    if (is_nil(&rotation)) return 1;
    Object policy = fetch(QOB_TYPE_ROTATION, rotation, err);
    if (policy == nullptr) return 0;
    const qrp_rule *first = reinterpret_cast<const qrp_policy *>(policy.get())->rules;
    if (first != nullptr) *location = first->location;
    return 1;
}

int qtl__check_dev_compat(const uu_uuid *location, const qde_device *device, int *err)
{
    *err = 0;
    // The nil location restricts nothing, so any device fits and device isn't read.
    if (is_nil(location)) return 1;
    Object o = fetch(QOB_TYPE_LOCATION, *location, err);
    if (o == nullptr) return 0;
    const auto *l = reinterpret_cast<const qlo_location *>(o.get());
    // A drive inside a library stands where the library stands. For drive D in library L, a
    // location holding L matches, while one holding D doesn't.
    const uu_uuid &stands = is_nil(&device->library) ? device->header.uuid : device->library;
    return uu__compare(&l->device, &stands) == 0 ? 1 : 0;
}

// A host without a device fits as soon as one of its tape drives stands at the location; a host
// with no tape drives doesn't fit.
int qtl__check_restrict_compat(const uu_uuid *location, const uu_uuid *host, const uu_uuid *device,
                               int *err)
{
    *err = 0;
    if (is_nil(location)) return 1;
    if (is_nil(device) && !is_nil(host)) {
        const std::string selection = "type tape attach.host " + text_of(*host);
        qob_object_list *l = nullptr;
        if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &l, err)) return 0;
        List list(l);
        for (int i = 0; list != nullptr && i < list->count; ++i) {
            Object d = fetch(QOB_TYPE_DEVICE, list->entries[i].uuid, err);
            if (d == nullptr) return 0;
            if (qtl__check_dev_compat(location, reinterpret_cast<qde_device *>(d.get()), err))
                return 1;
            // Without this test a failed check would pass for a drive that merely stands
            // elsewhere.
            if (*err != 0) return 0;
        }
        return 0;
    }
    Object d = fetch(QOB_TYPE_DEVICE, device != nullptr ? *device : uu__nil, err);
    if (d == nullptr) return 0;
    return qtl__check_dev_compat(location, reinterpret_cast<qde_device *>(d.get()), err);
}

// Returns 1 when nothing conflicts. The walk goes on after a conflict, so the user sees each
// clashing restriction in one run.
int qtl__check_sked_conflict(const uu_uuid *rotation_policy, const uu_uuid *location,
                             const char *media_family, int *err)
{
    *err = 0;
    // The strings and vectors may throw; the handler turns an exception into an error code, so
    // none reaches the caller.
    try {
        std::vector<std::string> names;
        const char *label = "";
        if (!family_names(rotation_policy, media_family, names, &label, err)) return 0;
        // With no family names, no trigger can match, so the schedules aren't even enumerated.
        if (names.empty()) return 1;
        qob_object_list *l = nullptr;
        if (!qob__enum(QOB_TYPE_SCHEDULE, nullptr, 0, &l, err)) {
            qtl__print_err(*err, "Error: can't enumerate schedules\n");
            return 0;
        }
        List schedules(l);
        bool conflict = false;
        for (int i = 0; schedules != nullptr && i < schedules->count; ++i) {
            Object o = fetch(QOB_TYPE_SCHEDULE, schedules->entries[i].uuid, err);
            if (o == nullptr) return 0;
            const auto *s = reinterpret_cast<const qsk_schedule *>(o.get());
            // Only a backup schedule's restrictions name devices.
            if (s->type != QSK_TYPE_BACKUP || !names_a_family(s, names)) continue;
            // check_restrictions ends by writing its own code, 0 included. Given err directly, a
            // later schedule without failures would wipe out an earlier one's code.
            int failed = 0;
            if (!check_restrictions(s, location, label, &conflict, &failed)) {
                *err = failed;
                return 0;
            }
            if (failed != 0) *err = failed;
        }
        return conflict ? 0 : 1;
    } catch (...) {
        *err = QTL_ERR_NO_DEVLIST_MEMORY;
        return 0;
    }
}
