// The options of the schedule commands: their tables, the one parse every
// schedule command reads, and the trigger data dealt to the --day triggers.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/schedule_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the command line of a schedule command into one cvt_sched_options record.
// cvt__parse_sched_options walks the parsed items, and parse_one hands each to a helper that
// checks it and adds it to a list, flag or counter in the record. Only when all items are read
// does check_trigger_data compare the counters and deal times, levels, families and expiries onto
// the --day items, since options may come in any order. Restriction texts and location names stay
// raw until a caller runs the later functions, which need the schedule type or the object store.
// The record owns its lists, and cvt__free_sched_options releases them.
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr size_t kTokenMax = 1023;
// Limits a whole location string before it is split, whereas kTokenMax limits one word after
// splitting.
constexpr size_t kListMax = 255;
constexpr size_t kNameMax = 127;
constexpr int kBadMax = 1024;
// Allocation tags: a block is allocated and freed under the same one, so items use kItemTag and
// the family strings inside them use kFamilyTag.
constexpr char kItemTag[] = "CVqsk/schedule item";
constexpr char kFamilyTag[] = "CVqsk/media family";

// The words of text, commas read as blanks.
std::vector<std::string> words_of(const char *text)
{
    // Runs of separators make no empty words, so "a,,b c" gives a, b and c, while "" or "," gives
    // an empty vector. Callers rely on that to tell an empty value apart. The text must not be
    // null.
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text;; ++p) {
        const char c = *p;
        if (c == '\0' || c == ',' || c == ' ' || c == '\t' || c == '\n') {
            // The terminator is treated as a separator first, so the last word is stored before
            // the loop ends.
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (c == '\0') break;
        } else {
            cur += c;
        }
    }
    return out;
}

// Reports a failure itself with the caller's message, so callers only pass the false result on.
// The list pointer may start out null, as it does in a freshly cleared record.
bool add_text(tx_text_list **list, const char *text, const char *message)
{
    int err = 0;
    if (!tx__add_to_text_list(list, text, 0, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    return true;
}

bool add_num(cvu_num_list **list, int value)
{
    int err = 0;
    if (!cvu__add_to_num_list(list, value, &err)) {
        cvt__error(err, "Error: can't add to number list\n");
        return false;
    }
    return true;
}

// Returns null when memory runs out and prints nothing; the caller reports it. The result must be
// freed under kFamilyTag, as check_trigger_data does when it replaces a family.
char *dup_text(const char *text)
{
    const size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(mm__malloc(kFamilyTag, static_cast<int>(n)));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

// Makes an unlinked copy with its own family string, so that original and copy can be freed
// separately. Null means out of memory, with nothing left allocated.
qsk_item *copy_item(const qsk_item *from)
{
    auto *i = static_cast<qsk_item *>(mm__calloc(kItemTag, 1, sizeof(qsk_item)));
    if (i == nullptr) return nullptr;
    *i = *from;
    // The structure assignment also copied the source's two pointers. They are cut here so the
    // copy neither points into the source's list nor shares its family string.
    i->next = nullptr;
    i->family = nullptr;
    if (from->family != nullptr && (i->family = dup_text(from->family)) == nullptr) {
        mm__free(kItemTag, i);
        return nullptr;
    }
    return i;
}

// Takes over the item. Order matters: the k-th item later gets the k-th time, level, family and
// expiry.
void append_item(cvt_sched_options *o, qsk_item *i)
{
    if (o->items_tail != nullptr)
        o->items_tail->next = i;
    else
        o->items = i;
    o->items_tail = i;
}

// Serves three options that differ only in the target list and in the checks. Words before a bad
// one are already in the list, but a false result makes the whole parse fail and the record is
// freed.
bool parse_datasets(cvt_sched_options *o, int code, const char *v)
{
    tx_text_list **list = code == CVT_SOPT_DATASET      ? &o->datasets
                          : code == CVT_SOPT_ADDDATASET ? &o->add_datasets
                                                        : &o->rm_datasets;
    const std::vector<std::string> words = words_of(v);
    // An empty --dataset is kept as one empty entry, so the list shows that the option was given.
    // Empty add and remove options leave their lists untouched.
    if (words.empty() && code == CVT_SOPT_DATASET)
        return add_text(list, "", "Error: can't add to text list\n");
    for (const std::string &w : words) {
        if (w.size() > kTokenMax) {
            cvt__error(0,
                       "Error: dataset pathname \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), static_cast<int>(kTokenMax));
            return false;
        }
        // Only datasets to be set or added must exist; one to be removed may already be gone from
        // the disk.
        if (code != CVT_SOPT_RMDATASET) {
            int err = 0;
            if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_EXISTS, CVCF_NK_DATASET, w.c_str(), 0,
                              &err)) {
                // The missing-file error is recognised both as a plain errno value and as one
                // offset by ER_SYSTEM_BASE.
                if (err == ER_SYSTEM_BASE + ENOENT || err == ENOENT)
                    cvt__error(0, "Error: dataset %s does not exist.\n", w.c_str());
                else
                    cvt__error(err, "Error: dataset pathname \"%s\" not valid\n", w.c_str());
                return false;
            }
        }
        if (!add_text(list, w.c_str(), "Error: can't add to text list\n")) return false;
    }
    return true;
}

bool parse_restrict_text(cvt_sched_options *o, int code, const char *v)
{
    // Once one was taken, later add and remove texts are passed over.
    if (o->restrict_taken && code != CVT_SOPT_RESTRICT) return true;
    tx_text_list **list = code == CVT_SOPT_RESTRICT      ? &o->restrict_texts
                          : code == CVT_SOPT_ADDRESTRICT ? &o->add_restrict_texts
                                                         : &o->rm_restrict_texts;
    o->restrict_taken = 1;
    int found = 0, err = 0;
    // A text already in the list counts as success and isn't stored twice. The texts are not
    // decoded here, because their form depends on the schedule type; cvt__parse_sched_restricts
    // does that later.
    if (tx__find_in_text_list(*list, v, &found, &err)) return true;
    return add_text(list, v, "Error: can't add restriction to text list\n");
}

// Adds one item per --day and counts it in n_day, which check_trigger_data uses to decide how many
// values of the other trigger options fit.
bool parse_day(cvt_sched_options *o, const char *v)
{
    ++o->n_day;
    qsk_item *item = nullptr;
    // The word "none" bypasses the expression parser: a zeroed item with only its day kind set
    // stands for it.
    if (std::strcmp(v, "none") == 0) {
        item = static_cast<qsk_item *>(mm__calloc(kItemTag, 1, sizeof(qsk_item)));
        if (item == nullptr) {
            cvt__error(CVT_ERR_NO_MEMORY, "Error: unable to allocate memory for schedule item\n");
            return false;
        }
        item->day_kind = QSK_DAY_NONE;
    } else {
        // Starts empty so that the test below can tell whether the parser named the offending part
        // of the expression.
        char bad[kBadMax] = "";
        int err = 0;
        if (!qsk__parse_item(v, 0, &item, bad, sizeof bad, &err)) {
            if (bad[0] != '\0')
                cvt__error(0, "Error: --day expression \"%s\" is invalid; trouble with \"%s\".\n",
                           v, bad);
            else
                cvt__error(0, "Error: --day expression \"%s\" is invalid.\n", v);
            // The parser may have left a partly built item behind, and it is not yet in the
            // record, so nobody else would free it.
            qsk__free_item_list(item);
            return false;
        }
    }
    append_item(o, item);
    return true;
}

// Stores each --expires as two numbers in a row, amount then unit, so the list holds twice
// n_expires entries. Readers must step through it by pairs. An empty value is stored as the pair
// 0, 0.
bool parse_expires(cvt_sched_options *o, const char *v)
{
    ++o->n_expires;
    int count = 0, unit = 0;
    if (v[0] != '\0') {
        tx_token_state st{};
        st.cursor = v;
        st.flags = TX_TOK_QUOTES;
        int err = 0;
        char rest[256];
        // Anything left after the time and its unit makes the argument invalid, hence the attempt
        // to read one more token.
        if (!cvu__parse_timeunits(&st, &count, &unit, &err) || tx__next_token(&st, rest)) {
            cvt__error(0, "Error: can't decode --expires argument\n");
            return false;
        }
    }
    return add_num(&o->expires, count) && add_num(&o->expires, unit);
}

bool parse_family(cvt_sched_options *o, const char *v)
{
    // An empty family is accepted but neither stored nor counted, so it has no part in the count
    // checks.
    if (v[0] == '\0') return true;
    qob_object *f = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, v, &f, &err)) {
        cvt__error(err, "Error: can't read media family %s\n", v);
        return false;
    }
    // The retention unit is read before the object is freed. A family whose unit is zero is not
    // time-managed and is refused.
    const bool timed = reinterpret_cast<qmf_family *>(f)->retain_unit != 0;
    qob__free(f);
    if (!timed) {
        cvt__error(0, "Error: Media family %s must be time-managed\n", v);
        return false;
    }
    ++o->n_family;
    return add_text(&o->families, v, "Error: can't add to text list\n");
}

// Takes <year>/<month>. For example "24/3" gives 2024 and 3, and "99/12" gives 1999 and 12, while
// "2024" and "2024/" fail because the month is required.
bool parse_calendar(cvt_sched_options *o, const char *v)
{
    if (o->calendar_given) {
        cvt__error(0, "Error: only one --calendar specification is permitted.\n");
        return false;
    }
    o->calendar_given = 1;
    const std::string text(v);
    const size_t slash = text.find('/');
    // Without a slash the position is npos and substr takes the whole text, so the year is checked
    // before the missing month is reported.
    const std::string year_text = text.substr(0, slash);
    int year = 0, month = 0;
    if (year_text.empty() || !cvu__decode_dec(year_text.c_str(), &year) || year < 0) {
        cvt__error(0, "Error: can't decode calendar year \"%s\".\n", year_text.c_str());
        return false;
    }
    // Two-digit years are windowed: 0 to 69 become 2000 to 2069, and 70 to 99 become 1970 to 1999.
    // Years from 100 up are kept as typed.
    if (year < 100) year += year < 70 ? 2000 : 1900;
    if (slash == std::string::npos || slash + 1 == text.size()) {
        cvt__error(0, "Error: <year>/<month> required following --calendar.\n");
        return false;
    }
    const std::string month_text = text.substr(slash + 1);
    if (!cvu__decode_dec(month_text.c_str(), &month)) {
        cvt__error(0, "Error: can't decode calendar month \"%s\".\n", month_text.c_str());
        return false;
    }
    if (month < 1 || month > 12) {
        cvt__error(0, "Error: calendar month %d out of range.\n", month);
        return false;
    }
    o->cal_year = static_cast<uint32_t>(year);
    o->cal_month = static_cast<uint32_t>(month);
    return true;
}

bool parse_encryption(cvt_sched_options *o, const char *v)
{
    if (o->encryption_given) {
        cvt__error(0, "Error: --encryption is permitted only once.\n");
        return false;
    }
    if (std::strcmp(v, "on") == 0 || std::strcmp(v, "yes") == 0)
        o->encryption = 1;
    else if (std::strcmp(v, "off") == 0 || std::strcmp(v, "no") == 0 ||
             std::strcmp(v, "disabled") == 0)
        o->encryption = 0;
    else {
        cvt__error(0, "Error: valid --encryption values are ([yes | on] | [no | off | "
                      "disabled])\n");
        return false;
    }
    // Set apart from the value, because encryption is 0 both when it was turned off and when the
    // option was absent.
    o->encryption_given = 1;
    return true;
}

// Collects types as bits, so "backup,dup" and two separate --type options give the same mask.
// Words must match the table exactly, including case. An empty value adds no bits.
bool parse_type(cvt_sched_options *o, const char *v)
{
    static const struct {
        const char *word;
        uint8_t mask;
    } kWords[] = {
        {"backup", CVT_SCHED_MASK_BACKUP},
        {"bu", CVT_SCHED_MASK_BACKUP},
        {"b", CVT_SCHED_MASK_BACKUP},
        {"duplicationscan", CVT_SCHED_MASK_DUPLICATION},
        {"duplication", CVT_SCHED_MASK_DUPLICATION},
        {"dup", CVT_SCHED_MASK_DUPLICATION},
        {"d", CVT_SCHED_MASK_DUPLICATION},
        {"vaultingscan", CVT_SCHED_MASK_VAULTING},
        {"vaulting", CVT_SCHED_MASK_VAULTING},
        {"vault", CVT_SCHED_MASK_VAULTING},
        {"v", CVT_SCHED_MASK_VAULTING},
    };
    for (const std::string &w : words_of(v)) {
        if (w.size() > kTokenMax) {
            cvt__error(0, "Error: schedule type \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), static_cast<int>(kTokenMax));
            return false;
        }
        bool known = false;
        for (const auto &k : kWords)
            if (w == k.word) {
                o->type_mask |= k.mask;
                known = true;
            }
        if (!known) {
            cvt__error(0, "Error: unrecognized schedule type, \"%s\".\n", w.c_str());
            return false;
        }
    }
    return true;
}

bool parse_locations(cvt_sched_options *o, int code, const char *v)
{
    if (std::strlen(v) > kListMax) {
        cvt__error(0, "Error: location string \"%s\" exceeds maximum limit of %d characters.\n", v,
                   static_cast<int>(kListMax));
        return false;
    }
    // The length check above covers the whole string, so its %d limit is kListMax and not
    // kTokenMax.
    tx_text_list **list = code == CVT_SOPT_LOCATION      ? &o->locations
                          : code == CVT_SOPT_ADDLOCATION ? &o->add_locations
                                                         : &o->rm_locations;
    int err = 0;
    if (!cvt__parse_list(v, list, &err)) {
        cvt__error(err, "Error: can't parse string into text list\n");
        return false;
    }
    // As with --dataset, an empty --location leaves an empty entry behind. The two location
    // functions further down skip such entries.
    if (code == CVT_SOPT_LOCATION && v[0] == '\0')
        return add_text(list, "", "Error: can't add to text list\n");
    return true;
}

bool parse_selects(cvt_sched_options *o, int code, const char *v)
{
    int err = 0;
    // An empty --select raises clear_selects and puts the nil UUID in the list. Since select_given
    // is not set here, callers can tell it from a --select that names families.
    if (code == CVT_SOPT_SELECT && v[0] == '\0') {
        o->clear_selects = 1;
        if (!uu__add_to_uuid_list(&o->selects, &uu__nil, 0, &err)) {
            cvt__error(err, "Error: can't add to UUID list\n");
            return false;
        }
        return true;
    }
    uu_list **list = code == CVT_SOPT_SELECT      ? &o->selects
                     : code == CVT_SOPT_ADDSELECT ? &o->add_selects
                                                  : &o->rm_selects;
    if (code == CVT_SOPT_SELECT) o->select_given = 1;
    if (code == CVT_SOPT_ADDSELECT) o->add_select_given = 1;
    // The same flag is raised by --rmselect and by an empty --select, so by itself it doesn't say
    // which of them was used.
    if (code == CVT_SOPT_RMSELECT) o->clear_selects = 1;
    for (const std::string &w : words_of(v)) {
        if (w.size() > kTokenMax) {
            cvt__error(0, "Error: select string \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), static_cast<int>(kTokenMax));
            return false;
        }
        uu_uuid family = uu__nil;
        if (!cvt__parse_family_select(w.c_str(), &family)) return false;
        if (!uu__add_to_uuid_list(list, &family, 0, &err)) {
            cvt__error(err, "Error: can't add to UUID list\n");
            return false;
        }
    }
    return true;
}

bool parse_trigger_numbers(cvt_sched_options *o, int code, const char *v)
{
    const char *word = code == CVT_SOPT_TRIGGER     ? "trigger"
                       : code == CVT_SOPT_RMTRIGGER ? "rmtrigger"
                                                    : "chtrigger";
    cvu_num_list **list = code == CVT_SOPT_TRIGGER     ? &o->triggers
                          : code == CVT_SOPT_RMTRIGGER ? &o->rm_triggers
                                                       : &o->ch_triggers;
    // The flags are set even when the value holds no number, so they show that the option was used
    // and the list shows which triggers were named.
    if (code == CVT_SOPT_TRIGGER) o->trigger_given = 1;
    if (code == CVT_SOPT_RMTRIGGER) o->rm_trigger = 1;
    if (code == CVT_SOPT_CHTRIGGER) o->ch_trigger = 1;
    for (const std::string &w : words_of(v)) {
        if (w.size() > kTokenMax) {
            cvt__error(0,
                       "Error: trigger specification \"%s\" exceeds maximum length of %d "
                       "characters.\n",
                       w.c_str(), static_cast<int>(kTokenMax));
            return false;
        }
        unsigned n = 0;
        // The list holds int, so values above 0x7fffffff are refused before the cast would change
        // them; 2147483647 passes and 2147483648 does not.
        if (!cvu__decode_udec(w.c_str(), &n) || n > 0x7fffffffu) {
            cvt__error(0, "Error: non-decimal value follows %s.\n", word);
            return false;
        }
        if (!add_num(list, static_cast<int>(n))) return false;
    }
    return true;
}

// Handles one parsed item and returns false after a failure, which ends the loop in
// cvt__parse_sched_options. Options that may be given once check their own "given" flag, and the
// trigger options count themselves for check_trigger_data.
bool parse_one(cvt_sched_options *o, const go__item &it)
{
    // A missing value is read as an empty one, so the helpers can test v[0] without a null check.
    const char *v = it.text != nullptr ? it.text : "";
    int err = 0;
    // Names have a code of their own, tested whole before the flag bits are masked off below.
    if (it.code == GO_NAME) {
        if (std::strlen(v) > kNameMax) {
            cvt__error(0, "Error: invalid schedule %s -  name too long.\n", v);
            return false;
        }
        return add_text(&o->names, v, "Error: unable to add text to list\n");
    }
    const int code = static_cast<int>(it.code & GO_CODE_MASK);
    switch (code) {
    case CVT_SOPT_LONG:
        o->long_form = 1;
        return true;
    case CVT_SOPT_SHORT:
        o->short_form = 1;
        return true;
    case CVT_SOPT_NOQUERY:
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    case CVT_SOPT_ADDTRIGGER:
        o->add_trigger = 1;
        return true;
    case CVT_SOPT_ENABLED:
    case CVT_SOPT_DISABLED:
        // One flag serves both options, so repeating the same one is refused just like mixing the
        // two.
        if (o->state_given) {
            cvt__error(0, "Error: --enable/--disable may only be specified once\n");
            return false;
        }
        o->state_given = 1;
        o->disabled = code == CVT_SOPT_DISABLED ? 1 : 0;
        return true;
    case CVT_SOPT_INPUTCOMMENT: {
        o->comment_given = 1;
        cvt__print("Input your comments.  Terminate with an EOF or a line containing\n");
        cvt__print("just a dot (\".\").\n");
        tx_text_list *lines = nullptr;
        // Lines are read into a local list first, so an interrupted or failed read adds no text to
        // the record. The local list is freed on each path out.
        const int r = cvt__read_input_lines(1, &lines, &err);
        if (r == CVT_INPUT_INTERRUPTED || r == CVT_INPUT_FAILED) {
            tx__free_text_list(&lines);
            // An interruption returns false in silence; only a failed read prints a message.
            if (r == CVT_INPUT_FAILED) cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        bool ok = true;
        for (int i = 0; ok && lines != nullptr && i < lines->count; ++i)
            ok = add_text(&o->comments, lines->entries[i], "Error: can't add comment to tl\n");
        tx__free_text_list(&lines);
        return ok;
    }
    case CVT_SOPT_COMMENT:
        o->comment_given = 1;
        return add_text(&o->comments, v, "Error: can't add comment to tl\n");
    case CVT_SOPT_PRIORITY: {
        if (o->priority_given) {
            cvt__error(0, "Error: --priority may be specified only once.\n");
            return false;
        }
        unsigned n = 0;
        // The empty value is tested first, so it is reported as not decimal without relying on the
        // decoder.
        if (v[0] == '\0' || !cvu__decode_udec(v, &n)) {
            cvt__error(0, "Error: --priority argument is not a decimal value.\n");
            return false;
        }
        o->priority = n;
        o->priority_given = 1;
        return true;
    }
    case CVT_SOPT_DATASET:
    case CVT_SOPT_ADDDATASET:
    case CVT_SOPT_RMDATASET:
        return parse_datasets(o, code, v);
    case CVT_SOPT_RESTRICT:
    case CVT_SOPT_ADDRESTRICT:
    case CVT_SOPT_RMRESTRICT:
        return parse_restrict_text(o, code, v);
    case CVT_SOPT_DAY:
        return parse_day(o, v);
    case CVT_SOPT_TIME: {
        // Counted apart from the list, because check_trigger_data may add a default time later
        // while n_time stays 0.
        ++o->n_time;
        int seconds = 0;
        if (v[0] == '\0' || !cvu__decode_time(v, CVU_TIME_LOOSE, &seconds)) {
            cvt__error(0, "Error: --time argument is invalid.\n");
            return false;
        }
        return add_num(&o->times, seconds);
    }
    case CVT_SOPT_LEVEL: {
        ++o->n_level;
        int level = 0;
        if (!qsk__decode_level(v, &level)) {
            cvt__error(0, "Error: --level argument \"%s\" is invalid.\n", v);
            return false;
        }
        return add_num(&o->levels, level);
    }
    case CVT_SOPT_EXPIRES:
        return parse_expires(o, v);
    case CVT_SOPT_FAMILY:
        return parse_family(o, v);
    case CVT_SOPT_CALENDAR:
        return parse_calendar(o, v);
    case CVT_SOPT_ENCRYPTION:
        return parse_encryption(o, v);
    case CVT_SOPT_TYPE:
        return parse_type(o, v);
    case CVT_SOPT_LOCATION:
    case CVT_SOPT_ADDLOCATION:
    case CVT_SOPT_RMLOCATION:
        return parse_locations(o, code, v);
    case CVT_SOPT_SELECT:
    case CVT_SOPT_ADDSELECT:
    case CVT_SOPT_RMSELECT:
        return parse_selects(o, code, v);
    case CVT_SOPT_TRIGGER:
    case CVT_SOPT_RMTRIGGER:
    case CVT_SOPT_CHTRIGGER:
        return parse_trigger_numbers(o, code, v);
    default:
        break;
    }
    // Reached when a table has an option code that the switch lacks, so a new table row needs a
    // case here too.
    cvt__error(0, "Internal error: missing schedule option case 0x%X\n", it.code);
    return false;
}

// Each count of a datum must be 0, 1 or n.
bool count_fits(uint32_t count, uint32_t n, const char *option)
{
    if (count == 0 || count == 1 || count == n) return true;
    cvt__error(0, "Error: either 0, 1 or %d --%s specifications are required here.\n",
               static_cast<int>(n), option);
    return false;
}

// Checks that the trigger options fit together and then completes the items in o->items. The mode
// changes only the wording of one message.
bool check_trigger_data(cvt_sched_options *o, int mode)
{
    const uint32_t total = o->n_level + o->n_family + o->n_expires + o->n_time + o->n_day;
    // Set before any early return, so callers can see in each mode whether trigger data was given.
    o->trigger_data = total > 0 ? 1 : 0;
    // With --chtrigger the values stay in their lists and are not dealt onto items, and no default
    // time is added. At most one of each is allowed, and --day may be left out.
    if (o->ch_trigger) {
        if (o->n_level > 1 || o->n_family > 1 || o->n_expires > 1 || o->n_time > 1 ||
            o->n_day > 1) {
            cvt__error(0, "Error: only one instance of each trigger datum may be used with "
                          "--chtrigger.\n");
            return false;
        }
        return true;
    }
    if (!o->trigger_data) return true;
    if (o->rm_trigger) {
        cvt__error(0, "Error: trigger data not permitted with --rmtrigger.\n");
        return false;
    }
    if (o->n_day == 0) {
        cvt__error(0, "Error: --day%s specification is required.\n",
                   mode == CVT_SCHED_PARSE_CHANGE ? " or --chtrigger" : "");
        return false;
    }
    // n is the number of triggers to be made. Three --day give 3; one --day with three --time also
    // gives 3, since the day is repeated; two --day with three --time is refused, as no pairing
    // fits.
    uint32_t n = o->n_day;
    if (o->n_day == 1 && o->n_time >= 2) n = o->n_time;
    if (o->n_day >= 2 && o->n_time >= 2 && o->n_day != o->n_time) {
        cvt__error(0, "Error: incompatible number of --day and --time specifications.\n");
        return false;
    }
    if (!count_fits(o->n_level, n, "level") || !count_fits(o->n_family, n, "family") ||
        !count_fits(o->n_expires, n, "expires"))
        return false;
    // Without --time the configured start time becomes the only entry, and the modulo below gives
    // it to each item. n_time stays 0, so the copying loop doesn't run.
    if (o->n_time == 0) {
        int type = 0;
        void *field = nullptr;
        unsigned char explicit_flag = 0;
        int err = 0;
        if (!cvcf__get_param_info(CVCF_P_SCHEDULED_BACKUP_START_TIME, 0, &type, &field,
                                  &explicit_flag, &err) ||
            field == nullptr) {
            cvt__error(err, "Error: can't get default schedule data\n");
            return false;
        }
        int32_t start = 0;
        // The parameter comes back as an untyped pointer, so its bytes are copied out as a 32-bit
        // number.
        std::memcpy(&start, field, sizeof start);
        if (!add_num(&o->times, start)) return false;
    }
    // One day and several times: a trigger of that day at each time.
    while (o->n_day == 1 && o->times != nullptr && o->n_time >= 2 &&
           static_cast<uint32_t>(o->times->count) > 0) {
        int have = 0;
        for (qsk_item *i = o->items; i != nullptr; i = i->next)
            ++have;
        // The items are recounted on each pass and copying stops at one per time. With one --day
        // and three --time, two copies are made.
        if (have >= o->times->count) break;
        // Copying has to come before the dealing below: the first item still holds only its day
        // expression, so all copies start out alike.
        qsk_item *copy = copy_item(o->items);
        if (copy == nullptr) {
            cvt__error(CVT_ERR_NO_MEMORY, "Error: can't allocate schedule item\n");
            return false;
        }
        append_item(o, copy);
    }
    // k numbers the items, and k modulo the list's count picks the value. With three items, a
    // single level gives index 0 each time, while three levels give 0, 1 and 2. The checks above
    // leave only counts that divide evenly this way.
    int k = 0;
    for (qsk_item *i = o->items; i != nullptr; i = i->next, ++k) {
        // The list has at least one entry by now, so a time from the options or the default is set
        // on each item.
        if (o->times != nullptr && o->times->count > 0) {
            i->time_mode = QSK_TIME_AT;
            i->time_value = o->times->values[k % o->times->count];
        }
        if (o->levels != nullptr && o->levels->count > 0)
            i->level = o->levels->values[k % o->levels->count];
        if (o->families != nullptr && o->families->count > 0) {
            // An item may already own a family string from its --day expression or from copying,
            // so the old one is freed before it is replaced.
            if (i->family != nullptr) mm__free(kFamilyTag, i->family);
            i->family = dup_text(o->families->entries[k % o->families->count]);
            if (i->family == nullptr) {
                cvt__error(CVT_ERR_NO_MEMORY, "Error: can't allocate schedule item\n");
                return false;
            }
        }
        if (o->expires != nullptr && o->expires->count >= 2) {
            // Entries come in pairs, so the count is halved and the index doubled. With two
            // --expires and k = 1, the amount is values[2] and the unit is values[3].
            const int pairs = o->expires->count / 2;
            i->valid_amount = static_cast<uint32_t>(o->expires->values[2 * (k % pairs)]);
            i->valid_unit = static_cast<uint32_t>(o->expires->values[2 * (k % pairs) + 1]);
        }
    }
    return true;
}

} // namespace

extern "C" {

// The rows carry the short letter, the long word, and the option code joined with kValue where a
// value follows. A row of zeros ends the table. Commands share the codes, so parse_one serves them
// all, and a table decides what its command accepts.
const go__option cvt__mksched_options[] = {
    {'Y', "type", 2, kValue | CVT_SOPT_TYPE},
    {'c', "comment", 2, kValue | CVT_SOPT_COMMENT},
    {'i', "inputcomment", 2, CVT_SOPT_INPUTCOMMENT},
    {'D', "dataset", 3, kValue | CVT_SOPT_DATASET},
    {'d', "day", 3, kValue | CVT_SOPT_DAY},
    {'t', "time", 2, kValue | CVT_SOPT_TIME},
    {'l', "level", 2, kValue | CVT_SOPT_LEVEL},
    {'f', "family", 2, kValue | CVT_SOPT_FAMILY},
    {'x', "expires", 5, kValue | CVT_SOPT_EXPIRES},
    {'r', "restrict", 2, kValue | CVT_SOPT_RESTRICT},
    {'L', "location", 3, kValue | CVT_SOPT_LOCATION},
    {'S', "select", 3, kValue | CVT_SOPT_SELECT},
    {'p', "priority", 3, kValue | CVT_SOPT_PRIORITY},
    {'e', "encryption", 3, kValue | CVT_SOPT_ENCRYPTION},
    {'z', "enabled", 3, CVT_SOPT_ENABLED},
    {'Z', "disabled", 3, CVT_SOPT_DISABLED},
    {0, nullptr, 0, 0},
};
const go__option cvt__chsched_options[] = {
    {'c', "comment", 2, kValue | CVT_SOPT_COMMENT},
    {'i', "inputcomment", 2, CVT_SOPT_INPUTCOMMENT},
    {'D', "dataset", 3, kValue | CVT_SOPT_DATASET},
    {'A', "adddataset", 4, kValue | CVT_SOPT_ADDDATASET},
    {'R', "rmdataset", 3, kValue | CVT_SOPT_RMDATASET},
    {'d', "day", 3, kValue | CVT_SOPT_DAY},
    {'t', "time", 2, kValue | CVT_SOPT_TIME},
    {'l', "level", 2, kValue | CVT_SOPT_LEVEL},
    {'f', "family", 2, kValue | CVT_SOPT_FAMILY},
    {'x', "expires", 5, kValue | CVT_SOPT_EXPIRES},
    {'a', "addtrigger", 4, CVT_SOPT_ADDTRIGGER},
    {'h', "chtrigger", 3, kValue | CVT_SOPT_CHTRIGGER},
    {'m', "rmtrigger", 3, kValue | CVT_SOPT_RMTRIGGER},
    {'r', "restrict", 2, kValue | CVT_SOPT_RESTRICT},
    {'E', "addrestrict", 4, kValue | CVT_SOPT_ADDRESTRICT},
    {'T', "rmrestrict", 3, kValue | CVT_SOPT_RMRESTRICT},
    {'L', "location", 3, kValue | CVT_SOPT_LOCATION},
    {'O', "addlocation", 4, kValue | CVT_SOPT_ADDLOCATION},
    {'C', "rmlocation", 3, kValue | CVT_SOPT_RMLOCATION},
    {'S', "select", 3, kValue | CVT_SOPT_SELECT},
    {'P', "addselect", 4, kValue | CVT_SOPT_ADDSELECT},
    {'U', "rmselect", 3, kValue | CVT_SOPT_RMSELECT},
    {'p', "priority", 3, kValue | CVT_SOPT_PRIORITY},
    {'e', "encryption", 3, kValue | CVT_SOPT_ENCRYPTION},
    {'z', "enabled", 3, CVT_SOPT_ENABLED},
    {'Z', "disabled", 3, CVT_SOPT_DISABLED},
    {0, nullptr, 0, 0},
};
// Letters belong to their own table: here 'l', 'c' and 't' mean long, calendar and trigger, while
// the change table uses them for level, comment and time. Code must go by the option code, not the
// letter.
const go__option cvt__lssched_options[] = {
    {'l', "long", 2, CVT_SOPT_LONG},
    {'s', "short", 2, CVT_SOPT_SHORT},
    {'Y', "type", 2, kValue | CVT_SOPT_TYPE},
    {'c', "calendar", 3, kValue | CVT_SOPT_CALENDAR},
    {'t', "trigger", 2, kValue | CVT_SOPT_TRIGGER},
    {0, nullptr, 0, 0},
};
// Both spellings give the same code, so later code sees no difference between them.
const go__option cvt__rmsched_options[] = {
    {'-', "nq", 2, CVT_SOPT_NOQUERY},
    {'-', "noquery", 3, CVT_SOPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// Accepts a mask of exactly one type. A mask that combines types, as "--type backup,dup" makes,
// matches no case and gives -1, so callers must check for it.
int cvt__sched_type_from_mask(int mask)
{
    switch (mask) {
    case CVT_SCHED_MASK_BACKUP:
        return QSK_TYPE_BACKUP;
    case CVT_SCHED_MASK_DUPLICATION:
        return QSK_TYPE_DUPLICATION;
    case CVT_SCHED_MASK_VAULTING:
        return QSK_TYPE_VAULTING;
    default:
        return -1;
    }
}

// The reverse of cvt__sched_type_from_mask for the three known types; an unknown type gives 0, a
// mask with no bits.
int cvt__sched_mask_from_type(int type)
{
    switch (type) {
    case QSK_TYPE_BACKUP:
        return CVT_SCHED_MASK_BACKUP;
    case QSK_TYPE_DUPLICATION:
        return CVT_SCHED_MASK_DUPLICATION;
    case QSK_TYPE_VAULTING:
        return CVT_SCHED_MASK_VAULTING;
    default:
        return 0;
    }
}

// Returns 1 with a filled record that the caller must free, or 0 after releasing everything, so a
// failed call needs no cleanup. argv[0] is skipped as the command name.
int cvt__parse_sched_options(int argc, char **argv, const go__option *table, int mode,
                             cvt_sched_options *out)
{
    // Clears the record without freeing, so one still holding lists from an earlier parse must go
    // through cvt__free_sched_options first.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interruption ends the loop with ok still true, so it is tested again here; otherwise
    // half-read options would be accepted as complete.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    // Each flag is 0 or 1, so the sum counts the different kinds used. Repeating one kind passes
    // this check.
    if (ok && out->add_trigger + out->ch_trigger + out->rm_trigger > 1) {
        cvt__error(0, "Error: specify zero or one of --addtrigger, --chtrigger, --rmtrigger.\n");
        ok = false;
    }
    // Runs last because it needs the final counters and the single trigger mode settled above.
    if (ok) ok = check_trigger_data(out, mode);
    if (!ok) cvt__free_sched_options(out);
    return ok ? 1 : 0;
}

// Every list member of the record must appear here, so a new one has to be added to the right
// loop.
void cvt__free_sched_options(cvt_sched_options *o)
{
    for (tx_text_list **l :
         {&o->restrict_texts, &o->add_restrict_texts, &o->rm_restrict_texts, &o->comments,
          &o->datasets, &o->add_datasets, &o->rm_datasets, &o->families, &o->locations,
          &o->add_locations, &o->rm_locations, &o->names})
        tx__free_text_list(l);
    for (uu_list **l : {&o->restricts, &o->add_restricts, &o->rm_restricts, &o->selects,
                        &o->add_selects, &o->rm_selects})
        uu__free_uuid_list(l);
    for (cvu_num_list **l :
         {&o->triggers, &o->rm_triggers, &o->ch_triggers, &o->times, &o->levels, &o->expires})
        cvu__free_num_list(l);
    qsk__free_item_list(o->items);
    // Zeroing drops the freed pointers, including items_tail, so a second call finds only nulls
    // and the record can be used again.
    std::memset(o, 0, sizeof *o);
}

// Decodes the texts kept by parse_restrict_text, once the caller knows the schedule type. A bad
// text clears ok but the loops go on, so one run reports all the bad ones. Lists filled before a
// failure stay in the record.
int cvt__parse_sched_restricts(cvt_sched_options *o, int mask)
{
    const bool any = (o->restrict_texts != nullptr && o->restrict_texts->count > 0) ||
                     (o->add_restrict_texts != nullptr && o->add_restrict_texts->count > 0) ||
                     (o->rm_restrict_texts != nullptr && o->rm_restrict_texts->count > 0);
    if (mask == CVT_SCHED_MASK_DUPLICATION && any) {
        cvt__error(0, "Error: --restrict/--addrestrct/--rmrestrict not valid for duplication "
                      "schedule\n");
        return 0;
    }
    // Vaulting schedules use the other restriction form; any other mask gets form 0.
    const int form = mask == CVT_SCHED_MASK_VAULTING ? 1 : 0;
    bool ok = true;
    int err = 0;
    for (int i = 0; o->restrict_texts != nullptr && i < o->restrict_texts->count; ++i) {
        // The parser takes a writable buffer, so it is given a copy and the stored entry stays
        // unchanged.
        std::string text = o->restrict_texts->entries[i];
        if (text.empty()) {
            o->clear_restricts = 1;
            // Two nil UUIDs are added because restriction lists are read in pairs, and a single
            // one would shift the pairs after it.
            if (!uu__add_to_uuid_list(&o->restricts, &uu__nil, 0, &err) ||
                !uu__add_to_uuid_list(&o->restricts, &uu__nil, 0, &err)) {
                cvt__error(err, "Error: can't add to UUID list\n");
                ok = false;
            }
            continue;
        }
        if (cvt__parse_restrict_list(form, &o->restricts, text.data()))
            o->restrict_given = 1;
        else
            ok = false;
    }
    for (int i = 0; o->add_restrict_texts != nullptr && i < o->add_restrict_texts->count; ++i) {
        std::string text = o->add_restrict_texts->entries[i];
        if (cvt__parse_restrict_list(form, &o->add_restricts, text.data()))
            o->add_restrict_given = 1;
        else
            ok = false;
    }
    for (int i = 0; o->rm_restrict_texts != nullptr && i < o->rm_restrict_texts->count; ++i) {
        std::string text = o->rm_restrict_texts->entries[i];
        o->clear_restricts = 1;
        if (!cvt__parse_restrict_list(form, &o->rm_restricts, text.data())) ok = false;
    }
    return ok ? 1 : 0;
}

// Replaces names in the list by UUID strings, in place. Entries that are empty or already UUIDs
// are skipped, so running it twice does no harm. A name that can't be resolved stays as it is, and
// the rest are still tried.
int cvt__resolve_location_names(tx_text_list *list)
{
    bool ok = true, hinted = false;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const char *entry = list->entries[i];
        uu_uuid u{};
        int err = 0;
        if (entry[0] == '\0' || uu__from_string(&u, entry, &err)) continue;
        qob_object *loc = nullptr;
        err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_LOCATION, entry, &loc, &err)) {
            cvt__error(err, "Error: can't resolve location name %s\n", entry);
            // The hint is printed at most once per call, however many names fail, and is left out
            // in a GUI session.
            if (!hinted && !kd::cvt::session().gui)
                cvt__error(0, "       Specify valid %s location names.\n", QTL_PRODUCT_NAME);
            hinted = true;
            ok = false;
            continue;
        }
        char text[UU_STRING_SIZE];
        uu__to_string(&loc->uuid, text);
        qob__free(loc);
        if (!tx__replace_in_text_list(list, i, text, &err)) {
            cvt__error(err, "Error: can't add to text list\n");
            ok = false;
        }
    }
    return ok ? 1 : 0;
}

// Adds a (nil, location) pair to the restriction list for each location. Entries must already be
// UUID strings, so cvt__resolve_location_names has to run first; a plain name fails here.
int cvt__vault_location_restricts(const tx_text_list *locations, uu_list **pairs)
{
    for (int i = 0; locations != nullptr && i < locations->count; ++i) {
        if (locations->entries[i][0] == '\0') continue;
        uu_uuid loc{};
        int err = 0;
        if (!uu__from_string(&loc, locations->entries[i], &err)) {
            cvt__error(err, "Error: can't get location uuid from string\n");
            return 0;
        }
        bool there = false;
        // Steps by two to compare whole pairs, and k + 1 < count keeps the second index inside the
        // list. A location already paired with nil is not added again.
        for (int k = 0; *pairs != nullptr && k + 1 < (*pairs)->count && !there; k += 2)
            there = uu__compare(&(*pairs)->uuids[k], &uu__nil) == 0 &&
                    uu__compare(&(*pairs)->uuids[k + 1], &loc) == 0;
        if (there) continue;
        if (!uu__add_to_uuid_list(pairs, &uu__nil, 0, &err)) {
            cvt__error(err, "Error: can't add nil CAP uuid to restriction list\n");
            return 0;
        }
        if (!uu__add_to_uuid_list(pairs, &loc, 0, &err)) {
            cvt__error(err, "Error: can't add location uuid to restriction list\n");
            return 0;
        }
    }
    return 1;
}

// Compares what a trigger says and ignores its place in a list. Day, time and level must match
// exactly, while families differ only when both items name one: a null family matches any.
int cvt__triggers_equal(const qsk_item *a, const qsk_item *b)
{
    if (a->day_kind != b->day_kind || a->value != b->value || a->month != b->month ||
        a->day != b->day || a->fourth != b->fourth || a->except != b->except ||
        a->ordinal != b->ordinal || a->before_after != b->before_after ||
        a->reference != b->reference)
        return 0;
    if (a->time_mode != b->time_mode || a->time_value != b->time_value) return 0;
    if (a->level != b->level) return 0;
    // The expiry is compared only when a has a unit, so the order of the arguments can matter.
    if (a->valid_unit != 0 &&
        (a->valid_unit != b->valid_unit || a->valid_amount != b->valid_amount))
        return 0;
    if (a->family != nullptr && b->family != nullptr && std::strcmp(a->family, b->family) != 0)
        return 0;
    return 1;
}

// With two lists it looks for a trigger of a that is also in b, and doesn't look for repeats
// inside either. With b null it compares each item of a with those after it, so no item is matched
// with itself.
int cvt__find_duplicate_trigger(const qsk_item *a, const qsk_item *b)
{
    for (const qsk_item *x = a; x != nullptr; x = x->next)
        for (const qsk_item *y = b != nullptr ? b : x->next; y != nullptr; y = y->next)
            if (cvt__triggers_equal(x, y)) return 1;
    return 0;
}

// Appends copies to the list that head and tail describe; for a new list both must start out null.
// On failure it returns 0, and the copies made so far stay linked for the caller to free.
int cvt__copy_trigger_list(const qsk_item *from, qsk_item **head, qsk_item **tail)
{
    for (const qsk_item *f = from; f != nullptr; f = f->next) {
        qsk_item *c = copy_item(f);
        if (c == nullptr) {
            cvt__error(CVT_ERR_NO_MEMORY, "Error: can't allocate schedule item\n");
            return 0;
        }
        if (*tail != nullptr)
            (*tail)->next = c;
        else
            *head = c;
        *tail = c;
    }
    return 1;
}

} // extern "C"
