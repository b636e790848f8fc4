/* Sense data: decoding a check condition into the status triple (the
 * sense map and the drive rules of the description entry), and the texts
 * of codes, condition bits, sense data and command blocks. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kd::wst
{

namespace
{

// Negative, so it cannot equal a key or code taken from a sense byte.
constexpr int ANY = -1;

// One rule of the sense map. ANY in asc skips the ascq comparison as well; checks holds bits that
// are added to the caller's, not a replacement for them.
struct SenseRow {
    int key, asc, ascq; // ANY for a key or code that is not compared
    int code;
    int checks;
};

// Searched in order; the first row that matches wins.
const SenseRow kSenseMap[] = {
    {ANY, 0x00, 0x02, 0, 0x10}, {ANY, 0x00, 0x04, 0, 0x10},
    {ANY, 0x80, 0x01, 0x20008149, 0}, {ANY, 0x80, 0x02, 0x20008149, 0},
    {0, 0x00, 0x00, 0, 0}, {0, 0x00, 0x01, 0, 0x04}, {0, ANY, ANY, 0, 0},
    {1, 0x00, 0x17, 0x20008149, 0}, {1, ANY, ANY, 0, 0},
    {2, 0x04, 0x00, 0x20008116, 0}, {2, 0x04, 0x01, 0x2000811d, 0},
    {2, 0x04, 0x02, 0x20008155, 0}, {2, 0x04, 0x03, 0x20008156, 0},
    {2, 0x04, 0x07, 0x20008179, 0}, {2, 0x25, 0x90, 0x2000817a, 0},
    {2, 0x30, 0x00, 0x20008148, 0}, {2, 0x30, 0x01, 0x2000815d, 0},
    {2, 0x30, 0x02, 0x20008148, 0}, {2, 0x30, 0x03, 0x20008158, 0},
    {2, 0x30, 0x07, 0x2000813b, 0}, {2, 0x3A, 0x00, 0x20008116, 0},
    {2, 0x3A, 0x04, 0x2000811d, 0}, {2, 0x3E, 0x00, 0x2000817b, 0},
    {2, 0x52, 0x00, 0x2000817c, 0}, {2, 0x53, 0x00, 0x2000817d, 0},
    {2, 0x5A, 0x01, 0x20008139, 0}, {2, ANY, ANY, 0x2000810d, 0},
    {3, 0x00, 0x17, 0x20008149, 0}, {3, 0x30, 0x01, 0x20008148, 0},
    {3, 0x30, 0x03, 0x20008158, 0}, {3, 0x30, 0xFF, 0x20008145, 0},
    {3, 0x31, 0x00, 0x20008159, 0}, {3, 0x3B, 0x01, 0x2000815a, 0},
    {3, 0x3B, 0x02, 0x20008112, 0}, {3, 0x3B, 0x08, 0x2000815b, 0},
    {3, 0x52, 0x00, 0x2000817c, 0}, {3, 0x70, 0x20, 0x20008138, 0},
    {3, 0x80, 0x00, 0x20008149, 0}, {3, 0x80, 0x01, 0x20008149, 0},
    {3, 0x81, 0x00, 0x20008149, 0}, {3, ANY, ANY, 0x20008111, 0},
    {4, 0x44, 0x80, 0x2000815c, 0}, {4, 0x44, 0x81, 0x20008111, 0},
    {4, 0x44, 0x8A, 0x20008170, 0}, {4, 0xEE, 0x0E, 0x2000818d, 0},
    {4, 0xEE, 0x0F, 0x2000818e, 0}, {4, ANY, ANY, 0x20008110, 0},
    {5, 0x1A, 0x00, 0x20008142, 0}, {5, 0x20, 0x00, 0x2000811e, 0},
    {5, 0x25, 0x00, 0x20008157, 0}, {5, 0x26, 0x00, 0x2000811f, 0},
    {5, 0x30, 0x02, 0x20008148, 0}, {5, 0x30, 0x05, 0x20008148, 0},
    {5, 0x53, 0x02, 0x20008175, 0}, {5, ANY, ANY, 0x20008113, 0},
    {6, 0x04, 0x00, 0x20008153, 1}, {6, 0x04, 0x03, 0x20008156, 1},
    {6, 0x28, 0x00, 0x20008153, 1}, {6, 0x28, 0x01, 0, 1}, {6, 0x28, 0x80, 0, 1},
    {6, 0x29, 0x00, 0x20008128, 1}, {6, 0x29, 0x02, 0x20008128, 1},
    {6, 0x29, 0x03, 0x20008128, 1}, {6, 0x29, 0x04, 0x20008128, 1},
    {6, 0x2A, 0x00, 0x20008151, 1}, {6, 0x2A, 0x01, 0x2000814b, 1},
    {6, 0x2A, 0x02, 0x2000814c, 1}, {6, 0x2F, 0x00, 0x2000814d, 1},
    {6, 0x30, 0x00, 0x20008148, 1}, {6, 0x30, 0x03, 0x20008158, 1},
    {6, 0x3A, 0x00, 0x20008139, 1}, {6, 0x3F, 0x01, 0x2000814e, 1},
    {6, 0x3F, 0x03, 0, 1}, {6, 0x44, 0x80, 0x2000815c, 1}, {6, 0x54, 0x00, 0x20008128, 1},
    {6, 0x5A, 0x00, 0, 1}, {6, 0x5A, 0x01, 0x2000814f, 1}, {6, 0x5A, 0x02, 0, 1},
    {6, 0x5A, 0x03, 0, 1}, {6, 0x5B, 0x00, 0, 1}, {6, 0x5B, 0x01, 0, 1},
    {6, 0x5B, 0x02, 0, 1}, {6, 0x5B, 0x03, 0, 1}, {6, 0x80, 0x07, 0x20008152, 1},
    {6, ANY, ANY, 0x20008150, 1},
    {7, 0x26, 0x10, 0x2000818b, 0}, {7, 0x2A, 0x13, 0x2000818c, 0},
    {7, 0x74, 0x01, 0x20008184, 0}, {7, 0x74, 0x02, 0x20008185, 0},
    {7, 0x74, 0x03, 0x20008186, 0}, {7, 0x74, 0x04, 0x20008187, 0},
    {7, 0x74, 0x09, 0x20008188, 0}, {7, 0x74, 0x0A, 0x20008189, 0},
    {7, 0x74, 0x80, 0x2000818a, 0}, {7, 0xEF, 0x10, 0x2000818f, 0},
    {7, ANY, ANY, 0x20008114, 0},
    {8, ANY, ANY, 0, 0x20}, {9, ANY, ANY, 0x20008110, 0}, {11, ANY, ANY, 0x20008119, 0},
    {13, ANY, ANY, 0x20008112, 0}, {ANY, ANY, ANY, 0x2000810d, 0},
};
// Adding or dropping a row means changing this count too, which catches a row lost by accident.
static_assert(sizeof kSenseMap / sizeof kSenseMap[0] == 101);

// Indexed by the low four bits of sense byte 2, so it needs all 16 entries.
const char *const kKeyNames[16] = {"no sense", "recov err", "not ready", "media err",
                                   "hdwr err", "ill req",   "unit attn", "data prot",
                                   "blank chk", "vend uniq", "copy abt", "cmd abort",
                                   "equal",    "vol ovfl",  "miscomp",   "reserved"};

// Indexed by bit number: entry 0 names bit 0x01 and entry 7 names bit 0x80.
const char *const kCheckNames[8] = {"attention",  "incorrect_count", "filemark_detected",
                                    "old beyond_eot(?)", "media_limit", "blank_tape",
                                    "media_changed", "no_data_read"};

// Vendor status bits of sense bytes 19 to 21, highest bit first.
const char *const kVendorBits[3][8] = {
    {"pf", "bpe", "fpe", "me", "eco", "tme", "tnp", "bot"},
    {"xfr", "tmd", "wp", "fmke", "ure", "wei", "sse", "fe"},
    {nullptr, "ucln", "rrr", "clnd", "cln", "peot", "wseb", "wseo"}};

// Where the 16-bit fields of fixed sense data lie.
constexpr int kShortFields[4] = {16, 26, 28, 30};

// Swaps the two bytes of each field that lies wholly within len. Swapping is its own inverse, so
// it has to run exactly once for each fresh fill of the sense buffer; a second run would undo it.
void swap_fields(unsigned char *s, int len, bool to_host)
{
    (void)to_host; // the record keeps them in host order (little-endian here)
    for (int at : kShortFields)
        if (at + 1 < len) std::swap(s[at], s[at + 1]);
}

// Reads the counter that the drive entry describes: offset in field 25, length in field 26,
// multiplier in field 27. INT64_MIN means no counter, which covers an unusable offset or length
// and a counter reaching past the sense data.
int64_t vendor_counter(const Record *r, const unsigned char *s)
{
    int at = field(r, 25), len = field(r, 26);
    if (at >= 100 || len <= 0 || len > 8 || at + len > r->sense_len) return INT64_MIN;
    uint64_t v = 0;
    for (int i = 0; i < len; ++i)
        v = (v << 8) | s[at + i];
    // Sign-extends counters shorter than 8 bytes: FF FE becomes -2. The length test also avoids a
    // shift by 64 bits, which is undefined.
    if (len < 8 && (s[at] & 0x80)) v |= ~uint64_t(0) << (8 * len);
    // The value 233 stands for a multiplier of 1024, and 0 for 1, so a raw -2 with 233 gives
    // -2048.
    int mult = field(r, 27) == 233 ? 1024 : field(r, 27);
    return static_cast<int64_t>(v) * (mult != 0 ? mult : 1);
}

} // namespace

// Takes the first matching row, so specific rows have to stand before the general row of their
// key. Key 2 with 3A/00 gives 0x20008116, while 3A/01 has no row of its own and falls to
// 0x2000810d. The row's check bits are OR-ed into checks, which may be null.
int sense_map(int key, int asc, int ascq, int *checks)
{
    for (const SenseRow &row : kSenseMap) {
        if (row.key != ANY && row.key != key) continue;
        if (row.asc != ANY && (row.asc != asc || row.ascq != ascq)) continue;
        if (checks != nullptr) *checks |= row.checks;
        return row.code;
    }
    return WST_ERR_UNKNOWN_CHECK;
}

// Fills the record's sense, state and vendor counter and the status triple, either from sense data
// handed in or by asking the device. Returns 0 when the sense request fails and 1 otherwise, even
// if the decoded code is an error. Check bits are added to those already in st, so the caller sets
// the starting value.
int wst__get_sense_int(Record *r, wst_status *st, const unsigned char *given, int given_len)
{
    unsigned char *s = r->sense;
    if (given == nullptr) {
        // REQUEST SENSE through the same path, the current command kept.
        int op = r->op, count = r->count, cdb_len = r->cdb_len, dir = r->direction;
        int timeout = r->timeout;
        void *buf = r->buf;
        intptr_t parm = r->parm;
        const OpRow *row = r->row;
        unsigned char cdb[16];
        std::memcpy(cdb, r->cdb, sizeof cdb);
        const unsigned char *last_cdb = r->last_cdb;
        wst_status ss{};
        // The reply lands in a local buffer and is copied to the record on success.
        unsigned char got[SENSE_MAX] = {};
        int rv = wst__exec(r->handle, WST_OP_SENSE, got, r->sense_len, 0, &ss);
        r->op = op;
        r->count = count;
        r->cdb_len = cdb_len;
        r->direction = dir;
        r->timeout = timeout;
        r->buf = buf;
        r->parm = parm;
        r->row = row;
        std::memcpy(r->cdb, cdb, sizeof cdb);
        // Whether there was a last command is what counts here: if so, the pointer goes to r->cdb,
        // whose bytes have just been restored.
        r->last_cdb = last_cdb != nullptr ? r->cdb : nullptr;
        // The caller gets the status of the failed sense request itself, and nothing is decoded.
        if (rv < 0) {
            *st = ss;
            return 0;
        }
        std::memcpy(s, got, SENSE_MAX);
    } else {
        int n = std::min(given_len, SENSE_MAX);
        std::memset(s, 0, SENSE_MAX);
        std::memcpy(s, given, static_cast<size_t>(std::max(n, 0)));
        // Byte 7 counts the bytes after the first 8, so 10 means 18 in all. The length is cut to
        // the record's limit and then to the bytes received, though not below 8: with 18 announced
        // and 14 given, it becomes 14.
        r->sense_len = std::min(s[7] + 8, r->sense_len);
        if (r->sense_len > n) r->sense_len = std::max(n, 8);
    }
    // At least 8, so the fixed header can be decoded, and never past the buffer.
    int len = std::min(std::max(r->sense_len, 8), SENSE_MAX);
    r->last_sense = s;
    swap_fields(s, len, true);
    if (verbose(r)) {
        trace(r, "get_sense(int) cmd = %X, sense data:\n", r->last_opcode);
        // A changer passes no entry, which leaves the tape drive's vendor fields out of the text.
        char text[1024];
        wst__format_sense(-1, (r->a & A_CHANGER) ? nullptr : r->entry, s, text, 16, sizeof text);
        trace(r, "%s", text);
    }
    int key = s[2] & 0x0F;
    // Short sense data reads as code 0/0, which the map resolves by key.
    int asc = len > 12 ? s[12] : 0, ascq = len > 13 ? s[13] : 0;
    // The state is rebuilt from this sense data alone; no bit survives from an earlier command.
    r->state = 0;
    bool ms17 = field(r, 3) != 0;
    if (!(r->a & A_CHANGER)) {
        if (ms17) {
            // Bit 0x02 of byte 19 is tnp in kVendorBits. Sense data too short to hold the byte
            // counts as no tape present.
            bool present = len > 19 && !(s[19] & 0x02);
            if (field(r, 4) && key == 2 && asc == 0x04 && ascq == 0 && !present) {
                asc = 0x3A;
                ascq = 0;
            }
            if (present) {
                r->state |= WST_STATE_ONLINE;
                // Bit 0x01 of byte 19 is bot, but it is believed just when the key is not 2 and
                // either the end-of-medium bit is set, field 6 is set or the drive type is 21.
                if ((s[19] & 0x01) && key != 2 &&
                    ((s[2] & 0x40) || field(r, 6) || r->drive_type == 21))
                    r->state |= WST_STATE_BOT;
            }
        } else {
            if (r->drive_type == 13 && key == 2 && asc == 0x04 && ascq == 0) {
                asc = 0x3A;
                ascq = 0;
            }
            // Without vendor bits the presence of a tape is inferred: key 2 or code 3A/00 means
            // not online, so unit attention 6/3A/00 clears it too. Beginning of tape is then known
            // from code 00/04.
            if (key != 2 && !(asc == 0x3A && ascq == 0)) {
                r->state |= WST_STATE_ONLINE;
                if (asc == 0x00 && ascq == 0x04) r->state |= WST_STATE_BOT;
            }
        }
        r->vendor_counter = vendor_counter(r, s);
        int clean = field(r, 29);
        // Field 29 is the byte that holds the cleaning flag and field 30 its mask. Offsets 0 and
        // 254 are skipped, and the byte must lie within the data received.
        if (clean != 0 && clean != 254 && clean < len && (s[clean] & field(r, 30)))
            r->state |= WST_STATE_CLEANING_REQUIRED;
        // The bits bpe, fpe and fe outrank the sense map: the result is a hardware error, and this
        // exit comes before the residual and check bits are filled in.
        if (ms17 && len > 20 && ((s[19] & 0x40) || (s[19] & 0x20) || (s[20] & 0x01))) {
            st->code = WST_ERR_HARDWARE;
            return 1;
        }
        // The information bytes count when the valid bit is set, and zero means no difference in
        // count. SPACE may give a negative value, whose size is what matters, so -3 becomes 3.
        if ((s[0] & 0x80)) {
            int32_t info = static_cast<int32_t>(be32(s + 3));
            if (info != 0) {
                st->checks |= WST_CHK_INCORRECT_COUNT;
                if (r->last_opcode == 0x11 && info < 0) info = -info;
                int64_t resid = info;
                // With a fixed block size, READ and WRITE report the residual in blocks: 2 blocks
                // of 1024 become 2048 bytes. A block_size of 0 leaves the number as it is.
                if ((r->last_opcode == 0x08 || r->last_opcode == 0x0A) && r->block_size > 0)
                    resid *= r->block_size;
                st->resid = static_cast<int32_t>(resid);
            }
        }
        if (s[2] & 0x80) st->checks |= WST_CHK_FILEMARK;
        if (s[2] & 0x40) st->checks |= WST_CHK_MEDIA_LIMIT;
    } else if (key != 2) {
        r->state = WST_STATE_ONLINE;
    }
    // For drives with field 4 set, a medium error is judged by the vendor bits and the map is
    // skipped. Bits me, fmke or wei make it unrecoverable; peot together with end of medium is a
    // blank tape and no error. If neither holds, st->code is left as it came in.
    if (field(r, 4) && key == 3) {
        if ((s[19] & 0x10) || (s[20] & 0x10) || (s[20] & 0x04))
            st->code = WST_ERR_UNRECOVERABLE;
        else if ((s[21] & 0x04) && (s[2] & 0x40)) {
            st->code = 0;
            st->checks |= WST_CHK_BLANK_TAPE;
        }
        return 1;
    }
    int saved = r->state;
    int code = sense_map(key, asc, ascq, &st->checks);
    // These two codes are reported under more general ones, so callers do not meet the originals
    // in st.
    if (code == WST_ERR_INIT_REQUIRED) code = WST_ERR_OFFLINE;
    if (code == WST_ERR_PANEL_NOT_READY) code = WST_ERR_HARDWARE;
    // The need for cleaning is kept in the state in either case. With key 1 the command has
    // recovered, so the code becomes 0 and the state bit is the remaining trace of it.
    if (code == WST_ERR_NEEDS_CLEANING) {
        r->state |= WST_STATE_CLEANING_REQUIRED;
        if (key == 1) code = 0;
    }
    // May replace the code by a more exact one. It keeps the record's sense and command fields, so
    // it can run in the middle of decoding.
    if (code == WST_ERR_CLEANING_FAILED) diagnose_cleaning_failure(r, &code);
    if (code == WST_ERR_NOT_READY || code == WST_ERR_GOING_OFFLINE)
        r->state = (r->state & ~WST_STATE_ONLINE) | (saved & WST_STATE_ONLINE);
    st->code = code;
    return 1;
}

} // namespace kd::wst

using namespace kd::wst;

// Codes outside the list come back unchanged, so a code that is already converted can go through
// again. Some inputs share a result, such as 0x20000f01 and 0x20000f02, so the mapping cannot be
// reversed.
int wst__cvt_status(int code)
{
    switch (code) {
    case 0x20000f01: case 0x20000f02: return WST_ERR_NOT_PRESENT;
    case 0x20000f03: return WST_ERR_SELECT_TIMEOUT;
    case 0x20000f04: return WST_ERR_PHASE_WRONG;
    case 0x20000f05: return WST_ERR_TIMED_OUT;
    case 0x20000f06: case 0x20000f0d: return WST_ERR_PARITY;
    case 0x20000f07: return WST_ERR_UNKNOWN_SCSI;
    case 0x20000f08: return WST_ERR_CHECK_CONDITION;
    case 0x20000f09: return WST_ERR_BUSY;
    case 0x20000f0a: return WST_ERR_NOT_BLOCK_MULTIPLE;
    case 0x20000f0b: return WST_ERR_INTERRUPTED;
    case 0x20000f0c: return WST_ERR_DMA_OVERRUN;
    case 0x20000f0e: return WST_ERR_DEVICE_RESET;
    default: return code;
    }
}

// Hands out the sense bytes the record holds and sends no command. The 16-bit fields are in the
// record's byte order, as swap_fields left them.
int wst__get_sense(int handle, void *buf, int size, int *length, int *err)
{
    *length = 0;
    Record *r = record(handle, err);
    if (r == nullptr) return 0;
    if (!(r->a & A_SCSI)) {
        *err = WST_ERR_NEEDS_DRIVER;
        return 0;
    }
    if (calls(r))
        trace(r, "get_sense: sense_buf=0x%lx, buflen=0x%x\n", reinterpret_cast<unsigned long>(buf),
              size);
    // No sense data yet is a success with length 0.
    if (r->last_sense == nullptr) return 1;
    // Limited by the caller's buffer, the valid length and the array; a negative size copies
    // nothing.
    int n = std::min(std::min(size, r->sense_len), SENSE_MAX);
    std::memcpy(buf, r->sense, static_cast<size_t>(std::max(n, 0)));
    *length = std::max(n, 0);
    return 1;
}

// Returns the code itself, not a success flag, and stores it in err as well. The held sense goes
// through the map alone, so the drive rules and later changes of wst__get_sense_int are not
// applied.
int wst__get_raw_code(int handle, int *err)
{
    Record *r = record(handle, err);
    if (r == nullptr) return *err;
    *err = sense_map(r->sense[2] & 0x0F, r->sense[12], r->sense[13], nullptr);
    return *err;
}

// Lists the set bits by name: 0x05 gives "[attention, filemark_detected]". The text lives in the
// shared state and is overwritten by the next call.
const char *wst__get_checks(int checks)
{
    std::string t = "[";
    for (int bit = 0; bit < 32; ++bit) {
        // Unsigned, so that testing bit 31 is well defined.
        if (!(static_cast<uint32_t>(checks) & (1u << bit))) continue;
        if (t.size() > 1) t += ", ";
        if (bit < 8) {
            t += kCheckNames[bit];
        } else {
            char b[16];
            std::snprintf(b, sizeof b, "bit%.02d??", bit);
            t += b;
        }
    }
    t += "]";
    if (t.size() > 127) t.resize(127);
    State *s = state();
    if (s == nullptr) return "";
    s->text_checks = t;
    return s->text_checks.c_str();
}

const char *wst__get_status(const wst_status *st, int indent)
{
    State *s = state();
    if (s == nullptr) return "";
    const char *code = er__text_from_code(st->code);
    std::string checks = wst__get_checks(st->checks);
    char text[512];
    // The precision takes indent characters from the string of blanks, so the indent cannot exceed
    // that string's length. Text beyond the buffer is cut off.
    std::snprintf(text, sizeof text, "code=%s,\n%.*sresid=%d (0x%x), checks=0x%x %s",
                  code != nullptr ? code : "", indent, "                                        ",
                  st->resid, st->resid, st->checks, checks.c_str());
    s->text_status = text;
    return s->text_status.c_str();
}

namespace
{

struct CdbName {
    const char *name;
    int opcode;
    int flags; // 1 count, 2 signed, 4 detail, 8 position form
    int at, len;
};

// The first row with the opcode is used, except for 0x2B: it has two rows, told apart by flag 8.
const CdbName kCdbNames[] = {
    {"tur", 0x00, 0, 0, 0},          {"rewind", 0x01, 0, 0, 0},
    {"sense", 0x03, 1, 4, 1},        {"rbl", 0x05, 0, 0, 0},
    {"read_pos(sx)", 0x06, 0, 0, 0}, {"loc/init el stat", 0x07, 0, 0, 0},
    {"read", 0x08, 1, 2, 3},         {"write", 0x0A, 1, 2, 3},
    {"write_fm", 0x10, 5, 2, 3},     {"space", 0x11, 7, 2, 3},
    {"inquiry", 0x12, 1, 4, 1},      {"mode_sel", 0x15, 1, 4, 1},
    {"reserve", 0x16, 0, 0, 0},      {"release", 0x17, 0, 0, 0},
    {"erase", 0x19, 4, 0, 0},        {"mode_sen", 0x1A, 5, 4, 1},
    {"load", 0x1B, 4, 0, 0},         {" media removal", 0x1E, 0, 0, 0},
    {"locate", 0x2B, 4, 0, 0},       {"position to ele", 0x2B, 12, 0, 0},
    {"read_pos", 0x34, 0, 0, 0},     {"log_select", 0x4C, 5, 7, 2},
    {"log_sense", 0x4D, 5, 7, 2},    {"mode_sel(10)", 0x55, 1, 7, 2},
    {"mode_sen(10)", 0x5A, 5, 4, 1}, {"security protocol in", 0xA2, 0, 0, 0},
    {"security protocol out", 0xB5, 0, 0, 0}, {"move medium", 0xA5, 4, 0, 0},
    {"read el stat", 0xB8, 4, 0, 0}, {"rdy import door", 0xDE, 0, 0, 0},
    {"init el st range", 0xE7, 0, 0, 0},
};
static_assert(sizeof kCdbNames / sizeof kCdbNames[0] == 31);

// Declared apart from the definition to carry the format attribute, with which the compiler checks
// arguments against the format.
void appendf(std::string &t, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &t, const char *format, ...)
{
    // One call adds at most 255 characters; longer text is cut.
    char b[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(b, sizeof b, format, ap);
    va_end(ap);
    t += b;
}

} // namespace

// Writes the command block as hex bytes followed by its name and decoded fields. The result is
// kept in the shared state until the next call, so copy it to keep it.
const char *wst__get_cdb(const unsigned char *c)
{
    State *s = state();
    if (s == nullptr || c == nullptr) return "";
    std::string t;
    int len = cdb_length(c[0]);
    // The added zero makes two digits of small values: 10 is written as 0A.
    for (int i = 0; i < len; ++i)
        appendf(t, "%s%X ", c[i] < 16 ? "0" : "", c[i]);
    const CdbName *row = nullptr;
    for (const CdbName &n : kCdbNames) {
        if (n.opcode != c[0]) continue;
        // For 0x2B, a value of 11 in byte 3 selects the changer's row and other values the tape's
        // locate.
        if (c[0] == 0x2B && ((n.flags & 8) != 0) != (c[3] == 11)) continue;
        row = &n;
        break;
    }
    if (row == nullptr) {
        t += " [unknown opcode]";
    } else {
        // These prefixes complete the table name: 0x1B with bit 0 clear reads " unload", and 0x1E
        // gives "prevent media removal" or "allow media removal".
        if (c[0] == 0x1B && !(c[4] & 1)) t += " un";
        if (c[0] == 0x1E) t += (c[4] & 1) ? "prevent" : "allow";
        t += row->name;
        if (row->flags & 1) {
            // The count is stored high byte first. For a signed count with the top bit set, 2 to
            // the power of its width is subtracted: FF FF FE is 16777214 less 16777216, so -2.
            int64_t v = 0;
            for (int i = 0; i < row->len; ++i)
                v = (v << 8) | c[row->at + i];
            if ((row->flags & 2) && (c[row->at] & 0x80)) v -= int64_t(1) << (8 * row->len);
            appendf(t, ", cnt=%d", static_cast<int>(v));
        }
        if (row->flags & 4) {
            switch (c[0]) {
            case 0x10:
                if (c[1] & 1) t += " imm";
                break;
            case 0x11:
                switch (c[1] & 7) {
                case 0: t += " blks"; break;
                case 1: t += " fms"; break;
                case 3: t += " to eod"; break;
                default: t += "???"; break;
                }
                break;
            case 0x15: case 0x55:
                appendf(t, ", pf=%x, sp=%x", (c[1] >> 4) & 1, c[1] & 1);
                break;
            case 0x19:
                if (c[1] & 2) t += " imm";
                if (c[1] & 1) t += " to eot";
                break;
            case 0x1A: case 0x5A:
                // The top two bits are the page control and the low six the page code; 0x6E would
                // print as pc=1, pcode=2e.
                appendf(t, ", pc=%x, pcode=%x", c[2] >> 6, c[2] & 0x3F);
                break;
            case 0x1B:
                if (c[1] & 1) t += " imm";
                if (c[4] & 2) t += " reten";
                break;
            case 0x2B:
                if (row->flags & 8) {
                    appendf(t, " mte=%d, dst=%d", be16(c + 2), be16(c + 4));
                } else {
                    if (c[1] & 2) t += " chgp";
                    if (c[1] & 1) t += " imm";
                    appendf(t, " blk=%x, part=%x", be32(c + 3), c[8]);
                }
                break;
            case 0x4C: case 0x4D:
                appendf(t, ", pc=%x, page_code=0x%x", c[2] >> 6, c[2] & 0x3F);
                break;
            case 0xA5:
                appendf(t, " mte=%d, src=%d, dst=%d", be16(c + 2), be16(c + 4), be16(c + 6));
                break;
            case 0xB8: {
                static const char *const types[] = {"all", "mte", "se", "iee", "dte"};
                int ty = c[1] & 7;
                // Element types above 4 have no name and would run past the table, so they print
                // as a question mark.
                appendf(t, " %s, first=%d, cnt=%d", ty < 5 ? types[ty] : "?", be16(c + 2),
                        be16(c + 4));
                break;
            }
            default:
                break;
            }
        }
    }
    s->text_cdb = t;
    return s->text_cdb.c_str();
}

// Expects sense data in the form the record keeps and a buffer as long as SENSE_MAX, since bytes
// 12 and 13 are read whatever the length byte says. entry may be null, which leaves out the vendor
// fields.
const char *wst__format_sense(int handle, const wst_entry *entry, const unsigned char *sense,
                              char *buf, int indent, int size)
{
    (void)handle;
    if (buf == nullptr || size <= 0) return buf;
    std::string ind(static_cast<size_t>(std::max(0, std::min(indent, 64))), ' ');
    std::string t = ind;
    // The length comes from byte 7 of the sense data, not from the caller, and is capped at
    // SENSE_MAX.
    int len = std::min(sense[7] + 8, SENSE_MAX);
    for (int i = 0; i < len; ++i) {
        appendf(t, "%.02X ", sense[i]);
        // Starts a new indented line after 16 bytes, but not after the last byte, where the line
        // break below does that.
        if ((i + 1) % 16 == 0 && i + 1 < len) t += "\n" + ind;
    }
    t += "\n";
    bool ms17 = entry != nullptr && entry->field[3] != 0;
    appendf(t, "%s   ec=%X, sk=%s, asc=%X, ascq=%X", ind.c_str(), sense[0] & 0x0F,
            kKeyNames[sense[2] & 0x0F], sense[12], sense[13]);
    if (ms17 && len > 28) appendf(t, ", fsc=%X", sense[28]);
    if (sense[0] & 0x80) {
        int32_t info = static_cast<int32_t>(be32(sense + 3));
        appendf(t, ", info=%d (0x%x)", info, static_cast<uint32_t>(info));
    }
    if (ms17)
        appendf(t, ", un/ovruns=0x%x, ectr=0x%x", sense[11],
                (sense[16] << 16) | (sense[17] << 8) | sense[18]);
    t += "\n";
    // Uses the plain map without the drive rules, so the text can differ from the code that
    // wst__get_sense_int stores. Code 0 gets no error line.
    int code = sense_map(sense[2] & 0x0F, sense[12], sense[13], nullptr);
    if (code != 0) {
        const char *text = er__text_from_code(code);
        appendf(t, "%s   error is: %s\n", ind.c_str(), text != nullptr ? text : "");
    }
    std::string flags;
    if (sense[2] & 0x80) flags += " fmk";
    if (sense[2] & 0x40) flags += " eom";
    if (sense[2] & 0x20) flags += " ili";
    // The names run from the highest bit down, hence the index 7 - bit: bit 0x02 of byte 19 gives
    // entry 6, tnp. The unnamed top bit of byte 21 is skipped.
    if (ms17 && len > 19)
        for (int b = 0; b < 3; ++b)
            for (int bit = 7; bit >= 0; --bit)
                if ((sense[19 + b] & (1 << bit)) && kVendorBits[b][7 - bit] != nullptr)
                    flags += std::string(" ") + kVendorBits[b][7 - bit];
    appendf(t, "%s   flags:%s\n", ind.c_str(), flags.empty() ? " (none)" : flags.c_str());
    // Bit 0x80 of byte 15 says that a field pointer follows. Bit 0x40 tells command block from
    // data, and the bit number in the low three bits counts just when 0x08 is set.
    if (len >= 18 && (sense[15] & 0x80)) {
        appendf(t, "%s   error is in %s, byte %d", ind.c_str(), (sense[15] & 0x40) ? "cdb" : "data",
                be16(sense + 16));
        if (sense[15] & 0x08) appendf(t, ", bit %d", sense[15] & 7);
        t += "\n";
    }
    // Text that does not fit is cut to size - 1 characters, and the result is still terminated.
    std::snprintf(buf, static_cast<size_t>(size), "%s", t.c_str());
    return buf;
}
