/* np__: the NDMP client library (trvnp). A controller opens an NDMP control
 * connection to a server with np__connect, waits for the server's connection
 * status, settles the protocol version, authenticates and then sends its
 * requests, one call per request: np__<family>_<request>(handle, inputs,
 * outputs, err). The server's posts (NOTIFY, LOG, FH and the extension
 * posts) reach the routines of the callbacks record given at connect time.
 *
 * Values here do not depend on the protocol version: the request procedures
 * convert them to and from the wire forms of ndmp/common/xdr.
 *
 * A handle belongs to the thread that made it; np__init must have run on
 * that thread. Every operation returns 1 for success and 0 for failure and
 * sets *err (its last argument) to 0 or the code of the failure, unless its
 * comment says otherwise. */
#ifndef KD_NDMP_CLIENT_NP_H
#define KD_NDMP_CLIENT_NP_H

#include <stdint.h>

#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"
#include "platform/text/text.h"

/* Returned by np__init. */
#define NP_VERSION 20000

/* Error codes, table "ndmp.np": NP_ERR_NDMP_BASE + n is NDMP error n of the
 * peer (1 to 0x26); then the extension errors, the client's own conditions,
 * the recovery statuses of a version 4 LOG_FILE post and two warnings. */
#define NP_ERR_NDMP_BASE 0x20002600
#define NP_ERRORS(X)                                                                               \
    X(NP_ERR_NOT_SUPPORTED, 0x20002601, "the NDMP server does not support this request")           \
    X(NP_ERR_DEVICE_BUSY, 0x20002602, "the device is in use")                                      \
    X(NP_ERR_DEVICE_OPENED, 0x20002603, "another device is already open")                          \
    X(NP_ERR_NOT_AUTHORIZED, 0x20002604, "connection has not been authorized")                     \
    X(NP_ERR_PERMISSION, 0x20002605, "permission problem")                                         \
    X(NP_ERR_DEV_NOT_OPEN, 0x20002606, "device is not open")                                       \
    X(NP_ERR_IO, 0x20002607, "I/O error")                                                          \
    X(NP_ERR_TIMEOUT, 0x20002608, "command timed out")                                             \
    X(NP_ERR_ILLEGAL_ARGS, 0x20002609, "illegal arguments in request")                             \
    X(NP_ERR_NO_TAPE_LOADED, 0x2000260a, "no tape is loaded in the drive")                         \
    X(NP_ERR_WRITE_PROTECT, 0x2000260b, "tape is write-protected")                                 \
    X(NP_ERR_EOF, 0x2000260c, "command encountered EOF")                                           \
    X(NP_ERR_EOM, 0x2000260d, "command encountered EOM")                                           \
    X(NP_ERR_FILE_NOT_FOUND, 0x2000260e, "file not found during restore")                          \
    X(NP_ERR_BAD_FILE, 0x2000260f, "the file descriptor is invalid")                               \
    X(NP_ERR_NO_DEVICE, 0x20002610, "the device is not at that target")                            \
    X(NP_ERR_NO_BUS, 0x20002611, "invalid controller")                                             \
    X(NP_ERR_XDR_DECODE, 0x20002612, "can't decode the NDMP message")                              \
    X(NP_ERR_ILLEGAL_STATE, 0x20002613, "call can't be performed at this state")                   \
    X(NP_ERR_UNDEFINED, 0x20002614, "undefined error")                                             \
    X(NP_ERR_XDR_ENCODE, 0x20002615, "can't encode the reply argument")                            \
    X(NP_ERR_NO_MEM_SERVER, 0x20002616, "no memory on server")                                     \
    X(NP_ERR_CONNECT, 0x20002617, "error connecting to another NDMP server")                       \
    X(NP_ERR_SEQUENCE_NUM, 0x20002618, "invalid sequence number in message header")                \
    X(NP_ERR_READ_IN_PROGRESS, 0x20002619, "mover read attempted, prev read incomplete")           \
    X(NP_ERR_PRECONDITION, 0x2000261a, "a pre-condition for this operation was not met")           \
    X(NP_ERR_CLASS_NOT_SUPPORTED, 0x2000261b, "selected extension class not supported")            \
    X(NP_ERR_VERSION_NOT_SUPPORTED, 0x2000261c, "selected extention version not supported")        \
    X(NP_ERR_EXT_DUPL_CLASSES, 0x2000261d, "duplicate extension classes disallowed")               \
    X(NP_ERR_EXT_DANDN_ILLEGAL, 0x2000261e, "extension discovery/negotiation not permitted")       \
    X(NP_ERR_GET_USER, 0x2000261f, "could not fetch user information on the client system")        \
    X(NP_ERR_GET_GROUP, 0x20002620, "could not fetch group information on the client system")      \
    X(NP_ERR_SET_GROUP, 0x20002622, "could not set group information on the client system")        \
    X(NP_ERR_SET_USER, 0x20002621, "could not set user information on the client system")          \
    X(NP_ERR_LOGIN, 0x20002623, "could not login as user")                                         \
    X(NP_ERR_PRIVILEGES, 0x20002624, "could not get privileges for user")                          \
    X(NP_ERR_IMPERSONATE, 0x20002625, "could not impersonate user")                                \
    X(NP_ERR_ENABLE_PRIVILEGES, 0x20002626, "error enabling user's privileges")                    \
    X(NP_ERR_SNAP_EXISTS, 0x20002630, "snapshot exists")                                           \
    X(NP_ERR_SNAP_NOT_FOUND, 0x20002631, "snapshot not found")                                     \
    X(NP_ERR_SNAP_READ_ONLY, 0x20002632, "read-only file system")                                  \
    X(NP_ERR_SNAP_BAD_DIR, 0x20002633, "invalid or non-existent directory")                        \
    X(NP_ERR_SNAP_NO_SPACE, 0x20002634, "no space for snapshot")                                   \
    X(NP_ERR_SNAP_BUSY, 0x20002635, "snapshot busy")                                               \
    X(NP_ERR_SNAP_INTERNAL, 0x20002636, "snapshot internal error")                                 \
    X(NP_ERR_SNAP_NO_DISK, 0x20002637, "no disk space")                                            \
    X(NP_ERR_BRE_NOT_FOUND, 0x20002638, "restart context not found")                               \
    X(NP_ERR_BRE_BUSY, 0x20002639, "restart context busy")                                         \
    X(NP_ERR_BRE_INTERNAL, 0x2000263a, "restart internal error")                                   \
    X(NP_ERR_BRE_SNAP_SPACE, 0x2000263b, "insufficient space for snapshot")                        \
    X(NP_ERR_BRE_DISK_SPACE, 0x2000263c, "insufficient disk space")                                \
    X(NP_ERR_NO_PORT, 0x20002640, "can't find NDMP port for connect")                              \
    X(NP_ERR_SEND, 0x20002641, "send error")                                                       \
    X(NP_ERR_BAD_AUTH_TYPE, 0x20002642, "bad auth_type value")                                     \
    X(NP_ERR_BAD_VALUE, 0x20002643, "NDMP partner sent us a bad value")                            \
    X(NP_ERR_FREE_MESSAGE, 0x20002644, "free message op required")                                 \
    X(NP_ERR_BAD_RW_MODE, 0x20002645, "bad r/w mode")                                              \
    X(NP_ERR_BAD_MTIO_OP, 0x20002646, "bad MTIO op")                                               \
    X(NP_ERR_BAD_ADDRESS, 0x20002647, "bad address")                                               \
    X(NP_ERR_BAD_MOVER_MODE, 0x20002648, "bad mover mode")                                         \
    X(NP_ERR_NOT_RUNNING, 0x20002649, "NDMP service is not running")                               \
    X(NP_ERR_STATUS_TIMEOUT, 0x2000264a, "timeout waiting for connection status message")          \
    X(NP_ERR_MEMORY_SKEW, 0x2000264b, "memory management skew detected (int err)")                 \
    X(NP_ERR_NO_MEMORY, 0x2000264c, "no memory")                                                   \
    X(NP_ERR_EXT_VERSION_UNKNOWN, 0x2000264d, "version # for extension class indeterminate")       \
    X(NP_ERR_EXT_VERSION_UNSUPPORTED, 0x2000264e, "version # for extension class not supported")   \
    X(NP_ERR_NOT_TCP, 0x2000264f, "not a TCP address")                                             \
    X(NP_ERR_HOST_NOT_FOUND, 0x20002650, "host not found")                                         \
    X(NP_ERR_HOST_TRY_AGAIN, 0x20002651, "host not found (non-authoritative)")                     \
    X(NP_ERR_HOST_NO_RECOVERY, 0x20002652, "resolver failed while looking up host")                \
    X(NP_ERR_HOST_NO_ADDRESS, 0x20002653, "host name found but has no address")                    \
    X(NP_ERR_HOST_LOOKUP, 0x20002654, "host name lookup error")                                    \
    X(NP_ERR_DIR_LIST_ABORTED, 0x20002655, "directory list aborted by callback")                   \
    X(NP_ERR_INTERNAL_MEMORY, 0x20002656, "internal memory management error")                      \
    X(NP_ERR_BAD_SELECTOR, 0x20002657, "internal error - bad sec/pri selector")                    \
    X(NP_ERR_UNKNOWN_ENV, 0x20002658, "unknown env var in ndmp_pval")                              \
    X(NP_ERR_PVAL_CASE, 0x20002659, "internal error - missing case in process_pval")               \
    X(NP_ERR_UNSUPPORTED_VERSION, 0x2000265a, "unsupported protocol version")                      \
    X(NP_ERR_RESTORE_PERMISSION, 0x20002671, "restore failed: permission error")                   \
    X(NP_ERR_RESTORE_NOT_FOUND, 0x20002672, "restore failed: file or directory not found")         \
    X(NP_ERR_RESTORE_NO_DIR, 0x20002673, "restore failed: directory not found")                    \
    X(NP_ERR_RESTORE_NO_MEMORY, 0x20002674, "restore failed: out of memory")                       \
    X(NP_ERR_RESTORE_IO, 0x20002675, "restore failed: I/O error")                                  \
    X(NP_ERR_RESTORE_UNDEFINED, 0x20002676, "restore failed: undefined error")                     \
    X(NP_ERR_RESTORE_UNKNOWN, 0x20002677, "restore failed: unknown/untranslatable error")          \
    X(NP_ERR_VERSION_SET, 0x20002680, "warning: protocol version already set")                     \
    X(NP_ERR_HOURS_TRUNCATED, 0x20002681, "warning: hour-list truncated")
enum { NP_ERRORS(ER_CODE_CONSTANT) };

/* Table "ndmp.np2": SnapVault replication and extension errors, the
 * product's security and data-service extension errors. */
#define NP2_ERRORS(X)                                                                              \
    X(NP_ERR_SV_RPL_SUCCESS, 0x20002f01, "NDMP_SV_RPL_SUCCESS")                                    \
    X(NP_ERR_SV_RPL_GENERIC, 0x20002f02, "NDMP_SV_RPL_GENERIC")                                    \
    X(NP_ERR_SV_RPL_PATHNAME, 0x20002f03, "NDMP_SV_RPL_PATHNAME")                                  \
    X(NP_ERR_SV_RPL_NETWORK, 0x20002f04, "NDMP_SV_RPL_NETWORK")                                    \
    X(NP_ERR_SV_RPL_NEGOTIATION, 0x20002f05, "NDMP_SV_RPL_NEGOTIATION")                            \
    X(NP_ERR_SV_RPL_PRE_XFER, 0x20002f06, "NDMP_SV_RPL_PRE_XFER")                                  \
    X(NP_ERR_SV_RPL_XFER, 0x20002f07, "NDMP_SV_RPL_XFER")                                          \
    X(NP_ERR_SV_RPL_POST_XFER, 0x20002f08, "NDMP_SV_RPL_POST_XFER")                                \
    X(NP_ERR_SV_RPL_CLEANUP, 0x20002f09, "NDMP_SV_RPL_CLEANUP")                                    \
    X(NP_ERR_SV_RPL_VOL_STATE, 0x20002f0a, "NDMP_SV_RPL_VOL_STATE")                                \
    X(NP_ERR_SV_RPL_REGISTRY, 0x20002f0b, "NDMP_SV_RPL_REGISTRY")                                  \
    X(NP_ERR_SV_RPL_CMDS, 0x20002f0c, "NDMP_SV_RPL_CMDS")                                          \
    X(NP_ERR_SV_RPL_SNAPSHOT, 0x20002f0d, "NDMP_SV_RPL_SNAPSHOT")                                  \
    X(NP_ERR_SV_RPL_CONFIG, 0x20002f0e, "NDMP_SV_RPL_CONFIG")                                      \
    X(NP_ERR_SV_RPL_LRD_GENERIC, 0x20002f0f, "NDMP_SV_RPL_LRD_GENERIC")                            \
    X(NP_ERR_SV_RPL_LRD_SETUP, 0x20002f10, "NDMP_SV_RPL_LRD_SETUP")                                \
    X(NP_ERR_SV_RPL_LRD_ACL, 0x20002f11, "NDMP_SV_RPL_LRD_ACL")                                    \
    X(NP_ERR_SV_RPL_LRD_DIRENTS, 0x20002f12, "NDMP_SV_RPL_LRD_DIRENTS")                            \
    X(NP_ERR_SV_RPL_LRD_RENAME, 0x20002f13, "NDMP_SV_RPL_LRD_RENAME")                              \
    X(NP_ERR_SV_RPL_LRD_DIROPS, 0x20002f14, "NDMP_SV_RPL_LRD_DIROPS")                              \
    X(NP_ERR_SV_RPL_LRD_FILE, 0x20002f15, "NDMP_SV_RPL_LRD_FILE")                                  \
    X(NP_ERR_SV_RPL_LRS, 0x20002f16, "NDMP_SV_RPL_LRS")                                            \
    X(NP_ERR_SV_RPL_LRD_EXTATTR, 0x20002f17, "NDMP_SV_RPL_LRD_EXTATTR")                            \
    X(NP_ERR_SV_RPL_SVE_CONFIG, 0x20002f18, "NDMP_SV_RPL_SVE_CONFIG")                              \
    X(NP_ERR_SV_MISC, 0x20002f40, "miscellaneous snapvault error")                                 \
    X(NP_ERR_SV_NOT_LICENSED, 0x20002f41, "snapvault feature is not licensed")                     \
    X(NP_ERR_SV_OFF, 0x20002f42, "snapvault is turned off")                                        \
    X(NP_ERR_SV_INTERNAL, 0x20002f43, "snapvault internal error")                                  \
    X(NP_ERR_SV_ABORT_FAILED, 0x20002f44, "snapvault abort request failed")                        \
    X(NP_ERR_SV_NOT_FOUND, 0x20002f45, "snapvault object not found")                               \
    X(NP_ERR_SV_NO_RELATIONSHIP, 0x20002f46, "no snapvault relationship established")              \
    X(NP_ERR_SV_NO_SNAPSHOTS, 0x20002f47, "no snapvault snapshots")                                \
    X(NP_ERR_SV_NOT_DONE, 0x20002f48, "snapvault operation is not yet done")                       \
    X(NP_ERR_SEC_CREDENTIALS, 0x20002f50, "can't get credentials of peer")                         \
    X(NP_ERR_SEC_NO_CONTEXT, 0x20002f51, "SSL context uninitialized")                              \
    X(NP_ERR_SEC_INTERNAL, 0x20002f52, "NDMP_SEC_INTERNAL_ERR")                                    \
    X(NP_ERR_KDN_CSMA_READ, 0x20002f60, "trouble reading from the CSMA")                           \
    X(NP_ERR_KDN_CSMA_WRITE, 0x20002f61, "trouble writing to CSMA")                                \
    X(NP_ERR_KDN_NAMELESS_TREE, 0x20002f62, "tree without name was sent for backup")               \
    X(NP_ERR_KDN_BAD_TREE, 0x20002f63, "an invalid tree was sent for backup")
enum { NP2_ERRORS(ER_CODE_CONSTANT) };

/* The platform's code of an interrupted program. */
#define NP_ERR_INTERRUPTED 0x20001d06

/* Client address types. */
enum {
    NP_ADDR_UNKNOWN = 0,
    NP_ADDR_LOCAL = 1,
    NP_ADDR_TCP = 2,
    NP_ADDR_FC = 3,
    NP_ADDR_IPC = 4,
    NP_ADDR_TCP6 = 5,
    NP_ADDR_RDS = 6,
    NP_ADDR_RDMA = 7
};

/* Auth type bits; NP_AUTH_SSL is added when the connection runs over SSL;
 * 0 means the most secure type both sides offer. NP_AUTH_UNDEFINED marks a
 * wire type this side does not know. */
enum {
    NP_AUTH_NEGOTIATED = 0,
    NP_AUTH_UNDEFINED = 1,
    NP_AUTH_NONE = 2,
    NP_AUTH_TEXT = 4,
    NP_AUTH_MD5 = 8,
    NP_AUTH_TOKEN = 16,
    NP_AUTH_SSL = 32
};

/* Client states and reasons (np__state_to_text, np__reason_to_text). */
enum {
    NP_STATE_UNKNOWN = 0,
    NP_STATE_IDLE = 1,
    NP_STATE_HALTED = 2,
    NP_STATE_PAUSED = 3,
    NP_STATE_LISTEN = 4,
    NP_STATE_ACTIVE = 5,
    NP_STATE_DATA_READ = 6,
    NP_STATE_CONNECTED = 7
};
enum {
    NP_REASON_UNKNOWN = 0,
    NP_REASON_NOT_IN_PROGRESS = 1,
    NP_REASON_CONNECTED = 2,
    NP_REASON_REFUSED = 3,
    NP_REASON_SHUTDOWN = 4,
    NP_REASON_END_OF_MEDIUM = 5,
    NP_REASON_END_OF_WINDOW = 6,
    NP_REASON_END_OF_FILE = 7,
    NP_REASON_SEEK = 8,
    NP_REASON_MEDIA_ERROR = 9,
    NP_REASON_CLOSED = 11,
    NP_REASON_ABORTED = 12,
    NP_REASON_INTERNAL_ERROR = 13,
    NP_REASON_CONNECT_ERROR = 14,
    NP_REASON_SUCCESSFUL = 15,
    NP_REASON_FAILED = 17,
    NP_REASON_SUCCESSFUL_WITH_EXCEPTIONS = 18
};
/* A halt reason of a server of this product: the product reason in the low
 * bits. */
#define NP_REASON_PRODUCT 0x1000

/* Services named by the notify routine. */
enum {
    NP_SERVICE_CONNECTION = 1,
    NP_SERVICE_MOVER = 2,
    NP_SERVICE_DATA = 3,
    NP_SERVICE_SNAP_CREATE = 4,
    NP_SERVICE_SNAP_DELETE = 5,
    NP_SERVICE_SNAP_RECOVER = 6
};

/* Environment list: nodes kept in one block each with their texts. */
typedef struct np_env {
    struct np_env *next;
    char *name;
    char *value;
} np_env;

/* One entry of a tcp, tcp6, rds or rdma client address. */
typedef struct np_tcp_entry {
    ndaddr addr; /* family 2 (IPv4, length 6), 23 (IPv6, length 18), 255 (rds, rdma) */
    np_env *env;
} np_tcp_entry;

/* A client address: one block made and freed by this library. */
typedef struct np_addr {
    uint32_t type; /* NP_ADDR_* */
    union {
        struct {
            uint32_t length;
            unsigned char *bytes; /* inside the block */
        } ipc;
        struct {
            int capacity;
            int count;
            np_tcp_entry *entries; /* inside the block */
        } tcp;                     /* tcp and tcp6 */
        np_tcp_entry single;       /* rds and rdma */
    } u;
} np_addr;

/* Credentials, laid out by auth type: text uses user and password, md5 user
 * and digest, the vendor token its 16 bytes; none reads nothing. */
#define NP_AUTH_USER_SIZE 32
#define NP_AUTH_PASSWORD_SIZE 256
typedef struct np_auth_data {
    union {
        struct {
            char user[NP_AUTH_USER_SIZE];
            char password[NP_AUTH_PASSWORD_SIZE];
        } text;
        struct {
            char user[NP_AUTH_USER_SIZE];
            unsigned char digest[16];
        } md5;
        unsigned char token[16];
    } u;
} np_auth_data;

/* Recover names: nodes of one block each, texts behind. */
typedef struct np_rname {
    struct np_rname *next;
    char *original_path;
    char *destination_dir;
    char *new_name;   /* empty when none was given */
    char *other_name; /* empty when none was given */
    uint64_t node;
    uint64_t fh_info;
} np_rname;

/* SnapVault addresses: capacity grows by 4. */
typedef struct np_sv_tcp_entry {
    ndaddr addr;
    char *host_name; /* or null */
    np_env *env;
} np_sv_tcp_entry;
typedef struct np_sv_tcp_addr {
    int capacity;
    int count;
    np_sv_tcp_entry *entries; /* inside the block */
} np_sv_tcp_addr;

/* Backup statistics of the product's statistics posts; the second form's two
 * extra counters are 0 for the first form. */
typedef struct np_stat_record {
    uint64_t counters[13];
    uint32_t values[2];
    uint64_t extra[2];
} np_stat_record;

typedef struct np_handle np_handle;

/* File history handed to the directory and node routines, one entry per
 * call, valid only during the call; version 2 entries arrive widened. */
typedef struct np_dir_entry {
    uint64_t node;
    uint64_t parent;
    uint32_t name_count;
    const ndmp_file_name *names;
} np_dir_entry;
typedef struct np_file_stat {
    uint32_t invalid, fs_type, ftype, mtime, atime, ctime, owner, group, attrs;
    uint64_t size;
    uint32_t links;
} np_file_stat;
typedef struct np_node_entry {
    uint32_t stat_count;
    const np_file_stat *stats; /* null when stat_count is 0 */
    uint64_t node;
    uint64_t fh_info;
} np_node_entry;

/* Log modes: what LOG_MESSAGE does with a message while log tracing is off. */
enum {
    NP_LOG_ALL = 0,      /* write every message */
    NP_LOG_NO_DEBUG = 1, /* drop debug messages */
    NP_LOG_PROBLEMS = 2, /* drop debug and normal messages */
    NP_LOG_NONE = 3,     /* drop every message */
    NP_LOG_COLLECT = 4   /* keep every message in the handle's log lines */
};
/* The log lines keep at most this many lines, the first one then saying how
 * many older lines were dropped. */
#define NP_LOG_LINES_MAX 10000
/* A collected line is at most this long. */
#define NP_LOG_LINE_MAX 2047

/* Called for a LOG_MESSAGE whose entry holds the registered fragment. */
typedef void (*np_log_message_fn)(np_handle *h, int level, const char *entry);

/* The caller's routines; a null routine, or no record, leaves the post
 * traced only. The SnapVault slot is not read. */
typedef struct np_callbacks {
    void (*notify)(np_handle *h, int service, int state, int reason, uint64_t value,
                   const char *text, int error);
    void (*data_read)(np_handle *h, uint64_t offset, uint64_t length);
    void (*sv_notify)(np_handle *h, int kind, uint32_t sequence, int error, uint32_t time,
                      const void *info);
    void (*dir_history)(np_handle *h, const np_dir_entry *entry);
    void (*node_history)(np_handle *h, const np_node_entry *entry);
    void (*log_file)(np_handle *h, const char *name, int error);
    void (*index_data)(np_handle *h, const void *buffer, uint32_t count);
    void (*statistics)(np_handle *h, np_stat_record stats);
    void (*conn_data)(np_handle *h, np_addr *addr); /* the routine owns addr */
} np_callbacks;

/* SnapVault result blocks: the count, the items, their texts behind them
 * (an empty text is null); free with np__sv_free_lists. */
typedef struct np_sv_sched_item {
    char *text1, *text2, *text3, *text4;
    uint32_t value1, value2;
} np_sv_sched_item;
typedef struct np_sv_sched_list {
    uint32_t count;
    np_sv_sched_item items[];
} np_sv_sched_list;
typedef struct np_sv_status_item {
    char *text1, *text2, *text3, *text4;
    uint32_t state, status;
    uint64_t quad;
    uint32_t value;
} np_sv_status_item;
typedef struct np_sv_status_list {
    uint32_t count;
    np_sv_status_item items[];
} np_sv_status_list;
typedef struct np_sv_snap_status_item {
    char *text1, *text2;
    uint32_t status;
} np_sv_snap_status_item;
typedef struct np_sv_snap_status_list {
    uint32_t count;
    np_sv_snap_status_item items[];
} np_sv_snap_status_list;
typedef struct np_svs_client_status_item {
    char *text1, *text2, *text3;
    uint32_t value1, value2;
} np_svs_client_status_item;
typedef struct np_svs_client_status_list {
    uint32_t count;
    np_svs_client_status_item items[];
} np_svs_client_status_list;
/* SnapVault information (np__sv_get_info); addrs is the caller's
 * (np__free_sv_tcp_addr). */
typedef struct np_sv_info {
    uint32_t value[4];
    uint32_t bits1, bits2, bits3; /* bit (number mod 32) per listed number */
    np_sv_tcp_addr *addrs;
} np_sv_info;

/* A snapshot's state (np__snap_get_snapshot_state); path is the caller's
 * (np__snap_free_texts). invalid bits: 1 path, 2 used, 4 total, 8 time,
 * 16 busy, 32 dependency. */
typedef struct np_snap_state {
    uint32_t invalid;
    char *path;
    uint16_t used_percent, total_percent;
    uint32_t taken_at; /* seconds since 1970 */
    unsigned char info[64];
    uint16_t busy, dependency;
} np_snap_state;
/* Progress of a running snapshot operation, as the server reports it. */
typedef struct np_snap_progress {
    uint32_t state;
    uint64_t value1, value2, value3;
    uint32_t value4;
} np_snap_progress;
/* A snapshot path (path is the caller's, np__snap_free_texts). */
typedef struct np_snap_path {
    uint32_t value;
    uint32_t type; /* 1 to 3, else 0 */
    char *path;
} np_snap_path;
typedef struct np_snap_reserve {
    uint64_t reserved; /* kilobytes */
    uint32_t percent;
} np_snap_reserve;
/* A snapshot schedule; text may be null (on output the caller's,
 * np__snap_free_texts). */
typedef struct np_snap_schedule {
    uint16_t counts[3];
    uint16_t hour_count;
    uint16_t hours[24];
    uint32_t day_kind; /* 0 to 7 */
    uint16_t value;
    char *text;
} np_snap_schedule;
/* One entry of a snapshot directory, valid during the routine's call. */
typedef struct np_snap_dir_entry {
    uint32_t name_count;
    const ndmp_file_name *names;
    uint32_t stat_count;
    const np_file_stat *stats; /* null when stat_count is 0 */
    uint64_t node, fh_info;
} np_snap_dir_entry;
/* Called per entry with the number from 1 on; setting *err stops. */
typedef void (*np_snap_dir_fn)(const char *path, uint32_t number, const np_snap_dir_entry *e,
                               void *data, int *err);

/* A restart context handle: the server's opaque bytes in one block. */
typedef struct np_bre_cxth {
    uint32_t length;
    unsigned char bytes[];
} np_bre_cxth;
/* One restart context the server keeps (np__bre_get_context_list). */
typedef struct np_bre_context {
    struct np_bre_context *next;
    np_bre_cxth *cxth;
    uint32_t time_stamp, flags;
    char *butype;
    np_env *env;
    uint32_t halt_reason; /* client reason value */
} np_bre_context;
/* Where in the file history a backup restarts. */
typedef struct np_bre_node_pos {
    uint64_t node, fh_info;
} np_bre_node_pos;

/* One network interface of the server (np__kdn_get_interface_list). */
typedef struct np_iface {
    char name[40];  /* cut to 39 characters */
    uint8_t in_use; /* 1 */
    ndaddr address; /* family 2, 23 or 255 (0 for local and ipc), no port */
    uint32_t type;  /* NP_ADDR_* */
} np_iface;
/* The interface list: one block. */
typedef struct np_iface_list {
    uint32_t count;
    np_iface entries[];
} np_iface_list;

/* Tape open modes: NP_TAPE_RAW is raw in the form of the connection's
 * version, NP_TAPE_RAW4 the version 4 number at every version. */
enum { NP_TAPE_READ = 0, NP_TAPE_RDWR = 1, NP_TAPE_RAW = 2, NP_TAPE_RAW4 = 3 };
/* Bit of the tape state's invalid mask: no partition was reported. */
#define NP_TAPE_PARTITION_INVALID 64u

/* The tape drive's state as np__tape_get_state reads it. */
typedef struct np_tape_state {
    uint32_t flags, file_num, soft_errors, block_size, block_num;
    uint64_t total_space, space_remain;
    uint32_t partition, invalid;
} np_tape_state;

/* A tape record: what np__tape_write sends, or what np__tape_read got
 * (then inside the held reply). */
typedef struct np_tape_buffer {
    uint32_t length;
    void *data;
} np_tape_buffer;

/* A SCSI command: the inputs, then what came back (data in and sense lie
 * inside the held reply after a success). */
typedef struct np_cdb {
    uint32_t flags;           /* NDMP direction bits: 1 data in, 2 data out */
    uint32_t timeout;         /* milliseconds */
    uint32_t datain_expected; /* bytes expected from the device */
    uint32_t cdb_len;
    const void *cdb;
    uint32_t dataout_len;
    const void *dataout;
    uint32_t status;        /* the SCSI status byte */
    uint32_t dataout_count; /* bytes the device took */
    uint32_t datain_len;
    void *datain;
    uint32_t sense_len;
    void *sense;
} np_cdb;

/* A SCSI target. */
typedef struct np_scsi_target {
    char device[256];
    int32_t controller, id, lun;
} np_scsi_target;

/* Data service operations of the client. */
enum { NP_DATA_IDLE = 1, NP_DATA_BACKUP = 2, NP_DATA_RECOVER = 3, NP_DATA_RECOVER_FH = 4 };

/* The data service's state as np__data_get_state reads it (client values). */
typedef struct np_data_state {
    uint32_t operation; /* NP_DATA_*, 0 unknown */
    uint32_t state, halt_reason;
    uint64_t bytes_processed, est_bytes_remain;
    uint32_t est_time_remain; /* seconds */
    np_addr *address;         /* the caller's, free with np__free_addr */
    uint64_t read_offset, read_length;
    uint32_t invalid; /* the reply's invalid-fields mask, 0 at version 2 */
} np_data_state;

/* Mover modes of the client. */
enum { NP_MOVER_BACKUP = 1, NP_MOVER_RECOVER = 2, NP_MOVER_NOACTION = 3 };

/* The mover's state as np__mover_get_state reads it (client values). */
typedef struct np_mover_state {
    uint32_t mode; /* NP_MOVER_*, version 4 only */
    uint32_t state, pause_reason, halt_reason;
    uint32_t record_size, record_number;
    uint64_t bytes_moved, seek_position, bytes_left_to_read;
    uint64_t window_offset, window_length;
    struct np_addr *address; /* the caller's, free with np__free_addr; null at version 2 */
} np_mover_state;

/* One session. The controller reads and frees path_list after a backup (one
 * it leaves is freed by np__disconnect) and may set log_mode; the rest
 * belongs to the library. */
struct np_handle {
    ndmp_connection *conn;
    uint8_t read_event_registered;
    uint8_t mover_changed, data_changed;
    uint8_t reply_held;
    uint8_t snap_create_changed, snap_recover_changed, snap_delete_changed;
    int32_t mover_state, data_state, snap_create_state, snap_recover_state, snap_delete_state;
    np_env *path_list;
    int32_t path_count;
    void *client_data;
    np_callbacks routines;
    uint8_t connection_lost;
    uint8_t snap_info_valid;
    uint64_t window_offset, window_length;
    uint32_t status_count, server_version;
    int32_t status_reason;
    unsigned char snap_info[64];
    int32_t last_snap_op;
    int32_t log_mode;               /* NP_LOG_* */
    struct tx_text_list *log_lines; /* NP_LOG_COLLECT */
    struct np_log_routine *log_routines;
    uint32_t real_reason;
    uint64_t fh_lost_entries;   /* file-history entries lost for want of memory */
    uint32_t log_lines_dropped; /* oldest collected lines dropped at the limit */
};

/* Server info and host info records: one block each, texts behind. */
typedef struct np_host_info {
    char *host_name;
    char *os_type;
    char *os_version;
    char *host_id;
    uint32_t auth_types; /* NP_AUTH_* bits; 0 from version 3 on */
} np_host_info;
typedef struct np_server_info {
    char *vendor;
    char *product;
    char *revision;
    uint32_t auth_types;
} np_server_info;

/* Class-version selectors handed to np__config_set_ext_list. */
typedef struct np_class_version {
    uint16_t cls;
    uint16_t version;
} np_class_version;
typedef struct np_class_versions {
    int count;
    int capacity;
    np_class_version *entries; /* inside the block */
} np_class_versions;

/* CONFIG records. Lists keep the server's order; texts are copies and
 * environments sorted with one pair per name. */
typedef struct np_butype {
    struct np_butype *next;
    char *name;
    np_env *default_env;
    uint32_t attrs; /* as the server sent them */
} np_butype;
typedef struct np_fs {
    struct np_fs *next;
    uint32_t invalid;
    char *type;
    char *logical_device;
    char *physical_device;
    uint64_t total_size, used_size, avail_size, total_inodes, used_inodes;
    np_env *env;
    char *status;
} np_fs;
typedef struct np_device_cap {
    struct np_device_cap *next;
    char *device;
    uint32_t attrs; /* NP_TAPE_ATTR_* for tape drives, 0 for SCSI devices */
    np_env *env;
} np_device_cap;
typedef struct np_device_info {
    struct np_device_info *next;
    char *model;
    np_device_cap *caps;
    int scsi; /* which tags the nodes were made with */
} np_device_info;

/* Client bits of a tape capability. */
#define NP_TAPE_ATTR_NO_REWIND 8 /* neither rewind nor unload offered */
#define NP_TAPE_ATTR_UNLOAD 64
#define NP_TAPE_ATTR_RAW 128

/* Connection type set: bit 1 << (client address type - 1) per known type. */
#define NP_CONN_TYPE_BIT(type) (1u << ((type)-1))
#define NP_CONN_TYPE_UNKNOWN 4096u

/* The server's extension classes: one block (free with np__free_ext_list)
 * holding the count, the classes and their versions. */
typedef struct np_ext_class {
    uint16_t cls;
    uint16_t count;
    uint16_t *versions;
} np_ext_class;
typedef struct np_ext_list {
    uint32_t count;
    np_ext_class *classes;
} np_ext_list;

FSP_BEGIN_DECLS

/* ---- init ---- */

/* Counted per thread: the first call initialises the connection layer and
 * the platform modules the library uses and registers "ndmp.np" and
 * "ndmp.np2" (title "NDMP client"). Returns NP_VERSION on every call. */
FSP_API int np__init(void);
/* Counted term: the last one takes the modules down again. */
FSP_API void np__term(void);
/* Settle the log, file-history or notification trace switch of the thread:
 * -1 reads NP__VERBOSE_FILE, NP__VERBOSE_FH or NP__VERBOSE_NFY (else
 * NP__VERBOSE) as a decimal number; any other level is taken (low 8 bits). */
FSP_API void np__file_set_verbose_mode(int level);
FSP_API void np__fh_set_verbose_mode(int level);
FSP_API void np__nfy_set_verbose_mode(int level);

/* ---- sessions ---- */

/* Opens a session to host at port (0: 10000), bound to local when given;
 * callbacks (or null) are copied. The socket's read event is registered with
 * the thread's event manager, so posts are dispatched while the caller's
 * event loop runs. Errors: NP_ERR_NOT_RUNNING (refused), NP_ERR_HOST_NOT_FOUND
 * and the other lookup codes, NP_ERR_INTERRUPTED, NP_ERR_NO_MEM_SERVER, the
 * address mapping's and event manager's codes, errno. */
FSP_API int np__connect(const char *host, int port, const np_callbacks *callbacks,
                        const char *local, np_handle **out, int *err);
/* Deregisters the read event (unless np__delete_event did), closes the
 * connection and frees the handle. A failing deregistration is returned and
 * leaves the handle as it was. */
FSP_API int np__disconnect(np_handle *h, int *err);
/* Waits for the server's NOTIFY_CONNECTION_STATUS (timeout_ms -1: no limit,
 * 0: look once) and returns its version and client reason; the connection
 * adopts the version unless a message was sent already. Errors:
 * NP_ERR_STATUS_TIMEOUT, NP_ERR_VERSION_SET (outputs filled all the same),
 * NP_ERR_INTERRUPTED, errno. */
FSP_API int np__await_connection_status(np_handle *h, int timeout_ms, int *version, int *reason,
                                        int *err);
/* CONNECT_OPEN: on success the connection speaks version. Errors: the
 * server's, mapped (np__send_ok). */
FSP_API int np__connect_open(np_handle *h, int version, int *err);
/* CONNECT_CLOSE. */
FSP_API int np__connect_close(np_handle *h, int *err);
/* CONNECT_CLIENT_AUTH with NP_AUTH_NONE, _TEXT, _MD5 or _TOKEN; on success
 * the connection is authorised. Errors: NP_ERR_BAD_AUTH_TYPE (nothing
 * sent), the server's (NP_ERR_NOT_AUTHORIZED for wrong credentials). */
FSP_API int np__connect_client_auth(np_handle *h, int auth_type, const np_auth_data *data,
                                    int *err);
/* CONNECT_SERVER_AUTH: asks the server to prove itself (challenge: 64 bytes
 * for md5); *server_type and *server_data take its answer. Errors:
 * NP_ERR_BAD_AUTH_TYPE (nothing sent), NP_ERR_BAD_VALUE for an answer of
 * another type or one that does not fit np_auth_data, the server's. */
FSP_API int np__connect_server_auth(np_handle *h, int auth_type, const unsigned char *challenge,
                                    int *server_type, np_auth_data *server_data, int *err);
/* The event handler np__connect registers: processes what waits on the
 * socket unless a dispatch is running; a failed read marks the handle's
 * connection lost. */
FSP_API void np__handle_read_event(int kind, int value, void *handle, int *err);
/* Deregisters the read event. Errors: the event manager's. */
FSP_API int np__delete_event(np_handle *h, int *err);
/* 1 while a received message is being dispatched; 1 while one is sent. */
FSP_API int np__ndmp_in_pm(void);
FSP_API int np__ndmp_in_sar(void);

/* ---- CONFIG requests: one request each; every failure leaves the outputs
 * empty. Errors besides those named: NP_ERR_NOT_SUPPORTED when the request
 * does not exist at the connection's version (nothing sent), the server's
 * mapped error, the send failure's (np__send_ok), NP_ERR_NO_MEMORY. ---- */

/* CONFIG_GET_HOST_INFO: a new record (free with np__free_host_info); the
 * auth types only at version 2. */
FSP_API int np__config_get_host_info(np_handle *h, np_host_info **out, int *err);
/* CONFIG_GET_SERVER_INFO (versions 3, 4): a new record. */
FSP_API int np__config_get_server_info(np_handle *h, np_server_info **out, int *err);
FSP_API void np__free_host_info(np_host_info **info);
FSP_API void np__free_server_info(np_server_info **info);
/* CONFIG_GET_BUTYPE_ATTR (version 2): the attributes of backup type name. */
FSP_API int np__config_get_butype_attr(np_handle *h, const char *name, uint32_t *attrs, int *err);
/* CONFIG_GET_BUTYPE_INFO, _FS_INFO (versions 3, 4): new lists, null when
 * the server has none. */
FSP_API int np__config_get_butype_info(np_handle *h, np_butype **out, int *err);
FSP_API int np__config_get_fs_info(np_handle *h, np_fs **out, int *err);
/* CONFIG_GET_TAPE_INFO, _SCSI_INFO (versions 3, 4). */
FSP_API int np__config_get_tape_info(np_handle *h, np_device_info **out, int *err);
FSP_API int np__config_get_scsi_info(np_handle *h, np_device_info **out, int *err);
/* Free a list with its texts and environments; the head becomes null. */
FSP_API void np__free_butype_info(np_butype **list);
FSP_API void np__free_fs_info(np_fs **list);
FSP_API void np__free_device_info(np_device_info **list);
/* CONFIG_GET_CONNECTION_TYPE: the set of data connection types. */
FSP_API int np__config_get_connection_type(np_handle *h, uint32_t *types, int *err);
/* CONFIG_GET_AUTH_ATTR for NP_AUTH_NONE, _TEXT, _MD5 or _TOKEN: challenge
 * (64 bytes) is cleared, and for md5 receives the server's challenge; on a
 * failure it is left as it was. Errors: NP_ERR_BAD_AUTH_TYPE (nothing
 * sent). */
FSP_API int np__config_get_auth_attr(np_handle *h, int auth_type, unsigned char challenge[64],
                                     int *err);
/* CONFIG_GET_EXT_LIST (version 4): the server's classes, each selected on
 * the connection at its first listed version. Errors: NP_ERR_MEMORY_SKEW,
 * NP_ERR_BAD_VALUE for a class listing more than 65535 versions, the
 * connection layer's. */
FSP_API int np__config_get_ext_list(np_handle *h, np_ext_list **out, int *err);
FSP_API void np__free_ext_list(np_ext_list **list);
/* CONFIG_SET_EXT_LIST (version 4): sends the selection (none: an empty
 * one) and, when the server agrees, selects each pair on the connection. */
FSP_API int np__config_set_ext_list(np_handle *h, const np_class_versions *list, int *err);

/* ---- log posts ---- */

/* Sets the handle's log mode to NP_LOG_ALL. */
FSP_API void np__set_logmode(np_handle *h);
/* Registers routine for LOG_MESSAGE entries containing fragment (null or
 * empty: every entry); routines see messages before the log mode filters
 * them, newest registration first. Errors: NP_ERR_NO_MEMORY. */
FSP_API int np__add_log_message_callback(np_handle *h, const char *fragment,
                                         np_log_message_fn routine, int *err);

/* ---- errors ---- */

/* The product code of NDMP error number e: 0 for 0, NP_ERR_NDMP_BASE + e
 * for 1 to 47, the extension ranges to their rows, anything else
 * NP_ERR_UNDEFINED (or e itself when np__set_kdn_flag set the product-peer
 * flag and e has a registered text). */
FSP_API int np__ndmp_to_code(uint32_t e);
/* Judges a request: result of ndmpSendRequest, the reply body's error word
 * (0 when there is none). Returns 1 when both are clean; else 0 with *err:
 * for a failed send (-1) NP_ERR_TIMEOUT when the reply time-out ran out,
 * NP_ERR_INTERRUPTED when an interrupt broke the wait, else errno or
 * NP_ERR_SEND; the mapped NDMP error otherwise (NP_ERR_SEQUENCE_NUM for a
 * reply that answers another request). */
FSP_API int np__send_ok(int result, uint32_t body_error, int *err);
/* Sets the library-wide product-peer flag. */
FSP_API void np__set_kdn_flag(uint8_t flag);

/* ---- environment lists ---- */

/* Replaces the first node of name and keeps the list sorted by name (byte
 * order; equal names keep their arrival order). Returns 1, 0 without memory. */
FSP_API int np__add_env(np_env **head, const char *name, const char *value);
/* Appends, keeping any node of the same name. Returns 1, 0 without memory. */
FSP_API int np__add_env_dupok(np_env **head, const char *name, const char *value);
/* Returns 1 with *value of the first node of name, else 0 and null. */
FSP_API int np__find_env(const np_env *head, const char *name, const char **value);
/* Removes the first node of name: 1, or 0 when there is none. */
FSP_API int np__delete_env(np_env **head, const char *name);
/* Frees every node; *head becomes null. Returns 1. */
FSP_API int np__free_env_list(np_env **head);
/* The list as a pval array whose texts point into the list (which must
 * outlive it); an empty list gives null and 0. Errors: NP_ERR_NO_MEM_SERVER. */
FSP_API int np__env_to_pval(const np_env *head, ndmp_pval **pvals, uint32_t *count, int *err);
/* A new sorted list of every pair (duplicates kept). Returns 0 when memory
 * runs out, leaving the pairs made so far in *head for the caller to free. */
FSP_API int np__pval_to_env(const ndmp_pval *pvals, uint32_t count, np_env **head);
/* Frees a pval array and clears the pointer. */
FSP_API void np__free_pval(ndmp_pval **pvals);

/* ---- addresses ---- */

/* A local address, or an ipc address holding a copy of length bytes.
 * Errors: NP_ERR_NO_MEMORY. */
FSP_API int np__make_local_addr(np_addr **out, int *err);
FSP_API int np__make_ipc_addr(const void *bytes, uint32_t length, np_addr **out, int *err);
/* Clear *out, then add a. */
FSP_API int np__make_tcp_addr(const ndaddr *a, np_addr **out, int *err);
FSP_API int np__make_tcp6_addr(const ndaddr *a, np_addr **out, int *err);
FSP_API int np__make_rds_addr(const ndaddr *a, np_addr **out, int *err);
FSP_API int np__make_rdma_addr(const ndaddr *a, np_addr **out, int *err);
/* Appends an entry (tcp, tcp6: the array grows by 4) or replaces the single
 * address (rds, rdma), making the address when *addr is null. The new entry's
 * environment is empty. Errors: NP_ERR_NOT_TCP for an address of another
 * kind, NP_ERR_NO_MEMORY. */
FSP_API int np__add_tcp_addr(const ndaddr *a, np_addr **addr, int *err);
FSP_API int np__add_tcp6_addr(const ndaddr *a, np_addr **addr, int *err);
FSP_API int np__add_rds_addr(const ndaddr *a, np_addr **addr, int *err);
FSP_API int np__add_rdma_addr(const ndaddr *a, np_addr **addr, int *err);
/* Frees the address with its environments and clears the pointer. Returns
 * 1 (also for none), 0 for an address of unknown type (left alone). */
FSP_API int np__free_addr(np_addr **addr);
/* To the version 4 NDMP address (free with np__free_ndmp_addr) and the
 * version 2 and 3 form. Errors: NP_ERR_BAD_ADDRESS for a type without wire
 * form, a wrong family or length; NP_ERR_NO_MEMORY, NP_ERR_NO_MEM_SERVER. */
FSP_API int np__np_to_ndmp_addr(const np_addr *addr, ndmp_addr *out, int *err);
FSP_API int np__np_to_ndmp_addr_v2_3(const np_addr *addr, ndmp_addr_v2_3 *out, int *err);
/* From the wire forms: a new client address in *out (none for an empty TCP
 * list). Errors: NP_ERR_BAD_ADDRESS (unknown type, rds or rdma without
 * exactly one entry), NP_ERR_NO_MEMORY. */
FSP_API int np__ndmp_to_np_addr(const ndmp_addr *in, np_addr **out, int *err);
FSP_API int np__ndmp_to_np_addr_v2_3(const ndmp_addr_v2_3 *in, np_addr **out, int *err);
/* Frees what a conversion allocated inside a (version 4 or 2/3 form). */
FSP_API void np__free_ndmp_addr(ndmp_addr *a);
FSP_API void np__free_ndmp_addr_v2_3(ndmp_addr_v2_3 *a);
/* The wire address type of a client type. Errors: NP_ERR_BAD_ADDRESS. */
FSP_API int np__np_to_ndmp_addr_type(uint32_t type, uint32_t *out, int *err);
/* The address as text, cut to size; returns buf. */
FSP_API char *np__addr_to_text(const np_addr *addr, char *buf, int size);

/* ---- recover names ---- */

/* Appends a node with copies of the texts (null names stored empty).
 * Returns 1, 0 without memory. */
FSP_API int np__add_rname(np_rname **head, const char *original_path, const char *destination_dir,
                          const char *new_name, const char *other_name, uint64_t node,
                          uint64_t fh_info);
/* Frees every node; *head becomes null. Returns 1. */
FSP_API int np__free_rname_list(np_rname **head);
/* The wire name arrays of version 2 and of versions 3 and 4, pointing into
 * the list; an empty list gives null and 0. Errors: NP_ERR_NO_MEM_SERVER. */
FSP_API int np__rname_to_nlist_v2(const np_rname *head, ndmp_name_v2 **names, uint32_t *count,
                                  int *err);
FSP_API int np__rname_to_nlist(const np_rname *head, ndmp_name **names, uint32_t *count, int *err);
FSP_API void np__free_nlist_v2(ndmp_name_v2 **names);
FSP_API void np__free_nlist(ndmp_name **names);

/* ---- SnapVault addresses ---- */

/* Clear *list, then add; add appends a copy of a and of host_name (none
 * when null or empty) with an empty environment. Errors: NP_ERR_NO_MEMORY. */
FSP_API int np__make_sv_tcp_addr(const ndaddr *a, const char *host_name, np_sv_tcp_addr **list,
                                 int *err);
FSP_API int np__add_sv_tcp_addr(const ndaddr *a, const char *host_name, np_sv_tcp_addr **list,
                                int *err);
FSP_API void np__free_sv_tcp_addr(np_sv_tcp_addr **list);
/* One entry, or the whole list, in wire form (host names shared with the
 * client list; free with the matching free). Errors: those of
 * nd__get_address and np__env_to_pval; errno when the array cannot be
 * allocated. */
FSP_API int np__np_to_ndmp_sv_tcp_ae(const np_sv_tcp_entry *e, ndmp_sv_tcp_addr *out, int *err);
FSP_API int np__np_to_ndmp_sv_tcp_addr(const np_sv_tcp_addr *list, ndmp_sv_tcp_addr_a *out,
                                       int *err);
FSP_API void np__free_ndmp_sv_tcp_ae(ndmp_sv_tcp_addr *e);
FSP_API void np__free_ndmp_sv_tcp_addr(ndmp_sv_tcp_addr_a *list);

/* ---- host and server info copies ---- */

/* One new block holding the record and its texts; none for none. Errors:
 * NP_ERR_NO_MEMORY. Free with np__free_host_info, np__free_server_info. */
FSP_API int np__copy_host_info(const np_host_info *info, np_host_info **copy, int *err);
FSP_API int np__copy_server_info(const np_server_info *info, np_server_info **copy, int *err);

/* ---- 64-bit values ---- */

/* sprintf of value with format (one 64-bit conversion) into buf; returns buf. */
FSP_API char *np__format_int64(const char *format, uint64_t value, char *buf);

FSP_API ndmp_u_quad np__int64_to_quad(uint64_t v);
FSP_API uint64_t np__quad_to_int64(ndmp_u_quad q);

/* ---- handle accessors ---- */

/* Returns value. */
FSP_API void *np__set_client_data(np_handle *h, void *value);
FSP_API void *np__get_client_data(const np_handle *h);
/* The connection's protocol version. */
FSP_API int np__protocol_version(const np_handle *h);
/* How long every request of the session waits for its reply, in
 * milliseconds (0: no limit). A new session waits
 * NDMP_DEFAULT_REPLY_TIMEOUT_MS. A request that runs out of time fails with
 * NP_ERR_TIMEOUT, one broken by an interrupt with NP_ERR_INTERRUPTED; both
 * end the connection. */
FSP_API void np__set_reply_timeout(np_handle *h, int milliseconds);
FSP_API int np__reply_timeout(const np_handle *h);
/* 1 when position lies in the mover window [offset, offset + length); a
 * length of all ones holds every position, 0 none. */
FSP_API int np__in_mover_window(const np_handle *h, uint64_t position);
/* Frees a reply left held for the caller (nothing when none is). Returns 1. */
FSP_API int np__free_message(np_handle *h, int *err);
/* Appends {cls, version} to the selector list, made on first use.
 * Errors: NP_ERR_NO_MEMORY. */
FSP_API int np__add_class_version(np_class_versions **list, uint16_t cls, uint16_t version,
                                  int *err);
/* Frees a selector list and clears the pointer. */
FSP_API void np__free_class_versions(np_class_versions **list);
/* The product halt reason of the last data-halted post, then 0. */
FSP_API uint32_t np__get_real_reason(np_handle *h);
/* Entries of file-history posts lost for want of memory. */
FSP_API uint64_t np__fh_lost_entries(const np_handle *h);

/* ---- texts: the text of a number in buf (caller-sized), returns buf ---- */

FSP_API char *np__object_to_text(int n, char *buf);
FSP_API char *np__state_to_text(int n, char *buf);
FSP_API char *np__reason_to_text(int n, char *buf);
FSP_API char *np__data_op_to_text(int n, char *buf);
FSP_API char *np__mover_mode_to_text(int n, char *buf);
FSP_API char *np__addr_type_to_text(int n, char *buf);
FSP_API char *np__ftype_to_text(int n, char *buf);
FSP_API char *np__svnp_to_text(int n, char *buf);
FSP_API char *np__svrstatus_to_text(int n, char *buf);
FSP_API char *np__svrstate_to_text(int n, char *buf);
/* Auth keyword (any case) to its bits. Errors: NP_ERR_BAD_AUTH_TYPE. */
FSP_API int np__text_to_atype(const char *keyword, int *bits, int *err);

/* ---- SnapVault (class 0x2050 at version 2) ----
 * selector 1 addresses the secondary, 2 the primary; another value gives
 * NP_ERR_BAD_SELECTOR and changes nothing. *rseq is all ones until a
 * success stores the reply's request sequence number. The requests marked
 * "starts" set the handle's data state active (and changed) and restore it
 * when refused. List queries give no block for an empty reply; errors:
 * errno when the block cannot be allocated, NP_ERR_INTERNAL_MEMORY. */

/* starts */
FSP_API int np__svs_create_relationship(np_handle *h, const char *t1, const char *t2,
                                        const char *t3, uint32_t v1, uint32_t v2,
                                        const np_sv_tcp_addr *addrs, uint32_t *rseq, int *err);
FSP_API int np__svs_modify_relationship(np_handle *h, const char *t1, const char *t2,
                                        const char *t3, uint32_t v1, uint32_t v2,
                                        const np_sv_tcp_addr *addrs, uint32_t *rseq, int *err);
FSP_API int np__svs_transfer_backup(np_handle *h, const char *t1, uint32_t value, const char *t2,
                                    uint32_t *rseq, int *err);
FSP_API int np__svs_delete_relationship(np_handle *h, const char *text, uint32_t *rseq, int *err);
FSP_API int np__svs_restart_relationship(np_handle *h, const char *text, uint32_t *rseq, int *err);
FSP_API int np__sv_create_snap(np_handle *h, int selector, const char *t1, const char *t2,
                               uint32_t *rseq, int *err);
FSP_API int np__svs_abort_snap(np_handle *h, const char *t1, const char *t2, uint32_t *rseq,
                               int *err);
FSP_API int np__sv_release_relationship(np_handle *h, int selector, const char *t1, const char *t2,
                                        const char *t3, uint32_t *rseq, int *err);
FSP_API int np__svp_recover_backup(np_handle *h, const char *t1, const char *t2, const char *t3,
                                   const char *t4, uint32_t value, uint32_t granularity,
                                   uint32_t method, const np_sv_tcp_addr *addrs, uint32_t *rseq,
                                   int *err);
/* the others */
FSP_API int np__sv_abort_transfer(np_handle *h, int selector, const char *t1, const char *t2,
                                  uint32_t value, uint32_t *rseq, int *err);
FSP_API int np__sv_set_snap_sched(np_handle *h, int selector, const np_sv_sched_item *item,
                                  uint32_t *rseq, int *err);
FSP_API int np__sv_get_snap_sched(np_handle *h, int selector, const char *t1, const char *t2,
                                  np_sv_sched_list **out, uint32_t *rseq, int *err);
FSP_API int np__sv_delete_snap_sched(np_handle *h, int selector, const char *t1, const char *t2,
                                     uint32_t *rseq, int *err);
FSP_API int np__sv_get_status(np_handle *h, int selector, const char *text, np_sv_status_list **out,
                              uint32_t *rseq, int *err);
FSP_API int np__sv_get_snap_status(np_handle *h, int selector, const char *t1, const char *t2,
                                   np_sv_snap_status_list **out, uint32_t *rseq, int *err);
FSP_API int np__svs_get_client_status(np_handle *h, const char *text,
                                      np_svs_client_status_list **out, uint32_t *rseq, int *err);
/* *access a copy of the access text (null when empty; np__sv_free_access). */
FSP_API int np__sv_get_access_info(np_handle *h, int selector, char **access, uint32_t *rseq,
                                   int *err);
FSP_API int np__sv_set_access_info(np_handle *h, int selector, const char *text, uint32_t *rseq,
                                   int *err);
FSP_API int np__sv_get_info(np_handle *h, int selector, np_sv_info *info, uint32_t *rseq, int *err);
/* Free the blocks given (each may be null) and clear the pointers. */
FSP_API void np__sv_free_lists(np_sv_sched_list **sched, np_sv_status_list **status,
                               np_sv_snap_status_list **snap, np_svs_client_status_list **client);
FSP_API void np__sv_free_access(char **access);

/* ---- the filer's snapshots (class 0x2050 at version 1 or 2) ---- */

/* SNAP_CREATE, SNAP_DELETE, SNAP_RECOVER: the handle's state of the
 * operation becomes active (changed set; create also clears the snapshot
 * info flag) and the last operation 1, 2 or 3; the end arrives as a post. A
 * refused request leaves the handle as it was. */
FSP_API int np__snap_create(np_handle *h, const char *volume, const char *name, int *err);
FSP_API int np__snap_delete(np_handle *h, const char *snapshot, int *err);
FSP_API int np__snap_recover(np_handle *h, const char *snapshot, const np_rname *names,
                             uint32_t flags, int *err);
FSP_API int np__snap_rename(np_handle *h, const char *from, const char *to, int *err);
/* SNAP_GET_SERVER_INFO: five values (cleared first). */
FSP_API int np__snap_get_server_info(np_handle *h, uint32_t values[5], int *err);
/* SNAP_GET_SNAPSHOT_NAMES: *names a new text list. */
FSP_API int np__snap_get_snapshot_names(np_handle *h, const char *volume, tx_text_list **names,
                                        int *err);
FSP_API int np__snap_get_snapshot_state(np_handle *h, const char *snapshot, np_snap_state *s,
                                        int *err);
/* SNAP_GET_CDR_OP_STATE of operation 1 create, 2 delete, 3 recover. Errors:
 * NP_ERR_ILLEGAL_ARGS for another (nothing sent). */
FSP_API int np__snap_get_cdr_op_state(np_handle *h, int op, np_snap_progress *p, int *err);
FSP_API int np__snap_get_snapshot_path(np_handle *h, const char *text, np_snap_path *p, int *err);
FSP_API int np__snap_set_reserve(np_handle *h, const char *text, uint16_t reserve, int *err);
FSP_API int np__snap_get_reserve_info(np_handle *h, const char *text, np_snap_reserve *r, int *err);
/* SNAP_SET_SCHEDULE: a day kind above 7 goes as 0, a null text as empty. */
FSP_API int np__snap_set_schedule(np_handle *h, const char *text, const np_snap_schedule *s,
                                  int *err);
/* SNAP_GET_SCHEDULE_INFO: a reply of more than 24 hours keeps 24 and gives
 * NP_ERR_HOURS_TRUNCATED with the result 0 and a complete record. */
FSP_API int np__snap_get_schedule_info(np_handle *h, const char *text, np_snap_schedule *s,
                                       int *err);
/* Frees the texts of the records given (each may be null). */
FSP_API void np__snap_free_texts(np_snap_state *state, np_snap_path *path, np_snap_schedule *sched);
/* SNAP_DIR_LIST of path (null: empty) until the server says no more
 * entries follow, calling routine (may be null) per entry. A listing
 * stopped by the routine's error or for want of memory (NP_ERR_NO_MEMORY)
 * is ended at the server with one more request whose first value is 1. */
FSP_API int np__snap_dir_list(np_handle *h, const char *path, uint32_t first, uint32_t second,
                              np_snap_dir_fn routine, void *data, int *err);
/* NETAPP_UTIL_GET_SESSION: *session (may be null) the server's number of
 * the connection, all ones on failure. */
FSP_API int np__netapp_util_get_session(np_handle *h, uint32_t *session, int *err);

/* ---- restartable backup (class 0x2050 selected at version 2; else
 * NP_ERR_NOT_SUPPORTED, nothing sent) ---- */

/* BRE_CREATE_CONTEXT: *out a new handle. Errors: NP_ERR_NO_MEMORY. */
FSP_API int np__bre_create_context(np_handle *h, np_bre_cxth **out, int *err);
/* BRE_DELETE_CONTEXT of cxth. */
FSP_API int np__bre_delete_context(np_handle *h, const np_bre_cxth *cxth, int *err);
/* BRE_FLUSH_FILE_HISTORY. */
FSP_API int np__bre_flush_file_history(np_handle *h, int *err);
/* BRE_PRESET_MOVER with the mover's byte count and record number. */
FSP_API int np__bre_preset_mover(np_handle *h, uint64_t bytes_moved, uint32_t record_num, int *err);
/* BRE_RESTART_BACKUP of cxth at offset from the file-history node pos. */
FSP_API int np__bre_restart_backup_node(np_handle *h, const np_bre_cxth *cxth, uint64_t offset,
                                        const np_bre_node_pos *pos, int *err);
/* BRE_GET_SERVER_INFO: the four values (cleared first). */
FSP_API int np__bre_get_server_info(np_handle *h, uint32_t values[4], int *err);
/* BRE_GET_CONTEXT_LIST: *out a new list in the server's order (none for an
 * empty reply). Errors: errno when memory runs out (no list). */
FSP_API int np__bre_get_context_list(np_handle *h, np_bre_context **out, int *err);
/* BRE_GET_PATH_INFO: *flags the path's flags (bit 0: restartable). */
FSP_API int np__bre_get_path_info(np_handle *h, const char *path, uint32_t *flags, int *err);
/* Free a handle (null or pointing to null: nothing) or a list; the pointer
 * becomes null. */
FSP_API void np__bre_free_cxth(np_bre_cxth **cxth);
FSP_API void np__bre_free_context_list(np_bre_context **head);

/* ---- the product's extension class ----
 * Gates: the first five need protocol version 3, the next four version 4;
 * below it they give NP_ERR_UNSUPPORTED_VERSION and send nothing. */

/* KDN_SET_CREDENTIALS of a list of a first pair and whole triples (2 + 3k
 * entries): sends (e0, e1), then per triple (a, b) and (c, "1"). Errors
 * (nothing sent): 22 for another count or a null list, NP_ERR_NO_MEMORY,
 * NP_ERR_PRECONDITION on a connection whose SSL encryption is bypassed
 * (without SSL at all the list is sent and that is traced). */
FSP_API int np__kdn_set_credentials(np_handle *h, const tx_text_list *list, int *err);
/* KDN_SET_ENCRYPTKEY of six values and the key record's hash, salt and
 * material: the 20, 16 and 40 bytes of the buffers, sent whole as counted
 * bytes (zeros included). Errors: as for np__kdn_set_credentials
 * (NP_ERR_PRECONDITION). */
FSP_API int np__kdn_set_encryptkey(np_handle *h, const uint32_t values[6], const char hash[20],
                                   const char salt[16], const char material[40], int *err);
/* KDN_ARGS of the data service's options; *value the low 16 bits of the
 * reply's value (also after a failure that came with a reply). */
FSP_API int np__kdn_args(np_handle *h, const np_env *env, uint16_t *value, int *err);
/* KDN_MOVER_ARGS of the mover's options. */
FSP_API int np__kdn_mover_args(np_handle *h, const np_env *env, int *err);
/* KDN_SET_SECTIONOID. */
FSP_API int np__kdn_set_sectionoid(np_handle *h, uint32_t oid, int *err);
/* KDN_RDSSOCK_CLOSED: the RDS data socket was closed. */
FSP_API int np__kdn_rdssock_closed(np_handle *h, int *err);
/* KDN_MOVER_SETCONN: the mover's data connection is addr. Errors: the
 * address conversion's (nothing sent). */
FSP_API int np__kdn_mover_setconn(np_handle *h, const np_addr *addr, int *err);
/* KDN_DEVICE_XFER_LIMIT: *limit the largest transfer (0 on failure). */
FSP_API int np__kdn_get_device_xfer_limit(np_handle *h, uint32_t *limit, int *err);
/* KDN_GET_IFACE_LIST: *out a new list (free with np__free_interface_list).
 * Errors: NP_ERR_NO_MEM_SERVER, NP_ERR_BAD_ADDRESS (an address type without
 * a client form: no list). */
FSP_API int np__kdn_get_interface_list(np_handle *h, np_iface_list **out, int *err);
FSP_API void np__free_interface_list(np_iface_list **list);
/* SEC_SSL_LISTEN (may go before authorisation): the server starts SSL on the
 * control connection; np__sec_sslconnect then runs this side's handshake
 * (with the thread's identity wallet) and returns its outcome. */
FSP_API int np__sec_ssl_listen(np_handle *h, int *err);
FSP_API int np__sec_sslconnect(np_handle *h, int *err);
/* SEC_DATA_SSLCONNECT, _SSLLISTEN, SEC_MOVER_SSLCONNECT, _SSLLISTEN: the
 * service secures its data connection when it connects or listens. */
FSP_API int np__sec_data_sslconnect(np_handle *h, int *err);
FSP_API int np__sec_data_ssllisten(np_handle *h, int *err);
FSP_API int np__sec_mover_sslconnect(np_handle *h, int *err);
FSP_API int np__sec_mover_ssllisten(np_handle *h, int *err);
/* SEC_SSL_NOENCRYPT: 1 without sending when no SSL runs or it is already
 * bypassed; else sends and, when the server agrees, bypasses encryption.
 * A bypass that cannot be switched on returns 0 with its code and closes
 * the connection (the server has left encryption). */
FSP_API int np__sec_ssl_noencrypt(np_handle *h, int *err);

/* ---- tape and SCSI ----
 * np__tape_read and the execute-CDB calls leave their reply held on
 * success (the handle's reply_held): the caller copies what it needs and
 * calls np__free_message; until then every request on the handle fails with
 * NP_ERR_FREE_MESSAGE and the connection is not read. */

/* TAPE_OPEN of device in mode NP_TAPE_*. Errors: NP_ERR_BAD_RW_MODE
 * (nothing sent). */
FSP_API int np__tape_open(np_handle *h, const char *device, int mode, int *err);
FSP_API int np__tape_close(np_handle *h, int *err);
/* TAPE_GET_STATE: *s cleared, then filled. Version 2 reports partition 0,
 * version 4 partition all ones; both set NP_TAPE_PARTITION_INVALID. */
FSP_API int np__tape_get_state(np_handle *h, np_tape_state *s, int *err);
/* TAPE_MTIO operation 0 to 8 (8 goes out as 128) with count; *resid the
 * residual count. Errors: NP_ERR_BAD_MTIO_OP (nothing sent). */
FSP_API int np__tape_mtio(np_handle *h, int op, uint32_t count, uint32_t *resid, int *err);
/* TAPE_WRITE of buf; *written the bytes the server wrote. */
FSP_API int np__tape_write(np_handle *h, const np_tape_buffer *buf, uint32_t *written, int *err);
/* TAPE_READ of count bytes into *buf, inside the held reply. */
FSP_API int np__tape_read(np_handle *h, uint32_t count, np_tape_buffer *buf, int *err);
/* TAPE_EXECUTE_CDB, SCSI_EXECUTE_CDB: on success the results, data in and
 * sense inside the held reply. A failure with a reply still gives status
 * and data-out count, nothing held. A tape command that failed in the device
 * (I/O error with a status) counts as a success, so its sense arrives. */
FSP_API int np__tape_execute_cdb(np_handle *h, np_cdb *cdb, int *err);
FSP_API int np__scsi_execute_cdb(np_handle *h, np_cdb *cdb, int *err);
/* SCSI_OPEN, SCSI_CLOSE, SCSI_RESET_DEVICE, SCSI_RESET_BUS (the last at
 * versions 2 and 3 only; NP_ERR_NOT_SUPPORTED at 4). */
FSP_API int np__scsi_open(np_handle *h, const char *device, int *err);
FSP_API int np__scsi_close(np_handle *h, int *err);
FSP_API int np__scsi_reset_device(np_handle *h, int *err);
FSP_API int np__scsi_reset_bus(np_handle *h, int *err);
/* SCSI_GET_STATE: controller, id and lun (device emptied). */
FSP_API int np__scsi_get_state(np_handle *h, np_scsi_target *t, int *err);
/* SCSI_SET_TARGET (versions 2 and 3): numbers cut to 16 bits, a lun below 1
 * sent as 0. */
FSP_API int np__scsi_set_target(np_handle *h, const np_scsi_target *t, int *err);

/* ---- data ---- */

/* DATA_GET_STATE: *s is cleared, then filled. An address that does not
 * convert leaves its code in *err (e.g. NP_ERR_BAD_ADDRESS) with the result
 * 1 and no address. */
FSP_API int np__data_get_state(np_handle *h, np_data_state *s, int *err);
/* DATA_START_BACKUP of type butype with env; mover (the mover's address)
 * is read at version 2 only. Errors (nothing sent): the address and
 * environment conversions'. */
FSP_API int np__data_start_backup(np_handle *h, const char *butype, const np_env *env,
                                  const np_addr *mover, int *err);
/* DATA_START_RECOVER of the names; mover is read at version 2 only. Errors
 * (nothing sent): the address, environment and name conversions'. */
FSP_API int np__data_start_recover(np_handle *h, const char *butype, const np_env *env,
                                   const np_rname *names, const np_addr *mover, int *err);
/* DATA_START_RECOVER_FILEHIST (version 4; NP_ERR_NOT_SUPPORTED below). */
FSP_API int np__data_start_recover_filehist(np_handle *h, const char *butype, const np_env *env,
                                            const np_rname *names, int *err);
/* DATA_ABORT, DATA_STOP. */
FSP_API int np__data_abort(np_handle *h, int *err);
FSP_API int np__data_stop(np_handle *h, int *err);
/* DATA_GET_ENV: *env gets a new list (none for an empty reply). Errors:
 * NP_ERR_NO_MEMORY; those of the exchange. */
FSP_API int np__data_get_env(np_handle *h, np_env **env, int *err);
/* DATA_LISTEN (versions 3 and 4) for an address of addr_type (NP_ADDR_*):
 * *out gets the server's address. Errors: NP_ERR_BAD_ADDRESS (nothing
 * sent), the address conversion's, the exchange's. */
FSP_API int np__data_listen(np_handle *h, uint32_t addr_type, np_addr **out, int *err);
/* DATA_CONNECT (versions 3 and 4) to the mover at addr. Errors (nothing
 * sent): the address conversion's; NP_ERR_NOT_SUPPORTED at version 2. */
FSP_API int np__data_connect(np_handle *h, const np_addr *mover, int *err);

/* ---- mover ---- */

/* MOVER_GET_STATE: *s is cleared, then filled; the handle's mover window
 * becomes the reported one. An address that does not convert leaves its
 * code in *err with the result 1. */
FSP_API int np__mover_get_state(np_handle *h, np_mover_state *s, int *err);
/* MOVER_LISTEN in mode NP_MOVER_BACKUP or _RECOVER for an address of
 * addr_type (NP_ADDR_*): *out gets the server's address. Errors (nothing
 * sent): NP_ERR_BAD_MOVER_MODE, NP_ERR_BAD_ADDRESS; those of the address
 * conversion and the exchange. */
FSP_API int np__mover_listen(np_handle *h, int mode, uint32_t addr_type, np_addr **out, int *err);
/* MOVER_SET_RECORD_SIZE. */
FSP_API int np__mover_set_record_size(np_handle *h, uint32_t size, int *err);
/* MOVER_SET_WINDOW; on success the handle's window becomes {offset,
 * length} (length all ones: unbounded), on a failure it stays. */
FSP_API int np__mover_set_window(np_handle *h, uint64_t offset, uint64_t length, int *err);
/* MOVER_READ of length bytes at offset. */
FSP_API int np__mover_read(np_handle *h, uint64_t offset, uint64_t length, int *err);
/* MOVER_CONTINUE, MOVER_ABORT, MOVER_STOP, MOVER_CLOSE. */
FSP_API int np__mover_continue(np_handle *h, int *err);
FSP_API int np__mover_abort(np_handle *h, int *err);
FSP_API int np__mover_stop(np_handle *h, int *err);
FSP_API int np__mover_close(np_handle *h, int *err);
/* MOVER_CONNECT (versions 3 and 4) in mode NP_MOVER_BACKUP or _RECOVER to
 * the data service at addr. Errors (nothing sent): NP_ERR_BAD_MOVER_MODE,
 * the address conversion's; NP_ERR_NOT_SUPPORTED at version 2. */
FSP_API int np__mover_connect(np_handle *h, int mode, const np_addr *addr, int *err);

/* ---- diagnostics and echo ---- */

/* WS_DIAG_GET_ID: appends to *units (set to none first; units may be null,
 * the request is still sent) one line "<number> <name>" per processing unit
 * of the server, a name cut to fit the 256-byte line. Errors: those of the
 * exchange, tx__add_to_text_list's (the walk ends there). */
FSP_API int np__ws_diag_get_id(np_handle *h, tx_text_list **units, int *err);
/* WS_DIAG_EXEC: runs the diagnostic text (null: empty) on the server. */
FSP_API int np__ws_diag_exec(np_handle *h, const char *text, int *err);
/* TEST_ECHO at the connection's version of the test class: sends text and,
 * at version 2, value. *text_out gets a copy of the reply's text (null for
 * a null text), tagged "NDMPnp/test echo string" for mm__free; *value_out
 * the reply's value at version 2, else all ones. Errors (nothing sent):
 * NP_ERR_EXT_VERSION_UNKNOWN (class not selected),
 * NP_ERR_EXT_VERSION_UNSUPPORTED (a version but 1 or 2); NP_ERR_NO_MEMORY;
 * those of the exchange. */
FSP_API int np__test_echo(np_handle *h, const char *text, uint16_t value, char **text_out,
                          uint32_t *value_out, int *err);

FSP_END_DECLS

#endif
