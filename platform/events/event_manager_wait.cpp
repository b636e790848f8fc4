/* Event manager: ev__wait and ev__check, the passes over due timers and
 * ended children, and the dispatch of what the back end reports. */
#include "platform/events/internal/event_manager_internal.h"

namespace kd::ev
{

namespace
{

/* Runs due passes; true when one ran (a timer pass always counts). */
bool run_passes(State &s, int *err)
{
    bool ran = false;
    while (s.any_pass_due && *err == 0) {
        s.any_pass_due = false;
        if (s.timer_count > 0 && s.timer_pass_due) {
            s.timer_pass_due = false;
            ran |= run_timer_pass(s, err);
            if (*err != 0) {
                s.any_pass_due = true;
                break;
            }
        }
        if (s.child_count > 0 && s.child_pass_due) {
            ran |= run_child_pass(s, err);
            if (*err != 0) {
                s.any_pass_due = true;
                break;
            }
        }
    }
    return ran;
}

Watch *watch_at(State &s, int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= s.backend.watches.size()) return nullptr;
    return &s.backend.watches[fd];
}

/* Every registration of the object is called, later registered first,
 * whatever an earlier one left in *err. */
bool dispatch_event_object(State &s, int fd, int *err)
{
    WalkBuffer walk(s.walks);
    const std::vector<int> &regs = s.backend.watches[fd].regs;
    for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
        const Registration &r = s.list[*it];
        if (r.kind == EV_EVENT) walk.entries().push_back({*it, r.serial});
    }
    bool ran = false;
    for (const WalkEntry &e : walk.entries()) {
        int i = find_again(s, e.index, e.serial);
        if (i < 0) continue;
        ran = true;
        const Registration &r = s.list[i];
        if (r.callback != nullptr) {
            ev_callback callback = r.callback;
            callback(r.kind, r.value, r.handle, err);
        }
    }
    return ran;
}

bool dispatch_child(State &s, int fd)
{
    for (int i : s.backend.watches[fd].regs) {
        if (s.list[i].kind == EV_CHILD) s.list[i].exited = 1;
    }
    s.child_pass_due = true;
    s.any_pass_due = true;
    return true;
}

bool dispatch_socket(State &s, int fd, uint32_t ready, int *err)
{
    uint8_t events = 0;
    int connect_error = 0;
    socket_network_events(s, fd, ready, &events, &connect_error);
    /* Nothing to tell (a socket that is not connecting yet): its next
     * change wakes the wait, not its lasting state. */
    watch_mute(s, fd, events == 0);
    if (events == 0) return false;
    bool ran = false;
    if (events & (EV_NET_READ | EV_NET_OOB | EV_NET_ACCEPT | EV_NET_CONNECT | EV_NET_CLOSE)) {
        if (events & EV_NET_CONNECT) *err = connect_error;
        ran |= fire(s, EV_SOCK_READ, fd, events, err);
    }
    /* The write side runs even when the read side left an error: that error
     * ends the wait after both. */
    if (events & EV_NET_WRITE) ran |= fire(s, EV_SOCK_WRITE, fd, events, err);
    return ran;
}

/* queued: the report waited in the queue while callbacks ran. */
bool dispatch(State &s, const Report &reported, bool check, bool queued, int *err)
{
    if (reported.cls == kIntervalTimer) {
        if (s.timer_valid && !check) {
            s.timer_pass_due = true;
            s.any_pass_due = true;
        }
        return false;
    }
    /* The first entry of the wait list with that handle; none: no longer
     * waited for. */
    Watch *w = watch_at(s, reported.fd);
    if (w == nullptr) return false;
    uint32_t ready = reported.events;
    if (queued && !backend_still_ready(s, reported, &ready)) return false;
    int kind = -1;
    for (int i : w->regs) {
        const Registration &r = s.list[i];
        if (r.listed && handle_class(r.kind) == reported.cls) {
            kind = r.kind;
            break;
        }
    }
    switch (kind) {
    case EV_READ:
    case EV_WRITE:
    case EV_FILE:
        return fire(s, kind, reported.fd, 0, err);
    case EV_EVENT:
        return dispatch_event_object(s, reported.fd, err);
    case EV_CHILD:
        return dispatch_child(s, reported.fd);
    case EV_SOCK_READ:
    case EV_SOCK_WRITE:
        return dispatch_socket(s, reported.fd, ready, err);
    default:
        return false;
    }
}

int wait_impl(int *err, bool check)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    if (s->count == 0) {
        *err = EV_ERR_NO_EVENTS;
        return 0;
    }
    follow_fork(*s);
    bool ran = false;
    while (*err == 0 && s->count > 0) {
        if (s->timer_count > 0 && !s->timer_valid && !arm_interval_timer(*s, err)) break;
        ran |= run_passes(*s, err);
        if (*err != 0 || ran) break;
        if (wait_list_size(*s, check) == 0) {
            if (check) break;
            /* Every registration is out of the wait (their callbacks are running
             * further up) and no timer is set: nothing could ever end this wait. */
            *err = EV_ERR_NO_EVENTS;
            break;
        }
        bool queued = true;
        if (backend_queue_empty(s->backend)) {
            bool interrupted = false;
            if (!backend_round(*s, check, &interrupted, err)) break;
            /* A signal handler ran: let the caller look at what it set. */
            if (interrupted) break;
            queued = false;
        }
        Report reported;
        if (backend_pop(s->backend, &reported)) ran |= dispatch(*s, reported, check, queued, err);
        if (check) break;
    }
    return *err == 0 ? 1 : 0;
}

int dispatch_queued_impl(int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    follow_fork(*s);
    /* A queued handle whose registration went out of the wait since, or
     * whose descriptor was read meanwhile, is passed over, as a wait passes
     * it over. */
    Report reported;
    while (*err == 0 && backend_pop(s->backend, &reported))
        if (dispatch(*s, reported, false, true, err)) return *err == 0 ? 1 : 0;
    return 0;
}

/* The first registration of kind on the descriptor. */
int first_of_kind(const State &s, const Watch &w, int kind)
{
    for (int i : w.regs) {
        if (s.list[i].kind == kind) return i;
    }
    return -1;
}

/* After generation changed: where the registration went, if it is still
 * registered. */
int find_on_watch(const State &s, const Watch &w, uint64_t serial)
{
    for (int i : w.regs) {
        if (s.list[i].serial == serial) return i;
    }
    return -1;
}

void set_enabled(State &s, int i, bool enabled)
{
    Registration &r = s.list[i];
    r.enabled = enabled ? 1 : 0;
    r.active = enabled ? 0 : 1;
    relist(s, i);
    if (r.partner >= 0) relist(s, r.partner);
}

} // namespace

bool fire(State &s, int kind, int value, uint8_t events, int *err)
{
    Watch *w = watch_at(s, value);
    int i = w == nullptr ? -1 : first_of_kind(s, *w, kind);
    if (i < 0 || !s.list[i].enabled) return false;
    set_enabled(s, i, false);
    Registration &r = s.list[i];
    if (r.socket) {
        r.connect = (events & EV_NET_CONNECT) ? 1 : 0;
        if ((events & EV_NET_CONNECT) && *err == 0) {
            r.net_mask &= static_cast<uint8_t>(~EV_NET_CONNECT);
            socket_connect_reported(s, value);
        }
    }
    const uint64_t serial = r.serial;
    const uint64_t generation = s.generation;
    if (r.callback != nullptr) {
        ev_callback callback = r.callback;
        callback(r.kind, r.value, r.handle, err);
    }
    w = watch_at(s, value); // the table may have grown
    if (s.generation != generation) {
        i = w == nullptr ? -1 : find_on_watch(s, *w, serial);
        if (i < 0) return true;
    }
    set_enabled(s, i, true);
    /* Back into the set if a nested wait took it out. */
    if (!w->in_set || w->have != (w->want | (w->edge ? static_cast<uint32_t>(EPOLLET) : 0)))
        watch_changed(s, value);
    return true;
}

} // namespace kd::ev

extern "C" {

FSP_API int ev__wait(int *err)
{
    return kd::ev::wait_impl(err, false);
}

FSP_API int ev__dispatch_queued(int *err)
{
    return kd::ev::dispatch_queued_impl(err);
}

FSP_API int ev__check(int *err)
{
    kd::ev::State *s = kd::ev::state();
    bool outer = s != nullptr && s->check_mode;
    if (s != nullptr) s->check_mode = true;
    int ok = kd::ev::wait_impl(err, true);
    s = kd::ev::state();
    if (s != nullptr) s->check_mode = outer;
    return ok;
}

} // extern "C"
