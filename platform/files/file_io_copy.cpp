/* Copying a file. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/internal/file_io_internal.h"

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

namespace
{

using kd::fs::fail;
using kd::fs::store;
using kd::fs::sys_err;

/* Bytes asked of the kernel in one copy_file_range call. */
constexpr size_t kernel_chunk = size_t(1) << 30;
/* The buffer of a copy the kernel will not do (across some file systems). */
constexpr size_t buffer_size = size_t(256) << 10;

/* Copies the rest of in to out through a buffer; which file failed, or
 * FS_WHICH_NONE. */
int pump_buffered(int in, int out, int *err)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[buffer_size]);
    if (buf == nullptr) {
        *err = sys_err(ENOMEM);
        return FS_WHICH_FIRST;
    }
    int e = 0;
    kd::cs::CopyOutcome outcome = kd::cs::copy_rest(in, out, buf.get(), buffer_size, &e);
    if (outcome == kd::cs::COPY_DONE) return FS_WHICH_NONE;
    *err = e != 0 ? sys_err(e) : FS_ERR_SHORT_WRITE;
    return outcome == kd::cs::COPY_READ_FAILED ? FS_WHICH_FIRST : FS_WHICH_SECOND;
}

/* Copies every byte of in (size bytes when it was examined) to out inside
 * the kernel, and through a buffer when the kernel refuses; which file
 * failed, or FS_WHICH_NONE. */
int pump(int in, int out, off_t size, int *err)
{
    off_t done = 0;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, kernel_chunk, 0);
        if (n > 0) {
            done += n;
            /* A file that reports its size ends there; one that reports
               none (as some system files do) is copied until it ends. */
            if (size > 0 && done >= size) return FS_WHICH_NONE;
            continue;
        }
        if (n == 0) return FS_WHICH_NONE;
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
            *err = sys_err(errno);
            return FS_WHICH_SECOND;
        }
        /* Anything else (file systems that cannot copy between them, read
           and write errors): the buffered copy takes over where this one
           stopped, and tells which file is at fault. */
        return pump_buffered(in, out, err);
    }
}

/* The checks of the destination's own status, in their order; 0 when it may
 * be replaced. */
int refusal(const struct stat &dst, const struct stat &src, int options)
{
    if (!(options & FS_COPY_REPLACE)) return EEXIST;
    if (S_ISDIR(dst.st_mode)) return EISDIR;
    /* A symbolic link is not a regular file: it is never replaced, so
       nothing is written through it. */
    if (!S_ISREG(dst.st_mode)) return EEXIST;
    /* Truncating the destination would empty the source itself. */
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return EINVAL;
    return 0;
}

/* Where a file of a copy is found: a directory and a name in it; outside a
 * walk, the working directory and the whole mapped path. */
struct spot {
    int dir;
    const char *name;
};

/* The source. The entry a walk is visiting is opened in the directory the
 * walk holds open, under the name the walk found there: a tree copy does not
 * look every directory above each file up again. Below the administrative
 * directory the stored names differ from the caller's, and the path is
 * looked up as given. */
spot source_spot(const char *source, const char *mapped)
{
    kd::fs::VisitedEntry *v = kd::fs::visited_entry();
    if (v != nullptr && v->raw != nullptr && std::strcmp(source, v->path) == 0 &&
        std::strcmp(source, mapped) == 0 && !kd::cs::is_mapped(source))
        return {v->dirfd, v->raw};
    return {AT_FDCWD, mapped};
}

/* The destination. The parallel entry of a walk is created in its
 * directory, opened by the first copy into it and kept while the walk
 * visits the files there. */
spot destination_spot(const char *destination, const char *mapped)
{
    spot whole = {AT_FDCWD, mapped};
    kd::fs::VisitedEntry *v = kd::fs::visited_entry();
    if (v == nullptr || !v->has_parallel || std::strcmp(destination, v->parallel) != 0)
        return whole;
    const char *slash = std::strrchr(mapped, '/');
    if (slash == nullptr) return whole;
    const char *leaf = slash + 1;
    if (leaf[0] == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0)
        return whole;
    size_t dir_len = slash == mapped ? 1 : static_cast<size_t>(slash - mapped);
    if (v->target_fd < 0 || std::strncmp(v->target, mapped, dir_len) != 0 ||
        v->target[dir_len] != '\0') {
        if (v->target_fd >= 0) close(v->target_fd);
        std::memcpy(v->target, mapped, dir_len);
        v->target[dir_len] = '\0';
        do {
            v->target_fd = open(v->target, O_PATH | O_DIRECTORY | O_CLOEXEC);
        } while (v->target_fd < 0 && errno == EINTR);
        if (v->target_fd < 0) {
            /* The copy finds out for itself what is wrong there. */
            v->target[0] = '\0';
            return whole;
        }
    }
    return {v->target_fd, leaf};
}

/* Why a source that could not be opened (open's errno e) fails the copy:
 * its status first, then the destination's, then the open itself. */
int source_refused(spot from, spot to, int options, int e, int *which)
{
    struct stat src, dst;
    *which = FS_WHICH_FIRST;
    if (fstatat(from.dir, from.name, &src, 0) != 0) return errno;
    if (fstatat(to.dir, to.name, &dst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return sys_err(e);
        *which = FS_WHICH_SECOND;
        return errno;
    }
    int why = refusal(dst, src, options);
    if (why == 0) return sys_err(e);
    *which = FS_WHICH_SECOND;
    return why;
}

/* Opens an existing destination for replacing; the descriptor, or -1 with
 * *err set. Never follows a link, whatever was put there since the check. */
int open_existing(spot to, const char *dst_path, const struct stat &src, int options, int *err)
{
    struct stat dst;
    if (fstatat(to.dir, to.name, &dst, AT_SYMLINK_NOFOLLOW) != 0) {
        *err = errno;
        return -1;
    }
    if ((*err = refusal(dst, src, options)) != 0) return -1;
    bool readable = true;
    int out = openat(to.dir, to.name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0 && errno == EACCES) {
        readable = false;
        out = openat(to.dir, to.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (out < 0) {
        *err = sys_err(errno);
        return -1;
    }
    struct stat now;
    /* Sharing is settled before the file is truncated, so that a refused
       copy never damages the file of the one holding it. */
    if (fstat(out, &now) != 0)
        *err = sys_err(errno);
    else if ((*err = refusal(now, src, options)) == 0 &&
             kd::fs::share_acquire(out, readable, dst_path, FS_O_WRITE, 0, err) &&
             ftruncate(out, 0) != 0)
        *err = sys_err(errno);
    if (*err != 0) {
        close(out);
        return -1;
    }
    return out;
}

} // namespace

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

    spot from = source_spot(source, src_path);
    spot to = destination_spot(destination, dst_path);
    int in;
    do {
        in = openat(from.dir, from.name, O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) {
        int at_fault;
        int why = source_refused(from, to, options, errno, &at_fault);
        return fail(at_fault, why, which, err, name, name_size,
                    at_fault == FS_WHICH_FIRST ? source : destination);
    }
    struct stat src;
    int why = 0;
    if (fstat(in, &src) != 0)
        why = errno;
    else if (S_ISDIR(src.st_mode))
        why = EISDIR;
    else if (!kd::fs::share_acquire(in, true, src_path, FS_O_READ, 0, err))
        why = *err;
    if (why != 0) {
        close(in);
        return fail(FS_WHICH_FIRST, why, which, err, name, name_size, source);
    }

    /* The mode goes with the create itself; the process mask is left alone
       because other threads create files at the same time. A new file is
       opened for reading too, which lets its sharing marks sit on it. */
    bool exact_mode = (options & FS_COPY_SOURCE_MODE) != 0;
    mode_t mode = exact_mode ? src.st_mode & 07777 & ~(S_ISUID | S_ISGID | S_ISVTX) : 0777;
    int out;
    do {
        out = openat(to.dir, to.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (out < 0 && errno == EINTR);
    if (out >= 0) {
        if (!kd::fs::share_acquire(out, true, dst_path, FS_O_WRITE, 0, err))
            *which = FS_WHICH_SECOND;
        else if (exact_mode && fchmod(out, mode) != 0)
            *err = errno, *which = FS_WHICH_SECOND;
    } else if (errno == EEXIST) {
        out = open_existing(to, dst_path, src, options, err);
        if (out < 0) {
            int e = *err;
            close(in);
            return fail(FS_WHICH_SECOND, e, which, err, name, name_size, destination);
        }
    } else {
        int e = errno;
        close(in);
        /* A destination whose own status cannot be read fails as such;
           otherwise the create's error is the answer. */
        struct stat dst;
        int why = fstatat(to.dir, to.name, &dst, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT
                      ? errno
                      : sys_err(e);
        return fail(FS_WHICH_SECOND, why, which, err, name, name_size, destination);
    }

    if (*err == 0) *which = pump(in, out, src.st_size, err);
    if (*err == 0 && !store(name, name_size, destination))
        *err = FS_ERR_PATH_TOO_LONG, *which = FS_WHICH_SECOND;
    kd::fs::share_release(out);
    if (close(out) != 0 && *err == 0) *err = sys_err(errno), *which = FS_WHICH_SECOND;
    kd::fs::share_release(in);
    if (close(in) != 0 && *err == 0) *err = sys_err(errno), *which = FS_WHICH_FIRST;
    if (*err != 0) {
        /* No partial copy stays behind. */
        unlinkat(to.dir, to.name, 0);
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
