/* Shared memory (ssm__): named sections of memory that processes of one
 * host map together.
 *
 * A section is named by the leaf of the path the caller gives (two paths
 * with the same leaf name the same section). It is a POSIX shared-memory
 * object of that name, mode 0600, so only processes of the creator's user
 * attach it. A section lives while any process has it attached: the last
 * detach removes the name, and a section left by processes that all died is
 * replaced by the next create. The module takes no lock on the contents;
 * the processes agree through their own protocol (post_wait.h).
 *
 * Errors are those of module 24 ("zid.ssm"); system failures are 0x10000000
 * plus the system error. */
#ifndef KD_PLATFORM_SHARED_MEMORY_H
#define KD_PLATFORM_SHARED_MEMORY_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by ssm__init. */
#define SSM_VERSION 10000

/* The module's error codes (module 24, "zid.ssm"). */
#define SSM_ERRORS(X)                                                                              \
    X(SSM_ERR_NO_MEMORY, 0x20001801, "out of memory")                                              \
    X(SSM_ERR_IN_USE, 0x20001802, "shared memory already in use")                                  \
    X(SSM_ERR_NOT_IN_USE, 0x20001803, "shared memory not in use")                                  \
    X(SSM_ERR_NO_SEGMENTS, 0x20001804, "system is out of shared segments")                         \
    X(SSM_ERR_SHORT_READ, 0x20001805, "read fewer bytes than expected")
enum { SSM_ERRORS(ER_CODE_CONSTANT) };

/* ssm__attach flags */
#define SSM_ATTACH_CREATE 0x1 /* create a new section of the given size */

/* The longest section name, NUL included. */
#define SSM_NAME_SIZE 256

/* An attached section (tag "FSPssm/handle"). */
typedef struct ssm_handle {
    void *address; /* the mapped section */
    int mapping;   /* the section's descriptor */
    int size;      /* the size given at attach */
    int flags;     /* the attach flags */
    char name[SSM_NAME_SIZE];
    int mapped_size; /* the size mapped */
} ssm_handle;

FSP_BEGIN_DECLS

/* Counted init and term. The first init initialises the error, memory and
 * file modules and registers the error table. Returns SSM_VERSION. */
FSP_API int ssm__init(void);
FSP_API void ssm__term(void);

/* Attaches the section named by the leaf of path and maps all of it for
 * reading and writing. With SSM_ATTACH_CREATE a new section of size bytes
 * (zero-filled) is made; else an existing one is opened and size is only
 * recorded. unused is ignored. Errors: SSM_ERR_IN_USE (create: the section
 * exists), SSM_ERR_NOT_IN_USE (open: no such section), SSM_ERR_NO_MEMORY,
 * errors of taking the leaf, 0x10000000 plus the system error. */
FSP_API int ssm__attach(const char *path, int size, void *unused, int flags, ssm_handle **handle,
                        int *err);
/* Unmaps the section, closes it and frees the handle; the last process to
 * detach removes the section. Errors: 0x10000000 plus the system error (the
 * handle then stays). */
FSP_API int ssm__detach(ssm_handle *handle, int *err);

/* Removes every section whose name begins with prefix (a leaf) that no
 * process holds: what processes that died left behind, which on this
 * platform outlives them. A section still being made is left alone.
 * Errors: 0x10000000 plus the system error of reading the section list. */
FSP_API int ssm__remove_abandoned(const char *prefix, int *err);

/* What a remover does with an abandoned section before its name goes: the
 * section mapped whole (size bytes), while no process can attach it. */
typedef void (*ssm_release_fn)(void *address, int size, void *arg);

/* As ssm__remove_abandoned, handing each section it removes to release
 * first (with arg), so that what the section names outside itself can go
 * with it. */
FSP_API int ssm__remove_abandoned_with(const char *prefix, ssm_release_fn release, void *arg,
                                       int *err);

FSP_END_DECLS

#endif
