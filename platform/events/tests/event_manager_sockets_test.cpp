/*
 * Drives socket and pipe registrations over loopback connections and socket pairs, and checks
 * which callbacks run, in what order and with what error. The tests pass a Conn as the handle;
 * on_socket appends what it saw to it and then follows its switches. An error still in the
 * variable after the callbacks makes ev__wait return 0, so those switches decide whether a wait
 * succeeds. Client sockets are registered before connect starts, so that its outcome arrives
 * through the wait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "testsupport/loopback_listener.h"

namespace
{

/* The bare socket error number a refused connect reports, as on Windows. */
constexpr int kConnectionRefused = 10061;

// What one callback call was given, taken before on_socket changes the error variable.
struct Seen {
    int kind;
    int connect_flag;
    int err;
};

// One Conn can serve both the read and the write registration of a socket; seen then holds their
// calls in the order they ran.
struct Conn {
    std::vector<Seen> seen;
    bool delete_self = false;
    bool clear_error = true;
    int leave_error = 0; // left in the error variable
};

void on_socket(int kind, int value, void *handle, int *err)
{
    auto *c = static_cast<Conn *>(handle);
    // The connect question is put while the callback is running, and the incoming error is saved
    // before the next line may clear it.
    c->seen.push_back({kind, ev__this_is_a_connect_event(kind, value, handle), *err});
    if (c->clear_error) *err = 0;
    // Applied after the clearing, so leave_error takes effect even with clear_error at its default
    // of true.
    if (c->leave_error != 0) *err = c->leave_error;
    if (c->delete_self) ev__delete(kind, value, handle, err);
}

int listener(uint16_t *port)
{
    int p = 0;
    const int fd = kd_test::listen_on_loopback(4, &p);
    *port = static_cast<uint16_t>(p);
    return fd;
}

/* Starts a non-blocking connect; returns the connect result's errno (0 for
 * an immediate success). */
int start_connect(int fd, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
}

// Non-blocking, so that connect can return EINPROGRESS and leave the result to the event manager.
int client_socket()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

class EventSockets : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(ev__init(), EV_VERSION); }
    void TearDown() override { ev__term(); }
    int err_ = 0;
};

TEST_F(EventSockets, ConnectToAListeningPortReportsConnectWithNoError)
{
    uint16_t port;
    int lfd = listener(&port);
    int fd = client_socket();
    Conn c;
    ASSERT_EQ(ev__add(EV_SOCK_READ, fd, &c, on_socket, "conn read", &err_), 1) << err_;
    ASSERT_EQ(ev__add(EV_SOCK_WRITE, fd, &c, on_socket, "conn write", &err_), 1) << err_;
    int rc = start_connect(fd, port);
    // A loopback connect may finish at once or stay in progress; both must lead to the same
    // report.
    ASSERT_TRUE(rc == 0 || rc == EINPROGRESS) << rc;
    while (c.seen.empty())
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
    ASSERT_GE(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].kind, EV_SOCK_READ);
    EXPECT_EQ(c.seen[0].connect_flag, 1);
    EXPECT_EQ(c.seen[0].err, 0);
    // The write side may or may not have been called by the time the loop ends, so it is checked
    // only if present.
    if (c.seen.size() > 1) {
        EXPECT_EQ(c.seen[1].kind, EV_SOCK_WRITE); // writable at once
    }

    /* Connect is reported once; data from the peer is a plain read. */
    ASSERT_EQ(ev__delete(EV_SOCK_WRITE, fd, &c, &err_), 1);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_EQ(write(peer, "hi", 2), 2);
    c.seen.clear();
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].kind, EV_SOCK_READ);
    EXPECT_EQ(c.seen[0].connect_flag, 0);
    ASSERT_EQ(ev__delete(EV_SOCK_READ, fd, &c, &err_), 1);
    close(peer);
    close(fd);
    close(lfd);
}

TEST_F(EventSockets, ConnectToAClosedPortReportsRefused)
{
    uint16_t port;
    // Opening a listener and closing it at once yields a port number on which nobody listens any
    // more.
    close(listener(&port));
    int fd = client_socket();
    Conn c;
    c.clear_error = false; // the connect's error ends the wait
    ASSERT_EQ(ev__add(EV_SOCK_READ, fd, &c, on_socket, "conn read", &err_), 1);
    ASSERT_EQ(ev__add(EV_SOCK_WRITE, fd, &c, on_socket, "conn write", &err_), 1);
    int rc = start_connect(fd, port);
    if (rc == ECONNREFUSED)
        GTEST_SKIP() << "refused at once; the caller reports the refusal itself";
    ASSERT_EQ(rc, EINPROGRESS);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, kConnectionRefused);
    // A failed connect reaches the read registration alone, although the write side is registered
    // with the same Conn.
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].kind, EV_SOCK_READ);
    EXPECT_EQ(c.seen[0].connect_flag, 1);
    EXPECT_EQ(c.seen[0].err, kConnectionRefused);
    close(fd);
}

TEST_F(EventSockets, ListeningSocketReportsAnIncomingConnection)
{
    uint16_t port;
    int lfd = listener(&port);
    Conn c;
    ASSERT_EQ(ev__add(EV_SOCK_READ, lfd, &c, on_socket, "listener", &err_), 1);
    int fd = client_socket();
    // The result is ignored, since only the arrival at the listening socket matters here.
    start_connect(fd, port);
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(c.seen.size(), 1u);
    // Readiness of a listening socket means a connection to accept, not the end of a connect of
    // its own, so the flag is 0.
    EXPECT_EQ(c.seen[0].connect_flag, 0);
    close(fd);
    close(lfd);
}

/* A read callback that deletes itself: the write registration of the socket
 * keeps working on the shared descriptor. */
TEST_F(EventSockets, WritePartnerOutlivesTheReadRegistration)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    Conn reader, writer;
    reader.delete_self = true;
    ASSERT_EQ(ev__add(EV_SOCK_READ, sv[0], &reader, on_socket, "read", &err_), 1);
    ASSERT_EQ(ev__add(EV_SOCK_WRITE, sv[0], &writer, on_socket, "write", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    // The first wait runs both callbacks and the second only the writer, giving 1 and 2 calls. The
    // byte is never read, so a reader still registered would have been called again.
    EXPECT_EQ(reader.seen.size(), 1u);
    EXPECT_EQ(writer.seen.size(), 2u);
    // Being refused as a duplicate shows that the writer's registration is still in place.
    EXPECT_EQ(ev__add(EV_SOCK_WRITE, sv[0], &writer, on_socket, "write", &err_), 0);
    EXPECT_EQ(err_, EV_ERR_DUPLICATE);
    close(sv[0]);
    close(sv[1]);
}

/* A read callback that fails does not keep the write side of the same
 * report from running; the error ends the wait. */
TEST_F(EventSockets, ReadSideErrorDoesNotSkipTheWriteSide)
{
    constexpr int kCallerError = ER_CODE(0x99, 0x99);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    Conn reader, writer;
    reader.leave_error = kCallerError;
    // The writer must leave the variable alone; clearing it would wipe out the reader's error and
    // let the wait succeed.
    writer.clear_error = false;
    ASSERT_EQ(ev__add(EV_SOCK_READ, sv[0], &reader, on_socket, "read", &err_), 1);
    ASSERT_EQ(ev__add(EV_SOCK_WRITE, sv[0], &writer, on_socket, "write", &err_), 1);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, kCallerError);
    ASSERT_EQ(reader.seen.size(), 1u);
    ASSERT_EQ(writer.seen.size(), 1u);
    // The writer is called with the error the reader has just left, which also shows that the
    // reader ran first.
    EXPECT_EQ(writer.seen[0].err, kCallerError);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(EventSockets, NonSocketIsRefusedAndLeavesNothingBehind)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Conn c;
    EXPECT_EQ(ev__add(EV_SOCK_READ, fds[0], &c, on_socket, "pipe", &err_), 0);
    EXPECT_EQ(err_, ER_SYSTEM_BASE + ENOTSOCK);
    // No events to wait for means that the refused pipe was not kept as a registration.
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
    close(fds[0]);
    close(fds[1]);
}

int g_ticks = 0;
void tick(int, int, void *, int *)
{
    g_ticks++;
}

/* A socket registered before its connect starts has nothing to report; the
 * wait blocks (no busy loop) until the timer fires. */
TEST_F(EventSockets, IdleUnconnectedSocketDoesNotSpinTheWait)
{
    int fd = client_socket();
    Conn c;
    ASSERT_EQ(ev__add(EV_SOCK_READ, fd, &c, on_socket, "idle", &err_), 1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 300, nullptr, tick, "timer", &err_), 1);
    struct rusage before, after;
    // RUSAGE_THREAD counts the CPU time of this thread alone, so other threads cannot distort the
    // measurement.
    getrusage(RUSAGE_THREAD, &before);
    while (g_ticks == 0)
        ASSERT_EQ(ev__wait(&err_), 1);
    getrusage(RUSAGE_THREAD, &after);
    // User and system time together, in seconds. The microsecond part may be negative: from 1 s
    // 900000 us to 2 s 100000 us gives 1 - 0.8 = 0.2.
    double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                 (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                 ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                  (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) /
                     1e6;
    EXPECT_TRUE(c.seen.empty());
    // Spinning through the 300 ms timer would use about 0.3 s of CPU, twice this limit; a blocked
    // wait uses almost none.
    EXPECT_LT(cpu, 0.15);
    close(fd);
}

TEST_F(EventSockets, PipeReadRegistrationFiresWhenDataArrives)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Conn c;
    // on_socket also serves a plain descriptor here; only the kind it records is checked, not the
    // connect flag.
    ASSERT_EQ(ev__add(EV_READ, fds[0], &c, on_socket, "pipe", &err_), 1);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].kind, EV_READ);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
