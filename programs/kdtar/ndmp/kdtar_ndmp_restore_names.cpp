// Restore names of an NDMP restore: the backed-up path the data service
// knows, the destination the user asked for, and the map back from one to
// the other for the data service's reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"

namespace
{

// Turns a path the user wants back into the strings the data service gets: the path relative to
// its EDCF tree and the place to write it, shaped by server type and protocol version.
// qtarndmp__add_restore_name does this, taking the destination from qtarndmp__substitute_path, and
// records each result in the caller's list and the path map, some also in the rename list. The
// functions share g_restore, whose levels_below_mountpoint has to be set for the tree before names
// are added. The path map grows with each name until qtarndmp__free_path_map empties it.
qtarndmp_restore_state g_restore{};

// The copy includes the closing zero and is freed under the tag it was allocated with; null when
// memory runs out.
char *dup(const std::string &s, const char *tag)
{
    auto *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(s.size() + 1)));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void drop_trailing_separator(std::string &s)
{
    // The size test keeps a lone "/" from becoming empty, while "/a//" becomes "/a".
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
}

bool has_dot_dot(const std::string &p)
{
    size_t i = 0;
    // The bound includes p.size() so that an empty last component is still visited and the loop
    // ends one step past it. Whole components are compared: "/a/.." matches, "/a/..b" does not.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (p.compare(i, j - i, "..") == 0) return true;
        i = j + 1;
    }
    return false;
}

void mark_not_this(qtar_name *entry)
{
    if (entry) entry->ndmp_flags |= QTARNDMP_TREE_NOT_THIS;
}

const qnp_connection *data_conn()
{
    const qtarndmp_session *s = qtarndmp__session();
    return s->data ? s->data : s->mover;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// At debug level 1 or more the process environment may force a part.
void force(const char *var, const char *what, std::string &part)
{
    // Setting the variable alone has no effect without debugging. A value of 1024 bytes or more is
    // ignored, but an empty one is taken and clears the part.
    if (qtarndmp__session()->debug < 1) return;
    const char *v = std::getenv(var);
    if (!v || std::strlen(v) >= 1024) return;
    part = v;
    cvdebugnt("    SRNA: WARNING -- FORCED %s TO \"%s\"\n", what, v);
}

void add_rename(const std::string &path, const std::string &dest, const char *tree_path)
{
    auto *r = static_cast<qtarndmp_rename *>(
        mm__malloc("DVdvtar/NDMP restore rename", sizeof(qtarndmp_rename)));
    if (!r) return;
    r->path = dup(path, "DVdvtar/NDMP restore rename");
    r->destination = dup(dest, "DVdvtar/NDMP restore rename");
    r->tree_path = dup(tree_path, "DVdvtar/NDMP restore rename");
    r->next = nullptr;
    // Appended at the tail because the plan prints the full warning for the first rename and one
    // short line for each later one.
    qtarndmp_rename **at = &g_restore.renames;
    while (*at)
        at = &(*at)->next;
    *at = r;
}

} // namespace

extern "C" qtarndmp_restore_state *qtarndmp__restore_state(void)
{
    return &g_restore;
}

extern "C" int qtarndmp__substitute_path(qtar_name *entry, const char *path, char **dest)
{
    *dest = nullptr;
    std::string d = path;
    // An explicit restore-as path wins outright, and no prefix is then tried on it. An empty one
    // counts as not given.
    if (entry && entry->restore_as && entry->restore_as[0]) {
        d = entry->restore_as;
    } else if (const qtar_options *o = kd::qtar::session().opts) {
        // The first match ends the search, so the order of the prefixes matters. With prefix
        // "/home" and replacement "/tmp", "/home/x" becomes "/tmp/x"; with no replacement it
        // becomes "/x".
        for (const qtar_prefix *p = o->prefixes; p; p = p->next) {
            if (std::strncmp(path, p->prefix, static_cast<size_t>(p->prefix_len)) != 0) continue;
            d = std::string(p->replacement ? p->replacement : "") + (path + p->prefix_len);
            break;
        }
    }
    // A destination outside the absolute tree the user named could send the
    // data service's files anywhere.
    if (d.empty() || d[0] != '/' || has_dot_dot(d)) {
        cvwarn("the substitution for %s would result in a relative pathname;\n", path);
        cvwarnnt("        this is not permitted for NDMP data restore and is ignored\n");
        mark_not_this(entry);
        return 0;
    }
    *dest = dup(d, "DVdvtar/NDMP restore destination");
    return *dest != nullptr;
}

extern "C" int qtarndmp__add_restore_name(np_rname **names, const qtarndmp_edcf_tree *tree,
                                          qtar_name *entry, const char *path_to_restore,
                                          uint64_t position)
{
    const qnp_connection *c = data_conn();
    const int version = c ? c->version : 4;
    const int type = qtarndmp__session()->data_id.server_type;
    std::string ptr = path_to_restore;
    drop_trailing_separator(ptr);
    // The root becomes the empty string, the same form a whole-tree restore passes in, so both
    // take the same way below.
    if (ptr == "/") ptr.clear();
    size_t e_len = std::strlen(tree->path);
    std::string orig;
    bool orig_set = false;

    if (type == QNP_SERVER_VALINUX) {
        std::string top = tree->path;
        // This server type names files from its mount point, which lies the given number of
        // components above the tree. For tree "/vol/home/u" and one level, top becomes "/vol/home"
        // and e_len 9, so "/vol/home/u/f" is later sent as "/u/f".
        for (int i = 0; i < g_restore.levels_below_mountpoint; ++i) {
            size_t slash = top.find_last_of('/');
            if (top.empty() || slash == std::string::npos) {
                cvwarn("unable to construct an NDMP original pathname for this data service:\n");
                cvwarnnt("         The top-level path, \"%s\", does not contain %d components\n",
                         tree->path, g_restore.levels_below_mountpoint);
                cverror("        (the data service reported this value as "
                        "levels_below_mountpoint)\n");
                mark_not_this(entry);
                return 0;
            }
            top.resize(slash);
        }
        e_len = top.size();
        if (e_len == 1) e_len = 0;
        // The cut has to fall on a component boundary, or the original path would begin in the
        // middle of a name.
        if (e_len < ptr.size() && ptr[e_len] != '/') {
            cverror("something went awry in the computation of the NDMP \"original path\"\n");
            cverrornt("       e_len=%d, path_to_restore=\"%s\", EDCF path=\"%s\"\n",
                      static_cast<int>(e_len), ptr.c_str(), tree->path);
            mark_not_this(entry);
            return 0;
        }
        // The wanted path is no longer than top, as with the empty path of a whole-tree restore.
        // The part of the tree's path below top is used instead: "/u" in the example above.
        if (e_len >= ptr.size()) {
            orig = tree->path + e_len;
            orig_set = true;
        }
    }
    // A tree of "/" has length 1, and cutting one byte would take the leading slash off "/etc/x".
    // With tree "/vol/v0" the cut is 7, so "/vol/v0/d/f" gives "/d/f" and the tree itself gives
    // "/".
    if (e_len == 1) e_len = 0;
    if (!orig_set && e_len < ptr.size()) orig = ptr.substr(e_len);
    if (orig.empty()) orig = "/";
    if (orig[0] != '/') {
        cverror("unable to construct an NDMP original path with a leading '/'.\n");
        cverrornt("           orig path = \"%s\"\n", orig.c_str());
        cverrornt("           EDCF path = \"%s\", path to restore = \"%s\"\n", tree->path,
                  ptr.c_str());
        mark_not_this(entry);
        return 0;
    }

    char *sub = nullptr;
    // Without an entry path_to_restore may be empty, so the tree's own path is what gets
    // substituted. A refusal has already been reported and marked there.
    if (!qtarndmp__substitute_path(entry, entry ? entry->name : tree->path, &sub)) return 0;
    std::string dest = sub;
    mm__free("DVdvtar/NDMP restore destination", sub);
    drop_trailing_separator(dest);
    bool appended = false;
    // An original path ending in a slash, such as "/" for the tree's top, gets a destination
    // ending the same way. The flag remembers this for version 3, which adds the slash to the new
    // name as well.
    if (orig.back() == '/' && (dest.empty() || dest.back() != '/')) {
        dest += '/';
        appended = true;
    }

    // A NetApp data service keeps every component below the tree's top as
    // it was; anything else restored elsewhere is a rename it may refuse.
    if (type == QNP_SERVER_NETAPP) {
        // The slash that may have been added above would make an unchanged tree look renamed, so
        // it is taken off both sides first.
        std::string plain_dest = dest, plain_path = ptr.empty() ? tree->path : ptr;
        drop_trailing_separator(plain_dest);
        drop_trailing_separator(plain_path);
        if (!ends_with(dest, orig) || plain_dest != plain_path)
            add_rename(plain_path, plain_dest, tree->path);
    }

    std::string dir = dest, new_name;
    // From version 3 on, the destination travels as a directory and a new name; version 2 sends it
    // whole in the directory's place. Version 3 gets the directory with a closing slash, later
    // versions without one unless it is "/".
    if (version >= 3) {
        int dir_len = 0, err = 0;
        char leaf[1024];
        if (!fs__strip_leaf_com(dest.c_str(), &dir_len, leaf, sizeof leaf, FS_SYNTAX_SLASH, &err)) {
            cverror("can't extract leafname from %s - %s\n", dest.c_str(), er__get_error(err));
            mark_not_this(entry);
            return 0;
        }
        if (dest.find('/') == std::string::npos) {
            dir = dest;
        } else {
            dir = dest.substr(0, static_cast<size_t>(dir_len));
            new_name = leaf;
        }
        if (version == 3) {
            if (dir.empty() || dir.back() != '/') dir += '/';
            if (appended) new_name += '/';
        } else if (dir.size() > 1) {
            drop_trailing_separator(dir);
        }
    }
    // These two server types get the path without its leading slash: "/d/f" becomes "d/f" and "/"
    // becomes empty. The erase relies on the earlier test that the path starts with a slash.
    if (type == QNP_SERVER_MIRAPOINT || type == QNP_SERVER_NETFORCE) orig.erase(0, 1);

    // Forced values replace the finished parts after the checks above, so they are sent as given.
    // A forced original path is also the one stored in the path map.
    force("KDTARFORCEORIGPATH", "ORIG_PATH", orig);
    if (version == 2) {
        force("KDTARFORCEDESTPATH", "DEST_PATH", dest);
        dir = dest;
    } else {
        force("KDTARFORCEDESTDIR", "DEST_DIR", dir);
        force("KDTARFORCENEWNAME", "NEW_NAME", new_name);
    }

    const uint64_t node = entry ? entry->inode : 0;
    if (!np__add_rname(names, orig.c_str(), dir.c_str(), version == 2 ? "" : new_name.c_str(), "",
                       node, position)) {
        cverror("no memory for NDMP restore name\n");
        mark_not_this(entry);
        return 0;
    }
    char fh[24], ino[24];
    std::string extra;
    if (position) extra += std::string(", fh_info ") + qtarndmp__u64_text(position, fh);
    if (node) extra += std::string(", inode ") + qtarndmp__u64_text(node, ino);
    if (version == 2)
        cvdebugnt("    SRNA:     restore \"%s\": orig_path \"%s\", dest_path \"%s\"%s\n",
                  path_to_restore, orig.c_str(), dest.c_str(), extra.c_str());
    else
        cvdebugnt("    SRNA:     restore \"%s\": orig_path \"%s\",\n"
                  "    SRNA:         dest_dir \"%s\", new_name \"%s\"%s\n",
                  path_to_restore, orig.c_str(), dir.c_str(), new_name.c_str(), extra.c_str());

    // The pair is stored only once the name is on the list, with the original path exactly as
    // sent, since reports are matched against that text. Running out of memory here does not fail
    // the restore; the lookup then finds no user path.
    auto *m = static_cast<qtarndmp_path_map *>(
        mm__malloc("DVdvtar/NDMP restore path map", sizeof(qtarndmp_path_map)));
    if (m) {
        m->user_path = dup(path_to_restore, "DVdvtar/NDMP restore user path");
        m->ndmp_path = dup(orig, "DVdvtar/NDMP restore NDMP path");
        m->next = g_restore.path_map;
        g_restore.path_map = m;
    }
    return 1;
}

extern "C" const char *qtarndmp__user_path(const char *ndmp_path)
{
    // Original paths are relative to their tree, so two trees can both have "/". The list is
    // newest first, so the latest one added wins. The returned string belongs to the map and is
    // gone after qtarndmp__free_path_map.
    for (const qtarndmp_path_map *m = g_restore.path_map; m; m = m->next)
        if (m->ndmp_path && std::strcmp(m->ndmp_path, ndmp_path) == 0) return m->user_path;
    return nullptr;
}

extern "C" void qtarndmp__free_path_map(void)
{
    // The head is unlinked before it is freed, which leaves the map empty and ready for new names;
    // a second call does nothing.
    while (qtarndmp_path_map *m = g_restore.path_map) {
        g_restore.path_map = m->next;
        mm__free("DVdvtar/NDMP restore user path", m->user_path);
        mm__free("DVdvtar/NDMP restore NDMP path", m->ndmp_path);
        mm__free("DVdvtar/NDMP restore path map", m);
    }
}

extern "C" void qtarndmp__set_record_size(int block_size, int configured)
{
    // A negative block size counts as not found, just like 0.
    g_restore.record_size = block_size > 0 ? block_size : configured;
}

extern "C" void qtarndmp__set_skip_records(int count)
{
    g_restore.skip_records = count;
}
