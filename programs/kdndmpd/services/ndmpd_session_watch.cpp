// A service's watch on its session. The session may end without a word: it
// is killed, it crashes, or its test tears it down. Then nothing posts the
// service's wake-up again and no terminate byte is set, so the service
// would serve sockets nobody asks about, as an orphan, for good. The watch
// holds the session's process descriptor (it names that process even when
// its id is reused) and, once the session has ended, sets the terminate
// byte and wakes the service wherever it waits on its session.
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

namespace
{

struct Watch {
    ndmpd_svc_context *cxt = nullptr;
    int pid = 0;
    int end = -1;  // the session's process descriptor
    int stop = -1; // an event that ends the watch's thread
    std::thread thread;
    std::atomic<bool> gone{false};
};

Watch &watch()
{
    static Watch w;
    return w;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void close_fd(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

void run(ndmpd_svc_context *cxt)
{
    Watch &w = watch();
    pollfd fds[2] = {{w.end, POLLIN, 0}, {w.stop, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) break;
    }
    w.gone.store(true);
    *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_TERMINATE) = 1;
    kd::ndmpd::fence();
    // The service may be asleep on its slot waiting for the session.
    int err = 0;
    pw__post(&cxt->pw, &cxt->pw.wid, nullptr, &err);
}

} // namespace

namespace kd::ndmpd
{

void watch_session(ndmpd_svc_context *cxt)
{
    Watch &w = watch();
    const int pid = cxt->session_pid;
    // A session serving its services from its own process needs no watch.
    if (pid <= 0 || pid == pr__getpid() || w.end >= 0) return;
    int err = 0;
    if (!pr__open_pid_handle(pid, &w.end, &err)) {
        // Gone already: the first look at the session finds it by its id.
        if (err != ER_SYSTEM_BASE + ESRCH) {
            char text[256];
            tio__printf(6, "ndmpdInitSvcCxt: can't watch session process %d - %s\n", pid,
                        er__text(err, text, sizeof text));
        }
        return;
    }
    w.cxt = cxt;
    w.pid = pid;
    w.stop = eventfd(0, EFD_CLOEXEC);
    if (w.stop < 0) return;
    w.gone.store(false);
    w.thread = std::thread(run, cxt);
}

void unwatch_session(const ndmpd_svc_context *cxt)
{
    Watch &w = watch();
    if (w.cxt != cxt) return;
    if (w.thread.joinable()) {
        eventfd_write(w.stop, 1);
        w.thread.join();
    }
    close_fd(&w.stop);
    close_fd(&w.end);
    w.cxt = nullptr;
    w.pid = 0;
}

int session_end_fd()
{
    return watch().end;
}

bool session_gone(int pid)
{
    Watch &w = watch();
    if (w.end >= 0 && pid == w.pid) return w.gone.load() || readable(w.end);
    int err = 0;
    return pid > 0 && !pr__alive(pid, &err) && err == ESRCH;
}

} // namespace kd::ndmpd
