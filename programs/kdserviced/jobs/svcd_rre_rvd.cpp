// The restart-context requests (module 131), served by the job library for
// the administrative server, and the virtual-device configuration (module
// 139) the administrative server asks of the host of a virtual device.
#include <cstring>

#include "core/devices/virtual_devices.h"
#include "core/jobs/restart_manager.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

constexpr int kRreSet = 1;
constexpr int kRreFind = 6;
constexpr int kRvdCfg = 1;
constexpr int kRvdCfgBody = 20;

// Restart contexts name volumes and jobs of the whole domain: a host of the
// domain proven by its certificate, or a logged-in user.
Context *g_serving = nullptr;

int restart_peer_allowed(cvd_connection *)
{
    return g_serving != nullptr && (g_serving->logged_in || proven_domain_host(g_serving)) ? 1 : 0;
}

// The texts of a context in wire form, by offset and field size.
struct TextField {
    int at, size;
};
constexpr TextField kContextTexts[] = {{148, 173}, {356, 32}, {388, 32}, {420, 43}};

// A context whose text fills its field is refused: the decoder would cut
// it, and the stored context would not be the one sent.
bool texts_terminated(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    if (h.message != kRreSet && h.message != kRreFind) return true;
    if (static_cast<int>(h.length) - NS_HEADER_SIZE < RRE_WIRE_LEN) return true;
    const unsigned char *b = cvd__reply_body(ctx->conn);
    for (const TextField &f : kContextTexts)
        if (std::memchr(b + f.at, '\0', static_cast<size_t>(f.size)) == nullptr) return false;
    return true;
}

} // namespace

void handle_rre_msg(Context *ctx)
{
    if (daemon().admin_server && (ctx->logged_in || proven_domain_host(ctx)) &&
        !texts_terminated(ctx)) {
        warn_malformed(ctx);
        return;
    }
    rre_serving sv{};
    sv.is_admin_server = daemon().admin_server ? 1 : 0;
    sv.allowed = restart_peer_allowed;
    g_serving = ctx;
    int err = 0;
    const bool ok = rre__serve(ctx->conn, &ctx->rre, &sv, &err) != 0;
    g_serving = nullptr;
    if (ctx->rre.tlist != nullptr) {
        tx__free_text_list(&ctx->local.tlist);
        ctx->local.tlist = ctx->rre.tlist;
        ctx->local.tlist_sent = 0;
        ctx->rre.tlist = nullptr;
    }
    if (!ok) drop_context(ctx, "process_requests");
}

void handle_rvd_msg(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    if (h.message != kRvdCfg) {
        warn_unsupported(ctx);
        return;
    }
    // Only the administrative server changes the device directories of a
    // host.
    if (!peer_is_admin_server(ctx)) {
        send_status(ctx, CVD_ERR_UNTRUSTED_HOST, nullptr);
        return;
    }
    if (!need_body(kRvdCfgBody, ctx)) return;
    int err = 0;
    rvd__serve_configure(cvd__reply_body(ctx->conn), static_cast<int>(h.length) - NS_HEADER_SIZE,
                         &err);
    send_status(ctx, err, nullptr);
}

} // namespace kd::svc
