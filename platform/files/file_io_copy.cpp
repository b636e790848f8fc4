/* Copying a file. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/internal/file_io_internal.h"

namespace
{

constexpr int block = 32768;

/* Copies every byte of in to out; which file failed, or 0. */
int pump(int in, int out, int *err)
{
    static thread_local char buf[block];
    for (;;) {
        uint32_t got;
        if (!fs__read64(in, buf, block, &got, err)) return FS_WHICH_FIRST;
        if (got == 0) return 0;
        for (uint32_t done = 0; done < got;) {
            uint32_t put;
            if (!fs__write64(out, buf + done, got - done, &put, err)) return FS_WHICH_SECOND;
            if (put == 0) {
                *err = FS_ERR_SHORT_WRITE;
                return FS_WHICH_SECOND;
            }
            done += put;
        }
    }
}

} // namespace

namespace kd::fs
{

bool store(char *name, int name_size, const char *text)
{
    if (name == nullptr) return true;
    size_t len = std::strlen(text);
    if (name_size <= 0 || len + 1 > static_cast<size_t>(name_size)) return false;
    std::memcpy(name, text, len + 1);
    return true;
}

int fail(int which_value, int error, int *which, int *err, char *name, int name_size,
         const char *at)
{
    *which = which_value;
    *err = error;
    if (at != nullptr) store(name, name_size, at);
    return 0;
}

} // namespace kd::fs

using kd::fs::fail;
using kd::fs::store;

int fs__copy_file64(const char *source, const char *destination, int options, char *name,
                    int name_size, int *which, int *err)
{
    *err = 0;
    *which = FS_WHICH_NONE;
    char src_path[CS_PATH_MAX], dst_path[CS_PATH_MAX];
    if (!kd::cs::map_path(src_path, source))
        return fail(FS_WHICH_FIRST, FS_ERR_PATH_TOO_LONG, which, err, name, name_size, source);
    if (!kd::cs::map_path(dst_path, destination))
        return fail(FS_WHICH_SECOND, FS_ERR_PATH_TOO_LONG, which, err, name, name_size,
                    destination);
    struct stat src, dst;
    if (stat(src_path, &src) != 0)
        return fail(FS_WHICH_FIRST, errno, which, err, name, name_size, source);
    if (S_ISDIR(src.st_mode))
        return fail(FS_WHICH_FIRST, EISDIR, which, err, name, name_size, source);
    /* The destination's own status: a symbolic link there is not a regular
       file, so it is never replaced, and never written through. */
    bool exists = lstat(dst_path, &dst) == 0;
    if (!exists && errno != ENOENT)
        return fail(FS_WHICH_SECOND, errno, which, err, name, name_size, destination);
    if (exists) {
        if (!(options & FS_COPY_REPLACE))
            return fail(FS_WHICH_SECOND, EEXIST, which, err, name, name_size, destination);
        if (S_ISDIR(dst.st_mode))
            return fail(FS_WHICH_SECOND, EISDIR, which, err, name, name_size, destination);
        if (!S_ISREG(dst.st_mode))
            return fail(FS_WHICH_SECOND, EEXIST, which, err, name, name_size, destination);
        /* Truncating the destination would empty the source itself. */
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
            return fail(FS_WHICH_SECOND, EINVAL, which, err, name, name_size, destination);
    }

    int in, out;
    if (!kd::fs::open_mapped(src_path, FS_O_READ, 0, 0, &in, err))
        return fail(FS_WHICH_FIRST, *err, which, err, name, name_size, source);
    /* The mode goes with the create itself; the process mask is left alone
       because other threads create files at the same time. */
    bool exact_mode = (options & FS_COPY_SOURCE_MODE) != 0;
    int mode =
        exact_mode ? static_cast<int>(src.st_mode & 07777 & ~(S_ISUID | S_ISGID | S_ISVTX)) : 0777;
    int flags = exists ? (FS_O_WRITE | FS_O_TRUNCATE) : (FS_O_WRITE | FS_O_CREATE | FS_O_EXCLUSIVE);
    /* A link put in place of the destination since its status was read
       makes the open fail. */
    if (!kd::fs::open_mapped(dst_path, flags, mode, O_NOFOLLOW, &out, err)) {
        int e = *err, ignored;
        fs__close64(in, &ignored);
        return fail(FS_WHICH_SECOND, e, which, err, name, name_size, destination);
    }
    if (!exists && exact_mode && fchmod(out, static_cast<mode_t>(mode)) != 0)
        *err = errno, *which = FS_WHICH_SECOND;
    if (*err == 0) *which = pump(in, out, err);
    if (*err == 0 && !store(name, name_size, destination))
        *err = FS_ERR_PATH_TOO_LONG, *which = FS_WHICH_SECOND;
    int close_err;
    if (!fs__close64(out, &close_err) && *err == 0) *err = close_err, *which = FS_WHICH_SECOND;
    if (!fs__close64(in, &close_err) && *err == 0) *err = close_err, *which = FS_WHICH_FIRST;
    if (*err != 0) {
        /* No partial copy stays behind. */
        unlink(dst_path);
        store(name, name_size, *which == FS_WHICH_FIRST ? source : destination);
        return 0;
    }
    *which = FS_WHICH_NONE;
    if (options & FS_LIST_FILES) {
        std::printf("%s \"%s\" copied to \"%s\".\n", fs__object_type_str(&src), source,
                    destination);
        std::fflush(stdout);
    }
    return 1;
}
