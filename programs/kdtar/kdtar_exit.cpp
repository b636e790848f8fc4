// The way out of a session: cvexit, the fatal-error path and the early exit
// of the command line.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_repository.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/events/event_manager.h"
#include "core/media/library_client.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/kdtar_index.h"

namespace kd::qtar
{
namespace
{

// Kinds of reservations with the service daemon.
constexpr int kReserveDrive = 1;
constexpr int kReserveWritableVolume = 4;
// The scheduler's job state once a database recovery-tool job has its data.
constexpr int kJobStateEncrypted = 5;
// Object-store kind of the admin log update file.
constexpr int kAdminLogKind = 4;

int release_drive(const uu_uuid *uuid, int *err)
{
    return qsd__release(kReserveDrive, uuid, err);
}

// Removes the cancel directory without following a link out of it.
void remove_temp_dir(Session &s)
{
    if (s.notify_fd >= 0) {
        // Its event goes first: a descriptor the exit opens later (the
        // index import's connection) may get the same number, and its
        // replies must not reach the cancel watch.
        int err = 0;
        ev__delete(EV_READ, s.notify_fd, nullptr, &err);
        close(s.notify_fd);
        s.notify_fd = -1;
    }
    if (s.temp_dir.empty()) return;
    // The directory is private to the session; whatever else was dropped in
    // it goes too, entries removed in place and never followed.
    int dir = open(s.temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        if (DIR *d = fdopendir(dup(dir))) {
            while (struct dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlinkat(dir, e->d_name, 0);
            closedir(d);
        }
        close(dir);
    }
    rmdir(s.temp_dir.c_str());
    s.temp_dir.clear();
}

std::string log_time_prefix(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {
    };
    localtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

// Whether an event mask asks for a log entry of this session.
bool mask_wants(const Session &s, int mask)
{
    if (s.extract) return mask & 0x0100;
    if (!s.create) return false;
    if (s.bdf) return mask & (s.job_system ? 0x0004 : 0x0001);
    return mask & 0x0002;
}

void write_log_entry(Session &s, int status)
{
    if (!s.create && !s.extract) return;
    bool client_log = s.data_local && !s.client_log.empty() && mask_wants(s, s.client_log_mask);
    bool admin_log = s.data_local && mask_wants(s, s.admin_log_mask);
    if (!client_log && !admin_log) return;
    std::string text = log_entry_text(s, status, log_time_prefix(s.backup_time));
    if (client_log) {
        int fd = open(s.client_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            cvwarn("can't open client log file %s for append - %s\n", s.client_log.c_str(),
                   std::strerror(errno));
        if (fd >= 0) close(fd);
    }
    if (admin_log) {
        uu_uuid id{};
        FILE *f = nullptr;
        int err = 0;
        uu__create(&id, &err);
        if (!qor__make_stdio(kAdminLogKind, &id, &f, &err)) {
            cvwarn("cannot open temp log file: %s\n", er__get_error(err));
            return;
        }
        std::fputs(text.c_str(), f);
        std::rewind(f);
        if (!qor__save(kAdminLogKind, &id, f, 0, &err))
            cvwarn("can't save admin log update file - %s\n", er__get_error(err));
        std::fclose(f);
    }
}

void end_ndmp(int status)
{
    qnp_connection *mover = nullptr, *data = nullptr;
    qtarndmp__phantom_handle(&mover, &data);
    if (mover == nullptr && data == nullptr) {
        // Without connections to close, a restart state that nothing can
        // use any more still goes with the session.
        qtarndmp__restart_cleanup(status);
        return;
    }
    int err = 0;
    // A request still waiting for its reply must not be woken by events
    // of connections that the clean-up is about to close.
    if (np__ndmp_in_sar()) {
        if (mover != nullptr && !np__delete_event(mover->np, &err))
            cverror("unable to delete NDMP device event - %s\n", er__get_error(err));
        if (data != nullptr && data != mover && !np__delete_event(data->np, &err))
            cverror("unable to delete NDMP data event - %s\n", er__get_error(err));
    }
    qtarndmp__cleanup(status);
    qnp__dev_retain_connection(0, &err);
}

void release_volumes(Session &s)
{
    for (const uu_uuid &v : s.writable_volumes) {
        int err = 0;
        qsd__release(kReserveWritableVolume, &v, &err);
    }
    s.writable_volumes.clear();
}

void tell_scheduler(Session &s)
{
    if (!s.database_tool || !s.job || s.job->job_type != RJ_TYPE_DB_BACKUP) return;
    int state = kJobStateEncrypted, err = 0;
    if (!rj__manage_job(s.scheduler, s.job_id.c_str(), RJ_MJ_ENCRYPTION, &state, nullptr, nullptr,
                        nullptr, &err))
        cvwarn("can't manage job %s - %s\n", s.job_id.c_str(), er__get_error(err));
}

void free_session(Session &s)
{
    qob__free(s.session_user);
    s.session_user = nullptr;
    if (s.job) rj__free(&s.job);
    s.section_kb.clear();
    s.sections.clear();
    // The drives were released above; their objects go with the list.
    qtar__archive_list_reset();
}

} // namespace
} // namespace kd::qtar

using namespace kd::qtar;

extern "C" void qtar__set_status_file(const char *path)
{
    session().status_file = path ? path : "";
}

extern "C" void cvexit(int status)
{
    Session &s = session();
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    // A stop asked for while the session was held outside the event loop
    // (a read from a peer that went off the network, abandoned only by the
    // NDMP watchdog) was never served: the failure that freed the session
    // is the stop's, and a job handed back for a retry would run again
    // after its operator cancelled it.
    if (status != 0 && !(status >= 100 && status <= 149) && s.cancel_path.empty() &&
        !s.in_cvexit && cancel_requested())
        status = QTAR_STATUS_KILLED;
    // A program the session waited for would outlive it, holding the
    // job's data in whatever state it was preparing.
    end_program(s);
    remove_temp_dir(s);
    if (s.timers) tmr__dump(1);
    if (s.in_cvexit) {
        std::fputs("recursive entry to cvexit()\n", stderr);
        _exit(QTAR_STATUS_INTERNAL);
    }
    s.in_cvexit = true;
    if (s.opts && s.opts->debug) cvdebugnt("    CVEX: exit status upon entry is %d\n", status);
    if (s.library_index >= 0) {
        int err = 0;
        qlm__close(s.library_index, &err);
        s.library_index = -1;
    }
    end_ndmp(status);
    if (s.reserve_drive) release_drives(s.devices, release_drive);
    const bool completed = status == 0 || (status >= 100 && status <= 149);
    finish_sections(s, completed);
    if (s.last_volume_oid) {
        int err = 0;
        volume_set_reconcile(s.last_volume_oid, &err);
    }
    release_volumes(s);
    qtar__index_data_discard();
    if (s.opts && s.opts->index) {
        // A backup that got this far without its version stamp keeps "F0".
        qtar__index_dump();
        import_index(s);
    }
    s.end_time = static_cast<int64_t>(std::time(nullptr));
    bool log_entry = true;
    std::string text = status_file_text(s, status);
    if (!s.status_file.empty()) {
        FILE *f = std::fopen(s.status_file.c_str(), "wb");
        if (!f) {
            cverror("can't create status file %s: %s\n", s.status_file.c_str(),
                    std::strerror(errno));
            log_entry = false;
        } else {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
    if (log_entry && s.create && (!s.status_file.empty() || !s.data_local))
        cvprintf("\nBackup statistics:\n%s", text.c_str());
    if (log_entry) {
        write_log_entry(s, status);
        tell_scheduler(s);
    }
    free_session(s);
    qtarndmp__free_kept_device();
    if (s.scheduler) {
        int err = 0;
        cvd__disconnect_buffered(s.scheduler, &err);
        s.scheduler = nullptr;
    }
    int warnings = 0, errors = 0;
    cvterm_ctrs(&warnings, &errors, 0);
    if (status == 0 && (warnings || errors || s.data_service_errors != 0))
        status = QTAR_STATUS_WARNINGS;
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

extern "C" void qtar__fatal(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    cvtagmsg(CV_LEVEL_ERROR, format, args);
    va_end(args);
    cvexit(status);
}

extern "C" void qtar__fatal_text(const char *text)
{
    qtar__fatal(QTAR_STATUS_CLI, "%s", text);
}

extern "C" void qtar__early_exit(int status)
{
    const std::string &path = session().status_file;
    if (!path.empty()) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fprintf(f, "status %d\n", status);
            std::fclose(f);
        } else {
            cverror("cannot create status file %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    sleep(5);
    std::exit(status);
}

extern "C" void qtar__cli_error(const char *format, const char *arg)
{
    cverror(format, arg);
    qtar__early_exit(QTAR_STATUS_CLI);
}
