/* Event manager: the event list (adding, removing, replacing and looking up
 * registrations). */
#include <cstring>

#include "platform/events/internal/event_manager_internal.h"
#include "platform/memory/memory.h"

namespace kd::ev
{

namespace
{

// Keeps the registrations in one dense array, in the order they were added, together with what is
// derived from it: partner links between a socket's two directions, watches per descriptor, timer
// and child counts, and a tree that counts wait list entries. ev__add appends and links an entry;
// remove_at unlinks it and closes the gap. Either can make indexes or references stale, so code
// that runs callbacks finds an entry again by its serial and notices changes through generation. A
// change to an entry's enabled flag or wait handle must be followed by relist or rebuild_listing.
bool keyed_by_value(int kind)
{
    return kind == EV_READ || kind == EV_WRITE || kind == EV_SOCK_READ || kind == EV_SOCK_WRITE ||
           kind == EV_FILE;
}

bool is_timer_kind(int kind)
{
    return kind == EV_ABS_TIME || kind == EV_REL_TIME;
}

/* Whether a registration is an entry of the wait list: an enabled one with a
 * handle, and each socket once (through the registration that owns its
 * descriptor, or through the other one while the owner is disabled). */
uint8_t listed_now(const State &s, const Registration &r)
{
    if (is_timer_kind(r.kind) || !r.enabled) return 0;
    // The result depends on the partner's enabled flag too, so switching one direction on or off
    // means relisting both.
    if (r.socket && r.wait_handle == kNoHandle)
        return r.partner >= 0 && !s.list[r.partner].enabled ? 1 : 0;
    return r.wait_handle != kNoHandle ? 1 : 0;
}

// The listing is a binary indexed tree with slots from 1: a change at index 4 goes to slots 5, 6,
// 8, 16 and so on up to the size. The caller keeps the entry's own listed flag in step.
void listing_add(State &s, int index, int delta)
{
    for (int k = index + 1; k < static_cast<int>(s.listing.size()); k += k & -k)
        s.listing[k] += delta;
    s.listed_total += delta;
}

/* Takes entry index out of the list; the later entries move down one place
 * and the partner links and watches follow them. */
void erase_entry(State &s, int index)
{
    // The watch is released first, while the index still names this entry; the move below
    // overwrites it.
    const int fd = watched_fd(s.list[index]);
    if (fd >= 0)
        watch_remove(s, fd, index);
    else if (fd != kNoHandle)
        s.backend.unwatchable--;
    std::memmove(&s.list[index], &s.list[index + 1],
                 sizeof(Registration) * static_cast<size_t>(s.count - index - 1));
    s.count--;
    // Going upwards frees each index before the next entry takes it. With entry 2 gone, 3 becomes
    // 2 and then 4 becomes 3, so two entries on one descriptor never share an index. A partner
    // link to the erased entry itself is not handled here; remove_at clears it beforehand.
    for (int j = 0; j < s.count; j++) {
        if (s.list[j].partner > index) s.list[j].partner--;
        if (j >= index) {
            const int moved = watched_fd(s.list[j]);
            if (moved >= 0) watch_moved(s, moved, j + 1, j);
        }
    }
    s.generation++;
    rebuild_listing(s);
}

/* Takes back the entry that a failed ev__add appended: it was never linked,
 * watched or listed. */
void discard_last(State &s)
{
    s.count--;
    s.generation++;
}

// On failure the list and capacity stay as they were. On success the entries may have moved, so
// references taken earlier are stale, and the tree is rebuilt because its size follows the
// capacity.
int grow_list(State &s, int *err)
{
    int capacity = s.capacity + kListStep;
    void *grown =
        mm__realloc(kListTag, s.list.get(), capacity * static_cast<int>(sizeof(Registration)));
    if (grown == nullptr) {
        *err = EV_ERR_NO_MEMORY;
        return 0;
    }
    (void)s.list.release(); // moved by the reallocation
    s.list.reset(static_cast<Registration *>(grown));
    s.capacity = capacity;
    rebuild_listing(s);
    return 1;
}

} // namespace

bool is_socket_kind(int kind)
{
    return kind == EV_SOCK_READ || kind == EV_SOCK_WRITE;
}

HandleClass handle_class(int kind)
{
    return is_socket_kind(kind) ? kSocketEvents : kind == EV_WRITE ? kWritable : kReadable;
}

/* The descriptor a registration waits on: kNoHandle for timers, a negative
 * number other than kNoHandle for a value no descriptor can have. */
int watched_fd(const Registration &r)
{
    switch (r.kind) {
    case EV_ABS_TIME:
    case EV_REL_TIME:
        return kNoHandle;
    case EV_CHILD:
        return r.wait_handle;
    default:
        // Kept distinct from kNoHandle so that ev__add and erase_entry count such an entry as
        // unwatchable, which they don't do for a timer.
        return r.value < 0 ? kNoHandle - 1 : r.value;
    }
}

// The listed flag records what the tree already holds, so a repeated call changes nothing.
void relist(State &s, int index)
{
    Registration &r = s.list[index];
    const uint8_t listed = listed_now(s, r);
    if (listed == r.listed) return;
    listing_add(s, index, listed ? 1 : -1);
    r.listed = listed;
}

// Builds the tree in one pass: each slot, complete once reached, adds its sum to the next slot
// covering it. For flags 1, 0, 1 slot 1 feeds slot 2, and slots 2 and 3 feed slot 4, which ends at
// 2. Slots past count must pass sums on as well.
void rebuild_listing(State &s)
{
    s.listing.assign(static_cast<size_t>(s.capacity) + 1, 0);
    s.listed_total = 0;
    const int size = static_cast<int>(s.listing.size());
    for (int k = 1; k < size; k++) {
        if (k <= s.count) {
            Registration &r = s.list[k - 1];
            r.listed = listed_now(s, r);
            s.listed_total += r.listed;
            s.listing[k] += r.listed;
        }
        const int up = k + (k & -k);
        if (up < size) s.listing[up] += s.listing[k];
    }
}

// Counts the listed entries below index, not index itself: for 6 it adds slots 6 and 4, which
// cover entries 0 to 5.
int listed_before(const State &s, int index)
{
    int sum = 0;
    for (int k = index; k > 0; k -= k & -k)
        sum += s.listing[k];
    return sum;
}

// All timers together take one place, that of the interval timer, and a check does not count it.
int wait_list_size(const State &s, bool check)
{
    return s.listed_total + (s.timer_valid && !check ? 1 : 0);
}

// Several entries can match, since ev__refresh_timer may give a timer the value of another; last
// picks which one wins.
int find(const State &s, int kind, int value, void *handle, bool last)
{
    int found = -1;
    for (int i = 0; i < s.count; i++) {
        const Registration &r = s.list[i];
        if (r.kind == kind && r.value == value && r.handle == handle) {
            found = i;
            if (!last) break;
        }
    }
    return found;
}

int find_by_serial(const State &s, uint64_t serial)
{
    for (int i = 0; i < s.count; i++) {
        if (s.list[i].serial == serial) return i;
    }
    return -1;
}

// The index is only a hint. Comparing the serial keeps a caller from taking a different entry that
// slid into that place.
int find_again(const State &s, int index, uint64_t serial)
{
    if (index < s.count && s.list[index].serial == serial) return index;
    return find_by_serial(s, serial);
}

int remove_at(State &s, int index, int *err)
{
    Registration &r = s.list[index];
    // Copied now because erase_entry overwrites the slot that r refers to.
    const int kind = r.kind;
    const int handle = r.wait_handle;
    const int fd = watched_fd(r);
    if (is_socket_kind(kind) && r.partner >= 0) {
        Registration &p = s.list[r.partner];
        p.partner = -1;
        // If the removed direction owned the descriptor, the remaining one takes it over, or the
        // socket would drop out of the wait list.
        if (r.wait_handle != kNoHandle) p.wait_handle = r.wait_handle;
    }
    /* A handle reported before the removal must never be dispatched. */
    if (handle != kNoHandle && fd >= 0) backend_drop(s.backend, fd, handle_class(kind));
    erase_entry(s, index);

    if (kind == EV_ABS_TIME || kind == EV_REL_TIME) {
        s.timer_count--;
        // While other timers remain the setting is left alone: a wake-up for the removed timer
        // runs a pass that skips whatever is not due, and the next wait arms it again.
        if (s.timer_count == 0) {
            cancel_interval_timer(s, err);
            s.timer_valid = false;
        }
    } else if (kind == EV_CHILD) {
        s.child_count--;
    }
    // Expects *err to be 0 on entry. On an error from the interval timer the entry is gone all the
    // same.
    return *err == 0 ? 1 : 0;
}

} // namespace kd::ev

using namespace kd::ev;

extern "C" {

FSP_API int ev__add(int kind, int value, void *handle, ev_callback callback,
                    const char *description, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    if (kind < EV_READ || kind > EV_FILE) {
        *err = EV_ERR_BAD_KIND;
        return 0;
    }
    /* The registration limit is what 64 helper threads of 63 handles each
     * could wait on. There are no helper threads here (one epoll set waits on
     * everything), but callers see the same limit and codes. */
    if (s->count >= kMaxRegistrations) {
        *err = EV_ERR_EVENT_LIMIT;
        return 0;
    }
    // Growing comes before any reference into the list is taken.
    if (s->count == s->capacity && !grow_list(*s, err)) return 0;

    int partner = -1;
    for (int i = 0; i < s->count; i++) {
        const Registration &r = s->list[i];
        // Descriptors clash on kind and value alone; timers, children and event objects clash only
        // if the handle matches too.
        if (r.kind == kind && r.value == value && (r.handle == handle || keyed_by_value(kind))) {
            *err = EV_ERR_DUPLICATE;
            return 0;
        }
        if (r.value == value && ((kind == EV_SOCK_READ && r.kind == EV_SOCK_WRITE) ||
                                 (kind == EV_SOCK_WRITE && r.kind == EV_SOCK_READ))) {
            partner = i;
        }
    }

    const int index = s->count;
    Registration &r = s->list[index];
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.value = value;
    r.handle = handle;
    r.callback = callback;
    // Only the pointer is kept, so the text must outlive the registration.
    r.description = description;
    r.wait_handle = kNoHandle;
    r.partner = partner;
    r.enabled = 1;
    r.net_mask = kind == EV_SOCK_READ
                     ? (EV_NET_READ | EV_NET_OOB | EV_NET_ACCEPT | EV_NET_CONNECT | EV_NET_CLOSE)
                 : kind == EV_SOCK_WRITE ? EV_NET_WRITE
                                         : 0;
    r.socket = r.net_mask != 0;
    r.serial = s->next_serial++;
    s->generation++;
    s->count++;

    switch (kind) {
    case EV_READ:
    case EV_WRITE:
    case EV_EVENT:
    case EV_FILE:
        r.wait_handle = value; // 0, 1 and 2 are the standard descriptors themselves
        break;
    case EV_ABS_TIME:
        r.due_sec = value;
        r.due_usec = 0;
        // Timers stay disabled because they never enter the wait list; clearing timer_valid makes
        // the next wait arm the interval timer with this one considered.
        r.enabled = 0;
        s->timer_count++;
        s->timer_valid = false;
        break;
    case EV_REL_TIME:
        set_due_in(r, value);
        r.enabled = 0;
        s->timer_count++;
        s->timer_valid = false;
        break;
    case EV_CHILD: {
        s->child_count++;
        int h = child_handle(*s, value);
        if (h == kNoHandle) {
            discard_last(*s);
            s->child_count--;
            *err = EV_ERR_NO_SUCH_PROCESS;
            return 0;
        }
        r.wait_handle = h;
        break;
    }
    default:
        if (!socket_added(*s, index, err)) {
            discard_last(*s);
            return 0;
        }
        break;
    }
    // Watching and listing come after the last failure exit, so discard_last has neither to undo.
    const int fd = watched_fd(s->list[index]);
    if (fd >= 0)
        watch_add(*s, index);
    else if (fd != kNoHandle)
        s->backend.unwatchable++;
    relist(*s, index);
    return 1;
}

FSP_API int ev__delete(int kind, int value, void *handle, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    int index = find(*s, kind, value, handle, true);
    if (index < 0) {
        *err = EV_ERR_NOT_FOUND;
        return 0;
    }
    return remove_at(*s, index, err);
}

FSP_API int ev__delete_all_of_type(int kind, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    int i = 0;
    while (i < s->count) {
        if (s->list[i].kind != kind) {
            i++;
            continue;
        }
        // i stays put, as the next entry has moved into this place.
        if (!remove_at(*s, i, err)) return 0;
    }
    return 1;
}

FSP_API int ev__replace(int kind, int value, void *handle, ev_callback callback,
                        const char *description, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = EV_ERR_INTERNAL;
        return 0;
    }
    int index = find(*s, kind, value, handle, false);
    if (index < 0) {
        *err = EV_ERR_NOT_FOUND;
        return 0;
    }
    // Serial, due time and generation stay unchanged, so a callback running for this entry does
    // not disturb its dispatch.
    s->list[index].callback = callback;
    s->list[index].description = description;
    return 1;
}

FSP_API int ev__this_is_a_connect_event(int kind, int value, void *handle)
{
    State *s = state();
    if (s == nullptr) return 0;
    int index = find(*s, kind, value, handle, false);
    // fire sets this flag before each callback, so it tells whether the latest call reported a
    // connect.
    return index < 0 ? 0 : s->list[index].connect;
}

} // extern "C"
