/* Device state, information, counters, serial number and waiting. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"
#include "platform/processes/program_manager.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kd::wst
{

// A SCSI device is asked in stages: a no-op, its sense, then position and cleaning where the
// drive's fields call for them. A nonzero code from one stage skips the later ones. On failure
// *out stays 0 even though r->state may have changed, and wait() depends on that.
int dev_state(Record *r, int *out, int *err)
{
    *err = 0;
    *out = 0;
    if (calls(r)) trace(r, "dev_state...\n");
    int code = 0;
    if (!(r->a & A_SCSI)) {
        r->state = WST_STATE_ONLINE;
        // Seeking by 0 from the current place returns the offset without moving it. On a pipe
        // lseek fails with -1, so the beginning-of-tape bit stays off.
        if (r->fd >= 0 && !r->std_stream && lseek(r->fd, 0, SEEK_CUR) == 0)
            r->state |= WST_STATE_BOT;
        if (r->std_stream) r->state |= WST_STATE_BOT;
    } else {
        wst_status st{};
        int rv = wst__exec(r->handle, WST_OP_NOP, nullptr, 0, 0, &st);
        // A cleaning cartridge is tested for first, so it is reported whether or not sense data is
        // held.
        if (st.code == WST_ERR_CLEANING_CARTRIDGE) {
            code = st.code;
        } else if (r->last_sense == nullptr) {
            if (calls(r)) trace(r, "dev_state: no sense, status 0x%x\n", st.code);
            if (rv < 0) {
                code = st.code;
            } else {
                // The sense a ready drive reports is the state's answer.
                wst_status ss{};
                wst__get_sense_int(r, &ss, nullptr, 0);
                code = ss.code;
            }
        }
        if (code == 0 && (r->state & WST_STATE_ONLINE) && field(r, 14) && !(r->a & A_CHANGER)) {
            unsigned char pos[20] = {};
            wst_status ps{};
            wst__exec(r->handle, WST_OP_READPOS, pos, 20, 0, &ps);
            // An unknown position still counts as an answer, so the beginning-of-tape bit is
            // recomputed for it too. The flags come from r->rawpos, not from the local pos buffer.
            if (ps.code == 0 || ps.code == WST_ERR_POSITION_UNKNOWN) {
                bool bop = (r->rawpos[0] & 0x80) != 0;
                // Type 18 is at the beginning when the big-endian number in bytes 4 to 7 is 0.
                // Quirk drives also need bit 0x04 of byte 0 clear, so a zero number with that bit
                // set does not count.
                if (r->drive_type == 18) bop = be32(r->rawpos + 4) == 0;
                else if (r->c & C_BOP_QUIRK) {
                    bop = !(r->rawpos[0] & 0x04) && be32(r->rawpos + 4) == 0;
                    trace(r, "dev_state: bop set to %d\n", bop ? 1 : 0);
                }
                r->state = bop ? (r->state | WST_STATE_BOT) : (r->state & ~WST_STATE_BOT);
            } else if (ps.code == WST_ERR_NOT_READY && r->drive_type == 15) {
                // For this drive type, not ready at this point means offline and is no error: the
                // call succeeds with the online bit cleared. A busy drive also succeeds, keeping
                // the beginning-of-tape bit it had.
                r->state &= ~WST_STATE_ONLINE;
            } else if (ps.code != WST_ERR_BUSY) {
                code = ps.code;
            }
        }
        if (code == 0 && field(r, 29) != 0) {
            r->state |= WST_STATE_HAS_CLEANING;
            if (field(r, 29) == 254) {
                wst_status ls{};
                unsigned char page[44] = {};
                if (wst__exec(r->handle, WST_OP_LOG_SENSE, page, 44, 0x40 | 0x3E, &ls) >= 0)
                    for (int i = 0; i < 5; ++i) {
                        // Five 8-byte entries follow the 4-byte header, which fills the 44-byte
                        // buffer exactly (4 + 5 * 8). The first entry whose byte 0 is 1 decides,
                        // and the rest are not looked at.
                        const unsigned char *p = page + 4 + 8 * i;
                        if (p[0] != 1) continue;
                        if (p[4] & 0x06) r->state |= WST_STATE_CLEANING_REQUIRED;
                        break;
                    }
            }
        }
    }
    if (code != 0) {
        if (errors(r)) trace(r, "dev_state: code=0x%x\n", code);
        *err = code;
        return 0;
    }
    *out = r->state;
    if (calls(r))
        trace(r, "dev_state: state=0x%x (%sline, %sat bot)\n", r->state,
              (r->state & WST_STATE_ONLINE) ? "on" : "off", (r->state & WST_STATE_BOT) ? "" : "not ");
    return 1;
}

// Repeats dev_state() until the wanted condition holds, a code ends the wait or time runs out. A
// timeout above 0 is in seconds, 0 sets no limit, and a negative one allows a single look. Returns
// 1 with st->code 0, or 0 with the reason in st->code.
int wait(Record *r, int kind, int timeout, int poll, wst_status *st)
{
    static const char *const kinds[] = {"ready", "bot", "offline"};
    *st = wst_status{};
    if (calls(r))
        trace(r, "wait for %s, timeout=0x%x, poll_int=0x%x\n",
              kind >= 0 && kind < 3 ? kinds[kind] : "?", timeout, poll);
    // Without A_SCSI there is nothing to wait for, so every kind succeeds at once.
    if (!(r->a & A_SCSI)) return 1;
    if (kind == WST_WAIT_OFFLINE && field(r, 19)) {
        if (!(r->e & E_VIRTUAL)) sleep(1);
        wst_status ns{};
        // With field 19 set, a no-op that succeeds ends the offline wait here; a failing one leads
        // into the normal loop.
        if (wst__exec(r->handle, WST_OP_NOP, nullptr, 0, 0, &ns) >= 0) return 1;
    }
    time_t end = time(nullptr) + timeout;
    // -1 means undecided; 0 is success and a positive value is the code to return.
    int result = -1;
    // Most drives are ready at the first or second look: the looks start
    // 10 ms apart and double up to the caller's interval, so a drive that
    // is ready soon is seen soon and a slow one is not asked more often
    // than a few times in its first second.
    const int poll_ms = (poll > 0 ? poll : 1) * 1000;
    // With poll = 1 the pauses are 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms each time. A
    // poll of 0 or less is taken as 1 second.
    int pause_ms = std::min(10, poll_ms);
    for (;;) {
        int state = 0, code = 0;
        dev_state(r, &state, &code);
        if (calls(r)) trace(r, "wait: from dev_state: state=0x%x, code=0x%x\n", state, code);
        bool online = (state & WST_STATE_ONLINE) != 0;
        bool poll_again = false;
        switch (code) {
        case WST_ERR_OFFLINE:
        case WST_ERR_GOING_OFFLINE:
        case WST_ERR_CLEANING_CARTRIDGE:
            // These codes end a wait for ready or beginning of tape, because more looks would not
            // help; for an offline wait they are the wanted condition.
            if (kind == WST_WAIT_READY || kind == WST_WAIT_BOT) result = code;
            else online = false;
            break;
        case WST_ERR_INIT_REQUIRED:
            if (kind == WST_WAIT_OFFLINE) online = false;
            else poll_again = true;
            // Clearing the code changes how a single look ends: a drive needing initialization
            // gives the general wait error of its kind, while a busy one, whose code is kept,
            // gives WST_ERR_BUSY.
            code = 0;
            break;
        case 0:
        case WST_ERR_CHECK_CONDITION:
            break;
        case WST_ERR_BUSY:
        case WST_ERR_NOT_READY:
        case WST_ERR_COMING_READY:
        case WST_ERR_IMMEDIATE_IN_PROGRESS:
            poll_again = true;
            break;
        default:
            result = code;
            break;
        }
        // A drive to be polled again must skip these tests: dev_state() leaves state at 0 along
        // with an error code, so a merely busy drive would pass for an offline one.
        if (result < 0 && !poll_again) {
            if (kind == WST_WAIT_READY) {
                if (online) result = 0;
            } else if (kind == WST_WAIT_BOT) {
                if (online && (state & WST_STATE_BOT)) result = 0;
            } else if (kind == WST_WAIT_OFFLINE) {
                if (!online) result = 0;
            } else {
                result = WST_ERR_BAD_PARAM;
            }
        }
        if (result >= 0) break;
        if (timeout < 0) {
            // After a single look, a drive that is still busy or coming ready returns its own
            // code. Otherwise the -1 falls through to the timeout error below.
            result = poll_again && code != 0 ? code : -1;
            if (result > 0) break;
        }
        if (timeout < 0 || (timeout > 0 && time(nullptr) >= end)) {
            result = kind == WST_WAIT_READY ? WST_ERR_WAIT_READY
                     : kind == WST_WAIT_BOT ? WST_ERR_WAIT_BOT
                                            : WST_ERR_WAIT_OFFLINE;
            break;
        }
        pr__msleep(pause_ms);
        pause_ms = std::min(pause_ms * 2, poll_ms);
    }
    st->code = result;
    if (calls(r) || (errors(r) && result != 0))
        trace(r, "wait: ret code/resid/checks=0x%x/0x%x/0x%x\n", st->code, st->resid, st->checks);
    // Reached after success and failure alike, though not after the early returns above. The error
    // of set_mode() goes to a local, so it cannot alter the result of the wait.
    if (kind == WST_WAIT_OFFLINE && (r->b & B_RESTORE)) {
        int e = 0;
        set_mode(r, WST_MODE_DEBUG, WST_DBG_RESTORE, &e);
    }
    return result == 0 ? 1 : 0;
}

} // namespace kd::wst


using namespace kd::wst;

namespace
{

// The compression and density flags of the information record, by the
// drive's page style, and the capacity from a log page.
int compression_flags(Record *r, int state, unsigned char *rec, int *err)
{
    // The style picks where the compression state is read from. Only a failed mode sense in styles
    // 3 and 5 makes the function return 0; elsewhere a failed read leaves the flags or capacities
    // as they were.
    int style = field(r, 21);
    bool on = false, reported = false, have_reported = false;
    wst_status st{};
    if ((style == 1 || style == 2) && (r->c & C_COMPRESSION)) {
        if (wst__get_cmpage(r, err)) {
            // The page proper starts at byte 12, behind the 4-byte mode header and the 8-byte
            // block descriptor.
            const unsigned char *p = r->page + 12;
            on = (p[2] & 0x80) != 0;
            reported = be32(p + 4) != 0;
            have_reported = true;
        }
    } else if (style == 3 || style == 5) {
        std::memset(r->page, 0, sizeof r->page);
        if (exec_retry(r, WST_OP_MODESEN, r->page, 28, 0x10, &st) < 0) {
            *err = st.code;
            return 0;
        }
        // This must be read before wst__get_cmpage(), whose answer arrives in the same r->page
        // buffer.
        on = r->page[12 + 14] != 0;
        if (r->d & D_DECOMP_PAGE) {
            int e = 0;
            if (wst__get_cmpage(r, &e)) {
                reported = be32(r->page + 12 + 8) != 0;
                have_reported = true;
            }
        }
    } else if (style == 4) {
        // No command is sent for this style: the density byte is the one wst__info() has just read
        // into r->page, so that mode sense has to come first.
        int den = r->page[4];
        bool online = (state & WST_STATE_ONLINE) != 0;
        bool flag = false;
        switch (field(r, 22)) {
        case 1:
        case 2:
            // For example, 0x90 on an online drive sets both compression and the density flag,
            // 0x14 sets the density flag alone, and 0 means compression only when field 22 is 2.
            on = den == 0x8C || den == 0x90 || (field(r, 22) == 2 && den == 0);
            if (den == 0x90 || den == 0x14) flag = online;
            break;
        case 3:
            on = den == 0 || den == 0x27 || den == 0x8C;
            if (den == 0x14) flag = online;
            break;
        case 4:
            flag = true;
            on = den != 0x14;
            break;
        case 5:
            flag = true;
            break;
        case 6:
            on = den == 0x93;
            break;
        default:
            break;
        }
        if (flag) rec[WST_INFO_FLAGS1] |= WST_F1_DENSITY;
    }
    if (on) rec[WST_INFO_FLAGS1] |= WST_F1_COMPRESSION_ON;
    // Where no separate reported value was obtained, this flag repeats the compression setting.
    if (have_reported ? reported : on) rec[WST_INFO_FLAGS2] |= WST_F2_COMPRESSION_REPORTED;
    int source = field(r, 25);
    if ((style == 1 || style == 2 || style == 6) && (source == 253 || source == 254)) {
        int code = source == 253 ? 0x0C : 0x31;
        unsigned char page[76] = {};
        if (wst__exec(r->handle, WST_OP_LOG_SENSE, page, 76, 0x40 | code, &st) >= 0) {
            // The page header is searched for in the first four bytes, comparing the low six bits
            // with the page code. Parameters begin four bytes after the match; without one the
            // loop below does not run.
            int at = -1;
            for (int i = 0; i < 4 && at < 0; ++i)
                if ((page[i] & 0x3F) == code) at = i;
            // INT64_MIN marks a value not found, in which case the record keeps the capacity
            // wst__info() put there.
            int64_t remaining = INT64_MIN, other = INT64_MIN;
            int params = source == 253 ? 6 : 4;
            for (int p = at + 4, n = 0; at >= 0 && n < params && p + 4 <= 76; ++n) {
                int pc = be16(page + p), len = page[p + 3];
                // A parameter reaching past the 76-byte buffer ends the walk. One with a 4-byte
                // value takes 8 bytes in all, so the next starts at p + 8.
                if (p + 4 + len > 76) break;
                int64_t v = len >= 4 ? be32(page + p + 4) : 0;
                if (source == 253 && pc == 0x8000) remaining = other = v;
                if (source == 254 && pc == 1) remaining = v;
                if (source == 254 && pc == 3) other = v;
                p += 4 + len;
            }
            // 233 stands for a factor of 1024, so a value of 500 becomes 512000; other settings
            // multiply directly, with 0 treated as 1.
            int mult = field(r, 27) == 233 ? 1024 : std::max(field(r, 27), 1);
            if (remaining != INT64_MIN) {
                remaining *= mult;
                std::memcpy(rec + WST_INFO_REMAINING, &remaining, 8);
            }
            // The second capacity is stored only at the beginning of the tape.
            if (other != INT64_MIN && (state & WST_STATE_BOT)) {
                other *= mult;
                std::memcpy(rec + WST_INFO_BOT_CAPACITY, &other, 8);
            }
        }
    }
    return 1;
}

} // namespace

using namespace kd::wst;

int wst__dev_state(int handle, int *state, int *err)
{
    *state = 0;
    Record *r = record(handle, err);
    return r != nullptr ? dev_state(r, state, err) : 0;
}

int wst__wait(int handle, int kind, int timeout, int poll, wst_status *st)
{
    *st = wst_status{};
    Record *r = record(handle, &st->code);
    return r != nullptr ? wait(r, kind, timeout, poll, st) : 0;
}

int wst__get_sn(int handle, char *buf, int size, int *err)
{
    // Cleared before the handle is looked up, so a bad handle leaves an empty string. The copy
    // below stops at size - 1, which keeps the last byte as terminator.
    if (buf != nullptr && size > 0) std::memset(buf, 0, static_cast<size_t>(size));
    Record *r = record(handle, err);
    if (r == nullptr) return 0;
    if (buf != nullptr && size > 0)
        std::strncpy(buf, r->serial, static_cast<size_t>(size - 1));
    if (calls(r)) trace(r, "get_sn: code=0x%x\n", *err);
    return 1;
}

// Reads one log page and adds up nothing across calls. On WST_ERR_BAD_COUNTER_PAGE, counters
// decoded before the bad parameter remain in *ctrs.
int wst__get_ctrs(int handle, int type, wst_counters *ctrs, int reset, int *err)
{
    *ctrs = wst_counters{};
    Record *r = record(handle, err);
    if (r == nullptr) return 0;
    if (calls(r)) trace(r, "get_ctrs: ctr_type %d, reset=%d\n", type, reset);
    auto done = [&](int code) {
        *err = code;
        if (calls(r) || (errors(r) && code != 0)) trace(r, "get_ctrs: code=0x%x\n", code);
        return code == 0 ? 1 : 0;
    };
    if (type != 0 && type != 1) return done(WST_ERR_BAD_PARAM);
    int page_code = type == 0 ? 0x03 : 0x02;
    unsigned char page[208] = {};
    wst_status st{};
    if (wst__exec(handle, WST_OP_LOG_SENSE, page, sizeof page, 0x40 | page_code, &st) < 0)
        return done(st.code);
    // The length the drive states is capped at the 204 bytes that follow the header, so the walk
    // stays inside page.
    int plen = std::min<int>(be16(page + 2), static_cast<int>(sizeof page) - 4);
    int at = 4, end = 4 + plen;
    uint64_t bytes = 0;
    while (at < end) {
        if (at + 4 > end) return done(WST_ERR_BAD_COUNTER_PAGE);
        int code = be16(page + at);
        int len = page[at + 3];
        // Values are 1 to 8 bytes long, which is what fits the 64-bit accumulator, and must end
        // within the page.
        if (len < 1 || len > 8 || at + 4 + len > end) return done(WST_ERR_BAD_COUNTER_PAGE);
        uint64_t v = 0;
        for (int i = 0; i < len; ++i)
            v = (v << 8) | page[at + 4 + i];
        switch (code) {
        case 2: ctrs->rewrites = static_cast<uint32_t>(v); break;
        case 3: ctrs->corrected = static_cast<uint32_t>(v); break;
        case 4: ctrs->algorithm_ran = static_cast<uint32_t>(v); break;
        case 6: ctrs->uncorrected = static_cast<uint32_t>(v); break;
        case 5: bytes = field(r, 20) ? v * 126000u : v; break;
        default: break;
        }
        at += 4 + len;
    }
    // The byte count is split into halves: 0x123456789 gives high 0x1 and low 0x23456789.
    ctrs->bytes_high = static_cast<uint32_t>(bytes >> 32);
    ctrs->bytes_low = static_cast<uint32_t>(bytes);
    // Field 2 is a power of two, so 10 gives 1024. From 32 up the shift would be undefined, and
    // the unit is 1.
    ctrs->unit = field(r, 2) < 32 ? 1u << field(r, 2) : 1u;
    // The reset follows the reading, so the caller gets the counts from before it. If it fails,
    // the call returns 0 with *ctrs already filled.
    if (reset && wst__exec(handle, WST_OP_LOG_SELECT, nullptr, 0, 0x02C0, &st) < 0)
        return done(st.code);
    return done(0);
}

int wst__info(int handle, int size, void *info, int *err)
{
    // The record is built here and copied out by finish() on every exit, cut to the caller's size.
    // A failed call therefore still delivers the parts filled so far.
    unsigned char rec[WST_INFO_SIZE] = {};
    auto le32 = [&](int at, uint32_t v) { std::memcpy(rec + at, &v, 4); };
    auto le64 = [&](int at, int64_t v) { std::memcpy(rec + at, &v, 8); };
    le32(0, 13);
    le32(4, 10);
    le32(8, 4);
    le64(WST_INFO_REMAINING, INT64_MIN);
    le64(WST_INFO_BOT_CAPACITY, INT64_MIN);
    Record *r = record(handle, err);
    auto finish = [&](int ok) {
        if (info != nullptr && size > 0)
            std::memcpy(info, rec, static_cast<size_t>(std::min(size, WST_INFO_SIZE)));
        if (r != nullptr && (calls(r) || (errors(r) && !ok))) trace(r, "info: code=0x%x\n", *err);
        return ok;
    };
    if (r == nullptr) return finish(0);
    if (calls(r))
        trace(r, "info: infolen=0x%x, info=0x%lx\n", size, reinterpret_cast<unsigned long>(info));
    le32(WST_INFO_DRIVE_TYPE, static_cast<uint32_t>(r->drive_type));
    le32(WST_INFO_DMA_MAX, static_cast<uint32_t>(r->dma_max));
    if (calls(r)) rec[WST_INFO_FLAGS1] |= WST_F1_TRACE_CALLS;
    if (errors(r)) rec[WST_INFO_FLAGS1] |= WST_F1_TRACE_ERRORS;
    if (verbose(r)) rec[WST_INFO_FLAGS1] |= WST_F1_TRACE_VERBOSE;
    if (r->b & B_DATA) rec[WST_INFO_FLAGS2] |= WST_F2_TRACE_DATA;
    std::snprintf(reinterpret_cast<char *>(rec + WST_INFO_DEVNAME), 128, "%s", r->devname.c_str());
    std::memcpy(rec + WST_INFO_SERIAL, r->serial, 31);
    if (r->a & A_SCSI) {
        int state = 0;
        if (!dev_state(r, &state, err)) return finish(0);
        le32(WST_INFO_PORT, static_cast<uint32_t>(r->port));
        le32(WST_INFO_TARGET, static_cast<uint32_t>(r->target));
        le32(WST_INFO_BLOCK_SIZE, static_cast<uint32_t>(r->block_size));
        if (state & WST_STATE_ONLINE) rec[WST_INFO_FLAGS2] |= WST_F2_ONLINE;
        if (r->a & A_CHANGER) rec[WST_INFO_FLAGS2] |= WST_F2_CHANGER;
        rec[WST_INFO_FLAGS2] |= WST_F2_SCSI;
        if (r->a & A_TAPE) {
            rec[WST_INFO_FLAGS2] |= WST_F2_TAPE;
            le32(12, 10);
            le32(16, 4);
        }
        if (r->c & C_EARLY_WARNING) rec[WST_INFO_FLAGS2] |= WST_F2_EARLY_WARNING;
        if (field(r, 33)) rec[WST_INFO_FLAGS4] |= WST_F4_SQUASHING;
        if (r->a & A_REWIND_ON_CLOSE) rec[WST_INFO_FLAGS1] |= WST_F1_REWIND_ON_CLOSE;
        if (r->c & C_COMPRESSION) rec[WST_INFO_FLAGS1] |= WST_F1_COMPRESSION_CAPABLE;
        if (r->e & E_REPORT_CHECK) rec[WST_INFO_FLAGS3] |= WST_F3_REPORT_CHECK;
        if (r->e & E_VIRTUAL) rec[WST_INFO_FLAGS3] |= WST_F3_VIRTUAL;
        if (r->e & E_HW_ENCRYPT) rec[WST_INFO_FLAGS3] |= WST_F3_HW_ENCRYPT;
        if (r->e & E_ENCRYPT_ON) rec[WST_INFO_FLAGS3] |= WST_F3_ENCRYPT_ON;
        if (r->e & E_DECRYPT_ON) rec[WST_INFO_FLAGS3] |= WST_F3_DECRYPT_ON;
        if (!(r->a & A_CHANGER)) {
            if (r->e & E_HW_ENCRYPT) {
                int drive = 0, tape = 0;
                if (!wst__tape_hwencryptable(handle, &tape, &drive, err)) return finish(0);
                if (tape) rec[WST_INFO_FLAGS3] |= WST_F3_TAPE_ENCRYPTABLE;
            }
            // r->vendor_counter is the starting value; compression_flags() overwrites it when a
            // log page supplies a capacity.
            le64(WST_INFO_REMAINING, r->vendor_counter);
            if (state & WST_STATE_BOT) le64(WST_INFO_BOT_CAPACITY, r->vendor_counter);
            le32(WST_INFO_BLOCK_HINT, static_cast<uint32_t>(r->block_hint));
            wst_status st{};
            if (r->a & A_MS17) {
                wst__exec(handle, WST_OP_NOP, nullptr, 0, 0, &st);
                if (st.code == WST_ERR_COMING_READY || st.code == WST_ERR_IMMEDIATE_IN_PROGRESS) {
                    // A drive still coming ready gets up to 60 seconds. If that is not enough, the
                    // call succeeds with a shorter record, lacking the write protection and
                    // compression flags.
                    if (!wait(r, WST_WAIT_BOT, 60, 3, &st)) return finish(1);
                    sleep(2);
                }
            }
            std::memset(r->page, 0, sizeof r->page);
            if (wst__exec(handle, WST_OP_MODESEN, r->page, r->ms_len, 0, &st) < 0) {
                *err = st.code;
                return finish(0);
            }
            if (r->page[2] & 0x80) rec[WST_INFO_FLAGS2] |= WST_F2_WRITE_PROTECTED;
            if (r->e & E_VIRTUAL) le32(WST_INFO_PORT, be32(r->page + 4) & 0xFFFFFF);
            // Needs the mode data read above in r->page and the state from dev_state(), so it
            // comes last.
            if (!compression_flags(r, state, rec, err)) return finish(0);
        }
    }
    return finish(1);
}
