// Who owns the other end of a loopback connection: the background server
// serves only its own account's clients and root's, and a TCP peer on this
// host is told apart by the socket table the kernel publishes.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

#include "programs/kdtool/kdtool.h"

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

} // namespace

extern "C" {

KDTOOL_API int cvt__bkgd_socket_owner(const struct sockaddr *local, const struct sockaddr *peer,
                                      unsigned int *uid)
{
    End l, p;
    if (!end_of(local, &l) || !end_of(peer, &p)) return 0;
    if (l.family == AF_INET) return find("/proc/net/tcp", l, p, uid) ? 1 : 0;
    if (find("/proc/net/tcp6", l, p, uid)) return 1;
    // A dual-stack listener sees an IPv4 client as a mapped address.
    End l4, p4;
    if (as_v4(l, &l4) && as_v4(p, &p4)) return find("/proc/net/tcp", l4, p4, uid) ? 1 : 0;
    return 0;
}

} // extern "C"
