// mountvolume: make sure the reserved drive holds a volume the job can use.
#include "programs/utilities/kdexec/kdexec.h"

#include <cstring>

#include "core/devices/devices.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/restart_manager.h"
#include "core/media/device_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace
{

struct Protected {
    tx_text_list *vids = nullptr;
    tx_text_list *jobs = nullptr;
    ~Protected()
    {
        tx__free_text_list(&vids);
        tx__free_text_list(&jobs);
    }
};

const char *device_name(const exec_run *run)
{
    return run->device && run->device->header.name ? run->device->header.name
                                                   : (run->device_text ? run->device_text : "?");
}

rj_bu_data *backup_data(const exec_run *run)
{
    if (run->job == nullptr || run->job->job_type != RJ_TYPE_BACKUP) return nullptr;
    return static_cast<rj_bu_data *>(run->job->type_data);
}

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
    bool has_context = bu != nullptr && uu__compare(&bu->restart_uuid, &uu__nil) != 0;
    if (!has_context) {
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
    if (run->restart == EXEC_RESTART_REQUESTED && !readable) {
        cverror("job %s checkpoint data are unreadable - %s\n", run->job_id, er__get_error(err));
        bu->restart_uuid = uu__nil;
        bu->n_restarts = 0;
        if (int st = write_job(run)) return st;
        return EXEC_STATUS_NOT_RESTARTABLE;
    }
    if (run->restart == EXEC_RESTART_REQUESTED) {
        cvdebugnt("(dm)   a restart was requested; job %s has checkpoint data.\n", run->job_id);
        run->restart = EXEC_RESTART_FROM_CHECKPOINT;
        std::free(run->volume_id);
        std::free(run->volume_tag);
        run->volume_id = tx__malloc_and_copy(context.vid, "kdexec vid");
        run->volume_tag = tx__malloc_and_copy(context.tag, "kdexec tag");
        bu->n_restarts++;
        if (int st = write_job(run)) return st;
    } else if (readable) {
        cvdebugnt("(dm)   checkpoint data exist for job %s, but no restart was requested.\n",
                  run->job_id);
    }
    if (run->restart != EXEC_RESTART_FROM_CHECKPOINT) run->restart = EXEC_RESTART_NONE;
    if (run->restart == EXEC_RESTART_FROM_CHECKPOINT) {
        tx__free_text_list(&prot.vids);
        tx__free_text_list(&prot.jobs);
    }
    return 0;
}

int mount_check(exec_run *run, Protected &prot)
{
    if (run->use == EXEC_USE_NONE) {
        cverror("-y <vtype> missing.\n");
        return EXEC_STATUS_USAGE;
    }
    if (run->device == nullptr) {
        cverror("-d <device> missing.\n");
        return EXEC_STATUS_USAGE;
    }
    if (!run->device->in_service) {
        cverror("device %s is not in service.\n", device_name(run));
        return EXEC_STATUS_UNUSABLE;
    }
    if (int st = restart_state(run, prot)) return st;
    int err = 0;
    qdv_mount_info info{};
    if (!qdv__read_mount_db(&run->device->header.uuid, &info, &err)) {
        cverror("can't read device %s mount info - %s\n", device_name(run), er__get_error(err));
        return EXEC_STATUS_UNUSABLE;
    }
    qnp_device_ref ref{run->host, run->device, run->attachment};
    int handle = qnp__open(&ref, 2, &err);
    if (handle < 0) {
        cverror("can't open device %s - %s\n", device_name(run), er__get_error(err));
        return err == 0x20008711 ? EXEC_STATUS_UNUSABLE : EXEC_STATUS_NO_ACCESS;
    }
    int status = EXEC_STATUS_UNUSABLE;
    if (info.rw_mode != QDV_MODE_UNKNOWN) {
        int overwrite = 0;
        if (qdv__usable_vol(&info, run->use, run->volume_id, run->family, prot.vids, &overwrite,
                            &err)) {
            cvinfo("Info: volume in %s is usable for this operation.\n", device_name(run));
            if (overwrite) cvinfo("      It must be overwritten at BOT.\n");
            status = EXEC_STATUS_OK;
        } else {
            cvinfo("Info: volume in %s not usable - %s\n", device_name(run), er__get_error(err));
            cvinfo("Info: automount mode is disabled for %s.\n", device_name(run));
        }
    } else {
        cvinfo("Info: automount mode is disabled for %s.\n", device_name(run));
    }
    wst__close(handle, &err);
    return status;
}

} // namespace

extern "C" int exec__mount_volume(exec_run *run)
{
    Protected prot;
    int err = 0;
    if (run->use != EXEC_USE_READ && run->use != EXEC_USE_NONE) {
        if (!rre__find_protected_volumes(&prot.vids, &prot.jobs, &err)) {
            cverror("can't identify protected vids - %s\n", er__get_error(err));
            return EXEC_STATUS_INTERNAL;
        }
    }
    int status = mount_check(run, prot);
    if (run->restart != EXEC_RESTART_NONE &&
        (status == EXEC_STATUS_UNUSABLE || status == EXEC_STATUS_NO_ACCESS)) {
        cvprintf("Note: this indicates that the backup has become non-restartable.\n");
        status = EXEC_STATUS_NOT_RESTARTABLE;
    }
    return status;
}
