// The option values of many commands: lists of words, yes/no words, uuids,
// name/value pairs, device and location restrictions and tree paths, with
// one behaviour and one set of messages for all of them.
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr size_t kCommaCopyMax = 2047;
// Longest device or location restriction: 254 characters pass, 255 are refused. One word of a
// restriction list may be up to kRestrictWordMax for the tokeniser, but too_long_restriction then
// applies this lower limit to it.
constexpr int kRestrictMax = 254;
constexpr int kRestrictWordMax = 1023;
constexpr int kLeafMax = 255;

// The error code goes unused because a failed conversion is an ordinary answer: the restriction
// parsers then look the text up as a name, and cvt__parse_uuid_spec returns 0.
bool is_uuid_text(const char *text, uu_uuid *out)
{
    int err = 0;
    return uu__from_string(out, text, &err) != 0;
}

// The object of type named name; null after its message.
qob_object *fetch_named(int type, const std::string &name, const char *what)
{
    // A non-null result belongs to the caller, which must copy what it needs and then release it
    // with qob__free.
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(type, name.c_str(), &o, &err)) {
        cvt__error(err, "Error: can't interpret %s name \"%s\"\n", what, name.c_str());
        return nullptr;
    }
    return o;
}

bool too_long_restriction(const char *text)
{
    if (std::strlen(text) <= static_cast<size_t>(kRestrictMax)) return false;
    cvt__error(0,
               "Error: parse restrict string failed. The string \"%s\" is longer than %d "
               "characters.\n",
               text, kRestrictMax);
    return true;
}

// Splits at the first '@': before and after, and whether there was one.
bool split_at(const char *text, std::string *before, std::string *after)
{
    // "drive1@hostA" gives "drive1" and "hostA", "@hostA" gives an empty first part, and "a@b@c"
    // leaves "b@c" as the second.
    const char *at = std::strchr(text, '@');
    if (!at) {
        *before = text;
        after->clear();
        return false;
    }
    before->assign(text, static_cast<size_t>(at - text));
    *after = at + 1;
    return true;
}

// True, after its message, when both halves ended up nil. That covers "" and "@", where neither
// half was filled in, as well as nil uuids written out; one non-nil half is enough to pass.
bool null_restriction(const uu_uuid *a, const uu_uuid *b)
{
    if (uu__compare(a, &uu__nil) != 0 || uu__compare(b, &uu__nil) != 0) return false;
    cvt__error(0, "Error: explicit null restriction is not permitted.\n");
    return true;
}

// Removes the last component of r; false when it has none.
bool drop_leaf(std::string *r)
{
    // start protects the root slash, so "/" has nothing to drop. "/a/b" becomes "/a", "/a" becomes
    // "/", "a/b" becomes "a" and "a" becomes empty.
    size_t start = (!r->empty() && (*r)[0] == '/') ? 1 : 0;
    if (r->size() <= start) return false;
    size_t slash = r->rfind('/');
    if (slash == std::string::npos || slash < start)
        r->resize(start);
    else
        r->resize(slash == 0 ? 1 : slash);
    return true;
}

// Runs of separators become one, trailing ones go.
std::string trimmed(const char *path)
{
    std::string t;
    for (const char *p = path; *p; ++p)
        if (*p != '/' || t.empty() || t.back() != '/') t += *p;
    // The size test keeps a lone "/": "//" gives "/", while "a//b/" gives "a/b".
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    return t;
}

} // namespace

// Returns 0 after a message, 1 when value is one of the known words and 2 when it is null or
// empty, so the caller can tell a bare option from an explicit answer. A nonzero *state counts as
// an earlier use of the option, so it must start at zero. Case matters: "Yes" is refused.
int cvt__parse_yes_no_option(const char *name, unsigned char *state, const char *value)
{
    if (*state) {
        cvt__error(0, "Error: multiple --%s specifications are not permitted.\n", name);
        return 0;
    }
    const char *v = value ? value : "";
    for (const char *w : {"yes", "y", "on", "enable"})
        if (std::strcmp(v, w) == 0) {
            *state = CVT_YES;
            return 1;
        }
    for (const char *w : {"no", "n", "off", "disable"})
        if (std::strcmp(v, w) == 0) {
            *state = CVT_NO;
            return 1;
        }
    if (!*v) {
        *state = CVT_NO;
        return 2;
    }
    cvt__error(0, "Error: invalid value (\"%s\") follows --%s; use \"yes\" or \"no\" instead.\n", v,
               name);
    return 0;
}

int cvt__parse_priority_option(int given, const char *value, int *priority)
{
    if (given) {
        cvt__error(0, "Error: --priority may be specified only once.\n");
        return 0;
    }
    int n = 0;
    if (value == nullptr || *value == '\0' || !cvu__decode_dec(value, &n)) {
        cvt__error(0, "Error: --priority argument is not a decimal value.\n");
        return 0;
    }
    if (n <= 0) {
        cvt__error(0, "Error: priority must be greater than 0.\n");
        return 0;
    }
    *priority = n;
    return 1;
}

// Appends to *list without clearing it, and words added before an error stay there. With unique
// set, "a,b,a" adds a and b: the refusal of the second a is not treated as a failure.
int cvt__parse_list_flags(const char *text, tx_text_list **list, int unique, int flags, int *err)
{
    *err = 0;
    // Commas are replaced in a copy, so the caller's text stays as it was. The copy must outlive
    // the loop because s.cursor points into it.
    std::string work = text ? text : "";
    if (work.find(',') != std::string::npos) {
        if (work.size() > kCommaCopyMax) work.resize(kCommaCopyMax);
        for (char &c : work)
            if (c == ',') c = ' ';
    }
    std::vector<char> token(work.size() + 1);
    tx_token_state s{};
    s.cursor = work.c_str();
    s.flags = static_cast<unsigned short>(flags | TX_TOK_LINE_START);
    int terr = 0;
    while (tx__next_token_int(&s, token.data(), &terr)) {
        int aerr = 0;
        if (!tx__add_to_text_list(list, token.data(), unique ? TX_ADD_NO_DUPLICATE : 0, &aerr) &&
            aerr != TX_ERR_DUPLICATE) {
            *err = aerr;
            return 0;
        }
    }
    // The loop also ends when the tokeniser fails; terr tells that from the normal end of the
    // text.
    if (terr) {
        *err = terr;
        return 0;
    }
    return 1;
}

int cvt__parse_list(const char *text, tx_text_list **list, int *err)
{
    return cvt__parse_list_flags(text, list, 1, 0, err);
}

int cvt__parse_list_dups(const char *text, tx_text_list **list, int *err)
{
    return cvt__parse_list_flags(text, list, 0, 0, err);
}

int cvt__parse_host_list(const char *text, tx_text_list **list, int *err)
{
    int flags = 0;
    // One colon followed by anything but '/' sets the flag for the whole text: "h:/dir" leaves it
    // off, "h:\dir" turns it on, and so does a colon at the very end, where c[1] is the
    // terminator.
    for (const char *c = text ? std::strchr(text, ':') : nullptr; c; c = std::strchr(c + 1, ':'))
        if (c[1] != '/') {
            flags = TX_TOK_BACKSLASH_IS_SLASH;
            break;
        }
    return cvt__parse_list_flags(text, list, 1, flags, err);
}

// set replaces the list, and add and remove are then ignored. Without it additions come before
// removals, so a word in both ends up removed: a, b with add c and remove a, c leaves b. An error
// midway leaves the earlier edits in place.
int cvt__edit_list(tx_text_list **list, const tx_text_list *set, const tx_text_list *add,
                   const tx_text_list *remove, int *err)
{
    *err = 0;
    if (set) {
        // The old list is freed before the copy is made, so set must not be the same list as
        // *list. A set holding one empty word asks for an empty list.
        tx__free_text_list(list);
        if (set->count == 1 && set->entries[0][0] == '\0') return 1;
        return tx__copy_text_list(set, list, err);
    }
    for (int i = 0; add && i < add->count; ++i) {
        int e = 0;
        if (!tx__add_to_text_list(list, add->entries[i], TX_ADD_NO_DUPLICATE, &e) &&
            e != TX_ERR_DUPLICATE) {
            *err = e;
            return 0;
        }
    }
    for (int i = 0; remove && *list && (*list)->count > 0 && i < remove->count; ++i) {
        int at = 0, e = 0;
        if (!tx__find_in_text_list(*list, remove->entries[i], &at, &e)) continue;
        if (!tx__delete_from_text_list(*list, at, err)) return 0;
    }
    return 1;
}

int cvt__edit_uuid_list(uu_list **list, const uu_list *set, const uu_list *add,
                        const uu_list *remove, int *err)
{
    *err = 0;
    if (set) {
        uu__free_uuid_list(list);
        return uu__copy_uuid_list(set, list, err);
    }
    for (int i = 0; add && i < add->count; ++i) {
        int e = 0;
        if (!uu__add_to_uuid_list(list, &add->uuids[i], UU_NO_DUPLICATES, &e) &&
            e != UU_ERR_DUPLICATE) {
            *err = e;
            return 0;
        }
    }
    // *list is read afresh on each pass because the delete call gets the address of the list
    // pointer. Uuids that aren't found are passed over.
    for (int i = 0; remove && *list && (*list)->count > 0 && i < remove->count; ++i) {
        int at = 0, e = 0;
        if (!uu__find_in_uuid_list(*list, &remove->uuids[i], &at, &e)) continue;
        if (!uu__delete_from_uuid_list(list, at, err)) return 0;
    }
    return 1;
}

// Accepts a bare uuid or one behind the word "uuid" in either case, with blanks or '=' between
// them. The prefix test can't swallow part of a bare uuid, as 'u' is not a hexadecimal digit. It
// prints no message for a 0.
int cvt__parse_uuid_spec(const char *text, uu_uuid *out)
{
    if (!text || !*text) return 0;
    const char *p = text;
    if (strncasecmp(p, "uuid", 4) == 0) {
        p += 4;
        while (*p == ' ' || *p == '\t' || *p == '=')
            ++p;
        if (!*p) return 0;
    }
    return is_uuid_text(p, out) ? 1 : 0;
}

int cvt__set_nv_pair(tx_text_list **list, const char *name, const char *value)
{
    int err = 0;
    for (int i = 0; *list && i + 1 < (*list)->count; i += 2) {
        if (std::strcmp((*list)->entries[i], name) != 0) continue;
        // Names sit at even positions with their values right behind. Both deletes use i because
        // the value moves down into the name's place once the name is gone.
        if (!tx__delete_from_text_list(*list, i, &err) ||
            !tx__delete_from_text_list(*list, i, &err)) {
            cvt__error(err, "Error: can't delete from n/v text list\n");
            return 0;
        }
        break;
    }
    // The pair goes to the end: A=1, B=2 with A set to 3 becomes B=2, A=3. Duplicates must be
    // allowed, since two variables may have the same value and dropping one would shift the pairs.
    if (!tx__add_to_text_list(list, name, 0, &err) ||
        !tx__add_to_text_list(list, value ? value : "", 0, &err)) {
        cvt__error(err, "Error: can't add to n/v text list\n");
        return 0;
    }
    return 1;
}

int cvt__unset_nv_pair(tx_text_list **list, const char *name)
{
    int err = 0;
    for (int i = 0; *list && i + 1 < (*list)->count; i += 2) {
        if (std::strcmp((*list)->entries[i], name) != 0) continue;
        if (!tx__delete_from_text_list(*list, i, &err) ||
            !tx__delete_from_text_list(*list, i, &err)) {
            cvt__error(err, "Error: can't delete from n/v text list\n");
            return 0;
        }
        return 1;
    }
    cvt__error(0, "Error: environment variable \"%s\" not defined.\n", name);
    return 0;
}

// Reads device@host, either half as a uuid or a name. A half left out stays nil: "@hostA" sets
// just the host. A uuid is taken without a lookup, so the library test applies to devices given by
// name.
int cvt__parse_device_restrict(const char *text, uu_uuid *host, uu_uuid *device)
{
    *host = uu__nil;
    *device = uu__nil;
    if (too_long_restriction(text)) return 0;
    std::string dev, hst;
    split_at(text, &dev, &hst);
    if (!dev.empty() && !is_uuid_text(dev.c_str(), device)) {
        qob_object *o = fetch_named(QOB_TYPE_DEVICE, dev, "device");
        if (!o) return 0;
        *device = o->uuid;
        bool library =
            (reinterpret_cast<qde_device *>(o)->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
        qob__free(o);
        if (library) {
            cvt__error(0, "Error: restricting an operation to a library isn't permitted.\n");
            return 0;
        }
    }
    if (!hst.empty() && !is_uuid_text(hst.c_str(), host)) {
        qob_object *o = fetch_named(QOB_TYPE_HOST, hst, "host");
        if (!o) return 0;
        *host = o->uuid;
        qob__free(o);
    }
    return null_restriction(host, device) ? 0 : 1;
}

// Reads location@cap. For a location given by name, the fetched object decides what may follow the
// '@': with a library in its device field, a CAP found by name must belong to that library; with a
// nil device, no CAP is accepted. A location given by uuid is not fetched, so neither rule applies
// to it.
int cvt__parse_location_restrict(const char *text, uu_uuid *cap, uu_uuid *location)
{
    *cap = uu__nil;
    *location = uu__nil;
    if (too_long_restriction(text)) return 0;
    std::string loc, capn;
    bool at = split_at(text, &loc, &capn);
    bool named = false, active = false;
    uu_uuid library = uu__nil;
    if (!loc.empty() && !is_uuid_text(loc.c_str(), location)) {
        qob_object *o = fetch_named(QOB_TYPE_LOCATION, loc, "location");
        if (!o) return 0;
        *location = o->uuid;
        library = reinterpret_cast<qlo_location *>(o)->device;
        qob__free(o);
        named = true;
        active = uu__compare(&library, &uu__nil) != 0;
    }
    if (!named || active) {
        if (!capn.empty() && !is_uuid_text(capn.c_str(), cap)) {
            qob_object *o = fetch_named(QOB_TYPE_DEVICE, capn, "CAP");
            if (!o) return 0;
            *cap = o->uuid;
            // Both this comparison and the name for the message need the object, so they come
            // before qob__free.
            bool outside =
                active && uu__compare(&reinterpret_cast<qde_device *>(o)->library, &library) != 0;
            std::string cap_name = o->name ? o->name : capn;
            qob__free(o);
            if (outside) {
                cvt__error(0, "Error: library \"%s\" does not contain CAP %s\n", loc.c_str(),
                           cap_name.c_str());
                return 0;
            }
        }
    } else if (at) {
        // at is tested, not the text behind it, so "shelf@" with an empty CAP is refused too.
        cvt__error(0, "Error: can't specify cap with a non-active location \"%s\"\n", loc.c_str());
        return 0;
    }
    return null_restriction(cap, location) ? 0 : 1;
}

// Adds two uuids for each word: host then device, or CAP then location. Duplicates are allowed to
// keep the pairs whole: "d1@h1,d2@h1" gives h1, d1, h1, d2, and dropping the second h1 would break
// them. text is changed in place, so it must be writable; pairs added before an error remain.
int cvt__parse_restrict_list(int location, uu_list **list, char *text)
{
    for (char *c = text; *c; ++c)
        if (*c == ',') *c = ' ';
    std::vector<char> token(kRestrictWordMax + 1);
    tx_token_state s{};
    s.cursor = text;
    s.flags = TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_MAX_LENGTH;
    s.max_length = kRestrictWordMax + 1;
    int err = 0;
    while (tx__next_token_int(&s, token.data(), &err)) {
        uu_uuid a{}, b{};
        int ok = location ? cvt__parse_location_restrict(token.data(), &a, &b)
                          : cvt__parse_device_restrict(token.data(), &a, &b);
        if (!ok) return 0;
        if (!uu__add_to_uuid_list(list, &a, 0, &err) || !uu__add_to_uuid_list(list, &b, 0, &err)) {
            cvt__error(err, "Error: can't add to UUID list\n");
            return 0;
        }
    }
    if (err == TX_ERR_TOKEN_TOO_LONG) {
        cvt__error(0, "Error: restrict string \"%s\" exceeds maximum length of %d characters.\n",
                   text, kRestrictWordMax);
        return 0;
    }
    if (err) {
        cvt__error(err, "Error: restrict string \"%s\" not valid\n", text);
        return 0;
    }
    return 1;
}

int cvt__parse_family_select(const char *text, uu_uuid *family)
{
    if (std::strlen(text) > static_cast<size_t>(kRestrictWordMax)) {
        cvt__error(0,
                   "Error: parse select string failed. The string \"%s\" is longer than %d "
                   "characters.\n",
                   text, kRestrictWordMax);
        return 0;
    }
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, text, &o, &err)) {
        cvt__error(err, "Error: can't interpret media family name \"%s\"\n", text);
        return 0;
    }
    *family = o->uuid;
    qob__free(o);
    if (uu__compare(family, &uu__nil) == 0) {
        cvt__error(0, "Error: explicit null restriction is not permitted.\n");
        return 0;
    }
    return 1;
}

// Joins the paths and resolves "." and ".." by text alone, without looking at a file system.
// "/a/b" and "../c" make "/a/c" with CVT_PATH_ABSOLUTE and "a/c" without it. out is filled at the
// end, so after a failure it holds the empty string set here.
int cvt__resolve_path(int flags, const char *current, const char *given, char *out, int size)
{
    if (size > 0) out[0] = '\0';
    std::vector<std::string> texts;
    std::string c = current && *current ? trimmed(current) : std::string();
    std::string g = given ? trimmed(given) : std::string();
    // An absolute given path stands alone and current is ignored.
    if (given && g[0] == '/') {
        texts.push_back(g);
    } else {
        if (!c.empty()) texts.push_back(c);
        if (given) texts.push_back(g);
    }
    std::string r;
    for (const std::string &t : texts) {
        size_t i = 0;
        if (!t.empty() && t[0] == '/') {
            if (flags & CVT_PATH_ABSOLUTE) r = "/";
            i = 1;
        }
        while (i < t.size()) {
            size_t end = t.find('/', i);
            if (end == std::string::npos) end = t.size();
            std::string leaf = t.substr(i, end - i);
            i = end + 1;
            if (leaf.empty()) continue;
            if (leaf.size() > static_cast<size_t>(kLeafMax)) {
                cvt__error(0,
                           "Error: Specified filename (length %d) is longer than the permitted "
                           "length (%d).\n",
                           static_cast<int>(leaf.size()), kLeafMax);
                return 0;
            }
            if (leaf == "..") {
                if (!drop_leaf(&r)) {
                    cvt__error(0, "Error: too many parent directory references \"%s\".\n",
                               t.c_str());
                    return 0;
                }
            } else if (leaf == ".") {
                // A "." adds nothing, so "a/./b" gives "a/b"; with nothing before it and no
                // absolute flag it is refused.
                if (r.empty() && !(flags & CVT_PATH_ABSOLUTE)) {
                    cvt__error(0, "Error: invalid name \"%s\", \".\" not permitted here.\n",
                               t.c_str());
                    return 0;
                }
            } else {
                std::string next = r;
                if (!next.empty() && next.back() != '/') next += '/';
                next += leaf;
                // The extra 1 is for the terminator. The test runs at each step, so a long name
                // fails even if a later ".." would have removed it.
                if (next.size() + 1 > static_cast<size_t>(size)) {
                    cvt__error(0, "Error: failed to append leafname \"%s\" to pathname \"%s\"\n",
                               leaf.c_str(), r.c_str());
                    return 0;
                }
                r = next;
            }
        }
    }
    // Catches the cases where no name was appended, such as "/" with a size of 1 or an empty
    // result with a size of 0; it fails without a message.
    if (r.size() + 1 > static_cast<size_t>(size)) return 0;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return 1;
}
