// The restore selection: which entries of an archive a recover wants, the
// names they are restored under, and the trees nothing matched.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/messaging/message_output.h"
#include "platform/text/text.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace
{

using kd::qtar::RestoreState;
using kd::qtar::restore_state;
using kd::qtar::SelectionTree;

constexpr uint8_t kApplicationFlags1 = BT_IS_OOB | BT_IS_MSEX;
constexpr uint8_t kApplicationFlags2 = BT_IS_SQL | BT_IS_ACTDIR | BT_IS_CERTSRV | BT_IS_CLUSCFG;
constexpr uint8_t kApplicationFlags3 = BT_IS_EX2K | BT_IS_RSM;

bool looks_nt(const std::string &name)
{
    return (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') ||
           name.find('\\') != std::string::npos;
}

std::string normalised(std::string name, bool fold)
{
    for (char &c : name) {
        if (c == '\\') c = '/';
        else if (fold) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

std::string without_trailing_slashes(std::string name)
{
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

// root names path or one of its ancestors, by whole components.
bool holds(const std::string &root_in, const std::string &path_in)
{
    const std::string root = without_trailing_slashes(root_in);
    const std::string path = without_trailing_slashes(path_in);
    if (root.empty()) return true;
    if (path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool has_unescaped_wildcard(const std::string &name)
{
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '\\') {
            i++;
            continue;
        }
        if (name[i] == '?' || name[i] == '*') return true;
    }
    return false;
}

bool tree_matches(SelectionTree &t, const char *entry_name)
{
    const qtar_engine_settings *st = qtar__engine_settings();
    qtar_engine_settings *sw = qtar__engine_settings();
    std::string tree = t.name, name = entry_name;
    if (!st->read_rdf && st->name_type == QTAR_NAMETYPE_NONE && (looks_nt(tree) || looks_nt(name))) {
        if (st->debug) cvdebug("    RAND: setting nametype to NT.\n");
        sw->name_type = QTAR_NAMETYPE_NT;
    }
    if (st->name_type == QTAR_NAMETYPE_NT) {
        tree = normalised(tree, !st->read_rdf);
        name = normalised(name, !st->read_rdf);
    }
    if (tree.empty()) return true;
    if ((t.flags1 & BT_FIRSTCH) && tree[0] != name[0]) return false;
    if ((t.flags1 & kApplicationFlags1) || (t.flags2 & kApplicationFlags2) ||
        (t.flags3 & kApplicationFlags3))
        return holds(tree, name);
    if (holds(tree, name)) return true;
    return (t.flags1 & BT_REGEXP) && has_unescaped_wildcard(tree) &&
           tx__wildmat(without_trailing_slashes(name).c_str(), tree.c_str(), TX_WILD_TEXT) != 0;
}

bool begins_with(const std::string &name, const std::string &prefix)
{
    if (qtar__engine_settings()->name_type != QTAR_NAMETYPE_NT)
        return name.compare(0, prefix.size(), prefix) == 0;
    return normalised(name.substr(0, prefix.size()), true) == normalised(prefix, true);
}

} // namespace

extern "C" int qtar__match_selection(const char *name)
{
    RestoreState &s = restore_state();
    s.matched = -1;
    if (s.trees.empty()) return 1;
    for (size_t i = 0; i < s.trees.size(); i++) {
        SelectionTree &t = s.trees[i];
        if (!tree_matches(t, name)) continue;
        if (!t.found) {
            t.found = true;
            s.found++;
        }
        s.matched = static_cast<int>(i);
        return 1;
    }
    return 0;
}

extern "C" int qtar__apply_replacement(char *name)
{
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    const std::string in = name;
    auto rewrite = [&](const std::string &prefix, const char *replacement) {
        std::string out = (replacement != nullptr ? std::string(replacement) : std::string()) +
                          in.substr(prefix.size());
        if (out.empty()) out = ".";
        std::snprintf(name, QTAR_ENTRY_PATH_MAX + 1, "%s", out.c_str());
        return out.size() <= QTAR_ENTRY_PATH_MAX ? 1 : 0;
    };
    if (st->replacements != nullptr) {
        for (const qtar_replacement *r = st->replacements; r != nullptr; r = r->next) {
            const std::string prefix(r->prefix, static_cast<size_t>(r->prefix_length));
            if (begins_with(in, prefix)) return rewrite(prefix, r->replacement);
        }
        return 0;
    }
    if (s.matched < 0 || s.trees[static_cast<size_t>(s.matched)].alias.empty()) return 0;
    const SelectionTree &t = s.trees[static_cast<size_t>(s.matched)];
    if (!begins_with(in, t.name)) return 0;
    return rewrite(t.name, t.alias.c_str());
}

extern "C" int qtar__report_not_found(void)
{
    int count = 0;
    for (const SelectionTree &t : restore_state().trees) {
        if (t.found) continue;
        cverror("%s not found in backup image\n", t.name.c_str());
        count++;
    }
    return count;
}

namespace kd::qtar
{

// A replacement list is present when an option gave one or the matched
// tree has an alias.
bool replacement_list_present()
{
    const RestoreState &s = restore_state();
    if (qtar__engine_settings()->replacements != nullptr) return true;
    return s.matched >= 0 && !s.trees[static_cast<size_t>(s.matched)].alias.empty();
}

std::string destination_of(const char *final_name, bool replaced)
{
    const RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    if (replaced) {
        if (st->replacements != nullptr) {
            // The record that made the name: the longest replacement the
            // name begins with.
            std::string best;
            bool any = false;
            for (const qtar_replacement *r = st->replacements; r != nullptr; r = r->next) {
                const std::string rep = r->replacement != nullptr ? r->replacement : "";
                if (holds(rep, final_name) && (!any || rep.size() > best.size())) {
                    best = rep;
                    any = true;
                }
            }
            return without_trailing_slashes(best);
        }
        return without_trailing_slashes(s.trees[static_cast<size_t>(s.matched)].alias);
    }
    if (s.matched >= 0) {
        const SelectionTree &t = s.trees[static_cast<size_t>(s.matched)];
        if (!(t.flags1 & BT_REGEXP) && holds(t.name, final_name))
            return without_trailing_slashes(t.name);
    }
    return std::string();
}

void load_selection()
{
    RestoreState &s = restore_state();
    s.trees.clear();
    s.found = 0;
    s.matched = -1;
    for (const bt_tree *t = ndmpdDataTrees(); t != nullptr; t = t->next) {
        if (t->flags2 & BT_FAKE_TREE) continue;
        SelectionTree st;
        st.name = t->name;
        if (t->as != nullptr) st.alias = t->as;
        st.flags1 = t->flags1;
        st.flags2 = t->flags2;
        st.flags3 = t->flags3;
        s.trees.push_back(std::move(st));
    }
}

} // namespace kd::qtar
