#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/events/event_manager.h"

namespace
{

std::vector<intptr_t> g_order;
int g_victim_object = -1;

void record(int, int, void *handle, int *)
{
    g_order.push_back(reinterpret_cast<intptr_t>(handle));
}

void reset_and_record(int, int value, void *handle, int *err)
{
    g_order.push_back(reinterpret_cast<intptr_t>(handle));
    ev__reset_event_object(value, err);
}

void record_and_delete_victim(int, int, void *handle, int *err)
{
    g_order.push_back(reinterpret_cast<intptr_t>(handle));
    ev__delete(EV_EVENT, g_victim_object, reinterpret_cast<void *>(99), err);
}

constexpr int kCallbackError = 0x20001599;
void record_and_fail(int, int, void *handle, int *err)
{
    g_order.push_back(reinterpret_cast<intptr_t>(handle));
    *err = kCallbackError;
}

int g_also_reset = -1;
void reset_both_and_record(int, int value, void *handle, int *err)
{
    g_order.push_back(reinterpret_cast<intptr_t>(handle));
    ev__reset_event_object(value, err);
    ev__reset_event_object(g_also_reset, err);
}

void *h(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

class EventBackend : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        ev__term();
        for (int obj : objects_)
            ev__close_event_object(obj, &err_);
    }
    void init()
    {
        ASSERT_EQ(ev__init(), EV_VERSION);
        g_order.clear();
    }
    int object(int reset_mode, int state)
    {
        int obj = -1;
        EXPECT_EQ(ev__create_event_object(reset_mode, state, &obj, &err_), 1);
        objects_.push_back(obj);
        return obj;
    }
    /* count registrations of a never-signalled object, handles from base. */
    void fill(int count, intptr_t base)
    {
        int quiet = object(EV_MANUAL_RESET, EV_NOT_SIGNALLED);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(ev__add(EV_EVENT, quiet, h(base + i), record, "filler", &err_), 1);
    }
    std::vector<int> objects_;
    int err_ = 0;
};

TEST_F(EventBackend, EarliestRegisteredSignalledHandleWins)
{
    init();
    int first = object(EV_MANUAL_RESET, EV_NOT_SIGNALLED),
        second = object(EV_MANUAL_RESET, EV_NOT_SIGNALLED);
    ASSERT_EQ(ev__add(EV_EVENT, first, h(1), reset_and_record, "first", &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, second, h(2), reset_and_record, "second", &err_), 1);
    ASSERT_EQ(ev__set_event_object(second, &err_), 1);
    ASSERT_EQ(ev__set_event_object(first, &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1})); // one handle per wait
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2}));
}

/* Registrations that stay signalled are served in turn, each before any is
 * served twice, and a timer that comes due among them fires all the same:
 * left due (not refreshed), it fires again 10 ms after each firing. */
TEST_F(EventBackend, RegistrationsThatStaySignalledAndATimerAreServedInTurn)
{
    init();
    for (intptr_t n : {1, 2, 3})
        ASSERT_EQ(ev__add(EV_EVENT, object(EV_MANUAL_RESET, EV_SIGNALLED), h(n), record, "busy",
                          &err_),
                  1);
    for (int k = 0; k < 9; k++)
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2, 3, 1, 2, 3, 1, 2, 3}));

    ASSERT_EQ(ev__add(EV_REL_TIME, 10, h(4), record, "timer", &err_), 1);
    g_order.clear();
    /* A bound on the waits, not on the time: a starved timer ends the loop
     * there instead of hanging the test. */
    constexpr size_t kWaitBound = 500000;
    int firings = 0;
    for (size_t waits = 0; firings < 3 && waits < kWaitBound; waits++) {
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        if (g_order.back() == 4) firings++;
    }
    EXPECT_EQ(firings, 3);
    std::vector<intptr_t> busy;
    for (intptr_t n : g_order)
        if (n != 4) busy.push_back(n);
    for (size_t k = 0; k < busy.size(); k++)
        ASSERT_EQ(busy[k], static_cast<intptr_t>(1 + (k + 3) % 3)) << "dispatch " << k;
}

/* Handles of different slices of 63 are reported in one round and wait in
 * the queue; the next call dispatches without waiting again (the automatic
 * reset object was reset by the report), and a removed registration's queued
 * handle is never dispatched. */
TEST_F(EventBackend, QueuedReportsOfLaterSlices)
{
    init();
    int a = object(EV_MANUAL_RESET, EV_SIGNALLED);
    int b = object(EV_AUTO_RESET, EV_SIGNALLED);
    ASSERT_EQ(ev__add(EV_EVENT, a, h(1), reset_and_record, "a", &err_), 1);
    fill(62, 1000);
    ASSERT_EQ(ev__add(EV_EVENT, b, h(2), record, "b", &err_), 1); // entry 64: the second slice
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2}));

    g_order.clear();
    g_victim_object = object(EV_MANUAL_RESET, EV_SIGNALLED);
    ASSERT_EQ(ev__delete(EV_EVENT, b, h(2), &err_), 1);
    ASSERT_EQ(ev__delete(EV_EVENT, a, h(1), &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, a, h(1), record_and_delete_victim, "a", &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, g_victim_object, h(99), record, "victim", &err_), 1);
    ASSERT_EQ(ev__set_event_object(a, &err_), 1);
    // a is now entry 63 (slice 1), the victim entry 64 (slice 2): both reported together
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(ev__reset_event_object(a, &err_), 1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 50, h(3), record, "timer", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 3}));
}

/* Two objects signalled at once; the first one's callback resets the
 * second. In another slice of 63 the second was reported in the same round
 * and is dispatched all the same; in the same slice it was not, and the
 * guard timer ends the next wait. */
TEST_F(EventBackend, ReportOfAnotherSliceOutlivesItsReset)
{
    struct Case {
        int entry;     // of the second object in the wait list
        int guard_ms;  // never reached where the second object is dispatched
        intptr_t next; // what the next wait dispatches
    } cases[] = {{64, 20000, 2}, {63, 50, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "entry " << c.entry);
        init();
        int a = object(EV_MANUAL_RESET, EV_SIGNALLED);
        g_also_reset = object(EV_MANUAL_RESET, EV_SIGNALLED);
        ASSERT_EQ(ev__add(EV_EVENT, a, h(1), reset_both_and_record, "a", &err_), 1);
        fill(c.entry - 2, 1000);
        ASSERT_EQ(ev__add(EV_EVENT, g_also_reset, h(2), record, "b", &err_), 1);
        ASSERT_EQ(ev__add(EV_REL_TIME, c.guard_ms, h(3), record, "guard", &err_), 1);
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        EXPECT_EQ(g_order, (std::vector<intptr_t>{1, c.next}));
        ev__term();
    }
}

/* A socket's reader: takes one byte, as a reader takes its message, and
 * notes a wake that found nothing to take (a blocking socket's reader would
 * hang there; an NDMP connection's waits for a message that may never
 * come). The first callback to run also takes the bytes of g_taken_fds, as
 * a reader outside the loop (a request reading its reply straight off the
 * socket) takes what a report of them was queued for. */
std::vector<intptr_t> g_empty_wakes;
std::vector<int> g_taken_fds;
void take_own_byte(int fd, void *handle)
{
    const auto n = reinterpret_cast<intptr_t>(handle);
    g_order.push_back(n);
    char byte;
    if (recv(fd, &byte, 1, MSG_DONTWAIT) != 1) g_empty_wakes.push_back(n);
}
void take_byte(int, int fd, void *handle, int *)
{
    take_own_byte(fd, handle);
    char byte;
    for (int taken : g_taken_fds)
        ASSERT_EQ(recv(taken, &byte, 1, MSG_DONTWAIT), 1);
    g_taken_fds.clear();
}

/* Sockets ready in one round are dispatched one per wait by the waits that
 * follow, without another round, while their bytes are there; one whose
 * bytes another reader took meanwhile is passed over. A run of sockets
 * stops at an entry of another kind, which waits for a round of its own
 * and, reset meanwhile, is not dispatched; the guard timer then ends the
 * wait. */
TEST_F(EventBackend, SocketsReadyInOneRoundAreDispatchedWhileTheirBytesAreThere)
{
    constexpr intptr_t kGuard = 100;
    struct Case {
        const char *what;
        std::vector<bool> socket;    // by registration: a socket, else an event object
        std::vector<intptr_t> taken; // registrations whose bytes the first callback takes
        std::vector<intptr_t> dispatched;
    } cases[] = {
        {"five sockets", {true, true, true, true, true}, {}, {1, 2, 3, 4, 5, kGuard}},
        {"five sockets, two read by another reader",
         {true, true, true, true, true},
         {3, 5},
         {1, 2, 4, kGuard}},
        {"an event object among sockets", {true, true, false, true}, {4}, {1, 2, kGuard}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        init();
        g_empty_wakes.clear();
        g_taken_fds.clear();
        std::vector<int> fds, events;
        for (size_t k = 0; k < c.socket.size(); k++) {
            const intptr_t n = static_cast<intptr_t>(k) + 1;
            if (!c.socket[k]) {
                int obj = -1;
                ASSERT_EQ(ev__create_event_object(EV_MANUAL_RESET, EV_SIGNALLED, &obj, &err_), 1);
                events.push_back(obj);
                ASSERT_EQ(ev__add(EV_EVENT, obj, h(n), record, "event", &err_), 1);
                continue;
            }
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            fds.insert(fds.end(), {pair[0], pair[1]});
            ASSERT_EQ(write(pair[1], "x", 1), 1);
            ASSERT_EQ(ev__add(EV_SOCK_READ, pair[0], h(n), take_byte, "socket", &err_), 1) << err_;
            for (intptr_t t : c.taken)
                if (t == n) g_taken_fds.push_back(pair[0]);
        }
        ASSERT_EQ(ev__add(EV_REL_TIME, 200, h(kGuard), record, "guard", &err_), 1);
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        ASSERT_EQ(g_order, (std::vector<intptr_t>{1}));
        for (int obj : events)
            ASSERT_EQ(ev__reset_event_object(obj, &err_), 1);
        for (size_t waits = 0; g_order.back() != kGuard && waits < 2 * c.dispatched.size(); waits++)
            ASSERT_EQ(ev__wait(&err_), 1) << err_;
        EXPECT_EQ(g_order, c.dispatched);
        EXPECT_EQ(g_empty_wakes, std::vector<intptr_t>{});
        for (int obj : events)
            ev__close_event_object(obj, &err_);
        ev__term();
        for (int fd : fds)
            close(fd);
    }
}

/* A callback that waits for its reply in a wait of its own (as a request
 * made while serving another does) meets the reports its outer wait
 * queued. The one whose bytes the callback took off the socket itself is
 * not served there: the nested wait goes on to the reply. The socket
 * served in the nested wait is not served again by the outer loop. */
struct NestedReply {
    int reply_writer = -1;
    int taken = -1;
    bool replied = false;
};
NestedReply g_nested;
void note_reply(int, int fd, void *handle, int *)
{
    take_own_byte(fd, handle);
    g_nested.replied = true;
}
void request_and_wait(int, int fd, void *handle, int *err)
{
    take_own_byte(fd, handle);
    char byte;
    ASSERT_EQ(recv(g_nested.taken, &byte, 1, MSG_DONTWAIT), 1);
    ASSERT_EQ(write(g_nested.reply_writer, "r", 1), 1);
    for (int waits = 0; !g_nested.replied && waits < 8; waits++)
        if (!ev__wait(err)) return;
}

TEST_F(EventBackend, ANestedWaitServesNoReportWhoseBytesWereTaken)
{
    init();
    g_empty_wakes.clear();
    g_nested = NestedReply{};
    std::vector<int> fds;
    auto pair_of = [&](int *reader, int *writer) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fds.insert(fds.end(), {pair[0], pair[1]});
        *reader = pair[0];
        *writer = pair[1];
    };
    int serving, serving_peer, taken, taken_peer, other, other_peer, reply, reply_peer;
    pair_of(&serving, &serving_peer);
    pair_of(&taken, &taken_peer);
    pair_of(&other, &other_peer);
    pair_of(&reply, &reply_peer);
    g_nested.reply_writer = reply_peer;
    g_nested.taken = taken;
    ASSERT_EQ(ev__add(EV_SOCK_READ, serving, h(1), request_and_wait, "serving", &err_), 1);
    ASSERT_EQ(ev__add(EV_SOCK_READ, taken, h(2), take_byte, "taken", &err_), 1);
    ASSERT_EQ(ev__add(EV_SOCK_READ, other, h(3), take_byte, "other", &err_), 1);
    ASSERT_EQ(ev__add(EV_SOCK_READ, reply, h(4), note_reply, "reply", &err_), 1);
    for (int peer : {serving_peer, taken_peer, other_peer})
        ASSERT_EQ(write(peer, "x", 1), 1);
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    EXPECT_TRUE(g_nested.replied);
    while (ev__dispatch_queued(&err_) == 1) {
    }
    EXPECT_EQ(err_, 0);
    /* The nested wait took "other" from the queue, then the reply. */
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 3, 4}));
    EXPECT_EQ(g_empty_wakes, std::vector<intptr_t>{});
    ev__term();
    for (int fd : fds)
        close(fd);
}

/* ev__dispatch_queued takes the sockets a wait found ready with the one it
 * dispatched, one per call, and never looks at the events again: the event
 * object signalled behind them waits for the next ev__wait. */
TEST_F(EventBackend, DispatchQueuedTakesTheRoundsSocketsWithoutWaiting)
{
    init();
    std::vector<int> fds;
    for (intptr_t n : {1, 2, 3}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fds.insert(fds.end(), {pair[0], pair[1]});
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        ASSERT_EQ(ev__add(EV_SOCK_READ, pair[0], h(n), record, "socket", &err_), 1) << err_;
    }
    int event = object(EV_MANUAL_RESET, EV_SIGNALLED);
    ASSERT_EQ(ev__add(EV_EVENT, event, h(4), reset_and_record, "event", &err_), 1);
    EXPECT_EQ(ev__dispatch_queued(&err_), 0); // nothing queued before a wait
    EXPECT_EQ(err_, 0);
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    for (int calls = 0; calls < 3 && ev__dispatch_queued(&err_) == 1; calls++) {
    }
    EXPECT_EQ(err_, 0);
    EXPECT_EQ(ev__dispatch_queued(&err_), 0);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2, 3}));
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2, 3, 4}));
    ev__term();
    for (int fd : fds)
        close(fd);
}

/* A callback's error ends the calls there, as it ends a wait: a loop that
 * calls until 0 is left with it, and the next call goes on with the rest. */
TEST_F(EventBackend, DispatchQueuedStopsAtACallbacksError)
{
    init();
    std::vector<int> fds;
    for (intptr_t n : {1, 2, 3}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fds.insert(fds.end(), {pair[0], pair[1]});
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        ASSERT_EQ(ev__add(EV_SOCK_READ, pair[0], h(n), n == 2 ? record_and_fail : record, "socket",
                          &err_),
                  1)
            << err_;
    }
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    int calls = 0;
    while (calls < 3 && ev__dispatch_queued(&err_) == 1)
        calls++;
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(err_, kCallbackError);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(ev__dispatch_queued(&err_), 1);
    EXPECT_EQ(err_, 0);
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 2, 3}));
    ev__term();
    for (int fd : fds)
        close(fd);
}

/* The wait lists below start with one signalled object, so that every
 * ev__wait returns after one round. */
TEST_F(EventBackend, PoolGrowthIsLoggedWhenAsked)
{
    setenv("KDEVXTHREADLOG", "1", 1);
    init();
    ASSERT_EQ(ev__add(EV_EVENT, object(EV_MANUAL_RESET, EV_SIGNALLED), h(1), record, "busy", &err_),
              1);
    fill(126, 1000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "EVX: Grew thread count to 4, current event count=127\n");
}

TEST_F(EventBackend, GrowthIsSilentWithoutTheLogSetting)
{
    unsetenv("KDEVXTHREADLOG");
    init();
    ASSERT_EQ(ev__add(EV_EVENT, object(EV_MANUAL_RESET, EV_SIGNALLED), h(1), record, "busy", &err_),
              1);
    fill(200, 1000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ev__wait(&err_), 1) << err_;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

/* With 15 handles per helper, 64 helpers serve 960 handles: the pool grows
 * up to exactly that many, and one handle more fails the wait. */
TEST_F(EventBackend, StressModeHelperLimit)
{
    setenv("KDEVXTHREADSTRESS", "", 1);
    setenv("KDEVXTHREADLOG", "1", 1);
    init();
    ASSERT_EQ(ev__add(EV_EVENT, object(EV_MANUAL_RESET, EV_SIGNALLED), h(1), record, "busy", &err_),
              1);
    fill(15, 1000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ev__wait(&err_), 1) << err_; // 16 handles: the 2 first helpers
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    fill(945 - 16, 2000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ev__wait(&err_), 1) << err_; // 945 handles: 63 helpers
    fill(15, 5000);
    ASSERT_EQ(ev__wait(&err_), 1) << err_; // 960 handles: the 64th helper
    fill(1, 6000);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_HELPER_LIMIT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "EVX: Grew thread count to 63, current event count=945\n"
              "EVX: Grew thread count to 64, current event count=960\n"
              "EVX: Grew thread count to 66, current event count=961\n");
}

} // namespace

namespace
{

/* A child forked while the context is in use (as a death test forks) waits
 * in a set and on a timer of its own: what it removes, adds and arms leaves
 * its parent's waits as they were. */
TEST_F(EventBackend, AForkedChildLeavesItsParentsSetAndTimerAlone)
{
    init();
    int shared = object(EV_MANUAL_RESET, EV_NOT_SIGNALLED);
    int added = object(EV_MANUAL_RESET, EV_NOT_SIGNALLED);
    ASSERT_EQ(ev__add(EV_EVENT, shared, h(1), reset_and_record, "shared", &err_), 1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 60000, h(2), record, "guard", &err_), 1);
    ASSERT_EQ(ev__check(&err_), 1) << std::hex << err_;
    ASSERT_TRUE(g_order.empty());
    auto child = [&] {
        int err = 0;
        ev__delete(EV_EVENT, shared, h(1), &err);
        ev__add(EV_EVENT, added, h(3), record, "added", &err);
        ev__add(EV_REL_TIME, 1, h(4), record, "soon", &err);
        while (err == 0 && g_order.empty())
            ev__wait(&err);
        _exit(err == 0 && g_order == std::vector<intptr_t>{4} ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");

    ASSERT_EQ(ev__set_event_object(shared, &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1) << std::hex << err_;
    ASSERT_EQ(ev__add(EV_EVENT, added, h(3), record, "added", &err_), 1) << std::hex << err_;
    ASSERT_EQ(ev__set_event_object(added, &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1) << std::hex << err_;
    EXPECT_EQ(g_order, (std::vector<intptr_t>{1, 3}));
}

} // namespace
