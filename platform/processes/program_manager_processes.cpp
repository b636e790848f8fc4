// Program manager: processes, priority, libraries and the limits this
// platform does not offer.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/internal/error_return.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"

namespace
{

using kd::set_err;

// A zombie has ended even though its id still names a process.
bool is_zombie(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name is in parentheses and may hold blanks or parentheses.
    const char *close = strrchr(buf, ')');
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

// Priority is process-wide, but setpriority on Linux moves one thread: apply
// it to every thread of the process.
int set_nice_all_threads(int nice_value)
{
    DIR *d = opendir("/proc/self/task");
    if (!d) return setpriority(PRIO_PROCESS, 0, nice_value) == 0 ? 1 : 0;
    int ok = 1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        id_t tid = static_cast<id_t>(strtol(e->d_name, nullptr, 10));
        if (setpriority(PRIO_PROCESS, tid, nice_value) != 0 && errno != ESRCH) ok = 0;
    }
    closedir(d);
    return ok;
}

// A signal wakes nanosleep early; sleep on for what is left.
void sleep_whole(struct timespec ts)
{
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

int pr__getpid(void)
{
    return static_cast<int>(getpid());
}

int pr__gettid(void)
{
    return static_cast<int>(syscall(SYS_gettid));
}

int pr__alive(int pid, int *err)
{
    // Ids 0 and below name process groups for kill(); they are never a process.
    if (pid <= 0) return set_err(err, ESRCH);
    // A child of this process is asked in one call, without reading /proc
    // (daemons ask this of their children many times a second); it stays
    // waitable for whoever reaps it.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return set_err(err, info.si_pid == pid ? ESRCH : 0);
    if (kill(pid, 0) != 0) {
        if (errno == EPERM) return set_err(err, 0);
        if (errno == ESRCH) return set_err(err, ESRCH);
        return set_err(err, ER_SYSTEM_BASE + errno);
    }
    if (is_zombie(pid)) return set_err(err, ESRCH);
    return set_err(err, 0);
}

int pr__open_pid_handle(int pid, int *handle, int *err)
{
    *handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (*handle < 0) {
        *handle = -1;
        return set_err(err, ER_SYSTEM_BASE + errno);
    }
    return set_err(err, 0);
}

int pr__kill(int pid, int signal, int exit_code, int *err)
{
    (void)signal;
    // A process's exit code cannot be chosen from outside on this platform;
    // the child is ended by the uncatchable signal instead.
    (void)exit_code;
    // Only a child the event manager watches may be ended: its process
    // descriptor names that very process even if the id was reused.
    int handle = -1, ev_err = 0;
    if (!ev__pid_handle(pid, &handle, &ev_err)) return set_err(err, ev_err);
    if (syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        return set_err(err, ER_SYSTEM_BASE + errno);
    return set_err(err, 0);
}

void pr__sleep(int seconds)
{
    if (seconds <= 0) return;
    sleep_whole({seconds, 0});
}

void pr__msleep(int milliseconds)
{
    if (milliseconds <= 0) return;
    sleep_whole({milliseconds / 1000, (milliseconds % 1000) * 1000000L});
}

int pr__set_priority(int nice_value)
{
    // The three priority classes map to these nice values.
    if (nice_value >= 5 && nice_value <= 19) return set_nice_all_threads(10);
    if (nice_value >= -20 && nice_value <= -6) return set_nice_all_threads(-5);
    if (nice_value >= -5 && nice_value <= 4) return set_nice_all_threads(0);
    return 0;
}

int pr__load_dll(const char *library, pr__routine *table, void **handle, int *err)
{
    if (handle) *handle = nullptr;
    void *h = library ? dlopen(library, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!h) return set_err(err, PR_ERR_LOAD_LIBRARY);
    for (pr__routine *r = table; r && r->name; ++r) {
        r->address = dlsym(h, r->name);
        if (!r->address) {
            dlclose(h);
            return set_err(err, PR_ERR_RESOLVE_ROUTINES);
        }
    }
    if (handle) *handle = h;
    return set_err(err, 0);
}

int pr__free_dll(void *handle, int *err)
{
    if (!handle || dlclose(handle) != 0) return set_err(err, PR_ERR_LOAD_LIBRARY);
    return set_err(err, 0);
}

int pr__get_rlimit(int resource, long *current, long *maximum, int *err)
{
    (void)resource;
    (void)current;
    (void)maximum;
    return set_err(err, PR_ERR_NO_RLIMIT);
}

int pr__set_rlimit(int resource, long current, long maximum, int *err)
{
    (void)resource;
    (void)current;
    (void)maximum;
    return set_err(err, PR_ERR_NO_RLIMIT);
}

int pr__get_maxfds(void)
{
    // Callers use this to bound descriptor loops; the real limit is known here.
    long n = sysconf(_SC_OPEN_MAX);
    return n > 0 && n < 0x7fffffff ? static_cast<int>(n) : 256;
}

int pr__nminit(int *err)
{
    return set_err(err, PR_ERR_NO_NUMA);
}
int pr__nmterm(void)
{
    return 1;
}
int pr__nmavail(void)
{
    return 0;
}

int pr__get_mynmid(int *node, int *err)
{
    if (node) *node = -1;
    return set_err(err, PR_ERR_NO_NUMA);
}

int pr__moveme(int node, int *err)
{
    (void)node;
    return set_err(err, PR_ERR_NO_NUMA);
}
