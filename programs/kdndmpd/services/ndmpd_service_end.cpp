// The session's watch on a service's end while it waits for the service.
// The wake-ups are named semaphores, which poll cannot take, so the wait
// on one cannot also wait on the service's process descriptor. A thread
// of the session does that for the length of each wait and posts the
// session's own slot once the service has ended: a service killed while
// the session waits for its answer is told gone at once, not after a slice.
//
// The thread touches a wait's post/wait context only while the wait is
// armed, under the lock; a wait disarms before it returns, so the context
// and its area outlive every post the thread makes.
#include <cerrno>
#include <fcntl.h>
#include <cstdint>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"

namespace
{

struct Armed {
    uint64_t ticket;
    int end;
    pw_local_context *pw;
    pw_wait_id target;
};

struct Watcher {
    std::mutex mutex;
    std::vector<Armed> armed;
    uint64_t next = 1;
    int control = -1; // wakes the thread to take a new wait into its set
    bool started = false;
    bool failed = false;
};

// Never destroyed: the thread may still sleep in its poll at exit.
Watcher &watcher()
{
    static Watcher *w = new Watcher;
    return *w;
}

// The descriptors of the services' ends, by area (the session's thread
// alone uses the map).
std::map<const ndmpd_area *, int> &ends()
{
    static std::map<const ndmpd_area *, int> map;
    return map;
}

void post_ended(Watcher *w, uint64_t ticket, short revents)
{
    for (auto it = w->armed.begin(); it != w->armed.end(); ++it) {
        if (it->ticket != ticket) continue;
        if ((revents & POLLNVAL) == 0) {
            int err = 0;
            pw__post(it->pw, &it->target, nullptr, &err);
        }
        w->armed.erase(it);
        return;
    }
}

void run(Watcher *w)
{
    std::vector<pollfd> fds;
    std::vector<uint64_t> tickets;
    for (;;) {
        fds.assign(1, pollfd{w->control, POLLIN, 0});
        tickets.clear();
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            for (const Armed &a : w->armed) {
                fds.push_back(pollfd{a.end, POLLIN, 0});
                tickets.push_back(a.ticket);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // The waits fall back on their slices.
            std::lock_guard<std::mutex> lock(w->mutex);
            w->failed = true;
            w->armed.clear();
            return;
        }
        if (fds[0].revents != 0) {
            eventfd_t value = 0;
            eventfd_read(w->control, &value);
        }
        std::lock_guard<std::mutex> lock(w->mutex);
        // An entry disarmed since the set was built is no longer in the
        // list: its descriptor's news is stale.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) post_ended(w, tickets[i - 1], fds[i].revents);
    }
}

bool start(Watcher *w)
{
    if (w->started) return true;
    if (w->failed) return false;
    w->control = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->control < 0) {
        w->failed = true;
        return false;
    }
    try {
        std::thread(run, w).detach();
    } catch (const std::system_error &) {
        close(w->control);
        w->control = -1;
        w->failed = true;
        tio__printf(6, "ndmpdpwwait: no watch on the services' ends - waits look after slices\n");
        return false;
    }
    w->started = true;
    return true;
}

} // namespace

namespace kd::ndmpd
{

void set_service_end(const ndmpd_area *area, int end)
{
    drop_service_end(area);
    if (end < 0) return;
    const int copy = fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) ends()[area] = copy;
}

void drop_service_end(const ndmpd_area *area)
{
    auto it = ends().find(area);
    if (it == ends().end()) return;
    close(it->second);
    ends().erase(it);
}

bool service_end_seen(const ndmpd_area *area)
{
    auto it = ends().find(area);
    if (it == ends().end()) return false;
    pollfd p{it->second, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

uint64_t arm_service_end(const ndmpd_area *area, pw_local_context *pw, const pw_wait_id *own)
{
    auto it = ends().find(area);
    if (it == ends().end()) return 0;
    Watcher &w = watcher();
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!start(&w)) return 0;
        ticket = w.next++;
        w.armed.push_back(Armed{ticket, it->second, pw, *own});
    }
    eventfd_write(w.control, 1);
    return ticket;
}

void disarm_service_end(uint64_t ticket)
{
    if (ticket == 0) return;
    Watcher &w = watcher();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (auto it = w.armed.begin(); it != w.armed.end(); ++it)
        if (it->ticket == ticket) {
            w.armed.erase(it);
            return;
        }
}

} // namespace kd::ndmpd
