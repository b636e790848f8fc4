/* Utilities (cvu__): the module frame of the core utilities and what this
 * host, its administrative server, the process's user and its shared
 * administrative connection are. Facts are registered by the program's
 * start-up and read by the connection manager and every module that talks
 * to the administrative server. State is per thread; call cvu__init first.
 *
 * The module registers two error tables: module 143 ("DV.cvu") and module
 * 189 ("DV.dvtar"), the texts of the backup engine's exit codes (exit code
 * n is 0x2000bd00 + n). */
#ifndef KD_CORE_UTILITIES_H
#define KD_CORE_UTILITIES_H

#include <stdarg.h>
#include <stdint.h>

#include "core/common/export.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by cvu__init. */
#define CVU_VERSION 10000

/* The module's error codes (module 143, "DV.cvu"), in the table's order. */
#define CVU_ERRORS(X)                                                                              \
    X(CVU_ERR_NO_MEMORY, 0x20008f01, "out of memory")                                              \
    X(CVU_ERR_EMPTY_COMMAND, 0x20008f05, "empty command line")                                     \
    X(CVU_ERR_PROGRAM_FAILED, 0x20008f06, "invoked program failed")                                \
    X(CVU_ERR_PROGRAM_SIGNALLED, 0x20008f07, "invoked program signalled")                          \
    X(CVU_ERR_TIME_UNITS, 0x20008f08, "bad time units expression")                                 \
    X(CVU_ERR_CHECKSUM, 0x20008f09, "checksum mismatch")                                           \
    X(CVU_ERR_NOT_SETUID, 0x20008f0a, "program isn't stamped setuid-root")                         \
    X(CVU_ERR_NO_TEMP_DIR, 0x20008f0b, "no temp directory pre-registered")                         \
    X(CVU_ERR_PROGRAM_NOT_FOUND, 0x20008f0c, "requested program not found")                        \
    X(CVU_ERR_HOST_ID_REGISTERED, 0x20008f0d, "host id already registered")                        \
    X(CVU_ERR_NOT_REGISTERED, 0x20008f0e, "host id or data not registered")                        \
    X(CVU_ERR_NOT_MEMBER, 0x20008f0f, "this host is not yet identified as an admin domain member") \
    X(CVU_ERR_NO_ADMIN_ID, 0x20008f10, "the admin server is not yet identified")                   \
    X(CVU_ERR_NO_ADMIN_CONTACT, 0x20008f11, "no contact information exists for the admin server")  \
    X(CVU_ERR_HOST_NOT_IN_SERVICE, 0x20008f12, "this host is not in service")                      \
    X(CVU_ERR_ADMIN_NOT_IN_SERVICE, 0x20008f13, "administrative server is not in service")         \
    X(CVU_ERR_NAME_TOO_LONG, 0x20008f14, "host name is too long")                                  \
    X(CVU_ERR_NO_SHARED_CONN, 0x20008f15, "administrative server connection not registered")       \
    X(CVU_ERR_NO_USER, 0x20008f16, "no user registered")                                           \
    X(CVU_ERR_NO_TIME_RANGE, 0x20008f17, "time range expression missing")                          \
    X(CVU_ERR_END_NOT_LATER, 0x20008f18, "end time is not later than start time")                  \
    X(CVU_ERR_TIME_FORMAT, 0x20008f19, "invalid time format")                                      \
    X(CVU_ERR_PATH_TOO_LONG, 0x20008f1a, "pathname too long")                                      \
    X(CVU_ERR_BUFFER_TOO_SHORT, 0x20008f1b, "internal buffer length too short")                    \
    X(CVU_ERR_BAD_UUID, 0x20008f80, "bad UUID string (warning)")                                   \
    X(CVU_ERR_BAD_DAY, 0x20008f1c, "bad day specifier")                                            \
    X(CVU_ERR_TOKEN_TOO_LONG, 0x20008f1d, "token too long")
enum { CVU_ERRORS(ER_CODE_CONSTANT) };

/* Texts of the backup engine's exit codes (module 189, "DV.dvtar"). */
#define CVU_DVTAR_BASE 0x2000bd00
#define CVU_DVTAR_ERRORS(X)                                                                        \
    X(CVU_DVTAR_01, 0x2000bd01, "command line error")                                              \
    X(CVU_DVTAR_02, 0x2000bd02, "no pathnames were found")                                         \
    X(CVU_DVTAR_03, 0x2000bd03, "not logged in as root (but -R was supplied)")                     \
    X(CVU_DVTAR_04, 0x2000bd04, "no processes available now")                                      \
    X(CVU_DVTAR_05, 0x2000bd05, "couldn't execute an Keldrin subprogram")                          \
    X(CVU_DVTAR_06, 0x2000bd06, "couldn't obtain a system resource")                               \
    X(CVU_DVTAR_07, 0x2000bd07, "process was interrupted")                                         \
    X(CVU_DVTAR_08, 0x2000bd08, "an EOF was read from standard input")                             \
    X(CVU_DVTAR_09, 0x2000bd09, "an unexpected fatal system error was encountered")                \
    X(CVU_DVTAR_0a, 0x2000bd0a, "versions of Keldrin components are incompatible")                 \
    X(CVU_DVTAR_0b, 0x2000bd0b, "executed before/after backup program failed")                     \
    X(CVU_DVTAR_0c, 0x2000bd0c, "can't setup background I/O transcript file")                      \
    X(CVU_DVTAR_0d, 0x2000bd0d, "backup killed")                                                   \
    X(CVU_DVTAR_0e, 0x2000bd0e, "client host ran out of heap space")                               \
    X(CVU_DVTAR_0f, 0x2000bd0f, "client belongs to another administrative domain")                 \
    X(CVU_DVTAR_13, 0x2000bd13, "the requested backup level is not supported for this database")   \
    X(CVU_DVTAR_14, 0x2000bd14, "client is unavailable")                                           \
    X(CVU_DVTAR_15, 0x2000bd15, "communications failure with client")                              \
    X(CVU_DVTAR_16, 0x2000bd16, "media server is unavailable")                                     \
    X(CVU_DVTAR_17, 0x2000bd17, "communications failed with media server")                         \
    X(CVU_DVTAR_18, 0x2000bd18, "administrative server is unavailable")                            \
    X(CVU_DVTAR_19, 0x2000bd19, "communications failed with administrative server")                \
    X(CVU_DVTAR_1a, 0x2000bd1a, "host containing BDF is unavailable")                              \
    X(CVU_DVTAR_1b, 0x2000bd1b, "communications failed with host containing BDF")                  \
    X(CVU_DVTAR_1c, 0x2000bd1c, "host containing index files is unavailable")                      \
    X(CVU_DVTAR_1d, 0x2000bd1d, "communications failed with host containing index files")          \
    X(CVU_DVTAR_1e, 0x2000bd1e, "BDF not found")                                                   \
    X(CVU_DVTAR_1f, 0x2000bd1f, "BDF contents are invalid")                                        \
    X(CVU_DVTAR_20, 0x2000bd20, "volume id file could not be read or written")                     \
    X(CVU_DVTAR_21, 0x2000bd21, "backup history file could not be read or written")                \
    X(CVU_DVTAR_22, 0x2000bd22, "index file could not be read or written")                         \
    X(CVU_DVTAR_23, 0x2000bd23, "Windows BDF contains relative pathname(s)")                       \
    X(CVU_DVTAR_24, 0x2000bd24, "undefined user or missing login token")                           \
    X(CVU_DVTAR_25, 0x2000bd25, "restart of this operation is not possible")                       \
    X(CVU_DVTAR_26, 0x2000bd26, "record label event error")                                        \
    X(CVU_DVTAR_27, 0x2000bd27, "volume is in use for writing by another process")                 \
    X(CVU_DVTAR_28, 0x2000bd28, "tape drive is busy")                                              \
    X(CVU_DVTAR_29, 0x2000bd29, "cannot open tape drive")                                          \
    X(CVU_DVTAR_2a, 0x2000bd2a, "tape drive is not ready")                                         \
    X(CVU_DVTAR_2b, 0x2000bd2b, "media error")                                                     \
    X(CVU_DVTAR_2c, 0x2000bd2c, "media is write protected")                                        \
    X(CVU_DVTAR_2d, 0x2000bd2d, "tape drive reported unexpected error")                            \
    X(CVU_DVTAR_2e, 0x2000bd2e, "tape drive does not exist")                                       \
    X(CVU_DVTAR_2f, 0x2000bd2f, "no permission to access tape drive")                              \
    X(CVU_DVTAR_30, 0x2000bd30, "no permission to access remote tape drive")                       \
    X(CVU_DVTAR_32, 0x2000bd32, "requested backup image file doesn't exist")                       \
    X(CVU_DVTAR_33, 0x2000bd33, "volume set is corrupt")                                           \
    X(CVU_DVTAR_34, 0x2000bd34, "backup image is corrupt")                                         \
    X(CVU_DVTAR_35, 0x2000bd35, "inconsistent labeling attempted on volume set")                   \
    X(CVU_DVTAR_36, 0x2000bd36, "position within volume set is unknown")                           \
    X(CVU_DVTAR_37, 0x2000bd37, "the wrong volume was mounted")                                    \
    X(CVU_DVTAR_38, 0x2000bd38, "backup image or volume is not yet expired")                       \
    X(CVU_DVTAR_39, 0x2000bd39, "volume has already expired")                                      \
    X(CVU_DVTAR_3a, 0x2000bd3a, "backup image expires later than volume set")                      \
    X(CVU_DVTAR_3b, 0x2000bd3b, "volume set is closed for additions")                              \
    X(CVU_DVTAR_3c, 0x2000bd3c, "could not create or link to object")                              \
    X(CVU_DVTAR_3d, 0x2000bd3d, "destination directory doesn't exist")                             \
    X(CVU_DVTAR_3e, 0x2000bd3e, "position string is invalid")                                      \
    X(CVU_DVTAR_3f, 0x2000bd3f, "unable to protect object")                                        \
    X(CVU_DVTAR_40, 0x2000bd40, "unable to close object")                                          \
    X(CVU_DVTAR_41, 0x2000bd41, "unable to set object attributes")                                 \
    X(CVU_DVTAR_42, 0x2000bd42, "unable to write to object")                                       \
    X(CVU_DVTAR_43, 0x2000bd43, "unable to seek within object")                                    \
    X(CVU_DVTAR_44, 0x2000bd44, "no rights to access backup image")                                \
    X(CVU_DVTAR_46, 0x2000bd46, "drive is not connected to a library or its db is missing")        \
    X(CVU_DVTAR_47, 0x2000bd47, "drive or library database is corrupt")                            \
    X(CVU_DVTAR_48, 0x2000bd48, "library encountered an empty storage element during swap")        \
    X(CVU_DVTAR_49, 0x2000bd49, "could not find an eligible slot in library")                      \
    X(CVU_DVTAR_4a, 0x2000bd4a, "library error")                                                   \
    X(CVU_DVTAR_4b, 0x2000bd4b, "barcode is required on, but missing from, volume")                \
    X(CVU_DVTAR_4c, 0x2000bd4c, "connection to kdrobotd was lost unexpectedly")                    \
    X(CVU_DVTAR_50, 0x2000bd50, "attempted to change recording mode, not at BOT")                  \
    X(CVU_DVTAR_51, 0x2000bd51, "volume mount mode doesn't match attempted device usage")          \
    X(CVU_DVTAR_52, 0x2000bd52, "quit out of manual mode after autoswap failure")                  \
    X(CVU_DVTAR_53, 0x2000bd53, "backup image verification failed")                                \
    X(CVU_DVTAR_54, 0x2000bd54, "media block size exceeds configured max blocking factor")         \
    X(CVU_DVTAR_55, 0x2000bd55, "failed to unload tape drive")                                     \
    X(CVU_DVTAR_5a, 0x2000bd5a, "a service that must be stopped is running")                       \
    X(CVU_DVTAR_5b, 0x2000bd5b, "a service that must be running is stopped")                       \
    X(CVU_DVTAR_5c, 0x2000bd5c, "a required system library is unavailable")                        \
    X(CVU_DVTAR_5d, 0x2000bd5d, "internal kdtar error")                                            \
    X(CVU_DVTAR_5e, 0x2000bd5e, "all requested files failed")                                      \
    X(CVU_DVTAR_5f, 0x2000bd5f, "one or more errors occurred during backup")                       \
    X(CVU_DVTAR_60, 0x2000bd60, "must be root to perform this operation")                          \
    X(CVU_DVTAR_61, 0x2000bd61, "NDMP server reported a general error (name not found?)")          \
    X(CVU_DVTAR_62, 0x2000bd62, "NDMP server reported an unknown error")                           \
    X(CVU_DVTAR_63, 0x2000bd63, "NDMP configuration error")                                        \
    X(CVU_DVTAR_64, 0x2000bd64, "some pathnames were not found")                                   \
    X(CVU_DVTAR_65, 0x2000bd65, "some pathnames were inaccessible")                                \
    X(CVU_DVTAR_66, 0x2000bd66, "some clients were inaccessible")                                  \
    X(CVU_DVTAR_67, 0x2000bd67, "communication failed with one or more clients")                   \
    X(CVU_DVTAR_6e, 0x2000bd6e, "direct to block positioning is not available")                    \
    X(CVU_DVTAR_6f, 0x2000bd6f, "could not obtain status from remote host")                        \
    X(CVU_DVTAR_70, 0x2000bd70, "some of the requested pathnames encountered errors")              \
    X(CVU_DVTAR_71, 0x2000bd71, "could not update the backup-dates file")                          \
    X(CVU_DVTAR_72, 0x2000bd72, "one or more warnings or non-critical errors reported")            \
    X(CVU_DVTAR_45, 0x2000bd45, "invalid decryption key")                                          \
    X(CVU_DVTAR_59, 0x2000bd59, "backup encryption error")                                         \
    X(CVU_DVTAR_10, 0x2000bd10, "received multiple NDMP_FH_ADD_NODE msgs with the same inode")     \
    X(CVU_DVTAR_73, 0x2000bd73, "invalid path specified for NDMP backup")                          \
    X(CVU_DVTAR_11, 0x2000bd11, "illegal arguments specified for NDMP request")                    \
    X(CVU_DVTAR_12, 0x2000bd12, "NDMP authorization failed")                                       \
    X(CVU_DVTAR_56, 0x2000bd56, "a tape may be stuck in a drive")
enum { CVU_DVTAR_ERRORS(ER_CODE_CONSTANT) };

/* Longest host name (a field of 128 bytes). */
#define CVU_HOST_NAME_MAX 127

/* Modes of cvu__assert_admin_qsd. */
#define CVU_ADMIN_QSD_KEEP 0     /* leave the flag */
#define CVU_ADMIN_QSD_CLEAR 1    /* this process is not the administrative service daemon */
#define CVU_ADMIN_QSD_SET 2      /* it is */
#define CVU_ADMIN_QSD_IF_ADMIN 3 /* it is when this host is the administrative server */

/* The host identity (the record of the host identity file). */
typedef struct cvu_host_id {
    uu_uuid host;            /* this host's uuid */
    uu_uuid admin;           /* the administrative server's uuid */
    tx_text_list *admin_ips; /* the administrative server's addresses */
    int cert_key_size;       /* 0 = not set */
    char dist_name[128];     /* empty = not set */
} cvu_host_id;

/* The host information block (tag "CVcvu/my host info"): texts, each null
 * when the system could not give it, stored in the same block. */
typedef struct cvu_host_info {
    char *host_name;
    char *os_name;
    char *os_release;
    char *os_version;
    char *machine;
    char *serial;
    int reserved[3];
} cvu_host_info;

/* The buffered connection handle of the connection manager. */
typedef struct cvd_bhandle cvd_bhandle;

/* Called by cvu__get_shared_conn with the registered handle, to open or
 * repair it; returns 1, or 0 with *err set. */
typedef int (*cvu_get_shared_conn_cb)(cvd_bhandle *registered, int *err);
/* Called by cvu__note_shared_conn_trouble with the handle and the error. */
typedef void (*cvu_shared_conn_trouble_cb)(cvd_bhandle *handle, int error);

CV_BEGIN_DECLS

/* Counted init and term of the thread's utilities. The first init
 * initialises the modules used (errors, files, network database, machine
 * information, memory, events, text, uuids) and registers both error tables.
 * The last term clears the registered host data and host identity. Returns
 * CVU_VERSION. */
CV_API int cvu__init(void);
CV_API void cvu__term(void);
/* The calling thread's utilities context (the module's block in the
 * thread's context array, shared with a thread that borrows the array), or
 * null when cvu__init has not been called on it (or its last cvu__term
 * has). */
CV_API void *cvu__get_module_context(void);

/* Registers a copy of id (its text list deep-copied) and counts the
 * registration. Errors: CVU_ERR_HOST_ID_REGISTERED (the first stays), a text
 * list copy error. With null: unregisters (CVU_ERR_NOT_REGISTERED when
 * nothing is registered). */
CV_API int cvu__register_host_id(const cvu_host_id *id, int *err);
/* Hands out the registered record (not a copy; valid until the next
 * registration) and returns the registration count (at least 1); 0 with
 * *id null and CVU_ERR_NOT_REGISTERED when none is registered. id may be
 * null. */
CV_API int cvu__get_host_id(const cvu_host_id **id, int *err);
/* 1 when a host identity is registered whose host uuid equals its
 * administrative server's. */
CV_API int cvu__is_admin_host(void);
/* Frees the text list inside a record the caller owns. */
CV_API void cvu__free_host_id_contents(cvu_host_id *id);

/* Replaces the registered names and address lists. A name of more than
 * CVU_HOST_NAME_MAX characters fails with CVU_ERR_NAME_TOO_LONG (the
 * administrative name is checked first). A list with entries is
 * deep-copied; a missing or empty list of a given name becomes a one-entry
 * list of the name. Errors: CVU_ERR_NAME_TOO_LONG, text list errors. */
CV_API int cvu__register_host_data(const char *admin_name, const tx_text_list *admin_ips,
                                   const char *host_name, const tx_text_list *host_ips, int *err);
/* The registered names (CVU_ERR_NOT_REGISTERED and null when empty). */
CV_API int cvu__get_host_name(const char **name, int *err);
CV_API int cvu__get_admin_name(const char **name, int *err);
/* The registered address lists (CVU_ERR_NOT_REGISTERED and null when they
 * have no entry). */
CV_API int cvu__get_host_iptl(const tx_text_list **list, int *err);
CV_API int cvu__get_admin_iptl(const tx_text_list **list, int *err);

/* Remembers the user the process acts for (the nil uuid forgets it). */
CV_API void cvu__register_user(const uu_uuid *user);
/* The registered user. Errors: CVU_ERR_NO_USER. */
CV_API int cvu__get_user(uu_uuid *user, int *err);

/* Registers the process's shared handle to the administrative server's
 * service daemon (null: none). */
CV_API void cvu__register_shared_conn(cvd_bhandle *handle);
/* Calls the getter callback first when one is set (its error gives a null
 * handle and fails), then hands out the registered handle. Errors:
 * CVU_ERR_NO_SHARED_CONN. */
CV_API int cvu__get_shared_conn(cvd_bhandle **handle, int *err);
/* The registered handle, without the getter. */
CV_API cvd_bhandle *cvu__get_shared_conn_int(void);
CV_API void cvu__set_get_shared_conn_cb(cvu_get_shared_conn_cb callback);
CV_API void cvu__set_shared_conn_trouble_cb(cvu_shared_conn_trouble_cb callback);
/* Reports a failed exchange on the shared handle to the trouble callback,
 * when both are set. */
CV_API void cvu__note_shared_conn_trouble(int error);

/* Sets the administrative-service-daemon flag by mode (CVU_ADMIN_QSD_*);
 * other modes leave it. */
CV_API void cvu__assert_admin_qsd(int mode);
/* The flag: requests of the administrative service daemon run locally. */
CV_API int cvu__is_local_admin_qsd(void);

/* The domain this host is joined to, cached: "." for a host in no domain.
 * *name points at the cache. Returns 1. */
CV_API int cvu__my_domain_name(const char **name, int *err);
/* Builds the host information block; the caller frees it with mm__free and
 * the tag "CVcvu/my host info". Returns 1, or 0 when it cannot be allocated. */
CV_API int cvu__get_my_host_info(cvu_host_info **info);

CV_END_DECLS

/* ---- Number, pointer and range lists, growable strings, small codecs ----
 *
 * A number list or pointer list is one heap block referred to by a pointer
 * that is null while the list is empty and unallocated. The first
 * allocation holds CVU_LIST_STEP items; a full list grows by the same step.
 * A range list is a number list of (first, last) pairs kept sorted by first
 * and without overlaps or touching pairs. */

/* Items of a list's first allocation and of each growth. */
#define CVU_LIST_STEP 20
/* Growth step of a text string's buffer. */
#define CVU_STR_STEP 256
/* Longest text one cvu__printf_to_str call appends, terminator included. */
#define CVU_PRINTF_MAX 2048
/* Longest line cvu__peruse_textb delivers in one piece. */
#define CVU_TEXTB_LINE_MAX 2047

/* Number list (tag "CVcvu/num list"). */
typedef struct cvu_num_list {
    int32_t capacity;
    int32_t count;
    int32_t values[];
} cvu_num_list;

/* Pointer list (tag "CVcvu/ptr list"); the items are not owned. */
typedef struct cvu_ptr_list {
    int32_t capacity;
    int32_t count;
    void *items[];
} cvu_ptr_list;

/* Growable text string; all zero when empty. The buffer (tag "CVcvu/text
 * string") always holds a terminator at end once allocated. */
typedef struct cvu_str {
    int capacity;
    int length;
    char *buf;
    char *end;
} cvu_str;

/* A text block and a cursor over it for cvu__peruse_textb. */
typedef struct cvu_textb {
    int length;
    const char *bytes;
} cvu_textb;
typedef struct cvu_textb_cursor {
    const cvu_textb *block;
    int position;
} cvu_textb_cursor;

/* Called with each line of a text block; setting *err stops the reading. */
typedef int (*cvu_textb_line_fn)(cvu_textb_cursor *cursor, const char *line, int *err);

/* Form bits of a day table row. */
#define CVU_DAY_FULL 0x01     /* full name */
#define CVU_DAY_PLURAL 0x02   /* plural */
#define CVU_DAY_ABBREV 0x04   /* abbreviation */
#define CVU_DAY_GROUP 0x08    /* group word (daily, weekday, weekend) */
#define CVU_DAY_RELATIVE 0x10 /* relative day (today, yesterday) */

/* Output flags of cvu__get_days_from_mask and cvu__get_day_from_value: one
 * of the first three form bits (0 means full), and: */
#define CVU_DAYS_FORM_MASK 0x07
#define CVU_DAYS_GROUPS 0x08 /* allow group words */
#define CVU_DAYS_LOWER 0x20  /* keep words in lower case */
#define CVU_DAYS_RUNS 0x40   /* join consecutive days into runs ("Monday-Friday") */

/* Day mask bits: Sunday is the highest, Saturday the lowest. */
#define CVU_SUNDAY 0x40
#define CVU_MONDAY 0x20
#define CVU_TUESDAY 0x10
#define CVU_WEDNESDAY 0x08
#define CVU_THURSDAY 0x04
#define CVU_FRIDAY 0x02
#define CVU_SATURDAY 0x01
#define CVU_ALL_DAYS 0x7f

/* A row of the day table: a word, its day bits, its day number (1 Sunday to
 * 7 Saturday, 0 for group words, -1 today, -2 yesterday) and its forms
 * (CVU_DAY_*). */
typedef struct cvu_day_row {
    const char *word;
    int bits;
    int number;
    int forms;
} cvu_day_row;

/* Longest text cvu__get_days_from_mask writes, terminator included. */
#define CVU_DAYS_TEXT_MAX 128

CV_BEGIN_DECLS

/* The day table, in its fixed order, ended by a row with an empty word. */
CV_API extern const cvu_day_row cvu__day_tab[];

/* Appends value to *list, allocating or growing it. Returns 1, or 0 with
 * CVU_ERR_NO_MEMORY (the list unchanged). */
CV_API int cvu__add_to_num_list(cvu_num_list **list, int value, int *err);
/* Frees *list and sets it to null. Returns 1. */
CV_API int cvu__free_num_list(cvu_num_list **list);
/* 1 when a and b hold the same values in the same order (null equals empty). */
CV_API int cvu__equiv_num_list(const cvu_num_list *a, const cvu_num_list *b);
/* Frees *dst and appends each value of src to it (null src: *dst stays null).
 * Returns 1, or 0 with CVU_ERR_NO_MEMORY and *dst freed. */
CV_API int cvu__copy_num_list(cvu_num_list **dst, const cvu_num_list *src, int *err);
/* Index of the first value equal to value in *index and 1; -1 and 0 when
 * absent or the list is null. */
CV_API int cvu__find_in_num_list(const cvu_num_list *list, int value, int *index);
/* As for number lists, with pointers. */
CV_API int cvu__add_to_ptr_list(cvu_ptr_list **list, void *item, int *err);
CV_API int cvu__free_ptr_list(cvu_ptr_list **list);

/* Adds (first, last) to a range list, merging overlapping and touching
 * pairs: adding (5, 9) to [(1, 4)] gives [(1, 9)]. Returns 1, or 0 with
 * CVU_ERR_NO_MEMORY. */
CV_API int cvu__add_to_range_list(cvu_num_list **list, int first, int last, int *err);
/* Removes (first, last) from a range list; the bounds stay in the list:
 * removing (3, 5) from [(1, 9)] gives [(1, 3), (5, 9)]. An emptied list is
 * freed and *list set to null. Returns 1, or 0 with CVU_ERR_NO_MEMORY. */
CV_API int cvu__remove_from_range_list(cvu_num_list **list, int first, int last, int *err);

/* Zeroes a text string record. */
CV_API void cvu__init_str(cvu_str *str);
/* Appends text (null or empty does nothing). Returns 1, or 0 when the
 * buffer cannot grow (the string unchanged). */
CV_API int cvu__append_to_str(cvu_str *str, const char *text);
/* Formats at most CVU_PRINTF_MAX - 1 characters and appends them; returns
 * as cvu__append_to_str. */
CV_API int cvu__vprintf_to_str(cvu_str *str, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
CV_API int cvu__printf_to_str(cvu_str *str, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Frees the buffer and zeroes the record; a null record is accepted. */
CV_API void cvu__free_str(cvu_str *str);

/* Delivers the lines of the cursor's block from its position to fn: a line
 * ends at a newline or a NUL (not delivered), a partial last line is
 * delivered too. A line of CVU_TEXTB_LINE_MAX characters is delivered as it
 * is and the call returns; the next call goes on at the cursor. Returns 1,
 * or 0 with the error fn set (reading stops there). */
CV_API int cvu__peruse_textb(cvu_textb_cursor *cursor, cvu_textb_line_fn fn, int *err);

/* Writes the words for the days of mask into buf (CVU_DAYS_TEXT_MAX bytes)
 * by flags (CVU_DAYS_*) and returns buf: mask 0x3e with CVU_DAY_FULL |
 * CVU_DAYS_RUNS gives "Monday-Friday". */
CV_API char *cvu__get_days_from_mask(int mask, int flags, char *buf);
/* The word of a day number (1 to 7, -1, -2) in the form of flags, or the
 * empty text; returns buf (at least 16 bytes). */
CV_API char *cvu__get_day_from_value(int number, int flags, char *buf);
/* Reads day words, ranges ("mon-fri") and group words, separated by blanks
 * or commas, into *mask. Returns 1 when every word was understood; else 0
 * with CVU_ERR_BAD_DAY and the first bad word in bad (bad_len bytes, when
 * given), or CVU_ERR_TOKEN_TOO_LONG when the text with commas passes 1500
 * characters or the bad word does not fit. */
CV_API int cvu__get_days_from_string(const char *text, int *mask, char *bad, int bad_len, int *err);
/* The day number of a word of the table (case ignored); 0 for group words
 * and unknown words. */
CV_API int cvu__get_day_value_from_string(const char *word);

/* Writes value as width - 1 octal digits, zero-padded and right-aligned,
 * into field; the last byte is not touched and digits that do not fit are
 * dropped from the left. */
CV_API void cvu__to_oct_proc(uint32_t value, int width, char *field);
/* Reads an octal number from a field of width bytes: leading white space
 * skipped, digits until the width is used or another character comes,
 * which must be a NUL or white space. Returns the value, or -1 for a field
 * of only white space or a bad character. */
CV_API int32_t cvu__from_oct_proc(int width, const char *field);
/* The letter of the file type in bits 12 to 15 of mode ("-" file, "d"
 * directory, "l" link, ...; "?" for none). */
CV_API char cvu__mode_to_char(unsigned int mode);

CV_END_DECLS

/* ---- Codes, decoders and text codes ---- */

/* Duration units (cvu_duration.unit). */
#define CVU_UNIT_DISABLED 0
#define CVU_UNIT_SECOND 1
#define CVU_UNIT_MINUTE 2
#define CVU_UNIT_HOUR 3
#define CVU_UNIT_DAY 4
#define CVU_UNIT_WEEK 5
#define CVU_UNIT_MONTH 6
#define CVU_UNIT_YEAR 7
#define CVU_UNIT_FOREVER 8

/* A duration: a count of a unit. */
typedef struct cvu_duration {
    int32_t count;
    int32_t unit;
} cvu_duration;

/* Modes of cvu__decode_time. */
#define CVU_TIME_LOOSE 0      /* fields of one or more digits */
#define CVU_TIME_STRICT 1     /* hour of one or two digits, minutes and seconds of two */
#define CVU_TIME_END_OF_DAY 2 /* as loose, and 24:00 is 86400 */

/* Flags of cvu__decode_date. */
#define CVU_DATE_ANY_DAY 0x1 /* any day up to 31 in any month */

/* Database backup content codes. */
#define CVU_TRVCT_FULL 1
#define CVU_TRVCT_INCREMENTAL 2
#define CVU_TRVCT_ARCHIVELOG 3
#define CVU_TRVCT_AUTOBACKUP 4

/* Backup levels beyond 0 to 9. */
#define CVU_LEVEL_INCR 10
#define CVU_LEVEL_OFFSITE 11

/* Component numbers: the first and last of cvu__component_name's table, and
 * the ones other modules name. */
#define CVU_COMPONENT_FIRST 1
#define CVU_COMPONENT_LAST 89
#define CVU_COMPONENT_KDTAR 1
#define CVU_COMPONENT_KDSERVICED 10
#define CVU_COMPONENT_KDSCHEDULED 15
#define CVU_COMPONENT_KDTOOL 51
#define CVU_COMPONENT_KDNOTIFY 66

/* Size of a tar header block. */
#define CVU_TAR_BLOCK 512

/* The internal record of a ustar header. */
typedef struct cvu_tar_header {
    int32_t mode;
    int32_t uid;
    int32_t gid;
    int32_t size;
    int32_t mtime;
    int32_t version;
    int32_t devmajor;
    int32_t devminor;
    char name[101];
    char linkname[101];
    char uname[33];
    char gname[33];
    char prefix[156];
    char typeflag;
} cvu_tar_header;

/* Sizes of the text buffers the text codes write. */
#define CVU_LEVEL_TEXT_MAX 16
#define CVU_TRVCT_TEXT_MAX 24
#define CVU_TIME_TEXT_MAX 16
#define CVU_TIMEUNITS_TEXT_MAX 32
/* Longest text cvu__time_ranges_to_text writes per range ("hh:mm:ss-hh:mm:ss,"). */
#define CVU_TIME_RANGE_TEXT_MAX 20

CV_BEGIN_DECLS

/* The text of a backup level into buf (CVU_LEVEL_TEXT_MAX): "0" to "9",
 * "incr", "offsite", else "INVALID". Returns buf. */
CV_API char *cvu__bu_level_text(int level, char *buf);
/* The program or directory name of a component number whose low 16 bits,
 * taken as signed, are 1 to 89 (11 and 61 excepted); "" otherwise. Static. */
CV_API const char *cvu__component_name(int number);
/* The number of the first component named name (case ignored), or 0. */
CV_API int cvu__decode_component_name(const char *name);
/* "full", "incremental", "archivelog", "autobackup" for the content codes,
 * else "INVALID(0x%X)", into buf (CVU_TRVCT_TEXT_MAX). Returns buf. */
CV_API char *cvu__trvct_to_text(int code, char *buf);
/* The content code of "full", "incr"/"incremental", "arch"/"archlog"/
 * "archivelog", "auto"/"autobackup" (case counts): 1 and *code; else 0 and
 * *code 0. */
CV_API int cvu__text_to_trvct(const char *text, int *code);
/* The content type of a database backup piece (the CVU_TRVCT_* codes) as
 * the piece listings show it: the words of cvu__trvct_to_text, into buf
 * (CVU_TRVCT_TEXT_MAX). Returns buf. */
CV_API char *cvu__oract_to_text(int code, char *buf);
/* The content type of a word, as cvu__text_to_trvct reads it: 1 and *code,
 * else 0 and *code 0. */
CV_API int cvu__text_to_oract(const char *text, int *code);
/* The text of a backup engine exit code: 0 gives 1 and ""; 1 to 255 the
 * row of 0x2000bd00 + code; others the row of CVU_ERR_PROGRAM_FAILED.
 * Returns 1 with the row text, or 0 and "" when there is no row. */
CV_API int cvu__qtar_error_text(int exit_code, const char **text);

/* Decoders: 1 on success, 0 on failure; the output is cleared first. */
/* One of the 26 boolean words (case ignored) into *value (0 or 1). */
CV_API int cvu__decode_bool(const char *text, unsigned char *value);
/* An optional "-" and digits only; a magnitude above 2147483647 sets errno
 * to ERANGE and fails. The empty text and a lone "-" give 0. */
CV_API int cvu__decode_dec(const char *text, int *value);
/* Digits only; above 4294967295 sets ERANGE and fails; "" gives 0. */
CV_API int cvu__decode_udec(const char *text, unsigned int *value);
/* "month/day" (year 0) or "year/month/day" (two-digit years: 70-99 are
 * 19xx, 00-69 20xx), checked against the month's length unless flags has
 * CVU_DATE_ANY_DAY; *fields gets 2 or 3. */
CV_API int cvu__decode_date(const char *text, int flags, int *year, int *month, int *day,
                            int *fields);
/* A time of day "hhmm", "h:mm" or "h:mm:ss" in mode CVU_TIME_* into seconds
 * after midnight. */
CV_API int cvu__decode_time(const char *text, int mode, int *seconds);
/* "hh:mm", or "hh:mm:ss" when the seconds are not whole minutes, into buf
 * (CVU_TIME_TEXT_MAX); null for a value outside 0 to 86400. */
CV_API char *cvu__encode_time(int seconds, char *buf);
/* Reads ranges "start-end" separated by blanks or commas into the range
 * list *ranges (an end of 00:00 is 86400). Errors: CVU_ERR_NO_TIME_RANGE (a
 * token without "-"), CVU_ERR_TIME_FORMAT (a bad time, or a text with commas
 * of more than 1023 characters), CVU_ERR_END_NOT_LATER; on failure *ranges
 * is freed. reserved is not used. */
CV_API int cvu__parse_time_ranges(const char *text, int reserved, cvu_num_list **ranges, int *err);
/* The ranges as "start-end" pairs joined by ",", or "none"; buf must hold
 * CVU_TIME_RANGE_TEXT_MAX bytes per range, or 5. Returns buf. */
CV_API char *cvu__time_ranges_to_text(const cvu_num_list *ranges, char *buf);
/* "disabled", "forever", "%d <unit>[s]" or "unknown" into buf
 * (CVU_TIMEUNITS_TEXT_MAX). Returns buf. */
CV_API char *cvu__timeunits_to_text(int count, int unit, char *buf);
/* Reads a duration from the tokenizer state: "dummy"/"disabled", "forever",
 * a count and a unit word (case counts) as one token ("3days") or two.
 * Fails with CVU_ERR_TIME_UNITS (the state restored); with no token left it
 * fails with the tokenizer's error (0 at the end). */
CV_API int cvu__parse_timeunits(tx_token_state *state, int *count, int *unit, int *err);
/* A number and "kb", "mb" or "gb" (case ignored) into bytes. */
CV_API int cvu__decode_ckpt_freq(const char *text, uint64_t *bytes);
/* Appends the uuid of each text to *uuids; texts that do not convert are
 * skipped and the call then fails with CVU_ERR_BAD_UUID. */
CV_API int cvu__text_to_uuid_list(const tx_text_list *texts, uu_list **uuids, int *err);
/* Appends the text form of each uuid to *texts (null list: none). */
CV_API int cvu__uuid_to_text_list(const uu_list *uuids, tx_text_list **texts, int *err);
/* Checks the checksum of a ustar header of CVU_TAR_BLOCK bytes and fills
 * out. Errors: CVU_ERR_CHECKSUM. */
CV_API int cvu__exttoint_header(const unsigned char *header, cvu_tar_header *out, int *err);

CV_END_DECLS

/* ---- Child programs and temporary names ---- */

/* Tokenizer flags cvu__parse_cmdline adds to the caller's. */
#define CVU_CMDLINE_TOKEN_FLAGS (TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY)

/* Flags of cvu__start_invoke. */
#define CVU_START_OWN_OUTPUT 0x1 /* the child writes to this process's output */
/* Flags of cvu__run. */
#define CVU_RUN_DELETE_ON_SUCCESS 0x1 /* remove the output file when the child exits with 0 */
#define CVU_RUN_DELETE_EMPTY 0x2      /* remove an empty output file */

/* Prefix of cvu__run's output files. */
#define CVU_RUN_PREFIX "DVrun"
/* Longest path of a temporary name or an expanded path, terminator
 * included. */
#define CVU_PATH_MAX 260
/* Most letters a temporary name's counter takes. */
#define CVU_TEMP_LETTERS 6

/* A user to run a program as: a program runs with that user's identity
 * (this process must be root to switch). token -1: not looked up yet. */
typedef struct cvu_logon {
    char domain[64];
    char user[32];
    char password[128];
    int token;
} cvu_logon;

/* Outcome of cvu__run: status 0, or CVU_ERR_PROGRAM_FAILED with the
 * child's nonzero exit code. */
typedef struct cvu_run_record {
    int status;
    int exit_code;
    unsigned char ended;
} cvu_run_record;

CV_BEGIN_DECLS

/* Splits text into an argument list (flags TX_TOK_* plus
 * CVU_CMDLINE_TOKEN_FLAGS); the slot after the last argument is null, so
 * (*args)->entries serves as an argument vector. Errors:
 * CVU_ERR_EMPTY_COMMAND (no token), tokenizer and text list errors. */
CV_API int cvu__parse_cmdline(const char *text, int flags, tx_text_list **args, int *err);
/* Starts path with argv (a null-ended vector; never through a shell);
 * fds[0..2] become the child's standard input, output and error (-1: this
 * process's); the child inherits no other descriptor that is close-on-exec,
 * and has the ordinary signal mask and dispositions of SIGINT and SIGTERM.
 * With user (not null) the child runs as that local account with its
 * groups (this process must be root). *pid gets the child. Errors:
 * CVU_ERR_PROGRAM_NOT_FOUND (no such user), 0x10000000 plus the system error
 * of the fork, the identity switch or the exec. */
CV_API int cvu__spawn(const char *path, char *const *argv, const int fds[3], const char *user,
                      int *pid, int *err);
/* As cvu__spawn, and the child leads a new process group (its id is
 * *pid), so that the child and whatever it starts can be signalled
 * together. Errors: those of cvu__spawn (the system error of setpgid
 * too). */
CV_API int cvu__spawn_group(const char *path, char *const *argv, const int fds[3], const char *user,
                            int *pid, int *err);
/* Starts the program named by the command's first word (a path: no search,
 * no suffix added) with the words as its argument vector, never through a
 * shell. With CVU_START_OWN_OUTPUT the child writes to this process's
 * output; else, with prefix and outpath, to a new temporary file whose
 * name (tag "CVcvu/output file") goes to *outpath; else to nothing. With
 * logon the child runs as that user. *pid gets the process id, associated
 * with the event manager. reserved is not used. Errors:
 * CVU_ERR_EMPTY_COMMAND, CVU_ERR_PROGRAM_NOT_FOUND (no such file, or no
 * such user), CVU_ERR_NO_TEMP_DIR, CVU_ERR_PATH_TOO_LONG, 0x10000000 plus
 * the system error (the output file then holds "cannot invoke ..."). */
CV_API int cvu__start_invoke(const char *command, int flags, cvu_logon *logon, int reserved,
                             const char *prefix, char **outpath, int *pid, int *err);
/* Starts the program (with outpath: its output in a temporary file of
 * prefix CVU_RUN_PREFIX, else in this process's output) and serves the
 * thread's events until it ends. *status is 0, CVU_ERR_PROGRAM_FAILED with
 * the child's exit code in *exit_code, or CVU_ERR_PROGRAM_SIGNALLED with
 * the number of the signal that ended it. flags CVU_RUN_*. Errors: those of
 * cvu__start_invoke and the event loop (the output file is then
 * deleted). */
CV_API int cvu__run(const char *command, int flags, cvu_logon *logon, char **outpath, int *status,
                    int *exit_code, int *err);
/* The child-process event callback of cvu__run: handle is its
 * cvu_run_record, which gets the child's end as cvu__run gives it. */
CV_API void cvu__process_kid(int kind, int pid, void *handle, int *err);
/* The child-finished flag; clear nonzero resets it. */
CV_API int cvu__test_child_finished(int clear);
/* Deletes the file *path names, frees the name and clears *path (null:
 * nothing to do). A failed delete returns 0 with the errno value. */
CV_API int cvu__delete_outfile(char **path, int *err);
/* Registers a copy of dir as the temporary directory (null or "": none).
 * Returns 1. */
CV_API int cvu__register_temp_dir(const char *dir);
/* A name that does not exist yet: dir (or the registered directory) joined
 * with prefix (an absolute prefix is the whole base), the process id and
 * letters counting per prefix (a, b, ..., z, aa, ...). *name is a heap copy
 * (tag "CVcvu/temp name"). Errors: CVU_ERR_NO_TEMP_DIR,
 * CVU_ERR_PATH_TOO_LONG, CVU_ERR_BUFFER_TOO_SHORT (the counter needs more
 * than CVU_TEMP_LETTERS letters), the errno of the existence test. */
CV_API int cvu__temp_name(const char *dir, const char *prefix, char **name, int *err);
/* Copies path into out (size bytes), replacing each "%NAME%" by the
 * variable's value (empty when undefined); a "%" without a closing one
 * stays. Errors: CVU_ERR_PATH_TOO_LONG. */
CV_API int cvu__expand_path(char *out, const char *path, unsigned size, int *err);
/* Nothing to do on this platform; returns 1. */
CV_API int cvu__set_interrupts(int reserved, int *err);
/* Fails with CVU_ERR_NOT_SETUID on this platform. */
CV_API int cvu__set_proc_privs(int reserved1, int reserved2, int *err);

CV_END_DECLS

#endif
