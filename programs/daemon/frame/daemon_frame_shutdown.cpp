// The daemon's named shutdown event. On Linux the service daemon that
// started it signals it with SIGTERM (as it stops any child); the signal
// only sets an event object, and the main loop does the rest.
#include <csignal>
#include <cstdint>
#include <unistd.h>

#include "platform/events/event_manager.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace
{

volatile sig_atomic_t shutdown_fd = -1;

void on_signal(int)
{
    int fd = shutdown_fd;
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one); // async-signal-safe
    (void)n;
}

void shutdown_signalled(int, int, void *, int *err)
{
    auto &f = frame();
    *err = 0;
    dmn__log(0, f.rec.levels.xcr, 0, "termination signal caught; %s will exit when quiescent",
             f.rec.program);
    dmn__request_quit(DMN_QUIT_QUIESCENT);
}

} // namespace

namespace kd::dmn
{

void install_shutdown_event()
{
    auto &f = frame();
    int err = 0;
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &f.shutdown_event, &err))
        dmn__log(DMN_FATAL, f.rec.levels.fatal, err, "unable to create %s shutdown event",
                 f.rec.program);
    if (!ev__add(EV_EVENT, f.shutdown_event, nullptr, shutdown_signalled, "shutdown signal event",
                 &err))
        dmn__log(DMN_FATAL, f.rec.levels.fatal, err, "ev__add trouble with shutdown signal");
    shutdown_fd = f.shutdown_event;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace kd::dmn
