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
 * before the file system is asked. The module has no error codes of its own:
 * failures are reported through errno. */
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

/* access(2) on the mapped path; 0 or -1 (errno). */
FSP_API int cs__access(const char *path, int mode);
/* chmod(2) on the mapped path; 0 or -1 (errno). */
FSP_API int cs__chmod(const char *path, mode_t mode);
/* fopen(3) on the mapped path; null on failure (errno). */
FSP_API FILE *cs__fopen(const char *path, const char *mode);
/* Creates a directory on the mapped path; a mode that lets the owner read
 * lets the owner search as well. 0 or -1 (errno). */
FSP_API int cs__mkdir(const char *path, mode_t mode);
/* Moves from to to: non-zero on success, 0 on failure (errno EINVAL for an
 * unknown flag or a null path). Without CS_MOVEFILE_REPLACE_EXISTING an
 * existing target is never replaced; with it the file is flushed to disk
 * first and replaces the target atomically. CS_MOVEFILE_COPY_ALLOWED copies
 * a regular file across file systems (into a private file beside the target,
 * flushed and moved into place, the source removed last);
 * CS_MOVEFILE_WRITE_THROUGH flushes the target's directory afterwards. */
FSP_API int cs__movefileex(const char *from, const char *to, int flags);
/* open(2) on the mapped path (flags and mode are those of open(2)); the
 * descriptor, or -1 (errno). */
FSP_API int cs__open(const char *path, int flags, mode_t mode);
/* Renames from to to, never replacing an existing target (EEXIST); 0 or -1
 * (errno). */
FSP_API int cs__rename(const char *from, const char *to);
/* rmdir(2) on the mapped path; 0 or -1 (errno). */
FSP_API int cs__rmdir(const char *path);
/* Status of the mapped path, following a symbolic link; 0 or -1 (errno). */
FSP_API int cs__stat(const char *path, struct stat *status);
/* Status of the mapped path itself: a symbolic link is not followed; 0 or
 * -1 (errno). */
FSP_API int cs__lstat(const char *path, struct stat *status);
/* unlink(2) on the mapped path; 0 or -1 (errno). */
FSP_API int cs__unlink(const char *path);

FSP_END_DECLS

#endif
