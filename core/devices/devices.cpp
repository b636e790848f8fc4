/* The device layer's module: per-thread context, the handle table, open
 * (choosing the command path and probing a SCSI device), close and the
 * small accessors on a handle. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "driver/kd/kd.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"

namespace
{

using kd::wst::Record;
using kd::wst::State;
using WstModule = kd::Module<State, TLS_CONSUMER_WST, WST_VERSION>;

// The error lists are macros expanded into rows of code and text; the zero row ends each table.
// wst__init registers both, which lets er__text_from_code serve the traces below.
const er_table_row kDvErrors[] = {WST_ERRORS(ER_TABLE_ROW){0, nullptr}};
const er_table_row kDvUserErrors[] = {WST_USER_ERRORS(ER_TABLE_ROW){0, nullptr}};

const char kRecordTag[] = "CVwst/open device record";
const char kCloseTag[] = "CVwst/wstclose";

// Shared by the threads, unlike the per-thread State. While it is null, trace prints through
// tio__printf.
wst_output_fn g_output = nullptr;

// The configuration of the device being opened.
struct Config {
    // For port, target and lun, -1 means not given: open_record then leaves the record's own value
    // alone.
    int port = -1;
    char attach[32] = {};
    int target = -1;
    int lun = -1;
    int debug = 0;
    bool option = false;
    char host[128] = {};
    char device[128] = {};
};

// Stores the code and returns 0, the failure value of most functions here. Those that return a
// handle or descriptor write fail(...), -1 to give -1 instead.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// The allocator gives raw memory, so the record is constructed in place; it has members such as
// the devname string that need it. free_record must undo both steps, destructor first. Null means
// no memory.
Record *new_record()
{
    void *p = mm__malloc(kRecordTag, sizeof(Record));
    return p != nullptr ? new (p) Record() : nullptr;
}

void free_record(Record *r)
{
    r->~Record();
    mm__free(kCloseTag, r);
}

// A phantom name has a colon before its first slash, so "host:tape" matches while "/dev/x:1" does
// not. A drive letter followed by a slash, as in "c:/x", is ruled out first. Without a registered
// provider no name matches.
bool phantom_name(const State *s, const char *name)
{
    if (s == nullptr || s->phantom == nullptr) return false;
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
        (name[2] == '/' || name[2] == '\\'))
        return false;
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') return false;
        if (*p == ':') return true;
    }
    return false;
}

// Fills cfg for name: from the phantom provider or from the physical
// configuration of this host; the debug flags of the context and KD_DDB
// then decide the debug byte.
int get_config(State *s, const char *name, bool phantom, Config &cfg, int *err)
{
    *err = 0;
    int ok = 0;
    if (phantom) {
        ok = s->phantom->get_config(name, 0, cfg.host, cfg.attach, cfg.device, &cfg.target,
                                    &cfg.lun, err);
    } else {
        cvcf_phys_config pc{};
        ok = cvcf__local_get_phys_dev_config(name, &pc, err);
        if (ok) {
            cfg.port = pc.port;
            std::snprintf(cfg.attach, sizeof cfg.attach, "%s", pc.bus_name);
            cfg.target = pc.target;
            cfg.lun = pc.lun;
        }
    }
    // The later source replaces the earlier one rather than adding to it: KD_DDB, read as
    // hexadecimal, wins over the context's default. This runs even if the lookup failed, since the
    // caller applies the debug byte in both cases.
    if (s->default_debug != 0) cfg.debug = s->default_debug & 0xFF;
    if (const char *ddb = std::getenv("KD_DDB"))
        cfg.debug = static_cast<int>(std::strtol(ddb, nullptr, 16)) & 0xFF;
    return ok;
}

// Spreads one debug byte over several flag bytes. The B_ bits are taken over as they stand, while
// 0x10, 0x20 and 0x40 are translated. A value of 0x30 sets C_EARLY_WARNING and B_RESTORE and keeps
// 0x10 in restore_modes.
void apply_debug(Record *r, int debug)
{
    using namespace kd::wst;
    r->b |= static_cast<uint8_t>(debug & (B_CALLS | B_ERRORS | B_VERBOSE | B_DATA));
    if (debug & 0x10) r->c |= C_EARLY_WARNING;
    if (debug & 0x40) r->d |= D_NO_TIMEOUTS;
    if (debug & 0x20) {
        r->b |= B_RESTORE;
        r->restore_modes = debug & ~0x20;
    }
}

// Copies an inquiry field without trailing blanks and NULs; a field that
// starts with a blank is empty.
void inquiry_text(char *out, const unsigned char *in, int n)
{
    if (in[0] == ' ') {
        out[0] = '\0';
        return;
    }
    // The output needs n + 1 bytes. Unprintable bytes become '?' below, but a NUL inside the field
    // stays and so ends the text there.
    std::memcpy(out, in, static_cast<size_t>(n));
    out[n] = '\0';
    for (int i = n - 1; i >= 0 && (out[i] == ' ' || out[i] == '\0'); --i)
        out[i] = '\0';
    for (int i = 0; i < n; ++i)
        if (out[i] != '\0' && !std::isprint(static_cast<unsigned char>(out[i]))) out[i] = '?';
}

// True when a refused MODE SELECT of the open may be let go: the drive
// refused a field (24/00 in the command, 26/00 in the data) and its
// current mode (from the MODE SENSE before) already has the buffering and
// block size asked. Otherwise the refused setting is traced.
bool mode_already_set(Record *r, const unsigned char *current, const unsigned char *asked,
                      const wst_status &st)
{
    // Sense key 5 with code 0x24 or 0x26 is required; with no sense, or another error, the refusal
    // stands and the open fails.
    const unsigned char *s = r->last_sense;
    bool invalid_field = s != nullptr && (s[2] & 0x0F) == 5 && (s[12] == 0x24 || s[12] == 0x26);
    if (!invalid_field) return false;
    int buffering = current[2] & 0x70, want_buffering = asked[2] & 0x70;
    // The block length sits in bytes 9 to 11, behind the 4-byte header, and counts only if the
    // drive returned a full 8-byte descriptor. Bytes 0, 2, 0 make 512; zero stands for variable
    // blocks.
    bool have_block = current[3] >= 8;
    uint32_t block = have_block ? uint32_t(current[9]) << 16 | current[10] << 8 | current[11] : 0;
    uint32_t want_block = uint32_t(asked[9]) << 16 | asked[10] << 8 | asked[11];
    if (buffering != want_buffering) {
        trace(r, "open: the drive refused buffered mode %d (code 0x%x); it is in mode %d\n",
              want_buffering >> 4, st.code, buffering >> 4);
        return false;
    }
    if (!have_block || block != want_block) {
        trace(r, "open: the drive refused block size %u (code 0x%x); it has %s %u\n", want_block,
              st.code, have_block ? "block size" : "no block descriptor, size", block);
        return false;
    }
    if (verbose(r)) trace(r, "open: mode select refused, the drive's mode already is what is asked\n");
    return true;
}

// The SCSI probing of open, on a record whose command path is set. A unit
// attention (a drive just switched on or reset) is sent again meanwhile.
int probe_modes(Record *r, int *err);

// Wraps probe_modes so that its many early returns can't leave opening or attention_window set on
// the record.
int probe(Record *r, int *err)
{
    r->opening = true;
    r->attention_window = true;
    r->attention_logged = false;
    int ok = probe_modes(r, err);
    r->opening = false;
    r->attention_window = false;
    return ok;
}

} // namespace

namespace kd::wst
{

int open_limits(Record *r, int *err)
{
    // Block limits: the drive's largest block (bytes 1-3; 0 is no limit,
    // up to what a READ(6) carries). What the kernel cannot carry it
    // refuses command by command.
    wst_status st{};
    // If the drive does not answer, 0x200000 stays as the limit. An answer of zero becomes
    // 0xFFFFFF, the largest count a 3-byte length can hold.
    unsigned char rbl[6] = {};
    int largest = 0x200000;
    if (exec_retry(r, WST_OP_RBL, rbl, 6, 0, &st) >= 0) {
        uint32_t v = be32(rbl) & 0xFFFFFF;
        largest = v == 0 ? 0xFFFFFF : static_cast<int>(v);
    }
    // A dma_max of exactly 128 gives way to the drive's limit even when that is larger; other
    // values can just be lowered.
    if (r->dma_max == 128 || largest < r->dma_max) r->dma_max = largest;
    if (r->conn == WST_CONN_NT && !kd_xfer_caps(r, err)) return 0;
    // Rounds down to whole blocks: 1000000 with 65536-byte blocks becomes 983040. With variable
    // blocks block_size is 0 and the limit stays, which also avoids a division by zero.
    if (r->block_size > 0) r->dma_max -= r->dma_max % r->block_size;
    return 1;
}

} // namespace kd::wst

namespace
{

// The steps depend on one another: the inquiry gives the names that find the drive entry, and the
// entry's fields choose the mode data and optional features. Commands share r->page, so whatever
// must outlast the next command is copied out first.
int probe_modes(Record *r, int *err)
{
    using namespace kd::wst;
    wst_status st{};
    const wst_entry *canned = nullptr;
    if (!wst__find(r->handle, WST_TABLE_DRIVES, nullptr, "canned", &canned, err)) return 0;
    // The "canned" row can fix the sense length. Otherwise it is measured: byte 7 counts what
    // follows the first 8 bytes, so 10 gives 18. A zero there is taken as 24, giving 32, and
    // SENSE_MAX is the ceiling.
    if (canned->field[1] != 0) {
        r->sense_len = canned->field[1];
    } else {
        if (wst__exec(r->handle, WST_OP_SENSE, r->sense, 64, 0, &st) < 0) return fail(err, st.code);
        int add = r->sense[7] != 0 ? r->sense[7] : 24;
        r->sense_len = std::min(add + 8, SENSE_MAX);
    }
    // Unit serial number page. The number is right-aligned in its field:
    // a drive with a field longer than the number pads it with leading
    // blanks, so the whole field is read and the number taken from its
    // first character that is not a blank (its first 31 bytes would be
    // blanks and a character or two, the same for every drive of a kind).
    std::memset(r->page, 0, sizeof r->page);
    // A drive that refuses this page still opens; unlike the standard inquiry below, its failure
    // is not returned.
    if (wst__exec(r->handle, WST_OP_INQUIRY, r->page, PAGE_MAX, 0x180, &st) >= 0) {
        r->serial_page_len = r->page[3];
        // A page length of 20 with 10 leading blanks gives end 24 and from 14, so 10 characters
        // are copied. The number is cut at 31 to leave room for the NUL.
        int end = std::min<int>(4 + r->page[3], PAGE_MAX), from = 4;
        while (from < end && r->page[from] == ' ')
            ++from;
        int n = std::min(end - from, 31);
        std::memcpy(r->serial, r->page + from, static_cast<size_t>(n));
        r->serial[n] = '\0';
        for (int i = n - 1; i >= 0 && (r->serial[i] == ' ' || r->serial[i] == '\0'); --i)
            r->serial[i] = '\0';
    }
    std::memset(r->page, 0, sizeof r->page);
    if (wst__exec(r->handle, WST_OP_INQUIRY, r->page, 56, 0, &st) < 0) return fail(err, st.code);
    const unsigned char *q = r->page;
    inquiry_text(r->vendor, q + 8, 8);
    inquiry_text(r->product, q + 16, 16);
    inquiry_text(r->revision, q + 32, 4);
    std::memcpy(r->vendor_bytes, q + 36, 20);
    r->devname = std::string(r->vendor) + "," + r->product + "," + r->revision;
    if (verbose(r)) trace(r, "open: devname is \"%s\"\n", r->devname.c_str());
    int type = q[0] & 0x1F;
    int ansi = q[2] & 0x07;
    // A changer gets no drive entry lookup and is not rewound at close. Its probing ends right
    // after the version check, before mode commands meant for tapes are sent.
    if (type == 8) {
        r->a |= A_CHANGER;
        r->a &= static_cast<uint8_t>(~A_REWIND_ON_CLOSE);
        r->dma_max = 5010;
    } else if (type != 1) {
        // Device type, version and additional length all zero means the reply carried nothing
        // useful, which is told apart from a real device of a type not handled here.
        if ((q[0] & 0x1F) == 0 && (q[2] & 0x07) == 0 && q[4] == 0)
            return fail(err, WST_ERR_BAD_INQUIRY);
        return fail(err, WST_ERR_UNSUPPORTED_TYPE);
    } else {
        if (!wst__find(r->handle, WST_TABLE_DRIVES, r->vendor, r->product, &r->entry, err))
            return 0;
        r->drive_type = field(r, 0);
        // The length asked of MODE SENSE and sent back with MODE SELECT: 12 is the 4-byte header
        // plus an 8-byte block descriptor, and 17 adds five more bytes.
        if (field(r, 3) != 0) {
            r->a |= A_MS17;
            r->ms_len = 17;
        } else {
            r->ms_len = 12;
        }
        if (std::strcmp(r->vendor, "QUANTUM") == 0 && std::strcmp(r->product, "ULTRIUM 4") == 0)
            r->c |= C_BOP_QUIRK;
        // The field is a power of two in KiB: 6 gives 64 * 1024 = 65536. The bound of 21 keeps the
        // product within an int, as 20 gives 2^30 and 21 would give 2^31.
        if (field(r, 9) != 0 && field(r, 9) < 21) {
            r->block_hint = (1 << field(r, 9)) * 1024;
            r->raw_pos_len = RAW_POS;
        }
        // A type that takes the beginning of tape from READ POSITION reads
        // positions for its state even when it gives no block size hint
        // (a drive that never tells where it stands may not be asked
        // positions during a backup, yet its state must say it is at the
        // beginning after a rewind).
        if (field(r, 14) != 0) r->raw_pos_len = RAW_POS;
    }
    if (ansi < 2) {
        if (field(r, 8) != 0 || r->drive_type == 28) return fail(err, WST_ERR_NOT_SCSI2);
        r->a |= A_SCSI1;
    }
    if (r->a & A_CHANGER) return 1;
    // Mode sense, falling back to the SCSI-2 form on an illegal request.
    for (int attempt = 1;; ++attempt) {
        // At most six attempts. A retryable status repeats the command unchanged; an illegal
        // request switches to drive type 7 once, so a second illegal request fails the open.
        // Clearing the page keeps a short reply from mixing with older data.
        std::memset(r->page, 0, sizeof r->page);
        if (wst__exec(r->handle, WST_OP_MODESEN, r->page, r->ms_len, 0, &st) >= 0) break;
        if (wst__op_retryable(WST_OP_MODESEN, &st, 1) == WST_RETRY_NOW && attempt < 6) continue;
        bool illegal = (r->sense[2] & 0x0F) == 5 && r->last_sense != nullptr;
        if (illegal && r->drive_type != 7 && attempt < 6) {
            r->ms_len = 18;
            r->drive_type = 7;
            // The SCSI-2 form also takes the medium rules and the page
            // format bit: this handle's own copy of the entry says so.
            if (r->entry != nullptr) {
                // The entry found belongs to the drive table, so it is copied before it is
                // changed. From here r->entry points into the record itself and lives no longer
                // than the handle.
                r->own_entry = *r->entry;
                r->own_entry.field[4] = 1;
                r->own_entry.field[24] = 1;
                r->entry = &r->own_entry;
            }
            continue;
        }
        if (attempt >= 6 || r->drive_type == 7 || !illegal) return fail(err, st.code);
    }
    // The drive's current mode, for when it refuses to be set to it.
    unsigned char current[12];
    // Must be copied before the lines below, because m is the same buffer as r->page and is edited
    // in place.
    std::memcpy(current, r->page, sizeof current);
    // Variable blocks through the block descriptor.
    unsigned char *m = r->page;
    m[0] = m[1] = 0;
    m[2] = 0x10;
    m[3] = 8;
    // Clears bytes 5 to 13, which include the block length in 9 to 11: zero there asks for
    // variable blocks. Byte 4, the density, keeps what the drive reported unless a case below sets
    // it.
    std::memset(m + 5, 0, 9);
    int len = r->ms_len;
    // Entry field 23 picks the variation. Density 0x7F asks for no change of density. Case 4
    // differs from the rest: byte 10 set to 2 makes a block length of 512, so that drive is set to
    // fixed blocks.
    switch (field(r, 23)) {
    case 1:
        m[4] = 0x7F;
        m[12] |= 0x0E;
        break;
    case 2:
        m[12] |= 0x0E;
        break;
    case 3:
        len = 12;
        break;
    case 4:
        m[4] = 0;
        m[10] = 2;
        len = 12;
        break;
    default:
        break;
    }
    // Adds a 6-byte page right behind the data, so len must already have its final value from the
    // switch: 12 becomes 18.
    if (r->drive_type == 27) {
        const unsigned char extra[6] = {0x21, 4, 0, 0, 0, 1};
        std::memcpy(m + len, extra, 6);
        len += 6;
    }
    // A refusal is let go if the drive already has the buffering and block size asked; current
    // holds the mode it had before the edits.
    if (len != 0 && wst__exec(r->handle, WST_OP_MODESEL, m, len, 0, &st) < 0 &&
        !mode_already_set(r, current, m, st))
        return fail(err, st.code);
    if (field(r, 5) != 0) {
        std::memset(r->page, 0, sizeof r->page);
        // The reply is sent back as select data: the header and block descriptor are rebuilt in
        // the first 12 bytes, and the page behind them returns as read but for bit 3 of byte 20.
        // Failure of either command does not stop the open.
        if (exec_retry(r, WST_OP_MODESEN, r->page, 44, 0x25, &st) >= 0) {
            std::memset(m, 0, 12);
            m[2] = static_cast<uint8_t>((m[2] & 0x8F) | 0x10);
            m[3] = 8;
            m[4] = 0x7F;
            m[20] |= 0x08;
            exec_retry(r, WST_OP_MODESEL, m, 44, 0x10, &st);
        }
    }
    if (!open_limits(r, err)) return 0;
    // The optional steps from here on report into this local code, so a drive that lacks a feature
    // still opens and *err stays untouched by them.
    int code = 0;
    if (field(r, 13) != 0) {
        if (can_hw_encrypt(r, &code)) r->e |= E_HW_ENCRYPT;
    } else if (field(r, 12) & 1) {
        r->e |= E_HW_ENCRYPT;
    }
    // Entry field 11 decides whether the drive is asked about compression; if not, bit 0 of field
    // 10 answers for it.
    if (field(r, 11) == 0) {
        if (field(r, 10) & 1) r->c |= C_COMPRESSION;
    } else if (wst__get_cmpage(r, &code)) {
        // The page follows the 4-byte header and the block descriptors, whose length is in byte 3:
        // with one 8-byte descriptor it starts at offset 12. If bit 0x80 of its byte 2 is clear,
        // compression is off and the code tries to turn it on.
        const unsigned char *pg = r->page + r->page[3] + 4;
        if (pg[2] & 0x40) r->c |= C_COMPRESSION;
        if (!(pg[2] & 0x80) && !set_mode(r, WST_MODE_COMPRESSION, 1, &code) && errors(r))
            trace(r, "open: trying to turn on compression: %s\n", er__text_from_code(code));
    }
    if (field(r, 28) != 0) {
        // The first 12 bytes are header and block descriptor, then come the page code and its
        // length of 15: 14 characters and the closing NUL. That makes 14 + 15 = 29 bytes, so a
        // change of the text must change both counts.
        unsigned char v[29] = {0, 0, 0x10, 8, 0x7F};
        v[12] = 0x3E;
        v[13] = 15;
        std::memcpy(v + 14, "ENAREPDECOMP 1", 15);
        if (exec_retry(r, WST_OP_MODESEL, v, 29, 0x10, &st) >= 0) r->d |= D_DECOMP_PAGE;
    }
    if (r->drive_type == 21 && !(r->d & D_READ_ONLY)) r->d |= D_SET_WRITE_MODE;
    if (!init_alerts(r, &code) && errors(r))
        trace(r, "open: from init_alerts: %s\n", er__text_from_code(code));
    return 1;
}

// Opens name as a plain file: created 0600, never through a symbolic link.
int open_file(Record *r, const char *name, int flags, int *err)
{
    // The mode 0600 takes effect when flags ask for creation. If the last part of the name is a
    // symbolic link the open fails, and the code returned is then built from errno like other
    // system errors.
    int fd = ::open(name, flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(err, errno == ENOENT ? WST_ERR_FILE_NOT_FOUND : ER_SYSTEM_BASE + errno);
    r->fd = fd;
    r->a |= kd::wst::A_OPEN;
    r->e |= kd::wst::E_FILE64;
    r->path = kd::wst::do_unix_cmd;
    return 1;
}

// Chooses the command path by name: standard stream, null device, phantom, configured device,
// virtual device, then plain file. On failure it may leave the record partly filled; wst__open
// cleans up through wst__close.
int open_record(State *s, Record *r, const char *name, int flags, int *err)
{
    using namespace kd::wst;
    if (std::strcmp(name, "-") == 0) {
        // Read-only opens take standard input, others standard output. std_stream keeps the close
        // from closing a descriptor that belongs to the process.
        r->fd = (flags & 3) == 0 ? 0 : 1;
        r->std_stream = true;
        r->a |= A_OPEN;
        r->path = do_unix_cmd;
        r->conn = WST_CONN_UNIX;
        r->dma_max = 0x200000;
        return 1;
    }
    bool ok = false;
    if (std::strcmp(name, "nul") == 0) {
        ok = open_file(r, "/dev/null", flags, err);
    } else {
        // Phantom is tested first, so a name that matches it is not offered to the virtual
        // provider as well.
        bool phantom = phantom_name(s, name);
        if (phantom)
            r->d |= D_PHANTOM;
        else if (wst__is_virtual_device(name))
            r->e |= E_VIRTUAL;
        Config cfg;
        // The lookup has its own code, since a name missing from the configuration is no failure:
        // it is opened as a virtual device or a plain file. The debug flags are applied before the
        // result is examined, so that this miss can be traced.
        int cerr = 0;
        bool found = get_config(s, name, phantom, cfg, &cerr) != 0;
        apply_debug(r, cfg.debug);
        if (!found && errors(r))
            trace(r, "open: from get_config: %s\n", er__text_from_code(cerr));
        if (found) {
            if (cfg.port != -1) r->port = cfg.port;
            if (cfg.target != -1) r->target = cfg.target;
            if (cfg.lun != -1) r->lun = cfg.lun;
            if (cfg.option) r->c |= C_OPTION;
            std::memcpy(r->attach, cfg.attach, sizeof r->attach);
            std::memcpy(r->device_text, cfg.device, sizeof r->device_text);
            if (phantom) {
                if (!s->phantom->wst_open(name, flags, 0, &r->phantom, err)) return 0;
                r->a |= A_OPEN | A_TAPE;
                r->path = do_phantom_cmd;
                r->dma_max = 0x200000;
                // The 2 MiB set above stays unless the provider reports a positive limit; a failed
                // query is ignored.
                int limit = 0, lerr = 0;
                if (s->phantom->get_xfer_limit(r->phantom, &limit, &lerr) && limit > 0)
                    r->dma_max = limit;
                ok = true;
            } else {
                if (verbose(r)) trace(r, "open: opening %s\n", name);
                ok = open_kd(r, name, flags, err) != 0;
                if (ok) {
                    r->a |= A_OPEN | A_TAPE;
                    r->path = do_nt_cmd;
                }
            }
        } else if (r->e & E_VIRTUAL) {
            // Reached for a name the configuration does not know. s->virt can't be null here,
            // because E_VIRTUAL is set only after wst__is_virtual_device has consulted it.
            if (!s->virt->wst_open(name, flags, &r->fd, err)) return 0;
            r->a |= A_OPEN | A_SCSI | A_TAPE;
            r->dma_max = 0x200000;
            r->path = do_virtual_cmd;
            ok = true;
        } else {
            ok = open_file(r, name, flags, err);
        }
    }
    if (calls(r))
        trace(r, "open for \"%s\", flags 0x%x, fd=%d, ok=%d, code 0x%x\n", name, flags, r->fd,
              ok ? 1 : 0, *err);
    if (!ok) return 0;
    // The connection type follows from the command path chosen above, so a new path function needs
    // its own line here or the open ends in WST_ERR_INTERNAL.
    if (r->path == do_nt_cmd) r->conn = WST_CONN_NT;
    else if (r->path == do_unix_cmd) r->conn = WST_CONN_UNIX;
    else if (r->path == do_phantom_cmd) r->conn = WST_CONN_PHANTOM;
    else if (r->path == do_virtual_cmd) r->conn = WST_CONN_VIRTUAL;
    if (r->conn == 0) return fail(err, WST_ERR_INTERNAL);
    if (r->conn != WST_CONN_UNIX) r->a |= A_SCSI;
    if (verbose(r))
        trace(r, "open: using do_%s_cmd, wst_driver=%d, tape_device=%d\n",
              wst__get_driver_name(r->conn), r->conn, (r->a & A_TAPE) ? 1 : 0);
    // A plain file has nothing to probe: it loses the tape flag and takes a fixed limit of 2 MiB.
    if (!(r->a & A_SCSI)) {
        r->a &= static_cast<uint8_t>(~A_TAPE);
        r->dma_max = 0x200000;
        return 1;
    }
    std::snprintf(r->path_text, sizeof r->path_text, "%s", name);
    return probe(r, err);
}

} // namespace

namespace kd::wst
{

// The calling thread's state. It can be null, so the entry points test it before use.
[[gnu::hot]] State *state()
{
    return WstModule::state();
}

[[gnu::hot]] Record *record(int handle, int *err)
{
    void *p = nullptr;
    if (!wst__getw(handle, &p, err)) return nullptr;
    return static_cast<Record *>(p);
}

// Follows the same order as wst__close. The virtual case has to precede the plain one, because
// there r->fd came from the provider and must not go to ::close. Taking the slots by reference
// lets the loop empty them.
void close_all(State &s)
{
    // The thread's state is going: close what is left without commands.
    for (Record *&r : s.handles) {
        if (r == nullptr) continue;
        int err = 0;
        if (r->phantom != nullptr && s.phantom != nullptr)
            s.phantom->wst_close(r->phantom, &err);
        else if (r->conn == WST_CONN_VIRTUAL && s.virt != nullptr)
            s.virt->wst_close(r->fd, &err);
        else if (r->kd_handle >= 0)
            kd__close(r->kd_handle, &err);
        else if (r->fd >= 0 && !r->std_stream)
            ::close(r->fd);
        free_record(r);
        r = nullptr;
    }
}

void trace(const Record *r, const char *format, ...)
{
    char text[2049];
    // The prefix ends in "wst__" and the formats start with the bare function name, so handle 3
    // prints "***3 wst__open: ...". Text beyond the 2049-byte buffer is cut.
    int n = r != nullptr ? std::snprintf(text, sizeof text, "***%d wst__", r->handle)
                         : std::snprintf(text, sizeof text, "***wst__");
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, ap);
    va_end(ap);
    if (g_output != nullptr)
        g_output(text);
    else
        tio__printf(1, "%s", text);
}

void dump(const Record *r, const char *heading, const void *bytes, int length)
{
    if (heading != nullptr) trace(r, "%s", heading);
    const auto *b = static_cast<const unsigned char *>(bytes);
    for (int i = 0; i < length; i += 16) {
        char line[80];
        int n = 0;
        // Sixteen bytes take three characters each, 48 plus the NUL, which fits the 80-byte line.
        // A longer row would need a larger buffer.
        for (int j = i; j < length && j < i + 16; ++j)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X ", b[j]);
        trace(r, "               %s\n", line);
    }
}

} // namespace kd::wst

int wst__init(void)
{
    // The error and memory modules start first because the steps after them register tables or
    // build on them; wst__term ends them in the reverse order.
    return WstModule::init([](State &) {
        er__init();
        mm__init();
        er__register("dv", "KD device driver", kDvErrors);
        er__register("dv_user", "KD scsi device driver", kDvUserErrors);
        cvcf__init();
        cvd__init();
        cvu__init();
    });
}

void wst__term(void)
{
    WstModule::term([](State &s) {
        // Handles are closed while the tables, providers and allocator are still there: closing a
        // record may call a provider, and freeing it needs the memory module.
        kd::wst::close_all(s);
        kd::wst::free_tables(s);
        cvu__term();
        cvd__term();
        cvcf__term();
        mm__term();
        er__term();
    });
}

// Turns a handle into its record. A number out of range, or a thread without state, is an invalid
// handle; an empty slot is a handle not open. Pass a null record pointer to check the handle
// alone.
[[gnu::hot]] int wst__getw(int handle, void **record, int *err)
{
    *err = 0;
    if (record != nullptr) *record = nullptr;
    State *s = kd::wst::state();
    if (handle < 0 || handle >= WST_MAX_HANDLES || s == nullptr)
        return fail(err, WST_ERR_INVALID_HANDLE);
    Record *r = s->handles[static_cast<size_t>(handle)];
    if (r == nullptr) return fail(err, WST_ERR_NOT_OPEN);
    if (record != nullptr) *record = r;
    return 1;
}

// Returns a handle of 0 or more, or -1 on failure. Test the return value, not *err: drive types 28
// and 3 give a valid handle with WST_ERR_UNKNOWN_DEVICE in *err.
int wst__open(const uu_uuid *uuid, const char *name, int flags, int *err)
{
    *err = 0;
    State *s = kd::wst::state();
    if (s == nullptr) return fail(err, WST_ERR_NO_RESOURCES), -1;
    if (name == nullptr || std::strlen(name) > WST_NAME_MAX) return fail(err, WST_UERR_PATH_TOO_LONG), -1;
    // wst__unmap edits in place, so it works on a copy: "host~tape" is opened as "host:tape" and
    // the caller's string stays as it was.
    std::string copy = name;
    wst__unmap(copy.data());
    int slot = -1;
    for (int h = 0; h < WST_MAX_HANDLES && slot < 0; ++h)
        if (s->handles[static_cast<size_t>(h)] == nullptr) slot = h;
    if (slot < 0) return fail(err, WST_ERR_NO_RESOURCES), -1;
    Record *r = new_record();
    if (r == nullptr) return fail(err, WST_ERR_NO_RESOURCES), -1;
    // The record must be in the table before open_record runs, because probing sends its commands
    // by handle number through wst__exec.
    s->handles[static_cast<size_t>(slot)] = r;
    r->handle = slot;
    r->uuid = uuid != nullptr ? *uuid : uu__nil;
    if ((flags & 3) == 0) r->d |= kd::wst::D_READ_ONLY;
    if (!open_record(s, r, copy.c_str(), flags, err)) {
        // Closing gets its own error variable, so the caller is told why the open failed and not
        // how the cleanup went.
        int code = *err;
        int ignored = 0;
        wst__close(slot, &ignored);
        *err = wst__cvt_status(code);
        return -1;
    }
    if (r->a & kd::wst::A_SCSI) {
        int state = 0, ignored = 0;
        kd::wst::dev_state(r, &state, &ignored);
        if (r->drive_type == 28 || r->drive_type == 3) *err = WST_ERR_UNKNOWN_DEVICE;
    }
    if (kd::wst::verbose(r))
        kd::wst::trace(r, "open: returning 0x%x for device type 0x%x\n", *err, r->drive_type);
    return slot;
}

// Serves normal closes and the cleanup of a failed open, so each step checks what was really set
// up. The first error of the closing calls is returned, or WST_ERR_NOT_OPEN if the open had not
// completed.
int wst__close(int handle, int *err)
{
    using namespace kd::wst;
    *err = 0;
    State *s = state();
    if (s == nullptr || handle < 0 || handle >= WST_MAX_HANDLES)
        return fail(err, WST_ERR_INVALID_HANDLE);
    Record *r = s->handles[static_cast<size_t>(handle)];
    if (r == nullptr) return fail(err, WST_ERR_NOT_OPEN);
    if (calls(r)) trace(r, "close: wh=0x%x\n", handle);
    int code = (r->a & A_OPEN) ? 0 : WST_ERR_NOT_OPEN;
    if ((r->a & A_OPEN) && (r->a & A_SCSI) && (r->a & A_TAPE) && r->path != nullptr &&
        r->entry != nullptr) {
        wst_status st{};
        // A reservation is released before the optional rewind. The rewind goes out only when the
        // drive is online and not yet at the beginning of tape, and then the close waits for it.
        // None of these results changes the code returned.
        if (r->c & C_RESERVED) wst__exec(handle, WST_OP_RELEASE, nullptr, 0, 0, &st);
        int state = 0, ignored = 0;
        if ((r->a & A_REWIND_ON_CLOSE) && dev_state(r, &state, &ignored) &&
            (state & WST_STATE_ONLINE) && !(state & WST_STATE_BOT) &&
            wst__exec(handle, WST_OP_REWIND, nullptr, 0, 0, &st) >= 0)
            wait(r, WST_WAIT_BOT, 300, 3, &st);
    }
    if (r->phantom != nullptr && s->phantom != nullptr) {
        int e = 0;
        if (!s->phantom->wst_close(r->phantom, &e) && code == 0) code = e;
    } else if (r->conn == WST_CONN_VIRTUAL && s->virt != nullptr) {
        int e = 0;
        if (!s->virt->wst_close(r->fd, &e) && code == 0) code = e;
    } else if (r->kd_handle >= 0) {
        int e = 0;
        if (!kd__close(r->kd_handle, &e) && code == 0) code = e;
    } else if (r->fd >= 0 && !r->std_stream && r->conn != WST_CONN_VIRTUAL) {
        if (::close(r->fd) != 0 && code == 0) code = errno;
    }
    // The slot is emptied and the record freed even if closing reported an error, so the handle
    // must not be closed again after a failure.
    s->handles[static_cast<size_t>(handle)] = nullptr;
    free_record(r);
    return code != 0 ? fail(err, code) : 1;
}

const char *wst__get_driver_name(int type)
{
    static const char *const names[] = {"",      "dslib", "ventora_sgen", "ventora_st",
                                        "sctl",  "spt",   "linux",        "aix",
                                        "nt",    "unix",  "phantom",      "virtual"};
    // The index is the connection type number, 9 giving "unix"; a number outside the table gives
    // an empty string, not null.
    return type >= 0 && type < 12 ? names[type] : "";
}

int wst__get_conn_type(int handle, int *type, int *err)
{
    Record *r = kd::wst::record(handle, err);
    *type = r != nullptr ? r->conn : 0;
    return r != nullptr;
}

// Unlike wst__get_conn_type, which reports the record's command path, this asks the phantom
// provider for its own connection type; other devices report 1.
int wst__conn_type(int handle, int *type, int *err)
{
    *type = 0;
    Record *r = kd::wst::record(handle, err);
    if (r == nullptr) return 0;
    int ok = 1;
    if ((r->d & kd::wst::D_PHANTOM) && kd::wst::state()->phantom != nullptr)
        ok = kd::wst::state()->phantom->conn_type(r->phantom, type, err);
    else
        *type = 1;
    if (kd::wst::calls(r)) kd::wst::trace(r, "conn_type returning %d (code 0x%x)\n", *type, *err);
    return ok;
}

int wst__get_fd(int handle, int *err)
{
    Record *r = kd::wst::record(handle, err);
    if (r == nullptr) return -1;
    if (r->d & kd::wst::D_PHANTOM) return fail(err, WST_ERR_NOT_FOR_PHANTOM), -1;
    // The driver handle takes precedence over the file descriptor, so the number returned is not
    // in each case one that ::close accepts.
    return r->kd_handle >= 0 ? r->kd_handle : r->fd;
}

int wst__get_phantom_open_data(int handle, void **data, int *err)
{
    *data = nullptr;
    Record *r = kd::wst::record(handle, err);
    if (r == nullptr) return 0;
    // The pointer handed out stays with the record, which passes it to the provider at close; the
    // caller must not release it.
    if (!(r->d & kd::wst::D_PHANTOM)) return fail(err, WST_ERR_ONLY_PHANTOM);
    *data = r->phantom;
    return 1;
}

int wst__get_devpath(int handle, char *buf, int *err)
{
    Record *r = kd::wst::record(handle, err);
    if (r == nullptr) return 0;
    // Copies the whole array, so buf must be as large as path_text whatever the name's length.
    // open_record fills it just for devices it probes, not for plain files or standard streams.
    std::memcpy(buf, r->path_text, sizeof r->path_text);
    return 1;
}

const char *wst__get_devname(int handle, int *err)
{
    Record *r = kd::wst::record(handle, err);
    // Null has two meanings: a bad handle, with *err set, or an open device that has no drive
    // entry, with *err at 0.
    return r != nullptr && r->entry != nullptr ? r->entry->name : nullptr;
}

// Success with a null entry is possible. The pointer may lead into the record's own copy, so it
// must not be used after the handle is closed.
int wst__get_entry(int handle, const wst_entry **entry, int *err)
{
    *entry = nullptr;
    Record *r = kd::wst::record(handle, err);
    if (r == nullptr) return 0;
    *entry = r->entry;
    return 1;
}

int wst__set_bypass(int handle, int value, int *err)
{
    Record *r = kd::wst::record(handle, err);
    if (r == nullptr) return 0;
    // The switch lies in the thread's state, so setting it through one phantom handle applies to
    // the thread as a whole. For other devices the call succeeds without effect.
    if (r->d & kd::wst::D_PHANTOM) kd::wst::state()->bypass = value != 0;
    return 1;
}

int wst__set_asyncio_policy(int handle, int policy)
{
    int err = 0;
    Record *r = kd::wst::record(handle, &err);
    if (r != nullptr) r->asyncio_policy = policy;
    // The value comes back even for a bad handle, so the result doesn't tell whether it was
    // stored.
    return policy;
}

int wst__set_inserted_write_error(int handle, int on, int count)
{
    int err = 0;
    Record *r = kd::wst::record(handle, &err);
    if (r == nullptr) return 0;
    if (on)
        r->b |= kd::wst::B_INSERTED;
    else
        r->b &= static_cast<uint8_t>(~kd::wst::B_INSERTED);
    r->inserted_countdown = count;
    return 1;
}

int wst__is_phantom_device(const char *name, int *out)
{
    *out = 0;
    // The answer is the return value; *out is set to 0 in both cases.
    return name != nullptr && phantom_name(kd::wst::state(), name) ? 1 : 0;
}

int wst__is_virtual_device(const char *name)
{
    State *s = kd::wst::state();
    if (s == nullptr || s->virt == nullptr || name == nullptr) return 0;
    int err = 0;
    return s->virt->wst_test(name, &err) != 0 ? 1 : 0;
}

// Works in place and returns the same pointer. wst__unmap is an exact inverse only for paths
// without a '~' of their own: "a~b:c" maps to "a~b~c" and comes back as "a:b:c".
char *wst__map(char *path)
{
    if (path != nullptr)
        for (char *p = path; *p != '\0'; ++p)
            if (*p == ':') *p = '~';
    return path;
}

char *wst__unmap(char *path)
{
    if (path != nullptr)
        for (char *p = path; *p != '\0'; ++p)
            if (*p == '~') *p = ':';
    return path;
}

int wst__set_phantom_devices(const wst_phantom_ops *ops, int *err)
{
    *err = 0;
    State *s = kd::wst::state();
    if (s == nullptr) return fail(err, WST_ERR_NO_RESOURCES);
    // Keeps the pointer, not a copy, so the table must outlive its use by this thread. Leave it
    // registered until the phantom handles are closed, as closing goes through it; null removes
    // the provider.
    s->phantom = ops;
    return 1;
}

int wst__set_virtual_devices(const wst_virtual_ops *ops, int *err)
{
    *err = 0;
    State *s = kd::wst::state();
    if (s == nullptr) return fail(err, WST_ERR_NO_RESOURCES);
    s->virt = ops;
    return 1;
}

void wst__wt(int handle, const char *format, ...)
{
    char text[2049];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    int err = 0;
    void *p = nullptr;
    const Record *r = handle >= 0 && wst__getw(handle, &p, &err) ? static_cast<Record *>(p) : nullptr;
    // The text is already formatted, so it goes through "%s"; otherwise a percent sign in it would
    // be read as a new format. A negative or unknown handle is traced without a number.
    kd::wst::trace(r, "%s", text);
}

void wst__dmpbuf(const char *heading, int indent, const void *bytes, int length)
{
    if (heading != nullptr) kd::wst::trace(nullptr, "%s", heading);
    const auto *b = static_cast<const unsigned char *>(bytes);
    // Limits the indent to 0 to 64 columns. Each row then shows its offset in hexadecimal, so the
    // second one starts with 0010; null bytes print the heading alone.
    int pad = std::max(0, std::min(indent, 64));
    for (int i = 0; b != nullptr && i < length; i += 16) {
        char line[80];
        int n = 0;
        for (int j = i; j < length && j < i + 16; ++j)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X ", b[j]);
        kd::wst::trace(nullptr, "%*s%04x: %s\n", pad, "", i, line);
    }
}

// The caller's buffer must hold 256 bytes. Only a bad handle returns 0; a handle that is not an
// open phantom device gets a note in brackets and returns 1.
int wst__display_conn_info(int handle, char *text)
{
    const size_t size = 256;
    int err = 0;
    void *p = nullptr;
    if (!wst__getw(handle, &p, &err)) {
        const char *why = er__text_from_code(err);
        std::snprintf(text, size, "%s", why != nullptr ? why : "");
        return 0;
    }
    auto *r = static_cast<Record *>(p);
    State *s = kd::wst::state();
    if (!(r->a & kd::wst::A_OPEN)) {
        std::snprintf(text, size, "(device not opened)");
    } else if (!(r->d & kd::wst::D_PHANTOM) || s->phantom == nullptr) {
        std::snprintf(text, size, "(not a phantom device!)");
    } else if (r->phantom == nullptr) {
        std::snprintf(text, size, "(no phopendata!)");
    } else {
        int sock = -1;
        s->phantom->get_fd(r->phantom, &sock, &err);
        char local[100], remote[100];
        // First pass local end, second pass remote end. If one can't be found, its error text
        // takes the place of the host name and the other is still shown.
        for (int i = 0; i < 2; ++i) {
            char *out = i == 0 ? local : remote;
            ndaddr a{};
            int e = 0;
            int ok = i == 0 ? ns__get_local_address(sock, &a, &e) : ns__get_peer_address(sock, &a, &e);
            if (!ok || !nd__get_host_from_address(&a, out, 100, &e)) {
                const char *why = er__text_from_code(e);
                std::snprintf(out, 100, "%s", why != nullptr ? why : "");
            }
        }
        std::snprintf(text, size, "sock %d connects (local) %s to (remote) %s", sock, local, remote);
    }
    return 1;
}

void wst__set_db_output(wst_output_fn fn)
{
    // Takes effect for the traces of every thread; passing null brings back the output through
    // tio__printf.
    g_output = fn;
}
