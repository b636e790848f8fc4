/* Database backup storage selectors (roc__, object type 11): which media
 * family, device restrictions, encryption setting and resource wait a
 * database backup gets, chosen by its content kind, database name and id,
 * client host and copy number. The module registers the type with the
 * object store, fully (local setup, with an object cache) or with the wire
 * callbacks only (remote setup), and finds the selector that fits a backup
 * best. */
#ifndef KD_CORE_STORAGE_SELECTOR_OBJECTS_H
#define KD_CORE_STORAGE_SELECTOR_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by roc__init. */
#define ROC_VERSION 10000

/* The module's error codes (module 160, "roc"). ROC_ERR_BAD_FLAG_TOKEN and
 * ROC_ERR_NOT_FOUND are for the tools that change selectors. */
#define ROC_ERRORS(X)                                                                              \
    X(ROC_ERR_INVALID_NAME, 0x2000a001, "invalid name")                                            \
    X(ROC_ERR_BAD_FLAG_TOKEN, 0x2000a002, "invalid flag token")                                    \
    X(ROC_ERR_NO_MEMORY, 0x2000a003, "out of memory")                                              \
    X(ROC_ERR_NOT_FOUND, 0x2000a004, "device or attachment not found")                             \
    X(ROC_ERR_BAD_SELECTION, 0x2000a005, "bad selection expression")
enum { ROC_ERRORS(ER_CODE_CONSTANT) };

/* The version of the packed selector fields and their fixed part. */
#define ROC_FORMAT_VERSION 1
#define ROC_PACKED_FIXED 44

/* Selector flags. */
#define ROC_FLAG_ANY_DBNAME 0x01
#define ROC_FLAG_ANY_DBID 0x02
#define ROC_FLAG_ANY_HOST 0x04

/* Backup contents. */
#define ROC_CONTENT_ARCHIVELOG 0x01
#define ROC_CONTENT_FULL 0x02
#define ROC_CONTENT_INCREMENTAL 0x04
#define ROC_CONTENT_AUTOBACKUP 0x08

/* Score bits of a matching selector: what it names of the backup. */
#define ROC_SCORE_COPY 0x01
#define ROC_SCORE_CONTENT 0x02
#define ROC_SCORE_HOST 0x04
#define ROC_SCORE_DBNAME 0x08
#define ROC_SCORE_DBID 0x10

/* roc__find_match modes. */
#define ROC_MATCH_SORTED 0x01 /* with ROC_MATCH_ALL: by score, then name */
#define ROC_MATCH_ALL 0x02    /* every matching selector with its score */

/* Longest media family name, and the longest database name and id a
 * selection may give. */
#define ROC_FAMILY_MAX 24
#define ROC_DBNAME_MAX 64
#define ROC_DBID_MAX 32

/* The tag of a match list. */
#define ROC_MATCH_LIST_TAG "DVroc/object list"

/* A storage selector object. */
typedef struct roc_selector {
    qob_object header;
    uint8_t flags;                   /* ROC_FLAG_* */
    uint8_t contents;                /* ROC_CONTENT_* it applies to */
    uint8_t copy_number;             /* 0: any copy */
    uint8_t kdnenc;                  /* the encryption setting handed to its backups */
    tx_text_list *db_names;          /* or null; no two equal */
    tx_text_list *db_ids;            /* or null; no two equal */
    uu_list *hosts;                  /* client hosts (type 7), or null; no uuid twice */
    uu_list *restrictions;           /* pairs: media server host, device (either may be nil) */
    char family[ROC_FAMILY_MAX + 1]; /* media family name; empty when none */
    uint32_t wait_unit;              /* resource wait: CVU_UNIT_* and count */
    uint32_t wait_count;
} roc_selector;

/* One matching selector with its score (ROC_SCORE_* bits). */
typedef struct roc_match {
    uint32_t score;
    roc_selector *selector;
} roc_match;

/* The result of roc__find_match (tag ROC_MATCH_LIST_TAG). */
typedef struct roc_match_list {
    uint32_t count;
    roc_match entries[];
} roc_match_list;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, error, object
 * store, repository and utilities modules and registers ROC_ERRORS ("roc",
 * "KD configuration object manager"). Returns ROC_VERSION. */
CV_API int roc__init(void);
/* Ends one roc__init; the last tears down a setup still in force. */
CV_API void roc__term(void);

/* Registers the selector type with its cache and every callback
 * (counted). Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in
 * force), QOB_ERR_NO_MEMORY, QOB_ERR_NOT_REGISTERED (before roc__init). */
CV_API int roc__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. More teardowns than setups do nothing. Returns 1. */
CV_API int roc__local_teardown(int *err);
/* Registers the selector type with the wire callbacks only (counted). */
CV_API int roc__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int roc__rpc_teardown(int *err);

/* The selectors that match a database backup described by selection:
 * pairs of a keyword (any case) and a value,
 *   content archivelog|full|incremental|autobackup  (pairs accumulate)
 *   copynumber N, dbname NAME (up to 64), dbid ID (up to 32),
 *   host NAME (a host object), hostuuid UUID.
 * mode ROC_MATCH_ALL: every matching selector with its score, in
 * enumeration order or, with ROC_MATCH_SORTED, by score (highest first)
 * and then name (byte order); without it: a list of one entry holding the
 * best selector (the first of the highest score; its score not filled in).
 * No match: success with *list null. The caller frees each selector with
 * qob__free and the list with mm__free (ROC_MATCH_LIST_TAG). Errors:
 * ROC_ERR_BAD_SELECTION, ROC_ERR_NO_MEMORY, the fetch errors of the object
 * store, the uuid module's. */
CV_API int roc__find_match(const char *selection, int mode, roc_match_list **list, int *err);

CV_END_DECLS

#endif
