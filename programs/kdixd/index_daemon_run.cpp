// An updater run seen from the daemon: the launch with its status file and
// space check, the child's exit, and the check-out that makes the copy
// current and takes the done requests off the list.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

// Returned as it stands, without the ER_SYSTEM_BASE offset that errno-based failures in the launch
// carry.
constexpr int kNoSpace = 28;

// The event is deleted and the exit noted before ixd__import_cycle runs, so the cycle already sees
// the child as finished. The exit code is only recorded here: ixd__check_out_updater takes the
// run's result from the status file.
void child_done(int, int pid, void *, int *)
{
    auto &d = daemon();
    int code = 0, err = 0;
    ev__pid_status(pid, &code, &err);
    ev__delete(EV_CHILD, pid, nullptr, &err);
    d.updater_exited = true;
    d.updater_exit_code = code;
    ixd__import_cycle();
}

// An empty status_path means no file is held, so a repeated call does nothing. The path is cleared
// only after the unlink that needs it.
void drop_status_file()
{
    auto &d = daemon();
    if (!d.status_path.empty()) unlink(d.status_path.c_str());
    d.status_path.clear();
}

// Flags, spare words and result are left out of the match because an answer comes back with its
// own flags and result. Two null paths are equal; a null path never equals a real one.
bool same_request(const ixd_update_request *a, const ixd_update_request *b)
{
    if (a->type != b->type || a->value != b->value) return false;
    if (a->path == nullptr || b->path == nullptr) return a->path == b->path;
    return std::strcmp(a->path, b->path) == 0;
}

// Removes only the first queued request that matches the answer, so duplicates need one answer
// each: with A, B, A queued, one answer for A leaves B, A.
void discard(const ixd_update_request *response)
{
    auto &d = daemon();
    ixd_update_request *prev = nullptr;
    for (ixd_update_request *r = d.updates; r != nullptr; prev = r, r = r->next) {
        if (!same_request(r, response)) continue;
        (prev != nullptr ? prev->next : d.updates) = r->next;
        // Removing the last element moves the tail back to its predecessor, or to null when the
        // list becomes empty.
        if (d.updates_tail == r) d.updates_tail = prev;
        // Cut the link first: ixd__free_request_list frees the whole chain it is given, which
        // would take the rest of the queue along.
        r->next = nullptr;
        ixd__free_request_list(r);
        return;
    }
    // An answer flagged IXD_RQ_UPDATER may have no queued counterpart, so a miss is logged only
    // for the others.
    if (!(response->flags & IXD_RQ_UPDATER))
        dmn__log(0, IXD_ERROR, 0, "can't find a request to discard");
}

} // namespace

FSP_BEGIN_DECLS

int ixd__launch_updater(int *err)
{
    auto &d = daemon();
    *err = 0;
    // A nonzero sim_launch_err makes the launch fail with that code before anything is touched.
    // The comma form used throughout stores the error and then returns 0.
    if (d.sim_launch_err != 0) return *err = static_cast<int>(d.sim_launch_err), 0;
    ixd_file_entry *cur = ixd__find_file_entry(IXD_ID_CUR);
    if (cur == nullptr) {
        dmn__log(0, IXD_ERROR, 0, "(lu) attempted to launch updater w/ no current db");
        return *err = IXD_ERR_NO_CURRENT_DB, 0;
    }
    if (cur->path == nullptr || cur->fh == nullptr) {
        dmn__log(0, IXD_ERROR, 0, "(lu) a nasty surprise: cur element is null");
        return *err = IXD_ERR_NO_CURRENT_DB, 0;
    }
    // The copy needs as much room as the current database.
    struct stat st {
    };
    struct statvfs fs {
    };
    if (stat(cur->path, &st) != 0) {
        dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "(lu) cannot get index file stats");
        return *err = ER_SYSTEM_BASE + errno, 0;
    }
    // The size is rounded up to whole fragments, the unit f_bavail counts in: 10000 bytes at 4096
    // per fragment gives (10000 + 4095) / 4096 = 3. If statvfs fails or reports a zero fragment
    // size, the check is skipped and the launch goes on.
    if (statvfs(cur->path, &fs) == 0 && fs.f_frsize != 0) {
        uint64_t needed = (static_cast<uint64_t>(st.st_size) + fs.f_frsize - 1) / fs.f_frsize;
        uint64_t available = fs.f_bavail;
        if (needed > available) {
            dmn__log(0, IXD_NOTE, 0,
                     "filesystem too full for import; %llu blocks available, at least %llu "
                     "needed",
                     static_cast<unsigned long long>(available),
                     static_cast<unsigned long long>(needed));
            // No status file exists yet, so this return has nothing to clean up.
            d.full_disk = true;
            return *err = kNoSpace, 0;
        }
    }
    char *name = nullptr;
    if (!cvu__temp_name(nullptr, "kdqix", &name, err)) {
        dmn__log(0, IXD_ERROR, *err, "Error: can't build temp status file name");
        return 0;
    }
    // The string keeps its own copy, so the allocated name can be released at once and later
    // failures need only drop_status_file.
    d.status_path = name;
    mm__free("CVcvu/temp name", name);
    // O_EXCL makes the open fail if the name is already taken, even by a symbolic link, and 0600
    // keeps the requests readable by the owner only.
    int fd = open(d.status_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = ER_SYSTEM_BASE + errno;
        dmn__log(0, IXD_ERROR, *err, "Error: can't open temp status file %s",
                 d.status_path.c_str());
        // Clear the path without unlinking: the open failed, so whatever has that name was not
        // created by this launch.
        d.status_path.clear();
        return 0;
    }
    // The result word starts out as IXD_ERR_SUBPROCESS_EXITED, so a child that dies before storing
    // its own result is read back as a failure. The records start right behind it, at offset 4.
    bool written = ixd__write_status_result(fd, IXD_ERR_SUBPROCESS_EXITED, err) &&
                   lseek(fd, 4, SEEK_SET) == 4;
    // The requests are copied into the file but stay on d.updates; they leave the queue only at
    // check-out, once they are answered.
    for (ixd_update_request *r = d.updates; written && r != nullptr; r = r->next)
        written = ixd__write_status_record(fd, r, err) != 0;
    close(fd);
    if (!written) {
        dmn__log(0, IXD_ERROR, *err, "Error: can't write to updater file");
        drop_status_file();
        return 0;
    }
    int port = dmn__listen_port();
    if (port == 0) {
        dmn__log(0, IXD_ERROR, 0, "incomplete listen_handle makes updater launch impossible");
        drop_status_file();
        return *err = 22, 0;
    }
    char self[1024];
    // readlink adds no terminator, hence the byte held back in the size and the explicit '\0'
    // below. The updater is this same executable, started with other arguments.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *err = ER_SYSTEM_BASE + errno;
        dmn__log(0, IXD_ERROR, *err, "Error: can't invoke updater sub-process");
        drop_status_file();
        return 0;
    }
    self[n] = '\0';
    // An argument vector, never a shell: no name or path is ever parsed.
    std::vector<std::string> args = {"kdixd", "-u", std::to_string(port), "-s", d.status_path};
    // Other log levels add no option, so the updater then runs with its default.
    int level = dmn__level();
    if (level == IXD_DEBUG1) args.push_back("-d");
    if (level == IXD_DEBUG2) args.push_back("-dd");
    if (d.settings.fork_sleep > 0) {
        args.push_back("-z");
        args.push_back(std::to_string(d.settings.fork_sleep));
    }
    if (d.settings.block_size != 0) {
        args.push_back("-S");
        args.push_back(std::to_string(d.settings.block_size));
    }
    // The client name goes last, after all the options.
    args.push_back(d.settings.client);
    std::string line;
    for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
    dmn__log(0, IXD_DEBUG2, 0, "invoke updater: %s", line.c_str());
    // argv points into the strings held by args, so it is built only once args is complete: a
    // later push_back could move the strings and leave the pointers dangling. execv needs the
    // closing null.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is prepared before the fork, leaving it only system calls to make
    // before the exec.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // Closes every descriptor from 3 up, so the updater inherits none of the daemon's files or
        // sockets. It comes after the dup2 calls because it also closes the spare /dev/null
        // descriptor.
        close_range(3, ~0U, 0);
        execv(self, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio flushing that
        // belong to the parent.
        _exit(127);
    }
    if (pid < 0) {
        *err = ER_SYSTEM_BASE + errno;
        dmn__log(0, IXD_ERROR, *err, "Error: can't invoke updater sub-process");
        drop_status_file();
        return 0;
    }
    if (!ev__assoc_pid_handle(pid, -1, err) ||
        !ev__add(EV_CHILD, pid, nullptr, child_done, "DVkdixd/updater child process event", err))
        dmn__log(0, IXD_ERROR, *err, "Error: can't add child wait event for updater");
    // From here the run counts as active until ixd__check_out_updater resets these fields.
    d.updater_pid = pid;
    d.updater_running = true;
    d.updater_exited = false;
    d.updates_selected = false;
    dmn__log(0, IXD_NOTE, 0, "updater running in pid %d", static_cast<int>(pid));
    return 1;
}

int ixd__check_out_updater(int *err)
{
    auto &d = daemon();
    *err = 0;
    // The pid is kept for the log lines, then the run state is reset before anything can fail, so
    // no return leaves the daemon believing an updater is still running.
    int pid = d.updater_pid;
    d.updater_running = false;
    d.updater_exited = false;
    d.updater_pid = -1;
    // The updater worked in another process, so the directory is scanned again before the update
    // copy is looked up.
    if (!ixd__scan_index_dir(err)) {
        dmn__log(0, IXD_ERROR, *err, "can't rescan directory after updater");
        return 0;
    }
    ixd_file_entry *upd = ixd__find_file_entry(IXD_ID_UPD);
    // An update copy that exists but could not be opened ends the check-out with its open code,
    // before any answers are read.
    if (upd != nullptr && upd->fh == nullptr && upd->open_code != 0) {
        dmn__log(0, IXD_ERROR, upd->open_code, "can't open indices.upd");
        ixd__make_noupdate(upd);
        return *err = upd->open_code, 0;
    }
    if (d.status_path.empty()) {
        dmn__log(0, IXD_ERROR, 0, "Error: updater pathname is null in cleanup logic");
        return 0;
    }
    int fd = open(d.status_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "Error: can't reopen updater status file %s",
                 d.status_path.c_str());
        return 0;
    }
    uint32_t word = IXD_ERR_SUBPROCESS_EXITED;
    // A short read may have overwritten part of the word, so the failure value is stored again
    // rather than relying on the initial one.
    if (pread(fd, &word, 4, 0) != 4) word = IXD_ERR_SUBPROCESS_EXITED;
    int result = static_cast<int>(word);
    dmn__log(0, IXD_NOTE, 0, "%s updater (%d) checked out%s", d.settings.client, pid,
             result == 0 ? " (no general errors)" : "");
    ixd_update_request *records = nullptr;
    int read_err = 0;
    // A failure that sets no code of its own still counts as an error, by default
    // IXD_ERR_PREMATURE_EOF. The records list is then empty and the loop below does nothing.
    if (lseek(fd, 4, SEEK_SET) != 4 || !ixd__read_status_records(fd, &records, &read_err)) {
        if (read_err == 0) read_err = IXD_ERR_PREMATURE_EOF;
        dmn__log(0, IXD_ERROR, read_err, "trouble reading response file");
    }
    close(fd);
    // The updater's log lines go into the daemon's log at their levels.
    ixd_update_request *responses = nullptr, **tail = &responses;
    bool applied_qda = false;
    // Each record is unlinked from the list before use. Messages are logged and freed here; the
    // rest are appended to responses in file order.
    while (ixd_update_request *r = records) {
        records = r->next;
        r->next = nullptr;
        if (r->type == IXD_EV_MESSAGE) {
            // Progress messages are dropped, and a value above IXD_FATAL is not taken as a level
            // but logged as a note.
            if (r->path != nullptr && r->value != IXD_PROGRESS)
                dmn__log(0, static_cast<int>(r->value) <= IXD_FATAL ? static_cast<int>(r->value)
                                                                      : IXD_NOTE,
                         0, "(updater %d) %s", pid, r->path);
            ixd__free_request_list(r);
            continue;
        }
        if (r->type == IXD_EV_APPLY_QDA) applied_qda = true;
        *tail = r;
        tail = &r->next;
    }
    // A damaged record list outranks the result word: even with a result of 0, the update is not
    // promoted when its answers could not be read.
    int error = read_err != 0 ? read_err : result;
    if (error != 0) {
        dmn__log(0, IXD_ERROR, error, "catalog update process terminated with error");
        ixd_file_entry *cur = ixd__find_file_entry(IXD_ID_CUR);
        // The structure check runs only for these five codes and only from recheck level 2 up.
        // Level 2 passes 0 to qix__check_db and level 3 passes 2.
        if (cur != nullptr && d.recheck_level >= 2 &&
            (error == 0x20009d03 || error == 0x20009d1a || error == 0x20009d3e ||
             error == 0x20009d46 || error == 0x20009d49)) {
            dmn__log(0, IXD_ERROR, 0, "checking source and update copy structural integrity");
            dmn__log(0, IXD_ERROR, 0,
                     "further update attempts will be suppressed via creation of file NOUPDATE");
            int e = 0;
            if (cur->fh != nullptr && qix__check_db(cur->fh, d.recheck_level == 3 ? 2 : 0, nullptr, &e))
                dmn__log(0, IXD_ERROR, 0, "%s %s ok", cur->path, "structure");
            else
                dmn__log(0, IXD_ERROR, e, "%s CURRENT FILE %s ERROR", cur->path, "STRUCTURE");
            // The queue is emptied whatever the check found. After other errors the requests stay
            // queued.
            ixd__free_update_list();
        }
        // The update copy is the entry passed on when there is one, otherwise the current
        // database.
        ixd__make_noupdate(ixd__find_file_entry(IXD_ID_UPD) != nullptr
                               ? ixd__find_file_entry(IXD_ID_UPD)
                               : cur);
        kd::ixd::send_notification();
    } else if (ixd__find_file_entry(IXD_ID_UPD) != nullptr) {
        int e = 0;
        // Promotion comes before any request is discarded or source file disposed of, so a file
        // goes only once its contents are in the current database. If promotion fails, the whole
        // queue is dropped and the answers are not acted on.
        if (!ixd__promote_update(&e)) {
            ixd__free_update_list();
        } else {
            // The marks are in the current database now.
            if (applied_qda) ixd__drop_amx_deletions();
            for (ixd_update_request *r = responses; r != nullptr; r = r->next) {
                const char *path = r->path != nullptr ? r->path : "(null)";
                if (r->type == IXD_EV_CONVERT) {
                    // A conversion ends in one of three ways: done, set aside together with its
                    // result code, or merely logged as failed.
                    if (r->flags & IXD_RQ_OK)
                        dmn__log(0, IXD_NOTE, 0, "%s converted", path);
                    else if ((r->flags & IXD_RQ_SET_ASIDE) && r->path != nullptr)
                        ixd__set_aside_raw_file(r->path, r->result);
                    else
                        dmn__log(0, IXD_NOTE, r->result, "convert of %s failed", path);
                } else if (r->type == IXD_EV_IMPORT) {
                    if (r->flags & IXD_RQ_OK) {
                        dmn__log(0, IXD_NOTE, 0, "%s imported", path);
                        ixd__dispose_index_file(path, IXD_FILE_ASCII);
                    } else {
                        dmn__log(0, IXD_NOTE, r->result, "import of %s failed", path);
                    }
                }
                // Failed requests are taken off as well, so they are not tried again from this
                // queue.
                discard(r);
            }
        }
    }
    // The answers are separate objects from the queued requests: discard freed the queue's copies,
    // and this frees the ones read from the file.
    ixd__free_request_list(responses);
    drop_status_file();
    return error == 0 ? 1 : (*err = error, 0);
}

FSP_END_DECLS
