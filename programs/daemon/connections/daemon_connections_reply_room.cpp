// The reply back-pressure every daemon applies before serving a request:
// a peer that leaves its replies unread must not block the daemon's loop.
#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/errors/errors.h"
#include "programs/daemon/connections/daemon_connections.h"

namespace
{

// What one reply can take of the socket's send buffer at most: the largest
// message with the kernel's own overhead.
constexpr int kReplyCost = 4096;
// The most replies are written on without looking at the socket again.
constexpr int kCreditMax = DMN_UNREAD_REPLY_BYTES / 4;

} // namespace

// Writable (POLLOUT) means at least a third of the send buffer is free;
// replies are written on that credit before the socket is looked at again.
int dmn__reply_room(int sock, dmn_reply_room *room, long long now_ms, int *err)
{
    *err = 0;
    if (room->credit >= kReplyCost) {
        room->credit -= kReplyCost;
        return 1;
    }
    int outq = 0;
    if (ioctl(sock, SIOCOUTQ, &outq) == 0 && outq >= DMN_UNREAD_REPLY_BYTES) {
        room->unread = outq;
        *err = ER_SYSTEM_BASE + ENOBUFS;
        return 0;
    }
    pollfd p{sock, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
        room->blocked_since_ms = 0;
        int sndbuf = 0;
        socklen_t len = sizeof sndbuf;
        if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) sndbuf = 0;
        room->credit = std::min(kCreditMax, std::max(0, sndbuf / 3 - kReplyCost));
        return 1;
    }
    room->credit = 0;
    if (room->blocked_since_ms == 0) room->blocked_since_ms = now_ms;
    if (now_ms - room->blocked_since_ms >= DMN_UNREAD_REPLY_MS) *err = ER_SYSTEM_BASE + ETIMEDOUT;
    return 0;
}
