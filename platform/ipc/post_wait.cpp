/* Post and wait between processes: slots as named semaphores holding at
 * most one signal, the shared context guarded by a robust process-shared
 * mutex. */
#include "platform/ipc/post_wait.h"
#include "platform/ipc/internal/post_wait_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "platform/internal/module_init.h"
#include "platform/processes/program_manager.h"
#include "platform/internal/error_return.h"

namespace
{

// Lets processes wake one another through semaphores they open by name, with a shared record
// holding the base name, the slot count and a mutex. The creator sets up the mutex, marks the
// record initialised and makes the slots; joiners derive the same names from the record and open
// them. Each process keeps its handles in its local context, waits on the slot given at attach and
// posts to the others by number. Init comes first on a thread, then attach, then posts and waits,
// then reset.
static_assert(sizeof(pw_shared_context) == PW_SHARED_CONTEXT_SIZE, "shared context layout");

// Built from the same list as the header's enum, so a code added there gets its text here too; the
// row of 0 and null ends the table.
const er_table_row pw_error_table[] = {PW_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct PwState {
    const tio__callbacks *output = nullptr;
    int min_level = 0;
};
using PwModule = kd::Module<PwState, TLS_CONSUMER_PW, PW_VERSION>;

using kd::fail;

void say(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(int level, const char *format, ...)
{
    // Without module state nothing is filtered and the text goes to the terminal output, so a
    // failure before pw__init still shows. A message too long for the buffer is cut at 1023
    // characters.
    PwState *s = PwModule::state();
    if (s != nullptr && level < s->min_level) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (s != nullptr && s->output != nullptr && s->output->write != nullptr)
        s->output->write(level, nullptr, text);
    else
        tio__write(level, text);
}

const char *system_text(int e, char *buf, size_t size)
{
    // The GNU strerror_r returns the text and may leave buf untouched, so callers must use the
    // result and not buf.
    const char *text = strerror_r(e, buf, size);
    return text;
}

void slot_name(const pw_shared_context *shared, int slot, char *out, size_t size)
{
    // The precision stops the read at 63 characters even if the shared name has lost its
    // terminator. Base name SPW_120_121_1 and slot 3 give "/SPW_120_121_1_3". The longest result
    // needs 77 bytes with its terminator, which fits the callers' 80.
    std::snprintf(out, size, "/%.*s_%d", PW_NAME_SIZE - 1, shared->name, slot);
}

// Named semaphores outlive their processes on this platform: the slots of
// creators that died (their pid is in the name and no longer runs) are
// removed before a new context is made.
void remove_slots_of_dead_creators()
{
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr) return;
    // glibc keeps the semaphore "/SPW_..." as the file "sem.SPW_..." in /dev/shm.
    static const char kPrefix[] = "sem.SPW_";
    const int dfd = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
        char *end = nullptr;
        long pid = std::strtol(e->d_name + sizeof kPrefix - 1, &end, 10);
        // In "sem.SPW_120_121_1_3" the number read is 120 and must end at an underscore. The
        // caller's own pid is skipped because its other contexts may be in use.
        if (end == nullptr || *end != '_' || pid <= 0 || pid == pr__getpid()) continue;
        // Signal 0 only tests whether the process exists. A refusal such as EPERM means it does,
        // so ESRCH alone leads to removal.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(dfd, e->d_name, 0);
    }
    closedir(dir);
}

// Closing ends only this process's use of the semaphores; their names and the other processes'
// handles remain. Closed entries become null, so a second call skips them.
void close_slots(pw_local_context *local, int count, const char *what)
{
    for (int i = 0; i < count && i < PW_MAX_PROCESSES; ++i) {
        if (local->slots[i] == nullptr) continue;
        sem_close(static_cast<sem_t *>(local->slots[i]));
        local->slots[i] = nullptr;
        say(1, "%s: Cleaned up event %d\n", what, i);
    }
}

// Null when nothing is attached or the id is outside the array, and also when the id lies past the
// context's slot count, since those entries were never opened.
sem_t *own_slot(pw_local_context *local)
{
    int id = local->wid.id;
    if (local->shared == nullptr || id < 0 || id >= PW_MAX_PROCESSES) return nullptr;
    return static_cast<sem_t *>(local->slots[id]);
}

} // namespace

pthread_mutex_t *kd::pw::lock_of(pw_shared_context *shared)
{
    // The shared record does not promise the mutex's alignment, so the address is rounded up: with
    // 8-byte alignment, a record at 0x1000 has its area at 0x104C and its mutex at 0x1050. Every
    // process must map the record with the same alignment to find the same mutex.
    auto at = reinterpret_cast<uintptr_t>(shared->lock_area);
    at = (at + alignof(pthread_mutex_t) - 1) & ~(uintptr_t(alignof(pthread_mutex_t)) - 1);
    return reinterpret_cast<pthread_mutex_t *>(at);
}

static_assert(sizeof(pthread_mutex_t) + alignof(pthread_mutex_t) <= PW_LOCK_AREA_SIZE,
              "the mutex fits the lock area");

// A true result means the caller holds the lock and must call leave. After a holder's death the
// lock is already ours, but it must be marked consistent before unlocking, or it becomes unusable
// for everyone.
bool kd::pw::enter(pw_shared_context *shared)
{
    int rc = pthread_mutex_lock(lock_of(shared));
    // The last holder died inside: what it guarded is a few words of
    // attach bookkeeping, which stay usable.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(lock_of(shared));
    return rc == 0;
}

void kd::pw::leave(pw_shared_context *shared)
{
    pthread_mutex_unlock(lock_of(shared));
}

int pw__init(void)
{
    return PwModule::init([](PwState &) {
        er__init();
        tio__init();
        er__register("ZID.pw", "ZID Post/Wait Generic Interface", pw_error_table);
    });
}

void pw__term(void)
{
    PwModule::term([](PwState &) {
        tio__term();
        er__term();
    });
}

int pw__setioctx(void *, const tio__callbacks *output, int min_level, int *err)
{
    *err = 0;
    // Only the pointer is kept, so the callbacks must outlive their use by this module.
    PwState *s = PwModule::state();
    if (s == nullptr) return fail(err, PW_ERR_NO_TLS);
    s->output = output;
    s->min_level = min_level;
    return 1;
}

int pw__ctxinit(pw_local_context *local, pw_shared_context *shared, void *, pw_wait_id *wid,
                int slot, int max_processes, int flags, int *err)
{
    *err = 0;
    if (PwModule::state() == nullptr) return fail(err, PW_ERR_NO_TLS);
    bool create = (flags & PW_CTX_CREATE) != 0;
    // The flag is tested without the lock because before a create there is no mutex to take.
    if (create && (shared->flags & PW_SHARED_INITIALISED))
        return fail(err, PW_ERR_ALREADY_INITIALISED);
    if (!create && !(shared->flags & PW_SHARED_INITIALISED))
        return fail(err, PW_ERR_NOT_INITIALISED);
    if (create) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Sharing lets other processes lock the mutex in mapped memory; robustness makes the next
        // locker get EOWNERDEAD instead of blocking forever.
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        int rc = pthread_mutex_init(kd::pw::lock_of(shared), &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) return fail(err, PW_ERR_NO_MEMORY);
    }
    if (!kd::pw::enter(shared)) return fail(err, PW_ERR_EVENT_ACCESS);

    if (create) {
        // The initialised flag is not set yet, so undoing the mutex and zeroing its area is enough
        // for a later create to start afresh.
        if (max_processes > PW_MAX_PROCESSES) {
            kd::pw::leave(shared);
            pthread_mutex_destroy(kd::pw::lock_of(shared));
            std::memset(shared->lock_area, 0, sizeof shared->lock_area);
            return fail(err, PW_ERR_TOO_MANY);
        }
        shared->max_processes = static_cast<uint32_t>(max_processes);
        // Set while the lock is held: a joiner that sees the flag still blocks in enter until the
        // name and slots are ready.
        shared->flags |= PW_SHARED_INITIALISED;
        // Each context gets slots of its own. Two a thread makes before
        // their joiners attach would otherwise share one name, and the
        // second would replace the first's slots under the joiners' feet.
        static std::atomic<unsigned> made{0};
        std::snprintf(shared->name, sizeof shared->name, "SPW_%d_%d_%u", pr__getpid(), pr__gettid(),
                      ++made);
        remove_slots_of_dead_creators();
    }
    // A joiner takes the creator's count from the record; its own max_processes argument has no
    // effect.
    int max = static_cast<int>(shared->max_processes);
    *local = pw_local_context{};
    local->shared = shared;
    for (int i = 0; i < max; ++i) {
        char name[PW_NAME_SIZE + 16];
        slot_name(shared, i, name, sizeof name);
        // A creator starts from empty slots, whatever an earlier process of
        // the same ids left behind.
        if (create) sem_unlink(name);
        // Without O_EXCL this makes the slot or opens the existing one. The initial 0 applies only
        // to a new semaphore, so a joiner does not lose a signal already posted.
        sem_t *sem = sem_open(name, O_CREAT, 0600, 0);
        if (sem == SEM_FAILED) {
            char buf[256];
            say(7, "spw__ctxinit: CreateEvent # %d failed (error msg = '%s')\n", i,
                system_text(errno, buf, sizeof buf));
            // Slot i failed, so only those before it are open: a failure at slot 3 closes 0, 1 and
            // 2.
            close_slots(local, i, "spw__ctxinit");
            local->shared = nullptr;
            kd::pw::leave(shared);
            return fail(err, PW_ERR_EVENT_CREATION);
        }
        local->slots[i] = sem;
        say(1, "spw__ctxinit: Created Event #%d, handle 0x%X\n", i,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(sem)));
    }
    // A running total: a reset without PW_RESET_CLEAR does not lower it.
    ++shared->attaches;
    kd::pw::leave(shared);

    local->wid = pw_wait_id{PW_WID_ATTACHED, slot};
    *wid = local->wid;
    say(1, "spw__ctxinit: init successful (maxprocs=%d, widflags=0x%x, widid=%d, error='%s')\n",
        max, wid->flags, wid->id, "");
    return 1;
}

int pw__ctxreset(pw_local_context *local, pw_shared_context *shared, int flags, int *err)
{
    *err = 0;
    close_slots(local, PW_MAX_PROCESSES, "spw__ctxreset");
    local->shared = nullptr;
    local->wid = pw_wait_id{};
    // Clearing works on the shared argument, as local has already let go of it. No other process
    // may still be using the context, because its mutex is destroyed and its memory zeroed.
    if ((flags & PW_RESET_CLEAR) && shared != nullptr) {
        if (shared->flags & PW_SHARED_INITIALISED) {
            // A table is also cleared for a process that died with it (its
            // area found abandoned): no more slots than a context can make.
            const int count =
                static_cast<int>(std::min<uint32_t>(shared->max_processes, PW_MAX_PROCESSES));
            for (int i = 0; i < count; ++i) {
                char name[PW_NAME_SIZE + 16];
                slot_name(shared, i, name, sizeof name);
                sem_unlink(name);
            }
            pthread_mutex_destroy(kd::pw::lock_of(shared));
        }
        std::memset(shared, 0, sizeof *shared);
    }
    return 1;
}

int pw__post(pw_local_context *local, const pw_wait_id *target, void *, int *err)
{
    *err = 0;
    int id = target->id;
    sem_t *sem = local->shared != nullptr && id >= 0 && id < PW_MAX_PROCESSES
                     ? static_cast<sem_t *>(local->slots[id])
                     : nullptr;
    if (sem == nullptr) {
        say(7, "spw__post: could not find handle for event #%d\n", id);
        return fail(err, PW_ERR_EVENT_NOT_FOUND);
    }
    say(1, "spw__post: posting to wid=[flags=0x%x, hdl=%d, id=%d]\n", target->flags, id, id);
    // A slot holds one signal: a post to a signalled slot changes nothing.
    // The lock keeps two posters from both seeing it empty.
    int e = 0;
    if (!kd::pw::enter(local->shared))
        e = EINVAL;
    else {
        // Linux reports 0, not a negative number, while processes wait, so the test for 0 covers
        // them. Waiters take signals without the lock, so between test and post the count can only
        // fall and never passes one.
        int value = 0;
        if (sem_getvalue(sem, &value) != 0)
            e = errno;
        else if (value == 0 && sem_post(sem) != 0)
            e = errno;
        kd::pw::leave(local->shared);
    }
    if (e != 0) {
        char buf[256];
        say(7, "spw__post: post failed (evthdl=0x%X, evtid=%d, lasterror='%s')\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(sem)), id,
            system_text(e, buf, sizeof buf));
        return fail(err, PW_ERR_POST);
    }
    say(1, "spw__post: post succeeded (evtnum=%d)\n", id);
    return 1;
}

int pw__wait(pw_local_context *local, unsigned int timeout_usec, void *, int *err)
{
    *err = 0;
    sem_t *sem = own_slot(local);
    if (sem == nullptr) {
        say(7, "spw__wait: could not find this process's event handle (#%d)\n", local->wid.id);
        return fail(err, PW_ERR_EVENT_NOT_FOUND);
    }
    say(1, "spw__wait: waiting on wid=[flags=0x%x, handle=%d, id=%d]\n", local->wid.flags,
        local->wid.id, local->wid.id);
    // Part milliseconds are dropped: 2500 becomes 2 ms, and anything below 1000 becomes a poll
    // that still takes a signal already there.
    unsigned ms = timeout_usec / 1000;
    timespec deadline{};
    // The deadline is absolute and monotonic, so retries after EINTR do not lengthen the wait and
    // changes to the system clock do not affect it.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Nanoseconds must stay below one second or the wait is refused. For 1500 ms at .7 s the sum
    // is 1200000000, which carries to one more second and 200000000. Both parts are under a
    // second, so one carry is enough.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    local->wid.flags |= PW_WID_WAITING;
    int rc;
    do
        rc = sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
    while (rc != 0 && errno == EINTR);
    // Saved at once, since the calls that follow may change errno.
    int e = rc != 0 ? errno : 0;
    local->wid.flags &= ~PW_WID_WAITING;
    if (rc == 0) {
        say(1, "spw__wait: wait succeeded (evthdl=%d)\n", local->wid.id);
        return 1;
    }
    if (e == ETIMEDOUT) {
        say(1, "spw__wait: wait timed out (evthdl=%d)\n", local->wid.id);
        return fail(err, PW_ERR_TIMED_OUT);
    }
    char buf[256];
    say(7, "spw__wait: wait failed (evthdl=%d, lasterror='%s')\n", local->wid.id,
        system_text(e, buf, sizeof buf));
    return fail(err, PW_ERR_WAIT);
}

int pw__perm(void)
{
    return 1;
}
