/* Post and wait (pw__): a small group of cooperating processes wake each
 * other. Each process owns one slot of a post/wait context kept in memory
 * they all share (usually a section of shared_memory.h), waits on its own
 * slot and posts to another process's slot. Times are in microseconds.
 *
 * A slot holds at most one signal: a post made before the wait is kept, and
 * two posts release one wait. The slots are named semaphores, mode 0600
 * ("/<base name>_<slot>"); the context is guarded by a process-shared,
 * robust mutex kept in its lock area, so a process that dies holding it
 * does not stop the others.
 *
 * Errors are those of module 49 ("ZID.pw"). Messages go to the terminal
 * output (terminal_output.h) at the levels given, level 1 for the trace. */
#ifndef KD_PLATFORM_POST_WAIT_H
#define KD_PLATFORM_POST_WAIT_H

#include <stdint.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"

/* Version returned by pw__init. */
#define PW_VERSION 10000

/* The module's error codes (module 49, "ZID.pw"). Those of sockets, files
 * and semaphore sets belong to other forms of the mechanism. */
#define PW_ERRORS(X)                                                                               \
    X(PW_ERR_TIMED_OUT, 0x20003101, "operation timed out")                                         \
    X(PW_ERR_NOT_INITIALISED, 0x20003102, "post/wait context not initialized")                     \
    X(PW_ERR_ALREADY_INITIALISED, 0x20003103, "post/wait context already initialized")             \
    X(PW_ERR_POST, 0x20003104, "post failure")                                                     \
    X(PW_ERR_WAIT, 0x20003105, "wait failure")                                                     \
    X(PW_ERR_IN_USE, 0x20003106, "shared context still in use")                                    \
    X(PW_ERR_TOO_MANY, 0x20003107, "specified too many post/wait processes")                       \
    X(PW_ERR_ZERO_PROCESSES, 0x20003108, "specified zero post/wait processes")                     \
    X(PW_ERR_NO_TLS, 0x20003109, "thread-local storage not allocated")                             \
    X(PW_ERR_NO_MEMORY, 0x20003110, "process is out of memory")                                    \
    X(PW_ERR_EVENT_CREATION, 0x20003111, "event creation failed")                                  \
    X(PW_ERR_EVENT_NOT_FOUND, 0x20003112, "event not found")                                       \
    X(PW_ERR_EVENT_ACCESS, 0x20003113, "event access control problem")                             \
    X(PW_ERR_DUPLICATE_EVENT, 0x20003114, "could not duplicate event handle")                      \
    X(PW_ERR_SOCKET_INIT, 0x20003115, "socket initialization failure")                             \
    X(PW_ERR_SOCKET_BIND, 0x20003116, "socket name binding failure")                               \
    X(PW_ERR_SELECT, 0x20003117, "select on socket descriptor failed")                             \
    X(PW_ERR_WID_NOT_INITIALISED, 0x20003118, "process wait id not initialized")                   \
    X(PW_ERR_NO_SLOT, 0x20003119, "no post/wait slot left for this process")                       \
    X(PW_ERR_TMP_FILE, 0x2000311a, "error creating tmp file")                                      \
    X(PW_ERR_NO_PID, 0x2000311b, "process ID not set in process context")                          \
    X(PW_ERR_SOCKET_OPTIONS, 0x2000311c, "could not set socket options")                           \
    X(PW_ERR_PID_NOT_UNIQUE, 0x2000311d, "process id is not unique")                               \
    X(PW_ERR_WID_OUT_OF_BOUNDS, 0x2000311e, "process wait id out of bounds")                       \
    X(PW_ERR_WID_NOT_FOUND, 0x2000311f, "process wait id not found")                               \
    X(PW_ERR_SEND, 0x20003120, "socket send failed")                                               \
    X(PW_ERR_RECEIVE, 0x20003121, "socket recieve failed")                                         \
    X(PW_ERR_SEMAPHORE_GET, 0x20003125, "semaphore get failed")                                    \
    X(PW_ERR_SEMAPHORE_CONTROL, 0x20003126, "semaphore control failed")
enum { PW_ERRORS(ER_CODE_CONSTANT) };

/* The most processes of one context. */
#define PW_MAX_PROCESSES 20
#define PW_NAME_SIZE 64
#define PW_LOCK_AREA_SIZE 100
#define PW_SHARED_CONTEXT_SIZE 176

/* pw_shared_context flags */
#define PW_SHARED_INITIALISED 0x1
/* pw__ctxinit flags */
#define PW_CTX_CREATE 0x1 /* this process creates the shared context */
/* pw__ctxreset flags */
#define PW_RESET_CLEAR 0x1 /* clear the shared context and remove its slots */
/* pw_wait_id flags */
#define PW_WID_ATTACHED 0x1
#define PW_WID_WAITING 0x2

/* The context all processes share (176 bytes, all zero before first use). */
typedef struct pw_shared_context {
    uint32_t flags;                             /* PW_SHARED_INITIALISED */
    uint32_t attaches;                          /* successful attaches */
    uint32_t max_processes;                     /* at most PW_MAX_PROCESSES */
    char name[PW_NAME_SIZE];                    /* base name of the slots: SPW_<pid>_<tid>_<n> */
    unsigned char lock_area[PW_LOCK_AREA_SIZE]; /* the mutex that guards the context */
} pw_shared_context;

/* A process's slot: PW_WID_* flags and the slot number. */
typedef struct pw_wait_id {
    int flags;
    int id;
} pw_wait_id;

/* One process's view of a context (the caller's). */
typedef struct pw_local_context {
    pw_wait_id wid;
    pw_shared_context *shared;
    void *slots[PW_MAX_PROCESSES]; /* the slots this process opened */
} pw_local_context;

FSP_BEGIN_DECLS

/* Counted init and term. The first init initialises the error and terminal
 * output modules and registers the error table. Returns PW_VERSION. */
FSP_API int pw__init(void);
FSP_API void pw__term(void);

/* Messages of this module below min_level are dropped; the others go to
 * output's write routine (null: the terminal output). unused is ignored.
 * Errors: PW_ERR_NO_TLS when the thread has not called pw__init. */
FSP_API int pw__setioctx(void *unused, const tio__callbacks *output, int min_level, int *err);

/* Attaches this process to the shared context in slot: with PW_CTX_CREATE
 * it sets the context up for max_processes processes, else it joins the
 * context another process set up. Every slot is opened (or made), and the
 * wait id {PW_WID_ATTACHED, slot} is stored in *wid and in local. unused is
 * ignored. Errors: PW_ERR_ALREADY_INITIALISED (create), PW_ERR_NOT_INITIALISED
 * (join), PW_ERR_TOO_MANY (more than PW_MAX_PROCESSES: the context stays
 * uninitialised), PW_ERR_EVENT_CREATION, PW_ERR_NO_MEMORY, PW_ERR_NO_TLS. */
FSP_API int pw__ctxinit(pw_local_context *local, pw_shared_context *shared, void *unused,
                        pw_wait_id *wid, int slot, int max_processes, int flags, int *err);
/* Closes this process's slots and forgets the context; with PW_RESET_CLEAR
 * also removes the slots and clears the shared context. */
FSP_API int pw__ctxreset(pw_local_context *local, pw_shared_context *shared, int flags, int *err);
/* Signals the target's slot (kept when it holds a signal already). unused
 * is ignored. Errors: PW_ERR_EVENT_NOT_FOUND, PW_ERR_POST. */
FSP_API int pw__post(pw_local_context *local, const pw_wait_id *target, void *unused, int *err);
/* Waits at most timeout_usec microseconds (whole milliseconds) for a signal
 * on this process's slot and takes it. unused is ignored. Errors:
 * PW_ERR_TIMED_OUT, PW_ERR_EVENT_NOT_FOUND, PW_ERR_WAIT. */
FSP_API int pw__wait(pw_local_context *local, unsigned int timeout_usec, void *unused, int *err);
/* Does nothing; returns 1. */
FSP_API int pw__perm(void);

FSP_END_DECLS

#endif
