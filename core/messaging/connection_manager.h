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

/* Version returned by cvd__init. */
#define CVD_VERSION 10000

/* The module's error codes (module 136, "cvd"). */
#define CVD_ERRORS(X)                                                                              \
    X(CVD_ERR_NO_MEMORY, 0x20008801, "out of memory")                                              \
    X(CVD_ERR_BAD_COMPONENT, 0x20008802, "unsupported component id")                               \
    X(CVD_ERR_PROTOCOL_MISMATCH, 0x20008803, "protocol mismatch")                                  \
    X(CVD_ERR_BAD_RESPONSE, 0x20008804, "bad response from server")                                \
    X(CVD_ERR_REMOTE_FAILED, 0x20008805, "remote operation failed (w/status)")                     \
    X(CVD_ERR_INVALID_HANDLE, 0x20008806, "invalid handle supplied")                               \
    X(CVD_ERR_UNKNOWN_MESSAGE, 0x20008807, "unknown message type")                                 \
    X(CVD_ERR_WRONG_MESSAGE, 0x20008808, "wrong message type received")                            \
    X(CVD_ERR_NOT_SITE_HOST, 0x20008809, "not the site host")                                      \
    X(CVD_ERR_NOT_ADMIN_SERVER, 0x2000880a, "not an admin server")                                 \
    X(CVD_ERR_TOO_MANY_ATTEMPTS, 0x2000880b, "too many connection attempts")                       \
    X(CVD_ERR_ALREADY_RUNNING, 0x2000880c, "daemon is already running")                            \
    X(CVD_ERR_QUALIFIER_TOO_LONG, 0x2000880e, "qualifier too long")                                \
    X(CVD_ERR_UNKNOWN_VERSION, 0x2000880f, "unknown message version")                              \
    X(CVD_ERR_NO_SUCH_PROCESS, 0x20008810, "no such process")                                      \
    X(CVD_ERR_PROCESS_DIED, 0x20008811, "remote process died or was killed")                       \
    X(CVD_ERR_REL_ID_ASSIGNED, 0x20008812, "dynamic rel id already assigned")                      \
    X(CVD_ERR_NOT_OPERATOR, 0x20008813, "must be root or an operator to perform this operation")   \
    X(CVD_ERR_NO_SERVICE_DAEMON, 0x20008814, "kdserviced not running")                             \
    X(CVD_ERR_NO_REMOTE_USER, 0x20008815, "user not defined on remote system")                     \
    X(CVD_ERR_USER_DEFINED, 0x20008816, "user already defined")                                    \
    X(CVD_ERR_USER_MAP_LENGTH, 0x20008817, "bad user map length")                                  \
    X(CVD_ERR_USER_MAP_VERSION, 0x20008818, "bad user map version")                                \
    X(CVD_ERR_BAD_SWITCH, 0x20008819, "bad switch value (internal error)")                         \
    X(CVD_ERR_NULL_ARGUMENT, 0x2000881a, "null argument passed where not permitted")               \
    X(CVD_ERR_NO_DOMAIN, 0x2000881b, "user has no associated Windows domain")                      \
    X(CVD_ERR_NOT_IN_DOMAIN, 0x2000881c, "user has no definition for this Windows domain")         \
    X(CVD_ERR_UNTRUSTED_HOST, 0x2000881d, "illegal request from non-trusted host")                 \
    X(CVD_ERR_MALFORMED, 0x2000881e, "malformed message")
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

/* What a server says of itself in its IDENT reply. */
typedef struct cvd_server_ident {
    const char *description; /* at most 199 characters */
    int max_body;            /* largest message body it accepts */
    const char *domain;      /* at most 63 characters, or null */
    int flags;               /* CVD_IDENT_* */
} cvd_server_ident;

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

/* Closes a connection and frees its record. Errors: CVD_ERR_INVALID_HANDLE
 * (not on the thread's list), errors of removing its event or closing its
 * socket (the record then stays). */
CV_API int cvd__disconnect(cvd_connection *c, int *err);

/* Accepting half. cvd__accept takes one connection from a listening socket
 * into a record with a reply buffer of reply_size bytes, registered for
 * reads. Errors: CVD_ERR_NO_MEMORY, stream errors. */
CV_API int cvd__accept(int listen_sock, int reply_size, cvd_connection **c, int *err);
/* Runs the accepting side of the handshake: reads IDENT (answering a
 * malformed one with a STATUS of CVD_ERR_MALFORMED, any other message with
 * CVD_ERR_UNKNOWN_MESSAGE), answers with mine, runs the SSL handshake when
 * either side's flags ask for SSL (anonymous when either asks for anonymous
 * SSL), then reads SET_USER (checked the same way) and answers it. The user
 * name is recorded as the peer's claim; it grants nothing. Fails with the
 * error it answered, or with a stream or SSL error. */
CV_API int cvd__serve_handshake(cvd_connection *c, const cvd_server_ident *mine, int *err);
/* Sends a STATUS reply of code (a system error 0x10000000 + n travels in
 * portable form) with the context text (or null) and the code's text. */
CV_API int cvd__send_status(cvd_connection *c, int code, const char *context, int *err);
/* The identity flags the peer sent in IDENT, and the user name it claimed. */
CV_API int cvd__peer_ident_flags(const cvd_connection *c);
CV_API const char *cvd__peer_user_claim(const cvd_connection *c);

CV_END_DECLS

#endif
