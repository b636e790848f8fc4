/* Moving a file out of the way to a free name. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

using kd::fs::fail;
using kd::fs::store;

// Moves path to the first free name built from new_name, or from path itself when none is given,
// with an optional date and a number up to 999. Each candidate is looked up first and renamed to
// only when the lookup says it does not exist; otherwise the next number is tried. On success the
// name chosen goes into name.
int fs__rename(const char *path, const char *new_name, int options, char *name, int name_size,
               int *which, int *err)
{
    *err = 0;
    *which = 0;
    const char *base = new_name != nullptr && new_name[0] != '\0' ? new_name : path;
    if (std::strlen(base) > FS_PATH_MAX - 1) {
        *err = FS_ERR_PATH_TOO_LONG;
        return 0;
    }
    struct stat st;
    // Done before the move because the status is still needed for the listing afterwards, when
    // path no longer leads to the file.
    if (cs__lstat(path, &st) != 0)
        return fail(FS_WHICH_FIRST, errno, which, err, name, name_size, path);
    std::string stem = base;
    if (options & FS_RENAME_DATED) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char suffix[40];
        // tm_year counts from 1900 and tm_mon from 0: year 125, month 2, day 7 gives ".250307".
        std::snprintf(suffix, sizeof suffix, ".%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                      local.tm_mday);
        stem += suffix;
    }
    bool numbered = (options & (FS_RENAME_NUMBER_FROM_ONE | FS_RENAME_NUMBERED)) != 0;
    std::string candidate;
    // Number 0 stands for the bare stem, which counting from one leaves out: "log", "log.1",
    // "log.2" against "log.1", "log.2".
    for (int number = (options & FS_RENAME_NUMBER_FROM_ONE) ? 1 : 0; number <= 999; number++) {
        candidate = number == 0 ? stem : stem + "." + std::to_string(number);
        if (candidate.size() > FS_PATH_MAX - 1) {
            *err = FS_ERR_PATH_TOO_LONG;
            *which = FS_WHICH_SECOND;
            return 0;
        }
        struct stat there;
        // A lookup that fails for another reason counts as a taken name. A dangling link is taken
        // too, since the link itself is examined.
        if (cs__lstat(candidate.c_str(), &there) != 0 && errno == ENOENT) {
            // Checked before the move, so that a file is not renamed to a name the caller cannot
            // be told.
            if (name != nullptr &&
                (name_size <= 0 || candidate.size() + 1 > static_cast<size_t>(name_size))) {
                *err = FS_ERR_PATH_TOO_LONG;
                *which = FS_WHICH_SECOND;
                return 0;
            }
            if (cs__rename(path, candidate.c_str()) == 0) {
                store(name, name_size, candidate.c_str());
                if (fs__check_list_option(&st, FS_LIST_ACTION_CHANGE, options)) {
                    std::printf("%s \"%s\" renamed \"%s\".\n", fs__object_type_str(&st), path,
                                candidate.c_str());
                    std::fflush(stdout);
                }
                return 1;
            }
            int e = errno;
            // Errors that settle the matter end the search, charged to the old name, the new one
            // or neither; those that mean an occupied name go on to the next number.
            switch (e) {
            case ENOENT:
            case EINVAL:
                return fail(FS_WHICH_FIRST, e, which, err, name, name_size, path);
            case EXDEV:
            case ENOSPC:
            case EROFS:
            case ENAMETOOLONG:
                return fail(FS_WHICH_SECOND, e, which, err, name, name_size, candidate.c_str());
            case ENOTDIR:
            case EISDIR:
            case ENOTEMPTY:
            case EEXIST: /* taken between the look and the rename */
                break;
            default:
                return fail(FS_WHICH_NONE, e, which, err, name, name_size, path);
            }
        }
        if (!numbered) break;
    }
    // Reached when no candidate was free; the last one tried is reported.
    return fail(FS_WHICH_SECOND, EEXIST, which, err, name, name_size, candidate.c_str());
}
