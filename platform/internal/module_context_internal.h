// Internal to trvfsp: reads a module's block of the calling thread without
// the console messages of tls__get_module_context, for operations that must
// work (with defaults) on a thread that never initialised the module.
#ifndef KD_PLATFORM_MODULE_CONTEXT_INTERNAL_H
#define KD_PLATFORM_MODULE_CONTEXT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

namespace kd::tls
{

// The block of consumer on this thread, or null; never prints, never allocates.
void *peek_module_context(int consumer);

} // namespace kd::tls

#endif
