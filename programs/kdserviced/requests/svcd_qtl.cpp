// The login, password and remote log requests (module 153) and the
// background I/O requests (module 152), served by the tools' and the
// background I/O module's serving calls over the connection's state.
#include "core/messaging/background_io.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

bool log_request(int message)
{
    return message == QTL__LOG_OPEN_REQ_MT || message == QTL__LOG_WRITE_REQ_MT ||
           message == QTL__LOG_PRUNE_REQ_MT || message == QTL__LOG_CLOSE_REQ_MT;
}

// Log files are opened for a host of the domain, which its certificate
// proves, or for a logged-in user: anybody else could fill the
// administrative server's disk.
bool may_open_log(Context *ctx)
{
    uu_uuid host{};
    return ctx->logged_in || (ctx->conn != nullptr && cvd__peer_cert_host(ctx->conn, &host));
}

} // namespace

void handle_qtl_msg(Context *ctx)
{
    int message = cvd__reply_header(ctx->conn)->message;
    int err = 0;
    bool sent = true;
    if (message == QTL__CTL_REQ_MT) {
        // Control functions are for the daemons that take them, not this one.
        if (!need_body(16, ctx)) return;
        send_status(ctx, QTL_ERR_BAD_CONTROL_CODE, nullptr);
        return;
    }
    if (message == QTL__LOGIN_REQ_MT || message == QTL__UPD_PASS_REQ_MT) {
        int logged_in = ctx->logged_in ? 1 : 0;
        sent = qtl__local_login_dispatch(ctx->conn, daemon().admin_server ? 1 : 0, &logged_in,
                                         &ctx->login_user, &err) != 0;
        ctx->logged_in = logged_in != 0;
    } else if (log_request(message)) {
        if (message == QTL__LOG_OPEN_REQ_MT && !may_open_log(ctx)) {
            send_status(ctx, CVD_ERR_UNTRUSTED_HOST, nullptr);
            return;
        }
        sent = qtl__local_log_dispatch(ctx->conn, &ctx->log, &err) != 0;
    } else {
        warn_unsupported(ctx);
        return;
    }
    if (!sent) drop_context(ctx, "process_requests");
}

void handle_qbio_msg(Context *ctx)
{
    // A refused request is answered by the call itself; a reply that could
    // not be sent shows as the connection's read error on the next pass.
    int err = 0;
    qbio__local_dispatch(ctx->conn, &ctx->bio, &err);
}

} // namespace kd::svc
