// Sessions: handshake, reads and writes on a non-blocking socket, and what the
// peer presented.
#include "compat/seclib/seclib.h"
#include "compat/seclib/internal/seclib_internal.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>

#include <openssl/err.h>

namespace
{

// Socket I/O of sessions: send with MSG_NOSIGNAL, so that a peer that went
// away gives an error and not a signal that ends the program.
int wait_flag(BIO *b)
{
    const auto *s = static_cast<const sl_session *>(BIO_get_app_data(b));
    return s != nullptr && (s->no_wait || s->gathering) ? MSG_DONTWAIT : 0;
}

int bio_write(BIO *b, const char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t n;
    do
        n = send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len),
                 MSG_NOSIGNAL | wait_flag(b));
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t n;
    do
        n = recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len),
                 wait_flag(b));
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

long bio_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    switch (cmd) {
    case BIO_C_SET_FD:
        BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(ptr))));
        BIO_set_init(b, 1);
        (void)num;
        return 1;
    case BIO_C_GET_FD: {
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
        if (ptr != nullptr) *static_cast<int *>(ptr) = fd;
        return fd;
    }
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

BIO_METHOD *socket_method()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "keldrin socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

// Turns the outcome of a TLS call into an answer of seclib.h.
int answer(sl_session *s, int ret)
{
    int e = SSL_get_error(s->ssl, ret);
    s->want_write = 0;
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return SL_ERR_AGAIN;
    case SSL_ERROR_WANT_WRITE:
        s->want_write = 1;
        return SL_ERR_AGAIN;
    case SSL_ERROR_ZERO_RETURN:
        return SL_ERR_CLOSED;
    case SSL_ERROR_SYSCALL: {
        int saved = errno;
        ERR_clear_error();
        if (ret == 0 || saved == 0) return SL_ERR_CLOSED;
        s->socket_error = saved;
        if (saved == ECONNRESET || saved == EPIPE) return SL_ERR_CLOSED_ON_ERROR;
        return SL_ERR_SOCKET;
    }
    default:
        break;
    }
    // A verification failure of this side is the most precise reason.
    long verify = SSL_get_verify_result(s->ssl);
    unsigned long err = ERR_peek_error();
    ERR_clear_error();
    if (verify == X509_V_ERR_CERT_HAS_EXPIRED) return SL_ERR_CERT_EXPIRED;
    if (verify != X509_V_OK) return SL_ERR_CERT_INVALID;
    int reason = ERR_GET_REASON(err);
    if (reason == SSL_R_NO_SHARED_CIPHER) return SL_ERR_NO_CIPHER;
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_WRONG_VERSION_NUMBER ||
        reason == SSL_R_NO_PROTOCOLS_AVAILABLE)
        return SL_ERR_NEGOTIATION;
    if (reason == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED) return SL_ERR_CERT_EXPIRED;
    if (reason >= SSL_AD_REASON_OFFSET) return SL_ERR_FATAL_ALERT;
    return SL_ERR_PROTOCOL;
}

} // namespace

int sl_create_ctx(sl_config *config, int fd, sl_session **session)
{
    if (config == nullptr || fd < 0 || session == nullptr) return SL_ERR_BAD_ARGUMENT;
    *session = nullptr;
    auto *s = new (std::nothrow) sl_session;
    if (s == nullptr) return SL_ERR_NO_MEMORY;
    s->ssl = SSL_new(config->ctx);
    BIO *bio = s->ssl != nullptr ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        SSL_free(s->ssl);
        delete s;
        return SL_ERR_NO_MEMORY;
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    BIO_set_app_data(bio, s);
    SSL_set_bio(s->ssl, bio, bio);
    if (config->role == SL_ROLE_SERVER)
        SSL_set_accept_state(s->ssl);
    else
        SSL_set_connect_state(s->ssl);
    *session = s;
    return 0;
}

void sl_destroy_ctx(sl_session **session)
{
    if (session == nullptr || *session == nullptr) return;
    SSL_free((*session)->ssl);
    delete *session;
    *session = nullptr;
}

int sl_handshake(sl_session *session)
{
    if (session == nullptr) return SL_ERR_BAD_ARGUMENT;
    int ret = SSL_do_handshake(session->ssl);
    if (ret == 1) {
        const SSL_CIPHER *c = SSL_get_current_cipher(session->ssl);
        session->suite = c != nullptr ? SSL_CIPHER_get_protocol_id(c) : 0;
        session->done = true;
        return 0;
    }
    return answer(session, ret);
}

int sl_set_no_wait(sl_session *session, int on)
{
    if (session == nullptr) return SL_ERR_BAD_ARGUMENT;
    session->no_wait = on != 0;
    return 0;
}

int sl_wants_write(const sl_session *session)
{
    return session != nullptr ? session->want_write : 0;
}

int sl_read(sl_session *session, void *buf, int len, int *count)
{
    *count = 0;
    if (session == nullptr || buf == nullptr || len <= 0) return SL_ERR_BAD_ARGUMENT;
    // One read takes what has arrived, up to len bytes, and never waits for
    // more once it has some: on a blocking socket another SSL_read would sit
    // in recv until the peer sends again, though the caller has its answer.
    // The records after the first are read without waiting until the socket
    // has no more: asking the socket first would cost a call per record.
    auto *at = static_cast<char *>(buf);
    int ret = SSL_read(session->ssl, at, len);
    if (ret <= 0) return answer(session, ret);
    *count = ret;
    session->gathering = true;
    while (*count < len && (ret = SSL_read(session->ssl, at + *count, len - *count)) > 0)
        *count += ret;
    session->gathering = false;
    // What stopped the gathering (the socket would block, or the end or an
    // error the next read meets again) is not this read's outcome.
    if (*count < len) ERR_clear_error();
    return 0;
}

int sl_write(sl_session *session, const void *buf, int len, int *count)
{
    *count = 0;
    if (session == nullptr || buf == nullptr || len <= 0) return SL_ERR_BAD_ARGUMENT;
    int ret = SSL_write(session->ssl, buf, len);
    if (ret > 0) {
        *count = ret;
        return 0;
    }
    return answer(session, ret);
}

int sl_pending(const sl_session *session)
{
    return session != nullptr ? SSL_has_pending(session->ssl) : 0;
}

int sl_close(sl_session *session)
{
    if (session == nullptr) return SL_ERR_BAD_ARGUMENT;
    int ret = SSL_shutdown(session->ssl);
    if (ret >= 0) return 0; // our alert is out; the peer's answer is not awaited
    int rc = answer(session, ret);
    return rc == SL_ERR_AGAIN ? rc : 0;
}

int sl_get_negotiated_cipher(const sl_session *session, int *suite)
{
    if (session == nullptr || suite == nullptr || !session->done) return SL_ERR_BAD_ARGUMENT;
    *suite = session->suite;
    return 0;
}

const char *sl_cipher_spec_to_str(const sl_session *session)
{
    if (session == nullptr || !session->done) return nullptr;
    return SSL_get_cipher_name(session->ssl);
}

int sl_get_peer_dist_name(const sl_session *session, char *buf, int size)
{
    if (session == nullptr || buf == nullptr || size <= 0) return SL_ERR_BAD_ARGUMENT;
    X509 *peer = SSL_get0_peer_certificate(session->ssl);
    if (peer == nullptr) return SL_ERR_NO_PEER_CREDENTIAL;
    char *name = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
    if (name == nullptr) return SL_ERR_NO_MEMORY;
    int rc = static_cast<int>(strlen(name)) < size ? 0 : SL_ERR_BUFFER_TOO_SMALL;
    if (rc == 0) strcpy(buf, name);
    OPENSSL_free(name);
    return rc;
}

int sl_socket_error(const sl_session *session)
{
    return session != nullptr ? session->socket_error : 0;
}
