/* kdmediamgr: the media manager job program the service daemon starts for
 * scan-control jobs ("-a scan": vaulting and duplication scans that create
 * and submit jobs) and media movement jobs ("-a move -l <location>": the
 * volumes of the job taken out of their location and recorded at their
 * destination). Its answer is the exit status (MMGR_STATUS_* or the error
 * code of the failed step). The operations have C linkage and the program
 * exports them; tests link the same objects. */
#ifndef KD_PROGRAMS_UTILITIES_KDMEDIAMGR_KDMEDIAMGR_H
#define KD_PROGRAMS_UTILITIES_KDMEDIAMGR_KDMEDIAMGR_H

#include <stdint.h>

#include "core/catalog/catalog_database.h"
#include "core/common/export.h"
#include "core/jobs/job_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Exit statuses; any other status is the low byte of the error code of the
 * failed step (the transcript names the whole code). */
#define MMGR_STATUS_OK 0
#define MMGR_STATUS_USAGE 65
#define MMGR_STATUS_OBJECTS 66
#define MMGR_STATUS_BGIO 67
#define MMGR_STATUS_JOB_FILE 68
/* A failed step whose error code's low byte would read as success or as
 * one of the statuses above. */
#define MMGR_STATUS_FAILED 70

/* Actions. */
#define MMGR_ACTION_NONE 0
#define MMGR_ACTION_SCAN 1
#define MMGR_ACTION_MOVE 2

/* Operator answers (mmgr__prompt, mmgr__match_keyword). */
#define MMGR_CMD_NONE 0 /* no answer: the scheduler or the input failed */
#define MMGR_CMD_GO 1
#define MMGR_CMD_QUIT 2
#define MMGR_CMD_GOALL 3
#define MMGR_CMD_SKIP 4
#define MMGR_CMD_GOFORCE 5
#define MMGR_CMD_AGAIN 6 /* an empty line: ask again */

/* Prompt modes. */
#define MMGR_PROMPT_PROCEED 0 /* go, quit */
#define MMGR_PROMPT_MANUAL 1  /* go, goall, quit */
#define MMGR_PROMPT_REMOVED 2 /* go, goforce, skip */

/* What a wait is for (mmgr__wait_retry). */
#define MMGR_WAIT_EXTRACT 3
#define MMGR_WAIT_EXPORT 21

/* How a volume is named to the library. */
#define MMGR_NAME_VID 6
#define MMGR_NAME_TAG 7

/* Results of mmgr__move_volume. */
#define MMGR_MOVED 1
#define MMGR_MOVE_FAILED 0
#define MMGR_MOVE_ABORT (-1)

/* Failed reads of the operator input before a prompt gives up. */
#define MMGR_PROMPT_READS 34
/* Longest operator answer read. */
#define MMGR_ANSWER_MAX 128

/* One run: what the command line asked and what start-up fetched. */
typedef struct mmgr_run {
    int action;            /* MMGR_ACTION_* */
    char *job_id;          /* null: no job */
    rj_job *job;           /* read from the job bin file */
    uu_list *restrict_;    /* -l locations, then the scan's (CAP, location) pairs or locations */
    qdb_oid_list *volumes; /* -v oids, then the job's */
    int debug;             /* -d */
    int header;            /* set by -h and by -a */
    int memory;            /* -M */
    /* Vaulting policy. */
    int32_t min_writable;
    int auto_run;
    int32_t retry_delay; /* seconds */
    int32_t retry_time;  /* seconds */
    /* Duplication policy. */
    int over_network;
    int32_t dup_priority;
    /* Operator state of a move. */
    int32_t deadline; /* local time the current wait ends; 0 none */
    int goall;
} mmgr_run;

/* A keyword table row of the operator prompt. */
typedef struct mmgr_keyword {
    const char *name;
    int code; /* MMGR_CMD_* */
    int min;  /* shortest accepted abbreviation */
} mmgr_keyword;

/* One move action's state (mmgr__move_action). */
typedef struct mmgr_move {
    mmgr_run *run;
    qdb_rhandle *db;
    qlo_location *location;
    qlo_location *dest;
    qde_device *device; /* the location's library or drive, or null */
    qde_device *cap;    /* the job's CAP, or null */
    int library;        /* the library-manager handle, -1 none */
    int eject;          /* QDE_EJECT_* in force */
    int zantu;
    uint32_t batch_size; /* ZANTU port capacity */
    tx_text_list *batch; /* names to export to the ZANTU port */
    qdb_oid_list *batch_oids;
    tx_text_list *exported; /* names exported through import/export elements */
    qdb_oid_list *exported_oids;
    qdb_oid_list *moved;
    uu_list *reserved; /* volume uuids reserved */
    char cap_name[128];
} mmgr_move;

CV_BEGIN_DECLS

/* The whole program: returns the exit status. */
CV_API int mmgr__main(int argc, char **argv);
/* The exit status of a run that ended with status (an MMGR_STATUS_* or an
 * error code): an error code becomes its low byte, or MMGR_STATUS_FAILED
 * when that byte is 0 or one of 65 to 68. */
CV_API int mmgr__exit_status(int status);
/* Parses the command line into run. Returns -1 to go on, else the exit
 * status (usage on the standard error). */
CV_API int mmgr__parse(int argc, char **argv, mmgr_run *run);
/* Frees what run holds and clears it. */
CV_API void mmgr__free_run(mmgr_run *run);
/* The seconds an environment variable asks to sleep: 0 unless it is a
 * decimal number above 0. */
CV_API unsigned mmgr__env_seconds(const char *name);
/* Appends a line to kdmediamgr.log in dir (never through a link, mode
 * 0600). Returns 1, or 0 when it cannot be written. */
CV_API int mmgr__log_line(const char *dir, const char *line);

/* The vaulting scan over run's restriction list of (CAP, location) pairs:
 * media movement jobs made and submitted. Returns 1, or 0 with *err when a
 * set-up step failed. */
CV_API int mmgr__vaulting_scan(mmgr_run *run, int *err);
/* The duplication scan over run's locations; named: the job named them
 * (a storage location among them is reported). Returns 1, or 0 with *err. */
CV_API int mmgr__duplication_scan(mmgr_run *run, int named, int *err);

/* The command code of word in the table of mode (MMGR_PROMPT_*): an exact
 * name wins, else the first row whose name word abbreviates with at least
 * its minimum length; an empty word is MMGR_CMD_AGAIN. Errors:
 * LM_ERR_BAD_COMMAND (no row matches, or an unknown mode). */
CV_API int mmgr__match_keyword(const char *word, int mode, int *code, int *err);
/* Asks the operator in mode with the job waiting for user input at the
 * scheduler meanwhile; returns MMGR_CMD_GO, QUIT, GOALL, SKIP, GOFORCE or
 * MMGR_CMD_NONE (the scheduler cannot be reached, the input failed
 * MMGR_PROMPT_READS times, an unknown mode). */
CV_API int mmgr__prompt(mmgr_run *run, int mode);
/* Mails text to the location's recipients (user uuids replaced by their
 * addresses). Returns 1 (also without any address), or 0 with *err. */
CV_API int mmgr__mail_users(mmgr_run *run, const qlo_location *location, const char *text,
                            int *err);
/* One wait for the port or the operator (kind MMGR_WAIT_*; cap: the ZANTU
 * port's name or null): before the deadline the retry delay is slept; at
 * it the recipients are mailed and the operator asked. Returns 1 to try
 * again, 0 with *err (LM_ERR_QUIT for quit or no answer, a mail error). */
CV_API int mmgr__wait_retry(mmgr_run *run, const qlo_location *location, const char *cap, int kind,
                            int *err);
/* Whether the volume name (kind MMGR_NAME_*) is still in the library of
 * handle index, after an inventory. Returns 1 with *present, or 0 with
 * *err. */
CV_API int mmgr__still_in_library(int index, const char *name, int kind, int *present, int *err);
/* Records volume oid moved to dest in the catalog. Returns 1, or 0 with
 * *err after the message. */
CV_API int mmgr__record_moved(qdb_rhandle *db, int32_t oid, const uu_uuid *dest, int *err);
/* Records the volume (its QDB_VOLUME_LEN-byte record, host order, updated
 * in place) in transit to dest. Returns 1, or 0 with *err. */
CV_API int mmgr__mark_in_transit(qdb_rhandle *db, unsigned char *record, const uu_uuid *dest,
                                 int *err);
/* Chooses the ZANTU port and its capacity as the batch size. */
CV_API int mmgr__choose_cap(mmgr_move *move, int *err);
/* Exports one volume through the import/export elements. */
CV_API int mmgr__nonzan_export(mmgr_move *move, const char *name, int kind, int *err);
/* Exports the ZANTU batch to the port. */
CV_API int mmgr__zan_export(mmgr_move *move, int *err);
/* Takes one volume (its record) out of an active location: MMGR_MOVED,
 * MMGR_MOVE_FAILED or MMGR_MOVE_ABORT. */
CV_API int mmgr__move_volume(mmgr_move *move, const unsigned char *record, int *err);
/* The move action of run's job. Returns 1, or 0 with *err. */
CV_API int mmgr__move_action(mmgr_run *run, int *err);

CV_END_DECLS

#endif
