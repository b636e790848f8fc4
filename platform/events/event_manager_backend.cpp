/* Event wait back end. Every handle of a round is waited on in one epoll set
 * instead of by helper threads; the helper pool survives as a count, so the
 * limits (64 helpers of 63 handles, 15 in stress mode), the growth message,
 * the error codes and the reporting order stay as callers know them: each
 * slice of the wait list that a helper would have served reports its
 * earliest registered signalled handle, slices in list order, and the
 * reports wait in the queue for the following calls of ev__wait. */
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"
#include "platform/logs/terminal_output.h"

namespace kd::ev
{

namespace
{

int env_number(const char *name)
{
    const char *text = std::getenv(name);
    if (text == nullptr) return 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text) return 0;
    return static_cast<int>(value);
}

uint32_t entry_events(State &s, const WaitEntry &e)
{
    switch (e.kind) {
    case EV_WRITE:
        return EPOLLOUT;
    case EV_SOCK_READ:
    case EV_SOCK_WRITE:
        return socket_wait_events(s, e.value);
    default:
        return EPOLLIN;
    }
}

/* The pool grows by at least two helpers, but never past the limit when the
 * list still fits in it. */
int grow_pool(Backend &b, int n, int *err)
{
    int needed = (n + b.per_helper - 1) / b.per_helper;
    if (needed <= b.helpers) return 1;
    int k = std::max(2, needed - b.helpers);
    if (needed <= kMaxHelpers && b.helpers + k > kMaxHelpers) k = kMaxHelpers - b.helpers;
    if (b.log_flag != 0)
        tio__printf(3, "EVX: Grew thread count to %d, current event count=%d\n", b.helpers + k, n);
    if (b.helpers + k > kMaxHelpers) {
        *err = EV_ERR_HELPER_LIMIT;
        return 0;
    }
    b.helpers += k;
    return 1;
}

/* Brings the epoll set in line with what this round waits for. Returns the
 * errno of a handle that cannot be waited on (a closed descriptor), else 0. */
int sync_set(Backend &b)
{
    int failure = 0;
    for (auto it = b.watches.begin(); it != b.watches.end();) {
        Watch &w = it->second;
        const int fd = it->first;
        if (w.stamp != b.stamp) w.want = 0;
        if (w.want == 0) {
            if (w.in_set) epoll_ctl(b.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
            it = b.watches.erase(it);
            continue;
        }
        if (w.always_ready) {
            ++it;
            continue;
        }
        struct epoll_event ev = {};
        ev.events = w.want;
        ev.data.fd = fd;
        /* An unchanged watch is modified all the same: that fails for a
         * descriptor that was closed (it has left the set), and a number that
         * now names another file is not in the set and is added afresh. */
        {
            int rc = epoll_ctl(b.epoll.get(), w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
            if (rc != 0 && errno == ENOENT) rc = epoll_ctl(b.epoll.get(), EPOLL_CTL_ADD, fd, &ev);
            if (rc != 0 && errno == EEXIST) rc = epoll_ctl(b.epoll.get(), EPOLL_CTL_MOD, fd, &ev);
            if (rc == 0) {
                w.in_set = true;
                w.have = w.want;
            } else if (errno == EPERM) {
                /* Regular files and the like cannot be watched; they are always
                 * ready, as their handles are always signalled. */
                w.always_ready = true;
                w.in_set = false;
            } else {
                failure = errno;
                w.in_set = false;
                w.have = 0;
            }
        }
        ++it;
    }
    return failure;
}

} // namespace

int backend_start(Backend &b, int *err)
{
    b.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (b.epoll.get() < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    b.per_helper =
        std::getenv("KDEVXTHREADSTRESS") != nullptr ? kHandlesPerHelperStress : kHandlesPerHelper;
    b.log_flag = env_number("KDEVXTHREADLOG");
    b.helpers = kStartHelpers;
    b.initialised = true;
    return 1;
}

bool backend_pop(Backend &b, WaitEntry *entry)
{
    if (b.queue.empty()) return false;
    *entry = b.queue.front();
    b.queue.pop_front();
    return true;
}

void backend_drop(Backend &b, int handle)
{
    auto it = std::find_if(b.queue.begin(), b.queue.end(),
                           [handle](const WaitEntry &e) { return e.handle == handle; });
    if (it != b.queue.end()) b.queue.erase(it);
}

void backend_forget(Backend &b, int fd)
{
    auto it = b.watches.find(fd);
    if (it == b.watches.end()) return;
    if (it->second.in_set) epoll_ctl(b.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    b.watches.erase(it);
}

int backend_round(State &s, bool check, bool *interrupted, int *err)
{
    Backend &b = s.backend;
    const std::vector<WaitEntry> &list = s.wait_list;
    const int n = static_cast<int>(list.size());
    *interrupted = false;
    if (!grow_pool(b, n, err)) return 0;

    b.stamp++;
    socket_selections(s);
    std::vector<uint32_t> wanted(n);
    for (int i = 0; i < n; i++) {
        wanted[i] = entry_events(s, list[i]);
        if (wanted[i] == 0) continue;
        Watch &w = b.watches[list[i].handle];
        if (w.stamp != b.stamp) {
            w.stamp = b.stamp;
            w.want = 0;
        }
        w.want |= wanted[i];
    }
    /* A handle that is no longer open fails the wait, rather than leaving it
     * blocked on something that can never be signalled. */
    int failure = sync_set(b);
    if (failure != 0) {
        *err = ER_SYSTEM_BASE + failure;
        return 0;
    }

    int timeout = check ? kCheckModeMs : -1;
    size_t in_set = 0;
    for (const auto &[fd, w] : b.watches) {
        if (w.always_ready) timeout = 0;
        if (w.in_set) in_set++;
    }
    std::vector<struct epoll_event> events(std::max<size_t>(in_set, 1));
    int got = epoll_wait(b.epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (got < 0) {
        if (errno == EINTR) {
            *interrupted = true;
            return 1;
        }
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    std::unordered_map<int, uint32_t> ready;
    for (int k = 0; k < got; k++)
        ready[events[k].data.fd] |= events[k].events;
    for (const auto &[fd, w] : b.watches) {
        if (w.always_ready) ready[fd] |= w.want;
    }
    if (ready.empty()) return 1;

    const int slices = (n + b.per_helper - 1) / b.per_helper;
    std::vector<int> report(slices, -1);
    for (int i = 0; i < n; i++) {
        const int slice = i / b.per_helper;
        if (report[slice] >= 0 || wanted[i] == 0) continue;
        auto it = ready.find(list[i].handle);
        if (it == ready.end() || (it->second & (wanted[i] | EPOLLERR | EPOLLHUP)) == 0) continue;
        if (list[i].kind == EV_EVENT) {
            bool signalled = true;
            if (consume_if_auto_reset(list[i].handle, &signalled) && !signalled) continue;
        } else if (list[i].kind == EV_REL_TIME && list[i].handle == s.timer.get()) {
            consume_timer(s);
        }
        report[slice] = i;
    }
    for (int i : report) {
        if (i >= 0) b.queue.push_back(list[i]);
    }
    return 1;
}

} // namespace kd::ev
