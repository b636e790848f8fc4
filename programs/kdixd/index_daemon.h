/* kdixd: the catalog index daemon of one client host (README.md). Its
 * operations have C linkage so that the tests link the same objects the
 * program runs. Everything runs in the daemon's main thread. */
#ifndef KD_PROGRAMS_KDIXD_INDEX_DAEMON_H
#define KD_PROGRAMS_KDIXD_INDEX_DAEMON_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/catalog/index/index_database.h"
#include "platform/common/export.h"
#include "programs/daemon/connections/daemon_connections.h"

/* Log levels of the index daemon. */
#define IXD_DEBUG2 0
#define IXD_DEBUG1 1
#define IXD_NOTE 2
#define IXD_PROGRESS 3
#define IXD_INFO 4
#define IXD_WARN 5
#define IXD_ERROR 6
#define IXD_FATAL 7
#define IXD_CONSOLE 20

/* Ids of the file table's entries beside the numbered files. */
#define IXD_ID_CUR (-1)
#define IXD_ID_UPD (-2)

/* Update states of ixd__updates_disabled. */
#define IXD_UPDATES_ENABLED 0
#define IXD_UPDATES_DISABLED 1
#define IXD_UPDATES_UNTIL_REPAIRED 2

/* Idle limits in seconds, and the watchdog's intervals. */
#define IXD_IDLE_AT_START 120
#define IXD_IDLE_SERVING 60
#define IXD_IDLE_AFTER_LAST 12
#define IXD_WATCHDOG_START_MS 10000
#define IXD_WATCHDOG_SERVING_MS 60000
#define IXD_WATCHDOG_IDLE_MS 15000

/* Longest client host name of the command line. */
#define IXD_CLIENT_MAX 127

typedef struct ixd_conn ixd_conn;
/* The elements of a browsed path (names, their directories' record indexes
 * and raw entries); element 0 is the superdirectory. */
typedef struct ixd_cd_stack ixd_cd_stack;

/* Flags of ixd__walk_path. */
#define IXD_WALK_ABSOLUTE 0x01 /* start at the superdirectory */
#define IXD_WALK_NO_SUPER 0x02 /* the result may not be the superdirectory */
#define IXD_WALK_LEAF 0x04     /* the last element names an entry, not entered */

/* Flags of ENTRY_INFO and ixd__entry_info_bulk. */
#define IXD_EI_ABSOLUTE 0x01  /* the name is absolute */
#define IXD_EI_NO_SUPER 0x02  /* the name may not reach the superdirectory */
#define IXD_EI_CURRENT 0x04   /* the current directory's entry */
#define IXD_EI_LEAF_NAME 0x08 /* the entry's own name appended to the path */
#define IXD_EI_STAT 0x10      /* the entry's stat entry too */
#define IXD_EI_BY_RX 0x20     /* the entry of a directory by its record index */

/* Longest path of SET_DIR and ENTRY_INFO, and of the path SET_DIR answers
 * with (its NUL included). */
#define IXD_PATH_MAX 1023
#define IXD_REPLY_PATH_MAX 2120

/* One database file of the client's index directory. */
typedef struct ixd_file_entry {
    struct ixd_file_entry *next;
    ixd_conn *clients; /* attached connections, newest first */
    qix__fh *fh;       /* null when not open */
    int open_code;     /* the last open's error, 0 when open */
    int using_pid;
    unsigned char was_locked, we_locked, now_locked, was_whole, now_whole, now_exists, first_scan;
    int id; /* IXD_ID_CUR, IXD_ID_UPD or the number n of "indices.n" */
    time_t last_updated;
    char *path;
} ixd_file_entry;

/* Event types of an update request. */
#define IXD_EV_DUMMY 0
#define IXD_EV_CONVERT 1
#define IXD_EV_IMPORT 2
#define IXD_EV_APPLY_QDA 3
#define IXD_EV_FREE_DELETIONS 4
#define IXD_EV_COLLAPSE 5
#define IXD_EV_MESSAGE 6

/* Flags of an update request. */
#define IXD_RQ_EX 1 /* selected for the next updater run */
#define IXD_RQ_NR 2
#define IXD_RQ_OK 4      /* done */
#define IXD_RQ_UPDATER 8 /* made by the updater */
#define IXD_RQ_SET_ASIDE 16 /* its file can never be converted: set aside */

/* Kinds of disposed-of file. */
#define IXD_FILE_ASCII 1
#define IXD_FILE_RAW 2
#define IXD_FILE_VDW 3

/* Error codes of the update queue. */
#define IXD_ERR_NO_MEMORY 0x20009d01
#define IXD_ERR_NO_CLIENT_SPEC 0x20009d2d
#define IXD_ERR_PREMATURE_EOF 0x20009d04
#define IXD_ERR_SHORT_WRITE 0x20009d06
#define IXD_ERR_SUBPROCESS_EXITED 0x20009d3a
#define IXD_ERR_UNKNOWN_EVENT 0x20009d3b
#define IXD_ERR_NO_CURRENT_DB 0x20009d34

/* One update request, in the order the list holds them. */
typedef struct ixd_update_request {
    struct ixd_update_request *next;
    int type;       /* IXD_EV_* */
    char *path;     /* null for types 0 and 3 to 5 */
    uint32_t value; /* size >> 10 for types 1 and 2; a message's level */
    uint32_t flags; /* IXD_RQ_* */
    uint32_t spare[2];
    int result; /* the event's error, 0 for success */
} ixd_update_request;

FSP_BEGIN_DECLS

/* ---- The daemon's settings (kdixd_main.cpp fills them before the frame
 * starts) ---- */
typedef struct ixd_settings {
    char client[IXD_CLIENT_MAX + 1]; /* empty: none */
    int ascii_only;                  /* -a: takes index streams only, runs anywhere */
    int rpc_trace;                   /* -r, srpc */
    int keep_timeout;                /* -t */
    int debug_count;                 /* -d given this often */
    int import_threshold;            /* -i */
    int scan_at_start;               /* -f */
    int block_size;                  /* -S: of the databases made here (0: the engine's) */
    int watchdog_ms;                 /* every watchdog interval, for tests (0: the daemon's own) */
    int fork_sleep;                  /* -z: seconds an updater waits before it starts */
} ixd_settings;
FSP_API ixd_settings *ixd__settings(void);

/* ---- The file table ---- */
/* The client's index directory ("" until the start set it). */
FSP_API const char *ixd__client_dir(void);
/* Sets the index directory root (the working directory) and the client's
 * directory below it; for the tests that run the table in-process. */
FSP_API void ixd__set_dirs(const char *root, const char *client_dir);
FSP_API ixd_file_entry *ixd__find_file_entry(int id);
FSP_API ixd_file_entry *ixd__file_table(void);
FSP_API int ixd__scan_index_dir(int *err);
/* The startup logic; 1 once startup is complete. */
FSP_API int ixd__startup_file_table(void);
FSP_API int ixd__startup_complete(void);
/* The client's directory was unreachable at the last startup. */
FSP_API int ixd__dir_unreachable(void);
FSP_API int ixd__promote_update(int *err);
/* 1 when the entry's database opened and is complete; else 0, its trouble
 * logged at warn unless the unusable current database was reported. */
FSP_API int ixd__file_usable(const ixd_file_entry *entry);
FSP_API int ixd__delete_file_entry(ixd_file_entry *entry);
FSP_API int ixd__updates_disabled(void);
FSP_API void ixd__make_noupdate(ixd_file_entry *entry);
FSP_API void ixd__show_file_table(void);
/* Closes every database and frees the table. */
FSP_API void ixd__free_file_table(void);

/* ---- The update queue ---- */
FSP_API ixd_update_request *ixd__update_list(void);
FSP_API int ixd__add_update_request(int type, const char *path, uint32_t value, int *err);
FSP_API void ixd__free_update_list(void);
/* Queue the complete index files of the client's directory, in date and
 * sequence order, and dispose of invalid ones. */
FSP_API int ixd__scan_raw_files(int *err);
FSP_API int ixd__scan_ascii_files(int *err);
/* Marks the next batch from the list's head; 1 when one was marked. */
FSP_API int ixd__select_updates(void);
FSP_API int ixd__updates_selected(void);
FSP_API void ixd__queue_cleanup_events(void);
FSP_API void ixd__print_update_list(int for_selection);
FSP_API const char *ixd__event_name(int type);
/* The sort key of an index file's name ("" when the name is not one):
 * century, date and an eight-digit sequence. */
FSP_API int ixd__index_file_key(const char *name, int raw, char *key, size_t size);
/* The import cycle's step of a main loop pass. */
FSP_API void ixd__import_cycle(void);
/* Saves into the ascii index repository or deletes; never fails. */
FSP_API void ixd__dispose_index_file(const char *path, int kind);
/* Renames the raw index file path and its volume data file beside it to
 * their set-aside names (qix__set_aside_name), logs the
 * conversion's error and mails the operators; never fails. */
FSP_API void ixd__set_aside_raw_file(const char *path, int error);

/* ---- Deleted backup image marks ----
 * The mark of a backup image record is its data byte 19: 0 not deleted; 1
 * marked in the database (or the reason kept in ".amxdeletions"), 2 found
 * among the client's deletion records, 3 expired by the "expire index
 * data" rules. */
#define IXD_MARK_BYTE 19
/* Reloads ".amxdeletions" and the client's deletion records (lock: opened
 * for update and kept locked, as apply qda needs them). With the lock a
 * deletion file in use is waited for, at most 15 tries a second apart;
 * without it the records stay due for a reload before the next mark.
 * Errors: qda__read's, IXD_ERR_NO_CLIENT_SPEC (the client's uuid is not
 * known). */
FSP_API int ixd__load_deleted_images(int lock, int *err);
FSP_API int ixd__deleted_images_loaded(void);
/* A database was opened: the deletion records are read again (at once when
 * the client's uuid is known, else before the next mark). */
FSP_API void ixd__database_opened(void);
FSP_API void ixd__refresh_deleted_images(void);
/* Computes the mark of a record's data (length bytes) not yet marked, at
 * archive map slot amx (-1: none); 1 when it is marked. */
FSP_API int ixd__mark_deleted(int amx, unsigned char *data, int length);
/* The updater's apply qda on its copy: marks written as 1, the pairs kept
 * in ".amxdeletions", the paths taken from the backup-dates file and the
 * deletion records flagged done. Errors: qda__read's (a deletion file locked
 * past the wait), qix__read_amap's, record read and write errors. */
FSP_API int ixd__apply_deletions(qix__fh *fh, int *err);
/* ".amxdeletions": pairs "reason amx" a line; a line without exactly two
 * decimal numbers is skipped. */
FSP_API int ixd__read_amx_deletions(int *err);
FSP_API int ixd__write_amx_deletions(int *err);
/* The copy holding the marks became current: the pairs are dropped and the
 * file written empty. */
FSP_API void ixd__drop_amx_deletions(void);
FSP_API void ixd__free_deletion_marks(void);

/* ---- The update status file (README.md: its layout) ---- */
FSP_API int ixd__write_status_result(int fd, int result, int *err);
FSP_API int ixd__write_status_record(int fd, const ixd_update_request *r, int *err);
/* Reads the records from the file's position to its end; a record shorter
 * than its fixed part ends them. Damage: IXD_ERR_PREMATURE_EOF. */
FSP_API int ixd__read_status_records(int fd, ixd_update_request **list, int *err);
FSP_API void ixd__free_request_list(ixd_update_request *list);
/* Starts an updater run on the selected requests, and finishes it after
 * the updater has exited. */
FSP_API int ixd__launch_updater(int *err);
FSP_API int ixd__check_out_updater(int *err);
/* The updater (-u): never returns. */
FSP_API int ixd__updater_main(const char *arg0, int parent_port, const char *status_path,
                              int fork_sleep);

/* ---- Requests ---- */
/* Serves a module-157 or module-136 request of an identified connection:
 * 0 when the module is not the daemon's. */
FSP_API int ixd__dispatch(dmn_conn *conn);
/* A connection came, and one goes: its stream files closed, its
 * directories and bulk data freed, detached from its entry. */
FSP_API void ixd__accepted(dmn_conn *conn);
/* With "trusted hosts" on, module 157 only from a trusted host its
 * certificate proved: else 0x2000881d and the connection closes. */
FSP_API int ixd__admit(dmn_conn *conn);
FSP_API void ixd__conn_gone(dmn_conn *conn);
/* Sends the chunk of the connection's bulk data at offset as a BULK_RES
 * reply (the data is freed with its last chunk). An offset at or past the
 * end, or no bulk data, is answered with the status QIX_ERR_BULK_OFFSET,
 * which is also the error. */
FSP_API int ixd__send_bulk(dmn_conn *conn, uint32_t offset, int *err);
/* Frees a directory handle unless it is the connection's current or
 * alternate directory (null: nothing). */
FSP_API void ixd__drop_dir(ixd_conn *conn, qix__dir_h *dir);

/* ---- Browse paths ---- */
/* Walks path (NUL-terminated in size bytes; each name is replaced by its
 * stored spelling) over the connection's open database from the current
 * directory or, with IXD_WALK_ABSOLUTE, the superdirectory; fs_len is the
 * length of the path's file-system part. On success *dir is the directory
 * reached (the connection's current one when the walk stayed there; free
 * others with ixd__drop_dir), *stack its new element stack (free with
 * ixd__free_cd_stack) and *boundary the stack depth at which the
 * file-system part ends; the connection is unchanged either way. Errors:
 * QIX_ERR_DB_NOT_OPEN, QIX_ERR_NO_CURRENT_DIR, QIX_ERR_PARENT_REF (".."
 * above the file-system part or the top), QIX_ERR_SUPERDIR_REF,
 * CVD_ERR_PROTOCOL_MISMATCH (the stored names do not fit size),
 * QIX_ERR_NO_MEMORY, the engine's (name or directory not found, ambiguous
 * name, record reads). */
FSP_API int ixd__walk_path(ixd_conn *conn, char *path, size_t size, int fs_len, int flags,
                           qix__dir_h **dir, ixd_cd_stack **stack, int *boundary, int *err);
FSP_API void ixd__free_cd_stack(ixd_cd_stack *stack);
/* The names of elements 1 to last joined with "/" (none after a name that
 * ends with one) into path (size bytes), and in *fs_len the length of the
 * part before element boundary (all of it when last is below it). Errors:
 * QIX_ERR_NO_CURRENT_DIR (an empty stack, or last past its top),
 * CVD_ERR_PROTOCOL_MISMATCH (the path does not fit). */
FSP_API int ixd__cd_path_text(const ixd_cd_stack *stack, int last, int boundary, char *path,
                              size_t size, int *fs_len, int *err);
/* Makes the entry information of the stack's element at position (the
 * raw entry it holds, its path, and with IXD_EI_STAT its stat entry) the
 * connection's bulk data, to be sent with ixd__send_bulk. Errors:
 * QIX_ERR_DIR_UNDERFLOW (position outside the stack),
 * CVD_ERR_PROTOCOL_MISMATCH (a path of over IXD_PATH_MAX characters),
 * QIX_ERR_NO_MEMORY. */
FSP_API int ixd__entry_info_bulk(ixd_conn *conn, const ixd_cd_stack *stack, int position,
                                 int boundary, int flags, int *err);

/* ---- Life ---- */
FSP_API int ixd__start(int *err);
FSP_API void ixd__tick(time_t now);
FSP_API void ixd__stop(void);
FSP_API int ixd__console_word(const char *word, const char *rest);
FSP_API void ixd__show_state(void);
/* The idle limit now in force (0: none) and the last activity. */
FSP_API int ixd__idle_limit(void);
FSP_API void ixd__note_activity(void);
/* Runs the watchdog at ms from now on (the settings' interval when set). */
FSP_API void ixd__set_watchdog(int ms);

FSP_END_DECLS

#endif
