/* The path mapping of the checked calls, as the file module uses it. */
#ifndef KD_PLATFORM_CHECKED_CALLS_INTERNAL_H
#define KD_PLATFORM_CHECKED_CALLS_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstddef>

namespace kd::cs
{

/* Maps path into out (CS_PATH_MAX bytes); false with errno ENAMETOOLONG. */
bool map_path(char *out, const char *path);

/* True when names listed from directory are stored in mapped form. */
bool is_mapped(const char *directory);

/* The caller's form of a name read from a mapped directory, in place. */
void unmap_name(char *name);

/* The caller's form of an absolute path as the system reports it (such as
 * the working directory), in place: the part below the administrative
 * directory is mapped back. */
void unmap_path(char *path);

/* Which side of copy_rest stopped it. */
enum CopyOutcome { COPY_DONE = 0, COPY_READ_FAILED, COPY_WRITE_FAILED };

/* Copies the rest of in to out through buf (size bytes), riding out
 * interrupted calls. COPY_DONE when in ended; otherwise the side that
 * failed, with its errno in *error (0 when out took no bytes). */
CopyOutcome copy_rest(int in, int out, char *buf, size_t size, int *error);

} // namespace kd::cs

#endif
