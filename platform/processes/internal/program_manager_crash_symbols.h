// Symbol lookup for the crash state dump. Internal to the library.
#ifndef KD_PLATFORM_CRASH_SYMBOLS_H
#define KD_PLATFORM_CRASH_SYMBOLS_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstddef>
#include <cstdint>

namespace kd::pr
{

// Finds the function that holds `addr`: its name into `name`
// and its start address. False when no symbol covers the address. Without
// `demangle` the name stays as the symbol table has it and nothing is
// allocated (for use in a fault handler).
bool symbol_for(uintptr_t addr, char *name, size_t size, uintptr_t *start, bool demangle);

} // namespace kd::pr

#endif
