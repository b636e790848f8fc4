/* Connection manager (cvd__): the daemon message protocol over the
 * platform's framed streams (network_streams.h): message groups, the GEN
 * messages, connections to daemons with their IDENT and SET_USER handshake
 * and SSL decision, the blocking send and receive on the thread's event
 * loop, the reply checks, and the accepting half of the handshake that every
 * daemon runs.
 *
 * Integers in message bodies are 32-bit in network order, uuids 16 bytes in
 * network form, texts NUL-terminated in fixed fields. Error codes are those
 * of module 136 ("cvd"); errors of the streams pass through unchanged
 * (NS_SOCK_RESET when the peer closed or reset the connection). State is per
 * thread; a connection is used only by the thread that made it. */
#ifndef KD_CORE_CONNECTION_MANAGER_H
#define KD_CORE_CONNECTION_MANAGER_H

#include "core/common/export.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by cvd__init. */
#define CVD_VERSION 10000

/* The module's error codes (module 136, "cvd"). */
#define CVD_ERRORS(X) \
    X(CVD_ERR_NO_MEMORY, 0x20008801, "out of memory") \
    X(CVD_ERR_BAD_COMPONENT, 0x20008802, "unsupported component id") \
    X(CVD_ERR_PROTOCOL_MISMATCH, 0x20008803, "protocol mismatch") \
    X(CVD_ERR_BAD_RESPONSE, 0x20008804, "bad response from server") \
    X(CVD_ERR_REMOTE_FAILED, 0x20008805, "remote operation failed (w/status)") \
    X(CVD_ERR_INVALID_HANDLE, 0x20008806, "invalid handle supplied") \
    X(CVD_ERR_UNKNOWN_MESSAGE, 0x20008807, "unknown message type") \
    X(CVD_ERR_WRONG_MESSAGE, 0x20008808, "wrong message type received") \
    X(CVD_ERR_NOT_SITE_HOST, 0x20008809, "not the site host") \
    X(CVD_ERR_NOT_ADMIN_SERVER, 0x2000880a, "not an admin server") \
    X(CVD_ERR_TOO_MANY_ATTEMPTS, 0x2000880b, "too many connection attempts") \
    X(CVD_ERR_ALREADY_RUNNING, 0x2000880c, "daemon is already running") \
    X(CVD_ERR_QUALIFIER_TOO_LONG, 0x2000880e, "qualifier too long") \
    X(CVD_ERR_UNKNOWN_VERSION, 0x2000880f, "unknown message version") \
    X(CVD_ERR_NO_SUCH_PROCESS, 0x20008810, "no such process") \
    X(CVD_ERR_PROCESS_DIED, 0x20008811, "remote process died or was killed") \
    X(CVD_ERR_REL_ID_ASSIGNED, 0x20008812, "dynamic rel id already assigned") \
    X(CVD_ERR_NOT_OPERATOR, 0x20008813, "must be root or an operator to perform this operation") \
    X(CVD_ERR_NO_SERVICE_DAEMON, 0x20008814, "kdserviced not running") \
    X(CVD_ERR_NO_REMOTE_USER, 0x20008815, "user not defined on remote system") \
    X(CVD_ERR_USER_DEFINED, 0x20008816, "user already defined") \
    X(CVD_ERR_USER_MAP_LENGTH, 0x20008817, "bad user map length") \
    X(CVD_ERR_USER_MAP_VERSION, 0x20008818, "bad user map version") \
    X(CVD_ERR_BAD_SWITCH, 0x20008819, "bad switch value (internal error)") \
    X(CVD_ERR_NULL_ARGUMENT, 0x2000881a, "null argument passed where not permitted") \
    X(CVD_ERR_NO_DOMAIN, 0x2000881b, "user has no associated Windows domain") \
    X(CVD_ERR_NOT_IN_DOMAIN, 0x2000881c, "user has no definition for this Windows domain") \
    X(CVD_ERR_UNTRUSTED_HOST, 0x2000881d, "illegal request from non-trusted host") \
    X(CVD_ERR_MALFORMED, 0x2000881e, "malformed message") \
    X(CVD_ERR_NO_ADDRESS_TRIED, 0x2000881f, "no address of the host could be tried") \
    X(CVD_ERR_BAD_PORT_RANGE, 0x20008820, "daemon port range is empty")
enum { CVD_ERRORS(ER_CODE_CONSTANT) };

/* Module ids of the message groups (the error module number of the module
 * that owns the group). */
enum cvd_module_id {
    CVD_MODULE_NS = 22,
    CVD_MODULE_GEN = 23,
    CVD_MODULE_QSP = 128,
    CVD_MODULE_RRE = 131,
    CVD_MODULE_QSE = 133,
    CVD_MODULE_QOB = 135,
    CVD_MODULE_CVD = 136,
    CVD_MODULE_CVCF = 137,
    CVD_MODULE_QDB = 138,
    CVD_MODULE_RVD = 139,
    CVD_MODULE_QBIO = 152,
    CVD_MODULE_QTL = 153,
    CVD_MODULE_QLM = 156,
    CVD_MODULE_QIX = 157,
    CVD_MODULE_QSD = 166,
    CVD_MODULE_QZN = 170,
    CVD_MODULE_QOR = 177,
    CVD_MODULE_CVT = 183,
    CVD_MODULE_RJ = 185
};

/* Messages of the GEN group. */
#define GEN__STATUS_MT 1
#define GEN__IDENT_REQ_MT 2
#define GEN__IDENT_RES_MT 3
#define GEN__SET_USER_REQ_MT 4
#define GEN__WRITE_REQ_MT 5
#define GEN__READ_REQ_MT 6
#define GEN__READ_RES_MT 7
#define GEN__SET_USER_RES_MT 8

/* Values of the IDENT exchange. */
#define CVD_SOFTWARE_VERSION 100400
#define CVD_OS_CODE 7
#define CVD_SERVER_MAX_BODY 2144 /* the largest body servers accept */
#define CVD_MIN_RECEIVE_LEN 1056 /* assumed of old peers */
#define CVD_MAX_RECEIVE_LEN 524288
#define CVD_OLD_PEER_LEN 232 /* an IDENT reply of at most this many bytes is an old peer's */

/* Message lengths (header included) and versions. */
#define CVD_IDENT_REQ_LEN 56
#define CVD_IDENT_REQ_VERSION 5
#define CVD_IDENT_RES_LEN 300
#define CVD_IDENT_RES_VERSION 5
#define CVD_SET_USER_REQ_LEN 124
#define CVD_SET_USER_REQ_VERSION 1
#define CVD_SET_USER_RES_LEN 20
#define CVD_STATUS_LEN 420
#define CVD_STATUS_MIN_LEN 20 /* a STATUS shorter than this carries no code */

/* Offsets in the IDENT request body. */
#define CVD_IDENT_REQ_VERSION_AT 0
#define CVD_IDENT_REQ_OS_AT 4
#define CVD_IDENT_REQ_BUFSIZE_AT 8
#define CVD_IDENT_REQ_COMPONENT_AT 12
#define CVD_IDENT_REQ_HOST_AT 16
#define CVD_IDENT_REQ_PID_AT 32
#define CVD_IDENT_REQ_FLAGS_AT 36
#define CVD_IDENT_REQ_BODY 40

/* Offsets and fields of the IDENT reply body. */
#define CVD_IDENT_RES_VERSION_AT 0
#define CVD_IDENT_RES_ACCEPT_AT 4
#define CVD_IDENT_RES_DESCRIPTION_AT 8
#define CVD_IDENT_RES_DESCRIPTION_LEN 200
#define CVD_IDENT_RES_OS_AT 208
#define CVD_IDENT_RES_MAX_BODY_AT 212
#define CVD_IDENT_RES_DOMAIN_AT 216
#define CVD_IDENT_RES_DOMAIN_LEN 64
#define CVD_IDENT_RES_FLAGS_AT 280
#define CVD_IDENT_RES_BODY 284

/* Fields of the SET_USER request body. */
#define CVD_SET_USER_NAME_AT 8
#define CVD_SET_USER_TEXT2_AT 58
#define CVD_SET_USER_FIELD_LEN 50
#define CVD_SET_USER_BODY 108

/* Fields of the STATUS body. */
#define CVD_STATUS_CODE_AT 0
#define CVD_STATUS_CONTEXT_AT 4
#define CVD_STATUS_TEXT_AT 204
#define CVD_STATUS_TEXT_LEN 200
#define CVD_STATUS_BODY 404

/* Identity flags (IDENT request and reply). */
#define CVD_IDENT_SSL 0x1      /* the sender wants the connection to run SSL */
#define CVD_IDENT_ANON_SSL 0x2 /* the sender wants anonymous SSL */

/* Flags of a connect (the caller's part of the handshake). */
#define CVD_CONNECT_SSL 0x1         /* demand SSL with certificates */
#define CVD_CONNECT_ACCEPT_ANON 0x2 /* accept anonymous SSL when the server asks for it */

/* Debug flags (cvd__set_db_flags). */
#define CVD_DB_TRACE 0x01
#define CVD_DB_TRANSCRIPT 0x02
#define CVD_DB_SHOW_PASSWORD 0x04

/* Connection states. */
#define CVD_STATE_IDLE 0
#define CVD_STATE_WRITING 1
#define CVD_STATE_WRITE_FAILED 2
#define CVD_STATE_READING 3
#define CVD_STATE_READ_FAILED 4

/* Longest trace text. */
#define CVD_TRACE_MAX 2144

/* An open daemon connection (tag "CVcvd/connect/server_cxt"). */
typedef struct cvd_connection cvd_connection;

/* Request header templates (read-only): copy in front of the body. */
CV_API extern const ns_header cvd__ident_template;
CV_API extern const ns_header cvd__set_user_template;

/* Trace function: (0, text). */
typedef void (*cvd_trace_func)(int zero, const char *text);
/* Connection-error reporter: a line of text. */
typedef void (*cvd_conn_error_func)(const char *text);
/* End-of-stream callback: (connection, argument). */
typedef void (*cvd_eof_func)(cvd_connection *c, void *arg);

/* Judges the software version a peer sent in IDENT: 1 to accept, else 0
 * with the error its STATUS carries. */
typedef int (*cvd_version_check)(int version, int *err);

/* The SSL context of a connection (platform/ssl/ssl_layer.h). */
typedef struct zn_cxt zn_cxt;
/* Judges the peer of an accepted connection that authenticated with
 * certificates (socket, its SSL context, the flags given with the check):
 * 1 with the host uuid the certificate proves in *peer, else 0 with why. */
typedef int (*cvd_peer_check)(int sock, const zn_cxt *ssl, int flags, uu_uuid *peer, int *err);

/* What a server says of itself in its IDENT reply. */
typedef struct cvd_server_ident {
    const char *description; /* at most 199 characters */
    int max_body;            /* largest message body it accepts */
    const char *domain;      /* at most 63 characters, or null */
    int flags;               /* CVD_IDENT_* */
} cvd_server_ident;

/* ---- Connection descriptors, component connections and port records ---- */

/* Kinds of a connection descriptor. */
#define CVD_CDESC_ADMIN 1   /* the administrative server of the domain */
#define CVD_CDESC_LOCAL 2   /* this host */
#define CVD_CDESC_ADDRESS 3 /* ref: one ndaddr, possibly with a port */
#define CVD_CDESC_NAME 4    /* ref: one host name or address text */
#define CVD_CDESC_LIST 5    /* ref: a tx_text_list of names or address texts, tried in turn */

/* Names a host for the connect calls. preferred (kind 5 only, may be null)
 * holds the index of the list entry that last worked, -1 for none. */
typedef struct cvd_cdesc {
    uint32_t kind;
    const void *ref;
    int16_t *preferred;
} cvd_cdesc;

/* Room cvd__cdesc_to_text needs for every kind but 5 (whose text grows with
 * its list). */
#define CVD_CDESC_TEXT_MAX 160

/* Size of the reply and request buffers of a buffered handle. */
#define CVD_BUFFER_SIZE 2144

/* A connection with its request buffers (tag "CVcvd/buffered connection
 * handle"): fill request_header and request_body, then cvd__sar. */
typedef struct cvd_bhandle cvd_bhandle;
struct cvd_bhandle {
    cvd_connection *conn;
    ns_header *reply_header;
    unsigned char *reply_body;
    ns_header request_header;
    unsigned char request_body[CVD_BUFFER_SIZE];
};

/* Longest qualifier of a component (a 128-byte field). */
#define CVD_QUALIFIER_MAX 127
/* The service daemon's standard port. */
#define CVD_SERVICE_DAEMON_PORT 400
/* Seconds a port learned from a connect or an inquiry is kept. */
#define CVD_PORT_RECORD_LIFE 900
/* Component numbers a port record can hold. */
#define CVD_COMPONENT_MIN 1
#define CVD_COMPONENT_MAX 89

/* temporary argument of cvd__register_port. */
#define CVD_PORT_KEEP 0      /* kept until the program ends */
#define CVD_PORT_TEMPORARY 1 /* kept CVD_PORT_RECORD_LIFE seconds */

/* Inquiry flags of cvd__inq_remote_port. */
#define CVD_INQ_START 0x1  /* start the component when it is not running */
#define CVD_INQ_VERIFY 0x2 /* check the known port, starting the component when needed */

/* Flags of cvd__set_aqsd_cb: which outcomes reach the callback. */
#define CVD_AQSD_SUCCESS 0x1
#define CVD_AQSD_FAILURE 0x2

/* Told the outcome (0 or the error) of a connect to the administrative
 * server's service daemon. */
typedef void (*cvd_aqsd_func)(int error);
/* Line printer of cvd__dump_port_recs: (argument, text). */
typedef void (*cvd_print_func)(void *arg, const char *text);

/* The service names of the daemon port range. */
#define CVD_PORT_LOW_SERVICE "kd-daemon-low"
#define CVD_PORT_HIGH_SERVICE "kd-daemon-high"

/* ---- Connection-manager requests (message group CVD, module 136) ---- */

#define CVD__READ_TLIST_REQ_MT 1
#define CVD__READ_TLIST_RES_MT 2
#define CVD__INV_REQ_MT 3
#define CVD__INQ_PORT_REQ_MT 5
#define CVD__INQ_PORT_RES_MT 6
#define CVD__SET_FLAGS_REQ_MT 7
#define CVD__TIME_REQ_MT 8
#define CVD__TIME_RES_MT 9
#define CVD__NOTIFY_PROC_REQ_MT 10
#define CVD__DYN_REQ_MT 11
#define CVD__DYN_ACK_RES_MT 12
#define CVD__DYN_NFY_REQ_MT 13
#define CVD__INQ_PID_REQ_MT 14
#define CVD__INV_RES_MT 15
#define CVD__DYNREL_REQ_MT 16
#define CVD__DYNREL_RES_MT 17
#define CVD__CTL_DBMODE_REQ_MT 18
#define CVD__GET_DSTATE_REQ_MT 19
#define CVD__GET_DSTATE_RES_MT 20
#define CVD__POLICY_CHANGE_NOTIFY_REQ_MT 21
#define CVD__UPDATE_CHANGED_CLASS_REQ_MT 22
#define CVD__TLIST_LEN_REQ_MT 23
#define CVD__TLIST_LEN_RES_MT 24

/* Total lengths (header included) of the requests and fixed replies. */
#define CVD_READ_TLIST_REQ_LEN 28
#define CVD_INV_REQ_LEN 168 /* plus the command text and its terminator */
#define CVD_INV_REQ_VERSION 2
#define CVD_INQ_PORT_REQ_LEN 148
#define CVD_INQ_PORT_RES_LEN 24
#define CVD_SET_FLAGS_REQ_LEN 20
#define CVD_TIME_REQ_LEN 16
#define CVD_WORD_RES_LEN 20 /* TIME, INV, DYNREL, GET_DSTATE and TLIST_LEN replies */
#define CVD_NOTIFY_PROC_REQ_LEN 28
#define CVD_DYN_REQ_LEN 24
#define CVD_DYN_ACK_LEN 16
#define CVD_INQ_PID_REQ_LEN 48
#define CVD_DYNREL_REQ_LEN 16
#define CVD_CTL_DBMODE_REQ_LEN 20
#define CVD_GET_DSTATE_REQ_LEN 16
#define CVD_POLICY_CHANGE_REQ_LEN 20
#define CVD_CHANGED_CLASS_REQ_LEN 20
#define CVD_TLIST_LEN_REQ_LEN 16

/* Layout of the INQ_PORT request body. */
#define CVD_INQ_PORT_COMPONENT_AT 0
#define CVD_INQ_PORT_START_AT 1
#define CVD_INQ_PORT_VERIFY_AT 2
#define CVD_INQ_PORT_QUALIFIER_AT 4
#define CVD_INQ_PORT_QUALIFIER_LEN 128
/* Layout of the INQ_PORT reply body. */
#define CVD_INQ_PORT_RES_PORT_AT 0
#define CVD_INQ_PORT_RES_STARTED_AT 4

/* Most text bytes a server puts in one READ_TLIST reply. */
#define CVD_TLIST_PIECE_MAX 2124

/* Server flags (body of SET_FLAGS), in the order a service daemon acts on
 * them: STARTUP, EXIT_NOW, ZAN_START, ZAN_STOP, EXIT_IDLE, REREAD. */
#define CVD_SF_EXIT_IDLE 0x2000
#define CVD_SF_REREAD 0x4000
#define CVD_SF_EXIT_NOW 0x8000
#define CVD_SF_STARTUP 0x10000
#define CVD_SF_ZAN_START 0x20000
#define CVD_SF_ZAN_STOP 0x40000
/* Client side only, never sent: connect accepting anonymous SSL. */
#define CVD_SF_ACCEPT_ANON 0x80000000u

/* Byte 0 of CTL_DBMODE. */
#define CVD_DBMODE_KEEP 0
#define CVD_DBMODE_DEBUG_ON 1
#define CVD_DBMODE_DEBUG_OFF 2

/* Daemon states of GET_DSTATE. */
#define CVD_DSTATE_MOST_DETAILED 32
#define CVD_DSTATE_DETAILED 16

/* Kinds handed to a dynamic-update callback. */
#define CVD_DYN_MESSAGE 1
#define CVD_DYN_END 2
#define CVD_DYN_ERROR 3

/* Dynamic-update callback: (connection, kind, reply header, reply body,
 * argument, err). */
typedef void (*cvd_dyn_func)(cvd_connection *c, int kind, const ns_header *header, const void *body,
                             void *arg, int *err);

/* Credentials of cvd__local_inv_component (filled from the user object). */
typedef struct cvd_credentials {
    char domain[64];
    char user[32];
    char password[128]; /* cleared after use */
} cvd_credentials;

/* What a service daemon serves through cvd__local_dispatch: its port
 * registry is the thread's (cvd__local_register_daemon); the rest it
 * describes here, and the dispatch records what it was asked to do. */
typedef struct cvd_local_daemon {
    int is_admin_server; /* start and verify of 15 and 22 are allowed */
    int log_level;       /* 2 most detailed, 1 detailed, 0 default: GET_DSTATE */
    int other_clients;   /* connections besides the one served */
    /* 1 when the peer of c passes the daemon's trust check. Null: every
     * peer may send SET_FLAGS, and nobody INV. */
    int (*trusted)(cvd_connection *c);
    /* The credentials of a user uuid; null: only the nil uuid (the
     * daemon's own account) is served. */
    int (*credentials_of)(const uu_uuid *user, cvd_credentials *out, int *err);
    int last_flag;           /* set by SET_FLAGS: the one flag acted on, or 0 */
    unsigned char dbmode[3]; /* set by CTL_DBMODE */
    int last_pid;            /* set by INV: the started program */
    /* The text list the connection being served holds for READ_TLIST and
     * TLIST_LEN; freed once its last entry is sent. */
    tx_text_list *tlist;
    int tlist_sent; /* bytes of tlist sent so far */
} cvd_local_daemon;

/* ---- Remote component invocation ---- */

/* Invocation flags of cvd__inv_component. */
#define CVD_INV_NO_INPUT 0x1 /* do not relay standard input */
#define CVD_INV_TEXT 0x2     /* child output through the terminal output at level 4 */
#define CVD_INV_NO_WAIT 0x4  /* return once the call-backs are accepted */
#define CVD_INV_ONE_TICK 0x8 /* the first watchdog tick ends the run with CVD_ERR_PROCESS_DIED */
#define CVD_INV_NO_CALLBACK 0x10 /* no call-back connections */
#define CVD_INV_BYTE3 0x20       /* passed to the service daemon (byte 3) */

/* Layout of the INV request body. */
#define CVD_INV_COMPONENT_AT 0
#define CVD_INV_COUNT_AT 1
#define CVD_INV_DEBUG_AT 2
#define CVD_INV_BYTE3_AT 3
#define CVD_INV_PORT_AT 4
#define CVD_INV_USER_AT 8
#define CVD_INV_HOST_AT 24
#define CVD_INV_HOST_LEN 128
#define CVD_INV_CMD_AT 152

/* Watchdog intervals in milliseconds. */
#define CVD_WATCHDOG_MS 60000
#define CVD_WATCHDOG_SHORT_MS 15000

CV_BEGIN_DECLS

/* Counted init and term. The first init initialises the modules used and
 * registers the error table; the last term frees every connection still
 * open. Returns CVD_VERSION. */
CV_API int cvd__init(void);
CV_API void cvd__term(void);

/* Sends one message (header in host order, then body) and waits in the
 * event loop until it is sent. Errors: NS_SOCK_RESET for a closed
 * connection, NS_ERR_WRITE_STATE, errors of the streams and the wait. */
CV_API int cvd__write(cvd_connection *c, const ns_header *header, const void *body, int *err);
/* Waits for one message; it lands in the connection's reply header and
 * reply buffer. Errors: NS_SOCK_RESET (the peer closed: the socket is
 * closed and the end-of-stream callback called), NS_ERR_NOT_FRAMED,
 * NS_ERR_TOO_LARGE, errors of the wait. */
CV_API int cvd__read(cvd_connection *c, int *err);
/* cvd__write, then cvd__read: one request and its reply. An error reply is
 * no error of the exchange: check it with cvd__error_response. */
CV_API int cvd__sar(cvd_connection *c, const ns_header *header, const void *body, int *err);
/* The completion callbacks given to the streams. */
CV_API void cvd__write_done(int kind, int sock, void *data, int *err);
CV_API void cvd__read_done(int kind, int sock, void *data, int *err);

/* The last message received: its header and body (valid until the next
 * read). */
CV_API const ns_header *cvd__reply_header(const cvd_connection *c);
CV_API const unsigned char *cvd__reply_body(const cvd_connection *c);

/* 1 with *code when the last reply is a STATUS with a nonzero code (a
 * portable system number becomes 0x10000000 plus the local number; an
 * unknown code gets the reply's text as its text); else 0 with *code 0. */
CV_API int cvd__error_response(cvd_connection *c, int *code);
/* 1 when the last reply is (module, message); else 0 with
 * CVD_ERR_WRONG_MESSAGE. */
CV_API int cvd__right_type(const cvd_connection *c, int module, int message, int *err);
/* 1 and a heap copy (tag "CVcvd/context string") of a STATUS reply's
 * nonempty context text; else 0 and null. */
CV_API int cvd__get_cxt_string(const cvd_connection *c, char **text);

/* Attributes of a connection from the peer's IDENT reply. */
CV_API int cvd__server_os(const cvd_connection *c);
CV_API int cvd__server_cv_version(const cvd_connection *c, int *version);
/* The largest message body the peer accepts. */
CV_API int cvd__max_receive_len(const cvd_connection *c);
/* The version byte of the last reply header. */
CV_API int cvd__message_version(const cvd_connection *c);
/* 1 when an SSL session runs on the connection. */
CV_API int cvd__is_connection_secure(const cvd_connection *c);
/* Sets the end-of-stream callback; runs it at once when the peer has
 * already closed the connection. Returns 1. */
CV_API int cvd__eof_notify(cvd_connection *c, cvd_eof_func callback, void *arg);

/* The identity flags (CVD_IDENT_*) of this thread's connections. */
CV_API void cvd__cache_ident_flags(int flags);
CV_API int cvd__get_ident_flags(void);
/* From now on SET_USER names the user "root". */
CV_API void cvd__op_group(void);
/* Stores the low byte of flags (CVD_DB_*) and the trace function. Returns 1. */
CV_API int cvd__set_db_flags(int flags, cvd_trace_func trace, int *err);
/* The module's trace: with tracing on and a trace function set, formats
 * the text (at most CVD_TRACE_MAX bytes) and calls the function. Returns 1. */
CV_API int cvd__wt(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Sets the connection-error reporter; returns the previous one. */
CV_API cvd_conn_error_func cvd__set_conn_error_callback(cvd_conn_error_func reporter);

/* Marks the next message written on c (by cvd__write or cvd__sar) as one
 * that carries a secret: once it is sent, the stream layer clears the copy
 * its chunk buffer kept. The sender still clears its own body. */
CV_API void cvd__mark_secret(cvd_connection *c);
/* Closes a connection and frees its record. Errors: CVD_ERR_INVALID_HANDLE
 * (not on the thread's list), errors of removing its event or closing its
 * socket (the record then stays). */
CV_API int cvd__disconnect(cvd_connection *c, int *err);

/* Accepting half. cvd__accept takes one connection from a listening socket
 * into a record whose reply buffer grows to reply_size bytes as messages
 * need it (it starts at 16 KiB), registered for reads. Errors: CVD_ERR_NO_MEMORY, stream errors. */
CV_API int cvd__accept(int listen_sock, int reply_size, cvd_connection **c, int *err);
/* Runs the accepting side of the handshake: reads IDENT (answering a
 * malformed one with a STATUS of CVD_ERR_MALFORMED, any other message with
 * CVD_ERR_UNKNOWN_MESSAGE), answers with mine, runs the SSL handshake when
 * either side's flags ask for SSL (anonymous when either asks for anonymous
 * SSL), then reads SET_USER (checked the same way) and answers it. The user
 * name is recorded as the peer's claim; it grants nothing. Fails with the
 * error it answered, or with a stream or SSL error. */
CV_API int cvd__serve_handshake(cvd_connection *c, const cvd_server_ident *mine, int *err);
/* The same handshake for a daemon that serves every connection from one
 * event loop: never waits for the peer. Call it for a connection fresh from
 * cvd__accept, again whenever its read state is NS_STATE_COMPLETE or the loop
 * woke while its SSL handshake runs, and at least once a second. Each call
 * serves the IDENT or the SET_USER step when its message has arrived, or
 * takes the SSL handshake either side asked for in IDENT as far as the bytes
 * that have arrived allow (meanwhile the socket's read event only wakes the
 * loop). *done becomes 1 once SET_USER is answered. A peer that has not
 * finished within deadline_ms of the first call fails with ER_SYSTEM_BASE +
 * ETIMEDOUT; a closed connection with NS_SOCK_RESET; other failures as
 * cvd__serve_handshake. The caller drops a connection whose step failed. */
CV_API int cvd__serve_handshake_step(cvd_connection *c, const cvd_server_ident *mine,
                                     int deadline_ms, int *done, int *err);
/* The IDENT half of the handshake alone, for a daemon to which SET_USER is
 * an ordinary request of an identified connection. The first call, with
 * the connection's IDENT complete and already judged by the caller (length,
 * header version, the peer's version), answers it with mine and starts the
 * SSL handshake either side asks for; later calls take that handshake on
 * as far as the bytes that have arrived allow, as cvd__serve_handshake_step
 * does. *done becomes 1 once IDENT is answered and no SSL handshake is left.
 * Errors: CVD_ERR_WRONG_MESSAGE (no message waits at the first call),
 * ER_SYSTEM_BASE + ETIMEDOUT (the SSL handshake did not end within
 * deadline_ms of IDENT), NS_SOCK_RESET, stream and SSL errors. The caller
 * drops a connection whose step failed. */
CV_API int cvd__serve_ident_step(cvd_connection *c, const cvd_server_ident *mine,
                                 int deadline_ms, int *done, int *err);
/* The SSL context of a connection (for the peer's certificate checks), or
 * null for none. */
CV_API const zn_cxt *cvd__ssl_context(const cvd_connection *c);
/* For a daemon that serves many connections from one loop: the state of an
 * accepted connection's read side (NS_STATE_* of its receive context: a
 * message is waiting to be served when NS_STATE_COMPLETE; NS_STATE_CLOSED
 * when the socket is closed), and the start of the next message's read once
 * the waiting one is served (bytes that came with it are taken in at once).
 * The message itself is at cvd__reply_header and cvd__reply_body. */
CV_API int cvd__read_state(const cvd_connection *c);
CV_API void cvd__read_next(cvd_connection *c);
/* The connection's socket, -1 once it is closed. */
CV_API int cvd__socket(const cvd_connection *c);
/* The deadline a service daemon gives a peer for its whole handshake (IDENT,
 * the SSL handshake, SET_USER), as the blocking SSL handshake's own. */
#define CVD_HANDSHAKE_DEADLINE_MS 30000
/* Sets the thread's check of a peer's IDENT version (null: every version
 * is accepted); cvd__serve_handshake answers a refused version with a
 * STATUS of the check's error. */
CV_API void cvd__set_version_check(cvd_version_check check);
/* Sets the thread's check of a certificate peer, called with flags (null:
 * no check, and no connection proves a host). cvd__serve_handshake answers
 * the SET_USER of a refused peer with a STATUS of CVD_ERR_UNTRUSTED_HOST
 * and fails with the check's error. */
CV_API void cvd__set_peer_check(cvd_peer_check check, int flags);
/* Sends a STATUS reply of code (a system error 0x10000000 + n travels in
 * portable form) with the context text (or null) and the code's text. */
CV_API int cvd__send_status(cvd_connection *c, int code, const char *context, int *err);
/* The identity flags the peer sent in IDENT, and the user name it claimed. */
CV_API int cvd__peer_ident_flags(const cvd_connection *c);
CV_API const char *cvd__peer_user_claim(const cvd_connection *c);
/* What the peer said of itself in IDENT: its component number, process id
 * and host uuid (a claim until a certificate proves the host). Any pointer
 * may be null. */
CV_API void cvd__peer_identity(const cvd_connection *c, int *component, int *pid, uu_uuid *host);
/* ---- The peer's certificate ----
 * What the SSL session of a connection proves about its peer, where the
 * IDENT uuid is only a claim. Both read the one certificate of the session;
 * a server asking which host it serves wants cvd__peer_cert_host. */
/* The distinguished name of the certificate the peer presented in the
 * connection's SSL session (buf of size bytes, at least 127). Errors:
 * ZN_ERR_NOT_ACTIVE (no SSL session), ZN_ERR_NO_PEER_CREDENTIALS (an
 * anonymous session), ZN_ERR_BAD_ARGUMENTS. */
CV_API int cvd__peer_cert_dist_name(const cvd_connection *c, char *buf, int size, int *err);
/* The host the peer's certificate proves on an accepted connection: the
 * host the handshake's peer check (cvd__set_peer_check) proved, or, where no
 * check ran, the uuid the certificate name's own CN attribute holds. 1 with
 * it in *host; 0 with *host nil when there is no SSL session, the session is
 * anonymous or the name holds no host uuid. */
CV_API int cvd__peer_cert_host(const cvd_connection *c, uu_uuid *host);

/* ---- Connection descriptors, component connections and port records ---- */

/* The constant descriptors of the administrative server and of this host. */
CV_API extern const cvd_cdesc cvd__admin_cdesc;
CV_API extern const cvd_cdesc cvd__local_cdesc;

/* Writes the text form of d ("[admin server]", "[local host]", "[ip
 * address=...]", "[ip name=\"...\"]", "[ip text list=\"a\", \"b\"]" or
 * "[UNKNOWN cdesc.sw value 0x..]") into buf of size bytes, cut to fit.
 * Returns buf. */
CV_API char *cvd__cdesc_to_text(const cvd_cdesc *d, char *buf, int size);
/* A deep copy of d in one block (tag "CVcvd/cdesc"); a kind-5 list is copied
 * apart; the copy's preferred pointer is null. Errors: CVD_ERR_NO_MEMORY,
 * text list errors. */
CV_API int cvd__copy_cdesc(const cvd_cdesc *d, cvd_cdesc **copy, int *err);
/* Frees a copy made by cvd__copy_cdesc and clears *copy. */
CV_API void cvd__free_copied_cdesc(cvd_cdesc **copy);
/* 1 when both are null, or of one kind naming the same thing (kind 3:
 * equal address records; kind 4: equal names, case counts; kind 5: equal
 * lists); else 0. */
CV_API int cvd__equiv_cdesc(const cvd_cdesc *a, const cvd_cdesc *b);
/* *is_local = 1 when d names this host: kind 2; kind 1 on the
 * administrative server; kind 3 for an "any" or loopback address; kinds 4
 * and 5 when a text equals the registered host name or an entry of the
 * registered address list. Always 0 while cvd__force_nonlocal_ref is set.
 * Errors: CVD_ERR_BAD_SWITCH (unknown kind), CVU_ERR_NOT_REGISTERED (kinds 4
 * and 5 with nothing registered). */
CV_API int cvd__is_local_ref(const cvd_cdesc *d, unsigned char *is_local, int *err);
/* *is_admin = 1 when d names the administrative server (kinds 4 and 5
 * against its registered addresses or name). Errors: CVD_ERR_BAD_SWITCH
 * (kind 3 and unknown kinds), CVU_ERR_NOT_REGISTERED. */
CV_API int cvd__is_admin_ref(const cvd_cdesc *d, unsigned char *is_admin, int *err);
/* Sets and reads the thread's force-nonlocal flag. */
CV_API void cvd__force_nonlocal_ref(int flag);
CV_API int cvd__forcing_nonlocal_ref(void);

/* Connects to component (1 to 89) with qualifier (or null) on the host of
 * d: walks the host's addresses, finds the port through the port records
 * and the host's service daemon (INQ_PORT with start, then start and
 * verify), and runs the handshake with flags (CVD_CONNECT_*). reply_size is
 * the connection's reply buffer. Errors: CVD_ERR_BAD_COMPONENT,
 * CVD_ERR_QUALIFIER_TOO_LONG, CVD_ERR_NULL_ARGUMENT, CVD_ERR_BAD_SWITCH,
 * CVU_ERR_NO_ADMIN_ID, CVU_ERR_NO_ADMIN_CONTACT, CVD_ERR_NO_SERVICE_DAEMON
 * (component 10 not reached), CVD_ERR_NO_SUCH_PROCESS (another component not
 * reached after every inquiry), CVD_ERR_NO_ADDRESS_TRIED (no entry of a list
 * could be tried), connect, handshake and inquiry errors. */
CV_API int cvd__connect_component_qual(const cvd_cdesc *d, int component, const char *qualifier,
                                       int flags, int reply_size, cvd_connection **c,
                                       ns_header **reply_header, unsigned char **reply_body,
                                       int *err);
/* Allocates a buffered handle and connects it with a reply buffer of
 * CVD_BUFFER_SIZE bytes; on failure *handle is null. Errors:
 * CVD_ERR_NO_MEMORY and those of cvd__connect_component_qual. */
CV_API int cvd__connect_buffered(const cvd_cdesc *d, int component, const char *qualifier,
                                 int flags, cvd_bhandle **handle, int *err);
/* Disconnects the handle's connection (when it has one) and frees the
 * handle in every case. Errors: those of cvd__disconnect. */
CV_API int cvd__disconnect_buffered(cvd_bhandle *handle, int *err);
/* The operating-system code the host's service daemon gave in its IDENT
 * reply. Errors: those of the connect. */
CV_API int cvd__ask_os(const cvd_cdesc *d, int *os, int *err);
/* Arms callback for connects to component 10 through cvd__admin_cdesc: it
 * is told the outcome of each direct connect step (flags:
 * CVD_AQSD_SUCCESS, CVD_AQSD_FAILURE). */
CV_API void cvd__set_aqsd_cb(int flags, cvd_aqsd_func callback);
/* The daemon port range: the ports of CVD_PORT_LOW_SERVICE and
 * CVD_PORT_HIGH_SERVICE, 0 for a name that is not defined. unused is
 * ignored. */
CV_API void cvd__daemon_port_range(int unused, uint16_t *low, uint16_t *high);

/* Records port for (component, qualifier, host of d). Port 0 expires the
 * matching record: with CVD_PORT_KEEP whatever its kind, with
 * CVD_PORT_TEMPORARY only a temporary one (a port a connect saved), so a
 * port recorded until the program ends stays. Otherwise, with
 * CVD_PORT_KEEP the record stays until the program ends, with
 * CVD_PORT_TEMPORARY a new record lasts CVD_PORT_RECORD_LIFE seconds and an
 * existing one keeps its expiry. Errors:
 * CVD_ERR_BAD_COMPONENT, CVD_ERR_QUALIFIER_TOO_LONG, CVD_ERR_NO_MEMORY,
 * those of cvd__is_local_ref. */
CV_API int cvd__register_port(const cvd_cdesc *d, int component, const char *qualifier, int port,
                              int temporary, int *err);
/* The recorded port, 0 when there is no record (CVD_SERVICE_DAEMON_PORT for
 * component 10). Errors: as cvd__register_port. */
CV_API int cvd__inq_port(const cvd_cdesc *d, int component, const char *qualifier, int *port,
                         int *err);
/* Asks the host's service daemon for the component's port with INQ_PORT
 * (flags CVD_INQ_*) and records it. Errors: those of the connect, the
 * STATUS code of the service daemon, CVD_ERR_WRONG_MESSAGE. */
CV_API int cvd__inq_remote_port(const cvd_cdesc *d, int component, const char *qualifier, int flags,
                                int *port, int *err);
/* Prints the port records, one line per call of print(arg, text). */
CV_API void cvd__dump_port_recs(cvd_print_func print, void *arg);

/* ---- Connection-manager requests ---- */

/* Whether the process lives on the host (INQ_PID to its service daemon);
 * with pid null only connects. Errors: CVD_ERR_NO_SUCH_PROCESS,
 * CVD_ERR_UNKNOWN_MESSAGE (an old service daemon), connect errors. */
CV_API int cvd__ping_pid(const cvd_cdesc *d, const int *pid, int *err);
/* The host's time: the local clock for this host, else TIME to its service
 * daemon. */
CV_API int cvd__inq_time(const cvd_cdesc *d, uint32_t *time, int *err);
/* GET_DSTATE to the component: CVD_DSTATE_* or 0. */
CV_API int cvd__get_daemon_state(const cvd_cdesc *d, int component, const char *qualifier,
                                 int *state, int *err);
/* CTL_DBMODE to the component with its three bytes (CVD_DBMODE_* first). */
CV_API int cvd__ctl_dbmode(const cvd_cdesc *d, int component, const char *qualifier, int level,
                           int dump, int reinit, int *err);
/* SET_FLAGS (CVD_SF_*) to the component; CVD_SF_ACCEPT_ANON is not sent but
 * lets the connection accept anonymous SSL. */
CV_API int cvd__set_server_flags(const cvd_cdesc *d, int component, const char *qualifier,
                                 uint32_t flags, int *err);
/* NOTIFY_PROC to the component: a process of this host ended. */
CV_API int cvd__notify_proc(const cvd_cdesc *d, int component, int pid, int exit_status, int second,
                            int *err);
/* POLICY_CHANGE_NOTIFY on the caller's connection. */
CV_API int cvd__policy_change_notify(cvd_bhandle *handle, int policy_id, int *err);
/* UPDATE_CHANGED_CLASS to the administrative server's service daemon;
 * nothing is sent inside that daemon itself. Errors: connect errors, the
 * disconnect's error first, those of pr__component. */
CV_API int cvd__update_changed_class(int class_id, int *err);
/* Reads the text list of total bytes that the server holds for this
 * connection, in pieces of at most reply_size - 4 bytes, into *list (null
 * for a total of 0 or less, with nothing sent). first and second are the
 * list's words from the server's previous reply. reply_header is unused.
 * A transport or reply failure disconnects c. Errors: transport errors,
 * STATUS codes, CVD_ERR_WRONG_MESSAGE, CVD_ERR_NO_MEMORY, text list errors. */
CV_API int cvd__read_tlist(cvd_connection *c, int first, int second, int total,
                           const ns_header *reply_header, const unsigned char *reply_body,
                           int reply_size, ns_header *request_header, unsigned char *request_body,
                           tx_text_list **list, int *err);
/* TLIST_LEN: the length of the list the server holds (0 on failure). */
CV_API int cvd__get_tlist_len(cvd_connection *c, const ns_header *reply_header,
                              const unsigned char *reply_body, ns_header *request_header,
                              unsigned char *request_body, int *length, int *err);
/* DYNREL: an identifier from the server. */
CV_API int cvd__alloc_dynrel(cvd_connection *c, int *identifier, int *err);
/* Puts c in dynamic-update mode (selector nonzero) with callback and sends
 * DYN; the caller then sends its request with cvd__write and waits. */
CV_API int cvd__setup_dyn_update(cvd_connection *c, int selector, int value, cvd_dyn_func callback,
                                 void *arg, int *err);
/* Acknowledges the update just delivered (DYN_ACK) and re-arms the read;
 * succeeds at once when none is pending. */
CV_API int cvd__ack_dyn_upd(cvd_connection *c, int *err);
/* Connects to the scheduler (component 15) in dynamic-update mode with
 * value 0; the connection reaches the caller only through callback. */
CV_API int cvd__dyn_notify(const cvd_cdesc *d, int selector, cvd_dyn_func callback, void *arg,
                           int *err);

/* ---- The service daemon's local twins ---- */

/* Registers (port > 0) or removes (port 0) a running daemon in the
 * thread's port registry. Errors: CVD_ERR_BAD_COMPONENT,
 * CVD_ERR_QUALIFIER_TOO_LONG. */
CV_API int cvd__local_register_daemon(int component, const char *qualifier, int port, int pid,
                                      int *err);
/* Answers an inquiry from the registry: with CVD_INQ_START or
 * CVD_INQ_VERIFY only components 15 and 22 (administrative server only,
 * else CVD_ERR_NOT_ADMIN_SERVER), 20, 23, 51 and 88 are served
 * (CVD_ERR_BAD_COMPONENT otherwise); verify drops a registered port that no
 * longer accepts connections. *port 0 when none; *started is 1 when a
 * daemon was started for it (never by this library). */
CV_API int cvd__local_inq_port(const cvd_local_daemon *daemon, int component, const char *qualifier,
                               int flags, int *port, int *started, int *err);
/* Whether process pid lives on this host. Errors: CVD_ERR_NO_SUCH_PROCESS. */
CV_API int cvd__local_ping_pid(int pid, int *err);
/* The flag a service daemon acts on (order STARTUP, EXIT_NOW, ZAN_START,
 * ZAN_STOP, EXIT_IDLE, REREAD), 0 when none; an untrusted peer may send
 * only CVD_SF_REREAD (CVD_ERR_WRONG_MESSAGE); exit-when-idle is refused
 * while daemon->other_clients is above 0 (CVD_ERR_TOO_MANY_ATTEMPTS). */
CV_API int cvd__local_set_server_flags(const cvd_local_daemon *daemon, int trusted, uint32_t flags,
                                       int *action, int *err);
/* GET_DSTATE's answer for the daemon's log level. */
CV_API int cvd__local_get_daemon_state(const cvd_local_daemon *daemon);
/* Serves the CVD request just read on c from daemon (INQ_PORT, INQ_PID,
 * TIME, SET_FLAGS, READ_TLIST, TLIST_LEN, GET_DSTATE, CTL_DBMODE,
 * NOTIFY_PROC, POLICY_CHANGE_NOTIFY, UPDATE_CHANGED_CLASS; INV through
 * cvd__local_inv_component, only for a peer the daemon's trusted check
 * passes: CVD_ERR_UNTRUSTED_HOST otherwise, and always without one) and
 * sends the reply. Returns 0 with the error
 * of the reply's send; a request's own failure travels as its STATUS. */
CV_API int cvd__local_dispatch(cvd_connection *c, cvd_local_daemon *daemon, int *err);

/* ---- Remote component invocation ---- */

/* Runs component on the host of d with the command text (its arguments)
 * and relays its standard output and error to this process's (or, with
 * CVD_INV_TEXT, to the terminal output) and this process's standard input
 * to it (flags CVD_INV_*). *conn gets the first call-back socket with
 * CVD_INV_NO_WAIT; *pid the process id the service daemon reported (0 when
 * none). Errors: those of the connect, socket errors of the listen
 * (NS_SOCK_ADDRESS_IN_USE when the daemon port range is busy),
 * CVD_ERR_BAD_PORT_RANGE, the INV reply's STATUS code,
 * CVD_ERR_WRONG_MESSAGE, CVD_ERR_TOO_MANY_ATTEMPTS, CVD_ERR_PROCESS_DIED. */
CV_API int cvd__inv_component(const cvd_cdesc *d, int component, const char *command, int flags,
                              int *conn, int *pid, int *err);
/* Inside the service daemon: connects count (0 to 2) sockets to callback,
 * splits command into an argument vector and starts the component's
 * program (from the component table) by execv, with the first socket as
 * standard input and output and the second as standard error, as the user
 * of credentials when given (root only; the password is cleared). debug is
 * the caller's debug byte: it never shows the password. Errors:
 * CVCF_ERR_NO_COMPONENT, 0x10000000 plus the system error, connect errors,
 * CVU_ERR_EMPTY_COMMAND, CVU_ERR_PROGRAM_NOT_FOUND (no such user). */
CV_API int cvd__local_inv_component(int component, const char *command, const ndaddr *callback,
                                    cvd_credentials *credentials, int count, int debug, int *pid,
                                    int *err);
/* In a started program: sleeps CVFORKSLEEP seconds, closes every other
 * descriptor it inherited (those without close-on-exec; what the program
 * opened itself stays) and makes fd its standard output and error.
 * Returns 1. */
CV_API int cvd__finish_invoke(int fd);

CV_END_DECLS

#endif
