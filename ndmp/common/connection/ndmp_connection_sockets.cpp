// Sockets of NDMP connections: the listener (ndmpRun) and the connector
// (ndmpConnect).
#include <cerrno>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"

namespace kd::ndmp
{

namespace
{

int default_service_lookup(const char *service, int *port)
{
    int err = 0;
    return nd__get_service_port(service, 6, port, &err);
}

// Atomic, so it can be replaced while another thread is in ndmpListen. It never holds null,
// because set_service_lookup turns null into the default.
std::atomic<ServiceLookup> g_service_lookup{default_service_lookup};

// A request or reply ends in a short record fragment; with Nagle's
// algorithm it waits for the acknowledgement of the bulk before it, which
// the peer delays, so every exchange would stall.
void no_delay(int s)
{
    int one = 1;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Attaches sock to a new record of table and hands it to handler. Returns 0,
// -4 when the record or -5 when the SSL context cannot be made (the socket
// is closed then).
int serve(int sock, const ndmp_msg_row *table, size_t table_size, ndmp_con_handler handler)
{
    no_delay(sock);
    ndmp_connection *c = ndmpCreateConnection(table, table_size);
    if (c == nullptr) {
        // No record owns the socket yet, so it is closed here. Once c->sock is set,
        // ndmpDestroyConnection takes care of it.
        ndmpClosesock(sock);
        return -4;
    }
    c->sock = sock;
    int err = 0;
    if (!zn__create_cxt(sock, &c->cxt, &err)) {
        char text[256];
        trace(7, "zn__create_cxt in ndmpRun failed: %s.\n", er__text(err, text, sizeof text));
        ndmpDestroyConnection(c);
        return -5;
    }
    // Runs on the calling thread until the handler returns. The connection is destroyed right
    // after, so the handler must not keep the pointer.
    handler(c);
    ndmpDestroyConnection(c);
    return 0;
}

// One listening socket of family on port; -1 socket, -2 bind, -3 listen.
int listen_on(int family, int port, bool dual_stack, int type_flags, int *out)
{
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
    if (s < 0) return -1;
    int one = 1, zero = 0;
    // Lets a restarted listener bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With the option off, one IPv6 socket also accepts IPv4 peers. It has to be on when a
    // separate IPv4 socket listens too, because otherwise the second bind to the same port would
    // conflict. Both values are ints, so one size fits either.
    if (family == AF_INET6 &&
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one) != 0) {
        close(s);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(s);
        return -2;
    }
    if (listen(s, 5) != 0) {
        close(s);
        return -3;
    }
    *out = s;
    return 0;
}

// The addresses of a host text: one for a numeric text, else every address
// the name resolves to. False when it does not resolve.
bool addresses_of(const char *host, std::vector<ndaddr> *out)
{
    int err = 0;
    ndaddr a{};
    // A numeric text is taken as it is, without asking the resolver.
    if (nd__parse_inet_address(host, 0, &a, &err)) {
        out->push_back(a);
        return true;
    }
    nd_hostent *he = nullptr;
    if (!nd__resolve_host(host, &he, &err) || he == nullptr || he->addresses == nullptr)
        return false;
    for (ndaddr **p = he->addresses; *p != nullptr; ++p)
        out->push_back(**p);
    return !out->empty();
}

// One try of ndmpConnect: a socket to remote at port, bound to local when
// given. Returns the socket, or -1 with errno set as a socket error.
int connect_one(const ndaddr &remote, int port, const ndaddr *local)
{
    int err = 0;
    sockaddr_storage ss{};
    if (!nd__ndaddr_to_sockaddr(&remote, &ss, &err)) {
        errno = NDMP_SOCKET_ERRNO(10047);
        return -1;
    }
    socklen_t len;
    if (ss.ss_family == AF_INET6) {
        // The port is set after the conversion, so it replaces whatever port the converted address
        // carried.
        reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        errno = NDMP_SOCKET_ERRNO(socket_error(errno));
        return -1;
    }
    // Lets the IPv6 socket reach IPv4 hosts through mapped addresses. The result is ignored, as a
    // real IPv6 address connects either way.
    if (ss.ss_family == AF_INET6 && nd__supports_mapped_addresses()) {
        int zero = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (local != nullptr) {
        sockaddr_storage ls{};
        // Binding is a best effort: if the conversion or the bind fails, the connection is still
        // tried and the system picks the source address.
        if (nd__ndaddr_to_sockaddr(local, &ls, &err))
            (void)bind(s, reinterpret_cast<sockaddr *>(&ls),
                       ls.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    int rc;
    do
        rc = connect(s, reinterpret_cast<sockaddr *>(&ss), len);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Taken before close, which may change errno.
        int e = socket_error(errno);
        close(s);
        errno = NDMP_SOCKET_ERRNO(e);
        return -1;
    }
    no_delay(s);
    return s;
}

} // namespace

void set_service_lookup(ServiceLookup lookup)
{
    g_service_lookup.store(lookup != nullptr ? lookup : default_service_lookup);
}

} // namespace kd::ndmp

using namespace kd::ndmp;

extern "C" {

// Fills socks with one or two listening sockets and returns 0, or returns the code of listen_on
// with both entries -1 and count 0. Port 0 means the "ndmp" service port, or NDMP_DEFAULT_PORT
// when the lookup finds none.
int ndmpListen(int port, int nonblocking, int socks[2], int *count)
{
    if (port == 0) {
        int found = 0;
        port = g_service_lookup.load()("ndmp", &found) ? found : NDMP_DEFAULT_PORT;
    }
    const int flags = nonblocking ? SOCK_NONBLOCK : 0;
    socks[0] = socks[1] = -1;
    int rc;
    // One dual-stack socket is enough where mapped addresses work. Where IPv6 exists without them,
    // each family gets its own socket; otherwise IPv4 alone is used.
    if (nd__supports_ipv6() && nd__supports_mapped_addresses()) {
        rc = listen_on(AF_INET6, port, true, flags, &socks[0]);
        *count = 1;
    } else if (nd__supports_ipv6()) {
        rc = listen_on(AF_INET6, port, false, flags, &socks[0]);
        if (rc == 0) rc = listen_on(AF_INET, port, false, flags, &socks[1]);
        *count = 2;
    } else {
        rc = listen_on(AF_INET, port, false, flags, &socks[0]);
        *count = 1;
    }
    if (rc != 0) {
        // All or nothing: if the IPv4 socket fails after the IPv6 one succeeded, the first is
        // closed as well.
        for (int i = 0; i < 2; ++i)
            if (socks[i] >= 0) close(socks[i]);
        socks[0] = socks[1] = -1;
        *count = 0;
    }
    return rc;
}

// A negative port passes in a socket that is already connected: -5 serves descriptor 5 once and
// returns the result of serve. Descriptor 0 cannot be passed this way, since 0 asks for the
// service port. For other ports the function returns only if listening fails; after that it
// accepts forever.
int ndmpRun(int port, int fork, const ndmp_msg_row *table, size_t table_size,
            ndmp_con_handler handler)
{
    if (port < 0) {
        int sock = -port;
        if (fork != 0) {
            trace(7, "unsupported fork request in ndmpRun\n");
            // The socket was handed over with the call, so it is closed even when the request is
            // refused.
            ndmpClosesock(sock);
            return -1;
        }
        return serve(sock, table, table_size, handler);
    }
    int socks[2] = {-1, -1};
    int count = 0;
    const int rc = ndmpListen(port, 0, socks, &count);
    if (rc != 0) return rc;
    for (;;) {
        int from = socks[0];
        // With two listeners a blocking accept on one would leave the other unattended, so select
        // finds the one that is ready. A single listener goes straight to accept.
        if (count == 2) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(socks[0], &r);
            FD_SET(socks[1], &r);
            if (select(std::max(socks[0], socks[1]) + 1, &r, nullptr, nullptr, nullptr) <= 0)
                continue;
            // If both are ready the first is taken; the other is still ready on the next pass.
            from = FD_ISSET(socks[0], &r) ? socks[0] : socks[1];
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int s;
        do
            s = accept4(from, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        while (s < 0 && errno == EINTR);
        if (s < 0) continue;
        if (fork != 0) {
            trace(7, "unsupported fork request in ndmpRun\n");
            ndmpClosesock(s);
            continue;
        }
        // Connections are served one at a time. Until the handler returns, further peers wait in
        // the listen backlog, and the result of one connection does not stop the loop.
        serve(s, table, table_size, handler);
    }
}

// Returns 0 with the socket and its context attached to c, -1 with errno when interrupted or not
// connected, -2 when host is null or does not resolve, and -3 when local_host does not resolve. On
// failure the record still belongs to the caller.
int ndmpConnect(ndmp_connection *c, const char *host, int port, const char *local_host)
{
    if (pr__was_interrupted()) {
        errno = 10004;
        return -1;
    }
    errno = 0;
    std::vector<ndaddr> remote, local;
    if (host == nullptr || !addresses_of(host, &remote)) return -2;
    if (local_host != nullptr && !addresses_of(local_host, &local)) return -3;
    int sock = -1;
    // Addresses are tried in the order they were resolved, and the first that connects wins. errno
    // then describes the last attempt that failed.
    for (const ndaddr &r : remote) {
        if (local_host == nullptr) {
            sock = connect_one(r, port, nullptr);
        } else {
            // Only local addresses of the remote's family can be bound. With remotes A (IPv6) and
            // B (IPv4) and a single IPv4 local address, A is skipped without an attempt and B is
            // tried once.
            for (const ndaddr &l : local)
                if (l.family == r.family && (sock = connect_one(r, port, &l)) >= 0) break;
        }
        if (sock >= 0) break;
    }
    if (sock < 0) return -1;
    c->sock = sock;
    int err = 0;
    if (!zn__create_cxt(sock, &c->cxt, &err)) {
        char text[256];
        trace(7, "ndmpConnect failed: %s.\n", er__text(err, text, sizeof text));
        ndmpClosesock(sock);
        // Reset so that later calls on this record, such as ndmpPoll, see no socket and don't use
        // a descriptor number that may since have been reused.
        c->sock = -1;
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

} // extern "C"
