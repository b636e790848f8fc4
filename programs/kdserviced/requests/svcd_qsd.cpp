// The service-daemon requests (module 166), served by the core library's
// serving call with this daemon's records behind its hooks.
#include <new>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/tools.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

constexpr int kOsUnknownProcess = QSD_OS_UNKNOWN_PROCESS;

int started_here(int pid)
{
    return killable(pid) ? 1 : 0;
}

// The connection REGISTER is served for (the hook names only the pid).
Context *g_registering = nullptr;

// REGISTER: a process unknown so far gets a record of its own.
int process_info(int pid, qsd_register_info *info)
{
    ChildRecord *c = find_child(pid);
    if (c == nullptr) {
        c = new (std::nothrow) ChildRecord;
        if (c == nullptr) return 0;
        c->pid = pid;
        c->os = kOsUnknownProcess;
        if (g_registering != nullptr) c->component = g_registering->component;
        add_child(c);
    }
    *info = qsd_register_info{};
    info->kdsd = c->we_invoked ? 1 : 0;
    info->os = c->os;
    info->user = c->user;
    info->is_priv = uu__compare(&c->user, &uu__nil) == 0 ? 1 : 0;
    return 1;
}

// The index-update queue is not part of this daemon yet.
int no_import(const uu_uuid *, int *err)
{
    *err = CVD_ERR_UNKNOWN_MESSAGE;
    return 0;
}

int reload_host_obj(int *err)
{
    Daemon &d = daemon();
    d.trouble |= kTroubleHostObject;
    d.resolve_requested = true;
    d.may_wait = false;
    *err = 0;
    return 1;
}

// MAIL joins the mail queue: the main loop sends it.
int queue_request_mail(const char *text, int *err)
{
    return queue_mail(nullptr, nullptr, nullptr, nullptr, text, 0, err) ? 1 : 0;
}

int peer_rights(Context *ctx, uu_uuid *host)
{
    int rights = 0, err = 0;
    if (ctx->logged_in && qtl__local_check_modconfig(&ctx->login_user, &err))
        rights |= QSD_PEER_MODCONFIG;
    if (ctx->conn == nullptr || !cvd__peer_cert_host(ctx->conn, host)) return rights;
    int trusted = 0;
    rights |= QSD_PEER_PROVEN_HOST;
    if (qsd__trust(host, &trusted, &err) && trusted) rights |= QSD_PEER_TRUSTED_HOST;
    return rights;
}

} // namespace

bool trusted_hosts_on()
{
    void *record = nullptr;
    int err = 0;
    // Without a readable policy the stricter default holds.
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err) || record == nullptr) return true;
    return static_cast<cvcf_security_record *>(record)->trusted_hosts != 0;
}

bool killable(int pid)
{
    // A self-registered record names whatever process id its peer claimed.
    ChildRecord *c = find_child(pid);
    if (c != nullptr && c->we_invoked) return true;
    for (DaemonRecord *r = daemon().daemons; r != nullptr; r = r->next)
        if (r->pid == pid && !r->exit.ended) return true;
    return false;
}

void handle_qsd_msg(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    // A peer without certificate may only learn and set this host's identity.
    if (ctx->limited && h.message != QSD__GET_HOST_ID_REQ_MT &&
        h.message != QSD__SET_HOST_ID_REQ_MT) {
        warn_unsupported(ctx);
        return;
    }
    Daemon &d = daemon();
    int message = h.message;
    qsd_serving sv{};
    sv.is_admin_server = d.admin_server ? 1 : 0;
    sv.trusted_hosts = trusted_hosts_on() ? 1 : 0;
    sv.peer_rights = peer_rights(ctx, &sv.peer_host);
    sv.is_child = started_here;
    sv.process_info = process_info;
    sv.ndmp_available = d.ndmp_listener != nullptr ? 1 : 0;
    sv.cvd = &ctx->local;
    int mask = static_cast<int>(d.policy_mask);
    sv.change_mask = &mask;
    sv.import_qix = no_import;
    sv.reload_host_obj = reload_host_obj;
    sv.mail = queue_request_mail;
    int err = 0;
    g_registering = ctx;
    bool sent = qsd__serve(ctx->conn, &ctx->qsd, &sv, &err) != 0;
    g_registering = nullptr;
    if (!sent) {
        drop_context(ctx, "process_requests");
        return;
    }
    d.policy_mask = static_cast<uint32_t>(mask);
    if (message == QSD__SET_HOST_ID_REQ_MT) {
        // Whatever the identity file holds now is this host's identity.
        d.trouble = kTroubleAtStart;
        load_host_identity();
        d.resolve_requested = true;
        d.may_wait = false;
    }
}

} // namespace kd::svc
