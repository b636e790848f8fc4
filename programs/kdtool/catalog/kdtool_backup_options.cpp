// The options of backup, lsbackup and rmbackup: one parser, one record, and
// the checks that span several options. A refused option leaves the
// request queue as it was.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/schedule_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/catalog/internal/kdtool_backup_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns a command line into one cvt_backup_options record for the three commands, each with its
// own option table. cvt__parse_backup_options zeroes the record, hands the parsed items one by one
// to parse_one, and runs cross_checks once the last is in. The helpers return false after their
// message, which stops the loop and releases the record. On success the caller owns what the
// record holds and must pass it to cvt__free_backup_options.
constexpr unsigned kValue = GO_TAKES_VALUE;
// Passed both when a text of the record is allocated and when it is freed; the two must match.
constexpr const char *kTextTag = "CVcvtool/backup option text";

// Codes shared by the three tables. A table may add kValue to a code, and parse_one masks it off
// again before the switch.
enum : unsigned {
    kAt = 1,
    kDataset,
    kEncryption,
    kFamily,
    kPrivileged,
    kUnprivileged,
    kGo,
    kLevel,
    kAlgorithm,
    kPriority,
    kPassphrase,
    kQuiet,
    kQueryPassphrase,
    kRestrict,
    kStorekey,
    kExpires,
    kDisableHw,
    kNoheader,
    kLong,
    kShort,
    kAll,
};

// Always false, so a parser can report and refuse in one return statement. The text goes through
// "%s", so a percent sign in it would print as it is.
bool fail(const char *message)
{
    cvt__error(0, "%s", message);
    return false;
}

bool parse_dataset(cvt_backup_options *o, const char *v)
{
    int err = 0;
    if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_EXISTS, CVCF_NK_DATASET, v, 0, &err)) {
        // A missing file may arrive as plain ENOENT or shifted by ER_SYSTEM_BASE; both get the
        // same message, and other errors are shown with their code.
        if (err == ENOENT || err == ER_SYSTEM_BASE + ENOENT)
            cvt__error(0, "Error: dataset %s does not exist.\n", v);
        else
            cvt__error(err, "Error: can't read dataset %s\n", v);
        return false;
    }
    // --dataset may be repeated. The names keep their order, and cvt__backup queues the requests
    // in that order.
    if (!tx__add_to_text_list(&o->datasets, v, 0, &err)) {
        cvt__error(err, "Error: can't add to text list\n");
        return false;
    }
    return true;
}

bool parse_at(cvt_backup_options *o, const char *v)
{
    if (o->at_given) return fail("Error: only one --at specification is permitted.\n");
    int t = ti__str_to_utc(v, TI_PARSE_YMD);
    // A full date is tried first. If the text isn't one, it is read as a time of day and placed on
    // the current local date.
    if (t == -1) {
        int secs = 0;
        if (!cvu__decode_time(v, CVU_TIME_LOOSE, &secs))
            return fail("Error: bad date/time specification follows --at.\n");
        const int local = ti__utc_to_local(static_cast<int>(std::time(nullptr)));
        // Taking off the remainder gives local midnight. With local at 1000000 the remainder is
        // 49600, so midnight is 950400, and 01:00 (3600) gives 954000. That hour has already
        // passed in this example, and the result stays on the same day.
        t = ti__local_to_utc(local - local % 86400 + secs);
    }
    o->at_given = 1;
    o->at_time = t;
    return true;
}

// Appends the host first and the device second; readers of the list step through it in twos and
// rely on this order. If the second append fails the count is odd, but the refusal makes the
// parser release the list.
bool add_pair(cvt_backup_options *o, const uu_uuid &host, const uu_uuid &device)
{
    int err = 0;
    if (uu__add_to_uuid_list(&o->restrictions, &host, 0, &err) &&
        uu__add_to_uuid_list(&o->restrictions, &device, 0, &err))
        return true;
    cvt__error(err, "Error: can't add to UUID list\n");
    return false;
}

bool parse_restrict(cvt_backup_options *o, const char *v)
{
    std::string text(v);
    // Commas become blanks, so "a,b c" and "a b c" both give three restrictions. A repeated
    // --restrict adds to the same list.
    for (char &c : text)
        if (c == ',') c = ' ';
    bool any = false;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        // Reached when only blanks were left, so a trailing comma or space adds no empty word.
        if (end == at) break;
        const std::string word = text.substr(at, end - at);
        at = end;
        // Checked before the word is parsed; one of exactly CVT_RESTRICT_TOKEN_MAX characters
        // still passes.
        if (word.size() > CVT_RESTRICT_TOKEN_MAX) {
            cvt__error(0, "Error: restrict specification \"%s\" exceeds maximum length of %d characters.\n",
                       word.c_str(), CVT_RESTRICT_TOKEN_MAX);
            return false;
        }
        uu_uuid host = uu__nil, device = uu__nil;
        if (!cvt__parse_device_restrict(word.c_str(), &host, &device)) return false;
        if (!add_pair(o, host, device)) return false;
        any = true;
    }
    // A value without any word, such as ",", adds one nil pair. The list then isn't empty, and
    // add_resources handles it as a restriction rather than as none given.
    return any || add_pair(o, uu__nil, uu__nil);
}

bool parse_family(cvt_backup_options *o, const char *v)
{
    if (o->family != nullptr) return fail("Error: only one --family specification is permitted.\n");
    qob_object *f = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, v, &f, &err)) {
        if (err == QOB_ERR_NAME_NOT_FOUND)
            cvt__error(0, "Error: media family %s does not exist.\n", v);
        else
            cvt__error(err, "Error: can't read media family %s\n", v);
        return false;
    }
    // Read before qob__free, after which the family object is gone. A retain_unit of 0 marks a
    // family that isn't time-managed, and such a family is refused.
    const bool timed = reinterpret_cast<qmf_family *>(f)->retain_unit != 0;
    qob__free(f);
    if (!timed) {
        cvt__error(0, "Error: media family %s must be time-managed.\n", v);
        return false;
    }
    o->family = tx__malloc_and_copy(kTextTag, v);
    return o->family != nullptr || fail("Error: out of memory\n");
}

bool parse_expires(cvt_backup_options *o, const char *v)
{
    tx_token_state st{};
    st.cursor = v;
    st.flags = TX_TOK_QUOTES;
    int count = 0, unit = 0, err = 0;
    char rest[256];
    // Anything left after the amount and unit is an error, so trailing words aren't silently
    // dropped.
    if (!cvu__parse_timeunits(&st, &count, &unit, &err) || tx__next_token(&st, rest)) {
        cvt__error(0, "Error: --expires value required where \"%s\" was found.\n", v);
        return false;
    }
    // There is no check for a repeat: a later --expires or --expirerequest replaces the earlier
    // value.
    o->expires_given = 1;
    o->expiry_amount = count;
    o->expiry_unit = unit;
    return true;
}

bool parse_passphrase(cvt_backup_options *o, const char *v)
{
    if (o->passphrase != nullptr) return fail("Error: only one --passphrase may be specified.\n");
    // The limit is inclusive: with a maximum of 127, a passphrase of 127 characters passes and one
    // of 128 is refused.
    if (std::strlen(v) > CVT_PASSPHRASE_MAX) {
        cvt__error(0, "Error: maximum --passphrase length is %d chars.\n", CVT_PASSPHRASE_MAX);
        return false;
    }
    o->passphrase = tx__malloc_and_copy(kTextTag, v);
    return o->passphrase != nullptr || fail("Error: out of memory\n");
}

bool query_passphrase(cvt_backup_options *o)
{
    // The prompt fills the same field as --passphrase, so the two options exclude each other, and
    // so does asking twice.
    if (o->passphrase != nullptr) return fail("Error: only one --passphrase may be specified.\n");
    // One byte more than the longest passphrase, for the terminating null.
    char buf[CVT_PASSPHRASE_MAX + 1] = {};
    const bool read = cvt__query_password(buf, sizeof buf, "Enter encryption passphrase") != 0;
    if (read) o->passphrase = tx__malloc_and_copy(kTextTag, buf);
    // Wiped before any return, whether or not the read or the copy worked. A plain memset could be
    // dropped by the compiler, because the buffer isn't read again.
    explicit_bzero(buf, sizeof buf);
    if (read && o->passphrase == nullptr) return fail("Error: out of memory\n");
    return read;
}

bool parse_one(cvt_backup_options *o, const go__item &it)
{
    // Helpers can rely on a non-null text, even for an option that takes no value.
    const char *v = it.text != nullptr ? it.text : "";
    // Plain names are collected as item numbers in text form; cvt__select_backup_items decodes
    // them later.
    if (it.code == GO_NAME) {
        int err = 0;
        if (tx__add_to_text_list(&o->items, v, 0, &err)) return true;
        cvt__error(err, "Error: can't add to text list\n");
        return false;
    }
    switch (it.code & GO_CODE_MASK) {
    case kAt: return parse_at(o, v);
    case kDataset: return parse_dataset(o, v);
    case kEncryption: {
        // The given flag is tested rather than the value, since an unset encryption field is 0 and
        // says nothing about whether the option was seen.
        if (o->encryption_given) return fail("Error: --encryption is permitted only once.\n");
        int code = 0, err = 0;
        if (!qse__decode_idmap(QSE_IDMAP_STATE, v, &code, &err)) {
            cvt__error(0,
                       "Error: %s is not a legal encryption value.  Valid values are ([yes|on] | "
                       "[no|disabled] | forcedoff | transient)\n",
                       v);
            return false;
        }
        o->encryption_given = 1;
        o->encryption = code;
        return true;
    }
    case kFamily: return parse_family(o, v);
    case kPrivileged: ++o->privileged; return true;
    case kUnprivileged: ++o->unprivileged; return true;
    case kGo: o->go = 1; return true;
    case kLevel: {
        if (o->level_given) return fail("Error: only one --level argument is permitted.\n");
        int level = 0;
        if (!qsk__decode_level(v, &level)) {
            cvt__error(0, "Error: --level argument \"%s\" is invalid.\n", v);
            return false;
        }
        o->level_given = 1;
        o->level = level;
        return true;
    }
    case kAlgorithm: {
        if (o->algorithm_given) return fail("Error: --algorithm is permitted only once.\n");
        int code = -1, err = 0;
        // "default" skips the lookup and leaves code at -1, which queue_request later replaces
        // with the policy's algorithm.
        if (std::strcmp(v, "default") != 0 && !qse__decode_idmap(QSE_IDMAP_ALGORITHM, v, &code, &err))
            return fail("Error: if --algorithm specified, must be one of <default | aes128 | aes192 "
                        "| aes256>\n");
        o->algorithm_given = 1;
        o->algorithm = code;
        return true;
    }
    case kPriority:
        // The flag is passed as it stood before this option, so it is nonzero only on a repeat,
        // and it is set only after the value was accepted.
        if (!cvt__parse_priority_option(o->priority_given, v, &o->priority)) return false;
        o->priority_given = 1;
        return true;
    case kPassphrase: return parse_passphrase(o, v);
    case kQuiet: o->quiet = 1; return true;
    case kQueryPassphrase: return query_passphrase(o);
    case kRestrict: return parse_restrict(o, v);
    case kStorekey: o->storekey = 1; return true;
    case kExpires: return parse_expires(o, v);
    case kDisableHw: o->no_hw_encryption = 1; return true;
    case kNoheader: o->noheader = 1; return true;
    case kLong: o->long_form = 1; return true;
    case kShort: o->short_form = 1; return true;
    case kAll: o->all = 1; return true;
    // Reached when a table holds a code that the switch has no case for, so a new option needs an
    // entry in both places.
    default: cvt__error(0, "Internal error: missing case %X\n", it.code); return false;
    }
}

// Runs after the last option was read, so the result doesn't depend on the order in which they
// were typed.
bool cross_checks(const cvt_backup_options *o)
{
    if (o->long_form && o->short_form) return fail("Error: specify only one of --long, --short.\n");
    if (o->privileged && o->unprivileged)
        return fail("Error: specify only one of --privileged, --unprivileged.\n");
    const bool transient = o->encryption == QSE_STATE_TRANSIENT;
    if (o->passphrase != nullptr && !transient)
        return fail("Error: --encryption must be transient when specifying --passphrase.\n");
    // Together with the check above, this ties an explicit transient encryption and a passphrase
    // to each other: neither is accepted alone.
    if (transient && o->passphrase == nullptr)
        return fail("Error: --passphrase must be specified for transient backups.\n");
    if (o->no_hw_encryption && !transient)
        return fail("Error: --disablehwencryption is only allowed for transient backups.\n");
    return true;
}

} // namespace

extern "C" {

// The options of backup, ended by the zeroed entry. "expirerequest" and "expires" share one code
// and so behave alike.
const go__option cvt__backup_options[] = {
    {'a', "at", 0, kAt | kValue},
    {'D', "dataset", 2, kDataset | kValue},
    {'e', "encryption", 3, kEncryption | kValue},
    {'f', "family", 3, kFamily | kValue},
    {'g', "privileged", 2, kPrivileged},
    {'G', "unprivileged", 3, kUnprivileged},
    {'-', "go", 0, kGo},
    {'l', "level", 3, kLevel | kValue},
    {'L', "algorithm", 3, kAlgorithm | kValue},
    {'p', "priority", 2, kPriority | kValue},
    {'P', "passphrase", 3, kPassphrase | kValue},
    {'q', "quiet", 3, kQuiet},
    {'Q', "querypassphrase", 3, kQueryPassphrase},
    {'r', "restrict", 3, kRestrict | kValue},
    {'s', "storekey", 3, kStorekey},
    {'-', "expirerequest", 7, kExpires | kValue},
    {'x', "expires", 3, kExpires | kValue},
    {'d', "disablehwencryption", 3, kDisableHw},
    {0, nullptr, 0, 0},
};
const go__option cvt__lsbackup_options[] = {
    {'H', "noheader", 2, kNoheader},
    {'l', "long", 2, kLong},
    {'s', "short", 2, kShort},
    {0, nullptr, 0, 0},
};
// Item numbers need no entry here: they arrive as plain names and land in the items list.
const go__option cvt__rmbackup_options[] = {
    {'a', "all", 0, kAll},
    {0, nullptr, 0, 0},
};

void cvt__free_backup_options(cvt_backup_options *o)
{
    if (o == nullptr) return;
    if (o->passphrase != nullptr) {
        // Overwritten while its length can still be read, so that the passphrase doesn't linger in
        // freed memory.
        explicit_bzero(o->passphrase, std::strlen(o->passphrase));
        mm__free(kTextTag, o->passphrase);
    }
    if (o->family != nullptr) mm__free(kTextTag, o->family);
    uu__free_uuid_list(&o->restrictions);
    tx__free_text_list(&o->datasets);
    tx__free_text_list(&o->items);
    // Zeroing the record makes a second call harmless. This happens after a refused parse, when
    // the command's destructor releases the same record again.
    std::memset(o, 0, sizeof *o);
}

int cvt__parse_backup_options(int argc, char **argv, int flags, const go__option *table,
                              cvt_backup_options *out)
{
    // Old pointers are overwritten, not freed, so the caller must hand in a record that owns
    // nothing.
    std::memset(out, 0, sizeof *out);
    out->algorithm = -1;
    go__result *r = nullptr;
    // Skips the command word in argv[0]; with argc at 0 an empty list is parsed. On failure
    // nothing has been stored in the record yet, so there is nothing to release.
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    bool ok = true;
    go__item it{};
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt ends the loop with ok still true. Without this line, a half-read command line
    // would pass as a complete one.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok) ok = cross_checks(out);
    if (!ok) {
        cvt__free_backup_options(out);
        return 0;
    }
    return 1;
}

} // extern "C"
