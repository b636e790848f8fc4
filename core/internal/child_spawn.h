// Starting a child program from its path with an argument vector (execv,
// never a shell), its standard descriptors chosen by the caller and,
// optionally, another user's identity. Header only, never exported.
#ifndef KD_CORE_CHILD_SPAWN_H
#define KD_CORE_CHILD_SPAWN_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors/errors.h"

namespace kd
{

// The identity a child switches to (this process must be root).
struct RunAs {
    bool wanted = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// Looks user up; false when there is no such user.
inline bool run_as_user(const char *user, RunAs &as)
{
    char buf[4096];
    struct passwd pw {
    }, *found = nullptr;
    if (user == nullptr || getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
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
        if (e == 0 && as.wanted &&
            (initgroups(as.name.c_str(), as.gid) != 0 || setgid(as.gid) != 0 ||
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

} // namespace kd

#endif
