/* Event manager: socket registrations (kinds 6 and 7). A socket's two
 * directions share one descriptor in the wait set; what the system reports
 * for it is turned into the network-event bits that socket callbacks expect,
 * a completed connect included (writability plus the socket's pending
 * error). */
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"

namespace kd::ev
{

namespace
{

constexpr uint8_t kReadSide = EV_NET_READ | EV_NET_OOB | EV_NET_ACCEPT | EV_NET_CLOSE;

int socket_option(int fd, int option, int *value)
{
    socklen_t len = sizeof *value;
    return getsockopt(fd, SOL_SOCKET, option, value, &len) == 0 ? 1 : 0;
}

bool is_connected(int fd)
{
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0;
}

bool is_listening(int fd)
{
    int on = 0;
    return socket_option(fd, SO_ACCEPTCONN, &on) && on != 0;
}

/* The pending error of the socket (reading it clears it). */
int pending_error(SocketInfo &info, int fd)
{
    if (info.stashed_error != 0) {
        int e = info.stashed_error;
        info.stashed_error = 0;
        return e;
    }
    int e = 0;
    socket_option(fd, SO_ERROR, &e);
    return e;
}

uint8_t plain_events(uint32_t re, bool listening)
{
    uint8_t events = 0;
    if (listening) {
        if (re & EPOLLIN) events |= EV_NET_ACCEPT;
        return events;
    }
    if (re & EPOLLIN) events |= EV_NET_READ;
    if (re & EPOLLPRI) events |= EV_NET_OOB;
    if (re & (EPOLLRDHUP | EPOLLHUP)) events |= EV_NET_CLOSE;
    if (re & EPOLLERR) events |= EV_NET_READ | EV_NET_CLOSE;
    if (re & EPOLLOUT) events |= EV_NET_WRITE;
    return events;
}

/* The socket error numbers callers compare, as on Windows. */
int bare_socket_error(int system_error)
{
    switch (system_error) {
    case ECONNRESET:
        return 10054;
    case EADDRINUSE:
        return 10048;
    case ECONNREFUSED:
        return 10061;
    case EAGAIN:
        return 10035;
    case ETIMEDOUT:
        return 10060;
    case ENETUNREACH:
        return 10051;
    default:
        return system_error;
    }
}

} // namespace

int socket_added(State &s, int index, int *err)
{
    Registration &r = s.list[index];
    const int fd = r.value;
    /* A socket with a peer (the usual case: a stream of a connection) is
     * settled, and neither listening nor a stranger: one call tells. Any
     * other answer is sorted out by the probes below, which give the errors
     * of what is not a socket. */
    const bool connected = r.partner < 0 && is_connected(fd);
    int type = SOCK_STREAM;
    if (!connected && !socket_option(fd, SO_TYPE, &type)) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    if (r.partner >= 0) {
        s.list[r.partner].partner = index;
        r.wait_handle = kNoHandle;
        return 1;
    }
    r.wait_handle = fd;
    /* Only a stream socket that is neither connected nor listening now can
     * later report a completed connect. */
    SocketInfo &info = watch_of(s, fd).socket;
    info = SocketInfo{};
    info.listening = !connected && is_listening(fd);
    info.settled = connected || type != SOCK_STREAM || info.listening;
    return 1;
}

uint32_t socket_interest(const State &s, const Watch &w, bool enabled_only)
{
    uint8_t selected = 0;
    for (int i : w.regs) {
        const Registration &r = s.list[i];
        if (r.socket && (!enabled_only || r.enabled)) selected |= r.net_mask;
    }
    uint32_t events = 0;
    if (selected & kReadSide) events |= EPOLLIN | EPOLLRDHUP;
    if (selected & EV_NET_OOB) events |= EPOLLPRI;
    if (selected & EV_NET_WRITE) events |= EPOLLOUT;
    /* A connect completes with the socket turning writable. */
    if ((selected & EV_NET_CONNECT) && !w.socket.settled) events |= EPOLLOUT;
    return events;
}

/* Turns what epoll reported for a socket into the network events of its
 * enabled registrations (a completed connect included); no further poll of
 * the socket is needed. */
int socket_network_events(State &s, int fd, uint32_t ready, uint8_t *events, int *connect_error)
{
    *events = 0;
    *connect_error = 0;
    Watch &w = s.backend.watches[fd];
    SocketInfo &info = w.socket;
    uint8_t sel = 0;
    for (int i : w.regs) {
        const Registration &r = s.list[i];
        if (r.socket && r.enabled) sel |= r.net_mask;
    }
    uint8_t found = 0;
    if (info.settled) {
        found = plain_events(ready, info.listening);
    } else if (is_listening(fd)) {
        info.settled = true;
        info.listening = true;
        found = plain_events(ready, true);
    } else if ((ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) || info.stashed_error != 0) {
        int e = pending_error(info, fd);
        if (e != 0) {
            if (sel & EV_NET_CONNECT) {
                found = EV_NET_CONNECT;
                *connect_error = bare_socket_error(e);
            } else {
                info.stashed_error = e;
            }
        } else if (is_connected(fd)) {
            found = plain_events(ready, false);
            if (sel & EV_NET_CONNECT) found |= EV_NET_CONNECT;
        }
    }
    *events = found & sel;
    return 1;
}

void socket_connect_reported(State &s, int fd)
{
    s.backend.watches[fd].socket.settled = true;
    watch_changed(s, fd);
}

} // namespace kd::ev
