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

#endif
