// The media family commands: make, change, list, rename and remove the
// families that say how volumes written for them are kept and reused.
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Implements the commands that create, modify, list, rename and delete media families in the
// object store. Each command checks a right, has cvt__parse_mf_options fill one cvt_mf_options,
// works through the names and frees the options. Make and change loop over make_one and change_one
// themselves, while list, remove and rename pass the names to the shared verb functions together
// with kObjectKind and its callbacks. The table cvt__reserved_families guards the built-in
// families, and its hooks can switch off single options of a change. Completed work leaves a
// scheduler notice in the session, except in a dry run.
constexpr int kListConfig = 0;
constexpr int kModConfig = 2;
// The memory tag for the volume-id text; set_vid allocates and frees the field under this same
// tag, so both calls must keep using it.
constexpr const char *kVidfTag = "QMF/vidf";

// The seven blanks after the line break line the names up with the text behind "Error: ", which is
// seven characters long. With a GUI session the message stays on one line.
const char *separator()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

int name_count(const cvt_mf_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// Fetches a family by name or reports the failure and returns null. The message is used as a
// format and must hold exactly one %s for the name. The caller owns the result and releases it
// with qob__free on its header.
qmf_family *fetch_family(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qmf_family *>(o);
}

// The volume-id file specification the options ask for; *given false
// when they name none.
std::string vid_spec(const cvt_mf_options &o, bool *given)
{
    *given = true;
    // At most one of these choices is set, because final_checks refuses a second one, so the order
    // of the tests decides nothing. A vid_family of "F" becomes the QMF_VIDF_LINK word, a blank
    // and "F".
    if (o.vid_default) return QMF_VIDF_DEFAULT;
    if (o.vid_family != nullptr) return std::string(QMF_VIDF_LINK) + " " + o.vid_family;
    if (o.vid_file != nullptr) return o.vid_file;
    // A family of its own: the empty specification.
    if (o.vid_unique) return "";
    *given = false;
    // This returns the same empty text as the unique choice, so only *given tells "leave it as it
    // is" from "make it unique".
    return "";
}

// Replaces the family's volume-id specification. An empty one is stored as a null field, which is
// how a family with its own volume ids is kept. On failure the field may still hold the refused
// text, so the caller must not store the family after a false result.
bool set_vid(qmf_family *f, const std::string &spec, const char *message)
{
    mm__free(kVidfTag, f->vidf);
    f->vidf = nullptr;
    if (spec.empty()) return true;
    f->vidf = tx__malloc_and_copy(kVidfTag, spec.c_str());
    int err = 0;
    // The validation reads the specification from the family itself, so the text has to be in
    // place before the call.
    if (f->vidf == nullptr || !qmf__validate_vidf_name(f, &err)) {
        cvt__error(f->vidf == nullptr ? CVT_ERR_NO_MEMORY : err, "%s", message);
        return false;
    }
    return true;
}

// The text is built in a local buffer and copied into the returned string before that buffer goes
// away.
std::string duration_text(uint32_t count, uint32_t unit)
{
    char buf[CVU_TIMEUNITS_TEXT_MAX];
    return cvu__timeunits_to_text(static_cast<int>(count), static_cast<int>(unit), buf);
}

// Turns the stored volume-id specification into words for the long listing. The kind found by
// qmf__vidf_name picks the wording, and a failed lookup or a null name is treated as an empty
// name.
std::string vid_text(const qmf_family *f)
{
    int kind = 0, err = 0;
    const char *name = nullptr;
    if (!qmf__vidf_name(f, &kind, &name, &err) || name == nullptr) name = "";
    const char *own = f->header.name != nullptr ? f->header.name : "";
    if (kind == CVCF_NK_VOL_SEQUENCE) {
        // A sequence that carries the family's own name is its private one. Another name means the
        // ids are shared with that family, and an empty name means the default sequence.
        if (std::strcmp(name, own) == 0) return "unique to this media family";
        if (name[0] != '\0') return std::string("same as for media family ") + name;
        return "system default";
    }
    if (kind == CVCF_NK_ADMIN_FILE)
        return std::string("from file \"") + name + "\" in the administrative directory";
    if (kind == CVCF_NK_PATH)
        return std::string("from file \"") + name + "\" on the administrative server";
    return std::string("file file \"") + name + "\" (internal file type unknown)";
}

std::string object_name(int type, const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

// Only sets a bit in the session, so calling it once for each renamed or removed family still
// leaves a single pending notice. A dry run leaves the bits alone, since nothing was changed that
// the scheduler would need to read.
void notify_scheduler()
{
    if (kd::cvt::session().flags.dryrun) return;
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_CONFIG;
}

// Builds a new family in memory, fills it from the options and stores it. Once the shell exists,
// errors only clear ok, so that every path reaches the qob__free at the end.
bool make_one(const char *name, const cvt_mf_options &o)
{
    // The const_cast serves the signature of the check. The hooks in cvt__reserved_families return
    // at once for anything but a change, so these options, which are shared by all names of the
    // command, stay untouched.
    if (cvt__check_reserved_name(cvt__reserved_families, name, CVT_OP_CREATE,
                                 const_cast<cvt_mf_options *>(&o), 0)) {
        cvt__error(0, "Error: reserved media family %s cannot be created.\n", name);
        return false;
    }
    auto *f = reinterpret_cast<qmf_family *>(cvt__make_shell(QOB_TYPE_FAMILY, name));
    bool ok = true;
    int err = 0;
    if (o.window_given) {
        f->window_count = static_cast<uint32_t>(o.window_count);
        f->window_unit = static_cast<uint32_t>(o.window_unit);
    }
    // Content-managed unless a retention time is given.
    if (o.retain_given) {
        f->retain_count = static_cast<uint32_t>(o.retain_count);
        f->retain_unit = static_cast<uint32_t>(o.retain_unit);
    }
    if (o.duplication_given) f->duplication = o.duplication;
    // A single empty comment line is the way to ask for no comments, so it is not copied. An empty
    // line among several others is kept as an ordinary line.
    const bool clear =
        o.comments != nullptr && o.comments->count == 1 && o.comments->entries[0][0] == '\0';
    if (o.comments != nullptr && !clear && !tx__copy_text_list(o.comments, &f->comments, &err)) {
        cvt__error(err, "Error: can't copy text list\n");
        ok = false;
    }
    // The field has the reverse sense of its name: 1 means volumes are not appendable, as
    // cvt__print_mf shows. The append option needs no handling here because leaving out no_append
    // already stores 0.
    f->append = o.no_append ? 1 : 0;
    bool given = false;
    // Whether a choice was given does not matter for a new family: without one the specification
    // is empty, the same as asking for unique ids.
    const std::string spec = vid_spec(o, &given);
    if (ok && !set_vid(f, spec, "Error: invalid volume ID file specified\n")) ok = false;
    if (o.rotation_given) f->rotation = o.rotation;
    if (o.scratch_given) f->scratch_pool = o.scratch_pool;
    // This check compares retain_unit with that of the policy's destination, so it has to come
    // after the retention fields are filled in and before the family is stored.
    if (ok && !cvt__check_mf_dup_policy(&f->header)) ok = false;
    if (ok && !cvt__exec_object(&f->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
        cvt__error(err, "Error: can't create media family %s\n", name);
        ok = false;
    }
    qob__free(&f->header);
    return ok;
}

// Fetches a family, applies the given options to it in memory and writes it back. Nothing reaches
// the store unless every check has left ok true, so a refused change leaves the stored family as
// it was.
bool change_one(const char *name, const cvt_mf_options &given_options)
{
    qmf_family *f = fetch_family(name, "Error: can't fetch media family %s\n");
    if (f == nullptr) return false;
    // The reserved rows may drop options for this family only.
    cvt_mf_options o = given_options;
    // The hook edits o, a shallow copy. Its strings and lists still belong to the caller, so a
    // hook may clear flags but must not free anything, and o is not freed here.
    if (cvt__check_reserved_name(cvt__reserved_families, name, CVT_OP_CHANGE, &o, 0)) {
        cvt__error(0, "Error: illegal operation on reserved media family %s\n", name);
        qob__free(&f->header);
        return false;
    }
    bool ok = true;
    int err = 0;
    // The field records "no append", so the append option clears it and no_append sets it. With
    // neither option the stored value stays.
    if (o.append) f->append = 0;
    if (o.no_append) f->append = 1;
    if (o.window_given) {
        f->window_count = static_cast<uint32_t>(o.window_count);
        f->window_unit = static_cast<uint32_t>(o.window_unit);
    }
    // Returning to content management clears the count and disables the unit, since the unit is
    // what tells the two kinds of family apart. Parsing has already refused both options together,
    // but a reserved hook may have cleared either one.
    if (o.content_managed) {
        f->retain_count = 0;
        f->retain_unit = CVU_UNIT_DISABLED;
    } else if (o.retain_given) {
        f->retain_count = static_cast<uint32_t>(o.retain_count);
        f->retain_unit = static_cast<uint32_t>(o.retain_unit);
    }
    if (o.comment_given) {
        // New comments replace the old ones rather than being added to them. A single empty line
        // therefore stops after this call and leaves the family without comments.
        tx__free_text_list(&f->comments);
        const bool clear =
            o.comments != nullptr && o.comments->count == 1 && o.comments->entries[0][0] == '\0';
        if (!clear && o.comments != nullptr &&
            !tx__copy_text_list(o.comments, &f->comments, &err)) {
            cvt__error(err, "Error: can't copy text list\n");
            ok = false;
        }
    }
    bool vid_given = false;
    const std::string spec = vid_spec(o, &vid_given);
    // Without a volume-id option the specification must be left alone; passing the empty text on
    // would turn a shared or file-based family into one with unique ids.
    if (ok && vid_given && !set_vid(f, spec, "Error: invalid volume ID file name specified\n"))
        ok = false;
    // Keeps the present policy before f->rotation is overwritten, because both the compatibility
    // check and the later volumes database step need the old and the new one.
    const uu_uuid old_policy = f->rotation;
    // An empty option value arrives as the nil id and means "no rotation policy". There is then no
    // object to fetch and no rule to compare, so these checks are skipped.
    if (ok && o.rotation_given && uu__compare(&o.rotation, &uu__nil) != 0) {
        if (!qmm__compatible_rotation_policies(name, &old_policy, &o.rotation, &err)) {
            cvt__error(0, "Error: new rotation policy is incompatible with present rotation "
                          "policy\n");
            ok = false;
        } else {
            qob_object *p = nullptr;
            if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &o.rotation, &p, &err)) {
                cvt__error(err, "Error: couldn't fetch the rotation object\n");
                ok = false;
            } else {
                // The conflict check gets the location of the first rule, or the nil id for a
                // policy without rules. The pointer leads into the fetched policy, so p may be
                // freed only after the call.
                const qrp_rule *first = reinterpret_cast<qrp_policy *>(p)->rules;
                if (!qtl__check_sked_conflict(
                        &o.rotation, first != nullptr ? &first->location : &uu__nil, name, &err))
                    ok = false;
                qob__free(p);
            }
        }
    }
    if (o.rotation_given) f->rotation = o.rotation;
    if (o.duplication_given) {
        f->duplication = o.duplication;
        // The retention options were applied further up, so a command that sets both retention and
        // duplication policy is judged by its new retention.
        if (ok && !cvt__check_mf_dup_policy(&f->header)) ok = false;
    }
    if (o.scratch_given) f->scratch_pool = o.scratch_pool;
    if (ok && !cvt__exec_object(&f->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        ok = false;
    }
    // The volumes follow only after the family itself has been stored, so they are not moved to a
    // policy that the store refused. A dry run must skip this step explicitly because it writes to
    // a different database.
    if (ok && o.rotation_given && !kd::cvt::session().flags.dryrun &&
        !qmm__change_mf_rotation_policy(name, &old_policy, &o.rotation, &err)) {
        cvt__error(err, "Warning: can't update volumes database to reflect rotation policy "
                        "change\n");
        ok = false;
    }
    qob__free(&f->header);
    return ok;
}

int rename_allowed(const qob_object *, const char *name, void *ctx)
{
    if (cvt__check_reserved_name(cvt__reserved_families, name, CVT_OP_RENAME, ctx, 0)) {
        cvt__error(0, "Error: reserved media family %s cannot be renamed.\n", name);
        return 0;
    }
    return 1;
}

int renamed(const qob_object *, const char *, const char *, void *)
{
    notify_scheduler();
    return 1;
}

// Refuses the reserved families first, and then any family that a duplication policy still names.
// A result of 1 lets the removal go on.
int remove_allowed(const qob_object *, const char *name, void *ctx)
{
    if (cvt__check_reserved_name(cvt__reserved_families, name, CVT_OP_REMOVE, ctx, 0)) {
        cvt__error(0, "Error: reserved media family %s cannot be removed.\n", name);
        return 0;
    }
    return cvt__mf_in_use(name);
}

void removed(const char *, void *)
{
    notify_scheduler();
}

// The context is the option block that cvt__lsmf passes to cvt__verb_list; it decides between
// short, normal and long form.
int list_family(const char *name, void *ctx)
{
    return cvt__print_mf(static_cast<const cvt_mf_options *>(ctx), name) ? 1 : 0;
}

// Describes media families to the shared list, remove and rename functions. The two may_ callbacks
// answer 1 to allow and 0 to refuse a name, and renamed and removed queue the scheduler notice.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_FAMILY,
    .noun = "media family",
    .odd_noun = "media family",
    .odd_style = CVT_VERB_ODD_NEWLINE,
    .flags = 0,
    .plural = "media families",
    .enum_flags = QOB_ENUM_SORT,
    .rename = {"Error: one or more media family names to rename are required.\n",
               "Error: ", "media family", "media families"},
    .remove = {"Error: one or more media family names to remove are required.\n",
               "Error: ", "media family", "media families"},
    .fetch = nullptr,
    .may_rename = rename_allowed,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = renamed,
    .may_remove = remove_allowed,
    .removed = removed,
    .list_one = list_family,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Clears the options that must not touch this family and lets the rest of the change proceed,
// which is why it returns 0 even after a warning. Only the retention option is dropped with a
// message; the content and append options go silently.
int cvt__quil_default_change(const char *, int operation, void *object, int)
{
    if (operation != CVT_OP_CHANGE || object == nullptr) return 0;
    auto *o = static_cast<cvt_mf_options *>(object);
    o->content_managed = 0;
    o->append = 0;
    o->no_append = 0;
    if (o->retain_given) {
        cvt__error(0, "Warning: can't change default QUIL media family to time-managed\n");
        o->retain_given = 0;
    }
    return 0;
}

// The counterpart for a family that must stay time-managed: a new retention time passes, while a
// switch to content management is dropped with a warning. The other options of the same command
// still apply.
int cvt__catalog_mf_change(const char *, int operation, void *object, int)
{
    if (operation != CVT_OP_CHANGE || object == nullptr) return 0;
    auto *o = static_cast<cvt_mf_options *>(object);
    if (o->content_managed) {
        cvt__error(0, "Warning: can't change KDN Catalog media family to content-managed\n");
        o->content_managed = 0;
    }
    return 0;
}

// Each row holds a name, a mask of operations and a hook for changes. The row with a null name
// ends the table and must stay last.
const cvt_reserved_name cvt__reserved_families[] = {
    {"QUIL-DEFAULT", CVT_OP_REMOVE | CVT_OP_RENAME, cvt__quil_default_change},
    {"KDN-CATALOG-MF", CVT_OP_REMOVE | CVT_OP_RENAME, cvt__catalog_mf_change},
    {nullptr, 0, nullptr},
};

// Returns 1 when the family may use its duplication policy. The family and the destination of the
// policy's first rule must both be time-managed or both content-managed. It reads the family as it
// stands in memory, so callers set retention and policy first. No policy at all passes.
int cvt__check_mf_dup_policy(const qob_object *family)
{
    const auto *f = reinterpret_cast<const qmf_family *>(family);
    if (uu__compare(&f->duplication, &uu__nil) == 0) return 1;
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DUPLICATION, &f->duplication, &o, &err)) {
        cvt__error(err, "Error: can not fetch duplication policy\n");
        return 0;
    }
    const auto *p = reinterpret_cast<const qdp_policy *>(o);
    const char *policy = o->name != nullptr ? o->name : "";
    int ok = 1;
    if (p->rules == nullptr) {
        cvt__error(0, "Error: no duplication rule for duplication policy %s\n", policy);
        ok = 0;
    } else {
        qob_object *dest = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_FAMILY, &p->rules->family, &dest, &err)) {
            cvt__error(err, "Error: can not read media family %s of duplication policy\n",
                       object_name(QOB_TYPE_FAMILY, p->rules->family).c_str());
            ok = 0;
        } else {
            // A nonzero retain_unit means time-managed. If the destination has one and this family
            // has 0, the values are true and false, and the message says the policy is time
            // managed but the family is not.
            const bool dest_time = reinterpret_cast<qmf_family *>(dest)->retain_unit != 0;
            if (dest_time != (f->retain_unit != 0)) {
                cvt__error(0, "Error: duplication policy %s not allowed\n", policy);
                cvt__error(0, "Error: policy is %s managed, but media family is not\n",
                           dest_time ? "time" : "content");
                ok = 0;
            }
            qob__free(dest);
        }
    }
    qob__free(o);
    return ok;
}

// The result reads the other way round from the name: 1 means no duplication policy refers to the
// family, and 0 means it is in use. A failed enumeration also gives 0, so a family is not removed
// when its use could not be determined.
int cvt__mf_in_use(const char *name)
{
    const std::string selection = std::string("family ") + name;
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_DUPLICATION, selection.c_str(), QOB_ENUM_SORT, &list, &err)) {
        cvt__error(err, "Error: can not enumerate duplication policies\n");
        return 0;
    }
    if (list == nullptr || list->count == 0) {
        qob__free_object_list(list);
        return 1;
    }
    std::string out = std::string("Error: media family \"") + name +
                      "\" is in use by duplication policy(s)" + separator();
    for (int i = 0; i < list->count; ++i)
        out += std::string(list->entries[i].name != nullptr ? list->entries[i].name : "") + " ";
    out += "\n";
    // The finished text contains object names, so it goes through "%s" and a percent sign in a
    // name is not taken as a format.
    cvt__error(0, "%s", out.c_str());
    qob__free_object_list(list);
    return 0;
}

// Prints one family and returns 1, or 0 if it can't be read. The short form is the bare name, the
// normal form a single line in columns, and the long form one labelled line for each setting that
// is present.
int cvt__print_mf(const cvt_mf_options *o, const char *name)
{
    qmf_family *f = fetch_family(name, "Error: can't read media family %s\n");
    if (f == nullptr) return 0;
    const std::string keep = f->retain_unit != 0
                                 ? "keep " + duration_text(f->retain_count, f->retain_unit)
                                 : std::string("content manages reuse");
    if (o->short_form) {
        cvt__print("%s\n", name);
    } else if (!o->long_form) {
        // A family without a write window gets an empty text, which the format still pads to 24
        // characters, so the retention column stays aligned.
        const std::string write =
            f->window_unit != 0 ? "write " + duration_text(f->window_count, f->window_unit) : "";
        cvt__print("%-16s %-24s %-24s%s\n", name, write.c_str(), keep.c_str(),
                   f->append ? " (noappend)" : "");
    } else {
        cvt__print("%s:\n", name);
        if (f->window_unit != 0)
            cvt__print("    Write window:           %s\n",
                       duration_text(f->window_count, f->window_unit).c_str());
        if (f->retain_unit != 0)
            cvt__print("    Keep volume set:        %s\n",
                       duration_text(f->retain_count, f->retain_unit).c_str());
        else
            cvt__print("    Keep volume set:        content manages reuse\n");
        cvt__print("    Appendable:             %s\n", f->append ? "no" : "yes");
        if (uu__compare(&f->duplication, &uu__nil) != 0)
            cvt__print("    Duplication policy:     %s\n",
                       object_name(QOB_TYPE_DUPLICATION, f->duplication).c_str());
        if (uu__compare(&f->rotation, &uu__nil) != 0)
            cvt__print("    Rotation policy:        %s\n",
                       object_name(QOB_TYPE_ROTATION, f->rotation).c_str());
        cvt__print("    Volume ID used:         %s\n", vid_text(f).c_str());
        if (f->scratch_pool != 0) cvt__print("    ZANTU scratch pool ID:  %d\n", f->scratch_pool);
        // On a terminal only the first comment line carries the label and the others are indented
        // beneath it. In a GUI session the label is repeated on each line.
        const bool gui = kd::cvt::session().gui;
        for (int i = 0; f->comments != nullptr && i < f->comments->count; ++i)
            cvt__print("    %-24s%s\n", i == 0 || gui ? "Comment:" : "", f->comments->entries[i]);
        char u[UU_STRING_SIZE];
        uu__to_string(&f->header.uuid, u);
        cvt__print("    UUID:                   %s\n", u);
    }
    qob__free(&f->header);
    return 1;
}

// The exit status is 1 if any name failed or the command was interrupted, but one failure does not
// stop the names after it. A failed parse has already released the options, so that path returns
// without freeing them.
int cvt__mkmf(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_mf_options o{};
    if (!cvt__parse_mf_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkmf_options, &o)) return 1;
    int status = 0;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: one or more media family names are required.\n");
        status = 1;
    }
    // Every family made gets the comment lines.
    for (int i = 0; i < name_count(o) && !kd::cvt::interrupted; ++i)
        if (!make_one(o.names->entries[i], o)) status = 1;
    if (kd::cvt::interrupted) status = 1;
    if (status == 0) notify_scheduler();
    cvt__free_mf_options(&o);
    return status;
}

// Works through the names like cvt__mkmf, but keeps changed apart from status. If the first of two
// families fails and the second succeeds, the scheduler is still told and the exit status is 1.
int cvt__chmf(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_mf_options o{};
    if (!cvt__parse_mf_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chmf_options, &o)) return 1;
    int status = 0;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: one or more media family names are required.\n");
        status = 1;
    }
    bool changed = false;
    for (int i = 0; i < name_count(o) && !kd::cvt::interrupted; ++i) {
        if (change_one(o.names->entries[i], o))
            changed = true;
        else
            status = 1;
    }
    if (kd::cvt::interrupted) status = 1;
    if (changed) notify_scheduler();
    cvt__free_mf_options(&o);
    return status;
}

int cvt__lsmf(int argc, char **argv)
{
    if (!cvt__need_right(kListConfig)) return 1;
    cvt_mf_options o{};
    if (!cvt__parse_mf_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsmf_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_list(&kObjectKind, o.names, &o, &err);
    cvt__free_mf_options(&o);
    return ok ? 0 : 1;
}
int cvt__rmmf(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_mf_options o{};
    if (!cvt__parse_mf_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmmf_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, &o, &err);
    cvt__free_mf_options(&o);
    return ok ? 0 : 1;
}
// Reads the same option table as removal, as both take names and the option that skips the
// confirmation. The options also serve as context, which rename_allowed hands to the reserved name
// check.
int cvt__renmf(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_mf_options o{};
    if (!cvt__parse_mf_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmmf_options, &o)) return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, &o, &err);
    cvt__free_mf_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
