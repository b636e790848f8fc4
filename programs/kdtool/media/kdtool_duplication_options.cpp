// The options of the duplication policy commands: triggers, rules
// ("family:number") and device restrictions as typed.
#include <cstddef>
#include <cstring>

#include "core/objects/duplication_policy_objects.h"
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

// Turns the command line of the duplication policy commands into a cvt_dup_options record.
// cvt__parse_dup_options zeroes the record, runs the option parser over the table it is given and
// hands the items one by one to parse_one, which files names, comments, the trigger and device
// restrictions and passes rule options on to the shared rule code. That code is told how to read,
// match and change a rule by cvt__dup_rule_kind. Once the items are used up, the rules are checked
// as a whole. The record owns its lists until cvt__free_dup_options releases them.
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr size_t kNameMax = 127;
// A family name of 24 characters passes and one of 25 is refused before the object store is asked
// for it.
constexpr size_t kFamilyMax = 24;
constexpr size_t kRestrictMax = 127;
constexpr const char *kRuleTag = "QDP/duplication rule";

// "family:number", its words split at the colon.
int parse_rule(const tx_text_list *words, void *record)
{
    // Only family and duplicates are filled in here; linking the record into a chain is left to
    // the rule code. A return of 0 can leave the family set without a count.
    auto *r = static_cast<qdp_rule *>(record);
    if (std::strlen(words->entries[0]) > kFamilyMax) {
        cvt__error(0, "Error: media family name too long\n");
        return 0;
    }
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, words->entries[0], &o, &err)) {
        cvt__error(err, "Error: can't find media family \"%s\"\n", words->entries[0]);
        return 0;
    }
    // The rule keeps the family's uuid, not its name, so the fetched object can go before the
    // number is looked at, and the error return below has nothing to release.
    r->family = o->uuid;
    qob__free(o);
    int n = 0;
    // The number is read as a signed value: 3 is stored as 3, while -3 becomes 0 below instead of
    // wrapping to a huge unsigned count. The test for an empty word refuses "family:" whatever the
    // decoder makes of empty text.
    if (!cvu__decode_dec(words->entries[1], &n) || words->entries[1][0] == '\0') {
        cvt__error(0, "Error: %s is not a number\n", words->entries[1]);
        return 0;
    }
    // A negative count is refused by the rule check, not lost here.
    r->duplicates = static_cast<uint32_t>(n < 0 ? 0 : n);
    return 1;
}

// Two rules match when their families match, whatever their counts: with the same family, counts 1
// and 3 are still the same rule.
int same_rule(const void *a, const void *b)
{
    return uu__compare(&static_cast<const qdp_rule *>(a)->family,
                       &static_cast<const qdp_rule *>(b)->family) == 0;
}

// Only the count is taken over. The family is already equal when the rules match, and the link to
// the next rule must stay as it is.
void change_rule(void *mine, const void *given)
{
    static_cast<qdp_rule *>(mine)->duplicates = static_cast<const qdp_rule *>(given)->duplicates;
}

// The rule code reaches the cvt_dup_rules members as chains of its own type, by offset or by
// pointer. Only the sizes are compared here, so the order of the members has to be kept in step by
// hand.
static_assert(sizeof(cvt_dup_rules) == sizeof(cvt_rule_chain));

// Two flags hold three states: both clear means the option was not given, which lets a change
// command leave the setting alone. The word is matched without regard to case.
bool parse_migrate(cvt_dup_options *o, const char *v)
{
    // Either flag being set shows an earlier --migrate, so even repeating the same value is
    // refused.
    if (o->migrate_yes || o->migrate_no) {
        cvt__error(0, "Error: --migrate can be specified only once\n");
        return false;
    }
    if (strcasecmp(v, "yes") == 0)
        o->migrate_yes = 1;
    else if (strcasecmp(v, "no") == 0)
        o->migrate_no = 1;
    else {
        cvt__error(0, "Error: --migrate can be \"yes\" or \"no\"\n");
        return false;
    }
    return true;
}

// Files one item of the command line into the options; false stops the parse. Lists already
// gathered stay in the record, and cvt__parse_dup_options frees them.
bool parse_one(cvt_dup_options *o, const go__item &it)
{
    // Options without a value may come with no text, so v is made an empty string and the cases
    // below can test v[0] directly.
    const char *v = it.text != nullptr ? it.text : "";
    int err = 0, any = 0;
    if (it.code == GO_NAME) {
        if (std::strlen(v) > kNameMax) {
            cvt__error(0, "Error: invalid duplication policy %s - name too long\n", v);
            return false;
        }
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // The table entries carry GO_TAKES_VALUE next to the option number, so the mask has to come
    // off before the number is compared. Rule options are sorted out first, which is why the
    // switch has no cases for them.
    const int rule = cvt__rule_which(&cvt__dup_rule_kind, static_cast<int>(it.code & GO_CODE_MASK));
    if (rule >= 0) return cvt__rule_option(&cvt__dup_rule_kind, o, rule, v) != 0;
    switch (it.code & GO_CODE_MASK) {
    case CVT_DOPT_LONG:
        ++o->long_count;
        return true;
    case CVT_DOPT_SHORT:
        ++o->short_count;
        return true;
    case CVT_DOPT_NOQUERY:
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    case CVT_DOPT_INPUTCOMMENT: {
        o->comment_given = 1;
        cvt__print("Input your comments.  Terminate with an EOF or a line containing\n");
        cvt__print("just a dot (\".\").\n");
        // Typed input replaces comments gathered so far: -c text followed by -i loses the text,
        // while -i followed by -c adds the text after the typed lines.
        tx__free_text_list(&o->comments);
        const int r = cvt__read_input_lines(1, &o->comments, &err);
        // An interrupt ends the command without a message of its own. If the input ended with no
        // lines at all, one empty string is stored, so that the comment list is never null after
        // this case succeeds.
        if (r == CVT_INPUT_INTERRUPTED) return false;
        if (r == CVT_INPUT_FAILED ||
            (o->comments == nullptr && !tx__add_to_text_list(&o->comments, "", 0, &err))) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    }
    case CVT_DOPT_COMMENT:
        // The option may be repeated; the texts are kept in the order given.
        o->comment_given = 1;
        if (!tx__add_to_text_list(&o->comments, v, 0, &err)) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    case CVT_DOPT_TRIGGER:
        if (o->trigger_given) {
            cvt__error(0, "Error: only one trigger may be specified\n");
            return false;
        }
        if (v[0] == '\0') {
            cvt__error(0, "Error: trigger must be specified\n");
            return false;
        }
        // The trigger parser prints its own message about what is wrong, and the general one here
        // follows it. trigger_given is set only after success, so it vouches for a complete
        // trigger.
        if (!cvt__parse_dup_trigger(v, &o->trigger)) {
            cvt__error(0, "Error: could not parse trigger\n");
            return false;
        }
        o->trigger_given = 1;
        return true;
    case CVT_DOPT_RESTRICT:
        // An empty value asks for the restrictions to be cleared and is kept as a flag, since an
        // empty list could not be told from an option that was not given. The add and remove forms
        // have no such case and send empty text to the parser.
        if (v[0] == '\0') {
            o->restrict_cleared = 1;
            return true;
        }
        return cvt__parse_dup_restrictions(QOB_TYPE_DEVICE, &o->restrict_texts, &o->restricts, v,
                                           &any) != 0;
    case CVT_DOPT_ADDRESTRICT:
        return cvt__parse_dup_restrictions(QOB_TYPE_DEVICE, &o->add_restrict_texts,
                                           &o->add_restricts, v, &any) != 0;
    case CVT_DOPT_RMRESTRICT:
        return cvt__parse_dup_restrictions(QOB_TYPE_DEVICE, &o->rm_restrict_texts, &o->rm_restricts,
                                           v, &any) != 0;
    case CVT_DOPT_MIGRATE:
        return parse_migrate(o, v);
    default:
        break;
    }
    // Reached when an option table holds a code that neither the rule kind nor the switch knows,
    // so a new table entry needs a case here as well.
    cvt__error(0, "Internal error: missing duplication policy case 0x%X\n", it.code);
    return false;
}

} // namespace

extern "C" {

// Describes duplication rules to the shared rule code. The codes, given and chains arrays run in
// parallel, in the order rule, add, remove, change: the third entry of each belongs to --rmrule,
// with rm_given and rm. Reordering one array alone would file rules under the wrong option. Two
// words are both the minimum and the maximum, which lets parse_rule read entries[0] and entries[1]
// without checking the count.
const cvt_rule_kind cvt__dup_rule_kind = {
    .tag = kRuleTag,
    .size = sizeof(qdp_rule),
    .next_offset = offsetof(qdp_rule, next),
    .noun = "duplication",
    .blank_message = "Error: rule must be specified\n",
    .none_message = "Error: rule must be specified\n",
    .split_message = nullptr,
    .shape_message = "Error: duplication rule should be \"<media family>:<number>\"\n",
    .min_words = 2,
    .max_words = 2,
    .full_stop = "",
    .codes = {CVT_DOPT_RULE, CVT_DOPT_ADDRULE, CVT_DOPT_RMRULE, CVT_DOPT_CHRULE},
    .given = {offsetof(cvt_dup_options, rule_given), offsetof(cvt_dup_options, add_given),
              offsetof(cvt_dup_options, rm_given), offsetof(cvt_dup_options, ch_given)},
    .chains = {offsetof(cvt_dup_options, rules), offsetof(cvt_dup_options, add),
               offsetof(cvt_dup_options, rm), offsetof(cvt_dup_options, ch)},
    .parse = parse_rule,
    .same = same_rule,
    .change = change_rule,
};

// A new policy has nothing to add to or remove from, so only the plain restrict and rule options
// are offered. The all-zero entry ends the table.
const go__option cvt__mkdup_options[] = {
    {'c', "comment", 2, kValue | CVT_DOPT_COMMENT},
    {'i', "inputcomment", 2, CVT_DOPT_INPUTCOMMENT},
    {'e', "trigger", 2, kValue | CVT_DOPT_TRIGGER},
    {'r', "restrict", 3, kValue | CVT_DOPT_RESTRICT},
    {'m', "migrate", 2, kValue | CVT_DOPT_MIGRATE},
    {'u', "rule", 2, kValue | CVT_DOPT_RULE},
    {0, nullptr, 0, 0},
};
// The options of the make table plus those that edit an existing policy's rules and restrictions
// in place.
const go__option cvt__chdup_options[] = {
    {'c', "comment", 2, kValue | CVT_DOPT_COMMENT},
    {'i', "inputcomment", 2, CVT_DOPT_INPUTCOMMENT},
    {'e', "trigger", 2, kValue | CVT_DOPT_TRIGGER},
    {'r', "restrict", 3, kValue | CVT_DOPT_RESTRICT},
    {'m', "migrate", 2, kValue | CVT_DOPT_MIGRATE},
    {'u', "rule", 2, kValue | CVT_DOPT_RULE},
    {'h', "chrule", 3, kValue | CVT_DOPT_CHRULE},
    {'R', "addrestrict", 4, kValue | CVT_DOPT_ADDRESTRICT},
    {'S', "rmrestrict", 3, kValue | CVT_DOPT_RMRESTRICT},
    {'U', "addrule", 5, kValue | CVT_DOPT_ADDRULE},
    {'V', "rmrule", 4, kValue | CVT_DOPT_RMRULE},
    {0, nullptr, 0, 0},
};
const go__option cvt__lsdup_options[] = {
    {'l', "long", 2, CVT_DOPT_LONG},
    {'s', "short", 2, CVT_DOPT_SHORT},
    {0, nullptr, 0, 0},
};
// Both spellings give the same code, so parse_one needs one case for them.
const go__option cvt__rmdup_options[] = {
    {'-', "nq", 2, CVT_DOPT_NOQUERY},
    {'-', "noquery", 3, CVT_DOPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// Reads "<dupevent>:<duration>" in two steps: the text is first split as a list, which must have
// exactly one item, and that item is then split into its two words. The result is 1 or 0 after a
// message. On 0 the event may already have been written, so *trigger must not be used.
int cvt__parse_dup_trigger(const char *text, cvt_dup_trigger *trigger)
{
    tx_text_list *items = nullptr;
    int err = 0;
    if (!cvt__parse_list(text, &items, &err) || items == nullptr || items->count == 0) {
        tx__free_text_list(&items);
        cvt__error(err, "Error: trigger should be \"<dupevent>:<duration>\"\n");
        return 0;
    }
    if (items->count > 1) {
        tx__free_text_list(&items);
        cvt__error(0, "Error: only one trigger can be specified\n");
        return 0;
    }
    tx_text_list *w = nullptr;
    int split_err = 0;
    cvt__rule_words(items->entries[0], &w, &split_err);
    tx__free_text_list(&items);
    // From here on each check runs only while ok holds, so one mistake gives one message and w is
    // freed at a single place.
    bool ok = w != nullptr && w->count == 2;
    if (!ok) cvt__error(0, "Error: trigger should be \"<dupevent>:<duration>\"\n");
    if (ok && !qdp__decode_event(w->entries[0], &trigger->event)) {
        cvt__error(0, "Error: can't decode event %s\n", w->entries[0]);
        ok = false;
    }
    if (ok) {
        tx_token_state st{};
        st.cursor = w->entries[1];
        st.flags = TX_TOK_QUOTES;
        char rest[256];
        // The duration must use up the whole word: if another token follows it, the trigger is
        // refused rather than the rest being ignored.
        if (!cvu__parse_timeunits(&st, &trigger->count, &trigger->unit, &err) ||
            tx__next_token(&st, rest)) {
            cvt__error(0, "Error: can't decode duration %s\n", w->entries[1]);
            ok = false;
        }
    }
    tx__free_text_list(&w);
    return ok ? 1 : 0;
}

int cvt__parse_dup_rules(const char *text, cvt_dup_rules *rules)
{
    return cvt__rule_parse(&cvt__dup_rule_kind, text, rules);
}

void cvt__free_dup_rules(cvt_dup_rules *rules)
{
    cvt__rule_free(&cvt__dup_rule_kind, rules);
}

// Adds the items of text to the lists, which may already hold entries from an earlier option. Each
// restriction puts two uuids into pairs, the host and then the device, so two restrictions give
// four entries and readers must step by two. *any is set when "*" was seen. After a failure the
// lists keep what was added, and the caller frees them.
int cvt__parse_dup_restrictions(int, tx_text_list **texts, uu_list **pairs, const char *text,
                                int *any)
{
    *any = 0;
    tx_text_list *items = nullptr;
    int err = 0;
    if (!cvt__parse_list(text, &items, &err)) {
        cvt__error(err, "Error: can't parse string into text list\n");
        return 0;
    }
    bool ok = true;
    for (int i = 0; ok && items != nullptr && i < items->count; ++i) {
        const char *item = items->entries[i];
        // "*" stands alone and adds nothing to either list; it is reported through *any. With
        // other items present, ok ends the loop at its next test.
        if (std::strcmp(item, "*") == 0) {
            if (items->count > 1) {
                cvt__error(0, "Error: \"*\" may not appear with other names\n");
                ok = false;
            }
            *any = 1;
            continue;
        }
        if (std::strlen(item) > kRestrictMax) {
            cvt__error(0, "Error: object name \"%s\" exceeds maximum length of %d characters\n",
                       item, static_cast<int>(kRestrictMax));
            ok = false;
            break;
        }
        // Both start as nil, so a part that the parser leaves untouched is stored as nil and the
        // pair still has two entries.
        uu_uuid host = uu__nil, device = uu__nil;
        if (!cvt__parse_device_restrict(item, &host, &device)) {
            cvt__error(0, "Error: couldn't parse the device restriction\n");
            ok = false;
            break;
        }
        int found = 0;
        // The text is stored once however often it is typed, but its pair is appended below each
        // time, so positions in texts need not match positions in pairs.
        if (texts != nullptr && !tx__find_in_text_list(*texts, item, &found, &err) &&
            !tx__add_to_text_list(texts, item, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            ok = false;
            break;
        }
        if (!uu__add_to_uuid_list(pairs, &host, 0, &err) ||
            !uu__add_to_uuid_list(pairs, &device, 0, &err)) {
            cvt__error(err, "Error: couldn't add to uuid list\n");
            ok = false;
        }
    }
    tx__free_text_list(&items);
    return ok ? 1 : 0;
}

// Returns 1 with the options filled, or 0 with an empty record, so the caller has to free only
// after success.
int cvt__parse_dup_options(int argc, char **argv, int flags, const go__option *table,
                           cvt_dup_options *out)
{
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // The first argument is the command's own name and is skipped; an empty argument vector is
    // passed on as zero arguments.
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // The loop can also end because of an interrupt, which leaves ok true with items still unread.
    // A half-read command line must not be acted on.
    if (ok && kd::cvt::interrupted) ok = false;
    // Rules can be judged together only when the items are all in. The last argument tells the
    // check that both --long and --short were given.
    if (ok)
        ok = cvt__rule_check_options(&cvt__dup_rule_kind, out,
                                     out->long_count > 0 && out->short_count > 0) != 0;
    if (!ok) cvt__free_dup_options(out);
    return ok ? 1 : 0;
}

void cvt__free_dup_options(cvt_dup_options *o)
{
    tx__free_text_list(&o->comments);
    tx__free_text_list(&o->names);
    tx__free_text_list(&o->restrict_texts);
    tx__free_text_list(&o->add_restrict_texts);
    tx__free_text_list(&o->rm_restrict_texts);
    uu__free_uuid_list(&o->restricts);
    uu__free_uuid_list(&o->add_restricts);
    uu__free_uuid_list(&o->rm_restricts);
    cvt__rule_free_options(&cvt__dup_rule_kind, o);
    // Clearing the record leaves no stale pointers, so freeing it again or testing its flags sees
    // an unused record.
    std::memset(o, 0, sizeof *o);
}

} // extern "C"
