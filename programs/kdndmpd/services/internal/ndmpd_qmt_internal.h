// Offsets of the QMT area and what the files of the QMT side share. The
// offsets are fixed by the client, which is another program: see the
// README beside the services for who writes each field.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_QMT_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_QMT_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_qmt.h"
#endif

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"

#define QMT_ERROR_FLAGS 0x001
#define QMT_STATE 0x002
#define QMT_MODE 0x003
#define QMT_CLIENT_PID 0x004
#define QMT_SERVICE_PID 0x008
#define QMT_QUIL 0x00c
#define QMT_FORMAT 0x00d
#define QMT_OPERATION 0x21c
#define QMT_PIECE 0x224
#define QMT_PIECE_SIZE 100
#define QMT_PIECE_COMPARED 99
#define QMT_UUID 0x468
#define QMT_SECTION 0x478
#define QMT_NUMA 0x490
#define QMT_ERROR_CODE 0x494
#define QMT_ERROR_TEXT 0x498
#define QMT_ERROR_TEXT_SIZE 1024
#define QMT_READY 0x898
#define QMT_BLOCK_STATES 0x899
#define QMT_RET_HEAD 0x998
#define QMT_RET_TAIL 0x999
#define QMT_RET_NEXT 0x99a
#define QMT_OFF_HEAD 0xa99
#define QMT_OFF_TAIL 0xa9a
#define QMT_OFF_NEXT 0xa9b
#define QMT_LOCK_CLIENT 0xb9a
#define QMT_LOCK_SERVICE 0xb9b
#define QMT_LOCK_TURN 0xb9c
#define QMT_LOCK_SPINS 0xba0
#define QMT_BLOCK_AREA_SIZE 0xbac
#define QMT_BLOCK_AREA_OFFSET 0xbb0
#define QMT_BLOCK_SIZE 0xbb4
#define QMT_HEADER_BYTES 0xbb8
#define QMT_SERVICE_BLOCKS 0xbc4
#define QMT_TO_WRITE 0xbc8
#define QMT_TO_READ 0xbc9
#define QMT_TO_SLOTS 0xbca
#define QMT_TO_MSG_SIZE 0xbcc
#define QMT_TO_STORAGE 0xbd0
#define QMT_SERVICE_TO_RING 0xbd8
#define QMT_FROM_WRITE 0xbe4
#define QMT_FROM_READ 0xbe5
#define QMT_FROM_SLOTS 0xbe6
#define QMT_FROM_MSG_SIZE 0xbe8
#define QMT_SERVICE_FROM_RING 0xbec
#define QMT_LOWEST_LEVEL 0xbf0
#define QMT_PW_REGION 0xbf4
#define QMT_PW_CLIENT 0xca4
#define QMT_PW_REGION2 0xcb4
#define QMT_CLIENT_WAIT 0xcbc
#define QMT_SERVICE_WAIT 0xcbd
// The smallest area: the fields above.
#define QMT_AREA_HEADER 0xcc0

// The post/wait slots of the two sides in the client's context.
#define QMT_PW_SLOT_CLIENT 0
#define QMT_PW_SLOT_SERVICE 1

// The most blocks an area holds: one state byte per index below 255.
#define QMT_MAX_BLOCKS 255

// Bit 0 of the wait-flag bytes and of the ready byte.
#define QMT_WAITING 0x1

namespace kd::ndmpd
{

inline volatile uint8_t *qmt_byte(unsigned char *area, int offset)
{
    return reinterpret_cast<volatile uint8_t *>(area + offset);
}

// Sets or clears bits of a byte the client reads.
inline void qmt_bits(unsigned char *area, int offset, uint8_t set, uint8_t clear)
{
    volatile uint8_t *b = qmt_byte(area, offset);
    *b = static_cast<uint8_t>((*b & ~clear) | set);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

template <typename T> T qmt_get(const unsigned char *area, int offset)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    T v;
    std::memcpy(&v, area + offset, sizeof v);
    return v;
}

template <typename T> void qmt_put(unsigned char *area, int offset, T v)
{
    std::memcpy(area + offset, &v, sizeof v);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The session as the data service took it at attach: the geometry is
// read once and checked, and every later index is checked against it.
struct QmtSession {
    ssm_handle *handle = nullptr;
    unsigned char *area = nullptr;
    uint32_t size = 0;
    uint32_t block_size = 0, header_bytes = 0;
    uint32_t blocks_offset = 0, nblocks = 0;
    uint32_t to_ring = 0, to_slots = 0;
    uint32_t from_ring = 0, from_slots = 0;
    uint32_t sent = 0; // messages sent
    pw_local_context pw{};
    bool pw_joined = false;
    int last_posted = QMT_NO_BLOCK; // headQMT_static
    int quil = 0;
    bool header_written = false;
    uint32_t blocks_backed_up = 0, blocks_restored = 0;
    int (*shmchk)(void) = nullptr;
    // A piece's loop runs: a DATA_ABORT served inside it leaves the area
    // to the loop's end.
    bool busy = false, term_pending = false;
};

QmtSession &qmt_session();
void qmt_register_errors();
// The state byte, checked to be one of the session states (0 otherwise).
int qmt_state();
void qmt_set_state(int state);
// Marks the client's area invalid (QMT_ERR_INVALID_STATE, error flag bit
// 2, state 3) with the text; returns 0 with *err set for the caller.
int qmt_invalid(const char *text, int *err);

// The data service's side (ndmpd_data_qmt.cpp).
// dsinit's QMT step: attach the area of SHMID and settle the QUIL flag
// (*value). False with *err, logged.
bool data_qmt_init(uint32_t *value, int *err);
// The backup of the piece through the data connection; the status (0, or
// QMT_STATUS_FAILED).
int data_qmt_backup(struct ndmpd_svc_context *cxt, int32_t backup_time);
// The read loop's entry routine of a QMT restore: the piece of the entry
// into the client's blocks; *result the status.
int data_qmt_extract(void *entry, int *result);
// The end of a piece's loop, also when the engine's exit left it from
// inside (a failed block transfer): a DATA_ABORT served in the loop leaves
// the area now.
void data_qmt_unwind(struct ndmpd_svc_context *cxt);
// Leaves an attached area (DATA_STOP, DATA_ABORT); while a piece's loop
// runs, at its end.
void data_qmt_leave(struct ndmpd_svc_context *cxt, const char *who);
// The end of the QMT session at DATA_STOP, once the area is left: the
// data service's own area loses its QMT byte (the next KDN ARGS sets it
// for the next piece), so a later operation of the same service is an
// ordinary one with its own block buffer; inside a QMT mover, the mover's
// end of the session (mover_qmt_end).
void data_qmt_end(struct ndmpd_svc_context *cxt);

} // namespace kd::ndmpd

#endif
