// What the scheduler keeps beside each job: the drives a failed mount made
// unusable to it, and the volume it reads; and the volume catalog marks of
// a manual recall or release.
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdscheduled/internal/sched_catalog.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace kd::sch
{

// Creates the job's data on first use and returns null when memory runs out, so callers that may
// be first must check the result.
JobRun *run_of(rj_job *job)
{
    if (job->run_data == nullptr) {
        // Whoever frees the job frees this with it.
        rj__set_free_run_data_cb(free_run_data);
        job->run_data = new (std::nothrow) JobRun;
    }
    return static_cast<JobRun *>(job->run_data);
}

// This overload does not allocate: null means nothing has been recorded for the job yet.
const JobRun *run_of(const rj_job *job)
{
    return static_cast<const JobRun *>(job->run_data);
}

// Resetting the pointer lets a later run_of start afresh and makes a second call harmless, as
// deleting null does nothing.
void free_run_data(rj_job *job)
{
    delete static_cast<JobRun *>(job->run_data);
    job->run_data = nullptr;
}

Run &run()
{
    // Built on the first call and then shared by every caller for the life of the process.
    static Run r;
    return r;
}

bool same(const uu_uuid &a, const uu_uuid &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool nil(const uu_uuid &u)
{
    static const uu_uuid zero{};
    return same(u, zero);
}

std::string uuid_text(const uu_uuid &u)
{
    char t[UU_STRING_SIZE] = "";
    uu__to_string(&u, t);
    return t;
}

std::string device_name(const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE] = "";
    return qob__text_name(QOB_TYPE_DEVICE, &u, buf);
}

std::string host_name(const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE] = "";
    return qob__text_name(QOB_TYPE_HOST, &u, buf);
}

// Gives the all-zero uuid when the host id can't be had, which callers can detect with nil().
uu_uuid my_host()
{
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err) || id == nullptr) return uu_uuid{};
    return id->host;
}

namespace
{

constexpr size_t kMaxUnusable = 64;

bool queued_jobs_have_unusable()
{
    for (rj_queue *q : {&rj__waitq, &rj__rsrcq, &rj__runq, &rj__doneq})
        for (rj_job *job = q->head; job != nullptr; job = job->queue_next) {
            // The cast picks the const overload, so scanning the queues doesn't allocate data for
            // jobs that have none.
            const JobRun *r = run_of(static_cast<const rj_job *>(job));
            if (r != nullptr && !r->unusable.empty()) return true;
        }
    return false;
}

} // namespace
} // namespace kd::sch

using kd::sch::JobRun;
using kd::sch::kMaxUnusable;
using kd::sch::run_of;
using kd::sch::same;

// Keeps one entry per drive: marking a drive again overwrites its expiry and code in place,
// without moving it. When 64 are held, a new drive pushes out the entry at the front, the one
// added first. If the job's data can't be allocated, nothing is recorded.
void sch__mark_unusable(rj_job *job, const uu_uuid *drive, int expires, int code)
{
    JobRun *r = run_of(job);
    if (r == nullptr) return;
    for (auto &u : r->unusable)
        if (same(u.device, *drive)) {
            u.expires = expires;
            u.code = code;
            kd::sch::sched().any_unusable = true;
            return;
        }
    // Entries come from requests: a job keeps the newest few.
    if (r->unusable.size() >= kMaxUnusable) r->unusable.erase(r->unusable.begin());
    r->unusable.push_back(kd::sch::Unusable{*drive, expires, code});
    kd::sch::sched().any_unusable = true;
}

void sch__unmark_unusable(rj_job *job, const uu_uuid *drive)
{
    // Tested first because run_of would otherwise allocate data just to erase nothing from it.
    // any_unusable is left alone here; sch__recheck_unusable recomputes it.
    if (job->run_data == nullptr) return;
    std::erase_if(run_of(job)->unusable,
                  [&](const kd::sch::Unusable &u) { return same(u.device, *drive); });
}

// A mark holds only while its expiry is later than now: one expiring at 100 counts at 99 but not
// at 100. Expired entries are merely ignored here, not removed.
int sch__is_unusable(const rj_job *job, const uu_uuid *drive, int now)
{
    const JobRun *r = run_of(job);
    if (r == nullptr) return 0;
    for (const auto &u : r->unusable)
        if (same(u.device, *drive) && u.expires > now) return 1;
    return 0;
}

// Drops the marks for the given drive, the expired ones and those whose device can't be fetched,
// across all four queues. A null drive means just the last two kinds.
void sch__recheck_unusable(const uu_uuid *drive)
{
    int now = sch__now();
    for (rj_queue *q : {&rj__waitq, &rj__rsrcq, &rj__runq, &rj__doneq})
        for (rj_job *job = q->head; job != nullptr; job = job->queue_next) {
            if (job->run_data == nullptr) continue;
            std::erase_if(run_of(job)->unusable, [&](const kd::sch::Unusable &u) {
                if (drive != nullptr && same(u.device, *drive)) return true;
                if (u.expires <= now) return true;
                qob_object *o = nullptr;
                int err = 0;
                // The object is fetched only to see that the device can still be found, then
                // freed. Any fetch error drops the mark, not just a missing device.
                if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &u.device, &o, &err)) {
                    dmn__log(0, SCH_ERROR, err, "can't get device data");
                    return true;
                }
                qob__free(o);
                return false;
            });
        }
    // Recomputed from the queues after the purge, because other jobs may still hold marks.
    kd::sch::sched().any_unusable = kd::sch::queued_jobs_have_unusable();
}

int sch__volume_in_use(const char *vid)
{
    for (rj_job *job = rj__runq.head; job != nullptr; job = job->queue_next) {
        // This relies on the order of the state values: jobs on the run queue below
        // RJ_STATE_RUNNING don't count as using their volume.
        if (job->job_state < RJ_STATE_RUNNING) continue;
        for (rj_rsrc *r = job->resources; r != nullptr; r = r->next)
            if (r->type == RJ_RSRC_READABLE_VOL && r->text1 != nullptr &&
                std::strcmp(r->text1, vid) == 0)
                return 1;
    }
    return 0;
}

// Returns 1 if at least one record was updated or the request had already been made. A result of 0
// with *err at 0 means that no record matched or none qualified for release.
int sch__volume_request(const char *vid, int kind, int *err)
{
    *err = 0;
    kd::sch::Catalog c;
    if (!c.open(QDB_VOLUME, err)) {
        dmn__log(0, SCH_ERROR, *err, "Error: cannot connect to volume database\n");
        return 0;
    }
    qdb_item_value key{};
    // An id too long for the key is cut to fit and still terminated.
    std::snprintf(key.text, sizeof key.text, "%s", vid);
    bool updated = false;
    int32_t oid = 0;
    // Several records can share a volume id, so the search goes on with QDB_FIND_NEXT until
    // nothing more is found. A continue in the body still clears first, so a skipped record isn't
    // found again from the start.
    for (bool first = true;; first = false) {
        int e = 0;
        if (!qdb__find_object(c.handle, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &key,
                              first ? 0 : QDB_FIND_NEXT, &oid, nullptr, &e)) {
            // Running out of matches is the normal end of the loop; other errors are passed to the
            // caller.
            if (e != QDB_ERR_NOT_FOUND) *err = e;
            break;
        }
        unsigned char v[QDB_VOLUME_LEN] = {};
        int len = 0;
        if (!qdb__read_object(c.handle, QDB_VOLUME, oid, v, sizeof v, &len, &e)) {
            // An unreadable record is logged and passed over without setting *err, so the
            // remaining ones still get their turn.
            dmn__log(0, SCH_ERROR, e, "Error:  can't read volume record for volume OID %d\n", oid);
            continue;
        }
        uint32_t flags = static_cast<uint32_t>(kd::sch::word_at(v, QDB_VOL_FLAGS));
        if (kind == SCH_VOLREQ_RECALL) {
            if (flags & QDB__RECALLINIT_VF) {
                dmn__log(0, SCH_INFO, 0,
                         "Error: manual recall has already been requested for volume %s\n", vid);
                *err = 0;
                // Ends the whole request as a success; records updated on earlier passes keep
                // their new flags.
                return 1;
            }
            flags |= QDB__SYSRECALLINIT_VF;
        } else {
            // Release applies only to records flagged QDB__SYSRECALL_VF, and only while
            // release_after_restore is set; others are skipped without an error.
            if (!(flags & QDB__SYSRECALL_VF) || !kd::sch::sched().release_after_restore) continue;
            if (flags & QDB__RELEASE_VF) {
                dmn__log(0, SCH_INFO, 0,
                         "Error: manual release has already been requested for volume %s\n", vid);
                *err = 0;
                return 1;
            }
            // One flag is swapped for the other in a single write, and the remaining bits are
            // carried over. A repeated release then finds QDB__SYSRECALL_VF gone and skips the
            // record.
            flags = (flags & ~static_cast<uint32_t>(QDB__SYSRECALL_VF)) | QDB__SYSRELEASE_VF;
        }
        qdb_item_value value{};
        value.words[0] = static_cast<int32_t>(flags);
        if (!qdb__update_object(c.handle, QDB_VOLUME, oid, QDB_ITEM_FLAGS, &value, 0, &e)) {
            dmn__log(0, SCH_ERROR, e, "Error: can't update volume record for volume %s\n", vid);
            *err = e;
            continue;
        }
        updated = true;
    }
    // One successful update makes the request a success, so errors from other records survive only
    // in the log.
    if (updated) *err = 0;
    return updated ? 1 : 0;
}
