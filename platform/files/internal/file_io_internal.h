/* What the files of the file module share; not exported. */
#ifndef KD_PLATFORM_FILE_IO_INTERNAL_H
#define KD_PLATFORM_FILE_IO_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"

namespace kd::fs
{

/* Native paths on this platform are POSIX paths: the file operations split
 * and join them under the slash syntax, so a backslash or a colon stays part
 * of a name. */
constexpr int native_syntax = FS_SYNTAX_SLASH;

/* One entry of the forced directory-mode list. */
struct ForcedMode {
    std::string directory;
    int mode;
    int error;
};

/* Per-thread state of the file module. */
struct ModuleState {
    int huge_files = 0;
    int huge_dirs = 0;
    std::vector<ForcedMode> forced;
};

/* The calling thread's state, or null before fs__init. */
ModuleState *state();

/* A system error code for an errno value. */
inline int sys_err(int e)
{
    return ER_SYSTEM_BASE + e;
}

/* The process file-creation mask, read without changing it. */
mode_t current_umask();

/* Copies text into name (name_size bytes) when name is not null; false
 * when it does not fit. */
bool store(char *name, int name_size, const char *text);

/* Sets *which and *err, names the file at fault in name, and returns 0. */
int fail(int which_value, int error, int *which, int *err, char *name, int name_size,
         const char *at);

/* fs__open64 on a path already mapped, with extra_oflags added to the
 * open(2) flags; false with *err set. */
bool open_mapped(const char *mapped, int flags, int mode, int extra_oflags, int *handle, int *err);

/* The entry fs__walk is visiting, for the copies its visit routine makes of
 * it: the entry is opened in the directory the walk holds open instead of
 * being looked up again by its path, and the parallel entry in its
 * directory, opened once for the files copied into it. */
struct VisitedEntry {
    char path[FS_PATH_MAX]; /* the entry's path as handed to the visit routine */
    int dirfd;              /* the directory holding it (AT_FDCWD for the start) */
    const char *raw;        /* its name there, as stored */
    bool has_parallel;
    char parallel[FS_PATH_MAX]; /* the parallel entry's path as handed over */
    int target_fd;              /* the parallel entry's directory (O_PATH), or -1 */
    char target[CS_PATH_MAX];   /* the mapped path that target_fd was opened by */
};

/* The entry being visited on the calling thread, or null outside the
 * visits of fs__walk. */
VisitedEntry *visited_entry();

/* Records the sharing of a fresh open of mapped_path as fd (access an FS_O_
 * access value, flags its FS_O_SHARE_ bits; fd_reads when fd may be read)
 * and checks it against the other opens of the file. false with *err
 * ER_SYSTEM_BASE + EBUSY on a conflict; the caller then closes fd. */
bool share_acquire(int fd, bool fd_reads, const char *mapped_path, int access, int flags, int *err);
/* Ends the sharing record of a handle about to be closed. */
void share_release(int fd);

} // namespace kd::fs

#endif
