// The options of restore, lsrestore and rmrestore: their tables and the
// one parser that fills the restore option record, checking each value as
// it comes and the combinations at the end, before anything is queued.
#include <cstring>
#include <string>

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns a command line into one cvt_restore_options record for three commands, each with its own
// option table. cvt__parse_restore_options walks the parsed items in order: a plain name goes to
// open_name, and an option goes through option(), which looks its code up first among the handlers
// and then among the flag fields. Names, destinations and positions sit in three lists matched by
// index, so the order of words on the command line matters. When the items run out, close_name
// evens up the lists and cross_checks refuses clashing options. On a failure past the first parse,
// cvt__free_restore_options empties the record, so a caller sees either a full record or a blank
// one.
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr char kTextTag[] = "CVcvtool/restore option text";
constexpr char kPassTag[] = "CVcvtool/passphrase";
constexpr int kNameMax = 1023;
constexpr int kTokenMax = 128;

// The three option tables share this one run of codes because option() picks the action by code
// alone, without knowing the table. A code used twice would therefore run the wrong handler.
// Numbering starts at 1, as 0 fills the closing row of each table, and the values must stay within
// GO_CODE_MASK since kValue is ORed onto them.
enum : unsigned {
    R_ASPATH = 1,
    R_ALL,
    R_DEVICE,
    R_REPLACEEXISTING,
    R_KEEPEXISTING,
    R_FILENUMBER,
    R_PRIVILEGED,
    R_UNPRIVILEGED,
    R_GO,
    R_GOCATALOG,
    R_GORAW,
    R_TOHOST,
    R_INCREMENTAL,
    R_ALGORITHM,
    R_KDTAROPT,
    R_PRIORITY,
    R_PASSPHRASE,
    R_QUERYPASSPHRASE,
    R_RECALL,
    R_RAW,
    R_SELECT,
    R_TAG,
    R_REPLACEINUSE,
    R_KEEPINUSE,
    R_VID,
    R_IGNOREMISMATCH,
    R_POSITION,
    R_NOPOSITION,
    R_PREVIEW,
    L_ONEPERLINE,
    L_CATALOG,
    L_DETAIL,
    L_NOHEADER,
    L_LONG,
    L_SHORT,
    L_POSITION,
};

char *copy_text(const char *v)
{
    return tx__malloc_and_copy(kTextTag, v);
}

// Appends one text and prints the message itself on failure, so callers just return false. A
// duplicate counts as success: a volume id given twice is harmless and must not stop the command.
bool add(tx_text_list **list, const char *text, int flags = 0)
{
    int err = 0;
    if (tx__add_to_text_list(list, text, flags, &err)) return true;
    if (err == TX_ERR_DUPLICATE) return true;
    cvt__error(err, "Error: can't add to text list\n");
    return false;
}

// Gives the last name its empty --aspath and --position when it got none,
// so that both lists stay parallel to the names.
bool close_name(cvt_restore_options *o)
{
    // With no name yet there is nothing to even up, so the first open_name passes straight through
    // here.
    if (o->names == nullptr || o->names->count == 0) return true;
    if (!o->name_has_aspath && !add(&o->aspaths, "")) return false;
    if (!o->name_has_position && !add(&o->positions, "")) return false;
    // Marking both as present makes a second call add nothing. For "a --aspath x b" the lists end
    // as names {a, b}, aspaths {x, ""} and positions {"", ""}.
    o->name_has_aspath = o->name_has_position = 1;
    return true;
}

// Starts a new name after completing the one before. Closing must come first: once the new name is
// in the list, the missing empty entries of the old name would be taken for those of the new one.
bool open_name(cvt_restore_options *o, const char *name)
{
    if (!close_name(o) || !add(&o->names, name)) return false;
    o->name_has_aspath = o->name_has_position = 0;
    return true;
}

// Volume ids and tags: commas or blanks between, each token at most 128
// characters, a repeated one kept once.
bool token_list(tx_text_list **list, const char *value)
{
    // Works on a copy because the commas are overwritten with blanks and the value is still needed
    // whole for the messages. "A1,B2,A1" becomes "A1 B2 A1" and leaves A1 and B2 in the list.
    // Repeating the option adds to the same list.
    std::string text = value;
    for (char &c : text)
        if (c == ',') c = ' ';
    tx_token_state st{};
    st.cursor = text.c_str();
    st.flags = TX_TOK_MAX_LENGTH;
    st.max_length = kTokenMax + 1;
    // The buffer is longer than the whole text, so even a value that is one single token fits in
    // it.
    std::string token(text.size() + kTokenMax + 2, '\0');
    int err = 0;
    while (tx__next_token_int(&st, token.data(), &err)) {
        if (!add(list, token.c_str(), TX_ADD_NO_DUPLICATE)) return false;
    }
    // The loop stops both at the end of the text and at a bad token, and err is what tells them
    // apart. Tokens added before the bad one stay in the list until the parser frees the record.
    if (err == TX_ERR_TOKEN_TOO_LONG) {
        cvt__error(0, "Error: option string \"%s\" exceeds maximum length of %d characters.\n",
                   value, kTokenMax);
        return false;
    }
    if (err != 0) {
        cvt__error(0, "Error: option string \"%s\" not valid\n", value);
        return false;
    }
    return true;
}

void set_passphrase(cvt_restore_options *o, const char *text)
{
    o->passphrase = tx__malloc_and_copy(kPassTag, text);
}

// One option's handler with its value ("" for none); false after the
// message.
using OptionHandler = bool (*)(cvt_restore_options *o, const char *v);

// Binds a destination to the name just before it. It also works after --all in restore, since
// on_all has opened an empty name for it to attach to.
bool on_aspath(cvt_restore_options *o, const char *v)
{
    if (o->names == nullptr || o->names->count == 0) {
        cvt__error(0, "Error: name must precede --aspath.\n");
        return false;
    }
    if (o->name_has_aspath) {
        cvt__error(0, "Error: only one --aspath may follow a name.\n");
        return false;
    }
    // 1023 characters pass and 1024 are refused. The test comes before the flag is set and the
    // list grows.
    if (std::strlen(v) > static_cast<size_t>(kNameMax)) {
        cvt__error(0,
                   "Error: pathname \"%s\" specified for alternate destination path exceeds "
                   "maximum length of %d characters.\n",
                   v, kNameMax);
        return false;
    }
    o->name_has_aspath = 1;
    return add(&o->aspaths, v);
}

// Follows the same one-per-name rule as on_aspath but takes only hexadecimal digits. An empty
// value passes the loop untouched and is stored as an empty position, though position_given is
// still set.
bool on_position(cvt_restore_options *o, const char *v)
{
    if (o->names == nullptr || o->names->count == 0) {
        cvt__error(0, "Error: name must precede --position.\n");
        return false;
    }
    if (o->name_has_position) {
        cvt__error(0, "Error: only one --position may follow a name.\n");
        return false;
    }
    for (const char *p = v; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) {
            cvt__error(0, "Error: illegal position character in \"%s\".\n", v);
            return false;
        }
    o->name_has_position = 1;
    o->position_given = 1;
    return add(&o->positions, v);
}

bool on_all(cvt_restore_options *o, const char *)
{
    // This test has to come before the one on names: the first --all has already put an empty name
    // in the list, so a repeated --all would otherwise get the message about mixing --all with
    // names.
    if (o->all) {
        cvt__error(0, "Error: only one --all/-A specification may be supplied.\n");
        return false;
    }
    if (o->names != nullptr && o->names->count > 0) {
        cvt__error(0, "Error: specify either --all/-A or names to restore, but not both.\n");
        return false;
    }
    o->all = 1;
    // The empty name stands for the whole restore and keeps the lists parallel, so that later code
    // can treat --all as one name. Names that follow are refused in the parser through the all
    // field.
    return open_name(o, "");
}

bool on_device(cvt_restore_options *o, const char *v)
{
    if (o->device != nullptr) {
        cvt__error(0, "Error: only one --device specification is permitted.\n");
        return false;
    }
    // The device is resolved just to prove that it can be used. The reference is dropped at once
    // and the record keeps the name as typed.
    qnp_device_ref ref{};
    int err = 0;
    if (!qnp__resolve_device(0, v, &ref, nullptr, &err)) {
        cvt__error(err, "Error: can't use device \"%s\"\n", v);
        return false;
    }
    qnp__free_device_ref(&ref);
    o->device = copy_text(v);
    return o->device != nullptr;
}

bool on_filenumber(cvt_restore_options *o, const char *v)
{
    if (o->filenumber_given) {
        cvt__error(0, "Error: only one --filenumber value may be specified.\n");
        return false;
    }
    o->filenumber_given = 1;
    int n = 0;
    // An empty value skips decoding and leaves n at 0. A negative number gets the same message as
    // text that isn't a number.
    if (*v != '\0' && (!cvu__decode_dec(v, &n) || n < 0)) {
        cvt__error(0, "Error: --filenumber value must be decimal.\n");
        return false;
    }
    o->filenumber = n;
    return true;
}

bool on_tohost(cvt_restore_options *o, const char *v)
{
    if (o->dest_host != nullptr) {
        cvt__error(0, "Error: only one --tohost specification is permitted.\n");
        return false;
    }
    qob_object *obj = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, v, &obj, &err)) {
        cvt__error(err, "Error: can't use host \"%s\"\n", v);
        return false;
    }
    // The cast relies on the fetch having asked for QOB_TYPE_HOST. Keeping the kind beside the
    // name lets the queue code compare source and destination later without fetching the host
    // again.
    o->dest_kind = reinterpret_cast<qho_host *>(obj)->access_mode == QHO_ACCESS_NDMP
                       ? CVT_KIND_NDMP
                       : CVT_KIND_OTHER;
    qob__free(obj);
    o->dest_host = copy_text(v);
    return o->dest_host != nullptr;
}

bool on_tag(cvt_restore_options *o, const char *v)
{
    return token_list(&o->tags, v);
}

bool on_vid(cvt_restore_options *o, const char *v)
{
    return token_list(&o->vids, v);
}

bool on_kdtaropt(cvt_restore_options *o, const char *v)
{
    return add(&o->kdtaropts, v);
}

bool on_select(cvt_restore_options *o, const char *v)
{
    return cvt__parse_selector_list(v, &o->selectors) != 0;
}

bool on_priority(cvt_restore_options *o, const char *v)
{
    if (!cvt__parse_priority_option(o->priority_given, v, &o->priority)) return false;
    // Set only once the value has been accepted. While it is 0, the queue code gives the item
    // priority 100 and doesn't look at the priority field.
    o->priority_given = 1;
    return true;
}

bool on_passphrase(cvt_restore_options *o, const char *v)
{
    // --passphrase and --querypassphrase fill the same field, so this test refuses either one
    // after the other as well as a repeat.
    if (o->passphrase != nullptr) {
        cvt__error(0, "Error: only one --passphrase may be specified.\n");
        return false;
    }
    if (std::strlen(v) > static_cast<size_t>(CVT_PASSPHRASE_MAX)) {
        cvt__error(0, "Error: maximum passphrase length is %d chars.\n", CVT_PASSPHRASE_MAX);
        return false;
    }
    set_passphrase(o, v);
    return o->passphrase != nullptr;
}

bool on_querypassphrase(cvt_restore_options *o, const char *)
{
    if (o->passphrase != nullptr) {
        cvt__error(0, "Error: only one --passphrase may be specified.\n");
        return false;
    }
    char buf[CVT_PASSPHRASE_MAX + 1] = {};
    const bool ok = cvt__query_password(buf, sizeof buf, "Enter encryption passphrase") != 0;
    if (ok) set_passphrase(o, buf);
    // The typed passphrase is cleared from the stack whether or not the query succeeded, and only
    // after set_passphrase has made its copy. Writing through a volatile pointer keeps the
    // compiler from dropping stores to a buffer that is about to go out of scope.
    volatile char *p = buf;
    for (size_t i = 0; i < sizeof buf; ++i)
        p[i] = 0;
    return ok && o->passphrase != nullptr;
}

bool on_algorithm(cvt_restore_options *o, const char *v)
{
    if (o->algorithm_given) {
        cvt__error(0, "Error: --algorithm is permitted only once.\n");
        return false;
    }
    // Recorded apart from the code itself because cross_checks must know that the option was
    // given, whatever number the algorithm decodes to.
    o->algorithm_given = 1;
    int code = 0, err = 0;
    if (!qse__decode_idmap(QSE_IDMAP_ALGORITHM, v, &code, &err)) {
        cvt__error(0, "Error: --algorithm must be one of <aes128 | aes192 | aes256>\n");
        return false;
    }
    o->algorithm = code;
    return true;
}

struct HandledOption {
    unsigned code;
    OptionHandler handler;
};

// Options that need a value checked or more than one field changed. Each code in the option tables
// needs a row here or in kFlagOptions, otherwise option() ends the command with its internal
// error.
const HandledOption kHandledOptions[] = {
    {R_ASPATH, on_aspath},
    {R_POSITION, on_position},
    {R_ALL, on_all},
    {R_DEVICE, on_device},
    {R_FILENUMBER, on_filenumber},
    {R_TOHOST, on_tohost},
    {R_TAG, on_tag},
    {R_VID, on_vid},
    {R_KDTAROPT, on_kdtaropt},
    {R_SELECT, on_select},
    {R_PRIORITY, on_priority},
    {R_PASSPHRASE, on_passphrase},
    {R_QUERYPASSPHRASE, on_querypassphrase},
    {R_ALGORITHM, on_algorithm},
};

// The valueless options: a switch is set, a counter counts each time.
struct FlagOption {
    unsigned code;
    int cvt_restore_options::*field;
    // True where the field adds up repeats, false where it stays at 1 however often the option is
    // given. cross_checks adds go, gocatalog and goraw together, so those three must remain
    // switches: as counters, "--go --go" would reach 2 and be refused.
    bool counts;
};

const FlagOption kFlagOptions[] = {
    {R_REPLACEEXISTING, &cvt_restore_options::replaceexisting, false},
    {R_KEEPEXISTING, &cvt_restore_options::keepexisting, false},
    {R_REPLACEINUSE, &cvt_restore_options::replaceinuse, false},
    {R_KEEPINUSE, &cvt_restore_options::keepinuse, false},
    {R_PRIVILEGED, &cvt_restore_options::privileged, true},
    {R_UNPRIVILEGED, &cvt_restore_options::unprivileged, true},
    {R_GO, &cvt_restore_options::go, false},
    {R_GOCATALOG, &cvt_restore_options::gocatalog, false},
    {R_GORAW, &cvt_restore_options::goraw, false},
    {R_INCREMENTAL, &cvt_restore_options::incremental, false},
    {R_RECALL, &cvt_restore_options::recall, false},
    {R_PREVIEW, &cvt_restore_options::preview, false},
    {R_RAW, &cvt_restore_options::raw, false},
    {R_IGNOREMISMATCH, &cvt_restore_options::ignoremismatch, false},
    {R_NOPOSITION, &cvt_restore_options::noposition, true},
    {L_ONEPERLINE, &cvt_restore_options::oneperline, true},
    {L_CATALOG, &cvt_restore_options::catalog, false},
    {L_DETAIL, &cvt_restore_options::detail, true},
    {L_NOHEADER, &cvt_restore_options::noheader, true},
    {L_LONG, &cvt_restore_options::long_count, true},
    {L_SHORT, &cvt_restore_options::short_count, true},
    {L_POSITION, &cvt_restore_options::show_position, true},
};

// Finds the action for one code, its flag bits already masked off by the caller. Handlers are
// tried first; for the rest, the pointer to member in the flag row says which field of the record
// to change.
bool option(cvt_restore_options *o, unsigned code, const char *v)
{
    for (const HandledOption &h : kHandledOptions)
        if (h.code == code) return h.handler(o, v);
    for (const FlagOption &f : kFlagOptions)
        if (f.code == code) {
            if (f.counts)
                ++(o->*f.field);
            else
                o->*f.field = 1;
            return true;
        }
    cvt__error(0, "Internal error: missing restore case %X\n", code);
    return false;
}

// Looks at combinations once the whole line is read, so the order in which options were typed
// makes no difference. It serves all three commands: fields that a command's table can't set keep
// their initial value.
bool cross_checks(cvt_restore_options *o)
{
    if (o->long_count && o->short_count) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        return false;
    }
    if (o->passphrase != nullptr && !o->algorithm_given) {
        cvt__error(0, "Error: must specify a --algorithm when specifying --passphrase.\n");
        return false;
    }
    // Only a warning, unlike the reverse case above. The queue code copies the algorithm only
    // together with a passphrase, so here it has no effect and the command can go on.
    if (o->algorithm_given && o->passphrase == nullptr)
        cvt__error(0, "Warning: --algorithm only valid with --passphrase.  Option ignored.\n");
    if (o->privileged && o->unprivileged) {
        cvt__error(0, "Error: specify only one of --privileged, --unprivileged.\n");
        return false;
    }
    if (o->replaceexisting && o->keepexisting) {
        cvt__error(0, "Error: specify only one of --replaceexisting, --keepexisting.\n");
        return false;
    }
    if (o->replaceinuse && o->keepinuse) {
        cvt__error(0, "Error: specify only one of --replaceinuse, --keepinuse.\n");
        return false;
    }
    // Each of the three is 0 or 1, so the sum counts how many were chosen: --go with --goraw gives
    // 2 and is refused.
    if (o->go + o->gocatalog + o->goraw > 1) {
        cvt__error(0, "Error: specify only one of --go, --gocatalog, --goraw.\n");
        return false;
    }
    if (o->raw && (o->recall || o->preview)) {
        cvt__error(0, "Error: can't specify --recall or --preview for raw restore.\n");
        return false;
    }
    if ((o->go || o->gocatalog || o->goraw) && (o->recall || o->preview)) {
        cvt__error(0,
                   "Error: can't specify --recall or --preview with --go, --goraw or --gocatalog.\n");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// kValue in the last column marks an option that takes a value, and the parser removes it with
// GO_CODE_MASK before looking up the code. The address of this very array also tells the parser
// that it is serving restore.
const go__option cvt__restore_options[] = {
    {'a', "aspath", 2, R_ASPATH | kValue},
    {'A', "all", 3, R_ALL},
    {'d', "device", 2, R_DEVICE | kValue},
    {'e', "replaceexisting", 8, R_REPLACEEXISTING},
    {'E', "keepexisting", 5, R_KEEPEXISTING},
    {'F', "filenumber", 4, R_FILENUMBER | kValue},
    {'g', "privileged", 2, R_PRIVILEGED},
    {'G', "unprivileged", 3, R_UNPRIVILEGED},
    {'-', "go", 0, R_GO},
    {'-', "gocatalog", 5, R_GOCATALOG},
    {'-', "goraw", 5, R_GORAW},
    {'h', "tohost", 2, R_TOHOST | kValue},
    {'i', "incremental", 3, R_INCREMENTAL},
    {'l', "algorithm", 3, R_ALGORITHM | kValue},
    {'o', "kdtaropt", 2, R_KDTAROPT | kValue | GO_VALUE_MUST_DASH},
    {'p', "priority", 2, R_PRIORITY | kValue},
    {'P', "passphrase", 2, R_PASSPHRASE | kValue},
    {'Q', "querypassphrase", 2, R_QUERYPASSPHRASE},
    {'r', "recall", 3, R_RECALL},
    {'R', "raw", 2, R_RAW},
    {'s', "select", 2, R_SELECT | kValue},
    {'t', "tag", 2, R_TAG | kValue},
    {'u', "replaceinuse", 8, R_REPLACEINUSE},
    {'U', "keepinuse", 5, R_KEEPINUSE},
    {'v', "vid", 2, R_VID | kValue},
    {'w', "ignoremismatch", 3, R_IGNOREMISMATCH},
    {'x', "position", 2, R_POSITION | kValue},
    {'X', "noposition", 4, R_NOPOSITION},
    {'y', "preview", 3, R_PREVIEW},
    {0, nullptr, 0, 0},
};

const go__option cvt__lsrestore_options[] = {
    {'1', "oneperline", 3, L_ONEPERLINE},
    {'C', "catalog", 3, L_CATALOG},
    {'d', "detail", 2, L_DETAIL},
    {'H', "noheader", 4, L_NOHEADER},
    {'l', "long", 2, L_LONG},
    {'R', "raw", 2, R_RAW},
    {'s', "short", 2, L_SHORT},
    {'x', "position", 2, L_POSITION},
    {0, nullptr, 0, 0},
};

const go__option cvt__rmrestore_options[] = {
    {'a', "all", 3, R_ALL},
    {0, nullptr, 0, 0},
};

// Returns 1 with a filled record that the caller must release with cvt__free_restore_options, or 0
// with nothing left to release. The record is overwritten on entry without being freed, so one
// still holding data must be released before it is passed in.
KDTOOL_API int cvt__parse_restore_options(int argc, char **argv, int flags,
                                          const go__option *table, cvt_restore_options *out)
{
    *out = cvt_restore_options{};
    go__result *r = nullptr;
    if (!go__parse(flags, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    // rmrestore's --all is a flag of its own: it adds no empty name.
    const bool restore = table == cvt__restore_options;
    go__item it{};
    bool ok = true;
    while (ok && go__next(r, &it)) {
        // Checked at each item because a handler may look up a device or host or wait for a
        // passphrase. The test after the loop catches an interrupt that came during the last item.
        if (kd::cvt::interrupted) {
            ok = false;
            break;
        }
        const char *v = it.text != nullptr ? it.text : "";
        if (it.code == GO_NAME) {
            if (std::strlen(v) > static_cast<size_t>(kNameMax)) {
                cvt__error(0, "Error: pathname \"%s\" exceeds maximum length of %d characters.\n",
                           v, kNameMax);
                ok = false;
            } else if (restore && out->all) {
                cvt__error(0, "Error: specify either --all/-A or pathnames to restore, but not "
                              "both.\n");
                ok = false;
            } else
                ok = open_name(out, v);
            continue;
        }
        const unsigned code = it.code & GO_CODE_MASK;
        // Taken before option() could reach on_all, which refuses names beside --all and would add
        // an empty one.
        if (!restore && code == R_ALL) {
            out->all = 1;
            continue;
        }
        ok = option(out, code, v);
    }
    go__free(&r);
    if (ok && kd::cvt::interrupted) ok = false;
    // close_name has to run here once more, since the last name has no later name to complete it.
    if (ok) ok = close_name(out) && cross_checks(out);
    if (!ok) cvt__free_restore_options(out);
    return ok ? 1 : 0;
}

// Releases what the record owns and resets it to blank. Each block goes back under the tag it was
// allocated with: kTextTag for the host and device, kPassTag for the passphrase.
KDTOOL_API void cvt__free_restore_options(cvt_restore_options *o)
{
    for (tx_text_list **l :
         {&o->positions, &o->aspaths, &o->kdtaropts, &o->tags, &o->vids, &o->names})
        tx__free_text_list(l);
    cvt__free_selectors(&o->selectors);
    for (char **p : {&o->dest_host, &o->device})
        if (*p != nullptr) mm__free(kTextTag, *p);
    if (o->passphrase != nullptr) {
        volatile char *p = o->passphrase;
        // The passphrase is held here as plain text, so strlen covers all of it. It is overwritten
        // before the block is given back.
        for (size_t i = 0, n = std::strlen(o->passphrase); i < n; ++i)
            p[i] = 0;
        mm__free(kPassTag, o->passphrase);
    }
    *o = cvt_restore_options{};
}

} // extern "C"
