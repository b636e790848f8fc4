/* Private state of the event manager, shared by its source files only. */
#ifndef KD_PLATFORM_EVENT_INTERNAL_H
#define KD_PLATFORM_EVENT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/events/event_manager.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"

namespace kd::ev
{

/* The invalid-handle marker: a free child slot, or a socket registration
 * that shares its partner's descriptor. */
constexpr int kNoHandle = -1;

/* At most 64 helpers of 63 handles each. */
constexpr int kMaxRegistrations = 4032;
constexpr int kMaxHelpers = 64;
constexpr int kHandlesPerHelper = 63;
constexpr int kHandlesPerHelperStress = 15;
constexpr int kStartHelpers = 2;
constexpr int kChildSlots = 32;
constexpr int kListStep = 5;
constexpr int kCheckModeMs = 1000;

/* One registration, in the order of the event list. */
struct Registration {
    int32_t kind;
    int32_t value;
    void *handle;
    ev_callback callback;
    const char *description;
    int32_t due_sec;
    int32_t due_usec;
    int wait_handle;
    int partner; // index of the other direction of the same socket, or -1
    uint8_t net_mask;
    uint8_t exited;
    uint8_t enabled;
    uint8_t socket;
    uint8_t active;
    uint8_t connect;
    /* A timer that fired and was not re-armed since: when it may fire again
     * (refire_sec 0: not fired since it was last armed). */
    int32_t refire_sec;
    int32_t refire_usec;
    uint64_t serial; // identity that survives moves of the list
};

/* One entry of a round's wait list. */
struct WaitEntry {
    int handle;
    int kind;
    int value;
};

/* What the back end knows of one descriptor in its epoll set. */
struct Watch {
    uint32_t have = 0;  // events registered in the epoll set
    uint32_t want = 0;  // events wanted in the current round
    uint64_t stamp = 0; // round that last wanted it
    bool in_set = false;
    bool always_ready = false; // a descriptor epoll cannot watch (a regular file)
};

/* Connect tracking of one socket. */
struct SocketInfo {
    bool settled = false; // connected or listening: no connect can be reported
    bool listening = false;
    bool muted = false;     // reported nothing last time: out of the set until it changes
    int stashed_error = 0;  // a connect error read while muted
    uint8_t round_mask = 0; // selected network events, as of the current round
};

/* A descriptor the event manager opened and closes. */
class Descriptor
{
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct ChildSlot {
    int pid = 0;
    int handle = kNoHandle;
};

/* The child table; the process descriptors it still holds are closed with it. */
struct ChildTable {
    ChildTable() = default;
    ChildTable(const ChildTable &) = delete;
    ChildTable &operator=(const ChildTable &) = delete;
    ~ChildTable()
    {
        for (auto &slot : slots) {
            if (slot.handle != kNoHandle) close(slot.handle);
        }
    }
    ChildSlot slots[kChildSlots];
};

constexpr const char *kListTag = "FSPev/list";

struct ListFree {
    void operator()(Registration *list) const { mm__free(kListTag, list); }
};

/* The wait back end. Real helper threads are not needed on Linux: one epoll
 * set waits on every handle. The helper pool is kept as a count so that its
 * limits, its growth messages and its reporting order (the earliest
 * registered signalled handle of each slice of 63) stay what callers see. */
struct Backend {
    bool initialised = false;
    Descriptor epoll;
    int helpers = 0;
    int per_helper = kHandlesPerHelper;
    int log_flag = 0;
    std::deque<WaitEntry> queue; // signalled handles, oldest first
    std::unordered_map<int, Watch> watches;
    uint64_t stamp = 0;
};

struct State {
    std::unique_ptr<Registration[], ListFree> list; // grows with mm__realloc
    int capacity = 0;
    int count = 0;
    uint64_t generation = 0;
    uint64_t next_serial = 1;
    int timer_count = 0;
    int child_count = 0;
    Descriptor timer;
    bool timer_valid = false;
    bool check_mode = false;
    bool timer_pass_due = false;
    bool child_pass_due = false;
    bool any_pass_due = false;
    ChildTable children;
    std::unordered_map<int, SocketInfo> sockets;
    std::vector<WaitEntry> wait_list;
    Backend backend;
};

/* The calling thread's event context (consumer 3); Module::state() is null
 * before ev__init. */
using Module = kd::Module<State, TLS_CONSUMER_EV, EV_VERSION>;
inline State *state()
{
    return Module::state();
}

/* Registrations. */
int find(const State &s, int kind, int value, void *handle, bool last);
int find_by_serial(const State &s, uint64_t serial);
int find_first(const State &s, int kind, int value);
int remove_at(State &s, int index, int *err);
bool handle_in_use(const State &s, int handle);

/* Time. */
void now(int32_t *sec, int32_t *usec);
void set_due_in(Registration &r, int ms);
int arm_interval_timer(State &s, int *err);
int cancel_interval_timer(State &s, int *err);
bool run_timer_pass(State &s, int *err);
void consume_timer(State &s);

/* Sockets. */
int socket_added(State &s, int index, int *err);
void socket_removed(State &s, int fd);
uint8_t selected_mask(const State &s, int fd);
void socket_selections(State &s);
uint32_t socket_wait_events(State &s, int fd);
int socket_network_events(State &s, int fd, uint8_t *events, int *connect_error, int *err);
void socket_mute(State &s, int fd);
void socket_connect_reported(State &s, int fd, bool success);
int bare_socket_error(int system_error);

/* Children. */
int child_handle(const State &s, int pid);
bool run_child_pass(State &s, int *err);

/* Event objects. */
bool consume_if_auto_reset(int handle, bool *signalled);

/* Back end. */
int backend_start(Backend &b, int *err);
int backend_round(State &s, bool check, bool *interrupted, int *err);
bool backend_pop(Backend &b, WaitEntry *entry);
void backend_drop(Backend &b, int handle);
void backend_forget(Backend &b, int fd);

/* Firing a registration of kind 0, 1, 6, 7 or 8. Returns true when a
 * callback counted as run. */
bool fire(State &s, int kind, int value, uint8_t events, int *err);

} // namespace kd::ev

#endif
