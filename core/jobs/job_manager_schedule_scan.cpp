/* The schedule scan: every trigger of every schedule that applies on one of
 * a range of days becomes a dataset job per dataset (backup schedules) or a
 * scan-control job (duplication and vaulting schedules). The scheduler
 * repeats the scan over days it has seen, so each job is first compared
 * with those in memory and a like one is not made twice. */
#include "core/jobs/job_manager.h"

#include <cstring>
#include <ctime>

#include "core/config/configuration.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

// Walks the schedules, their days and their triggers, and puts jobs on the queue for the triggers
// that apply. rj__scan_schedules runs the loops and passes a trigger to rj__add_scheduled_ds or
// rj__add_scheduled_sc. These look for a like job, build a new one if there is none, and finish it
// through enter_job. The duplicate tests go through the jobs in memory, so a job entered early in
// a scan counts for the triggers after it. Days and trigger times are local, while the job's own
// times are stored in UTC.
constexpr char kDsTag[] = "DVrj/ds job data";
constexpr char kTextTag[] = "DVrj/parser string";
constexpr char kTopLevel[] = "top level schedule";

int now_utc()
{
    return (int)std::time(nullptr);
}

// The day and time rules shared by both duplicate tests: whether a job for
// (day, lt) would repeat job j, made for (j_date, j_lt).
bool repeats(int day, int lt, int j_date, int j_lt, const rj_job *j, int now_local)
{
    // A day before the job's repeats it and a day after does not, whatever the job's state. The
    // tests below are for the same day.
    if (day < j_date) return true;
    if (day > j_date) return false;
    if (lt == j_lt) return true;
    const bool superseded =
        j->job_state == RJ_STATE_SUPERSEDED || (j->flags & RJ_FLAG_SUPERSEDED) != 0;
    const bool completed = j->job_state >= RJ_STATE_SUCCEEDED;
    // The new time is earlier than the job's. With a job for 20:00 still waiting and a trigger at
    // 10:00, a scan at 12:00 finds the trigger's time past and calls it a repeat, while a scan at
    // 09:00 lets it through.
    if (lt < j_lt) return completed || superseded || lt < now_local;
    // The new time is later. A job in a state below RJ_STATE_CANCELLED still stands for it. From
    // that state on, the trigger is a repeat only if its time is past and the job was neither
    // completed nor superseded.
    if (j->job_state < RJ_STATE_CANCELLED) return true;
    return lt < now_local && !completed && !superseded;
}

int offsite_as_full(int level)
{
    return level == 11 ? 0 : level;
}

bool ds_duplicate(const char *name, const char *family, int level, int day, int lt, int now_local)
{
    for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j)) {
        if (j->job_type != RJ_TYPE_DATASET || j->type_data == nullptr) continue;
        auto *d = static_cast<const rj_ds_data *>(j->type_data);
        if (rj__ds_strcmp(d->dsname, name) != 0 || rj__ds_strcmp(d->family, family) != 0) continue;
        if ((level == 11) != (d->level == 11)) continue;
        // A job covers a new one of the same or a higher level: level 0 stands for a new level 1,
        // but level 1 does not stand for a new level 0. Level 11 was matched only with itself
        // above.
        if (offsite_as_full(d->level) > offsite_as_full(level)) continue;
        if (repeats(day, lt, d->sked_date, d->sked_lt, j, now_local)) return true;
    }
    return false;
}

bool sc_duplicate(int scantype, const uu_list *locations, const uu_list *families, int day, int lt,
                  int now_local)
{
    for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j)) {
        if (j->job_type != RJ_TYPE_SCAN_CONTROL || j->type_data == nullptr) continue;
        auto *d = static_cast<const rj_sc_data *>(j->type_data);
        if (d->scantype != scantype || !uu__equiv_uuid_list(d->locations, locations)) continue;
        // Families count for vaulting only. rj__add_scheduled_sc leaves them out of a duplication
        // job, so comparing them there could miss a like job.
        if (scantype == RJ_SC_VAULTING && !uu__equiv_uuid_list(d->families, families)) continue;
        if (repeats(day, lt, d->sked_date, d->sked_lt, j, now_local)) return true;
    }
    return false;
}

// The trigger's times: sched_time and do_time, and expire_time when the
// trigger has a bounded validity.
void set_times(rj_job *job, const qsk_item *t, int day)
{
    const int local = day + t->time_value;
    job->sched_time = job->do_time = ti__local_to_utc(local);
    // Without a bound, expire_time stays as rj__make_shell left it. The validity is added in local
    // time, the same sum that rj__scan_schedules compares with the present, and only the end is
    // converted to UTC.
    if (t->valid_unit != 0 && t->valid_unit != TI_FOREVER_UNIT) {
        int end = 0;
        ti__adjust_time(local, TI_ADD, (int)t->valid_unit, (int)t->valid_amount, &end);
        job->expire_time = ti__local_to_utc(end);
    }
}

// Ids, the first log line, the tree and the queue: what every made job
// goes through. On failure the caller still owns the job.
int enter_job(rj_job *job, const char *line, int *err)
{
    // rj__update_bs needs both marks: it returns at once when rj__need_update is 0, and passes
    // over a job without RJ_FLAG_CHANGED.
    job->flags |= RJ_FLAG_CHANGED;
    rj__need_update = 1;
    if (!rj__assign_job_id(nullptr, nullptr, job, err)) return 0;
    rj__log(job, "%s", line);
    if (!rj__insert(job, err)) return 0;
    // Queued last, so a job that got no id or no place in the tree does not reach the queue.
    rj__choose_and_addq(job, now_utc());
    return 1;
}

// One dataset job for name; 2 when a like job exists (nothing made).
int make_ds_job(const qsk_schedule *s, const qsk_item *t, int day, const char *name,
                uint32_t data_flags, int *err)
{
    *err = 0;
    const char *family = t->family != nullptr ? t->family : "";
    const int lt = day + t->time_value;
    const int now_local = ti__utc_to_local(now_utc());
    // Tested before anything is allocated, so this return has nothing to free.
    if (ds_duplicate(name, family, t->level, day, lt, now_local)) return 2;

    rj_job *job = nullptr;
    if (!rj__make_shell(RJ_TYPE_DATASET, &job, err)) return 0;
    auto *d = static_cast<rj_ds_data *>(mm__calloc(kDsTag, 1, sizeof(rj_ds_data)));
    if (d == nullptr) {
        rj__free(&job);
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    // The job holds d from here on, and the failure path below frees only the job.
    job->type_data = d;
    job->flags |= RJ_FLAG_KIDS_RSRC;
    d->link = job;
    d->flags = data_flags;
    d->level = (int16_t)t->level;
    d->sked_date = day;
    d->sked_lt = lt;
    d->dsname = tx__malloc_and_copy(kTextTag, name);
    bool ok = d->dsname != nullptr;
    if (ok && family[0] != '\0') ok = (d->family = tx__malloc_and_copy(kTextTag, family)) != nullptr;
    if (!ok) *err = RJ_ERR_NO_MEMORY;
    set_times(job, t, day);
    if (s->priority != 0) job->priority = s->priority;
    job->encryption = (int32_t)s->encryption;

    // The division drops an odd last entry: five uuids give two pairs.
    const int pairs = s->restrictions != nullptr ? s->restrictions->count / 2 : 0;
    for (int i = 0; ok && i < pairs; i++) {
        // A backup schedule's pairs are (host, device).
        const uu_uuid *host = &s->restrictions->uuids[2 * i];
        const uu_uuid *device = &s->restrictions->uuids[2 * i + 1];
        ok = rj__add_rsrc(&job->resources, 2, RJ_RSRC_DEVICE, 0, device, host, nullptr, err) != 0;
    }
    // With no pairs the job still gets one device entry, with nil for both device and host.
    if (ok && pairs == 0)
        ok = rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &uu__nil, nullptr,
                          err) != 0;
    for (int i = 0; ok && s->reports != nullptr && i < s->reports->count; i++) {
        int e = 0;
        ok = tx__add_to_text_list(&d->report_op, s->reports->entries[i], 0, &e) != 0;
        if (!ok) *err = RJ_ERR_NO_MEMORY;
    }
    // enter_job runs only if every step above succeeded. After a failure the job is unlinked
    // before it is freed, so that the tree keeps no pointer to it.
    if (!ok || !enter_job(job, "Job created.\n", err)) {
        rj__unlink(job);
        rj__free(&job);
        return 0;
    }
    return 1;
}

// The datasets of a directory of datasets: each top-level entry that
// holds statements.
int make_dir_jobs(const qsk_schedule *s, const qsk_item *t, int day, const char *name,
                  int *count, int *err)
{
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_DATASET, name, &file, err)) return 0;
    qds_item *tree = nullptr;
    int ignored = 0;
    int ok = qds__parse(name, qds__next_cvcf_line, file, rj__null_efunc, nullptr, 1, &tree, err);
    // The parser has read all it needs from the cached file, so the file is freed here whether or
    // not parsing succeeded.
    cvcf__free_cached_file(file, 0, &ignored);
    qds_item *top = nullptr;
    if (ok && tree != nullptr)
        ok = qds__resolve_includes(&cvd__admin_cdesc, name, tree, &top, 0, rj__null_efunc,
                                   nullptr, err);
    else
        top = tree;
    if (!ok) {
        // If resolving the includes gave no result, top is null and the parsed tree is what has to
        // be freed.
        qds__free_all_sibs(top != nullptr ? top : tree, &ignored);
        return 0;
    }
    for (qds_item *i = top; ok && i != nullptr; i = i->next) {
        if (i->first_child == nullptr) continue;
        // A 2 for a like job is neither counted nor an error, and the loop goes on. A 0 ends it,
        // but the jobs entered before it stay.
        int made = make_ds_job(s, t, day, i->text, RJ_DS_IS_SUBORDINATE, err);
        if (made == 1) (*count)++;
        ok = made != 0;
    }
    qds__free_all_sibs(top, &ignored);
    return ok;
}

} // namespace

// Passed to the parser and the include resolver to drop their messages. A failure still shows in
// their return value.
void rj__null_efunc(void *, const char *, int, const char *, int, const char *) {}

int rj__add_scheduled_ds(const qsk_schedule *s, const qsk_item *t, int day, int *count, int *err)
{
    *err = 0;
    for (int i = 0; s->datasets != nullptr && i < s->datasets->count; i++) {
        const char *name = s->datasets->entries[i];
        int e = 0;
        // A directory gives one job for each entry that holds statements, marked
        // RJ_DS_IS_SUBORDINATE. When the test returns 0, even through an error, the name is taken
        // as a single dataset.
        if (cvcf__local_fileop(CVCF_FILEOP_IS_DIR, CVCF_NK_DATASET, name, 0, &e)) {
            if (!make_dir_jobs(s, t, day, name, count, err)) return 0;
            continue;
        }
        int made = make_ds_job(s, t, day, name, 0, err);
        if (made == 0) return 0;
        if (made == 1) (*count)++;
    }
    return 1;
}

int rj__add_scheduled_sc(const qsk_schedule *s, const qsk_item *t, int day, int *count, int *err)
{
    *err = 0;
    const int scantype = s->type == QSK_TYPE_DUPLICATION ? RJ_SC_DUPLICATION : RJ_SC_VAULTING;
    uu_list *locations = nullptr;
    for (int i = 0; s->locations != nullptr && i < s->locations->count; i++) {
        uu_uuid u;
        if (!uu__from_string(&u, s->locations->entries[i], err) ||
            !uu__add_to_uuid_list(&locations, &u, 0, err)) {
            uu__free_uuid_list(&locations);
            return 0;
        }
    }
    // Duplication uses the uuids parsed above. Vaulting uses the schedule's restrictions, which
    // become the job's (port, location) pairs.
    const uu_list *places = scantype == RJ_SC_DUPLICATION ? locations : s->restrictions;
    const int lt = day + t->time_value;
    if (sc_duplicate(scantype, places, s->families, day, lt, ti__utc_to_local(now_utc()))) {
        uu__free_uuid_list(&locations);
        return 1;
    }
    rj_job *job = nullptr;
    rj_sc_data *d = nullptr;
    if (!rj__make_shell(RJ_TYPE_SCAN_CONTROL, &job, err) || !rj__new_sc_jobdata(&d, err)) {
        rj__free(&job);
        uu__free_uuid_list(&locations);
        return 0;
    }
    job->type_data = d;
    d->scantype = scantype;
    d->sked_date = day;
    d->sked_lt = lt;
    bool ok = true;
    if (scantype == RJ_SC_DUPLICATION) {
        d->locations = locations;
        // d owns the list now. Clearing the local pointer keeps the call below from freeing it a
        // second time.
        locations = nullptr;
    } else {
        ok = uu__copy_uuid_list(s->restrictions, &d->locations, err) &&
             uu__copy_uuid_list(s->families, &d->families, err);
    }
    uu__free_uuid_list(&locations);
    set_times(job, t, day);
    if (!ok || !enter_job(job, "Scan control job created.\n", err)) {
        rj__unlink(job);
        rj__free(&job);
        return 0;
    }
    (*count)++;
    return 1;
}

int rj__scan_schedules(void *, int first_day, int last_day, rj_scan_report_fn report,
                       void *report_arg, rj_scan_counts *counts, int *err)
{
    *err = 0;
    *counts = rj_scan_counts{};
    qob_object_list *list = nullptr;
    // Only a failure to list the schedules makes the whole call return 0. Trouble with one
    // schedule or trigger goes to report, if there is one, and the scan carries on.
    if (!qob__enum(QOB_TYPE_SCHEDULE, nullptr, 0, &list, err)) {
        if (report != nullptr) report(report_arg, kTopLevel, 0, 0, *err, 0);
        return 0;
    }
    const int now_local = ti__utc_to_local(now_utc());
    for (int n = 0; list != nullptr && n < list->count; n++) {
        const qob_list_entry &entry = list->entries[n];
        const char *listed = entry.name != nullptr ? entry.name : "";
        qob_object *o = nullptr;
        int e = 0;
        if (!qob__fetch_by_uuid(QOB_TYPE_SCHEDULE, &entry.uuid, &o, &e)) {
            if (report != nullptr) report(report_arg, listed, 0, 0, e, 0);
            continue;
        }
        auto *s = reinterpret_cast<qsk_schedule *>(o);
        const char *name = o->name != nullptr ? o->name : listed;
        // Both ends are included: when last_day is 172800 seconds after first_day, three days are
        // scanned. A schedule with QSK_FLAG_SKIP fails this test at once and is only freed.
        for (int day = first_day; (s->flags & QSK_FLAG_SKIP) == 0 && day <= last_day;
             day += 86400) {
            for (const qsk_item *t = s->items; t != nullptr; t = t->next) {
                // Cleared for each trigger, because a nonzero e is what tells an error from a
                // trigger that simply does not apply.
                e = 0;
                if (!qsk__applies(t, day, &e)) {
                    if (e != 0 && report != nullptr) report(report_arg, name, 0, 0, e, 0);
                    continue;
                }
                if (t->valid_unit != 0 && t->valid_unit != TI_FOREVER_UNIT) {
                    int end = 0;
                    ti__adjust_time(day + t->time_value, TI_ADD, (int)t->valid_unit,
                                    (int)t->valid_amount, &end);
                    // A trigger whose time is past is still made while it is valid. One at 22:00
                    // that is valid for two hours passes at midnight and is dropped a second
                    // later.
                    if (now_local > end) continue;
                }
                int ok = 1;
                if (s->type == QSK_TYPE_BACKUP)
                    ok = rj__add_scheduled_ds(s, t, day, &counts->datasets, &e);
                else if (s->type == QSK_TYPE_DUPLICATION)
                    ok = rj__add_scheduled_sc(s, t, day, &counts->duplications, &e);
                else if (s->type == QSK_TYPE_VAULTING)
                    ok = rj__add_scheduled_sc(s, t, day, &counts->vaultings, &e);
                if (!ok && report != nullptr) report(report_arg, name, 0, 0, e, 0);
            }
        }
        // s points to the same object as o, so the jobs must hold copies of whatever they took
        // from the schedule.
        qob__free(o);
    }
    qob__free_object_list(list);
    return 1;
}
