/* Program manager (pr__): what a process knows about itself (program path,
 * component, environment), process checks, sleeping, priority, the interrupt
 * flag, dynamic libraries, the home directory and the crash state dump. */
#ifndef KD_PLATFORM_PROGRAM_MANAGER_H
#define KD_PLATFORM_PROGRAM_MANAGER_H

#include <signal.h>

#include "platform/common/export.h"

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

typedef void (*pr__dump_output)(void *arg, const char *line);

FSP_BEGIN_DECLS

FSP_API int pr__init(void);
FSP_API void pr__term(void);

FSP_API int pr__register_arg0(const char *path, int *err);
FSP_API int pr__arg0(const char **path, int *err);
FSP_API int pr__arg0_leaf(const char **leaf, int *err);
FSP_API int pr__register_component(int number, int *err);
FSP_API int pr__component(int *number, int *err);
FSP_API void pr__print_version(const char *text);

FSP_API int pr__get_env(const char *name, const char **value, int *err);
FSP_API int pr__set_env(const char *name, const char *value, int *err);
FSP_API int pr__delete_env(const char *name, int *err);
FSP_API int pr__find_env(const char *name, int *index, int *err);
FSP_API int pr__add_env_rule(const char *name, char separator, const char *value, int position,
                             int *err);
FSP_API int pr__make_envs_private(int extra, int *err);
FSP_API int pr__get_home_dir(const char **directory, int *err);

FSP_API int pr__getpid(void);
FSP_API int pr__gettid(void);
FSP_API int pr__alive(int pid, int *err);
FSP_API int pr__kill(int pid, int signal, int exit_code, int *err);
FSP_API void pr__sleep(int seconds);
FSP_API void pr__msleep(int milliseconds);
FSP_API int pr__set_priority(int nice_value);
FSP_API void pr__set_interrupt_p(volatile char *flag);
FSP_API int pr__was_interrupted(void);

FSP_API int pr__load_dll(const char *library, pr__routine *table, void **handle, int *err);
FSP_API int pr__free_dll(void *handle, int *err);

FSP_API int pr__get_rlimit(int resource, long *current, long *maximum, int *err);
FSP_API int pr__set_rlimit(int resource, long current, long maximum, int *err);
FSP_API int pr__get_maxfds(void);
FSP_API int pr__nminit(int *err);
FSP_API int pr__nmterm(void);
FSP_API int pr__nmavail(void);
FSP_API int pr__get_mynmid(int *node, int *err);
FSP_API int pr__moveme(int node, int *err);

FSP_API void pr__dump_state(const pr__exception_pointers *ep, pr__dump_output routine, void *arg);

/* Installs the process's fault handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL:
 * it writes the state dump through routine (standard error when null) and
 * then lets the fault end the process as it would have. */
FSP_API int pr__install_state_dump(pr__dump_output routine, void *arg, int *err);

FSP_END_DECLS

#endif
