// kdtool on a pseudo-terminal (see kdtool_terminal.h).
#include "programs/kdtool/tests/support/kdtool_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testsupport/spawn_lists.h"

namespace kd_test
{

// Runs a program as a child on a pseudo-terminal and gathers what it prints. start must come
// first: it opens the master side and spawns the child on the far side. type writes to the master,
// while the waits alternate between drain, which appends output to screen_, and a check of their
// condition. wait_for and wait_exit both may collect the child, so reaped_ and status_ record that
// it happened and how it ended. The destructor kills and collects a child not yet reaped, leaving
// no zombie, then closes the master.
ToolTerminal::~ToolTerminal()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
}

bool ToolTerminal::start(const std::string &path, const std::vector<std::string> &args,
                         const std::vector<std::string> &env)
{
    // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal, and
    // O_CLOEXEC keeps the master out of the child. The far side can't be opened before unlockpt.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char *far = ptsname(master_);
    if (far == nullptr) return false;
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = spawn_environment(env);
    auto argv = spawn_pointers(argv_text);
    auto envp = spawn_pointers(env_text);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: opening the far side makes it the program's
    // controlling terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, far, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

bool ToolTerminal::type(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text: if 4 of 10 bytes go, the next round starts at
        // byte 4.
        ssize_t n = write(master_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ToolTerminal::drain(int timeout_ms)
{
    struct pollfd p {
        master_, POLLIN, 0
    };
    // At most one read per call, so callers loop; a timeout or read error just adds nothing.
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) screen_.append(buf, static_cast<size_t>(n));
}

bool ToolTerminal::wait_for(const std::string &text, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t at = screen_.find(text, seen_);
        if (at != std::string::npos) {
            // Moving past the match means a second wait for the same prompt needs a new one.
            seen_ = at + text.size();
            return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        drain(50);
        int status = 0;
        // Once reaped, the pid must not be waited for again.
        if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
            drain(0);
            return screen_.find(text, seen_) != std::string::npos;
        }
    }
}

bool ToolTerminal::wait_echo_off(std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The master side reads the terminal's settings as the program set
        // them.
        struct termios t {
        };
        if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        drain(20);
    }
}

int ToolTerminal::wait_exit(std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        drain(50);
        // Draining in each round keeps the program from blocking on a full terminal before it can
        // exit.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            drain(0);
        } else if (std::chrono::steady_clock::now() > until) {
            return -1;
        }
    }
    // Death by a signal gives -1, the same as a timeout.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

} // namespace kd_test
