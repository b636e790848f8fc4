/* Modes (debug flags, density, compression, rewind on close, check
 * reporting, the write-at-beginning-of-tape guard), block size, hardware
 * encryption and tape alerts. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <cstring>
#include <string.h>
#include <vector>

#include "platform/errors/errors.h"

namespace kd::wst
{

namespace
{

// Stores the code and returns 0, the failure value its callers pass on, so an error exit fits in
// one return statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Mode 0: the previous setting, then every listed flag takes the argument's value.
int debug_mode(Record *r, int arg, int *err)
{
    State *s = state();
    // With the virtual-only flag on a virtual record, the whole request goes to s->virt and this
    // function leaves the flags of r alone. The result is then folded to 1 or 0 instead of being a
    // previous setting.
    if ((arg & WST_DBG_VIRTUAL_ONLY) && (r->e & E_VIRTUAL) && s->virt != nullptr)
        return s->virt->set_mode(r->fd, WST_MODE_DEBUG, arg, err) ? 1 : 0;
    // A single flag is reported even when several are set, because the chain stops at the first
    // hit: with errors and data on but calls off, prev is 2. It has to run before the flags change
    // below.
    int prev = 0;
    if (calls(r)) prev = 1;
    else if (errors(r)) prev = 2;
    else if (verbose(r)) prev = 4;
    else if (r->b & B_DATA) prev = 8;
    else if (r->c & C_EARLY_WARNING) prev = 0x10;
    else if (r->b & B_INSERTED) prev = 0x200;
    else if (r->b & B_BOT_GUARD) prev = 0x400;
    else if (r->d & D_NO_TIMEOUTS) prev = 0x40;
    else if (r->d & D_NO_TRANSFERS) prev = 0x2000;
    // Restore together with other bits parks those bits in restore_modes and marks them pending;
    // the active flags are not touched. Restore alone falls through and, as arg holds no other
    // bit, clears the flags below.
    if ((arg & WST_DBG_RESTORE) && (arg & ~WST_DBG_RESTORE)) {
        r->restore_modes = arg & ~WST_DBG_RESTORE;
        r->b |= B_RESTORE;
        return prev;
    }
    auto setb = [](uint8_t &byte, uint8_t bit, bool on) {
        byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    };
    setb(r->b, B_CALLS, arg & WST_DBG_CALLS);
    setb(r->b, B_ERRORS, arg & WST_DBG_ERRORS);
    setb(r->b, B_VERBOSE, arg & WST_DBG_VERBOSE);
    setb(r->b, B_DATA, arg & WST_DBG_DATA);
    bool ew = arg & WST_DBG_EARLY_WARNING;
    // Tracking starts afresh on the change from off to on; repeating the mode while it is on keeps
    // written and C_EW_REACHED. The test needs the old flag, so it comes before the setb that
    // overwrites it.
    if (ew && !(r->c & C_EARLY_WARNING)) {
        r->written = 0;
        r->c &= static_cast<uint8_t>(~C_EW_REACHED);
    }
    setb(r->c, C_EARLY_WARNING, ew);
    setb(r->d, D_NO_TIMEOUTS, arg & WST_DBG_NO_TIMEOUTS);
    setb(r->b, B_INSERTED, arg & WST_DBG_INSERTED_ERROR);
    setb(r->d, D_NO_TRANSFERS, arg & WST_DBG_NO_TRANSFERS);
    // Setting flags directly cancels a restore that was still pending.
    setb(r->b, B_RESTORE, false);
    bool guard = arg & WST_DBG_BOT_GUARD;
    // An existing ring is kept with its entries, so asking for the guard twice loses nothing. If
    // the allocation gives null, the guard bit is cleared and an error goes back, but the flags
    // set above stay in force.
    if (guard && !r->ring) {
        r->ring.reset(new (std::nothrow) std::array<std::array<uint8_t, WST_LOG_ENTRY_MAX + 1>, 10>());
        if (!r->ring) {
            setb(r->b, B_BOT_GUARD, false);
            return fail(err, WST_ERR_NEEDS_DRIVER);
        }
        for (auto &slot : *r->ring)
            slot[0] = 0;
        r->ring_index = 0;
    } else if (!guard) {
        r->ring.reset();
    }
    // Set after the allocation, so this function never leaves the bit on without a ring behind it.
    setb(r->b, B_BOT_GUARD, guard);
    if (r->b & (B_CALLS | B_ERRORS | B_VERBOSE | B_DATA))
        trace(r, "set_mode: bus %s, target %d, lun %d: %s\n", r->attach, r->target, r->lun,
              r->devname.c_str());
    return prev;
}

// New density under scheme of the drive entry, or -1 (unrecognised) or
// -2 (bad parameter).
int new_density(Record *r, int mode, int arg, int old)
{
    // Field 22 of the drive entry picks the scheme. Only scheme 2 uses old and mode; the others
    // derive the code from arg and the drive entry.
    switch (field(r, 22)) {
    case 1:
        return arg == 0 ? 0x14 : arg == 1 ? 0x85 : -1;
    case 2: {
        // An old density of 0 is treated as 0x8C, so that it falls in a known pair instead of
        // giving -1.
        if (old == 0) old = 0x8C;
        bool a = old == 0x14 || old == 0x15, b = old == 0x90 || old == 0x8C;
        // Density mode moves between 0x14 and 0x15 or between 0x90 and 0x8C; compression mode
        // moves between 0x14 and 0x90 or between 0x15 and 0x8C. From 0x15, density 0 gives 0x14,
        // while compression 1 gives 0x8C. Density accepts just 0 and 1; for compression, a nonzero
        // arg counts as on.
        if (mode == WST_MODE_DENSITY) {
            if (arg == 0) return a ? 0x14 : b ? 0x90 : -1;
            if (arg == 1) return a ? 0x15 : b ? 0x8C : -1;
            return -1;
        }
        bool plain = old == 0x14 || old == 0x90, comp = old == 0x15 || old == 0x8C;
        if (arg == 0) return plain ? 0x14 : comp ? 0x15 : -1;
        return plain ? 0x90 : comp ? 0x8C : -1;
    }
    case 3:
        return arg == 2 ? 0x27 : -2;
    case 4:
        return arg == 0 ? 0x14 : 0x90;
    case 6:
        return arg == 0 ? 0x13 : 0x93;
    case 7: {
        // Scheme 7 takes the density code itself; a positive code outside this list is a bad
        // parameter.
        static const int codes[] = {0x17, 0x18, 0x19, 0x1A, 0x1B, 0x41, 0x48, 0x49, 0x80,
                                    0x81, 0x82, 0x83, 0x84, 0x85, 0x88, 0x89, 0x90, 0x91,
                                    0x92, 0x93};
        for (int c : codes)
            if (arg == c) return c;
        // As an argument, -2 asks for the density in field 32 if field 31 is nonzero, else for 0.
        // It is unrelated to the returned -2, which is an error.
        if (arg == -2) return field(r, 31) ? field(r, 32) : 0;
        if (arg == -1) return 0;
        return -2;
    }
    default:
        return -2;
    }
}

// Reads the mode data into r->page, alters it there and sends it back, so that the remaining
// values return as the device gave them. Returns 1 on success, also when nothing had to change.
int density_or_compression(Record *r, int mode, int arg, int *err)
{
    if (!(r->a & A_SCSI) || !(r->a & A_TAPE)) return fail(err, WST_ERR_NEEDS_DRIVER);
    if (mode == WST_MODE_COMPRESSION && !(r->c & C_COMPRESSION))
        return fail(err, WST_ERR_NOT_SUPPORTED);
    int style = field(r, 21);
    // Style 5 splits by mode: density goes through the block descriptor (4), compression through
    // page 0x10 (3).
    if (style == 5) style = mode == WST_MODE_DENSITY ? 4 : 3;
    int page = 0, len = 0;
    // 28 bytes are the 4-byte header, the 8-byte block descriptor and 16 bytes of page; 12 bytes
    // stop before the page.
    if (style == 1 || style == 2) page = 0x0F, len = 28;
    else if (style == 3) page = 0x10, len = 28;
    else if (style == 4) page = 0, len = 12;
    else return fail(err, WST_ERR_NOT_SUPPORTED);
    wst_status st{};
    unsigned char *m = r->page;
    std::memset(m, 0, sizeof r->page);
    if (exec_retry(r, WST_OP_MODESEN, m, len, page, &st) < 0) return fail(err, st.code);
    // The same buffer goes out again as MODE SELECT data, so parts not meant to be sent back are
    // zeroed: length and medium type here, the block count in bytes 5 to 7. Byte 2 keeps its low
    // four bits and gets 0x10, so 0x93 becomes 0x13.
    m[0] = m[1] = 0;
    m[2] = static_cast<uint8_t>((m[2] & 0x0F) | 0x10);
    m[5] = m[6] = m[7] = 0;
    int old = m[4];
    bool on = arg != 0;
    if (style == 1 || style == 2 || style == 3) {
        unsigned char *p = m + 12;
        if (style == 3) {
            // Already in the wanted state, so no MODE SELECT is sent.
            if ((p[14] != 0) == on) return 1;
            p[14] = on ? 1 : 0;
        } else {
            if (((p[2] & 0x80) != 0) == on) return 1;
            p[2] = on ? uint8_t(p[2] | 0x80) : uint8_t(p[2] & 0x7F);
        }
        // Clears the top two bits of the page code byte. The highest is the PS bit, which a device
        // may set in MODE SENSE data but which is reserved in MODE SELECT.
        p[0] &= 0x3F;
        if (exec_retry(r, WST_OP_MODESEL, m, 28, 0x10, &st) < 0) return fail(err, st.code);
        return 1;
    }
    int den = new_density(r, mode, arg, old);
    // A refused argument (-2) is a bad parameter; an unrecognised combination (-1) is an internal
    // error and is traced with the old density.
    if (den == -2) return fail(err, WST_ERR_BAD_PARAM);
    if (den == -1) {
        trace(r, "set_mode: oldden unrecognized... oldden=0x%x, newden=0x%x\n", old, arg);
        return fail(err, WST_ERR_INTERNAL);
    }
    m[4] = static_cast<uint8_t>(den);
    int sel_len = 12;
    intptr_t parm = 0;
    // A density change under scheme 6 also sends page 0x11: 2 bytes of page header and 10 of
    // content after the first 12 make 24, and m[0] is 23 because the length byte does not count
    // itself. Page bytes not set here are zero from the memset, as just 12 bytes were asked for.
    if (field(r, 22) == 6 && den != old) {
        m[0] = 23;
        m[12] = 0x11;
        m[13] = 10;
        m[15] = 0x80;
        sel_len = 24;
        parm = 0x10;
    }
    if (exec_retry(r, WST_OP_MODESEL, m, sel_len, parm, &st) < 0) {
        // Drive type 14 going from 0x8C to 0x90 gets a second try with 0x14 when 0x90 is rejected.
        // The caller still sees 1 and is not told which density took effect.
        if (r->drive_type == 14 && old == 0x8C && den == 0x90 &&
            st.code == WST_ERR_ILLEGAL_REQUEST) {
            m[4] = 0x14;
            if (exec_retry(r, WST_OP_MODESEL, m, sel_len, parm, &st) >= 0) return 1;
        }
        return fail(err, st.code);
    }
    return 1;
}

} // namespace

// The result is the previous setting for the debug, rewind and report-check modes and 1 for the
// others. As 0 can be a previous setting as well as a failure, callers have to look at err.
int set_mode(Record *r, int mode, int arg, int *err)
{
    *err = 0;
    if (calls(r)) trace(r, "set_mode: mode=%x, arg=%x\n", mode, arg);
    int rv = 0;
    switch (mode) {
    case WST_MODE_DEBUG:
        rv = debug_mode(r, arg, err);
        if (*err == 0 && rv == 0) rv = 0;
        break;
    // Accepted without effect.
    case 1: case 2: case 4:
        rv = 1;
        break;
    case WST_MODE_DENSITY:
    case WST_MODE_COMPRESSION:
        rv = density_or_compression(r, mode, arg, err);
        break;
    case WST_MODE_REWIND_ON_CLOSE:
        rv = (r->a & A_REWIND_ON_CLOSE) ? 1 : 0;
        r->a = arg ? uint8_t(r->a | A_REWIND_ON_CLOSE) : uint8_t(r->a & ~A_REWIND_ON_CLOSE);
        break;
    case WST_MODE_REPORT_CHECK:
        rv = (r->e & E_REPORT_CHECK) ? 1 : 0;
        r->e = arg ? uint8_t(r->e | E_REPORT_CHECK) : uint8_t(r->e & ~E_REPORT_CHECK);
        break;
    case WST_MODE_RESET_BOT_GUARD:
        r->e &= static_cast<uint8_t>(~E_AWAY_FROM_BOT);
        rv = 1;
        break;
    default:
        *err = WST_ERR_BAD_PARAM;
        break;
    }
    // Tested after the switch, so a debug request that changes error tracing already applies to
    // its own failure.
    if (*err != 0 && errors(r))
        trace(r, "set_mode: mode=0x%x, arg=0x%x, code=0x%x\n", mode, arg, *err);
    return *err != 0 ? 0 : rv;
}

// Leaves page 0x0F in r->page for the caller: header at 0, block descriptor at 4, page at 12. The
// buffer is shared, so a call such as density_or_compression overwrites it.
int wst__get_cmpage(Record *r, int *err)
{
    *err = 0;
    wst_status st{};
    std::memset(r->page, 0, sizeof r->page);
    if (exec_retry(r, WST_OP_MODESEN, r->page, 28, 0x0F, &st) < 0) return fail(err, st.code);
    return 1;
}

// Sets drive when the last descriptor offers hardware encryption and decryption with 32-byte keys,
// and then tape when some descriptor has bit 7 of byte 4 set. On failure both stay 0.
int encryption_check(Record *r, int *drive, int *tape, int *err)
{
    *drive = *tape = 0;
    *err = 0;
    if (calls(r)) trace(r, "encryption_check...\n");
    int size = 44;
    std::string reason;
    int code = 0;
    // 44 bytes hold a 20-byte header and one descriptor. The page length leaves out the first 4
    // bytes, so a length of 64 exceeds 40, the size grows to 68 and the second read fits exactly.
    // Sizes 44, 68 and 92 are tried before giving up.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3) {
            code = WST_ERR_ENCRYPTION_INCOMPATIBLE;
            break;
        }
        std::vector<unsigned char> page(static_cast<size_t>(size));
        wst_status st{};
        // The 32-bit allocation length straddles two command words, upper half first: 44 is passed
        // as 0 and 0x2C0000.
        if (wst_raw_cmd(r->handle, WST_RAW_IN, 0xA2200010u, static_cast<uint32_t>(size) >> 16,
                        static_cast<uint32_t>(size) << 16, page.data(), size, &st) < 0) {
            code = WST_ERR_NO_HW_ENCRYPTION;
            break;
        }
        int plen = be16(page.data() + 2);
        if (plen < size - 4) {
            if (calls(r)) trace(r, "returned page length %d too small.\n", plen);
            code = WST_ERR_NO_HW_ENCRYPTION;
            break;
        }
        if (plen > size - 4) {
            size += 24;
            continue;
        }
        // The descriptors start at byte 20, 24 bytes each.
        const unsigned char *last = page.data() + size - 24;
        int key = be16(last + 10);
        // Byte 4 packs the capabilities: 0x8A gives encryption 2, decryption 2 and bit 7 set.
        int enc = last[4] & 0x03, dec = (last[4] >> 2) & 0x03;
        if (key != 32) {
            trace(r, "keysize %d \n", key);
            code = WST_ERR_ENCRYPTION_INCOMPATIBLE;
        } else if (enc != 2) {
            trace(r, "hardware encryption caps reports %x.\n", enc);
            code = WST_ERR_ENCRYPTION_INCOMPATIBLE;
        } else if (dec != 2) {
            trace(r, "hardware decryption caps reports %x.\n", dec);
            code = WST_ERR_ENCRYPTION_INCOMPATIBLE;
        } else {
            *drive = 1;
            for (const unsigned char *d = page.data() + 20; d + 24 <= page.data() + size; d += 24)
                if (d[4] & 0x80) *tape = 1;
        }
        break;
    }
    // Both refusals leave as one code, which wst__tape_hwencryptable turns into a plain no.
    if (code == WST_ERR_ENCRYPTION_INCOMPATIBLE) code = WST_ERR_NO_HW_ENCRYPTION;
    if (calls(r))
        trace(r, "encryption_check - %s hardware encryption. %s\n", *drive ? "have" : "do not have",
              code != 0 ? er__text_from_code(code) : "");
    return code != 0 ? fail(err, code) : 1;
}

// Answers yes or no: a drive that rejects the command counts as no, and err stays 0 because the
// code from encryption_check is dropped.
int can_hw_encrypt(Record *r, int *err)
{
    *err = 0;
    trace(r, "encryption_can_hw_encrypt...\n");
    unsigned char page[18] = {};
    wst_status st{};
    if (wst_raw_cmd(r->handle, WST_RAW_IN, 0xA2200000u, 0, 18u << 16, page, 18, &st) < 0) {
        trace(r, "encryption_can_hw_encrypt - no - opcode not supported\n");
        return 0;
    }
    // 18 bytes hold the 4-byte header and 14 bytes of page list, so the list has to fill the
    // buffer at least.
    if (be16(page + 2) <= 13) {
        trace(r, "encryption_can_hw_encrypt - no - missing tde support page\n");
        return 0;
    }
    int drive = 0, tape = 0, code = 0;
    uint8_t saved = r->b;
    encryption_check(r, &drive, &tape, &code);
    r->b = saved;
    return drive;
}

int init_alerts(Record *r, int *err)
{
    *err = 0;
    if (calls(r)) trace(r, "init_alerts...\n");
    wst_status st{};
    std::memset(r->page, 0, sizeof r->page);
    // Page 0 lists the supported log pages, one byte each after a 4-byte header, so 36 bytes hold
    // 32 codes and n is capped to match. A failed read leaves E_ALERTS as it was.
    if (wst__exec(r->handle, WST_OP_LOG_SENSE, r->page, 36, 0x00, &st) < 0)
        return fail(err, st.code);
    r->e &= static_cast<uint8_t>(~E_ALERTS);
    int n = std::min<int>(be16(r->page + 2), 32);
    for (int i = 0; i < n; ++i)
        if (r->page[4 + i] == 0x2E) r->e |= E_ALERTS;
    if (r->e & E_ALERTS) {
        // The data and status of this read are dropped, so its failure does not fail the call. 324
        // bytes are the header and 64 parameters of 5 bytes; 0x40 puts 1 in the page control bits.
        std::vector<unsigned char> page(324);
        wst__exec(r->handle, WST_OP_LOG_SENSE, page.data(), 324, 0x40 | 0x2E, &st);
    }
    return 1;
}

// Called by wst__get_sense_int in the middle of decoding, to replace a general cleaning failure by
// the reason in the alerts page. The code stays as passed in when the page is unsupported, cannot
// be read or has neither flag set.
void diagnose_cleaning_failure(Record *r, int *code)
{
    if (calls(r)) trace(r, "diagnose_cleaning_failure...\n");
    if (!(r->e & E_ALERTS)) return;
    // The page is read without disturbing the command being decoded.
    int op = r->op, count = r->count, cdb_len = r->cdb_len;
    void *buf = r->buf;
    const OpRow *row = r->row;
    unsigned char cdb[16], sense[SENSE_MAX];
    std::memcpy(cdb, r->cdb, sizeof cdb);
    std::memcpy(sense, r->sense, sizeof sense);
    std::vector<unsigned char> page(324);
    wst_status st{};
    int rv = wst__exec(r->handle, WST_OP_LOG_SENSE, page.data(), 324, 0x40 | 0x2E, &st);
    // Put back before rv is looked at, so that a failed read leaves the record in order too.
    r->op = op;
    r->count = count;
    r->cdb_len = cdb_len;
    r->buf = buf;
    r->row = row;
    std::memcpy(r->cdb, cdb, sizeof cdb);
    std::memcpy(r->sense, sense, sizeof sense);
    r->last_sense = r->sense;
    if (rv < 0) {
        if (errors(r)) trace(r, "failed to read alerts page = %s\n", er__text_from_code(st.code));
        return;
    }
    int end = 4 + std::min<int>(be16(page.data() + 2), 320);
    // Steps by the 4-byte parameter header plus the parameter's own length, so a length of 1 goes
    // from 4 to 9. The bound keeps the header and first value byte inside the data, and a zero
    // length ends the walk.
    for (int at = 4; at + 5 <= end; at += 4 + page[static_cast<size_t>(at) + 3]) {
        const unsigned char *p = page.data() + at;
        if (p[3] == 0) break;
        if (!p[4]) continue;
        int found = be16(p) == 22 ? WST_ERR_CLEANING_EXPIRED
                    : be16(p) == 23 ? WST_ERR_INVALID_CLEANING_TAPE
                                    : 0;
        if (found != 0) {
            *code = found;
            if (errors(r)) trace(r, "   new cleaning code: %s\n", er__text_from_code(found));
            return;
        }
    }
}

} // namespace kd::wst

using namespace kd::wst;

int wst__set_mode(int handle, int mode, int arg, int *err)
{
    *err = 0;
    // Handle -1 with the default flag sets the debug flags kept in the shared state, less that
    // marker bit, and needs no open record.
    if (handle == -1 && mode == WST_MODE_DEBUG && (arg & WST_DBG_DEFAULT)) {
        State *s = state();
        if (s == nullptr) return fail(err, WST_ERR_INVALID_HANDLE);
        s->default_debug = arg & ~WST_DBG_DEFAULT;
        return 1;
    }
    Record *r = record(handle, err);
    return r != nullptr ? set_mode(r, mode, arg, err) : 0;
}

int wst__set_blocksize(int handle, int size, wst_status *st)
{
    *st = wst_status{};
    Record *r = record(handle, &st->code);
    if (r == nullptr) return 0;
    if (calls(r)) trace(r, "set_blocksize: new_blocksize=%d (0x%x)\n", size, size);
    // Drive types other than 22 ignore size: block_size becomes 0 and the call succeeds without a
    // command.
    if (r->drive_type != 22) {
        r->block_size = 0;
        return 1;
    }
    unsigned char *m = r->page;
    std::memset(m, 0, sizeof r->page);
    if (exec_retry(r, WST_OP_MODESEN, m, 12, 0, st) >= 0) {
        m[0] = m[1] = 0;
        m[2] = static_cast<uint8_t>((m[2] & 0x0F) | 0x10);
        // Density 0x7F tells MODE SELECT to keep the current density. The block length goes in
        // bytes 9 to 11, high byte first: 65536 gives 1, 0, 0.
        m[4] = 0x7F;
        m[5] = m[6] = m[7] = 0;
        m[9] = uint8_t(size >> 16);
        m[10] = uint8_t(size >> 8);
        m[11] = uint8_t(size);
        if (exec_retry(r, WST_OP_MODESEL, m, 12, 0, st) >= 0) {
            // Recorded once the device has accepted it, as wst__get_sense_int uses it to turn a
            // residual in blocks into bytes.
            r->block_size = size;
            return 1;
        }
    }
    if (errors(r))
        trace(r, "set_blocksize: status=0x%x/0x%x/0x%x\n", st->code, st->resid, st->checks);
    return 0;
}

int wst__get_blocksize(int handle, int *size, wst_status *st)
{
    *st = wst_status{};
    *size = 0;
    Record *r = record(handle, &st->code);
    if (r == nullptr) return 0;
    if (calls(r)) trace(r, "get_blocksize\n");
    int ok = 1;
    // The size is read from the device, not from block_size. Other drive types report 0 and
    // success without a command.
    if (r->drive_type == 22) {
        std::memset(r->page, 0, sizeof r->page);
        ok = exec_retry(r, WST_OP_MODESEN, r->page, 12, 0, st) >= 0;
        if (ok) *size = (r->page[9] << 16) | (r->page[10] << 8) | r->page[11];
    }
    if (calls(r) || (errors(r) && !ok))
        trace(r, "get_blocksize: blocksize=%d, status=0x%x/0x%x/0x%x\n", *size, st->code, st->resid,
              st->checks);
    return ok;
}

int wst__tape_hwencryptable(int handle, int *tape, int *drive, int *err)
{
    *tape = *drive = 0;
    Record *r = record(handle, err);
    if (r == nullptr) return 0;
    if (calls(r)) trace(r, "encryption_is_tape_encryptable...\n");
    // No support is a valid answer: the call returns 1 with both results 0.
    if (!(r->e & E_HW_ENCRYPT)) {
        if (calls(r))
            trace(r, "encryption_is_tape_encryptable - no - hardware does not support encryption\n");
        return 1;
    }
    uint8_t saved = r->b;
    // B_CALLS is off during the check to keep its call tracing out of the log, and the saved flags
    // come back on failure too. encryption_check takes drive before tape, the reverse of this
    // function.
    r->b &= static_cast<uint8_t>(~B_CALLS);
    int ok = encryption_check(r, drive, tape, err);
    r->b = saved;
    if (!ok && *err == WST_ERR_NO_HW_ENCRYPTION) {
        *err = 0;
        ok = 1;
    }
    if (calls(r)) trace(r, "encryption_is_tape_encryptable - %s\n", *tape ? "yes" : "no");
    return ok;
}

int wst__set_hwencryption(int handle, int on, const unsigned char *key, int *err)
{
    Record *r = record(handle, err);
    if (r == nullptr) return 0;
    trace(r, "encryption_set_hw_encrypt (turning %s)...\n", on ? "on" : "off");
    // 52 bytes are a 20-byte header and the 32-byte key; the length field says 48 as it leaves out
    // the first 4 bytes. When turning off, bytes 5 to 7 are 0 and key is not looked at.
    unsigned char p[52] = {};
    put_be16(p, 0x0010);
    put_be16(p + 2, 48);
    p[4] = 0x20;
    p[5] = on ? 0x04 : 0;
    p[6] = on ? 2 : 0;
    p[7] = on ? 3 : 0;
    p[8] = 1;
    p[9] = 0;
    put_be16(p + 18, 32);
    if (on && key != nullptr) std::memcpy(p + 20, key, WST_KEY_SIZE);
    wst_status st{};
    int rv = wst_raw_cmd(r->handle, WST_RAW_OUT, 0xB5200010u, 0, 52u << 16, p, 52, &st);
    // Wipes the key from the stack before either exit. A plain memset could be optimised away
    // here, since the buffer is not read again.
    explicit_bzero(p, sizeof p);
    // Whatever the reason, the caller sees the no-hardware code, and the record's flags keep the
    // last accepted setting.
    if (rv < 0) {
        *err = WST_ERR_NO_HW_ENCRYPTION;
        return 0;
    }
    if (on)
        r->e |= E_ENCRYPT_ON | E_DECRYPT_ON;
    else
        r->e &= static_cast<uint8_t>(~(E_ENCRYPT_ON | E_DECRYPT_ON));
    return 1;
}
