// Where a restore may write: an archive is outside input, so its names never
// leave the destination and never pass through a link, whether the link was
// there before or an earlier entry of the same archive made it.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"

namespace
{

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(at, slash - at);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        at = slash + 1;
    }
    return out;
}

// The destination itself is the caller's choice and may be reached through
// links; it is made when missing.
int open_destination(const std::string &dest, bool make, int *err)
{
    const std::string d = dest.empty() ? "." : dest;
    int fd = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !make) {
        if (fd < 0) *err = errno;
        return fd;
    }
    // Made one component at a time from the root or the working directory.
    fd = open(d[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const std::string &c : components(d)) {
        if (fd < 0) break;
        if (mkdirat(fd, c.c_str(), 0777) != 0 && errno != EEXIST) {
            *err = errno;
            close(fd);
            return -1;
        }
        const int next = openat(fd, c.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) *err = errno;
    return fd;
}

} // namespace

namespace kd::qtar
{

namespace
{

// Levels of an entry's walk kept open at most: a deeper name is walked from
// its start, so a restore never holds more descriptors than this.
constexpr size_t kKeptLevels = 64;

// The directory c in fd (made when missing and make_parents), opened
// without following a link; -1 with *err.
// qtar__make_parents: the missing parents are made here, one level at a
// time as the walk opens it, so that none is made through a link.
int open_component(int fd, const char *c, bool make_parents, int *err)
{
    int next = openat(fd, c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make_parents) {
        if (mkdirat(fd, c, 0777) != 0 && errno != EEXIST) {
            *err = errno;
            return -1;
        }
        next = openat(fd, c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link in the way reads as "not a directory".
    if (next < 0) *err = errno == ELOOP ? ENOTDIR : errno;
    return next;
}

// The entry's walk from base through below's directories, from the
// deepest level the last walk shares with it: the descriptor stays in the
// chain. -1 with *err; the levels opened so far stay kept.
int walk_kept(const std::string &base, const std::vector<std::string> &below, bool make_parents,
              int *err)
{
    RestoreState &s = restore_state();
    if (s.walk_fds.empty() || s.walk_base != base) {
        forget_entry_parent();
        const int fd = open_destination(base, make_parents, err);
        if (fd < 0) return -1;
        s.walk_base = base;
        s.walk_fds.push_back(fd);
    }
    const size_t need = below.size() - 1;
    size_t common = 0;
    while (common < s.walk_names.size() && common < need && s.walk_names[common] == below[common])
        common++;
    while (s.walk_names.size() > common) {
        close(s.walk_fds.back());
        s.walk_fds.pop_back();
        s.walk_names.pop_back();
    }
    for (size_t i = common; i < need; i++) {
        const int next = open_component(s.walk_fds.back(), below[i].c_str(), make_parents, err);
        if (next < 0) return -1;
        s.walk_fds.push_back(next);
        s.walk_names.push_back(below[i]);
    }
    return s.walk_fds.back();
}

// The walk below dest (or from the name's own root); -1 when refused.
int walk_parent(const std::string &name, const std::string &dest, bool make_parents, std::string *leaf,
                int *err, std::string *key)
{
    *err = 0;
    std::vector<std::string> below = components(name);
    for (const std::string &c : below) {
        if (c == "..") {
            *err = EPERM;
            return -1;
        }
    }
    if (below.empty()) {
        *err = EINVAL;
        return -1;
    }
    std::string base = dest;
    if (!dest.empty()) {
        std::vector<std::string> top = components(dest);
        const bool absolute_dest = dest[0] == '/', absolute_name = name[0] == '/';
        bool inside = absolute_dest == absolute_name && top.size() <= below.size();
        for (size_t i = 0; inside && i < top.size(); i++)
            inside = top[i] == below[i];
        if (!inside) {
            *err = EPERM;
            return -1;
        }
        if (top.size() == below.size()) {
            // The destination's own entry: made in the directory above it,
            // which the caller chose as well.
            const size_t slash = base.find_last_of('/');
            base = slash == std::string::npos ? "" : slash == 0 ? "/" : base.substr(0, slash);
            top.pop_back();
        }
        below.erase(below.begin(), below.begin() + static_cast<long>(top.size()));
    } else if (name[0] == '/') {
        base = "/";
    }
    if (key != nullptr) {
        // What the walk below depends on: the directory it starts from and
        // the components it goes through.
        *key = base;
        for (size_t i = 0; i + 1 < below.size(); i++) {
            key->push_back('\0');
            key->append(below[i]);
        }
        *leaf = below.back();
        if (below.size() - 1 <= kKeptLevels) return walk_kept(base, below, make_parents, err);
        RestoreState &s = restore_state();
        if (s.parent_fd >= 0 && s.parent_key == *key) return s.parent_fd;
    }
    int fd = open_destination(base, make_parents, err);
    if (fd < 0) return -1;
    for (size_t i = 0; i + 1 < below.size(); i++) {
        const int next = open_component(fd, below[i].c_str(), make_parents, err);
        close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    *leaf = below.back();
    return fd;
}

} // namespace

int confine_parent(const std::string &name, const std::string &dest, bool make_parents,
                   std::string *leaf, int *err)
{
    return walk_parent(name, dest, make_parents, leaf, err, nullptr);
}

int confine_entry_parent(const std::string &name, const std::string &dest, std::string *leaf, int *err)
{
    return confine_kept_parent(name, dest, true, leaf, err);
}

int confine_kept_parent(const std::string &name, const std::string &dest, bool make_parents,
                        std::string *leaf, int *err)
{
    RestoreState &s = restore_state();
    std::string key;
    const int fd = walk_parent(name, dest, make_parents, leaf, err, &key);
    if (fd < 0 || fd == s.parent_fd || (!s.walk_fds.empty() && fd == s.walk_fds.back())) return fd;
    if (s.parent_fd >= 0) close(s.parent_fd);
    s.parent_fd = fd;
    s.parent_key = std::move(key);
    return fd;
}

void forget_entry_parent()
{
    RestoreState &s = restore_state();
    if (s.parent_fd >= 0) close(s.parent_fd);
    s.parent_fd = -1;
    s.parent_key.clear();
    for (const int fd : s.walk_fds)
        close(fd);
    s.walk_fds.clear();
    s.walk_names.clear();
    s.walk_base.clear();
}

} // namespace kd::qtar
