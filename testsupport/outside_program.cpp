// Outside programs for tests (see outside_program.h).
#include "testsupport/outside_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "testsupport/child_wait.h"
#include "testsupport/signal_disposition.h"
#include "testsupport/spawn_lists.h"

namespace kd_test
{

OutsideProgram::~OutsideProgram()
{
    end();
}

// Ends an earlier program first, so one object can be started repeatedly. The path is used as
// given, with no search through PATH. The child reads from the pipe while this object keeps the
// write end for write_input and close_input.
bool OutsideProgram::start(const std::string &path, const std::vector<std::string> &args,
                           const std::vector<std::string> &env)
{
    end();
    int input[2];
    // Close-on-exec matters for the write end: a copy of it inside the child would keep the child
    // from ever seeing its input end.
    if (pipe2(input, O_CLOEXEC) != 0) return false;
    output_fd_ = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = spawn_environment(env);
    auto argv = spawn_pointers(argv_text);
    auto envp = spawn_pointers(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    if (output_fd_ >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output_fd_, 1);
        posix_spawn_file_actions_adddup2(&actions, output_fd_, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end closed, writing after the last reader has gone fails with EPIPE
    // instead of filling the pipe and blocking.
    close(input[0]);
    if (rc != 0) {
        close(input[1]);
        return false;
    }
    pid_ = pid;
    input_fd_ = input[1];
    reaped_ = false;
    return true;
}

bool OutsideProgram::wait_line(const std::string &line, std::chrono::milliseconds timeout)
{
    // The line ends on both sides demand a complete line: "READY" matches the output "READY\n" but
    // not "NOT READY\n", nor "READY" before its line end has arrived.
    return wait_output("\n" + line + "\n", timeout);
}

bool OutsideProgram::wait_text(const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_output(text, timeout);
}

// The output is searched with a line end before its start, so a needle
// "\n<line>\n" finds a whole first line too.
bool OutsideProgram::wait_output(const std::string &needle, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || reaped_) return false;
    return until_output(
        output_fd_, pid_, [&] { return ("\n" + output()).find(needle) != std::string::npos; },
        timeout);
}

bool OutsideProgram::write_input(const std::string &text)
{
    // A program that ended already must not take the test down with it.
    SignalDisposition pipe(SIGPIPE, SIG_IGN);
    // A pipe may take only part of the text, so done tracks what was accepted and the loop sends
    // the rest. Empty text succeeds whenever the input is open.
    size_t done = 0;
    bool ok = input_fd_ >= 0;
    while (ok && done < text.size()) {
        ssize_t n = write(input_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    return ok;
}

void OutsideProgram::close_input()
{
    if (input_fd_ >= 0) close(input_fd_);
    // Resetting to -1 makes a repeated call harmless; end calls this again after a test has closed
    // the input itself.
    input_fd_ = -1;
}

bool OutsideProgram::wait_exit(int *status, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || reaped_) return false;
    reaped_ = wait_child(pid_, status, timeout);
    return reaped_;
}

std::string OutsideProgram::output() const
{
    std::string out;
    if (output_fd_ < 0) return out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(output_fd_, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

void OutsideProgram::end()
{
    // Closing the input comes before the wait, because a program that serves until end of file
    // would otherwise use up the five seconds and be killed.
    close_input();
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        if (!wait_exit(&status, std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (output_fd_ >= 0) close(output_fd_);
    output_fd_ = -1;
    pid_ = -1;
    reaped_ = false;
}

ProgramResult run_program(const std::string &path, const std::vector<std::string> &args,
                          std::chrono::milliseconds timeout)
{
    ProgramResult r;
    OutsideProgram p;
    if (!p.start(path, args)) return r;
    r.started = true;
    // The program sees end of file on its input at once, so one that reads to the end does not
    // wait for the time-out.
    p.close_input();
    r.finished = p.wait_exit(&r.status, timeout);
    if (!r.finished) {
        // After this kill finished stays false, while the second wait collects the wait status.
        kill(p.pid(), SIGKILL);
        p.wait_exit(&r.status, std::chrono::seconds(5));
    }
    r.output = p.output();
    return r;
}

} // namespace kd_test
