/* rk__: rock files. A daemon holds <temp>/<program>.lck locked for as long as
 * it runs; the file carries its process id and the interfaces it listens
 * on, so a second instance learns where the first one is. */
#ifndef KD_PLATFORM_ROCK_FILES_H
#define KD_PLATFORM_ROCK_FILES_H

#include "platform/common/export.h"
#include "platform/network/network_database.h"

#define RK_ERR_NO_MEMORY 0x20002001
#define RK_ERR_EXISTS 0x20002002
#define RK_ERR_SHORT_READ 0x20002003
#define RK_ERR_SHORT_WRITE 0x20002004
#define RK_ERR_CANT_LOCK 0x20002005
#define RK_ERR_INVALID 0x20002006
#define RK_ERR_CHILD_NEVER_LOCKED 0x20002007
#define RK_ERR_BAD_KEY 0x20002008

/* rk__relock operations */
#define RK_RELOCK_RELEASE 1
#define RK_RELOCK_TAKE 2

FSP_BEGIN_DECLS

FSP_API int rk__init(void);
FSP_API void rk__term(void);
FSP_API int rk__create(const char *path, int mode, int *descriptor, nd_iface_list **interfaces,
                       int *pid, int *err);
FSP_API int rk__set_ifl(int descriptor, const nd_iface_list *interfaces, int *err);
FSP_API int rk__delete(const char *path, int descriptor, int *err);
FSP_API int rk__relock(int descriptor, int operation, int *err);
FSP_API int rk__wait_for_child(int descriptor, int *err);

FSP_END_DECLS

#endif
