// Tape motion on the buffer's device: position strings, locate, motion
// operations, block reads that check the block size, and waits.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/messaging/background_io.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_records.h"

namespace kd::qtar
{
int buffer_handle();
void set_last_status(int status);
int library_unload(int *err);
int device_exec(int op, void *buffer, int count, intptr_t parm, wst_status *status);
int device_status(int code);
} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

// The one drive description of the process, zero-filled at first use, so extensions, positioning
// and waiting are off until someone sets them. qtar__drive() hands out this same object, and
// changes made through it are seen here at once.
qtar_drive &drive()
{
    static qtar_drive d{};
    return d;
}

const char *text_of(const wst_status *st)
{
    return st->code ? er__get_error(st->code) : "[??]";
}

// The session status of a failed device operation.
int status_of(int code)
{
    switch (code) {
    case WST_ERR_BAD_POSITION:
        return QTAR_STATUS_BAD_POSITION;
    case WST_ERR_NOT_READY:
    case WST_ERR_OFFLINE:
    case WST_ERR_GOING_OFFLINE:
        return QTAR_STATUS_NOT_READY;
    default:
        return QTAR_STATUS_UNEXPECTED;
    }
}

int exec(int op, void *buf, int count, intptr_t parm, wst_status *st)
{
    return device_exec(op, buf, count, parm, st);
}

// Remembers whether the tape stands at its beginning. Rewind, unload and space() update it; a
// direct qtar__dev_op() with another operation leaves it as it was.
bool at_bot_flag = false;
// Position of the latest block noted by qtar__read_dev_block, in hex and without the four record
// digits that qtar__position_string adds. A failed query leaves it empty.
char last_position[QTAR_POSITION_TEXT] = "";

// Spaces over n marks or records, forward when n is positive and back when it is negative. The
// result is 0 only when backward motion met the beginning of the tape; a count of 0 moves nothing
// and returns 1. With extensions, other failures end the session.
int space(int forward_op, int back_op, int n)
{
    if (n == 0) return 1;
    wst_status st{};
    int op = n > 0 ? forward_op : back_op;
    int count = n > 0 ? n : -n;
    // The remembered state is stale once the tape moves, so it is dropped first and set again only
    // where the drive reports the beginning of the tape.
    at_bot_flag = false;
    if (qtar__dev_op(op, count, &st) < 0) {
        // Some drives report reaching the beginning as an error and others as a success with a
        // flag. This test and the one after the block give both the same result.
        if (n < 0 && (st.checks & WST_CHK_MEDIA_LIMIT)) {
            at_bot_flag = true;
            return 0;
        }
        if (drive().extensions)
            qtar__fatal(status_of(st.code), "error performing %s operation: %s\n", wst__get_op(op),
                        text_of(&st));
        return 1;
    }
    // The drive stops at the beginning of the tape with the rest undone.
    if (n < 0 && (st.checks & WST_CHK_MEDIA_LIMIT)) {
        at_bot_flag = true;
        return 0;
    }
    // The record state follows where the motion ended: blank tape is marked as such, and a forward
    // move that meets the media limit leaves the state unchanged.
    if (st.checks & WST_CHK_BLANK_TAPE)
        qtar__set_record_state(QTAR_RECORDS_BLANK);
    else if (!(st.checks & WST_CHK_MEDIA_LIMIT))
        qtar__set_record_state(QTAR_RECORDS_NORMAL);
    return 1;
}

// Accepts both cases because a position string mixes them: the drive's bytes are printed with
// lowercase digits and the record number with uppercase ones. Other characters give -1. The cast
// to unsigned char is needed since tolower is undefined for negative values.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Statuses a drive gives while it cannot take commands yet.
bool waiting_answer(int code)
{
    return code == WST_ERR_BUSY || code == WST_ERR_NOT_READY || code == WST_ERR_OFFLINE ||
           code == WST_ERR_COMING_READY || code == WST_ERR_GOING_OFFLINE ||
           code == WST_ERR_MEDIA_CHANGE;
}

void offline_notice()
{
    if (drive().interactive)
        cvprintf("The device is offline.  Please put it online and/or load a tape.\n");
    else
        cverror("the device is offline.\n");
    // Control returns to the polling loop only when the drive settings allow waiting; otherwise
    // the session ends here.
    if (!drive().may_wait) cvexit(QTAR_STATUS_NOT_READY);
}

} // namespace

int kd::qtar::device_status(int code)
{
    return status_of(code);
}

extern "C" qtar_drive *qtar__drive(void)
{
    return &drive();
}

extern "C" void qtar__slashes(char *text)
{
    for (; text && *text; ++text)
        if (*text == '\\') *text = '/';
}

// Turns the drive's raw position into hex text, two digits a byte, and returns 1, or 0 with the
// text empty. The caller's buffer needs room for twice QTAR_POSITION_BYTES plus a terminator.
extern "C" int qtar__read_position(char *text, wst_status *st)
{
    *st = wst_status{};
    text[0] = 0;
    if (!drive().extensions) {
        st->code = WST_ERR_ILLEGAL_REQUEST;
        cverror("Device does not support block positioning\n");
        return 0;
    }
    unsigned char pos[QTAR_POSITION_BYTES] = {};
    for (int tries = 0;; ++tries) {
        if (exec(WST_OP_READPOS, pos, QTAR_POSITION_BYTES, 0, st) >= 0) break;
        // An unknown position is asked for again once a second, up to 300 attempts or about five
        // minutes. Any other error gives up at once.
        if (st->code != WST_ERR_POSITION_UNKNOWN || tries >= 299) return 0;
        sleep(1);
    }
    // The residual is how much of the buffer the drive left unfilled, limited so that a strange
    // value cannot lead outside pos. If four bytes arrive as 00 00 01 a5, the text is "000001a5".
    int n = QTAR_POSITION_BYTES - std::max(0, std::min(st->resid, QTAR_POSITION_BYTES));
    for (int i = 0; i < n; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", pos[i]);
    st->resid = 0;
    return 1;
}

// Reverses qtar__read_position: takes the hex text without the record digits, rebuilds the bytes
// and sends as many as the text described. Returns 1 on success.
extern "C" int qtar__locate(const char *text, wst_status *st)
{
    *st = wst_status{};
    if (!drive().extensions) {
        st->code = WST_ERR_ILLEGAL_REQUEST;
        cverror("Device does not support block positioning\n");
        return 0;
    }
    size_t len = std::strlen(text);
    unsigned char pos[QTAR_POSITION_BYTES] = {};
    // The digits must pair up into at least four bytes and no more than pos can hold. This check
    // is what keeps the loop below inside the array.
    if (len % 2 || len / 2 > QTAR_POSITION_BYTES || len < 8) {
        st->code = WST_ERR_BAD_POSITION;
        cverror("Invalid block position string\n");
        return 0;
    }
    for (size_t i = 0; i < len / 2; ++i) {
        // Each pair makes one byte, high digit first: "a5" gives 10 and 5, so 10 << 4 | 5 = 165.
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            st->code = WST_ERR_BAD_POSITION;
            cverror("Invalid block position string\n");
            return 0;
        }
        pos[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return exec(WST_OP_LOCATE, pos, static_cast<int>(len / 2), 0, st) >= 0;
}

// Appends the number of records used in the current block to the block position, as four hex
// digits: position "000001a5" with 18 records used becomes "000001a50012". Returns null, leaving
// text alone, when the drive has no positioning. A position that cannot be read ends the session.
extern "C" char *qtar__position_string(char *text)
{
    if (!drive().extensions || !drive().positioning) return nullptr;
    wst_status st{};
    if (!qtar__read_position(text, &st))
        qtar__fatal(status_of(st.code), "read position failed: %s\n", text_of(&st));
    std::snprintf(text + std::strlen(text), 5, "%04X", qtar__block_records_used() & 0xFFFF);
    return text;
}

// Gives callers a status instead of a null pointer: 0 with the text filled, or QTAR_STATUS_SYSTEM
// with it untouched. Text that does not fit in size is cut.
extern "C" int qtar__position_text(char *text, int size)
{
    if (!drive().extensions) return QTAR_STATUS_SYSTEM;
    char buf[64] = "";
    const char *p = qtar__position_string(buf);
    if (p == nullptr) return QTAR_STATUS_SYSTEM;
    std::snprintf(text, size_t(size), "%s", p);
    return 0;
}

// Splits the string that qtar__position_string builds. For "000001a50003" the drive is sent to
// "000001a5" and, if read_block is set, three records are then used up so that the next one is
// record 3. Errors end the session.
extern "C" void qtar__goto_position(const char *text, int read_block)
{
    size_t len = std::strlen(text);
    // Only guards the split. Whether the remaining digits make a usable position is left to
    // qtar__locate, which wants at least eight of them.
    if (len < 4) qtar__fatal(QTAR_STATUS_BAD_POSITION, "position string \"%s\" too short\n", text);
    std::string where(text, len - 4);
    int records = 0;
    for (size_t i = len - 4; i < len; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0)
            qtar__fatal(QTAR_STATUS_BAD_POSITION, "error positioning tape to %s: %s\n", text,
                        er__get_error(WST_ERR_BAD_POSITION));
        records = records * 16 + d;
    }
    wst_status st{};
    if (!qtar__locate(where.c_str(), &st))
        qtar__fatal(status_of(st.code), "error positioning tape to %s: %s\n", text, text_of(&st));
    if (!read_block) return;
    qtar__empty_block();
    for (int i = 0; i < records; ++i) {
        char *r = qtar__next_record();
        // A record number beyond the block there points at nothing.
        if (!r)
            qtar__fatal(QTAR_STATUS_BAD_POSITION, "position string \"%s\" is past its block\n",
                        text);
        // The address of the record's last byte marks the whole record as used, so each pass
        // advances by one record.
        qtar__use_records(r + QTAR_RECORD - 1);
    }
}

// Runs one motion operation on a tape and returns how much of count was done, or -1 with the
// reason in st. It prints only the message about needing a tape; reporting other failures is left
// to callers such as qtar__do_op and space().
extern "C" int qtar__dev_op(int op, int count, wst_status *st)
{
    *st = wst_status{};
    if (buffer_handle() < 0) {
        st->code = WST_ERR_NOT_OPEN;
        return -1;
    }
    if (!drive().tape) {
        st->code = WST_ERR_ILLEGAL_OPERATION;
        cverror("Operation requires tape device\n");
        return -1;
    }
    // Drives of this type write one file mark per command.
    constexpr int kOneFilemarkType = 15;
    if (op == WST_OP_WFM && count > 1 && drive().device_type == kOneFilemarkType) {
        // One command is sent for each mark. A failure part of the way returns -1, even though
        // earlier marks have already been written.
        for (int i = 0; i < count; ++i)
            if (exec(op, nullptr, 1, 0, st) < 0) return -1;
        return count;
    }
    if (exec(op, nullptr, count, 0, st) < 0) {
        // An unloaded drive has nothing in it to be ready with.
        bool gone =
            op == WST_OP_UNLOAD && (st->code == WST_ERR_OFFLINE || st->code == WST_ERR_NOT_READY);
        if (!gone) return -1;
        *st = wst_status{};
    }
    // A rewind leaves the tape at BOT and an unload leaves no tape to be there; other operations
    // do not touch the flag.
    if (op == WST_OP_REWIND || op == WST_OP_UNLOAD) at_bot_flag = op == WST_OP_REWIND;
    if (op == WST_OP_UNLOAD) {
        // The drive takes its time to let the tape go.
        wst_status w{};
        qtar__dev_wait(WST_WAIT_OFFLINE, &w);
    }
    // The residual is the part not done: asked to pass 5 marks with 2 remaining, the result is 3.
    // Callers that need the full motion must compare it with count or look at the residual.
    return count - st->resid;
}

extern "C" int qtar__do_op(int op, int count, wst_status *st)
{
    // A tape in a library drive is unloaded through the library instead of by a command to the
    // drive, so the error arrives as a plain code and is put into st for the caller.
    if (op == WST_OP_UNLOAD && session().library_index >= 0) {
        *st = wst_status{};
        int err = 0;
        if (library_unload(&err)) return count;
        st->code = err;
        set_last_status(status_of(err));
        cverror("error performing %s operation: %s\n", wst__get_op(op), er__get_error(err));
        return -1;
    }
    int done = qtar__dev_op(op, count, st);
    if (done >= 0) return done;
    // The session status is set even for the failures that are kept quiet below; quiet only
    // suppresses the messages.
    set_last_status(status_of(st->code));
    bool quiet = op == WST_OP_NOP || (op == WST_OP_BSFM && !drive().extensions) ||
                 (op == WST_OP_REWIND && st->code == WST_ERR_COMING_READY);
    if (!quiet) {
        cverror("error performing %s operation: %s\n", wst__get_op(op), text_of(st));
        cverrornt("status/checks/resid = 0x%x/0x%x/0x%x\n", st->code, st->checks, st->resid);
    }
    return -1;
}

extern "C" int qtar__space_files(int n)
{
    return space(WST_OP_SFM, WST_OP_BSFM, n);
}

extern "C" int qtar__space_records(int n)
{
    return space(WST_OP_SR, WST_OP_BSR, n);
}

// Goes back n marks and then forward over the last one, so the tape stands at the first block
// after that mark. With n = 1 that is the start of the current file. A nonzero result means the
// tape ran out of marks first, and the forward step is skipped so as not to pass over a file.
extern "C" int qtar__back_files(int n)
{
    wst_status st{};
    qtar__dev_op(WST_OP_BSFM, n, &st);
    int resid = st.resid;
    if (resid == 0) qtar__dev_op(WST_OP_SFM, 1, &st);
    cvdebugnt("    BT:   resid is %d\n", resid);
    return resid;
}

extern "C" void qtar__reposition(int at_bot)
{
    wst_status st{};
    if (at_bot)
        qtar__do_op(WST_OP_REWIND, 0, &st);
    else
        qtar__back_files(1);
    qtar__set_record_state(QTAR_RECORDS_NORMAL);
}

extern "C" int qtar__at_bot(void)
{
    return drive().extensions && at_bot_flag;
}

extern "C" void qtar__dev_message(const char *text, const wst_status *st, int probing)
{
    const char *message = st && st->code ? er__get_error(st->code) : "(no err)";
    if (!probing) {
        cverror("%s - %s\n", text, message);
        return;
    }
    cvwarn("%s - %s\n", text, message);
    if (st)
        cvwarnnt("(device code/resid/checks = 0x%x/0x%x/0x%x)\n", st->code, st->resid, st->checks);
}

// Counts blocks and file marks from the start of the section to the end of the recorded data. Both
// counts are zeroed first, so a caller gets 0 when verification is off or the drive cannot do it.
extern "C" void qtar__verify_section(int filemarks, int *blocks, int *marks)
{
    if (blocks) *blocks = 0;
    if (marks) *marks = 0;
    if (!session().verify) return;
    if (!drive().tape || !drive().extensions) {
        cvdebugnt("    ARVF: backup section verification suppressed - not WS tape device\n");
        return;
    }
    // The record state and query byte count are saved here and put back after the scan, so the
    // writer carries on with the values it had before.
    int saved_state = qtar__use_records(nullptr);
    uint64_t saved_query = qtar__query_bytes();
    wst_status st{};
    // A partial move is as bad as a failed one here, since the count would then start in the wrong
    // place; hence the test of the residual.
    if (qtar__dev_op(WST_OP_BSFM, filemarks, &st) < 0 || st.resid != 0)
        qtar__fatal(QTAR_STATUS_VERIFY, "verify failed - can't backspace %d filemarks\n",
                    filemarks);
    // The section starts after the file mark before it (or at BOT).
    if (qtar__dev_op(WST_OP_BSFM, 1, &st) < 0 ||
        (!(st.checks & WST_CHK_MEDIA_LIMIT) && qtar__dev_op(WST_OP_SFM, 1, &st) < 0))
        qtar__fatal(QTAR_STATUS_VERIFY, "verify failed - can't space 1 filemark\n");
    std::vector<char> block(1024);
    int nblocks = 0, nmarks = 0;
    for (;;) {
        st = wst_status{};
        // Blocks are only counted, so 1024 bytes are enough: a larger block comes back as an error
        // with the incorrect count flag and still counts as one. The call bypasses device_exec, so
        // its retries and error logging do not apply.
        int r = wst__exec(buffer_handle(), WST_OP_READ, block.data(), 1024, 0, &st);
        // Blank tape is the normal end of the scan and has to be tested before the error check
        // below.
        if (st.checks & WST_CHK_BLANK_TAPE) break;
        if (st.checks & WST_CHK_FILEMARK) {
            ++nmarks;
            continue;
        }
        if (r < 0 && !(st.checks & WST_CHK_INCORRECT_COUNT))
            qtar__fatal(QTAR_STATUS_VERIFY, "verify failed - can't read tape\n");
        // A drive that moves nothing and says nothing has no more data.
        if (r == 0 && st.checks == 0 && st.resid >= 1024) break;
        ++nblocks;
    }
    cvdebugnt("    ARVF: verified %d blocks and %d filemarks\n", nblocks, nmarks);
    qtar__set_record_state(saved_state);
    qtar__set_query_bytes(saved_query);
    if (blocks) *blocks = nblocks;
    if (marks) *marks = nmarks;
}

extern "C" const char *qtar__last_position(void)
{
    return last_position;
}

// The result of the rewind is not tested, because a drive may answer that it is still coming
// ready. qtar__wait_online returns only once the device reports BOT, and that is what allows the
// flag to be set afterwards.
extern "C" void qtar__rewind(int loading)
{
    wst_status st{};
    qtar__do_op(WST_OP_REWIND, 0, &st);
    qtar__wait_online(loading);
    at_bot_flag = true;
    qtar__set_record_state(QTAR_RECORDS_NORMAL);
}

// Returns the number of bytes placed in buffer, which may be less than length, or 0 at a file mark
// whose residual is the full length. An oversized block is either refused or read again whole.
// Failure returns -1 after its message.
extern "C" int qtar__read_dev_block(char *buffer, int length, wst_status *st)
{
    *st = wst_status{};
    const qtar_drive &d = drive();
    // An indexed read remembers where each block starts; the byte count
    // only grows, so in practice every block read is preceded by a query.
    if (qtar__index_is_open() && d.extensions && d.positioning && !d.verifying &&
        d.query_frequency > 0 &&
        qtar__query_bytes() + static_cast<uint64_t>(length) >= uint64_t(d.query_frequency)) {
        wst_status pst{};
        // Has to happen before the read, because afterwards the drive already stands at the next
        // block. While probing, a failed query is only a warning.
        if (!qtar__read_position(last_position, &pst)) {
            if (qtar__probing())
                cvwarn("read position failed: %s\n", text_of(&pst));
            else
                qtar__fatal(status_of(pst.code), "read position failed: %s\n", text_of(&pst));
        }
    }
    int r = exec(WST_OP_READ, buffer, length, 0, st);
    if (r > 0) return r;
    // The sign of the residual tells the two kinds of wrong length apart: positive when the block
    // was shorter than asked, negative when it was longer.
    bool ili = (st->checks & WST_CHK_INCORRECT_COUNT) && !(st->checks & WST_CHK_BLANK_TAPE);
    if ((r == 0 && !(ili && st->resid < 0)) ||
        (ili && st->resid >= 0 && st->code == WST_ERR_CHECK_CONDITION)) {
        // Shorter than asked (or a file mark): what the block holds.
        int resid = std::max(0, std::min(st->resid, length));
        // Asked for 10240 bytes from a block of 4096, the drive leaves a residual of 6144 and the
        // result is 4096.
        return length - resid;
    }
    if (ili && st->resid < 0) {
        // Subtracting the negative residual gives the real block size: a request of 1024 with a
        // residual of -9216 means 1024 + 9216 = 10240.
        int block = length - st->resid;
        int max_bytes = drive().max_factor * QTAR_RECORD;
        if (drive().max_factor > 0 && block > max_bytes) {
            // The suggested factor is rounded up to whole records and then to an even number, so a
            // block of 20.5 records gives 21 and then 22. A max_factor of 0 or less switches the
            // size check off.
            int records = (block + QTAR_RECORD - 1) / QTAR_RECORD;
            records += records % 2;
            const char *product = drive().product ? drive().product : "Keldrin";
            cverror("read of %d (0x%X) bytes was too short; block size is %d (0x%X) bytes\n",
                    length, length, block, block);
            if (drive().gui)
                qtar__fatal(QTAR_STATUS_BLOCK_TOO_BIG,
                            "media contains a block of %d bytes, however the max blocking "
                            "factor is set to %d records (%d bytes).  To use this media, "
                            "you must reset the value of media/maxblockingfactor default "
                            "to at least %d.  Use %s's Web tool or kdtool to do this.\n",
                            block, drive().max_factor, max_bytes, records, product);
            qtar__fatal(QTAR_STATUS_BLOCK_TOO_BIG,
                        "media contains a block of %d bytes, however the max blocking\n"
                        "       factor is set to %d records (%d bytes).  To use this media,\n"
                        "       you must reset the value of media/maxblockingfactor default\n"
                        "       to at least %d.  Use %s's Web tool or kdtool to do\n"
                        "       this.\n",
                        block, drive().max_factor, max_bytes, records, product);
        }
        // Within the limit: back over the block and read it whole, then
        // keep what was asked for.
        wst_status back{};
        std::vector<char> whole(static_cast<size_t>(block));
        if (exec(WST_OP_BSR, nullptr, 1, 0, &back) >= 0) {
            int got = exec(WST_OP_READ, whole.data(), block, 0, st);
            if (got >= 0) {
                // The residual was negative, so block is greater than length and the copy stays
                // inside whole. The rest of the block is dropped, and the tape now stands after
                // it.
                std::memcpy(buffer, whole.data(), static_cast<size_t>(length));
                return length;
            }
        }
    }
    cverror("read of %d (0x%X) bytes failed - %s\n", length, length, text_of(st));
    qtar__device_status_exit(st->code, 0);
    return -1;
}

extern "C" void qtar__get_info(unsigned char *info)
{
    // A corrupted format is not a failure here, since it concerns the medium and not the device.
    // The caller's buffer must hold WST_INFO_SIZE bytes.
    int err = 0;
    if (!wst__info(buffer_handle(), WST_INFO_SIZE, info, &err) && err != WST_ERR_FORMAT_CORRUPTED)
        qtar__fatal(status_of(err), "error getting device info: %s\n", er__get_error(err));
}

extern "C" int qtar__get_state(void)
{
    int state = 0, err = 0;
    if (!wst__dev_state(buffer_handle(), &state, &err))
        qtar__fatal(status_of(err), "error getting device state: %s\n", er__get_error(err));
    return state;
}

// Returns 1 on success and 0 on failure. The session status is set on failure even when quiet
// suppresses the message.
extern "C" int qtar__set_mode(int mode, int value, int quiet)
{
    int err = 0;
    if (wst__set_mode(buffer_handle(), mode, value, &err)) return 1;
    set_last_status(status_of(err));
    if (!quiet) cverror("error setting device mode %d: %s\n", mode, er__get_error(err));
    return 0;
}

// Fetches the device information, waiting for the drive first when it has extensions, and ends the
// session if writing is set and the tape is protected.
extern "C" void qtar__check_writable(int writing)
{
    unsigned char info[WST_INFO_SIZE] = {};
    if (drive().extensions) {
        qtar__wait_ready();
        // A SCSI drive's information holds its state: one read serves when
        // it finds the drive online. Otherwise the state is read on its own
        // first, as a failing drive's message names the state.
        int err = 0;
        const bool online = wst__info(buffer_handle(), WST_INFO_SIZE, info, &err) &&
                            (info[WST_INFO_FLAGS2] & WST_F2_SCSI) &&
                            (info[WST_INFO_FLAGS2] & WST_F2_ONLINE);
        if (!online) {
            if (!(qtar__get_state() & WST_STATE_ONLINE)) qtar__wait_online(0);
            qtar__get_info(info);
        }
    } else {
        qtar__get_info(info);
    }
    if (writing && (info[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED)) {
        cverror("the tape is write protected.\n");
        qtar__fatal(QTAR_STATUS_WRITE_PROTECTED,
                    "please make it writable and re-insert it in the drive.\n");
    }
}

// Polls with a no-op until the drive accepts it. A corrupted format counts as ready, and a code
// that waiting_answer does not list ends the session. Passing QTAR_WAIT_LIMIT gives one warning
// and the wait goes on.
extern "C" void qtar__wait_ready(void)
{
    time_t start = std::time(nullptr);
    bool offline_told = false, late_told = false;
    for (;;) {
        wst_status st{};
        if (exec(WST_OP_NOP, nullptr, 0, 0, &st) >= 0 || st.code == WST_ERR_FORMAT_CORRUPTED)
            return;
        if (!waiting_answer(st.code))
            qtar__fatal(status_of(st.code), "error performing nop operation: %s\n", text_of(&st));
        time_t waited = std::time(nullptr) - start;
        bool offline = st.code == WST_ERR_OFFLINE || st.code == WST_ERR_GOING_OFFLINE;
        if (offline && waited >= QTAR_WAIT_OFFLINE_NOTICE && !offline_told) {
            offline_told = true;
            offline_notice();
        }
        if (waited >= QTAR_WAIT_LIMIT && !late_told) {
            late_told = true;
            cvwarn("drive not ready after %d minutes\n", QTAR_WAIT_LIMIT / 60);
        }
        sleep(QTAR_WAIT_POLL);
    }
}

// Waits in two stages: first for the drive to be online, then for the tape to reach BOT. The first
// has no time limit of its own, though offline_notice may end the session; the second gives up
// after QTAR_WAIT_LIMIT.
extern "C" void qtar__wait_online(int loading)
{
    time_t start = std::time(nullptr);
    bool told = false, was_offline = false;
    int state = 0;
    for (;;) {
        int err = 0;
        wst_status st{};
        // The answer to this no-op is ignored; the state read next decides whether the drive is
        // online.
        exec(WST_OP_NOP, nullptr, 0, 0, &st);
        if (wst__dev_state(buffer_handle(), &state, &err) && (state & WST_STATE_ONLINE)) break;
        was_offline = true;
        if (!told && std::time(nullptr) - start >= QTAR_WAIT_OFFLINE_NOTICE) {
            told = true;
            offline_notice();
        }
        sleep(QTAR_WAIT_POLL);
    }
    if (state & WST_STATE_BOT) return;
    cvprintf("%s tape.  Please wait...\n", was_offline || loading ? "Loading" : "Rewinding");
    // The clock restarts so that time spent waiting for an operator to load a tape does not count
    // against the limit for reaching BOT.
    start = std::time(nullptr);
    for (;;) {
        int err = 0;
        if (wst__dev_state(buffer_handle(), &state, &err) && (state & WST_STATE_BOT)) break;
        if (std::time(nullptr) - start >= QTAR_WAIT_LIMIT) {
            cverror("problem detected: BOT indication not present after %d minutes.\n",
                    QTAR_WAIT_LIMIT / 60);
            qtar__abort_and_exit(QTAR_STATUS_NOT_READY);
        }
        sleep(QTAR_WAIT_POLL);
    }
    cvprintf("The tape is now loaded\n");
}

void kd::qtar::operator_prompt_type(int type)
{
    // Without background I/O there is no one to tell.
    int err = 0;
    qbio__set_prompt_type(nullptr, type, &err);
}

// Only the first character of the line counts, so "yes" and "y" are the same; an empty line asks
// again. End of input or a read error ends the session instead of repeating the question forever.
extern "C" int qtar__yes_no(void)
{
    char line[256];
    for (;;) {
        // The questions end without a newline, so they could stay in the output buffer while the
        // program waits for the answer.
        std::fflush(stdout);
        kd::qtar::operator_prompt_type(2);
        if (cvread(2, line, sizeof line) <= 0) cvexit(-1);
        char c = line[0];
        if (c == 'y' || c == 'Y') return 1;
        if (c == 'n' || c == 'N') return 0;
        cvprintf("Please answer yes or no: ");
    }
}

extern "C" void qtar__ask_continue(int status)
{
    cvprintf("Do you wish to continue? ");
    if (!qtar__yes_no()) cvexit(status);
}

// The opposite sense of qtar__ask_continue: here yes ends the session with status, and no returns
// to the caller.
extern "C" void qtar__ask_quit(int status, int backup)
{
    if (backup) {
        cvprintf("If you quit now, %s will record this backup as incomplete.\n",
                 drive().product ? drive().product : "Keldrin");
        cvprintf("This means that it will not save indices of the data you've backed\n");
        cvprintf("up to this point.  ");
    }
    cvprintf("Do you really wish to quit now? ");
    if (qtar__yes_no()) cvexit(status);
}
