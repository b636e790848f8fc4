/* Host-independent error numbers: 0x20001A00 + n stands for a C library or
 * socket error number when it travels to another host. */
#ifndef KD_PLATFORM_PORTABLE_ERRORS_H
#define KD_PLATFORM_PORTABLE_ERRORS_H

#include "platform/common/export.h"

#define SY_PORTABLE_BASE 0x20001A00

FSP_BEGIN_DECLS

/* The portable code of a system value and 1; a value without one is copied
 * to *code and 0 is returned. */
FSP_API int sy__sys_to_zid(int value, int *code);
/* The system value of a portable code; any other code is copied. Returns 1. */
FSP_API int sy__zid_to_sys(int code, int *value);

FSP_END_DECLS

#endif
