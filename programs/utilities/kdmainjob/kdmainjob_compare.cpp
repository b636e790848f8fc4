// The comparison of two trees: a restore is only as good as what it brings
// back, so every attribute the backup keeps is looked at, and nothing is
// followed out of either tree.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kd::mj
{
namespace
{

struct Entry {
    // Filled without following links, so for a symbolic link these are the link's own owner and
    // times.
    struct stat st {
    };
    std::string target; // a symbolic link's
};

// One tree read whole: its entries by path below the top ("" is the top),
// and for each inode with more than one link the first path that has it.
struct Tree {
    // Keys have no leading slash, so the same entry has the same key in both trees and can be
    // looked up directly.
    std::map<std::string, Entry> entries;
    // Device and inode together identify a file; an inode number alone can repeat on another file
    // system.
    std::map<std::pair<dev_t, ino_t>, std::string> first_link;
};

// Lets a unique_ptr own a descriptor through an int on the heap. A failed open leaves -1 there,
// which is not closed, but the int is still freed.
struct FdCloser {
    void operator()(int *fd) const
    {
        if (*fd >= 0) close(*fd);
        delete fd;
    }
};
using Fd = std::unique_ptr<int, FdCloser>;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// Takes the reason from errno, so it has to be called before another system call can change it.
std::string sys_error(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// An empty dir gives the bare name: "" and "etc" make "etc", then "etc" and "fstab" make
// "etc/fstab".
std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// Reads the directory open as dirfd (path rel below top) and what is
// below it. Names are taken in byte order, so first_link is the same
// choice in both trees.
bool read_dir(int dirfd, const std::string &top, const std::string &rel, Tree *t,
              std::string *error)
{
    // The directory stream takes over the descriptor it is given and closes it at the end. It gets
    // a duplicate, so dirfd stays usable for the calls relative to it below.
    int copy = dup(dirfd);
    if (copy < 0) {
        *error = sys_error("cannot read", join(top, rel));
        return false;
    }
    std::unique_ptr<DIR, DirCloser> d(fdopendir(copy));
    if (!d) {
        close(copy);
        *error = sys_error("cannot read", join(top, rel));
        return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    while (dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    if (errno != 0) {
        *error = sys_error("cannot read", join(top, rel));
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = join(rel, name);
        Entry e;
        // Looked up relative to the open directory, so the full path is not resolved again for
        // each entry.
        if (fstatat(dirfd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = sys_error("cannot examine", top + "/" + path);
            return false;
        }
        if (S_ISLNK(e.st.st_mode)) {
            std::vector<char> buf(static_cast<size_t>(e.st.st_size) + 2);
            ssize_t n = readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
            if (n < 0) {
                *error = sys_error("cannot read link", top + "/" + path);
                return false;
            }
            // readlinkat adds no terminating null, so the length comes from its return value.
            e.target.assign(buf.data(), static_cast<size_t>(n));
        }
        // Directories are left out because their link count does not come from hard links to
        // files. emplace keeps an existing key: if "a" and "b" share an inode, "a" is stored first
        // and "b" changes nothing.
        if (!S_ISDIR(e.st.st_mode) && e.st.st_nlink > 1)
            t->first_link.emplace(std::make_pair(e.st.st_dev, e.st.st_ino), path);
        // Taken before e is moved into the map, so the moved-from entry is not read.
        const bool dir = S_ISDIR(e.st.st_mode);
        t->entries.emplace(path, std::move(e));
        if (dir) {
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or
            // another type since it was examined. Each level of nesting keeps two descriptors open
            // until it returns: this one and the duplicate under the stream.
            Fd sub(new int(
                openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            if (*sub < 0) {
                *error = sys_error("cannot open", top + "/" + path);
                return false;
            }
            if (!read_dir(*sub, top, path, t, error)) return false;
        }
    }
    return true;
}

bool read_tree(const std::string &top, Tree *t, std::string *error)
{
    // Without O_NOFOLLOW here, the top itself may be a symbolic link to a directory; links below
    // it are not followed.
    Fd fd(new int(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (*fd < 0) {
        *error = sys_error("cannot open", top);
        return false;
    }
    Entry e;
    if (fstat(*fd, &e.st) != 0) {
        *error = sys_error("cannot examine", top);
        return false;
    }
    // The top is an entry too, so its own mode, owner and time are compared.
    t->entries.emplace("", e);
    return read_dir(*fd, top, "", t, error);
}

std::string kind(mode_t m)
{
    if (S_ISREG(m)) return "file";
    if (S_ISDIR(m)) return "directory";
    if (S_ISLNK(m)) return "symbolic link";
    if (S_ISFIFO(m)) return "fifo";
    if (S_ISCHR(m)) return "character device";
    if (S_ISBLK(m)) return "block device";
    if (S_ISSOCK(m)) return "socket";
    return "unknown";
}

// The two read buffers of a comparison, made once: a tree of thousands of
// small files spent most of its time clearing and faulting in fresh ones.
struct Buffers {
    // Both must have the same size: b is filled up to the count just read from a, at most 1048576
    // bytes.
    std::vector<char> a = std::vector<char>(1 << 20), b = std::vector<char>(1 << 20);
};

// Whether the regular files a/rel and b/rel hold the same bytes; false
// with *error when one cannot be read.
bool same_contents(const std::string &a, const std::string &b, Buffers *buffers, bool *same,
                   std::string *error)
{
    Fd fa(new int(open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (*fa < 0) {
        *error = sys_error("cannot open", a);
        return false;
    }
    Fd fb(new int(open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (*fb < 0) {
        *error = sys_error("cannot open", b);
        return false;
    }
    std::vector<char> &ba = buffers->a, &bb = buffers->b;
    for (;;) {
        ssize_t na = read(*fa, ba.data(), ba.size());
        if (na < 0) {
            *error = sys_error("cannot read", a);
            return false;
        }
        // Read b until it has as much as a (or ends).
        size_t nb = 0;
        // A read may return less than asked. If a gave 4096 bytes and b gives 1000, the next read
        // asks for the other 3096.
        while (nb < static_cast<size_t>(na)) {
            ssize_t n = read(*fb, bb.data() + nb, static_cast<size_t>(na) - nb);
            if (n < 0) {
                *error = sys_error("cannot read", b);
                return false;
            }
            if (n == 0) break;
            nb += static_cast<size_t>(n);
        }
        // A short nb means b ended first. It is tested before memcmp, so bytes left in the buffer
        // from an earlier round do not count.
        if (nb != static_cast<size_t>(na) || std::memcmp(ba.data(), bb.data(), nb) != 0) {
            *same = false;
            return true;
        }
        // a has ended with everything equal so far; one more byte from b would mean that b is
        // longer.
        if (na == 0) {
            char extra;
            ssize_t n = read(*fb, &extra, 1);
            *same = n == 0;
            return true;
        }
    }
}

std::string shown(const std::string &rel)
{
    return rel.empty() ? "." : rel;
}

} // namespace

// Entries of every type count as files, except the top. Bytes are added per name: a 100-byte file
// with two hard links gives 2 files and 200 bytes.
bool measure_tree(const std::string &top, TreeFigures *figures, std::string *error)
{
    Tree t;
    if (!read_tree(top, &t, error)) return false;
    *figures = {};
    for (const auto &[path, e] : t.entries) {
        if (path.empty()) continue;
        figures->files++;
        if (S_ISREG(e.st.st_mode)) figures->bytes += static_cast<uint64_t>(e.st.st_size);
    }
    return true;
}

// True means the comparison was completed, not that the trees are equal; the caller looks at diffs
// for that. Both trees are read whole before anything is compared, and a later read failure can
// leave diffs and figures partly filled.
bool compare_trees(const std::string &a, const std::string &b, std::vector<Difference> *diffs,
                   size_t limit, TreeFigures *figures, std::string *error)
{
    Tree ta, tb;
    if (!read_tree(a, &ta, error) || !read_tree(b, &tb, error)) return false;
    // Differences beyond limit are dropped but the walk goes on, so the figures stay complete.
    // Entries already in diffs count towards limit.
    auto note = [&](const std::string &rel, const std::string &what) {
        if (diffs->size() < limit) diffs->push_back({shown(rel), what});
    };
    if (figures != nullptr) *figures = {};
    Buffers buffers;
    for (const auto &[rel, ea] : ta.entries) {
        if (figures != nullptr && !rel.empty()) {
            figures->files++;
            if (S_ISREG(ea.st.st_mode)) figures->bytes += static_cast<uint64_t>(ea.st.st_size);
        }
        auto it = tb.entries.find(rel);
        // Each entry below a missing directory is reported as well: if "d" and "d/x" are absent
        // from b, that makes two differences.
        if (it == tb.entries.end()) {
            note(rel, "missing in " + b);
            continue;
        }
        const Entry &eb = it->second;
        const mode_t ma = ea.st.st_mode, mb = eb.st.st_mode;
        // With different types the remaining checks would mean little, so only the type is noted.
        if ((ma & S_IFMT) != (mb & S_IFMT)) {
            note(rel, "type (" + kind(ma) + ", " + kind(mb) + ")");
            continue;
        }
        // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, so 0100644
        // shows as 0644. Links are skipped because their own mode bits are not used for access.
        if (!S_ISLNK(ma) && (ma & 07777) != (mb & 07777)) {
            char text[64];
            std::snprintf(text, sizeof text, "mode (%04o, %04o)", unsigned(ma & 07777),
                          unsigned(mb & 07777));
            note(rel, text);
        }
        if (ea.st.st_uid != eb.st.st_uid || ea.st.st_gid != eb.st.st_gid)
            note(rel, "owner (" + std::to_string(ea.st.st_uid) + ":" +
                          std::to_string(ea.st.st_gid) + ", " + std::to_string(eb.st.st_uid) + ":" +
                          std::to_string(eb.st.st_gid) + ")");
        if (ea.st.st_mtim.tv_sec != eb.st.st_mtim.tv_sec ||
            ea.st.st_mtim.tv_nsec != eb.st.st_mtim.tv_nsec) {
            char text[96];
            // Nanoseconds are padded to nine digits, so 5 ns reads as .000000005.
            std::snprintf(text, sizeof text, "mtime (%lld.%09ld, %lld.%09ld)",
                          static_cast<long long>(ea.st.st_mtim.tv_sec), ea.st.st_mtim.tv_nsec,
                          static_cast<long long>(eb.st.st_mtim.tv_sec), eb.st.st_mtim.tv_nsec);
            note(rel, text);
        }
        if (S_ISLNK(ma) && ea.target != eb.target)
            note(rel, "link target (" + ea.target + ", " + eb.target + ")");
        if ((S_ISCHR(ma) || S_ISBLK(ma)) && ea.st.st_rdev != eb.st.st_rdev)
            note(rel, "device number");
        if (S_ISREG(ma)) {
            // Files of different sizes are known to differ without being opened.
            bool same = ea.st.st_size == eb.st.st_size;
            if (same && !same_contents(a + "/" + rel, b + "/" + rel, &buffers, &same, error))
                return false;
            if (!same) note(rel, "contents");
        }
        // The hard-link group: the first path of the entry's inode.
        if (!S_ISDIR(ma)) {
            // Inode numbers differ between the trees, so groups are compared by their first paths.
            // If "x" and "y" are linked in a but separate in b, "y" gives "x" against "y" and is
            // noted, while "x" matches itself.
            auto ga = ta.first_link.find({ea.st.st_dev, ea.st.st_ino});
            auto gb = tb.first_link.find({eb.st.st_dev, eb.st.st_ino});
            const std::string la = ga != ta.first_link.end() ? ga->second : rel;
            const std::string lb = gb != tb.first_link.end() ? gb->second : rel;
            if (la != lb) note(rel, "hard links (" + shown(la) + ", " + shown(lb) + ")");
        }
    }
    // The first pass walks only a's entries, so those found in b alone are picked up here; they do
    // not enter the figures.
    for (const auto &[rel, eb] : tb.entries)
        if (ta.entries.find(rel) == ta.entries.end()) note(rel, "missing in " + a);
    return true;
}

} // namespace kd::mj
