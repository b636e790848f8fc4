// The command table: every command of the tool with its minimum
// abbreviation, argument rule and right, in the order lookups try them.
#include <cstring>

#include "programs/kdtool/catalog/internal/kdtool_backup_internal.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/jobs/internal/kdtool_transcripts_internal.h"
#include "programs/kdtool/jobs/kdtool_jobs.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_reports_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

// Class right numbers (bit numbers of a class's rights word).
enum : uint16_t {
    // These are positions, not masks: R_MANAGEDEVS = 12 stands for the bit 1 << 12, or 4096, and
    // R_MODCATALOG = 18 lies beyond a 16-bit word even though the number itself fits in uint16_t.
    // Zero is a real right here, so a command that needs none must say CVT_RIGHT_NONE; writing 0
    // in that column would ask for R_LISTCONFIG.
    R_LISTCONFIG = 0,
    R_MODSELF = 1,
    R_MODCONFIG = 2,
    R_MANAGEDEVS = 12,
    R_QUERYDEVS = 13,
    R_MODCATALOG = 18,
};

// The columns are name, shortest accepted abbreviation, argument rule, right and handler. A
// minimum of 0 means the name must be typed in full, as for "cd" and "pwd"; one equal to the
// name's length has the same effect, as for "set". Several names may share a handler, such as
// "quit" and "exit". CVT_ARGS_REQUIRED is what cvt__dump and cvt__check count on for their word,
// while 0 leaves the choice to handlers such as cvt__show that work with or without arguments. The
// row with the empty name must stay last, because lookups stop there.
const cvt_command kCommands[] = {
    {"borrowdev", 3, 0, R_MANAGEDEVS, cvt__borrowdev},
    {"chdev", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chdev},
    {"discoverdev", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__discoverdev},
    {"dumpdev", 5, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__dumpdev},
    {"lsdev", 3, 0, R_LISTCONFIG, cvt__lsdev},
    {"mkdev", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkdev},
    {"mountdev", 3, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__mountdev},
    {"pingdev", 5, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__pingdev},
    {"rendev", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rendev},
    {"resdev", 4, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__resdev},
    {"returndev", 3, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__returndev},
    {"rmdev", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmdev},
    {"unmountdev", 3, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__unmountdev},
    {"unresdev", 6, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__unresdev},
    {"vfylibs", 3, 0, R_MANAGEDEVS, cvt__vfylibs},
    {"mkuser", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkuser},
    {"chuser", 3, CVT_ARGS_REQUIRED, CVT_RIGHT_NONE, cvt__chuser},
    {"lsuser", 3, 0, CVT_RIGHT_NONE, cvt__lsuser},
    {"renuser", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__renuser},
    {"rmuser", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmuser},
    {"mkclass", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkclass},
    {"chclass", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chclass},
    {"lsclass", 4, 0, R_LISTCONFIG, cvt__lsclass},
    {"renclass", 5, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__renclass},
    {"rmclass", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmclass},
    {"mkhost", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkhost},
    {"chhost", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chhost},
    {"lshost", 3, 0, R_LISTCONFIG, cvt__lshost},
    {"renhost", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__renhost},
    {"revhost", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__revhost},
    {"rmhost", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmhost},
    {"pinghost", 4, CVT_ARGS_REQUIRED, R_LISTCONFIG, cvt__pinghost},
    {"updatehost", 7, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__updatehost},
    {"lspni", 4, 0, R_LISTCONFIG, cvt__lspni},
    {"mkpni", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkpni},
    {"chpni", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chpni},
    {"rmpni", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmpni},
    {"cdp", 3, 0, R_LISTCONFIG, cvt__cdp},
    {"lsp", 3, 0, R_LISTCONFIG, cvt__lsp},
    {"pwdp", 4, CVT_ARGS_NONE, R_LISTCONFIG, cvt__pwdp},
    {"setp", 4, 0, R_MODCONFIG, cvt__setp},
    {"addp", 4, 0, R_MODCONFIG, cvt__addp},
    {"rmp", 3, 0, R_MODCONFIG, cvt__rmp},
    {"resetp", 6, 0, R_MODCONFIG, cvt__resetp},
    {"cdds", 4, 0, R_LISTCONFIG, cvt__cdds},
    {"chkds", 5, CVT_ARGS_REQUIRED, R_LISTCONFIG, cvt__chkds},
    {"edds", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__edds},
    {"catds", 5, 0, R_LISTCONFIG, cvt__catds},
    {"lsds", 4, 0, R_LISTCONFIG, cvt__lsds},
    {"mkds", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkds},
    {"pwdds", 5, CVT_ARGS_NONE, R_LISTCONFIG, cvt__pwdds},
    {"rends", 5, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rends},
    {"rmds", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmds},
    {"chmf", 4, 0, R_MODCONFIG, cvt__chmf},
    {"lsmf", 4, 0, R_LISTCONFIG, cvt__lsmf},
    {"mkmf", 4, 0, R_MODCONFIG, cvt__mkmf},
    {"rmmf", 4, 0, R_MODCONFIG, cvt__rmmf},
    {"renmf", 5, 0, R_MODCONFIG, cvt__renmf},
    {"chsum", 4, 0, R_MODCONFIG, cvt__chsum},
    {"lssum", 4, 0, R_LISTCONFIG, cvt__lssum},
    {"mksum", 4, 0, R_MODCONFIG, cvt__mksum},
    {"rensum", 5, 0, R_MODCONFIG, cvt__rensum},
    {"rmsum", 4, 0, R_MODCONFIG, cvt__rmsum},
    {"lsbw", 4, 0, R_LISTCONFIG, cvt__lsbw},
    {"rmbw", 4, 0, R_MODCONFIG, cvt__rmbw},
    {"setbw", 5, 0, R_MODCONFIG, cvt__setbw},
    {"addbw", 5, 0, R_MODCONFIG, cvt__addbw},
    {"chkbw", 5, CVT_ARGS_NONE, R_LISTCONFIG, cvt__chkbw},
    {"lsdw", 4, 0, R_LISTCONFIG, cvt__lsdw},
    {"rmdw", 4, 0, R_MODCONFIG, cvt__rmdw},
    {"setdw", 5, 0, R_MODCONFIG, cvt__setdw},
    {"adddw", 5, 0, R_MODCONFIG, cvt__adddw},
    {"chkdw", 5, CVT_ARGS_NONE, R_LISTCONFIG, cvt__chkdw},
    {"ctldaemon", 5, 0, R_MODCONFIG, cvt__ctldaemon},
    {"lsdaemon", 4, 0, R_LISTCONFIG, cvt__lsdaemon},
    {"chsched", 4, 0, R_MODCONFIG, cvt__chsched},
    {"lssched", 4, 0, R_LISTCONFIG, cvt__lssched},
    {"mksched", 4, 0, R_MODCONFIG, cvt__mksched},
    {"rensched", 5, 0, R_MODCONFIG, cvt__rensched},
    {"rmsched", 4, 0, R_MODCONFIG, cvt__rmsched},
    {"lsfs", 0, 0, R_QUERYDEVS, cvt__lsfs},
    {"lssnap", 4, 0, R_QUERYDEVS, cvt__lssnap},
    {"mksnap", 4, 0, R_MANAGEDEVS, cvt__mksnap},
    {"rensnap", 5, 0, R_MANAGEDEVS, cvt__rensnap},
    {"rmsnap", 4, 0, R_MANAGEDEVS, cvt__mksnap},
    {"cd", 0, 0, CVT_RIGHT_NONE, cvt__cd},
    {"ls", 2, 0, CVT_RIGHT_NONE, cvt__ls},
    {"lsbu", 4, 0, R_LISTCONFIG, cvt__lsbu},
    {"pwd", 0, 0, CVT_RIGHT_NONE, cvt__pwd},
    {"backup", 3, 0, CVT_RIGHT_NONE, cvt__backup},
    {"lsbackup", 3, 0, CVT_RIGHT_NONE, cvt__lsbackup},
    {"rmbackup", 3, 0, CVT_RIGHT_NONE, cvt__rmbackup},
    {"restore", 3, 0, CVT_RIGHT_NONE, cvt__restore},
    {"lsrestore", 4, 0, CVT_RIGHT_NONE, cvt__lsrestore},
    {"rmrestore", 4, 0, CVT_RIGHT_NONE, cvt__rmrestore},
    {"canceljob", 6, 0, CVT_RIGHT_NONE, cvt__canceljob},
    {"lsjob", 3, 0, CVT_RIGHT_NONE, cvt__lsjob},
    {"rmjob", 3, 0, CVT_RIGHT_NONE, cvt__rmjob},
    {"runjob", 3, 0, CVT_RIGHT_NONE, cvt__runjob},
    {"rpyjob", 3, 0, CVT_RIGHT_NONE, cvt__rpyjob},
    {"catxcr", 4, 0, CVT_RIGHT_NONE, cvt__catxcr},
    {"mkssel", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkssel},
    {"chssel", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chssel},
    {"lsssel", 4, 0, R_LISTCONFIG, cvt__lsssel},
    {"renssel", 5, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__renssel},
    {"rmssel", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmssel},
    {"movevol", 3, 0, R_MANAGEDEVS, cvt__movevol},
    {"loadvol", 4, 0, R_MANAGEDEVS, cvt__loadvol},
    {"unloadvol", 6, 0, R_MANAGEDEVS, cvt__unloadvol},
    {"inventory", 3, 0, R_MANAGEDEVS, cvt__inventory},
    {"identifyvol", 5, 0, R_MANAGEDEVS, cvt__identifyvol},
    {"importvol", 3, 0, R_MANAGEDEVS, cvt__importvol},
    {"insertvol", 3, 0, R_MANAGEDEVS, cvt__insertvol},
    {"exportvol", 3, 0, R_MANAGEDEVS, cvt__exportvol},
    {"extractvol", 4, 0, R_MANAGEDEVS, cvt__extractvol},
    {"labelvol", 3, 0, R_MANAGEDEVS, cvt__labelvol},
    {"reusevol", 5, 0, R_MANAGEDEVS, cvt__reusevol},
    {"unlabelvol", 5, 0, R_MANAGEDEVS, cvt__unlabelvol},
    {"opendoor", 4, 0, R_MANAGEDEVS, cvt__opendoor},
    {"closedoor", 5, 0, R_MANAGEDEVS, cvt__closedoor},
    {"clean", 5, 0, R_MANAGEDEVS, cvt__clean},
    {"lsvol", 3, 0, R_QUERYDEVS, cvt__lsvol},
    {"setvol", 4, 0, R_MANAGEDEVS, cvt__setvol},
    {"chvol", 3, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__chvol},
    {"recallvol", 3, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__recallvol},
    {"releasevol", 3, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__releasevol},
    {"rmvol", 3, CVT_ARGS_REQUIRED, R_MODCATALOG, cvt__rmvol},
    {"lssection", 4, 0, R_QUERYDEVS, cvt__lssection},
    {"rmsection", 4, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__rmsection},
    {"unrmsection", 6, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__rmsection},
    {"lsbp", 4, 0, R_QUERYDEVS, cvt__lspiece},
    {"lspiece", 4, 0, R_QUERYDEVS, cvt__lspiece},
    {"rmbp", 4, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__rmpiece},
    {"rmpiece", 4, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__rmpiece},
    {"lscheckpoint", 4, 0, R_QUERYDEVS, cvt__lscheckpoint},
    {"lsckpt", 4, 0, R_QUERYDEVS, cvt__lscheckpoint},
    {"rmcheckpoint", 4, 0, R_MANAGEDEVS, cvt__rmcheckpoint},
    {"rmckpt", 4, 0, R_MANAGEDEVS, cvt__rmcheckpoint},
    {"mkdup", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkdup},
    {"chdup", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chdup},
    {"lsdup", 4, 0, R_LISTCONFIG, cvt__lsdup},
    {"rendup", 5, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rendup},
    {"rmdup", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmdup},
    {"dupvol", 4, CVT_ARGS_REQUIRED, R_MANAGEDEVS, cvt__dupvol},
    {"mkloc", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkloc},
    {"chloc", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chloc},
    {"lsloc", 3, 0, R_LISTCONFIG, cvt__lsloc},
    {"renloc", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__renloc},
    {"rmloc", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmloc},
    {"mkrot", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__mkrot},
    {"chrot", 3, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__chrot},
    {"lsrot", 4, 0, R_LISTCONFIG, cvt__lsrot},
    {"renrot", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__renrot},
    {"rmrot", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__rmrot},
    {"catrpt", 4, CVT_ARGS_REQUIRED, R_MODCONFIG, cvt__catrpt},
    {"lsrpt", 4, 0, R_LISTCONFIG, cvt__lsrpt},
    {"vault", 2, 0, R_MANAGEDEVS, cvt__vault},
    {"set", 3, 0, CVT_RIGHT_NONE, cvt__set},
    {"show", 3, 0, CVT_RIGHT_NONE, cvt__show},
    {"unset", 5, 0, CVT_RIGHT_NONE, cvt__unset},
    {"quit", 1, 0, CVT_RIGHT_NONE, cvt__quit},
    {"exit", 2, 0, CVT_RIGHT_NONE, cvt__quit},
    {"logout", 3, CVT_ARGS_NONE, CVT_RIGHT_NONE, cvt__logout},
    {"dump", 1, CVT_ARGS_REQUIRED, CVT_RIGHT_NONE, cvt__dump},
    {"check", 1, CVT_ARGS_REQUIRED, CVT_RIGHT_NONE, cvt__check},
    {"help", 1, 0, CVT_RIGHT_NONE, cvt__help},
    {"id", 2, 0, CVT_RIGHT_NONE, cvt__id},
    {"?", 1, 0, CVT_RIGHT_NONE, cvt__help},
    {"", 0, 0, CVT_RIGHT_NONE, nullptr},
};

} // namespace

extern "C" {

// The table is static and read-only, so the caller frees nothing. A caller may walk it by the
// count or run to the row with the empty name; count may be null when it isn't wanted.
KDTOOL_API const cvt_command *cvt__command_table(int *count)
{
    // The closing row is left out of the count, so an index below it always reaches a row with a
    // real name and handler.
    if (count != nullptr) *count = static_cast<int>(sizeof kCommands / sizeof kCommands[0]) - 1;
    return kCommands;
}

// Finds the row for a typed word, or null when no row accepts it. Rows are tried from the top and
// the first that accepts the word wins, whether by full name or by abbreviation. An exact match
// further down therefore does not beat an abbreviation higher up; the minimums have to prevent
// that. "dumpdev" stands before "dump" and needs five letters, so "dump" passes it by and finds
// its own row. With a minimum of 4 on "dumpdev", the command "dump" could no longer be reached.
// Check this whenever a row is added, moved or given a shorter minimum.
KDTOOL_API const cvt_command *cvt__lookup_command(const char *word)
{
    // The null test protects the strlen below. An empty word would match no row anyway, since an
    // abbreviation needs at least one letter; it also must not be taken for the closing row.
    if (word == nullptr || word[0] == '\0') return nullptr;
    const size_t k = std::strlen(word);
    // The loop ends at the empty name, not at a count, so the closing row's null handler is never
    // returned.
    for (const cvt_command *c = kCommands; c->name[0] != '\0'; ++c) {
        // The full name is accepted whatever the minimum is, which is the only way to reach rows
        // whose minimum is 0. Case matters in this test and in the prefix test below.
        if (std::strcmp(word, c->name) == 0) return c;
        const size_t len = std::strlen(c->name);
        // The word must be at least the minimum, shorter than the name, and its beginning. "ping"
        // has four letters: "pingdev" wants five and is passed over, "pinghost" wants four and is
        // chosen, while "pingd" finds "pingdev". The test for 0 is needed because otherwise each
        // length would satisfy such a row, and "pw" would run "pwd". With "resetp" the minimum is
        // the full six letters, so "reset" is refused although no other name begins that way.
        if (c->min_abbrev != 0 && k >= static_cast<size_t>(c->min_abbrev) && k < len &&
            std::strncmp(word, c->name, k) == 0)
            return c;
    }
    // A word that is too short gets the same null as an unknown one, so callers can't tell the two
    // apart. cvt__help relies on null here to stop its search, and a topic of several words ends
    // up here too, since no name in the table contains a space.
    return nullptr;
}

} // extern "C"
