// The policy tree commands: cdp and pwdp move in the tree, lsp lists it,
// setp, addp and rmp change values, resetp returns them to their defaults.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Lets the user browse and change policies laid out as a tree of root, classes and parameters.
// Names go through resolve, which joins them with the directory kept in a shell variable and
// yields a class id and a parameter: class 0 is the root, parameter 0 a directory. Listing runs
// through cvt__dp_ls_1 down to ls_policy, while setting, adding and removing share change.
// Commands that touch values first drop the cached class data, and changes collect their
// notification bits in the session's pending_notify. Successfully parsed options must be released
// with cvt__free_policy_options.
constexpr const char *kPolicyVar = "policyname";
constexpr int kPathSize = 1024;
constexpr int kValueSize = 2048;
constexpr int kLeafWidth = 32;
constexpr int kFullWidth = 42;
// Highest class id the root listing tries; a class with a greater id would not appear there.
constexpr int kRootClasses = 16;

// These codes link the option tables to the switch in cvt__parse_policy_options. A new option
// needs an entry in both, or the default case rejects it as an internal error.
enum : unsigned {
    kOptLong = 1,
    kOptShort,
    kOptDir,
    kOptFullname,
    kOptNovalue,
    kOptNodefault,
    kOptType,
    kOptDefaultvalue,
    kOptWebpass,
    kOptNoquery
};

bool dryrun()
{
    return kd::cvt::session().flags.dryrun != 0;
}

bool gui()
{
    return kd::cvt::session().gui;
}

// An unset variable reads as the empty string, which stands for the root. Paths are kept without a
// leading slash; cvt__pwdp adds it for display.
const char *current_dir()
{
    const char *v = cvt__get_var(kPolicyVar);
    return v != nullptr ? v : "";
}

// The name joined with the current directory and resolved.
bool resolve(const char *name, char *path, int *class_id, uint32_t *param)
{
    if (!cvt__resolve_path(0, current_dir(), name, path, kPathSize)) return false;
    return cvt__find_policy(path, kPathSize, class_id, param) != 0;
}

// Builds the message key of a help text: "daemons/webpass" with ".policy" becomes "daemons
// webpass.policy", and the root, whose path is empty, becomes "slash.policy".
std::string help_key(const std::string &path, const char *suffix)
{
    std::string key = path.empty() ? std::string("slash") : path;
    std::replace(key.begin(), key.end(), '/', ' ');
    return key + suffix;
}

std::string help_text(const std::string &path, const char *suffix)
{
    int err = 0;
    return cvt__message_text(&err, help_key(path, suffix).c_str());
}

// The reverse of resolve: class 0 gives the empty root path, parameter 0 the class name alone, and
// otherwise the row's name follows after a slash. A parameter without a row also gives just the
// class name.
std::string entry_path(int class_id, uint32_t param)
{
    if (class_id == 0) return "";
    char name[CVCF_CLASS_NAME_MAX];
    std::string path = cvcf__class_name(class_id, name);
    if (param != 0) {
        const cvt_dp_row *row = cvt__dp_find_row(param, nullptr);
        if (row != nullptr) path += std::string("/") + row->name;
    }
    return path;
}

// The shown name: the leaf (the root "/"), or the whole path, padded.
std::string shown_name(int flags, const std::string &path)
{
    std::string name;
    // With the leaf flag "daemons/webpass" shows as "webpass", without it as "/daemons/webpass".
    // The root is "/" either way.
    if (flags & CVT_LSP_LEAF) {
        const size_t slash = path.rfind('/');
        name = path.empty() ? "/" : slash == std::string::npos ? path : path.substr(slash + 1);
    } else {
        name = "/" + path;
    }
    if (gui()) name += ":";
    return name;
}

// The column must match the form chosen by shown_name, as full paths need more room than leaves.
// Longer names are not cut; they push the value to the right.
int width(int flags)
{
    return (flags & CVT_LSP_LEAF) ? kLeafWidth : kFullWidth;
}

// The local class is this host's configuration text file: writing it back
// as a class file would keep only the policies and drop every other line
// the file holds (its version, comments, settings of other programs).
bool local_refused(int class_id)
{
    if (class_id != CVCF_CLASS_LOCAL) return false;
    cvt__error(0, "Error: the local policies are this host's configuration text file; kdtool "
                  "does not change them.\n");
    return true;
}

// Drops the cached class data so that the class files are read afresh.
void fresh_classes()
{
    cvcf__free_all_class_data();
}

// Common body of setp, addp and rmp; returns the exit status, 0 for success. The first name is the
// policy and the others are its values or items. missing is printed when there are no names, and
// directory when the name leads to a class or the root.
int change(int argc, char **argv, int operation, const char *missing, const char *directory)
{
    cvt_dp_options o{};
    const int flags = operation == CVT_DP_REMOVE ? GO_OPTIONS_AFTER_NAMES : 0;
    if (!cvt__parse_policy_options(argc, argv, flags, cvt__no_options, &o)) return 1;
    int status = 1;
    fresh_classes();
    char path[kPathSize];
    int class_id = 0;
    uint32_t param = 0;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "%s", missing);
    } else if (resolve(o.names->entries[0], path, &class_id, &param)) {
        // A set without a value is refused, except for the two password policies, which are passed
        // on to cvt__set_policy_value without one. Parameter 0 is left out so that a directory
        // gets its own message below.
        if (operation == CVT_DP_SET && o.names->count == 1 && param != CVCF_P_NDMP_PASSWORD &&
            param != CVCF_P_KDHTTPD_SSL_PASSWORD && param != 0) {
            cvt__error(0, "Error: value required.  Use \"resetp\" to reset a policy to its "
                          "default.\n");
        } else if (param == 0) {
            // directory serves as the format string, so each caller's text must hold exactly one
            // %s for the path.
            cvt__error(0, directory, (std::string("/") + path).c_str());
        } else if (dryrun()) {
            // A dry run still refuses the local class, so its status agrees with a real run on
            // that point, but nothing is written.
            status = local_refused(class_id) ? 1 : 0;
        } else if (!local_refused(class_id)) {
            uint32_t style = 0;
            if (cvt__set_policy_value(operation, param, &o, &style)) {
                // Bits are added, not assigned, so notifications still pending from earlier
                // commands are kept.
                kd::cvt::session().pending_notify |= static_cast<int>(style & CVT_DP_NOTIFY_MASK);
                status = 0;
            }
        }
    }
    // Every path after successful parsing comes through here, which also wipes the typed values.
    cvt__free_policy_options(&o);
    return status;
}

void print_help_line(const std::string &text)
{
    if (!text.empty()) cvt__print("    %s\n", text.c_str());
}

// Prints one policy. Without the value flag this is its name, with help on the same line if asked
// for; otherwise the value is shown first and the help and type lines follow. Returns 0 only if
// the value can't be formatted.
int ls_policy(int flags, int class_id, uint32_t param)
{
    const std::string path = entry_path(class_id, param);
    const std::string name = shown_name(flags, path);
    const int w = width(flags);
    if (!(flags & CVT_LSP_VALUE)) {
        const std::string help = (flags & CVT_LSP_HELP) ? help_text(path, ".policy") : "";
        if (help.empty())
            cvt__print("%s\n", name.c_str());
        else
            cvt__print("%-*s %s\n", w, name.c_str(), help.c_str());
        if (flags & CVT_LSP_TYPE) print_help_line(help_text(path, ".type"));
        return 1;
    }
    char buf[kValueSize];
    const char *single = nullptr;
    const tx_text_list *lines = nullptr;
    unsigned char is_explicit = 0;
    // The value comes back either as one string in single or, when that is null, as a list in
    // lines. is_explicit tells a value that was set from one that is merely the default.
    if (!cvt__format_dp_value(param, CVT_DP_CURRENT, buf, sizeof buf, &single, &lines, &is_explicit,
                              (flags & CVT_LSP_WEBPASS) != 0))
        return 0;
    if (single != nullptr) {
        if (!(flags & CVT_LSP_DEFAULT)) {
            cvt__print("%-*s %s\n", w, name.c_str(), single);
        } else if (!is_explicit) {
            cvt__print("%-*s %-27s [default]\n", w, name.c_str(), single);
        } else if (flags & CVT_LSP_WEBPASS) {
            // Prints the bare value with no name or padding. This branch needs an explicitly set
            // value, since the default case is handled before it.
            cvt__print("%s\n", single);
        } else if (flags & CVT_LSP_DEFAULT_VALUE) {
            // The value is copied before the second format call, so the printed text doesn't
            // depend on what that call does with earlier results.
            const std::string value = single;
            char dbuf[kValueSize];
            const char *dsingle = nullptr;
            const tx_text_list *dlines = nullptr;
            unsigned char dexp = 0;
            std::string shown_default;
            if (cvt__format_dp_value(param, CVT_DP_DEFAULT, dbuf, sizeof dbuf, &dsingle, &dlines,
                                     &dexp, 0))
                shown_default = dsingle != nullptr ? dsingle : "(none)";
            cvt__print("%-*s %-27s [default is %s]\n", w, name.c_str(), value.c_str(),
                       shown_default.c_str());
        } else {
            cvt__print("%-*s %-27s\n", w, name.c_str(), single);
        }
    } else {
        // The name stands only beside the first entry and later ones are indented under it; in gui
        // mode each line repeats the name, so it can be read by itself.
        for (int i = 0; lines != nullptr && i < lines->count; ++i)
            cvt__print("%-*s %s\n", w, (i == 0 || gui()) ? name.c_str() : "", lines->entries[i]);
        // An empty list would otherwise print nothing, and the policy would be missing from the
        // listing.
        if (lines == nullptr || lines->count == 0) cvt__print("%s\n", name.c_str());
    }
    if (flags & CVT_LSP_HELP) print_help_line(help_text(path, ".policy"));
    if (flags & CVT_LSP_TYPE) print_help_line(help_text(path, ".type"));
    return 1;
}

} // namespace

extern "C" {

const go__option cvt__lsp_options[] = {
    {'l', "long", 0, kOptLong},       {'s', "short", 0, kOptShort},
    {'d', "dir", 0, kOptDir},         {'f', "fullname", 2, kOptFullname},
    {'V', "novalue", 3, kOptNovalue}, {'D', "nodefault", 3, kOptNodefault},
    {'t', "type", 4, kOptType},       {'v', "defaultvalue", 2, kOptDefaultvalue},
    {'w', "webpass", 3, kOptWebpass}, {0, nullptr, 0, 0},
};
// Both spellings carry the same code, so one case in the parser serves them.
const go__option cvt__resetp_options[] = {
    {'-', "nq", 0, kOptNoquery},
    {'-', "noquery", 0, kOptNoquery},
    {0, nullptr, 0, 0},
};
const go__option cvt__no_options[] = {{0, nullptr, 0, 0}};

// Fills out from the arguments after the command name and returns 1, or returns 0 with nothing
// left for the caller to release. Names are collected in order and options are recorded in fields,
// most of them as counts that are read only as set or not set.
int cvt__parse_policy_options(int argc, char **argv, int flags, const go__option *table,
                              cvt_dp_options *out)
{
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it)) {
        if (it.code == GO_NAME) {
            int err = 0;
            if (!tx__add_to_text_list(&out->names, it.text != nullptr ? it.text : "", 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case kOptLong:
            ++out->long_form;
            break;
        case kOptShort:
            ++out->short_form;
            break;
        case kOptDir:
            ++out->dir;
            break;
        case kOptFullname:
            ++out->fullname;
            break;
        case kOptNovalue:
            ++out->novalue;
            break;
        case kOptNodefault:
            ++out->nodefault;
            break;
        case kOptType:
            out->type = 1;
            break;
        case kOptDefaultvalue:
            ++out->defaultvalue;
            break;
        case kOptWebpass:
            out->webpass = 1;
            break;
        case kOptNoquery:
            out->no_query = CVT_CONFIRM_ALL;
            break;
        default:
            cvt__error(0, "Internal error: missing policy case %X\n", it.code);
            ok = false;
        }
    }
    go__free(&r);
    // An interrupt ends the loop without an error, so it is turned into a failure here; otherwise
    // a command could run with half of its names.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    // Names gathered before the failure are wiped and released here, which is why callers return
    // at once on 0.
    if (!ok) cvt__free_policy_options(out);
    return ok ? 1 : 0;
}

void cvt__free_policy_options(cvt_dp_options *options)
{
    // Names may include values typed for setp, passwords among them, so each is overwritten before
    // the list is freed. explicit_bzero is used because a plain memset just before a free may be
    // optimized away.
    if (options->names != nullptr)
        for (int i = 0; i < options->names->count; ++i)
            explicit_bzero(options->names->entries[i], std::strlen(options->names->entries[i]));
    tx__free_text_list(&options->names);
    // Clearing the block leaves names null, so no pointer to the freed list remains.
    std::memset(options, 0, sizeof *options);
}

// Lists the root, a class or a single policy, and returns 0 if some entry failed. A directory
// prints its own line and then calls this method for each entry with CVT_LSP_SELF added, so the
// root shows its classes but not their policies.
int cvt__dp_ls_1(int flags, int class_id, uint32_t param)
{
    if (param != 0) return ls_policy(flags, class_id, param);
    const std::string path = entry_path(class_id, 0);
    const std::string name = shown_name(flags, path);
    const std::string help = (flags & CVT_LSP_CLASS_HELP) ? help_text(path, ".policy") : "";
    if (help.empty())
        cvt__print("%s\n", name.c_str());
    else
        cvt__print("%-*s %s\n", width(flags), name.c_str(), help.c_str());
    if (flags & CVT_LSP_SELF) return 1;
    int ok = 1;
    if (class_id == 0) {
        std::vector<std::pair<std::string, int>> classes;
        for (int id = 1; id <= kRootClasses; ++id) {
            // Host tags are left out of the root listing, as is the local class in gui mode; both
            // can still be listed when their class id is passed directly.
            if (id == CVCF_CLASS_HOST_TAGS || (id == CVCF_CLASS_LOCAL && gui())) continue;
            if (cvt__dp_class_rows(id) == nullptr) continue;
            char cname[CVCF_CLASS_NAME_MAX];
            classes.emplace_back(cvcf__class_name(id, cname), id);
        }
        // Sorting the pairs orders the classes by name rather than by id.
        std::sort(classes.begin(), classes.end());
        for (const auto &c : classes)
            if (!cvt__dp_ls_1(flags | CVT_LSP_SELF, c.second, 0)) ok = 0;
        return ok;
    }
    const cvt_dp_row *rows = cvt__dp_class_rows(class_id);
    // A row with parameter 0 ends the table. A policy that fails is noted in ok, but the rest are
    // still listed.
    for (const cvt_dp_row *r = rows; r != nullptr && r->param != 0 && !kd::cvt::interrupted; ++r)
        if (!cvt__dp_ls_1(flags | CVT_LSP_SELF, class_id, r->param)) ok = 0;
    return ok;
}

int cvt__cdp(int argc, char **argv)
{
    cvt_dp_options o{};
    if (!cvt__parse_policy_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__no_options, &o))
        return 1;
    int status = 0;
    if (o.names == nullptr || o.names->count == 0) {
        // Without a name the variable is removed, which current_dir reads as a return to the root.
        if (!dryrun()) cvt__unset_var(kPolicyVar, 1);
    } else if (o.names->count > 1) {
        cvt__error(0, "Error: only one name is permitted here.\n");
        status = 1;
    } else {
        char path[kPathSize];
        int class_id = 0, err = 0;
        uint32_t param = 0;
        // The name is resolved in a dry run too, so a wrong one still gives status 1; only storing
        // the new location is left out.
        if (!resolve(o.names->entries[0], path, &class_id, &param)) {
            status = 1;
        } else if (!dryrun() && !cvt__set_var(kPolicyVar, path, 1, &err)) {
            cvt__error(err, "Error: can't change defaults/policies location to %s\n", path);
            status = 1;
        }
    }
    cvt__free_policy_options(&o);
    return status;
}

int cvt__pwdp(int, char **)
{
    const char *dir = current_dir();
    if (dir[0] != '\0')
        cvt__print("/%s\n", dir);
    else
        cvt__print("/\n");
    return 0;
}

int cvt__lsp(int argc, char **argv)
{
    cvt_dp_options o{};
    if (!cvt__parse_policy_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsp_options, &o))
        return 1;
    fresh_classes();
    // The dir option wins over novalue: it lists just the named entry and leaves the value flag
    // off, so even a single policy shows no value.
    int flags = o.dir ? CVT_LSP_SELF : (o.novalue ? 0 : CVT_LSP_VALUE);
    if (!o.short_form) flags |= CVT_LSP_CLASS_HELP;
    if (o.long_form) flags |= CVT_LSP_HELP;
    if (!o.fullname) flags |= CVT_LSP_LEAF;
    if (!o.nodefault) flags |= CVT_LSP_DEFAULT;
    if (o.type) flags |= CVT_LSP_TYPE;
    if (o.defaultvalue) flags |= CVT_LSP_DEFAULT_VALUE;
    // The bare password form is granted only when the second argument is exactly this path, as in
    // "lsp -w daemons/webpass". With the option after the name the flag stays off.
    if (o.webpass && argc >= 3 && std::strcmp(argv[2], "daemons/webpass") == 0)
        flags |= CVT_LSP_WEBPASS;
    int status = 0;
    const int count = o.names != nullptr ? o.names->count : 0;
    // With no names the loop still runs once, with a null name in place of a path. One failing
    // name sets the status, but the others are still listed.
    for (int i = 0; i < std::max(count, 1) && !kd::cvt::interrupted; ++i) {
        char path[kPathSize];
        int class_id = 0;
        uint32_t param = 0;
        if (i > 0) cvt__print("\n");
        if (!resolve(count > 0 ? o.names->entries[i] : nullptr, path, &class_id, &param) ||
            !cvt__dp_ls_1(flags, class_id, param))
            status = 1;
    }
    cvt__free_policy_options(&o);
    return status;
}

int cvt__setp(int argc, char **argv)
{
    return change(argc, argv, CVT_DP_SET, "Error: policy name and value missing.\n",
                  "Error: can't set policy directory \"%s\"; use a parameter name instead.\n");
}

int cvt__addp(int argc, char **argv)
{
    return change(argc, argv, CVT_DP_ADD, "Error: policy name and value missing.\n",
                  "Error: can't add to policy directory \"%s\"; use a parameter name instead.\n");
}

int cvt__rmp(int argc, char **argv)
{
    return change(
        argc, argv, CVT_DP_REMOVE, "Error: policy name and item name(s) are missing.\n",
        "Error: can't remove from policy directory \"%s\"; use a parameter name instead.\n");
}

// Resets each named policy or directory in turn. A name that fails sets the status to 1 without
// stopping the rest, while an interrupt ends the loop.
int cvt__resetp(int argc, char **argv)
{
    cvt_dp_options o{};
    if (!cvt__parse_policy_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__resetp_options, &o))
        return 1;
    int status = 0;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: policy name is missing.\n");
        status = 1;
    }
    for (int i = 0; o.names != nullptr && i < o.names->count; ++i) {
        if (kd::cvt::interrupted) {
            status = 1;
            break;
        }
        // Done again for each name, so that a reset starts from the class files as the previous
        // one left them.
        fresh_classes();
        char path[kPathSize];
        int class_id = 0;
        uint32_t param = 0;
        if (!resolve(o.names->entries[i], path, &class_id, &param) || local_refused(class_id)) {
            status = 1;
            continue;
        }
        // Only a directory or the root asks for confirmation, since it covers many policies; a
        // single policy is reset without a question.
        if (o.no_query != CVT_CONFIRM_ALL && param == 0) {
            // The extra 64 bytes hold the words around the path, so even a path that fills its
            // buffer is not cut short in the question.
            char question[kPathSize + 64];
            if (class_id == 0)
                std::snprintf(question, sizeof question, "Really reset ALL policies [no]? ");
            else
                std::snprintf(question, sizeof question, "Really reset ALL %s policies [no]? ",
                              path);
            if (!cvt__ask_yes_no(CVT_DEFAULT_NO, question)) {
                cvt__print("Not confirmed.\n");
                // A declined reset is not an error: the status stays as it was and the next name
                // follows.
                continue;
            }
        }
        // Tested after resolving and asking, so a dry run goes through the same checks and
        // questions as a real one.
        if (dryrun()) continue;
        int notify = 0;
        if (!cvt__reset_policies(&o, class_id, param, &notify)) status = 1;
        // Merged even if the reset reported a failure, so notifications for a part already carried
        // out are not lost.
        kd::cvt::session().pending_notify |= notify;
    }
    cvt__free_policy_options(&o);
    return status;
}

} // extern "C"
