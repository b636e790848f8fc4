/* Service-daemon requests (qsd__): the messages of module 166 that programs
 * send to a service daemon, their serving halves, and what the
 * administrative server's service daemon keeps for the whole domain.
 *
 * Reservations: every program reserves a resource (a drive, a host's
 * backup-dates file, the next-volume-ID file, a volume it writes, a drive
 * for automounting) by kind and uuid at the administrative server before it
 * uses it, through the shared connection (cvu__get_shared_conn). The first
 * reserver of a free resource gets a cookie; cooperating processes share a
 * reservation by presenting it. Inside the administrative server's service
 * daemon the table is kept by the local twins (qsd__local_*), which the
 * daemon calls for itself and, through qsd__serve, for the requests it
 * receives.
 *
 * Cookies are random (never 0, never one in use); holder records handed to
 * other processes carry cookie 0, so nobody learns another's cookie, with
 * one exception: a refused reservation of a library shows the cookie of a
 * library daemon (component 20 or 88) holding it to a peer whose
 * certificate proves it runs on that daemon's host, which joins the
 * daemon's library session with it.
 *
 * Integers in message bodies are 32-bit in network order, uuids 16 bytes in
 * network form. Errors are those of module 166 ("DV.qsd"), of the status
 * reply, and of the connection manager. State is per thread. */
#ifndef KD_CORE_SERVICE_DAEMON_REQUESTS_H
#define KD_CORE_SERVICE_DAEMON_REQUESTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qsd__init. */
#define QSD_VERSION 10000

/* The module's error codes (module 166, "DV.qsd"). */
#define QSD_ERRORS(X)                                                                              \
    X(QSD_ERR_NO_INDEX_DIR, 0x2000a601, "index directory not found")                               \
    X(QSD_ERR_NO_UPDATE, 0x2000a602, "no update in progress for this host")                        \
    X(QSD_ERR_MANUAL_PROVISIONING, 0x2000a603, "operating in manual provisioning mode")            \
    X(QSD_ERR_CERT_TOO_LONG, 0x2000a604, "certificate too long")                                   \
    X(QSD_ERR_NOT_AVAILABLE, 0x2000a605, "feature not available ")                                 \
    X(QSD_ERR_HOST_NAME_REQUIRED, 0x2000a606, "host name required for this request")               \
    X(QSD_ERR_NOT_RESERVED, 0x2000a608, "resource not reserved")                                   \
    X(QSD_ERR_IN_USE, 0x2000a609, "resource in use")                                               \
    X(QSD_ERR_NO_MEMORY, 0x2000a60a, "no memory")                                                  \
    X(QSD_ERR_DEVICE_INTERNAL, 0x2000a60b, "device mgmt internal error")                           \
    X(QSD_ERR_NO_CONNECTION, 0x2000a60c, "no existing kdserviced connection")                      \
    X(QSD_ERR_HANDLE_NOT_REGISTERED, 0x2000a60d, "handle not registered")                          \
    X(QSD_ERR_UNRESOLVABLE_HOST, 0x2000a60e, "unresovable hostname in config file")                \
    X(QSD_ERR_BAD_PID, 0x2000a610, "bad process id")                                               \
    X(QSD_ERR_BAD_NDMP_TOKEN, 0x2000a611, "bad KD NDMP daemon authorization token")                \
    X(QSD_ERR_UUID_SET, 0x2000a612, "UUID was already set")                                        \
    X(QSD_ERR_BAD_RELEASE, 0x2000a613, "internal error: bad device release")                       \
    X(QSD_ERR_BAD_COOKIE, 0x2000a614, "no resource reserved with given cookie")                    \
    X(QSD_ERR_ALREADY_RESERVED, 0x2000a615, "device already reserved by requesting proc")          \
    X(QSD_ERR_NO_IDENTITY, 0x2000a616, "host did not report its identity")                         \
    X(QSD_ERR_DAEMON_INIT, 0x2000a617, "daemon failed to initialize properly")                     \
    X(QSD_ERR_NOT_ADMIN_HOST, 0x2000a618, "local_trusted invoked on non-admin host")               \
    X(QSD_ERR_BAD_HOST_UUID, 0x2000a619, "invalid host uuid passed to qsd__trust")                 \
    X(QSD_ERR_BAD_DEVICE_UUID, 0x2000a61a, "invalid device uuid specified")                        \
    X(QSD_ERR_UNTRUSTED, 0x2000a61b, "illegal request from non-trusted host")                      \
    X(QSD_ERR_BAD_UNLOAD_LIST, 0x2000a61c, "error parsing drives to unload list")                  \
    X(QSD_ERR_BAD_SERIAL, 0x2000a61d, "invalid serial number")                                     \
    X(QSD_ERR_PATH_TOO_LONG, 0x2000a61f, "path length exceeds max allowed size")                   \
    X(QSD_ERR_TOKEN_TOO_LONG, 0x2000a620, "ndmp token length exceeds max allowed size")
/* A backup-dates file that cannot be opened: a code without a row, so
 * er__text gives the generic text with the module title. */
#define QSD_ERRORS_WITHOUT_TEXT(X)                                                                 \
    X(QSD_ERR_BDFILE_OPEN, 0x2000a61e, "backup-dates file cannot be opened")
enum { QSD_ERRORS(ER_CODE_CONSTANT) QSD_ERRORS_WITHOUT_TEXT(ER_CODE_CONSTANT) };

/* Messages of module 166. */
#define QSD__IMPORT_QIX_REQ_MT 1
#define QSD__SET_QIX_STATE_REQ_MT 4
#define QSD__SET_SN_REQ_MT 6
#define QSD__REGISTER_REQ_MT 24
#define QSD__REGISTER_RES_MT 25
#define QSD__MAIL_REQ_MT 26
#define QSD__KILL_REQ_MT 27
#define QSD__INQ_NDMPD_REQ_MT 28
#define QSD__INQ_NDMPD_RES_MT 29
#define QSD__VAL_NDMPD_AUTH_REQ_MT 30
#define QSD__GET_HOST_ID_REQ_MT 31
#define QSD__GET_HOST_ID_RES_MT 32
#define QSD__SET_HOST_ID_REQ_MT 33
#define QSD__RESERVE_RES_REQ_MT 34
#define QSD__RESERVE_RES_RES_MT 35
#define QSD__RELEASE_RES_REQ_MT 36
#define QSD__ENUM_RESERVE_REQ_MT 37
#define QSD__ENUM_RESERVE_RES_MT 38
#define QSD__INQ_RESERVED_REQ_MT 39
#define QSD__INQ_RESERVED_RES_MT 40
#define QSD__RELOAD_HOST_OBJ_REQ_MT 41
#define QSD__INQ_DAEMONS_REQ_MT 42
#define QSD__INQ_DAEMONS_RES_MT 43
#define QSD__SET_CERTIFIED_REQ_MT 44
#define QSD__GET_CHANGE_MASK_REQ_MT 45
#define QSD__GET_CHANGE_MASK_RES_MT 46
#define QSD__TRUST_REQ_MT 47
#define QSD__TRUST_RES_MT 48
#define QSD__OUT_OF_SERVICE_REQ_MT 49
#define QSD__LOOKUP_BDFILE_REQ_MT 50
#define QSD__LOOKUP_BDFILE_RES_MT 51
#define QSD__UPDT_BDFILE_REQ_MT 52
#define QSD__DEL_BDFILE_REQ_MT 53
#define QSD__GET_IFACEIXD_REQ_MT 55
#define QSD__GET_IFACEIXD_RES_MT 56

/* Resource kinds. */
#define QSD_RES_NONE 0
#define QSD_RES_DEVICE 1       /* a tape drive: the device object */
#define QSD_RES_BACKUP_DATES 2 /* a host's backup-dates file: the host object */
#define QSD_RES_VOLUME_IDS 3   /* the next-volume-ID file: nil */
#define QSD_RES_VOLUME 4       /* a volume being written: the volume */
#define QSD_RES_AUTOMOUNT 5    /* a device reserved for automounting */

/* Component numbers the reservations single out. */
#define QSD_COMPONENT_SERVICE_DAEMON 10
#define QSD_COMPONENT_SCHEDULER 15

/* Total lengths (header included) of the reservation messages. */
#define QSD_RESERVE_REQ_LEN 60
#define QSD_RESERVE_RES_LEN 32 /* plus QSD_HOLDER_LEN per record */
#define QSD_RELEASE_REQ_LEN 40
#define QSD_ENUM_REQ_LEN 20
#define QSD_LIST_RES_LEN 28 /* ENUM_RESERVE and INQ_RESERVED replies, plus records */
#define QSD_INQ_RESERVED_REQ_LEN 36

/* A holder record on the wire and the most records in one reply. */
#define QSD_HOLDER_LEN 48
#define QSD_HOLDERS_PER_REPLY 44

/* Offsets of a holder record. */
#define QSD_HOLDER_KIND_AT 0
#define QSD_HOLDER_COMPONENT_AT 1
#define QSD_HOLDER_RESOURCE_AT 4
#define QSD_HOLDER_HOST_AT 20
#define QSD_HOLDER_PID_AT 36
#define QSD_HOLDER_COOKIE_AT 40
#define QSD_HOLDER_TIME_AT 44

/* Offsets of the RESERVE_RES request body. */
#define QSD_RESERVE_KIND_AT 0
#define QSD_RESERVE_COMPONENT_AT 1
#define QSD_RESERVE_RESOURCE_AT 4
#define QSD_RESERVE_HOST_AT 20
#define QSD_RESERVE_PID_AT 36
#define QSD_RESERVE_COOKIE_AT 40
/* Offsets of the RESERVE_RES reply body. */
#define QSD_RESERVE_RES_IN_USE_AT 0
#define QSD_RESERVE_RES_MORE_AT 1
#define QSD_RESERVE_RES_COOKIE_AT 4
#define QSD_RESERVE_RES_TOTAL_AT 8
#define QSD_RESERVE_RES_COUNT_AT 12
#define QSD_RESERVE_RES_RECORDS_AT 16
/* Offsets of the RELEASE_RES request body. */
#define QSD_RELEASE_KIND_AT 0
#define QSD_RELEASE_BY_RESOURCE_AT 1
#define QSD_RELEASE_COOKIE_AT 4
#define QSD_RELEASE_RESOURCE_AT 8
/* Offsets of the ENUM_RESERVE and INQ_RESERVED bodies. */
#define QSD_ENUM_CONTINUE_AT 0
#define QSD_INQ_KIND_AT 0
#define QSD_INQ_RESOURCE_AT 4
#define QSD_LIST_RES_MORE_AT 0
#define QSD_LIST_RES_TOTAL_AT 4
#define QSD_LIST_RES_COUNT_AT 8
#define QSD_LIST_RES_RECORDS_AT 12

/* Values of the ENUM_RESERVE continue byte. */
#define QSD_ENUM_START 0
#define QSD_ENUM_CONTINUE 1

/* A holder of a reservation (tag "CVqsd/resource reservation record"; a
 * list freed with qsd__free_res). The cookie is 0 in records that came
 * from the administrative server, but for a library daemon's shown to a
 * proven peer on its host (see above). */
typedef struct qsd_res {
    struct qsd_res *next;
    int kind;
    uu_uuid resource;
    uu_uuid host;
    int pid;
    int32_t time; /* seconds since 1970 UTC */
    int component;
    uint32_t cookie;
} qsd_res;

/* One reservation of the administrative server's table (tag "CVqsd/local
 * resource reservation"), newest first. owner names the channel it was made
 * through: a connection context of the serving daemon, or
 * &qsd__pseudo_local_res for the daemon's own reservations. */
typedef struct qsd_local_res {
    struct qsd_local_res *next;
    int kind;
    uu_uuid resource;
    uu_uuid host;
    int pid;
    int component;
    uint32_t cookie;
    const void *owner;
    int32_t time; /* seconds since 1970 UTC */
} qsd_local_res;

/* Called by qsd__walk_local_res for each reservation of this process:
 * (user data, kind, resource, cookie, err); a non-zero *err stops the walk. */
typedef void (*qsd_walk_func)(void *data, int kind, const uu_uuid *resource, uint32_t cookie,
                              int *err);

/* Unload-list removal reasons. */
#define QSD_UNLOAD_TAKEN 0    /* taken into use, or cannot be reserved for unloading */
#define QSD_UNLOAD_UNLOADED 1 /* unloaded: the caller checks the next drive itself */
#define QSD_UNLOAD_GONE 2     /* its device object is gone */

/* Seconds before its time at which a listed drive counts as due. */
#define QSD_UNLOAD_DUE_AHEAD 60
/* Longest line of the drives-to-unload file, and its reading buffer. */
#define QSD_UNLOAD_LINE_MAX 48
#define QSD_UNLOAD_LINE_BUFFER 70

/* ---- Backup-dates files ---- */

/* Limits of the backup-dates fields: a path shorter than
 * QSD_BDFILE_PATH_SIZE, a token shorter than QSD_BDFILE_TOKEN_SIZE. */
#define QSD_BDFILE_PATH_SIZE 1024
#define QSD_BDFILE_TOKEN_SIZE 64
/* Backup levels a line may carry. */
#define QSD_BDFILE_LEVEL_MAX 10
/* Longest line of a backup-dates file. */
#define QSD_BDFILE_LINE_MAX 2145

/* Total lengths and offsets of the backup-dates messages. */
#define QSD_LOOKUP_BDFILE_REQ_LEN 1060
#define QSD_LOOKUP_BDFILE_RES_LEN 84
#define QSD_UPDT_BDFILE_REQ_LEN 1128
#define QSD_DEL_BDFILE_REQ_LEN 1064
#define QSD_LOOKUP_LEVEL_AT 0
#define QSD_LOOKUP_HOST_AT 4
#define QSD_LOOKUP_PATH_AT 20
#define QSD_LOOKUP_RES_TIME_AT 0
#define QSD_LOOKUP_RES_TOKEN_AT 4
#define QSD_UPDT_LEVEL_AT 0
#define QSD_UPDT_TIME_AT 4
#define QSD_UPDT_HOST_AT 8
#define QSD_UPDT_PATH_AT 24
#define QSD_UPDT_TOKEN_AT 1048

/* ---- Other requests ---- */

/* Lengths and offsets of the other requests of this module. */
#define QSD_SET_SN_REQ_LEN 64
#define QSD_SET_SN_DEVICE_AT 0
#define QSD_SET_SN_SERIAL_AT 16
#define QSD_SERIAL_SIZE 32 /* a serial number is shorter than this */
#define QSD_OUT_OF_SERVICE_REQ_LEN 212
#define QSD_OOS_DEVICE_AT 0
#define QSD_OOS_JOB_AT 16
#define QSD_OOS_JOB_MAX 172   /* characters of the job id sent */
#define QSD_OOS_JOB_FIELD 176 /* zeros up to QSD_OOS_SECONDS_AT */
#define QSD_OOS_SECONDS_AT 192
#define QSD_KILL_REQ_LEN 24
#define QSD_IMPORT_QIX_REQ_LEN 32
#define QSD_TRUST_REQ_LEN 32
#define QSD_TRUST_HOST_AT 0
#define QSD_TRUST_RES_LEN 20
#define QSD_TRUST_RES_TRUSTED_AT 0
#define QSD_EMPTY_REQ_LEN 16
#define QSD_STATUS_ONLY 0 /* reply id of a request answered by a status */

/* The out-of-service notice: its tag among a device's supplementary lines,
 * the most lines and the size of each. */
#define QSD_OOS_REASON_TAG 5105
#define QSD_OOS_NOTICE_LINES 5
#define QSD_OOS_LINE_SIZE 200
/* Device flag set while a device is out of service after a failure. */
#define QSD_DEVICE_OUT_OF_SERVICE_FLAG 0x200000

/* ---- Serving ---- */

/* What the serving daemon keeps per connection (the owner of the
 * reservations made through it): the holder records of its last listing
 * not yet sent. Zero-initialise before the first qsd__serve; release with
 * qsd__end_conn when the connection closes. */
typedef struct qsd_conn_cxt {
    unsigned char *pending; /* holder records (tag "CVqsd/encoded reservation list") */
    int pending_count;
    int pending_sent;
} qsd_conn_cxt;

/* What REGISTER tells a process about itself. */
typedef struct qsd_register_info {
    int kdsd;     /* the service daemon started it or runs it as a job */
    int is_job;   /* it is the program of a job */
    int is_priv;  /* it runs with privileged rights */
    int os;       /* operating-system type code */
    uu_uuid user; /* the user the job runs as */
} qsd_register_info;

/* Lengths and offsets of REGISTER, INQ_NDMPD and VAL_NDMPD_AUTH. */
#define QSD_REGISTER_RES_LEN 36
#define QSD_REGISTER_KDSD_AT 0
#define QSD_REGISTER_IS_JOB_AT 1
#define QSD_REGISTER_IS_PRIV_AT 2
#define QSD_REGISTER_OS_AT 3
#define QSD_REGISTER_USER_AT 4
#define QSD_NDMP_TOKEN_SIZE 16
#define QSD_NDMP_TOKEN_LEN 32 /* INQ_NDMPD reply and VAL_NDMPD_AUTH request */
/* An NDMP daemon token not presented within this many seconds of its
 * issue (80 hours) is dropped by qsd__local_expire_ndmpd_tokens. */
#define QSD_NDMP_TOKEN_LIFETIME 288000
#define QSD_OS_UNKNOWN_PROCESS 7

/* Lengths and offsets of the host identity, index and mask requests. */
#define QSD_GET_HOST_ID_RES_LEN 49 /* plus the addresses text */
#define QSD_HOST_ID_HOST_AT 0
#define QSD_HOST_ID_ADMIN_AT 16
#define QSD_GET_HOST_ID_ADDRESSES_AT 32
#define QSD_SET_HOST_ID_REQ_LEN 62 /* plus the addresses text and the name */
#define QSD_SET_HOST_ID_KEY_SIZE_AT 32
#define QSD_SET_HOST_ID_ADDRESSES_LEN_AT 36
#define QSD_SET_HOST_ID_NAME_LEN_AT 40
#define QSD_SET_HOST_ID_ADDRESSES_AT 44
#define QSD_ADDRESSES_MAX 1023 /* characters of the addresses text */
#define QSD_DIST_NAME_MAX 127  /* characters of the distinguished name */
#define QSD_WORD_RES_LEN 20    /* GET_CHANGE_MASK and GET_IFACEIXD replies */
#define QSD_INQ_DAEMONS_RES_LEN 28
#define QSD_INQ_DAEMONS_TIME_AT 0
#define QSD_INQ_DAEMONS_BYTES_AT 8
#define QSD_SET_QIX_STATE_REQ_LEN 44
#define QSD_QIX_STATE_AT 0
#define QSD_QIX_ERROR_AT 4
#define QSD_QIX_EXIT_AT 8
#define QSD_QIX_HOST_AT 12

/* Rights of a requesting peer as the serving daemon proved them. */
#define QSD_PEER_PROVEN_HOST 0x1  /* a certificate proved the peer's host uuid */
#define QSD_PEER_TRUSTED_HOST 0x2 /* that host is the administrative or a media server */
#define QSD_PEER_MODCONFIG 0x4    /* the peer holds a login with the modconfig right */

/* What the serving daemon tells qsd__serve about itself and the peer. */
typedef struct qsd_serving {
    int is_admin_server; /* this daemon is the administrative server's */
    int trusted_hosts;   /* the security policy's "trusted hosts" is on */
    int peer_rights;     /* QSD_PEER_* of the connection */
    uu_uuid peer_host;   /* the proven host uuid (nil without one) */
    /* Whether pid is a child this daemon started (KILL); null: none is. */
    int (*is_child)(int pid);
    /* The backup-dates file name of a client host (name kind 43); null:
     * built with cvcf__build_name from the host's object-relative path. */
    int (*bdfile_name)(const uu_uuid *host, char *buf, int size, int *err);
    /* What the daemon knows of process pid (REGISTER): 1 when it started it,
     * with its values; null or 0: an unknown process. */
    int (*process_info)(int pid, qsd_register_info *info);
    int ndmp_available; /* it listens for NDMP connections (INQ_NDMPD) */
    /* The connection's record of the connection manager's local twins: the
     * daemon list (INQ_DAEMONS) is left in its text list for READ_TLIST;
     * null: INQ_DAEMONS is not served. */
    cvd_local_daemon *cvd;
    /* The policy classes changed since the last GET_CHANGE_MASK (cleared on
     * answering); null: GET_CHANGE_MASK is not served. */
    int *change_mask;
    /* Queues an import of host's catalog index data by the index daemon
     * (IMPORT_QIX); null: not served. */
    int (*import_qix)(const uu_uuid *host, int *err);
    /* Reloads the daemon's host object (RELOAD_HOST_OBJ); null: not served. */
    int (*reload_host_obj)(int *err);
    /* Takes the text of a MAIL request (terminated) for the daemon's own
     * sending, so that the request does not wait for the mail server; null:
     * the text is mailed at once through rma__mail. */
    int (*mail)(const char *text, int *err);
} qsd_serving;

CV_BEGIN_DECLS

/* Counted init and term. The first init initialises the modules used and
 * registers the error table; the last term frees this thread's client
 * entries, reservation table and unload list (disarming its timer).
 * Returns QSD_VERSION. */
CV_API int qsd__init(void);
CV_API void qsd__term(void);

/* Opens a buffered handle to the service daemon (component 10) of the host
 * of d, without a qualifier; flags go to cvd__connect_buffered. Errors:
 * those of cvd__connect_buffered. */
CV_API int qsd__connect(const cvd_cdesc *d, int flags, cvd_bhandle **handle, int *err);
/* Closes a handle of qsd__connect. Errors: those of cvd__disconnect_buffered. */
CV_API int qsd__disconnect(cvd_bhandle *handle, int *err);

/* ---- Reservations of every process (shared connection) ---- */

/* Reserves (kind, resource). *cookie goes in as the cookie to present (0:
 * none) and comes out as the reservation's. On refusal holders (may be
 * null) receives every holder. Errors: QSD_ERR_IN_USE (refused: the
 * resource is held and no cookie was presented), the status codes of
 * qsd__local_reserve, QSD_ERR_NO_MEMORY (the reservation stays held),
 * CVU_ERR_NO_SHARED_CONN, CVU_ERR_NOT_REGISTERED, transport errors,
 * CVD_ERR_WRONG_MESSAGE. */
CV_API int qsd__reserve(int kind, const uu_uuid *resource, uint32_t *cookie, qsd_res **holders,
                        int *err);
/* Binds an open device handle to this process's kind-1 reservation of the
 * drive. Errors: QSD_ERR_NOT_RESERVED. */
CV_API int qsd__register_wst_handle(const uu_uuid *drive, int handle, int *err);
/* Releases this process's reservation of (kind, resource) and drops its
 * entry; without an entry cookie 0 is sent. Errors: QSD_ERR_NOT_RESERVED,
 * QSD_ERR_BAD_RELEASE (no entry here), transport and status errors. */
CV_API int qsd__release(int kind, const uu_uuid *resource, int *err);
/* Releases every holder's reservation of (kind, resource) and drops this
 * process's entry. Errors: QSD_ERR_NOT_RESERVED, CVD_ERR_UNTRUSTED_HOST
 * (the peer may not), transport and status errors. */
CV_API int qsd__release_by_res(int kind, const uu_uuid *resource, int *err);
/* qsd__release of the kind-1 entry bound to handle. Errors:
 * QSD_ERR_HANDLE_NOT_REGISTERED, those of qsd__release. */
CV_API int qsd__release_by_wst_handle(int handle, int *err);
/* qsd__release of every entry, going on after failures; the first failure
 * is reported. */
CV_API int qsd__release_all(int *err);
/* The cookie of this process's entry for (kind, resource). Errors:
 * QSD_ERR_NOT_RESERVED (*cookie 0). */
CV_API int qsd__find_cookie(int kind, const uu_uuid *resource, uint32_t *cookie, int *err);
/* 1 when this process holds a reservation. */
CV_API int qsd__any_reservations(void);
/* Calls fn(data, kind, resource, cookie, err) for each entry, newest
 * first; stops with 0 and that error when fn sets *err. */
CV_API int qsd__walk_local_res(qsd_walk_func fn, void *data, int *err);
/* Every reservation of the domain, appended to *list (may be null). Errors:
 * transport, status and message-check errors, QSD_ERR_NO_MEMORY. */
CV_API int qsd__enum_reservations(qsd_res **list, int *err);
/* The holders of (kind, resource), appended to *list (may be null): kind 0
 * any kind, a nil uuid any resource of the kind. Errors: as
 * qsd__enum_reservations. */
CV_API int qsd__inq_reserved(int kind, const uu_uuid *resource, qsd_res **list, int *err);
/* Frees every record of *list and sets it to null. */
CV_API void qsd__free_res(qsd_res **list);

/* ---- The administrative server's table (local twins) ---- */

/* The owner value of the service daemon's own reservations (only its
 * address counts). */
CV_API extern const int qsd__pseudo_local_res;

/* Reserves for (host, pid, component) through owner. cookie 0 asks for a
 * new reservation, which gets a new random cookie in *out; another cookie
 * joins the holders that have it. A scheduler (component 15) reservation of
 * a drive takes it off the unload list. Errors: QSD_ERR_IN_USE (held, no
 * cookie), QSD_ERR_BAD_COOKIE (no holder has the cookie),
 * QSD_ERR_ALREADY_RESERVED (the requester holds it already),
 * QSD_ERR_NO_MEMORY. */
CV_API int qsd__local_reserve(int kind, const uu_uuid *resource, const uu_uuid *host, int pid,
                              int component, uint32_t *out, const void *owner, int *err);
/* Releases by the form of the arguments: (kind, resource, cookie, owner)
 * the holders with that cookie through that owner; (kind, resource, 0,
 * null) every holder; (0, null, 0, owner) everything of that owner (no
 * error when there is none). Errors: QSD_ERR_NOT_RESERVED (nothing
 * matched), QSD_ERR_BAD_RELEASE (any other form). */
CV_API int qsd__local_release(int kind, const uu_uuid *resource, uint32_t cookie, const void *owner,
                              int *err);
/* The same, used after an unload. */
CV_API int qsd__local_release_after_unload(int kind, const uu_uuid *resource, uint32_t cookie,
                                           const void *owner, int *err);
/* The first table entry of (kind, resource), or null. */
CV_API const qsd_local_res *qsd__local_find_reserve(int kind, const uu_uuid *resource);
/* Encodes the matching entries (kind 0 any kind; a null or nil uuid any
 * resource), in table order, as holder records with cookie 0 into a new
 * array (tag "CVqsd/encoded reservation list", freed by the caller with
 * mm__free); no match gives a null array and count 0. Errors:
 * QSD_ERR_NO_MEMORY. */
CV_API int qsd__local_encode_reserved(int kind, const uu_uuid *resource, int *count,
                                      unsigned char **records, int *err);
/* The first entry of the table, or null. */
CV_API const qsd_local_res *qsd__get_first_res(void);
/* Decodes one 48-byte holder record into rec (next untouched). */
CV_API void qsd__decode_holder(const unsigned char *wire, qsd_res *rec);

/* ---- The drive unload list (administrative server) ---- */

/* Lists drive with the current time when it is a tape drive of a library
 * (its device object says so) and the devices policy's maximum drive idle
 * time is not forever; a listed drive keeps its place. Arms the timer for
 * a first entry and rewrites the drives-to-unload file. Errors: those of
 * the devices policy, the device object, the timer and the file. */
CV_API int qsd__add_drive_to_unload(const uu_uuid *drive, int *err);
/* Takes drive off the list (reason QSD_UNLOAD_*); when it was first, the
 * timer moves to the next entry unless the reason is QSD_UNLOAD_UNLOADED.
 * Rewrites the drives-to-unload file when an entry went. Errors: those of
 * the devices policy and the file. */
CV_API int qsd__del_from_unloading_list(const uu_uuid *drive, int reason, int *err);
/* Reports the first listed drive in *drive and sets *due to 1 when its time
 * is up within QSD_UNLOAD_DUE_AHEAD seconds, else arms its timer; leaves
 * *due alone otherwise. An empty list succeeds with drive untouched.
 * Errors: those of the devices policy and the timer. */
CV_API int qsd__check_next_unload(uu_uuid *drive, int *due, int *err);
/* The first listed drive, or the nil uuid. */
CV_API void qsd__get_first_drive_unload(uu_uuid *drive);
/* The unload-now flag that the timer sets; qsd__reset_unload_now clears it. */
CV_API int qsd__check_unload_now(void);
CV_API void qsd__reset_unload_now(void);
/* Re-reads the devices policy's maximum drive idle time: forever discards
 * the list (and its file); else re-arms for the first entry. */
CV_API int qsd__handle_dev_policy_change(int *err);
/* Discards the list and deletes its file. */
CV_API int qsd__nuke_unloading_list(int *err);
/* Replaces the list by the drives-to-unload file's lines ("<uuid>:<time>"),
 * rewrites the file and arms the timer for the first. Errors: the cache's
 * (2 when there is no file: the list stays empty), QSD_ERR_BAD_UNLOAD_LIST
 * (a bad line: the lines before it stay listed and are written back, no
 * timer is armed). */
CV_API int qsd__read_unload_list_from_bs(int *err);

/* ---- Backup-dates files ---- */

/* The newest backup of path at a level below level on client host: *time
 * (0: none) and its token into token (size bytes). Through the shared
 * connection. Errors: QSD_ERR_PATH_TOO_LONG (nothing sent),
 * QSD_ERR_TOKEN_TOO_LONG (the token does not fit), status, transport and
 * message-check errors. */
CV_API int qsd__lookup_bdfile(const uu_uuid *host, const char *path, int level, int32_t *time,
                              char *token, int size, int *err);
/* Records a backup of path at level and time with token (may be empty).
 * Errors: QSD_ERR_PATH_TOO_LONG, QSD_ERR_TOKEN_TOO_LONG (nothing sent),
 * status and transport errors. */
CV_API int qsd__update_bdfile(const uu_uuid *host, const char *path, int level, int32_t time,
                              const char *token, int *err);
/* Removes the line of the backup of path at level and time. Errors:
 * QSD_ERR_PATH_TOO_LONG (nothing sent), status and transport errors. */
CV_API int qsd__delete_from_bdfile(const uu_uuid *host, const char *path, int level, int32_t time,
                                   int *err);
/* The local twins on the file file: lookup, update (the line of path and
 * level replaced or appended) and deletion (every accepted line of path,
 * level and time dropped). Rewrites go through "<file>.backup", flushed and
 * renamed over the file, with the directory flushed. A lookup in a file
 * that does not exist finds nothing (time 0, empty token) and succeeds.
 * Errors: QSD_ERR_BDFILE_OPEN (a file there that cannot be opened; for a
 * deletion a missing one too), QSD_ERR_TOKEN_TOO_LONG (lookup), system
 * errors. */
CV_API int qsd__local_lookup_bdfile(const char *file, int level, const char *path, int32_t *time,
                                    char *token, int size, int *err);
CV_API int qsd__local_update_bdfile(const char *file, int level, const char *path, int32_t time,
                                    const char *token, int *err);
CV_API int qsd__local_delete_from_bdfile(const char *file, const char *path, int level,
                                         int32_t time, int *err);

/* ---- Other requests ---- */

/* Writes the out-of-service notice for job and seconds (0: until an
 * operator acts) into lines, QSD_OOS_NOTICE_LINES of QSD_OOS_LINE_SIZE
 * bytes; returns the number of lines (4 or 5). */
CV_API int qsd__oos_notice(const char *job, int seconds, char lines[][QSD_OOS_LINE_SIZE]);
/* Takes a device out of service after a failure of job for seconds (0:
 * until an operator acts): locally inside the administrative service
 * daemon (cvu__is_local_admin_qsd), else OUT_OF_SERVICE through the shared
 * connection. Errors: those of qsd__local_out_of_service, status and
 * transport errors. */
CV_API int qsd__out_of_service(const uu_uuid *device, const char *job, int seconds, int *err);
/* Records a drive's serial number at the administrative server: locally
 * inside its service daemon, else SET_SN. Errors: QSD_ERR_BAD_SERIAL (32
 * or more characters; nothing sent), those of qsd__local_set_sn, status
 * and transport errors. */
CV_API int qsd__set_sn(const uu_uuid *device, const char *serial, int *err);
/* Whether host is trusted (an administrative or media server): locally on
 * the administrative server, else TRUST through the shared connection.
 * Errors: those of qsd__local_trust, status and transport errors. */
CV_API int qsd__trust(const uu_uuid *host, int *trusted, int *err);

/* The administrative server's twins on host and device objects; each
 * fails with QSD_ERR_NOT_ADMIN_HOST on another host, and with the object
 * store's errors.
 * qsd__local_out_of_service: a device in service gets flag
 * QSD_DEVICE_OUT_OF_SERVICE_FLAG, "not in service", the return interval
 * seconds and (seconds > 0) the return time now + seconds, and the notice
 * of qsd__oos_notice as its QSD_OOS_REASON_TAG lines; a device already out
 * of service is left as it is.
 * qsd__local_set_sn: stores serial (at most QDE_SERIAL_MAX characters).
 * qsd__local_trust: *trusted 1 for a host with the administrative or media
 * server role.
 * qsd__local_set_certified: marks the host object certified. */
CV_API int qsd__local_out_of_service(const uu_uuid *device, const char *job, int seconds, int *err);
CV_API int qsd__local_set_sn(const uu_uuid *device, const char *serial, int *err);
CV_API int qsd__local_trust(const uu_uuid *host, int *trusted, int *err);
CV_API int qsd__local_set_certified(const uu_uuid *host, int *err);
/* Asks for an import of the host's catalog index data (IMPORT_QIX) on the
 * caller's handle. Errors: status and transport errors. */
CV_API int qsd__import_qix(cvd_bhandle *handle, const uu_uuid *host, int *err);
/* Stops process pid on the host of d (KILL). Errors: QSD_ERR_BAD_PID,
 * CVD_ERR_UNTRUSTED_HOST, connect, status and transport errors. */
CV_API int qsd__kill(const cvd_cdesc *d, int pid, int *err);

/* Asks the service daemon of this host what it knows of the calling
 * process (REGISTER), on a connection of its own. Errors: connect, status
 * and transport errors. */
CV_API int qsd__register(qsd_register_info *info, int *err);
/* A new NDMP daemon authorisation token from the handle's service daemon
 * (token may be null). Errors: QSD_ERR_NOT_AVAILABLE, CVD_ERR_UNTRUSTED_HOST,
 * status and transport errors. */
CV_API int qsd__inq_ndmpd(cvd_bhandle *handle, unsigned char *token, int *err);
/* The serving daemon's NDMP token list (served by qsd__serve's INQ_NDMPD
 * and VAL_NDMPD_AUTH). qsd__local_issue_ndmpd_token makes a random token
 * of QSD_NDMP_TOKEN_SIZE bytes issued at now (seconds since 1970 UTC) into
 * token; errors those of ran__bytes, QSD_ERR_NO_MEMORY.
 * qsd__local_take_ndmpd_token returns 1 and forgets the token when it was
 * issued and not yet taken (compared in constant time), else 0 with
 * QSD_ERR_BAD_NDMP_TOKEN. qsd__local_expire_ndmpd_tokens drops the tokens
 * issued more than QSD_NDMP_TOKEN_LIFETIME seconds before now and returns
 * how many it dropped. */
CV_API int qsd__local_issue_ndmpd_token(long long now, unsigned char *token, int *err);
CV_API int qsd__local_take_ndmpd_token(const unsigned char *token, int *err);
CV_API int qsd__local_expire_ndmpd_tokens(long long now);
/* Whether token was issued by the handle's service daemon; a token
 * validates once. Errors: QSD_ERR_BAD_NDMP_TOKEN, CVD_ERR_UNTRUSTED_HOST,
 * status and transport errors. */
CV_API int qsd__validate_ndmpd_auth_token(cvd_bhandle *handle, const unsigned char *token,
                                          int *err);

/* The identity of the handle's host: both uuids and the administrative
 * server's addresses (split into a text list); key size and name stay
 * empty. A host without identity answers zeros. Free the list with
 * cvu__free_host_id_contents. Errors: status, transport and message-check
 * errors, text list errors. */
CV_API int qsd__get_host_id(cvd_bhandle *handle, cvu_host_id *id, int *err);
/* Sends a host identity: the addresses joined into one text cut to
 * QSD_ADDRESSES_MAX characters, the name cut to QSD_DIST_NAME_MAX. Both
 * uuids nil and no addresses make the host leave its domain: it is
 * decertified and its identity file removed. Errors: status and transport
 * errors, text list errors. */
CV_API int qsd__set_host_id(cvd_bhandle *handle, const cvu_host_id *id, int *err);
/* The daemons known to the handle's service daemon, one line each
 * ("component pid name port"). Errors: status, transport and
 * message-check errors, those of cvd__read_tlist. */
CV_API int qsd__inq_daemons(cvd_bhandle *handle, tx_text_list **daemons, int *err);
/* The interface index the NDMP daemon is to use next (-1: none). Errors:
 * status, transport and message-check errors. */
CV_API int qsd__get_ifaceixd(cvd_bhandle *handle, int *index, int *err);
/* Has the service daemon reload its host object. */
CV_API int qsd__reload_host_obj(cvd_bhandle *handle, int *err);
/* Has the administrative server mark the requesting host certified. */
CV_API int qsd__set_certified(cvd_bhandle *handle, int *err);
/* The mask of policy classes changed since the last such request (bit n
 * for class n). */
CV_API int qsd__get_policy_change_mask(cvd_bhandle *handle, int *mask, int *err);
/* Reports how an index import of host ended (state 2 disk full, 3 fatal
 * error), with its error code and the index updater's exit value. */
CV_API int qsd__set_qix_state(cvd_bhandle *handle, const uu_uuid *host, int state, int code,
                              int exit_value, int *err);

/* ---- Serving ---- */

/* Serves the module-166 request just read on c: checks its length, fields
 * and the peer's rights, runs the twin, and sends the reply (a status for
 * every failure). The requester is the peer of the handshake (its host
 * uuid, process id and component), never what the body says. Requests this
 * library does not serve get a status of CVD_ERR_UNKNOWN_MESSAGE. Returns 0
 * with the error of the reply's send only. */
CV_API int qsd__serve(cvd_connection *c, qsd_conn_cxt *cxt, const qsd_serving *serving, int *err);
/* The connection of cxt closed: releases every reservation made through it
 * and the records it kept. */
CV_API void qsd__end_conn(qsd_conn_cxt *cxt);

CV_END_DECLS

#endif
