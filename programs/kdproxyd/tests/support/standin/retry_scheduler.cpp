// A scheduler stand-in for kdproxyd's tests, on the domain daemons' frame
// as component 15, so that a service daemon starts it in kdscheduled's place
// and its port registry sends the proxy here. It answers the first job sent
// whole with a refusal that asks for another try after KD_RETRY_MS
// milliseconds (3000 without it) and every later one with success, the job
// id being the sender's owner name and a sequence number. Only the proxy
// (component 83) may send a job; chunks are gathered up to the job
// protocol's own limit. Its log, kdretryschedd.log in the temp directory,
// tells each answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/tools/tools.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/frame/daemon_frame.h"

namespace
{

uint32_t get_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

constexpr int kProxyComponent = 83;
constexpr int kSendDataAt = 8;
constexpr int kReplyBody = 200 - NS_HEADER_SIZE;
constexpr int kJobIdField = 173;
constexpr int kInfo = 6;

const dmn_level_row kLevels[] = {
    {"debug2", 0}, {"debug1", 2}, {"note", 4},   {"info", 6},  {"xcr", 8},
    {"warn", 10},  {"error", 12}, {"fatal", 14}, {nullptr, 0},
};

struct Standin {
    std::vector<unsigned char> job; // the chunks of the job being sent
    uint32_t total = 0;
    int answered = 0; // jobs answered
};

Standin &standin()
{
    static Standin s;
    return s;
}

void reply(dmn_conn *conn, int status, int extra, const char *id)
{
    unsigned char out[kReplyBody] = {};
    put_be32(out, static_cast<uint32_t>(status));
    put_be32(out + 4, static_cast<uint32_t>(extra));
    if (id != nullptr) std::snprintf(reinterpret_cast<char *>(out + 8), kJobIdField, "%s", id);
    ns_header rh{};
    rh.module = RJ_MODULE;
    rh.message = RJ__SEND_JOB_RES_MT;
    rh.length = NS_HEADER_SIZE + kReplyBody;
    dmn__conn_reply(conn, &rh, out);
}

int retry_ms()
{
    const char *v = std::getenv("KD_RETRY_MS");
    int ms = v != nullptr ? std::atoi(v) : 0;
    return ms > 0 ? ms : 3000;
}

void send_job(dmn_conn *conn)
{
    Standin &s = standin();
    int body = static_cast<int>(dmn__conn_header(conn)->length) - NS_HEADER_SIZE;
    if (body < kSendDataAt) return dmn__malformed_msg(conn);
    const unsigned char *b = dmn__conn_body(conn);
    uint32_t total = get_be32(b);
    bool first = b[4] != 0, last = b[5] != 0;
    size_t chunk = static_cast<size_t>(body - kSendDataAt);
    if (first) {
        s.job.clear();
        s.total = total;
    }
    if (total != s.total || total > RJ_BULK_MAX || s.job.size() + chunk > total)
        return reply(conn, RJ_ERR_RPC_SKEWED, 0, nullptr);
    s.job.insert(s.job.end(), b + kSendDataAt, b + kSendDataAt + chunk);
    if (!last) return reply(conn, 0, 0, "");
    rj_job *job = nullptr;
    int err = 0;
    if (s.job.size() != total ||
        !rj__ntoh_job(s.job.data(), static_cast<int>(s.job.size()), &job, &err))
        return reply(conn, err != 0 ? err : RJ_ERR_RPC_SKEWED, 0, nullptr);
    std::string owner = job->id != nullptr ? job->id : "";
    rj__free(&job);
    if (s.answered++ == 0) {
        int ms = retry_ms();
        dmn__log(0, kInfo, 0, "job of '%s' refused: try again in %d ms", owner.c_str(), ms);
        return reply(conn, RJ_ERR_NO_ADMIN, ms, nullptr);
    }
    std::string id = owner + "/" + std::to_string(s.answered);
    dmn__log(0, kInfo, 0, "job of '%s' accepted as '%s'", owner.c_str(), id.c_str());
    reply(conn, 0, 0, id.c_str());
}

int dispatch(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    if (h->module != RJ_MODULE || h->message != RJ__SEND_JOB_REQ_MT) return 0;
    dmn_peer peer{};
    dmn__conn_peer(conn, &peer);
    if (peer.component != kProxyComponent) {
        dmn__log(0, kInfo, 0, "job from component %d refused", peer.component);
        dmn__send_status(conn, RJ_ERR_NO_PRIVILEGE, nullptr);
        return 1;
    }
    send_job(conn);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    rj__init();
    dmn_daemon d{};
    d.program = "kdretryschedd";
    d.title = "KD retry scheduler stand-in";
    d.version = "kdretryschedd 10.04.00";
    d.component = 15;
    d.usage = "usage: kdretryschedd [-V] [-d] [-M] [<port>]\n";
    d.rock_name = "kdretryschedd.lck";
    d.log_name = "kdretryschedd.log";
    d.level_table = kLevels;
    d.levels = dmn_levels{0, 2, 4, 6, 8, 10, 12, 14, 16};
    d.default_level = 4;
    // The domain's certificates, as the scheduler loads them.
    d.object_flags = QTL_INIT_NO_SERVICE_CHECK;
    d.dispatch = dispatch;
    return dmn__main(&d, argc, argv);
}
