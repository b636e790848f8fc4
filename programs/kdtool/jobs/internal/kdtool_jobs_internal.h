// What the job commands share (rmjob, canceljob, runjob, lsjob, catxcr,
// rpyjob): the rights level, the job options record and its parser, the
// scheduler connection, the access check of one job id and the walk over a
// job and its subordinates, deepest first.
#ifndef KD_PROGRAMS_KDTOOL_JOBS_INTERNAL_KDTOOL_JOBS_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_JOBS_INTERNAL_KDTOOL_JOBS_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/jobs/kdtool_jobs.h"
#endif

#include <stdint.h>

#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/kdtool_common.h"

struct qob_object;
struct rj_job;
struct qds_item;
typedef struct cvd_bhandle cvd_bhandle;

/* Class rights the job commands check themselves. */
#define CVT_RIGHT_BACKUPSELF 3
#define CVT_RIGHT_BACKUPPRIV 4
#define CVT_RIGHT_LISTOWNJOBS 5
#define CVT_RIGHT_MODOWNJOBS 6
#define CVT_RIGHT_LISTANYJOB 14
#define CVT_RIGHT_MODANYJOB 15

/* Rights levels. */
#define CVT_JOBS_NONE 0
#define CVT_JOBS_OWN 1
#define CVT_JOBS_ANY 2

/* Option codes of the job option tables (a table row's code word carries
 * GO_TAKES_VALUE where the option takes a value). */
enum : unsigned {
    CVT_JOBOPT_LONG = 1,
    CVT_JOBOPT_SHORT,
    CVT_JOBOPT_RESULTS,
    CVT_JOBOPT_NOHEADER,
    CVT_JOBOPT_REQUIRES,
    CVT_JOBOPT_TIMES,
    CVT_JOBOPT_INPUTREQUEST,
    CVT_JOBOPT_ONEPERLINE,
    CVT_JOBOPT_LOG,
    CVT_JOBOPT_QUIET,
    CVT_JOBOPT_KEEPXCR,
    CVT_JOBOPT_NQ,
    CVT_JOBOPT_VERBOSE,
    CVT_JOBOPT_NOW,
    CVT_JOBOPT_ASAP,
    CVT_JOBOPT_PRIORITY,
    CVT_JOBOPT_GUI,
    CVT_JOBOPT_MEDIAMOVEMENT,
    CVT_JOBOPT_CATALOG,
    CVT_JOBOPT_PROGRESS,
    CVT_JOBOPT_SUBJOBS,
    CVT_JOBOPT_ACTIVE,
    CVT_JOBOPT_ALL,
    CVT_JOBOPT_COMPLETE,
    CVT_JOBOPT_PENDING,
    CVT_JOBOPT_PRIMARY,
    CVT_JOBOPT_SUPERSEDED,
    CVT_JOBOPT_TIMESCHEDULED,
    CVT_JOBOPT_ME,
    CVT_JOBOPT_SYSTEM,
    CVT_JOBOPT_USER,
    CVT_JOBOPT_TODAY,
    CVT_JOBOPT_FROM,
    CVT_JOBOPT_TO,
    CVT_JOBOPT_HOST,
    CVT_JOBOPT_DATASET,
    CVT_JOBOPT_DEVICE,
    CVT_JOBOPT_TYPE,
    CVT_JOBOPT_PIECENAME,
    CVT_JOBOPT_DBNAME,
    CVT_JOBOPT_DBID,
};

/* Selection flags (the job filter's). */
#define CVT_JSEL_ACTIVE 0x01
#define CVT_JSEL_WAITING 0x02
#define CVT_JSEL_PENDING 0x04
#define CVT_JSEL_FINISHED 0x08
#define CVT_JSEL_SUPERSEDED 0x10
#define CVT_JSEL_SCHED_TIME 0x20
#define CVT_JSEL_USER 0x40
#define CVT_JSEL_PRIMARY 0x80
#define CVT_JSEL_EVERY 0x1F

/* The longest job id a command takes, and the longest dataset name. */
#define CVT_JOBID_MAX 172
#define CVT_JOB_DATASET_MAX 255
/* The longest word of a --type, --dbname or --dbid list. */
#define CVT_JOB_TOKEN_MAX 128

/* One command run's job options (zeroed by the parser). */
typedef struct cvt_job_options {
    uint8_t long_count, short_count, results, noheader, show_requires, times, inputrequest;
    uint8_t oneperline, log, quiet, keepxcr, nq, verbose, now, asap, priority_given;
    uint8_t gui, mediamovement, catalog, progress, depth, header_printed, saw_rsrc_wait;
    uint8_t verbose_given, subjobs, user_given;
    uint16_t selection, type_mask;
    int32_t priority;
    int32_t from, to;
    uint8_t from_given, to_given, today;
    uu_uuid user;
    struct qob_object *device; /* owned */
    struct qob_object *host;   /* owned */
    char *dataset;             /* owned */
    tx_text_list *job_ids, *piece_names, *db_names;
    uint32_t *db_ids; /* owned, db_id_count values, no repeats */
    int db_id_count;
} cvt_job_options;

KDTOOL_BEGIN_DECLS

/* The option tables of the three commands that change jobs. */
KDTOOL_API extern const go__option cvt__rmjob_options[];
KDTOOL_API extern const go__option cvt__canceljob_options[];
KDTOOL_API extern const go__option cvt__runjob_options[];

/* Level CVT_JOBS_ANY when the user holds any_right, CVT_JOBS_OWN with
 * own_right; else 0 after "Error: insufficient rights to perform
 * operation.". */
KDTOOL_API int cvt__job_rights_level(int any_right, int own_right, int *level);
/* As cvt__job_rights_level; *level CVT_JOBS_NONE and 0 without either
 * right, the message only with report. */
KDTOOL_API int cvt__job_access_level(int any_right, int own_right, int report, int *level);
/* 1 when level allows job_id: every job at CVT_JOBS_ANY, the session user's
 * own (the id's user part before "/", or "@" with external) at
 * CVT_JOBS_OWN; else 0, with report after "Error: no permission to access
 * job %s.". */
KDTOOL_API int cvt__may_access_job(int level, const char *job_id, int external, int report);
/* Parses the words after argv[0] against table (go__parse flags) into *out;
 * 0 after the first message (or an interrupt) with *out released. */
KDTOOL_API int cvt__parse_job_options(int argc, char **argv, int flags, const go__option *table,
                                      cvt_job_options *out);
/* Releases what *o owns. */
KDTOOL_API void cvt__free_job_options(cvt_job_options *o);
/* A buffered connection to kdscheduled through the administrative server:
 * 1, or 0 after "Error: can't connect to scheduler". */
KDTOOL_API int cvt__connect_scheduler(cvd_bhandle **out);
/* The external ids of the job id and its subordinates (every state class,
 * depth 9) into a new *list (null when none). Errors: rj__enum_xjobs'. */
KDTOOL_API int cvt__list_job_tree(cvd_bhandle *h, const char *job_id, int selection,
                                  tx_text_list **list, int *err);
/* The visiting order of a job tree: the index into list of each id,
 * deepest first (three sub-numbers, then two, one, none), into order
 * (list->count entries); the count filled. An id that does not decode
 * ends the order there after "Error: can't decode xjobid %s" with
 * *failed set. */
KDTOOL_API int cvt__job_tree_order(const tx_text_list *list, int *order, int *failed);
/* The job of an external id read from the scheduler into *job (free with
 * rj__free); 0 with *err. The job id goes into id (RJ_XJOBID_BUF bytes). */
KDTOOL_API int cvt__read_listed_job(cvd_bhandle *h, const char *xid, char *id,
                                    struct rj_job **job, int *err);

/* Visits each job of job_id's whole tree, deepest first: visit(data, id,
 * job) with the job read from the scheduler (freed after the call). A tree
 * that cannot be listed, or names no job, is reported ("can't get job data
 * for", "no job called") and ends the walk; a job that cannot be read is
 * reported and passed over. Any of these sets *failed. The walk ends early
 * when the session is interrupted. */
typedef void (*cvt_job_visit)(void *data, const char *id, struct rj_job *job);
KDTOOL_API void cvt__walk_job_tree(cvd_bhandle *h, const char *job_id, cvt_job_visit visit,
                                   void *data, int *failed);

/* lsjob's option table. */
KDTOOL_API extern const go__option cvt__lsjob_options[];
/* Shows one job of lsjob by the forms of *o; *shown counts the jobs
 * listed. 1 shown or passed over; 0 after "Error: can't get info for job
 * %s" or a failed expansion or results listing. */
KDTOOL_API int cvt__show_job(cvt_job_options *o, cvd_bhandle *h, const char *id, int *shown);
/* What a finished backup saved, from its expanded dataset's host items. 0
 * after "Error: include-host item expected ..." for another item. */
KDTOOL_API int cvt__print_backup_results(const struct qds_item *items, int long_form);
/* The processed bytes and files of a running job (nothing for 0 kb). */
KDTOOL_API int cvt__print_job_progress(uint64_t kb, uint64_t files, int long_form);

/* The job commands. */
KDTOOL_API int cvt__lsjob(int argc, char **argv);
KDTOOL_API int cvt__rmjob(int argc, char **argv);
KDTOOL_API int cvt__canceljob(int argc, char **argv);
KDTOOL_API int cvt__runjob(int argc, char **argv);

KDTOOL_END_DECLS

#include <string>

#include "core/messaging/connection_manager.h"

struct cvu_host_id;

namespace kd::cvt
{

// The start the commands that change jobs share: the rights level (any,
// own), this host's data registered and its identity read, the options
// parsed and at least one job id. false after the message.
bool begin_job_command(int argc, char **argv, const go__option *table, cvt_job_options *o,
                       int *level, const cvu_host_id **id);

// Where a job's transcript is kept: the administrative server's descriptor
// when run_host is nil or equals local, else the run host's (its object
// held here).
struct TranscriptHost {
    cvd_cdesc d{};
    struct qob_object *host = nullptr;
    TranscriptHost() = default;
    TranscriptHost(const TranscriptHost &) = delete;
    TranscriptHost &operator=(const TranscriptHost &) = delete;
    ~TranscriptHost();
    // The host's name, or "administrative server".
    const char *name() const;
};
// The name of a job's transcript as the serving daemon takes it: the
// job id with its first "/" made "@" (the daemon refuses names that hold
// a "/"; the local name builder reads both forms alike).
std::string transcript_name(const std::string &job_id);
// false with *err when the run host's object can't be fetched.
bool transcript_host(const uu_uuid &run_host, const uu_uuid &local, TranscriptHost *out, int *err);

} // namespace kd::cvt

#endif
