// The wake-ups between the two sides of an area, and the waits built on
// them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;

// Lets the two processes that share an area wake each other and wait for ring data or room.
// Offsets says where a side finds its own and its peer's wait id, waiting byte and pid;
// session_side picks them by area kind and service_side mirrors them, so both sides run the same
// scheme on one header. A waiter sets its waiting byte, sleeps for one slice and then checks
// whether the peer still lives. The ring functions post the peer once, then alternate between
// testing the message ring and waiting. The session must call ndmpdpwinit before it posts or
// waits.
struct Offsets {
    int table, own_wid, other_wid, own_waiting, other_waiting, other_pid;
};

// The session's (creator's) view of an area by its flags.
Offsets session_side(int flags)
{
    // Tests the service bit; other flags are taken to mean a data-path area.
    if (flags & NDMPD_AREA_SERVICE)
        return {NDMPD_SA_PW_TABLE,        NDMPD_SA_SESSION_WID,     NDMPD_SA_SERVICE_WID,
                NDMPD_SA_SESSION_WAITING, NDMPD_SA_SERVICE_WAITING, NDMPD_SA_SERVICE_PID};
    return {NDMPD_DP_PW_TABLE,        NDMPD_DP_CREATOR_WID,      NDMPD_DP_ATTACHED_WID,
            NDMPD_DP_CREATOR_WAITING, NDMPD_DP_ATTACHED_WAITING, NDMPD_DP_ATTACHED_PID};
}

// Swaps own and other. In a service area the service thus sleeps on the wait id at 1628, marks the
// byte at 1637 and watches the session's pid at 1436.
Offsets service_side(int flags)
{
    Offsets s = session_side(flags);
    return {
        s.table,       s.other_wid,
        s.own_wid,     s.other_waiting,
        s.own_waiting, (flags & NDMPD_AREA_SERVICE) ? NDMPD_SA_SESSION_PID : NDMPD_DP_CREATOR_PID};
}

pw_shared_context *table(ndmpd_area *area, const Offsets &o)
{
    return reinterpret_cast<pw_shared_context *>(area + o.table);
}

pw_wait_id *wid(ndmpd_area *area, int offset)
{
    return reinterpret_cast<pw_wait_id *>(area + offset);
}

// Counts a process as gone only on ESRCH. A pid of 0, which the header holds until the peer has
// filled it in, is not gone, and neither is one whose check failed for another reason.
bool gone(int pid)
{
    int err = 0;
    return pid > 0 && !pr__alive(pid, &err) && err == ESRCH;
}

// 1 when the ring at offset holds data (want_data) or has room.
int ring_ready(ndmpd_area *area, int offset, bool want_data, int *err)
{
    // Returns -1 for a bad descriptor, 0 for not ready and 1 for ready, so callers can tell
    // waiting from failing.
    ndmpd_ring r{};
    if (!ndmpdRingCheck(area, offset, &r, err)) return -1;
    // Equal indexes mean empty, so one slot stays unused to tell full from empty. With 4 slots,
    // put 3 and get 0, (3 + 1) % 4 equals get: the ring is full with three entries.
    return want_data ? (r.put != r.get) : ((r.put + 1) % r.count != r.get);
}

} // namespace

extern "C" {

// Hands back a private copy, so the values checked here are the ones the caller goes on to use
// even if the other process changes the header meanwhile.
int ndmpdRingCheck(const ndmpd_area *area, int offset, ndmpd_ring *ring, int *err)
{
    // Comes before the copy so that index updates made by the other side are seen.
    kd::ndmpd::fence();
    std::memcpy(ring, area + offset, sizeof *ring);
    int size = ndmpdshmsize(area);
    // Widened to 64 bits because offset plus count times slot size can exceed 32 bits and would
    // wrap to a small, acceptable-looking end.
    uint64_t end = uint64_t(ring->session_buffer) + uint64_t(ring->count) * ring->slot_size;
    // At least two slots are needed to hold one entry, and this also keeps the modulo in
    // ring_ready away from zero. The end is compared only when ndmpdshmsize knows the area.
    if (ring->count < 2 || ring->put >= ring->count || ring->get >= ring->count ||
        ring->slot_header >= ring->slot_size || (size > 0 && end > uint64_t(size))) {
        *err = NDMPD_ERR_RING_INDEX;
        return 0;
    }
    return 1;
}

int ndmpdpwinit(ndmpd_pw_context *pw, ndmpd_area *area, int flags, uint32_t value)
{
    // A repeated call succeeds and leaves the existing context as it is.
    if (pw->initialised) {
        tio__printf(6, "ndmpdpwinit: pw context has already been initialized\n");
        return 1;
    }
    std::snprintf(pw->key, sizeof pw->key, "Tervane %s PID %d TID %d",
                  pw->key_pattern != nullptr ? pw->key_pattern : "", pr__getpid(), pr__gettid());
    pw->key_length = static_cast<uint32_t>(std::strlen(pw->key));
    tio__printf(3, "ndmpdpwinit: using pw key %s\n", pw->key);
    Offsets o = session_side(flags);
    int err = 0;
    // A service area carries its context value in the header, so that field must be filled before
    // this call; a data-path area uses a fixed value.
    pw__setioctx(nullptr, nullptr,
                 (flags & NDMPD_AREA_SERVICE) ? field<int>(area, NDMPD_SA_PW_VALUE)
                                              : NDMPD_DP_PW_VALUE,
                 &err);
    // The session's side creates the context, with its table and its own wait id inside the shared
    // area, where the peer can reach them.
    if (!pw__ctxinit(&pw->platform, table(area, o), nullptr, wid(area, o.own_wid),
                     static_cast<int>(value), 3, PW_CTX_CREATE, &err)) {
        char text[256];
        tio__printf(
            7, "ndmpdpwinit: Internal error - pw context initialization failed (error - '%s')\n",
            er__text(err, text, sizeof text));
        return 0;
    }
    pw->value = value;
    // Set last, so after a failed init the post and wait functions still refuse the context and
    // init can be tried again.
    pw->initialised = 1;
    return 1;
}

// Returns the reset's result, but the context counts as terminated even if the reset failed; a
// second call returns 0.
int ndmpdpwterm(ndmpd_pw_context *pw, ndmpd_area *area, int flags)
{
    if (!pw->initialised) {
        tio__printf(7, "ndmpdpwterm: pw context has not been initialized\n");
        return 0;
    }
    Offsets o = session_side(flags);
    int err = 0;
    int ok = pw__ctxreset(&pw->platform, table(area, o), PW_RESET_CLEAR, &err);
    if (!ok) {
        char text[256];
        tio__printf(7, "ndmpdpwterm: Internal error - failed to reset pw context (error - '%s')\n",
                    er__text(err, text, sizeof text));
    }
    // Clears this side's wait id in the shared header so that it no longer names the context just
    // reset.
    std::memset(wid(area, o.own_wid), 0, sizeof(pw_wait_id));
    pw->initialised = 0;
    return ok;
}

int ndmpdpwpost(ndmpd_pw_context *pw, ndmpd_area *area, int flags)
{
    if (!pw->initialised) {
        tio__printf(7, "ndmpdpwpost: pw context has not been initialized\n");
        return 0;
    }
    // Counted, the event keeps a post the service is not yet waiting for.
    if (flags & NDMPD_AREA_SERVICE) kd::ndmpd::signal_request_event(area);
    // The event above has already been signalled, so a request posted before the service starts is
    // still noted there. The skip counts as success.
    if ((flags & NDMPD_AREA_SERVICE) && *byte_at(area, NDMPD_SA_STARTED) == 0) {
        tio__printf(1, "ndmpdpwpost: service has not yet started, post ignored\n");
        return 1;
    }
    Offsets o = session_side(flags);
    // Only data-path areas go by the peer's waiting bit; in a service area the post is made
    // whether or not the service is waiting.
    if ((flags & NDMPD_AREA_DATA_PATH) && (*byte_at(area, o.other_waiting) & 1) == 0) {
        tio__printf(0, "ndmpdpwpost: service not waiting; will not post\n");
        return 1;
    }
    int err = 0;
    if (!pw__post(&pw->platform, wid(area, o.other_wid), nullptr, &err)) {
        // A timeout gets its own result so that the caller can tell it from a real failure.
        if (err == PW_ERR_TIMED_OUT) return -1;
        char text[256];
        tio__printf(7, "ndmpdpwpost: post failed (error: '%s')\n",
                    er__text(err, text, sizeof text));
        return 0;
    }
    tio__printf(0, "ndmpdpwpost: service posted\n");
    return 1;
}

// Waits for one slice at most, so a caller that needs a condition has to loop, as the ring
// functions below do.
int ndmpdpwwait(ndmpd_pw_context *pw, ndmpd_area *area, int flags, int *err)
{
    *err = 0;
    if (!pw->initialised) {
        tio__printf(7, "ndmpdpwwait: pw context has not been initialized\n");
        *err = NDMPD_ERR_PW_NOT_INITIALISED;
        return 0;
    }
    Offsets o = session_side(flags);
    if (kd::ndmpd::service_end_seen(area)) {
        // A post the service made before it ended is taken first, so that
        // the caller forwards what it queued; then the wait ends at once.
        if (pw__wait(&pw->platform, 0, nullptr, err)) return 1;
        tio__printf(7, "ndmpdpwwait: service with pid %d has ended\n",
                    field<int>(area, o.other_pid));
        *err = NDMPD_ERR_PEER_GONE;
        return 0;
    }
    *byte_at(area, o.own_waiting) = static_cast<uint8_t>(*byte_at(area, o.own_waiting) | 1);
    // The waiting bit has to be visible to the peer before this side sleeps, since on a data-path
    // area a peer that sees it clear skips its post. Setting it with OR keeps the byte's other
    // bits.
    kd::ndmpd::fence();
    // The service's end posts the slot: the caller, woken, looks again and
    // this wait's next call ends above.
    const uint64_t ticket = kd::ndmpd::arm_service_end(area, &pw->platform, wid(area, o.own_wid));
    int result;
    const int woken = pw__wait(&pw->platform, NDMPD_PW_WAIT_USEC, nullptr, err);
    // Disarmed as soon as the wait returns, whatever the outcome, so that a later end of the
    // service does not post for a wait that is over.
    kd::ndmpd::disarm_service_end(ticket);
    if (woken) {
        tio__printf(0, "ndmpdpwwait: woken up\n");
        result = 1;
    } else if (*err == PW_ERR_TIMED_OUT) {
        tio__printf(0, "ndmpdpwwait: wait timed out\n");
        result = -1;
        // The pid is checked only after a full slice without a post. If the peer is alive the
        // result is -1 and *err keeps the timeout code; if it is gone the result becomes 0 with
        // NDMPD_ERR_PEER_GONE.
        int pid = field<int>(area, o.other_pid);
        if (gone(pid)) {
            tio__printf(7, "ndmpdwait: service with pid %d is not alive\n", pid);
            *err = NDMPD_ERR_PEER_GONE;
            result = 0;
        }
    } else {
        char text[256];
        tio__printf(7, "ndmpdpwwait: wait failed (error: '%s')\n",
                    er__text(*err, text, sizeof text));
        result = 0;
    }
    *byte_at(area, o.own_waiting) = static_cast<uint8_t>(*byte_at(area, o.own_waiting) & ~1);
    return result;
}

// Unlike the session's post, this has no separate result for a timeout: it returns 0 and leaves
// the code in *err.
int ndmpdsvcpwpost(pw_local_context *pw, ndmpd_area *area, int flags, int *err)
{
    *err = 0;
    Offsets o = service_side(flags);
    if ((flags & NDMPD_AREA_DATA_PATH) && (*byte_at(area, o.other_waiting) & 1) == 0) {
        tio__printf(0, "ndmpdsvcpwpost: process not waiting; will not post\n");
        return 1;
    }
    if (!pw__post(pw, wid(area, o.other_wid), nullptr, err)) {
        char text[256];
        tio__printf(7, "ndmpdsvcpwpost: post failed (error: '%s')\n",
                    er__text(*err, text, sizeof text));
        return 0;
    }
    tio__printf(0, "ndmpdsvcpwpost: process posted\n");
    return 1;
}

// Returns 0 for a timeout as well as for a failure, so callers must look at *err to tell whether
// to wait again.
int ndmpdsvcpwwait(pw_local_context *pw, int session_pid, ndmpd_area *area, int flags, int *err)
{
    *err = 0;
    Offsets o = service_side(flags);
    *byte_at(area, o.own_waiting) = static_cast<uint8_t>(*byte_at(area, o.own_waiting) | 1);
    kd::ndmpd::fence();
    int result = 0;
    if (pw__wait(pw, NDMPD_PW_WAIT_USEC, nullptr, err)) {
        tio__printf(0, "ndmpdsvcpwwait: woken up\n");
        result = 1;
        // The session's watch wakes the service when the session has ended.
        if ((flags & NDMPD_AREA_SERVICE) && kd::ndmpd::session_end_fd() >= 0 &&
            kd::ndmpd::session_gone(session_pid)) {
            tio__printf(7, "ndmpdsvcpwwait: process with pid %d is not alive\n", session_pid);
            *err = NDMPD_ERR_PEER_GONE;
            result = 0;
        }
    } else if (*err == PW_ERR_TIMED_OUT) {
        tio__printf(0, "ndmpdsvcpwwait: wait timed out\n");
        // A dead session, or in a service area a terminate byte of 1, turns the timeout into
        // NDMPD_ERR_PEER_GONE. That is what ends the service's ring loops, which would otherwise
        // keep waiting after a timeout.
        if (kd::ndmpd::session_gone(session_pid)) {
            tio__printf(7, "ndmpdsvcpwwait: process with pid %d is not alive\n", session_pid);
            *err = NDMPD_ERR_PEER_GONE;
        } else if ((flags & NDMPD_AREA_SERVICE) && *byte_at(area, NDMPD_SA_TERMINATE) == 1) {
            *err = NDMPD_ERR_PEER_GONE;
        }
    } else {
        char text[256];
        tio__printf(7, "ndmpdsvcpwwait: wait failed (error: '%s')\n",
                    er__text(*err, text, sizeof text));
    }
    *byte_at(area, o.own_waiting) = static_cast<uint8_t>(*byte_at(area, o.own_waiting) & ~1);
    return result;
}

int ndmpdWaitRingData(ndmpd_pw_context *pw, ndmpd_area *area, int *err)
{
    // Posting first gives the service a chance to fill the ring. The result is not needed, because
    // the loop goes by the ring itself.
    ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
    for (;;) {
        int ready = ring_ready(area, NDMPD_SA_MESSAGE_RING, true, err);
        // A bad descriptor also ends the loop, as 0 with *err already set.
        if (ready != 0) return ready > 0 ? 1 : 0;
        // Only 0 ends the loop. After -1, a timeout with the service still alive, the ring is
        // tested again.
        if (ndmpdpwwait(pw, area, NDMPD_AREA_SERVICE, err) == 0) return 0;
    }
}

// Same loop as ndmpdWaitRingData, but it waits until an entry can be added. The post prompts the
// service to empty slots.
int ndmpdWaitRingRoom(ndmpd_pw_context *pw, ndmpd_area *area, int *err)
{
    ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
    for (;;) {
        int ready = ring_ready(area, NDMPD_SA_MESSAGE_RING, false, err);
        if (ready != 0) return ready > 0 ? 1 : 0;
        if (ndmpdpwwait(pw, area, NDMPD_AREA_SERVICE, err) == 0) return 0;
    }
}

int ndmpdSvcWaitRingData(pw_local_context *pw, int session_pid, ndmpd_area *area, int *err)
{
    ndmpdsvcpwpost(pw, area, NDMPD_AREA_SERVICE, err);
    for (;;) {
        int ready = ring_ready(area, NDMPD_SA_MESSAGE_RING, true, err);
        if (ready != 0) return ready > 0 ? 1 : 0;
        // A plain timeout goes round again; other failures, including a session that has ended,
        // stop the loop with their code in *err.
        if (!ndmpdsvcpwwait(pw, session_pid, area, NDMPD_AREA_SERVICE, err) &&
            *err != PW_ERR_TIMED_OUT)
            return 0;
    }
}

// The service's counterpart of ndmpdWaitRingRoom: it returns 1 once the slot after put is not the
// one at get, so an entry can be written without making the ring look empty.
int ndmpdSvcWaitRingRoom(pw_local_context *pw, int session_pid, ndmpd_area *area, int *err)
{
    ndmpdsvcpwpost(pw, area, NDMPD_AREA_SERVICE, err);
    for (;;) {
        int ready = ring_ready(area, NDMPD_SA_MESSAGE_RING, false, err);
        if (ready != 0) return ready > 0 ? 1 : 0;
        if (!ndmpdsvcpwwait(pw, session_pid, area, NDMPD_AREA_SERVICE, err) &&
            *err != PW_ERR_TIMED_OUT)
            return 0;
    }
}

} // extern "C"
