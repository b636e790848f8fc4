// The options of the storage selector commands: their tables, the parse
// with its cross-checks between replacing, adding and removing options.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/objects/encryption_codes.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr unsigned kValue = GO_TAKES_VALUE;
// These limits leave out the terminator and are inclusive: a database name of 64 characters
// passes, one of 65 is refused.
constexpr size_t kDbMax = 64;
constexpr size_t kObjectMax = 127;
constexpr size_t kWordMax = 128;

// Commas and white space both separate, and empty words are dropped, so "a,,b c" gives a, b and c.
// An empty text gives no words, which callers have to expect. The terminator is handled like a
// separator, so the last word is stored before the loop ends.
std::vector<std::string> words_of(const char *text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text;; ++p) {
        const char c = *p;
        if (c == '\0' || c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (c == '\0') break;
        } else {
            cur += c;
        }
    }
    return out;
}

// A repeated entry is not an error; it is dropped and the call succeeds. The list is created or
// grown through the pointer.
bool add_unique(tx_text_list **list, const char *text, const char *message)
{
    int at = 0, err = 0;
    if (tx__find_in_text_list(*list, text, &at, &err)) return true;
    if (!tx__add_to_text_list(list, text, 0, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    return true;
}

// Chooses which of the three groups an option fills. Everything not named lands in set, so a new
// add or remove option must be listed here, or it would act as a replacement.
cvt_ssel_part *part_of(cvt_ssel_options *o, int code)
{
    switch (code) {
    case CVT_SSOPT_ADDCONTENT:
    case CVT_SSOPT_ADDDBNAME:
    case CVT_SSOPT_ADDDBID:
    case CVT_SSOPT_ADDHOST:
    case CVT_SSOPT_ADDRESTRICTION:
        return &o->add;
    case CVT_SSOPT_RMCONTENT:
    case CVT_SSOPT_RMDBNAME:
    case CVT_SSOPT_RMDBID:
    case CVT_SSOPT_RMHOST:
    case CVT_SSOPT_RMRESTRICTION:
        return &o->rm;
    default:
        return &o->set;
    }
}

// Values of repeated options pile up in the same list. "*" has to be the only word and sets a bit
// in all instead of adding an entry, so the lists never hold a "*". An empty value changes nothing
// and is accepted.
bool parse_db(cvt_ssel_options *o, int code, const char *v)
{
    const bool ids =
        code == CVT_SSOPT_DBID || code == CVT_SSOPT_ADDDBID || code == CVT_SSOPT_RMDBID;
    const bool remove = code == CVT_SSOPT_RMDBNAME || code == CVT_SSOPT_RMDBID;
    cvt_ssel_part *p = part_of(o, code);
    const std::vector<std::string> words = words_of(v);
    for (const std::string &w : words) {
        if (w != "*") continue;
        if (words.size() > 1) {
            cvt__error(0, "Error: \"*\" may not appear with other names.\n");
            return false;
        }
        // Removing "*" is refused here, so rm.all never carries the bits for database names or
        // IDs.
        if (remove) {
            cvt__error(0, "Error: \"*\" may not be used with this option.\n");
            return false;
        }
        p->all |= ids ? CVT_SSEL_ALL_IDS : CVT_SSEL_ALL_NAMES;
        return true;
    }
    for (const std::string &w : words) {
        if (w.size() > kDbMax) {
            cvt__error(0, "Error: dbname \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), static_cast<int>(kDbMax));
            return false;
        }
        if (!add_unique(ids ? &p->db_ids : &p->db_names, w.c_str(),
                        "Error: can't add to textlist\n"))
            return false;
    }
    return true;
}

bool parse_restriction(cvt_ssel_options *o, int code, const char *v)
{
    cvt_ssel_part *p = part_of(o, code);
    // Only the replacing option can clear, and only with an empty value. This sets a separate
    // switch because an empty list could not be told from an option that was not given.
    if (code == CVT_SSOPT_RESTRICTION && v[0] == '\0') {
        o->clear_restrictions = 1;
        return true;
    }
    const std::vector<std::string> words = words_of(v);
    if (words.size() == 1 && words[0] == "*") return true;
    for (const std::string &w : words) {
        uu_uuid host = uu__nil, device = uu__nil;
        if (!cvt__parse_device_restrict(w.c_str(), &host, &device)) {
            cvt__error(0, "Error: couldn't parse the device restriction.\n");
            return false;
        }
        int at = 0, err = 0;
        // Each accepted word adds one text and two uuids, host before device as find_pair expects.
        // The texts serve to detect duplicates and conflicts, while the uuids are what gets
        // stored. Skipping a known text before any add keeps the two lists in step.
        if (tx__find_in_text_list(p->restrict_texts, w.c_str(), &at, &err)) continue;
        if (!tx__add_to_text_list(&p->restrict_texts, w.c_str(), 0, &err) ||
            !uu__add_to_uuid_list(&p->restrictions, &host, 0, &err) ||
            !uu__add_to_uuid_list(&p->restrictions, &device, 0, &err)) {
            cvt__error(err, "Error: can't add to textlist\n");
            return false;
        }
    }
    return true;
}

// Handles one item and returns false to end the parse. It may leave o partly filled, which
// cvt__parse_ssel_options cleans up.
bool parse_one(cvt_ssel_options *o, const go__item &it)
{
    const char *v = it.text != nullptr ? it.text : "";
    int err = 0;
    // Names that are not options are collected in the order given, with duplicates kept; each
    // command decides how many it accepts.
    if (it.code == GO_NAME) {
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add ssel name to list\n");
            return false;
        }
        return true;
    }
    // The tables combine the code with GO_TAKES_VALUE, so the flag bits must be masked off before
    // the switch can match.
    const int code = static_cast<int>(it.code & GO_CODE_MASK);
    switch (code) {
    case CVT_SSOPT_LONG:
        o->long_form = 1;
        return true;
    case CVT_SSOPT_SHORT:
        o->short_form = 1;
        return true;
    case CVT_SSOPT_NOQUERY:
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    case CVT_SSOPT_WAITTIME: {
        if (o->wait_given) {
            cvt__error(0, "Error: only one wait time may be specified.\n");
            return false;
        }
        tx_token_state st{};
        st.cursor = v;
        st.flags = TX_TOK_QUOTES;
        char rest[256];
        // A token left over after the time makes the argument malformed, so trailing text is
        // refused instead of ignored. wait_given is set only once both checks have passed.
        if (!cvu__parse_timeunits(&st, &o->wait_count, &o->wait_unit, &err) ||
            tx__next_token(&st, rest)) {
            cvt__error(0, "Error: can't decode --wait argument\n");
            return false;
        }
        if (o->wait_unit == CVU_UNIT_DISABLED) {
            cvt__error(0, "Error: wait time may not be specified as \"disabled\".\n");
            return false;
        }
        o->wait_given = 1;
        return true;
    }
    case CVT_SSOPT_COPYNUMBER: {
        if (o->copy_given) {
            cvt__error(0, "Error: only one copy number may be specified.\n");
            return false;
        }
        // Zero is reserved for "*" and means any copy; a typed 0 is refused. copy_given is kept
        // apart from the number so that a change to "*" can be told from no change at all.
        unsigned n = 0;
        if (std::strcmp(v, "*") == 0)
            n = 0;
        else if (v[0] == '\0' || !cvu__decode_udec(v, &n) || n < 1 || n > 4) {
            cvt__error(0, "Error: copy number must be 1-4 or \"*\".\n");
            return false;
        }
        o->copy_number = static_cast<int>(n);
        o->copy_given = 1;
        return true;
    }
    case CVT_SSOPT_FAMILY: {
        if (o->family_given) {
            cvt__error(0, "Error: only one media family may be specified.\n");
            return false;
        }
        // Checked before the copy below, so a long name is refused rather than shortened to one
        // that might belong to another family.
        if (std::strlen(v) >= sizeof o->family) {
            cvt__error(0, "Error: media family name too long.\n");
            return false;
        }
        // The fetch only proves that the family exists. The object is freed at once, and the
        // selector refers to the family by name.
        qob_object *f = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, v, &f, &err)) {
            cvt__error(err, "Error: can't find media family \"%s\".\n", v);
            return false;
        }
        qob__free(f);
        std::snprintf(o->family, sizeof o->family, "%s", v);
        o->family_given = 1;
        return true;
    }
    case CVT_SSOPT_DBNAME:
    case CVT_SSOPT_ADDDBNAME:
    case CVT_SSOPT_RMDBNAME:
    case CVT_SSOPT_DBID:
    case CVT_SSOPT_ADDDBID:
    case CVT_SSOPT_RMDBID:
        return parse_db(o, code, v);
    case CVT_SSOPT_HOST:
    case CVT_SSOPT_ADDHOST:
    case CVT_SSOPT_RMHOST:
        return cvt__parse_ssel_objects(v, part_of(o, code)) != 0;
    case CVT_SSOPT_RESTRICTION:
    case CVT_SSOPT_ADDRESTRICTION:
    case CVT_SSOPT_RMRESTRICTION:
        return parse_restriction(o, code, v);
    case CVT_SSOPT_CONTENT:
    case CVT_SSOPT_ADDCONTENT:
    case CVT_SSOPT_RMCONTENT:
        return cvt__parse_ssel_content(v, &part_of(o, code)->content) != 0;
    // This option may be repeated, and the last value wins. Content values instead add up, since
    // their parser ORs into the mask.
    case CVT_SSOPT_ENCRYPTION:
        if (!cvt__parse_ssel_encryption(v, &o->encryption)) return false;
        o->encryption_given = 1;
        return true;
    default:
        break;
    }
    // Reached when a table holds a code that has no case above, so a new option needs both.
    cvt__error(0, "Internal error: missing ssel option case 0x%X\n", it.code);
    return false;
}

// The lists are compared through this test, while "*" lives in the all bits and needs checks of
// its own.
bool given(const tx_text_list *l)
{
    return l != nullptr && l->count > 0;
}

// The cross-checks; every one runs and prints.
bool cross_check(const cvt_ssel_options &o)
{
    bool ok = true;
    // Records the failure without returning, so the user sees all conflicts of a command line at
    // once.
    auto fail = [&](const char *message) {
        cvt__error(0, "%s", message);
        ok = false;
    };
    if (o.long_form && o.short_form) fail("Error: specify only one of --long, --short.\n");
    const uint8_t add_rm = o.add.all | o.rm.all;
    if ((add_rm & (CVT_SSEL_ALL_NAMES | CVT_SSEL_ALL_IDS | CVT_SSEL_ALL_HOSTS)) &&
        (o.set.all & CVT_SSEL_ALL_NAMES))
        fail("Error: replacement database names can not be specified with adds/deletes.\n");
    if ((add_rm & (CVT_SSEL_ALL_NAMES | CVT_SSEL_ALL_IDS | CVT_SSEL_ALL_HOSTS)) &&
        (o.set.all & CVT_SSEL_ALL_IDS))
        fail("Error: replacement database IDs can not be specified with adds/deletes.\n");
    if (o.add.all & o.rm.all & CVT_SSEL_ALL_NAMES)
        fail("Error: conflicting database name specifications.\n");
    if (o.add.all & o.rm.all & CVT_SSEL_ALL_IDS)
        fail("Error: conflicting database ID specifications.\n");
    if (o.add.all & o.rm.all & CVT_SSEL_ALL_HOSTS)
        fail("Error: conflicting host specifications.\n");
    if ((add_rm & (CVT_SSEL_ALL_NAMES | CVT_SSEL_ALL_IDS | CVT_SSEL_ALL_HOSTS)) &&
        (o.set.all & CVT_SSEL_ALL_HOSTS))
        fail("Error: replacement hosts can not be specified with adds/deletes.\n");
    // Replacement and change can't be mixed for one property, so when change_one applies a
    // replacement mask, the add and remove masks are both 0.
    if (o.set.content != 0 && (o.add.content != 0 || o.rm.content != 0))
        fail("Error: replacement contents can not be specified with adds/deletes.\n");
    if (o.add.content & o.rm.content) fail("Error: conflicting content specifications.\n");
    if (given(o.set.db_names) && (given(o.add.db_names) || given(o.rm.db_names)))
        fail("Error: replacement db names can not be specified with adds/deletes.\n");
    if (given(o.set.db_ids) && (given(o.add.db_ids) || given(o.rm.db_ids)))
        fail("Error: replacement db ids can not be specified with adds/deletes.\n");
    if (given(o.set.host_names) && (given(o.add.host_names) || given(o.rm.host_names)))
        fail("Error: replacement hosts can not be specified with adds/deletes.\n");
    if (given(o.set.restrict_texts) && (given(o.add.restrict_texts) || given(o.rm.restrict_texts)))
        fail("Error: replacement restrictions can not be specified with adds/deletes.\n");
    // These print their own message, so only the result is taken over. They find a value that is
    // to be both added and removed, such as "sales" in --adddbname and --rmdbname.
    if (!cvt__check_add_remove_overlap(o.add.db_names, o.rm.db_names)) ok = false;
    if (!cvt__check_add_remove_overlap(o.add.db_ids, o.rm.db_ids)) ok = false;
    if (!cvt__check_add_remove_overlap(o.add.host_names, o.rm.host_names)) ok = false;
    if (!cvt__check_add_remove_overlap(o.add.restrict_texts, o.rm.restrict_texts)) ok = false;
    return ok;
}

// Covers every list of a part; a list added to cvt_ssel_part has to be freed here as well.
void free_part(cvt_ssel_part *p)
{
    tx__free_text_list(&p->db_names);
    tx__free_text_list(&p->db_ids);
    tx__free_text_list(&p->host_names);
    tx__free_text_list(&p->restrict_texts);
    uu__free_uuid_list(&p->hosts);
    uu__free_uuid_list(&p->restrictions);
}

} // namespace

extern "C" {

// Each table ends with a zero entry. A new option needs a case in parse_one, and in part_of if it
// adds or removes.
const go__option cvt__mkssel_options[] = {
    {'c', "content", 5, kValue | CVT_SSOPT_CONTENT},
    {'d', "dbname", 5, kValue | CVT_SSOPT_DBNAME},
    {'i', "dbid", 5, kValue | CVT_SSOPT_DBID},
    {'h', "host", 3, kValue | CVT_SSOPT_HOST},
    {'r', "restriction", 5, kValue | CVT_SSOPT_RESTRICTION},
    {'n', "copynumber", 3, kValue | CVT_SSOPT_COPYNUMBER},
    {'f', "family", 4, kValue | CVT_SSOPT_FAMILY},
    {'e', "encryption", 3, kValue | CVT_SSOPT_ENCRYPTION},
    {'w', "waittime", 3, kValue | CVT_SSOPT_WAITTIME},
    {0, nullptr, 0, 0},
};
// The only table with add and remove options, so the other commands fill nothing but set.
const go__option cvt__chssel_options[] = {
    {'c', "content", 5, kValue | CVT_SSOPT_CONTENT},
    {'C', "addcontent", 7, kValue | CVT_SSOPT_ADDCONTENT},
    {'F', "rmcontent", 6, kValue | CVT_SSOPT_RMCONTENT},
    {'d', "dbname", 5, kValue | CVT_SSOPT_DBNAME},
    {'D', "adddbname", 8, kValue | CVT_SSOPT_ADDDBNAME},
    {'E', "rmdbname", 7, kValue | CVT_SSOPT_RMDBNAME},
    {'i', "dbid", 5, kValue | CVT_SSOPT_DBID},
    {'I', "adddbid", 8, kValue | CVT_SSOPT_ADDDBID},
    {'J', "rmdbid", 7, kValue | CVT_SSOPT_RMDBID},
    {'h', "host", 3, kValue | CVT_SSOPT_HOST},
    {'H', "addhost", 6, kValue | CVT_SSOPT_ADDHOST},
    {'K', "rmhost", 5, kValue | CVT_SSOPT_RMHOST},
    {'r', "restriction", 5, kValue | CVT_SSOPT_RESTRICTION},
    {'R', "addrestriction", 6, kValue | CVT_SSOPT_ADDRESTRICTION},
    {'S', "rmrestriction", 5, kValue | CVT_SSOPT_RMRESTRICTION},
    {'n', "copynumber", 3, kValue | CVT_SSOPT_COPYNUMBER},
    {'f', "family", 4, kValue | CVT_SSOPT_FAMILY},
    {'e', "encryption", 3, kValue | CVT_SSOPT_ENCRYPTION},
    {'w', "waittime", 3, kValue | CVT_SSOPT_WAITTIME},
    {0, nullptr, 0, 0},
};
// No family, restriction, encryption or wait time here: cvt__add_content_filter has no terms for
// them.
const go__option cvt__lsssel_options[] = {
    {'c', "content", 5, kValue | CVT_SSOPT_CONTENT},
    {'d', "dbname", 5, kValue | CVT_SSOPT_DBNAME},
    {'i', "dbid", 5, kValue | CVT_SSOPT_DBID},
    {'h', "host", 3, kValue | CVT_SSOPT_HOST},
    {'n', "copynumber", 4, kValue | CVT_SSOPT_COPYNUMBER},
    {'l', "long", 0, CVT_SSOPT_LONG},
    {'s', "short", 0, CVT_SSOPT_SHORT},
    {0, nullptr, 0, 0},
};
// Used for both removing and renaming. The two spellings share one code and thus have the same
// effect.
const go__option cvt__rmssel_options[] = {
    {'-', "nq", 0, CVT_SSOPT_NOQUERY},
    {'-', "noquery", 0, CVT_SSOPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// ORs into the mask, so the caller must start from 0, and repeated options add up. Case is
// ignored: "Full,incr" sets the full and incremental bits, and "*" sets all four. On an unknown
// word the bits of the words before it stay set, so the mask must not be used after a failure.
int cvt__parse_ssel_content(const char *text, uint8_t *mask)
{
    static const struct {
        const char *word;
        uint8_t bits;
    } kWords[] = {
        {"archivelog", ROC_CONTENT_ARCHIVELOG},
        {"logs", ROC_CONTENT_ARCHIVELOG},
        {"full", ROC_CONTENT_FULL},
        {"incremental", ROC_CONTENT_INCREMENTAL},
        {"incr", ROC_CONTENT_INCREMENTAL},
        {"autobackup", ROC_CONTENT_AUTOBACKUP},
        {"auto", ROC_CONTENT_AUTOBACKUP},
        {"*", 0x0f},
    };
    for (const std::string &w : words_of(text)) {
        if (w.size() > kWordMax) {
            cvt__error(0, "Error: content \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), static_cast<int>(kWordMax));
            return 0;
        }
        bool known = false;
        for (const auto &k : kWords)
            if (strcasecmp(w.c_str(), k.word) == 0) {
                *mask |= k.bits;
                known = true;
            }
        if (!known) {
            cvt__error(0, "Error: unknown content, %s.\n", w.c_str());
            return 0;
        }
    }
    return 1;
}

// Accepts one word, in upper or lower case, and writes the setting only on success. The code is
// never 0, which keeps "undefined" apart from any setting a user can choose.
int cvt__parse_ssel_encryption(const char *text, uint8_t *setting)
{
    static const struct {
        const char *word;
        uint8_t code;
    } kWords[] = {
        {"off", 1},       {"no", 1},           {"yes", 2},   {"on", 2},
        {"forcedoff", 4}, {"swencryption", 8}, {"swenc", 8},
    };
    std::vector<std::string> words = words_of(text);
    // An empty value takes the default encryption state as a word, which then passes through the
    // same table as typed input.
    if (words.empty())
        words.push_back(qse__encode_idmap(QSE_IDMAP_STATE, qse__get_default_enc_value()));
    if (words.size() > 1) {
        cvt__error(0, "Error: too many encryption settings specified.\n");
        return 0;
    }
    const std::string &w = words[0];
    if (w.size() > kWordMax) {
        cvt__error(0, "Error: encryption setting \"%s\" exceeds maximum length of %d characters.\n",
                   w.c_str(), static_cast<int>(kWordMax));
        return 0;
    }
    for (const auto &k : kWords)
        if (strcasecmp(w.c_str(), k.word) == 0) {
            *setting = k.code;
            return 1;
        }
    cvt__error(0, "Error: unknown encryption setting, %s.\n", w.c_str());
    return 0;
}

// Every host must exist, also when it only serves as a list filter, because the uuid comes from
// the fetched object. As with databases, "*" must stand alone and sets a bit instead of adding
// entries.
int cvt__parse_ssel_objects(const char *text, cvt_ssel_part *part)
{
    const std::vector<std::string> words = words_of(text);
    for (const std::string &w : words)
        if (w == "*") {
            if (words.size() > 1) {
                cvt__error(0, "Error: \"*\" may not appear with other names.\n");
                return 0;
            }
            part->all |= CVT_SSEL_ALL_HOSTS;
            return 1;
        }
    for (const std::string &w : words) {
        if (w.size() > kObjectMax) {
            cvt__error(0, "Error: object name \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), static_cast<int>(kObjectMax));
            return 0;
        }
        qob_object *h = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, w.c_str(), &h, &err)) {
            cvt__error(err, "Error: can't find object \"%s\"\n", w.c_str());
            return 0;
        }
        // Copied out before the object is freed, as the uuid is still needed for the list.
        const uu_uuid u = h->uuid;
        qob__free(h);
        int at = 0;
        // The name list and the uuid list grow together, so a host named twice is skipped in both.
        // The names feed the cross-checks and the listing filter, the uuids the stored selector.
        if (tx__find_in_text_list(part->host_names, w.c_str(), &at, &err)) continue;
        if (!tx__add_to_text_list(&part->host_names, w.c_str(), 0, &err) ||
            !uu__add_to_uuid_list(&part->hosts, &u, 0, &err)) {
            cvt__error(err, "Error: can't add to textlist\n");
            return 0;
        }
    }
    return 1;
}

// Reports the first common entry and returns 0, so one call prints at most one message.
int cvt__check_add_remove_overlap(const tx_text_list *add, const tx_text_list *remove)
{
    for (int i = 0; add != nullptr && i < add->count; ++i) {
        int at = 0, err = 0;
        if (tx__find_in_text_list(remove, add->entries[i], &at, &err)) {
            cvt__error(0, "Error: %s appears in both add and remove lists.\n", add->entries[i]);
            return 0;
        }
    }
    return 1;
}

int cvt__parse_ssel_options(int argc, char **argv, const go__option *table, cvt_ssel_options *out)
{
    // Must come before anything can fail: the lists grow from null pointers, and the cleanup frees
    // whatever they hold.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // Skips the command name in argv[0], and copes with argc being 0. Nothing has been allocated
    // in out yet, so a plain return is enough.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    // An interrupt ends the loop with ok still true, which is why it is tested again below;
    // otherwise a half-read command line would be carried out.
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    if (ok && kd::cvt::interrupted) ok = false;
    // Cross-checks need the whole command line, since conflicting options may come in any order.
    // On failure out is freed and zeroed here, so callers return without freeing it.
    if (ok) ok = cross_check(*out);
    if (!ok) cvt__free_ssel_options(out);
    return ok ? 1 : 0;
}

// Zeroing at the end leaves no pointers to freed lists, and the structure is back in the state a
// parse starts from.
void cvt__free_ssel_options(cvt_ssel_options *o)
{
    free_part(&o->set);
    free_part(&o->add);
    free_part(&o->rm);
    tx__free_text_list(&o->names);
    std::memset(o, 0, sizeof *o);
}

} // extern "C"
