/* Event manager: the child table (process ids and their process
 * descriptors), child exits (kind 5) and their statuses. */
#include <poll.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"
#include "platform/processes/program_manager.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kd::ev
{

namespace
{

constexpr int kWaitpidMax = 62;

ChildSlot *slot_of(State &s, int pid)
{
    for (auto &slot : s.children.slots) {
        if (slot.handle != kNoHandle && slot.pid == pid) return &slot;
    }
    return nullptr;
}

// Whether the process behind the descriptor has ended: its descriptor is
// readable from then on.
bool has_ended(int handle)
{
    pollfd p{handle, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// How long a child that has ended may stay out of reach of its parent's
// wait: a tracer (strace -f, a debugger) is told of the end first and holds
// the process until it has taken it.
constexpr int kTracerHoldMs = 5000;

int take_waited(int handle, siginfo_t *info, int *err)
{
    *info = {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle), info,
               WEXITED | WNOHANG) == 0)
        return 1;
    *err = ER_SYSTEM_BASE + errno;
    return 0;
}

/* Waits, up to kTracerHoldMs, for the parent's wait to reach a child that
 * has ended but is held by a tracer. The descriptor stays readable all the
 * while, so readiness tells nothing; but the kernel wakes the descriptor's
 * waiters again when the tracer lets the child go to its parent, and an
 * edge-triggered watch sees that wake-up. The watch is set before the
 * status is looked for again, so a release in between is not missed. */
int wait_out_tracer(int handle, siginfo_t *info, int *err)
{
    int watch = epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLET;
    epoll_event got{};
    int ok = 0;
    if (epoll_ctl(watch, EPOLL_CTL_ADD, handle, &wanted) != 0) {
        *err = ER_SYSTEM_BASE + errno;
    } else {
        // The end itself is the first edge: take it, so that only the
        // release wakes the wait below.
        epoll_wait(watch, &got, 1, 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTracerHoldMs);
        for (;;) {
            if (!take_waited(handle, info, err)) break;
            if (info->si_pid != 0) {
                ok = 1;
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                *err = ER_SYSTEM_BASE + ETIMEDOUT;
                break;
            }
            if (epoll_wait(watch, &got, 1, static_cast<int>(left.count()) + 1) < 0 &&
                errno != EINTR) {
                *err = ER_SYSTEM_BASE + errno;
                break;
            }
        }
    }
    close(watch);
    return ok;
}

/* Reads the exit code of the child behind a process descriptor without
 * waiting while it runs; EV_STILL_ACTIVE then. *signal gets the signal that
 * ended it, 0 when it exited. A child that has ended but is held by a
 * tracer is waited for until the tracer lets it go: its status is not read
 * as still running. */
int exit_code_of(int handle, int *code, int *signal, int *err)
{
    *signal = 0;
    siginfo_t info = {};
    if (!take_waited(handle, &info, err)) return 0;
    if (info.si_pid == 0 && has_ended(handle) && !wait_out_tracer(handle, &info, err)) {
        // Still held: no status, and none that reads as a clean exit.
        *code = EV_STILL_ACTIVE;
        return 0;
    }
    if (info.si_pid == 0)
        *code = EV_STILL_ACTIVE;
    else if (info.si_code == CLD_EXITED)
        *code = info.si_status;
    else {
        *code = 128 + info.si_status;
        *signal = info.si_status;
    }
    return 1;
}

/* Closes the slot's descriptor after taking it out of the wait set, so that
 * a later descriptor with the same number starts clean. */
void release_slot(State &s, ChildSlot &slot)
{
    backend_drop(s.backend, slot.handle, kReadable);
    backend_forget(s, slot.handle);
    close(slot.handle);
    slot.handle = kNoHandle;
    slot.pid = 0;
}

int take_status(State &s, ChildSlot &slot, int *code, int *signal, int *err)
{
    int ok = exit_code_of(slot.handle, code, signal, err);
    release_slot(s, slot);
    return ok;
}

} // namespace

int child_handle(const State &s, int pid)
{
    for (const auto &slot : s.children.slots) {
        if (slot.handle != kNoHandle && slot.pid == pid) return slot.handle;
    }
    return kNoHandle;
}

bool run_child_pass(State &s, int *err)
{
    s.child_pass_due = false;
    WalkBuffer walk(s.walks);
    for (int i = s.count - 1; i >= 0; i--) {
        if (s.list[i].kind == EV_CHILD) walk.entries().push_back({i, s.list[i].serial});
    }
    bool ran = false;
    for (const WalkEntry &e : walk.entries()) {
        int i = find_again(s, e.index, e.serial);
        if (i < 0 || !s.list[i].exited) continue;
        Registration &r = s.list[i];
        ran = true;
        if (r.callback != nullptr) {
            r.exited = 0;
            ev_callback callback = r.callback;
            callback(r.kind, r.value, r.handle, err);
            if (*err != 0) {
                s.child_pass_due = true;
                return ran;
            }
        } else {
            int code = 0, signal = 0, status_err = 0, delete_err = 0;
            ChildSlot *slot = slot_of(s, r.value);
            if (slot != nullptr) take_status(s, *slot, &code, &signal, &status_err);
            remove_at(s, i, &delete_err);
        }
    }
    return ran;
}

} // namespace kd::ev

using namespace kd::ev;

extern "C" {

FSP_API int ev__assoc_pid_handle(int pid, int handle, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    for (auto &slot : s->children.slots) {
        if (slot.handle != kNoHandle) continue;
        if (handle < 0 && !pr__open_pid_handle(pid, &handle, err)) return 0;
        slot.pid = pid;
        slot.handle = handle;
        return 1;
    }
    *err = EV_ERR_CHILD_TABLE_FULL;
    return 0;
}

FSP_API int ev__pid_status(int pid, int *exit_code, int *err)
{
    int signal = 0;
    return ev__pid_end(pid, exit_code, &signal, err);
}

FSP_API int ev__pid_end(int pid, int *exit_code, int *signal, int *err)
{
    *err = 0;
    *signal = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    ChildSlot *slot = slot_of(*s, pid);
    if (slot == nullptr) {
        *err = EV_ERR_NO_SUCH_PROCESS;
        return 0;
    }
    return take_status(*s, *slot, exit_code, signal, err);
}

FSP_API int ev__waitpid(int *exit_code, int flags)
{
    State *s = state();
    if (s == nullptr) return 0;
    std::vector<struct pollfd> fds;
    std::vector<int> pids;
    for (int i = 0; i < s->count && static_cast<int>(fds.size()) < kWaitpidMax; i++) {
        const Registration &r = s->list[i];
        if (r.kind != EV_CHILD || r.wait_handle == kNoHandle) continue;
        fds.push_back({r.wait_handle, POLLIN, 0});
        pids.push_back(r.value);
    }
    if (fds.empty()) return 0;
    int n;
    do {
        n = poll(fds.data(), fds.size(), (flags & EV_WAITPID_NO_WAIT) ? 0 : -1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (size_t k = 0; k < fds.size(); k++) {
        if (fds[k].revents == 0) continue;
        ChildSlot *slot = slot_of(*s, pids[k]);
        if (slot == nullptr) return 0;
        int err = 0, signal = 0;
        if (!take_status(*s, *slot, exit_code, &signal, &err)) return 0;
        return pids[k];
    }
    return 0;
}

int ev__pid_handle(int pid, int *handle, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    int h = child_handle(*s, pid);
    if (h == kNoHandle) {
        *err = EV_ERR_NO_SUCH_PROCESS;
        return 0;
    }
    *handle = h;
    return 1;
}

} // extern "C"
