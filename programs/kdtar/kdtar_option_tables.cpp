// The letter option table handed to the parser, the KD_* option-name table
// and the usage text.
#include "programs/kdtar/internal/kdtar_internal.h"

#include <array>
#include <cstring>

#include "core/messaging/message_output.h"

namespace kd::qtar
{
namespace
{

// Marks a letter that takes a value. It is combined with the option's code in one field, so code
// that compares bare codes has to mask it off first.
constexpr unsigned V = GO_TAKES_VALUE;

// The codes double as the KD_* table's codes of the letter options.
const go__option kLetters[] = {
    {'a', "", 0, V | 1},  {'A', "", 0, 2},      {'b', "", 0, V | 3},  {'B', "", 0, 4},
    {'c', "", 0, 5},      {'C', "", 0, V | 6},  {'d', "", 0, 7},      {'D', "", 0, 8},
    {'e', "", 0, V | 9},  {'E', "", 0, V | 10}, {'f', "", 0, V | 11}, {'F', "", 0, V | 12},
    {'g', "", 0, V | 13}, {'G', "", 0, 14},     {'h', "", 0, 15},     {'H', "", 0, V | 16},
    {'i', "", 0, 17},     {'I', "", 0, 18},     {'j', "", 0, 19},     {'J', "", 0, 20},
    {'k', "", 0, 21},     {'K', "", 0, V | 22}, {'l', "", 0, 23},     {'L', "", 0, V | 24},
    {'m', "", 0, 25},     {'M', "", 0, V | 26}, {'n', "", 0, V | 27}, {'N', "", 0, V | 28},
    {'o', "", 0, 29},     {'O', "", 0, 30},     {'P', "", 0, 32},     {'q', "", 0, V | 33},
    {'r', "", 0, 34},     {'R', "", 0, 35},     {'s', "", 0, V | 36}, {'S', "", 0, V | 37},
    {'t', "", 0, 38},     {'u', "", 0, 40},     {'U', "", 0, 41},     {'v', "", 0, 42},
    {'V', "", 0, 43},     {'w', "", 0, 44},     {'W', "", 0, V | 45}, {'x', "", 0, 46},
    {'X', "", 0, V | 47}, {'y', "", 0, V | 48}, {'Y', "", 0, 49},     {'?', "", 0, 50},
    {'z', "", 0, 51},     {'Z', "", 0, 52},     {0, nullptr, 0, 0},
};

// Ties an option code, without the value mark, to its KD_* name.
struct NameRow {
    int code;
    const char *name;
};

// Letters and names meet through the code: 'L' is V | 24 in the letter table and 24 is KD_LEVEL
// here, so a code changed in one table must be changed in the other. Codes such as 31, 39 and
// those from 54 up have a name but no letter, while codes such as 1 and 4 have a letter but no row
// here. Rows are found by their code, not by their index, so gaps do no harm.
const NameRow kNamed[] = {
    {2, "KD_NO_EXT_ATTR"},
    {3, "KD_BLOCKING_FACTOR"},
    {5, "KD_CREATE"},
    {8, "KD_DUMP_DIR_ONLY"},
    {11, "KD_DEVICE"},
    {13, "KD_BDF"},
    {14, "KD_INDEX"},
    {15, "KD_FOLLOW_LINKS"},
    {16, "KD_CLIENT"},
    {17, "KD_IGNORE_ZERO_RECS"},
    {20, "KD_DEBUG"},
    {21, "KD_KEEP_EXISTING_FILES"},
    {23, "KD_LOCAL_FILESYS"},
    {24, "KD_LEVEL"},
    {25, "KD_USE_CURRENT_DTM"},
    {27, "KD_OWNER_ID"},
    {29, "KD_OLD_ARCH"},
    {30, "KD_EXTRACT_ONCE"},
    {31, "KD_EXTRACT_PRO"},
    {32, "KD_GEN_SPARSE"},
    {35, "KD_BE_ROOT"},
    {36, "KD_REPLACE"},
    {38, "KD_LIST"},
    {39, "KD_COMPTIME"},
    {40, "KD_HONOR_IN_USE_LOCK"},
    {41, "KD_WRITE_HISTORY_FILE"},
    {42, "KD_VERBOSE"},
    {44, "KD_HONOR_LOCK"},
    {46, "KD_EXTR"},
    {51, "KD_VOLUME_LABEL"},
    {52, "KD_COMPRESS"},
    {54, "KD_BACKUPOWNER"},
    {57, "KD_SKIP_CDFS"},
    {58, "KD_CHK_MNTTAB"},
    {59, "KD_CLEARA"},
    {60, "KD_CLIENT_LOG"},
    {61, "KD_CROSS_MOUNTPOINTS"},
    {62, "KD_DISPLAY_DEPTH"},
    {63, "KD_EXTRACT_EDCF"},
    {66, "KD_NAMETYPE"},
    {67, "KD_GUI"},
    {68, "KD_HIGH_LATENCY"},
    {69, "KD_HOME_DIR"},
    {70, "KD_INCR_RESTORE"},
    {72, "KD_JOB"},
    {78, "KD_SKIP_LOCKED_FILES"},
    {79, "KD_HONOR_MARKER_FILES"},
    {80, "KD_MAX_SECT"},
    {82, "KD_NDMP_BU_TYPE"},
    {83, "KD_NICE"},
    {84, "KD_NO_MOD_CHK"},
    {85, "KD_NO_CHASE_LINKS"},
    {86, "KD_NO_INDEx_FILTER"},
    {87, "KD_NO_RMDIR_CHK"},
    {88, "KD_NON_QUOTA_TREE"},
    {89, "KD_NOSTAT"},
    {90, "KD_NTDB"},
    {91, "KD_KDTOOL"},
    {94, "KD_PRE20"},
    {95, "KD_CVDDB"},
    {96, "KD_DV"},
    {98, "KD_READ_RDF"},
    {100, "KD_RESTART"},
    {102, "KD_RMT_NTDB"},
    {106, "KD_SHM"},
    {107, "KD_STAT"},
    {111, "KD_TIMERS"},
    {114, "KD_UPDATE_DTU"},
    {116, "KD_USE_CTIME"},
    {117, "KD_VERIFY_ARCHIVE"},
    {121, "KD_PQT"},
    {122, "KD_SOWI_N"},
    {123, "KD_allowdiffspldev"},
};

// One entry is one line of output without its line end. A letter or extended option added to the
// parser does not show up here by itself; its line has to be added by hand. The number of lines is
// taken from the array's size, so a new line needs no other change, and there is no null entry at
// the end.
const char *const kUsage[] = {
    "kdtar: valid options:",
    "-A        Suppress backup and restore of extended attributes",
    "-b N      Blocking factor N (block size = Nx512 bytes)",
    "-B        Reblock as we read (for reading 4.3BSD pipes)",
    "-c        Create a backup image",
    "-C D      Change to directory D before next pathname",
    "-d        Find differences between backup image and file system",
    "-D        Don't dump the contents of directories, just the directory",
    "-e I      Use volume id I",
    "-E F      Use volume id file F",
    "-f [H:]F  Read/write backup image from file or device F (or hostname:F)",
    "-F N      Position to file number N on tape",
    "-g F      Use backup description file F",
    "-G        Generate index file with positions of backed up image files on media",
    "-h        Don't dump symbolic links; dump the files they point to",
    "-H H      Read or write files from or to host H",
    "-i        Ignore blocks of zeros in the backup image, (normally means EOF)",
    "-J[J]...  Enable debug mode; the more J's, the more debug info",
    "-k        Keep existing files, don't overwrite them from the backup image",
    "-K N      Set driver debug flags from N (hex number)",
    "-l        Stay in local file system (like dump(8)) when archiving",
    "-L N      Use backup level N (for incremental backups)",
    "-m        Don't extract file modified time",
    "-M D:V    Set device option D to value V",
    "-n I      Use owner ID I",
    "-o        Write an old V7 format backup image, rather than ANSI format",
    "-O        Stop after extracting first occurrence of each path",
    "-P        Perform sparse file compaction during create (-c and -g ops)",
    "-q S      Use string S to directly position tape (quick restoration)",
    "-R        Run as root, if authorized",
    "-s ,P,R,  Replace prefix P with string R",
    "-S O      Turn off option O (can negate -G, -U, -z, or -a for all three)",
    "-t        List a table of contents of a backup image",
    "-U        Write backup history entry (only if -g used as well)",
    "-v        Verbosely list what files we process",
    "-V        Show kdtar version number",
    "-w        Honor advisory file locks",
    "-x        Extract files from a backup image",
    "-X S:V    Set extended option \"S\" to value \"V\" (see below)",
    "-y F      Write status information to file F",
    "-z        Create or display a volume label",
    "-Z        Compress data before writing to backup image",
    "-?        Print this usage message",
    "",
    "    Extended options for use with -X:",
    "        \"keepvol:[<n> ]<timeunits>\"",
    "        \"writewindow:[<n> ]<timeunits>\"",
    "        crossmp",
    "        depth:<max>",
    "        edcf",
    "        family:<family>",
    "        label",
    "        ndmptype:<ndmp-backup-type>",
    "        nochaselinks",
    "        stat",
    "        nostat",
    "        nonquotatree",
    "        transliterate",
    "        overwrite",
    "        pre20",
    "        reuse",
    "        tag:<volume-tag>",
    "        unlabel",
    "        updtu",
    "        chkmnttab",
    "        clientlog:<path>",
    "        incrrestore",
    "        verifyarchive",
    "        allowdiffspldev",
};

} // namespace

// Hands out the static table itself, so the pointer stays valid for the whole run and the caller
// has nothing to free. The table ends at the row whose long_name is null.
const go__option *letter_table()
{
    return kLetters;
}

// The reverse of the letter table: from a code back to the letter the user typed, or 0 when the
// code has no letter, as with 31 and 39.
int letter_of(unsigned code)
{
    // Both codes are cut with GO_CODE_MASK, so bits outside the mask play no part in the match.
    // The loop stops on the null long_name of the last row, which means that a new letter row must
    // have a long_name that is not null, or the rows after it are not reached.
    for (const go__option *o = kLetters; o->long_name; ++o)
        if ((o->code & GO_CODE_MASK) == (code & GO_CODE_MASK)) return o->letter;
    // 0 is also the letter of the closing row, so it cannot be mistaken for an option.
    return 0;
}

// Separates two kinds of missing name. An unknown code clears found and gives null; a known code
// without a row sets found and gives a text that is not null.
const char *option_name(unsigned code, int *found)
{
    // The value mark is removed first, so V | 11 and 11 both give KD_DEVICE. The range test then
    // runs on the bare code; with the mark still in place a letter that takes a value would miss
    // its row.
    unsigned c = code & ~GO_TAKES_VALUE;
    *found = (c >= 1 && c <= 123) || c == 255;
    // Codes 1 to 123 and 255 count as known, so 0, 124 and 254 end here. A named option with a
    // code above 123 needs the range widened as well as a row in the table.
    if (!*found) return nullptr;
    for (const NameRow &r : kNamed)
        if (static_cast<unsigned>(r.code) == c) return r.name;
    // Reached by known codes without a row, such as 1, 53 or 255. Callers can use the pointer, but
    // they learn nothing about the option from it.
    return "";
}

} // namespace kd::qtar

// Gives the usage text to callers outside the namespace. They must go by count, because no null
// marks the end of the lines.
extern "C" const char *const *qtar__usage_lines(int *count)
{
    *count = static_cast<int>(std::size(kd::qtar::kUsage));
    // The lines are static and read-only, and remain owned by this table.
    return kd::qtar::kUsage;
}
