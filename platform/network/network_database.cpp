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

const er_table_row kErrors[] = {ND_ERRORS(ER_TABLE_ROW){0, nullptr}};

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
