// Program manager: the version line.
#include "platform/program_manager.h"
#include "platform/terminal_output.h"

void pr__print_version(const char *text)
{
    tio__printf(4, "%s\n", text ? text : "");
}
