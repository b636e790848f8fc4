/* Shared memory sections over POSIX shared-memory objects.
 *
 * Every process that has a section attached holds a shared lock on it (an
 * open-file-description lock, dropped by the system when the process ends).
 * A detach that can turn its lock into an exclusive one is the last and
 * removes the name; a create that finds the name taken and can lock it
 * exclusively finds a section nobody holds, left by processes that died, and
 * replaces it. */
#include "platform/ipc/shared_memory.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_io.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

namespace
{

const er_table_row ssm_error_table[] = {SSM_ERRORS(ER_TABLE_ROW){0, nullptr}};

const char kHandleTag[] = "FSPssm/handle";

struct SsmState {
};
using SsmModule = kd::Module<SsmState, TLS_CONSUMER_SSM, SSM_VERSION>;

using kd::fail;

int system_error(int sys_errno)
{
    return ER_SYSTEM_BASE + sys_errno;
}

bool lock(int fd, short type)
{
    struct flock fl {
    };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when fd is still the object the name denotes.
bool still_named(int fd, const std::string &name)
{
    int again = shm_open(name.c_str(), O_RDONLY, 0);
    if (again < 0) return false;
    struct stat a {
    }, b{};
    bool same =
        fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
    close(again);
    return same;
}

// A section of that name that no process holds: a sized object (a new one
// is still empty while its creator sets it up) that takes an exclusive lock.
bool abandoned(const std::string &name)
{
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    struct stat st {
    };
    bool free = fstat(fd, &st) == 0 && st.st_size > 0 && lock(fd, F_WRLCK);
    close(fd);
    return free;
}

int create_section(const std::string &name, int size, int *fd, int *err)
{
    for (int attempt = 0;; ++attempt) {
        *fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (*fd >= 0) break;
        if (errno != EEXIST) return fail(err, system_error(errno));
        if (attempt > 0 || !abandoned(name)) return fail(err, SSM_ERR_IN_USE);
        shm_unlink(name.c_str());
    }
    int e = 0;
    if (!lock(*fd, F_RDLCK))
        e = errno;
    else if (ftruncate(*fd, size) != 0)
        e = errno;
    if (e == 0) return 1;
    close(*fd);
    shm_unlink(name.c_str());
    *fd = -1;
    return fail(err, system_error(e));
}

int open_section(const std::string &name, int *fd, int *mapped, int *err)
{
    *fd = shm_open(name.c_str(), O_RDWR, 0);
    if (*fd < 0) return fail(err, errno == ENOENT ? SSM_ERR_NOT_IN_USE : system_error(errno));
    struct stat st {
    };
    int code = 0;
    if (fstat(*fd, &st) != 0) code = system_error(errno);
    // Locked exclusively by a last detach, emptied, or no longer the named
    // one: the section is on its way out.
    else if (!lock(*fd, F_RDLCK) || st.st_size == 0 || !still_named(*fd, name))
        code = SSM_ERR_NOT_IN_USE;
    if (code == 0) {
        *mapped = static_cast<int>(st.st_size);
        return 1;
    }
    close(*fd);
    *fd = -1;
    return fail(err, code);
}

} // namespace

int ssm__init(void)
{
    return SsmModule::init([](SsmState &) {
        er__init();
        mm__init();
        fs__init();
        er__register("zid.ssm", "shared memory manager", ssm_error_table);
    });
}

void ssm__term(void)
{
    SsmModule::term([](SsmState &) {
        fs__term();
        mm__term();
        er__term();
    });
}

int ssm__attach(const char *path, int size, void *, int flags, ssm_handle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    char leaf[SSM_NAME_SIZE];
    int dir_length = 0;
    if (!fs__strip_leaf(path, &dir_length, leaf, sizeof leaf, err)) return 0;
    if (leaf[0] == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0)
        return fail(err, system_error(EINVAL));
    std::string name = std::string("/") + leaf;
    int fd = -1;
    int mapped = size;
    if (flags & SSM_ATTACH_CREATE) {
        if (size <= 0) return fail(err, system_error(EINVAL));
        if (!create_section(name, size, &fd, err)) return 0;
    } else if (!open_section(name, &fd, &mapped, err)) {
        return 0;
    }
    void *address =
        mmap(nullptr, static_cast<size_t>(mapped), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int code = 0;
    if (address == MAP_FAILED) code = system_error(errno);
    auto *h = code == 0 ? static_cast<ssm_handle *>(mm__calloc(kHandleTag, 1, sizeof(ssm_handle)))
                        : nullptr;
    if (code == 0 && h == nullptr) {
        munmap(address, static_cast<size_t>(mapped));
        code = SSM_ERR_NO_MEMORY;
    }
    if (code != 0) {
        close(fd);
        if (flags & SSM_ATTACH_CREATE) shm_unlink(name.c_str());
        return fail(err, code);
    }
    h->address = address;
    h->mapping = fd;
    h->size = size;
    h->flags = flags;
    size_t name_len = strnlen(leaf, sizeof h->name - 1);
    std::memcpy(h->name, leaf, name_len);
    h->name[name_len] = '\0';
    h->mapped_size = mapped;
    *handle = h;
    return 1;
}

int ssm__detach(ssm_handle *handle, int *err)
{
    *err = 0;
    if (handle->address != nullptr) {
        if (munmap(handle->address, static_cast<size_t>(handle->mapped_size)) != 0)
            return fail(err, system_error(errno));
        handle->address = nullptr;
    }
    if (lock(handle->mapping, F_WRLCK)) shm_unlink((std::string("/") + handle->name).c_str());
    if (close(handle->mapping) != 0) return fail(err, system_error(errno));
    mm__free(kHandleTag, handle);
    return 1;
}

int ssm__remove_abandoned(const char *prefix, int *err)
{
    return ssm__remove_abandoned_with(prefix, nullptr, nullptr, err);
}

int ssm__remove_abandoned_with(const char *prefix, ssm_release_fn release, void *arg, int *err)
{
    *err = 0;
    if (prefix == nullptr || prefix[0] == '\0' || std::strchr(prefix, '/') != nullptr)
        return fail(err, system_error(EINVAL));
    // The objects of shm_open lie in /dev/shm on Linux.
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr) return fail(err, system_error(errno));
    size_t n = std::strlen(prefix);
    while (dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, prefix, n) != 0) continue;
        std::string name = std::string("/") + e->d_name;
        // Held locked while the name is checked and removed, so a section
        // made again under that name in the meantime is never the one removed.
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0) continue;
        struct stat st {
        };
        if (fstat(fd, &st) == 0 && st.st_size > 0 && lock(fd, F_WRLCK) && still_named(fd, name)) {
            if (release != nullptr && st.st_size <= INT_MAX) {
                const size_t size = static_cast<size_t>(st.st_size);
                void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (address != MAP_FAILED) {
                    release(address, static_cast<int>(size), arg);
                    munmap(address, size);
                }
            }
            shm_unlink(name.c_str());
        }
        close(fd);
    }
    closedir(dir);
    return 1;
}
