// Internal to trvfsp: reads a module's block of the calling thread without
// the console messages of tls__get_module_context, for operations that must
// work (with defaults) on a thread that never initialised the module.
#ifndef KD_PLATFORM_MODULE_CONTEXT_INTERNAL_H
#define KD_PLATFORM_MODULE_CONTEXT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstdint>

namespace kd::tls
{

// The block of consumer on this thread, or null; never prints, never allocates.
void *peek_module_context(int consumer);

// The calling thread's context array (null when none): the thread-specific
// value of the library's key, kept here as well so that a module reaches its
// block on every call without a library call.
extern __thread uintptr_t *t_current_array __attribute__((tls_model("initial-exec")));

// Word 1 of an array (no consumer has it): non-zero once the array was handed
// out (tls__get_context, or the array tls__set_context returns or installs),
// so that its blocks may be used by several threads at once. Written by the
// thread that hands the array out, before any other thread can have it.
constexpr int kSharedWord = 1;

// A block, and whether other threads may use it at the same time. A block of
// an array never handed out is used by its owner thread alone and needs no
// lock.
struct ModuleBlock {
    void *block;
    bool shared;
};

// The block of consumer (a valid consumer number) on this thread, null when
// none, and whether it is shared; never prints, never allocates.
inline ModuleBlock peek_module_block(int consumer)
{
    uintptr_t *array = t_current_array;
    if (array == nullptr) return {nullptr, false};
    return {reinterpret_cast<void *>(array[consumer + 1]),
            __atomic_load_n(&array[kSharedWord], __ATOMIC_RELAXED) != 0};
}

} // namespace kd::tls

#endif
