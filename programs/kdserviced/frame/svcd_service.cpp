// The service of the unit: progress and readiness to the service manager,
// and its stop and reload signals.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Turns stop and reload signals into requests for the daemon's loop, and sends progress text to
// the service manager's datagram socket. The handler does no more than set a flag and write to the
// wake descriptor; take_signals later acts on the flags in ordinary context, where logging and
// changing the Daemon are allowed. hold_signals has to run before install_signals, so that a
// signal arriving during the start stays pending instead of ending the process.
volatile sig_atomic_t stop_signalled = 0;
volatile sig_atomic_t reload_signalled = 0;
volatile sig_atomic_t wake_fd = -1;

void on_signal(int sig)
{
    // write may change errno, which the interrupted code could be about to read.
    int saved = errno;
    if (sig == SIGHUP)
        reload_signalled = 1;
    else
        stop_signalled = 1;
    if (wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wake_fd, &one, sizeof one);
        (void)n;
    }
    errno = saved;
}

} // namespace

void service_notify(const char *text)
{
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0' || !daemon().service) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    // A path too long for sun_path is dropped, not cut, since a cut one would name another socket.
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, len);
    // An abstract socket is named with a leading '@'.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // Counts the name's own bytes only: in an abstract name, trailing zeros would be part of the
    // name.
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    sendto(s, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), alen);
    close(s);
}

namespace
{

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void hold_signals()
{
    const sigset_t set = handled_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void install_signals()
{
    // Set before the handler goes in, so that the first signal delivered can already wake the
    // loop.
    wake_fd = daemon().wake_event;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // What arrived while the daemon started is taken now.
    const sigset_t set = handled_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Called at the start of each pass: what the signals asked for.
void take_signals()
{
    Daemon &d = daemon();
    if (stop_signalled) {
        // Cleared before the work, so a signal that arrives meanwhile is kept for the next pass.
        stop_signalled = 0;
        log_msg(0, DMN_SVC_INFO, 0, "%s request from Service Control Manager", "Stop");
        d.stop_request = kStopNow;
        d.may_wait = false;
        service_notify("STOPPING=1");
    }
    if (reload_signalled) {
        reload_signalled = 0;
        log_msg(0, DMN_SVC_INFO, 0, "%s request from Service Control Manager",
                "Parameter change notification");
        d.reread_config = true;
        d.may_wait = false;
    }
}

} // namespace kd::svc
