/* Local IPC (ipc__): framed messages between processes of one host over
 * named endpoints, in the event-driven style of the network streams
 * (network_streams.h).
 *
 * An endpoint NAME is a Unix stream socket <temp dir>/ipc/NAME, where the
 * temp dir is $TMPDIR, else /tmp. The ipc directory is mode 0770 and belongs
 * to the service group (the operator group, KDOPERATORGROUP or "backup",
 * when this process may use it; else the process's own group); the socket
 * file is 0660 in the same group. A client whose credentials show neither
 * this process's user, root, nor a member of the service group is closed at
 * once when it connects and never reaches an instance.
 *
 * A server makes instances of one endpoint name (ipc__listen); each waits
 * for one client (ipc__add_connection_event, ipc__open_up_pipe) and becomes
 * the connection once a client is handed to it (ipc__accept). A client opens
 * the endpoint by name (ipc__connect). Both sides then exchange messages of
 * the 16-byte header (ns_header) and a body of at most IPC_MAX_BODY bytes;
 * nothing is converted: both ends run on one host, so the header and body go
 * in host order.
 *
 * Every connection has three event objects (event_manager.h, kind EV_EVENT):
 * the connect event (set when a client is handed to a waiting instance), the
 * read event (set while data or the end of the stream waits to be read after
 * ipc__refresh_rcxt) and the write event (set when a waiting write may go
 * on). Callers register them through the ipc__add_*_event calls.
 *
 * Completion callbacks of read and write contexts are called as (EV_EVENT,
 * event object, callback data, err) with the context's state set (the
 * NS_STATE_* numbers); *err is 0, a code of this module, or the bare number
 * NS_SOCK_RESET when the peer went away. Errors are those of module 53
 * ("ZID.ipc"); system failures are 0x10000000 plus the system error. */
#ifndef KD_PLATFORM_LOCAL_IPC_H
#define KD_PLATFORM_LOCAL_IPC_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/streams/network_streams.h"

/* Version returned by ipc__init. */
#define IPC_VERSION 10100

/* The module's error codes (module 53, "ZID.ipc"). */
#define IPC_ERRORS(X)                                                                              \
    X(IPC_ERR_NO_MEMORY, 0x20003501, "out of memory")                                              \
    X(IPC_ERR_TIMEOUT, 0x20003502, "timeout on ping/connect")                                      \
    X(IPC_ERR_NOT_CONNECTED, 0x20003503, "no active ipc connection")                               \
    X(IPC_ERR_READ, 0x20003504, "error detected on read")                                          \
    X(IPC_ERR_READ_EOF, 0x20003505, "EOF detected on read")                                        \
    X(IPC_ERR_WRITE, 0x20003506, "error detected on write")                                        \
    X(IPC_ERR_WRITE_EOF, 0x20003507, "EOF detected on write")                                      \
    X(IPC_ERR_SECURITY, 0x20003508, "Error during ACL/SID creation ")                              \
    X(IPC_ERR_WRITE_STATE, 0x20003509, "bad state during write ")                                  \
    X(IPC_ERR_READ_STATE, 0x2000350a, "bad state during read")                                     \
    X(IPC_ERR_OVERFLOW, 0x2000350b, "would cause an overflow")
enum { IPC_ERRORS(ER_CODE_CONSTANT) };

/* The largest message body ipc__write sends, and the size of the system
 * buffers of an endpoint. */
#define IPC_MAX_BODY 2048
/* The longest endpoint name. */
#define IPC_MAX_NAME 64
/* Pause between two attempts of ipc__connect to open a missing endpoint. */
#define IPC_RETRY_MS 500
/* Room for the user name of ipc__ident_connection, NUL included. */
#define IPC_USER_NAME_SIZE 32

/* The private record of one connection or endpoint instance. */
typedef struct ipc_connection ipc_connection;

/* The box handed to callers (tag "ipc/buffered connection handle"). */
typedef struct ipc_handle {
    ipc_connection *record;
} ipc_handle;

/* Completion callback: (EV_EVENT, event object, callback data, err). */
typedef void (*ipc_callback)(int kind, int value, void *data, int *err);

/* Reading messages from a connection (the caller owns it and its buffers). */
typedef struct ipc_rcxt {
    ipc_callback callback;
    int state;
    int first_sec; /* when the first bytes of the current message arrived */
    int first_msec;
    int received; /* bytes of the current message so far */
    ns_header *header;
    unsigned char *body;
    int body_size;
    void *data; /* the callback's data */
    ipc_connection *connection;
} ipc_rcxt;

/* Writing one message to a connection (the caller owns it and the message). */
typedef struct ipc_wcxt {
    ipc_callback callback;
    int state;
    int wait_sec; /* when the write first had to wait */
    int wait_msec;
    int total; /* total length of the message */
    int sent;  /* bytes sent so far */
    const ns_header *header;
    const unsigned char *body;
    int body_len;
    void *data; /* the callback's data */
    unsigned char header_copy[NS_HEADER_SIZE];
    ipc_connection *connection;
} ipc_wcxt;

/* Who is at the other end of a server connection. */
typedef struct ipc_identity {
    int valid;
    char user[IPC_USER_NAME_SIZE];
} ipc_identity;

FSP_BEGIN_DECLS

/* Counted init and term. The first init initialises the memory, error,
 * event, time and program modules, registers the error table and settles the
 * service group. Returns IPC_VERSION. The last term closes the endpoints the
 * thread still listens on. */
FSP_API int ipc__init(void);
FSP_API void ipc__term(void);

/* Makes one instance of endpoint name (at most max_instances instances of
 * one name in this process; the first creates the ipc directory and the
 * socket, replacing a socket file nobody listens on) and a handle for it.
 * unused1 and unused2 are ignored. Errors: IPC_ERR_NO_MEMORY; 0x10000000
 * plus the system error (EBUSY beyond max_instances, EADDRINUSE when another
 * process listens on the name, EPERM when the ipc directory belongs to
 * another user, EINVAL for an empty name, one with a slash, "." or "..",
 * ENAMETOOLONG beyond IPC_MAX_NAME). */
FSP_API int ipc__listen(int max_instances, const char *name, void *unused1, void *unused2,
                        ipc_handle **handle, int *err);
/* Creates the instance's connect event (manual reset, not set), registers
 * it (EV_EVENT) with the caller's handle, callback and description, and
 * starts waiting for a client (ipc__open_up_pipe). Errors: those of the
 * event manager and of ipc__open_up_pipe. */
FSP_API int ipc__add_connection_event(ipc_connection *record, void *handle, ev_callback callback,
                                      const char *description, int *err);
/* Removes that registration and closes the connect event. */
FSP_API int ipc__remove_connection_event(ipc_connection *record, void *handle, int *err);
/* Starts waiting for a client: a client already waiting is taken at once
 * and the connect event set. Errors: IPC_ERR_NOT_CONNECTED for a record
 * that is no server instance; 0x10000000 plus the system error. */
FSP_API int ipc__open_up_pipe(ipc_connection *record, int *err);
/* The instance becomes the connection (*connection = record): its connect
 * event is reset and its read and write events made. Errors:
 * IPC_ERR_NOT_CONNECTED when no client was handed to it; those of
 * ipc__create_ntos_event. */
FSP_API int ipc__accept(ipc_connection *record, ipc_connection **connection, int *err);
/* Makes the read and write events of a client connection. */
FSP_API int ipc__client_accept(ipc_connection *record, int *err);
/* Opens endpoint name as a client. While the endpoint is missing (or nobody
 * listens on it) the attempt is repeated every IPC_RETRY_MS milliseconds in
 * the event loop, until timeout_ms ends (IPC_ERR_TIMEOUT; 0: no limit).
 * Errors: IPC_ERR_TIMEOUT, 0x20001d06 when the process was asked to stop,
 * IPC_ERR_NO_MEMORY, 0x10000000 plus the system error for an endpoint that
 * cannot be reached for any other reason (EACCES, ENOTDIR), errors of the
 * event manager. */
FSP_API int ipc__connect(const char *name, int timeout_ms, ipc_handle **handle, int *err);
/* Creates a manual-reset event object, not set. Errors: 0x10000000 plus the
 * system error. */
FSP_API int ipc__create_ntos_event(int *event, int *err);

/* Register or remove the connection's read or write event (EV_EVENT) with
 * the caller's handle, callback and description. */
FSP_API int ipc__add_read_event(ipc_connection *record, void *handle, ev_callback callback,
                                const char *description, int *err);
FSP_API int ipc__remove_read_event(ipc_connection *record, void *handle, int *err);
FSP_API int ipc__add_write_event(ipc_connection *record, void *handle, ev_callback callback,
                                 const char *description, int *err);
FSP_API int ipc__remove_write_event(ipc_connection *record, void *handle, int *err);

/* Sets up a read context and arms it (ipc__refresh_rcxt). */
FSP_API void ipc__init_rcxt(ipc_connection *record, ipc_rcxt *r, ns_header *header, void *body,
                            int body_size, ipc_callback callback, void *data);
/* Ready for the next message: state NS_STATE_READY, nothing received; the
 * read event is set once data (or the end of the stream) waits. */
FSP_API void ipc__refresh_rcxt(ipc_rcxt *r);
/* The event callback of the read event, registered with the read context
 * as its handle: reads exactly the header, then exactly the body the header
 * announces, and calls the completion callback with NS_STATE_COMPLETE, or
 * NS_STATE_CLOSED (err 0 at the end of the stream, NS_SOCK_RESET for a lost
 * connection; a header announcing fewer than 16 bytes ends the stream), or
 * NS_STATE_ERROR with IPC_ERR_OVERFLOW for a length beyond the body buffer.
 * The completion callback may free the connection. */
FSP_API void ipc__read_func(int kind, int value, void *handle, int *err);

/* Sets up a write context of header and body: state NS_STATE_READY. */
FSP_API void ipc__init_wcxt(ipc_connection *record, ipc_wcxt *w, const ns_header *header,
                            const void *body, ipc_callback callback, void *data);
/* Sends the message whose total length is in the header. Returns the
 * state: NS_STATE_COMPLETE (the callback has run with 0),
 * NS_STATE_WRITE_WAITING (the write event is registered with
 * ipc__continue_write_func: wait in ev__wait until it changes), or
 * NS_STATE_CLOSED / NS_STATE_ERROR (the callback has run with the error:
 * NS_SOCK_RESET, IPC_ERR_OVERFLOW for a body beyond IPC_MAX_BODY, which is
 * not sent, IPC_ERR_WRITE for a length below 16, errors of the event
 * manager). */
FSP_API int ipc__write(ipc_wcxt *w);
/* The write event's callback that continues a waiting write. */
FSP_API void ipc__continue_write_func(int kind, int value, void *handle, int *err);

/* The user name of the client of a server connection, from the credentials
 * of its socket. Errors: IPC_ERR_NOT_CONNECTED (no open connection),
 * 0x10000000 plus the system error, errors of ug__get_name_from_id (a user
 * without a name, one longer than IPC_USER_NAME_SIZE - 1). */
FSP_API int ipc__ident_connection(ipc_connection *record, ipc_identity *identity, int *err);
/* Drops the server instance's client and, when the instance still has its
 * connect event, waits for the next one. Errors: IPC_ERR_NOT_CONNECTED for a
 * client-side record, those of ipc__open_up_pipe. */
FSP_API int ipc__close(ipc_connection *record, int *err);
/* Closes the connection's events and socket and frees the record; the last
 * instance of an endpoint also closes its listening socket and removes its
 * file. The caller removes its registrations first. */
FSP_API int ipc__disconnect(ipc_connection *record, int *err);
/* The same, and frees the box. */
FSP_API int ipc__disconnect_buffered(ipc_handle *handle, int *err);
/* Frees only the box. */
FSP_API int ipc__free_buffered_handle(ipc_handle *handle, int *err);
/* Nothing to do: an endpoint's file goes with its last instance, and a file
 * left by a process that died is replaced at the next ipc__listen. */
FSP_API void ipc__delete_socket_files(void);

FSP_END_DECLS

#endif
