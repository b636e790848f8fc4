// The restore selection: which entries of an archive a recover wants, the
// names they are restored under, and the trees nothing matched.
#include <cctype>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/messaging/message_output.h"
#include "platform/text/text.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"
#include "programs/kdndmpd/engine/name_tree.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace
{

using kd::qtar::RestoreState;
using kd::qtar::restore_state;
using kd::qtar::SelectionTree;

// One mask for each flag byte of a tree, as matches() tests them separately. A hit in any of the
// three limits the tree to whole-component matching, even when BT_REGEXP is set.
constexpr uint8_t kApplicationFlags1 = BT_IS_OOB | BT_IS_MSEX;
constexpr uint8_t kApplicationFlags2 = BT_IS_SQL | BT_IS_ACTDIR | BT_IS_CERTSRV | BT_IS_CLUSCFG;
constexpr uint8_t kApplicationFlags3 = BT_IS_EX2K | BT_IS_RSM;

bool looks_nt(std::string_view name)
{
    return (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
            name[1] == ':') ||
           name.find('\\') != std::string_view::npos;
}

void normalise(std::string &name, bool fold)
{
    for (char &c : name)
        c = bt__fold_char(c, fold);
}

// The result is a view into the caller's text and lives no longer than it. A lone "/" is kept, so
// "a//" gives "a" and "//" gives "/".
std::string_view trimmed(std::string_view name)
{
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    return name;
}

std::string without_trailing_slashes(std::string_view name)
{
    return std::string(trimmed(name));
}

// root names path or one of its ancestors, by whole components.
bool holds(std::string_view root_in, std::string_view path_in)
{
    const std::string_view root = trimmed(root_in);
    const std::string_view path = trimmed(path_in);
    if (root.empty()) return true;
    // substr() clamps at the end of path, so a path shorter than root compares unequal here rather
    // than reading past its end.
    if (path.substr(0, root.size()) != root) return false;
    // "/a/b" holds "/a/b/c" but not "/a/bc", whose next character is 'c'. The root "/" needs its
    // own test because the character after it already belongs to the first component.
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool has_unescaped_wildcard(std::string_view name)
{
    for (size_t i = 0; i < name.size(); i++) {
        // A backslash takes the next character with it: "a\*" has no wildcard, while in "a\\*" the
        // star still counts.
        if (name[i] == '\\') {
            i++;
            continue;
        }
        if (name[i] == '?' || name[i] == '*') return true;
    }
    return false;
}

// Both names must already be folded alike by the caller. The tests run from cheap to costly, and
// the pattern matcher is reached only by a BT_REGEXP tree that holds a bare wildcard.
bool matches(const SelectionTree &t, std::string_view tree, std::string_view name)
{
    if (tree.empty()) return true;
    if ((t.flags1 & BT_FIRSTCH) && (name.empty() || tree[0] != name[0])) return false;
    if ((t.flags1 & kApplicationFlags1) || (t.flags2 & kApplicationFlags2) ||
        (t.flags3 & kApplicationFlags3))
        return holds(tree, name);
    if (holds(tree, name)) return true;
    // The name loses its trailing slashes first, so that a directory entry "a/b/" can meet the
    // pattern "a/?".
    return (t.flags1 & BT_REGEXP) && has_unescaped_wildcard(tree) &&
           tx__wildmat(without_trailing_slashes(name).c_str(), std::string(tree).c_str(),
                       TX_WILD_TEXT) != 0;
}

bool tree_matches(SelectionTree &t, const char *entry_name)
{
    const qtar_engine_settings *st = qtar__engine_settings();
    qtar_engine_settings *sw = qtar__engine_settings();
    if (!st->read_rdf && st->name_type == QTAR_NAMETYPE_NONE &&
        (looks_nt(t.name) || looks_nt(entry_name))) {
        if (st->debug) cvdebug("    RAND: setting nametype to NT.\n");
        // This changes the engine's setting, not just this comparison: begins_with() reads it too,
        // so later prefix tests ignore case as well.
        sw->name_type = QTAR_NAMETYPE_NT;
    }
    if (st->name_type != QTAR_NAMETYPE_NT) return matches(t, t.name, entry_name);
    // Kept from entry to entry: once grown, matching an entry allocates
    // nothing.
    thread_local std::string tree, name;
    tree.assign(t.name);
    name.assign(entry_name);
    normalise(tree, !st->read_rdf);
    normalise(name, !st->read_rdf);
    return matches(t, tree, name);
}

// Compares characters, not components: "/a/bc" begins with "/a/b" here, though holds() would
// refuse it.
bool begins_with(std::string_view name, std::string_view prefix)
{
    if (name.size() < prefix.size()) return false;
    if (qtar__engine_settings()->name_type != QTAR_NAMETYPE_NT)
        return name.substr(0, prefix.size()) == prefix;
    for (size_t i = 0; i < prefix.size(); i++)
        if (bt__fold_char(name[i], 1) != bt__fold_char(prefix[i], 1)) return false;
    return true;
}

} // namespace

extern "C" int qtar__match_selection(const char *name)
{
    RestoreState &s = restore_state();
    // Cleared before anything else, so that an entry without a match can't pick up the previous
    // entry's alias.
    s.matched = -1;
    if (s.trees.empty()) return 1;
    for (size_t i = 0; i < s.trees.size(); i++) {
        SelectionTree &t = s.trees[i];
        // The first tree in list order takes the entry, and its alias is the one used. Later trees
        // aren't tried for it.
        if (!tree_matches(t, name)) continue;
        // Each tree is counted once, which lets dsread_and() compare found with the number of
        // trees to end early.
        if (!t.found) {
            t.found = true;
            s.found++;
        }
        s.matched = static_cast<int>(i);
        return 1;
    }
    return 0;
}

// Rewrites name in place, so the buffer must have room for QTAR_ENTRY_PATH_MAX characters and the
// terminator. Without a replacement list it relies on the tree left by the last
// qtar__match_selection() call, which must have been for this same entry.
extern "C" int qtar__apply_replacement(char *name)
{
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    const std::string_view in = name;
    // The new name is made whole before it is written over the old one,
    // which in still looks at.
    auto rewrite = [&](std::string_view prefix, const char *replacement) {
        thread_local std::string out;
        out.assign(replacement != nullptr ? replacement : "");
        // With prefix "/a" and replacement "/b", "/a/x" becomes "/b/x". If nothing is left at all,
        // the name becomes ".".
        out.append(in.substr(prefix.size()));
        if (out.empty()) out = ".";
        const size_t length = std::min(out.size(), size_t(QTAR_ENTRY_PATH_MAX));
        std::memcpy(name, out.data(), length);
        name[length] = '\0';
        return out.size() <= QTAR_ENTRY_PATH_MAX ? 1 : 0;
    };
    if (st->replacements != nullptr) {
        for (const qtar_replacement *r = st->replacements; r != nullptr; r = r->next) {
            const std::string_view prefix(r->prefix, static_cast<size_t>(r->prefix_length));
            if (begins_with(in, prefix)) return rewrite(prefix, r->replacement);
        }
        // A replacement list shuts out the aliases, even when none of its prefixes fits.
        return 0;
    }
    if (s.matched < 0 || s.trees[static_cast<size_t>(s.matched)].alias.empty()) return 0;
    const SelectionTree &t = s.trees[static_cast<size_t>(s.matched)];
    // A tree matched through a wildcard usually stops here: "/a/x1" matches "/a/x*" but doesn't
    // begin with that text, so it keeps its name.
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

// final_name is the name after any rewriting, and replaced says whether one took place. The result
// is the root the entry is restored under, or empty when none can be told.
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
                // For "/r/sub/f" both "/r" and "/r/sub" hold the name, and the longer wins. The
                // any flag lets an empty replacement be accepted as the first candidate.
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
        // A BT_REGEXP tree is left out because its name may be a pattern rather than a directory.
        if (!(t.flags1 & BT_REGEXP) && holds(t.name, final_name))
            return without_trailing_slashes(t.name);
    }
    return std::string();
}

// Indexes in matched refer to this list, so it is reset together with the counts whenever the list
// is rebuilt.
void load_selection()
{
    RestoreState &s = restore_state();
    s.trees.clear();
    s.found = 0;
    s.matched = -1;
    for (const bt_tree *t = ndmpdDataTrees(); t != nullptr; t = t->next) {
        // Left out here, such a tree neither selects entries nor is reported as not found.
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
