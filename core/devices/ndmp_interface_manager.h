/* The NDMP interface manager (qnp__): the one way this system talks to an
 * NDMP server as a client for device access and for the backup engine's
 * NDMP sessions. It connects to the NDMP server of a host object (address
 * choice, protocol version, authorization, server identification and its
 * quirks, extension selection), keeps the connection's notification state,
 * opens and closes the tape or SCSI device behind a connection, resolves the
 * names by which users and programs refer to devices into host, device and
 * attachment objects, opens devices through the device layer with failover
 * across the hosts a device is attached to, and plugs NDMP-reached devices
 * into the device layer as its phantom provider ("host:raw device" names).
 *
 * A process-wide watchdog thread, started by the first connect, abandons the
 * read or write of a registered connection that has made no progress for two
 * minutes.
 *
 * Every operation with err sets it to 0 or the reason of its failure; the
 * integer ones return 1 for success and 0 for failure unless a comment says
 * otherwise. Module state (the retained connection, the retain flag) is per
 * thread; a connection belongs to the thread that made it. */
#ifndef KD_CORE_DEVICES_NDMP_INTERFACE_MANAGER_H
#define KD_CORE_DEVICES_NDMP_INTERFACE_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "ndmp/client/np.h"
#include "platform/errors/errors.h"

/* Returned by qnp__init. */
#define QNP_VERSION 10000

/* Facility "dv.qnp" (title "KD-NDMP interface manager"). */
#define QNP_ERRORS(X)                                                                              \
    X(QNP_ERR_NO_MEMORY, 0x2000b001, "no memory")                                                  \
    X(QNP_ERR_BAD_STATE_ARG, 0x2000b002, "bad device state passed by called")                      \
    X(QNP_ERR_UNKNOWN_STATE, 0x2000b003, "current device state is unknown")                        \
    X(QNP_ERR_CONN_STATE, 0x2000b004, "connection has entered an unknown state")                   \
    X(QNP_ERR_REFUSED_UNKNOWN, 0x2000b005, "connection refused for unknown reason")                \
    X(QNP_ERR_REFUSED, 0x2000b006, "NDMP server refused connection")                               \
    X(QNP_ERR_SHUTDOWN, 0x2000b007, "NDMP server shutdown connection")                             \
    X(QNP_ERR_NO_AUTH_TYPE, 0x2000b008, "server supports no compatible authentication")            \
    X(QNP_ERR_AUTH_FAILED, 0x2000b009, "authorization failed (the NDMP password is incorrect)")    \
    X(QNP_ERR_RETAIN_BUSY, 0x2000b00a, "connection handle rock busy (internal error)")             \
    X(QNP_ERR_NO_TAPE_NAME, 0x2000b00b, "can't determine TAPE device name")                        \
    X(QNP_ERR_NEEDS_OBJECTS, 0x2000b00c, "object I/O is required to resolve this name")            \
    X(QNP_ERR_NO_ATTACHMENT, 0x2000b00d, "attachment does not exist")                              \
    X(QNP_ERR_SERVER_VERSION, 0x2000b00e, "NDMP server version does not support Keldrin")          \
    X(QNP_ERR_NO_SCSI_NAME, 0x2000b00f, "can't determine SCSI device name")                        \
    X(QNP_ERR_UNKNOWN_BUS, 0x2000b010, "unknown SCSI bus name (not in host map)")                  \
    X(QNP_ERR_TARGET_MISMATCH, 0x2000b011, "configured SCSI target/lun disagree with device's")    \
    X(QNP_ERR_NO_PROTOCOL, 0x2000b012, "no supported NDMP protocol is spoken by server")           \
    X(QNP_ERR_NAME_FORMAT, 0x2000b013, "device name format is not parsable")                       \
    X(QNP_ERR_NOT_CONFIGURED, 0x2000b014, "device attachment is not configured")                   \
    X(QNP_ERR_MULTIPLE_ATTACHMENTS, 0x2000b015, "multiple configured device attachments exist")    \
    X(QNP_ERR_FORCED_AUTH, 0x2000b016, "forced authorization mode not supported by server")        \
    X(QNP_ERR_FORCED_VERSION, 0x2000b017, "forced protocol version not supported by server")       \
    X(QNP_ERR_NO_HOST_DELIMITER, 0x2000b018, "host delimiter missing")                             \
    X(QNP_ERR_BAD_HOST_NAME, 0x2000b019, "host name invalid")                                      \
    X(QNP_ERR_BAD_DEVICE_NAME, 0x2000b01a, "device name invalid")                                  \
    X(QNP_ERR_NO_RAW_NAME, 0x2000b01b, "expected to find raw name in device object, but did not")  \
    X(QNP_ERR_UNKNOWN_KIND, 0x2000b01c,                                                            \
      "unknown device type (not drive | library) in device object")                                \
    X(QNP_ERR_HOST_OUT_OF_SERVICE, 0x2000b01d, "host is not in service")                           \
    X(QNP_ERR_DEVICE_OUT_OF_SERVICE, 0x2000b01e, "device is not in service")                       \
    X(QNP_ERR_ALL_HOSTS_OUT_OF_SERVICE, 0x2000b01f,                                                \
      "all hosts connected to device are not in service")                                          \
    X(QNP_ERR_REF_NO_DEVICE, 0x2000b020, "device absent from device_ref")                          \
    X(QNP_ERR_REF_NO_HOST, 0x2000b021, "host absent from, but required in, device_ref")            \
    X(QNP_ERR_REF_HOST_MISMATCH, 0x2000b022, "host mismatch in device_ref")                        \
    X(QNP_ERR_CANNOT_OPEN, 0x2000b023, "cannot open device")                                       \
    X(QNP_ERR_TARGET_NAME_LONG, 0x2000b024, "NDMP_SCSI_SET_TARGET device name too long")           \
    X(QNP_ERR_RECONNECT, 0x2000b025, "reconnection required (internal status)")                    \
    X(QNP_ERR_NOT_SUPPORTED, 0x2000b026, "request not supported by server")                        \
    X(QNP_ERR_TAPE_CDB_NOT_SUPPORTED, 0x2000b027,                                                  \
      "the NDMP tape server refused TAPE_EXECUTE_CDB: it does not support this request")
enum { QNP_ERRORS(ER_CODE_CONSTANT) };

/* Connect flags (qnp__connect). */
#define QNP_CONNECT_ONLY 0x1       /* no CONNECT_OPEN, authorization or queries */
#define QNP_CONNECT_ALLOW_V3 0x2   /* a NetApp 6.1.0-6.2.1 at version 4 is redone at 3 */
#define QNP_CONNECT_SELECT_EXT 0x4 /* select extension class versions (version 4 on) */
#define QNP_CONNECT_KEEP_SSL 0x8   /* keep SSL sessions encrypted */

/* Disconnect flags (qnp__disconnect). */
#define QNP_DISC_GO_ON 0x1    /* go on after errors */
#define QNP_DISC_NO_CLOSE 0x2 /* do not send CONNECT_CLOSE */
#define QNP_DISC_KEEP_DEV 0x4 /* do not close the device */
#define QNP_DISC_ALL 0x7

/* Device states of a connection. */
#define QNP_DEV_CLOSED 1
#define QNP_DEV_TAPE_READ 2
#define QNP_DEV_TAPE_WRITE 3
#define QNP_DEV_SCSI 4 /* wanted: open as the device's kind (drive: tape for writing) */

/* Resolve flags (qnp__resolve_device). */
#define QNP_RESOLVE_DEVICE_IN_SERVICE 0x1
#define QNP_RESOLVE_HOST_IN_SERVICE 0x2
#define QNP_RESOLVE_PREFER_THIS_HOST 0x4
#define QNP_RESOLVE_NO_OBJECTS 0x8
#define QNP_RESOLVE_LEAVE_ATTACHMENT 0x10 /* several on the chosen host: none chosen */
#define QNP_RESOLVE_NO_NAME 0x20
#define QNP_RESOLVE_PREFIX_HOST 0x40

/* Open flags (qnp__open): these two bits, the device layer's open flags in
 * bits 0-29. */
#define QNP_OPEN_NO_SN_CHECK 0x80000000u
#define QNP_OPEN_ANY_SERVICE 0x40000000u
#define QNP_OPEN_DEVICE_FLAGS 0x3FFFFFFFu

/* Server types of the identification (qnp_server_id.server_type). */
#define QNP_SERVER_UNKNOWN 0
#define QNP_SERVER_NETAPP 1
#define QNP_SERVER_KELDRIN 2 /* this product's own NDMP server */
#define QNP_SERVER_MIRAPOINT 3
#define QNP_SERVER_STACKOS 4
#define QNP_SERVER_NETFORCE 5
#define QNP_SERVER_DARTOS 6
#define QNP_SERVER_VALINUX 7
#define QNP_SERVER_SPANSTOR 8
#define QNP_SERVER_LINUX 9
#define QNP_SERVER_MTNDMP 10
#define QNP_SERVER_FREEBSD 11
#define QNP_SERVER_BOS 12
#define QNP_SERVER_UCOS 13
#define QNP_SERVER_GLOBAL_AUTOMATION 14
#define QNP_SERVER_SPINOS 15
#define QNP_SERVER_BACKUP_MANAGER 16
#define QNP_SERVER_DINOSTOR 17
#define QNP_SERVER_AXIOM 18
#define QNP_SERVER_VTL 19
#define QNP_SERVER_VENOS 20

/* Restore limit bits (qnp_server_id.restore_limits). */
#define QNP_RESTORE_NO_DAR 0x1       /* no direct access restore */
#define QNP_RESTORE_DAR_FORCED 0x2   /* direct access restore only when forced */
#define QNP_RESTORE_DAR_ONE_TAPE 0x4 /* none for restores spanning tapes */

/* Mover window mask bits (qnp_server_id.mover_window_mask). */
#define QNP_WINDOW_SET 0x1
#define QNP_WINDOW_LOCAL 0x2
#define QNP_WINDOW_THREE_WAY 0x4
#define QNP_WINDOW_DAR_ONLY 0x8

/* The server's identification and quirks, decided once per connection. A
 * non-zero quirk byte means yes. */
typedef struct qnp_server_id {
    uint32_t conn_types; /* CONFIG_GET_CONNECTION_TYPE (NP_CONN_TYPE_BIT set) */
    int32_t server_type; /* QNP_SERVER_* */
    int32_t version[3];  /* from the OS version text */
    char version_suffix[32];
    int32_t version_number; /* v0 * 10000 + v1 * 100 + v2 for a dotted version, else 0 */
    int32_t quirk_protocol_version;
    uint8_t restore_limits;           /* QNP_RESTORE_*; default 0 */
    uint8_t space_past_fm_fence;      /* default 1 */
    uint8_t dev_conn_type;            /* qnp__wst_conn_type's source; default 0 */
    uint8_t fixed_conn_type;          /* bit 0: keep dev_conn_type at open; default 0 */
    uint8_t server_writes_closing_fm; /* default 1 */
    uint8_t mover_window_mask;        /* QNP_WINDOW_*; default 1 */
    uint8_t rewind_requires_mtio;     /* default 0 */
    uint8_t mover_close_after_seek;   /* default 0 */
    /* Only the first mover state read at the end of a backup is exact;
     * later ones may count differently. No server type sets it. */
    uint8_t only_first_mover_state_exact; /* default 0 */
} qnp_server_id;

struct qnp_connection;

/* The caller's routines for file history, log files, index data, statistics
 * and data connections (qnp__set_cb); each gets the connection first. */
typedef struct qnp_callbacks {
    void (*dir)(struct qnp_connection *c, const np_dir_entry *entry);
    void (*node)(struct qnp_connection *c, const np_node_entry *entry);
    void (*log_file)(struct qnp_connection *c, const char *name, int error);
    void (*index)(struct qnp_connection *c, const void *buffer, uint32_t count);
    void (*stat)(struct qnp_connection *c, np_stat_record stats);
    void (*conn_data)(struct qnp_connection *c, np_addr *addr); /* the routine owns addr */
} qnp_callbacks;

/* Notification state of one service, in the client library's numbering. */
typedef struct qnp_service_state {
    int32_t state;  /* NP_STATE_* */
    int32_t reason; /* NP_REASON_* */
} qnp_service_state;

/* A snapshot operation's last notification. */
typedef struct qnp_snap_state {
    int32_t state, reason, error;
} qnp_snap_state;

/* One NDMP connection (tag "CVqnp/connection handle"); the client
 * connection's client data points back to it. */
typedef struct qnp_connection {
    np_handle *np;
    qde_hardware scsi;                   /* of the open device; empty and -1 when none */
    int32_t device_state;                /* QNP_DEV_* */
    char scsi_open_name[128];            /* NetApp quirk version 2; empty until needed */
    qnp_service_state conn, mover, data; /* start: idle (1), reason 0 */
    uint64_t seek_value;                 /* of the last notification with reason 8 */
    qnp_callbacks cb;
    uint64_t data_read_offset, data_read_length;
    char *conn_text, *mover_text, *data_text; /* or null */
    int32_t version;                          /* negotiated */
    np_host_info *host_info;                  /* or null */
    np_server_info *server_info;              /* or null */
    qnp_server_id id;
    qnp_snap_state snap_create, snap_delete, snap_recover;
} qnp_connection;

/* What qnp__resolve_device found; the host and device are owned, the
 * attachment lies inside the device (any of the three may be null). */
typedef struct qnp_device_ref {
    qho_host *host;
    qde_device *device;
    qde_attachment *attachment;
} qnp_device_ref;

/* qnp__make_host_info's block (tag "CVqnp/host info", free with mm__free):
 * nine texts (null when missing) followed by the texts. version is
 * "%d.%d.%d" ("%d.%d" when the third is 0) and the suffix, empty when all
 * three numbers are 0. */
typedef struct qnp_host_info {
    char *host_name;
    char *os_type;
    char *version;
    char *os_version;
    char *unused;
    char *host_id;
    char *vendor;
    char *product;
    char *revision;
} qnp_host_info;

CV_BEGIN_DECLS

/* Counted per-thread init: the first brings up memory, network names,
 * events, the NDMP client library, errors, processes, time, uuids, ciphers,
 * the device and host object modules, the object store, configuration,
 * daemon connections, utilities, service-daemon requests and the device
 * layer, registers QNP_ERRORS and installs the phantom provider. Returns
 * QNP_VERSION. */
CV_API int qnp__init(void);
/* Ends one qnp__init; the last disconnects a retained connection. */
CV_API void qnp__term(void);

/* Connects to host's NDMP server (its "ip name" entries from the preferred
 * or last-used one on, or its name; 10061 ends the tries), waits for the
 * connection status and, unless QNP_CONNECT_ONLY, opens at the forced or
 * offered version, authorizes, reads host, server and connection-type
 * information, identifies the server and sets its quirks. host's
 * interface_index records the address used (-1: the first candidate). On
 * failure nothing is left. Errors: QNP_ERR_REFUSED, QNP_ERR_SHUTDOWN,
 * QNP_ERR_REFUSED_UNKNOWN (status reasons), QNP_ERR_FORCED_VERSION,
 * QNP_ERR_SERVER_VERSION (NetApp 5.3.0-5.3.3), QNP_ERR_NO_MEMORY, those of
 * qnp__authorize, the client library's and the policy reads'. */
CV_API int qnp__connect(qho_host *host, int flags, qnp_connection **out, int *err);
/* Waits up to 60 s for the server's connection status: its version.
 * Errors: QNP_ERR_REFUSED (reason refused), QNP_ERR_SHUTDOWN,
 * QNP_ERR_REFUSED_UNKNOWN (another reason), the client library's. */
CV_API int qnp__await_connection_status(np_handle *np, int *version, int *err);
/* Authorizes np with host's (else the policy's) user and password.
 * offered: NP_AUTH_* bits the server offers; keep_encryption: leave SSL
 * encrypting after authorization. Types tried: vendor token, MD5, text,
 * none, after SSL when both sides have it. Errors: QNP_ERR_FORCED_AUTH (no
 * wanted type offered), QNP_ERR_NO_AUTH_TYPE, QNP_ERR_AUTH_FAILED (server
 * said not authorized), those of the SSL requests, qsd__inq_ndmpd and
 * qzn__d. */
CV_API int qnp__authorize(np_handle *np, const cvcf_ndmp_record *policy, const qho_host *host,
                          int offered, int keep_encryption, int *err);
/* Closes the device (unless QNP_DISC_KEEP_DEV), sends CONNECT_CLOSE (unless
 * QNP_DISC_NO_CLOSE), disconnects and frees *c, which becomes null. Inside
 * a client request of this thread the flags are QNP_DISC_ALL. Each failure
 * ends the call unless QNP_DISC_GO_ON. Errors: the client library's. */
CV_API int qnp__disconnect(qnp_connection **c, int flags, int *err);
/* Brings the device of c into state wanted (QNP_DEV_*): closed, a tape open
 * for reading or writing at the attachment's raw device, or SCSI open by the
 * attachment's bus name or raw device. QNP_DEV_SCSI opens a drive as a tape
 * for writing and a library as SCSI (some servers open everything as SCSI).
 * Errors: QNP_ERR_UNKNOWN_KIND, QNP_ERR_UNKNOWN_STATE, QNP_ERR_BAD_STATE_ARG,
 * QNP_ERR_NO_TAPE_NAME, QNP_ERR_NO_SCSI_NAME, QNP_ERR_UNKNOWN_BUS,
 * QNP_ERR_TARGET_MISMATCH, QNP_ERR_TARGET_NAME_LONG, those of qde__resolve_wwn
 * and the client library (NP_ERR_DEVICE_BUSY after ten tries 1 s apart). */
CV_API int qnp__set_device_state(qnp_connection *c, int wanted, const qde_device *device,
                                 const qde_attachment *attachment, int *err);
/* Sets the thread's retain flag: a phantom close then keeps its
 * connection for the next phantom open. Clearing it disconnects the
 * retained connection. Errors: those of qnp__disconnect. */
CV_API int qnp__dev_retain_connection(int flag, int *err);
/* The connection a phantom close of this thread kept (null: none). A
 * caller that holds the connection of a device it closed may go on using it
 * only when it is this one: otherwise the close disconnected and freed it. */
CV_API qnp_connection *qnp__dev_retained_connection(void);
/* Sets the thread's keep-SSL flag: a phantom open's new connection keeps
 * the SSL its login started (QNP_CONNECT_KEEP_SSL), for a session that may
 * hand the server's services a key or a logon. */
CV_API void qnp__dev_keep_ssl(int flag);
/* Installs a copy of callbacks on c, or clears them (null). */
CV_API void qnp__set_cb(qnp_connection *c, const qnp_callbacks *callbacks);
/* Splits name "host:raw device", fetches the host and the one device
 * attached to it under that raw device, and its attachment (inside
 * *device). Errors: QNP_ERR_NO_HOST_DELIMITER, QNP_ERR_BAD_HOST_NAME (128
 * characters or more), QNP_ERR_BAD_DEVICE_NAME (empty or 128 or more),
 * QNP_ERR_NOT_CONFIGURED, QNP_ERR_MULTIPLE_ATTACHMENTS, QNP_ERR_NO_RAW_NAME,
 * those of the object store. */
CV_API int qnp__fetch_host_and_device(const char *name, qho_host **host, qde_device **device,
                                      qde_attachment **attachment, int *err);
/* Resolves name ("host:raw", "device@host", a path on this host or a device
 * name) with flags QNP_RESOLVE_* into *ref (cleared first; free with
 * qnp__free_device_ref), and, when resolved is not null, the name to open
 * into it (QDE_RESOLVED_NAME_SIZE + 128 bytes). Errors:
 * QNP_ERR_BAD_HOST_NAME, QNP_ERR_BAD_DEVICE_NAME, QNP_ERR_NEEDS_OBJECTS,
 * QNP_ERR_NO_RAW_NAME, QNP_ERR_DEVICE_OUT_OF_SERVICE,
 * QNP_ERR_ALL_HOSTS_OUT_OF_SERVICE, QNP_ERR_HOST_OUT_OF_SERVICE,
 * QNP_ERR_NO_ATTACHMENT, those of qnp__fetch_host_and_device and the object
 * store. */
CV_API int qnp__resolve_device(int flags, const char *name, qnp_device_ref *ref, char *resolved,
                               int *err);
/* Frees the host and device of ref and clears all three. */
CV_API void qnp__free_device_ref(qnp_device_ref *ref);
/* Opens the referenced device through the device layer (flags
 * QNP_OPEN_*), trying its in-service hosts in turn when ref names none;
 * the host and attachment used go into ref. Returns the handle, or -1.
 * Errors: QNP_ERR_REF_NO_DEVICE, QNP_ERR_DEVICE_OUT_OF_SERVICE,
 * QNP_ERR_NO_ATTACHMENT, QNP_ERR_REF_NO_HOST, QNP_ERR_REF_HOST_MISMATCH,
 * QNP_ERR_HOST_OUT_OF_SERVICE, QNP_ERR_CANNOT_OPEN,
 * QNP_ERR_ALL_HOSTS_OUT_OF_SERVICE, those of wst__open and qtl__check_sn. */
CV_API int qnp__open(qnp_device_ref *ref, uint32_t flags, int *err);
/* A new host information block of c (see qnp_host_info). Errors:
 * QNP_ERR_NO_MEMORY. */
CV_API int qnp__make_host_info(const qnp_connection *c, qnp_host_info **out, int *err);

/* The routines handed to the client library at connect (np_callbacks
 * slots); they keep the connection record's notification state and pass
 * file history, log files, index data, statistics and data connections on
 * to the caller's routines. */
CV_API void qnp__nfy_cb(np_handle *np, int service, int state, int reason, uint64_t value,
                        const char *text, int error);
CV_API void qnp__nfy_dr_cb(np_handle *np, uint64_t offset, uint64_t length);
CV_API void qnp__add_dir_cb(np_handle *np, const np_dir_entry *entry);
CV_API void qnp__add_node_cb(np_handle *np, const np_node_entry *entry);
CV_API void qnp__log_file_cb(np_handle *np, const char *name, int error);
CV_API void qnp__index_cb(np_handle *np, const void *buffer, uint32_t count);
CV_API void qnp__stat_cb(np_handle *np, np_stat_record stats);
CV_API void qnp__conn_data_cb(np_handle *np, np_addr *addr);

/* One pass of the watchdog over the registered connections (the watchdog
 * thread runs it every 15 s): a connection whose read or write has shown
 * the same sequence number for more than 120 s is abandoned. */
CV_API void qnp__wdog_func(void);
/* Stops the watchdog thread (it starts again with the next connect).
 * Returns 1. */
CV_API int qnp__delete_wdog(int *err);

/* The phantom provider (wst_phantom_ops, in its slot order), installed on
 * the thread by qnp__set_phantom_devices (done by the first qnp__init).
 * open_data is the qnp_connection. */
CV_API int qnp__set_phantom_devices(int *err);
/* Opens "host:raw device": the thread's retained connection or a new one
 * (QNP_CONNECT_ALLOW_V3 | QNP_CONNECT_SELECT_EXT), device state
 * QNP_DEV_SCSI. */
CV_API int qnp__wst_open(const char *name, int flags, int value, void **open_data, int *err);
/* Closes the device; disconnects unless the retain flag is set or mover or
 * data is not idle, when the connection becomes the thread's retained one.
 * Errors: QNP_ERR_RETAIN_BUSY (one is retained already: disconnected). */
CV_API int qnp__wst_close(void *open_data, int *err);
/* host and attach empty, device "Keldrin NDMP-accessed device", target and
 * lun -1. */
CV_API int qnp__wst_get_config(const char *name, int value, char *host, char *attach, char *device,
                               int *target, int *lun, int *err);
/* SCSI_EXECUTE_CDB in state QNP_DEV_SCSI, else TAPE_EXECUTE_CDB (a good
 * REWIND followed by TAPE_MTIO rewind when the server needs it). */
CV_API int qnp__wst_exec_cdb(void *open_data, wst_phantom_request *req, int *err);
CV_API void qnp__wst_free_data(void *open_data, wst_phantom_request *req);
CV_API int qnp__wst_reset_device(void *open_data, wst_status *status);
/* The device layer's connection type from the device connection type
 * quirk: 0 -> 0, 1 or 4 -> 1, 2 -> 3, 3 -> 2. */
CV_API int qnp__wst_conn_type(void *open_data, int *type, int *err);
/* 1 for a NetApp server. */
CV_API int qnp__wst_sense_on_good_status(void *open_data);
CV_API void qnp__wst_set_ssl_noencrypt(void *open_data);
/* The socket. Errors: QNP_ERR_BAD_STATE_ARG (no connection, device closed). */
CV_API int qnp__wst_get_fd(void *open_data, int *sock, int *err);
/* This product's server's transfer limit. Errors: QNP_ERR_BAD_STATE_ARG,
 * QNP_ERR_NOT_SUPPORTED (another server). */
CV_API int qnp__wst_get_xfer_limit(void *open_data, int *limit, int *err);

CV_END_DECLS

#endif
