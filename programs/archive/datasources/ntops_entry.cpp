// Entry contexts: prepared and stated at backup, attached to a vector at
// restore.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_set>

#include "core/messaging/message_output.h"
#include "platform/memory/memory.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntfs.h"

namespace
{

// Fills an entry context with its paths, stat fields and operation vector. At backup
// ntops__prepare_entry starts the context and copies the paths, then ntops__stat_entry stats the
// entry, checks its volume and picks the vector. At restore ntops__attach picks it from the kind
// flags, then the attribute record's type, then the special-file tree; ntfs_ops is the fallback on
// both sides. The set of devices already checked is static and shared by all entries. Event log
// and registry types do not count as databases here.
bool database_type(int type)
{
    return type == NT_TYPE_EXCHANGE || (type >= NT_TYPE_DIRECTORY && type <= NT_TYPE_EXCHANGE2000);
}

void copy_wide(wchar_t *to, const wchar_t *from)
{
    // wcsncpy leaves no terminator when the name fills the space, hence the explicit one below. It
    // also zeroes the rest, so an older, longer name leaves nothing behind.
    std::wcsncpy(to, from, NT_PATH_SIZE - 1);
    to[NT_PATH_SIZE - 1] = L'\0';
}

// The same into an entry just started (zeroed): the terminator is all that
// is written past the name, not the whole buffer again.
void copy_wide_into_zeroed(wchar_t *to, const wchar_t *from)
{
    // Stops at NT_PATH_SIZE - 1 at most, so the zero already at to[n] ends the name.
    size_t n = 0;
    while (n < NT_PATH_SIZE - 1 && from[n] != L'\0') n++;
    std::memcpy(to, from, n * sizeof *to);
}

// lstat's answer and, where the file system tells it, whether the entry is
// the root of a mounted file system, in one call.
int stat_entry(const nt_entry *e, struct stat *st, int *mount_root)
{
    const char *name = nullptr;
    const int at = kd::ntops::lookup_at(e, &name);
    struct statx sx;
    // The flags make statx describe a link itself and keep it from triggering an automount.
    if (statx(at, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0)
        return -1;
    *st = {};
    // statx gives major and minor apart; they are joined so the value compares with st_dev from
    // stat and with the mount table's keys.
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    *mount_root = !(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ? -1
                  : (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)    ? 1
                                                                    : 0;
    return 0;
}

} // namespace

extern "C" void ntops__init(nt_entry *e)
{
    std::memset(e, 0, sizeof *e);
    // Zero is a valid descriptor, so the zeroed fields must become -1, or ntops__clear would close
    // descriptor 0.
    e->fd = e->dirfd = e->walk_dirfd = -1;
}

extern "C" void ntops__clear(nt_entry *e)
{
    // walk_dirfd is left open on purpose, as it belongs to the walk.
    if (e->fd >= 0) close(e->fd);
    if (e->dirfd >= 0) close(e->dirfd);
    ntfs__free_record(e->attrp);
    ntfs__drop_path(e);
    // Starting afresh resets the descriptors and pointers, so a second clear cannot release them
    // twice.
    ntops__init(e);
}

extern "C" int ntops__prepare_entry(const nt_walk *walk, const nt_selection *selection, int flags,
                                    nt_entry *e)
{
    ntops__init(e);
    // Only the pointer is kept, so the selection must outlive the entry's use of it.
    e->selection = selection;
    e->followed = (flags & NTOPS_PREPARE_FOLLOW) != 0;
    size_t n = std::strlen(walk->path);
    if (n >= NT_PATH_SIZE) {
        // The cut path is kept so that the entry can still be named; nothing is stated and no
        // vector is chosen.
        std::memcpy(e->path, walk->path, NT_PATH_SIZE - 1);
        e->path[NT_PATH_SIZE - 1] = '\0';
        e->error = NT_ERR_PATH_TOO_LONG;
        return -1;
    }
    std::memcpy(e->path, walk->path, n + 1);
    // A leaf is looked up in the walk's directory only when it is what the
    // path ends with: the path stays what the entry is named by.
    if (walk->leaf != nullptr && walk->dirfd >= 0 && walk->leaf[0] != '\0' &&
        std::strchr(walk->leaf, '/') == nullptr) {
        const size_t l = std::strlen(walk->leaf);
        // For /a/b.txt (n = 8) and leaf b.txt (l = 5), path[2] must be the slash. l < n keeps that
        // index from going below zero.
        if (l < n && e->path[n - l - 1] == '/' && std::memcmp(e->path + n - l, walk->leaf, l) == 0)
            e->walk_dirfd = walk->dirfd;
    }
    // ntfs__to_wide returns a shared buffer, so its text is copied at once.
    copy_wide_into_zeroed(e->wpath, walk->wpath != nullptr ? walk->wpath : ntfs__to_wide(e->path));
    e->wide_name = walk->wide_name != 0;
    return ntops__stat_entry(e) < 0 ? -1 : 0;
}

extern "C" int ntops__stat_entry(nt_entry *e)
{
    struct stat st;
    int mount_root = -1;
    if (stat_entry(e, &st, &mount_root) != 0) return kd::ntops::fail_errno(e);
    // stat_entry gives -1 when the file system does not report the mount-root attribute; both
    // flags are then 0.
    e->mount_root_known = mount_root >= 0;
    e->mount_root = mount_root > 0;
    // A link followed is the file it names; a dangling one stays a link.
    struct stat target;
    const char *name = nullptr;
    const int at = kd::ntops::lookup_at(e, &name);
    // fstatat without flags goes through the link. followed stays set only for a link whose target
    // exists, and st then describes the target, while mount_root still speaks of the path itself.
    if (!S_ISLNK(st.st_mode) || fstatat(at, name, &target, 0) != 0)
        e->followed = 0;
    else if (e->followed) st = target;

    // The volume must be readable; it is asked once per device, as every
    // file of a device shares its answer. The volume of a link is that of
    // the directory holding it, which is the link's device.
    static std::unordered_set<dev_t> volumes_read;
    if (volumes_read.find(st.st_dev) == volumes_read.end()) {
        char fs[32], root[NT_PATH_SIZE];
        uint32_t flags = 0;
        uint64_t serial = 0;
        int err = 0;
        std::string where = e->path;
        if (S_ISLNK(st.st_mode)) {
            // ntfs__volume_info would go through the link, so its directory is asked instead: /a/l
            // gives /a, /l gives the root, and a bare l gives the working directory.
            size_t slash = where.find_last_of('/');
            where = slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
        }
        if (!ntfs__volume_info(where.c_str(), fs, sizeof fs, &flags, &serial, root, sizeof root,
                               &err))
            return kd::ntops::fail(e, err);
        // Remembered only after success, so a device that failed is asked again for its next
        // entry.
        volumes_read.insert(st.st_dev);
    }
    e->nt_attrs = 1;
    e->stream_mode = 0; // plain data only here

    const nt_selection *sel = e->selection;
    e->ops = &ntfs_ops;
    e->node = nullptr;
    e->database = 0;
    // An Exchange 2000 selection outranks the special-file tree. A node without a vector is passed
    // over, and the entry stays with ntfs_ops.
    if (sel != nullptr && sel->ex2k) {
        e->ops = &ex2k_ops;
        e->database = 1;
    } else if (const nt_special_node *node = ntops__find_special(e->path);
               node != nullptr && ntops__node_ops(node) != nullptr) {
        e->ops = ntops__node_ops(node);
        e->node = node;
        e->database = database_type(ntops__node_type(node));
    }

    e->size = st.st_size;
    e->ino = st.st_ino;
    e->dev = st.st_dev;
    e->rdev = st.st_rdev;
    e->mode = st.st_mode;
    e->nlink = static_cast<uint32_t>(st.st_nlink);
    e->uid = st.st_uid;
    e->gid = st.st_gid;
    e->atime = st.st_atim.tv_sec;
    e->atime_ns = static_cast<int32_t>(st.st_atim.tv_nsec);
    e->mtime = st.st_mtim.tv_sec;
    e->mtime_ns = static_cast<int32_t>(st.st_mtim.tv_nsec);
    e->ctime = st.st_ctim.tv_sec;
    e->ctime_ns = static_cast<int32_t>(st.st_ctim.tv_nsec);
    // st_blocks counts 512-byte units: a 1048576-byte file with 8 blocks holds 4096 bytes and is
    // sparse. An empty file is not, as 0 < 0 fails.
    e->sparse = S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size;
    if (e->database) {
        // Fixed attributes, so that no incremental date ever leaves it out.
        e->mode = NT_DB_MODE;
        // Level 3 becomes a directory, level 4 stays a file; a database found through the tree
        // keeps the file mode.
        if (sel != nullptr && sel->ex2k && sel->level < NT_EX2K_FILE_LEVEL) e->mode = NT_DB_DIR_MODE;
        e->nlink = 1;
        e->mtime = e->ctime = NT_DB_TIME;
        e->mtime_ns = e->ctime_ns = 0;
        e->sparse = 0;
    }
    return 0;
}

extern "C" int ntops__attach(nt_entry *e)
{
    const unsigned k = e->kinds;
    // The first kind that matches decides, and these returns come before the wide path is filled
    // or the record is read.
    if (k & (NT_KIND_MSEX | NT_KIND_SQL)) {
        e->ops = &ntex_ops;
        return 1;
    }
    if (k & NT_KIND_EX2K) {
        e->ops = &ex2k_ops;
        return 1;
    }
    if (k & NT_KIND_DIRECTORY) {
        e->ops = &ntad_ops;
        return 1;
    }
    if (k & NT_KIND_CLUSTER) {
        e->ops = &ntcc_ops;
        return 1;
    }
    if (k & NT_KIND_CERTIFICATES) {
        e->ops = &ntcs_ops;
        return 1;
    }
    if (k & NT_KIND_REMOVABLE) {
        e->ops = &ntsm_ops;
        return 1;
    }
    e->ops = &ntfs_ops;
    nt_attr_record *r = e->attrp;
    // A real wide name is kept; otherwise it is rebuilt from the narrow path.
    if (!e->wide_name) copy_wide(e->wpath, ntfs__to_wide(e->path));
    if (r == nullptr) {
        if (kd::ntops::debug_level() > 0)
            cvdebugnt("    NTFS:  NULL attrp for \"%s\", linkflag %c\n", e->path,
                      e->typeflag ? e->typeflag : '-');
        return 1;
    }
    // Rewrites the record itself. The switch has no registry case, so such an entry goes on to the
    // tree lookup below.
    if (r->extra_offset != 0) r->type = NT_TYPE_REGISTRY;
    switch (r->type) {
    case NT_TYPE_EXCHANGE:
        e->ops = &ntex_ops;
        return 1;
    case NT_TYPE_DIRECTORY:
        e->ops = &ntad_ops;
        return 1;
    case NT_TYPE_CERTIFICATES:
        e->ops = &ntcs_ops;
        return 1;
    case NT_TYPE_CLUSTER:
        e->ops = &ntcc_ops;
        return 1;
    case NT_TYPE_REMOVABLE:
        e->ops = &ntsm_ops;
        return 1;
    case NT_TYPE_EXCHANGE2000:
        e->ops = &ex2k_ops;
        return 1;
    default:
        break;
    }
    const nt_special_node *node = ntops__find_special(e->path);
    if (node == nullptr) return 1;
    // The tree must agree with the archived type. On a mismatch the entry is still restored
    // through ntfs_ops, with a warning and no node.
    if (ntops__node_type(node) != r->type) {
        cvwarn("filetype mismatch for %s\n", e->path);
        return 1;
    }
    // Unlike at backup, a node without a vector is still recorded, while ntfs_ops stays in place.
    if (ntops__node_ops(node) != nullptr) e->ops = ntops__node_ops(node);
    e->node = node;
    return 1;
}
