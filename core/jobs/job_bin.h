/* The job bin module (dvx__): the file through which the service daemon
 * hands a job to the worker it starts and gets it back afterwards. The
 * file, in the local temp directory, holds a 4-byte length in the machine's
 * byte order and the job's wire form (core/jobs/README.md). State is per
 * thread; call dvx__init first. */
#ifndef KD_CORE_JOBS_JOB_BIN_H
#define KD_CORE_JOBS_JOB_BIN_H

#include "core/common/export.h"
#include "core/jobs/job_manager.h"
#include "platform/errors/errors.h"

/* Version returned by dvx__init. */
#define DVX_VERSION 10000

/* The module's error codes ("dvx", "kdexec"); the 0x2000ba4N and 0x2000ba5N
 * codes are the exit reasons of the worker kdexec. */
#define DVX_ERRORS(X)                                                                              \
    X(DVX_ERR_NO_MEMORY, 0x2000ba01, "no memory")                                                  \
    X(DVX_ERR_SHORT_READ, 0x2000ba02, "unexpected short read file b/s file")                       \
    X(DVX_ERR_COMMAND_LINE, 0x2000ba41, "kdexec failed - command line error")                      \
    X(DVX_ERR_OBJECT_INIT, 0x2000ba42, "kdexec failed - object initialization error")              \
    X(DVX_ERR_BGIO_INIT, 0x2000ba43, "kdexec failed - bgio initialization error")                  \
    X(DVX_ERR_READ_JOB, 0x2000ba44, "kdexec failed - read job error")                              \
    X(DVX_ERR_NO_DEVICE, 0x2000ba45, "kdexec failed - no device error")                            \
    X(DVX_ERR_INTERNAL, 0x2000ba46, "kdexec failed - internal error")                              \
    X(DVX_ERR_NO_SCHEDULER, 0x2000ba47, "kdexec failed - cannot contact scheduler")                \
    X(DVX_ERR_NO_RESTART_DATA, 0x2000ba48, "kdexec failed - insufficient data for restart")        \
    X(DVX_ERR_DRIVE_UNUSABLE, 0x2000ba50, "kdexec failed - drive unusable")                        \
    X(DVX_ERR_STUCK_TAPE, 0x2000ba51, "kdexec failed - stuck tape")
enum { DVX_ERRORS(ER_CODE_CONSTANT) };

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits mm, er, cvcf and the job
 * manager and registers DVX_ERRORS. Returns DVX_VERSION. */
CV_API int dvx__init(void);
CV_API void dvx__term(void);

/* Writes the job bin file of job (which needs an id that decodes; mode
 * 0600, never through a symbolic link) and leaves its path in path
 * (path_size bytes). A failed write removes the file. Errors:
 * RJ_ERR_NOT_JOBID, cvcf__build_name's, system errors, rj__hton_job's. */
CV_API int dvx__write_job_bin(const rj_job *job, char *path, int path_size, int *err);
/* Reads the job bin file of id into a new *job; with remove 1 the file is
 * removed afterwards (whatever the decoding gave) unless KDKDXNODEL is
 * set. Errors: RJ_ERR_NOT_JOBID, system errors, DVX_ERR_NO_MEMORY,
 * DVX_ERR_SHORT_READ (the length word runs past the file),
 * rj__ntoh_job's. */
CV_API int dvx__read_job_bin(const char *id, int remove, rj_job **job, int *err);

CV_END_DECLS

#endif
