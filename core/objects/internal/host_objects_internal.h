// What the files of the host module share.
#ifndef KD_CORE_HOST_OBJECTS_INTERNAL_H
#define KD_CORE_HOST_OBJECTS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/objects/host_objects.h instead"
#endif

#include "core/objects/host_objects.h"

#include <string>

namespace kd::qho
{

// The tag of the preferred network interface lines with its colon.
std::string pni_tag();

// Whether the object's kept lines hold a preferred network interface line.
bool has_pni_lines(const qob_object *object);

// The fetch_supp callback: drops the host's preferred network interface
// lines that no longer fit it and rewrites its file when any went.
int prune_pni_lines(const qob_object *object, const char *tag, int *err);

} // namespace kd::qho

#endif
