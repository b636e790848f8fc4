/* Putting a small file that must survive a crash or a power cut in place:
 * written whole under a temporary name beside it, its data on disk, renamed
 * over the old file, and the directory on disk with the new name. */
#include "core/jobs/internal/job_manager_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/errors/errors.h"

bool kd::rj::replace_synced(int fd, const std::string &temp, const std::string &path, int *err)
{
    // The data first: a rename that reached the disk before the data would
    // leave an empty or short file under the old name after a power cut.
    if (fdatasync(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        unlink(temp.c_str());
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dfd >= 0 && fsync(dfd) == 0;
    if (!ok) *err = ER_SYSTEM_BASE + errno;
    if (dfd >= 0) close(dfd);
    return ok;
}
