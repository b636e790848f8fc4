// What the engine's tests reach beyond the public operations: a fresh set
// of settings (a data service process serves one request and never resets
// them).
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_ENGINE_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_ENGINE_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/engine/qtar_engine.h"
#endif

#include <cstddef>

#include "programs/kdndmpd/engine/qtar_engine.h"

namespace kd::qtar
{

// The settings as before any option, the replacement list and texts freed.
void reset_settings();

// The key record SET_ENCRYPTKEY left in the settings, after the encryption
// state's word it starts with; null when fewer than need bytes follow.
inline const unsigned char *settings_key(const qtar_engine_settings *st, size_t need)
{
    constexpr size_t kStateWord = 4;
    if (st == nullptr || st->key_length < 0 ||
        static_cast<size_t>(st->key_length) < kStateWord + need)
        return nullptr;
    return st->key + kStateWord;
}

} // namespace kd::qtar

#endif
