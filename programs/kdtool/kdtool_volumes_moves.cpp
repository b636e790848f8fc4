// Media movement jobs (type 8) of chvol and recallvol: one job per pair of
// source and destination locations, holding every volume that goes that
// way, sent to the scheduler with its pick report.
#include <cstring>
#include <ctime>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/media/tools_reports.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/internal/kdtool_session.h"
#include "programs/kdtool/internal/kdtool_volumes.h"

namespace
{

constexpr char kMmTag[] = "DVrj/mm job data";
constexpr int kMovePriority = 100;

// Valid only after make_move_job has hung its rj_mm_data on type_data; the cast itself checks
// nothing.
rj_mm_data *data_of(rj_job *job)
{
    return static_cast<rj_mm_data *>(job->type_data);
}

// Records the volume in two lists of the job, its oid in volumes and its id in vol_names, so that
// entry n of one belongs to entry n of the other. Both must be added to together.
bool add_volume(kd::cvt::MoveJob &m, const unsigned char *v)
{
    rj_mm_data *d = data_of(m.job);
    const std::string id = kd::cvt::vol_id(v);
    int err = 0;
    if (!qdb__add_to_oid_list(&d->volumes, kd::cvt::vol_oid(v), 0, &err) ||
        !tx__add_to_text_list(&d->vol_names, id.c_str(), 0, &err))
        return false;
    // A volume in a library is named as a volume the job reads.
    return !m.device_location || rj__add_rsrc(&m.job->resources, 1, RJ_RSRC_READABLE_VOL, 0,
                                               id.c_str(), nullptr, nullptr, &err) != 0;
}

} // namespace

namespace kd::cvt
{

// Two volumes share a job only when both ends match: the location the volume is in now and the
// destination. With a job for A to C in the list, a volume going from B to C finds no match and
// gets false, which leads move_volume to start a new job.
bool add_to_move_job(MoveJobs &jobs, const uu_uuid &destination, const unsigned char *v)
{
    const uu_uuid from = uuid_at(v, kVolCurrLocation);
    for (MoveJob &m : jobs.list) {
        const rj_mm_data *d = data_of(m.job);
        if (uu__compare(&d->location, &from) == 0 && uu__compare(&d->dest_location, &destination) == 0)
            return add_volume(m, v);
    }
    return false;
}

// Builds the job with its first volume already in it, and puts it in the list only when every step
// has worked. Until the push_back this function owns the job, so each failure after rj__make_shell
// frees it.
bool make_move_job(MoveJobs &jobs, const uu_uuid &destination, const unsigned char *v)
{
    void *policy = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_VAULTING, 0, &policy, &err) || policy == nullptr) {
        cvt__error(err, "Error: can't get vaulting policy information\n");
        return false;
    }
    // The vaulting policy decides whether the job may run by itself; the answer is applied below
    // by clearing RJ_FLAG_POTENT when it says no.
    const bool autorun =
        static_cast<const cvcf_vaulting_record *>(policy)->auto_run_media_movement_jobs != 0;
    MoveJob m;
    if (!rj__make_shell(RJ_TYPE_MEDIA_MOVEMENT, &m.job, &err)) {
        cvt__error(err, "Error: can't create media movement job\n");
        return false;
    }
    auto *d = static_cast<rj_mm_data *>(mm__calloc(kMmTag, 1, sizeof(rj_mm_data)));
    if (d == nullptr) {
        rj__free(&m.job);
        return false;
    }
    // From here on the job carries its movement data, which add_volume reaches through data_of, so
    // this has to come before that call.
    m.job->type_data = d;
    m.job->intro_time = static_cast<int32_t>(std::time(nullptr));
    m.job->priority = kMovePriority;
    if (!autorun) m.job->flags &= ~static_cast<uint32_t>(RJ_FLAG_POTENT);
    d->location = uuid_at(v, kVolCurrLocation);
    d->dest_location = destination;
    qob_object *from = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &d->location, &from, &err)) {
        cvt__error(err, "Error: can't fetch location object\n");
        rj__free(&m.job);
        return false;
    }
    // A location with a device other than the nil uuid is a library. The answer is kept in the
    // MoveJob so that volumes added later need no second fetch of the location.
    m.device_location = uu__compare(&reinterpret_cast<qlo_location *>(from)->device, &uu__nil) != 0;
    qob__free(from);
    if (!add_volume(m, v)) {
        cvt__error(0, "Error: can't add resource specification to job\n");
        rj__free(&m.job);
        return false;
    }
    // The list entry is a copy of m holding the same job pointer, so ownership passes to the list
    // and m must not free it now.
    jobs.list.push_back(m);
    return true;
}

// The second call runs only when the first returns false, so a volume that joined an existing job
// never starts another.
bool move_volume(MoveJobs &jobs, const uu_uuid &destination, const unsigned char *v)
{
    return add_to_move_job(jobs, destination, v) || make_move_job(jobs, destination, v);
}

// Empties the list whatever happens: each job is freed here, sent or not. Returns 1 if the
// connection or a submission failed, otherwise 0.
int send_move_jobs(MoveJobs &jobs)
{
    int status = 0;
    cvd_bhandle *h = nullptr;
    int err = 0;
    // With no jobs there is nothing to connect for; h then stays null, the loop does nothing and
    // the result is 0.
    if (!jobs.list.empty() && !cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED,
                                                     nullptr, 0, &h, &err)) {
        cvt__error(err, "Error: can't connect to the schedule daemon\n");
        status = 1;
    }
    for (MoveJob &m : jobs.list) {
        if (h != nullptr) {
            if (m.job->id != nullptr) mm__free("DVrj/job id", m.job->id);
            // The session's user name goes out in the id field, and any id already there is
            // released first. After the send the same field is read for the messages and for the
            // sent list.
            m.job->id = tx__malloc_and_copy("DVrj/job id", session().user.c_str());
            int extra = 0;
            if (!rj__send_job(h, m.job, 0, &extra, &err)) {
                cvt__error(err, "Error: can't submit media movement request %s\n",
                           m.job->id != nullptr ? m.job->id : "");
                status = 1;
            } else if (!qtl__vol_create_report(m.job, nullptr, QTL_REPORT_PICK, &err)) {
                cvt__error(err, "Error: can't create pick report for media movement job %s\n",
                           m.job->id);
            } else {
                // Only a job that was both submitted and given its pick report is recorded here.
                // The id is copied into the list, since the job is freed just below.
                jobs.sent.emplace_back(m.job->id);
            }
        }
        rj__free(&m.job);
    }
    // The entries still hold pointers to freed jobs, so they must go before the list can be used
    // again.
    jobs.list.clear();
    if (h != nullptr) cvd__disconnect_buffered(h, &err);
    return status;
}

} // namespace kd::cvt
