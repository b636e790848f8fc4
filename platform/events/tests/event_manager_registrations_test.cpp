#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"

namespace
{

std::vector<std::string> g_calls;

void record_event(int kind, int value, void *handle, int *)
{
    g_calls.push_back(std::to_string(kind) + ":" + std::to_string(value) + ":" +
                      std::to_string(reinterpret_cast<intptr_t>(handle)));
}

void *reg_handle(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

class EventRegistrations : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ev__init(), EV_VERSION);
        g_calls.clear();
    }
    void TearDown() override { ev__term(); }
    int err_ = 0;
};

TEST_F(EventRegistrations, WaitWithNothingRegisteredFails)
{
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
    EXPECT_STREQ(er__get_error(err_), "no events to wait for (ZID event manager)");
}

TEST_F(EventRegistrations, AtMost4032Registrations)
{
    for (int i = 0; i < 4032; i++)
        ASSERT_EQ(ev__add(EV_ABS_TIME, 2000000000, reg_handle(i + 1), nullptr, "t", &err_), 1) << i;
    EXPECT_EQ(ev__add(EV_ABS_TIME, 2000000000, reg_handle(5000), nullptr, "t", &err_), 0);
    EXPECT_EQ(err_, EV_ERR_EVENT_LIMIT);
    ASSERT_EQ(ev__delete(EV_ABS_TIME, 2000000000, reg_handle(7), &err_), 1);
    EXPECT_EQ(ev__add(EV_ABS_TIME, 2000000000, reg_handle(5000), nullptr, "t", &err_), 1);
    EXPECT_EQ(err_, 0);
}

TEST_F(EventRegistrations, DuplicatesByKind)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int obj = -1;
    ASSERT_EQ(ev__create_event_object(EV_MANUAL_RESET, EV_NOT_SIGNALLED, &obj, &err_), 1);
    struct Case {
        int kind;
        int value;
        intptr_t first, second;
        bool second_accepted;
    } cases[] = {
        {EV_READ, sv[0], 1, 2, false}, // handles, sockets and files: one per value
        {EV_WRITE, sv[0], 1, 1, false},
        {EV_SOCK_READ, sv[1], 1, 2, false},
        {EV_FILE, obj, 1, 2, false},
        {EV_EVENT, obj, 1, 2, true}, // event objects and timers: one per value and handle
        {EV_EVENT, obj, 3, 3, false},
        {EV_REL_TIME, 5000, 1, 2, true},
        {EV_ABS_TIME, 2000000000, 1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " handles " << c.first << "," << c.second);
        ASSERT_EQ(ev__add(c.kind, c.value, reg_handle(c.first), nullptr, "first", &err_), 1)
            << err_;
        EXPECT_EQ(ev__add(c.kind, c.value, reg_handle(c.second), nullptr, "second", &err_),
                  c.second_accepted ? 1 : 0);
        EXPECT_EQ(err_, c.second_accepted ? 0 : EV_ERR_DUPLICATE);
        EXPECT_EQ(ev__delete_all_of_type(c.kind, &err_), 1);
    }
    close(sv[0]);
    close(sv[1]);
    ev__close_event_object(obj, &err_);
}

TEST_F(EventRegistrations, BothRegistrationsOfOneEventObjectFireLaterFirst)
{
    int obj = -1;
    ASSERT_EQ(ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &obj, &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, reg_handle(1), record_event, "first", &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, reg_handle(2), record_event, "second", &err_), 1);
    ASSERT_EQ(ev__set_event_object(obj, &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(err_, 0);
    std::string v = std::to_string(obj);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"4:" + v + ":2", "4:" + v + ":1"}));
    ev__close_event_object(obj, &err_);
}

TEST_F(EventRegistrations, AutomaticResetObjectIsResetByTheWaitManualOneIsNot)
{
    int autos = -1, manual = -1;
    ASSERT_EQ(ev__create_event_object(EV_AUTO_RESET, EV_SIGNALLED, &autos, &err_), 1);
    ASSERT_EQ(ev__create_event_object(EV_MANUAL_RESET, EV_SIGNALLED, &manual, &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, autos, reg_handle(1), record_event, "auto", &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, manual, reg_handle(2), record_event, "manual", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1); // the earlier registration wins
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1); // the manual one is still signalled
    std::string a = "4:" + std::to_string(autos) + ":1", m = "4:" + std::to_string(manual) + ":2";
    EXPECT_EQ(g_calls, (std::vector<std::string>{a, m, m}));
    struct pollfd p[2] = {{autos, POLLIN, 0}, {manual, POLLIN, 0}};
    ASSERT_EQ(poll(p, 2, 0), 1);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_EQ(p[1].revents, POLLIN);
    ASSERT_EQ(ev__reset_event_object(manual, &err_), 1);
    EXPECT_EQ(poll(p, 2, 0), 0);
    ev__close_event_object(autos, &err_);
    ev__close_event_object(manual, &err_);
}

TEST_F(EventRegistrations, DeleteReplaceAndLookupErrors)
{
    EXPECT_EQ(ev__delete(EV_EVENT, 9, reg_handle(1), &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NOT_FOUND);
    EXPECT_EQ(ev__replace(EV_EVENT, 9, reg_handle(1), record_event, "x", &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NOT_FOUND);
    EXPECT_EQ(ev__add(9, 1, reg_handle(1), record_event, "x", &err_), 0);
    EXPECT_EQ(err_, EV_ERR_BAD_KIND);
    EXPECT_EQ(ev__this_is_a_connect_event(EV_SOCK_READ, 3, reg_handle(1)), 0);

    int obj = -1;
    ASSERT_EQ(ev__create_event_object(EV_MANUAL_RESET, EV_SIGNALLED, &obj, &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, reg_handle(1), nullptr, "x", &err_), 1);
    ASSERT_EQ(ev__replace(EV_EVENT, obj, reg_handle(1), record_event, "y", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    EXPECT_EQ(g_calls.size(), 1u);
    ASSERT_EQ(ev__add(EV_REL_TIME, 100000, reg_handle(1), nullptr, "t1", &err_), 1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 200000, reg_handle(2), nullptr, "t2", &err_), 1);
    ASSERT_EQ(ev__delete_all_of_type(EV_REL_TIME, &err_), 1);
    ASSERT_EQ(ev__delete(EV_EVENT, obj, reg_handle(1), &err_), 1);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
    ev__close_event_object(obj, &err_);
}

/* A code of the caller's own, as a callback would leave it. */
constexpr int kCallerError = ER_CODE(0x99, 0x99);

/* A callback that ends the wait with its own error; the registration stays. */
void failing(int, int, void *, int *err)
{
    *err = kCallerError;
}

void record_and_fail(int kind, int value, void *handle, int *err)
{
    record_event(kind, value, handle, err);
    *err = kCallerError;
}

/* Every registration of a signalled event object is called, even after one
 * of them left an error, which then ends the wait. */
TEST_F(EventRegistrations, ErrorOfOneObjectCallbackDoesNotSkipTheOthers)
{
    int obj = -1;
    ASSERT_EQ(ev__create_event_object(EV_MANUAL_RESET, EV_SIGNALLED, &obj, &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, reg_handle(1), record_event, "first", &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, reg_handle(2), record_and_fail, "second", &err_), 1);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, kCallerError);
    std::string v = std::to_string(obj);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"4:" + v + ":2", "4:" + v + ":1"}));
    ev__close_event_object(obj, &err_);
}

TEST_F(EventRegistrations, CallbackErrorEndsTheWait)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(ev__add(EV_READ, fds[0], reg_handle(1), failing, "pipe", &err_), 1);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, kCallerError);
    EXPECT_EQ(ev__delete(EV_READ, fds[0], reg_handle(1), &err_), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventContext, InitAndTermNest)
{
    ASSERT_EQ(ev__init(), EV_VERSION);
    ASSERT_EQ(ev__init(), EV_VERSION);
    int err = 0;
    ASSERT_EQ(ev__add(EV_ABS_TIME, 1, reg_handle(1), nullptr, "t", &err), 1);
    ev__term();
    EXPECT_EQ(ev__delete(EV_ABS_TIME, 1, reg_handle(1), &err), 1); // still alive after one term
    ev__term();
}

/* A descriptor closed while still registered fails the wait instead of
 * leaving it blocked for good. */
TEST_F(EventRegistrations, ClosedDescriptorFailsTheWait)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(ev__add(EV_READ, fds[0], reg_handle(1), record_event, "pipe", &err_), 1);
    close(fds[0]);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, ER_SYSTEM_BASE + EBADF);
    EXPECT_EQ(ev__delete(EV_READ, fds[0], reg_handle(1), &err_), 1);
    close(fds[1]);
}

void read_one(int kind, int value, void *handle, int *err)
{
    char c;
    (void)!read(value, &c, 1);
    record_event(kind, value, handle, err);
}

/* A registered descriptor closed after a wait fails the next wait rather than
 * blocking it; a descriptor that takes the closed one's number is what the
 * registration waits on from then on. The guard timer only ends a wait that
 * would otherwise block for good. */
TEST_F(EventRegistrations, DescriptorClosedAfterAWait)
{
    ASSERT_EQ(ev__add(EV_REL_TIME, 20000, reg_handle(9), record_event, "guard", &err_), 1);
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "number reused" : "closed");
        g_calls.clear();
        int first[2];
        ASSERT_EQ(pipe(first), 0);
        ASSERT_EQ(write(first[1], "x", 1), 1);
        ASSERT_EQ(ev__add(EV_READ, first[0], reg_handle(1), read_one, "pipe", &err_), 1);
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
        close(first[0]);
        close(first[1]);
        if (!reuse) {
            EXPECT_EQ(ev__wait(&err_), 0);
            EXPECT_EQ(err_, ER_SYSTEM_BASE + EBADF);
        } else {
            int second[2];
            ASSERT_EQ(pipe(second), 0);
            ASSERT_EQ(second[0], first[0]);
            ASSERT_EQ(write(second[1], "y", 1), 1);
            EXPECT_EQ(ev__wait(&err_), 1) << err_;
            close(second[0]);
            close(second[1]);
        }
        std::string p = "0:" + std::to_string(first[0]) + ":1";
        EXPECT_EQ(g_calls, (std::vector<std::string>(reuse ? 2 : 1, p)));
        ASSERT_EQ(ev__delete(EV_READ, first[0], reg_handle(1), &err_), 1);
    }
}

/* Read and write registrations of one descriptor each run for their own
 * readiness; when both are ready the earlier registered runs first. */
TEST_F(EventRegistrations, ReadAndWriteOfOneDescriptor)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(ev__add(EV_READ, sv[0], reg_handle(1), read_one, "read", &err_), 1);
    ASSERT_EQ(ev__add(EV_WRITE, sv[0], reg_handle(2), record_event, "write", &err_), 1);
    const std::string r = "0:" + std::to_string(sv[0]) + ":1";
    const std::string w = "1:" + std::to_string(sv[0]) + ":2";
    ASSERT_EQ(ev__wait(&err_), 1) << err_; // writable only
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_EQ(ev__wait(&err_), 1) << err_; // both: the read registration is earlier
    ASSERT_EQ(ev__wait(&err_), 1) << err_; // writable only again
    EXPECT_EQ(g_calls, (std::vector<std::string>{w, r, w}));
    close(sv[0]);
    close(sv[1]);
}

int g_reads = 0;
void nested_reader(int kind, int value, void *handle, int *err)
{
    record_event(kind, value, handle, err);
    if (g_reads++ == 0) ev__wait(err); // the timer ends the nested wait, not this one again
}

/* A read callback runs with its registration out of the wait: a nested
 * ev__wait serves the other registrations only. */
TEST_F(EventRegistrations, NestedWaitDoesNotFireTheRunningRegistration)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(ev__add(EV_READ, fds[0], reg_handle(1), nested_reader, "pipe", &err_), 1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 20, reg_handle(2), record_event, "timer", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    std::string p = "0:" + std::to_string(fds[0]) + ":1";
    EXPECT_EQ(g_calls, (std::vector<std::string>{p, "3:20:2"}));
    ASSERT_EQ(ev__delete(EV_REL_TIME, 20, reg_handle(2), &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1); // enabled again afterwards
    EXPECT_EQ(g_calls.size(), 3u);
}

void lonely_reader(int, int, void *, int *err)
{
    ev__wait(err);
}

/* A nested wait with nothing left to wait for fails instead of hanging. */
TEST_F(EventRegistrations, NestedWaitWithNothingElseFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(ev__add(EV_READ, fds[0], reg_handle(1), lonely_reader, "pipe", &err_), 1);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
    close(fds[0]);
    close(fds[1]);
}

/* The helper-thread pattern: another thread signals an automatic-reset
 * object that the loop's thread waits on. */
TEST_F(EventRegistrations, ObjectSetByAnotherThreadWakesTheWait)
{
    int obj = -1;
    ASSERT_EQ(ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &obj, &err_), 1);
    ASSERT_EQ(ev__add(EV_EVENT, obj, reg_handle(1), record_event, "helper", &err_), 1);
    std::thread helper([obj] {
        int err = 0;
        usleep(20000);
        ev__set_event_object(obj, &err);
    });
    ASSERT_EQ(ev__wait(&err_), 1);
    helper.join();
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(ev__close_event_object(obj, &err_), 1);
}

} // namespace
