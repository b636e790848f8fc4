/* The handshake, its ending, and the read and write calls. */
#include "platform/ssl/ssl_layer.h"
#include "platform/ssl/internal/ssl_layer_internal.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "platform/logs/terminal_output.h"

namespace
{

// Waits for the socket in the direction the session asks; 0 when the time
// ran out or the wait failed (the socket error is recorded).
int wait_socket(zn_cxt *cxt, bool for_write, int seconds)
{
    pollfd p{cxt->sock, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int n = poll(&p, 1, seconds > 0 ? seconds * 1000 : -1);
        if (n > 0) return 1;
        if (n == 0) {
            cxt->sock_err = ZN_SOCK_TIMED_OUT;
            return 0;
        }
        if (errno != EINTR) {
            cxt->sock_err = kd::zn::socket_error(errno);
            return 0;
        }
    }
}

int map_handshake_answer(zn_cxt *cxt, int rc)
{
    switch (rc) {
    case SL_ERR_PROTOCOL:
        return ZN_ERR_PROTOCOL;
    case SL_ERR_NEGOTIATION:
        return ZN_ERR_NEGOTIATION;
    case SL_ERR_CLOSED:
        return ZN_ERR_CLOSED_BY_PEER;
    case SL_ERR_CLOSED_ON_ERROR:
        return ZN_ERR_CLOSED_ON_ERROR;
    case SL_ERR_CERT_EXPIRED:
        return ZN_ERR_CERT_EXPIRED;
    case SL_ERR_CERT_INVALID:
        return ZN_ERR_CERT_INVALID;
    case SL_ERR_FATAL_ALERT:
        return ZN_ERR_FATAL_ALERT;
    case SL_ERR_NO_CIPHER:
        return ZN_ERR_NO_CIPHER;
    default:
        break;
    }
    if (cxt->sock_err != 0)
        tio__printf(7, "Unexpected error %d from sl_handshake (socket error %s)\n", rc,
                    strerror(cxt->sock_err == ZN_SOCK_TIMED_OUT ? ETIMEDOUT : cxt->sock_err));
    else
        tio__printf(7, "Unexpected error %d from sl_handshake\n", rc);
    return ZN_ERR_HANDSHAKE;
}

// Applies the thread's revocation list to the settings; a location that is
// configured but missing is an error, never a silent skip.
int apply_crl(kd::zn::State *s, zn_cxt *cxt)
{
    if (s->crl_loc.empty()) return 0;
    struct stat st {
    };
    if (stat(s->crl_loc.c_str(), &st) != 0) return ZN_ERR_CRL;
    return sl_set_crl_file(cxt->config, s->crl_loc.c_str()) == 0 ? 0 : ZN_ERR_CRL;
}

// Everything up to the first exchange: the library, the settings and the
// session on the socket.
int begin_handshake(zn_cxt *cxt, int flags)
{
    kd::zn::State *s = kd::zn::state();
    if (s == nullptr || sl_initialize(&cxt->lib) != 0) return ZN_ERR_LIBRARY_INIT;
    bool wallet = (flags & ZN_HS_WALLET) != 0;
    int role = (flags & ZN_HS_SERVER) ? SL_ROLE_SERVER : SL_ROLE_CLIENT;
    if (wallet) {
        if (s->wallet_loc.empty()) return ZN_ERR_NO_WALLET_LOC;
        int err = 0;
        if (s->wallet == nullptr && !zn__cache_wallet(&err)) return err;
    }
    if (sl_configure(cxt->lib, role, wallet ? SL_AUTH_WALLET : SL_AUTH_ANONYMOUS,
                     wallet ? s->wallet : nullptr, &cxt->config) != 0)
        return ZN_ERR_LIBRARY_INIT;
    if (wallet) {
        int err = apply_crl(s, cxt);
        if (err != 0) return err;
    }
    cxt->nonblocking = (flags & ZN_HS_NONBLOCKING) ? 1 : 0;
    if (sl_create_ctx(cxt->config, cxt->sock, &cxt->session) != 0) return ZN_ERR_LIBRARY_INIT;
    return 0;
}

// The answer of the exchange: its failure, or the session made running.
int end_handshake(zn_cxt *cxt, int flags, int rc)
{
    if (rc == SL_ERR_SOCKET) cxt->sock_err = kd::zn::socket_error(sl_socket_error(cxt->session));
    if (rc != 0) return map_handshake_answer(cxt, rc);

    if (sl_get_negotiated_cipher(cxt->session, &cxt->suite) != 0) cxt->suite = 0;
    cxt->suite_name = sl_cipher_spec_to_str(cxt->session);
    if ((flags & ZN_HS_WALLET) != 0) {
        char probe[2];
        if (sl_get_peer_dist_name(cxt->session, probe, sizeof probe) == SL_ERR_NO_PEER_CREDENTIAL)
            return ZN_ERR_PEER_CREDENTIALS;
    }
    cxt->running = 1;
    cxt->credentials = (flags & ZN_HS_CREDENTIALS) ? 1 : 0;
    // A caller that waits for the socket itself never has the session wait
    // in a read or write: a silent peer would hold it past any limit.
    sl_set_no_wait(cxt->session, cxt->nonblocking);
    int one = 1;
    if (setsockopt(cxt->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        tio__printf(6, "Can't disable Nagle algorithm on socket fd %d - %s\n", cxt->sock,
                    strerror(errno));
    return 0;
}

int run_handshake(zn_cxt *cxt, int flags)
{
    int rc = begin_handshake(cxt, flags);
    if (rc != 0) return rc;
    cxt->read_timeout = ZN_HANDSHAKE_TIMEOUT;
    while ((rc = sl_handshake(cxt->session)) == SL_ERR_AGAIN)
        if (!wait_socket(cxt, sl_wants_write(cxt->session) != 0, cxt->read_timeout)) break;
    cxt->read_timeout = 0;
    return end_handshake(cxt, flags, rc);
}

// After a failed handshake: nothing of the session is kept, and a connection
// whose exchange began is never used in plain text afterwards.
void abandon_handshake(zn_cxt *cxt)
{
    bool exchanged = cxt->session != nullptr;
    sl_destroy_ctx(&cxt->session);
    sl_destroy_config(&cxt->config);
    sl_deinitialize(&cxt->lib);
    cxt->stepping = 0;
    if (exchanged) {
        shutdown(cxt->sock, SHUT_RDWR);
        cxt->failed = 1;
    }
}

// A raw receive: the optional wait, then one receive.
int raw_read(zn_cxt *cxt, void *buf, int len, int *count)
{
    if (cxt->read_timeout > 0 && !wait_socket(cxt, false, cxt->read_timeout)) return ZN_ERR_READ;
    ssize_t n;
    do
        n = recv(cxt->sock, buf, static_cast<size_t>(len), 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        *count = static_cast<int>(n);
        return 0;
    }
    if (n == 0) return ZN_ERR_READ_EOF;
    cxt->sock_err = kd::zn::socket_error(errno);
    return ZN_ERR_READ;
}

} // namespace

int kd::zn::pending(const zn_cxt *cxt)
{
    return cxt != nullptr && cxt->running && !cxt->bypass ? sl_pending(cxt->session) : 0;
}

bool kd::zn::writes_plain(const zn_cxt *cxt)
{
    return !cxt->failed && (!cxt->running || cxt->bypass);
}

int kd::zn::write_plain(zn_cxt *cxt, const void *a, int alen, const void *b, int blen, int *count,
                        int *sock_err, int *err)
{
    *count = 0;
    *err = 0;
    iovec iov[2] = {{const_cast<void *>(a), static_cast<size_t>(alen)},
                    {const_cast<void *>(b), static_cast<size_t>(blen)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = b != nullptr && blen > 0 ? 2 : 1;
    ssize_t n;
    do
        n = sendmsg(cxt->sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *count = static_cast<int>(n);
    } else {
        cxt->sock_err = kd::zn::socket_error(errno);
        *err = ZN_ERR_WRITE;
    }
    *sock_err = cxt->sock_err;
    return *err == 0 ? 1 : 0;
}

int zn__ssl_handshake(zn_cxt *cxt, int flags, int *err)
{
    *err = 0;
    if (cxt == nullptr) {
        *err = ZN_ERR_NO_CONTEXT;
        return 0;
    }
    cxt->sock_err = 0;
    *err = run_handshake(cxt, flags);
    if (*err == 0) return 1;
    abandon_handshake(cxt);
    return 0;
}

int zn__ssl_handshake_step(zn_cxt *cxt, int flags, int *done, int *err)
{
    *err = 0;
    *done = 0;
    if (cxt == nullptr) {
        *err = ZN_ERR_NO_CONTEXT;
        return 0;
    }
    if (cxt->running) return *done = 1, 1;
    if (!cxt->stepping) {
        cxt->sock_err = 0;
        *err = begin_handshake(cxt, flags);
        if (*err == 0) {
            sl_set_no_wait(cxt->session, 1);
            cxt->stepping = 1;
        }
    }
    if (*err == 0) {
        int rc = sl_handshake(cxt->session);
        if (rc == SL_ERR_AGAIN) return 1;
        *err = end_handshake(cxt, flags, rc);
    }
    if (*err == 0) {
        // From here on the session's I/O is the kind the caller asked for:
        // blocking, as the stream layer expects, unless ZN_HS_NONBLOCKING.
        sl_set_no_wait(cxt->session, cxt->nonblocking);
        cxt->stepping = 0;
        return *done = 1, 1;
    }
    abandon_handshake(cxt);
    return 0;
}

int zn__ssl_terminate(zn_cxt *cxt, int *err)
{
    *err = 0;
    if (cxt == nullptr || !cxt->running) {
        *err = ZN_ERR_NOT_ACTIVE;
        return 0;
    }
    cxt->running = 0;
    cxt->bypass = 0;
    int rc;
    while ((rc = sl_close(cxt->session)) == SL_ERR_AGAIN)
        if (!wait_socket(cxt, sl_wants_write(cxt->session) != 0, ZN_HANDSHAKE_TIMEOUT)) break;
    sl_destroy_ctx(&cxt->session);
    sl_destroy_config(&cxt->config);
    sl_deinitialize(&cxt->lib);
    cxt->suite = 0;
    cxt->suite_name = nullptr;
    return 1;
}

int zn__readwrap(zn_cxt *cxt, void *buf, int len, int timeout, int *count, int *sock_err, int *err)
{
    *count = 0;
    *err = 0;
    if (cxt->failed) {
        cxt->sock_err = ZN_SOCK_RESET;
        *err = ZN_ERR_READ;
    } else if (!cxt->running || cxt->bypass) {
        cxt->read_timeout = timeout;
        *err = raw_read(cxt, buf, len, count);
        cxt->read_timeout = 0;
    } else {
        int rc = SL_ERR_AGAIN;
        // With a time-out the read waits for the peer like a raw receive,
        // also on a blocking socket, where the session's read would wait on
        // its own for as long as the peer stays silent.
        if (timeout <= 0 || sl_pending(cxt->session) || wait_socket(cxt, false, timeout))
            while ((rc = sl_read(cxt->session, buf, len, count)) == SL_ERR_AGAIN && timeout > 0)
                if (!wait_socket(cxt, sl_wants_write(cxt->session) != 0, timeout)) break;
        if (rc == SL_ERR_AGAIN && cxt->sock_err == ZN_SOCK_TIMED_OUT) {
            *err = ZN_ERR_READ;
        } else if (rc == SL_ERR_AGAIN) {
            cxt->sock_err = ZN_SOCK_WOULD_BLOCK;
            *err = ZN_ERR_READ;
        } else if (rc == SL_ERR_SOCKET) {
            cxt->sock_err = kd::zn::socket_error(sl_socket_error(cxt->session));
            *err = ZN_ERR_READ;
        } else if (rc == SL_ERR_CLOSED_ON_ERROR) {
            cxt->sock_err = ZN_SOCK_RESET;
            *err = ZN_ERR_READ;
        } else if (rc != 0) {
            *err = ZN_ERR_READ_EOF;
        }
    }
    *sock_err = cxt->sock_err;
    return *err == 0 ? 1 : 0;
}

int zn__writewrap(zn_cxt *cxt, const void *buf, int len, int *count, int *sock_err, int *err)
{
    *count = 0;
    *err = 0;
    if (cxt->failed) {
        cxt->sock_err = ZN_SOCK_RESET;
        *err = ZN_ERR_WRITE;
    } else if (kd::zn::writes_plain(cxt)) {
        return kd::zn::write_plain(cxt, buf, len, nullptr, 0, count, sock_err, err);
    } else {
        int rc = sl_write(cxt->session, buf, len, count);
        if (rc == SL_ERR_AGAIN) {
            cxt->sock_err = ZN_SOCK_WOULD_BLOCK;
            *err = ZN_ERR_WRITE;
        } else if (rc == SL_ERR_SOCKET || rc == SL_ERR_CLOSED_ON_ERROR) {
            cxt->sock_err = rc == SL_ERR_SOCKET
                                ? kd::zn::socket_error(sl_socket_error(cxt->session))
                                : ZN_SOCK_RESET;
            *err = ZN_ERR_WRITE;
        } else if (rc == SL_ERR_CLOSED) {
            *err = ZN_ERR_WRITE_EOF;
        } else if (rc != 0) {
            *err = ZN_ERR_WRITE;
        }
    }
    *sock_err = cxt->sock_err;
    return *err == 0 ? 1 : 0;
}
