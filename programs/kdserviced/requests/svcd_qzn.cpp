// The certificate, revocation list and recovery-password requests (module
// 170), served by the security module's serving call. A host without
// certificate uses them to get one, so limited connections are served too;
// after a revocation this daemon ends every connection of the revoked host.
#include "core/config/configuration.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

bool from_host(Context *ctx, const uu_uuid &host)
{
    if (ctx->conn == nullptr) return false;
    uu_uuid claimed{}, proven{};
    cvd__peer_identity(ctx->conn, nullptr, nullptr, &claimed);
    if (uu__compare(&claimed, &host) == 0) return true;
    return cvd__peer_cert_host(ctx->conn, &proven) && uu__compare(&proven, &host) == 0;
}

// Called once the revocation is answered: the revoked host keeps no
// connection, and the domain rereads its security settings.
void revoked(const uu_uuid *host, void *)
{
    Daemon &d = daemon();
    char name[QOB_TEXT_NAME_SIZE];
    qob__text_name(QOB_TYPE_HOST, host, name);
    for (Context *ctx = d.contexts; ctx != nullptr; ctx = ctx->next) {
        if (ctx->sock < 0 || !from_host(ctx, *host)) continue;
        log_msg(0, DMN_SVC_INFO, 0, "closing socket fd %d to revoked host %s", ctx->sock, name);
        drop_context(ctx, "revocation");
    }
    d.reread_config = true;
    d.policy_pending = true;
    d.policy_mask |= 1u << CVCF_CLASS_SECURITY;
    d.may_wait = false;
}

} // namespace

const cvcf_security_record *security_policy()
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err)) return nullptr;
    return static_cast<const cvcf_security_record *>(record);
}

int conn_holds_modconfig(cvd_connection *c)
{
    for (Context *ctx = daemon().contexts; ctx != nullptr; ctx = ctx->next) {
        if (ctx->conn != c) continue;
        int err = 0;
        return ctx->logged_in && qtl__local_check_modconfig(&ctx->login_user, &err) ? 1 : 0;
    }
    return 0;
}

void handle_qzn_msg(Context *ctx)
{
    const cvcf_security_record *policy = security_policy();
    qzn_serving sv{};
    sv.is_admin_server = daemon().admin_server ? 1 : 0;
    // Without a readable policy the stricter settings hold.
    sv.trusted_hosts = policy == nullptr || policy->trusted_hosts ? 1 : 0;
    sv.autocertissue = policy != nullptr && policy->autocertissue ? 1 : 0;
    sv.modconfig = conn_holds_modconfig;
    sv.revoked = revoked;
    int err = 0;
    if (!qzn__serve(ctx->conn, &ctx->qzn, &sv, &err)) drop_context(ctx, "process_requests");
}

} // namespace kd::svc
