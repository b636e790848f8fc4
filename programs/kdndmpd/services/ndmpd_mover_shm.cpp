// The mover's side of the local data path: the data-path area it makes at
// MOVER_LISTEN LOCAL, and the loops that write the data service's slots to
// tape (backup) or fill them from tape (restore). The loops serve the
// session's requests between slots, so MOVER_ABORT and TAPE requests are
// answered during a transfer.
#include <cstring>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_mover_bodies.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;
using kd::ndmpd::mover_state;
using kd::ndmpd::request_pending;
using kd::ndmpd::set_field;
using kd::ndmpd::shm_set_state;
using kd::ndmpd::shm_state;
using kd::ndmpd::ShmRing;

ShmRing &ring()
{
    static ShmRing r;
    return r;
}

void serve_pending(ndmpd_svc_context *cxt, const char *who)
{
    if (!request_pending(cxt)) return;
    tio__printf(0, "%s:    some request to be handled\n", who);
    ndmpdsvc_run(cxt, nullptr);
}

// The mover stops using the area and tells the data service.
void end_path(uint8_t state = NDMPD_DP_MOVER_ENDED)
{
    shm_set_state(ring().area, state);
    kd::ndmpd::shm_ring_post(ring());
}

int data_pid()
{
    return field<int>(ring().area, NDMPD_DP_ATTACHED_PID);
}

bool dead(int pid)
{
    int err = 0;
    return pid > 0 && !pr__alive(pid, &err);
}

void destroy_area(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    int err = 0;
    pw__ctxreset(&m->data_path_pw,
                 reinterpret_cast<pw_shared_context *>(m->data_path + NDMPD_DP_PW_TABLE),
                 PW_RESET_CLEAR, &err);
    ndmpdshmdestroy(&m->data_path, NDMPD_AREA_DATA_PATH, &err);
    cxt->area[NDMPD_SA_DATA_PATH_NAME] = 0;
    ring() = ShmRing{};
}

// The data-path area of this listen: made on the first, taken again while
// the record size stays. False after its log line.
bool prepare_area(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    int err = 0;
    if (m->data_path != nullptr && ring().slot_size != m->record_size) destroy_area(cxt);
    if (m->data_path == nullptr) {
        char name[NDMPD_SHM_NAME_SIZE] = {};
        if (!ndmpdshmcreate(0, nullptr, &m->data_path, NDMPD_SHM_RECORDS,
                            static_cast<int>(m->record_size), 0, name, &err)) {
            tio__printf(7, "svc_moverlisten:    can't create the data path area - %s\n",
                        er__get_error(err));
            return false;
        }
        std::memset(cxt->area + NDMPD_SA_DATA_PATH_NAME, 0, NDMPD_SA_PNI - NDMPD_SA_DATA_PATH_NAME);
        std::memcpy(cxt->area + NDMPD_SA_DATA_PATH_NAME, name, std::strlen(name));
        pw__setioctx(nullptr, nullptr, 3, &err);
        if (!pw__ctxinit(&m->data_path_pw,
                         reinterpret_cast<pw_shared_context *>(m->data_path + NDMPD_DP_PW_TABLE),
                         nullptr,
                         reinterpret_cast<pw_wait_id *>(m->data_path + NDMPD_DP_CREATOR_WID),
                         NDMPD_DP_PW_MOVER, 3, PW_CTX_CREATE, &err)) {
            tio__printf(7, "svc_moverlisten:    data path post/wait initialization failed - %s\n",
                        er__get_error(err));
            ndmpdshmdestroy(&m->data_path, NDMPD_AREA_DATA_PATH, &err);
            cxt->area[NDMPD_SA_DATA_PATH_NAME] = 0;
            return false;
        }
    } else {
        // A later transfer on the same area starts from an empty ring.
        ndmpd_area *a = m->data_path;
        a[NDMPD_DP_KIND] = 0;
        set_field<uint32_t>(a, NDMPD_DP_ATTACHED_PID, 0);
        a[NDMPD_DP_RING + offsetof(ndmpd_ring, put)] = 0;
        a[NDMPD_DP_RING + offsetof(ndmpd_ring, get)] = 0;
    }
    shm_set_state(m->data_path, NDMPD_DP_CREATED_STATE);
    if (!kd::ndmpd::shm_ring_open(&ring(), m->data_path, true, &m->data_path_pw, &err)) {
        tio__printf(7, "svc_moverlisten:    the data path area is unsound - %s\n",
                    er__get_error(err));
        destroy_area(cxt);
        return false;
    }
    return true;
}

bool attached_or_closed(const ShmRing &r)
{
    return field<int>(r.area, NDMPD_DP_ATTACHED_PID) != 0 ||
           shm_state(r.area) != NDMPD_DP_CREATED_STATE;
}

// Waits up to a slice for the data service to take the path (or close it)
// or for a request of the session. Both come through the session, so the
// wait is on the mover's own wake-up slot: the session posts it with each
// request, and after each answer of the data service while this bit is
// set (a wait on the path's slot would leave the session's requests
// unanswered until the slice ran out). 1 woken or ready, -1 the slice ran
// out, 0 the wait failed (*err).
int wait_for_data_service(ndmpd_svc_context *cxt, int *err)
{
    *err = 0;
    volatile uint8_t *waiting = byte_at(cxt->area, NDMPD_SA_SERVICE_WAITING);
    *waiting = static_cast<uint8_t>(*waiting | NDMPD_SA_WAITING | NDMPD_SA_WAITING_PATH);
    kd::ndmpd::fence();
    int result = 1;
    if (!attached_or_closed(ring()) && !request_pending(cxt) &&
        !pw__wait(&cxt->pw, kd::ndmpd::kShmWaitUsec, nullptr, err)) {
        result = *err == PW_ERR_TIMED_OUT ? -1 : 0;
        if (result == -1) *err = 0;
    }
    *waiting = static_cast<uint8_t>(*waiting & ~(NDMPD_SA_WAITING | NDMPD_SA_WAITING_PATH));
    kd::ndmpd::fence();
    return result;
}

bool data_ended(const ShmRing &r, void *)
{
    return shm_state(r.area) == NDMPD_DP_DATA_ENDED;
}

struct Waiting {
    ndmpd_svc_context *cxt;
    bool for_data; // a filled slot, else a free one
};

bool slot_or_change(const ShmRing &r, void *cookie)
{
    auto *w = static_cast<Waiting *>(cookie);
    unsigned put = 0, get = 0;
    if (!kd::ndmpd::shm_ring_indexes(r, &put, &get)) return true;
    const bool ready = w->for_data ? put != get : (put + 1) % r.count != get;
    return ready || shm_state(r.area) != NDMPD_DP_RUNNING || request_pending(w->cxt);
}

// The next slot to take or fill; see svc_movergetrbuf.
int get_slot(ndmpd_svc_context *cxt, bool for_data, unsigned char **buf, int *timed_out, int *err)
{
    *timed_out = 0;
    *err = 0;
    Waiting w{cxt, for_data};
    for (;;) {
        unsigned put = 0, get = 0;
        if (!kd::ndmpd::shm_ring_indexes(ring(), &put, &get)) {
            *err = NDMPD_ERR_RING_INDEX;
            return 0;
        }
        if (for_data && put != get) {
            *buf = kd::ndmpd::shm_ring_slot(ring(), get);
            return 1;
        }
        if (!for_data && (put + 1) % ring().count != get) {
            *buf = kd::ndmpd::shm_ring_slot(ring(), put);
            return 1;
        }
        if (shm_state(ring().area) != NDMPD_DP_RUNNING || request_pending(cxt)) {
            *timed_out = 1;
            return 1;
        }
        const int r =
            kd::ndmpd::shm_ring_wait(ring(), slot_or_change, &w, kd::ndmpd::kShmWaitUsec, err);
        if (r == -1) {
            *timed_out = 1;
            return 1;
        }
        if (r == 0) return 0;
    }
}

bool ring_empty()
{
    unsigned put = 0, get = 0;
    return kd::ndmpd::shm_ring_indexes(ring(), &put, &get) && put == get;
}

void damaged(ndmpd_svc_context *cxt, const char *who)
{
    tio__printf(7, "%s:    the data path's ring is damaged\n", who);
    svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
    end_path();
}

} // namespace

void svc_moverlisten_local(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (kd::ndmpd::mover_qmt_local(cxt)) return kd::ndmpd::mover_qmt_listen(cxt);
    if (m->record_size == 0) return kd::ndmpd::mover_answer(cxt, NDMPD_PRECONDITION_ERR);
    *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 1;
    if (!prepare_area(cxt)) return kd::ndmpd::mover_answer(cxt, NDMPD_UNDEFINED_ERROR);
    kd::ndmpd::set_mover_state(cxt, NDMPD_MOVER_LISTEN);
    if (kd::ndmpd::svc_version(cxt) < 4) {
        ndmpd_mover_listen_answer_v3 a{NDMP_NO_ERR, NDMP_ADDR_LOCAL, 0, 0, 0};
        ndmpdSvcReply(cxt, &a, sizeof a);
    } else {
        ndmpd_addr_list_header h{NDMP_NO_ERR, NDMP_ADDR_LOCAL, 0, 0};
        ndmpdSvcReply(cxt, &h, sizeof h);
    }
    // The answer goes now: the transfer runs on inside this request.
    int err = 0;
    ndmpdsvcpwpost(&cxt->pw, cxt->area, NDMPD_AREA_SERVICE, &err);
    svc_movershmrun(cxt);
}

void svc_movershmrun(ndmpd_svc_context *cxt)
{
    // Below version 4 a DMA sets the window after the listen, which only a
    // LISTEN mover takes: it stays there until the data service attached.
    const bool listening = kd::ndmpd::svc_version(cxt) < 4;
    if (!listening) {
        kd::ndmpd::set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
        kd::ndmpd::mover_timers(NDMPD_MOVER_ACTIVE);
    }
    ndmpd_area *a = ring().area;
    while (data_pid() == 0) {
        int err = 0;
        const int w = wait_for_data_service(cxt, &err);
        if (w == 0) {
            tio__printf(7, "svc_movershmrun:    wait failed - %s\n", er__get_error(err));
            svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
            return end_path();
        }
        if (data_pid() != 0) break;
        if (shm_state(a) == NDMPD_DP_FILE_CLOSE) {
            tio__printf(7, "svc_movershmrun:    data service stopped prematurely.\n");
            end_path();
            return svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
        }
        if (!svc_movershmchk(cxt)) {
            end_path();
            return svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
        }
    }
    if (listening) {
        kd::ndmpd::set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
        kd::ndmpd::mover_timers(NDMPD_MOVER_ACTIVE);
    }
    if (a[NDMPD_DP_KIND] & NDMPD_DP_KIND_BACKUP)
        svc_movershmbkup(cxt);
    else
        svc_movershmrestore(cxt);
    const uint8_t state = shm_state(a);
    if (state == NDMPD_DP_RUNNING || state == NDMPD_DP_FILE_CLOSE) end_path();
    // The data service acknowledges the end; the session's requests are
    // served meanwhile.
    while (shm_state(a) != NDMPD_DP_DATA_ENDED) {
        if (dead(data_pid())) {
            tio__printf(3, "svc_movershmrun:    data service terminated\n");
            break;
        }
        serve_pending(cxt, "svc_movershmrun");
        int err = 0;
        if (*byte_at(cxt->area, NDMPD_SA_TERMINATE) != 0 ||
            kd::ndmpd::session_gone(cxt->session_pid))
            break;
        if (kd::ndmpd::shm_ring_wait(ring(), data_ended, nullptr, kd::ndmpd::kShmWaitUsec, &err) ==
                0 &&
            err != NDMPD_ERR_PEER_GONE)
            break;
    }
    svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
}

void svc_movershmbkup(ndmpd_svc_context *cxt)
{
    ndmpd_area *a = ring().area;
    for (;;) {
        serve_pending(cxt, "svc_movershmbkup");
        // A halt served here (MOVER_ABORT) ends the transfer even while
        // slots keep coming.
        if (mover_state(cxt) == NDMPD_MOVER_HALTED) return end_path();
        uint8_t state = shm_state(a);
        if (state != NDMPD_DP_RUNNING && state != NDMPD_DP_FILE_CLOSE) return;
        unsigned char *buf = nullptr;
        int timed_out = 0, err = 0;
        const int got = svc_movergetrbuf(cxt, &buf, &timed_out, &err);
        if (got == 1 && !timed_out) {
            if (!svc_movertapewrite(cxt, buf)) {
                tio__printf(7, "svc_movershmbkup:    tape write failed\n");
                if (mover_state(cxt) == NDMPD_MOVER_HALTED)
                    tio__printf(7, "svc_movershmbkup:    mover halted with reason - %d\n",
                                static_cast<int>(cxt->mover->halt_reason));
                return end_path();
            }
            unsigned put = 0, get = 0;
            if (!kd::ndmpd::shm_ring_indexes(ring(), &put, &get))
                return damaged(cxt, "svc_movershmbkup");
            kd::ndmpd::shm_ring_advance_get(ring(), get);
            kd::ndmpd::shm_ring_post(ring());
            if (shm_state(a) == NDMPD_DP_FILE_CLOSE && ring_empty()) return end_path();
            continue;
        }
        if (got == 0 && err == NDMPD_ERR_RING_INDEX) return damaged(cxt, "svc_movershmbkup");
        // The data service's end is read before the ring, so that a last
        // slot it filled is not missed.
        state = shm_state(a);
        if (state == NDMPD_DP_FILE_CLOSE && ring_empty()) return end_path();
        if (!svc_movershmchk(cxt)) {
            svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
            return end_path();
        }
    }
}

void svc_movershmrestore(ndmpd_svc_context *cxt)
{
    ndmpd_area *a = ring().area;
    for (;;) {
        if (mover_state(cxt) == NDMPD_MOVER_HALTED) return end_path();
        const uint8_t state = shm_state(a);
        if (state != NDMPD_DP_RUNNING) {
            if (state == NDMPD_DP_FILE_CLOSE) end_path();
            if (state == NDMPD_DP_MOVER_ENDED)
                tio__printf(3, "svc_movershmrestore:    mover session ended by DMA\n");
            return;
        }
        unsigned char *buf = nullptr;
        int timed_out = 0, err = 0;
        const int got = svc_movergetwbuf(cxt, &buf, &timed_out, &err);
        if (got == 1 && !timed_out) {
            if (!svc_movertaperead(cxt, buf)) {
                tio__printf(7, "svc_movershmrestore:    tape read failed\n");
                if (mover_state(cxt) == NDMPD_MOVER_HALTED)
                    tio__printf(7, "svc_movershmrestore:    mover halted with reason - %d\n",
                                static_cast<int>(cxt->mover->halt_reason));
                end_path(NDMPD_DP_FILE_CLOSE);
                continue;
            }
            unsigned put = 0, get = 0;
            if (!kd::ndmpd::shm_ring_indexes(ring(), &put, &get))
                return damaged(cxt, "svc_movershmrestore");
            kd::ndmpd::shm_ring_advance_put(ring(), put);
            kd::ndmpd::shm_ring_post(ring());
            continue;
        }
        if (got == 0 && err == NDMPD_ERR_RING_INDEX) return damaged(cxt, "svc_movershmrestore");
        if (!svc_movershmchk(cxt)) {
            svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
            return end_path();
        }
    }
}

int svc_movergetrbuf(ndmpd_svc_context *cxt, unsigned char **buf, int *timed_out, int *err)
{
    return get_slot(cxt, true, buf, timed_out, err);
}

int svc_movergetwbuf(ndmpd_svc_context *cxt, unsigned char **buf, int *timed_out, int *err)
{
    return get_slot(cxt, false, buf, timed_out, err);
}

int svc_movershmchk(ndmpd_svc_context *cxt)
{
    serve_pending(cxt, "svc_movershmchk");
    if (kd::ndmpd::session_gone(cxt->session_pid)) {
        tio__printf(7, "svc_movershmchk:    kdndmpd (pid %d) terminated\n", cxt->session_pid);
        return 0;
    }
    if (*byte_at(cxt->area, NDMPD_SA_TERMINATE) != 0) {
        tio__printf(7, "svc_movershmchk:    directed by kdndmpd to terminate\n");
        return 0;
    }
    if (mover_state(cxt) == NDMPD_MOVER_HALTED) {
        tio__printf(3, "svc_movershmchk:    halted by DMA\n");
        return 0;
    }
    if (dead(data_pid())) {
        tio__printf(7, "svc_movershmchk:    data service (pid %d) terminated\n", data_pid());
        return 0;
    }
    return 1;
}
