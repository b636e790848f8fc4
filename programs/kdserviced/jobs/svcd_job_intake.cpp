// The intake of the resource queue and the dispatch of a job's step: the
// owner's rights, the reservations taken over, the program started.
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

#include "core/jobs/job_bin.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/events/event_manager.h"
#include "platform/errors/errors.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_job_line.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// Each job moves in one direction: run_resource_queue walks rj__rsrcq, take_in checks the owner,
// takes over the reservations and picks the first step, and run_job has dispatch_job start that
// step's program and move the job to rj__runq. What must outlive a single step (step, pid, exit
// record, owner, device) sits in the JobRunData hung on job->run_data, which take_in sets up
// before dispatch_job reads it. Failures on the way end in finish_failed, which frees the job, so
// a caller must not touch the job after one.
constexpr int kDeviceKind = 1;
// Reported for a job that fails before its first dispatch; run_job reports kFailActionExec
// instead.
constexpr int kFailActionReserve = 8;
constexpr int kQueueRetrySeconds = 60;

// Zero means no retry is pending. It is set only when the shared connection fails its check, and
// cleared by the next check that succeeds.
time_t g_queue_due = 0;

const char *id_of(const rj_job *job)
{
    return job->id != nullptr ? job->id : "?";
}

// The right a job's owner needs: backups of others' data (PRIV) or of
// their own, restores likewise.
uint32_t needed_right(const rj_job *job)
{
    const bool priv = (job->flags & RJ_FLAG_PRIV) != 0;
    const bool backup = job->job_type == RJ_TYPE_BACKUP || job->job_type == RJ_TYPE_DB_BACKUP;
    if (backup) return priv ? QCL_RIGHT_BACKUPPRIV : QCL_RIGHT_BACKUPSELF;
    return priv ? QCL_RIGHT_RESTPRIV : QCL_RIGHT_RESTSELF;
}

// The owner's rights; the owner fields go into the run data. false with
// *err, *logged telling whether the failure was logged already.
bool check_owner(rj_job *job, JobRunData *run, bool *logged, int *err)
{
    *logged = false;
    // The owner is the part of the id before the first slash: "anna/12" gives "anna". An id
    // without a slash names no owner, so no object is fetched and the owner fields of the run data
    // stay as they were.
    const char *slash = std::strchr(job->id, '/');
    if (slash == nullptr) return true;
    std::string owner(job->id, static_cast<size_t>(slash - job->id));
    qob_object *uo = nullptr, *co = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_USER, owner.c_str(), &uo, err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't fetch user object for job %s", job->id);
        *logged = true;
        return false;
    }
    auto *user = reinterpret_cast<qus_user *>(uo);
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &user->class_uuid, &co, err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't fetch class object for job %s", job->id);
        *logged = true;
        qob__free(uo);
        return false;
    }
    auto *cls = reinterpret_cast<qcl_class *>(co);
    // needed_right names one right, and the class must hold it; the class's other rights don't
    // matter here.
    bool ok = (cls->rights & needed_right(job)) != 0;
    if (!ok) {
        *err = RJ_ERR_NO_PRIVILEGE;
        log_msg(0, DMN_SVC_ERROR, *err,
                "Error: can't run job %s because class %s lacks required privilege", job->id,
                co->name);
        *logged = true;
    } else {
        run->domains = user->domains;
        // The list now belongs to the run data, and free_job_run_data frees it. Without this null
        // the user object, freed below, would still point at it.
        user->domains = nullptr;
        if (user->email != nullptr) run->email = user->email;
        run->unix_name = user->unix_name;
        run->group = user->unix_group;
        run->owner = uo->uuid;
    }
    qob__free(co);
    qob__free(uo);
    return ok;
}

// The last stop of a failed job. A notice or a release that fails is only logged, so the journal
// entry, the queue link and the job itself are cleared in any case. The job is still intact while
// it is reported and released, and is gone on return. take_in calls this with jobs it has already
// unlinked, so rj__rmq runs a second time on them.
void finish_failed(rj_job *job, int fail_action, int error)
{
    JobNotice n;
    n.error = error;
    n.state = RJ_STATE_FAILED;
    n.fail_action = fail_action;
    int e = 0;
    if (!notify_job(job, kJobComplete, n, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't report job %s", id_of(job));
    if (!rj__release_resv(job, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't release the reservations of job %s", id_of(job));
    journal_forget(job);
    rj__rmq(job);
    rj__free(&job);
}

// Takes one job off the resource queue and starts its first step.
void take_in(rj_job *job)
{
    rj__rmq(job);
    auto *run = static_cast<JobRunData *>(job->run_data);
    // A job can arrive with run data already attached; it is reused, so what it holds, such as the
    // journal handle, is kept.
    if (run == nullptr) {
        run = new (std::nothrow) JobRunData;
        if (run == nullptr) {
            finish_failed(job, kFailActionReserve, QSD_ERR_NO_MEMORY);
            return;
        }
        job->run_data = run;
    }
    run->job = job;
    int err = 0;
    bool logged = false;
    bool ok = job->id != nullptr && check_owner(job, run, &logged, &err);
    // Stops at the first reservation that can't be taken over; finish_failed then releases through
    // the job. The cookie passed in is the one the job came with, and the one handed back replaces
    // it in the record. With several devices, run->device ends up as the last one.
    for (rj_resv *r = job->reservations; ok && r != nullptr; r = r->next) {
        uint32_t cookie = static_cast<uint32_t>(r->cookie);
        ok = reserve_for_job(r->kind, &r->id, &cookie, &err);
        if (ok) r->cookie = static_cast<int32_t>(cookie);
        if (ok && r->kind == kDeviceKind) run->device = r->id;
    }
    if (!ok) {
        if (!logged)
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't prepare job %s to run", id_of(job));
        finish_failed(job, kFailActionReserve, err);
        return;
    }
    // Sent only once the whole list has been taken over: a failure part way has already returned
    // above.
    if (job->reservations != nullptr) {
        JobNotice n;
        if (!notify_job(job, kJobRelease, n, &err))
            log_msg(0, DMN_SVC_ERROR, err, "can't report job %s", id_of(job));
    }
    // Only the first step is chosen here. Backups and restores begin with a mount, and
    // step_after_mount names what follows it.
    switch (job->job_type) {
    case RJ_TYPE_SCAN_CONTROL:
        run->step = kStepScan;
        break;
    case RJ_TYPE_MEDIA_MOVEMENT:
        run->step = kStepMove;
        break;
    case RJ_TYPE_DUPLICATION:
        run->step = kStepDupMountRead;
        break;
    case RJ_TYPE_BACKUP:
    case RJ_TYPE_RESTORE:
    case RJ_TYPE_DB_BACKUP:
    case RJ_TYPE_DB_RESTORE:
        run->step = kStepMount;
        break;
    default:
        // Nothing runs here for these: the scheduler's own kinds of job.
        log_msg(0, DMN_SVC_DEBUG1, 0, "job %s of type %d is not run here; freed", id_of(job),
                job->job_type);
        journal_forget(job);
        rj__free(&job);
        return;
    }
    run_job(job);
}

} // namespace

// The order matters: the child event holds the address of run->exit, so it is removed before the
// record is deleted. Clearing job->run_data makes a second call do nothing.
void free_job_run_data(rj_job *job)
{
    auto *run = static_cast<JobRunData *>(job->run_data);
    if (run == nullptr) return;
    // The event would write into the freed record when the program ends.
    if (run->pid > 0 && !run->exit.ended) {
        int e = 0;
        ev__delete(EV_CHILD, run->pid, &run->exit, &e);
    }
    tx__free_text_list(&run->domains);
    delete run;
    job->run_data = nullptr;
}

bool reserve_for_job(int kind, const uu_uuid *resource, uint32_t *cookie, int *err)
{
    *err = 0;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return false;
    Daemon &d = daemon();
    // The admin server reserves within its own process, under its host id and pid; other hosts go
    // through qsd__reserve. In both cases cookie is read and written.
    if (d.admin_server)
        return qsd__local_reserve(kind, resource, &id->host, static_cast<int>(getpid()),
                                  kCompServiced, cookie, &qsd__pseudo_local_res, err) != 0;
    // Fails at once while the daemon has connection trouble, with the connection's own error if
    // there is one.
    if (d.trouble != 0) {
        *err = dmn__shared_conn_error() != 0 ? dmn__shared_conn_error() : QSD_ERR_NO_CONNECTION;
        return false;
    }
    return qsd__reserve(kind, resource, cookie, nullptr, err) != 0;
}

void run_resource_queue()
{
    Daemon &d = daemon();
    if (rj__rsrcq.head == nullptr) return;
    time_t now = time(nullptr);
    // A check that fails at 1000 sets the due time to 1060: calls up to 1059 return at once with
    // the jobs still queued, and the call at 1060 checks again.
    if (g_queue_due != 0 && now < g_queue_due) return;
    int err = 0;
    if (!dmn__check_shared_conn(d.admin_server ? 1 : 0, &err)) {
        g_queue_due = now + kQueueRetrySeconds;
        return;
    }
    g_queue_due = 0;
    rj_job *next = nullptr;
    for (rj_job *job = rj__rsrcq.head; job != nullptr; job = next) {
        // Read before take_in, which unlinks the job and may free it.
        next = job->queue_next;
        if (job->queue != &rj__rsrcq)
            fatal_exit(0, "Job %s is on the resource queue, but the queue pointer is %p.",
                       id_of(job), static_cast<void *>(job->queue));
        take_in(job);
    }
}

// On false the job has been reported as failed and freed. True also covers steps that start no
// program.
bool run_job(rj_job *job)
{
    int err = 0;
    if (dispatch_job(job, &err)) return true;
    rj__log(job, "Error: service daemon can't execute job - %s\n", er__get_error(err));
    log_msg(0, DMN_SVC_ERROR, err, "Error: can't execute job %s", id_of(job));
    finish_failed(job, kFailActionExec, err);
    return false;
}

namespace
{

// A backup resumed from a checkpoint too often, or where restarts are
// off, starts over.
void restart_limit(rj_job *job)
{
    auto *bu = static_cast<rj_bu_data *>(job->type_data);
    if (job->job_type != RJ_TYPE_BACKUP || bu == nullptr) return;
    // A reference to the daemon's own slot, so a record loaded here stays cached for later calls.
    // If the policy can't be had, the checkpoint is left as it is.
    void *&record = daemon().policy[CVCF_CLASS_OPERATIONS];
    int e = 0;
    if (!cache_policy_class(CVCF_CLASS_OPERATIONS, &record, &e) || record == nullptr) return;
    const auto *ops = static_cast<const cvcf_operations_record *>(record);
    if (!ops->restartable_backups) {
        // A nil restart_uuid is what makes the backup start over. With a maximum of 3, a job with
        // n_restarts 2 still resumes; at 3 it starts over and counts from 0 again.
        bu->restart_uuid = uu__nil;
    } else if (bu->n_restarts >= ops->max_checkpoint_restarts) {
        bu->restart_uuid = uu__nil;
        bu->n_restarts = 0;
        rj__log(job, "Info: this job has reached the maximum restart limit; starting over.\n");
    }
}

bool is_kdtar_step(int step)
{
    // Relies on the numeric order of the step constants: a new step placed between these two would
    // get a kdtar command line.
    return step >= kStepBackup && step <= kStepTvRestore;
}

} // namespace

// A duplication passes through two mounts: kStepDupMountRead leads to kStepDupMountWrite, and that
// to kStepDuplicate. kStepNull means that nothing follows, also for a step that is not a mount.
int step_after_mount(const rj_job *job, int step)
{
    const bool duplication = job->job_type == RJ_TYPE_DUPLICATION;
    if (step == kStepDupMountRead && duplication) return kStepDupMountWrite;
    if (step == kStepDupMountWrite && duplication) return kStepDuplicate;
    if (step != kStepMount) return kStepNull;
    switch (job->job_type) {
    case RJ_TYPE_BACKUP:
        return kStepBackup;
    case RJ_TYPE_RESTORE:
        return kStepRestore;
    case RJ_TYPE_DB_BACKUP:
        return kStepTvBackup;
    case RJ_TYPE_DB_RESTORE:
        return kStepTvRestore;
    default:
        return kStepNull;
    }
}

const char *step_label(int step)
{
    // Indexed by the step's number, so the order must match the step constants. Numbers 0 to 11
    // have a label; others give "?".
    static const char *const labels[] = {"null",           "mount",
                                         "backup",         "restore",
                                         "Tervane-backup", "Tervane-restore",
                                         "Tervane-parent", "scan-control",
                                         "media-movement", "duplication-parent",
                                         "dupmount-read",  "dupmount-write"};
    if (step < 0 || step >= static_cast<int>(sizeof labels / sizeof labels[0])) return "?";
    return labels[step];
}

// On false the job is left for the caller to clean up, as run_job does through finish_failed. On
// success it is on rj__runq with its pid set, unless the step has no program.
bool dispatch_job(rj_job *job, int *err)
{
    *err = 0;
    auto *run = static_cast<JobRunData *>(job->run_data);
    // Has to come before the job file is written, so that the program reads the restart data
    // already cleared.
    if (run->step == kStepMount) restart_limit(job);
    char path[CVCF_PATH_MAX] = "";
    if (!dvx__write_job_bin(job, path, sizeof path, err)) {
        rj__log(job, "Error: can't write to job binary file - %s\n", er__get_error(*err));
        return false;
    }
    // These steps start no program: the job file is written, but pid, journal and queue stay
    // untouched.
    if (run->step == kStepNull || run->step == kStepTvParent) return true;
    std::string line;
    int component = CVU_COMPONENT_KDTAR;
    if (is_kdtar_step(run->step)) {
        // The reason is in the job's log already.
        if (!kdtar_command_line(job, run->step, &line, err)) return false;
    } else if (!step_command_line(job, run->step, &line, &component, err)) {
        rj__log(job, "Error: can't build the command line - %s\n", er__get_error(*err));
        return false;
    }
    log_msg(0, DMN_SVC_DEBUG2, 0, "%s", line.c_str());
    // The step goes into the journal before its program starts: a daemon
    // killed as the program starts still knows at its restart what the
    // program was for (a mount's left-overs on the drive are cleared by it).
    int e = 0;
    if (!journal_set_pid(run->journal, 0, run->step, &e))
        log_msg(0, DMN_SVC_WARN, e, "can't record the run step of job %s in the job journal",
                id_of(job));
    int pid = 0;
    if (!cvd__local_inv_component(component, line.c_str(), nullptr, nullptr, 0, 0, &pid, err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't execute job");
        return false;
    }
    run->pid = pid;
    // The record may still hold the exit of the job's previous step. It is reset before the event
    // is added, since the event writes into it.
    run->exit = cvu_run_record{};
    if (!ev__add(EV_CHILD, pid, &run->exit, cvu__process_kid, "DVdvsd/job child process event",
                 err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't create child process event");
        // No event exists for this pid; left set, it would make free_job_run_data try to delete
        // one.
        run->pid = 0;
        return false;
    }
    if (!journal_set_pid(run->journal, pid, run->step, &e))
        log_msg(0, DMN_SVC_WARN, e, "can't record pid %d of job %s in the job journal", pid,
                id_of(job));
    // A job at a later step may still be on a queue, so it is unlinked before it is added.
    rj__rmq(job);
    rj__addq(&rj__runq, nullptr, job);
    return true;
}

bool job_program_owner(int pid, uu_uuid *owner)
{
    *owner = uu_uuid{};
    if (pid <= 0) return false;
    for (const rj_job *job = rj__runq.head; job != nullptr; job = job->queue_next) {
        const auto *run = static_cast<const JobRunData *>(job->run_data);
        // An ended program's pid can be given to a new process by the system, so such a record
        // must not answer for it.
        if (run == nullptr || run->pid != pid || run->exit.ended) continue;
        *owner = run->owner;
        return true;
    }
    return false;
}

void free_job_queues()
{
    // Takes the head until the queue is empty, so the loop ends only because rj__rmq moves the
    // head on; the job must be unlinked before it is freed.
    for (rj_queue *q : {&rj__rsrcq, &rj__runq})
        while (rj_job *job = q->head) {
            rj__rmq(job);
            rj__free(&job);
        }
}

} // namespace kd::svc
