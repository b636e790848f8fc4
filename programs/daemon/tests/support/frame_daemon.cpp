// The frame test daemon for tests (see frame_daemon.h).
#include "programs/daemon/tests/support/frame_daemon.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "testsupport/child_wait.h"
#include "testsupport/file_watch.h"
#include "testsupport/spawn_lists.h"

namespace kd_test
{

namespace
{

long long now_ms()
{
    using namespace std::chrono;
    // The steady clock keeps deadlines right when the wall clock is set; the value only means
    // something as a difference from another call.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

bool make_administrative_server(const NdmpdInstallation &)
{
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    bool ok = cvcf__local_read_host_id(&id, &err) != 0;
    id.admin = id.host;
    // Each step runs only if the one before it succeeded, so an identity that could not be read is
    // never written back; the release and cvcf__term below run either way.
    if (ok) tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    ok = ok && cvcf__local_write_host_id(&id, &err) != 0;
    cvu__free_host_id_contents(&id);
    cvcf__term();
    return ok;
}

FrameDaemon::~FrameDaemon()
{
    end();
}

// Serves both the destructor and a repeated start. Once the child is reaped its pid may belong to
// another process, so reaped_ guards the kill; the blocking waitpid after SIGKILL leaves no
// zombie.
void FrameDaemon::end()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

bool FrameDaemon::start(const NdmpdInstallation &inst, Mode mode,
                        const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    end();
    seen_.clear();
    interfaces_.clear();
    port_ = 0;
    reaped_ = false;
    log_path_ = inst.temp + "/" + log_name_;
    int child_in = -1, child_out = -1;
    if (mode == kPipe) {
        int p[2];
        // Close-on-exec keeps these descriptors out of the child, which gets just the copies dup2
        // makes on 0, 1 and 2.
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        out_fd_ = p[0];
        child_out = p[1];
        child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's own controlling
        // terminal.
        out_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out_fd_ < 0 || grantpt(out_fd_) != 0 || unlockpt(out_fd_) != 0) return false;
        child_out = open(ptsname(out_fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        child_in = child_out;
    }
    std::vector<std::string> argv_text{program_};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> extra = inst.env;
    extra.insert(extra.end(), env.begin(), env.end());
    std::vector<std::string> env_text = spawn_environment(extra);
    auto argv = spawn_pointers(argv_text);
    auto envp = spawn_pointers(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in, 0);
    posix_spawn_file_actions_adddup2(&actions, child_out, 1);
    posix_spawn_file_actions_adddup2(&actions, child_out, 2);
    int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On a terminal both names hold one descriptor, which must be closed once only.
    if (child_in != child_out) close(child_in);
    // While this process held a write end, the pipe would never report its end and rest_of_output
    // would run to its timeout.
    close(child_out);
    // With -1 here, end, signal and wait_exit leave the pid alone after a failed spawn.
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

// Appends at most one read of 4096 bytes to seen_. False covers timeout, end of output and error
// alike, so callers loop on it against their own deadline.
bool FrameDaemon::read_more(int timeout_ms)
{
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
}

bool FrameDaemon::read_interfaces(int timeout_ms)
{
    long long until = now_ms() + timeout_ms;
    size_t end;
    // The line may come in pieces, so the whole of seen_ is searched after every read, with only
    // the remaining time left to wait.
    while ((end = seen_.find('\n')) == std::string::npos) {
        long long left = until - now_ms();
        if (left <= 0 || !read_more(static_cast<int>(left))) return false;
    }
    interfaces_ = seen_.substr(0, end);
    // Every entry carries the one port: "...,[address]:port".
    size_t colon = interfaces_.rfind("]:");
    port_ = colon != std::string::npos ? std::atoi(interfaces_.c_str() + colon + 2) : 0;
    return port_ > 0;
}

std::string FrameDaemon::rest_of_output(int timeout_ms)
{
    long long until = now_ms() + timeout_ms;
    for (;;) {
        long long left = until - now_ms();
        if (left <= 0 || !read_more(static_cast<int>(left))) break;
    }
    // This includes what earlier calls had already read, such as the interface line.
    return seen_;
}

bool FrameDaemon::type(const std::string &line)
{
    std::string text = line + "\n";
    return write(out_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool FrameDaemon::shows(const std::string &text, int timeout_ms, size_t from)
{
    long long until = now_ms() + timeout_ms;
    // Searching again from the same offset finds text split across two reads.
    while (seen_.find(text, from) == std::string::npos) {
        long long left = until - now_ms();
        if (left <= 0 || !read_more(static_cast<int>(left))) return false;
    }
    return true;
}

int FrameDaemon::wait_exit(int timeout_ms)
{
    long long until = now_ms() + timeout_ms;
    const int pidfd = pid_ > 0 && !reaped_ ? open_pidfd(pid_) : -1;
    bool output_open = true;
    while (pid_ > 0 && !reaped_) {
        // Checked before the deadline, so even a timeout of 0 notices a child that has already
        // ended.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        long long left = until - now_ms();
        if (left <= 0) break;
        // Whatever the program writes meanwhile is kept, so it never blocks.
        pollfd p[2]{{output_open ? out_fd_ : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) > 0 && p[0].revents != 0) output_open = read_more(0);
    }
    if (pidfd >= 0) close(pidfd);
    // This is the raw wait status, to be decoded with WIFEXITED and the like; later calls return
    // the same stored value.
    return reaped_ ? status_ : -1;
}

void FrameDaemon::signal(int number)
{
    if (pid_ > 0 && !reaped_) kill(pid_, number);
}

std::string FrameDaemon::log() const
{
    // The file is read afresh on each call; one that does not exist yet gives an empty string.
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FrameDaemon::log_shows(const std::string &text, int timeout_ms, size_t from) const
{
    // The directory is passed on instead of the file, as the log may not have been created yet.
    const std::string dir = log_path_.substr(0, log_path_.rfind('/'));
    return until_files_change(
        {dir}, [&] { return log().find(text, from) != std::string::npos; },
        std::chrono::milliseconds(timeout_ms));
}

} // namespace kd_test
