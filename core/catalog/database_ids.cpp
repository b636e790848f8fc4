/* Database identifiers: parsing, the intrinsic names and the path operations
 * that treat an identifier as the root of its path. */
#include "core/catalog/database_ids.h"

#include <cstring>
#include <strings.h>

#include "platform/internal/module_init.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"

namespace
{

// The row with the null text ends the table.
const er_table_row qdbs_error_table[] = {QDBS_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct QdbsState {
};
using QdbsModule = kd::Module<QdbsState, TLS_CONSUMER_QDBS, QDBS_VERSION>;

constexpr char kPrefix[] = "database,";
// Leaves out the terminator, giving 9, so that the comparison in parse() covers the prefix only
// and the name starts right after the comma.
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

struct Intrinsic {
    const char *name;
    int number;
};
constexpr Intrinsic kIntrinsics[] = {
    {"ActiveDirectory", QDBS_DB_ACTIVE_DIRECTORY},
    {"CertificateServer", QDBS_DB_CERTIFICATE_SERVER},
    {"ClusterConfiguration", QDBS_DB_CLUSTER_CONFIGURATION},
    {"RemovableStorageManager", QDBS_DB_REMOVABLE_STORAGE},
};

bool has_separator(const char *from, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (from[i] == '/' || from[i] == '\\') return true;
    return false;
}

/* The parts of an identifier: where its name lies and where its rest
 * starts (null without a rest). */
struct Parsed {
    const char *name;
    size_t name_len;
    const char *rest;
};

// Splits without copying, so the pointers in out stay valid only as long as text does. For
// "database,Foo,a/b" the name is "Foo" with length 3 and the rest is "a/b". On failure out is left
// untouched.
bool parse(const char *text, Parsed *out)
{
    if (text == nullptr || strncasecmp(text, kPrefix, kPrefixLen) != 0) return false;
    const char *name = text + kPrefixLen;
    const char *comma = std::strchr(name, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - name) : std::strlen(name);
    // The strict limit leaves room for the terminator that qdbs__parse_db_id adds. A separator in
    // the name means the text is not taken as an identifier.
    if (n >= QDBS_NAME_SIZE || has_separator(name, n)) return false;
    // An empty name is refused only when no comma follows: "database," fails, while "database,,x"
    // parses with an empty name and the rest "x".
    if (comma == nullptr && n == 0) return false;
    out->name = name;
    out->name_len = n;
    // A trailing comma counts as no rest, so "database,Foo," and "database,Foo" parse alike.
    out->rest = comma != nullptr && comma[1] != '\0' ? comma + 1 : nullptr;
    return true;
}

} // namespace

int qdbs__init(void)
{
    // The error table is registered after er__init has run; qdbs__term releases the modules in
    // reverse order.
    return QdbsModule::init([](QdbsState &) {
        er__init();
        fs__init();
        mm__init();
        er__register("DV.qdbs", "KD database support mgr", qdbs_error_table);
    });
}

void qdbs__term(void)
{
    QdbsModule::term([](QdbsState &) {
        mm__term();
        fs__term();
        er__term();
    });
}

int qdbs__parse_db_id(const char *text, char *name, const char **rest)
{
    // Both outputs are reset before parsing, so a caller sees an empty name and a null rest on
    // failure.
    if (name != nullptr) name[0] = '\0';
    if (rest != nullptr) *rest = nullptr;
    Parsed p;
    if (!parse(text, &p)) return 0;
    if (name != nullptr) {
        std::memcpy(name, p.name, p.name_len);
        name[p.name_len] = '\0';
    }
    if (rest != nullptr) *rest = p.rest;
    return 1;
}

int qdbs__is_intrinsic(const char *name)
{
    if (name == nullptr) return QDBS_DB_NONE;
    for (const Intrinsic &i : kIntrinsics)
        if (strcasecmp(name, i.name) == 0) return i.number;
    return QDBS_DB_NONE;
}

int qdbs__root_name_eq_com(const char *root, const char *path, int syntax)
{
    Parsed a, b;
    bool root_is_id = parse(root, &a), path_is_id = parse(path, &b);
    // An identifier never matches an ordinary path. Past this test either both were parsed or
    // neither was, so a and b are read only when filled in.
    if (root_is_id != path_is_id) return 0;
    if (!root_is_id) return fs__root_name_eq_com(root, path, syntax);
    if (a.name_len != b.name_len || std::memcmp(a.name, b.name, a.name_len) != 0) return 0;
    // A missing rest is compared as an empty path, since the file function is given text in both
    // places.
    return fs__root_name_eq_com(a.rest != nullptr ? a.rest : "", b.rest != nullptr ? b.rest : "",
                                syntax);
}

int qdbs__strip_leaf_com(const char *path, int *dir_length, char *leaf, int leaf_size, int syntax,
                         int *err)
{
    *err = 0;
    Parsed p;
    if (!parse(path, &p)) return fs__strip_leaf_com(path, dir_length, leaf, leaf_size, syntax, err);
    if (p.rest != nullptr) {
        int rest_dir = 0;
        if (!fs__strip_leaf_com(p.rest, &rest_dir, leaf, leaf_size, syntax, err)) return 0;
        int rest_at = static_cast<int>(p.rest - path);
        /* One component: the parent is the identifier without its comma. */
        *dir_length = rest_dir == 0 ? rest_at - 1 : rest_at + rest_dir;
        return 1;
    }
    // Without a rest the identifier itself is the leaf and the parent is empty. "database,Foo,"
    // loses its trailing comma and needs a leaf_size of at least 13.
    size_t n = std::strlen(path);
    if (n > 0 && path[n - 1] == ',') n--;
    // The sign is tested first because a negative size cast to size_t would look enormous.
    if (leaf_size < 0 || n + 1 > static_cast<size_t>(leaf_size)) {
        *err = QDBS_ERR_LEAF_TOO_LONG;
        return 0;
    }
    std::memcpy(leaf, path, n);
    leaf[n] = '\0';
    *dir_length = 0;
    return 1;
}

int qdbs__append_leaf_com(char *path, int size, const char *leaf, int syntax, int *err)
{
    *err = 0;
    Parsed p;
    if (leaf == nullptr || leaf[0] == '\0' || !parse(path, &p) || p.rest != nullptr)
        return fs__append_leaf_com(path, size, leaf, syntax, err);
    size_t n = std::strlen(path);
    bool comma = n == 0 || path[n - 1] != ',';
    // Both "database,Foo" and "database,Foo," with the leaf "x" need 15 bytes, terminator
    // included. The path is not modified until this total has been checked.
    size_t total = n + (comma ? 1 : 0) + std::strlen(leaf) + 1;
    if (size < 0 || total > static_cast<size_t>(size)) {
        *err = QDBS_ERR_PATH_TOO_LONG;
        return 0;
    }
    // The comma replaces the old terminator; the copy that follows writes a new one.
    if (comma) path[n++] = ',';
    std::strcpy(path + n, leaf);
    return 1;
}
