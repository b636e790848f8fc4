/* The accepting half of the handshake and the STATUS reply, which every
 * daemon runs with its own dispatch around them. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/message_output.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/errors/portable_errors.h"
#include "platform/events/event_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/internal/error_return.h"

namespace
{

using kd::fail;

void put_text(unsigned char *field, int field_len, const char *text)
{
    if (text == nullptr) return;
    size_t len = strnlen(text, static_cast<size_t>(field_len - 1));
    std::memcpy(field, text, len);
}

bool terminated(const unsigned char *field, int field_len)
{
    return std::memchr(field, '\0', static_cast<size_t>(field_len)) != nullptr;
}

// Reads the next message; answers and fails when it is not (GEN, message)
// or shorter than a body of min_body bytes.
int expect(cvd_connection *c, int message, int min_body, int *err)
{
    if (!cvd__read(c, err)) return 0;
    const ns_header &h = c->reply_header;
    int code = 0;
    if (h.module != CVD_MODULE_GEN || h.message != message)
        code = CVD_ERR_UNKNOWN_MESSAGE;
    else if (static_cast<int>(h.length) - NS_HEADER_SIZE < min_body)
        code = CVD_ERR_MALFORMED;
    if (code == 0) return 1;
    int e = 0;
    cvd__send_status(c, code, nullptr, &e);
    return fail(err, code);
}

} // namespace

int cvd__send_status(cvd_connection *c, int code, const char *context, int *err)
{
    unsigned char body[CVD_STATUS_BODY] = {};
    int wire = code;
    // A system error travels in its host-independent form.
    if (code > ER_SYSTEM_BASE && code < ER_SYSTEM_BASE + 200)
        sy__sys_to_zid(code - ER_SYSTEM_BASE, &wire);
    kd::cvd::put32(body + CVD_STATUS_CODE_AT, static_cast<uint32_t>(wire));
    put_text(body + CVD_STATUS_CONTEXT_AT, CVD_STATUS_TEXT_LEN, context);
    if (code != 0) put_text(body + CVD_STATUS_TEXT_AT, CVD_STATUS_TEXT_LEN, er__get_error(code));
    ns_header header{CVD_MODULE_GEN, GEN__STATUS_MT, 0, CVD_STATUS_LEN, 0, {}};
    return cvd__write(c, &header, body, err);
}

void cvd__set_version_check(cvd_version_check check)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr) s->ident_check = check;
}

void cvd__set_peer_check(cvd_peer_check check, int flags)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return;
    s->peer_check = check;
    s->peer_check_flags = flags;
}

namespace
{

int serve_ident(cvd_connection *c, const cvd_server_ident *mine, bool stepwise, int *err);
int serve_set_user(cvd_connection *c, bool certificates, int *err);
int tls_step(cvd_connection *c, int *done, int *err);

long long steady_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wants_certificates(const cvd_connection *c, const cvd_server_ident *mine)
{
    int both = c->peer_flags | mine->flags;
    return (both & CVD_IDENT_SSL) && !(both & CVD_IDENT_ANON_SSL);
}

} // namespace

int cvd__serve_handshake(cvd_connection *c, const cvd_server_ident *mine, int *err)
{
    *err = 0;
    if (!serve_ident(c, mine, false, err)) return 0;
    return serve_set_user(c, wants_certificates(c, mine), err);
}

int cvd__serve_handshake_step(cvd_connection *c, const cvd_server_ident *mine, int deadline_ms,
                              int *done, int *err)
{
    *err = 0;
    *done = 0;
    if (c->hs_step >= 2) return *done = 1, 1;
    long long now = steady_ms();
    if (c->hs_deadline_ms == 0) c->hs_deadline_ms = now + (deadline_ms > 0 ? deadline_ms : 1);
    if (c->sock < 0) return fail(err, c->read_outcome != 0 ? c->read_outcome : NS_SOCK_RESET);
    if (c->hs_tls_flags != 0) {
        int tls_done = 0;
        if (!tls_step(c, &tls_done, err)) return 0;
        if (!tls_done && now >= c->hs_deadline_ms) {
            cvwarnnt("peer of component %d dropped: its SSL handshake took longer than %d ms\n",
                     c->peer_component, deadline_ms);
            return fail(err, ER_SYSTEM_BASE + ETIMEDOUT);
        }
        if (!tls_done) return 1;
    }
    int state = c->rcxt.state;
    if (state == NS_STATE_CLOSED || state == NS_STATE_ERROR)
        return fail(err, c->read_outcome != 0 ? c->read_outcome : NS_SOCK_RESET);
    if (state != NS_STATE_COMPLETE) {
        // A peer that sends nothing, or half a message, is not waited for
        // beyond its deadline; nothing else waits for it meanwhile.
        if (now >= c->hs_deadline_ms) {
            cvwarnnt("peer of component %d dropped: its handshake took longer than %d ms\n",
                     c->peer_component, deadline_ms);
            return fail(err, ER_SYSTEM_BASE + ETIMEDOUT);
        }
        return 1;
    }
    // The message is complete: cvd__read hands it out without waiting.
    c->unread = 1;
    if (c->hs_step == 0) {
        if (!serve_ident(c, mine, true, err)) return 0;
        c->hs_step = 1;
        if (c->hs_tls_flags != 0) {
            ns__refresh_rcxt(&c->rcxt);
            int tls_done = 0;
            return tls_step(c, &tls_done, err);
        }
    } else {
        if (!serve_set_user(c, wants_certificates(c, mine), err)) return 0;
        c->hs_step = 2;
        *done = 1;
    }
    // Bytes of the next message that came with this one are taken in now.
    ns__refresh_rcxt(&c->rcxt);
    return 1;
}

int cvd__serve_ident_step(cvd_connection *c, const cvd_server_ident *mine, int deadline_ms,
                          int *done, int *err)
{
    *err = 0;
    *done = 0;
    if (c->hs_step >= 1 && c->hs_tls_flags == 0) return *done = 1, 1;
    long long now = steady_ms();
    if (c->sock < 0) return fail(err, c->read_outcome != 0 ? c->read_outcome : NS_SOCK_RESET);
    if (c->hs_step == 0) {
        if (c->rcxt.state != NS_STATE_COMPLETE) return fail(err, CVD_ERR_WRONG_MESSAGE);
        c->unread = 1;
        if (!serve_ident(c, mine, true, err)) return 0;
        c->hs_step = 1;
        c->hs_deadline_ms = now + (deadline_ms > 0 ? deadline_ms : 1);
        // Bytes of the next message that came with IDENT are taken in now.
        ns__refresh_rcxt(&c->rcxt);
        if (c->hs_tls_flags == 0) return *done = 1, 1;
    }
    int tls_done = 0;
    if (!tls_step(c, &tls_done, err)) return 0;
    if (tls_done) return *done = 1, 1;
    if (now >= c->hs_deadline_ms) {
        cvwarnnt("peer of component %d dropped: its SSL handshake took longer than %d ms\n",
                 c->peer_component, deadline_ms);
        return fail(err, ER_SYSTEM_BASE + ETIMEDOUT);
    }
    return 1;
}

const zn_cxt *cvd__ssl_context(const cvd_connection *c)
{
    return c != nullptr ? c->xcxt.ssl : nullptr;
}

namespace
{

const char kTlsWakeDescription[] = "CVcvd/server SSL handshake";
const char kReadDescription[] = "CVcvd/server response read";

// Readiness during a stepwise SSL handshake: the loop's next call of
// cvd__serve_handshake_step takes the bytes.
void wake_only(int, int, void *, int *) {}

// One step of the SSL handshake the IDENT step began; the last gives the
// socket's read event back to the stream reader.
int tls_step(cvd_connection *c, int *done, int *err)
{
    *done = 0;
    if (!zn__ssl_handshake_step(c->xcxt.ssl, c->hs_tls_flags, done, err)) return 0;
    if (!*done) return 1;
    c->hs_tls_flags = 0;
    return ev__replace(EV_SOCK_READ, c->sock, &c->rcxt, ns__read_func, kReadDescription, err);
}

// Reads IDENT, answers it and runs the SSL handshake either side asks for
// (stepwise: leaves it to tls_step).
int serve_ident(cvd_connection *c, const cvd_server_ident *mine, bool stepwise, int *err)
{
    if (!expect(c, GEN__IDENT_REQ_MT, CVD_IDENT_REQ_BODY, err)) return 0;
    if (c->reply_header.version < CVD_IDENT_REQ_VERSION) {
        int e = 0;
        cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, &e);
        return fail(err, CVD_ERR_MALFORMED);
    }
    c->peer_version = static_cast<int>(kd::cvd::get32(c->reply_body + CVD_IDENT_REQ_VERSION_AT));
    c->peer_os = static_cast<int>(kd::cvd::get32(c->reply_body + CVD_IDENT_REQ_OS_AT));
    c->peer_max_body = static_cast<int>(kd::cvd::get32(c->reply_body + CVD_IDENT_REQ_BUFSIZE_AT));
    c->peer_flags = static_cast<int>(kd::cvd::get32(c->reply_body + CVD_IDENT_REQ_FLAGS_AT));
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr && s->ident_check != nullptr && !s->ident_check(c->peer_version, err)) {
        int e = 0, refused = *err;
        cvd__send_status(c, refused, nullptr, &e);
        return fail(err, refused);
    }
    c->peer_component =
        static_cast<int>(kd::cvd::get32(c->reply_body + CVD_IDENT_REQ_COMPONENT_AT));
    c->peer_pid = static_cast<int>(kd::cvd::get32(c->reply_body + CVD_IDENT_REQ_PID_AT));
    kd::cvd::get_uuid(c->reply_body + CVD_IDENT_REQ_HOST_AT, &c->peer_host);

    unsigned char body[CVD_IDENT_RES_BODY] = {};
    kd::cvd::put32(body + CVD_IDENT_RES_VERSION_AT, CVD_SOFTWARE_VERSION);
    kd::cvd::put32(body + CVD_IDENT_RES_ACCEPT_AT, 1);
    put_text(body + CVD_IDENT_RES_DESCRIPTION_AT, CVD_IDENT_RES_DESCRIPTION_LEN, mine->description);
    kd::cvd::put32(body + CVD_IDENT_RES_OS_AT, CVD_OS_CODE);
    kd::cvd::put32(body + CVD_IDENT_RES_MAX_BODY_AT, static_cast<uint32_t>(mine->max_body));
    put_text(body + CVD_IDENT_RES_DOMAIN_AT, CVD_IDENT_RES_DOMAIN_LEN, mine->domain);
    kd::cvd::put32(body + CVD_IDENT_RES_FLAGS_AT, static_cast<uint32_t>(mine->flags));
    ns_header header{CVD_MODULE_GEN,    GEN__IDENT_RES_MT,     0,
                     CVD_IDENT_RES_LEN, CVD_IDENT_RES_VERSION, {}};
    int both = c->peer_flags | mine->flags;
    int hs = 0;
    if (both & CVD_IDENT_SSL)
        hs = ZN_HS_SERVER | ZN_HS_MESSAGE_LAYER | ZN_HS_CREDENTIALS |
             (wants_certificates(c, mine) ? ZN_HS_WALLET : 0);
    if (hs != 0 && stepwise) {
        // From the answer on, the peer's bytes belong to the handshake: the
        // stream reader, which would take them as a message (also while any
        // other connection's write waits), only wakes the loop until it ends.
        if (!ev__replace(EV_SOCK_READ, c->sock, &c->rcxt, wake_only, kTlsWakeDescription, err))
            return 0;
        c->hs_tls_flags = hs;
    }
    if (!cvd__write(c, &header, body, err)) return 0;
    if (hs != 0 && !stepwise && !zn__ssl_handshake(c->xcxt.ssl, hs, err)) return 0;
    return 1;
}

// Reads SET_USER, checks a certificate peer and answers.
int serve_set_user(cvd_connection *c, bool certificates, int *err)
{
    kd::cvd::State *s = kd::cvd::state();
    if (!expect(c, GEN__SET_USER_REQ_MT, CVD_SET_USER_BODY, err)) return 0;
    const unsigned char *user = c->reply_body + CVD_SET_USER_NAME_AT;
    if (!terminated(user, CVD_SET_USER_FIELD_LEN) ||
        !terminated(c->reply_body + CVD_SET_USER_TEXT2_AT, CVD_SET_USER_FIELD_LEN)) {
        int e = 0;
        cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, &e);
        return fail(err, CVD_ERR_MALFORMED);
    }
    // A claim only: rights come from a login, never from this name.
    std::memcpy(c->user_claim, user, CVD_SET_USER_FIELD_LEN);
    // A certificate peer must be the host its certificate names.
    if (certificates && s != nullptr && s->peer_check != nullptr) {
        uu_uuid proven{};
        int why = 0;
        if (!s->peer_check(c->sock, c->xcxt.ssl, s->peer_check_flags, &proven, &why)) {
            int e = 0;
            cvd__send_status(c, CVD_ERR_UNTRUSTED_HOST, nullptr, &e);
            // The daemon learns why; the peer only that it is refused.
            return fail(err, why != 0 ? why : CVD_ERR_UNTRUSTED_HOST);
        }
        c->cert_proven = 1;
        c->cert_host = proven;
    }
    unsigned char reply[4] = {};
    ns_header rh{CVD_MODULE_GEN, GEN__SET_USER_RES_MT, 0, CVD_SET_USER_RES_LEN, 0, {}};
    return cvd__write(c, &rh, reply, err);
}

} // namespace
