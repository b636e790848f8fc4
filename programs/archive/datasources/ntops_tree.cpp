// The special-file tree: the files the data sources announce, keyed by
// their normalised path. It lives for the process; nothing removes a node.
#include <map>
#include <memory>
#include <string>

#include "programs/archive/datasources/internal/ntops_internal.h"

// Keeps one node per path in a process-wide map and hands out what a node holds: its display text,
// type and operation table. ntops__announce stores a node under the normalised path, and
// ntops__find_special normalises its argument the same way, so different spellings meet on one
// key. The node accessors accept null, so the result of a failed lookup can be passed straight to
// them.
struct nt_special_node {
    std::string path, display;
    int type;
    const nt_ops *ops;
};

namespace
{

std::map<std::string, std::unique_ptr<nt_special_node>> &tree()
{
    static std::map<std::string, std::unique_ptr<nt_special_node>> t;
    return t;
}

// Repeated and trailing slashes go; "/" stays.
std::string normalise(const char *path)
{
    std::string out;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' && !out.empty() && out.back() == '/') continue;
        out += *p;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

} // namespace

extern "C" int ntops__announce(const char *path, const char *display, int type, const nt_ops *ops)
{
    if (path == nullptr || !*path) return 0;
    std::string key = normalise(path);
    // Measured on the normalised key, so dropped slashes do not count: "//a//b/" counts as the
    // four characters of "/a/b".
    if (key.size() >= NT_PATH_SIZE) return 0;
    auto node = std::make_unique<nt_special_node>();
    node->path = key;
    node->display = display != nullptr ? display : "";
    node->type = type;
    node->ops = ops;
    // Announcing a path again frees its earlier node, and pointers already returned for that node
    // end with it.
    tree()[key] = std::move(node);
    return 1;
}

extern "C" const nt_special_node *ntops__find_special(const char *path)
{
    if (path == nullptr || tree().empty()) return nullptr;
    auto it = tree().find(normalise(path));
    return it == tree().end() ? nullptr : it->second.get();
}

extern "C" int ntops__node_type(const nt_special_node *node)
{
    return node != nullptr ? node->type : NT_TYPE_PLAIN;
}

extern "C" const nt_ops *ntops__node_ops(const nt_special_node *node)
{
    return node != nullptr ? node->ops : nullptr;
}

extern "C" const char *ntops__node_display(const nt_special_node *node)
{
    return node != nullptr ? node->display.c_str() : "";
}
