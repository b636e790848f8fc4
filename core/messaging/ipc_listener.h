/* IPC listener manager (qip__): a set of instances of one local IPC
 * endpoint (platform/ipc/local_ipc.h), registered with the thread's event
 * loop, through which a daemon accepts local clients.
 *
 * Each instance is an entry of the listen handle; the entry's address is
 * the handle under which its connect event is registered, so the accept
 * callback receives the entry. Error codes are those of module 146 ("qip"),
 * which also holds codes the daemons raise for control and login requests;
 * errors of the pipe module pass through. State is per thread. */
#ifndef KD_CORE_IPC_LISTENER_H
#define KD_CORE_IPC_LISTENER_H

#include "core/common/export.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/ipc/local_ipc.h"

/* Version returned by qip__init. */
#define QIP_VERSION 10000

/* The module's error codes (module 146, "qip"). */
#define QIP_ERRORS(X)                                                                              \
    X(QIP_ERR_BAD_CONTROL, 0x20009201, "bad control function code")                                \
    X(QIP_ERR_SHUTDOWN_IN_PROGRESS, 0x20009202, "shutdown already in progress")                    \
    X(QIP_ERR_BAD_LOGIN, 0x20009203, "invalid login attempt")                                      \
    X(QIP_ERR_NO_LOGIN_TOKEN, 0x20009204, "login token not found")                                 \
    X(QIP_ERR_BAD_LOGIN_TOKEN, 0x20009205, "invalid login token")                                  \
    X(QIP_ERR_LOGIN_TOKEN_EXPIRED, 0x20009206, "login token has expired")                          \
    X(QIP_ERR_NO_PREAUTH, 0x20009207, "no preauth config found for OS user")                       \
    X(QIP_ERR_PREAUTH_RIGHT, 0x20009208, "preauth config lacks right for login")                   \
    X(QIP_ERR_NO_RESTORE_RIGHT, 0x20009209, "user lacks rights to restore the backup")             \
    X(QIP_ERR_NO_HANDLE, 0x2000920b, "no listen handle supplied (internal erro)")                  \
    X(QIP_ERR_NO_PORT, 0x2000920c, "no port is available on which to listen")                      \
    X(QIP_ERR_ADDRESS_LIST, 0x2000920d, "contradictory address list (internal error)")             \
    X(QIP_ERR_BAD_INDEX, 0x2000920e, "out-of-range listen index supplied")                         \
    X(QIP_ERR_BAD_OPERATION, 0x2000920f, "bad listen operation flag")                              \
    X(QIP_ERR_SHUTDOWN_FAILED, 0x20009280, "some hosts failed to shut down")
enum { QIP_ERRORS(ER_CODE_CONSTANT) };

/* qip__listen operations (the low four bits of the operation word). */
#define QIP_LISTEN_OPEN 1
#define QIP_LISTEN_CLOSE 2
#define QIP_LISTEN_OPERATION_MASK 0xF

/* Instances of one endpoint a listen handle opens. */
#define QIP_INSTANCES 12
/* Rounds of creating the instances before an open gives up. */
#define QIP_OPEN_ROUNDS 3

/* Event states of an entry. */
#define QIP_EVENT_NONE 0    /* no connect event registered */
#define QIP_EVENT_EARLIER 1 /* registered by an earlier qip__add_listen_ev */
#define QIP_EVENT_CURRENT 2 /* registered by the current one */

/* One instance of the endpoint. */
typedef struct qip_entry {
    int event_state;
    ipc_handle *endpoint;
} qip_entry;

/* The instances of one endpoint (tag "Qip/listen handle"). */
typedef struct qip_listen_handle {
    int capacity;
    int count;
    qip_entry *entries;
} qip_listen_handle;

CV_BEGIN_DECLS

/* Counted init and term. The first init initialises the memory, error,
 * event, user and group, time and pipe modules and registers the error
 * table. Returns QIP_VERSION. */
CV_API int qip__init(void);
CV_API void qip__term(void);

/* QIP_LISTEN_OPEN: makes QIP_INSTANCES instances of endpoint name in
 * *handle (an open handle is left as it is); when one after the first
 * cannot be made, all are closed and the making starts over, at most
 * QIP_OPEN_ROUNDS times. QIP_LISTEN_CLOSE: removes the entries' connect
 * events, closes and frees every instance from the last to the first, frees
 * the handle and clears *handle (no handle: nothing to do). arg1 and arg2
 * go to ipc__listen, which ignores them. Errors: QIP_ERR_NO_HANDLE (handle
 * null), QIP_ERR_BAD_OPERATION, IPC_ERR_NO_MEMORY, errors of the pipe
 * module (the first met). */
CV_API int qip__listen(int operation, qip_listen_handle **handle, const char *name, void *arg1,
                       void *arg2, int *err);
/* Registers the connect event of every entry not registered yet with the
 * callback, called as (EV_EVENT, event, entry, err) when a client reaches
 * that instance. Entries registered before are marked QIP_EVENT_EARLIER,
 * new ones QIP_EVENT_CURRENT; when one fails, this call's registrations
 * are removed again. No handle: nothing to do. */
CV_API int qip__add_listen_ev(qip_listen_handle *handle, ev_callback callback,
                              const char *description, int *err);
/* The entry's instance becomes the connection (ipc__accept). */
CV_API int qip__accept(qip_entry *entry, ipc_connection **connection, int *err);
/* Register or remove the read or write event of the entry's connection. */
CV_API int qip__add_read_ev(qip_entry *entry, void *handle, ev_callback callback,
                            const char *description, int *err);
CV_API int qip__remove_read_ev(qip_entry *entry, void *handle, int *err);
CV_API int qip__add_write_ev(qip_entry *entry, void *handle, ev_callback callback,
                             const char *description, int *err);
CV_API int qip__remove_write_ev(qip_entry *entry, void *handle, int *err);
/* The entry's endpoint handle, and the connection record inside it. */
CV_API ipc_handle *qip__get_buffered_ipc_handle(qip_entry *entry);
CV_API ipc_connection *qip__get_unbuffered_ipc_handle(qip_entry *entry);

CV_END_DECLS

#endif
