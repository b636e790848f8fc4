// The text block of one record: a line per shown field, in the order and
// with the columns of the text format (README.md).
#include "programs/utilities/dbdump/internal/dbdump_internal.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "core/util/utilities.h"
#include "platform/text/hex.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd::dbdump
{
namespace
{

// Turns one host-order database record into labelled text lines. write_block prints the separator
// and OID, then picks a block function by the run's table type. That function wraps the record in
// Rec, which reads fields at fixed byte offsets, and mostly prints through Out, which drops a line
// when its field lies past the record's end or, by default, is zero or empty. Older, shorter
// records therefore print fewer lines instead of failing. The offsets and the order of the calls
// together define the output, so moving a call moves a line.
constexpr uint64_t kKb64Unknown = 0x8000000000000000ull;
// As Rec::u64 builds it, this value is a low word of 1 and a high word of 0x80000000; the unknown
// marker has a low word of 0.
constexpr uint64_t kKb64Full = 0x8000000000000001ull;

// Field reads of a host-order record that never pass its length.
struct Rec {
    const unsigned char *p;
    int len;
    // The bounds test for a field of width bytes at off. The readers below do not repeat it, so
    // the field must be known to lie inside the record before it is read. With len 260, has(256,
    // 4) holds and has(260, 4) does not.
    bool has(int off, int width) const { return off + width <= len; }
    int32_t i32(int off) const
    {
        // Copying the bytes out keeps the read valid at any alignment, which a cast of the pointer
        // to int32_t would not.
        int32_t v;
        std::memcpy(&v, p + off, 4);
        return v;
    }
    uint32_t u32(int off) const { return uint32_t(i32(off)); }
    int16_t i16(int off) const
    {
        int16_t v;
        std::memcpy(&v, p + off, 2);
        return v;
    }
    unsigned u8(int off) const { return p[off]; }
    // A 64-bit counter: two host-order words, the low one first.
    uint64_t u64(int off) const { return uint64_t(u32(off + 4)) << 32 | u32(off); }
    // Stops at the first zero byte or after width bytes, so a field filled to its last byte
    // without a terminator is still read correctly.
    std::string text(int off, int width) const
    {
        const char *s = reinterpret_cast<const char *>(p + off);
        return std::string(s, strnlen(s, size_t(width)));
    }
    // True when all 16 bytes of a uuid are zero. Zero bytes are the same in either byte order, so
    // this works on the stored form before any conversion.
    bool nil(int off) const
    {
        for (int i = 0; i < 16; ++i)
            if (p[off + i] != 0) return false;
        return true;
    }
};

// Gives the raw number followed by the calendar time, in UTC or in the zone of the running
// process. With utc set, 86400 gives "86400 (1970/01/02 00:00:00)", or "86400 (1970/01/02)" when
// date_only_at_midnight is set too. A time that cannot be broken down gives the number alone.
std::string time_text(int32_t t, bool utc, bool date_only_at_midnight = false)
{
    time_t tt = t;
    struct tm tm{};
    bool ok = utc ? gmtime_r(&tt, &tm) != nullptr : localtime_r(&tt, &tm) != nullptr;
    char buf[96];
    if (!ok)
        std::snprintf(buf, sizeof buf, "%d", t);
    else if (date_only_at_midnight && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
        std::snprintf(buf, sizeof buf, "%d (%04d/%02d/%02d)", t, tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday);
    else
        std::snprintf(buf, sizeof buf, "%d (%04d/%02d/%02d %02d:%02d:%02d)", t, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The text of a network-form uuid; "what" names it in the two failure
// messages (null: fail quietly).
bool uuid_text(const Rec &r, int off, const char *what, char *buf)
{
    // Uuids stay in network form even though the record's integers are already in host order, so
    // they are converted here before being made into text. buf needs room for UU_STRING_SIZE bytes
    // and is to be used only when the result is true.
    uu_uuid net, host;
    std::memcpy(&net, r.p + off, sizeof net);
    if (!uu__from_network(&host, &net)) {
        if (what) std::fprintf(stderr, "can't convert %s from net.\n", what);
        return false;
    }
    if (!uu__to_string(&host, buf)) {
        if (what) std::fprintf(stderr, "can't convert %s to string.\n", what);
        return false;
    }
    return true;
}

struct FlagName {
    uint32_t bit;
    const char *name;
};

const FlagName volume_flags[] = {
    {QDB__AUTHORITATIVE_VF, "QDB__AUTHORITATIVE_VF"}, {QDB__RECALL_VF, "QDB__RECALL_VF"},
    {QDB__SYSRECALL_VF, "QDB__SYSRECALL_VF"},         {QDB__RELEASE_VF, "QDB__RELEASE_VF"},
    {QDB__SYSRELEASE_VF, "QDB__SYSRELEASE_VF"},       {QDB__STRANDED_VF, "QDB__STRANDED_VF"},
    {QDB__DUPPRO_VF, "QDB__DUPPRO_VF"},               {QDB__DUPDONE_VF, "QDB__DUPDONE_VF"},
    {QDB__DUPKDT_VF, "QDB__DUPKDT_VF"},               {QDB__MIGRATE_VF, "QDB__MIGRATE_VF"},
    {QDB__NEW_EXPTIME_VF, "QDB__NEW_EXPTIME_VF"},     {QDB__VAULTDONE_VF, "QDB__VAULTDONE_VF"},
    {QDB__MISSING_VF, "QDB__MISSING_VF"},             {QDB__INTRANSIT_VF, "QDB__INTRANSIT_VF"},
    {QDB__RECALLINIT_VF, "QDB__RECALLINIT_VF"},       {QDB__SYSRECALLINIT_VF, "QDB__SYSRECALLINIT_VF"},
    {QDB__RELOC_VF, "QDB__RELOC_VF"},
};

const FlagName section_flags[] = {
    {QDB__COMPRESSED_AF, "QDB__COMPRESSED_AF"},     {QDB__DELETED_AF, "QDB__DELETED_AF"},
    {QDB__KNOWN_LAST_AF, "QDB__KNOWN_LAST_AF"},     {QDB__INCOMPLETE_BU_AF, "QDB__INCOMPLETE_BU_AF"},
    {QDB__LAST_SECT_AF, "QDB__LAST_SECT_AF"},       {QDB__QMTENCRYPTED_AF, "QDB__QMTENCRYPTED_AF"},
    {QDB__REMOTE_AF, "QDB__REMOTE_AF"},
};

// Joins the names of the set bits in table order, so reordering a table changes the output. A bit
// without an entry adds nothing here and shows only in the hexadecimal value the callers print
// just before. N is deduced from the array, so a table can grow without other changes.
template <size_t N> void flag_comment(FILE *o, uint32_t flags, const FlagName (&names)[N])
{
    std::string s;
    for (const FlagName &f : names)
        if (flags & f.bit) {
            if (!s.empty()) s += ' ';
            s += f.name;
        }
    std::fprintf(o, "#      (%s)\n", s.c_str());
}

// Writers of the common line kinds; each checks that its field lies within
// the record.
struct Out {
    FILE *o;
    // Held by reference, so the Rec must outlive the Out. The formats passed to the writers are
    // run-time strings whose conversion must match the writer: %s for text, time and uuid, an
    // integer conversion for the numeric ones.
    const Rec &r;
    void text(const char *fmt, int off, int width) const
    {
        if (!r.has(off, width)) return;
        std::string s = r.text(off, width);
        if (!s.empty()) std::fprintf(o, fmt, s.c_str());
    }
    // With always set, a zero is printed too, for fields where zero is a value worth showing;
    // otherwise zero counts as not set.
    void i32(const char *fmt, int off, bool always = false) const
    {
        if (r.has(off, 4) && (always || r.i32(off) != 0)) std::fprintf(o, fmt, r.i32(off));
    }
    void i16(const char *fmt, int off, bool always = false) const
    {
        if (r.has(off, 2) && (always || r.i16(off) != 0)) std::fprintf(o, fmt, int(r.i16(off)));
    }
    void u8(const char *fmt, int off, bool always = false) const
    {
        if (r.has(off, 1) && (always || r.u8(off) != 0)) std::fprintf(o, fmt, r.u8(off));
    }
    void hex(const char *fmt, int off) const
    {
        if (r.has(off, 4) && r.u32(off) != 0) std::fprintf(o, fmt, r.u32(off));
    }
    void time(const char *fmt, int off, bool utc = false, bool always = false) const
    {
        if (r.has(off, 4) && (always || r.i32(off) != 0))
            std::fprintf(o, fmt, time_text(r.i32(off), utc).c_str());
    }
    void uuid(const char *fmt, int off, const char *what, bool always = false) const
    {
        // The length test has to come first, because nil reads 16 bytes unchecked.
        if (!r.has(off, 16) || (!always && r.nil(off))) return;
        char buf[UU_STRING_SIZE];
        // A uuid that cannot be converted loses its line; the rest of the block still prints.
        if (uuid_text(r, off, what, buf)) std::fprintf(o, fmt, buf);
    }
    // Here fmt is written as it stands through fputs, so it is a finished line and a percent sign
    // in it would not be special.
    void yes(const char *fmt, int off) const
    {
        if (r.has(off, 1) && r.u8(off) != 0) std::fputs(fmt, o);
    }
};

const char *state_word(unsigned state)
{
    static const char *const words[] = {"inventoried", "scratch", "referenced", "known", "deleted"};
    // The bound matches the five words: 2 gives "referenced", 5 gives "[unrecognized]". A new word
    // needs the bound raised as well.
    return state < 5 ? words[state] : "[unrecognized]";
}

void volume_block(FILE *o, const Rec &r)
{
    Out w{o, r};
    // Shorter, older volume records print the fields up to the flags, each by its own length test,
    // and stop at the return further down.
    bool full = r.len >= QDB_VOLUME_LEN;
    w.text("    volume id:      %s\n", 4, 32);
    w.text("    volume tag:     %s\n", 36, 32);
    w.text("    owner:          %s\n", 68, 32);
    if (r.has(174, 1)) std::fprintf(o, "    state:          %s\n", state_word(r.u8(174)));
    w.time("    vs create time: %s\n", 100);
    w.time("    vs close time:  %s\n", 176);
    w.time("    vs expire time: %s\n", 104);
    w.time("    vs intro time:  %s\n", 212);
    w.text("    vs label host:  %s\n", 140, 32);
    w.i16("    sequence:       %d\n", 172);
    w.i32("    first volume:   %d\n", 108);
    w.i32("    prev volume:    %d\n", 112);
    w.i32("    next volume:    %d\n", 116);
    w.text("    media family:   %s\n", 180, 32);
    w.u8("    sticky family:  %d\n", 175);
    // The container line needs both its type byte at 135 and its number at 120 to be nonzero; the
    // 16-byte test covers both.
    if (r.has(120, 16) && r.u8(135) != 0 && r.i32(120) != 0)
        std::fprintf(o, "    container:      %d %d\n", int(r.u8(135)), r.i32(120));
    w.i32("    volume type:    %d\n", 124);
    w.i32("    volume family:  %d\n", 128);
    w.u8("    partitions:     %d\n", 132);
    w.u8("    phys format:    %d\n", 133);
    w.u8("    logical format: %d\n", 134);
    // The 64-bit count wins when it is present and nonzero. Zero falls back to the 32-bit field at
    // 136, but the 64-bit unknown marker does not: it prints no line at all.
    uint64_t kb64 = r.has(392, 8) ? r.u64(392) : 0;
    if (kb64 != 0) {
        if (kb64 == kKb64Full)
            std::fputs("    kb remaining:   full\n", o);
        else if (kb64 != kKb64Unknown)
            std::fprintf(o, "    kb remaining:   %" PRId64 "\n", int64_t(kb64));
    } else if (r.has(136, 4)) {
        uint32_t kb32 = r.u32(136);
        if (kb32 == QDB_KB_FULL)
            std::fputs("    kb remaining:   full\n", o);
        else if (kb32 != QDB_KB_UNKNOWN)
            std::fprintf(o, "    kb remaining:   %d\n", int32_t(kb32));
    }
    w.text("    unload pos:     %s\n", 216, 24);
    w.uuid("    volume uuid:    %s\n", 240, nullptr);
    w.u8("    content managed:  %d\n", 256);
    if (r.has(260, 4) && r.u32(260) != 0) {
        std::fprintf(o, "    flags:          0x%X\n", r.u32(260));
        flag_comment(o, r.u32(260), volume_flags);
    }
    // Past this point the code relies on the full record length, and the volume size reads below
    // have no length test of their own.
    if (!full) return;
    w.uuid("    orig loc uuid:  %s\n", 264, "original location UUID");
    w.uuid("    curr loc uuid:  %s\n", 280, "current location UUID");
    w.uuid("    expd loc uuid:     %s\n", 296, "expected location UUID");
    w.uuid("    next loc uuid:  %s\n", 376, "next location UUID");
    w.uuid("    rot policy uuid: %s\n", 312, "rotation policy UUID");
    w.time("    arrival time:   %s\n", 328);
    w.time("    last write time:   %s\n", 332);
    w.time("    missing since:   %s\n", 364);
    w.time("    intransit since:   %s\n", 372);
    w.time("    content deleted time:   %s\n", 368);
    w.i32("    orig volume:    %d\n", 336);
    // Unlike the remaining space above, an unknown 64-bit size also falls back to the 32-bit field
    // at 340.
    uint64_t size64 = r.u64(400);
    if (size64 != 0 && size64 != kKb64Unknown)
        std::fprintf(o, "    vol size:       %" PRId64 "\n", int64_t(size64));
    else if (r.u32(340) != 0 && r.u32(340) != QDB_KB_UNKNOWN)
        std::fprintf(o, "    vol size:       %d\n", r.i32(340));
    w.uuid("    dup policy uuid: %s\n", 344, "duplication policy UUID");
    w.hex("    mediainfo:      0x%X\n", 360);
}

void section_block(FILE *o, const Rec &r)
{
    Out w{o, r};
    bool full = r.len >= QDB_ARCHIVE_LEN;
    // Volume, file number, section and level print even when zero; a level of 0 would otherwise
    // vanish from the block.
    w.i32("    volume:         %d\n", 4, true);
    w.i32("    file number:    %d\n", 24, true);
    w.i32("    file section:   %d\n", 28, true);
    w.text("    client host:    %s\n", 40, 64);
    w.i16("    level:          %d\n", 38, true);
    w.time("    create time:    %s\n", 8);
    w.time("    expire time:    %s\n", 12);
    w.time("    schedule time:  %s\n", 32);
    // The two words at 228 and 232 are combined by qdb__section_kb. A missing, zero or unknown
    // result falls back to the 32-bit count at 16.
    uint64_t kb64 = r.has(228, 8) ? qdb__section_kb(r.u32(228), r.u32(232)) : 0;
    if (kb64 != 0 && kb64 != kKb64Unknown)
        std::fprintf(o, "    kb:             %" PRId64 "\n", int64_t(kb64));
    else if (r.u32(16) != 0 && r.u32(16) != QDB_KB_UNKNOWN)
        std::fprintf(o, "    kb:             %d\n", r.i32(16));
    if (r.u32(20) != 0) {
        std::fprintf(o, "    flags:          0x%X\n", r.u32(20));
        flag_comment(o, r.u32(20), section_flags);
    }
    w.i16("    block factor:   %d\n", 36);
    w.uuid("    ndmp edcf uuid:      %s\n", 104, "edcf uuid");
    w.uuid("    backup image uuid:   %s\n", 120, "backup image UUID");
    w.uuid("    backup section uuid: %s\n", 136, "backup section UUID");
    // Tied to the full record length, so a shorter record shows neither uuid even if its bytes
    // reach past offset 184.
    if (full) {
        w.uuid("    owner uuid:     %s\n", 152, "owner UUID");
        w.uuid("    class uuid:     %s\n", 168, "class UUID");
    }
    w.i32("    encryption:     %d\n", 224, true);
    w.i32("    algorithm:      %d\n", 220, true);
    // Sized for the longer value: 20 bytes make 40 digits plus the terminator. The 16-byte salt
    // reuses it and needs 33.
    char hex[41];
    if (r.has(184, 20) && util__bin_to_hex(r.p + 184, 20, hex, sizeof hex))
        std::fprintf(o, "    keyhash:        %s\n", hex);
    if (r.has(204, 16) && util__bin_to_hex(r.p + 204, 16, hex, sizeof hex))
        std::fprintf(o, "    salt:           %s\n", hex);
}

void piece_block(FILE *o, const Rec &r)
{
    // All or nothing: a piece record short of its full length prints no fields, and the direct
    // reads below depend on this test.
    if (!r.has(0, QDB_QMTPIECE_LEN)) return;
    std::fprintf(o, "    piece name:     %s\n", tx__tokenize(r.text(4, 513).c_str()));
    std::fprintf(o, "    copy number:    %u\n", r.u8(517));
    std::fprintf(o, "    trv db name:    %s\n", tx__tokenize(r.text(518, 9).c_str()));
    std::fprintf(o, "    trv db id:      0x%X\n", r.u32(528));
    std::fprintf(o, "    trv content:    %u\n", r.u8(527));
    Out w{o, r};
    // A nil uuid is printed here instead of skipped, and with no name given a failed conversion
    // drops the line without a message.
    w.uuid("    host uuid:      %s\n", 532, nullptr, true);
    w.uuid("    backup image uuid:   %s\n", 548, nullptr, true);
    std::fprintf(o, "    first section:  %d\n", r.i32(564));
}

void worklist_block(FILE *o, const Rec &r)
{
    Out w{o, r};
    // Printed even when zero, in UTC and without the clock at midnight, so 0 gives "0
    // (1970/01/01)". The scheduled start is in UTC as well, while the actual start, end and retry
    // times are local.
    if (r.has(12, 4))
        std::fprintf(o, "    sched date:     %s\n", time_text(r.i32(12), true, true).c_str());
    w.time("    sched start:    %s\n", 16, true);
    w.time("    actual start:   %s\n", 20);
    w.time("    actual end:     %s\n", 24);
    w.time("    retry time:     %s\n", 376);
    w.u8("    compl state:    %d\n", 35);
    w.yes("    superseded:     yes\n", 372);
    w.yes("    back me up:     yes\n", 373);
    w.yes("    expanded:       yes\n", 367);
    w.u8("    finished:       %d\n", 366);
    w.i16("    attempts:       %d\n", 8);
    w.i16("    aborts:         %d\n", 10);
    w.i16("    data failures:  %d\n", 374);
    w.i16("    level:          %d\n", 4);
    // The ordinary value 1 is left out, so both 0 and 2 print.
    if (r.has(6, 2) && r.i16(6) != 1) std::fprintf(o, "    backup number:  %d\n", int(r.i16(6)));
    // Written directly instead of through Out::text so that the line appears even when the name is
    // empty.
    if (r.has(36, 128)) std::fprintf(o, "    dsname:         %s\n", r.text(36, 128).c_str());
    w.text("    backup host:    %s\n", 228, 128);
    w.text("    device:         %s\n", 164, 32);
    w.text("    media family:   %s\n", 196, 32);
    w.hex("    fail code:      0x%X\n", 356);
    w.i32("    fail exit code: %d\n", 368);
    w.u8("    fail action:    %d\n", 34);
    w.yes("    subordinate:    yes\n", 365);
    w.yes("    has report ops: yes\n", 384);
    // Five bytes cover the 4-byte count at 360 and its unit byte at 364; a zero unit means no
    // line.
    if (r.has(360, 5) && r.u8(364) != 0) {
        char buf[CVU_TIMEUNITS_TEXT_MAX];
        std::fprintf(o, "    valid for:      %s\n", cvu__timeunits_to_text(r.i32(360), r.u8(364), buf));
    }
    w.i32("    restrict oid:   %d\n", 380);
    w.i32("    backup priority: %d\n", 388);
}

} // namespace

// Expects the record's integers in host order already, as dump_data_only arranges with
// qdb__ntoh_obj before calling.
void write_block(Run &run, const unsigned char *record, int len)
{
    // The OID takes the first four bytes, so anything shorter is dropped without output.
    if (len < 4) return;
    Rec r{record, len};
    // At dupcheck 2 or more the separator, OID line and volume body are all left out;
    // dump_data_only still passes the volume on to the duplicate check.
    bool quiet_volume = run.dupcheck >= 2;
    if (!quiet_volume) {
        // The count lives in run and lasts across calls, so the blank line falls between blocks
        // and not before the first one.
        if (run.blocks++ > 0) std::fputc('\n', run.out);
        std::fprintf(run.out, "OID:            %d\n", r.i32(0));
    }
    switch (run.type) {
    case QDB_VOLUME:
        if (!quiet_volume) volume_block(run.out, r);
        break;
    case QDB_ARCHIVE:
        section_block(run.out, r);
        break;
    case QDB_QMTPIECE:
        piece_block(run.out, r);
        break;
    case QDB_WORKLIST:
        worklist_block(run.out, r);
        break;
    }
}

} // namespace kd::dbdump
