/* Byte-range locks and the sharing rules of fs__open64, both on
 * open-file-description locks: they belong to the open file, are never
 * waited for, and exclude other openers (other processes, and other opens
 * in this one). */
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

namespace
{

/* Sharing is recorded as shared locks on four bytes far beyond any data:
 * "has read access", "has write access", "denies read", "denies write". An
 * open first records its own bytes, then looks for a conflicting record of
 * another open; of two opens racing, at least one sees the other. */
constexpr off_t marker_base = LLONG_MAX - 64;
enum { has_read = 0, has_write = 1, denies_read = 2, denies_write = 3 };

struct side_table {
    std::mutex lock;
    std::unordered_map<int, int> fds; /* handle -> descriptor holding its marks */
};

side_table &sides()
{
    static side_table t;
    return t;
}

int set_lock(int fd, short type, off_t start, off_t len)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

/* True when an open other than fd's holds a mark on byte. */
bool marked_by_other(int fd, int byte)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = marker_base + byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool no_lock_support(int e)
{
    return e == EINVAL || e == ENOLCK || e == EOPNOTSUPP;
}

} // namespace

namespace kd::fs
{

bool share_acquire(int fd, const char *mapped_path, int access, int flags, int *err)
{
    /* fd is fresh from open(): marks kept under its number belong to a
       handle that was closed behind our back. */
    share_release(fd);

    bool reads = access == FS_O_READ || access == FS_O_READWRITE;
    bool writes = access == FS_O_WRITE || access == FS_O_READWRITE;
    bool share_read = true, share_write = true;
    if (flags & FS_O_SHARE_READ) {
        share_read = access == FS_O_READ;
        share_write = false;
    } else if (flags & FS_O_SHARE_WRITER) {
        share_read = access != FS_O_WRITE;
        share_write = false;
    }

    /* Shared locks need a descriptor open for reading. */
    int marks = fd;
    if (!reads) {
        marks = open(mapped_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat a, b;
        if (marks < 0)
            return true; /* nothing to record with: this open takes part only as it can */
        if (fstat(fd, &a) != 0 || fstat(marks, &b) != 0 || a.st_dev != b.st_dev ||
            a.st_ino != b.st_ino) {
            close(marks);
            return true;
        }
    }
    struct mark {
        bool on;
        int byte;
        int conflicts_with;
    } wanted[] = {
        {reads, has_read, denies_read},
        {writes, has_write, denies_write},
        {!share_read, denies_read, has_read},
        {!share_write, denies_write, has_write},
    };
    for (const mark &m : wanted) {
        if (m.on && set_lock(marks, F_RDLCK, marker_base + m.byte, 1) != 0) {
            int e = errno;
            if (marks != fd)
                close(marks);
            else
                set_lock(fd, F_UNLCK, marker_base, 4);
            if (no_lock_support(e)) return true;
            *err = sys_err(e);
            return false;
        }
    }
    for (const mark &m : wanted) {
        if (m.on && marked_by_other(marks, m.conflicts_with)) {
            if (marks != fd)
                close(marks);
            else
                set_lock(fd, F_UNLCK, marker_base, 4);
            *err = sys_err(EBUSY);
            return false;
        }
    }
    if (marks != fd) {
        side_table &t = sides();
        std::lock_guard<std::mutex> hold(t.lock);
        t.fds[fd] = marks;
    }
    return true;
}

void share_release(int fd)
{
    side_table &t = sides();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.fds.find(fd);
    if (it != t.fds.end()) {
        close(it->second);
        t.fds.erase(it);
    }
}

} // namespace kd::fs

int fs__rec_lock(int descriptor, int operation, int32_t offset, int32_t length, int *err)
{
    *err = 0;
    if (operation < FS_LOCK_RELEASE || operation > FS_LOCK_EXCLUSIVE_NOWAIT) {
        *err = FS_ERR_BAD_LOCK_OP;
        return 0;
    }
    short type = F_UNLCK;
    if (operation != FS_LOCK_RELEASE) {
        /* An exclusive lock needs write access. A read-only descriptor could
           only hold a shared one, which a second process could hold too:
           refused before anything changes. */
        int mode = fcntl(descriptor, F_GETFL);
        if (mode < 0) {
            *err = errno;
            return 0;
        }
        if ((mode & O_ACCMODE) == O_RDONLY) {
            *err = FS_ERR_BAD_LOCK_OP;
            return 0;
        }
        type = F_WRLCK;
    }
    if (lseek(descriptor, offset, SEEK_SET) < 0) {
        *err = errno;
        return 0;
    }
    if (length == 0)
        return 1; /* an empty range holds nothing (a zero length would mean "to the end" here) */
    if (set_lock(descriptor, type, offset, static_cast<uint32_t>(length)) != 0) {
        int e = errno;
        if (e == EAGAIN || e == EACCES)
            *err = EACCES;
        else if (no_lock_support(e))
            *err = FS_ERR_NO_LOCKS;
        else
            *err = e;
        return 0;
    }
    return 1;
}
