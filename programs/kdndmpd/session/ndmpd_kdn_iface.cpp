// KDN GET_IFACE_LIST: the host's interface addresses that are up, for the
// DMA to choose the data connection's address from.
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <string>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

constexpr const char *kFailure = "ndmpdKdnGetIfaceList: error sending reply.\n";

// Every address of an interface that is up (the loopback too: a DMA on
// this host reaches the server there), IPv4 as TCP, IPv6 as TCP over IPv6.
void answer(ndmp_connection *conn, const ifaddrs *all)
{
    size_t count = 0;
    for (const ifaddrs *i = all; i != nullptr; i = i->ifa_next)
        ++count;
    std::vector<std::string> names;
    std::vector<ndmp_tcp_addr> v4(count);
    std::vector<ndmp_tcp6_addr> v6(count);
    std::vector<ndmp_kdn_iface> ifaces;
    names.reserve(count);
    size_t n = 0;
    for (const ifaddrs *i = all; i != nullptr; i = i->ifa_next, ++n) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        ndmp_kdn_iface f{};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            v4[n] = ndmp_tcp_addr{ntohl(in->sin_addr.s_addr), 0, 0, nullptr};
            f.address.addr_type = NDMP_ADDR_TCP;
            f.address.u.tcp.tcp_len = 1;
            f.address.u.tcp.tcp_val = &v4[n];
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            std::memcpy(v6[n].ip6_addr, &in6->sin6_addr, 16);
            f.address.addr_type = NDMP_ADDR_TCP6;
            f.address.u.tcp6.tcp6_len = 1;
            f.address.u.tcp6.tcp6_val = &v6[n];
        } else {
            continue;
        }
        names.emplace_back(i->ifa_name != nullptr ? i->ifa_name : "");
        f.name = names.back().data();
        ifaces.push_back(f);
    }
    ndmp_kdn_get_iface_list_reply r{};
    r.ifaces_len = static_cast<uint32_t>(ifaces.size());
    r.ifaces_val = ifaces.data();
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", kFailure);
}

} // namespace

extern "C" void ndmpdKdnGetIfaceList(ndmp_connection *conn, void *)
{
    // Interfaces that cannot be listed give an empty list.
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) all = nullptr;
    try {
        answer(conn, all);
    } catch (const std::bad_alloc &) {
        ndmp_kdn_get_iface_list_reply r{};
        r.error = NDMP_NO_MEM_ERR;
        if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", kFailure);
    }
    if (all != nullptr) freeifaddrs(all);
}
