/* The scheduling daemon kdscheduled (sch__): the domain's job queue on the
 * domain daemons' frame. It reads the scheduler's policies, loads the job
 * manager's cache at start, turns the schedules into jobs, keeps the time
 * of the last pass and an operator's suspension in schedule.ctl, and
 * serves the daemon-control and job requests (modules 136, 153, 185).
 * Everything runs in the daemon's main thread. README.md beside this
 * header tells who may send each request. */
#ifndef KD_PROGRAMS_KDSCHEDULED_SCHED_DAEMON_H
#define KD_PROGRAMS_KDSCHEDULED_SCHED_DAEMON_H

#include <time.h>

#include <string>

#include "platform/common/export.h"
#include "core/jobs/job_manager.h"
#include "core/objects/host_objects.h"
#include "programs/daemon/connections/daemon_connections.h"

/* Levels of kdscheduled's table. */
#define SCH_DEBUG2 0
#define SCH_DEBUG1 2
#define SCH_NOTE 4
#define SCH_INFO 6
#define SCH_XCR 8
#define SCH_WARN 10
#define SCH_ERROR 12
#define SCH_FATAL 14
#define SCH_CONSOLE 16

/* Suspension states. */
#define SCH_RUNNING 0
#define SCH_RESUME_PENDING 1
#define SCH_SUSPEND_PENDING 2
#define SCH_SUSPENDED 3
#define SCH_SUSPENDED_AT_START 4
#define SCH_DISPATCH_STOPPED 5

/* Control functions of CTL (module 153 message 1). */
#define SCH_CTL_SUSPEND 9
#define SCH_CTL_RESUME 10

/* Errors the scheduler answers with. */
#define SCH_ERR_BAD_CONTROL 0x20009901
#define SCH_ERR_NOT_SUSPENDED 0x20009902
#define SCH_ERR_ALREADY_SUSPENDED 0x20009903

/* The longest value of a schedule.ctl line (its buffer). */
#define SCH_CTL_VALUE_MAX 512
/* A last scheduling time older than this starts the pass at now. */
#define SCH_DAY_COUNT_LIMIT 604800
/* Poll interval floor, seconds. */
#define SCH_POLL_FLOOR 60
/* The most a READ_TLIST reply carries. */
#define SCH_TLIST_PIECE_MAX 2124

/* Work flags of the main loop. */
#define SCH_W_REREAD 0x0001
#define SCH_W_REKEY 0x0002
#define SCH_W_BACKUP_WINDOW 0x0004
#define SCH_W_DUP_WINDOW 0x0008
#define SCH_W_SCHEDULES 0x0010
#define SCH_W_PRUNE 0x0020
#define SCH_W_SUMMARIES 0x0040
#define SCH_W_WAITQ 0x0080
#define SCH_W_MMQ 0x0100
#define SCH_W_TRVQ 0x0200
#define SCH_W_DISPATCH 0x0400
#define SCH_W_FREE_RESV 0x0800
#define SCH_W_MAIL 0x1000
#define SCH_W_UNUSABLE 0x2000
#define SCH_W_CANCEL 0x4000

/* Requirement availability (rj_rsrc.available). */
#define SCH_AVAIL_NO 1
#define SCH_AVAIL_MAYBE 2
#define SCH_AVAIL_YES 3

/* Score bits of a (job, drive) pair; larger is better. */
#define SCH_SCORE_REMOTE_FROM_DATA 0x1
#define SCH_SCORE_IN_LIBRARY 0x40
#define SCH_SCORE_AUTOMOUNT 0x100
#define SCH_SCORE_MOUNTED_USABLE 0x400
#define SCH_SCORE_DEV_RESTRICT 0x1000
#define SCH_SCORE_LOCAL_TO_DATA 0x4000
#define SCH_SCORE_SAME_LIBRARY 0x10000
#define SCH_SCORE_LISTED_DRIVE 0x40000
#define SCH_SCORE_CONTAINS_VOL 0x100000
#define SCH_SCORE_DUP_SHARED_HOST 0x400000
#define SCH_SCORE_DUP_NOT_VTL 0x1000000

/* Defer codes the scheduler gives. */
#define SCH_DEFER_BACKUP_WINDOW 1
#define SCH_DEFER_VOLUME_IN_USE 3
#define SCH_DEFER_DEVICE 5
#define SCH_DEFER_READ_VOLUME 7
#define SCH_DEFER_DUP_WINDOW 9

/* Failure actions the scheduler gives. */
#define SCH_FA_NONE 0
#define SCH_FA_RESOLVE_HOST 5
#define SCH_FA_CONNECT 6
#define SCH_FA_SEND_JOB 7
#define SCH_FA_WAIT_FOR_RESOURCE 13

/* Flags of MANAGE_JOB operation 8 (change how a pending job runs). */
#define SCH_ADJ_START_NOW 0x1
#define SCH_ADJ_PRIORITY 0x2
#define SCH_ADJ_DEVICE 0x4
#define SCH_ADJ_IGNORE_VOLUMES 0x8
#define SCH_ADJ_ASAP 0x10

/* The testing policy's "mount flags" bit that looks volumes up in the
 * libraries' databases first. */
#define SCH_MOUNT_FIND_VIA_DB 0x10

/* Volume request kinds (bits of the catalog's volume flags). */
#define SCH_VOLREQ_RELEASE 0x10
#define SCH_VOLREQ_RECALL 0x8000

/* How long a drive whose mount failed stays unusable to the job, seconds. */
#define SCH_UNUSABLE_S 900
/* A connection to a run host or DMA host gives up after this, ms. */
#define SCH_CONNECT_LIMIT_MS 10000
/* A launch that cannot reach its run host tries again after this. */
#define SCH_CONNECT_RETRY_S 600
/* The mount failures that keep a drive from the job: the job programs'
 * codes from DVX_ERR_DRIVE_UNUSABLE up to this one. The code after
 * DVX_ERR_STUCK_TAPE is left to the drive's return-to-service check when
 * the testing policy has it on. */
#define SCH_MOUNT_UNUSABLE_LAST 0x2000baff
#define SCH_MOUNT_RETURN_TO_SERVICE 0x2000ba52

/* One resource queue run's drives (opaque; sched_rsrc.h inside). */
typedef struct sch_candidates sch_candidates;

FSP_BEGIN_DECLS

/* Reads the policy classes (exit 10 when one cannot be read; fatal when
 * this host is not the administrative server), the poll interval, the
 * Tervane restore delay; flags a job prune when the job retain time
 * changed and both window evaluations. */
FSP_API void sch__read_config(void);
/* Loads the job cache; every job below 60 goes back to pending_exam and
 * every job onto the queue its state calls for. */
FSP_API void sch__load_job_queue(void);
/* Prunes the job backing store; the next prune a day later, or an hour
 * after a failure. */
FSP_API void sch__prune_jobs(void);

/* schedule.ctl: (re)caches it, creating it when missing. 0 on failure. */
FSP_API int sch__open_control_file(void);
/* The value of tag's one line into value (SCH_CTL_VALUE_MAX bytes; empty
 * without one): 0 for two lines, a value too long or an unreadable file. */
FSP_API int sch__read_control_tag(const char *tag, char *value);
/* Replaces tag's lines by one holding value (none for an empty value) and
 * writes the file. */
FSP_API int sch__write_control_tag(const char *tag, const char *value);
FSP_API int sch__read_last_sched_time(void);
FSP_API int sch__write_last_sched_time(int when);
/* SCH_SUSPENDED_AT_START when the file says "suspended: yes", else 0. */
FSP_API int sch__read_suspended(void);
FSP_API int sch__write_suspended(int state);
/* Suspend (9) or resume (10) scheduling; *err the refusal. */
FSP_API int sch__control(int function, int *err);
/* Carries out a pending change; 1 while scheduling is suspended. */
FSP_API int sch__suspended(void);
/* The suspension state. */
FSP_API int sch__suspend_state(void);
/* The scheduling pass; first skips reopening the control file. */
FSP_API void sch__scan_schedules(int first);
/* The error callback of the schedule scan. */
FSP_API void sch__report_trouble(void *context, const char *file, int line, const char *text,
                                 int code, const char *token);

/* Handlers of modules 136, 153 and 185 (1: answered). */
FSP_API int sch__cvd_request(dmn_conn *conn);
FSP_API int sch__qtl_request(dmn_conn *conn);
FSP_API int sch__job_request(dmn_conn *conn);
/* Sends conn's peer the chunk of its inquiry's job (the bulk buffer) that
 * starts at offset: at most the peer's longest message less the chunk
 * header, with the bytes left and the next chunk's offset; the last chunk
 * frees the buffer. Returns 1 when the chunk went; 0 with *err
 * RJ_ERR_BULK_OFFSET (an offset at or past the buffer's end, or no
 * inquiry pending), which the peer gets as its status. */
FSP_API int sch__bulk_send(dmn_conn *conn, uint32_t offset, int *err);
/* Frees conn's bulk buffer and forgets its transfer id. */
FSP_API void sch__bulk_free(dmn_conn *conn);

/* Admits a job (its submitter's name in its id field): checks, id, tree
 * and queue. *id gets the new job id; 0 with *err when refused (the caller
 * frees the job). */
FSP_API int sch__submit_job(rj_job *job, std::string *id, int *err);
/* The backup section (QDB_ARCHIVE_LEN bytes) a file-system restore reads:
 * by the restore's tag or volume id, file number, section and backup id;
 * *volume_oid (may be null) the first volume searched.
 * Errors: RJ_ERR_NO_PRIVILEGE (neither volume id nor tag), QDB_ERR_NOT_FOUND
 * (no such volume), RJ_ERR_JOB_NOT_FOUND (no such section), the catalog's. */
FSP_API int sch__find_fs_section(const rj_job *job, unsigned char *section, int32_t *volume_oid,
                                 int *err);
/* The backup section a database restore's QMT piece points to. */
FSP_API int sch__find_db_section(const rj_job *job, unsigned char *section, int *err);
/* Whether user may run the restore job (RJ_ERR_NO_PRIVILEGE when not). */
FSP_API int sch__fs_restore_allowed(const rj_job *job, const char *user, int *err);
FSP_API int sch__db_restore_allowed(const rj_job *job, const char *user, int *err);
/* The encryption state a restore job runs with, its key information copied
 * in; -1 when the key cannot be had (logged) or the catalog cannot be read
 * (*err its error), -2 when a key the user gave does not match the
 * backup's (*err the mismatch). A backup the catalog does not know gives
 * QSE_STATE_OFF. */
FSP_API int sch__lookup_key_info(rj_job *job, int *err);
/* The resource wait deadline of a Tervane job, once. */
FSP_API void sch__set_wait_deadline(rj_job *job);

/* A job failed on a configuration problem: job dispatch stops until an
 * operator resumes it, and the holders of the mail right are told. */
FSP_API void sch__config_problem(const rj_job *job);
/* Sends the queued assistance mails. */
FSP_API void sch__send_mails(void);

/* The scheduler's clock: the system clock, or from the start on the time
 * KDSCHEDULED_TEST_NOW named (tests of windows and passes across
 * midnight). */
FSP_API int sch__now(void);
/* Evaluates today's backup (duplication) window at sch__now: sets it open
 * or closed and arms a timer at its next transition of today. */
FSP_API void sch__eval_backup_window(void);
FSP_API void sch__eval_dup_window(void);
FSP_API int sch__backup_window_open(void);
FSP_API int sch__dup_window_open(void);
/* Sets the backup (duplication) window open (1) or closed (0); opening
 * flags a wait-queue examination and a dispatch. Setting the state the
 * window has changes nothing. */
FSP_API void sch__set_backup_window(int open);
FSP_API void sch__set_dup_window(int open);
/* Rekeys the expired backup keys (qse__rekey_expired_keys), logging the
 * attempt and a failure. Returns 1, or 0 with *err the key manager's
 * error. */
FSP_API int sch__rekey(int *err);
/* Arms the timer of the next local midnight (rekey, both windows). */
FSP_API void sch__arm_midnight(void);
/* Pushes the Tervane queue's examination back by the restore delay. */
FSP_API void sch__arm_restore_delay(void);

/* Arms the summary timer at the time of the summary due earliest today. */
FSP_API void sch__arm_summary_timer(void);
/* Generates, records and mails every summary whose time has come. */
FSP_API void sch__make_summaries(void);

/* ---- Resource queue, device choice and launch ---- */

/* One resource queue run: expired jobs finished, availabilities found,
 * drives scored and the best reserved, jobs made ready. */
FSP_API void sch__run_rsrc_queue(void);
/* SCH_AVAIL_YES when the host object is in service, else SCH_AVAIL_NO;
 * stored in every host requirement naming it in the resource queue. */
FSP_API int sch__host_avail(const uu_uuid *host);
/* Whether a device requirement of job can be met by one of the run's
 * drives (*first the index of the first that can, -1 when none). */
FSP_API int sch__device_avail(rj_job *job, rj_rsrc *requirement, const sch_candidates *drives,
                              const uu_uuid *location, int *first);
/* Whether job holds a shared device reservation of drive with cookie. */
FSP_API int sch__shares_reservation(const uu_uuid *drive, uint32_t cookie, const rj_job *job);
/* Looks a volume up once per run: *drive the drive it is in (nil when in
 * none), *library its library, *recall_s the recall time of a volume to be
 * recalled (QTL_ERR_NEEDS_RECALL). 0 with *err when not found. */
FSP_API int sch__find_volume(const char *vid, uu_uuid *drive, uu_uuid *library, int *recall_s,
                             int *err);
/* Whether a running job reads the volume. */
FSP_API int sch__volume_in_use(const char *vid);
/* Keeps drive from job until expires (seconds since 1970) for code. */
FSP_API void sch__mark_unusable(rj_job *job, const uu_uuid *drive, int expires, int code);
FSP_API void sch__unmark_unusable(rj_job *job, const uu_uuid *drive);
/* Drops expired unusable-device entries, those whose drive is gone, and
 * with a drive (may be null) every entry of that drive. */
FSP_API void sch__recheck_unusable(const uu_uuid *drive);
/* Whether job may not use drive now (an unexpired entry). */
FSP_API int sch__is_unusable(const rj_job *job, const uu_uuid *drive, int now);
/* Marks the volume's catalog records for a manual recall
 * (SCH_VOLREQ_RECALL) or release (SCH_VOLREQ_RELEASE). */
FSP_API int sch__volume_request(const char *vid, int kind, int *err);
/* The run host of job for drive (second: a duplication job's other
 * drive, or null). */
FSP_API void sch__choose_run_host(rj_job *job, const uu_uuid *drive, const uu_uuid *second);
/* The next usable NDMP DMA host into job's run host: 1, or 0 when none. */
FSP_API int sch__choose_dma_host(rj_job *job);
/* Sends every ready job that may start to its run host. */
FSP_API void sch__launch(void);
/* Encryption of a Tervane backup job before it is sent. */
FSP_API int sch__setup_enc(rj_job *job, int *err);
/* Stops the running jobs whose cancellation was requested. */
FSP_API void sch__cancel_running(void);
/* Whether host (by name and port of its service daemon) accepts a
 * connection within SCH_CONNECT_LIMIT_MS. */
FSP_API int sch__host_reachable(qho_host *host);

/* ---- Displays (console level) ---- */
FSP_API void sch__show_jobs(void);
FSP_API void sch__show_state(void);
FSP_API void sch__show_found_volumes(void);
/* The score display level (option -s, console word scores). */
FSP_API int sch__score_level(void);

/* Sets work flags for the next main-loop pass. */
FSP_API void sch__flag(int flags);
/* One main-loop pass of the scheduler's own work: 1 busy. */
FSP_API int sch__work(void);
/* The watchdog's duties at now. */
FSP_API void sch__tick(time_t now);

FSP_END_DECLS

#endif
