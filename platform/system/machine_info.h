/* Machine information (mi__): operating-system type, host name, release,
 * processor architecture and host id, for host-information replies. */
#ifndef KD_PLATFORM_MACHINE_INFO_H
#define KD_PLATFORM_MACHINE_INFO_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by mi__init. */
#define MI_VERSION 10000

/* The module's error codes (module 36, "zid.mi"). */
#define MI_ERRORS(X) \
    X(MI_ERR_UNKNOWN_REQUEST, 0x20002401, "unrecognized request") \
    X(MI_ERR_NOT_AVAILABLE, 0x20002402, "requested info is not available")
enum { MI_ERRORS(ER_CODE_CONSTANT) };

/* Selectors of mi__get_info. */
#define MI_OS_TYPE 0
#define MI_HOST_NAME 1
#define MI_OS_RELEASE 2
#define MI_UNAVAILABLE 3 /* never available on this platform */
#define MI_PROCESSOR 4
#define MI_HOST_ID 5 /* empty on this platform */

/* The architecture code mi__archtype gives on this platform. */
#define MI_ARCH_CODE 8

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call initialises the error module and
 * registers the error table. Returns MI_VERSION. */
FSP_API int mi__init(void);
/* The last term releases the error module. */
FSP_API void mi__term(void);
/* The text of selector (MI_*), owned by the module; the values are gathered
 * by the first call on a thread. A missing or empty value gives "[??]" with
 * MI_ERR_NOT_AVAILABLE; an unknown selector "[unknown req]" with
 * MI_ERR_UNKNOWN_REQUEST; *err is 0 otherwise. */
FSP_API const char *mi__get_info(int selector, int *err);
/* The architecture code of this machine, MI_ARCH_CODE. */
FSP_API int mi__archtype(void);

FSP_END_DECLS

#endif
