/* Init and term of the network streams, sockets, listening, accepting,
 * connecting, and the connection context. */
#include "platform/streams/network_streams.h"
#include "platform/streams/internal/network_streams_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/events/event_manager.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/address_mapping.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/internal/ssl_layer_internal.h"
#include "platform/time/time_calendar.h"
#include "platform/internal/error_return.h"

namespace
{

// The table is registered without a row count, so the {0, nullptr} row marks its end and has to
// stay last.
const er_table_row ns_error_table[] = {NS_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Allocation and release of the write buffer both name this tag, so the two calls have to keep
// using the same one.
const char kWriteBufferTag[] = "FSPns/wbuf";

using NsModule = kd::Module<kd::ns::State, TLS_CONSUMER_NS, NS_VERSION>;

using kd::fail;

// A family other than ND_FAMILY_INET6, zero included, comes out as IPv4.
int system_family(int family)
{
    return family == ND_FAMILY_INET6 ? AF_INET6 : AF_INET;
}

// The completion record of one ns__connect.
struct ConnectWait {
    int sock = -1;
    // The wait in ns__connect goes on while this is false and err is 0, so the callback ends it by
    // setting either one.
    bool connected = false;
    int err = 0;
};

} // namespace

void kd::ns::BufferFree::operator()(unsigned char *p) const
{
    mm__free(kWriteBufferTag, p);
}

kd::ns::State *kd::ns::state()
{
    return NsModule::state();
}

// Adds the system flag to the mapped number: socket number 10054 becomes 0x10000000 + 0x2746 =
// 0x10002746. Places that report a bare number call kd::zn::socket_error directly instead.
int kd::ns::system_error(int sys_errno)
{
    return ER_SYSTEM_BASE + kd::zn::socket_error(sys_errno);
}

int ns__init(void)
{
    int version = NsModule::init([](kd::ns::State &s) {
        // The modules come up before the table is registered and the buffer allocated, since those
        // steps already call er__ and mm__ functions.
        er__init();
        mm__init();
        ev__init();
        nd__init();
        ts__init();
        ti__init();
        zn__init();
        tio__init();
        er__register("zid.ns", "ZID network services manager", ns_error_table);
        s.write_buffer.reset(
            static_cast<unsigned char *>(mm__malloc(kWriteBufferTag, NS_WRITE_BUFFER_SIZE)));
    });
    kd::ns::State *s = kd::ns::state();
    // A missing state or buffer is reported as 1 instead of the version; err is not involved.
    return s != nullptr && s->write_buffer ? version : 1;
}

void ns__term(void)
{
    NsModule::term([](kd::ns::State &s) {
        // The buffer goes back through mm__free, so it must be released before mm__term. The
        // modules then end in the reverse order of ns__init.
        s.write_buffer.reset();
        tio__term();
        zn__term();
        ti__term();
        ts__term();
        nd__term();
        ev__term();
        mm__term();
        er__term();
    });
}

void ns__use_blocking(void)
{
    kd::ns::State *s = kd::ns::state();
    // ns__connect reads this flag for each new socket, so sockets that already exist keep their
    // mode. Without a thread state the call does nothing.
    if (s != nullptr) s->no_overlap = false;
}

int ns__socket(int family, int type, int no_overlap, int *sock, int *err)
{
    *err = 0;
    *sock = -1;
    int flags = SOCK_CLOEXEC | (no_overlap ? 0 : SOCK_NONBLOCK);
    int fd = socket(system_family(family), type | flags, 0);
    if (fd < 0) return fail(err, kd::ns::system_error(errno));
    // The option is set explicitly because the system's default for IPv6-only sockets is
    // configurable; with it off, IPv4 peers appear as mapped addresses.
    if (family == ND_FAMILY_INET6 && nd__supports_mapped_addresses()) {
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            // close may overwrite errno, so the cause is saved first.
            int e = errno;
            close(fd);
            return fail(err, kd::ns::system_error(e));
        }
    }
    *sock = fd;
    return 1;
}

int ns__listen(int backlog, ndaddr *addr, int *sock, int buffer_size, int *err)
{
    *err = 0;
    *sock = -1;
    // Family 0 marks an address that was never set. The wildcard family chosen here is written to
    // the caller's addr and stays there even if a later step fails.
    if (addr->family == 0)
        nd__init_any(addr, nd__supports_ipv6() ? ND_FAMILY_INET6 : ND_FAMILY_INET);
    int port = 0, perr = 0;
    // An address without a port is no error here: port 0 makes bind pick a free one, which is read
    // back below.
    if (!nd__get_port_number(addr, &port, &perr)) port = 0;
    // Binding works on a copy, so the port in addr changes only once the socket is listening.
    ndaddr bound = *addr;
    if (!nd__set_port_number(&bound, port, err)) return 0;
    sockaddr_storage ss{};
    if (!nd__ndaddr_to_sockaddr(&bound, &ss, err)) return 0;
    int fd = -1;
    if (!ns__socket(addr->family, SOCK_STREAM, 0, &fd, err)) return 0;
    int one = 1;
    // Lets a restarted server bind its port again while old connections linger in TIME_WAIT. The
    // result is not checked, nor are those of the buffer sizes.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (buffer_size != 0) {
        // The sizes are set before listen because accepted sockets inherit them from the listening
        // one.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    }
    // bind gets the exact size for the family, not that of sockaddr_storage; getsockname then
    // reuses len as its input and output.
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        *err = kd::zn::socket_error(errno);
        close(fd);
        return 0;
    }
    int bound_port = 0;
    nd__get_socket_port(reinterpret_cast<sockaddr *>(&ss), &bound_port, &perr);
    nd__set_port_number(addr, bound_port, &perr);
    *sock = fd;
    return 1;
}

int ns__accept(void *, int listen_sock, int *sock, int *err)
{
    *err = 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    // A signal during the call only repeats it. Other failures, including no connection waiting on
    // a non-blocking listener, go to the caller.
    do
        fd = accept4(listen_sock, reinterpret_cast<sockaddr *>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *sock = -1;
        return fail(err, kd::ns::system_error(errno));
    }
    *sock = fd;
    return 1;
}

void ns__conn_svc(int kind, int, void *handle, int *)
{
    auto *w = static_cast<ConnectWait *>(handle);
    // The timer shares this callback with the two socket events, so it is told apart first, before
    // the socket is looked at.
    if (kind == EV_REL_TIME) {
        w->err = NS_ERR_TIMED_OUT;
        return;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Reading SO_ERROR also clears it in the socket, so the value has to be kept in the record at
    // once.
    if (getsockopt(w->sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
        w->err = kd::ns::system_error(so_error);
        return;
    }
    // Completion shows as writability; a read event of a socket still
    // connecting says nothing.
    if (kind == EV_SOCK_WRITE || ev__this_is_a_connect_event(kind, w->sock, handle))
        w->connected = true;
}

int ns__connect(const ndaddr *addr, int timeout_ms, int *sock, int *err)
{
    *err = 0;
    *sock = -1;
    kd::ns::State *s = kd::ns::state();
    int port = 0;
    if (!nd__get_port_number(addr, &port, err)) return 0;
    // Checked before a socket or registration exists, so there is nothing to undo.
    if (pr__was_interrupted()) return fail(err, PR_ERR_INTERRUPTED);
    // The mapping may replace both address and port; from here on the family, port and socket
    // address come from target, and the caller's addr stays as it was.
    ndaddr target{};
    int target_port = port;
    if (!ts__fake_address_nd(addr, port, &target, &target_port, err)) return 0;
    if (!nd__set_port_number(&target, target_port, err)) return 0;
    sockaddr_storage ss{};
    if (!nd__ndaddr_to_sockaddr(&target, &ss, err)) return 0;
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);

    // The record lives on this stack frame while the event manager holds its address as the
    // handle, so no registration may outlast this function.
    ConnectWait w;
    bool no_overlap = s != nullptr && s->no_overlap;
    if (!ns__socket(target.family, SOCK_STREAM, no_overlap, &w.sock, err)) return 0;
    // Both events are registered before connect starts. If the second fails, the first is removed
    // before the socket is closed.
    if (!ev__add(EV_SOCK_READ, w.sock, &w, ns__conn_svc, "FSPns read on conn socket", err) ||
        !ev__add(EV_SOCK_WRITE, w.sock, &w, ns__conn_svc, "FSPns write on conn socket", err)) {
        int e = 0;
        ev__delete(EV_SOCK_READ, w.sock, &w, &e);
        close(w.sock);
        return 0;
    }
    bool timer = false;
    if (connect(w.sock, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
        w.connected = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY) {
        // With a timeout of 0 or less no timer exists, and the wait ends only by completion, an
        // error or an interrupt.
        if (timeout_ms > 0) {
            timer = ev__add(EV_REL_TIME, timeout_ms, &w, ns__conn_svc,
                            "FSPns connection timeout timer", err) != 0;
            if (!timer) w.err = *err;
        }
        // ev__wait runs the thread's callbacks, among them ns__conn_svc, which fills in w. A
        // failed timer registration has already set w.err, so the loop is then skipped.
        while (!w.connected && w.err == 0) {
            if (pr__was_interrupted()) {
                w.err = PR_ERR_INTERRUPTED;
                break;
            }
            int werr = 0;
            if (!ev__wait(&werr) && werr != 0) w.err = werr;
        }
    } else {
        // A failure known at once stays a bare socket number, while one found by the callback
        // carries the 0x10000000 flag.
        w.err = kd::zn::socket_error(errno);
    }
    int derr = 0;
    // Registrations are removed on success and failure alike, before the socket closes. The first
    // error is kept: after a timeout, a failing delete does not replace NS_ERR_TIMED_OUT. On an
    // otherwise good connection a failing delete does count, and the socket is closed.
    if (timer && !ev__delete(EV_REL_TIME, timeout_ms, &w, &derr) && w.err == 0) w.err = derr;
    if (!ev__delete(EV_SOCK_WRITE, w.sock, &w, &derr) && w.err == 0) w.err = derr;
    if (!ev__delete(EV_SOCK_READ, w.sock, &w, &derr) && w.err == 0) w.err = derr;
    if (w.err != 0) {
        close(w.sock);
        return fail(err, w.err);
    }
    *sock = w.sock;
    return 1;
}

int ns__close(int sock, int *err)
{
    *err = 0;
    if (close(sock) != 0) return fail(err, kd::ns::system_error(errno));
    return 1;
}

int ns__disconnect(int sock, int *err)
{
    // Does no shutdown of its own; it is the same plain close.
    return ns__close(sock, err);
}

namespace
{

int socket_address(int sock, ndaddr *addr, int *err, bool peer)
{
    *err = 0;
    sockaddr_storage ss{};
    // len starts as the room available, and the kernel replaces it with the size of the address it
    // stored.
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr *>(&ss), &len)
                  : getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len);
    if (rc != 0) return fail(err, kd::ns::system_error(errno));
    return nd__sockaddr_to_ndaddr(reinterpret_cast<sockaddr *>(&ss), addr, err);
}

} // namespace

int ns__get_local_address(int sock, ndaddr *addr, int *err)
{
    return socket_address(sock, addr, err, false);
}

int ns__get_peer_address(int sock, ndaddr *addr, int *err)
{
    return socket_address(sock, addr, err, true);
}

int ns__init_xcxt(ns_xcxt *x, void *word1, void *word0, int sock, int *err)
{
    *x = ns_xcxt{};
    x->word1 = word1;
    x->word0 = word0;
    x->sock = sock;
    // The words and socket are already stored when this fails, and the socket is left open for the
    // caller.
    return zn__create_cxt(sock, &x->ssl, err);
}

void ns__term_xcxt(ns_xcxt *x)
{
    int err = 0;
    // The session is ended while its context still exists; destroying comes second. Errors of both
    // steps are dropped, as the function has no way to report them.
    if (zn__ssl_cxt_running(x->ssl)) zn__ssl_terminate(x->ssl, &err);
    zn__destroy_cxt(&x->ssl, &err);
    x->word1 = nullptr;
    x->word0 = nullptr;
    x->sock = -1;
}
