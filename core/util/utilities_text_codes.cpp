/* Text codes: backup levels, database backup content codes, component
 * names and the texts of the backup engine's exit codes. */
#include "core/util/utilities.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// Indexed by component number; null where a number has no name.
const char *const kComponents[CVU_COMPONENT_LAST + 1] = {nullptr,
                                                         "kdtar",
                                                         "kdrestore",
                                                         "[obsolete-qbackupd]",
                                                         "qri",
                                                         "[obsolete-kdsi]",
                                                         "kdl",
                                                         "kdt",
                                                         "kdi",
                                                         "cvviewer",
                                                         "kdserviced",
                                                         nullptr,
                                                         "osdriver",
                                                         "osdriverdir",
                                                         "os",
                                                         "kdscheduled",
                                                         "helpdir",
                                                         "doswitch",
                                                         "switch.sh",
                                                         "logdir",
                                                         "kdrobotd",
                                                         "mwmdir",
                                                         "kdixd",
                                                         "kdsmd",
                                                         "kdmount",
                                                         "kdumount",
                                                         "kdcopy",
                                                         "kd_drives",
                                                         "kd_robots",
                                                         "kdconsole",
                                                         "kdcleanup",
                                                         "kdcontrol",
                                                         "kdhosts",
                                                         "kdstat",
                                                         "ichk",
                                                         "scan",
                                                         "fill",
                                                         "findvol",
                                                         "kdshelper",
                                                         "[obsolete-quser]",
                                                         "kdndmpd",
                                                         "[obsolete-cvcfgmgr]",
                                                         "[obsolete-dmgredit]",
                                                         "[obsolete-cvdsmgr]",
                                                         "[obsolete-cvfmgr]",
                                                         "[obsolete-cvhmgr]",
                                                         "[obsolete-omgrvxcr]",
                                                         "[obsolete-cvomgr]",
                                                         "[obsolete-cvsmgr]",
                                                         "[obsolete-qumain]",
                                                         "kduitool",
                                                         "kdtool",
                                                         "ping",
                                                         "kddat",
                                                         "kdixt",
                                                         "[obsolete-wstoctt]",
                                                         "[obsolete-tht]",
                                                         "eot",
                                                         "kdst",
                                                         "dbdump",
                                                         "dbload",
                                                         nullptr,
                                                         "qdvamt",
                                                         "qskt",
                                                         "invt",
                                                         "sleepert",
                                                         "kdnotify",
                                                         "qbiot",
                                                         "qskbst",
                                                         "timet",
                                                         "qskbwt",
                                                         "kdcvt",
                                                         "kdhttpd",
                                                         "rjrt",
                                                         "qdsrds",
                                                         "kdexec",
                                                         "gentest",
                                                         "emailt",
                                                         "kdvsum",
                                                         "Tervane-QMT",
                                                         "kdcm",
                                                         "piece",
                                                         "kdcnotify",
                                                         "kdproxyd",
                                                         "kdmediamgr",
                                                         "chkomacc",
                                                         "ndmpfh",
                                                         "kddupvol",
                                                         "kdzanlibd",
                                                         "kdzanssid"};

// Read at code - 1 by cvu__trvct_to_text, so the order must follow the codes from CVU_TRVCT_FULL
// to CVU_TRVCT_AUTOBACKUP. A new code needs its text here and its words in kContentWords.
const char *const kContentTexts[] = {"full", "incremental", "archivelog", "autobackup"};

// One accepted spelling and the code it stands for. Several words may share a code.
struct ContentWord {
    const char *word;
    int code;
};
// Short and long spellings lead to the same code, so converting back does not restore the input:
// "archlog" becomes CVU_TRVCT_ARCHIVELOG, which is written as "archivelog".
const ContentWord kContentWords[] = {
    {"full", CVU_TRVCT_FULL},
    {"incr", CVU_TRVCT_INCREMENTAL},
    {"incremental", CVU_TRVCT_INCREMENTAL},
    {"arch", CVU_TRVCT_ARCHIVELOG},
    {"archlog", CVU_TRVCT_ARCHIVELOG},
    {"archivelog", CVU_TRVCT_ARCHIVELOG},
    {"auto", CVU_TRVCT_AUTOBACKUP},
    {"autobackup", CVU_TRVCT_AUTOBACKUP},
};

} // namespace

// buf must hold CVU_LEVEL_TEXT_MAX bytes. It is also the return value, so the call can stand
// directly in a print argument, but two such calls in one statement need separate buffers.
char *cvu__bu_level_text(int level, char *buf)
{
    // Levels 0 to 9 are written as their digit. The two special levels get words, and other values
    // become "INVALID" rather than a number, so a bad level cannot be taken for a real one.
    if (level >= 0 && level <= 9)
        std::snprintf(buf, CVU_LEVEL_TEXT_MAX, "%d", level);
    else
        std::snprintf(buf, CVU_LEVEL_TEXT_MAX, "%s",
                      level == CVU_LEVEL_INCR      ? "incr"
                      : level == CVU_LEVEL_OFFSITE ? "offsite"
                                                   : "INVALID");
    return buf;
}

// The result is a constant string that the caller must not free. It is empty and not null when
// there is no name, so it can be printed without a check.
const char *cvu__component_name(int number)
{
    // Only the low 16 bits count, read as a signed number: 0x10007 becomes 7 and gives "kdt",
    // while 0xffff becomes -1 and fails the range test below.
    int n = static_cast<short>(number & 0xffff);
    // The range is tested before the table is read, because n may be negative here. The null test
    // covers gaps inside the range, such as number 11.
    if (n < CVU_COMPONENT_FIRST || n > CVU_COMPONENT_LAST || kComponents[n] == nullptr) return "";
    return kComponents[n];
}

// Reverse of cvu__component_name, with case ignored: "KDL" gives 6. The answer 0 means not found,
// which is unambiguous because entry 0 has no name. Bracketed entries match only with their
// brackets and prefix, so "quser" is not found.
int cvu__decode_component_name(const char *name)
{
    if (name == nullptr) return 0;
    // Gaps are skipped before the comparison, since strcasecmp must not be given a null pointer.
    // Should two numbers share a name, the lower one would be returned.
    for (int n = CVU_COMPONENT_FIRST; n <= CVU_COMPONENT_LAST; ++n)
        if (kComponents[n] != nullptr && strcasecmp(kComponents[n], name) == 0) return n;
    return 0;
}

// buf must hold CVU_TRVCT_TEXT_MAX bytes and is returned for use in an expression.
char *cvu__trvct_to_text(int code, char *buf)
{
    // The range test protects the table read at code - 1. A code outside it is shown in
    // hexadecimal, so the unexpected value can still be seen: 31 gives "INVALID(0x1F)".
    if (code >= CVU_TRVCT_FULL && code <= CVU_TRVCT_AUTOBACKUP)
        std::snprintf(buf, CVU_TRVCT_TEXT_MAX, "%s", kContentTexts[code - 1]);
    else
        std::snprintf(buf, CVU_TRVCT_TEXT_MAX, "INVALID(0x%X)", static_cast<unsigned>(code));
    return buf;
}

// Unlike component names, these words must match in case and in full: "Full" and "increment" are
// both refused. On failure code is 0 and so is the result.
int cvu__text_to_trvct(const char *text, int *code)
{
    *code = 0;
    for (const ContentWord &w : kContentWords) {
        // The null test comes before strcmp, so null text falls through the loop and ends as an
        // unknown word.
        if (text != nullptr && std::strcmp(w.word, text) == 0) {
            *code = w.code;
            return 1;
        }
    }
    return 0;
}

// Shares the codes, texts and buffer size of cvu__trvct_to_text, so a change there shows here as
// well.
char *cvu__oract_to_text(int code, char *buf)
{
    return cvu__trvct_to_text(code, buf);
}

// Accepts the same words as cvu__text_to_trvct and likewise leaves code at 0 on failure.
int cvu__text_to_oract(const char *text, int *code)
{
    return cvu__text_to_trvct(text, code);
}

// Returns 1 with an empty text for exit code 0, and 0 with an empty text when no message is found,
// so the result and not the text tells the two apart. text must not be null.
int cvu__qtar_error_text(int exit_code, const char **text)
{
    *text = "";
    if (exit_code == 0) return 1;
    // Exit codes 1 to 255 have their own block of messages above CVU_DVTAR_BASE, so exit code 2
    // looks up CVU_DVTAR_BASE + 2. Negative or larger values share the general program failure
    // message.
    int code = exit_code >= 1 && exit_code <= 255 ? CVU_DVTAR_BASE + exit_code
                                                  : static_cast<int>(CVU_ERR_PROGRAM_FAILED);
    const char *row = er__text_from_code(code);
    // *text already points to an empty string, so a caller that ignores the result does not meet a
    // null pointer. A message that is found is passed on without being copied.
    if (row == nullptr) return 0;
    *text = row;
    return 1;
}
