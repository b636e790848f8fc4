/* The summary manager (qsm__): summary objects (object type 17), which ask
 * the scheduler for an activity summary report (qtl__make_bs, tools.h) on
 * given weekdays at a given time, over a span of time, for some kinds of
 * jobs and optionally some hosts; and the scheduler's list of loaded
 * summaries with their times of the day and their control files. Object
 * lines, the packed form and the summary files are described in
 * core/jobs/README.md. State is per thread; call qsm__init first. */
#ifndef KD_CORE_JOBS_SUMMARY_MANAGER_H
#define KD_CORE_JOBS_SUMMARY_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "platform/text/text.h"

/* Version returned by qsm__init. */
#define QSM_VERSION 10000

/* The module's error codes are those of module 161 (location_objects.h),
 * registered once more under the facility "qsm": QLO_ERR_INVALID_NAME (a
 * bad name, an unknown object line, a recipient that is neither an address
 * nor a user uuid), QLO_ERR_NO_MEMORY, QLO_ERR_BAD_SELECTION (an unknown
 * selection key). */

/* Kinds of jobs a report shows (flags). */
#define QSM_FLAG_BACKUPS 0x0001
#define QSM_FLAG_RESTORES 0x0002
#define QSM_FLAG_USER 0x0004        /* jobs a user started */
#define QSM_FLAG_SCHEDULED 0x0008   /* jobs a schedule made */
#define QSM_FLAG_SUBJOBS 0x0010     /* subordinate jobs listed too */
#define QSM_FLAG_SUPERSEDED 0x0020  /* superseded jobs too */
#define QSM_FLAG_QUIET_EMPTY 0x0040 /* no report when nothing is to be shown */
#define QSM_FLAG_DB_BACKUPS 0x0100
#define QSM_FLAG_DB_RESTORES 0x0200
#define QSM_FLAG_CATALOG 0x0400
#define QSM_FLAG_DUPLICATIONS 0x0800
#define QSM_FLAG_MEDIA_MOVEMENTS 0x1000

/* Span modes. */
#define QSM_SPAN_LAST 0  /* a duration back from now: value and unit (CVU_UNIT_*; 0 none) */
#define QSM_SPAN_SINCE 1 /* a day at a time: value the seconds, unit the day */
/* Days of QSM_SPAN_SINCE besides 1 (Sunday) to 7 (Saturday). */
#define QSM_SPAN_TODAY (-1)
#define QSM_SPAN_YESTERDAY (-2)

/* The version of the packed summary and its fixed part. */
#define QSM_FORMAT_VERSION 1
#define QSM_PACKED_FIXED 60

/* Size of a buffer qsm__bs_leaf fills. */
#define QSM_LEAF_MAX (QOB_NAME_MAX + 16)

/* A summary object. */
typedef struct qsm_summary {
    qob_object header;
    uint32_t days;        /* weekday mask, Sunday 0x40 ... Saturday 0x01 */
    int32_t time;         /* seconds after local midnight */
    int32_t span_mode;    /* QSM_SPAN_* */
    int32_t span_value;
    int32_t span_unit;
    uint32_t flags;       /* QSM_FLAG_* */
    tx_text_list *recipients; /* mail addresses or user uuid texts; no repeats */
    tx_text_list *comments;
    tx_text_list *hosts;  /* host uuid texts; no repeats */
    /* The scheduler's side, never written or packed. */
    struct qsm_summary *next_loaded;
    int32_t last_gen; /* seconds since 1970 UTC */
    int32_t next_gen; /* today's time, UTC; 0 none */
} qsm_summary;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the platform modules and qob,
 * qor, cvcf, cvu, and registers the error table. Returns QSM_VERSION. */
CV_API int qsm__init(void);
/* The last term frees the loaded list and ends every set-up in force. */
CV_API void qsm__term(void);

/* Registers the summary type with the store (counted): locally with its
 * cache and every callback, or remotely with the wire callbacks only.
 * Errors: the store's, QOB_ERR_NOT_REGISTERED (before qsm__init). */
CV_API int qsm__local_setup(int *err);
CV_API int qsm__local_teardown(int *err);
CV_API int qsm__rpc_setup(int *err);
CV_API int qsm__rpc_teardown(int *err);

/* The leaf of a summary's data file (data non-zero) or control file into
 * buf (QSM_LEAF_MAX bytes): "sum.<name>.data" / "sum.<name>.ctl", or
 * "sum.data" / "sum.ctl" for a null or empty name. Returns buf. */
CV_API char *qsm__bs_leaf(int data, const char *name, char *buf);
/* The full path of the summary's data file on this host, its directory
 * made (0700) when missing. Errors: the name builder's. */
CV_API int qsm__bs_path(const qsm_summary *summary, char *path, int size, int *err);

/* Empties the loaded list, then loads every summary object (each put at the
 * head, so the list runs in reverse order of the enumeration), reads each
 * one's last generation time from its control file on the administrative
 * server (0 when it cannot be read) and runs qsm__sked_bs. Errors: those of
 * the enumeration and the fetches (the summaries fetched stay loaded). */
CV_API int qsm__load_bs(int *err);
/* The summary object named name, a copy for the caller (qob__free).
 * Errors: those of qob__fetch_by_name. */
CV_API int qsm__load_one_bs(const char *name, qsm_summary **summary, int *err);
/* Gives each loaded summary whose next time is 0 or not yet past its time
 * for today: local midnight plus its production time, in UTC, on a day of
 * its production days and only while its last generation lies before it;
 * else 0. */
CV_API void qsm__sked_bs(void);
/* The loaded summary with the smallest non-zero next time (the first in
 * the list on a tie), or null. */
CV_API qsm_summary *qsm__earliest_bs_today(void);
/* Writes the summary's control file on the administrative server anew with
 * the single line "last summary time: <last_gen> (<local time> LT)".
 * Errors: the file operations'. */
CV_API int qsm__update_last_gen(const qsm_summary *summary, int *err);
/* The head of the loaded list, or null. */
CV_API qsm_summary *qsm__get_bs_thread(void);

CV_END_DECLS

#endif
