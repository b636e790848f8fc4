// Small helpers of the job routines: command lines, finished files, paths.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

bool add_option(std::string *line, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    *line += " ";
    *line += text;
    return true;
}

// A file that is already gone counts as removed. Any other failure is logged as errno plus
// ER_SYSTEM_BASE and returned as false.
bool remove_file(const char *path)
{
    if (unlink(path) == 0 || errno == ENOENT) return true;
    log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno, "can't delete %s", path);
    return false;
}

// Writes one character for each one read plus the terminator, so out needs strlen(path) + 1 bytes.
void slash_path(char *out, const char *path)
{
    for (; *path != '\0'; ++path, ++out)
        *out = *path == '\\' ? '/' : *path;
    *out = '\0';
}

} // namespace kd::svc
