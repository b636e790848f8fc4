// The rule list of a rotation policy: its soundness, the edits chrot makes
// to it, and the volumes and families that hold a policy in place.
#include <cstddef>
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools_vaulting.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_rule_verbs.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Checks and edits the rule chain of a rotation policy and finds out whether families or volumes
// still depend on the policy. The edits work on the policy in memory and keep rules and rules_tail
// in step; cvt__check_rotation_rules tests the resulting order, locations and events separately.
// The two volume checks share walk_volumes, which searches the catalog by policy uuid and passes
// the records to a callback. The functions called from outside return 1 for success and 0 after a
// failure, and none of them stores the policy.
const char *separator()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

// The events a rule for an active location may use. Arrival and expiration are missing because
// cvt__check_rotation_rules reserves them for storage locations.
bool active_event(uint32_t e)
{
    return e == QRP_EVENT_FIRSTWRITE || e == QRP_EVENT_LASTWRITE || e == QRP_EVENT_WINDOWCLOSED ||
           e == QRP_EVENT_NONWRITABLE;
}

// Finds the tail again by walking the chain; an empty chain gets a null tail. Needed after links
// were changed by hand, since the rule kit works on head and tail together.
void set_tail(qrp_policy *p)
{
    p->rules_tail = nullptr;
    for (qrp_rule *r = p->rules; r != nullptr; r = r->next)
        p->rules_tail = r;
}

// Returns a rule the caller owns, or null after the message. The copied next pointer is cleared,
// so the copy never leads into the chain it came from.
qrp_rule *copy_rule(const qrp_rule *from)
{
    auto *r = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
    if (r == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: can't allocate memory for rotation rule\n");
        return nullptr;
    }
    *r = *from;
    r->next = nullptr;
    return r;
}

// The rule kit edits the policy's rules in place, as the chain they form.
static_assert(offsetof(qrp_policy, rules_tail) == offsetof(qrp_policy, rules) + sizeof(qrp_rule *));

// Counts by walking the chain, as no stored count is used here.
int rule_count(const qrp_policy *p)
{
    int n = 0;
    for (const qrp_rule *r = p->rules; r != nullptr; r = r->next)
        ++n;
    return n;
}

// Walks the volumes of the policy; each readable record goes to visit.
// false after a failed search.
template <typename Visit> bool walk_volumes(qdb_rhandle *db, const uu_uuid &policy, Visit visit)
{
    // The catalog keeps uuids in network form.
    qdb_item_value value{};
    uu_uuid net{};
    uu__to_network(&policy, &net);
    std::memcpy(value.bytes, &net, sizeof net);
    int32_t oid = 0;
    int created = 0, err = 0, flags = 0;
    unsigned char rec[QDB_VOLUME_LEN];
    // The first search runs with flags 0 and later ones with QDB_FIND_NEXT, oid being handed back
    // in each time. Setting the flag at the top of the body keeps the walk moving even when a
    // record can't be read.
    while (qdb__find_object(db, QDB_VOLUME, QDB_ITEM_ROT_POLICY, &value, flags, &oid, &created,
                            &err)) {
        flags = QDB_FIND_NEXT;
        int len = 0, rerr = 0;
        if (!qdb__read_object(db, QDB_VOLUME, oid, rec, sizeof rec, &len, &rerr)) {
            cvt__error(rerr, "Error: cannot read oid %d volume record\n", oid);
            continue;
        }
        visit(rec);
    }
    // The search also ends the loop when it has run out of matches, so "not found" is the normal
    // end and any other error is a failed walk.
    if (err != QDB_ERR_NOT_FOUND) {
        cvt__error(err, "Error: cannot locate first/next volume record\n");
        return false;
    }
    return true;
}

// Returns an open connection that the caller must disconnect, or null after the message.
qdb_rhandle *connect_catalog()
{
    qdb_rhandle *db = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err)) {
        cvt__error(err, "Error: cannot connect to database host\n");
        return nullptr;
    }
    return db;
}

} // namespace

extern "C" {

// Walks the chain once and stops at the first fault, so one call gives one message. A location
// with a device is active and one without is storage; the nil location counts as active and may
// stand only first. For example, an active rule with a duration followed by a storage rule on
// arrival without one passes. An empty chain passes too.
int cvt__check_rotation_rules(const qrp_policy *policy)
{
    uu_list *seen = nullptr;
    int index = 0;
    bool ok = true;
    for (const qrp_rule *r = policy->rules; ok && r != nullptr; r = r->next) {
        ++index;
        // Holds for the unrestricted rule; a rule with a location replaces both values below.
        std::string where = "*";
        bool active = true;
        int err = 0;
        if (uu__compare(&r->location, &uu__nil) != 0) {
            qob_object *o = nullptr;
            if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &r->location, &o, &err)) {
                cvt__error(err, "Error: couldn't fetch location object for rotation rule %d\n",
                           index);
                ok = false;
                break;
            }
            where = o->name != nullptr ? o->name : "";
            active = uu__compare(&reinterpret_cast<qlo_location *>(o)->device, &uu__nil) != 0;
            qob__free(o);
            // The list refuses a uuid it already holds, which is how a repeated location shows up.
            // The nil location is not entered, as the position test already limits it to one.
            if (!uu__add_to_uuid_list(&seen, &r->location, UU_NO_DUPLICATES, &err)) {
                if (err == UU_ERR_DUPLICATE)
                    cvt__error(0, "Error: duplicate location %s in rotation policy\n",
                               where.c_str());
                else
                    cvt__error(err, "Error: can't add location to UUID list\n");
                ok = false;
                break;
            }
            // An unrestricted first rule never gets here, so this concerns a named storage
            // location in first place.
            if (index == 1 && !active) {
                cvt__error(0, "Error: first rule in rotation policy must reference an active "
                              "location\n");
                ok = false;
                break;
            }
        } else if (index != 1) {
            cvt__error(0, "Error: only first rotation rule may be unrestricted\n");
            ok = false;
            break;
        }
        // Tested before the event is put into words, so a missing event gets a message of its own.
        if (r->event == QRP_EVENT_NONE) {
            cvt__error(0, "Error: missing event in rotation rule\n");
            ok = false;
            break;
        }
        char word[QRP_EVENT_TEXT_SIZE];
        qrp__encode_event(static_cast<int>(r->event), word);
        if (active && !active_event(r->event)) {
            cvt__error(0, "Error: invalid event \"%s\" for active location %s\n", word,
                       where.c_str());
            ok = false;
        } else if (!active && r->event != QRP_EVENT_ARRIVAL && r->event != QRP_EVENT_EXPIRATION) {
            cvt__error(0, "Error: invalid event \"%s\" for storage location %s\n", word,
                       where.c_str());
            ok = false;
        } else if (r->unit == CVU_UNIT_DISABLED && index == 1) {
            cvt__error(0, "Error: first rotation rule can't be created without a duration\n");
            ok = false;
        } else if (r->unit == CVU_UNIT_DISABLED && r->next != nullptr) {
            cvt__error(0, "Error: only the last rotation rule can be created without a "
                          "duration\n");
            ok = false;
        }
    }
    // Reached on every path, as faults leave the loop by break or by ok and not by return.
    uu__free_uuid_list(&seen);
    return ok ? 1 : 0;
}

// Carries out one kind of edit per call: replacing wins over adding, and adding over removing.
// Position 0 means that none was given. Changed rules go through cvt__change_rotation_rules
// instead.
int cvt__edit_rotation_rules(qrp_policy *p, const cvt_rot_options *o)
{
    const uint32_t pos = o->position_given ? o->position : 0;
    if (o->rule_given) {
        if (pos == 0) {
            // Without a position the whole chain is replaced. The old rules are released before
            // the copy, so a failed copy does not bring them back; the caller must not store the
            // policy after a 0.
            cvt_rule_list old{p->rules, p->rules_tail};
            cvt__free_rule_list(&old);
            cvt_rule_list fresh{};
            const int ok = cvt__copy_rules(o->rules.head, &fresh);
            p->rules = fresh.head;
            p->rules_tail = fresh.tail;
            return ok;
        }
        // Head and tail are the same rule exactly when the list holds one.
        if (o->rules.head != o->rules.tail) {
            cvt__error(0, "Error: only one rule may be specified with --position and --rule\n");
            return 0;
        }
        qrp_rule *at = p->rules;
        // Positions count from 1. For position 2 the loop takes one step and stops at the second
        // rule; running off the end leaves null.
        for (uint32_t i = 1; at != nullptr && i < pos; ++i)
            at = at->next;
        if (at == nullptr) {
            cvt__error(0, "Error: --position value exceeds size of rotation rule list\n");
            return 0;
        }
        // Copying the whole struct also overwrites next, so the link is saved and put back. The
        // node itself stays, which keeps rules_tail valid.
        qrp_rule *next = at->next;
        *at = *o->rules.head;
        at->next = next;
        return 1;
    }
    if (o->add_given) {
        // The kit gets the address of rules and treats it as a chain of head and tail, which is
        // why the two fields must be neighbours.
        if (pos == 0) return cvt__rule_add(&cvt__rotation_rule_kind, &p->rules, o->add.head);
        // One past the end is allowed and appends. With two rules, position 3 is accepted and
        // position 4 refused.
        if (static_cast<int>(pos) > rule_count(p) + 1) {
            cvt__error(0, "Error: --position value exceeds size of rotation rule list\n");
            return 0;
        }
        // Link points at the pointer to be rewritten, so inserting at the head needs no case of
        // its own. For position 1 the loop does not run and before stays null.
        qrp_rule **link = &p->rules;
        qrp_rule *before = nullptr;
        for (uint32_t i = 1; i < pos; ++i) {
            before = *link;
            link = &(*link)->next;
        }
        // A rule without a duration has to stay last, so nothing may be put behind it.
        if (before != nullptr && before->unit == CVU_UNIT_DISABLED) {
            cvt__error(0, "Error: can't insert this rule after a buffer location rule\n");
            return 0;
        }
        qrp_rule *rest = *link;
        // The given rules go in as copies and in their order, leaving the options to release their
        // own list.
        for (const qrp_rule *r = o->add.head; r != nullptr; r = r->next) {
            qrp_rule *c = copy_rule(r);
            if (c == nullptr) {
                *link = rest;
                // The remainder is joined again before leaving, so the chain stays whole. Copies
                // made before the failure remain in it.
                set_tail(p);
                return 0;
            }
            *link = c;
            link = &c->next;
        }
        *link = rest;
        // Needed because an insertion at the end makes the last copy the new tail.
        set_tail(p);
        return 1;
    }
    if (o->rm_given) cvt__rule_remove(&cvt__rotation_rule_kind, &p->rules, o->rm.head);
    return 1;
}

int cvt__change_rotation_rules(qrp_policy *p, const cvt_rot_options *o)
{
    return cvt__rule_change(&cvt__rotation_rule_kind, &p->rules, o->ch.head,
                            "Error: rotation rule to change not found in rotation policy\n");
}

// Tests the edited policy against the volumes that use it. Every volume with a current location
// must still find a rule for it, or the edit is refused.
int cvt__check_rotation_volumes(const qrp_policy *p)
{
    qdb_rhandle *db = connect_catalog();
    if (db == nullptr) return 0;
    bool stranded = false;
    const bool searched = walk_volumes(db, p->header.uuid, [&](const unsigned char *rec) {
        uu_uuid at = kd::qdb::volume_record::uuid_at(rec, kd::qdb::volume_record::kCurrLocAt);
        // A volume without a current location can't be stranded, so it is passed over.
        if (uu__compare(&at, &uu__nil) == 0) return;
        if (qtl__find_rotation_rule(rec, p, &at) == nullptr) stranded = true;
    });
    int err = 0;
    qdb__disconnect_db_host(db, &err);
    // A failed search refuses as well, because volumes it did not reach might be stranded.
    if (!searched || stranded) {
        cvt__error(0, "Error: location(s) removed from rotation policy %s have active volume(s)\n",
                   p->header.name != nullptr ? p->header.name : "");
        return 0;
    }
    return 1;
}

// Returns 1 when no family or volume was found to refer to the policy, and 0 when one does or a
// lookup fails, so 1 means it is not in use. Families are asked first, and the catalog is opened
// only if none refers to it.
int cvt__rot_in_use(const qrp_policy *p)
{
    const char *name = p->header.name != nullptr ? p->header.name : "";
    char u[UU_STRING_SIZE];
    uu__to_string(&p->header.uuid, u);
    const std::string selection = std::string("rotation.uuid ") + u;
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_FAMILY, selection.c_str(), QOB_ENUM_SORT, &list, &err)) {
        cvt__error(err, "Error: can't enumerate media families\n");
        return 0;
    }
    if (list != nullptr && list->count > 0) {
        std::string names;
        for (int i = 0; i < list->count; ++i) {
            if (i > 0) names += ", ";
            names += list->entries[i].name != nullptr ? list->entries[i].name : "";
        }
        qob__free_object_list(list);
        cvt__error(0, "Error: rotation policy %s is referenced by media family(s):%s", name,
                   separator());
        cvt__print("%s\n", names.c_str());
        return 0;
    }
    qob__free_object_list(list);
    qdb_rhandle *db = connect_catalog();
    if (db == nullptr) return 0;
    std::string ids;
    const bool searched = walk_volumes(db, p->header.uuid, [&](const unsigned char *rec) {
        // The id is copied as 32 bytes into a zeroed array of 33, so the last byte ends the string
        // even when the id fills its field.
        char id[33] = "";
        std::memcpy(id, rec + QDB_VOL_VOLUME_ID, 32);
        if (!ids.empty()) ids += ", ";
        ids += id;
    });
    qdb__disconnect_db_host(db, &err);
    if (!searched) return 0;
    if (!ids.empty()) {
        cvt__error(0, "Error: rotation policy %s is referenced by active volume(s):%s", name,
                   separator());
        cvt__print("%s\n", ids.c_str());
        return 0;
    }
    return 1;
}

} // extern "C"
