/* The per-host split of a resolved dataset tree and the pathlists read
 * from the clients. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"

using kd::qds::fail;
using kd::qds::is_section;
using kd::qds::is_statement;

namespace
{

// Backs up to the first sibling, so a scan started from an item in the middle of a list still
// covers the whole level. x must not be null.
const qds_item *level_start(const qds_item *x)
{
    while (x->prev != nullptr)
        x = x->prev;
    return x;
}

// Looks at siblings on both sides of x and at x itself, so the order of statements within a level
// makes no difference. Names must match exactly, including case.
bool level_names_host(const qds_item *x, const char *host)
{
    for (const qds_item *i = level_start(x); i != nullptr; i = i->next)
        if (i->kind == QDS_INCLUDE_HOST && std::strcmp(i->text, host) == 0) return true;
    return false;
}

// Whether item is in host's scope: its own level or an ancestor's level
// names the host, and the nearest enclosing "include host" decides alone.
bool belongs(const qds_item *item, const char *host)
{
    for (const qds_item *x = item; x != nullptr; x = x->parent) {
        // An enclosing host item settles the question before its own level is searched. A
        // statement below "include host a" is therefore out of scope for b even where "include
        // host b" stands right beside that item.
        if (x != item && x->kind == QDS_INCLUDE_HOST) return std::strcmp(x->text, host) == 0;
        if (level_names_host(x, host)) return true;
    }
    return false;
}

// The stored OS type is used when it is set, and only a zero makes the host itself be asked. A
// host that can't be looked up or doesn't answer counts as not Windows; the error stays local and
// does not stop the split.
bool windows_host(const char *name)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, &err)) return false;
    auto *h = reinterpret_cast<qho_host *>(o);
    int os = static_cast<int>(h->os_type);
    if (os == 0) {
        cvd_cdesc d{};
        qho__mk_host_cdesc(&d, h);
        if (!cvd__ask_os(&d, &os, &err)) os = 0;
    }
    // h is the same object as o under another type, so nothing may read it after this.
    qob__free(o);
    return os == QHO_OS_NT;
}

// Fills one host item of the result. The source tree is only read, and everything placed under
// host is a copy.
struct Splitter {
    qds_item *host;
    bool windows;

    // Adds a copy of statement s to target unless an equal child is there.
    bool add(qds_item *target, const qds_item *s, int *err)
    {
        // Slashes are converted before the lookup, so on a Windows host C:\tmp and C:/tmp end up
        // as one "exclude path". The other statement kinds keep their text as written.
        std::string text = s->text;
        if (windows && (s->kind == QDS_EXCLUDE_PATH || s->kind == QDS_BEFORE_BACKUP ||
                        s->kind == QDS_AFTER_BACKUP))
            for (char &c : text)
                if (c == '\\') c = '/';
        if (kd::qds::find_child(target, s->kind, text.c_str(), s->optional != 0) != nullptr)
            return true;
        qds_item *c = nullptr;
        if (!qds__create_item(s->kind, text.c_str(), QDS_PLACE_LAST_CHILD, target, &c, err))
            return false;
        c->line = s->line;
        c->optional = s->optional;
        return true;
    }

    // The statements of one level, and those inside dataset items there
    // (through nested dataset items only).
    bool level_statements(qds_item *target, const qds_item *first, int *err)
    {
        for (const qds_item *i = first; i != nullptr; i = i->next) {
            if (is_statement(i->kind) && !add(target, i, err)) return false;
            // Sections and other items are not entered from here, because what they hold applies
            // to them alone and not to their neighbours.
            if (i->kind == QDS_DATASET && !level_statements(target, i->first_child, err))
                return false;
        }
        return true;
    }

    // Unlike level_statements, this goes down through children of every kind, so statements at any
    // depth below a section end up directly under its copy.
    bool own_statements(qds_item *target, const qds_item *first, int *err)
    {
        for (const qds_item *i = first; i != nullptr; i = i->next) {
            if (is_statement(i->kind) && !add(target, i, err)) return false;
            if (!own_statements(target, i->first_child, err)) return false;
        }
        return true;
    }

    bool section(const qds_item *item, int *err)
    {
        std::string text = item->text;
        if (windows && item->kind == QDS_INCLUDE_PATH)
            for (char &c : text)
                if (c == '\\') c = '/';
        // Sections equal in kind, text and optional flag share one copy, which gathers the
        // statements of all of them.
        qds_item *copy = kd::qds::find_child(host, item->kind, text.c_str(), item->optional != 0);
        if (copy == nullptr) {
            if (!qds__create_item(item->kind, text.c_str(), QDS_PLACE_LAST_CHILD, host, &copy, err))
                return false;
            copy->line = item->line;
            copy->optional = item->optional;
            copy->generated = item->generated;
        }
        // Climbs from the section's own level to the top. For a section inside a dataset item, the
        // outer level leads back into that same dataset, so its statements are met twice; the
        // check in add() drops the repeats.
        for (const qds_item *x = item; x != nullptr; x = x->parent)
            if (!level_statements(copy, level_start(x), err)) return false;
        return own_statements(copy, item->first_child, err);
    }

    bool sections(const qds_item *first, int *err)
    {
        for (const qds_item *i = first; i != nullptr; i = i->next) {
            if (is_section(i->kind)) {
                // A host can have two entries, one generated for "include catalog" and one named
                // by the user. Comparing the marks keeps the generated directories out of the
                // user's entry and the user's sections out of the generated one.
                if ((i->generated != 0) == (host->generated != 0) && belongs(i, host->text) &&
                    !section(i, err))
                    return false;
                // What lies below a section is not searched for more sections; section() has
                // already taken its statements.
                continue;
            }
            if (!sections(i->first_child, err)) return false;
        }
        return true;
    }

    // Statements outside the sections that are in the host's scope go to
    // every section of the host.
    bool host_statements(const qds_item *first, int *err)
    {
        for (const qds_item *i = first; i != nullptr; i = i->next) {
            // Statements inside a section belong to it alone and were copied by section().
            if (is_section(i->kind)) continue;
            if (is_statement(i->kind) && belongs(i, host->text))
                for (qds_item *c = host->first_child; c != nullptr; c = c->next)
                    if (!add(c, i, err)) return false;
            if (!host_statements(i->first_child, err)) return false;
        }
        return true;
    }
};

// Gathers the distinct hosts in the order they are first met. The same name counts twice if it
// occurs both generated and not.
void collect_hosts(const qds_item *first, std::vector<const qds_item *> &hosts)
{
    for (const qds_item *i = first; i != nullptr; i = i->next) {
        if (i->kind == QDS_INCLUDE_HOST) {
            bool known = false;
            for (const qds_item *h : hosts)
                known = known || (std::strcmp(h->text, i->text) == 0 && h->generated == i->generated);
            if (!known) hosts.push_back(i);
        }
        collect_hosts(i->first_child, hosts);
    }
}

// Copies of the statements below from (at any depth) before anchor's
// place, as children of target.
bool copy_statements(qds_item *target, const qds_item *from, int *err)
{
    // Nested statements are flattened into direct children of target. Nothing is compared or
    // converted here, so target should be a fresh item.
    for (const qds_item *i = from; i != nullptr; i = i->next) {
        if (is_statement(i->kind)) {
            qds_item *c = nullptr;
            if (!qds__create_item(i->kind, i->text, QDS_PLACE_LAST_CHILD, target, &c, err))
                return false;
            c->line = i->line;
            c->optional = i->optional;
        }
        if (!copy_statements(target, i->first_child, err)) return false;
    }
    return true;
}

// Reads one pathlist of host h into "include path" sections before it.
bool read_pathlist(qds_item *host, qds_item *pl, qds_error_cb cb, void *cb_data, int *err)
{
    // Reports name the list as host:path, so list /etc/paths on host h1 appears as h1:/etc/paths.
    std::string where = std::string(host->text) + ":" + pl->text;
    auto report = [&](int code) {
        if (cb != nullptr) cb(cb_data, nullptr, 0, nullptr, code, where.c_str());
    };
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, host->text, &o, err)) {
        // An optional list whose host or file can't be had is skipped silently and counts as
        // success, whatever is left in *err.
        if (!pl->optional) report(*err);
        return pl->optional != 0;
    }
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, reinterpret_cast<qho_host *>(o));
    cvcf_cached_file *f = nullptr;
    bool ok = cvcf__cache_file(&d, CVCF_NK_PATH, pl->text, &f, err) != 0;
    qob__free(o);
    if (!ok) {
        if (!pl->optional) report(*err);
        return pl->optional != 0;
    }
    char line[QDS_LINE_MAX];
    std::vector<char> word(sizeof line);
    int rerr = 0;
    for (;;) {
        if (!cvcf__next_line(f, line, sizeof line, &rerr)) {
            // End of file is the normal way out. Any other read error is reported even for an
            // optional list, and the sections made up to then stay.
            if (rerr != CVCF_ERR_EOF) {
                report(rerr);
                ok = false;
            }
            break;
        }
        tx_token_state s{};
        s.cursor = line;
        s.flags = TX_TOK_QUOTES | TX_TOK_BACKSLASH_IS_SLASH;
        while (tx__next_token(&s, word.data())) {
            s.flags = TX_TOK_QUOTES | TX_TOK_BACKSLASH_IS_SLASH;
            qds_item *p = nullptr;
            // Each word becomes its own section placed directly before pl, so the words keep their
            // order in the file, and each section gets its own copy of the statements under pl.
            if (!qds__create_item(QDS_INCLUDE_PATH, word.data(), QDS_PLACE_BEFORE, pl, &p, err) ||
                !copy_statements(p, pl->first_child, err)) {
                int ignored = 0;
                cvcf__free_cached_file(f, 0, &ignored);
                return false;
            }
        }
    }
    int ignored = 0;
    cvcf__free_cached_file(f, 0, &ignored);
    *err = 0;
    // A read error has already gone to the callback, so the caller learns of it from the return
    // value alone.
    return ok;
}

} // namespace

// Builds a new list with one item per host and leaves tree unchanged. A tree that names no host
// gives success with *hosts null. On failure the partial list is freed and *hosts is null again.
int qds__split_per_host(const qds_item *tree, qds_item **hosts, int *err)
{
    *err = 0;
    *hosts = nullptr;
    std::vector<const qds_item *> named;
    collect_hosts(tree, named);
    qds_item *last = nullptr;
    for (const qds_item *n : named) {
        qds_item *h = nullptr;
        if (!qds__create_item(QDS_INCLUDE_HOST, n->text,
                              last != nullptr ? QDS_PLACE_AFTER : QDS_PLACE_NONE, last, &h, err))
            break;
        h->generated = n->generated;
        // The head is stored before the host is filled, so the cleanup below also reaches a
        // half-built first item.
        if (last == nullptr) *hosts = h;
        last = h;
        Splitter s{h, windows_host(h->text)};
        // The order matters: host_statements() adds only to sections that already exist under the
        // host.
        if (!s.sections(tree, err) || !s.host_statements(tree, err)) break;
    }
    if (*err != 0) {
        int ignored = 0;
        qds__free_all_sibs(*hosts, &ignored);
        *hosts = nullptr;
        return 0;
    }
    return 1;
}

int qds__resolve_pathlist(qds_item *hosts, qds_error_cb cb, void *cb_data, int *err)
{
    *err = 0;
    bool failed = false;
    for (qds_item *h = hosts; h != nullptr; h = h->next) {
        qds_item *c = h->first_child;
        while (c != nullptr) {
            // Taken first because c is freed below. New sections go in before c, so they are not
            // visited.
            qds_item *next = c->next;
            if (c->kind == QDS_INCLUDE_PATHLIST) {
                int e = 0;
                if (!read_pathlist(h, c, cb, cb_data, &e)) {
                    // Running out of memory ends the run at once. After other failures the loop
                    // goes on, so one call reports every list that can't be read.
                    if (e == QDS_ERR_NO_MEMORY) return fail(err, e);
                    failed = true;
                }
                // The pathlist item goes away whether or not it could be read.
                qds__free_item(c, &e);
            }
            c = next;
        }
    }
    return failed ? fail(err, QDS_ERR_PATHLISTS) : 1;
}
