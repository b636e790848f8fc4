// What the object store shares with the repository's local side.
#ifndef KD_CORE_OBJECT_REPOSITORY_INTERNAL_H
#define KD_CORE_OBJECT_REPOSITORY_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cerrno>
#include <string>

#include "core/objects/object_repository.h"
#include "platform/internal/error_return.h"

namespace kd::qor
{

// Whether the type's files are binary (data objects 1 to 3 and temporary
// files); the others are text.
bool binary_type(int type);

// Sets *err to code (or to the system error of errno) and returns 0.
using kd::fail;
inline int sys_fail(int *err)
{
    return fail(err, ER_SYSTEM_BASE + errno);
}

// The name kind of the type's directory and whether it is name-keyed;
// false for a type outside 1 to 17.
bool type_kind(int type, int *kind, bool *name_keyed);

// Replaces the object file of a name-keyed type (or the data object of a
// uuid) with content: written to a hidden temporary file beside it (0600,
// made exclusively), flushed, and renamed over. The type's directory is made
// when missing.
int replace_file(int type, const uu_uuid *uuid, const char *name, int skip_check,
                 const std::string &content, int *err);

} // namespace kd::qor

#endif
