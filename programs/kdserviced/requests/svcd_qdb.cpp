// The catalog database requests (module 138), served by the catalog's
// serving call; a write that failed leaves the catalog's trace in the log.
#include "core/catalog/catalog_database.h"
#include "platform/diagnostics/trace_buffer.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

void handle_qdb_msg(Context *ctx)
{
    qdb_serving sv{};
    sv.is_admin_server = daemon().admin_server ? 1 : 0;
    sv.trusted_hosts = trusted_hosts_on() ? 1 : 0;
    sv.peer_rights = qdb__local_peer_rights(ctx->conn, ctx->logged_in ? &ctx->login_user : nullptr);
    int err = 0;
    bool sent = qdb__serve(ctx->conn, &ctx->label, &sv, &err) != 0;
    if (qdb__trace_trigger(1)) {
        int to_log = 1;
        trc__dump(dmn__print_sink, &to_log);
    }
    if (!sent) drop_context(ctx, "process_requests");
}

} // namespace kd::svc
