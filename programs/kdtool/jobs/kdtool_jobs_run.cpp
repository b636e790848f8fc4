// runjob: changes how and when a pending job runs (now on a given drive,
// at a priority, as soon as possible). A drive reserved for --now is
// handed to the job with its cookie and released again at the end unless
// the session held it before.
#include <cstring>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/objects/device_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The run request's flag bits.
constexpr int kRunNow = 0x01;
// Set by --priority together with r.priority. --asap and --now with a drive also set it, and then
// r.priority stays 0 unless --priority was given.
constexpr int kRunPriority = 0x02;
// Set whenever a device was named, and r.device then carries that device's uuid.
constexpr int kRunDevice = 0x04;
constexpr int kRunAsap = 0x10;
// Reservation flags: report, refuse a drive out of service, prefer one held.
constexpr int kReserveFlags = CVT_RES_REPORT | CVT_RES_IN_SERVICE | CVT_RES_PREFER_HELD;

// State of one runjob call, shared by every job it changes. The flags, priority, device and cookie
// are settled once in cvt__runjob before the first request goes out, then sent unchanged in form
// for each job. The destructor closes the connection and frees the options, so each early return
// cleans up.
struct Run {
    cvt_job_options o{};
    cvd_bhandle *h = nullptr;
    const cvu_host_id *id = nullptr;
    bool failed = false;
    // True only when this run made the reservation itself. A drive the session already held must
    // stay held afterwards.
    bool reserved_here = false;
    int flags = 0, priority = 0, cookie = 0;
    uu_uuid device = uu__nil;
    ~Run()
    {
        int err = 0;
        if (h != nullptr) cvd__disconnect_buffered(h, &err);
        cvt__free_job_options(&o);
    }
    // Callers test o.device for null before they read through the result.
    const qde_device *drive() const { return reinterpret_cast<const qde_device *>(o.device); }
};

// Declared inside the loop of run_one, so each job record is released at the end of its turn, also
// on continue and break.
struct JobPtr {
    rj_job *job = nullptr;
    ~JobPtr() { rj__free(&job); }
};

// Tells the ids the user typed from those that only came in as part of a job tree. The match is
// exact.
bool named_on_command_line(const Run &r, const char *id)
{
    for (int i = 0; i < r.o.job_ids->count; ++i)
        if (std::strcmp(r.o.job_ids->entries[i], id) == 0) return true;
    return false;
}

// 1 when the drive suits the job's media family (or the job names none);
// 0 after the message; -1 after a message that stops the walk.
int family_allows(const Run &r, const rj_job *job)
{
    for (const rj_rsrc *q = job->resources; q != nullptr; q = q->next) {
        // Only a writable-volume resource with a non-empty name restricts the family. Other
        // resources are passed over, and a job without one is accepted with any drive.
        if (q->type != RJ_RSRC_WRITABLE_VOL || q->text1 == nullptr || q->text1[0] == '\0') continue;
        uu_uuid where = uu__nil;
        int err = 0;
        if (!qtl__get_location(q->text1, &where, &err)) {
            cvt__error(err, "Error: could not get location from media family \"%s\"\n", q->text1);
            return -1;
        }
        const char *name = r.o.device->name != nullptr ? r.o.device->name : "";
        if (qtl__check_dev_compat(&where, r.drive(), &err)) continue;
        // The check returns false for two reasons: a non-zero err means it could not be made,
        // while err still 0 means drive and family really conflict.
        if (err != 0)
            cvt__error(err,
                       "Error: could not verify device and media family compatibility for device "
                       "\"%s\"\n",
                       name);
        else
            cvt__error(0,
                       "Error: device restriction \"%s\" conflicts with media family restriction "
                       "in job %s.\n",
                       name, job->id != nullptr ? job->id : "");
        return -1;
    }
    return 1;
}

// Sends the settled request for one job. A refusal is recorded in r.failed and not returned, so
// the caller carries on with the next job and the exit status still shows it.
void send_request(Run &r, const char *id)
{
    int err = 0;
    if (!rj__manage_job(r.h, id, RJ_MJ_RESERVATION, &r.flags, &r.priority, &r.device, &r.cookie,
                        &err)) {
        cvt__error(err, "Error: can't modify job %s\n", id);
        r.failed = true;
        return;
    }
    if (r.o.verbose) cvt__print("Info: job %s updated.\n", id);
}

// Expands one named id to its job tree and sends a request for every job in it that may still be
// changed. Failures go into r.failed; a job that cannot be read or changed is skipped, while an
// undecodable id or a drive conflict ends the walk.
void run_one(Run &r, const char *named)
{
    tx_text_list *list = nullptr;
    int err = 0;
    if (!cvt__list_job_tree(r.h, named, CVT_JSEL_EVERY, &list, &err)) {
        cvt__error(err, "Error: can't get job data for %s\n", named);
        r.failed = true;
        return;
    }
    // A successful call with no entries means an unknown id, which needs its own message as err
    // holds no reason.
    if (list == nullptr || list->count == 0) {
        tx__free_text_list(&list);
        cvt__error(0, "Error: no job called \"%s\" exists.\n", named);
        r.failed = true;
        return;
    }
    // The interrupt flag is tested between jobs, so a request already begun is completed first.
    for (int i = 0; i < list->count && !kd::cvt::interrupted; ++i) {
        const char *xid = list->entries[i];
        int user_length = 0, seq[3] = {}, cached = 0;
        if (!rj__decode_xjobid(xid, &user_length, seq, &cached, &err)) {
            cvt__error(err, "Error: can't decode xjobid %s\n", xid);
            r.failed = true;
            break;
        }
        char id[RJ_XJOBID_BUF];
        JobPtr job;
        if (!cvt__read_listed_job(r.h, xid, id, &job.job, &err)) {
            cvt__error(err, "Error: can't read job data for %s\n", xid);
            r.failed = true;
            continue;
        }
        const int state = job.job->job_state;
        if (!cached || state >= RJ_STATE_CANCELLED) {
            // The message is kept for ids the user typed; other members of the tree are passed
            // over without one.
            if (named_on_command_line(r, id)) {
                char phrase[RJ_CODE_BUF];
                cvt__error(0, "Error: job %s %s; this operation does not apply.\n", id,
                           rj__encode_job_state_phrase(state, phrase));
            }
            r.failed = true;
            continue;
        }
        // The order of the tests matters: ready and running have their own wording, and only then
        // does any higher state count as being on the run queue. Lower states give null and may be
        // changed.
        const char *refusal = state == RJ_STATE_READY     ? "is already ready to run"
                              : state == RJ_STATE_RUNNING ? "is already running"
                              : state > RJ_STATE_RUNNING  ? "is already on the run queue"
                                                          : nullptr;
        if (refusal != nullptr) {
            cvt__error(0, "Error: job %s %s; this operation does not apply.\n", id, refusal);
            r.failed = true;
            continue;
        }
        // This path needs no drive, so it leaves the loop turn before the media family check.
        if (r.o.now && r.o.mediamovement) {
            if (job.job->job_type != RJ_TYPE_MEDIA_MOVEMENT) {
                cvt__error(0, "Error: --mediamovement can only be used for a media movement job.\n");
                r.failed = true;
                continue;
            }
            send_request(r, id);
            continue;
        }
        if (r.o.device != nullptr) {
            const int allowed = family_allows(r, job.job);
            if (allowed < 0) {
                r.failed = true;
                break;
            }
        }
        send_request(r, id);
    }
    tx__free_text_list(&list);
}

} // namespace

extern "C" {

int cvt__runjob(int argc, char **argv)
{
    // Made before parsing, so that a failed parse also frees whatever the options already hold.
    Run r;
    int level = 0;
    if (!kd::cvt::begin_job_command(argc, argv, cvt__runjob_options, &r.o, &level, &r.id)) return 1;
    if (r.o.now && r.o.device == nullptr && !r.o.mediamovement) {
        cvt__error(0, "Error: to run a job with --now, you must also supply --device or "
                      "--mediamovement.\n");
        return 1;
    }
    const char *dname = r.o.device != nullptr && r.o.device->name != nullptr ? r.o.device->name : "";
    // The drive is reserved before the scheduler is contacted, because its cookie has to travel in
    // every request.
    if (r.o.now && r.o.device != nullptr) {
        int already = 0, err = 0;
        uint32_t cookie = 0;
        if (!cvt__reserve_device(kReserveFlags, dname, r.o.device, &already, &cookie, &err)) return 1;
        r.reserved_here = already == 0;
        r.cookie = static_cast<int>(cookie);
        // The four bits give 0x17. By comparison, --asap alone gives 0x12 and a device without
        // --now gives 0x04.
        r.flags |= kRunNow | kRunPriority | kRunDevice | kRunAsap;
    } else if (r.o.now && r.o.mediamovement) {
        r.flags |= kRunNow;
    }
    if (r.o.priority_given) {
        r.flags |= kRunPriority;
        r.priority = r.o.priority;
    }
    if (r.o.asap) r.flags |= kRunPriority | kRunAsap;
    if (r.o.device != nullptr) {
        if (!r.drive()->in_service) cvt__error(0, "Warning: %s is not in service.\n", dname);
        r.flags |= kRunDevice;
        r.device = r.o.device->uuid;
    }
    // No reservation can be lost by returning here, since the reserving branch sets flags.
    if (r.flags == 0) {
        cvt__error(0, "Error: no action was selected.\n");
        return 1;
    }
    if (cvt__connect_scheduler(&r.h)) {
        for (int i = 0; i < r.o.job_ids->count && !kd::cvt::interrupted; ++i) {
            const char *named = r.o.job_ids->entries[i];
            if (!cvt__may_access_job(level, named, 0, 1)) continue;
            run_one(r, named);
        }
    } else {
        r.failed = true;
    }
    // Reached after a failed connection and after an interrupt as well, so a drive reserved above
    // is handed back on those paths too.
    if (r.reserved_here) {
        int err = 0;
        if (!cvt__unreserve_device(CVT_RES_REPORT, dname, r.o.device, &err)) r.failed = true;
    }
    return r.failed ? 1 : 0;
}

} // extern "C"
