// One step of the import cycle in every pass of the main loop: scan for
// index files when asked, ask the service daemon for permission, and while
// it is granted turn cleanup flags into events and choose the next batch.
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

void solicit_import()
{
    auto &d = daemon();
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!qsd__connect(&cvd__local_cdesc, 0, &h, &err)) {
        dmn__log(0, IXD_ERROR, err, "can't connect to kdserviced");
        return;
    }
    d.import_solicited = true;
    if (qsd__import_qix(h, &d.client_uuid, &err))
        dmn__log(0, IXD_DEBUG1, 0, "asked kdserviced to permit us to import");
    else
        dmn__log(0, IXD_ERROR, err, "can't solicit import from qsd");
    int derr = 0;
    qsd__disconnect(h, &derr);
}

} // namespace

FSP_BEGIN_DECLS

void ixd__import_cycle(void)
{
    auto &d = daemon();
    bool client = d.settings.client[0] != '\0';
    if (d.scan_requested && d.startup_complete && client) {
        d.scan_requested = false;
        int err = 0;
        if (!ixd__scan_raw_files(&err))
            dmn__log(0, IXD_ERROR, err, "couldn't scan for raw index files");
        if (!ixd__scan_ascii_files(&err))
            dmn__log(0, IXD_ERROR, err, "couldn't scan for ascii index files");
        if (d.updates != nullptr && !d.import_permitted && !d.import_solicited &&
            d.has_client_uuid)
            solicit_import();
    }
    if (!d.import_permitted || d.settings.ascii_only) return;
    if (!d.updater_running && d.cleanup_flags != 0) {
        ixd__queue_cleanup_events();
        d.cleanup_flags = 0;
    }
    if (d.updates != nullptr && !d.updates_selected && !d.updater_running) ixd__select_updates();
}

FSP_END_DECLS
