/* What the job programs the service daemon starts (kdexec, kdmediamgr,
 * kddupvol) share besides the job bin file: their start delay from the
 * environment, the transcript header, and the log line written when a
 * transcript cannot be opened; and, for whoever watches jobs run, the
 * service daemon's notice of a job's end. */
#ifndef KD_CORE_JOBS_JOB_PROGRAM_H
#define KD_CORE_JOBS_JOB_PROGRAM_H

#include "core/common/export.h"
#include "core/jobs/job_manager.h"

CV_BEGIN_DECLS

/* The seconds text asks a job program to wait before it starts: a decimal
 * number above 0 (at most INT_MAX), else 0. A negative or runaway value
 * would otherwise sleep for ever. */
CV_API unsigned dvx__delay_seconds(const char *text);
/* dvx__delay_seconds of the environment variable name. */
CV_API unsigned dvx__env_seconds(const char *name);

/* Appends line to the file log_name in dir (opened append-only, made
 * 0600, never through a link). Returns 1, or 0 when it cannot. */
CV_API int dvx__log_line(const char *dir, const char *log_name, const char *line);

/* The line a job program writes to log_name in the local temp directory
 * (or "/") when its transcript for job_id cannot be set up: the time,
 * word ("dvexec error:", "Error:"), "can't setup background I/O for job
 * <id> - <reason of err>". Returns as dvx__log_line. */
CV_API int dvx__log_bgio_failure(const char *log_name, const char *word, const char *job_id,
                                 int err);

/* The transcript's opening lines: 70 underscores, then "Transcript for job
 * <id> running on <this host>" (a null id reads "0"). */
CV_API void dvx__transcript_header(const char *job_id);

/* A job's end as the service daemon's log tells it (dvx__end_notice). */
typedef struct dvx_end_notice {
    /* The id that ran: the job's own or one the scheduler made of it (a
     * dataset job's backup of a host is "<id>.<n>"). */
    char ran[RJ_XJOBID_BUF];
    /* A finished job's state word ("succeeded", "failed", ...), or the
     * operation of a job handed back to the scheduler ("kill", "retry",
     * "remove", "cancel"). */
    char state[RJ_CODE_BUF];
    /* The notice's error code as written (hexadecimal), empty when none. */
    char code[RJ_CODE_BUF];
} dvx_end_notice;

/* Looks through log, the text of the service daemon's log, for the notices
 * that end job id or one made of it: the daemon's "kdnotify -j <ran> [-x]
 * -o <operation> [-e <code> -s <state> ...]" lines whose operation is
 * complete or dvxfail (a finished job) or kill, retry, remove or cancel
 * (handed back). The last one counts: 1 with *notice filled; 0 when there
 * is none (or a null argument). A notice whose words do not fit the record
 * is not taken. */
CV_API int dvx__end_notice(const char *log, const char *id, dvx_end_notice *notice);

/* As dvx__end_notice, but the nth notice (from 1) counts, or with 0 the
 * last one: a job run again ends more than once. 0 when there are fewer. */
CV_API int dvx__end_notice_nth(const char *log, const char *id, size_t nth, dvx_end_notice *notice);

CV_END_DECLS

#endif
