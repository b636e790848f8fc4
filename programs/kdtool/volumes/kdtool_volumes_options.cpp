// The options of the volume commands (lsvol, chvol, recallvol, releasevol):
// their tables and the parse into the volume option record.
#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/media/rotation_policy.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

constexpr unsigned kValue = GO_TAKES_VALUE;
// Counted in bytes and inclusive: a word of 128 bytes passes and one of 129 is refused.
constexpr size_t kWordMax = 128;

// In the option tables these codes share one number with kValue, and parse_one masks it off before
// its switch, so a code must fit within GO_CODE_MASK. Counting starts at 1, which leaves 0 to the
// entry that ends a table.
enum : unsigned {
    kAll = 1, kAttribute, kBarcode, kContents, kLocation, kDuplicates, kDrive, kFamily,
    kNoHeader, kLong, kLibrary, kMembers, kNoVid, kNoBarcode, kOid, kRelation, kShort, kDset,
    kVid, kVset, kDupPolicy, kForce, kNoMovement, kRelocate, kNotInTransit, kRetain,
    kRotation, kToLocation, kMissing, kVsopt, kExpiresAt, kImmediate, kPieceName,
};

// The words of a list value: commas are blanks.
std::vector<std::string> words_of(const char *value)
{
    std::vector<std::string> out;
    std::string w;
    // The terminating zero goes through the loop body too, so the last word is stored before the
    // loop ends. Runs of separators add nothing: "A1,,B2 " gives A1 and B2, and an empty value
    // gives no words.
    for (const char *p = value;; ++p) {
        const char c = *p == ',' ? ' ' : *p;
        if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (c == '\0') break;
        } else {
            w += c;
        }
    }
    return out;
}

// A word of a list: within its length, without control characters or
// quotes that a name cannot hold.
bool word_ok(const std::string &w, const char *too_long, const char *invalid)
{
    if (w.size() > kWordMax) {
        cvt__error(0, too_long, w.c_str(), static_cast<int>(kWordMax));
        return false;
    }
    // Taking the bytes as unsigned keeps those from 0x80 up, as in accented letters, out of the
    // control range. As signed values they would be negative, pass the test for less than 0x20 and
    // be refused.
    for (unsigned char c : w)
        if (c < 0x20 || c == 0x7f || c == '"') {
            cvt__error(0, invalid, w.c_str());
            return false;
        }
    return true;
}

// Repeated options add to the same list, so --vid A --vid B equals --vid A,B. Words stored before
// a bad one stay in the list until cvt__parse_volume_options frees the record on failure.
bool add_words(const char *value, tx_text_list **list)
{
    for (const std::string &w : words_of(value)) {
        if (!word_ok(w, "Error: option value \"%s\" exceeds maximum length of %d characters.\n",
                     "Error: option value \"%s\" not valid\n"))
            return false;
        int err = 0;
        // A duplicate is reported as an error by the list but counts as success here: "A1,A1"
        // leaves one entry and the loop goes on.
        if (!tx__add_to_text_list(list, w.c_str(), TX_ADD_NO_DUPLICATE, &err) &&
            err != TX_ERR_DUPLICATE) {
            cvt__error(err, "Error: can't add to text or number list\n");
            return false;
        }
    }
    return true;
}

// The numeric twin of add_words. Zero is accepted, while a negative number gets the same message
// as a word that is not a number.
bool add_oids(const char *value, cvu_num_list **list)
{
    for (const std::string &w : words_of(value)) {
        if (!word_ok(w, "Error: option value \"%s\" exceeds maximum length of %d characters.\n",
                     "Error: option value \"%s\" not valid\n"))
            return false;
        int n = 0;
        if (!cvu__decode_dec(w.c_str(), &n) || n < 0) {
            cvt__error(0, "Error: decimal number required where \"%s\" was found.\n", w.c_str());
            return false;
        }
        int at = 0, err = 0;
        // The number is looked up before it is added, so "7,7,9" stores 7 and 9.
        if (cvu__find_in_num_list(*list, n, &at)) continue;
        if (!cvu__add_to_num_list(list, n, &err)) {
            cvt__error(err, "Error: can't add to text or number list\n");
            return false;
        }
    }
    return true;
}

// Each word, in full or as its letter, sets one bit, and bits gather over repeated options:
// "open,r" sets the open and recyclable bits. The comparison is case-sensitive, and opposite words
// such as open and closed may be given together.
bool add_attributes(const char *value, cvt_volume_options *o)
{
    static const struct {
        const char *word, *letter;
        unsigned bit;
    } kWords[] = {
        {"open", "o", CVT_VATTR_OPEN},           {"closed", "c", CVT_VATTR_CLOSED},
        {"expired", "e", CVT_VATTR_EXPIRED},     {"unexpired", "u", CVT_VATTR_UNEXPIRED},
        {"recyclable", "r", CVT_VATTR_RECYCLABLE},
    };
    const std::vector<std::string> words = words_of(value);
    // Without this test an empty value would skip the loop below and count as success with no bit
    // set.
    if (words.empty()) {
        cvt__error(0, "Error: unknown attribute; \"help <volume-attr>\" for a list.\n");
        return false;
    }
    for (const std::string &w : words) {
        if (!word_ok(w, "Error: attribute \"%s\" exceeds maximum length of %d characters.\n",
                     "Error: attribute \"%s\" not valid\n"))
            return false;
        unsigned bit = 0;
        // A bit of 0 means that no entry matched, so a new entry in the table needs a non-zero
        // bit.
        for (const auto &k : kWords)
            if (w == k.word || w == k.letter) bit = k.bit;
        if (bit == 0) {
            cvt__error(0, "Error: unknown attribute; \"help <volume-attr>\" for a list.\n");
            return false;
        }
        o->attributes |= bit;
    }
    return true;
}

// Turns a policy name into its uuid. An empty name is valid and leaves the uuid nil with the count
// at 1, so the count tells an empty value from an option that was not given.
bool parse_rotation(const char *v, cvt_volume_options *o)
{
    // The test itself raises the count, so a second use is refused even when the first had an
    // empty value.
    if (o->rotation_count++ > 0) {
        cvt__error(0, "Error: only one --rotationpolicy specification is permitted.\n");
        return false;
    }
    if (*v == '\0') return true;
    qob_object *obj = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_ROTATION, v, &obj, &err)) {
        cvt__error(err, "Error: can't fetch rotation policy object.\n");
        return false;
    }
    // What is needed is copied out before the object is freed: whether there are rules, and the
    // uuid. The refusal of a policy without rules can then come after the free and needs no
    // release of its own.
    const bool rules = reinterpret_cast<qrp_policy *>(obj)->rules != nullptr;
    o->rotation = obj->uuid;
    qob__free(obj);
    if (!rules) {
        cvt__error(0, "Error: --rotationpolicy requires a policy with at least one rule.\n");
        return false;
    }
    return true;
}

// Works like parse_rotation, with the count marking an empty name as given. It also records
// whether the location has a device, which is the sense in which cvt__recallvol asks for an active
// location; an empty name leaves that mark at 0.
bool parse_tolocation(const char *v, cvt_volume_options *o)
{
    if (o->tolocation_count++ > 0) {
        cvt__error(0, "Error: only one --tolocation specification is permitted.\n");
        return false;
    }
    if (*v == '\0') return true;
    qob_object *obj = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, v, &obj, &err)) {
        cvt__error(err, "Error: can't fetch location object\n");
        return false;
    }
    o->tolocation = obj->uuid;
    o->tolocation_active = uu__compare(&reinterpret_cast<qlo_location *>(obj)->device, &uu__nil) == 0 ? 0 : 1;
    qob__free(obj);
    return true;
}

// Needs two fetches, the policy by name and then the media family of its first rule, because
// dup_kind follows from that family's retention. Later rules are not looked at.
bool parse_duppolicy(const char *v, cvt_volume_options *o)
{
    if (o->duppolicy_count++ > 0) {
        cvt__error(0, "Error: only one --duplicationpolicy specification is permitted.\n");
        return false;
    }
    if (*v == '\0') return true;
    qob_object *obj = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DUPLICATION, v, &obj, &err)) {
        cvt__error(err, "Error: can't fetch duplication policy object.\n");
        return false;
    }
    o->duppolicy = obj->uuid;
    const qdp_rule *rule = reinterpret_cast<qdp_policy *>(obj)->rules;
    qob_object *family = nullptr;
    // A policy without rules skips the fetch and takes the same error path as a family that cannot
    // be read. The rule is reached through the policy object, so the family must be fetched before
    // that object is freed.
    const bool fetched =
        rule != nullptr && qob__fetch_by_uuid(QOB_TYPE_FAMILY, &rule->family, &family, &err);
    qob__free(obj);
    if (!fetched) {
        cvt__error(err, "Error: can't fetch media family specified in duplication rule.\n");
        return false;
    }
    // A family without a retention time manages its volumes by content.
    o->dup_kind = reinterpret_cast<qmf_family *>(family)->retain_unit == CVU_UNIT_DISABLED ? 'C'
                                                                                           : 'T';
    qob__free(family);
    return true;
}

// Takes the word never, in upper or lower case, or a date. The flag expires_given is set only
// after a good value and marks the option as used, whatever number expires_at holds.
bool parse_expires(const char *v, cvt_volume_options *o)
{
    if (o->expires_given) {
        cvt__error(0, "Error: only one --expiresat specification is permitted.\n");
        return false;
    }
    if (strcasecmp(v, "never") == 0) {
        o->expires_at = CVT_TIME_NEVER_SET;
    } else {
        // The value -1 is the failure mark of the conversion, so it cannot be given as a time.
        const int t = ti__str_to_utc(v, TI_PARSE_YMD);
        if (t == -1) {
            cvt__error(0, "Error: bad date/time specification follows --expiresat.\n");
            return false;
        }
        o->expires_at = t;
    }
    o->expires_given = 1;
    return true;
}

bool parse_retain(const char *v, cvt_volume_options *o)
{
    if (o->retain_given) {
        cvt__error(0, "Error: only one --retain specification is permitted.\n");
        return false;
    }
    tx_token_state st{};
    st.cursor = v;
    st.flags = TX_TOK_QUOTES;
    int count = 0, unit = 0, err = 0;
    char rest[256];
    // The value must hold a time span and nothing more: any token left after the count and unit
    // makes the second call succeed, and the value is refused.
    if (!cvu__parse_timeunits(&st, &count, &unit, &err) || tx__next_token(&st, rest)) {
        cvt__error(0, "Error: --retain value required where \"%s\" was found.\n", v);
        return false;
    }
    // The disabled unit can come out of a successful parse, so it is refused separately. When
    // retain_given is set, retain_unit is therefore some other unit.
    if (unit == CVU_UNIT_DISABLED) {
        cvt__error(0, "Error: invalid retention time.\n");
        return false;
    }
    o->retain_count = count;
    o->retain_unit = unit;
    o->retain_given = 1;
    return true;
}

// Stores one parsed item in the option record. A false result ends the loop in
// cvt__parse_volume_options, which prints nothing about the item itself, so the message has to
// come from here or from a helper.
bool parse_one(cvt_volume_options *o, const go__item &it)
{
    // An item without text is read as an empty string, so the helpers can look at the first
    // character without a null test.
    const char *v = it.text != nullptr ? it.text : "";
    // The volume commands take their values through options only, so a bare word is refused. This
    // compares the whole code, before the mask is applied.
    if (it.code == GO_NAME) {
        cvt__error(0, "Error: excess text (\"%s\") appears at the end of this command line.\n",
                   v);
        return false;
    }
    switch (it.code & GO_CODE_MASK) {
    case kLong:
        ++o->long_count;
        return true;
    // This case and many below set catalog_mark, while --library and --drive set library_mark, so
    // a command can tell which kind of option was used. The options --long, --noheader and
    // --contents set neither.
    case kShort:
        o->short_form = 1;
        o->catalog_mark = 1;
        return true;
    case kAll:
        o->all = o->catalog_mark = 1;
        return true;
    case kRelation:
        o->relation = o->catalog_mark = 1;
        return true;
    case kNoVid:
        o->novid = o->catalog_mark = 1;
        return true;
    case kNoBarcode:
        o->nobarcode = o->catalog_mark = 1;
        return true;
    case kMembers:
        o->members = o->catalog_mark = 1;
        return true;
    case kDuplicates:
        o->duplicates = o->catalog_mark = 1;
        return true;
    case kNoHeader:
        o->noheader = 2;
        return true;
    case kContents:
        o->contents = 1;
        return true;
    case kImmediate:
        o->immediate = 1;
        return true;
    case kRelocate:
        o->relocate = 1;
        return true;
    case kForce:
        o->force = 1;
        return true;
    case kNoMovement:
        o->nomovement = 1;
        return true;
    case kNotInTransit:
        o->notintransit = 1;
        return true;
    // Reached by --vid and also by --volume of chvol, whose table gives both the same code.
    case kVid:
        o->catalog_mark = 1;
        return add_words(v, &o->vids);
    case kVset:
        o->catalog_mark = 1;
        return add_words(v, &o->vsets);
    case kDset:
        o->catalog_mark = 1;
        return add_words(v, &o->dsets);
    case kBarcode:
        o->catalog_mark = 1;
        return add_words(v, &o->barcodes);
    case kFamily:
        o->catalog_mark = 1;
        return add_words(v, &o->families);
    case kLocation:
        o->catalog_mark = 1;
        return add_words(v, &o->locations);
    case kOid:
        o->catalog_mark = 1;
        return add_oids(v, &o->oids);
    case kAttribute:
        o->catalog_mark = 1;
        return add_attributes(v, o);
    case kLibrary:
    case kDrive:
        o->library_mark = 1;
        return true;
    case kRotation:
        return parse_rotation(v, o);
    case kToLocation:
        return parse_tolocation(v, o);
    case kDupPolicy:
        return parse_duppolicy(v, o);
    case kMissing:
        return cvt__parse_yes_no_option("missing", &o->missing, v) != 0;
    case kExpiresAt:
        return parse_expires(v, o);
    case kRetain:
        return parse_retain(v, o);
    // No count is kept for this option, so a later --vsopt replaces an earlier one. The words
    // match in any letter case.
    case kVsopt:
        if (strcasecmp(v, "ignore") == 0)
            o->vsopt = CVT_VSOPT_IGNORE;
        else if (strcasecmp(v, "prompt") == 0)
            o->vsopt = CVT_VSOPT_PROMPT;
        else if (strcasecmp(v, "all") == 0)
            o->vsopt = CVT_VSOPT_ALL;
        else {
            cvt__error(0, "Error: unrecognized volset option: \"%s\"\n", v);
            return false;
        }
        return true;
    // Piece names do not go through word_ok, so its 128 byte limit and its ban on quotes do not
    // apply to them. recall_pieces sets its own, higher limit.
    case kPieceName:
        for (const std::string &w : words_of(v)) {
            int err = 0;
            if (!tx__add_to_text_list(&o->piecenames, w.c_str(), TX_ADD_NO_DUPLICATE, &err) &&
                err != TX_ERR_DUPLICATE) {
                cvt__error(err, "Error: can't add to text or number list\n");
                return false;
            }
        }
        return true;
    default:
        break;
    }
    // Reached when a table holds a code that has no case above, so a new code needs both a table
    // entry and a case.
    cvt__error(0, "Internal error: missing volume case %X\n", it.code);
    return false;
}

} // namespace

extern "C" {

// Letters have a meaning only within their own table: D is --drive here and --duplicationpolicy in
// chvol. That is why parse_one works on codes and not on letters. The entry of zeros must stay
// last.
const go__option cvt__lsvol_options[] = {
    {'a', "all", 0, kAll},
    {'A', "attribute", 2, kValue | kAttribute},
    {'b', "barcode", 2, kValue | kBarcode},
    {'c', "contents", 3, kContents},
    {'C', "location", 3, kValue | kLocation},
    {'d', "duplicates", 3, kDuplicates},
    {'D', "drive", 2, kValue | kDrive},
    {'f', "family", 2, kValue | kFamily},
    {'H', "noheader", 3, kNoHeader},
    {'l', "long", 2, kLong},
    {'L', "library", 2, kValue | kLibrary},
    {'m', "members", 2, kMembers},
    {'n', "novid", 3, kNoVid},
    {'N', "nobarcode", 3, kNoBarcode},
    {'o', "oid", 2, kValue | kOid},
    {'r', "relation", 4, kRelation},
    {'s', "short", 2, kShort},
    {'S', "dset", 2, kValue | kDset},
    {'v', "vid", 2, kValue | kVid},
    {'V', "vset", 2, kValue | kVset},
    {0, nullptr, 0, 0},
};
// Here V stands for --vsopt and not for --vset, and --volume fills the same list of ids as --vid
// does in the other commands.
const go__option cvt__chvol_options[] = {
    {'b', "barcode", 2, kValue | kBarcode},
    {'D', "duplicationpolicy", 4, kValue | kDupPolicy},
    {'f', "force", 3, kForce},
    {'n', "nomovement", 5, kNoMovement},
    {'M', "relocate", 4, kRelocate},
    {'O', "notintransit", 4, kNotInTransit},
    {'r', "retain", 3, kValue | kRetain},
    {'R', "rotationpolicy", 3, kValue | kRotation},
    {'t', "tolocation", 3, kValue | kToLocation},
    {'g', "missing", 3, kValue | kMissing},
    {'v', "volume", 3, kValue | kVid},
    {'V', "vsopt", 3, kValue | kVsopt},
    {'x', "expiresat", 3, kValue | kExpiresAt},
    {0, nullptr, 0, 0},
};
const go__option cvt__recallvol_options[] = {
    {'I', "immediate", 2, kImmediate},
    {'t', "tolocation", 3, kValue | kToLocation},
    {'v', "vid", 2, kValue | kVid},
    {'b', "barcode", 2, kValue | kBarcode},
    {'p', "piecename", 3, kValue | kPieceName},
    {0, nullptr, 0, 0},
};
const go__option cvt__releasevol_options[] = {
    {'a', "all", 0, kAll},
    {'v', "vid", 2, kValue | kVid},
    {'b', "barcode", 2, kValue | kBarcode},
    {0, nullptr, 0, 0},
};

// The record is cleared without freeing anything, so it must not still hold lists from an earlier
// parse. After a result of 1 the caller owns the lists and must call cvt__free_volume_options;
// after 0 the record is zeroed and needs no freeing.
int cvt__parse_volume_options(int argc, char **argv, int flags, const go__option *table,
                              cvt_volume_options *o)
{
    std::memset(o, 0, sizeof *o);
    go__result *r = nullptr;
    // The command's own name in argv[0] is skipped, and an argc of 0 gives a count of 0 and not
    // -1.
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && go__next(r, &it) && !kd::cvt::interrupted)
        ok = parse_one(o, it);
    go__free(&r);
    // An interrupt ends the loop with ok still true. Turning it into a failure keeps a command
    // from running with only part of its options.
    if (ok && kd::cvt::interrupted) ok = false;
    // Checked after the loop because the two options can come in either order.
    if (ok && o->long_count > 0 && o->short_form) {
        cvt__error(0, "Error: --long and --short are mutually exclusive.\n");
        ok = false;
    }
    if (!ok) cvt__free_volume_options(o);
    return ok ? 1 : 0;
}

// Clears the whole record and not just its lists, so marks, counts and uuids return to their state
// before parsing and no freed pointer stays behind.
void cvt__free_volume_options(cvt_volume_options *o)
{
    for (tx_text_list **l : {&o->vids, &o->vsets, &o->dsets, &o->barcodes, &o->families,
                             &o->locations, &o->piecenames})
        tx__free_text_list(l);
    cvu__free_num_list(&o->oids);
    std::memset(o, 0, sizeof *o);
}

} // extern "C"
