/* Access lists of the installation's directories as POSIX ACLs. The
 * administrators (root, the logon account, the operator group and the
 * owner) get rwx; the users (group "users" and others) what their
 * descriptor gives. An entry that children inherit is a default entry;
 * one that only children get is a default entry alone. Every list replaces
 * the whole ACL, so nothing comes from the parent.
 *
 * A file's access on Linux is its mode, which the package or the program
 * that made the file chose: the lists go on directories, and files made
 * later get them through the default entries (less what their creator's
 * mode leaves out, so a text file gains no execute bit). temp is open to
 * every user as /tmp is: sticky, so nobody removes or replaces another's
 * file there, and what is made in it is not writable by the users. The
 * walk opens each name below the directory it listed without following a
 * link, so a link put in a user's place leads the root nowhere. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <acl/libacl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kd::cfg
{

namespace
{

constexpr acl_perm_t kFull = ACL_READ | ACL_WRITE | ACL_EXECUTE;
constexpr acl_perm_t kReadExecute = ACL_READ | ACL_EXECUTE;
constexpr acl_perm_t kReadWrite = ACL_READ | ACL_WRITE | ACL_EXECUTE;

// What the user class gets: on the object itself, and as default entries.
// Read and write and full control are both rwx here: the bits that tell
// them apart on Windows (taking ownership, changing the list) belong to the
// owner on Linux.
struct UserDescriptor {
    bool any;
    acl_perm_t access, inherited;
};
// Lists 1 to 6. db's entries reach only the folder's children on Windows
// and not their children; a default entry reaches them all, which gives
// the same r-x. temp's users get full control of what is made there on
// Windows; here that would let any user rewrite root's logs, so they read
// it, and the sticky bit keeps each user's own files theirs.
const UserDescriptor kLists[] = {
    {false, 0, 0},                      // 1 admin, apache
    {true, kReadExecute, kReadExecute}, // 2 the root
    {true, kReadWrite, kReadExecute},   // 3 temp
    {true, kReadExecute, kReadExecute}, // 4 programs
    {true, kReadExecute, kReadExecute}, // 5 db
    {true, kReadExecute, 0},            // 6 the configuration file
};

struct Entry {
    acl_tag_t tag;
    id_t id;
    acl_perm_t perms;
};

// The trustees a run uses: named groups and users with their ids.
struct Trustees {
    std::vector<Entry> admins; // named entries besides the owner
    bool users_group = false;
    gid_t users_gid = 0;
};

Trustees cfg__resolve_trustee(const char *account)
{
    Trustees t;
    // Administrators and LocalSystem are both root.
    t.admins.push_back({ACL_GROUP, 0, kFull});
    t.admins.push_back({ACL_USER, 0, kFull});
    std::string op = setting("KDOPERATORGROUP", "backup");
    if (struct group *g = getgrnam(op.c_str())) t.admins.push_back({ACL_GROUP, g->gr_gid, kFull});
    std::string a = account != nullptr ? account : "";
    if (a.compare(0, 2, ".\\") == 0) a = a.substr(2);
    // The logon account; LocalSystem is root already, an unknown one is
    // left out.
    if (!a.empty() && strcasecmp(a.c_str(), "LocalSystem") != 0)
        if (struct passwd *p = getpwnam(a.c_str()))
            if (p->pw_uid != 0) t.admins.push_back({ACL_USER, p->pw_uid, kFull});
    if (struct group *g = getgrnam("users")) {
        t.users_group = true;
        t.users_gid = g->gr_gid;
    }
    return t;
}

std::vector<Entry> cfg__build_access_entries(const Trustees &t, bool with_users, acl_perm_t users,
                                             acl_perm_t owner)
{
    std::vector<Entry> entries = {
        {ACL_USER_OBJ, 0, owner}, {ACL_GROUP_OBJ, 0, 0}, {ACL_OTHER, 0, with_users ? users : 0}};
    for (const Entry &e : t.admins)
        entries.push_back(e);
    if (with_users && t.users_group) entries.push_back({ACL_GROUP, t.users_gid, users});
    return entries;
}

// An ACL from entries; owner, owning group, other and mask are set.
acl_t cfg__build_access_list(const Trustees &t, bool with_users, acl_perm_t users, acl_perm_t owner)
{
    std::vector<Entry> entries = cfg__build_access_entries(t, with_users, users, owner);
    acl_t acl = acl_init(static_cast<int>(entries.size() + 1));
    if (acl == nullptr) return nullptr;
    for (const Entry &e : entries) {
        // One entry per qualifier: a second one for the same id widens it.
        acl_entry_t ent = nullptr;
        bool found = false;
        if (e.tag == ACL_USER || e.tag == ACL_GROUP) {
            for (int w = ACL_FIRST_ENTRY; acl_get_entry(acl, w, &ent) == 1; w = ACL_NEXT_ENTRY) {
                acl_tag_t tag;
                acl_get_tag_type(ent, &tag);
                if (tag != e.tag) continue;
                id_t *q = static_cast<id_t *>(acl_get_qualifier(ent));
                bool same = q != nullptr && *q == e.id;
                acl_free(q);
                if (same) {
                    found = true;
                    break;
                }
            }
        }
        acl_permset_t ps;
        if (!found) {
            if (acl_create_entry(&acl, &ent) != 0) break;
            acl_set_tag_type(ent, e.tag);
            if (e.tag == ACL_USER || e.tag == ACL_GROUP) acl_set_qualifier(ent, &e.id);
            acl_get_permset(ent, &ps);
            acl_clear_perms(ps);
        } else {
            acl_get_permset(ent, &ps);
        }
        for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
            if (e.perms & p) acl_add_perm(ps, p);
        acl_set_permset(ent, ps);
    }
    acl_calc_mask(&acl);
    return acl;
}

// The list on the directory open as fd (path names it for the default
// entries, through the descriptor); 0 or errno.
int apply(int fd, int list, const Trustees &t)
{
    const UserDescriptor &d = kLists[list - 1];
    acl_t access = cfg__build_access_list(t, d.any, d.access, kFull);
    if (access == nullptr) return errno;
    int rc = acl_set_fd(fd, access);
    int e = errno;
    acl_free(access);
    if (rc != 0) return e;
    acl_t def = cfg__build_access_list(t, d.any && d.inherited != 0, d.inherited, kFull);
    if (def == nullptr) return errno;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    rc = acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, def);
    e = errno;
    acl_free(def);
    if (rc != 0) return e;
    if (list != CFG_LIST_TEMP) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || fchmod(fd, (st.st_mode & 07777) | S_ISVTX) != 0) return errno;
    return 0;
}

// The list on name below the directory dirfd (AT_FDCWD for a path) and,
// for a directory that is walked, below it. Links are left alone: they
// could lead out of the installation; so are files (their mode stays).
int protect_at(int dirfd, const char *name, int list, const Trustees &t, bool walk)
{
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_PATH);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    ::close(fd);
    if (!S_ISDIR(st.st_mode)) return 0;
    fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    int e = apply(fd, list, t);
    if (e != 0 || !walk) {
        ::close(fd);
        return e;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        e = errno;
        ::close(fd);
        return e;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *ent = readdir(d))
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names.push_back(ent->d_name);
    int listing = errno;
    for (const std::string &n : names)
        protect_at(::dirfd(d), n.c_str(), list, t, true);
    closedir(d);
    return listing;
}

int protect(const std::string &path, int list, const Trustees &t, bool walk)
{
    return protect_at(AT_FDCWD, path.c_str(), list, t, walk);
}

struct PathRow {
    const char *rel;
    bool dir, create;
    int list;
};
const PathRow kPaths[] = {
    {"", true, false, CFG_LIST_ROOT},
    {"/admin", true, false, CFG_LIST_ADMIN_ONLY},
    {"/apache", true, false, CFG_LIST_ADMIN_ONLY},
    {"/bin", true, true, CFG_LIST_PROGRAMS},
    {"/db", true, true, CFG_LIST_DB},
    {"/db/kdconfig.txt", false, true, CFG_LIST_CONFIG_FILE},
    {"/device", true, true, CFG_LIST_PROGRAMS},
    {"/drv", true, false, CFG_LIST_PROGRAMS},
    {"/help", true, true, CFG_LIST_PROGRAMS},
    {"/samples", true, false, CFG_LIST_PROGRAMS},
    {"/temp", true, true, CFG_LIST_TEMP},
};

} // namespace

} // namespace kd::cfg

int cfg__is_fat_volume(const char *path, int *is_fat, int *err)
{
    *err = 0;
    *is_fat = 0;
    if (getxattr(path, "system.posix_acl_access", nullptr, 0) >= 0) return 1;
    if (errno == ENOTSUP) {
        *is_fat = 1;
        return 1;
    }
    if (errno == ENODATA) return 1;
    *err = errno;
    return 0;
}

int cfg__protect_path(const char *path, int list, const char *account, int walk, int *err)
{
    *err = 0;
    if (path == nullptr || list < 1 || list > 6) return *err = EINVAL, 0;
    int e = kd::cfg::protect(path, list, kd::cfg::cfg__resolve_trustee(account), walk != 0);
    if (e != 0) return *err = e, 0;
    return 1;
}

int cfg__protect_installation(const char *root, const char *account, char *failure)
{
    using namespace kd::cfg;
    char text[CFG_TEXT_MAX] = "";
    std::string r = root != nullptr ? root : "";
    int is_fat = 0, err = 0;
    int result = 1;
    if (r.empty()) {
        cfg__record_failure("GetFullPathName", ENOENT, text, sizeof text);
        result = 0;
    } else if (!cfg__is_fat_volume(r.c_str(), &is_fat, &err)) {
        cfg__record_failure("GetVolumeInformation", err, text, sizeof text);
        result = 0;
    } else if (!is_fat) {
        Trustees t = cfg__resolve_trustee(account);
        for (const PathRow &p : kPaths) {
            std::string path = r + p.rel;
            struct stat st;
            int e = 0;
            char op[CFG_TEXT_MAX];
            if (lstat(path.c_str(), &st) != 0) {
                if (errno != ENOENT) {
                    e = errno;
                    std::snprintf(op, sizeof op, "getting security info for %s", path.c_str());
                } else if (!p.create) {
                    result = 1;
                    continue;
                } else {
                    int fd = -1;
                    bool made =
                        p.dir ? mkdir(path.c_str(), 0755) == 0
                              : (fd = ::open(path.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             0644)) >= 0;
                    if (fd >= 0) ::close(fd);
                    if (!made) {
                        e = errno;
                        std::snprintf(op, sizeof op, "creating %s", path.c_str());
                    }
                }
            }
            if (e == 0) {
                e = protect(path, p.list, t, p.rel[0] != '\0');
                std::snprintf(op, sizeof op, "setting security info on %s", path.c_str());
            }
            result = e == 0;
            if (e != 0) cfg__record_failure(op, e, text, sizeof text);
        }
    }
    if (failure != nullptr) std::snprintf(failure, CFG_TEXT_MAX, "%s", text);
    return result;
}

void cfg__mark_reboot_pending(const char *root)
{
    // Without a root the marker would land in /temp.
    if (root == nullptr || *root == '\0') return;
    std::string path = std::string(root) + "/temp/boot_req";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string r = root;
    if (::write(fd, r.data(), r.size()) < 0) {
    }
    ::close(fd);
    if (unlink(path.c_str()) != 0)
        kd::cfg::message("Install has failed to delete the file " + path +
                         ". Please take appropriate action to delete this file.");
}
