// Before and after programs of a BDF inclusion and its environment items;
// a cancel of the job reaches the session while one runs.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/processes/program_manager.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_internal.h"

using kd::qtar::session;

namespace
{

std::vector<std::string> tokens(const char *text)
{
    std::vector<std::string> out;
    tx_token_state st{};
    st.cursor = text;
    st.flags = TX_TOK_QUOTES;
    std::vector<char> tok(std::strlen(text) + 2);
    int err = 0;
    while (tx__next_token_int(&st, tok.data(), &err))
        out.emplace_back(tok.data());
    return out;
}

// The dynamic loader's variables would change what every later program
// loads; a BDF never sets them.
bool loader_variable(const std::string &name)
{
    return name.compare(0, 3, "LD_") == 0;
}

// The account a program runs as: the local account named, when this
// process may switch to it and it exists; else null, kdtar's own user.
const char *run_as(const char *account, const char *program)
{
    if (account == nullptr || account[0] == 0) return nullptr;
    if (geteuid() != 0) {
        cvdebugnt("    EXEC: not running as root; %s runs as kdtar's own user, not as %s\n",
                  program, account);
        return nullptr;
    }
    ug__id *id = nullptr;
    int err = 0;
    uint32_t uid = 0;
    if (!ug__get_id_from_name(UG_KIND_USER, account, &id, &err) ||
        id->length != static_cast<int>(sizeof uid)) {
        ug__free(id);
        cvdebugnt("    EXEC: no local account %s; %s runs as kdtar's own user\n", account, program);
        return nullptr;
    }
    std::memcpy(&uid, id->bytes, sizeof uid);
    ug__free(id);
    cvdebugnt("    EXEC: running %s as local account %s (uid %u)\n", program, account, uid);
    return account;
}

// How long a program asked to stop may take before it and what it started
// are killed.
constexpr int kStopGraceMs = 10000;

// Starts path with argv, its output and errors to out (-1: kdtar's own)
// and no input, as account (null: kdtar's own user), leading a process
// group of its own. 0 and *pid, or the errno of the fork, the identity
// switch or the exec.
int start(const char *path, char *const *argv, int out, const char *account, pid_t *pid)
{
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none < 0) return errno;
    const int fds[3] = {none, out, out};
    int child = -1, err = 0;
    const int ok = cvu__spawn_group(path, argv, fds, account, &child, &err);
    close(none);
    if (!ok) return err >= ER_SYSTEM_BASE ? err - ER_SYSTEM_BASE : EINVAL;
    *pid = child;
    return 0;
}

int open_pidfd(pid_t pid)
{
    int handle = -1, err = 0;
    pr__open_pid_handle(static_cast<int>(pid), &handle, &err);
    return handle;
}

// Waits for the end of pid (this session's program), serving the session's
// stop requests meanwhile: a program that never ends must not keep the
// job from being cancelled. A cancel or a signal ends the session there
// (its exit ends the program). True with *ws, or false when the wait
// failed.
bool wait_program(pid_t pid, int *ws)
{
    const kd::qtar::Session &s = session();
    // Without a pidfd (an old kernel) the program is looked at every 50 ms.
    const int pidfd = open_pidfd(pid);
    bool ended = false;
    for (;;) {
        const pid_t r = waitpid(pid, ws, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        pollfd p[3]{};
        nfds_t n = 0;
        int cancel_at = -1, signal_at = -1;
        if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
        if (s.notify_fd >= 0) {
            cancel_at = static_cast<int>(n);
            p[n++] = {s.notify_fd, POLLIN, 0};
        }
        if (s.signal_fd >= 0) {
            signal_at = static_cast<int>(n);
            p[n++] = {s.signal_fd, POLLIN, 0};
        }
        if (poll(p, n, pidfd >= 0 ? -1 : 50) <= 0) continue;
        if (cancel_at >= 0 && p[cancel_at].revents != 0) kd::qtar::serve_cancel_event();
        if (signal_at >= 0 && p[signal_at].revents != 0) kd::qtar::serve_signal_event();
    }
    if (pidfd >= 0) close(pidfd);
    return ended;
}

// Whether pid has ended (it stays unreaped) within ms milliseconds.
bool ends_within(pid_t pid, int pidfd, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR;
        if (info.si_pid == pid) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{pidfd, POLLIN, 0};
        poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0,
             pidfd >= 0 ? static_cast<int>(left.count()) : 20);
    }
}

} // namespace

void kd::qtar::end_program(Session &s)
{
    const pid_t pid = s.program_pid;
    s.program_pid = 0;
    if (pid > 0) {
        cvprintf("Stopping the program still running (process %d).\n", static_cast<int>(pid));
        const int pidfd = open_pidfd(pid);
        // The program alone when its group is gone (it left it).
        if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
        ends_within(pid, pidfd, kStopGraceMs);
        // The leader is not reaped yet, so the group's id cannot have
        // passed to another process: what it started goes with it.
        if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) close(pidfd);
    }
    if (!s.program_output.empty()) {
        unlink(s.program_output.c_str());
        s.program_output.clear();
    }
}

extern "C" int qtar__run_attachment(const char *item, const char *client, const char *path,
                                    int status)
{
    return qtar__run_attachment_as(item, client, path, status, nullptr);
}

extern "C" int qtar__run_attachment_as(const char *item, const char *client, const char *path,
                                       int status, const char *account)
{
    char kind = item[0];
    const char *arg = item + 1;
    if (kind == 'S' || kind == 'U') {
        std::vector<std::string> t = tokens(arg);
        if (t.empty() || loader_variable(t[0])) return 0;
        if (kind == 'U') {
            unsetenv(t[0].c_str());
            return 0;
        }
        if (t.size() < 2) return 0;
        if (setenv(t[0].c_str(), t[1].c_str(), 1) != 0)
            cvdebugnt("    EXEC: setenv %s failed - %s\n", t[0].c_str(), std::strerror(errno));
        return 0;
    }
    if (!std::strchr("ABab", kind) || !kind) return 0;
    bool after = kind == 'A' || kind == 'a';
    bool counts = kind == 'A' || kind == 'B';
    std::string word = after ? "after" : "before";
    std::string st = std::to_string(status);
    std::vector<const char *> argv = {arg, client, path, word.c_str()};
    if (after) argv.push_back(st.c_str());
    argv.push_back(nullptr);
    std::string shown = std::string(arg) + " " + client + " " + path + " " + word;
    if (after) shown += " " + st;
    cvprintf("Running %s:\n", shown.c_str());

    const char *as = run_as(account, arg);
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kdtar_runXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    pid_t pid = -1;
    kd::qtar::Session &s = session();
    if (fd >= 0) s.program_output = name.data();
    const int rc = start(arg, const_cast<char *const *>(argv.data()), fd, as, &pid);
    bool normal = false;
    const char *what = "program";
    if (rc != 0) {
        cvprintf("Invocation failed - %s\n", std::strerror(rc));
        what = "invocation attempt";
    } else {
        s.program_pid = pid;
        int ws = 0;
        const bool waited = wait_program(pid, &ws);
        s.program_pid = 0;
        int code = !waited ? -1 : WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (code != 0)
            cvprintf("Program failed - %s (exit code %d)\n", "program failed", code);
        else {
            cvprintf("Program exited normally.\n");
            normal = true;
        }
    }
    if (fd >= 0) {
        std::string output;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            output.append(buf, static_cast<size_t>(n));
        close(fd);
        unlink(name.data());
        s.program_output.clear();
        if (!output.empty()) cvprintf("The output from the %s follows:\n%s", what, output.c_str());
    }
    return counts ? normal : 1;
}
