// rmjob: removes finished jobs from the scheduler, the subordinates before
// their job, each confirmed, together with their transcripts. A job that
// is still active, or has an active subordinate, is left whole.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/streams/network_streams.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

struct Run {
    cvt_job_options o{};
    cvd_bhandle *h = nullptr;
    const cvu_host_id *id = nullptr;
    unsigned char confirm = CVT_CONFIRM_ASK;
    bool failed = false;
    ~Run()
    {
        int err = 0;
        if (h != nullptr) cvd__disconnect_buffered(h, &err);
        cvt__free_job_options(&o);
    }
};

void remove_transcript(Run &r, const rj_job *job, const char *id)
{
    const bool gui = kd::cvt::session().gui;
    kd::cvt::TranscriptHost where;
    int err = 0;
    if (!kd::cvt::transcript_host(job->run_host, r.id->admin, &where, &err)) {
        if (err == QOB_ERR_UUID_NOT_FOUND) return;
        if (gui)
            cvt__error(err, "Error: can't fetch host object for job %s to delete transcript\n", id);
        else
            cvt__error(0, "Error: can't fetch host object for job %s to delete transcript -\n       %s\n",
                       id, er__get_error(err));
        r.failed = true;
        return;
    }
    if (r.o.verbose) cvt__print("Info: removing transcript for job %s on %s.\n", id, where.name());
    if (cvcf__fileop(&where.d, CVCF_FILEOP_DELETE, CVCF_NK_TRANSCRIPT,
                     kd::cvt::transcript_name(id).c_str(), 0, &err) ||
        err == ER_SYSTEM_BASE + ENOENT || err == ENOENT)
        return;
    if (err == NS_ERR_TIMED_OUT) {
        cvt__error(0, "Info: can't delete transcript file for job %s.\n", id);
        cvt__error(err, "Info: Host(%s) having the transcript is not reachable\n", where.name());
    } else {
        cvt__error(err, "Error: can't delete transcript file for job %s\n", id);
    }
    r.failed = true;
}

void remove_job(void *data, const char *id, rj_job *job)
{
    Run &r = *static_cast<Run *>(data);
    if (!cvt__confirm(CVT_DEFAULT_NO, &r.confirm, "remove", "job", "jobs", id)) return;
    if (!r.o.quiet) cvt__print("Info: removing job %s.\n", id);
    const int zero = 0;
    int err = 0;
    if (!rj__manage_job(r.h, id, RJ_MJ_REMOVE, &zero, &zero, &zero, &zero, &err)) {
        cvt__error(err, "Error: can't remove job %s\n", id);
        r.failed = true;
        return;
    }
    if (!r.o.keepxcr) remove_transcript(r, job, id);
}

// Whether a job of the tree of named is active (ready, running or waiting
// for input). The scheduler's listing selects by state only the named job
// and lists its subordinates whatever their state, so a dataset job that
// waits for its running backups lists nothing as active: each job of the
// tree is asked for its own state.
bool tree_active(Run &r, const char *named, int *err)
{
    tx_text_list *list = nullptr;
    if (!cvt__list_job_tree(r.h, named, CVT_JSEL_EVERY, &list, err)) return false;
    bool active = false;
    for (int i = 0; list != nullptr && i < list->count && !active; ++i) {
        char id[RJ_XJOBID_BUF];
        rj_job *job = nullptr;
        int e = 0;
        if (!cvt__read_listed_job(r.h, list->entries[i], id, &job, &e)) continue;
        active = job->job_state >= RJ_STATE_READY && job->job_state < RJ_STATE_DEPENDENT;
        rj__free(&job);
    }
    tx__free_text_list(&list);
    return active;
}

void remove_one(Run &r, const char *named)
{
    tx_text_list *active = nullptr;
    int err = 0;
    if (!cvt__list_job_tree(r.h, named, CVT_JSEL_ACTIVE, &active, &err)) {
        cvt__error(err, "Error: can't get job data for %s\n", named);
        r.failed = true;
        return;
    }
    bool busy = active != nullptr && active->count > 0;
    tx__free_text_list(&active);
    if (!busy) {
        busy = tree_active(r, named, &err);
        if (err != 0) {
            cvt__error(err, "Error: can't get job data for %s\n", named);
            r.failed = true;
            return;
        }
    }
    if (busy) {
        cvt__error(0, "Error: job %s is active or has active subordinates.\n", named);
        if (!kd::cvt::session().gui)
            cvt__error(0, "       Use \"lsjob -Aj %s\" to display them.\n", named);
        return;
    }
    int failed = 0;
    cvt__walk_job_tree(r.h, named, remove_job, &r, &failed);
    if (failed) r.failed = true;
}

} // namespace

extern "C" {

int cvt__rmjob(int argc, char **argv)
{
    Run r;
    int level = 0;
    if (!kd::cvt::begin_job_command(argc, argv, cvt__rmjob_options, &r.o, &level, &r.id)) return 1;
    if (r.o.nq) r.confirm = CVT_CONFIRM_ALL;
    if (!cvt__connect_scheduler(&r.h)) return 1;
    for (int i = 0; i < r.o.job_ids->count && !kd::cvt::interrupted; ++i) {
        const char *named = r.o.job_ids->entries[i];
        if (!cvt__may_access_job(level, named, 0, 1)) continue;
        remove_one(r, named);
    }
    return r.failed ? 1 : 0;
}

} // extern "C"
