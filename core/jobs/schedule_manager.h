/* The schedule manager (qsk__): schedule objects (object type 16), which
 * say when the scheduler makes jobs and what they do, their trigger items
 * with the day test the scheduler's scan runs for every day it looks ahead,
 * and the backup and duplication windows kept in the scheduler's policy
 * class. Formats are in core/jobs/README.md. State is per thread; call
 * qsk__init first. */
#ifndef KD_CORE_JOBS_SCHEDULE_MANAGER_H
#define KD_CORE_JOBS_SCHEDULE_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qsk__init. */
#define QSK_VERSION 10000

/* The module's error codes (module 147, "qsk", "KD schedule mgr"). */
#define QSK_ERRORS(X)                                                                              \
    X(QSK_ERR_BAD_DFT_OPTION, 0x20009301, "bad dft option (internal error)")                       \
    X(QSK_ERR_NO_MEMORY, 0x20009302, "out of memory")                                              \
    X(QSK_ERR_INVALID, 0x20009303, "schedule is invalid")                                          \
    X(QSK_ERR_NO_DATASET, 0x20009304, "dataset name missing")                                      \
    X(QSK_ERR_UNKNOWN_KEYWORD, 0x20009305, "unknown keyword in schedule")                          \
    X(QSK_ERR_TOO_MANY_TOKENS, 0x20009306, "too many tokens on schedule line")                     \
    X(QSK_ERR_CONFLICT, 0x20009307, "conflicting info appears on schedule line")                   \
    X(QSK_ERR_TOO_FEW_TOKENS, 0x20009308, "too few tokens on schedule line")                       \
    X(QSK_ERR_BAD_LEVEL, 0x20009309, "bad backup level specifier")                                 \
    X(QSK_ERR_BAD_TIMES, 0x2000930A, "bad times-per-day specifier")                                \
    X(QSK_ERR_BAD_AT, 0x2000930B, "bad at-time specifier")                                         \
    X(QSK_ERR_BAD_DAY_NUMBER, 0x2000930C, "bad day number specifier")                              \
    X(QSK_ERR_MONTH_RANGE, 0x2000930D, "month specifier is out of range")                          \
    X(QSK_ERR_BAD_DAY_TYPE, 0x2000930E, "bad day type supplied")                                   \
    X(QSK_ERR_MISSING_DATASETS, 0x2000930F, "one or more datasets don't exist")                    \
    X(QSK_ERR_REDUNDANT_FAMILY, 0x20009310, "redundant media family specification")                \
    X(QSK_ERR_NO_RESTRICT_NAME, 0x20009311, "device/media server name missing on restrict")        \
    X(QSK_ERR_BAD_PRIORITY, 0x20009312, "invalid backup priority (must be integer value > 0)")     \
    X(QSK_ERR_DAY_NAME_MISSING, 0x20009313, "day name missing where one is required")              \
    X(QSK_ERR_BAD_DAY, 0x20009314, "bad day specifier")                                            \
    X(QSK_ERR_WINDOW_CONFLICT, 0x20009315, "conflicting backup window specifications")             \
    X(QSK_ERR_WINDOW_NOT_FOUND, 0x20009316, "backup window entry not found")                       \
    X(QSK_ERR_TOKEN_TOO_LONG, 0x20009317, "token too long")                                        \
    X(QSK_ERR_NO_TYPE, 0x20009318, "schedule type missing")                                        \
    X(QSK_ERR_BAD_TYPE, 0x20009319, "invalid schedule type")                                       \
    X(QSK_ERR_BAD_TYPE_OPTIONS, 0x2000931A, "invalid options for specified schedule type")         \
    X(QSK_ERR_NO_LOCATION, 0x2000931B, "location name missing")                                    \
    X(QSK_ERR_INVALID_NAME, 0x2000931C, "invalid name")                                            \
    X(QSK_ERR_BAD_SELECTION_KEY, 0x2000931D, "unknown selection key")
enum { QSK_ERRORS(ER_CODE_CONSTANT) };

/* Day kinds of a trigger item and a window entry. */
#define QSK_DAY_NONE 0
#define QSK_DAY_WEEKDAYS 1
#define QSK_DAY_OF_MONTH 2
#define QSK_DAY_OF_QUARTER 3
#define QSK_DAY_OF_YEAR 4
#define QSK_DAY_QUARTER_DATE 5 /* month 1-3 and day of each quarter */
#define QSK_DAY_YEAR_DATE 6    /* month and day of each year */
#define QSK_DAY_DATE 7         /* one date */

/* Ordinals; before/after. */
#define QSK_ORDINAL_LAST 6
#define QSK_BEFORE 1
#define QSK_AFTER 2

/* Time modes. */
#define QSK_TIME_TIMES 1 /* runs per day */
#define QSK_TIME_AT 2    /* a time of day */

/* qsk__parse_item: the parts allowed. */
#define QSK_PARSE_LEVEL 0x01
#define QSK_PARSE_FAMILY 0x02
#define QSK_PARSE_VALID 0x04
#define QSK_PARSE_TIME 0x08
#define QSK_PARSE_ALL 0xFF

/* qsk__encode_item: the parts written. */
#define QSK_ENCODE_KEYWORDS 0x01
#define QSK_ENCODE_LEVEL 0x02
#define QSK_ENCODE_FAMILY 0x04
#define QSK_ENCODE_VALID 0x08
#define QSK_ENCODE_DAYS 0x10
#define QSK_ENCODE_TIME 0x20
#define QSK_ENCODE_ALL 0xFFFF

/* Longest item text qsk__encode_item writes, terminator included. */
#define QSK_ITEM_TEXT_MAX 512
/* Longest word of an item. */
#define QSK_TOKEN_MAX 1500

/* Schedule types. */
#define QSK_TYPE_BACKUP 0
#define QSK_TYPE_DUPLICATION 1
#define QSK_TYPE_VAULTING 2

/* Schedule flags. */
#define QSK_FLAG_SKIP 0x1 /* the schedule scan passes the schedule over */

/* The version of the packed schedule and its fixed parts. */
#define QSK_FORMAT_VERSION 1
#define QSK_PACKED_FIXED 36
#define QSK_PACKED_ITEM_FIXED 35

/* A trigger item (tag "CVqsk/schedule item"; its family "CVqsk/media
 * family"). */
typedef struct qsk_item {
    struct qsk_item *next;
    int32_t day_kind;  /* QSK_DAY_* */
    int16_t value;     /* weekday mask (Sunday 0x40 ... Saturday 0x01), N, or the year */
    int16_t month;
    int16_t day;
    int16_t fourth;    /* always 0 */
    uint8_t except;
    uint8_t ordinal;   /* 1-5, QSK_ORDINAL_LAST, 0 none */
    uint8_t before_after; /* QSK_BEFORE, QSK_AFTER, 0 */
    uint8_t reference; /* weekday 1 Sunday to 7 Saturday, 0 none */
    int32_t time_mode; /* QSK_TIME_* */
    int32_t time_value; /* seconds after midnight, or runs per day */
    int32_t level;     /* 0-11 */
    uint32_t valid_amount;
    uint32_t valid_unit; /* CVU duration unit; 0 none given */
    char *family;        /* or null */
} qsk_item;

/* A schedule object. */
typedef struct qsk_schedule {
    qob_object header;
    uint32_t type;  /* QSK_TYPE_* */
    uint32_t flags; /* QSK_FLAG_* */
    tx_text_list *datasets;
    qsk_item *items;
    qsk_item *items_tail;
    tx_text_list *comments;
    uu_list *restrictions; /* pairs: (host, device), or (device, location) */
    uu_list *families;
    tx_text_list *locations; /* uuid texts (duplication) */
    tx_text_list *reports;   /* report rules */
    int32_t priority;
    uint32_t encryption; /* encryption mode code */
} qsk_schedule;

/* A backup (or duplication) window entry (tag "CVqsk/backup window"). */
typedef struct qsk_bw_entry {
    struct qsk_bw_entry *next;
    int32_t day_kind; /* QSK_DAY_WEEKDAYS, QSK_DAY_YEAR_DATE, QSK_DAY_DATE */
    int16_t value;    /* weekday mask or year */
    int16_t month;
    int16_t day;
    int16_t fourth;
    cvu_num_list *ranges; /* start and end pairs; null for "none" */
} qsk_bw_entry;

/* A window list: its head's next is the first entry. */
typedef struct qsk_bw_list {
    qsk_bw_entry *next;
} qsk_bw_list;

/* A day as a window entry or item names it. */
typedef struct qsk_day {
    int16_t value; /* weekday mask or year */
    int16_t month;
    int16_t day;
    int16_t fourth;
} qsk_day;

/* Report of qsk__check_dataset_refs: data, dataset, 0, null, code, null. */
typedef void (*qsk_error_cb)(void *data, const char *name, int line, const char *text, int code,
                             const char *token);

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the platform modules and qer,
 * qob, qor, cvcf, cvd, cvu, and registers QSK_ERRORS. Returns QSK_VERSION. */
CV_API int qsk__init(void);
/* The last term ends every set-up still in force, then the modules. */
CV_API void qsk__term(void);

/* Registers the schedule type with the store (counted): locally with its
 * cache and every callback, or remotely with the wire callbacks only.
 * Errors: the store's. */
CV_API int qsk__local_setup(int *err);
CV_API int qsk__local_teardown(int *err);
CV_API int qsk__rpc_setup(int *err);
CV_API int qsk__rpc_teardown(int *err);

/* Parses one trigger item from text into a new *item (free with
 * qsk__free_item_list); flags QSK_PARSE_*. On failure bad (bad_size bytes)
 * gets the offending word. Errors: the codes of QSK_ERRORS for the item
 * grammar, the duration parser's. */
CV_API int qsk__parse_item(const char *text, int flags, qsk_item **item, char *bad, int bad_size,
                           int *err);
/* The item's text by flags (QSK_ENCODE_*) into buf (QSK_ITEM_TEXT_MAX);
 * returns buf. */
CV_API char *qsk__encode_item(const qsk_item *item, int flags, char *buf);
/* 1 when item applies on the day that starts at seconds (a local day as
 * the scheduler counts it), else 0; QSK_ERR_BAD_DAY_TYPE in *err for an
 * unknown day kind. */
CV_API int qsk__applies(const qsk_item *item, int seconds, int *err);
/* A backup level word ("full"/"f", "incr"/"i", "offsite"/"x", 0-11; case
 * ignored) into *level; 0 for anything else. */
CV_API int qsk__decode_level(const char *word, int *level);
/* "backup", "duplication", "vaulting", or "unknown(N)\n", into buf (at
 * least 24 bytes); returns buf. */
CV_API char *qsk__encode_type(int type, char *buf);
/* The type of one of those words (exact); 0 for another word. */
CV_API int qsk__decode_type(const char *word, int *type);
/* Frees a list of items with their families (null allowed). */
CV_API void qsk__free_item_list(qsk_item *items);
/* Reports each dataset of schedule that is no file of the dataset
 * directory of host (null: this host). Error: QSK_ERR_MISSING_DATASETS. */
CV_API int qsk__check_dataset_refs(const cvd_cdesc *host, const qsk_schedule *schedule,
                                   qsk_error_cb cb, void *data, int *err);

/* ---- Backup and duplication windows ---- */

/* Reads the policy into list (emptied first); a value that does not parse
 * is left out and its error kept in *first_error. Errors: the class's. */
CV_API int qsk__get_bw(qsk_bw_list *list, int *first_error, int *err);
CV_API int qsk__get_dw(qsk_bw_list *list, int *first_error, int *err);
/* Writes the list (first entry, or null) as the policy's values ("none" for
 * an empty one) and updates the class file. Errors: the class's. */
CV_API int qsk__set_bw(const qsk_bw_entry *first, int *err);
CV_API int qsk__set_dw(const qsk_bw_entry *first, int *err);
/* Adds an entry for each day word of days with ranges (null: "none"). On
 * failure the list is freed and bad (bad_size bytes) gets the word. Errors:
 * QSK_ERR_TOKEN_TOO_LONG, the day and date decoders', those of
 * qsk__add_bw_desc. */
CV_API int qsk__parse_bw_desc(const char *days, const cvu_num_list *ranges, qsk_bw_list *list,
                              char *bad, int bad_size, int *err);
/* Adds ranges for a day (kind and descriptor); merge: union with what the
 * day has. Errors: QSK_ERR_WINDOW_CONFLICT, QSK_ERR_NO_MEMORY. */
CV_API int qsk__add_bw_desc(int kind, const qsk_day *day, const cvu_num_list *ranges, int merge,
                            qsk_bw_list *list, int *err);
/* Removes ranges (null: all) from a day. Errors: QSK_ERR_WINDOW_NOT_FOUND
 * unless missing_ok, QSK_ERR_NO_MEMORY. */
CV_API int qsk__rm_bw_desc(int kind, const qsk_day *day, const cvu_num_list *ranges,
                           int missing_ok, qsk_bw_list *list, int *err);
/* Frees every entry and empties the head. */
CV_API void qsk__free_bw_list(qsk_bw_list *list);
/* 2 for different kinds; else -1, 0, 1 in list order (0: the same day). */
CV_API int qsk__day_cmp(int kind, const qsk_day *a, int other_kind, const qsk_day *b);
/* The day's text into buf (CVU_DAYS_TEXT_MAX); returns buf, or null (and
 * an empty text) for another kind. */
CV_API char *qsk__day_to_text(int kind, const qsk_day *day, char *buf);
/* 1 when the policy holds values other than the single "none". */
CV_API int qsk__any_backup_windows(void);
CV_API int qsk__any_duplication_windows(void);
/* The time ranges of the day that starts at seconds into a new *ranges
 * (null: no window that day). When the policy cannot be read, or a value
 * did not parse and no entry was read, *ranges is the whole day and the
 * call fails with that error. */
CV_API int qsk__bw_today(int seconds, cvu_num_list **ranges, int *err);
CV_API int qsk__dw_today(int seconds, cvu_num_list **ranges, int *err);

CV_END_DECLS

#endif
