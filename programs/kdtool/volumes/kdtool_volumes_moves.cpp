// Media movement jobs (type 8) of chvol and recallvol: one job per pair of
// source and destination locations, holding every volume that goes that
// way, sent to the scheduler with its pick report.
#include <cstring>
#include <ctime>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/tools/tools_reports.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

constexpr char kMmTag[] = "DVrj/mm job data";
constexpr int kMovePriority = 100;
constexpr char kJobTag[] = "CVT/media movement job";

// Reads type_data as the media movement record. cvt__make_move_job attaches that record only after
// the shell is made, so a bare shell must not be passed here.
rj_mm_data *data_of(rj_job *job)
{
    return static_cast<rj_mm_data *>(job->type_data);
}

// Adds the volume to two lists that run in parallel, oids and names, and then to the job's
// resources if its source is a library. It stops at the first addition that fails and leaves the
// earlier ones in place; cvt__make_move_job then drops its whole new job.
bool add_volume(cvt_move_job &m, const unsigned char *v)
{
    rj_mm_data *d = data_of(m.job);
    const std::string id = kd::cvt::vol_id(v);
    int err = 0;
    if (!qdb__add_to_oid_list(&d->volumes, kd::cvt::vol_oid(v), 0, &err) ||
        !tx__add_to_text_list(&d->vol_names, id.c_str(), 0, &err))
        return false;
    // A volume in a library is named as a volume the job reads.
    return m.device_location == 0 || rj__add_rsrc(&m.job->resources, 1, RJ_RSRC_READABLE_VOL, 0,
                                                  id.c_str(), nullptr, nullptr, &err) != 0;
}

// Releases the job and then the list node that held it. The next pointer is not followed, so a
// caller walking the list must save it first.
void free_one(cvt_move_job *m)
{
    rj__free(&m->job);
    mm__free(kJobTag, m);
}

} // namespace

namespace kd::cvt
{

// Tries the queued jobs first and makes a new one only when none took the volume, so volumes with
// the same route normally share a job. Once linked, the new job belongs to the context.
bool move_volume(cvt_volume_context &c, const uu_uuid &destination, const unsigned char *v)
{
    if (cvt__add_to_move_job(c.jobs, &destination, v)) return true;
    cvt_move_job *made = nullptr;
    int err = 0;
    if (!cvt__make_move_job(v, &destination, &made, &err)) return false;
    // The walk keeps a pointer to the link and not to the node, so an empty list needs no case of
    // its own: tail then still points at c.jobs. Appending keeps the jobs in the order they were
    // made, which is also the order of sending.
    cvt_move_job **tail = &c.jobs;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = made;
    return true;
}

} // namespace kd::cvt

extern "C" {

// A job fits only if both its source and its destination match. The result 0 stands for no fitting
// job as well as for a failed addition.
int cvt__add_to_move_job(cvt_move_job *jobs, const uu_uuid *destination,
                         const unsigned char *volume)
{
    const uu_uuid from = kd::cvt::uuid_at(volume, kd::cvt::volrec::kCurrLocAt);
    // A null destination is compared as the nil uuid, the same value that cvt__make_move_job
    // stores for it, so a job without a destination is found again.
    const uu_uuid to = destination != nullptr ? *destination : uu__nil;
    for (cvt_move_job *m = jobs; m != nullptr; m = m->next) {
        const rj_mm_data *d = data_of(m->job);
        if (uu__compare(&d->location, &from) == 0 && uu__compare(&d->dest_location, &to) == 0)
            return add_volume(*m, volume) ? 1 : 0;
    }
    return 0;
}

// Builds a job around its first volume. On success the caller owns *job and must link or release
// it; on failure *job stays null and the partly built job is released.
int cvt__make_move_job(const unsigned char *volume, const uu_uuid *destination,
                       cvt_move_job **job, int *err)
{
    *err = 0;
    *job = nullptr;
    void *policy = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_VAULTING, 0, &policy, err) || policy == nullptr) {
        cvt__error(*err, "Error: can't get vaulting policy information\n");
        return 0;
    }
    const bool autorun =
        static_cast<const cvcf_vaulting_record *>(policy)->auto_run_media_movement_jobs != 0;
    // The zeroed node has a null next, which move_volume relies on when it hangs the node at the
    // end of the list.
    auto *m = static_cast<cvt_move_job *>(mm__calloc(kJobTag, 1, sizeof(cvt_move_job)));
    if (m == nullptr) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: can't create media movement job\n");
        return 0;
    }
    if (!rj__make_shell(RJ_TYPE_MEDIA_MOVEMENT, &m->job, err)) {
        cvt__error(*err, "Error: can't create media movement job\n");
        free_one(m);
        return 0;
    }
    auto *d = static_cast<rj_mm_data *>(mm__calloc(kMmTag, 1, sizeof(rj_mm_data)));
    if (d == nullptr) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: can't create media movement job\n");
        free_one(m);
        return 0;
    }
    // From here on the record hangs on the job, which data_of needs when add_volume runs below.
    m->job->type_data = d;
    m->job->intro_time = static_cast<int32_t>(std::time(nullptr));
    m->job->priority = kMovePriority;
    // Clears this one bit and leaves the other flags as rj__make_shell set them. With auto-run on,
    // the flags are not touched.
    if (!autorun) m->job->flags &= ~static_cast<uint32_t>(RJ_FLAG_POTENT);
    d->location = kd::cvt::uuid_at(volume, kd::cvt::volrec::kCurrLocAt);
    d->dest_location = destination != nullptr ? *destination : uu__nil;
    qob_object *from = nullptr;
    // The location is fetched only to learn whether it has a device. That must be known before
    // add_volume runs, because it decides whether the volume is also named as a resource.
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &d->location, &from, err)) {
        cvt__error(*err, "Error: can't fetch location object\n");
        free_one(m);
        return 0;
    }
    m->device_location =
        uu__compare(&reinterpret_cast<qlo_location *>(from)->device, &uu__nil) != 0 ? 1 : 0;
    qob__free(from);
    if (!add_volume(*m, volume)) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(0, "Error: can't add resource specification to job\n");
        free_one(m);
        return 0;
    }
    *job = m;
    return 1;
}

// Accepts a null pointer or an empty list. The caller's head moves on with each job freed, so it
// ends as null.
void cvt__free_move_jobs(cvt_move_job **jobs)
{
    while (jobs != nullptr && *jobs != nullptr) {
        cvt_move_job *next = (*jobs)->next;
        free_one(*jobs);
        *jobs = next;
    }
}

// Empties the job list whether or not the sending works: while h is null the loop only unlinks and
// frees, so no job is left for a second try. With no jobs it opens no connection and returns 0.
int cvt__send_move_jobs(cvt_volume_context *c)
{
    int status = 0;
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (c->jobs != nullptr && !cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED,
                                                     nullptr, 0, &h, &err)) {
        cvt__error(err, "Error: can't connect to the schedule daemon\n");
        status = 1;
    }
    while (c->jobs != nullptr) {
        cvt_move_job *m = c->jobs;
        // The job is unlinked before it is sent and freed, so the context does not point at a
        // released node.
        c->jobs = m->next;
        if (h != nullptr) {
            if (m->job->id != nullptr) mm__free("DVrj/job id", m->job->id);
            m->job->id = tx__malloc_and_copy("DVrj/job id", kd::cvt::job_user());
            int extra = 0;
            if (!rj__send_job(h, m->job, 0, &extra, &err)) {
                cvt__error(err, "Error: can't submit media movement request %s\n",
                           m->job->id != nullptr ? m->job->id : "");
                status = 1;
            } else {
                int e = 0;
                if (!tx__add_to_text_list(&c->sent, m->job->id, 0, &e)) status = 1;
                // A failed pick report is printed but leaves the status alone, as the job itself
                // has been submitted by then.
                if (!qtl__vol_create_report(m->job, nullptr, QTL_REPORT_PICK, &e))
                    cvt__error(e, "Error: can't create pick report for media movement job %s\n",
                               m->job->id);
            }
        }
        free_one(m);
    }
    if (h != nullptr) cvd__disconnect_buffered(h, &err);
    return status;
}

} // extern "C"
