/* A TCP listener on 127.0.0.1 at a port the kernel picks, for tests whose
 * peer is a hand-made server (silent, hostile or scripted). Header only. */
#ifndef KD_TESTSUPPORT_LOOPBACK_LISTENER_H
#define KD_TESTSUPPORT_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kd_test
{

// The listening socket (close-on-exec), with its port in *port; -1 when a
// step fails, with errno from it.
inline int listen_on_loopback(int backlog, int *port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        close(s);
        return -1;
    }
    if (port) *port = ntohs(at.sin_port);
    return s;
}

} // namespace kd_test

#endif
