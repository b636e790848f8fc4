// The tape operations of kdt: one execution routine with the retry rule of
// one-command mode, the single-operation commands, raw commands and the
// mode controls.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/processes/program_manager.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::numeric;
using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// Limits for kdt__exec: two immediate reissues in a row, and 180 delayed ones with a second's
// sleep before each, so about three minutes of sleeping at most.
constexpr int kRetriesNow = 2, kRetriesLater = 180;
constexpr int kWaitTimeout = 180, kWaitPoll = 2;
constexpr int kPositionMax = 20;
constexpr int kCdbMax = 16, kRawDataMax = 128;

// The raw operation description the device layer takes as parameter.
struct RawOp {
    // No byte count is kept beside cdb; cmd_raw zero-fills the whole struct, so command bytes that
    // were not typed stay zero.
    int32_t direction;
    unsigned char cdb[kCdbMax];
};

// Without an argument the count is the command row's default. False means the message is already
// printed and the caller must not start the operation.
bool count_word(const kdt_command &row, int *count)
{
    *count = row.count;
    if (!present(1)) return true;
    if (!numeric(1)) {
        out("bad count\n");
        return false;
    }
    *count = word(1).value;
    return true;
}

// The buffer a read or write works on; null after saying why.
kdt_buffer *io_buffer()
{
    kd::kdt::State &s = state();
    if (present(1)) {
        const int n = word(1).value;
        // Buffer 0 is refused here, so it can be reached only as the current buffer; the highest
        // number accepted is KDT_BUFFERS - 1.
        if (!numeric(1) || n < 1 || n >= KDT_BUFFERS) {
            out("bad buffer number\n");
            return nullptr;
        }
        if (s.bufs[n].data == nullptr) {
            out("buffer %d is not allocated\n", n);
            return nullptr;
        }
        return &s.bufs[n];
    }
    if (s.current_buf < 0) {
        out("no current buffer -- buffer number required\n");
        return nullptr;
    }
    return &s.bufs[s.current_buf];
}

// The -1 for a non-digit lets set_position check the whole word first and then convert it without
// further tests.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A numeric word becomes a four-byte position, high byte first, so 258 is sent as 00 00 01 02.
// Other words are read as hex digits and packed two to a byte.
void set_position()
{
    if (!present(1)) {
        out("position argument required\n");
        return;
    }
    const char *text = word(1).text;
    const size_t n = std::strlen(text);
    // This limit keeps the packing in bounds: 20 digits make 10 bytes, and the array has 11.
    if (n > kPositionMax) {
        out("position argument too long\n");
        return;
    }
    unsigned char bytes[kPositionMax / 2 + 1] = {};
    int length = 0;
    if (numeric(1)) {
        // The unsigned cast makes the shifts well defined for negative values too; -1 yields four
        // FF bytes.
        const auto v = static_cast<uint32_t>(word(1).value);
        bytes[0] = static_cast<unsigned char>(v >> 24);
        bytes[1] = static_cast<unsigned char>(v >> 16);
        bytes[2] = static_cast<unsigned char>(v >> 8);
        bytes[3] = static_cast<unsigned char>(v);
        length = 4;
    } else {
        for (size_t i = 0; i < n; ++i)
            if (hex_value(text[i]) < 0) {
                out("bad char in position\n");
                return;
            }
        length = static_cast<int>((n + 1) / 2);
        // An odd number of digits has a leading zero nibble.
        size_t at = 0;
        // A word "abc" has length 2. The first byte takes no high digit and becomes 0A, the second
        // takes b and c and becomes BC. Reading high and low digit in separate statements fixes
        // the order in which the index advances.
        for (int b = 0; b < length; ++b) {
            int hi = 0;
            if (b > 0 || n % 2 == 0) hi = hex_value(text[at++]);
            bytes[b] = static_cast<unsigned char>(hi << 4 | hex_value(text[at++]));
        }
        if (length != 4 && length != 10)
            out("warning: len of pos string -- %d -- looks fishy.\n", length);
    }
    kd::kdt::run_op(WST_OP_LOCATE, bytes, length, 0);
}

// Transfers the buffer's full length, then sets its valid count from what was actually moved,
// after a failure as well, so later commands don't rely on an old count.
void read_write(const kdt_command &row)
{
    kd::kdt::State &s = state();
    kdt_buffer *b = io_buffer();
    if (b == nullptr) return;
    kd::kdt::run_op(row.op, b->data, b->length, 0);
    b->valid = kd::kdt::valid_count(*b, s.actual);
    if (s.actual != b->length) out("actual count = %d\n", s.actual);
    // Pairs are swapped within the valid bytes only. With 5 valid bytes, 0-1 and 2-3 change places
    // and byte 4 stays.
    if (row.op == WST_OP_READ && s.swap)
        for (int i = 0; i + 1 < b->valid; i += 2)
            std::swap(b->data[i], b->data[i + 1]);
}

} // namespace

// Runs one operation on the current device and, with auto_retry on, repeats it while the device
// layer calls the error retryable. The caller gets the status of the last attempt. Since a delayed
// retry resets the immediate counter, the worst case is 180 delayed plus 181 times 2 immediate
// reissues, 542 in all.
void kdt__exec(int op, void *buf, int length, intptr_t parm, wst_status *status)
{
    kd::kdt::State &s = state();
    wst__exec(s.current, op, buf, length, parm, status);
    int now = 0, later = 0;
    while (status->code != 0 && s.auto_retry) {
        const int answer = wst__op_retryable(op, status, 0);
        if (answer == WST_RETRY_NOW) {
            if (now >= kRetriesNow) break;
            ++now;
        } else if (answer == WST_RETRY_LATER) {
            if (later >= kRetriesLater) break;
            ++later;
            now = 0;
            // Output still in the buffer would otherwise stay hidden during what may be minutes of
            // retries.
            std::fflush(stdout);
            pr__sleep(1);
        } else {
            break;
        }
        wst__exec(s.current, op, buf, length, parm, status);
    }
    // Set before the success test, so callers can read the count after a failure too. A request of
    // 32768 with a residue of 22528 gives 10240. For spacing operations length is the repeat
    // count, and this is the number done.
    s.actual = length - status->resid;
    if (status->code == 0) return;
    if (!s.suite_quiet) out("exec, op=0x%x: %s\n", op, wst__get_status(status, 7));
    int err = 0, got = 0;
    // Sense data is fetched after failures only, even when suite_quiet hides the message. If
    // nothing comes back, hwlog_len keeps its earlier value.
    if (!wst__dump_log(s.current, s.logging ? -1 : WST_DUMP_NO_SEND, s.hwlog, sizeof s.hwlog, &got,
                       &err))
        kdt__report(err, "from dump_log");
    if (got > 0) s.hwlog_len = got;
}

// Belongs to the latest kdt__exec, whichever command issued it, so fetch it before starting
// another operation.
int kdt__actual_count(void)
{
    return state().actual;
}

// Returns 1 on success and 0 on failure. It leaves the state's error field alone; callers that
// want it set do so from the result.
int kdt__wait(int kind, int timeout, int poll, wst_status *status)
{
    kd::kdt::State &s = state();
    if (wst__wait(s.current, kind, timeout, poll, status)) return 1;
    if (!s.suite_quiet) out("wait (interval %d secs): %s\n", timeout, wst__get_status(status, 7));
    return 0;
}

// Calls kdt__exec directly, so the error field is not touched. Returns 0 once it has waited, and 1
// if no wait was asked for or the rewind failed outright.
int kdt__rewind_wait(int with_wait)
{
    kd::kdt::State &s = state();
    wst_status st{};
    kdt__exec(WST_OP_REWIND, nullptr, 0, 0, &st);
    // These two codes mean the rewind may still be under way, so they lead to the wait just like
    // success.
    if ((st.code == 0 || st.code == WST_ERR_COMING_READY ||
         st.code == WST_ERR_IMMEDIATE_IN_PROGRESS) &&
        with_wait) {
        int err = 0;
        // Debug modes are off while the wait polls and are put back from s.dbmodes afterwards; a
        // return between the two calls would leave the device without them.
        wst__set_mode(s.current, WST_MODE_DEBUG, 0, &err);
        kdt__wait(WST_WAIT_BOT, kWaitTimeout, kWaitPoll, &st);
        wst__set_mode(s.current, WST_MODE_DEBUG, static_cast<int>(s.dbmodes), &err);
        return 0;
    }
    return 1;
}

namespace kd::kdt
{

// Every call overwrites the error field, so in a sequence the last operation run decides it. A
// caller that passes no status still gets the outcome as the result.
bool run_op(int op, void *buf, int length, intptr_t parm, wst_status *st)
{
    wst_status own{};
    if (st == nullptr) st = &own;
    kdt__exec(op, buf, length, parm, st);
    state().error = st->code != 0 ? KDT_EXIT_DEVICE : 0;
    return st->code == 0;
}

void cmd_tape(const kdt_command &row)
{
    State &s = state();
    int count = 0;
    wst_status st{};
    switch (row.number) {
    case 5:
        if (present(1)) out("(op takes no arg -- \"%s\" ignored)\n", word(1).text);
        run_op(row.op, nullptr, 0, 0);
        return;
    // The count travels in the length argument with a null buffer.
    case 6:
        if (count_word(row, &count)) run_op(row.op, nullptr, count, 0);
        return;
    // The second operation runs only if the first succeeded; otherwise the first one's error
    // stands.
    case 10: // nbsf
        if (count_word(row, &count) && run_op(WST_OP_BSFM, nullptr, count, 0))
            run_op(WST_OP_SFM, nullptr, 1, 0);
        return;
    case 11: // asf
        if (!numeric(1)) {
            out("bad count\n");
            return;
        }
        // The count was checked before the tape moves. Waiting for the rewind to end makes the
        // spacing start from the beginning of the tape.
        kdt__rewind_wait(1);
        run_op(WST_OP_SFM, nullptr, word(1).value, 0);
        return;
    case 40: // rewind
        // Any first argument, whatever its text, asks for the wait, whose result then replaces the
        // error left by run_op.
        if (run_op(WST_OP_REWIND, nullptr, 0, 0) && present(1))
            s.error = kdt__wait(WST_WAIT_BOT, kWaitTimeout, kWaitPoll, &st) ? 0 : KDT_EXIT_DEVICE;
        return;
    case 9: // rewoffl
        if (run_op(WST_OP_REWIND, nullptr, 0, 0)) run_op(WST_OP_UNLOAD, nullptr, 0, 0);
        return;
    case 17: // ww
        s.error = kdt__wait(WST_WAIT_BOT, kWaitTimeout, kWaitPoll, &st) ? 0 : KDT_EXIT_DEVICE;
        return;
    case 7:
    case 8:
        read_write(row);
        return;
    case 12:   // rp
    case 71: { // rpb
        unsigned char area[kPositionMax] = {};
        if (run_op(WST_OP_READPOS, area, sizeof area, row.number == 71 ? 64 : 0, &st)) {
            // A residue of 16 leaves 4 position bytes. The clamp keeps an odd residue from making
            // the dump run outside the area.
            int n = static_cast<int>(sizeof area) - st.resid;
            n = n < 0 ? 0 : n > kPositionMax ? kPositionMax : n;
            kdt__dump_bytes("returned pos:", 0, area, n);
        }
        return;
    }
    case 13:
        set_position();
        return;
    case 59: // amr
    case 60: // pmr
        run_op(WST_OP_CTL_MEDIA_RMVL, nullptr, 0, row.number == 60 ? 1 : 0);
        return;
    // Block size calls go to the drive's own handle, not to s.current, and leave the error field
    // unchanged.
    case 65: { // gbs
        int size = 0;
        if (wst__get_blocksize(s.drive.handle, &size, &st))
            out("blocksize: %d (0x%x)\n", size, size);
        else
            kdt__report(st.code, "getting blocksize");
        return;
    }
    case 66: // sbs
        if (!present(1)) {
            out("usage: sbs <blocksize>\n");
        } else if (!numeric(1)) {
            out("bad blocksize\n");
        } else if (!wst__set_blocksize(s.drive.handle, word(1).value, &st)) {
            kdt__report(st.code, "setting blocksize");
        }
        return;
    default:
        return;
    }
}

// The command bytes must be complete in raw before the count is asked for, because read_data_line
// replaces the words they come from. Words of the command line start at 1, after the command name;
// those of a data line start at 0.
void cmd_raw(const kdt_command &row)
{
    State &s = state();
    if (!present(1)) {
        out("need at least a command byte\n");
        return;
    }
    if (s.nwords - 1 > kCdbMax) {
        out("too many cdb bytes (at most %d)\n", kCdbMax);
        return;
    }
    RawOp raw{};
    raw.direction = row.number == 46 ? WST_RAW_IN : row.number == 47 ? WST_RAW_OUT : WST_RAW_NONE;
    for (int i = 1; i < s.nwords; ++i) {
        if (!numeric(i)) {
            out("cdb bytes must be numeric, %s isn't\n", word(i).text);
            return;
        }
        if (word(i).value < 0 || word(i).value > 255) {
            out("cdb byte value too large\n");
            return;
        }
        raw.cdb[i - 1] = static_cast<unsigned char>(word(i).value);
    }
    kdt_buffer buf{};
    int count = 0;
    // Once the buffer is allocated, each way out has to pass through here or it leaks.
    auto finish = [&]() { wstt_freebuf(&buf); };
    if (raw.direction != WST_RAW_NONE) {
        // Prompts appear only when commands come from descriptor 0, not from a command file; the
        // flush is needed as the prompt has no newline.
        if (s.files->fd == 0) {
            out("Count: ");
            std::fflush(stdout);
        }
        if (!read_data_line() || !numeric(0) || word(0).value < 0) {
            out("numeric count required\n");
            return;
        }
        count = word(0).value;
        int err = 0;
        // A count of 0 skips the allocation, and the command runs with a null buffer and length 0.
        if (count > 0 && !wstt_getbuf(count, &buf, &err)) {
            kdt__report(err, "can't allocate buffer");
            return;
        }
    }
    if (raw.direction == WST_RAW_OUT && count > 0) {
        if (s.files->fd == 0) {
            out("Data (one byte per arg): ");
            std::fflush(stdout);
        }
        // Items not typed are sent as zero: a count of 10 with 3 items sends 7 zero bytes.
        std::memset(buf.data, 0, static_cast<size_t>(count));
        if (!read_data_line()) return finish();
        // With a count of 200 up to 128 items can be given, and the remaining 72 or more bytes
        // stay zero.
        const int limit = count < kRawDataMax ? count : kRawDataMax;
        if (s.nwords > limit) {
            out("too many data items (at most %d)\n", limit);
            return finish();
        }
        for (int i = 0; i < s.nwords; ++i) {
            if (!numeric(i)) {
                out("non-numeric data item encountered: %s\n", word(i).text);
                return finish();
            }
            buf.data[i] = static_cast<unsigned char>(word(i).value);
        }
    }
    // The device layer gets the address of the local raw, which stays alive across all retries
    // inside run_op.
    if (run_op(WST_OP_RAW, buf.data, count, reinterpret_cast<intptr_t>(&raw)) &&
        raw.direction == WST_RAW_IN)
        kdt__dump_bytes("returned data:", 0, buf.data, count);
    finish();
}

} // namespace kd::kdt
