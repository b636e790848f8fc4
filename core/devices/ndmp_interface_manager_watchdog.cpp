/* The watchdog: one thread per process looks at every registered NDMP
 * connection's input/output sequence. A thread blocked in its read cannot
 * run a timer of its own event loop, so the watching is done from outside:
 * a read or write that has shown the same sequence for longer than the limit
 * is abandoned through the connection's input/output state. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kPeriodMs = 15000;
constexpr int kLimitMs = 120000;

struct Watched {
    ndmp_connection *conn;
    uint32_t seq;
    bool seen;
    Clock::time_point since;
};

struct Watchdog {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Watched> watched;
    std::thread thread;
    bool running = false;
    bool started = false; // the thread is past its start-up, waiting in its loop
    bool stop = false;
    int period_ms = kPeriodMs;
    int limit_ms = kLimitMs;
};

// Process-wide by design (see above); every member is used under mutex.
Watchdog &dog()
{
    static Watchdog *d = new Watchdog; // outlives threads that still unregister at exit
    return *d;
}

void pass_locked(Watchdog &d)
{
    Clock::time_point now = Clock::now();
    for (Watched &w : d.watched) {
        int io = ndmpGetIoState(w.conn);
        if (io != NDMP_IO_READING && io != NDMP_IO_WRITING) {
            w.seen = false;
            continue;
        }
        uint32_t seq = ndmpGetIoSeq(w.conn);
        if (!w.seen || seq != w.seq) {
            w.seen = true;
            w.seq = seq;
            w.since = now;
            continue;
        }
        if (now - w.since > std::chrono::milliseconds(d.limit_ms))
            ndmpSetIoState(w.conn, NDMP_IO_ABANDON);
    }
}

void run()
{
    Watchdog &d = dog();
    std::unique_lock<std::mutex> lock(d.mutex);
    d.started = true;
    d.wake.notify_all();
    while (!d.stop) {
        d.wake.wait_for(lock, std::chrono::milliseconds(d.period_ms), [&] { return d.stop; });
        if (d.stop) break;
        pass_locked(d);
    }
}

} // namespace

namespace kd::qnp
{

// Returns only once a thread it started waits in its loop: a new thread
// allocates while it starts up (its stack and thread-local set-up), and a
// fork that copies the allocator's lock mid-way leaves the child hung in its
// first allocation. Waiting, the thread allocates nothing.
void wdog_register(ndmp_connection *conn)
{
    Watchdog &d = dog();
    std::unique_lock<std::mutex> lock(d.mutex);
    d.watched.push_back({conn, 0, false, Clock::now()});
    if (!d.running) {
        d.stop = false;
        d.started = false;
        d.running = true;
        d.thread = std::thread(run);
        d.wake.wait(lock, [&] { return d.started; });
    }
}

void wdog_unregister(ndmp_connection *conn)
{
    Watchdog &d = dog();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.watched.erase(std::remove_if(d.watched.begin(), d.watched.end(),
                                   [&](const Watched &w) { return w.conn == conn; }),
                    d.watched.end());
}

void wdog_stop_if_idle()
{
    bool idle = false;
    {
        Watchdog &d = dog();
        std::lock_guard<std::mutex> lock(d.mutex);
        idle = d.watched.empty();
    }
    int ignored = 0;
    if (idle) qnp__delete_wdog(&ignored);
}

void wdog_set_timing(int period_ms, int limit_ms)
{
    Watchdog &d = dog();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.period_ms = period_ms > 0 ? period_ms : kPeriodMs;
    d.limit_ms = limit_ms > 0 ? limit_ms : kLimitMs;
    d.wake.notify_all();
}

} // namespace kd::qnp

void qnp__wdog_func(void)
{
    Watchdog &d = dog();
    std::lock_guard<std::mutex> lock(d.mutex);
    pass_locked(d);
}

int qnp__delete_wdog(int *err)
{
    *err = 0;
    Watchdog &d = dog();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.running) return 1;
        d.stop = true;
        d.running = false;
        t = std::move(d.thread);
        d.wake.notify_all();
    }
    if (t.joinable()) t.join();
    return 1;
}
