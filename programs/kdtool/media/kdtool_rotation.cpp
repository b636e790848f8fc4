// The rotation policy commands: make, change, list, rename and remove the
// rule lists along which volumes travel between locations.
#include <cstring>
#include <string>

#include "core/media/rotation_policy.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Implements the commands that create, modify, list, rename and delete rotation policies. Creation
// builds a policy object in memory and change fetches a stored one; both check the rule list
// before cvt__exec_object writes it. List, remove and rename go through the shared verb functions,
// which receive the callbacks in kObjectKind. A policy object is freed by the function that
// fetched or built it, and successful changes queue a scheduler notice unless the session is a dry
// run.
constexpr int kListConfig = 0;
constexpr int kModConfig = 2;

int name_count(const cvt_rot_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// Sets a bit in the session's pending notices, so repeated calls within one command add nothing
// further. In a dry run no notice is left.
void notify_scheduler()
{
    if (kd::cvt::session().flags.dryrun) return;
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_CONFIG;
}

// Returns a policy that the caller must release with qob__free on its header, or null after
// reporting the error. The message is a format with one %s for the name.
qrp_policy *fetch_policy(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_ROTATION, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qrp_policy *>(o);
}

// Leaves the comments alone unless some were given, and otherwise replaces them as a whole. A
// single empty line is the request to clear them, so the old list is freed and nothing is copied.
// A new policy goes through here as well.
bool set_comments(qrp_policy *p, const cvt_rot_options &o)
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

// Changes one policy in memory and stores it only if each step succeeds. The order matters: the
// rules are edited first, then checked as a list, then compared with schedules and volumes, so
// each check sees the new rules.
bool change_one(const char *name, const cvt_rot_options &o)
{
    qrp_policy *p = fetch_policy(name, "Error: can't fetch rotation policy %s\n");
    if (p == nullptr) return false;
    bool ok = set_comments(p, o);
    if (ok) ok = o.ch_given ? cvt__change_rotation_rules(p, &o) : cvt__edit_rotation_rules(p, &o);
    if (ok) ok = cvt__check_rotation_rules(p);
    int err = 0;
    // The schedule check works with the location of the first rule. An added rule therefore
    // matters only at position 1; added at position 2 it leaves the first rule in place and the
    // check is skipped. An empty rule list is passed as the nil location.
    if (ok && (o.rule_given || o.rm_given || (o.add_given && o.position_given && o.position == 1)))
        ok = qtl__check_sked_conflict(&p->header.uuid,
                                      p->rules != nullptr ? &p->rules->location : &uu__nil, nullptr,
                                      &err) != 0;
    // Adding a rule does not lead to this check; it is made when rules were given anew or removed.
    if (ok && (o.rule_given || o.rm_given)) ok = cvt__check_rotation_volumes(p);
    if (ok && !cvt__exec_object(&p->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        ok = false;
    }
    qob__free(&p->header);
    return ok;
}

// Prints a policy as a bare name, as one line with its first comment, or in full with one line for
// each rule.
void print_policy(const qrp_policy *p, const cvt_rot_options &o)
{
    const char *name = p->header.name != nullptr ? p->header.name : "";
    const tx_text_list *c = p->comments;
    if (o.short_form) {
        cvt__print("%s\n", name);
        return;
    }
    if (!o.long_form) {
        cvt__print("%-16s %s\n", name, c != nullptr && c->count > 0 ? c->entries[0] : "");
        return;
    }
    cvt__print("%s:\n", name);
    const bool gui = kd::cvt::session().gui;
    for (int i = 0; c != nullptr && i < c->count; ++i)
        cvt__print("    %-24s%s\n", i == 0 || gui ? "Comment:" : "", c->entries[i]);
    int n = 0;
    // Rule numbers are not stored but counted along the list from 1, so they shift when a rule is
    // put in or taken out before them. The longest label, with a ten-digit number, takes 25
    // characters and fits the buffer of 32.
    for (const qrp_rule *r = p->rules; r != nullptr; r = r->next) {
        char label[32], where[QOB_TEXT_NAME_SIZE], event[QRP_EVENT_TEXT_SIZE],
            span[CVU_TIMEUNITS_TEXT_MAX];
        std::snprintf(label, sizeof label, "Rotation rule %d:", ++n);
        // A rule with the nil location has no object to name, so it is shown as an asterisk.
        if (uu__compare(&r->location, &uu__nil) == 0)
            std::strcpy(where, "*");
        else
            qob__text_name(QOB_TYPE_LOCATION, &r->location, where);
        cvt__print(
            "    %-24s%s : %s : %s\n", label, where,
            qrp__encode_event(static_cast<int>(r->event), event),
            cvu__timeunits_to_text(static_cast<int>(r->amount), static_cast<int>(r->unit), span));
    }
    char u[UU_STRING_SIZE];
    uu__to_string(&p->header.uuid, u);
    cvt__print("    UUID:                   %s\n", u);
}

int renamed(const qob_object *, const char *, const char *, void *)
{
    notify_scheduler();
    return 1;
}

// Passes the verdict of cvt__rot_in_use on unchanged as the answer for may_remove.
int check_in_use(const qob_object *object, const char *, void *)
{
    return cvt__rot_in_use(reinterpret_cast<const qrp_policy *>(object));
}

void removed(const char *, void *)
{
    notify_scheduler();
}

int list_policy(const char *name, void *ctx)
{
    qrp_policy *p = fetch_policy(name, "Error: can't read rotation policy object %s\n");
    if (p == nullptr) return 0;
    print_policy(p, *static_cast<const cvt_rot_options *>(ctx));
    qob__free(&p->header);
    return 1;
}

// Describes rotation policies to the shared verb functions. There is no may_rename here, as no
// rotation policy name is reserved in this table, while removal goes through check_in_use.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_ROTATION,
    .noun = "rotation policy",
    .odd_noun = "rotation policy",
    .odd_style = CVT_VERB_ODD_SEPARATED,
    .flags = CVT_VERB_CHECK_TO_ACT,
    .plural = "rotation policies",
    .enum_flags = QOB_ENUM_SORT,
    .rename = {"Error: at least one rotation policy name is required.\n", "Error: ", "rotation",
               "rotations"},
    .remove = {"Error: at least one rotation policy name is required.\n",
               "Error: ", "rotation policy", "rotation policies"},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = renamed,
    .may_remove = check_in_use,
    .removed = removed,
    .list_one = list_policy,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Makes exactly one policy per call; no name or several names are refused before anything is
// built. After that, errors only clear ok, so both the policy and the options are released at the
// end.
int cvt__mkrot(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_rot_options o{};
    if (!cvt__parse_rot_options(argc, argv, cvt__mkrot_options, &o)) return 1;
    if (name_count(o) != 1) {
        cvt__error(0, "Error: one rotation policy name should be specified.\n");
        cvt__free_rot_options(&o);
        return 1;
    }
    const char *name = o.names->entries[0];
    auto *p = reinterpret_cast<qrp_policy *>(cvt__make_shell(QOB_TYPE_ROTATION, name));
    bool ok = set_comments(p, o);
    cvt_rule_list rules{};
    // The rules are copied because the policy and the options are freed separately below and must
    // not share one list.
    if (ok) ok = cvt__copy_rules(o.rules.head, &rules) != 0;
    // Attached even when the copy failed, so that whatever rules holds belongs to the policy
    // before it is freed. Head and tail must be set together.
    p->rules = rules.head;
    p->rules_tail = rules.tail;
    if (ok) ok = cvt__check_rotation_rules(p) != 0;
    int err = 0;
    if (ok && !cvt__exec_object(&p->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't make rotation policy %s\n", name);
        ok = false;
    }
    if (ok) notify_scheduler();
    qob__free(&p->header);
    cvt__free_rot_options(&o);
    return ok ? 0 : 1;
}

// Goes on with the remaining names after a failure. One success is enough to notify the scheduler,
// and one failure is enough for an exit status of 1.
int cvt__chrot(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_rot_options o{};
    if (!cvt__parse_rot_options(argc, argv, cvt__chrot_options, &o)) return 1;
    int status = 0;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one rotation policy name is required.\n");
        status = 1;
    }
    bool changed = false;
    for (int i = 0; i < name_count(o); ++i) {
        if (change_one(o.names->entries[i], o))
            changed = true;
        else
            status = 1;
    }
    if (changed) notify_scheduler();
    cvt__free_rot_options(&o);
    return status;
}

int cvt__lsrot(int argc, char **argv)
{
    if (!cvt__need_right(kListConfig)) return 1;
    cvt_rot_options o{};
    if (!cvt__parse_rot_options(argc, argv, cvt__lsrot_options, &o)) return 1;
    int err = 0;
    // The options travel as context because list_policy reads the chosen form from them.
    const int ok = cvt__verb_list(&kObjectKind, o.names, &o, &err);
    cvt__free_rot_options(&o);
    return ok ? 0 : 1;
}
int cvt__rmrot(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_rot_options o{};
    if (!cvt__parse_rot_options(argc, argv, cvt__rmrot_options, &o)) return 1;
    int err = 0;
    // The context is null, which suits the remove callbacks here since neither of them reads it.
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_rot_options(&o);
    return ok ? 0 : 1;
}
// Uses the option table of the remove command. The context can be null as in cvt__rmrot, because
// the renamed callback ignores it.
int cvt__renrot(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_rot_options o{};
    if (!cvt__parse_rot_options(argc, argv, cvt__rmrot_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_rot_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
