// The data service's side of the local data path: attaching the mover's
// data-path area, the block hooks that fill or drain its ring in place,
// and the end of the path.
#include <cstring>
#include <string>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;
using kd::ndmpd::set_field;
using kd::ndmpd::ShmRing;

// The process's single attachment to a data-path area. Detaching puts the whole struct back to its
// defaults, so an empty name and a cleared started flag go with having no area.
struct DataShm {
    ShmRing ring;
    std::string name;     // the attached area's
    bool started = false; // between dsstart_dsma and dsterm_dsma
    // Set by dsstart_dsma and cleared by the first svc_datashmread: until then no block has been
    // consumed, so there is no slot to give back.
    bool first_read = false;
};

DataShm &shm()
{
    static DataShm s;
    return s;
}

// joined tells whether pw__ctxinit has succeeded on this area. The post/wait table lies inside the
// area, so that context must be reset while the area is still mapped. The state is assigned over
// in place, so a reference a caller took from shm() stays valid.
void detach(ndmpd_svc_context *cxt, bool joined)
{
    ndmpd_data_record *d = cxt->data;
    int err = 0;
    if (joined)
        pw__ctxreset(&d->data_path_pw,
                     reinterpret_cast<pw_shared_context *>(d->data_path + NDMPD_DP_PW_TABLE), 0,
                     &err);
    ndmpdshmdetach(&d->data_path, &err);
    shm() = DataShm{};
}

// The path broke under a transfer: the operation halts as a lost
// connection.
void broken(ndmpd_svc_context *cxt, const char *line)
{
    // The halt can run svc_datacleanup and through it dsterm_dsma, which closes the path and may
    // wait for the mover. Callers therefore return failure straight after this and leave the ring
    // alone.
    tio__printf(7, "%s", line);
    svc_dataerror(cxt, NDMPD_DATA_HALT_CONNECT_ERROR);
}

bool has_room(const ShmRing &ring, void *)
{
    unsigned put = 0, get = 0;
    // Unreadable indexes end the wait, so that the caller reads them again itself and finds the
    // damage instead of sleeping on.
    if (!kd::ndmpd::shm_ring_indexes(ring, &put, &get)) return true;
    // One slot stays empty to tell a full ring from an empty one: with 8 slots, put 7 and get 0 is
    // full with 7 blocks in it. A path that is no longer running also ends the wait, since room
    // may then never come.
    return (put + 1) % ring.count != get || kd::ndmpd::shm_state(ring.area) != NDMPD_DP_RUNNING;
}

bool has_data(const ShmRing &ring, void *)
{
    unsigned put = 0, get = 0;
    if (!kd::ndmpd::shm_ring_indexes(ring, &put, &get)) return true;
    return put != get || kd::ndmpd::shm_state(ring.area) == NDMPD_DP_MOVER_ENDED;
}

bool mover_ended(const ShmRing &ring, void *)
{
    return kd::ndmpd::shm_state(ring.area) == NDMPD_DP_MOVER_ENDED;
}

} // namespace

namespace kd::ndmpd
{

// Returns 1 with the area named in the service area attached, 0 with none. An area already
// attached under the same name is kept as it is; another one is detached first.
int set_datasma(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    DataShm &s = shm();
    // One byte longer than the field and zeroed, so the name is terminated even when it fills the
    // field.
    char name[NDMPD_SA_PNI - NDMPD_SA_DATA_PATH_NAME + 1] = {};
    std::memcpy(name, cxt->area + NDMPD_SA_DATA_PATH_NAME, sizeof name - 1);
    if (d->data_path != nullptr && s.name == name) return 1;
    if (d->data_path != nullptr) detach(cxt, true);
    int err = 0;
    if (!ndmpdshmattach(name, &d->data_path, &err) ||
        d->data_path[NDMPD_DP_FLAGS] != NDMPD_AREA_DATA_PATH) {
        // An area that attached but does not carry the data-path flag leaves err at 0, so an error
        // is supplied for the log.
        if (err == 0) err = NDMPD_ERR_NO_AREA;
        tio__printf(7, "set_datasma: failed to attach to shared memory area - %s.\n", er__get_error(err));
        if (d->data_path != nullptr) detach(cxt, false);
        return 0;
    }
    if (!shm_ring_open(&s.ring, d->data_path, false, &d->data_path_pw, &err)) {
        tio__printf(7, "set_datasma: failed to attach to shared memory area - %s.\n", er__get_error(err));
        detach(cxt, false);
        return 0;
    }
    pw__setioctx(nullptr, nullptr, 3, &err);
    if (!pw__ctxinit(&d->data_path_pw,
                     reinterpret_cast<pw_shared_context *>(d->data_path + NDMPD_DP_PW_TABLE),
                     nullptr, reinterpret_cast<pw_wait_id *>(d->data_path + NDMPD_DP_ATTACHED_WID),
                     NDMPD_DP_PW_DATA, 3, 0, &err)) {
        tio__printf(7, "set_datasma: service post/wait initialization failed - %s.\n",
                    er__get_error(err));
        detach(cxt, false);
        return 0;
    }
    // Recorded only once every step has succeeded, so the early return above can match only a
    // complete attachment.
    s.name = name;
    s.started = false;
    tio__printf(3, "set_datasma: attached data path area %s, %u slots of %u bytes\n", name,
                s.ring.count, s.ring.slot_size);
    return 1;
}

// Gives 0 without an area. read_request compares this with the block size and refuses the
// operation when they differ, because blocks are built directly in the slots.
uint32_t data_shm_slot_size(ndmpd_svc_context *cxt)
{
    return cxt->data->data_path != nullptr ? shm().ring.slot_size : 0;
}

// Returns 0 without changing the area when the path cannot be started; start_local then halts the
// operation with a connect error.
int dsstart_dsma(ndmpd_svc_context *cxt, unsigned role)
{
    ndmpd_data_record *d = cxt->data;
    DataShm &s = shm();
    unsigned put = 0, get = 0;
    if (d->data_path == nullptr || !shm_ring_indexes(s.ring, &put, &get)) return 0;
    // Only a mover that waits for this data service takes its blocks: one
    // that has ended its path would leave the operation waiting for ever.
    if (shm_state(d->data_path) != NDMPD_DP_CREATED_STATE ||
        field<uint32_t>(d->data_path, NDMPD_DP_ATTACHED_PID) != 0)
        return 0;
    d->data_path[NDMPD_DP_KIND] = static_cast<unsigned char>(role);
    shm_set_state(d->data_path, NDMPD_DP_RUNNING);
    // The process id last: the mover takes it as the sign that the rest is set.
    fence();
    set_field<uint32_t>(d->data_path, NDMPD_DP_ATTACHED_PID, static_cast<uint32_t>(pr__getpid()));
    shm_ring_post(s.ring);
    s.started = true;
    s.first_read = true;
    return 1;
}

// Ends the transfer but does not detach: the area stays mapped until set_datasma attaches another.
int dsterm_dsma(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    DataShm &s = shm();
    if (d->data_path == nullptr) return 0;
    const uint8_t state = shm_state(d->data_path);
    // A path this side has already ended is left alone, so a repeated cleanup does no harm.
    if (state == NDMPD_DP_DATA_ENDED) return 1;
    if (!s.started) {
        // A mover waiting for a data service that will not come learns it
        // now, rather than waiting for the DMA.
        if (*byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) != 0 && state == NDMPD_DP_CREATED_STATE &&
            field<uint32_t>(d->data_path, NDMPD_DP_ATTACHED_PID) == 0) {
            shm_set_state(d->data_path, NDMPD_DP_FILE_CLOSE);
            shm_ring_post(s.ring);
        }
        return 1;
    }
    // Cleared before the wait, so that data_shm_peer_gone does not report the mover's expected end
    // as a broken path.
    s.started = false;
    // A mover that ended first keeps its state: overwriting it would make the loop below wait for
    // an end that has already been announced.
    if (state != NDMPD_DP_MOVER_ENDED) {
        shm_set_state(d->data_path, NDMPD_DP_FILE_CLOSE);
        tio__printf(1, "dsterm_dsma: set session state to %d\n", NDMPD_DP_FILE_CLOSE);
        shm_ring_post(s.ring);
    }
    const int mover = field<int>(d->data_path, NDMPD_DP_CREATOR_PID);
    while (shm_state(d->data_path) != NDMPD_DP_MOVER_ENDED) {
        int err = 0;
        const int w = shm_ring_wait(s.ring, mover_ended, nullptr, kShmWaitUsec, &err);
        // Only a wait that did not succeed leads to the checks below, which keep a dead mover from
        // holding the service here for ever.
        if (w == 1) continue;
        int alive_err = 0;
        if (!pr__alive(mover, &alive_err)) {
            tio__printf(7, "dsterm_dsma: mover process %d died\n", mover);
            break;
        }
        if (!svc_datashmchk()) {
            tio__printf(7, "dsterm_dsma: svc_datashmchk returned error\n");
            break;
        }
    }
    if (d->data_path == nullptr) return 1;
    shm_set_state(d->data_path, NDMPD_DP_DATA_ENDED);
    tio__printf(1, "dsterm_dsma: set session state to %d\n", NDMPD_DP_DATA_ENDED);
    shm_ring_post(s.ring);
    return 1;
}

// Hands out a slot without moving an index. A backup gets the slot at put, waiting for room;
// svc_datashmwrite publishes it later. A null return means that the path is not started or has
// just been halted.
unsigned char *data_shm_get_buf(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    DataShm &s = shm();
    if (d->data_path == nullptr || !s.started) return nullptr;
    for (;;) {
        unsigned put = 0, get = 0;
        if (!shm_ring_indexes(s.ring, &put, &get)) {
            broken(cxt, "SvcndmpdGetBuf: the data path's ring is damaged\n");
            return nullptr;
        }
        // No wait here, even on an empty ring: the first buffer is asked for before any read, and
        // svc_datashmread waits until this slot is filled.
        if (d->restore_mode) return shm_ring_slot(s.ring, get);
        if ((put + 1) % s.ring.count != get) return shm_ring_slot(s.ring, put);
        int err = 0;
        const int w = shm_ring_wait(s.ring, has_room, nullptr, kShmWaitUsec, &err);
        if (w == 1 && shm_state(d->data_path) == NDMPD_DP_RUNNING) continue;
        if (w == -1) tio__printf(1, "SvcndmpdGetBuf: timeout waiting for buffer to write into\n");
        if (w == 0 && err != NDMPD_ERR_PEER_GONE)
            tio__printf(7, "SvcndmpdGetBuf: couldn't get a buffer to write into - %s\n",
                        er__get_error(err));
        // A timeout or a vanished peer is not fatal by itself: svc_datashmchk decides, and the
        // loop tries again if it finds the path usable.
        if ((w == 0 && err != NDMPD_ERR_PEER_GONE) || !svc_datashmchk()) {
            broken(cxt, "SvcndmpdGetBuf: the local data path ended\n");
            return nullptr;
        }
    }
}

// Returns the log line for the reason the path is lost, or null while it is usable or not started.
// The process id is checked only when asked for.
const char *data_shm_peer_gone(ndmpd_svc_context *cxt, bool process)
{
    ndmpd_data_record *d = cxt->data;
    DataShm &s = shm();
    if (d->data_path == nullptr || !s.started) return nullptr;
    const int mover = field<int>(d->data_path, NDMPD_DP_CREATOR_PID);
    int alive_err = 0;
    if (process && !pr__alive(mover, &alive_err))
        return "svc_datashmchk:    mover process has terminated\n";
    if (shm_state(d->data_path) == NDMPD_DP_MOVER_ENDED)
        return "svc_datashmchk:    mover ended session\n";
    unsigned put = 0, get = 0;
    if (!shm_ring_indexes(s.ring, &put, &get))
        return "svc_datashmchk:    the data path's ring is damaged\n";
    return nullptr;
}

// The buffer argument is ignored because the block already lies in the slot from data_shm_get_buf.
// That call has also made sure of room; fullness is not tested again here.
int svc_datashmwrite(unsigned char *, uint32_t size)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    DataShm &s = shm();
    unsigned put = 0, get = 0;
    if (cxt->data->data_path == nullptr || !shm_ring_indexes(s.ring, &put, &get)) {
        broken(cxt, "svc_datashmwrite:    data service halted - trouble reading from data SMA\n");
        return 0;
    }
    shm_ring_advance_put(s.ring, put);
    cxt->data->bytes_processed += size;
    shm_ring_post(s.ring);
    if (!svc_datashmchk()) {
        broken(cxt, "svc_datashmwrite:    data service halted - trouble reading from data SMA\n");
        return 0;
    }
    return 1;
}

// Gives back the slot of the previous block, then waits for the next one, so the caller must have
// finished with the previous block before calling.
int svc_datashmread(unsigned char *, uint32_t size)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    DataShm &s = shm();
    ndmpd_data_record *d = cxt->data;
    const char *trouble =
        "svc_datashmread:    data service halted - trouble reading from data SMA\n";
    unsigned put = 0, get = 0;
    if (d->data_path == nullptr || !shm_ring_indexes(s.ring, &put, &get)) {
        broken(cxt, trouble);
        return 0;
    }
    if (!s.first_read) {
        shm_ring_advance_get(s.ring, get);
        // A mover ahead of the restore waits for room in a full ring: woken
        // for every slot taken, it would read one record per wake-up, a
        // futex wake here and a switch there for each record. Woken once
        // half the ring is free, it refills it in one go. A mover that
        // waits is never left waiting: the ring drains below half unless
        // the restore ends, and its end posts.
        const unsigned taken = (get + 1) % s.ring.count;
        // Adding the count keeps the unsigned subtraction from wrapping below zero. With 8 slots,
        // put 2 and get 5, taken is 6 and filled is (2 + 8 - 6) % 8 = 4, which is half, so the
        // mover is woken; with put 4, filled is 6 and it is not.
        const unsigned filled = (put + s.ring.count - taken) % s.ring.count;
        if (filled <= s.ring.count / 2) shm_ring_post(s.ring);
    }
    s.first_read = false;
    for (;;) {
        if (!shm_ring_indexes(s.ring, &put, &get)) {
            broken(cxt, trouble);
            return 0;
        }
        // Tested before the mover's state, so blocks already in the ring are still delivered after
        // the mover has ended.
        if (put != get) break;
        int err = 0;
        const int w = shm_ring_wait(s.ring, has_data, nullptr, kShmWaitUsec, &err);
        if (w == 1 && shm_state(d->data_path) != NDMPD_DP_MOVER_ENDED) continue;
        if ((w == 0 && err != NDMPD_ERR_PEER_GONE) || !svc_datashmchk()) {
            broken(cxt, trouble);
            return 0;
        }
    }
    d->bytes_processed += size;
    return 1;
}

} // namespace kd::ndmpd
