/* Device operations: the operation table, building command blocks and
 * wst__exec's bookkeeping around the command path (space splitting,
 * fixed blocks, read position, early warning, inserted errors, the
 * write-at-beginning-of-tape guard, retries and log entries). */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/errors/errors.h"

namespace kd::wst
{

// A row's place is its op number, since setup and logging index with kOps[op], so rows must keep
// the order of the WST_OP values. Several ops share an opcode and differ in the preset byte 1: sr,
// sfm and eod are all 0x11 with 0, 1 and 3. The command length that gets sent comes from
// cdb_length, not from the row.
const OpRow kOps[WST_OP_LAST + 1] = {
    {"nop", 0x00, 0, 0, 6, DIR_NONE},
    {"reset", 0x00, 0, 0x04, 6, DIR_RESET},
    {"sense", 0x03, 0, 0x02, 6, DIR_IN},
    {"rbl", 0x05, 0, 0x02, 6, DIR_IN},
    {"inquiry", 0x12, 0, 0x42, 6, DIR_IN},
    {"modesel", 0x15, 0, 0x82, 6, DIR_OUT},
    {"modesen", 0x1A, 0, 0x42, 6, DIR_IN},
    {"readpos", 0x34, 0, 0, 10, DIR_IN},
    {"rewind", 0x01, 0, 0x04, 6, DIR_NONE},
    {"read", 0x08, 0, 0x38, 6, DIR_IN},
    {"write", 0x0A, 0, 0x11, 6, DIR_OUT},
    {"sr", 0x11, 0, 0, 6, DIR_NONE},
    {"bsr", 0x11, 0, 0, 6, DIR_NONE},
    {"erase", 0x19, 3, 0x01, 6, DIR_NONE},
    {"unload", 0x1B, 0, 0x04, 6, DIR_NONE},
    {"locate", 0x2B, 0, 0, 10, DIR_NONE},
    {"wfm", 0x10, 0, 0x01, 6, DIR_NONE},
    {"sfm", 0x11, 1, 0, 6, DIR_NONE},
    {"bsfm", 0x11, 1, 0, 6, DIR_NONE},
    {"lib_move", 0xA5, 0, 0, 12, DIR_NONE},
    {"lib_pos", 0x2B, 0, 0, 10, DIR_NONE},
    {"reten", 0x1B, 0, 0, 6, DIR_NONE},
    {"eod", 0x11, 3, 0, 6, DIR_NONE},
    {"raw_op", 0x00, 0, 0, 12, DIR_NONE},
    {"log_sense", 0x4D, 0, 0x42, 10, DIR_IN},
    {"reserve", 0x16, 0, 0, 6, DIR_NONE},
    {"release", 0x17, 0, 0, 6, DIR_NONE},
    {"ctl_media_rmvl", 0x1E, 0, 0, 6, DIR_NONE},
    {"log_select", 0x4C, 0, 0, 10, DIR_NONE},
    {"load", 0x1B, 0, 0x04, 6, DIR_NONE},
    {"write_post", 0x0A, 0, 0x11, 6, DIR_OUT},
    {"write_fini", 0x0A, 0, 0x11, 6, DIR_OUT},
    {"read_post", 0x08, 0, 0x38, 6, DIR_IN},
    {"read_fini", 0x08, 0, 0x38, 6, DIR_IN},
    {"last_op", 0x00, 0, 0, 0, DIR_NONE},
};

// The length follows from the opcode's top three bits: 0x12 is in group 0 and gets 6, 0x4D in
// group 2 gets 10, 0xA5 in group 5 gets 12. 0xDE is tested first because its group 6 would
// otherwise give 10.
[[gnu::hot]] int cdb_length(int opcode)
{
    if (opcode == 0xDE) return 6;
    switch ((opcode >> 5) & 7) {
    case 0:
        return 6;
    case 1:
    case 2:
    case 6:
    case 7:
        return 10;
    default:
        return 12;
    }
}

// Keyed by opcode, not by op, so a raw command gets the timeout of the opcode it carries, and sr,
// sfm and eod share one value. An opcode not listed gets 30. D_NO_TIMEOUTS still yields a finite
// value, larger than the others here.
[[gnu::hot]] int timeout_of(const Record *r, int opcode)
{
    if (r->d & D_NO_TIMEOUTS) return 86400;
    switch (opcode) {
    case 0x01: case 0x15: case 0x1B: case 0x55:
        return 1800;
    case 0x07: case 0xE7:
        return 10800;
    case 0x08: case 0x0A: case 0x0F: case 0x10: case 0x13: case 0x28: case 0x2A: case 0x3E:
    case 0x3F:
        return 3600;
    case 0x11: case 0x19: case 0x2B:
        return 21600;
    case 0x1D:
        return 1200;
    case 0x34: case 0x3C: case 0x4C: case 0x4D: case 0xB8: case 0xDE:
        return 180;
    case 0x3B:
        return 600;
    case 0xA5:
        return 480;
    default:
        return 30;
    }
}

namespace
{

// A drive that still reports an attention after this many is reset or
// failing, not just switched on.
constexpr int kAttentionRetries = 3;

// Sets the code alone; resid and checks stay as the caller left them.
int refuse(wst_status *st, int code)
{
    st->code = code;
    return -1;
}

// Big-endian, low 24 bits, two's complement for negatives: -5 becomes FF FF FB. The range is not
// checked here, so callers must keep v within 24 bits.
void put24(unsigned char *p, int32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

} // namespace

// Turns the op, buf, count and parm that exec_once stored in the record into a command block,
// direction, timeout and length. On return r->count is the number of bytes to transfer, 0 for
// commands that move no data, and READPOS has also replaced r->buf. On a refusal it returns -1
// with st->code set, before last_cdb is set.
[[gnu::hot]] int wst__setup_parms(Record *r, wst_status *st)
{
    // The bound is the last real operation. The row after it, last_op, has a name for tracing but
    // no command to build.
    if (r->op < 0 || r->op > WST_OP_READ_FINI) return refuse(st, WST_ERR_UNRECOGNIZED_OP);
    const OpRow &row = kOps[r->op];
    unsigned char *c = r->cdb;
    std::memset(c, 0, 16);
    // Kept apart from the row because a raw command replaces it below; last_opcode, the timeout
    // and the length must follow the opcode actually sent.
    int opcode = row.opcode;
    c[0] = row.opcode;
    c[1] = row.byte1;
    r->direction = row.direction;
    std::memset(r->sense, 0, sizeof r->sense);
    st->code = 0;
    st->resid = 0;
    int count = r->count;
    switch (r->op) {
    case WST_OP_NOP: case WST_OP_RESET: case WST_OP_REWIND: case WST_OP_EOD: case WST_OP_RELEASE:
        count = 0;
        break;
    case WST_OP_RETEN:
        // RETEN, LOAD and UNLOAD share opcode 0x1B, and byte 4 tells them apart: 3 retensions and
        // loads, 1 loads, 0 unloads.
        c[4] = 3;
        count = 0;
        break;
    case WST_OP_ERASE:
        // The row presets byte 1 to 3, a long erase that returns at once. Clearing bit 1 leaves 1,
        // so the drive answers when the erase has finished.
        if (field(r, 16)) c[1] &= static_cast<uint8_t>(~0x02);
        count = 0;
        break;
    case WST_OP_LOAD:
    case WST_OP_UNLOAD:
        if (r->op == WST_OP_LOAD) c[4] = 1;
        if (field(r, 17)) c[1] = 0;
        count = 0;
        break;
    case WST_OP_SENSE:
        c[4] = uint8_t(count);
        break;
    case WST_OP_INQUIRY:
        // parm packs two command bytes: 0x180 gives byte 1 = 0x01, which asks for a vital product
        // data page, and byte 2 = 0x80, the page code.
        c[1] = uint8_t((r->parm >> 8) & 0xFF);
        c[2] = uint8_t(r->parm & 0xFF);
        c[4] = uint8_t(count);
        break;
    case WST_OP_MODESEL:
        // Page format always: valid with a header and block descriptor
        // alone, taken by drives that also take it clear, and required by
        // some.
        c[1] = uint8_t(r->parm | 0x10);
        c[4] = uint8_t(count);
        break;
    case WST_OP_MODESEN:
        c[2] = uint8_t(r->parm);
        if (r->drive_type == 7) c[1] |= 0x10;
        c[4] = uint8_t(count);
        break;
    case WST_OP_LOG_SENSE:
        c[2] = uint8_t(r->parm);
        put_be16(c + 7, uint32_t(count));
        break;
    case WST_OP_LOG_SELECT:
        c[1] = uint8_t((r->parm >> 8) & 0xFF);
        c[2] = uint8_t(r->parm & 0xFF);
        put_be16(c + 7, uint32_t(count));
        break;
    case WST_OP_READ: case WST_OP_WRITE: case WST_OP_READ_POST: case WST_OP_WRITE_POST:
    case WST_OP_READ_FINI: case WST_OP_WRITE_FINI: {
        // With fixed blocks the command counts blocks and sets the fixed bit: 65536 bytes in
        // blocks of 512 give 128, or 00 00 80. With block_size 0 the field holds the byte count.
        // r->count stays in bytes either way, and exec_once has already refused a count that does
        // not divide evenly.
        int n = count;
        if (r->block_size > 0) {
            n = count / r->block_size;
            c[1] |= 0x01;
        }
        put24(c + 2, n);
        break;
    }
    case WST_OP_SR: case WST_OP_SFM: case WST_OP_WFM: case WST_OP_BSR: case WST_OP_BSFM: {
        // 64 bits wide so that negating the smallest int cannot overflow. Backward forms are the
        // forward command with a negative count: bsfm with 5 sends FF FF FB. The range is
        // lopsided, as 24-bit two's complement is: -0x800000 fits, 0x800000 is refused. wst__exec
        // has already split long record spacing, so this mainly limits the filemark commands.
        int64_t n = count;
        if (r->op == WST_OP_BSR || r->op == WST_OP_BSFM) n = -n;
        if (n < -0x800000 || n > 0x7FFFFF) return refuse(st, WST_ERR_COUNT_TOO_LARGE);
        if (r->op == WST_OP_WFM && (r->parm & WST_WFM_IMMEDIATE)) c[1] |= 0x01;
        put24(c + 2, static_cast<int32_t>(n));
        count = 0;
        break;
    }
    case WST_OP_READPOS:
    case WST_OP_LOCATE:
        if (r->raw_pos_len == 0) return refuse(st, WST_ERR_ILLEGAL_REQUEST);
        if (count < 4 || r->buf == nullptr) return refuse(st, WST_ERR_BAD_POSITION);
        // The device's full answer goes to r->rawpos. The caller's buffer and size are set aside
        // in pos_buf and pos_count, and exec_once fills them once the command has succeeded. The
        // check for at least 4 bytes above is what lets it copy the address there.
        if (r->op == WST_OP_READPOS) {
            if (field(r, 18)) c[1] |= 0x01;
            r->pos_buf = r->buf;
            r->pos_count = count;
            r->buf = r->rawpos;
            count = RAW_POS;
        } else {
            // The four bytes are those a READPOS handed out, already in big-endian order, so they
            // are copied unconverted to the address field at bytes 3 to 6. Field 18 changes the
            // address form in both commands, so a position should be used under the setting it was
            // read with.
            const auto *a = static_cast<const unsigned char *>(r->buf);
            std::memcpy(c + 3, a, 4);
            if (field(r, 18)) c[1] |= 0x04;
            if (verbose(r)) trace(r, "op_locate to %2.2x%2.2x%2.2x\n", a[1], a[2], a[3]);
            count = 0;
        }
        break;
    case WST_OP_LIB_MOVE: {
        // parm is a pointer to three ints: transport, source and destination element address. Each
        // is sent as its low 16 bits.
        const int *e = reinterpret_cast<const int *>(r->parm);
        if (e == nullptr) return refuse(st, WST_ERR_BAD_PARAM);
        put_be16(c + 2, uint32_t(e[0]));
        put_be16(c + 4, uint32_t(e[1]));
        put_be16(c + 6, uint32_t(e[2]));
        count = 0;
        break;
    }
    case WST_OP_LIB_POS: {
        // Two ints here, transport and destination. The opcode 0x2B is the same as LOCATE's, so
        // the timeout is too.
        const int *e = reinterpret_cast<const int *>(r->parm);
        if (e == nullptr) return refuse(st, WST_ERR_BAD_PARAM);
        put_be16(c + 2, uint32_t(e[0]));
        put_be16(c + 4, uint32_t(e[1]));
        count = 0;
        break;
    }
    case WST_OP_RESERVE: {
        // A null parm is accepted here and leaves bytes 3 and 4 zero. C_RESERVED is set while the
        // command is built, before the device has answered.
        const int *e = reinterpret_cast<const int *>(r->parm);
        if (e != nullptr) put_be16(c + 3, uint32_t(e[1]));
        r->c |= C_RESERVED;
        count = 0;
        break;
    }
    case WST_OP_CTL_MEDIA_RMVL:
        c[4] = r->parm != 0 ? 1 : 0;
        count = 0;
        break;
    case WST_OP_RAW: {
        // parm points to a direction word followed by 12 command bytes, as wst_raw_cmd lays them
        // out. The table row cannot know which way the data goes, so direction, trace flags and
        // C_LAST_WRITE are set from that word; exec_once cleared C_LAST_WRITE just before.
        const auto *p = reinterpret_cast<const int32_t *>(r->parm);
        if (p == nullptr) return refuse(st, WST_ERR_BAD_PARAM);
        int dir = p[0];
        if (dir < WST_RAW_NONE || dir > WST_RAW_OUT) return refuse(st, WST_ERR_BAD_PARAM);
        std::memcpy(c, p + 1, 12);
        opcode = c[0];
        r->direction = dir == WST_RAW_IN ? DIR_IN : dir == WST_RAW_OUT ? DIR_OUT : DIR_NONE;
        r->raw_flags = dir == WST_RAW_IN ? ROW_TRACE_IN : dir == WST_RAW_OUT ? ROW_TRACE_OUT : 0;
        if (dir == WST_RAW_OUT) r->c |= C_LAST_WRITE;
        if (dir == WST_RAW_NONE) count = 0;
        break;
    }
    default:
        break;
    }
    // A REQUEST SENSE leaves last_opcode alone, so it goes on naming the command whose sense is
    // being fetched.
    if (r->op != WST_OP_SENSE) r->last_opcode = opcode;
    r->count = count;
    r->timeout = timeout_of(r, opcode);
    r->cdb_len = cdb_length(opcode);
    // The logical unit stays out of command byte 1: SG_IO addresses it, and
    // current devices reserve those bits.
    if (r->b & B_THIS_CMD) {
        trace(r, "               ioctl_op=0x%x, to=%d, datalen=0x%x, buf=0x%lx\n", r->direction,
              r->timeout, r->count, reinterpret_cast<unsigned long>(r->buf));
        trace(r, "               cdb: %s\n", wst__get_cdb(c));
        // Security protocol out carries keys: its data is never traced.
        bool out = r->op == WST_OP_RAW ? (r->raw_flags & ROW_TRACE_OUT) : (row.flags & ROW_TRACE_OUT);
        if (out && opcode != 0xB5 && r->buf != nullptr)
            dump(r, "               o/p data:\n", r->buf, std::min(r->count, 256));
    }
    // Points into the record, so the next command built overwrites what it shows.
    r->last_cdb = c;
    return 0;
}

namespace
{

// A read that moved a block of another length than asked, which the
// device reports as a condition of a successful command; a filemark or
// blank tape ends the read short for reasons of their own.
bool wrong_length(const wst_status *st)
{
    return st->code == 0 && (st->checks & WST_CHK_INCORRECT_COUNT) && st->resid != 0 &&
           !(st->checks & (WST_CHK_FILEMARK | WST_CHK_BLANK_TAPE));
}

// The asynchronous forms mean nothing on this platform: a post is its plain
// command, and a finish has nothing left to send. False: send nothing.
bool wst__check_for_nop_and_async_squashes(Record *r)
{
    // Rewrites r->op alone. exec_once keeps testing its own op, so a post is still logged under
    // its own name, and the tests there for plain READ or WRITE do not match it.
    if (r->op == WST_OP_WRITE_FINI || r->op == WST_OP_READ_FINI) return false;
    if (r->op == WST_OP_WRITE_POST) r->op = WST_OP_WRITE;
    if (r->op == WST_OP_READ_POST) r->op = WST_OP_READ;
    return true;
}

// One attempt at a command: guards first, then the record is filled and r->path sends it, then the
// status is adjusted, retried or logged. Setting again asks wst__exec to run the same arguments
// once more; the value returned then is ignored.
[[gnu::hot]] int exec_once(Record *r, int op, void *buf, int count, intptr_t parm, wst_status *st,
                           bool &again)
{
    again = false;
    const OpRow *row = &kOps[op];
    State *s = state();
    // The flag is cleared before set_mode runs, because a write nested in that call would
    // otherwise come back here. If set_mode fails, the write is refused with its code and nothing
    // is sent.
    if ((r->d & D_SET_WRITE_MODE) && (row->flags & ROW_WRITE)) {
        r->d &= static_cast<uint8_t>(~D_SET_WRITE_MODE);
        int code = 0;
        if (!set_mode(r, WST_MODE_DENSITY, 2, &code)) return refuse(st, code);
    }
    // Data commands and the others have separate trace switches. The choice is stored in
    // B_THIS_CMD so that wst__setup_parms and the closing trace below follow it.
    bool this_cmd = (row->flags & ROW_DATA) ? (r->b & B_DATA) : (r->b & B_CALLS);
    if (this_cmd)
        r->b |= B_THIS_CMD;
    else
        r->b &= static_cast<uint8_t>(~B_THIS_CMD);
    if (this_cmd)
        trace(r, "exec: op=%s, buf=0x%lx, count=%d (0x%x), parm=0x%lx\n", wst__get_op(op),
              reinterpret_cast<unsigned long>(buf), count, count, static_cast<unsigned long>(parm));
    bool logged = false;
    auto refuse_logged = [&](int code) {
        st->code = code;
        wst__log(r, op, buf, 0, parm, st, r->last_cdb, r->last_sense);
        return -1;
    };
    if (row->flags & ROW_WRITE) {
        if (r->d & D_READ_ONLY) return refuse_logged(WST_ERR_READ_ONLY);
        // The guard is lifted while dev_state runs, so that commands it sends neither recurse into
        // this check nor enter the ring, and is put back before the result is tested. A write at
        // the beginning of tape passes until some write has found the tape elsewhere; after that,
        // one at the beginning is refused.
        if (r->b & B_BOT_GUARD) {
            r->b &= static_cast<uint8_t>(~B_BOT_GUARD);
            int state = 0, code = 0;
            int ok = dev_state(r, &state, &code);
            r->b |= B_BOT_GUARD;
            if (!ok) return refuse(st, code);
            if (state & WST_STATE_BOT) {
                if (r->e & E_AWAY_FROM_BOT) {
                    // ring_index is the slot to be written next, hence the oldest, so the walk
                    // prints from oldest to newest. Byte 0 of a slot is its length, and 0 means
                    // unused. Each entry passes through r->log, whose former content is lost.
                    for (int i = 0; i < 10 && r->ring; ++i) {
                        auto &slot = (*r->ring)[static_cast<size_t>((r->ring_index + i) % 10)];
                        if (slot[0] == 0) continue;
                        std::memcpy(r->log, slot.data() + 1, slot[0]);
                        r->log_len = slot[0];
                        int len = 0, e = 0;
                        dump_log(r, WST_DUMP_DEFAULT, nullptr, 0, &len, &e);
                    }
                    trace(r, "\n*** ATTEMPTED WRITE AT BOT!!\n");
                    return refuse(st, WST_ERR_WRITE_AT_BOT);
                }
            } else {
                r->e |= E_AWAY_FROM_BOT;
            }
        }
    }
    if (row->flags & ROW_DATA) {
        if (r->block_size > 0 && count % r->block_size != 0)
            return refuse_logged(WST_ERR_NOT_BLOCK_MULTIPLE);
        if (count > r->dma_max) {
            trace(r, "exec: can't transfer %d bytes - dma_max is %d\n", count, r->dma_max);
            return refuse_logged(WST_ERR_COUNT_TOO_LARGE);
        }
    }
    // Cleared so that a command that fails before it is built is not logged with the bytes and
    // sense of the one before.
    r->last_cdb = nullptr;
    r->last_sense = nullptr;
    r->op = op;
    r->buf = buf;
    r->count = count;
    r->parm = parm;
    r->row = row;
    if (row->flags & ROW_WRITE)
        r->c |= C_LAST_WRITE;
    else
        r->c &= static_cast<uint8_t>(~C_LAST_WRITE);
    int rv = 0;
    if (!wst__check_for_nop_and_async_squashes(r))
        st->code = 0;
    else
        rv = r->path(r, st);
    if (rv >= 0 && st->code == 0) {
        bool in = op == WST_OP_RAW ? (r->raw_flags & ROW_TRACE_IN) : (row->flags & ROW_TRACE_IN);
        if (in && verbose(r) && buf != nullptr)
            dump(r, "               i/p data:\n", buf, std::min(count, 256));
        // Bit 0x04 of the first byte says the drive does not know its position, which becomes an
        // error. Otherwise the address is the big-endian word at offset 4. The caller's buffer is
        // zeroed past those 4 bytes, and for sizes up to 20 resid counts the rest: 20 gives 16.
        if (op == WST_OP_READPOS) {
            if (verbose(r)) dump(r, "               raw position:\n", r->rawpos, RAW_POS);
            uint32_t pos = 0;
            if (r->rawpos[0] & 0x04) {
                st->code = WST_ERR_POSITION_UNKNOWN;
                rv = -1;
            } else {
                pos = be32(r->rawpos + 4);
            }
            std::memset(r->pos_buf, 0, static_cast<size_t>(r->pos_count));
            std::memcpy(r->pos_buf, r->rawpos + 4, 4);
            if (r->pos_count <= 20) st->resid = r->pos_count - 4;
            if (verbose(r))
                trace(r, "reporting position = %x, resid=%d, code=%d\n", pos, st->resid, st->code);
        }
        // A drive needs a moment to come back from a reset; a virtual one
        // is back when the command returns.
        if (op == WST_OP_RESET && !(r->e & E_VIRTUAL)) sleep(1);
        if (st->code == 0 && (row->flags & ROW_POS_RESET)) {
            r->written = 0;
            r->c &= static_cast<uint8_t>(~C_EW_REACHED);
        }
        if (st->code == 0 && (row->flags & ROW_WRITE)) {
            if (r->c & C_EARLY_WARNING) {
                // Sampled before this write is added, so the write that crosses the limit still
                // succeeds and the next one is reported. With writes of 262144 bytes the fourth
                // brings the total to 0x100000 and sets the flag; the fifth returns -1 with the
                // media limit bit, though r->path had succeeded.
                bool reached = (r->c & C_EW_REACHED) != 0;
                r->written += count;
                if (r->written > 0xFFFFF && (op == WST_OP_WRITE || op == WST_OP_WRITE_FINI))
                    r->c |= C_EW_REACHED;
                if (reached) {
                    st->code = WST_ERR_CHECK_CONDITION;
                    st->checks |= WST_CHK_MEDIA_LIMIT;
                    rv = -1;
                }
            } else if (r->b & B_INSERTED) {
                // Nine successful writes pass and the tenth is turned into an error with the full
                // count as residual, after which counting restarts. The device has already
                // accepted that write.
                if (++r->inserted_countdown > 9) {
                    st->code = WST_ERR_UNRECOVERABLE;
                    st->resid = count;
                    st->checks |= WST_CHK_INCORRECT_COUNT;
                    r->inserted_countdown = 0;
                    rv = -1;
                }
            }
        }
    }
    // Done ahead of the failure handling below, so a block of the wrong length is logged like any
    // other error.
    if (op == WST_OP_READ && (parm & WST_READ_EXACT) && wrong_length(st)) {
        st->code = WST_ERR_CHECK_CONDITION;
        rv = -1;
    }
    if (st->code != 0) {
        // st->code decides the outcome: a nonzero code makes the return value negative even if the
        // path reported success.
        rv = rv >= 0 ? -1 : rv;
        if (op == WST_OP_UNLOAD && st->code == WST_ERR_WRITE_PROTECTED && r->drive_type == 15) {
            st->code = 0;
            rv = 0;
        } else if (st->code == WST_ERR_REMOVAL_PREVENTED && !r->removal_retried) {
            // Allows removal, then sends the refused command again, once per call. The nested
            // status is dropped: if allowing removal failed, the second attempt meets the same
            // refusal and is logged.
            r->removal_retried = true;
            wst_status ignored{};
            wst__exec(r->handle, WST_OP_CTL_MEDIA_RMVL, nullptr, 0, 0, &ignored);
            r->removal_retried = true; // the nested call cleared it
            again = true;
            return rv;
        } else if ((st->checks & WST_CHK_ATTENTION) && (r->attention_window || op == WST_OP_LOAD) &&
                   r->attention_retries < kAttentionRetries) {
            // The attention stopped the command before it did anything. A
            // LOAD meets the one of a cartridge a changer just put in.
            if (op == WST_OP_LOAD) r->attention_logged = false;
            // Counted over the whole outermost wst__exec call, nested commands included, so the
            // limit cannot be renewed from inside. Outside the window the attention goes back to
            // the caller as a failure.
            ++r->attention_retries;
            if (!r->attention_logged) {
                r->attention_logged = true;
                trace(r, "exec: unit attention (code 0x%x) on %s, sending it again\n", st->code,
                      kOps[op].name);
            }
            again = true;
            return rv;
        } else if (op == WST_OP_NOP && st->code == WST_ERR_UNKNOWN_CHECK && r->nop_retries < 3) {
            ++r->nop_retries;
            if (calls(r) || errors(r)) trace(r, "exec: retrying no-op\n");
            // A virtual device's answer does not change with time.
            if (!(r->e & E_VIRTUAL)) sleep(1);
            again = true;
            return rv;
        } else {
            wst__log(r, op, buf, count, parm, st, r->last_cdb, r->last_sense);
            logged = true;
        }
    }
    // This drive type can report blank tape with a residual of 0, which would read as a full
    // transfer. Making resid the whole count lets count minus resid come out as 0 bytes.
    if (r->drive_type == 18 && op == WST_OP_READ && st->code == WST_ERR_CHECK_CONDITION &&
        st->checks == WST_CHK_BLANK_TAPE && st->resid == 0) {
        st->resid = count;
        st->checks |= WST_CHK_INCORRECT_COUNT;
    }
    if ((r->b & B_RESTORE) && (st->checks & WST_CHK_MEDIA_LIMIT)) {
        int e = 0;
        set_mode(r, WST_MODE_DEBUG, r->restore_modes, &e);
    }
    // Keeps the last ten finished commands for the dump at the guard above. Successes are not
    // logged otherwise, so wst__log is called here to fill r->log; attempts that are sent again
    // have returned earlier and leave no entry.
    if ((r->b & B_BOT_GUARD) && r->ring) {
        if (!logged) wst__log(r, op, buf, count, parm, st, r->last_cdb, r->last_sense);
        auto &slot = (*r->ring)[static_cast<size_t>(r->ring_index)];
        slot[0] = static_cast<uint8_t>(r->log_len);
        std::memcpy(slot.data() + 1, r->log, static_cast<size_t>(r->log_len));
        r->ring_index = (r->ring_index + 1) % 10;
    }
    // Comes after the logging, so the entry keeps the specific code while the caller sees a plain
    // check condition.
    if ((r->e & E_REPORT_CHECK) && st->code != 0 && r->last_sense != nullptr)
        st->code = WST_ERR_CHECK_CONDITION;
    if ((r->b & B_THIS_CMD) || (errors(r) && st->code != 0))
        trace(r, "exec: rval=%d, status.code/resid/checks=0x%x/0x%x/0x%x\n", rv, st->code,
              st->resid, st->checks);
    if (op == WST_OP_READ && st->resid > count) {
        if (errors(r))
            trace(r, "exec: residual (0x%x) exceeded count (0x%x), forced to zero\n", st->resid,
                  count);
        st->resid = 0;
    }
    (void)s;
    return rv;
}

} // namespace

// Repeats on top of the retries inside wst__exec. Conditions such as a drive becoming ready cost a
// one-second sleep in wst__op_retryable between tries. With tries of 0 or less it returns -1 and
// leaves st untouched.
int exec_retry(Record *r, int op, void *buf, int count, intptr_t parm, wst_status *st, int tries)
{
    int rv = -1;
    for (int i = 0; i < tries; ++i) {
        rv = wst__exec(r->handle, op, buf, count, parm, st);
        if (rv >= 0 || wst__op_retryable(op, st, 1) != WST_RETRY_NOW) break;
    }
    return rv;
}

} // namespace kd::wst

using namespace kd::wst;

// [[gnu::hot]] here and on the rest of a READ's or WRITE's path keeps that
// path in a few pages of text: where every system call empties the TLB,
// each page it touches after the block's transfer costs a page walk.
[[gnu::hot]] int wst__exec(int handle, int op, void *buf, int count, intptr_t parm, wst_status *st)
{
    st->resid = 0;
    st->checks = 0;
    st->code = 0;
    Record *r = record(handle, &st->code);
    if (r == nullptr) return -1;
    if (op < 0 || op > WST_OP_LAST) {
        st->code = WST_ERR_UNRECOGNIZED_OP;
        return -1;
    }
    // Spacing over records is split to fit the 24-bit field: 20000000 goes out as 8388607 twice,
    // then 3222786. left is 64 bits wide so that the magnitude of the smallest int fits. When a
    // piece fails, st describes that piece, not the whole distance.
    if (op == WST_OP_SR || op == WST_OP_BSR) {
        if (r->block_size > 0) {
            st->code = WST_ERR_NOT_SUPPORTED;
            return -1;
        }
        int64_t left = count < 0 ? -int64_t(count) : count;
        int sign = count < 0 ? -1 : 1;
        while (left > 0x7FFFFF) {
            int rv = wst__exec(handle, op, buf, sign * 0x7FFFFF, parm, st);
            if (rv < 0) return rv;
            left -= 0x7FFFFF;
        }
        count = static_cast<int>(sign * left);
    }
    // These limits start afresh with each call. attention_retries does so at the outermost level
    // alone, and since a nested call clears removal_retried, exec_once sets it again after making
    // one.
    r->removal_retried = false;
    r->nop_retries = 0;
    if (r->exec_depth == 0) r->attention_retries = 0;
    for (;;) {
        bool again = false;
        // Cleared for each attempt because check bits are partly OR-ed in; those of a failed
        // attempt would otherwise show in the status of the one that succeeded.
        st->resid = 0;
        st->checks = 0;
        st->code = 0;
        ++r->exec_depth;
        int rv = exec_once(r, op, buf, count, parm, st, again);
        --r->exec_depth;
        if (again) continue;
        // Open keeps the window for all its commands; after a load it is
        // open for the next command alone (not the REQUEST SENSE inside it).
        if (!r->opening && r->exec_depth == 0) {
            r->attention_window = op == WST_OP_LOAD && rv >= 0;
            if (r->attention_window) r->attention_logged = false;
        }
        return rv;
    }
}

int wst_raw_cmd(int handle, int direction, uint32_t b0, uint32_t b4, uint32_t b8, void *buf,
                int count, wst_status *st)
{
    // Packs the three words big-endian: b0 = 0x12000000 and b4 = 0x24000000 give 12 00 00 00 24
    // 00, an INQUIRY for 36 bytes. The array lives on this stack frame, so r->parm must not be
    // followed after the call returns.
    int32_t p[4];
    p[0] = direction;
    unsigned char *c = reinterpret_cast<unsigned char *>(p + 1);
    put_be32(c, b0);
    put_be32(c + 4, b4);
    put_be32(c + 8, b8);
    return wst__exec(handle, WST_OP_RAW, buf, count, reinterpret_cast<intptr_t>(p), st);
}

const char *wst__get_op(int op)
{
    State *s = state();
    char text[64];
    if (op >= 0 && op <= WST_OP_LAST)
        std::snprintf(text, sizeof text, "%x (%s)", op, kOps[op].name);
    else
        std::snprintf(text, sizeof text, "0x%x (?)", op);
    if (s == nullptr) return "";
    // The text is held in the shared state: the next call replaces it, so copy it to keep it. Op 1
    // gives "1 (reset)", an op outside the table such as 99 gives "0x63 (?)".
    s->text_thing = text;
    return s->text_thing.c_str();
}

int wst__op_retryable(int op, const wst_status *st, int delay)
{
    (void)op;
    // A unit attention stops the command before it starts, whatever code
    // its sense decodes to (power on 29/00, medium changed 28/00, ...).
    if (st->code != 0 && (st->checks & WST_CHK_ATTENTION)) return WST_RETRY_NOW;
    switch (st->code) {
    case 0:
        return 0;
    case WST_ERR_MEDIA_CHANGE:
        return WST_RETRY_NOW;
    case WST_ERR_COMING_READY:
    case WST_ERR_CLEANING_CARTRIDGE:
    case WST_ERR_IMMEDIATE_IN_PROGRESS:
        // With a positive delay the wait happens here, and the caller should send again at once.
        // With 0 or less nothing sleeps, and WST_RETRY_LATER leaves the waiting to the caller.
        if (delay <= 0) return WST_RETRY_LATER;
        sleep(static_cast<unsigned>(delay));
        return WST_RETRY_NOW;
    default:
        return WST_RETRY_NO;
    }
}
