/* The path mapping of the checked calls, as the file module uses it. */
#ifndef KD_PLATFORM_CHECKED_CALLS_INTERNAL_H
#define KD_PLATFORM_CHECKED_CALLS_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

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

} // namespace kd::cs

#endif
