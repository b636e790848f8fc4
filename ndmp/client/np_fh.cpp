// File-history posts: directory and node history to the caller's routines
// in one form for every version; name history is traced only.
#include <cstring>
#include <string>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

const char kStatsTag[] = "NDMPnp/stats data";

// Names a file type by its position in the table. Types 4 and 7 both read REG, and 9 or more gives
// UNK! instead of reading past the end.
const char *ftype_text(uint32_t t)
{
    static const char *const kTexts[] = {"DIR",   "FIFO", "CSPEC", "BSPEC", "REG",
                                         "SLINK", "SOCK", "REG",   "OTHER"};
    return t < 9 ? kTexts[t] : "UNK!";
}

// Names in a post can be null pointers, and printing null through %s is undefined, so the trace
// lines pass names through here first.
const char *text_or_empty(const char *s)
{
    return s != nullptr ? s : "";
}

// Copies one wire stat into the caller's form. The initializer is positional, so its order must
// follow the fields of np_file_stat; swapping two of the 32-bit values would still compile.
void stat_of(const ndmp_file_stat &w, np_file_stat *s)
{
    *s = np_file_stat{w.invalid, w.fs_type, w.ftype, w.mtime, w.atime,
                      w.ctime,   w.owner,   w.group, w.fattr, np__quad_to_int64(w.size),
                      w.links};
}

// One trace line per name of a version 3/4 directory entry.
void trace_dir(const ndmp_dir &d)
{
    char ino[24], par[24];
    std::snprintf(ino, sizeof ino, "0x%llX",
                  static_cast<unsigned long long>(np__quad_to_int64(d.node)));
    std::snprintf(par, sizeof par, "0x%llX",
                  static_cast<unsigned long long>(np__quad_to_int64(d.parent)));
    // The usual head is 4 + 16 + 3 + 4 + 16 + 3 = 46 characters. A full 64-bit number prints as 18
    // characters with its 0x and widens its column by two, so the longest head is 50 and still
    // fits.
    char head[64];
    std::snprintf(head, sizeof head, "ino %16s   par %16s   ", ino, par);
    if (d.names_len == 0) {
        ndmp__Log("%s<no name data>\n", head);
        return;
    }
    for (uint32_t i = 0; i < d.names_len; ++i) {
        // Only the first name shows the node numbers; later names of the same entry get blanks in
        // their place, so they line up beneath it.
        const char *lead = i == 0 ? head : "                                              ";
        const ndmp_file_name &n = d.names_val[i];
        // fs_type says which member of the union is valid, so it must be tested before a name is
        // read. An unknown type prints a question mark and leaves the union alone.
        switch (n.fs_type) {
        case NDMP_FS_UNIX:
            ndmp__Log("%sU \"%s\"\n", lead, text_or_empty(n.u.unix_name));
            break;
        case NDMP_FS_NT:
            ndmp__Log("%sN \"%s\" D \"%s\"\n", lead, text_or_empty(n.u.nt_name.nt_path),
                      text_or_empty(n.u.nt_name.dos_path));
            break;
        case NDMP_FS_OTHER:
            ndmp__Log("%sO \"%s\"\n", lead, text_or_empty(n.u.other_name));
            break;
        default:
            ndmp__Log("%s?\n", lead);
            break;
        }
    }
}

} // namespace

namespace kd::np
{

// Trace only: no caller routine receives these entries, and with tracing off the body is not
// looked at.
void np__fh_add_unix_path(ndmp_connection *, void *body)
{
    if (!fh_verbose()) return;
    auto *b = static_cast<ndmp_fh_add_unix_path_request *>(body);
    ndmp__Log("Received fh_add_unix_path request: %u entries.\n", b->paths_len);
    for (uint32_t i = 0; i < b->paths_len; ++i) {
        const ndmp_fh_unix_path &p = b->paths_val[i];
        const ndmp_unix_file_stat &s = p.fstat;
        ndmp__Log("  name:%s type:%s mtime:%u atime:%u ctime:%u uid:%u gid:%u mode:0%o size:%llu "
                  "fh_info:0x%llX\n",
                  text_or_empty(p.name), ftype_text(s.ftype), s.mtime, s.atime, s.ctime, s.uid,
                  s.gid, s.mode, static_cast<unsigned long long>(np__quad_to_int64(s.size)),
                  static_cast<unsigned long long>(np__quad_to_int64(s.fh_info)));
    }
}

// Gives each entry to dir_history in the same form np__fh_add_dir uses, as a directory entry with
// exactly one name, so the caller needs no separate case for this older layout.
void np__fh_add_unix_dir(ndmp_connection *c, void *body)
{
    bool trace = fh_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_fh_add_unix_dir_request *>(body);
    if (trace) ndmp__Log("(np__fh_add_unix_dir) %u entries.\n", b->dirs_len);
    for (uint32_t i = 0; i < b->dirs_len; ++i) {
        const ndmp_fh_unix_dir &d = b->dirs_val[i];
        // The name and the entry live on the stack for one pass of the loop, and the text still
        // belongs to the message. A routine that wants to keep them has to copy them before it
        // returns.
        ndmp_file_name name{};
        name.fs_type = NDMP_FS_UNIX;
        name.u.unix_name = d.name;
        np_dir_entry e{d.node, d.parent, 1, &name};
        if (h->routines.dir_history != nullptr) h->routines.dir_history(h, &e);
        if (trace)
            ndmp__Log("ino %9u   par %9u   \"%s\"\n", d.node, d.parent, text_or_empty(d.name));
    }
}

// Gives each node to node_history as an entry with one stat, matching the form np__fh_add_node
// delivers.
void np__fh_add_unix_node(ndmp_connection *c, void *body)
{
    bool trace = fh_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_fh_add_unix_node_request *>(body);
    if (trace) ndmp__Log("(np__fh_add_unix_node) %u entries.\n", b->nodes_len);
    for (uint32_t i = 0; i < b->nodes_len; ++i) {
        const ndmp_fh_unix_node &n = b->nodes_val[i];
        const ndmp_unix_file_stat &s = n.fstat;
        // Two fields have no source in this post and are set to constants: invalid is 0 and links
        // is 1. The file system type is always NDMP_FS_UNIX here.
        np_file_stat st{0,       NDMP_FS_UNIX, s.ftype, s.mtime, s.atime,
                        s.ctime, s.uid,        s.gid,   s.mode,  np__quad_to_int64(s.size),
                        1};
        // The file-history information comes out of the stat in this post, whereas np__fh_add_node
        // finds it beside the stats in the node itself.
        np_node_entry e{1, &st, n.node, np__quad_to_int64(s.fh_info)};
        if (h->routines.node_history != nullptr) h->routines.node_history(h, &e);
        if (trace)
            ndmp__Log("  inode:%u type:%s mtime:%u atime:%u ctime:%u uid:%u gid:%u mode:0%o "
                      "size:%llu fh_info:0x%llX\n",
                      n.node, ftype_text(s.ftype), s.mtime, s.atime, s.ctime, s.uid, s.gid, s.mode,
                      static_cast<unsigned long long>(st.size),
                      static_cast<unsigned long long>(e.fh_info));
    }
}

// Writes one line with all names of a file, then one line per stat. As with np__fh_add_unix_path,
// nothing reaches the caller's routines.
void np__fh_add_file(ndmp_connection *, void *body)
{
    if (!fh_verbose()) return;
    auto *b = static_cast<ndmp_fh_add_file_post *>(body);
    ndmp__Log("Received fh_add_file: %u entries.\n", b->files_len);
    constexpr size_t kLine = 1038;
    for (uint32_t i = 0; i < b->files_len; ++i) {
        const ndmp_file &f = b->files_val[i];
        char part[kLine];
        std::snprintf(part, sizeof part,
                      "[%4d] node %llX, fh_info %llX, %d names:", static_cast<int>(i),
                      static_cast<unsigned long long>(np__quad_to_int64(f.node)),
                      static_cast<unsigned long long>(np__quad_to_int64(f.fh_info)),
                      static_cast<int>(f.names_len));
        // A file can have many names, so the pieces are collected in a string that grows, while
        // part is reused for each of them. A single name too long for part is cut by snprintf.
        std::string line = part;
        for (uint32_t j = 0; j < f.names_len; ++j) {
            const ndmp_file_name &n = f.names_val[j];
            if (n.fs_type == NDMP_FS_UNIX)
                std::snprintf(part, sizeof part, " UNIX=\"%s\"", text_or_empty(n.u.unix_name));
            else if (n.fs_type == NDMP_FS_NT)
                std::snprintf(part, sizeof part, " NT.NT=\"%s\", NT.DOS=\"%s\"",
                              text_or_empty(n.u.nt_name.nt_path),
                              text_or_empty(n.u.nt_name.dos_path));
            else if (n.fs_type == NDMP_FS_OTHER)
                std::snprintf(part, sizeof part, " OTHER=\"%s\"", text_or_empty(n.u.other_name));
            else
                std::snprintf(part, sizeof part, " UNKNOWN FS_TYPE %d",
                              static_cast<int>(n.fs_type));
            line += part;
        }
        // Caps the joined line at 1037 characters, the most that part can hold as well. Names past
        // that point are missing from the trace.
        if (line.size() > kLine - 1) line.resize(kLine - 1);
        ndmp__Log("%s\n", line.c_str());
        for (uint32_t j = 0; j < f.stats_len; ++j) {
            const ndmp_file_stat &s = f.stats_val[j];
            std::snprintf(part, sizeof part,
                          "       stats [%d] uns=0x%X, fs_t=%d, f_t=%-5s, own=%4d, grp=%4d, "
                          "atr=0%05o, links=%d, size=%llX",
                          static_cast<int>(j), s.invalid, static_cast<int>(s.fs_type),
                          ftype_text(s.ftype), static_cast<int>(s.owner), static_cast<int>(s.group),
                          s.fattr, static_cast<int>(s.links),
                          static_cast<unsigned long long>(np__quad_to_int64(s.size)));
            ndmp__Log("%s\n", part);
        }
    }
}

// Delivers each directory entry with its list of names. The names are not copied: the entry points
// into the message body, and its count may be 0.
void np__fh_add_dir(ndmp_connection *c, void *body)
{
    bool trace = fh_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_fh_add_dir_post *>(body);
    if (trace) ndmp__Log("(np__fh_add_dir) %u entries.\n", b->dirs_len);
    for (uint32_t i = 0; i < b->dirs_len; ++i) {
        const ndmp_dir &d = b->dirs_val[i];
        np_dir_entry e{np__quad_to_int64(d.node), np__quad_to_int64(d.parent), d.names_len,
                       d.names_val};
        if (h->routines.dir_history != nullptr) h->routines.dir_history(h, &e);
        if (trace) trace_dir(d);
    }
}

// Converts the stats of each node into a temporary array, calls node_history and frees the array
// again before the next node. A node whose array cannot be allocated is counted as lost and
// skipped, and the loop goes on with the rest.
void np__fh_add_node(ndmp_connection *c, void *body)
{
    bool trace = fh_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_fh_add_node_post *>(body);
    if (trace) ndmp__Log("(np__fh_add_node) %u entries.\n", b->nodes_len);
    for (uint32_t i = 0; i < b->nodes_len; ++i) {
        const ndmp_node &n = b->nodes_val[i];
        // Stays null for a node without stats. Such a node is still delivered, with a count of 0.
        np_file_stat *stats = nullptr;
        if (n.stats_len != 0) {
            // The size is worked out as size_t and checked against 0x7FFFFFFF because mm__malloc
            // takes an int. A larger request leaves stats null and ends in the same branch as a
            // failed allocation.
            size_t size = n.stats_len * sizeof(np_file_stat);
            if (size <= 0x7FFFFFFF)
                stats = static_cast<np_file_stat *>(mm__malloc(kStatsTag, static_cast<int>(size)));
            if (stats == nullptr) {
                // The controller must learn that its history is incomplete.
                h->fh_lost_entries += 1;
                ndmp__Log("(np__fh_add_node) no memory for %u stats: entry %u lost, %llu lost "
                          "so far\n",
                          n.stats_len, i, static_cast<unsigned long long>(h->fh_lost_entries));
                // Neither the routine nor the trace sees this entry; np__fh_lost_entries is how
                // the caller finds out about it.
                continue;
            }
            for (uint32_t j = 0; j < n.stats_len; ++j)
                stat_of(n.stats_val[j], &stats[j]);
        }
        np_node_entry e{n.stats_len, stats, np__quad_to_int64(n.node),
                        np__quad_to_int64(n.fh_info)};
        if (h->routines.node_history != nullptr) h->routines.node_history(h, &e);
        if (trace)
            ndmp__Log("  n_stats=%d inode=0x%llX  fh_info=0x%llX\n", static_cast<int>(n.stats_len),
                      static_cast<unsigned long long>(e.node),
                      static_cast<unsigned long long>(e.fh_info));
        // The array goes away right after the call, so node_history must copy any stats it wants
        // to keep. The tag is the one used for the allocation.
        if (stats != nullptr) mm__free(kStatsTag, stats);
    }
}

} // namespace kd::np
