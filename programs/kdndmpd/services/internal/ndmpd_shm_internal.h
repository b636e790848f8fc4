// The local data path: the ring of block slots in the mover's data-path
// area, as both of its processes see it (the mover creates the area, the
// data service attaches it), and the entry points of each side.
//
// Every index and count of the ring is written by the other process, so
// each read of them is checked against the geometry taken when the side
// opened the ring; a ring that fails the check is treated as a dead peer.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_SHM_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_SHM_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_service.h"
#endif

#include <cstdint>

#include "platform/ipc/post_wait.h"
#include "programs/kdndmpd/services/ndmpd_area.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

// Data-path area fields beside the header's (the state byte is the one
// marked at creation).
#define NDMPD_DP_STATE 1
#define NDMPD_DP_KIND 2

// States of the data-path area.
#define NDMPD_DP_CREATED_STATE 1u
#define NDMPD_DP_RUNNING 2u
#define NDMPD_DP_FILE_CLOSE 3u  /* the data service has finished */
#define NDMPD_DP_MOVER_ENDED 4u /* the mover stopped using the area */
#define NDMPD_DP_DATA_ENDED 5u  /* the data service ended the path */

// Kind bits: what the data service does.
#define NDMPD_DP_KIND_BACKUP 0x1u  /* it writes slots, the mover writes tape */
#define NDMPD_DP_KIND_RESTORE 0x2u /* it drains slots the mover read */

// The post/wait index of each side in the area's table.
#define NDMPD_DP_PW_DATA 1
#define NDMPD_DP_PW_MOVER 2

namespace kd::ndmpd
{

struct ShmRing {
    ndmpd_area *area = nullptr;
    bool creator = false; // the mover's side
    pw_local_context *pw = nullptr;
    // Geometry taken at open.
    uint32_t count = 0, slot_size = 0, buffer = 0;
};

// Takes the ring's geometry from area and checks it against the area's
// size. False (*err NDMPD_ERR_RING_INDEX) when it does not fit.
bool shm_ring_open(ShmRing *ring, ndmpd_area *area, bool creator, pw_local_context *pw, int *err);
// The put (producer) and get (consumer) indexes as they stand. False when
// the descriptor no longer matches the geometry or an index is outside it.
bool shm_ring_indexes(const ShmRing &ring, unsigned *put, unsigned *get);
// Slot i of the ring (i below count).
unsigned char *shm_ring_slot(const ShmRing &ring, unsigned i);
// Advances this side's index by one after a full barrier.
void shm_ring_advance_put(const ShmRing &ring, unsigned put);
void shm_ring_advance_get(const ShmRing &ring, unsigned get);
// The area's state and kind bytes.
uint8_t shm_state(const ndmpd_area *area);
void shm_set_state(ndmpd_area *area, uint8_t state);
// Wakes the other side when it waits.
void shm_ring_post(const ShmRing &ring);
// Waits up to usec for a post of the other side; ready() is asked after
// this side's waiting bit is set, so that a post made meanwhile is not
// missed. 1 ready or woken, -1 the time ran out, 0 the wait failed (*err;
// NDMPD_ERR_PEER_GONE when the other process is gone).
int shm_ring_wait(const ShmRing &ring, bool (*ready)(const ShmRing &, void *), void *cookie,
                  uint32_t usec, int *err);

// The slice of the local path's waits: short enough that a request of the
// session is served soon, since the session wakes the service's own slot.
constexpr uint32_t kShmWaitUsec = 100000;

// ---- Data service side ----

// Attaches the data-path area named in the data service area (DATA_CONNECT
// LOCAL) and joins its wake-ups. Returns 1, or 0 after its log line.
int set_datasma(ndmpd_svc_context *cxt);
// Announces the data service as writer (NDMPD_DP_KIND_BACKUP) or reader.
// Returns 0 when no area is attached, its ring is unsound or its mover
// does not wait for a data service (it ended the path).
int dsstart_dsma(ndmpd_svc_context *cxt, unsigned role);
// Ends the local path (from the clean-up): 0 without an area, else 1.
int dsterm_dsma(ndmpd_svc_context *cxt);
// Block write and read hooks of the local path.
int svc_datashmwrite(unsigned char *block, uint32_t size);
int svc_datashmread(unsigned char *block, uint32_t size);
// The block the engine works in: the slot at the write index (backup,
// after waiting for room) or at the read index (restore). Null when the
// path ended.
unsigned char *data_shm_get_buf(ndmpd_svc_context *cxt);
// The mover's end of the path as the data service's check sees it: null go
// on, else the line to log (the mover died, ended the path, broke the
// ring). process: whether to ask if the mover's process lives.
const char *data_shm_peer_gone(ndmpd_svc_context *cxt, bool process);
// The ring's slot size, 0 without an attached area.
uint32_t data_shm_slot_size(ndmpd_svc_context *cxt);

} // namespace kd::ndmpd

// ---- Mover side ----

// MOVER_LISTEN LOCAL: makes (or takes again) the data-path area, answers
// the listen and runs the transfer to its end.
void svc_moverlisten_local(ndmpd_svc_context *cxt);
void svc_movershmrun(ndmpd_svc_context *cxt);
void svc_movershmbkup(ndmpd_svc_context *cxt);
void svc_movershmrestore(ndmpd_svc_context *cxt);
// The next filled (r) or free (w) slot: 1 with *buf, 1 with *timed_out set
// when the wait ran out or the path changed state, 0 when the wait failed
// (*err).
int svc_movergetrbuf(ndmpd_svc_context *cxt, unsigned char **buf, int *timed_out, int *err);
int svc_movergetwbuf(ndmpd_svc_context *cxt, unsigned char **buf, int *timed_out, int *err);
// 1 while the transfer may go on, 0 when it must end.
int svc_movershmchk(ndmpd_svc_context *cxt);

#endif
