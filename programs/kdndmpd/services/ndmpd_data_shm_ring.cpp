// The ring of block slots of the data-path area and the wake-ups between
// its two processes.
#include <cerrno>
#include <cstring>

#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::fence;
using kd::ndmpd::field;

// Copies the whole descriptor out of shared memory behind a fence, so the caller tests and uses
// one snapshot that the other process can no longer change under it.
ndmpd_ring descriptor(const ndmpd_area *area)
{
    fence();
    ndmpd_ring r{};
    std::memcpy(&r, area + NDMPD_DP_RING, sizeof r);
    return r;
}

int own_wid(bool creator)
{
    return creator ? NDMPD_DP_CREATOR_WID : NDMPD_DP_ATTACHED_WID;
}

int own_waiting(bool creator)
{
    return creator ? NDMPD_DP_CREATOR_WAITING : NDMPD_DP_ATTACHED_WAITING;
}

int other_pid(bool creator)
{
    return creator ? NDMPD_DP_ATTACHED_PID : NDMPD_DP_CREATOR_PID;
}

// Stores the index as a single byte. The fence before it makes the slot's contents visible ahead
// of the new index, and the one after it keeps later reads, such as the waiting flag in
// shm_ring_post, from moving ahead of the store.
void set_index(ndmpd_area *area, int member, unsigned value)
{
    fence();
    *byte_at(area, NDMPD_DP_RING + member) = static_cast<uint8_t>(value);
    fence();
}

} // namespace

namespace kd::ndmpd
{

bool shm_ring_open(ShmRing *ring, ndmpd_area *area, bool creator, pw_local_context *pw, int *err)
{
    *err = 0;
    ndmpd_ring r{};
    // A descriptor that fails the check leaves the ring untouched, with the reason in *err.
    if (!ndmpdRingCheck(area, NDMPD_DP_RING, &r, err)) return false;
    if (r.slot_size == 0 || r.slot_header != 0 || r.session_buffer != r.service_buffer ||
        r.session_buffer < NDMPD_DP_HEADER_SIZE) {
        *err = NDMPD_ERR_RING_INDEX;
        return false;
    }
    // The geometry is kept in process memory, and slot addresses are computed from this copy.
    // shm_ring_indexes compares the shared descriptor with it on each call.
    ring->area = area;
    ring->creator = creator;
    ring->pw = pw;
    ring->count = r.count;
    ring->slot_size = r.slot_size;
    ring->buffer = r.session_buffer;
    return true;
}

bool shm_ring_indexes(const ShmRing &ring, unsigned *put, unsigned *get)
{
    // The other process can write the descriptor at any time, so a changed geometry or an index
    // outside the ring gives false, and *put and *get stay as they were.
    const ndmpd_ring r = descriptor(ring.area);
    if (r.count != ring.count || r.slot_size != ring.slot_size || r.session_buffer != ring.buffer ||
        r.service_buffer != ring.buffer || r.put >= ring.count || r.get >= ring.count)
        return false;
    *put = r.put;
    *get = r.get;
    return true;
}

unsigned char *shm_ring_slot(const ShmRing &ring, unsigned i)
{
    // The modulo keeps any index inside the ring: with 4 slots, index 5 addresses slot 1.
    return ring.area + ring.buffer + static_cast<size_t>(i % ring.count) * ring.slot_size;
}

void shm_ring_advance_put(const ShmRing &ring, unsigned put)
{
    // The last slot wraps to the first: with 4 slots, put 3 becomes 0. Call it after the slot is
    // filled, as the new index is what hands the slot over.
    set_index(ring.area, offsetof(ndmpd_ring, put), (put + 1) % ring.count);
}

void shm_ring_advance_get(const ShmRing &ring, unsigned get)
{
    set_index(ring.area, offsetof(ndmpd_ring, get), (get + 1) % ring.count);
}

uint8_t shm_state(const ndmpd_area *area)
{
    fence();
    return *byte_at(const_cast<ndmpd_area *>(area), NDMPD_DP_STATE);
}

void shm_set_state(ndmpd_area *area, uint8_t state)
{
    fence();
    *byte_at(area, NDMPD_DP_STATE) = state;
    fence();
}

void shm_ring_post(const ShmRing &ring)
{
    fence();
    // Negating creator picks the other side's flag and wait id. Without its waiting bit the post
    // is skipped, since that side looks at the ring again after setting the bit and before it
    // sleeps.
    if ((*byte_at(ring.area, own_waiting(!ring.creator)) & 1) == 0) return;
    int err = 0;
    auto *target = reinterpret_cast<const pw_wait_id *>(ring.area + own_wid(!ring.creator));
    pw__post(ring.pw, target, nullptr, &err);
}

// Returns 1 when ready or woken, -1 on a timeout with the peer not found gone, and 0 on an error.
// A wake-up does not run ready again, so the caller has to look at the ring itself.
int shm_ring_wait(const ShmRing &ring, bool (*ready)(const ShmRing &, void *), void *cookie,
                  uint32_t usec, int *err)
{
    *err = 0;
    volatile uint8_t *waiting = byte_at(ring.area, own_waiting(ring.creator));
    *waiting = static_cast<uint8_t>(*waiting | 1);
    // The waiting bit must be visible before ready looks. In the other order the peer could
    // advance an index in between, see no waiter and skip the post, and this side would sleep
    // until the timeout.
    fence();
    int result;
    if (ready(ring, cookie)) {
        result = 1;
    } else if (pw__wait(ring.pw, usec, nullptr, err)) {
        result = 1;
    } else if (*err == PW_ERR_TIMED_OUT) {
        result = -1;
        // Only a timeout leads to the question whether the peer still lives. Just ESRCH counts as
        // gone; another error from the check leaves the result a plain timeout, and a pid of zero
        // or below is not asked about.
        const int pid = field<int>(ring.area, other_pid(ring.creator));
        int alive_err = 0;
        if (pid > 0 && !pr__alive(pid, &alive_err) && alive_err == ESRCH) {
            *err = NDMPD_ERR_PEER_GONE;
            result = 0;
        }
    } else {
        result = 0;
    }
    *waiting = static_cast<uint8_t>(*waiting & ~1);
    fence();
    return result;
}

} // namespace kd::ndmpd
