// The read and write routines of a connection's record stream. A blocked
// read or write waits in slices of at most a second, so that a watchdog that
// sets the connection's state to NDMP_IO_ABANDON ends it promptly; the
// state and sequence are the connection's own, so one connection's stall
// never aborts another's input or output.
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"

extern "C" {
uint32_t ndmp__io_seq = 0;
uint8_t ndmp__io_state = NDMP_IO_IDLE;
}

namespace kd::ndmp
{

namespace
{

constexpr int kSliceMs = 1000;

void step(ndmp_connection *c)
{
    c->io_seq.fetch_add(1);
    __atomic_fetch_add(&ndmp__io_seq, 1, __ATOMIC_SEQ_CST);
}

// Moves to state (reading or writing) unless a watchdog asked to abandon.
bool begin(ndmp_connection *c, int state)
{
    int now = c->io_state.load();
    while (now != NDMP_IO_ABANDON)
        if (c->io_state.compare_exchange_weak(now, state)) {
            __atomic_store_n(&ndmp__io_state, static_cast<uint8_t>(state), __ATOMIC_SEQ_CST);
            return true;
        }
    return false;
}

int give_up(ndmp_connection *c)
{
    c->closed = 1;
    io_state_set(c, NDMP_IO_IDLE);
    return -1;
}

int fail(ndmp_connection *c, int sock_err)
{
    errno = NDMP_SOCKET_ERRNO(sock_err);
    return give_up(c);
}

// Waits until the socket is ready for events; false when the connection's
// state asks to abandon, or poll fails (errno set as a socket error).
bool wait_ready(ndmp_connection *c, short events, int *sock_err)
{
    for (;;) {
        if (c->io_state.load() == NDMP_IO_ABANDON) return false;
        pollfd p{c->sock, events, 0};
        int n = poll(&p, 1, kSliceMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) {
            *sock_err = socket_error(errno);
            return false;
        }
    }
}

} // namespace

void io_state_set(ndmp_connection *c, int state)
{
    c->io_state.store(state);
    __atomic_store_n(&ndmp__io_state, static_cast<uint8_t>(state), __ATOMIC_SEQ_CST);
}

int readit(ndmp_connection *c, void *buf, int len)
{
    if (c->cxt == nullptr) {
        trace(7, "(ndmp_readit) zn context is null\n");
        return give_up(c);
    }
    if (!begin(c, NDMP_IO_READING)) return give_up(c);
    step(c);
    for (;;) {
        int sock_err = 0;
        // Data may wait inside a running SSL session with nothing on the
        // socket, so only a plain connection waits for the socket first.
        if (!zn__ssl_cxt_running(c->cxt) && !wait_ready(c, POLLIN, &sock_err))
            return sock_err != 0 ? fail(c, sock_err) : give_up(c);
        int count = 0, err = 0;
        if (zn__readwrap(c->cxt, buf, len, 0, &count, &sock_err, &err)) {
            if (count > 0) {
                io_state_set(c, NDMP_IO_IDLE);
                return count;
            }
            return give_up(c); // the peer closed
        }
        if (err == ZN_ERR_READ_EOF) return give_up(c);
        if (sock_err == 10004) {
            if (c->io_state.load() == NDMP_IO_ABANDON) return give_up(c);
            continue;
        }
        if (sock_err == 10035 || sock_err == EAGAIN) {
            if (!wait_ready(c, POLLIN, &sock_err))
                return sock_err != 0 ? fail(c, sock_err) : give_up(c);
            continue;
        }
        return fail(c, sock_err);
    }
}

bool write_pieces(ndmp_connection *c, iovec *pieces, int count)
{
    step(c);
    if (c->cxt == nullptr) return give_up(c), false;
    if (!begin(c, NDMP_IO_WRITING)) return give_up(c), false;
    // Without encryption the pieces leave in one send, so the fragment header
    // and a request's first items do not go out as a segment of their own.
    bool plain = !zn__ssl_cxt_running(c->cxt) || zn__ssl_encryption_bypassed(c->cxt);
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        size_t sent = 0;
        int sock_err = 0;
        bool ok;
        if (plain) {
            msghdr m{};
            m.msg_iov = pieces;
            m.msg_iovlen = static_cast<size_t>(count);
            ssize_t n = sendmsg(c->sock, &m, MSG_NOSIGNAL);
            ok = n >= 0;
            if (ok)
                sent = static_cast<size_t>(n);
            else
                sock_err = socket_error(errno);
        } else {
            int n = 0, err = 0;
            int len = pieces->iov_len > 0x40000000 ? 0x40000000 : static_cast<int>(pieces->iov_len);
            ok = zn__writewrap(c->cxt, pieces->iov_base, len, &n, &sock_err, &err) != 0;
            sent = static_cast<size_t>(n);
        }
        if (ok) {
            for (; count > 0 && sent >= pieces->iov_len; ++pieces, --count)
                sent -= pieces->iov_len;
            if (count > 0) {
                pieces->iov_base = static_cast<char *>(pieces->iov_base) + sent;
                pieces->iov_len -= sent;
            }
            continue;
        }
        if (sock_err == 10004 || sock_err == 10035 || sock_err == EAGAIN) {
            if (!wait_ready(c, POLLOUT, &sock_err))
                return (sock_err != 0 ? fail(c, sock_err) : give_up(c)), false;
            continue;
        }
        return fail(c, sock_err), false;
    }
    io_state_set(c, NDMP_IO_IDLE);
    return true;
}

int socket_error(int e)
{
    switch (e) {
    case EINTR:
        return 10004;
    case EAGAIN:
    case EINPROGRESS:
        return 10035;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETUNREACH:
        return 10051;
    case ECONNRESET:
    case EPIPE:
        return 10054;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTUNREACH:
        return 10065;
    default:
        return e;
    }
}

} // namespace kd::ndmp

using namespace kd::ndmp;

extern "C" {

uint32_t ndmpGetIoSeq(const ndmp_connection *c)
{
    return c->io_seq.load();
}
int ndmpGetIoState(const ndmp_connection *c)
{
    return c->io_state.load();
}
void ndmpSetIoState(ndmp_connection *c, int state)
{
    io_state_set(c, state);
}

} // extern "C"
