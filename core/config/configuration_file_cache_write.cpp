/* Writing a file of this host whole: one writer of a directory at a time,
 * each through a temporary name of its own, renamed over the file. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"

namespace
{

using kd::cvcf::sys_error;

constexpr char kTempMark[] = ".upd";

// The directory of a file, locked for writing while it lives. A lock on the
// directory rather than on the file: the file is replaced by every write, so
// a lock on it would hold only until the first rename.
struct DirLock {
    int fd = -1;
    ~DirLock()
    {
        if (fd >= 0) close(fd); // releases the lock
    }
    bool take(const std::string &dir)
    {
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return false;
        return true;
    }
};

// Removes what earlier writers of leaf left behind. Only called under the
// directory lock, so no temporary file found belongs to a live writer.
void remove_leftovers(int dir_fd, const std::string &leaf)
{
    const std::string old_name = leaf + kTempMark;
    const std::string own_prefix = "." + leaf + kTempMark + ".";
    int scan_fd = dup(dir_fd);
    if (scan_fd < 0) return;
    DIR *d = fdopendir(scan_fd);
    if (d == nullptr) {
        close(scan_fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (old_name == e->d_name ||
            std::strncmp(e->d_name, own_prefix.c_str(), own_prefix.size()) == 0)
            unlinkat(dir_fd, e->d_name, 0);
    }
    closedir(d);
}

int write_all(int fd, const char *data, int length)
{
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        done += static_cast<int>(n);
    }
    return 1;
}

} // namespace

bool kd::cvcf::is_update_temp(const char *entry)
{
    size_t len = std::strlen(entry);
    size_t mark = sizeof kTempMark - 1;
    if (len > mark && std::strcmp(entry + len - mark, kTempMark) == 0) return true;
    return entry[0] == '.' && std::strstr(entry + 1, ".upd.") != nullptr;
}

int kd::cvcf::write_local_file(int kind, const char *name, const char *data, int length,
                               int new_mode, int limit, int *err)
{
    *err = 0;
    char path[CVCF_UPDATE_PATH_MAX];
    if (!cvcf__build_name(kind, name, path, sizeof path, CVCF_NO_CREATE, err)) return 0;
    if (std::strlen(path) + sizeof kTempMark - 1 >= CVCF_UPDATE_PATH_MAX)
        return fail(err, CVCF_ERR_PATH_TOO_LONG);
    // Everything below works on the stored form of the names, so that the
    // temporary names sit beside the file's own in the directory listing.
    char mapped[CS_PATH_MAX];
    if (cs__map(mapped, path) != 0) return sys_error(err);
    std::string full(mapped);
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
    // A thread id names one live thread of the whole system, so no two
    // writers share a temporary name.
    std::string temp = "." + leaf + kTempMark + "." + std::to_string(gettid());

    DirLock lock;
    if (!lock.take(dir)) return sys_error(err);
    remove_leftovers(lock.fd, leaf);

    struct stat st;
    bool replacing =
        fstatat(lock.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    mode_t mode = replacing ? st.st_mode & static_cast<mode_t>(limit) & 07777
                            : static_cast<mode_t>(new_mode) & 07777;
    int fd = openat(lock.fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    replacing ? 0600 : mode);
    if (fd < 0) return sys_error(err);
    // The replaced file's mode is set after the open, so that the process's
    // umask does not change what that file had.
    if ((replacing && fchmod(fd, mode) != 0) || !write_all(fd, data, length) || fsync(fd) != 0) {
        int code = ER_SYSTEM_BASE + errno;
        unlinkat(lock.fd, temp.c_str(), 0);
        close(fd);
        return fail(err, code);
    }
    if (close(fd) != 0 || renameat(lock.fd, temp.c_str(), lock.fd, leaf.c_str()) != 0) {
        int code = ER_SYSTEM_BASE + errno;
        unlinkat(lock.fd, temp.c_str(), 0);
        return fail(err, code);
    }
    // The rename itself reaches the disk before the write is reported.
    if (fsync(lock.fd) != 0) return sys_error(err);
    return 1;
}
