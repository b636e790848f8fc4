/* Duplication bookkeeping: the copies of a volume, when a volume is due
 * for duplication, whether its duplication is done, and which host runs a
 * duplication at a location. */
#include "core/tools/tools_duplication.h"

#include "core/internal/wall_clock.h"
#include "core/media/internal/tools_volume_internal.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools_vaulting.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

#include <cstring>
#include <vector>

namespace
{

using kd::fail;
using namespace kd::qtl;

constexpr int kLevel = 7;

// Clears the whole record first, so bytes that a shorter read does not fill stay zero; the length
// read is not passed on to the caller.
int read_volume(qdb_rhandle *h, int32_t oid, unsigned char *r, int *err)
{
    std::memset(r, 0, QDB_VOLUME_LEN);
    int len = 0;
    return qdb__read_object(h, QDB_VOLUME, oid, r, QDB_VOLUME_LEN, &len, err);
}

// A list of copies built at its tail, freed unless handed over.
struct Copies {
    // tail holds the address of the link that the next node goes into: head at first, then the
    // next field of the last node. This keeps insertion order without walking the list. Because
    // tail can point into the object itself, copying is deleted.
    qtl_dup_volume *head = nullptr, **tail = &head;
    Copies() = default;
    Copies(const Copies &) = delete;
    Copies &operator=(const Copies &) = delete;
    ~Copies() { qtl__free_duplicates(&head); }
    int add(const unsigned char *r, int *err)
    {
        auto *v =
            static_cast<qtl_dup_volume *>(mm__malloc(QTL_DUP_VOLUME_TAG, sizeof(qtl_dup_volume)));
        if (v == nullptr) return fail(err, QDB_ERR_NO_MEMORY);
        v->next = nullptr;
        // The record is copied into the node, so callers may pass a local buffer that they reuse
        // or drop.
        std::memcpy(v->record, r, QDB_VOLUME_LEN);
        *tail = v;
        tail = &v->next;
        return 1;
    }
    // Clearing head keeps the destructor from freeing the list just handed over. tail is not
    // reset, so this has to be the last use of the object.
    qtl_dup_volume *release()
    {
        qtl_dup_volume *l = head;
        head = nullptr;
        return l;
    }
};

// An absent tag and a zero create time act as wildcards. A key with tag "A1" and time 0 matches
// any record with that tag; with time 500 the record's create time must be 500 as well.
bool key_matches(const unsigned char *r, const qtl_volume_key &key)
{
    if (key.volume_tag != nullptr && key.volume_tag[0] != '\0' &&
        text_at(r, QDB_VOL_VOLUME_TAG) != key.volume_tag)
        return false;
    return key.vs_create_time == 0 || word(r, QDB_VOL_VS_CREATE_TIME) == key.vs_create_time;
}

// The volume of key into r: 1 found, 0 with *err 0 when no volume of the
// volume id matches, 0 with *err on a failure.
int find_volume(qdb_rhandle *h, const qtl_volume_key &key, unsigned char *r, int *err)
{
    // An oid settles the lookup alone: the volume id, tag and create time of the key are not
    // compared.
    if (key.oid != 0) {
        if (read_volume(h, key.oid, r, err)) return 1;
        tio__printf(kLevel, "Error: cannot read oid %d volume record\n", int(key.oid));
        return 0;
    }
    bool found = false;
    if (!each_volume(
            h, QDB_ITEM_VOLUME_ID, text_item(key.volume_id), 0,
            [&](int32_t oid) {
                // An unreadable record is logged and passed over, with its error kept in a local,
                // so one bad candidate does not end the search for a match.
                int e = 0;
                if (!read_volume(h, oid, r, &e)) {
                    tio__printf(kLevel, "Error: cannot read oid %d volume record\n", int(oid));
                    return true;
                }
                found = key_matches(r, key);
                // The callback returns true to go on and false to stop. Stopping at the first
                // match matters because r is the output buffer, and another read would overwrite
                // the match.
                return !found;
            },
            err))
        return 0;
    *err = 0;
    return found ? 1 : 0;
}

// The time of a duplication trigger event of volume r (0 none).
int dup_event_time(const unsigned char *r, int event, int32_t *when, int *err)
{
    *when = 0;
    switch (event) {
    case QDP_EVENT_FIRSTWRITE:
        *when = word(r, kIntroAt);
        return 1;
    case QDP_EVENT_LASTWRITE:
        *when = word(r, kLastWriteAt);
        return 1;
    case QDP_EVENT_WINDOWCLOSED:
        *when = word(r, QDB_VOL_VS_CLOSE_TIME);
        return 1;
    case QDP_EVENT_NONWRITABLE:
        return rotation_event_time(r, QRP_EVENT_NONWRITABLE, when, err);
    case QDP_EVENT_FIRSTMOVE:
        qtl__vol_time_to_move(r, when, nullptr, err);
        return 1;
    // An unknown event succeeds with *when still 0, which the caller takes as no event time, so
    // the volume is not due.
    default:
        return 1;
    }
}

} // namespace

// Takes nodes off the front, moving *list on before each free, so the pointer ends up null and a
// second call does nothing. The tag has to be the one Copies::add allocates with.
void qtl__free_duplicates(qtl_dup_volume **list)
{
    if (list == nullptr) return;
    while (qtl_dup_volume *v = *list) {
        *list = v->next;
        mm__free(QTL_DUP_VOLUME_TAG, v);
    }
}

int qtl__get_duplicates(const qtl_volume_key *key, qtl_dup_volume **list, int include_obsolete,
                        int *err)
{
    *err = 0;
    *list = nullptr;
    if (key == nullptr ||
        (key->oid == 0 && (key->volume_id == nullptr || key->volume_id[0] == '\0'))) {
        tio__printf(kLevel, "Error: oid or vid must be specified\n");
        return fail(err, QDB_ERR_NOT_FOUND);
    }
    Catalog catalog;
    if (!catalog.open(err)) {
        tio__printf(kLevel, "Error: cannot connect to volume database - %s\n", er__get_error(*err));
        return 0;
    }
    unsigned char r[QDB_VOLUME_LEN];
    // find_volume returns 0 both for no match and for a failure; only *err tells them apart. No
    // match becomes success with the list still null.
    if (!find_volume(catalog.h, *key, r, err)) return *err == 0 ? 1 : 0;
    Copies copies;
    // Copies are found through the original they name. If volume 12 names 10, the search for 10
    // yields 12 and its siblings; volume 10 is among them only if its own record names 10 too.
    const int32_t original = word(r, kOrigVolumeAt);
    if (original == 0) {
        // Changes only the local record that goes into the list; the catalog is not updated.
        put_word(r, kOrigVolumeAt, word(r, QDB_VOL_OID));
        if (!copies.add(r, err)) return 0;
        *list = copies.release();
        return 1;
    }
    bool failed = false;
    if (!each_volume(
            catalog.h, QDB_ITEM_ORIG_VOLUME, word_item(original), 0,
            [&](int32_t oid) {
                unsigned char c[QDB_VOLUME_LEN];
                if (!read_volume(catalog.h, oid, c, err)) {
                    tio__printf(kLevel, "Error: Could not read volume oid %d\n", int(oid));
                    // Sets failed and returns false in one step, which stops the search. The flag
                    // is tested after each_volume, since a stop asked for by the callback is not
                    // reported as a search failure. Copies gathered so far are freed by the
                    // destructor.
                    return !(failed = true);
                }
                // This filter applies to the volume asked for as well, so a flagged volume can be
                // absent from its own list.
                if ((flags(c) & QDB__DUPKDT_VF) != 0 && !include_obsolete) return true;
                return !(failed = !copies.add(c, err));
            },
            err) ||
        failed)
        return 0;
    *err = 0;
    *list = copies.release();
    return 1;
}

// A 0 result covers not due, no event time and failure alike; *err separates the last.
int qtl__vol_time_to_duplicate(const void *volume, const qdp_policy *policy, int32_t *due, int *err)
{
    *err = 0;
    *due = 0;
    const auto *r = static_cast<const unsigned char *>(volume);
    int32_t when = 0;
    if (!dup_event_time(r, int(policy->trigger_event), &when, err) || when < 1) return 0;
    int at = when;
    ti__adjust_time(when, TI_ADD, int(policy->delay_unit), int(policy->delay_count), &at);
    *due = at;
    // The comparison is strict: with an event at 1000 and a delay of 600 seconds, *due is 1600 and
    // the volume first counts as due at 1601.
    return at < kd::wall_now() ? 1 : 0;
}

int qtl__check_duplication_done(const void *volume)
{
    const auto *r = static_cast<const unsigned char *>(volume);
    // No policy counts as done here, whereas qtl__set_dupdone leaves *done 0 for such a volume.
    return (flags(r) & QDB__DUPDONE_VF) != 0 || is_nil(uuid_at(r, kDupPolicyAt));
}

int qtl__set_dupdone(int32_t oid, int *done, int *err)
{
    *err = 0;
    *done = 0;
    Catalog catalog;
    if (!catalog.open(err)) {
        tio__printf(kLevel, "Error: cannot connect to volume database - %s\n", er__get_error(*err));
        return 0;
    }
    unsigned char r[QDB_VOLUME_LEN];
    if (!read_volume(catalog.h, oid, r, err)) {
        tio__printf(kLevel, "Error:  can't read volume record for volume oid %d - %s \n", int(oid),
                    er__get_error(*err));
        return 0;
    }
    if ((flags(r) & QDB__DUPDONE_VF) != 0) return *done = 1, 1;
    const uu_uuid policy_uuid = uuid_at(r, kDupPolicyAt);
    if (is_nil(policy_uuid)) {
        tio__printf(6, "Warning: no duplication policy associated with volume\n");
        return 1;
    }
    Object o = fetch(QOB_TYPE_DUPLICATION, policy_uuid, err);
    if (o == nullptr) {
        tio__printf(kLevel, "Warning: can not read duplication policy\n");
        return 0;
    }
    // The fetched copy's counts are counted down as copies are found.
    auto *policy = reinterpret_cast<qdp_policy *>(o.get());
    const int32_t self = word(r, QDB_VOL_OID);
    // A volume that was never copied names no original; its copies name it.
    const int32_t original = word(r, kOrigVolumeAt) != 0 ? word(r, kOrigVolumeAt) : self;
    bool stopped = false;
    if (!each_volume(
            catalog.h, QDB_ITEM_ORIG_VOLUME, word_item(original), 0,
            [&](int32_t copy_oid) {
                // The search can return the volume itself, when it is a copy or names itself as
                // original, and it must not count towards its own rules.
                if (copy_oid == self) return true;
                unsigned char c[QDB_VOLUME_LEN];
                if (!read_volume(catalog.h, copy_oid, c, err)) {
                    tio__printf(kLevel, "Error: Could not read volume oid %d\n", int(copy_oid));
                    return !(stopped = true);
                }
                if ((flags(c) & QDB__DUPKDT_VF) != 0) return true;
                std::string name = text_at(c, QDB_VOL_MEDIA_FAMILY, 25);
                qob_object *f = nullptr;
                if (!qob__fetch_by_name(QOB_TYPE_FAMILY, name.c_str(), &f, err)) {
                    tio__printf(kLevel, "Error: could not read media family %s\n", name.c_str());
                    return !(stopped = true);
                }
                // The uuid is copied out before the family object is freed, as the rules are
                // compared with it afterwards.
                const uu_uuid family = f->uuid;
                qob__free(f);
                for (qdp_rule *rule = policy->rules; rule != nullptr; rule = rule->next)
                    if (same(rule->family, family)) {
                        // Each copy counts for the first rule of its family only, and the count
                        // stops at zero. With rules A 2 and B 1, three copies in A leave A 0 and B
                        // 1, so the surplus does not stand in for B.
                        if (rule->duplicates > 0) --rule->duplicates;
                        break;
                    }
                return true;
            },
            err) ||
        stopped)
        return 0;
    *err = 0;
    // A count still above zero means copies are missing: that is success with *done 0, and the
    // flags stay untouched.
    for (const qdp_rule *rule = policy->rules; rule != nullptr; rule = rule->next)
        if (rule->duplicates > 0) return 1;
    // The update replaces the whole flags word, so the bits read earlier are kept by the OR.
    qdb_item_value v = word_item(int32_t(flags(r) | QDB__DUPDONE_VF));
    if (!qdb__update_object(catalog.h, QDB_VOLUME, self, QDB_ITEM_FLAGS, &v, 0, err)) {
        tio__printf(kLevel, "Error: can't update \"dupdone\" flag for %s\n",
                    text_at(r, QDB_VOL_VOLUME_ID).c_str());
        return 0;
    }
    *done = 1;
    return 1;
}

int qtl__decide_duplication_run_host(const qlo_location *location, uu_uuid *host, int *err)
{
    *err = 0;
    *host = uu__nil;
    Object d = fetch(QOB_TYPE_DEVICE, location->device, err);
    if (d == nullptr) {
        tio__printf(kLevel, "Error: can't get the device object for location specified - %s\n",
                    er__get_error(*err));
        return 0;
    }
    // Attachment order decides, as the first fitting host wins. The attachments belong to the
    // fetched device, so d has to live until the loop ends.
    for (const qde_attachment *a = reinterpret_cast<const qde_device *>(d.get())->attachments;
         a != nullptr; a = a->next) {
        // A separate error variable keeps a failed host fetch out of *err, which stays 0 because
        // the call still succeeds, possibly with a nil host.
        int e = 0;
        Object server = fetch(QOB_TYPE_HOST, a->host, &e);
        if (server == nullptr) {
            tio__printf(kLevel, "Error: can't get the media server - %s\n", er__get_error(e));
            continue;
        }
        if (reinterpret_cast<const qho_host *>(server.get())->access_mode == QHO_ACCESS_KD) {
            *host = a->host;
            break;
        }
    }
    return 1;
}
