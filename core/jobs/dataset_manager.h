/* The dataset manager (qds__): datasets are the text files on the
 * administrative server that say what a backup takes. They are read into a
 * tree of items, their includes and database definitions resolved, checked,
 * printed back; a tree is split into one subtree per client host, carried in
 * a job as the expanded dataset text, and written on the client's side as the
 * backup description file the backup engine reads. The language, the
 * expanded text and the description file are described in
 * core/jobs/README.md. Dataset files and expanded texts are outside input:
 * every reader bounds what it takes. State is per thread; call qds__init
 * first. */
#ifndef KD_CORE_JOBS_DATASET_MANAGER_H
#define KD_CORE_JOBS_DATASET_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

/* Version returned by qds__init. */
#define QDS_VERSION 10000

/* The module's error codes (module 144, "qds", "KD dataset mgr"). */
#define QDS_ERRORS(X)                                                                              \
    X(QDS_ERR_NO_ATTACHMENT, 0x20009001, "internal error - no item attachment")                    \
    X(QDS_ERR_INCONSISTENT_USAGE, 0x20009002, "internal error - inconsistent usage")               \
    X(QDS_ERR_BAD_ITEM_TYPE, 0x20009003, "internal error - bad item type found")                   \
    X(QDS_ERR_INVALID_CONTENTS, 0x20009004, "dataset contents are invalid")                        \
    X(QDS_ERR_BAD_NESTING, 0x20009005, "bad nesting")                                              \
    X(QDS_ERR_PREMATURE_EOL, 0x20009006, "premature end of line; more tokens expected")            \
    X(QDS_ERR_NAME_TOO_LATE, 0x20009007, "dataset name appears too late")                          \
    X(QDS_ERR_INCONSISTENT_NAME, 0x20009008, "inconsistent dataset name")                          \
    X(QDS_ERR_BRACE_MISSING, 0x20009009, "open brace missing where one is required")               \
    X(QDS_ERR_NAME_MISSING, 0x2000900A, "name missing where one is required")                      \
    X(QDS_ERR_BRACE_NOT_ALLOWED, 0x2000900B, "open brace appears where not allowed")               \
    X(QDS_ERR_NAME_NOT_ALLOWED, 0x2000900C, "name appears where not allowed")                      \
    X(QDS_ERR_BAD_LINE, 0x2000900D, "incorrectly formed dataset line")                             \
    X(QDS_ERR_UNKNOWN_KEYWORD, 0x2000900E, "unknown keyword")                                      \
    X(QDS_ERR_MISSING_INCLUDES, 0x2000900F, "one or more included datasets do not exist")          \
    X(QDS_ERR_NOT_CLIENTS, 0x20009010, "one or more referenced hosts are not clients")             \
    X(QDS_ERR_NESTING_TOO_DEEP, 0x20009011, "excessive dataset inclusion nesting")                 \
    X(QDS_ERR_RECURSION, 0x20009012, "include dataset recursion")                                  \
    X(QDS_ERR_LAYERING, 0x20009013, "statement layering error in dataset")                         \
    X(QDS_ERR_BAD_DEFAULT, 0x20009014, "bad option passed for default")                            \
    X(QDS_ERR_UNKNOWN_TAG, 0x20009015, "unknown expanded dataset tag")                             \
    X(QDS_ERR_NON_NUMERIC, 0x20009016, "non-numeric token found")                                  \
    X(QDS_ERR_NO_DATA, 0x20009018, "no data to backup described by dataset")                       \
    X(QDS_ERR_INCOMPLETE, 0x20009019, "backup operation incomplete")                               \
    X(QDS_ERR_NOT_STARTED, 0x2000901A, "backup operation not started")                             \
    X(QDS_ERR_KILLED, 0x2000901C, "backup killed by operator")                                     \
    X(QDS_ERR_PATHLISTS, 0x2000901D, "trouble reading one or more pathlists")                      \
    X(QDS_ERR_NOT_A_CLIENT, 0x2000901E, "not a client host")                                       \
    X(QDS_ERR_BAD_INCLUDE_PATH, 0x2000901F, "invalid include pathname")                            \
    X(QDS_ERR_UNEXPECTED_TOKEN, 0x20009020, "a token was found where none was expected")           \
    X(QDS_ERR_TOO_MANY_NAMES, 0x20009021, "too many names appear on the line")                     \
    X(QDS_ERR_NOT_IN_DB_DEF, 0x20009022, "statement disallowed in database definition")            \
    X(QDS_ERR_OUTSIDE_DB_DEF, 0x20009023, "statement appears outside database definition")         \
    X(QDS_ERR_LIKE_NOT_FIRST, 0x20009024, "a 'like database' statement does not appear first")     \
    X(QDS_ERR_NO_MEMORY, 0x20009025, "no memory")                                                  \
    X(QDS_ERR_DUPLICATE_DB, 0x20009026, "duplicate database type name found")                      \
    X(QDS_ERR_DB_NOT_FOUND, 0x20009027, "named database type not found")                           \
    X(QDS_ERR_NO_DSX_CASE, 0x20009028, "internal error - no case for dsx tag")                     \
    X(QDS_ERR_INTRINSIC_DB, 0x20009029, "intrinsic database type disallowed here")                 \
    X(QDS_ERR_LOOP_FDBN1, 0x20009030, "infinite loop - fdbn 1")                                    \
    X(QDS_ERR_LOOP_FDBN2, 0x20009031, "infinite loop - fdbn 2")                                    \
    X(QDS_ERR_LOOP_FDBN3, 0x20009032, "infinite loop - fdbn 3")                                    \
    X(QDS_ERR_LOOP_IDD, 0x20009033, "infinite loop - idd")                                         \
    X(QDS_ERR_LOOP_CDD1, 0x20009034, "infinite loop - cdd 1")                                      \
    X(QDS_ERR_LOOP_CDD2, 0x20009035, "infinite loop - cdd 2")                                      \
    X(QDS_ERR_LOOP_RLDR1, 0x20009036, "infinite loop - rldr 1")                                    \
    X(QDS_ERR_LOOP_RLDR2, 0x20009037, "infinite loop - rldr 2")                                    \
    X(QDS_ERR_LOOP_RIDR1, 0x20009038, "infinite loop - ridr 1")                                    \
    X(QDS_ERR_LOOP_RIDR2, 0x20009039, "infinite loop - ridr 2")                                    \
    X(QDS_ERR_LOOP_FDDI, 0x2000903A, "infinite loop - fddi")                                       \
    X(QDS_ERR_BAD_PRIORITY, 0x2000903B, "invalid backup priority (must be integer value > 0)")     \
    X(QDS_ERR_BAD_EXCLUDE_PATH, 0x2000903C, "invalid name follows 'exclude path'")                 \
    X(QDS_ERR_BAD_EXCLUDE_NAME, 0x2000903D, "invalid name follows 'exclude name'")                 \
    X(QDS_ERR_BAD_EXCLUDE_FILE, 0x20009040, "invalid filename follows 'exclude file'")             \
    X(QDS_ERR_BAD_EXCLUDE_DIR, 0x20009041, "invalid directory name follows 'exclude dir'")         \
    X(QDS_ERR_LINE_TOO_LONG, 0x2000903F, "line too long")                                          \
    X(QDS_ERR_NO_CATALOG, 0x20009042, "include catalog directive missing from dataset")            \
    X(QDS_ERR_INVALID_NAME, 0x20009043, "invalid name")                                            \
    X(QDS_ERR_NO_HOST, 0x20009044, "include host directive missing from dataset")                  \
    X(QDS_ERR_BAD_INCLUDE_DB, 0x2000903E, "invalid name follows 'include database'")              \
    X(QDS_ERR_BAD_BEFORE_PROGRAM, 0x20009017, "invalid program follows 'before backup'")          \
    X(QDS_ERR_BAD_AFTER_PROGRAM, 0x2000901B, "invalid program follows 'after backup'")
enum { QDS_ERRORS(ER_CODE_CONSTANT) };

/* Item kinds. */
#define QDS_DATASET 1
#define QDS_INCLUDE_HOST 2
#define QDS_INCLUDE_DATASET 3
#define QDS_INCLUDE_LEAF 4
#define QDS_INCLUDE_ALL_FS 5
#define QDS_INCLUDE_LOCAL_FS 6
#define QDS_INCLUDE_REMOTE_FS 7
#define QDS_INCLUDE_PATH 8
#define QDS_EXCLUDE_PATH 9
#define QDS_INCLUDE_CATALOG 10
#define QDS_CROSS_LOCAL 11
#define QDS_CROSS_REMOTE 12
#define QDS_CROSS_ALL 13
#define QDS_INCLUDE_NAME 14
#define QDS_EXCLUDE_NAME 15
#define QDS_EXCLUDE_DB_FILES 16
#define QDS_EXCLUDE_FILE 17
#define QDS_EXCLUDE_DIR 18
#define QDS_INCLUDE_PATHLIST 19
#define QDS_BEFORE_BACKUP 20
#define QDS_AFTER_BACKUP 21
#define QDS_INCLUDE_DATABASE 22
#define QDS_DEFINE_DATABASE 23
#define QDS_LIKE_DATABASE 24
#define QDS_SETENV 25
#define QDS_UNSETENV 26
#define QDS_USE_COMMAND 27
#define QDS_USEONLY_ARGUMENTS 28
#define QDS_USE_ARGUMENTS 29
#define QDS_DROP_ARGUMENTS 30
#define QDS_DROP_ALL_ARGUMENTS 31
#define QDS_LOGIN_AS 32
#define QDS_BACKUP_PRIORITY 33
#define QDS_KIND_MAX 33

/* Placement modes of qds__connect_item and qds__create_item. */
#define QDS_PLACE_NONE 0        /* stands alone (create only, without anchor) */
#define QDS_PLACE_BEFORE 1      /* the anchor's previous sibling */
#define QDS_PLACE_AFTER 2       /* the anchor's next sibling */
#define QDS_PLACE_FIRST_CHILD 3 /* the anchor's first child */
#define QDS_PLACE_LAST_CHILD 4  /* the anchor's last child */

/* An item's size before anything set it. */
#define QDS_SIZE_NOT_SET INT64_MIN

/* Longest dataset line read, terminator included. */
#define QDS_LINE_MAX 1500
/* Longest expanded dataset text line in characters, newline excluded: the
 * writer refuses to write a longer one and the reader refuses to read one,
 * both with QDS_ERR_LINE_TOO_LONG. */
#define QDS_EXP_LINE_MAX 4096
/* Longest "volume:" and "volume tag:" line; a longer list goes on in
 * further lines of the same tag. */
#define QDS_EXP_VOLUME_LINE_MAX 2048

/* Bounds on what the language builds, read from the environment at the
 * module's first init on a thread (a value that is not a positive number
 * keeps the default): the deepest nesting of blocks in one file
 * (KDDSMAXDEPTH; deeper fails the parse with QDS_ERR_BAD_NESTING), and the
 * most items one parse, or a tree with every include resolved, may hold
 * (KDDSMAXITEMS; more fails with QDS_ERR_NESTING_TOO_DEEP). */
#define QDS_MAX_DEPTH_DEFAULT 64
#define QDS_MAX_ITEMS_DEFAULT 1000000
/* Longest name of qds__valid_name. */
#define QDS_NAME_MAX 127

/* qds__to_text flag: print a lone top-level dataset item's children only. */
#define QDS_TEXT_CHILDREN_ONLY 0x1

/* Template choices of qds__new_dataset. */
#define QDS_TEMPLATE_BUTTON 0 /* ".TEMPLATES/new_button" */
#define QDS_TEMPLATE_CLIENT 1 /* ".TEMPLATES/new_client" */

/* One node of a dataset tree: one heap block (tag "CVqds/item") holding the
 * fields and, behind them, the text. The result fields (size to
 * data_failures) are used by expanded datasets only. */
typedef struct qds_item {
    uint16_t record_size; /* the whole block, text and terminator included */
    int32_t line;         /* the statement's line; 0 for made items */
    int32_t kind;         /* QDS_* kind */
    struct qds_item *next;
    struct qds_item *prev;
    struct qds_item *parent;
    struct qds_item *first_child;
    struct qds_item *last_child;
    uint8_t optional;
    uint8_t generated; /* made by "include catalog"; never merged with a user's */
    int64_t size;      /* kilobytes written, QDS_SIZE_NOT_SET */
    uint32_t code;     /* completion code */
    char *volume_set;  /* tag "CVqds/volume set", or null */
    tx_text_list *volumes;
    tx_text_list *volume_tags;
    int32_t exit_code;
    int16_t file_number;
    int16_t level;
    int16_t attempts;
    int16_t data_failures;
    char text[]; /* the statement's argument; may be empty */
} qds_item;

/* Problem report of the checking operations: caller's data, the dataset's
 * name, the line (0 for none), the line's text (null for none), the code,
 * the offending token or name (null for none). */
typedef void (*qds_error_cb)(void *data, const char *dataset, int line, const char *text,
                             int code, const char *token);
/* A line reader: the next line into buf (size bytes); returns 0 at the end
 * (err 0) or on an error (err set). */
typedef int (*qds_line_reader)(void *context, char *buf, int size, int *err);
/* An output routine of qds__to_text: one line; returns 0 with err set to
 * end printing. */
typedef int (*qds_line_writer)(void *data, const char *line, int *err);

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits memory, files, errors, times,
 * text, uuids and the core modules it uses, and registers QDS_ERRORS.
 * Returns QDS_VERSION. */
CV_API int qds__init(void);
/* The last term ends them in reverse order. */
CV_API void qds__term(void);

/* ---- Items ---- */

/* A new item of kind with a copy of text (null: empty), size not set,
 * linked to anchor by qds__connect_item (mode QDS_PLACE_NONE with no anchor:
 * alone). Errors: QDS_ERR_NO_MEMORY, QDS_ERR_BAD_ITEM_TYPE (a kind out of
 * range), QDS_ERR_NO_ATTACHMENT (a mode without an anchor),
 * QDS_ERR_LINE_TOO_LONG (a text that does not fit the record). */
CV_API int qds__create_item(int kind, const char *text, int mode, qds_item *anchor,
                            qds_item **item, int *err);
/* Links a free item by mode (QDS_PLACE_*), keeping the parent's first and
 * last child right. Errors: QDS_ERR_NO_ATTACHMENT, QDS_ERR_INCONSISTENT_USAGE
 * (the item is linked already, or an unknown mode). */
CV_API int qds__connect_item(qds_item *item, int mode, qds_item *anchor, int *err);
/* Unlinks item and frees it with its subtree (null allowed). Returns 1. */
CV_API int qds__free_item(qds_item *item, int *err);
/* Frees item and every sibling after it, with their subtrees. Returns 1. */
CV_API int qds__free_all_sibs(qds_item *item, int *err);
/* A copy of item alone (no links, no children), results included. Errors:
 * QDS_ERR_NO_MEMORY. */
CV_API int qds__copy_item(const qds_item *item, qds_item **copy, int *err);

/* ---- The language ---- */

/* Reads one dataset file named name through reader into *tree (a root item
 * of kind QDS_DATASET, or null for a file without statements and an empty
 * name). Every problem is reported through cb and reading goes on; then the
 * parse fails with QDS_ERR_INVALID_CONTENTS (the tree, as far as it was
 * built, still handed over). listing: the lines are the entries of a
 * directory of datasets. A block nested deeper than the thread's bound
 * (KDDSMAXDEPTH) is reported with QDS_ERR_BAD_NESTING and ends reading; more
 * items than its bound (KDDSMAXITEMS) are reported with
 * QDS_ERR_NESTING_TOO_DEEP and end reading. Errors: QDS_ERR_INVALID_CONTENTS,
 * QDS_ERR_NESTING_TOO_DEEP, the reader's, QDS_ERR_NO_MEMORY. */
CV_API int qds__parse(const char *name, qds_line_reader reader, void *context, qds_error_cb cb,
                      void *cb_data, int listing, qds_item **tree, int *err);
/* The line reader of a cached file (a cvcf_cached_file *): its end ends
 * reading without error; in a directory listing an entry beginning "../"
 * becomes an empty line and a trailing "/" is cut. */
CV_API int qds__next_cvcf_line(void *cached_file, char *buf, int size, int *err);
/* Replaces the include statements of *tree by the statements of the
 * datasets they name (fetched from host's dataset directory; null: the
 * local host); *out is the new top-level list. depth: the caller's, 0.
 * The items the includes expand to are counted from the files first: a
 * tree that would hold more than the thread's bound (KDDSMAXITEMS) is
 * refused before any include is replaced. Errors: QDS_ERR_NESTING_TOO_DEEP
 * (blocks too deep, includes too long a chain or too many items),
 * QDS_ERR_RECURSION, the fetch error of a missing include that is not
 * optional, the parse's. */
CV_API int qds__resolve_includes(const cvd_cdesc *host, const char *name, qds_item *tree,
                                 qds_item **out, int depth, qds_error_cb cb, void *cb_data,
                                 int *err);
/* Reports each included dataset that does not exist (optional ones
 * skipped). Errors: QDS_ERR_MISSING_INCLUDES. */
CV_API int qds__check_include_refs(const cvd_cdesc *host, qds_item *tree, qds_error_cb cb,
                                   void *cb_data, int *err);
/* Resolves "like database" and "include database" through the tree's
 * definitions, then removes the definitions. Errors: QDS_ERR_DUPLICATE_DB,
 * QDS_ERR_DB_NOT_FOUND, the loop codes, QDS_ERR_NO_MEMORY. */
CV_API int qds__process_dbs(qds_item *tree, qds_error_cb cb, void *cb_data, int *err);
/* Checks statement layering, the host rule and the catalog rule. Errors:
 * QDS_ERR_LAYERING, QDS_ERR_NO_HOST, QDS_ERR_NO_CATALOG. */
CV_API int qds__validate(const char *name, qds_item *tree, qds_error_cb cb, void *cb_data,
                         int *err);
/* 1 for a dataset name: 1 to 127 letters, digits, "/" or "\", with "-",
 * "." and "_" from the second character on, and no empty, "." or ".."
 * component, no leading separator and no drive. Error: QDS_ERR_INVALID_NAME. */
CV_API int qds__valid_name(const char *name, int *err);
/* Prints items (and their siblings) as dataset text, indented by
 * indentation blanks (at most 79); flags QDS_TEXT_*. A text is quoted as
 * tx__tokenize quotes it, with control characters written as escapes, so
 * every item is one line that parses back to the same text. Errors: the
 * writer's. */
CV_API int qds__to_text(const qds_item *items, int flags, qds_line_writer out, void *data,
                        int indentation, int *err);
/* Creates the dataset path exclusively from a template (QDS_TEMPLATE_*),
 * "$DSNAME" and "$DSLEAF" replaced, and writes it back; *file is the cached
 * file (null allowed). Errors: QDS_ERR_BAD_DEFAULT, QDS_ERR_INVALID_NAME,
 * the file cache's. */
CV_API int qds__new_dataset(const cvd_cdesc *host, const char *path, int choice,
                            cvcf_cached_file **file, int *err);
/* Makes "NEW_CLIENTS" (when missing) and one dataset in it per name from
 * the client template. Errors: those of qds__new_dataset. */
CV_API int qds__make_datasets(const cvd_cdesc *host, const tx_text_list *names, int *err);
/* The first "backup priority" whose text is a decimal number, else 0. */
CV_API int qds__find_backup_priority(const qds_item *items);

/* ---- Expanded datasets ---- */

/* The per-host trees of a resolved tree: a list of host items (*hosts)
 * whose children are the host's sections with their statements. Errors:
 * QDS_ERR_NO_MEMORY. */
CV_API int qds__split_per_host(const qds_item *tree, qds_item **hosts, int *err);
/* Replaces every "include pathlist" section by "include path" sections read
 * from the file on its client. Errors: QDS_ERR_PATHLISTS (after every
 * pathlist was tried). */
CV_API int qds__resolve_pathlist(qds_item *hosts, qds_error_cb cb, void *cb_data, int *err);
/* Writes the expanded text of hosts into *out (its buffer replaced).
 * Volume and tag lists go on in further lines past
 * QDS_EXP_VOLUME_LINE_MAX. Errors: QDS_ERR_INCONSISTENT_USAGE (no string),
 * QDS_ERR_LINE_TOO_LONG (a line past QDS_EXP_LINE_MAX), the file cache's. */
CV_API int qds__write_exp(const qds_item *hosts, cvu_str *out, int *err);
/* Reads an expanded text into a new host list *hosts (what was read stays
 * there on a failure; the caller frees it). Errors:
 * QDS_ERR_INCONSISTENT_USAGE, QDS_ERR_LINE_TOO_LONG, QDS_ERR_UNKNOWN_TAG,
 * QDS_ERR_NON_NUMERIC, QDS_ERR_NO_DSX_CASE, QDS_ERR_UNKNOWN_KEYWORD,
 * QDS_ERR_NO_MEMORY. */
CV_API int qds__read_exp(const cvu_str *text, qds_item **hosts, int *err);
/* "ds" and number into buf (at least 14 bytes). */
CV_API void qds__build_tac_leaf(int number, char *buf);
/* 1 and *number for "ds" followed by digits, else 0. */
CV_API int qds__disect_tac_leaf(const char *leaf, int *number);

/* ---- Backup description file ---- */

/* Writes the backup description file of one per-host tree to path (mode
 * 0644, truncated). An item whose line would hold a control character is
 * refused with the code of its statement: QDS_ERR_BAD_INCLUDE_PATH,
 * QDS_ERR_BAD_EXCLUDE_PATH, QDS_ERR_BAD_EXCLUDE_NAME, QDS_ERR_BAD_EXCLUDE_FILE,
 * QDS_ERR_BAD_EXCLUDE_DIR, QDS_ERR_BAD_BEFORE_PROGRAM,
 * QDS_ERR_BAD_AFTER_PROGRAM, QDS_ERR_BAD_INCLUDE_DB (a database inclusion,
 * its environment or command). Errors: those, QDS_ERR_NO_DATA (no host, or
 * nothing to write), system errors; the file is removed on every failure. */
CV_API int qds__write_bdf(const qds_item *host, const char *path, int *err);

CV_END_DECLS

#endif
