/* The job manager's module init and term, the job record and the tree. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/util/event_reporting.h"
#include "platform/files/file_io.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

// Builds, links, walks and frees job records, and sets up the per-thread state the job code runs
// on. A record starts in rj__make_shell, needs an id before rj__insert can place it by id order,
// and is then reached through parent, sibling and child links hanging off this root. Queue
// membership uses separate links, so a job can be in the tree and on a queue at once, and must
// leave both before rj__free. The operation table filled by rj__init decides how type data is
// freed. Changes to a job go through rj__changed, which marks the record and the process-wide flag
// together.
rj_job rj__thread;
int rj__need_update;

namespace
{

const er_table_row rj_error_table[] = {RJ_ERRORS(ER_TABLE_ROW){0, nullptr}};

using RjModule = kd::Module<kd::rj::State, TLS_CONSUMER_RJ, RJ_VERSION>;

// Reservation and job records are freed under the same tag they were allocated with, so both sides
// must keep using these constants.
constexpr char kJobTag[] = "DVrj/job queue entry";
constexpr char kIdTag[] = "DVrj/job id";
constexpr char kResvTag[] = "DVrj/resv";
constexpr char kUserSeqTag[] = "DVrj/user seq";
constexpr char kBulkTag[] = "DVrj/bulk data";

void free_resv_list(rj_resv **list)
{
    rj_resv *r = *list;
    while (r != nullptr) {
        rj_resv *next = r->next;
        mm__free(kResvTag, r);
        r = next;
    }
    *list = nullptr;
}

} // namespace

kd::rj::State *kd::rj::state()
{
    return RjModule::state();
}

// Copies exactly length bytes and adds the terminator itself, so text may be a slice of a longer
// string. It must have length readable bytes.
char *kd::rj::copy_text(const char *tag, const char *text, int length)
{
    char *copy = static_cast<char *>(mm__malloc(tag, length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

int rj__init(void)
{
    // Each module init in this block has its matching term in rj__term; a module added to one list
    // needs adding to the other. The error table is registered only after er__init.
    return RjModule::init([](kd::rj::State &s) {
        er__init();
        fs__init();
        mm__init();
        pr__init();
        ti__init();
        tx__init();
        uu__init();
        tio__init();
        qdb__init();
        qde__init();
        qds__init();
        qer__init();
        qho__init();
        qob__init();
        qor__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        qsd__init();
        qse__init();
        qsk__init();
        er__register("DV.rj", "KD job mgr", rj_error_table);
        rj__ds_init(&s.ops[RJ_TYPE_DATASET]);
        rj__bu_init(&s.ops[RJ_TYPE_BACKUP]);
        rj__re_init(&s.ops[RJ_TYPE_RESTORE]);
        rj__tb_init(&s.ops[RJ_TYPE_DB_BACKUP]);
        rj__tr_init(&s.ops[RJ_TYPE_DB_RESTORE]);
        rj__tp_init(&s.ops[RJ_TYPE_DB_PARENT]);
        rj__sc_init(&s.ops[RJ_TYPE_SCAN_CONTROL]);
        rj__mm_init(&s.ops[RJ_TYPE_MEDIA_MOVEMENT]);
        rj__dp_init(&s.ops[RJ_TYPE_DUPLICATION]);
    });
}

void rj__term(void)
{
    // The bulk buffer and user records go first because freeing them needs the memory module,
    // which mm__term ends further down.
    RjModule::term([](kd::rj::State &s) {
        if (s.bulk != nullptr) mm__free(kBulkTag, s.bulk);
        s.bulk = nullptr;
        while (s.users != nullptr) {
            kd::rj::UserSeq *next = s.users->next;
            if (s.users->user != nullptr) mm__free(kUserSeqTag, s.users->user);
            mm__free(kUserSeqTag, s.users);
            s.users = next;
        }
        qdb__term();
        qde__term();
        qds__term();
        qer__term();
        qho__term();
        qob__term();
        qor__term();
        cvcf__term();
        cvd__term();
        cvu__term();
        qsd__term();
        qse__term();
        qsk__term();
        er__term();
        fs__term();
        mm__term();
        pr__term();
        ti__term();
        tx__term();
        uu__term();
        tio__term();
    });
}

const rj_type_ops *rj__type_ops(int job_type)
{
    kd::rj::State *s = RjModule::state();
    // Valid types run from 0 to 9, so 10 gives null. A non-null result may still hold null
    // operations, which callers must test, as rj__free does.
    if (s == nullptr || job_type < 0 || job_type >= RJ_TYPE_COUNT) return nullptr;
    return &s->ops[job_type];
}

void rj__changed(rj_job *job)
{
    // Both marks are needed: rj__update_bs does nothing while the global is clear, and then writes
    // just the jobs that carry the bit.
    job->flags |= RJ_FLAG_CHANGED;
    rj__need_update = 1;
}

int rj__make_shell(int job_type, rj_job **job, int *err)
{
    *err = 0;
    *job = nullptr;
    // Zero-filled memory leaves the id, tree and queue links, lists and type data null, so
    // rj__free can take a record that was only partly filled in.
    rj_job *j = static_cast<rj_job *>(mm__calloc(kJobTag, 1, sizeof(rj_job)));
    if (j == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    j->flags = RJ_FLAG_POTENT;
    j->job_state = RJ_STATE_PENDING_EXAM;
    j->job_type = job_type;
    int usec = 0;
    ti__now_usec(&j->intro_time, &usec);
    j->state_ch_time = j->intro_time;
    j->priority = 100;
    if (!uu__create(&j->job_uuid, err)) {
        // Nothing else hangs off the record yet, so freeing the plain block is enough, and *job
        // stays null.
        mm__free(kJobTag, j);
        return 0;
    }
    *job = j;
    return 1;
}

void rj__set_free_run_data_cb(rj_free_run_data_fn callback)
{
    kd::rj::State *s = RjModule::state();
    if (s != nullptr) s->free_run_data = callback;
}

void rj__free_resv(rj_resv **list)
{
    free_resv_list(list);
}

// Only records the reservation, newest first; it reserves nothing, does not look for duplicates
// and does not mark the job changed. On failure the list is untouched.
int rj__add_resv(rj_job *job, int kind, const uu_uuid *id, int cookie, int *err)
{
    *err = 0;
    auto *r = static_cast<rj_resv *>(mm__calloc(kResvTag, 1, sizeof(rj_resv)));
    if (r == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    r->id = *id;
    r->kind = kind;
    r->cookie = cookie;
    r->next = job->reservations;
    job->reservations = r;
    return 1;
}

// Does not touch tree or queue links: a job still linked would leave neighbours pointing at freed
// memory, so call rj__unlink first. Subordinates are not freed either.
void rj__free(rj_job **job)
{
    if (job == nullptr || *job == nullptr) return;
    rj_job *j = *job;
    kd::rj::State *s = RjModule::state();
    if (j->run_data != nullptr) {
        // The callback receives the whole job while run_data is still set, and it takes over the
        // freeing.
        if (s != nullptr && s->free_run_data != nullptr)
            s->free_run_data(j);
        else
            mm__free("DVrj/run data", j->run_data);
        j->run_data = nullptr;
    }
    if (j->id != nullptr) mm__free(kIdTag, j->id);
    if (j->superseded_id != nullptr) mm__free(kIdTag, j->superseded_id);
    rj__free_rsrc_list(&j->resources);
    cvu__free_str(&j->log);
    free_resv_list(&j->reservations);
    free_resv_list(&j->shared_reservations);
    if (j->type_data != nullptr) {
        const rj_type_ops *ops = rj__type_ops(j->job_type);
        if (ops != nullptr && ops->free != nullptr) ops->free(&j->type_data);
    }
    mm__free(kJobTag, j);
    *job = nullptr;
}

// Expects a job that is not linked yet, and before, when given, to be a child of parent. The queue
// links are left alone.
void rj__link(rj_job *parent, rj_job *before, rj_job *job)
{
    job->parent = parent;
    if (before == nullptr) {
        job->prev_sib = parent->last_child;
        job->next_sib = nullptr;
        if (parent->last_child != nullptr)
            parent->last_child->next_sib = job;
        else
            parent->first_child = job;
        parent->last_child = job;
        return;
    }
    job->next_sib = before;
    job->prev_sib = before->prev_sib;
    if (before->prev_sib != nullptr)
        before->prev_sib->next_sib = job;
    else
        parent->first_child = job;
    before->prev_sib = job;
}

void rj__rmq(rj_job *job)
{
    rj_queue *q = job->queue;
    if (q == nullptr) return;
    if (job->queue_prev != nullptr)
        job->queue_prev->queue_next = job->queue_next;
    else
        q->head = job->queue_next;
    if (job->queue_next != nullptr)
        job->queue_next->queue_prev = job->queue_prev;
    else
        q->tail = job->queue_prev;
    q->count--;
    q->changed = 1;
    // A null queue makes a second call do nothing, so rj__unlink can call this for any job.
    job->queue = nullptr;
    job->queue_prev = job->queue_next = nullptr;
}

void rj__unlink(rj_job *job)
{
    rj__rmq(job);
    rj_job *p = job->parent;
    if (p != nullptr) {
        // A job can have its parent set without being in the child list, as rj__insert accepts.
        // The first_child and last_child tests keep such a job from overwriting the ends of that
        // list.
        if (job->prev_sib != nullptr)
            job->prev_sib->next_sib = job->next_sib;
        else if (p->first_child == job)
            p->first_child = job->next_sib;
        if (job->next_sib != nullptr)
            job->next_sib->prev_sib = job->prev_sib;
        else if (p->last_child == job)
            p->last_child = job->prev_sib;
    }
    job->parent = nullptr;
    job->prev_sib = job->next_sib = nullptr;
}

void rj__unlink_and_free(rj_job *job)
{
    // Each recursive call unlinks the child it frees, so first_child moves on until none is left.
    // The caller's own pointer to job is not cleared.
    while (job->first_child != nullptr)
        rj__unlink_and_free(job->first_child);
    rj__unlink(job);
    rj__free(&job);
}

rj_job *rj__eachjob(rj_job *job)
{
    if (job == nullptr) return rj__thread.first_child;
    if (job->first_child != nullptr) return job->first_child;
    // With no child to enter, climbs until some ancestor has a next sibling. The walk reads the
    // links of the job passed in, so fetch the next job before unlinking or freeing the current
    // one.
    for (rj_job *j = job; j != nullptr && j != &rj__thread; j = j->parent)
        if (j->next_sib != nullptr) return j->next_sib;
    return nullptr;
}

static int used_levels(const char *id)
{
    int user = 0, seq[3] = {0, 0, 0}, err = 0;
    rj__decode_jobid(id, &user, seq, &err);
    // The deepest non-zero number decides: numbers 7, 2, 0 give 2, and 7, 0, 0 give 1.
    return seq[2] != 0 ? 3 : seq[1] != 0 ? 2 : 1;
}

int rj__insert(rj_job *job, int *err)
{
    *err = 0;
    // A preset parent means the job goes last among its children, with no comparison of ids and no
    // duplicate check.
    if (job->parent != nullptr) {
        rj__link(job->parent, nullptr, job);
        return 1;
    }
    // The search starts at the last job and moves backwards, so a new highest id is placed after
    // few comparisons.
    rj_job *cur = rj__thread.last_child;
    if (cur == nullptr) {
        rj__link(&rj__thread, nullptr, job);
        return 1;
    }
    int d_new = used_levels(job->id);
    for (;;) {
        int c = rj__compare_jobids(job->id, cur->id);
        // The job stays outside the tree and still belongs to the caller.
        if (c == 0) {
            *err = RJ_ERR_DUP_JOBID;
            return 0;
        }
        if (c < 0) {
            if (cur->prev_sib != nullptr) {
                cur = cur->prev_sib;
                continue;
            }
            rj__link(cur->parent, cur, job);
            return 1;
        }
        int d_cur = used_levels(cur->id);
        int step = c - 1; // 0 user part, 1-3 the numbers
        // Here job sorts after cur. It goes beside cur if it is no deeper, or if the ids already
        // differ in a part cur has; otherwise cur's id is a prefix and the search descends. For
        // one user, 5.2 against 5 gives c 3, step 2, d_cur 1, so it goes under 5; 6.1 against 5
        // gives step 1 and becomes a sibling.
        if (d_new <= d_cur || d_cur >= step) {
            rj__link(cur->parent, cur->next_sib, job);
            return 1;
        }
        if (cur->last_child == nullptr) {
            rj__link(cur, nullptr, job);
            return 1;
        }
        cur = cur->last_child;
    }
}

int rj__is_catalog_backup(const rj_job *job)
{
    return (job->job_type == RJ_TYPE_DATASET || job->job_type == RJ_TYPE_BACKUP) &&
           (job->flags & RJ_FLAG_CATALOG_BACKUP) != 0;
}

int rj__get_encryption_info(rj_job *job, int host_policy, int *mode, int *algorithm,
                            unsigned char keyhash[20], int *err)
{
    *err = 0;
    const uu_uuid *owner = &job->parent_job_uuid;
    static const uu_uuid nil{};
    // With encryption 2 the owner is the parent job's uuid; otherwise it is the host of a backup
    // job, or nil when there is no backup data.
    if (job->encryption != 2) {
        const rj_bu_data *bu = static_cast<const rj_bu_data *>(job->type_data);
        owner = bu != nullptr && job->job_type == RJ_TYPE_BACKUP ? &bu->host_uuid : &nil;
    }
    int alg = job->algorithm;
    unsigned char hash[QSE_HASH_SIZE];
    // Work on copies, so that a failure leaves the caller's outputs and the job's own key fields
    // unchanged. QSE_HASH_SIZE has to match the 20 bytes of keyhash for both copies to stay in
    // bounds.
    std::memcpy(hash, job->keyhash, sizeof hash);
    int effective = 0;
    if (!qse__setup_for_backup_job(owner, (job->flags & RJ_FLAG_CATALOG_BACKUP) != 0, host_policy,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   job->encryption, &alg, hash, &effective, err)) {
        rj__log(job,
                "Error: could not get encryption information when setting up for backup job "
                "(%s)\n",
                er__get_error(*err));
        return 0;
    }
    *mode = effective;
    *algorithm = alg;
    std::memcpy(keyhash, hash, 20);
    return 1;
}

void rj__log(rj_job *job, const char *format, ...)
{
    char message[4096];
    va_list ap;
    va_start(ap, format);
    // A message over 4095 characters is cut, losing its closing newline too.
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    time_t now = time(nullptr);
    struct tm tm {
    };
    localtime_r(&now, &tm);
    cvu__printf_to_str(&job->log, "%04d/%02d/%02d.%02d:%02d:%02d ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The text is already formatted, so it is appended as it is rather than passed as a format,
    // where a percent sign would be read again.
    cvu__append_to_str(&job->log, message);
    rj__changed(job);
}

char *rj__fmt_time(int seconds, char *buffer)
{
    ti_ymdhms t{};
    ti__sec_to_ymdhms(seconds, &t);
    // The size is fixed, so buffer must really hold RJ_CODE_BUF bytes. A ten-digit time with a
    // four-digit year takes 32 characters plus the terminator.
    snprintf(buffer, RJ_CODE_BUF, "%d (%04d/%02d/%02d.%02d:%02d:%02d)", seconds, t.year, t.month,
             t.day, t.hour, t.minute, t.second);
    return buffer;
}
