// The backup encryption key requests (module 133) of the administrative
// server, served by the key manager's serving call. A key leaves this
// daemon only for a host of the domain that its certificate proves,
// whatever "trusted hosts" says: anyone else who holds a key reads every
// backup made with it.
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

void handle_qse_msg(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    // The only reply that carries key material; a malformed request is
    // left to the serving call's own answer.
    if (h.message == QSE__GETKEY_REQ_MT && h.length == QSE_GETKEY_REQ_LEN &&
        !proven_domain_host(ctx)) {
        log_msg(0, DMN_SVC_WARN, 0, "%3d: key request refused: the peer is no proven host",
                ctx->sock);
        send_status(ctx, CVD_ERR_UNTRUSTED_HOST, nullptr);
        return;
    }
    const cvcf_security_record *policy = security_policy();
    qse_serving sv{};
    sv.is_admin_server = daemon().admin_server ? 1 : 0;
    sv.trusted_hosts = policy == nullptr || policy->trusted_hosts ? 1 : 0;
    sv.modconfig = conn_holds_modconfig;
    int err = 0;
    if (!qse__serve(ctx->conn, &sv, &err)) drop_context(ctx, "process_requests");
}

} // namespace kd::svc
