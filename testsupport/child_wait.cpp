// Processes' ends through pidfds, their output through inotify (the loop
// of file_watch.h; see child_wait.h).
#include "testsupport/child_wait.h"
#include "testsupport/file_watch.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kd_test
{
namespace
{

using Clock = std::chrono::steady_clock;

int left_ms(Clock::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits until pidfd is readable (its process ended); false at until.
bool pidfd_ready(int pidfd, Clock::time_point until)
{
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        int n = poll(&p, 1, left_ms(until));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

} // namespace

int open_pidfd(pid_t pid)
{
    // PIDFD_NONBLOCK is not asked for: the descriptor is only polled.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    return static_cast<int>(fd);
}

bool wait_child(pid_t pid, int *status, std::chrono::milliseconds timeout)
{
    if (pid <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0) {
        const int pidfd = open_pidfd(pid);
        // A child that cannot be gone before it is reaped has a pidfd; a
        // kernel without them is waited for in one blocking wait.
        if (pidfd >= 0) {
            const bool ended = pidfd_ready(pidfd, Clock::now() + timeout);
            close(pidfd);
            if (!ended) return false;
        }
        while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
    }
    if (r != pid) return false;
    if (status != nullptr) *status = st;
    return true;
}

bool wait_ended(pid_t pid, std::chrono::milliseconds timeout)
{
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) return errno == ESRCH;
    const bool ended = pidfd_ready(pidfd, Clock::now() + timeout);
    close(pidfd);
    return ended;
}

bool until_output(int out_fd, pid_t pid, const std::function<bool()> &done,
                  std::chrono::milliseconds timeout)
{
    // The file is watched through the descriptor's own link, so an unnamed
    // file is watched too.
    std::vector<WatchedPath> watched;
    if (out_fd >= 0) watched.push_back({"/proc/self/fd/" + std::to_string(out_fd), IN_MODIFY});
    const int pidfd = pid > 0 ? open_pidfd(pid) : -1;
    // It looks again on an event only: no bound short of the timeout.
    const bool ok = until_events(watched, pidfd, done, timeout, timeout);
    if (pidfd >= 0) close(pidfd);
    return ok;
}

} // namespace kd_test
