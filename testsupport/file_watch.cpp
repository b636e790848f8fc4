// The kernel's file events of a few files or folders, read until the
// caller's condition holds.
#include "testsupport/file_watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kd_test
{

bool until_events(const std::vector<WatchedPath> &watched, int end_fd,
                  const std::function<bool()> &done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds bound)
{
    using Clock = std::chrono::steady_clock;
    // Without inotify the wait still looks every bound.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0)
        for (const WatchedPath &w : watched)
            inotify_add_watch(watch, w.path.c_str(), w.events);
    const auto until = Clock::now() + limit;
    bool ok = false;
    for (;;) {
        if ((ok = done())) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        const auto wait = std::min<long long>({left.count(), bound.count(), INT_MAX});
        // poll passes over a descriptor of -1.
        pollfd p[2]{{watch, POLLIN, 0}, {end_fd, POLLIN, 0}};
        const int n = poll(p, 2, static_cast<int>(wait));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if ((p[1].revents & POLLIN) != 0) {
            // Whatever end_fd stands for is over (a process's last words are
            // written): one last look.
            ok = done();
            break;
        }
        if ((p[0].revents & POLLIN) != 0) {
            char drain[4096];
            while (read(watch, drain, sizeof drain) > 0) {
            }
        }
    }
    if (watch >= 0) close(watch);
    return ok;
}

bool until_files_change(const std::vector<std::string> &dirs, const std::function<bool()> &done,
                        std::chrono::milliseconds limit, std::chrono::milliseconds bound)
{
    std::vector<WatchedPath> watched;
    for (const std::string &dir : dirs)
        watched.push_back({dir, IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                    IN_DELETE | IN_CLOSE_WRITE});
    return until_events(watched, -1, done, limit, bound);
}

} // namespace kd_test
