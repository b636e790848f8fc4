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
 * Error codes are those of EV_ERRORS below; system failures are 0x10000000
 * plus the system error number. */
#ifndef KD_PLATFORM_EVENT_MANAGER_H
#define KD_PLATFORM_EVENT_MANAGER_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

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

/* Network-event bits of a socket registration (see ev__this_is_a_connect_event). */
#define EV_NET_READ 0x01
#define EV_NET_WRITE 0x02
#define EV_NET_OOB 0x04
#define EV_NET_ACCEPT 0x08
#define EV_NET_CONNECT 0x10
#define EV_NET_CLOSE 0x20

/* The module's error codes (module 21, "zid.ev"). */
#define EV_ERRORS(X)                                                                               \
    X(EV_ERR_NO_EVENTS, 0x20001501, "no events to wait for")                                       \
    X(EV_ERR_NOT_FOUND, 0x20001502, "event not found")                                             \
    X(EV_ERR_DUPLICATE, 0x20001503, "duplicate event")                                             \
    X(EV_ERR_NO_MEMORY, 0x20001504, "out of memory")                                               \
    X(EV_ERR_BAD_KIND, 0x20001505, "bad event type value")                                         \
    X(EV_ERR_NO_STATUS, 0x20001506, "no status for given pid")                                     \
    X(EV_ERR_CHILD_TABLE_FULL, 0x20001507, "child process stack overflow")                         \
    X(EV_ERR_INTERNAL, 0x20001508, "internal error")                                               \
    X(EV_ERR_HELPER_TIMEOUT, 0x20001509, "timed out waiting for helper thread")                    \
    X(EV_ERR_NO_SUCH_PROCESS, 0x2000150a, "no such process registered")                            \
    X(EV_ERR_EVENT_LIMIT, 0x2000150b, "reached maximum Windows event limit")                       \
    X(EV_ERR_HELPER_LIMIT, 0x2000150c, "reached maximum Windows helper thread limit")              \
    X(EV_ERR_NO_THREAD, 0x2000150d, "could not create a new thread")                               \
    X(EV_ERR_EVX, 0x2000150e, "internal evx error")
enum { EV_ERRORS(ER_CODE_CONSTANT) };

/* Version returned by a successful ev__init. */
#define EV_VERSION 10000

/* The exit code ev__pid_status reports for a child that is still running. */
#define EV_STILL_ACTIVE 259

/* ev__waitpid flags */
#define EV_WAITPID_NO_WAIT 0x0001

/* ev__create_event_object: its reset mode and its first state. */
#define EV_AUTO_RESET 0
#define EV_MANUAL_RESET 1
#define EV_NOT_SIGNALLED 0
#define EV_SIGNALLED 1

/* Called as (kind, value, handle, err); err is the error variable of the
 * running ev__wait: a callback that leaves it non-zero ends that wait. */
typedef void (*ev_callback)(int kind, int value, void *handle, int *err);

/* Output routine of ev__dump: called once per line with (data, text). */
typedef void (*ev_output)(void *data, const char *text);

FSP_BEGIN_DECLS

/* Counted init of the calling thread's event context. The first init also
 * initialises the error, time, terminal output and memory modules and
 * registers the error table.
 * Returns EV_VERSION; when the context cannot be set up (its interval timer
 * or its wait set cannot be created) it prints the reason, leaves the module
 * uninitialised and returns the error code instead: 0x10000000 plus the
 * system error, or EV_ERR_NO_MEMORY.
 * A child forked from the thread keeps the context's registrations but waits
 * on a wait set and interval timer of its own, made at its first wait or
 * change, so nothing it does reaches its parent's waits. */
FSP_API int ev__init(void);
/* Counted term: the last one closes the context's descriptors, frees its
 * registrations (without calling their callbacks) and terminates the modules
 * the first init initialised. */
FSP_API void ev__term(void);

/* Registers an event with a callback (null: the event is consumed without a
 * call) and a description (caller-owned, not copied; shown by ev__dump).
 *   kind         an ev_kind
 *   value        by kind: a descriptor, a time, an interval, a process id
 *   handle       the caller's pointer: with kind and value it identifies the
 *                registration, and is passed back to the callback
 * Kinds EV_READ, EV_WRITE, EV_SOCK_READ, EV_SOCK_WRITE and EV_FILE allow one
 * registration per value; the others one per value and handle.
 * Returns 1, or 0 with *err set (a failed add leaves no registration):
 *   EV_ERR_BAD_KIND         kind outside 0..8
 *   EV_ERR_EVENT_LIMIT      4032 registrations exist
 *   EV_ERR_NO_MEMORY        the list cannot grow
 *   EV_ERR_DUPLICATE        the registration exists
 *   EV_ERR_NO_SUCH_PROCESS  EV_CHILD for an id without ev__assoc_pid_handle
 *   0x10000000 + errno      a socket kind on a descriptor that is no socket
 *   EV_ERR_INTERNAL         ev__init was not called on this thread */
FSP_API int ev__add(int kind, int value, void *handle, ev_callback callback,
                    const char *description, int *err);
/* Removes the registration matching kind, value and handle (the last match);
 * a handle it reported that is still waiting for dispatch is dropped.
 * Returns 1, or 0 with *err: EV_ERR_NOT_FOUND, EV_ERR_INTERNAL, or
 * 0x10000000 + errno when cancelling the interval timer failed (the removal
 * stands). */
FSP_API int ev__delete(int kind, int value, void *handle, int *err);
/* Removes every registration of a kind, first to last, as ev__delete does.
 * Returns 1, or 0 with *err at the first failure. */
FSP_API int ev__delete_all_of_type(int kind, int *err);
/* Gives the first registration matching kind, value and handle a new
 * callback and description. Returns 1, or 0 with *err: EV_ERR_NOT_FOUND,
 * EV_ERR_INTERNAL. */
FSP_API int ev__replace(int kind, int value, void *handle, ev_callback callback,
                        const char *description, int *err);
/* Re-arms the relative timer (EV_REL_TIME) registered as (value, handle):
 * its value becomes new_interval and it is due new_interval milliseconds
 * from now. Periodic timers call it from their callback with the same old
 * and new interval. Returns 1, or 0 with *err: EV_ERR_NOT_FOUND,
 * EV_ERR_INTERNAL. */
FSP_API int ev__refresh_timer(int value, int new_interval, void *handle, int *err);

/* Waits for events and runs the callbacks of one signalled handle (one
 * registration, every EV_EVENT registration of one object, or both
 * directions of a socket), or of the timers and children that became due,
 * then returns. Where several handles are signalled, the earliest registered
 * wins; the others follow in later calls. Callbacks run in the calling
 * thread and may add, delete and replace registrations and wait again. The
 * outcome is in *err (the return value is 1 when it is 0):
 *   0                       callbacks ran
 *   EV_ERR_NO_EVENTS        nothing is registered, or nothing could end the
 *                           wait (every registration's callback is running)
 *   EV_ERR_HELPER_LIMIT     more handles than the helper pool may wait on
 *   0x10000000 + errno      the system wait failed; EBADF for a registered
 *                           descriptor that was closed
 *   anything else           what a callback left in *err
 * A failed wait leaves every registration in place. */
FSP_API int ev__wait(int *err);
/* One round of ev__wait that waits at most 1000 ms and does not wait for the
 * timers; *err as for ev__wait (0 also when nothing happened). */
FSP_API int ev__check(int *err);
/* Runs the callbacks of one handle that an earlier wait found signalled
 * together with the one it dispatched (sockets ready in the same round),
 * without another look at the whole set and without waiting: a loop that
 * serves its requests in passes takes a round's handles before its next
 * pass. A socket that is no longer ready (read since by another callback or
 * straight off the socket) is passed over, here and in ev__wait, which also
 * takes such handles before it waits. Returns 1 when callbacks ran and left
 * *err 0; else 0, with *err 0 when no such handle is left, or what a
 * callback left in it (as for ev__wait), or EV_ERR_INTERNAL. */
FSP_API int ev__dispatch_queued(int *err);

/* The connect flag of the socket registration (kind, value, handle): 1 while
 * the network events of its callback include a completed connect (then *err
 * held the connect's result, 0 or the bare socket error number, when the
 * callback was called), else 0; 0 when there is no such registration. */
FSP_API int ev__this_is_a_connect_event(int kind, int value, void *handle);

/* Associates a child's process id with its process descriptor (a pidfd; a
 * negative handle opens one for the id), in the first free of 32 slots.
 * Must precede ev__add of EV_CHILD for that id. Returns 1, or 0 with *err:
 * EV_ERR_CHILD_TABLE_FULL, 0x10000000 + errno when no pidfd can be opened,
 * EV_ERR_INTERNAL. */
FSP_API int ev__assoc_pid_handle(int pid, int handle, int *err);
/* Takes the exit code of an associated child into *exit_code
 * (EV_STILL_ACTIVE while it runs; 128 plus the signal number for a child
 * ended by a signal), reaps it, closes its process descriptor and frees its
 * slot. Returns 1, or 0 with *err: EV_ERR_NO_SUCH_PROCESS, 0x10000000 +
 * errno (the slot is freed all the same), EV_ERR_INTERNAL. */
FSP_API int ev__pid_status(int pid, int *exit_code, int *err);
/* As ev__pid_status, and *signal gets the number of the signal that ended
 * the child (0 when it exited or still runs), so that a signal is told
 * from an exit with the same code. */
FSP_API int ev__pid_end(int pid, int *exit_code, int *signal, int *err);
/* Waits for the end of any child registered with EV_CHILD (at most 62 are
 * considered); flags: EV_WAITPID_NO_WAIT returns at once. Returns the process
 * id of a child that ended, with its exit code in *exit_code, after taking
 * its status as ev__pid_status does; 0 when none ended or the wait failed. */
FSP_API int ev__waitpid(int *exit_code, int flags);

/* Prints the event database through output, called once per line with
 * (data, text): a header, one line per registration in list order ("*"
 * marks one whose callback runs now), or "Event database is empty.\n". */
FSP_API void ev__dump(ev_output output, void *data);
/* Prints "Event tracing is disabled.\n" through output. */
FSP_API void ev__dump_trace(ev_output output, void *data);

/* Event objects (kind 4). The system has none, so these four calls stand in
 * for the platform's create, set, reset and close of an event object, for
 * every module that signals a loop through kind 4 (eventfd underneath).
 * An object is signalled or not; an automatic-reset object is reset by the
 * wait that reports it, a manual-reset one stays signalled until
 * ev__reset_event_object. Any thread may set or reset one. Each returns 1,
 * or 0 with *err = 0x10000000 + errno. */

/* Creates an object: manual_reset EV_MANUAL_RESET or EV_AUTO_RESET,
 * initial_state EV_SIGNALLED or EV_NOT_SIGNALLED; its descriptor goes to
 * *handle (close-on-exec). */
FSP_API int ev__create_event_object(int manual_reset, int initial_state, int *handle, int *err);
/* Signals an object (signalling a signalled one changes nothing). */
FSP_API int ev__set_event_object(int handle, int *err);
/* Resets an object to not signalled. */
FSP_API int ev__reset_event_object(int handle, int *err);
/* Closes an object's descriptor and forgets its reset mode. */
FSP_API int ev__close_event_object(int handle, int *err);

/* Inside the library only: the process descriptor of an associated child
 * into *handle. Returns 1, or 0 with *err: EV_ERR_NO_SUCH_PROCESS,
 * EV_ERR_INTERNAL. */
int ev__pid_handle(int pid, int *handle, int *err);

FSP_END_DECLS

#endif
