// The storage selector commands that store: make, change, rename and remove
// the selectors that pick the media family and devices of a database
// backup, and the check that keeps them complete and apart.
#include <cstring>
#include <string>

#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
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

// An allocated list without entries counts as absent, so callers treat a null list and an empty
// one alike.
bool has_entries(const tx_text_list *l)
{
    return l != nullptr && l->count > 0;
}

int name_count(const cvt_ssel_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// The caller owns the returned object and must release it with qob__free. The message is a format
// string that needs one %s, filled with the name. The cast relies on the header being the first
// member of roc_selector, as does all the code here that passes &s->header and casts it back.
roc_selector *fetch_selector(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_SSEL, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<roc_selector *>(o);
}

// Stops at the first entry of a that is also in b; a null or empty a shares nothing. The position
// and error code of the lookup are dropped because only the yes or no matters.
bool share_text(const tx_text_list *a, const tx_text_list *b)
{
    for (int i = 0; a != nullptr && i < a->count; ++i) {
        int at = 0, err = 0;
        if (tx__find_in_text_list(b, a->entries[i], &at, &err)) return true;
    }
    return false;
}

bool share_uuid(const uu_list *a, const uu_list *b)
{
    for (int i = 0; a != nullptr && i < a->count; ++i) {
        int at = 0, err = 0;
        if (uu__find_in_uuid_list(b, &a->uuids[i], &at, &err)) return true;
    }
    return false;
}

// Omitted database names or IDs become "any" through their flag, so a selector made with neither
// covers every database. Hosts get no such default: without a list, the flag must already have
// been set from "*", or cvt__check_ssel refuses the selector. A false return can leave it partly
// filled, and cvt__mkssel then frees it whole.
bool copy_lists(roc_selector *s, const cvt_ssel_options &o)
{
    int err = 0;
    if (has_entries(o.set.db_names)) {
        if (!tx__copy_text_list(o.set.db_names, &s->db_names, &err)) {
            cvt__error(err, "Error: couldn't copy dbnames\n");
            return false;
        }
    } else {
        s->flags |= ROC_FLAG_ANY_DBNAME;
    }
    if (has_entries(o.set.db_ids)) {
        if (!tx__copy_text_list(o.set.db_ids, &s->db_ids, &err)) {
            cvt__error(err, "Error: couldn't copy dbids\n");
            return false;
        }
    } else {
        s->flags |= ROC_FLAG_ANY_DBID;
    }
    if (o.set.hosts != nullptr && !uu__copy_uuid_list(o.set.hosts, &s->hosts, &err)) {
        cvt__error(err, "Error: couldn't copy host uuids\n");
        return false;
    }
    if (o.set.restrictions != nullptr &&
        !uu__copy_uuid_list(o.set.restrictions, &s->restrictions, &err)) {
        cvt__error(err, "Error: couldn't copy restriction uuids\n");
        return false;
    }
    return true;
}

// Restrictions are a flat uuid list read two at a time, host first and device second. The result
// is the even index of the host half, or -1, and pair must point at two consecutive uuids.
// Stepping by two keeps a device from being compared as a host, and the i + 1 bound keeps the
// second read inside the list.
int find_pair(const uu_list *l, const uu_uuid *pair)
{
    for (int i = 0; l != nullptr && i + 1 < l->count; i += 2)
        if (uu__compare(&l->uuids[i], &pair[0]) == 0 &&
            uu__compare(&l->uuids[i + 1], &pair[1]) == 0)
            return i;
    return -1;
}

bool edit_restrictions(roc_selector *s, const cvt_ssel_options &o)
{
    int err = 0;
    // The order sets the precedence: clearing wins over replacing, and replacing wins over adding
    // and removing, which can both apply in one call.
    if (o.clear_restrictions) {
        uu__free_uuid_list(&s->restrictions);
        return true;
    }
    if (o.set.restrictions != nullptr) {
        uu__free_uuid_list(&s->restrictions);
        if (!uu__copy_uuid_list(o.set.restrictions, &s->restrictions, &err)) {
            cvt__error(err, "Error: couldn't copy uuid list\n");
            return false;
        }
        return true;
    }
    for (int i = 0; o.add.restrictions != nullptr && i + 1 < o.add.restrictions->count; i += 2) {
        // Both halves must match for a pair to count as present, since one device may be stored
        // with several hosts. The host is added before the device to keep the layout find_pair
        // reads.
        if (find_pair(s->restrictions, &o.add.restrictions->uuids[i]) >= 0) continue;
        if (!uu__add_to_uuid_list(&s->restrictions, &o.add.restrictions->uuids[i], 0, &err) ||
            !uu__add_to_uuid_list(&s->restrictions, &o.add.restrictions->uuids[i + 1], 0, &err)) {
            cvt__error(err, "Error: couldn't add to uuid list\n");
            return false;
        }
    }
    for (int i = 0; o.rm.restrictions != nullptr && i + 1 < o.rm.restrictions->count; i += 2) {
        const int at = find_pair(s->restrictions, &o.rm.restrictions->uuids[i]);
        if (at < 0) continue;
        // The device half goes first because deleting the host would shift it down. With
        // h1,d1,h2,d2 and the pair h2,d2 at index 2, entry 3 is deleted and then entry 2; the
        // other way round, index 3 would already lie past the end.
        if (!uu__delete_from_uuid_list(&s->restrictions, at + 1, &err) ||
            !uu__delete_from_uuid_list(&s->restrictions, at, &err)) {
            cvt__error(err, "Error: couldn't delete from uuid list\n");
            return false;
        }
    }
    if (s->restrictions != nullptr && s->restrictions->count == 0)
        uu__free_uuid_list(&s->restrictions);
    return true;
}

// All edits are made on a fetched copy and reach the store only through the final update, so a
// failure anywhere before it leaves the stored selector as it was. The copy is freed on success
// and failure alike.
bool change_one(const char *name, const cvt_ssel_options &o)
{
    roc_selector *s = fetch_selector(name, "Error: can't fetch ssel %s\n");
    if (s == nullptr) return false;
    // A replacement mask takes the place of the stored one, then additions are set and removals
    // cleared. With full and incremental stored, adding archivelog and removing full leaves
    // incremental and archivelog. Removing the last bit gives 0, which cvt__check_ssel refuses.
    uint8_t content = o.set.content != 0 ? o.set.content : s->contents;
    content = static_cast<uint8_t>((content | o.add.content) & ~o.rm.content);
    s->contents = content;
    if (o.copy_given) s->copy_number = static_cast<uint8_t>(o.copy_number);
    // Zero is the undefined setting, so it never overwrites a stored one.
    if (o.encryption_given && o.encryption != 0) s->kdnenc = o.encryption;
    if (o.wait_given) {
        s->wait_unit = static_cast<uint32_t>(o.wait_unit);
        s->wait_count = static_cast<uint32_t>(o.wait_count);
    }
    if (o.family_given) std::snprintf(s->family, sizeof s->family, "%s", o.family);
    // The first edit that fails skips the rest, and the check runs only after all of them because
    // it judges the combined result, including clashes with other selectors.
    bool ok = cvt__edit_ssel_db_list(&s->header, CVT_SSEL_ALL_NAMES, &o) &&
              cvt__edit_ssel_db_list(&s->header, CVT_SSEL_ALL_IDS, &o) &&
              cvt__edit_ssel_uuid_list(&s->header, &o);
    if (ok) ok = cvt__check_ssel(&s->header) != 0;
    int err = 0;
    if (ok && !cvt__exec_object(&s->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        ok = false;
    }
    qob__free(&s->header);
    return ok;
}

// Shared by cvt__rmssel and cvt__renssel, which leave the work to the generic remove and rename
// verbs. The callbacks are null, so nothing specific to selectors, such as cvt__check_ssel, is
// hooked in from here.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_SSEL,
    .noun = "ssel",
    .odd_noun = "ssel",
    .odd_style = CVT_VERB_ODD_SEPARATED,
    .flags = 0,
    .plural = nullptr,
    .enum_flags = 0,
    .rename = {"Error: at least one ssel name is required.\n", "Error:  ", "ssel", "ssels"},
    .remove = {"Error: at least one ssel name is required.\n", "Error:  ", "ssel", "ssels"},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = nullptr,
    .may_remove = nullptr,
    .removed = nullptr,
    .list_one = nullptr,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Two selectors overlap when databases, hosts, content and copy number all meet; a difference in
// one of the four is enough to let them coexist.
int cvt__ssel_overlap(const qob_object *oa, const qob_object *ob)
{
    const auto *a = reinterpret_cast<const roc_selector *>(oa);
    const auto *b = reinterpret_cast<const roc_selector *>(ob);
    // "Any" meets only "any", and a list meets only a list that shares an entry. A selector for
    // all database names can therefore stand beside one for "sales" without a clash. IDs are
    // consulted only when the names have not met.
    bool dbs =
        ((a->flags & b->flags & ROC_FLAG_ANY_DBNAME) != 0) || share_text(a->db_names, b->db_names);
    if (!dbs && !(a->flags & b->flags & ROC_FLAG_ANY_DBID))
        dbs = a->db_ids != nullptr && b->db_ids != nullptr && share_text(a->db_ids, b->db_ids);
    const bool hosts =
        ((a->flags & b->flags & ROC_FLAG_ANY_HOST) != 0) || share_uuid(a->hosts, b->hosts);
    const bool content = (a->contents & b->contents) != 0;
    // Compared as plain numbers, so 0, which stands for any copy, meets only another 0 and not
    // copy 2.
    const bool copy = a->copy_number == b->copy_number;
    return dbs && hosts && content && copy ? 1 : 0;
}

// Returns 1 if the selector may be stored. It is run before both create and update, on the
// finished object, and tests the selector by itself before comparing it with the stored ones, so
// an incomplete one is refused without listing the others.
int cvt__check_ssel(const qob_object *object)
{
    const auto *s = reinterpret_cast<const roc_selector *>(object);
    auto refuse = [](const char *message) {
        cvt__error(0, "%s", message);
        return 0;
    };
    if (s->contents == 0)
        return refuse("Error: the configuration must specify at least one content type.\n");
    if (!has_entries(s->db_names) && !has_entries(s->db_ids) &&
        !(s->flags & (ROC_FLAG_ANY_DBNAME | ROC_FLAG_ANY_DBID)))
        return refuse("Error: the configuration must specify at least one database name or ID.\n");
    // The flag and a filled list exclude each other, so code that fills a list must clear the flag
    // and code that sets the flag must drop the list. The same rule holds for IDs and hosts below.
    if (has_entries(s->db_names) && (s->flags & ROC_FLAG_ANY_DBNAME))
        return refuse("Error: internal inconsistency: ALL_DBNAMES flags incorrectly set.\n");
    if (has_entries(s->db_ids) && (s->flags & ROC_FLAG_ANY_DBID))
        return refuse("Error: internal inconsistency: ALL_DBIDS flags incorrectly set.\n");
    const bool hosts = s->hosts != nullptr && s->hosts->count > 0;
    if (!hosts && !(s->flags & ROC_FLAG_ANY_HOST))
        return refuse("Error: the configuration must specify at least one host.\n");
    if (hosts && (s->flags & ROC_FLAG_ANY_HOST))
        return refuse("Error: internal inconsistency: ALL_HOSTS flags incorrectly set.\n");
    if (!cvt__check_family_restrictions(s->family, s->restrictions)) return 0;
    roc_match_list *all = nullptr;
    int err = 0;
    if (!roc__find_match(nullptr, ROC_MATCH_ALL | ROC_MATCH_SORTED, &all, &err)) {
        cvt__error(err, "Error: unable to enumerate configurations\n");
        return 0;
    }
    int ok = 1;
    const char *mine = s->header.name != nullptr ? s->header.name : "";
    for (uint32_t i = 0; all != nullptr && i < all->count; ++i) {
        const roc_selector *other = all->entries[i].selector;
        const char *theirs = other->header.name != nullptr ? other->header.name : "";
        // A selector with the same name is passed over, or an update would clash with its own
        // stored form. After the first clash ok is 0, so only one is reported.
        if (ok && std::strcmp(theirs, mine) != 0 && cvt__ssel_overlap(object, &other->header)) {
            cvt__error(0, "Error: config not unique -- matches \"%s\".\n", theirs);
            ok = 0;
        }
    }
    // The match list does not release its selectors, so each one is freed before the list that
    // points to them.
    for (uint32_t i = 0; all != nullptr && i < all->count; ++i)
        qob__free(&all->entries[i].selector->header);
    if (all != nullptr) mm__free(ROC_MATCH_LIST_TAG, all);
    return ok;
}

// One routine serves names and IDs: bit picks the list, its flag and the matching option fields.
// It keeps flag and list exclusive on each successful path. On failure the list may already be
// freed or half edited, so the caller must discard the object.
int cvt__edit_ssel_db_list(qob_object *object, int bit, const cvt_ssel_options *o)
{
    auto *s = reinterpret_cast<roc_selector *>(object);
    const bool ids = bit == CVT_SSEL_ALL_IDS;
    tx_text_list **list = ids ? &s->db_ids : &s->db_names;
    const uint8_t flag = ids ? ROC_FLAG_ANY_DBID : ROC_FLAG_ANY_DBNAME;
    const tx_text_list *set = ids ? o->set.db_ids : o->set.db_names;
    const tx_text_list *add = ids ? o->add.db_ids : o->add.db_names;
    const tx_text_list *rm = ids ? o->rm.db_ids : o->rm.db_names;
    int err = 0;
    // "*" as a replacement or as an addition has the same effect and wins over any listed entries.
    if ((o->set.all | o->add.all) & bit) {
        s->flags |= flag;
        tx__free_text_list(list);
        return 1;
    }
    if (has_entries(set)) {
        tx__free_text_list(list);
        if (!tx__copy_text_list(set, list, &err)) {
            cvt__error(err, "Error: couldn't copy text list\n");
            return 0;
        }
        s->flags &= static_cast<uint8_t>(~flag);
        return 1;
    }
    // Without this return, a command that doesn't touch the list would run into the flag update
    // below for nothing.
    if (!has_entries(add) && !has_entries(rm)) return 1;
    for (int i = 0; add != nullptr && i < add->count; ++i) {
        int at = 0;
        if (tx__find_in_text_list(*list, add->entries[i], &at, &err)) continue;
        if (!tx__add_to_text_list(list, add->entries[i], 0, &err)) {
            cvt__error(err, "Error: couldn't add to text list\n");
            return 0;
        }
    }
    for (int i = 0; rm != nullptr && i < rm->count; ++i) {
        int at = 0;
        if (!tx__find_in_text_list(*list, rm->entries[i], &at, &err)) continue;
        if (!tx__delete_from_text_list(*list, at, &err)) {
            cvt__error(err, "Error: couldn't delete from text list\n");
            return 0;
        }
    }
    // Removing the last entry widens the selector to any database: with only "sales" listed,
    // removing "sales" drops the list and sets the flag. Adding "hr" to an "any" selector does the
    // reverse and narrows it to "hr".
    if (!has_entries(*list)) {
        tx__free_text_list(list);
        s->flags |= flag;
    } else {
        s->flags &= static_cast<uint8_t>(~flag);
    }
    return 1;
}

// Edits the hosts first and then the restrictions, which are handled even if no host option was
// given. The host branches exclude one another, so the first that applies decides.
int cvt__edit_ssel_uuid_list(qob_object *object, const cvt_ssel_options *o)
{
    auto *s = reinterpret_cast<roc_selector *>(object);
    int err = 0;
    if ((o->set.all | o->add.all) & CVT_SSEL_ALL_HOSTS) {
        s->flags |= ROC_FLAG_ANY_HOST;
        uu__free_uuid_list(&s->hosts);
    } else if (o->rm.all & CVT_SSEL_ALL_HOSTS) {
        s->flags &= static_cast<uint8_t>(~ROC_FLAG_ANY_HOST);
        uu__free_uuid_list(&s->hosts);
    } else if (o->set.hosts != nullptr) {
        uu__free_uuid_list(&s->hosts);
        if (!uu__copy_uuid_list(o->set.hosts, &s->hosts, &err)) {
            cvt__error(err, "Error: couldn't copy uuid list\n");
            return 0;
        }
        s->flags &= static_cast<uint8_t>(~ROC_FLAG_ANY_HOST);
    } else if (o->add.hosts != nullptr || o->rm.hosts != nullptr) {
        for (int i = 0; o->add.hosts != nullptr && i < o->add.hosts->count; ++i) {
            int at = 0;
            if (uu__find_in_uuid_list(s->hosts, &o->add.hosts->uuids[i], &at, &err)) continue;
            if (!uu__add_to_uuid_list(&s->hosts, &o->add.hosts->uuids[i], 0, &err)) {
                cvt__error(err, "Error: couldn't add to uuid list\n");
                return 0;
            }
        }
        for (int i = 0; o->rm.hosts != nullptr && i < o->rm.hosts->count; ++i) {
            int at = 0;
            if (!uu__find_in_uuid_list(s->hosts, &o->rm.hosts->uuids[i], &at, &err)) continue;
            if (!uu__delete_from_uuid_list(&s->hosts, at, &err)) {
                cvt__error(err, "Error: couldn't delete from uuid list\n");
                return 0;
            }
        }
        // Unlike database names, an emptied host list does not turn into "any": the flag stays as
        // it was, and if it was clear, cvt__check_ssel refuses the selector for having no host.
        // Hosts added to an "any" selector clear the flag and narrow it.
        if (s->hosts != nullptr && s->hosts->count == 0)
            uu__free_uuid_list(&s->hosts);
        else if (s->hosts != nullptr)
            s->flags &= static_cast<uint8_t>(~ROC_FLAG_ANY_HOST);
    }
    return edit_restrictions(s, *o) ? 1 : 0;
}

// Builds the selector in memory, checks it and only then creates it. A failed parse has already
// released its options, hence the bare return; every later path frees them at the end.
int cvt__mkssel(int argc, char **argv)
{
    cvt_ssel_options o{};
    if (!cvt__parse_ssel_options(argc, argv, cvt__mkssel_options, &o)) return 1;
    bool ok = false;
    if (name_count(o) == 0)
        cvt__error(0, "Error: at least one ssel name is required.\n");
    else if (name_count(o) > 1)
        cvt__error(0, "Error: only one ssel name can be specified.\n");
    else if (!o.family_given)
        cvt__error(0, "Error: a media family name is required.\n");
    else {
        const char *name = o.names->entries[0];
        auto *s = reinterpret_cast<roc_selector *>(cvt__make_shell(QOB_TYPE_SSEL, name));
        // Only "*" sets flags here; copy_lists adds the database flags for options that were left
        // out, so this assignment has to come first.
        s->flags = static_cast<uint8_t>((o.set.all & CVT_SSEL_ALL_NAMES ? ROC_FLAG_ANY_DBNAME : 0) |
                                        (o.set.all & CVT_SSEL_ALL_IDS ? ROC_FLAG_ANY_DBID : 0) |
                                        (o.set.all & CVT_SSEL_ALL_HOSTS ? ROC_FLAG_ANY_HOST : 0));
        // Defaults for omitted options are all four content types, any copy (the zeroed
        // copy_number), a wait of one hour and undefined encryption.
        s->contents = o.set.content != 0 ? o.set.content : 0x0f;
        s->copy_number = static_cast<uint8_t>(o.copy_number);
        s->wait_unit = o.wait_given ? static_cast<uint32_t>(o.wait_unit) : CVU_UNIT_HOUR;
        s->wait_count = o.wait_given ? static_cast<uint32_t>(o.wait_count) : 1;
        std::snprintf(s->family, sizeof s->family, "%s", o.family);
        s->kdnenc = o.encryption_given ? o.encryption : 0;
        ok = copy_lists(s, o) && cvt__check_ssel(&s->header);
        int err = 0;
        if (ok && !cvt__exec_object(&s->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
            cvt__error(err, "Error: couldn't make ssel %s\n", name);
            ok = false;
        }
        qob__free(&s->header);
    }
    cvt__free_ssel_options(&o);
    return ok ? 0 : 1;
}

// Each name is changed and stored independently, so one failure sets the status to 1 but neither
// stops the rest nor undoes earlier updates. An interrupt is noticed between names, never in the
// middle of one.
int cvt__chssel(int argc, char **argv)
{
    cvt_ssel_options o{};
    if (!cvt__parse_ssel_options(argc, argv, cvt__chssel_options, &o)) return 1;
    int status = 0;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one ssel name is required.\n");
        status = 1;
    }
    for (int i = 0; i < name_count(o) && !kd::cvt::interrupted; ++i)
        if (!change_one(o.names->entries[i], o)) status = 1;
    cvt__free_ssel_options(&o);
    return status;
}

int cvt__rmssel(int argc, char **argv)
{
    cvt_ssel_options o{};
    if (!cvt__parse_ssel_options(argc, argv, cvt__rmssel_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_ssel_options(&o);
    return ok ? 0 : 1;
}
// Uses the option table of cvt__rmssel, as the confirmation switches are the only options either
// command takes. The names go to the verb unchecked, and it reports on their number.
int cvt__renssel(int argc, char **argv)
{
    cvt_ssel_options o{};
    if (!cvt__parse_ssel_options(argc, argv, cvt__rmssel_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_ssel_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
