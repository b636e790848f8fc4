// A finished tree of file history becomes catalog index records: the tree's
// place, then each directory's entries as its DIR file lists them, with the
// attributes of their nodes.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_records.h"

namespace kd::qtarndmp
{

namespace
{

constexpr uint32_t kTypeDirectory = 0;
// Indexed by a node's ftype; the order must match those values, and an ftype of 8 or more gets no
// type bits.
constexpr uint32_t kTypeCodes[] = {0x6000, 0x7000, 0x4000, 0x5000, 0x1000, 0x3000, 0x8000, 0x9000};

// Keeps a reference to the tree, so it must not outlive it; records go to the tree's own writer if
// it has one.
struct Sink {
    const qtarndmp_tree_index &tree;
    void put(int type, const std::string &text) const
    {
        if (tree.write != nullptr)
            tree.write(type, text.c_str());
        else
            qtar__index_write(type, text.c_str());
    }
    void stat(const NodeRecord &r) const
    {
        if (!tree.stat_records) return;
        // With ftype 0 and attrs 0755 this gives 0x6000 | 0x1ed, printed by %o as 60755.
        const uint32_t mode = (r.attrs & 07777) | (r.ftype < 8 ? kTypeCodes[r.ftype] : 0);
        char text[128];
        std::snprintf(text, sizeof text, "%u,%u,x%llx,%o,%u,x%llx", r.owner, r.group,
                      static_cast<unsigned long long>(r.size), mode, r.mtime,
                      static_cast<unsigned long long>(r.inode));
        put('s', text);
    }
};

std::string hex_inode(uint64_t inode)
{
    char text[24];
    std::snprintf(text, sizeof text, "x%llx", static_cast<unsigned long long>(inode));
    return text;
}

// One DIR record: 1 read, 0 at the end, -1 short.
int read_dir(FILE *dir, uint64_t *inode, std::string *name)
{
    unsigned char header[QTARNDMP_DIR_HEADER];
    const size_t got = std::fread(header, 1, sizeof header, dir);
    // Only zero bytes without a stream error count as the end; a partial header is a short read.
    if (got == 0 && !std::ferror(dir)) return 0;
    if (got != sizeof header) return -1;
    uint32_t len = 0;
    // Copied in the host's byte order, so the DIR file must have been written in that order.
    std::memcpy(inode, header, 8);
    std::memcpy(&len, header + 8, 4);
    // Checked before the read because len comes from the file and buf holds 256 bytes.
    if (len < 1 || len > 256) return -1;
    char buf[256];
    if (std::fread(buf, 1, len, dir) != len) return -1;
    // A name of 256 bytes leaves no room for a terminator, so strnlen stops at a zero byte or at
    // len.
    name->assign(buf, strnlen(buf, len));
    return 1;
}

} // namespace

int write_tree_index(FILE *dir, const NodeTable &nodes, const qtarndmp_tree_index &tree)
{
    const Sink out{tree};
    out.put('a', std::to_string(tree.level));
    std::string path = tree.path != nullptr ? tree.path : "";
    // "/vol/a//" becomes "/vol/a", while a lone "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) {
        cverror("can't extract leafname from %s - %s\n", path.c_str(), std::strerror(EINVAL));
        return 0;
    }
    const size_t slash = path.rfind('/');
    const std::string leaf =
        slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
    const std::string parent =
        slash == std::string::npos || path == "/" ? "" : path.substr(0, slash);
    // Every component above the leaf gets its '+' line, a leading "/" or
    // "//" included: the import passes over as many lines as the include
    // path has components, so a missing one shifts the whole tree a level.
    size_t first = 0;
    // "//srv/share/x" gives "//", "srv" and "share" here and in the loop, then "x" as the leaf.
    if (path.rfind("//", 0) == 0 && path.size() > 2) {
        out.put('+', "//");
        first = 2;
    } else if (path[0] == '/' && path.size() > 1) {
        out.put('+', "/");
        first = 1;
    }
    for (size_t at = first; at < parent.size();) {
        size_t next = parent.find('/', at);
        if (next == std::string::npos) next = parent.size();
        // Skips the empty component that a doubled slash leaves, as in "/a//b".
        if (next > at) out.put('+', parent.substr(at, next - at));
        at = next + 1;
    }

    uint64_t inode = 0;
    std::string name;
    int got = read_dir(dir, &inode, &name);
    // The first DIR record must be the root's. It is not consumed here: the loop below starts with
    // it again.
    if (got == 1) {
        auto root = nodes.find(inode);
        if (root == nodes.end()) {
            cverror("no stats entry for root directory %s!\n", path.c_str());
            return QTAR_STATUS_SYSTEM;
        }
        out.stat(root->second);
        out.put('+', leaf);
    }
    // The read sits in the loop header so that the continue for an unmatched record still
    // advances.
    for (; got == 1; got = read_dir(dir, &inode, &name)) {
        auto it = nodes.find(inode);
        if (it == nodes.end()) {
            if (tree.level == 0) {
                char text[24];
                std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(inode));
                cvwarn("    FINI: DIR record with name \"%s\" and inode %12s has no matching NODE "
                       "record.\n",
                       name.c_str(), text);
            }
            continue;
        }
        // A "." entry opens its directory's listing by inode; other entries are put under it, each
        // after its attributes.
        if (name == ".") {
            out.put('D', hex_inode(inode));
        } else {
            out.stat(it->second);
            out.put(it->second.ftype == kTypeDirectory ? 'S' : ' ', name);
        }
    }
    // Records already put stay in the index, but the closing one is left out.
    if (got < 0) {
        cverror("(rbe) short NDMP bulk file read\n");
        return QTAR_STATUS_SYSTEM;
    }
    out.put('D', "x0");
    if (tree.write == nullptr) qtar__index_flush();
    return 0;
}

} // namespace kd::qtarndmp
