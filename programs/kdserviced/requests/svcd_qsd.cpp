// The service-daemon requests (module 166), served by the core library's
// serving call with this daemon's records behind its hooks.
#include <cstring>
#include <new>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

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
    // A job's program runs for the job's owner: the daemon vouches for
    // that user, as for the programs it starts for clients.
    uu_uuid owner{};
    const bool job_program = job_program_owner(pid, &owner);
    if (job_program) c->user = owner;
    *info = qsd_register_info{};
    info->kdsd = c->we_invoked || job_program ? 1 : 0;
    info->os = c->os;
    info->user = c->user;
    info->is_priv = uu__compare(&c->user, &uu__nil) == 0 ? 1 : 0;
    return 1;
}

// IMPORT_QIX: the import joins the queue, which is on disk before the
// answer.
int import_qix(const uu_uuid *host, int *err)
{
    *err = 0;
    queue_index_update(kQixImport, host);
    daemon().may_wait = false;
    if (save_index_queue(err)) return 1;
    log_msg(0, DMN_SVC_ERROR, *err, "can't write the index-update queue file");
    return 0;
}

// SET_QIX_STATE: kdixd's report on its host's update. Only a host of the
// domain that its certificate proves may report: anyone else could mark
// another host's import done or failed. The serving call answers a taken
// report (and logs a stopped import); a refused one changes nothing.
bool take_qix_state(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    int code = 0;
    if (!daemon().admin_server)
        code = CVD_ERR_NOT_ADMIN_SERVER;
    else if (!proven_domain_host(ctx))
        code = CVD_ERR_UNTRUSTED_HOST;
    else if (h.length != QSD_SET_QIX_STATE_REQ_LEN)
        code = CVD_ERR_MALFORMED;
    if (code == 0) {
        const unsigned char *b = cvd__reply_body(ctx->conn);
        uu_uuid net{}, host{};
        std::memcpy(&net, b + QSD_QIX_HOST_AT, sizeof net);
        uu__from_network(&host, &net);
        auto word = [b](int at) {
            return static_cast<int>(static_cast<uint32_t>(b[at]) << 24 |
                                    static_cast<uint32_t>(b[at + 1]) << 16 |
                                    static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3]);
        };
        if (set_index_update_state(&host, b[QSD_QIX_STATE_AT], word(QSD_QIX_ERROR_AT),
                                   word(QSD_QIX_EXIT_AT), &code) &&
            !save_index_queue(&code))
            log_msg(0, DMN_SVC_ERROR, code, "can't write the index-update queue file");
        daemon().may_wait = false;
    }
    if (code == 0) return false;
    send_status(ctx, code, nullptr);
    return true;
}

int reload_host_obj(int *err)
{
    Daemon &d = daemon();
    // The host data changed: the proxy starts again once it is read.
    stop_proxy_daemon();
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
    if (h.message == QSD__SET_QIX_STATE_REQ_MT && take_qix_state(ctx)) return;
    Daemon &d = daemon();
    int message = h.message;
    qsd_serving sv{};
    sv.is_admin_server = d.admin_server ? 1 : 0;
    sv.trusted_hosts = trusted_hosts_on() ? 1 : 0;
    sv.peer_rights = peer_rights(ctx, &sv.peer_host);
    sv.is_child = started_here;
    sv.process_info = process_info;
    // An NDMP daemon run by hand for debugging (the console's ndmpd word)
    // gets tokens although this daemon does not listen.
    sv.ndmp_available = d.ndmp_listener != nullptr || d.foreground_ndmpd ? 1 : 0;
    sv.cvd = &ctx->local;
    int mask = static_cast<int>(d.policy_mask);
    sv.change_mask = &mask;
    sv.import_qix = import_qix;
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
    // Another host's job took a device out of service.
    if (message == QSD__OUT_OF_SERVICE_REQ_MT) look_at_returns_soon();
    if (message == QSD__SET_HOST_ID_REQ_MT) {
        // Whatever the identity file holds now is this host's identity.
        const uu_uuid before = d.host_uuid, before_admin = d.admin_uuid;
        d.trouble = kTroubleAtStart;
        // A host without identity, or whose identity names no
        // administrative server, has left its domain (or never joined):
        // the library daemons and the proxy it ran for that domain end.
        if (!load_host_identity() || uu__compare(&d.admin_uuid, &uu__nil) == 0) {
            if (uu__compare(&before, &uu__nil) != 0 && uu__compare(&before_admin, &uu__nil) != 0)
                log_msg(0, DMN_SVC_INFO, 0, "leaving admin domain");
            stop_proxy_daemon();
            stop_all_zantu_daemons();
        }
        // A host that left its domain holds no certificate any more, and
        // one given another uuid holds none that names it (the old one
        // proves a host its domain may no longer know, whose requests it
        // refuses): its handshakes are anonymous until it is certified
        // under its identity. A connection to the administrative server
        // opened under the old uuid proves that one: the next is opened as
        // this host is now.
        const bool changed = uu__compare(&before, &d.host_uuid) != 0;
        int e = 0;
        if ((d.trouble & (kTroubleNoIdData | kTroubleNoAdminId)) ||
            (changed && !qzn__am_i_certified(&d.host_uuid, &e)))
            cvd__cache_ident_flags(CVD_IDENT_SSL | CVD_IDENT_ANON_SSL);
        if (changed && !d.admin_server) dmn__close_shared_conn();
        d.resolve_requested = true;
        d.may_wait = false;
    }
}

} // namespace kd::svc
