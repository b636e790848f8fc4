// A tree's name into the paths to back up, and the controlling kdtar told
// of them.
#include "programs/kdndmpd/engine/qtar_expand.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "programs/archive/common/qtar_glob.h"

namespace
{

// Turns a selection tree's name into its list of paths, by copying a plain name or matching a
// wildcard, and hands trees of other kinds to their data source. The entry point releases the old
// list, fills a new one through set_paths and ends with notify, which reads that list back from
// the tree. The strings belong to the tree until qtar__free_bdf_paths releases them.
constexpr const char kPathsTag[] = "CVbd/expand_bdf_paths";

bool has_wildcard(const char *name)
{
    return std::strpbrk(name, "?*") != nullptr;
}

void set_paths(qtar_bdf_tree *tree, const std::vector<std::string> &paths)
{
    tree->paths = static_cast<char **>(
        qtar__malloc(sizeof(char *) * (paths.size() > 0 ? paths.size() : 1), kPathsTag));
    // The count is still zero here from the free in expand_bdf_paths, so loops over the paths do
    // nothing after a failed allocation.
    if (tree->paths == nullptr) return;
    for (size_t i = 0; i < paths.size(); i++)
        tree->paths[i] = qtar__strdup(paths[i].c_str(), kPathsTag);
    tree->path_count = static_cast<int>(paths.size());
}

// Cuts the name back a component at a time until no wildcard is left.
bool strip_to_stem(qtar_bdf_tree *tree)
{
    while (has_wildcard(tree->name)) {
        int dir_length = 0, err = 0;
        std::vector<char> leaf(std::strlen(tree->name) + 2);
        if (!fs__strip_leaf(tree->name, &dir_length, leaf.data(), static_cast<int>(leaf.size()),
                            &err) ||
            dir_length <= 0 || dir_length >= static_cast<int>(std::strlen(tree->name))) {
            cverror("failed to strip wildcard - %s\n",
                    err != 0 ? er__get_error(err) : "no directory left");
            return false;
        }
        tree->name[dir_length] = '\0';
    }
    tree->wildcard_stemmed = 1;
    return true;
}

void notify(const qtar_bdf_tree *tree)
{
    std::vector<const char *> names(static_cast<size_t>(tree->path_count), "KD__TREEPATH");
    std::vector<const char *> values;
    for (int i = 0; i < tree->path_count; i++)
        values.push_back(tree->paths[i]);
    SvcndmpdNotifyPath(names.data(), values.data(), tree->path_count);
}

} // namespace

extern "C" void qtar__free_bdf_paths(qtar_bdf_tree *tree)
{
    for (int i = 0; i < tree->path_count; i++)
        qtar__free(tree->paths[i], kPathsTag);
    qtar__free(tree->paths, kPathsTag);
    tree->paths = nullptr;
    tree->path_count = 0;
}

extern "C" int expand_bdf_paths(qtar_bdf_tree *tree, int no_wildcards)
{
    tree->wildcard_stemmed = 0;
    // Needs a tree whose list is empty or was left by an earlier expansion, since whatever it
    // holds is freed.
    qtar__free_bdf_paths(tree);
    if (tree->kind != QTAR_TREE_FILES) return qtar__gather_source(tree);
    if (no_wildcards || !has_wildcard(tree->name)) {
        set_paths(tree, {tree->name});
        notify(tree);
        return 1;
    }
    int flags = GLOB_X_IGNORECASE;
    if (std::strchr(tree->name, '/') != nullptr) flags |= GLOB_X_QUOTE;
    glob_result g{};
    if (glob_expand(tree->name, flags, nullptr, &g) != 0) {
        glob_free(&g);
        return qtar__fail(QTAR_EXIT_NO_MEMORY, "cannot allocate memory for %s\n",
                          "CVgl/globextend/pathv");
    }
    if (g.count == 0) {
        glob_free(&g);
        cvwarn("no match for wildcard \"%s\"\n", tree->name);
        return 0;
    }
    // The matches are copied out because glob_free releases the glob's own strings.
    std::vector<std::string> paths;
    for (int i = 0; i < g.count; i++)
        paths.emplace_back(g.pathv[g.offs + i]);
    glob_free(&g);
    // The cut waits until the glob has used the pattern, and is made only for two or more matches.
    // A failed cut returns before set_paths, so the tree is left with no paths.
    if (qtar__engine_settings()->strip_wildcard_stem && paths.size() > 1 && !strip_to_stem(tree))
        return 0;
    set_paths(tree, paths);
    notify(tree);
    return 1;
}
