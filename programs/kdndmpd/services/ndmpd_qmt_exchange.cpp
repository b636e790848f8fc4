// The exchanges of the QMT session: messages through the two rings,
// blocks through the two lists under the two-flag lock, and the wake-ups.
// Every index read from the area is checked against the geometry taken at
// attach before a slot or a block is made from it.
#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/ipc/post_wait.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"

namespace
{

using kd::ndmpd::qmt_byte;
using kd::ndmpd::qmt_get;
using kd::ndmpd::qmt_put;
using kd::ndmpd::qmt_session;

constexpr int kPollMs = 50;
constexpr unsigned kWaitUsec = 5000000;
// Spins on the list lock between two looks at the session: the client
// holds the lock only for a few stores, so a long hold means it is gone.
constexpr uint32_t kSpinsPerCheck = 1u << 16;

void fence()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

unsigned char *ring_slot(uint32_t ring, unsigned i)
{
    return qmt_session().area + ring + static_cast<size_t>(i) * QMT_MSG_SIZE;
}

// The list lock: the data service's flag and the turn given to the
// client, then the spin while the client wants the lists and has the turn.
bool lock_lists(int *err)
{
    unsigned char *a = qmt_session().area;
    *qmt_byte(a, QMT_LOCK_SERVICE) = 1;
    fence();
    *qmt_byte(a, QMT_LOCK_TURN) = 1;
    fence();
    uint32_t spins = 0;
    while (*qmt_byte(a, QMT_LOCK_CLIENT) != 0 && *qmt_byte(a, QMT_LOCK_TURN) == 1) {
        ++spins;
        if (spins % kSpinsPerCheck == 0) {
            qmt_put<uint32_t>(a, QMT_LOCK_SPINS, spins);
            if (!shmem_check_state(1, err)) {
                *qmt_byte(a, QMT_LOCK_SERVICE) = 0;
                fence();
                return false;
            }
            sched_yield();
        }
        fence();
    }
    qmt_put<uint32_t>(a, QMT_LOCK_SPINS, spins);
    return true;
}

void unlock_lists()
{
    fence();
    *qmt_byte(qmt_session().area, QMT_LOCK_SERVICE) = 0;
    fence();
}

bool valid_block(unsigned index)
{
    return index < qmt_session().nblocks;
}

bool valid_link(unsigned link)
{
    return link == QMT_NO_BLOCK || valid_block(link);
}

} // namespace

int handle_msg(const qmt_message *msg)
{
    char text[QMT_MSG_TEXT];
    std::memcpy(text, msg->text, sizeof text);
    text[sizeof text - 1] = 0;
    const int code = static_cast<int>(msg->code);
    if (msg->level == QMT_LEVEL_ERROR) {
        tio__printf(7, "Error: from QMT client (code=%d): %s\n", code, text);
        return 0;
    }
    if (msg->level == QMT_LEVEL_WARNING)
        tio__printf(6, "Warning: from QMT client (code=%d): %s\n", code, text);
    else
        tio__printf(0, "    SHM: [handle_msg]  Message from QMT client (code=%d): %s\n", code,
                    text);
    return 1;
}

int shmem_send_msg(int flags, qmt_message *msg, int *err)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *err = 0;
    if (s.area == nullptr) {
        *err = QMT_ERR_SESSION_ENDED;
        return 0;
    }
    unsigned char *a = s.area;
    const int32_t size = qmt_get<int32_t>(a, QMT_TO_MSG_SIZE);
    if (size != QMT_MSG_SIZE) {
        tio__printf(
            7, "Error: size of memory needed for a message %d does not match message size %d !\n",
            QMT_MSG_SIZE, size);
        *err = QMT_ERR_INVALID_STATE;
        return 0;
    }
    msg->number = ++s.sent;
    msg->text[QMT_MSG_TEXT - 1] = 0;
    unsigned w = *qmt_byte(a, QMT_TO_WRITE), r = *qmt_byte(a, QMT_TO_READ);
    if (w >= s.to_slots || r >= s.to_slots)
        return kd::ndmpd::qmt_invalid("to-client ring index outside the ring", err);
    const auto full = [&] { return (w + 1) % s.to_slots == r; };
    if ((flags & QMT_MSG_NO_WAIT) != 0 && full()) return QMT_RING_BUSY;
    std::memcpy(ring_slot(s.to_ring, w), msg, QMT_MSG_SIZE);
    while (full()) {
        const int state = *qmt_byte(a, QMT_STATE);
        // A client that has ended the session reads no more: the last
        // messages of a normal end have no reader, which is no error.
        if (state == QMT_STATE_CLIENT_ENDED) {
            tio__printf(
                1, "    SHM: [shmem_send_msg] the client has ended the session; not sent: %s\n",
                msg->text);
            *err = QMT_ERR_SESSION_ENDED;
            return 0;
        }
        if (state != QMT_STATE_TRANSFER && state != QMT_STATE_FILE_CLOSE) {
            tio__printf(7, "Error: invalid shared state while sending message (state=%d)\n", state);
            *err = QMT_ERR_SESSION_ENDED;
            return 0;
        }
        if ((flags & QMT_MSG_DROP_OLDEST) != 0) {
            qmt_message oldest;
            std::memcpy(&oldest, ring_slot(s.to_ring, r), QMT_MSG_SIZE);
            handle_msg(&oldest);
            *qmt_byte(a, QMT_TO_READ) = static_cast<uint8_t>((r + 1) % s.to_slots);
            fence();
        } else {
            if (!shmem_check_state(1, err)) {
                char text[256];
                tio__printf(7, "Error in shmem_send_msg: %s\n",
                            kd::ndmpd::error_text(*err, text, sizeof text));
                return 0;
            }
            pr__msleep(kPollMs);
        }
        r = *qmt_byte(a, QMT_TO_READ);
        if (r >= s.to_slots)
            return kd::ndmpd::qmt_invalid("to-client ring index outside the ring", err);
    }
    fence();
    *qmt_byte(a, QMT_TO_WRITE) = static_cast<uint8_t>((w + 1) % s.to_slots);
    fence();
    return 1;
}

int recv_msg(int flags, qmt_message *msg, int *err)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *err = 0;
    if (s.area == nullptr) {
        *err = QMT_ERR_SESSION_ENDED;
        return 0;
    }
    unsigned char *a = s.area;
    for (;;) {
        const unsigned w = *qmt_byte(a, QMT_FROM_WRITE), r = *qmt_byte(a, QMT_FROM_READ);
        if (w >= s.from_slots || r >= s.from_slots)
            return kd::ndmpd::qmt_invalid("from-client ring index outside the ring", err);
        if ((flags & QMT_MSG_NO_WAIT) != 0 && w == r) return QMT_RING_BUSY;
        const int32_t size = qmt_get<int32_t>(a, QMT_FROM_MSG_SIZE);
        if (size != QMT_MSG_SIZE) {
            tio__printf(7, "Error: block size %d does not match message size %d !\n", size,
                        QMT_MSG_SIZE);
            *err = QMT_ERR_INVALID_STATE;
            return 0;
        }
        if (w != r) {
            fence();
            std::memcpy(msg, ring_slot(s.from_ring, r), QMT_MSG_SIZE);
            msg->text[QMT_MSG_TEXT - 1] = 0;
            fence();
            *qmt_byte(a, QMT_FROM_READ) = static_cast<uint8_t>((r + 1) % s.from_slots);
            fence();
            tio__printf(0,
                        "    SHM:  [recv_msg] got msg (num=%05d, code=%05d, woff=%03d, roff=%03d), "
                        "text: \"%s\"\n",
                        static_cast<int>(msg->number), static_cast<int>(msg->code), w, r,
                        msg->text);
            return 1;
        }
        const int state = *qmt_byte(a, QMT_STATE);
        if (state == QMT_STATE_CLIENT_ENDED || state == QMT_STATE_SERVICE_LEFT ||
            state == QMT_STATE_SERVICE_DONE) {
            tio__printf(7, "Error: unknown external error (state=%d)\n", state);
            *err = QMT_ERR_SESSION_ENDED;
            return 0;
        }
        if (!shmem_check_state(1, err)) return 0;
        pr__msleep(kPollMs);
    }
}

int shmem_message(int flags, int level, uint32_t code, int *err, const char *format, ...)
{
    *err = 0;
    kd::ndmpd::QmtSession &s = qmt_session();
    if (s.area == nullptr) return 1;
    if (level < qmt_get<int32_t>(s.area, QMT_LOWEST_LEVEL)) return 1;
    qmt_message msg{};
    msg.level = static_cast<uint32_t>(level);
    msg.code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg.text, sizeof msg.text, format, args);
    va_end(args);
    return shmem_send_msg(flags, &msg, err);
}

int shmem_wait(int *err)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *err = 0;
    unsigned char *a = s.area;
    // Both sides waiting could wait for each other: while the client
    // waits this side waits only a short pause, which ends as soon as the
    // client offers a block (it posts while this side's waiting bit is
    // up). A client that was posted a returned block and has not yet run
    // keeps its bit up for a moment: a plain sleep there cost every such
    // block the whole pause.
    const bool client_waits = (*qmt_byte(a, QMT_CLIENT_WAIT) & QMT_WAITING) != 0;
    kd::ndmpd::qmt_bits(a, QMT_SERVICE_WAIT, QMT_WAITING, 0);
    // What the waits are for, once more after the waiting bit is up: a
    // block offered or the piece ended before it was seen skipped its post.
    if (*qmt_byte(a, QMT_OFF_HEAD) != QMT_NO_BLOCK ||
        *qmt_byte(a, QMT_STATE) == QMT_STATE_FILE_CLOSE) {
        kd::ndmpd::qmt_bits(a, QMT_SERVICE_WAIT, 0, QMT_WAITING);
        return 1;
    }
    if (client_waits) {
        const int ok = pw__wait(&s.pw, kPollMs * 1000u, nullptr, err);
        kd::ndmpd::qmt_bits(a, QMT_SERVICE_WAIT, 0, QMT_WAITING);
        fence();
        return ok;
    }
    int e = 0;
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_DEBUG, 0, &e, "[shmem_wait]  starting to wait.");
    int ok = pw__wait(&s.pw, kWaitUsec, nullptr, err);
    if (ok) {
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_DEBUG, 0, &e, "[wait]  woken up by Tervane.");
    } else if (*err == PW_ERR_TIMED_OUT) {
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_DEBUG, 0, &e, "[shmem_wait]  wait timed out.");
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_DEBUG, 0, &e,
                      "[shmem_wait]  qmt state=0x%X, kd state=0x%X", *qmt_byte(a, QMT_CLIENT_WAIT),
                      *qmt_byte(a, QMT_SERVICE_WAIT));
    } else {
        char text[256];
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_ERROR, 0, &e,
                      "Error: wait failed (%s error: '%s').", "Keldrin",
                      kd::ndmpd::error_text(*err, text, sizeof text));
    }
    kd::ndmpd::qmt_bits(a, QMT_SERVICE_WAIT, 0, QMT_WAITING);
    fence();
    return ok;
}

int shmem_post(int *err)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *err = 0;
    unsigned char *a = s.area;
    const int head = *qmt_byte(a, QMT_RET_HEAD);
    const int qmt_wait = *qmt_byte(a, QMT_CLIENT_WAIT), kd_wait = *qmt_byte(a, QMT_SERVICE_WAIT);
    if ((qmt_wait & QMT_WAITING) == 0 || head == s.last_posted) return 1;
    // The client's slot is fixed: the wait id the client keeps in its
    // region is not trusted to name it.
    const pw_wait_id client{PW_WID_ATTACHED, QMT_PW_SLOT_CLIENT};
    int e = 0;
    if (!pw__post(&s.pw, &client, nullptr, err)) {
        if (*err == PW_ERR_TIMED_OUT) return 0;
        char text[256];
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_ERROR, 0, &e,
                      "Error: post failed (error: '%s', headQMT=%d, headQMT_static=%d, qmt "
                      "state=0x%X, kd state=0x%X\n",
                      kd::ndmpd::error_text(*err, text, sizeof text), head, s.last_posted, qmt_wait,
                      kd_wait);
        return 0;
    }
    shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_DEBUG, 0, &e,
                  "[post]  posted to Tervane: (headQMT=%d, headQMT_static=%d, qmt state=0x%X, kd "
                  "state=0x%X",
                  head, s.last_posted, qmt_wait, kd_wait);
    s.last_posted = head;
    return 1;
}

int shmem_take_block(int *index, int *timed_out, int *err)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *index = QMT_NO_BLOCK;
    *timed_out = 0;
    *err = 0;
    if (s.area == nullptr) {
        *err = QMT_ERR_SESSION_ENDED;
        return 0;
    }
    unsigned char *a = s.area;
    while (*qmt_byte(a, QMT_OFF_HEAD) == QMT_NO_BLOCK) {
        // The client's end of the piece with nothing offered: no block will
        // come, and a wait would return at once for the state, again and
        // again. The caller ends the piece as after a time-out.
        if (*qmt_byte(a, QMT_STATE) == QMT_STATE_FILE_CLOSE) {
            *timed_out = 1;
            return 1;
        }
        if (shmem_wait(err)) continue;
        if (*err == PW_ERR_TIMED_OUT) {
            *err = 0;
            *timed_out = 1;
            return 1;
        }
        char text[256];
        int e = 0;
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_WARNING, 0, &e,
                      "Warning: Process wait failed - %s.",
                      kd::ndmpd::error_text(*err, text, sizeof text));
        return 0;
    }
    if (!lock_lists(err)) return 0;
    const unsigned head = *qmt_byte(a, QMT_OFF_HEAD);
    const unsigned next = valid_block(head) ? *qmt_byte(a, QMT_OFF_NEXT + head) : QMT_NO_BLOCK;
    if (!valid_block(head) || !valid_link(next)) {
        unlock_lists();
        return kd::ndmpd::qmt_invalid("offered-block list outside the blocks", err);
    }
    *qmt_byte(a, QMT_OFF_HEAD) = static_cast<uint8_t>(next);
    if (next == QMT_NO_BLOCK) *qmt_byte(a, QMT_OFF_TAIL) = QMT_NO_BLOCK;
    *qmt_byte(a, QMT_OFF_NEXT + head) = QMT_NO_BLOCK;
    *qmt_byte(a, QMT_BLOCK_STATES + head) = QMT_BLOCK_HELD;
    unlock_lists();
    *index = static_cast<int>(head);
    return 1;
}

int shmem_give_block(int index, int *err)
{
    kd::ndmpd::QmtSession &s = qmt_session();
    *err = 0;
    if (s.area == nullptr) {
        *err = QMT_ERR_SESSION_ENDED;
        return 0;
    }
    unsigned char *a = s.area;
    if (index < 0 || !valid_block(static_cast<unsigned>(index)))
        return kd::ndmpd::qmt_invalid("returned block outside the blocks", err);
    if (!lock_lists(err)) return 0;
    const unsigned head = *qmt_byte(a, QMT_RET_HEAD), tail = *qmt_byte(a, QMT_RET_TAIL);
    if (head == QMT_NO_BLOCK) {
        *qmt_byte(a, QMT_RET_HEAD) = static_cast<uint8_t>(index);
    } else if (!valid_block(head) || !valid_block(tail)) {
        unlock_lists();
        return kd::ndmpd::qmt_invalid("returned-block list outside the blocks", err);
    } else {
        *qmt_byte(a, QMT_RET_NEXT + tail) = static_cast<uint8_t>(index);
    }
    *qmt_byte(a, QMT_RET_TAIL) = static_cast<uint8_t>(index);
    *qmt_byte(a, QMT_RET_NEXT + index) = QMT_NO_BLOCK;
    *qmt_byte(a, QMT_BLOCK_STATES + index) = QMT_BLOCK_RETURNED;
    unlock_lists();
    if (index == s.last_posted) s.last_posted = QMT_NO_BLOCK;
    if (!shmem_post(err)) {
        char text[256];
        int e = 0;
        shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_WARNING, 0, &e,
                      "Warning: post to NDMP Data Service failed - %s.",
                      kd::ndmpd::error_text(*err, text, sizeof text));
        return 0;
    }
    return 1;
}
