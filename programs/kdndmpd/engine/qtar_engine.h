/* The archive engine's frame in the data service of kdndmpd: the option
 * environment a controlling kdtar sends (KD_* names), the engine's
 * settings, the archive block buffer over the service block exchange, the
 * database buffer by which a data source writes an entry straight into the
 * block, the tagged allocators, and the exit path back into the data
 * service.
 *
 * One engine per data service process, on its main thread: the settings
 * and buffers are process-wide. Results follow the engine's convention: 1
 * (true) success, 0 failure, with *err where there is one. */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_ENGINE_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "ndmp/client/np.h"
#include "platform/errors/errors.h"
#include "programs/archive/format/archive.h"
#include "programs/archive/common/qtar_common.h"

/* Error codes of the database buffer (the backup engine's table). */
#define QTAR_ENGINE_ERRORS(X)                                                                      \
    X(QTAR_ERR_DB_BAD_COUNT, 0x2000AB01, "bad byte count (int err)")                               \
    X(QTAR_ERR_DB_ASSIGNED, 0x2000AB02, "database buffer already assigned (int err)")              \
    X(QTAR_ERR_DB_NOT_ASSIGNED, 0x2000AB03, "database buffer not assigned (int err)")              \
    X(QTAR_ERR_DB_BAD_NAME, 0x2000AB04, "bad pathname length (int err)")                        \
    X(QTAR_ERR_ENGINE_LEFT, 0x2000AB05, "the archive engine has left its operation")
enum { QTAR_ENGINE_ERRORS(ER_CODE_CONSTANT) };

/* The option scan's error for a value error of an earlier entry. */
#define QTAR_OPTION_VALUE_ERROR 1

/* Exit statuses of the engine. */
#define QTAR_EXIT_CLI 1
#define QTAR_EXIT_SYSTEM 9
#define QTAR_EXIT_PROGRAM 11
#define QTAR_EXIT_NO_MEMORY 14
#define QTAR_EXIT_INDEX 34
#define QTAR_EXIT_CORRUPT 52
#define QTAR_EXIT_INTERNAL 93
#define QTAR_EXIT_ALL_FAILED 94

/* Name types. */
#define QTAR_NAMETYPE_NONE 0
#define QTAR_NAMETYPE_UNIX 1
#define QTAR_NAMETYPE_DOMAIN 2
#define QTAR_NAMETYPE_NT 3

/* Largest section by default: 2 GiB less one record. */
#define QTAR_MAX_SECT_DEFAULT 2147483136
/* Longest prefix or replacement of KD_REPLACE. */
#define QTAR_REPLACE_MAX 1023
/* Longest name of a database buffer entry. */
#define QTAR_DB_NAME_MAX 99
/* Longest client or device name kept. */
#define QTAR_ENGINE_NAME_MAX 256
/* Largest encryption key record the engine keeps. */
#define QTAR_ENGINE_KEY_MAX 512

/* One KD_REPLACE: prefix and replacement cut out of the value's own copy
 * (text), the list kept in option order. */
typedef struct qtar_replacement {
    struct qtar_replacement *next;
    char *prefix;
    char *replacement; /* null when none */
    int prefix_length;
    int replacement_length;
    char text[1];
} qtar_replacement;

/* The engine's settings: set by qtar__env_options once per request, read
 * by every part of the engine and by the data sources. */
typedef struct qtar_engine_settings {
    int debug;   /* KD_DEBUG entries */
    int verbose; /* KD_VERBOSE, KD_LIST */
    unsigned char create, extract, list, bdf, index;
    int level;
    unsigned char level_given; /* a level, not a date */
    unsigned char level_o;     /* KD_LEVEL "o" */
    int32_t comparison_time;   /* seconds since 1970; 0 none */
    int max_section;
    int position_quantum;
    unsigned char position_quantum_on;
    uint32_t bytes_since_position;
    int name_type; /* QTAR_NAMETYPE_* */
    qtar_replacement *replacements;
    char client[QTAR_ENGINE_NAME_MAX];
    char device[QTAR_ENGINE_NAME_MAX];
    char *job; /* "CVqtar/jobid" */
    char *shm_id;
    unsigned char strip_wildcard_stem; /* on unless KD_SOWI_N */
    unsigned char nice_given;
    int nice;
    int blocking_factor; /* KD_BLOCKING_FACTOR: QMT path */
    int display_depth;
    int cvd_db_flags;
    int dv_major, dv_minor;
    /* Flag options. */
    unsigned char no_ext_attr, dump_dir_only, follow_links, ignore_zero_recs, keep_existing_files,
        local_filesys, use_current_dtm, old_arch, extract_once, gen_sparse, honor_in_use_lock,
        volume_label, skip_cdfs, chk_mnttab, cleara, cross_mountpoints, high_latency,
        skip_locked_files, honor_marker_files, no_mod_chk, no_chase_links, no_index_filter,
        no_rmdir_chk, stat, pre20, read_rdf, update_dtu, allow_diff_special_dev,
        incr_restore;
    /* Backup encryption, filled by the KDN encryption key request: the key
     * record and the intermediate buffer the enciphered block goes
     * through. */
    unsigned char encrypt;
    unsigned char key[QTAR_ENGINE_KEY_MAX];
    int key_length;
    unsigned char *intermediate;
    /* The session time value: the create time of pseudo entries and
     * database buffer entries. */
    int32_t session_time;
    /* The process's real user and group, recorded when the options are
     * taken (owner records of the index, restored owners). */
    qtar_identity identity;
} qtar_engine_settings;

QTAR_BEGIN_DECLS

/* ---- Options ---- */

/* The process's settings. */
QTAR_API qtar_engine_settings *qtar__engine_settings(void);
/* Applies the request's environment list (in order received). Returns
 * 1 when *err is 0. *err: NP_ERR_UNKNOWN_ENV for a name not in the table
 * (the scan stops; a name ending in "_N" stops it without an error), or
 * QTAR_OPTION_VALUE_ERROR when a value error of an earlier entry stopped
 * the scan. */
QTAR_API int qtar__env_options(const np_env *list, int *err);
/* The number of names of the option table (73) and the i-th name. */
QTAR_API int qtar__option_count(void);
QTAR_API const char *qtar__option_name(int i);

/* ---- Block buffer (records of QTAR_RECORD bytes) ----
 * The blocking factor and the direction are the data service record's
 * (records_per_block, restore_mode), set before the engine starts. The
 * entry codec's record buffer (qtar__next_record, qtar__use_records,
 * qtar__block_end, qtar__clear_block_rest) is this block. */

/* Takes the exchange's current buffer as the block: a backup holds a whole
 * empty block, a restore none (its first record fetches the first block).
 * 0 when the exchange has no buffer. */
QTAR_API int qtar__get_block_buffer(int flag);
/* Hands the block on and takes the next; size must be one block. */
QTAR_API int qtar__next_block(int size);
/* A caller's area (one block) becomes the block and is exchanged. */
QTAR_API int qtar__set_block_buffer(unsigned char *area, int size);
/* The current record, fetching the next block when the block is used up;
 * null when none comes. */
QTAR_API char *qtar__current_record(void);
QTAR_API int qtar__records_used(void);
QTAR_API int qtar__records_left(void);
QTAR_API void qtar__rewind_block(void);
/* The bytes of the current block (records used so far and the rest). */
QTAR_API unsigned char *qtar__block_start(void);

/* ---- Database buffer ---- */

/* Opens an entry named name (1 to 99 characters) in the block: *buffer
 * gets where its data goes, *granted the bytes it may take (the smaller
 * of count and the rest of the block). Errors QTAR_ERR_DB_BAD_COUNT,
 * QTAR_ERR_DB_BAD_NAME, QTAR_ERR_DB_ASSIGNED. */
QTAR_API int qtar__db_buffer_get(const char *name, int count, char **buffer, int *granted,
                                 int *err);
/* Lowers the granted count to n (0..granted). Errors QTAR_ERR_DB_BAD_COUNT,
 * QTAR_ERR_DB_NOT_ASSIGNED. */
QTAR_API int qtar__db_buffer_set_count(int n, int *err);
/* Renames the open entry. Errors QTAR_ERR_DB_BAD_NAME, QTAR_ERR_DB_NOT_ASSIGNED. */
QTAR_API int qtar__db_buffer_set_name(const char *name, int *err);
/* Writes the granted count as the entry's size and uses its records.
 * Error QTAR_ERR_DB_NOT_ASSIGNED. */
QTAR_API int qtar__db_buffer_release(int *err);

/* ---- Allocation ---- */

/* Allocations that end the engine with status 14 when memory runs out
 * (null returned: the caller returns). */
QTAR_API void *qtar__malloc(size_t size, const char *tag);
QTAR_API void *qtar__realloc(void *block, size_t size, const char *tag);
QTAR_API char *qtar__strdup(const char *text, const char *tag);
QTAR_API void qtar__free(void *block, const char *tag);

/* ---- Exit and time ---- */

/* Leaves the engine with status (0 becomes 93): closes what descriptors 0
 * to 2 led to (they are left on the null device) and records the status
 * with the data service (ndmpdDataEngineExit), then returns: the caller
 * returns its failure, and so on up to the data service, which halts with
 * the status. From then on the block buffer gives and takes no block and
 * nothing the engine says reaches the session; a second exit keeps the
 * first status. With no operation running the process ends with the
 * status. */
QTAR_API void cvexit(int status);
/* The status the engine left the running operation with (cvexit); 0
 * while it runs on. */
QTAR_API int qtar__exit_status(void);
/* Prints the message at error level and to the system log and leaves
 * through cvexit with status; returns 0 (once the engine has left: says
 * nothing, returns 0). */
QTAR_API int qtar__fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The memory manager's report routine while cvexit checks memory. */
QTAR_API void qtar__exit_mm_report(const char *text);
/* Records now as the session start time (and the session time value). */
QTAR_API void qtar__mark_start_time(void);
QTAR_API int32_t qtar__start_time(void);

QTAR_END_DECLS

#endif
