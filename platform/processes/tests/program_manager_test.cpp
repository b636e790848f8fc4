/*
 * Runs the pr__ calls against the live Linux process and checks their results with plain libc and
 * kernel calls. Tests of the ProgramManager fixture run between pr__init and pr__term and count on
 * starting with nothing registered, while environment variables and the priority they change stay
 * changed for the rest of the process. Tests that need another process start a KD_TEST_HELPER body
 * by name, wait until it reports ready, and then probe or end it. Most calls return 1 or 0 and put
 * a code in err, so tests often preset an output to a wrong value to prove that the call writes
 * it.
 */
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "platform/internal/module_context_internal.h"
#include "platform/memory/module_context.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>

#include "testsupport/helper_process.h"

// POSIX leaves this declaration to the program. SetFindDeleteEnv indexes the array directly to
// check the slot that pr__find_env reports.
extern char **environ;

namespace
{

class ProgramManager : public ::testing::Test
{
  protected:
    // A fatal failure here makes googletest skip the test body, but TearDown still runs.
    void SetUp() override { ASSERT_GT(pr__init(), 0); }
    void TearDown() override { pr__term(); }
};

TEST_F(ProgramManager, Arg0RegistersCleanPathAndLeaf)
{
    const char *path = nullptr;
    const char *leaf = nullptr;
    int err = 0;
    EXPECT_EQ(pr__arg0_leaf(&leaf, &err), 0);
    EXPECT_EQ(err, PR_ERR_NOT_REGISTERED);
    EXPECT_EQ(pr__arg0(&path, &err), 0);
    EXPECT_EQ(err, PR_ERR_NOT_REGISTERED);

    // The doubled slash collapses to one before the path is stored, and the leaf is what follows
    // the last slash: kdtar.
    ASSERT_EQ(pr__register_arg0("/opt/kd/bin//kdtar", &err), 1) << std::hex << err;
    ASSERT_EQ(pr__arg0(&path, &err), 1);
    EXPECT_STREQ(path, "/opt/kd/bin/kdtar");
    ASSERT_EQ(pr__arg0_leaf(&leaf, &err), 1);
    EXPECT_STREQ(leaf, "kdtar");

    // An empty path leaves nothing registered and still succeeds.
    EXPECT_EQ(pr__register_arg0("", &err), 1);
    // The earlier kdtar must be gone as well: an empty path replaces a registration instead of
    // leaving it alone.
    EXPECT_EQ(pr__arg0_leaf(&leaf, &err), 0);
    EXPECT_EQ(err, PR_ERR_NOT_REGISTERED);
}

TEST_F(ProgramManager, LeafTooLongLeavesPathWithoutLeaf)
{
    // The path has 305 characters, 300 of them in the leaf. The registration returns 0 yet keeps
    // the path, so a caller that sees the failure must not assume that nothing was stored.
    std::string path = "/bin/" + std::string(300, 'x');
    int err = 0;
    EXPECT_EQ(pr__register_arg0(path.c_str(), &err), 0);
    EXPECT_NE(err, 0);
    const char *p = nullptr;
    EXPECT_EQ(pr__arg0(&p, &err), 1);
    EXPECT_EQ(pr__arg0_leaf(&p, &err), 0);
}

TEST_F(ProgramManager, Component)
{
    // n starts at -1 so that the 0 expected after the failed lookup can only come from the call
    // itself.
    int n = -1, err = 0;
    EXPECT_EQ(pr__component(&n, &err), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err, PR_ERR_NOT_REGISTERED);
    EXPECT_EQ(pr__register_component(7, &err), 1);
    EXPECT_EQ(pr__component(&n, &err), 1);
    EXPECT_EQ(n, 7);
}

TEST_F(ProgramManager, EnvRulesPrependAndAppend)
{
    // One run of pr__add_env_rule: the variable's content before (null means unset), the item to
    // add, the end to add it at, and the content expected after.
    struct Case {
        const char *before;
        const char *value;
        int position;
        const char *after;
    };
    // An item already at the requested end is not added twice, an empty item changes nothing yet
    // succeeds, and an unset variable becomes the item alone, without a separator.
    const Case cases[] = {
        {"C:\\bin;D:\\x", "C:\\bin", PR_ENV_PREPEND, "C:\\bin;D:\\x"},
        {"C:\\bin;D:\\x", "D:\\x", PR_ENV_APPEND, "C:\\bin;D:\\x"},
        {"C:\\bin;D:\\x", "E:\\y", PR_ENV_PREPEND, "E:\\y;C:\\bin;D:\\x"},
        {"C:\\bin;D:\\x", "E:\\y", PR_ENV_APPEND, "C:\\bin;D:\\x;E:\\y"},
        {"C:\\bin;D:\\x", "C:\\bi", PR_ENV_APPEND,
         "C:\\bin;D:\\x;C:\\bi"}, // a prefix is not an item
        {"C:\\bin;D:\\x", "", PR_ENV_PREPEND, "C:\\bin;D:\\x"},
        {nullptr, "E:\\y", PR_ENV_PREPEND, "E:\\y"},
    };
    for (const Case &c : cases) {
        if (c.before)
            setenv("KD_TEST_PATH", c.before, 1);
        else
            unsetenv("KD_TEST_PATH");
        int err = -1;
        // The separator is the argument, not the platform's usual colon, so the colon inside
        // C:\bin does not split the item.
        EXPECT_EQ(pr__add_env_rule("KD_TEST_PATH", ';', c.value, c.position, &err), 1);
        EXPECT_EQ(err, 0);
        const char *now = getenv("KD_TEST_PATH");
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.after) << c.value << " at " << c.position;
    }
}

TEST_F(ProgramManager, GetEnvGrowsBufferAndReportsMissing)
{
    int err = 0;
    const char *v = nullptr;
    setenv("KD_TEST_SHORT", "ab", 1);
    ASSERT_EQ(pr__get_env("KD_TEST_SHORT", &v, &err), 1);
    EXPECT_STREQ(v, "ab");
    // A value of 5000 characters must come back whole; a buffer kept at the size that was enough
    // for "ab" would cut it.
    std::string long_value(5000, 'z');
    setenv("KD_TEST_LONG", long_value.c_str(), 1);
    ASSERT_EQ(pr__get_env("KD_TEST_LONG", &v, &err), 1);
    EXPECT_EQ(std::string(v), long_value);

    unsetenv("KD_TEST_NONE");
    // v still points at the long value from the call before, so the null check below proves that a
    // failed lookup clears the caller's pointer.
    EXPECT_EQ(pr__get_env("KD_TEST_NONE", &v, &err), 0);
    EXPECT_EQ(err, PR_ERR_ENV_NOT_FOUND);
    EXPECT_EQ(v, nullptr);
}

TEST_F(ProgramManager, SetFindDeleteEnv)
{
    int err = 0, index = -1;
    ASSERT_EQ(pr__set_env("KD_TEST_VAR", "1", &err), 1);
    ASSERT_EQ(pr__find_env("KD_TEST_VAR", &index, &err), 1);
    // The index counts entries of environ itself, each of the form NAME=value.
    EXPECT_EQ(std::string(environ[index]), "KD_TEST_VAR=1");
    // The name must match whole, not as a prefix.
    EXPECT_EQ(pr__find_env("KD_TEST_VA", &index, &err), 0);
    EXPECT_EQ(err, PR_ERR_ENV_NOT_FOUND);
    ASSERT_EQ(pr__delete_env("KD_TEST_VAR", &err), 1);
    // libc's getenv must see the deletion too: the pr__ calls work on the process environment, not
    // on a copy of their own.
    EXPECT_EQ(getenv("KD_TEST_VAR"), nullptr);
}

TEST_F(ProgramManager, PrivateEnvironmentOnlyOnce)
{
    int err = 0;
    setenv("KD_TEST_KEEP", "yes", 1);
    // The failed attempt must not use up the one permitted move: the call with room for 4 below
    // still succeeds, and only the call after that success gets PR_ERR_ENV_PRIVATE.
    EXPECT_EQ(pr__make_envs_private(INT_MAX, &err), 0) << "no room can be that large";
    EXPECT_EQ(err, PR_ERR_NO_MEMORY);
    ASSERT_EQ(pr__make_envs_private(4, &err), 1);
    EXPECT_STREQ(getenv("KD_TEST_KEEP"), "yes");
    // Setting a variable after the move and reading it with getenv shows that libc looks at the
    // new array as well.
    EXPECT_EQ(pr__set_env("KD_TEST_AFTER", "x", &err), 1);
    EXPECT_STREQ(getenv("KD_TEST_AFTER"), "x");
    EXPECT_EQ(pr__make_envs_private(4, &err), 0);
    EXPECT_EQ(err, PR_ERR_ENV_PRIVATE);
}

TEST_F(ProgramManager, HomeDirFromHome)
{
    // Both trailing slashes are dropped from the result. HOME keeps this value for later tests in
    // the same process.
    setenv("HOME", "/home/someone//", 1);
    const char *dir = nullptr;
    int err = 0;
    ASSERT_EQ(pr__get_home_dir(&dir, &err), 1);
    EXPECT_STREQ(dir, "/home/someone");
}

KD_TEST_HELPER(exit_at_once)
{
    return 0;
}

KD_TEST_HELPER(wait_to_be_ended)
{
    kd_test::helper_ready();
    // pause returns whenever a signal handler has run, so the loop keeps the process there until a
    // signal ends it.
    for (;;)
        pause();
}

TEST_F(ProgramManager, AliveOfSelfZombieAndReapedChild)
{
    int err = -1;
    EXPECT_EQ(pr__alive(pr__getpid(), &err), 1);
    EXPECT_EQ(err, 0);

    // A running child is alive, and asking leaves its exit to be reaped.
    {
        kd_test::HelperProcess running;
        ASSERT_TRUE(running.start("wait_to_be_ended"));
        ASSERT_TRUE(running.wait_ready());
        EXPECT_EQ(pr__alive(running.pid(), &err), 1);
        EXPECT_EQ(err, 0);
    }

    kd_test::HelperProcess child;
    ASSERT_TRUE(child.start("exit_at_once"));
    // Wait for the exit without reaping: the id still names a zombie.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT), 0);
    // kill with signal 0 still succeeds on a zombie, so pr__alive needs more than that probe to
    // answer 0 with ESRCH here.
    EXPECT_EQ(pr__alive(child.pid(), &err), 0);
    EXPECT_EQ(err, ESRCH);

    int status = 0;
    ASSERT_TRUE(child.wait_exit(&status));
    EXPECT_EQ(pr__alive(child.pid(), &err), 0);
    EXPECT_EQ(err, ESRCH);

    // Ids that name process groups are never a process.
    for (int id : {0, -1}) {
        // To kill, 0 means the caller's own process group and -1 every process it may signal.
        // Passing these ids straight through would therefore report them as alive.
        EXPECT_EQ(pr__alive(id, &err), 0);
        EXPECT_EQ(err, ESRCH);
    }
}

// The descriptor names the running child, is kept from programs this one
// starts, and turns readable when the child ends; an id that names no
// process gets none.
TEST_F(ProgramManager, PidHandleTurnsReadableWhenTheProcessEnds)
{
    kd_test::HelperProcess child;
    ASSERT_TRUE(child.start("wait_to_be_ended"));
    ASSERT_TRUE(child.wait_ready());
    int handle = -1, err = -1;
    ASSERT_EQ(pr__open_pid_handle(child.pid(), &handle, &err), 1) << std::hex << err;
    EXPECT_EQ(err, 0);
    EXPECT_NE(fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
    pollfd p{handle, POLLIN, 0};
    // A timeout of 0 only looks: nothing may be readable while the child runs. The 60000 ms
    // further down are an upper limit, as poll returns once the child has ended.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    child.signal(SIGKILL);
    EXPECT_EQ(poll(&p, 1, 60000), 1);
    close(handle);
    int status = 0;
    ASSERT_TRUE(child.wait_exit(&status));

    // The child's id counts as gone because wait_exit has reaped it. Errors here are errno values
    // added to ER_SYSTEM_BASE, unlike the bare ESRCH of pr__alive, and ids 0 and -1 give EINVAL.
    const struct {
        int pid, code;
    } gone[] = {{child.pid(), ER_SYSTEM_BASE + ESRCH},
                {0, ER_SYSTEM_BASE + EINVAL},
                {-1, ER_SYSTEM_BASE + EINVAL}};
    for (const auto &c : gone) {
        handle = 7;
        EXPECT_EQ(pr__open_pid_handle(c.pid, &handle, &err), 0) << c.pid;
        EXPECT_EQ(err, c.code) << c.pid;
        EXPECT_EQ(handle, -1) << c.pid;
    }
}

// Asks whether process 1 is alive from an unprivileged process (root gives
// up its rights first: it may signal every process). Prints the answer.
KD_TEST_HELPER(alive_of_process_one)
{
    if (geteuid() == 0) {
        const struct passwd *nobody = getpwnam("nobody");
        uid_t uid = nobody ? nobody->pw_uid : 65534;
        gid_t gid = nobody ? nobody->pw_gid : 65534;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The change cannot be undone, which is why this runs in a helper process.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 2;
    }
    // Only EPERM shows that process 1 exists and belongs to someone else. Exit code 3 tells the
    // test to skip, since the case cannot be produced here.
    if (kill(1, 0) == 0 || errno != EPERM) return 3; // process 1 is this user's own
    pr__init();
    int err = -1;
    int alive = pr__alive(1, &err);
    printf("alive %d err %d\n", alive, err);
    pr__term();
    return 0;
}

TEST(ProgramManagerForeign, AliveOfForeignProcessCountsAsAlive)
{
    kd_test::HelperResult r = kd_test::run_helper("alive_of_process_one");
    ASSERT_TRUE(r.finished);
    if (kd_test::exited_with(r.status, 3)) GTEST_SKIP() << "process 1 belongs to the test's user";
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.status << ": " << r.output;
    // A refused signal still proves that the process exists, so the answer is 1 with err 0, not
    // EPERM.
    EXPECT_EQ(r.output, "alive 1 err 0\n");
}

TEST_F(ProgramManager, KillEndsOnlyWatchedChildren)
{
    ASSERT_GT(ev__init(), 0);
    int err = 0;
    kd_test::HelperProcess watched, unwatched;
    ASSERT_TRUE(watched.start("wait_to_be_ended"));
    ASSERT_TRUE(unwatched.start("wait_to_be_ended"));
    ASSERT_TRUE(watched.wait_ready());
    ASSERT_TRUE(unwatched.wait_ready());
    // This association is what makes the child a watched one; pr__kill refuses the second child,
    // which differs only in lacking it.
    ASSERT_EQ(ev__assoc_pid_handle(watched.pid(), -1, &err), 1) << std::hex << err;
    ASSERT_EQ(pr__kill(watched.pid(), SIGTERM, 3, &err), 1) << std::hex << err;
    int status = 0;
    ASSERT_TRUE(watched.wait_exit(&status));
    EXPECT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(pr__kill(unwatched.pid(), SIGTERM, 3, &err), 0);
    EXPECT_EQ(err, EV_ERR_NO_SUCH_PROCESS);
    EXPECT_EQ(kill(unwatched.pid(), 0), 0)
        << "a child the event manager does not watch stays alive";
    // The parent certainly exists, so the refusal comes from its not being watched. If that check
    // broke, this line would send SIGTERM to whatever started the tests.
    EXPECT_EQ(pr__kill(getppid(), SIGTERM, 3, &err), 0);
    EXPECT_EQ(err, EV_ERR_NO_SUCH_PROCESS);
    ev__term();
}

// The program manager brings up the event and time modules itself: a thread
// that only ran pr__init is told that the process is not a watched child.
TEST_F(ProgramManager, KillOnAFreshThreadNamesTheUnwatchedProcess)
{
    int err = 0;
    EXPECT_EQ(pr__kill(getppid(), SIGTERM, 3, &err), 0);
    EXPECT_EQ(err, EV_ERR_NO_SUCH_PROCESS);
    for (int consumer : {TLS_CONSUMER_EV, TLS_CONSUMER_TI})
        EXPECT_NE(kd::tls::peek_module_context(consumer), nullptr) << consumer;
    pr__term();
    for (int consumer : {TLS_CONSUMER_EV, TLS_CONSUMER_TI})
        EXPECT_EQ(kd::tls::peek_module_context(consumer), nullptr) << consumer;
    ASSERT_GT(pr__init(), 0); // for the fixture's term
}

TEST_F(ProgramManager, PriorityClassesApplyToEveryThread)
{
    errno = 0;
    int before = getpriority(PRIO_PROCESS, 0);
    // Raising the nice value needs no privilege but lowering it does, so from above 10 the change
    // to 10 could be refused.
    if (before > 10) GTEST_SKIP() << "already below the class";
    // 25 lies beyond 19, the highest nice value on Linux; the call must refuse it and leave the
    // priority as it was.
    EXPECT_EQ(pr__set_priority(25), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);

    pid_t other_tid = 0;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
    std::thread t([&] {
        std::unique_lock<std::mutex> lock(m);
        // Linux keeps a nice value per thread, so the check below needs this thread's kernel id.
        // The thread then waits, because the id must stay valid until its priority has been read.
        other_tid = static_cast<pid_t>(syscall(SYS_gettid));
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return other_tid != 0; });
    }
    EXPECT_EQ(pr__set_priority(10), 1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 10);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(other_tid)), 10);
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex so that the change cannot fall between the thread's test of done and
        // its going to sleep, which would lose the wakeup and hang join.
        done = true;
    }
    cv.notify_all();
    t.join();
}

TEST_F(ProgramManager, LoadDll)
{
    // The entry with a null name ends the table; pr__load_dll fills in the addresses of the
    // entries before it.
    pr__routine good[] = {{"cos", nullptr}, {"sin", nullptr}, {nullptr, nullptr}};
    void *handle = nullptr;
    int err = 0;
    ASSERT_EQ(pr__load_dll("libm.so.6", good, &handle, &err), 1) << std::hex << err;
    EXPECT_NE(handle, nullptr);
    EXPECT_NE(good[0].address, nullptr);
    EXPECT_NE(good[1].address, nullptr);
    EXPECT_EQ(pr__free_dll(handle, &err), 1);

    pr__routine missing[] = {
        {"cos", nullptr}, {"no_such_routine_here", nullptr}, {nullptr, nullptr}};
    handle = reinterpret_cast<void *>(1);
    // One unresolved name fails the whole load, even though cos exists, and the handle preset to 1
    // must come back null.
    EXPECT_EQ(pr__load_dll("libm.so.6", missing, &handle, &err), 0);
    EXPECT_EQ(err, PR_ERR_RESOLVE_ROUTINES);
    EXPECT_EQ(handle, nullptr);

    EXPECT_EQ(pr__load_dll("libno-such-library.so", good, &handle, &err), 0);
    EXPECT_EQ(err, PR_ERR_LOAD_LIBRARY);
}

TEST_F(ProgramManager, UnofferedOperationsFailWithFixedCodes)
{
    long cur = 0, max = 0;
    int err = 0, node = 0;
    EXPECT_EQ(pr__get_rlimit(0, &cur, &max, &err), 0);
    EXPECT_EQ(err, PR_ERR_NO_RLIMIT);
    EXPECT_EQ(pr__set_rlimit(0, 1, 1, &err), 0);
    EXPECT_EQ(err, PR_ERR_NO_RLIMIT);
    EXPECT_EQ(pr__nminit(&err), 0);
    EXPECT_EQ(err, PR_ERR_NO_NUMA);
    // Ending succeeds although the init above was refused, so callers can pair the two without a
    // check.
    EXPECT_EQ(pr__nmterm(), 1);
    EXPECT_EQ(pr__nmavail(), 0);
    EXPECT_EQ(pr__get_mynmid(&node, &err), 0);
    EXPECT_EQ(node, -1);
    EXPECT_EQ(err, PR_ERR_NO_NUMA);
    EXPECT_EQ(pr__moveme(0, &err), 0);
    EXPECT_EQ(err, PR_ERR_NO_NUMA);
    EXPECT_GE(pr__get_maxfds(), 256);
}

TEST_F(ProgramManager, InterruptFlag)
{
    EXPECT_EQ(pr__was_interrupted(), 0);
    volatile char flag = 0;
    pr__set_interrupt_p(&flag);
    EXPECT_EQ(pr__was_interrupted(), 0);
    // The flag changes after it was registered and the next call sees it: the module keeps the
    // address and reads through it on each call.
    flag = 1;
    EXPECT_EQ(pr__was_interrupted(), 1);
}

TEST_F(ProgramManager, IdentityAndVersion)
{
    EXPECT_EQ(pr__getpid(), getpid());
    EXPECT_EQ(pr__gettid(), static_cast<int>(syscall(SYS_gettid)));
}

TEST_F(ProgramManager, VersionLineGoesToStandardOutput)
{
    testing::internal::CaptureStdout();
    // The text carries no newline; pr__print_version adds it.
    pr__print_version("kdtool version 1.0");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kdtool version 1.0\n");
}

TEST(ProgramManagerModule, SecondInitOnlyCounts)
{
    ASSERT_GT(pr__init(), 0);
    int err = 0;
    ASSERT_EQ(pr__register_arg0("/x/prog", &err), 1);
    ASSERT_GT(pr__init(), 0);
    // The count drops from two to one, so the registered name must survive; the last pr__term
    // below balances the first init.
    pr__term();
    const char *leaf = nullptr;
    EXPECT_EQ(pr__arg0_leaf(&leaf, &err), 1);
    pr__term();
}

} // namespace
