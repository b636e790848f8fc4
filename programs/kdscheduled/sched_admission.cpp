// Job admission: every job sent alone or released from a connection's held
// jobs passes here before it enters the job tree; and the assistance mail
// of a job that failed on a configuration problem.
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

// Checks an incoming job, files it under rj__thread or under a parent shared by the unfinished
// jobs of one database, and puts it on a queue. sch__submit_job does this in a fixed order: state,
// permission, deadline, parent, key, id, insertion, queue. Permission and key come before the id
// because the id field holds the submitter's name until then. A configuration failure takes
// another path: sch__config_problem stops dispatch and leaves a mail in the shared sched() state,
// which sch__send_mails sends later.
constexpr const char *kProduct = "Keldrin";
constexpr int kMailRight = 0x400;

// The database a Tervane job is of.
struct Database {
    // Borrowed from the job's own data, so a Database must not be kept longer than the job it was
    // read from.
    const char *name;
    uint32_t id;
};

// Returns false, with db untouched, for other job types and for a job without data;
// sch__submit_job then files the job directly under rj__thread.
bool database_of(const rj_job *job, Database *db)
{
    if (job->type_data == nullptr) return false;
    if (job->job_type == RJ_TYPE_DB_BACKUP) {
        auto *d = static_cast<const rj_tb_data *>(job->type_data);
        *db = {d->db_name, d->db_id};
        return true;
    }
    if (job->job_type == RJ_TYPE_DB_RESTORE) {
        auto *d = static_cast<const rj_tr_data *>(job->type_data);
        *db = {d->db_name, d->db_id};
        return true;
    }
    return false;
}

// The Tervane parent of the job's database that still has unfinished
// work below it, or null.
rj_job *find_trv_parent(const Database &db)
{
    for (rj_job *p = rj__thread.first_child; p != nullptr; p = p->next_sib) {
        if (p->job_type != RJ_TYPE_DB_PARENT) continue;
        auto *t = static_cast<const rj_tp_data *>(p->type_data);
        // A parent serves one database, named by its id and its name.
        if (t == nullptr || t->db_id != db.id ||
            std::strncmp(t->db_name, db.name, sizeof t->db_name) != 0)
            continue;
        // Relies on the numeric order of the states: those below RJ_STATE_CANCELLED count as
        // unfinished. With one child cancelled and one running the parent is returned; with no
        // children, or only finished ones, it is passed over and the caller makes a new one.
        for (const rj_job *c = p->first_child; c != nullptr; c = c->next_sib)
            if (c->job_state < RJ_STATE_CANCELLED) return p;
    }
    return nullptr;
}

// The parent returned is already in the tree and on a queue; on failure whatever was made is freed
// and null returned. The job is only linked from the parent's data here, and sch__submit_job sets
// job->parent itself.
rj_job *create_trv_parent(rj_job *job, const Database &db, const std::string &user, int *err)
{
    rj_job *parent = nullptr;
    if (!rj__make_shell(RJ_TYPE_DB_PARENT, &parent, err)) {
        dmn__log(0, SCH_ERROR, *err, "create_trv_parent: can't create job");
        return nullptr;
    }
    auto *t = static_cast<rj_tp_data *>(
        mm__calloc("DVrj/tp job data", 1, static_cast<int>(sizeof(rj_tp_data))));
    if (t == nullptr) {
        rj__free(&parent);
        *err = RJ_ERR_NO_MEMORY;
        return nullptr;
    }
    t->link = job;
    // The name is cut to its field; the calloc'd field keeps its zero.
    std::memcpy(t->db_name, db.name, strnlen(db.name, sizeof t->db_name - 1));
    t->db_id = db.id;
    parent->type_data = t;
    int now = static_cast<int>(time(nullptr));
    parent->do_time = now;
    parent->intro_time = now;
    parent->expire_time = 0;
    parent->job_state = RJ_STATE_DEPENDENT;
    // The id has to exist before the insertion, and a failed assignment skips the insertion, so
    // one cleanup serves both failures.
    if (!rj__assign_job_id(user.c_str(), &rj__thread, parent, err) || !rj__insert(parent, err)) {
        rj__free(&parent);
        return nullptr;
    }
    rj__changed(parent);
    rj__choose_and_addq(parent, now);
    sch__flag(SCH_W_DISPATCH);
    return parent;
}

// The text passed in must start with a space, since it is joined directly. With an administrative
// name of store1 the result is "Keldrin (store1) assistance needed"; without a name the brackets
// are left out.
std::string subject(const char *what)
{
    const char *admin = nullptr;
    int err = 0;
    std::string s = kProduct;
    if (cvu__get_admin_name(&admin, &err) && admin != nullptr && *admin != '\0')
        s += std::string(" (") + admin + ")";
    return s + what;
}

} // namespace

// Works out until when a database job may wait for its resources. A restore also gets the restore
// delay, so that time held back at the start does not eat into its wait: with a wait of 3600 and a
// delay of 10, its deadline is 3610 seconds ahead and a backup's 3600.
void sch__set_wait_deadline(rj_job *job)
{
    int32_t *deadline = nullptr;
    int delay = 0;
    if (job->job_type == RJ_TYPE_DB_BACKUP && job->type_data != nullptr) {
        deadline = &static_cast<rj_tb_data *>(job->type_data)->resource_wait_time;
    } else if (job->job_type == RJ_TYPE_DB_RESTORE && job->type_data != nullptr) {
        deadline = &static_cast<rj_tr_data *>(job->type_data)->resource_wait_time;
        delay = kd::sch::sched().restore_delay;
    }
    // Zero means not yet set. A deadline the job already carries is kept, so calling this again
    // does not extend the wait.
    if (deadline == nullptr || *deadline != 0) return;
    const int wait = kd::sch::sched().resource_wait;
    *deadline =
        wait == TI_FOREVER
            ? TI_FOREVER
            : ti__local_to_utc(ti__utc_to_local(static_cast<int>(time(nullptr))) + wait + delay);
}

// Returns 1 with the new id in id, or 0 with the job not freed here, so that it stays with the
// caller.
int sch__submit_job(rj_job *job, std::string *id, int *err)
{
    *err = 0;
    // A parent is made here for the jobs of one database, never sent.
    if (job->job_type == RJ_TYPE_DB_PARENT) {
        *err = RJ_ERR_WRONG_TYPE;
        return 0;
    }
    if ((job->job_type == RJ_TYPE_DB_BACKUP || job->job_type == RJ_TYPE_DB_RESTORE) &&
        job->type_data == nullptr) {
        *err = RJ_ERR_NO_JOB_DATA;
        return 0;
    }
    // Every job arrives new, whatever state its sender wrote: the queues
    // work its state out from here, so that no sender places a job past the
    // resource queue (ready without a drive) or among running or finished
    // ones.
    job->job_state = RJ_STATE_PENDING_EXAM;
    // The submitter's name travels in the id field until the job has an id.
    std::string user = job->id != nullptr ? job->id : "";
    // Points into the job's id field without a copy, so it may be used only until
    // rj__assign_job_id below; user is the copy that outlasts it. Null is kept apart from an empty
    // name for the permission checks.
    const char *who = job->id != nullptr ? job->id : nullptr;
    if (job->job_type == RJ_TYPE_RESTORE) {
        auto *re = static_cast<const rj_re_data *>(job->type_data);
        // Only a restore whose data says raw skips the file system check; one without data is
        // checked like the rest.
        if ((re == nullptr || re->raw == 0) && !sch__fs_restore_allowed(job, who, err)) return 0;
    } else if (job->job_type == RJ_TYPE_DB_RESTORE && !sch__db_restore_allowed(job, who, err)) {
        return 0;
    }
    sch__set_wait_deadline(job);
    rj_job *parent = &rj__thread;
    Database db{};
    if (database_of(job, &db)) {
        parent = find_trv_parent(db);
        if (parent == nullptr) parent = create_trv_parent(job, db, user, err);
        if (parent == nullptr) return 0;
        job->parent = parent;
        job->parent_job_uuid = parent->job_uuid;
        // The parent may be shared, so each new job of the database overwrites the encryption
        // fields left by the one before.
        parent->encryption = job->encryption;
        parent->algorithm = job->algorithm;
        std::memcpy(parent->keyhash, job->keyhash, sizeof parent->keyhash);
        std::memcpy(parent->enc_key, job->enc_key, sizeof parent->enc_key);
        parent->storekey = job->storekey;
    }
    if ((job->job_type == RJ_TYPE_RESTORE || job->job_type == RJ_TYPE_DB_RESTORE) &&
        job->job_state == RJ_STATE_PENDING_EXAM) {
        // A negative result refuses the job and any other becomes its encryption value. Only -1 is
        // logged here; the other negatives are refused without a line in the log.
        const int state = sch__lookup_key_info(job, err);
        if (state < 0) {
            if (state == -1) {
                char uuid[UU_STRING_SIZE] = "";
                uu__to_string(&job->job_uuid, uuid);
                dmn__log(0, SCH_ERROR, *err,
                         "submit_job: could not get key for: %s with job id of: %s.", uuid,
                         who != nullptr ? who : "(null)");
            }
            job->parent = nullptr;
            // The caller must get a reason with the 0, so a refusal without a code is reported as
            // missing privilege.
            if (*err == 0) *err = RJ_ERR_NO_PRIVILEGE;
            return 0;
        }
        job->encryption = state;
    }
    if (!rj__assign_job_id(user.c_str(), parent, job, err)) {
        job->parent = nullptr;
        return 0;
    }
    if (!rj__insert(job, err)) return 0;
    // Written with the next pass: an admitted job survives a restart.
    rj__changed(job);
    if (job->job_type == RJ_TYPE_DB_RESTORE) sch__arm_restore_delay();
    // The queue is chosen only once the job is in the tree with its id; the flag after it asks for
    // a dispatch pass instead of running one inside the submission.
    rj__choose_and_addq(job, static_cast<int>(time(nullptr)));
    sch__flag(SCH_W_DISPATCH);
    *id = job->id != nullptr ? job->id : "";
    return 1;
}

void sch__config_problem(const rj_job *job)
{
    auto &s = kd::sch::sched();
    const char *id = job->id != nullptr ? job->id : "";
    s.suspend = SCH_DISPATCH_STOPPED;
    dmn__log(0, SCH_ERROR, 0, "scheduling suspended until configuration problem is fixed;");
    dmn__log(0, SCH_ERROR, 0, "see log and transcript for job %s", id);
    std::string xid = id;
    size_t slash = xid.find('/');
    if (slash != std::string::npos) xid[slash] = '@';
    std::string body = std::string("Dear reader:\n\n") + kProduct +
                       " has detected a configuration problem that caused the failure\n"
                       "of job " +
                       id +
                       ".  No further jobs will be started until this is fixed.  For\n"
                       "more information about the failure, inspect the job's log and transcript "
                       "file.\n"
                       "You may review these using either the Web tool (Manage/Jobs: Show "
                       "Properties,\n"
                       "Show Transcript) or kdtool:\n\n"
                       "    kdtool lsjob --log " +
                       xid + "\n    kdtool catxcr " + xid +
                       "\n\n"
                       "After you have corrected the problem, resume job dispatch using the Web "
                       "tool\n"
                       "(Manage/Daemons) or kdtool:\n\n    kdtool ctldaemon -c resume\n\n"
                       "Thank you,\n" +
                       kProduct + "\n";
    // Only queued here; the flag below has the main loop send it, so the caller does not wait for
    // the mail.
    s.mails.insert(s.mails.begin(), {subject(" assistance needed, job dispatch suspended"), body});
    sch__flag(SCH_W_MAIL);
}

void sch__send_mails(void)
{
    auto &s = kd::sch::sched();
    if (s.mails.empty()) return;
    tx_text_list *list = nullptr;
    int err = 0;
    std::string to;
    if (!qtl__email_addrs_via_class(kMailRight, &list, &err))
        dmn__log(0, SCH_ERROR, err, "Error: can't list email addresses");
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        if (!to.empty()) to += ' ';
        to += list->entries[i];
    }
    tx__free_text_list(&list);
    for (const auto &m : s.mails) {
        // Without recipients nothing is sent, but the list is still cleared below. Each mail thus
        // gets one attempt at most, and a failed one is logged and not kept.
        if (to.empty()) continue;
        const std::string subj = m.first.empty() ? subject(" assistance needed") : m.first;
        if (!rma__mail(kProduct, subj.c_str(), to.c_str(), nullptr, m.second.c_str(), 0, &err))
            dmn__log(0, SCH_ERROR, err, "Error: can't send email");
    }
    s.mails.clear();
}
