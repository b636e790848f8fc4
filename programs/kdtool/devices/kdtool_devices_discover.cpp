// discoverdev: an NDMP media server asked for its tape drives and media
// changers; the device objects made or changed are reported, and new
// stand-alone drives and libraries get their locations.
#include <cstdio>
#include <string>

#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Options are parsed first, then the hosts they name are taken in turn: one that is out of
// service, lacks the media server role or isn't reached by NDMP is refused with a message. For the
// others the discovery call returns a list of marked device objects, which is walked once: a
// device is printed unless output is quiet, and a new one may then be given a location in the
// object store. The list is freed before the next host. Any failure turns the exit status to 1 but
// leaves the remaining hosts to be tried.
constexpr unsigned kValue = GO_TAKES_VALUE;

constexpr go__option kDiscoverdevOptions[] = {
    {'h', "host", 0, kValue | CVT_DEVOPT_HOST},
    {'m', "missing", 0, CVT_DEVOPT_MISSING},
    {'q', "quiet", 0, CVT_DEVOPT_QUIET},
    {'U', "noupdate", 0, CVT_DEVOPT_NOUPDATE},
    {'v', "verbose", 0, CVT_DEVOPT_VERBOSE},
    {0, nullptr, 0, 0},
};

// The cast relies on a device object beginning with its common object header, so it may be used
// only on objects of the device type.
qde_device *dev(qob_object *o) { return reinterpret_cast<qde_device *>(o); }
const char *name_of(const qob_object *o) { return o->name != nullptr ? o->name : ""; }

// A new stand-alone drive or library given its location; false after the
// message.
bool locate(qob_object *found)
{
    const qde_device *d = dev(found);
    const uint32_t kind = d->flags & QDE_KIND_MASK;
    // A library owns a location, and so does a tape drive whose library uuid is nil. A drive
    // inside a library is skipped, and being skipped counts as success.
    const bool owner = kind == QDE_KIND_LIBRARY ||
                       (kind == QDE_KIND_TAPE && uu__compare(&d->library, &uu__nil) == 0);
    if (!(d->flags & QTL_DEVLIST_DEV_NEW) || !owner) return true;
    // The stored object, not the discovery's marked copy, is updated.
    qob_object *stored = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &found->uuid, &stored, &err)) {
        cvt__error(err, "Error: couldn't update the location uuid in device\n");
        return false;
    }
    bool ok = true;
    // A location already in the stored object is kept, so discovering the same device again
    // doesn't replace it.
    if (uu__compare(&dev(stored)->location, &uu__nil) == 0) {
        uu_uuid location{};
        if (!cvt__make_device_location(name_of(stored), stored, &location)) {
            ok = false;
        } else {
            // This changes only the fetched copy; the update operation below is what makes the
            // location lasting.
            dev(stored)->location = location;
            if (!cvt__exec_object(stored, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
                cvt__error(err, "Error: couldn't update the location uuid in device\n");
                ok = false;
            }
        }
    }
    qob__free(stored);
    return ok;
}

void report(qob_object *found)
{
    const qde_device *d = dev(found);
    // The new mark is tested before the missing one; a device with neither gets an empty word, so
    // the line then reads just "(drive)" or "(library)".
    const char *state = (d->flags & QTL_DEVLIST_DEV_NEW)       ? "new "
                        : (d->flags & QTL_DEVLIST_DEV_MISSING) ? "missing "
                                                               : "";
    const char *kind = (d->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY ? "library" : "drive";
    cvt__print("\n   %s  (%s%s)\n", name_of(found), state, kind);
    cvt__print("      WWN: %s\n", d->wwn[0] != '\0' ? d->wwn : "[none]");
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
        char host[256] = "[??]";
        int err = 0;
        if (!qob__host_u2n(&a->host, host, &err)) std::snprintf(host, sizeof host, "[??]");
        const char *mark = (a->flags & QTL_DEVLIST_ATTACH_NEW)       ? "new "
                           : (a->flags & QTL_DEVLIST_ATTACH_MISSING) ? "missing "
                                                                     : "";
        cvt__print("      %sattach-point on %s, rawname %s\n", mark, host, a->raw_name);
    }
}

} // namespace

extern "C" {

int cvt__discoverdev(int argc, char **argv)
{
    cvt_device_options o{};
    if (!cvt__parse_device_options(argc, argv, kDiscoverdevOptions, &o)) return 1;
    if (o.hosts == nullptr) {
        cvt__error(0, "Error: at least one --host <hostname> specification is required.\n");
        cvt__free_device_options(&o);
        return 1;
    }
    // With no options the flags are COMMIT and CHANGES_ONLY. Asking for missing devices drops
    // CHANGES_ONLY and --noupdate drops COMMIT, so both together, without --verbose, leave 0.
    int flags = 0;
    if (!o.noupdate) flags |= QTL_DEVLIST_COMMIT;
    if (!o.missing) flags |= QTL_DEVLIST_CHANGES_ONLY;
    if (o.verbose) flags |= QTL_DEVLIST_VERBOSE;
    int status = 0;
    for (qob_object *h = o.hosts; h != nullptr; h = h->next) {
        const auto *host = reinterpret_cast<const qho_host *>(h);
        if (!host->in_service) {
            cvt__error(0, "Error: host %s is not in service.\n", name_of(h));
            status = 1;
            continue;
        }
        if (!(host->roles & QHO_ROLE_MEDIASERVER)) {
            cvt__error(0, "Error: host %s is not a media server.\n", name_of(h));
            status = 1;
            continue;
        }
        if (host->access_mode != QHO_ACCESS_NDMP) {
            cvt__error(0, "Error: automated device discovery is available only for NDMP "
                          "hosts.\n");
            status = 1;
            continue;
        }
        if (!o.quiet) cvt__print("Info: beginning device discovery for %s.\n", name_of(h));
        qob_object *found = nullptr;
        int err = 0;
        if (!qtl__dev_list(&h->uuid, flags, &found, &err)) {
            cvt__error(err, "Error: can't discover devices on %s\n", name_of(h));
            status = 1;
            // The list is freed after a failure too, so anything put into it before the error is
            // released before the next host.
            qob__free_list(&found);
            continue;
        }
        if (!o.quiet && found == nullptr)
            cvt__print("Info: no device configuration changes found for %s.\n", name_of(h));
        for (qob_object *d = found; d != nullptr; d = d->next) {
            if (!o.quiet) report(d);
            // Quiet or not, a new stand-alone device owns a location.
            if (!o.noupdate && !locate(d)) status = 1;
        }
        qob__free_list(&found);
    }
    cvt__free_device_options(&o);
    return status;
}

} // extern "C"
