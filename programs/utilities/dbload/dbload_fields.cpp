// The labelled lines of each table: which field a label fills, in what
// form, and the message when its value is wrong.
#include "programs/utilities/dbload/internal/dbload_internal.h"

#include <cstdio>
#include <cstring>

#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/hex.h"
#include "platform/text/uuid.h"

namespace
{

// The forms a value can take. Each one has its own case in parse_field, so a new kind needs a case
// there; without one, its lines would fall through to the final return 0 and fail with no message.
enum class Kind { text, number, unumber, u64, kb, state, container, uuid, hex, boolean, duration };

// One row per label: parse finds the row, and parse_field reads the words after the label into the
// record at the place given here.
struct Field {
    // Compared with strcmp, so case and inner blanks count: "Volume ID" does not match "volume
    // id".
    const char *label;
    Kind kind;
    // Counted from the start of the record. The container kind ignores it and uses fixed places of
    // its own.
    int off;
    // Only text, number and hex consult this. The other kinds write a fixed size (4 bytes for
    // unumber, 8 for u64 and kb, 16 for uuid, 1 for state and boolean, 5 for duration), so the
    // width in their rows has to agree with that size.
    int width; // bytes of the field
    // Also printed when a word is there but does not convert, unless the kind uses the second
    // message: "file number: abc" gives "file number missing".
    const char *missing;
    // A second message: a bad value (kb remaining, the container oid, the
    // volume's uuids); a uuid without one is told through er__printf.
    const char *bad = nullptr;
};

// Offsets follow the record's layout, while the rows may stand in any order. No row covers bytes 0
// to 3, here or in the other three tables, and none has the label "OID", so a caller passing that
// label gets the unknown token message.
const Field volume_fields[] = {
    {"volume id", Kind::text, 4, 32, "volume id missing"},
    {"volume tag", Kind::text, 36, 32, "volume tag missing"},
    {"owner", Kind::text, 68, 32, "owner missing"},
    {"state", Kind::state, 174, 1, "state missing"},
    {"vs create time", Kind::number, 100, 4, "create time value missing"},
    {"vs close time", Kind::number, 176, 4, "vs close time value missing"},
    {"vs expire time", Kind::number, 104, 4, "expire time value missing"},
    {"vs intro time", Kind::number, 212, 4, "vs intro time value missing"},
    {"vs label host", Kind::text, 140, 32, "vs label host missing"},
    {"sequence", Kind::number, 172, 2, "sequence missing"},
    {"first volume", Kind::number, 108, 4, "first volume oid missing"},
    {"prev volume", Kind::number, 112, 4, "prev volume oid missing"},
    {"next volume", Kind::number, 116, 4, "next volume oid missing"},
    {"media family", Kind::text, 180, 32, "media family name missing"},
    {"sticky family", Kind::number, 175, 1, "sticky family flag missing"},
    {"container", Kind::container, 0, 0, "container object type missing", "container oid missing"},
    {"volume type", Kind::number, 124, 4, "volume type oid missing"},
    {"volume family", Kind::number, 128, 4, "volume family oid missing"},
    {"partitions", Kind::number, 132, 1, "partitions missing"},
    {"phys format", Kind::number, 133, 1, "prfmt missing"},
    {"logical format", Kind::number, 134, 1, "lrfmt missing"},
    {"kb remaining", Kind::kb, QDB_VOL_KB_REMAINING, 8, "kb remaining missing",
     "kb remaining not decimal"},
    {"unload pos", Kind::text, 216, 24, "unload position missing"},
    {"volume uuid", Kind::uuid, 240, 16, "volume uuid missing\n", "volume uuid bad\n"},
    {"content managed", Kind::number, 256, 1, "content managed flag missing"},
    {"flags", Kind::number, 260, 4, "flags value missing"},
    {"orig loc uuid", Kind::uuid, 264, 16, "orignating location uuid missing\n",
     "originating location uuid bad\n"},
    {"curr loc uuid", Kind::uuid, 280, 16, "current location uuid missing\n",
     "current location uuid bad\n"},
    {"expd loc uuid", Kind::uuid, 296, 16, "expected location uuid missing\n",
     "expected location uuid bad\n"},
    {"next loc uuid", Kind::uuid, 376, 16, "next location uuid missing\n",
     "next location uuid bad\n"},
    {"rot policy uuid", Kind::uuid, 312, 16, "rotation policy uuid missing\n",
     "rotation policy uuid bad\n"},
    {"arrival time", Kind::number, 328, 4, "arrival time value missing"},
    {"last write time", Kind::number, 332, 4, "last write time value missing"},
    {"missing since", Kind::number, 364, 4, "missing_time value missing"},
    {"intransit since", Kind::number, 372, 4, "intransit_time value missing"},
    {"content deleted time", Kind::number, 368, 4, "content deleted time value missing"},
    {"orig volume", Kind::number, 336, 4, "orig volume value missing"},
    {"vol size", Kind::u64, QDB_VOL_VOL_SIZE, 8, "vol size value missiong"},
    {"dup policy uuid", Kind::uuid, 344, 16, "duplication policy uuid missing\n",
     "duplication policy uuid bad\n"},
    {"mediainfo", Kind::number, 360, 4, "mediainfo value missing"},
};

// Some labels also occur in the volume table with another place or form: "flags" is at 20 here and
// at 260 there. That is why the table is chosen by record type and the four are not merged.
const Field section_fields[] = {
    {"volume", Kind::number, 4, 4, "volume object id missing"},
    {"file number", Kind::number, 24, 4, "file number missing"},
    {"file section", Kind::number, 28, 4, "file section missing"},
    {"level", Kind::number, 38, 2, "level number missing"},
    {"create time", Kind::number, 8, 4, "create time value missing"},
    {"expire time", Kind::number, 12, 4, "expire time value missing"},
    {"schedule time", Kind::number, 32, 4, "schedule time value missing"},
    {"flags", Kind::number, 20, 4, "flags value missing"},
    {"block factor", Kind::number, 36, 2, "block factor value missing"},
    {"encryption", Kind::number, 224, 4, "encryption value missing"},
    {"algorithm", Kind::number, 220, 4, "algorithm missing"},
    {"kb", Kind::u64, QDB_ARC_KB, 8, "kb value missing"},
    {"client host", Kind::text, 40, 64, "client host name missing"},
    {"ndmp edcf uuid", Kind::uuid, 104, 16, "ndmp edcf uuid missing"},
    {"backup image uuid", Kind::uuid, 120, 16, "backup image uuid missing"},
    {"backup section uuid", Kind::uuid, 136, 16, "section uuid missing"},
    {"owner uuid", Kind::uuid, 152, 16, "owner uuid missing"},
    {"class uuid", Kind::uuid, 168, 16, "class uuid missing"},
    {"keyhash", Kind::hex, 184, 20, "encryption keyhash missing"},
    {"salt", Kind::hex, 204, 16, "encryption salt missing"},
};

// Fields lie close together here: the name fills bytes 4 to 516, the copy number is byte 517 and
// the database name fills 518 to 526. A width one too large would overwrite the neighbour.
const Field piece_fields[] = {
    {"piece name", Kind::text, 4, 513, "piece name missing"},
    {"copy number", Kind::number, 517, 1, "copy number missing"},
    {"trv content", Kind::number, 527, 1, "trv content missing"},
    {"first section", Kind::number, 564, 4, "first section value missing"},
    {"trv db name", Kind::text, 518, 9, "trv db name missing"},
    {"trv db id", Kind::unumber, 528, 4, "trv db id missing"},
    {"host uuid", Kind::uuid, 532, 16, "host uuid missing"},
    {"backup image uuid", Kind::uuid, 548, 16, "backup image uuid missing"},
};

// The one-byte fields from 364 to 367 and 372 to 373 sit between wider ones. "valid for" takes 360
// to 363 for its count and 364 for its unit, right before "subordinate" at 365.
const Field worklist_fields[] = {
    {"dsname", Kind::text, 36, 128, "dataset name missing"},
    {"backup host", Kind::text, 228, 128, "backup host missing"},
    {"device", Kind::text, 164, 32, "device missing"},
    {"media family", Kind::text, 196, 32, "media family missing"},
    {"sched date", Kind::number, 12, 4, "schedule date value missing"},
    {"sched start", Kind::number, 16, 4, "scheduled start time value missing"},
    {"actual start", Kind::number, 20, 4, "actual start time value missing"},
    {"actual end", Kind::number, 24, 4, "actual end time value missing"},
    {"retry time", Kind::number, 376, 4, "retry time value missing"},
    {"attempts", Kind::number, 8, 2, "# attempts missing"},
    {"aborts", Kind::number, 10, 2, "# aborts missing"},
    {"data failures", Kind::number, 374, 2, "data failures missing"},
    {"compl state", Kind::number, 35, 1, "completion state invalid"},
    {"finished", Kind::number, 366, 1, "finished value invalid"},
    {"backup number", Kind::number, 6, 2, "backup number missing"},
    {"level", Kind::number, 4, 2, "level"},
    {"fail code", Kind::number, 356, 4, "fail code missing"},
    {"fail action", Kind::number, 34, 1, "fail action missing"},
    {"fail exit code", Kind::number, 368, 4, "fail exit code missing"},
    {"restrict oid", Kind::number, 380, 4, "restrict oid missing"},
    {"backup priority", Kind::number, 388, 4, "backup priority missing"},
    {"superseded", Kind::boolean, 372, 1, "bool value missing"},
    {"back me up", Kind::boolean, 373, 1, "bool value missing"},
    {"expanded", Kind::boolean, 367, 1, "bool value missing"},
    {"subordinate", Kind::boolean, 365, 1, "bool value missing"},
    {"has report ops", Kind::boolean, 384, 1, "bool value missing"},
    {"valid for", Kind::duration, 360, 5, "can't parse timeunits"},
};

// Stores the low bytes of v that fit the field, in host order. No range check is made: 300 in a
// one-byte field becomes 44, and -1 becomes 255. Any width other than 4 or 2 is taken as one byte.
void put_number(unsigned char *field, int width, int32_t v)
{
    if (width == 4) {
        // memcpy, since a field is a place in a byte array with no promise of int alignment.
        std::memcpy(field, &v, 4);
    } else if (width == 2) {
        int16_t s = int16_t(v);
        std::memcpy(field, &s, 2);
    } else {
        *field = uint8_t(v);
    }
}

// A 64-bit counter: two host-order words, the low one first.
void put_u64(unsigned char *field, uint64_t v)
{
    // The split is by value, so the low word comes first whatever the machine's byte order:
    // 0x100000002 is stored as the word 2, then the word 1.
    uint32_t low = uint32_t(v), high = uint32_t(v >> 32);
    std::memcpy(field, &low, 4);
    std::memcpy(field + 4, &high, 4);
}

// Returns 0 so that a failing case can print its message and leave in one statement. The text goes
// out as it stands, and the caller adds the line number.
int missing(const char *message)
{
    std::fputs(message, stderr);
    return 0;
}

// Converts the words after a label and stores them in the record. Each case finishes its
// conversion before it writes, so a failed line leaves area as it was. Words left over after the
// value stay in tokens.
int parse_field(const Field &f, tx_token_state *tokens, unsigned char *area)
{
    unsigned char *field = area + f.off;
    // A line piece has at most DBLOAD_LINE_MAX - 1 characters, so a word taken from it fits here
    // with its terminator.
    char word[DBLOAD_LINE_MAX];
    switch (f.kind) {
    case Kind::text: {
        if (!kd::dbload::next_word(tokens, word)) return missing(f.missing);
        // Keeps one byte for the terminator: a 32-byte field takes 31 characters, and the 9-byte
        // "trv db name" takes 8. A longer word is cut without a message.
        size_t n = strnlen(word, size_t(f.width) - 1);
        // Clears the whole field first, so when a label comes twice in a record, a shorter second
        // value leaves no tail of the first.
        std::memset(field, 0, size_t(f.width));
        std::memcpy(field, word, n);
        return 1;
    }
    case Kind::number: {
        int32_t v;
        if (!dbload__parse_int(tokens, &v)) return missing(f.missing);
        put_number(field, f.width, v);
        return 1;
    }
    case Kind::unumber: {
        uint32_t v;
        if (!dbload__parse_uint(tokens, &v)) return missing(f.missing);
        std::memcpy(field, &v, 4);
        return 1;
    }
    case Kind::u64: {
        uint64_t v;
        if (!dbload__parse_u64(tokens, &v)) return missing(f.missing);
        put_u64(field, v);
        return 1;
    }
    case Kind::kb: {
        // Looks at the word through a copy of the tokenizer state. If it is not "full", tokens
        // still stands before it and dbload__parse_u64 can read the same word as a number.
        tx_token_state peek = *tokens;
        if (!kd::dbload::next_word(&peek, word)) return missing(f.missing);
        if (std::strcmp(word, "full") == 0) {
            *tokens = peek;
            // "full" is kept as a pair no plain count is meant to spell: put_u64 writes the low
            // word 1 first, then QDB_KB_UNKNOWN as the high word.
            put_u64(field, uint64_t(QDB_KB_UNKNOWN) << 32 | 1);
            return 1;
        }
        uint64_t v;
        if (!dbload__parse_u64(tokens, &v)) return missing(f.bad);
        put_u64(field, v);
        return 1;
    }
    case Kind::state: {
        // The position in this list is the number stored: "scratch" is 1 and "deleted" is 4.
        // Reordering the words or inserting one before the end would change the meaning of records
        // already written.
        static const char *const words[] = {"inventoried", "scratch", "referenced", "known",
                                            "deleted"};
        if (!kd::dbload::next_word(tokens, word)) return missing(f.missing);
        for (int i = 0; i < 5; ++i)
            if (std::strcmp(word, words[i]) == 0) {
                *field = uint8_t(i);
                return 1;
            }
        // The message ends in a comma because " on line" and the number are printed right after
        // it.
        std::fprintf(stderr, "invalid state, %s,", word);
        return 0;
    }
    // One line with two values, the object type and then the oid, stored apart at bytes 135 and
    // 120. Both are parsed before either is stored, so a line with only the type changes nothing.
    case Kind::container: {
        int32_t kind, oid;
        if (!dbload__parse_int(tokens, &kind)) return missing(f.missing);
        if (!dbload__parse_int(tokens, &oid)) return missing(f.bad);
        area[135] = uint8_t(kind);
        std::memcpy(area + 120, &oid, 4);
        return 1;
    }
    case Kind::uuid: {
        // An empty word counts as missing too and never reaches the conversion.
        if (!kd::dbload::next_word(tokens, word) || word[0] == '\0') return missing(f.missing);
        uu_uuid u, net;
        int err = 0;
        if (!uu__from_string(&u, word, &err)) {
            if (f.bad) return missing(f.bad);
            er__printf(err, "can't convert uuid from string");
            return 0;
        }
        if (!uu__to_network(&u, &net)) {
            if (f.bad) return missing(f.bad);
            er__printf(0, "can't convert uuid to network format");
            return 0;
        }
        // Stored in network form, unlike the numbers, which stay in host order while the record is
        // being built. Code that later changes the byte order must leave these 16 bytes alone.
        std::memcpy(field, &net, 16);
        return 1;
    }
    case Kind::hex: {
        if (!kd::dbload::next_word(tokens, word)) return missing(f.missing);
        // Sized for the widest hex field, the 20-byte keyhash. A wider row would need a larger
        // buffer, because the field's width is passed on as the room available.
        unsigned char bytes[20] = {};
        int size = f.width;
        if (!util__hex_to_bin(word, bytes, &size)) return missing(f.missing);
        // size now holds the number of bytes converted. Clearing the field first leaves zeros
        // after a value shorter than the field.
        std::memset(field, 0, size_t(f.width));
        std::memcpy(field, bytes, size_t(size));
        return 1;
    }
    case Kind::boolean: {
        unsigned char v;
        if (!dbload__parse_bool(tokens, &v)) return missing(f.missing);
        *field = v;
        return 1;
    }
    case Kind::duration: {
        int count = 0, unit = 0, err = 0;
        if (!cvu__parse_timeunits(tokens, &count, &unit, &err)) return missing(f.missing);
        // Five bytes in all: the count as a four-byte number, then the unit in the byte after it.
        std::memcpy(field, &count, 4);
        field[4] = uint8_t(unit);
        return 1;
    }
    }
    return 0;
}

// Looks the label up from the top and takes the first match, so a second row with the same label
// would never be reached. The array length is deduced, so rows can be added without keeping a
// count.
template <size_t N>
int parse(const Field (&fields)[N], const char *unknown, tx_token_state *tokens, const char *label,
          unsigned char *area)
{
    for (const Field &f : fields)
        if (std::strcmp(f.label, label) == 0) return parse_field(f, tokens, area);
    // unknown serves as the printf format, so it must hold exactly one %s and no other conversion.
    std::fprintf(stderr, unknown, label);
    return 0;
}

} // namespace

int dbload__volume_field(tx_token_state *tokens, const char *label, unsigned char *area)
{
    return parse(volume_fields, "unknown volume token, %s,", tokens, label, area);
}

int dbload__section_field(tx_token_state *tokens, const char *label, unsigned char *area)
{
    return parse(section_fields, "unknown backup section token, %s,", tokens, label, area);
}

int dbload__piece_field(tx_token_state *tokens, const char *label, unsigned char *area)
{
    return parse(piece_fields, "unknown QMT piece token, %s,", tokens, label, area);
}

int dbload__worklist_field(tx_token_state *tokens, const char *label, unsigned char *area)
{
    return parse(worklist_fields, "unknown work list token, %s,", tokens, label, area);
}
