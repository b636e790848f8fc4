/* Free space, volume usage and the list of mounted volumes. */
#include <cerrno>
#include <mntent.h>
#include <string>
#include <sys/statvfs.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

/* The volume holding path: the nearest part of it that exists decides, so
 * a path still to be made is answered for the volume it will land on. */
int volume_of(const char *path, struct statvfs *vfs)
{
    std::string at = ".";
    // A null or empty path stands for the working directory.
    if (path != nullptr && path[0] != '\0') {
        char mapped[CS_PATH_MAX];
        if (!kd::cs::map_path(mapped, path)) return kd::fs::sys_err(errno);
        at = mapped;
    }
    // Only a missing name climbs to its parent; other errors end the search. "/data/new/x" is
    // tried, then "/data/new", then "/data"; a relative "a/b" ends at ".". Each turn shortens the
    // path or reaches "/" or ".", so the loop ends.
    for (;;) {
        if (statvfs(at.c_str(), vfs) == 0) return 0;
        if (errno != ENOENT || at == "/" || at == ".") return kd::fs::sys_err(errno);
        size_t slash = at.find_last_of('/');
        if (slash == std::string::npos)
            at = ".";
        else if (slash == 0)
            at = "/";
        else
            at.resize(slash);
    }
}

// Accepts a half-built entry: members not yet filled are null and skipped.
void free_volume(fs__volume *v)
{
    if (v->type != nullptr) mm__free("FSPfs/fs ls type", v->type);
    if (v->root != nullptr) mm__free("FSPfs/fs ls name", v->root);
    if (v->label != nullptr) mm__free("FSPfs/fs ls devname", v->label);
    mm__free("FSPfs/fs ls", v);
}

} // namespace

// Both counts are in units of block_size. free_blocks includes blocks reserved for privileged
// users, avail_blocks does not. The outputs are untouched on failure.
int fs__free_space(const char *path, int *block_size, uint64_t *free_blocks, uint64_t *avail_blocks,
                   int *err)
{
    *err = 0;
    struct statvfs vfs;
    if ((*err = volume_of(path, &vfs)) != 0) return 0;
    *block_size = static_cast<int>(vfs.f_frsize);
    *free_blocks = vfs.f_bfree;
    *avail_blocks = vfs.f_bavail;
    return 1;
}

int fs__stat(const char *path, uint64_t *total, uint64_t *used, uint64_t *free_bytes, int *err)
{
    *err = 0;
    struct statvfs vfs;
    if ((*err = volume_of(path, &vfs)) != 0) return 0;
    // Widened to 64 bits before multiplying. With a unit of 4096, 1000 blocks and 250 free, total
    // is 4096000, free 1024000 and used 3072000.
    uint64_t unit = vfs.f_frsize;
    *total = unit * vfs.f_blocks;
    *free_bytes = unit * vfs.f_bfree;
    *used = unit * (vfs.f_blocks - vfs.f_bfree);
    return 1;
}

// Returns the volumes in mount table order, to be released with fs__ls_free. Null means an
// unreadable table or no volumes, with a count of 0 in both cases.
fs__volume *fs__list(int *count)
{
    *count = 0;
    FILE *mounts = setmntent("/proc/self/mounts", "r");
    if (mounts == nullptr) return nullptr;
    fs__volume *head = nullptr, **tail = &head;
    struct mntent m;
    char buf[4096];
    while (getmntent_r(mounts, &m, buf, sizeof buf) != nullptr) {
        struct statvfs vfs;
        // File systems without storage, such as proc, report zero blocks and are left out.
        if (statvfs(m.mnt_dir, &vfs) != 0 || vfs.f_blocks == 0) continue;
        auto *v = static_cast<fs__volume *>(mm__calloc("FSPfs/fs ls", 1, sizeof(fs__volume)));
        if (v == nullptr) continue;
        // Copies are needed because the strings of m lie in buf, which the next turn overwrites.
        v->type = tx__malloc_and_copy("FSPfs/fs ls type", m.mnt_type);
        v->root = tx__malloc_and_copy("FSPfs/fs ls name", m.mnt_dir);
        v->label = tx__malloc_and_copy("FSPfs/fs ls devname", m.mnt_fsname);
        // A volume that cannot be completed is dropped before it is linked or counted, and the
        // rest are still listed.
        if (v->type == nullptr || v->root == nullptr || v->label == nullptr) {
            free_volume(v);
            continue;
        }
        uint64_t unit = vfs.f_frsize;
        v->total = unit * vfs.f_blocks;
        v->free = unit * vfs.f_bfree;
        v->used = unit * (vfs.f_blocks - vfs.f_bfree);
        *tail = v;
        // tail holds the address of the link to fill next, so the first entry needs no special
        // case.
        tail = &v->next;
        ++*count;
    }
    endmntent(mounts);
    return head;
}

void fs__ls_free(fs__volume **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        // Read before the entry that holds it is freed. The caller's pointer ends as null, so a
        // repeated call does nothing.
        fs__volume *next = (*list)->next;
        free_volume(*list);
        *list = next;
    }
}
