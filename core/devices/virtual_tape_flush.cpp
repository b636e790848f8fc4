/* A filemark puts on disk every segment written since the last one. Each
 * segment and each control file is a file of the host's file system, so
 * its sync is a wait for its data, a write of its inode and a flush of the
 * disk's cache: one after another, the last filemark of a half-gigabyte
 * backup waited for a thousand cache flushes (0.2 s on a quiet disk,
 * seconds on a busy one). Syncs that wait side by side share a flush (the
 * block layer joins them) and their inode writes overlap, so the closed
 * segments are spread over a few threads. The open segment, the tape's
 * control file and the directory that names them follow once they are
 * done. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kd::rvt
{

namespace
{

constexpr size_t kSyncThreads = 8;
// Fewer segments than this a thread are synced faster than it starts.
constexpr size_t kSegmentsPerThread = 4;

int failed(int *err, int code)
{
    *err = code;
    return 0;
}

int fail_errno(int *err)
{
    return failed(err, sys_err(errno != 0 ? errno : EIO));
}

// Waits until the data of a segment file is written to the disk (not yet
// out of the disk's cache); a write-back error of it is reported.
int wait_written(int fd, int *err)
{
    const unsigned how =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (sync_file_range(fd, 0, 0, how) == 0) return 1;
    // Where the call is not to be had, the file's own sync does it all.
    if ((errno == ENOSYS || errno == EINVAL || errno == ESPIPE) && fdatasync(fd) == 0) return 1;
    return fail_errno(err);
}

// Puts what was written to the tape's file name on disk; a file that is
// not there has nothing to put.
int sync_named(int dir, const char *name, int *err)
{
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : fail_errno(err);
    const int ok = fdatasync(fd) == 0 ? 1 : fail_errno(err);
    close(fd);
    return ok;
}

// A closed segment and its control file; a segment file that cannot be
// opened was erased since and leaves nothing to sync.
int sync_closed(int dir, uint32_t segno, int *err)
{
    char name[32];
    seg_name(name, sizeof name, segno, false);
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    int ok = wait_written(fd, err) && (fdatasync(fd) == 0 || fail_errno(err));
    close(fd);
    int e = 0;
    seg_name(name, sizeof name, segno, true);
    if (!sync_named(dir, name, ok ? err : &e)) ok = 0;
    return ok;
}

struct Shared {
    int dir;
    const uint32_t *segs;
    size_t count;
    std::atomic<size_t> next{0};
    int *codes; // each segment's error, 0 when synced
};

void sync_some(Shared *s)
{
    for (size_t i; (i = s->next.fetch_add(1)) < s->count;) {
        int e = 0;
        if (!sync_closed(s->dir, s->segs[i], &e)) s->codes[i] = e != 0 ? e : sys_err(EIO);
    }
}

// Syncs the closed segments; the error of the first that fails, in their
// order, is the one reported.
int sync_closed_all(int dir, const std::vector<uint32_t> &segs, int *err)
{
    std::vector<int> codes;
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(kSyncThreads, segs.size() / kSegmentsPerThread);
    try {
        codes.assign(segs.size(), 0);
        helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    } catch (...) {
        int ok = 1, e = 0;
        for (uint32_t segno : segs)
            if (!sync_closed(dir, segno, ok ? err : &e)) ok = 0;
        return ok;
    }
    Shared s{dir, segs.data(), segs.size(), {0}, codes.data()};
    // Signals are for the threads of the program, not these.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(sync_some, &s);
        } catch (...) {
            break; // the threads started, and this one, do the rest
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sync_some(&s);
    for (std::thread &h : helpers) h.join();
    for (int code : codes)
        if (code != 0) return failed(err, code);
    return 1;
}

} // namespace

int flush_segments(Unit *u, int *err)
{
    if (!flush_pending(u, err)) return 0;
    // Erased since, or the open one, synced last.
    std::erase_if(u->unsynced, [u](uint32_t segno) {
        return segno > u->t.highseg || (u->seg_open && segno == u->t.curseg);
    });
    int e = 0;
    int ok = sync_closed_all(u->tape_dir, u->unsynced, err);
    auto step = [&](int done) {
        if (!done) ok = 0;
    };
    if (u->seg_open) {
        step(wait_written(u->seg_fd, ok ? err : &e) &&
             (fdatasync(u->seg_fd) == 0 || fail_errno(ok ? err : &e)));
        if (u->ctl_fd >= 0) step(fdatasync(u->ctl_fd) == 0 || fail_errno(ok ? err : &e));
    }
    u->unsynced.clear();
    step(sync_named(u->tape_dir, "tape.ctl", ok ? err : &e));
    step(fsync(u->tape_dir) == 0 || fail_errno(ok ? err : &e));
    return ok;
}

} // namespace kd::rvt
