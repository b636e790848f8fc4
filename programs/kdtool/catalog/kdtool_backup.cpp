// backup: on-demand backup requests. Each dataset named becomes a dataset
// job that waits in the session's queue until "backup --go" sends every
// queued request to the scheduler; nothing is stored before that.
#include <cstring>
#include <ctime>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/catalog/internal/kdtool_backup_internal.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Parses the command line, checks rights and restrictions, and builds one scheduler job per
// dataset, linked to a queue that lives in this process's memory. cvt__backup drives this:
// queue_request makes, fills and numbers a job, and submit later walks the same queue, sends each
// job over one buffered connection and frees those that were taken. While a job is queued its
// flags word also carries this tool's own bits, which must come off before it is sent. The queue
// is reached through kd::cvt::backup_queue(), so the listing and removal commands see the same
// jobs.
constexpr const char *kDsTag = "DVrj/ds job data";
constexpr const char *kDsTextTag = "DVrj/parser string";
constexpr const char *kIdTag = "DVrj/job id";
// Bits this tool keeps in job->flags for its own bookkeeping. submit masks them out before sending
// and puts them back if the job is refused.
constexpr uint32_t kToolBits = CVT_BACKUP_AT_GIVEN | CVT_BACKUP_SEL_ALL | CVT_BACKUP_SEL_NUMBER;

// Releases the option record on every return path of cvt__backup, passphrase included. A failed
// parse has already released and zeroed the record, so the destructor then finds nothing left to
// free.
struct Options {
    cvt_backup_options o{};
    ~Options() { cvt__free_backup_options(&o); }
};

// A nil UUID gives an empty string, which lets the caller drop the "@" for a restriction without a
// host. A UUID that can't be resolved to a name is shown in its text form, so a message still
// identifies the object.
std::string name_of(int type, const uu_uuid &u)
{
    if (uu__compare(&u, &uu__nil) == 0) return "";
    char buf[512] = "";
    int err = 0;
    const bool found = type == QOB_TYPE_HOST ? qob__host_u2n(&u, buf, &err) != 0
                                             : qob__dev_u2n(&u, buf, &err) != 0;
    if (found) return buf;
    char text[UU_STRING_SIZE];
    uu__to_string(&u, text);
    return text;
}

// Every restriction must stand where the family's volumes start.
bool restrictions_fit_family(const cvt_backup_options &o)
{
    uu_uuid location = uu__nil;
    int err = 0;
    if (!qtl__get_location(o.family, &location, &err)) return false;
    // A nil location means the family isn't tied to a place, so any restriction fits.
    if (uu__compare(&location, &uu__nil) == 0) return true;
    // The list is flat, the host at i and its device at i + 1, as the option parser appended them.
    // Four entries are therefore two restrictions, at 0 and 2.
    for (int i = 0; i + 1 < o.restrictions->count; i += 2) {
        const uu_uuid &host = o.restrictions->uuids[i];
        const uu_uuid &device = o.restrictions->uuids[i + 1];
        if (qtl__check_restrict_compat(&location, &host, &device, &err)) continue;
        const std::string d = name_of(QOB_TYPE_DEVICE, device);
        const std::string h = name_of(QOB_TYPE_HOST, host);
        const char *at = h.empty() ? "" : "@";
        // A nonzero err says the check itself failed; zero says it ran and found a real conflict,
        // which is reported with the location's name.
        if (err != 0) {
            cvt__error(err,
                       "Error: couldn't verify device and media family compatibility for device "
                       "\"%s%s%s\"\n",
                       d.c_str(), at, h.c_str());
            return false;
        }
        qob_object *loc = nullptr;
        std::string where;
        if (qob__fetch_by_uuid(QOB_TYPE_LOCATION, &location, &loc, &err) && loc->name != nullptr)
            where = loc->name;
        qob__free(loc);
        cvt__error(0, "Error: device restriction \"%s%s%s\" conflicts with media family restriction \"%s\".\n",
                   d.c_str(), at, h.c_str(), where.c_str());
        return false;
    }
    return true;
}

// Numbers rise along the queue because each new one is taken from the tail. With 1, 2, 3 queued
// and 2 removed, the next is 4; once the queue is empty, numbering starts again at 1.
int next_number()
{
    const rj_job *tail = kd::cvt::backup_queue().tail;
    return tail != nullptr ? tail->seq[0] + 1 : 1;
}

// The local midnight before t (a local time).
int day_start(int local)
{
    // The second modulo keeps the remainder non-negative for times before the epoch, such as time
    // 0 seen from a zone west of UTC. For -18000 the remainder is 68400 and the result -86400; for
    // 90000 it is 3600 and the result 86400.
    return local - ((local % 86400) + 86400) % 86400;
}

bool make_type_data(rj_job *job, const cvt_backup_options &o, const char *dataset)
{
    auto *d = static_cast<rj_ds_data *>(mm__malloc(kDsTag, sizeof(rj_ds_data)));
    if (d == nullptr) return false;
    std::memset(d, 0, sizeof *d);
    d->link = job;
    // do_time must already be set, which is why queue_request assigns the times before it calls
    // this.
    d->sked_lt = ti__utc_to_local(job->do_time);
    d->sked_date = day_start(d->sked_lt);
    // Level 0, which lsbackup shows as full, applies when no --level was given.
    d->level = static_cast<int16_t>(o.level_given ? o.level : 0);
    d->dsname = tx__malloc_and_copy(kDsTextTag, dataset);
    if (o.family != nullptr) d->family = tx__malloc_and_copy(kDsTextTag, o.family);
    // Attached before the copies are judged, so that after a failure the caller can still reach
    // the data through the job it frees.
    job->type_data = d;
    return d->dsname != nullptr && (o.family == nullptr || d->family != nullptr);
}

bool add_resources(rj_job *job, const cvt_backup_options &o)
{
    int err = 0;
    // Without restrictions the job gets a single device resource with nil UUIDs. Otherwise it gets
    // one resource per pair, and the device is passed before the host, the reverse of their order
    // in the list.
    if (o.restrictions == nullptr || o.restrictions->count == 0)
        return rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &uu__nil, nullptr, &err);
    for (int i = 0; i + 1 < o.restrictions->count; i += 2)
        if (!rj__add_rsrc(&job->resources, 2, RJ_RSRC_DEVICE, 0, &o.restrictions->uuids[i + 1],
                          &o.restrictions->uuids[i], nullptr, &err))
            return false;
    return true;
}

// One request for dataset appended to the queue; false after the message.
bool queue_request(const cvt_backup_options &o, const char *dataset, int policy_algorithm)
{
    // The job belongs to this function until rj__addq links it, so each failure after
    // rj__make_shell frees it and leaves the queue unchanged.
    rj_job *job = nullptr;
    int err = 0;
    if (!rj__make_shell(RJ_TYPE_DATASET, &job, &err)) {
        cvt__error(err, "Error: can't make dataset job entry\n");
        return false;
    }
    const int now = static_cast<int>(std::time(nullptr));
    job->flags |= RJ_FLAG_IGNORE_BW | RJ_FLAG_KIDS_RSRC;
    if (o.privileged) job->flags |= RJ_FLAG_PRIV;
    if (o.at_given) job->flags |= CVT_BACKUP_AT_GIVEN;
    job->intro_time = now;
    // Without --at both times stay 0, and the expiry below then counts from now.
    job->do_time = job->sched_time = o.at_given ? o.at_time : 0;
    if (o.expires_given) {
        if (o.expiry_unit == TI_FOREVER_UNIT) {
            job->expire_time = TI_FOREVER;
        } else {
            int later = 0;
            // The amount is added in local time and the result converted back to UTC. With --at
            // the period starts at the requested run time, so a request that waits a week doesn't
            // use up its lifetime while waiting.
            const int local = ti__utc_to_local(job->do_time != 0 ? job->do_time : now);
            ti__adjust_time(local, 1, o.expiry_unit, o.expiry_amount, &later);
            job->expire_time = ti__local_to_utc(later);
        }
    }
    job->priority = o.priority_given ? o.priority : 100;
    if (!make_type_data(job, o, dataset)) {
        cvt__error(0, "Error: can't make dataset job data\n");
        rj__free(&job);
        return false;
    }
    job->storekey = o.storekey;
    job->encryption = o.encryption_given ? o.encryption : qse__get_default_enc_value();
    job->no_hw_encr = o.no_hw_encryption;
    // The parser stores -1 for "--algorithm default", so both that and a missing option fall back
    // to the policy's algorithm.
    job->algorithm = o.algorithm_given && o.algorithm != -1 ? o.algorithm : policy_algorithm;
    if (!add_resources(job, o)) {
        cvt__error(0, "Error: can't add device resource\n");
        rj__free(&job);
        return false;
    }
    // The keystore is made after every other step that can fail, so an earlier error leaves none
    // behind for a job that never reached the queue. It is keyed by the job's UUID, which
    // rj__make_shell must have provided.
    if (job->encryption == QSE_STATE_TRANSIENT &&
        !qse__create_transient_keystore_and_key(&job->job_uuid, o.passphrase, job->algorithm, 0,
                                                &err)) {
        char text[UU_STRING_SIZE];
        uu__to_string(&job->job_uuid, text);
        cvt__error(err, "Error: can't create transient keystore %s\n", text);
        rj__free(&job);
        return false;
    }
    // Read from the tail before the job is linked; afterwards the tail would be the job itself.
    job->seq[0] = next_number();
    rj__addq(&kd::cvt::backup_queue(), nullptr, job);
    return true;
}

const char *dataset_of(const rj_job *job)
{
    const auto *d = static_cast<const rj_ds_data *>(job->type_data);
    return d != nullptr && d->dsname != nullptr ? d->dsname : "";
}

// Sends every queued request, oldest first; a refused one stays queued.
int submit(const cvt_backup_options &o)
{
    rj_queue &q = kd::cvt::backup_queue();
    if (q.head == nullptr) {
        cvt__error(0, "Error: no backups have been requested.\n");
        return 1;
    }
    cvd_bhandle *h = nullptr;
    int err = 0;
    // A failed connection returns before any job is touched, so the whole queue can be sent again
    // later.
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h, &err)) {
        cvt__error(err, "Error: can't connect to schedule daemon\n");
        return 1;
    }
    const qob_object *user = kd::cvt::session().logged_in;
    int status = 0;
    for (rj_job *job = q.head, *next = nullptr; job != nullptr; job = next) {
        // Taken first, because an accepted job is unlinked and freed before the loop moves on.
        next = job->queue_next;
        // Only an empty id is filled in with the logged-in user's name, so a job kept after a
        // refusal isn't given a new one on the next --go.
        if ((job->id == nullptr || job->id[0] == '\0') && user != nullptr && user->name != nullptr) {
            if (job->id != nullptr) mm__free(kIdTag, job->id);
            job->id = tx__malloc_and_copy(kIdTag, user->name);
        }
        // Missing reservation data is only worth a warning; the job is sent all the same.
        if (!cvt__add_reservations(job, &err))
            cvt__error(0, "Warning: can't attach reservation data to job\n");
        const uint32_t kept = job->flags & kToolBits;
        job->flags &= ~kToolBits;
        int extra = 0;
        if (!rj__send_job(h, job, 0, &extra, &err)) {
            // Restoring the bits lets lsbackup still show the --at time of the job that stays. The
            // loop goes on with the later jobs, and the command returns 1 at the end.
            job->flags |= kept;
            cvt__error(err, "Error: can't submit backup request %d\n", job->seq[0]);
            cvt__error(0, "       It remains in the backup request list.\n");
            status = 1;
            continue;
        }
        rj__rmq(job);
        if (!o.quiet)
            cvt__print("Info: backup request %d (dataset %s) submitted; job id is %s.\n",
                       job->seq[0], dataset_of(job), job->id != nullptr ? job->id : "");
        // Freed last, since the message above reads the number, dataset and id from the job.
        rj__free(&job);
    }
    cvd__disconnect_buffered(h, &err);
    return status;
}

} // namespace

namespace kd::cvt
{

rj_queue &backup_queue()
{
    // A function-local static, zeroed at first use and alive until the process ends. Callers get a
    // reference and so all change the same queue.
    static rj_queue queue{};
    return queue;
}

} // namespace kd::cvt

extern "C" {

int cvt__backups_pending(void)
{
    return kd::cvt::backup_queue().head != nullptr ? 1 : 0;
}

void cvt__free_backup_queue(void)
{
    rj_queue &q = kd::cvt::backup_queue();
    // The head is read again on each pass, so rj__rmq has to unlink the job before it is freed.
    while (q.head != nullptr) {
        rj_job *job = q.head;
        rj__rmq(job);
        rj__free(&job);
    }
}

int cvt__backup(int argc, char **argv)
{
    Options opt;
    cvt_backup_options &o = opt.o;
    if (!cvt__parse_backup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__backup_options, &o))
        return 1;
    const int n = o.datasets != nullptr ? o.datasets->count : 0;
    // --go alone is valid and sends what earlier commands queued.
    if (n == 0 && !o.go) {
        cvt__error(0, "Error: at least one dataset description name, or --go, is required.\n");
        return 1;
    }
    // Rights and restrictions are settled before the first job is built, so a refusal here queues
    // nothing.
    if (!qtl__user_has(o.privileged ? CVT_RIGHT_BACKUPPRIV : CVT_RIGHT_BACKUPSELF)) {
        cvt__error(0, "Error: insufficient rights to perform operation.\n");
        return 1;
    }
    if (o.family != nullptr && o.restrictions != nullptr && o.restrictions->count > 0 &&
        !restrictions_fit_family(o))
        return 1;
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default backup encryption policy information\n");
        return 1;
    }
    const auto *policy = static_cast<const cvcf_backupencryption_record *>(record);
    // Stays 0 when the policy names no algorithm.
    int policy_algorithm = 0;
    if (policy->algorithm != nullptr)
        qse__decode_idmap(QSE_IDMAP_ALGORITHM, policy->algorithm, &policy_algorithm, &err);
    // Stops at the first failure but keeps what was already queued: if the second of three
    // datasets fails, the first stays and the third isn't tried.
    bool built = true;
    for (int i = 0; i < n && built; ++i)
        built = queue_request(o, o.datasets->entries[i], policy_algorithm);
    if (!o.go) return built ? 0 : 1;
    // A partly built set isn't sent; the requests that were queued wait for another --go.
    if (!built) {
        cvt__error(0, "Warning: --go ignored due to the error(s), above.\n");
        return 1;
    }
    return submit(o);
}

} // extern "C"
