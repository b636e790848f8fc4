/* kdexec: the job action executor the service daemon starts for one short
 * action of a job (mount a usable volume, clean up restart contexts,
 * unload a drive, check a device's hosts). Its only answer is the exit
 * status (EXEC_STATUS_*). The operations have C linkage and the program
 * exports them; tests link the same objects. */
#ifndef KD_PROGRAMS_UTILITIES_KDEXEC_KDEXEC_H
#define KD_PROGRAMS_UTILITIES_KDEXEC_KDEXEC_H

#include <cstdint>

#include "core/common/export.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"

/* Exit statuses. */
#define EXEC_STATUS_OK 0
#define EXEC_STATUS_USAGE 65
#define EXEC_STATUS_OBJECTS 66
#define EXEC_STATUS_BGIO 67
#define EXEC_STATUS_JOB_FILE 68
#define EXEC_STATUS_NO_DEVICE 69
#define EXEC_STATUS_INTERNAL 70
#define EXEC_STATUS_NO_SCHEDULER 71
#define EXEC_STATUS_NOT_RESTARTABLE 72
#define EXEC_STATUS_UNUSABLE 80
#define EXEC_STATUS_STUCK 81
#define EXEC_STATUS_NO_ACCESS 82
#define EXEC_STATUS_UNLOAD_FAILED 96
#define EXEC_STATUS_NO_LIBRARY 97
#define EXEC_STATUS_LIBRARY_CLOSE 98

/* Actions. */
#define EXEC_ACTION_NONE 0
#define EXEC_ACTION_MOUNT 1
#define EXEC_ACTION_CLEANUP_RESTART 2
#define EXEC_ACTION_UNLOAD 3
#define EXEC_ACTION_CHECK_DEVICE 4

/* Volume uses. */
#define EXEC_USE_NONE 0
#define EXEC_USE_READ 1
#define EXEC_USE_OVERWRITE 2
#define EXEC_USE_APPEND 3

/* Restart states. */
#define EXEC_RESTART_NONE 0
#define EXEC_RESTART_REQUESTED 1
#define EXEC_RESTART_FROM_CHECKPOINT 2

/* Hardware encryption a job needs of its volume. */
#define EXEC_HW_NONE 0
#define EXEC_HW_WANTED 1
#define EXEC_HW_REQUIRED 2

/* One run: what the command line asked and what start-up fetched. */
typedef struct exec_run {
    int action;
    char *job_id;   /* null: no job */
    rj_job *job;    /* read from the job bin file */
    char *device_text;
    qde_device *device;
    qho_host *host; /* the host the job's resources chose, or null */
    qde_attachment *attachment;
    int use;
    int have_cookie;
    uint32_t cookie;
    char *family; /* null: none */
    char *volume_id;
    char *volume_tag;
    int restart;
    int automounts; /* automount calls made so far */
    char *checkpoint; /* the restart context's position, when restarting */
    int header; /* -h */
    int memory; /* -M */
} exec_run;

CV_BEGIN_DECLS

/* The whole program: returns the exit status. */
CV_API int exec__main(int argc, char **argv);
/* Parses the command line into run (strings are the caller's to free with
 * exec__free_run). Returns -1 to go on, else the exit status. */
CV_API int exec__parse(int argc, char **argv, exec_run *run);
/* Frees what run holds and clears it. */
CV_API void exec__free_run(exec_run *run);
/* The seconds an environment variable asks to sleep: 0 unless it is a
 * decimal number above 0. */
CV_API unsigned exec__env_seconds(const char *name);
/* Appends a line to dvexec.log in dir (appended, never through a link,
 * mode 0600). Returns 1, or 0 when it cannot be written. */
CV_API int exec__log_line(const char *dir, const char *line);
/* Closes the write window of the mounted volume (its close time becomes
 * now in the catalog) so that its set takes no more backups. Returns 1, or
 * 0 after the message. */
CV_API int exec__close_write_window(const struct qdv_mount_info *info);
/* Whether the catalog volume volume_oid, or the source volume it copies, holds
 * a hardware-encrypted backup section: *encrypted 1 or 0. Returns 1, or 0
 * after the message (volume unknown or unreadable, no sections, catalog
 * unreachable), *encrypted then 0. */
CV_API int exec__volume_hw_encrypted(int32_t volume_oid, int *encrypted);
/* The hardware encryption (*need, EXEC_HW_*) run's job needs of a volume in
 * the drive open as handle. Returns 0, or the exit status after the
 * message: EXEC_STATUS_UNUSABLE when a duplication's original is
 * hardware-encrypted and the drive cannot encrypt, EXEC_STATUS_INTERNAL
 * when that cannot be told or the policy cannot be read. */
CV_API int exec__hw_encryption_need(const exec_run *run, int handle, int *need);
/* The actions. */
CV_API int exec__mount_volume(exec_run *run);
/* Explains at warning level why no volume of the drive serves the job
 * (reason: the error code; requested: the volume a set asked for, or
 * null). */
CV_API void exec__explain_unusable(const exec_run *run, int reason, const char *requested);
CV_API int exec__unload(exec_run *run);
CV_API int exec__check_device(exec_run *run);
CV_API int exec__cleanup_restart(exec_run *run);

CV_END_DECLS

#endif
