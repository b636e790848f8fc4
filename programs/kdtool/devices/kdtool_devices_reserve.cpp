// Device reservations of this kdtool process: one drive at a time is held
// with the administrative server's service daemon; a refusal names who
// holds it at once, never waits.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The device object of a call: the caller's, or one fetched and freed here.
struct DeviceRef {
    // The pointer to read through. It may belong to the caller, in which case owned stays null and
    // nothing of the caller's is freed.
    const qob_object *object = nullptr;
    qob_object *owned = nullptr;
    // Frees a fetched object on whichever path the function returns. Names taken from the object
    // must not be used after this point.
    ~DeviceRef() { qob__free(owned); }
    const qde_device *dev() const { return reinterpret_cast<const qde_device *>(object); }
};

// A given object wins and the name is then not looked up. Callers set *err to 0 first, which the
// check on failure relies on.
bool resolve(int flags, const char *name, const qob_object *given, DeviceRef *ref, int *err)
{
    if (given != nullptr) {
        ref->object = given;
        return true;
    }
    if (name == nullptr || !qob__fetch_by_name(QOB_TYPE_DEVICE, name, &ref->owned, err)) {
        // A null name never reaches the fetch and so leaves no code; this makes sure a failure
        // carries one.
        if (*err == 0) *err = QDE_ERR_NOT_FOUND;
        if (flags & CVT_RES_REPORT)
            cvt__error(*err, "Error: can't resolve device %s\n", name != nullptr ? name : "");
        return false;
    }
    ref->object = ref->owned;
    return true;
}

// Returns a pointer into the object or the fallback, not a copy, so the text lasts only as long as
// they do. With neither name present the result is an empty string, never null.
const char *name_of(const qob_object *o, const char *fallback)
{
    return o->name != nullptr ? o->name : fallback != nullptr ? fallback : "";
}

// Falls back to the uuid text, so a holder on a host that can't be named is still identified.
std::string host_name(const uu_uuid &host)
{
    char buf[256] = "";
    int err = 0;
    if (!qob__host_u2n(&host, buf, &err)) {
        char t[UU_STRING_SIZE];
        uu__to_string(&host, t);
        return t;
    }
    return buf;
}

// Picks the message by holders and session. Two holders give a table in a plain session, but in a
// GUI or keyed session they give one line naming the first holder and ending in "and others".
void report_holders(const char *kind, const char *name, const qsd_res *holders)
{
    const auto &s = kd::cvt::session();
    const bool short_form = s.gui || s.flags.key > 0;
    if (holders == nullptr) {
        cvt__error(0, "Error: %s %s is in use.\n", kind, name);
        return;
    }
    if (holders->next == nullptr || short_form) {
        cvt__error(0, "Error: %s %s is in use by %s on host %s, process %d%s.\n", kind, name,
                   cvu__component_name(holders->component), host_name(holders->host).c_str(),
                   holders->pid,
                   holders->next != nullptr
                       ? " and others; see Manage/Devices for complete information"
                       : "");
        return;
    }
    std::string text = std::string("Error: ") + kind + " " + name + " is in use by:\n" +
                       "    KD component   Host             Process\n";
    for (const qsd_res *h = holders; h != nullptr; h = h->next) {
        char line[160];
        std::snprintf(line, sizeof line, "    %-14s %-14s %5d\n", cvu__component_name(h->component),
                      host_name(h->host).c_str(), h->pid);
        text += line;
    }
    // Passed as an argument rather than as the format, because a percent sign in a device or host
    // name would otherwise be read as a conversion.
    cvt__error(0, "%s", text.c_str());
}

// True when this process holds the device; *cookie its cookie.
bool held_here(const qob_object *o, uint32_t *cookie)
{
    // The error is dropped: a lookup that fails counts as not held.
    int err = 0;
    *cookie = 0;
    return qsd__find_cookie(QSD_RES_DEVICE, &o->uuid, cookie, &err) != 0;
}

} // namespace

extern "C" {

// Checks service first, then a reservation this process already has, and only then asks for a new
// one. The outputs are cleared at the start, so a refusal leaves *already and *cookie at 0.
int cvt__reserve_device(int flags, const char *name, const qob_object *device, int *already,
                        uint32_t *cookie, int *err)
{
    *err = 0;
    if (already != nullptr) *already = 0;
    if (cookie != nullptr) *cookie = 0;
    const bool report = (flags & CVT_RES_REPORT) != 0;
    DeviceRef ref;
    if (!resolve(flags, name, device, &ref, err)) return 0;
    const char *kind = cvt__device_kind_word(ref.object);
    const char *dname = name_of(ref.object, name);
    bool warn = false;
    if (!ref.dev()->in_service) {
        if (flags & CVT_RES_IN_SERVICE) {
            *err = QNP_ERR_DEVICE_OUT_OF_SERVICE;
            if (report) cvt__error(0, "Error: %s %s is not in service.\n", kind, dname);
            return 0;
        }
        // The warning is only noted here and printed once the device is held, so a refused
        // reservation does not come with a service warning as well.
        warn = (flags & CVT_RES_WARN_SERVICE) != 0;
    }
    uint32_t mine = 0;
    // A device already held is not reserved again. *already tells the caller that the reservation
    // predates this call, so that a temporary user such as the probe leaves it in place.
    if (held_here(ref.object, &mine)) {
        if (flags & CVT_RES_REFUSE_HELD) {
            *err = QSD_ERR_ALREADY_RESERVED;
            if (report) cvt__error(0, "Error: you already have %s %s reserved.\n", kind, dname);
            return 0;
        }
        if (warn && report) cvt__error(0, "Warning: %s %s is not in service.\n", kind, dname);
        if (already != nullptr) *already = 1;
        if (cookie != nullptr) *cookie = mine;
        return 1;
    }
    uint32_t c = 0;
    qsd_res *holders = nullptr;
    if (!qsd__reserve(QSD_RES_DEVICE, &ref.object->uuid, &c, &holders, err)) {
        if (report) {
            // The holder list is used only for this error; other failures are reported by their
            // code.
            if (*err == QSD_ERR_IN_USE)
                report_holders(kind, dname, holders);
            else
                cvt__error(*err, "Error: can't reserve %s %s\n", kind, dname);
        }
        qsd__free_res(&holders);
        return 0;
    }
    qsd__free_res(&holders);
    if (warn && report) cvt__error(0, "Warning: %s %s is not in service.\n", kind, dname);
    if (cookie != nullptr) *cookie = c;
    return 1;
}

// Releases whatever reservation this process has on the device, no matter which call made it. A
// caller that borrowed one must go by the *already it got from cvt__reserve_device.
int cvt__unreserve_device(int flags, const char *name, const qob_object *device, int *err)
{
    *err = 0;
    const bool report = (flags & CVT_RES_REPORT) != 0;
    DeviceRef ref;
    if (!resolve(flags, name, device, &ref, err)) return 0;
    const char *kind = cvt__device_kind_word(ref.object);
    const char *dname = name_of(ref.object, name);
    uint32_t cookie = 0;
    // Asks for the cookie only to learn whether the device is held, since the release goes by
    // uuid. Unlike held_here, it keeps the error, so "not reserved" can be told from a failed
    // check.
    if (!qsd__find_cookie(QSD_RES_DEVICE, &ref.object->uuid, &cookie, err)) {
        if (report) {
            if (*err == QSD_ERR_NOT_RESERVED)
                cvt__error(0, "Error: you do not have %s %s reserved.\n", kind, dname);
            else
                cvt__error(*err, "Error: can't check reservation for %s %s\n", kind, dname);
        }
        return 0;
    }
    if (!qsd__release(QSD_RES_DEVICE, &ref.object->uuid, err)) {
        if (report) cvt__error(*err, "Error: can't unreserve %s %s\n", kind, dname);
        return 0;
    }
    return 1;
}

// Chooses one tape drive of the library and leaves it reserved. The drive buffer must hold
// QOB_TEXT_NAME_SIZE bytes; it gets the chosen name, or stays empty on failure.
int cvt__reserve_library_drive(int flags, const char *library, char *drive, int *already,
                               int *err)
{
    *err = 0;
    drive[0] = '\0';
    if (already != nullptr) *already = 0;
    const bool report = (flags & CVT_RES_REPORT) != 0;
    DeviceRef lib;
    if (!resolve(flags, library, nullptr, &lib, err)) return 0;
    if ((lib.dev()->flags & QDE_KIND_MASK) != QDE_KIND_LIBRARY) {
        *err = QDE_ERR_NOT_A_LIBRARY;
        if (report) cvt__error(0, "Error: device %s is not a library.\n", library);
        return 0;
    }
    bool warn_library = false;
    if (!lib.dev()->in_service) {
        if (flags & CVT_RES_IN_SERVICE) {
            *err = QNP_ERR_DEVICE_OUT_OF_SERVICE;
            if (report) cvt__error(0, "Error: library %s is not in service.\n", library);
            return 0;
        }
        warn_library = true;
    }
    char uuid[UU_STRING_SIZE];
    uu__to_string(&lib.object->uuid, uuid);
    std::string selection = std::string("type tape in.mc ") + uuid;
    // Narrows the list when drives must be in service; the passes below still test each drive's
    // own in_service.
    if (flags & CVT_RES_IN_SERVICE) selection += " attr online";
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &list, err)) {
        if (report) cvt__error(*err, "Error: can't enumerate drives within library %s\n", library);
        return 0;
    }
    // The drives in list order; the choice takes three passes over them.
    std::vector<qob_object *> drives;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        qob_object *d = nullptr;
        int e = 0;
        // A drive that can't be fetched is left out with a warning, and the others remain
        // candidates.
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &list->entries[i].uuid, &d, &e)) {
            if (report)
                cvt__error(e, "Warning: can't resolve drive %s\n",
                           list->entries[i].name != nullptr ? list->entries[i].name : "");
            continue;
        }
        drives.push_back(d);
    }
    qob__free_object_list(list);
    const qob_object *chosen = nullptr;
    int was_held = 0;
    // Takes the first drive in the list that this process already holds. No new reservation is
    // made, and *already is set to 1.
    if (flags & CVT_RES_PREFER_HELD) {
        for (const qob_object *d : drives) {
            uint32_t c = 0;
            if (held_here(d, &c)) {
                chosen = d;
                was_held = 1;
                break;
            }
        }
    }
    // The first pass tries drives in service, the second the rest. With A out of service, B in use
    // elsewhere and C free, the first pass skips A, is refused B and takes C; A would be tried
    // only if C were refused too.
    for (int pass = 0; chosen == nullptr && pass < 2; ++pass) {
        if (pass == 1 && (flags & CVT_RES_IN_SERVICE)) break;
        for (const qob_object *d : drives) {
            const bool in = reinterpret_cast<const qde_device *>(d)->in_service != 0;
            if (in != (pass == 0)) continue;
            int e = 0;
            // A drive this process already holds is refused, so the result here is a newly made
            // reservation. Without CVT_RES_REPORT the single refusals stay silent, and one message
            // covers them if no drive is left.
            if (cvt__reserve_device(CVT_RES_REFUSE_HELD, nullptr, d, nullptr, nullptr, &e)) {
                chosen = d;
                break;
            }
        }
    }
    bool ok = chosen != nullptr;
    if (!ok) {
        *err = QDE_ERR_NO_DRIVE;
        if (report) cvt__error(0, "Error: no drive is available in library %s.\n", library);
    } else {
        std::snprintf(drive, QOB_TEXT_NAME_SIZE, "%s", name_of(chosen, ""));
        if (already != nullptr) *already = was_held;
        // These warnings need both flags and wait until a drive is held, so a failed search prints
        // only its error.
        if (report && (flags & CVT_RES_WARN_SERVICE)) {
            if (warn_library) cvt__error(0, "Warning: library %s is not in service.\n", library);
            if (!reinterpret_cast<const qde_device *>(chosen)->in_service)
                cvt__error(0, "Warning: drive %s is not in service.\n", drive);
        }
    }
    // chosen points into this list, so its name is copied out above first. Freeing the objects
    // does not release the reservation.
    for (qob_object *d : drives)
        qob__free(d);
    return ok ? 1 : 0;
}

} // extern "C"
