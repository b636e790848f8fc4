/* A TCP listener on the loopback address at a port the kernel picks, for
 * tests whose peer is a hand-made server (silent, hostile or scripted), and
 * a plain client connection to a loopback port. Header only. */
#ifndef KD_TESTSUPPORT_LOOPBACK_LISTENER_H
#define KD_TESTSUPPORT_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kd_test
{

// What a listener needs beyond the usual one.
struct LoopbackListen {
    int backlog = 1;
    int family = AF_INET; // AF_INET6: on ::1
    int port = 0;         // 0: one the kernel picks
    // A port given again for a server started in place of another, whose
    // connections may still linger in TIME_WAIT.
    bool reuse_address = false;
    // Set before listen(): connections it accepts start with this buffer
    // (and the window it allows). 0: the system's.
    int receive_buffer = 0;
};

// The listening socket (close-on-exec), with its port in *port; -1 when a
// step fails, with errno from it.
inline int listen_on_loopback(const LoopbackListen &how, int *port)
{
    const int s = socket(how.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_storage at{};
    socklen_t len = 0;
    const auto wanted = static_cast<uint16_t>(how.port);
    if (how.family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&at);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(wanted);
        len = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&at);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(wanted);
        len = sizeof *in;
    }
    const int on = 1;
    const bool ok =
        (!how.reuse_address || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
        (how.receive_buffer == 0 || setsockopt(s, SOL_SOCKET, SO_RCVBUF, &how.receive_buffer,
                                               sizeof how.receive_buffer) == 0) &&
        bind(s, reinterpret_cast<sockaddr *>(&at), len) == 0 && listen(s, how.backlog) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&at), &len) == 0;
    if (!ok) {
        const int saved = errno;
        close(s);
        errno = saved;
        return -1;
    }
    if (port)
        *port = ntohs(how.family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&at)->sin_port);
    return s;
}

inline int listen_on_loopback(int backlog, int *port)
{
    LoopbackListen how;
    how.backlog = backlog;
    return listen_on_loopback(how, port);
}

// A blocking connection to 127.0.0.1:port (close-on-exec); -1 when it
// fails, with errno from it.
inline int connect_to_loopback(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        const int saved = errno;
        close(s);
        errno = saved;
        return -1;
    }
    return s;
}

} // namespace kd_test

#endif
