/* Read-ahead across segment files. Every megabyte of a tape is a segment
 * file with its control file: a reader that opened them itself would pay,
 * per megabyte, two opens, a control-file read and two closes, as much as
 * the copying of a few blocks; and the kernel's read-ahead follows one file
 * and starts over, small, at every new one, so a tape read from the disk
 * would wait for every megabyte's first pages. A drive reading forward has a
 * thread of its own open the next segments, read their control files and
 * read back those that left the cache, and close what the reader is done
 * with, while the reader copies blocks. Segments are read back in large
 * folios, by the thread or, for a segment it opened itself, by the reader.
 * Only a forward reader keeps the window; anything that creates or removes
 * segment files drops it first. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "platform/memory/memory.h"

namespace kd::rvt
{

struct Window {
    std::mutex m;
    std::condition_variable work; // the thread waits for something to do
    std::condition_variable done; // the reader waits for a segment in flight
    std::thread thread;
    bool stop = false;
    bool active = false; // a forward reader is on the tape
    bool busy = false;   // next - 1 is being opened
    bool asleep = false; // waits to be woken, not looking again by itself
    uint64_t gen = 0;    // what is opened for an older one is closed unused
    int dir = -1;        // the tape directory, while active
    int seg_flags = O_RDONLY;
    uint32_t next = 0; // the next segment to open...
    uint32_t last = 0; // ...up to this one
    std::deque<Opened> ready;
    std::vector<int> to_close;
};

namespace
{

const char kWindowTag[] = "VT/ahead";

// While a reader moves on, the thread looks for segments to open this
// often by itself instead of being woken: waking a sleeping thread costs
// the reader a system call and, in a virtual machine, an interrupt to
// another processor, more than a segment's opening costs the thread. At
// the fastest a reader passes a sixteen-segment window in about a
// millisecond.
constexpr auto kLookAgain = std::chrono::microseconds(200);

// Data is asked for in steps the kernel serves whole whatever its
// read-ahead setting (it caps each request at the larger of the two).
constexpr off_t kAdviseStep = 0x100000;

// cachestat(2), which the headers of older systems do not declare.
constexpr long kSysCachestat = 451;
struct CacheRange {
    uint64_t off, len;
};
struct CacheStat {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

// Read back any other way, by a plain read or by read-ahead advice, a
// segment that left the page cache returns in folios of a few pages (the
// kernel's read-ahead starts small in every new file, and advice reads
// single pages), and copying a block out of those costs up to twice as
// much, on every read until they leave the cache again. A fault in a
// mapping marked for huge pages reads whole huge-page-sized folios;
// populating one page asks for that fault (waiting for the folio that
// holds it) and reports a failure, a file cut short meanwhile, as an error
// instead of a signal. False where that cannot be had. Asked for only
// while memory holds free blocks of that size (virtual_tape_memory.cpp):
// otherwise the fault compacts memory first, and a read-back that waits for
// that costs more than the small folios it avoids.
bool load_large(int seg_fd, off_t at, off_t end)
{
    void *p = mmap(nullptr, size_t(end), PROT_READ, MAP_SHARED, seg_fd, 0);
    if (p == MAP_FAILED) return false;
    const off_t page = sysconf(_SC_PAGESIZE);
    bool ok =
        madvise(p, size_t(end), MADV_HUGEPAGE) == 0 &&
        madvise(static_cast<char *>(p) + (at - at % page), size_t(page), MADV_POPULATE_READ) == 0;
    munmap(p, size_t(end));
    return ok;
}

// Has the pages of a segment from at on read, in large folios, when none
// of the segment is in the page cache (the tape was written or read
// lately: then the rest follows by the kernel's read-ahead). Asking the
// cache must not itself read: a read, even one told not to wait, starts
// the small read-ahead. Where the cache cannot be asked, the first page is
// tried without waiting and the pages are only advised.
void advise(int seg_fd, off_t at)
{
    CacheRange range{0, 0};
    CacheStat cs{};
    bool asked = syscall(kSysCachestat, seg_fd, &range, &cs, 0) == 0;
    if (asked && cs.nr_cache > 0) return;
    if (!asked) {
        char probe;
        struct iovec iov = {&probe, 1};
        if (preadv2(seg_fd, &iov, 1, at, RWF_NOWAIT) >= 0) return; // cached, or nothing there
    }
    struct stat st;
    if (fstat(seg_fd, &st) != 0 || st.st_size <= at) return;
    if (asked && large_folios_free(uint64_t(st.st_size), free_order()) &&
        load_large(seg_fd, at, st.st_size))
        return;
    for (off_t off = at; off < st.st_size; off += kAdviseStep)
        posix_fadvise(seg_fd, off, kAdviseStep, POSIX_FADV_WILLNEED);
}

// Opens a file of the tape without updating its access time when this
// process may: the first read after a write would otherwise dirty the
// inode of every segment and control file it reads, a journal update per
// file.
int open_quiet(int dir, const char *name, int flags)
{
    int fd = openat(dir, name, flags | O_NOATIME | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EPERM) fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd;
}

void close_fds(int seg_fd, int ctl_fd)
{
    if (seg_fd >= 0) close(seg_fd);
    if (ctl_fd >= 0) close(ctl_fd);
}

// Opens one segment on the window's thread; seg_fd stays -1 when anything
// fails (the reader opens it itself and reports why). Its pages are read
// when none is cached.
void open_one(int dir, int seg_flags, Opened *o)
{
    char name[32], ctl[32];
    seg_name(name, sizeof name, o->segno, false);
    seg_name(ctl, sizeof ctl, o->segno, true);
    o->seg_fd = open_quiet(dir, name, seg_flags);
    if (o->seg_fd < 0) return;
    o->ctl_fd = open_quiet(dir, ctl, O_RDONLY);
    o->got = o->ctl_fd >= 0 ? pread(o->ctl_fd, o->ctl, sizeof o->ctl, 0) : -1;
    if (o->got < 0) {
        close_fds(o->seg_fd, o->ctl_fd);
        o->seg_fd = o->ctl_fd = -1;
        return;
    }
    // Read whole, the control file is of no more use to a reader (it is
    // opened again to be written): the window holds one descriptor per
    // segment, not two.
    if (o->got < ssize_t(sizeof o->ctl)) {
        close(o->ctl_fd);
        o->ctl_fd = -1;
    }
    advise(o->seg_fd, 0);
}

// Called with the lock held: the thread closes fd when it next runs.
void hand_over(Window *w, int fd)
{
    if (fd >= 0) w->to_close.push_back(fd);
}

// Called with the lock held: what was opened ahead is closed by the thread.
void discard_ready(Window *w)
{
    for (const Opened &o : w->ready) {
        hand_over(w, o.seg_fd);
        hand_over(w, o.ctl_fd);
    }
    w->ready.clear();
}

void run(Window *w)
{
    // Opening ahead is worth doing only on time the reader does not need:
    // woken at normal priority on a busy machine, the thread would take the
    // reader's processor away from it for every batch it opens. When it
    // gets no time the reader opens what it needs itself.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
    std::unique_lock<std::mutex> lock(w->m);
    bool still = false; // the window did not move while the thread last looked
    for (;;) {
        if (!w->to_close.empty()) {
            std::vector<int> fds;
            fds.swap(w->to_close);
            lock.unlock();
            for (int fd : fds)
                if (fd >= 0) close(fd);
            lock.lock();
            continue;
        }
        if (w->stop) {
            if (w->ready.empty()) return;
            discard_ready(w); // opened while it was being stopped
            continue;
        }
        if (w->active && w->next <= w->last) {
            Opened o;
            o.segno = w->next++;
            uint64_t gen = w->gen;
            int dir = w->dir, flags = w->seg_flags;
            w->busy = true;
            lock.unlock();
            open_one(dir, flags, &o);
            lock.lock();
            w->busy = false;
            if (o.seg_fd >= 0) {
                if (gen == w->gen) {
                    w->ready.push_back(o);
                } else {
                    hand_over(w, o.seg_fd);
                    hand_over(w, o.ctl_fd);
                }
            }
            w->done.notify_all();
            continue;
        }
        // The window is full. While the reader moves it on, the thread
        // looks again shortly; once it did not move, the thread sleeps
        // until woken.
        if (w->active && !still) {
            uint32_t last = w->last;
            w->work.wait_for(lock, kLookAgain);
            still = w->last == last && !w->stop;
            continue;
        }
        still = false;
        w->asleep = true;
        w->work.wait(lock);
        w->asleep = false;
    }
}

// The unit's window, its thread started on first use; null when no thread
// could be started (then the reader opens every segment itself).
Window *window(Unit *u)
{
    if (u->window) return u->window.get();
    void *p = mm__malloc(kWindowTag, sizeof(Window));
    if (p == nullptr) return nullptr;
    auto *w = new (p) Window();
    // Signals are for the threads of the program, not this one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        w->thread = std::thread(run, w);
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        w->~Window();
        mm__free(kWindowTag, p);
        return nullptr;
    }
    u->window.reset(w);
    return w;
}

} // namespace

void WindowDeleter::operator()(Window *w) const
{
    {
        std::lock_guard<std::mutex> lock(w->m);
        discard_ready(w);
        w->active = false;
        w->gen += 1;
        w->stop = true;
    }
    w->work.notify_one();
    w->thread.join(); // after closing all it was handed
    w->~Window();
    mm__free(kWindowTag, w);
}

int open_seg_files(Unit *u, uint32_t segno, int seg_flags, bool ctl_write, bool create, int *seg_fd,
                   int *ctl_fd)
{
    char name[32], ctl[32];
    seg_name(name, sizeof name, segno, false);
    seg_name(ctl, sizeof ctl, segno, true);
    *seg_fd = open_quiet(u->tape_dir, name, seg_flags);
    if (*seg_fd < 0) return 0;
    // A new segment's control file starts empty, whatever an earlier tape
    // left under its name.
    int ctl_flags = ctl_write ? O_RDWR | (create ? O_CREAT | O_TRUNC : 0) : O_RDONLY;
    *ctl_fd = open_quiet(u->tape_dir, ctl, ctl_flags);
    if (*ctl_fd < 0 && ctl_write && u->read_only && errno == EACCES)
        *ctl_fd = open_quiet(u->tape_dir, ctl, O_RDONLY);
    if (*ctl_fd < 0) {
        int e = errno;
        close(*seg_fd);
        *seg_fd = -1;
        errno = e;
        return 0;
    }
    return 1;
}

// The reader never waits for the lock: the thread, at the lowest priority,
// can lose its processor while it holds it and not get it back for a long
// time on a busy machine. What the reader would have done under the lock
// it does itself (opening, closing) or leaves for the next segment.
[[gnu::hot]] bool take_ahead(Unit *u, uint32_t segno, Opened *o)
{
    Window *w = u->window.get();
    if (w == nullptr) return false;
    std::unique_lock<std::mutex> lock(w->m, std::try_to_lock);
    if (!lock.owns_lock() || !w->active) return false;
    while (!w->ready.empty() && w->ready.front().segno < segno) {
        hand_over(w, w->ready.front().seg_fd);
        hand_over(w, w->ready.front().ctl_fd);
        w->ready.pop_front();
    }
    if (!w->ready.empty() && w->ready.front().segno == segno) {
        *o = w->ready.front();
        w->ready.pop_front();
        return true;
    }
    // Not opened yet (or being opened: the thread may not get the time to
    // finish soon): the reader opens it, the thread goes on after it.
    if (w->next <= segno) w->next = segno + 1;
    return false;
}

void close_read_files(Unit *u, int seg_fd, int ctl_fd)
{
    Window *w = u->window.get();
    if (w != nullptr) {
        // While reading forward, closed when the thread next wakes (every
        // few segments); a thread that gets no time is not left holding
        // more than two windows' worth.
        std::unique_lock<std::mutex> lock(w->m, std::try_to_lock);
        if (lock.owns_lock() && w->active && w->to_close.size() < 2 * size_t(kAheadSegments)) {
            hand_over(w, seg_fd);
            hand_over(w, ctl_fd);
            return;
        }
    }
    close_fds(seg_fd, ctl_fd);
}

void drop_ahead(Unit *u)
{
    u->ahead_on = false;
    Window *w = u->window.get();
    if (w == nullptr) return;
    std::unique_lock<std::mutex> lock(w->m);
    discard_ready(w);
    w->active = false;
    w->gen += 1;
    // What is being opened now is closed unused; nothing in flight may
    // still use the directory or a name about to be made or removed.
    w->done.wait(lock, [w] { return !w->busy; });
    lock.unlock();
    w->work.notify_one();
}

[[gnu::hot]] void read_ahead(Unit *u)
{
    if (!u->seg_open) return;
    uint32_t cur = u->t.curseg;
    if (u->ahead_on && u->ahead_seg == cur) return;
    bool onward = u->ahead_on && u->ahead_seg + 1 == cur;
    // Reading starts here, or the thread did not get to this segment: its
    // pages have not been looked at.
    if (!onward || !u->seg_ahead) advise(u->seg_fd, off_t(u->seg_off));
    u->ahead_on = true;
    u->ahead_seg = cur;
    Window *w = window(u);
    if (w == nullptr) return;
    uint32_t last = uint32_t(std::min<uint64_t>(u->t.highseg, uint64_t(cur) + kAheadSegments));
    bool wake;
    {
        std::unique_lock<std::mutex> lock(w->m, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Set up at the next segment; until then the thread goes on
            // with the window it has.
            if (!onward) u->ahead_on = false;
            return;
        }
        if (!onward || !w->active) {
            onward = false;
            // What was kept ahead of another place is no use.
            discard_ready(w);
            w->gen += 1;
            w->dir = u->tape_dir;
            w->seg_flags = u->read_only ? O_RDONLY : O_RDWR;
            w->next = cur + 1;
            w->active = true;
        }
        w->last = last;
        // A thread that looks again by itself is not woken; a sleeping one
        // when three quarters of the window are to be opened, or when the
        // reader is about to need what it has not opened, not for every
        // segment: waking a thread that sleeps costs the reader more than
        // opening a segment costs the thread (blocks of 1 MiB and more fill
        // a segment each).
        int64_t pending = int64_t(last) - int64_t(w->next) + 1;
        wake = !onward || (w->asleep && (pending >= int64_t(kAheadSegments * 3 / 4) ||
                                         (pending > 0 && w->next <= cur + 1)));
    }
    if (wake) w->work.notify_one();
}

} // namespace kd::rvt
