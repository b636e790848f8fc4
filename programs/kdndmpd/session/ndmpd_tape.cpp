// TAPE requests of the session: checked here, carried out by the mover
// service, which the first TAPE_OPEN starts.
#include <cstring>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_tape_bodies.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::session_of;

constexpr const char kReadTag[] = "ndmp/tape/readbuf";
constexpr const char kCdbTag[] = "CVndmpd/tape/executeCdb";

// A reply of type R carrying only its error.
template <typename R = ndmp_error_reply> void reply_error(ndmp_connection *conn, uint32_t error)
{
    // The fields beside the error go out as zero. As the reply passes through ndmpdSendReply, it
    // also clears reply-ready and the rings for the next request.
    R r{};
    r.error = error;
    ndmpdSendReply(conn, &r);
}

void log_error(ndmpd_session *s, const char *text)
{
    // The text is passed as an argument of "%s", so a percent sign in it is not read as a format.
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s", text);
}

// The mover's tape record when a tape is open, else null.
ndmpd_tape_record *open_tape(ndmpd_session *s)
{
    // Without a mover area no TAPE_OPEN has started the service, so there is no record to look at.
    // With one, the record lies in the shared area and a negative handle means that no tape is
    // open.
    if (s == nullptr || s->mover_area == nullptr) return nullptr;
    ndmpd_tape_record *t = kd::ndmpd::tape_of(s->mover_area);
    return t->handle >= 0 ? t : nullptr;
}

// The open check every request but TAPE_OPEN makes: null after the reply.
template <typename R = ndmp_error_reply>
ndmpd_tape_record *check_open(ndmp_connection *conn, ndmpd_session *s)
{
    // R has to be the reply type of the request being served, since the refusal is sent in that
    // form. A caller that gets null must return without a second reply.
    ndmpd_tape_record *t = open_tape(s);
    if (t == nullptr) reply_error<R>(conn, NDMP_DEV_NOT_OPEN_ERR);
    return t;
}

bool mover_busy(const ndmpd_session *s)
{
    // The area is read without a null check, so callers come here only after check_open has given
    // them a record.
    uint32_t state = kd::ndmpd::field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_STATE);
    return state == 1 || state == 2; // LISTEN, ACTIVE
}

uint32_t limit_of(const ndmpd_tape_record *t)
{
    // A null record or a max_xfer of 0 gives NDMPD_XFER_LIMIT. A smaller max_xfer lowers the
    // limit, a larger one does not raise it.
    return t != nullptr && t->max_xfer > 0 && t->max_xfer < NDMPD_XFER_LIMIT ? t->max_xfer
                                                                             : NDMPD_XFER_LIMIT;
}

// Waits for the answer; on failure logs text to the DMA and gives the
// undefined error.
uint32_t wait(ndmpd_session *s, const char *text)
{
    int err = 0;
    if (ndmpdWaitReply(s, s->mover_area, &s->mover_pw, &err)) return NDMP_NO_ERR;
    // The wait's own error is not passed on: whatever went wrong, the DMA gets the undefined error
    // and this text. The LOG goes out before the caller's reply.
    log_error(s, text);
    return NDMPD_UNDEFINED_ERR;
}

// Sends a request of one message and waits until the service has answered:
// 0, or the error to reply.
uint32_t post(ndmpd_session *s, uint32_t code, const void *body, size_t size, const char *text)
{
    // This fails when the ring does not pass its check or the body is larger than a slot. The
    // service has not been told of a request then, so there is nothing to wait for and no LOG is
    // sent.
    if (!kd::ndmpd::send_request(&s->mover_pw, s->mover_area, code, body, size))
        return NDMPD_UNDEFINED_ERR;
    return wait(s, text);
}

// Takes the first message of an answer the service has given: 0, or the
// error to reply.
uint32_t first_answer(ndmpd_session *s, std::vector<unsigned char> *answer)
{
    int err = 0;
    // Passing true skips the wait inside take_answer, so a successful wait() must come before this
    // call.
    if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, answer, &err))
        return NDMPD_UNDEFINED_ERR;
    return NDMP_NO_ERR;
}

// One message of a request that may take several: the first starts it, each
// further one waits for room. False when that wait failed (*err).
bool send_part(ndmpd_session *s, uint32_t code, bool first, const void *msg, size_t size, int *err)
{
    *err = 0;
    // Only the first part may use send_request: it resets the ring, and a second call would throw
    // away parts the service has not read yet. A false result with *err still 0 means that the
    // message could not be put into the ring.
    return first ? kd::ndmpd::send_request(&s->mover_pw, s->mover_area, code, msg, size)
                 : kd::ndmpd::send_more(&s->mover_pw, s->mover_area, msg, size, err);
}

// A request of one message and its first answer: 0, or the error to reply.
uint32_t exchange(ndmpd_session *s, uint32_t code, const void *body, size_t size,
                  std::vector<unsigned char> *answer, const char *who)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s:   trouble waiting for reply from service\n", who);
    uint32_t error = post(s, code, body, size, text);
    // The answer is filled only when the result is NDMP_NO_ERR; callers must test that before they
    // read from it.
    return error != NDMP_NO_ERR ? error : first_answer(s, answer);
}

uint32_t first_word(const std::vector<unsigned char> &a)
{
    // These answers begin with their 32-bit error. take_answer hands over a whole slot, zeroed
    // when the service left no message, so an empty answer reads as error 0.
    uint32_t v = 0;
    std::memcpy(&v, a.data(), 4);
    return v;
}

// Makes the mover's area and starts the service. False after the reply.
template <typename Reply> void get_state(ndmp_connection *conn, const char *failure)
{
    ndmpd_session *s = session_of(conn);
    // Serves all three protocol versions; Reply decides both the form of an error and the layout
    // the answer is read in.
    if (check_open<Reply>(conn, s) == nullptr) return;
    std::vector<unsigned char> a;
    uint32_t error = exchange(s, 0x302, nullptr, 0, &a, "ndmpdTapeGetState");
    if (error != NDMP_NO_ERR) return reply_error<Reply>(conn, error);
    Reply r{};
    // The answer's bytes are taken as the reply structure itself, so the service must write the
    // layout of the version that start_mover_service put in the area.
    std::memcpy(&r, a.data(), sizeof r);
    if (!ndmpdSendReply(conn, &r) && failure != nullptr) tio__printf(7, "%s", failure);
}

} // namespace

namespace kd::ndmpd
{

// A running service is kept, so each TAPE_OPEN can call this. On false the error reply has already
// been sent and the caller just returns.
bool start_mover_service(ndmp_connection *conn, ndmpd_session *s)
{
    if (s->mover_area != nullptr) return true;
    char name[NDMPD_SHM_NAME_SIZE];
    int err = 0;
    if (ndmpdshmcreate(0, nullptr, &s->mover_area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_MOVER, name,
                       &err) &&
        ndmpdpwinit(&s->mover_pw, s->mover_area, NDMPD_AREA_SERVICE, 0)) {
        const uint16_t version = ndmpGetVersion(conn);
        // Stored before SvcStart, so that the new process finds the version in its area from the
        // beginning.
        kd::ndmpd::set_field<uint32_t>(s->mover_area, NDMPD_SA_VERSION, version);
        if (SvcStart(s, name, NDMPD_SHM_MODE_MOVER, version)) return true;
    }
    // Undoes only the steps that succeeded. The wake-ups are ended before the area is destroyed,
    // because ending them still uses it.
    if (s->mover_area != nullptr) {
        if (s->mover_pw.initialised) ndmpdpwterm(&s->mover_pw, s->mover_area, NDMPD_AREA_SERVICE);
        ndmpdshmdestroy(&s->mover_area, NDMPD_AREA_SERVICE, &err);
    }
    // The reply goes first because the LOG after it is marked as associated, which ties it to the
    // last reply sent.
    reply_error(conn, NDMPD_UNDEFINED_ERR);
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "Could not start the mover/tape service");
    return false;
}

} // namespace kd::ndmpd

extern "C" {

void ndmpdTapeOpen(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_tape_open_request *>(body);
    // Mode and name are checked before the service is started, so a malformed request does not
    // cost a process.
    if (req->mode != NDMPD_TAPE_READ && req->mode != NDMPD_TAPE_RDWR &&
        req->mode != NDMPD_TAPE_RAW && req->mode != NDMPD_TAPE_RAW_V2)
        return reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
    ndmpd_tape_open_body b{};
    const char *name = req->device != nullptr ? req->device : "";
    // A name of exactly sizeof b.name characters is refused too, as its terminator would not fit
    // in the strcpy below.
    if (std::strlen(name) >= sizeof b.name) return reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
    if (!kd::ndmpd::start_mover_service(conn, s)) return;
    std::strcpy(b.name, name);
    b.mode = req->mode;
    b.disable_async_io = static_cast<uint32_t>(kd::ndmpd::disable_async_io());
    std::vector<unsigned char> a;
    uint32_t error = exchange(s, 0x300, &b, sizeof b, &a, "ndmpdTapeOpen");
    // A failed exchange gives its own error; otherwise the DMA gets the service's result, so a
    // device that could not be opened is reported from there.
    reply_error(conn, error != NDMP_NO_ERR ? error : first_word(a));
}

void ndmpdTapeClose(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    if (check_open(conn, s) == nullptr) return;
    std::vector<unsigned char> a;
    uint32_t error = exchange(s, 0x301, nullptr, 0, &a, "ndmpdTapeClose");
    reply_error(conn, error != NDMP_NO_ERR ? error : first_word(a));
}

void ndmpdTapeGetStateV2(ndmp_connection *conn, void *)
{
    get_state<ndmp_tape_get_state_reply_v2>(conn, nullptr);
}

void ndmpdTapeGetStateV3(ndmp_connection *conn, void *)
{
    get_state<ndmp_tape_get_state_reply_v3>(
        conn, "ndmpdTapeGetState:    error sending ndmp_tape_get_state reply.\n");
}

void ndmpdTapeGetState(ndmp_connection *conn, void *)
{
    get_state<ndmp_tape_get_state_reply>(
        conn, "ndmpdTapeGetState:    error sending ndmp_tape_get_state reply.\n");
}

void ndmpdTapeMtio(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_tape_mtio_request *>(body);
    ndmp_tape_mtio_reply r{};
    // Moving by nothing or writing no filemarks succeeds at once, even with no tape open, since
    // this comes before the open check. Operations not listed here go to the service even with a
    // count of 0.
    if (req->count == 0 && (req->tape_op == NDMPD_MTIO_FSF || req->tape_op == NDMPD_MTIO_BSF ||
                            req->tape_op == NDMPD_MTIO_FSR || req->tape_op == NDMPD_MTIO_BSR ||
                            req->tape_op == NDMPD_MTIO_EOF)) {
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_tape_record *t = check_open<ndmp_tape_mtio_reply>(conn, s);
    if (t == nullptr) return;
    // Writing filemarks changes the tape, so a tape opened for reading refuses it here without
    // asking the service.
    if (req->tape_op == NDMPD_MTIO_EOF && t->open_mode == NDMPD_TAPE_READ) {
        r.error = NDMPD_WRITE_PROTECT_ERR;
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_tape_mtio_body b{req->tape_op, req->count};
    std::vector<unsigned char> a;
    uint32_t error = exchange(s, 0x303, &b, sizeof b, &a, "ndmpdTapeMtio");
    if (error != NDMP_NO_ERR) return reply_error<ndmp_tape_mtio_reply>(conn, error);
    ndmpd_tape_mtio_answer ans;
    std::memcpy(&ans, a.data(), sizeof ans);
    r.error = ans.error;
    r.resid_count = ans.resid;
    ndmpdSendReply(conn, &r);
}

void ndmpdTapeWrite(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_tape_write_request *>(body);
    const uint16_t version = ndmpGetVersion(conn);
    ndmp_tape_write_reply r{};
    // Missing data counts as length 0, whatever data_out_len says, so the copy loop below does not
    // start from a null pointer.
    const uint32_t length = req->data_out_val != nullptr ? req->data_out_len : 0;
    // From version 4 an empty write succeeds before the open check; in versions 2 and 3 it goes on
    // and is refused as an illegal argument.
    if (length == 0 && version >= 4) {
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_tape_record *t = check_open<ndmp_tape_write_reply>(conn, s);
    if (t == nullptr) return;
    if (length == 0 || length > limit_of(t))
        r.error = NDMP_ILLEGAL_ARGS_ERR;
    else if (mover_busy(s))
        r.error = NDMP_DEVICE_BUSY_ERR;
    if (r.error != NDMP_NO_ERR) {
        ndmpdSendReply(conn, &r);
        return;
    }
    // Each slot carries a header and then data. With a room of 100 and a length of 250, the parts
    // hold 100, 100 and 50 bytes, and every header repeats the total of 250.
    const uint32_t room = kd::ndmpd::message_slot_size(s->mover_area) - 8;
    std::vector<unsigned char> msg(kd::ndmpd::message_slot_size(s->mover_area));
    uint32_t sent = 0;
    for (bool first = true; sent < length; first = false) {
        ndmpd_tape_write_header h{length, length - sent < room ? length - sent : room};
        std::memcpy(msg.data(), &h, sizeof h);
        std::memcpy(msg.data() + sizeof h, req->data_out_val + sent, h.length);
        int err = 0;
        bool ok = send_part(s, 0x304, first, msg.data(), sizeof h + h.length, &err);
        if (!ok) {
            // The cause is looked for in turn: the error of the wait for room, then the one the
            // mover left in its area, then the undefined error. A failed send is thus not reported
            // as success.
            r.error = err != 0 ? static_cast<uint32_t>(err)
                               : kd::ndmpd::field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_ERROR);
            if (r.error == 0) r.error = NDMPD_UNDEFINED_ERR;
            ndmpdSendReply(conn, &r);
            log_error(s, "ndmpdTapeWrite:    trouble sending data to tape service\n");
            return;
        }
        sent += h.length;
    }
    std::vector<unsigned char> a;
    // The service is waited for once, after the last part; its single answer covers the whole
    // write.
    uint32_t error = wait(s, "ndmpdTapeWrite:    trouble waiting for reply from tape service\n");
    if (error == NDMP_NO_ERR) error = first_answer(s, &a);
    if (error != NDMP_NO_ERR) return reply_error<ndmp_tape_write_reply>(conn, error);
    ndmpd_tape_write_answer ans;
    std::memcpy(&ans, a.data(), sizeof ans);
    r.error = ans.error;
    r.count = ans.count;
    ndmpdSendReply(conn, &r);
}

void ndmpdTapeRead(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_tape_read_request *>(body);
    const uint16_t version = ndmpGetVersion(conn);
    ndmp_tape_read_reply r{};
    // As with writes, version 4 accepts an empty read without an open tape, while older versions
    // get an illegal argument below.
    if (req->count == 0 && version >= 4) {
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_tape_record *t = check_open<ndmp_tape_read_reply>(conn, s);
    if (t == nullptr) return;
    // The count is checked before anything of its size is made.
    if (req->count == 0 || req->count > limit_of(t))
        r.error = NDMP_ILLEGAL_ARGS_ERR;
    else if (mover_busy(s))
        r.error = NDMP_DEVICE_BUSY_ERR;
    if (r.error != NDMP_NO_ERR) {
        ndmpdSendReply(conn, &r);
        return;
    }
    auto *buf = static_cast<char *>(mm__malloc(kReadTag, static_cast<int>(req->count)));
    if (buf == nullptr) {
        tio__printf(7, "ndmpTapeRead:    out of memory\n");
        r.error = NDMP_NO_MEM_ERR;
        ndmpdSendReply(conn, &r);
        return;
    }
    // The service is told the count in one message. Its answer may take several, which the loop
    // below joins in buf.
    uint32_t count = req->count;
    uint32_t error = post(s, 0x305, &count, sizeof count,
                          "ndmpdTapeRead:    trouble waiting for reply from tape service\n");
    if (error != NDMP_NO_ERR) {
        mm__free(kReadTag, buf);
        return reply_error<ndmp_tape_read_reply>(conn, error);
    }
    std::vector<unsigned char> a;
    ndmpd_tape_read_header h{};
    uint32_t have = 0;
    // post has already waited for reply-ready, so only the later messages wait inside take_answer.
    for (bool first = true;; first = false) {
        int err = 0;
        if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, first, &a, &err)) {
            mm__free(kReadTag, buf);
            reply_error<ndmp_tape_read_reply>(conn, NDMPD_UNDEFINED_ERR);
            log_error(s, "ndmpdTapeRead:    trouble reading data from tape service\n");
            return;
        }
        std::memcpy(&h, a.data(), sizeof h);
        const uint32_t room = static_cast<uint32_t>(a.size() - sizeof h);
        // The total may not exceed the request, nor a part its message or what is still due. With
        // a total of 250 and 200 bytes received, a part of 60 ends the read with NDMP_IO_ERR.
        if (h.count > req->count || h.length > room || h.length > h.count - have) {
            mm__free(kReadTag, buf);
            return reply_error<ndmp_tape_read_reply>(conn, NDMP_IO_ERR);
        }
        std::memcpy(buf + have, a.data() + sizeof h, h.length);
        have += h.length;
        // A total of 0, as when nothing was read, ends the loop after its first message.
        if (have >= h.count) break;
    }
    r.error = h.error;
    // On an error the data is left out: the length stays 0 and the pointer null from the
    // initialisation of r.
    if (h.error == NDMP_NO_ERR) {
        r.data_in_len = have;
        r.data_in_val = buf;
    }
    ndmpdSendReply(conn, &r);
    // The reply only points at buf, so it is freed after sending. The exits above free it
    // themselves.
    mm__free(kReadTag, buf);
}

void ndmpdTapeExecuteCdb(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_execute_cdb_request *>(body);
    ndmpd_tape_record *t = check_open<ndmp_execute_cdb_reply>(conn, s);
    if (t == nullptr) return;
    ndmp_execute_cdb_reply r{};
    // A length counts only when its direction flag is set, so a stale length in the request
    // neither allocates nor sends anything.
    const uint32_t in_len = (req->flags & NDMPD_CDB_DATA_IN) ? req->datain_len : 0;
    const uint32_t out_len =
        (req->flags & NDMPD_CDB_DATA_OUT) && req->dataout_val != nullptr ? req->dataout_len : 0;
    if (in_len > limit_of(t) || out_len > limit_of(t)) {
        r.error = NDMP_ILLEGAL_ARGS_ERR;
        ndmpdSendReply(conn, &r);
        return;
    }
    // This must come before the copy into h.cdb, which takes cdb_len bytes.
    if (req->cdb_len > NDMPD_CDB_MAX || req->cdb_val == nullptr) {
        r.error = NDMPD_UNDEFINED_ERR;
        ndmpdSendReply(conn, &r);
        return;
    }
    char *in = nullptr;
    if (in_len > 0) {
        in = static_cast<char *>(mm__malloc(kCdbTag, static_cast<int>(in_len)));
        if (in == nullptr) {
            r.error = NDMP_NO_MEM_ERR;
            ndmpdSendReply(conn, &r);
            return;
        }
    }
    const uint32_t slot = kd::ndmpd::message_slot_size(s->mover_area);
    const uint32_t room = slot - sizeof(ndmpd_cdb_request_header);
    std::vector<unsigned char> msg(slot);
    ndmpd_cdb_request_header h{};
    h.flags = req->flags;
    h.timeout = req->timeout;
    h.datain_len = in_len;
    // The header is sent again with each part: the total stays the same while length tells how
    // much data follows in that message.
    h.dataout_total = out_len;
    h.cdb_len = req->cdb_len;
    std::memcpy(h.cdb, req->cdb_val, req->cdb_len);
    uint32_t sent = 0;
    // Testing first lets a command without outgoing data still send one message, its header alone.
    // With a room of 100 and 150 bytes to send, two messages go out, of 100 and 50.
    for (bool first = true; first || sent < out_len; first = false) {
        h.length = out_len - sent < room ? out_len - sent : room;
        std::memcpy(msg.data(), &h, sizeof h);
        if (h.length > 0) std::memcpy(msg.data() + sizeof h, req->dataout_val + sent, h.length);
        int err = 0;
        bool ok = send_part(s, 0x307, first, msg.data(), sizeof h + h.length, &err);
        if (!ok) {
            mm__free(kCdbTag, in);
            // An error of the wait for room is passed on as it is; a message the ring did not take
            // leaves err at 0 and becomes the undefined error.
            r.error = err != 0 ? static_cast<uint32_t>(err) : NDMPD_UNDEFINED_ERR;
            ndmpdSendReply(conn, &r);
            log_error(s, "ndmpdTapeExecuteCdb:    trouble sending data to tape service\n");
            return;
        }
        sent += h.length;
    }
    uint32_t error =
        wait(s, "ndmpdTapeExecuteCdb:    trouble waiting for reply from tape service\n");
    if (error != NDMP_NO_ERR) {
        mm__free(kCdbTag, in);
        return reply_error<ndmp_execute_cdb_reply>(conn, error);
    }
    std::vector<unsigned char> a;
    ndmpd_cdb_answer_header ah{};
    uint32_t have = 0;
    unsigned char sense[NDMPD_SENSE_SIZE] = {};
    for (bool first = true;; first = false) {
        int err = 0;
        if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, first, &a, &err)) {
            mm__free(kCdbTag, in);
            reply_error<ndmp_execute_cdb_reply>(conn, NDMPD_UNDEFINED_ERR);
            log_error(s, "ndmpdTapeExecuteCdb:    trouble reading data from tape service\n");
            return;
        }
        std::memcpy(&ah, a.data(), sizeof ah);
        // Sense data is kept from the first message only, while error, status and sense length are
        // taken from the header of the last one.
        if (first) std::memcpy(sense, ah.sense, sizeof sense);
        const uint32_t in_room = static_cast<uint32_t>(a.size() - sizeof ah);
        if (ah.datain_total > in_len || ah.length > in_room || ah.length > ah.datain_total - have) {
            mm__free(kCdbTag, in);
            return reply_error<ndmp_execute_cdb_reply>(conn, NDMP_IO_ERR);
        }
        // Without incoming data the pointer in is null, but the check above then lets through only
        // a length of 0 and nothing is copied.
        if (ah.length > 0) std::memcpy(in + have, a.data() + sizeof ah, ah.length);
        have += ah.length;
        if (have >= ah.datain_total) break;
    }
    r.error = ah.error;
    r.status = static_cast<uint8_t>(ah.status);
    r.dataout_len = ah.dataout_done;
    r.datain_len = have;
    r.datain_val = in;
    // Cut to the size of the local array, so that the reply does not read past it when the service
    // reports a larger length.
    r.ext_sense_len = ah.sense_len < NDMPD_SENSE_SIZE ? ah.sense_len : NDMPD_SENSE_SIZE;
    r.ext_sense_val = reinterpret_cast<char *>(sense);
    // The reply points into both sense and in, so it has to be sent before the function returns
    // and before in is freed.
    ndmpdSendReply(conn, &r);
    mm__free(kCdbTag, in);
}

void ndmpdKdnGetDeviceXferLimit(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmpd_tape_record *t = check_open<ndmp_kdn_device_xfer_limit_reply>(conn, s);
    if (t == nullptr) return;
    // The record's own value is sent, not the result of limit_of, so it can be 0 or above the
    // limit that reads and writes are held to.
    ndmp_kdn_device_xfer_limit_reply r{NDMP_NO_ERR, t->max_xfer};
    ndmpdSendReply(conn, &r);
}

} // extern "C"
