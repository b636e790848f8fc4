/* What the job programs the service daemon starts (kdexec, kdmediamgr,
 * kddupvol) share besides the job bin file: their start delay from the
 * environment, the transcript header, and the log line written when a
 * transcript cannot be opened. */
#ifndef KD_CORE_JOBS_JOB_PROGRAM_H
#define KD_CORE_JOBS_JOB_PROGRAM_H

#include "core/common/export.h"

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

CV_END_DECLS

#endif
