// The TAPE requests in the mover service: the tape of the area's tape
// record driven through the device layer.
#include <cstring>
#include <vector>

#include "core/devices/devices.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_tape_bodies.h"

namespace
{

using kd::ndmpd::tape_of;

// Each tag labels one handler's buffer and goes to both mm__malloc and mm__free, so a buffer is
// given back under the tag it was taken with. A new exit path in a handler has to free with that
// handler's tag.
constexpr const char kWriteTag[] = "CVndmpd/svctapewrite";
constexpr const char kReadTag[] = "ndmp/tape/readbuf";
constexpr const char kCdbTag[] = "CVndmpd/tape/executeCdb";
// Sent when a later slot of a multi-slot write cannot be taken. A first slot that cannot be taken
// is answered with NDMPD_UNDEFINED_ERROR instead, so the two cases stay apart at the other end.
constexpr uint32_t kShmReadError = 0x20C00300u;

// Replies with nothing but the four-byte error. It returns void, which lets a handler write
// "return answer(...)" to reply and leave in one statement; after that call the handler must not
// reply again.
void answer(ndmpd_svc_context *cxt, uint32_t error)
{
    ndmpdSvcReply(cxt, &error, sizeof error);
}

// Finishes writes still outstanding on the tape before a handler does something else with it. A
// tape that is not open (negative handle) is passed over. A failure goes to the terminal output
// only: the caller is not told and carries on with its own request.
void finish_all(ndmpd_tape_record *tape, const char *who)
{
    int code = 0;
    if (tape->handle >= 0 && tape_write_finish_int(tape, 1, &code) != NDMP_NO_ERR)
        tio__printf(7, "%s:    tape_write_finish failed - %s\n", who, er__get_error(code));
}

// Reads the mover's state straight from the shared area. svc_tapeclose uses it to refuse closing a
// tape while the mover is listening or active.
bool mover_busy(const ndmpd_svc_context *cxt)
{
    uint32_t state = kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_MOVER_STATE);
    return state == 1 || state == 2; // LISTEN, ACTIVE
}

// The request's first slot.
const unsigned char *request(ndmpd_svc_context *cxt)
{
    const unsigned char *slot = nullptr;
    if (!ndmpdSvcTakeRequest(cxt, &slot, 1)) return nullptr;
    return slot;
}

// The largest transfer a request may ask for: the tape's own maximum when it is set and below
// NDMPD_XFER_LIMIT, otherwise NDMPD_XFER_LIMIT. A max_xfer of 0 therefore means "no limit of its
// own", not "nothing allowed".
uint32_t limit_of(const ndmpd_tape_record *tape)
{
    return tape->max_xfer > 0 && tape->max_xfer < NDMPD_XFER_LIMIT ? tape->max_xfer
                                                                   : NDMPD_XFER_LIMIT;
}

// The state record the version answers, as the session sends it.
template <typename Reply> void state_answer(ndmpd_svc_context *cxt, Reply *r)
{
    // Outstanding writes are finished before the drive is asked, so the answer describes the tape
    // after them. Clearing close_seen means a close that follows this request is an ordinary one
    // again, not a forced one.
    ndmpd_tape_record *tape = tape_of(cxt->area);
    finish_all(tape, "svc_tapegetstate");
    tape->close_seen = 0;
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    // On failure only the error is set here; the flags and sizes keep the zeros the caller
    // initialised the reply with. The file and block numbers come from the tape record, not the
    // drive, so they are filled in either way.
    if (tape->handle < 0 || !wst__info(tape->handle, WST_INFO_SIZE, info, &err)) {
        r->error = NDMP_IO_ERR;
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "NDMP_TAPE_GET_STATE failed - %s\n", er__get_error(err));
    } else {
        const uint8_t f2 = info[WST_INFO_FLAGS2];
        r->flags = 0;
        // The flag is the inverse of the record's setting: it is raised when the tape will not be
        // rewound on close.
        if (!tape->rewind_on_close) r->flags |= 0x08;
        if (f2 & WST_F2_WRITE_PROTECTED) r->flags |= 0x10;
        uint32_t block = 0;
        std::memcpy(&block, info + WST_INFO_BLOCK_SIZE, 4);
        r->block_size = block;
        uint64_t kib = 0;
        std::memcpy(&kib, info + WST_INFO_REMAINING, 8);
        // The drive's figure is in units of 1024 bytes and the reply wants bytes as two 32-bit
        // halves, high half first. For example 5242880 units are 5368709120 bytes, 0x140000000,
        // sent as 1 and 0x40000000. The product must be made in 64 bits before it is split.
        uint64_t remain = kib * 1024u;
        r->space_remain = {static_cast<uint32_t>(remain >> 32), static_cast<uint32_t>(remain)};
    }
    r->file_num = tape->file_num;
    r->blockno = tape->block_num;
}

} // namespace

void svc_tapeopen(ndmpd_svc_context *cxt)
{
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_tape_open_body body;
    std::memcpy(&body, slot, sizeof body);
    // The name comes from the shared slot and may lack its terminator. The last byte is
    // overwritten, so a name that fills the whole field loses its final character.
    body.name[sizeof body.name - 1] = '\0';
    SvcndmpdLog(cxt, NDMPD_LOG_NORMAL, 1, "NDMP_TAPE_OPEN being processed.\n");
    // A mode that is neither read nor read-write opens as raw, so unknown values end up there too.
    // The record later keeps the mode as requested, not this translation.
    ndmpd_open_args args{body.name,
                         body.mode == NDMPD_TAPE_READ   ? NDMPD_OPEN_READ
                         : body.mode == NDMPD_TAPE_RDWR ? NDMPD_OPEN_RDWR
                                                        : NDMPD_OPEN_RAW,
                         static_cast<int>(body.disable_async_io)};
    ndmpd_tape_record *tape = tape_of(cxt->area);
    uint32_t error = 0;
    char text[1024];
    int opened = common_device_open(nullptr, tape, &args, &error, text, sizeof text);
    // The text is looked at whatever the outcome, so an open that succeeds can still leave a
    // message in the log.
    if (text[0] != '\0') SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "%s", text);
    // Positions, counters and the end-of-medium mark start from zero for the newly opened tape.
    // After a failed open this handler leaves those fields as they were.
    if (opened) {
        tape->open_mode = body.mode;
        tape->eom = tape->written = 0;
        tape->pending_writes = tape->record_count = 0;
        tape->file_num = tape->block_num = 0;
        tape->close_seen = 0;
    }
    answer(cxt, error);
}

// Closes the tape in order: finish writes, write a filemark if data was written, rewind if asked
// to, then close the device. From version 4 an error at a step stops the close and leaves the tape
// open; below 4 the device is given up regardless. A second close in a row is "forced": it skips
// the filemark and the rewind and ends with the handle gone, unless the mover is busy.
void svc_tapeclose(ndmpd_svc_context *cxt)
{
    ndmpd_tape_record *tape = tape_of(cxt->area);
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    // Must be read before the next statement overwrites close_seen. Example for version 4: a first
    // close fails on its filemark and leaves close_seen at 1; if the next tape request is again a
    // close, it is forced. The other tape requests clear the mark, and versions below 4 never set
    // it.
    const bool forced = tape->close_seen != 0;
    tape->close_seen = version >= 4 ? 1 : 0;
    finish_all(tape, "svc_tapeclose");
    // Applies to a forced close as well. The mark is already set by now, so a close refused here
    // still counts as the first of two.
    if (version >= 4 && mover_busy(cxt)) return answer(cxt, NDMP_DEVICE_BUSY_ERR);
    // The drive is asked for a loaded tape only when a filemark or a rewind may follow, as these
    // need one. A close with neither to do goes ahead with an empty drive.
    if (!forced && version >= 4 && (tape->written || tape->rewind_on_close)) {
        int state = 0, err = 0;
        if (!wst__dev_state(tape->handle, &state, &err) || (state & WST_STATE_ONLINE) == 0)
            return answer(cxt, NDMPD_NO_TAPE_LOADED_ERR);
    }
    if (!forced && tape->written) {
        uint32_t error = tape_write_filemark_int(tape);
        if (error != NDMP_NO_ERR && version >= 4) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "NDMP_TAPE_CLOSE failed due to write-filemark error (%d)\n",
                        static_cast<int>(error));
            return answer(cxt, error);
        }
    }
    // Kept until after the device is closed. Below version 4 a failed rewind does not stop the
    // close, but its error is still what the reply carries.
    uint32_t rewind_error = NDMP_NO_ERR;
    if (!forced && tape->rewind_on_close) {
        uint32_t resid = 0;
        rewind_error = tape_op_int(tape, NDMPD_MTIO_REW, 1, &resid);
        if (rewind_error != NDMP_NO_ERR && version >= 4) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "NDMP_TAPE_CLOSE failed due to rewind error (%d)\n",
                        static_cast<int>(rewind_error));
            return answer(cxt, rewind_error);
        }
    }
    int err = 0;
    // The handle is dropped only once the device has really closed. The reply is then the rewind's
    // error, which is NDMP_NO_ERR when no rewind was made or it worked.
    if (wst__close(tape->handle, &err)) {
        tape->handle = -1;
        tape->close_seen = 0;
        if (rewind_error != NDMP_NO_ERR) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "NDMP_TAPE_CLOSE reported an error (%d) to the DMA due to an implied I/O "
                        "operation\n",
                        static_cast<int>(rewind_error));
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "    however, the tape drive is closed due to the protocol version in use "
                        "(%d)\n",
                        static_cast<int>(version));
        }
        return answer(cxt, rewind_error);
    }
    // A forced close gives up the handle even though the device refused, and reports success, so
    // the other end is not left with a tape it cannot get rid of. The real error is found only in
    // the log.
    if (forced) {
        tape->handle = -1;
        tape->close_seen = 0;
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "NDMP_TAPE_CLOSE (wst__close) failed - %s\n",
                    er__get_error(err));
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "    however, because this is a \"forced\" close, NDMP_NO_ERR is reported\n");
        return answer(cxt, NDMP_NO_ERR);
    }
    SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "NDMP_TAPE_CLOSE failed - %s\n", er__get_error(err));
    // Below version 4 the handle is forgotten although the device did not close. From version 4
    // handle and close_seen both stay, so closing again takes the forced path above.
    if (version < 4) {
        tape->handle = -1;
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "    however, the tape drive is closed due to the protocol version in use "
                    "(%d)\n",
                    static_cast<int>(version));
    } else {
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "    the tape drive remains open due to the protocol version in use (%d)\n",
                    static_cast<int>(version));
    }
    answer(cxt, NDMP_IO_ERR);
}

void svc_tapegetstateV2(ndmpd_svc_context *cxt)
{
    // Zeroed because state_answer leaves most fields alone when the drive cannot be queried.
    ndmp_tape_get_state_reply_v2 r{};
    state_answer(cxt, &r);
    ndmpdSvcReply(cxt, &r, sizeof r);
}

void svc_tapegetstateV3(ndmpd_svc_context *cxt)
{
    ndmp_tape_get_state_reply_v3 r{};
    state_answer(cxt, &r);
    // This mask is fixed and does not depend on the drive. Soft errors and total space are not
    // measured here and carry all ones in place of a value; they are set even when the query
    // failed.
    r.invalid = 0x52;
    r.soft_errors = 0xFFFFFFFFu;
    r.total_space = {0xFFFFFFFFu, 0xFFFFFFFFu};
    ndmpdSvcReply(cxt, &r, sizeof r);
}

void svc_tapegetstate(ndmpd_svc_context *cxt)
{
    ndmp_tape_get_state_reply r{};
    state_answer(cxt, &r);
    // This reply's mask field is a different one from V3's and has its own fixed value; the
    // all-ones fields are handled alike.
    r.unsupported = 0x12;
    r.soft_errors = 0xFFFFFFFFu;
    r.total_space = {0xFFFFFFFFu, 0xFFFFFFFFu};
    ndmpdSvcReply(cxt, &r, sizeof r);
}

void svc_tapemtio(ndmpd_svc_context *cxt)
{
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_tape_mtio_body body;
    std::memcpy(&body, slot, sizeof body);
    ndmpd_tape_record *tape = tape_of(cxt->area);
    finish_all(tape, "svc_tapemtio");
    tape->close_seen = 0;
    ndmpd_tape_mtio_answer a{};
    // resid starts at zero from the initialiser, and tape_op_int writes it in place. It is sent
    // along with an error too, so the caller can see how much of the count was left.
    a.error = tape_op_int(tape, body.op, body.count, &a.resid);
    ndmpdSvcReply(cxt, &a, sizeof a);
}

// Gathers one tape record from one or more slots, then writes it in a single call. Unlike its
// neighbours it does not call finish_all, so outstanding writes are not forced out between one
// write and the next.
void svc_tapewrite(ndmpd_svc_context *cxt)
{
    ndmpd_tape_record *tape = tape_of(cxt->area);
    tape->close_seen = 0;
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_tape_write_header h;
    std::memcpy(&h, slot, sizeof h);
    const uint32_t room = ndmpdSvcSlotSize(cxt) - sizeof h;
    // The total is bounded before it sizes the allocation, and the first piece must fit both its
    // slot and the total.
    if (h.total > limit_of(tape) || h.length > room || h.length > h.total) {
        // The session checks this too; a record is never larger.
        ndmpd_tape_write_answer a{NDMP_ILLEGAL_ARGS_ERR, 0};
        ndmpdSvcReply(cxt, &a, sizeof a);
        return;
    }
    // A zero total still asks for one byte, so a null result can only mean that memory ran out.
    auto *buf = static_cast<unsigned char *>(
        mm__malloc(kWriteTag, static_cast<int>(h.total ? h.total : 1)));
    if (buf == nullptr) {
        tio__printf(7, "svc_tapewrite:     out of memory\n");
        return answer(cxt, NDMP_NO_MEM_ERR);
    }
    uint32_t have = 0;
    // The first pass uses the slot taken above; later passes take one of their own, each starting
    // with a header.
    for (bool first = true;; first = false) {
        if (!first) {
            if (!ndmpdSvcTakeRequest(cxt, &slot, 0)) {
                SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                            "NDMP_TAPE_WRITE failed: couldn't read from shared memory.\n");
                mm__free(kWriteTag, buf);
                return answer(cxt, kShmReadError);
            }
            std::memcpy(&h, slot, sizeof h);
        }
        if (h.length > room || h.length > h.total - have) {
            mm__free(kWriteTag, buf);
            return answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
        }
        std::memcpy(buf + have, slot + sizeof h, h.length);
        have += h.length;
        if (have >= h.total) break;
    }
    ndmpd_tape_write_answer a{};
    int code = 0;
    a.error = tape_write_int(tape, buf, h.total, &a.count, &code);
    // Finishing is tried only after a successful write, so the write's own error is never replaced
    // by a later one.
    if (a.error == NDMP_NO_ERR) a.error = tape_write_finish_int(tape, 0, &code);
    mm__free(kWriteTag, buf);
    ndmpdSvcReply(cxt, &a, sizeof a);
}

// Reads one record and sends it back in as many messages as it needs. Outstanding writes are
// finished before the tape is read.
void svc_taperead(ndmpd_svc_context *cxt)
{
    ndmpd_tape_record *tape = tape_of(cxt->area);
    finish_all(tape, "svc_taperead");
    tape->close_seen = 0;
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return answer(cxt, NDMPD_UNDEFINED_ERROR);
    uint32_t count = 0;
    std::memcpy(&count, slot, 4);
    ndmpd_tape_read_header h{};
    if (count > limit_of(tape)) {
        h.error = NDMP_ILLEGAL_ARGS_ERR;
        ndmpdSvcReply(cxt, &h, sizeof h);
        return;
    }
    auto *buf =
        static_cast<unsigned char *>(mm__malloc(kReadTag, static_cast<int>(count ? count : 1)));
    if (buf == nullptr) {
        tio__printf(7, "svc_taperead:     out of memory\n");
        h.error = NDMP_NO_MEM_ERR;
        ndmpdSvcReply(cxt, &h, sizeof h);
        return;
    }
    int code = 0;
    h.error = tape_read_int(tape, buf, count, &h.count, &code);
    // After an error no data may be sent. A zero count makes the loop below send one header with
    // the error and stop.
    if (h.error != NDMP_NO_ERR) h.count = 0;
    const uint32_t room = ndmpdSvcSlotSize(cxt) - sizeof h;
    std::vector<unsigned char> msg(ndmpdSvcSlotSize(cxt));
    uint32_t sent = 0;
    // The first pass is unconditional, so an empty or failed read still gets its reply. With room
    // for 8000 bytes, a record of 20000 goes out as 8000, 8000 and 4000; each message repeats the
    // error and full count and gives its own length.
    for (bool first = true; first || sent < h.count; first = false) {
        h.length = h.count - sent < room ? h.count - sent : room;
        std::memcpy(msg.data(), &h, sizeof h);
        std::memcpy(msg.data() + sizeof h, buf + sent, h.length);
        bool ok = first ? ndmpdSvcReply(cxt, msg.data(), sizeof h + h.length)
                        : ndmpdSvcReplyMore(cxt, msg.data(), sizeof h + h.length);
        // Leaves the loop, not the function, so the buffer is still freed.
        if (!ok) break;
        sent += h.length;
    }
    mm__free(kReadTag, buf);
}

void svc_tapeexecutecdb(ndmpd_svc_context *cxt)
{
    ndmpd_tape_record *tape = tape_of(cxt->area);
    finish_all(tape, "svc_tapeexecutecdb");
    tape->close_seen = 0;
    const unsigned char *slot = request(cxt);
    ndmpd_cdb_answer_header ah{};
    if (slot == nullptr) {
        ah.error = NDMPD_UNDEFINED_ERROR;
        ndmpdSvcReply(cxt, &ah, sizeof ah);
        return;
    }
    ndmpd_cdb_request_header h;
    std::memcpy(&h, slot, sizeof h);
    const uint32_t room = ndmpdSvcSlotSize(cxt) - sizeof h;
    // Both directions are held to the tape's transfer limit, and the command to NDMPD_CDB_MAX,
    // before anything is allocated or gathered.
    if (h.dataout_total > limit_of(tape) || h.datain_len > limit_of(tape) ||
        h.cdb_len > NDMPD_CDB_MAX || h.length > room || h.length > h.dataout_total) {
        ah.error = NDMP_ILLEGAL_ARGS_ERR;
        ndmpdSvcReply(cxt, &ah, sizeof ah);
        return;
    }
    unsigned char *out = nullptr;
    if (h.dataout_total > 0) {
        out = static_cast<unsigned char *>(mm__malloc(kCdbTag, static_cast<int>(h.dataout_total)));
        if (out == nullptr) {
            tio__printf(7, "svc_tapeexecutecdb:     out of memory\n");
            ah.error = NDMP_NO_MEM_ERR;
            ndmpdSvcReply(cxt, &ah, sizeof ah);
            return;
        }
    }
    // The first header is kept because later slots overwrite h. The command, flags, timeout and
    // totals used from here on are the ones just checked.
    ndmpd_cdb_request_header first = h;
    uint32_t have = 0;
    for (bool more = false;; more = true) {
        if (more) {
            if (!ndmpdSvcTakeRequest(cxt, &slot, 0)) break;
            std::memcpy(&h, slot, sizeof h);
            // A bad piece ends the gathering and the short count is caught below. With a total of
            // 10000 and 6000 gathered, a piece claiming 5000 exceeds the 4000 left; have stays
            // 6000 and the request is refused before reaching the drive.
            if (h.length > room || h.length > first.dataout_total - have) break;
        }
        // With no data to send, out is null, so the copy is skipped for an empty piece.
        if (h.length > 0) std::memcpy(out + have, slot + sizeof h, h.length);
        have += h.length;
        if (have >= first.dataout_total) break;
    }
    if (have < first.dataout_total) {
        mm__free(kCdbTag, out);
        ah.error = NDMP_ILLEGAL_ARGS_ERR;
        ndmpdSvcReply(cxt, &ah, sizeof ah);
        return;
    }
    int err = 0;
    // The mode has to change before the command runs. Clearing cooked afterwards spares later
    // commands the call; on failure it stays set and the next command tries again.
    if (tape->cooked) {
        wst__set_mode(tape->handle, WST_MODE_REPORT_CHECK, 1, &err);
        if (err != 0) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "Unable to disable WST cooked-checks mode - %s\n",
                        er__get_error(err));
            mm__free(kCdbTag, out);
            ah.error = NDMP_IO_ERR;
            ndmpdSvcReply(cxt, &ah, sizeof ah);
            return;
        }
        tape->cooked = 0;
    }
    // The request only points at the command in first and at the gathered data, so both must live
    // until common_execute_cdb returns.
    ndmp_execute_cdb_request req{first.flags,
                                 first.timeout,
                                 first.datain_len,
                                 first.cdb_len,
                                 reinterpret_cast<char *>(first.cdb),
                                 first.dataout_total,
                                 reinterpret_cast<char *>(out)};
    ndmp_execute_cdb_reply reply{};
    int made = 0;
    char text[200];
    common_execute_cdb(tape->handle, limit_of(tape), text, &made, &req, &reply);
    if (text[0] != '\0') SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "%s", text);
    mm__free(kCdbTag, out);
    ah.error = reply.error;
    ah.status = reply.status;
    ah.dataout_done = reply.dataout_len;
    ah.datain_total = reply.datain_len;
    // Sense data longer than the reply's fixed field is cut to fit.
    ah.sense_len = reply.ext_sense_len < NDMPD_SENSE_SIZE ? reply.ext_sense_len : NDMPD_SENSE_SIZE;
    if (ah.sense_len > 0) std::memcpy(ah.sense, reply.ext_sense_val, ah.sense_len);
    const uint32_t in_room = ndmpdSvcSlotSize(cxt) - sizeof ah;
    std::vector<unsigned char> msg(ndmpdSvcSlotSize(cxt));
    uint32_t sent = 0;
    // Sends the data in pieces as svc_taperead does, with at least one message so that status and
    // sense arrive even without data.
    for (bool first_msg = true; first_msg || sent < ah.datain_total; first_msg = false) {
        ah.length = ah.datain_total - sent < in_room ? ah.datain_total - sent : in_room;
        std::memcpy(msg.data(), &ah, sizeof ah);
        if (ah.length > 0) std::memcpy(msg.data() + sizeof ah, reply.datain_val + sent, ah.length);
        bool ok = first_msg ? ndmpdSvcReply(cxt, msg.data(), sizeof ah + ah.length)
                            : ndmpdSvcReplyMore(cxt, msg.data(), sizeof ah + ah.length);
        if (!ok) break;
        sent += ah.length;
    }
    // The pieces are copied out of reply.datain_val, so the reply can be released only after the
    // last message. A failed send also comes through here.
    common_free_cdb(made, &reply);
}
