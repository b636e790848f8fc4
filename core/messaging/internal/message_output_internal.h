// What the message output files share.
#ifndef KD_CORE_MESSAGE_OUTPUT_INTERNAL_H
#define KD_CORE_MESSAGE_OUTPUT_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/message_output.h instead"
#endif

#include <cstdarg>
#include <string>

namespace kd::cvio
{

// The program's name, empty while the program manager does not know it.
std::string program_name();

// Outputs at level through the installed function, without prefix.
void vprint_at(int level, const char *format, va_list args);

} // namespace kd::cvio

#endif
