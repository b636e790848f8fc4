// The configuration file and device requests (module 137), served by the
// configuration manager's own serving call over the connection's state.
#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Who may change files and read the class files that hold a password.
int may_change_files(cvd_connection *, void *arg)
{
    return peer_trusted_or_modconfig(static_cast<Context *>(arg)) ? 1 : 0;
}

bool ensure_files(Context *ctx)
{
    if (ctx->files != nullptr) return true;
    int err = 0;
    if (!cvcf__new_serve_state(&ctx->files, &err)) {
        send_status(ctx, err, nullptr);
        return false;
    }
    // ENUM_DEV's device list is the connection's text list, read out with
    // READ_TLIST.
    cvcf__serve_use_daemon(ctx->files, &ctx->local);
    cvcf__serve_use_peer_check(ctx->files, may_change_files, ctx);
    return true;
}

} // namespace

void handle_cvcf_msg(Context *ctx)
{
    if (!ensure_files(ctx)) return;
    int err = 0;
    if (!cvcf__local_dispatch(ctx->conn, ctx->files, &err)) {
        drop_context(ctx, "process_requests");
        return;
    }
    if (cvcf__serve_config_changed(ctx->files)) {
        daemon().reread_config = true;
        daemon().may_wait = false;
    }
}

} // namespace kd::svc
