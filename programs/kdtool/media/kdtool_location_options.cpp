// The options of the location commands: their tables and the parse that
// every location command reads.
#include <cstring>

#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns a location command's words into one cvt_location_options record.
// cvt__parse_location_options runs the words through the option parser with the caller's table,
// then hands each resulting item to parse_one, which stores it or reports an error and stops the
// loop. The record owns its text lists, so a failed parse frees them, while after a success the
// caller must call cvt__free_location_options. The tables share one set of codes, so a single
// switch serves them all, and a table limits a command to the options it lists.
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr size_t kMailtoMax = 255;
constexpr size_t kNameMax = 127;

bool add_line(tx_text_list **list, const char *text)
{
    int err = 0;
    if (!tx__add_to_text_list(list, text, 0, &err)) {
        cvt__error(err, "Error: can't add comment to tl\n");
        return false;
    }
    return true;
}

// Replaces the list instead of adding to it, so when an option is repeated the last value wins.
// The length limit covers the whole unsplit value: 255 characters pass, 256 are refused before the
// old list is touched.
bool parse_mail(const char *value, tx_text_list **list)
{
    if (std::strlen(value) > kMailtoMax) {
        cvt__error(0, "Error: mailto string \"%s\" exceeds maximum limit of %d characters.\n",
                   value, static_cast<int>(kMailtoMax));
        return false;
    }
    tx__free_text_list(list);
    int err = 0;
    if (!cvt__parse_list(value, list, &err)) {
        cvt__error(err, "Error: can't parse string into text list\n");
        return false;
    }
    return true;
}

// Writes to the record only once the entire value has been accepted. Count, unit and the given
// flag are therefore set together or not at all.
bool parse_recall(const char *value, cvt_location_options *o)
{
    if (o->recall_given) {
        cvt__error(0, "Error: multiple specifications of recalltime not permitted.\n");
        return false;
    }
    tx_token_state st{};
    st.cursor = value;
    st.flags = TX_TOK_QUOTES;
    int count = 0, unit = 0, err = 0;
    if (!cvu__parse_timeunits(&st, &count, &unit, &err)) {
        cvt__error(0, "Error: unrecognized time duration\n");
        return false;
    }
    // Words after the duration would be silently lost.
    char rest[256];
    if (tx__next_token(&st, rest)) {
        cvt__error(0, "Error: unrecognized time duration\n");
        return false;
    }
    o->recall_count = count;
    o->recall_unit = unit;
    o->recall_given = 1;
    return true;
}

bool parse_one(cvt_location_options *o, const go__item &it)
{
    // Items without text become an empty string, so the length checks and copies below never see a
    // null pointer.
    const char *v = it.text != nullptr ? it.text : "";
    // Plain words are recognised by the full code, before any masking, and collect in names.
    if (it.code == GO_NAME) {
        if (std::strlen(v) > kNameMax) {
            cvt__error(0, "Error: invalid location %s - name too long\n", v);
            return false;
        }
        int err = 0;
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // Table entries may carry GO_TAKES_VALUE beside their code. The mask leaves the bare CVT_LOPT_
    // number for the cases.
    switch (it.code & GO_CODE_MASK) {
    case CVT_LOPT_COMMENT:
    case CVT_LOPT_INPUTCOMMENT:
        if (o->comment_given) {
            cvt__error(0, "Error: only one of --inputcomment or --comment may be used.\n");
            return false;
        }
        // Both comment forms share this flag, so a second comment is refused whichever form it
        // takes, including the same option twice.
        o->comment_given = 1;
        if ((it.code & GO_CODE_MASK) == CVT_LOPT_COMMENT) return add_line(&o->comment, v);
        {
            cvt__print("Input your comments.  Terminate with an EOF or a line containing\n");
            cvt__print("just a dot (\".\").\n");
            int err = 0;
            const int r = cvt__read_input_lines(1, &o->comment, &err);
            // An interrupt fails without a message of its own, unlike a failed read.
            if (r == CVT_INPUT_INTERRUPTED) return false;
            if (r == CVT_INPUT_FAILED) {
                cvt__error(err, "Error: can't add comment to tl\n");
                return false;
            }
            // No line read is the one empty line that removes a comment.
            if (o->comment == nullptr) return add_line(&o->comment, "");
            return true;
        }
    case CVT_LOPT_CUSTOMERID:
        if (o->customer_id_given) {
            cvt__error(0, "Error: multiple --customerid specifications are not permitted.\n");
            return false;
        }
        // The array holds 32 bytes including the terminator, so 31 characters fit and 32 are
        // refused. The strcpy below depends on this check.
        if (std::strlen(v) >= sizeof o->customer_id) {
            cvt__error(0, "Error: invalid --customerid %s - name too long\n", v);
            return false;
        }
        std::strcpy(o->customer_id, v);
        o->customer_id_given = 1;
        return true;
    case CVT_LOPT_NOTIFICATION:
        if (o->notification_given) {
            cvt__error(0, "Error: multiple specifications of notification type not permitted.\n");
            return false;
        }
        if (tx__streq(v, "none", 2))
            o->notification = 0;
        else if (tx__streq(v, "imftp", 2))
            o->notification = 1;
        else {
            cvt__error(0, "Error: unknown notification type %s\n", v);
            return false;
        }
        // Needed because "none" stores 0, the same value the cleared record starts with. Only this
        // flag tells an explicit "none" from an absent option.
        o->notification_given = 1;
        return true;
    case CVT_LOPT_RECALLTIME:
        return parse_recall(v, o);
    case CVT_LOPT_MAILTO:
        // Records that the option was present, apart from what the list ends up holding. The add
        // and remove lists have no such flag.
        o->mailto_given = 1;
        return parse_mail(v, &o->mailto);
    case CVT_LOPT_ADDMAILTO:
        return parse_mail(v, &o->add_mailto);
    case CVT_LOPT_RMMAILTO:
        return parse_mail(v, &o->rm_mailto);
    case CVT_LOPT_NOQUERY:
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    case CVT_LOPT_LONG:
        o->long_form = 1;
        return true;
    case CVT_LOPT_SHORT:
        o->short_form = 1;
        return true;
    default:
        break;
    }
    // Reached when a table holds a code that has no case above, so a new option needs both a row
    // and a case.
    cvt__error(0, "Internal error: missing location case 0x%X.\n", it.code);
    return false;
}

} // namespace

extern "C" {

const go__option cvt__mkloc_options[] = {
    {'c', "comment", 2, kValue | CVT_LOPT_COMMENT},
    {'i', "inputcomment", 2, CVT_LOPT_INPUTCOMMENT},
    {'I', "customerid", 2, kValue | CVT_LOPT_CUSTOMERID},
    {'n', "notification", 3, kValue | CVT_LOPT_NOTIFICATION},
    {'R', "recalltime", 4, kValue | CVT_LOPT_RECALLTIME},
    {'m', "mailto", 2, kValue | CVT_LOPT_MAILTO},
    {0, nullptr, 0, 0},
};
const go__option cvt__chloc_options[] = {
    {'a', "addmailto", 4, kValue | CVT_LOPT_ADDMAILTO},
    {'c', "comment", 2, kValue | CVT_LOPT_COMMENT},
    {'i', "inputcomment", 2, CVT_LOPT_INPUTCOMMENT},
    {'I', "customerid", 2, kValue | CVT_LOPT_CUSTOMERID},
    {'m', "mailto", 2, kValue | CVT_LOPT_MAILTO},
    {'n', "notification", 3, kValue | CVT_LOPT_NOTIFICATION},
    {'R', "recalltime", 4, kValue | CVT_LOPT_RECALLTIME},
    {'r', "rmmailto", 3, kValue | CVT_LOPT_RMMAILTO},
    {0, nullptr, 0, 0},
};
const go__option cvt__rmloc_options[] = {
    {'-', "nq", 2, CVT_LOPT_NOQUERY},
    {'-', "noquery", 3, CVT_LOPT_NOQUERY},
    {0, nullptr, 0, 0},
};
const go__option cvt__lsloc_options[] = {
    {'l', "long", 2, CVT_LOPT_LONG},
    {'s', "short", 2, CVT_LOPT_SHORT},
    {0, nullptr, 0, 0},
};

// Word 0 is skipped, and an argc of 0 passes a count of 0 without moving argv.
int cvt__parse_location_options(int argc, char **argv, int flags, const go__option *table,
                                cvt_location_options *out)
{
    // Clears without freeing, so a record that still owns lists must be freed before it is reused
    // here. Starting from zero also lets the failure path free lists that were never filled.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    // Testing ok first means no further item is fetched after an error.
    while (ok && go__next(r, &it) && !kd::cvt::interrupted)
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt ends the loop with ok still true. Without this line a half-read command would
    // count as a success.
    if (ok && kd::cvt::interrupted) ok = false;
    // Checked after the loop so that the order of the two options doesn't matter.
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    if (!ok) cvt__free_location_options(out);
    return ok ? 1 : 0;
}

void cvt__free_location_options(cvt_location_options *options)
{
    tx__free_text_list(&options->names);
    tx__free_text_list(&options->comment);
    tx__free_text_list(&options->mailto);
    tx__free_text_list(&options->add_mailto);
    tx__free_text_list(&options->rm_mailto);
    // Drops the freed pointers along with the given flags, so no stale value outlives the lists.
    std::memset(options, 0, sizeof *options);
}

} // extern "C"
