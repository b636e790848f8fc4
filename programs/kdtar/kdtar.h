/* kdtar: one backup, restore, listing or labelling session per process.
 *
 * The engine's operations (qtar__) have C linkage and are exported from the
 * program, so the drivers built later and the tests reach the same objects.
 * Session state is process-wide: kdtar runs one session on one thread. */
#ifndef KD_PROGRAMS_KDTAR_H
#define KD_PROGRAMS_KDTAR_H

#include <stdint.h>

#include "ndmp/client/np.h"

#define QTAR_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define QTAR_BEGIN_DECLS extern "C" {
#define QTAR_END_DECLS }
#else
#define QTAR_BEGIN_DECLS
#define QTAR_END_DECLS
#endif

#include "programs/archive/common/qtar_common.h"

/* Session modes. */
#define QTAR_MODE_NONE 0
#define QTAR_MODE_CREATE 1
#define QTAR_MODE_EXTRACT 2
#define QTAR_MODE_LIST 3
#define QTAR_MODE_SHOW_LABEL 4
#define QTAR_MODE_APPEND 5
#define QTAR_MODE_INDEX_VOLUME 6
#define QTAR_MODE_LABEL 8
#define QTAR_MODE_REUSE 9
#define QTAR_MODE_UNLABEL 10
#define QTAR_MODE_EDCF 11

/* Explicit file numbers of -F. */
#define QTAR_FILE_NONE (-1)
#define QTAR_FILE_ALL 999999998
#define QTAR_FILE_END 999999999

/* -S negation bits. */
#define QTAR_NEGATE_LABEL 1
#define QTAR_NEGATE_HISTORY 2
#define QTAR_NEGATE_INDEX 4
#define QTAR_NEGATE_ALL 7

/* Backup levels beyond 0 to 9. */
#define QTAR_LEVEL_INCREMENTAL 10
#define QTAR_LEVEL_OFFSITE 11

/* Format code of -M format when none was given. */
#define QTAR_FORMAT_UNCHANGED 127

/* File system name types (-X fs, BDF "N" lines). */
#define QTAR_NAMETYPE_UNIX 1
#define QTAR_NAMETYPE_DOMAIN 2
#define QTAR_NAMETYPE_NT 3

/* Longest path accepted for a name, a BDF, a status file or a prefix. */
#define QTAR_PATH_MAX 1023
/* Most position bytes a name carries. */
#define QTAR_POSITION_MAX 21

/* Name list entry flags (flag byte 1). */
#define QTAR_NAME_ANCHORED 0x02
#define QTAR_NAME_WILDCARD 0x04
#define QTAR_NAME_DB_OTHER 0x20
#define QTAR_NAME_DB_EXCHANGE 0x40

/* Exit statuses that kdtar sets itself. */
#define QTAR_STATUS_OK 0
#define QTAR_STATUS_CLI 1
#define QTAR_STATUS_INTERRUPTED 7
#define QTAR_STATUS_SYSTEM 9
#define QTAR_STATUS_BGIO 12
#define QTAR_STATUS_KILLED 13
#define QTAR_STATUS_NO_MEMORY 14
#define QTAR_STATUS_CLIENT 20
#define QTAR_STATUS_ADMIN_DIR 24
#define QTAR_STATUS_BDF_NOT_FOUND 30
#define QTAR_STATUS_BDF_INVALID 31
#define QTAR_STATUS_BDF_RELATIVE 35
#define QTAR_STATUS_LOGIN 36
#define QTAR_STATUS_DEVICE 41
#define QTAR_STATUS_EXPIRY 58
#define QTAR_STATUS_INTERNAL 93
#define QTAR_STATUS_PRIVILEGES 96
#define QTAR_STATUS_SERVICE 91
#define QTAR_STATUS_WARNINGS 114

/* A duration of -X keepvol, keeparch, writewindow. */
typedef struct qtar_duration {
    int given;
    int count;
    int unit;
} qtar_duration;

/* One name to restore or list (tag "CVta/addname/tree"). */
typedef struct qtar_name {
    char *name;
    char *restore_as;
    char *chdir;
    unsigned char position[QTAR_POSITION_MAX];
    int position_len;
    uint64_t inode;
    unsigned char flags1, flags2, flags3;
    int status;
    int completion;
    int level;
    unsigned int ndmp_flags; /* QTARNDMP_TREE_NOT_THIS: cannot be restored through NDMP */
    int in_tree;             /* lies in the NDMP tree being restored */
    int positioned;          /* the restore by positions has been to it */
    struct qtar_name *next;
} qtar_name;

/* One -s prefix replacement (tag "DVta/options/r"). */
typedef struct qtar_prefix {
    char *prefix;
    int prefix_len;
    char *replacement; /* null when absent */
    int replacement_len;
    struct qtar_prefix *next;
} qtar_prefix;

/* The session options the command line produces. Strings point into the
 * argument vector unless said otherwise. */
typedef struct qtar_options {
    unsigned char count[128]; /* occurrences of each letter option */
    int blocking_factor;
    const char *volume_id, *volume_id_file, *device, *client, *owner_id;
    const char *position, *bdf, *status_file;
    int file_number;
    int level, level_given;
    int level_date;
    unsigned int driver_debug;
    int negate;
    int label, index, history;
    int reserve_drive, statistics, format, format_given, compress_on, compress_off;
    int debug;
    qtar_duration keep_volume, keep_archive, write_window;
    const char *family, *tag, *ndmp_type, *job, *home, *client_log, *verify;
    const char *rdf, *shm, *backup_owner;
    int nice_given, nice, depth, max_section, name_type, packet_size;
    int overwrite, edcf, ndmp_positions, transliterate, timers, crossmp, chkmnttab;
    int pre20; /* character and block device entries carry no data */
    int local_client, restart, keep_mh_state, allow_diff_dev, job_system;
    int kd_major, kd_minor;
    int skipcdfs_given, skipcdfs, skiplocked_given, skiplocked;
    int cvddb;
    int sa_drive; /* -X sa_drive: the drive is used without its library */
    unsigned int rescookie;
    int rescookie_given;
    unsigned int libcookie; /* the library reservation to join, 0: none */
    int names_given, input_sources;
    int stop_parsing; /* 'V' or '?' */
    qtar_name *names;
    int name_count;
    qtar_prefix *prefixes;
} qtar_options;

/* One backup description (inclusion) entry of a BDF
 * (tag "CVbd/parse_bdf_internal/np/1"). */
typedef struct qtar_exclusion {
    int anywhere, db_files, files_only, dirs_only;
    char *pattern;
    struct qtar_exclusion *next;
} qtar_exclusion;

#define QTAR_CROSS_LOCAL 1
#define QTAR_CROSS_REMOTE 2

/* Completion flags of a path entry. */
#define QTAR_PATH_FOUND 0x01
#define QTAR_PATH_STARTED 0x08
#define QTAR_PATH_COMPLETED 0x10
#define QTAR_PATH_LAST 0x20 /* no entry follows it */

typedef struct qtar_attachment {
    char *text; /* kind letter followed by the argument */
    struct qtar_attachment *next;
} qtar_attachment;

typedef struct qtar_bdf_entry {
    char *path;
    unsigned char flags1, flags2, flags3;
    int cross;
    qtar_exclusion *exclusions;
    qtar_attachment *attachments;
    char *chdir;
    int status;
    int level;
    int completion;
    int skipped;
    char **matches; /* what the path expands to (tag "CVbd/expand_bdf_paths") */
    int match_count;
    struct tx_text_list *volumes; /* volume ids and tags it was written to */
    char basis[64];               /* the data service's basis of its dates */
    struct qtar_bdf_entry *next;
} qtar_bdf_entry;

/* Where the parsed BDF goes. */
typedef struct qtar_bdf {
    qtar_bdf_entry *entries;
    int count;
    char *client; /* the data host of ":" lines, when one was given */
    char *ndmp_type;
    int errors;
    int status;
} qtar_bdf;

QTAR_BEGIN_DECLS

/* Reads the command line (argv[1..argc-1]) into opts and *mode: the
 * pre-scan for background I/O, the option loop and the checks after it.
 * Returns 0 when the session may run, else the exit status after the
 * message was printed (the caller takes the early exit). */
QTAR_API int qtar__parse_command_line(int argc, char **argv, qtar_options *opts, int *mode);
/* The KD_* option environment the command line and session built. */
QTAR_API np_env **qtar__option_env(void);
/* Adds NAME=value for the option code (letter codes with 0x80000000 when
 * they take a value); a code with an empty name adds nothing. Returns 0, or
 * the exit status after its message. */
QTAR_API int qtar__send_option(unsigned int code, const char *value);
/* The usage text, one line after another; *count gets the line count. */
QTAR_API const char *const *qtar__usage_lines(int *count);
/* Frees the name and prefix lists of opts. */
QTAR_API void qtar__free_options(qtar_options *opts);

/* Runs the session and leaves through cvexit; returns the exit status
 * only for -V and -?. */
QTAR_API int qtar__session(int mode, qtar_options *opts);

/* Media family and expiry set-up (label: a label or reuse operation);
 * ends the session with 9 or 58 on failure. */
QTAR_API void qtar__media_family_setup(int label);

/* Appends the running byte count plus bytes, in KB, to the per-section size
 * list. Returns 1, 0 after a warning. */
QTAR_API int qtar__add_section_kb(uint64_t bytes);

/* The exit routine: releases the session, writes the status file and the
 * job log entry, and ends the process. Never returns. */
QTAR_API void cvexit(int status) __attribute__((noreturn));
/* Prints the message as an error and calls cvexit with status. */
QTAR_API void qtar__fatal(int status, const char *format, ...)
    __attribute__((noreturn, format(printf, 2, 3)));
QTAR_API void qtar__fatal_text(const char *text) __attribute__((noreturn));
/* Writes "status N" to the status file when one is known, sleeps 5 seconds
 * and exits with status. */
QTAR_API void qtar__early_exit(int status) __attribute__((noreturn));
/* Prints the message and takes the early exit with status 1. */
QTAR_API void qtar__cli_error(const char *format, const char *arg) __attribute__((noreturn));
/* Sets the path that the early exit and cvexit write (null: none). */
QTAR_API void qtar__set_status_file(const char *path);

/* Parses the lines of the BDF read from text (file names the BDF in
 * messages) under name type, into bdf. Returns the inclusion count; errors
 * are printed and counted in bdf->errors, bdf->status 31 or 35. */
QTAR_API int qtar__parse_bdf_text(const char *file, const char *text, int name_type,
                                  int ndmp_client, qtar_bdf *bdf);
/* Resolves, reads and parses the BDF; ends the session on failure. Returns
 * the inclusion count. */
QTAR_API int qtar__read_bdf(const char *name, int name_type, int ndmp_client);
/* Splits an optional "host:" prefix from name and makes the path absolute:
 * *host (heap, tag "CVqtar/bdf host"; null for this host) and *path (heap,
 * "CVqtar/constructed absolute path"). Returns 1, or 0 with *err. */
QTAR_API int qtar__resolve_bdf_name(const char *name, char **host, char **path, int *err);
/* The BDF of this session (null before qtar__read_bdf). */
QTAR_API qtar_bdf *qtar__session_bdf(void);
QTAR_API void qtar__free_bdf(qtar_bdf *bdf);
/* Fills the entry's match list: the paths its wildcards ("*", "?") match,
 * sorted, or the path alone (also with no_wildcard). Returns 0 after a
 * warning when a wildcard matched nothing; an expansion error returns 1
 * without a list. */
QTAR_API int qtar__expand_bdf_paths(qtar_bdf_entry *entry, int no_wildcard);
/* Runs one before/after program or applies one S/U item. Returns 1 when the
 * session may go on. */
QTAR_API int qtar__run_attachment(const char *item, const char *client, const char *path,
                                  int status);
/* The same with a program run as the local account named account (null:
 * kdtar's own user). Only root can switch; without root, or without such
 * an account, the program runs as kdtar's own user after a trace. */
QTAR_API int qtar__run_attachment_as(const char *item, const char *client, const char *path,
                                     int status, const char *account);

QTAR_END_DECLS

#endif
