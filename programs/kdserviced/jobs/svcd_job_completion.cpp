// The end of a job step's program: the job is read back from its bin file
// (the program may have changed it), then runs its next step, runs a step
// again, or is finished and reported to the scheduler. Device trouble takes
// the device out of service and hands the job back for a retry at once.
#include <cstdlib>
#include <cstring>

#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

constexpr int kDevIntErrorCount = 17; // the device's consecutive error count

// Worked out anew by scan_job_exits on each scan; set_job_running can raise it between two scans.
bool g_running = false;

// For messages: a job without an id is logged as "?" instead of handing printf a null string.
const char *id_of(const rj_job *job)
{
    return job->id != nullptr ? job->id : "?";
}

// The run data is null for a job that carries none, so scan_job_exits tests the result before it
// looks at the pid.
JobRunData *run_of(const rj_job *job)
{
    return static_cast<JobRunData *>(job->run_data);
}

// Compares all bytes with a zeroed uuid; a nil device in the run data means that no device
// reservation was taken over.
bool nil(const uu_uuid &u)
{
    static const uu_uuid zero{};
    return std::memcmp(&u, &zero, sizeof u) == 0;
}

// The device object's name or, when the object cannot be fetched or has no name, the text of its
// uuid. The fetch error is dropped because the result goes into messages alone.
std::string device_name(const uu_uuid &device)
{
    qob_object *o = nullptr;
    int err = 0;
    std::string name;
    if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device, &o, &err)) {
        if (o->name != nullptr) name = o->name;
        qob__free(o);
    }
    if (name.empty()) {
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&device, text);
        name = text;
    }
    return name;
}

// Hands the notice to notify_job. A failure is logged and not returned, so the callers go on and
// free the job either way; a report must therefore come before finish_job, while the job still
// exists.
void report(const rj_job *job, int operation, const JobNotice &n)
{
    int e = 0;
    if (!notify_job(job, operation, n, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't report job %s", id_of(job));
}

// with_need_op decides whether need_op is sent at all. Ends judged by decide_completion send it;
// failures met before that judgement leave it out.
void report_complete(const rj_job *job, int state, int fail_action, int error, int need_op,
                     bool with_need_op)
{
    JobNotice n;
    n.state = state;
    n.fail_action = fail_action;
    n.error = error;
    n.has_extra = with_need_op;
    n.extra = need_op;
    report(job, kJobComplete, n);
}

// The notice's fields are reused here: retries carries the delay and retry_value the need_op
// figure. device_trouble passes a delay of 0, complete_backup the delay that decide_completion
// chose.
void report_retry(const rj_job *job, int delay, int need_op)
{
    JobNotice n;
    n.retries = delay;
    n.retry_value = need_op;
    report(job, kJobRetry, n);
}

// The job's restart context is forgotten: the next run starts over.
void drop_restart(rj_job *job)
{
    // Valid for a plain backup with type data; both callers have checked this before they call.
    auto *bu = static_cast<rj_bu_data *>(job->type_data);
    bu->restart_uuid = uu_uuid{};
    // The notice's uuid stays nil, which tells the scheduler that the job no longer has a restart
    // context.
    JobNotice n;
    report(job, kJobSetRuuid, n);
}

// The fail action for a program whose end came with an unexpected error code, chosen by the kind
// of program the step runs. Where the exit could be judged, the fail action comes from
// decide_completion instead.
int step_fail_action(int step)
{
    switch (step) {
    case kStepMount:
        return kFailActionExec;
    case kStepBackup:
    case kStepRestore:
    case kStepTvBackup:
    case kStepTvRestore:
        return kFailActionKdtar;
    case kStepScan:
    case kStepMove:
        return kFailActionMediaMgr;
    case kStepDuplicate:
        return kFailActionDupVol;
    default:
        return kFailActionNone;
    }
}

bool keep_job_files()
{
    // The variable's presence is enough, whatever its value. Without it the cached testing policy
    // decides, and while that class is not cached the files are removed.
    if (std::getenv("CVKEEPSTATE") != nullptr) return true;
    const auto *testing =
        static_cast<const cvcf_testing_record *>(daemon().policy[CVCF_CLASS_TESTING]);
    return testing != nullptr && testing->keep_stat_and_bdf_files;
}

// The lines go through "%s" so that a percent sign in one of them is not taken as a format.
void record(rj_job *job, const std::vector<std::string> &lines)
{
    for (const std::string &l : lines)
        rj__log(job, "%s", l.c_str());
}

// The device's consecutive error count after this run; -1 when unknown.
int adjust_device_count(const uu_uuid &device, bool dev_err)
{
    if (nil(device)) return -1;
    // The 0 is what CVCF_DEV_INT_SET stores: a run without a device error clears the count, so
    // errors add up only when they follow each other without a good run between. On return value
    // holds the count.
    int value = 0, err = 0;
    if (!cvcf__dev_int_op(&device, kDevIntErrorCount,
                          dev_err ? CVCF_DEV_INT_INCR : CVCF_DEV_INT_SET, &value, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't adjust consecutive device error count");
        return -1;
    }
    return value;
}

// The device part of a completion (steps 10 and 11 of a backup). True
// when the job was handed back (its end is the caller's to free).
bool device_trouble(rj_job *job, const qtl_exit_class &cls, const CompletionOutcome &out, int count,
                    bool retry_sent)
{
    const JobRunData *run = run_of(job);
    std::string name;
    if (cls.dev_err) {
        name = device_name(run->device);
        log_msg(0, DMN_SVC_NOTE, 0, "increased device error counter for %s to %d", name.c_str(),
                count);
        if (out.at_limit)
            log_msg(0, DMN_SVC_NOTE, 0, "device error counter for %s now at limit; seeking help",
                    name.c_str());
    }
    // 0 means the device stays in service and the caller reports the job in the usual way, even
    // when the counter was raised above.
    if (out.dev_delay == 0) return false;
    record(job, device_error_lines(out.dev_delay));
    int err = 0;
    // A positive delay is passed on as it is, a negative one as 0, the value mount_ended also uses
    // for a stuck tape. For example 120 gives 120 and a look at the returns soon, while -1 gives 0
    // and no such look.
    if (!qsd__out_of_service(&run->device, job->id, out.dev_delay > 0 ? out.dev_delay : 0, &err)) {
        rj__log(job, "Error: can't mark job's device not in service - %s\n", er__get_error(err));
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't mark job %s's device not in service",
                id_of(job));
    } else if (out.dev_delay > 0) {
        look_at_returns_soon();
    }
    // complete_backup may have sent a retry with its own delay already; a second notice would ask
    // for the same job twice.
    if (!retry_sent) report_retry(job, 0, cls.need_op);
    // Help has been asked for, so counting starts again at 0; otherwise the next error would find
    // the device still at its limit.
    if (out.at_limit && !nil(run->device)) {
        int zero = 0;
        if (!cvcf__dev_int_op(&run->device, kDevIntErrorCount, CVCF_DEV_INT_SET, &zero, &err))
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't reset consecutive device error count");
    }
    // True even when the device could not be marked: the job was handed back all the same, and the
    // caller must not report it complete as well.
    return true;
}

CompletionInput input_of(JobKind kind, const rj_job *job, int code, int status)
{
    // Fills what is common to all kinds of job. The device count, file number and data failures
    // are for the caller to add before decide_completion, as far as its kind has them.
    CompletionInput in;
    in.kind = kind;
    in.code = code;
    in.status = status;
    qtl_job_ref ref{job->id};
    qtl__classify_error(&ref, code, status, &in.cls);
    const Daemon &d = daemon();
    const auto *sched = static_cast<const cvcf_scheduler_record *>(d.policy[CVCF_CLASS_SCHEDULER]);
    // Until the scheduler policy is cached, the default of CompletionInput stands.
    if (sched != nullptr) in.max_data_retries = sched->max_data_retries;
    in.retry_time = d.retry_time;
    in.device_retries = d.device_retries;
    return in;
}

// A job's dataset that cannot be decoded or made at its end: reported
// failed rather than left unreported.
void fail_undecodable(rj_job *job, int err)
{
    // Frees the job, so the caller must return at once.
    report_complete(job, RJ_STATE_FAILED, kFailActionExec, err, 0, false);
    finish_job(job);
}

// A mount step ended (kdexec): the next step, the mount again without
// restart data, or the device's failure.
void mount_ended(rj_job *job, int status)
{
    // Handles the exit of steps 1, 10 and 11. On each path the job is passed to run_job or
    // finish_job, and neither leaves it for the caller to use.
    JobRunData *run = run_of(job);
    if (job->job_type == RJ_TYPE_BACKUP && run->step == kStepMount &&
        status == kExitNoRestartData && job->type_data != nullptr) {
        log_msg(0, DMN_SVC_DEBUG2, 0, "rerunning mount without \"restart\" option");
        // The context goes before the new start, so that the mount is not asked for the same
        // restart data again. run->step is still the mount step, which is what run_job dispatches.
        drop_restart(job);
        run_job(job);
        return;
    }
    if (status == 0) {
        // A duplication goes from 10 to 11 and then to 9, one successful exit at a time; a backup
        // or restore goes from 1 to its kdtar step.
        const int next = step_after_mount(job, run->step);
        if (next != 0) {
            run->step = next;
            run_job(job);
            return;
        }
        // Never silently lost: the scheduler hears of a job that cannot go on.
        log_msg(0, DMN_SVC_WARN, 0, "job exit not handled at line %d", __LINE__);
        report_complete(job, RJ_STATE_FAILED, kFailActionExec, RJ_ERR_WRONG_TYPE, 0, false);
        finish_job(job);
        return;
    }
    // From here on the mount has failed. Two exit codes also take the device out of service: a
    // stuck tape with 0, a failed open with 60, after which its return is looked for soon.
    const std::string name = device_name(run->device);
    int err = 0;
    bool take = false;
    if (status == kExitStuckTape) {
        take = true;
        if (qsd__out_of_service(&run->device, job->id, 0, &err))
            rj__log(job, "Note: possibility of a stuck tape, device %s taken out of service.\n",
                    name.c_str());
    } else if (status == kExitOpenFailed) {
        take = true;
        if (qsd__out_of_service(&run->device, job->id, 60, &err)) {
            look_at_returns_soon();
            rj__log(job, "Note: open failed, device %s taken out of service.\n", name.c_str());
            log_msg(0, DMN_SVC_INFO, 0, "Info: job %s's device %s taken out of service.",
                    id_of(job), name.c_str());
        }
    }
    // err is still 0 unless marking the device failed, so this tells a refused request from a
    // successful one.
    if (take && err != 0) {
        rj__log(job, "Error: can't mark job's device %s not in service - %s\n", name.c_str(),
                er__get_error(err));
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't mark job %s's device %s not in service.",
                id_of(job), name.c_str());
    }
    JobNotice n;
    n.state = RJ_STATE_FAILED;
    n.fail_action = kFailActionMount;
    // The base keeps kdexec's exit codes apart from other error numbers while the scheduler can
    // still see which one it was.
    n.error = kKdexecErrorBase + status;
    n.uuid = run->device;
    report(job, kJobDvxFail, n);
    finish_job(job);
}

// One job whose program ended.
void job_ended(rj_job *job)
{
    // Sorts the end into stopped by the daemon, unexpected, or judged by the step. For the last,
    // the job read from the bin file replaces the one in memory.
    JobRunData *run = run_of(job);
    // Copied now because run->exit and run->pid are cleared below, before the step's handler runs.
    const int code = run->exit.status, status = run->exit.exit_code, pid = run->pid;
    // Off the run queue first: the job is about to be freed, replaced or dispatched again, and
    // dispatch_job puts it back itself.
    rj__rmq(job);
    // A stopped job is reported as killed with its signal. It is not read back, and no retry or
    // device count comes into play.
    if (stopped_by_daemon(code, status)) {
        log_msg(0, DMN_SVC_NOTE, 0, "Note: job %s running in pid %d exited with signal %d",
                id_of(job), pid, status);
        JobNotice n;
        n.signal = status;
        report(job, kJobKill, n);
        finish_job(job);
        return;
    }
    // Success, a failing exit code and a signal can be judged by the step's handler. Any other
    // code says the end itself went wrong, so the code is reported as the job's error.
    if (code != 0 && code != CVU_ERR_PROGRAM_FAILED && code != CVU_ERR_PROGRAM_SIGNALLED) {
        log_msg(0, DMN_SVC_ERROR, code, "Error: job %s running in pid %d exited unexpectedly",
                id_of(job), pid);
        report_complete(job, RJ_STATE_FAILED, step_fail_action(run->step), code, 0, false);
        finish_job(job);
        return;
    }
    rj_job *fresh = nullptr;
    int err = 0;
    if (job->id == nullptr || !dvx__read_job_bin(job->id, 1, &fresh, &err)) {
        report_complete(job, RJ_STATE_FAILED, kFailActionReadJob, err, 0, false);
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't read job %s data from kdexec pid %d",
                id_of(job), pid);
        finish_job(job);
        return;
    }
    // The run data goes with the job as the program left it.
    fresh->run_data = run;
    // Run data and job point at each other; both links must move to the new job.
    run->job = fresh;
    // Detached before the free: rj__free would otherwise release the run data that the new job now
    // uses.
    job->run_data = nullptr;
    rj__free(&job);
    job = fresh;
    // Without this reset a step started again would still carry the old ended mark, and the next
    // scan would take it for finished.
    run->pid = 0;
    run->exit = cvu_run_record{};
    log_msg(0, DMN_SVC_DEBUG1, 0, "job %s exited with %X/%d", id_of(job),
            static_cast<unsigned>(code), status);
    // The handler takes over the job: it may free it, start it again or hold it, so nothing here
    // may touch it afterwards.
    switch (run->step) {
    case kStepBackup:
    case kStepTvBackup:
        complete_backup(job, code, status);
        break;
    case kStepRestore:
    case kStepTvRestore:
        complete_restore(job, code, status);
        break;
    case kStepScan:
    case kStepMove:
        complete_operation(job, code, status);
        break;
    case kStepDuplicate:
        complete_duplication(job, code, status);
        break;
    // A signal is passed on as 128 plus its number, so signal 11 becomes 139 and cannot be
    // mistaken for the success code 0.
    case kStepMount:
    case kStepDupMountRead:
    case kStepDupMountWrite:
        // Its exit codes are kdexec's; a signal is none of them.
        mount_ended(job, code == CVU_ERR_PROGRAM_SIGNALLED ? 128 + status : status);
        break;
    default:
        log_msg(0, DMN_SVC_WARN, 0, "job exit not handled at line %d", __LINE__);
        report_complete(job, RJ_STATE_FAILED, kFailActionExec, RJ_ERR_WRONG_TYPE, 0, false);
        finish_job(job);
        break;
    }
}

} // namespace

// The per-job files a finished step leaves: kept for a look, else gone.
void dispose_job_files(rj_job *job, std::initializer_list<std::pair<int, const char *>> files)
{
    // All paths are made before a file is touched, so a name that cannot be made leaves every file
    // in place.
    std::vector<std::pair<std::string, const char *>> paths;
    for (const auto &[kind, word] : files) {
        std::string path;
        int err = 0;
        if (!job_file_name(job, kind, &path, &err)) {
            rj__log(job, "Error: can't make %s file pathname - %s\n", word, er__get_error(err));
            return;
        }
        paths.emplace_back(path, word);
    }
    const bool keep = keep_job_files();
    for (const auto &[path, word] : paths) {
        if (keep)
            rj__log(job, "    Saved %s file %s\n", word, path.c_str());
        else
            remove_file(path.c_str());
    }
}

bool job_running()
{
    return g_running;
}

// For a program started between scans; the flag holds until the next scan_job_exits works it out
// from the queue.
void set_job_running()
{
    g_running = true;
}

// The last call for a job, whose pointer is invalid afterwards. A failed release of the
// reservations is logged and does not keep the job alive.
void finish_job(rj_job *job)
{
    int e = 0;
    if (!rj__release_resv(job, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't release the reservations of job %s", id_of(job));
    // Must precede the free, since the entry's number is kept in the run data. Callers report
    // first, so the entry outlives the request to send the report.
    journal_forget(job);
    rj__rmq(job);
    rj__free(&job);
}

// Handles each ended program on the run queue and returns whether there was one.
bool scan_job_exits()
{
    g_running = false;
    bool handled = false;
    rj_job *next = nullptr;
    for (rj_job *job = rj__runq.head; job != nullptr; job = next) {
        // Taken before job_ended, which may free this job or queue it elsewhere.
        next = job->queue_next;
        const JobRunData *run = run_of(job);
        // Without run data or a pid the job has no program whose end could be awaited.
        if (run == nullptr || run->pid <= 0) continue;
        if (!run->exit.ended) {
            g_running = true;
            continue;
        }
        handled = true;
        job_ended(job);
    }
    // A step started again is on the run queue with its program running.
    for (rj_job *job = rj__runq.head; job != nullptr; job = job->queue_next)
        if (const JobRunData *run = run_of(job); run != nullptr && run->pid > 0) g_running = true;
    return handled;
}

void complete_backup(rj_job *job, int code, int status)
{
    // The order matters: the dataset is opened, the status file read into it, the outcome decided
    // from both, and the dataset written back before the files go and the report is sent.
    JobRunData *run = run_of(job);
    const bool tervane = run->step == kStepTvBackup;
    cvu_str *dsx = nullptr;
    qds_item *hosts = nullptr;
    int err = 0;
    if (!tervane) {
        auto *bu = static_cast<rj_bu_data *>(job->type_data);
        // A dataset that decodes to nothing counts as a failure too; with err still 0 the job is
        // reported with QDS_ERR_INCONSISTENT_USAGE.
        if (bu == nullptr || !qds__read_exp(&bu->dsx, &hosts, &err) || hosts == nullptr) {
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't expand job %s dataset", id_of(job));
            qds__free_all_sibs(hosts, &err);
            fail_undecodable(job, err != 0 ? err : QDS_ERR_INCONSISTENT_USAGE);
            return;
        }
        dsx = &bu->dsx;
    } else {
        // A Tervane backup has no dataset to expand here; one item named after this host is made
        // to take up the figures of the status file.
        auto *tb = static_cast<rj_tb_data *>(job->type_data);
        if (tb == nullptr || !qds__create_item(QDS_DATASET, daemon().host_name.c_str(),
                                               QDS_PLACE_NONE, nullptr, &hosts, &err)) {
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't create job %s dataset", id_of(job));
            fail_undecodable(job, err != 0 ? err : QDS_ERR_INCONSISTENT_USAGE);
            return;
        }
        dsx = &tb->dsx;
    }
    CompletionInput in = input_of(tervane ? JobKind::TvBackup : JobKind::Backup, job, code, status);
    record(job, completion_lines("Backup", code, status, in.cls));
    if (!tervane && code == CVU_ERR_PROGRAM_FAILED && status == kExitNoRestart) {
        log_msg(0, DMN_SVC_DEBUG2, 0, "rerunning job %s without \"restart\" option", id_of(job));
        // The rerun starts at the mount step, not at kdtar. It leaves before the device count is
        // adjusted and the status file read, so the abandoned run affects neither.
        qds__free_all_sibs(hosts, &err);
        drop_restart(job);
        run->step = kStepMount;
        run_job(job);
        return;
    }
    // Needed before the decision, which compares the count with the retry limit; -1 stands for
    // unknown.
    in.device_count = adjust_device_count(run->device, in.cls.dev_err != 0);
    std::string index;
    // Must come before dispose_job_files, which normally removes the status file. Index data is
    // asked for in a plain backup only.
    read_status_file(job, hosts, tervane ? nullptr : &index);
    in.file_number = hosts->file_number;
    in.data_failures = hosts->data_failures;
    const CompletionOutcome out = decide_completion(in);
    hosts->data_failures = static_cast<int16_t>(out.data_failures);
    // A failure here is logged and the completion goes on, so the scheduler still hears of the
    // job's end.
    if (!qds__write_exp(hosts, dsx, &err))
        log_msg(0, DMN_SVC_ERROR, err, "can't update expanded dataset");
    qds__free_all_sibs(hosts, &err);
    if (tervane)
        dispose_job_files(job, {{CVCF_NK_JOB_STATUS, "stat"}});
    else
        dispose_job_files(job, {{CVCF_NK_BDF, "bdf"}, {CVCF_NK_JOB_STATUS, "stat"}});
    // Only a plain backup is retried after a delay; this notice takes the place of the completion
    // report.
    const bool retry_sent = !tervane && out.state == RJ_STATE_PENDING_TIME;
    if (retry_sent) report_retry(job, out.retry_delay, in.cls.need_op);
    // device_trouble comes first in the test so that a bad device is taken out of service even
    // when a retry was already sent.
    if (!device_trouble(job, in.cls, out, in.device_count, retry_sent) && !retry_sent) {
        // When the job is held it is neither reported nor freed here; the outcome is passed along
        // for the later report.
        if (hold_for_index(job, index, out.state, out.fail_action, out.error, in.cls.need_op))
            return;
        report_complete(job, out.state, out.fail_action, out.error, in.cls.need_op, true);
    }
    finish_job(job);
}

void complete_restore(rj_job *job, int code, int status)
{
    JobRunData *run = run_of(job);
    const bool tervane = run->step == kStepTvRestore;
    if (job->type_data == nullptr) {
        log_msg(0, DMN_SVC_ERROR, 0, "Error: can't find job %s restore data", id_of(job));
        fail_undecodable(job, RJ_ERR_WRONG_TYPE);
        return;
    }
    CompletionInput in =
        input_of(tervane ? JobKind::TvRestore : JobKind::Restore, job, code, status);
    record(job, completion_lines("Restore", code, status, in.cls));
    // The device is counted as for a backup, but there is no delayed retry: the job is either
    // handed back for device trouble or reported complete.
    in.device_count = adjust_device_count(run->device, in.cls.dev_err != 0);
    const CompletionOutcome out = decide_completion(in);
    if (tervane)
        dispose_job_files(job, {{CVCF_NK_JOB_STATUS, "stat"}});
    else
        dispose_job_files(job, {{CVCF_NK_RDF, "rdf"}, {CVCF_NK_JOB_STATUS, "stat"}});
    if (!device_trouble(job, in.cls, out, in.device_count, false))
        report_complete(job, out.state, out.fail_action, out.error, in.cls.need_op, true);
    finish_job(job);
}

// Scans and moves touch neither the device error count nor the device's service state, and leave
// no step files to dispose of.
void complete_operation(rj_job *job, int code, int status)
{
    CompletionInput in = input_of(JobKind::Operation, job, code, status);
    record(job, completion_lines("Operation", code, status, in.cls));
    const CompletionOutcome out = decide_completion(in);
    report_complete(job, out.state, out.fail_action, out.error, in.cls.need_op, true);
    finish_job(job);
}

void complete_duplication(rj_job *job, int code, int status)
{
    JobRunData *run = run_of(job);
    CompletionInput in = input_of(JobKind::Duplication, job, code, status);
    record(job, completion_lines("Duplication", code, status, in.cls));
    // The count belongs to the device reservation taken over last, the one device the run data
    // remembers.
    in.device_count = adjust_device_count(run->device, in.cls.dev_err != 0);
    const CompletionOutcome out = decide_completion(in);
    if (!device_trouble(job, in.cls, out, in.device_count, false))
        report_complete(job, out.state, out.fail_action, out.error, in.cls.need_op, true);
    finish_job(job);
}

} // namespace kd::svc
