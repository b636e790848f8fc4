// The listing line of -t and -v, mode strings and type bits.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/messaging/message_output.h"
#include "programs/archive/format/archive.h"
#include "programs/archive/format/internal/archive_internal.h"

using namespace kd::qtar;

namespace
{

// Old and normal headers have no directory type of their own, so a trailing slash in the path
// decides between d and -. A type outside the table gets a question mark.
char type_letter(char type, const qtar_entry *e, int verbosity)
{
    switch (type) {
    case LF_OLDNORMAL:
    case LF_NORMAL: {
        size_t n = std::strlen(e->path);
        return n && e->path[n - 1] == '/' ? 'd' : '-';
    }
    case LF_MULTIPART:
        return verbosity >= 3 ? 'm' : '-';
    }
    static const struct {
        char type, letter;
    } letters[] = {
        {LF_LINK, '-'},       {LF_SYMLINK, 'l'},    {LF_CHR, 'c'},      {LF_BLK, 'b'},
        {LF_DIR, 'd'},        {LF_FIFO, 'p'},       {LF_CONTIG, 'C'},   {LF_SOCK, 's'},
        {LF_LABEL, 'L'},      {LF_COMPRESSED, 'z'}, {LF_NAMEREC, 'N'},  {LF_LINKREC, '-'},
        {LF_SYMLINKREC, 'l'}, {LF_ATTRIBUTES, 'a'}, {LF_SPARSE, '-'},   {LF_VERSION, 'V'},
        {LF_ALEVEL, 'A'},     {LF_CWD, 'D'},        {LF_PATH, 'P'},     {LF_SPARSENBO, '-'},
        {LF_PREVDATE, 'B'},   {LF_FSID, '?'},       {LF_NAMETYPE, 'n'}, {LF_NTSTREAM, 'q'},
        {LF_LINKRECNT, '-'},  {LF_OOB, 'O'},        {LF_MSEX, 'T'},     {LF_PAD, 'Z'},
        {LF_SQL, 'Q'},        {LF_NTDB, 'T'},       {LF_EX2K, 'T'},     {LF_TRVQMT_V1, '?'},
        {LF_NDIR, '?'},       {LF_TRVQMT_V2, '?'},  {LF_EOP, 'X'},      {LF_EOB, 'Y'}};
    for (const auto &l : letters)
        if (l.type == type) return l.letter;
    return '?';
}

// Whether a -v line of 1 or 2 leaves the entry out.
bool hidden(char type, qtar_entry *e)
{
    // The index-name hooks update the in_* section flags, so this has to run for each listed entry
    // in image order, even where the answer goes unused.
    CodecState &c = codec();
    if (type != 0 && std::strchr("HJMOPKIU]a", type)) return true;
    if (type == LF_SQL) {
        const char *rest = nullptr;
        // Only a name for which the hook finds no number (-2) is shown. Without the hook every SQL
        // entry is hidden.
        return !(c.names.sql_parse_db_id && c.names.sql_parse_db_id(e->path, &rest) == -2);
    }
    if (type == LF_MSEX && c.names.ntex_index_name)
        return c.names.ntex_index_name(e->path, &c.in_msex, 0) == 0;
    if (type == LF_EX2K && c.names.ex2k_index_name)
        return c.names.ex2k_index_name(e->path, &c.in_ex2k, 0) == 0;
    if (type == LF_NTDB && c.names.ntdb_index_name)
        return c.names.ntdb_index_name(e->path, &c.in_ntdb, 0) == 0;
    // Any other type is hidden while a database's data or log section is open. Database items
    // whose hook is not set end up here too.
    return c.in_msex || c.in_ex2k || c.in_ntdb;
}

void owner_text(const char *field, int header_names, uint32_t id, char *out, size_t size)
{
    // Prefers the header's name, then a question mark for the unknown id, then the number. The
    // precision bounds the read, because a field from an image may lack its terminator.
    if (header_names && field[0]) {
        std::snprintf(out, size, "%.*s", QTAR_LEN_OWNER, field);
    } else if (id == QTAR_ID_UNKNOWN) {
        std::snprintf(out, size, "?");
    } else {
        std::snprintf(out, size, "%u", id);
    }
}

int64_t listed_size(char type, const qtar_entry *e, int64_t listing_size)
{
    if (type == LF_MULTIPART || type == LF_TRVQMT_V2) return listing_size;
    // Tested before the link and sparse types, so a flagged entry shows its record's size even
    // when it is one of those. The size follows the 8-byte flags word, and memcpy avoids any
    // alignment demand on the record.
    if ((e->flags & QTAR_ENTRY_FLAG_SIZE64) && e->source_record) {
        int64_t size = 0;
        std::memcpy(&size, static_cast<const char *>(e->source_record) + sizeof(uint64_t),
                    sizeof size);
        return size;
    }
    if (type == LF_SYMLINK || type == LF_LINKREC || type == LF_SYMLINKREC || type == LF_LINKRECNT)
        return 0;
    if (type == LF_SPARSE || type == LF_SPARSENBO) return listing_size;
    return e->size;
}

} // namespace

extern "C" void qtar__mode_string(const qtar_entry *e, char *text)
{
    static const char letters[] = "rwxrwxrwx";
    // Shifts 0400 right once per letter, from owner read to others execute. Set-id bits then
    // replace the execute letter: 04755 gives rwsr-xr-x and 04644 gives rwSr--r--, the capital
    // meaning no execute bit. The sticky bit is not shown.
    for (int i = 0; i < 9; ++i)
        text[i] = (e->mode & (0400 >> i)) ? letters[i] : '-';
    if (e->mode & 04000) text[2] = text[2] == 'x' ? 's' : 'S';
    if (e->mode & 02000) text[5] = text[5] == 'x' ? 's' : 'S';
    text[9] = 0;
}

extern "C" void qtar__mode_type_bits(int typeflag, uint16_t *mode)
{
    // Types not named below leave the type bits zero, symbolic links among them. Permissions are
    // kept: 0100644 with LF_DIR becomes 0040644. Zero is tested by itself to make plain that old
    // headers are regular files.
    uint16_t type = 0;
    if (typeflag == 0 || std::strchr("017BGLQSV", typeflag))
        type = QTAR_MODE_REG;
    else if (typeflag == LF_CHR)
        type = QTAR_MODE_CHR;
    else if (typeflag == LF_DIR)
        type = QTAR_MODE_DIR;
    *mode = static_cast<uint16_t>((*mode & ~QTAR_MODE_TYPE) | type);
}

extern "C" void qtar__list_entry(const char *record, int header_names, qtar_entry *e,
                                 int64_t listing_size, const char *extra)
{
    const qtar_codec_settings &s = codec().settings;
    char type = record[QTAR_OFF_TYPEFLAG];
    // Asked before any verbosity test, because it also keeps the database section flags up to
    // date. From verbosity 3 on the answer is ignored and hidden entries are printed.
    bool hide = hidden(type, e);
    if (s.verbosity <= 1) {
        if (!hide) cvprintf("%s\n", e->path);
        return;
    }
    if (s.verbosity == 2 && hide) return;
    if ((type == LF_MSEX || type == LF_NTDB || type == LF_EX2K) && s.verbosity < 3) {
        // The 44 blanks equal the columns of a full line at their minimum widths: 10 for kind and
        // mode, 9 for owner and group, 5 for size, 12 for date, 4 for year and 4 separating
        // blanks. The path therefore lines up with the other entries.
        cvprintf("%44s%s\n", " ", e->path);
        return;
    }

    char kind[12];
    kind[0] = type_letter(type, e, s.verbosity);
    qtar__mode_string(e, kind + 1);
    char user[40], group[40], size[24];
    owner_text(record + QTAR_OFF_UNAME, header_names, e->uid, user, sizeof user);
    owner_text(record + QTAR_OFF_GNAME, header_names, e->gid, group, sizeof group);
    std::snprintf(size, sizeof size, "%lld",
                  static_cast<long long>(listed_size(type, e, listing_size)));

    // Stays as it is when the time cannot be converted.
    char when[32] = "[?]", year[8] = "";
    time_t t = e->mtime;
    struct tm tm {
    };
    char text[32];
    if (localtime_r(&t, &tm) && asctime_r(&tm, text) && std::strlen(text) >= 24) {
        // From "Thu Jan  1 00:00:00 1970" this takes "Jan  1 00:00", and the next line "1970". The
        // time is local.
        std::snprintf(when, sizeof when, "%.12s", text + 4);
        std::snprintf(year, sizeof year, "%.4s", text + 20);
    }
    cvprintf("%s%4s/%-4s %5s %s %s %s", kind, user, group, size, when, year, e->path);

    const char *linkname = record + QTAR_OFF_LINKNAME;
    switch (type) {
    case LF_LINK:
        // The precision is the field's width, as a full link name has no terminator.
        cvprintf(" link to %.100s\n", linkname);
        break;
    case LF_SYMLINK:
        cvprintf(" -> %.100s\n", linkname);
        break;
    case LF_LINKREC:
    case LF_LINKRECNT:
        // For these record types the target is not read from the header's link field; the caller
        // passes it as extra.
        cvprintf(" %s%s\n", "link to ", extra ? extra : "<unknown>");
        break;
    case LF_SYMLINKREC:
        cvprintf(" %s%s\n", "-> ", extra ? extra : "<unknown>");
        break;
    case LF_VERSION:
        // The caller's text goes first, then the session's current one.
        cvprintf(" %s\n", extra ? extra : s.version_text ? s.version_text : "<unknown>");
        break;
    case LF_PATH:
        cvprintf(" %s\n", extra ? extra : s.path_text ? s.path_text : "<unknown>");
        break;
    case LF_CWD:
        cvprintf(" to %s\n", extra ? extra : s.cwd_text ? s.cwd_text : "<unknown>");
        break;
    // Here extra is not text but the record's raw bytes, with listing_size as their length. The
    // line is ended first so that the description starts on its own, and it is printed only for
    // names the parser answers with -2.
    case LF_SQL: {
        cvprintf("\n");
        const char *rest = nullptr;
        if (codec().names.sql_print_db_info && codec().names.sql_parse_db_id &&
            codec().names.sql_parse_db_id(e->path, &rest) == -2)
            codec().names.sql_print_db_info(e->path,
                                            reinterpret_cast<const unsigned char *>(extra),
                                            extra != nullptr ? static_cast<int>(listing_size) : 0);
        break;
    }
    default:
        cvprintf("\n");
    }
}
