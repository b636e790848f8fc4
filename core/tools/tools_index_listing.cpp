/* The index listing: ascii index lines as readable text. The listing keeps
 * its own path stack so that it can print full paths and check the order
 * of names and the nesting of directories without a database. */
#include "core/catalog/index/index_database.h"
#include "core/tools/tools.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/uuid.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

constexpr int kText = 4;
constexpr int kError = 7;
constexpr size_t kLineCopy = 1026;
constexpr int kPathShown = 1024;
// fgets keeps at most 299 characters of a line here. A body of 298 plus its newline just fits, and
// a longer line arrives as 299 characters without one; both reach kLineTooLong, so an overlong
// line is refused and never handled in pieces.
constexpr int kReadBuffer = 300;
constexpr int kLineTooLong = 298;
constexpr int kUnderflowReports = 10;

// size must be at least 1, since size - 1 would wrap at zero. The result is terminated in every
// case: with size 9, at most 8 characters are copied.
void cut_copy(char *to, size_t size, const char *text)
{
    size_t n = strnlen(text, size - 1);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

// The three tests decide which descriptive lines appear. A pattern search silences them all, so
// that matches stand alone. describe_d lines also vanish in a sections listing, while describe_b
// lines stay there and vanish in a brief one.
bool describe(const qtl_ilist_state *s)
{
    return !s->options->quiet && !s->pattern_mode;
}
bool describe_d(const qtl_ilist_state *s)
{
    return describe(s) && !s->options->sections;
}
bool describe_b(const qtl_ilist_state *s)
{
    return describe(s) && !s->options->brief;
}

// Shows the time in the local time zone, so the same index can list differently on another host.
void print_date(const char *prefix, long value)
{
    time_t t = static_cast<time_t>(value);
    struct tm tm {};
    localtime_r(&t, &tm);
    tio__printf(kText, "%s %04d/%02d/%02d.%02d:%02d\n", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
}

void begin_volume(const qtl_ilist_state *s)
{
    // From the second section on a blank line sets the new volume apart from the entries listed
    // before it.
    const char *lead = s->file_section >= 2 ? "\n" : "";
    if (s->tag[0] != '\0')
        tio__printf(kText, "%s** Begin volume %s, tag %s, file %d, section %d:\n", lead, s->volume,
                    s->tag, s->file_number, s->file_section);
    else
        tio__printf(kText, "%s** Begin volume %s, file %d, section %d:\n", lead, s->volume,
                    s->file_number, s->file_section);
}

/* An entry after the listing left the include path by more "-" lines
 * than it had "+" lines inside it. */
void report_ascent(qtl_ilist_state *s)
{
    // ascend() raises this flag when the include directory itself is closed, and the next "i" line
    // lowers it. Until then each further entry is out of place.
    if (!s->ascended) return;
    // The error message stops after ten reports, but the remark in the listing below goes on for
    // each case, so a damaged index does not flood the error output.
    if (++s->underflows <= kUnderflowReports)
        tio__printf(kError, "ERROR: path stack underflows include path at line %d\n", s->line);
    if (!s->options->sections)
        tio__printf(kText, "** Path stack underflows include path at line %d\n", s->line);
}

/* The name the path holds at the current level: what the previous entry
 * of this directory left there (a directory's name ends at its '/'). */
std::string previous_name(const qtl_ilist_state *s)
{
    // path_length marks the end of the current directory, and the text behind it is left over on
    // purpose. After leaving "a/b/" the length is back at 2 while the buffer still reads "a/b/",
    // so the previous name is "b".
    const char *p = s->path + s->path_length;
    return std::string(p, std::strcspn(p, "/"));
}

// Has to run before the new name is put into the path, because the previous name lives only there.
// The comparison is by bytes and strict: after "b", both "a" and a second "b" are reported, and so
// is "B" after "a".
void sort_check(const qtl_ilist_state *s, const char *name)
{
    if (!s->options->sort_check) return;
    std::string prev = previous_name(s);
    if (prev.empty() || std::strcmp(prev.c_str(), name) < 0) return;
    tio__printf(kText, "*** sort check (line %d) ***\n", s->line);
    // A sections listing prints no paths of its own, so the two names are spelled out there.
    if (!s->options->sections) return;
    std::string dir(s->path, static_cast<size_t>(s->path_length));
    tio__printf(kText, "File 1: \"%s\"\n", (dir + prev).c_str());
    if (*name == '\0')
        tio__printf(kText, "File 2: \"%s[null leafname]\"\n", dir.c_str());
    else
        tio__printf(kText, "File 2: \"%s\"\n", (dir + name).c_str());
}

/* Puts name into the path at the current level, as far as it fits. */
void set_leaf(qtl_ilist_state *s, const char *name)
{
    // path_length stays as it is, so the next entry overwrites this name. The length must be below
    // the size of the path, which descend() ensures.
    cut_copy(s->path + s->path_length, sizeof s->path - static_cast<size_t>(s->path_length), name);
}

bool matches(const qtl_ilist_state *s, const char *text)
{
    // With nocase only the text is lowered. The pattern is used as it stands and must therefore
    // arrive in lower case.
    if (!s->options->nocase) return std::strstr(text, s->pattern) != nullptr;
    std::string lower = text;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::strstr(lower.c_str(), s->pattern) != nullptr;
}

void entry(qtl_ilist_state *s, const char *name)
{
    report_ascent(s);
    sort_check(s, name);
    set_leaf(s, name);
    if (s->pattern_mode) {
        // The pattern is held against the whole path, so a directory name that matches brings out
        // every entry below it.
        if (matches(s, s->path)) {
            tio__printf(kText, "Position: %s\n", s->position);
            tio__printf(kText, "%s\n", s->path);
        }
    } else if (!s->options->sections) {
        tio__printf(kText, "%s\n", s->path);
    }
}

void error_entry(qtl_ilist_state *s, const char *name, const char *prefix)
{
    report_ascent(s);
    sort_check(s, name);
    set_leaf(s, name);
    if (!s->options->sections) tio__printf(kText, "%s (error)\n", s->path);
    // The reason comes on a following "#" line, so the lead text waits here. Only the pointer is
    // kept, which is enough for the string literals passed in.
    s->error_prefix = prefix;
}

bool descend(qtl_ilist_state *s, const char *name, bool plus)
{
    // The stack has QTL_ILIST_LEVELS places; going on would write past its end, so the listing
    // stops.
    if (s->depth >= QTL_ILIST_LEVELS) {
        tio__printf(kError, "ERROR: directory nesting too deep at line %d\n", s->line);
        return false;
    }
    report_ascent(s);
    /* the level is pushed even when the name does not fit, so that the
     * directory's "-" line leaves the right level */
    s->stack[s->depth++] = s->path_length;
    size_t len = std::strlen(name);
    // The 2 allows for a '+' and a '/', and the strict comparison leaves one more byte for the
    // terminator.
    if (static_cast<size_t>(s->path_length) + len + 2 < sizeof s->path) {
        sort_check(s, name);
        // A "+" line with "src" gives "src/", a "=" line gives "src+/". A name that already ends
        // in '/' gets no second one, and an empty name becomes "/".
        std::string add = name;
        if (plus) add += '+';
        if (add.empty() || add.back() != '/') add += '/';
        // Copying the terminator as well cuts off names left from an earlier directory. Otherwise
        // the first entry in here would be sort-checked against one of them.
        std::memcpy(s->path + s->path_length, add.c_str(), add.size() + 1);
        s->path_length += static_cast<int>(add.size());
        // depth already counts this directory. In quiet mode with an include depth of 3, the first
        // two levels are passed over and the third is the first one printed.
        if (!s->options->sections && !s->pattern_mode &&
            (!s->options->quiet || s->depth >= s->incl_depth))
            tio__printf(kText, "%s\n", s->path);
    }
    if (s->path_length > kPathShown)
        tio__printf(kError, "ERROR: pathname overflow (%d) at line %d: %s\n", s->path_length,
                    s->line, s->path);
    return true;
}

bool ascend(qtl_ilist_state *s)
{
    if (s->depth == 0) {
        tio__printf(kError, "ERROR: path stack underflow at line %d\n", s->line);
        return false;
    }
    // The depth is compared before the level is dropped. With an include depth of 2, a "-" at
    // depth 2 closes the include directory and raises the flag; another at depth 1 goes beyond it
    // and is reported.
    if (s->depth < s->incl_depth)
        report_ascent(s);
    else if (s->depth == s->incl_depth)
        s->ascended = 1;
    // Only the length goes back. The directory's name stays in the buffer for the next sort check.
    s->path_length = s->stack[--s->depth];
    return true;
}

void stat_line(const qtl_ilist_state *s, const char *value)
{
    qix__stat_data sd;
    // The data is parsed even in quiet mode, so bad stat data is reported although good data is
    // not shown.
    if (!qix__parse_stat_line(value, 0, &sd, nullptr)) {
        tio__printf(kText, "*** bad stat data (line %d) ***\n", s->line);
        return;
    }
    if (s->options->quiet) return;
    time_t t = static_cast<time_t>(sd.mtime);
    struct tm tm {};
    localtime_r(&t, &tm);
    tio__printf(kText, "** Stat: %s %04d/%02d/%02d.%02d:%02d\n", value, tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

void checkpoint(const char *value)
{
    uu_uuid u;
    int err = 0;
    if (!uu__from_string(&u, value, &err))
        tio__printf(kText, "** Checkpoint UUID: invalid\n");
    else if (uu__compare(&u, &uu__nil) == 0)
        tio__printf(kText, "** Checkpoint UUID: nil\n");
    else
        tio__printf(kText, "** Checkpoint UUID: %s\n", value);
}

long block_of(const char *position)
{
    // Eight characters and a terminator: the block number is the leading eight hex digits, so
    // "0000001f" gives 31.
    char head[9];
    cut_copy(head, sizeof head, position);
    return std::strtol(head, nullptr, 16);
}

int include_depth(const char *path)
{
    // Steps through the path one component at a time and stops at its end, when the scan no longer
    // moves, or at the nesting limit.
    int n = 0;
    unsigned short len = 0;
    for (const char *p = path; *p != '\0' && n < QTL_ILIST_LEVELS; ++n) {
        const char *next = fs__next_leaf_com(p, &len, FS_SYNTAX_NETWORK);
        if (next == p) break;
        p = next;
    }
    return n;
}

/* Step 2 and 3: the description of a volume or an inclusion waits for the
 * lines that complete it ("X" after "@", "a" after "i"). */
void pending(qtl_ilist_state *s, char type)
{
    const qtl_ilist_options *o = s->options;
    if (s->volume_pending && type != 'X') {
        s->volume_pending = 0;
        // The section is still -1 before the first "f" line, and then that line announces the
        // volume. Later a new volume carries the image on: after section 1, the next "@" makes it
        // section 2.
        if (s->file_section >= 1) {
            ++s->file_section;
            if (!o->quiet && !o->sections) begin_volume(s);
            // Once the summary row is out, a further volume gets a row of its own. Before that,
            // the summary row will name the volume itself.
            if (o->sections && s->summary_printed && !o->brief)
                tio__printf(kText, "               %-16s%s%s\n", s->volume,
                            s->tag[0] != '\0' ? " " : "", s->tag);
        }
    }
    // The "a" line passes by without clearing the flag, so the row is printed by the line after
    // it, when incl_level has its new value.
    if (s->incl_pending && type != 'a') {
        s->incl_pending = 0;
        if (o->sections && !o->brief) {
            // The summary row appears once per image, ahead of its first inclusion; later
            // inclusions add just their own row.
            if (!s->summary_printed) {
                time_t t = static_cast<time_t>(s->create_time);
                struct tm tm {};
                localtime_r(&t, &tm);
                // No "f" line has been seen when the file number is still -1, and the file and
                // section columns stay blank.
                if (s->file_number >= 0)
                    tio__printf(kText, "%04d/%02d/%02d.%02d:%02d %-16s %-12s %3d %3d %2d\n",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, s->volume, s->tag, s->file_number, s->file_section,
                                s->level);
                else
                    tio__printf(kText, "%04d/%02d/%02d.%02d:%02d %-16s         %-12s %2d\n",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, s->volume, s->tag, s->level);
                s->summary_printed = 1;
            }
            tio__printf(kText, "                  %2d %s\n", s->incl_level, s->include);
        }
    }
}

} // namespace

// Keeps the options and pattern pointers without copying, so both must outlive the state. File,
// section, time and levels start at -1 to tell "not seen yet" from a real zero.
const qtl_ilist_options *qtl__ilist_init(const qtl_ilist_options *options, const char *pattern,
                                         qtl_ilist_state *state)
{
    std::memset(state, 0, sizeof *state);
    state->options = options;
    state->pattern = pattern != nullptr ? pattern : "";
    state->pattern_mode = state->pattern[0] != '\0';
    state->file_number = state->file_section = -1;
    state->create_time = state->level = state->incl_level = -1;
    return options;
}

// Takes one line with or without its line end; the state must come from qtl__ilist_init. The
// answer is 0 only when a directory line overruns or underruns the path stack.
int qtl__ilist_line(const char *text, qtl_ilist_state *s)
{
    char line[kLineCopy + 1];
    cut_copy(line, sizeof line, text);
    ++s->line;
    size_t n = std::strlen(line);
    // The newline goes first and the carriage return second, so that a line ending in both loses
    // both.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    const qtl_ilist_options *o = s->options;
    char type = line[0];
    // On an empty line value points at the terminator, as the bytes behind it have not been set.
    const char *value = n > 0 ? line + 1 : line;

    // Runs before the switch so that a waiting volume or inclusion is described ahead of whatever
    // this line prints.
    pending(s, type);
    // An error reason counts only directly after its entry; a different line in between discards
    // the waiting text.
    if (type != '#') s->error_prefix = nullptr;

    switch (type) {
    case ' ':
        entry(s, value);
        break;
    case '+':
    case '=':
        return descend(s, value, type == '=') ? 1 : 0;
    case '-':
    case '^':
        return ascend(s) ? 1 : 0;
    case 'E':
        error_entry(s, value, "** The preceding directory was not saved.");
        break;
    case 'e':
        error_entry(s, value, "** The preceding file was not saved.");
        break;
    case '#':
        if (s->error_prefix != nullptr && !o->brief && !s->pattern_mode) {
            tio__printf(kText, "%s  The error was:\n\"%s\"\n", s->error_prefix, value);
            s->error_prefix = nullptr;
        }
        break;
    case '@':
        cut_copy(s->volume, sizeof s->volume, value);
        // The "X" line is optional, and without this a volume lacking one would be shown with the
        // tag of the volume before.
        s->tag[0] = '\0';
        s->volume_pending = 1;
        break;
    case 'X':
        cut_copy(s->tag, sizeof s->tag, value);
        break;
    case 'f': {
        long v = std::strtol(value, nullptr, 10);
        // In a pattern search the section number thus stays at -1, which also keeps pending() from
        // announcing volumes.
        if (s->pattern_mode || v <= 0) break;
        s->file_number = static_cast<int>(v);
        if (s->file_section < 1) {
            s->file_section = 1;
            s->summary_printed = 0; /* a new backup image */
        }
        if (s->volume[0] != '\0' && !o->quiet && !o->sections) begin_volume(s);
        break;
    }
    case 'i':
        // The path starts again from the root. Emptying the text as well as the length keeps the
        // first entry from being sort-checked against the previous inclusion.
        s->ascended = 0;
        s->path[0] = '\0';
        s->path_length = 0;
        s->depth = 0;
        cut_copy(s->include, sizeof s->include, value);
        s->incl_depth = include_depth(s->include);
        if (describe_d(s))
            tio__printf(kText, "** Include path %s (depth %d)\n", s->include, s->incl_depth);
        s->incl_pending = 1;
        break;
    case 'a':
        s->incl_level = std::atoi(value);
        break;
    case 'l':
        s->level = std::atoi(value);
        break;
    case 't':
        // Stored even when nothing is printed, since the summary row in pending() needs it.
        s->create_time = std::atoi(value);
        if (describe_b(s)) print_date("** Backup image create time:", std::atol(value));
        break;
    case 'T':
        if (describe_b(s)) print_date("** Volume create time:", std::atol(value));
        break;
    case ':':
        if (describe_b(s)) tio__printf(kText, "** Host: %s\n", value);
        break;
    case 'd':
        if (describe_b(s)) tio__printf(kText, "** Device: %s\n", value);
        break;
    case 'b':
        if (describe_b(s)) tio__printf(kText, "** Blocking: %s\n", value);
        break;
    case 'r':
        if (describe_b(s)) tio__printf(kText, "** Root: %s:\n", value);
        break;
    case 'C':
        if (describe_b(s)) checkpoint(value);
        break;
    case 'F':
        if (describe_b(s)) {
            const char *state = std::strcmp(value, "0") == 0   ? "incomplete"
                                : std::strcmp(value, "2") == 0 ? "complete"
                                                               : "?";
            tio__printf(kText, "** Index: %s (%s)\n", value, state);
        }
        break;
    case 'N':
        if (describe_d(s)) {
            static const char *const kTypes[] = {"unknown", "unix", "apollo", "nt"};
            unsigned long v = std::strtoul(value, nullptr, 16);
            tio__printf(kText, "** Name type: %s (%s)\n", value, v < 4 ? kTypes[v] : "?");
        }
        break;
    case 'V':
        if (describe_d(s)) {
            // With a comma, the text behind it names the creator, so "x,y" shows "y"; without one
            // the whole value is taken as a version.
            const char *comma = std::strchr(value, ',');
            if (comma != nullptr)
                tio__printf(kText, "** Backup image created using %s\n", comma + 1);
            else
                tio__printf(kText, "** Backup image created using KD version %s\n", value);
        }
        break;
    case 'n':
        if (describe_d(s)) tio__printf(kText, "** NDMP index (version, type, edcf): %s\n", value);
        break;
    case 'I':
        if (describe_d(s)) tio__printf(kText, "** File system id: %s\n", value);
        break;
    case 'L':
        if (describe_d(s)) tio__printf(kText, "** LAMX: %s\n", value);
        break;
    case 'P':
        if (describe_d(s)) tio__printf(kText, "** Previous date: %s\n", value);
        break;
    case 'v':
        if (describe_d(s)) tio__printf(kText, "** Env var: %s\n", value);
        break;
    case 'u':
    case 'g':
        if (describe_d(s) && o->stat)
            tio__printf(kText, type == 'u' ? "** Usr map: %s\n" : "** Grp map: %s\n", value);
        break;
    case 's':
        if (o->stat && !o->sections && !s->pattern_mode) stat_line(s, value);
        break;
    case 'p':
        // The number in brackets is the distance in blocks from the position before, so the old
        // one is replaced only afterwards. The first position has none before it and shows 0.
        if (!s->pattern_mode && !o->quiet && !o->sections)
            tio__printf(kText, "** Position string for data that follows is \"%s\" (%ld)\n", value,
                        s->position[0] != '\0' ? block_of(value) - block_of(s->position) : 0L);
        cut_copy(s->position, sizeof s->position, value);
        break;
    case 'c':
        if (describe_d(s)) tio__printf(kText, "** Following pathnames are relative to %s\n", value);
        break;
    case 'D':
        if (!o->sections) tio__printf(kText, "NDMP \".\" directory with inode: %s\n", value);
        break;
    case 'S':
        if (s->pattern_mode ? matches(s, value) : !o->sections)
            tio__printf(kText, "NDMP subdirectory: %s\n", value);
        break;
    default:
        if (!o->quiet) tio__printf(kText, "** Unrecognized (line %d): \"%s\"\n", s->line, line);
        break;
    }
    return 1;
}

int qtl__ilist(const char *path, const char *pattern, const qtl_ilist_options *options)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        tio__printf(kError, "ERROR: can't open %s - %s\n", path, std::strerror(errno));
        return 0;
    }
    qtl_ilist_state *s = static_cast<qtl_ilist_state *>(std::malloc(sizeof(qtl_ilist_state)));
    if (s == nullptr) {
        std::fclose(f);
        return 0;
    }
    qtl__ilist_init(options, pattern, s);
    char buf[kReadBuffer];
    int ok = 1;
    while (ok && std::fgets(buf, sizeof buf, f) != nullptr) {
        size_t n = std::strlen(buf);
        bool newline = n > 0 && buf[n - 1] == '\n';
        size_t body = newline ? n - 1 : n;
        if (body >= static_cast<size_t>(kLineTooLong)) {
            // The state counts a line only when it is handled, hence the 1 added in these
            // messages.
            tio__printf(kError, "ERROR: line %d too long\n", s->line + 1);
            ok = 0;
            break;
        }
        // A missing newline is reported, but the line is still handled.
        if (!newline) tio__printf(kError, "ERROR: missing newline on line %d\n", s->line + 1);
        buf[body] = '\0';
        if (body == 0) {
            tio__printf(kError, "ERROR: line %d is empty\n", s->line + 1);
            continue;
        }
        ok = qtl__ilist_line(buf, s);
    }
    std::free(s);
    std::fclose(f);
    return ok;
}
