/* Program manager (pr__): what a process knows about itself (program path,
 * component, environment), process checks, sleeping, priority, the interrupt
 * flag, dynamic libraries, the home directory and the crash state dump.
 *
 * State is per thread: call pr__init first. Operations return 1 on success
 * and 0 on failure with *err set (0 on success); system failures are
 * ER_SYSTEM_BASE plus the system's error number. */
#ifndef KD_PLATFORM_PROGRAM_MANAGER_H
#define KD_PLATFORM_PROGRAM_MANAGER_H

#include <signal.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by pr__init. */
#define PR_VERSION 20000

/* The module's error codes (module 29, "zid.pr"). */
#define PR_ERRORS(X)                                                                               \
    X(PR_ERR_NO_MEMORY, 0x20001d01, "out of memory")                                               \
    X(PR_ERR_NOT_REGISTERED, 0x20001d02, "item not registered")                                    \
    X(PR_ERR_ENV_PRIVATE, 0x20001d03, "environment vars are already private")                      \
    X(PR_ERR_ENV_NOT_FOUND, 0x20001d04, "environment variable not found")                          \
    X(PR_ERR_NO_RLIMIT, 0x20001d05, "resource limits unimplemented on this machine")               \
    X(PR_ERR_INTERRUPTED, 0x20001d06, "software interrupt")                                        \
    X(PR_ERR_NO_NUMA, 0x20001d07, "NUMA support unavailable")                                      \
    X(PR_ERR_LOAD_LIBRARY, 0x20001d08, "failed to load shared library")                            \
    X(PR_ERR_RESOLVE_ROUTINES, 0x20001d09, "failed to resolve routines in shared lib")             \
    X(PR_ERR_LGRP_STATE, 0x20001d10, "lgrp array state invalid")                                   \
    X(PR_ERR_NUMA_CPU_COUNT, 0x20001d11, "NUMA CPU count greater than maximum limit")
enum { PR_ERRORS(ER_CODE_CONSTANT) };

/* pr__add_env_rule positions. */
#define PR_ENV_PREPEND 1 /* the new item goes before the old value */
#define PR_ENV_APPEND 2  /* after it (any position other than PR_ENV_PREPEND) */

/* One row of the routine table of pr__load_dll; the caller fills the names
 * and ends the table with a row whose name is null. */
typedef struct pr__routine {
    const char *name;
    void *address;
} pr__routine;

/* What a fault handler receives: the signal information and the interrupted
 * context (a ucontext_t). */
typedef struct pr__exception_pointers {
    const siginfo_t *info;
    const void *context;
} pr__exception_pointers;

/* Output routine of the crash state dump: called once per line, without the
 * line end, with the argument given to pr__dump_state. */
typedef void (*pr__dump_output)(void *arg, const char *line);

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call on a thread initialises the error,
 * file, memory, terminal, event and time modules, registers the error table
 * and clears the state. Returns PR_VERSION. */
FSP_API int pr__init(void);
/* Counted term: the last one releases the program path, leaf, environment
 * buffer and home directory, forgets the registrations and terminates the
 * modules pr__init initialised. */
FSP_API void pr__term(void);

/* Replaces the registered program path: the previous path and leaf are
 * released; a null or empty path leaves nothing registered and succeeds.
 * Otherwise the path is copied, cleaned with fs__trim and its leaf (at most
 * 255 characters, fs__strip_leaf) kept as the program leaf name. Errors:
 * PR_ERR_NOT_REGISTERED (no pr__init on this thread), PR_ERR_NO_MEMORY,
 * fs__strip_leaf's error for a leaf that does not fit (the path stays
 * registered without a leaf). */
FSP_API int pr__register_arg0(const char *path, int *err);
/* The registered program path in *path (owned by the module; may be null to
 * only test). Error: PR_ERR_NOT_REGISTERED when none is registered. */
FSP_API int pr__arg0(const char **path, int *err);
/* The registered program leaf name in *leaf (owned by the module), the name
 * message prefixes show. Error: PR_ERR_NOT_REGISTERED when none. */
FSP_API int pr__arg0_leaf(const char **leaf, int *err);
/* Registers the program's component number; always succeeds. */
FSP_API int pr__register_component(int number, int *err);
/* The registered component number in *number; 0 and PR_ERR_NOT_REGISTERED
 * when none. */
FSP_API int pr__component(int *number, int *err);
/* Prints text and a line end at terminal level 4. */
FSP_API void pr__print_version(const char *text);

/* Copies the value of environment variable name into the thread's buffer
 * (grown as needed) and points *value at it, valid until the thread's next
 * call. Errors: PR_ERR_ENV_NOT_FOUND (not set), PR_ERR_NOT_REGISTERED (no
 * pr__init), PR_ERR_NO_MEMORY. */
FSP_API int pr__get_env(const char *name, const char **value, int *err);
/* Sets environment variable name to value (null sets it empty) for the whole
 * process. Errors: EINVAL for a null or empty name or one holding '=', a
 * system error. */
FSP_API int pr__set_env(const char *name, const char *value, int *err);
/* Removes environment variable name from the process. Errors as
 * pr__set_env. */
FSP_API int pr__delete_env(const char *name, int *err);
/* The index in environ of the entry "name=..." (exact characters) in *index
 * (-1 when absent). Error: PR_ERR_ENV_NOT_FOUND. */
FSP_API int pr__find_env(const char *name, int *index, int *err);
/* Makes sure value is one of the separator-separated items of list-valued
 * variable name (a search path): an unset variable is set to value; an empty
 * or null value or an item equal to value changes nothing; otherwise value
 * is added before (PR_ENV_PREPEND) or after (any other position) the old
 * value. Errors: PR_ERR_NO_MEMORY, pr__set_env's errors. */
FSP_API int pr__add_env_rule(const char *name, char separator, const char *value, int position,
                             int *err);
/* Replaces the process's environment array by a private copy with room for
 * extra more entries. Errors: PR_ERR_ENV_PRIVATE (already done once in this
 * process), PR_ERR_NO_MEMORY. */
FSP_API int pr__make_envs_private(int extra, int *err);
/* The user's home directory in *directory (owned by the module): HOME, or
 * "/" when it is unset or empty, cleaned with fs__trim; made once per
 * thread. Errors: PR_ERR_NOT_REGISTERED (no pr__init), PR_ERR_NO_MEMORY. */
FSP_API int pr__get_home_dir(const char **directory, int *err);

/* The current process id. */
FSP_API int pr__getpid(void);
/* The calling thread's id. */
FSP_API int pr__gettid(void);
/* 1 (err 0) when process pid exists and has not ended; a process this one may
 * not signal counts as alive. An ended process (a zombie) or an id that names
 * no process, including 0 and below, gives 0 with ESRCH; any other failure a
 * system error. */
FSP_API int pr__alive(int pid, int *err);
/* Opens the process descriptor of process pid in *handle (-1 on failure):
 * close-on-exec, it turns readable once the process has ended and keeps
 * naming that process even after its id is reused; the caller closes it.
 * Errors: system errors (ER_SYSTEM_BASE + ESRCH when no process has that id
 * any more, + EINVAL for ids 0 and below, + ENOSYS on a kernel without
 * process descriptors, + EMFILE). */
FSP_API int pr__open_pid_handle(int pid, int *handle, int *err);
/* Ends child pid, which the event manager must watch (ev__assoc_pid_handle);
 * the signal is ignored and the exit code cannot be chosen on this platform:
 * the child is killed. Errors: the event manager's (EV_ERR_NO_SUCH_PROCESS for
 * a process it does not watch), a system error. */
FSP_API int pr__kill(int pid, int signal, int exit_code, int *err);
/* Blocks the calling thread for the given number of seconds; signals do not
 * shorten it. Zero and below return at once. */
FSP_API void pr__sleep(int seconds);
/* As pr__sleep, in milliseconds. */
FSP_API void pr__msleep(int milliseconds);
/* Moves every thread of the process to the priority class of a Unix nice
 * value: 5 to 19 below normal, -20 to -6 above normal, -5 to 4 normal.
 * Returns 1 when it was applied, 0 for any other value (nothing changes) or
 * when the system refused. */
FSP_API int pr__set_priority(int nice_value);
/* Registers the byte the caller's interrupt handler sets (null: none). */
FSP_API void pr__set_interrupt_p(volatile char *flag);
/* 1 when a flag is registered on this thread and is non-zero, else 0. Long
 * operations poll it and then fail with PR_ERR_INTERRUPTED. */
FSP_API int pr__was_interrupted(void);

/* Loads shared library `library` and fills the address of every row of table
 * in order; *handle receives the library, for pr__free_dll. Errors:
 * PR_ERR_LOAD_LIBRARY (cannot be loaded), PR_ERR_RESOLVE_ROUTINES (a routine
 * is missing: the library is unloaded again and *handle stays null). */
FSP_API int pr__load_dll(const char *library, pr__routine *table, void **handle, int *err);
/* Unloads a library of pr__load_dll. Error: PR_ERR_LOAD_LIBRARY. */
FSP_API int pr__free_dll(void *handle, int *err);

/* Resource limits are not offered on this platform: always fails with
 * PR_ERR_NO_RLIMIT. */
FSP_API int pr__get_rlimit(int resource, long *current, long *maximum, int *err);
/* Always fails with PR_ERR_NO_RLIMIT, as pr__get_rlimit. */
FSP_API int pr__set_rlimit(int resource, long current, long maximum, int *err);
/* The number of descriptors the process may have open (256 when the system
 * does not say). */
FSP_API int pr__get_maxfds(void);
/* NUMA placement is not offered on this platform: fails with
 * PR_ERR_NO_NUMA. */
FSP_API int pr__nminit(int *err);
/* Does nothing; returns 1. */
FSP_API int pr__nmterm(void);
/* Returns 0: no NUMA support. */
FSP_API int pr__nmavail(void);
/* Sets *node to -1 and fails with PR_ERR_NO_NUMA. */
FSP_API int pr__get_mynmid(int *node, int *err);
/* Fails with PR_ERR_NO_NUMA. */
FSP_API int pr__moveme(int node, int *err);

/* Writes the crash state dump of the fault ep describes through routine
 * (standard error when null), one line per call: the exception and where it
 * happened ("attempted read from" / "write to" the address for a page fault,
 * "attempted unknown access" when the processor does not say), the time, the
 * registers and a traceback. The traceback names each function with the
 * argument words of its frame when the unwinder finds the fault on the
 * calling thread's stack (the fault handler's case); otherwise it is the
 * table of the frame-pointer chain the context starts (code address, frame,
 * section:offset and module file of each frame). Never fails visibly. */
FSP_API void pr__dump_state(const pr__exception_pointers *ep, pr__dump_output routine, void *arg);

/* Installs the process's fault handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL:
 * it writes the state dump through routine (standard error when null) and
 * then lets the fault end the process as it would have. Error: a system
 * error from sigaction. */
FSP_API int pr__install_state_dump(pr__dump_output routine, void *arg, int *err);

FSP_END_DECLS

#endif
