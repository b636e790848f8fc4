// The ZANTU side of chdev: connection attributes of a ZANTU library stay as
// they are while its library daemon runs on the media server.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/processes/option_parsing.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Decides whether attributes tied to a ZANTU library may be changed, by asking the library's media
// server whether its daemon is running. cvt__check_zantu_change picks out the given options that
// matter for the device's kind, fetches the library concerned and puts the question through
// cvt__zantu_daemon_running. Both functions return 1 or 0 and leave an error code in *err; a
// refusal because the daemon runs is printed here, one message for each option.
constexpr int kZanComponent = 88;
constexpr int kZanNotReachable = 0x20009928;

const qde_device *cdev(const qob_object *o) { return reinterpret_cast<const qde_device *>(o); }

} // namespace

extern "C" {

// The return value tells whether the question could be answered, and *running holds the answer.
// Read *running only after a return of 1, because it is also 0 when the host could not be asked.
int cvt__zantu_daemon_running(const qob_object *library, int *running, int *err)
{
    *running = 0;
    *err = 0;
    const qde_device *l = cdev(library);
    char line[1024] = "";
    // Built from the library's stored settings, so the inquiry below asks about the daemon as it
    // is configured now, before any change.
    qtl__build_kdzanlibd_commandline(line, sizeof line, l->zantu_host, l->zantu_port, l->zan_id,
                                     l->zantu_userid, library->name);
    if (l->attachments == nullptr) {
        *err = kZanNotReachable;
        return 0;
    }
    qob_object *h = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &l->attachments->host, &h, err)) {
        char text[256];
        cvt__error(0, "Error: can't fetch host object for %s - %s\n", library->name,
                   er__text(*err, text, sizeof text));
        return 0;
    }
    auto *host = reinterpret_cast<qho_host *>(h);
    bool ok = false;
    // Only a host that is in service and in the KD access mode is contacted; any other is reported
    // as not reachable.
    if (host->in_service && host->access_mode == QHO_ACCESS_KD) {
        int port = 0;
        cvd_cdesc desc{};
        qho__mk_host_cdesc(&desc, host);
        if (cvd__inq_remote_port(&desc, kZanComponent, line, 0, &port, err)) {
            *running = port >= 1;
            ok = true;
        }
    } else {
        *err = kZanNotReachable;
    }
    qob__free(h);
    return ok ? 1 : 0;
}

int cvt__check_zantu_change(const qob_object *device, const cvt_device_options *o, int *err)
{
    *err = 0;
    const uint32_t kind = cdev(device)->flags & QDE_KIND_MASK;
    struct Change {
        bool given;
        const char *name;
        char letter;
    };
    // Only options in the list for the device's kind count. A --panel given for a CAP, for
    // instance, is not looked at here.
    std::vector<Change> changes;
    if (kind == QDE_KIND_LIBRARY) {
        changes = {{o->port_seen != 0, "port", 'P'},
                   {o->zanid_seen != 0, "zanid", 'g'},
                   {o->zantu_userid != nullptr, "userid", 'n'},
                   {o->aspec != nullptr, "attach", 'a'}};
    } else if (kind == QDE_KIND_CAP) {
        changes = {{o->capid_seen != 0, "capid", 'c'},
                   {(o->zantu_position & CVT_ZPOS_LSM) != 0, "lsm", 's'}};
    } else {
        changes = {{(o->zantu_position & CVT_ZPOS_LSM) != 0, "lsm", 's'},
                   {(o->zantu_position & CVT_ZPOS_PANEL) != 0, "panel", 'p'},
                   {(o->zantu_position & CVT_ZPOS_DRIVE) != 0, "drive", 'r'}};
    }
    bool any = false;
    for (const Change &c : changes)
        any = any || c.given;
    // Without a relevant option the change is allowed at once, so the media server need not be
    // reachable for, say, a --debug alone.
    if (!any) return 1;
    qob_object *library = nullptr;
    if (kind == QDE_KIND_LIBRARY) {
        // The library is fetched anew even when it is the device itself, so the object freed at
        // the end belongs to this function in both branches.
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device->uuid, &library, err)) return 0;
    } else if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &cdev(device)->library, &library, err)) {
        return 0;
    }
    int running = 0;
    const bool asked = cvt__zantu_daemon_running(library, &running, err) != 0;
    // If the daemon's state cannot be found out, the change is refused and *err tells why.
    bool ok = asked;
    if (asked && running) {
        char host[256] = "";
        int e = 0;
        // The host name serves only the messages below. A failed lookup is reported with its own
        // code in e, leaving *err as it was, and the refusals are still printed with an empty
        // name.
        if (cdev(library)->attachments == nullptr ||
            !qob__host_u2n(&cdev(library)->attachments->host, host, &e)) {
            char text[256];
            cvt__error(0, "Error: can't fetch host object for '%s',  the Media Server of ZANTU "
                          "library - %s\n",
                       library->name, er__text(e, text, sizeof text));
        }
        for (const Change &c : changes)
            if (c.given)
                cvt__error(0, "Error: KDN services must be stopped on host '%s' before changing "
                              "the '--%s/-%c' attribute.\n",
                           host, c.name, c.letter);
        ok = false;
    }
    qob__free(library);
    return ok ? 1 : 0;
}

} // extern "C"
