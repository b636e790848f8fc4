// The job summary commands: make, change, list, rename and remove the
// summaries the scheduler writes and mails on their days.
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/summary_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtool/jobs/kdtool_jobs.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Each command parses its arguments into a cvt_sum_options, works through the names given and
// frees the options before returning. Making and changing first turn mail-to and host names into
// uuid texts, then fill in or edit a summary in memory, check that its flags can report something,
// and write it with one cvt__exec_object call. Removing, renaming and listing go through the
// shared verb code, which calls back here by way of kObjectKind. Changes are announced to the
// scheduler as a pending bit in the session.
constexpr char kCatalogSummary[] = "KDN-CATALOG-SUM";
// The flags that choose a type of job, at least one of which a summary must have. Subordinate,
// superseded, user and scheduled are not among them, so a summary with only those set counts as
// empty.
constexpr uint32_t kJobKinds = QSM_FLAG_BACKUPS | QSM_FLAG_RESTORES | QSM_FLAG_DB_BACKUPS |
                               QSM_FLAG_DB_RESTORES | QSM_FLAG_CATALOG | QSM_FLAG_DUPLICATIONS |
                               QSM_FLAG_MEDIA_MOVEMENTS;
// The widest line print_entries builds by joining entries.
constexpr size_t kLineMax = 79;

// The list stays null until the parser meets a first name, so null counts as zero names.
int name_count(const cvt_sum_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// Only marks the notice as pending in the session; nothing is sent from here. A dry run leaves the
// bit alone.
void notify_scheduler()
{
    if (kd::cvt::session().flags.dryrun) return;
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_CONFIG;
}

// An unknown word also yields 0, which is the row of "backup", so pass only words that stand in
// cvt__sum_kinds. "catalog" gives 9 and "subjobs" gives 7.
int kind_index(const char *word)
{
    for (int k = 0; k < CVT_SUM_KINDS; ++k)
        if (std::strcmp(cvt__sum_kinds[k].word, word) == 0) return k;
    return 0;
}

// The message must hold one %s for the name. The caller owns the result and releases it with
// qob__free on its header; casting between the two types relies on the header lying at the start
// of qsm_summary.
qsm_summary *fetch_summary(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_SUMMARY, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qsm_summary *>(o);
}

// A null source is success and leaves the target as it was, so options that were not given need no
// test at the call.
bool copy_list(const tx_text_list *from, tx_text_list **to, const char *message)
{
    int err = 0;
    if (from != nullptr && !tx__copy_text_list(from, to, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    return true;
}

// New comments replace the old ones, they are not appended. Without a comment option the stored
// ones stay.
bool set_comments(qsm_summary *s, const cvt_sum_options &o)
{
    if (!o.comment_given) return true;
    tx__free_text_list(&s->comments);
    // One empty string means "no comment": it comes from an empty --comment value, or from
    // --inputcomment ended without a line, where the parser adds an empty entry itself. The old
    // list is already freed by then, so nothing is copied.
    const bool clear =
        o.comments != nullptr && o.comments->count == 1 && o.comments->entries[0][0] == '\0';
    return clear || copy_list(o.comments, &s->comments, "Error: can't copy text list\n");
}

// Each kind has three states: yes, no, or 0 for not given. A new summary passes defaults as true,
// so kinds not given take by_default; a change passes false, so they keep their stored bit.
void apply_kinds(qsm_summary *s, const cvt_sum_options &o, bool defaults)
{
    for (int k = 0; k < CVT_SUM_KINDS; ++k) {
        const uint32_t flag = cvt__sum_kinds[k].flag;
        // Making a summary with only --user no sets every by_default kind except user, and leaves
        // superseded and catalog off.
        if (o.kinds[k] == CVT_YES || (o.kinds[k] == 0 && defaults && cvt__sum_kinds[k].by_default))
            s->flags |= flag;
        else if (o.kinds[k] == CVT_NO)
            s->flags &= ~flag;
    }
}

void apply_span(qsm_summary *s, const cvt_sum_options &o)
{
    if (o.days_given) s->days = o.days;
    if (o.time_given) s->time = o.time;
    // The three span fields are set together because the mode decides how the others are read:
    // after --since the unit is a day and the value a time of day, after --covers they are a time
    // unit and a count.
    if (o.covers_given || o.since_given) {
        s->span_mode = o.span_mode;
        s->span_value = o.span_value;
        s->span_unit = o.span_unit;
    }
}

// Builds the summary in memory and creates it only if every step before succeeded. After the shell
// exists, failures are carried in ok instead of returning, so that the one qob__free at the end
// runs on each path.
bool make_one(const char *name, const cvt_sum_options &o)
{
    // The const_cast is there because the check takes a plain void pointer; cvt__check_catalog_sum
    // reads the options as const.
    if (cvt__check_reserved_name(cvt__reserved_summaries, name, CVT_OP_CREATE,
                                 const_cast<cvt_sum_options *>(&o), 0)) {
        cvt__error(0, "Error: reserved summary schedule %s cannot be created\n", name);
        return false;
    }
    auto *s = reinterpret_cast<qsm_summary *>(cvt__make_shell(QOB_TYPE_SUMMARY, name));
    // The first copy that fails skips the rest. The fields below are still filled in, but with ok
    // false the object is not created.
    bool ok = copy_list(o.comments, &s->comments, "Error: can't copy comment text list\n") &&
              copy_list(o.mailto, &s->recipients, "Error: can't copy mailto text list\n") &&
              copy_list(o.hosts, &s->hosts, "Error: can't copy hosts text list\n");
    apply_span(s, o);
    // Starts from no flags, so that the options and the defaults alone decide the selection.
    s->flags = 0;
    apply_kinds(s, o, true);
    // Has to follow apply_kinds, since it judges the final flags and not the options as typed.
    if (ok) ok = cvt__check_sum_selection(name, s->flags) != 0;
    int err = 0;
    if (ok && !cvt__exec_object(&s->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
        cvt__error(err, "Error: can't create summary schedule %s\n", name);
        ok = false;
    }
    qob__free(&s->header);
    return ok;
}

// Applies the list options of a change to one stored list. The message must hold one %s for the
// name; with no list option given the stored list is not touched.
bool edit(tx_text_list **list, const tx_text_list *set, const tx_text_list *add,
          const tx_text_list *rm, const char *message, const char *name)
{
    if (set == nullptr && add == nullptr && rm == nullptr) return true;
    int err = 0;
    // Replacing runs first and in a call of its own, so additions and removals given along with it
    // work on the new list and not on the stored one.
    if ((set != nullptr && !cvt__edit_list(list, set, nullptr, nullptr, &err)) ||
        ((add != nullptr || rm != nullptr) && !cvt__edit_list(list, nullptr, add, rm, &err))) {
        cvt__error(err, message, name);
        return false;
    }
    // A list edited down to nothing is released, not kept as a list of zero entries.
    if (*list != nullptr && (*list)->count == 0) tx__free_text_list(list);
    return true;
}

// Edits a fetched copy and writes it back with a single update at the end. When any step fails the
// copy is just freed, so no half-made change is written.
bool change_one(const char *name, const cvt_sum_options &o)
{
    qsm_summary *s = fetch_summary(name, "Error: can't fetch summary schedule %s\n");
    if (s == nullptr) return false;
    bool ok = true;
    // The options go along so that cvt__check_catalog_sum can see which kinds are being turned
    // off.
    if (cvt__check_reserved_name(cvt__reserved_summaries, name, CVT_OP_CHANGE,
                                 const_cast<cvt_sum_options *>(&o), 0)) {
        cvt__error(0, "Error: illegal operation on reserved summary schedule %s\n", name);
        ok = false;
    }
    if (ok) {
        apply_kinds(s, o, false);
        apply_span(s, o);
        ok = set_comments(s, o) &&
             edit(&s->recipients, o.mailto, o.add_mailto, o.rm_mailto,
                  "Error: can't update e-mail list in %s\n", name) &&
             edit(&s->hosts, o.hosts, o.add_hosts, o.rm_hosts,
                  "Error: can't update hosts list in %s\n", name);
    }
    // The stored flags count here together with the options: a summary that has user but not
    // scheduled is refused when changed with --user no, as neither would be left.
    if (ok) ok = cvt__check_sum_selection(name, s->flags) != 0;
    int err = 0;
    if (ok && !cvt__exec_object(&s->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        ok = false;
    }
    qob__free(&s->header);
    return ok;
}

// The entries of a list shown by name: a uuid text by its object's name,
// left out when the object is gone.
void print_entries(const char *label, const tx_text_list *list, int type)
{
    // For the gui each entry gets a line of its own with the label repeated; otherwise entries are
    // joined into wrapped lines and only the first carries the label.
    const bool gui = kd::cvt::session().gui;
    std::string line;
    bool labelled = false;
    // Later lines print an empty label padded to the same 24 columns, so their entries line up
    // under the first.
    auto flush = [&]() {
        if (line.empty()) return;
        cvt__print("    %-24s%s\n", labelled && !gui ? "" : label, line.c_str());
        labelled = true;
        line.clear();
    };
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        std::string entry = list->entries[i];
        uu_uuid u{};
        int err = 0;
        // Text that is no uuid, such as a mail address, is shown as it stands.
        if (uu__from_string(&u, entry.c_str(), &err)) {
            // Only a definite "no such object" leaves the entry out.
            qob_object *o = nullptr;
            if (qob__fetch_by_uuid(type, &u, &o, &err)) {
                entry = o->name != nullptr ? o->name : entry;
                qob__free(o);
            } else if (err == QOB_ERR_UUID_NOT_FOUND) {
                continue;
            } else {
                // The fetch failed for some other reason, so the object may still exist. The text
                // from qob__text_name is shown instead, unless it is only the uuid again.
                char buf[QOB_TEXT_NAME_SIZE];
                entry = qob__text_name(type, &u, buf);
                if (entry.rfind("UUID=", 0) == 0) continue;
            }
        }
        if (gui) {
            line = entry;
            flush();
            continue;
        }
        // The 28 is the indent of 4 plus the label's 24 columns. With 40 characters in the line,
        // an entry of 10 gives 28 + 40 + 1 + 10 = 79 and still fits; one of 11 starts a new line.
        // An entry too long for any line is printed alone, since an empty line is not flushed.
        if (!line.empty() && 28 + line.size() + 1 + entry.size() > kLineMax) flush();
        line += (line.empty() ? "" : " ") + entry;
    }
    // Prints the last, partly filled line. When no entry was kept there is nothing to flush, and
    // the label does not appear either.
    flush();
}

void print_long(const qsm_summary *s)
{
    const bool gui = kd::cvt::session().gui;
    char days[CVU_DAYS_TEXT_MAX] = "", time[16] = "";
    cvu__get_days_from_mask(static_cast<int>(s->days), 0x4c, days);
    cvt__hms_text(s->time, time, sizeof time);
    cvt__print("%s:\n", s->header.name != nullptr ? s->header.name : "");
    // Without any day text the whole line is left out, time included.
    if (days[0] != '\0') cvt__print("    Produce on:              %s at %s\n", days, time);
    // The unit is read as a day here and as a time unit in the branch below. A "last" span whose
    // unit is 0 prints no line at all.
    if (s->span_mode == QSM_SPAN_SINCE) {
        char day[32] = "", at[16] = "";
        if (s->span_unit == QSM_SPAN_TODAY)
            std::snprintf(day, sizeof day, "today");
        else if (s->span_unit == QSM_SPAN_YESTERDAY)
            std::snprintf(day, sizeof day, "yesterday");
        else
            cvu__get_day_from_value(s->span_unit, CVU_DAY_FULL, day);
        cvt__hms_text(s->span_value, at, sizeof at);
        cvt__print("    Include activity since:  %s at %s\n", day, at);
    } else if (s->span_mode == QSM_SPAN_LAST && s->span_unit != 0) {
        char span[CVU_TIMEUNITS_TEXT_MAX];
        cvt__print("    Covers preceding:        %s\n",
                   cvu__timeunits_to_text(s->span_value, s->span_unit, span));
    }
    print_entries("Mail to:", s->recipients, QOB_TYPE_USER);
    print_entries("Limit report to hosts:", s->hosts, QOB_TYPE_HOST);
    // The label stands on the first comment line only, but on each one for the gui, as
    // print_entries does.
    for (int i = 0; s->comments != nullptr && i < s->comments->count; ++i)
        cvt__print("    %-25s%s\n", i == 0 || gui ? "Comment:" : "", s->comments->entries[i]);
    cvt__print("    In the report, include:\n");
    for (const cvt_sum_kind &k : cvt__sum_kinds)
        cvt__print("        %-25s%s\n", k.label, (s->flags & k.flag) ? "yes" : "no");
}

// Hook of the rename verb: 0 refuses this name, 1 lets it through. No options are passed, as the
// name and the operation are enough to decide.
int rename_allowed(const qob_object *, const char *name, void *)
{
    if (cvt__check_reserved_name(cvt__reserved_summaries, name, CVT_OP_RENAME, nullptr, 0)) {
        cvt__error(0, "Error: reserved summary schedule %s cannot be renamed\n", name);
        return 0;
    }
    return 1;
}

// Hands the result back unchanged and marks the scheduler notice only on success. Removing and
// renaming rely on this hook, as their commands do not call notify_scheduler themselves.
int finish(int ok, void *)
{
    if (ok) notify_scheduler();
    return ok;
}

// Hook of the remove verb, with the same results as rename_allowed.
int remove_allowed(const qob_object *, const char *name, void *)
{
    if (cvt__check_reserved_name(cvt__reserved_summaries, name, CVT_OP_REMOVE, nullptr, 0)) {
        cvt__error(0, "Error: reserved summary schedule %s cannot be removed\n", name);
        return 0;
    }
    return 1;
}

// The scheduler's files of the summary go with it; a file never written
// is no fault.
void removed(const char *name, void *)
{
    // The two values of data name two files for the same summary.
    for (int data : {0, 1}) {
        char leaf[QSM_LEAF_MAX];
        qsm__bs_leaf(data, name, leaf);
        int err = 0;
        // The result and err are deliberately dropped, so a file that is not there does not turn
        // the removal into a failure.
        cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_DELETE, CVCF_NK_SUMMARY_LOG, leaf, 0, &err);
    }
}

// The context is the cvt_sum_options that cvt__lssum gives to the list verb; passing anything else
// there would break this cast.
int list_summary(const char *name, void *ctx)
{
    return cvt__show_sum(static_cast<const cvt_sum_options *>(ctx), name) ? 1 : 0;
}

// What the shared remove, rename and list verbs need to know about summaries: the wording of their
// messages and the hooks above. C++ wants designated initialisers in the order the members are
// declared, so a new entry has to go in its proper place.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_SUMMARY,
    .noun = "summary schedule",
    .odd_noun = "summary schedule",
    .odd_style = CVT_VERB_ODD_INDENTED_TWO,
    .flags = CVT_VERB_LIST_STOPS,
    .plural = "summary schedules",
    .enum_flags = QOB_ENUM_SORT,
    .rename = {"Error: at least one summary schedule name is required.\n",
               "Error: ", "summary schedule", "summary schedules"},
    .remove = {"Error: at least one summary schedule name is required.\n",
               "Error: ", "summary schedule", "summary schedules"},
    .fetch = nullptr,
    .may_rename = rename_allowed,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = nullptr,
    .may_remove = remove_allowed,
    .removed = removed,
    .list_one = list_summary,
    .finish = finish,
};

} // namespace

extern "C" {

// The row names remove and rename as its operations and leaves changes to cvt__check_catalog_sum,
// which looks at the options. The row with a null name ends the table.
const cvt_reserved_name cvt__reserved_summaries[] = {
    {kCatalogSummary, CVT_OP_REMOVE | CVT_OP_RENAME, cvt__check_catalog_sum},
    {nullptr, 0, nullptr},
};

// Returns 1 to refuse. Only a change that comes with options is looked at; other operations pass
// here with 0. Both kinds are tested before returning, so a change with --catalog no and --subjobs
// no reports two errors.
int cvt__check_catalog_sum(const char *name, int operation, void *object, int)
{
    if (operation != CVT_OP_CHANGE || object == nullptr) return 0;
    const auto *o = static_cast<const cvt_sum_options *>(object);
    int refused = 0;
    if (o->kinds[kind_index("catalog")] == CVT_NO) {
        cvt__error(0, "Error: Catalog option cannot be disabled for reserved summary %s\n", name);
        refused = 1;
    }
    if (o->kinds[kind_index("subjobs")] == CVT_NO) {
        cvt__error(0, "Error: Subjobs option cannot be disabled for reserved summary %s\n", name);
        refused = 1;
    }
    return refused;
}

// Returns 1 when the flags can select some job. Two groups must each have a member: a type of job,
// and user or scheduled. Backups with neither user nor scheduled fail the second test, though a
// job type is chosen.
int cvt__check_sum_selection(const char *name, uint32_t flags)
{
    // The gui gets the message on one line. Elsewhere it breaks and the seven spaces line the rest
    // up behind "Error: ".
    const char *gap = kd::cvt::session().gui ? " " : "\n       ";
    if ((flags & kJobKinds) == 0) {
        cvt__error(0,
                   "Error: neither backups, restores, duplications nor media movement jobs are "
                   "selected; \"%s\" reports%swould be empty.\n",
                   name, gap);
        return 0;
    }
    if ((flags & (QSM_FLAG_USER | QSM_FLAG_SCHEDULED)) == 0) {
        cvt__error(0,
                   "Error: neither scheduled nor user jobs are selected; \"%s\" reports%swould be "
                   "empty.\n",
                   name, gap);
        return 0;
    }
    return 1;
}

int cvt__show_sum(const cvt_sum_options *o, const char *name)
{
    // The summary is fetched even for the short form, which prints only the name, so a name that
    // does not exist is an error in every form.
    qsm_summary *s = fetch_summary(name, "Error: cannot read summary '%s'\n");
    if (s == nullptr) return 0;
    if (o->short_form) {
        cvt__print("%s\n", name);
    } else if (o->long_form) {
        print_long(s);
    } else {
        char days[CVU_DAYS_TEXT_MAX] = "", time[16] = "";
        cvu__get_days_from_mask(static_cast<int>(s->days), 0x4c, days);
        if (days[0] == '\0')
            cvt__print("%-24s not scheduled\n", name);
        else
            cvt__print("%-24s %s at %s\n", name, days, cvt__hms_text(s->time, time, sizeof time));
    }
    qob__free(&s->header);
    return 1;
}

int cvt__mksum(int argc, char **argv)
{
    cvt_sum_options o{};
    // A failed parse has already freed the options, so returning at once leaks nothing.
    if (!cvt__parse_sum_options(argc, argv, cvt__mksum_options, &o)) return 1;
    int status = 1;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: one or more summary schedule names is required.\n");
    } else if (cvt__resolve_mail_users(o.mailto) & cvt__resolve_host_names(o.hosts)) {
        status = 0;
        // A summary that fails sets the exit status but does not keep the remaining names from
        // being tried. An interrupt stops before the next name.
        for (int i = 0; i < name_count(o) && !kd::cvt::interrupted; ++i)
            if (!make_one(o.names->entries[i], o)) status = 1;
    }
    if (status == 0) notify_scheduler();
    cvt__free_sum_options(&o);
    return status;
}

int cvt__chsum(int argc, char **argv)
{
    cvt_sum_options o{};
    if (!cvt__parse_sum_options(argc, argv, cvt__chsum_options, &o)) return 1;
    int status = 1;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one summary schedule name is required.\n");
    } else {
        int resolved = 1;
        // The &= makes each list be resolved whatever the earlier ones gave, so all bad names are
        // reported together. The lists are altered in place, which is why copies of the pointers
        // suffice; options not given are null and resolve to 1.
        for (tx_text_list *l : {o.mailto, o.add_mailto, o.rm_mailto})
            resolved &= cvt__resolve_mail_users(l);
        for (tx_text_list *l : {o.hosts, o.add_hosts, o.rm_hosts})
            resolved &= cvt__resolve_host_names(l);
        // One name that cannot be resolved in any of the six lists stops the command before the
        // first summary is fetched.
        if (resolved) {
            status = 0;
            for (int i = 0; i < name_count(o) && !kd::cvt::interrupted; ++i)
                if (!change_one(o.names->entries[i], o)) status = 1;
        }
    }
    if (status == 0) notify_scheduler();
    cvt__free_sum_options(&o);
    return status;
}

// The verb code does the work and calls remove_allowed, removed and finish from kObjectKind. It
// returns nonzero for success, which is turned round into an exit status.
int cvt__rmsum(int argc, char **argv)
{
    cvt_sum_options o{};
    if (!cvt__parse_sum_options(argc, argv, cvt__rmsum_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_sum_options(&o);
    return ok ? 0 : 1;
}
// Shares the option table of cvt__rmsum, since the no-query options are all that it takes.
int cvt__rensum(int argc, char **argv)
{
    cvt_sum_options o{};
    if (!cvt__parse_sum_options(argc, argv, cvt__rmsum_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_sum_options(&o);
    return ok ? 0 : 1;
}

// The options are passed as the context, through which list_summary learns whether the long or the
// short form was asked for.
int cvt__lssum(int argc, char **argv)
{
    cvt_sum_options o{};
    if (!cvt__parse_sum_options(argc, argv, cvt__lssum_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_list(&kObjectKind, o.names, &o, &err);
    cvt__free_sum_options(&o);
    return ok ? 0 : 1;
}
} // extern "C"
