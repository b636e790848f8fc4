// Parts of the crash state dump that its tests reach directly.
#ifndef KD_PLATFORM_CRASH_DUMP_INTERNAL_H
#define KD_PLATFORM_CRASH_DUMP_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstdint>

#include "platform/processes/program_manager.h"

namespace kd::pr
{

// Writes the argument lines a traceback shows under a frame whose saved frame
// pointer is at `frame`: with count 0 one "args:" line of the four words above
// the return address; else one "arg%2d:" line per argument word, each followed
// by a dump of the 32 bytes it points to when they can be read.
void dump_frame_args(pr__dump_output routine, void *arg, uintptr_t frame, int count);

} // namespace kd::pr

#endif
