// The device manager's tape primitives: each issues device-layer operations
// on an open handle, repeating what the layer calls retryable, and leaves
// the drive's hardware error record in its log unless the condition is a
// normal one.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/devices/devices.h"

#include <ctime>
#include <unistd.h>

namespace
{

// Conditions that arise in ordinary operation, for which log_error skips the hardware record.
bool normal_condition(int code)
{
    switch (code) {
    case WST_ERR_NOT_OPEN:
    case WST_ERR_BUSY:
    case WST_ERR_WRITE_PROTECTED:
    case WST_ERR_OFFLINE:
    case WST_ERR_COMING_READY:
    case WST_ERR_GOING_OFFLINE:
    case WST_ERR_MEDIA_CHANGE:
    case WST_ERR_NOT_FORMATTED:
    case WST_ERR_IMMEDIATE_IN_PROGRESS:
        return true;
    default:
        return false;
    }
}

void log_error(int handle, int code)
{
    if (code == 0 || normal_condition(code)) return;
    int length = 0, ignored = 0;
    // The dump's own outcome goes into a throwaway variable, so it cannot replace the error being
    // reported.
    wst__dump_log(handle, WST_DUMP_DEFAULT, nullptr, 0, &length, &ignored);
}

// The device layer answers a filemark, blank tape, the end of the medium or
// a short block with code 0 and the condition flags; the rules below read
// them as the check condition they are.
void as_check_condition(wst_status *st)
{
    const int conditions = WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK | WST_CHK_MEDIA_LIMIT |
                           WST_CHK_BLANK_TAPE | WST_CHK_NO_DATA_READ;
    // A code already set is kept, so a genuine failure is never relabelled as a check condition.
    if (st->code == 0 && (st->checks & conditions)) st->code = WST_ERR_CHECK_CONDITION;
}

// A drive that keeps answering "retry" (a cleaning cartridge left loaded)
// must not hold the caller for ever.
void exec_retry(int handle, int op, void *buf, int count, wst_status *st)
{
    for (int attempt = 0; attempt < kd::qdv::kMaxAttempts; ++attempt) {
        wst__exec(handle, op, buf, count, 0, st);
        // Retryability is judged on the device layer's own answer, before as_check_condition
        // rewrites the code.
        if (wst__op_retryable(op, st, 1) != WST_RETRY_NOW) break;
    }
    as_check_condition(st);
}

bool offline(int code)
{
    return code == WST_ERR_OFFLINE || code == WST_ERR_GOING_OFFLINE;
}

} // namespace

// Counts users so that the first one starts the device layer and the last qdv__io_term stops it.
// The version is returned even when there is no state to count in.
int qdv__io_init(void)
{
    kd::qdv::State *s = kd::qdv::state();
    if (s == nullptr) return QDV_VERSION;
    if (s->io_users++ == 0) wst__init();
    return QDV_VERSION;
}

void qdv__io_term(void)
{
    kd::qdv::State *s = kd::qdv::state();
    // A surplus call is ignored, which keeps the count from going negative and a later init from
    // skipping the start.
    if (s == nullptr || s->io_users <= 0) return;
    if (--s->io_users == 0) wst__term();
}

// Probes with a no-op, then waits while the layer calls the answer retryable, bounded by both the
// attempt limit and a 300-second deadline.
int qdv__wait_ready(int handle, int *err)
{
    *err = 0;
    time_t deadline = time(nullptr) + 300;
    wst_status st{};
    wst__exec(handle, WST_OP_NOP, nullptr, 0, 0, &st);
    *err = st.code;
    if (*err == 0) return 1;
    // An offline drive ends the call at once and unlogged, as waiting is pointless.
    if (offline(*err)) return 0;
    for (int attempt = 0; attempt < kd::qdv::kMaxAttempts; ++attempt) {
        time_t now = time(nullptr);
        if (now >= deadline) break;
        // Each wait gets just the time left: after 40 seconds, 260 remain. On reaching the
        // deadline, the last code stays in *err.
        wst__wait(handle, WST_WAIT_READY, int(deadline - now), 1, &st);
        *err = st.code;
        if (offline(*err) || wst__op_retryable(WST_OP_NOP, &st, 1) != WST_RETRY_NOW) break;
    }
    if (*err == 0) return 1;
    if (!offline(*err)) log_error(handle, *err);
    return 0;
}

// Tells from an operation's outcome whether the tape position changed. A short block or filemark
// counts as movement, and so does a read without data unless the tape was blank there.
int qdv__moved_tape(int checks, int code)
{
    if (code == 0) return 1;
    if (code != WST_ERR_CHECK_CONDITION) return 0;
    if (checks & (WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK)) return 1;
    return (checks & WST_CHK_NO_DATA_READ) && !(checks & WST_CHK_BLANK_TAPE);
}

int qdv__rewind(int handle, int *err)
{
    *err = 0;
    wst_status st{};
    wst__exec(handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    // The wait is skipped after a failed rewind, so that the rewind's own code is the one
    // reported.
    if (st.code == 0) wst__wait(handle, WST_WAIT_BOT, 240, 2, &st);
    *err = st.code;
    log_error(handle, *err);
    return *err == 0;
}

int qdv__read_pos(int handle, qdv_tape_pos *pos, int *err)
{
    *err = 0;
    wst_status st{};
    for (int attempt = 0; attempt < kd::qdv::kMaxAttempts; ++attempt) {
        wst__exec(handle, WST_OP_READPOS, pos->data, int(sizeof pos->data), 0, &st);
        // An unknown position may settle, so it is asked again after a second, within the same
        // attempt limit.
        if (st.code == WST_ERR_POSITION_UNKNOWN) {
            sleep(1);
            continue;
        }
        if (wst__op_retryable(WST_OP_READPOS, &st, 1) != WST_RETRY_NOW) break;
    }
    *err = st.code;
    if (*err != 0) {
        pos->length = 0;
        log_error(handle, *err);
        return 0;
    }
    // The valid length is the buffer size less what the drive left unused. qdv__set_pos sends back
    // exactly this many bytes, so the pair must be kept together.
    pos->length = int32_t(sizeof pos->data) - st.resid;
    return 1;
}

int qdv__set_pos(int handle, const qdv_tape_pos *pos, int *err)
{
    *err = 0;
    wst_status st{};
    // The cast is needed because the device call takes a non-const buffer for every operation.
    exec_retry(handle, WST_OP_LOCATE, const_cast<unsigned char *>(pos->data), pos->length, &st);
    *err = st.code;
    log_error(handle, *err);
    return *err == 0;
}

int qdv__space(int handle, int op, int count, int *err)
{
    *err = 0;
    wst_status st{};
    exec_retry(handle, op, nullptr, count, &st);
    *err = st.code;
    if (*err == WST_ERR_CHECK_CONDITION) {
        // The order matters when several flags are set: a filemark outranks the medium limit,
        // which outranks blank tape. Another check condition keeps its code and is logged.
        if (st.checks & WST_CHK_FILEMARK)
            *err = QDV_ERR_FILEMARK;
        else if (st.checks & WST_CHK_MEDIA_LIMIT)
            *err = QDV_ERR_MEDIA_LIMIT;
        else if (st.checks & WST_CHK_BLANK_TAPE)
            *err = QDV_ERR_BLANK;
    }
    if (*err != QDV_ERR_FILEMARK && *err != QDV_ERR_MEDIA_LIMIT && *err != QDV_ERR_BLANK)
        log_error(handle, *err);
    return *err == 0;
}

// Returns 1 only when data was read. A filemark or blank tape returns 0 with the reason in *checks
// and nothing logged.
int qdv__read(int handle, void *buf, int length, int *bytes, int *block_len, int *checks,
              int *err)
{
    *err = 0;
    *bytes = *block_len = *checks = 0;
    wst_status st{};
    exec_retry(handle, WST_OP_READ, buf, length, &st);
    *err = st.code;
    if (*err == WST_ERR_CHECK_CONDITION) {
        if (st.checks & WST_CHK_NO_DATA_READ) *block_len = length - st.resid;
        *checks = st.checks & ~(WST_CHK_ATTENTION | WST_CHK_INCORRECT_COUNT |
                                WST_CHK_MEDIA_LIMIT | WST_CHK_MEDIA_CHANGED);
        // With the harmless flags masked out, a short block or a medium-limit warning alone leaves
        // no condition, and the read counts as a success.
        if (*checks == 0) *err = 0;
    }
    if (*err != 0) {
        if (*err != WST_ERR_CHECK_CONDITION) log_error(handle, *err);
        return 0;
    }
    // A negative remainder caps *bytes at the buffer: length 512 with -1024 gives 512 bytes and a
    // *block_len of 1024. With length 512 and 112 left over, *bytes is 400 and *block_len is not
    // changed here.
    if (st.resid < 0) {
        *bytes = length;
        *block_len = -st.resid;
    } else {
        *bytes = length - st.resid;
    }
    return 1;
}
