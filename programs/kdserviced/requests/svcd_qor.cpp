// The data object requests (module 177), served by the object repository's
// serving call. A backup/restore log closed with data in it goes into the
// administrative backup/restore log first.
#include <cerrno>
#include <cstdio>

#include "core/config/configuration.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// The administrative backup/restore log the logs policy names; empty when
// none (or the policy cannot be read).
std::string admin_log_file()
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_LOGS, 0, &record, &err) || record == nullptr) return {};
    const char *path = static_cast<cvcf_logs_record *>(record)->admin_log_file;
    return path != nullptr ? path : "";
}

bool holds_data(FILE *file)
{
    long end = 0;
    return std::fseek(file, 0, SEEK_END) == 0 && (end = std::ftell(file)) > 0;
}

// Before the close: a type-4 file with data goes into the administrative
// log. False when it could not be appended whole: the file then stays, so
// that its text is not lost.
bool log_before_close(qor_conn_cxt *qor)
{
    if (qor->file == nullptr || qor->type != QOB_TYPE_BRLOG || !holds_data(qor->file)) return true;
    std::string path = admin_log_file();
    if (path.empty()) return true;
    return copy_to_log_file(qor->file, path);
}

} // namespace

void handle_qor_msg(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    int err = 0;
    if (h.message == QOR__RPC_CLOSE_REQ_MT && !log_before_close(&ctx->qor)) {
        std::fclose(ctx->qor.file);
        ctx->qor.file = nullptr;
        log_msg(0, DMN_SVC_ERROR, 0, "backup/restore log %s kept", ctx->qor.path);
        ctx->qor = qor_conn_cxt{};
        send_status(ctx, 0, nullptr);
        return;
    }
    // Writes and deletes only from a host the domain trusts, while the
    // security policy asks for trusted hosts.
    int trust = !trusted_hosts_on() || peer_trusted(ctx) ? QOR_PEER_TRUSTED : QOR_PEER_UNTRUSTED;
    if (!qor__serve(ctx->conn, &ctx->qor, trust, &err)) drop_context(ctx, "process_requests");
}

} // namespace kd::svc
