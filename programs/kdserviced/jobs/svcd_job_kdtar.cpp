// The kdtar command lines of the backup, restore and Tervane steps, and the
// files each hands kdtar: the status file's name, the backup description
// file and the expanded dataset of a backup, the restore description file of
// a restore.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/jobs/dataset_manager.h"
#include "core/media/device_manager.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_job_line.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// A reservation counts as the job's drive when its kind equals this value.
constexpr int kDeviceKind = 1;
// These two level values have no number on the kdtar line: backup_line turns 10 into "-L incr" and
// 11 into "-L offsite", while any other level is printed as it is, so 1 gives "-L 1".
constexpr int kLevelIncremental = 10;
constexpr int kLevelOffsite = 11;
// Restore flags (the restore's rflags byte).
constexpr unsigned kRestoreKeep = 0x1;
constexpr unsigned kRestoreHonorLocks = 0x2;
constexpr unsigned kRestoreIncremental = 0x4;
constexpr unsigned kRestoreNdmp = 0x8;
// A restore names its volume by the part of the id after this stem.
constexpr size_t kVolumeStem = 8;

// The first matching reservation wins, and null means the job has none. Callers treat null
// differently: read_mount fails the backup, while device_options just leaves the drive off a
// restore's line.
const rj_resv *device_reservation(const rj_job *job)
{
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next)
        if (r->kind == kDeviceKind) return r;
    return nullptr;
}

bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// Puts a job log line on top of job_file_name; "what" serves only as the wording of that message.
bool job_file(rj_job *job, int kind, const char *what, std::string *path, int *err)
{
    if (job_file_name(job, kind, path, err)) return true;
    rj__log(job, "Error: can't make %s pathname - %s\n", what, er__get_error(*err));
    return false;
}

// A value kdtar takes inside single quotes; one holding a quote or a
// backslash goes in the tokenizer's own form instead, so that it stays one
// word.
std::string single_quoted(const std::string &text)
{
    // Callers pass the keyword along with the value, so the quotes cover both: family "daily"
    // becomes 'fa:daily', while "bob's" takes the tokenizer's path.
    if (text.find_first_of("'\\") == std::string::npos) return "'" + text + "'";
    return tx__tokenize(text.c_str());
}

// The operations policy's option texts (empty when unset or unreadable).
const cvcf_operations_record *operations()
{
    // A reference to the daemon's own slot, so that the record cache_policy_class puts there stays
    // in the daemon's table. Callers only borrow it and must not free it. The error stays local:
    // an unreadable policy costs the job its extra options, not its run.
    void *&record = daemon().policy[CVCF_CLASS_OPERATIONS];
    int e = 0;
    if (!cache_policy_class(CVCF_CLASS_OPERATIONS, &record, &e)) return nullptr;
    return static_cast<const cvcf_operations_record *>(record);
}

const char *backup_options()
{
    const cvcf_operations_record *o = operations();
    return o != nullptr && o->scheduler_backup_options != nullptr ? o->scheduler_backup_options
                                                                  : "";
}

const char *recovery_options()
{
    const cvcf_operations_record *o = operations();
    return o != nullptr && o->scheduler_recovery_options != nullptr ? o->scheduler_recovery_options
                                                                    : "";
}

void policy_options(JobLine *l, const char *text)
{
    // The text is an argument and not the format, so a percent sign in a policy's options stays as
    // written.
    if (*text != '\0') l->option("%s", text);
}

// "-f <device> -Xrescookie:0x<cookie>" of the job's device reservation.
void device_options(JobLine *l, const rj_resv *r)
{
    // Without a reservation, or with one that names no device, the line gets neither option; the
    // cookie is of use only together with its drive.
    if (r == nullptr || is_nil(r->id)) return;
    char name[QOB_TEXT_NAME_SIZE];
    qob__text_name(QOB_TYPE_DEVICE, &r->id, name);
    l->option("-f %s", tx__tokenize(name));
    l->option("-Xrescookie:0x%X", static_cast<unsigned>(r->cookie));
}

// Where a backup writes on the mounted volume: the file number, and
// whether the volume is written over from the current position.
struct Mount {
    int file = 1;
    bool over_here = false;
};

// Turns the drive's mount record into the -F and -Xow options of a backup. Every failure is logged
// to the job here, so callers only have to return false.
bool read_mount(rj_job *job, const rj_resv *r, Mount *m, int *err)
{
    if (r == nullptr) {
        // Without a drive there is no mount to write to.
        *err = RJ_ERR_NO_DEVICE;
        rj__log(job, "Error: can't read mount data - %s\n", er__get_error(*err));
        return false;
    }
    qdv_mount_info info{};
    if (!qdv__read_mount_db(&r->id, &info, err)) {
        rj__log(job, "Error: can't read mount data - %s\n", er__get_error(*err));
        return false;
    }
    // File numbers start at 1: a record holding 0 or less gives 1, and one holding 7 gives 7
    // unless the cases below reset it.
    m->file = info.file_no > 1 ? info.file_no : 1;
    // At the beginning of the tape both overwrite modes force file 1, whatever number the record
    // holds. In overwrite mode away from the beginning the recorded number stands, so a volume at
    // file 3 is continued with -F3.
    const bool at_bot = (info.mount_flags & QDV_MF_BOT) != 0;
    if (at_bot && info.rw_mode == QDV_MODE_OVERWRITE) {
        m->file = 1;
        if (info.volume_id[0] != '\0')
            rj__log(job, "Note: this backup overwrites %s, which was mounted in overwrite mode.\n",
                    info.volume_id);
    }
    if (at_bot && info.rw_mode == QDV_MODE_OVER_HERE) {
        m->file = 1;
        if (info.volume_id[0] != '\0')
            rj__log(job,
                    "Note: this backup overwrites %s, which contained an incomplete backup "
                    "image.\n",
                    info.volume_id);
    }
    // This mode counts at any position, not just at the beginning. With file number 5 away from
    // the beginning the line gets "-F5 -Xow"; at the beginning it gets "-F1 -Xow". The note below
    // asks for file 2 or later, so it never repeats the one logged above for file 1.
    m->over_here = info.rw_mode == QDV_MODE_OVER_HERE;
    if (m->over_here && m->file >= 2 && info.volume_id[0] != '\0')
        rj__log(job, "Note: this backup overwrites an incomplete backup image at file %d on %s.\n",
                m->file, info.volume_id);
    return true;
}

void mount_options(JobLine *l, const Mount &m)
{
    l->option("-F%d", m.file);
    if (m.over_here) l->option("-Xow");
}

// The head every kdtar line shares: the program, the job, the version.
bool head(rj_job *job, JobLine *l, int *err)
{
    char path[CVCF_PATH_MAX];
    if (!cvcf__local_component_name(CVU_COMPONENT_KDTAR, path, sizeof path, err)) {
        // A failure must carry a code, as the caller has only *err to tell the reason; the general
        // one is filled in when the lookup gave none.
        if (*err == 0) *err = CVCF_ERR_NO_COMPONENT;
        rj__log(job, "Error: can't build kdtar command line - %s\n", er__get_error(*err));
        return false;
    }
    // Checking now puts a missing or unexecutable program in the job's log under its path, before
    // any description file is written.
    if (access(path, R_OK | X_OK) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        rj__log(job, "Error: %s - %s\n", path, er__get_error(*err));
        return false;
    }
    l->add("\"%s\"", path);
    return true;
}

void job_options(JobLine *l, const rj_job *job)
{
    l->option("-Xjob:%s", job->id);
    // The release number packs two digits for each part: 70603 would give 7.6, the last two digits
    // being dropped.
    l->option("-Xkd:%d.%d", QTL_RELEASE / 10000, QTL_RELEASE / 100 % 100);
}

// The expanded dataset's results are the coming run's: what an earlier
// run left there is cleared.
void clear_results(qds_item *host)
{
    // Clears only the item it is given. The pointer must be null after the free, because the item
    // is written out again and then freed with its list.
    host->size = QDS_SIZE_NOT_SET;
    mm__free("CVqds/volume set", host->volume_set);
    host->volume_set = nullptr;
    tx__free_text_list(&host->volumes);
    tx__free_text_list(&host->volume_tags);
    host->file_number = 0;
    host->level = 0;
}

// The description file is the job's own: nobody else reads it.
bool keep_private(const std::string &path, int *err)
{
    // The mode is changed through the descriptor, so it applies to the very file that was opened,
    // and a symbolic link at that name fails the open instead of passing the change on to its
    // target.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        // errno is already saved in *err, since close may change it.
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// The steps run from decoding to writing: the dataset is decoded and cleared, the line is built,
// and only then are the description file and the job's own dataset replaced. A failure before that
// point leaves both as they were.
bool backup_line(rj_job *job, JobLine *l, int *err)
{
    auto *bu = static_cast<rj_bu_data *>(job->type_data);
    if (bu == nullptr) {
        rj__log(job, "Info: no backup specification is attached to the job.\n");
        return false;
    }
    qds_item *hosts = nullptr;
    // Each return after the decoding has to call this. It keeps its own error variable so that
    // freeing the list can't overwrite the reason already in *err.
    auto free_hosts = [&] {
        int e = 0;
        qds__free_all_sibs(hosts, &e);
        hosts = nullptr;
    };
    if (!qds__read_exp(&bu->dsx, &hosts, err) || hosts == nullptr) {
        if (*err == 0) *err = QDS_ERR_NO_DATA;
        rj__log(job, "Error: can't decode expanded dataset - %s\n", er__get_error(*err));
        free_hosts();
        return false;
    }
    if (rj__is_catalog_backup(job)) {
        if (!daemon().admin_server) {
            rj__log(job, "Error: internal error - catalog backup job not running on "
                         "administrative server\n");
            log_msg(0, DMN_SVC_ERROR, 0, "Scheduler dispatched catalog backup job to wrong host!");
            *err = RJ_ERR_INTERNAL;
            free_hosts();
            return false;
        }
        rj__log(job, "Info: starting catalog backup.\n");
        log_msg(0, DMN_SVC_INFO, 0, "Starting catalog backup");
        int e = 0;
        // A failed copy is only a warning: its error stays in e, and the backup goes on.
        if (!qdb__local_make_copy(&e)) {
            rj__log(job, "Warning: can't copy catalog database files - %s\n", er__get_error(e));
            log_msg(0, DMN_SVC_WARN, e, "Can't copy catalog database files");
        }
    }
    // Has to come before the two writes further down, as both take their contents from this list.
    clear_results(hosts);
    std::string status, bdf;
    Mount m;
    const rj_resv *device = device_reservation(job);
    // The chain stops at the first failure, and each call has logged its own message by then.
    if (!job_file(job, CVCF_NK_JOB_STATUS, "stat file", &status, err) ||
        !job_file(job, CVCF_NK_BDF, "BDF", &bdf, err) || !read_mount(job, device, &m, err)) {
        free_hosts();
        return false;
    }
    job_options(l, job);
    l->option("-Xstat");
    l->option("\"-Xbga:%s\"", job->id);
    l->option("-y \"%s\"", status.c_str());
    l->option("-g \"%s\"", bdf.c_str());
    if (!is_nil(bu->restart_uuid)) l->option("-Xrestart");
    policy_options(l, backup_options());
    mount_options(l, m);
    device_options(l, device);
    l->option("-H %s", tx__tokenize(hosts->text));
    if (bu->level == kLevelOffsite)
        l->option("-L offsite");
    else if (bu->level == kLevelIncremental)
        l->option("-L incr");
    else
        l->option("-L %d", bu->level);
    // The family name goes along only when the backup starts the volume at file 1; at file 3, for
    // example, the option is left out.
    if (m.file == 1 && bu->family != nullptr && *bu->family != '\0')
        l->option("-X %s", single_quoted(std::string("fa:") + bu->family).c_str());
    l->option("-zR");
    // A line that has overflowed will never run, so nothing is written for it. Returning true
    // leads to the E2BIG error in kdtar_command_line; false would end there without that error.
    if (l->full) {
        free_hosts();
        return true; // the caller refuses the line
    }
    if (!qds__write_bdf(hosts, bdf.c_str(), err) || !keep_private(bdf, err)) {
        rj__log(job, "Error: can't write BDF - %s\n", er__get_error(*err));
        free_hosts();
        return false;
    }
    // The new encoding is made in full before the old one is freed, so a failure leaves the job
    // with its earlier dataset. On success the job takes over the buffer, which is why text isn't
    // freed here.
    cvu_str text{};
    if (!qds__write_exp(hosts, &text, err)) {
        rj__log(job, "Error: can't update expanded dataset - %s\n", er__get_error(*err));
        cvu__free_str(&text);
        free_hosts();
        return false;
    }
    cvu__free_str(&bu->dsx);
    bu->dsx = text;
    free_hosts();
    return true;
}

// The volume a restore reads: the first of its list, as it is for a raw
// restore, else without its stem.
void restore_volume(JobLine *l, const rj_re_data *re)
{
    if (re->r_vid_list == nullptr || re->r_vid_list->count == 0) return;
    const char *vid = re->r_vid_list->entries[0];
    if (vid == nullptr) return;
    // With a stem of 8, "12345678abc" gives "-e abc" for an ordinary restore and the whole id for
    // a raw one. An ordinary id of 8 characters or fewer adds no -e at all.
    if (re->raw != 0)
        l->option("-e %s", tx__tokenize(vid));
    else if (std::strlen(vid) > kVolumeStem)
        l->option("-e %s", tx__tokenize(vid + kVolumeStem));
}

void extra_options(JobLine *l, const tx_text_list *list)
{
    // The list is tested in the loop's condition, so a null one adds nothing. Entries are added as
    // they stand, without quoting.
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (list->entries[i] != nullptr) l->option("%s", list->entries[i]);
}

bool restore_line(rj_job *job, JobLine *l, int *err)
{
    const auto *re = static_cast<const rj_re_data *>(job->type_data);
    if (re == nullptr) {
        rj__log(job, "Info: no restore specification is attached to the job.\n");
        return false;
    }
    // A list of fewer than four entries counts as no data, just like a missing one.
    if (re->odpi == nullptr || re->odpi->count < 4) {
        rj__log(job, "Info: no data are indicated in this restore request.\n");
        return false;
    }
    job_options(l, job);
    l->option("-xOz");
    std::string status;
    // Unlike a backup's, this description file is written before the line is complete, so it may
    // exist even when the line is refused later. The line names it by job id alone, in -Xrdf.
    if (!job_file(job, CVCF_NK_JOB_STATUS, "stat file", &status, err) ||
        !write_restore_description(job, err))
        return false;
    l->option("\"-Xbga:%s\"", job->id);
    extra_options(l, re->kdtar_opt);
    policy_options(l, recovery_options());
    l->option("-y \"%s\"", status.c_str());
    l->option("\"-Xrdf:%s\"", job->id);
    restore_volume(l, re);
    l->option("-F%u", re->filenumber);
    device_options(l, device_reservation(job));
    if (re->desthost != nullptr && *re->desthost != '\0')
        l->option("-H %s", tx__tokenize(re->desthost));
    else if (re->orighost != nullptr && *re->orighost != '\0')
        l->option("-H %s", tx__tokenize(re->orighost));
    // The flags are independent bits: 0x5 adds both -k and -Xincrrestore.
    if (re->rflags & kRestoreNdmp) l->option("-Xndmp");
    if (re->rflags & kRestoreKeep) l->option("-k");
    if (re->rflags & kRestoreHonorLocks) l->option("-u");
    if (re->rflags & kRestoreIncremental) l->option("-Xincrrestore");
    return true;
}

// Shares the mount, device and policy handling with backup_line, but has no dataset to decode and
// no description file: kdtar gets the name of a shared memory file instead, and no level is given.
bool tv_backup_line(rj_job *job, JobLine *l, int *err)
{
    const auto *tb = static_cast<const rj_tb_data *>(job->type_data);
    if (tb == nullptr) {
        rj__log(job, "Info: no backup specification is attached to the Tervane job.\n");
        return false;
    }
    std::string status;
    Mount m;
    const rj_resv *device = device_reservation(job);
    if (!job_file(job, CVCF_NK_JOB_STATUS, "stat file", &status, err) ||
        !read_mount(job, device, &m, err))
        return false;
    l->option("-c");
    job_options(l, job);
    l->option("-Xstat");
    l->option("-X %s", single_quoted(std::string("shm:") + tb->shmidfile).c_str());
    l->option("\"-Xbga:%s\"", job->id);
    l->option("-y \"%s\"", status.c_str());
    policy_options(l, backup_options());
    mount_options(l, m);
    device_options(l, device);
    if (!is_nil(tb->host_uuid)) {
        char name[QOB_TEXT_NAME_SIZE];
        qob__text_name(QOB_TYPE_HOST, &tb->host_uuid, name);
        l->option("-H %s", tx__tokenize(name));
    }
    if (m.file == 1 && tb->family != nullptr && *tb->family != '\0')
        l->option("-X %s", single_quoted(std::string("fa:") + tb->family).c_str());
    l->option("-zR");
    return true;
}

// The host a Tervane restore brings its piece to: the destination when
// one is named, else the host it came from.
void tv_restore_host(JobLine *l, const rj_tr_data *tr)
{
    for (const uu_uuid *net : {&tr->desthost, &tr->orighost}) {
        // The ids are still in network form here, so is_nil doesn't apply before the conversion; a
        // first byte of zero counts as no host named. When neither id passes, the line has no -H.
        if (reinterpret_cast<const unsigned char *>(net)[0] == 0) continue;
        uu_uuid host{};
        uu__from_network(&host, net);
        char name[QOB_TEXT_NAME_SIZE];
        qob__text_name(QOB_TYPE_HOST, &host, name);
        l->option("-H %s", tx__tokenize(name));
        return;
    }
}

bool tv_restore_line(rj_job *job, JobLine *l, int *err)
{
    const auto *tr = static_cast<const rj_tr_data *>(job->type_data);
    if (tr == nullptr) {
        rj__log(job, "Info: no restore specification is attached to the job.\n");
        return false;
    }
    job_options(l, job);
    l->option("-xOz");
    l->option("-X %s", single_quoted(std::string("shm:") + tr->shmidfile).c_str());
    std::string status;
    if (!job_file(job, CVCF_NK_JOB_STATUS, "stat file", &status, err)) return false;
    l->option("\"-Xbga:%s\"", job->id);
    extra_options(l, tr->kdtar_opt);
    policy_options(l, recovery_options());
    l->option("-y \"%s\"", status.c_str());
    // The volume id goes in whole, without the stem handling of restore_volume.
    if (tr->r_vid_list != nullptr && tr->r_vid_list->count > 0 &&
        tr->r_vid_list->entries[0] != nullptr)
        l->option("-e %s", tx__tokenize(tr->r_vid_list->entries[0]));
    l->option("-F%u", tr->filenumber);
    device_options(l, device_reservation(job));
    tv_restore_host(l, tr);
    return true;
}

} // namespace

bool job_file_name(const rj_job *job, int kind, std::string *path, int *err)
{
    *err = 0;
    // Only an id that decodes names a file: nothing else reaches the path.
    int user = 0, seq[3];
    char p[CVCF_PATH_MAX];
    // The decoded user and sequence numbers aren't used: decoding serves purely as the check on
    // the id, and must come before the name is built. *path is left alone on failure.
    if (job->id == nullptr || !rj__decode_jobid(job->id, &user, seq, err) ||
        !cvcf__build_name(kind, job->id, p, sizeof p, CVCF_NO_CREATE, err)) {
        if (*err == 0) *err = RJ_ERR_NOT_JOBID;
        return false;
    }
    *path = p;
    return true;
}

// Building a line has effects beyond the text: depending on the step it copies the catalog
// database, writes description files and replaces the job's dataset. *line is emptied first and
// filled only on success, so after a false return it holds nothing.
bool kdtar_command_line(rj_job *job, int step, std::string *line, int *err)
{
    *err = 0;
    line->clear();
    JobLine l;
    if (!head(job, &l, err)) return false;
    bool ok = false;
    switch (step) {
    case kStepBackup:
        ok = backup_line(job, &l, err);
        break;
    case kStepRestore:
        ok = restore_line(job, &l, err);
        break;
    case kStepTvBackup:
        ok = tv_backup_line(job, &l, err);
        break;
    case kStepTvRestore:
        ok = tv_restore_line(job, &l, err);
        break;
    default:
        *err = RJ_ERR_WRONG_TYPE;
        break;
    }
    if (!ok) return false;
    // The one place where an overlong line is refused, for all four steps; the builders may go on
    // adding options without checking after each.
    if (l.full) {
        *err = ER_SYSTEM_BASE + E2BIG;
        rj__log(job, "Error: can't build kdtar command line - %s\n", er__get_error(*err));
        return false;
    }
    *line = std::move(l.text);
    return true;
}

} // namespace kd::svc
