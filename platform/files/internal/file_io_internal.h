/* Shared internals of the file module and the checked calls; not exported. */
#ifndef KD_PLATFORM_FILE_IO_INTERNAL_H
#define KD_PLATFORM_FILE_IO_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <string>

#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

namespace kd_fs
{

/* Native paths on this platform are POSIX paths: the file operations split
 * and join them under syntax 1, so a backslash or a colon stays part of a
 * name. */
constexpr int native_syntax = 1;

/* One entry of the forced directory-mode list. */
struct forced_mode {
    forced_mode *next;
    char *directory;
    int mode;
    int error;
};

/* Per-thread state of the file module (consumer 4). */
struct module_state {
    int huge_files = 0;
    int huge_dirs = 0;
    forced_mode *forced = nullptr;
};

/* The calling thread's state, or null before fs__init. */
module_state *state();

/* A system error code for an errno value. */
inline int sys_err(int e)
{
    return ER_SYSTEM_BASE + e;
}

/* True when names listed from directory are stored in mapped form. */
bool cs_is_mapped(const char *directory);

/* The caller's form of a name read from a mapped directory, in place. */
void cs_unmap_name(char *name);

/* The caller's form of an absolute path as the system reports it (such as
 * the working directory), in place: the part below the administrative
 * directory is mapped back. */
void cs_unmap_path(char *path);

/* Maps path into out (CS_PATH_MAX bytes); false with errno ENAMETOOLONG. */
bool cs_map_path(char *out, const char *path);

/* The process file-creation mask, read without changing it. */
mode_t current_umask();

/* Copies text into name (name_size bytes) when name is not null; false
 * when it does not fit. */
bool store(char *name, int name_size, const char *text);

/* Sets *which and *err, names the file at fault in name, and returns 0. */
int fail(int which_value, int error, int *which, int *err, char *name, int name_size,
         const char *at);

/* Share-mode bookkeeping of fs__open64 handles. */
bool share_acquire(int fd, const char *mapped_path, int access, int flags, int *err);
void share_release(int fd);

} // namespace kd_fs

#endif
