// canceljob: cancels pending and running jobs, the subordinates before
// their job, and drops the restart context a cancelled job leaves, so that
// no later backup restarts from it.
#include <cstring>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/util/utilities.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// State of one canceljob run, handed to the visitor through its void pointer. The destructor
// covers each early return of the command; the handle may still be null then, so it is tested.
struct Run {
    cvt_job_options o{};
    cvd_bhandle *h = nullptr;
    const cvu_host_id *id = nullptr;
    std::vector<rre_context> contexts;
    bool failed = false;
    int visited = 0, eligible = 0, cancelled = 0;
    ~Run()
    {
        int err = 0;
        if (h != nullptr) cvd__disconnect_buffered(h, &err);
        cvt__free_job_options(&o);
    }
};

// Takes one snapshot of the restart contexts before the first cancellation. A context that can't
// be read is left out without failing the load.
bool load_contexts(Run &r)
{
    rre_context all{};
    uu_list *uuids = nullptr;
    int err = 0;
    if (!rre__find_context(&all, &uuids, &err)) {
        cvt__error(err, "Error: can't enumerate checkpoints\n");
        return false;
    }
    for (int i = 0; uuids != nullptr && i < uuids->count; ++i) {
        rre_context c{};
        c.uuid = uuids->uuids[i];
        if (rre__get_context(&c, &err)) r.contexts.push_back(c);
    }
    uu__free_uuid_list(&uuids);
    return true;
}

void drop_contexts(Run &r, const char *id)
{
    for (auto it = r.contexts.begin(); it != r.contexts.end();) {
        // The comparison is bounded by the field's size, so it doesn't run past a job_id that
        // fills its array.
        if (std::strncmp(it->job_id, id, sizeof it->job_id) != 0) {
            ++it;
            continue;
        }
        int err = 0;
        if (!rre__delete_context(&it->uuid, &err)) {
            cvt__error(err, "Error: can't delete checkpoint for job %s\n", id);
            r.failed = true;
        }
        // The entry goes even if its deletion failed, so it isn't tried twice. It must come after
        // the delete call, which reads the uuid from the entry; erase returns the next position,
        // hence no increment here.
        it = r.contexts.erase(it);
    }
}

void cancel_job(void *data, const char *id, rj_job *job)
{
    Run &r = *static_cast<Run *>(data);
    int err = 0;
    ++r.visited;
    const int state = job->job_state;
    // States below RJ_STATE_CANCELLED are the ones that can be cancelled. If the scheduler
    // refuses, the job stays counted as eligible but not as cancelled, and its restart contexts
    // are kept.
    if (state < RJ_STATE_CANCELLED) {
        ++r.eligible;
        const int zero = 0;
        if (!rj__manage_job(r.h, id, RJ_MJ_CANCEL, &zero, &zero, &zero, &zero, &err)) {
            cvt__error(err, "Error: can't cancel job %s\n", id);
            r.failed = true;
            return;
        }
        ++r.cancelled;
        if (!r.o.quiet) cvt__print("Info: cancelled job %s.\n", id);
        drop_contexts(r, id);
    } else if (state == RJ_STATE_CANCELLED) {
        // Without --verbose an already cancelled job counts only as visited, so a run over nothing
        // else ends in the "no jobs were eligible" error. With it, the job also counts as eligible
        // and cancelled.
        if (!r.o.verbose) return;
        ++r.eligible;
        ++r.cancelled;
        cvt__error(0, "Info: cancelled job %s.\n", id);
    } else if (r.o.verbose) {
        cvt__error(0, "Info: job %s is not pending or running.\n", id);
    }
}

void cancel_one(Run &r, const char *named)
{
    int failed = 0;
    cvt__walk_job_tree(r.h, named, cancel_job, &r, &failed);
    if (failed) r.failed = true;
}

} // namespace

extern "C" {

int cvt__canceljob(int argc, char **argv)
{
    Run r;
    int level = 0;
    if (!kd::cvt::begin_job_command(argc, argv, cvt__canceljob_options, &r.o, &level, &r.id))
        return 1;
    if (!cvt__connect_scheduler(&r.h)) return 1;
    // Loaded before the loop because drop_contexts() works from this list; if it can't be read,
    // the command ends with no job cancelled.
    if (!load_contexts(r)) return 1;
    for (int i = 0; i < r.o.job_ids->count && !kd::cvt::interrupted; ++i) {
        const char *named = r.o.job_ids->entries[i];
        if (!cvt__may_access_job(level, named, 0, 1)) continue;
        cancel_one(r, named);
    }
    if (r.visited == 0) return r.failed ? 1 : 0;
    if (r.eligible == 0) {
        cvt__error(0, "Error: no jobs were eligible for cancellation.\n");
        return 1;
    }
    // For a tree of three jobs of which one had already finished, visited is 3 and eligible and
    // cancelled are 2, giving "2 jobs were cancelled".
    if (r.o.verbose) {
        if (r.cancelled > 0)
            cvt__print("Info: %d job%s cancelled.\n", r.cancelled, r.cancelled == 1 ? " was" : "s were");
        else
            cvt__print("Info: no jobs were cancelled.\n");
    }
    return r.failed ? 1 : 0;
}

} // extern "C"
