/* Init and term of local IPC, endpoints and their instances, connecting,
 * the client's identity, closing and disconnecting. */
#include "platform/ipc/local_ipc.h"
#include "platform/ipc/internal/local_ipc_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/system/internal/users_groups_internal.h"
#include "platform/system/users_groups.h"
#include "platform/time/time_calendar.h"
#include "platform/internal/error_return.h"

namespace
{

const er_table_row ipc_error_table[] = {IPC_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Each block is freed under the tag it was allocated with, so allocation and release share these
// constants.
const char kHandleTag[] = "ipc/buffered connection handle";
const char kRecordTag[] = "ipc/connect/pvt_handle";

using IpcModule = kd::Module<kd::ipc::State, TLS_CONSUMER_IPC, IPC_VERSION>;

using kd::fail;

// The group that may use this process's endpoints: the operator group when
// this process may hand files to it, else its own.
unsigned service_group()
{
    // A process that is not root can give its files only to a group it belongs to, so the operator
    // group is chosen only for root or a member. Otherwise the later chown of directory and socket
    // would fail.
    unsigned gid = 0;
    if (kd::ug::operator_group(&gid) && (geteuid() == 0 || kd::ug::process_in_group(gid)))
        return gid;
    return getegid();
}

bool fill_address(const std::string &path, sockaddr_un *addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // The terminating zero must fit as well: with the 108-byte sun_path of Linux, the longest path
    // is 107 characters.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The zeroed record leaves endpoint null, server 0 and the name terminated, since strncpy writes
// at most IPC_MAX_NAME of its IPC_MAX_NAME + 1 bytes. Descriptors and events need an explicit -1,
// because 0 counts as an open one in the checks here.
ipc_connection *new_record(const char *name)
{
    auto *c = static_cast<ipc_connection *>(mm__calloc(kRecordTag, 1, sizeof(ipc_connection)));
    if (c == nullptr) return nullptr;
    std::strncpy(c->name, name, IPC_MAX_NAME);
    c->sock = -1;
    c->read_event = -1;
    c->write_event = -1;
    c->connect_event = -1;
    kd::ipc::init_watches(c);
    return c;
}

ipc_handle *new_handle(ipc_connection *c)
{
    auto *h = static_cast<ipc_handle *>(mm__malloc(kHandleTag, sizeof(ipc_handle)));
    if (h != nullptr) h->record = c;
    return h;
}

// The ipc directory: made 0770 in the service group, or taken over when it
// exists as a real directory of this user or root.
int prepare_directory(const std::string &dir, unsigned gid, int *err)
{
    if (mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST)
        return fail(err, kd::ipc::system_error(errno));
    // The checks and changes below work on this descriptor, not on the path, so they concern one
    // and the same directory. O_NOFOLLOW and O_DIRECTORY make the open fail for a symbolic link or
    // a plain file.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(err, kd::ipc::system_error(errno));
    struct stat st {
    };
    int e = 0;
    // Ownership is judged before anything is changed. The mode is compared even for a directory
    // just made, because the umask may have cut it: 0770 under umask 022 becomes 0750 and is put
    // back here.
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        e = EPERM;
    else if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0)
        e = errno;
    else if ((st.st_mode & 07777) != 0770 && fchmod(fd, 0770) != 0)
        e = errno;
    close(fd);
    return e != 0 ? fail(err, kd::ipc::system_error(e)) : 1;
}

// True when a socket file at path has nobody listening behind it.
bool stale_socket(const std::string &path)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_un addr;
    if (!fill_address(path, &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only a refused connection counts as stale. A live listener accepts the probe or, with a full
    // queue, answers EAGAIN, and its file must stay.
    bool refused =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

// The listening socket of a new endpoint.
int open_endpoint(kd::ipc::Endpoint *ep, unsigned gid, int *err)
{
    if (!prepare_directory(kd::ipc::directory(), gid, err)) return 0;
    sockaddr_un addr;
    if (!fill_address(ep->path, &addr)) return fail(err, kd::ipc::system_error(ENAMETOOLONG));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(err, kd::ipc::system_error(errno));
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc != 0 && errno == EADDRINUSE && stale_socket(ep->path)) {
        unlink(ep->path.c_str());
        rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    int e = 0;
    if (rc != 0)
        e = errno;
    else if (chown(ep->path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
             chmod(ep->path.c_str(), 0660) != 0 || listen(fd, SOMAXCONN) != 0)
        e = errno;
    if (e != 0) {
        // The file is removed only when this bind made it; after a failed bind it belongs to
        // another listener.
        if (rc == 0) unlink(ep->path.c_str());
        close(fd);
        return fail(err, kd::ipc::system_error(e));
    }
    ep->listen_fd = fd;
    return 1;
}

// The registration goes first, because it is keyed by the descriptor number, which the system may
// reuse after close. Resetting watching and listen_fd makes a second call do nothing.
void close_endpoint(kd::ipc::Endpoint *ep)
{
    if (ep->watching) {
        int e = 0;
        ev__delete(EV_READ, ep->listen_fd, ep, &e);
        ep->watching = false;
    }
    if (ep->listen_fd >= 0) {
        close(ep->listen_fd);
        unlink(ep->path.c_str());
        ep->listen_fd = -1;
    }
}

// Takes one waiting client of the endpoint that may use it; -1 when none
// waits. Clients outside the service group are closed unseen.
int take_client(kd::ipc::Endpoint *ep)
{
    kd::ipc::State *s = kd::ipc::state();
    for (;;) {
        // The listening socket does not block, so an empty queue ends the loop with EAGAIN and -1.
        // An interrupted call or a client that has already gone only moves on to the next attempt.
        int fd = accept4(ep->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && s != nullptr &&
            kd::ipc::peer_allowed(cred.uid, cred.gid, geteuid(), s->service_gid))
            return fd;
        close(fd);
    }
}

// The caller must have taken c out of the waiting queue, or never put it there. Setting the
// connect event is what tells the owner of the instance that a client has arrived.
void hand_over(ipc_connection *c, int fd)
{
    c->sock = fd;
    c->waiting = 0;
    int e = 0;
    if (c->connect_event >= 0) ev__set_event_object(c->connect_event, &e);
}

// The listening socket's callback: hands clients to the waiting instances
// and stops watching once none waits.
void endpoint_ready(int, int, void *handle, int *)
{
    auto *ep = static_cast<kd::ipc::Endpoint *>(handle);
    while (!ep->waiting.empty()) {
        // The client is taken before the instance leaves the queue. With two instances waiting and
        // one client, the first is served, the second keeps its place, and the early return leaves
        // the watch on for it.
        int fd = take_client(ep);
        if (fd < 0) return;
        ipc_connection *c = ep->waiting.front();
        ep->waiting.pop_front();
        hand_over(c, fd);
    }
    int e = 0;
    ev__delete(EV_READ, ep->listen_fd, ep, &e);
    ep->watching = false;
}

void leave_endpoint(ipc_connection *c)
{
    kd::ipc::Endpoint *ep = c->endpoint;
    kd::ipc::State *s = kd::ipc::state();
    if (ep == nullptr) return;
    for (auto it = ep->waiting.begin(); it != ep->waiting.end(); ++it)
        if (*it == c) {
            ep->waiting.erase(it);
            break;
        }
    // The last instance to leave takes the endpoint with it: the socket is closed, its file
    // removed and the map entry erased. After ipc__term the record has no endpoint and this
    // function has already returned.
    c->endpoint = nullptr;
    std::erase(ep->instances, c);
    if (!ep->instances.empty()) return;
    close_endpoint(ep);
    // A copy, because erasing the entry destroys the Endpoint, and ep->name with it, while the key
    // is still in use.
    std::string key = ep->name;
    if (s != nullptr) s->endpoints.erase(key);
}

// The state of one ipc__connect and its two timers.
struct ConnectState;
struct ConnectTimer {
    ConnectState *owner;
    bool is_timeout;
};
// Both timers point back to this object, and their addresses serve as the handles that tell them
// apart in the event calls. The object must therefore stay where it is, uncopied, until both
// registrations are deleted. An err of 0 means that attempts may go on.
struct ConnectState {
    sockaddr_un addr{};
    int fd = -1;
    bool made = false;
    int err = 0;
    ConnectTimer timeout{this, true};
    ConnectTimer retry{this, false};
};

// One attempt: true when connected; a fatal failure sets st->err. A missing
// endpoint, one nobody listens on and a full queue are worth another try.
bool try_open(ConnectState *st)
{
    kd::ipc::State *s = kd::ipc::state();
    if (s != nullptr) ++s->connect_attempts;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        st->err = kd::ipc::system_error(errno);
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&st->addr), sizeof st->addr) == 0) {
        st->fd = fd;
        st->made = true;
        return true;
    }
    // Saved before close, which may change errno. Each attempt uses a socket of its own, so
    // nothing carries over from a failed one.
    int e = errno;
    close(fd);
    if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN && e != EINTR)
        st->err = kd::ipc::system_error(e);
    return false;
}

void connect_timer(int, int value, void *handle, int *)
{
    auto *t = static_cast<ConnectTimer *>(handle);
    ConnectState *st = t->owner;
    if (t->is_timeout) {
        // A timeout that fires after success or after a fatal error changes neither result.
        if (!st->made && st->err == 0) st->err = IPC_ERR_TIMEOUT;
        return;
    }
    if (try_open(st) || st->err != 0) return;
    // Due again only after the next pause, so the wait does not spin.
    int e = 0;
    if (!ev__refresh_timer(value, IPC_RETRY_MS, handle, &e)) st->err = e;
}

} // namespace

kd::ipc::State *kd::ipc::state()
{
    return IpcModule::state();
}

int kd::ipc::system_error(int sys_errno)
{
    return ER_SYSTEM_BASE + sys_errno;
}

// An empty TMPDIR counts as unset. Server and client each work this out from their own
// environment, so they meet only when both arrive at the same directory: TMPDIR=/var/tmp gives
// /var/tmp/ipc, no TMPDIR gives /tmp/ipc.
std::string kd::ipc::directory()
{
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ipc";
}

bool kd::ipc::endpoint_path(const char *name, std::string *path, int *err)
{
    // Refusing a slash, "." and ".." keeps the result directly inside the ipc directory: "db"
    // becomes /tmp/ipc/db when TMPDIR is unset. On failure path is left unchanged.
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        *err = system_error(EINVAL);
        return false;
    }
    if (std::strlen(name) > IPC_MAX_NAME) {
        *err = system_error(ENAMETOOLONG);
        return false;
    }
    *path = directory() + "/" + name;
    return true;
}

bool kd::ipc::peer_allowed(uid_t uid, gid_t gid, uid_t me, gid_t service_gid)
{
    // The socket reports only one group of the client, so these cheap tests come first and the
    // user database is asked for the remaining memberships. A user the database does not know is
    // refused.
    if (uid == 0 || uid == me || gid == service_gid) return true;
    std::vector<char> buf(4096);
    passwd pw{}, *res = nullptr;
    // The buffer doubles from 4096 bytes while the entry does not fit and stops at 1 MiB. If it is
    // still too small then, res stays null and the client is refused.
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (res == nullptr) return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // A list that is too short makes the call fail with the needed number in n. For a user in 100
    // groups, n goes from 64 to 100 and the second call succeeds. An n that did not grow ends the
    // loop with a refusal instead of repeating it forever.
    while (getgrouplist(res->pw_name, res->pw_gid, groups.data(), &n) < 0) {
        if (n <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<size_t>(n));
    }
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == service_gid) return true;
    return false;
}

// The callback runs at the first init on a thread. The group is worked out once there, after
// ug__init, and then holds for each endpoint the thread opens.
int ipc__init(void)
{
    return IpcModule::init([](kd::ipc::State &s) {
        mm__init();
        er__init();
        ev__init();
        ti__init();
        pr__init();
        ug__init();
        er__register("ZID.ipc", "ZID Inter Process Communication functions", ipc_error_table);
        s.service_gid = service_group();
    });
}

void ipc__term(void)
{
    // The count is already 0 here, so kd::ipc::state() would return null and the state is used
    // through s. Endpoints are closed while the event module is still up, since close_endpoint
    // deletes registrations; the modules then end in the reverse order of ipc__init.
    IpcModule::term([](kd::ipc::State &s) {
        // Instances the callers still hold outlive their endpoints: they
        // forget them, and their disconnect has no endpoint to leave.
        for (auto &entry : s.endpoints) {
            for (ipc_connection *c : entry.second->instances) {
                c->endpoint = nullptr;
                c->waiting = 0;
            }
            close_endpoint(entry.second.get());
        }
        s.endpoints.clear();
        ug__term();
        pr__term();
        ti__term();
        ev__term();
        er__term();
        mm__term();
    });
}

// Each call makes one instance, and only the first call for a name opens the socket and fixes the
// limit; later values of max_instances are ignored. With a first value of 2, a third call fails
// with EBUSY while both instances exist. A value of 0 or less means 1. The instance does not wait
// for a client until ipc__open_up_pipe is called for it.
int ipc__listen(int max_instances, const char *name, void *, void *, ipc_handle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    kd::ipc::State *s = kd::ipc::state();
    if (s == nullptr) return fail(err, IPC_ERR_NO_MEMORY);
    std::string path;
    if (!kd::ipc::endpoint_path(name, &path, err)) return 0;
    auto found = s->endpoints.find(name);
    kd::ipc::Endpoint *ep = found != s->endpoints.end() ? found->second.get() : nullptr;
    if (ep != nullptr && static_cast<int>(ep->instances.size()) >= ep->max_instances)
        return fail(err, kd::ipc::system_error(EBUSY));
    if (ep == nullptr) {
        auto made = std::make_unique<kd::ipc::Endpoint>();
        made->name = name;
        made->path = path;
        made->max_instances = max_instances > 0 ? max_instances : 1;
        if (!open_endpoint(made.get(), s->service_gid, err)) return 0;
        ep = made.get();
        s->endpoints[name] = std::move(made);
    }
    ipc_connection *c = new_record(name);
    ipc_handle *h = c != nullptr ? new_handle(c) : nullptr;
    if (h == nullptr) {
        if (c != nullptr) mm__free(kRecordTag, c);
        // An endpoint opened by this very call has no instances yet and is undone. One that other
        // instances use stays open.
        if (ep->instances.empty()) {
            close_endpoint(ep);
            s->endpoints.erase(std::string(name));
        }
        return fail(err, IPC_ERR_NO_MEMORY);
    }
    c->server = 1;
    c->endpoint = ep;
    ep->instances.push_back(c);
    *handle = h;
    return 1;
}

int ipc__create_ntos_event(int *event, int *err)
{
    return ev__create_event_object(1, 0, event, err);
}

int ipc__add_connection_event(ipc_connection *record, void *handle, ev_callback callback,
                              const char *description, int *err)
{
    *err = 0;
    if (record->connect_event < 0 && !ipc__create_ntos_event(&record->connect_event, err)) return 0;
    if (!ev__add(EV_EVENT, record->connect_event, handle, callback, description, err)) {
        kd::ipc::close_event(&record->connect_event);
        return 0;
    }
    // Called last, so that the event and its callback exist before a client can be handed over,
    // even one already in the queue.
    return ipc__open_up_pipe(record, err);
}

int ipc__remove_connection_event(ipc_connection *record, void *handle, int *err)
{
    *err = 0;
    if (record->connect_event < 0) return fail(err, EV_ERR_NOT_FOUND);
    int rc = ev__delete(EV_EVENT, record->connect_event, handle, err);
    kd::ipc::close_event(&record->connect_event);
    // The record leaves the queue too, or endpoint_ready would hand a client to an instance that
    // no longer has an event to report it. The instance itself stays with the endpoint.
    if (record->endpoint != nullptr && record->waiting) {
        auto &w = record->endpoint->waiting;
        for (auto it = w.begin(); it != w.end(); ++it)
            if (*it == record) {
                w.erase(it);
                break;
            }
        record->waiting = 0;
    }
    return rc;
}

int ipc__open_up_pipe(ipc_connection *record, int *err)
{
    *err = 0;
    kd::ipc::Endpoint *ep = record->endpoint;
    if (!record->server || ep == nullptr) return fail(err, IPC_ERR_NOT_CONNECTED);
    // A client is already attached, so the event is only set again to report it.
    if (record->sock >= 0) {
        if (record->connect_event >= 0) ev__set_event_object(record->connect_event, err);
        return *err == 0;
    }
    if (record->waiting) return 1;
    // A client is taken at once only when no other instance is queued; otherwise this record would
    // overtake those that came first.
    if (ep->waiting.empty()) {
        int fd = take_client(ep);
        if (fd >= 0) {
            hand_over(record, fd);
            return 1;
        }
    }
    // One registration serves the whole queue, and endpoint_ready removes it when the queue runs
    // empty. The record is queued only after this succeeds, so a failure leaves it out of the
    // queue.
    if (!ep->watching) {
        if (!ev__add(EV_READ, ep->listen_fd, ep, endpoint_ready, "ZID.ipc endpoint listener", err))
            return 0;
        ep->watching = true;
    }
    ep->waiting.push_back(record);
    record->waiting = 1;
    return 1;
}

// The client's socket was already attached by hand_over; this clears the connect event and
// prepares the read and write events. The connection returned is the same record, so there is one
// record to disconnect, not two.
int ipc__accept(ipc_connection *record, ipc_connection **connection, int *err)
{
    *err = 0;
    if (record->sock < 0) return fail(err, IPC_ERR_NOT_CONNECTED);
    if (record->connect_event >= 0 && !ev__reset_event_object(record->connect_event, err)) return 0;
    if (!ipc__client_accept(record, err)) return 0;
    *connection = record;
    return 1;
}

int ipc__client_accept(ipc_connection *record, int *err)
{
    *err = 0;
    // The watches set these event objects, so they are disarmed before the objects are closed.
    // Calling this again replaces both events with fresh ones.
    kd::ipc::disarm(&record->read_watch);
    kd::ipc::disarm(&record->write_watch);
    kd::ipc::close_event(&record->read_event);
    kd::ipc::close_event(&record->write_event);
    if (!ipc__create_ntos_event(&record->read_event, err)) return 0;
    if (!ipc__create_ntos_event(&record->write_event, err)) {
        kd::ipc::close_event(&record->read_event);
        return 0;
    }
    return 1;
}

// The first attempt is made at once, and timers are set up only when it fails in a way worth
// repeating. With a timeout_ms of 0 or less there is no time limit: the attempts go on until one
// succeeds, a fatal error occurs or the process is interrupted.
int ipc__connect(const char *name, int timeout_ms, ipc_handle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    std::string path;
    if (!kd::ipc::endpoint_path(name, &path, err)) return 0;
    if (pr__was_interrupted()) return fail(err, PR_ERR_INTERRUPTED);
    // Both blocks are allocated before the first attempt, so that running out of memory cannot
    // leave an open connection behind.
    ipc_connection *c = new_record(name);
    ipc_handle *h = c != nullptr ? new_handle(c) : nullptr;
    if (h == nullptr) {
        if (c != nullptr) mm__free(kRecordTag, c);
        return fail(err, IPC_ERR_NO_MEMORY);
    }
    ConnectState st;
    fill_address(path, &st.addr);
    bool timer = false, retry = false;
    if (!try_open(&st) && st.err == 0) {
        if (timeout_ms > 0) {
            timer = ev__add(EV_REL_TIME, timeout_ms, &st.timeout, connect_timer,
                            "ZID.ipc connection timeout timer", &st.err) != 0;
        }
        if (st.err == 0)
            retry = ev__add(EV_REL_TIME, IPC_RETRY_MS, &st.retry, connect_timer,
                            "ZID.ipc periodic timer for connection", &st.err) != 0;
        // The timer callbacks run inside ev__wait and report through st; the loop ends as soon as
        // one of them sets made or err.
        while (!st.made && st.err == 0) {
            if (pr__was_interrupted()) {
                st.err = PR_ERR_INTERRUPTED;
                break;
            }
            int werr = 0;
            if (!ev__wait(&werr) && werr != 0) st.err = werr;
        }
    }
    int derr = 0;
    // Both timers must be gone before st goes out of scope, because their registrations hold
    // pointers into it. A failed delete becomes the result only when there is no earlier error,
    // and then even a made connection is closed below.
    if (timer && !ev__delete(EV_REL_TIME, timeout_ms, &st.timeout, &derr) && st.err == 0)
        st.err = derr;
    if (retry && !ev__delete(EV_REL_TIME, IPC_RETRY_MS, &st.retry, &derr) && st.err == 0)
        st.err = derr;
    if (st.err != 0) {
        if (st.fd >= 0) close(st.fd);
        mm__free(kRecordTag, c);
        mm__free(kHandleTag, h);
        return fail(err, st.err);
    }
    c->sock = st.fd;
    *handle = h;
    return 1;
}

int ipc__ident_connection(ipc_connection *record, ipc_identity *identity, int *err)
{
    *err = 0;
    *identity = ipc_identity{};
    if (record == nullptr || record->sock < 0) return fail(err, IPC_ERR_NOT_CONNECTED);
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the connection was set up, so they do not follow
    // a later change of user in the peer.
    if (getsockopt(record->sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(err, kd::ipc::system_error(errno));
    uint32_t uid = cred.uid;
    ug__id *id = nullptr;
    if (!ug__make_id(UG_KIND_USER, &uid, sizeof uid, &id, err)) return 0;
    int rc = ug__get_name_from_id(id, identity->user, sizeof identity->user, err);
    ug__free(id);
    if (!rc) {
        identity->user[0] = '\0';
        return 0;
    }
    // Set only after the name was found, so a failure at any step leaves valid at 0 from the reset
    // above.
    identity->valid = 1;
    return 1;
}

// Ends the client but keeps the instance, unlike ipc__disconnect, which frees it. Records made by
// ipc__connect are refused.
int ipc__close(ipc_connection *record, int *err)
{
    *err = 0;
    if (!record->server) return fail(err, IPC_ERR_NOT_CONNECTED);
    kd::ipc::disarm(&record->read_watch);
    kd::ipc::disarm(&record->write_watch);
    if (record->sock >= 0) {
        close(record->sock);
        record->sock = -1;
    }
    kd::ipc::close_event(&record->read_event);
    kd::ipc::close_event(&record->write_event);
    if (record->connect_event < 0) return 1;
    // The reset must come before the instance is opened again: a client already queued sets the
    // event at once, and a later reset would wipe out that signal. Without a connect event the
    // instance stays idle until ipc__open_up_pipe is called.
    if (!ev__reset_event_object(record->connect_event, err)) return 0;
    return ipc__open_up_pipe(record, err);
}

int ipc__disconnect(ipc_connection *record, int *err)
{
    *err = 0;
    if (record == nullptr) return 1;
    kd::ipc::disarm(&record->read_watch);
    kd::ipc::disarm(&record->write_watch);
    kd::ipc::close_event(&record->read_event);
    kd::ipc::close_event(&record->write_event);
    kd::ipc::close_event(&record->connect_event);
    if (record->sock >= 0) close(record->sock);
    record->sock = -1;
    // For a server instance this may also close the endpoint; a client's record has no endpoint
    // and passes straight through.
    leave_endpoint(record);
    mm__free(kRecordTag, record);
    return 1;
}

int ipc__disconnect_buffered(ipc_handle *handle, int *err)
{
    *err = 0;
    if (handle == nullptr) return 1;
    if (!ipc__disconnect(handle->record, err)) return 0;
    return ipc__free_buffered_handle(handle, err);
}

// Frees the handle alone. Its record stays open and must still be ended with ipc__disconnect by
// whoever kept the pointer.
int ipc__free_buffered_handle(ipc_handle *handle, int *err)
{
    *err = 0;
    if (handle != nullptr) mm__free(kHandleTag, handle);
    return 1;
}

// Nothing is left to do here: close_endpoint removes a socket file with its endpoint, and
// open_endpoint replaces one that a dead process left behind.
void ipc__delete_socket_files(void) {}
