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
 * in; -1 when the key cannot be had (logged), -2 when a key the user gave
 * does not match the backup's (*err the mismatch). */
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
/* Arms the timer of the next local midnight (rekey, both windows). */
FSP_API void sch__arm_midnight(void);
/* Pushes the Tervane queue's examination back by the restore delay. */
FSP_API void sch__arm_restore_delay(void);

/* Arms the summary timer at the time of the summary due earliest today. */
FSP_API void sch__arm_summary_timer(void);
/* Generates, records and mails every summary whose time has come. */
FSP_API void sch__make_summaries(void);

/* Sets work flags for the next main-loop pass. */
FSP_API void sch__flag(int flags);
/* One main-loop pass of the scheduler's own work: 1 busy. */
FSP_API int sch__work(void);
/* The watchdog's duties at now. */
FSP_API void sch__tick(time_t now);

FSP_END_DECLS

#endif
