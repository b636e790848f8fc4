// The SCSI page displays: inquiry data and its pages (inq), mode sense
// (ms), log pages with named pages and parameters (ls, pa, der), the
// density support report (rds) and the error counters (gec). Every display
// reads only the bytes the device returned.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::numeric;
using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// kVpd is added to a page number to ask run_op for an inquiry page, while a plain 0 asks for the
// standard data. Page 0x80 is thus passed as 0x180, and page 0 stays distinct from the standard
// inquiry.
constexpr int kInquiryArea = 127, kModeArea = 128, kVpd = 256;

// SCSI fields put the high byte first: 0x01 0x2C reads as 300.
int be16(const unsigned char *p)
{
    return p[0] << 8 | p[1];
}

// The device type number of the current device (0 when not known).
int device_type()
{
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    if (!wst__info(state().current, WST_INFO_SIZE, info, &err)) return 0;
    return kd::kdt::info_le32(info + WST_INFO_DRIVE_TYPE);
}

// Indexed by the two-bit page control, the same value that ls takes as its second word.
const char *const kPageControl[4] = {"curr threshold vals", "curr cumulative vals",
                                     "dflt threshold vals", "dflt cumulative vals"};

// Shared by the four error counter pages, 0x02 to 0x05; the parameter code is the index.
const char *const kCounterParms[7] = {
    "errs w/short delays",   "errs w/substan delays", "tot retries",   "tot errs corrected",
    "tot times ecc applied", "tot bytes processed",   "tot unrec errs"};

// Alert codes start at 1, so code n is entry n - 1: code 20 is "clean me now!". The numbered
// placeholders hold the places of codes without a name here and must stay, or later names would
// shift.
const char *const kAlerts[64] = {"read warning",
                                 "write warning",
                                 "hard error",
                                 "media critical",
                                 "read failed",
                                 "write failed",
                                 "media life warning",
                                 "not data-grade tape",
                                 "write protected",
                                 "no removal",
                                 "cleaning tape loaded",
                                 "unsupported format",
                                 "recov. snapped tape",
                                 "unrec. snapped tape",
                                 "mem. in cart. failed",
                                 "forced eject",
                                 "read-only format",
                                 "tape dir corrupted",
                                 "nearing media life",
                                 "clean me now!",
                                 "clean periodic",
                                 "expired cleaning tape",
                                 "invalid cleaning tape",
                                 "retension requested",
                                 "dual-port i/f error",
                                 "cooling fan failure",
                                 "pwr supply failure",
                                 "pwr consumption warn",
                                 "drive main. warning",
                                 "hdwr A (critical)",
                                 "hdwr B (critical)",
                                 "interface warning",
                                 "eject media (crit)",
                                 "download fault",
                                 "drive humidity warn",
                                 "drive temp warn",
                                 "drive voltage warn",
                                 "predictive failure!",
                                 "diagnostics required",
                                 "loader hdwr A",
                                 "loadeer stray tape",
                                 "loader hdwr B",
                                 "loader door open",
                                 "loader hdwr C",
                                 "loader mag. missing",
                                 "loader pred. failure",
                                 "47 (?)",
                                 "48 (?)",
                                 "49 (?)",
                                 "lost statistics",
                                 "tape dir inv. at unl",
                                 "tape sysarea wrt fail",
                                 "tape sysarea rd fail",
                                 "no start of data",
                                 "loading failure",
                                 "unrec load failure",
                                 "automation i/f fail",
                                 "firmware failure",
                                 "59 (?)",
                                 "60 (?)",
                                 "61 (?)",
                                 "62 (?)",
                                 "63 (?)",
                                 "64 (?)"};

const char *density_name(int code)
{
    static const char *const kNames[] = {"???",
                                         "NRZI reel-to-reel",
                                         "PE reel-to-reel",
                                         "GCR reel-to-reel",
                                         "GCR cartridge - X3.136.1986",
                                         "GCR cartridge - X3.136.1986",
                                         "PE reel-to-reel",
                                         "IMFM cartridge",
                                         "GCR cassette - X3.158.1987",
                                         "GCR cartridge - X305/87-099",
                                         "MFM cartridge",
                                         "PE cartridge",
                                         "GCR cartridge - HI-TC1",
                                         "GCR cartridge - HI-TC2",
                                         "(reserved for ECMA)",
                                         "GCR cartridge - QIC-120",
                                         "GCR cartridge - QIC-150",
                                         "GCR cartridge - QIC-320",
                                         "GCR cartridge - QIC.1350",
                                         "DDS cassette - X385/88-185A",
                                         "DDS cassette - X385/88-036"};
    // The bound is the last index of the table. Code 0 and codes past 20 share the unknown name
    // instead of reading outside it.
    return code >= 1 && code <= 20 ? kNames[code] : "???";
}

// Turns the word into the page convention of kdt__show_inquiry: -1 for the standard data, -2 for
// everything the device lists, or a page from 0 to 255. A word beginning with a selects
// everything.
void cmd_inq()
{
    int page = -1;
    if (present(1)) {
        if (word(1).text[0] == 'a')
            page = -2;
        else if (numeric(1) && word(1).value >= 0 && word(1).value <= 255)
            page = word(1).value;
        else {
            out("unrecognized parm\n");
            return;
        }
    }
    state().error = kdt__show_inquiry(page) ? 0 : KDT_EXIT_DEVICE;
}

// Reads one mode page and dumps the bytes returned. Only page 0 is decoded further, and only as
// far as those bytes reach: the header needs 4 of them and the block descriptor 12.
void cmd_ms()
{
    int page = 0, length = 17;
    if (present(1)) {
        if (!numeric(1) || word(1).value < 0 || word(1).value > 0x3F) {
            out("bad pagecode\n");
            return;
        }
        page = word(1).value;
    }
    if (present(2)) {
        // The area is 128 bytes: a longer length is refused.
        if (!numeric(2) || word(2).value < 0 || word(2).value > kModeArea) {
            out("bad length\n");
            return;
        }
        length = word(2).value;
    }
    unsigned char a[kModeArea] = {};
    if (!kd::kdt::run_op(WST_OP_MODESEN, a, length, page)) return;
    // The count reported for the transfer is held between 0 and the requested length, so the dump
    // cannot run past the area whatever was reported.
    const int got = std::clamp(kdt__actual_count(), 0, length);
    kdt__dump_bytes("mode sense:", 0, a, got);
    if (page != 0 || got < 4) return;
    out("Parameter List Header...\n");
    out("   Data len      = %d (0x%x)\n", a[0], a[0]);
    out("   Medium type   = %d (0x%x)\n", a[1], a[1]);
    // Byte 2 packs three fields: bit 7 is write protection, bits 6 to 4 the buffered mode and the
    // low four bits the speed. A value of 0x90 shows protection 1, mode 1 and speed 0.
    out("   Write-protect = %d\n", a[2] >> 7);
    out("   Buffered mode = %d\n", a[2] >> 4 & 7);
    const int speed = a[2] & 0x0F;
    out("   Speed         = %d (use %s speed)\n", speed,
        speed == 0   ? "default"
        : speed == 1 ? "lowest"
                     : "higher");
    out("   Blk desc len  = %d (0x%x)\n", a[3], a[3]);
    // The descriptor is bytes 4 to 11. With fewer bytes returned, the rest of the area is still
    // zero and would print as if the device had said so.
    if (got < 12) return;
    out("Block Descriptor...\n");
    out("   Density code     = %d (0x%x) -- %s\n", a[4], a[4], density_name(a[4]));
    const int blocks = a[5] << 16 | a[6] << 8 | a[7];
    out("   Number of blocks = %d (0x%x) %s\n", blocks, blocks,
        blocks == 0 ? "(density applies to all blocks)" : "");
    // A three-byte field after the reserved byte 8: 00 80 00 is a block length of 32768, and 0
    // means variable blocks.
    const int blen = a[9] << 16 | a[10] << 8 | a[11];
    out("   Block length     = %d (0x%x) %s\n", blen, blen, blen == 0 ? "(variable)" : "");
}

// Defaults are page control 1, the current cumulative values, and 128 bytes. The shortest length
// allowed is 4, the size of the page header.
void cmd_ls()
{
    if (!present(1)) {
        out("usage: ls <page-number> [<pc>] [<len>]\n");
        return;
    }
    if (!numeric(1) || word(1).value < 0 || word(1).value > 0x3F) {
        out("bad log page number\n");
        return;
    }
    int pc = 1, length = 128;
    if (present(2)) {
        if (!numeric(2) || word(2).value < 0 || word(2).value > 3) {
            out("bad page control\n");
            return;
        }
        pc = word(2).value;
    }
    if (present(3)) {
        if (!numeric(3) || word(3).value < 4 || word(3).value > 0xFFFF) {
            out("bad length\n");
            return;
        }
        length = word(3).value;
    }
    kdt_buffer b{};
    int err = 0;
    if (!wstt_getbuf(length, &b, &err)) {
        out("can't allocate buffer\n");
        return;
    }
    // Page control and page number share one byte, the control in the top two bits: control 1 and
    // page 0x2E give 0x6E, the value kdt__show_tape_alerts passes directly.
    if (kd::kdt::run_op(WST_OP_LOG_SENSE, b.data, length, pc * 64 + word(1).value))
        kdt__show_log_page(b.data, pc, std::clamp(kdt__actual_count(), 0, length), 0);
    wstt_freebuf(&b);
}

// Shows the read or write counters of the current device. Whatever the second word is, its
// presence alone asks for the reset, which goes into the same call that fetches the counters.
void cmd_gec()
{
    const char c = word(1).text[0];
    if (!present(1) || (c != 'r' && c != 'w')) {
        out("usage: gec <r|w> [reset]\n");
        return;
    }
    wst_counters k{};
    int err = 0;
    if (!wst__get_ctrs(state().current, c == 'r' ? 0 : 1, &k, present(2) ? 1 : 0, &err)) {
        kdt__report(err, "getting counters");
        state().error = KDT_EXIT_DEVICE;
        return;
    }
    state().error = 0;
    // The byte count comes in two 32-bit halves and is joined as a double. High 1, low 0 and a
    // unit of 32768 give 131072 blocks; a unit of 0 gives 0 instead of a division by zero.
    const double blocks =
        k.unit != 0 ? (double(k.bytes_high) * 4294967296.0 + k.bytes_low) / k.unit : 0;
    // The same counter field is labelled rereads for reading and rewrites for writing. The ecc and
    // corrected counts are printed for reading only.
    if (c == 'r')
        out("rereads:    %d\neccs:       %d\ncorrects:   %d\nunrec errs: %d\nbytes high: %d\n"
            "bytes low:  %d\nblksize:    %d\nblks:       %.0f\n\n",
            int(k.rewrites), int(k.algorithm_ran), int(k.corrected), int(k.uncorrected),
            int(k.bytes_high), int(k.bytes_low), int(k.unit), blocks);
    else
        out("rewrites:   %d\nunrec errs: %d\nbytes high: %d\nbytes low:  %d\nblksize:    %d\n"
            "blks:       %.0f\n\n",
            int(k.rewrites), int(k.uncorrected), int(k.bytes_high), int(k.bytes_low), int(k.unit),
            blocks);
}

// Without a word the report covers the densities the drive supports; with m or M it covers the
// loaded medium.
void cmd_rds()
{
    bool media = false;
    if (present(1)) {
        if (std::strcmp(word(1).text, "m") != 0 && std::strcmp(word(1).text, "M") != 0) {
            out("usage: rds [m]    (m => just loaded media)\n");
            return;
        }
        media = true;
    }
    state().error = kdt__report_density(media) ? 0 : KDT_EXIT_DEVICE;
}

// A fixed-width text field of a page.
void field_text(const unsigned char *p, int n, char *text)
{
    // text must have room for n + 1 bytes, as the page's fields carry no terminator. Padding
    // blanks are kept and show up inside the quotes when printed.
    std::memcpy(text, p, static_cast<size_t>(n));
    text[n] = '\0';
}

} // namespace

// Page numbers below 0x30 mean the same for every device; from 0x30 on the name depends on the
// device type. The result is a constant string and never null.
const char *kdt__log_page_name(int page, int type)
{
    static const char *const kLow[] = {"supported log pgs", "bfr over/under-runs", "wrt error ctrs",
                                       "rd error ctrs",     "rd rvrs error ctrs",  "vfy error ctrs",
                                       "non-medium err pg", "last n err evnts pg"};
    if (page >= 0 && page <= 7) return kLow[page];
    if (page == 0x0C) return "seq access pg";
    if (page == 0x2E) return "tape alerts";
    if (page < 0x30) return "[unk]";
    // The tables for these pages start at 0x30: for type 6, page 0x3E gives index 14, "device
    // status". An index past its type's table drops through to the unknown name at the end.
    const int i = page - 0x30;
    if (type == 6 || type == 17) {
        static const char *const k6[] = {"tape usage",
                                         "tape capacity",
                                         "data compression",
                                         "dev trace",
                                         "performance data",
                                         "read frame errors",
                                         "bad groups",
                                         "drive ctrs",
                                         "mech. ctrs",
                                         "compress log",
                                         "compress trace",
                                         "channel trace",
                                         "[unk]",
                                         "[unk]",
                                         "device status"};
        if (i <= 14) return k6[i];
    } else if (type == 5 || type == 9 || type == 10 || type == 20) {
        static const char *const k5[] = {"groups written", "groups read", "medium mounts",
                                         "drive use"};
        if (i <= 3) return k5[i];
    } else if (type == 12 || type == 15) {
        if (page == 0x32) return "compression ratio";
    } else if (type == 26) {
        static const char *const k26[] = {"tape usage", "tape capacity", "data compression"};
        if (i <= 2) return k26[i];
    } else if (type == 16 || type == 18) {
        if (page == 0x30) return "tape log";
        if (page == 0x31) return "tape capacity";
        if (type == 18 && page == 0x33) return "drive usage";
        if (type == 18 && page == 0x39) return "compression log";
    }
    return "[unk]";
}

// Names a parameter by its page and code. Pages 0x01 and 0x07 compose the name in one static
// buffer, so that result lasts only until the next such call and must be printed or copied first.
const char *kdt__log_parm_name(int page, int code)
{
    static char text[64];
    switch (page) {
    case 0x01: {
        static const char *const kBasis[] = {"undef basis", "per cmd", "per failed reconnect",
                                             "per unit time"};
        static const char *const kCause[] = {"undef cause", "SCSI bus busy", "xfer rate too slow"};
        // The code is itself a bit field: bit 0 tells overrun from underrun, bits 4 to 1 the cause
        // and bits 7 to 5 the basis. Code 0x25 splits into 1, 2 and 1: "per cmd, xfer rate too
        // slow, (overrun)".
        const int basis = code >> 5 & 7, cause = code >> 1 & 0x0F;
        std::snprintf(text, sizeof text, "%s, %s, (%srun)",
                      code > 127 || basis > 3 ? "?" : kBasis[basis],
                      cause > 2 ? "?" : kCause[cause], code & 1 ? "over" : "under");
        return text;
    }
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
        return code >= 0 && code <= 6 ? kCounterParms[code] : "?";
    case 0x06:
        return code == 0 ? "non-medium error count" : "?";
    case 0x07:
        std::snprintf(text, sizeof text, "event %d", code);
        return text;
    case 0x0C: {
        static const char *const k[] = {"bytes rcvd from init", "bytes written on tape",
                                        "bytes read from tape", "bytes read by init"};
        // The first four codes index the table, while 0x100 and 0x8000 lie far outside it and are
        // tested one by one.
        if (code >= 0 && code <= 3) return k[code];
        if (code == 0x100) return "cleaning req";
        if (code == 0x8000) return "4k blks left on tape";
        return "?";
    }
    case 0x2E:
        if (code == 0) return "0 (?)";
        return code >= 1 && code <= 64 ? kAlerts[code - 1] : "?";
    case 0x31: {
        static const char *const k[] = {"undef parm", "main part rem cap", "alt part rem cap",
                                        "main part max cap", "alt part max cap"};
        return code >= 0 && code <= 4 ? k[code] : "?";
    }
    case 0x32: {
        static const char *const k[] = {"read comp ratio x 100", "wrt comp ratio x 100",
                                        "MB xferred to host",    "bytes xferred to host",
                                        "MB read from tape",     "bytes read from tape",
                                        "MB xferred from host",  "bytes xferred from host",
                                        "MB written to tape",    "bytes written to tape"};
        return code >= 0 && code <= 9 ? k[code] : "?";
    }
    case 0x34: {
        static const char *const k[] = {"repos per 100MB", "data rate into bfr (100KB/s)",
                                        "max data rate (100KB/s)", "curr data rate (100KB/s)",
                                        "native data rate (100KB/s)"};
        return code >= 0 && code <= 4 ? k[code] : "?";
    }
    case 0x3E: {
        static const char *const k[] = {"dev type (obs)", "dev status bits", "total # loads",
                                        "cleaning uses", "product number"};
        return code >= 0 && code <= 4 ? k[code] : "?";
    }
    default:
        return "?";
    }
}

// Decodes a log page already in memory; length is the number of bytes the device returned, not the
// size of the buffer. With nonzero_only set, parameters whose value bytes are all zero are left
// out. It runs no log command itself, but asks for the device type to choose page names.
void kdt__show_log_page(const unsigned char *data, int pc, int length, int nonzero_only)
{
    if (length < 4) return;
    // The top two bits of byte 0 are not part of the page number and are masked off.
    const int page = data[0] & 0x3F, type = device_type();
    out("log page %02d -- %s (%s) ", page, kdt__log_page_name(page, type), kPageControl[pc & 3]);
    const int plen = be16(data + 2);
    if (plen == 0) {
        out(" (page len = 0)\n");
        return;
    }
    out(" (page len = %d)...\n\n", plen);
    // What the device returned bounds what is shown, whatever the page
    // claims.
    const int shown = std::min(plen, length - 4);
    const unsigned char *p = data + 4, *end = p + shown;
    // Page 0 is a plain list of page numbers, one byte each, with no parameter headers, so it
    // cannot go through the loop below.
    if (page == 0) {
        for (; p < end; ++p)
            out("   %02d -- %s\n", *p, kdt__log_page_name(*p, type));
        return;
    }
    bool any = false;
    // Each parameter has a 4-byte header: two bytes of code, a control byte and the value's
    // length. At least a whole header must remain before it is read.
    while (end - p >= 4) {
        const int code = be16(p), control = p[2], len = p[3];
        // A parameter whose length runs past the bytes shown ends the
        // display.
        if (len > end - p - 4) break;
        const unsigned char *v = p + 4;
        // p moves on before the zero test, because the continue there would otherwise examine the
        // same parameter for ever.
        p += 4 + len;
        // A parameter with length 0 counts as zero too, since all_of is true for an empty range.
        if (nonzero_only && std::all_of(v, v + len, [](unsigned char c) { return c == 0; }))
            continue;
        any = true;
        out("parm %02d (%s): flags: 0x%02X (", code, kdt__log_parm_name(page, code), control);
        // Empty before the first flag and a blank afterwards, so the list inside the parentheses
        // has no leading or trailing blank.
        const char *sep = "";
        static const struct {
            int bit;
            const char *name;
        } kFlags[] = {{0x80, "du"}, {0x40, "ds"}, {0x20, "tsd"}, {0x10, "etc"}};
        for (const auto &f : kFlags)
            if (control & f.bit) {
                out("%s%s", sep, f.name);
                sep = " ";
            }
        // Bits 3 and 2 form a number instead of two flags; it is printed only when one of them is
        // set, so 0x08 shows tmc=2.
        if (control & 0x0C) {
            out("%stmc=%d", sep, control >> 2 & 3);
            sep = " ";
        }
        if (control & 0x01) out("%slp", sep);
        out(") len = %d", len);
        if (len > 16) out(" (0x%x)", len);
        // Values above 4 bytes would not fit the 32-bit number below, and a set lp bit asks for a
        // dump at any length.
        if (len > 4 || (control & 0x01)) {
            out(" value:\n");
            kdt__dump_bytes("", 0, v, len);
        } else {
            uint32_t value = 0;
            // High byte first: 00 01 00 becomes 256 and prints as 256 (0x100). Values up to 9 get
            // no hexadecimal form, as it would look the same.
            for (int i = 0; i < len; ++i)
                value = value << 8 | v[i];
            if (value <= 9)
                out("  value: %d\n", int(value));
            else
                out("  value: %d (0x%x)\n", int(value), value);
        }
    }
    if (!any) out("all parms are 0\n");
}

// Shows the standard data, one page, or with -2 the standard data followed by each page the device
// lists. Returns 0 at the first request that fails, even if earlier pages were already shown, and
// 1 otherwise.
int kdt__show_inquiry(int page)
{
    unsigned char area[kInquiryArea + 1] = {};
    // Room for the standard data and all 256 possible page numbers.
    int pages[257];
    int n = 0;
    if (page == -2) {
        if (!kd::kdt::run_op(WST_OP_INQUIRY, area, kInquiryArea, kVpd)) return 0;
        const int got = std::clamp(kdt__actual_count(), 0, kInquiryArea);
        // Byte 3 of the list page counts its entries, which start at byte 4. The count is limited
        // by the bytes that arrived; a reply under 4 bytes makes got - 4 negative, and the clamp
        // turns that into an empty list.
        const int listed = std::clamp(std::min<int>(area[3], got - 4), 0, kInquiryArea - 4);
        pages[n++] = -1;
        for (int i = 0; i < listed && n < 257; ++i)
            pages[n++] = area[4 + i];
    } else {
        pages[n++] = page;
    }
    for (int i = 0; i < n; ++i) {
        const int p = pages[i];
        // Clearing between pages keeps a short reply from being read together with bytes left from
        // the previous page.
        std::memset(area, 0, sizeof area);
        if (!kd::kdt::run_op(WST_OP_INQUIRY, area, kInquiryArea, p < 0 ? 0 : kVpd + p)) return 0;
        const int got = std::clamp(kdt__actual_count(), 0, kInquiryArea);
        char title[64];
        if (p < 0)
            std::snprintf(title, sizeof title, "\nStd Inquiry Data...");
        else if (p == 0)
            std::snprintf(title, sizeof title, "\nVPD Pages Page (0x00)...");
        else if (p == 0x80)
            std::snprintf(title, sizeof title, "\nUnit Serial Number Page (0x80)...");
        else if (p == 0x81)
            std::snprintf(title, sizeof title, "\nImplemented Ops Defs Page (0x81)...");
        else if (p == 0x82)
            std::snprintf(title, sizeof title, "\nASCII Implemented Ops Defs Page (0x82)...");
        else if (p < 0x80)
            std::snprintf(title, sizeof title, "\nASCII Info Page 0x%X...", p);
        else if (p < 0xC0)
            std::snprintf(title, sizeof title, "\nReserved Page 0x%X...", p);
        else
            std::snprintf(title, sizeof title, "\nVendor-Specific Page 0x%X...", p);
        if (got <= 0) {
            out("%s[no data returned]\n", title);
            continue;
        }
        // The two formats keep their length in different places: standard data counts what follows
        // byte 4, a page what follows byte 3. A standard byte 4 of 31 therefore means 36 bytes in
        // all.
        const int claimed = p < 0 ? area[4] + 5 : area[3] + 4;
        // A page length of 123 makes 127 bytes and just fits the area; from 124 on the page is
        // longer than one transfer, so the area's size is used and the full length is printed
        // after the dump.
        const bool cut = p >= 0 && area[3] >= 124;
        const int shown = std::min({cut ? kInquiryArea : claimed, got, kInquiryArea});
        out("%s\n", title);
        kdt__dump_bytes("", 0, area, shown);
        if (cut) out("[max ctl xfer len exceeded, full len is %d]\n", area[3] + 4);
    }
    return 1;
}

// Reads the page twice: first the 4-byte header to learn its length, then the whole page into a
// buffer of that size. Returns 0 if either read or the allocation fails.
int kdt__show_error_events(void)
{
    unsigned char head[4] = {};
    // 0x47 is page control 1 in the top two bits with page 7, the last error events.
    if (!kd::kdt::run_op(WST_OP_LOG_SENSE, head, 4, 0x47)) return 0;
    // The page's own length leaves out its 4-byte header, so that is added back.
    const int length = be16(head + 2) + 4;
    kdt_buffer b{};
    int err = 0;
    if (!wstt_getbuf(length, &b, &err)) {
        out("can't allocate full buffer\n");
        return 0;
    }
    const bool ok = kd::kdt::run_op(WST_OP_LOG_SENSE, b.data, length, 0x47);
    if (ok) kdt__show_log_page(b.data, 1, std::clamp(kdt__actual_count(), 0, length), 0);
    wstt_freebuf(&b);
    return ok;
}

int kdt__show_tape_alerts(void)
{
    kdt_buffer b{};
    int err = 0;
    // Enough for the 4-byte page header and 64 alerts of 5 bytes each, a 4-byte parameter header
    // and one value byte: 4 + 64 * 5 = 324.
    if (!wstt_getbuf(324, &b, &err)) {
        out("can't allocate full buffer\n");
        return 0;
    }
    const bool ok = kd::kdt::run_op(WST_OP_LOG_SENSE, b.data, 324, 0x6E);
    // The final 1 hides alerts whose value is zero, so only raised ones are listed.
    if (ok) kdt__show_log_page(b.data, 1, std::clamp(kdt__actual_count(), 0, 324), 1);
    wstt_freebuf(&b);
    return ok;
}

// Sends the density report command directly and prints each 52-byte descriptor. For the drive's
// own densities a first short read finds the length; for the loaded medium the length is fixed.
// Returns 0 when a command or the allocation fails.
int kdt__report_density(int media)
{
    const int h = state().current;
    wst_status st{};
    // The command bytes are packed high byte first into 32-bit words: 0x44 is byte 0, the
    // operation, and the media bit lands in byte 1.
    const uint32_t b0 = 0x44000000u | (media ? 0x010000u : 0);
    // A 4-byte header and one descriptor of 52 bytes, so the medium's report shows one density at
    // most.
    int length = 56;
    if (!media) {
        unsigned char head[4] = {};
        // The constant 0x04000000 puts 4 in byte 8, the low byte of the allocation length,
        // matching the size of head.
        if (wst_raw_cmd(h, WST_RAW_IN, b0, 0, 0x04000000u, head, 4, &st) < 0 || st.code != 0) {
            kdt__report(st.code, "reading page");
            return 0;
        }
        length = be16(head) + 4;
    }
    kdt_buffer b{};
    int err = 0;
    if (!wstt_getbuf(length, &b, &err)) {
        out("can't allocate buffer\n");
        return 0;
    }
    // The allocation length sits in bytes 7 and 8.
    const uint32_t b4 = static_cast<uint32_t>(length >> 8 & 0xFF);
    // Byte 8 is the top byte of the third word and byte 7 the lowest of the second: a length of
    // 300, 0x012C, gives b4 = 0x01 and b8 = 0x2C000000.
    const uint32_t b8 = static_cast<uint32_t>(length & 0xFF) << 24;
    bool ok = wst_raw_cmd(h, WST_RAW_IN, b0, b4, b8, b.data, length, &st) >= 0 && st.code == 0;
    if (!ok) kdt__report(st.code, "reading page");
    // The residue is what the device did not send, so subtracting it leaves the bytes that can be
    // decoded; a failed command leaves none.
    const int got = ok ? std::clamp(length - st.resid, 0, length) : 0;
    // Only whole descriptors are decoded. With 56 bytes the one at 4 ends exactly at 56 and is
    // shown; with 100 bytes the second would end at 108 and is left out.
    for (int at = 4; ok && at + 52 <= got; at += 52) {
        const unsigned char *d = b.data + at;
        out("\nPrimary Density Code = 0x%x  ", d[0]);
        // The top three bits of byte 2 are separate flags: 0xA0 prints wrtok=1, dup=0, deflt=1.
        out("   Flags: wrtok=%d, dup=%d, deflt=%d\n", d[2] >> 7 & 1, d[2] >> 6 & 1, d[2] >> 5 & 1);
        // The top byte is widened to unsigned before the shift, because shifting a value of 128 or
        // more by 24 would overflow an int.
        const int bits = int(uint32_t(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7]);
        const uint32_t capacity = uint32_t(d[12]) << 24 | d[13] << 16 | d[14] << 8 | d[15];
        char size[32];
        out("   bits/mm = %d, media width = %dmm/10, tracks = %d, capacity = %s\n", bits,
            be16(d + 8), be16(d + 10), kdt__size_text(capacity, 1048576, size));
        // Each array is one byte larger than its field, for the terminator field_text adds.
        char org[9], name[9], desc[21];
        field_text(d + 16, 8, org);
        field_text(d + 24, 8, name);
        field_text(d + 32, 20, desc);
        out("   Assigning org = \"%s\", Density name = \"%s\"\n", org, name);
        out("   Description = \"%s\"\n", desc);
    }
    wstt_freebuf(&b);
    return ok;
}

namespace kd::kdt
{

// Routes a command row to its display by number. The alert and event displays return success
// directly, so their error state is set here; other numbers do nothing.
void cmd_pages(const kdt_command &row)
{
    switch (row.number) {
    case 53:
        cmd_inq();
        break;
    case 16:
        cmd_ms();
        break;
    case 39:
        cmd_ls();
        break;
    case 73:
        state().error = kdt__show_tape_alerts() ? 0 : KDT_EXIT_DEVICE;
        break;
    case 70:
        state().error = kdt__show_error_events() ? 0 : KDT_EXIT_DEVICE;
        break;
    case 61:
        cmd_gec();
        break;
    case 76:
        cmd_rds();
        break;
    default:
        break;
    }
}

} // namespace kd::kdt
