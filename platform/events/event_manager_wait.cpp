/* Event manager: ev__wait and ev__check, the passes over due timers and
 * ended children, and the dispatch of what the back end reports. */
#include <vector>

#include "platform/events/internal/event_manager_internal.h"

namespace kd::ev
{

namespace
{

void build_wait_list(State &s, bool check)
{
    s.wait_list.clear();
    for (int i = 0; i < s.count; i++) {
        const Registration &r = s.list[i];
        if (!r.enabled) continue;
        int handle = r.wait_handle;
        if (r.socket && handle == kNoHandle) {
            /* Shares its partner's descriptor: listed through the partner unless
             * the partner is out of the wait itself. */
            if (r.partner < 0 || s.list[r.partner].enabled) continue;
            handle = s.list[r.partner].wait_handle;
        }
        if (handle == kNoHandle) continue;
        s.wait_list.push_back({handle, r.kind, r.value});
    }
    if (s.timer_valid && !check) s.wait_list.push_back({s.timer.get(), EV_REL_TIME, 0});
}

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

/* Every registration of the object is called, whatever an earlier one left
 * in *err. */
bool dispatch_event_object(State &s, int handle, int *err)
{
    std::vector<uint64_t> walk;
    for (int i = s.count - 1; i >= 0; i--) {
        if (s.list[i].kind == EV_EVENT && s.list[i].value == handle)
            walk.push_back(s.list[i].serial);
    }
    bool ran = false;
    for (uint64_t serial : walk) {
        int i = find_by_serial(s, serial);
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

bool dispatch_child(State &s, int handle)
{
    for (int i = 0; i < s.count; i++) {
        if (s.list[i].kind == EV_CHILD && s.list[i].wait_handle == handle) s.list[i].exited = 1;
    }
    s.child_pass_due = true;
    s.any_pass_due = true;
    return true;
}

bool dispatch_socket(State &s, int fd, int *err)
{
    uint8_t events = 0;
    int connect_error = 0;
    if (!socket_network_events(s, fd, &events, &connect_error, err)) return false;
    if (events == 0) {
        socket_mute(s, fd);
        return false;
    }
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

/* A descriptor's readability and writability are two handles. */
bool same_handle(const WaitEntry &a, const WaitEntry &b)
{
    return a.handle == b.handle && (a.kind == EV_WRITE) == (b.kind == EV_WRITE);
}

bool dispatch(State &s, const WaitEntry &reported, int *err)
{
    const int handle = reported.handle;
    const WaitEntry *entry = nullptr;
    for (const WaitEntry &e : s.wait_list) {
        if (same_handle(e, reported)) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) return false; // no longer waited for
    const WaitEntry e = *entry;
    switch (e.kind) {
    case EV_READ:
    case EV_WRITE:
    case EV_FILE:
        return fire(s, e.kind, e.value, 0, err);
    case EV_ABS_TIME:
        return false;
    case EV_REL_TIME:
        s.timer_pass_due = true;
        s.any_pass_due = true;
        return false;
    case EV_EVENT:
        return dispatch_event_object(s, handle, err);
    case EV_CHILD:
        return dispatch_child(s, handle);
    default:
        return dispatch_socket(s, e.value, err);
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
    bool ran = false;
    while (*err == 0 && s->count > 0) {
        if (s->timer_count > 0 && !s->timer_valid && !arm_interval_timer(*s, err)) break;
        ran |= run_passes(*s, err);
        if (*err != 0 || ran) break;
        build_wait_list(*s, check);
        if (s->wait_list.empty()) {
            if (check) break;
            /* Every registration is out of the wait (their callbacks are running
             * further up) and no timer is set: nothing could ever end this wait. */
            *err = EV_ERR_NO_EVENTS;
            break;
        }
        if (s->backend.queue.empty()) {
            bool interrupted = false;
            if (!backend_round(*s, check, &interrupted, err)) break;
            /* A signal handler ran: let the caller look at what it set. */
            if (interrupted) break;
        }
        WaitEntry reported;
        if (backend_pop(s->backend, &reported)) ran |= dispatch(*s, reported, err);
        if (check) break;
    }
    return *err == 0 ? 1 : 0;
}

} // namespace

bool fire(State &s, int kind, int value, uint8_t events, int *err)
{
    int i = find_first(s, kind, value);
    if (i < 0 || !s.list[i].enabled) return false;
    Registration &r = s.list[i];
    r.enabled = 0;
    r.active = 1;
    if (r.socket) {
        r.connect = (events & EV_NET_CONNECT) ? 1 : 0;
        if ((events & EV_NET_CONNECT) && *err == 0) {
            r.net_mask &= static_cast<uint8_t>(~EV_NET_CONNECT);
            socket_connect_reported(s, value, true);
        }
    }
    const uint64_t serial = r.serial;
    const uint64_t generation = s.generation;
    if (r.callback != nullptr) {
        ev_callback callback = r.callback;
        callback(r.kind, r.value, r.handle, err);
    }
    if (s.generation != generation) {
        i = find_by_serial(s, serial);
        if (i < 0) return true;
    }
    s.list[i].active = 0;
    s.list[i].enabled = 1;
    return true;
}

} // namespace kd::ev

extern "C" {

FSP_API int ev__wait(int *err)
{
    return kd::ev::wait_impl(err, false);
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
