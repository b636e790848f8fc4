/* Event wait back end. Every handle is waited on in one epoll set instead of
 * by helper threads. A descriptor joins the set when its first registration
 * is added and leaves it with its last; in between the set changes only when
 * what the registrations ask for changes, so a round costs what is ready,
 * not what is registered. The helper pool survives as a count, so the limits
 * (64 helpers of 63 handles, 15 in stress mode), the growth line and the
 * error codes stay as callers know them: each slice of the wait list that a
 * helper would have served reports one signalled handle, in turn (see
 * report), slices in list order, and the reports wait in the queue for the
 * following calls of ev__wait. */
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"
#include "platform/logs/terminal_output.h"

namespace kd::ev
{

namespace
{

/* A registered descriptor that is closed leaves the epoll set without a
 * word; the set is checked this often for such descriptors (and for numbers
 * that now name another file), so that a wait fails instead of blocking for
 * good. */
constexpr int64_t kCheckPeriodMs = 1000;
constexpr int kRoundsPerClockRead = 256;

/* Forks this process came through; a child's context compares it with the
 * count its set was made at. */
std::atomic<unsigned> g_forks{0};

void count_fork()
{
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

int env_number(const char *name)
{
    const char *text = std::getenv(name);
    if (text == nullptr) return 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text) return 0;
    return static_cast<int>(value);
}

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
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

/* What the registrations of a watch ask for; with listed_only, only those
 * that are entries of the wait list now. */
uint32_t interest(const State &s, const Watch &w, bool listed_only)
{
    uint32_t events = 0;
    bool socket = false;
    for (int i : w.regs) {
        const Registration &r = s.list[i];
        if (is_socket_kind(r.kind)) {
            socket = true;
        } else if (!listed_only || r.listed) {
            events |= r.kind == EV_WRITE ? EPOLLOUT : EPOLLIN;
        }
    }
    if (socket) events |= socket_interest(s, w, listed_only);
    return events;
}

uint32_t target_events(const Watch &w)
{
    return w.want == 0 ? 0 : w.want | (w.edge ? static_cast<uint32_t>(EPOLLET) : 0);
}

void mark_pending(Backend &b, int fd)
{
    Watch &w = b.watches[fd];
    if (w.pending) return;
    w.pending = true;
    b.pending.push_back(fd);
}

void leave_set(Backend &b, Watch &w, int fd)
{
    if (w.in_set) {
        epoll_ctl(b.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
        b.in_set--;
    }
    w.in_set = false;
    w.have = 0;
}

/* Puts events into the set for fd. Returns 0, or the errno of a descriptor
 * that cannot be waited on (a closed one). */
int set_events(Backend &b, Watch &w, int fd, uint32_t events)
{
    if (events == 0) {
        leave_set(b, w, fd);
        return 0;
    }
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    int rc;
    if (w.in_set) {
        rc = epoll_ctl(b.epoll.get(), EPOLL_CTL_MOD, fd, &ev);
        /* The number now names a file that is not in the set: watch it afresh. */
        if (rc != 0 && errno == ENOENT) rc = epoll_ctl(b.epoll.get(), EPOLL_CTL_ADD, fd, &ev);
    } else {
        rc = epoll_ctl(b.epoll.get(), EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == EEXIST) rc = epoll_ctl(b.epoll.get(), EPOLL_CTL_MOD, fd, &ev);
    }
    if (rc == 0) {
        if (!w.in_set) b.in_set++;
        w.in_set = true;
        w.have = events;
        return 0;
    }
    const int failure = errno;
    if (w.in_set) b.in_set--;
    w.in_set = false;
    w.have = 0;
    if (failure == EPERM) {
        /* Regular files and the like cannot be watched; they are always
         * ready, as their handles are always signalled. */
        w.always_ready = true;
        b.always_ready.push_back(fd);
        return 0;
    }
    return failure;
}

/* Brings the changed watches into the set; a failed one stays pending. */
int apply_pending(State &s)
{
    Backend &b = s.backend;
    size_t done = 0;
    int failure = 0;
    for (; done < b.pending.size(); done++) {
        const int fd = b.pending[done];
        Watch &w = b.watches[fd];
        w.pending = false;
        if (w.regs.empty() || w.always_ready) continue;
        failure = set_events(b, w, fd, target_events(w));
        if (failure != 0) {
            w.pending = true;
            break;
        }
    }
    b.pending.erase(b.pending.begin(), b.pending.begin() + static_cast<long>(done));
    if (b.events.size() < static_cast<size_t>(b.in_set) + 1) b.events.resize(b.in_set + 1);
    return failure;
}

/* Finds registered descriptors that were closed behind the set's back. */
int check_set(State &s)
{
    Backend &b = s.backend;
    for (int fd = 0; fd < static_cast<int>(b.watches.size()); fd++) {
        Watch &w = b.watches[fd];
        if (!w.in_set || w.pending) continue;
        int failure = set_events(b, w, fd, w.have);
        if (failure != 0) {
            mark_pending(b, fd);
            return failure;
        }
    }
    return 0;
}

/* Checks the set when its period has passed at now (milliseconds). */
int check_set_when_due(State &s, int64_t now)
{
    Backend &b = s.backend;
    b.rounds = 0;
    if (now - b.validated_ms < kCheckPeriodMs) return 0;
    b.validated_ms = now;
    return check_set(s);
}

int event_room(const Backend &b)
{
    return static_cast<int>(b.events.size());
}

int set_timer_watch(State &s, bool wanted)
{
    Backend &b = s.backend;
    if (wanted == b.timer_in_set) return 0;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = s.timer.get();
    if (epoll_ctl(b.epoll.get(), wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s.timer.get(), &ev) != 0)
        return errno;
    b.timer_in_set = wanted;
    return 0;
}

/* The entries of the wait list that a ready descriptor signals: the first
 * listed registration of each of its handles. A descriptor that signals
 * none (its registrations are out of the wait while their callbacks run)
 * leaves the set until they are back. */
void collect(State &s, int fd, uint32_t ready)
{
    Backend &b = s.backend;
    Watch &w = b.watches[fd];
    bool seen[3] = {false, false, false};
    bool any = false;
    uint32_t socket_events = 0;
    for (int i : w.regs) {
        const Registration &r = s.list[i];
        if (!r.listed) continue;
        const HandleClass cls = handle_class(r.kind);
        if (seen[cls]) continue;
        seen[cls] = true;
        uint32_t asked = cls == kReadable   ? uint32_t{EPOLLIN}
                         : cls == kWritable ? uint32_t{EPOLLOUT}
                                            : 0;
        if (cls == kSocketEvents) {
            if (socket_events == 0) socket_events = socket_interest(s, w, true);
            asked = socket_events;
        }
        if ((ready & (asked | EPOLLHUP | EPOLLERR)) == 0) continue;
        b.candidates.push_back({fd, cls, ready, i});
        any = true;
    }
    if (!any && !w.always_ready) set_events(b, w, fd, interest(s, w, true));
}

/* An automatic-reset object is reset by the report; one that another wait
 * reset first is not reported. */
bool still_signalled(State &s, const Report &c)
{
    if (c.cls == kIntervalTimer) {
        consume_timer(s);
        return true;
    }
    if (c.cls != kReadable || s.list[c.position].kind != EV_EVENT) return true;
    bool signalled = true;
    return !consume_if_auto_reset(c.fd, &signalled) || signalled;
}

/* The slice of the wait list that a helper would have served the entry in. */
int slice_of(const State &s, const Report &r, bool one_slice)
{
    if (one_slice) return 0;
    const int rank = r.cls == kIntervalTimer ? s.listed_total : listed_before(s, r.position);
    return rank / s.backend.per_helper;
}

void queue_report(Backend &b, const Report &r, int slice)
{
    b.queue.push_back(r);
    if (b.served.size() <= static_cast<size_t>(slice)) b.served.resize(slice + 1, -1);
    b.served[slice] = r.position;
}

/* Each slice of the wait list reports one signalled entry (with the sockets
 * behind it): the first after the one it reported last, going round to its
 * start. An entry that stays signalled (an unread descriptor, a timer left
 * due) thus waits its turn
 * instead of hiding those after it: each signalled entry of a slice is
 * reported before any is reported twice. */
void report(State &s, bool check)
{
    Backend &b = s.backend;
    std::vector<Report> &c = b.candidates;
    if (c.empty()) return;
    const bool one_slice = wait_list_size(s, check) <= b.per_helper;
    if (c.size() == 1) {
        if (still_signalled(s, c[0])) queue_report(b, c[0], slice_of(s, c[0], one_slice));
        return;
    }
    std::sort(c.begin(), c.end(),
              [](const Report &x, const Report &y) { return x.position < y.position; });
    /* Slices follow list order, so each one is a run of the sorted list. */
    for (size_t first = 0; first < c.size();) {
        const int slice = slice_of(s, c[first], one_slice);
        size_t end = first + 1;
        while (end < c.size() && slice_of(s, c[end], one_slice) == slice)
            end++;
        const int last = static_cast<size_t>(slice) < b.served.size() ? b.served[slice] : -1;
        size_t start = first;
        while (start < end && c[start].position <= last)
            start++;
        const size_t n = end - first;
        size_t k = 0;
        for (; k < n; k++) {
            const Report &r = c[first + (start - first + k) % n];
            if (!still_signalled(s, r)) continue;
            queue_report(b, r, slice);
            break;
        }
        /* Sockets that follow it in turn are queued with it, up to the first
         * entry of another kind: a daemon with many peers then takes a
         * round's requests one per wait without polling every ready peer
         * again for each. By the time such a report comes, a callback or a
         * nested wait may have read the socket (see backend_still_ready);
         * an event object or a timer, whose report resets it, still waits
         * for a round of its own. */
        if (k < n && c[first + (start - first + k) % n].cls == kSocketEvents)
            for (k++; k < n; k++) {
                const Report &r = c[first + (start - first + k) % n];
                if (r.cls != kSocketEvents) break;
                queue_report(b, r, slice);
            }
        first = end;
    }
}

} // namespace

int backend_start(State &s, int *err)
{
    static std::once_flag counting;
    std::call_once(counting, [] { pthread_atfork(nullptr, nullptr, count_fork); });
    Backend &b = s.backend;
    b.forks_seen = g_forks.load(std::memory_order_relaxed);
    b.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (b.epoll.get() < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    b.per_helper =
        std::getenv("KDEVXTHREADSTRESS") != nullptr ? kHandlesPerHelperStress : kHandlesPerHelper;
    b.log_flag = env_number("KDEVXTHREADLOG");
    b.helpers = kStartHelpers;
    b.events.resize(1);
    b.validated_ms = monotonic_ms();
    return 1;
}

/* A forked child holds the very epoll set and timer of its parent's
 * context: what it added would stay in the parent's set after it ended (the
 * parent's next add of that descriptor then fails with EEXIST), what it
 * removed would be gone from it, and its timer settings would move the
 * parent's. Before its first change it takes a set and a timer of its own
 * and watches its registrations afresh there; when they cannot be made the
 * context is left without them, so that its waits fail instead of touching
 * the parent's. */
void follow_fork(State &s)
{
    Backend &b = s.backend;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (forks == b.forks_seen) return;
    b.forks_seen = forks;
    s.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    b.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    s.timer_valid = false;
    b.timer_in_set = false;
    b.in_set = 0;
    for (int fd = 0; fd < static_cast<int>(b.watches.size()); fd++) {
        Watch &w = b.watches[fd];
        w.in_set = false;
        w.have = 0;
        if (!w.regs.empty() && !w.always_ready) mark_pending(b, fd);
    }
}

Watch &watch_of(State &s, int fd)
{
    std::vector<Watch> &table = s.backend.watches;
    if (static_cast<size_t>(fd) >= table.size()) table.resize(static_cast<size_t>(fd) + 1);
    return table[fd];
}

void watch_add(State &s, int index)
{
    const int fd = watched_fd(s.list[index]);
    watch_of(s, fd).regs.push_back(index);
    watch_changed(s, fd);
}

void watch_remove(State &s, int fd, int index)
{
    follow_fork(s);
    Backend &b = s.backend;
    if (static_cast<size_t>(fd) >= b.watches.size()) return;
    Watch &w = b.watches[fd];
    auto it = std::find(w.regs.begin(), w.regs.end(), index);
    if (it == w.regs.end()) return;
    w.regs.erase(it);
    if (!w.regs.empty()) {
        watch_changed(s, fd);
        return;
    }
    /* The caller may close the descriptor next: it leaves the set now, so a
     * later descriptor with the same number starts clean. */
    leave_set(b, w, fd);
    if (w.always_ready) {
        b.always_ready.erase(std::find(b.always_ready.begin(), b.always_ready.end(), fd));
        w.always_ready = false;
    }
    w.want = 0;
    w.edge = false;
    w.socket = SocketInfo{};
}

void watch_moved(State &s, int fd, int from, int to)
{
    for (int &i : s.backend.watches[fd].regs) {
        if (i == from) {
            i = to;
            return;
        }
    }
}

void watch_changed(State &s, int fd)
{
    Watch &w = s.backend.watches[fd];
    w.want = interest(s, w, false);
    if (w.always_ready) return;
    if (target_events(w) != w.have || (!w.in_set && w.want != 0)) mark_pending(s.backend, fd);
}

void watch_mute(State &s, int fd, bool mute)
{
    Watch &w = s.backend.watches[fd];
    if (w.edge == mute) return;
    w.edge = mute;
    watch_changed(s, fd);
}

void backend_forget(State &s, int fd)
{
    follow_fork(s);
    Backend &b = s.backend;
    if (static_cast<size_t>(fd) >= b.watches.size()) return;
    Watch &w = b.watches[fd];
    leave_set(b, w, fd);
    if (!w.regs.empty()) mark_pending(b, fd);
}

int backend_round(State &s, bool check, bool *interrupted, int *err)
{
    follow_fork(s);
    Backend &b = s.backend;
    *interrupted = false;
    if (!grow_pool(b, wait_list_size(s, check), err)) return 0;
    if (b.unwatchable > 0) {
        *err = ER_SYSTEM_BASE + EBADF;
        return 0;
    }
    int failure = set_timer_watch(s, !check);
    if (failure == 0) failure = apply_pending(s);
    /* One call per round, ready or not: a look without waiting ahead of the
     * blocking wait would cost a request-and-reply exchange a call on each
     * side for nothing, as its answer has not come yet. The clock (read in
     * user space) bounds the wait by the next check of the set. With handles
     * that are always ready nothing is waited for, and the clock is read
     * every so many rounds of that busy loop. */
    int timeout = 0;
    if (failure == 0 && b.always_ready.empty()) {
        const int64_t now = monotonic_ms();
        failure = check_set_when_due(s, now);
        const int64_t left = kCheckPeriodMs - (now - b.validated_ms);
        timeout = check ? kCheckModeMs : static_cast<int>(left < 1 ? 1 : left);
    } else if (failure == 0 && ++b.rounds >= kRoundsPerClockRead) {
        failure = check_set_when_due(s, monotonic_ms());
    }
    int got = 0;
    if (failure == 0) got = epoll_wait(b.epoll.get(), b.events.data(), event_room(b), timeout);
    if (failure != 0) {
        *err = ER_SYSTEM_BASE + failure;
        return 0;
    }
    if (got < 0) {
        if (errno == EINTR) {
            *interrupted = true;
            return 1;
        }
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    b.candidates.clear();
    for (int k = 0; k < got; k++) {
        const int fd = b.events[k].data.fd;
        if (fd == s.timer.get()) {
            if (s.timer_valid && !check)
                b.candidates.push_back({fd, kIntervalTimer, b.events[k].events, INT_MAX});
            else
                consume_timer(s);
            continue;
        }
        collect(s, fd, b.events[k].events);
    }
    for (int fd : b.always_ready)
        collect(s, fd, b.watches[fd].want);
    report(s, check);
    return 1;
}

bool backend_queue_empty(const Backend &b)
{
    return b.queue_head == b.queue.size();
}

bool backend_pop(Backend &b, Report *r)
{
    if (backend_queue_empty(b)) return false;
    *r = b.queue[b.queue_head++];
    if (backend_queue_empty(b)) {
        b.queue.clear();
        b.queue_head = 0;
    }
    return true;
}

/* Whether a report that waited in the queue still holds, with what the
 * descriptor is ready for now. Callbacks ran since the round that made it
 * (the one dispatched before it, a nested wait's), and any of them may have
 * read the descriptor itself: a reader woken for bytes that are gone blocks
 * on a blocking socket (an NDMP connection's reader waits for its peer's
 * next message, which may never come) or takes the quiet for the end. So
 * the report holds only where a round now would report it: a registration
 * still in the wait asks for what the descriptor is ready for. */
bool backend_still_ready(State &s, const Report &r, uint32_t *ready)
{
    if (r.cls != kSocketEvents && r.cls != kReadable && r.cls != kWritable) return true;
    if (r.fd < 0 || static_cast<size_t>(r.fd) >= s.backend.watches.size()) return false;
    const Watch &w = s.backend.watches[r.fd];
    if (w.always_ready) return true;
    uint32_t asked = 0;
    for (int i : w.regs) {
        const Registration &reg = s.list[i];
        if (!reg.listed || handle_class(reg.kind) != r.cls) continue;
        if (r.cls == kSocketEvents) {
            asked = socket_interest(s, w, true);
            break;
        }
        /* An event object shares the class of a readable descriptor and
         * is reset by its own report: it is not looked at again here. */
        if (reg.kind == EV_EVENT || reg.kind == EV_CHILD) return true;
        asked = r.cls == kReadable ? POLLIN : POLLOUT;
        break;
    }
    if (asked == 0) return false;
    struct pollfd p = {r.fd, static_cast<short>(asked), 0};
    int n;
    do
        n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    const uint32_t now = static_cast<uint16_t>(p.revents);
    if ((now & (asked | POLLHUP | POLLERR)) == 0) return false;
    /* poll's bits are epoll's. */
    *ready = now;
    return true;
}

void backend_drop(Backend &b, int fd, HandleClass cls)
{
    for (size_t k = b.queue_head; k < b.queue.size(); k++) {
        if (b.queue[k].fd == fd && b.queue[k].cls == cls) {
            b.queue.erase(b.queue.begin() + static_cast<long>(k));
            return;
        }
    }
}

} // namespace kd::ev
