// Opening, reading, writing and positioning a file of the local file
// system. Data is plain: the metadata travels in the attribute record.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntfs.h"

using kd::ntops::fail;
using kd::ntops::fail_errno;

namespace
{

constexpr int kHole = 4096;

bool all_zero(const unsigned char *p, size_t n)
{
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// A lock of another process that a writer holds over the file.
bool locked_by_other(int fd)
{
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

int open_for_reading(nt_entry *e)
{
    const char *name = nullptr;
    const int at = kd::ntops::lookup_at(e, &name);
    if (!S_ISREG(e->mode) && !S_ISDIR(e->mode)) {
        // Links and special files carry no data.
        if (!ntfs__build_record(e)) return -1;
        e->data_reached = 1;
        return 0;
    }
    // O_NONBLOCK stays on: it changes nothing for a regular file or a
    // directory, and a file swapped for a FIFO since it was stated must not
    // hang the backup.
    int flags = O_RDONLY | O_CLOEXEC | (e->followed ? 0 : O_NOFOLLOW) | O_NONBLOCK |
                (S_ISDIR(e->mode) ? O_DIRECTORY : 0);
    int fd = openat(at, name, flags | O_NOATIME);
    e->atime_kept = fd >= 0;
    if (fd < 0 && errno == EPERM) fd = openat(at, name, flags); // not the owner: no O_NOATIME
    if (fd < 0) {
        int err = 0;
        ntfs__last_error(e, &err);
        ntfs__build_record(e); // the names are still wanted
        return fail(e, err);
    }
    if (S_ISREG(e->mode) && locked_by_other(fd)) {
        close(fd);
        ntfs__build_record(e);
        return fail(e, NT_ERR_LOCKED);
    }
    e->fd = fd;
    e->read_pos = e->run_end = 0;
    e->runs_unknown = 0;
    if (!ntfs__build_record(e)) {
        close(fd);
        e->fd = -1;
        return -1;
    }
    e->data_reached = 1;
    return 1;
}

// The run of data or hole at read_pos and where it ends; false when the
// file system does not tell.
bool find_run(nt_entry *e)
{
    const off_t at = e->read_pos;
    const off_t data = lseek(e->fd, at, SEEK_DATA);
    if (data < 0) {
        if (errno != ENXIO) return false;
        // A hole up to the end, or the end itself (where a read says so).
        struct stat st;
        if (fstat(e->fd, &st) != 0) return false;
        e->run_hole = st.st_size > at;
        e->run_end = e->run_hole ? st.st_size : INT64_MAX;
        return true;
    }
    if (data > at) {
        e->run_hole = 1;
        e->run_end = data;
        return true;
    }
    const off_t hole = lseek(e->fd, at, SEEK_HOLE);
    if (hole < 0) return false;
    e->run_hole = 0;
    e->run_end = hole > at ? hole : INT64_MAX;
    return true;
}

// A sparse file's holes are zeros filled here: read, each of their pages
// would be allocated and zeroed in the page cache first. The bytes are
// those a plain read gives.
int read_sparse(nt_entry *e, unsigned char *p, int count)
{
    int got = 0;
    while (got < count) {
        if (!e->runs_unknown && e->run_end <= e->read_pos && !find_run(e)) e->runs_unknown = 1;
        size_t want = static_cast<size_t>(count - got);
        ssize_t n;
        if (!e->runs_unknown && e->run_hole) {
            want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(want), e->run_end - e->read_pos));
            std::memset(p + got, 0, want);
            n = static_cast<ssize_t>(want);
        } else {
            if (!e->runs_unknown)
                want = static_cast<size_t>(
                    std::min<int64_t>(static_cast<int64_t>(want), e->run_end - e->read_pos));
            n = pread(e->fd, p + got, want, e->read_pos);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return got > 0 ? got : fail_errno(e);
            if (n == 0) break;
        }
        got += static_cast<int>(n);
        e->read_pos += n;
    }
    e->data_reached = 1;
    return got;
}

// ntfs__efs_next_chunk: an encrypted file goes out and comes back raw,
// chunk by chunk, only through the Windows EFS interface, which Linux
// lacks: no file here is backed up that way, and an archived one is
// refused below.
int open_for_writing(nt_entry *e, int flags)
{
    if (e->attrp != nullptr && (e->attrp->nt_attributes & NTFS_ATTR_ENCRYPTED) &&
        !(e->attrp->nt_attributes & NTFS_ATTR_DIRECTORY)) {
        ntops__register_errors();
        return fail(e, NTFS_ERR_NO_ENCRYPTION);
    }
    const char *leaf = kd::ntops::open_parent(e);
    if (leaf == nullptr) return -1;
    // Created anew, never truncated: whatever is found here (a link too)
    // is removed first, or kept when asked.
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(e->dirfd, leaf, create, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (kd::ntops::clear_leaf(e, leaf, (flags & O_EXCL) != 0) < 0) return -1;
        fd = openat(e->dirfd, leaf, create, 0600);
    }
    if (fd < 0) return fail_errno(e);
    e->fd = fd;
    e->writing = 1;
    e->write_pos = 0;
    e->sparse = e->attrp != nullptr && (e->attrp->record_flags & NTFS_REC_SPARSE);
    return 1;
}

} // namespace

namespace kd::ntops
{

const char *open_parent(nt_entry *e)
{
    size_t n = std::strlen(e->path);
    while (n > 1 && e->path[n - 1] == '/') e->path[--n] = '\0';
    char *slash = std::strrchr(e->path, '/');
    const char *leaf = slash != nullptr ? slash + 1 : e->path;
    if (!*leaf) {
        fail(e, ER_SYSTEM_BASE + EINVAL);
        return nullptr;
    }
    if (e->dirfd < 0) {
        std::string dir = slash == nullptr ? "." : slash == e->path ? "/" : std::string(e->path, slash);
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            fail_errno(e);
            return nullptr;
        }
        e->dirfd = fd;
    }
    return leaf;
}

int clear_leaf(nt_entry *e, const char *leaf, bool keep)
{
    struct stat st;
    if (fstatat(e->dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : fail_errno(e);
    if (S_ISDIR(st.st_mode)) return fail(e, ER_SYSTEM_BASE + EISDIR);
    if (keep) return fail(e, NT_ERR_EXISTS);
    if (unlinkat(e->dirfd, leaf, 0) != 0) return fail_errno(e);
    return 0;
}

} // namespace kd::ntops

extern "C" int ntfs__open(nt_entry *e, int flags, int)
{
    e->error = 0;
    return flags == NT_OPEN_READ ? open_for_reading(e) : open_for_writing(e, flags);
}

extern "C" int ntfs__close(nt_entry *e)
{
    if (e->fd < 0) return 0;
    int rc = 0;
    if (e->writing && e->sparse) {
        struct stat st;
        if (fstat(e->fd, &st) == 0 && st.st_size < e->write_pos && ftruncate(e->fd, e->write_pos) != 0)
            rc = fail_errno(e);
    }
    if (close(e->fd) != 0 && rc == 0) rc = fail_errno(e);
    e->fd = -1;
    e->writing = 0;
    return rc;
}

extern "C" int ntfs_read(nt_entry *e, void *buffer, int count)
{
    if (e->fd < 0 || count <= 0) return 0;
    if (e->sparse && !e->writing)
        return read_sparse(e, static_cast<unsigned char *>(buffer), count);
    ssize_t n;
    do {
        n = read(e->fd, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno(e);
    e->data_reached = 1;
    return static_cast<int>(n);
}

extern "C" int ntfs__write(nt_entry *e, const void *buffer, int count)
{
    if (e->fd < 0) return fail(e, ER_SYSTEM_BASE + EBADF);
    const auto *p = static_cast<const unsigned char *>(buffer);
    int left = count;
    while (left > 0) {
        size_t chunk = static_cast<size_t>(left);
        if (e->sparse) {
            size_t off = static_cast<size_t>(e->write_pos % kHole);
            if (chunk > kHole - off) chunk = kHole - off;
            if (off == 0 && chunk == kHole && all_zero(p, chunk)) {
                // A hole: passed over, the size comes at the close.
                e->write_pos += kHole;
                p += chunk;
                left -= static_cast<int>(chunk);
                continue;
            }
        }
        // Sparse data is written at its own offset, not the descriptor's.
        ssize_t n = e->sparse ? pwrite(e->fd, p, chunk, e->write_pos) : write(e->fd, p, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? fail(e, ER_SYSTEM_BASE + EIO) : fail_errno(e);
        e->write_pos += n;
        p += n;
        left -= static_cast<int>(n);
    }
    return count;
}

extern "C" int64_t ntfs__seek(nt_entry *e, uint32_t high, uint32_t low, int whence)
{
    if (whence < 0 || whence > 2) return fail(e, ER_SYSTEM_BASE + EINVAL);
    if (e->fd < 0) return fail(e, ER_SYSTEM_BASE + EBADF);
    int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    if (e->sparse && whence == 1) {
        // The descriptor's offset stays behind sparse data.
        offset += e->writing ? e->write_pos : e->read_pos;
        whence = 0;
    }
    off_t pos = lseek(e->fd, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (pos < 0) return fail_errno(e);
    e->seek_high = static_cast<uint32_t>(static_cast<uint64_t>(pos) >> 32);
    if (e->writing) e->write_pos = pos;
    if (e->sparse && !e->writing) {
        e->read_pos = pos;
        e->run_end = 0;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
}

extern "C" int64_t ntfs__seek_set(nt_entry *e, uint32_t high, uint32_t low)
{
    return ntfs__seek(e, high, low, 0);
}

extern "C" int ntfs__tell(nt_entry *e, uint32_t *high, uint32_t *low)
{
    if (e->fd < 0) return fail(e, ER_SYSTEM_BASE + EBADF);
    off_t pos = !e->sparse ? lseek(e->fd, 0, SEEK_CUR) : e->writing ? e->write_pos : e->read_pos;
    if (pos < 0) return fail_errno(e);
    *high = static_cast<uint32_t>(static_cast<uint64_t>(pos) >> 32);
    *low = static_cast<uint32_t>(pos);
    return 0;
}

extern "C" int ntfs__data_runs(nt_entry *e, int64_t *runs, int max)
{
    if (e->fd < 0 || e->writing) return fail(e, ER_SYSTEM_BASE + EBADF);
    struct stat st;
    if (fstat(e->fd, &st) != 0) return fail_errno(e);
    int n = 0;
    for (off_t at = 0; at < st.st_size;) {
        const off_t data = lseek(e->fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break; // a hole to the end
        if (data < 0) return fail_errno(e);
        off_t hole = lseek(e->fd, data, SEEK_HOLE);
        if (hole < 0) return fail_errno(e);
        hole = std::min(hole, st.st_size);
        if (hole <= data) break;
        if (n == max) return fail(e, ER_SYSTEM_BASE + E2BIG);
        runs[2 * n] = data;
        runs[2 * n + 1] = hole - data;
        n++;
        at = hole;
    }
    return n;
}

extern "C" int ntfs__map_not_supported(nt_entry *e, void **)
{
    return ntfs__not_supported(e);
}

extern "C" int ntfs__not_supported(nt_entry *e)
{
    return fail(e, NT_ERR_NOT_SUPPORTED);
}

extern "C" int ntfs__next_stream(nt_entry *e)
{
    e->data_reached = 1;
    return 0;
}

extern "C" int ntfs__advance(nt_entry *)
{
    return 0;
}
