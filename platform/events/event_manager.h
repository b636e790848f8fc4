/* Event manager (ev__): the single-threaded event loop of every daemon.
 *
 * A thread registers events, each identified by (kind, value, handle) and
 * carrying a callback; ev__wait waits until one of them happens and runs the
 * callbacks in the calling thread. Registrations, timers and the child table
 * belong to the calling thread's event context (ev__init / ev__term).
 *
 * Handles are file descriptors: kinds 0 and 1 wait on a descriptor (0, 1, 2
 * are the standard input, output and error), kind 4 on an event object (see
 * ev__create_event_object; any other readable descriptor counts as a
 * manual-reset event object), kind 5 on the process descriptor of a child
 * associated with ev__assoc_pid_handle, kinds 6 and 7 on a socket, kind 8 on
 * a change-notification descriptor (inotify), readable while changes are
 * pending.
 *
 * Error codes are those of module 21 ("zid.ev"), 0x20001501 to 0x2000150e;
 * system failures are 0x10000000 plus the system error number. */
#ifndef KD_PLATFORM_EVENT_MANAGER_H
#define KD_PLATFORM_EVENT_MANAGER_H

#include "platform/common/export.h"

/* Event kinds; the numbers are part of the interface. */
enum ev_kind {
    EV_READ = 0,       /* descriptor readable */
    EV_WRITE = 1,      /* descriptor writable */
    EV_ABS_TIME = 2,   /* value: due time in seconds since 1970 UTC */
    EV_REL_TIME = 3,   /* value: interval in milliseconds */
    EV_EVENT = 4,      /* value: an event object */
    EV_CHILD = 5,      /* value: a child's process id */
    EV_SOCK_READ = 6,  /* value: a socket; read, out-of-band, accept, connect, close */
    EV_SOCK_WRITE = 7, /* value: a socket; write */
    EV_FILE = 8        /* value: a change-notification descriptor */
};

/* Network-event bits handed to socket callbacks. */
#define EV_NET_READ 0x01
#define EV_NET_WRITE 0x02
#define EV_NET_OOB 0x04
#define EV_NET_ACCEPT 0x08
#define EV_NET_CONNECT 0x10
#define EV_NET_CLOSE 0x20

/* Error codes of the module. */
#define EV_ERR_NO_EVENTS 0x20001501
#define EV_ERR_NOT_FOUND 0x20001502
#define EV_ERR_DUPLICATE 0x20001503
#define EV_ERR_NO_MEMORY 0x20001504
#define EV_ERR_BAD_KIND 0x20001505
#define EV_ERR_NO_STATUS 0x20001506
#define EV_ERR_CHILD_TABLE_FULL 0x20001507
#define EV_ERR_INTERNAL 0x20001508
#define EV_ERR_HELPER_TIMEOUT 0x20001509
#define EV_ERR_NO_SUCH_PROCESS 0x2000150a
#define EV_ERR_EVENT_LIMIT 0x2000150b
#define EV_ERR_HELPER_LIMIT 0x2000150c
#define EV_ERR_NO_THREAD 0x2000150d
#define EV_ERR_EVX 0x2000150e

/* Version returned by a successful ev__init. */
#define EV_VERSION 10000

/* The exit code ev__pid_status reports for a child that is still running. */
#define EV_STILL_ACTIVE 259

/* Called as (kind, value, handle, err); err is the error variable of the
 * running ev__wait: a callback that leaves it non-zero ends that wait. */
typedef void (*ev_callback)(int kind, int value, void *handle, int *err);

/* Output routine of ev__dump: called once per line with (data, text). */
typedef void (*ev_output)(void *data, const char *text);

FSP_BEGIN_DECLS

/* Counted init and term of the calling thread's event context. The first
 * init returns EV_VERSION; when the context cannot be set up (its interval
 * timer or its wait set cannot be created) it prints the reason, leaves the
 * module uninitialised and returns the error code instead (never
 * EV_VERSION). */
FSP_API int ev__init(void);
FSP_API void ev__term(void);

/* Registers an event; a failed add leaves no registration behind. */
FSP_API int ev__add(int kind, int value, void *handle, ev_callback callback,
                    const char *description, int *err);
/* Removes the registration matching all three. */
FSP_API int ev__delete(int kind, int value, void *handle, int *err);
/* Removes every registration of a kind, first to last; stops at a failure. */
FSP_API int ev__delete_all_of_type(int kind, int *err);
/* New callback and description for the first registration matching all three. */
FSP_API int ev__replace(int kind, int value, void *handle, ev_callback callback,
                        const char *description, int *err);
/* Re-arms the relative timer (value, handle): its value becomes new_interval
 * and it is due new_interval milliseconds from now. */
FSP_API int ev__refresh_timer(int value, int new_interval, void *handle, int *err);

/* Waits for events and runs the callbacks of one signalled handle, or of the
 * timers and children that became due. The outcome is in *err. */
FSP_API int ev__wait(int *err);
/* One round of ev__wait that waits at most 1000 ms. */
FSP_API int ev__check(int *err);

/* The connect flag of a socket read registration: 1 when the network events
 * of its running callback include a completed connect. */
FSP_API int ev__this_is_a_connect_event(int kind, int value, void *handle);

/* Associates a child's process id with its process descriptor (a pidfd; a
 * negative handle opens one for the id). Must precede ev__add of kind 5. */
FSP_API int ev__assoc_pid_handle(int pid, int handle, int *err);
/* Takes the exit code of an associated child (EV_STILL_ACTIVE while it
 * runs; 128 plus the signal number for a child ended by a signal), closes
 * its process descriptor and frees its slot. */
FSP_API int ev__pid_status(int pid, int *exit_code, int *err);
/* Waits for the end of any registered child (bit 0 of flags: do not wait);
 * returns its process id, or 0 when none ended. */
FSP_API int ev__waitpid(int *exit_code, int flags);

/* Prints the event database, or that tracing is disabled. */
FSP_API void ev__dump(ev_output output, void *data);
FSP_API void ev__dump_trace(ev_output output, void *data);

/* Event objects (kind 4). The system has none, so these four calls stand in
 * for the platform's create, set, reset and close of an event object, for
 * every module that signals a loop through kind 4 (eventfd underneath).
 * An object is signalled or not; an automatic-reset object is
 * reset by the wait that reports it, a manual-reset one stays signalled
 * until ev__reset_event_object. Any thread may set or reset one; close it
 * with ev__close_event_object, which also forgets its reset mode. */
FSP_API int ev__create_event_object(int manual_reset, int initial_state, int *handle, int *err);
FSP_API int ev__set_event_object(int handle, int *err);
FSP_API int ev__reset_event_object(int handle, int *err);
FSP_API int ev__close_event_object(int handle, int *err);

/* Inside the library only: the process descriptor of an associated child
 * (EV_ERR_NO_SUCH_PROCESS when the id has no slot). */
int ev__pid_handle(int pid, int *handle, int *err);

FSP_END_DECLS

#endif
