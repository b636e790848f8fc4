// The options of the rotation policy commands and the rule lists they
// carry ("location[:event[:duration]]").
#include <cstddef>
#include <cstring>

#include "core/media/rotation_policy.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_rule_verbs.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the argument words of the rotation policy commands into a cvt_rot_options record of names,
// comments, a position and rule lists. cvt__parse_rot_options walks the parsed items and hands
// them to parse_one, which stores plain options itself and passes rule options to the shared rule
// kit. The kit works through cvt__rotation_rule_kind, whose offsets say where the lists lie in the
// record and whose callbacks parse, compare and change one rule. A filled record must be released
// with cvt__free_rot_options; a failed parse leaves it zeroed.
constexpr unsigned kValue = GO_TAKES_VALUE;
// The longest policy name accepted: 127 characters pass and 128 are refused.
constexpr size_t kNameMax = 127;

// The location of a rule word: nil for "*"; a device's location only for a
// library or a drive of no library.
bool rule_location(const char *word, uu_uuid *out)
{
    *out = uu__nil;
    if (std::strcmp(word, "*") == 0) return true;
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, word, &o, &err)) {
        cvt__error(err, "Error: can't access location %s\n", word);
        return false;
    }
    *out = o->uuid;
    // The device uuid is copied out because o, which the cast merely views, is released on the
    // next line.
    const uu_uuid device = reinterpret_cast<qlo_location *>(o)->device;
    qob__free(o);
    // A location without a device needs no further check and is accepted.
    if (uu__compare(&device, &uu__nil) == 0) return true;
    qob_object *d = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device, &d, &err)) {
        cvt__error(err, "Error: can't access device object\n");
        return false;
    }
    const auto *dev = reinterpret_cast<const qde_device *>(d);
    const uint32_t kind = dev->flags & QDE_KIND_MASK;
    // A tape drive qualifies only with a nil library uuid. A drive that belongs to a library is
    // refused, as is every other kind of device.
    const bool ok = kind == QDE_KIND_LIBRARY ||
                    (kind == QDE_KIND_TAPE && uu__compare(&dev->library, &uu__nil) == 0);
    qob__free(d);
    if (!ok)
        cvt__error(0, "Error: only a library or an independent tape drive may be specified.\n");
    return ok;
}

// "location[:event[:duration]]", its words split at the colons.
int parse_rule(const tx_text_list *words, void *record)
{
    auto *r = static_cast<qrp_rule *>(record);
    if (!rule_location(words->entries[0], &r->location)) return 0;
    // Words left out keep these zeros: "vault" alone gives a rule with event, amount and unit all
    // 0.
    int event = 0, count = 0, unit = 0, err = 0;
    if (words->count > 1 && !qrp__decode_event(words->entries[1], &event)) {
        cvt__error(0, "Error: event %s not recognized\n", words->entries[1]);
        return 0;
    }
    if (words->count > 2) {
        tx_token_state st{};
        st.cursor = words->entries[2];
        st.flags = TX_TOK_QUOTES;
        char rest[256];
        // The time must fill the whole third word. The token read comes after the time parser has
        // moved the cursor, so a token still found there is trailing text and refuses the rule. A
        // fourth word is refused here too, as in "a:b:c:d".
        if (!cvu__parse_timeunits(&st, &count, &unit, &err) || tx__next_token(&st, rest) ||
            words->count > 3) {
            cvt__error(0, "Error: unrecognized time duration\n");
            return 0;
        }
    }
    // Event and duration are stored only after both have passed. A refused word therefore leaves
    // these three fields as they were, though the location has already been written.
    r->event = static_cast<uint32_t>(event);
    r->amount = static_cast<uint32_t>(count);
    r->unit = static_cast<uint32_t>(unit);
    return 1;
}

// Two rules are the same when their locations match, whatever their events and durations. Nil
// locations match each other, so "*" finds the unrestricted rule.
int same_rule(const void *a, const void *b)
{
    return uu__compare(&static_cast<const qrp_rule *>(a)->location,
                       &static_cast<const qrp_rule *>(b)->location) == 0;
}

// Takes over event, amount and unit only. Location and next stay as they are, so the changed rule
// keeps its identity and its place in the chain.
void change_rule(void *mine, const void *given)
{
    auto *m = static_cast<qrp_rule *>(mine);
    const auto *g = static_cast<const qrp_rule *>(given);
    m->event = g->event;
    m->amount = g->amount;
    m->unit = g->unit;
}

// The rule kit reaches the lists of the options by offset, as chains of its own, so the two types
// must at least agree in size.
static_assert(sizeof(cvt_rule_list) == sizeof(cvt_rule_chain));

bool parse_one(cvt_rot_options *o, const go__item &it)
{
    const char *v = it.text != nullptr ? it.text : "";
    int err = 0;
    // Names are told apart by the full code, before any masking.
    if (it.code == GO_NAME) {
        if (std::strlen(v) > kNameMax) {
            cvt__error(0, "Error: invalid rotation policy %s - name too long\n", v);
            return false;
        }
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // The mask strips the flag bits that the tables combine with the code, such as GO_TAKES_VALUE.
    // A result of 0 or more is the index of a rule option, which the kit handles; a negative one
    // falls through to the switch.
    const int rule =
        cvt__rule_which(&cvt__rotation_rule_kind, static_cast<int>(it.code & GO_CODE_MASK));
    if (rule >= 0) return cvt__rule_option(&cvt__rotation_rule_kind, o, rule, v) != 0;
    switch (it.code & GO_CODE_MASK) {
    case CVT_ROPT_LONG:
        o->long_form = 1;
        return true;
    case CVT_ROPT_SHORT:
        o->short_form = 1;
        return true;
    case CVT_ROPT_NOQUERY:
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    case CVT_ROPT_INPUTCOMMENT: {
        o->comment_given = 1;
        cvt__print("Input your comments.  Terminate with an EOF or a line containing\n");
        cvt__print("just a dot (\".\").\n");
        // Typed input replaces the comments gathered so far, while a later --comment adds to what
        // was typed.
        tx__free_text_list(&o->comments);
        const int r = cvt__read_input_lines(1, &o->comments, &err);
        // An interrupt ends the parse without a message.
        if (r == CVT_INPUT_INTERRUPTED) return false;
        if (r == CVT_INPUT_FAILED) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        // Input that ends at once leaves no list. One empty line is stored in its place, so that
        // comments is not null after this option succeeds.
        if (o->comments == nullptr && !tx__add_to_text_list(&o->comments, "", 0, &err)) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    }
    case CVT_ROPT_COMMENT:
        o->comment_given = 1;
        if (!tx__add_to_text_list(&o->comments, v, 0, &err)) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    case CVT_ROPT_POSITION: {
        // A repeated position is an error, unlike a repeated comment, which adds a line.
        if (o->position_given) {
            cvt__error(0, "Error: only one position may be specified.\n");
            return false;
        }
        if (v[0] == '\0') {
            cvt__error(0, "Error: position must be specified.\n");
            return false;
        }
        int n = 0;
        // Zero has to be refused: cvt__edit_rotation_rules uses 0 for "no position given". The
        // lower bound also makes the cast to unsigned lossless.
        if (!cvu__decode_dec(v, &n) || n <= 0) {
            cvt__error(0, "Error: position must be decimal, >0.\n");
            return false;
        }
        o->position = static_cast<uint32_t>(n);
        o->position_given = 1;
        return true;
    }
    default:
        break;
    }
    // Reached when an option table holds a code that neither the rule kit nor the switch knows. A
    // new option needs both a table row and a case.
    cvt__error(0, "Internal error: missing rotation case 0x%X.\n", it.code);
    return false;
}

} // namespace

extern "C" {

// The four codes, given flags and chains run in parallel: rule, add, remove, change. Reordering
// one array without the others would send rules to the wrong list. The upper word limit is 0 here,
// and parse_rule itself refuses a fourth word.
const cvt_rule_kind cvt__rotation_rule_kind = {
    .tag = QRP_RULE_TAG,
    .size = sizeof(qrp_rule),
    .next_offset = offsetof(qrp_rule, next),
    .noun = "rotation",
    .blank_message = nullptr,
    .none_message = "Error: rotation rule should be \"location[:event[:duration]]\"\n",
    .split_message = "Error: can't parse rotation rule specification into text list\n",
    .shape_message = "Error: rotation rule should be \"location[:event[:duration]]\"\n",
    .min_words = 1,
    .max_words = 0,
    .full_stop = ".",
    .codes = {CVT_ROPT_RULE, CVT_ROPT_ADDRULE, CVT_ROPT_RMRULE, CVT_ROPT_CHRULE},
    .given = {offsetof(cvt_rot_options, rule_given), offsetof(cvt_rot_options, add_given),
              offsetof(cvt_rot_options, rm_given), offsetof(cvt_rot_options, ch_given)},
    .chains = {offsetof(cvt_rot_options, rules), offsetof(cvt_rot_options, add),
               offsetof(cvt_rot_options, rm), offsetof(cvt_rot_options, ch)},
    .parse = parse_rule,
    .same = same_rule,
    .change = change_rule,
};

const go__option cvt__mkrot_options[] = {
    {'c', "comment", 2, kValue | CVT_ROPT_COMMENT},
    {'i', "inputcomment", 2, CVT_ROPT_INPUTCOMMENT},
    {'u', "rule", 2, kValue | CVT_ROPT_RULE},
    {0, nullptr, 0, 0},
};
// Adds the edits of an existing policy to what mkrot takes: add, remove and change rules, and a
// position.
const go__option cvt__chrot_options[] = {
    {'c', "comment", 2, kValue | CVT_ROPT_COMMENT},
    {'i', "inputcomment", 2, CVT_ROPT_INPUTCOMMENT},
    {'u', "rule", 2, kValue | CVT_ROPT_RULE},
    {'A', "addrule", 4, kValue | CVT_ROPT_ADDRULE},
    {'R', "rmrule", 3, kValue | CVT_ROPT_RMRULE},
    {'h', "chrule", 3, kValue | CVT_ROPT_CHRULE},
    {'p', "position", 3, kValue | CVT_ROPT_POSITION},
    {0, nullptr, 0, 0},
};
const go__option cvt__lsrot_options[] = {
    {'l', "long", 2, CVT_ROPT_LONG},
    {'s', "short", 2, CVT_ROPT_SHORT},
    {0, nullptr, 0, 0},
};
// Both spellings carry the same code, so parse_one needs one case for them.
const go__option cvt__rmrot_options[] = {
    {'-', "nq", 2, CVT_ROPT_NOQUERY},
    {'-', "noquery", 3, CVT_ROPT_NOQUERY},
    {0, nullptr, 0, 0},
};

int cvt__parse_rotation_rules(const char *text, cvt_rule_list *list)
{
    return cvt__rule_parse(&cvt__rotation_rule_kind, text, list);
}

void cvt__free_rule_list(cvt_rule_list *list)
{
    cvt__rule_free(&cvt__rotation_rule_kind, list);
}

// Copies the chain that starts at from into to; the source is const and stays with its owner.
int cvt__copy_rules(const qrp_rule *from, cvt_rule_list *to)
{
    return cvt__rule_copy(&cvt__rotation_rule_kind, from, to);
}

int cvt__parse_rot_options(int argc, char **argv, const go__option *table, cvt_rot_options *out)
{
    // Clearing comes first, so the record can be released even if parsing stops early.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // The command word in argv[0] is skipped, and an empty argument vector is passed on as zero
    // words.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt ends the loop with ok still true, so it has to be turned into a failure here,
    // or a half-read command would run.
    if (ok && kd::cvt::interrupted) ok = false;
    // Checks across options have to wait until all items are read. The last argument reports that
    // --long and --short were both given.
    if (ok)
        ok = cvt__rule_check_options(&cvt__rotation_rule_kind, out,
                                     out->long_form && out->short_form) != 0;
    if (!ok) cvt__free_rot_options(out);
    return ok ? 1 : 0;
}

void cvt__free_rot_options(cvt_rot_options *options)
{
    tx__free_text_list(&options->comments);
    tx__free_text_list(&options->names);
    cvt__rule_free_options(&cvt__rotation_rule_kind, options);
    // Zeroing drops the released pointers and the given flags, so a second call finds an empty
    // record.
    std::memset(options, 0, sizeof *options);
}

} // extern "C"
