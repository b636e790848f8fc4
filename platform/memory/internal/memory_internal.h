// Internal to trvfsp: what the memory manager's break hook did on the calling
// thread, for the tests (a debugger sets its breakpoint on the hook itself).
#ifndef KD_PLATFORM_MEMORY_INTERNAL_H
#define KD_PLATFORM_MEMORY_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

namespace kd::mm
{

// How many times the break hook ran on the calling thread's state.
int break_hook_runs();

// The allocation number that calls the break hook next (0: none).
int break_setting();

} // namespace kd::mm

#endif
