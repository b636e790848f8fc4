// The QMT session of the data service: attach, the checks of the area and
// of the client, the encryption flag, and the leave.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"

namespace
{

// The one session of this process, which qmt_session also hands to other code. A null area means
// that nothing is attached. qmt_state and qmt_set_state don't test for that, so they may be called
// only between an attach and detach.
kd::ndmpd::QmtSession g_qmt;

// The post/wait trace level from the engine's debug count.
int pw_level(int debug)
{
    // The scale is turned round: a debug count of 0 or less gives 4, 1 gives 3, 3 gives 1, and 4
    // or more gives 0.
    return debug <= 0 ? 4 : debug >= 4 ? 0 : 4 - debug;
}

// A span of the area: [offset, offset + bytes) inside size.
bool inside(uint64_t offset, uint64_t bytes, uint64_t size)
{
    // Written as a subtraction so that a huge offset or length can't wrap the sum back into range;
    // the first test keeps size - offset from going below zero.
    return offset <= size && bytes <= size - offset;
}

// The geometry the client wrote: the block area and both rings after it
// must lie in the area beyond the fixed fields.
bool take_geometry(kd::ndmpd::QmtSession &s, int blocking_factor, int *err)
{
    using kd::ndmpd::qmt_get;
    unsigned char *a = s.area;
    // The blocking factor counts units of 512 bytes, so 128 gives blocks of 65536. Format 1 takes
    // 512 bytes of header, so a factor of 1 would leave no room for data and is refused below.
    s.block_size = static_cast<uint32_t>(blocking_factor) * 512u;
    s.header_bytes = a[QMT_FORMAT] == 1 ? 512u : 0u;
    // The client's fields are copied once, and the copies are what is checked and used, so a later
    // change in the shared area can't shift the bounds.
    const uint32_t area_bytes = qmt_get<uint32_t>(a, QMT_BLOCK_AREA_SIZE);
    s.blocks_offset = qmt_get<uint32_t>(a, QMT_BLOCK_AREA_OFFSET);
    const uint32_t storage = qmt_get<uint32_t>(a, QMT_TO_STORAGE);
    s.to_slots = a[QMT_TO_SLOTS];
    s.from_slots = a[QMT_FROM_SLOTS];
    char text[128] = "";
    if (s.block_size == 0 || s.block_size <= s.header_bytes)
        std::snprintf(text, sizeof text, "block size %u does not hold a block", s.block_size);
    else if (s.blocks_offset < QMT_AREA_HEADER || !inside(s.blocks_offset, area_bytes, s.size))
        std::snprintf(text, sizeof text, "block area (%u bytes at %u) outside the area", area_bytes,
                      s.blocks_offset);
    else if (s.to_slots < 2 || s.from_slots < 2 ||
             storage < static_cast<uint64_t>(s.to_slots) * QMT_MSG_SIZE)
        std::snprintf(text, sizeof text, "message rings of %u and %u slots, %u bytes", s.to_slots,
                      s.from_slots, storage);
    else {
        // The rings follow the blocks without a gap, summed in 64 bits so that the check sees the
        // true end. Blocks at 4096 taking 65536 bytes, with 8192 bytes of storage, put one ring at
        // 69632 and the other at 77824. The narrowing loses nothing once both spans fit the 32-bit
        // size; if they don't, the text ends the attach.
        const uint64_t to = static_cast<uint64_t>(s.blocks_offset) + area_bytes;
        const uint64_t from = to + storage;
        if (!inside(to, storage, s.size) ||
            !inside(from, static_cast<uint64_t>(s.from_slots) * QMT_MSG_SIZE, s.size))
            std::snprintf(text, sizeof text, "message rings outside the area");
        s.to_ring = static_cast<uint32_t>(to);
        s.from_ring = static_cast<uint32_t>(from);
    }
    // An empty text means that the checks above passed; qmt_invalid gives 0, which comes back as
    // false.
    if (text[0] != 0) return kd::ndmpd::qmt_invalid(text, err);
    // Only whole blocks count: 200000 bytes hold 3 blocks of 65536, and the rest goes unused. A
    // surplus is cut to QMT_MAX_BLOCKS, while no block at all is an error.
    s.nblocks = area_bytes / s.block_size;
    if (s.nblocks > QMT_MAX_BLOCKS) s.nblocks = QMT_MAX_BLOCKS;
    if (s.nblocks == 0) return kd::ndmpd::qmt_invalid("block area holds no block", err);
    // The data service's own places: offsets, since its addresses do not
    // fit the fields and mean nothing to the client.
    kd::ndmpd::qmt_put<uint32_t>(a, QMT_SERVICE_BLOCKS, s.blocks_offset);
    kd::ndmpd::qmt_put<uint32_t>(a, QMT_SERVICE_TO_RING, s.to_ring);
    kd::ndmpd::qmt_put<uint32_t>(a, QMT_SERVICE_FROM_RING, s.from_ring);
    kd::ndmpd::qmt_put<uint32_t>(a, QMT_BLOCK_SIZE, s.block_size);
    kd::ndmpd::qmt_put<uint32_t>(a, QMT_HEADER_BYTES, s.header_bytes);
    return 1;
}

// Joins the client's post/wait context once its region looks like one.
bool join_pw(kd::ndmpd::QmtSession &s, int debug, int *err)
{
    // Needs a matching pw__term: the failure path below calls it, and after success pw_joined
    // passes that duty to detach or shmem_term.
    pw__init();
    pw__setioctx(nullptr, nullptr, pw_level(debug), err);
    auto *shared = reinterpret_cast<pw_shared_context *>(s.area + QMT_PW_REGION);
    // The client fills this region, so it is looked at before the library uses it: the service's
    // slot must be among max_processes, and the name must end within its field to be usable as a
    // string.
    if (shared->max_processes <= QMT_PW_SLOT_SERVICE || shared->max_processes > PW_MAX_PROCESSES ||
        std::memchr(shared->name, 0, sizeof shared->name) == nullptr) {
        *err = PW_ERR_NOT_INITIALISED;
    } else {
        pw_wait_id wid{};
        if (pw__ctxinit(&s.pw, shared, nullptr, &wid, QMT_PW_SLOT_SERVICE, 0, 0, err)) {
            s.pw_joined = true;
            return true;
        }
    }
    char text[256];
    tio__printf(7, "Error: Tervane-specific post/wait initialization failed: '%s'.\n",
                kd::ndmpd::error_text(*err, text, sizeof text));
    pw__term();
    return false;
}

// Lets go of the area with no closing exchange; shmem_term does the orderly leave and ends here.
// The post/wait context goes first because it lies inside the mapped area. Errors are dropped, and
// the fresh session value marks the area as gone for later calls.
void detach()
{
    int err = 0;
    if (g_qmt.pw_joined) {
        pw__ctxreset(&g_qmt.pw, nullptr, 0, &err);
        pw__term();
    }
    if (g_qmt.handle != nullptr) ssm__detach(g_qmt.handle, &err);
    ssm__term();
    g_qmt = kd::ndmpd::QmtSession{};
}

// Leaves an error in the area for the client and traces it. The area must be attached. The trace
// has its own error variable, so the reason the caller already holds survives.
void area_error(const char *where, const char *text)
{
    unsigned char *a = g_qmt.area;
    kd::ndmpd::qmt_bits(a, QMT_ERROR_FLAGS, QMT_FLAG_SERVICE_ERROR, 0);
    kd::ndmpd::qmt_put<int32_t>(a, QMT_ERROR_CODE, QMT_SERVICE_ERROR_CODE);
    std::snprintf(reinterpret_cast<char *>(a + QMT_ERROR_TEXT), QMT_ERROR_TEXT_SIZE, "%s", text);
    int err = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &err,
                  "[%s] setting error (flag=0x%x,code=%d,text='%s').", where,
                  a[QMT_ERROR_FLAGS], QMT_SERVICE_ERROR_CODE, text);
}

} // namespace

namespace kd::ndmpd
{

QmtSession &qmt_session()
{
    return g_qmt;
}

void qmt_register_errors()
{
    // Repeated attaches register the table once. rows is static as well, so that it outlives this
    // call.
    static bool registered = false;
    if (registered) return;
    registered = true;
    static const er_table_row rows[] = {NDMPD_QMT_ERRORS(ER_TABLE_ROW){0, nullptr}};
    er__register("qmt", "KD NDMP server QMT side", rows);
}

// A byte outside the known range comes back as 0. The wait loops look for one particular state, so
// a stray value keeps them waiting until shmem_check_state reports it.
int qmt_state()
{
    const int st = *qmt_byte(g_qmt.area, QMT_STATE);
    return st >= QMT_STATE_SETUP && st <= QMT_STATE_SERVICE_DONE ? st : 0;
}

// The fences keep earlier writes to the area, such as an error's code and text, ahead of the state
// byte, so that a client acting on the new state finds them in place.
void qmt_set_state(int state)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    *qmt_byte(g_qmt.area, QMT_STATE) = static_cast<uint8_t>(state);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Reports an unusable area in the log, to the client and through err, and gives 0 so that the
// caller can return it directly. The state changes last, since the client may act on it at once.
int qmt_invalid(const char *text, int *err)
{
    tio__printf(7, "Error: invalid QMT area: %s\n", text);
    if (g_qmt.area != nullptr) {
        kd::ndmpd::qmt_bits(g_qmt.area, QMT_ERROR_FLAGS, QMT_FLAG_SERVICE_ERROR, 0);
        qmt_put<int32_t>(g_qmt.area, QMT_ERROR_CODE, QMT_SERVICE_ERROR_CODE);
        std::snprintf(reinterpret_cast<char *>(g_qmt.area + QMT_ERROR_TEXT), QMT_ERROR_TEXT_SIZE,
                      "invalid QMT area: %s", text);
        qmt_set_state(QMT_STATE_SERVICE_LEFT);
    }
    *err = QMT_ERR_INVALID_STATE;
    return 0;
}

} // namespace kd::ndmpd

// Returns 1 once the client is ready; on failure 0, with err set and nothing left attached. Size,
// geometry and post/wait are settled in that order, each relying on the one before. shmchk may be
// null; otherwise it is the caller's own test, where 0 ends the session.
int shmem_init(const char *name, int blocking_factor, int trace, int (*shmchk)(void), int *err)
{
    *err = 0;
    kd::ndmpd::qmt_register_errors();
    // A session still open is dropped here without the closing exchange of shmem_term.
    if (g_qmt.area != nullptr) detach();
    ssm__init();
    ssm_handle *h = nullptr;
    if (!ssm__attach(name, 0, nullptr, 0, &h, err)) {
        tio__printf(7, "Error: could not attach to QMT shared memory area in '%s' (error %d)\n",
                    name, *err);
        ssm__term();
        return 0;
    }
    g_qmt.handle = h;
    g_qmt.area = static_cast<unsigned char *>(h->address);
    g_qmt.size = static_cast<uint32_t>(h->mapped_size);
    g_qmt.shmchk = shmchk;
    // The fixed fields must fit before take_geometry and join_pw read them at their offsets.
    if (g_qmt.size < QMT_AREA_HEADER) {
        tio__printf(7, "Error: QMT shared memory area '%s' of %u bytes is too small\n", name,
                    g_qmt.size);
        g_qmt.area = nullptr; // nothing of it may be written
        detach();
        *err = QMT_ERR_INVALID_STATE;
        return 0;
    }
    if (!take_geometry(g_qmt, blocking_factor, err) || !join_pw(g_qmt, trace, err)) {
        detach();
        return 0;
    }
    g_qmt.last_posted = QMT_NO_BLOCK;
    kd::ndmpd::qmt_put<int32_t>(g_qmt.area, QMT_SERVICE_PID, pr__getpid());
    // The client's ready bit, checking the session while it is not set.
    while ((*kd::ndmpd::qmt_byte(g_qmt.area, QMT_READY) & QMT_WAITING) == 0) {
        // Without this check, a client that died before setting the bit would keep the service
        // polling for ever.
        if (!shmem_check_state(0, err)) {
            area_error("init", "[init]  shared memory error.");
            detach();
            return 0;
        }
        pr__msleep(100);
    }
    return 1;
}

// Tells whether the session can go on. The first test that fails sets err and gives 0; when they
// pass, the result is 1 and err is left alone. quiet drops the log line and the message, for a
// caller that words the failure itself.
int shmem_check_state(int quiet, int *err)
{
    unsigned char *a = g_qmt.area;
    if (a == nullptr) {
        *err = QMT_ERR_SESSION_ENDED;
        return 0;
    }
    const int state = *kd::ndmpd::qmt_byte(a, QMT_STATE);
    const int mode = *kd::ndmpd::qmt_byte(a, QMT_MODE);
    const int pid = kd::ndmpd::qmt_get<int32_t>(a, QMT_CLIENT_PID);
    // Flags stop the session unless the end-of-data bit is among them: shmem_term sets that bit in
    // a normal restore and goes on calling this check while it waits.
    const int flags = *kd::ndmpd::qmt_byte(a, QMT_ERROR_FLAGS);
    int alive_err = 0;
    char text[QMT_MSG_TEXT] = "";
    if (state == 0 || state > QMT_STATE_SERVICE_DONE) {
        *err = QMT_ERR_INVALID_STATE;
        std::snprintf(text, sizeof text, "Warning: invalid QMT state (%d).", state);
    } else if (mode == 0 || mode > 3) {
        *err = QMT_ERR_INVALID_MODE;
        std::snprintf(text, sizeof text, "Warning: invalid QMT mode (%d).", mode);
    } else if (pid <= 0 || !pr__alive(pid, &alive_err)) {
        *err = QMT_ERR_CLIENT_DIED;
        std::snprintf(text, sizeof text, "Warning: Tervane instance has died (pid=%d).", pid);
    } else if (flags != 0 && (flags & QMT_FLAG_END_OF_DATA) == 0) {
        *err = QMT_ERR_ERROR_FLAG;
        std::snprintf(text, sizeof text,
                      "Warning: Error flag raised.  caught/current errors = (%d/%d))).", flags,
                      flags);
    } else if (g_qmt.shmchk != nullptr && !g_qmt.shmchk()) {
        *err = QMT_ERR_SESSION_ENDED;
        // The caller's own test ended the session, which is reported through err alone, with no
        // log line or message.
        return 0;
    } else {
        return 1;
    }
    if (!quiet) {
        tio__printf(6, "%s\n", text);
        // Kept apart from err, so that sending the message can't overwrite the reason.
        int send_err = 0;
        shmem_message(QMT_MSG_NO_WAIT, QMT_LEVEL_WARNING, static_cast<uint32_t>(*err), &send_err,
                      "%s", text);
    }
    return 0;
}

// In modes other than 3 this first waits for a block or for the file's close. After a result of 1,
// the caller must look at again before flag: following a timeout again is 1, flag is untouched and
// the call has to be repeated. 0 means failure, with the reason in err.
int shmem_check_encryption(int *flag, int *again, int *err)
{
    *again = 0;
    *err = 0;
    unsigned char *a = g_qmt.area;
    if (a == nullptr) {
        *err = QMT_ERR_SESSION_ENDED;
        return 0;
    }
    if (*kd::ndmpd::qmt_byte(a, QMT_MODE) != 3) {
        while (*kd::ndmpd::qmt_byte(a, QMT_OFF_HEAD) == QMT_NO_BLOCK &&
               kd::ndmpd::qmt_state() != QMT_STATE_FILE_CLOSE) {
            // Being woken doesn't prove that a block has come, so the conditions are tested again.
            if (shmem_wait(err)) continue;
            if (*err == PW_ERR_TIMED_OUT) {
                *err = 0;
                *again = 1;
                // A timeout is no error while the session is still sound, which this call finds
                // out.
                return shmem_check_state(0, err);
            }
            char text[256];
            int send_err = 0;
            shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_WARNING, 0, &send_err,
                          "Warning: Process wait failed - %s.",
                          kd::ndmpd::error_text(*err, text, sizeof text));
            return 0;
        }
    }
    // Reduced to 0 or 1 whatever the byte holds, and kept in the session as well as handed back.
    g_qmt.quil = *kd::ndmpd::qmt_byte(a, QMT_QUIL) != 0 ? 1 : 0;
    *flag = g_qmt.quil;
    int send_err = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &send_err,
                  "[shmem_check_encryption] QUIL encryption flag is set to %d", g_qmt.quil);
    return 1;
}

// Gives null when nothing is attached or the index is out of range. With blocks of 65536 bytes
// starting at 4096, index 2 lies at 135168 in the area.
unsigned char *shmem_block(int index)
{
    if (g_qmt.area == nullptr || index < 0 || static_cast<uint32_t>(index) >= g_qmt.nblocks)
        return nullptr;
    return g_qmt.area + g_qmt.blocks_offset + static_cast<size_t>(index) * g_qmt.block_size;
}

uint32_t shmem_block_size(void)
{
    return g_qmt.block_size;
}

int shmem_attached(void)
{
    return g_qmt.area != nullptr;
}

// 0 also comes back when nothing is attached or the header isn't written yet, so it is no proof
// that a block is waiting.
int shmem_no_block_ready(void)
{
    return g_qmt.area != nullptr && g_qmt.header_written &&
           *kd::ndmpd::qmt_byte(g_qmt.area, QMT_OFF_HEAD) == QMT_NO_BLOCK;
}

void shmem_set_ids(const unsigned char uuid[16], uint32_t first_section)
{
    // A piece's id stays with the piece: nothing over another area.
    if (g_qmt.area == nullptr) return;
    // A null uuid leaves the id already in the area; the section is written either way.
    if (uuid != nullptr) std::memcpy(g_qmt.area + QMT_UUID, uuid, 16);
    kd::ndmpd::qmt_put<uint32_t>(g_qmt.area, QMT_SECTION, first_section);
}

// The area gets the fixed QMT_SERVICE_ERROR_CODE, while the caller's code travels in the message
// alone. The flag has later effects: shmem_term won't announce the end of data, and
// shmem_check_state fails unless the end-of-data bit is set too.
void shmem_set_error(uint32_t code, const char *text)
{
    if (g_qmt.area == nullptr) return;
    unsigned char *a = g_qmt.area;
    kd::ndmpd::qmt_bits(a, QMT_ERROR_FLAGS, QMT_FLAG_SERVICE_ERROR, 0);
    kd::ndmpd::qmt_put<int32_t>(a, QMT_ERROR_CODE, QMT_SERVICE_ERROR_CODE);
    std::snprintf(reinterpret_cast<char *>(a + QMT_ERROR_TEXT), QMT_ERROR_TEXT_SIZE, "%s", text);
    int err = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_ERROR, code, &err, "%s", text);
}

// The orderly leave: a restore announces its end and waits for the file's close, the close is
// confirmed and the client's end awaited, then post/wait and the area are given up. With nothing
// attached it succeeds at once. Trouble in the waits doesn't stop the leave; only a failed
// post/wait cleanup gives 0.
int shmem_term(int *err)
{
    *err = 0;
    unsigned char *a = g_qmt.area;
    if (a == nullptr) return 1;
    int e = 0;
    tio__printf(3, "shmem_term:    leaving the QMT area (state %d)\n", a[QMT_STATE]);
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &e, "[term]  entered.");
    const int32_t op = kd::ndmpd::qmt_get<int32_t>(a, QMT_OPERATION);
    // The end of data tells the client its piece is whole: not after an
    // error of the data service, which the area keeps for the client.
    if (op == QMT_OP_RESTORE && (a[QMT_ERROR_FLAGS] & QMT_FLAG_SERVICE_ERROR) == 0) {
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &e, "[term]  setting EOF.");
        kd::ndmpd::qmt_bits(a, QMT_ERROR_FLAGS, QMT_FLAG_END_OF_DATA, QMT_FLAG_SERVICE_ERROR);
        kd::ndmpd::qmt_put<int32_t>(a, QMT_ERROR_CODE, 0);
        a[QMT_ERROR_TEXT] = 0;
        while (kd::ndmpd::qmt_state() != QMT_STATE_FILE_CLOSE) {
            // Posted in each round, so a client that missed one wake-up gets another after about
            // 100 ms.
            shmem_post(&e);
            if (!shmem_check_state(0, &e)) {
                area_error("term", "[term]  shared memory error.");
                break;
            }
            pr__msleep(100);
        }
    }
    // Holds after the wait above or, in other operations, when the client has already closed the
    // file. With a different state there is nothing to confirm, so it is reported and the leave
    // goes on.
    if (kd::ndmpd::qmt_state() == QMT_STATE_FILE_CLOSE) {
        kd::ndmpd::qmt_set_state(QMT_STATE_SERVICE_DONE);
        shmem_post(&e);
        while (kd::ndmpd::qmt_state() != QMT_STATE_CLIENT_ENDED) {
            // Quiet, because the line built below words the failure.
            if (!shmem_check_state(1, &e)) {
                char text[256], line[QMT_MSG_TEXT];
                std::snprintf(line, sizeof line, "[term]  error waiting for session end : %s.",
                              kd::ndmpd::error_text(e, text, sizeof text));
                area_error("term", line);
                break;
            }
            pr__msleep(100);
        }
    } else {
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_ERROR, 0, &e,
                      "Error: Invalid QMT shared state: 0x%X", *kd::ndmpd::qmt_byte(a, QMT_STATE));
    }
    if (g_qmt.pw_joined) {
        // On failure the call ends here, with the area still attached and pw_joined still set.
        if (!pw__ctxreset(&g_qmt.pw, nullptr, 0, err)) {
            char text[256];
            tio__printf(7, "Error: Tervane-specific post/wait cleanup failed: '%s'.\n",
                        kd::ndmpd::error_text(*err, text, sizeof text));
            return 0;
        }
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_TRACE, 0, &e,
                      "[term]  Tervane-specific post/wait cleanup succeeded.");
        // Cleared so that detach doesn't reset the context and end the library a second time.
        g_qmt.pw_joined = false;
        pw__term();
    }
    // Has to come before detach, which unmaps the area and clears g_qmt.
    kd::ndmpd::qmt_set_state(QMT_STATE_SERVICE_LEFT);
    detach();
    tio__printf(3, "shmem_term:    QMT area left\n");
    return 1;
}
