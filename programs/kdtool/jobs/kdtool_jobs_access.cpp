// Who may act on which job, the scheduler connection, and the walk over a
// job with its subordinates that the job commands share.
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

extern "C" {

// The wider right is asked for first, so a user who holds both gets CVT_JOBS_ANY. The level is
// written on each path, CVT_JOBS_NONE included. With report 0 the function only answers and prints
// nothing.
int cvt__job_access_level(int any_right, int own_right, int report, int *level)
{
    *level = CVT_JOBS_NONE;
    if (qtl__user_has(any_right))
        *level = CVT_JOBS_ANY;
    else if (qtl__user_has(own_right))
        *level = CVT_JOBS_OWN;
    if (*level != CVT_JOBS_NONE) return 1;
    if (report) cvt__error(0, "Error: insufficient rights to perform operation.\n");
    return 0;
}

int cvt__job_rights_level(int any_right, int own_right, int *level)
{
    return cvt__job_access_level(any_right, own_right, 1, level);
}

// At the own level the owner is read from the ID itself: the text before the first separator must
// be the logged-in user's whole name. A null ID, no session user or no separator means refusal.
int cvt__may_access_job(int level, const char *job_id, int external, int report)
{
    if (level == CVT_JOBS_ANY) return 1;
    if (level == CVT_JOBS_OWN && job_id != nullptr) {
        const qob_object *u = kd::cvt::session().logged_in;
        const char *sep = std::strchr(job_id, external ? '@' : '/');
        // The lengths are compared as well because strncmp alone would accept a longer name. For
        // user "bob", "bob/12" has its separator at offset 3 and passes, while "bobby/12" has it
        // at 5 and is refused.
        if (u != nullptr && u->name != nullptr && sep != nullptr &&
            static_cast<size_t>(sep - job_id) == std::strlen(u->name) &&
            std::strncmp(job_id, u->name, std::strlen(u->name)) == 0)
            return 1;
    }
    if (report) cvt__error(0, "Error: no permission to access job %s.\n", job_id ? job_id : "");
    return 0;
}

// On success the caller owns the handle and must disconnect it, as the destructor of Run does.
int cvt__connect_scheduler(cvd_bhandle **out)
{
    int err = 0;
    *out = nullptr;
    if (cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, out, &err))
        return 1;
    cvt__error(err, "Error: can't connect to scheduler\n");
    return 0;
}

int cvt__list_job_tree(cvd_bhandle *h, const char *job_id, int selection, tx_text_list **list,
                       int *err)
{
    *list = nullptr;
    rj_job_filter f{};
    f.flags = static_cast<uint16_t>(selection);
    f.sub_level = 9;
    // The filter starts zeroed and the copy stops one byte short of the field, so the ID stays
    // terminated; a longer one is cut.
    std::strncpy(f.job_id, job_id, sizeof f.job_id - 1);
    return rj__enum_xjobs(h, &f, list, err);
}

// Fills order with indexes into list, deepest subordinates first, keeping list order within a
// depth. Entries with seq {5,0,0}, {5,1,0} and {5,1,2} have 0, 1 and 2 sub-numbers, so order
// becomes 2, 1, 0. An entry matches one depth only, so order needs room for list->count values.
int cvt__job_tree_order(const tx_text_list *list, int *order, int *failed)
{
    int n = 0;
    if (list == nullptr) return 0;
    for (int depth = 3; depth >= 0; --depth)
        for (int i = 0; i < list->count; ++i) {
            int user_length = 0, seq[3] = {}, cached = 0, err = 0;
            if (!rj__decode_xjobid(list->entries[i], &user_length, seq, &cached, &err)) {
                // A bad ID shows up in the first pass, at depth 3, which places nothing since subs
                // is at most 2. The result is then 0, and the walk visits no job instead of part
                // of a tree.
                cvt__error(err, "Error: can't decode xjobid %s\n", list->entries[i]);
                *failed = 1;
                return n;
            }
            // seq[0] is the job number; the sub-numbers follow it.
            const int subs = seq[2] != 0 ? 2 : seq[1] != 0 ? 1 : 0;
            if (subs == depth) order[n++] = i;
        }
    return n;
}

// The id buffer is the caller's, RJ_XJOBID_BUF bytes in the callers here. On success the caller
// also owns *job and releases it with rj__free.
int cvt__read_listed_job(cvd_bhandle *h, const char *xid, char *id, rj_job **job, int *err)
{
    *job = nullptr;
    id[0] = '\0';
    if (rj__xjobid_to_jobid(xid, id) == nullptr) {
        *err = RJ_ERR_NOT_XJOBID;
        return 0;
    }
    return rj__inq_job(h, id, job, err);
}

// The tree is listed once, but each job is read just before its visit, so the visitor sees the
// state of that moment. The ID and the job are only lent: both are gone after the visit. The walk
// sets *failed but doesn't clear it, so callers start it at 0. A visitor reports its own failures
// through data and can't stop the walk.
void cvt__walk_job_tree(cvd_bhandle *h, const char *job_id, cvt_job_visit visit, void *data,
                        int *failed)
{
    tx_text_list *list = nullptr;
    int err = 0;
    if (!cvt__list_job_tree(h, job_id, CVT_JSEL_EVERY, &list, &err)) {
        cvt__error(err, "Error: can't get job data for %s\n", job_id);
        *failed = 1;
        return;
    }
    if (list == nullptr || list->count == 0) {
        tx__free_text_list(&list);
        cvt__error(0, "Error: no job called \"%s\" exists.\n", job_id);
        *failed = 1;
        return;
    }
    std::vector<int> order(static_cast<size_t>(list->count));
    const int n = cvt__job_tree_order(list, order.data(), failed);
    // The interrupt is looked at between jobs, so a visit that has begun runs to its end.
    for (int k = 0; k < n && !kd::cvt::interrupted; ++k) {
        char id[RJ_XJOBID_BUF];
        rj_job *job = nullptr;
        if (!cvt__read_listed_job(h, list->entries[order[k]], id, &job, &err)) {
            cvt__error(err, "Error: can't read job data for %s\n", list->entries[order[k]]);
            *failed = 1;
            // One unreadable job marks the walk as failed, but the others are still visited.
            continue;
        }
        visit(data, id, job);
        rj__free(&job);
    }
    tx__free_text_list(&list);
}

} // extern "C"

namespace kd::cvt
{

bool begin_job_command(int argc, char **argv, const go__option *table, cvt_job_options *o,
                       int *level, const cvu_host_id **id)
{
    // Cleared before the first return, because the caller's destructor frees this record even when
    // the rights check fails.
    std::memset(o, 0, sizeof *o);
    if (!cvt__job_rights_level(CVT_RIGHT_MODANYJOB, CVT_RIGHT_MODOWNJOBS, level)) return false;
    cvt__register_host_data();
    int err = 0;
    if (!cvu__get_host_id(id, &err)) {
        cvt__error(err, "Error: can't get host id\n");
        return false;
    }
    if (!cvt__parse_job_options(argc, argv, GO_OPTIONS_AFTER_NAMES, table, o)) return false;
    if (o->job_ids == nullptr || o->job_ids->count == 0) {
        cvt__error(0, "Error: at least one job ID is required.\n");
        cvt__free_job_options(o);
        return false;
    }
    return true;
}

TranscriptHost::~TranscriptHost()
{
    qob__free(host);
}

const char *TranscriptHost::name() const
{
    return host != nullptr && host->name != nullptr ? host->name : "administrative server";
}

// Only the first slash changes, so "bob/12" becomes "bob@12", the form cvt__may_access_job() reads
// when external is set.
std::string transcript_name(const std::string &job_id)
{
    std::string name = job_id;
    const size_t slash = name.find('/');
    if (slash != std::string::npos) name[slash] = '@';
    return name;
}

bool transcript_host(const uu_uuid &run_host, const uu_uuid &local, TranscriptHost *out, int *err)
{
    *err = 0;
    // A nil run host is treated like the local one: the administrative descriptor is used and no
    // host object is fetched, which is the case name() covers with its fallback text.
    if (uu__compare(&run_host, &uu__nil) == 0 || uu__compare(&run_host, &local) == 0) {
        out->d = cvd__admin_cdesc;
        return true;
    }
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &run_host, &out->host, err)) {
        // Reset so that the destructor has nothing to release after a failed fetch.
        out->host = nullptr;
        return false;
    }
    qho__mk_host_cdesc(&out->d, reinterpret_cast<qho_host *>(out->host));
    return true;
}

} // namespace kd::cvt
