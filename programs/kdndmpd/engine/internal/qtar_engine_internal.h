// What the engine's tests reach beyond the public operations: a fresh set
// of settings (a data service process serves one request and never resets
// them).
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_ENGINE_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_ENGINE_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/engine/qtar_engine.h"
#endif

namespace kd::qtar
{

// The settings as before any option, the replacement list and texts freed.
void reset_settings();

} // namespace kd::qtar

#endif
