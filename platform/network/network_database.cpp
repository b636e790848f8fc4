// Init and term of the network database module, its error table and the
// socket-capability probe.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/network/internal/network_database_hosts.h"
#include "platform/text/text.h"
#include "platform/files/file_io.h"
#include "platform/processes/program_manager.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kVersion = 10000;

const er_table_row kErrors[] = {
    {0x20001301, "host not found"},
    {0x20001302, "no port number present"},
    {0x20001303, "bad address"},
    {0x20001304, "unknown address family"},
    {0x20001305, "out of memory"},
    {0x20001306, "internal error (bad size comp)"},
    {0x20001307, "no hostname found"},
    {0x20001308, "network name not found"},
    {0x20001309, "bad preference key"},
    {0x2000130a, "cache entry not found"},
    {0x2000130c, "no Domain Name Servers are available"},
    {0x2000130d, "can't make DNS query"},
    {0x2000130e, "can't find an authoritative server"},
    {0x2000130f, "no default domain name configured"},
    {0x20001310, "bad name service selector"},
    {0x20001311, "bad host/network line format"},
    {0x20001312, "db enumeration error from NIS"},
    {0x20001313, "bad interface list format"},
    {0x20001314, "bad reference type"},
    {0x20001317, "supplied length is too short"},
    {0x20001318, "not an IPv4-mapped IPv6 address"},
    {0x20001319, "malformed address"},
    {0x2000131a, "invalid scope specification"},
    {0x2000131b, "port specification not allowed"},
    {0x2000131c, "invalid port specification"},
    {0x2000131d, "invalid list index specification"},
    {0, nullptr},
};

// Whether IPv6 stream sockets exist here, and whether they can carry IPv4
// peers as v4-mapped addresses (the IPv6-only option can be asked).
void probe_sockets(nd_state *st)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    st->ipv6_supported = 1;
    int v6only = 0;
    socklen_t len = sizeof v6only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0) st->mapped_supported = 1;
    close(fd);
}

} // namespace

nd_state *nd_current_state()
{
    return static_cast<nd_state *>(tls__get_module_context(TLS_CONSUMER_ND));
}

int nd__init(void)
{
    auto *st =
        static_cast<nd_state *>(tls__alloc_module_context(TLS_CONSUMER_ND, sizeof(nd_state)));
    if (st == nullptr) return 0;
    if (st->refcount++ != 0) return kVersion;
    tx__init();
    er__init();
    fs__init();
    pr__init();
    er__register("zid.nd", "ZID network database manager", kErrors);
    mm__init();
    probe_sockets(st);
    int ignored;
    nd__my_host_name(nullptr, &ignored);
    return kVersion;
}

void nd__term(void)
{
    auto *st = nd_current_state();
    if (st == nullptr || st->refcount <= 0) return;
    if (--st->refcount > 0) return;
    nd_free_local_host(st);
    nd_free_host_cache(st);
    nd_free_interface_cache(st);
    if (st->hosts_line != nullptr) mm__free("FSPnd/hostent data", st->hosts_line);
    st->hosts_line = nullptr;
    st->hosts_line_size = 0;
    mm__term();
    pr__term();
    fs__term();
    er__term();
    tx__term();
    tls__free_module_context(TLS_CONSUMER_ND);
}

int nd__supports_ipv6(void)
{
    nd_state *st = nd_current_state();
    return st != nullptr && st->ipv6_supported;
}

int nd__supports_mapped_addresses(void)
{
    nd_state *st = nd_current_state();
    return st != nullptr && st->mapped_supported;
}
