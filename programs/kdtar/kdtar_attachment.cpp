// Before and after programs of a BDF inclusion and its environment items.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_internal.h"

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

// Who a program runs as: a local account, looked up with its groups
// before the fork, so that the child only makes system calls.
struct RunAs {
    bool wanted = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

RunAs run_as(const char *account, const char *program)
{
    RunAs as;
    if (account == nullptr || account[0] == 0) return as;
    if (geteuid() != 0) {
        cvdebugnt("    EXEC: not running as root; %s runs as kdtar's own user, not as %s\n",
                  program, account);
        return as;
    }
    std::vector<char> buf(16384);
    struct passwd pw {
    }, *found = nullptr;
    int rc;
    while ((rc = getpwnam_r(account, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr) {
        cvdebugnt("    EXEC: no local account %s; %s runs as kdtar's own user\n", account, program);
        return as;
    }
    int count = 32;
    as.groups.resize(size_t(count));
    while (getgrouplist(pw.pw_name, pw.pw_gid, as.groups.data(), &count) < 0) {
        if (count <= int(as.groups.size())) count = int(as.groups.size()) * 2;
        as.groups.resize(size_t(count));
    }
    as.groups.resize(size_t(count));
    as.wanted = true;
    as.uid = pw.pw_uid;
    as.gid = pw.pw_gid;
    cvdebugnt("    EXEC: running %s as local account %s (uid %d)\n", program, account,
              int(pw.pw_uid));
    return as;
}

// Starts path with argv, its output and errors to out (-1: kdtar's own)
// and no input, as as. 0 and *pid, or the errno of the fork, the identity
// switch or the exec.
int start(const char *path, char *const *argv, int out, const RunAs &as, pid_t *pid)
{
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (none < 0 || pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        if (none >= 0) close(none);
        return e;
    }
    const pid_t child = fork();
    if (child == 0) {
        int e = 0;
        if ((out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0)) || dup2(none, 0) < 0) e = errno;
        // The session takes its signals through a descriptor with them
        // blocked; the program gets the ordinary mask and dispositions.
        struct sigaction dfl {
        };
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGTERM, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigset_t mask;
        sigemptyset(&mask);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // Groups first, the user id last: after it nothing can be changed.
        if (e == 0 && as.wanted &&
            (setgroups(as.groups.size(), as.groups.data()) != 0 || setgid(as.gid) != 0 ||
             setuid(as.uid) != 0))
            e = errno;
        if (e == 0) {
            execv(path, argv);
            e = errno;
        }
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    const int forked = errno;
    close(report[1]);
    close(none);
    if (child < 0) {
        close(report[0]);
        return forked;
    }
    int e = 0;
    ssize_t got;
    while ((got = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof e)) {
        int ws = 0;
        while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
        }
        return e != 0 ? e : EINVAL;
    }
    *pid = child;
    return 0;
}

} // namespace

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

    const RunAs as = run_as(account, arg);
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kdtar_runXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    pid_t pid = -1;
    const int rc = start(arg, const_cast<char *const *>(argv.data()), fd, as, &pid);
    bool normal = false;
    const char *what = "program";
    if (rc != 0) {
        cvprintf("Invocation failed - %s\n", std::strerror(rc));
        what = "invocation attempt";
    } else {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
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
        if (!output.empty()) cvprintf("The output from the %s follows:\n%s", what, output.c_str());
    }
    return counts ? normal : 1;
}
