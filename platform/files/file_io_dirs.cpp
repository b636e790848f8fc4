/* Listing a directory, finding an entry, and making the directories of a
 * path with per-directory forced modes. */
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

namespace
{

// Lists directories, looks up single entries, and makes the missing directories of a path. The
// creation mode comes from the caller unless the module state's forced list holds an entry for
// that directory, matched by its exact string. fs__force_vfy_dirs_mode adds or updates those
// entries and vfy reads them, so an entry must be registered before the fs__vfy_dirs call it is to
// affect. Failures are reported by returning 0 with *err set.
kd::fs::ForcedMode *find_forced(const char *directory)
{
    kd::fs::ModuleState *s = kd::fs::state();
    if (s == nullptr) return nullptr;
    for (kd::fs::ForcedMode &f : s->forced)
        if (f.directory == directory) return &f;
    return nullptr;
}

// Recurses from the whole path towards its root: an existing level ends the recursion, and missing
// directories are made on the way back. For /a/b/c with only /a present, c and b are found
// missing, a stops the descent, then b and c are created in that order. Without is_directory the
// last component may be missing and is not created.
int vfy(const char *path, int is_directory, int mode, int *failed_length, int *err)
{
    int len = static_cast<int>(std::strlen(path));
    // A failure at this level names the whole path as the part that failed.
    auto fail = [&](int e) {
        *err = e;
        *failed_length = len;
        return 0;
    };
    struct stat st;
    if (cs__stat(path, &st) == 0) {
        if (is_directory && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        return 1;
    }
    int lookup_error = errno;
    // A forced entry matters only for a level that does not exist yet. Its mode also replaces the
    // one handed to the levels above, until one of them has its own entry; -1 forbids creation and
    // reports the stored error, or ENOENT when that is 0.
    if (kd::fs::ForcedMode *f = find_forced(path)) {
        if (f->mode == -1) return fail(f->error != 0 ? f->error : ENOENT);
        mode = f->mode;
    }
    int dir_length;
    char leaf[256];
    if (!fs__strip_leaf_com(path, &dir_length, leaf, sizeof leaf, kd::fs::native_syntax, err))
        return fail(*err);
    if (dir_length == 0) return is_directory ? fail(lookup_error) : 1;
    if (dir_length > FS_PATH_MAX - 1) return fail(FS_ERR_PATH_TOO_LONG);
    char dir[FS_PATH_MAX];
    std::memcpy(dir, path, dir_length);
    dir[dir_length] = '\0';
    // A failing parent has already set *failed_length to its own shorter length, so it is left
    // untouched here.
    if (!vfy(dir, 1, mode, failed_length, err) || !is_directory) return *err == 0;
    if (mode < 0) return fail(ENOENT);
    if (cs__mkdir(path, static_cast<mode_t>(mode)) != 0) {
        int e = errno;
        /* Somebody else made it meanwhile: that is what we wanted. */
        if (e == EEXIST && cs__stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
        return fail(e);
    }
    return 1;
}

} // namespace

int fs__enumdir(const char *directory, fs__enum_fn routine, void *arg, int *err)
{
    *err = 0;
    char mapped[CS_PATH_MAX];
    if (!kd::cs::map_path(mapped, directory)) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    DIR *d = opendir(mapped);
    if (d == nullptr) {
        *err = kd::fs::sys_err(errno);
        return 0;
    }
    bool unmap = kd::cs::is_mapped(directory);
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) *err = kd::fs::sys_err(errno);
            break;
        }
        /* The system's record is only as long as its name: copy what is there. */
        struct dirent entry;
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(&entry, e, offsetof(struct dirent, d_name));
        std::snprintf(entry.d_name, sizeof entry.d_name, "%s", e->d_name);
        if (unmap) kd::cs::unmap_name(entry.d_name);
        // The entry is a local copy that lasts for this call, so the routine must copy whatever it
        // keeps. Setting *err stops the listing and makes the whole call fail.
        routine(directory, &entry, arg, err);
        if (*err != 0) break;
    }
    if (closedir(d) != 0 && *err == 0) *err = kd::fs::sys_err(errno);
    return *err == 0;
}

// Builds an absolute path and returns its length. With working directory /srv, directory sub and
// name a.txt, the result is /srv/sub/a.txt and 14.
int fs__readdirent(const char *directory, const char *name, fs__dirent_result *result, int *err)
{
    *err = 0;
    result->length = 0;
    result->path[0] = '\0';
    std::string full;
    if (directory[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *err = kd::fs::sys_err(errno);
            return 0;
        }
        kd::cs::unmap_path(cwd);
        full = cwd;
        if (directory[0] != '\0' && std::strcmp(directory, ".") != 0)
            full += std::string("/") + directory;
    } else {
        full = directory;
    }
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
    struct stat st;
    if (cs__lstat(full.c_str(), &st) != 0) {
        *err = FS_ERR_NOT_FOUND;
        return 0;
    }
    result->length = static_cast<int>(full.size());
    // A path over 255 characters leaves result->path empty while the length is still returned, so
    // callers must check the length before using the path.
    if (full.size() <= 255) std::memcpy(result->path, full.c_str(), full.size() + 1);
    return result->length;
}

int fs__vfy_dirs(const char *path, int is_directory, int mode, int *failed_length, int *err)
{
    *err = 0;
    *failed_length = 0;
    if (std::strlen(path) > FS_PATH_MAX - 1) {
        *err = FS_ERR_PATH_TOO_LONG;
        return 0;
    }
    return vfy(path, is_directory, mode, failed_length, err);
}

int fs__force_vfy_dirs_mode(const char *directory, int mode, int error, int *err)
{
    *err = 0;
    if (kd::fs::ForcedMode *f = find_forced(directory)) {
        f->mode = mode;
        f->error = error;
        return 1;
    }
    kd::fs::ModuleState *s = kd::fs::state();
    if (s == nullptr) {
        *err = EINVAL;
        return 0;
    }
    try {
        s->forced.push_back({directory, mode, error});
    } catch (const std::bad_alloc &) {
        *err = ENOMEM;
        return 0;
    }
    return 1;
}

// Accepts any arguments, ignores them and reports success.
int fs__cleanup_dir(...)
{
    return 1;
}
