// The checks the request handlers share: who is trusted, and who may ask
// the daemon to quit when idle.
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

bool peer_trusted(Context *ctx)
{
    Daemon &d = daemon();
    uu_uuid host{};
    // The IDENT uuid is only a claim: the certificate must prove the host.
    if (ctx->conn == nullptr || !cvd__peer_cert_host(ctx->conn, &host)) {
        if (d.trace_trust)
            log_msg(0, DMN_SVC_DEBUG2, 0, "%3d: peer host not proven: not trusted", ctx->sock);
        return false;
    }
    int trusted = 0, err = 0;
    if (!qsd__trust(&host, &trusted, &err)) {
        log_msg(0, DMN_SVC_WARN, err, "%3d: can't learn whether the peer host is trusted",
                ctx->sock);
        return false;
    }
    if (d.trace_trust)
        log_msg(0, DMN_SVC_DEBUG2, 0, "%3d: peer host %s", ctx->sock,
                trusted ? "trusted" : "not trusted");
    return trusted != 0;
}

bool proven_domain_host(Context *ctx)
{
    uu_uuid peer{};
    if (ctx->conn == nullptr || !cvd__peer_cert_host(ctx->conn, &peer)) return false;
    if (uu__compare(&peer, &daemon().host_uuid) == 0) return true;
    qob_object *host = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &peer, &host, &err)) return false;
    qob__free(host);
    return true;
}

bool peer_trusted_or_modconfig(Context *ctx)
{
    int err = 0;
    if (ctx->logged_in && qtl__local_check_modconfig(&ctx->login_user, &err)) return true;
    return peer_trusted(ctx);
}

bool alone_or_paired(Context *ctx)
{
    Context *other = nullptr;
    int count = 0;
    for (Context *c = daemon().contexts; c != nullptr; c = c->next) {
        if (c->sock < 0) continue;
        ++count;
        if (c != ctx) other = c;
    }
    if (count <= 1) return true;
    if (count > 2 || other == nullptr) return false;
    // The scheduler and kdtool stop the daemon together.
    return (ctx->component == kCompScheduler && other->component == kCompTool) ||
           (ctx->component == kCompTool && other->component == kCompScheduler);
}

} // namespace kd::svc
