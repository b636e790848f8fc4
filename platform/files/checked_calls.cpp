/* The checked calls: each is the C library call on the mapped path. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"

namespace
{

/* The kernel's no-replace rename; false with errno EINVAL when the file
 * system cannot do it. */
int rename_noreplace(const char *from, const char *to)
{
    // The flag makes the kernel test for the target and rename in one step, so an existing target
    // gives EEXIST and stays untouched.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean the flag or the call is unsupported. Other errors, such as EEXIST or
    // EXDEV, go back with errno intact; cs__movefileex relies on seeing EXDEV.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    /* File systems without the flag: refuse an existing target ourselves. */
    struct stat st;
    // lstat makes a dangling symbolic link at the target count as existing, where stat would
    // report it absent.
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

// Best effort: a failed open or fsync is not reported, and errno may change, so callers must not
// read an earlier errno after it.
void sync_path(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

/* Directory holding path ("." for a bare name). */
void sync_parent(const char *path)
{
    char dir[CS_PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    if (slash == nullptr)
        std::strcpy(dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    // A rename changes the directory, and flushing the file alone does not make its new name
    // durable.
    sync_path(dir, O_RDONLY | O_DIRECTORY);
}

/* Copies a regular file across file systems: into a private new file beside
 * the target, flushed, then moved into place; the source is removed last. */
int copy_across(const char *from, const char *to, bool replace)
{
    // O_NOFOLLOW makes a symbolic link as source fail with ELOOP instead of having its target
    // copied.
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return -1;
    struct stat st;
    if (fstat(in, &st) != 0) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    // Directories and special files are not copied; EXDEV is the error the plain rename gave.
    if (!S_ISREG(st.st_mode)) {
        close(in);
        errno = EXDEV;
        return -1;
    }
    // Building the name from the target keeps the temporary in the same directory, so the final
    // rename stays within one file system. The suffix and its terminator take 10 bytes of the 16
    // extra.
    char temp[CS_PATH_MAX + 16];
    std::snprintf(temp, sizeof temp, "%s.mvXXXXXX", to);
    int out = mkstemp(temp);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    char buf[32768];
    int e = 0;
    // A write that returns 0 leaves the error at 0; EIO keeps that failure from passing as success
    // below.
    if (kd::cs::copy_rest(in, out, buf, sizeof buf, &e) != kd::cs::COPY_DONE && e == 0) e = EIO;
    // mkstemp creates the file with mode 0600, so the source's permission bits must be set
    // explicitly.
    if (!e && fchmod(out, st.st_mode & 07777) != 0) e = errno;
    // Flushed before the rename, so that the target name does not reach disk ahead of its data.
    if (!e && fsync(out) != 0) e = errno;
    if (close(out) != 0 && !e) e = errno;
    close(in);
    if (!e && (replace ? rename(temp, to) : rename_noreplace(temp, to)) != 0) e = errno;
    // The source is still in place on this path. errno is set after unlink, which may overwrite
    // it.
    if (e) {
        unlink(temp);
        errno = e;
        return -1;
    }
    unlink(from);
    return 0;
}

} // namespace

namespace kd::cs
{

// Copies from the current offsets of both descriptors to end of file and leaves both open. size
// must be above 0, since a zero-length read looks like end of file. *error is written only on
// failure.
CopyOutcome copy_rest(int in, int out, char *buf, size_t size, int *error)
{
    for (;;) {
        ssize_t n = read(in, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            return COPY_READ_FAILED;
        }
        if (n == 0) return COPY_DONE;
        // write may take less than asked: if 20000 of 32768 bytes go out, the next pass writes the
        // remaining 12768 from offset 20000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A zero return counts as failure, as retrying it could loop forever; error 0 tells it
            // apart from a system error.
            if (w <= 0) {
                *error = w < 0 ? errno : 0;
                return COPY_WRITE_FAILED;
            }
            done += w;
        }
    }
}

} // namespace kd::cs

int cs__access(const char *path, int mode)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return access(m, mode);
}

int cs__chmod(const char *path, mode_t mode)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return chmod(m, mode);
}

FILE *cs__fopen(const char *path, const char *mode)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return nullptr;
    return std::fopen(m, mode);
}

int cs__mkdir(const char *path, mode_t mode)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    /* Callers give file-like modes such as 0644; an owner who may read the
       directory must also be able to enter it. */
    if (mode & 0400) mode |= 0100;
    // 0644 has become 0744 here: group and others gain no search permission, and the umask still
    // applies.
    return mkdir(m, mode);
}

// Returns 1 on success and 0 on failure, unlike the neighbouring calls that return 0 and -1.
// Unknown flags are refused with EINVAL before anything is touched.
int cs__movefileex(const char *from, const char *to, int flags)
{
    char f[CS_PATH_MAX], t[CS_PATH_MAX];
    if (from == nullptr || to == nullptr ||
        (flags & ~(CS_MOVEFILE_REPLACE_EXISTING | CS_MOVEFILE_COPY_ALLOWED |
                   CS_MOVEFILE_WRITE_THROUGH)) != 0) {
        errno = EINVAL;
        return 0;
    }
    if (!kd::cs::map_path(f, from) || !kd::cs::map_path(t, to)) return 0;
    bool replace = (flags & CS_MOVEFILE_REPLACE_EXISTING) != 0;
    int rc;
    if (replace) {
        /* A replacing move must never leave a target that lost its data. */
        sync_path(f, O_RDONLY | O_NOFOLLOW);
        rc = rename(f, t);
    } else {
        rc = rename_noreplace(f, t);
    }
    // Only EXDEV leads to a copy; an existing target without the replace flag fails with EEXIST
    // and stops here.
    if (rc != 0 && errno == EXDEV && (flags & CS_MOVEFILE_COPY_ALLOWED))
        rc = copy_across(f, t, replace);
    if (rc != 0) return 0;
    // Runs once the new name is in place, after a rename or a copy alike; a failed flush does not
    // change the result.
    if (flags & CS_MOVEFILE_WRITE_THROUGH) sync_parent(t);
    return 1;
}

int cs__open(const char *path, int flags, mode_t mode)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return open(m, flags, mode);
}

// Unlike POSIX rename, refuses an existing target with EEXIST. A move across file systems fails
// with EXDEV, with no copy attempted.
int cs__rename(const char *from, const char *to)
{
    char f[CS_PATH_MAX], t[CS_PATH_MAX];
    if (!kd::cs::map_path(f, from) || !kd::cs::map_path(t, to)) return -1;
    return rename_noreplace(f, t);
}

int cs__rmdir(const char *path)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return rmdir(m);
}

int cs__stat(const char *path, struct stat *status)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return stat(m, status);
}

// Describes a symbolic link itself, where cs__stat follows it.
int cs__lstat(const char *path, struct stat *status)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return lstat(m, status);
}

int cs__unlink(const char *path)
{
    char m[CS_PATH_MAX];
    if (!kd::cs::map_path(m, path)) return -1;
    return unlink(m);
}
