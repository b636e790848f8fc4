// cd, pwd and ls: the browser's commands over the session's browse context.
#include <cstring>
#include <string>

#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Runs cd, pwd and ls against the session's browse context, each started by run, which parses the
// options and frees them afterwards. cd works on a copy: it settles mode, view, selectors and
// host, lets the mode's cd_resolve build the new paths and cd_commit check them, and then sets the
// shell variables and replaces the session's context. A failure before that point frees the copy
// and leaves the session as it was. pwd reports from the context and the variables, while ls packs
// its options into a cvt_ls_args for the mode's ls callback.
const char *var_or_empty(const char *name)
{
    const char *v = cvt__get_var(name);
    return v != nullptr ? v : "";
}

// An empty value removes the variable instead of storing an empty string, so later readers get
// null from cvt__get_var and can test for that.
void set_or_unset(const char *name, const char *value)
{
    int err = 0;
    if (value == nullptr || *value == '\0')
        cvt__unset_var(name, 1);
    else
        cvt__set_var(name, value, 1, &err);
}

// The message must contain one %s for the host name. The caller owns the returned object.
qho_host *fetch_host(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qho_host *>(o);
}

// The first step of cd, by the context's mode: the new browse path, which
// the mode's commit then makes current.
int cvt__browse_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                        const char *path, char *browse, int browse_size, char *absolute,
                        int absolute_size)
{
    return c->cd_resolve(c, fs, snapshot, path, browse, browse_size, absolute, absolute_size);
}

int cd(cvt_browse_options &o)
{
    if (o.paths != nullptr && o.paths->count > 1) {
        cvt__error(0, "Error: too many pathnames appear on the command line.\n");
        return 1;
    }
    cvt_browse_context *session = cvt__browse_session();
    cvt_browse_context copy{};
    if (!cvt__browse_copy(session, &copy)) return 1;
    int mode = o.mode;
    // With no mode on the command line, the snapshot option decides. Naming a snapshot switches to
    // snapshot mode, and giving an empty one while in snapshot mode goes back to live. Otherwise
    // the current mode stays, so a plain cd inside a snapshot remains in it.
    if (mode == CVT_BROWSE_NONE) {
        if (o.snapshot_given && o.snapshot != nullptr && *o.snapshot != '\0')
            mode = CVT_BROWSE_SNAPSHOT;
        else if (o.snapshot_given && copy.mode == CVT_BROWSE_SNAPSHOT)
            mode = CVT_BROWSE_LIVE;
        else
            mode = copy.mode != CVT_BROWSE_NONE ? copy.mode : CVT_BROWSE_LIVE;
    }
    // This tests the mode just worked out, not the session's, so a viewmode is accepted together
    // with a switch to catalog mode.
    if (o.view != 0 && mode != CVT_BROWSE_CATALOG) {
        cvt__error(0, "Error: a viewmode may be selected only when browsing catalog data.\n");
        cvt__fbs_free(&copy);
        return 1;
    }
    // The view comes from the option, then from the current context, then defaults to inclusive.
    const int view = o.view != 0 ? o.view : (copy.view != 0 ? copy.view : CVT_VIEW_INCLUSIVE);
    // The close callback is cleared first, because cvt__browse_set_mode resets the context and
    // would otherwise run the old mode's close while the session may still depend on it.
    if (copy.mode != mode) {
        // The copy's host and paths stay; only its mode changes.
        copy.close = nullptr;
        copy.mode = CVT_BROWSE_NONE;
    }
    cvt__browse_set_mode(&copy, mode, view);
    // This must follow the mode change, whose reset frees the selectors. The list moves from the
    // option record to the copy, and clearing the record's pointer stops run from freeing it as
    // well.
    if (o.selectors_given) {
        cvt__free_selectors(&copy.selectors);
        copy.selectors = o.selectors;
        o.selectors = nullptr;
    }
    cvt__register_host_data();
    const char *host = o.host != nullptr ? o.host : cvt__get_var("host");
    if (host == nullptr) {
        cvt__error(0, "Error: no host was specified.\n");
        cvt__fbs_free(&copy);
        return 1;
    }
    // The host is fetched again only when the name differs from the one the copy holds. The new
    // object is obtained before the old one is closed, so a failed lookup ends the command with
    // the copy still whole.
    if (copy.host == nullptr || std::strcmp(copy.host->header.name, host) != 0) {
        qho_host *h = fetch_host(host, "Error: can't lookup host \"%s\"\n");
        if (h == nullptr) {
            cvt__fbs_free(&copy);
            return 1;
        }
        cvt__browse_close(&copy);
        copy.host = h;
        // Another host's directory is not this one's.
        if (copy.browse_path != nullptr) copy.browse_path[0] = '\0';
    }
    char fs[CVT_BROWSE_PATH_SIZE], snapshot[CVT_BROWSE_PATH_SIZE];
    // An option wins over the variable, and an option given as an empty string still counts, which
    // is how a file system is deselected. Local buffers are used because the commit callback takes
    // writable strings and the variables are rewritten below.
    std::snprintf(fs, sizeof fs, "%s", o.fs_given ? o.fs : var_or_empty("fs"));
    // The snapshot variable is consulted only in snapshot mode, so a name left there cannot reach
    // a live cd, whose commit refuses one.
    std::snprintf(snapshot, sizeof snapshot, "%s",
                  o.snapshot_given              ? o.snapshot
                  : mode == CVT_BROWSE_SNAPSHOT ? var_or_empty("snapshot")
                                                : "");
    char browse[CVT_BROWSE_PATH_SIZE] = "", absolute[CVT_BROWSE_PATH_SIZE] = "";
    const char *path = o.paths != nullptr && o.paths->count == 1 ? o.paths->entries[0] : nullptr;
    if (copy.cd_resolve == nullptr || copy.cd_commit == nullptr) {
        cvt__error(0, "Error: no \"cd\" callback for browsemode %s.\n",
                   cvt__browse_mode_name(mode));
        cvt__fbs_free(&copy);
        return 1;
    }
    // Resolving comes first because it fills the browse and absolute buffers that the commit then
    // checks.
    int ok = cvt__browse_resolve(&copy, fs, snapshot, path, browse, sizeof browse, absolute,
                                 sizeof absolute);
    if (ok) ok = copy.cd_commit(&copy, fs, snapshot, browse, absolute);
    // With the session's test flag set, a failed resolve or commit does not end the command, and
    // the steps below use whatever the buffers hold.
    if (!ok && !kd::cvt::session().flags.test) {
        cvt__fbs_free(&copy);
        return 1;
    }
    int err = 0;
    cvt__set_var("browsemode", cvt__browse_mode_name(copy.mode), 1, &err);
    cvt__set_var("viewmode", cvt__view_mode_name(copy.view), 1, &err);
    // The host variable is written only when it differs from the host now in use, so an unchanged
    // one is left untouched.
    const char *current_host = cvt__get_var("host");
    if (current_host == nullptr || std::strcmp(current_host, copy.host->header.name) != 0)
        cvt__set_var("host", copy.host->header.name, 1, &err);
    set_or_unset("fs", fs);
    set_or_unset("snapshot", copy.mode == CVT_BROWSE_SNAPSHOT ? snapshot : "");
    set_or_unset("cd", browse);
    set_or_unset("canonical_cd", absolute);
    // Ownership passes in steps. fresh takes over the copy's host and selectors, those pointers
    // are cleared in copy so that freeing it releases just the old path strings, and the session's
    // own contents go last, before fresh replaces them.
    cvt_browse_context fresh = copy;
    fresh.browse_path = nullptr;
    fresh.absolute_path = nullptr;
    // The tag is the one free_text passes when these strings are released later.
    char *b = static_cast<char *>(mm__malloc("CVcvtool/browse path", std::strlen(browse) + 1));
    char *a = static_cast<char *>(mm__malloc("CVcvtool/browse path", std::strlen(absolute) + 1));
    if (b != nullptr) std::strcpy(b, browse);
    if (a != nullptr) std::strcpy(a, absolute);
    copy.host = nullptr;
    copy.selectors = nullptr;
    cvt__fbs_free(&copy);
    fresh.browse_path = b;
    fresh.absolute_path = a;
    cvt__fbs_free(session);
    *session = fresh;
    return 0;
}

int pwd(cvt_browse_options &o)
{
    if (o.paths != nullptr && o.paths->count > 0) cvt__error(0, "Warning: no names are allowed.\n");
    const cvt_browse_context *c = cvt__browse_session();
    // A null path means no cd has set a directory, while an empty one is the level above the file
    // systems and prints as <super-dir>.
    const bool have = c->browse_path != nullptr;
    std::string path;
    if (have) {
        const char *p = c->browse_path;
        path = *p == '\0' ? "<super-dir>" : (o.noescape ? p : cvt__escape_name(p));
    }
    const char *fs = cvt__get_var("fs");
    const char *snap = cvt__get_var("snapshot");
    const char *mode = cvt__browse_mode_name(c->mode);
    // The parser refuses --short together with --long, so the order of these two tests does not
    // matter.
    if (o.short_count) {
        cvt__print(have ? "%s\n" : "No current directory.\n", path.c_str());
        return 0;
    }
    if (o.long_count) {
        cvt__print("Browsemode:         %s\n", mode);
        if (c->host != nullptr)
            cvt__print("Host:               %s\n", c->host->header.name);
        else
            cvt__print("Host:               <Host not set> \n");
        if (fs != nullptr) cvt__print("File system:        %s\n", fs);
        // The snapshot variable is shown only in snapshot mode, the mode in which it describes the
        // current directory.
        if (c->mode == CVT_BROWSE_SNAPSHOT && snap != nullptr)
            cvt__print("Snapshot:           %s\n", snap);
        if (c->mode == CVT_BROWSE_CATALOG) {
            char *text = cvt__selector_text(c->selectors);
            cvt__print("Data selector:      %s\n", text != nullptr ? text : "");
            if (text != nullptr) mm__free("CVcvtool/selector text", text);
            cvt__print("Viewmode:           %s\n", cvt__view_mode_name(c->view));
        }
        if (have)
            cvt__print("Pathname:           %s\n", path.c_str());
        else
            cvt__print("Pathname:           <No current directory> \n");
        return 0;
    }
    std::string line = have ? path : "No current directory";
    if (c->host != nullptr) line += std::string(" on host ") + c->host->header.name;
    if (fs != nullptr) line += std::string(", file system ") + fs;
    if (c->mode == CVT_BROWSE_SNAPSHOT && snap != nullptr)
        line += std::string(", snapshot ") + snap;
    line += std::string(" (browsing ") + mode + " data)";
    // The one-line form is cut at 2048 characters, so a long path can lose the host and mode that
    // follow it.
    if (line.size() > 2048) line.resize(2048);
    cvt__print("%s\n", line.c_str());
    return 0;
}

int ls(cvt_browse_options &o)
{
    cvt__register_host_data();
    cvt_browse_context *c = cvt__browse_session();
    // A session without a host takes it from the variable on first use and keeps it in the
    // context, so later ls commands skip the fetch.
    if (c->host == nullptr) {
        const char *name = cvt__get_var("host");
        if (name == nullptr) {
            cvt__error(0, "Error: no host is selected.\n");
            return 1;
        }
        c->host = fetch_host(name, "Error: can't fetch host data for \"%s\"\n");
        if (c->host == nullptr) return 1;
    }
    cvt_ls_args a{};
    // Pairs each option counter with its flag bit. Repeating an option raises the count but still
    // sets a single bit, and a new flag option needs a row here to reach the callbacks.
    struct Bit {
        int count;
        uint32_t bit;
    } bits[] = {{o.oneperline, CVT_LS_ONEPERLINE}, {o.directory, CVT_LS_DIRECTORY},
                {o.long_count, CVT_LS_LONG},       {o.backup, CVT_LS_BACKUP},
                {o.max_given, CVT_LS_MAX_GIVEN},   {o.startat_given, CVT_LS_STARTAT_GIVEN},
                {o.notype, CVT_LS_NOTYPE},         {o.label, CVT_LS_LABEL},
                {o.noheader, CVT_LS_NOHEADER},     {o.position, CVT_LS_POSITION},
                {o.inode, CVT_LS_INODE},           {o.nobackupid, CVT_LS_NOBACKUPID},
                {o.noerrors, CVT_LS_NOERRORS},     {o.nosort, CVT_LS_NOSORT},
                {o.noescape, CVT_LS_NOESCAPE},     {o.short_count, CVT_LS_SHORT},
                {o.reverse, CVT_LS_REVERSE}};
    for (const Bit &b : bits)
        if (b.count) a.flags |= b.bit;
    a.max = o.max;
    a.startat = o.startat;
    a.view = o.view != 0 ? o.view : (c->view != 0 ? c->view : CVT_VIEW_INCLUSIVE);
    a.number_format = o.number_format;
    a.display_time = o.display_time;
    // The arguments only borrow the selectors and paths: the option record or the context remains
    // the owner, so the callback must not free them.
    a.selectors = o.selectors_given ? o.selectors : c->selectors;
    a.paths = o.paths;
    if (c->ls == nullptr) {
        cvt__error(0, "Error: no \"ls\" callback for browsemode %s.\n",
                   cvt__browse_mode_name(c->mode));
        return 1;
    }
    // Callbacks return nonzero for success while commands return 0, hence the inversion.
    return c->ls(c, &a) ? 0 : 1;
}

int run(int argc, char **argv, const go__option *table, int (*command)(cvt_browse_options &))
{
    cvt_browse_options o{};
    // On failure the parser has already released the record, so returning at once leaks nothing.
    if (!cvt__parse_browse_options(argc, argv, GO_OPTIONS_AFTER_NAMES, table, &o)) return 1;
    const int status = command(o);
    cvt__free_browse_options(&o);
    return status;
}

} // namespace

extern "C" {

KDTOOL_API int cvt__cd(int argc, char **argv)
{
    return run(argc, argv, cvt__cd_options, cd);
}

KDTOOL_API int cvt__pwd(int argc, char **argv)
{
    return run(argc, argv, cvt__pwd_options, pwd);
}

KDTOOL_API int cvt__ls(int argc, char **argv)
{
    return run(argc, argv, cvt__ls_options, ls);
}

} // extern "C"
