// Starting a service process for an area the session made.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

// Launches the service process for one area. The command line is built from the session's options,
// the child's descriptors and signal settings are prepared, and the process is spawned; only then
// are its id and request event recorded for the area and the session's watch begun. The return is
// 1 on success and 0 on failure, and a failure leaves the area's fields as they were.
extern char **environ;

extern "C" {

int SvcStart(void *session, const char *area_name, int mode, int)
{
    auto *s = static_cast<ndmpd_session *>(session);
    ndmpd_area *area = mode == NDMPD_SHM_MODE_DATA ? s->data_area : s->mover_area;
    char program[1024];
    int err = 0;
    char text[256];
    if (!cvcf__local_component_name(NDMPD_COMPONENT, program, sizeof program, &err)) {
        tio__printf(7, "SvcStart: failed to build component name - %s\n.",
                    er__text(err, text, sizeof text));
        return 0;
    }
    const kd::ndmpd::Options &o = kd::ndmpd::program().options;
    char line[1400];
    std::snprintf(line, sizeof line, "kdndmpd -i \"%s\" -c %d -S %u", area_name, mode,
                  o.tcp_buffer);
    // Each word reaches the child as its own argument, with no shell in between, so an area name
    // with spaces stays whole. The quotes in the line above serve only the log.
    std::vector<std::string> words = {
        "kdndmpd", "-i", area_name, "-c", std::to_string(mode), "-S", std::to_string(o.tcp_buffer)};
    std::string shown = line;
    auto add = [&](const char *w) {
        words.emplace_back(w);
        shown += std::string(" ") + w;
    };
    // The trace and discard levels shrink to bare flags: a level of 3 is passed on just like a
    // level of 1.
    if (mode == NDMPD_SHM_MODE_MOVER && o.mover_trace > 0) add("-t");
    if (mode == NDMPD_SHM_MODE_MOVER && o.mover_discard > 0) add("-T");
    if (o.memory_tracking) add("-m");
    tio__printf(1, "SvcStart:    service startup cmdline is %s\n", shown.c_str());
    // These pointers lead into the strings of words, so words must not grow or change from here
    // until the spawn; the list must end in a null pointer.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of the session but the standard descriptors, its wake-up
    // event and the service's request event goes along. The request event
    // is kept above the descriptors the child's copies land on, so that
    // the first copy cannot overwrite it.
    const int wake = kd::ndmpd::wake_event(s);
    // Stays -1 when there is no wake-up event or making the event fails; the service is then
    // started without a request event.
    int request = -1;
    if (wake >= 0) {
        const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        request = made >= 0 ? fcntl(made, F_DUPFD_CLOEXEC, NDMPD_SERVICE_REQUEST_FD + 1) : -1;
        if (made >= 0) close(made);
    }
    // The child performs these actions in the order they are added, so both copies must come
    // before the closing. A copy made by dup2 loses the close-on-exec flag and so outlives the
    // exec.
    if (wake >= 0) posix_spawn_file_actions_adddup2(&actions, wake, NDMPD_SESSION_WAKE_FD);
    if (request >= 0) posix_spawn_file_actions_adddup2(&actions, request, NDMPD_SERVICE_REQUEST_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, request >= 0
                                                           ? NDMPD_SERVICE_REQUEST_FD + 1
                                                           : NDMPD_SESSION_WAKE_FD + (wake >= 0));
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across an exec, so SIGCHLD is put back to its default for
    // the child.
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program, &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (request >= 0) close(request);
        // posix_spawn returns the error number itself, so rc is used and not errno.
        err = ER_SYSTEM_BASE + rc;
        tio__printf(7, "SvcStart: failed to create a new process - %s\n.",
                    er__text(err, text, sizeof text));
        return 0;
    }
    kd::ndmpd::set_field<uint32_t>(area, NDMPD_SA_SERVICE_PID, static_cast<uint32_t>(pid));
    // The session's copy of the request event is handed over here and therefore not closed.
    kd::ndmpd::set_request_event(area, request);
    kd::ndmpd::watch_service(s, mode, static_cast<int>(pid));
    tio__printf(3,
                mode == NDMPD_SHM_MODE_DATA ? "SvcStart: started data service - pid is %d\n"
                                            : "SvcStart: started mover service - pid is %d\n",
                static_cast<int>(pid));
    kd::ndmpd::set_field<uint32_t>(area, NDMPD_SA_SESSION_PID, static_cast<uint32_t>(pr__getpid()));
    return 1;
}

} // extern "C"
