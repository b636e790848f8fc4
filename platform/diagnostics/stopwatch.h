/* Stopwatch (sw_): one per process, used by one thread at a time; prints CPU
 * and elapsed time since the last start and a throughput. */
#ifndef KD_PLATFORM_STOPWATCH_H
#define KD_PLATFORM_STOPWATCH_H

#include <stdint.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Records the process CPU time and the time now as the start. */
FSP_API void sw_start(void);
/* Measures CPU and elapsed time since the last start, writes the report line
 * ("cpu time: ...; elapsed time: ...", with per-item times when count is 2 or
 * more and the rate when bytes is above 0) to descriptor fd (nothing when fd
 * is below 0) and starts again. Returns the rate in bytes per second (0
 * without bytes or without elapsed time). */
FSP_API double sw_stop(int fd, int count, uint64_t bytes);

FSP_END_DECLS

#endif
