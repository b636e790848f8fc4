// The options of cd, pwd and ls: their tables and the one parser that
// fills a browse option record, with the checks of each value and of their
// combinations.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the command lines of cd, pwd and ls into one cvt_browse_options record. Each command has
// its own table of switches, whose codes all lead to the same option function, so a switch behaves
// alike wherever it is offered. cvt__parse_browse_options checks values as they arrive and
// combinations once the whole line has been read. On success the caller owns the record and
// releases it with cvt__free_browse_options; on failure the parser has already done so.
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr char kTextTag[] = "CVcvtool/browse option text";

// The tables combine these codes with kValue, and the parser masks them with GO_CODE_MASK, so a
// code must stay within that mask. Numbering starts at 1 because the closing row of each table
// carries 0.
enum : unsigned {
    B_BROWSEMODE = 1,
    B_FS,
    B_HOST,
    B_SELECT,
    B_SNAPSHOT,
    B_VIEWMODE,
    B_NOESCAPE,
    B_LONG,
    B_SHORT,
    B_ONEPERLINE,
    B_BACKUP,
    B_DIRECTORY,
    B_NOERRORS,
    B_CTIME,
    B_NOHEADER,
    B_INODE,
    B_NOBACKUPID,
    B_LABEL,
    B_MAX,
    B_NUMBERFORMAT,
    B_POSITION,
    B_STARTAT,
    B_MTIME,
    B_NOTYPE,
    B_UTIME,
    B_NOSORT,
    B_REVERSE,
};

// The message must take the value as %s and the limit as %d, in that order. An earlier text in the
// slot is freed, so when an option is repeated the last value wins.
bool set_text(char **slot, const char *value, const char *message)
{
    if (std::strlen(value) > CVT_BROWSE_TEXT_MAX) {
        cvt__error(0, message, value, CVT_BROWSE_TEXT_MAX);
        return false;
    }
    if (*slot != nullptr) mm__free(kTextTag, *slot);
    const size_t n = std::strlen(value) + 1;
    *slot = static_cast<char *>(mm__malloc(kTextTag, n));
    // The old text is already gone at this point, so a failure leaves the slot null and the record
    // can still be freed.
    if (*slot == nullptr) {
        cvt__error(0, "Error: can't allocate memory.\n");
        return false;
    }
    std::memcpy(*slot, value, n);
    return true;
}

// A decimal of at most nine digits (so that it fits an int32).
bool decimal(const char *text, int32_t *out)
{
    const size_t n = std::strlen(text);
    // The largest accepted value is 999999999, below the int32 limit of 2147483647; ten digits
    // could exceed it. Leading zeros count towards the nine.
    if (n == 0 || n > 9) return false;
    // Signs and blanks fail this test, so "-5" and "+5" are both refused.
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    *out = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    return true;
}

// Applies one parsed switch to the record and returns false after an error message, which ends the
// parse. Plain switches are counted, and their readers test for nonzero. The text must not be
// null; the parser passes an empty string for a switch without a value.
bool option(cvt_browse_options *o, unsigned code, const char *v)
{
    switch (code) {
    case B_NOESCAPE:
        ++o->noescape;
        return true;
    case B_LONG:
        ++o->long_count;
        return true;
    case B_SHORT:
        ++o->short_count;
        return true;
    case B_ONEPERLINE:
        ++o->oneperline;
        return true;
    case B_BACKUP:
        ++o->backup;
        return true;
    case B_DIRECTORY:
        ++o->directory;
        return true;
    case B_NOERRORS:
        ++o->noerrors;
        return true;
    case B_NOHEADER:
        ++o->noheader;
        return true;
    case B_INODE:
        ++o->inode;
        return true;
    case B_NOBACKUPID:
        ++o->nobackupid;
        return true;
    case B_LABEL:
        ++o->label;
        return true;
    case B_POSITION:
        ++o->position;
        return true;
    case B_NOTYPE:
        ++o->notype;
        return true;
    case B_NOSORT:
        ++o->nosort;
        return true;
    case B_REVERSE:
        ++o->reverse;
        return true;
    case B_MTIME:
    case B_CTIME:
    case B_UTIME:
        // The three time switches share one field, so a second one is refused even if it repeats
        // the first.
        if (o->display_time != CVT_TIME_NONE) {
            cvt__error(0, "Error: only one display time may be selected.\n");
            return false;
        }
        o->display_time = code == B_MTIME   ? CVT_TIME_MTIME
                          : code == B_CTIME ? CVT_TIME_CTIME
                                            : CVT_TIME_UTIME;
        return true;
    case B_HOST:
        // A second host is an error, unlike a repeated --fs or --snapshot, where the later value
        // replaces the earlier.
        if (o->host != nullptr) {
            cvt__error(0, "Error: only one --host specification is permitted.\n");
            return false;
        }
        return set_text(&o->host, v, "Error: hostname \"%s\" can't exceed %d characters.\n");
    case B_BROWSEMODE:
        return cvt__browse_mode_word("--browsemode", v, &o->mode) != 0;
    case B_VIEWMODE:
        return cvt__view_mode_word("--viewmode", v, &o->view) != 0;
    case B_SNAPSHOT:
        // The flag is kept apart from the text so that an empty name still counts as given; cd
        // relies on this to leave snapshot mode.
        o->snapshot_given = 1;
        return set_text(&o->snapshot, v,
                        "Error: snapshot name \"%s\" can't exceed %d characters.\n");
    case B_FS:
        o->fs_given = 1;
        return set_text(&o->fs, v, "Error: filesystem name \"%s\" can't exceed %d characters.\n");
    case B_SELECT:
        // The flag tells cd and ls to use this list instead of the selectors already in the
        // context.
        o->selectors_given = 1;
        return cvt__parse_selector_list(v, &o->selectors) != 0;
    case B_MAX:
        if (o->max_given) {
            cvt__error(0, "Error: only one --max value may be specified.\n");
            return false;
        }
        o->max_given = 1;
        // An empty value is accepted and stored as 0 with max_given set, which sets it apart from
        // a typed "0", refused below.
        if (*v == '\0') {
            o->max = 0;
            return true;
        }
        if (!decimal(v, &o->max) || o->max <= 0) {
            cvt__error(0, "Error: --max value must be decimal, >0.\n");
            return false;
        }
        return true;
    case B_STARTAT:
        if (o->startat_given) {
            cvt__error(0, "Error: only one --startat value may be specified.\n");
            return false;
        }
        o->startat_given = 1;
        if (*v == '\0') {
            o->startat = 0;
            return true;
        }
        // Zero is valid here, unlike for --max, so only the digits are checked.
        if (!decimal(v, &o->startat)) {
            cvt__error(0, "Error: --startat value must be decimal.\n");
            return false;
        }
        return true;
    case B_NUMBERFORMAT:
        return cvt__parse_numberformat("--numberformat", v, &o->number_format) != 0;
    default:
        // Reached when a table row uses a code that has no case above, so a new option needs both.
        cvt__error(0, "Internal error: missing browser case %X\n", code);
        return false;
    }
}

} // namespace

extern "C" {

// Letters differ between the tables: -s is --select here but --short in pwd and ls, and -S is
// --snapshot here but --startat in ls. The row of zeros ends the table.
const go__option cvt__cd_options[] = {
    {'b', "browsemode", 2, B_BROWSEMODE | kValue},
    {'f', "fs", 2, B_FS | kValue},
    {'h', "host", 2, B_HOST | kValue},
    {'s', "select", 2, B_SELECT | kValue},
    {'S', "snapshot", 2, B_SNAPSHOT | kValue},
    {'v', "viewmode", 2, B_VIEWMODE | kValue},
    {0, nullptr, 0, 0},
};

const go__option cvt__pwd_options[] = {
    {'B', "noescape", 4, B_NOESCAPE},
    {'l', "long", 2, B_LONG},
    {'s', "short", 2, B_SHORT},
    {0, nullptr, 0, 0},
};

// --select uses -e here because -s is already --short. The rows reuse the codes of the other
// tables, so option needs no knowledge of which command is running.
const go__option cvt__ls_options[] = {
    {'1', "oneperline", 3, B_ONEPERLINE},
    {'b', "backup", 2, B_BACKUP},
    {'d', "directory", 2, B_DIRECTORY},
    {'E', "noerrors", 4, B_NOERRORS},
    {'B', "noescape", 4, B_NOESCAPE},
    {'c', "ctime", 2, B_CTIME},
    {'e', "select", 2, B_SELECT | kValue},
    {'H', "noheader", 4, B_NOHEADER},
    {'i', "inode", 2, B_INODE},
    {'I', "nobackupid", 4, B_NOBACKUPID},
    {'l', "long", 2, B_LONG},
    {'L', "label", 2, B_LABEL},
    {'M', "max", 3, B_MAX | kValue},
    {'n', "numberformat", 2, B_NUMBERFORMAT | kValue},
    {'p', "position", 2, B_POSITION},
    {'s', "short", 2, B_SHORT},
    {'S', "startat", 2, B_STARTAT | kValue},
    {'t', "mtime", 2, B_MTIME},
    {'T', "notype", 4, B_NOTYPE},
    {'u', "utime", 2, B_UTIME},
    {'v', "viewmode", 2, B_VIEWMODE | kValue},
    {'X', "nosort", 4, B_NOSORT},
    {'r', "reverse", 3, B_REVERSE},
    {0, nullptr, 0, 0},
};

KDTOOL_API int cvt__parse_browse_options(int argc, char **argv, int flags, const go__option *table,
                                         cvt_browse_options *out)
{
    *out = cvt_browse_options{};
    go__result *r = nullptr;
    // The command's own name in argv[0] is skipped. A failure here returns with the record still
    // empty, so nothing has to be freed.
    if (!go__parse(flags, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    go__item it{};
    int err = 0;
    bool ok = true;
    // The loop stops at the first bad item, which keeps one mistake from producing a string of
    // messages.
    while (ok && go__next(r, &it)) {
        if (kd::cvt::interrupted) {
            ok = false;
            break;
        }
        // Names are collected without limiting their number; cd rejects more than one itself, and
        // pwd only warns about them.
        if (it.code == GO_NAME) {
            if (std::strlen(it.text) > CVT_BROWSE_TEXT_MAX) {
                cvt__error(0, "Error: pathname \"%s\" can't exceed %d characters.\n", it.text,
                           CVT_BROWSE_TEXT_MAX);
                ok = false;
            } else if (!tx__add_to_text_list(&out->paths, it.text, 0, &err)) {
                cvt__error(err, "Error: can't add to text list\n");
                ok = false;
            }
            continue;
        }
        ok = option(out, it.code & GO_CODE_MASK, it.text != nullptr ? it.text : "");
    }
    go__free(&r);
    // Combinations are checked after the loop so that the order of switches does not matter: "-t
    // -l" is accepted just like "-l -t".
    if (ok && out->long_count && out->short_count) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    if (ok && out->display_time != CVT_TIME_NONE && !out->long_count) {
        cvt__error(0, "Error: time selection is meaningful only with --long/-l.\n");
        ok = false;
    }
    // Texts, selectors and names gathered before the error are released here, since the caller
    // does not free a record after a failed parse.
    if (!ok) cvt__free_browse_options(out);
    return ok ? 1 : 0;
}

KDTOOL_API void cvt__free_browse_options(cvt_browse_options *o)
{
    // These three strings come from set_text, so they are freed under its tag.
    for (char **p : {&o->host, &o->snapshot, &o->fs})
        if (*p != nullptr) mm__free(kTextTag, *p);
    // When cd has taken over the selectors this pointer is null, and the list lives on in the
    // browse context.
    cvt__free_selectors(&o->selectors);
    tx__free_text_list(&o->paths);
    *o = cvt_browse_options{};
}

} // extern "C"
