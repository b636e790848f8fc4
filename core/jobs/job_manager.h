/* The job manager (rj__): the job record every program shares, the job tree
 * and job ids, the code tables, the per-type operation table with the
 * backup type, and the job wire form. Formats are in core/jobs/README.md.
 * State is per thread; call rj__init first. The job tree and
 * rj__need_update are process globals without locks: only the scheduler's
 * event-loop thread changes them. */
#ifndef KD_CORE_JOBS_JOB_MANAGER_H
#define KD_CORE_JOBS_JOB_MANAGER_H

#include <stdint.h>
#include <stdio.h>

#include "core/common/export.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by rj__init. */
#define RJ_VERSION 10000

/* The module's error codes (module 185, "DV.rj", "KD job mgr"). */
#define RJ_ERRORS(X)                                                                               \
    X(RJ_ERR_NO_MEMORY, 0x2000b901, "no memory")                                                   \
    X(RJ_ERR_BAD_RSRC_TYPE, 0x2000b902, "bad resource type")                                       \
    X(RJ_ERR_JOB_SKEWED, 0x2000b903, "decode job length skewed")                                   \
    X(RJ_ERR_RSRC_SKEWED, 0x2000b904, "decode resource length skewed")                             \
    X(RJ_ERR_JOB_NOT_FOUND, 0x2000b905, "job id not found")                                        \
    X(RJ_ERR_BULK_SYNC, 0x2000b906, "bulk xfer sync error")                                        \
    X(RJ_ERR_BULK_OFFSET, 0x2000b907, "bad bulk offset from client")                               \
    X(RJ_ERR_DUP_QUEUE_ENTRY, 0x2000b908, "duplicate job queue entry")                             \
    X(RJ_ERR_NOT_XJOBID, 0x2000b909, "not an extended job id")                                     \
    X(RJ_ERR_NOT_JOBID, 0x2000b90a, "not a job id")                                                \
    X(RJ_ERR_ASSIGN_USAGE, 0x2000b90b, "internal assign_jobid usage error")                        \
    X(RJ_ERR_DS_SKEWED, 0x2000b90c, "decode ds type data length skewed")                           \
    X(RJ_ERR_DUP_JOBID, 0x2000b90d, "duplicate job id")                                            \
    X(RJ_ERR_ENCODE_SKEWED, 0x2000b90e, "encode job data length skewed")                           \
    X(RJ_ERR_NOT_IN_STORE, 0x2000b90f, "job id not found in backing store")                        \
    X(RJ_ERR_BU_SKEWED, 0x2000b910, "decode bu data length skewed")                                \
    X(RJ_ERR_NOT_DS, 0x2000b911, "attempt to use ds code to process non-ds")                       \
    X(RJ_ERR_RPC_SKEWED, 0x2000b912, "length skewed on RPC transfer")                              \
    X(RJ_ERR_NO_ADMIN, 0x2000b913, "can't communicate with admin kdserviced")                      \
    X(RJ_ERR_NOT_MEMBER, 0x2000b914, "host isn't administrative domain member")                    \
    X(RJ_ERR_BAD_OPERATION, 0x2000b915, "bad job management operation")                            \
    X(RJ_ERR_FINISHED, 0x2000b916, "job already finished")                                         \
    X(RJ_ERR_NO_JOB_DATA, 0x2000b917, "no job data")                                               \
    X(RJ_ERR_NO_DEVICE, 0x2000b918, "no device reserved")                                          \
    X(RJ_ERR_HAS_CHILD, 0x2000b919, "job can't be deleted because it has a child")                 \
    X(RJ_ERR_IS_RUNNING, 0x2000b91a, "job can't be deleted because it is running")                 \
    X(RJ_ERR_RE_SKEWED, 0x2000b91b, "decode restore data length skewed")                           \
    X(RJ_ERR_NOT_PENDING, 0x2000b91c, "operation doesn't apply because job isn't pending")         \
    X(RJ_ERR_RUN_NOW_DEVICE, 0x2000b91d, "run now operation requires (absent) reserved device")    \
    X(RJ_ERR_NO_PRIVILEGE, 0x2000b91e, "user lacks the privilege required to run this job")        \
    X(RJ_ERR_NO_UID, 0x2000b91f, "can't resolve UNIX user ID")                                     \
    X(RJ_ERR_NO_GID, 0x2000b920, "can't resolve UNIX group ID")                                    \
    X(RJ_ERR_WRONG_TYPE, 0x2000b921, "operation doesn't apply to jobs of this type")               \
    X(RJ_ERR_TB_SKEWED, 0x2000b922, "decode tb data length skewed")                                \
    X(RJ_ERR_TR_SKEWED, 0x2000b923, "decode tr data length skewed")                                \
    X(RJ_ERR_TP_SKEWED, 0x2000b924, "decode tp data length skewed")                                \
    X(RJ_ERR_SC_SKEWED, 0x2000b925, "decode sc data length skewed")                                \
    X(RJ_ERR_MM_SKEWED, 0x2000b926, "decode mm data length skewed")                                \
    X(RJ_ERR_DP_SKEWED, 0x2000b928, "decode dp data length skewed")                                \
    X(RJ_ERR_BAD_VERSION, 0x2000b929, "bad job message data version")                              \
    X(RJ_ERR_TYPE_LENGTH, 0x2000b93a, "specific job message data length wrong")                    \
    X(RJ_ERR_WRONG_STATE, 0x2000b93b, "operation doesn't apply to jobs in this state")             \
    X(RJ_ERR_INTERNAL, 0x2000b93c, "internal error")
enum { RJ_ERRORS(ER_CODE_CONSTANT) };

/* Job flag bits. */
#define RJ_FLAG_POTENT 0x1
#define RJ_FLAG_AUTH_REQD 0x2
#define RJ_FLAG_SUPERSEDED 0x4
#define RJ_FLAG_KIDS_RSRC 0x8
#define RJ_FLAG_NO_CACHE 0x10
#define RJ_FLAG_IGNORE_BW 0x20
#define RJ_FLAG_CANCEL_REQ 0x40
#define RJ_FLAG_CANCEL_PEND 0x80
#define RJ_FLAG_UNSAT_DEP 0x100
#define RJ_FLAG_PRIV 0x200
#define RJ_FLAG_TWAIT 0x400
#define RJ_FLAG_CATALOG_BACKUP 0x800
#define RJ_FLAG_MMRECALL 0x1000
#define RJ_FLAG_IGNORE_DW 0x2000  /* duplication window counterpart of IGNORE_BW */
#define RJ_FLAG_FREE_RESV 0x80000 /* the scheduler is asked to free the reservations */
#define RJ_FLAG_CHANGED 0x100000  /* the state file must be rewritten; never written */
/* The flags the scheduler keeps for itself (superseded, cancelled, no longer
 * cached, waiting for a recall, reservations to free, changed) and the one
 * that chooses a catalog backup's keys: a job that arrives loses them. The
 * rest are the sender's, the marks the programs that make jobs keep in the
 * word among them. */
#define RJ_FLAGS_SCHEDULER_OWN                                                                     \
    (RJ_FLAG_SUPERSEDED | RJ_FLAG_NO_CACHE | RJ_FLAG_CANCEL_REQ | RJ_FLAG_CANCEL_PEND |            \
     RJ_FLAG_CATALOG_BACKUP | RJ_FLAG_MMRECALL | RJ_FLAG_FREE_RESV | RJ_FLAG_CHANGED)

/* Job states; the number decides the class. */
#define RJ_STATE_NULL 0
#define RJ_STATE_PENDING_EXAM 1
#define RJ_STATE_PENDING_AUTH 2
#define RJ_STATE_PENDING_ENABLE 3
#define RJ_STATE_PENDING_TIME 4
#define RJ_STATE_PENDING_PRED 5
#define RJ_STATE_PENDING_RESTOREDELAY 6
#define RJ_STATE_PENDING_RSRC 20
#define RJ_STATE_PENDING_VOL_RECALL 21
#define RJ_STATE_READY 40
#define RJ_STATE_RUNNING 41
#define RJ_STATE_WAITING_FOR_USR_INPUT 42
#define RJ_STATE_DEPENDENT 60
#define RJ_STATE_CANCELLED 80
#define RJ_STATE_EXPIRED 81
#define RJ_STATE_SUCCEEDED 90
#define RJ_STATE_SUCCEEDED_PARTLY 91
#define RJ_STATE_FAILED 92
#define RJ_STATE_SUPERSEDED 93
#define RJ_STATE_MIXED 94
#define RJ_STATE_KILLED 95
#define RJ_STATE_UNSUCC_PRED 96
#define RJ_STATE_SUCCEEDED_WARNINGS 97

/* Job types. */
#define RJ_TYPE_NULL 0
#define RJ_TYPE_DATASET 1
#define RJ_TYPE_BACKUP 2
#define RJ_TYPE_RESTORE 3
#define RJ_TYPE_DB_BACKUP 4
#define RJ_TYPE_DB_RESTORE 5
#define RJ_TYPE_DB_PARENT 6
#define RJ_TYPE_SCAN_CONTROL 7
#define RJ_TYPE_MEDIA_MOVEMENT 8
#define RJ_TYPE_DUPLICATION 9
#define RJ_TYPE_COUNT 10

/* Resource types. */
#define RJ_RSRC_NULL 0
#define RJ_RSRC_HOST 1
#define RJ_RSRC_DEVICE 2
#define RJ_RSRC_READABLE_FILE 3
#define RJ_RSRC_READABLE_VOL 4
#define RJ_RSRC_WRITABLE_VOL 5

/* Limits of the id forms (characters, terminator not counted). */
#define RJ_JOBID_MAX 172
#define RJ_XJOBID_MAX 183
/* Buffer sizes: an external id, a code text. */
#define RJ_XJOBID_BUF 184
#define RJ_CODE_BUF 64

/* Compare codes of a type's compare operation. */
#define RJ_CMP_UNRELATED 1
#define RJ_CMP_SAME 2
#define RJ_CMP_IN_FRONT 3
#define RJ_CMP_NEW_SUPERSEDES 5
#define RJ_CMP_OLD_SUPERSEDES 6

/* A reservation held for a job (tag "DVrj/resv"). */
typedef struct rj_resv {
    struct rj_resv *next;
    uu_uuid id;
    int32_t kind; /* only the low byte travels */
    int32_t cookie;
} rj_resv;

/* A resource requirement (tag "DVrj/resource"; the texts live in the same
 * allocation). */
typedef struct rj_rsrc {
    struct rj_rsrc *next;
    int32_t type;      /* RJ_RSRC_* */
    uint8_t level;     /* 1 alone, 2 member of an "or" group */
    uint8_t available; /* 0 not checked, 1 no, 2 maybe, 3 yes */
    uint8_t flags;     /* RJ_RSRC_OPTIONAL */
    uu_uuid first;     /* host, device, or the file's host */
    uu_uuid second;    /* the device's host */
    uint8_t any_device;
    uint8_t any_host;
    char *text1; /* path, volume id or family */
    char *text2; /* volume tag */
} rj_rsrc;
#define RJ_RSRC_OPTIONAL 0x1

struct rj_queue;

/* The job record (tag "DVrj/job queue entry"). */
typedef struct rj_job {
    struct rj_job *parent;
    struct rj_job *prev_sib, *next_sib;
    struct rj_job *first_child, *last_child;
    struct rj_queue *queue;
    struct rj_job *queue_prev, *queue_next;
    char *id; /* tag "DVrj/job id" */
    int32_t seq[3];
    uint32_t flags;
    int32_t job_state;
    int32_t job_type;
    void *type_data; /* freed by the type's free operation */
    int32_t intro_time, sched_time, do_time, expire_time, state_ch_time;
    rj_rsrc *resources;
    uu_uuid run_host;
    int32_t priority;
    int32_t attempts;
    char *superseded_id;
    int32_t fail_action;
    int32_t fail_code;
    cvu_str log;
    rj_resv *reservations;
    void *run_data;
    uint8_t defer_code;
    uint8_t no_hw_encr;
    rj_resv *shared_reservations;
    int32_t storekey;
    int32_t encryption;
    int32_t algorithm;
    unsigned char keyhash[20];
    unsigned char enc_key[16];
    uu_uuid parent_job_uuid;
    uu_uuid job_uuid;
} rj_job;

/* A job queue (the scheduler's queues are below). */
typedef struct rj_queue {
    rj_job *head;
    rj_job *tail;
    int32_t count;
    uint8_t changed; /* set by every insertion and removal */
} rj_queue;

/* The operations of a job type; any may be null (the call is skipped). */
typedef int (*rj_write_fn)(void *data, FILE *file, int *err);
typedef int (*rj_read_fn)(void **data, void **context, const char *line, int *err);
typedef void (*rj_free_cxt_fn)(void **context);
typedef void (*rj_free_fn)(void **data);
typedef int (*rj_len_fn)(void *data, int version, int *err);
typedef int (*rj_hton_fn)(int length, void *data, unsigned char **cursor, int version, int *err);
typedef int (*rj_ntoh_fn)(const unsigned char **cursor, int *remaining, void **data, int *err);
typedef int (*rj_cmp_fn)(void *queued_new, void *queued_old);
typedef struct rj_type_ops {
    rj_write_fn write;
    rj_read_fn read;
    rj_free_cxt_fn free_cxt;
    rj_free_fn free;
    rj_len_fn len;
    rj_hton_fn hton;
    rj_ntoh_fn ntoh;
    rj_cmp_fn cmp;
} rj_type_ops;

/* Backup job data (type 2; tag "DVrj/bu job data"). */
typedef struct rj_bu_data {
    void *link; /* the scheduler's dataset job; never written */
    uu_uuid host_uuid;
    cvu_str dsx;  /* expanded dataset text, lines ending in newlines */
    char *family; /* or null */
    uint32_t flags;
    int16_t level; /* 0-9, 10 incr, 11 offsite */
    int16_t n_restarts;
    uu_uuid restart_uuid;
    uint64_t progress_kb;
    uint64_t progress_files;
} rj_bu_data;
#define RJ_BU_HEADER_V1 60
#define RJ_BU_HEADER_V2 68
#define RJ_FAMILY_MAX 127

/* Dataset job data (type 1; tag "DVrj/ds job data"). */
typedef struct rj_ds_data {
    void *link;        /* the job record; never written */
    uint32_t flags;    /* RJ_DS_IS_SUBORDINATE; other bits carried */
    int32_t sked_date; /* local seconds: the schedule day */
    int32_t sked_lt;   /* local seconds: the trigger on that day */
    int16_t level;
    char *dsname;            /* or null */
    char *family;            /* or null */
    tx_text_list *report_op; /* or null */
    uint32_t kb;             /* written when non-zero; never read or sent */
} rj_ds_data;
#define RJ_DS_IS_SUBORDINATE 0x1
#define RJ_DS_HEADER 44
#define RJ_DSNAME_MAX 127

/* Frees a job's run data. */
typedef void (*rj_free_run_data_fn)(rj_job *job);

CV_BEGIN_DECLS

/* The tree root (only its five tree links are used) and the byte set by
 * every change of a job. */
CV_API extern rj_job rj__thread;
CV_API extern int rj__need_update;

/* Counted per-thread init: the first inits the platform modules and qdb,
 * qde, qds, qer, qho, qob, qor, cvcf, cvd, cvu, qsd, qse, qsk, registers
 * RJ_ERRORS and fills the operation table. Returns RJ_VERSION. */
CV_API int rj__init(void);
/* The last term frees the user sequence records and ends the modules. */
CV_API void rj__term(void);

/* ---- The record and the tree ---- */

/* A new record of job_type with its defaults into *job. Errors:
 * RJ_ERR_NO_MEMORY, those of uu__create. */
CV_API int rj__make_shell(int job_type, rj_job **job, int *err);
/* Frees *job (run data, texts, lists, type data through the type's free)
 * without releasing reservations; clears the pointer. */
CV_API void rj__free(rj_job **job);
/* The routine that frees run data; null frees it as plain memory. */
CV_API void rj__set_free_run_data_cb(rj_free_run_data_fn callback);
/* Makes job a child of parent in front of before (null: last). */
CV_API void rj__link(rj_job *parent, rj_job *before, rj_job *job);
/* Takes job off its queue and out of its parent's children. */
CV_API void rj__unlink(rj_job *job);
/* Unlinks and frees job's subordinates (depth first), then job. */
CV_API void rj__unlink_and_free(rj_job *job);
/* Takes job off its queue (nothing when it has none). */
CV_API void rj__rmq(rj_job *job);
/* The next job of the depth-first walk; null gives the first top-level
 * job; null at the end. */
CV_API rj_job *rj__eachjob(rj_job *job);
/* Puts a job with an id into the tree (under its parent when set, else by
 * id order). Error: RJ_ERR_DUP_JOBID. */
CV_API int rj__insert(rj_job *job, int *err);
/* Compares two ids: 0 equal, +-1 the user part, +-2..4 the first to third
 * number (negative when a sorts first). */
CV_API int rj__compare_jobids(const char *a, const char *b);

/* ---- Ids ---- */

/* Gives job its id under user (null or empty: none) or as the next
 * subordinate of parent. Error: RJ_ERR_NO_MEMORY. */
CV_API int rj__assign_job_id(const char *user, rj_job *parent, rj_job *job, int *err);
/* Splits a job id into its user part's length and numbers. Error:
 * RJ_ERR_NOT_JOBID (also for a user part holding "@", "\", a blank or a
 * control character). */
CV_API int rj__decode_jobid(const char *id, int *user_length, int seq[3], int *err);
/* The count of numbers (1-3) of "N[.N[.N]]", or 0. */
CV_API int rj__decode_seq(const char *text, int seq[3]);
/* The external id of job into buffer (RJ_XJOBID_BUF bytes); returns it. */
CV_API char *rj__make_xjobid(const rj_job *job, char *buffer);
/* Splits an external id; *cached 0 for "-nc". Error: RJ_ERR_NOT_XJOBID. */
CV_API int rj__decode_xjobid(const char *text, int *user_length, int seq[3], int *cached, int *err);
/* The job id of an external id into buffer (RJ_XJOBID_BUF bytes). */
CV_API char *rj__xjobid_to_jobid(const char *text, char *buffer);
/* Notes an id found on disk in its user's sequence record. */
CV_API void rj__note_jobid(const char *id);
/* Prints the user sequence records at output level 4. */
CV_API void rj__dump_usp(void);
/* Appends a time-stamped line (the format supplies its newline). */
CV_API void rj__log(rj_job *job, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* "N (YYYY/MM/DD.hh:mm:ss)" into buffer (RJ_CODE_BUF bytes). */
CV_API char *rj__fmt_time(int seconds, char *buffer);
/* 1 for a dataset or backup job with CATALOG_BACKUP. */
CV_API int rj__is_catalog_backup(const rj_job *job);
/* The key the key manager chooses for a backup job: mode, algorithm and
 * 20-byte hash. Errors: the key manager's (also logged into the job). */
CV_API int rj__get_encryption_info(rj_job *job, int host_policy, int *mode, int *algorithm,
                                   unsigned char keyhash[20], int *err);
/* Marks job changed and sets rj__need_update. */
CV_API void rj__changed(rj_job *job);

/* ---- Codes (buffers of RJ_CODE_BUF bytes; returned) ---- */

CV_API char *rj__encode_job_state(int state, char *buffer);
CV_API char *rj__encode_job_state_phrase(int state, char *buffer);
/* 1 and the number for an exact keyword, else 0 with 0. */
CV_API int rj__decode_job_state(const char *text, int *state);
CV_API char *rj__encode_job_type(int type, char *buffer);
/* A one-letter text; "" for an unknown type. */
CV_API const char *rj__encode_job_type_char(int type);
CV_API int rj__decode_job_type(const char *text, int *type);
CV_API char *rj__encode_fail_action(int action, char *buffer);
CV_API int rj__decode_fail_action(const char *text, int *action);
/* The log line format of a fail action ("%s" for the detail), or null. */
CV_API const char *rj__fail_action_line(int action);
CV_API char *rj__encode_defer_code(int code, char *buffer);
/* The text of a fail code; for killed jobs the signal. */
CV_API char *rj__encode_fail_code(int state, int code, char *buffer);
CV_API char *rj__encode_rsrc_type(int type, char *buffer);
/* The words of a device score (buffer of RJ_CODE_BUF * 2 bytes); returns
 * the text after the first blank. */
CV_API char *rj__score_to_text(int score, char *buffer);

/* ---- Type operations ---- */

/* The operations of job_type on this thread, or null. */
CV_API const rj_type_ops *rj__type_ops(int job_type);
/* The type init routines: each fills its type's entry. */
CV_API void rj__ds_init(rj_type_ops *ops);
CV_API void rj__bu_init(rj_type_ops *ops);
CV_API void rj__re_init(rj_type_ops *ops);
CV_API void rj__tb_init(rj_type_ops *ops);
CV_API void rj__tr_init(rj_type_ops *ops);
CV_API void rj__tp_init(rj_type_ops *ops);
CV_API void rj__sc_init(rj_type_ops *ops);
CV_API void rj__mm_init(rj_type_ops *ops);
CV_API void rj__dp_init(rj_type_ops *ops);
/* The shared free-context routine: clears *context. */
CV_API void rj__free_bu_cxt(void **context);
CV_API void rj__free_ds_cxt(void **context);
CV_API void rj__free_re_cxt(void **context);
/* RJ_CMP_UNRELATED whatever the arguments. */
CV_API int rj__re_cmp(void *a, void *b);
/* RJ_CMP_SAME when both are null, else RJ_CMP_UNRELATED. */
CV_API int rj__bu_cmp(void *a, void *b);

/* Backup data: text lines (indent "    "), free, wire length, encode and
 * decode. Versions 1 and 2; -1 (255) the newest. Errors: RJ_ERR_NO_MEMORY,
 * RJ_ERR_TYPE_LENGTH (length of an unknown version), RJ_ERR_BAD_VERSION,
 * RJ_ERR_BU_SKEWED. */
CV_API int rj__write_bu_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_bu_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_bu_jobdata(void **data);
CV_API int rj__bu_len(void *data, int version, int *err);
CV_API int rj__hton_bu(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_bu(const unsigned char **cursor, int *remaining, void **data, int *err);

/* ---- Restore job data (type 3) ---- */

/* Restore job data (tag "DVrj/re job data"; its strings "DVrj/re string"). */
typedef struct rj_re_data {
    uint8_t raw, use_file, has_subord, is_contin, sel, expl_device, multivol_level;
    uint8_t rflags; /* 0x8: the destination is reached over NDMP */
    uint32_t inum[3];
    char *orighost, *desthost, *device; /* or null */
    tx_text_list *kdtar_opt;            /* or null */
    uint32_t filenumber, filesection;
    int32_t priority; /* in memory only */
    uint32_t backup_id;
    char *vid, *tag; /* or null */
    tx_text_list *r_vid_list, *r_tag_list;
    uint32_t alevel, archive_create;
    int32_t run_choice; /* in memory only */
    tx_text_list *odpi; /* groups of four entries */
    uint64_t progress_kb, progress_files;
    uint32_t volset_create;
    /* In memory only, never written or sent; the passphrase is zeroed
     * before it is freed. */
    int32_t enc_kind, enc_algorithm, pass_length;
    char *passphrase;
    int32_t odp_lines; /* old "odp:" lines read so far; in memory only */
} rj_re_data;
#define RJ_RE_HEADER_V1 68
#define RJ_RE_HEADER_V2 76
#define RJ_RE_HAS_ORIGHOST 0x1
#define RJ_RE_HAS_DESTHOST 0x2
#define RJ_RE_HAS_DEVICE 0x4
#define RJ_RE_HAS_VID 0x8
#define RJ_RE_HAS_TAG 0x10
#define RJ_RE_HAS_KDTAR_OPT 0x20
#define RJ_RE_HAS_R_VID_LIST 0x40
#define RJ_RE_HAS_R_TAG_LIST 0x80
#define RJ_RE_HAS_ODPI 0x100

/* Restore data: text lines, free, wire length, encode and decode, as the
 * backup type's. Versions 1 and 2; -1 (255) the newest. A list travels only
 * with entries, flattened into one string. Old "odp:" lines gain an empty
 * entry after every third line read. Errors: RJ_ERR_NO_MEMORY,
 * RJ_ERR_TYPE_LENGTH, RJ_ERR_BAD_VERSION, RJ_ERR_RE_SKEWED. */
CV_API int rj__write_re_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_re_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_re_jobdata(void **data);
CV_API int rj__re_len(void *data, int version, int *err);
CV_API int rj__hton_re(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_re(const unsigned char **cursor, int *remaining, void **data, int *err);

/* ---- Database backup and database parent job data (types 4 and 6) ---- */

/* Database backup job data (tag "DVrj/tb job data"; the family
 * "DVrj/media family"). */
typedef struct rj_tb_data {
    void *link; /* set by the program that made the job; never written */
    uu_uuid host_uuid;
    cvu_str dsx; /* lines ending in newlines */
    uint32_t flags;
    char *family; /* or null */
    char db_name[9];
    uint32_t db_id;
    char shmidfile[1024];
    char file_name[513];
    int32_t file_type; /* 1 full, 2 incremental, 3 archivelog, 4 autobackup */
    uint32_t copy_number;
    uint32_t media_pool;
    int32_t resource_wait_time;
    uint64_t progress_kb;
    uint64_t progress_files;
} rj_tb_data;
#define RJ_TB_HEADER_V1 1620
#define RJ_TB_HEADER_V2 1628

/* Database parent job data (tag "DVrj/tp job data"). */
typedef struct rj_tp_data {
    void *link; /* the job the parent was made for; never written */
    uint32_t flags;
    char db_name[9];
    uint32_t db_id;
} rj_tp_data;
#define RJ_TP_LENGTH 28

/* Database backup data: text lines, free, wire length, encode and decode.
 * Versions 1 and 2; -1 (255) the newest. Texts longer than their fields
 * are cut when read from text and refused from the wire. Errors:
 * RJ_ERR_NO_MEMORY, RJ_ERR_TYPE_LENGTH, RJ_ERR_BAD_VERSION,
 * RJ_ERR_TB_SKEWED. */
CV_API int rj__write_tb_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_tb_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_tb_jobdata(void **data);
CV_API int rj__tb_len(void *data, int version, int *err);
CV_API int rj__hton_tb(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_tb(const unsigned char **cursor, int *remaining, void **data, int *err);
/* Database parent data, the same operations; version 1 only (-1 means 1),
 * always RJ_TP_LENGTH bytes. Errors: RJ_ERR_NO_MEMORY, RJ_ERR_TYPE_LENGTH,
 * RJ_ERR_BAD_VERSION, RJ_ERR_TP_SKEWED. */
CV_API int rj__write_tp_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_tp_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_tp_jobdata(void **data);
CV_API int rj__tp_len(void *data, int version, int *err);
CV_API int rj__hton_tp(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_tp(const unsigned char **cursor, int *remaining, void **data, int *err);

/* ---- Database restore job data (type 5) ---- */

/* Database restore job data (tag "DVrj/tr job data"; the family
 * "DVrj/media family"). */
typedef struct rj_tr_data {
    void *link; /* set by the program that made the job; never written */
    uu_uuid host_uuid;
    uint32_t flags;
    char *family; /* or null */
    char shmidfile[1024];
    char piecename[513];
    tx_text_list *kdtar_opt; /* never written to the text form */
    uint32_t filenumber, filesection;
    tx_text_list *r_vid_list; /* the volumes holding the piece, in order */
    tx_text_list *r_tag_list;
    uint8_t expl_device, multivol_level, rflags;
    int32_t file_type;
    uu_uuid orighost, desthost; /* held in network form */
    uint32_t db_id;
    char db_name[9];
    int32_t proxy_value; /* in memory only */
    int32_t resource_wait_time;
    uint64_t progress_kb, progress_files;
} rj_tr_data;
#define RJ_TR_HEADER_V1 1644
#define RJ_TR_HEADER_V2 1652
#define RJ_TR_HAS_KDTAR_OPT 0x1
#define RJ_TR_HAS_R_VID_LIST 0x2
#define RJ_TR_HAS_R_TAG_LIST 0x4
#define RJ_TR_HAS_FAMILY 0x8

/* Database restore data: text lines, free, wire length, encode and decode.
 * Versions 1 and 2; -1 (255) the newest. The family follows the head
 * (with its presence flag), then the lists with entries. Errors:
 * RJ_ERR_NO_MEMORY, RJ_ERR_TYPE_LENGTH, RJ_ERR_BAD_VERSION,
 * RJ_ERR_TR_SKEWED. */
CV_API int rj__write_tr_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_tr_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_tr_jobdata(void **data);
CV_API int rj__tr_len(void *data, int version, int *err);
CV_API int rj__hton_tr(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_tr(const unsigned char **cursor, int *remaining, void **data, int *err);
/* Orders the database-job queue: RJ_CMP_IN_FRONT when the job being queued
 * should stand before the queued one (its last volume sorts before the
 * queued job's first; on that same volume, its first volume sorts before
 * it or its file number is lower), else RJ_CMP_UNRELATED. A job without
 * volumes goes behind every job with some. */
CV_API int rj__tr_cmp(void *queued_new, void *queued_old);

/* ---- Media-movement job data (type 8) ---- */

struct qdb_oid_list;

/* Media-movement job data (tag "DVrj/mm job data"). */
typedef struct rj_mm_data {
    uu_uuid location;             /* where the volumes are */
    uu_uuid dest_location;        /* where they go */
    uu_uuid cap;                  /* access port to use; nil: none */
    struct qdb_oid_list *volumes; /* catalog oids (value 0), or null */
    tx_text_list *vol_names;      /* or null */
} rj_mm_data;
#define RJ_MM_HEADER 64

/* Media-movement data: text lines, free, wire length, encode and decode.
 * Version 1 only (-1 means 1). Errors: RJ_ERR_NO_MEMORY,
 * RJ_ERR_TYPE_LENGTH, RJ_ERR_BAD_VERSION, RJ_ERR_MM_SKEWED. */
CV_API int rj__write_mm_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_mm_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_mm_jobdata(void **data);
CV_API int rj__mm_len(void *data, int version, int *err);
CV_API int rj__hton_mm(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_mm(const unsigned char **cursor, int *remaining, void **data, int *err);
/* Compares a movement being queued with a queued one: RJ_CMP_SAME for two
 * null data, two movements of the same volumes, or a queued movement
 * without volumes; RJ_CMP_NEW_SUPERSEDES when the new one moves every
 * volume of the queued one and more from the same location; else
 * RJ_CMP_UNRELATED. */
CV_API int rj__mm_cmp(void *queued_new, void *queued_old);

/* ---- Duplication job data (type 9) ---- */

/* Duplication job data (tag "DVrj/dp job data"). */
typedef struct rj_dp_data {
    void *link; /* set by the program that made the job; never written */
    uint32_t flags;
    int32_t volume_oid;
    char volume_vid[32];
    uint64_t data_size; /* bytes */
    char family[25];
    uu_uuid inp_dev; /* nil: any */
    uu_uuid out_dev; /* nil: any */
} rj_dp_data;
#define RJ_DP_LENGTH_V1 112
#define RJ_DP_LENGTH_V2 116

/* Duplication data: text lines, free, wire length, encode and decode.
 * Versions 1 and 2 of fixed size; -1 (255) the newest. A text value longer
 * than its field leaves the field unchanged. Errors: RJ_ERR_NO_MEMORY,
 * RJ_ERR_TYPE_LENGTH, RJ_ERR_BAD_VERSION, RJ_ERR_DP_SKEWED. */
CV_API int rj__write_dp_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_dp_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_dp_jobdata(void **data);
CV_API int rj__dp_len(void *data, int version, int *err);
CV_API int rj__hton_dp(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_dp(const unsigned char **cursor, int *remaining, void **data, int *err);

/* ---- Wire form ---- */

/* Fixed part of the job wire form and one reservation entry on the wire. */
#define RJ_WIRE_FIXED 196
#define RJ_WIRE_RESV 24
#define RJ_WIRE_VERSION 1

/* Encodes job into a new *buffer (tag "DVrj/job msg data"; the caller
 * frees it) of *length bytes. message_version -1 or 1; type_version goes
 * to the type's operations (-1 newest). Errors: RJ_ERR_BAD_VERSION,
 * RJ_ERR_NO_MEMORY, RJ_ERR_ENCODE_SKEWED, the type's length error. */
CV_API int rj__hton_job(const rj_job *job, unsigned char **buffer, int *length, int message_version,
                        int type_version, int *err);
/* Decodes a wire form of length bytes into a new *job. Errors:
 * RJ_ERR_BAD_VERSION, RJ_ERR_JOB_SKEWED, the resource and type decoders'
 * codes, RJ_ERR_NO_MEMORY; no job on failure. */
CV_API int rj__ntoh_job(const unsigned char *buffer, int length, rj_job **job, int *err);

/* ---- Job state file ---- */

/* Writes job's state file (name kind 58, the external id) through a "#"
 * name in the same directory renamed over the old file (mode 0600, never
 * through a symbolic link), and removes the file under the other name.
 * Clears the changed bit. Errors: RJ_ERR_NOT_JOBID, cvcf__build_name's,
 * system errors, the type's and the resource writer's. */
CV_API int rj__write_bs(rj_job *job, int *err);
/* Reads a state file into a new *job. Errors: system errors,
 * RJ_ERR_NOT_IN_STORE (no id), the type's and the resource reader's,
 * RJ_ERR_NO_MEMORY. A nil job uuid is replaced and the job marked
 * changed. */
CV_API int rj__read_bs(const char *path, rj_job **job, int *err);
/* Removes job's file under both names (a missing one is no error).
 * Errors: RJ_ERR_NOT_JOBID, cvcf__build_name's, system errors. */
CV_API int rj__rm_bs(const rj_job *job, int *err);
/* When rj__need_update is set, writes the file of every changed job of the
 * tree and clears it; on a failure *failed gets that job. Errors: those of
 * rj__write_bs. */
CV_API int rj__update_bs(rj_job **failed, int *err);

/* ---- Resources and reservations ---- */

/* Appends a requirement (first and second by type: host uuid; device and
 * host uuids; host uuid and path; volume id and tag; family) and hands it
 * back in *made (may be null). Errors: RJ_ERR_BAD_RSRC_TYPE,
 * RJ_ERR_NO_MEMORY. */
CV_API int rj__add_rsrc(rj_rsrc **list, int level, int type, int flags, const void *first,
                        const void *second, rj_rsrc **made, int *err);
/* Appends a copy of every requirement of source; stops at the first
 * failure. Errors: those of rj__add_rsrc. */
CV_API int rj__append_rsrc_list(rj_rsrc **list, const rj_rsrc *source, int *err);
/* Frees every requirement and clears the list. */
CV_API void rj__free_rsrc_list(rj_rsrc **list);
/* Buffer of one requirement's text (rj__fmt_rsrc). */
#define RJ_RSRC_TEXT_BUF 1600
/* One requirement's text: the state-file form (file 1) or the readable
 * form with object names (file 0). Returns buffer. */
CV_API char *rj__fmt_rsrc(const rj_rsrc *r, char *buffer, int file);
/* The readable form of the whole list with "and", "or" and parentheses,
 * appended to str; returns str's text ("" for an empty list). */
CV_API const char *rj__fmt_rsrc_list(const rj_rsrc *list, cvu_str *str);
/* The state-file lines of every requirement. Returns 1. */
CV_API int rj__write_rsrc_bs(const rj_rsrc *list, FILE *file, int *err);
/* Reads one line of a state file's resource section; *context is made on
 * the first call (free with rj__free_rsrc_cxt). Errors: a bad uuid's,
 * RJ_ERR_NO_MEMORY. */
CV_API int rj__read_rsrc_bs(rj_rsrc **list, void **context, const char *line, int *err);
CV_API void rj__free_rsrc_cxt(void **context);
/* Bytes of the list's wire block (version 1; else 0 with
 * RJ_ERR_TYPE_LENGTH). */
CV_API int rj__rsrc_spec_len(const rj_rsrc *list, int version, int *err);
/* Writes the wire block at *cursor and advances it. Errors:
 * RJ_ERR_BAD_VERSION, RJ_ERR_ENCODE_SKEWED. */
CV_API int rj__hton_rsrc_spec(int length, const rj_rsrc *list, unsigned char **cursor, int version,
                              int *err);
/* Appends the requirements of a wire block to *list and advances the
 * cursor. Errors: RJ_ERR_BAD_VERSION, RJ_ERR_RSRC_SKEWED (the list is
 * freed), RJ_ERR_NO_MEMORY. */
CV_API int rj__ntoh_rsrc_spec(const unsigned char **cursor, int *remaining, rj_rsrc **list,
                              int version, int *err);
/* 1 no, 2 maybe, 3 yes from the available bytes; a failing requirement
 * names the defer code when the job's is 0 or 2. */
CV_API int rj__rsrc_satisfied(rj_job *job);
struct qde_device;
/* 1 when the device object meets a device requirement. */
CV_API int rj__rsrc_device_match(const rj_rsrc *r, const struct qde_device *device);
/* Releases every reservation of job (in place in the service daemon on the
 * administrative server, else by request), going on after failures, and
 * empties the list. Error: the first release failure, pr__component's. */
CV_API int rj__release_resv(rj_job *job, int *err);
/* Releases every reservation of the domain held for job's run_host, then
 * frees job's entries. Errors: qsd__enum_reservations', the first release
 * failure other than "resource not reserved". */
CV_API int rj__release_resv_by_host(rj_job *job, int *err);
/* Pushes a reservation at the head of job's list. Error: RJ_ERR_NO_MEMORY. */
CV_API int rj__add_resv(rj_job *job, int kind, const uu_uuid *id, int cookie, int *err);
/* Frees every entry without releasing anything; clears the list. */
CV_API void rj__free_resv(rj_resv **list);

/* Dataset data: text lines, free, wire length (version 1), encode and
 * decode, compare. Errors: RJ_ERR_NO_MEMORY, RJ_ERR_TYPE_LENGTH,
 * RJ_ERR_BAD_VERSION, RJ_ERR_DS_SKEWED. */
CV_API int rj__write_ds_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_ds_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_ds_jobdata(void **data);
CV_API int rj__ds_len(void *data, int version, int *err);
CV_API int rj__hton_ds(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_ds(const unsigned char **cursor, int *remaining, void **data, int *err);
/* 1 unrelated (another dataset or family, or an offsite level), 2 equal
 * levels, 5 the first's level is lower (it supersedes), 6 higher. */
CV_API int rj__ds_cmp(void *first, void *second);
/* strcmp with null as the empty text. */
CV_API int rj__ds_strcmp(const char *a, const char *b);

/* Stores value under format into field when key equals keyword: 'u' and
 * 'x' into a byte (width 1) or 32-bit word (width 4); 's' a copy into a
 * char *; 'e' appends to a tx_text_list *; 't' appends each token. 1 when
 * stored, else 0. */
CV_API int rj__p(const char *key, const char *value, const char *keyword, int format, void *field,
                 int width);

/* ---- Running dataset jobs (the scheduler's event-loop thread) ---- */

/* The problem report of the dataset language (qds_error_cb). */
typedef void (*rj_ds_trouble_fn)(void *data, const char *dataset, int line, const char *text,
                                 int code, const char *token);
/* What the trouble callback's data points to: the phase of the run
 * ("parsing dataset", "resolving include refs", "validating dataset",
 * "processing database refs", "resolving pathlists"). */
typedef struct rj_ds_phase {
    const char *phase;
} rj_ds_phase;

/* Runs a ready dataset job: reads its dataset, makes one queued backup job
 * per host under it and gives it its next state: failed (no dataset name:
 * insuff_data; a bad name or a missing file: reading_ds; a dataset that does
 * not parse or resolve: parsing_ds; no host resolved: resolve_host),
 * succeeded (nothing to back up), dependent on its children, or retried in
 * 600 seconds (an expanded text that cannot be written: writing_dsx).
 * Returns 1 then; 0 only on a hard failure, the backup job being made taken
 * out again. Errors: RJ_ERR_NOT_DS, RJ_ERR_NO_MEMORY, rj__assign_job_id's,
 * rj__get_encryption_info's, rj__add_rsrc's. */
CV_API int rj__ds_run(rj_job *job, rj_ds_trouble_fn trouble, void *unused, int *err);

/* ---- Scan-control jobs (type 7) ---- */

/* Scan-control job data (tag "DVrj/sc job data"). */
typedef struct rj_sc_data {
    int32_t scantype;    /* RJ_SC_VAULTING or RJ_SC_DUPLICATION */
    int32_t sked_date;   /* local seconds: the schedule day */
    int32_t sked_lt;     /* local seconds: the trigger on that day */
    uu_list *locations;  /* vaulting: (port or nil, location) pairs; duplication: locations */
    uu_list *families;   /* vaulting: media families; else empty */
} rj_sc_data;
#define RJ_SC_VAULTING 1
#define RJ_SC_DUPLICATION 2
#define RJ_SC_HEADER 28

/* A new zero-filled record into *data. Error: RJ_ERR_NO_MEMORY. */
CV_API int rj__new_sc_jobdata(rj_sc_data **data, int *err);
/* Scan-control data: text lines (the reader needs "scantype:" before the
 * uuid lines; an old vaulting "location_uuid:" becomes a pair with a nil
 * port), free, wire length (version -1 or 1), encode (families first, then
 * locations) and decode. Errors: RJ_ERR_NO_MEMORY, RJ_ERR_TYPE_LENGTH,
 * RJ_ERR_BAD_VERSION, RJ_ERR_ENCODE_SKEWED, RJ_ERR_SC_SKEWED (also a
 * vaulting scan with an odd count of locations). */
CV_API int rj__write_sc_jobdata(void *data, FILE *file, int *err);
CV_API int rj__read_sc_jobdata(void **data, void **context, const char *line, int *err);
CV_API void rj__free_sc_jobdata(void **data);
CV_API int rj__sc_len(void *data, int version, int *err);
CV_API int rj__hton_sc(int length, void *data, unsigned char **cursor, int version, int *err);
CV_API int rj__ntoh_sc(const unsigned char **cursor, int *remaining, void **data, int *err);
/* 2 for the same scan type over the same locations and families (in any
 * order; both null too), else 1. The times play no part. */
CV_API int rj__sc_cmp(void *first, void *second);

/* ---- The schedule scan (the scheduler's event-loop thread) ---- */
struct qsk_schedule;
struct qsk_item;

/* Jobs made by one scan: dataset jobs, scan-control jobs of duplication
 * and of vaulting schedules. */
typedef struct rj_scan_counts {
    int32_t datasets;
    int32_t duplications;
    int32_t vaultings;
} rj_scan_counts;
/* Called once for each problem of a scan: (arg, the schedule's name or
 * "top level schedule", 0, 0, the error code, 0). */
typedef void (*rj_scan_report_fn)(void *arg, const char *name, int unused1, int unused2, int code,
                                  int unused3);

/* Makes the jobs of every schedule without the skip flag for the days from
 * first_day to last_day (local seconds of the days' starts, a day apart):
 * each trigger that applies and whose validity has not ended makes dataset
 * or scan-control jobs, queued at once. A like job in memory for the same
 * day and time is not made again. Problems of one schedule are reported and
 * skipped. Returns 1, or 0 when the schedules cannot be listed (err:
 * qob__enum's, reported as "top level schedule"). */
CV_API int rj__scan_schedules(void *unused, int first_day, int last_day,
                              rj_scan_report_fn report, void *report_arg, rj_scan_counts *counts,
                              int *err);
/* Makes the dataset jobs of one backup trigger on day (one per dataset, one
 * per dataset of a named directory of datasets, those marked
 * RJ_DS_IS_SUBORDINATE) and adds their number to *count; a like job in
 * memory is skipped. Errors: the directory's fetch, parse and resolve
 * errors, rj__make_shell's, rj__add_rsrc's, rj__assign_job_id's,
 * rj__insert's, RJ_ERR_NO_MEMORY. */
CV_API int rj__add_scheduled_ds(const struct qsk_schedule *schedule, const struct qsk_item *item,
                                int day, int *count, int *err);
/* Makes the scan-control job of one duplication (scantype 2, over the
 * schedule's locations) or vaulting trigger (scantype 1, over its
 * restriction pairs and media families) on day; *count gets one more when
 * it was made. Errors: a location's uuid text's, those of
 * rj__add_scheduled_ds. */
CV_API int rj__add_scheduled_sc(const struct qsk_schedule *schedule, const struct qsk_item *item,
                                int day, int *count, int *err);
/* The dataset language's problem report that reports nothing. */
CV_API void rj__null_efunc(void *data, const char *dataset, int line, const char *text, int code,
                           const char *token);

/* ---- Queues, finishing, retry and cancel (the scheduler's side) ----
 * Everything here runs in the scheduler's event-loop thread, except
 * rj__cancel_job, which runs in the service daemon of the engine's host. */

/* The wait, resource, run and done queues; the database-job and
 * media-movement queues are the module's own. */
CV_API extern rj_queue rj__waitq, rj__rsrcq, rj__runq, rj__doneq;
/* Set whenever a job is finished; the scheduler clears it and runs
 * rj__uncache_elig. */
CV_API extern int rj__any_finished;

/* Inserts job in front of before (null: at the tail) and sets its queue
 * and the queue's changed byte. */
CV_API void rj__addq(rj_queue *queue, rj_job *before, rj_job *job);
/* Moves job to the queue its state and flags call for, setting a pending
 * state (2-6, 20, 40) on the way or finishing it (80, 81, 93). */
CV_API void rj__choose_and_addq(rj_job *job, int now);
/* Inserts job by priority and sched_time after superseding like jobs (the
 * wait queue only appends). */
CV_API void rj__thinking_addq(rj_queue *queue, rj_job *job);
/* Marks job and its subordinates superseded by superseding_id (may be null
 * or empty) and finishes the unfinished ones. */
CV_API void rj__supersede(rj_job *job, const char *superseding_id);
/* The passes over the wait, database-job and media-movement queues. */
CV_API void rj__exam_waitq(int now);
CV_API void rj__exam_trvq(int now);
CV_API void rj__exam_mmq(int now);
/* Drops the finished jobs that need not stay in memory: each leaves the
 * tree with NO_CACHE and its state file rewritten under the "-nc" name.
 * Errors: those of rj__write_bs (the failed job stays out of the tree). */
CV_API int rj__uncache_elig(int *err);
/* Empties the module's own queues (the scheduler's shutdown and tests). */
CV_API void rj__clear_queues(void);

/* Gives job a state of 60 or above: logs it when state, action or code
 * changed, releases the reservations, settles the job waiting for it,
 * requeues it and settles its parent. */
CV_API void rj__finish_job(rj_job *job, int state, int fail_action, int fail_code);
/* Appends the line of job's fail_action with the text of fail_code. */
CV_API void rj__log_fail_action(rj_job *job, int fail_action, int fail_code);
/* Puts job back to pending_exam with do_time delay seconds ahead. */
CV_API void rj__retry_job(rj_job *job, int fail_action, int fail_code, int delay);
/* Gives a dependent parent (state 60) its final state once all its
 * subordinates are finished; the key housekeeping of a backup job. */
CV_API void rj__update_parent_state(rj_job *job);
/* The next sibling that waits for job (ids one apart in the last number),
 * or null. */
CV_API rj_job *rj__next_job_if_sib(rj_job *job);
/* Result flags of rj__lcl_cancel_job. */
#define RJ_CANCEL_REQUESTED 0x1
#define RJ_CANCEL_FINISHED 0x2
/* Cancels job and its subordinates in the scheduler; *result gets the
 * flags above. Returns 1 (0 never at present: no subordinate can fail). */
CV_API int rj__lcl_cancel_job(rj_job *job, int *result, int *err);
/* Creates <temp>/kdtar_<pid>/cancel; when it cannot be made, ends the
 * process (signal 15, exit code 13) and returns 0 with the creation's
 * system error (or the kill's). Errors: cvcf__local_tmp_dir's, system
 * errors, pr__kill's. */
CV_API int rj__cancel_job(int pid, int *err);

/* ---- State directory scans ---- */

/* Job filter bits. */
#define RJ_FILTER_ACTIVE 0x01     /* states 40-59 */
#define RJ_FILTER_DEPENDENT 0x02  /* states 60-79 */
#define RJ_FILTER_PENDING 0x04    /* states below 40 */
#define RJ_FILTER_FINISHED 0x08   /* states 80 and above */
#define RJ_FILTER_SUPERSEDED 0x10 /* state 93 as well (with 0x08) */
#define RJ_FILTER_SCHED_TIME 0x20 /* the time bounds apply to sched_time only */
#define RJ_FILTER_USER 0x40       /* only the filter user's jobs */
#define RJ_FILTER_TOP 0x80        /* the top-level job for each subordinate */
#define RJ_FILTER_DSNAME_BUF 256
#define RJ_FILTER_JOBID_BUF 176

/* A job listing's selection (the job listing request carries the same). */
typedef struct rj_job_filter {
    uint16_t flags;
    uint8_t sub_level; /* above 1: add the subordinates that exist only as files */
    int32_t from_time, to_time; /* 0: no bound */
    uu_uuid user;
    uu_uuid host; /* nil: any */
    char dataset[RJ_FILTER_DSNAME_BUF];
    char job_id[RJ_FILTER_JOBID_BUF];
} rj_job_filter;

/* Reads every cached job's state file into the tree (on no queue) and
 * notes every id of the directory in the user sequence records. A file
 * without id is skipped; a job already in the tree is dropped. Errors:
 * cvcf__build_name's, fs__enumdir's, rj__read_bs's. */
CV_API int rj__load_cache(int *err);
/* The sorted external ids of the jobs filter selects into a new *list (free
 * with tx__free_text_list): those in memory, and with 0x08, 0x10, 0x80 or
 * a subordinate level the "-nc" files. Errors: the directory's,
 * tx__add_to_text_list's. */
CV_API int rj__lcl_enum_xjobs(const rj_job_filter *filter, tx_text_list **list, int *err);
/* Removes the "-nc" files last changed longer than amount units (ti_unit)
 * ago; verbose prints each at output level 0. Errors: the directory's. */
CV_API int rj__prune(int amount, int unit, int verbose, int *err);
/* Finds job id among the top-level jobs and their children, else (with
 * read) in its "-nc" file: *from_file 1 then, and the caller frees the job.
 * Errors: RJ_ERR_NOT_JOBID (an id that does not decode), RJ_ERR_JOB_NOT_FOUND. */
CV_API int rj__find_job_by_id(const char *id, int read, rj_job **job, int *from_file, int *err);

/* ---- Job requests to the scheduler (module 185, client side) ----
 * Each routine uses the request and reply buffers of a buffered connection
 * to kdscheduled; a connection carries one request at a time. */
struct cvd_bhandle;

#define RJ_MODULE 185
#define RJ__INQ_JOB_REQ_MT 1
#define RJ__INQ_JOB_RES_MT 2
#define RJ__ENUM_XJOBS_REQ_MT 3
#define RJ__ENUM_XJOBS_RES_MT 4
#define RJ__BULK_REQ_MT 5
#define RJ__BULK_RES_MT 6
#define RJ__SEND_JOB_REQ_MT 7
#define RJ__SEND_JOB_RES_MT 8
#define RJ__MANAGE_JOB_REQ_MT 9
#define RJ__QUEUE_HELD_REQ_MT 10
#define RJ__QUEUE_HELD_RES_MT 11
/* Total lengths (header included) of the fixed requests. */
#define RJ_ENUM_REQ_LEN 492
#define RJ_BULK_REQ_LEN 24
#define RJ_MANAGE_REQ_LEN 240
#define RJ_SEND_CHUNK_MAX 2120
/* The most an inquiry accepts as a job's wire form. */
#define RJ_BULK_MAX (64 * 1024 * 1024)
/* Submission flags. */
#define RJ_SEND_REPLACE 0x1 /* update the job with this id: type data, new log lines */
#define RJ_SEND_HOLD 0x2    /* held on this connection until rj__queue_held */
/* Management sub-operations. */
#define RJ_MJ_FREE_RESV 1
#define RJ_MJ_FINISHED 2
#define RJ_MJ_KILLED 3
#define RJ_MJ_MOUNT_FAILED 4
#define RJ_MJ_POSTPONE 5
#define RJ_MJ_REMOVE 6
#define RJ_MJ_CANCEL 7
#define RJ_MJ_RESERVATION 8
#define RJ_MJ_RESTART_CXT 9
#define RJ_MJ_ENCRYPTION 10
#define RJ_MJ_PROGRESS 11
#define RJ_MJ_USER_INPUT 12

/* Fetches one job into a new *job (the caller frees it). Errors:
 * RJ_ERR_NOT_JOBID (an id too long to send), transport errors, the
 * scheduler's status, CVD_ERR_WRONG_MESSAGE, RJ_ERR_BULK_SYNC (a total
 * above RJ_BULK_MAX, a next offset out of step, bytes missing at the last
 * chunk, a chunk longer than its message), RJ_ERR_NO_MEMORY, rj__ntoh_job's. */
CV_API int rj__inq_job(struct cvd_bhandle *handle, const char *id, rj_job **job, int *err);
/* The external ids the filter selects at the scheduler into a new *list.
 * Errors: transport errors, the scheduler's status, CVD_ERR_WRONG_MESSAGE,
 * cvd__read_tlist's. */
CV_API int rj__enum_xjobs(struct cvd_bhandle *handle, const rj_job_filter *filter,
                          tx_text_list **list, int *err);
/* Submits job in chunks of at most RJ_SEND_CHUNK_MAX bytes with flags
 * (RJ_SEND_*); without RJ_SEND_REPLACE the job takes the id of the last
 * reply. extra (may be null) gets the value that comes with a refusal.
 * Errors: rj__hton_job's, transport errors, the scheduler's status,
 * CVD_ERR_WRONG_MESSAGE, RJ_ERR_NO_MEMORY. */
CV_API int rj__send_job(struct cvd_bhandle *handle, rj_job *job, int flags, int *extra, int *err);
/* One management request (RJ_MJ_*) on handle, or on a connection of its own
 * to kdscheduled on the administrative host when handle is null. p1-p4
 * point to int values as the operation reads them, except: op 4 p4 and op 8
 * p3 a uu_uuid, op 9 p1 a uu_uuid, op 11 p1 the kilobytes and p2 the files
 * as uint64_t (p3 and p4 unused). R (op 2 p4, op 5 p2) travels as its low
 * byte. Errors: RJ_ERR_NOT_JOBID (an id too long), the connect's and the
 * transport's, the scheduler's status, CVD_ERR_WRONG_MESSAGE, the closing's
 * (only after a request that succeeded). */
CV_API int rj__manage_job(struct cvd_bhandle *handle, const char *id, int op, const void *p1,
                          const void *p2, const void *p3, const void *p4, int *err);
/* Releases the jobs held on this connection; *list gets their ids. Errors:
 * as rj__enum_xjobs. */
CV_API int rj__queue_held(struct cvd_bhandle *handle, tx_text_list **list, int *err);
/* Frees this thread's bulk receive buffer. */
CV_API void rj__free_bulk(void);

CV_END_DECLS

#endif
