// Policy values: checking and storing a new value (the class file written
// back at once), showing a value, and resetting policies to their defaults.
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "ndmp/client/np.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr const char *kParamTextTag = "CVcvcf/parameter text";
// Limits a prompted password. It also sizes the buffer for the encrypted form in check_text.
constexpr int kPasswordMax = 128;
constexpr int kBlockingMin = 4;
constexpr int kBlockingWarn = 2048;
constexpr int kNdmpVersionLow = 2;
constexpr int kNdmpVersionHigh = 4;
constexpr int kDebugLevelMax = 16;
constexpr int kNdmpAtypeNone = 16;
constexpr int kDaySeconds = 86400;

// The lines of the last list value shown; freed by the next call and at the
// end of the session.
tx_text_list *g_value_lines = nullptr;

// Consulted only by write_back, so in a dry run values are still checked and changed in memory,
// and just the update of the backing store is left out.
bool dryrun()
{
    return kd::cvt::session().flags.dryrun != 0;
}

// Goes into the middle of a long error message. The GUI gets the text on one line; elsewhere the
// text continues on a new line, indented by seven spaces to line up after "Error: ".
const char *hole()
{
    return kd::cvt::session().gui ? "" : "\n       ";
}

// The comparison is exact and case-sensitive, so "Block" does not match "block".
bool word_in(const char *word, std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (std::strcmp(word, w) == 0) return true;
    return false;
}

// Succeeds only if the whole text is one duration: after count and unit are parsed, another token
// makes it fail. *d is written only on success.
bool parse_duration(const char *text, cvu_duration *d)
{
    tx_token_state st{};
    st.cursor = text;
    st.flags = TX_TOK_QUOTES;
    int err = 0, count = 0, unit = 0;
    if (!cvu__parse_timeunits(&st, &count, &unit, &err)) return false;
    char rest[256];
    if (tx__next_token(&st, rest)) return false;
    d->count = count;
    d->unit = unit;
    return true;
}

// The bounds are in seconds, whatever unit the duration itself carries; callers pass 3600 for 60
// minutes.
bool in_range(const cvu_duration &d, int low, int high)
{
    const ti_duration t{d.count, d.unit};
    return ti__duration_in_range(&t, low, high) != 0;
}

// Applies the numeric rule that kind selects from the policy's style. *value is written only after
// the rule has passed, so a refused word leaves it untouched.
bool check_int(int kind, const char *word, int32_t *value)
{
    int n = 0;
    // For kind 1 the word "none" is stored as -1. With any other kind it goes to the decimal
    // decoder like any other word.
    if (kind == 1 && std::strcmp(word, "none") == 0) {
        n = -1;
    } else if (word[0] == '\0' || !cvu__decode_dec(word, &n)) {
        cvt__error(0, "Error: decimal value required where \"%s\" was found.\n", word);
        return false;
    }
    switch (kind) {
    case 1:
        // The -1 that stands for "none" must be let through here, as it lies outside the 0 to 100
        // range.
        if (n != -1 && (n < 0 || n > 100)) {
            cvt__error(0, "Error: error rate must be between 0 and 100 (%%).\n");
            return false;
        }
        break;
    case 2:
        if (n < kNdmpVersionLow || n > kNdmpVersionHigh) {
            cvt__error(0, "Error: NDMP protocol must be between %d and %d.\n", kNdmpVersionLow,
                       kNdmpVersionHigh);
            return false;
        }
        break;
    case 3:
        if (n < 1 || n > 65535) {
            cvt__error(0, "Error: NDMP port must be between 1 and 65535.\n");
            return false;
        }
        break;
    case 4:
        if (n < kBlockingMin) {
            cvt__error(0, "Error: blocking factor must be at least %d\n", kBlockingMin);
            return false;
        }
        // Being above the minimum is not enough: 5 passes the test against 4 and is refused here,
        // while 6 is accepted.
        if (n % 2 != 0) {
            cvt__error(0, "Error: blocking factor must be an even number.\n");
            return false;
        }
        // This is only a warning: 2050 is even and above 2048, so the message appears and the
        // value is still stored.
        if (n > kBlockingWarn)
            cvt__error(0,
                       "Warning: blocking factors > %d may not work on some operating systems.\n",
                       kBlockingWarn);
        break;
    case 5:
        if (n < 1) {
            cvt__error(0, "Error: value must be at least 1.\n");
            return false;
        }
        break;
    case 6:
        if (n != 512 && n != 768 && n != 1024 && n != 2048 && n != 3072 && n != 4096) {
            cvt__error(0, "Error: key size must be one of 512, 768, 1024, 2048, 3072, or 4096.\n");
            return false;
        }
        break;
    case 7:
        // Zero is accepted; only negative numbers are refused.
        if (n < 0) {
            cvt__error(0, "Error: value must be a positive number.\n");
            return false;
        }
        break;
    case 8:
        if (n < 2) {
            cvt__error(0, "Error: value must be at least 2.\n");
            return false;
        }
        break;
    case 9:
        if (n <= 0) {
            cvt__error(0, "Error: priority must be greater than 0.\n");
            return false;
        }
        break;
    case 10:
        if (n < 0 || n > kDebugLevelMax) {
            cvt__error(0, "Error: value must be a positive number less than or equal to %d.\n",
                       kDebugLevelMax);
            return false;
        }
        break;
    // Other kinds carry no range rule, so any number that decodes is accepted.
    default:
        break;
    }
    *value = n;
    return true;
}

// Parses first, then applies the limits for kind. These kind numbers are separate from those in
// check_int and check_text; the policy's type decides which of the three functions reads them.
bool check_duration(int kind, const char *word, cvu_duration *d)
{
    if (!parse_duration(word, d)) {
        cvt__error(0, "Error: duration value required where \"%s\" was found.\n", word);
        return false;
    }
    // Disabled and forever are marked by the unit, not by a special count, so they are tested
    // apart from the numeric range.
    const bool disabled = d->unit == CVU_UNIT_DISABLED;
    const bool forever = d->unit == CVU_UNIT_FOREVER;
    switch (kind) {
    case 1:
    case 2:
    case 11:
        // Forever is refused for all three kinds, while disabled is allowed for kind 1 alone.
        if (forever || (kind != 1 && disabled)) {
            cvt__error(0, "Error: the frequency specified is invalid for this policy.\n");
            return false;
        }
        break;
    case 3:
        // Disabled skips the range test. Otherwise 45 minutes (2700 seconds) fits, and 2 hours
        // (7200 seconds) is refused.
        if (!disabled && !in_range(*d, 30, 3600)) {
            cvt__error(0,
                       "Error: the frequency specified is invalid for this policy.%sAllowed values "
                       "range from 30 seconds to 60 minutes, or \"disabled\".\n",
                       hole());
            return false;
        }
        break;
    case 4:
        if (disabled) {
            cvt__error(0, "Error: the value specified is invalid for this policy.\n");
            return false;
        }
        if (!in_range(*d, 0, kDaySeconds)) {
            cvt__error(0,
                       "Error: the duration value specified is invalid for this policy.%sAllowed "
                       "values range from 0 seconds to 24 hours.\n",
                       hole());
            return false;
        }
        break;
    case 8:
    case 12:
        // Disabled is the only value refused here; forever and durations of any length pass.
        if (disabled) {
            cvt__error(0, "Error: the value specified is invalid for this policy.\n");
            return false;
        }
        break;
    case 9:
    case 10:
        if (disabled) {
            cvt__error(0, "Error: the value specified is invalid for this policy.\n");
            return false;
        }
        // Forever must skip the range test, since it is allowed although the longest finite value
        // is one day, 86400 seconds.
        if (!forever && !in_range(*d, 0, kDaySeconds)) {
            cvt__error(0,
                       "Error: the duration value specified is invalid for this policy.%sAllowed "
                       "values range from 0 seconds to 24 hours, or \"forever\".\n",
                       hole());
            return false;
        }
        break;
    default:
        break;
    }
    return true;
}

// The text to store for a text or path policy into *out; false after the
// message.
bool check_text(int kind, const char *word, std::string *out)
{
    *out = word;
    // The word has already been copied to *out, so cases that only validate can simply return
    // true. Kinds 4, 9 and 11 replace it with a converted form.
    switch (kind) {
    case 1: {
        int bits = 0, err = 0;
        // A word that converts properly is still refused if its result equals kNdmpAtypeNone.
        if (!np__text_to_atype(word, &bits, &err) || bits == kNdmpAtypeNone) {
            cvt__error(0, "Error: bad NDMP authentication type, \"%s\".\n", word);
            return false;
        }
        return true;
    }
    case 2:
        // Both "content" and "contents" are accepted, and whichever was typed is stored unchanged.
        if (!word_in(word, {"structure", "content", "contents", "off", "none"})) {
            cvt__error(0,
                       "Error: value must be \"structure\", \"content\", \"off\", or \"none\".\n");
            return false;
        }
        return true;
    case 3:
        if (!word_in(word, {"block", "off", "none"})) {
            cvt__error(0, "Error: value must be \"block\", \"off\", or \"none\".\n");
            return false;
        }
        return true;
    case 4: {
        // With kPasswordMax at 128 this gives 2 * (128 + 16) + 1 = 289 bytes.
        char stored[2 * (kPasswordMax + 16) + 1] = "";
        const bool ok = cvt__encrypt_password(word, stored, sizeof stored) != 0;
        *out = stored;
        // The result is wiped from the stack once *out holds it, whether or not the encryption
        // succeeded.
        explicit_bzero(stored, sizeof stored);
        return ok;
    }
    case 5: {
        uint64_t bytes = 0;
        // The decoded byte count serves only to prove the format; the policy keeps the text as
        // typed, such as "6GB".
        if (!cvu__decode_ckpt_freq(word, &bytes)) {
            cvt__error(0, "Error: bad checkpoint frequency format; use <value><units>; e.g., "
                          "\"6GB\"\n");
            return false;
        }
        return true;
    }
    case 6:
        if (!word_in(word, {"passphrase", "transparent"})) {
            cvt__error(0, "Error: value must be \"passphrase\" or \"transparent\".\n");
            return false;
        }
        return true;
    case 7:
        if (!word_in(word, {"aes128", "aes192", "aes256"})) {
            cvt__error(0, "Error: value must be \"aes128\", \"aes192\", or \"aes256\".\n");
            return false;
        }
        return true;
    case 8:
        if (!word_in(word, {"required", "allowed"})) {
            cvt__error(0, "Error: value must be \"required\" or \"allowed\".\n");
            return false;
        }
        return true;
    case 9: {
        // This word is not a duration, so it has to be accepted before the parser sees it.
        if (std::strcmp(word, "perbackup") == 0) return true;
        cvu_duration d{};
        // A finite frequency must be at least 86400 seconds: 12 hours (43200) is refused, 2 days
        // (172800) passes. Disabled is exempt from the range test.
        if (!parse_duration(word, &d) ||
            (d.unit != CVU_UNIT_DISABLED && !in_range(d, kDaySeconds, TI_FOREVER))) {
            cvt__error(0,
                       "Error: the frequency specified is invalid for this policy.%sFrequency must "
                       "be >= 1 day, \"disabled\", or \"perbackup\".\n",
                       hole());
            return false;
        }
        // What is stored is the text rebuilt from count and unit, not the user's spelling.
        char text[CVU_TIMEUNITS_TEXT_MAX];
        *out = cvu__timeunits_to_text(d.count, d.unit, text);
        return true;
    }
    case 10:
        if (!word_in(word, {"debug2", "debug1", "info", "warn", "error", "abort", "fatal"})) {
            cvt__error(0, "Error: value must be \"debug2\", \"debug1\", \"info\", \"warn\", "
                          "\"error\", \"abort\", or \"fatal\".\n");
            return false;
        }
        return true;
    case 11: {
        // The check works on a private copy, and that copy is what gets stored afterwards, so the
        // caller's word stays unmodified.
        std::string hosts = word;
        if (!cvt__check_dma_hosts(hosts.data())) {
            cvt__error(0, "Error: invalid NDMP DMA hosts list\n");
            return false;
        }
        *out = hosts;
        return true;
    }
    default:
        return true;
    }
}

// These are the types whose field holds a char pointer. Setting and showing a value both depend on
// this test before they treat the field that way, so a type added here must have the same layout.
bool is_text(int type)
{
    return type == CVCF_PT_TEXT || type == CVCF_PT_PATH || type == CVCF_PT_LOCAL_PATH ||
           type == CVCF_PT_TEXT2;
}

// Updates the whole class, not a single parameter. It runs after the change in memory, so the
// caller must have stored the new value or cleared the explicit mark first. A dry run counts as
// success.
bool write_back(int class_id)
{
    if (dryrun()) return true;
    int err = 0;
    if (!cvcf__update_class(class_id, &err)) {
        cvt__error(err, "Error: can't update backing store\n");
        return false;
    }
    return true;
}

// The new list of a name/value policy from the words after the name.
bool edit_nv(int operation, const tx_text_list *current, const tx_text_list *names,
             tx_text_list **out)
{
    int err = 0;
    *out = nullptr;
    // Set starts from an empty list; add and remove start from the current entries. The edits go
    // to this new list, so a failure partway leaves the policy's own list in place.
    if (operation != CVT_DP_SET && current != nullptr)
        for (int i = 0; i < current->count; ++i)
            if (!tx__add_to_text_list(out, current->entries[i], 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                tx__free_text_list(out);
                return false;
            }
    if (operation == CVT_DP_REMOVE) {
        // Entry 0 is the policy name, so the names to remove begin at 1. No values are expected
        // between them.
        for (int i = 1; i < names->count; ++i)
            if (!cvt__unset_nv_pair(out, names->entries[i])) {
                tx__free_text_list(out);
                return false;
            }
        return true;
    }
    // Steps through name and value together: with five entries, the policy name and two pairs, it
    // uses 1 with 2 and then 3 with 4.
    for (int i = 1; i + 1 < names->count; i += 2)
        if (!cvt__set_nv_pair(out, names->entries[i], names->entries[i + 1])) {
            // The partial list is released here, so the caller has nothing to free after a
            // failure.
            tx__free_text_list(out);
            return false;
        }
    return true;
}

} // namespace

extern "C" {

// Looks up the parameter, checks the request, converts the word into a local, and only then marks
// the parameter explicit, stores the value and writes the class back. A value that fails its check
// therefore leaves the configuration untouched. Returns 1 on success and 0 on failure; *style is
// filled as soon as the table row is found.
int cvt__set_policy_value(int operation, uint32_t param, cvt_dp_options *options, uint32_t *style)
{
    int type = 0, err = 0;
    void *field = nullptr;
    unsigned char is_explicit = 0;
    // field receives the address of the value's slot, and the stores near the end write straight
    // through it. type says what that slot holds.
    if (!cvcf__get_param_info(static_cast<int>(param), 0, &type, &field, &is_explicit, &err)) {
        cvt__error(err, "Internal error: can't get parameter info for %u\n", param);
        return 0;
    }
    int class_id = 0;
    const cvt_dp_row *row = cvt__dp_find_row(param, &class_id);
    if (row == nullptr) {
        cvt__error(0, "Internal error: can't find param %u in table.\n", param);
        return 0;
    }
    *style = row->style;
    char class_name[CVCF_CLASS_NAME_MAX];
    const std::string display =
        std::string("/") + cvcf__class_name(class_id, class_name) + "/" + row->name;
    // A reset takes no value: it clears the explicit mark and writes the class back, without
    // reading options or writing through field.
    if (operation == CVT_DP_RESET) {
        if (!cvcf__set_explicit(static_cast<int>(param), 0, &err)) {
            cvt__error(err, "Error: can't %sset parameter \"%s\"\n", "re", display.c_str());
            return 0;
        }
        return write_back(class_id) ? 1 : 0;
    }
    if ((operation == CVT_DP_ADD || operation == CVT_DP_REMOVE) && type != CVCF_PT_NV_LIST) {
        cvt__error(0, "Error: this command or operation doesn't apply to %s.\n", display.c_str());
        return 0;
    }
    // The count includes the policy name at entry 0, so a single value makes it 2.
    const int count = options->names != nullptr ? options->names->count : 0;
    if (type == CVCF_PT_NV_LIST) {
        // Whole pairs plus the policy name give an odd count: two pairs make 5. Remove is exempt
        // because it takes names alone.
        if (operation != CVT_DP_REMOVE && count % 2 == 0) {
            cvt__error(0, "Error: wrong number of arguments; name value pairs required.\n");
            return 0;
        }
        // A count of 1 is odd and gets past the pair test, so a set without any pair has to be
        // caught here.
        if (operation == CVT_DP_SET && count < 3) {
            cvt__error(0, "Error: too few arguments.\n");
            return 0;
        }
    } else if (count > 2) {
        cvt__error(0, "Error: too many arguments.\n");
        return 0;
    }
    // Null when only the policy name was given. Numbers, durations, times and booleans then fail,
    // while text policies go on to a prompt.
    const char *word = count > 1 ? options->names->entries[1] : nullptr;
    // The kind picks the checking rule. The variant, taken from the same style word, governs how
    // cvt__format_dp_value shows the value.
    const int kind = static_cast<int>(CVT_DP_KIND(row->style));
    int32_t number = 0;
    cvu_duration duration{};
    std::string text;
    tx_text_list *list = nullptr;
    switch (type) {
    case CVCF_PT_INT:
        if (word == nullptr || !check_int(kind, word, &number)) return 0;
        break;
    case CVCF_PT_DURATION:
        if (word == nullptr || !check_duration(kind, word, &duration)) return 0;
        break;
    case CVCF_PT_TOD:
        if (word == nullptr || !cvu__decode_time(word, CVU_TIME_LOOSE, &number)) {
            cvt__error(0, "Error: time of day value required where \"%s\" was found.\n",
                       word != nullptr ? word : "");
            return 0;
        }
        break;
    case CVCF_PT_BOOL: {
        unsigned char b = 0;
        if (word == nullptr || !cvu__decode_bool(word, &b)) {
            cvt__error(0, "Error: boolean value required where \"%s\" was found.\n",
                       word != nullptr ? word : "");
            return 0;
        }
        number = b;
        break;
    }
    case CVCF_PT_NV_LIST:
        if (!edit_nv(operation, *static_cast<tx_text_list **>(field), options->names, &list))
            return 0;
        break;
    default: {
        // Other types are turned away before any prompt appears.
        if (!is_text(type)) {
            cvt__error(0, "Error: this command or operation doesn't apply to %s.\n",
                       display.c_str());
            return 0;
        }
        char typed[kPasswordMax + 1] = "";
        // Without a word on the command line the value is read at the password prompt. word then
        // points into typed and must not be used once typed has been wiped.
        if (word == nullptr) {
            if (!cvt__query_password(typed, kPasswordMax, nullptr)) return 0;
            word = typed;
        }
        const bool ok = check_text(kind, word, &text);
        // Wiping comes before the result is tested, so a refused value is cleared as well.
        explicit_bzero(typed, sizeof typed);
        // A password given as an argument is also erased from the caller's list, leaving an empty
        // string there; later code cannot read it from options again.
        if (kind == 4 && count > 1)
            explicit_bzero(options->names->entries[1], std::strlen(options->names->entries[1]));
        if (!ok) return 0;
        break;
    }
    }
    // Done before the store, so if the mark cannot be set the old value is still in the field. A
    // list built by edit_nv has no owner yet and is released on that path.
    if (!cvcf__set_explicit(static_cast<int>(param), 1, &err)) {
        cvt__error(err, "Error: can't %sset parameter \"%s\"\n", "", display.c_str());
        tx__free_text_list(&list);
        return 0;
    }
    switch (type) {
    // These three types share a 32-bit integer slot; a boolean was widened into number for that
    // reason.
    case CVCF_PT_INT:
    case CVCF_PT_TOD:
    case CVCF_PT_BOOL:
        *static_cast<int32_t *>(field) = number;
        break;
    case CVCF_PT_DURATION:
        *static_cast<cvu_duration *>(field) = duration;
        break;
    // From here the new list belongs to the configuration, so it must not be freed in this
    // function.
    case CVCF_PT_NV_LIST:
        *static_cast<tx_text_list **>(field) = list;
        break;
    default: {
        char *copy = tx__malloc_and_copy(kParamTextTag, text.c_str());
        // The text may be an encrypted password, so the local string is cleared before the
        // allocation is tested, covering both outcomes.
        if (!text.empty()) explicit_bzero(text.data(), text.size());
        if (copy == nullptr) {
            cvt__error(CVT_ERR_NO_MEMORY, "Error: can't %sset parameter \"%s\"\n", "",
                       display.c_str());
            return 0;
        }
        *static_cast<char **>(field) = copy;
        break;
    }
    }
    return write_back(class_id) ? 1 : 0;
}

// Delivers the value in one of two ways: *single points to buf for one-line values, or *list
// points to the lines of a non-empty name/value list. The lines belong to g_value_lines, so the
// caller must not free them.
int cvt__format_dp_value(uint32_t param, int which, char *buf, int size, const char **single,
                         const tx_text_list **list, unsigned char *explicit_flag, int decrypt)
{
    *single = nullptr;
    *list = nullptr;
    buf[0] = '\0';
    // This happens for every type, so a list obtained from an earlier call is gone even if the new
    // value is a single line. Callers must finish with one list before asking for another value.
    tx__free_text_list(&g_value_lines);
    int type = 0, err = 0;
    void *field = nullptr;
    if (!cvcf__get_param_info(static_cast<int>(param),
                              which == CVT_DP_DEFAULT ? CVCF_GET_DEFAULTS : 0, &type, &field,
                              explicit_flag, &err)) {
        cvt__error(err, "Internal error: can't get parameter info for %u\n", param);
        return 0;
    }
    // A missing row is no error here; the value is shown in the plain style of variant 0.
    const cvt_dp_row *row = cvt__dp_find_row(param, nullptr);
    const uint32_t variant = row != nullptr ? CVT_DP_VARIANT(row->style) : 0;
    *single = buf;
    switch (type) {
    case CVCF_PT_INT: {
        const int32_t n = *static_cast<int32_t *>(field);
        // Special wording needs both the variant and the number: -1 reads "[disabled]" under
        // variant 2 but prints as -1 under variant 1.
        if (variant == 1 && n == 0)
            std::snprintf(buf, size, "(as proposed by server)");
        else if (variant == 3 && n == 0)
            std::snprintf(buf, size, "(not set)");
        else if (variant == 2 && n == -1)
            std::snprintf(buf, size, "[disabled]");
        else
            std::snprintf(buf, size, "%d", n);
        return 1;
    }
    case CVCF_PT_DURATION: {
        const cvu_duration d = *static_cast<cvu_duration *>(field);
        char text[CVU_TIMEUNITS_TEXT_MAX];
        std::snprintf(buf, size, "%s", cvu__timeunits_to_text(d.count, d.unit, text));
        return 1;
    }
    case CVCF_PT_TOD: {
        char text[CVU_TIME_TEXT_MAX];
        const char *t = cvu__encode_time(*static_cast<int32_t *>(field), text);
        std::snprintf(buf, size, "%s", t != nullptr ? t : "");
        return 1;
    }
    case CVCF_PT_BOOL: {
        const bool on = *static_cast<int32_t *>(field) != 0;
        // The row is the variant and the column is 0 for true, 1 for false; variant 3 with a false
        // value gives "off".
        const char *words[][2] = {{"yes", "no"},
                                  {"yes", "no"},
                                  {"enabled", "disabled"},
                                  {"on", "off"},
                                  {"in service", "not in service"}};
        // Variants beyond the last row fall back to yes and no, which keeps the index inside the
        // table.
        const uint32_t v = variant <= 4 ? variant : 0;
        std::snprintf(buf, size, "%s", words[v][on ? 0 : 1]);
        return 1;
    }
    case CVCF_PT_NV_LIST: {
        *single = nullptr;
        const tx_text_list *pairs = *static_cast<tx_text_list **>(field);
        // An empty list is reported through *single, and *list stays null.
        if (pairs == nullptr || pairs->count == 0) {
            *single = buf;
            std::snprintf(buf, size, "(none)");
            return 1;
        }
        // The bound i + 1 means a last name without a value is not shown.
        for (int i = 0; i + 1 < pairs->count; i += 2) {
            std::string line;
            if (kd::cvt::session().gui) {
                line = std::string(pairs->entries[i]) + "=" + pairs->entries[i + 1];
            } else {
                // The name is padded to 14 columns so that values line up, and is formatted into
                // its own buffer before the value is tokenized. Names too long for the buffer are
                // cut off by snprintf.
                char name[512];
                std::snprintf(name, sizeof name, "%-14s ", tx__tokenize(pairs->entries[i]));
                line = std::string(name) + tx__tokenize(pairs->entries[i + 1]);
            }
            if (!tx__add_to_text_list(&g_value_lines, line.c_str(), 0, &err)) {
                // Lines already added stay in g_value_lines and are freed by the next call.
                cvt__error(err, "Error: can't add text to list\n");
                return 0;
            }
        }
        *list = g_value_lines;
        return 1;
    }
    default:
        break;
    }
    if (!is_text(type)) {
        cvt__error(0, "Internal error: unhandled param_type in format_dp_value, %d.\n", type);
        return 0;
    }
    const char *value = *static_cast<char **>(field);
    if (value != nullptr && value[0] != '\0') {
        // Variant 4 marks a value stored encrypted: it shows as "(set)" unless the caller asked
        // for decryption. Other variants print the stored text as it is.
        if (variant != 4) {
            std::snprintf(buf, size, "%s", value);
        } else if (!decrypt) {
            std::snprintf(buf, size, "(set)");
        } else if (!cvt__decrypt_password(value, buf, size)) {
            return 0;
        }
        return 1;
    }
    // Wording for a text policy with no value, indexed by variant. Entry 4 is the counterpart of
    // "(set)" above.
    static const char *const empty[] = {"",
                                        "(none)",
                                        "(same as /local/tempdir)",
                                        "(nobody)",
                                        "(not set)",
                                        "none",
                                        "(admin/history/host/*)",
                                        "(host type specific)",
                                        "(admin server)"};
    // Variants past the end of the table print nothing.
    std::snprintf(buf, size, "%s", variant < sizeof empty / sizeof *empty ? empty[variant] : "");
    return 1;
}

// A nonzero param resets that one policy and class_id is ignored. Otherwise the policies of the
// given class are reset, or those of all classes but the local one when class_id is 0. One failure
// does not stop the rest, but makes the result 0.
int cvt__reset_policies(cvt_dp_options *options, int class_id, uint32_t param, int *notify)
{
    int ok = 1;
    // Notify bits are merged only from resets that succeeded. They are added to what *notify
    // already holds, so the caller must initialize it.
    auto reset = [&](uint32_t p) {
        uint32_t style = 0;
        if (!cvt__set_policy_value(CVT_DP_RESET, p, options, &style)) {
            ok = 0;
            return;
        }
        *notify |= static_cast<int>(style & CVT_DP_NOTIFY_MASK);
    };
    if (param != 0) {
        reset(param);
        return ok;
    }
    // The class table ends at a class id of 0, and each row table at a param of 0. Outside a dry
    // run the class is written back after each policy, so a class of ten rows is updated ten
    // times.
    for (const cvt_dp_class *c = cvt__load_dp_table(); c->class_id != 0; ++c) {
        // The local class is skipped in a reset of everything and is reached only when named by
        // its own id.
        if (class_id != 0 ? c->class_id != class_id : c->class_id == CVCF_CLASS_LOCAL) continue;
        for (const cvt_dp_row *r = c->rows; r->param != 0; ++r)
            reset(r->param);
    }
    return ok;
}

// Call this only when no list returned by cvt__format_dp_value is still in use, since it frees
// those lines.
void cvt__free_dp_entries(void)
{
    tx__free_text_list(&g_value_lines);
}

// Releases the same lines as cvt__free_dp_entries; there is no separate storage behind it.
void cvt__free_dup_entries(void)
{
    cvt__free_dp_entries();
}

} // extern "C"
