// mountvolume: make sure the reserved drive holds a volume the job can use.
#include "programs/utilities/kdexec/kdexec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/restart_manager.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace
{

// The volumes held for restartable backups and the jobs they are held for, as parallel lists:
// entry i of jobs belongs to entry i of vids. Both stay null for a read, and the destructor frees
// them on every return path of exec__mount_volume.
struct Protected {
    tx_text_list *vids = nullptr;
    tx_text_list *jobs = nullptr;
    ~Protected()
    {
        tx__free_text_list(&vids);
        tx__free_text_list(&jobs);
    }
};

// Falls back from the device object's name to the text given for the device, then to "?", so
// messages can print the result without a null check.
const char *device_name(const exec_run *run)
{
    return run->device && run->device->header.name ? run->device->header.name
                                                   : (run->device_text ? run->device_text : "?");
}

// Null for any job type other than RJ_TYPE_BACKUP, which restart_state takes as having no
// checkpoint. The type data may itself be null, so callers must test the result in either case.
rj_bu_data *backup_data(const exec_run *run)
{
    if (run->job == nullptr || run->job->job_type != RJ_TYPE_BACKUP) return nullptr;
    return static_cast<rj_bu_data *>(run->job->type_data);
}

// A fixed-size text field of a record, which may fill it without a
// terminator; empty is none.
char *field_copy(const char *field, size_t size)
{
    size_t n = strnlen(field, size);
    // The copy belongs to the caller, who releases it with std::free; the run's own strings are
    // replaced that way in restart_state.
    return n == 0 ? nullptr : strndup(field, n);
}

// Saves the job so that changes to its restart data outlive this process. Returns 0 or an exit
// status, the convention most helpers here follow so that a caller can pass a failure straight up.
int write_job(const exec_run *run)
{
    char path[1024];
    int err = 0;
    if (dvx__write_job_bin(run->job, path, sizeof path, &err)) return 0;
    cverror("can't update job %s data.\n", run->job_id);
    return EXEC_STATUS_INTERNAL;
}

// What checkpoint data the job holds decides whether a restart goes on.
int restart_state(exec_run *run, Protected &prot)
{
    rj_bu_data *bu = backup_data(run);
    // A nil restart UUID means that the job has no checkpoint.
    bool has_context = bu != nullptr && uu__compare(&bu->restart_uuid, &uu__nil) != 0;
    if (!has_context) {
        // Only an explicit request fails for lack of a checkpoint; otherwise the run goes on as an
        // ordinary backup.
        if (run->restart == EXEC_RESTART_REQUESTED) {
            cverror("though a restart request was made, job %s has no checkpoint data.\n",
                    run->job_id ? run->job_id : "0");
            return EXEC_STATUS_NOT_RESTARTABLE;
        }
        run->restart = EXEC_RESTART_NONE;
        return 0;
    }
    rre_context context{};
    context.uuid = bu->restart_uuid;
    int err = 0;
    bool readable = rre__get_context(&context, &err) != 0;
    // An unreadable checkpoint is removed from the job and the job saved, so that a later attempt
    // does not find the same dead reference. If the save fails, that status is returned instead.
    if (run->restart == EXEC_RESTART_REQUESTED && !readable) {
        cverror("job %s checkpoint data are unreadable - %s\n", run->job_id, er__get_error(err));
        bu->restart_uuid = uu__nil;
        bu->n_restarts = 0;
        if (int st = write_job(run)) return st;
        return EXEC_STATUS_NOT_RESTARTABLE;
    }
    if (run->restart == EXEC_RESTART_REQUESTED) {
        cvdebugnt("(dm)   a restart was requested; job %s has checkpoint data.\n", run->job_id);
        // The state moves on from requested, so when mount_check runs again in the same process
        // the restart is not counted twice.
        run->restart = EXEC_RESTART_FROM_CHECKPOINT;
        // The checkpoint's volume replaces the one the command line asked for, because the backup
        // must go on where it stopped. An empty field in the context leaves null, which asks for
        // no particular volume.
        std::free(run->volume_id);
        std::free(run->volume_tag);
        run->volume_id = field_copy(context.vid, sizeof context.vid);
        run->volume_tag = field_copy(context.tag, sizeof context.tag);
        std::free(run->checkpoint);
        run->checkpoint = field_copy(context.pos, sizeof context.pos);
        bu->n_restarts++;
        if (int st = write_job(run)) return st;
    } else if (readable && run->restart == EXEC_RESTART_NONE) {
        cvdebugnt("(dm)   checkpoint data exist for job %s, but no restart was requested.\n",
                  run->job_id);
    }
    // From here on only two states remain: restarting from a checkpoint, or no restart at all.
    if (run->restart != EXEC_RESTART_FROM_CHECKPOINT) run->restart = EXEC_RESTART_NONE;
    // The volume to continue on may itself be listed as protected for this job, and
    // exec__mount_volume drops the job's own entry only when no restart was asked for. The lists
    // are emptied here so that the later checks do not refuse that volume.
    if (run->restart == EXEC_RESTART_FROM_CHECKPOINT) {
        tx__free_text_list(&prot.vids);
        tx__free_text_list(&prot.jobs);
    }
    return 0;
}

// The bit of the device flags that lets this program bring in another volume by itself. Without
// it, a drive that holds nothing usable ends the run as unusable.
constexpr uint32_t kAutomount = 0x10;
// The one open error that mount_check reports as EXEC_STATUS_UNUSABLE; other open errors become
// EXEC_STATUS_NO_ACCESS.
constexpr int kNameNotFound = 0x20008711;

// A nil library UUID marks a standalone drive. Library calls are made only when this is true, and
// run->device must not be null.
bool in_library(const exec_run *run)
{
    return uu__compare(&run->device->library, &uu__nil) != 0;
}

// The drive and its open handle while the mount check runs.
struct Drive {
    // Borrowed, not owned: the run outlives this object.
    exec_run *run;
    // The host in here may change during the open, so the destructor compares it with run->host
    // and frees only a host that is not the run's own.
    qnp_device_ref ref{};
    // Negative means not open. Code that closes the handle early must set it back to -1, or the
    // destructor would close it a second time.
    int handle = -1;
    ~Drive()
    {
        int err = 0;
        if (handle >= 0) wst__close(handle, &err);
        // The open fetched the host it chose.
        if (ref.host != nullptr && ref.host != run->host)
            qob__free(reinterpret_cast<qob_object *>(ref.host));
    }
};

// Hands over the address of d.handle, so whatever handle the unmount leaves is the one that ~Drive
// closes. Returns 0, or EXEC_STATUS_UNUSABLE after the message.
int unmount(Drive &d)
{
    int err = 0, written = 0;
    if (qdv__unmount(&d.ref, 0, &d.handle, nullptr, &written, &err)) return 0;
    cverror("can't unmount volume in %s - %s\n", device_name(d.run), er__get_error(err));
    return EXEC_STATUS_UNUSABLE;
}

// A volume recorded as mounted: still the one in the drive, and fit for the
// use asked? Leaves info as what is mounted afterwards.
int check_mounted(Drive &d, qdv_mount_info &info, const Protected &prot, bool automount)
{
    exec_run *run = d.run;
    const char *name = device_name(run);
    // A volume mounted for reading cannot serve a write. It is given back only if automount may
    // fetch another; otherwise the drive is left as it is.
    if (info.rw_mode == QDV_MODE_READ && run->use != EXEC_USE_READ) {
        if (!automount) {
            cvinfo("Info: volume in %s mounted for read, write required,\n", name);
            cvinfo("      but automount is disabled.\n");
            return EXEC_STATUS_UNUSABLE;
        }
        if (int st = unmount(d)) return st;
        // A zeroed info is how this function tells mount_check that the drive no longer holds a
        // volume, which leads on to the automount step.
        info = qdv_mount_info{};
        return 0;
    }
    // The volume is mounted again in its recorded mode to read what is really in the drive, and
    // the result is kept apart from info until the two have been compared.
    qdv_mount_info fresh{};
    int unmounted = 0, written = 0, err = 0;
    if (qdv__mount(&d.ref, info.rw_mode, 0x44, &d.handle, &fresh, &unmounted, &written, &err)) {
        // A labelled tape must be the same volume at the same place in its
        // set; a tape left for writing in place cannot be trusted again.
        bool same = fresh.lformat == info.lformat &&
                    (info.lformat != 3 || (std::strcmp(fresh.volume_id, info.volume_id) == 0 &&
                                           fresh.volume_seq == info.volume_seq)) &&
                    info.rw_mode != QDV_MODE_OVER_HERE;
        if (!same) {
            // A mismatch is not an error in itself: the volume is unmounted and the run goes on as
            // with an empty drive, which still fails later if automount is off.
            cvinfo("Info: original mount data for %s don't match those read\n", name);
            cvinfo("      from the tape.\n");
            if (int st = unmount(d)) return st;
            info = qdv_mount_info{};
            return 0;
        }
        int index = 0, ferr = 0;
        // A volume without an ID cannot be looked up in the protected list and passes this check.
        if (prot.vids != nullptr && fresh.volume_id[0] != '\0' &&
            tx__find_in_text_list(prot.vids, fresh.volume_id, &index, &ferr)) {
            // The index found in vids also selects the job, as the lists are parallel. The bounds
            // test covers a shorter jobs list, in which case the message shows "?".
            const char *job = prot.jobs != nullptr && index < prot.jobs->count
                                  ? prot.jobs->entries[index]
                                  : nullptr;
            cvinfo("Info: volume %s is unusable; it is protected for restartable backup\n",
                   fresh.volume_id);
            cvinfo("      job %s.\n", job ? job : "?");
            if (int st = unmount(d)) return st;
            info = qdv_mount_info{};
            return 0;
        }
        cvinfo("Info: mount data verified.\n");
        // From here the caller works with what was read from the tape, not with the earlier
        // database record.
        info = fresh;
        return 0;
    }
    cvwarn("tape in %s was mounted, but verification of mount\n", name);
    cvwarnnt("         data failed - %s\n", er__get_error(err));
    qdv_mount_info now{};
    int rerr = 0;
    // The failed mount may already have cleared the mount record. The record is read again, and
    // the volume is unmounted only if one is still shown as mounted.
    if (qdv__read_mount_db(&run->device->header.uuid, &now, &rerr) &&
        now.rw_mode != QDV_MODE_UNKNOWN)
        if (int st = unmount(d)) return st;
    info = qdv_mount_info{};
    if (!automount) {
        cvinfo("Info: automount is disabled for %s.\n", name);
        return EXEC_STATUS_UNUSABLE;
    }
    return 0;
}

// The family's retention and scratch pool go with the request, so that
// the volume chosen is one the family may write.
int family_terms(const exec_run *run, qdv_mount_vopt *option)
{
    // Without a family the option keeps its zeroed terms.
    if (run->family == nullptr) return 0;
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, run->family, &object, &err)) {
        cverror("can't read media family %s - %s\n", run->family, er__get_error(err));
        return EXEC_STATUS_OBJECTS;
    }
    const auto *family = reinterpret_cast<const qmf_family *>(object);
    option->retention_unit = static_cast<int32_t>(family->retain_unit);
    option->retention_count = static_cast<int32_t>(family->retain_count);
    option->scratch_pool_id = family->scratch_pool;
    // The terms are copied into the option before this, so nothing there points into the freed
    // object.
    qob__free(object);
    return 0;
}

// What the job itself asks of the volume: a restore the set its image was
// written to; a duplication's copy room for all of the source volume.
int job_terms(const exec_run *run, qdv_mount_vopt *option)
{
    const rj_job *job = run->job;
    if (job == nullptr || job->type_data == nullptr) return 0;
    // The creation time of the volume set goes with the request, so that a restore is matched to
    // the set it needs and not just to a volume ID.
    if (job->job_type == RJ_TYPE_RESTORE) {
        option->vs_create_time =
            static_cast<int32_t>(static_cast<const rj_re_data *>(job->type_data)->volset_create);
        return 0;
    }
    // Only the writing side of a duplication needs a size; the run that reads the source returns
    // here.
    if (job->job_type != RJ_TYPE_DUPLICATION || run->use != EXEC_USE_OVERWRITE) return 0;
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err)) {
        cverror("can't get test d&p data - %s\n", er__get_error(err));
        return EXEC_STATUS_INTERNAL;
    }
    // This setting leaves size_kb at zero, so the request carries no size.
    if (static_cast<const cvcf_testing_record *>(record)->skip_dup_capacity_check) {
        cvinfo("Info: suppressing capacity check for target media\n");
        return 0;
    }
    const uint64_t bytes = static_cast<const rj_dp_data *>(job->type_data)->data_size;
    // Rounds up to whole kilobytes, so that a partial one still counts: 2048 bytes give 2 and 2049
    // give 3. Testing the remainder avoids the overflow that adding 1023 first could cause.
    option->size_kb = static_cast<int64_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
    return 0;
}

// Asks for a volume: 1 when one is mounted, 0 with the reason in *err, or
// minus an exit status.
int automount_volume(Drive &d, const Protected &prot, int need, int *err)
{
    exec_run *run = d.run;
    qdv_mount_vopt option{};
    if (int st = family_terms(run, &option)) {
        *err = 0;
        // Exit statuses are positive, so the negated value cannot be confused with the 0 and 1 of
        // the automount itself.
        return -st;
    }
    // Any use other than read or overwrite is requested as append; mount_check has already turned
    // away EXEC_USE_NONE.
    option.vtype = run->use == EXEC_USE_READ        ? QDV_VT_READ
                   : run->use == EXEC_USE_OVERWRITE ? QDV_VT_OVERWRITE
                                                    : QDV_VT_APPEND;
    if (run->volume_id != nullptr)
        std::snprintf(option.volume_id, sizeof option.volume_id, "%s", run->volume_id);
    if (run->family != nullptr)
        std::snprintf(option.media_family, sizeof option.media_family, "%s", run->family);
    // Both wanted and required encryption ask for an encryptable volume; only the required level
    // also adds the strict flag further down.
    if (need != EXEC_HW_NONE) option.media_attr |= QDV_MATTR_HW_ENCRYPTABLE;
    if (int st = job_terms(run, &option)) {
        *err = 0;
        return -st;
    }
    const int strict = need == EXEC_HW_REQUIRED ? QDV_AMH_STRICT_HW : 0;
    qdv_mount_req req{1, &option};
    // In a library the drive is closed before the automount is asked to work on it. A standalone
    // drive keeps its handle, which is passed along.
    if (in_library(run)) {
        if (d.handle >= 0) {
            int e = 0;
            wst__close(d.handle, &e);
            // Marks the handle as closed, so that ~Drive does not close it again.
            d.handle = -1;
        }
        uint32_t cookie = run->cookie;
        // Later calls of this run resume the search where it stopped; the
        // marks are the job's own, and another job's never steer it.
        if (run->automounts == 0) {
            // The job is named once, before the first search. A failure here is only a warning and
            // the automount still goes ahead.
            int e = 0;
            if (!qdv__set_automount_job(run->job_id, &e))
                cvwarn("can't name job %s to the automount - %s\n",
                       run->job_id != nullptr ? run->job_id : "-", er__get_error(e));
        }
        // The counter is tested before it is raised: the first call sees 0 and starts a fresh
        // search, and each later one sees 1 or more and passes QDV_AMH_KEEP_STATE. Append runs
        // depend on this when they discard a volume and ask for another.
        const int again = run->automounts++ > 0 ? QDV_AMH_KEEP_STATE : 0;
        return qdv__automount_in_mh(0x100 | again | strict, run->device,
                                    run->have_cookie ? &cookie : nullptr, &req, prot.vids, err);
    }
    return qdv__automount_this_vol(0x100 | strict, run->device, &req, d.handle, prot.vids, err);
}

// Usable: the Info line (and the BOT note), status 0; else the reason.
bool usable(Drive &d, const qdv_mount_info &info, const Protected &prot, int *overwrite,
            int *err)
{
    *overwrite = 0;
    // The restart handling may have changed run->volume_id by now, so the volume is judged against
    // the checkpoint's volume when restarting.
    if (!qdv__usable_vol(&info, d.run->use, d.run->volume_id, d.run->family, prot.vids,
                         overwrite, err))
        return false;
    cvinfo("Info: volume in %s is usable for this operation.\n", device_name(d.run));
    if (*overwrite) cvinfo("      It must be overwritten at BOT.\n");
    return true;
}

// A volume mounted for writing must take hardware encryption when the job
// wants it; one that cannot is given back.
int check_encryptable(Drive &d, qdv_mount_info &info, int need)
{
    // The test relies on QDV_MODE_WRITE and the modes above it being the writing ones. A
    // standalone drive is not checked, since no library could supply another volume.
    if (need == EXEC_HW_NONE || info.rw_mode < QDV_MODE_WRITE || !in_library(d.run)) return 0;
    int tape = 0, drive = 0, err = 0;
    if (!wst__tape_hwencryptable(d.handle, &tape, &drive, &err)) {
        cverror("can't access device %s encryption settings - %s\n", device_name(d.run),
                er__get_error(err));
        return EXEC_STATUS_UNUSABLE;
    }
    // Only the tape's answer counts here; what the drive can do was already weighed when need was
    // worked out.
    if (tape) return 0;
    cvinfo("Info: volume %s is unusable; it is not capable of hardware encryption\n",
           info.volume_id);
    if (int st = unmount(d)) return st;
    // Clearing info while returning 0 sends mount_check on to look for another volume instead of
    // ending the run.
    info = qdv_mount_info{};
    return 0;
}

// Goes from cheap checks to costly ones: arguments, service state, restart data, then the drive. A
// volume already mounted is verified and used if it fits; otherwise one automount is tried and its
// result judged again. Returns an exit status, with *must_overwrite set when the volume has to be
// written from its start.
int mount_check(exec_run *run, Protected &prot, int *must_overwrite)
{
    *must_overwrite = 0;
    if (run->use == EXEC_USE_NONE) {
        cverror("-y <vtype> missing.\n");
        return EXEC_STATUS_USAGE;
    }
    if (run->device == nullptr) {
        cverror("-d <device> missing.\n");
        return EXEC_STATUS_USAGE;
    }
    const char *name = device_name(run);
    if (!run->device->in_service) {
        cverror("device %s is not in service.\n", name);
        return EXEC_STATUS_UNUSABLE;
    }
    // This must come before the volume checks, because it can replace the requested volume and
    // empty the protected lists.
    if (int st = restart_state(run, prot)) return st;
    int err = 0;
    qdv_mount_info info{};
    if (!qdv__read_mount_db(&run->device->header.uuid, &info, &err)) {
        cverror("can't read device %s mount info - %s\n", name, er__get_error(err));
        return EXEC_STATUS_UNUSABLE;
    }
    // From here each return closes the drive and frees a host fetched by the open, through ~Drive.
    Drive d{run};
    d.ref = qnp_device_ref{run->host, run->device, run->attachment};
    d.handle = qnp__open(&d.ref, 2, &err);
    if (d.handle < 0) {
        cverror("can't open device %s - %s\n", name, er__get_error(err));
        return err == kNameNotFound ? EXEC_STATUS_UNUSABLE : EXEC_STATUS_NO_ACCESS;
    }
    int need = EXEC_HW_NONE;
    // Worked out while the drive is open, since the answer depends on what the drive reports about
    // itself.
    if (int st = exec__hw_encryption_need(run, d.handle, &need)) return st;
    const bool automount = (run->device->flags & kAutomount) != 0;
    // The mode is tested anew before each of the next steps because the step before may have given
    // the volume back and cleared info.
    if (info.rw_mode != QDV_MODE_UNKNOWN)
        if (int st = check_mounted(d, info, prot, automount)) return st;
    if (info.rw_mode != QDV_MODE_UNKNOWN)
        if (int st = check_encryptable(d, info, need)) return st;
    if (info.rw_mode != QDV_MODE_UNKNOWN) {
        if (usable(d, info, prot, must_overwrite, &err)) return EXEC_STATUS_OK;
        cvinfo("Info: volume in %s not usable - %s\n", name, er__get_error(err));
        if (!automount) {
            cvinfo("Info: automount mode is disabled for %s.\n", name);
            return EXEC_STATUS_UNUSABLE;
        }
        // The old volume must be out of use before another is requested. Its info is not cleared
        // here, as it is read afresh after the automount.
        if (int st = unmount(d)) return st;
    } else if (!automount) {
        cvinfo("Info: automount mode is disabled for %s.\n", name);
        return EXEC_STATUS_UNUSABLE;
    }
    const int mounted = automount_volume(d, prot, need, &err);
    if (mounted < 0) return -mounted;
    if (mounted == 0) {
        // A stuck tape keeps its own exit status and is not reported as a merely unusable drive.
        if (err == LM_ERR_TAPE_STUCK) return EXEC_STATUS_STUCK;
        // The automount's refusal because of valid backups is not final: the run goes on to read
        // what is now mounted and judges it below.
        if (err != QDV_ERR_VALID_BACKUPS) {
            exec__explain_unusable(run, err, nullptr);
            return EXEC_STATUS_UNUSABLE;
        }
        cvinfo("Info: Check volume can be used here.\n");
    }
    // The automount reports only success or failure, so the mount database is read to learn which
    // volume is now in the drive.
    if (!qdv__read_mount_db(&run->device->header.uuid, &info, &err)) {
        cverror("can't read device %s mount info - %s\n", name, er__get_error(err));
        return EXEC_STATUS_UNUSABLE;
    }
    if (usable(d, info, prot, must_overwrite, &err)) return EXEC_STATUS_OK;
    // Valid backups on the volume do not fail the check here. For an append, position() looks at
    // them again before anything is written and can still turn the volume down.
    if (err == QDV_ERR_VALID_BACKUPS) return EXEC_STATUS_OK;
    exec__explain_unusable(run, err, nullptr);
    return EXEC_STATUS_UNUSABLE;
}

} // namespace

// Reads the volume's catalog record, changes only the close time and writes the same number of
// bytes back. Once connected, it disconnects on both success and failure, and a failed disconnect
// alone also makes the result 0.
extern "C" int exec__close_write_window(const qdv_mount_info *info)
{
    cvinfo("Info: closing the write window for the volume.\n");
    qdb_rhandle *catalog = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err)) {
        cverror("cannot connect to volume database host - %s\n", er__get_error(err));
        return 0;
    }
    unsigned char record[QDB_VOLUME_LEN] = {};
    int len = 0;
    // An OID of 0 means that there is no catalog volume to update. The length test makes sure that
    // the record really reaches to the end of the close time before those four bytes are replaced.
    bool ok = info->vol_oid != 0 && qdb__read_object(catalog, QDB_VOLUME, info->vol_oid, record,
                                                     sizeof record, &len, &err) &&
              len >= QDB_VOL_VS_CLOSE_TIME + 4;
    if (ok) {
        const int32_t now = static_cast<int32_t>(std::time(nullptr));
        // Copied as bytes because the record is a plain byte buffer with no alignment promised for
        // a 32-bit value.
        std::memcpy(record + QDB_VOL_VS_CLOSE_TIME, &now, 4);
        ok = qdb__write_object(catalog, QDB_VOLUME, record, len, &err) != 0;
    }
    if (!ok)
        cverror("failed to close write window of volume - %s\n",
                info->vol_oid == 0 ? "volume is not mounted" : er__get_error(err));
    if (!qdb__disconnect_db_host(catalog, &err)) {
        cverror("cannot disconnect from database host - %s\n", er__get_error(err));
        ok = false;
    }
    return ok ? 1 : 0;
}

namespace
{

// Positions the mounted volume for writing: 1 when the backup can go
// there, else 0 with the reason.
int position(exec_run *run, int overwrite, qdv_mount_info *info, qdv_pos_state *state,
             int *reason)
{
    const char *name = device_name(run);
    qnp_device_ref ref{run->host, run->device, run->attachment};
    int err = 0;
    // The overwrite flag comes from the usability check, which may demand writing from the start
    // even though the job asked to append.
    const int mode = overwrite ? QDV_MODE_OVERWRITE : QDV_MODE_WRITE;
    // info is passed by address and its mode is read again below, so later code must use this info
    // and not a copy taken earlier.
    if (!qdv__pos_vol_for_write(0x100, &ref, info, mode, state, &err)) {
        *reason = err;
        return 0;
    }
    qdv_overwrite_check check{};
    bool checked = true;
    if (info->rw_mode == QDV_MODE_OVERWRITE &&
        !qdv__check_must_not_overwrite(info, &check, &err)) {
        cvdebugnt("(dmap) qdv__check_must_not_overwrite check failed.\n");
        checked = false;
    }
    // An append passes at once, since the question of kept backups arises only when the volume
    // would be overwritten.
    if (info->rw_mode != QDV_MODE_OVERWRITE || !checked || !check.must_not_overwrite) {
        cvdebugnt("(dmap) %s success\n", name);
        return 1;
    }
    // The volume is turned down with QDV_ERR_NEED_NEW_VOL, which makes exec__mount_for_append
    // discard it and try another.
    cvdebugnt("(dmap) volume %s contains valid backups, it shouldn't be overwritten\n",
              info->volume_id);
    // Nothing more may be added to the set the kept backups are in.
    exec__close_write_window(info);
    *reason = QDV_ERR_NEED_NEW_VOL;
    return 0;
}

// Mounts and checks the volume now in the drive's mount data.
bool remounted_usable(exec_run *run, const Protected &prot, qdv_mount_info *info,
                      int *overwrite, int *err)
{
    // Does the same judging as usable(), but on mount data read anew, without a Drive and without
    // the Info lines, as it runs between positioning attempts.
    if (!qdv__read_mount_db(&run->device->header.uuid, info, err)) return false;
    *overwrite = 0;
    return qdv__usable_vol(info, run->use, run->volume_id, run->family, prot.vids, overwrite,
                           err) != 0;
}

// The set asks for its previous or next volume: that one is fetched from
// the library, or failing it any volume the job may write. Returns true to
// position again; false with the reason to give up this volume.
bool mount_set_volume(exec_run *run, const Protected &prot, int which, qdv_pos_state *state,
                      qdv_mount_info *info, int *overwrite, int *reason)
{
    cvdebugnt("(dmap) %s volume %s needed in DTE %d\n",
              which == QDV_ERR_NEED_PREV_VOL ? "previous" : "next", state->adj_volume_id,
              int(run->device->dte));
    qdv_mount_vopt option{};
    // The request is for append even when the wanted volume is the set's previous one, because the
    // job is going to write to it.
    option.vtype = QDV_VT_APPEND;
    std::snprintf(option.volume_id, sizeof option.volume_id, "%s", state->adj_volume_id);
    if (run->family != nullptr)
        std::snprintf(option.media_family, sizeof option.media_family, "%s", run->family);
    qdv_mount_req req{1, &option};
    uint32_t cookie = run->cookie;
    const void *lm_arg = run->have_cookie ? &cookie : nullptr;
    int err = 0;
    if (!qdv__automount_in_mh(0x300, run->device, lm_arg, &req, prot.vids, &err)) {
        cvdebugnt("(dmap) automount failed - %s\n", er__get_error(err));
        *reason = err;
        return false;
    }
    // A successful automount does not prove the volume fit for this job, so it is checked like any
    // other.
    if (remounted_usable(run, prot, info, overwrite, &err)) {
        cvdebugnt("(dmap) automount worked, volume usable%s\n",
                  *overwrite ? ", must overwrite at BOT" : "");
        return true;
    }
    // Reported as a need for a new volume, so that the caller discards this one and goes on
    // instead of ending the run.
    if (err == QDV_ERR_VALID_BACKUPS) {
        cvdebugnt("(dmap) volume %s contains valid backups, it shouldn't be overwritten\n",
                  info->volume_id);
        *reason = QDV_ERR_NEED_NEW_VOL;
        return false;
    }
    cvdebugnt("(dmap) automount worked but volume not usable - %s\n", er__get_error(err));
    cvdebugnt("(dmap) unloading...\n");
    qnp_device_ref ref{run->host, run->device, run->attachment};
    int handle = -1, written = 0;
    // The unsuitable volume has to leave the drive before the second request. If that fails, the
    // unmount error replaces the earlier reason.
    if (!qdv__unmount(&ref, 0, &handle, nullptr, &written, &err)) {
        *reason = err;
        return false;
    }
    if (handle >= 0) wst__close(handle, &err);
    // The request points at this option, so emptying the ID here turns the second call into one
    // for any volume of the family. The ID in state is emptied as well, so that a later
    // explanation does not name a volume no longer asked for.
    option.volume_id[0] = '\0';
    state->adj_volume_id[0] = '\0';
    if (!qdv__automount_in_mh(0x0B00, run->device, lm_arg, &req, prot.vids, &err)) {
        cvdebugnt("(dmap) automount failed - %s\n", er__get_error(err));
        *reason = err;
        return false;
    }
    if (remounted_usable(run, prot, info, overwrite, &err)) {
        cvdebugnt("(dmap) last-ditch automount worked, volume usable%s\n",
                  *overwrite ? ", must overwrite at BOT" : "");
        return true;
    }
    *reason = err == QDV_ERR_VALID_BACKUPS ? QDV_ERR_NEED_NEW_VOL : err;
    return false;
}

// Positions an appending job's volume where its backup image goes; a
// volume that cannot take it is unmounted and the next one tried. The
// tries are bounded so that a library that keeps offering the same unfit
// volume cannot hold the job for ever.
int exec__mount_for_append(exec_run *run, Protected &prot)
{
    // Counts whole rounds of mounting and positioning. A volume fetched for the set inside a round
    // does not use up a further try.
    constexpr int kMaxTries = 16;
    const char *name = device_name(run);
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        int overwrite = 0;
        // Runs again in each round. After a discard the drive is empty, so it goes through the
        // automount, which continues its earlier search.
        if (int st = mount_check(run, prot, &overwrite)) return st;
        int err = 0;
        // Tested only after mount_check, because that is where the restart state is settled.
        // Positioning here would move the tape away from the job of kdtar, which goes to the
        // checkpoint itself.
        if (run->restart == EXEC_RESTART_FROM_CHECKPOINT) {
            cvdebugnt("(dmap) restarting job %s; kdtar will position to checkpoint at %s.\n",
                      run->job_id ? run->job_id : "0", run->checkpoint ? run->checkpoint : "");
            return EXEC_STATUS_OK;
        }
        qnp_device_ref ref{run->host, run->device, run->attachment};
        qdv_mount_info info{};
        // mount_check keeps its mount data to itself, so it is read again for the positioning.
        if (!qdv__read_mount_db(&run->device->header.uuid, &info, &err)) {
            cverror("can't read device %s mount info - %s\n", name, er__get_error(err));
            return EXEC_STATUS_UNUSABLE;
        }
        qdv_pos_state state{};
        int reason = 0;
        // Allows one set volume in each round, which limits the inner loop to two positioning
        // attempts. If the second also asks for a neighbour, the loop ends and the need is
        // explained to the user.
        bool set_volume_tried = false;
        for (;;) {
            if (position(run, overwrite, &info, &state, &reason)) return EXEC_STATUS_OK;
            // A neighbouring volume can be fetched only if the set names it and the drive is in a
            // library.
            if ((reason != QDV_ERR_NEED_PREV_VOL && reason != QDV_ERR_NEED_NEXT_VOL) ||
                state.adj_volume_id[0] == '\0' || set_volume_tried || !in_library(run))
                break;
            set_volume_tried = true;
            // The reason is passed twice, by value as the kind of volume needed and by address for
            // the result, so writing the result does not disturb the first.
            if (!mount_set_volume(run, prot, reason, &state, &info, &overwrite, &reason)) break;
        }
        // The drive is gone for now, so no other volume is tried. The unmount is a best effort:
        // its outcome is only logged and the exit status stays the same.
        if (reason == WST_ERR_OFFLINE || reason == WST_ERR_GOING_OFFLINE) {
            int handle = -1, written = 0, uerr = 0;
            if (qdv__unmount(&ref, 0, &handle, nullptr, &written, &uerr))
                cvdebugnt("(dmap) %s not in service, local_unmount worked (unmount was%s "
                          "required)\n",
                          name, written ? "" : "n't");
            else
                cvdebugnt("(dmap) %s not in service, local_unmount failed - %s\n", name,
                          er__get_error(uerr));
            if (handle >= 0) wst__close(handle, &uerr);
            return EXEC_STATUS_UNUSABLE;
        }
        // Another volume would not help here, as the drive is not in a state for writing.
        if (reason == QDV_ERR_NOT_MOUNTED || reason == QDV_ERR_MOUNTED_READ) {
            cvdebugnt("(dmap) %s no tape mounted for write\n", name);
            return EXEC_STATUS_UNUSABLE;
        }
        if (reason == LM_ERR_TAPE_STUCK) {
            cvdebugnt("(dmap) %s could have a stuck tape\n", name);
            return EXEC_STATUS_STUCK;
        }
        // These two reasons concern the volume and not the drive, so they alone lead to another
        // round; any other reason left at this point ends the run with an explanation.
        if (reason == QDV_ERR_BLOCK_TOO_BIG)
            cvdebugnt("(dmap) pvfw failed with block-too-large; discarding this volume\n");
        else if (reason == QDV_ERR_NEED_NEW_VOL)
            cvdebugnt("(dmap) pvfw needs new volume; discarding this volume\n");
        else {
            exec__explain_unusable(run, reason, state.adj_volume_id);
            return EXEC_STATUS_UNUSABLE;
        }
        // A remount the positioning began and could not finish has left
        // nothing mounted: the volume is given back already.
        int handle = -1, written = 0;
        if (!qdv__unmount(&ref, 0, &handle, nullptr, &written, &err) &&
            err != QDV_ERR_NOT_MOUNTED) {
            cvdebugnt("(dmap) unmount failed with %s\n", er__get_error(err));
            exec__explain_unusable(run, err, nullptr);
            return EXEC_STATUS_UNUSABLE;
        }
        // The unmount may hand back an open drive, which must be closed before the next round
        // opens it again.
        if (handle >= 0) wst__close(handle, &err);
    }
    // Reached only when all 16 rounds ended with a discarded volume.
    exec__explain_unusable(run, QDV_ERR_NO_USABLE_VOLUME, nullptr);
    return EXEC_STATUS_UNUSABLE;
}

// This job's own protected volume is its to use again.
int drop_own_protection(const exec_run *run, Protected &prot)
{
    // Without a job ID or a list of jobs there is nothing that could be this job's own, and that
    // counts as success.
    if (run->job_id == nullptr || prot.jobs == nullptr) return 0;
    int index = 0, err = 0;
    if (!tx__find_in_text_list(prot.jobs, run->job_id, &index, &err)) return 0;
    // The same index is removed from both lists. Removing it from one alone would shift the pairs,
    // and each later volume would be reported under the wrong job.
    if (!tx__delete_from_text_list(prot.jobs, index, &err) ||
        (prot.vids != nullptr && index < prot.vids->count &&
         !tx__delete_from_text_list(prot.vids, index, &err))) {
        cverror("can't drop current job/vid from prot text list - %s\n", er__get_error(err));
        return EXEC_STATUS_INTERNAL;
    }
    cvinfo("Info: ignoring protected volume for this job.\n");
    return 0;
}

} // namespace

extern "C" int exec__mount_volume(exec_run *run)
{
    // Declared before the first return so that the lists are freed however the function ends. It
    // is handed down by reference because restart_state may empty it.
    Protected prot;
    int err = 0;
    // A read cannot destroy a protected volume and needs no lists. A missing use is let through as
    // well, so that mount_check can report it as a usage error.
    if (run->use != EXEC_USE_READ && run->use != EXEC_USE_NONE) {
        // Not knowing which volumes are protected could overwrite one.
        if (!rre__find_protected_volumes(&prot.vids, &prot.jobs, &err)) {
            cverror("can't identify protected vids - %s\n", er__get_error(err));
            return EXEC_STATUS_INTERNAL;
        }
        // On a restart request the job's own entry stays for now, because it is not yet known
        // whether the checkpoint can be read; restart_state settles that.
        if (run->restart == EXEC_RESTART_NONE)
            if (int st = drop_own_protection(run, prot)) return st;
    }
    // A mount opens the drive more than once (to check what it holds, then
    // to position after an automount): one NDMP session, kept between the
    // opens, serves them all, where each would log in and start the
    // server's tape service anew.
    const bool retained = qnp__dev_retain_connection(1, &err) != 0;
    // Likewise the library: every mount of the drive and the automount ask
    // the robot daemon through the drive's session. Opened under the job's
    // hold on the drive, it is the one they all find; each would otherwise
    // open its own, without the job's cookie, which the daemon refuses for
    // a drive the job holds (and the mount then goes on without the
    // library's barcode), at the cost of a robot daemon started for each.
    int session = -1;
    // A missing device is skipped here and reported later by mount_check.
    if (run->device != nullptr && in_library(run)) {
        uint32_t cookie = run->cookie;
        int e = 0;
        session = qlm__open(nullptr, run->device, run->have_cookie ? &cookie : nullptr, &e);
        // Not fatal: the mount goes on without the shared session, and only a debug line is
        // written.
        if (session < 0)
            cvdebugnt("(dm)   no library session for %s ahead of the mount - %s\n",
                      device_name(run), er__get_error(e));
    }
    int overwrite = 0;
    // Only an append is positioned here. For the other uses the overwrite flag is not passed on,
    // as mount_check has already told the user in an Info line.
    int status = run->use == EXEC_USE_APPEND ? exec__mount_for_append(run, prot)
                                             : mount_check(run, prot, &overwrite);
    // Released in the reverse order of opening: first the library session, then the retained
    // connection, and each only if it was really obtained.
    if (session >= 0) {
        int e = 0;
        qlm__close(session, &e);
    }
    if (retained) qnp__dev_retain_connection(0, &err);
    // For a restart, an unusable or inaccessible drive means that the checkpoint cannot be
    // continued, so the status changes. Other failures, such as a stuck tape or a usage error,
    // keep their own status.
    if (run->restart != EXEC_RESTART_NONE &&
        (status == EXEC_STATUS_UNUSABLE || status == EXEC_STATUS_NO_ACCESS)) {
        cvprintf("Note: this indicates that the backup has become non-restartable.\n");
        status = EXEC_STATUS_NOT_RESTARTABLE;
    }
    return status;
}

extern "C" void exec__explain_unusable(const exec_run *run, int reason, const char *requested)
{
    // Begins with a space, so that the sentences below read properly both with and without a job.
    std::string for_job = run->job_id ? std::string(" for job ") + run->job_id : std::string();
    const char *drive = device_name(run);
    const char *verb = run->restart == EXEC_RESTART_FROM_CHECKPOINT ? "restart" : "perform";
    // The job type is looked at before the use, so a duplication that reads its source is not
    // called a restore.
    const char *operation = run->job && run->job->job_type == RJ_TYPE_DUPLICATION ? "duplication"
                            : run->use == EXEC_USE_READ                           ? "restore"
                                                                                  : "backup";
    cvwarnnt("---\n");
    // Separates the case where no fitting volume was found from trouble with the drive or its
    // present volume, and so chooses between the two kinds of opening sentence below.
    const bool no_volume = reason == QDV_ERR_CRITERIA || reason == QDV_ERR_NO_USABLE_VOLUME ||
                           reason == QDV_ERR_NEED_PREV_VOL || reason == QDV_ERR_NEED_NEXT_VOL;
    if (run->device != nullptr && in_library(run)) {
        qob_object *lib = nullptr;
        int err = 0;
        // The library's name is only for the message, so a failed lookup leaves "?" and does not
        // stop the explanation.
        std::string lib_name = "?";
        if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &run->device->library, &lib, &err)) {
            if (lib->name) lib_name = lib->name;
            qob__free(lib);
        }
        if (no_volume)
            cvwarnnt("No volume could be found in %s (for drive %s) to use%s.\n", lib_name.c_str(),
                     drive, for_job.c_str());
        else
            cvwarnnt("Drive %s (DTE %d in library %s) is not usable%s.\n", drive,
                     int(run->device->dte), lib_name.c_str(), for_job.c_str());
    } else if (no_volume) {
        cvwarnnt("The volume in %s is not usable%s.\n", drive, for_job.c_str());
    } else {
        cvwarnnt("Drive %s is not usable%s.\n", drive, for_job.c_str());
    }
    if (reason == QDV_ERR_NEED_PREV_VOL || reason == QDV_ERR_NEED_NEXT_VOL) {
        // A null or empty name adds nothing, so the sentence still reads well when the set's
        // volume is not known or was cleared by mount_set_volume.
        std::string named = requested && *requested ? std::string(" (") + requested + ")" : "";
        cvwarnnt("A volume is needed to %s a backup.  The %s volume of this\n", verb,
                 reason == QDV_ERR_NEED_PREV_VOL ? "previous" : "next");
        if (run->family != nullptr) {
            cvwarnnt("set%s is desired, but any volume to which family %s data may\n",
                     named.c_str(), run->family);
            cvwarnnt("be written is acceptable.\n");
        } else {
            cvwarnnt("set%s is desired, but any writable volume is acceptable.\n", named.c_str());
        }
    } else if (reason == QDV_ERR_CRITERIA || reason == QDV_ERR_NO_USABLE_VOLUME) {
        // Names the narrowest demand known: the volume ID first, then the media family, then just
        // any volume.
        if (run->volume_id != nullptr)
            cvwarnnt("Volume ID %s is needed to %s a %s.\n", run->volume_id, verb, operation);
        else if (run->family != nullptr)
            cvwarnnt("A volume usable for media family %s is needed to %s a %s.\n", run->family,
                     verb, operation);
        else
            cvwarnnt("A volume is needed to %s a %s.\n", verb, operation);
    } else {
        // The remaining reasons are ordinary error codes, so the library's own text is printed for
        // them.
        cvwarnnt("The problem using %s and the volume it contains, if any, is\n", drive);
        cvwarnnt("%s\n", er__get_error(reason));
    }
}
