// The watchdog and the time-zone reset timer, log pruning and the copy into
// the administrative backup/restore log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/messaging/background_io.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/logs/log_files.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{
// Read as hours times 100 plus minutes, so 200 is 02:00.
constexpr int kDefaultResetHhmm = 200;
constexpr int kLineMax = 2047;
} // namespace

// Null, undecodable or out-of-range text gives the default. The last two digits are minutes: 2330
// passes as 23:30, while 1275 falls back to 200 because 75 exceeds 59.
int tz_reset_hhmm(const char *value)
{
    int v = -1;
    if (value == nullptr || !cvu__decode_dec(value, &v)) return kDefaultResetHhmm;
    if (v < 0 || v > 2359 || v % 100 > 59) return kDefaultResetHhmm;
    return v;
}

time_t next_reset(time_t now, int hhmm)
{
    return dmn__next_tz_reset(now, hhmm);
}

// Runs again each time the timer fires, so a fresh reading of CVTZTIME and of the time zone sets
// the following reset. The address of tz_reset_at is the handle by which watchdog_timer recognises
// this event.
void arm_tz_timer()
{
    Daemon &d = daemon();
    tzset();
    d.tz_reset_hhmm = tz_reset_hhmm(std::getenv("CVTZTIME"));
    d.tz_reset_at = next_reset(time(nullptr), d.tz_reset_hhmm);
    int err = 0;
    if (!ev__add(EV_ABS_TIME, static_cast<int>(d.tz_reset_at), &d.tz_reset_at, watchdog_timer,
                 "timezone reset timer", &err))
        log_msg(0, DMN_SVC_ERROR, err, "(rt) can't add timezone reset event");
}

// Serves two kinds of event: an absolute timer is deleted and the call ends there, while any other
// kind runs the periodic checks and must refresh its own timer at the end to fire again.
void watchdog_timer(int kind, int value, void *handle, int *err)
{
    Daemon &d = daemon();
    *err = 0;
    int e = 0;
    if (kind == EV_ABS_TIME) {
        // Deletion uses the value passed in and comes before re-arming, since arm_tz_timer
        // overwrites tz_reset_at.
        if (!ev__delete(EV_ABS_TIME, value, handle, &e))
            log_msg(0, DMN_SVC_ERROR, e, "can't delete absolute timer");
        if (handle == &d.tz_reset_at) {
            arm_tz_timer();
            if (d.admin_server) d.restart_cleanup_due = true;
            d.may_wait = false;
        }
        return;
    }
    time_t now = time(nullptr);
    if ((d.trouble & kTroubleRetried) && now - d.last_resolve >= 60) d.resolve_requested = true;
    // A next_log_prune of 0 means no pruning is scheduled.
    if (d.log_policy && d.next_log_prune != 0 && now >= d.next_log_prune && d.log_handle >= 0) {
        int next = 0;
        if (log__prune(d.log_handle, d.log_keep_unit, d.log_keep_amount, &next, &e))
            log_msg(0, DMN_SVC_DEBUG1, 0, "pruned log file");
        else
            log_msg(0, DMN_SVC_ERROR, e, "trouble pruning log file");
        d.next_log_prune = next;
    }
    index_watchdog(now);
    journal_retry_left();
    // A token for an NDMP session that never came is of no use to anybody.
    int expired = qsd__local_expire_ndmpd_tokens(static_cast<long long>(now));
    if (expired > 0) log_msg(0, DMN_SVC_DEBUG1, 0, "expired %d NDMP daemon tokens", expired);
    // Prompts nobody answered for a while: the main loop mails the operators.
    if (!d.assistance_mail_due &&
        qbio__local_mark_overdue(static_cast<long long>(now), kPromptMailSeconds, nullptr) > 0)
        d.assistance_mail_due = true;
    if (!ev__refresh_timer(d.watchdog_ms, d.watchdog_ms, nullptr, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't refresh watchdog timer");
    d.may_wait = false;
}

void copy_to_admin_log(FILE *file)
{
    Daemon &d = daemon();
    if (!d.log_policy || d.admin_log_path.empty() || file == nullptr) return;
    copy_to_log_file(file, d.admin_log_path);
}

// The caller keeps ownership of file, which is left open with its position moved.
bool copy_to_log_file(FILE *file, const std::string &path)
{
    FILE *log = std::fopen(path.c_str(), "a");
    if (log == nullptr) {
        log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno, "can't open admin backup/restore log %s",
                path.c_str());
        return false;
    }
    // Copies from the start wherever the caller's position stands.
    std::rewind(file);
    // A longer line is copied in pieces without loss: 5000 characters go as 2047, 2047 and 906.
    char line[kLineMax + 1];
    bool ok = true;
    while (ok && std::fgets(line, sizeof line, file) != nullptr)
        ok = std::fputs(line, log) >= 0;
    // fgets returns null at end of file and on a read error alike; ferror tells them apart.
    ok = ok && !std::ferror(file);
    // Closing flushes buffered output, so a full disk may show up only here.
    if (std::fclose(log) != 0) ok = false;
    if (!ok)
        log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno,
                "can't append to admin backup/restore log %s", path.c_str());
    return ok;
}

} // namespace kd::svc
