// The options of the user commands: lengths checked, Windows account
// passwords encoded at once, the class and the pre-authorised hosts looked
// up, and pre-authorisations kept by one user only.
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the command line of a user command into one cvt_user_options record.
// cvt__parse_user_options clears the record, has go__parse split the arguments by the command's
// option table, and hands the items one at a time to parse_one, which picks the helper for the
// option code. A helper that returns false ends the loop, and what was gathered so far is
// released. After success the caller owns the lists and passwords in the record and must pass it
// to cvt__free_user_options. cvt__check_preauth_conflicts stands apart from the parsing: it
// compares a list of entries with those of the stored users.
constexpr unsigned kValue = GO_TAKES_VALUE;
// These limits count characters without the closing null, so a field must hold one byte more than
// its limit: a unix name of 31 characters passes and needs 32 bytes.
constexpr size_t kClassNameMax = 63;
constexpr size_t kUnixMax = 31;
constexpr size_t kEmailMax = 63;
constexpr size_t kGivenNameMax = 47;
constexpr size_t kDomainMax = 63;
constexpr size_t kAccountMax = 31;
constexpr const char *kPreauthForm =
    "Error: preauth arg should be \"host[:user[:domain]]+attr[+attr[...]]\"\n";

// Reads next before the node is freed, since the pointer lies inside it, and leaves *head null, so
// a second call on the same list does nothing.
void free_preauth(qus_preauth **head)
{
    while (*head) {
        qus_preauth *next = (*head)->next;
        mm__free(QUS_PREAUTH_TAG, *head);
        *head = next;
    }
}

// Two entries are the same when host, user and domain agree; the attributes are left out, so
// entries that differ only in them count as one. The names are compared exactly, including case,
// and "*" equals only another "*", not any name.
bool same_entry(const qus_preauth *a, const qus_preauth *b)
{
    return uu__compare(&a->host, &b->host) == 0 && std::strcmp(a->user, b->user) == 0 &&
           std::strcmp(a->domain, b->domain) == 0;
}

// Copies value into a field of size bytes after the repeat and length
// checks; false after the message.
bool set_field(int *given, char *field, size_t max, const char *value, const char *option,
               const char *what)
{
    if (*given) {
        cvt__error(0, "Error: multiple --%s specifications are not permitted.\n", option);
        return false;
    }
    if (std::strlen(value) > max) {
        cvt__error(0, "Error: %s \"%s\" exceeds maximum limit of %d characters.\n", what, value,
                   static_cast<int>(max));
        return false;
    }
    std::strcpy(field, value);
    *given = 1;
    return true;
}

// Both password options share password_given, so a typed password and an asked one exclude each
// other as well as their own repeats. An empty password is accepted, and password_empty then tells
// it apart from no password at all.
bool parse_password(cvt_user_options *o, const char *value, bool query)
{
    if (o->password_given) {
        cvt__error(0, query ? "Error: only one password may be specified\n"
                            : "Error: only one password may be specified.\n");
        return false;
    }
    if (query) {
        if (!cvt__query_password(o->password, CVT_PASSWORD_MAX, nullptr)) return false;
    } else {
        if (std::strlen(value) > CVT_PASSWORD_MAX) {
            cvt__error(0, "Error: password too long.\n");
            return false;
        }
        std::strcpy(o->password, value);
    }
    o->password_given = 1;
    if (!o->password[0]) o->password_empty = 1;
    return true;
}

// Unlike the set_field options, a class may be given twice: each lookup overwrites the uuid,
// rights and name, so the last one counts. The name must belong to a stored class, otherwise
// parsing ends here.
bool parse_class(cvt_user_options *o, const char *value)
{
    if (std::strlen(value) > kClassNameMax) {
        cvt__error(0, "Error: classname \"%s\" exceeds maximum limit of %d characters.\n", value,
                   static_cast<int>(kClassNameMax));
        return false;
    }
    qob_object *c = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_CLASS, value, &c, &err)) {
        cvt__error(err, "Error: can't fetch object for class \"%s\"\n", value);
        return false;
    }
    o->class_uuid = c->uuid;
    o->class_rights = reinterpret_cast<qcl_class *>(c)->rights;
    std::strcpy(o->class_name, value);
    o->class_given = 1;
    qob__free(c);
    return true;
}

// The account password of the last domain entry, asked or given, encoded.
bool add_domain(cvt_user_options *o, const char *value)
{
    int err = 0;
    // The list grows over several --domain options, so the count before parsing marks where this
    // option's words begin. With 3 entries present, "corp,ann" raises the count to 5: added is 2
    // and the new words are entries 3 and 4.
    int before = o->domains ? o->domains->count : 0;
    if (!cvt__parse_list(value, &o->domains, &err)) {
        cvt__error(err, "Error: can't parse domain into text list\n");
        return false;
    }
    o->domains_given = 1;
    int added = (o->domains ? o->domains->count : 0) - before;
    if (added == 0) {
        cvt__error(0, "Error: Windows domain and account missing\n");
        return false;
    }
    if (added == 1) {
        cvt__error(0, "Error: Windows account missing\n");
        return false;
    }
    if (added > 3) {
        cvt__error(0, "Error: --domain arg should be \"domain,account[,password]\n");
        return false;
    }
    char **w = o->domains->entries + before;
    if (std::strlen(w[0]) > kDomainMax) {
        cvt__error(0, "Error: domain name exceeds maximum of %d characters.\n",
                   static_cast<int>(kDomainMax));
        return false;
    }
    if (std::strlen(w[1]) > kAccountMax) {
        cvt__error(0, "Error: account name exceeds maximum of %d characters.\n",
                   static_cast<int>(kAccountMax));
        return false;
    }
    char clear[CVT_PASSWORD_MAX + 1] = "";
    char encoded[QUS_ENCODED_PASSWORD_SIZE] = "";
    bool ok = true;
    if (added == 2) {
        ok = cvt__query_password(clear, CVT_PASSWORD_MAX, nullptr) != 0;
    } else if (std::strlen(w[2]) > CVT_PASSWORD_MAX) {
        cvt__error(0, "Error: password is too long\n");
        ok = false;
    } else {
        std::strcpy(clear, w[2]);
    }
    if (ok && !qus__encode_password(clear, encoded, &err)) {
        cvt__error(err, "Error: can't encode password\n");
        ok = false;
    }
    // The clear password is wiped on the failing paths too, which is why the steps above set ok
    // instead of returning.
    explicit_bzero(clear, sizeof clear);
    // A successful option leaves three entries in a row: domain, account, encoded password. For
    // two words the encoded text is appended at before + 2, for three it replaces the clear text
    // at that same place.
    if (ok && added == 2 && !tx__add_to_text_list(&o->domains, encoded, 0, &err)) {
        cvt__error(err, "Error: can't add password to text list\n");
        ok = false;
    }
    if (ok && added == 3) {
        // The clear text goes before the entry is replaced.
        explicit_bzero(o->domains->entries[before + 2], std::strlen(o->domains->entries[before + 2]));
        if (!tx__replace_in_text_list(o->domains, before + 2, encoded, &err)) {
            cvt__error(err, "Error: can't replace password\n");
            ok = false;
        }
    }
    return ok;
}

bool add_removal(cvt_user_options *o, const char *value)
{
    int err = 0;
    if (!cvt__parse_list(value, &o->domain_removals, &err)) {
        cvt__error(err, "Error: can't parse domain into text list\n");
        return false;
    }
    o->domain_removals_given = 1;
    return true;
}

// One host[:user[:domain]]+attr... specification into the front of *list.
bool add_preauth_spec(const std::string &spec, int code, qus_preauth **list)
{
    // For "h1:bob:corp+quil" plus is 11: the part before it becomes "h1 bob corp", which splits
    // into three words, and the attributes start at position 12.
    size_t plus = spec.find('+');
    if (plus == 0) {
        cvt__error(0, "%s", kPreauthForm);
        return false;
    }
    // Only --rmpreauth accepts a specification without '+'; substr then takes the whole text as
    // the name, and the entry's attributes stay 0.
    if (plus == std::string::npos && code != CVT_UOPT_RMPREAUTH) {
        cvt__error(0, "Error: preauth arg requires at least one attribute\n");
        return false;
    }
    std::string name = spec.substr(0, plus);
    for (char &c : name)
        if (c == ':') c = ' ';
    tx_text_list *parts = nullptr;
    int err = 0;
    // The position of a word decides its meaning here, so equal words must all be kept: in
    // "h1:corp:corp" the second corp is the domain.
    if (!cvt__parse_list_dups(name.c_str(), &parts, &err)) {
        tx__free_text_list(&parts);
        cvt__error(err, "Error: can't parse pre-authorization specification into text list\n");
        return false;
    }
    int n = parts ? parts->count : 0;
    if (n == 0 || n > 3) {
        tx__free_text_list(&parts);
        cvt__error(0, "%s", kPreauthForm);
        return false;
    }
    std::string host = parts->entries[0];
    // Parts left out become "*": "h1:bob" is stored as host h1, user bob, domain "*". The words
    // are copied into strings because the list is freed next.
    std::string user = n > 1 ? parts->entries[1] : "*";
    std::string domain = n > 2 ? parts->entries[2] : "*";
    tx__free_text_list(&parts);
    if (user.size() >= QUS_PREAUTH_USER_SIZE) {
        cvt__error(0, "Error: username too long\n");
        return false;
    }
    if (domain.size() >= QUS_PREAUTH_DOMAIN_SIZE) {
        cvt__error(0, "Error: domain name too long\n");
        return false;
    }
    qus_preauth entry{};
    // "*" is not looked up: the host uuid keeps its zero value from the initialiser, which
    // cvt__check_preauth_conflicts prints as "*" again.
    if (host != "*") {
        qob_object *h = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, host.c_str(), &h, &err)) {
            if (err == QOB_ERR_NAME_NOT_FOUND)
                cvt__error(0, "Error: %s is not a valid hostname\n", host.c_str());
            else
                cvt__error(err, "Error: can't fetch object for host \"%s\"\n", host.c_str());
            return false;
        }
        entry.host = h->uuid;
        qob__free(h);
    }
    std::strcpy(entry.user, user.c_str());
    std::strcpy(entry.domain, domain.c_str());
    // A repeat of an entry already in the list succeeds without adding anything; the first one
    // keeps its attributes, and those of the repeat are not read.
    for (const qus_preauth *p = *list; p; p = p->next)
        if (same_entry(p, &entry)) return true;
    if (plus != std::string::npos &&
        !cvt__parse_preauth_attrs(spec.c_str() + plus + 1, &entry.attributes))
        return false;
    auto *node = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
    if (!node) {
        cvt__error(0, "Error: can't allocate memory for preauth node\n");
        return false;
    }
    *node = entry;
    node->next = *list;
    *list = node;
    return true;
}

// One routine serves three options; code selects the flag and the list to fill. --addpreauth and
// --rmpreauth may be repeated and may appear together, while --preauth stands alone and at most
// once.
bool parse_preauth(cvt_user_options *o, int code, const char *value)
{
    int *given = code == CVT_UOPT_PREAUTH      ? &o->preauth_given
                 : code == CVT_UOPT_ADDPREAUTH ? &o->add_preauth_given
                                               : &o->remove_preauth_given;
    qus_preauth **list = code == CVT_UOPT_PREAUTH      ? &o->preauth
                         : code == CVT_UOPT_ADDPREAUTH ? &o->add_preauth
                                                       : &o->remove_preauth;
    if (code == CVT_UOPT_PREAUTH && o->preauth_given) {
        cvt__error(0, "Error: --preauth may not be specified multiple times\n");
        return false;
    }
    if (code == CVT_UOPT_PREAUTH ? (o->add_preauth_given || o->remove_preauth_given)
                                 : o->preauth_given) {
        cvt__error(0, "Error: --preauth may not be specified with either --addpreauth or "
                      "--rmpreauth\n");
        return false;
    }
    *given = 1;
    tx_text_list *specs = nullptr;
    int err = 0;
    if (!cvt__parse_list(value, &specs, &err)) {
        tx__free_text_list(&specs);
        cvt__error(err, "Error: can't parse pre-authorization specification into text list\n");
        return false;
    }
    // No words at all is a valid --preauth: preauth_given is set with an empty list, which lets
    // the caller tell it from the option being absent. Adding or removing nothing is an error.
    if (!specs) {
        if (code == CVT_UOPT_PREAUTH) {
            free_preauth(list);
            return true;
        }
        cvt__error(0, "Error: null preauth specification not allowed with either --addpreauth "
                      "or --rmpreauth\n");
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < specs->count; ++i)
        ok = add_preauth_spec(specs->entries[i], code, list);
    tx__free_text_list(&specs);
    return ok;
}

bool parse_one(cvt_user_options *o, const go__item &it)
{
    const char *v = it.text ? it.text : "";
    if (it.code == GO_NAME) {
        int err = 0;
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // The tables carry flags such as GO_TAKES_VALUE in the same number as the code, so the mask
    // must be applied before the cases can match.
    unsigned code = it.code & GO_CODE_MASK;
    switch (code) {
    case CVT_UOPT_LONG:
        ++o->long_count;
        return true;
    case CVT_UOPT_SHORT:
        ++o->short_count;
        return true;
    case CVT_UOPT_NOQUERY:
        o->no_query = 1;
        return true;
    case CVT_UOPT_PASSWORD:
        return parse_password(o, v, false);
    case CVT_UOPT_QUERYPASSWORD:
        return parse_password(o, v, true);
    case CVT_UOPT_CLASS:
        return parse_class(o, v);
    case CVT_UOPT_NDMPUSER_FLAG:
        o->ndmp_user = CVT_YES;
        o->ndmp_yes = 1;
        return true;
    case CVT_UOPT_NDMPUSER:
        if (!cvt__parse_yes_no_option("ndmpuser", &o->ndmp_user, v)) return false;
        if (o->ndmp_user == CVT_YES) o->ndmp_yes = 1;
        return true;
    case CVT_UOPT_UNIXNAME:
        return set_field(&o->unix_name_given, o->unix_name, kUnixMax, v, "unixname", "username");
    case CVT_UOPT_UNIXGROUP:
        return set_field(&o->unix_group_given, o->unix_group, kUnixMax, v, "unixgroup",
                         "group name");
    case CVT_UOPT_EMAIL:
        return set_field(&o->email_given, o->email, kEmailMax, v, "email", "email");
    case CVT_UOPT_GIVENNAME:
        return set_field(&o->given_name_given, o->given_name, kGivenNameMax, v, "givenname",
                         "given name");
    case CVT_UOPT_DOMAIN_ADD:
        return add_domain(o, v);
    case CVT_UOPT_DOMAIN_SELECT:
        return add_removal(o, v);
    case CVT_UOPT_PREAUTH:
    case CVT_UOPT_ADDPREAUTH:
    case CVT_UOPT_RMPREAUTH:
        return parse_preauth(o, static_cast<int>(code), v);
    default:
        break;
    }
    cvt__error(0, "Internal error: missing user case 0x%X\n", it.code);
    return false;
}

} // namespace

#define UOPT(code) (kValue | (code))
extern "C" {
// Letters and names differ between the commands' tables, but equal codes end in the same case of
// parse_one. -d here fills domain_removals, the list chuser fills through --rmdomain, while -d in
// the next two tables leads to add_domain.
const go__option cvt__lsuser_options[] = {
    {'l', "long", 0, CVT_UOPT_LONG},
    {'s', "short", 0, CVT_UOPT_SHORT},
    {'c', "class", 3, UOPT(CVT_UOPT_CLASS)},
    {'U', "unixname", 5, UOPT(CVT_UOPT_UNIXNAME)},
    {'G', "unixgroup", 5, UOPT(CVT_UOPT_UNIXGROUP)},
    {'d', "domain", 3, UOPT(CVT_UOPT_DOMAIN_SELECT)},
    {'N', "ndmpuser", 4, CVT_UOPT_NDMPUSER_FLAG},
    {'e', "email", 2, UOPT(CVT_UOPT_EMAIL)},
    {'g', "givenname", 2, UOPT(CVT_UOPT_GIVENNAME)},
    {0, nullptr, 0, 0},
};
const go__option cvt__mkuser_options[] = {
    {'p', "password", 2, UOPT(CVT_UOPT_PASSWORD)},
    {'q', "querypassword", 6, CVT_UOPT_QUERYPASSWORD},
    {'c', "class", 3, UOPT(CVT_UOPT_CLASS)},
    {'U', "unixname", 5, UOPT(CVT_UOPT_UNIXNAME)},
    {'G', "unixgroup", 5, UOPT(CVT_UOPT_UNIXGROUP)},
    {'d', "domain", 3, UOPT(CVT_UOPT_DOMAIN_ADD)},
    {'N', "ndmpuser", 5, UOPT(CVT_UOPT_NDMPUSER)},
    {'e', "email", 2, UOPT(CVT_UOPT_EMAIL)},
    {'g', "givenname", 2, UOPT(CVT_UOPT_GIVENNAME)},
    {'h', "preauth", 3, UOPT(CVT_UOPT_PREAUTH)},
    {0, nullptr, 0, 0},
};
const go__option cvt__chuser_options[] = {
    {'p', "password", 2, UOPT(CVT_UOPT_PASSWORD)},
    {'q', "querypassword", 6, CVT_UOPT_QUERYPASSWORD},
    {'c', "class", 3, UOPT(CVT_UOPT_CLASS)},
    {'U', "unixname", 5, UOPT(CVT_UOPT_UNIXNAME)},
    {'G', "unixgroup", 5, UOPT(CVT_UOPT_UNIXGROUP)},
    {'d', "adddomain", 2, UOPT(CVT_UOPT_DOMAIN_ADD)},
    {'r', "rmdomain", 2, UOPT(CVT_UOPT_DOMAIN_SELECT)},
    {'N', "ndmpuser", 4, UOPT(CVT_UOPT_NDMPUSER)},
    {'e', "email", 2, UOPT(CVT_UOPT_EMAIL)},
    {'g', "givenname", 2, UOPT(CVT_UOPT_GIVENNAME)},
    {'h', "preauth", 3, UOPT(CVT_UOPT_PREAUTH)},
    {'H', "addpreauth", 6, UOPT(CVT_UOPT_ADDPREAUTH)},
    {'X', "rmpreauth", 5, UOPT(CVT_UOPT_RMPREAUTH)},
    {0, nullptr, 0, 0},
};
const go__option cvt__rmuser_options[] = {
    {'-', "nq", 0, CVT_UOPT_NOQUERY},
    {'-', "noquery", 0, CVT_UOPT_NOQUERY},
    {0, nullptr, 0, 0},
};
}
#undef UOPT

// Returns 1 with *out filled, or 0 with *out empty. The record is overwritten without being freed,
// so one used before must first go through cvt__free_user_options. argv[0] is skipped.
int cvt__parse_user_options(int argc, char **argv, int flags, const go__option *table,
                            cvt_user_options *out)
{
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // Checked after the loop because the two options may come in either order; the counts also let
    // one of them be repeated.
    if (ok && out->long_count && out->short_count) {
        cvt__error(0, "Error: specify only one of --long, --short\n");
        ok = false;
    }
    if (!ok) cvt__free_user_options(out);
    return ok ? 1 : 0;
}

// Ends with the whole record zeroed, so its pointers are null and its flags unset. It also works
// on a half filled record, which cvt__parse_user_options relies on after a failure.
void cvt__free_user_options(cvt_user_options *o)
{
    tx__free_text_list(&o->names);
    // The entries may still hold a clear password when add_domain failed midway, so they are
    // overwritten before the list is freed; the order can't be swapped.
    if (o->domains)
        for (int i = 0; i < o->domains->count; ++i)
            explicit_bzero(o->domains->entries[i], std::strlen(o->domains->entries[i]));
    tx__free_text_list(&o->domains);
    tx__free_text_list(&o->domain_removals);
    free_preauth(&o->preauth);
    free_preauth(&o->add_preauth);
    free_preauth(&o->remove_preauth);
    explicit_bzero(o->password, sizeof o->password);
    std::memset(o, 0, sizeof *o);
}

// Splits "quil+cmdline" at the plus signs and sets one bit per word, here both. Bits are added
// with |=, so *attributes must start at a known value, and bits set before an unknown word stay
// set although 0 is returned.
int cvt__parse_preauth_attrs(const char *text, uint16_t *attributes)
{
    std::string words = text ? text : "";
    for (char &c : words)
        if (c == '+') c = ' ';
    tx_text_list *l = nullptr;
    int err = 0;
    if (!cvt__parse_list(words.c_str(), &l, &err)) {
        tx__free_text_list(&l);
        cvt__error(err, "Error: can't parse pre-authorization attributes into text list\n");
        return 0;
    }
    if (!l) {
        cvt__error(0, "Error: preauth arg requires at least one attribute\n");
        return 0;
    }
    int ok = 1;
    for (int i = 0; ok && i < l->count; ++i) {
        if (std::strcmp(l->entries[i], "quil") == 0) {
            *attributes |= QUS_PREAUTH_DATABASE;
        } else if (std::strcmp(l->entries[i], "cmdline") == 0) {
            *attributes |= QUS_PREAUTH_CMDLINE;
        } else {
            cvt__error(0, "Error: unknown preauthorization attribute - %s\n", l->entries[i]);
            ok = 0;
        }
    }
    tx__free_text_list(&l);
    return ok;
}

// The return value and *conflict answer different questions: 0 means the users could not be read,
// 1 that the check ran, and only then does *conflict tell whether another user holds one of the
// entries. A caller must test both.
int cvt__check_preauth_conflicts(const qus_preauth *entries, const char *user, int *conflict)
{
    *conflict = 0;
    if (!entries) return 1;
    qob_object_list *users = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_USER, nullptr, 0, &users, &err)) {
        cvt__error(err, "Error: can't enumerate users\n");
        return 0;
    }
    int ok = 1;
    for (int i = 0; ok && !*conflict && users && i < users->count; ++i) {
        const qob_list_entry &e = users->entries[i];
        // The user whose entries are being checked is skipped by name, since its own entries are
        // no conflict. With user null nobody is skipped.
        if (e.name && user && std::strcmp(e.name, user) == 0) continue;
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &e.uuid, &o, &err)) {
            cvt__error(err, "Error: can't read user object %s\n", e.name ? e.name : "");
            ok = 0;
            break;
        }
        const auto *u = reinterpret_cast<const qus_user *>(o);
        for (const qus_preauth *n = entries; n && !*conflict; n = n->next)
            for (const qus_preauth *h = u->preauth; h && !*conflict; h = h->next) {
                if (!same_entry(n, h)) continue;
                // A nil host uuid comes from a host given as "*" and is printed that way again.
                char host[QOB_TEXT_NAME_SIZE] = "*";
                if (uu__compare(&n->host, &uu__nil) != 0)
                    qob__text_name(QOB_TYPE_HOST, &n->host, host);
                cvt__error(0,
                           "Error: preauthorization for (hostname, username, domain): (%s, %s, "
                           "%s) is already held by user %s.\n",
                           host, n->user, n->domain, o->name ? o->name : "");
                *conflict = 1;
            }
        qob__free(o);
    }
    qob__free_object_list(users);
    return ok;
}
