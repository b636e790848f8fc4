/* The process-wide settings files depend on: the file-creation mask and
 * the working directory. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_io.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/internal/file_io_internal.h"

namespace kd::fs
{

/* The kernel reports the mask in the process status, so it can be read
 * without changing it under the feet of other threads. */
mode_t current_umask()
{
    FILE *f = std::fopen("/proc/self/status", "re");
    if (f != nullptr) {
        char line[256];
        unsigned int mask;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(f);
                return static_cast<mode_t>(mask);
            }
        std::fclose(f);
    }
    mode_t old = umask(022);
    umask(old);
    return old;
}

} // namespace kd::fs

int fs__get_umask(void)
{
    return static_cast<int>(kd::fs::current_umask());
}

int fs__set_umask(int mask)
{
    return static_cast<int>(umask(static_cast<mode_t>(mask & 0777)));
}

char *fs__getwd(char *buffer, int size, int *err)
{
    *err = 0;
    if (size <= 0 || buffer == nullptr) {
        *err = FS_ERR_BAD_ARG;
        return nullptr;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        *err = errno == ERANGE ? FS_ERR_PATH_TOO_LONG : kd::fs::sys_err(errno);
        return nullptr;
    }
    /* Inside the administrative directory the system names the stored
       form; callers get their own. */
    kd::cs::unmap_path(cwd);
    size_t len = std::strlen(cwd);
    if (len + 1 > static_cast<size_t>(size)) {
        *err = FS_ERR_PATH_TOO_LONG;
        return nullptr;
    }
    std::memcpy(buffer, cwd, len + 1);
    return buffer;
}
