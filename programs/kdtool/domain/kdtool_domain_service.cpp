// The local service daemon around domain initialisation: asked to exit
// when idle before the object store is changed under it, started again
// through the service manager afterwards.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

extern char **environ;

namespace
{

constexpr const char *kUnit = "kdserviced.service";
constexpr int kServiceDaemon = 10;
// One connection attempt per try with a second's pause after each, so a daemon has roughly eight
// seconds to go away.
constexpr int kStopTries = 8;
constexpr int kStartWaitSeconds = 60;
// As long as a connect may take: something that takes the connection on
// the service port and never answers it is not a service daemon.
constexpr int kAnswerDeadlineMs = 30000;

void answer_overdue(int, int, void *, int *err)
{
    *err = ER_SYSTEM_BASE + ETIMEDOUT;
}

// Runs the service manager with args; its exit status (-1 when it could
// not be run, with *err), its standard output in *out when given.
int run_manager(const std::vector<std::string> &args, std::string *out, int *err)
{
    std::vector<std::string> all{kd::cvt::service_manager()};
    all.insert(all.end(), args.begin(), args.end());
    return kd::cvt::run_for_output(all, out, err);
}

// The unit's Description, else "kdserviced".
std::string display_name()
{
    std::string out;
    int err = 0;
    // The name is used only in messages, so a failed query falls back to a fixed text instead of
    // stopping the caller.
    if (run_manager({"show", "-p", "Description", "--value", kUnit}, &out, &err) != 0)
        return "kdserviced";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty()) return "kdserviced";
    if (out.size() > 63) out.resize(63);
    return out;
}

void warn(const char *verb, const std::string &service, int err)
{
    cvt__error(0, "Warning: unable to %s service %s: %s\n", verb, service.c_str(),
               er__get_error(err));
}

// first is a format that takes the product name, while second is printed as it stands. Does not
// return.
void stop_failed(const char *first, const char *second, int err)
{
    cvt__error(err, first, CVT_PRODUCT_NAME);
    cvt__error(0, "%s", second);
    std::exit(1);
}

} // namespace

extern "C" {

// Returns only when no daemon is running; every other outcome ends the program. It asks the daemon
// to exit once idle, then keeps connecting until the connection is refused for want of a daemon.
KDTOOL_API void cvt__stop_service_daemon(void)
{
    const auto &s = kd::cvt::session();
    int err = 0;
    // The request's own waits end with the deadline's error.
    static char overdue_tag;
    // The deadline needs the event manager. If that or the timer can't be set up, the request is
    // still made, only without this limit.
    const bool events = ev__init() == EV_VERSION;
    const bool bounded =
        events && ev__add(EV_REL_TIME, kAnswerDeadlineMs, &overdue_tag, answer_overdue,
                          "service daemon answer deadline", &err) != 0;
    const bool asked = cvd__set_server_flags(&cvd__local_cdesc, kServiceDaemon, nullptr,
                                             CVD_SF_EXIT_IDLE, &err) != 0;
    // The timer is removed with the same type, time and tag it was added with. The separate e
    // keeps the request's own result in err, which is examined below.
    if (bounded) {
        int e = 0;
        ev__delete(EV_REL_TIME, kAnswerDeadlineMs, &overdue_tag, &e);
    }
    if (events) ev__term();
    if (!asked) {
        // Nothing was running, so there is nothing to wait for.
        if (err == CVD_ERR_NO_SERVICE_DAEMON) return;
        if (err == ER_SYSTEM_BASE + ETIMEDOUT) {
            cvt__error(0,
                       "Error: no answer from the service daemon port %d of this machine "
                       "within %d seconds.\n",
                       CVD_SERVICE_DAEMON_PORT, kAnswerDeadlineMs / 1000);
            cvt__error(0, "       Whatever listens there is not a working kdserviced.\n");
            std::exit(1);
        }
        if (err == CVD_ERR_TOO_MANY_ATTEMPTS) {
            cvt__error(0, "Error: the %s service / kdserviced on this machine is busy.\n",
                       CVT_PRODUCT_NAME);
            cvt__error(0, "       You may perform this operation only when it is idle or "
                          "stopped.\n");
            std::exit(1);
        }
        cvt__error(err, "Error: can't connect to local kdserviced\n");
        std::exit(1);
    }
    if (s.verbose)
        cvt__print("Info: waiting for the %s service / kdserviced to stop.\n", CVT_PRODUCT_NAME);
    for (int i = 0; i < kStopTries; ++i) {
        cvd_bhandle *h = nullptr;
        if (!qsd__connect(&cvd__local_cdesc, 0, &h, &err)) {
            // Here the error is the wanted result: the daemon has gone. A connection that succeeds
            // means it is still up, so it is closed and tried again.
            if (err == CVD_ERR_NO_SERVICE_DAEMON) return;
            stop_failed("Error: couldn't verify that the %s service / kdserviced has\n",
                        "       stopped\n", err);
        }
        int ignored = 0;
        qsd__disconnect(h, &ignored);
        pr__sleep(1);
    }
    stop_failed("Error: the %s service / kdserviced never exited after being\n",
                "       asked.  Stop it manually, then redo this operation.\n", 0);
}

// Returns 1 once the service manager reports the wanted state. Returns 0 with *err set when the
// manager could not be run or the time is up.
KDTOOL_API int cvt__wait_service_state(const char *service, const char *wanted, int *err)
{
    *err = 0;
    // The state is checked before the first pause and once more after the last one: up to 61
    // checks with 60 one-second pauses between them.
    for (int waited = 0;; ++waited) {
        std::string out;
        int status = run_manager({"is-active", service}, &out, err);
        if (status < 0) return 0;
        // The manager ends its answer with a newline, so "active" would not match without this.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        if (status == 0 && out == wanted) return 1;
        if (waited >= kStartWaitSeconds) break;
        pr__sleep(1);
    }
    *err = ER_SYSTEM_BASE + ETIMEDOUT;
    return 0;
}

// Returns 1 when the unit is active, whether it was running already or was started here. Each
// failure prints its own warning and returns 0, leaving the caller to decide whether to go on.
KDTOOL_API int cvt__start_service_daemon(int *err)
{
    *err = 0;
    const std::string name = display_name();
    // An active unit is running; every other answer leads to a start.
    int status = run_manager({"is-active", kUnit}, nullptr, err);
    if (status < 0) {
        warn("open", "sc manager", *err);
        return 0;
    }
    if (status == 0) return 1;
    status = run_manager({"start", kUnit}, nullptr, err);
    if (status != 0) {
        // A positive status means the manager ran but refused, which leaves no system error to
        // show, so a general one is supplied. With a negative status *err is already set.
        if (status > 0) *err = ER_SYSTEM_BASE + EIO;
        warn("start", name, *err);
        return 0;
    }
    // A start command that succeeded is not taken as proof; the unit must also be seen active
    // within the waiting time.
    if (!cvt__wait_service_state(kUnit, "active", err)) {
        warn("start", name, *err);
        return 0;
    }
    return 1;
}

} // extern "C"
