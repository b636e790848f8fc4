/* The service daemon's side of the CVD requests: its port registry, the
 * local twins of the client requests and the dispatch that reads a request
 * off a connection, runs its twin and answers. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cstring>
#include <ctime>
#include <string>

#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "platform/internal/error_return.h"

namespace
{

using kd::fail;

// Components the service daemon starts or verifies on request.
bool startable(int component)
{
    // Consulted for requests with the start or verify flag; a plain port lookup accepts other
    // components too.
    return component == 15 || component == 22 || component == 20 || component == 23 ||
           component == 51 || component == 88;
}

// Whether anything still accepts connections on the port of this host, on
// either loopback address.
bool answers(int port)
{
    // IPv6 is tried first and skipped where the host lacks it. One successful connect is enough,
    // and it is closed at once without sending anything.
    for (int family : {ND_FAMILY_INET6, ND_FAMILY_INET}) {
        if (family == ND_FAMILY_INET6 && !nd__supports_ipv6()) continue;
        ndaddr a{};
        nd__init_loopback(&a, family);
        int err = 0, sock = -1;
        if (nd__set_port_number(&a, port, &err) && ns__connect(&a, 5000, &sock, &err)) {
            ns__close(sock, &err);
            return true;
        }
    }
    return false;
}

// Component and qualifier together are the key. A null qualifier equals an empty one, both here
// and when an entry is registered, so the two spellings cannot produce separate entries.
kd::cvd::LocalDaemonPort *find(kd::cvd::State &s, int component, const char *qualifier)
{
    const char *qual = qualifier != nullptr ? qualifier : "";
    for (kd::cvd::LocalDaemonPort &p : s.registry)
        if (p.component == component && p.qualifier == qual) return &p;
    return nullptr;
}

// Answers with a body of a single 32-bit word, used for the time, the daemon state, the list
// length and the process id of a started program.
int reply_word(cvd_connection *c, int message, uint32_t word, int *err)
{
    unsigned char body[4];
    kd::cvd::put32(body, word);
    ns_header h{CVD_MODULE_CVD, static_cast<uint8_t>(message), 0, CVD_WORD_RES_LEN, 0, {}};
    return cvd__write(c, &h, body, err);
}

int body_length(const cvd_connection *c)
{
    // Negative when the header claims less than its own size, so the minimum-length tests of the
    // handlers reject that case as well.
    return static_cast<int>(cvd__reply_header(c)->length) - NS_HEADER_SIZE;
}

// READ_TLIST: the next piece of the list, at most the client's limit.
int serve_read_tlist(cvd_connection *c, cvd_local_daemon *d, int *err)
{
    // The client's limit is the word at bytes 8 to 11, so 12 bytes must be there before it is
    // read.
    if (body_length(c) < 12) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    int limit = static_cast<int>(kd::cvd::get32(cvd__reply_body(c) + 8));
    if (limit > CVD_TLIST_PIECE_MAX) limit = CVD_TLIST_PIECE_MAX;
    // A limit with the top bit set turns negative in the cast and is refused here together with
    // zero.
    if (d->tlist == nullptr || limit <= 0)
        return cvd__send_status(c, CVD_ERR_INVALID_HANDLE, nullptr, err);
    // The whole list is joined again for each piece, every entry followed by a NUL, and tlist_sent
    // marks how far the client has got. "ab" and "c" make 5 bytes: with a limit of 3 the first
    // reply carries "ab" and its NUL, the second "c" and its NUL. The list must not change between
    // the pieces.
    std::string all;
    for (int i = 0; i < d->tlist->count; ++i) {
        if (d->tlist->entries[i] != nullptr) all += d->tlist->entries[i];
        all += '\0';
    }
    int left = static_cast<int>(all.size()) - d->tlist_sent;
    int n = left < limit ? left : limit;
    if (n < 0) n = 0;
    unsigned char body[4 + CVD_TLIST_PIECE_MAX];
    kd::cvd::put32(body, static_cast<uint32_t>(n));
    std::memcpy(body + 4, all.data() + d->tlist_sent, static_cast<size_t>(n));
    d->tlist_sent += n;
    // After the last piece the list is freed and the position reset; the next READ_TLIST then gets
    // CVD_ERR_INVALID_HANDLE.
    if (d->tlist_sent >= static_cast<int>(all.size())) {
        tx__free_text_list(&d->tlist);
        d->tlist_sent = 0;
    }
    ns_header h{CVD_MODULE_CVD,
                CVD__READ_TLIST_RES_MT,
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + 4 + n),
                0,
                {}};
    return cvd__write(c, &h, body, err);
}

// INV: start the component with its output on call-backs to the caller.
int serve_inv(cvd_connection *c, cvd_local_daemon *d, int *err)
{
    const unsigned char *b = cvd__reply_body(c);
    int len = body_length(c);
    // The length tests stand first, so that the searches for a NUL stay inside the received body.
    // Host and command are used as C strings later on and need their terminator within their own
    // fields.
    if (len <= CVD_INV_CMD_AT || len > c->reply_size ||
        std::memchr(b + CVD_INV_HOST_AT, '\0', CVD_INV_HOST_LEN) == nullptr ||
        std::memchr(b + CVD_INV_CMD_AT, '\0', static_cast<size_t>(len - CVD_INV_CMD_AT)) == nullptr)
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    // Starting a program is the most a peer can ask: without a trust check
    // of the daemon's own, nobody is trusted with it.
    if (d->trusted == nullptr || !d->trusted(c))
        return cvd__send_status(c, CVD_ERR_UNTRUSTED_HOST, nullptr, err);
    uu_uuid user{};
    kd::cvd::get_uuid(b + CVD_INV_USER_AT, &user);
    cvd_credentials credentials{};
    cvd_credentials *use = nullptr;
    int code = 0;
    // A nil user means the caller sent no identity: the start then gets null credentials. Any
    // other user needs the daemon's credentials_of, and without it the request is refused.
    if (uu__compare(&user, &uu__nil) != 0) {
        if (d->credentials_of == nullptr)
            return cvd__send_status(c, CVD_ERR_NO_REMOTE_USER, nullptr, err);
        if (!d->credentials_of(&user, &credentials, &code))
            return cvd__send_status(c, code, nullptr, err);
        use = &credentials;
    }
    ndaddr back{};
    // Call-backs go to the address this connection came from, with just the port taken from the
    // request. The host name in the body plays no part in choosing the target.
    if (!ns__get_peer_address(c->sock, &back, &code) ||
        !nd__set_port_number(&back, static_cast<int>(kd::cvd::get32(b + CVD_INV_PORT_AT)), &code))
        return cvd__send_status(c, code, nullptr, err);
    int pid = 0;
    const char *command = reinterpret_cast<const char *>(b + CVD_INV_CMD_AT);
    int ok = cvd__local_inv_component(b[CVD_INV_COMPONENT_AT], command, &back, use,
                                      b[CVD_INV_COUNT_AT], b[CVD_INV_DEBUG_AT], &pid, &code);
    std::memset(&credentials, 0, sizeof credentials);
    if (!ok) return cvd__send_status(c, code, nullptr, err);
    d->last_pid = pid;
    return reply_word(c, CVD__INV_RES_MT, static_cast<uint32_t>(pid), err);
}

} // namespace

// Adds, updates or removes one registry entry. Port 0 means removal, which also succeeds when
// there is no such entry. Registering a known component and qualifier again overwrites port and
// pid in place, so there is at most one entry per pair.
int cvd__local_register_daemon(int component, const char *qualifier, int port, int pid, int *err)
{
    *err = 0;
    if (component < CVD_COMPONENT_MIN || component > CVD_COMPONENT_MAX)
        return fail(err, CVD_ERR_BAD_COMPONENT);
    if (qualifier != nullptr && std::strlen(qualifier) > CVD_QUALIFIER_MAX)
        return fail(err, CVD_ERR_QUALIFIER_TOO_LONG);
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    kd::cvd::LocalDaemonPort *p = find(*s, component, qualifier);
    if (port == 0) {
        if (p != nullptr)
            s->registry.remove_if([p](const kd::cvd::LocalDaemonPort &q) { return &q == p; });
        return 1;
    }
    if (p == nullptr) {
        s->registry.emplace_front();
        p = &s->registry.front();
        p->component = component;
        p->qualifier = qualifier != nullptr ? qualifier : "";
    }
    p->port = port;
    p->pid = pid;
    return 1;
}

// Success with *port 0 means that nothing is registered; callers must look at the port as well as
// the return value.
int cvd__local_inq_port(const cvd_local_daemon *daemon, int component, const char *qualifier,
                        int flags, int *port, int *started, int *err)
{
    *err = 0;
    *port = 0;
    *started = 0;
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    if (flags & (CVD_INQ_START | CVD_INQ_VERIFY)) {
        if (!startable(component)) return fail(err, CVD_ERR_BAD_COMPONENT);
        if ((component == 15 || component == 22) && !daemon->is_admin_server)
            return fail(err, CVD_ERR_NOT_ADMIN_SERVER);
    }
    kd::cvd::LocalDaemonPort *p = find(*s, component, qualifier);
    // An entry whose port no longer accepts connections is removed from the registry, so later
    // plain lookups do not hand it out either. Without the verify flag the registered port is
    // returned untested.
    if (p != nullptr && (flags & CVD_INQ_VERIFY) && !answers(p->port)) {
        int e = 0;
        cvd__local_register_daemon(component, qualifier, 0, 0, &e);
        p = nullptr;
    }
    if (p != nullptr) *port = p->port;
    return 1;
}

int cvd__local_ping_pid(int pid, int *err)
{
    *err = 0;
    int e = 0;
    // An error while checking counts as not alive, so the caller sees CVD_ERR_NO_SUCH_PROCESS for
    // both.
    if (pr__alive(pid, &e) && e == 0) return 1;
    return fail(err, CVD_ERR_NO_SUCH_PROCESS);
}

int cvd__local_set_server_flags(const cvd_local_daemon *daemon, int trusted, uint32_t flags,
                                int *action, int *err)
{
    *err = 0;
    *action = 0;
    // An untrusted peer may ask for a reread and nothing else; one further bit refuses the whole
    // request, the reread included.
    if (!trusted && (flags & ~static_cast<uint32_t>(CVD_SF_REREAD)) != 0)
        return fail(err, CVD_ERR_WRONG_MESSAGE);
    // Sets the precedence, as one call yields one action. With CVD_SF_EXIT_NOW and CVD_SF_REREAD
    // both given, *action becomes CVD_SF_EXIT_NOW and the reread is not reported.
    const uint32_t order[] = {CVD_SF_STARTUP,  CVD_SF_EXIT_NOW,  CVD_SF_ZAN_START,
                              CVD_SF_ZAN_STOP, CVD_SF_EXIT_IDLE, CVD_SF_REREAD};
    for (uint32_t bit : order)
        if (flags & bit) {
            // Leaving when idle is refused while other clients are connected, and bits later in
            // the order are then not considered.
            if (bit == CVD_SF_EXIT_IDLE && daemon->other_clients > 0)
                return fail(err, CVD_ERR_TOO_MANY_ATTEMPTS);
            *action = static_cast<int>(bit);
            return 1;
        }
    return 1;
}

int cvd__local_get_daemon_state(const cvd_local_daemon *daemon)
{
    if (daemon->log_level >= 2) return CVD_DSTATE_MOST_DETAILED;
    return daemon->log_level == 1 ? CVD_DSTATE_DETAILED : 0;
}

// Handles the request already held in the connection and sends one reply. Two errors are kept
// apart: code is the outcome of the request and travels to the client as a status, while *err and
// the return value tell whether the reply itself could be sent. A refused request can therefore
// still return 1.
int cvd__local_dispatch(cvd_connection *c, cvd_local_daemon *d, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    int len = body_length(c);
    if (h->module != CVD_MODULE_CVD)
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    int code = 0;
    switch (h->message) {
    case CVD__INQ_PORT_REQ_MT: {
        // The qualifier is passed on as a C string, so its terminator must lie within the fixed
        // field.
        if (len < CVD_INQ_PORT_REQ_LEN - NS_HEADER_SIZE ||
            std::memchr(b + CVD_INQ_PORT_QUALIFIER_AT, '\0', CVD_INQ_PORT_QUALIFIER_LEN) == nullptr)
            return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        int flags = (b[CVD_INQ_PORT_START_AT] ? CVD_INQ_START : 0) |
                    (b[CVD_INQ_PORT_VERIFY_AT] ? CVD_INQ_VERIFY : 0);
        int port = 0, started = 0;
        if (!cvd__local_inq_port(d, b[CVD_INQ_PORT_COMPONENT_AT],
                                 reinterpret_cast<const char *>(b + CVD_INQ_PORT_QUALIFIER_AT),
                                 flags, &port, &started, &code))
            return cvd__send_status(c, code, nullptr, err);
        // Zeroed first, so the bytes that neither the port nor the started flag covers go out as
        // 0.
        unsigned char body[8] = {};
        kd::cvd::put32(body + CVD_INQ_PORT_RES_PORT_AT, static_cast<uint32_t>(port));
        body[CVD_INQ_PORT_RES_STARTED_AT] = static_cast<unsigned char>(started);
        ns_header r{CVD_MODULE_CVD, CVD__INQ_PORT_RES_MT, 0, CVD_INQ_PORT_RES_LEN, 0, {}};
        return cvd__write(c, &r, body, err);
    }
    case CVD__INQ_PID_REQ_MT:
        if (len < 4) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        // The return value is not needed: code stays 0 for a live process, and a status of 0 tells
        // the client so.
        cvd__local_ping_pid(static_cast<int>(kd::cvd::get32(b)), &code);
        return cvd__send_status(c, code, nullptr, err);
    case CVD__TIME_REQ_MT:
        return reply_word(c, CVD__TIME_RES_MT, static_cast<uint32_t>(std::time(nullptr)), err);
    case CVD__SET_FLAGS_REQ_MT: {
        if (len < 4) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        int trusted = d->trusted == nullptr || d->trusted(c);
        cvd__local_set_server_flags(d, trusted, kd::cvd::get32(b), &d->last_flag, &code);
        return cvd__send_status(c, code, nullptr, err);
    }
    case CVD__GET_DSTATE_REQ_MT:
        return reply_word(c, CVD__GET_DSTATE_RES_MT,
                          static_cast<uint32_t>(cvd__local_get_daemon_state(d)), err);
    case CVD__CTL_DBMODE_REQ_MT:
        if (len < 4) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        std::memcpy(d->dbmode, b, sizeof d->dbmode);
        // Other values of the first byte are stored in dbmode but leave the log level as it was.
        if (b[0] == CVD_DBMODE_DEBUG_ON) d->log_level = 2;
        if (b[0] == CVD_DBMODE_DEBUG_OFF) d->log_level = 0;
        return cvd__send_status(c, 0, nullptr, err);
    case CVD__TLIST_LEN_REQ_MT:
        return reply_word(
            c, CVD__TLIST_LEN_RES_MT,
            static_cast<uint32_t>(d->tlist != nullptr ? tx__bytes_in_text_list(d->tlist) : 0), err);
    case CVD__READ_TLIST_REQ_MT:
        return serve_read_tlist(c, d, err);
    case CVD__INV_REQ_MT:
        return serve_inv(c, d, err);
    case CVD__NOTIFY_PROC_REQ_MT:
    case CVD__POLICY_CHANGE_NOTIFY_REQ_MT:
    case CVD__UPDATE_CHANGED_CLASS_REQ_MT:
        return cvd__send_status(c, 0, nullptr, err);
    default:
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
}
