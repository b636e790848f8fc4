// kdixd for the queued index updates, within "max index updaters", and the
// scheduling of each client host's index cleanup inside the daily window.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/time/time_calendar.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// kdixd's server flags: what its run is for.
constexpr uint32_t kIndexFlagsImport = 0x4;
constexpr uint32_t kIndexFlagsCleanup = 0x3c;
// A start that failed is tried again this much later at the earliest.
constexpr time_t kLaunchRetrySeconds = 60;
constexpr int kDefaultUpdaters = 2;

bool host_name(const uu_uuid *host, std::string *name)
{
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host, &object, &err) || object == nullptr) return false;
    if (object->name != nullptr) *name = object->name;
    qob__free(object);
    return !name->empty();
}

bool host_uuid(const std::string &name, uu_uuid *host)
{
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name.c_str(), &object, &err) || object == nullptr)
        return false;
    *host = object->uuid;
    qob__free(object);
    return true;
}

IndexRequest *running_for(const uu_uuid *host)
{
    for (IndexRequest &r : index_queue().requests)
        if (r.in_progress && uu__compare(&r.host, host) == 0) return &r;
    return nullptr;
}

void retry_launch_at(time_t when)
{
    IndexQueue &q = index_queue();
    if (q.next_launch == 0 || when < q.next_launch) q.next_launch = when;
}

// A kdixd that does not know its run would hold the host's update for
// ever: it is stopped, and its end fails the update for a later retry.
void index_flags_failed(int, const std::string &qualifier, int pid)
{
    log_msg(0, DMN_SVC_ERROR, 0, "(lqfu) couldn't set server flags for kdixd %s",
            qualifier.c_str());
    // Its end is this failure, not a run it never took.
    uu_uuid host{};
    if (IndexRequest *r = host_uuid(qualifier, &host) ? running_for(&host) : nullptr; r != nullptr)
        r->relaunched = true;
    if (DaemonRecord *r = find_daemon(kCompIndex, qualifier.c_str()); r != nullptr && r->pid == pid)
        stop_child(pid, "daemon", kCompIndex);
}

// The outcome of a kdixd start: once it listens it is told what its run
// is for; a start that failed leaves its request idle for a later pass.
void index_daemon_started(int, const std::string &qualifier, int pid, int err)
{
    uu_uuid host{};
    IndexRequest *r = host_uuid(qualifier, &host) ? running_for(&host) : nullptr;
    if (err != 0) {
        log_msg(0, DMN_SVC_ERROR, err, "(lqfu) couldn't invoke kdixd on %s", qualifier.c_str());
        if (r != nullptr) r->in_progress = false;
        retry_launch_at(index_seams().now() + kLaunchRetrySeconds);
        return;
    }
    log_msg(0, DMN_SVC_DEBUG2, 0, "note: kdixd %s listening", qualifier.c_str());
    uint32_t flags =
        r != nullptr && r->type == kQixCleanup ? kIndexFlagsCleanup : kIndexFlagsImport;
    // kdnotify tells it: a kdixd starting up may be waiting on this daemon.
    if (!notify_daemon_flags(kCompIndex, qualifier.c_str(), flags, index_flags_failed, pid, &err))
        index_flags_failed(kCompIndex, qualifier, pid);
}

int max_updaters()
{
    const auto *daemons =
        static_cast<const cvcf_daemons_record *>(daemon().policy[CVCF_CLASS_DAEMONS]);
    return daemons != nullptr ? daemons->max_index_updaters : kDefaultUpdaters;
}

// A due time: when seconds after the last cleanup the frequency has passed.
time_t due_after(time_t last, const cvu_duration &frequency)
{
    int due = 0;
    if (!ti__adjust_time(static_cast<int>(last), TI_ADD, frequency.unit, frequency.count, &due))
        return last;
    return due;
}

std::string utc_text(time_t t, bool seconds)
{
    tm u{};
    gmtime_r(&t, &u);
    char text[40];
    if (seconds)
        std::snprintf(text, sizeof text, "%04d/%02d/%02d.%02d:%02d:%02d UTC", u.tm_year + 1900,
                      u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
    else
        std::snprintf(text, sizeof text, "%04d/%02d/%02d.%02d:%02d UTC", u.tm_year + 1900,
                      u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min);
    return text;
}

// The host's last cleanup; a host without file is new and counts as
// cleaned now. 0 when the file cannot be read.
time_t last_cleanup(const uu_uuid *host, const char *name, time_t now)
{
    int fd = -1, err = 0;
    if (!open_last_cleanup_file(host, O_RDONLY, &fd, &err)) {
        if (err == ER_SYSTEM_BASE + ENOENT) {
            log_msg(0, DMN_SVC_DEBUG2, 0, "(dqcx) client %s is new", name);
            record_last_cleanup(host, now);
            return now;
        }
        log_msg(0, DMN_SVC_ERROR, err, "(dqcx) can't open last cleanup file for %s", name);
        return 0;
    }
    time_t when = 0;
    if (!read_last_cleanup_time(fd, &when, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "(dqcx) can't read last cleanup file for %s", name);
        when = 0;
    }
    close(fd);
    return when;
}

} // namespace

bool launch_index_daemon(IndexRequest *r, int *err)
{
    *err = 0;
    std::string name;
    if (!host_name(&r->host, &name)) {
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&r->host, text);
        *err = QOB_ERR_UUID_NOT_FOUND;
        log_msg(0, DMN_SVC_ERROR, *err, "(lqfu) couldn't invoke kdixd on %s", text);
        return false;
    }
    log_msg(0, DMN_SVC_DEBUG2, 0, "(lqfu) launching kdixd for the %s of %s",
            index_request_type_name(r->type), name.c_str());
    int pid = 0;
    if (!start_daemon(kCompIndex, name.c_str(), index_daemon_started, &pid, err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "(lqfu) couldn't invoke kdixd on %s", name.c_str());
        return false;
    }
    r->in_progress = true;
    return true;
}

int launch_index_updates()
{
    IndexQueue &q = index_queue();
    time_t now = index_seams().now();
    q.next_launch = 0;
    int running = 0;
    for (IndexRequest &r : q.requests) {
        if (r.do_after != 0 && r.do_after > now)
            retry_launch_at(r.do_after);
        else
            r.do_after = 0;
        if (r.in_progress) ++running;
    }
    int most = max_updaters();
    for (IndexRequest &r : q.requests) {
        if (running >= most) break;
        if (r.in_progress || r.do_after != 0 || running_for(&r.host) != nullptr) continue;
        int err = 0;
        if (!launch_index_daemon(&r, &err)) {
            // A host the domain does not know holds nobody else up.
            if (err == QOB_ERR_UUID_NOT_FOUND) continue;
            retry_launch_at(now + kLaunchRetrySeconds);
            return 0;
        }
        ++running;
    }
    return running;
}

void schedule_index_cleanups()
{
    Daemon &d = daemon();
    IndexQueue &q = index_queue();
    const auto *index = static_cast<const cvcf_index_record *>(d.policy[CVCF_CLASS_INDEX]);
    if (index == nullptr) return;
    if (!q.window_inside) {
        int postponed = 0;
        for (auto it = q.requests.begin(); it != q.requests.end();) {
            if (it->type == kQixCleanup && !it->in_progress) {
                it = q.requests.erase(it);
                ++postponed;
            } else {
                ++it;
            }
        }
        log_msg(0, DMN_SVC_DEBUG1, 0, "index db cleanup disabled, %d request%s postponed",
                postponed, postponed == 1 ? "" : "s");
        return;
    }
    qob_object_list *hosts = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_HOST, nullptr, 0, &hosts, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "(dqcx) can't build host list");
        return;
    }
    time_t now = index_seams().now();
    struct Host {
        time_t last;
        int index;
    };
    std::vector<Host> order;
    // No host object at all comes back as no list.
    const int count = hosts != nullptr ? hosts->count : 0;
    for (int i = 0; i < count; ++i) {
        const qob_list_entry &e = hosts->entries[i];
        order.push_back({last_cleanup(&e.uuid, e.name != nullptr ? e.name : "?", now), i});
    }
    // Oldest first; hosts of one time in list order.
    std::stable_sort(order.begin(), order.end(),
                     [](const Host &a, const Host &b) { return a.last < b.last; });
    const cvu_duration frequency = index->index_cleanup_frequency;
    const time_t transition = q.next_window_check;
    static const char *const units[] = {"disabled", "seconds", "minutes", "hours",  "days",
                                        "weeks",    "months",  "years",   "forever"};
    const char *unit = frequency.unit >= 0 && frequency.unit <= 8 ? units[frequency.unit] : "?";
    log_msg(0, DMN_SVC_DEBUG1, 0, "(dqcx) cleanup frequency %d %s, transition time %s",
            frequency.count, unit,
            transition != 0 ? utc_text(transition, false).c_str() : "not set");
    for (const Host &h : order) {
        const qob_list_entry &e = hosts->entries[h.index];
        time_t due = due_after(h.last, frequency);
        bool now_due = transition != 0 && due < transition;
        log_msg(0, DMN_SVC_DEBUG1, 0, "(dqcx) %s index cleanup due %s (%s)",
                e.name != nullptr ? e.name : "?", utc_text(due, true).c_str(),
                now_due ? "now" : "later");
        if (!now_due) continue;
        IndexRequest *r = queue_index_update(kQixCleanup, &e.uuid);
        if (r != nullptr && r->type == kQixCleanup && due > now) {
            r->do_after = due;
            retry_launch_at(due);
        }
    }
    if (hosts != nullptr) qob__free_object_list(hosts);
}

void index_daemon_ended(const std::string &qualifier, int status, int value)
{
    if (index_queue().requests.empty()) return;
    uu_uuid host{};
    IndexRequest *r = host_uuid(qualifier, &host) ? running_for(&host) : nullptr;
    if (r == nullptr) return;
    // A kdixd that ends cleanly without a report never took this run: it
    // was leaving at its idle limit when the run came (and the copy started
    // for the run gave way to it). The run starts again at once, once.
    if (status == 0 && value == 0 && !r->relaunched) {
        r->in_progress = false;
        r->relaunched = true;
        index_queue().launch_due = true;
        daemon().may_wait = false;
        log_msg(0, DMN_SVC_DEBUG1, 0, "kdixd %s left before its run: starting it again",
                qualifier.c_str());
        return;
    }
    int err = 0;
    if (set_index_update_state(&host, kQixFatal, status, value, &err) && save_index_queue(&err))
        log_msg(0, DMN_SVC_DEBUG1, 0, "set qix update state for %s", qualifier.c_str());
    else
        log_msg(0, DMN_SVC_ERROR, err, "can't set qix update state for %s", qualifier.c_str());
}

void index_duties()
{
    Daemon &d = daemon();
    IndexQueue &q = index_queue();
    if (!d.admin_server) return;
    if (q.window_changed) {
        q.window_changed = false;
        schedule_index_cleanups();
        int err = 0;
        if (!save_index_queue(&err))
            log_msg(0, DMN_SVC_ERROR, err, "can't write the index-update queue file");
        add_work(kWorkQixCleanup);
    }
    if (q.launch_due) {
        q.launch_due = false;
        launch_index_updates();
        add_work(kWorkQixUpdate);
    }
}

void index_watchdog(time_t now)
{
    IndexQueue &q = index_queue();
    if (q.next_launch != 0 && now >= q.next_launch) q.launch_due = true;
    if (daemon().admin_server && q.next_window_check != 0 && now >= q.next_window_check)
        update_cleanup_window(now);
    index_waits_due(now);
}

} // namespace kd::svc
