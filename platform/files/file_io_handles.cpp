/* Handle I/O with 64-bit offsets, status records, unlinking and the
 * blocking mode of a socket. */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

namespace
{

// Opens, reads, writes, seeks, truncates and examines files through POSIX descriptors, turning
// failures into a 0 or false return with *err set. Offsets cross the interface as 32-bit halves,
// which join assembles and fs__lseek64 splits again; the high half carries the sign, so high -1
// with low 0xFFFFFFFF is -1. A handle opened here holds a sharing claim from share_acquire, which
// is why it has to be closed through fs__close64. Path status calls go through path_status, which
// differs only in the function it is given.
int64_t join(uint32_t low, int32_t high)
{
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// dev takes st_rdev, the device a node stands for, not the file system holding the file. Times are
// cut to 32 bits of whole seconds.
void fill_record(const struct stat &st, fs__stat_record *r)
{
    r->size = st.st_size;
    r->mode = st.st_mode;
    r->uid = static_cast<int32_t>(st.st_uid);
    r->gid = static_cast<int32_t>(st.st_gid);
    r->dev = static_cast<uint32_t>(st.st_rdev);
    r->mtime = static_cast<uint32_t>(st.st_mtime);
    r->ctime = static_cast<uint32_t>(st.st_ctime);
}

int path_status(const char *path, fs__stat_record *record, int *err,
                int (*call)(const char *, struct stat *))
{
    *err = 0;
    struct stat st;
    int rc;
    do {
        rc = call(path, &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *err = errno;
        return 0;
    }
    fill_record(st, record);
    return 1;
}

} // namespace

namespace kd::fs
{

// On success the caller owns *handle and its sharing claim. On failure the descriptor is closed
// and *handle is not written.
bool open_mapped(const char *mapped, int flags, int mode, int extra_oflags, int *handle, int *err)
{
    int access = flags & FS_O_ACCESS_MASK;
    int oflags = access == FS_O_READ ? O_RDONLY : access == FS_O_WRITE ? O_WRONLY : O_RDWR;
    bool create = flags & FS_O_CREATE, truncate = flags & FS_O_TRUNCATE,
         exclusive = flags & FS_O_EXCLUSIVE;
    if (create && exclusive)
        oflags |= O_CREAT | O_EXCL;
    else if (create)
        oflags |= O_CREAT;
    // An exclusive create can only yield a new, empty file, so there is nothing to truncate.
    bool truncate_later = truncate && !(create && exclusive);

    int fd;
    do {
        fd = open(mapped, oflags | extra_oflags, static_cast<mode_t>(mode & 07777));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = sys_err(errno);
        return false;
    }
    /* Sharing is settled before the file is truncated, so that an open that
       is refused never damages the file of the one holding it. */
    if (!share_acquire(fd, access != FS_O_WRITE, mapped, access, flags, err)) {
        close(fd);
        return false;
    }
    if (truncate_later && ftruncate(fd, 0) != 0) {
        *err = sys_err(errno);
        // The claim is dropped while the descriptor is still open; once closed, its number may be
        // given to another thread's open.
        share_release(fd);
        close(fd);
        return false;
    }
    *handle = fd;
    return true;
}

} // namespace kd::fs

int fs__open64(const char *path, int flags, int mode, int *handle, int *err)
{
    *err = 0;
    *handle = FS_INVALID_HANDLE;
    // Access with every mask bit set is refused here, since open_mapped would otherwise treat it
    // as read and write.
    if ((flags & FS_O_ACCESS_MASK) == FS_O_ACCESS_MASK || path == nullptr) {
        *err = FS_ERR_BAD_ARG;
        return 0;
    }
    char mapped[CS_PATH_MAX];
    if (!kd::cs::map_path(mapped, path)) {
        *err = FS_ERR_PATH_TOO_LONG;
        return 0;
    }
    return kd::fs::open_mapped(mapped, flags, mode, 0, handle, err);
}

int fs__close64(int handle, int *err)
{
    *err = 0;
    // Release comes before close because the number can be reused as soon as close returns, and a
    // later release could then hit another file's claim.
    kd::fs::share_release(handle);
    if (close(handle) != 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    return 1;
}

int fs__lseek64(int handle, uint32_t offset_low, int32_t offset_high, int whence,
                uint32_t position[2], int *err)
{
    *err = 0;
    if (whence < FS_SEEK_SET || whence > FS_SEEK_END) {
        *err = FS_ERR_BAD_ARG;
        return 0;
    }
    // Indexed by whence, so the order must match the FS_SEEK_ values, and the range check above
    // guards the index.
    static const int how[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t at = lseek(handle, join(offset_low, offset_high), how[whence]);
    if (at < 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    // The low half goes first: an offset of 5 GiB, 0x140000000, gives position {0x40000000, 1}.
    position[0] = static_cast<uint32_t>(static_cast<uint64_t>(at));
    position[1] = static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32);
    return 1;
}

int fs__read64(int handle, void *buffer, uint32_t n, uint32_t *count, int *err)
{
    *err = 0;
    *count = 0;
    ssize_t got;
    do {
        // Only interruptions are retried. A short read is a success, so *count may be below n, and
        // for a file 0 means its end.
        got = read(handle, buffer, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    *count = static_cast<uint32_t>(got);
    return 1;
}

int fs__write64(int handle, const void *buffer, uint32_t n, uint32_t *count, int *err)
{
    *err = 0;
    *count = 0;
    ssize_t put;
    do {
        // A partial write also returns 1; the caller has to compare *count with n and send the
        // rest.
        put = write(handle, buffer, n);
    } while (put < 0 && errno == EINTR);
    if (put < 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    *count = static_cast<uint32_t>(put);
    return 1;
}

int fs__ftruncate64(int handle, uint32_t length_low, uint32_t length_high, int *err)
{
    *err = 0;
    int64_t length = join(length_low, static_cast<int32_t>(length_high));
    // The file position moves to the new end and stays there, even if the truncation then fails. A
    // length with its top bit set becomes negative and is refused by lseek.
    if (lseek(handle, length, SEEK_SET) < 0 || ftruncate(handle, length) != 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    return 1;
}

int fs__fstat64(int handle, fs__stat_record *record, int *err)
{
    *err = 0;
    // Clearing first leaves a zeroed record on failure, and dev stays 0 on success because it is
    // not filled below.
    std::memset(record, 0, sizeof *record);
    struct stat st;
    if (fstat(handle, &st) != 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    uint32_t type;
    // Directories, block devices and other kinds not listed fail with FS_ERR_FILE_TYPE.
    if (S_ISREG(st.st_mode))
        type = FS_MODE_REGULAR;
    else if (S_ISCHR(st.st_mode))
        type = FS_MODE_CHAR;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        type = FS_MODE_PIPE;
    else {
        *err = FS_ERR_FILE_TYPE;
        return 0;
    }
    /* The owner's read and write bits stand for everybody. */
    uint32_t owner = (st.st_mode >> 6) & 06;
    // A file of mode 0640 is reported as 0666 and one of 0400 as 0444; execute bits are dropped.
    record->mode = type | (owner << 6) | (owner << 3) | owner;
    record->size = S_ISREG(st.st_mode) ? st.st_size : 0;
    record->uid = static_cast<int32_t>(st.st_uid);
    record->gid = static_cast<int32_t>(st.st_gid);
    record->mtime = static_cast<uint32_t>(st.st_mtime);
    record->ctime = static_cast<uint32_t>(st.st_ctime);
    return 1;
}

int fs__stat64(const char *path, fs__stat_record *record, int *err)
{
    return path_status(path, record, err, cs__stat);
}

int fs__lstat64(const char *path, fs__stat_record *record, int *err)
{
    return path_status(path, record, err, cs__lstat);
}

int fs__unlink(const char *path, int *err)
{
    *err = 0;
    if (cs__unlink(path) != 0) {
        *err = errno;
        return 0;
    }
    return 1;
}

int fs__set_blocking_io(int socket, int mode, int *err)
{
    *err = 0;
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // O_NONBLOCK changes. A mode other than FS_NONBLOCKING selects blocking.
    int fl = fcntl(socket, F_GETFL);
    if (fl < 0 || fcntl(socket, F_SETFL,
                        mode == FS_NONBLOCKING ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    return 1;
}
