// pingdev: each device opened through its attach points under a
// reservation, its stored description refreshed from the hardware.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/media/library_client.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Marks the one option below that takes a value, --host.
constexpr unsigned kValue = GO_TAKES_VALUE;

// Letters belong to a command's own table: here a means --all, while in cvt__mkdev_options it
// means --attach. The row of zeros ends the table.
constexpr go__option kPingdevOptions[] = {
    {'a', "all", 0, CVT_DEVOPT_ALL},
    {'h', "host", 0, kValue | CVT_DEVOPT_HOST},
    {'H', "nohierarchy", 0, CVT_DEVOPT_NOHIERARCHY},
    {'q', "quiet", 0, CVT_DEVOPT_QUIET},
    {'v', "verbose", 0, CVT_DEVOPT_VERBOSE},
    {0, nullptr, 0, 0},
};

// Views a stored object as a device. This holds only for objects of the device type, whose record
// begins with the common object header.
qde_device *dev(qob_object *o) { return reinterpret_cast<qde_device *>(o); }
// Gives an empty string for an unnamed object, so the result can go straight to a %s format.
const char *name_of(const qob_object *o) { return o->name != nullptr ? o->name : ""; }

// One attach point tried: the device opened there and its description
// stored; false after the message.
bool ping_at(const cvt_device_options &o, qob_object *d, qde_attachment *a, int attachments,
             const qob_object *library)
{
    const char *kind = cvt__device_kind_word(d);
    const char *name = name_of(d);
    qob_object *h = nullptr;
    int err = 0;
    // An attach point holds just the uuid of its host, so the host is fetched for its name and
    // service state. If that fails, the uuid is the one thing left to print.
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &a->host, &h, &err)) {
        char uuid[UU_STRING_SIZE];
        uu__to_string(&a->host, uuid);
        cvt__error(err, "Error: can't resolve host %s\n", uuid);
        return false;
    }
    auto *host = reinterpret_cast<qho_host *>(h);
    bool ok = false;
    std::string via;
    // The host is named when the device has more than one attach point in all, even if just one is
    // being tried, so that the messages say which path they speak of.
    if (attachments > 1) via = std::string(" via host ") + name_of(h);
    if (!host->in_service) {
        cvt__error(0, "Error: attach point %s is not in service for %s %s.\n", name_of(h), kind,
                   name);
    } else {
        if (o.verbose) cvt__print("Info: pinging %s %s%s.\n", kind, name, via.c_str());
        // The reference borrows the host, the device and the attach point. The host must therefore
        // stay allocated until the handle is closed, which is why it is released at the very end.
        qnp_device_ref ref{host, dev(d), a};
        const int handle = qnp__open(&ref, 0, &err);
        if (handle < 0) {
            cvt__error(err, "Error: can't open %s %s%s\n", kind, name, via.c_str());
        } else {
            // A successful open is what counts as accessible. Trouble with the description below
            // gives a warning and leaves the result, and so the exit status, unchanged.
            ok = true;
            unsigned char *record = nullptr;
            if (!wst__make_device_info(handle, &record, &err)) {
                cvt__error(err, "Warning: can't make description for %s %s\n", kind, name);
            } else {
                cvcf_device_info info{};
                // The record arrives as raw bytes of a fixed size, so the structure must match it
                // exactly; a change to either one stops the build here instead of corrupting the
                // copy.
                static_assert(sizeof info == WST_DEVICE_INFO_SIZE);
                std::memcpy(&info, record, WST_DEVICE_INFO_SIZE);
                mm__free("CVwst/device info", record);
                if (!cvcf__write_device_info(&cvd__admin_cdesc, &d->uuid, &info, &err))
                    cvt__error(err, "Warning: can't write description for %s %s\n", kind, name);
            }
            // A separate error variable takes the outcome of the close, which is not reported.
            int e = 0;
            wst__close(handle, &e);
            if (!o.quiet) {
                const uint32_t k = dev(d)->flags & QDE_KIND_MASK;
                const bool zantu = (dev(d)->flags & QDE_FLAG_ZAN) != 0;
                // A drive listed beneath its library is indented; one without a library in the
                // listing starts at the margin. A ZANTU drive says "via SCSI" to set this line
                // apart from the one ping_zantu prints for the same drive.
                if (k == QDE_KIND_LIBRARY)
                    cvt__print("Info: library    %-16s%s accessible.\n", name, via.c_str());
                else if (library == nullptr)
                    cvt__print("Info: drive      %-16s%s accessible.\n", name, via.c_str());
                else if (zantu)
                    cvt__print("Info:   drive %-16s via SCSI accessible.\n", name);
                else
                    cvt__print("Info:   drive %2d %-16s%s accessible.\n",
                               static_cast<int>(dev(d)->dte), name, via.c_str());
            }
        }
    }
    qob__free(h);
    return ok;
}

// A ZANTU device asked through the library manager; false after the
// message.
bool ping_zantu(const cvt_device_options &o, qob_object *d, const qob_object *library)
{
    const char *kind = cvt__device_kind_word(d);
    const bool is_library = (dev(d)->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
    qob_object *fetched = nullptr;
    // The request goes through a library: the device itself if it is one, otherwise the library
    // the caller passed for a drive.
    const qob_object *lib = is_library ? d : library;
    int err = 0;
    // A drive named on its own comes without a library object, so the library is fetched by the
    // uuid stored in the drive.
    if (lib == nullptr) {
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &dev(d)->library, &fetched, &err)) {
            cvt__error(err, "Error: can't open library %s\n", name_of(d));
            return false;
        }
        lib = fetched;
    }
    const uint32_t none = 0;
    const int h = qlm__open(reinterpret_cast<const qde_device *>(lib), nullptr, &none, &err);
    bool ok = false;
    if (h < 0) {
        cvt__error(err, "Warning: can't connect to kdzanlibd for %s %s\n", kind, name_of(d));
    } else {
        // For a drive the packed position is sent; for a library 0 is sent, there being no drive
        // position to give.
        const uint32_t dte = is_library ? 0 : dev(d)->dte;
        if (!qlm__ping_device(h, dte, &err)) {
            cvt__error(err, "Warning: can't communicate with %s %s\n", kind, name_of(d));
        } else {
            ok = true;
            if (!o.quiet) {
                // The position is unpacked five bits at a time from the low end: lsm, then panel,
                // then drive. For example 3139 is 3 * 1024 + 2 * 32 + 3, printed as lsm=3,
                // panel=2, drive=3.
                if (is_library)
                    cvt__print("Info: library    %-16s%s accessible.\n", name_of(d), "");
                else
                    cvt__print("Info: %sdrive %-16s (lsm=%d, panel=%d, drive=%d) via ZANTU "
                               "accessible.\n",
                               library != nullptr ? "  " : "", name_of(d),
                               static_cast<int>(dte & 0x1f), static_cast<int>((dte >> 5) & 0x1f),
                               static_cast<int>((dte >> 10) & 0x1f));
            }
        }
        qlm__close(h, &err);
    }
    // Just the library fetched here is released. One passed in belongs to the caller's list, and
    // fetched stays null in that case.
    qob__free(fetched);
    return ok;
}

} // namespace

extern "C" {

// Resolves the names into a device list, picks the attach points to try for each device, reserves
// the device, pings it and lets it go. An error on one device sets the status to 1 and the loop
// moves on, so the exit status covers the whole run.
int cvt__pingdev(int argc, char **argv)
{
    cvt_device_options o{};
    // A failed parse has already released the record, so this return does no cleanup, unlike those
    // below.
    if (!cvt__parse_device_options(argc, argv, kPingdevOptions, &o)) return 1;
    const int names = o.names != nullptr ? o.names->count : 0;
    if (names == 0 && !o.all) {
        cvt__error(0, "Error: at least one device name or --all/-a is required.\n");
        cvt__free_device_options(&o);
        return 1;
    }
    if (names > 0 && o.all) {
        cvt__error(0, "Error: specify either one or more device names, or --all/-a, but not "
                      "both.\n");
        cvt__free_device_options(&o);
        return 1;
    }
    int status = 0, err = 0;
    qob_object *list = nullptr;
    const int flags = CVT_RESOLVE_REPORT | (o.nohierarchy ? CVT_RESOLVE_NO_HIERARCHY : 0);
    // Failure here does not end the command: the status is set, and devices that did make it into
    // the list are still pinged.
    if (!cvt__resolve_devices(flags, o.all ? nullptr : o.names, &list, nullptr, &err)) status = 1;
    // Names that named an attach point: their device and its position.
    struct Named {
        // Compared with the uuids in the resolved list to find the device again.
        uu_uuid device;
        // Counted from 0 along the device's attach points, so 2 is the third; -1 means the point
        // was not found. A position is kept because the reference it comes from is released, and
        // the device in the list has attachment nodes of its own.
        int position;
    };
    std::vector<Named> named;
    for (int i = 0; !o.all && i < names; ++i) {
        qob_object *d = nullptr;
        int e = 0;
        // A name that is simply a device name gets no entry, which leaves all its attach points,
        // or those on the given hosts, to be tried.
        if (qob__fetch_by_name(QOB_TYPE_DEVICE, o.names->entries[i], &d, &e)) {
            qob__free(d);
            continue;
        }
        qnp_device_ref ref{};
        char resolved[QDE_RESOLVED_NAME_SIZE + 128];
        if (qnp__resolve_device(QNP_RESOLVE_PREFER_THIS_HOST, o.names->entries[i], &ref, resolved,
                                &e) &&
            ref.device != nullptr) {
            int at = 0, position = -1;
            for (qde_attachment *a = ref.device->attachments; a != nullptr; a = a->next, ++at)
                if (a == ref.attachment) position = at;
            named.push_back(Named{ref.device->header.uuid, position});
        }
        // Released whether or not the name was resolved; uuid and position have been copied out by
        // then.
        qnp__free_device_ref(&ref);
    }
    const qob_object *library = nullptr;
    // The interrupt flag is tested between devices, so a device in progress is finished and its
    // reservation given back before the loop ends.
    for (qob_object *d = list; d != nullptr && !kd::cvt::interrupted; d = d->next) {
        const uint32_t k = dev(d)->flags & QDE_KIND_MASK;
        if (k == QDE_KIND_CAP) continue;
        // Remembers the latest library so the drives after it can be shown beneath it. A drive of
        // a different library clears it, and it stays null until the next library comes along.
        if (k == QDE_KIND_LIBRARY)
            library = d;
        else if (library != nullptr && uu__compare(&dev(d)->library, &library->uuid) != 0)
            library = nullptr;
        const char *kind = cvt__device_kind_word(d);
        // The attach points to try: those on the given hosts, or all.
        std::vector<qde_attachment *> tried;
        int attachments = 0;
        for (qde_attachment *a = dev(d)->attachments; a != nullptr; a = a->next)
            ++attachments;
        const Named *by_point = nullptr;
        // The search runs to the end, so if two names point at the same device, the later one
        // decides which attach point is tried.
        for (const Named &n : named)
            if (uu__compare(&n.device, &d->uuid) == 0) by_point = &n;
        // A named attach point takes precedence: with it, the --host list is not consulted for
        // this device.
        if (by_point != nullptr) {
            int at = 0;
            for (qde_attachment *a = dev(d)->attachments; a != nullptr; a = a->next, ++at)
                if (at == by_point->position) tried.push_back(a);
            if (tried.empty()) {
                cvt__error(0, "Internal error: ai %d not found for %s.\n", by_point->position,
                           name_of(d));
                status = 1;
            }
        } else if (o.hosts != nullptr) {
            for (const qob_object *h = o.hosts; h != nullptr; h = h->next) {
                bool found = false;
                for (qde_attachment *a = dev(d)->attachments; a != nullptr; a = a->next)
                    if (uu__compare(&a->host, &h->uuid) == 0) {
                        tried.push_back(a);
                        found = true;
                    }
                // With --all, a device lacking a path to a given host is passed over quietly. When
                // devices were named, the same lack is an error.
                if (!found && !o.all) {
                    cvt__error(0, "Error: %s %s has no attachment to host %s.\n", kind,
                               name_of(d), name_of(h));
                    status = 1;
                }
            }
        } else {
            for (qde_attachment *a = dev(d)->attachments; a != nullptr; a = a->next)
                tried.push_back(a);
            if (tried.empty()) {
                cvt__error(0, "Error: %s %s has no attach points.\n", kind, name_of(d));
                status = 1;
            }
        }
        // With no attach point to try the device is skipped before it is reserved; whatever needed
        // a message has been reported above.
        if (tried.empty()) continue;
        if (!dev(d)->in_service) {
            cvt__error(0, "Error: %s %s is not in service.\n", kind, name_of(d));
            status = 1;
            continue;
        }
        const bool zantu = (dev(d)->flags & QDE_FLAG_ZAN) != 0;
        // A ZANTU library is asked through the library manager alone, with no reservation and no
        // open. A ZANTU drive goes both ways, so either failure sets the status.
        const bool zantu_library = zantu && k == QDE_KIND_LIBRARY;
        int already = 0;
        if (!zantu_library &&
            !cvt__reserve_device(CVT_RES_REPORT, nullptr, d, &already, nullptr, &err)) {
            status = 1;
            continue;
        }
        if (zantu && !ping_zantu(o, d, library)) status = 1;
        if (!zantu_library)
            for (qde_attachment *a : tried)
                if (!ping_at(o, d, a, attachments, library)) status = 1;
        // A reservation that existed before this command, as told by already, is left in place;
        // just one made here is given back.
        if (!zantu_library && !already) cvt__unreserve_device(0, nullptr, d, &err);
    }
    qob__free_list(&list);
    cvt__free_device_options(&o);
    return status;
}

} // extern "C"
