/* Element status, operation masks, initialising element status and drive
 * identity. */
#include "core/devices/changer_handler.h"
#include "core/devices/internal/changer_handler_internal.h"

#include <cstdio>
#include <utility>
#include <cstring>

#include "platform/memory/memory.h"

namespace
{

using namespace kd::th;

// Indexed by the handler's element type, which starts at 0; read_element adds 1 to get the type
// code that goes into the command, so storage is 1 here and 2 on the wire.
const char *const kTypeNames[4] = {"medium transport", "storage", "import/export", "data transport"};

// The largest element report the handler reads; a library claiming more is
// read this far.
constexpr int kReportMax = 1024;

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// The handler code of an element's exception: the robot entry's own
// triples first, then the changer sense table.
int exception_code(Handle *t, int asc, int ascq)
{
    // An element flagged as an exception with a 0/0 pair gives no reason, so it is reported as a
    // questionable cartridge instead of being looked up.
    if (asc == 0 && ascq == 0) return TH_ERR_CARTRIDGE_QUESTIONABLE;
    if (t->entry != nullptr) {
        // Up to 16 triples of asc, ascq and code start at entry field 28, and a zero asc ends the
        // list early. A triple 0x30, 0x03, 0x05 turns the pair 30/03 into 0x20008205.
        for (int k = 0; k < 16; ++k) {
            const uint8_t *x = t->entry->field + 28 + 3 * k;
            if (x[0] == 0) break;
            if (x[0] == asc && x[1] == ascq) return 0x20008200 + x[2];
        }
    }
    int c = sense_table_code(t->robot_type, asc, ascq);
    return c != 0 ? c : TH_ERR_UNRECOGNIZED_STATE;
}

// Whether the last sense says the volume-tag bit (byte 1 bit 4) of the
// command was refused.
bool voltag_bit_refused(Handle *t)
{
    // Needs the 18 bytes that reach through the field pointer. Mask 0xC8 in byte 15 requires a
    // valid pointer, an error in the command rather than in data, and a valid bit number; the low
    // three bits must then name bit 4. The L200 gives the byte pointer as 0 where others give 1.
    unsigned char s[64] = {};
    int len = 0, e = 0;
    if (!wst__get_sense(t->dev, s, sizeof s, &len, &e) || len < 18) return false;
    if ((s[15] & 0xC8) != 0xC8 || (s[15] & 0x07) != 4) return false;
    uint16_t fp = 0;
    std::memcpy(&fp, s + 16, 2); // the layer keeps the 16-bit fields in host order
    int want = std::strcmp(t->product, "L200") == 0 ? 0 : 1;
    return fp == want;
}

// The buffer grows but is not shrunk, and growing may move it. Take t->status again after a call
// instead of keeping an older pointer. On failure the old pointer and size stay in the handle.
int ensure_buffer(Handle *t, int size)
{
    if (size <= t->status_size) return 0;
    void *p = mm__realloc("THSEN", t->status, size);
    if (p == nullptr) return TH_ERR_NO_MEMORY;
    t->status = static_cast<unsigned char *>(p);
    t->status_size = size;
    return 0;
}

// Reads one element's report into the status buffer; *len receives the
// bytes that hold data.
int read_element(Handle *t, int type, int address, bool tags, int *len)
{
    unsigned char b1 = uint8_t((type + 1) | (tags ? 0x10 : 0));
    // The first read of a type learns its report length from a short request: the count in the
    // header leaves out the 8 header bytes, so a count of 60 gives 68. A failed request or a count
    // of 16 or less gives 132, and a count of 2000 is cut to 1024. The error of this request is
    // dropped, because the full read below meets it again and returns it.
    if (t->report_len[type] == 0) {
        int ask = std::strstr(t->vendor, "SPECTRA") != nullptr ? 128 : 8;
        if (int c = ensure_buffer(t, ask); c != 0) return c;
        std::memset(t->status, 0, size_t(ask));
        unsigned char cdb[12] = {0xB8, b1, uint8_t(address >> 8), uint8_t(address), 0, 1, 0, 0, 0, uint8_t(ask)};
        int c = do_scsi(t, cdb, WST_RAW_IN, t->status, ask);
        uint32_t n = be32(t->status + 4);
        int rl = c != 0 || n <= 16 ? 132 : n + 8 > uint32_t(kReportMax) ? kReportMax : int(n + 8);
        t->report_len[type] = rl;
    }
    int rl = t->report_len[type];
    if (int c = ensure_buffer(t, rl); c != 0) return c;
    // Clears the whole buffer, not just rl bytes, so that a short transfer can't leave bytes of
    // the previous element to be parsed as this one's.
    std::memset(t->status, 0, size_t(t->status_size));
    unsigned char cdb[12] = {0xB8, b1, uint8_t(address >> 8), uint8_t(address), 0, 1, 0,
                             uint8_t(rl >> 16), uint8_t(rl >> 8), uint8_t(rl)};
    // The residue is the part that did not arrive: with rl 132 and a residue of 64, *len is 68. A
    // residue outside 1 to rl - 1 is ignored and the full length is taken.
    int resid = 0;
    int c = do_scsi(t, cdb, WST_RAW_IN, t->status, rl, &resid);
    if (c != 0) return c;
    *len = resid > 0 && resid < rl ? rl - resid : rl;
    return 0;
}

} // namespace

namespace kd::th
{

// Fills the handle's two masks once: ok holds six operation flags, move a 4 by 4 table indexed
// from * 4 + to. masks_known is set on the successful paths alone, so a failed read is tried again
// at the next call.
int read_masks(Handle *t)
{
    if (t->masks_known) return 0;
    std::memset(t->ok, 1, sizeof t->ok);
    std::memset(t->move, 0, sizeof t->move);
    // Without SCSI there is no page to ask for, so the masks are fixed: storage to import/export,
    // storage to drive and drive to storage.
    if (t->robot_type == kNoScsi) {
        const unsigned char ok[6] = {1, 1, 1, 0, 1, 0};
        std::memcpy(t->ok, ok, 6);
        t->move[1 * 4 + 2] = t->move[1 * 4 + 3] = t->move[3 * 4 + 1] = 1;
        t->masks_known = true;
        return 0;
    }
    t->ok[1] = uint8_t(field(t, 21));
    t->ok[4] = uint8_t(field(t, 16));
    t->ok[5] = uint8_t(field(t, 19));
    // MODE SENSE for page 0x1F with block descriptors disabled, so the page starts right after the
    // 4-byte header; 24 bytes are header plus a 20-byte page. The check below masks off the two
    // top bits of the page code byte.
    unsigned char page[24] = {};
    const unsigned char cdb[12] = {0x1A, 0x08, 0x1F, 0, 24};
    if (int c = do_scsi(t, cdb, WST_RAW_IN, page, 24); c != 0) return c;
    if ((page[4] & 0x3F) != 0x1F) return TH_ERR_UNRECOGNIZED_STATE;
    // Byte 8 + i holds the moves out of type i, one bit for each destination. A value of 0x0C in
    // byte 9 allows storage to import/export and storage to drive, move[6] and move[7].
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            t->move[i * 4 + j] = (page[8 + i] >> j) & 1;
    auto allow = [&](int from, int to) { t->move[from * 4 + to] = 1; };
    // These robot types get moves in addition to what their page reports; allow sets entries and
    // clears none, so it has to run after the loop above.
    if (t->robot_type == 25) {
        allow(0, 2), allow(2, 0), allow(1, 2), allow(2, 1), allow(2, 2), allow(3, 2), allow(2, 3);
    } else if (t->robot_type == 28) {
        allow(1, 2), allow(2, 1);
    }
    t->masks_known = true;
    return 0;
}

} // namespace kd::th

// The caller's arrays must hold 6 and 16 bytes. For the trace, entry 0 becomes the lowest bit: the
// fixed masks of a robot without SCSI show as ok_ops 0x17 and move_ops 0x20c0.
int th__inquire_ops(int h, unsigned char *ok, unsigned char *moves, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    if (int c = read_masks(t); c != 0) return finish(t, "inquire_ops", fail(err, c), err);
    std::memcpy(ok, t->ok, 6);
    std::memcpy(moves, t->move, 16);
    unsigned long okbits = 0, movebits = 0;
    for (int i = 0; i < 6; ++i)
        okbits |= (unsigned long)(t->ok[i] & 1) << i;
    for (int i = 0; i < 16; ++i)
        movebits |= (unsigned long)(t->move[i] & 1) << i;
    trace(t, "inquire_ops: h=0x%x, ok_ops=0x%lx, move_ops=0x%lx\n", h, okbits, movebits);
    return 1;
}

// Returns 1 once a report was read and parsed, even if the element is in an exception state; that
// state comes back in *code, so callers must look at both. Until the report passes its length
// checks *es stays zeroed.
int th__sense_element(int h, int type, int number, th_element_status *es, int *code, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    *code = 0;
    std::memset(es, 0, sizeof *es);
    bool tags = t->mode == 2 || t->mode == 4;
    int address = 0;
    if (int c = map_src(t, type, number, &address); c != 0) return finish(t, "sense_element", fail(err, c), err);
    if (t->robot_type == kNoScsi) return finish(t, "sense_element", fail(err, TH_ERR_ZANTU_VERSION), err);
    int len = 0;
    int c = read_element(t, type, address, tags, &len);
    // Only a refusal that points at the volume-tag bit leads to a second read; another illegal
    // field is returned as it is. The mode change lasts for the handle, so later calls start
    // without tags.
    if (c != 0 && tags && (c == 0x20008113 || c == TH_ERR_INVALID_CDB_FIELD) && voltag_bit_refused(t)) {
        // This library cannot report volume tags: stop asking for them.
        t->mode = 1;
        // The stored length may come from the refused request or include a tag, so zero makes
        // read_element measure this type's report again.
        t->report_len[type] = 0;
        tags = false;
        c = read_element(t, type, address, tags, &len);
    }
    if (c != 0) return finish(t, "sense_element", fail(err, c), err);
    const unsigned char *b = t->status;
    const unsigned char *d = b + 16;
    // The header, the page header and a descriptor's fixed part must be
    // there, and what the library says it sent must fit what arrived.
    uint32_t page_bytes = be32(b + 12) & 0xFFFFFF;
    uint32_t desc_len = be16(b + 10);
    if (len < 28 || be16(b + 2) < 1 || page_bytes < 12 || desc_len < 12)
        return finish(t, "sense_element", fail(err, TH_ERR_UNRECOGNIZED_STATE), err);
    // Bytes of the descriptor that can be used: the smaller of what arrived after the 16 header
    // bytes and what the descriptor length claims. The tag test below relies on it, as a tag needs
    // 12 + 36 bytes.
    int avail = len - 16;
    if (int(desc_len) < avail) avail = int(desc_len);
    es->type = type;
    es->number = number;
    es->flags = TH_EL_VALID;
    if (d[2] & 0x01) es->flags |= TH_EL_FULL;
    if (d[2] & 0x04) es->flags |= TH_EL_EXCEPTION;
    if (d[2] & 0x08) es->flags |= TH_EL_ACCESSIBLE;
    if (tags && (b[9] & 0x80) && (es->flags & TH_EL_FULL) && avail >= 12 + 36) es->flags |= TH_EL_VOLTAG;
    bool source = (d[9] & 0x80) != 0;
    if (t->robot_type == 2 && std::strcmp(t->revision, "0201") == 0) source = false;
    if (source) {
        int st = 0, sn = 0;
        // An address that does not map back to an element is no error; the source is just left
        // unknown.
        if (unmap(t, int(be16(d + 10)), &st, &sn) == 0) {
            es->flags |= TH_EL_SOURCE_KNOWN;
            es->source_type = st;
            es->source_number = sn;
        }
    }
    if (type == TH_DATA_TRANSFER) {
        if (d[6] & 0x10) {
            es->lun = d[6] & 0x07;
            es->drive_flags |= TH_EL_LUN_KNOWN;
        }
        if (d[6] & 0x20) {
            es->scsi_id = d[7];
            es->drive_flags |= TH_EL_SCSI_ID_KNOWN;
        }
    }
    if (es->flags & TH_EL_EXCEPTION) {
        int ec = t->robot_type == kNoScsi ? TH_ERR_BAD_ELEMENT_TYPE : exception_code(t, d[4], d[5]);
        trace(t, "sense_element: asc=0x%x, ascq=0x%x, elstatus 0x%x\n", d[4], d[5], ec);
        // Codes that describe the cartridge or its label are folded into the flags and cleared, so
        // the caller sees *code 0. The rest pass through unchanged. This must come before the tag
        // is copied, since some cases withdraw TH_EL_VOLTAG.
        switch (ec) {
        case TH_ERR_MEDIA_NOT_PRESENT: es->flags &= ~TH_EL_FULL; ec = 0; break;
        case TH_ERR_HOLDER_MISSING: es->flags &= ~(TH_EL_FULL | TH_EL_VALID); ec = 0; break;
        case TH_ERR_CARTRIDGE_QUESTIONABLE: es->flags |= TH_EL_QUESTIONABLE; ec = 0; break;
        case TH_ERR_BARCODE_UNREAD: case TH_ERR_BARCODE_MISSING: es->flags &= ~TH_EL_VOLTAG; ec = 0; break;
        case TH_ERR_BARCODE_QUESTIONABLE:
            if (tags) es->flags |= TH_EL_TAG_QUESTIONABLE;
            else es->flags &= ~TH_EL_VOLTAG;
            ec = 0;
            break;
        default: break;
        }
        *code = ec;
    }
    if (es->flags & TH_EL_VOLTAG) {
        char tag[37] = {};
        std::memcpy(tag, d + 12, 36);
        tag[32] = '\0';
        if (t->robot_type == 30) tag[33] = tag[34] = '\0';
        tag[31] = '\0';
        // At most 31 characters remain here. Trailing blanks are cut, so "ABC123" padded with
        // blanks ends with n = 6; a tag of blanks alone ends at 0 and loses its flag below.
        size_t n = std::strlen(tag);
        while (n > 0 && tag[n - 1] == ' ')
            tag[--n] = '\0';
        std::memcpy(es->voltag, tag, sizeof es->voltag < sizeof tag ? sizeof es->voltag : sizeof tag);
        es->voltag[sizeof es->voltag - 1] = '\0';
        if (n == 0) es->flags &= ~TH_EL_VOLTAG;
    }
    trace(t, "sense_element for %s 0x%x: h=0x%x elstate=0x%lx\n", kTypeNames[type], number, h,
          (unsigned long)es->flags);
    return 1;
}

// Four zeros mean the whole library; other values name a range, which needs entry field 19. With
// entry field 16 at zero, each drive is sensed first, and an accessible full one refuses the
// command.
int th__sense_device(int h, int start_type, int start, int end_type, int end, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "sense_device: h=0x%x, start=%d/%d, end=%d/%d\n", h, start_type, start, end_type, end);
    bool range = start_type != 0 || start != 0 || end_type != 0 || end != 0;
    if (range && field(t, 19) == 0) return finish(t, "sense_device", fail(err, TH_ERR_NOT_SUPPORTED), err);
    if (field(t, 16) == 0) {
        for (int n = 1; n <= int(t->count[TH_DATA_TRANSFER]); ++n) {
            th_element_status es{};
            int code = 0;
            if (!th__sense_element(h, TH_DATA_TRANSFER, n, &es, &code, err)) return 0;
            if ((es.flags & (TH_EL_ACCESSIBLE | TH_EL_FULL)) == (TH_EL_ACCESSIBLE | TH_EL_FULL))
                return finish(t, "sense_device", fail(err, TH_ERR_DRIVE_LOADED), err);
        }
    }
    // Worked out after the drive loop because sensing a drive may switch the handle's mode to 1,
    // which turns this bit on.
    bool vendor = field(t, 10) != 0 && (t->mode == 1 || t->mode == 3);
    unsigned char cdb[12] = {};
    if (!range) {
        cdb[0] = 0x07;
        if (vendor) cdb[5] = 0x80;
    } else {
        int a = 0, z = 0;
        if (int c = map_src(t, start_type, start, &a); c != 0) return finish(t, "sense_device", fail(err, c), err);
        if (int c = map_src(t, end_type, end, &z); c != 0) return finish(t, "sense_device", fail(err, c), err);
        // The ends may come in either order and both are included: addresses 1000 and 1009 give a
        // count of 10.
        if (z < a) std::swap(a, z);
        cdb[0] = 0xE7;
        cdb[1] = 1;
        put16(cdb + 2, uint32_t(a));
        put16(cdb + 6, uint32_t(z - a + 1));
        if (vendor) cdb[9] = 0x80;
    }
    if (int c = do_scsi(t, cdb, WST_RAW_NONE, nullptr, 0); c != 0)
        return finish(t, "sense_device", fail(err, c), err);
    return 1;
}

// Asks for the device identifier first. If that field is refused, or the identifier has a type not
// handled here, a second form of the command is tried that returns a serial number alone.
int th__read_id(int h, int dte, th_drive_id *id, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "read_id: h=0x%x, dte=%d\n", h, dte);
    std::memset(id, 0, sizeof *id);
    int address = 0;
    if (int c = map_src(t, TH_DATA_TRANSFER, dte, &address); c != 0) return finish(t, "read_id", fail(err, c), err);
    unsigned char b[96] = {};
    unsigned char cdb[12] = {0xB8, 4, uint8_t(address >> 8), uint8_t(address), 0, 1, 0x01, 0, 0, 96};
    int c = do_scsi(t, cdb, WST_RAW_IN, b, 96);
    int earlier = 0;
    if (c == 0) {
        const unsigned char *x = b + 28; // the identification descriptor
        bool zero = true;
        for (int i = 0; i < 96 - 28; ++i)
            zero = zero && x[i] == 0;
        if (zero) return finish(t, "read_id", fail(err, TH_ERR_NO_DTE_ID), err);
        if ((x[0] & 0x0F) != 2) return finish(t, "read_id", fail(err, TH_ERR_DVCID_CODE_SET), err);
        // The identifier's own length is held to the 64 bytes that fit after offset 32. In the
        // type 1 form, vendor and product take 24 bytes, so a length of 34 leaves 10 for the
        // serial number.
        int len = x[3] < 96 - 32 ? x[3] : 96 - 32;
        const char *v = reinterpret_cast<const char *>(x + 4);
        switch (x[1] & 0x0F) {
        case 1:
            std::memcpy(id->vendor, v, 8);
            std::memcpy(id->product, v + 8, 16);
            if (len > 24) std::memcpy(id->serial, v + 24, size_t(len - 24 < 31 ? len - 24 : 31));
            return 1;
        case 0:
            std::memcpy(id->serial, v, size_t(len < 31 ? len : 31));
            return 1;
        // Kept so that, if the second form is refused too, the caller learns of the unhandled
        // identifier type and not merely that there is no identifier.
        default: earlier = TH_ERR_DVCID_ID_TYPE; break;
        }
    } else if (c != 0x20008113 && c != TH_ERR_INVALID_CDB_FIELD) {
        return finish(t, "read_id", fail(err, c), err);
    }
    std::memset(b, 0, sizeof b);
    unsigned char again[12] = {0xB8, 4, uint8_t(address >> 8), uint8_t(address), 0, 1, 0, 0, 0, 96, 0, 0x80};
    c = do_scsi(t, again, WST_RAW_IN, b, 96);
    if (c == 0x20008113 || c == TH_ERR_INVALID_CDB_FIELD)
        return finish(t, "read_id", fail(err, earlier != 0 ? earlier : TH_ERR_NO_DTE_ID), err);
    if (c != 0) return finish(t, "read_id", fail(err, c), err);
    std::memcpy(id->serial, b + 32, 31);
    return 1;
}
