/* Stopwatch: one per process; prints CPU and elapsed time since the last
 * start and a throughput. */
#ifndef KD_PLATFORM_STOPWATCH_H
#define KD_PLATFORM_STOPWATCH_H

#include <stdint.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

FSP_API void sw_start(void);
FSP_API double sw_stop(int fd, int count, uint64_t bytes);

FSP_END_DECLS

#endif
