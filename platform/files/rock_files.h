/* rk__: rock files. A daemon holds <temp>/<program>.lck locked for as long as
 * it runs; the file carries its process id and the interfaces it listens
 * on, so a second instance learns where the first one is. */
#ifndef KD_PLATFORM_ROCK_FILES_H
#define KD_PLATFORM_ROCK_FILES_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"

/* Version returned by rk__init. */
#define RK_VERSION 10000

/* The module's error codes (module 32, "zid.rk", "ZID rock file manager"). */
#define RK_ERRORS(X)                                                                               \
    X(RK_ERR_NO_MEMORY, 0x20002001, "out of memory")                                               \
    X(RK_ERR_EXISTS, 0x20002002, "rock file exists")                                               \
    X(RK_ERR_SHORT_READ, 0x20002003, "read fewer bytes than expected")                             \
    X(RK_ERR_SHORT_WRITE, 0x20002004, "wrote fewer bytes than expected")                           \
    X(RK_ERR_CANT_LOCK, 0x20002005, "can't lock rock file")                                        \
    X(RK_ERR_INVALID, 0x20002006, "rock file locked but invalid")                                  \
    X(RK_ERR_CHILD_NEVER_LOCKED, 0x20002007, "child never locked rock file")                       \
    X(RK_ERR_BAD_KEY, 0x20002008, "internal error - bad key")
enum { RK_ERRORS(ER_CODE_CONSTANT) };

/* rk__relock operations */
#define RK_RELOCK_RELEASE 1
#define RK_RELOCK_TAKE 2

FSP_BEGIN_DECLS

/* Initialises the module on the calling thread (counted); the first call
 * initialises the error, file, program and memory modules and registers the
 * error table. Returns RK_VERSION. */
FSP_API int rk__init(void);
/* Ends one rk__init; the last ends the modules rk__init started. */
FSP_API void rk__term(void);
/* Takes the rock file at path (created with mode when missing): on success
 * *descriptor holds it locked and emptied, for rk__set_ifl. When a running
 * holder has it, fails with RK_ERR_EXISTS and hands back the holder's *pid
 * and *interfaces (a tagged block "FSPrk/interface list" the caller frees).
 * Other failures (*descriptor -1, *pid -1, *interfaces null):
 * RK_ERR_CANT_LOCK (no locks on the file system), RK_ERR_INVALID (held, but
 * no valid contents within 30 seconds), RK_ERR_SHORT_READ, RK_ERR_NO_MEMORY,
 * or a system error. */
FSP_API int rk__create(const char *path, int mode, int *descriptor, nd_iface_list **interfaces,
                       int *pid, int *err);
/* Publishes this process's id and the interfaces (may be null) in the held
 * rock file. 0 with RK_ERR_NO_MEMORY, RK_ERR_SHORT_WRITE or a system error. */
FSP_API int rk__set_ifl(int descriptor, const nd_iface_list *interfaces, int *err);
/* Releases the lock, closes descriptor and removes the file at path. 0 with
 * a system error. */
FSP_API int rk__delete(const char *path, int descriptor, int *err);
/* Releases (RK_RELOCK_RELEASE) or takes (RK_RELOCK_TAKE, then writes this
 * process's id at the start) the second lock byte, the one a parent hands to
 * its child. 0 with RK_ERR_BAD_KEY for another operation, the errors of
 * fs__rec_lock, RK_ERR_SHORT_WRITE or a system error. */
FSP_API int rk__relock(int descriptor, int operation, int *err);
/* Waits up to two minutes for a child to take the second lock byte, then
 * returns 1. 0 with FS_ERR_NO_LOCKS, or RK_ERR_CHILD_NEVER_LOCKED. */
FSP_API int rk__wait_for_child(int descriptor, int *err);

FSP_END_DECLS

#endif
