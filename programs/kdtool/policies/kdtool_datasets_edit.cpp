// Creating, editing and checking dataset files: the text goes through a
// private temporary file (an editor or typed lines), is checked against the
// dataset language and written back to the administrative server.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/jobs/dataset_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Creates or edits one dataset on the administrative server and checks dataset text.
// cvt__edit_dataset fetches or creates the cached file, write_private_copy puts its lines into a
// temporary file, and edit_loop repeats input, copying back and cvt__check_dataset until the text
// is accepted or given up. Edited text reaches the server only through save, so the cached file
// may hold rejected text in the meantime. The check passes its findings to cvt__dataset_problem,
// with one ProblemState per check so that the heading appears once.
constexpr int kLineMax = CVCF_LINE_MAX + 1;
constexpr const char *kModuleTitle = " (KD dataset mgr)";
// How deep the search for empty included datasets goes (the resolver
// refuses longer chains of includes anyway).
constexpr int kIncludeDepthMax = 16;

// The state byte of the problem reporter: set once the heading is out.
struct ProblemState {
    // Also read by cvt__check_dataset: while it is 0 no detail has been shown, so the check prints
    // a general error of its own.
    unsigned char reported = 0;
};

// Writes the cached file's lines into a new private file: created here
// exclusively (never through a link an attacker planted under the name)
// and readable by this user only.
bool write_private_copy(cvcf_cached_file *file, const char *path, int *err)
{
    // O_EXCL fails if the name exists, so the caller must pass one not yet in use. Mode 0600
    // applies from creation on, which leaves no moment with wider access.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    cvcf__rewind(file);
    char line[kLineMax];
    int e = 0;
    bool ok = true;
    // The size passed is one less than the buffer, which leaves room to put a newline in place of
    // the final NUL even on the longest line.
    while (ok && cvcf__next_line(file, line, sizeof line - 1, &e)) {
        const size_t n = std::strlen(line);
        line[n] = '\n';
        // write may take fewer bytes than asked. For "ab", n is 2 and 3 bytes are due; if the
        // first call takes 1, the next asks for 2 from offset 1.
        for (size_t done = 0; ok && done <= n;) {
            const ssize_t w = write(fd, line + done, n + 1 - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *err = errno;
                ok = false;
            } else {
                done += static_cast<size_t>(w);
            }
        }
    }
    // The loop ends alike at the end of the file and on a read failure; only e tells them apart.
    if (ok && e != CVCF_ERR_EOF && e != 0) {
        *err = e;
        ok = false;
    }
    // Some write errors surface only at close, so its result counts too, but it doesn't replace an
    // earlier error.
    if (close(fd) != 0 && ok) {
        *err = errno;
        ok = false;
    }
    return ok;
}

bool save(cvcf_cached_file *file, const char *path)
{
    int err = 0;
    if (!cvcf__update(file, &err)) {
        cvt__error(err, "Error: can't update dataset file %s\n", path);
        return false;
    }
    return true;
}

// Takes the place of cvt__dataset_problem where included datasets are parsed only to see whether
// they are empty, so their faults stay unreported.
void ignore_problem(void *, const char *, int, const char *, int, const char *) {}

// Warns about each included dataset that is empty, and about the empty
// datasets those include, each once.
void warn_empty_includes(const qds_item *item, std::set<std::string> *seen, int depth)
{
    // Children are visited at the same depth; depth grows only when another dataset is opened.
    for (; item != nullptr && !kd::cvt::interrupted; item = item->next) {
        warn_empty_includes(item->first_child, seen, depth);
        if (item->kind != QDS_INCLUDE_DATASET || depth >= kIncludeDepthMax) continue;
        // Insertion fails for a name already handled. This gives one warning per dataset and also
        // ends circular includes: if B includes A again, the second A is skipped.
        if (!seen->insert(item->text).second) continue;
        cvcf_cached_file *file = nullptr;
        int err = 0;
        if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_DATASET, item->text, &file, &err))
            continue;
        qds_item *tree = nullptr;
        if (!file->directory) {
            cvcf__rewind(file);
            const bool parsed = qds__parse(item->text, qds__next_cvcf_line, file, ignore_problem,
                                           nullptr, 0, &tree, &err) != 0;
            // Empty means that parsing succeeded but gave no tree or a root without children. A
            // dataset that fails to parse gets no warning and is not searched further.
            if (parsed && (tree == nullptr || tree->first_child == nullptr))
                cvt__error(0, "Warning: dataset %s is empty\n", item->text);
            else if (parsed)
                warn_empty_includes(tree, seen, depth + 1);
        }
        if (tree != nullptr) qds__free_all_sibs(tree, &err);
        cvcf__free_cached_file(file, 0, &err);
    }
}

// The edit loop: true when the text was saved.
bool edit_loop(int mode, cvt_ds_options *o, cvcf_cached_file *file, const char *path,
               const char *temp)
{
    const bool no_query = o->no_query == CVT_CONFIRM_ALL;
    // Each round reuses temp, so after a failed check the editor is started again on the same
    // file. Leaving with false means nothing was saved.
    for (;;) {
        int err = 0;
        if (o->input) {
            if (!kd::cvt::session().gui) {
                cvt__print("Input the %s dataset contents.  Terminate with an EOF or a line\n",
                           mode == CVT_DS_CREATE ? "new" : "replacement");
                cvt__print("containing just a dot (\".\").\n");
            }
            const int r = cvt__read_input_to_file(no_query, temp, &err);
            if (r == CVT_INPUT_FAILED) {
                cvt__error(err, "Error: can't copy input to %s\n", temp);
                return false;
            }
            if (r != CVT_INPUT_APPLY) return false;
        } else if (!cvt__run_editor(temp, no_query)) {
            return false;
        }
        // The check and the save both read the cached file, not temp, so the new text has to be
        // copied there first.
        if (!cvcf__copy_to_cached_file(temp, file, &err)) {
            cvt__error(err, "Error: can't copy %s to %s\n", temp, path);
            return false;
        }
        if (o->nocheck) return save(file, path);
        // Warnings are switched off here, so an empty dataset is saved without remark.
        if (cvt__check_dataset(path, file, 0, &err)) return save(file, path);
        // When nothing may be asked, a failed check ends the edit at once, as another round would
        // repeat without the user's say.
        if (no_query) return false;
        if (!cvt__ask_yes_no(CVT_DEFAULT_YES,
                             "Edit the dataset again (if not changes will be lost) [yes]? "))
            return false;
    }
}

} // namespace

extern "C" {

// Callback for the parsing, include and validation steps. It prints the heading on the first call
// for a state, then the text with its line number if there is one, then the token and error code.
// With a null state no heading is printed.
void cvt__dataset_problem(void *state, const char *dataset, int line, const char *text, int code,
                          const char *token)
{
    auto *s = static_cast<ProblemState *>(state);
    if (s != nullptr && !s->reported) {
        if (dataset != nullptr && dataset[0] != '\0')
            cvt__error(0, "Error: the following problems were detected in dataset %s:\n", dataset);
        else
            cvt__error(0, "Error: the following problems were detected in the dataset:\n");
        s->reported = 1;
    }
    const char *prefix = kd::cvt::session().gui ? "Error: " : "";
    if (text != nullptr) {
        if (line != 0)
            cvt__error(0, "%s%4d: %s\n", prefix, line, text);
        else
            cvt__error(0, "%s      %s\n", prefix, text);
    }
    const bool has_token = token != nullptr && token[0] != '\0';
    if (!has_token && code == 0) return;
    std::string detail;
    // Token foo with a code gives "foo" - and the error text; without a code only the quoted token
    // is shown, and without a token only the error text.
    if (has_token) detail = std::string("\"") + token + "\" ";
    if (has_token && code != 0) detail += "- ";
    if (code != 0) {
        char text_buf[512];
        std::string t = er__text(code, text_buf, sizeof text_buf);
        const size_t at = t.find(kModuleTitle);
        if (at != std::string::npos) t.erase(at, std::strlen(kModuleTitle));
        detail += t;
    }
    cvt__error(0, "Error: %s\n", detail.c_str());
}

// Returns 1 if the text passes. Parsing, include references, resolving, validating and
// qds__process_dbs run in this order, each only if the one before succeeded. The result is read
// from *err alone, so a step that fails must set it.
int cvt__check_dataset(const char *name, cvcf_cached_file *file, int warn, int *err)
{
    *err = 0;
    ProblemState state;
    qds_item *tree = nullptr;
    cvcf__rewind(file);
    if (!qds__parse(name, qds__next_cvcf_line, file, cvt__dataset_problem, &state, 0, &tree, err)) {
        if (!state.reported) cvt__error(*err, "Error: can't parse %s\n", name);
    } else if (tree == nullptr || tree->first_child == nullptr) {
        // An empty dataset is not an error in itself; it ends the check early, with a warning only
        // if the caller asked for one.
        if (warn) cvt__error(0, "Warning: dataset %s is empty\n", name);
    } else {
        qds_item *resolved = nullptr;
        // Starting with the dataset's own name keeps warn_empty_includes from opening it again
        // when an include leads back to it.
        std::set<std::string> seen{name};
        bool refs = qds__check_include_refs(&cvd__admin_cdesc, tree, cvt__dataset_problem, &state,
                                            err) != 0;
        if (refs && warn) warn_empty_includes(tree, &seen, 0);
        if (!refs || !qds__resolve_includes(&cvd__admin_cdesc, name, tree, &resolved, 0,
                                            cvt__dataset_problem, &state, err)) {
            if (!state.reported) cvt__error(*err, "Error: dataset %s include reference\n", name);
        } else {
            // From here on validation, processing and the final release all work on the resolved
            // tree.
            tree = resolved;
            if (qds__validate(name, tree, cvt__dataset_problem, &state, err))
                qds__process_dbs(tree, cvt__dataset_problem, &state, err);
        }
    }
    if (*err != 0 && !state.reported) cvt__error(*err, "Error: dataset %s invalid\n", name);
    // Releasing the tree gets its own error variable, since *err still decides the return value.
    int ignored = 0;
    if (tree != nullptr) qds__free_all_sibs(tree, &ignored);
    return *err == 0 ? 1 : 0;
}

// Returns 1 on success, 0 on failure or when the user gives up. With noedit a new dataset keeps
// its template text, and an existing one is merely read.
int cvt__edit_dataset(int mode, cvt_ds_options *o, const char *name)
{
    if (o->noedit && o->input) {
        cvt__error(0, "Error: --noedit and --input are exclusive of each other.\n");
        return 0;
    }
    char path[CVT_DS_PATH_MAX];
    if (!cvt__resolve_ds_path(name, path)) return 0;
    const cvd_cdesc *host = &cvd__admin_cdesc;
    int err = 0;
    if (mode == CVT_DS_CREATE && o->dir) {
        if (!cvcf__fileop(host, CVCF_FILEOP_MKDIR, CVCF_NK_DATASET, path, 0, &err)) {
            cvt__error(err, "Error: can't make dataset directory %s\n", path);
            return 0;
        }
        return 1;
    }
    // The local class names the temporary directory the name is made in.
    void *local = nullptr;
    cvcf__get_class(CVCF_CLASS_LOCAL, 0, &local, &err);
    char *temp = nullptr;
    if (!cvu__temp_name(nullptr, "edit.cvtool.", &temp, &err)) {
        cvt__error(err, "Error: can't make temp edit file name\n");
        return 0;
    }
    cvcf_cached_file *file = nullptr;
    bool ok = false;
    if (mode == CVT_DS_CREATE) {
        if (!qds__new_dataset(host, path, QDS_TEMPLATE_BUTTON, &file, &err))
            cvt__error(err, "Error: can't create dataset %s\n", path);
        else
            ok = true;
    } else if (!cvcf__cache_file(host, CVCF_NK_DATASET, path, &file, &err)) {
        cvt__error(err, "Error: can't read dataset %s\n", path);
    } else {
        ok = true;
    }
    // Remembers that this call created the dataset, because ok may still turn false during
    // editing.
    const bool made = mode == CVT_DS_CREATE && ok;
    if (ok && !o->noedit) {
        if (file->directory) {
            cvt__error(0, "Error: can't edit dataset %s (it's a directory).\n", path);
            ok = false;
        } else if (!write_private_copy(file, temp, &err)) {
            cvt__error(err, "Error: can't copy %s to %s\n", path, temp);
            ok = false;
        } else {
            ok = edit_loop(mode, o, file, path, temp);
        }
    }
    // Reached whether or not temp was ever created; a failing unlink is ignored. The name must be
    // freed after this use, not before.
    unlink(temp);
    mm__free("CVcvu/temp name", temp);
    if (file != nullptr) cvcf__free_cached_file(file, 0, &err);
    // Takes back a dataset created by this call when editing failed or was given up, so no
    // unedited template stays behind. A dataset that existed before is never deleted here.
    if (made && !ok && !cvcf__fileop(host, CVCF_FILEOP_DELETE, CVCF_NK_DATASET, path, 0, &err))
        cvt__error(err, "Error: can't delete dataset %s\n", path);
    return ok ? 1 : 0;
}

} // extern "C"
