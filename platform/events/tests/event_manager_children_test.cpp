/*
 * Starts real child processes and checks how their end reaches an EV_CHILD callback,
 * ev__pid_status, ev__waitpid or ev__pid_end. A pid is first given to the event manager with
 * ev__assoc_pid_handle; only then can a callback be registered for it. Reading a status gives up
 * the pid's slot, even while the child still runs, so the tests use a second, failing read to show
 * that the slot is gone. Where the manager is to reap the child, the pid is released from the
 * HelperProcess member.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/events/event_manager.h"
#include "testsupport/helper_process.h"

namespace
{

// The -1 start values match no result expected here, so a field the callback never filled shows up
// in the checks.
struct Child {
    int calls = 0;
    int status = -1;
    int status_err = -1;
};

/* What a well-behaved child callback does: take the status, then delete its
 * own registration. */
void child_ended(int kind, int value, void *handle, int *err)
{
    auto *c = static_cast<Child *>(handle);
    c->calls++;
    ev__pid_status(value, &c->status, &c->status_err);
    ev__delete(kind, value, handle, err);
}

// Runs in the helper process: exiting_child(3) passes "3", and the 3 returned here is the exit
// status the test later reads.
KD_TEST_HELPER(exit_with)
{
    return std::atoi(argv[0]);
}

KD_TEST_HELPER(wait_for_a_signal)
{
    // Ready is reported before pausing. A signal that lands between the two calls still ends the
    // process, since no handler is installed.
    kd_test::helper_ready();
    pause();
    return 0;
}

std::vector<std::string> g_lines;
void collect(void *, const char *text)
{
    g_lines.push_back(text);
}

class EventChildren : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(ev__init(), EV_VERSION); }
    void TearDown() override { ev__term(); }
    /* A child that ends with code; the event manager reaps it. */
    pid_t exiting_child(int code)
    {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void. A failed start therefore still returns to the caller.
        EXPECT_TRUE(child_.start("exit_with", {std::to_string(code)}));
        return child_.release();
    }
    /* A child that runs until it is signalled. */
    pid_t waiting_child()
    {
        EXPECT_TRUE(child_.start("wait_for_a_signal"));
        EXPECT_TRUE(child_.wait_ready());
        // Unlike exiting_child, this keeps the process with child_, so that a test can still
        // signal it and must release it itself before the manager reaps it.
        return child_.pid();
    }
    kd_test::HelperProcess child_;
    int err_ = 0;
};

TEST_F(EventChildren, ChildExitFiresItsCallbackWithTheStatus)
{
    pid_t pid = exiting_child(3);
    ASSERT_GT(pid, 0);
    // With -1 the caller supplies no descriptor of its own; the tracer test shows that
    // ev__pid_handle still yields one that can be polled.
    ASSERT_EQ(ev__assoc_pid_handle(pid, -1, &err_), 1) << err_;
    Child c;
    ASSERT_EQ(ev__add(EV_CHILD, pid, &c, child_ended, "test child", &err_), 1) << err_;
    // The condition is the callback's own count, so a successful wait that did not run it would
    // just lead to another.
    while (c.calls == 0)
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status_err, 0);
    EXPECT_EQ(c.status, 3);
    /* The slot is free again and nothing is left registered. */
    int code = 0;
    EXPECT_EQ(ev__pid_status(pid, &code, &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_SUCH_PROCESS);
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
}

TEST_F(EventChildren, ChildWithoutCallbackIsReapedByThePass)
{
    pid_t pid = exiting_child(0);
    ASSERT_EQ(ev__assoc_pid_handle(pid, -1, &err_), 1);
    ASSERT_EQ(ev__add(EV_CHILD, pid, nullptr, nullptr, "silent child", &err_), 1);
    ASSERT_EQ(ev__wait(&err_), 1);
    int code = 0;
    EXPECT_EQ(ev__pid_status(pid, &code, &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_SUCH_PROCESS);
    g_lines.clear();
    ev__dump(collect, nullptr);
    EXPECT_EQ(g_lines, std::vector<std::string>{"Event database is empty.\n"});
    // -1 means that the pid is no longer a child to wait for. An ended but unreaped child would
    // give its pid, a running one 0.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1); // reaped already
}

TEST_F(EventChildren, UnknownProcessIsRefusedAndLeavesNothingBehind)
{
    Child c;
    EXPECT_EQ(ev__add(EV_CHILD, 999999, &c, child_ended, "nobody", &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_SUCH_PROCESS);
    // If the refused registration had been stored, this wait would have something to wait for.
    EXPECT_EQ(ev__wait(&err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_EVENTS);
}

TEST_F(EventChildren, ChildTableHolds32)
{
    for (int i = 0; i < 32; i++) {
        int fd = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The pids are invented, which works because each comes with a descriptor. Entries 0 to 31
        // fill the table and the next one is refused.
        ASSERT_EQ(ev__assoc_pid_handle(100000 + i, fd, &err_), 1) << i;
    }
    int spare = eventfd(0, EFD_CLOEXEC);
    EXPECT_EQ(ev__assoc_pid_handle(200000, spare, &err_), 0);
    EXPECT_EQ(err_, EV_ERR_CHILD_TABLE_FULL);
    // After a refusal the descriptor is still the caller's to close.
    close(spare);
    int code = 0;
    ev__pid_status(100005, &code, &err_); // not a child of ours, but its slot goes
    // The pid refused above now fits, which shows that one status read freed exactly the room
    // needed.
    EXPECT_EQ(ev__assoc_pid_handle(200000, eventfd(0, EFD_CLOEXEC), &err_), 1);
}

TEST_F(EventChildren, RunningChildReportsStillActiveAndLosesItsSlot)
{
    pid_t pid = waiting_child();
    ASSERT_EQ(ev__assoc_pid_handle(pid, -1, &err_), 1);
    int code = 0;
    ASSERT_EQ(ev__pid_status(pid, &code, &err_), 1);
    EXPECT_EQ(code, EV_STILL_ACTIVE);
    EXPECT_EQ(ev__pid_status(pid, &code, &err_), 0);
    EXPECT_EQ(err_, EV_ERR_NO_SUCH_PROCESS);
}

TEST_F(EventChildren, WaitpidReturnsTheEndedChild)
{
    pid_t pid = exiting_child(7);
    ASSERT_EQ(ev__assoc_pid_handle(pid, -1, &err_), 1);
    Child c;
    ASSERT_EQ(ev__add(EV_CHILD, pid, &c, child_ended, "waited child", &err_), 1);
    int code = -1;
    EXPECT_EQ(ev__waitpid(&code, 0), pid);
    EXPECT_EQ(code, 7);
    // The delete succeeds because ev__waitpid took the status without removing the registration;
    // child_ended, which would have deleted it, has not run.
    EXPECT_EQ(ev__delete(EV_CHILD, pid, &c, &err_), 1);
    // With the only child already taken, a wait that may not block has nothing to return.
    EXPECT_EQ(ev__waitpid(&code, EV_WAITPID_NO_WAIT), 0);
}

TEST_F(EventChildren, ChildKilledBySignalReportsTheSignal)
{
    pid_t pid = waiting_child();
    ASSERT_EQ(ev__assoc_pid_handle(pid, -1, &err_), 1);
    Child c;
    ASSERT_EQ(ev__add(EV_CHILD, pid, &c, child_ended, "killed child", &err_), 1);
    // The signal goes through child_, so it has to be sent before the pid is released.
    child_.signal(SIGTERM);
    child_.release(); // reaped by the event manager
    while (c.calls == 0)
        ASSERT_EQ(ev__wait(&err_), 1) << err_;
    // A death by signal is reported as 128 plus the signal number: SIGTERM is 15, so 143.
    EXPECT_EQ(c.status, 128 + SIGTERM);
}

// A tracer (strace -f, a debugger) learns of a child's end before its parent
// and holds it until it has taken it: the parent's status read waits for
// the tracer to let go instead of reading the child as still running.
TEST_F(EventChildren, ChildHeldByATracerGivesItsStatusOnceLetGo)
{
    pid_t pid = waiting_child();
    ASSERT_EQ(ev__assoc_pid_handle(pid, -1, &err_), 1);
    // attached carries the tracer's 'y' or 'n' to the test; let_go carries the byte that allows
    // the tracer to collect the child.
    int attached[2], let_go[2];
    ASSERT_EQ(pipe(attached), 0);
    ASSERT_EQ(pipe(let_go), 0);
    pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        // PTRACE_SEIZE attaches without stopping the child. The forked process leaves through
        // _exit on every path, so it never runs the rest of the test or its teardown.
        char b = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 'y' : 'n';
        if (write(attached[1], &b, 1) != 1 || b != 'y') _exit(1);
        if (read(let_go[0], &b, 1) != 1) _exit(2);
        int status = 0;
        _exit(waitpid(pid, &status, __WALL) == pid ? 0 : 3);
    }
    char b = 0;
    // Blocks until the tracer has reported, so the kill below cannot come before the attach.
    ASSERT_EQ(read(attached[0], &b, 1), 1);
    if (b != 'y') {
        waitpid(tracer, nullptr, 0);
        for (int fd : {attached[0], attached[1], let_go[0], let_go[1]})
            close(fd);
        GTEST_SKIP() << "no tracing allowed here (ptrace_scope)";
    }
    child_.signal(SIGKILL);
    child_.release(); // reaped through the event manager
    int handle = -1;
    ASSERT_EQ(ev__pid_handle(pid, &handle, &err_), 1);
    pollfd ended{handle, POLLIN, 0};
    // The handle turns readable once the child has ended, although the tracer has not collected it
    // yet.
    ASSERT_EQ(poll(&ended, 1, -1), 1);
    siginfo_t held{};
    // With WNOHANG, a result of 0 and a si_pid still 0 mean that no ended child is visible to the
    // parent. WNOWAIT keeps the check from consuming the status that ev__pid_end needs.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &held, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(held.si_pid, 0) << "the child reached its parent past the tracer";
    ASSERT_EQ(write(let_go[1], &b, 1), 1);
    int code = -1, signal = -1;
    // The tracer may not have run yet after the byte was written, so this call has to wait for it.
    // SIGKILL is 9, which gives code 137 and signal 9.
    EXPECT_EQ(ev__pid_end(pid, &code, &signal, &err_), 1) << std::hex << err_;
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(signal, SIGKILL);
    int status = -1;
    ASSERT_EQ(waitpid(tracer, &status, 0), tracer);
    // Exit status 0 proves that the tracer really collected the child; 1, 2 and 3 mark a failed
    // attach, pipe read or wait.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {attached[0], attached[1], let_go[0], let_go[1]})
        close(fd);
}

} // namespace
