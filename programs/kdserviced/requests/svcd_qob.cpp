// The configuration object requests (module 135), served by the object
// store's serving call over the connection's state, with the rights of the
// connection's logged-in user.
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/text/text.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

bool g_objects_local = false;

} // namespace

void handle_qob_msg(Context *ctx)
{
    ctx->qob.logged_in = ctx->logged_in ? 1 : 0;
    ctx->qob.user = ctx->login_user;
    int err = 0;
    bool sent = qob__serve(ctx->conn, &ctx->qob, daemon().admin_server ? 1 : 0, &err) != 0;
    // A list ENUM or FETCH_SUPP prepared is handed out by READ_TLIST.
    if (ctx->qob.tlist != nullptr) {
        tx__free_text_list(&ctx->local.tlist);
        ctx->local.tlist = ctx->qob.tlist;
        ctx->local.tlist_sent = 0;
        ctx->qob.tlist = nullptr;
    }
    if (!sent) drop_context(ctx, "process_requests");
}

void serve_objects_locally()
{
    // Once the configuration reader has set the role up, it keeps the
    // caches itself; this covers an administrative server serving before
    // its first reading.
    if (g_objects_local || !daemon().admin_server || daemon().admin_role_set) return;
    int err = 0;
    // A cache that cannot be loaded is reported by the loader and its type
    // refused (the object store's "not loaded"); the others are served all
    // the same.
    if (!qtl__local_load_objects(&err))
        log_msg(0, DMN_SVC_ERROR, err, "can't load every object cache");
    g_objects_local = true;
}

} // namespace kd::svc
