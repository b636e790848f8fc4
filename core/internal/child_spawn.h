// Starting a child program from its path with an argument vector (execv,
// never a shell), its standard descriptors chosen by the caller and,
// optionally, another user's identity. Header only, never exported.
#ifndef KD_CORE_CHILD_SPAWN_H
#define KD_CORE_CHILD_SPAWN_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"

namespace kd
{

// The identity a child switches to (this process must be root), its
// groups read before the fork: between fork and exec a child of a threaded
// process may make system calls only (the name service's locks may be held
// by a thread that is not copied).
struct RunAs {
    bool wanted = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::vector<gid_t> groups;
    // The child leads a process group of its own, so that whatever it
    // starts can be ended with it.
    bool new_group = false;
};

// Looks user up with its groups; false when there is no such user.
inline bool run_as_user(const char *user, RunAs &as)
{
    if (user == nullptr) return false;
    std::vector<char> buf(16384);
    struct passwd pw {
    }, *found = nullptr;
    int rc;
    while ((rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr) return false;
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
    as.name = pw.pw_name;
    return true;
}

// Starts path with argv; fds[0..2] become the child's standard input,
// output and error (-1: keep this process's). The child inherits no other
// descriptor that is close-on-exec. Returns 1 and *pid, or 0 with
// 0x10000000 plus the system error of the fork, the identity switch or the
// exec.
inline int spawn_child(const char *path, char *const *argv, const int fds[3], const RunAs &as,
                       pid_t *pid, int *err)
{
    *err = 0;
    *pid = -1;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    // Names and groups are read before the fork: only calls that are safe
    // between fork and exec run in the child.
    pid_t child = fork();
    if (child == 0) {
        int e = 0;
        // Copies first, so that a descriptor that is both input and output
        // survives the moves.
        int copies[3];
        for (int i = 0; i < 3; ++i)
            copies[i] = fds[i] >= 0 ? fcntl(fds[i], F_DUPFD_CLOEXEC, 3) : -1;
        for (int i = 0; i < 3 && e == 0; ++i)
            if (copies[i] >= 0 && dup2(copies[i], i) < 0) e = errno;
        // A caller that takes its signals through a descriptor blocks them;
        // the program gets the ordinary mask and dispositions.
        struct sigaction dfl {
        };
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGTERM, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (as.new_group && setpgid(0, 0) != 0) e = errno;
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
    close(report[1]);
    if (child < 0) {
        *err = ER_SYSTEM_BASE + errno;
        close(report[0]);
        return 0;
    }
    int e = 0;
    ssize_t got;
    while ((got = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof e)) {
        int status = 0;
        waitpid(child, &status, 0);
        *err = ER_SYSTEM_BASE + e;
        return 0;
    }
    *pid = child;
    return 1;
}

// Hands a child that spawn_child started to the event manager, which alone
// sees it end. One it cannot take (its table is full, no descriptor is
// left) would run unseen and never be reaped: it is ended and reaped here.
// Returns 1, or 0 with the error of ev__assoc_pid_handle.
inline int watch_child(pid_t child, int *err)
{
    if (ev__assoc_pid_handle(child, -1, err)) return 1;
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

} // namespace kd

#endif
