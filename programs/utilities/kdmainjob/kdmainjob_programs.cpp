// Child programs: started from an argument vector (never a shell), with
// this process's environment and the run's own entries, their output kept
// in a file or returned.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/processes/program_manager.h"

namespace kd::mj
{
namespace
{

// The environment of this process with env's entries added (an entry
// replaces one of the same name).
std::vector<std::string> environment(const std::vector<std::string> &env)
{
    std::vector<std::string> all;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so PATH is replaced by "PATH=/x" but not by
        // "PATHS=/x".
        for (const std::string &mine : env)
            if (mine.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) all.push_back(entry);
    }
    all.insert(all.end(), env.begin(), env.end());
    return all;
}

// The pointers lead into the strings of words, which must stay alive and unchanged while they are
// used; the closing null ends the vector as posix_spawn expects.
std::vector<char *> pointers(std::vector<std::string> &words)
{
    std::vector<char *> p;
    for (std::string &w : words)
        p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// Folds a wait status into one number as a shell does: an exit code as it is, a signal as 128 plus
// its number, so SIGKILL (9) gives 137.
int exit_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

struct Spawn {
    posix_spawn_file_actions_t actions;
    Spawn() { posix_spawn_file_actions_init(&actions); }
    ~Spawn() { posix_spawn_file_actions_destroy(&actions); }
    Spawn(const Spawn &) = delete;
    Spawn &operator=(const Spawn &) = delete;
};

// args holds only what follows the program's name, since path itself becomes argv[0]. posix_spawn
// returns its error instead of setting errno, hence the out parameter that callers turn into text.
pid_t spawn(const std::string &path, const std::vector<std::string> &args,
            const std::vector<std::string> &env, Spawn &s, int *error)
{
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = environment(env);
    std::vector<char *> a = pointers(argv), e = pointers(envv);
    pid_t pid = -1;
    *error = posix_spawn(&pid, path.c_str(), &s.actions, nullptr, a.data(), e.data());
    return *error == 0 ? pid : -1;
}

} // namespace

// Runs a program to its end and returns its standard output and error mixed in one string. When
// the program cannot be started, that string holds the reason instead.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const std::string &input,
                       std::chrono::seconds limit)
{
    ProgramRun r;
    int out[2], in[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies dup2 makes as 0,
    // 1 and 2 lack the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.output = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        r.output = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    Spawn s;
    posix_spawn_file_actions_adddup2(&s.actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&s.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, out[1], 2);
    int error = 0;
    pid_t pid = spawn(path, args, env, s, &error);
    // The child's ends must be closed here too: with out[1] still open in this process, the read
    // below would never meet the end of the output.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        r.output = path + ": " + std::strerror(error);
        return r;
    }
    // The input is small (passwords, a line or two): the pipe takes it.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) r.output = "";
    // Gives the child the end of its input, without which one that reads to the end would wait on.
    close(in[1]);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that every holder of the write end has closed it, a process the child left
        // behind included.
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
    }
    close(out[0]);
    if (timed_out) {
        r.status = stop_child(pid, std::chrono::seconds(10));
        r.output += "\n(" + path + " did not end within " + std::to_string(limit.count()) +
                    " s and was stopped)\n";
        // Replaces the status from stop_child, so a child that exits with 0 on being stopped still
        // does not count as a success.
        r.status = -1;
        return r;
    }
    int status = 0;
    // SIGINT and SIGTERM handlers are installed without SA_RESTART, so a signal can break this
    // wait; it is repeated until the child is reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = exit_status(status);
    return r;
}

// Returns at once with the pid, or -1 and *error set; the caller reaps the child later through
// child_ended or stop_child.
pid_t start_program(const std::string &path, const std::vector<std::string> &args,
                    const std::vector<std::string> &env, const std::string &log, std::string *error)
{
    Spawn s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 1, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    // File actions run in the order they were added, so 2 copies 1 only after 1 has become the
    // log.
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
    int e = 0;
    pid_t pid = spawn(path, args, env, s, &e);
    if (pid < 0) *error = path + ": " + std::strerror(e);
    return pid;
}

// Never blocks. A true answer has reaped the child, so the pid must not be used again; a pid that
// cannot be waited for also counts as ended, with status -1.
bool child_ended(pid_t pid, int *status)
{
    int s = 0;
    pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == 0) return false;
    *status = r == pid ? exit_status(s) : -1;
    return true;
}

int stop_child(pid_t pid, std::chrono::seconds limit)
{
    int status = -1;
    if (child_ended(pid, &status)) return status;
    // The child's end wakes the wait: its pidfd turns readable.
    int pidfd = -1, err = 0;
    pr__open_pid_handle(static_cast<int>(pid), &pidfd, &err);
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (child_ended(pid, &status)) {
            if (pidfd >= 0) close(pidfd);
            return status;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pidfd, POLLIN, 0};
        // Without a pidfd (an old kernel) the child is looked at every
        // 20 ms.
        poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0,
             pidfd >= 0 ? static_cast<int>(left.count()) : 20);
    }
    if (pidfd >= 0) close(pidfd);
    // SIGKILL cannot be caught or ignored, so the wait that follows needs no time limit.
    kill(pid, SIGKILL);
    int s = 0;
    while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    return exit_status(s);
}

} // namespace kd::mj
