/* Attributes, permissions and kinds of files as status records give them. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

// Applies recorded attributes to a file and answers questions about status records from their mode
// and ownership fields. Only fs__set_attributes touches the file system, working on the mapped
// path; the other functions compute from the record they are given. Times are applied before the
// mode, so a failure in the mode step leaves the new times in place.
int fs__set_attributes(const char *path, const struct stat *status, int what, int *err)
{
    *err = 0;
    char mapped[CS_PATH_MAX];
    if (!kd::cs::map_path(mapped, path)) {
        *err = errno;
        return 0;
    }
    if (what & FS_ATTR_TIMES) {
        struct timespec times[2] = {status->st_atim, status->st_mtim};
        int rc;
        do {
            rc = utimensat(AT_FDCWD, mapped, times, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            *err = errno;
            return 0;
        }
    }
    int perm = what & FS_ATTR_MODE_ALL;
    if (perm != 0) {
        mode_t mode = status->st_mode & 07777;
        if (perm != FS_ATTR_MODE_ALL) {
            struct stat now;
            if (stat(mapped, &now) != 0) {
                *err = errno;
                return 0;
            }
            // One group of bits comes from the record and the rest from the file's present mode.
            // With FS_ATTR_MODE_LOW, a file at 04755 and a record of 0640 end at 04640.
            mode_t keep = perm == FS_ATTR_MODE_LOW ? 01777 : 06000;
            mode = (now.st_mode & 07777 & ~keep) | (status->st_mode & keep);
        }
        if (chmod(mapped, mode) != 0) {
            *err = errno;
            return 0;
        }
    }
    return 1;
}

// Returns -1 when access is granted and -2 when it is refused to a non-owner. An owner lacking
// bits gets the mode with them added: want 2 on 0100444 gives 0100644. Only one class is tested,
// so an owner is not helped by group bits.
int fs__permission(int access, const struct stat *status, int uid, int gid)
{
    if (uid == 0) return -1;
    int want = access & 7;
    bool owner = static_cast<uid_t>(uid) == status->st_uid;
    int shift = owner ? 6 : static_cast<gid_t>(gid) == status->st_gid ? 3 : 0;
    int bits = want << shift;
    int mode = static_cast<int>(status->st_mode);
    if ((mode & bits) == bits) return -1;
    return owner ? (mode | bits) : -2;
}

const char *fs__object_type_str(const struct stat *status)
{
    if (S_ISREG(status->st_mode)) return "(file)";
    if (S_ISDIR(status->st_mode)) return "(dir) ";
    if (S_ISCHR(status->st_mode)) return "(char)";
    return "(?)   ";
}

int fs__check_list_option(const struct stat *status, int action, int options)
{
    bool dir = S_ISDIR(status->st_mode);
    if (action == FS_LIST_ACTION_CHANGE)
        return (options & (dir ? FS_LIST_DIRS : FS_LIST_FILES)) != 0;
    return (options & (dir ? FS_LIST_OTHER_DIRS : FS_LIST_OTHER_FILES)) != 0;
}
