// The tools module's per-thread state, shared by its files.
#ifndef KD_CORE_TOOLS_INTERNAL_H
#define KD_CORE_TOOLS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/util/tools.h instead"
#endif

#include "core/util/tools.h"

namespace kd::qtl
{

struct State {
};

State *state();

} // namespace kd::qtl

#endif
