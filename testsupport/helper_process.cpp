/*
 * Starts the test binary again as a named child process and manages it until it is reaped. Helper
 * bodies enter a shared table at registration; the child's run_helper_main finds its name in argv
 * and runs the matching body. Parent and child meet at two points: a pipe that carries the ready
 * line, and an unnamed file that collects standard output and error. In HelperProcess, pid_ and
 * reaped_ together decide whether there is still a child to signal or wait for, so start resets
 * them through end before spawning.
 */
#include "testsupport/helper_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "testsupport/child_wait.h"
#include "testsupport/spawn_lists.h"

extern char **environ;

namespace kd_test
{
namespace
{

constexpr const char kHelperFlag[] = "--kd-helper=";
constexpr const char kReadyVar[] = "KD_TEST_READY_FD";
// The descriptor number the ready pipe has in a helper: high enough to be out
// of the way of what a test opens itself.
constexpr int kReadyFd = 253;

// A function-local static is built on first use, so registrations that run during static
// initialization find a live table whatever order the test files are initialized in.
std::map<std::string, HelperMain> &helpers()
{
    static std::map<std::string, HelperMain> table;
    return table;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Inherited entries are copied unless their name is unset, replaced or the ready variable's. With
// A=1 and B=2 inherited, env {"A=3"} and unset {"B"}, the helper gets A=3 and then
// KD_TEST_READY_FD=253.
std::vector<std::string> helper_environment(const HelperOptions &options)
{
    std::vector<std::string> env;
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    auto dropped = [&](const std::string &name) {
        if (name == kReadyVar) return true;
        for (const auto &u : options.unset)
            if (u == name) return true;
        for (const auto &e : options.env)
            if (name_of(e) == name) return true;
        return false;
    };
    for (char **e = environ; *e != nullptr; ++e)
        if (!dropped(name_of(*e))) env.emplace_back(*e);
    for (const auto &e : options.env)
        env.push_back(e);
    env.push_back(std::string(kReadyVar) + "=" + std::to_string(kReadyFd));
    return env;
}

// An unnamed temporary file holding `text`, positioned at its start.
int text_file(const std::string &text)
{
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!text.empty() && write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        close(fd);
        return -1;
    }
    // The helper shares this file offset through dup2; left at the end after the write, its first
    // read of standard input would see end of file.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

std::string test_program_path()
{
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

HelperRegistration::HelperRegistration(const char *name, HelperMain body)
{
    // Test files built together share one table: a second helper of the same
    // name would silently run in place of the first, so stop at registration.
    if (!helpers().emplace(name, body).second) {
        fprintf(stderr, "two test helpers named %s\n", name);
        abort();
    }
}

void helper_ready()
{
    const char *fd_text = getenv(kReadyVar);
    if (fd_text == nullptr) return;
    int fd = atoi(fd_text);
    ssize_t n = write(fd, "ready\n", 6);
    (void)n;
    close(fd);
    // With the variable gone, a second call returns at the getenv check instead of writing to a
    // closed or reused descriptor, and processes the helper starts do not see it.
    unsetenv(kReadyVar);
}

int run_helper_main(int argc, char **argv)
{
    // Programs started by the system under test may put their own options
    // in front of the helper's name: the first argument that names one wins.
    int at = 1;
    // The size less one leaves out the terminating zero, making this a prefix test. For {"prog",
    // "-x", "--kd-helper=echo", "a"} the loop stops at 2, and the body gets argc 1 with argv[0]
    // "a", not a program name.
    while (at < argc && strncmp(argv[at], kHelperFlag, sizeof kHelperFlag - 1) != 0)
        ++at;
    if (at >= argc) return -1;
    std::string name = argv[at] + sizeof kHelperFlag - 1;
    auto it = helpers().find(name);
    if (it == helpers().end()) {
        fprintf(stderr, "no test helper named %s\n", name.c_str());
        return 127;
    }
    return it->second(argc - at - 1, argv + at + 1);
}

HelperProcess::~HelperProcess()
{
    end();
}

bool HelperProcess::start(const std::string &name, const std::vector<std::string> &args,
                          const HelperOptions &options)
{
    end();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    int input = options.stdin_text.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                                           : text_file(options.stdin_text);
    output_fd_ = options.capture_output ? text_file("") : -1;

    std::vector<std::string> argv_text{"/proc/self/exe", kHelperFlag + name};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = helper_environment(options);
    auto argv = spawn_pointers(argv_text);
    auto envp = spawn_pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the new number, so descriptor 253 survives the exec while
    // the O_CLOEXEC originals close.
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (output_fd_ >= 0) {
        // Both streams share one open file and thus one offset, so neither overwrites the other's
        // text.
        posix_spawn_file_actions_adddup2(&actions, output_fd_, 1);
        posix_spawn_file_actions_adddup2(&actions, output_fd_, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go: while it is open, a helper that dies early causes no end of
    // file and wait_ready would sit out its whole time-out.
    close(ready[1]);
    if (input >= 0) close(input);
    if (rc != 0) {
        close(ready[0]);
        return false;
    }
    pid_ = pid;
    ready_fd_ = ready[0];
    reaped_ = false;
    return true;
}

bool HelperProcess::wait_ready(std::chrono::milliseconds timeout)
{
    if (ready_fd_ < 0) return false;
    // A fixed deadline on the monotonic clock keeps interrupted polls and partial reads from
    // stretching the time-out.
    long long deadline = now_ms() + timeout.count();
    std::string got;
    while (got.find('\n') == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{ready_fd_, POLLIN, 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[64];
        ssize_t r = read(ready_fd_, buf, sizeof buf);
        if (r <= 0) return false; // the helper ended without being ready
        got.append(buf, (size_t)r);
    }
    return got.rfind("ready", 0) == 0;
}

bool HelperProcess::wait_exit(int *status, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || reaped_) return false;
    reaped_ = wait_child(pid_, status, timeout);
    return reaped_;
}

bool HelperProcess::until_output(const std::function<bool()> &done,
                                 std::chrono::milliseconds timeout) const
{
    // With no child left to wait for, a single look at done() decides.
    if (pid_ <= 0 || reaped_) return done();
    return kd_test::until_output(output_fd_, pid_, done, timeout);
}

void HelperProcess::signal(int sig)
{
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::string HelperProcess::output() const
{
    std::string out;
    if (output_fd_ < 0) return out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        // pread leaves the shared file offset alone; moving it would change where the running
        // helper writes next.
        ssize_t n = pread(output_fd_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
        at += n;
    }
    return out;
}

pid_t HelperProcess::release()
{
    pid_t p = pid_;
    // Marking the child reaped makes signal, wait_exit and end skip it. The descriptors still
    // belong to this object.
    reaped_ = true;
    return p;
}

void HelperProcess::end()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int st;
        // The wait after SIGKILL keeps a zombie from being left behind, and is repeated when a
        // signal interrupts it.
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (ready_fd_ >= 0) close(ready_fd_);
    if (output_fd_ >= 0) close(output_fd_);
    pid_ = -1;
    ready_fd_ = output_fd_ = -1;
    reaped_ = false;
}

HelperResult run_helper(const std::string &name, const std::vector<std::string> &args,
                        const HelperOptions &options, std::chrono::milliseconds timeout)
{
    HelperResult result;
    HelperProcess p;
    if (!p.start(name, args, options)) return result;
    // After a time-out finished stays false, though the second wait_exit can still fill status
    // with the result of the kill. A failed start returns the default result.
    result.finished = p.wait_exit(&result.status, timeout);
    if (!result.finished) {
        p.signal(SIGKILL);
        p.wait_exit(&result.status, std::chrono::seconds(10));
    }
    result.output = p.output();
    return result;
}

bool exited_with(int status, int code)
{
    // The exit code has meaning only after a normal exit, hence the WIFEXITED test first.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool killed_by(int status, int sig)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

} // namespace kd_test
