// The service roles of the program: the context around the area, the
// loop until the area's terminate byte, the end.
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"

namespace kd::ndmpd
{

// Runs one service process from privileges to exit code. The mode option picks the data or the
// mover role, the context is made around the named area, and ndmpdsvc_run is called until the
// area's terminate byte is set; for the mover, the tape layers are started before that loop and
// ended after it. The testing record is read separately: when it can't be had the answer is 1, so
// async I/O counts as disabled.
int disable_async_io()
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err) || record == nullptr) return 1;
    return static_cast<cvcf_testing_record *>(record)->disable_async_io ? 1 : 0;
}

int run_service()
{
    Program &p = program();
    const int mode = p.options.mode == NDMPD_MODE_DATA ? NDMPD_SHM_MODE_DATA : NDMPD_SHM_MODE_MOVER;
    if (mode == NDMPD_SHM_MODE_DATA) {
        int err = 0;
        if (!ndmpdEnablePrivileges(&err)) return NDMPD_EXIT_PRIVILEGES;
    }
    ndmpd_svc_context *cxt = ndmpdInitSvcCxt(p.options.area_name.c_str(), mode, nullptr);
    if (cxt == nullptr) {
        tio__printf(7, "kdndmpd: can't make the service context of area %s\n",
                    p.options.area_name.c_str());
        return NDMPD_EXIT_NO_SERVICE;
    }
    ndmpdSvcSetProgressInterval(p.progress_interval);
    if (mode == NDMPD_SHM_MODE_MOVER) {
        cxt->mover->no_tape = static_cast<uint8_t>(p.options.mover_trace);
        cxt->mover->discard_writes = static_cast<uint8_t>(p.options.mover_discard);
        cxt->mover->memory_tracking = p.options.memory_tracking ? 1 : 0;
        cxt->mover->driver_debug = p.options.driver_debug;
        cxt->mover->mode = 2;
        wst__init();
        rvd__init();
    } else {
        ndmpdDataServiceInit(cxt);
    }
    // The address of the list head is kept, since a handler may change the list during a pass and
    // each turn must start from the current head.
    ndmpd_file_handler **handlers =
        mode == NDMPD_SHM_MODE_DATA ? &cxt->data->handlers : &cxt->mover->handlers;
    // Only -1, a failed wait, sets the byte here. A lost session also ends the loop, because
    // ndmpdsvc_run has then set the byte itself before returning 0.
    while (*byte_at(cxt->area, NDMPD_SA_TERMINATE) == 0)
        if (ndmpdsvc_run(cxt, *handlers) == -1) *byte_at(cxt->area, NDMPD_SA_TERMINATE) = 1;
    if (mode == NDMPD_SHM_MODE_MOVER) {
        ndmpd_tape_record *tape = tape_of(cxt->area);
        int err = 0;
        // Descriptor 0 counts as open; -1 means no tape.
        if (tape->handle >= 0) wst__close(tape->handle, &err);
        tape->handle = -1;
        rvd__term();
        wst__term();
    }
    *byte_at(cxt->area, NDMPD_SA_STARTED) = 0;
    SvcTermCxt(&cxt);
    return NDMPD_EXIT_OK;
}

} // namespace kd::ndmpd
