// The data connection's listen socket, the interface index of the local
// service daemon and the socket buffers of the data sockets.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/crypto/random_values.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

namespace
{

// Held per thread, so replacing the source affects only listens made on the thread that replaced
// it.
thread_local kd::ndmpd::InterfaceSource interface_source = nd__get_iface_list;

constexpr const char kAcceptTag[] = "CVndmpd/acceptConnectionFileHandler";
constexpr unsigned kMoverClass = 0x2, kDataClass = 0x4;

// Shifts an errno value by ER_SYSTEM_BASE, so that it can travel in the same int as the error
// codes of the network layer.
int system_error(int e)
{
    return static_cast<int>(ER_SYSTEM_BASE) + e;
}

// The listening fields of the mover or the data record.
struct ListenFields {
    // These point into the record itself, so a write through them changes the mover or data record
    // directly.
    int *sock;
    unsigned char *addr;
    ndmpd_file_handler **handlers;
    unsigned class_mask;
};

ListenFields fields_of(ndmpd_svc_context *cxt, int mover)
{
    if (mover)
        return {&cxt->mover->listen_sock, cxt->mover->listen_addr, &cxt->mover->handlers,
                kMoverClass};
    return {&cxt->data->listen_sock, cxt->data->listen_addr, &cxt->data->handlers, kDataClass};
}

// Binds and listens on port; 1 listening, 0 port in use, -1 failed.
int try_port(int family, int port, int *sock, int *err)
{
    // The socket is created anew for each port tried. On every failure after this point it is
    // closed and *sock goes back to -1.
    if (!ns__socket(family, SOCK_STREAM, 0, sock, err)) {
        tio__printf(7, "ndmpdcreatelistensock:    socket error: %s.\n", er__get_error(*err));
        return -1;
    }
    ndaddr any{};
    nd__init_any(&any, family);
    sockaddr_storage ss{};
    int ignored = 0;
    nd__set_port_number(&any, port, &ignored);
    nd__ndaddr_to_sockaddr(&any, &ss, &ignored);
    // bind gets the length of the family's own address structure, not that of the larger
    // sockaddr_storage.
    const socklen_t len = family == ND_FAMILY_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(*sock, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // Saved before close, which may change errno.
        const int e = errno;
        ::close(*sock);
        *sock = -1;
        // A port in use is the one failure that lets the caller go on to the next port. *err is
        // left alone here, and listen_on_ports relies on that.
        if (e == EADDRINUSE) {
            tio__printf(3, "ndmpdcreatelistensock:    the port [%d] is already in use\n", port);
            return 0;
        }
        *err = system_error(e);
        tio__printf(7, "ndmpdcreatelistensock:    bind error: %s\n", er__get_error(*err));
        return -1;
    }
    if (listen(*sock, 5) != 0) {
        *err = system_error(errno);
        tio__printf(7, "ndmpdcreatelistensock:    listen error - %s\n", er__get_error(*err));
        ::close(*sock);
        *sock = -1;
        return -1;
    }
    return 1;
}

void explain_failure(int low, int high)
{
    if (low == high)
        tio__printf(
            7, "ndmpdcreatelistensock:    can't listen for connections on explicit port %d\n", low);
    else
        tio__printf(7,
                    "ndmpdcreatelistensock:    can't listen for connections on any explicit port "
                    "%d to port %d\n",
                    low, high);
}

} // namespace

namespace kd::ndmpd
{

// Gives every port of the range once, starting at a random place and wrapping round. For 5000 to
// 5003 with random 6, the width is 4 and the start 5002, so the order is 5002, 5003, 5000, 5001.
// random must not be negative, or the remainders would fall below low. A reversed range gives an
// empty list, which the caller reports as a bad range.
std::vector<int> listen_ports(int low, int high, int random)
{
    std::vector<int> ports;
    if (high < low) return ports;
    const int width = high - low + 1;
    const int first = width > 1 ? low + (random % width) : low;
    for (int i = 0; i < width; ++i)
        ports.push_back(low + (first - low + i) % width);
    return ports;
}

// Only IPv6 addresses are filtered; any other family passes as it is.
bool offered_to_peers(const ndaddr &a)
{
    if (a.family != ND_FAMILY_INET6) return true;
    // The mask keeps the top two bits of the second byte, which tests for fe80::/10: fe80 and febf
    // match, fec0 doesn't.
    const bool link_local = a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
    const bool multicast = a.addr[0] == 0xff;
    return !link_local && !multicast && !nd__is_loopback(&a) && !nd__is_any(&a);
}

// Compacts the list in place. kept can't run ahead of i, so no entry is overwritten before it has
// been tested, and the order of the entries that stay is unchanged.
void keep_offered(nd_iface_list *list)
{
    if (list == nullptr) return;
    int kept = 0;
    for (int i = 0; i < list->count; ++i)
        if (offered_to_peers(list->entries[i].address)) list->entries[kept++] = list->entries[i];
    list->count = kept;
}

// The first usable address of the family wins, in the order given. When none is found the result
// is false and *out is untouched.
bool pick_listen_address(ndaddr *const *addresses, int family, ndaddr *out)
{
    bool have_mapped = false;
    for (int i = 0; addresses != nullptr && addresses[i] != nullptr; ++i) {
        const ndaddr *a = addresses[i];
        if (a->family != family) continue;
        // Loopback is accepted here although offered_to_peers refuses it for IPv6, so a host that
        // knows itself only by a loopback address can still listen.
        if (!offered_to_peers(*a) && !nd__is_loopback(a)) continue;
        if (family == ND_FAMILY_INET6 && nd__is_v4mapped(a)) {
            // Kept only for a host that has no native IPv6 address.
            if (!have_mapped) *out = *a;
            have_mapped = true;
            continue;
        }
        *out = *a;
        return true;
    }
    return have_mapped;
}

// Walks the ports until one listens. A port in use moves on to the next; any other failure stops
// the search, since *err then holds a cause that another port wouldn't cure.
bool listen_on_ports(int family, int low, int high, const std::vector<int> &ports, int *sock,
                     int *err)
{
    *sock = -1;
    *err = 0;
    for (int port : ports) {
        const int r = try_port(family, port, sock, err);
        if (r == 1) return true;
        if (r < 0) break;
    }
    explain_failure(low, high);
    // Still zero means that each port tried was in use, as try_port doesn't set an error for that
    // case.
    if (*err == 0) *err = system_error(EADDRINUSE);
    return false;
}

void set_interface_source(InterfaceSource source)
{
    interface_source = source != nullptr ? source : nd__get_iface_list;
}

} // namespace kd::ndmpd

extern "C" {

// Returns 0 with the socket, its address and its handler stored in the mover or data record, or -1
// with *err set. The address stored is the one to tell peers; the socket itself is bound to the
// any-address. Failing to get the interface list is only a warning, while a failure in any later
// step ends the call.
int ndmpdcreatelistensock(ndmpd_svc_context *cxt, void (*proc)(void *, int, unsigned), int mover,
                          int family, int *err)
{
    *err = 0;
    tio__printf(1, "ndmpdcreatelistensock:    entered\n");
    ListenFields f = fields_of(cxt, mover);
    auto *old = static_cast<nd_iface_list *>(cxt->iface_list);
    if (old != nullptr) nd__free_iface_list(&old);
    // Cleared before the new list is asked for, so that a failed request doesn't leave a pointer
    // to the freed one.
    cxt->iface_list = nullptr;
    nd_iface_list *list = nullptr;
    int e = 0;
    // The list a listen answers: an address a peer cannot connect to
    // would fail its data connection.
    if (interface_source(family, &list, ND_IFACE_REFRESH | ND_IFACE_TRIM_V6, &e)) {
        kd::ndmpd::keep_offered(list);
        cxt->iface_list = list;
    } else
        tio__printf(6, "ndmpdcreatelistensock:    warning: can't acquire interface list - %s\n",
                    er__get_error(e));

    const char *name = nullptr;
    nd_hostent *host = nullptr;
    if (!nd__my_host_name(&name, err) || !nd__resolve_host(name, &host, err)) {
        tio__printf(7, "ndmpdcreatelistensock:    unknown host - %s\n", er__get_error(*err));
        return -1;
    }
    for (int i = 0; host->addresses != nullptr && host->addresses[i] != nullptr; ++i) {
        char text[80];
        tio__printf(3, "ndmpdcreatelistensock:    considering address %s\n",
                    nd__addr_text(host->addresses[i], 0, text, sizeof text));
    }
    ndaddr address{};
    if (!kd::ndmpd::pick_listen_address(host->addresses, family, &address)) {
        tio__printf(7,
                    "ndmpdcreatelistensock:  can't resolve address for host %s in address family "
                    "%d\n",
                    name, family);
        *err = ND_ERR_HOST_NOT_FOUND;
        return -1;
    }

    uint16_t low = 0, high = 0;
    cvd__daemon_port_range(0, &low, &high);
    const std::vector<int> ports = kd::ndmpd::listen_ports(low, high, ran__rand());
    if (ports.empty()) {
        tio__printf(7, "ndmpdcreatelistensock:    bad daemon port range %d to %d\n", low, high);
        *err = ND_ERR_BAD_PORT;
        return -1;
    }
    int sock = -1;
    if (!kd::ndmpd::listen_on_ports(family, low, high, ports, &sock, err)) {
        *f.sock = -1;
        return -1;
    }
    // The port is read back from the socket instead of taken from the list: had the range held
    // port 0, the kernel would have chosen the number. It is then put into the address picked
    // above.
    ndaddr bound{};
    int port = 0;
    if (!ns__get_local_address(sock, &bound, err) || !nd__get_port_number(&bound, &port, err)) {
        tio__printf(7, "ndmpdcreatelistensock:    getsockname error: %s\n", er__get_error(*err));
        ::close(sock);
        *f.sock = -1;
        explain_failure(low, high);
        return -1;
    }
    nd__set_port_number(&address, port, &e);
    // The record keeps the address as plain bytes, so the copy below depends on this size check.
    static_assert(sizeof address <= sizeof cxt->mover->listen_addr);
    std::memcpy(f.addr, &address, sizeof address);
    char text[80];
    tio__printf(3, "ndmpdcreatelistensock:    socket fd = %d, listening on %s\n", sock,
                nd__addr_text(&address, ND_TEXT_PORT, text, sizeof text));
    // The record gets the descriptor only after its handler is registered. If that fails, the
    // socket is closed here and the record shows -1.
    if (ndmpdAddFileHandler(f.handlers, cxt, sock, NDMPD_SELECT_READ | NDMPD_SELECT_EXCEPTION,
                            f.class_mask, proc, kAcceptTag) != 0) {
        ::close(sock);
        *f.sock = -1;
        explain_failure(low, high);
        *err = system_error(ENOMEM);
        return -1;
    }
    *f.sock = sock;
    // Bound to the any-address: every interface takes the connection.
    if (mover) cxt->mover->all_interfaces = 1;
    return 0;
}

// Asks the local daemon for an interface index. A failed connection or request leaves *index at
// -1, which listen_addresses takes as leave the order alone.
int ndmpdgetifaceindex(int *index, int *err)
{
    *err = 0;
    *index = -1;
    cvd_bhandle *handle = nullptr;
    if (!qsd__connect(&cvd__local_cdesc, 0, &handle, err)) {
        tio__printf(7,
                    "ndmpdgetifaceindex: can't connect to local kdserviced - %s -load balancing "
                    "disabled\n",
                    er__get_error(*err));
        return 0;
    }
    if (!qsd__get_ifaceixd(handle, index, err)) {
        tio__printf(7, "ndmpdgetifaceindex: can't get iface index - %s -load balancing disabled\n",
                    er__get_error(*err));
        *index = -1;
    }
    // Kept apart from *err so that a failed disconnect doesn't hide the error of the request
    // before it. The disconnect is made whether or not the request worked.
    int disconnect_err = 0;
    if (!qsd__disconnect(handle, &disconnect_err)) {
        tio__printf(7, "ndmpdgetifaceindex: can't disconnect from local kdserviced - %s\n",
                    er__get_error(disconnect_err));
        if (*err == 0) *err = disconnect_err;
    }
    return *err == 0 ? 1 : 0;
}

// A size of 0 means keep the system default: it is read for the log only and the call succeeds.
// Any option other than SO_RCVBUF is logged as the send buffer.
int set_tcpip_buffer_size(int sock, int option, int size, int *err)
{
    *err = 0;
    const char *direction = option == SO_RCVBUF ? "receive" : "send";
    tio__printf(1, "set_tcpip_buffer_size: info: setting TCP/IP buffer to %d\n", size);
    int now = 0;
    socklen_t len = sizeof now;
    if (size == 0) {
        tio__printf(1, "set_tcpip_buffer_size: didn't reset TCP/IP buffer size\n");
        getsockopt(sock, SOL_SOCKET, option, &now, &len);
        tio__printf(1, "set_tcpip_buffer_size:  default TCP/IP %s buffer size is %d bytes\n",
                    direction, now);
        return 1;
    }
    if (setsockopt(sock, SOL_SOCKET, option, &size, sizeof size) != 0) {
        const int e = errno;
        *err = system_error(e);
        tio__printf(7,
                    "set_tcpip_buffer_size: failed to set TCP/IP %s buffer to requested value of "
                    "%d bytes. setsockopt failed with error: %s\n",
                    direction, size, std::strerror(e));
        return 0;
    }
    // Read back because the kernel may grant another size than the one asked. Linux, for one,
    // doubles the value for its own bookkeeping, so 65536 reads back as 131072 unless a system
    // limit cuts it.
    getsockopt(sock, SOL_SOCKET, option, &now, &len);
    tio__printf(6,
                "set_tcpip_buffer_size: set TCP/IP %s buffer size to %d bytes while getsockopt "
                "reported %d bytes\n",
                direction, size, now);
    return 1;
}

} // extern "C"
