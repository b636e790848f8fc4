// Program manager: the version line.
#include "platform/processes/program_manager.h"
#include "platform/logs/terminal_output.h"

void pr__print_version(const char *text)
{
    tio__printf(4, "%s\n", text ? text : "");
}
