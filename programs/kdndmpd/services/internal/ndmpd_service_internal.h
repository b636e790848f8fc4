// What the files of the services share: the process's contexts, the
// service handlers the dispatch table binds, the tape operations the tape
// and mover handlers use.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_SERVICE_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_SERVICE_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_service.h"
#endif

#include <cstdint>
#include <string>

#include "programs/kdndmpd/services/ndmpd_service.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

namespace kd::ndmpd
{

struct ServiceGlobals {
    ndmpd_svc_context *data = nullptr;
    ndmpd_svc_context *mover = nullptr;
    ndmpd_svc_exit_hook exit_hook = nullptr;
    int progress_interval = 0;
    long next_progress = 0;
    uint64_t total_written = 0, total_read = 0;
    ndmpd_backup_stats_fn backup_stats = nullptr;
    std::string entry; // the entry a restore reads now
};
ServiceGlobals &service_globals();

// The statistics record of the posts; take_counts reads the terminal
// output's warning and error counts and resets them.
void stats_record(unsigned char out[NDMPD_STATS_V2_SIZE], bool take_counts);

// The area's tape device record.
inline ndmpd_tape_record *tape_of(ndmpd_area *area)
{
    return reinterpret_cast<ndmpd_tape_record *>(area + NDMPD_SA_TAPE_DEVICE);
}

// Whether the session has a request waiting in the area: a transfer
// that runs nested in the service loop looks between blocks, so that an
// ABORT or GET_STATE is served while it moves data.
bool request_pending(const ndmpd_svc_context *cxt);

// The watch on the session a service belongs to (ndmpd_session_watch.cpp).
// watch_session starts it for the context's session unless the session is
// this process; once the session has ended it sets the terminate byte and
// posts the service's own slot. unwatch_session ends the watch of cxt
// before its wake-ups go. session_end_fd is the session's process
// descriptor for a poll set (-1: none); session_gone says whether the
// process pid (the session's, or another) has ended.
void watch_session(ndmpd_svc_context *cxt);
void unwatch_session(const ndmpd_svc_context *cxt);
int session_end_fd();
bool session_gone(int pid);

// The NDMP version the session speaks (from the area).
uint32_t svc_version(const ndmpd_svc_context *cxt);

// A device-layer error's text.
const char *error_text(int code, char *buf, size_t size);

} // namespace kd::ndmpd

// The tape service's handlers.
void svc_tapeopen(ndmpd_svc_context *cxt);
void svc_tapeclose(ndmpd_svc_context *cxt);
void svc_taperead(ndmpd_svc_context *cxt);
void svc_tapewrite(ndmpd_svc_context *cxt);
void svc_tapemtio(ndmpd_svc_context *cxt);
void svc_tapeexecutecdb(ndmpd_svc_context *cxt);
void svc_tapegetstateV2(ndmpd_svc_context *cxt);
void svc_tapegetstateV3(ndmpd_svc_context *cxt);
void svc_tapegetstate(ndmpd_svc_context *cxt);

#endif
