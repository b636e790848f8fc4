/* Checked file calls and the path mapping of the administrative directory.
 *
 * Names in the administrative directory come from all kinds of hosts and
 * must keep their case, so the part of a path below that directory is
 * stored in a case-preserving form:
 *   upper-case letter        "~" and the letter in lower case
 *   tilde                    "~~"
 *   dot ending the path      "~," (unless the last component is "." or "..")
 *   anything else            itself
 * Names read back from a listing there are mapped back. The directory is
 * matched as whole path components: /adminX/y is not below /admin.
 *
 * Each cs__ call is the C library call of the same name on the mapped path;
 * a path whose mapped form exceeds 259 characters fails with ENAMETOOLONG
 * before the file system is asked. */
#ifndef KD_PLATFORM_CHECKED_CALLS_H
#define KD_PLATFORM_CHECKED_CALLS_H

#include <stdio.h>
#include <sys/stat.h>

#include "platform/common/export.h"

/* Size of a mapped path buffer: 259 characters and the terminator. */
#define CS_PATH_MAX 260

/* Flags of cs__movefileex. */
#define CS_MOVEFILE_REPLACE_EXISTING 0x1
#define CS_MOVEFILE_COPY_ALLOWED 0x2
#define CS_MOVEFILE_WRITE_THROUGH 0x8

FSP_BEGIN_DECLS

/* Registers the administrative directory; 0 (errno set) when it or the
 * working directory is too long or the working directory cannot be read. */
FSP_API int cs__set_admin_dir(const char *directory);

/* Writes the form of path that the file system sees into out (CS_PATH_MAX
 * bytes); 0, or -1 with errno ENAMETOOLONG. */
FSP_API int cs__map(char *out, const char *path);

/* Changes the working directory; 0 or -1 (errno). */
FSP_API int cs__chdir(const char *path);

FSP_API int cs__access(const char *path, int mode);
FSP_API int cs__chmod(const char *path, mode_t mode);
FSP_API FILE *cs__fopen(const char *path, const char *mode);
FSP_API int cs__mkdir(const char *path, mode_t mode);
/* Moves from to to: non-zero on success, 0 on failure (errno). Without
 * CS_MOVEFILE_REPLACE_EXISTING an existing target is never replaced; with it
 * the file is flushed to disk first and replaces the target atomically. */
FSP_API int cs__movefileex(const char *from, const char *to, int flags);
/* Flags and mode are those of open(2). */
FSP_API int cs__open(const char *path, int flags, mode_t mode);
/* Never replaces an existing target (EEXIST). */
FSP_API int cs__rename(const char *from, const char *to);
FSP_API int cs__rmdir(const char *path);
FSP_API int cs__stat(const char *path, struct stat *status);
/* Status of the path itself: a symbolic link is not followed. */
FSP_API int cs__lstat(const char *path, struct stat *status);
FSP_API int cs__unlink(const char *path);

FSP_END_DECLS

#endif
