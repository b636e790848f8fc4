/* The drive unload list of the administrative server's service daemon: the
 * drives its own reservations left, in the order they were listed, the
 * timer for the first, and the drives-to-unload file that keeps the list
 * across restarts. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/objects/device_objects.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

using kd::qsd::fail;

namespace
{

const char kTimerDescription[] = "unload drive timer event";

// Succeeds only if the devices class record can be read. A failure leaves *out alone and is passed
// on through err.
int idle_time(cvu_duration *out, int *err)
{
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_DEVICES, 0, &record, err)) return 0;
    *out = static_cast<cvcf_devices_record *>(record)->maximum_drive_idle_time;
    return 1;
}

// The time the entry becomes due: its listing time plus the idle time, in
// local time, never before the next second.
int32_t due_time(const kd::qsd::UnloadEntry &e, const cvu_duration &idle)
{
    // The idle time is added on the local clock and the result is turned back to UTC. out starts
    // as the listing time, so it has a value whatever the adjustment does.
    int local = ti__utc_to_local(e.listed), out = local;
    ti__adjust_time(local, 1, idle.unit, idle.count, &out);
    int32_t due = ti__local_to_utc(out);
    int32_t now = kd::qsd::now();
    // An entry whose idle time ran out while the daemon was down would lie in the past. With a due
    // time of 4000 and a clock at 5000 it becomes 5001.
    return due <= now ? now + 1 : due;
}

// Runs from the event manager and only raises unload_now; the unloading is left to whoever polls
// qsd__check_unload_now. armed is cleared first, so a later disarm does not delete the same event
// again.
void timer_fired(int, int value, void *handle, int *)
{
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return;
    s->armed = false;
    int e = 0;
    if (ev__delete(EV_ABS_TIME, value, handle, &e)) s->unload_now = true;
}

// The event is found by its time and by the address of s.due, so s.due must still hold the value
// it was armed with.
void disarm(kd::qsd::State &s)
{
    if (!s.armed) return;
    s.armed = false;
    int e = 0;
    ev__delete(EV_ABS_TIME, s.due, &s.due, &e);
}

// No timer may be pending on entry, because the new due time overwrites the one disarm needs. An
// empty list or an unlimited idle time counts as success with armed left false.
int arm(kd::qsd::State &s, const cvu_duration &idle, int *err)
{
    if (s.unload.empty() || idle.unit == CVU_UNIT_FOREVER) return 1;
    s.due = due_time(s.unload.front(), idle);
    if (!ev__add(EV_ABS_TIME, s.due, &s.due, timer_fired, kTimerDescription, err)) return 0;
    s.armed = true;
    return 1;
}

int arm_from_policy(kd::qsd::State &s, int *err)
{
    cvu_duration idle{};
    return idle_time(&idle, err) && arm(s, idle, err);
}

std::string uuid_text(const uu_uuid *u)
{
    char text[UU_STRING_SIZE] = {};
    uu__to_string(u, text);
    return text;
}

// Writes the list to its file, or deletes the file when the list is empty.
int rewrite(const kd::qsd::State &s, int *err)
{
    if (s.unload.empty()) {
        char path[1024];
        if (!cvcf__build_name(CVCF_NK_DRIVES_TO_UNLOAD, nullptr, path, sizeof path, 0, err))
            return 0;
        // A file that is already gone is the wanted result, not an error.
        if (unlink(path) != 0 && errno != ENOENT) return fail(err, ER_SYSTEM_BASE + errno);
        return 1;
    }
    // The state directory may not be there yet on a fresh installation.
    char path[1024];
    if (!cvcf__build_name(CVCF_NK_DRIVES_TO_UNLOAD, nullptr, path, sizeof path, CVCF_CREATE, err))
        return 0;
    std::string text;
    for (const auto &e : s.unload) {
        char line[QSD_UNLOAD_LINE_BUFFER];
        // The listing time is saved rather than the due time, so entries read back follow whatever
        // idle time the policy then gives.
        std::snprintf(line, sizeof line, "%s:%d\n", uuid_text(&e.drive).c_str(),
                      static_cast<int>(e.listed));
        text += line;
    }
    return cvcf__local_update_int(CVCF_NK_DRIVES_TO_UNLOAD, nullptr, text.data(),
                                  static_cast<int>(text.size()), err);
}

// Parses "<uuid>:<time>".
bool parse_line(const char *line, kd::qsd::UnloadEntry *e)
{
    const char *colon = std::strrchr(line, ':');
    // The text before the last colon must have exactly the length of a uuid, which also keeps the
    // copy below within its buffer.
    if (colon == nullptr || colon - line != UU_STRING_LEN) return false;
    char text[UU_STRING_SIZE] = {};
    std::memcpy(text, line, UU_STRING_LEN);
    int err = 0, listed = 0;
    if (!uu__from_string(&e->drive, text, &err)) return false;
    if (!cvu__decode_dec(colon + 1, &listed)) return false;
    e->listed = listed;
    return true;
}

// Only a tape drive in a library is ever unloaded by the daemon.
bool library_drive(const uu_uuid *drive, int *err)
{
    qob_object *object = nullptr;
    // False means either a failed fetch or a drive that does not qualify. The caller tells them
    // apart by *err, which must therefore be 0 on entry.
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, drive, &object, err)) return false;
    const auto *d = reinterpret_cast<const qde_device *>(object);
    bool listed = (d->flags & QDE_KIND_MASK) == QDE_KIND_TAPE &&
                  uu__compare(&d->library, &uu__nil) != 0;
    qob__free(object);
    return listed;
}

} // namespace

// Only memory and the timer are cleared. The file stays, so the list can be read again at the next
// start.
void kd::qsd::unload_term(State &s)
{
    disarm(s);
    s.unload.clear();
}

void kd::qsd::unload_taken(const uu_uuid *drive)
{
    int e = 0;
    qsd__del_from_unloading_list(drive, QSD_UNLOAD_TAKEN, &e);
}

// Returns 1 without listing anything when drives may idle forever, when the drive is not a library
// tape drive, or when it is listed already.
int qsd__add_drive_to_unload(const uu_uuid *drive, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    char name[QOB_TEXT_NAME_SIZE];
    tio__printf(1, "request received to add %s to unload list\n",
                qob__text_name(QOB_TYPE_DEVICE, drive, name));
    cvu_duration idle{};
    if (!idle_time(&idle, err)) return 0;
    if (idle.unit == CVU_UNIT_FOREVER) return 1;
    if (!library_drive(drive, err)) return *err == 0 ? 1 : 0;
    // A repeated request keeps the first listing time and so does not put off the unload.
    for (const auto &e : s->unload)
        if (uu__compare(&e.drive, drive) == 0) return 1;
    s->unload.push_back({*drive, kd::qsd::now()});
    // Only the first entry has a timer. New entries go to the end and share one idle time, so a
    // longer list already has its earliest entry in front.
    if (s->unload.size() == 1 && !arm(*s, idle, err)) return 0;
    return rewrite(*s, err);
}

int qsd__del_from_unloading_list(const uu_uuid *drive, int reason, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr || s->unload.empty()) return 1;
    tio__printf(1, "debug1: request received to remove %s from unload list, reason %d\n",
                uuid_text(drive).c_str(), reason);
    // The timer belongs to the front entry, so it must go before the entry does.
    if (uu__compare(&s->unload.front().drive, drive) == 0) {
        disarm(*s);
        s->unload.erase(s->unload.begin());
        // After a finished unload no timer is set here; qsd__check_next_unload sets one if the
        // next drive is not due yet.
        if (reason != QSD_UNLOAD_UNLOADED && !arm_from_policy(*s, err)) return 0;
        return rewrite(*s, err);
    }
    // Removing a later entry leaves the front one and its timer as they are.
    for (auto it = s->unload.begin(); it != s->unload.end(); ++it)
        if (uu__compare(&it->drive, drive) == 0) {
            s->unload.erase(it);
            return rewrite(*s, err);
        }
    return 1;
}

// *due is set to 1 but never cleared, so the caller must zero it first. *drive receives the front
// entry even when that is not due.
int qsd__check_next_unload(uu_uuid *drive, int *due, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr || s->unload.empty()) return 1;
    *drive = s->unload.front().drive;
    cvu_duration idle{};
    if (!idle_time(&idle, err)) return 0;
    if (idle.unit == CVU_UNIT_FOREVER) return 1;
    // due_time never gives less than the next second, so even a long overdue entry needs this
    // margin to count as due.
    if (due_time(s->unload.front(), idle) < kd::qsd::now() + QSD_UNLOAD_DUE_AHEAD) {
        *due = 1;
        return 1;
    }
    return s->armed ? 1 : arm(*s, idle, err);
}

void qsd__get_first_drive_unload(uu_uuid *drive)
{
    kd::qsd::State *s = kd::qsd::state();
    *drive = s == nullptr || s->unload.empty() ? uu__nil : s->unload.front().drive;
}

int qsd__check_unload_now(void)
{
    kd::qsd::State *s = kd::qsd::state();
    return s != nullptr && s->unload_now ? 1 : 0;
}

// The flag stays up after the timer fires until it is cleared here.
void qsd__reset_unload_now(void)
{
    kd::qsd::State *s = kd::qsd::state();
    if (s != nullptr) s->unload_now = false;
}

int qsd__handle_dev_policy_change(int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr || s->unload.empty()) return 1;
    // The pending timer was worked out from the old idle time.
    disarm(*s);
    cvu_duration idle{};
    if (!idle_time(&idle, err)) return 0;
    // With no limit on idling nothing will fall due, so the list and its file are dropped.
    if (idle.unit == CVU_UNIT_FOREVER) return qsd__nuke_unloading_list(err);
    return arm(*s, idle, err);
}

int qsd__nuke_unloading_list(int *err)
{
    *err = 0;
    tio__printf(1, "nuking unload list\n");
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr || s->unload.empty()) return 1;
    disarm(*s);
    s->unload.clear();
    return rewrite(*s, err);
}

int qsd__read_unload_list_from_bs(int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    disarm(*s);
    s->unload.clear();
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(nullptr, CVCF_NK_DRIVES_TO_UNLOAD, nullptr, &file, err)) return 0;
    int bad = 0;
    char line[QSD_UNLOAD_LINE_BUFFER];
    int e = 0;
    while (cvcf__next_line_cb(file, line, sizeof line, &e)) {
        kd::qsd::UnloadEntry entry;
        // Reading stops at the first bad line; the entries before it are kept.
        if (!parse_line(line, &entry)) {
            bad = QSD_ERR_BAD_UNLOAD_LIST;
            break;
        }
        s->unload.push_back(entry);
    }
    if (bad == 0 && e != 0) bad = QSD_ERR_BAD_UNLOAD_LIST;
    int f = 0;
    cvcf__free_cached_file(file, 0, &f);
    // The file is rewritten before the error is reported, so it holds just the entries that were
    // understood and the bad line is not met again at the next start.
    if (!rewrite(*s, err)) return 0;
    if (bad != 0) return fail(err, bad);
    return arm_from_policy(*s, err);
}
