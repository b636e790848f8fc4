// The mover's side of a QMT session over a LOCAL data connection: data
// service and mover run in the mover's process, so the piece's blocks go
// from the client's area to the tape writes (and the tape's records to the
// engine on restore) by a call, without a socket or a data-path ring. A
// block that starts on a record boundary is written from where it lies;
// only a block's pieces that straddle records are gathered in the mover's
// buffer.
#include <algorithm>
#include <cstring>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/services/ndmpd_mover_bodies.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::mover_state;

// The mover of this process while it carries a QMT piece the way mode
// moves it (NDMPD_MOVER_MODE_READ: onto tape, _WRITE: off it); null, and
// who logs why, when it moves the other way.
ndmpd_svc_context *mover_cxt(uint32_t mode, const char *who)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(1);
    if (cxt == nullptr || cxt->mover == nullptr || cxt->mover->buf == nullptr) return nullptr;
    if (cxt->mover->mode != mode) {
        tio__printf(7, "%s:    the mover does not %s tape (mode %d)\n", who,
                    mode == NDMPD_MOVER_MODE_READ ? "write" : "read",
                    static_cast<int>(cxt->mover->mode));
        return nullptr;
    }
    return cxt;
}

// The mover may move the next record: ACTIVE, after a pause for the end of
// the window or a tape change once the DMA has continued it. The session's
// requests are served while it waits. False when it halted or the service
// is told to end.
bool mover_may_move(ndmpd_svc_context *cxt, bool writing, const char *who)
{
    ndmpd_mover_record *m = cxt->mover;
    for (;;) {
        const uint32_t state = mover_state(cxt);
        if (*byte_at(cxt->area, NDMPD_SA_TERMINATE) != 0) return false;
        if (state == NDMPD_MOVER_ACTIVE) {
            if (!writing || m->window_end_record == 0 || m->record_num < m->window_end_record)
                return true;
            kd::ndmpd::pause_end_of_window(cxt, who);
            continue;
        }
        if (state != NDMPD_MOVER_PAUSED) {
            tio__printf(7, "%s:    the mover is not active (state %d)\n", who,
                        static_cast<int>(state));
            return false;
        }
        if (ndmpdsvc_run(cxt, nullptr) != 1) return false;
        // A DATA_ABORT served while paused ends the piece.
        if (kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE) != NDMPD_DATA_ACTIVE)
            return false;
    }
}

// After each block: the session's requests, the session's life, the
// operation still running.
bool data_goes_on(const char *who)
{
    if (kd::ndmpd::svc_datashmchk()) return true;
    tio__printf(7, "%s:    data service halted\n", who);
    return false;
}

} // namespace

namespace kd::ndmpd
{

bool mover_qmt_local(const ndmpd_svc_context *cxt)
{
    return cxt != nullptr && cxt->mode == NDMPD_SHM_MODE_MOVER &&
           *byte_at(cxt->area, NDMPD_SA_QMT_SESSION) != 0;
}

void mover_qmt_listen(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    // The data-path name field holds the client's area: it is not made or
    // reused as a data-path area, whose layout is another.
    if (m->record_size == 0 || m->buf == nullptr) return mover_answer(cxt, NDMPD_PRECONDITION_ERR);
    *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 1;
    m->fill = m->r_index = 0;
    set_mover_state(cxt, NDMPD_MOVER_LISTEN);
    tio__printf(3, "svc_moverlisten:    QMT session: the data service runs in the mover\n");
    if (svc_version(cxt) < 4) {
        ndmpd_mover_listen_answer_v3 a{NDMP_NO_ERR, NDMP_ADDR_LOCAL, 0, 0, 0};
        ndmpdSvcReply(cxt, &a, sizeof a);
    } else {
        ndmpd_addr_list_header h{NDMP_NO_ERR, NDMP_ADDR_LOCAL, 0, 0};
        ndmpdSvcReply(cxt, &h, sizeof h);
    }
}

uint32_t mover_qmt_connect(ndmpd_svc_context *cxt, bool listened_local)
{
    if (!listened_local || mover_state(cxt) != NDMPD_MOVER_LISTEN || cxt->mover->buf == nullptr) {
        tio__printf(7, "svc_dataconnect:    the QMT mover is not listening for a local "
                       "connection\n");
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                    "NDMP_DATA_CONNECT failed: the mover does not listen for a LOCAL "
                    "connection.\n");
        return NDMPD_CONNECT_ERR;
    }
    *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 1;
    // The data requests of the session come to this context from now on.
    ndmpdSvcUseMoverAsData();
    ndmpdDataServiceInit(cxt);
    cxt->mover->fill = cxt->mover->r_index = 0;
    set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
    mover_timers(NDMPD_MOVER_ACTIVE);
    return NDMP_NO_ERR;
}

int mover_qmt_write(unsigned char *block, uint32_t size)
{
    ndmpd_svc_context *cxt = mover_cxt(NDMPD_MOVER_MODE_READ, "mover_qmt_write");
    if (cxt == nullptr) return 0;
    ndmpd_mover_record *m = cxt->mover;
    const uint32_t rs = m->record_size;
    for (uint32_t at = 0; at < size;) {
        if (!mover_may_move(cxt, true, "mover_qmt_write")) return 0;
        if (m->fill == 0 && size - at >= rs) {
            if (!svc_movertapewrite(cxt, block + at)) return 0;
            at += rs;
            continue;
        }
        const uint32_t n = std::min(rs - m->fill, size - at);
        std::memcpy(m->buf + m->fill, block + at, n);
        m->fill += n;
        at += n;
        if (m->fill == rs && !svc_movertapewrite(cxt, m->buf)) return 0;
    }
    cxt->data->bytes_processed += size;
    return data_goes_on("mover_qmt_write") ? 1 : 0;
}

int mover_qmt_read(unsigned char *block, uint32_t size)
{
    ndmpd_svc_context *cxt = mover_cxt(NDMPD_MOVER_MODE_WRITE, "mover_qmt_read");
    if (cxt == nullptr) return 0;
    ndmpd_mover_record *m = cxt->mover;
    for (uint32_t at = 0; at < size;) {
        if (m->r_index >= m->fill) {
            if (!mover_may_move(cxt, false, "mover_qmt_read")) return 0;
            if (!svc_movertaperead(cxt, m->buf)) return 0;
            m->r_index = 0;
            continue;
        }
        const uint32_t n = std::min(m->fill - m->r_index, size - at);
        std::memcpy(block + at, m->buf + m->r_index, n);
        m->r_index += n;
        m->position += n;
        at += n;
    }
    // The block exchange counts what the engine reads.
    return data_goes_on("mover_qmt_read") ? 1 : 0;
}

void mover_qmt_halt(ndmpd_svc_context *cxt)
{
    if (!mover_qmt_local(cxt)) return;
    const uint32_t state = mover_state(cxt);
    if (state != NDMPD_MOVER_ACTIVE && state != NDMPD_MOVER_PAUSED) return;
    // A backup's last partial record goes to tape padded, as when a data
    // connection closes.
    if (cxt->mover->mode == NDMPD_MOVER_MODE_READ)
        return flush_and_halt(cxt, NDMPD_HALT_CONNECT_CLOSED);
    svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
}

void mover_qmt_end(ndmpd_svc_context *cxt, bool mover_stopping)
{
    if (!mover_qmt_local(cxt)) return;
    if (!mover_stopping && mover_state(cxt) != NDMPD_MOVER_IDLE) return;
    // A data side not yet stopped still answers DATA_STOP here.
    if (field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE) != NDMPD_DATA_IDLE || shmem_attached())
        return;
    // The session reads the byte after the answer: it is cleared first.
    std::memset(cxt->area + NDMPD_SA_DATA_PATH_NAME, 0, NDMPD_SA_PNI - NDMPD_SA_DATA_PATH_NAME);
    *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 0;
    fence();
    *byte_at(cxt->area, NDMPD_SA_QMT_SESSION) = 0;
    fence();
    if (service_globals().data == cxt) service_globals().data = nullptr;
    tio__printf(3,
                "mover_qmt_end:    QMT session ended; the next local listen is the mover's own\n");
}

} // namespace kd::ndmpd
