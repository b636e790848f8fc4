// The orderly stop: children first, then the rock file, listeners,
// connections and modules.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "platform/errors/errors.h"
#include "platform/files/rock_files.h"
#include "platform/logs/log_files.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{
// The exit code of a child stopped by the daemon.
constexpr int kStoppedChildCode = 13;

// The domain daemons and the web server stop on their shutdown event,
// which on Linux is SIGTERM from this daemon (their frame turns it into the
// event); anything else is ended outright.
bool has_shutdown_event(int component)
{
    switch (component) {
    case kCompScheduler:
    case kCompRobot:
    case kCompIndex:
    case kCompWebServer:
    case kCompProxy:
    case kCompLibrary: return true;
    default: return false;
    }
}

} // namespace

void stop_child(int pid, const char *kind, int component)
{
    int err = 0;
    if (has_shutdown_event(component) && pid > 0) {
        if (kill(pid, SIGTERM) == 0) {
            log_msg(0, DMN_SVC_INFO, 0, "signalled %s pid %d shutdown", kind, pid);
            return;
        }
        log_msg(0, DMN_SVC_WARN, ER_SYSTEM_BASE + errno, "unable to signal %s pid %d shutdown",
                kind, pid);
    }
    if (!pr__kill(pid, SIGTERM, kStoppedChildCode, &err))
        log_msg(0, DMN_SVC_WARN, err, "warning: can't kill %s pid %d", kind, pid);
    else
        log_msg(0, DMN_SVC_INFO, 0, "signalled %s pid %d shutdown", kind, pid);
}

void shut_down(int status)
{
    static bool stopping = false;
    Daemon &d = daemon();
    if (stopping) std::_Exit(status); // a fatal line while stopping
    stopping = true;
    service_notify("STOPPING=1");
    for (const Daemon::Child &c : d.children)
        stop_child(c.pid, c.kind.c_str(), c.component);
    d.children.clear();
    end_index_waits();
    int err = 0;
    if (d.rock_fd >= 0 && !rk__delete(d.rock_path.c_str(), d.rock_fd, &err))
        log_msg(0, DMN_SVC_WARN, err, "warning: can't delete rock file %s", d.rock_path.c_str());
    d.rock_fd = -1;
    if (d.listener != nullptr) qtl__listen(QTL_LISTEN_CLOSE, &d.listener, 0, 0, nullptr, -1, &err);
    if (d.ndmp_listener != nullptr)
        qtl__listen(QTL_LISTEN_CLOSE, &d.ndmp_listener, 0, 0, nullptr, -1, &err);
    kill_all_contexts();
    free_job_queues();
    dmn__close_shared_conn();
    if (d.log_handle >= 0) {
        log_msg(0, DMN_SVC_INFO, 0, "main thread returning");
        log__close(d.log_handle, &err);
        d.log_handle = -1;
        dmn__logger_set_log(-1, d.log_options);
    }
    if (d.memory_tracking) mm__dump();
    std::exit(status);
}

} // namespace kd::svc
