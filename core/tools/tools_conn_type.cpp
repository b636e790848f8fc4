/* The type of the data connection of an NDMP backup between a client's data
 * service and a media server's mover: the entry of the media server's
 * interface list at the preferred interface configured for the pair, else
 * the fastest type both servers support. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/devices/ndmp_interface_manager.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"

namespace
{

// The release function takes the address of a pointer, so it gets that of the local copy;
// unique_ptr does not call the deleter for a null list.
struct IfaceListFree {
    void operator()(np_iface_list *l) const { np__free_interface_list(&l); }
};
using IfaceList = std::unique_ptr<np_iface_list, IfaceListFree>;

const char *name_of(const qho_host *h)
{
    return h->header.name != nullptr ? h->header.name : "";
}

// An entry of the IPv4-like family 255 (RDS and RDMA) stands for the IPv4
// address of the same bytes.
bool same_address(const ndaddr &entry, const ndaddr &wanted)
{
    // The lengths are checked first because memcmp reads four bytes of both addresses. The
    // families differ by design here, so the general comparison below is not used for such an
    // entry.
    if (entry.family == ND_FAMILY_INET_OTHER)
        return wanted.family == ND_FAMILY_INET && entry.length >= 4 && wanted.length >= 4 &&
               std::memcmp(entry.addr, wanted.addr, 4) == 0;
    // Entries of other families do not match, whatever their bytes.
    if (entry.family != ND_FAMILY_INET && entry.family != ND_FAMILY_INET6) return false;
    return nd__addr_eq(&entry, &wanted, nullptr, ND_EQ_ADDRESS) != 0;
}

// Tries RDMA, RDS, TCP6 and TCP in that order. A type counts just when both peers have its bit:
// RDMA and TCP6 on one side with RDS and TCP6 on the other leave TCP6.
int fallback(const kd::qtl::NdmpPeer &mover, const kd::qtl::NdmpPeer &data, int flags)
{
    const uint32_t both = mover.types & data.types;
    const bool no_rds = (flags & QTL_SCT_NO_RDS) != 0, no_rdma = (flags & QTL_SCT_NO_RDMA) != 0;
    // QTL_SCT_NO_RDS bars RDMA as well, while QTL_SCT_NO_RDMA leaves RDS open.
    if ((both & NP_CONN_TYPE_BIT(NP_ADDR_RDMA)) != 0 && !no_rds && !no_rdma) return NP_ADDR_RDMA;
    if ((both & NP_CONN_TYPE_BIT(NP_ADDR_RDS)) != 0 && !no_rds) return NP_ADDR_RDS;
    if ((both & NP_CONN_TYPE_BIT(NP_ADDR_TCP6)) != 0) return NP_ADDR_TCP6;
    // TCP is returned without testing its bit, so there is an answer even when the peers share no
    // type.
    return NP_ADDR_TCP;
}

// The addresses of the preferred interface's name; empty after a traced
// reason.
std::vector<ndaddr> addresses_of(const char *pni, const qho_host *media, const qho_host *client,
                                 bool trace)
{
    std::vector<ndaddr> out;
    ndaddr numeric{};
    int err = 0;
    // A numeric address is taken as it stands, which spares the name lookup.
    if (nd__parse_inet_address(pni, 0, &numeric, &err)) {
        out.push_back(numeric);
        return out;
    }
    nd_hostent *h = nullptr;
    // This failure is printed whether or not tracing is on, unlike the case of a name without
    // addresses below. The empty result leads to the fallback type.
    if (!nd__resolve_host(pni, &h, &err)) {
        tio__printf(6, "(sct) can't resolve interface %s for media server %s - %s\n", pni,
                    name_of(media), er__get_error(err));
        return out;
    }
    // The address array ends with a null pointer; the addresses are copied by value into the
    // result.
    for (ndaddr **a = h->addresses; a != nullptr && *a != nullptr; ++a)
        out.push_back(**a);
    if (out.empty() && trace)
        tio__printf(1,
                    "(sct) no address is associated with PNI name %s for\n      server %s, client "
                    "host %s\n",
                    pni, name_of(media), name_of(client));
    return out;
}

// The connection type of the first entry at one of the addresses, or 0.
int preferred_type(const np_iface_list &list, const std::vector<ndaddr> &addresses, int flags)
{
    const bool trace = (flags & QTL_SCT_TRACE) != 0;
    const bool no_rds = (flags & QTL_SCT_NO_RDS) != 0, no_rdma = (flags & QTL_SCT_NO_RDMA) != 0;
    // The addresses form the outer loop, so their order outranks that of the list: for addresses
    // A, B and entries B, A the type of entry A is returned.
    for (const ndaddr &wanted : addresses) {
        for (uint32_t i = 0; i < list.count; ++i) {
            const np_iface &e = list.entries[i];
            // Barred entries are passed over before the address is compared, so a later TCP entry
            // at the same address can still be chosen. The trace line can repeat, once for each
            // address tried.
            if (e.type == NP_ADDR_RDMA && (no_rds || no_rdma)) {
                if (trace) tio__printf(0, "(sct) skipping RDMA address due to policy\n");
                continue;
            }
            if (e.type == NP_ADDR_RDS && no_rds) {
                if (trace) tio__printf(0, "(sct) skipping RDS address due to policy\n");
                continue;
            }
            if (!same_address(e.address, wanted)) continue;
            if (trace) {
                char text[64] = "?";
                nd__addr_text(&e.address, 0, text, sizeof text);
                tio__printf(0, "(sct) found PNI match for address family %d, address %s\n",
                            e.address.family, text);
            }
            // The caller reads 0 as no preference, so an entry of type 0 would lead to the
            // fallback too.
            return static_cast<int>(e.type);
        }
    }
    return 0;
}

// Returns 0 for no preference, which covers both a missing setting and a failed query. The tests
// on local data come first, so the media server is not asked for its list when they already rule
// out a match.
int choose(const qho_host *media, const qho_host *client, const kd::qtl::NdmpPeer &mover, int flags)
{
    const bool trace = (flags & QTL_SCT_TRACE) != 0;
    if (media->preferred_index == QHO_PNI_NONE) {
        if (trace)
            tio__printf(1,
                        "(sct) a preferred network interface does not apply to this connection\n");
        return 0;
    }
    if (media->ip_names == nullptr || media->ip_names->count == 0) {
        if (trace)
            tio__printf(1, "(sct) no explicit IP names are configured for the media server\n");
        return 0;
    }
    if (mover.kind != QNP_SERVER_KELDRIN) {
        if (trace)
            tio__printf(
                1, "(sct) non-KDN media server detected, using server-supplied connection types\n");
        return 0;
    }
    np_iface_list *l = nullptr;
    int err = 0;
    if (!np__kdn_get_interface_list(mover.handle, &l, &err)) {
        tio__printf(6, "(sct) unable to obtain interface list from the media server - %s\n",
                    er__get_error(err));
        return 0;
    }
    // Owned from here on, so each return below releases the list.
    IfaceList list(l);
    char pni[QHO_IP_NAME_SIZE] = "";
    if (!qho__get_pni_list(&media->header.uuid, &client->header.uuid, nullptr, pni, &err)) {
        tio__printf(6, "(sct) can't get PNI list for media server %s - %s\n", name_of(media),
                    er__get_error(err));
        return 0;
    }
    // The buffer starts empty, so a successful query that leaves it so means that no interface is
    // configured for the pair.
    if (pni[0] == '\0') {
        if (trace)
            tio__printf(
                1, "(sct) no explicit interface is configured for this client and media server\n");
        return 0;
    }
    const std::vector<ndaddr> addresses = addresses_of(pni, media, client, trace);
    // The list may be null even after a successful query, hence the test before it is
    // dereferenced.
    return list != nullptr ? preferred_type(*list, addresses, flags) : 0;
}

} // namespace

// Has no failure result: a problem in choose, including an exception such as a failed allocation
// of the address vector, ends in the fallback type.
int kd::qtl::select_conn_type(const qho_host *media_server, const qho_host *client,
                              const NdmpPeer &mover, const NdmpPeer &data, int flags)
{
    int type = 0;
    try {
        type = choose(media_server, client, mover, flags);
    } catch (...) {
        type = 0;
    }
    return type != 0 ? type : fallback(mover, data, flags);
}

int qtl__sel_conn_type_via_pni(int reserved, const qho_host *media_server, const qho_host *client,
                               const qnp_connection *mover, const qnp_connection *data, int flags)
{
    (void)reserved;
    // A null connection becomes a default-built peer, so that select_conn_type can take its peers
    // by reference without null tests.
    const auto peer = [](const qnp_connection *c) {
        return c == nullptr ? kd::qtl::NdmpPeer{}
                            : kd::qtl::NdmpPeer{c->np, c->id.server_type, c->id.conn_types};
    };
    return kd::qtl::select_conn_type(media_server, client, peer(mover), peer(data), flags);
}
