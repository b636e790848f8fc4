/* The connecting side of the handshake (IDENT, the SSL decision, SET_USER)
 * and the connect to one address with its interface-list retry. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/system/users_groups.h"
#include "platform/internal/error_return.h"

namespace
{

const char kInterfaceTextTag[] = "CVcvd/possible interface list";

// Process-wide values of IDENT: the last ones a thread registered, for the
// threads that register none.
std::atomic<int> component_number{0};
std::mutex host_uuid_mutex;
bool host_uuid_known = false;
uu_uuid host_uuid_value{};

using kd::fail;

// As the host below: a thread that holds a registration names it, so a
// component registered anew is named from the next connection on.
int ident_component()
{
    int number = 0, err = 0;
    if (pr__component(&number, &err) && number != 0) component_number.store(number);
    return component_number.load();
}

// The identity is registered per thread: a thread that holds one names it
// (and keeps it for the threads that do not), so a host given another
// uuid names the new one from its next connection on.
uu_uuid ident_host()
{
    const cvu_host_id *id = nullptr;
    int err = 0;
    std::lock_guard<std::mutex> lock(host_uuid_mutex);
    if (cvu__get_host_id(&id, &err) && id != nullptr && uu__compare(&id->host, &uu__nil) != 0) {
        host_uuid_value = id->host;
        host_uuid_known = true;
    }
    return host_uuid_known ? host_uuid_value : uu__nil;
}

// Copies a NUL-terminated text field of at most limit characters; false
// when the text is longer.
bool copy_field(char *to, int limit, const unsigned char *from, int field_len)
{
    size_t len = strnlen(reinterpret_cast<const char *>(from), static_cast<size_t>(field_len));
    if (len > static_cast<size_t>(limit)) return false;
    std::memcpy(to, from, len);
    to[len] = '\0';
    return true;
}

// check_response: the reply pair, or why not.
int check_response(const cvd_connection *c, int module, int message, int *err)
{
    *err = 0;
    if (c->reply_header.module == module && c->reply_header.message == message) return 1;
    bool status =
        c->reply_header.module == CVD_MODULE_GEN && c->reply_header.message == GEN__STATUS_MT;
    return fail(err, status ? CVD_ERR_REMOTE_FAILED : CVD_ERR_BAD_RESPONSE);
}

int exchange_ident(cvd_connection *c, int own_flags, int *err)
{
    unsigned char body[CVD_IDENT_REQ_BODY] = {};
    kd::cvd::put32(body + CVD_IDENT_REQ_VERSION_AT, CVD_SOFTWARE_VERSION);
    kd::cvd::put32(body + CVD_IDENT_REQ_OS_AT, CVD_OS_CODE);
    kd::cvd::put32(body + CVD_IDENT_REQ_BUFSIZE_AT, static_cast<uint32_t>(c->reply_size));
    kd::cvd::put32(body + CVD_IDENT_REQ_COMPONENT_AT, static_cast<uint32_t>(ident_component()));
    uu_uuid host = ident_host();
    kd::cvd::put_uuid(body + CVD_IDENT_REQ_HOST_AT, &host);
    kd::cvd::put32(body + CVD_IDENT_REQ_PID_AT, static_cast<uint32_t>(pr__getpid()));
    kd::cvd::put32(body + CVD_IDENT_REQ_FLAGS_AT, static_cast<uint32_t>(own_flags));
    ns_header header = cvd__ident_template;
    if (!cvd__sar(c, &header, body, err)) {
        cvd__wt("init_server: from cvd__sar 0x%x\n", *err);
        return 0;
    }
    if (!check_response(c, CVD_MODULE_GEN, GEN__IDENT_RES_MT, err)) {
        int code = 0;
        if (*err == CVD_ERR_REMOTE_FAILED && cvd__error_response(c, &code)) *err = code;
        cvd__wt("init_server: from check_response 0x%x\n", *err);
        return 0;
    }
    return 1;
}

// Takes the peer's facts from its IDENT reply; returns its identity flags.
int take_ident_reply(cvd_connection *c, int *peer_flags, int *err)
{
    // Fields beyond what the peer sent read as zero.
    unsigned char r[CVD_IDENT_RES_BODY] = {};
    int got = static_cast<int>(c->reply_header.length) - NS_HEADER_SIZE;
    if (got > CVD_IDENT_RES_BODY) got = CVD_IDENT_RES_BODY;
    if (got > c->reply_size) got = c->reply_size;
    if (got > 0) std::memcpy(r, c->reply_body, static_cast<size_t>(got));
    int v = c->reply_header.version;

    c->peer_version = static_cast<int>(kd::cvd::get32(r + CVD_IDENT_RES_VERSION_AT));
    if (kd::cvd::get32(r + CVD_IDENT_RES_ACCEPT_AT) == 0)
        return fail(err, CVD_ERR_PROTOCOL_MISMATCH);
    c->peer_os = static_cast<int>(kd::cvd::get32(r + CVD_IDENT_RES_OS_AT));
    int announced = static_cast<int>(kd::cvd::get32(r + CVD_IDENT_RES_MAX_BODY_AT));
    if (v <= 0)
        c->peer_max_body = CVD_MIN_RECEIVE_LEN;
    else if (v >= 3)
        c->peer_max_body = announced;
    else if (announced >= CVD_MIN_RECEIVE_LEN && announced <= CVD_MAX_RECEIVE_LEN)
        c->peer_max_body = announced;
    else
        c->peer_max_body = CVD_MIN_RECEIVE_LEN;
    if (v >= 2 && !copy_field(c->peer_domain, sizeof c->peer_domain - 1,
                              r + CVD_IDENT_RES_DOMAIN_AT, CVD_IDENT_RES_DOMAIN_LEN)) {
        cvd__wt("init_server: truncation processing ident response message\n");
        return fail(err, CVD_ERR_PROTOCOL_MISMATCH);
    }
    if (c->reply_header.length <= CVD_OLD_PEER_LEN) c->old_peer = 1;
    cvd__wt("init_server: pre_25 set to %d (rhdr.len = %d, tlen = %d)\n", c->old_peer,
            static_cast<int>(c->reply_header.length), CVD_OLD_PEER_LEN);
    if (!copy_field(c->description, sizeof c->description - 1, r + CVD_IDENT_RES_DESCRIPTION_AT,
                    CVD_IDENT_RES_DESCRIPTION_LEN)) {
        cvd__wt("init_server: truncation processing ident response message\n");
        return fail(err, CVD_ERR_PROTOCOL_MISMATCH);
    }
    *peer_flags = v >= 5 ? static_cast<int>(kd::cvd::get32(r + CVD_IDENT_RES_FLAGS_AT)) : 0;
    return 1;
}

int exchange_set_user(cvd_connection *c, int *err)
{
    unsigned char body[CVD_SET_USER_BODY] = {};
    kd::cvd::State *s = kd::cvd::state();
    char name[32] = "";
    if (s != nullptr && s->op_group) {
        std::strcpy(name, "root");
    } else {
        int e = 0;
        if (!ug__effective_user(name, sizeof name, &e)) name[0] = '\0';
    }
    if (std::strlen(name) >= CVD_SET_USER_FIELD_LEN) {
        cvd__wt("init_server: truncation preparing set user request message\n");
        return fail(err, CVD_ERR_PROTOCOL_MISMATCH);
    }
    std::memcpy(body + CVD_SET_USER_NAME_AT, name, std::strlen(name));
    ns_header header = cvd__set_user_template;
    if (!cvd__sar(c, &header, body, err)) {
        cvd__wt("init_server: from cvd__sar(2) 0x%x\n", *err);
        return 0;
    }
    if (!check_response(c, CVD_MODULE_GEN, GEN__SET_USER_RES_MT, err)) {
        int code = 0;
        if (*err == CVD_ERR_REMOTE_FAILED && cvd__error_response(c, &code) &&
            code == CVD_ERR_UNTRUSTED_HOST)
            *err = code;
        cvd__wt("init_server: from check_response(2) 0x%x\n", *err);
        return 0;
    }
    return 1;
}

// Whether err says the peer closed the connection.
bool closed_by_peer(int err)
{
    return (err & ~ER_SYSTEM_BASE) == NS_SOCK_RESET || err == ZN_ERR_CLOSED_ON_ERROR ||
           err == ZN_ERR_CLOSED_BY_PEER || err == ZN_ERR_READ_EOF || err == ZN_ERR_WRITE_EOF;
}

} // namespace

int kd::cvd::init_server(cvd_connection *c, int flags, int *err)
{
    *err = 0;
    int own = cvd__get_ident_flags() | ((flags & CVD_CONNECT_SSL) ? CVD_IDENT_SSL : 0);
    if (!exchange_ident(c, own, err)) return 0;
    int peer = 0;
    if (!take_ident_reply(c, &peer, err)) return 0;
    bool with_certificate = false;
    if ((own | peer) & CVD_IDENT_SSL) {
        bool anonymous = !(flags & CVD_CONNECT_SSL) &&
                         (((peer & CVD_IDENT_ANON_SSL) && (flags & CVD_CONNECT_ACCEPT_ANON)) ||
                          (own & CVD_IDENT_ANON_SSL));
        int hs = anonymous ? ZN_HS_MESSAGE_LAYER : ZN_HS_MESSAGE_LAYER | ZN_HS_WALLET;
        with_certificate = !anonymous;
        cvd__wt("init_server: negotiating SSL connection; SSL flags: %x\n", hs);
        // The connection carries the user's name and, later, logins.
        if (!zn__ssl_handshake(c->xcxt.ssl, hs | ZN_HS_CREDENTIALS, err)) {
            cvd__wt("init_server: failure to negotiate SSL connection %s\n", er__get_error(*err));
            if (with_certificate && closed_by_peer(*err)) *err = ZN_ERR_CERT_INVALID;
            return 0;
        }
    }
    if (exchange_set_user(c, err)) return 1;
    // A daemon that refuses this host's certificate (a revoked one, say)
    // ends the connection once it has seen it, which in TLS 1.3 is after
    // this side finished: the close comes as the answer to SET_USER. The
    // daemon runs (it answered IDENT); what it refused is the certificate,
    // and a caller must not take the close for a daemon that is gone.
    if (with_certificate && closed_by_peer(*err)) *err = ZN_ERR_CERT_INVALID;
    return 0;
}

namespace
{

// The interface-list text a peer sent in place of an IDENT reply, or empty.
std::string interface_text(const cvd_connection *c)
{
    int got = c->rcxt.received;
    if (got <= 0) return "";
    auto *text = static_cast<char *>(mm__malloc(kInterfaceTextTag, got + 1));
    if (text == nullptr) return "";
    int head = got < NS_HEADER_SIZE ? got : NS_HEADER_SIZE;
    std::memcpy(text, &c->reply_header, static_cast<size_t>(head));
    if (got > head) std::memcpy(text + head, c->reply_body, static_cast<size_t>(got - head));
    std::string result;
    if (text[got - 1] == '\n') result.assign(text, static_cast<size_t>(got - 1));
    mm__free(kInterfaceTextTag, text);
    return result;
}

// The port the interface list gives for target; 0 when none.
int port_from_interfaces(const std::string &text, const ndaddr *target)
{
    nd_iface_list *list = nullptr;
    int err = 0, port = 0;
    if (!nd__decode_iface_list(text.c_str(), &list, &err)) return 0;
    for (int i = 0; i < list->count; ++i)
        if (nd__addr_eq(&list->entries[i].address, target, nullptr, ND_EQ_ADDRESS) &&
            nd__get_port_number(&list->entries[i].address, &port, &err))
            break;
        else
            port = 0;
    nd__free_iface_list(&list);
    return port;
}

// As long as the connect itself may take: something that takes the
// connection and never answers the identification is no peer of ours, and
// a caller must not wait on it for good.
constexpr int kHandshakeDeadlineMs = 30000;

// The deadline of one handshake. Its timer may fire inside any wait of the
// shared event loop, a callback's nested wait for another connection among
// them: failing that wait would end someone else's exchange and leave this
// one unbounded. So the timer only cuts this connection's socket, which
// ends the handshake's own wait wherever it stands, and marks it overdue.
struct HandshakeDeadline {
    cvd_connection *c;
    bool overdue;
};

void handshake_overdue(int, int, void *handle, int *err)
{
    auto *d = static_cast<HandshakeDeadline *>(handle);
    d->overdue = true;
    if (d->c->sock >= 0) shutdown(d->c->sock, SHUT_RDWR);
    *err = 0;
}

// The handshake of c, ended by its deadline; the peer's address named to
// the connection-error callback when it passes.
int bounded_init_server(cvd_connection *c, const ndaddr *addr, int flags, int *err)
{
    int e = 0;
    HandshakeDeadline deadline{c, false};
    const bool bounded = ev__add(EV_REL_TIME, kHandshakeDeadlineMs, &deadline, handshake_overdue,
                                 "handshake deadline", &e) != 0;
    int ok = kd::cvd::init_server(c, flags, err);
    if (bounded) ev__delete(EV_REL_TIME, kHandshakeDeadlineMs, &deadline, &e);
    if (deadline.overdue) {
        ok = 0;
        *err = ER_SYSTEM_BASE + ETIMEDOUT;
    }
    kd::cvd::State *s = kd::cvd::state();
    if (!ok && *err == ER_SYSTEM_BASE + ETIMEDOUT && s != nullptr && s->conn_error != nullptr) {
        char where[64], line[200];
        nd__addr_text(addr, ND_TEXT_PORT, where, sizeof where);
        where[54] = '\0';
        std::snprintf(line, sizeof line, "no answer from %s within %d seconds\n", where,
                      kHandshakeDeadlineMs / 1000);
        s->conn_error(line);
    }
    return ok;
}

} // namespace

int kd::cvd::connect_int(const ndaddr *addr, int flags, int reply_size, int retry,
                         cvd_connection **out, ns_header **reply_header, unsigned char **reply_body,
                         int *err)
{
    *err = 0;
    *out = nullptr;
    int port = 0;
    if (!nd__get_port_number(addr, &port, err)) {
        cvd__wt("connect_int: from nd__get_port_number 0x%x\n", *err);
        return 0;
    }
    int sock = -1;
    if (!ns__connect(addr, 30000, &sock, err)) {
        cvd__wt("connect_int: from ns__connect 0x%x\n", *err);
        State *s = state();
        if (s != nullptr && s->conn_error != nullptr) {
            char where[64], line[310];
            nd__addr_text(addr, ND_TEXT_PORT, where, sizeof where);
            where[54] = '\0';
            std::snprintf(line, sizeof line, "cannot connect to %s - %s\n", where,
                          er__get_error(*err));
            s->conn_error(line);
        }
        return 0;
    }
    cvd__wt("connect_int: success\n");
    cvd_connection *c = nullptr;
    if (!attach(sock, reply_size, false, &c, err)) return 0;
    c->target = *addr;
    if (bounded_init_server(c, addr, flags, err)) {
        *out = c;
        if (reply_header != nullptr) *reply_header = &c->reply_header;
        if (reply_body != nullptr) *reply_body = c->reply_body;
        return 1;
    }
    cvd__wt("connect_int: from init_server 0x%x\n", *err);
    int failure = *err;
    std::string text = failure == NS_ERR_NOT_FRAMED && retry == 1 ? interface_text(c) : "";
    int e = 0;
    cvd__disconnect(c, &e);
    *err = failure;
    if (text.empty()) return 0;
    ndaddr target = *addr;
    int listed = port_from_interfaces(text, &target);
    if (listed != 0) {
        nd__set_port_number(&target, listed, &e);
        char where[128];
        nd__addr_text(&target, ND_TEXT_PORT, where, sizeof where);
        where[117] = '\0';
        cvd__wt("connect_int: recursing using %s\n", where);
    }
    return connect_int(&target, flags, reply_size, 0, out, reply_header, reply_body, err);
}
