// The duplication policy commands: make, change, list, rename and remove
// the policies that say when a family's volumes are copied, and onto what.
#include <cstddef>
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_rule_verbs.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// The rights the commands ask of cvt__need_right: listing needs the first, and making, changing,
// renaming and removing need the second.
constexpr int kListConfig = 0;
constexpr int kModConfig = 2;

// Goes between an error's colon and the names that follow it. The GUI gets it all on one line;
// elsewhere the names start a new line, indented seven spaces to sit under the text after "Error:
// ".
const char *separator()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

// A missing name list counts as zero names, so callers need no null test before looping or
// comparing.
int name_count(const cvt_dup_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// Only marks the notification as pending in the session; nothing is sent from here. A dry run
// changes no policy, so it leaves the mark alone.
void notify_scheduler()
{
    if (kd::cvt::session().flags.dryrun) return;
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_CONFIG;
}

// The name is copied into the returned string, because buf ends with this call.
std::string object_name(int type, const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

// The message must hold one %s, which receives the name. On success the caller owns the policy and
// releases it with qob__free on its header; on failure the error has already been printed and the
// result is null.
qdp_policy *fetch_policy(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DUPLICATION, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qdp_policy *>(o);
}

// The rule kit edits the policy's rules in place, as the chain they form.
static_assert(offsetof(qdp_policy, rules_tail) == offsetof(qdp_policy, rules) + sizeof(qdp_rule *));

// The address of p->rules stands for the whole chain, head and tail together, which is why the two
// fields must lie side by side as asserted above.
qdp_rule *cvt__find_dup_rule(qdp_policy *p, const qdp_rule *rule)
{
    return static_cast<qdp_rule *>(cvt__rule_find(&cvt__dup_rule_kind, &p->rules, rule));
}

bool append_copy(qdp_policy *p, const qdp_rule *from)
{
    return cvt__rule_append(&cvt__dup_rule_kind, &p->rules, from) != 0;
}

// Without a comment option the old comments stay. Otherwise they are dropped first, and the new
// list is copied in unless it is a single empty string, which is how the user asks for no comments
// at all.
bool set_comments(qdp_policy *p, const cvt_dup_options &o)
{
    if (!o.comment_given) return true;
    tx__free_text_list(&p->comments);
    const bool clear =
        o.comments != nullptr && o.comments->count == 1 && o.comments->entries[0][0] == '\0';
    int err = 0;
    if (!clear && o.comments != nullptr && !tx__copy_text_list(o.comments, &p->comments, &err)) {
        cvt__error(err, "Error: can't copy text list\n");
        return false;
    }
    return true;
}

// The list is flat, with a host at each even index and its device right after it. In {h1, d1, h2,
// d2} the pair (h2, d2) is found at 2, the index of its host. The result is -1 when the pair is
// absent or the list is null.
int find_pair(const uu_list *l, const uu_uuid *pair)
{
    for (int i = 0; l != nullptr && i + 1 < l->count; i += 2)
        if (uu__compare(&l->uuids[i], &pair[0]) == 0 &&
            uu__compare(&l->uuids[i + 1], &pair[1]) == 0)
            return i;
    return -1;
}

// A new full list, or a request to clear, replaces the restrictions and returns at once, so single
// additions and removals count only when neither was given.
bool cvt__edit_dup_restrictions(qdp_policy *p, const cvt_dup_options &o)
{
    int err = 0;
    if (o.restrict_cleared || o.restricts != nullptr) {
        uu__free_uuid_list(&p->restrictions);
        if (o.restricts != nullptr && !uu__copy_uuid_list(o.restricts, &p->restrictions, &err)) {
            cvt__error(err, "Error: couldn't copy uuid list\n");
            return false;
        }
        return true;
    }
    for (int i = 0; o.add_restricts != nullptr && i + 1 < o.add_restricts->count; i += 2) {
        // A pair already in the policy is skipped, so adding it twice leaves one copy.
        if (find_pair(p->restrictions, &o.add_restricts->uuids[i]) >= 0) continue;
        if (!uu__add_to_uuid_list(&p->restrictions, &o.add_restricts->uuids[i], 0, &err) ||
            !uu__add_to_uuid_list(&p->restrictions, &o.add_restricts->uuids[i + 1], 0, &err)) {
            cvt__error(err, "Error: couldn't add to uuid list\n");
            return false;
        }
    }
    for (int i = 0; o.rm_restricts != nullptr && i + 1 < o.rm_restricts->count; i += 2) {
        const int at = find_pair(p->restrictions, &o.rm_restricts->uuids[i]);
        if (at < 0) continue;
        // The device goes first, because deleting the host would move the device down one place.
        // For a pair at 2, index 3 is deleted and then 2; in the other order, index 3 would by
        // then hold the next pair's host.
        if (!uu__delete_from_uuid_list(&p->restrictions, at + 1, &err) ||
            !uu__delete_from_uuid_list(&p->restrictions, at, &err)) {
            cvt__error(err, "Error: couldn't delete from uuid list\n");
            return false;
        }
    }
    // Removing the last pair leaves an empty list, which is released rather than stored with the
    // policy.
    if (p->restrictions != nullptr && p->restrictions->count == 0)
        uu__free_uuid_list(&p->restrictions);
    return true;
}

bool cvt__change_dup_rule_counts(qdp_policy *p, const cvt_dup_options &o)
{
    return cvt__rule_change(&cvt__dup_rule_kind, &p->rules, o.ch.head,
                            "Error: duplication rule to change not found in duplication "
                            "policy\n") != 0;
}

// The three ways of editing exclude each other, in this order: changing copy counts of existing
// rules, replacing the whole set, then adding and removing single rules. When the first is given,
// the others are ignored.
bool cvt__edit_dup_rules(qdp_policy *p, const cvt_dup_options &o)
{
    if (o.ch_given) return cvt__change_dup_rule_counts(p, o);
    if (o.rule_given) {
        cvt__rule_free(&cvt__dup_rule_kind, &p->rules);
        return cvt__rule_copy(&cvt__dup_rule_kind, o.rules.head, &p->rules) != 0;
    }
    // A rule the policy already has is passed over, not appended again. Removal runs after the
    // additions.
    for (const qdp_rule *r = o.add.head; r != nullptr; r = r->next)
        if (cvt__find_dup_rule(p, r) == nullptr && !append_copy(p, r)) return false;
    cvt__rule_remove(&cvt__dup_rule_kind, &p->rules, o.rm.head);
    return true;
}

// The volumes of the policy, each read record to visit; false after a
// message when the catalog cannot be searched.
template <typename Visit>
bool walk_volumes(const uu_uuid &policy, const char *search_failed, Visit visit)
{
    qdb_rhandle *db = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err)) {
        cvt__error(err, "Error: cannot connect to database host\n");
        return false;
    }
    // The catalog keeps uuids in network form.
    qdb_item_value value{};
    uu_uuid net{};
    uu__to_network(&policy, &net);
    std::memcpy(value.bytes, &net, sizeof net);
    int32_t oid = 0;
    int created = 0, flags = 0;
    unsigned char rec[QDB_VOLUME_LEN];
    // The first call starts the search with flags at 0; later ones continue it with QDB_FIND_NEXT,
    // so oid and the search value must stay untouched between calls.
    while (qdb__find_object(db, QDB_VOLUME, QDB_ITEM_DUP_POLICY, &value, flags, &oid, &created,
                            &err)) {
        flags = QDB_FIND_NEXT;
        // The read has its own error variable, because err must still hold the result of the
        // search when the loop ends.
        int len = 0, rerr = 0;
        if (!qdb__read_object(db, QDB_VOLUME, oid, rec, sizeof rec, &len, &rerr)) {
            cvt__error(rerr, "Error: cannot read oid %d volume record\n", oid);
            continue;
        }
        uint32_t vflags = 0;
        // The flags are copied out of the record because a byte buffer gives no promise of
        // alignment for a 32-bit read.
        std::memcpy(&vflags, rec + QDB_VOL_FLAGS, sizeof vflags);
        visit(rec, vflags);
    }
    // The loop ends only when a search call fails, so running out of volumes also arrives as an
    // error: QDB_ERR_NOT_FOUND is the normal end and any other code is a failed search. This is
    // settled before the disconnect, which writes to err too.
    const bool ok = err == QDB_ERR_NOT_FOUND;
    if (!ok) cvt__error(err, "%s", search_failed);
    qdb__disconnect_db_host(db, &err);
    return ok;
}

// Edits a fetched copy of the policy in memory and stores it with one update at the end. Once a
// step fails, ok keeps the later checks and the update from running, so the stored policy is not
// changed, and the copy is freed in either case.
bool change_one(const char *name, const cvt_dup_options &o)
{
    qdp_policy *p = fetch_policy(name, "Error: can't fetch duplication policy %s\n");
    if (p == nullptr) return false;
    bool ok = set_comments(p, o);
    if (o.trigger_given) {
        p->trigger_event = static_cast<uint32_t>(o.trigger.event);
        p->delay_count = static_cast<uint32_t>(o.trigger.count);
        p->delay_unit = static_cast<uint32_t>(o.trigger.unit);
    }
    if (ok) ok = cvt__edit_dup_restrictions(p, o);
    // Changes to migration or to the set of rules are refused while volumes are still being
    // duplicated under the policy. New comments, triggers, restrictions or copy counts alone do
    // not need this search of the catalog.
    if (ok && (o.migrate_yes || o.migrate_no || o.rule_given || o.add_given || o.rm_given))
        ok = cvt__dup_has_active_volumes(p) != 0;
    if (o.migrate_yes) p->flags |= QDP_FLAG_MIGRATE;
    // If both migrate options are given, this one wins because it runs last. The cast is needed
    // since ~ widens the flag to int.
    if (o.migrate_no) p->flags &= static_cast<uint8_t>(~QDP_FLAG_MIGRATE);
    if (ok) ok = cvt__edit_dup_rules(p, o);
    // Checked after all the edits, since the rules depend on the other settings: turning migration
    // on for a policy whose only rule makes 2 duplicates fails here, though the rule itself was
    // not touched.
    if (ok) ok = cvt__check_dup_rules(p) != 0;
    int err = 0;
    if (ok && !cvt__exec_object(&p->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        ok = false;
    }
    qob__free(&p->header);
    return ok;
}

// Three forms: the name alone when short is asked for, even if long is too; name and first comment
// line by default; and every field for long.
void print_policy(const qdp_policy *p, const cvt_dup_options &o)
{
    const char *name = p->header.name != nullptr ? p->header.name : "";
    const tx_text_list *c = p->comments;
    if (o.short_count > 0) {
        cvt__print("%s\n", name);
        return;
    }
    if (o.long_count == 0) {
        cvt__print("%-16s %s\n", name, c != nullptr && c->count > 0 ? c->entries[0] : "");
        return;
    }
    cvt__print("%s:\n", name);
    const bool gui = kd::cvt::session().gui;
    // On a terminal only the first comment line carries the label and the rest line up beneath it.
    // The GUI gets the label on every line.
    for (int i = 0; c != nullptr && i < c->count; ++i)
        cvt__print("    %-24s%s\n", i == 0 || gui ? "Comment:" : "", c->entries[i]);
    cvt__print("    %-24s%s\n", "Migrate:", (p->flags & QDP_FLAG_MIGRATE) ? "yes" : "no");
    char event[QDP_EVENT_TEXT_SIZE], span[CVU_TIMEUNITS_TEXT_MAX];
    cvt__print("    %-24s%s : %s\n",
               "Trigger:", qdp__encode_event(static_cast<int>(p->trigger_event), event),
               cvu__timeunits_to_text(static_cast<int>(p->delay_count),
                                      static_cast<int>(p->delay_unit), span));
    char label[32];
    for (int i = 0; p->restrictions != nullptr && i + 1 < p->restrictions->count; i += 2) {
        // The index steps over pairs, so i = 0 prints as restriction 1 and i = 2 as restriction 2.
        std::snprintf(label, sizeof label, "Restriction %d:", i / 2 + 1);
        const uu_uuid &host = p->restrictions->uuids[i];
        const uu_uuid &device = p->restrictions->uuids[i + 1];
        // A nil uuid means that half was not given, so the text is "device", "@host" or
        // "device@host".
        std::string text = uu__compare(&device, &uu__nil) != 0
                               ? object_name(QOB_TYPE_DEVICE, device)
                               : std::string();
        if (uu__compare(&host, &uu__nil) != 0) text += "@" + object_name(QOB_TYPE_HOST, host);
        cvt__print("    %-24s%s\n", label, text.c_str());
    }
    int n = 0;
    for (const qdp_rule *r = p->rules; r != nullptr; r = r->next) {
        std::snprintf(label, sizeof label, "Rule %d:", ++n);
        cvt__print("    %-24s%s : %d\n", label, object_name(QOB_TYPE_FAMILY, r->family).c_str(),
                   static_cast<int>(r->duplicates));
    }
    char u[UU_STRING_SIZE];
    uu__to_string(&p->header.uuid, u);
    cvt__print("    UUID:                   %s\n", u);
}

// Called by the verb kit through kObjectKind; passes the outcome on unchanged and marks the
// scheduler for notification only on success.
int finish(int ok, void *)
{
    if (ok) notify_scheduler();
    return ok;
}

// Despite its name, cvt__dup_in_use returns 1 when the policy is free to go, which is the sense a
// may_remove hook needs, so the value is passed straight through.
int check_in_use(const qob_object *object, const char *, void *)
{
    return cvt__dup_in_use(reinterpret_cast<const qdp_policy *>(object));
}

// The context is the option block that cvt__lsdup hands to cvt__verb_list; print_policy takes the
// short or long form from it.
int list_policy(const char *name, void *ctx)
{
    qdp_policy *p = fetch_policy(name, "Error: can't read duplication policy object %s\n");
    if (p == nullptr) return 0;
    print_policy(p, *static_cast<const cvt_dup_options *>(ctx));
    qob__free(&p->header);
    return 1;
}

// Describes the policies to the shared list, remove and rename verbs. Only removal has a check of
// its own; a null hook means this kind supplies nothing for that step.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_DUPLICATION,
    .noun = "duplication policy",
    .odd_noun = "duplication policy",
    .odd_style = CVT_VERB_ODD_SEPARATED_BARE,
    .flags = CVT_VERB_CHECK_TO_ACT,
    .plural = "duplication policies",
    .enum_flags = QOB_ENUM_SORT,
    .rename = {"Error: at least one duplication policy name is required\n",
               "Error: ", "duplication", "duplications"},
    .remove = {"Error: at least one duplication policy name is required.\n",
               "Error: ", "duplication policy", "duplication policies"},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = nullptr,
    .may_remove = check_in_use,
    .removed = nullptr,
    .list_one = list_policy,
    .finish = finish,
};

} // namespace

extern "C" {

// Tests the policy as it stands in memory, before it is created or updated, and returns 1 if it
// may be stored. It stops at the first problem, after printing a message for it.
int cvt__check_dup_rules(const qdp_policy *p)
{
    const bool migrate = (p->flags & QDP_FLAG_MIGRATE) != 0;
    // managed is -1 until the first family has been read, then 0 or 1 for the kind that all the
    // others must share.
    int index = 0, managed = -1;
    for (const qdp_rule *r = p->rules; r != nullptr; r = r->next) {
        ++index;
        if (r->duplicates == 0) {
            cvt__error(0, "Error: rule %d, number of duplicates must be greater than 0\n", index);
            return 0;
        }
        if (migrate && r->duplicates > 1) {
            cvt__error(0, "Error: migration rule can specify at most 1 duplicate\n");
            return 0;
        }
        // A migrating policy may have one rule making one duplicate. The second rule, at index 2,
        // is refused whatever its count.
        if (migrate && index > 1) {
            cvt__error(0, "Error: migration policy can contain at most 1 rule\n");
            return 0;
        }
        const std::string family = object_name(QOB_TYPE_FAMILY, r->family);
        qob_object *f = nullptr;
        int err = 0;
        if (!qob__fetch_by_uuid(QOB_TYPE_FAMILY, &r->family, &f, &err)) {
            cvt__error(err, "Error: trouble reading media family %s\n", family.c_str());
            return 0;
        }
        // Reduces the family's retention to whether it has a time unit. A policy may not mix the
        // two kinds: a first family with a unit sets managed to 1, and a second without one gives
        // 0 and is rejected as conflicting.
        const int timed = reinterpret_cast<qmf_family *>(f)->retain_unit != 0 ? 1 : 0;
        qob__free(f);
        if (managed >= 0 && managed != timed) {
            cvt__error(0, "Error: conflicting media families\n");
            return 0;
        }
        // Must be set before the continue below, or families of a policy without restrictions
        // would never be compared with each other.
        managed = timed;
        if (p->restrictions == nullptr || p->restrictions->count == 0) continue;
        uu_uuid origin = uu__nil;
        if (!qtl__get_location(family.c_str(), &origin, &err)) {
            cvt__error(err, "Error: couldn't get location from media family %s\n", family.c_str());
            return 0;
        }
        // A family with no location of its own cannot clash with a device restriction, so its
        // pairs are not checked.
        if (uu__compare(&origin, &uu__nil) == 0) continue;
        for (int i = 0; i + 1 < p->restrictions->count; i += 2) {
            const uu_uuid &host = p->restrictions->uuids[i];
            const uu_uuid &device = p->restrictions->uuids[i + 1];
            // Cleared for each pair, because afterwards a nonzero err tells a check that could not
            // be made from one that found the pair incompatible, and the two get different
            // messages.
            err = 0;
            if (qtl__check_restrict_compat(&origin, &host, &device, &err)) continue;
            const bool has_host = uu__compare(&host, &uu__nil) != 0;
            const std::string dev =
                uu__compare(&device, &uu__nil) != 0 ? object_name(QOB_TYPE_DEVICE, device) : "";
            const std::string hst = has_host ? object_name(QOB_TYPE_HOST, host) : "";
            if (err != 0)
                cvt__error(err,
                           "Error: couldn't verify device and media family compatibility for "
                           "device \"%s%s%s\"\n",
                           dev.c_str(), has_host ? "@" : "", hst.c_str());
            else
                cvt__error(0,
                           "Error: device restriction \"%s%s%s\" conflicts with media family "
                           "restriction \"%s\".\n",
                           dev.c_str(), has_host ? "@" : "", hst.c_str(), family.c_str());
            return 0;
        }
    }
    return 1;
}

// Returns 1 when no volume is active, so a nonzero result means go ahead. Zero covers both an
// active volume and a search that failed; either way the message is already printed and the caller
// must not proceed.
int cvt__dup_has_active_volumes(const qdp_policy *p)
{
    bool active = false;
    if (!walk_volumes(p->header.uuid, "Error: cannot locate first/next volume record\n",
                      [&](const unsigned char *, uint32_t flags) {
                          // Active means duplication has begun but not finished. A volume with
                          // neither flag, or with QDB__DUPDONE_VF set, does not count.
                          if ((flags & QDB__DUPPRO_VF) && !(flags & QDB__DUPDONE_VF)) active = true;
                      }))
        return 0;
    if (active) {
        cvt__error(0, "Error: duplication policy %s has active volume(s)\n",
                   p->header.name != nullptr ? p->header.name : "");
        return 0;
    }
    return 1;
}

// Returns 1 when nothing refers to the policy, and 0 when something does or when that cannot be
// found out. Media families are looked at first, and volumes only if no family names the policy.
int cvt__dup_in_use(const qdp_policy *p)
{
    const char *name = p->header.name != nullptr ? p->header.name : "";
    char u[UU_STRING_SIZE];
    uu__to_string(&p->header.uuid, u);
    // Families hold the policy's uuid, so the selection compares that field with the uuid in text
    // form and works whatever the policy is called.
    const std::string selection = std::string("duplication.uuid ") + u;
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
        // The names have been copied into the string by now, so the list can go before the message
        // is printed.
        qob__free_object_list(list);
        cvt__error(0, "Error: duplication policy %s is referenced by media family(s):%s", name,
                   separator());
        cvt__print("%s\n", names.c_str());
        return 0;
    }
    qob__free_object_list(list);
    std::string ids;
    if (!walk_volumes(p->header.uuid, "Error: cannot find volumes referring this policy\n",
                      [&](const unsigned char *rec, uint32_t flags) {
                          // Wider than the test in cvt__dup_has_active_volumes: any volume whose
                          // duplication is not done counts here, even one where it has not
                          // started, because it still needs the policy.
                          if (flags & QDB__DUPDONE_VF) return;
                          // The id field is 32 bytes and need not end in a zero when full. The
                          // buffer has one byte more and starts zeroed, so the copy is terminated
                          // in any case.
                          char id[33] = "";
                          std::memcpy(id, rec + QDB_VOL_VOLUME_ID, 32);
                          if (!ids.empty()) ids += ", ";
                          ids += id;
                      }))
        return 0;
    if (!ids.empty()) {
        cvt__error(0, "Error: duplication policy %s is referenced by active volume(s):%s", name,
                   separator());
        cvt__print("%s\n", ids.c_str());
        return 0;
    }
    return 1;
}

// Takes exactly one name, a trigger and at least one rule; the chain of tests reports only the
// first of these that is missing. The policy is then built in memory, checked and created in one
// step, and freed whether or not that worked.
int cvt__mkdup(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_dup_options o{};
    if (!cvt__parse_dup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkdup_options, &o))
        return 1;
    bool ok = false;
    if (name_count(o) == 0)
        cvt__error(0, "Error: at least one duplication policy name is required\n");
    else if (name_count(o) > 1)
        cvt__error(0, "Error: only one duplication policy name can be specified\n");
    else if (!o.trigger_given)
        cvt__error(0, "Error: --trigger must be specified\n");
    else if (!o.rule_given)
        cvt__error(0, "Error: at least one rule must be specified\n");
    else {
        const char *name = o.names->entries[0];
        auto *p = reinterpret_cast<qdp_policy *>(cvt__make_shell(QOB_TYPE_DUPLICATION, name));
        ok = set_comments(p, o);
        if (o.migrate_yes) p->flags |= QDP_FLAG_MIGRATE;
        p->trigger_event = static_cast<uint32_t>(o.trigger.event);
        p->delay_count = static_cast<uint32_t>(o.trigger.count);
        p->delay_unit = static_cast<uint32_t>(o.trigger.unit);
        int err = 0;
        if (ok && o.restricts != nullptr &&
            !uu__copy_uuid_list(o.restricts, &p->restrictions, &err)) {
            cvt__error(err, "Error: couldn't copy restriction uuids\n");
            ok = false;
        }
        // Each step runs only while ok holds, so after a failed copy neither the check nor the
        // create is reached.
        for (const qdp_rule *r = o.rules.head; ok && r != nullptr; r = r->next)
            ok = append_copy(p, r);
        if (ok) ok = cvt__check_dup_rules(p) != 0;
        if (ok && !cvt__exec_object(&p->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
            cvt__error(err, "Error: couldn't make duplication policy %s\n", name);
            ok = false;
        }
        qob__free(&p->header);
    }
    if (ok) notify_scheduler();
    cvt__free_dup_options(&o);
    return ok ? 0 : 1;
}

// Applies the same options to every named policy. One that fails does not stop the rest, but the
// command then returns 1.
int cvt__chdup(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_dup_options o{};
    if (!cvt__parse_dup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chdup_options, &o))
        return 1;
    int status = 0;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one duplication policy name is required\n");
        status = 1;
    }
    for (int i = 0; i < name_count(o); ++i)
        if (!change_one(o.names->entries[i], o)) status = 1;
    if (status == 0) notify_scheduler();
    cvt__free_dup_options(&o);
    return status;
}

// The options go along as the context that list_policy reads, so they may be freed only after the
// verb has returned.
int cvt__lsdup(int argc, char **argv)
{
    if (!cvt__need_right(kListConfig)) return 1;
    cvt_dup_options o{};
    if (!cvt__parse_dup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsdup_options, &o))
        return 1;
    int err = 0;
    const int ok = cvt__verb_list(&kObjectKind, o.names, &o, &err);
    cvt__free_dup_options(&o);
    return ok ? 0 : 1;
}
// The kit asks check_in_use about a policy before removing it, and the scheduler is marked through
// finish, so neither is done here.
int cvt__rmdup(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_dup_options o{};
    if (!cvt__parse_dup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmdup_options, &o))
        return 1;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_dup_options(&o);
    return ok ? 0 : 1;
}
// Uses the option table of cvt__rmdup, as both commands take names and the no_query switch. How
// the names are paired is left to the verb kit.
int cvt__rendup(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_dup_options o{};
    if (!cvt__parse_dup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmdup_options, &o))
        return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_dup_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
