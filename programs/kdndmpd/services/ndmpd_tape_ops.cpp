// The tape operations of the tape service and the mover: read, write,
// file marks and motions on the tape record's device.
#include <cstring>

#include "core/devices/devices.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

// Runs op until the device layer says not to retry.
void run(int handle, int op, void *buf, int count, wst_status *st)
{
    // Each turn overwrites st, so the caller sees the last attempt only. There is no limit on
    // attempts here: the device layer's verdict alone ends the loop.
    for (;;) {
        wst__exec(handle, op, buf, count, 0, st);
        if (tape_retry_int(op, st, 1) != 2) return;
    }
}

} // namespace

extern "C" {

// Answers 0 for no error, 2 for retry at once, and 3 when the drive is still coming ready and the
// caller allows no delay; other verdicts of the device layer pass through unchanged. Check bits
// are not looked at, so a code of 0 with checks set ends the retries too.
int tape_retry_int(int op, const void *status, int delay)
{
    const auto *st = static_cast<const wst_status *>(status);
    if (st->code == 0) return 0;
    if (st->code == WST_ERR_COMING_READY && delay == 0) return 3;
    int r = wst__op_retryable(op, st, delay);
    return r == WST_RETRY_NOW ? 2 : r;
}

// Meant for failing codes only: a code of 0 would also come out as NDMP_IO_ERR.
uint32_t tape_map_error_int(int code)
{
    if (code == WST_ERR_OFFLINE) return NDMPD_NO_TAPE_LOADED_ERR;
    if (code == WST_ERR_WRITE_PROTECTED) return NDMPD_WRITE_PROTECT_ERR;
    return NDMP_IO_ERR;
}

// Sets the mode once per tape record. After a failure the flag stays clear, so the next operation
// tries again.
uint32_t cook_checks(ndmpd_tape_record *tape)
{
    if (tape->cooked) return NDMP_NO_ERR;
    int err = 0;
    wst__set_mode(tape->handle, WST_MODE_REPORT_CHECK, 0, &err);
    if (err != 0) {
        tio__printf(7, "cook_checks:    can't set cooked-checks mode - %s\n", er__get_error(err));
        return NDMP_IO_ERR;
    }
    tape->cooked = 1;
    return NDMP_NO_ERR;
}

// Reads one block. A length of 0 returns after the mode is set, without touching the position;
// count stays 0 unless a block was really read.
uint32_t tape_read_int(ndmpd_tape_record *tape, void *buf, uint32_t length, uint32_t *count,
                       int *code)
{
    *count = 0;
    *code = 0;
    uint32_t error = cook_checks(tape);
    if (error != NDMP_NO_ERR || length == 0) return error;
    wst_status st{};
    run(tape->handle, WST_OP_READ, buf, static_cast<int>(length), &st);
    *code = st.code;
    // The count is the length less the residue: 65536 asked with a residue of 1024 gives 64512. A
    // residue that is negative or larger than the length is ignored, which keeps the subtraction
    // from wrapping.
    auto good = [&] {
        ++tape->block_num;
        *count =
            st.resid > 0 && uint32_t(st.resid) <= length ? length - uint32_t(st.resid) : length;
        return NDMP_NO_ERR;
    };
    if (st.code == 0 && st.checks == 0) return good();
    if (st.code == 0 || st.code == WST_ERR_CHECK_CONDITION) {
        if (st.checks & WST_CHK_FILEMARK) {
            // Before the mark again, as a drive leaves it for the next read
            // to report; the position stays the file's end.
            uint32_t file = tape->file_num, block = tape->block_num;
            wst_status back{};
            run(tape->handle, WST_OP_BSFM, nullptr, 1, &back);
            tape->file_num = file;
            tape->block_num = block;
            // A check condition on the step back still counts as done, and the caller gets end of
            // file.
            if (back.code == 0 || back.code == WST_ERR_CHECK_CONDITION) return NDMPD_EOF_ERR;
            return tape_map_error_int(back.code);
        }
        // The order decides when several bits are set: a file mark wins over blank tape, and blank
        // tape over a wrong count. A block of another size is still a good read, with the residue
        // giving its size. A check condition with none of these bits falls through to the error
        // below.
        if (st.checks & WST_CHK_BLANK_TAPE) return NDMPD_EOM_ERR;
        if (st.checks & WST_CHK_INCORRECT_COUNT) return good();
        if (st.code == 0) return good();
    }
    if (st.code == WST_ERR_COUNT_TOO_LARGE) {
        tio__printf(7,
                    "tape_read_int:    r/w count too large translates to NDMP_ILLEGAL_ARGS_ERR\n");
        return NDMP_ILLEGAL_ARGS_ERR;
    }
    tio__printf(7, "tape_read_int:    unexpected error - %s\n", er__get_error(st.code));
    return tape_map_error_int(st.code);
}

// Posts one block without waiting for its end; tape_write_finish_int collects the outcome later.
// The checks run in order, so a tape opened for reading refuses even an empty write, while an
// empty write past the end-of-medium notice succeeds.
uint32_t tape_write_int(ndmpd_tape_record *tape, const void *buf, uint32_t length, uint32_t *count,
                        int *code)
{
    *count = 0;
    *code = 0;
    uint32_t error = cook_checks(tape);
    if (error != NDMP_NO_ERR) return error;
    if (tape->open_mode == NDMPD_TAPE_READ) return NDMP_PERMISSION_ERR;
    if (length == 0) return NDMP_NO_ERR;
    if (tape->eom) return NDMPD_EOM_ERR;
    wst_status st{};
    run(tape->handle, WST_OP_WRITE_POST, const_cast<void *>(buf), static_cast<int>(length), &st);
    *code = st.code;
    if (st.code == WST_ERR_CHECK_CONDITION || (st.code == 0 && st.checks != 0)) {
        // The block that meets the limit still counts as written; it is the next write that is
        // refused with NDMPD_EOM_ERR.
        if (st.checks & WST_CHK_MEDIA_LIMIT) tape->eom = 1;
    } else if (st.code != 0) {
        tio__printf(7, "tape_write_int:    unexpected error - %s\n", er__get_error(st.code));
        return tape_map_error_int(st.code);
    }
    *count = st.resid > 0 && uint32_t(st.resid) <= length ? length - uint32_t(st.resid) : length;
    ++tape->block_num;
    tape->written = 1;
    // Counted only for a post that succeeded, since each one needs exactly one finish.
    ++tape->pending_writes;
    return NDMP_NO_ERR;
}

// Collects posted writes until none is left, or one when all is 0: with 3 pending and all 0, two
// are finished. A failure doesn't stop the loop, and the last failure is the one returned.
uint32_t tape_write_finish_int(ndmpd_tape_record *tape, int all, int *code)
{
    *code = 0;
    uint32_t error = NDMP_NO_ERR;
    while (tape->pending_writes > (all ? 0 : 1)) {
        wst_status st{};
        wst__exec(tape->handle, WST_OP_WRITE_FINI, nullptr, 0, 0, &st);
        --tape->pending_writes;
        if (st.code == WST_ERR_CHECK_CONDITION || (st.code == 0 && st.checks != 0)) {
            if (st.checks & WST_CHK_MEDIA_LIMIT) tape->eom = 1;
        } else if (st.code != 0) {
            *code = st.code;
            tio__printf(7, "tape_write_finish_int:    unexpected error - %s\n", er__get_error(st.code));
            error = tape_map_error_int(st.code);
        }
    }
    return error;
}

uint32_t tape_write_filemark_int(ndmpd_tape_record *tape)
{
    tape->written = 0;
    uint32_t resid = 0;
    return tape_op_int(tape, NDMPD_MTIO_EOF, 1, &resid);
}

uint32_t tape_op_int(ndmpd_tape_record *tape, uint32_t op, uint32_t count, uint32_t *resid)
{
    *resid = 0;
    uint32_t error = cook_checks(tape);
    if (error != NDMP_NO_ERR) return error;
    int dev = 0;
    switch (op) {
    case NDMPD_MTIO_FSF:
        dev = WST_OP_SFM;
        break;
    case NDMPD_MTIO_BSF:
        dev = WST_OP_BSFM;
        break;
    case NDMPD_MTIO_FSR:
        dev = WST_OP_SR;
        break;
    case NDMPD_MTIO_BSR:
        dev = WST_OP_BSR;
        break;
    case NDMPD_MTIO_REW:
        dev = WST_OP_REWIND;
        break;
    case NDMPD_MTIO_EOF:
        dev = WST_OP_WFM;
        tape->written = 0;
        break;
    case NDMPD_MTIO_OFF:
        dev = WST_OP_UNLOAD;
        break;
    // This and the debug case answer directly: no motion happens, and no pending file mark is
    // written.
    case NDMPD_MTIO_TUR: {
        int state = 0, err = 0;
        if (!wst__dev_state(tape->handle, &state, &err)) {
            tio__printf(7, "tape_op_int:    wst__dev_state failed - %s\n", er__get_error(err));
            return NDMP_IO_ERR;
        }
        return (state & WST_STATE_ONLINE) ? NDMP_NO_ERR : NDMPD_NO_TAPE_LOADED_ERR;
    }
    case NDMPD_MTIO_DEBUG: {
        ndmpdSvcRouteDeviceOutput();
        int err = 0;
        wst__set_mode(tape->handle, WST_MODE_DEBUG, static_cast<int>(count), &err);
        return NDMP_NO_ERR;
    }
    default:
        return NDMP_ILLEGAL_ARGS_ERR;
    }
    // Written data gets its closing mark before the tape moves. The inner call has the operation
    // EOF, which skips this branch, so the recursion is one level deep. The mark is counted too:
    // after writing in file 2, BSF by 1 goes to file 3 and then back to 2.
    if (op != NDMPD_MTIO_EOF && tape->written) {
        error = tape_write_filemark_int(tape);
        if (error != NDMP_NO_ERR) return error;
    }
    wst_status st{};
    run(tape->handle, dev, nullptr, static_cast<int>(count), &st);
    // A drive that let its tape go has nothing to be ready with, and says
    // so to the unload itself: the unload is done.
    if (op == NDMPD_MTIO_OFF && (st.code == WST_ERR_OFFLINE || st.code == WST_ERR_NOT_READY))
        st = wst_status{};
    // A check condition is no failure here: the residue and the check bits below tell how far the
    // tape went.
    if (st.code != 0 && st.code != WST_ERR_CHECK_CONDITION) {
        tio__printf(7, "tape_op_int:    wst__exec() failed with %s\n", er__get_error(st.code));
        return tape_map_error_int(st.code);
    }
    *resid = st.resid > 0 ? uint32_t(st.resid) : 0;
    // Steps really made: 5 asked with a residue of 2 gives 3. A residue above the count gives 0
    // and not a wrapped number.
    const uint32_t moved = count - (*resid <= count ? *resid : count);
    switch (op) {
    case NDMPD_MTIO_FSF:
        tape->file_num += moved;
        tape->block_num = 0;
        break;
    case NDMPD_MTIO_BSF:
        tape->file_num -= moved;
        // The marks passed don't tell how many blocks lie before the new position, so the block
        // number can't be computed.
        tape->block_num = 0xFFFFFFFFu;
        break;
    case NDMPD_MTIO_FSR:
    case NDMPD_MTIO_BSR:
        if (st.checks & WST_CHK_FILEMARK) {
            // Back over the mark crossed, to stay in the file.
            uint32_t file = tape->file_num, block = tape->block_num;
            wst_status back{};
            run(tape->handle, op == NDMPD_MTIO_FSR ? WST_OP_BSFM : WST_OP_SFM, nullptr, 1, &back);
            tape->file_num = file;
            // Forward, the blocks passed before the mark count: from block 4, 10 asked with a
            // residue of 7 gives block 7. Backward, stepping over the mark again lands on the
            // file's first block.
            tape->block_num = op == NDMPD_MTIO_FSR ? block + moved : 0;
        } else if (op == NDMPD_MTIO_FSR) {
            tape->block_num += moved;
        } else {
            tape->block_num -= moved;
        }
        break;
    case NDMPD_MTIO_EOF:
        tape->file_num += moved;
        tape->block_num = 0;
        break;
    default: // REW, OFF
        tape->file_num = 0;
        tape->block_num = 0;
        break;
    }
    // Going backward, the limit is the beginning of the tape, so this overrides the numbers
    // computed above.
    if ((op == NDMPD_MTIO_BSF || op == NDMPD_MTIO_BSR) && (st.checks & WST_CHK_MEDIA_LIMIT)) {
        tape->file_num = 0;
        tape->block_num = 0;
    }
    // These motions lead away from the end, so writing is allowed again; forward motions and file
    // marks leave the flag alone.
    if (op == NDMPD_MTIO_BSF || op == NDMPD_MTIO_BSR || op == NDMPD_MTIO_REW ||
        op == NDMPD_MTIO_OFF)
        tape->eom = 0;
    return NDMP_NO_ERR;
}

} // extern "C"
