// The device displays of kdt: driver information, device state, the last
// hardware error logged, the description table entry and error log files.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/messaging/connection_manager.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// show_info compares this with the first word of the record. A mismatch prints a warning and
// nothing more: the fields are still decoded at the same offsets.
constexpr int kInfoVersion = 13;
constexpr int64_t kUnavailable = INT64_MIN; // only the top bit set
// Bits of the information record as kdt names them: the layer sets the
// first with a medium on line, when its write protection is known.
constexpr uint8_t kWpValid = WST_F2_ONLINE, kUncompressing = WST_F2_COMPRESSION_REPORTED,
                  kAsyncIo = WST_F4_SQUASHING;
// Base of the codes that cmd_pi hands to etext for an element status: a byte of 0x05 becomes
// 0x20008205.
constexpr int kElementCodes = 0x20008200;
constexpr int kStateCleaningKnown = WST_STATE_HAS_CLEANING, kStatePartition = 0x04;

// Copies the bytes instead of reading through an int pointer, because p is an offset into a byte
// array and need not be aligned for an int. The bytes are taken in the host's own order.
int32_t le32(const unsigned char *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int64_t le64(const unsigned char *p)
{
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Labels matched by position to field[i] of a drive's table entry, as cmd_pi prints them. A label
// inserted, dropped or moved shifts the meaning of those after it, and a list shorter than
// WST_DRIVE_FIELDS would leave null pointers for a %s.
const char *const kDriveFields[WST_DRIVE_FIELDS] = {
    "devtype",
    "sense_len",
    "log_blksz",
    "isexb",
    "is8200",
    "dont_cross_eod",
    "ncr_8500",
    "hp35450",
    "insist_on_scsi2",
    "query_freq_exp",
    "can_compress",
    "test_compress",
    "can_hwencrypt",
    "test_hwencrypt",
    "rp_for_bot",
    "one_target",
    "no_immed_erase",
    "no_immed_unload",
    "set_bt",
    "unload_may_nop",
    "groups_processed",
    "density_type (unsupt,cmpage,cmpage2,dcpage,blkdes,dcpage+blkdes)",
    "density_subtype (na,8500,8500c,8900,8205,2600,dlt)",
    "ms_path (0-5)",
    "use_pf_bit",
    "remtape_loc",
    "remtape_len",
    "remtape_mult",
    "set_decomp_parm",
    "clean_type (none, byte pos, log_sense)",
    "clean_bit",
    "opt_density_valid",
    "opt_density",
    "use_asyncio"};

// In a changer's entry the 48 element status bytes follow directly after the 28 named fields, so
// they sit at field[28] to field[75].
constexpr int kChangerFields = 28, kElementStatus = 48;
// Matched by position to field[0] to field[27] of a changer's entry, so the order here has to
// follow the entry's layout.
const char *const kChangerNames[kChangerFields] = {"dt",
                                                   "max_row (=> 2d)",
                                                   "max_bin",
                                                   "hld_cnt (slots/mag)",
                                                   "disp_type (none,adic,10e,120,bh)",
                                                   "pdlines",
                                                   "pdchars",
                                                   "ldlines",
                                                   "ldchars",
                                                   "bcr (none, has, test-inq, test-sense",
                                                   "has_nbl_bit",
                                                   "can_blink",
                                                   "can_scroll",
                                                   "fake_mte",
                                                   "fake_iee",
                                                   "one_target",
                                                   "unload_any",
                                                   "can_open_door",
                                                   "can_close_door",
                                                   "sense_range",
                                                   "force_random",
                                                   "can_reserve",
                                                   "one_based_ses",
                                                   "unload_req",
                                                   "door_type (dflt, acl2640, hpc1194, dst810)",
                                                   "map_type (dflt, exb210, exb120, dst810)",
                                                   "brnp07",
                                                   "auto_clean_unload"};

// Shows a pending error record once: the length is cleared after printing, so a second call
// reports that nothing new was logged.
void show_error_log()
{
    kd::kdt::State &s = state();
    if (s.hwlog_len == 0) {
        out("\n(No new error info logged.)\n");
        return;
    }
    out("\nLast error logged:\n");
    // Empties stdio's buffer so that the heading stays ahead of anything wst__format_log writes
    // without going through stdio.
    std::fflush(stdout);
    int done = 0, err = 0;
    // The record comes from memory here, so -1 stands in the place where cmd_dl passes a file
    // descriptor.
    wst__format_log(-1, s.hwlog, s.hwlog_len, 1, &done, 0, s.entry, &err);
    s.hwlog_len = 0;
}

// Relies on state().current, which run_line sets through kdt__select_device before it calls a
// handler. If the state call fails, the function returns early and a pending error record is kept
// for a later display.
void show_state()
{
    int st = 0, err = 0;
    if (!wst__dev_state(state().current, &st, &err)) {
        kdt__report(err, "from wst__dev_state");
        return;
    }
    out("Device state:\n");
    out("   online=%d, bot=%d, partition=%d\n", st & WST_STATE_ONLINE ? 1 : 0,
        st & WST_STATE_BOT ? 1 : 0, st & kStatePartition ? 1 : 0);
    // The cleaning bit is reported only when the drive's state says it has one, so a missing line
    // means unknown and not clean.
    if (st & kStateCleaningKnown)
        out("   drive does %sneed cleaning\n", st & WST_STATE_CLEANING_REQUIRED ? "" : "not ");
    show_error_log();
}

// The value counts units of 1024 bytes, and is printed both raw and scaled. For example 2000000
// gives 2048000000 bytes, shown as "2000000 (2.0GB)".
void show_tape_size(const unsigned char *at, const char *name)
{
    const int64_t v = le64(at);
    char text[32];
    if (v == kUnavailable)
        out("   [%s unavailable]\n", name);
    else
        out("   %s=%lld (%s)\n", name, static_cast<long long>(v),
            kdt__size_text(static_cast<double>(v), 1024, text));
}

// Fetches the information record as raw bytes and picks the fields out by offset. It finishes with
// show_state, which goes on to the error log, so this one command yields all three displays.
void show_info()
{
    kd::kdt::State &s = state();
    unsigned char in[WST_INFO_SIZE] = {};
    int err = 0;
    if (!wst__info(s.current, WST_INFO_SIZE, in, &err)) {
        kdt__report(err, "getting info");
        return;
    }
    const int version = le32(in);
    out("Driver info: driver ver=%d.%d, kd ver=%d.%d, info version=%d\n", le32(in + 12),
        le32(in + 16), le32(in + 4), le32(in + 8), version);
    if (version != kInfoVersion)
        out("WARNING: incorrect info_t version -- expecting %d\n", kInfoVersion);
    const char *devname = wst__get_devname(s.current, &err);
    // Each buffer is one byte longer than the field copied into it and starts zeroed, so the text
    // is terminated even when the record fills the field to its last byte.
    char name[129] = {}, serial[33] = {};
    std::memcpy(name, in + WST_INFO_DEVNAME, 128);
    std::memcpy(serial, in + WST_INFO_SERIAL, 32);
    out("   devtype=%d (%s), devname='%s'", le32(in + WST_INFO_DRIVE_TYPE),
        devname != nullptr ? devname : "", name);
    if (serial[0] != '\0') out(", serial=%s", serial);
    out("\n");
    const uint8_t f1 = in[WST_INFO_FLAGS1], f2 = in[WST_INFO_FLAGS2], f3 = in[WST_INFO_FLAGS3],
                  f4 = in[WST_INFO_FLAGS4];
    const int dma = le32(in + WST_INFO_DMA_MAX);
    out("   max_xfer=%d (0x%X), rewind_on_close=%d\n", dma, dma,
        f1 & WST_F1_REWIND_ON_CLOSE ? 1 : 0);
    out("   media_8200=%d\n", f1 & WST_F1_DENSITY ? 1 : 0);
    out("   can_compress=%d\n", f1 & WST_F1_COMPRESSION_CAPABLE ? 1 : 0);
    out("   compressing=%d\n", f1 & WST_F1_COMPRESSION_ON ? 1 : 0);
    out("   uncompressing=%d\n", f2 & kUncompressing ? 1 : 0);
    out("   can_hwencrypt=%d\n", f3 & WST_F3_HW_ENCRYPT ? 1 : 0);
    out("   hwencrypting=%d\n", f3 & WST_F3_ENCRYPT_ON ? 1 : 0);
    out("   hwdecrypting=%d\n", f3 & WST_F3_DECRYPT_ON ? 1 : 0);
    out("   use_asyncio=%d\n", f4 & kAsyncIo ? 1 : 0);
    out("   wp_valid=%d, wp=%d\n", f2 & kWpValid ? 1 : 0, f2 & WST_F2_WRITE_PROTECTED ? 1 : 0);
    show_tape_size(in + WST_INFO_REMAINING, "remtape");
    show_tape_size(in + WST_INFO_BOT_CAPACITY, "tapecap");
    const int bs = le32(in + WST_INFO_BLOCK_SIZE);
    if (bs != 0)
        out("   blksize: %d (0x%x)\n", bs, bs);
    else
        out("   [blksize variable]\n");
    // Zero and -1 are markers and not sizes. Any other value is shown in units of 1024 and then in
    // bytes: 10485760 prints as "10240 (10485760 bytes)".
    const int qf = le32(in + WST_INFO_BLOCK_HINT);
    out("   query frequency: ");
    if (qf == 0)
        out("[disabled]\n");
    else if (qf == -1)
        out("[unknown]\n");
    else
        out("%d (%d bytes)\n", qf / 1024, qf);
    show_state();
}

} // namespace

// Scales by decimal steps, although callers may pass a unit of 1024: 500 units of 1024 make
// 512000, shown as "512.0KB". The step is chosen before rounding, so 999999 prints as "1000.0KB".
// The caller's buffer must hold 32 bytes; it is returned so that the call can stand inside an
// argument list.
char *kdt__size_text(double value, double unit, char *buf)
{
    const float v = static_cast<float>(value * unit);
    if (v >= 1e12f)
        std::snprintf(buf, 32, "%-3.1f%s", v / 1e12f, "TB");
    else if (v >= 1e9f)
        std::snprintf(buf, 32, "%-3.1f%s", v / 1e9f, "GB");
    else if (v >= 1e6f)
        std::snprintf(buf, 32, "%-3.1f%s", v / 1e6f, "MB");
    else if (v >= 1000.0f)
        std::snprintf(buf, 32, "%-3.1f%s", v / 1000.0f, "KB");
    else
        std::snprintf(buf, 32, "%-3.1f%s", v, "mic");
    return buf;
}

namespace kd::kdt
{

// handler_of sends numbers 18, 19 and 20 here, so the last branch is number 20.
void cmd_info(const kdt_command &row)
{
    if (row.number == 18)
        show_info();
    else if (row.number == 19)
        show_state();
    else
        show_error_log();
}

// Prints the description table entry of the open device. With both a drive and a handler open the
// drive wins, and the handler's entry is not shown.
void cmd_pi(const kdt_command &)
{
    State &s = state();
    const bool drive = s.drive.handle >= 0;
    if (!drive && s.handler.handle < 0) {
        out("nuttin open\n");
        return;
    }
    const wst_entry *e = nullptr;
    int err = 0;
    const int found = drive ? wst__get_entry(s.drive.handle, &e, &err)
                            : th__get_entry(s.handler.handle, &e, &err);
    if (!found || e == nullptr) {
        // A look-up can come back without an entry and without an error code; this gives etext a
        // code that explains it.
        if (err == 0) err = WST_ERR_NOT_IN_TABLE;
        out(drive ? "from getw: %s\n" : "from th_val_handle: %s\n", etext(err));
        return;
    }
    out("devname: %s  vendor: %s  productid: %s\n", e->name != nullptr ? e->name : "",
        e->vendor != nullptr ? e->vendor : "[none]", e->product != nullptr ? e->product : "");
    if (drive) {
        for (int i = 0; i < WST_DRIVE_FIELDS; ++i)
            out("%s: %d\n", kDriveFields[i], e->field[i]);
        return;
    }
    for (int i = 0; i < kChangerFields; ++i)
        out("%s: %d\n", kChangerNames[i], e->field[i]);
    // The index is printed in hexadecimal: i = 16 shows as elstat[10] and reads field[44]. A zero
    // byte has no code to translate and prints as "[n/a]".
    for (int i = 0; i < kElementStatus; ++i) {
        const uint8_t v = e->field[kChangerFields + i];
        out("elstat[%x]: 0x%02x -- %s\n", i, v, v != 0 ? etext(kElementCodes + v) : "[n/a]");
    }
}

// Formats an error log file named by the first argument. It reads from the file's descriptor, so
// the record held in state() is neither used nor cleared.
void cmd_dl(const kdt_command &)
{
    if (!present(1)) {
        out("pathname missing\n");
        return;
    }
    cvcf_open_file of{};
    int err = 0;
    if (!cvcf__open_file(&cvd__local_cdesc, CVCF_NK_PATH, word(1).text, &of, &err)) {
        kdt__report(err, "can't open log file");
        return;
    }
    // Earlier output has to leave stdio's buffer before the formatter starts writing, as in
    // show_error_log.
    std::fflush(stdout);
    int done = 0;
    if (of.stream == nullptr ||
        !wst__format_log(fileno(of.stream), nullptr, 0, 1, &done, 0, state().entry, &err))
        kdt__report(err, "from wst__format_log");
    // Reached whether or not formatting succeeded, so a file that was opened is closed on both
    // paths.
    cvcf__close_file(&of, &err);
}

} // namespace kd::kdt
