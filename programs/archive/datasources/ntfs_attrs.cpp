// What a restore makes besides data (directories, links, special files)
// and the metadata it puts back; the backup's checks on a file.
#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntfs.h"

using kd::ntops::fail;
using kd::ntops::fail_errno;

namespace
{

// Puts back the metadata of a restored entry, makes directories, special files and links, and
// answers the backup's questions about a file. Entry points that act on a leaf name first take it
// from open_parent, which also fills e->dirfd, so later calls work relative to that directory.
// Metadata comes from the attribute record in e->attrp when there is one, else from the header
// fields in the entry. A directory is handled in two passes: ntfs__set_attrs gives it provisional
// permissions, and ntfs__set_dir_attrs applies the full set once it has been filled.
uint32_t get32(const unsigned char *p)
{
    // The top byte is widened before its shift, since from 0x80 on it would run into the sign bit
    // of an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The id of a user ('u') or group name here, looked up once; -1 when the
// name has no account.
int64_t id_of(int kind, const char *name)
{
    // The kind is part of the key, so a user and a group of the same name keep separate ids. A
    // name that was not found stays in the map as -1 and is not looked up again.
    static std::map<std::pair<int, std::string>, int64_t> ids;
    auto [it, added] = ids.try_emplace({kind, name}, -1);
    if (added) {
        char buf[4096];
        if (kind == 'u') {
            struct passwd pw, *p = nullptr;
            if (getpwnam_r(name, &pw, buf, sizeof buf, &p) == 0 && p != nullptr) it->second = pw.pw_uid;
        } else {
            struct group gr, *g = nullptr;
            if (getgrnam_r(name, &gr, buf, sizeof buf, &g) == 0 && g != nullptr) it->second = gr.gr_gid;
        }
    }
    // The wide signed result keeps every 32-bit id apart from the -1 that means not found.
    return it->second;
}

bool is_root()
{
    // Asked once per process; a later change of the effective user is not noticed.
    static const bool root = geteuid() == 0;
    return root;
}

// A file still open for writing is set through its descriptor: the one
// just made, never a link.
bool through_fd(const nt_entry *e)
{
    return e->fd >= 0 && e->writing;
}

// Owner by name when the name exists here, else by id; root only.
int restore_owner(nt_entry *e, const char *leaf)
{
    // Not an error for other users: the file stays with the account that runs the restore, and the
    // remaining steps go on.
    if (!is_root()) return 0;
    const nt_attr_record *r = e->attrp;
    uid_t uid = r != nullptr ? r->uid : e->uid;
    gid_t gid = r != nullptr ? r->gid : e->gid;
    if (r != nullptr && r->owner[0])
        if (int64_t id = id_of('u', r->owner); id >= 0) uid = static_cast<uid_t>(id);
    if (r != nullptr && r->group[0])
        if (int64_t id = id_of('g', r->group); id >= 0) gid = static_cast<gid_t>(id);
    // By name, a link itself changes owner and not what it points to.
    const int rc = through_fd(e) ? fchown(e->fd, uid, gid) : fchownat(e->dirfd, leaf, uid, gid, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return fail_errno(e);
    return 0;
}

// The record's ACLs and extended attributes.
int restore_items(nt_entry *e, bool is_link)
{
    const nt_attr_record *r = e->attrp;
    if (r == nullptr || ntops__option(NTOPS_OPT_NO_EXT_ATTR)) return 0;
    // Each item is an 8-byte head (kind, zero, two bytes of name length, four of value length),
    // then name and value without padding. A 6-byte name with a 3-byte value takes 17 bytes, so
    // the next item starts 17 further on. The lengths are not checked again here: items_sound did
    // that when the record was decoded.
    for (int at = 0; at + 8 <= r->items_length;) {
        const unsigned char *it = r->items + at;
        int name_len = it[2] | (it[3] << 8);
        int value_len = static_cast<int>(get32(it + 4));
        std::string name(reinterpret_cast<const char *>(it + 8), static_cast<size_t>(name_len));
        const unsigned char *value = it + 8 + name_len;
        at += 8 + name_len + value_len;
        int kind = it[0];
        // Links are left out because acl_set_file would follow them to their target. Kinds without
        // a branch here, such as the wide name, are passed over.
        if ((kind == NTFS_ITEM_ACCESS_ACL || kind == NTFS_ITEM_DEFAULT_ACL) && !is_link) {
            // The value has no terminating zero in the record, and acl_from_text needs one.
            std::string text(reinterpret_cast<const char *>(value), static_cast<size_t>(value_len));
            acl_t acl = acl_from_text(text.c_str());
            if (acl == nullptr) return fail(e, ER_SYSTEM_BASE + EINVAL);
            int rc = acl_set_file(e->path, kind == NTFS_ITEM_ACCESS_ACL ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT, acl);
            acl_free(acl);
            if (rc != 0) return fail_errno(e);
        } else if (kind == NTFS_ITEM_XATTR) {
            // Anything outside the "user." namespace counts as privileged: "user.note" does not,
            // "security.capability" does. Without root such an attribute is skipped, so that it
            // does not fail the whole entry.
            bool privileged = name.compare(0, 5, "user.") != 0;
            if (privileged && !is_root()) continue;
            if (lsetxattr(e->path, name.c_str(), value, static_cast<size_t>(value_len), 0) != 0)
                return fail_errno(e);
        }
    }
    return 0;
}

int restore_times(nt_entry *e, const char *leaf)
{
    // The times then stay as the restore itself left them.
    if (ntops__option(NTOPS_OPT_USE_CURRENT_DTM)) return 0;
    struct timespec ts[2];
    const nt_attr_record *r = e->attrp;
    if (r != nullptr) {
        // Without this flag the record's nanoseconds are ignored and whole seconds are set.
        bool ns = (r->record_flags & NTFS_REC_NS_TIMES) != 0;
        ts[0] = {static_cast<time_t>(r->atime), ns ? r->atime_ns : 0};
        ts[1] = {static_cast<time_t>(r->mtime), ns ? r->mtime_ns : 0};
    } else {
        // A header access time of 0 counts as not given: the file keeps the one it has, while the
        // modification time is set regardless.
        ts[0] = {0, UTIME_OMIT};
        if (e->atime != 0) ts[0] = {static_cast<time_t>(e->atime), e->atime_ns};
        ts[1] = {static_cast<time_t>(e->mtime), e->mtime_ns};
    }
    const int rc = through_fd(e) ? futimens(e->fd, ts) : utimensat(e->dirfd, leaf, ts, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return fail_errno(e);
    return 0;
}

// Everything, in the order that keeps each step: owner (which clears the
// set-id bits), mode, ACLs (which set the group bits), attributes, times.
int restore_all(nt_entry *e)
{
    const char *leaf = kd::ntops::open_parent(e);
    if (leaf == nullptr) return -1;
    bool is_link = false;
    // A file open for writing was created by the restore as a regular file, so only entries
    // reached by name need the test for a link.
    if (!through_fd(e)) {
        struct stat st;
        if (fstatat(e->dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(e);
        is_link = S_ISLNK(st.st_mode);
    }
    if (restore_owner(e, leaf) < 0) return -1;
    uint32_t mode = e->attrp != nullptr ? e->attrp->mode : e->mode;
    // The mask drops the file type, so 0100644 is set as 0644. A link is skipped, because fchmodat
    // without flags would change its target.
    if (through_fd(e) ? fchmod(e->fd, mode & 07777) != 0
                      : !is_link && fchmodat(e->dirfd, leaf, mode & 07777, 0) != 0)
        return fail_errno(e);
    if (restore_items(e, is_link) < 0) return -1;
    if (restore_times(e, leaf) < 0) return -1;
    // Success is 1 here, while the single steps return 0.
    return 1;
}

bool is_dir_entry(const nt_entry *e)
{
    return S_ISDIR(e->mode) || (e->attrp != nullptr && (e->attrp->nt_attributes & NTFS_ATTR_DIRECTORY));
}

} // namespace

extern "C" int ntfs__set_attrs(nt_entry *e)
{
    e->error = 0;
    if (is_dir_entry(e)) {
        // Only the permission bits until the restore leaves the directory,
        // and the owner's write and search so that it can fill it.
        const char *leaf = kd::ntops::open_parent(e);
        if (leaf == nullptr) return -1;
        uint32_t mode = e->attrp != nullptr ? e->attrp->mode : e->mode;
        // A directory archived as 0555 becomes 0755 for now; ntfs__set_dir_attrs puts 0555 back.
        if (fchmodat(e->dirfd, leaf, (mode & 07777) | S_IWUSR | S_IXUSR, 0) != 0) return fail_errno(e);
        return 1;
    }
    // open_for_writing refuses such a file, so there is nothing to set; it still counts as
    // success.
    if (e->attrp != nullptr && (e->attrp->nt_attributes & NTFS_ATTR_ENCRYPTED)) return 1;
    return restore_all(e);
}

// To be called after the last entry inside the directory is made, since each new entry changes the
// directory's modification time and a read-only mode would stop an ordinary user from adding more.
extern "C" int ntfs__set_dir_attrs(nt_entry *e)
{
    e->error = 0;
    return restore_all(e);
}

extern "C" int ntfs__make_node(nt_entry *e)
{
    e->error = 0;
    const char *leaf = kd::ntops::open_parent(e);
    if (leaf == nullptr) return -1;
    if (kd::ntops::clear_leaf(e, leaf, ntops__option(NTOPS_OPT_KEEP_EXISTING) != 0) < 0) return -1;
    uint32_t type = e->mode & S_IFMT;
    if (type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK)
        return fail(e, ER_SYSTEM_BASE + EINVAL);
    // Only the owner has access until ntfs__set_attrs applies the archived mode.
    if (mknodat(e->dirfd, leaf, type | 0600, static_cast<dev_t>(e->rdev)) != 0) return fail_errno(e);
    return 0;
}

extern "C" int ntfs__make_dir(nt_entry *e)
{
    e->error = 0;
    const char *leaf = kd::ntops::open_parent(e);
    if (leaf == nullptr) return -1;
    // A directory that is already there gets its own error code, which lets the caller tell it
    // from a real failure; created_dir is then left untouched.
    if (mkdirat(e->dirfd, leaf, 0700) != 0) return fail(e, errno == EEXIST ? NT_ERR_EXISTS : ER_SYSTEM_BASE + errno);
    e->created_dir = 1;
    return 0;
}

extern "C" int ntfs__link(nt_entry *e, const wchar_t *target)
{
    e->error = 0;
    std::string to = ntfs__to_narrow(target, nullptr);
    const char *leaf = kd::ntops::open_parent(e);
    if (leaf == nullptr) return -1;
    if (kd::ntops::clear_leaf(e, leaf, ntops__option(NTOPS_OPT_KEEP_EXISTING) != 0) < 0) return -1;
    // A relative target counts from the working directory, not from the new link's parent. With no
    // flags, a target that is a symbolic link is linked itself and not followed.
    if (linkat(AT_FDCWD, to.c_str(), e->dirfd, leaf, 0) != 0) return fail_errno(e);
    return 0;
}

extern "C" int ntfs__make_symlink(nt_entry *e, const char *target)
{
    e->error = 0;
    const char *leaf = kd::ntops::open_parent(e);
    if (leaf == nullptr) return -1;
    if (kd::ntops::clear_leaf(e, leaf, ntops__option(NTOPS_OPT_KEEP_EXISTING) != 0) < 0) return -1;
    // The target is stored as plain text and need not exist.
    if (symlinkat(target, e->dirfd, leaf) != 0) return fail_errno(e);
    return 0;
}

extern "C" int ntfs__read_link(nt_entry *e, char *buffer, int size)
{
    const char *name = nullptr;
    const int at = kd::ntops::lookup_at(e, &name);
    ssize_t n = readlinkat(at, name, buffer, static_cast<size_t>(size));
    if (n < 0) return fail_errno(e);
    // readlinkat cuts silently and adds no zero, so a full buffer means the text may be
    // incomplete. With size 8, a target of 7 characters fits with its terminator; one of 8 or more
    // fails.
    if (n >= size) return fail(e, ER_SYSTEM_BASE + ENAMETOOLONG);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// Returns 1 for an ordinary entry and 0 for the root of a mount.
extern "C" int ntfs__is_plain(nt_entry *e)
{
    // Stating the entry told it already, unless it is read from elsewhere.
    if (e->mount_root_known && e->substitute == nullptr) return !e->mount_root;
    const char *path = kd::ntops::read_path(e);
    struct statx sx;
    // The mask says whether the mount-root bit is reported at all; if it is not, the comparison
    // with the parent below decides.
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
    struct stat self, parent;
    if (lstat(path, &self) != 0 || !S_ISDIR(self.st_mode)) return 1;
    std::string up = std::string(path) + "/..";
    if (stat(up.c_str(), &parent) != 0) return 1;
    // A mounted directory lies on another device than its parent. The root directory is its own
    // parent, so equal inodes mark it as a mount root too.
    return self.st_dev == parent.st_dev && self.st_ino != parent.st_ino;
}

extern "C" int ntfs__reset_atime(nt_entry *e)
{
    // Nothing needs undoing when the file was opened with O_NOATIME.
    if (ntops__option(NTOPS_OPT_UPDATE_DTU) || e->atime_kept) return 0;
    struct timespec ts[2] = {{static_cast<time_t>(e->atime), e->atime_ns}, {0, UTIME_OMIT}};
    const char *name = nullptr;
    const int at = kd::ntops::lookup_at(e, &name);
    if (utimensat(at, name, ts, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(e);
    return 0;
}

// Compares the modification time now with the one noted in the entry, down to the nanosecond. A
// file that can no longer be stated counts as unchanged.
extern "C" int ntfs__changed(nt_entry *e)
{
    // The open descriptor is the file whose data was read.
    struct stat st;
    const char *name = nullptr;
    const int at = kd::ntops::lookup_at(e, &name);
    if (e->fd >= 0 ? fstat(e->fd, &st) != 0
                   : fstatat(at, name, &st, e->followed ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mtim.tv_sec != e->mtime || st.st_mtim.tv_nsec != e->mtime_ns;
}

// Both name buffers must hold NT_OWNER_SIZE bytes. Without a record it returns 0 and writes to
// none of the outputs.
extern "C" int ntfs__owner_names(nt_entry *e, char *owner, int *owner_known, char *group,
                                 int *group_known)
{
    nt_attr_record *r = e->attrp;
    if (r == nullptr) return 0;
    std::memcpy(owner, r->owner, NT_OWNER_SIZE);
    std::memcpy(group, r->group, NT_OWNER_SIZE);
    *owner_known = (r->record_flags & NTFS_REC_OWNER_KNOWN) != 0;
    *group_known = (r->record_flags & NTFS_REC_GROUP_KNOWN) != 0;
    // The marks are handed out once: a second call still copies the names but reports both as not
    // known.
    r->record_flags &= ~static_cast<uint32_t>(NTFS_REC_OWNER_KNOWN | NTFS_REC_GROUP_KNOWN);
    return 1;
}
