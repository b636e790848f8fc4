// The dispatch by module and state, identification (IDENT with its SSL
// handshake and trust check, SET_USER), the test messages, CTL_DBMODE and
// the common replies.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/errors/portable_errors.h"
#include "programs/daemon/internal/daemon_connections_internal.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace
{

// The source test message carries two 32-bit counts, the number of records and the data bytes of
// each, hence 4 + 4 bytes.
constexpr int kSourceBody = 8;
// Highest operating-system error number dmn__send_status converts, whether it comes bare (1 to
// 199) or already added to ER_SYSTEM_BASE.
constexpr int kSysErrorMax = 199;

const dmn_levels &levels()
{
    return frame().rec.levels;
}

// Reads a 32-bit number in network order. It goes through memcpy because a field in a message body
// need not be aligned. No length is checked here: callers compare the message length first.
uint32_t get_be32(const unsigned char *at)
{
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return ntohl(v);
}

// The reference points at the connection's own header, not at a copy, and is taken without a null
// test, so a request must be present.
const ns_header &header(const dmn_conn *ctx)
{
    return *cvd__reply_header(ctx->conn);
}

// The header's length field counts the header too. A body of 8 bytes therefore arrives with length
// NS_HEADER_SIZE + 8, and a length below NS_HEADER_SIZE would give a negative result.
int body_length(const dmn_conn *ctx)
{
    return static_cast<int>(header(ctx).length) - NS_HEADER_SIZE;
}

// Name of a message for the log. A pair without a name is written as two hexadecimal numbers, so
// module 23, message 1 would read "17.1".
std::string message_name(int module, int message)
{
    const char *name = qtl__msg_name(module, message);
    if (name != nullptr) return name;
    char text[16];
    std::snprintf(text, sizeof text, "%X.%X", module, message);
    return text;
}

// Tells whether a fixed-width text field has its end mark within len bytes. Only then can a copy
// of the whole field be used as a C string.
bool terminated(const unsigned char *field, int len)
{
    return std::memchr(field, '\0', static_cast<size_t>(len)) != nullptr;
}

// Sets the name used for this client in log lines. It can run twice for one connection: at IDENT,
// perhaps with only the uuid to show, and again in tls_settled once the object store is set up.
void make_host_name(dmn_conn *ctx)
{
    if (uu__compare(&ctx->host, &uu__nil) == 0) {
        ctx->host_name = "<unknown -- client needs rebuild>";
        return;
    }
    // With the object store set up the host object names the client;
    // without it the uuid is all there is.
    if (frame().objects) {
        char name[QOB_TEXT_NAME_SIZE];
        ctx->host_name = qob__text_name(QOB_TYPE_HOST, &ctx->host, name);
        return;
    }
    char text[UU_STRING_SIZE];
    uu__to_string(&ctx->host, text);
    ctx->host_name = text;
}

// The object store set up through the administrative server's service
// daemon, as far as judging a peer needs (the in-service checks are the
// daemon's own business).
bool objects_for_peers()
{
    auto &f = frame();
    if (f.objects) return true;
    int err = 0;
    // Finding the objects already initialized counts as success. After a real failure f.objects
    // stays false, so the next peer that needs the objects causes another attempt.
    if (!qtl__init_objects(QTL_INIT_KEEP_IDENTITY | QTL_INIT_NO_SERVICE_CHECK | QTL_INIT_QUIET,
                           &err) &&
        err != QTL_ERR_OBJECTS_INITIALIZED) {
        dmn__log(0, levels().warn, err, "can't set up host objects to judge peers");
        return false;
    }
    f.objects = true;
    return true;
}

// The one place that marks a peer as identified. serve_ident comes here directly when no SSL
// session is involved, tls_settled after its checks. Clearing tls_running in the same step keeps
// the two flags from both being set.
void identified(dmn_conn *ctx)
{
    ctx->identified = true;
    ctx->tls_running = false;
}

// The SSL handshake of an IDENT ended: a certificate session must pass the
// trust checks and prove the host the IDENT named before the peer counts as
// identified.
void tls_settled(dmn_conn *ctx, int own_flags)
{
    const char *comp = kd::dmn::component_text(ctx->component);
    const zn_cxt *ssl = cvd__ssl_context(ctx->conn);
    dmn__log(0, levels().debug2, 0, "negotiated cipher suite %s on fd %d", "TLS", ctx->sock);
    // The anonymous flag counts when either side set it, so the client's flags and the daemon's
    // own are joined before the test.
    int both = ctx->client_flags | own_flags;
    if (both & CVD_IDENT_ANON_SSL) {
        // An anonymous session proves no host: nothing to judge.
        identified(ctx);
        return;
    }
    uu_uuid proven{};
    int err = 0;
    // First attempt, with whatever objects the daemon has now. Only the error
    // QOB_ERR_NOT_REGISTERED leads to the second attempt below; any other refusal stands.
    bool trusted = qtl__trust_peer(ctx->sock, ssl, 0, &proven, &err) != 0;
    // A daemon that starts with its identity alone sets its objects up when
    // first needed: a peer other than this host is judged by its host
    // object. Only then, so a peer of this host that the service daemon
    // waits on is never made to wait for the set-up in turn.
    if (!trusted && err == QOB_ERR_NOT_REGISTERED && objects_for_peers()) {
        // The name is made again because the object store can now supply the host's own name,
        // which the warnings below then show in place of a bare uuid.
        make_host_name(ctx);
        trusted = qtl__trust_peer(ctx->sock, ssl, 0, &proven, &err) != 0;
    }
    // err belongs to the last attempt made. The peer gets no status reply on this path; the
    // connection is just closed and the reason goes to the log.
    if (!trusted) {
        dmn__log(0, levels().warn, err, "host %s failed trust checks, component %s on fd %d",
                 ctx->host_name.c_str(), comp, ctx->sock);
        kd::dmn::close_conn(ctx, "dmn__ident");
        return;
    }
    // Recorded before the comparison, so these fields hold what the certificate proved even when
    // the IDENT named another host.
    ctx->proven = true;
    ctx->proven_host = proven;
    // The host in the IDENT is only the peer's claim. Without this comparison a peer with a valid
    // certificate for one host could be identified as another.
    if (uu__compare(&proven, &ctx->host) != 0) {
        dmn__log(0, levels().warn, 0,
                 "host %s UUID mis-match between ident and certificate, component %s on fd %d",
                 ctx->host_name.c_str(), comp, ctx->sock);
        kd::dmn::close_conn(ctx, "dmn__ident");
        return;
    }
    identified(ctx);
}

// Serves IDENT in a fixed order: refuse a repeat, check the size, store the peer's fields, check
// its version, then let cvd__serve_ident_step answer and start any SSL handshake. When that step
// does not finish at once, tls_running is set and tls_step carries on from there.
void serve_ident(dmn_conn *ctx)
{
    auto &f = frame();
    const ns_header &h = header(ctx);
    if (ctx->identified) {
        // One identification per connection: its SSL session is settled.
        dmn__unsupported_msg(ctx);
        return;
    }
    // Must come before the fields are read, since they are taken at fixed offsets without further
    // checks.
    if (static_cast<int>(h.length) < CVD_IDENT_REQ_LEN || h.version < CVD_IDENT_REQ_VERSION) {
        dmn__malformed_msg(ctx);
        return;
    }
    const unsigned char *b = cvd__reply_body(ctx->conn);
    ctx->client_version = static_cast<int>(get_be32(b + CVD_IDENT_REQ_VERSION_AT));
    ctx->client_capability = static_cast<int>(get_be32(b + CVD_IDENT_REQ_OS_AT));
    ctx->client_max = static_cast<int>(get_be32(b + CVD_IDENT_REQ_BUFSIZE_AT));
    ctx->component = static_cast<int>(get_be32(b + CVD_IDENT_REQ_COMPONENT_AT));
    uu_uuid wire{};
    std::memcpy(&wire, b + CVD_IDENT_REQ_HOST_AT, sizeof wire);
    // The uuid is copied to an aligned local first and then converted from network order into the
    // context.
    uu__from_network(&ctx->host, &wire);
    ctx->pid = static_cast<int>(get_be32(b + CVD_IDENT_REQ_PID_AT));
    ctx->client_flags = static_cast<int>(get_be32(b + CVD_IDENT_REQ_FLAGS_AT));
    // Needed this early because the version messages below already print the host name.
    make_host_name(ctx);
    const char *comp = kd::dmn::component_text(ctx->component);
    int err = 0;
    // On refusal err does two jobs: it selects "new" or "old" for the log line and is the status
    // code sent to the client. The connection is not closed here, and the peer stays unidentified.
    if (!qtl__check_ver_compat(ctx->client_version, &err)) {
        dmn__log(0, levels().error, 0,
                 "Received request from %s unsupported client version %d for component %s from "
                 "host %s",
                 err == QTL_ERR_CLIENT_TOO_NEW ? "new" : "old", ctx->client_version, comp,
                 ctx->host_name.c_str());
        dmn__send_status(ctx, err, nullptr);
        return;
    }
    dmn__log(0, levels().debug2, 0,
             "Received request from supported client version %d for component %s from host %s",
             ctx->client_version, comp, ctx->host_name.c_str());
    const char *domain = f.domain_name.c_str();
    // Both texts need room for their end mark in the reply, so a length equal to the field size is
    // already too long: a field of N bytes takes at most N - 1 characters.
    if (std::strlen(f.rec.title) >= CVD_IDENT_RES_DESCRIPTION_LEN ||
        std::strlen(domain) >= CVD_IDENT_RES_DOMAIN_LEN) {
        dmn__truncated_msg(ctx);
        return;
    }
    // mine.flags is kept and used again after the step, so the session is judged by the same flags
    // that were offered to the peer.
    cvd_server_ident mine{f.rec.title, f.rec.max_length, domain, cvd__get_ident_flags()};
    int done = 0;
    ctx->read_started = true; // the step starts the next read itself
    if (!cvd__serve_ident_step(ctx->conn, &mine, DMN_HANDSHAKE_DEADLINE_MS, &done, &err)) {
        dmn__log(0, levels().debug1, err,
                 "failure to negotiate SSL connection with component %s on fd %d", comp, ctx->sock);
        kd::dmn::close_conn(ctx, "dmn__ident");
        return;
    }
    // A peer quick enough on loopback finishes the SSL handshake within
    // this first step: its certificate is judged all the same.
    if (done && ((ctx->client_flags | mine.flags) & CVD_IDENT_SSL))
        tls_settled(ctx, mine.flags);
    else if (done)
        identified(ctx);
    else
        ctx->tls_running = true;
}

// Stores the user and group the client reports for itself. It needs an identified peer, and
// nothing is stored until the whole message has passed its checks, so a malformed one leaves
// earlier values alone.
void serve_set_user(dmn_conn *ctx)
{
    if (!ctx->identified) {
        dmn__unsupported_msg(ctx);
        return;
    }
    const ns_header &h = header(ctx);
    const unsigned char *b = cvd__reply_body(ctx->conn);
    // The length test stands first so that the searches for the end marks run only when the fields
    // have arrived.
    if (static_cast<int>(h.length) < CVD_SET_USER_REQ_LEN ||
        !terminated(b + CVD_SET_USER_NAME_AT, CVD_SET_USER_FIELD_LEN) ||
        !terminated(b + CVD_SET_USER_TEXT2_AT, CVD_SET_USER_FIELD_LEN)) {
        dmn__malformed_msg(ctx);
        return;
    }
    ctx->uid = static_cast<int>(get_be32(b));
    ctx->gid = static_cast<int>(get_be32(b + 4));
    // The full field is copied, end mark included, which the checks above have shown to be there.
    std::memcpy(ctx->user, b + CVD_SET_USER_NAME_AT, CVD_SET_USER_FIELD_LEN);
    std::memcpy(ctx->group, b + CVD_SET_USER_TEXT2_AT, CVD_SET_USER_FIELD_LEN);
    ctx->user_set = true;
    unsigned char reply[4] = {};
    ns_header rh{CVD_MODULE_GEN, GEN__SET_USER_RES_MT, 0, CVD_SET_USER_RES_LEN, 0, {}};
    dmn__conn_reply(ctx, &rh, reply);
}

// dispatch sends this module's messages here even before identification, because IDENT itself must
// get through. Each handler therefore tests ctx->identified for itself: IDENT wants it unset,
// SET_USER wants it set.
void serve_ident_module(dmn_conn *ctx)
{
    switch (header(ctx).message) {
    case GEN__IDENT_REQ_MT:
        serve_ident(ctx);
        return;
    case GEN__SET_USER_REQ_MT:
        serve_set_user(ctx);
        return;
    default:
        dmn__unsupported_msg(ctx);
    }
}

// Handles the test messages of an identified peer. Sink and source are only logged; echo sends the
// request's own header and body back, so the reply has the same message number and length.
void dmn__test_msg(dmn_conn *ctx)
{
    const ns_header h = header(ctx);
    const dmn_levels &l = levels();
    switch (h.message) {
    case DMN_TEST_SINK:
        dmn__log(0, l.debug1, 0, "%3d: sink %5d bytes", ctx->sock, static_cast<int>(h.length));
        return;
    case DMN_TEST_SOURCE:
        // The two counts are read at offsets 0 and 4, so the body must be exactly 8 bytes before
        // they are touched.
        if (body_length(ctx) != kSourceBody) {
            dmn__bad_length_msg("NS__SOURCE_MT", kSourceBody, ctx);
            return;
        }
        dmn__log(0, l.debug1, 0, "%3d: source %d records each of %d data bytes", ctx->sock,
                 static_cast<int>(get_be32(cvd__reply_body(ctx->conn))),
                 static_cast<int>(get_be32(cvd__reply_body(ctx->conn) + 4)));
        return;
    case DMN_TEST_ECHO:
        dmn__log(0, l.debug1, 0, "%3d: echo %5d bytes", ctx->sock, static_cast<int>(h.length));
        dmn__conn_reply(ctx, &h, cvd__reply_body(ctx->conn));
        return;
    default:
        dmn__unsupported_msg(ctx);
    }
}

// Body byte 0 chooses the log level change and byte 1, when not zero, asks for a state dump. One
// request may do both, and the dump runs first, so it is taken under the old level.
void serve_dbmode(dmn_conn *ctx)
{
    auto &f = frame();
    const dmn_levels &l = levels();
    if (static_cast<int>(header(ctx).length) < CVD_CTL_DBMODE_REQ_LEN) {
        dmn__malformed_msg(ctx);
        return;
    }
    const unsigned char *b = cvd__reply_body(ctx->conn);
    if (b[1] != 0) {
        dmn__log(0, l.info, 0, "CTL_DBMODE REQUEST -- dumping state");
        dmn__state_dump();
    }
    // A request for debug when it is already on changes and logs nothing, but is still answered
    // with status 0. Switching off acts only at debug2, so a different level chosen at the console
    // is left as it is.
    if (b[0] == CVD_DBMODE_DEBUG_ON && f.level != l.debug2) {
        dmn__log(0, l.info, 0, "CTL_DBMODE REQUEST -- log level set to DEBUG2");
        f.level = l.debug2;
    } else if (b[0] == CVD_DBMODE_DEBUG_OFF && f.level == l.debug2) {
        dmn__log(0, l.info, 0, "CTL_DBMODE REQUEST -- log level reset to default");
        f.level = f.rec.default_level;
    }
    dmn__send_status(ctx, 0, nullptr);
}

} // namespace

namespace kd::dmn
{

// Routes one request. The general module is served first, identified or not; everything else needs
// an identified peer, then the daemon's admit hook, and then goes to the test messages, CTL_DBMODE
// or the daemon's own routine. When admit returns false nothing is sent from here, so an answer is
// up to the hook.
void dispatch(dmn_conn *ctx)
{
    auto &f = frame();
    const ns_header &h = header(ctx);
    // A daemon may refuse an identified peer everything but IDENT.
    if (h.module == CVD_MODULE_GEN && ctx->identified && h.message != GEN__IDENT_REQ_MT &&
        f.rec.admit != nullptr && !f.rec.admit(ctx))
        return;
    if (h.module == CVD_MODULE_GEN) {
        serve_ident_module(ctx);
        return;
    }
    if (!ctx->identified) {
        dmn__unsupported_msg(ctx);
        return;
    }
    // General messages have already returned above, so admit is asked at most once for a request.
    if (f.rec.admit != nullptr && !f.rec.admit(ctx)) return;
    // With serves_test or serves_dbmode off, those messages fall through to the daemon's own
    // routine rather than being refused at once.
    if (h.module == CVD_MODULE_NS && f.rec.serves_test) {
        dmn__test_msg(ctx);
        return;
    }
    if (h.module == CVD_MODULE_CVD && h.message == CVD__CTL_DBMODE_REQ_MT && f.rec.serves_dbmode) {
        serve_dbmode(ctx);
        return;
    }
    // A nonzero result means the daemon took the message; zero, or no routine at all, ends in the
    // unsupported reply.
    if (f.rec.dispatch != nullptr && f.rec.dispatch(ctx)) return;
    dmn__unsupported_msg(ctx);
}

// Carries on a handshake that serve_ident left unfinished. The daemon's own identification is
// built anew for each step, as the one in serve_ident was a local.
void tls_step(dmn_conn *ctx)
{
    auto &f = frame();
    const char *comp = component_text(ctx->component);
    cvd_server_ident mine{f.rec.title, f.rec.max_length, f.domain_name.c_str(),
                          cvd__get_ident_flags()};
    int done = 0, err = 0;
    if (!cvd__serve_ident_step(ctx->conn, &mine, DMN_HANDSHAKE_DEADLINE_MS, &done, &err)) {
        dmn__log(0, levels().debug1, err,
                 "failure to negotiate SSL connection with component %s on fd %d", comp, ctx->sock);
        close_conn(ctx, "dmn__ident");
        return;
    }
    // Still waiting for the peer: tls_running stays set, so the connection does not count as
    // identified yet.
    if (!done) return;
    // Cleared only when the handshake has finished; a step that is still waiting or has failed
    // leaves idle alone.
    f.idle = false;
    tls_settled(ctx, mine.flags);
}

} // namespace kd::dmn

const ns_header *dmn__conn_header(const dmn_conn *conn)
{
    return cvd__reply_header(conn->conn);
}

const unsigned char *dmn__conn_body(const dmn_conn *conn)
{
    return cvd__reply_body(conn->conn);
}

cvd_connection *dmn__conn_cvd(const dmn_conn *conn)
{
    return conn->sock < 0 ? nullptr : conn->conn;
}

int dmn__conn_socket(const dmn_conn *conn)
{
    // The connection layer closes the socket at the peer's end of stream,
    // before the frame's next pass closes the context: until then the
    // number may already be a newly accepted connection's.
    if (conn->sock >= 0 && conn->conn != nullptr && cvd__socket(conn->conn) < 0) return -1;
    return conn->sock;
}

// A connection that is already closed is answered with 0 without a write, so a handler may reply
// without testing the socket first.
int dmn__conn_reply(dmn_conn *conn, const ns_header *h, const void *body)
{
    if (conn->sock < 0) return 0;
    int err = 0;
    if (cvd__write(conn->conn, h, body, &err)) return 1;
    kd::dmn::close_conn(conn, "process_requests");
    return 0;
}

void dmn__conn_close_after_reply(dmn_conn *conn)
{
    conn->close_after_reply = true;
}

// Builds the status body from zeroes, which is what ends both texts: each copy takes at most
// CVD_STATUS_TEXT_LEN - 1 characters and longer text is cut. Code 0 travels as 0 with an empty
// code text.
void dmn__send_status(dmn_conn *conn, int code, const char *text)
{
    unsigned char body[CVD_STATUS_BODY] = {};
    int wire = code;
    const char *code_text = code != 0 ? er__get_error(code) : "";
    // A bare operating-system number travels as the platform's code, with
    // the number's own text.
    if (code >= 1 && code <= kSysErrorMax) {
        sy__sys_to_zid(code, &wire);
        code_text = er__get_error(ER_SYSTEM_BASE + code);
    } else if (code > ER_SYSTEM_BASE && code <= ER_SYSTEM_BASE + kSysErrorMax) {
        sy__sys_to_zid(code - ER_SYSTEM_BASE, &wire);
    }
    uint32_t w = htonl(static_cast<uint32_t>(wire));
    std::memcpy(body + CVD_STATUS_CODE_AT, &w, sizeof w);
    if (text != nullptr)
        std::strncpy(reinterpret_cast<char *>(body + CVD_STATUS_CONTEXT_AT), text,
                     CVD_STATUS_TEXT_LEN - 1);
    if (code_text != nullptr)
        std::strncpy(reinterpret_cast<char *>(body + CVD_STATUS_TEXT_AT), code_text,
                     CVD_STATUS_TEXT_LEN - 1);
    ns_header h{CVD_MODULE_GEN, GEN__STATUS_MT, 0, CVD_STATUS_LEN, 0, {}};
    dmn__conn_reply(conn, &h, body);
}

void dmn__unsupported_msg(dmn_conn *conn)
{
    const ns_header &h = header(conn);
    dmn__log(0, levels().warn, 0, "%3d: warning, unsupported message %X.%X received", conn->sock,
             h.module, h.message);
    dmn__send_status(conn, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
}

void dmn__malformed_msg(dmn_conn *conn)
{
    const ns_header &h = header(conn);
    dmn__log(0, levels().warn, 0, "%3d: warning, malformed message %s received", conn->sock,
             message_name(h.module, h.message).c_str());
    dmn__send_status(conn, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
}

// serve_ident uses this when the daemon's own title or domain name does not fit the reply, so it
// need not mean that the peer's message was cut.
void dmn__truncated_msg(dmn_conn *conn)
{
    const ns_header &h = header(conn);
    dmn__log(0, levels().warn, 0, "%3d: warning, truncation while processing message %s",
             conn->sock, message_name(h.module, h.message).c_str());
    dmn__send_status(conn, CVD_ERR_PROTOCOL_MISMATCH, nullptr);
}

// Both numbers in the warning leave out the header: need is a body size and body_length subtracts
// NS_HEADER_SIZE.
void dmn__bad_length_msg(const char *name, int need, dmn_conn *conn)
{
    dmn__log(0, levels().warn, 0,
             "%3d: warning, invalid message data length received for %s; need %d, got %d",
             conn->sock, name, need, body_length(conn));
}
