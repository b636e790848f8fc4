// The read and write routines of a connection's record stream. A blocked
// read or write waits for its socket in slices of at most a second, so that a watchdog that
// sets the connection's state to NDMP_IO_ABANDON ends it promptly; the
// state and sequence are the connection's own, so one connection's stall
// never aborts another's input or output.
#include <cerrno>
#include <chrono>
#include <csignal>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "platform/processes/program_manager.h"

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

// The first reason is the one a later request reports: a write that finds
// the socket gone after the peer closed says less.
void close_for(ndmp_connection *c, int error)
{
    c->closed = 1;
    if (c->closed_errno == 0) c->closed_errno = error;
}

// Every way out of a read or write closes the connection and says why in
// errno: a caller can tell a peer that went away from a failure of its own
// only by that, and an errno left from an earlier call would mislead it.
int close_with(ndmp_connection *c, int error)
{
    errno = error;
    close_for(c, error);
    io_state_set(c, NDMP_IO_IDLE);
    return -1;
}

int fail(ndmp_connection *c, int sock_err)
{
    return close_with(c, NDMP_SOCKET_ERRNO(sock_err));
}

// A peer's close ends the stream as a reset does.
int peer_gone(ndmp_connection *c)
{
    return fail(c, 10054);
}

// The wait was ended from our side: a watchdog's abandon or the request's
// bound counts as a time-out, an interrupt as an interrupted call (the
// request's own failure says the same once it sees the broken bound).
int cut_off(ndmp_connection *c)
{
    if (c->wait_end == kWaitInterrupted) return close_with(c, 10004);
    return fail(c, 10060);
}

bool interrupt_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

// Waits until the socket is ready for events; false when the connection's
// state asks to abandon, the request's bound broke the wait, or poll fails
// (errno set as a socket error).
bool wait_ready(ndmp_connection *c, short events, int *sock_err)
{
    // Served from a readiness event, the thread has other connections to
    // serve: a peer that stops in the middle of a message must not hold it
    // for longer than it may take to answer a request.
    const int64_t gap_until = c->event_read && (events & POLLIN) != 0 && c->reply_timeout_ms > 0
                                  ? now_ms() + 1 + c->reply_timeout_ms
                                  : 0;
    for (;;) {
        if (c->io_state.load() == NDMP_IO_ABANDON) return false;
        if (wait_broken(c)) return false;
        int slice = kSliceMs;
        if (c->in_request && c->wait_until_ms != 0) {
            int64_t left = c->wait_until_ms - now_ms();
            if (left < slice) slice = left < 0 ? 0 : static_cast<int>(left);
        } else if (!c->in_request && gap_until != 0) {
            int64_t left = gap_until - now_ms();
            if (left <= 0) {
                c->gap_broken = true;
                return false;
            }
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd p[2]{{c->sock, events, 0}, {c->interrupt_fd, POLLIN, 0}};
        nfds_t count = c->in_request && c->interrupt_fd >= 0 ? 2 : 1;
        int n = poll(p, count, slice);
        if (n > 0 && p[0].revents != 0) return true;
        if (n < 0 && errno != EINTR) {
            *sock_err = socket_error(errno);
            return false;
        }
    }
}

} // namespace

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void wait_begin(ndmp_connection *c)
{
    c->in_request = true;
    c->wait_end = 0;
    // The clock is read in whole milliseconds cut down, so the deadline
    // counts from the next one: the wait never ends before its time, and
    // a deadline is never 0, which means none.
    c->wait_until_ms = c->reply_timeout_ms > 0 ? now_ms() + 1 + c->reply_timeout_ms : 0;
    if (c->interrupt_fd >= 0) return;
    // A caller that blocks the signal takes it from a descriptor of its own
    // later; a descriptor of ours wakes the wait without taking it.
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGINT) != 1) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    c->interrupt_fd = signalfd(-1, &only, SFD_CLOEXEC | SFD_NONBLOCK);
}

void wait_end(ndmp_connection *c)
{
    c->in_request = false;
    c->wait_until_ms = 0;
}

bool wait_broken(ndmp_connection *c)
{
    if (!c->in_request) return false;
    if (c->wait_end == 0) {
        if (pr__was_interrupted() != 0 || interrupt_pending())
            c->wait_end = kWaitInterrupted;
        else if (c->wait_until_ms != 0 && now_ms() >= c->wait_until_ms)
            c->wait_end = kWaitTimedOut;
    }
    return c->wait_end != 0;
}

void io_state_set(ndmp_connection *c, int state)
{
    c->io_state.store(state);
    __atomic_store_n(&ndmp__io_state, static_cast<uint8_t>(state), __ATOMIC_SEQ_CST);
}

int readit(ndmp_connection *c, void *buf, int len)
{
    if (c->cxt == nullptr) {
        trace(7, "(ndmp_readit) zn context is null\n");
        return fail(c, 10057);
    }
    if (!begin(c, NDMP_IO_READING)) return cut_off(c);
    step(c);
    // Decrypted bytes a TLS session holds raise no socket event, so an
    // encrypting session is read first: its read takes what it holds and,
    // on a session made non-blocking, ends with would-block rather than
    // waiting in the socket for the rest of a record. Anything else waits for
    // the socket first, in slices, since its receive would block for as long
    // as the peer stays silent.
    const bool tls = zn__ssl_cxt_running(c->cxt) && !zn__ssl_encryption_bypassed(c->cxt);
    for (;;) {
        int sock_err = 0;
        if (!tls && !wait_ready(c, POLLIN, &sock_err))
            return sock_err != 0 ? fail(c, sock_err) : cut_off(c);
        int count = 0, err = 0;
        if (zn__readwrap(c->cxt, buf, len, 0, &count, &sock_err, &err)) {
            if (count > 0) {
                io_state_set(c, NDMP_IO_IDLE);
                return count;
            }
            return peer_gone(c);
        }
        if (err == ZN_ERR_READ_EOF) return peer_gone(c);
        if (sock_err == 10004) {
            if (c->io_state.load() == NDMP_IO_ABANDON || wait_broken(c)) return cut_off(c);
            continue;
        }
        if (sock_err == 10035 || sock_err == EAGAIN) {
            // A TLS read that would block waits here; a plain one waits at
            // the top of the loop.
            if (tls && !wait_ready(c, POLLIN, &sock_err))
                return sock_err != 0 ? fail(c, sock_err) : cut_off(c);
            continue;
        }
        return fail(c, sock_err);
    }
}

bool write_pieces(ndmp_connection *c, iovec *pieces, int count)
{
    step(c);
    if (c->cxt == nullptr) return fail(c, 10057), false;
    if (!begin(c, NDMP_IO_WRITING)) return cut_off(c), false;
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
            // Never a blocking send: a peer that takes nothing would hold it
            // past the watchdog; a full socket waits below, in slices.
            ssize_t n = sendmsg(c->sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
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
                return (sock_err != 0 ? fail(c, sock_err) : cut_off(c)), false;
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
