// The administrative server's device duties: tape drives left idle past
// the devices policy are unloaded by kdexec, and devices the system took
// out of service come back when their time has passed (checked by kdexec
// first when the testing policy asks for it). One run of each at a time.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

constexpr int kCompExec = 75;
constexpr int kDeviceKind = 1;
constexpr size_t kLineMax = 100;
constexpr time_t kCheckSeconds = 60;

// One kdexec run and the device it is for.
struct Run {
    // 0 means that no run is in progress. This is what keeps a second run of the same kind from
    // starting, so it must be reset once the end has been dealt with.
    int pid = 0;
    uu_uuid device{};
    // Filled in by the child event, or by take_unwatched_end when there is no event. Its ended
    // flag tells device_duties that there is a result to handle.
    cvu_run_record exit{};
    // Without its end event its end is looked for at each pass: kept as
    // running for good, it refused every later run.
    bool watched = true;
};

// The unload and the check have a slot each, so one of each may run side by side. check_list
// queues devices whose return time has passed and which wait for a check.
struct Duties {
    Run unload, check;
    std::vector<uu_uuid> check_list;
    bool list_read = false;
};

Duties &duties()
{
    // Static storage matters here: the event manager is given the address of a Run's exit record,
    // which must stay in place while the child runs.
    static Duties d;
    return d;
}

// The holder of the reservation an unload takes.
const int g_unload_holder = 0;

bool nil(const uu_uuid &u)
{
    static const uu_uuid zero{};
    return std::memcmp(&u, &zero, sizeof u) == 0;
}

bool same(const uu_uuid &a, const uu_uuid &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string uuid_text(const uu_uuid &u)
{
    char t[UU_STRING_SIZE] = "";
    uu__to_string(&u, t);
    return t;
}

bool unwatched_run_ended(Run &run)
{
    // A watched run is left to its event. For an unwatched one this asks directly and, when the
    // child is gone, stores its end in the same record the event would have filled.
    return !run.watched && take_unwatched_end(run.pid, &run.exit);
}

// Launches kdexec and fills in the run. True means the process exists, even if its end event could
// not be added: that failure is logged, *err is set back to 0 and the run is polled instead. On
// false the run is unchanged.
bool start_kdexec(const std::string &line, Run *run, const char *description, int *err)
{
    int pid = 0;
    if (!cvd__local_inv_component(kCompExec, line.c_str(), nullptr, nullptr, 0, 0, &pid, err))
        return false;
    run->pid = pid;
    // Cleared before the event is added, so that the end of an earlier run is not taken for this
    // one's and an end recorded by the event is not overwritten.
    run->exit = cvu_run_record{};
    run->watched = ev__add(EV_CHILD, pid, &run->exit, cvu__process_kid, description, err) != 0;
    if (!run->watched) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't add pid wait event for kdexec");
        *err = 0;
    }
    return true;
}

void take_off_unload_list(const uu_uuid &drive, int reason)
{
    int err = 0;
    if (!qsd__del_from_unloading_list(&drive, reason, &err))
        log_msg(0, DMN_SVC_WARN, err, "warning: failed to remove drive from drives-to-unload list");
}

// The device is usable again: in service, no return time, no notice.
void return_to_service(qde_device *dev, bool checked)
{
    qob_object *o = &dev->header;
    const std::string name = o->name != nullptr ? o->name : uuid_text(o->uuid);
    // The three fields change in memory and are then saved in one update. If the update fails, the
    // stored device is still out of service and its supplemental reason is left alone. The reason
    // is cleared last, once the device is back.
    dev->rts_time = 0;
    dev->flags &= ~static_cast<uint32_t>(QSD_DEVICE_OUT_OF_SERVICE_FLAG);
    dev->in_service = 1;
    int err = 0;
    if (!qob__exec(o, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "%scan't update device object %s", checked ? "Error: " : "",
                name.c_str());
        return;
    }
    if (qob__set_supp(QOB_TYPE_DEVICE, &o->uuid, QSD_OOS_REASON_TAG, nullptr, &err))
        log_msg(0, DMN_SVC_INFO, 0, "device %s returned to service", name.c_str());
    else
        log_msg(0, DMN_SVC_ERROR, err, "%scan't clear device object %s supplemental data",
                checked ? "Error: " : "", name.c_str());
}

bool start_device_check(const qde_device *dev, int *err)
{
    Duties &s = duties();
    *err = 0;
    // False with *err at 0 means the launch was held back by a running check, false with an error
    // means it failed.
    if (s.check.pid != 0) {
        log_msg(0, DMN_SVC_DEBUG2, 0,
                "kdexec -a checkdevice launch suppressed; it's running in pid %d", s.check.pid);
        return false;
    }
    const uu_uuid &u = dev->header.uuid;
    std::string line = "kdexec -a checkdevice -d " + uuid_text(u);
    if (line.size() > kLineMax) line.resize(kLineMax);
    // Set ahead of the launch for device_check_ended, which has just the Run to tell which device
    // was checked. A failed launch clears it again.
    s.check.device = u;
    if (!start_kdexec(line, &s.check, "DVdvexec rts event", err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't launch kdexec -a checkdevice for device %s",
                uuid_text(u).c_str());
        if (s.check.pid == 0) s.check.device = uu_uuid{};
        return false;
    }
    log_msg(0, DMN_SVC_INFO, 0, "kdexec -a checkdevice for device %s started in pid %d",
            uuid_text(u).c_str(), s.check.pid);
    return true;
}

bool testing_check_on()
{
    const auto *t = static_cast<const cvcf_testing_record *>(daemon().policy[CVCF_CLASS_TESTING]);
    // Without a testing policy the check is off, and devices go back into service directly when
    // their time has passed.
    return t != nullptr && t->return_to_service_check;
}

} // namespace

bool unload_running()
{
    return duties().unload.pid != 0;
}

void unload_next_drive()
{
    Duties &s = duties();
    // The request is cleared even if an unload is still running. It is not lost, because
    // unload_ended asks for the next due drive itself.
    qsd__reset_unload_now();
    if (s.unload.pid != 0) return;
    uu_uuid drive{};
    int due = 0, err = 0;
    if (!qsd__check_next_unload(&drive, &due, &err)) {
        log_msg(0, DMN_SVC_WARN, err, "warning: failed to check drive to be unloaded");
        return;
    }
    if (!due || nil(drive)) return;
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &drive, &o, &err)) {
        // A drive whose object no longer exists is an ordinary case and is not logged as an error.
        // Whatever the failure, the drive leaves the list, so it does not hold up the ones behind
        // it.
        if (err != QOB_ERR_UUID_NOT_FOUND)
            log_msg(0, DMN_SVC_ERROR, err, "error: can't fetch device object");
        take_off_unload_list(drive, QSD_UNLOAD_GONE);
        return;
    }
    if (qsd__local_find_reserve(kDeviceKind, &drive) != nullptr) {
        // A job took the drive before its idle time ended.
        take_off_unload_list(drive, QSD_UNLOAD_TAKEN);
        qob__free(o);
        return;
    }
    const cvu_host_id *id = nullptr;
    uint32_t cookie = 0;
    // The reservation is taken in this daemon's name, with its own host and pid, before kdexec
    // starts, so that no job gets the drive during the unload. The cookie it yields goes to kdexec
    // on the command line.
    if (!cvu__get_host_id(&id, &err) ||
        !qsd__local_reserve(kDeviceKind, &drive, &id->host, static_cast<int>(getpid()),
                            kCompServiced, &cookie, &g_unload_holder, &err)) {
        log_msg(0, DMN_SVC_WARN, err, "warning: failed to reserve drive before unloading it");
        take_off_unload_list(drive, QSD_UNLOAD_TAKEN);
        qob__free(o);
        return;
    }
    char line[kLineMax + 1];
    // The cookie is written in hexadecimal: a value of 255 gives "-c FF".
    std::snprintf(line, sizeof line, "kdexec -a unload -d %s -c %X", uuid_text(drive).c_str(),
                  cookie);
    log_msg(0, DMN_SVC_DEBUG2, 0, "unload idle drive: %s", line);
    // Kept for unload_ended, which needs the drive to release its reservation and take it off the
    // list.
    s.unload.device = drive;
    if (!start_kdexec(line, &s.unload, "DVdvexec unload drive event", &err)) {
        log_msg(0, DMN_SVC_WARN, err, "warning: can't invoke kdexec to perform unload operation");
        // Nothing runs: the drive is free again and waits for the next turn.
        qsd__local_release_after_unload(kDeviceKind, &drive, 0, nullptr, &err);
        s.unload = Run{};
    }
    qob__free(o);
}

// Finishes an unload in a fixed order: report the result, free the slot, release the reservation,
// take the drive off the list, then start the next one due. The last three cleanup steps run after
// a failed unload as well.
void unload_ended()
{
    Duties &s = duties();
    if (s.unload.pid == 0 || !s.unload.exit.ended) return;
    const uu_uuid drive = s.unload.device;
    char name[QOB_TEXT_NAME_SIZE] = "";
    qob__text_name(QOB_TYPE_DEVICE, &drive, name);
    // Mind the names: code holds the record's status and status holds its exit code. A kdexec that
    // ran to its end and exited with 80 gives code 0 and status 80. For a run stopped by the
    // daemon, status is logged as the signal number.
    const int code = s.unload.exit.status, status = s.unload.exit.exit_code;
    if (code == 0 && status == 0) {
        log_msg(0, DMN_SVC_INFO, 0, "info: drive \"%s\" was unloaded successfully", name);
    } else {
        if (stopped_by_daemon(code, status)) {
            log_msg(0, DMN_SVC_NOTE, 0, "note: kdexec running with pid %d exited with signal %d",
                    s.unload.pid, status);
            log_msg(0, DMN_SVC_WARN, 0, "warning: failed to unload drive \"%s\"", name);
        }
        const char *why = status == 80   ? " - drive is unusable"
                          : status == 97 ? " - failed to open qlm connection"
                          : status == 98 ? " - failed to close qlm connection"
                                         : "";
        log_msg(0, DMN_SVC_WARN, 0, "warning: failed to unload drive \"%s\"%s", name, why);
    }
    // The slot has to be empty before unload_next_drive is called below, as that returns at once
    // while a pid is set. The drive was copied out above for this reason.
    s.unload = Run{};
    int err = 0;
    if (!qsd__local_release_after_unload(kDeviceKind, &drive, 0, nullptr, &err))
        log_msg(0, DMN_SVC_WARN, err,
                "warning: failed to release drive reservation after unloading it");
    take_off_unload_list(drive, QSD_UNLOAD_UNLOADED);
    // This look decides whether there is a next drive at all. unload_next_drive then asks again
    // and does its own checks, so the due drives are worked off one after another, each end
    // starting the next.
    uu_uuid next{};
    int due = 0;
    if (!qsd__check_next_unload(&next, &due, &err))
        log_msg(0, DMN_SVC_WARN, err, "warning: failed to check next drive to unload");
    else if (due && !nil(next))
        unload_next_drive();
}

void look_at_returns_soon()
{
    // Time 0 lies in the past, so the next device_duties pass on the administrative server does
    // the look without waiting out the minute.
    daemon().next_return_check = 0;
}

// Works in two steps. The first goes through the devices, finds when the next look is needed, and
// either returns those that are due to service or queues them for a check. The second takes queued
// devices until it finds one that is still out of service, and tries to start its check.
void check_out_of_service_devices()
{
    Duties &s = duties();
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_DEVICE, nullptr, 0, &list, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "unable to retrieve device object(s)");
        return;
    }
    const time_t now = time(nullptr);
    const bool check = testing_check_on();
    // A device due back before the next minute's look is looked at when it
    // is due: a job that waits for it would otherwise wait up to a minute
    // longer than it was taken out for.
    time_t next = now + kCheckSeconds;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        qob_object *o = nullptr;
        const uu_uuid &u = list->entries[i].uuid;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &u, &o, &err)) {
            log_msg(0, DMN_SVC_ERROR, err, "can't read device object %s", uuid_text(u).c_str());
            continue;
        }
        auto *dev = reinterpret_cast<qde_device *>(o);
        // All three conditions mark a device the system took out with a return time. One that is
        // out of service without the flag or without a time is not brought back here.
        const bool taken = !dev->in_service && dev->rts_time != 0 &&
                           (dev->flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG) != 0;
        // With now at 1000 the next look is due at 1060. A device due at 1030 moves it to 1030,
        // one due at 1200 leaves it, and one due at 1000 is handled right below.
        if (taken && static_cast<time_t>(dev->rts_time) > now)
            next = std::min(next, static_cast<time_t>(dev->rts_time));
        if (taken && static_cast<time_t>(dev->rts_time) <= now) {
            if (!check) {
                return_to_service(dev, false);
            } else if (std::none_of(s.check_list.begin(), s.check_list.end(),
                                    [&](const uu_uuid &x) { return same(x, u); })) {
                // With one check at a time a device can still be queued from an earlier look, so
                // it is added when it is not yet there.
                s.check_list.push_back(u);
            }
        }
        qob__free(o);
    }
    qob__free_object_list(list);
    // Replaces the time device_duties set before the call. When the listing fails, that earlier
    // value stays and the look is repeated a minute later.
    daemon().next_return_check = next;
    // A listed device that came back meanwhile needs no check.
    while (!s.check_list.empty()) {
        const uu_uuid first = s.check_list.front();
        // Removed before it is fetched, so an unreadable device cannot keep the loop going. The
        // uuid was copied first, since the erase ends the life of the list's own entry.
        s.check_list.erase(s.check_list.begin());
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &first, &o, &err)) {
            log_msg(0, DMN_SVC_ERROR, err, "can't read device object %s", uuid_text(first).c_str());
            continue;
        }
        auto *dev = reinterpret_cast<qde_device *>(o);
        const bool due = !dev->in_service && (dev->flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG) != 0;
        // A device taken from the queue while another check runs is not lost: it is still out of
        // service with its time passed, so a later look queues it again as long as checking is on.
        if (due) start_device_check(dev, &err);
        qob__free(o);
        if (due) break;
    }
}

void device_check_ended()
{
    Duties &s = duties();
    if (s.check.pid == 0 || !s.check.exit.ended) return;
    // Copied and cleared first, so the slot is free whichever way this function ends. The rest
    // works from the copy.
    const Run run = s.check;
    s.check = Run{};
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &run.device, &o, &err)) {
        log_msg(0, DMN_SVC_WARN, err, "can't locate out of service device");
        return;
    }
    auto *dev = reinterpret_cast<qde_device *>(o);
    const std::string name = o->name != nullptr ? o->name : uuid_text(o->uuid);
    const int code = run.exit.status, status = run.exit.exit_code;
    if (code == 0 && status == 0) {
        log_msg(0, DMN_SVC_INFO, 0, "kdexec -a checkdevice pid %d exited", run.pid);
        return_to_service(dev, true);
    } else {
        if (stopped_by_daemon(code, status)) {
            log_msg(0, DMN_SVC_NOTE, 0,
                    "note: kdexec -a checkdevice running with pid %d exited with signal %d",
                    run.pid, status);
            log_msg(0, DMN_SVC_WARN, 0, "warning: failed to check device");
        } else {
            log_msg(0, DMN_SVC_WARN, 0,
                    "kdexec -a checkdevice running with pid %d exited with status %d", run.pid,
                    status);
        }
        if (status == 80)
            log_msg(0, DMN_SVC_INFO, 0, "kdexec determined device %s is not usable", name.c_str());
        else
            log_msg(0, DMN_SVC_WARN, 0, "warning: failed to check device %s", name.c_str());
        // The device stays out of service and gets a new return time, counted from now: at 5000
        // with an interval of 1800 it is due again at 6800. The next look is moved forward to that
        // time if it was later, but not when the update could not be saved.
        dev->rts_time = static_cast<uint32_t>(time(nullptr) + dev->rts_interval);
        if (!qob__exec(o, nullptr, QOB_OP_UPDATE, nullptr, &err))
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't update device object %s", name.c_str());
        else
            daemon().next_return_check =
                std::min(daemon().next_return_check, static_cast<time_t>(dev->rts_time));
    }
    qob__free(o);
}

// One pass over the duties. child_ended tells that a child's end was reported since the last pass.
// The result is true when there was something to do, even if that step failed.
bool device_duties(bool child_ended)
{
    Daemon &d = daemon();
    if (!d.admin_server) return false;
    bool work = false;
    // The drives left idle before this daemon started, once it serves as
    // the administrative server.
    if (!duties().list_read) {
        // Set before the read, so the list is read once whether or not that works. A missing state
        // file is not worth a warning.
        duties().list_read = true;
        int err = 0;
        if (!qsd__read_unload_list_from_bs(&err) && err != ER_SYSTEM_BASE + ENOENT && err != 2)
            log_msg(0, DMN_SVC_WARN, err,
                    "warning: failed to read \"devices-to-unload\" state file");
    }
    // Both runs are polled before the test below. Called inside the condition, the second would be
    // skipped whenever an earlier part was true.
    const bool unload_seen = unwatched_run_ended(duties().unload);
    const bool check_seen = unwatched_run_ended(duties().check);
    if (child_ended || unload_seen || check_seen) {
        if (duties().unload.exit.ended) {
            unload_ended();
            work = true;
        }
        if (duties().check.exit.ended) {
            device_check_ended();
            work = true;
        }
    }
    // Comes after the finished unload was handled, so its slot is free again if a new request is
    // waiting.
    if (qsd__check_unload_now()) {
        unload_next_drive();
        work = true;
    }
    const time_t now = time(nullptr);
    // A check that ended in this pass was handled above, so this look can already start the next
    // queued one.
    if (now >= d.next_return_check) {
        d.next_return_check = now + kCheckSeconds; // unless the look finds one due sooner
        check_out_of_service_devices();
        work = true;
    }
    return work;
}

} // namespace kd::svc
