/* Event manager: socket registrations (kinds 6 and 7). A socket's two
 * directions share one descriptor in the wait set; what the system reports
 * for it is turned into the network-event bits that socket callbacks expect,
 * a completed connect included (writability plus the socket's pending
 * error). */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

/* A muted socket (one that was reported with nothing to tell, such as a
 * socket not yet connecting) comes back once its state moves on. */
bool state_moved(SocketInfo &info, int fd)
{
    if (is_listening(fd) || is_connected(fd)) return true;
    int e = 0;
    if (socket_option(fd, SO_ERROR, &e) && e != 0) {
        info.stashed_error = e;
        return true;
    }
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state != TCP_CLOSE)
        return true;
    return false;
}

uint8_t plain_events(short re, bool listening)
{
    uint8_t events = 0;
    if (listening) {
        if (re & POLLIN) events |= EV_NET_ACCEPT;
        return events;
    }
    if (re & POLLIN) events |= EV_NET_READ;
    if (re & POLLPRI) events |= EV_NET_OOB;
    if (re & (POLLRDHUP | POLLHUP)) events |= EV_NET_CLOSE;
    if (re & POLLERR) events |= EV_NET_READ | EV_NET_CLOSE;
    if (re & POLLOUT) events |= EV_NET_WRITE;
    return events;
}

} // namespace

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

int socket_added(State &s, int index, int *err)
{
    Registration &r = s.list[index];
    const int fd = r.value;
    int type = 0;
    if (!socket_option(fd, SO_TYPE, &type)) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    if (r.partner >= 0) {
        s.list[r.partner].partner = index;
        r.wait_handle = kNoHandle;
    } else {
        r.wait_handle = fd;
    }
    auto [it, inserted] = s.sockets.try_emplace(fd);
    if (inserted) {
        /* Only a stream socket that is neither connected nor listening now can
         * later report a completed connect. */
        SocketInfo &info = it->second;
        info.listening = is_listening(fd);
        info.settled = type != SOCK_STREAM || info.listening || is_connected(fd);
    }
    return 1;
}

void socket_removed(State &s, int fd)
{
    s.sockets.erase(fd);
    backend_drop(s.backend, fd);
    backend_forget(s.backend, fd);
}

uint8_t selected_mask(const State &s, int fd)
{
    uint8_t mask = 0;
    for (int i = 0; i < s.count; i++) {
        const Registration &r = s.list[i];
        if (r.socket && r.value == fd && r.enabled) mask |= r.net_mask;
    }
    return mask;
}

/* The selections of every socket for the round, in one pass over the list. */
void socket_selections(State &s)
{
    for (auto &[fd, info] : s.sockets)
        info.round_mask = 0;
    for (int i = 0; i < s.count; i++) {
        const Registration &r = s.list[i];
        if (r.socket && r.enabled) s.sockets[r.value].round_mask |= r.net_mask;
    }
}

uint32_t socket_wait_events(State &s, int fd)
{
    SocketInfo &info = s.sockets[fd];
    if (info.muted) {
        if (!state_moved(info, fd)) return 0;
        info.muted = false;
    }
    const uint8_t sel = info.round_mask;
    uint32_t events = 0;
    if (sel & kReadSide) events |= EPOLLIN | EPOLLRDHUP;
    if (sel & EV_NET_OOB) events |= EPOLLPRI;
    if (sel & EV_NET_WRITE) events |= EPOLLOUT;
    if ((sel & EV_NET_CONNECT) && !info.settled) {
        if (is_listening(fd)) {
            info.settled = true;
            info.listening = true;
        } else {
            events |= EPOLLOUT;
        }
    }
    return events;
}

int socket_network_events(State &s, int fd, uint8_t *events, int *connect_error, int *err)
{
    *events = 0;
    *connect_error = 0;
    SocketInfo &info = s.sockets[fd];
    const uint8_t sel = selected_mask(s, fd);
    struct pollfd p = {fd, static_cast<short>(POLLIN | POLLPRI | POLLOUT | POLLRDHUP), 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    if (p.revents & POLLNVAL) {
        *err = ER_SYSTEM_BASE + EBADF;
        return 0;
    }
    const short re = p.revents;
    uint8_t found = 0;
    if (info.settled) {
        found = plain_events(re, info.listening);
    } else if (is_listening(fd)) {
        info.settled = true;
        info.listening = true;
        found = plain_events(re, true);
    } else if ((re & (POLLOUT | POLLERR | POLLHUP)) || info.stashed_error != 0) {
        int e = pending_error(info, fd);
        if (e != 0) {
            if (sel & EV_NET_CONNECT) {
                found = EV_NET_CONNECT;
                *connect_error = bare_socket_error(e);
            } else {
                info.stashed_error = e;
            }
        } else if (is_connected(fd)) {
            found = plain_events(re, false);
            if (sel & EV_NET_CONNECT) found |= EV_NET_CONNECT;
        }
    }
    *events = found & sel;
    return 1;
}

void socket_mute(State &s, int fd)
{
    auto it = s.sockets.find(fd);
    if (it != s.sockets.end()) it->second.muted = true;
}

void socket_connect_reported(State &s, int fd, bool success)
{
    if (!success) return;
    auto it = s.sockets.find(fd);
    if (it != s.sockets.end()) it->second.settled = true;
}

} // namespace kd::ev
