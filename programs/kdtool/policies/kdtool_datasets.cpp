// The dataset file commands: the dataset tree of the administrative server
// worked on like a small file system with a current directory.
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/dataset_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Runs the dataset commands for changing, showing, listing, creating, editing, checking, removing
// and renaming datasets. Each command that takes arguments parses them into cvt_ds_options,
// resolves names against the current directory kept in the session variable datasetdir, and then
// calls the configuration store through the administrative connection. Resolved paths have no
// leading slash, and the empty path is the top level. Commands return 0 for success and 1 for
// failure, while the helpers return nonzero for success. Scope-bound holders release options and
// cached files on every way out.
constexpr const char *kDatasetVar = "datasetdir";
constexpr int kLineMax = CVCF_LINE_MAX + 1;

// One set of codes serves all option tables here, so cvt__parse_ds_options can handle every
// command with a single switch.
enum : unsigned {
    kOptNoquery = 1,
    kOptLong,
    kOptShort,
    kOptNocheck,
    kOptNoedit,
    kOptDir,
    kOptInput,
    kOptRecursive,
    kOptNowarn
};

// Asks the session each time. Commands still check their input in a dry run and leave out the step
// that changes something.
bool dryrun()
{
    return kd::cvt::session().flags.dryrun != 0;
}

const cvd_cdesc *admin()
{
    return &cvd__admin_cdesc;
}

// A cached file released at the end of the scope.
struct Cached {
    // Null until read_entry fills it, so a failed read leaves nothing to release. Pass the holder
    // by pointer: a copy would release the same file a second time.
    cvcf_cached_file *file = nullptr;
    ~Cached()
    {
        int err = 0;
        if (file != nullptr) cvcf__free_cached_file(file, 0, &err);
    }
};

// The options freed at the end of the scope.
struct Options {
    // Starts zeroed, and a failed parse zeroes it again, so the destructor may run after any
    // outcome. Like Cached, it must not be copied.
    cvt_ds_options o{};
    ~Options() { cvt__free_name_options(&o); }
};

// The list is created by the first name added, so a null list means no names.
int count_of(const cvt_ds_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// On success the file belongs to c. The holder must be empty on entry, since a file already in it
// would be overwritten without being released.
bool read_entry(const char *path, Cached *c)
{
    int err = 0;
    if (!cvcf__cache_file(admin(), CVCF_NK_DATASET, path, &c->file, &err)) {
        cvt__error(err, "Error: can't read dataset %s\n", path);
        return false;
    }
    return true;
}

bool cat_one(const char *path)
{
    Cached c;
    if (!read_entry(path, &c)) return false;
    // Directories are cached like files, so the kind has to be tested before the lines are printed
    // as text.
    if (c.file->directory) {
        cvt__error(0, "Error: %s is a dataset directory; use lsds instead.\n", path);
        return false;
    }
    cvcf__rewind(c.file);
    char line[kLineMax];
    int err = 0;
    while (!kd::cvt::interrupted && cvcf__next_line(c.file, line, sizeof line, &err))
        cvt__print("%s\n", line);
    // Reaching the end reports CVCF_ERR_EOF, and an interrupt leaves err at 0. Neither is a read
    // error.
    if (err != CVCF_ERR_EOF && err != 0) {
        cvt__error(err, "Error: can't read %s\n", path);
        return false;
    }
    return true;
}

// The kind of what path names: 1 a file, 2 a directory, 0 after the
// message.
int kind_of(const char *path, const char *name)
{
    int err = 0;
    // Only "not a file" leads on to the directory test. Any other error, such as a failed request,
    // is reported as it stands.
    if (cvcf__fileop(admin(), CVCF_FILEOP_IS_FILE, CVCF_NK_DATASET, path, 0, &err)) return 1;
    if (err == CVCF_ERR_NOT_A_FILE &&
        cvcf__fileop(admin(), CVCF_FILEOP_IS_DIR, CVCF_NK_DATASET, path, 0, &err))
        return 2;
    cvt__error(err, "Error: can't delete dataset %s\n", name);
    return 0;
}

// Datasets are files of the configuration store, not objects.
int rename_dataset(const char *old_name, const char *new_name, unsigned char *answers, void *)
{
    if (cvt__check_reserved_name(cvt__reserved_datasets, old_name, CVT_OP_RENAME, nullptr, 0)) {
        cvt__error(0, "Error: reserved dataset %s cannot be renamed\n", old_name);
        return 0;
    }
    char from[CVT_DS_PATH_MAX], to[CVT_DS_PATH_MAX];
    int err = 0;
    // Old and new name are both resolved against the current directory, so a plain new name stays
    // in that directory.
    if (!cvt__resolve_ds_path(old_name, from) || !cvt__resolve_ds_path(new_name, to)) return 0;
    // Both tests write err and the second runs only if the first passes, so the message carries
    // the error of the one that failed. The new path must be a valid name and the old one must
    // exist.
    if (!qds__valid_name(to, &err) ||
        !cvcf__fileop(admin(), CVCF_FILEOP_EXISTS, CVCF_NK_DATASET, from, 0, &err)) {
        cvt__error(err, "Error: can't rename dataset %s\n", old_name);
        return 0;
    }
    // A dry run ends after the checks and before the question, so it neither asks nor renames.
    if (dryrun()) return 1;
    // A refusal by the user counts as success: nothing is renamed and no error is reported.
    if (!cvt__confirm(CVT_DEFAULT_YES, answers, "rename", "dataset", "datasets", old_name))
        return 1;
    if (!cvcf__rename(admin(), CVCF_NK_DATASET, from, to, &err)) {
        cvt__error(err, "Error: can't rename dataset %s to %s\n", old_name, new_name);
        return 0;
    }
    return 1;
}

// Removes one file or directory, called once per name by the shared remove verb. The answers byte
// is passed on to the confirmation, so --noquery and earlier replies can take effect.
int remove_dataset(const char *name, unsigned char *answers, void *)
{
    if (cvt__check_reserved_name(cvt__reserved_datasets, name, CVT_OP_REMOVE, nullptr, 0)) {
        cvt__error(0, "Error: reserved dataset %s cannot be removed\n", name);
        return 0;
    }
    char path[CVT_DS_PATH_MAX];
    if (!cvt__resolve_ds_path(name, path)) return 0;
    // The kind is settled before the question, as it chooses both the wording and the operation
    // used below.
    const int kind = kind_of(path, name);
    if (kind == 0) return 0;
    if (dryrun()) return 1;
    const char *noun = kind == 1 ? "dataset file" : "dataset directory";
    const char *plural = kind == 1 ? "dataset files" : "dataset directories";
    // The default answer is no, while a rename defaults to yes.
    if (!cvt__confirm(CVT_DEFAULT_NO, answers, "remove", noun, plural, name)) return 1;
    int err = 0;
    // Files and directories need different operations; kind is 1 or 2 here because 0 has already
    // returned.
    if (!cvcf__fileop(admin(), kind == 1 ? CVCF_FILEOP_DELETE : CVCF_FILEOP_RMDIR, CVCF_NK_DATASET,
                      path, 0, &err)) {
        cvt__error(err, "Error: can't remove %s %s\n", noun, name);
        return 0;
    }
    return 1;
}

// Describes datasets to the shared verbs. Type is 0 and the fetch callback is null because
// datasets are not objects of the store. Renaming goes through rename_one, while the removal
// function is handed over directly by cvt__rmds.
const cvt_verb_kind kObjectKind = {
    .type = 0,
    .noun = "dataset",
    .odd_noun = "dataset description",
    .odd_style = CVT_VERB_ODD_INDENTED_TWO,
    .flags = CVT_VERB_STOP_ON_QUIT | CVT_VERB_STOP_ON_INTERRUPT,
    .plural = nullptr,
    .enum_flags = 0,
    .rename = {"Error: one or more dataset description names to rename are required.\n",
               "Error: ", "dataset", "datasets"},
    .remove = {"Error: one or more dataset description names to remove is required.\n", nullptr,
               nullptr, nullptr},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = rename_dataset,
    .renamed = nullptr,
    .may_remove = nullptr,
    .removed = nullptr,
    .list_one = nullptr,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Names that may be neither removed nor renamed. The row with the null name ends the table.
const cvt_reserved_name cvt__reserved_datasets[] = {
    {"KDN-CATALOG-DS", CVT_OP_REMOVE | CVT_OP_RENAME, nullptr},
    {nullptr, 0, nullptr},
};

const go__option cvt__chkds_options[] = {
    {'n', "nowarn", 0, kOptNowarn},
    {0, nullptr, 0, 0},
};
const go__option cvt__edds_options[] = {
    {'-', "nq", 0, kOptNoquery},
    {'-', "noquery", 0, kOptNoquery},
    {'C', "nocheck", 0, kOptNocheck},
    {'i', "input", 0, kOptInput},
    {0, nullptr, 0, 0},
};
const go__option cvt__lsds_options[] = {
    {'l', "long", 0, kOptLong},
    {'s', "short", 0, kOptShort},
    {'r', "recursive", 2, kOptRecursive},
    {0, nullptr, 0, 0},
};
const go__option cvt__mkds_options[] = {
    {'-', "nq", 0, kOptNoquery},
    {'-', "noquery", 0, kOptNoquery},
    {'C', "nocheck", 0, kOptNocheck},
    {'E', "noedit", 0, kOptNoedit},
    {'d', "dir", 0, kOptDir},
    {'i', "input", 0, kOptInput},
    {0, nullptr, 0, 0},
};
const go__option cvt__query_options[] = {
    {'-', "nq", 0, kOptNoquery},
    {'-', "noquery", 0, kOptNoquery},
    {0, nullptr, 0, 0},
};
// For commands that accept names but no options of their own.
static const go__option kNoOptions[] = {{0, nullptr, 0, 0}};

// Fills out from the arguments, or returns 0 with nothing left in it to release. The flags go to
// the option parser unchanged, and table decides which options the command knows.
int cvt__parse_ds_options(int argc, char **argv, int flags, const go__option *table,
                          cvt_ds_options *out)
{
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it)) {
        const char *v = it.text != nullptr ? it.text : "";
        if (it.code == GO_NAME) {
            int err = 0;
            // A name of exactly CVT_DS_NAME_MAX characters still passes.
            if (std::strlen(v) > CVT_DS_NAME_MAX) {
                cvt__error(0, "Error: invalid dataset %s -  name too long.\n", v);
                ok = false;
            } else if (!tx__add_to_text_list(&out->names, v, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case kOptNoquery:
            out->no_query = CVT_CONFIRM_ALL;
            break;
        case kOptLong:
            // Counted, though the code here only asks whether it is zero; repeating --long is
            // therefore harmless.
            ++out->long_form;
            break;
        case kOptShort:
            ++out->short_form;
            break;
        case kOptNocheck:
            out->nocheck = 1;
            break;
        case kOptNoedit:
            out->noedit = 1;
            break;
        case kOptDir:
            out->dir = 1;
            break;
        case kOptInput:
            out->input = 1;
            break;
        case kOptRecursive:
            out->recursive = 1;
            break;
        case kOptNowarn:
            out->nowarn = 1;
            break;
        default:
            // Reached when a table carries a code without a case above, so a new option needs
            // both.
            cvt__error(0, "Internal error: missing dataset case %X\n", it.code);
            ok = false;
        }
    }
    go__free(&r);
    // An interrupt stops the loop without clearing ok, so it is made a failure here before a
    // partly read command can run.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    if (!ok) cvt__free_name_options(out);
    return ok ? 1 : 0;
}

void cvt__free_name_options(cvt_ds_options *options)
{
    tx__free_text_list(&options->names);
    std::memset(options, 0, sizeof *options);
}

// The path buffer must hold CVT_DS_PATH_MAX bytes, the size passed on here. An unset variable
// counts as the top level.
int cvt__resolve_ds_path(const char *name, char *path)
{
    const char *current = cvt__get_var(kDatasetVar);
    return cvt__resolve_path(0, current != nullptr ? current : "", name, path, CVT_DS_PATH_MAX);
}

// Prints one directory and, with --recursive, those below it. Start is the number of leading
// characters to cut from each printed path, so nested entries appear relative to the directory
// first asked for. It must stay the same through the recursion; only path and depth change.
int cvt__list_ds_dir(const cvt_ds_options *options, const char *path, int start, int depth)
{
    Cached c;
    if (!read_entry(path, &c)) return 0;
    if (!c.file->directory) {
        cvt__error(0, "Error: %s is a dataset file; use catds instead.\n", path);
        return 0;
    }
    // The heading belongs to the directory asked for, so deeper levels go without one.
    if (!options->short_form && depth == 0) {
        if (path[0] != '\0')
            cvt__print("Dataset directory %s:\n", path);
        else
            cvt__print("Top level dataset directory:\n");
    }
    cvcf__rewind(c.file);
    char line[kLineMax];
    int err = 0, ok = 1;
    while (!kd::cvt::interrupted && cvcf__next_line(c.file, line, sizeof line, &err)) {
        // Blank lines and entries that begin with a dot are not listed.
        if (line[0] == '.' || line[0] == '\0') continue;
        std::string full = path;
        if (!full.empty()) full += "/";
        full += line;
        // An overlong path is reported and skipped and the rest is still listed, but the result
        // becomes 0. The comparison leaves room for the terminator.
        if (full.size() >= CVT_DS_PATH_MAX) {
            cvt__error(0, "Error: can't append leafname \"%s\" to pathname \"%s\"\n", line, path);
            ok = 0;
            continue;
        }
        // For path "a/b" start is 4, so "a/b/c" prints as "c". One level down, "a/b/d/e" prints as
        // "d/e". At the top level start is 0 and nothing is cut.
        cvt__print("%s\n", full.c_str() + start);
        const size_t n = full.size();
        // A trailing slash marks a subdirectory. It is removed before descending, because the next
        // level adds its own: "a/b/d/" is listed as "a/b/d".
        if (options->recursive && full[n - 1] == '/') {
            full.erase(n - 1);
            if (!cvt__list_ds_dir(options, full.c_str(), start, depth + 1)) ok = 0;
        }
    }
    if (err != CVCF_ERR_EOF && err != 0) {
        cvt__error(err, "Error: can't read %s\n", path);
        return 0;
    }
    return ok;
}

// Without a name it goes back to the top level by dropping the variable; with one it stores the
// resolved path.
int cvt__cdds(int argc, char **argv)
{
    Options opts;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, kNoOptions, &opts.o)) return 1;
    const int count = count_of(opts.o);
    if (count == 0) {
        if (!dryrun()) cvt__unset_var(kDatasetVar, 1);
        return 0;
    }
    if (count > 1) {
        cvt__error(0, "Error: only one name is permitted here.\n");
        return 1;
    }
    char path[CVT_DS_PATH_MAX];
    if (!cvt__resolve_ds_path(opts.o.names->entries[0], path)) return 1;
    int err = 0;
    // The directory must exist before the variable is set. In a dry run the existence test still
    // runs and the second half is skipped.
    if (!cvcf__fileop(admin(), CVCF_FILEOP_IS_DIR, CVCF_NK_DATASET, path, 0, &err) ||
        (!dryrun() && !cvt__set_var(kDatasetVar, path, 1, &err))) {
        cvt__error(err, "Error: can't change dataset directory to %s\n", path);
        return 1;
    }
    return 0;
}

int cvt__pwdds(int, char **)
{
    const char *dir = cvt__get_var(kDatasetVar);
    // The stored path has no leading slash, so one is added for display. An unset or empty
    // variable means the top level.
    if (dir != nullptr && dir[0] != '\0')
        cvt__print("/%s\n", dir);
    else
        cvt__print("/ (top level dataset directory)\n");
    return 0;
}

int cvt__lsds(int argc, char **argv)
{
    Options opts;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsds_options, &opts.o))
        return 1;
    const int count = count_of(opts.o);
    int status = 0;
    // Runs once even without names, then passing a null name to the resolver. A failure with one
    // name does not stop the others.
    for (int i = 0; i < (count > 0 ? count : 1) && !kd::cvt::interrupted; ++i) {
        char path[CVT_DS_PATH_MAX];
        if (i > 0) cvt__print("\n");
        if (!cvt__resolve_ds_path(count > 0 ? opts.o.names->entries[i] : nullptr, path)) {
            status = 1;
            continue;
        }
        // The extra 1 covers the slash between directory and entry; the top level has none and
        // cuts nothing.
        const int start = path[0] != '\0' ? static_cast<int>(std::strlen(path)) + 1 : 0;
        if (!cvt__list_ds_dir(&opts.o, path, start, 0)) status = 1;
    }
    return status;
}

int cvt__catds(int argc, char **argv)
{
    Options opts;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, kNoOptions, &opts.o)) return 1;
    const int count = count_of(opts.o);
    if (count == 0) {
        cvt__error(0, "Error: no dataset description names were supplied.\n");
        return 1;
    }
    int status = 0;
    for (int i = 0; i < count && !kd::cvt::interrupted; ++i) {
        char path[CVT_DS_PATH_MAX];
        if (i > 0) cvt__print("\n");
        // The file is shown only if its name resolves, and a failure is remembered while the
        // remaining names are still shown.
        if (!cvt__resolve_ds_path(opts.o.names->entries[i], path) || !cat_one(path)) status = 1;
    }
    return status;
}

int cvt__mkds(int argc, char **argv)
{
    Options opts;
    cvt_ds_options &o = opts.o;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkds_options, &o)) return 1;
    if (count_of(o) == 0) {
        cvt__error(0, "Error: one or more dataset description names is required.\n");
        return 1;
    }
    // A directory has no contents to read from the input.
    if (o.dir && o.input) {
        cvt__error(0, "Error: --dir and --input are exclusive of each other.\n");
        return 1;
    }
    // --input takes no file: a second name would be a dataset of its own,
    // filled from the same input (empty once the first one read to its end).
    if (o.input && count_of(o) > 1) {
        cvt__error(0, "Error: only one name is permitted with --input.\n");
        return 1;
    }
    int status = 0;
    for (int i = 0; i < count_of(o) && !kd::cvt::interrupted; ++i) {
        const char *name = o.names->entries[i];
        char path[CVT_DS_PATH_MAX];
        int err = 0;
        // A bad name ends the command at once, and datasets created for earlier names stay. A
        // failed creation below only sets the status and lets the loop go on.
        if (!cvt__resolve_ds_path(name, path) || !qds__valid_name(path, &err)) {
            cvt__error(err, "Error: can't create dataset %s\n", name);
            return 1;
        }
        // The name is handed over as typed, not the resolved path. A dry run has tested it by now
        // and creates nothing.
        if (!dryrun() && !cvt__edit_dataset(CVT_DS_CREATE, &o, name)) status = 1;
    }
    return status;
}

int cvt__edds(int argc, char **argv)
{
    Options opts;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__edds_options, &opts.o))
        return 1;
    if (count_of(opts.o) != 1) {
        cvt__error(0, "Error: one dataset description file name is required.\n");
        return 1;
    }
    // A dry run ends here, with only the options and the number of names checked.
    if (dryrun()) return 0;
    return cvt__edit_dataset(CVT_DS_EDIT, &opts.o, opts.o.names->entries[0]) ? 0 : 1;
}

int cvt__chkds(int argc, char **argv)
{
    Options opts;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chkds_options, &opts.o))
        return 1;
    const int count = count_of(opts.o);
    if (count == 0) {
        cvt__error(0, "Error: no dataset description names were supplied.\n");
        return 1;
    }
    int status = 0;
    for (int i = 0; i < count && !kd::cvt::interrupted; ++i) {
        char path[CVT_DS_PATH_MAX];
        // Declared inside the loop, so each file is released before the next one is read, also
        // when continue skips the check.
        Cached c;
        if (!cvt__resolve_ds_path(opts.o.names->entries[i], path) || !read_entry(path, &c)) {
            status = 1;
            continue;
        }
        if (c.file->directory) {
            cvt__error(0, "Error: can't check dataset %s (it's a directory).\n", path);
            status = 1;
            continue;
        }
        int err = 0;
        // The argument asks for warnings, so --nowarn is passed on inverted.
        if (!cvt__check_dataset(path, c.file, !opts.o.nowarn, &err)) status = 1;
    }
    return status;
}

int cvt__rmds(int argc, char **argv)
{
    Options opts;
    cvt_ds_options &o = opts.o;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__query_options, &o))
        return 1;
    int err = 0;
    // The shared verb goes through the names and calls remove_dataset for them. The address of
    // no_query serves as the answers byte, so --noquery is in force from the first name.
    return cvt__verb_remove_each(&kObjectKind, o.names, &o.no_query, remove_dataset, nullptr, &err)
               ? 0
               : 1;
}

int cvt__rends(int argc, char **argv)
{
    Options opts;
    cvt_ds_options &o = opts.o;
    if (!cvt__parse_ds_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__query_options, &o))
        return 1;
    int err = 0;
    // The verb finds rename_dataset through the rename_one field of kObjectKind, so no function is
    // passed here.
    return cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err) ? 0 : 1;
}

} // extern "C"
