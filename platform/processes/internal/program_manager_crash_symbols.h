// Modules, sections and symbols for the crash state dump. Everything here may
// run in a fault handler: it reads /proc/self/maps and the modules' files
// with plain system calls and takes no lock of the dynamic loader (a fault
// inside dlopen must not hang the dump).
#ifndef KD_PLATFORM_CRASH_SYMBOLS_H
#define KD_PLATFORM_CRASH_SYMBOLS_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <climits>
#include <cstddef>
#include <cstdint>

namespace kd::pr
{

// Where a code address lies: the file of its module, the module's section
// that holds it (numbered as the file's section headers number it, from 1)
// and the offset from that section's start.
struct LogicalAddress {
    char path[PATH_MAX];
    unsigned section;
    uintptr_t offset;
};

// False when no mapped file holds `addr` or its section headers do not cover
// it.
bool logical_address(uintptr_t addr, LogicalAddress *out);

// Finds the function that holds `addr`: its name into `name` and its start
// address. False when no symbol covers the address. Without `demangle` the
// name stays as the symbol table has it and nothing is allocated (for use in
// a fault handler).
bool symbol_for(uintptr_t addr, char *name, size_t size, uintptr_t *start, bool demangle);

// True when the n bytes at addr lie in one writable mapping.
bool writable(uintptr_t addr, size_t n);

// True when the module list can be read at all.
bool modules_known();

} // namespace kd::pr

#endif
