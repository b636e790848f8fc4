// Header records: building, checksums, reading back and decoding.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/archive/format/archive.h"
#include "programs/archive/format/internal/archive_internal.h"

namespace kd::qtar
{

// The single codec state that every accessor and routine here reaches. Being a function-local
// static it is built on the first call, so it does not depend on the initialisation order of other
// sources.
CodecState &codec()
{
    static CodecState state;
    return state;
}

// Ignores the eight checksum bytes, so a record with any value there but zeros elsewhere still
// counts as the end marker. qtar__read_header asks this only after the checksum has failed to
// match.
bool all_zero_outside_checksum(const char *record)
{
    for (int i = 0; i < QTAR_RECORD; ++i) {
        if (i >= QTAR_OFF_CHKSUM && i < QTAR_OFF_CHKSUM + 8) continue;
        if (record[i] != 0) return false;
    }
    return true;
}

} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

// Sums the bytes as unsigned, so a name with bytes above 127 gives the same sum whether plain char
// is signed or not. The largest sum, 512 * 255 = 130560, cannot overflow.
unsigned checksum_of(const char *record)
{
    unsigned sum = 0;
    for (int i = 0; i < QTAR_RECORD; ++i)
        sum += static_cast<unsigned char>(record[i]);
    return sum;
}

void put_octal(char *record, int offset, int width, uint32_t value)
{
    cvu__to_oct_proc(value, width, record + offset);
}

// Replaces an id that seven octal digits cannot hold: 2097151 passes, 2097152 is warned about and
// becomes 60002. qtar__start_header stores the result back in the entry.
uint32_t checked_id(uint32_t id, const char *what, const char *path)
{
    if (id <= QTAR_ID_MAX) return id;
    cvwarn("%s exceeds maximum value of %d for %s.\n", what, QTAR_ID_MAX, path);
    return QTAR_ID_UNKNOWN;
}

// Splits a name longer than the name field at its last slash (a trailing
// slash stays with the name part). Returns the prefix length, or -1 when
// no split fits both fields.
int split_point(const char *name, size_t len)
{
    // The scan starts at len - 2, which is how a trailing slash stays out of it. Only the first
    // slash met from the right is tried: in a 120-byte name with its last slash at index 50, 69
    // bytes remain and 50 is returned. A slash at index 0 is refused because the prefix would be
    // empty and assemble_path would then drop the slash. On -1 the caller writes a NAMEREC
    // instead.
    for (size_t i = len - 1; i-- > 0;) {
        if (name[i] != '/') continue;
        size_t rest = len - i - 1;
        if (i == 0 || i > QTAR_LEN_PREFIX || rest > QTAR_LEN_NAME) return -1;
        return static_cast<int>(i);
    }
    return -1;
}

// The first kind set wins, so oob beats normal_file. An entry with none of the tested kinds falls
// through to LF_NTSTREAM.
char typeflag_of(const qtar_entry *e)
{
    if (e->oob) return LF_OOB;
    if (e->sql) return LF_SQL;
    if (e->qmt_version == 1) return LF_TRVQMT_V1;
    if (e->qmt_version == 2) return LF_TRVQMT_V2;
    if (e->normal_file) return LF_NORMAL;
    return LF_NTSTREAM;
}

bool auxiliary(char typeflag)
{
    // strchr also finds the terminator of its string, so type 0 has to be excluded or old-format
    // headers would count as auxiliary.
    return std::strchr("HKJMOIGLQY[DRSVE", typeflag) != nullptr && typeflag != '\0';
}

// Leaves multipart alone: qtar__read_header sets it from the typeflag, and it must survive
// qtar__decode_header.
void clear_kinds(qtar_entry *e)
{
    e->stream = e->normal_file = e->msex = e->oob = e->sql = 0;
    e->ntds = e->certs = e->cluster = e->rsm = e->ex2k = 0;
    e->qmt_version = 0;
}

} // namespace

extern "C" qtar_codec_settings *qtar__codec_settings(void)
{
    return &codec().settings;
}

extern "C" void qtar__codec_settings_reset(void)
{
    // Assigns in place, so pointers handed out by qtar__codec_settings stay valid. The name table
    // and the long-name counter are not reset.
    codec().settings = qtar_codec_settings{};
}

extern "C" qtar_db_names *qtar__db_names(void)
{
    return &codec().names;
}

extern "C" void qtar__set_long_name_counter(int value)
{
    codec().long_names = value;
}

extern "C" void qtar__set_checksum(char *record)
{
    // The field has to hold blanks while the record is summed; qtar__read_header counts it the
    // same way, as 8 * 32 = 256.
    std::memset(record + QTAR_OFF_CHKSUM, ' ', 8);
    put_octal(record, QTAR_OFF_CHKSUM, 8, checksum_of(record));
}

// Builds everything but the checksum, so fields may still be changed until qtar__finish_header. It
// changes the entry too: oversized ids are replaced, and an entry without a data source gets the
// unknown id for both. Callers must go on with the returned pointer, since a long name moves the
// header to a later record than the one passed in.
extern "C" char *qtar__start_header(qtar_entry *e, const char *name, char *record)
{
    CodecState &c = codec();
    e->uid = checked_id(e->uid, "uid", e->path);
    e->gid = checked_id(e->gid, "gid", e->path);
    if (!record && !(record = qtar__next_record())) return nullptr;
    std::memset(record, 0, QTAR_RECORD);
    if (!e->source) e->uid = e->gid = QTAR_ID_UNKNOWN;

    size_t len = std::strlen(name);
    // A name of exactly 100 bytes fills the field without a terminator, so readers must bound
    // their scan by the field width.
    if (len <= QTAR_LEN_NAME) {
        std::memcpy(record + QTAR_OFF_NAME, name, len);
    } else if (int at = split_point(name, len); at > 0) {
        std::memcpy(record + QTAR_OFF_PREFIX, name, static_cast<size_t>(at));
        std::memcpy(record + QTAR_OFF_NAME, name + at + 1, len - static_cast<size_t>(at) - 1);
    } else {
        char pseudo[32];
        std::snprintf(pseudo, sizeof pseudo, "###NAME-%d", c.long_names);
        // The caller's record becomes the name record's header, so the
        // entry's own header always takes the record after the path.
        if (!qtar__write_typed_record(name, static_cast<int32_t>(len), pseudo, LF_NAMEREC, nullptr,
                                      0))
            return nullptr;
        // The name record and its data have been used up, so a new record is needed, and it must
        // be zeroed again because it may hold old bytes.
        if (!(record = qtar__next_record())) return nullptr;
        std::memset(record, 0, QTAR_RECORD);
        std::snprintf(record + QTAR_OFF_NAME, QTAR_LEN_NAME, "###LONG-NAME-%d", c.long_names);
        // Raised only after both names are written, so ###NAME-n and ###LONG-NAME-n of one entry
        // share their number.
        ++c.long_names;
    }

    put_octal(record, QTAR_OFF_MODE, 8, e->mode & QTAR_MODE_PERMS);
    put_octal(record, QTAR_OFF_UID, 8, e->uid);
    put_octal(record, QTAR_OFF_GID, 8, e->gid);
    put_octal(record, QTAR_OFF_SIZE, 12, static_cast<uint32_t>(e->size));
    put_octal(record, QTAR_OFF_MTIME, 12, static_cast<uint32_t>(e->mtime));
    // An old-format header ends here with typeflag 0 and no magic, so qtar__decode_header takes
    // its branch without kinds and attributes.
    if (c.settings.old_format) return record;

    char type = typeflag_of(e);
    record[QTAR_OFF_TYPEFLAG] = type;
    if (type == LF_NORMAL) {
        // The 32-bit attribute word is too wide for one 8-byte octal field, so it travels as two
        // halves: 0x00120020 is stored as 0x12 and 0x20, and qtar__decode_header joins them again.
        put_octal(record, QTAR_OFF_DEVMAJOR, 8, e->attributes >> 16);
        put_octal(record, QTAR_OFF_DEVMINOR, 8, e->attributes & 0xFFFF);
    }
    // Six bytes include the terminator, which the reader compares as well.
    std::memcpy(record + QTAR_OFF_MAGIC, "ustar", 6);
    std::memcpy(record + QTAR_OFF_VERSION, "00", 2);
    if (c.names.index_owner_names)
        c.names.index_owner_names(e, record + QTAR_OFF_UNAME, record + QTAR_OFF_GNAME);
    // The owner hook writes text of its own: the last byte of each field
    // stays a terminator whatever it wrote.
    record[QTAR_OFF_UNAME + QTAR_LEN_OWNER - 1] = 0;
    record[QTAR_OFF_GNAME + QTAR_LEN_OWNER - 1] = 0;
    return record;
}

extern "C" void qtar__finish_header(qtar_entry *e, char *record)
{
    const qtar_codec_settings &s = codec().settings;
    // The checksum must be final before the record is handed back, as the buffer is then free to
    // pass it on.
    qtar__set_checksum(record);
    qtar__use_records(record + QTAR_RECORD - 1);
    if (s.verbosity == 0) return;
    char type = record[QTAR_OFF_TYPEFLAG];
    if (auxiliary(type) || e->multipart) return;
    // At verbosity 1 and 2 these types are also left out. The test for 0 keeps strchr from
    // matching its terminator and dropping old-format entries.
    if (s.verbosity <= 2 && type != 0 && std::strchr("AFPC", type)) return;
    if (s.depth != 0 && s.walk_depth > s.depth) return;
    qtar__list_entry(record, !s.old_format, e, e->size, nullptr);
}

extern "C" char *qtar__write_header(qtar_entry *e, int32_t size)
{
    // The header and the listing both take the size from the entry, so it is swapped for the call
    // and put back even when no record was available.
    int32_t own = e->size;
    e->size = size;
    char *record = qtar__start_header(e, e->path, nullptr);
    if (record) qtar__finish_header(e, record);
    e->size = own;
    return record;
}

extern "C" void qtar__write_eof(void)
{
    char *record = qtar__next_record();
    if (!record) return;
    std::memset(record, 0, QTAR_RECORD);
    qtar__use_records(record + QTAR_RECORD - 1);
    qtar__clear_block_rest();
}

namespace
{

// Path of a header without a NAMEREC before it.
void assemble_path(const char *r, char *path)
{
    // Either field may be full and unterminated, hence strnlen. The longest result is 155 + 1 +
    // 100 = 256 bytes plus the terminator, well within the entry's path.
    const char *name = r + QTAR_OFF_NAME;
    const char *prefix = r + QTAR_OFF_PREFIX;
    size_t nlen = strnlen(name, QTAR_LEN_NAME);
    size_t plen = strnlen(prefix, QTAR_LEN_PREFIX);
    size_t at = 0;
    if (plen) {
        std::memcpy(path, prefix, plen);
        path[plen] = '/';
        at = plen + 1;
    }
    std::memcpy(path + at, name, nlen);
    path[at + nlen] = 0;
}

} // namespace

// Loops because a NAMEREC only supplies the path of the header after it. On success the caller
// must hand back *out itself before reading data. After a bad NAMEREC some records may already be
// consumed.
extern "C" int qtar__read_header(char **out, qtar_entry *e)
{
    const qtar_codec_settings &s = codec().settings;
    bool named = false;
    for (;;) {
        char *r = qtar__next_record();
        if (!r) return QTAR_HEADER_NONE;
        *out = r;
        int32_t stored = cvu__from_oct_proc(8, r + QTAR_OFF_CHKSUM);
        unsigned sum = checksum_of(r);
        // Takes the stored field out of the sum and adds eight blanks instead of blanking the
        // record, so the buffer stays as it was read.
        for (int i = 0; i < 8; ++i)
            sum -= static_cast<unsigned char>(r[QTAR_OFF_CHKSUM + i]);
        sum += 8 * ' ';
        if (stored < 0 || static_cast<unsigned>(stored) != sum)
            return all_zero_outside_checksum(r) ? QTAR_HEADER_EOF : QTAR_HEADER_BAD;

        char type = r[QTAR_OFF_TYPEFLAG];
        int32_t size = cvu__from_oct_proc(12, r + QTAR_OFF_SIZE);
        // These entries have no data behind them whatever their size field says; a nonzero size
        // would make the caller consume the following headers.
        if (type == LF_LINK || (s.pre20 && (type == LF_CHR || type == LF_BLK))) size = 0;
        // A size no entry can have would run the data copy of a caller
        // off into the image.
        if (size < 0) return QTAR_HEADER_BAD;
        e->size = size;
        e->multipart = type == LF_MULTIPART;
        e->qmt_version = type == LF_TRVQMT_V1 ? 1 : type == LF_TRVQMT_V2 ? 2 : 0;

        if (type == LF_NAMEREC) {
            // A path that does not fit, or whose record is missing, cannot
            // be taken as the next entry's name.
            if (size > QTAR_ENTRY_PATH_MAX) return QTAR_HEADER_BAD;
            qtar__use_records(r + QTAR_RECORD - 1);
            int32_t got = 0;
            // The path fills whole records: 600 bytes take 512 from the first and 88 from the
            // second, and the rest of that one is skipped.
            while (got < size) {
                char *d = qtar__next_record();
                if (!d) return QTAR_HEADER_BAD;
                int32_t n = std::min<int32_t>(size - got, QTAR_RECORD);
                std::memcpy(e->path + got, d, static_cast<size_t>(n));
                got += n;
                qtar__use_records(d + QTAR_RECORD - 1);
            }
            e->path[got] = 0;
            named = true;
            // The next header sets size and kinds anew, while named keeps its ###LONG-NAME
            // placeholder from replacing the path.
            continue;
        }
        if (!named) assemble_path(r, e->path);
        // Remembered so that qtar__check_swap_header can refresh this entry; it must outlive the
        // reading of its data.
        codec().reading = e;
        return QTAR_HEADER_OK;
    }
}

extern "C" void qtar__decode_header(const char *r, qtar_entry *e, int *is_ustar,
                                    int force_unknown_ids)
{
    const CodecState &c = codec();
    e->mode = static_cast<uint16_t>(cvu__from_oct_proc(8, r + QTAR_OFF_MODE));
    e->mtime = cvu__from_oct_proc(12, r + QTAR_OFF_MTIME);
    uint32_t uid = static_cast<uint32_t>(cvu__from_oct_proc(8, r + QTAR_OFF_UID));
    uint32_t gid = static_cast<uint32_t>(cvu__from_oct_proc(8, r + QTAR_OFF_GID));
    // Without the magic the ids are always taken, the kind flags stay as they were and
    // force_unknown_ids has no effect.
    if (std::memcmp(r + QTAR_OFF_MAGIC, "ustar", 6) != 0) {
        *is_ustar = 0;
        e->uid = uid;
        e->gid = gid;
        e->attributes = 0;
        return;
    }
    *is_ustar = 1;
    // Otherwise the entry keeps the ids the caller put there.
    if (c.settings.index_open && c.settings.stat_names) {
        e->uid = uid;
        e->gid = gid;
    }
    if (force_unknown_ids) e->uid = e->gid = QTAR_ID_UNKNOWN;
    clear_kinds(e);
    switch (r[QTAR_OFF_TYPEFLAG]) {
    case LF_NORMAL: {
        e->normal_file = 1;
        uint32_t major = static_cast<uint32_t>(cvu__from_oct_proc(8, r + QTAR_OFF_DEVMAJOR));
        uint32_t minor = static_cast<uint32_t>(cvu__from_oct_proc(8, r + QTAR_OFF_DEVMINOR));
        e->attributes = (major << 16) | (minor & 0xFFFF);
        break;
    }
    case LF_NTSTREAM:
        e->stream = 1;
        break;
    case LF_OOB:
        e->oob = 1;
        break;
    case LF_MSEX:
        e->msex = 1;
        break;
    case LF_SQL:
        e->sql = 1;
        break;
    case LF_NTDB:
        // The kind comes from the entry's path, so qtar__read_header must have run first. Without
        // the hook no kind flag is set.
        switch (c.names.ntdb_name_type ? c.names.ntdb_name_type(e->path) : 0) {
        case QTAR_NTDB_DIRECTORY:
            e->ntds = 1;
            break;
        case QTAR_NTDB_CERTIFICATES:
            e->certs = 1;
            break;
        case QTAR_NTDB_CLUSTER:
            e->cluster = 1;
            break;
        case QTAR_NTDB_REMOVABLE:
            e->rsm = 1;
            break;
        }
        break;
    case LF_EX2K:
        e->ex2k = 1;
        break;
    case LF_TRVQMT_V1:
        e->qmt_version = 1;
        break;
    case LF_TRVQMT_V2:
        e->qmt_version = 2;
        break;
    }
}

extern "C" char *qtar__read_from_archive(int32_t length, char *buffer)
{
    if (length < 0) length = 0;
    if (!buffer) {
        const char *tag = "CVth/read_from_archive/name";
        // INT32_MAX is refused because length + 1 would overflow. A buffer from the caller needs
        // that extra byte as well.
        if (length == INT32_MAX || !(buffer = static_cast<char *>(mm__malloc(tag, length + 1))))
            qtar__fatal(14, "cannot allocate memory for %s\n", tag);
    }
    CodecState &c = codec();
    int32_t got = 0;
    while (got < length) {
        // Published before each record is requested, since a volume change may happen there and
        // qtar__check_swap_header acts only while bytes are left.
        c.data_left = length - got;
        char *r = qtar__next_record();
        if (!r) qtar__fatal(52, "unexpected EOF on backup image file\n");
        // Copies up to the block's end in one go: 1300 bytes with 1024 left in the block go as
        // 1024 and 276. Handing back the last byte's record also skips its padding.
        int32_t in_block = static_cast<int32_t>(qtar__block_end() - r);
        int32_t n = std::min(length - got, in_block);
        std::memcpy(buffer + got, r, static_cast<size_t>(n));
        got += n;
        qtar__use_records(r + n - 1);
    }
    c.data_left = 0;
    buffer[length] = 0;
    return buffer;
}

extern "C" void qtar__check_swap_header(void)
{
    CodecState &c = codec();
    if (c.data_left <= 0) return;
    qtar_entry repeated{};
    char *r = nullptr;
    qtar_entry *reading = c.reading;
    int32_t left = c.data_left;
    if (qtar__read_header(&r, &repeated) != QTAR_HEADER_OK)
        qtar__fatal(52, "incorrect file header encountered after tape swap\n");
    // qtar__read_header has just pointed reading at the local entry, which dies on return, so the
    // interrupted entry is put back.
    c.reading = reading;
    c.data_left = left;
    qtar__use_records(r + QTAR_RECORD - 1);
    // Refreshes mode, time, ids and kinds of the interrupted entry; its path and size are not
    // touched by the decoding.
    if (c.reading && c.settings.index_open) {
        int is_ustar = 0;
        qtar__decode_header(r, c.reading, &is_ustar, 0);
    }
}
