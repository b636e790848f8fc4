// The counted per-thread init and term of a trvcv module: the template every
// library of Keldrin shares (platform/internal/module_init.h).
#ifndef KD_CORE_MODULE_INIT_H
#define KD_CORE_MODULE_INIT_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include "platform/internal/module_init.h"

namespace kd
{

template <typename State, int Consumer, int Version> using CoreModule = Module<State, Consumer, Version>;

} // namespace kd

#endif
