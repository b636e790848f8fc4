/* Shared buffers (sv__): the interface of a ring of shared buffers between a
 * producer and consumer processes. The system has no program that uses it,
 * and this platform does not set up its shared segment and semaphores: it
 * starts nothing, and its buffer operations fail. */
#ifndef KD_PLATFORM_SHARED_BUFFERS_H
#define KD_PLATFORM_SHARED_BUFFERS_H

#include "platform/common/export.h"

/* The error sv__start reports: the run-time library's out-of-memory
 * number, as a bare number. */
#define SV_START_ERROR 12
/* The error of the buffer operations: no such service here (ENOSYS). */
#define SV_NOT_AVAILABLE 38

/* The control record (tag "FSPsv/sv control data"). */
typedef struct sv_control {
    int count;         /* number of buffers */
    int values[3];     /* the caller's further values */
    int buffer_size;   /* rounded up to a multiple of 4; 4 when 0 */
    int current;       /* index of the current buffer */
    int last_returned; /* index of the last buffer returned */
    int child;         /* process id of the child, -1 for none */
} sv_control;

FSP_BEGIN_DECLS

/* Builds the control record and releases it again: *handle is null, *err
 * SV_START_ERROR, and the result -1, whatever the arguments. */
FSP_API int sv__start(int count, int value1, int buffer_size, int value2, int value3,
                      sv_control **handle, int *err);
/* Records the calling process's id in the record, resets its position and
 * returns the id. */
FSP_API int sv__connect(sv_control *control, int *err);
/* Move to the next buffer (back to 0 after the last) and wait for it to be
 * filled; signal a filled buffer; step the last returned buffer back and
 * signal it free. Each fails (0) with SV_NOT_AVAILABLE. */
FSP_API int sv__getbuf(sv_control *control, int *err);
FSP_API int sv__putbuf(sv_control *control, int *err);
FSP_API int sv__retbuf(sv_control *control, int *err);
/* With a recorded child: frees the record and, unless the child is the
 * caller itself, waits for a child to end (ev__waitpid); with none does
 * nothing. unused1 and unused2 are ignored.
 * Returns 1. */
FSP_API int sv__stop(sv_control *control, void *unused1, void *unused2, int *err);

FSP_END_DECLS

#endif
