/* Child programs: a command line split into an argument vector, the
 * program started from its path by execv (never through a shell), its
 * output optionally captured in a temporary file, and the wait for its end
 * in the event loop. */
#include "core/util/utilities.h"
#include "core/util/internal/utilities_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/internal/child_spawn.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

namespace
{

// Starts programs and reports how they ended. cvu__run passes the command text to
// cvu__start_invoke, which parses it, opens the output target, checks the program file and spawns
// the child. cvu__run then registers cvu__process_kid for the pid and loops in ev__wait until that
// handler has filled in the run record. cvu__spawn and cvu__spawn_group serve callers that already
// hold an argument vector and descriptors, and leave the wait to them. The handler also raises
// child_finished in the shared state, which cvu__test_child_finished reads.
const char kOutputTag[] = "CVcvu/output file";
const char kChildDescription[] = "CVcvu forked child event";

using kd::fail;

// With no logon the call succeeds and leaves the RunAs untouched, so no change of user is asked
// for. Otherwise the uid found is also written back into the caller's logon as its token.
int look_up_user(cvu_logon *logon, kd::RunAs &as, int *err)
{
    if (logon == nullptr) return 1;
    if (!kd::run_as_user(logon->user, as)) return fail(err, CVU_ERR_PROGRAM_NOT_FOUND);
    logon->token = static_cast<int>(as.uid);
    return 1;
}

} // namespace

// On success the caller owns *args and releases it with tx__free_text_list; on failure it has been
// freed here. A text without tokens is an error, so entry 0, the program, exists whenever 1 is
// returned.
int cvu__parse_cmdline(const char *text, int flags, tx_text_list **args, int *err)
{
    *err = 0;
    *args = nullptr;
    tx_token_state st{};
    st.cursor = text;
    st.flags = static_cast<unsigned short>(flags | CVU_CMDLINE_TOKEN_FLAGS);
    std::string token(std::strlen(text) + 1, '\0');
    for (;;) {
        int terr = 0;
        // Zero means either the end of the text or a failure. Only terr tells them apart, so it
        // starts at 0 for each token.
        if (!tx__next_token_int(&st, token.data(), &terr)) {
            if (terr != 0) {
                tx__free_text_list(args);
                return fail(err, terr);
            }
            break;
        }
        if (!tx__add_to_text_list(args, token.c_str(), 0, err)) {
            tx__free_text_list(args);
            return 0;
        }
    }
    if (*args == nullptr || (*args)->count == 0) {
        tx__free_text_list(args);
        return fail(err, CVU_ERR_EMPTY_COMMAND);
    }
    // An empty entry appended and removed leaves the slot after the last
    // argument null: the list doubles as an argument vector.
    if (!tx__add_to_text_list(args, "", 0, err) ||
        !tx__delete_from_text_list(*args, (*args)->count - 1, err)) {
        tx__free_text_list(args);
        return 0;
    }
    (*args)->entries[(*args)->count] = nullptr;
    return 1;
}

namespace
{

// *pid is -1 until the child exists, so it is a real pid only after a return of 1. An unknown user
// gives the same code as a missing program.
int spawn(const char *path, char *const *argv, const int fds[3], const char *user, bool new_group,
          int *pid, int *err)
{
    *err = 0;
    *pid = -1;
    kd::RunAs as;
    if (user != nullptr && !kd::run_as_user(user, as)) return fail(err, CVU_ERR_PROGRAM_NOT_FOUND);
    as.new_group = new_group;
    pid_t child = -1;
    if (!kd::spawn_child(path, argv, fds, as, &child, err)) return 0;
    *pid = child;
    return 1;
}

} // namespace

int cvu__spawn(const char *path, char *const *argv, const int fds[3], const char *user, int *pid,
               int *err)
{
    return spawn(path, argv, fds, user, false, pid, err);
}

int cvu__spawn_group(const char *path, char *const *argv, const int fds[3], const char *user,
                     int *pid, int *err)
{
    return spawn(path, argv, fds, user, true, pid, err);
}

// Returns 1 with *pid set, or 0. If the start fails once the capture file is open, the file stays,
// holding a line with the reason, and *outpath is still the caller's to release with
// cvu__delete_outfile.
int cvu__start_invoke(const char *command, int flags, cvu_logon *logon, int, const char *prefix,
                      char **outpath, int *pid, int *err)
{
    *err = 0;
    *pid = 0;
    tx_text_list *args = nullptr;
    if (!cvu__parse_cmdline(command, TX_TOK_BACKSLASH_IS_SLASH, &args, err)) return 0;
    kd::RunAs as;
    struct stat st {
    };
    int out = -1;
    // This points into args, so args must outlive the error line written near the end.
    const char *program = args->entries[0];
    if (!look_up_user(logon, as, err)) {
        tx__free_text_list(&args);
        return 0;
    }
    // Output goes to a new file when both prefix and outpath are given, and to /dev/null when
    // either is missing. Under CVU_START_OWN_OUTPUT nothing is opened and out stays -1.
    if (!(flags & CVU_START_OWN_OUTPUT) && prefix != nullptr && outpath != nullptr) {
        // The name is copied under kOutputTag because cvu__delete_outfile frees the path with that
        // tag.
        char *name = nullptr;
        if (!cvu__temp_name(nullptr, prefix, &name, err)) {
            tx__free_text_list(&args);
            return 0;
        }
        *outpath = tx__malloc_and_copy(kOutputTag, name);
        mm__free("CVcvu/temp name", name);
        if (*outpath == nullptr) {
            tx__free_text_list(&args);
            return fail(err, CVU_ERR_NO_MEMORY);
        }
        // O_EXCL refuses a name that already exists, so output never lands in an older file.
        // O_CLOEXEC keeps this descriptor itself from surviving execv.
        out = open(*outpath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            *err = ER_SYSTEM_BASE + errno;
            // The clean-up reports into its own variable, so the open error already in *err
            // survives.
            int e = 0;
            cvu__delete_outfile(outpath, &e);
            tx__free_text_list(&args);
            return 0;
        }
    } else if (!(flags & CVU_START_OWN_OUTPUT)) {
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (stat(program, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = CVU_ERR_PROGRAM_NOT_FOUND;
    } else {
        // Output and error share one descriptor, and so one file offset: their text is interleaved
        // in the order it is written.
        const int fds[3] = {-1, out, out};
        pid_t child = -1;
        if (kd::spawn_child(program, args->entries, fds, as, &child, err) &&
            kd::watch_child(child, err))
            *pid = child;
    }
    if (*err != 0 && out >= 0 && outpath != nullptr && *outpath != nullptr) {
        char line[CVU_PATH_MAX + 200];
        int n = std::snprintf(line, sizeof line, "cannot invoke %s - %s\n", program,
                              er__get_error(*err));
        ssize_t ignored = write(out, line, static_cast<size_t>(n > 0 ? n : 0));
        (void)ignored;
    }
    if (out >= 0) close(out);
    tx__free_text_list(&args);
    return *err == 0 ? 1 : 0;
}

// The handle is the cvu_run_record given to ev__add, and setting ended is what stops the loop in
// cvu__run. An exit code of 3 gives CVU_ERR_PROGRAM_FAILED and 3; death by signal 9 gives
// CVU_ERR_PROGRAM_SIGNALLED and 9.
void cvu__process_kid(int, int pid, void *handle, int *)
{
    auto *run = static_cast<cvu_run_record *>(handle);
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr) s->child_finished = true;
    int code = 0, signal = 0, e = 0;
    ev__pid_end(pid, &code, &signal, &e);
    run->ended = 1;
    ev__delete(EV_CHILD, pid, handle, &e);
    // A program killed by a signal is told from one that exited with 128
    // plus its number: the signal is what its job reports.
    if (signal != 0) {
        run->status = CVU_ERR_PROGRAM_SIGNALLED;
        run->exit_code = signal;
        return;
    }
    run->status = code != 0 ? CVU_ERR_PROGRAM_FAILED : 0;
    run->exit_code = code;
}

// A return of 1 says only that the program ran to its end. A program that exits with 2 still gives
// 1, with the failure in *status and the 2 in *exit_code.
int cvu__run(const char *command, int flags, cvu_logon *logon, char **outpath, int *status,
             int *exit_code, int *err)
{
    *err = 0;
    *status = 0;
    *exit_code = 0;
    int pid = 0;
    if (outpath != nullptr) *outpath = nullptr;
    int start_flags = outpath != nullptr ? 0 : CVU_START_OWN_OUTPUT;
    const char *prefix = outpath != nullptr ? CVU_RUN_PREFIX : nullptr;
    if (!cvu__start_invoke(command, start_flags, logon, 0, prefix, outpath, &pid, err)) return 0;
    cvu_run_record run{};
    if (!ev__add(EV_CHILD, pid, &run, cvu__process_kid, kChildDescription, err)) return 0;
    while (!run.ended) {
        int werr = 0;
        ev__wait(&werr);
        if (werr != 0) {
            int e = 0;
            // The event holds the address of run, a local of this function, so it must be removed
            // before returning; a later call of the handler would write into a dead stack frame.
            ev__delete(EV_CHILD, pid, &run, &e);
            if (outpath != nullptr) cvu__delete_outfile(outpath, &e);
            return fail(err, werr);
        }
    }
    *status = run.status;
    *exit_code = run.exit_code;
    if (outpath != nullptr && *outpath != nullptr) {
        struct stat st {
        };
        int e = 0;
        // The first flag drops the file after a status of 0, the second drops an empty file
        // whatever the status. A file that is kept belongs to the caller.
        if ((flags & CVU_RUN_DELETE_ON_SUCCESS) && run.status == 0)
            cvu__delete_outfile(outpath, &e);
        else if ((flags & CVU_RUN_DELETE_EMPTY) && stat(*outpath, &st) == 0 && st.st_size <= 0)
            cvu__delete_outfile(outpath, &e);
    }
    return 1;
}

int cvu__test_child_finished(int clear)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr) return 0;
    int was = s->child_finished ? 1 : 0;
    if (clear) s->child_finished = false;
    return was;
}

// The path is freed and nulled even when unlink fails, so a repeated call finds nothing to do and
// returns 1. *err holds the plain errno, without ER_SYSTEM_BASE.
int cvu__delete_outfile(char **path, int *err)
{
    *err = 0;
    if (path == nullptr || *path == nullptr) return 1;
    int ok = unlink(*path) == 0;
    if (!ok) *err = errno;
    mm__free(kOutputTag, *path);
    *path = nullptr;
    return ok ? 1 : 0;
}
