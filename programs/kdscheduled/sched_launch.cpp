// Run hosts, the launch of ready jobs and the stop of cancelled ones; a run
// host or DMA host counts as reachable as sched_probe.cpp finds it.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace kd::sch
{
namespace
{

using HostPtr = std::unique_ptr<qob_object, ObjectFree>;

// The cast holds only for an object of host type, which fetch_host asks for by QOB_TYPE_HOST. The
// pointer is borrowed: it is good only while the HostPtr lives, and an empty HostPtr gives null.
qho_host *host_of(const HostPtr &p)
{
    return reinterpret_cast<qho_host *>(p.get());
}

// The caller owns the result through HostPtr, so each early return frees the object. An empty
// result means the fetch failed, and *err is what the fetch put there.
HostPtr fetch_host(const uu_uuid &u, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &u, &o, err)) return HostPtr();
    return HostPtr(o);
}

// The result goes to %s in log lines, so a job without an id gives an empty string instead of
// null.
const char *jid(const rj_job *job)
{
    return job->id != nullptr ? job->id : "";
}

// A connection to host's service daemon, after the probe has shown that it
// answers in time. Null when it cannot be had (*err why).
cvd_bhandle *connect_host(qho_host *host, int *err)
{
    // The probe only says yes or no, so the error code is set here. It comes before qsd__connect
    // because that call is given no time limit.
    if (!sch__host_reachable(host)) {
        *err = CVD_ERR_NO_SERVICE_DAEMON;
        return nullptr;
    }
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, host);
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&d, 0, &h, err)) return nullptr;
    return h;
}

void disconnect(cvd_bhandle *h)
{
    int err = 0;
    // Null is accepted, and a failed disconnect is only logged: by then the job's outcome is
    // already decided.
    if (h != nullptr && !qsd__disconnect(h, &err))
        dmn__log(0, SCH_ERROR, err, "Error: can't disconnect from service daemon");
}

bool runs_here(const rj_job *job)
{
    // A job with no run host counts as local, so it goes over the shared connection and no host
    // object is fetched for it.
    return nil(job->run_host) || same(job->run_host, my_host());
}

int resv_count(const rj_job *job)
{
    int n = 0;
    // Only the low byte of kind is compared, so bits set above it do not keep a device reservation
    // from being counted.
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next)
        if ((r->kind & 0xff) == QSD_RES_DEVICE) ++n;
    return n;
}

bool scan_control_running()
{
    // The comparison takes in every state numbered from RJ_STATE_RUNNING up, so a job past plain
    // running still counts while it is on the run queue.
    for (rj_job *j = rj__runq.head; j != nullptr; j = j->queue_next)
        if (j->job_type == RJ_TYPE_SCAN_CONTROL && j->job_state >= RJ_STATE_RUNNING) return true;
    return false;
}

bool window_closed(const rj_job *job)
{
    // Each window has its own override flag: RJ_FLAG_IGNORE_BW lets a dataset or backup job
    // through, RJ_FLAG_IGNORE_DW a duplication. Other job types are not held by a window.
    if ((job->job_type == RJ_TYPE_DATASET || job->job_type == RJ_TYPE_BACKUP) &&
        !sch__backup_window_open() && !(job->flags & RJ_FLAG_IGNORE_BW))
        return true;
    return job->job_type == RJ_TYPE_DUPLICATION && !sch__dup_window_open() &&
           !(job->flags & RJ_FLAG_IGNORE_DW);
}

// Takes one ready job as far as it can go in this pass: back to a queue, left ready, retried
// later, failed, or running. The order matters: the checks that need no connection come first, so
// a job that cannot start opens none.
void launch_one(rj_job *job)
{
    const int now = sch__now();
    if (window_closed(job)) {
        int err = 0;
        // A failed release is only logged; the job still goes back to wait.
        if (job->reservations != nullptr && !rj__release_resv(job, &err))
            dmn__log(0, SCH_ERROR, err, "Error: can't release job resources");
        // The queue link is a field of the job itself, so the job must leave its present queue
        // before it is added to another.
        rj__rmq(job);
        // It waits for drives again, not for the window alone: still ready,
        // it would be sent without the drives it gave back once the window
        // opens.
        job->job_state = RJ_STATE_PENDING_EXAM;
        rj__choose_and_addq(job, now);
        return;
    }
    // The state is left at ready, so a later pass tries again. With two such jobs ready in one
    // pass, the first is set running below and the second then stops here.
    if (job->job_type == RJ_TYPE_SCAN_CONTROL && scan_control_running()) return;
    // A dataset job is worked through by rj__ds_run in this process and is not sent to a host, so
    // it needs no connection and its attempts are not counted here.
    if (job->job_type == RJ_TYPE_DATASET) {
        int err = 0;
        if (!rj__ds_run(job, sch__report_trouble, nullptr, &err)) {
            dmn__log(0, SCH_ERROR, err, "Error: can't process dataset job %s", jid(job));
            rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_NONE, err);
        }
        return;
    }
    // Encryption is settled before any connection is made, because the job must not be sent
    // without it. A failure here ends the job and is not retried.
    if (job->job_type == RJ_TYPE_DB_BACKUP) {
        int err = 0;
        if (!sch__setup_enc(job, &err)) {
            dmn__log(0, SCH_ERROR, err, "Error: can't setup encryption for job %s", jid(job));
            rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_NONE, err);
            return;
        }
    }
    cvd_bhandle *h = nullptr;
    bool remote = !runs_here(job);
    if (!remote) {
        rj__log(job, "Dispatching job to run on administrative server.\n");
        // This connection is shared, so it must not be closed here; remote guards the disconnect
        // at the end.
        h = cvu__get_shared_conn_int();
        if (h == nullptr)
            dmn__log(DMN_FATAL, SCH_FATAL, 0, "Fatal: can't retrieve shared connection handle");
    } else {
        int err = 0;
        HostPtr host = fetch_host(job->run_host, &err);
        // A host object that cannot be read fails the job outright, while a host that cannot be
        // reached, below, only delays it by SCH_CONNECT_RETRY_S.
        if (host == nullptr) {
            rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_RESOLVE_HOST, err);
            return;
        }
        rj__log(job, "Dispatching job to run on %s.\n", host->name != nullptr ? host->name : "");
        h = connect_host(host_of(host), &err);
        if (h == nullptr) {
            rj__retry_job(job, SCH_FA_CONNECT, err, SCH_CONNECT_RETRY_S);
            return;
        }
    }
    // The attempt is counted before the send, so a send that fails counts too. A failed connection
    // has returned before this point.
    ++job->attempts;
    rj__changed(job);
    // A duplication may hold two devices, other jobs one. A backup with two reservations is warned
    // about, a duplication only from three. The warning does not stop the send.
    const int needed = job->job_type == RJ_TYPE_DUPLICATION ? 2 : 1;
    if (resv_count(job) > needed) {
        dmn__log(0, SCH_ERROR, 0, "Warning: about to send job %s having %d device reservations:",
                 jid(job), resv_count(job));
        for (const rj_resv *r = job->reservations; r != nullptr; r = r->next)
            dmn__log(0, SCH_ERROR, 0, "             device %s cookie %08X",
                     device_name(r->id).c_str(), static_cast<unsigned>(r->cookie));
    }
    int retry = 0, err = 0;
    // On failure retry tells the two cases apart: above zero it is the delay handed to
    // rj__retry_job, otherwise the job fails for good.
    if (rj__send_job(h, job, 0, &retry, &err)) {
        job->job_state = RJ_STATE_RUNNING;
        job->state_ch_time = now;
        rj__changed(job);
    } else if (retry > 0) {
        rj__retry_job(job, SCH_FA_SEND_JOB, err, retry);
    } else {
        rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_SEND_JOB, err);
    }
    if (remote) disconnect(h);
}

void release_held(rj_job *job)
{
    if (job->reservations == nullptr) return;
    int err = 0;
    if (rj__release_resv(job, &err))
        dmn__log(0, SCH_DEBUG2, 0, "Debug2: released job %s reservations", jid(job));
    else
        dmn__log(0, SCH_ERROR, err, "Error: can't release job %s reservations", jid(job));
}

// Handles one cancel request by where the job stands: not started, running on a host that can be
// reached, or running on one that cannot.
void cancel_one(rj_job *job)
{
    // Swapping the request flag for the pending one makes sch__cancel_running pass over this job
    // from now on, so a request is acted on once.
    job->flags |= RJ_FLAG_CANCEL_PEND;
    job->flags &= ~static_cast<uint32_t>(RJ_FLAG_CANCEL_REQ);
    rj__changed(job);
    // In other states there is no running program to ask, so giving back the reservations and
    // finishing the job is enough. Jobs at RJ_STATE_DEPENDENT or above keep their state.
    if (job->job_state != RJ_STATE_RUNNING && job->job_state != RJ_STATE_WAITING_FOR_USR_INPUT) {
        release_held(job);
        if (job->job_state < RJ_STATE_DEPENDENT) rj__finish_job(job, RJ_STATE_CANCELLED, 0, 0);
        return;
    }
    cvd_bhandle *h = nullptr;
    bool remote = !runs_here(job);
    std::string name = "administrative server";
    int err = 0;
    if (!remote) {
        dmn__log(0, SCH_DEBUG1, 0, "Debug1: cancel running job %s on admin server", jid(job));
        h = cvu__get_shared_conn_int();
    } else {
        HostPtr host = fetch_host(job->run_host, &err);
        if (host == nullptr) {
            dmn__log(0, SCH_ERROR, err, "Error: can't get run-host data for job %s", jid(job));
            return;
        }
        name = host->name != nullptr ? host->name : "";
        dmn__log(0, SCH_DEBUG1, 0, "Debug1: cancel running job %s on %s", jid(job), name.c_str());
        h = connect_host(host_of(host), &err);
    }
    // Nobody can be asked to stop the job, so the scheduler gives up its reservations and ends it
    // by itself.
    if (h == nullptr) {
        dmn__log(0, SCH_ERROR, err, "Error: can't connect to %s to kill job %s", name.c_str(),
                 jid(job));
        dmn__log(0, SCH_ERROR, 0, "Error: Network error detected. Host(%s) is not reachable.",
                 name.c_str());
        // The scheduler's own hold on the job's drives goes first: the
        // release by host drops the job's records, and a job whose program
        // never joined them would leave its drive reserved for good.
        int own = 0;
        // QSD_ERR_NOT_RESERVED is not logged, as it means there was no hold left to give back.
        if (job->reservations != nullptr && !rj__release_resv(job, &own) &&
            own != QSD_ERR_NOT_RESERVED)
            dmn__log(0, SCH_ERROR, own, "Error: can't release job %s reservations", jid(job));
        if (rj__release_resv_by_host(job, &err)) {
            dmn__log(0, SCH_DEBUG1, 0, "Debug1: released reservations held by job %s", jid(job));
            dmn__log(0, SCH_DEBUG1, 0, "Cancel all the jobs running on host %s", name.c_str());
        } else {
            dmn__log(0, SCH_ERROR, err, "Error: can't release job %s reservations", jid(job));
        }
        if (job->job_state < RJ_STATE_DEPENDENT) rj__finish_job(job, RJ_STATE_CANCELLED, 0, 0);
        return;
    }
    rj__log(job, "Requesting the job to stop in response to cancellation request.\n");
    // Success means only that the request was taken; the job is not finished here and keeps its
    // state.
    if (!rj__manage_job(h, job->id, RJ_MJ_CANCEL, nullptr, nullptr, nullptr, nullptr, &err)) {
        // The host no longer knows the job, so it is closed here as cancelled, unless its state is
        // already RJ_STATE_DEPENDENT or above.
        if (err == RJ_ERR_JOB_NOT_FOUND) {
            rj__log(job, "This job had stopped before we sent the \"stop\" request.\n");
            if (job->job_state < RJ_STATE_DEPENDENT)
                rj__finish_job(job, RJ_STATE_CANCELLED, 0, 0);
        } else {
            rj__log(job, "Couldn't stop job - %s\n", er__text_from_code(err));
            dmn__log(0, SCH_ERROR, err, "Error: attempt to stop running job failed");
        }
    }
    if (remote) disconnect(h);
}

} // namespace
} // namespace kd::sch

using kd::sch::nil;
using kd::sch::same;

// Picks the next usable DMA host in turn. It returns 1 with job->run_host set, or 0 with run_host
// untouched, and the caller then has to choose.
int sch__choose_dma_host(rj_job *job)
{
    auto &s = kd::sch::sched();
    if (s.dma_hosts.empty()) {
        dmn__log(0, SCH_DEBUG2, 0, "running job %s on the admin server", kd::sch::jid(job));
        return 0;
    }
    const int n = static_cast<int>(s.dma_hosts.size());
    for (int step = 1; step <= n; ++step) {
        // The search starts after the last host chosen and wraps. With three hosts and last_dma 1
        // it tries 2, 0, 1; with last_dma negative it tries 0, 1, 2.
        int i = ((s.last_dma < 0 ? -1 : s.last_dma) + step) % n;
        const char *name = s.dma_hosts[static_cast<size_t>(i)].c_str();
        qob_object *o = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, &err)) {
            dmn__log(0, SCH_WARN, err, "can't read host object for host %s", name);
            continue;
        }
        kd::sch::HostPtr host(o);
        qho_host *h = kd::sch::host_of(host);
        if (!(h->roles & (QHO_ROLE_MEDIASERVER | QHO_ROLE_ADMIN))) {
            dmn__log(0, SCH_WARN, 0, "NDMP DMA host %s is not a media server or the admin host",
                     name);
            continue;
        }
        if (h->in_service == 0) {
            dmn__log(0, SCH_INFO, 0, "NDMP DMA host %s is not in service", name);
            continue;
        }
        // The probe comes last because it goes over the network and can take up to its time limit;
        // the role and service checks need only the object.
        if (!sch__host_reachable(h)) {
            dmn__log(0, SCH_INFO, 0, "NDMP DMA host %s is not reachable", name);
            continue;
        }
        // The turn moves only when a host is chosen, so a pass that finds none leaves the starting
        // point as it was.
        s.last_dma = i;
        job->run_host = o->uuid;
        dmn__log(0, SCH_DEBUG1, 0, "selected NDMP DMA host %s for job %s", name,
                 kd::sch::jid(job));
        return 1;
    }
    return 0;
}

// Sets the run host from the drive the job was given, trying in order: the host named with this
// drive, a named host attached to it, a host sharing both drives, then the drive's first
// attachment. A catalog backup, or a drive that cannot be read, leaves the run host as it was.
void sch__choose_run_host(rj_job *job, const uu_uuid *drive, const uu_uuid *second)
{
    if (rj__is_catalog_backup(job)) return;
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, drive, &o, &err)) return;
    kd::sch::ObjectPtr dev_ptr(o);
    const auto *dev = reinterpret_cast<const qde_device *>(o);
    uu_uuid chosen{};
    bool found = false;
    for (const rj_rsrc *r = job->resources; !found && r != nullptr; r = r->next)
        if (r->type == RJ_RSRC_DEVICE && !r->any_device && same(r->first, *drive) &&
            !r->any_host) {
            chosen = r->second;
            found = true;
        }
    // Here the job named a host but left the drive open, so the host is taken only if the drive is
    // attached to it.
    for (const rj_rsrc *r = job->resources; !found && r != nullptr; r = r->next) {
        if (r->type != RJ_RSRC_DEVICE || !r->any_device || r->any_host) continue;
        for (const qde_attachment *a = dev->attachments; a != nullptr; a = a->next)
            if (same(a->host, r->second)) {
                chosen = r->second;
                found = true;
                break;
            }
    }
    if (!found && second != nullptr) {
        qob_object *o2 = nullptr;
        if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, second, &o2, &err)) {
            kd::sch::ObjectPtr other(o2);
            const auto *dev2 = reinterpret_cast<const qde_device *>(o2);
            // The first drive's attachment order decides among shared hosts. One is taken only if
            // its access mode is QHO_ACCESS_KD, so a shared host of another mode is passed over.
            for (const qde_attachment *a = dev->attachments; !found && a != nullptr; a = a->next)
                for (const qde_attachment *b = dev2->attachments; b != nullptr; b = b->next) {
                    if (!same(a->host, b->host)) continue;
                    kd::sch::HostPtr h = kd::sch::fetch_host(a->host, &err);
                    if (h != nullptr && kd::sch::host_of(h)->access_mode == QHO_ACCESS_KD) {
                        chosen = a->host;
                        found = true;
                        break;
                    }
                }
        }
    }
    if (!found && dev->attachments != nullptr) {
        chosen = dev->attachments->host;
        found = true;
    }
    if (nil(kd::sch::my_host())) dmn__log(DMN_FATAL, SCH_FATAL, 0, "Fatal: can't retrieve my host id");
    // With no attachment at all this stores a nil id, but native then stays false and the step
    // below replaces it.
    job->run_host = chosen;
    bool native = false;
    if (found) {
        kd::sch::HostPtr h = kd::sch::fetch_host(chosen, &err);
        native = h != nullptr && kd::sch::host_of(h)->access_mode == QHO_ACCESS_KD;
    }
    // A host that is not of KD access cannot keep the job, and use_dma_hosts sends even a native
    // one through the DMA list. If the list yields nothing, the job runs on this host.
    if (!native || kd::sch::sched().use_dma_hosts) {
        if (!sch__choose_dma_host(job)) job->run_host = kd::sch::my_host();
    }
    rj__changed(job);
}

// Returns 1 both when encryption is set up and when none was asked for, and 0 with *err set by the
// failed call. In launch_one a 0 fails the job.
int sch__setup_enc(rj_job *job, int *err)
{
    *err = 0;
    auto *tb = static_cast<rj_tb_data *>(job->type_data);
    // The Tervane proxy sets the job's encryption state when the database
    // asks for encryption; without it there is nothing to set up.
    if (tb == nullptr || job->encryption == 0) return 1;
    // Old values are cleared before the first step that can fail, so a failed setup leaves no
    // earlier algorithm or key hash on the job.
    job->algorithm = 0;
    std::memset(job->keyhash, 0, sizeof job->keyhash);
    std::memset(job->enc_key, 0, sizeof job->enc_key);
    kd::sch::HostPtr host = kd::sch::fetch_host(tb->host_uuid, err);
    if (host == nullptr) {
        std::string name = kd::sch::host_name(tb->host_uuid);
        rj__log(job, "unable to fetch host object %s for the job\n", name.c_str());
        dmn__log(0, SCH_WARN, *err, "setup_enc: unable to fetch host object '%s' for the job",
                 name.c_str());
        return 0;
    }
    int mode = 0, algorithm = 0;
    // Mode and algorithm arrive in locals and reach the job only on success, so job->encryption
    // still holds the original request after a failure.
    if (!rj__get_encryption_info(job, static_cast<int>(kd::sch::host_of(host)->policy), &mode,
                                 &algorithm, job->keyhash, err)) {
        dmn__log(0, SCH_WARN, *err, "setup_enc: could not set up encryption for the job");
        return 0;
    }
    job->encryption = mode;
    job->algorithm = algorithm;
    rj__changed(job);
    return 1;
}

void sch__launch(void)
{
    // The ready jobs are gathered first because launch_one can move a job to another queue, which
    // changes the link this walk follows. A job requeued during the pass is also not met a second
    // time.
    std::vector<rj_job *> ready;
    for (rj_job *job = rj__runq.head; job != nullptr; job = job->queue_next)
        if (job->job_state == RJ_STATE_READY) ready.push_back(job);
    for (rj_job *job : ready)
        kd::sch::launch_one(job);
}

void sch__cancel_running(void)
{
    // Gathered first for the same reason: cancel_one can finish a job while the list is being
    // walked. The walk uses rj__eachjob and not the run queue, so jobs that are still waiting can
    // be cancelled too.
    std::vector<rj_job *> asked;
    for (rj_job *job = rj__eachjob(nullptr); job != nullptr; job = rj__eachjob(job))
        if ((job->flags & RJ_FLAG_CANCEL_REQ) && !(job->flags & RJ_FLAG_CANCEL_PEND))
            asked.push_back(job);
    for (rj_job *job : asked)
        kd::sch::cancel_one(job);
}
