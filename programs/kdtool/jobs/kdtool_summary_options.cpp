// The options of the job summary commands: their tables, the parse every
// summary command reads, and the mail-to and host names turned into uuids.
#include <cctype>
#include <cstring>
#include <string>

#include "core/jobs/summary_manager.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/jobs/kdtool_jobs.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the command line of a summary command into a cvt_sum_options. cvt__parse_sum_options walks
// the parsed items and hands each to parse_one, which stores one value or reports the error and
// stops the walk; a failed parse leaves the options freed and zeroed. Names in the mail-to and
// host lists are stored as typed and become uuid texts only when a command calls the resolve
// functions. The rows of cvt__sum_kinds, the codes in SUM_COMMON and the kinds array all share one
// index, so their order must agree.
constexpr unsigned kValue = GO_TAKES_VALUE;
// These limits are the longest text still accepted: a list of 255 characters passes, one of 256 is
// refused.
constexpr size_t kListMax = 255;
constexpr size_t kNameMax = 127;
constexpr size_t kSinceMax = 511;

// The limit is on the whole option text, not on each entry. What is only names the option in the
// message.
bool parse_list(const char *what, const char *v, tx_text_list **list)
{
    if (std::strlen(v) > kListMax) {
        cvt__error(0, "Error: %s string \"%s\" exceeds maximum limit of %d characters.\n", what, v,
                   static_cast<int>(kListMax));
        return false;
    }
    int err = 0;
    if (!cvt__parse_list(v, list, &err)) {
        cvt__error(err, "Error: can't parse string into text list\n");
        return false;
    }
    return true;
}

// Reads a day and an optional time, and sets the span fields only after everything has been
// accepted.
bool parse_since(cvt_sum_options *o, const char *v)
{
    if (std::strlen(v) > kSinceMax) {
        cvt__error(0, "Error: invalid argument follows --since.\n");
        return false;
    }
    // "yesterday12:00" reads as "yesterday 12:00".
    std::string text;
    for (const char *p = v; *p != '\0'; ++p) {
        // The casts matter, as the character tests are undefined for negative values, which a
        // plain char can have. In "monday 8:00" the digit follows a space, so nothing is added.
        if (p > v && std::isdigit(static_cast<unsigned char>(*p)) &&
            std::isalpha(static_cast<unsigned char>(p[-1])))
            text += ' ';
        text += *p;
    }
    tx_token_state st{};
    st.cursor = text.c_str();
    st.flags = TX_TOK_QUOTES;
    char day[kSinceMax + 2] = "", time[kSinceMax + 2] = "", rest[kSinceMax + 2] = "";
    if (!tx__next_token(&st, day) || day[0] == '\0') {
        cvt__error(0, "Error: null argument follows --since.\n");
        return false;
    }
    // Zero is the answer for a word that is no day, so it can't serve as a day value.
    const int value = cvu__get_day_value_from_string(day);
    if (value == 0) {
        cvt__error(0, "Error: invalid day reference follows --since.\n");
        return false;
    }
    int seconds = 0;
    // The time may be missing, which leaves seconds at 0. If there is one it must decode and be
    // the last token: "monday 8:00 x" fails because a third token is found.
    if (tx__next_token(&st, time) &&
        (!cvu__decode_time(time, CVU_TIME_LOOSE, &seconds) || tx__next_token(&st, rest))) {
        cvt__error(0, "Error: bad time argument follows --since.\n");
        return false;
    }
    o->span_mode = QSM_SPAN_SINCE;
    o->span_value = seconds;
    o->span_unit = value;
    return true;
}

// Returns false once an error has been reported or the input was interrupted, and the caller then
// drops all that was parsed so far.
bool parse_one(cvt_sum_options *o, const go__item &it)
{
    // An item without text is read as an empty string, so the length and character tests below
    // need no null check.
    const char *v = it.text != nullptr ? it.text : "";
    int err = 0;
    // Anything that is not an option is a summary name. Names are gathered in the order given, and
    // the commands work through them in that order.
    if (it.code == GO_NAME) {
        if (std::strlen(v) > kNameMax) {
            cvt__error(0, "Error: invalid summary %s -  name too long\n", v);
            return false;
        }
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // The tables put GO_TAKES_VALUE into the same number as the code, so it has to be masked off
    // before comparing.
    const int code = static_cast<int>(it.code & GO_CODE_MASK);
    // The kinds take a run of codes starting at CVT_JOPT_KIND. For --catalog the code is
    // CVT_JOPT_KIND + 9, so k is 9 and both the word and the slot in kinds come from row 9.
    if (code >= CVT_JOPT_KIND && code < CVT_JOPT_KIND + CVT_SUM_KINDS) {
        const int k = code - CVT_JOPT_KIND;
        return cvt__parse_yes_no_option(cvt__sum_kinds[k].word, &o->kinds[k], v) != 0;
    }
    switch (code) {
    case CVT_JOPT_LONG:
        o->long_form = 1;
        return true;
    case CVT_JOPT_SHORT:
        o->short_form = 1;
        return true;
    case CVT_JOPT_NOQUERY:
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    case CVT_JOPT_COMMENT:
    case CVT_JOPT_INPUTCOMMENT: {
        // Both options share this flag, so giving the same one twice is refused as well.
        if (o->comment_given) {
            cvt__error(0, "Error: only one of --inputcomment or --comment may be used.\n");
            return false;
        }
        o->comment_given = 1;
        if (code == CVT_JOPT_COMMENT) {
            if (!tx__add_to_text_list(&o->comments, v, 0, &err)) {
                cvt__error(err, "Error: can't add comment to tl\n");
                return false;
            }
            return true;
        }
        cvt__print("Input your comments.  Terminate with an EOF or a line containing\n");
        cvt__print("just a dot (\".\").\n");
        const int r = cvt__read_input_lines(1, &o->comments, &err);
        if (r == CVT_INPUT_INTERRUPTED) return false;
        // Input that ends without a line still leaves one empty entry. set_comments takes that as
        // a wish to clear the comments, while a null list would not say so.
        if (r == CVT_INPUT_FAILED ||
            (o->comments == nullptr && !tx__add_to_text_list(&o->comments, "", 0, &err))) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    }
    case CVT_JOPT_REPORTTIME: {
        int seconds = 0;
        // The empty string is refused here, before the decoder sees it.
        if (v[0] == '\0' || !cvu__decode_time(v, CVU_TIME_LOOSE, &seconds)) {
            cvt__error(0, "Error: can't parse time: \"%s\" is unrecognized.\n", v);
            return false;
        }
        o->time = seconds;
        o->time_given = 1;
        return true;
    }
    case CVT_JOPT_MAILTO:
        return parse_list("mailto", v, &o->mailto);
    case CVT_JOPT_ADDMAILTO:
        return parse_list("mailto", v, &o->add_mailto);
    case CVT_JOPT_RMMAILTO:
        return parse_list("mailto", v, &o->rm_mailto);
    case CVT_JOPT_HOST:
        return parse_list("host", v, &o->hosts);
    case CVT_JOPT_ADDHOST:
        return parse_list("host", v, &o->add_hosts);
    case CVT_JOPT_RMHOST:
        return parse_list("host", v, &o->rm_hosts);
    case CVT_JOPT_DAYS: {
        // Receives the word that was not understood, for the message; if it stays empty the whole
        // argument is shown.
        int mask = 0;
        char bad[256] = "";
        if (!cvu__get_days_from_string(v, &mask, bad, sizeof bad, &err)) {
            cvt__error(0, "Error: can't parse day names: \"%s\" is unrecognized\n",
                       bad[0] != '\0' ? bad : v);
            return false;
        }
        // Days add up over repeated options: --days given once for monday and once for friday
        // selects both.
        o->days |= static_cast<uint32_t>(mask);
        o->days_given = 1;
        return true;
    }
    case CVT_JOPT_COVERS:
    case CVT_JOPT_SINCE: {
        // The span can be set only once, so a second --covers or --since is refused, of either
        // kind.
        if (o->covers_given || o->since_given) {
            cvt__error(0, "Error: only one of --covers or --since may be specified.\n");
            return false;
        }
        if (code == CVT_JOPT_SINCE) {
            o->since_given = 1;
            return parse_since(o, v);
        }
        o->covers_given = 1;
        tx_token_state st{};
        st.cursor = v;
        st.flags = TX_TOK_QUOTES;
        int count = 0, unit = 0;
        char rest[256];
        // The expression must use up the whole argument; any token left after the count and unit
        // makes it an error.
        if (!cvu__parse_timeunits(&st, &count, &unit, &err) || tx__next_token(&st, rest)) {
            cvt__error(0, "Error: can't parse time units expression\n");
            return false;
        }
        o->span_mode = QSM_SPAN_LAST;
        o->span_value = count;
        o->span_unit = unit;
        return true;
    }
    // Reached only when a table holds a code that has no case above, so a new option needs both.
    default:
        break;
    }
    cvt__error(0, "Internal error: missing summary option case 0x%X\n", it.code);
    return false;
}

// Entries that are neither kept as they are nor a uuid text become the
// uuid text of the object of that name.
template <typename Keep>
int resolve(tx_text_list *list, int type, const char *failed, const char *hint, Keep keep)
{
    // A failure is remembered while the loop goes on, so that every bad name is reported. The hint
    // comes after the first of them only, and not at all for the gui.
    bool ok = true, hinted = false;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const char *entry = list->entries[i];
        uu_uuid u{};
        int err = 0;
        // Entries already in uuid form are left alone, which also makes resolving a list a second
        // time harmless.
        if (keep(entry) || uu__from_string(&u, entry, &err)) continue;
        qob_object *o = nullptr;
        // The failed uuid conversion may have left its own error here, which must not be reported
        // as the reason for the fetch.
        err = 0;
        if (!qob__fetch_by_name(type, entry, &o, &err)) {
            cvt__error(err, failed, entry);
            if (!hinted && !kd::cvt::session().gui) cvt__error(0, hint, QTL_PRODUCT_NAME);
            hinted = true;
            ok = false;
            continue;
        }
        char text[UU_STRING_SIZE];
        // The uuid has to be turned into text before the object is freed. From then on only the
        // local copy is used.
        uu__to_string(&o->uuid, text);
        qob__free(o);
        // Replacing in the same position keeps the count and the order, so the loop index stays
        // valid.
        if (!tx__replace_in_text_list(list, i, text, &err)) {
            cvt__error(err, "Error: can't add to text list\n");
            ok = false;
        }
    }
    return ok ? 1 : 0;
}

// Takes the word, the label, the flag and the default of one row, in that order.
#define KIND(option, label, flag, dflt)                                                            \
    {                                                                                              \
        option, label, flag, dflt                                                                  \
    }

} // namespace

extern "C" {

// The position of a row is its index in kinds and its distance from CVT_JOPT_KIND, so a row added
// or moved here needs the same done in SUM_COMMON. The last column is read only when a summary is
// made: superseded and catalog start as no, the others as yes.
const cvt_sum_kind cvt__sum_kinds[CVT_SUM_KINDS] = {
    KIND("backup", "Backup jobs:", QSM_FLAG_BACKUPS, 1),
    KIND("restore", "Restore jobs:", QSM_FLAG_RESTORES, 1),
    KIND("trvbackup", "Tervane backup jobs:", QSM_FLAG_DB_BACKUPS, 1),
    KIND("trvrestore", "Tervane restore jobs:", QSM_FLAG_DB_RESTORES, 1),
    KIND("duplication", "Duplication jobs:", QSM_FLAG_DUPLICATIONS, 1),
    KIND("scheduled", "Scheduled jobs:", QSM_FLAG_SCHEDULED, 1),
    KIND("user", "User jobs:", QSM_FLAG_USER, 1),
    KIND("subjobs", "Subordinate jobs:", QSM_FLAG_SUBJOBS, 1),
    KIND("superseded", "Superseded jobs:", QSM_FLAG_SUPERSEDED, 0),
    KIND("catalog", "Catalog backup jobs:", QSM_FLAG_CATALOG, 0),
    KIND("mediamovement", "Media movement jobs:", QSM_FLAG_MEDIA_MOVEMENTS, 1),
};

// The options that making and changing have in common. The last row has no comma after it, so each
// table writes its own. The numbers added to CVT_JOPT_KIND are row numbers of cvt__sum_kinds;
// --inputcomment takes no value because its text is read from the input.
#define SUM_COMMON                                                                                 \
    {'d', "days", 2, kValue | CVT_JOPT_DAYS},                                                      \
        {'t', "reporttime", 3, kValue | CVT_JOPT_REPORTTIME},                                      \
        {'c', "covers", 3, kValue | CVT_JOPT_COVERS}, {'s', "since", 3, kValue | CVT_JOPT_SINCE},  \
        {'m', "mailto", 2, kValue | CVT_JOPT_MAILTO}, {'h', "host", 2, kValue | CVT_JOPT_HOST},    \
        {'B', "backup", 2, kValue | (CVT_JOPT_KIND + 0)},                                          \
        {'R', "restore", 3, kValue | (CVT_JOPT_KIND + 1)},                                         \
        {'b', "trvbackup", 4, kValue | (CVT_JOPT_KIND + 2)},                                       \
        {'e', "trvrestore", 4, kValue | (CVT_JOPT_KIND + 3)},                                      \
        {'P', "duplication", 3, kValue | (CVT_JOPT_KIND + 4)},                                     \
        {'S', "scheduled", 3, kValue | (CVT_JOPT_KIND + 5)},                                       \
        {'U', "user", 2, kValue | (CVT_JOPT_KIND + 6)},                                            \
        {'J', "subjobs", 3, kValue | (CVT_JOPT_KIND + 7)},                                         \
        {'D', "superseded", 3, kValue | (CVT_JOPT_KIND + 8)},                                      \
        {'C', "catalog", 2, kValue | (CVT_JOPT_KIND + 9)},                                         \
        {'M', "mediamovement", 3, kValue | (CVT_JOPT_KIND + 10)},                                  \
        {'O', "comment", 2, kValue | CVT_JOPT_COMMENT},                                            \
    {                                                                                              \
        'i', "inputcomment", 2, CVT_JOPT_INPUTCOMMENT                                              \
    }

// The row of zeros ends the table, here and in the ones below.
const go__option cvt__mksum_options[] = {
    SUM_COMMON,
    {0, nullptr, 0, 0},
};
// Adds the options that edit a stored list instead of replacing it, which have no use for a new
// summary. Letters differ by case: h is --host and H is --addhost.
const go__option cvt__chsum_options[] = {
    SUM_COMMON,
    {'a', "addmailto", 4, kValue | CVT_JOPT_ADDMAILTO},
    {'r', "rmmailto", 3, kValue | CVT_JOPT_RMMAILTO},
    {'H', "addhost", 4, kValue | CVT_JOPT_ADDHOST},
    {'K', "rmhost", 3, kValue | CVT_JOPT_RMHOST},
    {0, nullptr, 0, 0},
};
// A letter has its meaning only within its table: s is --short here but --since for making and
// changing.
const go__option cvt__lssum_options[] = {
    {'l', "long", 0, CVT_JOPT_LONG},
    {'s', "short", 0, CVT_JOPT_SHORT},
    {0, nullptr, 0, 0},
};
// Both spellings carry the same code and so act alike. Renaming uses this table too.
const go__option cvt__rmsum_options[] = {
    {'-', "nq", 2, CVT_JOPT_NOQUERY},
    {'-', "noquery", 3, CVT_JOPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// Returns 1 with options the caller must free, or 0 with nothing left to free.
int cvt__parse_sum_options(int argc, char **argv, const go__option *table, cvt_sum_options *out)
{
    // Zero is the "not given" state of every field, which the tests on kinds, the given flags and
    // the lists depend on.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // Skips the command's own name in argv[0]. An argc of 0 is passed on as no arguments and does
    // not become -1.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt ends the loop with ok still true, so it is turned into a failure here;
    // otherwise a command would run with half its options.
    if (ok && kd::cvt::interrupted) ok = false;
    // Checked after the loop, so the order in which the two were given does not matter.
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    if (!ok) cvt__free_sum_options(out);
    return ok ? 1 : 0;
}

// Zeroing at the end removes the list pointers along with the flags, so the struct is back in the
// state the parser starts from.
void cvt__free_sum_options(cvt_sum_options *o)
{
    for (tx_text_list **l : {&o->comments, &o->mailto, &o->add_mailto, &o->rm_mailto, &o->hosts,
                             &o->add_hosts, &o->rm_hosts, &o->names})
        tx__free_text_list(l);
    std::memset(o, 0, sizeof *o);
}

// An entry with an "@" is taken as a mail address and kept as typed; any other must be a uuid text
// or the name of a user. Returns 1 if all could be resolved, which includes a null list.
int cvt__resolve_mail_users(tx_text_list *list)
{
    return resolve(list, QOB_TYPE_USER, "Error: can't resolve user name %s\n",
                   "       Specify either %s user names or email addresses that include \"@\".\n",
                   [](const char *e) { return std::strchr(e, '@') != nullptr; });
}

// Hosts have no form that is kept as typed, so each entry must be a uuid text or a known host
// name.
int cvt__resolve_host_names(tx_text_list *list)
{
    return resolve(list, QOB_TYPE_HOST, "Error: can't resolve host name %s\n",
                   "       Specify valid %s host names.\n", [](const char *) { return false; });
}

} // extern "C"
