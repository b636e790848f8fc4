/* Private state of the event manager, shared by its source files only. */
#ifndef KD_PLATFORM_EVENT_INTERNAL_H
#define KD_PLATFORM_EVENT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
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
    uint8_t listed; // an entry of the wait list now (see relist)
    /* A timer that fired and was not re-armed since: when it may fire again
     * (refire_sec 0: not fired since it was last armed). */
    int32_t refire_sec;
    int32_t refire_usec;
    uint64_t serial; // identity that survives moves of the list
};

/* What one descriptor is waited on for. Its readability and its
 * writability are two handles (kinds 0 and 1 on one descriptor each have
 * their own); a socket's registrations share a third. */
enum HandleClass : uint8_t { kReadable, kWritable, kSocketEvents, kIntervalTimer };

/* Connect tracking of one socket. */
struct SocketInfo {
    bool settled = false; // connected or listening: no connect can be reported
    bool listening = false;
    int stashed_error = 0; // a connect error read while no connect was selected
};

/* One descriptor of the epoll set and the registrations that wait on it.
 * The set changes only when a registration does: what the registrations
 * ask for is `want`, what the set holds is `have`. */
struct Watch {
    std::vector<int> regs; // indices into the event list, in list order
    uint32_t want = 0;
    uint32_t have = 0;
    bool in_set = false;
    bool edge = false;         // a socket with nothing to tell: woken by its next change only
    bool always_ready = false; // a descriptor epoll cannot watch (a regular file)
    bool pending = false;      // in the list of watches to bring in line
    SocketInfo socket;
};

/* A signalled handle waiting for dispatch. */
struct Report {
    int fd;
    HandleClass cls;
    uint32_t events; // as epoll reported them
    int position;    // in the event list of the entry that reports it
};

struct ChildSlot {
    int pid = 0;
    int handle = kNoHandle;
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

/* The wait back end: one epoll set waits on every handle, so no helper
 * threads are needed. The helper pool is kept as a count, so that its
 * limits, its growth line and its reporting order (the earliest registered
 * signalled handle of each slice of 63) stay what callers see. */
struct Backend {
    Descriptor epoll;
    int helpers = 0;
    int per_helper = kHandlesPerHelper;
    int log_flag = 0;
    std::vector<Watch> watches; // by descriptor number
    std::vector<int> pending;   // descriptors whose watch changed
    std::vector<int> always_ready;
    int in_set = 0;
    int unwatchable = 0; // registrations of a negative descriptor
    bool timer_in_set = false;
    unsigned forks_seen = 0;  // forks of the process when the set was made
    int64_t validated_ms = 0; // when every watch was last checked
    int rounds = 0;           // since the clock was last read
    std::vector<struct epoll_event> events;
    std::vector<Report> candidates;
    std::vector<Report> queue; // signalled handles, oldest first from queue_head
    size_t queue_head = 0;
    std::vector<int> served; // by slice: position of the entry reported last
};

/* A registration as a walk that runs callbacks saw it: where it was and
 * who it was (see find_again). */
struct WalkEntry {
    int index;
    uint64_t serial;
};

/* Snapshots for walks that run callbacks; one buffer per nesting depth,
 * kept for reuse. */
struct Walks {
    std::deque<std::vector<WalkEntry>> buffers;
    size_t depth = 0;
};

class WalkBuffer
{
  public:
    explicit WalkBuffer(Walks &w) : walks_(w)
    {
        if (w.buffers.size() == w.depth) w.buffers.emplace_back();
        entries_ = &w.buffers[w.depth++];
        entries_->clear();
    }
    ~WalkBuffer() { walks_.depth--; }
    WalkBuffer(const WalkBuffer &) = delete;
    WalkBuffer &operator=(const WalkBuffer &) = delete;
    std::vector<WalkEntry> &entries() { return *entries_; }

  private:
    Walks &walks_;
    std::vector<WalkEntry> *entries_;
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
    std::vector<int> listing; // counts of listed entries (a Fenwick tree over the list)
    int listed_total = 0;
    Walks walks;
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
int find_again(const State &s, int index, uint64_t serial);
int remove_at(State &s, int index, int *err);
bool is_socket_kind(int kind);
int watched_fd(const Registration &r);
HandleClass handle_class(int kind);

/* The wait list: which registrations are entries of it, and where. */
void relist(State &s, int index);
void rebuild_listing(State &s);
int listed_before(const State &s, int index);
int wait_list_size(const State &s, bool check);

/* Time. */
void now(int32_t *sec, int32_t *usec);
void set_due_in(Registration &r, int ms);
int arm_interval_timer(State &s, int *err);
int cancel_interval_timer(State &s, int *err);
bool run_timer_pass(State &s, int *err);
void consume_timer(State &s);

/* Sockets. */
int socket_added(State &s, int index, int *err);
uint32_t socket_interest(const State &s, const Watch &w, bool enabled_only);
int socket_network_events(State &s, int fd, uint32_t ready, uint8_t *events, int *connect_error);
void socket_connect_reported(State &s, int fd);

/* Children. */
int child_handle(const State &s, int pid);
bool run_child_pass(State &s, int *err);

/* Event objects. */
bool consume_if_auto_reset(int handle, bool *signalled);

/* Back end. */
int backend_start(State &s, int *err);
void follow_fork(State &s);
Watch &watch_of(State &s, int fd);
void watch_add(State &s, int index);
void watch_remove(State &s, int fd, int index);
void watch_moved(State &s, int fd, int from, int to);
void watch_changed(State &s, int fd);
void watch_mute(State &s, int fd, bool mute);
void backend_forget(State &s, int fd);
int backend_round(State &s, bool check, bool *interrupted, int *err);
bool backend_pop(Backend &b, Report *report);
void backend_drop(Backend &b, int fd, HandleClass cls);
bool backend_still_ready(State &s, const Report &r, uint32_t *ready);
bool backend_queue_empty(const Backend &b);

/* Firing a registration of kind 0, 1, 6, 7 or 8. Returns true when a
 * callback counted as run. */
bool fire(State &s, int kind, int value, uint8_t events, int *err);

} // namespace kd::ev

#endif
