/* Machine information (mi__): operating-system type, host name, release,
 * processor architecture and host id, for host-information replies. */
#ifndef KD_PLATFORM_MACHINE_INFO_H
#define KD_PLATFORM_MACHINE_INFO_H

#include "platform/common/export.h"

#define MI_OS_TYPE 0
#define MI_HOST_NAME 1
#define MI_OS_RELEASE 2
#define MI_UNAVAILABLE 3
#define MI_PROCESSOR 4
#define MI_HOST_ID 5

FSP_BEGIN_DECLS

FSP_API int mi__init(void);
FSP_API void mi__term(void);
FSP_API const char *mi__get_info(int selector, int *err);
FSP_API int mi__archtype(void);

FSP_END_DECLS

#endif
