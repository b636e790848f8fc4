// The gate by module and state, the handshake's messages, GEN, the test
// module and the common replies.
#include <cstring>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/util/utilities.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// Messages of the test module (22).
constexpr int kTestSink = 1;
constexpr int kTestSource = 2;
constexpr int kTestEcho = 3;
// Two four-byte numbers: how many records, and the data bytes in each.
constexpr int kSourceBody = 8;

// Which handler serves a module, and whether only the administrative
// server serves it. A null handler: the module's requests join later and
// are answered as unknown meanwhile.
struct ModuleRow {
    int module;
    void (*handler)(Context *);
    // Elsewhere the request is answered with CVD_ERR_NOT_ADMIN_SERVER.
    bool admin_only;
    bool limited; // served on a limited connection
};

// Declared ahead because the table below names both handlers before they are defined.
void serve_gen(Context *ctx);
void serve_test(Context *ctx);

// Each module has one row, so the order of the rows does not matter. A module without a row is
// answered as unsupported, and a new one is unavailable on limited connections unless its last
// field is true.
constexpr ModuleRow kModules[] = {
    {CVD_MODULE_NS, serve_test, false, false},        {CVD_MODULE_GEN, serve_gen, false, true},
    {CVD_MODULE_RRE, handle_rre_msg, false, false},          {CVD_MODULE_QSE, handle_qse_msg, true, false},
    {CVD_MODULE_QOB, handle_qob_msg, true, false},    {CVD_MODULE_CVD, handle_cvd_msg, false, true},
    {CVD_MODULE_CVCF, handle_cvcf_msg, false, false}, {CVD_MODULE_QDB, handle_qdb_msg, false, false},
    {CVD_MODULE_RVD, handle_rvd_msg, false, false},          {CVD_MODULE_QBIO, handle_qbio_msg, false, false},
    {CVD_MODULE_QTL, handle_qtl_msg, false, false},   {CVD_MODULE_QSD, handle_qsd_msg, false, true},
    {CVD_MODULE_QZN, handle_qzn_msg, false, true},    {CVD_MODULE_QOR, handle_qor_msg, false, false},
    {CVD_MODULE_RJ, handle_rj_msg, false, false},
};

// Reads a number in network byte order. Copying the bytes allows a field at any alignment; 00 00
// 01 02 gives 258. The caller must have checked that four bytes are there.
uint32_t get_be32(const unsigned char *at)
{
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return ntohl(v);
}

// The result refers to the header held by the connection and the pointer is not checked, so this
// is for connections with a complete message.
const ns_header &header(Context *ctx)
{
    return *cvd__reply_header(ctx->conn);
}

// The length in the header counts the header as well. A message shorter than a header would give a
// negative result, which fails the minimum-size checks.
int body_length(Context *ctx)
{
    return static_cast<int>(header(ctx).length) - NS_HEADER_SIZE;
}

// Tells whether a fixed-width field holds its terminating zero within len bytes, so that reading
// it as a string cannot run past its end.
bool terminated(const unsigned char *field, int len)
{
    return std::memchr(field, '\0', static_cast<size_t>(len)) != nullptr;
}

// Without a known name the numbers are given in hexadecimal: module 22, message 3 becomes 16.3.
std::string message_name(int module, int message)
{
    const char *name = qtl__msg_name(module, message);
    if (name != nullptr) return name;
    char text[16];
    std::snprintf(text, sizeof text, "%X.%X", module, message);
    return text;
}

// A failed write closes the connection, so after this call ctx->sock may be negative.
void write_back(Context *ctx, const ns_header &h, const void *body)
{
    int err = 0;
    if (!cvd__write(ctx->conn, &h, body, &err)) drop_context(ctx, "process_requests");
}

// IDENT before the handshake step takes it: the checks that answer the
// peer and keep the connection.
bool ident_acceptable(Context *ctx)
{
    const ns_header &h = header(ctx);
    // The size must be checked before any field is read, because the offsets below assume a whole
    // IDENT body.
    if (body_length(ctx) < CVD_IDENT_REQ_BODY || h.version < CVD_IDENT_REQ_VERSION) {
        warn_malformed(ctx);
        return false;
    }
    const unsigned char *b = cvd__reply_body(ctx->conn);
    int version = static_cast<int>(get_be32(b + CVD_IDENT_REQ_VERSION_AT));
    int component = static_cast<int>(get_be32(b + CVD_IDENT_REQ_COMPONENT_AT));
    int err = 0;
    // The version is judged before anything is stored, so a refused IDENT leaves the context as it
    // was and the peer may send another.
    if (!qtl__check_ver_compat(version, &err)) {
        const char *cname = cvu__component_name(component);
        log_msg(
            0, DMN_SVC_ERROR, 0,
            "Received request from %s unsupported client version %d for component %s from host %s",
            err == QTL_ERR_CLIENT_TOO_NEW ? "new" : "old", version,
            cname != nullptr ? cname : "unknown", "unknown");
        send_status(ctx, err, nullptr);
        return false;
    }
    ctx->client_version = version;
    ctx->client_os = static_cast<int>(get_be32(b + CVD_IDENT_REQ_OS_AT));
    ctx->client_max = static_cast<int>(get_be32(b + CVD_IDENT_REQ_BUFSIZE_AT));
    ctx->component = component;
    ctx->pid = static_cast<int>(get_be32(b + CVD_IDENT_REQ_PID_AT));
    ctx->client_flags = static_cast<int>(get_be32(b + CVD_IDENT_REQ_FLAGS_AT));
    return true;
}

// Checks and stores the user and group, both for the handshake and for a later SET_USER through
// serve_gen. When it returns false the peer has already been answered.
bool set_user_acceptable(Context *ctx)
{
    if (body_length(ctx) < CVD_SET_USER_BODY) {
        warn_malformed(ctx);
        return false;
    }
    const unsigned char *b = cvd__reply_body(ctx->conn);
    // Both fields are checked before either is copied. The whole field is then copied with its
    // terminator, so ctx->user and ctx->group are proper strings.
    if (!terminated(b + CVD_SET_USER_NAME_AT, CVD_SET_USER_FIELD_LEN) ||
        !terminated(b + CVD_SET_USER_TEXT2_AT, CVD_SET_USER_FIELD_LEN)) {
        warn_malformed(ctx);
        return false;
    }
    ctx->uid = static_cast<int>(get_be32(b));
    ctx->gid = static_cast<int>(get_be32(b + 4));
    std::memcpy(ctx->user, b + CVD_SET_USER_NAME_AT, CVD_SET_USER_FIELD_LEN);
    std::memcpy(ctx->group, b + CVD_SET_USER_TEXT2_AT, CVD_SET_USER_FIELD_LEN);
    return true;
}

void identified(Context *ctx)
{
    Daemon &d = daemon();
    // From now on process_requests sends this connection to watch_reads instead of
    // serve_handshake.
    ctx->identified = true;
    ctx->user_known = true;
    // The flags of both sides are joined, so one side is enough to set a flag. If both have
    // CVD_IDENT_SSL and only the client has CVD_IDENT_ANON_SSL, the connection is limited.
    int both = cvd__get_ident_flags() | ctx->client_flags;
    // A side without certificate runs anonymous SSL: only some requests.
    ctx->limited = (both & CVD_IDENT_SSL) && (both & CVD_IDENT_ANON_SSL);
    const char *cname = cvu__component_name(ctx->component);
    if (!(both & CVD_IDENT_SSL) && d.trace_ssl)
        log_msg(0, DMN_SVC_DEBUG2, 0, "handshake not requested with component %s on fd %d",
                cname != nullptr ? cname : "?", ctx->sock);
    log_msg(0, DMN_SVC_DEBUG2, 0,
            "Received request from supported client version %d for component %s from host %s",
            ctx->client_version, cname != nullptr ? cname : "?", "unknown");
    if (d.trace_conn)
        log_msg(0, DMN_SVC_DEBUG1, 0, "connected component %s on fd %d",
                cname != nullptr ? cname : "?", ctx->sock);
}

// An identified peer may send SET_USER again, which replaces the user and group taken in the
// handshake.
void serve_gen(Context *ctx)
{
    const ns_header &h = header(ctx);
    if (h.message != GEN__SET_USER_REQ_MT) {
        // IDENT is the handshake's; a second one is not served.
        warn_unsupported(ctx);
        return;
    }
    if (!set_user_acceptable(ctx)) return;
    unsigned char reply[4] = {};
    ns_header rh{CVD_MODULE_GEN, GEN__SET_USER_RES_MT, 0, CVD_SET_USER_RES_LEN, 0, {}};
    write_back(ctx, rh, reply);
}

void serve_test(Context *ctx)
{
    const ns_header h = header(ctx);
    switch (h.message) {
    case kTestSink:
        // A sink message is only logged and gets no reply.
        log_msg(0, DMN_SVC_DEBUG1, 0, "%3d: sink %5d bytes", ctx->sock, static_cast<int>(h.length));
        return;
    case kTestSource:
        if (body_length(ctx) != kSourceBody) {
            warn_bad_length("NS__SOURCE_MT", kSourceBody, ctx);
            return;
        }
        log_msg(0, DMN_SVC_DEBUG1, 0, "%3d: source %d records each of %d data bytes", ctx->sock,
                static_cast<int>(get_be32(cvd__reply_body(ctx->conn))),
                static_cast<int>(get_be32(cvd__reply_body(ctx->conn) + 4)));
        return;
    case kTestEcho:
        log_msg(0, DMN_SVC_DEBUG1, 0, "%3d: echo %5d bytes", ctx->sock, static_cast<int>(h.length));
        // The header goes back as received, so its length still fits the body that is returned
        // with it.
        write_back(ctx, h, cvd__reply_body(ctx->conn));
        return;
    default:
        warn_unsupported(ctx);
    }
}

} // namespace

// Moves one connection through its handshake, one step a pass: IDENT must come first, then
// SET_USER. It runs until identified() is reached or the connection is dropped.
void serve_handshake(Context *ctx)
{
    int state = cvd__read_state(ctx->conn);
    bool ident_step = false;
    if (state == NS_STATE_COMPLETE) {
        // The bytes of a message written right behind this one are taken in
        // with it and raise no event: the loop looks again before it waits.
        daemon().may_wait = false;
        const ns_header &h = header(ctx);
        bool gen = h.module == CVD_MODULE_GEN;
        // ident_answered tells which of the two messages is due. A SET_USER sent before IDENT, or
        // a second IDENT, is answered as unsupported.
        int expected = ctx->ident_answered ? GEN__SET_USER_REQ_MT : GEN__IDENT_REQ_MT;
        bool ok = gen && h.message == expected;
        if (!ok)
            warn_unsupported(ctx);
        else if (!ctx->ident_answered)
            ok = ident_acceptable(ctx);
        else
            ok = set_user_acceptable(ctx);
        // The refusal has already been sent, and sending it may have closed the connection, which
        // is why the socket is tested before the next read.
        if (!ok) {
            // Answered; the connection stays, within its handshake deadline.
            if (ctx->sock >= 0) cvd__read_next(ctx->conn);
            return;
        }
        // Only noted here; ident_answered itself changes after the step below has succeeded.
        ident_step = !ctx->ident_answered;
    }
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY,
                          daemon().domain_known ? daemon().domain_name.c_str() : "",
                          cvd__get_ident_flags()};
    int err = 0, done = 0;
    // Also called on passes without a complete message, so that the deadline is noticed when a
    // peer stays silent.
    if (!cvd__serve_handshake_step(ctx->conn, &mine, CVD_HANDSHAKE_DEADLINE_MS, &done, &err)) {
        const char *cname = cvu__component_name(ctx->component);
        // A timeout gets its own message and a reset by the peer gets none; other failures are
        // logged with their code. The connection is dropped in each case.
        if (err == ER_SYSTEM_BASE + ETIMEDOUT)
            log_msg(0, DMN_SVC_ERROR, 0, "%3d: handshake not done within %d s (closing)", ctx->sock,
                    CVD_HANDSHAKE_DEADLINE_MS / 1000);
        else if (err != NS_SOCK_RESET)
            log_msg(0, DMN_SVC_ERROR, err,
                    "failure to negotiate SSL connection with component %s on fd %d",
                    cname != nullptr ? cname : "?", ctx->sock);
        drop_context(ctx, "read_sock");
        return;
    }
    // From the next message on, SET_USER is expected.
    if (ident_step) ctx->ident_answered = true;
    if (done) identified(ctx);
}

// Puts a request through the gate and hands it to its module's handler. The order of the checks
// decides the answer: on a limited connection, a module that is not open to it is reported as
// unsupported before the administrative server is considered.
void dispatch_request(Context *ctx)
{
    const ns_header &h = header(ctx);
    const ModuleRow *row = nullptr;
    for (const ModuleRow &r : kModules)
        if (r.module == h.module) row = &r;
    // A limited peer gets the same answer for a closed module as for one that does not exist.
    if (row == nullptr || (ctx->limited && !row->limited)) {
        warn_unsupported(ctx);
        return;
    }
    if (row->admin_only && !daemon().admin_server) {
        send_status(ctx, CVD_ERR_NOT_ADMIN_SERVER, nullptr);
        return;
    }
    if (row->handler == nullptr) {
        warn_unsupported(ctx);
        return;
    }
    // Comes after the gate, so refused requests do not reach it.
    serve_objects_locally();
    row->handler(ctx);
}

// Called by enqueue, so a message is traced when it joins the queue and not when it is served. The
// two can be passes apart if the peer leaves its replies unread.
void trace_message(Context *ctx)
{
    const ns_header &h = header(ctx);
    const char *name = qtl__msg_name(h.module, h.message);
    char what[64];
    // A message without a name shows its numbers in hexadecimal: module 5, message 3 gives
    // "module.id 05.3".
    if (name != nullptr)
        std::snprintf(what, sizeof what, "%s, ", name);
    else
        std::snprintf(what, sizeof what, "module.id %02X.%-2X, ", h.module, h.message);
    log_msg(0, DMN_SVC_INFO, 0, "   %3d -> %-28s version %d, sequence %5d, length %5d", ctx->sock,
            what, h.version, h.sequence, static_cast<int>(h.length));
}

void send_status(Context *ctx, int code, const char *text)
{
    int err = 0;
    // Nothing is sent on a closed connection, and a failed send closes it. Callers that go on to
    // use the connection must test ctx->sock first.
    if (ctx->sock >= 0 && !cvd__send_status(ctx->conn, code, text, &err))
        drop_context(ctx, "process_requests");
}

// Logs the message and answers it, so the caller has only to return. The connection stays open
// unless the answer cannot be sent.
void warn_unsupported(Context *ctx)
{
    const ns_header &h = header(ctx);
    log_msg(0, DMN_SVC_WARN, 0, "%3d: warning, unsupported message %X.%X received", ctx->sock,
            h.module, h.message);
    send_status(ctx, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
}

// For a body that is too short or has an unterminated field. The peer gets CVD_ERR_MALFORMED.
void warn_malformed(Context *ctx)
{
    const ns_header &h = header(ctx);
    log_msg(0, DMN_SVC_WARN, 0, "%3d: warning, malformed message %s received", ctx->sock,
            message_name(h.module, h.message).c_str());
    send_status(ctx, CVD_ERR_MALFORMED, nullptr);
}

// Differs from warn_malformed in the answer, which is CVD_ERR_PROTOCOL_MISMATCH.
void warn_truncated(Context *ctx)
{
    const ns_header &h = header(ctx);
    log_msg(0, DMN_SVC_WARN, 0, "%3d: warning, truncation while processing message %s", ctx->sock,
            message_name(h.module, h.message).c_str());
    send_status(ctx, CVD_ERR_PROTOCOL_MISMATCH, nullptr);
}

// Unlike the other warnings this one only logs; the peer is sent no status.
void warn_bad_length(const char *name, int need, Context *ctx)
{
    log_msg(0, DMN_SVC_WARN, 0,
            "%3d: warning, invalid message data length received for %s; need %d, got %d", ctx->sock,
            name, need, body_length(ctx));
}

// The size is a minimum: with 8 needed, a body of 12 passes and one of 7 does not. On false the
// peer has been answered, so the handler should return without sending a reply of its own.
bool need_body(int size, Context *ctx)
{
    if (body_length(ctx) >= size) return true;
    warn_malformed(ctx);
    return false;
}

} // namespace kd::svc
