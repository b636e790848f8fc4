// The kernel's file events of a few folders, read until the caller's
// condition holds.
#include "testsupport/file_watch.h"

#include <algorithm>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kd_test
{

bool until_files_change(const std::vector<std::string> &dirs, const std::function<bool()> &done,
                        std::chrono::milliseconds limit, std::chrono::milliseconds bound)
{
    // Watching starts before the first look, so a change between the look
    // and the wait is not missed.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (const std::string &dir : dirs)
        if (watch >= 0)
            inotify_add_watch(watch, dir.c_str(),
                              IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                  IN_DELETE | IN_CLOSE_WRITE);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ok = false;
    for (;;) {
        if ((ok = done())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, watch >= 0 ? 1 : 0, static_cast<int>(std::min(left, bound).count())) > 0) {
            char drain[4096];
            while (read(watch, drain, sizeof drain) > 0) {
            }
        }
    }
    if (watch >= 0) close(watch);
    return ok;
}

} // namespace kd_test
