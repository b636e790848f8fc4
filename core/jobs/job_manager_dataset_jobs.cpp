/* Running a dataset job: its dataset is read, split per host and turned
 * into one backup job per host under the dataset job, which then waits on
 * them (or ends at once when there is nothing to do or the dataset cannot
 * be used). */
#include "core/jobs/job_manager.h"

#include <cstring>
#include <ctime>

#include "core/config/configuration.h"
#include "core/jobs/dataset_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

constexpr char kBuTag[] = "DVrj/bu job data";
constexpr char kFamilyTag[] = "DVrj/media family";
constexpr char kResvTag[] = "DVrj/copy of shared resv";

// Fail actions of a dataset job.
constexpr int kInsuffData = 1;
constexpr int kReadingDs = 2;
constexpr int kParsingDs = 3;
constexpr int kWritingDsx = 4;
constexpr int kResolveHost = 5;
constexpr int kRetryDelay = 600;

void fail(rj_job *job, int action, int code)
{
    job->attempts++;
    rj__finish_job(job, RJ_STATE_FAILED, action, code);
}

// Frees a made backup job that is in the tree or not yet.
int drop(rj_job *child, int code, int *err)
{
    rj__unlink(child);
    rj__free(&child);
    *err = code;
    return 0;
}

bool copy_shared_resv(const rj_job *from, rj_job *to, int *err)
{
    rj_resv **tail = &to->shared_reservations;
    for (const rj_resv *r = from->shared_reservations; r != nullptr; r = r->next) {
        auto *c = static_cast<rj_resv *>(mm__calloc(kResvTag, 1, sizeof(rj_resv)));
        if (c == nullptr) {
            *err = RJ_ERR_NO_MEMORY;
            return false;
        }
        c->id = r->id;
        c->kind = r->kind;
        c->cookie = r->cookie;
        *tail = c;
        tail = &c->next;
    }
    return true;
}

// The host object named by the item gives the job its host, where it runs,
// its key and its resources. 1 done, 0 hard failure, -1 no such host (err
// set to the code the job fails with).
int resolve_host(rj_job *ds, rj_job *child, const char *name, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, err)) {
        if (*err == QOB_ERR_NAME_NOT_FOUND) *err = QHO_ERR_UNKNOWN_DATASET_HOST;
        return -1;
    }
    auto *h = reinterpret_cast<qho_host *>(o);
    auto *bu = static_cast<rj_bu_data *>(child->type_data);
    bu->host_uuid = o->uuid;
    // Only hosts running our own daemons run their backups; the others are
    // driven from the administrative server.
    if (h->access_mode == QHO_ACCESS_KD) child->run_host = o->uuid;
    const int policy = (int)h->policy;
    qob__free(o);
    int mode = 0, algorithm = 0;
    if (!rj__get_encryption_info(child, policy, &mode, &algorithm, child->keyhash, err)) return 0;
    child->encryption = mode;
    child->algorithm = algorithm;
    if (!rj__add_rsrc(&child->resources, 1, RJ_RSRC_HOST, 0, &bu->host_uuid, nullptr, nullptr,
                      err) ||
        !rj__add_rsrc(&child->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, bu->family, nullptr,
                      nullptr, err) ||
        !rj__append_rsrc_list(&child->resources, ds->resources, err))
        return 0;
    return 1;
}

// A dataset that names nothing to back up ends its job at once; its log
// says why no backup job came of it, which a bare success would not.
void finish_empty(rj_job *job, const char *dsname)
{
    rj__log(job, "Warning: dataset %s is empty\n", dsname);
    rj__finish_job(job, RJ_STATE_SUCCEEDED, 0, 0);
}

} // namespace

int rj__ds_run(rj_job *job, rj_ds_trouble_fn trouble, void *, int *err)
{
    *err = 0;
    const int now = (int)std::time(nullptr);
    if (job->job_type != RJ_TYPE_DATASET) {
        *err = RJ_ERR_NOT_DS;
        return 0;
    }
    auto *d = static_cast<rj_ds_data *>(job->type_data);
    if (d == nullptr || d->dsname == nullptr || d->dsname[0] == '\0') {
        fail(job, kInsuffData, 0);
        return 1;
    }
    // The name came with the job: only a dataset name may name a file.
    int e = 0;
    if (!qds__valid_name(d->dsname, &e)) {
        fail(job, kReadingDs, e);
        return 1;
    }
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(nullptr, CVCF_NK_DATASET, d->dsname, &file, &e)) {
        fail(job, kReadingDs, e);
        return 1;
    }
    rj_ds_phase phase{"parsing dataset"};
    qds_item *tree = nullptr;
    int first = 0;
    if (!qds__parse(d->dsname, qds__next_cvcf_line, file, trouble, &phase, file->directory, &tree,
                    &e))
        first = e;
    int ignored = 0;
    if (!cvcf__free_cached_file(file, 0, &e) && first == 0) first = e;
    // A dataset without statements has nothing to back up. A parse that
    // failed is a failure even when nothing was left of the file.
    if (first == 0 && (tree == nullptr || tree->first_child == nullptr)) {
        qds__free_item(tree, &ignored);
        finish_empty(job, d->dsname);
        return 1;
    }
    qds_item *top = nullptr, *hosts = nullptr;
    if (first == 0) {
        phase.phase = "resolving include refs";
        if (!qds__resolve_includes(nullptr, d->dsname, tree, &top, 0, trouble, &phase, &e))
            first = e;
        else
            tree = top;
    }
    if (first == 0) {
        phase.phase = "validating dataset";
        if (!qds__validate(d->dsname, tree, trouble, &phase, &e)) first = e;
    }
    if (first == 0) {
        phase.phase = "processing database refs";
        if (!qds__process_dbs(tree, trouble, &phase, &e)) first = e;
    }
    if (first == 0 && !qds__split_per_host(tree, &hosts, &e)) first = e;
    qds__free_all_sibs(tree, &ignored);
    if (first == 0) {
        phase.phase = "resolving pathlists";
        if (!qds__resolve_pathlist(hosts, trouble, &phase, &e)) {
            first = e;
            qds__free_all_sibs(hosts, &ignored);
            hosts = nullptr;
        }
    }
    if (first != 0) {
        qds__free_all_sibs(hosts, &ignored);
        fail(job, kParsingDs, first);
        return 1;
    }

    const int wide_priority = qds__find_backup_priority(hosts);
    char xid[RJ_XJOBID_BUF];
    tio__printf(0, "    rj__ds_run: job %s:\n", rj__make_xjobid(job, xid));
    int remembered = 0;
    bool any_resolved = false;
    for (qds_item *h = hosts; h != nullptr; h = h->next) {
        if (h->kind != QDS_INCLUDE_HOST) continue;
        tio__printf(0, "    rj__ds_run:     include host %s\n", h->text);
        rj_job *child = nullptr;
        if (!rj__make_shell(RJ_TYPE_BACKUP, &child, err)) {
            qds__free_all_sibs(hosts, &ignored);
            return 0;
        }
        auto *bu = static_cast<rj_bu_data *>(mm__calloc(kBuTag, 1, sizeof(rj_bu_data)));
        if (bu == nullptr) {
            qds__free_all_sibs(hosts, &ignored);
            return drop(child, RJ_ERR_NO_MEMORY, err);
        }
        child->type_data = bu;
        bu->link = job;
        bu->level = d->level;
        child->flags |= job->flags & (RJ_FLAG_IGNORE_BW | RJ_FLAG_PRIV);
        if (h->generated) child->flags |= RJ_FLAG_CATALOG_BACKUP;
        child->sched_time = child->do_time = job->sched_time;
        child->expire_time = job->expire_time;
        child->parent_job_uuid = job->job_uuid;
        child->no_hw_encr = job->no_hw_encr;
        child->storekey = job->storekey;
        child->encryption = job->encryption;
        child->algorithm = job->algorithm;
        std::memcpy(child->keyhash, job->keyhash, sizeof child->keyhash);
        if (d->family != nullptr) bu->family = tx__malloc_and_copy(kFamilyTag, d->family);
        bool ok = d->family == nullptr || bu->family != nullptr;
        int priority = qds__find_backup_priority(h);
        if (priority == 0) priority = wide_priority;
        child->priority = priority != 0 ? priority : job->priority;
        // The expanded text of this host alone.
        qds_item *next = h->next;
        h->next = nullptr;
        if (ok && !qds__write_exp(h, &bu->dsx, &e) && remembered == 0) remembered = e;
        h->next = next;
        if (ok) ok = copy_shared_resv(job, child, err);
        if (!ok) {
            qds__free_all_sibs(hosts, &ignored);
            return drop(child, RJ_ERR_NO_MEMORY, err);
        }
        job->flags |= RJ_FLAG_CHANGED;
        rj__need_update = 1;
        if (!rj__assign_job_id(nullptr, job, child, err)) {
            qds__free_all_sibs(hosts, &ignored);
            return drop(child, *err, err);
        }
        rj__link(job, nullptr, child);
        rj__log(child, "%s",
                (child->flags & RJ_FLAG_CATALOG_BACKUP) != 0
                    ? "Catalog recovery backup job created.\n"
                    : "Job created.\n");
        const int found = resolve_host(job, child, h->text, &e);
        if (found == 0) {
            qds__free_all_sibs(hosts, &ignored);
            return drop(child, e, err);
        }
        if (found < 0) {
            fail(child, kResolveHost, e);
        } else {
            any_resolved = true;
            rj__choose_and_addq(child, now);
        }
    }
    qds__free_all_sibs(hosts, &ignored);
    job->attempts++;
    if (remembered != 0)
        rj__retry_job(job, kWritingDsx, remembered, kRetryDelay);
    else if (job->first_child == nullptr)
        finish_empty(job, d->dsname);
    else if (any_resolved)
        rj__finish_job(job, RJ_STATE_DEPENDENT, 0, 0);
    else
        rj__finish_job(job, RJ_STATE_FAILED, kResolveHost, 0);
    return 1;
}
