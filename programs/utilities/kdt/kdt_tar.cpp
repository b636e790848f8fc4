// Archive inspection in kdt: recognising the 512-byte record headers of the
// backup engine's tape format in the current buffer, listing and showing
// them, searching for one across blocks, and showing a volume label.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/catalog/volume_label.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::numeric;
using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

constexpr int kRecord = 512;
// Header fields: offset and width.
struct Field {
    int at, width;
};
// Offsets count from the start of the record. The type flag is the single byte between checksum
// and link name, and the last field ends at byte 500, inside the 512.
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kLinkname{157, 100}, kMagic{257, 6}, kUname{265, 32},
    kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155};
constexpr int kTypeflag = 156;
// What header_test returns for a good header; smaller values name the test that failed.
constexpr int kVerdictHeader = 7;

// Zero and the character '0' are separate entries, so a listing shows which of the two the writer
// used.
const struct {
    unsigned char flag;
    const char *name;
} kFlags[] = {
    {0, "OLDNORMAL"},   {'0', "NORMAL"},    {'1', "LINK"},       {'2', "SYMLINK"},
    {'3', "CHR"},       {'4', "BLK"},       {'5', "DIR"},        {'6', "FIFO"},
    {'7', "CONTIG"},    {'8', "SOCK"},      {'A', "LABEL"},      {'B', "COMPRESSED"},
    {'C', "NAMEREC"},   {'D', "LINKREC"},   {'E', "SYMLINKREC"}, {'F', "ATTRIBUTES"},
    {'G', "SPARSE"},    {'H', "VERSION"},   {'I', "ALEVEL"},     {'J', "CWD"},
    {'K', "PATH"},      {'L', "SPARSENBO"}, {'M', "PREVDATE"},   {'N', "FSID"},
    {'O', "NAMETYPE"},  {'P', "NTSTREAM"},  {'Q', "MULTIPART"},  {'R', "LINKRECNT"},
    {'S', "OOB"},       {'T', "MSEX"},      {'U', "PAD"},        {'V', "SQL"},
    {'W', "NTDB"},      {'X', "EX2K"},      {'Y', "TRVQMT_V1"},  {'Z', "NDIR"},
    {'[', "TRVQMT_V2"}, {']', "EOP"},       {'a', "EOB"},
};

// A flag missing from the table is shown in hex, so 0x7A prints as lf=0x7a(?).
std::string flag_name(unsigned char flag)
{
    for (const auto &f : kFlags)
        if (f.flag == flag) return std::string("LF_") + f.name;
    char text[32];
    std::snprintf(text, sizeof text, "lf=0x%02x(?)", flag);
    return text;
}

// The octal value of a field, digit by digit up to the first other byte.
long long octal(const unsigned char *h, Field f)
{
    // The digits 0000644 give 420. A field with a leading blank gives 0. The widest number field
    // has 12 digits, 36 bits, so the value can't overflow.
    long long v = 0;
    for (int i = 0; i < f.width && h[f.at + i] >= '0' && h[f.at + i] <= '7'; ++i)
        v = v * 8 + (h[f.at + i] - '0');
    return v;
}

std::string text(const unsigned char *h, Field f)
{
    const char *p = reinterpret_cast<const char *>(h + f.at);
    // A name may fill its field with no NUL at the end; the bounded length keeps the copy from
    // running into the next field.
    return std::string(p, strnlen(p, static_cast<size_t>(f.width)));
}

// Any characters, then only NUL bytes to the field's end.
bool text_field(const unsigned char *h, Field f)
{
    int i = 0;
    while (i < f.width && h[f.at + i] != 0)
        ++i;
    for (; i < f.width; ++i)
        if (h[f.at + i] != 0) return false;
    return true;
}

// Empty (first byte NUL or blank), or octal digits followed only by NUL or
// blank bytes (writers end a checksum with a NUL and a blank).
bool octal_field(const unsigned char *h, Field f)
{
    const unsigned char *p = h + f.at;
    // The first byte alone decides here, and the rest of such a field is not looked at.
    if (p[0] == 0 || p[0] == ' ') return true;
    int i = 0;
    while (i < f.width && p[i] >= '0' && p[i] <= '7')
        ++i;
    for (; i < f.width; ++i)
        if (p[i] != 0 && p[i] != ' ') return false;
    return true;
}

// Returns the number of the first test that fails, or kVerdictHeader. The checksum comes first; a
// record of all zeros already fails there, as its stored sum is 0 and the computed one 256.
int header_test(const unsigned char *h)
{
    // The sum is defined with the checksum field itself taken as eight blanks, 8 times 32, so the
    // loop leaves out those bytes and starts from 256.
    long sum = 256;
    for (int i = 0; i < kRecord; ++i)
        if (i < kChksum.at || i >= kChksum.at + kChksum.width) sum += h[i];
    if (octal(h, kChksum) != sum) return 1;
    if (!text_field(h, kName)) return 2;
    if (!text_field(h, kMagic)) return 3;
    if (!text_field(h, kPrefix)) return 4;
    // The checksum is in this list although its value matched: octal() stops at the first other
    // byte, so trailing garbage would go unnoticed without this check.
    for (Field f : {kMode, kUid, kGid, kSize, kMtime, kChksum})
        if (!octal_field(h, f)) return 6;
    return kVerdictHeader;
}

// Reads the record without checking it, so the caller must have made sure that 512 bytes from h
// are valid. Empty text fields and zero device numbers are left out.
void show_header(const unsigned char *h)
{
    out("    name:      %s\n", text(h, kName).c_str());
    out("    mode:      0%llo\n", octal(h, kMode));
    out("    uid:       %lld\n", octal(h, kUid));
    out("    gid:       %lld\n", octal(h, kGid));
    out("    size:      %lld\n", octal(h, kSize));
    const long long mtime = octal(h, kMtime);
    ti_ymdhms t{};
    ti__sec_to_ymdhms(ti__utc_to_local(static_cast<int>(mtime)), &t);
    out("    mtime      %lld (%04d/%02d/%02d.%02d:%02d LT)\n", mtime, t.year, t.month, t.day,
        t.hour, t.minute);
    out("    linkflag:  %s\n", flag_name(h[kTypeflag]).c_str());
    const std::string link = text(h, kLinkname), uname = text(h, kUname), gname = text(h, kGname),
                      prefix = text(h, kPrefix);
    if (!link.empty()) out("    linkname:  %s\n", link.c_str());
    if (!uname.empty()) out("    uname:     %s\n", uname.c_str());
    if (!gname.empty()) out("    gname:     %s\n", gname.c_str());
    if (octal(h, kDevmajor) != 0) out("    devmajor:  %lld\n", octal(h, kDevmajor));
    if (octal(h, kDevminor) != 0) out("    devminor:  %lld\n", octal(h, kDevminor));
    if (!prefix.empty()) out("    prefix:    %s\n", prefix.c_str());
}

// Walks the buffer record by record and ignores a partial one at the end: with 1300 valid bytes,
// offsets 0 and 512 are tested and 1024 is not. File data that happens to pass the header test is
// listed too.
void list_headers(const kdt_buffer &b)
{
    bool any = false;
    for (int at = 0; at + kRecord <= b.valid; at += kRecord) {
        int test = 0;
        if (!kdt__is_tar_hdr(at, &test)) continue;
        // The heading waits for the first hit, so a block without headers prints just the closing
        // message.
        if (!any) {
            out("Offset  blkno  Flag          Name\n");
            out("------  -----  ------------- "
                "-------------------------------------------------------\n");
            any = true;
        }
        const unsigned char *h = b.data + at;
        const std::string prefix = text(h, kPrefix), name = text(h, kName);
        // The offset is decimal but the record number hex: offset 5120 shows as 000A.
        out("%6d   %04X  %-14s%s\n", at, at / kRecord, flag_name(h[kTypeflag]).c_str(),
            (prefix.empty() ? name : prefix + "/" + name).c_str());
    }
    if (!any) out("no valid tar headers found in this block\n");
}

// Command 54 demands an aligned offset and a record that passes the header test; the other form
// accepts any offset whose record fits. On both routes the bounds are proved before show_header
// reads, for 54 inside kdt__is_tar_hdr.
void header_at(const kdt_command &row, const kdt_buffer &b)
{
    if (!present(1)) {
        list_headers(b);
        return;
    }
    const int off = word(1).value;
    if (!numeric(1) || off < 0) {
        out("bad offset\n");
        return;
    }
    int test = 0;
    if (row.number == 54) {
        if (off % kRecord != 0) {
            out("offset is not a multiple of 512; use 'dthf' to force\n");
            return;
        }
        if (!kdt__is_tar_hdr(off, &test)) {
            out("doesn't look like a tar header; use 'dthf' to force\n");
            return;
        }
    } else if (static_cast<long long>(off) + kRecord > b.valid) {
        // Forced or not, the record must lie within what was read.
        out("offset beyond the valid data of the buffer\n");
        return;
    }
    show_header(b.data + off);
}

void volume_label(const kdt_buffer &b)
{
    int test = 0;
    if (!kdt__is_tar_hdr(0, &test)) {
        out("doesn't look like a tar header\n");
        return;
    }
    if (!qvl__label_header(b.data)) {
        out("doesn't look like a volume label\n");
        return;
    }
    // Only valid bytes are copied; if the block ends early, the rest of the label is displayed
    // from zeros instead of leftover buffer contents.
    unsigned char label[QVL_LABEL_SIZE] = {};
    const int have = b.valid - QVL_HEADER_SIZE;
    std::memcpy(label, b.data + QVL_HEADER_SIZE,
                static_cast<size_t>(have < QVL_LABEL_SIZE ? have : QVL_LABEL_SIZE));
    std::fflush(stdout);
    qtl__volume_label_display(label, 0, std::printf, 1, 0, 0);
}

// Looks for the next header, first in the block already in the buffer and then in up to max_read
// further blocks. Reads go into the same buffer, so after a hit it holds the block found. Command
// 57 tests each record, 58 only the first of a block. Running out of reads ends the search
// silently.
void find_header(const kdt_command &row, kdt_buffer &b)
{
    kd::kdt::State &s = state();
    const bool forced = row.number == 58;
    if (!numeric(1) || (present(2) && !numeric(2))) {
        out("numeric max-read required\n");
        return;
    }
    const int max_read = word(1).value;
    // The wide type keeps the rounding below from overflowing; by the time off is cast back to int
    // it is less than b.valid.
    long long off = present(2) ? word(2).value : 0;
    if (off < 0) off = 0;
    // Rounds up to a record boundary: 700 becomes 1024, while 512 stays.
    off = (off + kRecord - 1) / kRecord * kRecord;
    int blocks = 0;
    for (;;) {
        // A forced search with a nonzero start gives up the present block and reads at once.
        if (off >= b.valid || (forced && off > 0)) {
            if (blocks + 1 > max_read) return;
            ++blocks;
            wst_status st{};
            const bool read = kd::kdt::run_op(WST_OP_READ, b.data, b.length, 0, &st);
            // Updated before the result is tested, so a failed read doesn't leave the previous
            // block's count in place.
            b.valid = kd::kdt::valid_count(b, s.actual);
            if (!read) return;
            off = 0;
            // An empty block has nothing to test, but it has been counted, so a run of them still
            // ends at max_read.
            if (b.valid <= 0) continue;
        }
        int test = 0;
        if (kdt__is_tar_hdr(static_cast<int>(off), &test)) {
            out("tar header found at relative block %d, offset %lld:\n", blocks, off);
            show_header(b.data + off);
            return;
        }
        // For a forced search this skips the remaining records, which makes the next pass read a
        // new block.
        off = forced ? b.valid : off + kRecord;
    }
}

} // namespace

// Judges a record of the current buffer by two parsers. The local verdict is what callers get; a
// differing answer from cvu__exttoint_header is reported on stderr and changes nothing. The test
// number is 0 when the record could not be judged, because there is no current buffer or the
// record doesn't fit.
int kdt__is_tar_hdr(int offset, int *test)
{
    *test = 0;
    const kd::kdt::State &s = state();
    if (s.current_buf < 0 || offset < 0) return 0;
    const kdt_buffer &b = s.bufs[s.current_buf];
    // Computed in 64 bits, so a huge offset can't wrap around. With 1024 valid bytes, offset 512
    // just fits and 513 doesn't.
    if (static_cast<long long>(offset) + kRecord > b.valid) return 0;
    const unsigned char *h = b.data + offset;
    cvu_tar_header parsed{};
    int err = 0;
    const int theirs = cvu__exttoint_header(h, &parsed, &err) ? 1 : 0;
    *test = header_test(h);
    const int ours = *test == kVerdictHeader ? 1 : 0;
    if (ours != theirs) {
        // Flushing stdout first keeps the error in its place among the normal output.
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: is_tar_hdr() and cvu__exttoint_header() DISAGREE (test %d)!\n",
                     *test);
        std::fprintf(stderr, "       is_tar_hdr() says %d, cvu__exttoint_header() says %d", ours,
                     theirs);
        std::fprintf(stderr, " at offset %d\n", offset);
    }
    return ours;
}

namespace kd::kdt
{

void cmd_tar(const kdt_command &row)
{
    // The helpers take this buffer as argument, but kdt__is_tar_hdr finds the current one through
    // the state. Both must be the same, or the tests and the display would look at different data.
    kdt_buffer *b = current_buffer();
    if (b == nullptr) return;
    switch (row.number) {
    case 54:
    case 55:
        header_at(row, *b);
        return;
    case 56:
        volume_label(*b);
        return;
    case 57:
    case 58:
        find_header(row, *b);
        return;
    default:
        return;
    }
}

} // namespace kd::kdt
