// Internal to trvfsp: texts of C library error numbers and of system,
// socket and exception codes.
#ifndef KD_PLATFORM_SYSTEM_TEXTS_H
#define KD_PLATFORM_SYSTEM_TEXTS_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstdint>

namespace kd::er
{

// One more than the highest error number the C library knows.
int errno_count();

// The C library's message for error number n, cleaned, into out.
void errno_text(int n, char *out, int size);

// The text of system value v (socket and exception codes from the built-in
// table first, then the C library's message for a known error number);
// false when there is none.
bool system_text(int v, char *out, int size);

// The crash dump's name of a structured exception code, or null for a code
// the table does not know. Reads a constant table only (safe in a signal
// handler).
const char *exception_name(uint32_t code);

} // namespace kd::er

#endif
