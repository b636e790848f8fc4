/* Crash state dump: what a program writes when it meets a processor fault
 * (the exception, the time, the registers and a symbolic traceback). */
#ifndef KD_PLATFORM_CRASH_DUMP_H
#define KD_PLATFORM_CRASH_DUMP_H

#include <signal.h>

#include "platform/common/export.h"

/* What a fault handler receives: the signal information and the interrupted
 * context (a ucontext_t). */
typedef struct pr__exception_pointers {
    const siginfo_t *info;
    const void *context;
} pr__exception_pointers;

typedef void (*pr__dump_output)(void *arg, const char *line);

FSP_BEGIN_DECLS

FSP_API void pr__dump_state(const pr__exception_pointers *ep, pr__dump_output routine, void *arg);

/* Installs the process's fault handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL:
 * it writes the state dump through routine (standard error when null) and
 * then lets the fault end the process as it would have. */
FSP_API int pr__install_state_dump(pr__dump_output routine, void *arg, int *err);

FSP_END_DECLS

#endif
