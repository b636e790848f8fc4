// The scheduler's life on the frame: its start (policies, job queue,
// schedule.ctl), who may send requests, the end of the administrative
// server's service daemon and its state lines.
#include <cerrno>
#include <new>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/logs/log_files.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace kd::sch
{
namespace
{

constexpr int kFirstLogPruneS = 45;

void shared_closed(cvd_connection *, void *)
{
    sched().admin_gone = true;
}

// The shared connection's end tells that the administrative server's
// service daemon went: the scheduler cannot work without it.
void watch_shared_conn()
{
    cvd_bhandle *h = cvu__get_shared_conn_int();
    if (h == nullptr || h->conn == nullptr || !cvd__eof_notify(h->conn, shared_closed, nullptr))
        dmn__log(DMN_FATAL, SCH_FATAL, 0, "Error: can't setup EOF handler for connection");
}

bool first_pass_pending = false;

} // namespace

Sched &sched()
{
    static Sched s;
    return s;
}

Conn *conn_of(const dmn_conn *conn)
{
    return static_cast<Conn *>(dmn__conn_data(conn));
}

int open_log(int *handle, int *err)
{
    return qtl__log_open(CVCF_NK_SCHEDULER_LOG, "", handle, err);
}

void close_log(int handle)
{
    int err = 0;
    log__close(handle, &err);
}

int start(int *err)
{
    auto &s = sched();
    *err = 0;
    watch_shared_conn();
    rj__set_free_run_data_cb(free_run_data);
    sch__read_config();
    sch__load_job_queue();
    dmn__set_log_prune(time(nullptr) + kFirstLogPruneS);
    if (!sch__open_control_file()) dmn__exit(DMN_EXIT_FATAL);
    s.last_sched_time = sch__read_last_sched_time();
    s.suspend = sch__read_suspended();
    sch__arm_midnight();
    sch__flag(SCH_W_REKEY | SCH_W_PRUNE | SCH_W_WAITQ);
    first_pass_pending = true;
    return 1;
}

int first_pass()
{
    if (!first_pass_pending) return 0;
    first_pass_pending = false;
    sch__scan_schedules(1);
    return 1;
}

int dispatch(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    switch (h->module) {
    case CVD_MODULE_CVD:
        return sch__cvd_request(conn);
    case CVD_MODULE_QTL:
        return sch__qtl_request(conn);
    case CVD_MODULE_RJ:
        return sch__job_request(conn);
    default:
        return 0;
    }
}

// A ready or running job keeps the scheduler from a quiet end.
int quiescent()
{
    return rj__runq.head == nullptr ? 1 : 0;
}

// With "trusted hosts" on, a peer could claim any host in its IDENT: only
// a host its certificate proved, and that the domain trusts, may change the
// job queue or the daemon.
int admit(dmn_conn *conn)
{
    auto &s = sched();
    const ns_header *h = dmn__conn_header(conn);
    if (h->module == CVD_MODULE_GEN || h->module == CVD_MODULE_NS) return 1;
    if (!s.trusted_hosts) return 1;
    Conn *c = conn_of(conn);
    if (c == nullptr) return 0;
    if (!c->trust_judged) {
        c->trust_judged = true;
        dmn_peer peer{};
        dmn__conn_peer(conn, &peer);
        int trusted = 0, err = 0;
        if (peer.proven && qsd__trust(&peer.proven_host, &trusted, &err)) c->trusted = trusted != 0;
        if (!c->trusted)
            dmn__log(0, SCH_WARN, err, "host %s is not trusted to use the scheduler, fd %d",
                     peer.host_name != nullptr ? peer.host_name : "(unknown)",
                     dmn__conn_socket(conn));
    }
    if (c->trusted) return 1;
    dmn__send_status(conn, CVD_ERR_UNTRUSTED_HOST, nullptr);
    dmn__conn_close_after_reply(conn);
    return 0;
}

void accepted(dmn_conn *conn)
{
    auto *c = new (std::nothrow) Conn;
    if (c == nullptr) {
        dmn__log(0, SCH_ERROR, ER_SYSTEM_BASE + ENOMEM, "can't create context for new socket");
        dmn__conn_close_after_reply(conn);
        return;
    }
    dmn__conn_set_data(conn, c);
}

void conn_gone(dmn_conn *conn)
{
    Conn *c = conn_of(conn);
    if (c == nullptr) return;
    // Jobs held on a connection that closed are never admitted.
    for (rj_job *job : c->held)
        rj__free(&job);
    dmn__conn_set_data(conn, nullptr);
    delete c;
}

void show_state()
{
    sch__show_state();
}

} // namespace kd::sch
