/* Tools module (qtl__): what every daemon and tool of the system shares.
 * This part: the listen handle, the set of listening sockets on which a
 * daemon accepts connections (on the wildcard address of both families
 * where the system has them, on a fixed port or a free port of a range,
 * kept out of child processes), with the interfaces at which it can be
 * reached written into its rock file.
 *
 * Errors are those of module 153 ("qtl"); socket errors of the listen come
 * as the bare socket numbers (NS_SOCK_ADDRESS_IN_USE). State is per thread;
 * a listen handle belongs to the thread that opened it. */
#ifndef KD_CORE_TOOLS_H
#define KD_CORE_TOOLS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/common/qtl_errors.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/network/network_database.h"
#include "core/devices/devices_serial_check.h"
#include "core/media/library_client_zantu.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output_errors.h"
#include "core/objects/class_objects_mail.h"
#include "core/catalog/volume_label_check.h"

/* A connection of the connection manager. */
typedef struct cvd_connection cvd_connection;

/* Version returned by qtl__init. */
#define QTL_VERSION 10000

/* Operations of qtl__listen (bits 0 to 3) and its option bit. */
#define QTL_LISTEN_OPEN 1
#define QTL_LISTEN_CLOSE 2
#define QTL_LISTEN_OP_MASK 0x0f
#define QTL_LISTEN_SOCK_BUF 0x10 /* buffer sizes from KDNDMP__SOCK_BUF_SIZE */

/* The environment variable of QTL_LISTEN_SOCK_BUF. */
#define QTL_SOCK_BUF_VARIABLE "KDNDMP__SOCK_BUF_SIZE"

/* Slots a listen handle starts with and grows by. */
#define QTL_LISTEN_SLOTS 8
/* Backlog of every listening socket. */
#define QTL_LISTEN_BACKLOG 10

/* Event state of a listen entry. */
#define QTL_EV_NONE 0    /* no accept event */
#define QTL_EV_EARLIER 1 /* registered by an earlier qtl__add_listen_ev */
#define QTL_EV_CURRENT 2 /* registered by the running qtl__add_listen_ev */

/* One listening socket: the address it is bound to (with the port), the
 * socket and its accept event's state. */
typedef struct qtl_listen_entry {
    ndaddr address;
    int sock;
    uint8_t event_state;
} qtl_listen_entry;

/* The listen handle (tag "KDqtl/listen handle"). */
typedef struct qtl_listen_handle {
    nd_iface_list *interfaces; /* last reported, or null */
    int capacity;
    int count;
    qtl_listen_entry entries[1]; /* capacity entries */
} qtl_listen_handle;

/* The release number of this build: the protocol version of IDENT. */
#define QTL_RELEASE 100400
/* Oldest accepted peer: QTL_RELEASE minus less than this. */
#define QTL_VERSION_WINDOW 199

/* How a run of the backup engine ended (qtl__classify_error). */
#define QTL_TEXT_SIZE 120
typedef struct qtl_exit_class {
    uint8_t fail;       /* the run failed */
    uint8_t data_err;   /* the data or the client is to blame */
    uint8_t dev_err;    /* the device is to blame */
    uint8_t fresh_vs;   /* 0, 1 or 2: a fresh volume set is needed */
    uint8_t need_op;    /* 0, or 1 to 3: the kind of operator action needed */
    uint8_t partial;    /* completed, with items missed */
    int32_t dev_delay;  /* seconds out of service; negative: until an operator acts */
    int32_t data_delay; /* seconds before a retry; -1 never */
    char text[QTL_TEXT_SIZE];
} qtl_exit_class;

/* The job a run belonged to, as far as the classification reads it. */
typedef struct qtl_job_ref {
    const char *id; /* the job id */
} qtl_job_ref;

/* Errors of the invoked program that the classification singles out. */
#define QTL_INVOKED_FAILED 0x20008f06    /* with the program's exit code */
#define QTL_INVOKED_SIGNALLED 0x20008f07 /* with the signal number */
#define QTL_NO_DATA_TO_BACKUP 0x20009018

/* Control function codes of CTL. */
#define QTL_CTL_SUSPEND 9
#define QTL_CTL_RESUME 10
#define QTL_CTL_SERVICE_DAEMON 4 /* sent to the service daemon instead of the scheduler */

/* Messages of module 153 and their lengths. */
#define QTL__CTL_REQ_MT 1
#define QTL__INQ_DEV_REQ_MT 2
#define QTL__INQ_DEV_RES_MT 3
#define QTL__INQ_MNT_REQ_MT 4
#define QTL__INQ_MNT_RES_MT 5
#define QTL_INQ_DEV_REQ_LEN 20
#define QTL_INQ_MNT_REQ_LEN 16
#define QTL_INQ_DEV_RES_LEN 36 /* two results and a text list's three words */
#define QTL_INQ_MNT_RES_LEN 28 /* a text list's three words */
#define QTL_CTL_REQ_LEN 32
#define QTL_CTL_WORD_A_AT 0
#define QTL_CTL_FUNCTION_AT 4
#define QTL_CTL_WORD_B_AT 8
#define QTL_CTL_WORD_C_AT 12
/* Components that serve CTL. */
#define QTL_COMPONENT_SERVICE_DAEMON 10
#define QTL_COMPONENT_SCHEDULER 15
/* The selector of the dynamic updates of a CTL with progress. */
#define QTL_CTL_DYN_SELECTOR 1

/* Flags of the domain shutdown. */
#define QTL_SHUTDOWN_NOW 0x02       /* exit immediately (else when idle) */
#define QTL_SHUTDOWN_PROGRESS 0x04  /* progress lines */
#define QTL_SHUTDOWN_QUIET 0x08     /* no error lines */
#define QTL_SHUTDOWN_CONTACT 0x10   /* send an empty flags word: contact, no exit */
#define QTL_SHUTDOWN_SHOW_NDMP 0x20 /* progress lines naming each skipped NDMP-accessed host */

/* Called for each progress update of a CTL: (0, first word, second word,
 * the rest of the update's body). */
typedef void (*qtl_progress_func)(int zero, int first, int second, const void *rest);

/* The progress record of a CTL with progress. */
typedef struct qtl_progress {
    qtl_progress_func routine;
    int done; /* set by the final reply */
} qtl_progress;

/* ---- Index listing ---- */

/* Options of the index listing, in this order. */
typedef struct qtl_ilist_options {
    unsigned char sections;   /* one summary line per section and inclusion */
    unsigned char sort_check; /* report names out of ascending order */
    unsigned char brief;      /* no volume, host, device, time, checkpoint, error details */
    unsigned char stat;       /* stat lines and the user and group map lines */
    unsigned char nocase;     /* the pattern is searched in the lower-cased path */
    unsigned char quiet;      /* no description lines that begin with "**" */
} qtl_ilist_options;

#define QTL_ILIST_LEVELS 300 /* directories open at once */

/* The state of one listing (qtl__ilist_init). */
typedef struct qtl_ilist_state {
    const qtl_ilist_options *options;
    const char *pattern;
    int line;        /* lines handed to qtl__ilist_line */
    int path_length; /* of the current directory's path */
    int stack[QTL_ILIST_LEVELS];
    int depth;
    int file_number, file_section, create_time, level, incl_level; /* -1: not given */
    int underflows;
    int incl_depth; /* components of the include path */
    unsigned char ascended, summary_printed, volume_pending, incl_pending, pattern_mode;
    char path[1280];
    char volume[32];
    char tag[32];
    char position[32]; /* the last "p" value */
    char include[1024];
    const char *error_prefix; /* printed before a "#" line's text */
} qtl_ilist_state;

CV_BEGIN_DECLS

/* Counted init and term of the thread's tools module: the first init
 * initialises the modules used and registers the error table. Returns
 * QTL_VERSION. */
CV_API int qtl__init(void);
CV_API void qtl__term(void);

/* Opens (QTL_LISTEN_OPEN) or closes (QTL_LISTEN_CLOSE) the listen handle
 * *handle. Open with addresses null listens on the wildcard address (IPv6
 * and, where IPv4 is not mapped, IPv4 too), on low_port when low_port
 * equals high_port, on a free port of low_port..high_port starting at a
 * random one, or on a port the system chooses when low_port is 0; then
 * writes the reachable interfaces with the port into the rock file
 * descriptor rock (-1: none). An open handle stays as it is. Close closes
 * every socket, removes their events, frees the handle (*handle becomes
 * null) and writes an empty interface list to rock; closing no handle
 * does nothing. Errors: QTL_ERR_NO_LISTEN_HANDLE (handle null),
 * QTL_ERR_LISTEN_OPERATION, QTL_ERR_CONTRADICTORY_ADDRESSES (wildcard and
 * specific addresses mixed), ND_ERR_BAD_PORT (high_port below low_port),
 * NS_SOCK_ADDRESS_IN_USE (every port taken), QTL_ERR_LISTEN_INDEX, socket,
 * interface list and rock file errors. */
CV_API int qtl__listen(int operation, qtl_listen_handle **handle, int low_port, int high_port,
                       const nd_address_list *addresses, int rock, int *err);
/* Registers an accept event (kind EV_SOCK_READ, the entry's address as the
 * handle argument) with callback and description for every socket of the
 * handle that has none; on failure removes those of this call again. A
 * null handle succeeds. Errors: those of ev__add. */
CV_API int qtl__add_listen_ev(qtl_listen_handle *handle, ev_callback callback,
                              const char *description, int *err);

/* ---- Message type names ---- */

/* The symbolic name of message of group module ("GEN__STATUS_MT",
 * "CVCF__FIND_FILE_REQ_MT", ...), or null for a group without a table, a
 * message id outside the group's table or an id the group does not use. */
CV_API const char *qtl__msg_name(int module, int message);

/* ---- Log files on the administrative server ---- */

/* Messages of the remote log files (group QTL), each answered by a STATUS:
 * LOG_OPEN (u32 name kind, the name and its NUL), LOG_WRITE (the text and
 * its NUL), LOG_PRUNE (u32 cut-off time of the log module), LOG_CLOSE. */
#define QTL__LOG_OPEN_REQ_MT 6
#define QTL__LOG_WRITE_REQ_MT 7
#define QTL__LOG_PRUNE_REQ_MT 8
#define QTL__LOG_CLOSE_REQ_MT 9
#define QTL_LOG_OPEN_NAME_AT 4
#define QTL_LOG_OPEN_REQ_LEN 24 /* plus the name's length (NUL and zero padding included) */
#define QTL_LOG_PRUNE_REQ_LEN 20
#define QTL_LOG_CLOSE_REQ_LEN 16

/* Opens a log (log_files.h) of the administrative-directory file (kind,
 * name): directly on the administrative server, else through its service
 * daemon (LOG_OPEN on a connection kept until qtl__log_close; the log's
 * lines and prunes are sent as LOG_WRITE and LOG_PRUNE). Errors: those of
 * cvd__is_local_ref, the name builder, the connect, the STATUS reply and
 * log__open. */
CV_API int qtl__log_open(int kind, const char *name, int *handle, int *err);
/* Sends LOG_CLOSE and ends the connection of a remote log (an exchange
 * failure returns at once), then closes the log. */
CV_API int qtl__log_close(int handle, int *err);
/* The service daemon's side: serves the QTL log request just read on c
 * with the connection's log *handle (-1 when none is open) and answers
 * with a STATUS (names confined as cvcf__local_dispatch does;
 * LOG_ERR_NOT_OPEN before an open). Returns 0 only with the error of
 * sending the reply. */
CV_API int qtl__local_log_dispatch(cvd_connection *c, int *handle, int *err);

/* Whether a peer of version may talk to this host: refused as too new
 * above QTL_RELEASE on the administrative server (QTL_ERR_CLIENT_TOO_NEW),
 * else accepted from version 12xxxx on or within QTL_VERSION_WINDOW below
 * QTL_RELEASE, else QTL_ERR_CLIENT_TOO_OLD. */
CV_API int qtl__check_ver_compat(int version, int *err);
/* Classifies the end of a backup engine run of job (may be null) with
 * error and exit_code (the exit code, or the signal for
 * QTL_INVOKED_SIGNALLED) into out. Returns 1 when the run succeeded, else
 * 0; out is filled in both cases. */
CV_API int qtl__classify_error(const qtl_job_ref *job, int error, int exit_code,
                               qtl_exit_class *out);
/* Shuts the service daemons of every host object of the domain down
 * (QTL_SHUTDOWN_* flags), the administrative server last; only on the
 * administrative server. NDMP-accessed hosts and hosts not in service are
 * skipped; a host whose daemon is not running is no failure. Errors:
 * QTL_ERR_NOT_ADMIN_SERVER (nobody contacted), QTL_ERR_NO_HOSTS,
 * QTL_ERR_NO_ADMIN_HOST, QTL_ERR_HOSTS_NOT_DOWN (after trying the others),
 * those of the object store's listing and of the host identity. */
CV_API int qtl__shutdown(int flags, int *err);

/* ---- Peer trust ---- */

/* Flags of qtl__trust_peer: QTL_TRUST_TEST_MODE passes the IP names
 * through the test address mapping, and this machine's own addresses prove
 * nothing even for this host; QTL_TRUST_TRACE prints trace lines at level 0. */
#define QTL_TRUST_TEST_MODE 0x01
#define QTL_TRUST_TRACE 0x02
/* Whether the peer on sock, whose certificate the SSL context ssl holds,
 * is the host the certificate names: *peer gets that host's uuid (nil when
 * the name cannot be read), and the peer's address must be one of the
 * host's IP names (or its resolved name), or, at a host other than the
 * administrative server, for a peer naming that server, one of the
 * addresses registered for it. An address of this machine counts only for
 * a certificate naming this host. Errors: QZN_ERR_SUSPECT_IDENTITY (with a
 * warning at level 6), QZN_ERR_BAD_DIST_NAME, those of the SSL layer, the
 * host identity and the object store. */
CV_API int qtl__trust_peer(int sock, const zn_cxt *ssl, int flags, uu_uuid *peer, int *err);

/* ---- NDMP device discovery ---- */

/* Discovery flags of qtl__dev_list; neither or both of the first two:
 * changers first, then tape drives. */
#define QTL_DEVLIST_CHANGERS 0x01
#define QTL_DEVLIST_DRIVES 0x02
#define QTL_DEVLIST_CHANGES_ONLY 0x04 /* only devices new or needing an attachment */
#define QTL_DEVLIST_MISSING_ONLY 0x08 /* only devices gone missing */
#define QTL_DEVLIST_VERBOSE 0x10      /* Info and Error lines at output level 2 */
#define QTL_DEVLIST_COMMIT 0x20       /* create and update the objects */
/* Marks on the objects discovery returns: device flags and attachment
 * flags (never stored). */
#define QTL_DEVLIST_DEV_NEW 0x20000
#define QTL_DEVLIST_DEV_MISSING 0x40000
#define QTL_DEVLIST_ATTACH_NEW 0x1
#define QTL_DEVLIST_ATTACH_MISSING 0x2
/* Flags words of the device objects discovery makes (a library adds 0x40
 * when barcodes are required). */
#define QTL_DEVLIST_NEW_LIBRARY 0x102000
#define QTL_DEVLIST_NEW_DRIVE 0x101F
#define QTL_DEVLIST_BARCODES 0x40

/* Asks the NDMP host with uuid host for its tape drives and media changers
 * and matches them with the device objects by model and serial number:
 * *result (free with qob__free_list) chains, through header.next, the
 * device objects that are new (QTL_DEVLIST_DEV_NEW), that need a new
 * attachment on the host (the attachment QTL_DEVLIST_ATTACH_NEW), that are
 * missing (QTL_DEVLIST_DEV_MISSING, attachments QTL_DEVLIST_ATTACH_MISSING),
 * or, without QTL_DEVLIST_CHANGES_ONLY and _MISSING_ONLY, every discovered
 * one. With QTL_DEVLIST_COMMIT the objects are created and updated at the
 * administrative server. Errors: QTL_ERR_NO_NDMP_CONFIG (the server answers
 * neither request nor has a known fallback), QTL_ERR_NO_RAW_NAME, those of
 * the object store, the interface manager and the NDMP client. */
CV_API int qtl__dev_list(const uu_uuid *host, int flags, struct qob_object **result, int *err);

/* Sends CTL (word_a, function, word_b, word_c) to the scheduler of the
 * host of d, or to its service daemon for QTL_CTL_SERVICE_DAEMON, and waits
 * for the status; with progress, each update reaches progress first.
 * Errors: connect and transport errors, the status's code
 * (QTL_ERR_BAD_CONTROL_CODE, QTL_ERR_NOT_SUSPENDED,
 * QTL_ERR_ALREADY_SUSPENDED), CVD_ERR_WRONG_MESSAGE. */
CV_API int qtl__control(const cvd_cdesc *d, int word_a, int function, int word_b, int word_c,
                        qtl_progress_func progress, int *err);
/* The dynamic-update handler of qtl__control; arg is its qtl_progress. */
CV_API void qtl__dyncb(cvd_connection *c, int kind, const ns_header *header, const void *body,
                       void *arg, int *err);
/* Asks the scheduler of the host of d for its device and mount state:
 * INQ_DEV with value gives *first, *second and *devices, INQ_MNT *mounts.
 * Results are -1 and lists null until filled. Errors: connect and
 * transport errors, the status's code, CVD_ERR_WRONG_MESSAGE, those of
 * cvd__read_tlist. */
CV_API int qtl__report_st(const cvd_cdesc *d, int value, int *first, int *second,
                          tx_text_list **devices, tx_text_list **mounts, int *err);
/* The scheduler's side of CTL: suspend (QTL_CTL_SUSPEND) and resume
 * (QTL_CTL_RESUME) against *suspended; 1 and 3 do nothing. Errors:
 * QTL_ERR_ALREADY_SUSPENDED, QTL_ERR_NOT_SUSPENDED, QTL_ERR_BAD_CONTROL_CODE. */
CV_API int qtl__local_control(int function, int *suspended, int *err);

/* ---- Configuration object types ----
 * The type modules in set-up order: qho, qde, qcl, qus, roc, qlo, qdp, qmf, qsk,
 * qsm (with the others as they come). Program names in messages are
 * pr__arg0_leaf's; the messages go to the terminal output at level 7. */

/* Sets every object type up remotely (its wire form only), in order. At
 * the first failure prints, unless quiet, "<program>: Error: can't setup
 * <module> object RPC - <text>", tears the types already set up down again
 * (last first) and returns 0 with that failure's error. Errors: those of
 * pr__arg0_leaf and of the set-ups (QOB_ERR_ALREADY_REGISTERED). */
CV_API int qtl__rpc_setup_objects(int quiet, int *err);
/* Tears every remote set-up down, last type first, all of them; prints,
 * unless quiet, "<program>: Error: can't tear down <module> RPC data -
 * <text>" for each failure and returns the last one met. */
CV_API int qtl__rpc_teardown_objects(int quiet, int *err);
/* The service daemon of the administrative server: local mode where this
 * host is the administrative server (QOB_MODE_LOCAL_ON_ADMIN), every type
 * set up locally, then every cache loaded in the same order. A cache that
 * cannot be loaded prints "couldn't cache <word> objects" (host, device,
 * class, user, ssel, location, duplication policy, media family, schedule, summary) and the
 * others still load; the result is then 0 with the last failure's
 * error. A remote set-up still in force must be torn down first. */
CV_API int qtl__local_load_objects(int *err);
/* When the host stops being the administrative server: empties the caches,
 * tears the local set-ups down and sets every type up remotely (quietly,
 * as qtl__rpc_setup_objects). */
CV_API int qtl__local_unload_objects(int *err);

/* ---- A program's start-up in the domain ---- */

/* Flags of qtl__init_objects (other bits are kept with them). */
#define QTL_INIT_NO_SERVICE_CHECK 0x01 /* stop after the host data: no in-service checks */
#define QTL_INIT_QUIET 0x02            /* no messages (the two in-service ones still) */
#define QTL_INIT_CONNECTION_ONLY 0x08  /* stop once the connection is shared */
#define QTL_INIT_KEEP_IDENTITY 0x20    /* the identity is registered already */
#define QTL_INIT_IDENTITY_ONLY 0x40    /* stop once the identity is registered */
#define QTL_INIT_EXIT_ON_CLOSE 0x80    /* the process ends (status 25) when the peer closes
                                        * the shared connection */
/* Flag of qtl__term_objects besides QTL_INIT_QUIET and QTL_INIT_KEEP_IDENTITY:
 * the object types stay set up. */
#define QTL_TERM_KEEP_TYPES 0x08

/* A program's start-up: reads and checks this host's identity file and
 * registers it, shares a connection to the administrative server's
 * service daemon, sets every object type up remotely, registers the host
 * data and checks that this host and the administrative server are in
 * service, as far as flags (QTL_INIT_*) ask. Messages go to the terminal
 * at level 7, prefixed with the program's leaf name. A failure after the
 * connection was shared tears down what was set up, closes the connection
 * and unregisters the identity, so the call can be tried again. Errors:
 * QTL_ERR_OBJECTS_INITIALIZED, QTL_ERR_SERVICED_INIT_OBJECTS (component 10,
 * before any file is read), the identity file's read errors,
 * CVU_ERR_NOT_MEMBER, CVU_ERR_NO_ADMIN_ID, CVU_ERR_NO_ADMIN_CONTACT (in
 * that precedence), QTL_ERR_CONN_SHARED, connect errors, the set-up's,
 * the host fetches', CVU_ERR_HOST_NOT_IN_SERVICE,
 * CVU_ERR_ADMIN_NOT_IN_SERVICE. */
CV_API int qtl__init_objects(int flags, int *err);
/* Undoes qtl__init_objects: the object types (unless QTL_TERM_KEEP_TYPES),
 * the shared connection and the identity (unless QTL_INIT_KEEP_IDENTITY).
 * Errors: QTL_ERR_OBJECTS_NOT_INITIALIZED, those of the unsharing and the
 * unregistration. */
CV_API int qtl__term_objects(int flags, int *err);
/* Opens and registers this thread's shared connection to the
 * administrative server's service daemon; the peer closing it ends the
 * process when the start-up flags ask. Errors: QTL_ERR_CONN_SHARED,
 * connect errors. */
CV_API int qtl__share_admin_qsd_conn(int *err);
/* Closes and unregisters the shared connection. Errors:
 * CVU_ERR_NO_SHARED_CONN, the disconnect's. */
CV_API int qtl__unshare_admin_qsd_conn(int *err);

/* ---- The activity summary report ---- */

/* A summary object (summary_manager.h). */
struct qsm_summary;

/* Writes the activity summary report of summary into its data file on the
 * administrative server (qsm__bs_path's file, made anew): the jobs of the
 * local scheduler (in memory and in their state files) that the summary's
 * kinds, hosts and span select, in the sections pending, ready and
 * running, successful and unsuccessful. The span starts at the summary's
 * last generation, at a local day and time ("since"), or a duration before
 * now ("last"). With QSM_FLAG_QUIET_EMPTY nothing is written when no kind
 * of job is configured, or no job is selected; the call still succeeds.
 * Failures to get the host id or to list the jobs are logged at level 7
 * ("(qtl__make_bs) can't get host ID - <text>", "(qtl__make_bs) can't
 * enumerate jobs - <text>") before any file is touched. Errors: those,
 * the file operations'. */
CV_API int qtl__make_bs(struct qsm_summary *summary, int *err);

CV_END_DECLS

/* ---- Login, sessions and rights ----
 * A program learns the domain user it acts for from the administrative
 * server's service daemon (LOGIN), registers it for its thread
 * (cvu__register_user) and caches the rights of the user's class. The
 * operations that read user or class objects need the object store set up
 * for users and classes (locally on the administrative server, else with
 * the wire callbacks). */

/* A configuration object of the object store (object_store.h). */
typedef struct qob_object qob_object;

/* Messages of the login exchange (module 153) and their lengths. */
#define QTL__LOGIN_REQ_MT 10
#define QTL__LOGIN_RES_MT 11
#define QTL__UPD_PASS_REQ_MT 12
#define QTL_LOGIN_REQ_LEN 261
#define QTL_LOGIN_BODY 245
#define QTL_LOGIN_RES_LEN 32
#define QTL_UPD_PASS_REQ_LEN 73
#define QTL_UPD_PASS_BODY 57

/* LOGIN request body: fields and their widths (texts end within them). */
#define QTL_LOGIN_VERSION_AT 0
#define QTL_LOGIN_KIND_AT 1      /* client kind */
#define QTL_LOGIN_COMPONENT_AT 2 /* the requesting program's component */
#define QTL_LOGIN_LOGOUT_AT 3    /* 1: remove the login token */
#define QTL_LOGIN_OS_USER_AT 4
#define QTL_LOGIN_OS_USER_LEN 32
#define QTL_LOGIN_DOMAIN_AT 36
#define QTL_LOGIN_DOMAIN_LEN 64      /* Windows clients */
#define QTL_LOGIN_UNIX_DOMAIN_LEN 32 /* other clients */
#define QTL_LOGIN_NAME_AT 100
#define QTL_LOGIN_NAME_LEN 128
#define QTL_LOGIN_PASSWORD_AT 228
#define QTL_LOGIN_PASSWORD_LEN 17
/* The value of the version byte. */
#define QTL_LOGIN_VERSION 2
/* Client kinds: a Windows client; this build's clients (any kind but
 * QTL_CLIENT_WINDOWS is served as a Unix client). */
#define QTL_CLIENT_WINDOWS 7
#define QTL_CLIENT_LINUX 15
/* Components whose logins are database requests: preauthorisation only,
 * never a login token. */
#define QTL_COMPONENT_DB_MEDIA 79
#define QTL_COMPONENT_PROXY 83
/* LOGIN reply: the user's uuid in network form. */
#define QTL_LOGIN_RES_USER_AT 0
/* UPD_PASS body: the user's uuid, then the hash text and its NUL. */
#define QTL_UPD_PASS_USER_AT 0
#define QTL_UPD_PASS_HASH_AT 16
#define QTL_UPD_PASS_HASH_LEN 41

/* Longest login password. */
#define QTL_PASSWORD_MAX 16
/* Longest name read at the "login: " prompt. */
#define QTL_LOGIN_NAME_MAX 127

/* Token files: the version written, the longest token file read, and the
 * longest token of its line. */
#define QTL_TOKEN_VERSION 1
#define QTL_TOKEN_READ_MAX 61
#define QTL_TOKEN_WORD_MAX 38
/* Size of a token file name buffer. */
#define QTL_TOKEN_NAME_SIZE 256

/* Access rights to database backups (qtl__validate_oaccess). */
#define QTL_OACCESS_NONE 0
#define QTL_OACCESS_OWNER 1
#define QTL_OACCESS_CLASS 2
#define QTL_OACCESS_ALL 3

/* Preauthorisation attributes: database media-management and proxy
 * logins, command-line logins. */
#define QTL_PREAUTH_QUIL 0x1
#define QTL_PREAUTH_CMDLINE 0x2

/* Preauthorisation scores: an exact user name, an exact host, a domain
 * that fits the request. */
#define QTL_SCORE_USER 5
#define QTL_SCORE_HOST 4
#define QTL_SCORE_DOMAIN 3

/* The product name of the validation banner. */
#define QTL_PRODUCT_NAME "Keldrin"

CV_BEGIN_DECLS

/* Logs in as the user of name: with the user's password (password, or the
 * "Password: " prompt when null and the user has one), by LOGIN over an SSL
 * connection to the administrative server's service daemon (the shared
 * connection when it is secure). Then caches the rights of the user's class
 * and registers the user for the thread. *user (may be null) gets the user
 * object, freed by the caller with qob__free. Errors: QTL_ERR_BAD_LOGIN
 * (unknown user, wrong password, a password for a user without one),
 * QUS_ERR_PASSWORD_TOO_LONG (more than QTL_PASSWORD_MAX characters, refused
 * before any exchange), QTL_ERR_NO_CLASS (logged in, without rights), the
 * server's codes, connect and transport errors, CVD_ERR_WRONG_MESSAGE. */
CV_API int qtl__user_login(const char *name, const char *password, qob_object **user, int *err);
/* Forgets the thread's user and asks the server to remove the login token. */
CV_API int qtl__user_logout(int *err);
/* The thread's user without a name: the registered one (*user untouched),
 * else by LOGIN without a name (login token or preauthorisation). Errors:
 * QTL_ERR_NO_LOGIN_TOKEN, QTL_ERR_BAD_LOGIN_TOKEN (also for a user that no
 * longer exists), QTL_ERR_LOGIN_TOKEN_EXPIRED, QTL_ERR_NO_CLASS, the
 * server's codes, connect and transport errors. */
CV_API int qtl__user_validate(qob_object **user, int *err);
/* qtl__user_validate; when it fails (and no_prompt is 0) prints the banner
 * "Keldrin <version>" and a warning, prompts "login: " for a name and logs in
 * with it and password. A login without class succeeds after the "Warning:"
 * lines of QTL_ERR_NO_CLASS. With no_prompt the validation's failure is
 * returned at once. ignored is not used. */
CV_API int qtl__user_validate_and_login(const char *version, int no_prompt, const char *password,
                                        void *ignored, qob_object **user, int *err);
/* The user of a database media-management connection that the proxy serves
 * for the operating-system user os_user (cut to 31 characters): LOGIN
 * without a name on the shared connection. Errors: as qtl__user_validate. */
CV_API int qtl__proxy_user_validate(const char *os_user, qob_object **user, int *err);
/* Sends UPD_PASS: the new hash (40 hexadecimal digits made with
 * qus__hash_password and the user's salt) of user. Errors: the server's
 * codes (CVD_ERR_NOT_ADMIN_SERVER, QOB_ERR_NO_RIGHTS,
 * QZN_ERR_NEEDS_SECURE_CONNECTION, CVD_ERR_MALFORMED for a hash of another
 * form), connect and transport errors. */
CV_API int qtl__update_password(const uu_uuid *user, const char *hash, int *err);

/* 1 when bit (right modulo 32) of the cached rights mask is set. */
CV_API int qtl__user_has(int right);
/* The cached browse rights and access rights to database backups. */
CV_API uint32_t qtl__get_browse_rights(void);
CV_API uint32_t qtl__get_orights(void);
/* Reloads the three cached values from the class of user. Errors:
 * QTL_ERR_NO_CLASS (the values cleared), fetch errors. */
CV_API int qtl__recache_rights(const qob_object *user, int *err);
/* Sets the cached rights mask and browse rights. Returns 1. */
CV_API int qtl__set_rights(uint32_t rights, uint32_t browse, int *err);
/* Whether the thread's user may use a database backup of the owner user
 * and class, by the cached access rights: QTL_OACCESS_OWNER the user must
 * be the owner, QTL_OACCESS_CLASS in the owner class, QTL_OACCESS_ALL any.
 * Errors: CVU_ERR_NO_USER, QTL_ERR_NO_RESTORE_RIGHT (also for
 * QTL_OACCESS_NONE), fetch errors. */
CV_API int qtl__validate_oaccess(const uu_uuid *owner, const uu_uuid *owner_class, int *err);
/* Prints prompt and reads a line from the terminal without echo (standard
 * input when it is not a terminal) into buf, keeping at most size - 1
 * characters (buf zeroed first). Returns 1. */
CV_API int qtl__get_password(const char *prompt, char *buf, int size);
/* The logon identity of a user on this host from its domain list (triples
 * domain, account, password): a triple of this host's name; else the first
 * whose account is known here (domain this host's name or "." and the
 * account in the user database); else the last "*" triple's account, with
 * this host's name as domain. The password is decoded with
 * qus__decode_password unless clear is set. The three results are heap
 * copies (tags "KDqtl/domain", "KDqtl/username", "KDqtl/password"), the
 * caller frees them (zeroing the password). system is unused (this host).
 * Errors: QTL_ERR_NO_DOMAIN (no list), QTL_ERR_NOT_IN_DOMAIN, 0x10000000 +
 * errno (the "*" account unknown), QTL_ERR_NO_DEVLIST_MEMORY, decode
 * errors. */
CV_API int qtl__get_logon_credentials(const tx_text_list *domains, const char *system, int clear,
                                      char **domain, char **account, char **password, int *err);

/* ---- The administrative server's side ---- */

/* Decides a LOGIN body (QTL_LOGIN_BODY bytes, texts checked) from the
 * certified host (null: the peer showed no certificate): logout removes
 * the token; a name logs in with the password (the token written for a
 * certified host); no name uses the login token, then preauthorisation.
 * *user gets the user (nil for a logout). Errors: QTL_ERR_BAD_LOGIN (also
 * a token name with other characters than letters, digits, ".", "-", "_"
 * and "$", or a leading "."), QTL_ERR_NO_LOGIN_TOKEN,
 * QTL_ERR_BAD_LOGIN_TOKEN, QTL_ERR_LOGIN_TOKEN_EXPIRED, QTL_ERR_NO_PREAUTH,
 * QTL_ERR_PREAUTH_NO_LOGIN, QZN_ERR_NEEDS_SECURE_CONNECTION (no name and no
 * certificate), file errors. */
CV_API int qtl__local_login(const unsigned char *body, const uu_uuid *host, uu_uuid *user,
                            int *err);
/* Stores hash as the user's password hash. Errors: CVD_ERR_MALFORMED (a
 * hash other than QUS_HASH_SIZE - 1 upper-case hexadecimal digits), fetch
 * and update errors. */
CV_API int qtl__local_update_password(const uu_uuid *user, const char *hash, int *err);
/* Fails with QOB_ERR_NO_RIGHTS unless user (null: nobody logged in) is a
 * user whose class holds QCL_RIGHT_MODCONFIG. */
CV_API int qtl__local_check_modconfig(const uu_uuid *user, int *err);
/* The service daemon's side of LOGIN and UPD_PASS: serves the request just
 * read on c and answers. A LOGIN's texts must end within their fields
 * (CVD_ERR_MALFORMED); a password LOGIN needs SSL and the others a peer
 * certificate naming the requesting host (QZN_ERR_NEEDS_SECURE_CONNECTION).
 * Success sets *logged_in and *user, the connection's user (a logout
 * clears them); failures leave them. UPD_PASS needs the administrative
 * server (CVD_ERR_NOT_ADMIN_SERVER), SSL, and the connection's user being
 * the target or holding modconfig (QOB_ERR_NO_RIGHTS). Logins are logged
 * when "audit logins" is on, and every login without a password always.
 * Returns 0 only with the error of sending the reply. */
CV_API int qtl__local_login_dispatch(cvd_connection *c, int is_admin_server, int *logged_in,
                                     uu_uuid *user, int *err);

/* ---- Volume labels ----
 * The tape volume label: 1492 bytes in version 10, fewer in older versions;
 * numbers are ASCII octal, texts end with a NUL inside their field. Its
 * sizes by version and its check are in core/catalog/volume_label_check.h. */

/* A printf-like function that receives every line of a label listing. */
typedef int (*qtl_print_fn)(const char *format, ...);
/* Lists label (QTL_VOLUME_LABEL_MAX bytes) through print for people: the
 * volume part, and the backup image part when the volume sequence is above
 * 0, each line led by "Info: " when info_prefix is set and by indent blanks
 * (0 to 24; another value gives none); an empty line ends the listing.
 * long_form adds the intro time and the owner uuids; from_catalog marks
 * the volume set expire time " (from catalog)". A time of 2147397246 or
 * later, or a negative one, is "never"; empty fields are left out. A
 * version-0 label is listed as version 10. Returns 1. */
CV_API int qtl__volume_label_display(const void *label, int indent, qtl_print_fn print,
                                     int long_form, int info_prefix, int from_catalog);

/* ---- Volume ids ---- */

/* The catalog handle of the client calls. */
typedef struct qdb_rhandle qdb_rhandle;
/* Size of a volume id buffer: at most 31 characters and the NUL. */
#define QTL_VOLUME_ID_SIZE 32
/* Longest volume id prefix (what precedes the number). */
#define QTL_VOLUME_ID_PREFIX_MAX 25

/* Hands out the next free volume id from the volume-id file of the
 * administrative server, holding the reservation of that file (resource
 * kind QSD_RES_VOLUME_IDS, nil uuid) from before it is read until after it
 * is written back; a held reservation is waited for, a second at a time,
 * up to 120 tries.
 *   db        catalog handle to the administrative server's volumes, or
 *             null: one is made for the call
 *   kind      name kind of the file: CVCF_NK_VOL_SEQUENCE (leaf empty: the
 *             default file, else that media family's), CVCF_NK_PATH or
 *             CVCF_NK_ADMIN_FILE (those two must exist; another kind's
 *             missing file is created)
 *   name      the leaf or path
 *   prefix    the prefix of a new series ("<prefix>-"), null or empty for
 *             "VOL"; a media family's file starts with "<family>-"
 *   out       receives the id, cleared first (out_size at least
 *             QTL_VOLUME_ID_SIZE)
 * The file's first line holds the next id; the number is its trailing
 * digits (the first character always belongs to the prefix) and keeps
 * their width, wrapping to 1. Ids the catalog already holds are skipped.
 * Progress and reasons are printed with tio__printf ("Error:" lines at
 * level 7, "Note:" and "Info:" at 3). The file is rewritten only on
 * success. Errors: QTL_ERR_BUFFER_TOO_SMALL, QTL_ERR_VOLUME_ID_TOO_LONG,
 * QTL_ERR_VOLUME_ID_FORM (a prefix above QTL_VOLUME_ID_PREFIX_MAX),
 * QTL_ERR_VOLUME_IDS_EXHAUSTED, reservation, file, catalog and connection
 * errors; the first error met is the one returned. */
CV_API int qtl__volume_id_make(qdb_rhandle *db, int kind, const char *name, const char *prefix,
                               char *out, int out_size, int *err);

/* Clears state and sets it up for a listing with options and pattern
 * (null or empty: no pattern mode); both stay the caller's and must live
 * as long as the state. Returns options. */
CV_API const qtl_ilist_options *qtl__ilist_init(const qtl_ilist_options *options,
                                                const char *pattern, qtl_ilist_state *state);
/* Prints what one ascii index line (a final newline and carriage return are
 * removed) says, through tio__printf: the listing at level 4, errors at
 * level 7. Returns 1, or 0 for a path stack underflow or nesting beyond
 * QTL_ILIST_LEVELS (the caller stops listing). */
CV_API int qtl__ilist_line(const char *line, qtl_ilist_state *state);
/* Lists the ascii index file at path. Lines of 298 characters or more end
 * the listing; a last line without newline is listed after an error line;
 * empty lines are reported and skipped. Returns 1 at the end of the file;
 * 0 when it cannot be opened or the listing stopped. */
CV_API int qtl__ilist(const char *path, const char *pattern, const qtl_ilist_options *options);

/* ---- The daemon of ZANTU libraries ---- */

struct qde_device;

/* Size of the text qtl__decode_zandte returns, its NUL included. */
#define QTL_ZAN_TEXT_SIZE 1024
/* Server flags that start and stop the library daemon of a host. */
#define QTL_ZAN_START CVD_SF_ZAN_START
#define QTL_ZAN_STOP CVD_SF_ZAN_STOP

/* The text of a ZANTU drive address: with bit 31 set "a, b, c" from bits 0
 * to 4, 5 to 9 and 10 to 14; else the address in decimal. The text is in a
 * buffer of the thread (QTL_ZAN_TEXT_SIZE) that the next call overwrites;
 * "" before qtl__init. */
CV_API const char *qtl__decode_zandte(unsigned address);
/* Asks the service daemon of the host of library's first attachment to
 * start (start nonzero: it rereads its configuration and starts the
 * library daemon) or to end the library daemon. Errors:
 * QTL_ERR_NOT_ZAN_LIBRARY (not a library served by a ZANTU server, or no
 * attachment), QTL_ERR_ZAN_HOST (a host reached only by NDMP or not in
 * service), the host fetch's (printed as "Error: can't fetch host object
 * for <library> - <text>"), those of cvd__set_server_flags. */
CV_API int qtl__runstate_kdzanlibd(const struct qde_device *library, int start, int *err);

/* ---- Locations of devices and media families ---- */

/* *location gets where the volumes of media_family start: the location of
 * the first rule of its rotation policy (type 13), nil when it has no
 * policy, no rules or a first rule without location. Errors: those of the
 * fetches (QOB_ERR_NAME_NOT_FOUND, QOB_ERR_UUID_NOT_FOUND for a policy
 * that is gone), with *location nil. */
CV_API int qtl__get_location(const char *media_family, uu_uuid *location, int *err);

/* 1 when device stands at location: the location (type 12) stands for
 * device's library, or for device itself when it is in no library. A nil
 * (or null) location takes every device. Errors: the location's fetch (0
 * is returned with it). */
CV_API int qtl__check_dev_compat(const uu_uuid *location, const struct qde_device *device,
                                 int *err);
/* 1 when the schedule restriction (host, device) is compatible with
 * location (nil or null: always). A restriction of a host alone stands for
 * its tape drives: compatible when one of them stands at the location, not
 * when it has none. Errors: those of the listing and the fetches (0 is
 * returned with them). */
CV_API int qtl__check_restrict_compat(const uu_uuid *location, const uu_uuid *host,
                                      const uu_uuid *device, int *err);
/* 1 when no device restriction of a backup schedule whose trigger names
 * media_family (or, when that is null or empty, a media family of
 * rotation_policy) conflicts with location. Each conflict is printed
 * ("Error: <media family|rotation policy> change conflicts with device
 * restriction "<device>" in schedule <name>.") and gives 0 after every
 * schedule was looked at. Errors (0 returned): those of the listings
 * (printed) and fetches; a failed check is printed with its error's text
 * and counts as a conflict. */
CV_API int qtl__check_sked_conflict(const uu_uuid *rotation_policy, const uu_uuid *location,
                                    const char *media_family, int *err);

/* ---- Stale restart contexts ----
 * A restartable NDMP backup leaves a restart context at the administrative
 * server, a context on a NetApp server and checkpoint files in the NDMP
 * temporary directory; these remove what no live job can use. */

struct np_handle;
struct cvd_bhandle;

/* Flags of the cleanups. */
#define QTL_RCX_TRACE 0x01   /* "Debug1:" lines (level 1) and the reports of failures */
#define QTL_RCX_DRY_RUN 0x02 /* delete nothing */
/* Checkpoint files younger than this (seconds since their last change) may
 * belong to a backup still being set up. */
#define QTL_CKPT_MIN_AGE 600
/* Longest hexadecimal text of a server context's handle in a trace line. */
#define QTL_CXT_HEX_MAX 100
/* A server context with this flag bit, or with time 0, is never deleted. */
#define QTL_CXT_KEEP_FLAG 0x8

/* Cleans up the restart contexts of client host on the NetApp server that
 * ndmp (with the restartable-backup class negotiated) is connected to. An
 * own context stays when its job (asked of the job manager over jm) is a
 * pending or active backup whose restart uuid is the context's and the
 * server lists its current or pending handle; the others are deleted.
 * Then every server context (time not 0, no QTL_CXT_KEEP_FLAG) that no
 * kept context holds with the same handle and creation time is deleted.
 * Single deletions that fail are reported (with QTL_RCX_TRACE) and passed
 * over. Errors: RJ_ERR_NO_ADMIN without jm (nothing is deleted), those of
 * rre__find_context, of np__bre_get_context_list (NP_ERR_NOT_SUPPORTED when
 * the server has no restartable backups). */
CV_API int qtl__cleanup_restart_contexts(int flags, const uu_uuid *host, struct np_handle *ndmp,
                                         struct cvd_bhandle *jm, int *err);
/* Over the whole domain: deletes own contexts whose client is no longer an
 * NDMP-accessed host (host objects "amode ndmp"), connects to every such
 * host in service through the NDMP interface manager and runs
 * qtl__cleanup_restart_contexts on the NetApp servers (a server without
 * restartable backups is passed over), then lists ("Debug2:" lines, level
 * 0) and deletes the checkpoint files older than QTL_CKPT_MIN_AGE that no
 * context claims; a dry run lists them only. Errors: those of the host
 * listing, rre__find_context, the NDMP temporary directory's name and
 * listing, and of a per-host cleanup that stopped. */
CV_API int qtl__cleanup_a_restart_contexts(int flags, struct cvd_bhandle *jm, int *err);

/* ---- The type of an NDMP data connection ---- */

/* Flags of the choice. */
#define QTL_SCT_TRACE 0x01    /* each decision at output level 1 (matches at 0) */
#define QTL_SCT_NO_RDS 0x02   /* RDS disabled, and with it RDMA */
#define QTL_SCT_NO_RDMA 0x04  /* RDMA suppressed */

struct qho_host;
struct qnp_connection;

/* The connection type (NP_ADDR_TCP, _TCP6, _RDS or _RDMA) for the data
 * connection between client's data service (data) and the mover of
 * media_server (mover), by QTL_SCT_* flags. When the media server has a
 * preferred interface for the client, its IP names and the system's own
 * NDMP server, the first entry of the mover's interface list at one of the
 * interface's addresses decides (RDMA entries passed over with
 * QTL_SCT_NO_RDS or QTL_SCT_NO_RDMA, RDS ones with QTL_SCT_NO_RDS). Else
 * the fastest type both servers support that the flags allow: rdma, rds,
 * tcp6, tcp. Never fails: a failed step falls back (printed at level 6).
 * reserved is not used. */
CV_API int qtl__sel_conn_type_via_pni(int reserved, const struct qho_host *media_server,
                                      const struct qho_host *client,
                                      const struct qnp_connection *mover,
                                      const struct qnp_connection *data, int flags);

CV_END_DECLS

#endif
