/* Includes, database definitions, validation and the name check of a
 * parsed dataset tree. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/config/configuration.h"

using kd::qds::fail;

namespace
{

// Deepest block level below the starting depth.
constexpr int kMaxDepth = 10;
// Longest chain of datasets included within one another.
constexpr size_t kMaxChain = 64;

struct Resolver {
    const cvd_cdesc *host;
    qds_error_cb cb;
    void *cb_data;
    qds_item *top_tail; // the last item of the top-level list
    long max_items = QDS_MAX_ITEMS_DEFAULT;
    long total = 0; // items in the tree, counted up as includes are read
    std::map<std::string, long> counted; // items each dataset expands to

    void report(const qds_item *at, int code, const char *tok, int line = -1)
    {
        if (cb != nullptr)
            cb(cb_data, kd::qds::dataset_name_of(at), line < 0 ? at->line : line, nullptr, code,
               tok);
    }

    bool catalog(qds_item *item, qds_item **host_item, int *err);
    bool include(qds_item *item, std::vector<std::string> &chain, int depth, bool top,
                 qds_item **next, int *err);
    bool list(qds_item *first, std::vector<std::string> &chain, int depth, bool top, int *err);
    long expansion(const std::string &name, std::vector<std::string> &chain);
    long expansion_of_list(const qds_item *first, std::vector<std::string> &chain);
};

long capped_sum(long a, long b, long cap)
{
    return a >= cap - b ? cap : a + b;
}

bool all_ancestors_datasets(const qds_item *item)
{
    for (const qds_item *p = item->parent; p != nullptr; p = p->parent)
        if (p->kind != QDS_DATASET) return false;
    return true;
}

bool named_above(const qds_item *item, const char *name)
{
    for (const qds_item *p = item->parent; p != nullptr; p = p->parent)
        if (p->kind == QDS_DATASET && std::strcmp(p->text, name) == 0) return true;
    return false;
}

// "include catalog" becomes a generated "include host" of the
// administrative server holding its administrative and catalog directories;
// the catalog item's children move under it, after the two paths.
bool Resolver::catalog(qds_item *item, qds_item **host_item, int *err)
{
    const char *admin = nullptr;
    int ignored = 0;
    if (!cvu__get_admin_name(&admin, &ignored) || admin == nullptr) admin = "";
    char dirs[2][CVCF_PATH_MAX];
    if (!cvcf__inq_dir(nullptr, CVCF_DIR_ADMIN, dirs[0], sizeof dirs[0], err) ||
        !cvcf__inq_dir(nullptr, CVCF_DIR_DATABASE, dirs[1], sizeof dirs[1], err))
        return false;
    qds_item *h = nullptr;
    if (!qds__create_item(QDS_INCLUDE_HOST, admin, QDS_PLACE_BEFORE, item, &h, err)) return false;
    h->line = item->line;
    h->generated = 1;
    for (const char *d : dirs) {
        qds_item *p = nullptr;
        if (!qds__create_item(QDS_INCLUDE_PATH, d, QDS_PLACE_LAST_CHILD, h, &p, err)) return false;
        p->generated = 1;
    }
    while (item->first_child != nullptr) {
        qds_item *c = item->first_child;
        item->first_child = c->next;
        if (c->next != nullptr) c->next->prev = nullptr;
        else item->last_child = nullptr;
        c->next = c->prev = c->parent = nullptr;
        if (!qds__connect_item(c, QDS_PLACE_LAST_CHILD, h, err)) return false;
    }
    qds__free_item(item, err);
    *host_item = h;
    return true;
}

// Replaces one include by the statements of the dataset it names (already
// resolved in turn); *next is the item to visit after them. top: only
// dataset items stand above the list that holds item.
bool Resolver::include(qds_item *item, std::vector<std::string> &chain, int depth, bool top,
                       qds_item **next, int *err)
{
    *next = item->next;
    const std::string name = item->text;
    bool cycle = named_above(item, name.c_str());
    for (const std::string &c : chain) cycle = cycle || c == name;
    if (cycle) {
        report(item, QDS_ERR_RECURSION, name.c_str());
        return fail(err, QDS_ERR_RECURSION);
    }
    if (chain.size() >= kMaxChain) {
        report(item, QDS_ERR_NESTING_TOO_DEEP, name.c_str());
        return fail(err, QDS_ERR_NESTING_TOO_DEEP);
    }
    // Include names come from dataset text and directory listings: a name
    // that is not a dataset name never reaches the file fetch.
    if (!qds__valid_name(name.c_str(), err)) {
        report(item, *err, name.c_str());
        return false;
    }
    if (total >= max_items) {
        report(item, QDS_ERR_NESTING_TOO_DEEP, name.c_str());
        return fail(err, QDS_ERR_NESTING_TOO_DEEP);
    }
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(host, CVCF_NK_DATASET, name.c_str(), &file, err)) {
        if (item->optional) {
            *err = 0;
            return qds__free_item(item, err);
        }
        report(item, *err, name.c_str());
        return false;
    }
    qds_item *sub = nullptr;
    int ignored = 0;
    long made = 0;
    bool ok = kd::qds::parse(name.c_str(), qds__next_cvcf_line, file, cb, cb_data, file->directory,
                             max_items - total, &made, &sub, err) != 0;
    cvcf__free_cached_file(file, 0, &ignored);
    total += made;
    // A directory's entries that land at the top become datasets of their
    // own at the end of the top-level list; elsewhere they are replaced in
    // place, so their context is the include's.
    const bool at_top = top && all_ancestors_datasets(item);
    if (ok && (sub == nullptr || sub->first_child == nullptr)) {
        qds__free_item(sub, &ignored); // no statements: the include stays
        return true;
    }
    if (ok) {
        chain.push_back(name);
        ok = list(sub->first_child, chain, depth, at_top, err);
        chain.pop_back();
    }
    if (!ok) {
        qds__free_item(sub, &ignored);
        return false;
    }
    if (item->kind == QDS_INCLUDE_LEAF && at_top) {
        qds__connect_item(sub, QDS_PLACE_AFTER, top_tail, err);
        top_tail = sub;
        qds__free_item(item, err);
        return true;
    }
    while (sub->first_child != nullptr) {
        qds_item *c = sub->first_child;
        sub->first_child = c->next;
        if (c->next != nullptr) c->next->prev = nullptr;
        else sub->last_child = nullptr;
        c->next = c->prev = c->parent = nullptr;
        qds__connect_item(c, QDS_PLACE_BEFORE, item, err);
    }
    qds__free_item(sub, err);
    qds__free_item(item, err);
    return true;
}

bool Resolver::list(qds_item *first, std::vector<std::string> &chain, int depth, bool top,
                    int *err)
{
    if (depth > kMaxDepth + 1) {
        if (first != nullptr) report(first, QDS_ERR_NESTING_TOO_DEEP, nullptr);
        return fail(err, QDS_ERR_NESTING_TOO_DEEP);
    }
    qds_item *item = first;
    while (item != nullptr) {
        qds_item *next = item->next;
        if (item->kind == QDS_INCLUDE_CATALOG) {
            if (!catalog(item, &item, err)) return false;
            next = item->next;
            total += 2;
        }
        if (item->kind == QDS_INCLUDE_DATASET || item->kind == QDS_INCLUDE_LEAF) {
            if (!include(item, chain, depth, top, &next, err)) return false;
        } else if (item->first_child != nullptr) {
            if (!list(item->first_child, chain, depth + 1, top && item->kind == QDS_DATASET, err))
                return false;
        }
        item = next;
    }
    return true;
}

// Every item below first and its siblings, depth first.
template <typename F> void walk(const qds_item *first, F &&f)
{
    const qds_item *stop = first != nullptr ? first->parent : nullptr;
    for (const qds_item *i = first; i != nullptr; i = kd::qds::next_preorder(i, stop))
        f(i);
}

// The items a list expands to with every include read (capped just above
// the bound), counted from each dataset's file once without building the
// expansion, so a fan-out of includes is refused before it spends memory.
// What cannot be read counts nothing here: the resolution reports it.
long Resolver::expansion_of_list(const qds_item *first, std::vector<std::string> &chain)
{
    const long cap = max_items + 1;
    long n = 0;
    std::vector<std::string> names;
    walk(first, [&](const qds_item *i) {
        n = capped_sum(n, 1, cap);
        if (i->kind == QDS_INCLUDE_DATASET || i->kind == QDS_INCLUDE_LEAF) names.emplace_back(i->text);
    });
    for (const std::string &name : names) {
        if (n >= cap) break;
        n = capped_sum(n, expansion(name, chain), cap);
    }
    return n;
}

long Resolver::expansion(const std::string &name, std::vector<std::string> &chain)
{
    auto known = counted.find(name);
    if (known != counted.end()) return known->second;
    int err = 0;
    if (chain.size() >= kMaxChain || !qds__valid_name(name.c_str(), &err)) return 0;
    for (const std::string &c : chain)
        if (c == name) return 0;
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(host, CVCF_NK_DATASET, name.c_str(), &file, &err)) return 0;
    qds_item *sub = nullptr;
    long made = 0;
    kd::qds::parse(name.c_str(), qds__next_cvcf_line, file, nullptr, nullptr, file->directory,
                   max_items + 1, &made, &sub, &err);
    cvcf__free_cached_file(file, 0, &err);
    // Only the names are kept while the included datasets are counted, so
    // one file's tree is alive at a time.
    long n = made;
    std::vector<std::string> names;
    walk(sub, [&](const qds_item *i) {
        if (i->kind == QDS_INCLUDE_DATASET || i->kind == QDS_INCLUDE_LEAF) names.emplace_back(i->text);
    });
    qds__free_item(sub, &err);
    chain.push_back(name);
    for (const std::string &inc : names) {
        if (n > max_items) break;
        n = capped_sum(n, expansion(inc, chain), max_items + 1);
    }
    chain.pop_back();
    counted[name] = n;
    return n;
}

const qds_item *find_define(const qds_item *top, const std::string &name)
{
    const qds_item *found = nullptr;
    walk(top, [&](const qds_item *i) {
        if (found == nullptr && i->kind == QDS_DEFINE_DATABASE && name == i->text) found = i;
    });
    return found;
}

// Copies of def's direct children (alone) as the first children of target.
bool copy_definition(const qds_item *def, qds_item *target, int *err)
{
    qds_item *after = nullptr;
    for (const qds_item *c = def->first_child; c != nullptr; c = c->next) {
        qds_item *copy = nullptr;
        if (!qds__create_item(c->kind, c->text,
                              after != nullptr ? QDS_PLACE_AFTER : QDS_PLACE_FIRST_CHILD,
                              after != nullptr ? after : target, &copy, err))
            return false;
        copy->line = c->line;
        copy->optional = c->optional;
        after = copy;
    }
    return true;
}

std::string first_word(const char *text)
{
    tx_token_state s{};
    s.cursor = text;
    s.flags = TX_TOK_QUOTES;
    std::vector<char> tok(std::strlen(text) + 1);
    return tx__next_token(&s, tok.data()) ? std::string(tok.data()) : std::string();
}

} // namespace

int qds__resolve_includes(const cvd_cdesc *host, const char *name, qds_item *tree,
                          qds_item **out, int depth, qds_error_cb cb, void *cb_data, int *err)
{
    *err = 0;
    (void)name;
    Resolver r{host, cb, cb_data, tree, kd::qds::limits().max_items, 0, {}};
    while (r.top_tail != nullptr && r.top_tail->next != nullptr)
        r.top_tail = r.top_tail->next;
    std::vector<std::string> chain;
    if (r.expansion_of_list(tree, chain) > r.max_items) {
        if (tree != nullptr) r.report(tree, QDS_ERR_NESTING_TOO_DEEP, nullptr);
        if (out != nullptr) *out = tree;
        return fail(err, QDS_ERR_NESTING_TOO_DEEP);
    }
    walk(tree, [&](const qds_item *) { r.total++; });
    // Datasets appended at the top are resolved before they are appended,
    // so the walk of the list as given is enough.
    int ok = r.list(tree, chain, depth, true, err) ? 1 : 0;
    if (out != nullptr) *out = tree;
    return ok;
}

int qds__check_include_refs(const cvd_cdesc *host, qds_item *tree, qds_error_cb cb,
                            void *cb_data, int *err)
{
    *err = 0;
    bool missing = false;
    walk(tree, [&](const qds_item *i) {
        if ((i->kind != QDS_INCLUDE_DATASET && i->kind != QDS_INCLUDE_LEAF) || i->optional) return;
        int e = 0;
        if (!qds__valid_name(i->text, &e) ||
            !cvcf__fileop(host, CVCF_FILEOP_EXISTS, CVCF_NK_DATASET, i->text, 0, &e)) {
            missing = true;
            if (cb != nullptr) cb(cb_data, kd::qds::dataset_name_of(i), i->line, nullptr, e, i->text);
        }
    });
    return missing ? fail(err, QDS_ERR_MISSING_INCLUDES) : 1;
}

int qds__process_dbs(qds_item *tree, qds_error_cb cb, void *cb_data, int *err)
{
    *err = 0;
    std::map<std::string, int> defined;
    walk(tree, [&](const qds_item *i) {
        if (i->kind == QDS_DEFINE_DATABASE) defined[i->text]++;
    });
    bool duplicate = false;
    for (const auto &[n, count] : defined)
        if (count > 1) {
            duplicate = true;
            if (cb != nullptr) cb(cb_data, kd::qds::dataset_name_of(tree), 0, nullptr, QDS_ERR_DUPLICATE_DB, n.c_str());
        }
    if (duplicate) return fail(err, QDS_ERR_DUPLICATE_DB);

    // The items to fill, found before any is changed.
    std::vector<qds_item *> likes, includes;
    walk(tree, [&](const qds_item *i) {
        auto *m = const_cast<qds_item *>(i);
        if (i->kind == QDS_LIKE_DATABASE && i->parent != nullptr &&
            i->parent->kind == QDS_DEFINE_DATABASE && i->parent->first_child == i)
            likes.push_back(m);
        if (i->kind == QDS_INCLUDE_DATABASE) includes.push_back(m);
    });
    std::set<std::string> unknown;
    auto not_found = [&](const qds_item *at, const std::string &n) {
        if (unknown.insert(n).second && cb != nullptr)
            cb(cb_data, kd::qds::dataset_name_of(at), 0, nullptr, QDS_ERR_DB_NOT_FOUND, n.c_str());
    };
    for (qds_item *like : likes) {
        std::string n = like->text;
        qds_item *target = like->parent;
        const qds_item *def = find_define(tree, n);
        if (def == nullptr || def == target) {
            not_found(like, n);
            continue;
        }
        qds__free_item(like, err);
        if (!copy_definition(def, target, err)) return 0;
    }
    for (qds_item *inc : includes) {
        std::string n = first_word(inc->text);
        if (n.empty() || qdbs__is_intrinsic(n.c_str()) != QDBS_DB_NONE) continue;
        const qds_item *def = find_define(tree, n);
        if (def == nullptr) {
            not_found(inc, n);
            continue;
        }
        if (!copy_definition(def, inc, err)) return 0;
    }
    if (!unknown.empty()) return fail(err, QDS_ERR_DB_NOT_FOUND);

    std::vector<qds_item *> defines;
    walk(tree, [&](const qds_item *i) {
        if (i->kind == QDS_DEFINE_DATABASE) defines.push_back(const_cast<qds_item *>(i));
    });
    // Inner definitions first, so no freed item is visited again.
    for (auto it = defines.rbegin(); it != defines.rend(); ++it)
        qds__free_item(*it, err);
    return 1;
}

namespace
{

constexpr uint64_t bit(int kind) { return uint64_t{1} << kind; }
constexpr uint64_t kBelowHost = bit(QDS_INCLUDE_HOST) | bit(QDS_INCLUDE_CATALOG);
constexpr uint64_t kBelowPath = bit(QDS_INCLUDE_HOST) | bit(QDS_INCLUDE_PATH) |
                                bit(QDS_INCLUDE_PATHLIST) | bit(QDS_INCLUDE_CATALOG) |
                                bit(QDS_INCLUDE_ALL_FS) | bit(QDS_INCLUDE_LOCAL_FS) |
                                bit(QDS_INCLUDE_REMOTE_FS);
constexpr uint64_t kBelowGenerated = bit(QDS_INCLUDE_DATASET) | bit(QDS_INCLUDE_DATABASE);
constexpr uint64_t kNeedHost = bit(QDS_INCLUDE_PATH) | bit(QDS_EXCLUDE_PATH) |
                               bit(QDS_INCLUDE_NAME) | bit(QDS_EXCLUDE_NAME) |
                               bit(QDS_EXCLUDE_DB_FILES) | bit(QDS_EXCLUDE_FILE) |
                               bit(QDS_EXCLUDE_DIR) | bit(QDS_INCLUDE_PATHLIST) |
                               bit(QDS_INCLUDE_DATABASE);

uint64_t bars_of(const qds_item *i)
{
    uint64_t b = 0;
    if (i->kind == QDS_INCLUDE_HOST) b |= kBelowHost;
    if (i->kind == QDS_INCLUDE_PATH || i->kind == QDS_INCLUDE_PATHLIST ||
        (i->kind >= QDS_INCLUDE_ALL_FS && i->kind <= QDS_INCLUDE_REMOTE_FS))
        b |= kBelowPath;
    if (i->generated) b |= kBelowGenerated;
    return b;
}

// The walks below keep what they carry per level in a vector, not on the
// stack: a tree handed in may be of any depth.
void layering(const qds_item *first, int *result, qds_error_cb cb, void *data)
{
    if (first == nullptr) return;
    const qds_item *stop = first->parent;
    // Per level: what its ancestors bar, and the name of the nearest
    // dataset above it.
    std::vector<uint64_t> barred{0};
    std::vector<const char *> names{stop != nullptr ? kd::qds::dataset_name_of(stop) : ""};
    const qds_item *i = first;
    while (i != nullptr) {
        const char *name = i->kind == QDS_DATASET ? i->text : names.back();
        if (barred.back() & bit(i->kind)) {
            if (cb != nullptr)
                cb(data, name, i->line, nullptr, QDS_ERR_LAYERING,
                   kd::qds::kind_words(i->kind, i->optional != 0));
            if (*result == 0) *result = QDS_ERR_LAYERING;
        }
        if (i->first_child != nullptr) {
            barred.push_back(barred.back() | bars_of(i));
            names.push_back(name);
            i = i->first_child;
            continue;
        }
        while (i != nullptr && i->next == nullptr) {
            i = i->parent;
            if (i == stop) {
                i = nullptr;
            } else {
                barred.pop_back();
                names.pop_back();
            }
        }
        if (i != nullptr) i = i->next;
    }
}

// Kinds present among the items not made by "include catalog" (nor below
// one).
void user_kinds(const qds_item *first, uint64_t *kinds)
{
    const qds_item *stop = first != nullptr ? first->parent : nullptr;
    const qds_item *i = first;
    while (i != nullptr) {
        if (!i->generated) {
            *kinds |= bit(i->kind);
            i = kd::qds::next_preorder(i, stop);
            continue;
        }
        // Past the generated item's subtree.
        while (i != nullptr && i != stop && i->next == nullptr)
            i = i->parent;
        i = i != nullptr && i != stop ? i->next : nullptr;
    }
}

bool any_generated(const qds_item *first)
{
    const qds_item *stop = first != nullptr ? first->parent : nullptr;
    for (const qds_item *i = first; i != nullptr; i = kd::qds::next_preorder(i, stop))
        if (i->generated) return true;
    return false;
}

} // namespace

int qds__validate(const char *name, qds_item *tree, qds_error_cb cb, void *cb_data, int *err)
{
    *err = 0;
    int result = 0;
    layering(tree, &result, cb, cb_data);
    if (result == 0) {
        uint64_t kinds = 0;
        user_kinds(tree, &kinds);
        if ((kinds & kNeedHost) != 0 && (kinds & bit(QDS_INCLUDE_HOST)) == 0) {
            if (cb != nullptr)
                cb(cb_data, name, tree != nullptr ? tree->line : 0, nullptr, QDS_ERR_NO_HOST, nullptr);
            result = QDS_ERR_NO_HOST;
        }
    }
    if (result == 0 && name != nullptr && std::strcmp(name, "KDN-CATALOG-DS") == 0 &&
        !any_generated(tree))
        result = QDS_ERR_NO_CATALOG;
    return result != 0 ? fail(err, result) : 1;
}

int qds__valid_name(const char *name, int *err)
{
    *err = 0;
    if (name == nullptr) return fail(err, QDS_ERR_INVALID_NAME);
    size_t n = std::strlen(name);
    if (n < 1 || n > QDS_NAME_MAX) return fail(err, QDS_ERR_INVALID_NAME);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool ok = std::isalnum(c) || c == '/' || c == '\\' ||
                  (i > 0 && (c == '-' || c == '.' || c == '_'));
        if (!ok) return fail(err, QDS_ERR_INVALID_NAME);
    }
    // A name is a path below the dataset directory: every component a
    // plain leaf, so no name reaches outside it.
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && name[i] != '/' && name[i] != '\\') continue;
        std::string comp(name + start, i - start);
        if (comp.empty() || comp == "." || comp == "..") return fail(err, QDS_ERR_INVALID_NAME);
        start = i + 1;
    }
    return 1;
}
