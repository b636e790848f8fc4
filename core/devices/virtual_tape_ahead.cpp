/* Read-ahead across segment files. The kernel's read-ahead follows one file
 * and starts over, small, at every new one: a tape read from the disk would
 * wait for every megabyte's first pages and for every control file. A drive
 * reading forward keeps the next segments open and asks for the pages of
 * those that left the cache, so the disk reads them while the blocks before
 * are handed over. Only a forward reader keeps the window; anything that
 * creates or removes segment files drops it first. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kd::rvt
{

namespace
{

// Data is asked for in steps the kernel serves whole whatever its
// read-ahead setting (it caps each request at the larger of the two).
constexpr off_t kAdviseStep = 0x100000;

// Asks for the pages of a segment from at on, and for its control file,
// unless the first of them is still in the page cache (the tape was
// written or read lately: then so is the rest, and asking would only walk
// the cache).
void advise(int seg_fd, int ctl_fd, off_t at)
{
    char probe;
    struct iovec iov = {&probe, 1};
    ssize_t r = preadv2(seg_fd, &iov, 1, at, RWF_NOWAIT);
    if (r >= 0) return; // cached, or nothing there
    struct stat st;
    if (fstat(seg_fd, &st) != 0) return;
    for (off_t off = at; off < st.st_size; off += kAdviseStep)
        posix_fadvise(seg_fd, off, kAdviseStep, POSIX_FADV_WILLNEED);
    if (ctl_fd >= 0) posix_fadvise(ctl_fd, 0, 0, POSIX_FADV_WILLNEED);
}

void close_entry(Unit::Ahead &a)
{
    close(a.seg_fd);
    close(a.ctl_fd);
}

} // namespace

int open_seg_files(Unit *u, uint32_t segno, int seg_flags, bool create, int *seg_fd, int *ctl_fd)
{
    char name[32], ctl[32];
    seg_name(name, sizeof name, segno, false);
    seg_name(ctl, sizeof ctl, segno, true);
    *seg_fd = openat(u->tape_dir, name, seg_flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (*seg_fd < 0) return 0;
    *ctl_fd = openat(u->tape_dir, ctl, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (*ctl_fd < 0 && u->read_only && errno == EACCES)
        *ctl_fd = openat(u->tape_dir, ctl, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (*ctl_fd < 0) {
        int e = errno;
        close(*seg_fd);
        *seg_fd = -1;
        errno = e;
        return 0;
    }
    return 1;
}

bool take_ahead(Unit *u, uint32_t segno, int *seg_fd, int *ctl_fd)
{
    size_t skip = 0;
    while (skip < u->ahead.size() && u->ahead[skip].segno < segno)
        close_entry(u->ahead[skip++]);
    u->ahead.erase(u->ahead.begin(), u->ahead.begin() + long(skip));
    if (u->ahead.empty() || u->ahead.front().segno != segno) return false;
    *seg_fd = u->ahead.front().seg_fd;
    *ctl_fd = u->ahead.front().ctl_fd;
    u->ahead.erase(u->ahead.begin());
    return true;
}

void drop_ahead(Unit *u)
{
    for (Unit::Ahead &a : u->ahead)
        close_entry(a);
    u->ahead.clear();
    u->ahead_on = false;
}

void read_ahead(Unit *u)
{
    if (!u->seg_open) return;
    uint32_t cur = u->t.curseg;
    if (u->ahead_on && u->ahead_seg == cur) return;
    if (!(u->ahead_on && u->ahead_seg + 1 == cur)) {
        // Reading starts here: what was kept ahead of another place is no
        // use, and this segment has had no advice yet.
        drop_ahead(u);
        advise(u->seg_fd, -1, off_t(u->seg_off));
    }
    u->ahead_on = true;
    u->ahead_seg = cur;
    uint32_t next = u->ahead.empty() ? cur + 1 : u->ahead.back().segno + 1;
    int seg_flags = u->read_only ? O_RDONLY : O_RDWR;
    for (; next <= u->t.highseg && next - cur <= kAheadSegments; ++next) {
        Unit::Ahead a{next, -1, -1};
        // A segment that cannot be opened now is reported when it is reached.
        if (!open_seg_files(u, next, seg_flags, false, &a.seg_fd, &a.ctl_fd)) break;
        advise(a.seg_fd, a.ctl_fd, 0);
        u->ahead.push_back(a);
    }
}

} // namespace kd::rvt
