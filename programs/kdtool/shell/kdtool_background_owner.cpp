// Who owns the other end of a loopback connection: the background server
// serves only its own account's clients and root's, and a TCP peer on this
// host is told apart by the kernel's socket records: asked for that one
// socket, or else found in the table the kernel publishes.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

struct End {
    int family = 0; // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    unsigned port = 0;
};

bool end_of(const struct sockaddr *a, End *e)
{
    if (a->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(a);
        e->family = AF_INET;
        std::memcpy(e->bytes, &in->sin_addr, 4);
        e->port = ntohs(in->sin_port);
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const auto *in = reinterpret_cast<const sockaddr_in6 *>(a);
        e->family = AF_INET6;
        std::memcpy(e->bytes, &in->sin6_addr, 16);
        e->port = ntohs(in->sin6_port);
        return true;
    }
    return false;
}

// A v4-mapped IPv6 address as the IPv4 end it is.
bool as_v4(const End &e, End *v4)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (e.family != AF_INET6 || std::memcmp(e.bytes, prefix, 12) != 0) return false;
    v4->family = AF_INET;
    std::memcpy(v4->bytes, e.bytes + 12, 4);
    v4->port = e.port;
    return true;
}

// The table's text of an end: each 32-bit word of the address as the
// kernel holds it, in hexadecimal, then the port.
std::string text_of(const End &e)
{
    std::string t;
    char word[16];
    const int words = e.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        uint32_t w = 0;
        std::memcpy(&w, e.bytes + 4 * i, 4);
        std::snprintf(word, sizeof word, "%08X", w);
        t += word;
    }
    std::snprintf(word, sizeof word, ":%04X", e.port);
    return t + word;
}

bool find(const char *table, const End &local, const End &peer, unsigned *uid)
{
    std::ifstream in(table);
    if (!in) return false;
    const std::string want_local = text_of(peer), want_remote = text_of(local);
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits;
        unsigned owner = 0;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> owner))
            continue;
        if (l == want_local && r == want_remote) {
            *uid = owner;
            return true;
        }
    }
    return false;
}

// The kernel asked for the peer's own socket: one look-up, where the
// published table costs a read of every TCP socket of the host. A mapped
// IPv4 end is looked up as IPv4 by the kernel itself. False when the
// kernel cannot answer; the table is read then.
bool ask_kernel(const End &local, const End &peer, unsigned *uid)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<__u8>(peer.family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0U;
    // The peer's socket: its source is the peer's end.
    ask.request.id.idiag_sport = htons(static_cast<uint16_t>(peer.port));
    ask.request.id.idiag_dport = htons(static_cast<uint16_t>(local.port));
    const size_t length = peer.family == AF_INET ? 4 : 16;
    std::memcpy(ask.request.id.idiag_src, peer.bytes, length);
    std::memcpy(ask.request.id.idiag_dst, local.bytes, length);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        // The kernel answers while it takes the request: nothing to wait for.
        alignas(nlmsghdr) unsigned char reply[1024];
        const ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        const auto *h = reinterpret_cast<const nlmsghdr *>(reply);
        if (n >= static_cast<ssize_t>(sizeof *h) && NLMSG_OK(h, static_cast<size_t>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            *uid = m->idiag_uid;
            found = true;
        }
    }
    close(fd);
    return found;
}

} // namespace

extern "C" {

KDTOOL_API int cvt__bkgd_socket_owner(const struct sockaddr *local, const struct sockaddr *peer,
                                      unsigned int *uid)
{
    End l, p;
    if (!end_of(local, &l) || !end_of(peer, &p)) return 0;
    if (ask_kernel(l, p, uid)) return 1;
    if (l.family == AF_INET) return find("/proc/net/tcp", l, p, uid) ? 1 : 0;
    if (find("/proc/net/tcp6", l, p, uid)) return 1;
    // A dual-stack listener sees an IPv4 client as a mapped address.
    End l4, p4;
    if (as_v4(l, &l4) && as_v4(p, &p4)) return find("/proc/net/tcp", l4, p4, uid) ? 1 : 0;
    return 0;
}

} // extern "C"
