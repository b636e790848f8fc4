// The NODE record of the file history's temporary files and the index
// records a finished tree becomes (inside the NDMP part of kdtar).
#ifndef KD_PROGRAMS_KDTAR_NDMP_RECORDS_H
#define KD_PROGRAMS_KDTAR_NDMP_RECORDS_H

#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "programs/kdtar/ndmp/kdtar_ndmp.h"

namespace kd::qtarndmp
{

// The NODE record: inode, fh_info, then the node's stat.
struct NodeRecord {
    uint64_t inode, fh_info;
    uint32_t invalid, fs_type, ftype, mtime, atime, ctime, owner, group, attrs, reserved1;
    uint64_t size;
    uint32_t links, reserved2;
};
static_assert(sizeof(NodeRecord) == QTARNDMP_NODE_RECORD);

using NodeTable = std::unordered_map<uint64_t, NodeRecord>;

// Writes the index records of a tree from its DIR file (read from its
// start) and its nodes. Returns 0, or the exit status after its message.
int write_tree_index(FILE *dir, const NodeTable &nodes, const qtarndmp_tree_index &tree);

} // namespace kd::qtarndmp

#endif
