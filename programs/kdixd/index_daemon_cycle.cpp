// One step of the import cycle in every pass of the main loop: scan for
// index files when asked, ask the service daemon for permission, and while
// it is granted turn cleanup flags into events and choose the next batch.
#include <ctime>

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

void solicit_import()
{
    auto &d = daemon();
    if (!kd::ixd::client_uuid_known()) return;
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!qsd__connect(&cvd__local_cdesc, 0, &h, &err)) {
        dmn__log(0, IXD_ERROR, err, "can't connect to kdserviced");
        return;
    }
    // Marked as soon as the connection stands, whatever the request then returns. While the mark
    // is set ixd__import_cycle does not ask again; report_state clears it.
    d.import_solicited = true;
    if (qsd__import_qix(h, &d.client_uuid, &err))
        dmn__log(0, IXD_DEBUG1, 0, "asked kdserviced to permit us to import");
    else
        dmn__log(0, IXD_ERROR, err, "can't solicit import from qsd");
    int derr = 0;
    qsd__disconnect(h, &derr);
}

// The end of an import period goes to the service daemon; a daemon that
// nobody browses then leaves soon.
void report_state(int state, int code)
{
    auto &d = daemon();
    // The period is closed locally before the daemon is contacted, so a report that cannot be
    // delivered still ends the permission and lets a later scan solicit a new one.
    d.last_activity = std::time(nullptr);
    d.import_permitted = false;
    d.import_solicited = false;
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!kd::ixd::client_uuid_known() || !qsd__connect(&cvd__local_cdesc, 0, &h, &err) ||
        !qsd__set_qix_state(h, &d.client_uuid, state, code, 0, &err))
        dmn__log(0, IXD_ERROR, err, "can't report import state to kdserviced");
    else
        dmn__log(0, IXD_DEBUG1, 0, "reported import state %d to kdserviced", state);
    int derr = 0;
    // The handle is still null when the client identity was unknown and the connection was not
    // tried, so there may be nothing to disconnect.
    if (h != nullptr) qsd__disconnect(h, &derr);
    if (d.limit_in_force && !d.served_since_idle) d.idle_limit = 10;
}

} // namespace

FSP_BEGIN_DECLS

void ixd__import_cycle(void)
{
    auto &d = daemon();
    bool client = d.settings.client[0] != '\0';
    // The request stays pending until startup is complete and a client is set. It is cleared
    // before scanning, and a failure of one scan is logged without holding back the other.
    if (d.scan_requested && d.startup_complete && client) {
        d.scan_requested = false;
        int err = 0;
        if (!ixd__scan_raw_files(&err))
            dmn__log(0, IXD_ERROR, err, "couldn't scan for raw index files");
        if (!ixd__scan_ascii_files(&err))
            dmn__log(0, IXD_ERROR, err, "couldn't scan for ascii index files");
        if (d.updates != nullptr && !d.import_permitted && !d.import_solicited)
            solicit_import();
    }
    if (d.import_permitted && !d.settings.ascii_only) {
        int e = 0;
        // A finished updater is checked out before anything new is considered. Its error lands in
        // e, which then blocks the next launch and ends the period below.
        if (d.updater_running && d.updater_exited) {
            ixd__check_out_updater(&e);
            d.last_activity = std::time(nullptr);
        }
        // One updater runs at a time: flags are turned into events, a batch is chosen and the
        // updater is launched only in a pass that finds none running.
        if (e == 0 && !d.updater_running) {
            if (d.cleanup_flags != 0) {
                ixd__queue_cleanup_events();
                d.cleanup_flags = 0;
            }
            if (d.updates != nullptr && !d.updates_selected) ixd__select_updates();
            if (d.updates_selected && d.startup_complete && client &&
                ixd__find_file_entry(IXD_ID_CUR) != nullptr && !ixd__launch_updater(&e))
                dmn__log(0, IXD_ERROR, e, "couldn't launch updater");
        }
        if (e != 0) {
            bool full = e == 28 || e == IXD_ERR_SHORT_WRITE;
            if (full) d.full_disk = true;
            // Reporting withdraws the permission, so this whole block rests until it is granted
            // again. A full disk is reported as state 2, other errors as 3, and a period with no
            // updates left and no updater running as 4.
            report_state(full ? 2 : 3, e);
        } else if (d.updates == nullptr && !d.updater_running) {
            // A done period that set a raw index aside says with what error.
            report_state(4, d.set_aside_error);
            d.set_aside_error = 0;
        }
    }
    if (d.full_disk && !d.full_disk_reported && client && !d.updater_running) {
        // Set before the attempt, so a report that fails is logged once and not repeated in every
        // pass while the mark stands.
        d.full_disk_reported = true;
        cvd_bhandle *h = nullptr;
        int err = 0;
        if (kd::ixd::client_uuid_known() && qsd__connect(&cvd__local_cdesc, 0, &h, &err) &&
            qsd__set_qix_state(h, &d.client_uuid, 2, 0, 0, &err))
            dmn__log(0, IXD_WARN, 0, "reported full disk to kdserviced");
        else
            dmn__log(0, IXD_ERROR, err, "can't report full disk to kdserviced");
        int derr = 0;
        if (h != nullptr) qsd__disconnect(h, &derr);
    }
}

FSP_END_DECLS
