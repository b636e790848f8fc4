/* Byte-range locks and the sharing rules of fs__open64, both on
 * open-file-description locks: they belong to the open file, are never
 * waited for, and exclude other openers (other processes, and other opens
 * in this one). */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

namespace
{

/* Sharing is recorded as locks on three bytes far beyond any data, so that
 * most opens record themselves and meet any conflict in one call:
 *   reading   readers hold a shared lock on it, an open that denies reading
 *             an exclusive one, and the kernel finds their conflict. Only
 *             opens with write access deny reading (a reader always lets
 *             others read), and an exclusive lock needs such a descriptor.
 *   no_write  opens that deny writing hold a shared lock on it; a writer
 *             that denies nothing takes an exclusive lock on it, which the
 *             kernel refuses while an open denies writing and which keeps
 *             such opens out while it is held.
 *   writing   a writer that finds the exclusive lock taken (by another
 *             writer, or by an open that denies writing) holds a shared lock
 *             here instead, as do writers that deny writing themselves.
 * A writer that falls back to `writing`, and an open that denies writing,
 * record first and then look at the other byte for another open's lock: of
 * two opens racing, at least one sees the other. On `no_write` a shared lock
 * is an open that denies writing; an exclusive one is only a writer. */
constexpr off_t marker_base = LLONG_MAX - 64;
enum { reading = 0, writing = 1, no_write = 2 };

struct side_table {
    std::mutex lock;
    std::unordered_map<int, int> fds; /* handle -> descriptor holding its marks */
    /* The size of fds, readable without the lock: most handles hold their
       marks themselves, and their opens and closes need not look. */
    std::atomic<size_t> count{0};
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

/* The type of a mark that an open other than fd's holds on the length bytes
 * at byte (F_RDLCK or F_WRLCK), or F_UNLCK when there is none. */
short mark_of_other(int fd, int byte, off_t length)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = marker_base + byte;
    fl.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return F_UNLCK;
    return fl.l_type;
}

/* A second descriptor of the file open as fd, for reading: shared locks need
 * one. -1 when the file cannot be read. */
int reopen_for_reading(int fd, const char *mapped_path)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int marks = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (marks >= 0 || errno != ENOENT) return marks;
    /* Without /proc: by name, and only when the name still leads to it. */
    marks = open(mapped_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    struct stat a, b;
    if (marks >= 0 && (fstat(fd, &a) != 0 || fstat(marks, &b) != 0 || a.st_dev != b.st_dev ||
                       a.st_ino != b.st_ino)) {
        close(marks);
        marks = -1;
    }
    return marks;
}

bool no_lock_support(int e)
{
    return e == EINVAL || e == ENOLCK || e == EOPNOTSUPP;
}

} // namespace

namespace kd::fs
{

bool share_acquire(int fd, bool fd_reads, const char *mapped_path, int access, int flags, int *err)
{
    /* fd is fresh from open(): marks kept under its number belong to a
       handle that was closed behind our back. */
    share_release(fd);

    bool reads = access != FS_O_WRITE;
    bool writes = access != FS_O_READ;
    bool deny_read = false, deny_write = false;
    if (flags & FS_O_SHARE_READ) {
        deny_read = access != FS_O_READ;
        deny_write = true;
    } else if (flags & FS_O_SHARE_WRITER) {
        deny_read = access == FS_O_WRITE;
        deny_write = true;
    }
    auto refused = [err](int e) {
        if (no_lock_support(e)) return true; /* this open takes part only as it can */
        *err = sys_err(e == EAGAIN || e == EACCES ? EBUSY : e);
        return false;
    };

    if ((reads || deny_read) &&
        set_lock(fd, deny_read ? F_WRLCK : F_RDLCK, marker_base + reading, 1) != 0)
        return refused(errno);
    if (!writes && !deny_write) return true;
    bool plain_writer = writes && !deny_write;
    if (plain_writer) {
        if (set_lock(fd, F_WRLCK, marker_base + no_write, 1) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return refused(errno);
    }

    int marks = fd_reads ? fd : reopen_for_reading(fd, mapped_path);
    if (marks < 0) return true;
    /* Writers look for opens that deny writing, and those for writers; an
       open that is both records and looks at both bytes. */
    int first = writes ? writing : no_write;
    off_t length = writes && deny_write ? 2 : 1;
    int look = deny_write ? writing : no_write;
    int e = 0;
    if (set_lock(marks, F_RDLCK, marker_base + first, length) != 0) {
        e = errno;
    } else {
        short other = mark_of_other(marks, look, length);
        /* A plain writer is kept out only by an open that denies writing. */
        if (plain_writer ? other == F_RDLCK : other != F_UNLCK) e = EBUSY;
    }
    if (e != 0) {
        /* The caller closes fd, which ends its own marks. */
        if (marks != fd) close(marks);
        return refused(e);
    }
    if (marks != fd) {
        side_table &t = sides();
        std::lock_guard<std::mutex> hold(t.lock);
        t.fds[fd] = marks;
        t.count.store(t.fds.size(), std::memory_order_release);
    }
    return true;
}

void share_release(int fd)
{
    side_table &t = sides();
    if (t.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.fds.find(fd);
    if (it != t.fds.end()) {
        close(it->second);
        t.fds.erase(it);
        t.count.store(t.fds.size(), std::memory_order_release);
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
