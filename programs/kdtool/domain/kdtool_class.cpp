// The class commands: make, change, list, remove and rename the user
// classes whose rights decide what each user may run.
#include <cstring>
#include <string>

#include "core/objects/class_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Carries out the five class commands. Each handler checks one right, parses its words into a
// cvt_class_args, does the work, frees the arguments and returns 0 for success or 1 for failure.
// Making and changing work on class objects directly, while listing, removing and renaming hand
// kObjectKind to the shared verb routines, which reach back into this code through its function
// slots. A class object is fetched or made, used and then released through its header by the
// function that asked for it.
constexpr int kListConfig = 0;
constexpr int kModConfig = 2;
// The constants above are bit numbers, as cvt__need_right takes them; this is the matching mask
// for the rights word, 1 << 2 = 0x4. Both must agree with the numbers in the rights table.
constexpr uint32_t kModConfigBit = 1u << kModConfig;
// Where rmclass ends a line of member names.
constexpr size_t kMemberLine = 54;

const char *name_of(const tx_text_list *l, int i)
{
    return l->entries[i];
}

// The class of that name fetched, or null after message (with the name).
qcl_class *fetch_class(const char *name, const char *message)
{
    // The shell carries only type and name to say which class is wanted. It is freed on both
    // outcomes, before the result is looked at.
    qob_object *shell = cvt__make_shell(QOB_TYPE_CLASS, name);
    qob_object *found = nullptr;
    int err = 0;
    const bool ok = qob__exec(shell, &found, QOB_OP_FETCH, nullptr, &err) != 0;
    qob__free(shell);
    if (!ok) {
        cvt__error(err, message, name);
        return nullptr;
    }
    // The cast relies on the object header being the start of qcl_class; callers go back the other
    // way with &c->header. The caller owns the result and must free it.
    return reinterpret_cast<qcl_class *>(found);
}

// How many classes hold modconfig; -1 after the message.
int modconfig_holders()
{
    // The count comes from the stored classes at the time of the call, so it does not see a change
    // that change_one has made only in memory. A null list counts as zero holders.
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_CLASS, "right mod_config", 0, &list, &err)) {
        cvt__error(err, "Error: can't enumerate classes\n");
        return -1;
    }
    const int n = list != nullptr ? list->count : 0;
    qob__free_object_list(list);
    return n;
}

// Applies the parsed options to one class by fetching it, changing the copy in memory and writing
// it back. Returns false after a message when any step fails, so that cvt__chclass can go on with
// the next name.
bool change_one(const char *name, const cvt_class_args &a)
{
    qcl_class *c = fetch_class(name, "Error: can't fetch class %s\n");
    if (c == nullptr) return false;
    // Bits in neither mask keep their value. With rights 0x5, yes 0x2 and no 0x4, the result is
    // (0x5 | 0x2) & ~0x4 = 0x3.
    const uint32_t rights = (c->rights | a.yes_mask) & ~a.no_mask;
    bool ok = true;
    // The holders are counted only when this class has modconfig now and would lose it. The class
    // is still stored with the right, so it counts itself: 1 means it is the last holder and the
    // change is refused, 2 leaves one other. As the count is taken anew for each class, taking the
    // right from the only two holders in one command changes the first and refuses the second.
    if ((a.no_mask & kModConfigBit) && (c->rights & kModConfigBit)) {
        const int holders = modconfig_holders();
        if (holders < 0) {
            ok = false;
        } else if (holders < 2) {
            cvt__error(0,
                       "Error: cannot remove \"modconfig\" right from class %s.%sDoing so would "
                       "leave no class with this right.\n",
                       name, kd::cvt::session().gui ? " " : "\n       ");
            cvt__error(0, "Info: no changes made to class %s.\n", name);
            ok = false;
        }
    }
    // The given flags decide, not the values, so an omitted option leaves the stored level as it
    // was. If the update fails, only this copy has changed, and it is freed below.
    if (ok) {
        c->rights = rights;
        if (a.browse_given) c->browse = a.browse;
        if (a.tervane_given) c->tervane = a.tervane;
        if (a.file_system_given) c->file_system = a.file_system;
        int err = 0;
        if (!cvt__exec_object(&c->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
            cvt__error(err, "Error: can't change class %s\n", name);
            ok = false;
        }
    }
    qob__free(&c->header);
    return ok;
}

// Uses the same arguments as a filter: every yes right must be held, every no right must be
// absent, and a given level must be equal, not merely at least as high. With yes 0x6, a class with
// rights 0x4 fails because 0x4 & 0x6 is not 0x6. Without such options both masks are 0 and every
// class passes.
bool selected(const qcl_class *c, const cvt_class_args &a)
{
    if ((c->rights & a.yes_mask) != a.yes_mask) return false;
    if ((c->rights & a.no_mask) != 0) return false;
    if (a.browse_given && c->browse != a.browse) return false;
    if (a.tervane_given && c->tervane != a.tervane) return false;
    if (a.file_system_given && c->file_system != a.file_system) return false;
    return true;
}

// The label of a long listing: the first line of the word's ".rt" help
// message, or the word itself.
std::string label(const char *word)
{
    int err = 0;
    // The word "browse" looks up "browse.rt"; a null or empty text falls back to "browse", giving
    // the label "browse:".
    const std::string key = std::string(word) + ".rt";
    const char *text = cvt__message_text(&err, key.c_str());
    return std::string(text != nullptr && text[0] != '\0' ? text : word) + ":";
}

// Prints the bare name unless the long form was asked for; abbreviate only matters within the long
// form, where it puts the plain words in place of the help texts.
void print_class(const qcl_class *c, const cvt_class_args &a)
{
    const char *name = c->header.name != nullptr ? c->header.name : "";
    if (!a.long_form) {
        cvt__print("%s\n", name);
        return;
    }
    char browse[QCL_LEVEL_TEXT_SIZE], tervane[QCL_LEVEL_TEXT_SIZE], fs[QCL_LEVEL_TEXT_SIZE];
    qcl__encode_browse_rights(c->browse, browse);
    qcl__encode_access_rights(c->tervane, tervane);
    qcl__encode_access_rights(c->file_system, fs);
    cvt__print("%s:\n", name);
    if (a.abbreviate) {
        cvt__print("    browse:         %s\n", browse);
        cvt__print("    tervane:         %s\n", tervane);
        cvt__print("    file system:    %s\n", fs);
        for (const cvt_class_right *r = cvt__class_rights(); r->name != nullptr; ++r) {
            // Pads the name to a fixed column by printing the first pad characters of a 15-blank
            // string: "modself" has 7 letters, so 8 blanks follow its colon. The floor of 0
            // matters because printf ignores a negative precision and would print all 15.
            const int pad = 15 - static_cast<int>(std::strlen(r->name));
            cvt__print("    %s:%.*s%s\n", r->name, pad > 0 ? pad : 0, "               ",
                       (c->rights >> r->number) & 1 ? "yes" : "no");
        }
        return;
    }
    cvt__print("    %-48s %s\n", label("browse").c_str(), browse);
    cvt__print("    %-48s %s\n", label("tervanerights").c_str(), tervane);
    cvt__print("    %-48s %s\n", label("fsrights").c_str(), fs);
    for (const cvt_class_right *r = cvt__class_rights(); r->name != nullptr; ++r)
        cvt__print("    %-48s %s\n", label(r->name).c_str(),
                   (c->rights >> r->number) & 1 ? "yes" : "no");
}

// The members of the class in lines ended once they reach kMemberLine
// characters; false when the class has none (or on a failure, *failed).
bool report_members(const char *name, bool *failed)
{
    const std::string selection = std::string("class ") + name;
    qob_object_list *users = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_USER, selection.c_str(), QOB_ENUM_SORT, &users, &err)) {
        cvt__error(err, "Error:  can't enumerate class %s\n", name);
        *failed = true;
        // True here means the membership is unknown, which makes remove_allowed refuse just as it
        // does for a class with users.
        return true;
    }
    if (users == nullptr || users->count == 0) {
        qob__free_object_list(users);
        return false;
    }
    std::string out = "Error: unable to delete non-empty class.\n";
    out += "The following users are currently in the " + std::string(name) + " class:\n";
    std::string line;
    for (int i = 0; i < users->count; ++i) {
        // The name is added before the length is tested, so no name is split and a line may run
        // past the limit: 50 characters plus "alice " make 56, and the line ends there.
        line += std::string(users->entries[i].name != nullptr ? users->entries[i].name : "") + " ";
        if (line.size() >= kMemberLine) {
            out += line + "\n";
            line.clear();
        }
    }
    // Adds the unfinished last line; when the last name has just ended a line, this adds only a
    // newline.
    out += line + "\n";
    // The text goes through "%s" so that a percent sign in a user or class name is not read as a
    // format.
    cvt__error(0, "%s", out.c_str());
    qob__free_object_list(users);
    *failed = true;
    return true;
}

// Classes are fetched through a shell of the name, as everywhere here.
int fetch_by_shell(const char *name, qob_object **out, int *err)
{
    // Unlike fetch_class, this prints nothing and leaves the error code to the caller.
    qob_object *shell = cvt__make_shell(QOB_TYPE_CLASS, name);
    const int ok = qob__exec(shell, out, QOB_OP_FETCH, nullptr, err);
    qob__free(shell);
    return ok ? 1 : 0;
}

// A class with users stays.
int remove_allowed(const qob_object *, const char *name, void *)
{
    bool failed = false;
    // The answer is turned round: members found, or a failed lookup, give 0 and the class stays;
    // an empty class gives 1.
    return report_members(name, &failed) ? 0 : 1;
}

// The ctx is the cvt_class_args that cvt__lsclass passes along. A class the filter leaves out
// still returns 1, since only a failed fetch counts as a failure.
int list_class(const char *name, void *ctx)
{
    const auto &a = *static_cast<const cvt_class_args *>(ctx);
    qcl_class *c = fetch_class(name, "Error: can't read class object %s\n");
    if (c == nullptr) return 0;
    if (selected(c, a)) print_class(c, a);
    qob__free(&c->header);
    return 1;
}

// Describes classes to the shared verb routines. The initialisers must stay in the order in which
// the struct declares its fields, as C++ demands.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_CLASS,
    .noun = "class",
    .odd_noun = "class",
    .odd_style = CVT_VERB_ODD_INDENTED,
    .flags = 0,
    .plural = "classes",
    .enum_flags = QOB_ENUM_SORT,
    .rename = {"Error: one or more pairs of (old, new) class names are required.\n",
               "Error:  ", "class", "classes"},
    .remove = {"Error: one or more class names to remove are required.\n", "Error:  ", "class",
               "classes"},
    .fetch = fetch_by_shell,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = nullptr,
    .may_remove = remove_allowed,
    .removed = nullptr,
    .list_one = list_class,
    .finish = nullptr,
};

} // namespace

extern "C" {

int cvt__mkclass(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_class_args a{};
    // A failed parse has already freed the arguments, so returning at once leaks nothing.
    if (!cvt__parse_class_args(argc, argv, cvt__mkclass_options, &a)) return 1;
    // Starts as failure; only a successful create sets it to 0.
    int status = 1;
    const int n = a.names != nullptr ? a.names->count : 0;
    if (n == 0)
        cvt__error(0, "Error: a class name to make is required.\n");
    else if (n > 1)
        cvt__error(0, "Error: only one class may be created at a time.\n");
    else {
        const char *name = name_of(a.names, 0);
        auto *c = reinterpret_cast<qcl_class *>(cvt__make_shell(QOB_TYPE_CLASS, name));
        // Only the yes mask is used: a new class starts with no other rights, so a right given as
        // "no" is the same as one left out.
        c->rights = a.yes_mask;
        c->browse = a.browse_given ? a.browse : QCL_BROWSE_PERMITTED;
        c->tervane = a.tervane_given ? a.tervane : QCL_ACCESS_OWNER;
        c->file_system = a.file_system_given ? a.file_system : QCL_ACCESS_OWNER;
        int err = 0;
        if (!cvt__exec_object(&c->header, nullptr, QOB_OP_CREATE, nullptr, &err))
            cvt__error(err, "Error: can't make class %s\n", name);
        else
            status = 0;
        qob__free(&c->header);
    }
    cvt__free_class_args(&a);
    return status;
}

int cvt__chclass(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_class_args a{};
    if (!cvt__parse_class_args(argc, argv, cvt__chclass_options, &a)) return 1;
    int status = 0;
    if (a.names == nullptr || a.names->count == 0) {
        cvt__error(0, "Error: one or more class names to change are required.\n");
        status = 1;
    } else {
        // Every class is tried; one failure fails the command.
        for (int i = 0; i < a.names->count; ++i)
            if (!change_one(name_of(a.names, i), a)) status = 1;
        auto &s = kd::cvt::session();
        int err = 0;
        // The session's own user may belong to a changed class, so its rights are reloaded. This
        // happens even after a failure, because other classes in the list may have been updated.
        if (s.logged_in != nullptr && !qtl__recache_rights(s.logged_in, &err)) {
            cvt__error(err, "Error: can't reload user rights\n");
            status = 1;
        }
    }
    cvt__free_class_args(&a);
    return status;
}

int cvt__lsclass(int argc, char **argv)
{
    if (!cvt__need_right(kListConfig)) return 1;
    cvt_class_args a{};
    if (!cvt__parse_class_args(argc, argv, cvt__lsclass_options, &a)) return 1;
    int err = 0;
    // The arguments are passed twice, as the names to list and as the context for list_class, so
    // they must stay alive until the call returns.
    const int ok = cvt__verb_list(&kObjectKind, a.names, &a, &err);
    cvt__free_class_args(&a);
    return ok ? 0 : 1;
}
int cvt__rmclass(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_class_args a{};
    if (!cvt__parse_class_args(argc, argv, cvt__rmclass_options, &a)) return 1;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, a.names, &a.no_query, nullptr, &err);
    cvt__free_class_args(&a);
    return ok ? 0 : 1;
}
int cvt__renclass(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_class_args a{};
    // Takes the same options as rmclass; the names are read as pairs of old and new.
    if (!cvt__parse_class_args(argc, argv, cvt__rmclass_options, &a)) return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, a.names, &a.no_query, nullptr, &err);
    cvt__free_class_args(&a);
    return ok ? 0 : 1;
}

} // extern "C"
