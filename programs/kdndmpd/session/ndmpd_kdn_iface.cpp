// KDN GET_IFACE_LIST: the host's interface addresses that are up, for the
// DMA to choose the data connection's address from.
#include <cstring>
#include <new>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

void answer(ndmp_connection *conn, nd_iface_list *list)
{
    ndmp_kdn_get_iface_list_reply r{};
    const int count = list != nullptr ? list->count : 0;
    std::vector<ndmp_kdn_iface> ifaces;
    std::vector<ndmp_tcp_addr> v4(static_cast<size_t>(count));
    std::vector<ndmp_tcp6_addr> v6(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        nd_iface_entry &e = list->entries[i];
        if (!e.up) continue;
        ndmp_kdn_iface f{};
        f.name = e.name;
        if (e.address.family == ND_FAMILY_INET) {
            uint32_t ip = 0;
            for (int k = 0; k < 4; k++)
                ip = (ip << 8) | e.address.addr[k];
            v4[static_cast<size_t>(i)] = ndmp_tcp_addr{ip, 0, 0, nullptr};
            f.address.addr_type = NDMP_ADDR_TCP;
            f.address.u.tcp.tcp_len = 1;
            f.address.u.tcp.tcp_val = &v4[static_cast<size_t>(i)];
        } else if (e.address.family == ND_FAMILY_INET6) {
            ndmp_tcp6_addr &a = v6[static_cast<size_t>(i)];
            std::memcpy(a.ip6_addr, e.address.addr, 16);
            f.address.addr_type = NDMP_ADDR_TCP6;
            f.address.u.tcp6.tcp6_len = 1;
            f.address.u.tcp6.tcp6_val = &a;
        } else {
            continue;
        }
        ifaces.push_back(f);
    }
    r.ifaces_len = static_cast<uint32_t>(ifaces.size());
    r.ifaces_val = ifaces.data();
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "ndmpdKdnGetIfaceList: error sending reply.\n");
}

} // namespace

extern "C" void ndmpdKdnGetIfaceList(ndmp_connection *conn, void *)
{
    nd_iface_list *list = nullptr;
    int err = 0;
    // Interfaces that cannot be listed give an empty list.
    if (!nd__get_iface_list(0, &list, ND_IFACE_REFRESH, &err)) list = nullptr;
    try {
        answer(conn, list);
    } catch (const std::bad_alloc &) {
        ndmp_kdn_get_iface_list_reply r{};
        r.error = NDMP_NO_MEM_ERR;
        if (!ndmpdSendReply(conn, &r))
            tio__printf(7, "ndmpdKdnGetIfaceList: error sending reply.\n");
    }
    nd__free_iface_list(&list);
}
