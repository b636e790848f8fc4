// resdev, unresdev, mountdev and unmountdev: reservations held across
// commands, and the volume of a drive mounted or unmounted through the
// device manager under a reservation.
#include <cstdio>

#include "core/devices/ndmp_interface_manager.h"
#include "core/media/device_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Carries out four commands that reserve, release, mount and unmount devices. Each parses its
// arguments into an Options object, checks them, then works through the names, going on after a
// failure and returning 1 if one failed. Reserving leaves the reservation in place when the
// command returns, while mounting and unmounting share mount_command and mount_one, which take a
// reservation for one drive and give it back unless it was held before. In a dry run the reserve
// and release commands stop after the argument checks, whereas mounting still checks and reserves
// the drive but leaves the volume alone.
constexpr go__option kResdevOptions[] = {
    {'a', "all", 0, CVT_DEVOPT_ALL},
    {'i', "in", 0, CVT_DEVOPT_IN},
    {'W', "nowarn", 3, CVT_DEVOPT_NOWARN},
    {0, nullptr, 0, 0},
};
constexpr go__option kUnresdevOptions[] = {
    {'a', "all", 0, CVT_DEVOPT_ALL},
    {0, nullptr, 0, 0},
};
// The short option -u means unmount first here, but unload in the table below.
constexpr go__option kMountdevOptions[] = {
    {'o', "overwrite", 0, CVT_DEVOPT_OVERWRITE}, {'r', "read", 0, CVT_DEVOPT_READ},
    {'w', "write", 0, CVT_DEVOPT_WRITE},         {'R', "norewind", 0, CVT_DEVOPT_NOREWIND},
    {'u', "unmount", 0, CVT_DEVOPT_UNMOUNT},     {0, nullptr, 0, 0},
};
constexpr go__option kUnmountdevOptions[] = {
    {'R', "norewind", 0, CVT_DEVOPT_NOREWIND},
    {'u', "unload", 0, CVT_DEVOPT_UNLOAD},
    {0, nullptr, 0, 0},
};

// The parsed options, released when the command ends.
struct Options {
    // Must stay declared before ok. Members are initialised in declaration order, and the parse
    // that sets ok writes into o; the other way round, o's own initialiser would wipe the parsed
    // options.
    cvt_device_options o{};
    bool ok = false;
    Options(int argc, char **argv, const go__option *table)
        : ok(cvt__parse_device_options(argc, argv, table, &o) != 0)
    {
    }
    ~Options()
    {
        // Only a successful parse leaves options to free.
        if (ok) cvt__free_device_options(&o);
    }
    // A missing list counts as no names, so name() may be called only with an index below names().
    int names() const { return o.names != nullptr ? o.names->count : 0; }
    const char *name(int i) const { return o.names->entries[i]; }
};

bool dryrun() { return kd::cvt::session().flags.dryrun > 0; }

// One drive mounted (mount true) or unmounted; false after the message.
bool mount_one(const Options &opt, const char *name, bool mount)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &o, &err)) {
        cvt__error(err, "Error: can't resolve device %s\n", name);
        return false;
    }
    auto *d = reinterpret_cast<qde_device *>(o);
    bool ok = false;
    // Set by the reservation call when the drive was reserved beforehand; it decides at the end
    // whether to release.
    int already = 0;
    uint32_t cookie = 0;
    if ((d->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY) {
        cvt__error(0, "Error: device %s is a library; this operation does not apply.\n", name);
    } else if (!d->in_service) {
        cvt__error(0, "Error: %s %s is not in service.\n", cvt__device_kind_word(o), name);
    } else if (cvt__reserve_device(CVT_RES_REPORT, name, o, &already, &cookie, &err)) {
        // True from the moment the reservation succeeds, and withdrawn only if the mount or
        // unmount fails. The refusals above leave it false.
        ok = true;
        if (!dryrun()) {
            // Points at the fetched device rather than copying it, so o must not be freed before
            // the call returns.
            qnp_device_ref ref{nullptr, d, nullptr};
            int handle = -1, written = 0;
            if (mount) {
                // Rewinding is the default. With neither option the flags are QDV_MOUNT_REWIND;
                // with --norewind and --unmount they are QDV_MOUNT_UNMOUNT_FIRST alone.
                int flags = opt.o.norewind ? 0 : QDV_MOUNT_REWIND;
                if (opt.o.unmount) flags |= QDV_MOUNT_UNMOUNT_FIRST;
                qdv_mount_info info{};
                int unmounted = 0;
                if (!qdv__mount(&ref, opt.o.mount_mode, flags, &handle, &info, &unmounted,
                                &written, &err)) {
                    cvt__error(err, "Error: can't mount volume in %s\n", name);
                    ok = false;
                }
            } else {
                // Unload wins over norewind: given both, the flags are QDV_UNMOUNT_UNLOAD.
                const int flags = opt.o.unload     ? QDV_UNMOUNT_UNLOAD
                                  : opt.o.norewind ? 0
                                                   : QDV_UNMOUNT_REWIND;
                // The library manager moves the tape under this
                // process's reservation of the drive.
                if (!qdv__unmount(&ref, flags, &handle, &cookie, &written, &err)) {
                    cvt__error(err, "Error: can't unmount volume in %s\n", name);
                    ok = false;
                }
            }
        }
        // What this command took it gives back; a reservation held by
        // resdev stays.
        int e = 0;
        // Reached after a failed mount and in a dry run too, so the drive isn't left reserved. The
        // result of the release does not change the outcome of the command.
        if (!already) cvt__unreserve_device(CVT_RES_REPORT, name, o, &e);
    }
    qob__free(o);
    return ok;
}

int mount_command(int argc, char **argv, bool mount)
{
    Options opt(argc, argv, mount ? kMountdevOptions : kUnmountdevOptions);
    if (!opt.ok) return 1;
    // A mode of 0 means none was chosen; mounting has no default, and unmounting needs none.
    if (mount && opt.o.mount_mode == 0) {
        cvt__error(0, "Error: mount mode required (--read/-r | --write/-w | --overwrite/-o).\n");
        return 1;
    }
    if (opt.names() == 0) {
        cvt__error(0, "Error: at least one device name is required.\n");
        return 1;
    }
    bool ok = true;
    for (int i = 0; i < opt.names(); ++i)
        if (!mount_one(opt, opt.name(i), mount)) ok = false;
    return ok ? 0 : 1;
}

} // namespace

extern "C" {

int cvt__resdev(int argc, char **argv)
{
    Options opt(argc, argv, kResdevOptions);
    if (!opt.ok) return 1;
    if (opt.names() == 0) {
        cvt__error(0, "Error: at least one device name is required.\n");
        return 1;
    }
    // Placed after the name check, so a dry run still reports a missing name.
    if (dryrun()) return 0;
    // Refuses a device that is already held, whereas mount_one accepts such a reservation and
    // works under it.
    const int flags = CVT_RES_REPORT | CVT_RES_REFUSE_HELD | (opt.o.nowarn ? 0 : CVT_RES_WARN_SERVICE);
    bool ok = true;
    for (int i = 0; i < opt.names(); ++i) {
        int err = 0;
        // With --in the name given is a library's, and the drive reserved in it comes back in the
        // buffer. It is printed because the user has no other word here of which drive was taken.
        if (opt.o.in) {
            char drive[QOB_TEXT_NAME_SIZE];
            if (cvt__reserve_library_drive(flags, opt.name(i), drive, nullptr, &err))
                cvt__print("Drive %s reserved.\n", drive);
            else
                ok = false;
        } else if (!cvt__reserve_device(flags, opt.name(i), nullptr, nullptr, nullptr, &err)) {
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

// Names and --all exclude each other, and one of them is required. Both rules are checked ahead of
// the dry run exit, so a dry run reports misuse as well.
int cvt__unresdev(int argc, char **argv)
{
    Options opt(argc, argv, kUnresdevOptions);
    if (!opt.ok) return 1;
    if (opt.o.all) {
        if (opt.names() > 0) {
            cvt__error(0, "Error: no names are permitted with \"--all\".\n");
            return 1;
        }
        if (dryrun()) return 0;
        int err = 0;
        // One request releases everything, so a failure here is reported without naming a device.
        if (!qsd__release_all(&err)) {
            cvt__error(err, "Error: can't release devices\n");
            return 1;
        }
        return 0;
    }
    if (opt.names() == 0) {
        cvt__error(0, "Error: at least one device name or \"--all\" is required.\n");
        return 1;
    }
    if (dryrun()) return 0;
    bool ok = true;
    for (int i = 0; i < opt.names(); ++i) {
        int err = 0;
        if (!cvt__unreserve_device(CVT_RES_REPORT, opt.name(i), nullptr, &err)) ok = false;
    }
    return ok ? 0 : 1;
}

int cvt__mountdev(int argc, char **argv) { return mount_command(argc, argv, true); }
int cvt__unmountdev(int argc, char **argv) { return mount_command(argc, argv, false); }

} // extern "C"
