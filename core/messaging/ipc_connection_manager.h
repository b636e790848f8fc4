/* IPC connection manager (qld__): the client side of a local IPC endpoint
 * (platform/ipc/local_ipc.h) that speaks the daemon messages of
 * connection_manager.h: a buffered connection opened with the IDENT
 * exchange, and a blocking send and receive that keeps the thread's event
 * loop running while it waits.
 *
 * Both ends run on one host, so headers and bodies travel in host order
 * (integers of bodies included), and no body is longer than QLD_BODY_SIZE.
 * Error codes are those of module 145 ("qld"); errors of the pipe module
 * pass through. A lost connection shows as the bare number NS_SOCK_RESET,
 * and every later call on it fails the same way until it is closed. State
 * is per thread. */
#ifndef KD_CORE_IPC_CONNECTION_MANAGER_H
#define KD_CORE_IPC_CONNECTION_MANAGER_H

#include "core/common/export.h"
#include "platform/errors/errors.h"
#include "platform/ipc/local_ipc.h"

/* Version returned by qld__init. */
#define QLD_VERSION 10000

/* The module's error codes (module 145, "qld"). */
#define QLD_ERRORS(X)                                                                              \
    X(QLD_ERR_NO_MEMORY, 0x20009101, "out of memory")                                              \
    X(QLD_ERR_PROTOCOL_MISMATCH, 0x20009102, "protocol mismatch")                                  \
    X(QLD_ERR_BAD_RESPONSE, 0x20009103, "bad response from server")                                \
    X(QLD_ERR_REMOTE_FAILED, 0x20009104, "remote operation failed (w/status)")                     \
    X(QLD_ERR_INVALID_HANDLE, 0x20009105, "invalid handle supplied")                               \
    X(QLD_ERR_UNKNOWN_MESSAGE, 0x20009106, "unknown message type")                                 \
    X(QLD_ERR_WRONG_MESSAGE, 0x20009107, "wrong message type received")                            \
    X(QLD_ERR_TOO_MANY_ATTEMPTS, 0x20009108, "too many connection attempts")                       \
    X(QLD_ERR_UNKNOWN_VERSION, 0x20009109, "unknown message version")                              \
    X(QLD_ERR_IPC_FAILURE, 0x2000910a, "failure in the ipc subsystem")
enum { QLD_ERRORS(ER_CODE_CONSTANT) };

/* The largest body of a request or reply. */
#define QLD_BODY_SIZE IPC_MAX_BODY
/* How long qld__connect_buffered waits for the endpoint. */
#define QLD_CONNECT_TIMEOUT_MS 30000
/* Room for the server's description, NUL included. */
#define QLD_DESCRIPTION_SIZE 80

/* Call states of a connection. */
#define QLD_STATE_IDLE 0
#define QLD_STATE_WRITING 1
#define QLD_STATE_WRITE_FAILED 2
#define QLD_STATE_READING 3
#define QLD_STATE_READ_FAILED 4

/* An open connection (tag "qld/connect/server_cxt"). */
typedef struct qld_connection qld_connection;

/* The handle given to callers (tag "qld/buffered connection handle"): the
 * connection, where its last reply lands, and a request the caller fills
 * before qld__sar. */
typedef struct qld_handle {
    qld_connection *connection;
    ns_header *reply_header;
    unsigned char *reply_body; /* QLD_BODY_SIZE bytes */
    ns_header request_header;
    unsigned char request_body[QLD_BODY_SIZE];
} qld_handle;

/* Trace routine: (0, text). */
typedef void (*qld_trace_func)(int zero, const char *text);

CV_BEGIN_DECLS

/* Counted init and term. The first init initialises the error, memory,
 * event, time, pipe, uuid and terminal output modules and registers the
 * error table; the last term closes the connections still open. Returns
 * QLD_VERSION. */
CV_API int qld__init(void);
CV_API void qld__term(void);

/* Opens endpoint name (waiting up to QLD_CONNECT_TIMEOUT_MS for it) and
 * runs the IDENT exchange. Errors: QLD_ERR_NO_MEMORY, errors of
 * ipc__connect, QLD_ERR_REMOTE_FAILED (IDENT answered with a STATUS),
 * QLD_ERR_BAD_RESPONSE (with anything else), QLD_ERR_PROTOCOL_MISMATCH (the
 * server refused, or its description does not fit), errors of qld__sar. */
CV_API int qld__connect_buffered(const char *name, qld_handle **handle, int *err);
/* Closes the connection, frees it and the handle and clears *handle.
 * Errors: QLD_ERR_INVALID_HANDLE (not an open connection of this thread). */
CV_API int qld__disconnect_buffered(qld_handle **handle, int *err);
/* Sends one message and waits until it is out. Errors: NS_SOCK_RESET,
 * IPC_ERR_OVERFLOW (a body beyond QLD_BODY_SIZE, not sent),
 * IPC_ERR_WRITE_STATE, errors of the wait. */
CV_API int qld__write(qld_connection *c, const ns_header *header, const void *body, int *err);
/* Waits for one message into the handle's reply header and body. Errors:
 * NS_SOCK_RESET, IPC_ERR_OVERFLOW, errors of the wait. */
CV_API int qld__read(qld_connection *c, int *err);
/* qld__write, then qld__read. */
CV_API int qld__sar(qld_connection *c, const ns_header *header, const void *body, int *err);
/* The completion callbacks of the connection's write and read contexts. */
CV_API void qld__write_done(int kind, int value, void *data, int *err);
CV_API void qld__read_done(int kind, int value, void *data, int *err);
/* 1 with *err set to its code when the last reply is a STATUS reporting an
 * error (a portable system number becomes 0x10000000 plus the local number;
 * an unknown code gets the reply's text as its text); else 0 with *err 0. */
CV_API int qld__error_response(qld_connection *c, int *err);
/* 1 when the last reply is (module, message); else 0 with
 * QLD_ERR_WRONG_MESSAGE. */
CV_API int qld__right_type(qld_connection *c, int module, int message, int *err);
/* The server's software version and largest body from its IDENT reply. */
CV_API int qld__server_version(const qld_connection *c);
CV_API int qld__server_max_body(const qld_connection *c);
/* Stores the thread's debug flags and trace routine. Returns 1. */
CV_API int qld__set_db_flags(int flags, qld_trace_func trace, int *err);
/* Formats a trace line (at most QLD_BODY_SIZE bytes) for the trace routine;
 * nothing without one. Returns 1. */
CV_API int qld__wt(const char *format, ...) __attribute__((format(printf, 1, 2)));

CV_END_DECLS

#endif
