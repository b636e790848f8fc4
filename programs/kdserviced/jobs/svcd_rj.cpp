// The job requests (module 185): the scheduler sends a job in chunks to the
// daemon of the host that is to run it, and may stop it again.
#include <arpa/inet.h>
#include <cstring>
#include <new>

#include "core/jobs/job_manager.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

constexpr int kChunkHeader = 8;
constexpr int kReplyBody = 184;
constexpr int kManageBody = 224;
constexpr int kManageIdAt = 40;
constexpr int kManageIdField = 173;
constexpr int kStopOperation = RJ_MJ_CANCEL;

uint32_t get_be32(const unsigned char *at)
{
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return ntohl(v);
}

void put_be32(unsigned char *at, uint32_t value)
{
    value = htonl(value);
    std::memcpy(at, &value, sizeof value);
}

int body_length(Context *ctx)
{
    return static_cast<int>(cvd__reply_header(ctx->conn)->length) - NS_HEADER_SIZE;
}

void send_reply(Context *ctx, int status, int retry)
{
    unsigned char body[kReplyBody] = {};
    put_be32(body, static_cast<uint32_t>(status));
    put_be32(body + 4, static_cast<uint32_t>(retry));
    ns_header h{RJ_MODULE, RJ__SEND_JOB_RES_MT, 0, NS_HEADER_SIZE + kReplyBody, 0, {}};
    int err = 0;
    if (ctx->sock >= 0 && !cvd__write(ctx->conn, &h, body, &err))
        drop_context(ctx, "process_requests");
}

void drop_job_data(Context *ctx)
{
    std::vector<unsigned char>().swap(ctx->job_data);
    ctx->job_pos = 0;
    ctx->job_open = false;
}

// Whether a job of this id waits for its resources or runs here. A
// scheduler that died between this daemon's acknowledgement and its own
// record of the job sends the job again once it restarts.
bool job_already_here(const char *id)
{
    if (id == nullptr) return false;
    for (const rj_queue *q : {&rj__rsrcq, &rj__runq})
        for (const rj_job *j = q->head; j != nullptr; j = j->queue_next)
            if (j->id != nullptr && std::strcmp(j->id, id) == 0) return true;
    return false;
}

// The whole job is in: decode it, put it on disk, then queue it.
void take_job(Context *ctx)
{
    Daemon &d = daemon();
    int retry = 0;
    int status = job_intake_answer(d.trouble, &retry);
    if (status == RJ_ERR_NOT_MEMBER) {
        log_msg(0, DMN_SVC_DEBUG1, 0, "reporting not domain member to send_job, trouble 0x%X",
                d.trouble);
        send_status(ctx, status, nullptr);
        return;
    }
    if (status != 0) {
        d.resolve_requested = true;
        send_reply(ctx, status, retry);
        return;
    }
    rj_job *job = nullptr;
    int err = 0;
    const int length = static_cast<int>(ctx->job_data.size());
    if (!rj__ntoh_job(ctx->job_data.data(), length, &job, &err)) {
        send_status(ctx, err, nullptr);
        return;
    }
    if (job_already_here(job->id)) {
        // The job is acknowledged again as the one that runs: a second copy
        // would run it twice and report it twice.
        log_msg(0, DMN_SVC_INFO, 0, "job %s sent again while it is here; taken as the same job",
                job->id);
        rj__free(&job);
        send_reply(ctx, 0, 0);
        return;
    }
    auto *run = new (std::nothrow) JobRunData;
    if (run == nullptr) {
        rj__free(&job);
        send_status(ctx, RJ_ERR_NO_MEMORY, nullptr);
        return;
    }
    job->run_data = run;
    run->job = job;
    if (!journal_add(ctx->job_data.data(), length, &run->journal, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't record job %s in the job journal",
                job->id != nullptr ? job->id : "?");
        rj__free(&job);
        send_status(ctx, err, nullptr);
        return;
    }
    rj__addq(&rj__rsrcq, nullptr, job);
    d.may_wait = false;
    log_msg(0, DMN_SVC_DEBUG1, 0, "job %s queued for resources", job->id != nullptr ? job->id : "?");
    send_reply(ctx, 0, 0);
}

void send_job(Context *ctx)
{
    const int have = body_length(ctx);
    if (have < kChunkHeader) {
        drop_job_data(ctx);
        warn_malformed(ctx);
        return;
    }
    const unsigned char *b = cvd__reply_body(ctx->conn);
    const uint32_t total = get_be32(b);
    const bool first = b[4] != 0, last = b[5] != 0;
    const size_t data = static_cast<size_t>(have - kChunkHeader);
    if (first) {
        drop_job_data(ctx);
        // The announced length is the peer's word: nothing larger than a
        // job the job model would decode is allocated.
        if (total > RJ_BULK_MAX) {
            send_status(ctx, RJ_ERR_RPC_SKEWED, nullptr);
            return;
        }
        try {
            ctx->job_data.resize(total);
        } catch (const std::bad_alloc &) {
            drop_job_data(ctx);
            send_status(ctx, RJ_ERR_NO_MEMORY, nullptr);
            return;
        }
        ctx->job_open = true;
    }
    if (!ctx->job_open || total != ctx->job_data.size() ||
        data > ctx->job_data.size() - ctx->job_pos) {
        drop_job_data(ctx);
        send_status(ctx, RJ_ERR_RPC_SKEWED, nullptr);
        return;
    }
    if (data > 0) std::memcpy(ctx->job_data.data() + ctx->job_pos, b + kChunkHeader, data);
    ctx->job_pos += data;
    if (!last) {
        send_reply(ctx, 0, 0);
        return;
    }
    if (ctx->job_pos != ctx->job_data.size())
        send_status(ctx, RJ_ERR_RPC_SKEWED, nullptr);
    else
        take_job(ctx);
    drop_job_data(ctx);
}

rj_job *find_on(rj_queue *queue, const char *id)
{
    for (rj_job *j = queue->head; j != nullptr; j = j->queue_next)
        if (j->id != nullptr && std::strcmp(j->id, id) == 0) return j;
    return nullptr;
}

void manage_job(Context *ctx)
{
    if (!need_body(kManageBody, ctx)) return;
    const unsigned char *b = cvd__reply_body(ctx->conn);
    const char *id = reinterpret_cast<const char *>(b + kManageIdAt);
    if (std::memchr(id, '\0', kManageIdField) == nullptr) {
        warn_malformed(ctx);
        return;
    }
    if (b[0] != kStopOperation) {
        send_status(ctx, RJ_ERR_BAD_OPERATION, nullptr);
        return;
    }
    const char *where = "rsrcq";
    rj_job *job = find_on(&rj__rsrcq, id);
    if (job == nullptr) {
        where = "runq";
        job = find_on(&rj__runq, id);
    }
    if (job == nullptr) {
        log_msg(0, DMN_SVC_DEBUG1, 0, "Debug1: stop job %s (not found)", id);
        send_status(ctx, RJ_ERR_JOB_NOT_FOUND, nullptr);
        return;
    }
    auto *run = static_cast<JobRunData *>(job->run_data);
    if (job->queue == &rj__runq && run != nullptr && run->pid > 0) {
        int err = 0;
        if (!pr__alive(run->pid, &err)) {
            // Its end is on the way to the completion path, which reports
            // it; nothing is left to stop.
            log_msg(0, DMN_SVC_DEBUG1, 0,
                    "Debug1: stop job %s (found on runq, process not running)", id);
            send_status(ctx, 0, nullptr);
            return;
        }
        log_msg(0, DMN_SVC_DEBUG1, 0, "Debug1: stop job %s, pid %d (found on runq, process running)",
                id, run->pid);
        if (!rj__cancel_job(run->pid, &err)) {
            log_msg(0, DMN_SVC_DEBUG1, err, "Debug1: kill failed");
            send_status(ctx, err, nullptr);
            return;
        }
        send_status(ctx, 0, nullptr);
        return;
    }
    rj__rmq(job);
    journal_forget(job);
    rj__free(&job);
    log_msg(0, DMN_SVC_DEBUG1, 0, "Debug1: stop job %s (found on %s; removed and freed)", id,
            where);
    send_status(ctx, 0, nullptr);
}

} // namespace

int job_intake_answer(uint32_t trouble, int *retry)
{
    *retry = 0;
    constexpr uint32_t kNoComm = kTroubleNoAdminComm | kTroubleTryAdminComm;
    if (trouble & ~kNoComm) return RJ_ERR_NOT_MEMBER;
    if (trouble != 0) {
        *retry = kJobRetrySeconds;
        return RJ_ERR_NO_ADMIN;
    }
    return 0;
}

bool peer_is_admin_server(Context *ctx)
{
    uu_uuid peer{};
    if (ctx->conn == nullptr || !cvd__peer_cert_host(ctx->conn, &peer)) return false;
    Daemon &d = daemon();
    const uu_uuid &admin = d.admin_server ? d.host_uuid : d.admin_uuid;
    return uu__compare(&admin, &uu__nil) != 0 && uu__compare(&peer, &admin) == 0;
}

void handle_rj_msg(Context *ctx)
{
    const int message = cvd__reply_header(ctx->conn)->message;
    if (message != RJ__SEND_JOB_REQ_MT && message != RJ__MANAGE_JOB_REQ_MT) {
        warn_unsupported(ctx);
        return;
    }
    // Jobs come from the scheduler, which runs beside the administrative
    // server: anyone else could run programs here in any user's name.
    if (!peer_is_admin_server(ctx)) {
        drop_job_data(ctx);
        send_status(ctx, CVD_ERR_UNTRUSTED_HOST, nullptr);
        return;
    }
    if (message == RJ__SEND_JOB_REQ_MT)
        send_job(ctx);
    else
        manage_job(ctx);
}

} // namespace kd::svc
