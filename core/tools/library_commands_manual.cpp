/* The manual tape-swap dialogue: the operator types library commands at
 * the console while a backup or restore waits, until "go" or "quit". */
#include "core/tools/internal/library_commands_internal.h"

#include "core/media/library_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"

#include <cerrno>
#include <cstring>

namespace
{

// Runs a prompt loop on the console until the operator enters a line that the caller has to act
// on. Each line's first word is looked up in a table of command words; help, blank lines and
// unknown words are dealt with on the spot, and the loop prompts again. Other commands are handed
// back as text for the caller to carry out, while "go" and "quit" come back as error codes. The
// caller is expected to call again after each command, with the same first flag, so that the
// introduction appears once.
constexpr int kReadTries = 33;

// Each entry carries its own line ends and is printed through "%s", so a percent sign in the text
// would be harmless.
const char *const kHelp[] = {
    "tape and library manipulation commands:\n",
    "    movevol <vol_spec> <dest_element> -- move a tape from one element to another\n",
    "    loadvol <vol_spec>             -- load drive from specified storage element\n",
    "    loadvol [--req/-r] <vol_spec>  -- load drive from specified storage element if "
    "required\n",
    "    loadvol [--mount/-m <mode> <vol_spec> -- like load, but mounts the volume with the "
    "given mode\n",
    "    loadvol [--force/-f] <vol_spec>       -- like load, but unloads any previously loaded\n",
    "                                             tape before loading the specified one\n",
    "    unload [<se_spec>]             -- unload drive to specified storage element\n",
    "    inventory  [--force/-f]        -- take inventory of library's contents\n",
    "    identifyvol [-i] [<se_range>]  -- mount and identify each of the volumes in <se_spec>\n",
    "                                      (just the current drive if no <se_spec>)\n",
    "                                      \"-i\" (import) reads each backup image label on each "
    "tape\n",
    "    unlabelvol [--force/-f] [<se_range>]  -- unlabels each volume. ignore volume "
    "expiration(s)\n",
    "                                            if --force specified.\n",
    "    labelvol [--force/-f] <vol_spec> <se_spec> -- label volume(s)\n",
    "    opendoor                           -- open the import/export door (if available)\n",
    "    closedoor                          -- close the import/export door (if available)\n",
    "    clean [--force/-f] [--use/-u <se_spec>] -- clean drive (using tape in <se_spec>)\n",
    "\nattribute inquiry and update commands:\n",
    "    lsvol [--long/-l]              -- display library's inventory (just uselist,\n",
    "                                      unless '--long' is specified)\n",
    "\nmanual volume insertion and removal commands:\n",
    "    insertvol --volume/-v <se_spec>         -- mark <element> as containing volume <vid>\n",
    "    insertvol --barcode/-b <bar> <se_spec>  -- mark <se_spec> as having barcode (tag) "
    "<bar>\n",
    "    insertvol unknown <se_spec>             -- insert a tape volume whose label is unknown\n",
    "                                               into the specified storage element(s)\n",
    "    insertvol unlabeled <se_spec>           -- insert an unlabeled tape into the specified "
    "element(s)\n",
    "    insertvol clean --uses/-u <n> --maxuses/-m <n>} <se_spec> -- specify a cleaning tape "
    "in storage element\n",
    "    (Note: --volume and --barcode options are valid only if no barcode reader is "
    "present.)\n",
    "    extractvol {<vol_range> | <se_range>}   -- extract  one or more volume spec <vol-spec> "
    "or se's <se_spec> from the library\n",
    "    h[elp]                         -- show this help text\n",
    "    q[uit]                         -- exit (from interactive mode)\n",
    "\nkey:\n",
    "   <vol_spec> specifies a storage element by number or contents:\n",
    "       <a>                 .. storage element address <a>\n",
    "       --volume/-v <vid>   .. the storage element containing volume <vid>\n",
    "       --barcode/-b <bar>  .. the storage element containing barcode <bar>\n",
    "\n   <se_spec> is a storage element address:\n",
    "       <n>                 .. storage element address <n>\n",
    "       vacant              .. any empty storage element\n",
    "       none                .. no storage element\n",
    "\n   <se_range> is one or more storage element addresses:\n",
    "       <se_spec>           .. a single storage element\n",
    "       <a1>[,<a2>]...      .. storage element address <a1> [, <a2>]\n",
    "       <a1>-<a2>           .. addresses in the range <a1> to <a2>\n",
    "       all                 .. all storage elements\n",
    "\n   <vid> is a volume id, a 1- to 31-character volume label\n",
    "\n   <value> is one of:\n",
    "       true  | on  | yes   .. to enable a feature or operating mode\n",
    "       false | off | no    .. to disable a feature or operating mode\n",
    "       <a>                 .. storage element address (used by 'current')\n",
    "\n   <mode> is one of:\n",
    "       r | read             .. mount volume for reading\n",
    "       w | write            .. mount volume for writing\n",
    "       o | overwrite        .. mount volume for overwriting\n",
    "\n   <time_spec> is <value> <units>, where <units> is one of\n",
    "       seconds, minutes, hours, days, weeks, months, years.\n",
};

// The words of the dialogue: the command table's, looked up as the
// command line does.
struct Word {
    const char *word;
    // The length handed to tx__streq for shortened words. The introduction offers "load" and
    // "unload", whose 4 and 6 letters are the minimums of loadvol and unloadvol.
    int minimum;
    int number;
};
// The order counts in the second pass of lookup, where the first entry that matches wins. A new
// word needs a minimum long enough to tell it from its neighbours, as with "exp" and "extr".
const Word kWords[] = {
    {"movevol", 3, RLM_CMD_MOVEVOL},
    {"loadvol", 4, RLM_CMD_LOADVOL},
    {"unloadvol", 6, RLM_CMD_UNLOADVOL},
    {"inventory", 5, RLM_CMD_INVENTORY},
    {"identifyvol", 5, RLM_CMD_IDENTIFYVOL},
    {"insertvol", 3, RLM_CMD_INSERTVOL},
    {"exportvol", 3, RLM_CMD_EXPORTVOL},
    {"extractvol", 4, RLM_CMD_EXTRACTVOL},
    {"labelvol", 3, RLM_CMD_LABELVOL},
    {"reusevol", 3, RLM_CMD_REUSEVOL},
    {"unlabelvol", 5, RLM_CMD_UNLABELVOL},
    {"opendoor", 5, RLM_CMD_OPENDOOR},
    {"closedoor", 5, RLM_CMD_CLOSEDOOR},
    {"clean", 5, RLM_CMD_CLEAN},
    {"lsvol", 5, RLM_CMD_LSVOL},
    {"nop", 3, RLM_CMD_NOP},
    {"help", 1, RLM_CMD_HELP},
    {"go", 2, RLM_CMD_GO},
    {"quit", 1, RLM_CMD_QUIT},
};

// Gives the command number, RLM_CMD_EMPTY for an empty word, or -1 if nothing matches. The caller
// takes a negative number as unknown, so no command in the table may have one.
int lookup(const char *word)
{
    if (*word == '\0') return RLM_CMD_EMPTY;
    // Full words are tried against the whole table first, so that a complete command is not taken
    // for a short form of an earlier entry.
    for (const Word &w : kWords)
        if (std::strcmp(word, w.word) == 0) return w.number;
    for (const Word &w : kWords)
        if (tx__streq(word, w.word, w.minimum)) return w.number;
    return -1;
}

} // namespace

// Returns 1 with the typed command in line, or 0 with the reason in *err. A return of 0 is not
// always a failure: "go" also arrives that way, as LM_ERR_GO_IN_MANUAL, so callers must look at
// the code.
int rlm__manual_mode(int *first, int banner, char *line, int size, int *err)
{
    *err = 0;
    // The flag belongs to the caller and is cleared here, which keeps later calls from repeating
    // the introduction. A null pointer leaves the introduction out altogether.
    if (first != nullptr && *first) {
        *first = 0;
        if (banner)
            tio__printf(4, "\n** Manual intervention is needed to complete the tape swap.\n");
        tio__printf(4, "   Enter a command from the following list:\n");
        tio__printf(4, "       load <n>     .. load the tape from element <n> into the drive\n");
        tio__printf(4, "       unload <n>   .. unload the tape from the drive into element <n>\n");
        tio__printf(4, "       help         .. display other commands to modify drive's "
                       "database\n");
        tio__printf(4, "       go           .. to use the tape you selected\n");
        tio__printf(4, "       quit         .. to give up and abort this backup or restore\n");
    }
    // Counted over the whole call and not reset by a good read.
    int failures = 0;
    // Two bytes more than the longest line leave room for its newline and the terminator.
    char input[RLM_LINE_MAX + 2];
    for (;;) {
        tio__printf(4, ": ");
        // Both are reset before each read, so that the tests below do not see an errno value or a
        // first byte left from an earlier round.
        errno = 0;
        input[0] = '\0';
        int n = tio__read2(4, input, sizeof input);
        if (n <= 0) {
            // The end of the console's input counts as a failed read, so
            // that a closed console ends the dialogue instead of spinning.
            bool ended = n == 0 && static_cast<unsigned char>(input[0]) == 0xff;
            // With kReadTries at 33, the 34th failed read ends the dialogue; timeouts count as
            // well.
            if (++failures > kReadTries) return kd::rlm::fail(err, QLM_ERR_INPUT_READ);
            if (n < 0 && errno != 0)
                tio__printf(7, "input read error - %s\n", std::strerror(errno));
            else if (n < 0 || ended)
                tio__printf(7, "unknown input error - %d\n", n);
            else
                tio__printf(7, "input read timeout\n");
            continue;
        }
        input[sizeof input - 1] = '\0';
        size_t len = std::strlen(input);
        // A missing newline means that the buffer filled up or that the input stopped early. A
        // short line without one is still accepted as a command.
        bool whole = len > 0 && input[len - 1] == '\n';
        if (whole) input[--len] = '\0';
        if (!whole && len > RLM_LINE_MAX) {
            // The rest of an overlong line is read and dropped, so that it
            // is never taken for a command of its own.
            char rest[RLM_LINE_MAX + 2];
            // The number of reads is bounded at 65536, so input that never brings a newline cannot
            // hold the loop forever.
            for (int tries = 0; tries < 1 << 16; ++tries) {
                int m = tio__read2(4, rest, sizeof rest);
                rest[sizeof rest - 1] = '\0';
                if (m <= 0 || std::strchr(rest, '\n') != nullptr) break;
            }
            return kd::rlm::fail(err, QLM_ERR_CMD_BUFFER);
        }
        // This has to follow the removal of the newline, as a line ending in CR LF has its CR
        // exposed only then.
        if (len > 0 && input[len - 1] == '\r') input[--len] = '\0';
        tx_token_state st{};
        st.cursor = input;
        st.flags = TX_TOK_LINE_START | TX_TOK_QUOTES;
        // As large as input, because a single word may take up the whole line.
        char word[RLM_LINE_MAX + 2] = {};
        int terr = 0;
        // A word that cannot be split off is treated like a blank line: lookup gives RLM_CMD_EMPTY
        // and the prompt comes back without a message.
        if (!tx__next_token_int(&st, word, &terr)) word[0] = '\0';
        // Only the first word is judged here; the arguments stay in input and go to the caller
        // unchecked.
        int number = lookup(word);
        if (number < 0) {
            tio__printf(4, "unrecognized command: %s\n", word);
            continue;
        }
        if (number == RLM_CMD_EMPTY) continue;
        if (number == RLM_CMD_HELP) {
            for (const char *h : kHelp)
                tio__printf(4, "%s", h);
            continue;
        }
        if (number == RLM_CMD_GO) *err = LM_ERR_GO_IN_MANUAL;
        if (number == RLM_CMD_QUIT) *err = LM_ERR_QUIT;
        // The line is copied for "go" and "quit" too, so they need a buffer like any other
        // command. The terminator must fit: a size of 80 takes at most 79 characters.
        if (line == nullptr || size <= 0 || len >= size_t(size))
            return kd::rlm::fail(err, QLM_ERR_CMD_BUFFER);
        // The extra byte carries the terminator.
        std::memcpy(line, input, len + 1);
        return *err == 0 ? 1 : 0;
    }
}
