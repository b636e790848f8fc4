// One pass of the session's loop over its file handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/diagnostics/measurement_timers.h"
#include "platform/events/event_manager.h"
#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "testsupport/helper_process.h"

namespace
{

// The cookie shared by the handlers of the first test: session lets a callback reach the handler
// list it is registered in, and socks keeps the sockets in the order they were dispatched.
struct Calls {
    ndmpd_session *session;
    std::vector<int> socks;
};

// Reading the one waiting byte matters beyond the check: it leaves the socket with nothing to
// read, so the later poll pass over the same handlers finds none ready.
void record_select(void *cookie, int sock, unsigned ready)
{
    auto *c = static_cast<Calls *>(cookie);
    c->socks.push_back(sock);
    EXPECT_EQ(ready, static_cast<unsigned>(NDMPD_SELECT_READ));
    char b;
    EXPECT_EQ(read(sock, &b, 1), 1);
}

// Takes its own entry out of the list while ndmpdSelect is still working through it. The removal
// hands back the callback that was registered, which proves that the right entry went.
void remove_self(void *cookie, int sock, unsigned ready)
{
    record_select(cookie, sock, ready);
    auto *c = static_cast<Calls *>(cookie);
    EXPECT_EQ(ndmpdRemoveFileHandler(&c->session->handlers, sock, NDMPD_SELECT_READ), remove_self);
}

TEST(NdmpdSelect, ACallbackRemovingItselfLeavesTheOthersDispatched)
{
    tio__init();
    tmr__init();
    ndmpd_session s{};
    Calls calls{&s, {}};
    int pairs[3][2];
    // Each first end has a byte waiting before the pass, so all three readers are ready at once
    // and a single pass has to serve them.
    for (auto &p : pairs) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        ASSERT_EQ(write(p[1], "x", 1), 1);
    }
    // newest first: the remover runs first
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[0][0], NDMPD_SELECT_READ, 1,
                                  record_select, nullptr),
              0);
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[1][0], NDMPD_SELECT_READ, 1,
                                  record_select, nullptr),
              0);
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[2][0], NDMPD_SELECT_READ, 1,
                                  remove_self, nullptr),
              0);
    // a handler of another class is not part of the pass
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[1][1], NDMPD_SELECT_WRITE, 2,
                                  record_select, nullptr),
              0);
    // The result is 1 although three callbacks run, so it is not a count of the handlers served.
    EXPECT_EQ(ndmpdSelect(&s, NDMPD_SELECT_BLOCK, 1), 1);
    EXPECT_EQ(calls.socks, (std::vector<int>{pairs[2][0], pairs[1][0], pairs[0][0]}));
    EXPECT_EQ(ndmpdSelect(&s, NDMPD_SELECT_POLL, 1), 0); // nothing ready
    // The entry is already gone through its own callback, so a second removal finds nothing and
    // gives null.
    EXPECT_EQ(ndmpdRemoveFileHandler(&s.handlers, pairs[2][0], NDMPD_SELECT_READ), nullptr);
    // This socket is still registered, but for reading: an entry is found only when both socket
    // and interest match.
    EXPECT_EQ(ndmpdRemoveFileHandler(&s.handlers, pairs[0][0], NDMPD_SELECT_WRITE), nullptr);
    // Takes the head anew each time, since a removed entry must not be used to reach the next one.
    // This also drops the class 2 handler.
    while (s.handlers != nullptr)
        ndmpdRemoveFileHandler(&s.handlers, s.handlers->sock, s.handlers->interest);
    EXPECT_EQ(ndmpdSelect(&s, NDMPD_SELECT_POLL, 1), 0); // no handlers
    for (auto &p : pairs) {
        close(p[0]);
        close(p[1]);
    }
    tmr__term();
    tio__term();
}

// Needs a process of its own because ndmpdSelect ends the caller here. The only handler is of
// class 2 while the pass asks for class 1, so its null callback is never called. A return would
// give exit status 0, which the test tells from the expected 1.
KD_TEST_HELPER(nothing_to_wait_for)
{
    tio__init();
    ndmpd_session s{};
    ndmpdAddFileHandler(&s.handlers, nullptr, 0, NDMPD_SELECT_READ, 2, nullptr, nullptr);
    ndmpdSelect(&s, NDMPD_SELECT_POLL, 1);
    return 0; // not reached
}

TEST(NdmpdSelect, AListWithNothingToWaitForEndsTheProcess)
{
    kd_test::HelperResult r = kd_test::run_helper("nothing_to_wait_for");
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, 1)) << r.status << r.output;
    EXPECT_NE(r.output.find("ndmpdSelect: fatal error: nothing to wait for;\n"
                            "             1 handlers, 0 with non-zero classMasks\n"),
              std::string::npos)
        << r.output;
}

KD_TEST_HELPER(idle_service)
{
    kd_test::helper_ready();
    // pause returns after a handled signal, hence the loop.
    for (;;)
        pause();
}

// The passes of a loop run on a thread, counted; a byte on the stop socket
// ends it.
struct Loop {
    // Guards passes and stop, which the runner thread changes and the test thread waits on.
    std::mutex lock;
    std::condition_variable passed;
    int passes = 0;
    bool stop = false;

    // Runs inside ndmpdSelect on the runner thread, so stop is set before run counts that same
    // pass; the stopping pass is therefore included in passes.
    static void stop_on_read(void *cookie, int sock, unsigned)
    {
        char b;
        EXPECT_EQ(read(sock, &b, 1), 1);
        auto *l = static_cast<Loop *>(cookie);
        std::lock_guard<std::mutex> g(l->lock);
        l->stop = true;
    }
    void run(ndmpd_session *s)
    {
        for (;;) {
            ndmpdSelect(s, NDMPD_SELECT_POLL, 1);
            // Taken only once the pass is over: stop_on_read locks the same mutex from within
            // ndmpdSelect, and holding it across the call would deadlock.
            std::lock_guard<std::mutex> g(lock);
            ++passes;
            passed.notify_all();
            if (stop) return;
        }
    }
    // True as soon as n passes are counted, including those made before the call; false after 20
    // seconds.
    bool wait_passes(int n)
    {
        std::unique_lock<std::mutex> g(lock);
        return passed.wait_for(g, std::chrono::seconds(20), [&] { return passes >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> g(lock);
        return passes;
    }
};

// A logged-in session whose services are watched sleeps until something
// happens: no pass while another process comes up, one when a service
// signals that it queued something. A service it cannot watch, or a login
// still due, bounds the wait.
TEST(NdmpdSelect, TheLoopSleepsUntilAServiceSignals)
{
    tio__init();
    tmr__init();
    pw__init();
    ssm__init();
    kd::ndmpd::register_area_errors();
    kd_test::HelperProcess service;
    ASSERT_TRUE(service.start("idle_service"));
    ASSERT_TRUE(service.wait_ready());
    ndmpd_session s{};
    s.logged_in.store(true);
    char name[NDMPD_SHM_NAME_SIZE];
    int err = 0;
    ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &s.mover_area, NDMPD_SHM_SERVICE, 0,
                               NDMPD_SHM_MODE_MOVER, name, &err))
        << err;
    kd::ndmpd::set_field<int>(s.mover_area, NDMPD_SA_SERVICE_PID, service.pid());
    ASSERT_GE(kd::ndmpd::wake_event(&s), 0);
    kd::ndmpd::watch_service(&s, NDMPD_SHM_MODE_MOVER, service.pid());
    ASSERT_GE(s.mover_end, 0);
    // No limit: the login is done and the service's end is watched, so only a descriptor can end
    // the wait.
    EXPECT_EQ(kd::ndmpd::wait_limit(&s), -1);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Loop loop;
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &loop, pair[0], NDMPD_SELECT_READ, 1,
                                  Loop::stop_on_read, nullptr),
              0);
    std::thread runner([&] { loop.run(&s); });
    {
        // Starting another process and waiting until it is ready gives the loop time in which a
        // needless pass would show up in the count.
        kd_test::HelperProcess other;
        ASSERT_TRUE(other.start("idle_service"));
        ASSERT_TRUE(other.wait_ready());
    }
    EXPECT_EQ(loop.count(), 0);
    ASSERT_TRUE(ev__set_event_object(s.wake_event, &err));
    EXPECT_TRUE(loop.wait_passes(1));
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    // From here on the session is changed without a lock, so the runner must have ended.
    runner.join();
    // One pass for the event and one for the stop byte. An event left set after its pass, or a
    // timed wake-up, would push the count above 2.
    EXPECT_EQ(loop.count(), 2);

    // Unwatched, the service is looked at every millisecond; before the
    // login the deadline bounds the wait.
    const int end = s.mover_end;
    s.mover_end = -1;
    EXPECT_EQ(kd::ndmpd::wait_limit(&s), 1);
    // Put back so that the login alone bounds the next waits, not the 1 of an unwatched service.
    s.mover_end = end;
    s.logged_in.store(false);
    // The deadline counts from started: set to now, it leaves nearly the whole period, given in
    // milliseconds.
    s.started = std::time(nullptr);
    EXPECT_GT(kd::ndmpd::wait_limit(&s), 1);
    EXPECT_LE(kd::ndmpd::wait_limit(&s), NDMPD_AUTH_DEADLINE_SECONDS * 1000);

    while (s.handlers != nullptr)
        ndmpdRemoveFileHandler(&s.handlers, s.handlers->sock, s.handlers->interest);
    kd::ndmpd::close_wakeups(&s);
    // The area is released while the shared memory layer is still up; the layers then end in the
    // reverse order of their start.
    ndmpdshmdestroy(&s.mover_area, NDMPD_AREA_SERVICE, &err);
    close(pair[0]);
    close(pair[1]);
    ssm__term();
    pw__term();
    tmr__term();
    tio__term();
}

} // namespace
