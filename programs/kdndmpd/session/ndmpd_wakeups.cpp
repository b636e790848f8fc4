// What wakes the session's loop besides its sockets. A service signals the
// session's event whenever it queues a post or a history block, and a
// service's process descriptor turns readable when it ends, so the loop
// sleeps until there is something to forward or to tell, instead of
// looking every millisecond. Where a wake-up could not be made the loop
// falls back to looking every millisecond.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/events/event_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"

namespace
{

constexpr int kLookEveryMs = 1;

void close_fd(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// A live service whose queue or end the loop could miss while it sleeps.
bool unwatched(const ndmpd_session *s, const ndmpd_area *area, int end, bool told)
{
    return area != nullptr && !told && (s->wake_event < 0 || end < 0);
}

bool readable(const std::vector<pollfd> &fds, int fd)
{
    if (fd < 0) return false;
    for (const pollfd &p : fds)
        if (p.fd == fd) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return false;
}

} // namespace

namespace kd::ndmpd
{

int wake_event(ndmpd_session *s)
{
    if (s->wake_event >= 0) return s->wake_event;
    int err = 0;
    int handle = -1;
    if (!ev__create_event_object(EV_MANUAL_RESET, EV_NOT_SIGNALLED, &handle, &err)) {
        char text[256];
        tio__printf(6, "ndmpdSelect: no wake-up event, looking every millisecond - %s\n",
                    er__text(err, text, sizeof text));
        return -1;
    }
    s->wake_event = handle;
    return handle;
}

void watch_service(ndmpd_session *s, int mode, int pid)
{
    int *end = mode == NDMPD_SHM_MODE_DATA ? &s->data_end : &s->mover_end;
    close_fd(end);
    // The descriptor names this very process even when its id is reused; a
    // service already gone has none and is found by its id.
    int err = 0;
    if (!pr__open_pid_handle(pid, end, &err) && err != ER_SYSTEM_BASE + ESRCH) {
        char text[256];
        tio__printf(6, "ndmpdSelect: can't watch the service with pid %d - %s\n", pid,
                    er__text(err, text, sizeof text));
    }
    // The waits for the service's answers end with it too.
    const ndmpd_area *area = mode == NDMPD_SHM_MODE_DATA ? s->data_area : s->mover_area;
    if (area != nullptr) set_service_end(area, *end);
}

void add_wakeups(ndmpd_session *s, std::vector<pollfd> *fds)
{
    if (s->wake_event >= 0) fds->push_back(pollfd{s->wake_event, POLLIN, 0});
    if (stop_event() >= 0) fds->push_back(pollfd{stop_event(), POLLIN, 0});
    // A service told gone is watched no more: its descriptor stays readable.
    if (s->mover_end >= 0 && !s->mover_gone_told) fds->push_back(pollfd{s->mover_end, POLLIN, 0});
    if (s->data_end >= 0 && !s->data_gone_told && s->data_area != s->mover_area)
        fds->push_back(pollfd{s->data_end, POLLIN, 0});
}

int wait_limit(const ndmpd_session *s)
{
    int limit = -1;
    if (unwatched(s, s->mover_area, s->mover_end, s->mover_gone_told) ||
        (s->data_area != s->mover_area &&
         unwatched(s, s->data_area, s->data_end, s->data_gone_told)))
        limit = kLookEveryMs;
    if (!s->logged_in.load()) {
        // The login deadline is checked after each wait (in whole seconds).
        const long left = static_cast<long>(s->started) + NDMPD_AUTH_DEADLINE_SECONDS -
                          static_cast<long>(std::time(nullptr));
        const int ms =
            static_cast<int>(std::clamp(left, 0L, long(NDMPD_AUTH_DEADLINE_SECONDS)) * 1000);
        limit = limit < 0 ? ms : std::min(limit, ms);
    }
    return limit;
}

void take_wakeups(ndmpd_session *s, const std::vector<pollfd> &fds)
{
    // The event stays signalled: every later wait ends at once too.
    if (s->done == 0 && readable(fds, stop_event())) {
        tio__printf(3, "ndmpdConnectionHandler: asked to stop; ending the session\n");
        s->done = 1;
    }
    // Reset before the rings are read: a post queued after it signals anew.
    if (readable(fds, s->wake_event)) {
        int err = 0;
        ev__reset_event_object(s->wake_event, &err);
    }
}

bool service_ended(const ndmpd_session *s, const ndmpd_area *area)
{
    const int end = area == s->mover_area ? s->mover_end : area == s->data_area ? s->data_end : -1;
    if (end >= 0) {
        pollfd p{end, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) return true;
    }
    const int pid = field<int>(area, NDMPD_SA_SERVICE_PID);
    int err = 0;
    return pid > 0 && !pr__alive(pid, &err) && err == ESRCH;
}

void close_wakeups(ndmpd_session *s)
{
    close_fd(&s->mover_end);
    close_fd(&s->data_end);
    close_fd(&s->spare_end);
    if (s->wake_event >= 0) {
        int err = 0;
        ev__close_event_object(s->wake_event, &err);
        s->wake_event = -1;
    }
}

void wake_session_loop()
{
    const int fd = program().session_wake;
    if (fd < 0) return;
    int err = 0;
    ev__set_event_object(fd, &err);
}

} // namespace kd::ndmpd
