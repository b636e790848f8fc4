// The schedule commands that store: make, change, rename and remove the
// schedules the scheduler reads to make backup, duplication and vaulting
// jobs; the checks a schedule passes before it is stored.
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/schedule_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Turns parsed command options into stored schedules. Making and changing both edit a qsk_schedule
// in memory, pass it through cvt__check_sched and only then hand it to cvt__exec_object, so a
// refused schedule never reaches the store from here. Change works in two rounds: it fetches and
// vets each named schedule, then edits and updates them one by one. Rename and remove run through
// the shared verb routines, with kObjectKind supplying the checks for reserved names. Success ends
// in a flag on the session that asks for the scheduler to be told.
constexpr char kCatalogSchedule[] = "KDN-CATALOG-SCHED";

int name_count(const cvt_sched_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// Sends nothing itself: it sets a bit in the session's pending notices, so several calls in one
// session add up to one request. A dry run leaves the bit alone.
void notify_scheduler()
{
    if (kd::cvt::session().flags.dryrun) return;
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_SCHEDULES;
}

// In option lists the nil uuid is a marker: a lone nil selection, or a pair of two nils among the
// restrictions, means that the stored list is to be emptied.
bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

bool has_entries(const tx_text_list *l)
{
    return l != nullptr && l->count > 0;
}

bool has_uuids(const uu_list *l)
{
    return l != nullptr && l->count > 0;
}

// An invalid schedule: the message and false.
bool refuse(const char *message)
{
    // The text goes through "%s", so a percent sign in it is printed and not read as a format.
    cvt__error(0, "%s", message);
    return false;
}

// The message is used as the format and must hold exactly one %s, for the name. The caller owns
// the result and releases it with qob__free; null means the error has already been printed.
qsk_schedule *fetch_schedule(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_SCHEDULE, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    // The cast relies on the qob_object header standing at the start of qsk_schedule.
    return reinterpret_cast<qsk_schedule *>(o);
}

// Without the comment option the stored comments stay. A single empty string clears them, and
// anything else replaces the whole list.
bool set_comments(qsk_schedule *s, const cvt_sched_options &o)
{
    if (!o.comment_given) return true;
    // The old list goes before the copy is made, so a failed copy leaves the object without
    // comments. Both callers then give up before storing it.
    tx__free_text_list(&s->comments);
    const bool clear =
        o.comments != nullptr && o.comments->count == 1 && o.comments->entries[0][0] == '\0';
    int err = 0;
    if (!clear && o.comments != nullptr && !tx__copy_text_list(o.comments, &s->comments, &err)) {
        cvt__error(err, "Error: can't copy text list\n");
        return false;
    }
    return true;
}

// A copy of list without its empty entries.
bool copy_entries(const tx_text_list *from, tx_text_list **to, const char *message)
{
    // A null source makes no pass and succeeds. Dropping empty entries means that a lone "" leaves
    // *to as it was, which for a new schedule is no list at all. After a failure the entries
    // already added stay in *to for the caller to release.
    for (int i = 0; from != nullptr && i < from->count; ++i) {
        if (from->entries[i][0] == '\0') continue;
        int err = 0;
        if (!tx__add_to_text_list(to, from->entries[i], 0, &err)) {
            cvt__error(err, "%s", message);
            return false;
        }
    }
    return true;
}

// Fills a new object step by step. The first failure clears ok, which skips the later steps, yet
// control still reaches the qob__free at the end; keep it so when adding a step, and don't return
// early once the object exists.
bool make_one(const char *name, int type, const cvt_sched_options &o)
{
    // The check on the catalog schedule reads the options through a const pointer, and returns at
    // once for any operation but a change, so casting const away alters nothing there.
    if (cvt__check_reserved_name(cvt__reserved_schedules, name, CVT_OP_CREATE,
                                 const_cast<cvt_sched_options *>(&o), 0)) {
        cvt__error(0, "Error: reserved schedule %s cannot be created\n", name);
        return false;
    }
    auto *s = reinterpret_cast<qsk_schedule *>(cvt__make_shell(QOB_TYPE_SCHEDULE, name));
    s->type = static_cast<uint32_t>(type);
    // A new schedule is enabled unless asked otherwise; there is no earlier state to keep, so
    // state_given is not consulted as it is in change_one.
    s->flags = o.disabled ? QSK_FLAG_SKIP : 0;
    if (o.priority_given) s->priority = static_cast<int32_t>(o.priority);
    int err = 0;
    bool ok = set_comments(s, o) &&
              copy_entries(o.datasets, &s->datasets, "Error: can't copy text list\n");
    if (ok && !o.clear_restricts && o.restricts != nullptr &&
        !uu__copy_uuid_list(o.restricts, &s->restrictions, &err)) {
        cvt__error(err, "Error: can't add to UUID list\n");
        ok = false;
    }
    if (ok && !o.clear_selects && o.selects != nullptr &&
        !uu__copy_uuid_list(o.selects, &s->families, &err)) {
        cvt__error(err, "Error: can't add to UUID list\n");
        ok = false;
    }
    // An explicit choice wins. The default is taken for backup schedules alone, because
    // cvt__check_sched refuses encryption 1 on the other types: a default of 1 would otherwise
    // make every duplication or vaulting schedule fail.
    if (o.encryption_given)
        s->encryption = o.encryption;
    else if (type == QSK_TYPE_BACKUP)
        s->encryption = static_cast<uint32_t>(qse__get_default_enc_value());
    // For a vaulting schedule cvt__mksched has already turned the locations into restriction
    // pairs, so they are not stored a second time as locations.
    if (ok && type != QSK_TYPE_VAULTING)
        ok = copy_entries(o.locations, &s->locations, "Error: can't copy locations text list\n");
    // The triggers are copied, not moved, because the same options serve each further name on the
    // command line.
    if (ok) ok = cvt__copy_trigger_list(o.items, &s->items, &s->items_tail) != 0;
    if (ok) ok = cvt__check_sched(s) != 0;
    if (ok && !cvt__exec_object(&s->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
        cvt__error(err, "Error: can't create schedule %s\n", name);
        ok = false;
    }
    qob__free(&s->header);
    return ok;
}

// Finds the tail by walking from the head; an empty list ends with a null tail.
void relink_tail(qsk_schedule *s)
{
    s->items_tail = nullptr;
    for (qsk_item *i = s->items; i != nullptr; i = i->next)
        s->items_tail = i;
}

// Numbers are positions from 1 in the list as it was on entry, since n also counts the triggers
// taken out. With triggers A, B, C and numbers 1 and 3, only B stays. Walking by the address of
// the link lets the first trigger be unlinked like any other.
void remove_triggers(qsk_schedule *s, const cvu_num_list *numbers)
{
    int n = 0;
    for (qsk_item **link = &s->items; *link != nullptr;) {
        int at = 0;
        if (cvu__find_in_num_list(numbers, ++n, &at)) {
            qsk_item *gone = *link;
            *link = gone->next;
            // qsk__free_item_list takes a whole list, so the removed trigger is cut off first;
            // otherwise the triggers behind it would go too.
            gone->next = nullptr;
            qsk__free_item_list(gone);
        } else {
            link = &(*link)->next;
        }
    }
    // The last trigger may be among those removed, and cvt__copy_trigger_list is handed items_tail
    // for later additions, so a stale tail must not remain.
    relink_tail(s);
}

// Removal runs first, then the new trigger data is added, written into chosen triggers, or put in
// place of the whole list. Numbers in ch_triggers therefore count what is left after removal: from
// A, B, C, removing 1 leaves B, C, and number 2 then means C.
bool change_triggers(qsk_schedule *s, const cvt_sched_options &o)
{
    if (o.rm_trigger) remove_triggers(s, o.rm_triggers);
    if (o.trigger_data) {
        if (o.add_trigger) {
            // The new triggers are compared with the stored ones first and then, with no second
            // list, among themselves.
            if (cvt__find_duplicate_trigger(o.items, s->items) ||
                cvt__find_duplicate_trigger(o.items, nullptr))
                return refuse("Error: duplicate trigger found.\n");
            if (!cvt__copy_trigger_list(o.items, &s->items, &s->items_tail)) return false;
        } else if (o.ch_trigger) {
            if (cvt__find_duplicate_trigger(o.items, s->items))
                return refuse("Error: duplicate trigger found.\n");
            int n = 0;
            for (qsk_item *i = s->items; i != nullptr; i = i->next) {
                int at = 0;
                if (!cvu__find_in_num_list(o.ch_triggers, ++n, &at)) continue;
                // Only the parts given on the command line are overwritten, and the rest of the
                // trigger stays. The day fields move as one group from the first parsed trigger,
                // because a kind without its own value, month or day would describe another date.
                if (o.n_day > 0 && o.items != nullptr) {
                    const qsk_item *d = o.items;
                    i->day_kind = d->day_kind;
                    i->value = d->value;
                    i->month = d->month;
                    i->day = d->day;
                    i->fourth = d->fourth;
                    i->except = d->except;
                    i->ordinal = d->ordinal;
                    i->before_after = d->before_after;
                    i->reference = d->reference;
                }
                // Only the first value of each option is used here, so every chosen trigger gets
                // the same time, level, expiry and family.
                if (o.n_time > 0) {
                    i->time_mode = QSK_TIME_AT;
                    i->time_value = o.times->values[0];
                }
                if (o.n_level > 0) i->level = o.levels->values[0];
                if (o.n_expires > 0) {
                    // An expiry takes two neighbouring numbers in the list, the amount and then
                    // its unit.
                    i->valid_amount = static_cast<uint32_t>(o.expires->values[0]);
                    i->valid_unit = static_cast<uint32_t>(o.expires->values[1]);
                }
                if (o.n_family > 0) {
                    // The family needs a copy that the trigger can own. A temporary item borrows
                    // the option's text, cvt__copy_trigger_list makes holder from it, and the swap
                    // gives the trigger the new family and holder the old one, which is then
                    // released with holder.
                    qsk_item *holder = nullptr, *tail = nullptr;
                    qsk_item one{};
                    one.family = o.families->entries[0];
                    if (!cvt__copy_trigger_list(&one, &holder, &tail)) return false;
                    std::swap(i->family, holder->family);
                    qsk__free_item_list(holder);
                }
            }
        } else {
            // Plain trigger data replaces every stored trigger. The duplicate check comes before
            // the old list is freed, so a refusal leaves the schedule's triggers as they were.
            if (cvt__find_duplicate_trigger(o.items, nullptr))
                return refuse("Error: duplicate trigger found.\n");
            qsk__free_item_list(s->items);
            // Head and tail are cleared together, since the copy below receives both and the old
            // tail points into freed memory.
            s->items = s->items_tail = nullptr;
            if (!cvt__copy_trigger_list(o.items, &s->items, &s->items_tail)) return false;
        }
    }
    if (o.add_trigger && !o.trigger_data)
        return refuse("Error: at least one trigger specifier is required with --addtrigger.\n");
    return true;
}

// A new list is set first, and additions and removals then work on that result, so the options can
// be combined. The error code is dropped; the callers print a message of their own naming the
// schedule.
bool edit_text_list(tx_text_list **list, const tx_text_list *set, const tx_text_list *add,
                    const tx_text_list *remove)
{
    int err = 0;
    if (set != nullptr && !cvt__edit_list(list, set, nullptr, nullptr, &err)) return false;
    if ((add != nullptr || remove != nullptr) && !cvt__edit_list(list, nullptr, add, remove, &err))
        return false;
    // An emptied list becomes a null pointer, the same form as a list that was never given.
    if (*list != nullptr && (*list)->count == 0) tx__free_text_list(list);
    return true;
}

// Edits the fetched object in place and stores it only at the end. Any earlier return leaves the
// stored schedule as it was, though the object in memory may be half changed. The caller keeps
// ownership and frees it in either case.
bool change_one(qsk_schedule *s, const cvt_sched_options &o)
{
    const char *name = s->header.name != nullptr ? s->header.name : "";
    // Without a state option the skip flag keeps its stored value; the other flag bits are
    // preserved in both branches.
    if (o.state_given) {
        if (o.disabled)
            s->flags |= QSK_FLAG_SKIP;
        else
            s->flags &= ~static_cast<uint32_t>(QSK_FLAG_SKIP);
    }
    if (!set_comments(s, o)) return false;
    if (!edit_text_list(&s->datasets, o.datasets, o.add_datasets, o.rm_datasets)) {
        cvt__error(0, "Error: can't update dataset list in %s\n", name);
        return false;
    }
    int err = 0;
    if (!cvt__edit_restrict_pairs(&s->restrictions, o.restricts, o.add_restricts, o.rm_restricts,
                                  &err)) {
        cvt__error(err, "Error: can't update restrictions list in %s\n", name);
        return false;
    }
    // A lone nil uuid empties the selections. Additions are still applied afterwards, so clearing
    // and adding X in one command leaves just X.
    const bool clear_selects =
        o.selects != nullptr && o.selects->count == 1 && is_nil(o.selects->uuids[0]);
    bool selected = true;
    if (clear_selects)
        uu__free_uuid_list(&s->families);
    else if (o.selects != nullptr)
        selected = cvt__edit_uuid_list(&s->families, o.selects, nullptr, nullptr, &err) != 0;
    if (selected && (o.add_selects != nullptr || o.rm_selects != nullptr))
        selected = cvt__edit_uuid_list(&s->families, nullptr, o.add_selects, o.rm_selects, &err);
    if (!selected) {
        cvt__error(err, "Error: can't update selection criteria in %s\n", name);
        return false;
    }
    if (s->families != nullptr && s->families->count == 0) uu__free_uuid_list(&s->families);
    // Locations of a vaulting schedule live in its restriction pairs, which cvt__chsched has
    // already added to the options, so the location list is passed over.
    if (s->type != QSK_TYPE_VAULTING &&
        !edit_text_list(&s->locations, o.locations, o.add_locations, o.rm_locations)) {
        cvt__error(0, "Error: can't update location list in %s\n", name);
        return false;
    }
    if (o.priority_given) s->priority = static_cast<int32_t>(o.priority);
    if (o.encryption_given) s->encryption = o.encryption;
    if (!change_triggers(s, o)) return false;
    // The finished whole is checked, not the single options, because valid edits can clash with
    // what was stored before: a new trigger family, for example, must agree with restrictions that
    // this command never mentioned.
    if (!cvt__check_sched(s)) return false;
    if (!cvt__exec_object(&s->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        return false;
    }
    return true;
}

// The flat list holds pairs, first halves at even places and second halves at odd ones, hence the
// step of two. In a, b, c, d the pair c, d is found at 2, while b, c is not found. The result is
// the index of the first half, or -1; a null list holds nothing.
int find_pair(const uu_list *l, const uu_uuid *pair)
{
    for (int i = 0; l != nullptr && i + 1 < l->count; i += 2)
        if (uu__compare(&l->uuids[i], &pair[0]) == 0 &&
            uu__compare(&l->uuids[i + 1], &pair[1]) == 0)
            return i;
    return -1;
}

// A hook for cvt__verb_rename: 1 lets the rename go on, 0 stops it after the message. There are no
// options to pass on, so the table's check gets null.
int rename_allowed(const qob_object *, const char *name, void *)
{
    if (cvt__check_reserved_name(cvt__reserved_schedules, name, CVT_OP_RENAME, nullptr, 0)) {
        cvt__error(0, "Error: reserved schedule %s cannot be renamed\n", name);
        return 0;
    }
    return 1;
}

// Runs for both rename and remove and hands the outcome back unchanged, so it can ask for the
// notice without affecting the exit status.
int finish(int ok, void *)
{
    if (ok) notify_scheduler();
    return ok;
}

int remove_allowed(const qob_object *, const char *name, void *)
{
    if (cvt__check_reserved_name(cvt__reserved_schedules, name, CVT_OP_REMOVE, nullptr, 0)) {
        cvt__error(0, "Error: reserved schedule %s cannot be removed\n", name);
        return 0;
    }
    return 1;
}

// Describes schedules to the shared rename and remove routines: the words for their messages, the
// two permission hooks and the common finish. Listing uses a table of its own, so list_one stays
// null here.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_SCHEDULE,
    .noun = "schedule",
    .odd_noun = "schedule",
    .odd_style = CVT_VERB_ODD_INDENTED_TWO,
    .flags = 0,
    .plural = nullptr,
    .enum_flags = 0,
    .rename = {"Error: at least one schedule name is required.\n", "Error: ", "schedule",
               "schedules"},
    .remove = {"Error: at least one schedule name is required.\n", "Error: ", "schedule",
               "schedules"},
    .fetch = nullptr,
    .may_rename = rename_allowed,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = nullptr,
    .may_remove = remove_allowed,
    .removed = nullptr,
    .list_one = nullptr,
    .finish = finish,
};

} // namespace

extern "C" {

// A row with a null name ends the table. The catalog row names remove and rename in its mask;
// whether a change is allowed depends on the options, and that is left to the function in the row.
const cvt_reserved_name cvt__reserved_schedules[] = {
    {kCatalogSchedule, CVT_OP_REMOVE | CVT_OP_RENAME, cvt__check_catalog_sched},
    {nullptr, 0, nullptr},
};

// Returns 1 to refuse and 0 to allow. Operations other than a change, or a call without options,
// pass. Any dataset option is refused without a message here, as cvt__chsched prints one whenever
// it gets a refusal. Level 0 is accepted as the first level, any other value is not.
int cvt__check_catalog_sched(const char *name, int operation, void *object, int)
{
    if (operation != CVT_OP_CHANGE || object == nullptr) return 0;
    const auto *o = static_cast<const cvt_sched_options *>(object);
    if (o->datasets != nullptr || o->add_datasets != nullptr || o->rm_datasets != nullptr) return 1;
    if (o->levels != nullptr && o->levels->count > 0 && o->levels->values[0] != 0) {
        cvt__error(0, "Error: cannot use incremental backups for catalog backup schedule %s\n",
                   name);
        return 1;
    }
    if (o->encryption_given && o->encryption == 1) {
        cvt__error(0, "Error: encryption cannot be enabled for catalog backup schedule %s\n", name);
        return 1;
    }
    return 0;
}

// Applies set, then add, then remove, each to the result of the one before. Setting (a, b), adding
// (a, c) and removing (a, b) leaves (a, c). Returns 1, or 0 with *err filled by the failing list
// call; the list may then be partly edited, so the caller must not store it.
int cvt__edit_restrict_pairs(uu_list **list, const uu_list *set, const uu_list *add,
                             const uu_list *remove, int *err)
{
    *err = 0;
    if (set != nullptr) {
        uu__free_uuid_list(list);
        // Exactly one pair of nils clears the list. Beside other pairs it is stored like any of
        // them.
        const bool empty = set->count == 2 && is_nil(set->uuids[0]) && is_nil(set->uuids[1]);
        if (!empty) {
            // Pairs, not uuids, are unique: every pair but a repeated one.
            for (int i = 0; i + 1 < set->count; i += 2) {
                if (find_pair(*list, &set->uuids[i]) >= 0) continue;
                if (!uu__add_to_uuid_list(list, &set->uuids[i], 0, err) ||
                    !uu__add_to_uuid_list(list, &set->uuids[i + 1], 0, err))
                    return 0;
            }
        }
    }
    for (int i = 0; add != nullptr && i + 1 < add->count; i += 2) {
        // Adding a pair that is already there is no error, so repeating the same command leaves a
        // single copy.
        if (find_pair(*list, &add->uuids[i]) >= 0) continue;
        if (!uu__add_to_uuid_list(list, &add->uuids[i], 0, err) ||
            !uu__add_to_uuid_list(list, &add->uuids[i + 1], 0, err))
            return 0;
    }
    for (int i = 0; remove != nullptr && i + 1 < remove->count; i += 2) {
        const int at = find_pair(*list, &remove->uuids[i]);
        if (at < 0) continue;
        // The second half goes first, because deleting an entry moves the later ones down. For a
        // pair at 2, deleting 3 and then 2 is right; deleting 2 first would bring the second half
        // to 2 and make 3 hit the next pair.
        if (!uu__delete_from_uuid_list(list, at + 1, err) ||
            !uu__delete_from_uuid_list(list, at, err))
            return 0;
    }
    if (*list != nullptr && (*list)->count == 0) uu__free_uuid_list(list);
    return 1;
}

// Tells three results apart: 1 when the object was added, 2 when one with the same uuid is already
// listed, 0 on failure. Only after 1 does the list refer to this object; after 0 or 2 the caller
// still has to free it.
int cvt__add_unique_object(cvu_ptr_list **list, qob_object *object, int *err)
{
    *err = 0;
    for (int i = 0; *list != nullptr && i < (*list)->count; ++i)
        if (uu__compare(&static_cast<qob_object *>((*list)->items[i])->uuid, &object->uuid) == 0)
            return 2;
    return cvu__add_to_ptr_list(list, object, err) ? 1 : 0;
}

// Returns 1 for a schedule that may be stored. Datasets and encryption belong to backup schedules,
// selections to vaulting ones, locations are refused for backups, and restrictions are refused for
// duplication. It judges the object alone, so it serves new and changed schedules alike.
int cvt__check_sched(const qsk_schedule *s)
{
    const bool backup = s->type == QSK_TYPE_BACKUP;
    const bool dup = s->type == QSK_TYPE_DUPLICATION;
    if (backup && (has_entries(s->locations) || has_uuids(s->families)))
        return refuse("Error: invalid options specified for backup schedule\n");
    if (!backup && (has_entries(s->datasets) || s->encryption == 1))
        return refuse("Error: invalid options specified for duplication or vaulting schedule\n");
    if (dup) {
        if (has_uuids(s->restrictions) || has_uuids(s->families))
            return refuse("Error: invalid options specified for duplication schedule\n");
        for (int i = 0; s->locations != nullptr && i < s->locations->count; ++i) {
            uu_uuid u{};
            qob_object *loc = nullptr;
            int err = 0;
            // Entries must be uuids in text form by now; that is why both commands run
            // cvt__resolve_location_names before any schedule is built or edited.
            if (!uu__from_string(&u, s->locations->entries[i], &err) ||
                !qob__fetch_by_uuid(QOB_TYPE_LOCATION, &u, &loc, &err)) {
                cvt__error(err, "Error: couldn't fetch location object\n");
                return 0;
            }
            // A location without a device counts as a storage location. The answer is kept in a
            // local variable because loc is freed before it is used.
            const bool storage = is_nil(reinterpret_cast<qlo_location *>(loc)->device);
            qob__free(loc);
            if (storage)
                return refuse(
                    "Error: may not specify a storage location in a duplication schedule\n");
        }
    }
    for (const qsk_item *i = s->items; i != nullptr; i = i->next) {
        // A family or a level other than 0 has meaning for backups only, so one such trigger is
        // enough to refuse the schedule.
        if (!backup && (i->family != nullptr || i->level != 0))
            return refuse(
                "Error: invalid options specified for duplication or vaulting schedule\n");
        if (i->family != nullptr && has_uuids(s->restrictions) && !cvt__check_family_restrictions(i->family, s->restrictions))
            return 0;
    }
    return 1;
}

// Parses the options once and makes one schedule for each name from them. Returns 0 on success and
// 1 on failure, as an exit status.
int cvt__mksched(int argc, char **argv)
{
    cvt_sched_options o{};
    if (!cvt__parse_sched_options(argc, argv, cvt__mksched_options, CVT_SCHED_PARSE_MAKE, &o))
        return 1;
    int status = 1;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one schedule name is required.\n");
    } else {
        // No type option means a backup schedule. A mask with more than one type gives a negative
        // type, which is refused.
        const int mask = o.type_mask != 0 ? o.type_mask : CVT_SCHED_MASK_BACKUP;
        const int type = cvt__sched_type_from_mask(mask);
        if (type < 0) {
            // The order matters: location names are resolved first, then the restrictions are
            // parsed, and for vaulting the resolved locations are finally added to those
            // restrictions, which is the only form in which make_one stores them.
            cvt__error(0, "Error: multiple schedule types are not permitted.\n");
        } else if (cvt__resolve_location_names(o.locations) &&
                   cvt__parse_sched_restricts(&o, mask) &&
                   (type != QSK_TYPE_VAULTING ||
                    cvt__vault_location_restricts(o.locations, &o.restricts))) {
            if (cvt__find_duplicate_trigger(o.items, nullptr)) {
                cvt__error(0, "Error: duplicate trigger found.\n");
            } else {
                status = 0;
                // A name that fails sets the status, but the names after it are still tried; an
                // interrupt ends the loop before the next one.
                for (int i = 0; i < name_count(o) && !kd::cvt::interrupted; ++i)
                    if (!make_one(o.names->entries[i], type, o)) status = 1;
            }
        }
    }
    if (status == 0) notify_scheduler();
    cvt__free_sched_options(&o);
    return status;
}

// The first loop fetches each schedule and stores nothing, so a wrong name, a reserved one or a
// mix of types ends the command before any change. The types must agree because the restrictions
// are parsed once for the whole command.
int cvt__chsched(int argc, char **argv)
{
    cvt_sched_options o{};
    if (!cvt__parse_sched_options(argc, argv, cvt__chsched_options, CVT_SCHED_PARSE_CHANGE, &o))
        return 1;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one schedule name is required.\n");
        cvt__free_sched_options(&o);
        return 1;
    }
    // A single empty location asks for the list to be cleared. It is no name, so it is kept away
    // from name resolution.
    const bool one_empty =
        o.locations != nullptr && o.locations->count == 1 && o.locations->entries[0][0] == '\0';
    bool ok = (one_empty || cvt__resolve_location_names(o.locations)) &&
              cvt__resolve_location_names(o.add_locations) &&
              cvt__resolve_location_names(o.rm_locations);
    cvu_ptr_list *work = nullptr;
    int type = -1;
    for (int i = 0; ok && i < name_count(o); ++i) {
        const char *name = o.names->entries[i];
        if (cvt__check_reserved_name(cvt__reserved_schedules, name, CVT_OP_CHANGE, &o, 0)) {
            cvt__error(0, "Error: illegal operation on reserved schedule %s\n", name);
            ok = false;
            break;
        }
        qsk_schedule *s = fetch_schedule(name, "Error: can't fetch schedule %s\n");
        if (s == nullptr) {
            ok = false;
            break;
        }
        if (type >= 0 && static_cast<int>(s->type) != type) {
            cvt__error(0, "Error: can't change schedules of different type\n");
            qob__free(&s->header);
            ok = false;
            break;
        }
        type = static_cast<int>(s->type);
        int err = 0;
        // The same schedule may be named twice. The second copy is freed here and the command goes
        // on, so the schedule is updated once; objects that were added are freed after the work is
        // done.
        const int added = cvt__add_unique_object(&work, &s->header, &err);
        if (added != 1) qob__free(&s->header);
        if (added == 0) {
            cvt__error(err, "Error: can't add to list\n");
            ok = false;
        }
    }
    if (ok) {
        // Restrictions can be parsed only now, since their reading depends on the type, which
        // comes from the stored schedules and not from the command line.
        const int mask = cvt__sched_mask_from_type(type);
        ok = cvt__parse_sched_restricts(&o, mask) != 0;
        if (ok && type == QSK_TYPE_VAULTING) {
            int err = 0;
            // A vaulting schedule keeps its locations as restrictions, so clearing them is
            // expressed as a pair of two nils, which cvt__edit_restrict_pairs takes as an empty
            // list.
            if (one_empty && (!uu__add_to_uuid_list(&o.restricts, &uu__nil, 0, &err) ||
                              !uu__add_to_uuid_list(&o.restricts, &uu__nil, 0, &err))) {
                cvt__error(err, "Error: can't add to UUID list\n");
                ok = false;
            }
            ok = ok && cvt__vault_location_restricts(o.locations, &o.restricts) &&
                 cvt__vault_location_restricts(o.add_locations, &o.add_restricts) &&
                 cvt__vault_location_restricts(o.rm_locations, &o.rm_restricts);
        }
    }
    // Stops at the first failure or interrupt. Schedules updated before that stay updated; nothing
    // here takes them back.
    for (int i = 0; ok && work != nullptr && i < work->count && !kd::cvt::interrupted; ++i)
        ok = change_one(static_cast<qsk_schedule *>(work->items[i]), o);
    for (int i = 0; work != nullptr && i < work->count; ++i)
        qob__free(static_cast<qob_object *>(work->items[i]));
    cvu__free_ptr_list(&work);
    if (ok) notify_scheduler();
    cvt__free_sched_options(&o);
    return ok ? 0 : 1;
}

// The shared routine does the removing and asks remove_allowed about reserved names; o.no_query is
// passed by address, so the routine can change it while it runs.
int cvt__rmsched(int argc, char **argv)
{
    cvt_sched_options o{};
    if (!cvt__parse_sched_options(argc, argv, cvt__rmsched_options, CVT_SCHED_PARSE_MAKE, &o))
        return 1;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_sched_options(&o);
    return ok ? 0 : 1;
}
// Reads its command line with the option table of the remove command, since it too needs just the
// names and the query switch.
int cvt__rensched(int argc, char **argv)
{
    cvt_sched_options o{};
    if (!cvt__parse_sched_options(argc, argv, cvt__rmsched_options, CVT_SCHED_PARSE_MAKE, &o))
        return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_sched_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
